// Tables of the webmail's address and list routines, the RFC 2231 file name
// lines, dot-stuffing of the SMTP data and the directory search filter.
#include "compose.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The splitters want a writable, NUL-terminated text and a cursor they move, hence the copy. Items
// are copied out before the buffer goes away; a null result ends the list.
std::vector<std::string> split(const std::string &text, char *(*next)(char **))
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    char *cur = copy.data();
    std::vector<std::string> out;
    while (char *item = next(&cur))
        out.push_back(item);
    return out;
}

// get1addr works like strtok_r: the text on the first call, null on the later ones, with the
// position kept in cur.
std::vector<std::string> addresses(const std::string &text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    char *cur = nullptr;
    std::vector<std::string> out;
    for (char *a = get1addr(copy.data(), &cur); a; a = get1addr(nullptr, &cur))
        out.push_back(a);
    return out;
}

} // namespace

// An address in angle brackets wins over the text around it, comments in parentheses are dropped,
// and brackets inside a quoted string do not count. An unclosed bracket leaves the text whole. A
// bare word without '@' gives an empty result, yet the same word in brackets is returned.
TEST(Compose, GetpureaddrTable)
{
    struct {
        const char *in, *out;
    } const rows[] = {
        {"Bob <bob@example.test>", "bob@example.test"},
        {"  bob@example.test \t", "bob@example.test"},
        {"bob@example.test (Bob Smith)", "bob@example.test"},
        {"bob(a comment)@example.test", "bob@example.test"},
        {"(c) bob@example.test (d)", "bob@example.test"},
        {"<bob@example.test> (trailing)", "bob@example.test"},
        {"\"Smith, <Bob>\" bob@example.test", "\"Smith, <Bob>\" bob@example.test"},
        {"\"a\\\"b <x@y>\" <q@example.test>", "q@example.test"},
        {"Bob <bob@example.test", "Bob <bob@example.test"},
        {"team: a@example.test, b@example.test;", ": a@example.test, b@example.test;"},
        {"nobody", ""},
        {"Bob <nobody>", "nobody"},
        {"", ""},
        {"\\", ""},
    };
    for (auto &r : rows) {
        char buf[256];
        EXPECT_STREQ(getpureaddr(r.in, buf), r.out) << r.in;
    }
    // The '@' sits at offset 300, beyond the 255 bytes that fit beside the NUL, so the result is
    // empty and not a shortened address.
    std::string longtext = std::string(300, 'a') + "@example.test";
    char buf[256];
    EXPECT_STREQ(getpureaddr(longtext.c_str(), buf), "") << "cut at 255 bytes, the '@' is gone";
}

// A comma separates unless it is quoted, in parentheses or behind a backslash; inside angle
// brackets it still separates. A semicolon ends an item too. Blanks before an item are skipped,
// those behind it are kept.
TEST(Compose, Get1addrTable)
{
    using V = std::vector<std::string>;
    struct {
        const char *in;
        V out;
    } const rows[] = {
        {"a@x, b@x", V{"a@x", "b@x"}},
        {"a@x  , b@x", V{"a@x  ", "b@x"}},
        {"\"Smith, Bob\" <b@x>, c@x", V{"\"Smith, Bob\" <b@x>", "c@x"}},
        {"(c, d) c@x, e@x", V{"(c, d) c@x", "e@x"}},
        {"team: a@x, b@x; c@x", V{"team: a@x, b@x", "c@x"}},
        {"<a,b@x>", V{"<a", "b@x>"}},
        {"a\\,b@x, c@x", V{"a\\,b@x", "c@x"}},
        {"  ", V{}},
        {"", V{}},
    };
    for (auto &r : rows)
        EXPECT_EQ(addresses(r.in), r.out) << r.in;
}

// ms_getline ends an item at LF or CRLF and keeps empty lines between items, but adds none after
// the last line end. ms_getline2 also splits at commas outside quotes and drops empty items.
TEST(Compose, ListSplitters)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a\r\n\r\nb\nc", ms_getline), (V{"a", "", "b", "c"}));
    EXPECT_EQ(split("a\r\n", ms_getline), (V{"a"}));
    EXPECT_EQ(split("a\rRCPT TO:<x@y>\r\n", ms_getline), (V{"a\rRCPT TO:<x@y>"})) << "a bare CR stays in the item";
    EXPECT_EQ(split("", ms_getline), V{});
    EXPECT_EQ(split("a@x, \"q,r\" <b@x>\r\n\r\n,, c@x", ms_getline2), (V{"a@x", "\"q,r\" <b@x>", "c@x"}));
    EXPECT_EQ(split("a@x,b@x", ms_getline2), (V{"a@x", "b@x"}));
    EXPECT_EQ(split("\"a\\\",b\"@x", ms_getline2), (V{"\"a\\\",b\"@x"}));
}

TEST(Compose, Rfc2231FileNameLines)
{
    // The lengths sit at the chunk limits: 32 letters and an escape of three make 35, two over 33.
    // A leading %22 plus 30 letters fills 33 exactly, which leaves 18 of the 48 for the next
    // chunk. Chunks without escapes are written quoted, without the second asterisk.
    std::string a32(32, 'a'), a33(33, 'a'), b47(47, 'b'), b30(30, 'b'), b18(18, 'b');
    struct {
        std::string name, lines;
    } const rows[] = {
        {"report.pdf", "  filename=\"report.pdf\"\r\n"},
        {"my report 1.pdf", "  filename=\"my report 1.pdf\"\r\n"},
        // a chunk may overshoot its budget of 33 or 48 by two
        {a32 + "\\" + b47 + "\\c",
         "  filename*0*=iso-2022-jp'ja'" + a32 + "%5c;\r\n  filename*1*=" + b47 + "%5c;\r\n  filename*2=\"c\"\r\n"},
        {a33 + "\"", "  filename*0*=iso-2022-jp'ja'" + a33 + ";\r\n  filename*1*=%22\r\n"},
        {"\"" + std::string(48, 'b') + "c",
         "  filename*0*=iso-2022-jp'ja'%22" + b30 + ";\r\n  filename*1=\"" + b18 + "c\"\r\n"},
        {"\x1b$B;qNA\x1b(B.bin", "  filename*0*=iso-2022-jp'ja'%1b%24B%3bqNA%1b%28B%2ebin\r\n"},
    };
    for (auto &r : rows)
        EXPECT_EQ(rfc2231_lines(r.name.c_str()), r.lines) << r.name;
}

TEST(Compose, DotsAreDoubledOnlyWhereALineStarts)
{
    struct {
        std::vector<std::string> pieces;
        std::string out;
    } const rows[] = {
        {{".a\r\n", "b\r\n"}, "..a\r\nb\r\n"},
        {{"a\r\n", ".\r\n"}, "a\r\n..\r\n"},
        {{std::string(999, 'x'), ".y\r\n"}, std::string(999, 'x') + ".y\r\n"},
        {{"x\r", ".y\r\n"}, "x\r.y\r\n"},
        {{"..\r\n"}, "...\r\n"},
    };
    for (auto &r : rows) {
        // bol carries the line state from piece to piece of a row and starts true, as the data
        // begins a line. A piece that ends in 999 letters or in a bare CR leaves it false, so the
        // dot that opens the next piece stays single.
        bool bol = true;
        std::string out;
        for (const std::string &p : r.pieces)
            out += ms_stuff(p.data(), p.size(), bol);
        EXPECT_EQ(out, r.out);
    }
}

TEST(Compose, ControlBytesAndEscapes)
{
    EXPECT_TRUE(ms_has_control("a\rb"));
    EXPECT_TRUE(ms_has_control("a\nb"));
    EXPECT_TRUE(ms_has_control("\x7f"));
    EXPECT_FALSE(ms_has_control("a\tb \x82\xa0"));
    EXPECT_EQ(mp_html("<b a=\"x\">&'"), "&lt;b a=&quot;x&quot;&gt;&amp;&#39;");
    EXPECT_EQ(mp_urlenc("../x #y&z=\x8c\x9f"), "..%2Fx%20%23y%26z%3D%8C%9F");
    // In ten bytes a text of seven letters still gets its closing blank; one of eight is cut to
    // seven and gets none.
    char out[10];
    EXPECT_STREQ(xxcpy("abc", out, sizeof out), "abc ");
    EXPECT_STREQ(xxcpy("abcdefg", out, sizeof out), "abcdefg ");
    EXPECT_STREQ(xxcpy("abcdefgh", out, sizeof out), "abcdefg");
}

TEST(Compose, DirectoryFilter)
{
    std::string f;
    EXPECT_TRUE(ab_filter("cn", "", 127, f));
    EXPECT_EQ(f, "(cn=*)");
    EXPECT_TRUE(ab_filter("cn", "a(b*)\\", 127, f));
    EXPECT_EQ(f, "(cn=*a\\28b\\2a\\29\\5c*)");
    // "(mail=*" and "*)" take 9 bytes, so 118 letters give exactly 127 and 119 are refused. In the
    // last case 41 stars grow to 123 bytes as \2a, and with the 7 around them make 130.
    EXPECT_TRUE(ab_filter("mail", std::string(118, 'x').c_str(), 127, f));
    EXPECT_EQ(f.size(), 127u);
    EXPECT_FALSE(ab_filter("mail", std::string(119, 'x').c_str(), 127, f)) << "never a cut filter";
    EXPECT_FALSE(ab_filter("cn", std::string(41, '*').c_str(), 127, f)) << "escapes count";
}
