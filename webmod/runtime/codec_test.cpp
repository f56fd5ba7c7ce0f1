// Codecs against Python's base64, quopri, binascii and email.header; date
// forms, sizes, sender names and addresses as tables.  Runs with
// TZ=Asia/Tokyo.
#include "fake_ecb.h"
#include "webcodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// The loop variable is unsigned on purpose: a negative char would be widened and print as
// "ffffffxx" instead of two digits.
std::string hex(const std::string &s)
{
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

// Takes two digits at a time; a single digit left at the end is ignored, and an empty line gives
// an empty string. stoi throws when a pair does not start with a hex digit.
std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Runs a Python program over lines of hex input; one hex line back each.
std::vector<std::string> python(const std::string &code, const std::vector<std::string> &inputs)
{
    // mkstemp writes the final name into this array, so it must be writable and end in six X. The
    // same array then names the input in the command and in unlink.
    char path[] = "/tmp/webrt-codec-XXXXXX";
    int fd = mkstemp(path);
    std::string lines;
    for (const auto &in : inputs)
        lines += hex(in) + "\n";
    // Hex keeps each input on one line even when it has line feeds or NULs in it. An empty input
    // is an empty line and still gets its answer.
    EXPECT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    // The program stands between single quotes for the shell, so code must not contain one; the
    // snippets in the tests use double quotes only.
    std::string cmd = "/usr/bin/python3 -c '" + code + "' < " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    // Longest answer line. A longer one would come back in two pieces and count as two results.
    char buf[65536];
    // If popen fails, the result stays empty, and if Python stops early it is short. That is why
    // the callers compare the number of results before using them.
    while (p && fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        out.push_back(unhex(l));
    }
    if (p)
        pclose(p);
    unlink(path);
    return out;
}

// The start of each program. A caller appends the body of the loop, indented by two blanks, and it
// must print exactly one line for each x or the answers no longer match the inputs.
const char *const py_loop =
    "import sys,base64,quopri,binascii,email.header\n"
    "for l in sys.stdin:\n"
    "  x=bytes.fromhex(l.strip())\n";

std::vector<std::string> random_blobs()
{
    // A fixed seed, so a failure comes back in the next run with the same bytes.
    std::mt19937 rng(20261217);
    std::vector<std::string> v;
    for (int n = 0; n < 200; n++) {
        // The blob at index n is n bytes long. The base64 test so covers the three possible
        // lengths of the last group, and the uuencode test picks its lengths by index.
        std::string s(static_cast<size_t>(n), '\0');
        for (char &c : s)
            c = static_cast<char>(rng());
        v.push_back(s);
    }
    return v;
}

TEST(Base64, EncodeAndDecodeAgreeWithPython)
{
    auto blobs = random_blobs();
    auto want = python(std::string(py_loop) + "  print(base64.b64encode(x).hex())", blobs);
    ASSERT_EQ(want.size(), blobs.size());
    for (size_t i = 0; i < blobs.size(); i++) {
        std::vector<char> enc(blobs[i].size() * 2 + 8);
        int n = bencode(blobs[i].data(), static_cast<int>(blobs[i].size()), enc.data(),
                        static_cast<int>(enc.size()));
        ASSERT_EQ(std::string(enc.data(), static_cast<size_t>(n)), want[i]) << i;
        // One byte more than needed, so the buffer is not empty for the empty blob. The decoder is
        // told the exact length and must manage without room for a NUL.
        std::vector<char> dec(blobs[i].size() + 1);
        EXPECT_EQ(bdecode(enc.data(), dec.data(), static_cast<int>(blobs[i].size())),
                  static_cast<int>(blobs[i].size()));
        EXPECT_EQ(hex(std::string(dec.data(), blobs[i].size())), hex(blobs[i])) << i;
    }
    char out[8];
    EXPECT_EQ(bencode("abc", 3, out, 4), -1);       // four bytes and one free
    EXPECT_EQ(bencode("abc", 3, out, 5), 4);
    // result is a byte count or an error. "YW=j" and "YWI=junk" show that '=' ends the text
    // whatever follows; the texts cut after one, two or three characters, and the one with a line
    // end, are malformed.
    struct Row {
        const char *in;
        int result;
    } rows[] = {
        {"YWJj\r\n", -2}, {"YW=j", 1}, {"YWI=junk", 2}, {"Y", -2}, {"YW", -2}, {"YWJ", -2},
        {"*WJj", -2}, {"Y*Jj", -2}, {"YW*j", -2}, {"YWJ*", -2}, {"", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(bdecode(r.in, out, sizeof out), r.result) << r.in;
    // Eight characters stand for the six bytes "abcdef", one more than the five allowed.
    EXPECT_EQ(bdecode("YWJjZGVm", out, 5), -1);
}

TEST(QuotedPrintable, AgreesWithPython)
{
    std::vector<std::string> texts = {
        "plain text", "caf=C3=A9 =3D x", "lower =e3=81=82 hex", "soft=\r\nbreak", "end=",
        "tab\there", "=41=42=43",
    };
    auto want = python(std::string(py_loop) + "  print(quopri.decodestring(x).hex())", texts);
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        char out[64];
        int n = qdecode(texts[i].c_str(), out, sizeof out);
        std::string got(out, static_cast<size_t>(n));
        // our decoder ends at a soft line end; Python joins the lines
        std::string expect = want[i];
        // The one input where the two differ on purpose, so the expected text is set by hand.
        if (texts[i] == "soft=\r\nbreak")
            expect = "soft";
        EXPECT_EQ(got, expect) << texts[i];
    }
    char out[8];
    // One digit missing, then two characters that are no digits, then ten bytes for a buffer of
    // eight.
    EXPECT_EQ(qdecode("a=4", out, sizeof out), -2);
    EXPECT_EQ(qdecode("a=zz", out, sizeof out), -2);
    EXPECT_EQ(qdecode("abcdefghij", out, sizeof out), -1);
}

TEST(Uuencode, LinesAgreeWithPython)
{
    auto blobs = random_blobs();
    std::vector<std::string> lines;
    // 45 bytes are the most that binascii puts on one line. blobs[i] has i bytes, so the lengths 0
    // to 45 are each tried once.
    for (size_t i = 0; i <= 45; i++)
        lines.push_back(blobs[i]);
    // With backtick=True a zero is written as '`' instead of a blank. Both give 0 in udecode,
    // since (96 - 32) & 0x3F is 0. The line feed Python adds ends the line there.
    auto enc = python(std::string(py_loop) + "  print(binascii.b2a_uu(x, backtick=True).hex())", lines);
    ASSERT_EQ(enc.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        char out[64];
        int n = udecode(enc[i].c_str(), out, sizeof out);
        ASSERT_EQ(n, static_cast<int>(lines[i].size()));
        EXPECT_EQ(hex(std::string(out, static_cast<size_t>(n))), hex(lines[i]));
    }
    char out[4];
    EXPECT_EQ(udecode("\r\n", out, sizeof out), 0);
    EXPECT_EQ(udecode("", out, sizeof out), 0);
    // '&' is 38, so the line claims 6 bytes; that alone refuses it, before its characters are
    // looked at.
    EXPECT_EQ(udecode("&86)C", out, 2), -1);          // 6 bytes do not fit
    // '#' claims 3 bytes, and the characters 8, 6, ) and C are 24, 22, 9 and 35, the same values
    // as base64 "YWJj".
    EXPECT_EQ(udecode("#86)C", out, 3), 3);           // "abc"
    EXPECT_EQ(std::string(out, 3), "abc");
    // The two missing characters are zero bits, so the bytes are 0x61, 0x60 and 0, and the result
    // is still the claimed 3.
    EXPECT_EQ(udecode("#86", out, 3), 3);             // missing characters count as 0
}

TEST(EncodedWords, DecodeAgreesWithPythonEmailHeader)
{
    // ISO-2022-JP of 日本語 and テスト
    const std::string nihongo = "\x1b$BF|K\\8l\x1b(B";
    // The decoded words keep their escape sequences, so two joined words have a return to ASCII
    // followed at once by a new escape.
    const std::string tesuto = "\x1b$B%F%9%H\x1b(B";
    struct Row {
        std::string in;
    } rows[] = {
        {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="},
        {"=?iso-2022-jp?b?GyRCRnxLXDhsGyhC?= =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?="},
        {"Re: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= plain"},
        {"=?ISO-2022-JP?Q?Re:_x?="},
    };
    std::vector<std::string> ins;
    for (const Row &r : rows)
        ins.push_back(r.in);
    // decode_header gives bytes for some parts and str for others, depending on the header, so the
    // program turns each part into bytes before joining them.
    auto want = python(std::string(py_loop) +
                           "  print(b\"\".join(p if isinstance(p,bytes) else p.encode() for p,c in "
                           "email.header.decode_header(x.decode())).hex())",
                       ins);
    ASSERT_EQ(want.size(), ins.size());
    for (size_t i = 0; i < ins.size(); i++) {
        char out[256];
        mimedecode(ins[i].c_str(), out, sizeof out);
        // Compared as hex, so that a failure prints readable digits and not raw escape sequences.
        EXPECT_EQ(hex(out), hex(want[i])) << ins[i];
    }
    // Python drops the blank before plain text; we keep it, as the header had it
    char out[256];
    mimedecode("=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= plain", out, sizeof out);
    EXPECT_EQ(std::string(out), nihongo + " plain");
    // A tab and a blank between two encoded words vanish, as a single blank does.
    mimedecode("=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\t =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", out,
               sizeof out);
    EXPECT_EQ(std::string(out), nihongo + tesuto);

    struct Plain {
        const char *in, *out;
    } plain[] = {
        {"=?ISO-2022-JP?B?GyRCRnxL\nXDhsGyhC?=", "=?ISO-2022-JP?B?GyRCRnxL\nXDhsGyhC?="},  // LF first
        {"=?ISO-2022-JP?B?!!!?=", "=?ISO-2022-JP?B?!!!?="},           // bad base64: text
        {"=?UTF-8?B?5pel?=", "=?UTF-8?B?5pel?="},                     // other charsets stay
        {"=?ISO-2022-JP?B?" "?=", "=?ISO-2022-JP?B?" "?="},                // empty word
        {"a = b", "a = b"},
    };
    for (const Plain &p : plain) {
        mimedecode(p.in, out, sizeof out);
        EXPECT_EQ(std::string(out), p.out) << p.in;
    }
    // Room for three characters and the NUL; the rest is cut off without an error.
    mimedecode("abcdef", out, 4);
    EXPECT_EQ(std::string(out), "abc");
}

TEST(EncodedWords, EncodeRoundTripsThroughPython)
{
    TestRequest req;
    const std::string subject = "Re: \x1b$BF|K\\8l\x1b(B end";
    char *word = mimeencode(subject.c_str());
    ASSERT_NE(word, nullptr);
    // "Re: " is left alone, while " end" goes into the word along with the Japanese part, as
    // encoding runs from the first escape to the end of the text.
    EXPECT_EQ(std::string(word), "Re: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhCIGVuZA==?=");
    auto back = python(std::string(py_loop) +
                           "  print(b\"\".join(p if isinstance(p,bytes) else p.encode() for p,c in "
                           "email.header.decode_header(x.decode())).hex())",
                       {word});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], subject);
    wrt_free(word);
    // Without an escape the result is a plain copy, but still an allocated one that has to be
    // freed.
    word = mimeencode("plain");
    EXPECT_EQ(std::string(word), "plain");
    wrt_free(word);

    char dst[64];
    // Kind 3 adds both escape sequences to the two bytes: 3 + 2 + 3 = 8.
    EXPECT_EQ(me_("F|", "F|" + 2, dst, sizeof dst, 3), 0);
    EXPECT_EQ(std::string(dst), "=?ISO-2022-JP?B?GyRCRnwbKEI=?=");
    // One byte less than needed must be refused and the exact size accepted.
    EXPECT_EQ(me_("F|", "F|" + 2, dst, 4 * 3 + 18, 3), -1);   // 8 bytes need 4*3+19
    EXPECT_EQ(me_("F|", "F|" + 2, dst, 4 * 3 + 19, 3), 0);
}

TEST(Hex, EveryByteWhileRoomRemains)
{
    char out[10];
    // Three bytes take nine of the ten places and the NUL the last, so the \xff is dropped.
    EXPECT_EQ(std::string(convhex("a b\xff", out, sizeof out)), "%61%20%62");
    char big[16];
    // With enough room the same byte gives "%FF", so it is taken as unsigned.
    EXPECT_EQ(std::string(convhex("a\xff", big, sizeof big)), "%61%FF");
}

TEST(Dates, CookieAndHeaderForms)
{
    ASSERT_EQ(setenv("TZ", "Asia/Tokyo", 1), 0);
    // The C library takes up a changed TZ at tzset, so each setenv here is followed by one.
    tzset();
    TestRequest req;
    // The request time serves as the clock of these functions, which makes the results independent
    // of the day the test runs.
    req.tcb->reqtime = 1797465600;   // 2026-12-17 00:00:00 UTC, 09:00 in Tokyo
    char buf[64];
    EXPECT_STREQ(makeexpiredate(buf, sizeof buf, 0), "Thu, 17-Dec-2026 00:00:00 GMT");
    // The offset counts in seconds: 600 is ten minutes later, and -1500 is 25 minutes earlier,
    // which falls on the day before.
    EXPECT_STREQ(makeexpiredate(buf, sizeof buf, 600), "Thu, 17-Dec-2026 00:10:00 GMT");
    EXPECT_STREQ(makeexpiredate(buf, sizeof buf, -1500), "Wed, 16-Dec-2026 23:35:00 GMT");
    EXPECT_STREQ(makearpadate(buf, sizeof buf), "Thu, 17 Dec 2026 09:00:00 +0900");
    // 1767225600 is 2026-01-01 00:00 UTC. Five days and an hour later it is 01:00 on the 6th,
    // 10:00 in Tokyo. The day is written without a leading zero.
    req.tcb->reqtime = 1767225600 + 5 * 86400 + 3600;   // 2026-01-06 10:00 Tokyo
    EXPECT_STREQ(makearpadate(buf, sizeof buf), "Tue, 6 Jan 2026 10:00:00 +0900");
    // Elsewhere the date carries that zone's own offset, summer time included.
    const struct {
        const char *tz;
        long t;
        const char *date;
    } zones[] = {
        {"UTC", 1797465600, "Thu, 17 Dec 2026 00:00:00 +0000"},
        {"America/New_York", 1797465600, "Wed, 16 Dec 2026 19:00:00 -0500"},
        {"America/New_York", 1782864000, "Tue, 30 Jun 2026 20:00:00 -0400"},
        {"Asia/Kolkata", 1797465600, "Thu, 17 Dec 2026 05:30:00 +0530"},
    };
    for (const auto &z : zones) {
        SCOPED_TRACE(z.tz);
        ASSERT_EQ(setenv("TZ", z.tz, 1), 0);
        tzset();
        req.tcb->reqtime = z.t;
        EXPECT_STREQ(makearpadate(buf, sizeof buf), z.date);
    }
    // The zone belongs to the whole process. The rows below count on Tokyo, where the request time
    // is 09:00 on 17 December.
    ASSERT_EQ(setenv("TZ", "Asia/Tokyo", 1), 0);
    tzset();

    req.tcb->reqtime = 1797465600;
    // one is the long form from datestr1, two the short form from datestr2. The short form is the
    // time for today, month and day for another recent date, and year and month for an old one.
    // Two-digit years split between 69 (2069) and 99 (1999). A date that cannot be read comes back
    // unchanged from both.
    struct Row {
        const char *date, *one, *two;
    } rows[] = {
        {"Thu, 17 Dec 2026 08:15:30 +0900", "12/17 08:15", "08:15"},         // today
        {"17 Dec 2026 23:59:59 -0800", "12/17 23:59", "23:59"},              // zone not applied
        {"Mon, 14 Dec 2026 07:05:00 +0900", "12/14 07:05", "12/14"},
        {"Wed, 17 Dec 2025 08:15:30 +0900", "2025/12/17", "25'12"},          // same day last year
        {"Sat, 15 Feb 2025 08:15:30 +0900", "2025/02/15", "25'02"},
        {"1 jan 99 00:00:00 GMT", "1999/01/01", "99'01"},
        {"1 Jan 69 00:00:00 GMT", "2069/01/01", "69'01"},
        {"1 Jan 2026 10:20 GMT", "1 Jan 2026 10:20 GMT", "1 Jan 2026 10:20 GMT"},  // no seconds
        {"garbage", "garbage", "garbage"},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(datestr1(r.date, buf, sizeof buf), r.one) << r.date;
        EXPECT_STREQ(datestr2(r.date, buf, sizeof buf), r.two) << r.date;
    }
    // last year in a later month than this one counts as recent
    req.tcb->reqtime = 1767225600 + 40 * 86400;   // 2026-02-10
    EXPECT_STREQ(datestr1("Fri, 20 Mar 2025 10:00:00 +0900", buf, sizeof buf), "03/20 10:00");
    EXPECT_STREQ(datestr2("Fri, 20 Mar 2025 10:00:00 +0900", buf, sizeof buf), "03/20");
    // The same month of last year is already old and shows its year, while the March date above,
    // one month further on, does not.
    EXPECT_STREQ(datestr2("Fri, 20 Feb 2025 10:00:00 +0900", buf, sizeof buf), "25'02");
}

TEST(Display, SizesSendersAndAddresses)
{
    // Values on both sides of each change of unit. The result is cut, not rounded: 1572863 is one
    // byte short of 1.5M and shows as 1.4M, and 1048575 stays at 1023K.
    struct Size {
        unsigned n;
        const char *s;
    } sizes[] = {
        {0, "0"}, {1023, "1023"}, {1024, "1K"}, {1048575, "1023K"}, {1048576, "1.0M"},
        {1572863, "1.4M"}, {1572864, "1.5M"}, {10 * 1048576 - 1, "9.9M"},
    };
    char buf[32];
    for (const Size &s : sizes)
        EXPECT_STREQ(sizestr(s.n, buf, sizeof buf), s.s) << s.n;

    // valid is the result of getvalid, from that of fromstr. Several addresses are joined by a
    // comma without blank. An unbalanced quote, parenthesis or bracket leaves valid empty, while
    // from still has something to show. A parenthesis inside quotes does not start a comment.
    struct Addr {
        const char *in, *valid, *from;
    } addrs[] = {
        {"\"Yamada Taro\" <taro@example.test>", "taro@example.test", "Yamada Taro"},
        {"taro@example.test (Taro)", "taro@example.test", "Taro"},
        {"Taro <taro@example.test>\r\n", "taro@example.test", "Taro"},
        {"<taro@example.test>", "taro@example.test", "taro@example.test"},
        {"  taro@example.test  ", "taro@example.test", "taro@example.test"},
        {"a <a@x.test>, b <b@x.test>", "a@x.test,b@x.test", "a , b"},
        {"\"a(b\" <a@x.test>", "a@x.test", "a(b"},
        {"x (unbalanced <a@x.test>", "", "x (unbalanced"},
        {"\"unterminated <a@x.test>", "", "\"unterminated"},
        {"<a@x.test> >", "", "<a@x.test> >"},
        {"<a<b@x.test>>", "", "<a<b@x.test>>"},
        {"<a@x.test,b@x.test>", "", "<a@x.test,b@x.test>"},
    };
    for (const Addr &a : addrs) {
        EXPECT_STREQ(getvalid(a.in, buf, sizeof buf), a.valid) << a.in;
        EXPECT_STREQ(fromstr(a.in, buf, sizeof buf), a.from) << a.in;
    }
    // A size of 5 holds four characters and the NUL, so the address is cut there.
    EXPECT_STREQ(getvalid("taro@example.test", buf, 5), "taro");
}

}  // namespace
