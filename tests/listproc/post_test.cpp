// List postings through listproc-host: the distributed bytes, numbering,
// archive and digest state; refusal and size notices; the failures of the
// pipeline; banners; a full disk; and the recipients a posting goes to
// while a command changes them.
#include "jp_test.h"
#include "post_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <thread>

namespace {

std::string fresh_root()
{
    return mlp::fresh_root("lppost");
}

// The input most tests start from. It carries headers that a distribution must change or drop: the
// mbox From line, a foreign X-Mail-Count, Precedence and Sender. Tests edit it by position:
// "Subject: hello" is 14 bytes and the closing "last line" with its CRLF is 11, so a change to
// either text also needs those counts changed.
const std::string posting = "From sender@x.test Tue Dec  1 09:00:00 2026\r\n"
                            "Received: from mx.x.test by example.test; Tue, 1 Dec 2026\r\n"
                            "\t09:00:00 +0900\r\n"
                            "From: Alice <alice@x.test>\r\n"
                            "To: team@example.test\r\n"
                            "Subject: hello\r\n"
                            "Message-Id: <m1@x.test>\r\n"
                            "X-Mail-Count: 9\r\n"
                            "Precedence: junk\r\n"
                            "Sender: someone@x.test\r\n"
                            "\r\n"
                            "first line\r\n"
                            "\r\n"
                            "last line\r\n";

// Builds the exact bytes expected for posting under a list with default settings. Received becomes
// X-Received with a second space after the colon, the list's own headers follow Message-Id, and
// the edited Subject moves to the end. Archive, journal file and queued mail are compared with the
// same string, so they must agree byte for byte.
std::string distributed(unsigned no, const std::string &subject = "hello")
{
    char count[16];
    // The header pads the number to six digits while the Subject prefix does not: posting 1 gives
    // "X-Mail-Count: 000001" but "[team:1]".
    snprintf(count, sizeof count, "%06u", no);
    return "X-Received:  from mx.x.test by example.test; Tue, 1 Dec 2026\r\n"
           "\t09:00:00 +0900\r\n"
           "From: Alice <alice@x.test>\r\n"
           "To: team@example.test\r\n"
           "Message-Id: <m1@x.test>\r\n"
           "X-ML-Name: team@example.test\r\n"
           "X-Mail-Count: " +
           std::string(count) +
           "\r\n"
           "Precedence: list\r\n"
           "Reply-To: team\r\n"
           "Subject: [team:" +
           std::to_string(no) + "] " + subject +
           "\r\n"
           "\r\n"
           "first line\r\n"
           "\r\n"
           "last line\r\n";
}

// Lists a directory for comparison with a fixed vector. A directory that can't be opened gives the
// same empty result as an empty one, and names starting with a dot are left out.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so the names are sorted before a test compares them.
    std::sort(names.begin(), names.end());
    return names;
}

// Record 0 of the archive index: the next number.
uint32_t next_number(const std::string &root)
{
    std::string mix = mlt::read_file(mlp::box_dir(root, "team") + "/#mix");
    uint32_t rec[4] = {};
    // Copies at most the 16 bytes of one record, in the machine's byte order. A shorter file
    // leaves the remaining fields at zero, so a result of 0 means that there was no number to
    // read.
    memcpy(rec, mix.data(), std::min(mix.size(), sizeof rec));
    return rec[0];
}

std::string denied_notice(const std::string &reason, const std::string &posting_text)
{
    return "From: owner-team@example.test\r\n"
           "To: alice@x.test\r\n"
           "Subject: ML denied: team\r\n"
           "X-ML-Name: team@example.test\r\n"
           "In-Reply-To: <m1@x.test>\r\n"
           "Mime-Version: 1.0\r\n"
           "Content-Type: Multipart/Mixed;\r\n"
           "\tboundary=\"--NextPart(m1@x.test)--\"\r\n"
           "\r\n"
           "----NextPart(m1@x.test)--\r\n"
           "Content-Type: Text/Plain; charset=iso-2022-jp\r\n"
           "\r\n"
           "\r\n"
           "Distribution Denied:\r\n"
           "-\r\n"
           "\r\n"
           "\t" +
           reason +
           "\r\n"
           "\r\n"
           "\r\n"
           "----NextPart(m1@x.test)--\r\n"
           "Content-Type: Message/Rfc822\r\n"
           "\r\n" +
           posting_text +
           "\r\n"
           "----NextPart(m1@x.test)----\r\n"
           "\r\n";
}

} // namespace

// Follows one posting through each place it leaves a trace: the queued mail, the archive file, the
// digest state and the index. A second posting then shows that the number moves on and that the
// digest state grows from "1" to the range "1-2".
TEST(MlPost, DistributesNumberedArchivedOnce)
{
    std::string root = fresh_root();
    std::string ctl = mlp::make_list(root, "team",
                                     {{"member", "bob@y.test ON\r\ncarol@y.test DGT\r\n"},
                                      {"active", "bob@y.test\r\n"},
                                      {"digest", "carol@y.test\r\n"}});
    auto h = mlp::run_host({"-r", mlp::message(root, posting)}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    EXPECT_EQ(h.errbufs[0], "");
    ASSERT_EQ(h.mails.size(), 1u);
    const auto &mail = h.mails[0];
    EXPECT_EQ(mail.msg, distributed(1));
    EXPECT_EQ(mail.sender, "owner-team@example.test");
    EXPECT_EQ(mail.rcptfile, ctl + "/active");
    // The list files end their lines in CRLF and the recipients are reported with the CR still
    // attached. Carol takes the digest and is not in active, so she must not appear.
    EXPECT_EQ(mail.rcpts, std::vector<std::string>{"bob@y.test\r"});
    EXPECT_EQ(h.newqids[0], mail.qname);
    EXPECT_EQ(mlt::read_file(mlp::box_dir(root, "team") + "/#msg/1"), distributed(1));
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "1");
    // The journal file exists just for the hand-over to the queue; after a successful run nothing
    // of it may remain.
    EXPECT_EQ(names_in(ctl + "/jnl"), std::vector<std::string>{});
    EXPECT_EQ(names_in(ctl + "/msg"), std::vector<std::string>{});
    EXPECT_EQ(next_number(root), 2u);

    // The next posting: the old prefix goes, a reply marker stays in front.
    std::string reply = posting;
    // Swaps the 14 bytes of "Subject: hello" for a reply to posting 1. The expected Subject is
    // "[team:2] Re: hello": the new prefix goes to the front, the old one is taken out from behind
    // the Re:.
    reply.replace(reply.find("Subject: hello"), 14, "Subject: Re: [team:1] hello");
    h = mlp::run_host({"-r", mlp::message(root, reply)}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    ASSERT_EQ(h.mails.size(), 1u);
    EXPECT_EQ(h.mails[0].msg, distributed(2, "Re: hello"));
    EXPECT_EQ(mlt::read_file(mlp::box_dir(root, "team") + "/#msg/2"), distributed(2, "Re: hello"));
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "1-2");
    EXPECT_EQ(names_in(ctl + "/jnl"), std::vector<std::string>{});
}

TEST(MlPost, LeftoversOfKilledPostingsGoWithTheNextPosting)
{
    // What postings killed at their steps leave: journal work files of two
    // processes, a numbered journal file in its hand-over, and archive
    // files the index never got (the killed posting's, a trim's).
    std::string root = fresh_root();
    // The last argument starts the list at number 3, so the posting below is number 3 and the
    // orphaned file of that name stands right where its archive copy must go.
    std::string ctl = mlp::make_list(root, "team", {{"member", "bob@y.test ON\r\n"},
                                                    {"active", "bob@y.test\r\n"}},
                                     "example.test", 3);
    std::string box = mlp::box_dir(root, "team");
    for (const char *f : {"j.4242", "j.77", "2"})
        mlt::write_file(ctl + "/jnl/" + f, "partial posting\r\n", 0660);
    for (const char *f : {"3", "1"})
        mlt::write_file(box + "/#msg/" + f, "orphan\r\n", 0660);
    // Neighbours that are not named like journal or archive files. The clean-up must go by the
    // form of the name, not empty the directory.
    mlt::write_file(ctl + "/jnl/keep.txt", "not a journal file\n", 0660);
    mlt::write_file(box + "/#msg/.keep", "", 0660);

    auto h = mlp::run_host({"-r", mlp::message(root, posting)}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    ASSERT_EQ(h.mails.size(), 1u);
    EXPECT_EQ(h.mails[0].msg, distributed(3));
    EXPECT_EQ(names_in(ctl + "/jnl"), std::vector<std::string>{"keep.txt"});
    // File 1 is gone and file 3 holds the new posting in place of the orphan text, as the next
    // check shows. The .keep file is not listed because names_in passes over dot names.
    EXPECT_EQ(names_in(box + "/#msg"), std::vector<std::string>{"3"});
    EXPECT_EQ(mlt::read_file(box + "/#msg/3"), distributed(3));
    EXPECT_EQ(next_number(root), 4u);
}

// With nobody in active the posting still counts as a success: it takes number 1 and is archived,
// but no mail is queued, so there is no queue id and the journal is empty again.
TEST(MlPost, NoActiveMembersArchivesAndSendsNothing)
{
    std::string root = fresh_root();
    std::string ctl = mlp::make_list(root, "team");
    auto h = mlp::run_host({"-r", mlp::message(root, posting)}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    EXPECT_EQ(h.calls, "0");
    EXPECT_EQ(h.newqids[0], "");
    EXPECT_EQ(mlt::read_file(mlp::box_dir(root, "team") + "/#msg/1"), distributed(1));
    EXPECT_EQ(names_in(ctl + "/jnl"), std::vector<std::string>{});
}

// Runs the same list under two sets of settings. In the first, noedit leaves the Subject untouched
// at its old place, and replyedit "change" puts the configured address in place of the sender's
// own Reply-To.
TEST(MlPost, SettingsShapeTheHeader)
{
    std::string root = fresh_root();
    std::string ctl = mlp::make_list(
        root, "team",
        {{"active", "bob@y.test\r\n"},
         {"init", mlp::console_init({{"subject", "noedit"}, {"precedence", "bulk"},
                                     {"replyto", "talk@example.test"}, {"replyedit", "change"}})}});
    std::string text = posting;
    // Replacing zero characters is an insert: the sender's Reply-To goes in just before
    // Message-Id.
    text.replace(text.find("Message-Id"), 0, "Reply-To: alice@x.test\r\n");
    auto h = mlp::run_host({"-r", mlp::message(root, text)}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    ASSERT_EQ(h.mails.size(), 1u);
    EXPECT_EQ(h.mails[0].msg, "X-Received:  from mx.x.test by example.test; Tue, 1 Dec 2026\r\n"
                              "\t09:00:00 +0900\r\n"
                              "From: Alice <alice@x.test>\r\n"
                              "To: team@example.test\r\n"
                              "Subject: hello\r\n"
                              "Message-Id: <m1@x.test>\r\n"
                              "X-ML-Name: team@example.test\r\n"
                              "X-Mail-Count: 000001\r\n"
                              "Precedence: bulk\r\n"
                              "Reply-To: talk@example.test\r\n"
                              "\r\n"
                              "first line\r\n"
                              "\r\n"
                              "last line\r\n");

    // The Sender switch: a Sender header, no X-Mail-Count.
    mlt::write_file(root + "/opt/valmora/mail/local.conf", "ml_resent_header=1\n");
    // Overwrites the whole init file, so the settings of the first half, such as noedit and bulk,
    // no longer apply and the Subject prefix is back.
    mlt::write_file(ctl + "/init", mlp::console_init({{"replyedit", "no"}}));
    h = mlp::run_host({"-r", mlp::message(root, posting)}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    ASSERT_EQ(h.mails.size(), 1u);
    std::string want = distributed(2);
    // Turns the default output into the expected one. The counts 22 and 16 are the full lengths of
    // the two header lines with their CRLF; the Sender line takes the place of Reply-To, while the
    // Subject still shows the number 2.
    want.replace(want.find("X-Mail-Count: 000002\r\n"), 22, "");
    want.replace(want.find("Reply-To: team\r\n"), 16, "Sender: owner-team@example.test\r\n");
    EXPECT_EQ(h.mails[0].msg, want);
}

// A refused posting is not a failed run: the result stays 0 and the one mail queued is a notice to
// the sender. The steps build on each other, since numbers taken by accepted postings decide what
// the later notices contain.
TEST(MlPost, RefusalAndSizeNotices)
{
    std::string root = fresh_root();
    std::string ctl = mlp::make_list(root, "team",
                                     {{"member", "bob@y.test ON\r\n"},
                                      {"active", "bob@y.test\r\n"},
                                      {"init", mlp::console_init({{"vstrml", "deny"},
                                                                  {"maxmsgsize", "10"}})}});
    // A sender who is not granted: the notice, nothing archived.
    auto h = mlp::run_host({"-r", mlp::message(root, posting)}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    ASSERT_EQ(h.mails.size(), 1u);
    EXPECT_EQ(h.mails[0].sender, "owner-team@example.test");
    EXPECT_EQ(h.mails[0].rcpts, std::vector<std::string>{"alice@x.test"});
    // The notice encloses the posting as it would have gone out, already with number 1. The number
    // is not used up, though: the index still says 1 and the next accepted posting gets it.
    EXPECT_EQ(h.mails[0].msg,
              denied_notice("It is restrict mailing list rule. ", distributed(1)));
    EXPECT_EQ(h.newqids[0], h.mails[0].qname);
    EXPECT_EQ(next_number(root), 1u);
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "");
    EXPECT_EQ(names_in(ctl + "/msg"), std::vector<std::string>{});
    EXPECT_NE(testdir::log_text().find("Distribution Denied Log: team alice@x.test"),
              std::string::npos);

    // Size limits with the local switch: 10240 bytes pass, 10241 get the
    // notice; the grant file now admits alice.
    mlt::write_file(ctl + "/grant", "alice@x.test\r\n");
    mlt::write_file(root + "/opt/valmora/mail/local.conf", "ml_maxmsgsize=1\n");
    // The limit of 10 in init means 10 * 1024 = 10240 bytes, counted over the whole incoming
    // message with its headers. The first size is accepted and takes number 1, so the refused
    // second one is shown as number 2.
    for (size_t size : {10240u, 10241u}) {
        std::string text = posting;
        // The last 11 bytes are "last line" and its CRLF. The filler goes in before them, so the
        // message still ends in a proper line and is exactly size bytes long.
        text.insert(text.size() - 11, std::string(size - text.size(), 'z'));
        ASSERT_EQ(text.size(), size);
        h = mlp::run_host({"-r", mlp::message(root, text)}, {"acct", "team"});
        ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
        ASSERT_EQ(h.mails.size(), 1u);
        if (size == 10240) {
            EXPECT_EQ(h.mails[0].rcptfile, ctl + "/active");
            EXPECT_EQ(h.errbufs[0], "");
            continue;
        }
        EXPECT_EQ(h.mails[0].rcpts, std::vector<std::string>{"alice@x.test"});
        std::string journal = distributed(2);
        // The enclosed copy has the changed headers but the same filler. Its length is therefore
        // computed from posting, not from the longer distributed text.
        journal.insert(journal.size() - 11, std::string(size - posting.size(), 'z'));
        EXPECT_EQ(h.mails[0].msg, denied_notice("Max message size over (10KB)", journal));
        // Here the run reports an error text although its result is 0. The doubled backslash is
        // deliberate: the report shows the line end as a backslash and an n, not as a real
        // newline.
        EXPECT_EQ(h.errbufs[0],
                  "538 Max message size over (10KB) [ml=team] " + mlp::pid3(h.pid) + "\\n");
    }
    // The size 10240 moved the next number from 1 to 2; the refusal of 10241 left it there.
    EXPECT_EQ(next_number(root), 2u);

    // Without the switch the limit is not looked at.
    mlt::write_file(root + "/opt/valmora/mail/local.conf", "ml_maxmsgsize=0\n");
    // init still holds the limit of 10, and this message is more than 20000 bytes long. That it
    // reaches the active members shows that the switch in local.conf decides, not the limit alone.
    std::string big = posting;
    big.insert(big.size() - 11, std::string(20000, 'z'));
    h = mlp::run_host({"-r", mlp::message(root, big)}, {"acct", "team"});
    ASSERT_EQ(h.mails.size(), 1u);
    EXPECT_EQ(h.mails[0].rcptfile, ctl + "/active");
}

// Each case must stop before the list is touched: no mail, no number taken, no digest state. The
// result 69 is EX_UNAVAILABLE of sysexits, a permanent failure, unlike the 75 of the tests below,
// which asks for a retry. The loop cases show that the list address is matched without regard to
// case and as a prefix, so example.testing counts as example.test.
TEST(MlPost, FailuresLeaveTheListAsItWas)
{
    struct Case {
        std::string name, text, errbuf;
        int result;
    } cases[] = {
        {"loop", "X-ML-Name: team@example.test\r\nFrom: a@x.test\r\n\r\nbody\r\n",
         "510 loop detected (X-ML-Name: team@example.test) PID\\n", 69},
        {"loop, later prefix", "From: a@x.test\r\nX-ML-Name: TEAM@example.testing\r\n\r\nb\r\n",
         "510 loop detected (X-ML-Name: TEAM@example.testing) PID\\n", 69},
        {"returned mail", "Return-Path: <>\r\nFrom: a@x.test\r\n\r\nbody\r\n",
         "518 header procedure fail [ml=team] PID\\n", 69},
        {"no header end", "From: a@x.test\r\nSubject: x\r\n",
         "528 input error (no text) [ml=team] PID\\n", 69},
        {"header line of 1025", "X-Long: " + std::string(1015, 'l') + "\r\n\r\nbody\r\n",
         "509 char/line too long (header) [ml=team] strlen=1025 PID\\n", 69},
    };
    for (auto &c : cases) {
        // A new list for each case, so a number or digest entry left by one can't hide in the
        // checks of the next.
        std::string root = fresh_root();
        std::string ctl = mlp::make_list(root, "team", {{"active", "bob@y.test\r\n"}});
        auto h = mlp::run_host({"-r", mlp::message(root, c.text)}, {"acct", "team"});
        ASSERT_EQ(h.results, std::vector<int>{c.result}) << c.name << h.out;
        std::string want = c.errbuf;
        // The process id is known only after the run, so the table holds the placeholder PID. It
        // is the first match that is replaced; a case text must not contain those letters earlier.
        want.replace(want.find("PID"), 3, mlp::pid3(h.pid));
        EXPECT_EQ(h.errbufs[0], want) << c.name;
        EXPECT_EQ(h.calls, "0") << c.name;
        EXPECT_EQ(next_number(root), 1u) << c.name;
        EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "") << c.name;
    }
    // A header line of 1024 characters, line end included, passes.
    std::string root = fresh_root();
    mlp::make_list(root, "team", {{"active", "bob@y.test\r\n"}});
    // The other side of the limit in the table: 8 characters of "X-Long: ", 1014 letters and CRLF
    // make 1024 and pass; with 1015 letters it is 1025 and fails.
    auto h = mlp::run_host(
        {"-r", mlp::message(root, "X-Long: " + std::string(1014, 'l') + "\r\n\r\nbody\r\n")},
        {"acct", "team"});
    EXPECT_EQ(h.results, std::vector<int>{0}) << h.out;
}

// The archive is written before the hand-over, so a failure there can't take the number back. The
// run answers 75, EX_TEMPFAIL, and the retry of the same message is treated as a new posting: it
// is archived twice, as 1 and 2, and members get number 2.
TEST(MlPost, FailedHandOverDefersAndTheRetryArchivesAgain)
{
    std::string root = fresh_root();
    std::string ctl = mlp::make_list(root, "team", {{"active", "bob@y.test\r\n"}});
    std::string msg = mlp::message(root, posting);
    // With -F the hand-over to the queue fails; the other steps run as usual.
    auto h = mlp::run_host({"-F", "-r", msg}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{75}) << h.out;
    EXPECT_EQ(h.errbufs[0], "537 mailfile fail (ex_tempfail) [ml=team] " + mlp::pid3(h.pid) + "\\n");
    // The journal file is named after the next number, not the posting's own: posting 1 lies in
    // jnl/2. It stays behind after the failure and holds the complete distributed text.
    EXPECT_EQ(names_in(ctl + "/jnl"), std::vector<std::string>{"2"});
    EXPECT_EQ(mlt::read_file(ctl + "/jnl/2"), distributed(1));
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "1");
    EXPECT_EQ(next_number(root), 2u);
    // The list lock is free again.
    EXPECT_EQ(testdir::run({"flock", "-n", ctl + "/lock", "true"}).status, 0);

    h = mlp::run_host({"-r", msg}, {"acct", "team"});
    ASSERT_EQ(h.results, std::vector<int>{0}) << h.out;
    ASSERT_EQ(h.mails.size(), 1u);
    EXPECT_EQ(h.mails[0].msg, distributed(2));
    EXPECT_EQ(mlt::read_file(ctl + "/dgtstat"), "1-2");
    // The failed hand-over's file went with the retry, under the list lock.
    EXPECT_EQ(names_in(ctl + "/jnl"), std::vector<std::string>{});
}

// Runs the host on a small file system of its own. The mount is made inside a private mount
// namespace, so it is invisible to other processes and vanishes when the script ends; making it
// needs the rights to mount.
TEST(MlPost, FullDiskDefers)
{
    std::string root = fresh_root();
    std::string msg = mlp::message(root, posting + std::string(200000, 'x') + "\r\n");
    // The fill file takes the whole 256k, then gives back 64k, so the list files still work but a
    // posting of more than 200000 bytes can't be stored. The list is built by hand because the
    // mount hides what lay below; the index gets one record of four integers whose first is the
    // next number, 1. "set +e" comes before the host so that the two echo lines run whatever it
    // returns.
    std::string script =
        "set -e\n"
        "mount -t tmpfs -o size=256k tmpfs \"$R/home/mail\"\n"
        "C=\"$R/home/mail/#mlcontrol/example.test/team\"\n"
        "B=\"$R/home/mail/#listbox/example.test/team/INBOX\"\n"
        "mkdir -p \"$C/msg\" \"$C/jnl\" \"$B/#msg\"\n"
        "printf 'bob@y.test\\r\\n' > \"$C/active\"\n"
        "for f in member digest grant subscribe dgtstat confirm; do : > \"$C/$f\"; done\n"
        "/usr/bin/python3 -c 'import struct,sys,time; "
        "open(sys.argv[1],\"wb\").write(struct.pack(\"=4I\",1,int(time.time()),1,0))' \"$B/#mix\"\n"
        "head -c 1M /dev/zero > \"$R/home/mail/fill\" 2>/dev/null || true\n"
        "truncate -s -64k \"$R/home/mail/fill\"\n"
        "set +e\n"
        "\"$HOST\" -o \"$R\" -r \"$MSG\" -- acct team\n"
        "echo dgtstat=$(cat \"$C/dgtstat\")\n"
        "echo files=$(ls \"$B/#msg\")\n";
    auto r = testdir::run({"env", "R=" + root, "HOST=" HOST, "MSG=" + msg, "unshare", "-m", "bash",
                           "-c", script});
    // A full disk is a passing state, so the answer is 75. The empty dgtstat and files lines
    // checked below show that neither a digest entry nor a partly written archive file remains.
    EXPECT_NE(r.out.find("result=75\nerrbuf=480 fputs disk full [ml=team]\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("calls=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dgtstat=\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("files=\n"), std::string::npos) << r.out;
}

// The type of the body decides between three outcomes: the plain banner pair, the pair with a j in
// its names for ISO-2022-JP, or none. Multipart and transfer-encoded bodies get none, since text
// put around them would land outside the parts or the encoding. The last case also folds its
// header and mixes upper and lower case.
TEST(MlPost, BannersInTheBodysCharset)
{
    const std::string top = "【お知らせ】チームのリストです\nｶﾞｲﾄﾞ: http://x.test/\n";
    const std::string bottom = "退会は # unsubscribe で\n";
    struct Case {
        std::string name, header;
        bool plain, jis;
    } cases[] = {
        {"no type", "", true, false},
        {"iso-2022-jp", "Content-Type: text/plain; charset=\"ISO-2022-JP\"\r\n", false, true},
        {"us-ascii", "Content-Type: text/plain; charset=us-ascii\r\n", true, false},
        {"multipart", "Content-Type: multipart/mixed; boundary=\"b\"\r\n", false, false},
        {"base64 body",
         "Content-Type: text/plain; charset=iso-2022-jp\r\nContent-Transfer-Encoding: base64\r\n",
         false, false},
        {"quoted-printable body",
         "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding:\r\n"
         " Quoted-Printable\r\n",
         false, false},
    };
    // Gives the banner as it must arrive: each line in ISO-2022-JP with CRLF, then one empty line.
    // Text after the last newline would be dropped, so the banner strings must end in one.
    auto crlf_jis = [](const std::string &utf8) {
        std::string out;
        size_t p = 0;
        for (size_t q; (q = utf8.find('\n', p)) != std::string::npos; p = q + 1)
            out += jpt::jis(utf8.substr(p, q - p)) + "\r\n";
        return out + "\r\n";
    };
    for (auto &c : cases) {
        std::string root = fresh_root();
        std::string ctl = mlp::make_list(root, "team", {{"active", "bob@y.test\r\n"}});
        // The four files differ in their first word, PLAIN or JIS, so the body shows which pair
        // was chosen. They are stored in EUC-JP and must be converted on the way out, even for a
        // us-ascii posting.
        mlt::write_file(ctl + "/msg/bnrtop.txt", jpt::conv("PLAIN " + top, "EUC-JP"));
        mlt::write_file(ctl + "/msg/bnrbtm.txt", jpt::conv("PLAIN " + bottom, "EUC-JP"));
        mlt::write_file(ctl + "/msg/bnrtopj.txt", jpt::conv("JIS " + top, "EUC-JP"));
        mlt::write_file(ctl + "/msg/bnrbtmj.txt", jpt::conv("JIS " + bottom, "EUC-JP"));
        std::string text = "From: a@x.test\r\n" + c.header + "\r\nbody\r\n";
        auto h = mlp::run_host({"-r", mlp::message(root, text)}, {"acct", "team"});
        ASSERT_EQ(h.mails.size(), 1u) << c.name << h.out;
        std::string body = h.mails[0].msg.substr(h.mails[0].msg.find("\r\n\r\n") + 4);
        std::string want = "body\r\n";
        if (c.plain || c.jis) {
            // Half-width kana arrive full-width, as iconv gives them.
            std::string t = top;
            // The voiced mark is a character of its own in half-width kana, so five characters
            // become three: the mark joins the kana before it.
            t.replace(t.find("ｶﾞｲﾄﾞ"), std::string("ｶﾞｲﾄﾞ").size(), "ガイド");
            const char *tag = c.jis ? "JIS " : "PLAIN ";
            want = crlf_jis(tag + t) + want + crlf_jis(tag + bottom);
        }
        EXPECT_EQ(body, want) << c.name;
    }
}

// The queue is given the path of the live active file, not a copy of its addresses. If a command
// changed that file before the queue had read it, a member could miss a posting already under way.
// The test holds a posting at that point and starts an #off beside it.
TEST(MlPost, HandOverWaitingKeepsTheListUntilTheQueueHasIt)
{
    std::string root = fresh_root();
    std::string ctl = mlp::make_list(root, "team",
                                     {{"member", "bob@y.test ON\r\ncarol@y.test ON\r\n"},
                                      {"active", "bob@y.test\r\ncarol@y.test\r\n"}});
    // The posting started with -W waits in its hand-over for this file to appear; writing it below
    // is what lets the run finish.
    std::string go = root + "/go";
    std::string msg = mlp::message(root, posting);
    mlp::Run post;
    // The thread writes to post, so it may be read only after the join.
    std::thread poster([&] { post = mlp::run_host({"-W", go, "-r", msg}, {"acct", "team"}); });
    // The posting waits in its hand-over once jnl/2 is there.
    for (int i = 0; i < 500 && !mlt::exists(ctl + "/jnl/2"); i++)
        usleep(10000);
    ASSERT_TRUE(mlt::exists(ctl + "/jnl/2"));
    mlp::Run off;
    std::thread command([&] {
        // The message gets a file name of its own, apart from the posting that the other run still
        // has in hand.
        off = mlp::run_host({"-r", mlp::message(root, "From: bob@y.test\r\n\r\n#off\r\n", "off.eml")},
                            {"acct", "team", "/c"});
    });
    // Gives the command 0.3 seconds in which it could change the file. While the posting holds the
    // list, active must keep both members.
    usleep(300000);
    EXPECT_EQ(mlt::read_file(ctl + "/active"), "bob@y.test\r\ncarol@y.test\r\n");
    mlt::write_file(go, "");
    poster.join();
    command.join();
    ASSERT_EQ(post.results, std::vector<int>{0}) << post.out;
    ASSERT_EQ(post.mails.size(), 1u);
    // Bob is still a recipient although his #off came in before the hand-over ended. Once the list
    // is free the command goes through and takes him out of active.
    EXPECT_EQ(post.mails[0].rcpts, (std::vector<std::string>{"bob@y.test\r", "carol@y.test\r"}));
    ASSERT_EQ(off.results, std::vector<int>{0}) << off.out;
    EXPECT_EQ(mlt::read_file(ctl + "/active"), "carol@y.test\r\n");
}

// The first half covers text the list can read and rewrite; the second covers Shift_JIS postings,
// where just the prefix may be added and the sender's bytes must stay as they are.
TEST(MlPost, JapanesePostingsAsMembersReadThem)
{
    std::string root = fresh_root();
    mlp::make_list(root, "team", {{"active", "bob@y.test\r\n"}});
    // ISO-2022-JP: the Subject is read back as prefix and original.
    const std::string subject = "来週の打ち合わせについて、議題と資料の確認をお願いします。"
                                "場所は第二会議室です。時間は午後二時から。";
    std::string text = "From: a@x.test\r\nSubject: " + jpt::qword(subject) +
                       "\r\nMime-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n" +
                       jpt::jis("本文です。") + "\r\n";
    auto h = mlp::run_host({"-r", mlp::message(root, text)}, {"acct", "team"});
    ASSERT_EQ(h.mails.size(), 1u) << h.out;
    // Python's mail parser stands in for a member's mail program. It must join the encoded words
    // into the prefix and the whole original; the next check makes sure the long Subject was
    // folded, with a tab before the following word.
    EXPECT_EQ(jpt::python_subject(h.mails[0].msg), "[team:1] " + subject);
    EXPECT_NE(h.mails[0].msg.find("\r\n\t=?ISO-2022-JP?B?"), std::string::npos);

    // Shift_JIS is not read: body and words pass byte for byte.
    const std::string sjis_body = jpt::conv("①～テスト本文\r\n", "CP932");
    // Three forms of Subject that must pass unread: an encoded word in Shift_JIS, one in UTF-8,
    // and raw CP932 bytes without any encoding.
    for (const std::string &word :
         {"=?Shift_JIS?B?" + jpt::base64(jpt::conv("①～件名", "CP932")) + "?=",
          jpt::bword("①～件名", "UTF-8"), jpt::conv("生の①～件名", "CP932")}) {
        text = "From: a@x.test\r\nSubject: " + word +
               "\r\nContent-Type: text/plain; charset=Shift_JIS\r\n"
               "Content-Transfer-Encoding: 8bit\r\n\r\n" + sjis_body;
        h = mlp::run_host({"-r", mlp::message(root, text)}, {"acct", "team"});
        ASSERT_EQ(h.mails.size(), 1u) << h.out;
        const std::string &msg = h.mails[0].msg;
        // The list is the same for all rounds and its number rises from 2 to 4, so the search
        // stops before the digits and the text is taken from behind the closing bracket.
        size_t at = msg.find("\r\nSubject: [team:");
        ASSERT_NE(at, std::string::npos);
        // The two extra bytes include the CRLF in the comparison, so a word that was folded or had
        // something added behind it fails too.
        EXPECT_EQ(msg.substr(msg.find("] ", at) + 2, word.size() + 2), word + "\r\n") << word;
        EXPECT_EQ(msg.substr(msg.find("\r\n\r\n") + 4), sjis_body);
        EXPECT_EQ(jpt::python("import sys, email\n"
                              "m = email.message_from_binary_file(sys.stdin.buffer)\n"
                              "sys.stdout.write(m.get_payload(decode=True).decode('cp932'))\n",
                              msg),
                  "①～テスト本文\n");   // Python's parser ends the line in LF
    }
}
