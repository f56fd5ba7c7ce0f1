// Japanese fixtures of the list engine tests: texts written in UTF-8 and
// turned into ISO-2022-JP, EUC-JP or CP932 by iconv, encoded words made of
// them, and Python's email package as the member's mail reader.
#ifndef JP_TEST_H
#define JP_TEST_H

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <iconv.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace jpt {

// text converted by iconv(3) from UTF-8 to the given charset.
inline std::string conv(const std::string &text, const char *to, const char *from = "UTF-8")
{
    // iconv_open takes the target charset first, and reports failure with -1 cast to its handle
    // type, not with a null pointer.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv_open ") + to);
    // Room for four bytes per input byte, plus 16 for escape sequences. One hiragana letter is 3
    // bytes in UTF-8 and gets 28; in ISO-2022-JP it needs 8: a 3-byte escape, 2 bytes of text and
    // a 3-byte escape back.
    std::string out(text.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(text.data());
    size_t inleft = text.size();
    char *o = out.data();
    size_t oleft = out.size();
    // The second call, with null input, writes what is needed to return to the initial state. For
    // ISO-2022-JP that is the escape back to ASCII; without it the text would end in two-byte
    // mode.
    if (iconv(cd, &in, &inleft, &o, &oleft) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &o, &oleft) == static_cast<size_t>(-1)) {
        iconv_close(cd);
        throw std::runtime_error("iconv " + text);
    }
    iconv_close(cd);
    // oleft is the part of the buffer not written, so this cuts the string to the converted bytes.
    out.resize(out.size() - oleft);
    return out;
}

inline std::string jis(const std::string &utf8) { return conv(utf8, "ISO-2022-JP"); }

inline std::string base64(const std::string &bytes)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes make 24 bits, read as four groups of six from the top: "Man" gives 19, 22, 5, 46
    // and so "TWFu". The casts to unsigned char keep bytes above 0x7f from being sign-extended
    // into the other groups.
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += t[(v >> k) & 63];
    }
    // One byte left over fills two characters and is padded with two signs: "M" gives "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left over fill three characters and one sign: "Ma" gives "TWE=".
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

inline std::string bword(const std::string &utf8, const char *charset = "ISO-2022-JP")
{
    // The input is UTF-8 already, so that charset skips iconv. The result is one encoded word
    // however long the text is; nothing is folded here.
    std::string bytes = std::string(charset) == "UTF-8" ? utf8 : conv(utf8, charset);
    return std::string("=?") + charset + "?B?" + base64(bytes) + "?=";
}

inline std::string qword(const std::string &utf8)
{
    std::string out = "=?ISO-2022-JP?Q?";
    char hex[4];
    for (unsigned char c : jis(utf8)) {
        // "=", "?" and "_" have a meaning of their own in Q encoding, and the escape byte and the
        // space lie outside the range, so these go out as hex: "=1B" for an escape, "=20" for a
        // space. The two-byte codes of ISO-2022-JP are printable ASCII and mostly stay as they
        // are.
        if (c > 0x20 && c < 0x7f && c != '=' && c != '?' && c != '_') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "=%02X", c);
            out += hex;
        }
    }
    return out + "?=";
}

inline size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" is found
    // twice in "aaa".
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

// Runs Debian's python3 with a script; its standard input is the given
// bytes, its standard output the result.
inline std::string python(const std::string &script, const std::string &input)
{
    // mkstemp writes the chosen name over the X's, so this must be a writable array, and the
    // command below uses the changed name.
    char in_path[] = "/tmp/jptest.XXXXXX";
    int fd = mkstemp(in_path);
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        throw std::runtime_error("write");
    }
    close(fd);
    char py_path[] = "/tmp/jptest.py.XXXXXX";
    fd = mkstemp(py_path);
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        close(fd);
        throw std::runtime_error("write");
    }
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + py_path + " < " + in_path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    // The output is read to its end before pclose; closing earlier could stop a script that is
    // still writing.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    // pclose waits for the shell to end, so both files can be removed after it.
    pclose(p);
    unlink(in_path);
    unlink(py_path);
    return out;
}

// The Subject of a message as Python's email package shows it (UTF-8).
inline std::string python_subject(const std::string &message)
{
    // The default policy is what decodes encoded words in the header. A message without a Subject
    // gives the text "None".
    return python("import sys, email, email.policy\n"
                  "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)\n"
                  "sys.stdout.write(str(m['Subject']))\n",
                  message);
}

} // namespace jpt

#endif
