// Password forms: DES crypt and MD5-crypt against known vectors, the salts
// of new hashes (also made on many threads at once), checking by the stored
// form, and the reversible encoding at its limits.
#include "dirlink.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

namespace {

class Passwd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testdir::make_root("zadpasswd");
        zad_conf_init(nullptr);   // no zad.conf: prepares the log handle only
    }
};

bool alnum(std::string_view s)
{
    for (char c : s) {
        if (!isalnum((unsigned char)c))
            return false;
    }
    return true;
}

TEST_F(Passwd, CheckShadowPasswdByStoredForm)
{
    struct Row { const char *plain, *stored; bool match; } rows[] = {
        {"pw", "{CRYPT}abzlUXK5ed5rs", true},
        {"pw", "{crypt}abzlUXK5ed5rs", true},
        {"pW", "{CRYPT}abzlUXK5ed5rs", false},
        {"alicepw1", "{CRYPT}XadbichaepwJw", true},
        {"alicepw1 and more", "{CRYPT}XadbichaepwJw", true},   // only 8 bytes count
        {"alicepw", "{CRYPT}XadbichaepwJw", false},
        {"pw", "{CRYPT}", false},
        {"", "{CRYPT}", false},
        {"pw", "{MD5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1", true},
        {"pw", "{Md5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1", true},
        {"pw", "{MD5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1x", false},
        {"pw", "{MD5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL", false},
        {"pw", "{MD5}$1$saltsalt", false},
        {"pw", "{MD5}saltsalt$6SNdNaZLKst2LlSm7oPPL1", false},
        {"px", "{MD5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1", false},
        // a stored hash typed as the password is not the password
        {"{MD5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1", "{MD5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1",
         false},
        {"{CRYPT}abzlUXK5ed5rs", "{CRYPT}abzlUXK5ed5rs", false},
        // no prefix: clear text, compared byte for byte
        {"secret", "secret", true},
        {"secret", "Secret", false},
        {"", "", false},   // no stored password lets nobody in
        {"x", "", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(check_shadow_passwd(r.plain, r.stored) == 0, r.match)
            << r.plain << " against " << r.stored;
}

TEST_F(Passwd, Md5CryptAgreesWithTheSystemCrypt)
{
    // Made by the system's crypt(3) (libxcrypt): passwords around the
    // 16-byte steps of the scheme, an empty one, a long one with a short
    // salt, salts with '.' and '/', UTF-8 bytes.
    struct Row { const char *plain, *stored; } rows[] = {
        {"", "$1$saltsalt$5Jhcit4zN9UlGiA0txPkO0"},
        {"a", "$1$Zz09Zz09$9DEAhWnOOj6MBGz/1BV8I0"},
        {"0123456789abcde", "$1$abcdefgh$yhnC21QMg1jTXbTcBR9xc1"},
        {"0123456789abcdef", "$1$abcdefgh$gPRp0h8EPmQj1W00e5aoH1"},
        {"0123456789abcdef0", "$1$abcdefgh$y0Mn5bbF7lpfSoWBUN1l41"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "$1$ab$jtRvJqDWXi2dyYBnMmGYN/"},
        {"pw\tp w", "$1$a.b/c$hGQ9aV8QhS71EZ1xO55VP/"},
        {"日本語のパスワード", "$1$k3Jd9Qw1$aDk/VYBCWaRxf9O5gyzpg0"},
    };
    for (const auto &r : rows) {
        std::string stored = std::string("{MD5}") + r.stored;
        EXPECT_EQ(check_shadow_passwd(r.plain, stored.c_str()), 0) << r.plain;
        stored.back() = stored.back() == '0' ? '1' : '0';
        EXPECT_NE(check_shadow_passwd(r.plain, stored.c_str()), 0) << r.plain;
    }
}

TEST_F(Passwd, NewHashesHaveTheirFormAndVerify)
{
    char out[64];
    std::set<std::string> salts;
    for (const char *pw : {"a", "pw", "alicepw1", "日本語のパスワード", "0123456789abcdef0123"}) {
        ASSERT_EQ(make_crypt_passwd(const_cast<char *>(pw), out), 0);
        ASSERT_EQ(strlen(out), 13u);
        EXPECT_TRUE(alnum(std::string_view(out, 2))) << out;
        EXPECT_EQ(check_shadow_passwd(pw, ("{CRYPT}" + std::string(out)).c_str()), 0);

        ASSERT_EQ(make_md5_passwd(pw, out), 0);
        std::string h(out);
        ASSERT_EQ(h.size(), 34u);
        EXPECT_EQ(h.substr(0, 3), "$1$");
        EXPECT_EQ(h[11], '$');
        EXPECT_TRUE(alnum(h.substr(3, 8))) << h;
        salts.insert(h.substr(3, 8));
        EXPECT_EQ(check_shadow_passwd(pw, ("{MD5}" + h).c_str()), 0);
        EXPECT_NE(check_shadow_passwd("other", ("{MD5}" + h).c_str()), 0);
    }
    EXPECT_EQ(salts.size(), 5u);   // fresh salts, even within one millisecond

    strcpy(out, "unchanged");
    EXPECT_EQ(make_crypt_passwd(nullptr, out), -1);
    EXPECT_EQ(make_md5_passwd(nullptr, out), -1);
    EXPECT_STREQ(out, "unchanged");
}

TEST_F(Passwd, HashesMadeOnManyThreadsKeepTheirSaltForm)
{
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> made(8);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &made] {
            char out[64];
            for (int i = 0; i < 25; i++) {
                if (make_md5_passwd("pw", out) == 0)
                    made[t].push_back(out);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::set<std::string> salts;
    for (auto &list : made) {
        ASSERT_EQ(list.size(), 25u);
        for (auto &h : list) {
            ASSERT_TRUE(alnum(h.substr(3, 8))) << h;
            salts.insert(h.substr(3, 8));
            ASSERT_EQ(check_shadow_passwd("pw", ("{MD5}" + h).c_str()), 0);
        }
    }
    EXPECT_EQ(salts.size(), 200u);
}

TEST_F(Passwd, ReversibleEncodingVectors)
{
    struct Row { const char *plain, *encoded; } rows[] = {
        {"", ""},
        {"a", "ME=="},
        {"ab", "MK6="},
        {"abc", "MK7X"},
        {"carolpw3", "Mq3mPqlkRnA="},   // the sample domain's reversible password
    };
    char out[ZAD_ENCODE_SIZE];
    for (const auto &r : rows) {
        ASSERT_EQ(zad_encode(r.plain, out), 0);
        EXPECT_STREQ(out, r.encoded);
        ASSERT_EQ(zad_decode(r.encoded, out), 0);
        EXPECT_STREQ(out, r.plain);
    }
}

TEST_F(Passwd, ReversibleEncodingRoundTripsUpTo188Bytes)
{
    char enc[ZAD_ENCODE_SIZE], dec[ZAD_ENCODE_SIZE];
    std::string plain;
    for (int n = 0; n <= ZAD_ENCODE_MAX; n++) {
        ASSERT_EQ(zad_encode(plain.c_str(), enc), 0) << n;
        ASSERT_EQ(strlen(enc), (size_t)(n + 2) / 3 * 4);
        for (const char *p = enc; *p; p++)
            ASSERT_TRUE(*p != ',' && *p != '"' && *p != '\\' && *p != ' ');
        ASSERT_EQ(zad_decode(enc, dec), 0);
        ASSERT_EQ(plain, dec) << n;
        plain += (char)(0x80 + (n * 37) % 0x7f + 1);   // bytes of 0x80 and above too
    }
    ASSERT_EQ(plain.size(), 189u);
    memset(enc, 'x', sizeof enc);
    EXPECT_EQ(zad_encode(plain.c_str(), enc), -1);
    EXPECT_STREQ(enc, "");   // nothing a caller could store as a password
    EXPECT_NE(testdir::log_text().find("lvl=1 num=999: String Too Long in Base64 Encode"),
              std::string::npos);
}

TEST_F(Passwd, ReversibleDecodingRefusesBrokenText)
{
    struct Row { const char *encoded; int rc; const char *plain; } rows[] = {
        {"MK6", -1, ""},            // cut group without padding
        {"M", -1, ""},
        {"MK7X M==", -1, ""},       // blank is outside the alphabet
        {"MK+X", -1, ""},           // so is '+'
        {"ME==tail", 0, "a"},       // '=' in the third place ends the text
        {"MK6=ME==", 0, "ab"},      // and in the fourth
        {"\xc3\xa9\xc3\xa9", -1, ""},
    };
    char out[ZAD_ENCODE_SIZE];
    for (const auto &r : rows) {
        strcpy(out, "old");
        EXPECT_EQ(zad_decode(r.encoded, out), r.rc) << r.encoded;
        EXPECT_STREQ(out, r.plain) << r.encoded;
    }
    EXPECT_NE(testdir::log_text().find("lvl=1 num=999: Illegal Character in Base64 Decode"),
              std::string::npos);
}

} // namespace
