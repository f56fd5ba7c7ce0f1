// The body search: base64 at encoded-word ends, the charset normalisers
// against iconv, and which parts of a message a term is found in.
#include "fake_ecb.h"
#include "mbx_files.h"
#include "rtlog.h"
#include "search.h"
#include "testdir.h"
#include "webcodec.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <map>

namespace {

// Converts in two iconv calls, one for the text and one to flush, and reports failure through ok
// if the caller passes it. On failure the return value is what was converted before the bad
// character, so callers with doubtful input must look at ok.
std::string conv(const std::string &in, const char *from, const char *to, bool *ok = nullptr)
{
    // One descriptor per direction for the whole run: the tables convert
    // thousands of single characters.
    static std::map<std::pair<std::string, std::string>, iconv_t> cds;
    // Indexing a missing pair inserts a null descriptor, which is how the next test knows that
    // this direction is still unopened.
    iconv_t &cd = cds[{from, to}];
    if (!cd)
        cd = iconv_open(to, from);
    // A reused descriptor keeps its shift state, so an earlier conversion that stopped inside a
    // two-byte section would otherwise leak into this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Leaves room for escapes: one kanji between two letters is 4 bytes of EUC-JP but 10 of
    // ISO-2022-JP, and the buffer for it has 32.
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data()), *op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    // The flush writes the closing escape back to ASCII when ISO-2022-JP text ends in kanji. It is
    // skipped after an error so that r keeps the failure.
    if (r != static_cast<size_t>(-1))
        r = iconv(cd, nullptr, nullptr, &op, &ol);
    if (ok)
        *ok = r != static_cast<size_t>(-1);
    // ol now counts the unused bytes, so the difference is the length written.
    out.resize(out.size() - ol);
    return out;
}

std::string euc(const std::string &utf8) { return conv(utf8, "UTF-8", "EUC-JP"); }

std::string b64(const std::string &in)
{
    std::string out(in.size() * 2 + 8, '\0');
    // The buffer is sized generously first, then cut to the length bencode returns; base64 needs 4
    // characters for every 3 bytes begun.
    out.resize(static_cast<size_t>(bencode(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()))));
    return out;
}

struct Search : ::testing::Test {
    static inline std::string root;
    static void SetUpTestSuite()
    {
        root = testdir::make_root("mailcore-search");
        // Static because webrt_loghdl keeps its address after this function returns.
        static svclog_hdl_t log;
        svclog_init(5, &log, 0);
        webrt_loghdl = &log;
    }
    TestRequest req;
};

TEST_F(Search, Base64EndsAtEncodedWords)
{
    struct {
        const char *in;
        int ok;
        const char *out;
        // Input bytes used, with line breaks and a closing "?=" included: the second row takes 3 +
        // 4 + 2 + 4 + 2 = 15. White space after "?=" counts only when another "=?" follows, so
        // "QUJD?= =?" gives 7 but "QUI=?= x" gives 6.
        int consumed;
    } rows[] = {
        {"QUJD", 1, "ABC", 4},
        {"\r\n\nQUJD\r\nREVG\r\n", 1, "ABCDEF", 15},
        {"QUI=", 1, "AB", 4},
        {"QQ==", 1, "A", 4},
        {"QQ===QUJD", 1, "AABC", 9},        // a run of '=' ends the group, decoding goes on
        {"QUI", 1, "AB", 3},                // a group cut by the end of the text
        {"QUJD?= =?ISO-2022-JP?B?QQ==?=", 1, "ABC", 7},   // stops at the next word
        {"QUJD?=\r\n\t=?x?B?QQ==?=", 1, "ABC", 9},
        {"QUJD?==?x?B?QQ==?=", 1, "ABC", 6},              // "?=" right before "=?"
        {"QUJD?=== tail", 1, "ABC", 8},                    // after "?=" and its '=' run
        {"QUI=?= x", 1, "AB", 6},
        {"QU JD", 0, "", 0},
        {"QUJ*", 0, "", 0},
        {"Q", 0, "", 0},
        {"=QUJ", 0, "", 0},
        {"", 1, "", 0},
    };
    for (auto &r : rows) {
        char out[64];
        // Starting at -1 shows up a decoder that returns without setting its counts, since even a
        // failure must set both to 0.
        int consumed = -1, produced = -1;
        int ok = search_b64_dec(r.in, out, &consumed, &produced);
        EXPECT_EQ(ok, r.ok) << r.in;
        if (!r.ok) {
            EXPECT_EQ(consumed, 0) << r.in;
            EXPECT_EQ(produced, 0) << r.in;
            continue;
        }
        EXPECT_EQ(std::string(out, static_cast<size_t>(produced)), r.out) << r.in;
        // The terminator lies just past the counted bytes, so callers may use the result as a C
        // string.
        EXPECT_EQ(out[produced], '\0') << r.in;
        EXPECT_EQ(consumed, r.consumed) << r.in;
    }
}

// Every JIS X 0208 character iconv knows, from Shift_JIS and from
// ISO-2022-JP, comes out as iconv's EUC-JP pair.
TEST_F(Search, NormalisersAgreeWithIconv)
{
    int checked = 0;
    // Walks the 94 by 94 grid of two-byte EUC-JP codes; cells that iconv cannot convert both ways
    // are skipped below.
    for (int r = 0xA1; r <= 0xFE; r++)
        for (int c = 0xA1; c <= 0xFE; c++) {
            std::string e = {static_cast<char>(r), static_cast<char>(c)};
            bool ok1, ok2;
            std::string sj = conv(e, "EUC-JP", "SHIFT_JIS", &ok1);
            std::string jis = conv("a" + e + "b", "EUC-JP", "ISO-2022-JP", &ok2);
            if (!ok1 || !ok2 || sj.size() != 2)
                continue;
            // The letters on both sides show that a pair neither swallows its neighbours nor
            // leaves the converter in two-byte mode, and the line break must vanish.
            std::string t = "x" + sj + "\r\ny";
            EXPECT_EQ(std::string(search_sjis2euc(t.data())), "x" + e + "y") << std::hex << r << " " << c;
            EXPECT_EQ(std::string(search_jis2euc(jis.data())), "a" + e + "b") << std::hex << r << " " << c;
            checked++;
        }
    // Keeps the test from passing with nearly everything skipped; JIS X 0208 defines 6879
    // characters.
    EXPECT_GT(checked, 6800);

    struct {
        std::string in;
        char *(*fn)(char *);
        // ISO-2022-JP becomes EUC-JP by setting the high bit of each byte: $" is 24 22 and gives
        // A4 A2. In that row the line break inside the two-byte section is dropped without ending
        // the section, so $$ still becomes A4 A4.
        std::string out;
    } rows[] = {
        // half-width katakana dropped, a lead byte at the end kept
        {"a\xB1\xB2" "b\x82\xA0" "c\x88", search_sjis2euc, "ab\xA4\xA2" "c\x88"},
        {"line1\r\nline2\n", search_sjis2euc, "line1line2"},
        {"\x1B$B$\"\r\n$$\x1B(Bx\r\ny", search_jis2euc, "\xA4\xA2\xA4\xA4xy"},
        {"ab\x1B$", search_jis2euc, "ab"},             // an escape cut by the end
        {"ab\x1B", search_jis2euc, "ab"},
        {"\xA4\xA2\r\n\xA4\xA4 A\r", search_euc2euc, "\xA4\xA2\xA4\xA4 A"},
    };
    for (auto &r : rows) {
        // The normalisers take a writable buffer; working on a copy keeps r.in intact for the
        // failure message.
        std::string t = r.in;
        EXPECT_EQ(std::string(r.fn(t.data())), r.out) << r.in;
    }
}

TEST_F(Search, FindsTermsInTextPartsOnly)
{
    std::string jp = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x9C\xAC\xE6\x96\x87";   // 日本語の本文
    std::string fw = "\xE8\xBB\xA2\xE9\x80\x81\xE3\x81\x95\xE3\x82\x8C\xE3\x81\x9F";           // 転送された
    std::string sj = "\xE6\xB7\xBB\xE4\xBB\x98\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"; // 添付テキスト
    std::string u8 = "\xE3\x83\xA6\xE3\x83\x8B\xE3\x82\xB3\xE3\x83\xBC\xE3\x83\x89";           // ユニコード
    std::string bin = "\xE3\x83\x90\xE3\x82\xA4\xE3\x83\x8A\xE3\x83\xAA";                      // バイナリ
    // Each part carries its own term, so a hit tells which part was searched. The break inserted
    // after 8 base64 characters falls after 6 decoded bytes, or three Shift_JIS characters, and
    // the decoded text has another break between its two copies; the doubled term matches only if
    // both are removed.
    std::string text = "From: a@example.test\r\n"
                       "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                       "--XX\r\n"
                       "Content-Type: text/plain; charset=ISO-2022-JP\r\n\r\n" +
                       conv(jp, "UTF-8", "ISO-2022-JP") + "\r\nHello World\r\n"
                       "--XX\r\n"
                       "Content-Type: text/plain; charset=\"Shift_JIS\"\r\n"
                       "Content-Transfer-Encoding: BASE64\r\n\r\n" +
                       b64(conv(sj + "\r\n" + sj, "UTF-8", "SHIFT_JIS")).insert(8, "\r\n") + "\r\n"
                       "--XX\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n" + u8 + "\r\n"
                       "--XX\r\n"
                       "Content-Type: application/octet-stream\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" +
                       b64(euc(bin)) + "\r\n"
                       "--XX\r\n"
                       "Content-Type: text/plain; charset=euc-jp\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n"
                       "not base64 at all " + euc("\xE7\x94\x9F") + "\r\n"   // 生
                       "--XX\r\n"
                       "Content-Type: message/rfc822\r\n\r\n"
                       "Subject: fw\r\n"
                       "Content-Type: multipart/alternative; boundary=YY\r\n\r\n"
                       "--YY\r\n"
                       "Content-Type: text/plain; charset=euc-jp\r\n\r\n" +
                       euc(fw) + "\r\n"
                       "--YY--\r\n"
                       "--XX--\r\n";
    std::string path = root + "/msg";
    put(path, text);
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_TRUE(fp);
    // The first empty line ends the message's own header; the 4 steps over it, so h is both the
    // header's length and the body's offset.
    size_t h = text.find("\r\n\r\n") + 4;
    mimepart *m = getmime(fp, 0, static_cast<int>(h), static_cast<int>(text.size() - h));
    ASSERT_TRUE(m);
    struct {
        // Terms are given in EUC-JP, the form the normalisers produce, whatever the charset of the
        // part.
        std::string needle;
        int hit;
    } rows[] = {
        {euc(jp), 1},                    // ISO-2022-JP text part
        {"hello world", 1},              // ASCII in any case
        {"HELLO\xA4", 0},
        {euc(sj + sj), 1},               // base64 Shift_JIS, across the line break
        {euc(fw), 1},                    // inside the forwarded message
        {euc(u8), 0},                    // a UTF-8 part is not searched
        {euc(bin), 0},                   // nor a part of another type
        {"not base64", 1},               // undecodable base64 is searched raw
        {euc("\xE7\x94\x9F"), 1},
        {"absent", 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(search_body_sub(fileno(fp), 0, m, r.needle.c_str()), r.hit) << r.needle;

    // The same through the tree a folder's message cache builds on demand.
    std::string inbox = root + "/INBOX";
    // Opening a missing INBOX creates it, so the delivery below finds a folder with an index.
    mbx_close(mbx_open(inbox.c_str(), 0));
    ASSERT_EQ(deliver_text(inbox, text), INBOX_OK);
    folder *f = mbx_open(inbox.c_str(), FOLDER_RDONLY);
    // Position 1 is the message just delivered, as slot 0 of the index is its header record.
    ASSERT_TRUE(f && mbx_getcache(f, 1));
    for (auto &r : rows)
        EXPECT_EQ(search_body_sub(fileno(f->cache->fp), 0, f->cache->mime, r.needle.c_str()), r.hit)
            << "cached: " << r.needle;
    // The cached tree and its file are reached through f, so the searches must come before this
    // close.
    mbx_close(f);

    // A message without a Content-Type is ISO-2022-JP text.
    std::string plain = "Subject: x\r\n\r\n" + conv(jp, "UTF-8", "ISO-2022-JP") + "\r\n";
    // Rewrites the path that m was parsed from; its offsets no longer describe this text, so m
    // must not be searched from here on.
    put(path, plain);
    FILE *fp2 = fopen(path.c_str(), "r");
    // 14 is the header's length: 10 for "Subject: x" and 4 for the two line ends.
    mimepart *m2 = getmime(fp2, 0, 14, static_cast<int>(plain.size() - 14));
    ASSERT_TRUE(m2);
    EXPECT_EQ(search_body_sub(fileno(fp2), 0, m2, euc(jp).c_str()), 1);
    // A null part tree counts as no match.
    EXPECT_EQ(search_body_sub(fileno(fp2), 0, nullptr, "x"), 0);
    freemime(m2);
    fclose(fp2);
    freemime(m);
    fclose(fp);
}

} // namespace
