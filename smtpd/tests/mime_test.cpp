/*
 * mime_test.cpp - the MIME scanner on real messages (multipart with
 * attachments, ISO-2022-JP and Shift_JIS encoded words, RFC 2231 names, a
 * missing boundary, deep nesting) and the text decoders.
 */
#include "mime.h"
#include "smtp_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using smtptest::slurp;

/* The EUC-JP patterns of the fixtures: "*<report>*", "*<meeting notice>*". */
std::vector<std::string> euc_patterns()
{
    // The tests index this list by line number: entry 0 is the report pattern and entry 1 the
    // meeting notice. Each entry still carries its two stars, which callers cut off with substr(1,
    // size - 2) when they need the bare text.
    std::istringstream in(slurp(SMTPD_TEST_DATA "/patterns.eucjp"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A fixture file opened for the scanner together with its measured sizes. The file must contain an
// empty line, because the header size is taken from it.
struct message {
    FILE *fp = nullptr;
    unsigned hsize = 0, bsize = 0;
    explicit message(const char *name)
    {
        std::string path = std::string(SMTPD_TEST_DATA "/") + name;
        std::string text = slurp(path);
        // The header size counts the empty line too: with the first CRLF CRLF found at offset 100,
        // hsize is 104 and the body starts at byte 104.
        hsize = static_cast<unsigned>(text.find("\r\n\r\n") + 4);
        bsize = static_cast<unsigned>(text.size()) - hsize;
        // Binary mode, because the scanner is handed byte offsets that were measured on the
        // unconverted text.
        fp = fopen(path.c_str(), "rb");
    }
    ~message() { fclose(fp); }
    Mimex *tree() { return getmime(fp, 0, hsize, bsize); }
};

/* A message made by the test, written to a file in a new root. */
struct made_message {
    FILE *fp = nullptr;
    unsigned hsize = 0, bsize = 0;
    // When the file cannot be opened, fp stays null and both sizes stay 0, so a test has to check
    // fp before it calls tree().
    made_message(const char *tag, const std::string &text)
    {
        std::string path = testdir::make_root(tag) + "/m";
        fp = fopen(path.c_str(), "w+b");
        if (fp == nullptr)
            return;
        fwrite(text.data(), 1, text.size(), fp);
        // Without the flush the text could still sit in the stdio buffer, and a reader that goes
        // to the descriptor would find a short file.
        fflush(fp);
        hsize = static_cast<unsigned>(text.find("\r\n\r\n") + 4);
        bsize = static_cast<unsigned>(text.size()) - hsize;
    }
    ~made_message()
    {
        if (fp != nullptr)
            fclose(fp);
    }
    Mimex *tree() { return getmime(fp, 0, hsize, bsize); }
};

class MimeScan : public ::testing::Test {
protected:
    // Each test gets its own root and log handle, and the thread gets the control block whose
    // arena the scanner allocates from.
    void SetUp() override { smtptest::root_with_log(); }
};

TEST_F(MimeScan, MultipartWithAttachments)
{
    message m("multipart_attach.eml");
    ASSERT_NE(m.fp, nullptr);
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    EXPECT_STREQ(mp->bd, "==outer==");
    ASSERT_EQ(mp->secn, 3u);
    EXPECT_STREQ(mp->subsec[0]->ct, "text/plain; charset=us-ascii");
    EXPECT_STREQ(mp->subsec[1]->cte, "base64");
    EXPECT_STREQ(mp->subsec[2]->cd, "attachment; filename=data.csv") << "folded lines joined";
    /* the pdf part's body is exactly its content line */
    char body[64] = {};
    // A node's offset points at its header, so the body starts at offset + header_size. The
    // fixture's body has to stay below 64 bytes, so that the zeroed buffer still ends the string.
    ASSERT_EQ(pread(fileno(m.fp), body, mp->subsec[1]->body_size,
                    mp->subsec[1]->offset + mp->subsec[1]->header_size),
              static_cast<ssize_t>(mp->subsec[1]->body_size));
    EXPECT_EQ(std::string(body).substr(0, 12), "JVBERi0xLjQK");

    // Names are compared without regard to case. A leading "!" is applied to each name and not to
    // the final answer: "!*.pdf" holds although a pdf is attached, because data.csv is a name that
    // does not match, while "!*" cannot hold for any name.
    struct {
        const char *cond;
        int holds;
    } rows[] = {{"*.pdf", 1}, {"REPORT.PDF", 1}, {"*.csv", 1}, {"*.exe", 0}, {"!*.pdf", 1}, {"!*", 0}};
    for (const auto &r : rows)
        EXPECT_EQ(check_attach(mp, r.cond), r.holds) << r.cond;
    freemime(mp);
}

TEST_F(MimeScan, Iso2022jpEncodedWords)
{
    auto pats = euc_patterns();
    message m("iso2022jp.eml");
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(mp->secn, 2u);
    EXPECT_EQ(check_attach(mp, pats[0].c_str()), 1) << "name decoded to EUC-JP";
    EXPECT_EQ(check_attach(mp, "*.pdf"), 1);

    /* two adjacent encoded words in the subject join without the blank */
    std::string subject = slurp(SMTPD_TEST_DATA "/iso2022jp.eml");
    // The 9 is the length of "Subject: ". The value is cut at the next CRLF, so the fixture has to
    // keep its subject on one line.
    size_t s = subject.find("Subject: ") + 9;
    std::string value = subject.substr(s, subject.find("\r\n", s) - s);
    char out[256];
    ASSERT_EQ(decode_rfc2047(value.data(), out, sizeof out), 0);
    // The pattern without its stars is the exact text expected, so a blank left between the two
    // words would make the comparison fail.
    std::string meeting = pats[1].substr(1, pats[1].size() - 2);
    EXPECT_EQ(std::string(out), meeting);
}

TEST_F(MimeScan, ShiftJisWordsStayAsText)
{
    auto pats = euc_patterns();
    message m("shiftjis.eml");
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    // Shift_JIS is not converted, so the EUC-JP pattern finds nothing. The name keeps its encoded
    // form, and the next condition matches it by the literal charset prefix.
    EXPECT_EQ(check_attach(mp, pats[0].c_str()), 0);
    EXPECT_EQ(check_attach(mp, "=?Shift_JIS?B?*?="), 1);
    // An array and not a literal, since the decoder takes a pointer to writable text.
    char subject[] = "=?Shift_JIS?B?ib2LYw==?= x";
    char out[64];
    decode_rfc2047(subject, out, sizeof out);
    EXPECT_STREQ(out, "=?Shift_JIS?B?ib2LYw==?= x");
}

TEST_F(MimeScan, Rfc2231ContinuedNames)
{
    auto pats = euc_patterns();
    message m("rfc2231.eml");
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(mp->secn, 2u);
    // Built without any star, so the match succeeds only if the continued pieces were joined
    // completely and in the right order.
    std::string report_pdf = pats[0].substr(1, pats[0].size() - 2) + ".pdf";
    EXPECT_EQ(check_attach(mp->subsec[0], report_pdf.c_str()), 1);
    // A check on a node covers only that node and what is below it: "*.txt" fails here although
    // the tree holds "plain notes.txt", which the check from the top node finds.
    EXPECT_EQ(check_attach(mp->subsec[0], "*.txt"), 0);
    EXPECT_EQ(check_attach(mp, "plain notes.txt"), 1);
}

TEST_F(MimeScan, MissingBoundaryGivesOneNode)
{
    message m("noboundary.eml");
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    // Without a boundary the multipart cannot be split, so the top node has no children and the
    // attachment inside it is not seen. The log record is the only sign of this.
    EXPECT_EQ(mp->secn, 0u);
    EXPECT_EQ(mp->bd, nullptr);
    EXPECT_EQ(check_attach(mp, "hidden.pdf"), 0);
    EXPECT_NE(testdir::log_text().find("getmime: no boundary string on multipart mail"), std::string::npos);
}

// Levels in the tree, the node itself included: a leaf gives 1, and a node whose deepest child
// gives 2 returns 3. It uses one call per level, which is fine for a tree that the scanner has
// capped.
int depth_of(const Mimex *mp)
{
    int d = 0;
    for (unsigned i = 0; i < mp->secn; i++)
        d = std::max(d, depth_of(mp->subsec[i]));
    return d + 1;
}

TEST_F(MimeScan, DeepNestingStopsAtTheCap)
{
    message m("deep.eml");
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    // depth_of counts the top node as well, hence the 1 added to the cap.
    EXPECT_LE(depth_of(mp), MIME_DEPTH_MAX + 1);
    EXPECT_EQ(check_attach(mp, "shallow.pdf"), 1);
    EXPECT_EQ(check_attach(mp, "bottom.pdf"), 0) << "below the cap the part is opaque";
}

TEST_F(MimeScan, HugeNestingDoesNotCrash)
{
    /* 30000 levels of message/rfc822 and multipart, alternating */
    std::string text = "Content-Type: multipart/mixed; boundary=z\r\n\r\n";
    std::string tail;
    // Each round puts a message/rfc822 part into the open multipart and starts another multipart
    // inside it, with the same boundary z. The tail collects one closing line for each round, so
    // every multipart opened in the loop has an end.
    for (int i = 0; i < 30000; i++) {
        text += "--z\r\nContent-Type: message/rfc822\r\n\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n";
        tail += "--z--\r\n";
    }
    text += tail;
    made_message m("deep", text);
    ASSERT_NE(m.fp, nullptr);
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    // No part in this message has a name, so even "*" has nothing to match. What counts is that
    // the scan and freemime both return.
    EXPECT_EQ(check_attach(mp, "*"), 0);
    freemime(mp);
}

TEST_F(MimeScan, ManyPartsStopAtTheCap)
{
    /* more parts than the scan keeps: each part made walks every block of
     * the arena, so an uncapped scan of a large message of tiny parts ran
     * for hours */
    std::string text = "Content-Type: multipart/mixed; boundary=z\r\n\r\n";
    // Writes 500 parts more than the cap, each with its own number in the name, so the rows below
    // can tell where the scan stopped.
    for (int i = 0; i < MIME_PARTS_MAX + 500; i++)
        text += "--z\r\nContent-Type: text/plain; name=p" + std::to_string(i) + ".txt\r\n\r\nx\r\n";
    text += "--z--\r\n";
    made_message m("parts", text);
    ASSERT_NE(m.fp, nullptr);
    Mimex *mp = m.tree();
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->secn, static_cast<unsigned>(MIME_PARTS_MAX - 1)) << "the top node counts too";
    // These names assume a cap of 1000: the top node takes one place, which leaves 999 parts, p0
    // to p998. p999 and p1499 are in the message but were not kept. A new value of MIME_PARTS_MAX
    // needs new names here.
    struct {
        const char *cond;
        int holds;
    } rows[] = {{"p0.txt", 1}, {"p998.txt", 1}, {"p999.txt", 0}, {"p1499.txt", 0}};
    for (const auto &r : rows)
        EXPECT_EQ(check_attach(mp, r.cond), r.holds) << r.cond;
    freemime(mp);
}

TEST_F(MimeScan, TopNodeFromKnownHeaders)
{
    // Opened only for its sizes: hsize says how much to skip in the copy, and bsize how much to
    // write.
    message m("multipart_attach.eml");
    /* a file whose offset 0 is the body: copy the body out */
    std::string text = slurp(SMTPD_TEST_DATA "/multipart_attach.eml");
    std::string path = testdir::make_root("body") + "/b";
    FILE *fp = fopen(path.c_str(), "w+b");
    fwrite(text.data() + m.hsize, 1, m.bsize, fp);
    fflush(fp);
    // The copied file has no header lines, so the type, encoding and disposition are passed as
    // text and the boundary comes from ct. All three are writable arrays.
    char ct[] = "multipart/mixed; boundary=\"==outer==\"", cte[] = "", cd[] = "";
    Mimex *mp = getmime1st(fp, m.bsize, ct, cte, cd);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->offset, 0u);
    EXPECT_EQ(mp->body_size, m.bsize);
    EXPECT_EQ(mp->secn, 3u);
    fclose(fp);
}

TEST(Decode, Jis2Euc)
{
    // n is the room in the output, terminator included: "abcdef" with 4 gives "abc" and -1. A
    // kanji byte gets its high bit set, so 0x30 0x21 becomes 0xb0 0xa1. In the last row the second
    // pair would leave no room for the terminator, so it is dropped whole and not split.
    struct {
        std::string in;
        int n;
        std::string out;
        int rc;
    } rows[] = {
        {"\x1b$B\x30\x21\x1b(Bx", 64, "\xb0\xa1x", 0},
        {"a\x1b$B\x30\x21\n\x30", 64, "a\xb0\xa1\n\x30", 0},      /* LF back to ASCII */
        {"\x1b(I\x31\x32", 64, "\xb1\xb2", 0},                   /* katakana mode */
        {"\x1b$B\x30\x21\x30", 64, "\xb0\xa1", 0},               /* pair cut short */
        {"ab\x1b$", 64, "ab", 0},                                /* escape cut short */
        {"abcdef", 4, "abc", -1},                                /* output full */
        {"\x1b$B\x30\x21\x30\x22", 4, "\xb0\xa1", -1},
    };
    for (const auto &r : rows) {
        char out[64];
        EXPECT_EQ(jis2euc(r.in.c_str(), out, r.n), r.rc) << r.in;
        EXPECT_EQ(std::string(out), r.out) << r.in;
    }
}

TEST(Decode, Rfc2047)
{
    // Charset and encoding letter may be in either case. Blanks vanish only between two encoded
    // words; next to plain text they stay. Bad base64, a missing "?=" and a charset other than
    // ISO-2022-JP leave the input as it was. The second row spells out the bytes: ESC $B, 0x30
    // 0x21, ESC (B, which is 0xb0 0xa1 in EUC-JP.
    struct {
        std::string in, out;
    } rows[] = {
        {"=?ISO-2022-JP?B?GyRCMCEbKEI=?=", "\xb0\xa1"},
        {"=?iso-2022-jp?q?=1B$B0!=1B(B?= tail", "\xb0\xa1 tail"},
        {"=?ISO-2022-JP?B?GyRCMCEbKEI=?=  \t=?ISO-2022-JP?B?GyRCMCEbKEI=?=", "\xb0\xa1\xb0\xa1"},
        {"a =?ISO-2022-JP?B?GyRCMCEbKEI=?= b", "a \xb0\xa1 b"},
        {"=?ISO-2022-JP?B?!!!?=", "=?ISO-2022-JP?B?!!!?="},
        {"=?ISO-2022-JP?B?GyRCMCEbKEI=", "=?ISO-2022-JP?B?GyRCMCEbKEI="},
        {"=?UTF-8?B?w6k=?=", "=?UTF-8?B?w6k=?="},
    };
    for (const auto &r : rows) {
        // The decoder gets a copy, which keeps the row intact for the failure message.
        std::string in = r.in;
        char out[128];
        decode_rfc2047(in.data(), out, sizeof out);
        EXPECT_EQ(std::string(out), r.out) << r.in;
    }
}

TEST(Decode, Rfc2231)
{
    // A null name looks for "filename". Quotes and their backslashes are removed, and %20 becomes
    // a blank. The result is empty when the parameter is absent, the charset is UTF-8, a hex digit
    // is bad (%G1), or the numbered pieces do not start at 0.
    struct {
        std::string head;
        const char *name;
        std::string out;
    } rows[] = {
        {"attachment; filename=\"a \\\"b\\\".txt\"", nullptr, "a \"b\".txt"},
        {"attachment; FILENAME=plain.txt; size=3", nullptr, "plain.txt"},
        {"attachment; filename*=us-ascii'en'a%20b.txt", nullptr, "a b.txt"},
        {"attachment; filename*0=\"part\"; filename*1=\"two.txt\"", nullptr, "parttwo.txt"},
        {"attachment; filename*=ISO-2022-JP''%1B%24B0%21%1B%28B", nullptr, "\xb0\xa1"},
        {"attachment; filename*=UTF-8''%C3%A9", nullptr, ""},
        {"attachment; filename*=us-ascii''bad%G1", nullptr, ""},
        {"attachment; filename*1=late.txt", nullptr, ""},
        {"inline; name=x.txt", "name", "x.txt"},
        {"attachment", nullptr, ""},
    };
    for (const auto &r : rows) {
        std::string head = r.head;
        char out[64];
        decode_rfc2231(head.data(), r.name, out, sizeof out);
        EXPECT_EQ(std::string(out), r.out) << r.head;
    }
    char head[] = "attachment; filename=averyveryverylongname.txt";
    // Eight bytes hold seven characters and the terminator, so a long name is cut to "averyve" and
    // does not overflow.
    char small[8];
    decode_rfc2231(head, nullptr, small, sizeof small);
    EXPECT_STREQ(small, "averyve");
}

TEST(HeaderLines, UnfoldNofoldPuts)
{
    smtptest::root_with_log();
    char *h = unfold(nullptr, "Subject: one\r\n");
    // The first call starts from null, and each result replaces the old pointer. unfold drops the
    // line end and turns the leading blanks of the next line into one space; nofold keeps both as
    // they came.
    h = unfold(h, " \t two\r\n");
    EXPECT_STREQ(h, "Subject: one two");
    char *n = nofold(nullptr, "To: a\r\n");
    n = nofold(n, " b\r\n");
    EXPECT_STREQ(n, "To: a\r\n b\r\n");
    std::string path = testdir::make_root("puts") + "/h";
    FILE *fp = fopen(path.c_str(), "w");
    EXPECT_EQ(h_puts("A: 1\r\nB: 2\r\n", fp), 12);
    // The file has to be closed before slurp opens it, or the 12 bytes could still be in the
    // buffer.
    fclose(fp);
    EXPECT_EQ(slurp(path), "A: 1\r\nB: 2\r\n");
}

} // namespace
