// Shift_JIS to EUC-JP: arithmetic, half-width katakana with their marks, room.
#include "jconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
    const char *sjis;
    const char *euc;
    int result;
};

TEST(Sjis2Euc, Table)
{
    const Row rows[] = {
        {"abc", "abc", 0},
        {"\x82\xa0", "\xa4\xa2", 0},                       // A (hiragana)
        {"\x88\x9f", "\xb0\xa1", 0},                       // first kanji of level 1
        {"\x81\x60", "\xa1\xc1", 0},                       // wave dash
        {"\xb6\xde\xb7\xde", "\xa5\xac\xa5\xae", 0},       // half-width GA GI
        {"\xca\xdf", "\xa5\xd1", 0},                       // half-width PA
        {"\xb3\xde", "\xa5\xf4", 0},                       // half-width VU
        {"\xb1\xde", "\xa5\xa2\xa1\xab", 0},               // A + separate mark
        {"\xa1", "\xa1\xa3", 0},                           // ideographic full stop
        {"ab\x82", "ab", -2},                              // ends after a lead byte
    };
    for (const Row &r : rows) {
        char out[64];
        EXPECT_EQ(sjis2euc(r.sjis, out, sizeof out), r.result) << r.sjis;
        EXPECT_EQ(std::string(out), std::string(r.euc)) << r.sjis;
    }
}

TEST(Sjis2Euc, RoomIsCheckedBeforeEachCharacter)
{
    char out[4];
    EXPECT_EQ(sjis2euc("a\x82\xa0\x82\xa2", out, sizeof out), -1);
    EXPECT_EQ(std::string(out), "a\xa4\xa2");
    char small[3];
    EXPECT_EQ(sjis2euc("a\x82\xa0", small, sizeof small), -1);
    EXPECT_EQ(std::string(small), "a");
}

}  // namespace
