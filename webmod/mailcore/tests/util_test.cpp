// The shared small routines: header lines, settings files, HTML escaping,
// bounded conversion, numbers from parameters, the body with links, the
// progress text and the session-bound form token.
#include "fake_ecb.h"
#include "mbx_files.h"
#include "rtlog.h"
#include "testdir.h"
#include "wmtoken.h"
#include "wmutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>

namespace {

// Runs the small routines against a scratch directory tree and a fake request, whose block holds
// the parameters, the session id and the user the routines work for. The suite set-up makes the
// tree, the log and the session-store path once; SetUp then names the user before each test,
// because settings paths are built from domain and user. Routines that add page values are checked
// through the parameter chain, and those that write files through what can be read back.
struct Req : ::testing::Test {
    static inline std::string root;
    static void SetUpTestSuite()
    {
        root = testdir::make_root("mailcore-util");
        // Static because webrt_loghdl keeps the address after this function has returned.
        static svclog_hdl_t log;
        svclog_init(5, &log, 0);
        webrt_loghdl = &log;
        ASSERT_EQ(system(("mkdir -p '" + root + "/home/mail/example.test/alice/#web/#conf' '" + root +
                          "/home/mail/#webmail'").c_str()), 0);
        // The form key is made under this path, so the token test finds #formkey in the #webmail
        // folder created just above.
        webrt_module.sess_root = "/home/mail/#webmail";
    }
    TestRequest req;
    void SetUp() override
    {
        strcpy(req.tcb->domain, "example.test");
        strcpy(req.tcb->user, "alice");
    }
    // Collects the values of one name in chain order, with their types. Stored names carry a colon
    // and a suffix, so the colon in the prefix keeps rm-body from matching a longer name that
    // starts the same way.
    std::vector<std::pair<std::string, unsigned>> values(const char *name)
    {
        std::vector<std::pair<std::string, unsigned>> out;
        std::string prefix = std::string(name) + ":";
        for (PMB *e = req.tcb->params.first; e; e = e->next)
            if (strncmp(e->name, prefix.c_str(), prefix.size()) == 0)
                out.emplace_back(e->value, e->type);
        return out;
    }
};

TEST_F(Req, Get1headerUnfoldsAndNeedsTheLastCr)
{
    // Two folds in a row, the second after a backslash that must go with it. The empty line counts
    // as a line, and the tail without CR is not returned.
    char text[] = "Subject: a\r\n  b\\\r\n\tc\r\nFrom: x\r\n\r\nLast: no cr";
    std::vector<std::string> lines;
    for (char *l = get1header(text); l; l = get1header(nullptr))
        lines.push_back(l);
    std::vector<std::string> want = {"Subject: a b c", "From: x", ""};
    EXPECT_EQ(lines, want);
}

TEST_F(Req, SettingsFiles)
{
    std::string dir = root + "/home/mail/example.test/alice/#web/#conf/";
    struct {
        const char *text;
        int num;
    } rows[] = {{"12abc", 12}, {"abc", 0}, {" 7", 7}, {"-3", -3}, {"99999999999", INT_MAX}};
    for (auto &r : rows) {
        ASSERT_EQ(memory2file(r.text, (dir + "smry").c_str()), 0);
        EXPECT_EQ(confget_num("smry"), r.num) << r.text;
    }
    // The shorter text written over the longer one shows that the old tail is cut off; without the
    // cut the file would read "shortr text".
    ASSERT_EQ(memory2file("longer text", (dir + "k").c_str()), 0);
    ASSERT_EQ(memory2file("short", (dir + "k").c_str()), 0);
    EXPECT_STREQ(confget_str("k"), "short");
    EXPECT_EQ(memory2file("", (dir + "k").c_str()), 0);
    EXPECT_FALSE(exists(dir + "k"));
    EXPECT_EQ(confget_str("k"), nullptr);
    EXPECT_EQ(confget_num("k"), -1);
}

TEST_F(Req, HtmlQuoteStaysInItsBuffer)
{
    struct {
        std::string in;
        int size;
        std::string out;
    } rows[] = {
        {"a<b>&\"c", 64, "a&lt;b&gt;&amp;&quot;c"},
        {"<<<<", 8, "&lt;&l"},
        {"\x82\xa0z", 64, "\x82\xa0z"},
        {std::string("\x82", 1), 64, std::string("\x82", 1)},   // a lead byte at the end: no read past NUL
        {std::string(1200, '&'), 2000, std::string(1010, ' ')},
        // a lead byte before a byte that is no trail byte: the tag is escaped
        {"\x81<script>", 64, "\x81&lt;script&gt;"},
        {"\x81\x0a<b>", 64, "\x81\x0a&lt;b&gt;"},
        {"\x81\x40<", 64, "\x81\x40&lt;"},
    };
    for (auto &r : rows) {
        // Eight more bytes of '#' follow the size handed to html_quote, so a write past the limit
        // changes the first of them.
        std::vector<char> buf(static_cast<size_t>(r.size) + 8, '#');
        memcpy(buf.data(), r.in.c_str(), r.in.size() + 1);
        html_quote(buf.data(), r.size);
        // An expected text that starts with a blank marks the row where the bound counts and not
        // the exact text: 202 ampersands make 1010 bytes and end the loop.
        if (r.out[0] == ' ') {
            EXPECT_LE(strlen(buf.data()), 1016u);
            EXPECT_EQ(std::string(buf.data()).substr(0, 5), "&amp;");
        } else {
            EXPECT_EQ(std::string(buf.data()), r.out);
        }
        EXPECT_EQ(buf[static_cast<size_t>(r.size)], '#') << "nothing written past size";
    }
}

TEST_F(Req, J2sAndAtodw)
{
    char out[8];
    memset(out, '#', sizeof out);
    // Five bytes hold two double-byte characters and the NUL, so the third character is dropped
    // whole.
    j2s("\x1b$BF|K\\8l\x1b(B", out, 5);
    EXPECT_EQ(std::string(out), "\x93\xfa\x96\x7b");
    char big[2000];
    j2s(std::string(1500, 'a').c_str(), big, sizeof big);
    EXPECT_EQ(strlen(big), 1023u) << "at most 1024 bytes with the NUL";
    struct {
        // Eleven digits are read at most: 123456789012 is read as 12345678901 and then clamped.
        const char *in;
        unsigned v;
    } rows[] = {{"42", 42},          {" \t7x", 7},           {"-5", 0},          {"", 0},
                {"4294967295", 4294967295u}, {"99999999999", 4294967295u}, {"123456789012", 4294967295u},
                {"00000000001", 1}};
    for (auto &r : rows)
        EXPECT_EQ(static_cast<unsigned>(atodw(r.in)), r.v) << r.in;
}

TEST_F(Req, OutputbodySplitsTextAndLinks)
{
    char text[] = "\x1b$B$\"\x1b(B see https://a.example/x?y=1&z \"q\" and FTP://b/c";
    ASSERT_EQ(outputbody(text, 0), 0);
    auto v = values("rm-body");
    // Text and links alternate, and text comes first and last: two links give five values, the
    // last one empty because the body ends with a link.
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], std::make_pair(std::string("\x82\xa0 see "), 0u));
    EXPECT_EQ(v[1], std::make_pair(std::string("<a href=\"https://a.example/x?y=1&z\" target=\"_blank\">"
                                               "https://a.example/x?y=1&z</a>"), 1u));
    EXPECT_EQ(v[2].first, " \"q\" and ");
    EXPECT_EQ(v[3].second, 1u);
    EXPECT_EQ(v[4].first, "");
    struct {
        const char *ct;
        int code;
    } codes[] = {{nullptr, 0}, {"text/plain; charset=ISO-2022-JP", 0}, {"text/plain; charset=euc-jp", 1},
                 {"text/plain; charset=Shift_JIS", 2}, {"text/plain; charset=utf-8", 0}};
    for (auto &c : codes)
        EXPECT_EQ(getcode(c.ct), c.code);
    ASSERT_EQ(setprocmsg(&req.tcb->params, "one"), 0);
    ASSERT_EQ(setprocmsg(&req.tcb->params, "two"), 0);
    EXPECT_EQ(values("procmsg").size(), 1u);
    EXPECT_STREQ(pblkfindvalue(&req.tcb->params, "procmsg"), "two");
}

TEST_F(Req, FormTokenIsBoundToTheSession)
{
    char a[33], b[33];
    EXPECT_EQ(wm_token_make(a, sizeof a), -1) << "no session";
    strcpy(req.tcb->sid, "0123456789abcd");
    ASSERT_EQ(wm_token_make(a, sizeof a), 0);
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_EQ(wm_token_check(&req.tcb->params), 0) << "missing";
    pblkadd(&req.tcb->params, "token", "00000000000000000000000000000000");
    EXPECT_EQ(wm_token_check(&req.tcb->params), 0) << "wrong";
    // The wrong token is still in the parameters and has to be overwritten, since the check reads
    // the first value of that name.
    ASSERT_EQ(wm_token_add(&req.tcb->params), 0);
    EXPECT_EQ(wm_token_check(&req.tcb->params), 1);
    // Just the last digit of the id changes, while the token in the parameters still belongs to
    // the former id.
    strcpy(req.tcb->sid, "0123456789abce");
    ASSERT_EQ(wm_token_make(b, sizeof b), 0);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(wm_token_check(&req.tcb->params), 0) << "another session's token";
    struct stat st;
    ASSERT_EQ(stat((root + "/home/mail/#webmail/#formkey").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
