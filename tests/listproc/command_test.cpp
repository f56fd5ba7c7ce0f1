// E-mail commands through listproc-host with the test directory: every
// reply text, confirmations, get batches, summary lines, push, and the
// help and welcome texts of the list folder and of the directory.
#include "jp_test.h"
#include "post_env.h"

namespace {

// One suite root and one directory for all cases; each case has its list.
struct Env {
    // List folders, message files and the directory's own data share this folder, so it must be
    // set before dir.start is given a path below it.
    std::string root;
    testdir::Directory dir;
    // The two organizationalUnit entries for help and welcome texts are loaded here because the
    // cases later add entries below them, and LDAP refuses an entry whose parent does not exist.
    Env()
    {
        root = mlp::fresh_root("lpcmd");
        dir.start(root + "/ldap", {testdir::default_domain_ldif, R"(dn: ou=example.test,@BASEDN@
objectClass: organizationalUnit
ou: example.test

dn: ou=helpmsg for ml,ou=example.test,@BASEDN@
objectClass: organizationalUnit
ou: helpmsg for ml

dn: ou=welcomemsg for ml,ou=example.test,@BASEDN@
objectClass: organizationalUnit
ou: welcomemsg for ml
)"});
        dir.write_zad_conf();
    }
};

// The static is built at the first call and kept until the program ends, so the directory starts
// once for all cases. Since the root is shared too, a new case needs a list name that no other
// case uses.
Env &env()
{
    static Env e;
    return e;
}

// Builds the header of a reply to one command. It stops after In-Reply-To without the blank line:
// text() supplies that, and a get reply first puts its MIME fields there. The msgid is given
// without angle brackets and as the reply shows it, that is, after control characters are gone.
std::string header(const std::string &list, const std::string &to, const std::string &word,
                   const std::string &msgid = "c1@x.test")
{
    return "From: " + list + "@example.test\r\nTo: " + to + "\r\nSubject: ML command [" + word +
           "]: " + list + "\r\nReply-To: " + list + "\r\nX-ML-Name: " + list +
           "@example.test\r\nIn-Reply-To: <" + msgid + ">\r\n";
}

// The leading CR LF ends the mail header when this follows header() directly. The line is the
// command as the host echoes it, which can differ from what was sent: "#summary" comes back as
// "summary " and "12 - 12" as "12-12". Output of the command follows the closing "-" line.
std::string text(const std::string &line, const std::string &outcome)
{
    return "\r\nML Command Reply:\r\n\r\n>>> " + line + "\r\n" + outcome + "\r\n-\r\n";
}

// The answer to help for a list that has neither a msg/help file nor a help entry in the
// directory. It brings its own blank line, so it goes straight after text().
const std::string builtin_help = "\r\nML Command\r\n\r\n# help\r\n# subscribe\r\n# unsubscribe\r\n"
                                 "# member\r\n# off\r\n# on\r\n# digest\r\n# stat\r\n"
                                 "# summary\r\n# get ID\r\n";

// The empty line that ends the header is part of the fixed text, so an empty body gives a message
// that stops right there.
std::string command_mail(const std::string &from, const std::string &body,
                         const std::string &msgid = "c1@x.test")
{
    return "From: " + from + "\r\nSubject: commands\r\nMessage-Id: <" + msgid + ">\r\n\r\n" + body;
}

mlp::Run commands(const std::string &list, const std::string &from, const std::string &body,
                  const std::vector<std::string> &opts = {})
{
    std::vector<std::string> o = opts;
    o.insert(o.end(), {"-r", mlp::message(env().root, command_mail(from, body), list + ".eml")});
    return mlp::run_host(o, {"acct", list, "/c"});
}

mlp::Run post(const std::string &list, const std::string &text)
{
    return mlp::run_host({"-r", mlp::message(env().root, text, list + ".post")}, {"acct", list});
}

// Makes the LDIF entry that holds a list's help or welcome text, named by the list. The dn_prefix
// must be one of the two units loaded by Env.
std::string ldif_text(const std::string &dn_prefix, const std::string &cls,
                      const std::string &attr, const std::string &list,
                      const std::vector<std::string> &values)
{
    std::string l = "dn: cn=" + list + "," + dn_prefix + ",ou=example.test,@BASEDN@\n" +
                    "objectClass: organizationalRole\nobjectClass: " + cls + "\ncn: " + list +
                    "\n";
    // The double colon marks a base64 value. The texts hold Japanese and line feeds, which a plain
    // LDIF value cannot carry. Each element becomes one value of the attribute: help uses one per
    // line, welcome a single value with all its lines.
    for (auto &v : values)
        l += attr + ":: " + jpt::base64(v) + "\n";
    return l;
}

} // namespace

// One mail with twelve lines must give ten replies, in the order of the commands: "# " with
// nothing after it and the line without a mark are passed over silently.
TEST(MlCommand, ReplyTextsOfOneMessage)
{
    const std::string L = "c1";
    // Alice, who writes, is not a member; only bob is. That is why member, get and summary are
    // denied, on fails and stat answers QUIT. Of the ten cmd switches the last alone is off, and
    // digest is the one command expected to be inactive.
    std::string ctl = mlp::make_list(
        env().root, L,
        {{"member", "bob@y.test ON\r\n"},
         {"active", "bob@y.test\r\n"},
         {"init", mlp::console_init({{"cmd", "on on on on on on on on on off"},
                                     {"vstrc", "part"}})}});
    auto h = commands(L, "Alice <alice@x.test>",
                      "#help\r\n"
                      "  # HELPME please \t\r\n"
                      "#\tmember\r\n"
                      "# stat\r\n"
                      "#on\r\n"
                      "#digest\r\n"
                      "# \r\n"
                      "not a command\r\n"
                      "#get 1\r\n"
                      "#summary\r\n"
                      "#push\r\n"
                      "# help");
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    const std::string to = "alice@x.test";
    // An unknown command is echoed whole with outer blanks removed, "HELPME please", while the
    // denied "get 1" shows just "get". The same word can end differently: help succeeds as the
    // first line but is invalid as the last, where it is a repeat and has no CR LF.
    const std::vector<std::string> want = {
        header(L, to, "help") + text("help", "Succeeded") + builtin_help,
        header(L, to, "HELPME please") + text("HELPME please", "Invalid Command"),
        header(L, to, "member") + text("member", "Denied Command"),
        header(L, to, "stat") + text("stat", "Succeeded") + "QUIT\r\n",
        header(L, to, "on") + text("on", "Failed"),
        header(L, to, "digest") + text("digest", "Inactive Command"),
        header(L, to, "get") + text("get", "Denied Command"),
        header(L, to, "summary") + text("summary", "Denied Command"),
        header(L, to, "push") + text("push", "Invalid Command"),
        header(L, to, "help") + text("help", "Invalid Command"),
    };
    // An ASSERT, since the loop below indexes h.mails by the size of want and must not run past a
    // shorter result.
    ASSERT_EQ(h.mails.size(), want.size()) << h.out;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(h.mails[i].msg, want[i]) << i;
        EXPECT_EQ(h.mails[i].sender, "owner-c1@example.test");
        EXPECT_EQ(h.mails[i].rcpts, std::vector<std::string>{to});
    }
    // Although ten mails were queued, the first new queue id the host reports is that of the last
    // one.
    EXPECT_EQ(h.newqids[0], h.mails.back().qname);
    EXPECT_EQ(mlt::read_file(ctl + "/member"), "bob@y.test ON\r\n");
    // Replies are gone from msg/, the journal of a command message too.
    EXPECT_EQ(testdir::run({"find", ctl + "/msg", ctl + "/jnl", "-type", "f"}).out, "");

    // A body without commands, and a message that ends with its header.
    h = commands(L, "bob@y.test", "hello\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    EXPECT_EQ(h.mails[0].msg, header(L, "bob@y.test", "(nothing)") + text("(nothing)", "Not Found"));
    h = commands(L, "bob@y.test", "");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    EXPECT_EQ(h.mails[0].msg, header(L, "bob@y.test", "(nothing)") + text("(nothing)", "Not Found"));

    // A member: stat and member answer; on/off change the status.
    h = commands(L, "bob@y.test", "#member\r\n#off\r\n#stat\r\n");
    // The commands of one mail act in turn: member still lists bob as ON, then off changes him,
    // and stat already answers OFF.
    ASSERT_EQ(h.mails.size(), 3u) << h.out;
    EXPECT_EQ(h.mails[0].msg,
              header(L, "bob@y.test", "member") + text("member", "Succeeded") + "bob@y.test ON\r\n");
    EXPECT_EQ(h.mails[1].msg, header(L, "bob@y.test", "off") + text("off", "Succeeded"));
    EXPECT_EQ(h.mails[2].msg,
              header(L, "bob@y.test", "stat") + text("stat", "Succeeded") + "OFF\r\n");
    // Switching off takes bob out of the file active, which is left empty.
    EXPECT_EQ(mlt::read_file(ctl + "/active"), "");
}

TEST(MlCommand, MessageIdAndAuthorLoseControlCharacters)
{
    const std::string L = "c9";
    mlp::make_list(env().root, L);
    // A hex escape in C++ runs on as long as hex digits follow. Here "i" and "@" end them; a
    // letter from a to f in those places would become part of the escape.
    std::string mail = "From: <al\x01ice@x.test>\r\nMessage-Id: <a\"b\x7f@x.test>\r\n\r\n#on\r\n";
    auto h = mlp::run_host({"-r", mlp::message(env().root, mail, "c9.eml")}, {"acct", L, "/c"});
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    EXPECT_EQ(h.mails[0].rcpts, std::vector<std::string>{"alice@x.test"});
    // The control characters 0x01 and 0x7F are dropped, but the double quote in the Message-Id
    // stays in In-Reply-To.
    EXPECT_EQ(h.mails[0].msg, header(L, "alice@x.test", "on", "a\"b@x.test") + text("on", "Failed"));
}

// With confirm set, a first request only stores the address with an identifier and mails that
// identifier back; member stays empty. The steps build on each other: the identifier cut from the
// first reply is needed for the subscription, and the last part needs dave as a member.
TEST(MlCommand, SubscribeWithConfirmation)
{
    const std::string L = "c2";
    std::string ctl = mlp::make_list(env().root, L, {{"init", mlp::console_init({{"confirm", "3"}})}});
    const std::string welcome = "ようこそ c2 へ。\n投稿は c2@example.test まで\n";
    ASSERT_EQ(env().dir.modify(ldif_text("ou=welcomemsg for ml", "postwickServerMlWelcomeMessage",
                                         "pwkmlWelcomemsg", L, {welcome})),
              0);
    const std::string to = "dave@x.test";
    auto h = commands(L, to, "#subscribe\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    std::string msg = h.mails[0].msg;
    size_t at = msg.find("\r\n# subscribe ");
    ASSERT_NE(at, std::string::npos) << msg;
    // The searched text "\r\n# subscribe " is 14 bytes long, so the identifier starts at at + 14.
    // It is 16 characters of upper-case hex.
    std::string id = msg.substr(at + 14, 16);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(msg, header(L, to, "subscribe") +
                       "\r\nML Command Reply:\r\n\r\n>>> subscribe\r\n"
                       "Please send next command to confirm your subscribe request.\r\n"
                       "So, you can be added to MailingList.\r\n\r\n# subscribe " +
                       id + "\r\n-\r\n");
    EXPECT_NE(mlt::read_file(ctl + "/confirm").find(to), std::string::npos);
    EXPECT_EQ(mlt::read_file(ctl + "/member"), "");

    // A wrong identifier asks again with the stored one.
    h = commands(L, to, "#subscribe 0000000000000000\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    // The reply equals the first one byte for byte, so a wrong identifier neither creates a new
    // one nor drops the stored request, and the right one still works below.
    EXPECT_EQ(h.mails[0].msg, msg);

    // The right one: a member, and the welcome text of the directory.
    h = commands(L, to, "#subscribe " + id + "\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    // The directory text has bare line feeds; the reply has CR LF. Each line is converted by
    // itself, so a line ending in Japanese returns to ASCII before its line end.
    std::string want_welcome;
    for (std::string line : {"ようこそ c2 へ。", "投稿は c2@example.test まで"})
        want_welcome += jpt::jis(line) + "\r\n";
    EXPECT_EQ(h.mails[0].msg,
              header(L, to, "subscribe") + text("subscribe", "Succeeded") + want_welcome + "\r\n");
    // The host writes a blank after ON, unlike the member files these cases write by hand for c1
    // and c6.
    EXPECT_EQ(mlt::read_file(ctl + "/member"), "dave@x.test ON \r\n");
    EXPECT_EQ(mlt::read_file(ctl + "/active"), "dave@x.test\r\n");

    // Already a member: nothing to confirm.
    h = commands(L, to, "#subscribe\r\n#unsubscribe\r\n");
    ASSERT_EQ(h.mails.size(), 2u) << h.out;
    EXPECT_EQ(h.mails[0].msg,
              header(L, to, "subscribe") + text("subscribe", "Succeeded") + want_welcome + "\r\n");
    // Only the fixed wording is searched for, because the identifier after it is not known
    // beforehand.
    EXPECT_NE(h.mails[1].msg.find("Please send next command to confirm your unsubscribe request."
                                  "\r\nIf confirmed, you are removed from MailingList.\r\n\r\n"
                                  "# unsubscribe "),
              std::string::npos);

    // msg/welcome, when present, is sent unchanged.
    const std::string L3 = "c3";
    // This list is made without the confirm setting, so a single request subscribes at once.
    std::string ctl3 = mlp::make_list(env().root, L3);
    mlt::write_file(ctl3 + "/msg/welcome", "Welcome!\nraw \x1b$B$\"\x1b(B line\n");
    h = commands(L3, to, "#subscribe\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    // The bare line feeds and escape sequences of the file come through as they are; only the
    // closing CR LF is added.
    EXPECT_EQ(h.mails[0].msg, header(L3, to, "subscribe") + text("subscribe", "Succeeded") +
                                  "Welcome!\nraw \x1b$B$\"\x1b(B line\n\r\n");
}

TEST(MlCommand, HelpTextsOfTheFolderAndOfTheDirectory)
{
    const std::string L = "c4";
    std::string ctl = mlp::make_list(env().root, L);
    std::vector<std::string> lines = {"c4 のヘルプ", "-", "# get 1-5   記事を取り寄せる"};
    // Enough lines for several pages of 512 characters.
    for (int i = 0; i < 60; i++)
        lines.push_back("line " + std::to_string(i) + " 行の説明です。");
    // The expected help needs these values back in the order in which they are written here.
    ASSERT_EQ(env().dir.modify(ldif_text("ou=helpmsg for ml", "postwickServerMlHelpMessage",
                                         "pwkmlhelpmsg", L, lines)),
              0);
    auto h = commands(L, "erin@x.test", "#help\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    std::string got = h.mails[0].msg;
    std::string head = header(L, "erin@x.test", "help") + text("help", "Succeeded");
    // This has to hold before the substr below: with a reply shorter than head, that call would
    // throw instead of failing the case.
    ASSERT_EQ(got.substr(0, head.size()), head);
    std::string help = got.substr(head.size());
    // Every line as iconv makes it, CR LF ended; pages end in CR LF too.
    std::string want;
    for (auto &l : lines)
        want += jpt::jis(l) + "\r\n";
    // There are 3 + 60 = 63 lines, so 63 line ends: a page break that added or swallowed one would
    // show in this count.
    EXPECT_EQ(jpt::count(help, "\r\n"), lines.size());
    EXPECT_EQ(help, want);

    // msg/help is copied unchanged.
    mlt::write_file(ctl + "/msg/help", "file help\nsecond\n");
    h = commands(L, "erin@x.test", "#help\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    // The directory entry for c4 is still there, so this also shows that the file goes before the
    // directory.
    EXPECT_EQ(h.mails[0].msg, head + "file help\nsecond\n\r\n");
}

TEST(MlCommand, GetInBatchesAndTheSummary)
{
    const std::string L = "c5";
    // The last argument makes 11 the first article number, so the four postings below become 11 to
    // 14.
    std::string ctl = mlp::make_list(env().root, L, {}, "example.test", 11);
    // The fixed Date gives every summary line the same "2026/12/01 09:05", with the day filled up
    // to two digits.
    auto posting = [&](const std::string &subject, size_t size) {
        std::string t = "Date: Tue, 1 Dec 2026 09:05:00 +0900\r\nFrom: A <a@x.test>\r\nSubject: " +
                        subject + "\r\n\r\n";
        // Fills the body so that header, filler and the final CR LF make exactly size bytes. The
        // comparison guards the unsigned subtraction: a size smaller than the header gives no
        // filler instead of a huge count.
        return t + std::string(size > t.size() + 2 ? size - t.size() - 2 : 0, 'b') + "\r\n";
    };
    std::string thirty;
    for (int i = 0; i < 30; i++)
        thirty += "漢";
    std::string straddle = "x" + thirty;
    // The sizes decide how get splits its answers. Articles 11 and 12 together are about 110000
    // bytes and go into separate mails; 12 to 14, about 50500 bytes, fit into one. The tag
    // "[c5:3]" in the second subject must be gone in the summary.
    for (auto [subject, size] : std::vector<std::pair<std::string, size_t>>{
             {"hello", 70000}, {"[c5:3] Re: next", 40000}, {jpt::bword(thirty), 10000},
             {jpt::bword(straddle), 500}}) {
        auto p = post(L, posting(subject, size));
        ASSERT_EQ(p.results, std::vector<int>{0}) << p.out;
    }
    auto archived = [&](int n) {
        return mlt::read_file(mlp::box_dir(env().root, L) + "/#msg/" + std::to_string(n));
    };
    const std::string to = "bob@y.test";
    auto h = commands(L, to, "#get 11-13\r\n#get 99\r\n#get all\r\n");
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    // Five mails for three commands: 11-13 gives two, 99 gives one failure, and all gives two.
    ASSERT_EQ(h.mails.size(), 5u) << h.out;
    const std::string b = "--NextPart(c1@x.test)--";
    // Builds a get reply: the command text as first part, then each article as it lies in the
    // archive. The echo names the articles of this mail, not the request: two are joined by a
    // comma, three shown as a range. The boundary itself begins and ends with "--", so the
    // delimiter lines carry four hyphens in front.
    auto get_reply = [&](const std::string &shown, std::vector<int> numbers) {
        std::string r = header(L, to, "get") + "Mime-Version: 1.0\r\nContent-Type: Multipart/Mixed;\r\n"
                        "\tboundary=\"" + b + "\"\r\n\r\n--" + b +
                        "\r\nContent-Type: Text/Plain; charset=iso-2022-jp\r\n\r\n" +
                        text("get " + shown, "Succeeded");
        for (int n : numbers)
            r += "\r\n--" + b + "\r\nContent-Type: Message/Rfc822\r\n\r\n" + archived(n);
        return r + "\r\n--" + b + "--\r\n\r\n";
    };
    EXPECT_EQ(h.mails[0].msg, get_reply("11", {11}));
    EXPECT_EQ(h.mails[1].msg, get_reply("12,13", {12, 13}));
    EXPECT_EQ(h.mails[2].msg, header(L, to, "get") + text("get 99", "Failed"));
    EXPECT_EQ(h.mails[3].msg, get_reply("11", {11}));
    EXPECT_EQ(h.mails[4].msg, get_reply("12-14", {12, 13, 14}));

    h = commands(L, to, "#summary\r\n#summary last:1\r\n#summary 12 - 12\r\n#summary x\r\n");
    ASSERT_EQ(h.mails.size(), 4u) << h.out;
    const std::string d = "2026/12/01 09:05 [";
    // A subject is cut at 42 columns. Three bytes of escape sequence and 42 bytes of text keep 21
    // characters. With "x" in front, 1 + 40 = 41 columns hold 20 characters; one more would end at
    // column 43, so it is left out whole. A cut text is closed with ESC ( J, not ESC ( B.
    std::string cut21 = jpt::jis(thirty).substr(0, 3 + 42) + "\x1b(J";
    std::string cut20 = "x" + jpt::jis(thirty).substr(0, 3 + 40) + "\x1b(J";
    const std::string l11 = d + "11:a@x.test     ] hello\r\n", l12 = d + "12:a@x.test     ] Re: next\r\n",
                      l13 = d + "13:a@x.test     ] " + cut21 + "\r\n",
                      l14 = d + "14:a@x.test     ] " + cut20 + "\r\n";
    EXPECT_EQ(h.mails[0].msg,
              header(L, to, "summary") + text("summary ", "Succeeded") + l11 + l12 + l13 + l14);
    EXPECT_EQ(h.mails[1].msg, header(L, to, "summary") + text("summary last:1", "Succeeded") + l14);
    EXPECT_EQ(h.mails[2].msg, header(L, to, "summary") + text("summary 12-12", "Succeeded") + l12);
    EXPECT_EQ(h.mails[3].msg, header(L, to, "summary") + text("summary x", "Failed"));
}

// The steps depend on each other: the postings fill dgtstat, a refused push must leave it alone,
// the owner's push empties it, and the last push then finds nothing to send.
TEST(MlCommand, PushSendsTheDigestOnlyForTheOwner)
{
    const std::string L = "c6";
    std::string ctl = mlp::make_list(env().root, L,
                                     {{"member", "bob@y.test ON\r\ncarol@y.test DGT\r\n"},
                                      {"active", "bob@y.test\r\n"},
                                      {"digest", "carol@y.test\r\n"},
                                      {"confirm", ""}});
    for (int i = 0; i < 2; i++) {
        auto p = post(L, "From: a@x.test\r\nSubject: s" + std::to_string(i) + "\r\n\r\nbody\r\n");
        ASSERT_EQ(p.results, std::vector<int>{0}) << p.out;
    }
    // The range names the articles waiting for the next digest.
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "1-2");
    // Not the owner: an invalid command, nothing sent to the digest.
    auto h = commands(L, "owner-c62@example.test", "#push\r\n");
    // The address owner-c62 begins with that of the real owner, so a comparison of the beginning
    // alone would wrongly accept it. The accepted one below differs only in case.
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    EXPECT_EQ(h.mails[0].msg,
              header(L, "owner-c62@example.test", "push") + text("push", "Invalid Command"));
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "1-2");

    h = commands(L, "Owner-C6@Example.Test", "#push\r\n");
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    // The digest goes to the list's file of digest members, handed over as a recipient file
    // instead of single addresses.
    EXPECT_EQ(h.mails[0].rcptfile, ctl + "/digest");
    EXPECT_EQ(h.mails[0].sender, "owner-c6@example.test");
    const std::string b = "--NextPart(c1@x.test)--";
    // Written out because header() does not fit: From, To and Reply-To of a digest are the bare
    // list name, and the subject differs.
    std::string want = "From: c6\r\nTo: c6\r\nSubject: ML digest: c6\r\nReply-To: c6\r\n"
                       "X-ML-Name: c6@example.test\r\nIn-Reply-To: <c1@x.test>\r\n"
                       "Mime-Version: 1.0\r\nContent-Type: Multipart/Mixed;\r\n\tboundary=\"" +
                       b + "\"\r\n\r\n--" + b +
                       "\r\nContent-Type: Text/Plain; charset=iso-2022-jp\r\n\r\n"
                       "\r\nDigest Mails:\r\n\r\n>>> 1,2\r\n-\r\n";
    for (int n : {1, 2})
        want += "\r\n--" + b + "\r\nContent-Type: Message/Rfc822\r\n\r\n" +
                mlt::read_file(mlp::box_dir(env().root, L) + "/#msg/" + std::to_string(n));
    want += "\r\n--" + b + "--\r\n\r\n";
    EXPECT_EQ(h.mails[0].msg, want);
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "");
    EXPECT_EQ(testdir::run({"find", ctl + "/msg", "-type", "f"}).out, "");

    // Nothing new: nothing sent; a MAILER-DAEMON may push too.
    h = commands(L, "mailer-daemon@relay.test", "#push\r\n");
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    // No mail at all also shows that the sender was accepted, since a refused push is answered
    // with "Invalid Command".
    EXPECT_EQ(h.mails.size(), 0u);
    EXPECT_NE(testdir::log_text().find("Digest Mails Log:  c6 (nothing)"), std::string::npos);
}

TEST(MlCommand, LongWelcomeTextArrivesWhole)
{
    const std::string L = "c7";
    mlp::make_list(env().root, L);
    // About 1900 bytes in EUC-JP: far more than one 512-byte page.
    std::string welcome;
    // In EUC-JP this is 10 lines of 68 bytes and 18 of 69, 1922 in all. The two ASSERTs below
    // check this test data, not the host, in case the text is changed.
    for (int i = 0; i < 28; i++)
        welcome += "line " + std::to_string(i) + std::string(50, '.') + " 歓迎します\n";
    ASSERT_GT(jpt::conv(welcome, "EUC-JP").size(), 1800u);
    ASSERT_LT(jpt::conv(welcome, "EUC-JP").size(), 2048u);
    ASSERT_EQ(env().dir.modify(ldif_text("ou=welcomemsg for ml", "postwickServerMlWelcomeMessage",
                                         "pwkmlWelcomemsg", L, {welcome})),
              0);
    auto h = commands(L, "fred@x.test", "#subscribe\r\n");
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    std::string want;
    size_t p = 0;
    // Takes the text up to each line feed, so the welcome text must end in one or its last line
    // would be left out of the expected reply.
    for (size_t q; (q = welcome.find('\n', p)) != std::string::npos; p = q + 1)
        want += jpt::jis(welcome.substr(p, q - p)) + "\r\n";
    EXPECT_EQ(h.mails[0].msg,
              header(L, "fred@x.test", "subscribe") + text("subscribe", "Succeeded") + want + "\r\n");
}

TEST(MlCommand, QuoteOfTheMessageIdStaysOutOfTheBoundary)
{
    const std::string L = "c8";
    mlp::make_list(env().root, L, {{"member", "bob@y.test ON \r\n"}});
    ASSERT_EQ(post(L, "From: bob@y.test\r\nSubject: one\r\n\r\nbody\r\n").results, std::vector<int>{0});
    std::string mail = "From: bob@y.test\r\nMessage-Id: <q\"x\"@y.test>\r\n\r\n#get 1\r\n";
    auto h = mlp::run_host({"-r", mlp::message(env().root, mail, "c8.eml")}, {"acct", L, "/c"});
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    const std::string &msg = h.mails[0].msg;
    EXPECT_NE(msg.find("In-Reply-To: <q\"x\"@y.test>\r\n"), std::string::npos);
    EXPECT_NE(msg.find("\tboundary=\"--NextPart(qx@y.test)--\"\r\n"), std::string::npos);
    EXPECT_NE(msg.find("\r\n----NextPart(qx@y.test)--\r\nContent-Type: Message/Rfc822\r\n"),
              std::string::npos);
    EXPECT_NE(msg.find("\r\n----NextPart(qx@y.test)----\r\n"), std::string::npos);
    // An independent parser must find two parts, the command text and the article, which it can do
    // only if the declared boundary and the delimiter lines agree.
    EXPECT_EQ(jpt::python("import sys, email\n"
                          "m = email.message_from_binary_file(sys.stdin.buffer)\n"
                          "print(len(m.get_payload()))\n",
                          msg),
              "2\n");
}
