// Base64, "B" and "Q" decoding, MD5 and HMAC-MD5 against published vectors,
// and the buffer rules of the encoder.
#include "rt_test.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The high half of each byte comes first, so 0xd4 becomes "d4" as in the published digests.
std::string hex(const unsigned char *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// For the 80-digit text each update gets 40 bytes, so the first 64-byte block is completed only by
// the second. For "a" the half is 0 and the first update is empty.
std::string md5_hex(const std::string &text)
{
    RFC_MD5_CTX c;
    RFC_MD5Init(&c);
    // Fed in two pieces so that the buffering across updates is exercised.
    size_t half = text.size() / 2;
    RFC_MD5Update(&c, reinterpret_cast<const unsigned char *>(text.data()), half);
    RFC_MD5Update(&c, reinterpret_cast<const unsigned char *>(text.data()) + half,
                  text.size() - half);
    unsigned char d[16];
    RFC_MD5Final(d, &c);
    return hex(d, 16);
}

// The log is emptied before each test, so the exact lists of messages compared below hold only
// that test's entries.
class Codec : public ::testing::Test {
protected:
    void SetUp() override { rt::clear_log(); }
};

TEST_F(Codec, Base64MatchesRfc4648Vectors)
{
    // The lengths 0 to 6 cover each remainder modulo 3, hence two, one and no padding characters.
    struct {
        const char *plain, *encoded;
    } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
    for (const auto &r : rows) {
        char out[64];
        ASSERT_EQ(base64_encode(r.plain, out, sizeof out), 0) << r.plain;
        EXPECT_STREQ(out, r.encoded);
        char back[64];
        ASSERT_EQ(base64_decode(r.encoded, back), 0) << r.encoded;
        EXPECT_STREQ(back, r.plain);
        char b[64];
        int n = bdecode(r.encoded, b, sizeof b);
        // bdecode reports a byte count, and the comparison uses it. A negative result becomes
        // length 0, as it would otherwise turn into a huge string size.
        EXPECT_EQ(std::string(b, n > 0 ? n : 0), r.plain);
    }
}

TEST_F(Codec, Base64EncoderNeedsRoomForAnotherGroupAfterEachFullGroup)
{
    char out[16];
    // "ab" is a partial group and fits in 5 bytes: four characters and the terminator. "abc" is a
    // full group and is refused with the same 5 bytes, while 9 leave room for a further group and
    // the terminator.
    EXPECT_EQ(base64_encode("ab", out, 5), 0);
    EXPECT_STREQ(out, "YWI=");
    EXPECT_EQ(base64_encode("abc", out, 5), -1);
    EXPECT_EQ(base64_encode("abc", out, 9), 0);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(base64_encode("abcd", out, 4), -1);   // nothing written past the buffer
    // The zero bytes would end a C string, so base64_encode2 takes the length. Five bytes make one
    // full group and a rest of two, hence eight characters with one "=".
    const char plain[] = {'\0', 'u', '\0', 'p', 'w'};
    EXPECT_EQ(base64_encode2(plain, sizeof plain, out, sizeof out), 0);
    EXPECT_STREQ(out, "AHUAcHc=");
    EXPECT_EQ(base64_encode2(plain, 3, out, 5), -1);
    // The two refused base64_encode calls log number 41 each, and the refused base64_encode2 call
    // logs 42.
    EXPECT_EQ(rt::log_texts(41), std::vector<std::string>(2, "String Too Long in Base64 Encode"));
    EXPECT_EQ(rt::log_texts(42), std::vector<std::string>{"String Too Long in Base64 Encode"});
}

TEST_F(Codec, Base64DecoderStopsAtPaddingAndNamesTheBadPosition)
{
    char out[64];
    // The "=" in third place ends decoding without an error, and the "j" after it has no effect. Y
    // and W are 24 and 22, which give the single byte 97, "a".
    EXPECT_EQ(base64_decode("YW=j", out), 0);
    EXPECT_STREQ(out, "a");
    // The numbers tell where a group broke: 43, 45, 47 and 49 for a bad first to fourth character,
    // 44, 46 and 48 for input ending after one, two or three. The last row fails on the first
    // character of its second group, so it is 43 again.
    struct {
        const char *in;
        int msgno;
    } bad[] = {{"*WJj", 43}, {"Y", 44}, {"Y*Jj", 45}, {"YW", 46},
               {"YW*j", 47}, {"YWJ", 48}, {"YWJ*", 49}, {"YWJj\xc3", 43}};
    for (const auto &b : bad) {
        rt::clear_log();
        EXPECT_EQ(base64_decode(b.in, out), -1) << b.in;
        EXPECT_EQ(rt::log_texts(b.msgno),
                  std::vector<std::string>{"Illegal Character in Base64 Decode"})
            << b.in;
    }
}

TEST_F(Codec, EncodedWordDecoders)
{
    // A result of zero or more is the number of bytes decoded, -1 means the output limit n was too
    // small and -2 malformed input. In "a=3Db_c" the escape yields "=" while "_" yields a blank.
    // The soft line break row ends at the break with 2 bytes, without "cd".
    struct {
        int (*fn)(const char *, char *, int);
        const char *in;
        int n;
        int result;
        const char *out;
    } rows[] = {
        // the examples of RFC 2047
        {qdecode, "Keld_J=F8rn_Simonsen", 64, 18, "Keld J\xf8rn Simonsen"},
        {qdecode, "Andr=E9", 64, 5, "Andr\xe9"},
        {bdecode, "SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=", 64, 23, "If you can read this yo"},
        {bdecode, "dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==", 64, 25, "u understand the example."},
        {qdecode, "a=3Db_c", 64, 5, "a=b c"},
        {qdecode, "a=3", 64, -2, ""},
        {qdecode, "a=zz", 64, -2, ""},
        {qdecode, "abc", 2, -1, ""},
        {qdecode, "ab=\r\ncd", 64, 2, "ab"},
        {qdecode, "=E3=81=82", 64, 3, "\xe3\x81\x82"},
        {bdecode, "GyRCJCIbKEI=", 64, 8, "\x1b$B$\"\x1b(B"},
        {bdecode, "YWJj", 2, -1, ""},
        {bdecode, "YW*j", 64, -2, ""},
        {bdecode, "YWJjZ", 64, -2, ""},
    };
    for (const auto &r : rows) {
        char out[64] = {};
        int got = r.fn(r.in, out, r.n);
        EXPECT_EQ(got, r.result) << r.in;
        // After a failure only the code is checked, not what is left in the buffer.
        if (got >= 0) {
            EXPECT_EQ(std::string(out, got), r.out) << r.in;
        }
    }
}

TEST_F(Codec, Md5MatchesRfc1321TestSuite)
{
    // The 62-character row leaves no room in its block for the padding byte and the 8-byte length,
    // so a second block is needed. The 80-digit row is longer than one block by itself.
    struct {
        std::string text;
        const char *digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {[] {
             std::string s;
             for (int i = 0; i < 8; i++)
                 s += "1234567890";
             return s;
         }(),
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(md5_hex(r.text), r.digest) << r.text;
}

TEST_F(Codec, HmacMd5MatchesRfc2104AndLongKeyVectors)
{
    struct {
        std::string key, text;
        const char *digest;
    } rows[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        // keys longer than 64 bytes are hashed first (RFC 2202, case 6)
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const auto &r : rows) {
        unsigned char d[16];
        // The text comes before the key. Both pairs have the same types, so swapping them would
        // still compile and only change the digest.
        hmac_md5(reinterpret_cast<const unsigned char *>(r.text.data()), r.text.size(),
                 reinterpret_cast<const unsigned char *>(r.key.data()), r.key.size(), d);
        EXPECT_EQ(hex(d, 16), r.digest);
    }
}

TEST_F(Codec, MailDateIsLocalTimeWithItsZonesOffset)
{
    // Each zone's own offset at that moment; Tokyo's bytes are those of old.
    const char *saved = getenv("TZ");
    // The value is copied at once, because the setenv calls below may invalidate the pointer from
    // getenv.
    std::string old = saved != nullptr ? saved : "";
    // The zones cover an offset ahead of UTC, none, one behind that changes with summer time, and
    // one with a half hour.
    for (const char *tz : {"Asia/Tokyo", "UTC", "America/New_York", "Asia/Kolkata"}) {
        SCOPED_TRACE(tz);
        ASSERT_EQ(setenv("TZ", tz, 1), 0);
        // localtime_r need not look at TZ by itself, so the change is made effective here.
        tzset();
        auto expected = [](time_t t) {
            // Fixed English names keep the expected text independent of the locale, which
            // strftime's own day and month names would follow.
            static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
            static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            struct tm tm;
            localtime_r(&t, &tm);
            char zone[8], out[64];
            strftime(zone, sizeof zone, "%z", &tm);
            snprintf(out, sizeof out, "%s, %d %s %04d %02d:%02d:%02d %s", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
            return std::string(out);
        };
        char buf[32];
        // The second may change while maildate runs, so the time is taken on both sides and either
        // text is accepted.
        time_t before = time(nullptr);
        std::string d = maildate(buf);
        time_t after = time(nullptr);
        EXPECT_TRUE(d == expected(before) || d == expected(after)) << d;
        if (strcmp(tz, "Asia/Tokyo") == 0) {
            EXPECT_EQ(d.substr(d.size() - 6), " +0900");
        }
    }
    // saved now only tells whether TZ was set at all; its text comes from the copy. The final
    // tzset gives later tests the restored zone.
    if (saved != nullptr)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
