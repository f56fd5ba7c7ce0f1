// Message ranges of get, push and summary over an archive index, their
// batches and short forms, and the summary's date and width cut.
#include "mlfile.h"
#include "mlmbx.h"
#include "mlrange.h"
#include "mlreply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An archive index holding the given numbers and sizes.
struct Archive {
    // Record 0 describes the archive and the messages follow from record 1. f.idx and m.folp point
    // into this object, so a copied Archive would still refer to the original.
    std::vector<mbx_index> idx;
    folder f{};
    MCT m{};
    Archive(const std::vector<uint32_t> &uids, const std::vector<uint32_t> &sizes = {})
    {
        // The next number is one above the last, or 1 for an empty archive; the third field counts
        // the records including this one. Numbers 3 and 5 give a next number of 6 and a count of
        // 3.
        idx.push_back({uids.empty() ? 1 : uids.back() + 1, 0,
                       static_cast<uint32_t>(uids.size() + 1), 0});
        for (size_t i = 0; i < uids.size(); i++)
            idx.push_back({uids[i], 0x20, 10, i < sizes.size() ? sizes[i] : 100});
        // Set after the last push_back, because a growing vector moves its records and would leave
        // this pointer stale.
        f.idx = idx.data();
        m.folp = &f;
        ml_default_mlit(&m.loc_mlit);
        strcpy(m.mlname, "team");
    }
    // The numbers the text names, in ascending order.
    std::vector<uint32_t> set(const char *text)
    {
        // conv_argstr allocates the map and the caller frees it. A refused text gives 999999, a
        // number no test expects, so it can't pass for an empty set.
        unsigned char *map = nullptr;
        size_t len = 0;
        if (conv_argstr(&m, text, &map, &len) != 0)
            return {999999};
        std::vector<uint32_t> out;
        // Walks the bits from the lowest of the first byte. Bit 0 stands for the lowest number of
        // the archive, so the result comes out ascending.
        for (size_t b = 0; b < len; b++)
            for (int bit = 0; bit < 8; bit++)
                if (map[b] & (1u << bit))
                    out.push_back(bit_to_id(&m, b, bit));
        free(map);
        return out;
    }
};

std::vector<uint32_t> span(uint32_t a, uint32_t b)
{
    std::vector<uint32_t> v;
    for (uint32_t i = a; i <= b; i++)
        v.push_back(i);
    return v;
}

} // namespace

// White space and line ends go wherever they stand. correct_argstr works in place, hence the copy
// into a writable buffer.
TEST(MlRange, Normalising)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {" 1 - 5 , 8 ", "1-5,8"}, {"\t3-\r\n", "3-"}, {"all", "all"},
        {"1 ,\t2", "1,2"},         {"", ""},          {"  \r\n", ""},
    };
    for (auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        correct_argstr(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

// "all" in either case or "*" stands for the whole span and swallows what else is listed, as
// "1,ALL" shows; "allx" is no match. An empty archive has no span and gives an empty text.
TEST(MlRange, ExpandingAll)
{
    Archive a(span(101, 250)), empty({});
    char buf[4096], text[64];
    struct Case {
        Archive *arch;
        const char *in, *out;
    } cases[] = {
        {&a, "all", "101-250"}, {&a, "1,ALL", "101-250"}, {&a, "*", "101-250"},
        {&a, "1-5", "1-5"},     {&a, "allx", "allx"},     {&empty, "*", ""},
    };
    for (auto &c : cases) {
        strcpy(text, c.in);
        EXPECT_STREQ(expand_argstr(&c.arch->f, text, buf, sizeof buf), c.out) << c.in;
    }
    strcpy(text, "all");
    // "101-250" needs 8 bytes with its terminator and the size given is 4.
    EXPECT_STREQ(expand_argstr(&a.f, text, buf, 4), "all");   // no room: unchanged
}

// Numbers outside the archive are dropped without failing the rest, reversed ends are swapped, and
// a value too big for 32 bits or a non-number is skipped. An open end reads as "up to": "3-" gives
// 1 to 3.
TEST(MlRange, NumberSets)
{
    Archive a(span(1, 10));
    EXPECT_EQ(a.set("8-5"), span(5, 8));
    EXPECT_EQ(a.set("0,11,3"), std::vector<uint32_t>{3});
    EXPECT_EQ(a.set("3-"), span(1, 3));
    EXPECT_EQ(a.set("1-4294967295"), span(1, 10));
    EXPECT_EQ(a.set("99999999999,2"), std::vector<uint32_t>{2});
    EXPECT_EQ(a.set("x,  4"), std::vector<uint32_t>{4});
    Archive b(span(101, 250));
    EXPECT_EQ(b.set("1-102,250,251"), (std::vector<uint32_t>{101, 102, 250}));
    Archive empty({});
    EXPECT_EQ(empty.set("1-5"), std::vector<uint32_t>{});
    uint8_t map[2] = {};
    // The archive starts at 101, so 120 is bit 19, in the third byte, while the map given has one.
    // The 0 in the next check lies below the first number.
    EXPECT_EQ(id_to_bit(&b.m, map, 1, 120), -1);   // beyond the map given
    EXPECT_EQ(id_to_bit(&b.m, map, 2, 0), -1);
}

// A run of three or more becomes a range, while two neighbours stay a list. "1-3" needs 4 bytes
// with its terminator; with 3 the input comes back unchanged.
TEST(MlRange, ShortForm)
{
    struct Case {
        const char *in, *out;
        size_t size;
    } cases[] = {
        {"1 2 3 5 7 8", "1-3,5,7,8", 64}, {"4 5 6 7", "4-7", 64}, {"1 2", "1,2", 64},
        {"5", "5", 64},                   {"1 2 3", "1-3", 4},    {"1 2 3", "1 2 3", 3},
    };
    for (auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(short_argstr(c.in, buf, c.size), c.out) << c.in;
    }
}

// A batch is closed when the next message would take it past 102400 bytes: 102300 + 100 still fits
// exactly, one byte more starts a new batch. A message larger than that goes alone, and the order
// is kept. found is a flag, 1 however many batches there were.
TEST(MlRange, Batches)
{
    struct Case {
        std::vector<uint32_t> sizes;
        std::vector<std::string> batches;
    } cases[] = {
        {{70000, 40000, 10000}, {"1", "2 3"}},
        {{200000, 100, 100}, {"1", "2 3"}},
        {{100, 200000, 100}, {"1", "2", "3"}},
        {{102300, 100, 1}, {"1 2", "3"}},
    };
    for (auto &c : cases) {
        Archive a(span(1, 3), c.sizes);
        std::vector<std::string> got;
        int found = 0;
        unsigned char map[1] = {0x7};
        ASSERT_EQ(ml_batches(&a.m, map, 1, &found,
                             [](MCT *, const char *n, void *arg) {
                                 // The callback is a plain function pointer and can't capture, so
                                 // the result vector travels through the void argument.
                                 static_cast<std::vector<std::string> *>(arg)->push_back(n);
                                 return 0;
                             },
                             &got),
                  0);
        EXPECT_EQ(got, c.batches);
        EXPECT_EQ(found, 1);
    }
    // Numbers without a message are skipped; none found at all.
    Archive holes({2, 4});
    unsigned char map[1] = {0x5};   // 2 and 4 of the span 2..4
    std::vector<std::string> got;
    int found = 0;
    auto keep = [](MCT *, const char *n, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(n);
        return 0;
    };
    ml_batches(&holes.m, map, 1, &found, keep, &got);
    EXPECT_EQ(got, std::vector<std::string>{"2 4"});
    unsigned char none[1] = {0x2};   // 3: no message
    got.clear();
    // found is not cleared before this call, so the 0 expected below relies on ml_batches writing
    // it.
    ml_batches(&holes.m, none, 1, &found, keep, &got);
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(got.empty());
}

// The results are positions in the index, not message numbers: with 3, 5, 7 and 9 stored, "4-8"
// covers 5 and 7, positions 2 and 3. "last:" is cut to what exists, and last:0 still gives one
// message. A valid range without messages succeeds with first 1 and last 0, while a single number
// is refused.
TEST(MlSummary, Ranges)
{
    Archive a({3, 5, 7, 9});
    struct Case {
        const char *arg;
        int rc;
        long first, last;
    } cases[] = {
        {"", -1, 0, 0},        {"  ", -1, 0, 0},      {"all", 0, 1, 4},     {"*", 0, 1, 4},
        {"last:0", 0, 4, 4},   {"LAST: 2", 0, 3, 4},  {"last:9", 0, 1, 4},  {"last:", -1, 0, 0},
        {"4-8", 0, 2, 3},      {"8-4", 0, 2, 3},      {"10-12", 0, 1, 0},   {"1-2", 0, 1, 0},
        {"x", -1, 0, 0},       {"5", -1, 0, 0},       {"5-", -1, 0, 0},     {"5-7x", 0, 2, 3},
    };
    for (auto &c : cases) {
        long first = -9, last = -9;
        ASSERT_EQ(summconv_argstr(c.arg, &a.f, &first, &last), c.rc) << c.arg;
        if (c.rc == 0) {
            EXPECT_EQ(first, c.first) << c.arg;
            EXPECT_EQ(last, c.last) << c.arg;
        }
    }
    Archive empty({});
    long first = -9, last = -9;
    // An empty archive gives 0 and 0 here, not the 1 and 0 of a range that hits nothing.
    EXPECT_EQ(summconv_argstr("all", &empty.f, &first, &last), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
}

// Date and time are rearranged as written: the zone is not applied, seconds are dropped and a
// two-digit year stays so. A text without seconds or with an unknown month comes back as it was.
TEST(MlSummary, Dates)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Tue, 1 Dec 2026 09:05:00 +0900", "2026/12/01 09:05"},
        {"1 dec 2026 23:59:59", "2026/12/01 23:59"},
        {"Wed,  31  Jan   99 7:3:1 GMT", "99/01/31 07:03"},
        {"Tue, 1 Dec 2026 09:05 +0900", "Tue, 1 Dec 2026 09:05 +0900"},
        {"Tue, 1 Foo 2026 09:05:00", "Tue, 1 Foo 2026 09:05:00"},
        {"", ""},
    };
    for (auto &c : cases) {
        char buf[128];
        datestr(c.in, buf, sizeof buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

// The width counts columns, while cut is a byte offset that includes escape sequences. The return
// value is -1 when nothing needs cutting, otherwise it tells the character set in force at the
// cut.
TEST(MlSummary, WidthCut)
{
    int cut = -1;
    EXPECT_EQ(sprtjis("short", 42, 0, &cut), -1);
    std::string ascii(50, 'a');
    EXPECT_EQ(sprtjis(ascii.c_str(), 42, 0, &cut), 0);
    EXPECT_EQ(cut, 42);
    std::string kanji = "\x1b$B" + std::string(60, '0') + "\x1b(B";
    EXPECT_EQ(sprtjis(kanji.c_str(), 42, 0, &cut), 1);
    // 21 double-width characters fill 42 columns in 42 bytes, and the 3-byte escape in front makes
    // 45.
    EXPECT_EQ(cut, 45);
    EXPECT_EQ(sprtjis(("x" + kanji).c_str(), 42, 0, &cut), 1);
    // The x leaves 41 columns, room for 20 characters: 1 + 3 + 40 = 44.
    EXPECT_EQ(cut, 44);   // the straddling character is cut before
    std::string old = "ab\x1b$@" + std::string(60, '0');
    EXPECT_EQ(sprtjis(old.c_str(), 42, 0, &cut), 2);
    EXPECT_EQ(cut, 5 + 40);
}
