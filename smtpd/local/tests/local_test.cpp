/*
 * local_test.cpp - what local delivery reads and writes on its own: the
 * header scan of the vacation reply, the quota walk over a user's folders
 * and the result files of a work folder.
 */
#include "local.h"
#include "mbx.h"
#include "rt_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// These tests write small files under the test root, call the delivery code on them and compare
// what it returns or leaves on disk. Messages for the header scan and the indexes for the quota
// walk both go through one file writer, which makes missing parent folders and replaces an older
// file of the same name. The result-file test works the other way round: the code under test
// writes, on a worker thread, and the lines are read back afterwards.
std::string file_with(const std::string &name, const std::string &data)
{
    std::string path = rt::root() + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The scan ends at the first empty line, with CRLF or a bare LF, so a Subject in the body is not
// taken. Header names match in any case, the Precedence values only in lower case. A continuation
// joins the subject with one space whatever its indent, and " four" stays out because it continues
// X. Trailing blanks of the message id are kept.
TEST(VacationHeader, SubjectIdAndBulk)
{
    struct Case {
        const char *name;
        std::string header;
        const char *subject, *msgid;
        int bulk;
    } cases[] = {
        {"plain", "Subject: hello\r\nMessage-Id: <a@b>\r\n\r\nSubject: body\r\n", "hello", "<a@b>", 0},
        {"every re: goes", "subject:\tRe: RE:re:  hi there\r\n\r\n", "hi there", "", 0},
        {"continuation", "Subject: one\r\n\ttwo\r\n  three\r\nX: y\r\n four\r\n\r\n", "one two three", "", 0},
        {"bulk", "Precedence: bulk\r\n\r\n", "", "", 1},
        {"list", "precedence: mailing-list\n\n", "", "", 1},
        {"junk", "PRECEDENCE: junk\r\n\r\n", "", "", 1},
        {"upper-case value is not bulk", "Precedence: BULK\r\n\r\n", "", "", 0},
        {"first-class", "Precedence: first-class\r\n\r\n", "", "", 0},
        {"header ends at a bare LF line", "X: y\n\nSubject: late\r\n", "", "", 0},
        {"message-id of any case", "MESSAGE-ID:   <x@y>  \r\n\r\n", "", "<x@y>  ", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file_with("vac", c.header);
        char subject[1024], msgid[1024];
        // Starts at a value the scan does not give, so a bulk result of 0 proves that it was
        // stored.
        int bulk = -1;
        ASSERT_EQ(parse_rfc822_for_vacation(path.c_str(), subject, msgid, &bulk), 0);
        EXPECT_STREQ(subject, c.subject);
        EXPECT_STREQ(msgid, c.msgid);
        EXPECT_EQ(bulk, c.bulk);
    }
    char subject[1024], msgid[1024];
    int bulk;
    EXPECT_EQ(parse_rfc822_for_vacation((rt::root() + "/missing").c_str(), subject, msgid, &bulk), -1);
    // Header lines are read 1023 bytes at a time and a subject longer than
    // the buffers is cut, never overrun.
    std::string path = file_with("vac", "Subject: " + std::string(3000, 's') + "\r\n" +
                                            std::string(300, ' ') + std::string(1000, 't') + "\r\n\r\n");
    ASSERT_EQ(parse_rfc822_for_vacation(path.c_str(), subject, msgid, &bulk), 0);
    // The first read holds 1023 bytes, 9 of them "Subject: ", which leaves 1014. Neither the rest
    // of the long line nor its continuation is joined to the subject.
    EXPECT_EQ(std::string(subject), std::string(1014, 's'));
    path = file_with("vac", "Subject: a\r\n\t" + std::string(1000, 't') + "\r\n\t" + std::string(1000, 'u') +
                                "\r\n\r\n");
    ASSERT_EQ(parse_rfc822_for_vacation(path.c_str(), subject, msgid, &bulk), 0);
    // The joined text would be 1 + 1 + 1000 + 1 + 1000 = 2003 bytes; 1023 fit beside the final
    // NUL.
    EXPECT_EQ(strlen(subject), 1023u);
}

// Writes a #mix of 16-byte records. The first is the header, whose uid is the next one to hand
// out: two sizes give messages 1 and 2 and a header uid of 3.
void index_of(const std::string &folder, std::initializer_list<uint32_t> sizes)
{
    std::vector<struct index> r = {{static_cast<uint32_t>(sizes.size() + 1), 0, 0, 0}};
    uint32_t uid = 1;
    for (uint32_t s : sizes)
        r.push_back({uid++, 0x20, 0, s});
    file_with(folder + "/#mix", std::string(reinterpret_cast<const char *>(r.data()), r.size() * 16));
}

TEST(Quota, UsageOfEveryFolderBelowTheUser)
{
    std::string user = "home/mail/example.test/u";
    index_of(user + "/INBOX", {1024, 1025});           // 1 + 1 + 2
    index_of(user + "/Sent", {10 * 1024});             // 1 + 10
    index_of(user + "/Sent/Old", {3000});              // 1 + 3
    index_of(user + "/.hidden", {100 * 1024});         // skipped
    index_of(user + "/#trash", {100 * 1024});          // skipped
    file_with(user + "/#forward", "x\n");
    file_with(user + "/notes", "a plain file");
    std::string dir = rt::root() + "/" + user;
    // A folder costs one unit plus its messages in kilobytes rounded up, so the total is 4 + 11 +
    // 4 = 19. Reaching the limit already fails: 20 passes, 19 does not.
    struct {
        int limit, result, usage;
    } rows[] = {{100, 0, 19}, {20, 0, 19}, {19, -1, 19}, {5, -1, 15}, {4, -1, 4}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.limit);
        int usage = 0;
        int got = check_quota_dir(dir.c_str(), &usage, r.limit);
        EXPECT_EQ(got, r.result);
        // Where a refused walk stops depends on the order of the folders: under limit 5, INBOX
        // then Sent comes to 15, Sent first to 11. So a refusal is checked against the limit and
        // not against the row's usage.
        if (r.result == 0)
            EXPECT_EQ(usage, r.usage);
        else
            EXPECT_GE(usage, r.limit);
    }
}

// Splits at LF and keeps the CR, so the expected lines below also prove their CRLF ends.
std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

/* Result files pair up line for line, whatever the reason text holds. */
TEST(Results, ResponseAndEnvelopeLinesPairUp)
{
    std::string dir = rt::root() + "/qsnd/q1/";
    fs::create_directories(dir);
    fs::create_directories(rt::root() + "/home/mail/#tmp");
    struct {
        const char *reason;
        int type;
        int err;
    } rows[] = {
        {"<a@example.test>... Successfully deliverd\r\n", 2, 0},
        {"451 two\r\nlines\n", 2, 0},
        {"500 Internal Server Error, Cannot make ECB\ndllname=/x.so", 1, 0},
        {"forward mail", 1, ENOENT},
        {"logged only", 5, 0},
    };
    rt::on_worker([&] {
        thr_tcb()->user = const_cast<char *>("q1");
        for (const auto &r : rows)
            make_response_local(933, "NOTIFY=SUCCESS", dir.c_str(), r.reason, "a", "example.test", r.type,
                                "local", r.err);
    });
    // Type 2 rows go to the .s pair and type 1 rows to the .f pair, each call adding one line. CR
    // and LF inside a reason become one space each, hence two in "two  lines", while those at its
    // end are dropped.
    EXPECT_EQ(lines_of(dir + "response.s"),
              (std::vector<std::string>{"<a@example.test>... Successfully deliverd\r", "451 two  lines\r"}));
    EXPECT_EQ(lines_of(dir + "envelope.s"), std::vector<std::string>(2, "RCPT TO:<a@example.test> NOTIFY=SUCCESS\r"));
    EXPECT_EQ(lines_of(dir + "response.f"),
              (std::vector<std::string>{"500 Internal Server Error, Cannot make ECB dllname=/x.so\r",
                                        std::string("forward mail : ") + strerror(ENOENT) + "\r"}));
    EXPECT_EQ(lines_of(dir + "envelope.f").size(), 2u);
    // The type 5 row leaves no envelope of its own, and the line counts above show that it joined
    // neither pair.
    EXPECT_FALSE(fs::exists(dir + "envelope.log"));
}

} // namespace
