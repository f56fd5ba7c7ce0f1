/*
 * core_test.cpp - the deliverer's core functions run on a worker control
 * block of the test thread, against a real queue tree under a temporary
 * root: the status rewrite and its crash states, the injections byte for
 * byte, recipient routing, envelope files, their rewrite, the hand-off
 * rotation and the transaction log lines.
 */
#include "conf.h"
#include "deliver.h"
#include "testdir.h"
#include "vmpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tests write queue and envelope files into a temporary tree, call one deliverer function on
// the test thread, and compare the resulting files byte for byte. Core builds the tree, the rules
// and the thread's control block once; Inject adds the hand-off setup and a sample message before
// each of its tests. Both suites share these paths, the daemon globals and the control block, so
// tests put back the control block fields they point at their own data. A queue file is opened
// with take_queue_file and given up with release_queue_file.
std::string root;
std::string queue_root;

// A file that cannot be opened reads as an empty string, so tests that care whether a file is
// there ask exists instead.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces any earlier content, which lets the rows of one test reuse the same queue name.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The strings are heap copies that live until the process ends, as the rule list keeps the
// pointers. A null param or rdomain stays null in the rule.
deliver_rule_t *rule(const char *pattern, int type, const char *param, const char *rdomain)
{
    auto r = new deliver_rule_t{};
    r->pattern = strdup(pattern);
    r->type = type;
    r->param = param != nullptr ? strdup(param) : nullptr;
    r->r_domain = rdomain != nullptr ? strdup(rdomain) : nullptr;
    return r;
}

/* A queue tree, the delivery rules of a small setup, and a worker block for
 * the test thread. */
class Core : public ::testing::Test {
protected:
    // Inject inherits this function, so the test framework calls it once for each of the two
    // suites; the check on root makes the second call do nothing.
    static void SetUpTestSuite()
    {
        if (!root.empty())
            return;     // one root and one log handle for every suite
        root = testdir::make_root("deliver-core");
        for (const char *d : {"/opt/valmora/mail/log", "/home/mail/#tmp", "/home/mail/#notify"})
            ASSERT_EQ(system(("mkdir -p '" + root + d + "'").c_str()), 0);
        queue_root = root + "/home/mail/#queue/example.test";
        for (const char *d : {"qrcv", "qrcv.tmp", "qsnd", "qsnd.tmp"})
            ASSERT_EQ(system(("mkdir -p '" + queue_root + "/" + d + "'").c_str()), 0);
        snprintf(g_PathQueue, sizeof g_PathQueue, "%s", queue_root.c_str());
        svclog_init(1, &g_svclogh, 1);
        svclog_open(&g_svclogh);
        g_fqdn = strdup("example.test");
        snprintf(g_hname, sizeof g_hname, "store1.example.test");
        // Static because g_vdt_top keeps its address after this function returns.
        static vd_t vd{nullptr, strdup("group1"), strdup("example.test"), nullptr, nullptr};
        g_vdt_top = &vd;
        // One rule for each delivery type. The capitals in the relay host let the routing test
        // show that the name reaches the queue file unchanged.
        deliver_rule_t *rules[] = {rule("example.test", DELIVER_LOCAL, "group1", "example.test"),
                                   rule("relay.test", DELIVER_STATIC, "MX.Relay.Test", nullptr),
                                   rule("remote.test", DELIVER_DNS, nullptr, nullptr)};
        for (auto *r : rules)
            list_append(g_deliver_top, g_deliver_last, r);
        LPTCB tp = get_tcb(nullptr);
        thr_ini(tp);
        // No queue file is open yet; take_queue_file sets the real descriptor.
        tp->queue_fd = -1;
    }

    LPTCB tp() { return thr_tcb(); }
};

/* The queue file of a message with two recipients, as the receiver writes it. */
std::string sample_queue_file(const std::string &status = "processing")
{
    char w[300];
    // The status record has a fixed length of 256 bytes: the letter w, 253 characters padded with
    // blanks, and CR LF. The format pads but does not cut, so a longer status would break the
    // layout.
    snprintf(w, sizeof w, "w%-253s\r\n", status.c_str());
    // The h record takes 9 bytes, so the status record starts at offset 9 and the i record at 265.
    // Only the first recipient has an n record.
    return std::string("h2     \r\n") + w +
           "i67600000\r\nDexample.test\r\nfE\r\nu" + std::string(64, ' ') + "\r\ny" +
           std::string(10, ' ') + "\r\nS0100007f 0019\r\nC0200007f\r\nGclient.test\r\n"
           "F<sender@remote.test>\r\nm0\r\nR<alice@example.test>\r\nnSUCCESS,FAILURE\r\n"
           "jgroup1\r\nR<bob@example.test>\r\njgroup1\r\nHSubject: hi\r\nB\r\nbody\r\n";
}

/* Opens and locks qrcv/<q> as the queue thread does and makes it current. */
int take_queue_file(LPTCB tp, const std::string &q, const std::string &text)
{
    std::string path = queue_root + "/qrcv/" + q;
    spit(path, text);
    // The file has to be written before this open, since spit goes through a stream of its own.
    int fd = lks_open(path.c_str(), O_RDWR, 0);
    tp->user = ThrStrdup(q.c_str());
    tp->queue_fd = fd;
    // The stream and queue_fd share one descriptor, so closing the stream closes both.
    tp->queue_fp = fdopen(fd, "r+");
    return fd;
}

// Ends what take_queue_file began. The name is only forgotten, not freed, because its text belongs
// to the thread's arena.
void release_queue_file(LPTCB tp)
{
    q_finalclose();
    tp->user = nullptr;
}

TEST_F(Core, StatusRewriteKeepsLengthAndCutsText)
{
    struct {
        std::string text;
        std::string expect;     // the status text written
    } rows[] = {
        {"Deferred: 451 try later", "Deferred: 451 try later"},
        {std::string(300, 'x'), std::string(253, 'x')},
        {"Deferred: first\r\nsecond line", "Deferred: first"},
        {"Deferred: cut\nhere", "Deferred: cut"},
    };
    for (auto &row : rows) {
        std::string q = "2612170000000001.00001";
        std::string before = sample_queue_file();
        take_queue_file(tp(), q, before);
        // queue_deferd takes a writable text, so it gets a copy and row.text stays whole for the
        // failure message.
        std::string text = row.text;
        ASSERT_EQ(queue_deferd(text.data(), 0), 0) << row.text;
        std::string after = slurp(queue_root + "/qrcv/" + q);
        char w[300];
        snprintf(w, sizeof w, "w%-253s\r\n", row.expect.c_str());
        std::string expect = before;
        // The search finds the end of the h record at offset 7, so the 256 bytes from offset 9 are
        // replaced: exactly the status record. Every other byte must match the original.
        expect.replace(expect.find("\r\n") + 2, 256, w);
        // The length must not change, or the records behind the status would move.
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after, expect);
        EXPECT_FALSE(exists(queue_root + "/qrcv.tmp/" + q + ".new"));
        EXPECT_FALSE(exists(queue_root + "/qrcv.tmp/" + q + ".old"));
        // the queue thread's own reading position is not moved
        release_queue_file(tp());
    }
}

// Sets up each state that a stopped status switch can leave in qrcv.tmp and lets q_open settle it.
// A lone .new or a lone .old is thrown away and the queue file keeps its text; with both present,
// the new text wins.
TEST_F(Core, InterruptedSwitchSettledByNextOpen)
{
    std::string q = "2612170000000002.00001";
    std::string oldtext = sample_queue_file("processing");
    std::string newtext = sample_queue_file("Deferred: new");
    std::string tmp = queue_root + "/qrcv.tmp/" + q;
    struct {
        const char *name;
        bool with_new, with_old;
        std::string expect;     // queue file after q_open
    } rows[] = {
        {"only .new: dropped", true, false, oldtext},
        {"only .old: dropped", false, true, oldtext},
        {"both: .new completed", true, true, newtext},
    };
    for (auto &row : rows) {
        int fd = take_queue_file(tp(), q, oldtext);
        if (row.with_new)
            spit(tmp + ".new", newtext);
        // The backup holds only the first 40 bytes, so a queue file restored from it could not
        // pass as either full text.
        if (row.with_old)
            spit(tmp + ".old", oldtext.substr(0, 40));  // a backup cut short
        QFILE_RW *rw = q_open((queue_root + "/qrcv.tmp").c_str(), fd, 2);
        ASSERT_NE(rw, nullptr) << row.name;
        EXPECT_EQ(slurp(queue_root + "/qrcv/" + q), row.expect) << row.name;
        EXPECT_FALSE(exists(tmp + ".old")) << row.name;
        // q_open leaves a new working copy of the settled text behind, so .new exists here even in
        // the row that began without one. q_close then removes it.
        EXPECT_EQ(slurp(tmp + ".new"), row.expect) << row.name;
        EXPECT_EQ(q_close(rw, 2, 0), 0);
        EXPECT_FALSE(exists(tmp + ".new"));
        release_queue_file(tp());
    }
}

// Each address line becomes an R record and a routing record: j with the group for a local domain,
// s with the relay host, d with the domain itself. Text after the closing bracket is dropped,
// "nobody@" gets a d record with no domain, and an empty line writes nothing.
TEST_F(Core, RecipientRouting)
{
    struct {
        const char *line;
        std::string expect;
    } rows[] = {
        {"<alice@example.test>", "R<alice@example.test>\r\njgroup1\r\n"},
        {"alice@Example.Test\r\n", "R<alice@example.test>\r\njgroup1\r\n"},   // bare, line end cut
        {"carol", "R<carol@example.test>\r\njgroup1\r\n"},                    // default domain
        {"<x@relay.test>", "R<x@relay.test>\r\nsMX.Relay.Test\r\n"},
        {"x@sub.remote.test", "R<x@sub.remote.test>\r\ndsub.remote.test\r\n"},   // no rule: d, no bracket
        {"<y@nowhere.invalid> NOTIFY=NEVER", "R<y@nowhere.invalid>\r\ndnowhere.invalid\r\n"},
        {"nobody@", "R<nobody@>\r\nd\r\n"},
        {"", ""},
    };
    for (auto &row : rows) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&buf, &len);
        // addresstype_add takes a writable line, hence the copy.
        std::string line = row.line;
        addresstype_add(mem, line.data());
        // The memory stream sets buf and len for good only when it is closed, so this must come
        // before the comparison; the buffer is then ours to free.
        fclose(mem);
        EXPECT_EQ(std::string(buf, len), row.expect) << row.line;
        free(buf);
    }
}

TEST_F(Core, EnvelopeFilesSplitAtTheMaximum)
{
    std::string dir = root + "/work-split";
    mkdir(dir.c_str(), 0777);
    g_max_send_rcpt = 2;
    envelope_to_t to{};
    tp()->eto = &to;
    const char *rcpts[] = {"a@remote.test", "b@remote.test", "A@Remote.Test", "c@remote.test",
                           "d@remote.test", "b@remote.test"};
    for (const char *r : rcpts) {
        // Only c carries delivery parameters, so they must show up on its line and on no other.
        to.ntfy = strcmp(r, "c@remote.test") == 0 ? const_cast<char *>("NEVER") : nullptr;
        to.orcpt = strcmp(r, "c@remote.test") == 0 ? const_cast<char *>("rfc822;c@x.test") : nullptr;
        ASSERT_EQ(qproc_dns(dir.c_str(), "s@example.test", "Remote.Test", r), 0);
    }
    // The domain was passed as "Remote.Test" but the file name is in lower case. A file that holds
    // the maximum starts with ENDmaxrcpt, the unsplit one further down with NONmaxrcpt.
    EXPECT_EQ(slurp(dir + "/@Dremote.test.0"),
              "ENDmaxrcpt\r\nMAIL From:<s@example.test>\r\nRCPT To:<a@remote.test>\r\n"
              "RCPT To:<b@remote.test>\r\n");
    EXPECT_EQ(slurp(dir + "/@Dremote.test.1"),
              "ENDmaxrcpt\r\nMAIL From:<s@example.test>\r\n"
              "RCPT To:<c@remote.test> NOTIFY=NEVER ORCPT=rfc822;c@x.test\r\nRCPT To:<d@remote.test>\r\n");
    EXPECT_FALSE(exists(dir + "/@Dremote.test.2"));
    EXPECT_EQ(to.ntfy, nullptr);

    // a maximum of 0 means no split; the null sender is "<>"
    g_max_send_rcpt = 0;
    for (const char *r : {"a@relay.test", "b@relay.test", "c@relay.test"})
        ASSERT_EQ(qproc_static(dir.c_str(), "@", "mx.relay.test", r), 0);
    EXPECT_EQ(slurp(dir + "/@Smx.relay.test.0"),
              "NONmaxrcpt\r\nMAIL From:<>\r\nRCPT To:<a@relay.test>\r\nRCPT To:<b@relay.test>\r\n"
              "RCPT To:<c@relay.test>\r\n");

    // local: case-sensitive duplicates, program lines by their recipient
    to.ntfy = const_cast<char *>("SUCCESS");
    ASSERT_EQ(qproc_local(dir.c_str(), "group1", "bob@example.test"), 0);
    ASSERT_EQ(qproc_local(dir.c_str(), "group1", "bob@example.test"), 0);
    // "Bob" counts as a new recipient, yet its line has no NOTIFY: the value set above went to the
    // first "bob" and is used up.
    ASSERT_EQ(qproc_local(dir.c_str(), "group1", "Bob@example.test"), 0);
    to.ntfy = const_cast<char *>("FAILURE");
    ASSERT_EQ(qproc_local(dir.c_str(), "group1", "| ml@example.test /opt/listproc.so -p ml"), 0);
    // Same recipient as the program line before it, so it is dropped although its command differs.
    ASSERT_EQ(qproc_local(dir.c_str(), "group1", "| ml@example.test other"), 0);
    EXPECT_EQ(slurp(dir + "/@Lgroup1"),
              "RCPT TO:<bob@example.test> NOTIFY=SUCCESS\r\nRCPT TO:<Bob@example.test>\r\n"
              "|  NOTIFY=FAILURE  ml@example.test /opt/listproc.so -p ml\r\n");

    // clone pairs, each recipient once
    EXPECT_EQ(qproc_clone(dir.c_str(), "group1", "owner-ml@example.test", "m1@example.test"), 1);
    // Unlike the local file, the clone file compares recipients without regard to case; 0 reports
    // that nothing was added.
    EXPECT_EQ(qproc_clone(dir.c_str(), "group1", "owner-ml@example.test", "M1@example.test"), 0);
    EXPECT_EQ(slurp(dir + "/@Cgroup1"),
              "MAIL From:<owner-ml@example.test>\r\nRCPT To:<m1@example.test>\r\n");
    // to is a local variable, so the control block must not keep its address.
    tp()->eto = nullptr;
}

TEST_F(Core, EnvelopeFileRewrittenWithoutDoneRecipients)
{
    tp()->user = ThrStrdup("2612170000000003.00001");
    // The directory bears the name held in tp()->user, as the envelope files of a queue entry lie
    // in qsnd under its queue name.
    std::string dir = queue_root + "/qsnd/2612170000000003.00001";
    mkdir(dir.c_str(), 0777);
    std::string path = dir + "/@Lgroup1";
    spit(path, "RCPT TO:<a@example.test>\r\n|  NOTIFY=NEVER  ml@example.test x.so\r\n"
               "RCPT TO:<B@example.test>\r\nRCPT TO:<c@example.test> NOTIFY=NEVER\r\n");
    FILE *fp = fopen(path.c_str(), "r");
    stacks_t *done = stack_new(0);
    // The order matters: done addresses are matched in the order of the file. ml removes the
    // program line, b does not match "B", and the list stays at b, so c is kept although it is
    // done.
    for (const char *a : {"ml@example.test", "b@example.test", "c@example.test"})
        stack_push(a, done);
    ASSERT_EQ(qfile_procx(path.c_str(), fp, done), 0);
    fclose(fp);
    // case-sensitive: "B@" stays and the later done address is not reached
    EXPECT_EQ(slurp(path), "RCPT TO:<a@example.test>\r\nRCPT TO:<B@example.test>\r\n"
                           "RCPT TO:<c@example.test> NOTIFY=NEVER\r\n");
    // The next test must not find this queue name in the shared control block.
    tp()->user = nullptr;
}

// Names become parts of file names: ASCII letters go to lower case, a slash and control characters
// turn into ':', and UTF-8 bytes pass unchanged.
TEST_F(Core, PathSafeNames)
{
    struct {
        // The second input is written as two literals because "\x01c" would be read as one longer
        // hex escape.
        const char *in, *out;
    } rows[] = {{"MX.Example.TEST", "mx.example.test"},
                {"a/b\x01" "c\x7f", "a:b:c:"},
                {"\xe3\x81\x82.Test", "\xe3\x81\x82.test"},
                {"", ""}};
    for (auto &row : rows) {
        // address_check is given no size, so the buffer must be large enough for the longest name
        // here.
        char out[64];
        address_check(row.in, out);
        EXPECT_STREQ(out, row.out);
    }
}

/* The file of one injection in qrcv, with its variable parts marked. */
std::string injected(const std::string &q)
{
    std::string text = slurp(queue_root + "/qrcv/" + q);
    size_t at;
    // q must not be empty: an empty name would be found at every turn and the loop would never
    // end. The marker does not contain a queue name, so each replacement brings the end nearer.
    while ((at = text.find(q)) != std::string::npos)
        text.replace(at, q.size(), "@QNAME@");
    // The i record changes with every run, so its hex digits are masked; the line ends on both
    // sides keep other text from matching.
    return std::regex_replace(text, std::regex("\r\ni[0-9a-f]+\r\n"), "\r\ni@TIME@\r\n");
}

/* The golden file; with UPDATE_GOLDEN=1 in the environment it is written
 * from the actual text first (review the diff before committing). */
std::string golden(const char *name, const std::string &actual)
{
    std::string path = testdir::source_dir() + "/tests/deliver/golden/" + name;
    // In this mode the comparison passes by itself, since the text just written is read back.
    if (getenv("UPDATE_GOLDEN") != nullptr)
        spit(path, actual);
    return slurp(path);
}

// The argument is evaluated once and kept, because the text is needed twice: for the comparison
// and for a possible update of the golden file.
#define EXPECT_GOLDEN(actual, name)                                                               \
    do {                                                                                          \
        std::string text_ = (actual);                                                             \
        EXPECT_EQ(text_, golden(name, text_));                                                    \
    } while (0)

class Inject : public Core {
protected:
    void SetUp() override
    {
        // Runs before each test to start the rotation afresh. Otherwise the clone test, which
        // looks for its name in s0, would depend on how many hand-offs the test before it made.
        handoff_init(1, 2, nullptr);
        g_proc_number = 1;
        select_deliverd_init();
        // Hand-off files only grow by a line per message, so names left from an earlier test would
        // spoil the exact comparisons.
        for (const char *s : {"s0", "s1"})
            unlink((root + "/home/mail/#notify/" + s).c_str());
        msg = root + "/message.txt";
        // The sample has folded Received and Bcc headers, a blank line and a lone "." in the body,
        // and an X-Forward list that the forwarding checks compare against.
        spit(msg, "Return-Path: <old@x.test>\r\nReceived: from a\r\n\tby b\r\nBcc: hidden@x.test,\r\n"
                  "  more@x.test\r\nSubject: test\r\nX-Forward: ba@x.test, c@x.test\r\n"
                  "\r\nbody line 1\r\n\r\n.\r\n");
        rcpts = root + "/rcpts.txt";
        // The three addresses cover the three delivery rules, and the last one also has brackets
        // and a CR LF end.
        spit(rcpts, "bob@example.test\nx@relay.test\n<y@remote.test>\r\n");
    }
    std::string msg, rcpts;
};

TEST_F(Inject, MailfileAndForwardmailByteForByte)
{
    tp()->filterend = 1;
    char q1[QNAME_SIZE];
    // The list ends with a null pointer. "carol" has no domain, so the default one has to be
    // added.
    char *list[] = {const_cast<char *>("alice@example.test"), const_cast<char *>("carol"), nullptr};
    ASSERT_EQ(mailfile(msg.c_str(), "owner@example.test", list, nullptr, q1), 1);
    EXPECT_GOLDEN(injected(q1), "mailfile.q");
    tp()->filterend = 0;
    char q2[QNAME_SIZE];
    // No sender and no list: the recipients come from the file, and the log below names
    // MAILER-DAEMON as the sender.
    ASSERT_EQ(mailfile(msg.c_str(), nullptr, nullptr, rcpts.c_str(), q2), 1);
    EXPECT_GOLDEN(injected(q2), "mailfile-null.q");
    EXPECT_FALSE(exists(queue_root + "/qrcv.tmp/" + q2));
    char q3[QNAME_SIZE];
    // mailfile hands back the name it chose, while forwardmail takes one from its caller, so a
    // name is made first.
    make_qname(q3);
    ASSERT_EQ(forwardmail(msg.c_str(), "a@x.test", list, q3, nullptr), 1);
    EXPECT_GOLDEN(injected(q3), "forward.q");

    // "a@x.test" is not "ba@x.test"; "c@x.test" is an entry of its own
    char q4[QNAME_SIZE];
    make_qname(q4);
    EXPECT_EQ(forwardmail(msg.c_str(), "C@X.test", list, q4, nullptr), 2);
    EXPECT_FALSE(exists(queue_root + "/qrcv/" + q4));
    EXPECT_FALSE(exists(queue_root + "/qrcv.tmp/" + q4));

    // an unreadable recipient file queues nothing
    char q5[QNAME_SIZE];
    EXPECT_EQ(mailfile(msg.c_str(), "o@example.test", nullptr, "/nonexistent", q5), 0);
    EXPECT_FALSE(exists(queue_root + "/qrcv/" + q5));
    EXPECT_FALSE(exists(queue_root + "/qrcv.tmp/" + q5));

    // deliverer 1 of two hands off to s0, s1, s0
    EXPECT_EQ(slurp(root + "/home/mail/#notify/s0"), std::string(q1) + "\n" + q3 + "\n");
    // The stopped q4 and the failed q5 appear in neither file, as only queued messages are handed
    // off.
    EXPECT_EQ(slurp(root + "/home/mail/#notify/s1"), std::string(q2) + "\n");

    std::string log = testdir::log_text();
    // The logged size is that of the message file, not of the queue file made from it. The message
    // has no Message-ID header, so the logged id is built from the queue name and the domain.
    EXPECT_NE(log.find(std::string("num=898: ") + q1 + ": from=owner@example.test, size=" +
                       std::to_string(slurp(msg).size()) + ", nrcpt=2, msgid=<" + q1 +
                       "@example.test>, proto=SMTP, relay=[127.0.0.1]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("num=899: ") + q2 + ": from=MAILER-DAEMON, "), std::string::npos);
    EXPECT_NE(log.find(std::string(q4) + ": forward stop"), std::string::npos);
}

TEST_F(Inject, ClonefileByteForByte)
{
    std::string cur = "2612170000000004.00001";
    // The status is 10 letters and 243 blanks, which makes the same 253 characters as in
    // sample_queue_file. Two recipients are present, so the golden file shows what becomes of them
    // in the clone.
    take_queue_file(tp(), cur,
                    std::string("h1     \r\nwprocessing") + std::string(243, ' ') +
                        "\r\ni67600000\r\nDexample.test\r\nfEI\r\nu" + std::string(64, ' ') +
                        "\r\nS0100007f 0019\r\nC0100007f\r\nGlocal.test\r\nA<u@example.test>\r\n"
                        "F<poster@remote.test>\r\nrHDRS\r\neENV1\r\nm0\r\nR<ml@example.test>\r\n"
                        "nFAILURE\r\njgroup1\r\nR<other@example.test>\r\njgroup1\r\n"
                        "HSubject: list\r\nB\r\nhello\r\n");
    ASSERT_EQ(clonefile("@Cgroup1", "owner-ml@example.test", "m1@example.test", 100), 1);
    // clonefile does not return the new queue name, so it is read from the hand-off file, which
    // must hold exactly one 23-character name and a line feed.
    std::string notified = slurp(root + "/home/mail/#notify/s0");
    ASSERT_EQ(notified.size(), 23u + 1);
    std::string q = notified.substr(0, 23);
    EXPECT_GOLDEN(injected(q), "clone.q");
    // The control block keeps both names after the call: the message that was cloned and the
    // clone.
    EXPECT_STREQ(tp()->oldqid, cur.c_str());
    EXPECT_STREQ(tp()->newqid, q.c_str());
    release_queue_file(tp());
    tp()->oldqid = tp()->newqid = nullptr;
}

TEST_F(Core, TransactionLogLines)
{
    LPTCB t = tp();
    t->user = ThrStrdup("2612170000000005.00001");
    // Taken once and passed to maillog_s as the end time, so the expected delays hold however
    // slowly the test runs.
    time_t now = time(nullptr);
    struct {
        int msgno;
        time_t arrival, start;
        uint32_t relay;
        // A nonzero err adds its system text to the status, as in "Deferred:No such file or
        // directory".
        int to7bit, err;
        const char *stat;
        // "EOF" stands for no name. In row 707 the old name, with its line end cut, replaces the
        // current queue name at the start of the line, and the new one appears in "forwarded to
        // qid".
        const char *oldqid, *newqid;
        // A part of the line, not all of it. Days appear only when there are some: 2 * 86400 + 5
        // seconds give "02+00:00:05", 59 seconds give "00:00:59".
        std::string expect;
    } rows[] = {
        {701, now - 2 * 86400 - 5, now - 3, 0, 0, 0, "250 ok", "EOF", "EOF",
         "2612170000000005.00001: to=<a@x.test>, delay=02+00:00:05, xdelay=00:00:03, mailer=local, stat=Sent"},
        {702, now - 59, now, htonl(0x0a000001), 0, 0, "250 ok\r\nmore", "EOF", "EOF",
         "to=<a@x.test>, delay=00:00:59, xdelay=00:00:00, mailer=local, relay=[10.0.0.1], stat=Sent(250 ok)"},
        {703, now, now, htonl(0x0a000001), 1, 0, "250 ok", "EOF", "EOF",
         "xdelay=00:00:00, mime=to7bit, mailer=local, relay=[10.0.0.1], stat=Sent(250 ok)"},
        {704, now, now, 0, 1, 0, "451 later", "EOF", "EOF",
         "xdelay=00:00:00,  mime=to7bit, mailer=local, stat=451 later"},
        {705, now, now, 0, 0, ENOENT, "Deferred", "EOF", "EOF",
         "xdelay=00:00:00, mailer=local, stat=Deferred:No such file or directory"},
        {706, now, now, 0, 1, ENOENT, "Deferred", "EOF", "EOF",
         "xdelay=00:00:00, mime=to7bit, mailer=local, stat=Deferred:No such file or directory"},
        {707, now - 86400 - 3661, now, 0, 0, 0, "250 ok", "2612170000000006.00001\r\n",
         "2612170000000007.00001",
         "2612170000000006.00001: to=<a@x.test>, delay=01+01:01:01, xdelay=00:00:00, mailer=local, "
         "stat=forwarded to qid:2612170000000007.00001"},
    };
    for (auto &row : rows) {
        t->smtp_connet_server_ip = row.relay;
        t->to7bit = row.to7bit;
        t->oldqid = const_cast<char *>(row.oldqid);
        t->newqid = const_cast<char *>(row.newqid);
        maillog_s(row.msgno, "<a@x.test>", row.arrival, row.start, now, row.stat, "local", row.err);
        std::string log = testdir::log_text();
        std::string mark = "num=" + std::to_string(row.msgno) + ": ";
        // Searching from the end finds the newest record with this number, as the log is shared by
        // all tests of the run.
        size_t at = log.rfind(mark);
        ASSERT_NE(at, std::string::npos) << row.msgno;
        // With the mark at 100, 9 bytes long, and the line feed at 180, the text starts at 109 and
        // is 71 bytes long.
        std::string line = log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
        EXPECT_NE(line.find(row.expect), std::string::npos) << line;
        // A partial match would not notice an extra relay part, so rows that expect none check for
        // its absence.
        EXPECT_TRUE(row.expect.find("relay") != std::string::npos || line.find("relay=") == std::string::npos)
            << line;
    }
    t->smtp_connet_server_ip = 0;
    t->to7bit = 0;
    t->oldqid = t->newqid = nullptr;

    t->smtp_client_ip = 0;
    // The postmaster as sender is logged as "<>", and a recipient count of -1 as 1. With a client
    // address of 0 the relay reads "stdin".
    maillog_r(710, "Q1", "<Postmaster@example.test>", 10, -1, "<m@x>", "SMTP");
    maillog_r(711, "Q2", "<u@example.test>", 10, 3, "<m@x>", "SMTP");
    std::string log = testdir::log_text();
    EXPECT_NE(log.find("num=710: Q1: from=<>, size=10,  nrcpt=1, msgid=<m@x>, proto=SMTP, relay=stdin"),
              std::string::npos);
    EXPECT_NE(log.find("num=711: Q2: from=<u@example.test>, size=10, nrcpt=3, msgid=<m@x>, proto=SMTP, "
                       "relay=stdin"),
              std::string::npos);
    t->user = nullptr;
}

} // namespace
