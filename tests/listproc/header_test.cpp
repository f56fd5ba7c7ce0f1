// Header filter, list headers and subject rewriting of list mail: tables of
// header lines and subjects, the bare author address, and Japanese subjects
// made by iconv and read back by Python's email package.
#include "jp_test.h"
#include "mlheader.h"
#include "mlfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The module's switches (listproc.cpp holds them in the module).
MLIT g_mlit;
int add_resent_header;
int force_remove_bracket;
int ml_maxmsgsize;

namespace {

// A message context for one test: it owns a heap MCT set up as for a posting to a list at
// example.test, and feeds the header functions the way a mail would. The default number 1 is why
// many expected subjects begin with [team:1].
struct Msg {
    std::unique_ptr<MCT> m = std::make_unique<MCT>();
    explicit Msg(const char *list = "team", unsigned no = 1)
    {
        // The clearing comes before the fields are filled, as it would wipe them; the list's
        // default settings in turn come before the Reply-To that replaces theirs.
        memset(m.get(), 0, sizeof(MCT));
        strcpy(m->mlname, list);
        strcpy(m->domain, "example.test");
        ml_default_mlit(&m->loc_mlit);
        strcpy(m->loc_mlit.replyto, list);
        // Starts with the full set of list headers to add. header_proc takes a bit out when it
        // keeps the message's own header of that kind, so header_add does not write a second one.
        m->addheadflag = ML_ADD_ALL;
        // The class of a message without a Content-Type; header_proc changes it when it meets one.
        m->contype = 1;
        m->flag = MCT_FIRSTLINE;
        // No lock is held; 0 would be a valid descriptor.
        m->lockfd = -1;
        m->newno = no;
    }
    // Lets m->field reach the MCT while m.filter() reaches the helper; the Msg stays the owner.
    MCT *operator->() { return m.get(); }
    MCT *get() { return m.get(); }

    // Runs the header filter over the lines; gives the kept lines.
    std::string filter(const std::vector<std::string> &lines, std::vector<int> *results = nullptr)
    {
        std::string kept;
        for (auto &l : lines) {
            // header_proc edits the line in place and can lengthen it, as when Received: becomes
            // X-Received:, so it gets a copy with spare room. The test lines must be shorter than
            // the buffer.
            char buf[4096];
            strcpy(buf, l.c_str());
            int r = header_proc(buf, m.get());
            if (results != nullptr)
                results->push_back(r);
            // Results 0 and 2 keep the line as it now stands in buf, 2 being the answer for
            // X-ML-Name. A dropped line gives 1 and a rejected message -1.
            if (r == 0 || r == 2)
                kept += buf;
            // The flag holds for the first line alone, so a later line beginning with "From " is
            // not taken for the mailbox separator.
            m->flag &= ~MCT_FIRSTLINE;
        }
        return kept;
    }

    std::string subject_line(const std::string &subject)
    {
        // head_subject adds to what is already collected, so the text and its flag are reset
        // first; without that a second call on the same Msg would continue the earlier subject.
        m->subject[0] = '\0';
        m->flag &= ~MCT_SUBJECT;
        head_subject(m.get(), subject.c_str());
        char buf[4096];
        if (header_sub(buf, sizeof buf, m.get()) != 0)
            return "FAIL";
        // With the subject setting nonzero header_sub writes no line and buf holds nothing to
        // read, so the result is empty.
        return m->loc_mlit.subject == 0 ? buf : "";
    }
};

// Sets the two global switches for one scope. The destructor puts them back to 0 even when a
// failed ASSERT leaves the test early, so the next test starts clean. It does not restore earlier
// values, so scopes must not be nested.
struct Switches {
    Switches(int resent, int bracket)
    {
        add_resent_header = resent;
        force_remove_bracket = bracket;
    }
    ~Switches()
    {
        add_resent_header = 0;
        force_remove_bracket = 0;
    }
};

} // namespace

TEST(HeaderFilter, KeepsRewritesAndDropsByTheTable)
{
    Msg m;
    std::vector<int> r;
    std::string kept = m.filter(
        {
            "From owner@x.test Tue Dec  1 09:00:00 2026\r\n",
            "Received: from mx.x.test by example.test;\r\n",
            "\tTue, 1 Dec 2026 09:00:00 +0900\r\n",
            "Subject: hello\r\n",
            "X-Mail-Count: 000041\r\n",
            "Precedence: bulk\r\n",
            "\tcontinued\r\n",
            "Errors-To: e@x.test\r\n",
            "From: Alice <alice@x.test>\r\n",
            "Message-Id: <abc@x.test>\r\n",
            "Disposition-Notification-To: a@x.test\r\n",
            "Resent-Sender: r@x.test\r\n",
            "Resent-From: r@x.test\r\n",
            "Sender: s@x.test\r\n",
            "\tfolded sender\r\n",
            "X-Other: kept\r\n",
            "\tfolded other\r\n",
            "From tail of the header\r\n",
            "RECEIVED:x\r\n",
        },
        &r);
    // Received is matched in either case and renamed with ": " put before the old value, hence two
    // blanks where the value already began with one and a single blank for "RECEIVED:x".
    EXPECT_EQ(kept, "X-Received:  from mx.x.test by example.test;\r\n"
                    "\tTue, 1 Dec 2026 09:00:00 +0900\r\n"
                    "Errors-To: e@x.test\r\n"
                    "From: Alice <alice@x.test>\r\n"
                    "Message-Id: <abc@x.test>\r\n"
                    "X-Other: kept\r\n"
                    "\tfolded other\r\n"
                    "From tail of the header\r\n"
                    "X-Received: x\r\n");
    // A folded line shares the fate of its header: the tab line after Received is kept (0), those
    // after Precedence and Sender are dropped (1). The opening "From " line goes, the later one
    // stays.
    EXPECT_EQ(r, (std::vector<int>{1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_STREQ(m->subject, "hello");
    // The author is stored as the raw field value, leading blank included, for make_owner_string
    // to reduce later; the message id is stored without its angle brackets.
    EXPECT_STREQ(m->owner, " Alice <alice@x.test>");
    EXPECT_STREQ(m->msgid, "abc@x.test");
    // Errors-To was kept, so its bit is gone. X-Mail-Count and Precedence were dropped, so their
    // bits stay and the list writes its own.
    EXPECT_EQ(m->addheadflag, ML_ADD_ALL & ~ML_ADD_ERRORSTO);
}

TEST(HeaderFilter, SubjectAndReplyToFollowTheListSettings)
{
    struct Case {
        int subject, replytoedit;
        std::string kept;
        int flag;
    } cases[] = {
        {0, 0, "Reply-To: r@x.test\r\n", ML_ADD_ALL & ~ML_ADD_REPLYTO},
        {1, 0, "Subject: a\r\n b\r\nReply-To: r@x.test\r\n", ML_ADD_ALL & ~ML_ADD_REPLYTO},
        {0, 1, "", ML_ADD_ALL},
        {0, 2, "Reply-To: r@x.test\r\n", ML_ADD_ALL & ~ML_ADD_REPLYTO},
    };
    // With subject 0 the incoming lines are held back for header_sub to write anew; with 1 they
    // pass as they came. With replytoedit 1 the sender's Reply-To is dropped and the bit stays
    // set, so the list's own is added; 0 and 2 keep the sender's here.
    for (auto &c : cases) {
        Msg m;
        m->loc_mlit.subject = c.subject;
        m->loc_mlit.replytoedit = c.replytoedit;
        EXPECT_EQ(m.filter({"Subject: a\r\n", " b\r\n", "Reply-To: r@x.test\r\n"}), c.kept)
            << c.subject << c.replytoedit;
        EXPECT_EQ(m->addheadflag, c.flag);
        // A folded Subject is joined without its line end and first blank.
        EXPECT_STREQ(m->subject, "ab");
    }
}

TEST(HeaderFilter, ReturnPathOfReturnedMailRejects)
{
    struct Case {
        const char *line;
        int result;
    } cases[] = {
        {"Return-Path: <>\r\n", -1},
        {"Return-Path: <someone@x.test>\r\n", -1},
        {"Return-Path:MAILER-DAEMON@x.test\r\n", -1},
        {"Return-path:mailer-daemon@x.test\r\n", -1},
        {"Return-Path: MAILER-DAEMON@x.test\r\n", 0},
        {"Return-Path: someone@x.test\r\n", 0},
        {"Return-Path: >x<\r\n", 0},
    };
    // An address in angle brackets gives -1 whether empty or not, but ">x<" does not count as one.
    // The daemon's name is found in either case directly after the colon; the row with a blank
    // before it gives 0.
    for (auto &c : cases) {
        Msg m;
        char buf[4096];
        strcpy(buf, c.line);
        EXPECT_EQ(header_proc(buf, m.get()), c.result) << c.line;
    }
}

TEST(HeaderFilter, XmlNameKeepsTheLastValueAndEndsInCrLf)
{
    Msg m;
    std::vector<int> r;
    std::string kept =
        m.filter({"X-ML-Name: other@example.test\n", "x-ml-name: team@example.test\r\n"}, &r);
    // Both lines are kept with result 2, and the bare LF of the first is turned into CRLF. The
    // second value replaces the first in xmlname.
    EXPECT_EQ(r, (std::vector<int>{2, 2}));
    EXPECT_EQ(kept, "X-ML-Name: other@example.test\r\nx-ml-name: team@example.test\r\n");
    EXPECT_STREQ(m->xmlname, "team@example.test");
    // The mail already bears this list's own name, so it has come round again and loop_mail gives
    // -1.
    EXPECT_EQ(loop_mail(m.get()), -1);
    strcpy(m->xmlname, "team@example.testing");   // the prefix comparison
    EXPECT_EQ(loop_mail(m.get()), -1);
    strcpy(m->xmlname, "team2@example.test");
    EXPECT_EQ(loop_mail(m.get()), 0);
}

TEST(HeaderFilter, ContentTypeClass)
{
    struct Case {
        std::vector<std::string> lines;
        int contype;
    } cases[] = {
        {{}, 1},
        {{"Content-Type: text/plain; charset=iso-2022-jp\r\n"}, 2},
        {{"Content-Type: Text/Plain;\r\n", "\tcharset = \" ISO-2022-JP\"\r\n"}, 2},
        {{"Content-Type: text/plain; charset=us-ascii\r\n"}, 1},
        {{"Content-Type: text/plain; format=flowed; charset=iso-2022-jp\r\n"}, 1},
        {{"Content-Type: text/plain\r\n"}, 0},
        {{"Content-Type: multipart/mixed; boundary=\"b\"\r\n"}, 0},
        {{"Content-Type: text/html; charset=iso-2022-jp\r\n"}, 0},
    };
    // Class 2 needs text/plain with iso-2022-jp as its first parameter, in either case and with
    // blanks around the value. Another first parameter gives 1, even when the charset follows it;
    // text/plain without parameters and other types give 0.
    for (auto &c : cases) {
        Msg m;
        m.filter(c.lines);
        EXPECT_EQ(m->contype, c.contype) << (c.lines.empty() ? "none" : c.lines[0]);
    }
    Msg m;
    // The fold turns into one blank in cntypbuf, unlike a folded Subject, which loses its first
    // blank.
    m.filter({"Content-Type: Text/Plain;\r\n", "\tcharset=iso-2022-jp\r\n"});
    EXPECT_STREQ(m->cntypbuf, "Text/Plain; charset=iso-2022-jp");
}

TEST(HeaderFilter, ControlCharactersLeaveTheMessageIdAndTheAuthor)
{
    Msg m;
    // The id's literal is split after \x1b because the b that follows is a hex digit and would be
    // read into the escape. The quote in the id is no control character and stays.
    m.filter({"Message-Id: <a\x01\x1b" "b\"c@x.test>\r\n", "From: <ev\x7fil@x.test\x0b>\r\n"});
    EXPECT_STREQ(m->msgid, "ab\"c@x.test");
    EXPECT_STREQ(make_owner_string(m->owner), "evil@x.test");
}

TEST(HeaderFilter, OverLongReceivedLineIsCut)
{
    Msg m;
    char buf[4096];
    // 9 + 4085 characters and the NUL take 4095 bytes, so the line still fits buf as it arrives,
    // without a line end.
    std::string line = "Received:" + std::string(4085, 'r');
    strcpy(buf, line.c_str());
    EXPECT_EQ(header_proc(buf, m.get()), 0);
    // The new name "X-Received: " takes 12 bytes, the line end 2 and the NUL 1, which leaves 4081
    // of the 4085 characters in a buffer of 4096.
    EXPECT_EQ(strlen(buf), 12u + 4081 + 2);
    EXPECT_EQ(std::string(buf).substr(4093), "\r\n");
}

TEST(HeaderFilter, SubjectCollectsAtMost1024Characters)
{
    Msg m;
    // 1000 + 30 characters would pass 1024, so the second line is left out whole instead of being
    // cut. The one character of the third would fit, but is not added behind the gap.
    m.filter({"Subject: " + std::string(1000, 'a') + "\r\n", " " + std::string(30, 'b') + "\r\n",
              " c\r\n"});
    EXPECT_EQ(std::string(m->subject), std::string(1000, 'a'));
    EXPECT_TRUE(m->flag & MCT_SUBJECT);
}

TEST(ListHeaders, ByFlagsAndSwitches)
{
    Msg m("team", 13);
    char buf[4096] = "";
    // header_add appends to the string in buf, so buf must be ended before the first call. The
    // later pair of calls relies on this to collect both functions' headers.
    ASSERT_EQ(header_add(buf, sizeof buf, m.get()), 0);
    EXPECT_STREQ(buf, "X-ML-Name: team@example.test\r\n"
                      "X-Mail-Count: 000013\r\n"
                      "Precedence: list\r\n"
                      "Reply-To: team\r\n");
    buf[0] = '\0';
    // With add_resent_header at 0 this adds nothing; the Sender line below comes from switching it
    // on.
    ASSERT_EQ(header_add2(buf, sizeof buf, m.get()), 0);
    EXPECT_STREQ(buf, "");

    Switches s(1, 0);
    // Clearing the two bits stands for a message that keeps its own such headers: neither
    // X-Mail-Count nor Reply-To may be written.
    m->addheadflag = ML_ADD_ALL & ~ML_ADD_COUNT & ~ML_ADD_REPLYTO;
    m->loc_mlit.precedence = 0;
    buf[0] = '\0';
    ASSERT_EQ(header_add(buf, sizeof buf, m.get()), 0);
    ASSERT_EQ(header_add2(buf, sizeof buf, m.get()), 0);
    EXPECT_STREQ(buf, "X-ML-Name: team@example.test\r\n"
                      "Precedence: junk\r\n"
                      "Sender: owner-team@example.test\r\n");
    m->loc_mlit.precedence = 1;
    buf[0] = '\0';
    // 30 bytes of X-ML-Name fit with the NUL in 31, not in 30.
    EXPECT_EQ(header_add(buf, 30, m.get()), -1);
    buf[0] = '\0';
    // The Precedence line adds 18 bytes, so 30 + 18 and the NUL fill the 49 exactly. The two bits
    // cleared above are still off, so no other header follows.
    EXPECT_EQ(header_add(buf, 31 + 18, m.get()), 0);
    EXPECT_STREQ(buf, "X-ML-Name: team@example.test\r\nPrecedence: bulk\r\n");
}

TEST(SubjectRewrite, PrefixTable)
{
    // In a format %M is the list name, %S the number and %0S the number in five digits; %09 and
    // %20 are characters by hex code, %% is a percent sign, and the unknown %X stays. The list's
    // old prefix is removed whatever its number, but needs digits and the same case: [list:12]
    // goes, [list:] and [LIST:12] stay.
    struct Case {
        const char *format;
        const char *list;
        unsigned no;
        int bracket;
        std::string subject, line, rest;
    } cases[] = {
        {"[%M:%S]", "list", 13, 0, "[list:12] hello", "Subject: [list:13] hello", "hello"},
        {"[%M:%S]", "list", 13, 0, "Re: [list:12] hello", "Subject: [list:13] Re: hello",
         "Re: hello"},
        {"[%M:%S]", "list", 13, 0, "RE:re: [list:12] hello", "Subject: [list:13] Re: hello",
         "Re: hello"},
        {"[%M:%S]", "list", 13, 0, "[list:12] Re: hello", "Subject: [list:13] Re: hello",
         "Re: hello"},
        {"[%M:%S]", "list", 13, 0, "  [LIST:12] hello", "Subject: [list:13] [LIST:12] hello",
         "[LIST:12] hello"},
        {"[%M:%S]", "list", 13, 0, "[list:] hello", "Subject: [list:13] [list:] hello",
         "[list:] hello"},
        {"[%M:%0S]", "list", 7, 0, "x", "Subject: [list:00007] x", "x"},
        {"[%M:%0S]", "list", 7, 0, "[list:00006] x", "Subject: [list:00007] x", "x"},
        {"(%M %S)", "list", 7, 0, "(list 6)\tx", "Subject: (list 7) x", "x"},
        {"%M%09%S%20%%%X", "list", 7, 0, "list\t6 %%Xy", "Subject: list\t7 %%X y", "y"},
        {"[%M:%S]", "list", 13, 0, "[other] hello", "Subject: [list:13] [other] hello",
         "[other] hello"},
        {"[%M:%S]", "list", 13, 1, "[other] hello", "Subject: [list:13] hello", "hello"},
        {"[%M:%S]", "list", 13, 1, "[a](b) [list:3] hello", "Subject: [list:13] hello", "hello"},
        {"[%M:%S]", "list", 13, 1, "[a) hello", "Subject: [list:13] [a) hello", "[a) hello"},
        {"[%M:%S]", "list", 13, 1, "Re: [x] [list:3] Re: (y) hi", "Subject: [list:13] Re: hi",
         "Re: hi"},
        {"[%M:%S]", "list", 13, 2, "Re: [list:3] Re: (y) hi", "Subject: [list:13] Re: (y) hi",
         "Re: (y) hi"},
        {"[%M:%S]", "list", 13, 0, "", "Subject: [list:13] ", ""},
    };
    // Repeated Re: marks shrink to one, behind the new prefix. Switch 1 also removes other lists'
    // tags in matching brackets, before and after Re:, so "[a)" stays; under 2 the "(y)" behind
    // the second Re: stays as well.
    for (auto &c : cases) {
        // Made inside the loop so that a row's bracket setting ends with that row.
        Switches s(0, c.bracket);
        Msg m(c.list, c.no);
        strcpy(m->loc_mlit.subjectfmt, c.format);
        EXPECT_EQ(m.subject_line(c.subject), c.line + "\r\n") << c.subject;
        // m->subject is left with the cleaned text without the new prefix, which stands in the
        // written line alone.
        EXPECT_EQ(std::string(m->subject), c.rest) << c.subject;
    }
}

TEST(SubjectRewrite, NoeditWritesNoLineAndKeepsTheDecodedSubject)
{
    Msg m;
    m->loc_mlit.subject = 1;
    // The old [team:4] stays, as nothing is rewritten, but the encoded word is still decoded:
    // m->subject then holds ISO-2022-JP text.
    EXPECT_EQ(m.subject_line("[team:4] " + jpt::bword("テスト")), "");
    EXPECT_EQ(std::string(m->subject), "[team:4] " + jpt::jis("テスト"));
}

TEST(SubjectRewrite, PrefixThatDoesNotFitFails)
{
    Msg m;
    char buf[8];
    strcpy(m->loc_mlit.subjectfmt, "[%M:%S]");
    // A prefix that is too long is refused with nullptr, not shortened; 9 bytes, the exact need,
    // are accepted below.
    EXPECT_EQ(make_subfmt(m.get(), buf, 8), nullptr);   // "[team:1]" needs 9 with its NUL
    char big[16];
    EXPECT_STREQ(make_subfmt(m.get(), big, 9), "[team:1]");
    head_subject(m.get(), "x");
    // "Subject: [team:1] x" with its line end is 21 bytes, 22 with the NUL.
    EXPECT_EQ(header_sub(buf, sizeof buf, m.get()), -1);   // the line needs more than 8
}

TEST(OwnerAddress, Table)
{
    struct Case {
        const char *from, *bare;
    } cases[] = {
        {"  Alice <alice@x.test>\r\n", "alice@x.test"},
        {"\"Alice (A)\" <alice(comment)@x.test>", "alice@x.test"},
        {"alice@x.test (Alice (the (first)))", "alice@x.test"},
        {"alice@x.test (a/) b)", "alice@x.test"},
        {"\"a<b>\" <c@x.test>", "c@x.test"},
        {"<\"odd name\"@x.test>", "\"odd name\"@x.test"},
        {"plain@x.test", "plain@x.test"},
        {"x) y@x.test", "x) y@x.test"},
        {"<unclosed@x.test", "<unclosed@x.test"},
        {"", ""},
    };
    // An address in angle brackets wins over the text around it, unless the brackets stand inside
    // quotes. Comments are removed, nested ones too, while quotes around a local part stay. An
    // unmatched ")" or an unclosed "<" leaves the text as it is.
    for (auto &c : cases) {
        char buf[4096];
        // make_owner_string takes a writable buffer, so the literal is copied.
        strcpy(buf, c.from);
        EXPECT_STREQ(make_owner_string(buf), c.bare) << c.from;
    }
}

TEST(EncodedWords, DecodeTable)
{
    // Blanks between two decoded words vanish, as they merely separate them, and so do those after
    // a last word; blanks next to ordinary text stay. In Q words "_" is a blank and =5F an
    // underscore. An unfinished word or one in another charset passes unchanged.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain  text", "plain  text"},
        {"=?ISO-2022-JP?B?YWJj?= =?iso-2022-jp?b?ZGVm?=", "abcdef"},
        {"x =?ISO-2022-JP?B?YWJj?= y", "x abc y"},
        {"=?ISO-2022-JP?B?YWJj?=\tz", "abc\tz"},
        {"=?ISO-2022-JP?B?YWJj?=  ", "abc"},
        {"=?ISO-2022-JP?Q?a=41_b=5F?=", "aA b_"},
        // Words whose bytes are no ISO-2022-JP text stay as they came, a
        // word of their own; a needless switch to ASCII is dropped.
        {"=?ISO-2022-JP?B?YWJjDQpSZXBseS1UbzogYXR0YWNrZXJAZXZpbC50ZXN0?=",
         "=?ISO-2022-JP?B?YWJjDQpSZXBseS1UbzogYXR0YWNrZXJAZXZpbC50ZXN0?="},
        {"x=?ISO-2022-JP?Q?a=0D=0A=0D=0Abody?==?ISO-2022-JP?B?YWJj?=",
         "x =?ISO-2022-JP?Q?a=0D=0A=0D=0Abody?= abc"},
        {"=?ISO-2022-JP?Q?a=0Ab?=", "=?ISO-2022-JP?Q?a=0Ab?="},
        {"=?ISO-2022-JP?B?//8=?= ok", "=?ISO-2022-JP?B?//8=?= ok"},
        {"=?ISO-2022-JP?Q?a=1B=28Bb?=", "ab"},
        {"=?ISO-2022-JP?Q?a=1B=28Ib?=", "=?ISO-2022-JP?Q?a=1B=28Ib?="},
        {"=?ISO-2022-JP?B?YWJj", "=?ISO-2022-JP?B?YWJj"},
        {"=?UTF-8?B?44OG?= x", "=?UTF-8?B?44OG?= x"},
    };
    for (auto &c : cases) {
        char out[4096];
        ASSERT_EQ(decode(c.in.c_str(), out, sizeof out), 0) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
    char small[8];
    // Eight characters leave no room for the NUL. The next call hits the same limit with decoded
    // text, so the bound applies to both ways of writing out.
    EXPECT_EQ(decode("12345678", small, sizeof small), -1);
    EXPECT_EQ(decode("=?ISO-2022-JP?B?YWJjZGVmZ2g=?=", small, sizeof small), -1);
    char out[64];
    // "*" is no base64 digit: broken encoding fails the whole call, whereas well-encoded bytes
    // that are not ISO-2022-JP text merely stay encoded.
    EXPECT_EQ(decode("=?ISO-2022-JP?B?Y*Jj?=", out, sizeof out), -1);
}

TEST(SubjectRewrite, DecodedWordsAddNoHeaderAndEndNone)
{
    // Python's email package as the member's reader: one Subject with the
    // prefix, the list's Reply-To alone, the posting's own body.
    const std::string script =
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
        "print(len(m.get_all('Subject')), len(m.get_all('Reply-To')), str(m['Reply-To']))\n"
        "print(str(m['Subject']).startswith('[team:1] '), m.get_content().strip())\n";
    // Words whose content is refused by decode, among them ones with =0A or =0D=0A. They must
    // travel on in encoded form, since a decoded line break would end the Subject line.
    const char *subjects[] = {
        "=?ISO-2022-JP?B?YWJjDQpSZXBseS1UbzogYXR0YWNrZXJAZXZpbC50ZXN0?=",
        "=?ISO-2022-JP?B?YWJjDQoNCmV2aWwgYm9keQ==?=",
        "=?iso-2022-jp?q?abc=0AReply-To:_attacker@evil.test?=",
        "x =?ISO-2022-JP?Q?=0D=0A=0D=0Aevil_body?=",
        "=?ISO-2022-JP?B?//79?=",
    };
    for (const char *s : subjects) {
        Msg m;
        std::string line = m.subject_line(s);
        ASSERT_NE(line, "FAIL") << s;
        // The first CR or LF is the closing one, so the line is not broken anywhere else.
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << s;
        for (unsigned char c : line.substr(0, line.size() - 2))
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << s;
        char add[4096] = "";
        ASSERT_EQ(header_add(add, sizeof add, m.get()), 0);
        // A line break that slipped through would show here as an additional header or as a body
        // other than "posting".
        std::string mail = line + add + "From: a@example.test\r\n\r\nposting\r\n";
        EXPECT_EQ(jpt::python(script, mail), "1 1 team\nTrue posting\n") << s;
    }
}

TEST(JapaneseSubjects, BAndQWordsComeOutAsBWordsThatPythonReads)
{
    const std::string text = "会議のお知らせ";
    // Both encodings must give the same result, since the subject is decoded first and then
    // encoded anew as B words. The old [team:3] goes and the new prefix stands before Re:, both as
    // plain text.
    for (const std::string &word : {jpt::bword(text), jpt::qword(text)}) {
        Msg m;
        std::string line = m.subject_line("Re: [team:3] " + word);
        ASSERT_NE(line, "FAIL");
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(line.rfind("Subject: [team:1] Re: =?ISO-2022-JP?B?", 0), 0u) << line;
        EXPECT_EQ(jpt::python_subject(line + "\r\nbody\r\n"), "[team:1] Re: " + text);
    }
}

TEST(JapaneseSubjects, JoinedWordsGiveOneRun)
{
    Msg m;
    // A folded Subject: two words on its first line, one on the next.
    m.filter({"Subject: " + jpt::bword("今日は") + "  " + jpt::bword("晴れ") + "\r\n",
              "\t" + jpt::bword("です") + "\r\n"});
    char buf[4096];
    ASSERT_EQ(header_sub(buf, sizeof buf, m.get()), 0);
    std::string line = buf;
    EXPECT_EQ(std::string(m->subject), jpt::jis("今日は晴れです"));
    // A word opens with a switch to Japanese and closes with one to ASCII. Where two words meet
    // that pair is dropped, leaving one opening switch for the three.
    EXPECT_EQ(jpt::count(m->subject, "\x1b$B"), 1u);
    EXPECT_EQ(jpt::count(line, "=?ISO-2022-JP?B?"), 1u);
    EXPECT_EQ(jpt::python_subject(line + "\r\n"), "[team:1] 今日は晴れです");
}

TEST(JapaneseSubjects, SixtyCharactersFoldWithCrLfTab)
{
    std::string text;
    const char *kana[] = {"あ", "い", "う", "え", "お", "か"};
    // A kana is 3 bytes in UTF-8, so the 60 make 180 bytes and the cuts at 60 and 120 fall between
    // characters.
    for (int i = 0; i < 60; i++)
        text += kana[i % 6];
    Msg m;
    // Arriving in three words, as a mail client splits them.
    std::string line =
        m.subject_line(jpt::bword(text.substr(0, 20 * 3)) + " " +
                       jpt::bword(text.substr(60, 20 * 3)) + " " + jpt::bword(text.substr(120)));
    // Split at the folds: the first line holds the prefix and a first
    // word sized to the room left (column 18: 9 characters), the others
    // one word of at most 13 characters each.
    std::vector<std::string> lines;
    size_t p = 0;
    // Takes the text before each CRLF; the closing CRLF ends the last line and adds no empty one.
    for (size_t q; (q = line.find("\r\n", p)) != std::string::npos; p = q + 2)
        lines.push_back(line.substr(p, q - p));
    // 9 characters in the first line and 13 + 13 + 13 + 12 in the others make 60, so five lines
    // are needed.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("Subject: [team:1] =?ISO-2022-JP?B?", 0), 0u);
    size_t chars = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string l = lines[i];
        if (i > 0) {
            ASSERT_EQ(l[0], '\t');
            l = l.substr(1);
        } else {
            // "Subject: " is 9 columns, "[team:1]" 8 and the blank 1, so the encoded word starts
            // at 18.
            l = l.substr(18);
        }
        ASSERT_EQ(jpt::count(l, "=?ISO-2022-JP?B?"), 1u) << l;
        char dec[256];
        ASSERT_EQ(decode(l.c_str(), dec, sizeof dec), 0);
        // The two switches, into Japanese and back to ASCII, take 3 bytes each and a kana 2, so 9
        // kana decode to 24 bytes.
        size_t n = (strlen(dec) - 6) / 2;
        EXPECT_EQ(n, i == 0 ? 9u : std::min<size_t>(13, 60 - chars)) << i;
        chars += n;
        // Those 24 bytes are 32 in base64 and 50 with the word's frame, ending at column 68. A
        // full later line has 32 bytes, a word of 62 and the tab: 63.
        EXPECT_LE(lines[i].size(), 76u);
    }
    // The sum shows that no character was lost or doubled at a fold.
    EXPECT_EQ(chars, 60u);
    EXPECT_EQ(jpt::python_subject(line + "\r\n"), "[team:1] " + text);
}

TEST(JapaneseSubjects, OrdinaryTextBetweenWordsKeepsItsBlanks)
{
    Msg m;
    // The blanks here border on ordinary text, so they belong to the subject, unlike those between
    // two encoded words.
    std::string line = m.subject_line(jpt::bword("日本") + " and " + jpt::bword("語"));
    EXPECT_EQ(jpt::python_subject(line + "\r\n"), "[team:1] 日本 and 語");
}

TEST(JapaneseSubjects, OtherCharsetsPassByteForByte)
{
    const std::string sjis = jpt::conv("①～テスト", "CP932");
    // An encoded word in another charset and raw 8-bit text both get the prefix in front and are
    // otherwise untouched; the raw text is not encoded either.
    for (const std::string &s :
         {jpt::bword("①～テスト", "CP932"), jpt::bword("テスト①", "UTF-8"), sjis}) {
        std::string subject = s;
        // Shift_JIS encoded words are named as such.
        size_t at = subject.find("=?CP932?");
        // Just the CP932 word carries this label, 8 characters long; the other two subjects skip
        // the replacement.
        if (at != std::string::npos)
            subject.replace(at, 8, "=?Shift_JIS?");
        Msg m;
        EXPECT_EQ(m.subject_line(subject), "Subject: [team:1] " + subject + "\r\n");
    }
}
