// Delivery status notifications: the queue files sendmail writes for the
// result files of a work folder, compared byte for byte with golden files
// (new queue name, arrival stamp and date replaced), and read back by
// Python's email package and flufl.bounce (dsn_check.py).
#include "queue_env.h"
#include "routes.h"

#include <regex>
#include <set>

namespace {

using qenv::Entry;
using qenv::g_queue;

// Builds the queue file as CRLF-ended records. The argument m goes in as it stands, so it must be
// empty or a whole record such as "m0\r\n". An empty ret leaves the r record out, and an empty
// sender gives "F<>", the null sender.
std::string queue_file(const std::string &sender, const std::string &ret, const std::string &m, const std::string &body)
{
    char w[300];
    // The w record has a fixed width: "processing" is padded with 243 blanks to 253 characters,
    // which makes 256 bytes with the w and the line end. Entry::status() cuts out exactly that
    // width again.
    snprintf(w, sizeof w, "w%-253s\r\n", "processing");
    return std::string("h1     \r\n") + w + "i67600000\r\nDlocal.test\r\nfE\r\nS0100007f 0019\r\nC0200007f\r\n"
           "Gclient.remote.test\r\nF<" + sender + ">\r\n" + (ret.empty() ? "" : "r" + ret + "\r\n") +
           "eENV1\r\n" + m + "R<x@local.test>\r\njgroup1\r\nR<b1@remote.test>\r\nnFAILURE\r\n"
           "orfc822;b1@remote.test\r\ndremote.test\r\nHSubject: hi\r\nHMessage-Id: <orig@remote.test>\r\nB\r\n" + body;
}

// Sets the values the queue processing takes from the queue file.
void current(const std::string &ret)
{
    LPTCB tp = thr_tcb();
    // Static because the control block keeps a pointer to it after this function returns. Each
    // call resets it first, so a RET value of an earlier test does not carry over.
    static envelope_from_t from;
    from = envelope_from_t{};
    from.id = const_cast<char *>("ENV1");
    from.ret = ret.empty() ? nullptr : strdup(ret.c_str());
    tp->from = &from;
    // Both addresses are in network byte order as a little-endian host reads them: 0x0200007f is
    // 127.0.0.2. They repeat the C and S records of queue_file(), as receivetime repeats its i
    // record.
    tp->smtp_client_ip = 0x0200007f;
    tp->smtp_server_ip = 0x0100007f;
    tp->receivetime = 0x67600000;
    // Cleared so that a value found after sendmail() comes from that call and not from an earlier
    // test.
    tp->sendmailerr = 0;
}

// The queue files sendmail added, normalised for comparison.
std::vector<std::string> notifications(const std::set<std::string> &before, std::vector<std::string> *paths = nullptr)
{
    std::vector<std::string> out;
    std::vector<std::string> names;
    // A notification is recognised by its file being new: whatever is not in the earlier snapshot
    // counts as one.
    for (const auto &f : std::filesystem::directory_iterator(g_queue + "/qrcv"))
        if (!before.count(f.path().filename()))
            names.push_back(f.path().filename());
    // Directory order is unspecified. Sorting by name gives the tests a fixed order; they expect
    // the sender's report at index 0 and the error list's copy at index 1.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        std::string text = netns::slurp(g_queue + "/qrcv/" + n);
        text = std::regex_replace(text, std::regex(n), "@NQ@");
        // The line ends on both sides tie the pattern to a whole i record, so hex digits elsewhere
        // in the text stay as they are.
        text = std::regex_replace(text, std::regex("\r\ni[0-9a-f]+\r\n"), "\r\ni@TIME@\r\n");
        text = std::regex_replace(text, std::regex("\r\nHDate: [^\r]*\r\n"), "\r\nHDate: @DATE@\r\n");
        out.push_back(text);
        // Filled in the same order as the returned texts, so paths[i] is the file of the text at
        // index i.
        if (paths)
            paths->push_back(g_queue + "/qrcv/" + n);
    }
    return out;
}

// Snapshot for notifications(). Take it after the Entry is built, as the entry's own queue file
// lies in qrcv too and would otherwise be counted as a notification, and before sendmail() runs.
std::set<std::string> queue_names()
{
    std::set<std::string> s;
    for (const auto &f : std::filesystem::directory_iterator(g_queue + "/qrcv"))
        s.insert(f.path().filename());
    return s;
}

// A missing golden file reads as empty text, so the comparison then fails with the whole text as
// its difference.
std::string golden(const std::string &name)
{
    return netns::slurp(std::string(VALMORA_SOURCE_DIR) + "/tests/remote/golden/" + name);
}

// Writes the normalised text as a golden file when VALMORA_UPDATE_GOLDEN is set.
void compare_golden(const std::string &name, const std::string &text)
{
    // The file is written before it is read back, so an update run compares the text with itself
    // and passes. The variable counts as set whatever its value, even an empty one.
    if (getenv("VALMORA_UPDATE_GOLDEN"))
        netns::spit(std::string(VALMORA_SOURCE_DIR) + "/tests/remote/golden/" + name, text);
    EXPECT_EQ(text, golden(name)) << name;
}

// Returns what dsn_check.py prints for one queue file. Its exit status is not looked at: a script
// that stops early gives short output, and the searches for expected text in the callers then
// fail.
std::string check(const std::string &path)
{
    std::string cmd = "/usr/bin/python3 " + std::string(VALMORA_SOURCE_DIR) + "/tests/remote/dsn_check.py '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class Notifications : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        qenv::setup();
        snprintf(g_errmaillist, sizeof g_errmaillist, "errors\n\nops@remote.test\n");
    }
};

// The envelope file of a recipient still waiting. b9 appears in none of the result files, so the
// reports must not list it as failed.
const char *ENV = "NONmaxrcpt\r\nMAIL From:<sender@remote.test>\r\nRCPT To:<b9@remote.test>\r\n";

void failure_results(const Entry &e)
{
    netns::spit(e.dir + "/response.f", "550 <x@local.test>... User unknown\r\n");
    netns::spit(e.dir + "/envelope.f", "RCPT TO:<x@local.test>\n");
    netns::spit(e.dir + "/response.fc", "550 5.1.1 unknown\r\n554 5.6.0 rejected\r\n");
    netns::spit(e.dir + "/envelope.fc", "RCPT To:<b1@remote.test> NOTIFY=FAILURE ORCPT=rfc822;b1@remote.test SERVERIP=b00007f\n"
                                        "RCPT To:<b3@remote.test> smtpcmd=DATA SERVERIP=b00007f\n");
}

TEST_F(Notifications, FailureReportToTheSenderAndHeaderOnlyCopyToTheErrorList)
{
    for (const char *ret : {"FULL", "HDRS"}) {
        SCOPED_TRACE(ret);
        // Each pass needs a queue name of its own, because Entry leaves its files on disk.
        std::string q = std::string("20261217070000000.01.") + (ret[0] == 'F' ? "100" : "101");
        Entry e(q, "@Dremote.test.0", ENV, "", queue_file("sender@remote.test", ret, "m0\r\n", "Hello, a body line\r\nbye\r\n"));
        current(ret);
        failure_results(e);
        auto before = queue_names();
        EXPECT_EQ(sendmail(2), 1);
        std::vector<std::string> paths;
        auto n = notifications(before, &paths);
        // Must stop the test here when the count is wrong, as n[0], n[1] and both paths are used
        // below.
        ASSERT_EQ(n.size(), 2u);
        compare_golden(std::string("failure-") + ret + ".q", n[0]);
        compare_golden(std::string("failure-copy-") + ret + ".q", n[1]);
        // Results and scratch files are gone; the deferred envelope file stays.
        for (const char *f : {"response.f", "envelope.f", "response.fc", "envelope.fc", "tmpreport", "followmes"})
            EXPECT_FALSE(e.has(f)) << f;
        EXPECT_TRUE(e.has("@Dremote.test.0"));
        std::string sender = check(paths[0]);
        // All three recipients of the two result pairs are in one list, while b9, still deferred,
        // is not among them.
        EXPECT_NE(sender.find("\"failed\": [\"b1@remote.test\", \"b3@remote.test\", \"x@local.test\"]"),
                  std::string::npos) << sender;
        EXPECT_NE(sender.find("\"report_type\": \"delivery-status\""), std::string::npos) << sender;
        EXPECT_NE(sender.find("\"defects\": []"), std::string::npos) << sender;
        EXPECT_NE(sender.find("\"Diagnostic-Code\": \"smtp; 550 5.1.1 unknown\""), std::string::npos) << sender;
        std::string copy = check(paths[1]);
        EXPECT_NE(copy.find("\"subject\": \"Return receipt notification\""), std::string::npos) << copy;
        EXPECT_NE(copy.find("\"to\": \"errors@local.test, ops@remote.test\""), std::string::npos) << copy;
    }
}

TEST_F(Notifications, RelayedReceiptOnlyWithSuccessResults)
{
    Entry e("20261217070000000.01.200", "@Dremote.test.0", ENV, "", queue_file("sender@remote.test", "", "", "body\r\n"));
    current("");
    // One snapshot serves both calls: the first must add nothing to it, the second exactly one
    // file, so a receipt brings no copy for the error list.
    auto before = queue_names();
    EXPECT_EQ(sendmail(3), 0);   // no response.s: nothing to report
    EXPECT_TRUE(notifications(before).empty());
    // The first recipient went on to the server named in SERVERIP, the second has no such field.
    // The one receipt must carry both a Relay and a Delivered action.
    netns::spit(e.dir + "/response.s", "250 2.0.0 queued\r\n<c@local.test>... delivered\r\n");
    netns::spit(e.dir + "/envelope.s", "RCPT To:<b1@remote.test> NOTIFY=SUCCESS SERVERIP=b00007f\nRCPT TO:<c@local.test> NOTIFY=SUCCESS\n");
    EXPECT_EQ(sendmail(3), 1);
    std::vector<std::string> paths;
    auto n = notifications(before, &paths);
    ASSERT_EQ(n.size(), 1u);
    compare_golden("receipt.q", n[0]);
    std::string r = check(paths[0]);
    EXPECT_NE(r.find("\"Action\": \"Relay\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"Action\": \"Delivered (to maildbox)\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"failed\": []"), std::string::npos) << r;
}

// A bounce for a null sender goes to the postmaster, itself with a null sender and the record m1.
// The third row feeds such an m1 message back in and expects no further notification, which is
// what ends the chain. A missing m record must act like m0.
TEST_F(Notifications, NullSenderBouncedOnceToPostmaster)
{
    struct Row {
        const char *name, *m;
        size_t made;
    } rows[] = {{"m0", "m0\r\n", 2}, {"nom", "", 2}, {"m1", "m1\r\n", 0}};
    int k = 300;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Entry e("20261217070000000.01." + std::to_string(k++), "@Dremote.test.0", ENV, "",
                queue_file("", "", row.m, "body\r\n"));
        current("");
        failure_results(e);
        auto before = queue_names();
        sendmail(2);
        auto n = notifications(before);
        ASSERT_EQ(n.size(), row.made);
        if (row.made) {
            EXPECT_NE(n[0].find("\r\nF<>\r\neENV1\r\n"), std::string::npos);
            EXPECT_NE(n[0].find("\r\nm1\r\nR<postmaster@local.test>\r\njgroup1\r\n"), std::string::npos) << n[0];
            EXPECT_NE(n[0].find("\r\nHTo: postmaster@local.test\r\n"), std::string::npos);
            // The error list gets no copy of a null sender's bounce.
            EXPECT_EQ(n[1].find("\r\nR<"), std::string::npos) << n[1];
            EXPECT_EQ(thr_tcb()->sendmailerr, 0);
        } else {
            // The loop guard: nothing sent, the folder emptied, the queue file to go.
            EXPECT_EQ(thr_tcb()->sendmailerr, -1);
            EXPECT_FALSE(e.has("@Dremote.test.0"));
            EXPECT_FALSE(e.has("response.f"));
            // The message file outlives the cleaning; the envelope and result files do not.
            EXPECT_TRUE(e.has("#rfc822"));
        }
    }
}

TEST_F(Notifications, FailedRenameKeepsTheEnvelopeFiles)
{
    Entry e("20261217070000000.01.400", "@Dremote.test.0", ENV, "", queue_file("sender@remote.test", "", "m0\r\n", "b\r\n"));
    current("");
    failure_results(e);
    // Without qrcv the new queue file cannot be renamed into it.
    std::string qrcv = g_queue + "/qrcv";
    std::filesystem::rename(qrcv, qrcv + ".away");
    int r = sendmail(2);
    // Put back before the checks, since the tests that follow share this queue tree.
    std::filesystem::rename(qrcv + ".away", qrcv);
    EXPECT_EQ(r, 0);
    // One record for each of the two notifications that could not be moved into place.
    EXPECT_EQ(rt::log_texts(282).size(), 2u);
    for (const char *f : {"response.f", "envelope.f", "response.fc", "envelope.fc", "tmpreport", "followmes"})
        EXPECT_FALSE(e.has(f)) << f;
    // The deferred recipients are not resolved again at the next run.
    EXPECT_TRUE(e.has("@Dremote.test.0"));
    EXPECT_TRUE(e.has("#rfc822"));
    // Unlike the loop guard's -1, a failed rename leaves this at 0.
    EXPECT_EQ(thr_tcb()->sendmailerr, 0);
}

TEST_F(Notifications, LimitReturnReadsTheFolderBeingBuilt)
{
    // The hop or age limit hit while the work folder was still in qsnd.tmp.
    std::string q = "20261217070000000.01.500";
    Entry e(q, "@Dremote.test.0", ENV, "", queue_file("sender@remote.test", "", "m0\r\n", "b\r\n"));
    current("");
    std::string tmp = g_queue + "/qsnd.tmp/" + q;
    // The results go into the folder of the same name under qsnd.tmp, while the one Entry made
    // under qsnd has none. A report can therefore come about only if mode 4 reads this folder.
    std::filesystem::create_directories(tmp);
    netns::spit(tmp + "/response.f", "562 hop count over\r\n");
    netns::spit(tmp + "/envelope.f", "RCPT TO:<b1@remote.test>\n");
    auto before = queue_names();
    EXPECT_EQ(sendmail(4), 1);
    auto n = notifications(before);
    ASSERT_EQ(n.size(), 2u);
    // The subject takes its text from the line in response.f.
    EXPECT_NE(n[0].find("\r\nHSubject: Returned mail: 562 hop count over\r\n"), std::string::npos) << n[0];
    EXPECT_NE(n[0].find("\r\nb1@remote.test\r\n"), std::string::npos);
    EXPECT_NE(n[1].find("\r\nHSubject: Return receipt notification\r\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp + "/response.f"));
    EXPECT_FALSE(std::filesystem::exists(tmp + "/envelope.f"));
    std::filesystem::remove_all(tmp);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come first: it starts the program again with the original arguments, so anything done
    // earlier would run twice, and InitGoogleTest removes its own flags from argv.
    netns::enter(argc, argv);
    // The comparison masks just the i record and the Date header. Any other time printed as local
    // time must read the same on each machine.
    setenv("TZ", "UTC", 1);
    tzset();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
