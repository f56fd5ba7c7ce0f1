// Japanese converters: arithmetic forms against the C library's iconv over
// every JIS X 0208 code, Unicode forms over every CP932 code, folder names
// against iconv's UTF-7-IMAP, half-width katakana and the vendor table.
#include "jconv.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// One descriptor per direction for the whole run: opening one loads the
// converter module again each time, which made the walk over every code slow.
struct Descriptors {
    // The key is the pair (to, from). Only descriptors that iconv_open really returned are stored,
    // so the destructor can close each entry without a check.
    std::map<std::pair<std::string, std::string>, iconv_t> open;
    ~Descriptors()
    {
        for (auto &d : open)
            iconv_close(d.second);
    }
    // The first request for a direction opens it and later ones get the same descriptor back.
    // Callers therefore share its state and must finish one text before they ask for that
    // direction again.
    iconv_t get(const char *to, const char *from)
    {
        auto key = std::make_pair(std::string(to), std::string(from));
        auto it = open.find(key);
        if (it == open.end()) {
            iconv_t cd = iconv_open(to, from);
            // A failed open is returned but not stored: iconv_close must never see this value.
            if (cd == reinterpret_cast<iconv_t>(-1))
                return cd;
            it = open.emplace(key, cd).first;
        }
        // A text that failed halfway can leave the descriptor in kanji mode. Without this reset
        // the next ISO-2022-JP text would start from that mode and lack its opening escape.
        iconv(it->second, nullptr, nullptr, nullptr, nullptr);    // initial state
        return it->second;
    }
};

// The reference the converters are measured against: the whole text converts or the result is
// nullopt, also when the C library lacks the charset. Tests that dereference the result at once
// rely on the text being convertible.
std::optional<std::string> conv(const char *to, const char *from, const std::string &in)
{
    static Descriptors descriptors;
    iconv_t cd = descriptors.get(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Four output bytes per input byte cover the worst growth: a lone two-byte character becomes 3
    // + 2 + 3 = 8 bytes in ISO-2022-JP, counting both escapes.
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    // The call without input writes what returns the text to its initial state, for ISO-2022-JP
    // the closing ESC ( B. Without it the expected texts would end in kanji mode. Its failure
    // counts like that of the conversion, since r is reused.
    if (r != static_cast<size_t>(-1))
        r = iconv(cd, nullptr, nullptr, &op, &ol);
    if (r == static_cast<size_t>(-1) || il != 0)
        return std::nullopt;
    // ol is the room left over, so the difference is the number of bytes written.
    out.resize(out.size() - ol);
    return out;
}

std::string hex(const std::string &s)
{
    std::string h;
    char b[4];
    // The loop variable is unsigned because a negative char would be widened to int and print as
    // FFFFFFA0, not A0; snprintf would then cut it to fit b.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        h += b;
    }
    return h;
}

using Conv = int (*)(const char *, char *, int);

// Calls a converter with the same generous room that conv takes, so a result of -1 seen through
// this helper means a cut escape, not a full buffer. The text ends at the first NUL, on the way in
// as on the way out.
std::string run(Conv f, const std::string &in, int *result = nullptr)
{
    std::vector<char> out(in.size() * 4 + 16);
    int r = f(in.c_str(), out.data(), static_cast<int>(out.size()));
    if (result)
        *result = r;
    return out.data();
}

// Every JIS X 0208 code as iconv writes it in EUC-JP, Shift_JIS and JIS.
struct Code {
    // jis holds the complete text with its escapes, ESC $ B before the two bytes and ESC ( B after
    // them, not the bare code.
    std::string euc, sjis, jis;
};

const std::vector<Code> &jisx0208()
{
    // Built on the first call and kept for the run, so the reference handed out stays valid.
    static std::vector<Code> codes = [] {
        std::vector<Code> v;
        // The two loops visit all 94 x 94 = 8836 cells of the plane; cells without a character
        // fail in conv and are left out below.
        for (int j1 = 0x21; j1 <= 0x7E; j1++)
            for (int j2 = 0x21; j2 <= 0x7E; j2++) {
                // EUC-JP is the JIS code with the high bit set in both bytes: 0x24 0x22 becomes
                // 0xA4 0xA2.
                std::string euc{static_cast<char>(j1 | 0x80), static_cast<char>(j2 | 0x80)};
                auto sjis = conv("SHIFT_JIS", "EUC-JP", euc);
                auto jis = conv("ISO-2022-JP", "EUC-JP", euc);
                if (sjis && jis)
                    v.push_back({euc, *sjis, *jis});
            }
        return v;
    }();
    return codes;
}

TEST(Arithmetic, EveryJisX0208CodeAgreesWithIconv)
{
    const auto &codes = jisx0208();
    // The loop below would pass without testing anything if iconv lacked one of the charsets and
    // the table came out empty, so the count is checked first.
    ASSERT_EQ(codes.size(), 6879u);
    for (const Code &c : codes) {
        // 0x5C and 0x7E are left out: glibc writes them after ESC ( J
        std::string ascii = "a";
        EXPECT_EQ(hex(run(sjis2euc, c.sjis)), hex(c.euc)) << hex(c.sjis);
        EXPECT_EQ(hex(run(euc2sjis, c.euc)), hex(c.sjis)) << hex(c.euc);
        // The added letter forces the return to ASCII inside the text, so the place of the escape
        // is compared as well as the character code.
        EXPECT_EQ(hex(run(sjis2jis, c.sjis + ascii)), hex(*conv("ISO-2022-JP", "SHIFT_JIS", c.sjis + ascii)))
            << hex(c.sjis);
        EXPECT_EQ(hex(run(jis2sjis, c.jis)), hex(c.sjis)) << hex(c.jis);
        EXPECT_EQ(hex(run(jis2euc, c.jis)), hex(c.euc)) << hex(c.jis);
        EXPECT_EQ(hex(run(euc2jis, c.euc + ascii)), hex(*conv("ISO-2022-JP", "EUC-JP", c.euc + ascii)))
            << hex(c.euc);
    }
}

TEST(Arithmetic, MixedTextsAgreeWithIconv)
{
    // runs of kanji, kana and ASCII with line ends, as mail text has them
    std::string utf8 = "件名: テスト\r\n日本語の本文です。\nabc ＡＢＣ\n終わり";
    std::string sjis = *conv("SHIFT_JIS", "UTF-8", utf8);
    std::string euc = *conv("EUC-JP", "UTF-8", utf8);
    // iconv returns to ASCII before each line end and each run of letters. sjis2jis and euc2jis
    // have to put their escapes at the same places, since the comparison is byte for byte.
    std::string jis = *conv("ISO-2022-JP", "UTF-8", utf8);
    EXPECT_EQ(hex(run(sjis2jis, sjis)), hex(jis));
    EXPECT_EQ(hex(run(sjis2euc, sjis)), hex(euc));
    EXPECT_EQ(hex(run(euc2sjis, euc)), hex(sjis));
    EXPECT_EQ(hex(run(jis2sjis, jis)), hex(sjis));
    EXPECT_EQ(hex(run(jis2euc, jis)), hex(euc));
    EXPECT_EQ(hex(run(euc2jis, euc)), hex(jis));
}

TEST(Arithmetic, EucToJisEdges)
{
    struct Row {
        std::string in;
        // One kanji needs 3 + 2 + 3 bytes with its escapes and one more for the NUL, 9 in all. A
        // size of 9 thus holds the first of two characters, and a size of 8 holds nothing.
        int outsize;
        int result;
        std::string out;
    } rows[] = {
        {"abc", 64, 0, "abc"},                                   // no escapes for ASCII
        {"\xC6\xFC", 64, 0, "\x1b$BF|\x1b(B"},                    // ends in ASCII
        {"\xC6\xFC\xCB", 64, -2, "\x1b$BF|\x1b(B"},               // cut inside a character
        {"\x8F\xB0\xA1x", 64, 0, "\x1b$B\"." "\x1b(Bx"},          // JIS X 0212: GETA MARK
        {"a\x80\xC6 b", 64, 0, "a b"},                          // bytes of no character
        {"\xC6\xFC\xCB\xDC", 9, -1, "\x1b$BF|\x1b(B"},            // room for one only
        {"\xC6\xFC", 8, -1, ""},                                 // no room for the escapes
    };
    for (const Row &r : rows) {
        // The buffer has exactly the size that the converter is told, so a memory checker would
        // notice a write beyond outsize.
        std::vector<char> out(r.outsize);
        EXPECT_EQ(euc2jis(r.in.c_str(), out.data(), r.outsize), r.result) << hex(r.in);
        EXPECT_EQ(hex(out.data()), hex(r.out)) << hex(r.in);
    }
}

TEST(Autocode, TextsIconvWroteAreRecognised)
{
    const char *texts[] = {
        "日本語の本文です。",
        "件名: テスト\r\nabc ＡＢＣ\n終わり",
        "アイウエオ",          // Shift_JIS trail bytes in the ASCII range
        "ご案内：会議は３時から",
        "漢字",
    };
    for (const char *t : texts) {
        EXPECT_EQ(autocode(conv("ISO-2022-JP", "UTF-8", t)->c_str()), 0) << t;
        EXPECT_EQ(autocode(conv("EUC-JP", "UTF-8", t)->c_str()), 1) << t;
        EXPECT_EQ(autocode(conv("CP932", "UTF-8", t)->c_str()), 2) << t;
    }
    EXPECT_EQ(autocode("plain ascii"), 0);
    EXPECT_EQ(autocode(""), 0);
    // half-width katakana: one byte in Shift_JIS, SS2 and the byte in EUC-JP
    EXPECT_EQ(autocode("\xB1\xB2\xB3"), 2);
    // These bytes are also valid Shift_JIS pairs (lead 0x8E, trail 0xB1 or 0xB2), so the
    // preference for EUC-JP decides. The three katakana bytes above escape that preference because
    // an odd count cannot be split into EUC-JP pairs.
    EXPECT_EQ(autocode("\x8E\xB1\x8E\xB2"), 1);
}

// The 63 half-width katakana and their full-width forms, written out from
// JIS X 0201 order; the voiced and semi-voiced forms that merge.
const char *const kana_full =
    "。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン゛゜";

// Splits text into one string per character, so that a position in the katakana tables can serve
// as an index. It expects valid UTF-8 and does not check it; an empty text gives an empty vector.
std::vector<std::string> utf8_chars(const std::string &s)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        // Continuation bytes have the bits 10xxxxxx and belong to the character before them: E3 80
        // 82 stays together as one element.
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80)
            n++;
        v.push_back(s.substr(i, n));
        i += n;
    }
    return v;
}

// The full-width text expected for katakana k (0xA1 to 0xDF) followed by a mark, 0xDE voiced or
// 0xDF semi-voiced. For k = 0xB6 the index is 21, カ: with 0xDE it merges to ガ, with 0xDF it stays
// カ followed by ゜.
std::string expected_merge(int k, int mark, const std::vector<std::string> &full)
{
    // The from and to strings are parallel: pick takes the character at the position where it
    // found the base, so both must keep the same length and order.
    const std::string voiced_from = "カキクケコサシスセソタチツテトハヒフヘホ";
    const std::string voiced_to = "ガギグゲゴザジズゼゾダヂヅデドバビブベボ";
    const std::string semi_from = "ハヒフヘホ";
    const std::string semi_to = "パピプペポ";
    const std::string &base = full[k - 0xA1];
    auto pick = [&](const std::string &from, const std::string &to) -> std::optional<std::string> {
        auto f = utf8_chars(from), t = utf8_chars(to);
        for (size_t i = 0; i < f.size(); i++)
            if (f[i] == base)
                return t[i];
        return std::nullopt;
    };
    // ウ is handled apart because it lies outside the rows listed in voiced_from but still has a
    // voiced form.
    if (mark == 0xDE && base == "ウ")
        return "ヴ";
    if (mark == 0xDE)
        if (auto m = pick(voiced_from, voiced_to))
            return *m;
    if (mark == 0xDF)
        if (auto m = pick(semi_from, semi_to))
            return *m;
    // A mark that cannot merge stays a character of its own: 0xDE gives index 61, ゛, and 0xDF
    // index 62, ゜.
    return base + full[mark - 0xA1];
}

TEST(Kana, HalfWidthBecomesFullWidthWithMarksMerged)
{
    auto full = utf8_chars(kana_full);
    // The indexes k - 0xA1 run up to 62, so a shorter table would be read past its end; the
    // assertion stops the test before that.
    ASSERT_EQ(full.size(), 63u);
    for (int k = 0xA1; k <= 0xDF; k++)
        for (int mark : {0, 0xDE, 0xDF}) {
            std::string half{static_cast<char>(k)};
            std::string want = full[k - 0xA1];
            if (mark) {
                half += static_cast<char>(mark);
                want = expected_merge(k, mark, full);
            }
            std::string sjis = *conv("SHIFT_JIS", "UTF-8", want);
            std::string euc = *conv("EUC-JP", "UTF-8", want);
            std::string jis = *conv("ISO-2022-JP", "UTF-8", want);
            // EUC-JP puts the byte 0x8E before each half-width katakana, so the mark needs its
            // own.
            std::string euc_half = "\x8E" + std::string{static_cast<char>(k)};
            if (mark)
                euc_half += "\x8E" + std::string{static_cast<char>(mark)};
            std::string jis_half = "\x1b(I" + std::string{static_cast<char>(k & 0x7F)};
            if (mark)
                jis_half += static_cast<char>(mark & 0x7F);
            jis_half += "\x1b(B";
            EXPECT_EQ(hex(run(sjis2euc, half)), hex(euc)) << std::hex << k << " " << mark;
            EXPECT_EQ(hex(run(sjis2jis, half)), hex(jis)) << std::hex << k << " " << mark;
            EXPECT_EQ(hex(run(euc2sjis, euc_half)), hex(sjis)) << std::hex << k << " " << mark;
            EXPECT_EQ(hex(run(euc2jis, euc_half)), hex(jis)) << std::hex << k << " " << mark;
            EXPECT_EQ(hex(run(jis2sjis, jis_half)), hex(sjis)) << std::hex << k << " " << mark;
            EXPECT_EQ(run(jis2euc, jis_half), "") << "katakana mode is dropped in EUC-JP";
        }
}

TEST(Vendor, TableAndUserDefinedCodesInJis)
{
    struct Range {
        // A run is inclusive and adds the same offset on both sides, so it has to stop where
        // either code jumps. Shift_JIS skips trail 0x7F, and a JIS row ends at 0x7E: 0xFA80 to
        // 0xFABA are 59 codes, 0x7944 to 0x797E, and 0xFABB starts the next row at 0x7A21.
        unsigned sjis_first, sjis_last, jis_first;
    };
    const Range ranges[] = {
        {0x8790, 0x8790, 0x2262}, {0x8791, 0x8791, 0x2261}, {0x8792, 0x8792, 0x2269},
        {0x8795, 0x8795, 0x2265}, {0x8796, 0x8796, 0x225D}, {0x8797, 0x8797, 0x225C},
        {0x879A, 0x879A, 0x2268}, {0x879B, 0x879B, 0x2241}, {0x879C, 0x879C, 0x2240},
        {0xEEF9, 0xEEF9, 0x224C}, {0xFA40, 0xFA49, 0x7C71}, {0xFA4A, 0xFA53, 0x2D35},
        {0xFA54, 0xFA54, 0x224C}, {0xFA55, 0xFA57, 0x7C7C}, {0xFA58, 0xFA58, 0x2D6A},
        {0xFA59, 0xFA59, 0x2D62}, {0xFA5A, 0xFA5A, 0x2D64}, {0xFA5B, 0xFA5B, 0x2268},
        {0xFA5C, 0xFA7E, 0x7921}, {0xFA80, 0xFABA, 0x7944}, {0xFABB, 0xFAFC, 0x7A21},
        {0xFB40, 0xFB5B, 0x7A63}, {0xFB5C, 0xFB7E, 0x7B21}, {0xFB80, 0xFBBA, 0x7B44},
        {0xFBBB, 0xFBFC, 0x7C21}, {0xFC40, 0xFC4B, 0x7C63},
    };
    int pairs = 0;
    for (const Range &r : ranges)
        for (unsigned s = r.sjis_first; s <= r.sjis_last; s++, pairs++) {
            unsigned j = r.jis_first + (s - r.sjis_first);
            std::string in{static_cast<char>(s >> 8), static_cast<char>(s & 0xFF)};
            std::string want = std::string("\x1b$B") + static_cast<char>(j >> 8) +
                               static_cast<char>(j & 0xFF) + "\x1b(B";
            EXPECT_EQ(hex(run(sjis2jis, in)), hex(want)) << std::hex << s;
        }
    // Adds up the lengths of all ranges, so a mistyped bound in the table shows here.
    EXPECT_EQ(pairs, 398);
    // user-defined codes become the geta mark; other row-13 codes and the
    // NEC-selected IBM codes outside the table go by arithmetic
    EXPECT_EQ(run(sjis2jis, "\xf0\x40"), "\x1b$B\x22\x2e\x1b(B");
    EXPECT_EQ(run(sjis2jis, "\xf9\xfc"), "\x1b$B\x22\x2e\x1b(B");
    // The arithmetic for 0x8740: (0x87 - 0x81) * 2 + 0x21 = 0x2D and 0x40 - 0x1F = 0x21. Leads
    // from 0xE0 on subtract 0xC1 instead, so 0xED40 gives 0x7921.
    EXPECT_EQ(run(sjis2jis, "\x87\x40"), "\x1b$B\x2d\x21\x1b(B");
    EXPECT_EQ(run(sjis2jis, "\xed\x40"), "\x1b$B\x79\x21\x1b(B");
}

TEST(Arithmetic, PartEdgeCasesAndBadBytes)
{
    struct Row {
        Conv f;
        // Some literals are split because a hex escape takes in all hex digits that follow: \xa0
        // directly before d would be read as one escape.
        const char *in;
        const char *out;
        int result;
    };
    // For 0xF040 plain arithmetic gives (0xF0 - 0xC1) * 2 + 0x21 = 0x7F and 0x21, which with the
    // high bits set are the bytes FF A1.
    const Row rows[] = {
        {sjis2jis, "abc\x82\xa0" "d", "abc\x1b$B\x24\x22\x1b(B" "d", 0},
        {sjis2jis, "\xb6\xde\xb7\xde", "\x1b$B\x25\x2c\x25\x2e\x1b(B", 0},
        {sjis2jis, "a\x80\xa0\xfd\x82", "a", 0},                 // lone bytes dropped
        {sjis2jis, "\x82\x7f" "a", "\x7f" "a", 0},              // bad trail: lead dropped
        {sjis2euc, "\xb6\xde\xb7\xde", "\xa5\xac\xa5\xae", 0},
        {sjis2euc, "ab\x82", "ab", -2},
        {sjis2euc, "\xf0\x40", "\xff\xa1", 0},                   // arithmetic alone
        {euc2sjis, "\x8e\xb6\x8e\xde\x8e\xb7\x8e\xde", "\x83\x4b\x83\x4d", 0},
        {euc2sjis, "a\xa4", "a", 0},                             // lead alone ends it
        {euc2sjis, "\x8e" "a", "a", 0},                          // SS2 without kana
        {jis2sjis, "\x1b$B\x24\x22\x1b(B" "d", "\x82\xa0" "d", 0},
        {jis2sjis, "\x1b$B\x24", "", -2},                        // cut character
        {jis2sjis, "a\x1b", "a", -1},                            // cut escape
        {jis2sjis, "\x1b$B\x24\x22\nx", "\x82\xa0\nx", 0},       // LF ends kanji mode
        {jis2sjis, "\x1b(I\x60", "\x60", 0},                     // 0x60 is no kana
        {jis2sjis, "\x1bKx", "\x1bKx", 0},                       // unknown escape copied
        {jis2euc, "\x1b$B\x24\x22\rx", "\xa4\xa2\rx", 0},        // CR ends it in jis2euc
        {jis2euc, "a\x1b$", "a", -1},
    };
    for (const Row &r : rows) {
        int result;
        EXPECT_EQ(hex(run(r.f, r.in, &result)), hex(r.out)) << hex(r.in);
        EXPECT_EQ(result, r.result) << hex(r.in);
    }
}

TEST(Arithmetic, RoomIsCheckedBeforeEachCharacter)
{
    char out[8];
    // The letter, one pair and the NUL fill the four bytes, so the second pair is refused. With
    // three bytes, in the next call, even the first pair has no room.
    EXPECT_EQ(sjis2euc("a\x82\xa0\x82\xa2\x82\xa4\x82\xa6", out, 4), -1);
    EXPECT_EQ(std::string(out), "a\xa4\xa2");
    EXPECT_EQ(sjis2euc("a\x82\xa0", out, 3), -1);
    EXPECT_EQ(std::string(out), "a");
    // a cut JIS text still returns to ASCII
    EXPECT_EQ(sjis2jis("\x82\xa0\x82\xa2", out, 8), -1);
    EXPECT_EQ(std::string(out), "");
    char nine[9];
    // Nine bytes are both escapes, one character and the NUL. The closing escape must be reserved
    // before a character is written, or the cut text would stay in kanji mode.
    EXPECT_EQ(sjis2jis("\x82\xa0\x82\xa2", nine, 9), -1);
    EXPECT_EQ(std::string(nine), "\x1b$B\x24\x22\x1b(B");
    // an EUC-JP error text cut to 254 bytes of Shift_JIS ends on a character
    std::string euc(300, '\0');
    for (size_t i = 0; i < euc.size(); i += 2) {
        euc[i] = '\xa4';
        euc[i + 1] = '\xa2';
    }
    // The leading letter moves the pairs to odd offsets, so the limit of 254 bytes falls inside
    // one: 1 + 126 * 2 = 253 bytes fit, and the next pair would need 255.
    euc = "x" + euc;
    char page[255];
    EXPECT_EQ(euc2sjis(euc.c_str(), page, sizeof page), -1);
    EXPECT_EQ(strlen(page), 253u);
    EXPECT_EQ(std::string(page + 251), "\x82\xa0");
}

// Every code that CP932 maps: 6879 JIS X 0208, NEC row 13, NEC-selected
// IBM, IBM and user-defined.
std::vector<std::string> cp932_codes()
{
    std::vector<std::string> v;
    for (int lead = 0x81; lead <= 0xFC; lead++) {
        // The bytes between the two lead ranges are not lead bytes; half-width katakana are single
        // bytes there.
        if (lead > 0x9F && lead < 0xE0)
            continue;
        for (int trail = 0x40; trail <= 0xFC; trail++) {
            if (trail == 0x7F)
                continue;
            std::string s{static_cast<char>(lead), static_cast<char>(trail)};
            if (conv("UCS-2LE", "CP932", s))
                v.push_back(s);
        }
    }
    return v;
}

TEST(Unicode, EveryCp932CodeAgreesWithIconv)
{
    auto codes = cp932_codes();
    ASSERT_EQ(codes.size(), 9604u);
    for (const std::string &s : codes) {
        std::string ucs = *conv("UCS-2LE", "CP932", s);
        char out[8] = {};
        ASSERT_EQ(sjis2ucs(s.c_str(), out), 2) << hex(s);
        // The length is given because UCS-2LE text may contain zero bytes and sjis2ucs writes no
        // terminator.
        EXPECT_EQ(hex(std::string(out, 2)), hex(ucs)) << hex(s);
        // back: the one code that CP932 writes for that character
        std::string back = *conv("CP932", "UCS-2LE", ucs);
        // Vendor codes such as 0x8790 share their Unicode character with a JIS X 0208 code, so the
        // way back is compared with iconv's choice and not with s.
        EXPECT_EQ(ucs2sjis(ucs.data(), 2, out, sizeof out), static_cast<int>(back.size())) << hex(s);
        EXPECT_EQ(hex(out), hex(back)) << hex(s);
        std::string utf8 = *conv("UTF-8", "CP932", s);
        char u[16];
        EXPECT_EQ(sjis2utf8(s.c_str(), u), static_cast<int>(utf8.size())) << hex(s);
        EXPECT_EQ(hex(u), hex(utf8)) << hex(s);
        EXPECT_EQ(utf82sjis(utf8.c_str(), out, sizeof out), static_cast<int>(back.size())) << hex(s);
        EXPECT_EQ(hex(out), hex(back)) << hex(s);
    }
}

TEST(Unicode, WindowsCodePointsAndVendorCharacters)
{
    struct Row {
        const char *sjis;
        unsigned ucs;
    };
    const Row rows[] = {
        {"\x81\x60", 0xFF5E}, {"\x81\x61", 0x2225}, {"\x81\x7c", 0xFF0D}, {"\x81\x91", 0xFFE0},
        {"\x81\x92", 0xFFE1}, {"\x81\xca", 0xFFE2}, {"\x87\x40", 0x2460}, {"\x87\x54", 0x2160},
        {"\x87\x8d", 0x337E}, {"\xf0\x40", 0xE000}, {"\xf9\xfc", 0xE757}, {"\xfa\x40", 0x2170},
    };
    for (const Row &r : rows) {
        // Two bytes are enough, since sjis2ucs adds no NUL.
        char out[2];
        ASSERT_EQ(sjis2ucs(r.sjis, out), 2);
        EXPECT_EQ(static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8, r.ucs)
            << hex(r.sjis);
    }
    // writing takes both forms of the six
    const unsigned unix_forms[] = {0x301C, 0x2016, 0x2212, 0x00A2, 0x00A3, 0x00AC};
    // Listed in the order of unix_forms, as the loop pairs them by index.
    const char *sjis[] = {"\x81\x60", "\x81\x61", "\x81\x7c", "\x81\x91", "\x81\x92", "\x81\xca"};
    for (int i = 0; i < 6; i++) {
        char in[2] = {static_cast<char>(unix_forms[i] & 0xFF), static_cast<char>(unix_forms[i] >> 8)};
        char out[4];
        EXPECT_EQ(ucs2sjis(in, 2, out, sizeof out), 2);
        EXPECT_EQ(hex(out), hex(sjis[i]));
    }
    char pair[4] = {'\x1c', '\x30', '\x5e', '\xff'};
    // The pair is U+301C and U+FF5E. This call changes the first and leaves the second, which
    // already has its Windows form; the call back then turns both into U+301C. The two functions
    // therefore do not undo each other on mixed text.
    linux2windows(pair, 4);
    EXPECT_EQ(hex(std::string(pair, 4)), "5EFF5EFF");
    windows2linux(pair, 4);
    EXPECT_EQ(hex(std::string(pair, 4)), "1C301C30");
}

TEST(Unicode, Utf8EdgeCases)
{
    struct Row {
        // Bad sequences and line ends are dropped while decoding. The last row is different:
        // U+2603 decodes well, iconv then stops at it, and utf82sjis steps over its two bytes and
        // goes on.
        const char *utf8;
        const char *sjis;
    };
    const Row rows[] = {
        {"a\r\nb", "ab"},                                  // line ends dropped
        {"\xe3\x81\x82\xe3\x81", "\x82\xa0"},              // sequence cut by the end
        {"\xe3\x81" "a", "a"},                             // cut by ASCII: ASCII kept
        {"\xc0\xbc" "x", "x"},                             // overlong '<' refused
        {"\xf0\x9f\x98\x80" "x", "x"},                     // outside the BMP
        {"\x80\xbf" "x", "x"},                             // stray continuations
        {"\xed\xa0\x80" "x", "x"},                         // surrogate
        {"\xe2\x98\x83" "x", "x"},                         // no Shift_JIS form
    };
    for (const Row &r : rows) {
        char out[32];
        EXPECT_EQ(utf82sjis(r.utf8, out, sizeof out), static_cast<int>(strlen(r.sjis))) << hex(r.utf8);
        EXPECT_EQ(hex(out), hex(r.sjis)) << hex(r.utf8);
    }
    char out[4];
    // utf82sjis compares outsize with the length of the input before converting. Two kana of three
    // bytes each are thus refused at outsize 5, although their four bytes and the NUL would fit.
    EXPECT_EQ(utf82sjis("abcdefgh", out, sizeof out), -1);
    EXPECT_EQ(std::string(out), "");
    // One byte over the 600 that sjis2utf8 accepts.
    std::string long_text(601, 'a');
    char big[1024];
    EXPECT_EQ(sjis2utf8(long_text.c_str(), big), -1);
    // Four bytes remain: the letter and the three of U+3042. CR, LF and the katakana byte 0xB1 are
    // dropped, and the last 0x82 is a lead byte without a trail.
    EXPECT_EQ(sjis2utf8("a\r\n\xb1\x82\xa0\x82", big), 4);
    EXPECT_EQ(std::string(big), "a\xe3\x81\x82");
}

TEST(FolderNames, AgreeWithIconvUtf7Imap)
{
    struct Row {
        const char *utf8;
        // A null pointer means that the expected name comes from iconv. In the first row U+65E5
        // U+672C are the bytes 65 E5 67 2C, high byte first, whose 32 bits take six characters,
        // ZeVnLA.
        const char *mutf7;
    };
    const Row rows[] = {
        {"日本", "&ZeVnLA-"},
        {"A&B", "A&-B"},
        {"受信箱/2026年", nullptr},
    };
    for (const Row &r : rows) {
        std::string sjis = *conv("CP932", "UTF-8", r.utf8);
        std::string want = r.mutf7 ? r.mutf7 : *conv("UTF-7-IMAP", "UTF-8", r.utf8);
        char out[64];
        EXPECT_EQ(sjis2mutf7(sjis.c_str(), out, sizeof out), 0);
        EXPECT_EQ(std::string(out), want);
    }
    // every CP932 code, 64 to a name with ASCII between runs
    auto codes = cp932_codes();
    for (size_t i = 0; i < codes.size(); i += 64) {
        // The literal ampersand, written as "&-", stands directly before an encoded run, where the
        // two are easiest to confuse.
        std::string sjis = "x&";
        // The second bound serves the last name: 9604 codes make 150 names of 64 and one of 4.
        for (size_t k = i; k < codes.size() && k < i + 64; k++) {
            sjis += codes[k];
            if (k % 16 == 15)
                sjis += "-.";
        }
        std::string want = *conv("UTF-7-IMAP", "CP932", sjis);
        char out[2048];
        ASSERT_EQ(sjis2mutf7(sjis.c_str(), out, sizeof out), 0) << i;
        EXPECT_EQ(std::string(out), want) << i;
        char back[1024];
        ASSERT_EQ(mutf72sjis(out, back, sizeof back), 0) << i;
        // Compared with iconv's own decoding and not with sjis, because codes that share a Unicode
        // character do not come back as they were.
        EXPECT_EQ(hex(back), hex(*conv("CP932", "UTF-7-IMAP", want))) << i;
    }
}

TEST(FolderNames, EdgeCases)
{
    char out[64];
    EXPECT_EQ(sjis2mutf7("a\x01" "b", out, sizeof out), -2);
    EXPECT_EQ(std::string(out), "a");
    EXPECT_EQ(sjis2mutf7("a\xb1\xb2" "b", out, sizeof out), 0);   // kana-only run: nothing
    EXPECT_EQ(std::string(out), "ab");
    // The name has eight characters, so nine bytes with the NUL are the smallest room that works;
    // the call with eight fails.
    EXPECT_EQ(sjis2mutf7("\x93\xfa\x96\x7b", out, 9), 0);
    EXPECT_EQ(std::string(out), "&ZeVnLA-");
    EXPECT_EQ(sjis2mutf7("\x93\xfa\x96\x7b", out, 8), -1);
    EXPECT_EQ(sjis2mutf7("\x93", out, sizeof out), -2);
    EXPECT_EQ(sjis2mutf7("\x85\x40", out, sizeof out), -2);     // no Unicode form

    EXPECT_EQ(mutf72sjis("a&-b&ZeVnLA-c", out, sizeof out), 0);
    EXPECT_EQ(hex(out), hex("a&b\x93\xfa\x96\x7b" "c"));
    EXPECT_EQ(mutf72sjis("a&ZeVn", out, sizeof out), 0);          // unclosed '&' dropped
    EXPECT_EQ(std::string(out), "aZeVn");
    EXPECT_EQ(mutf72sjis("&Ze/n-", out, sizeof out), -2);         // '/' is not in the alphabet
    EXPECT_EQ(mutf72sjis("a&ZeVnLA-", out, 4), -1);

    char b[16];
    // Two bytes are 16 bits and give three characters without padding: FF FE splits into 63, 63
    // and 56, written as comma, comma and 4.
    EXPECT_EQ(mbencode("\xff\xfe", 2, b, sizeof b), 3);
    EXPECT_EQ(std::string(b), ",,4");
    EXPECT_EQ(mbencode("\xfb\xef", 2, b, sizeof b), 3);
    EXPECT_EQ(std::string(b), "++8");
    EXPECT_EQ(mbencode("\xff\xff\xff", 3, b, sizeof b), 4);
    EXPECT_EQ(std::string(b), ",,,,");
    // Four bytes encode to six characters, and the NUL would be the seventh.
    EXPECT_EQ(mbencode("abcd", 4, b, 6), -1);
    EXPECT_EQ(mbdecode(",,,,", b, sizeof b), 3);
    EXPECT_EQ(mbdecode("YQ", b, sizeof b), 1);
    EXPECT_EQ(mbdecode("YWI", b, sizeof b), 2);
    // A single character carries six bits, less than one byte, so it cannot end a text.
    EXPECT_EQ(mbdecode("Y", b, sizeof b), -2);
    EXPECT_EQ(mbdecode("YQ==", b, sizeof b), -2);
    EXPECT_EQ(mbdecode("YWJj", b, 2), -1);
}

/* The list archive's plain "SJIS" step: no exchange of the six code
 * points, so the wave dash has its system form and the full-width tilde,
 * parallel and minus none; U+FFE0 (cent) converts on this C library. */
TEST(FolderNames, PlainSjisStepOfTheListArchive)
{
    // The setting is global to the process, so it is put back at the end. The checks in between
    // are EXPECT and not ASSERT, which would leave the function before that and change the step
    // for later tests.
    const char *saved = jconv_ucs_sjis;
    jconv_ucs_sjis = "SJIS";
    char out[32];
    struct {
        const char *name;
        int result;
        // Null where the conversion fails, as the output is not compared then.
        const char *want;
    } rows[] = {
        {"&MBw-", 0, "\x81\x60"},     // U+301C
        {"&AKI-", 0, "\x81\x91"},     // U+00A2
        {"&,+A-", 0, "\x81\x91"},     // U+FFE0
        {"&,14-", -2, nullptr},       // U+FF5E
        {"&IiU-", -2, nullptr},       // U+2225
        {"&,w0-", -2, nullptr},       // U+FF0D
    };
    for (auto &r : rows) {
        EXPECT_EQ(mutf72sjis(r.name, out, sizeof out), r.result) << r.name;
        if (r.want)
            EXPECT_EQ(hex(out), hex(r.want)) << r.name;
    }
    jconv_ucs_sjis = saved;
    // The name that failed above converts again at once, because the setting is read anew on each
    // call.
    EXPECT_EQ(mutf72sjis("&,14-", out, sizeof out), 0) << "the runtime's CP932 step takes it";
}

}  // namespace
