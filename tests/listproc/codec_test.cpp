// The list engine's codecs.  EUC-JP to ISO-2022-JP is checked against
// glibc's iconv: the EUC-JP text iconv makes of a UTF-8 text must convert
// to the bytes iconv makes of the same text in ISO-2022-JP; half-width
// katakana to the bytes of their full-width forms.
#include "mlcodec.h"
#include "ml_test.h"

#include <iconv.h>
#include <vector>

namespace {

std::string conv(const std::string &text, const char *to)
{
    iconv_t cd = iconv_open(to, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out;
    char *ip = const_cast<char *>(text.data());
    size_t il = text.size();
    bool flushing = false;
    for (;;) {
        char buf[256];
        char *op = buf;
        size_t ol = sizeof buf;
        size_t r = flushing ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, op - buf);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            ADD_FAILURE() << "iconv " << to << " failed on " << text;
            break;
        }
        if (flushing)
            break;
        flushing = true;
    }
    iconv_close(cd);
    return out;
}

std::string euc2jis_str(const std::string &euc, size_t size = 4096, int *rc = nullptr)
{
    std::vector<char> out(size);
    int r = euc2jis(euc.c_str(), out.data(), size);
    if (rc != nullptr)
        *rc = r;
    else
        EXPECT_EQ(r, 0) << euc;
    return out.data();
}

TEST(MlCodec, EucJpToIso2022JpAsIconv)
{
    const char *texts[] = {
        "日本語のメール",
        "漢字とASCII mixed テキスト",
        "全角カナ：アイウエオ、記号「」・ー〜",
        "一行目\r\n二行目\r\n",
        "plain ascii only",
        "末尾が漢字",
        "ｱ",
    };
    for (const char *t : texts) {
        std::string euc = conv(t, "EUC-JP");
        if (std::string(t) == "ｱ")
            EXPECT_EQ(euc2jis_str(euc), conv("ア", "ISO-2022-JP"));
        else
            EXPECT_EQ(euc2jis_str(euc), conv(t, "ISO-2022-JP")) << t;
    }
    EXPECT_EQ(euc2jis_str("abc"), "abc");   // no escapes for ASCII
}

TEST(MlCodec, HalfWidthKanaBecomeFullWidth)
{
    // U+FF61..U+FF9F in order, and their full-width forms.
    const std::string half =
        "｡｢｣､･ｦｧｨｩｪｫｬｭｮｯｰｱｲｳｴｵｶｷｸｹｺｻｼｽｾｿﾀﾁﾂﾃﾄﾅﾆﾇﾈﾉﾊﾋﾌﾍﾎﾏﾐﾑﾒﾓﾔﾕﾖﾗﾘﾙﾚﾛﾜﾝﾞﾟ";
    const std::string full =
        "。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホ"
        "マミムメモヤユヨラリルレロワン゛゜";
    EXPECT_EQ(euc2jis_str(conv(half, "EUC-JP")), conv(full, "ISO-2022-JP"));
    struct {
        const char *half, *full;
    } pairs[] = {
        {"ｶﾞ", "ガ"}, {"ﾊﾟ", "パ"}, {"ｳﾞ", "ヴ"}, {"｡", "。"},
        {"ｶﾞｷﾞｸﾞｹﾞｺﾞｻﾞｼﾞｽﾞｾﾞｿﾞﾀﾞﾁﾞﾂﾞﾃﾞﾄﾞﾊﾞﾋﾞﾌﾞﾍﾞﾎﾞ", "ガギグゲゴザジズゼゾダヂヅデドバビブベボ"},
        {"ﾊﾟﾋﾟﾌﾟﾍﾟﾎﾟ", "パピプペポ"},
        {"ｱﾞﾏﾟ", "ア゛マ゜"},   // no voiced form: the mark stays a character
        {"ﾃﾞｰﾀA", "データA"},
    };
    for (const auto &p : pairs)
        EXPECT_EQ(euc2jis_str(conv(p.half, "EUC-JP")), conv(p.full, "ISO-2022-JP")) << p.half;
}

TEST(MlCodec, EucJpEdges)
{
    int rc;
    // 0x8E not followed by a kana, or last: copied, never looked up.
    EXPECT_EQ(euc2jis_str("a\x8e" "A", 64, &rc), "a\x8e" "A");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(euc2jis_str("\xb0\xa1\x8e", 64, &rc), "\x1b$B0!\x1b(B\x8e");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(euc2jis_str("\x8e\xe0", 64, &rc), "\x8e\x1b$B\xe0");
    EXPECT_EQ(rc, -2);
    // A 0x8F character is copied as its three bytes.
    EXPECT_EQ(euc2jis_str("\xb0\xa1\x8f\xa2\xb7x", 64, &rc), "\x1b$B0!\x1b(B\x8f\xa2\xb7x");
    EXPECT_EQ(rc, 0);
    // The text ends inside a two-byte character.
    EXPECT_EQ(euc2jis_str("a\xb0", 64, &rc), "a\x1b$B\xb0");
    EXPECT_EQ(rc, -2);
    // Output sizes: exactly enough, and one byte short.
    std::string kanji = "\xb0\xa1";
    EXPECT_EQ(euc2jis_str(kanji, 9, &rc), "\x1b$B0!\x1b(B");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(euc2jis_str(kanji, 8, &rc), "\x1b$B0!");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(euc2jis_str("abc", 3, &rc), "ab");
    EXPECT_EQ(rc, -1);
}

TEST(MlCodec, Base64Encode)
{
    struct {
        const char *in;
        size_t size;
        int rc;
        const char *out;
    } rows[] = {
        {"abc", 64, 0, "YWJj"}, {"ab", 64, 0, "YWI="}, {"a", 64, 0, "YQ=="},
        {"", 64, 0, ""},        {"abcdef", 9, -1, "YWJjZGVm"}, {"abcdef", 13, 0, "YWJjZGVm"},
        {"\xff\xfe", 64, 0, "//4="}, {"a", 4, -1, ""},
    };
    for (const auto &r : rows) {
        char out[64];
        EXPECT_EQ(listproc_base64_encode(r.in, out, r.size), r.rc) << r.in;
        EXPECT_STREQ(out, r.out) << r.in;
    }
}

TEST(MlCodec, Base64DecodeWithEscapeRepair)
{
    struct {
        const char *in;
        int rc;
        std::string out;
    } rows[] = {
        {"YWJj", 0, "abc"},
        {"YQ", 0, "a"},          // missing padding: a warning only
        {"YWI", 0, "ab"},
        {"YQ==", 0, "a"},
        {"YQ==YWJj", 0, "a"},    // "=" ends the text
        {"*WJj", -1, ""},
        {"Y", -1, ""},
        {"Y*Jj", -1, ""},
        {"YW*j", -1, "a"},
        {"YWJ*", -1, "ab"},
    };
    for (const auto &r : rows) {
        char out[64];
        EXPECT_EQ(listproc_base64_decode(r.in, out, sizeof out), r.rc) << r.in;
        EXPECT_EQ(std::string(out), r.out) << r.in;
    }
    // Two encoded words joined: one ESC $ B; a text left in the two-byte
    // set gets ESC ( B.
    std::string kanji = conv("日本", "ISO-2022-JP");             // ESC$B...ESC(B
    std::string open = kanji.substr(0, kanji.size() - 3);         // without ESC(B
    char enc[128], dec[128];
    ASSERT_EQ(listproc_base64_encode((open + open).c_str(), enc, sizeof enc), 0);
    ASSERT_EQ(listproc_base64_decode(enc, dec, sizeof dec), 0);
    EXPECT_EQ(std::string(dec), conv("日本日本", "ISO-2022-JP"));
    std::string at = "\x1b$@" + open.substr(3);
    ASSERT_EQ(listproc_base64_encode(at.c_str(), enc, sizeof enc), 0);
    ASSERT_EQ(listproc_base64_decode(enc, dec, sizeof dec), 0);
    EXPECT_EQ(std::string(dec), at + "\x1b(J");
    // The output size holds.
    char small[3];
    EXPECT_EQ(listproc_base64_decode("YWJj", small, sizeof small), -1);
    EXPECT_STREQ(small, "ab");
    ASSERT_EQ(listproc_base64_encode(open.c_str(), enc, sizeof enc), 0);
    std::vector<char> tight(open.size() + 1);
    EXPECT_EQ(listproc_base64_decode(enc, tight.data(), tight.size()), -1);
    EXPECT_EQ(std::string(tight.data()), open);
}

TEST(MlCodec, QuotedPrintableDecode)
{
    struct {
        const char *in;
        int rc;
        const char *out;
    } rows[] = {
        {"=41", 0, "A"},       {"a=3Db", 0, "a=b"},   {"=4", -1, "=4"},  {"x=", -1, "x="},
        {"soft=\nbreak", 0, "softbreak"}, {"=ZZ", 0, "=ZZ"},  {"==41", 0, "=A"},
        {"a_b", 0, "a_b"},     {"=e3=81=82", 0, "\xe3\x81\x82"}, {"=4g", 0, "=4g"},
    };
    for (const auto &r : rows) {
        char out[64];
        EXPECT_EQ(quoted_printable_decode(r.in, out, sizeof out), r.rc) << r.in;
        EXPECT_STREQ(out, r.out) << r.in;
    }
    char small[3];
    EXPECT_EQ(quoted_printable_decode("=41=42=43", small, sizeof small), -1);
    EXPECT_STREQ(small, "AB");
}

} // namespace
