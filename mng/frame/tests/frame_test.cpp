/*
 * frame_test.cpp - the console frame: the positional reader through the
 * test program under a clean environment, decoding, escaping, the checks'
 * pages, the token and the runners.
 */
#include "mgframe.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <functional>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string testcgi() { return std::string(TESTCGI); }

/* Runs the test program under `env -i` with only the given variables. */
testdir::run_result cgi(const std::vector<std::string> &env, const std::string &body = "",
                        const char *reader = "users")
{
    // env -i starts the program with an empty environment, so a variable left out of env is really
    // unset there; that is how the row with no variables at all reaches the reader without a
    // REQUEST_METHOD.
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    // The root has to be handed on by name because -i drops it. The variable must be set before
    // the first call, since a std::string cannot be built from a null pointer.
    argv.push_back("VALMORA_ROOT=" + std::string(getenv("VALMORA_ROOT")));
    // env takes NAME=value words up to the first word without an equals sign and runs that one, so
    // the variables must come before the program.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(testcgi());
    argv.push_back(reader);
    return testdir::run(argv, body);
}

const char *const err_users =
    "Content-type: text/html\n\n<html><center>\nError Occured.<br>- Type 0 : Unknown Error -\n"
    "</center></html>\n";

// The directory tree is made once and shared by the tests of this suite, so files such as
// token.key outlive the test that made them. The setenv calls act on the whole process and also
// last into later tests unless they are undone.
class Frame : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = testdir::make_root("mgframe");
        // mkdir creates one level at a time, so each parent has to be made before its child.
        mkdir((root + "/opt").c_str(), 0755);
        mkdir((root + "/opt/valmora").c_str(), 0755);
        mkdir((root + "/opt/valmora/mail").c_str(), 0755);
        mkdir((root + "/opt/valmora/mail/mgcon").c_str(), 0755);
    }
    static std::string root;
};
std::string Frame::root;

// Each row starts a fresh process, so no header flag or environment leaks between rows. In the
// answers, reason=1 stands for a missing or unsupported method, 2 for a missing query, 3 for a
// missing length or a body shorter than it, 4 for a body over the fixed buffer and 5 for a name or
// value that is too wide.
TEST_F(Frame, PositionalReaderTable)
{
    struct row {
        std::vector<std::string> env;
        std::string body;
        const char *reader;
        std::string out;   // whole answer
    };
    // These sit on both sides of the value width: 8191 bytes are read, 8192 give reason=5. The
    // name rows do the same with 19 and 20 characters.
    std::string b8191(8191, 'v'), b8192(8192, 'v');
    // A pair splits at its first equals sign, so n=v=w has the value v=w. With ZAD_DOMAIN set, the
    // second record keeps its name b but its value becomes the administrator's own domain,
    // whatever the form sent. A CONTENT_LENGTH of 12 for the 11 bytes of a=1&b=2&c=3 runs into the
    // end of the input and gives reason=3.
    const std::vector<row> rows = {
        {{"REQUEST_METHOD=GET", "QUERY_STRING=a=1&b=2"}, "", "users",
         "0[a]=[1]\n1[b]=[2]\ntoken=none\naudit=unknown\n"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=a=1&b=2", "ZAD_USER=alice", "ZAD_DOMAIN=ex.test"},
         "", "users", "0[a]=[1]\n1[b]=[ex.test]\ntoken=none\naudit=alice@ex.test\n"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=v=a%2Bb+c&%41x=%3D&n=v=w"}, "", "users",
         "0[v]=[a+b c]\n1[Ax]=[=]\n2[n]=[v=w]\ntoken=none\naudit=unknown\n"},
        // "%" without two hexadecimal digits stays as it is, also at the end.
        {{"REQUEST_METHOD=GET", "QUERY_STRING=a=%zz%4&b=%"}, "", "users",
         "0[a]=[%zz%4]\n1[b]=[%]\ntoken=none\naudit=unknown\n"},
        // %00 is a byte of the value; the program sees the value cut there.
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=11"}, "a=1&b=2&c=3", "users",
         "0[a]=[1]\n1[b]=[2]\n2[c]=[3]\ntoken=none\naudit=unknown\n"},
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=12"}, "a=1&b=2&c=3", "users",
         std::string(err_users) + "reason=3\n"},
        {{"REQUEST_METHOD=POST"}, "a=1", "users", std::string(err_users) + "reason=3\n"},
        {{"REQUEST_METHOD=PUT"}, "", "users", std::string(err_users) + "reason=1\n"},
        {{}, "", "users", std::string(err_users) + "reason=1\n"},
        {{"REQUEST_METHOD=GET"}, "", "users", std::string(err_users) + "reason=2\n"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=x=" + b8192}, "", "users",
         std::string(err_users) + "reason=5\n"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=x=" + b8191}, "", "users",
         "0[x]=[" + b8191 + "]\ntoken=none\naudit=unknown\n"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=abcdefghijklmnopqrst=1"}, "", "users",
         std::string(err_users) + "reason=5\n"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=abcdefghijklmnopqrs=1"}, "", "users",
         "0[abcdefghijklmnopqrs]=[1]\ntoken=none\naudit=unknown\n"},
        // 1035 bytes fit the fixed buffer, 1036 do not.
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=1035"}, "a=" + std::string(1033, 'x'), "fixed",
         "0[a]=[" + std::string(1033, 'x') + "]\ntoken=none\naudit=unknown\n"},
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=1036"}, "a=" + std::string(1034, 'x'), "fixed",
         "Content-type: text/html; charset=euc-jp\n\n<html><center>\nError Occured.<br>- Type 0 : "
         "Unknown Error -\n</center></html>\nreason=4\n"},
    };
    for (const auto &r : rows) {
        auto res = cgi(r.env, r.body, r.reader);
        // A refused request also ends with status 0; the refusal shows only in the page.
        EXPECT_EQ(res.status, 0) << r.body;
        std::string out = res.out;
        // Only the plain-text header, 24 characters and two line feeds, is cut off. The error
        // pages start with a capital C, do not match, and are compared with their header.
        if (out.rfind("content-type: text/plain\n\n", 0) == 0)
            out = out.substr(26);
        // The last variable names the failing row; back() on an empty vector is undefined, hence
        // the test for the row without variables.
        EXPECT_EQ(out, r.out) << (r.env.empty() ? "" : r.env.back());
    }
}

TEST_F(Frame, LargeBodyArrivesInPieces)
{
    // A body far larger than one pipe buffer is read to its length.
    std::string body = "a=" + std::string(200000, 'x');
    // The value of 200000 bytes must end in the width refusal, reason=5, and not in reason=3,
    // which would mean the body had been taken as cut short.
    auto res = cgi({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())},
                   body);
    EXPECT_EQ(res.out, std::string(err_users) + "reason=5\n");   // over the value width
    // Here each value stays under the width, so the body of 208137 bytes must be accepted as a
    // whole. The twenty leading ampersands add empty pairs, which must not make the reader fail.
    body = std::string(20, '&') + "a=" + std::string(8000, 'y');
    for (int i = 0; i < 25; i++)
        body += "&k" + std::to_string(i) + "=" + std::string(8000, 'z');
    res = cgi({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())}, body);
    // The token line appears in accepted answers only, so finding it shows that the reader took
    // the body; the records themselves are not compared.
    EXPECT_NE(res.out.find("token=none"), std::string::npos) << res.out.substr(0, 200);
}

TEST(FrameText, DecodeTable)
{
    // The result of %00x is built with an explicit length of 2, because a plain literal would end
    // at the zero byte and compare as empty.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a%2Bb+c", "a+b c"}, {"%41", "A"}, {"%4", "%4"}, {"%", "%"}, {"%zz", "%zz"},
        {"%e3%81", "\xe3\x81"}, {"%00x", std::string("\0x", 2)}, {"++", "  "},
    };
    for (const auto &[in, want] : rows) {
        std::string s = in;
        // Decoding happens in place, so it works on a copy of the constant row.
        mg_decode(s);
        EXPECT_EQ(s, want) << in;
    }
}

TEST(FrameText, EscapeTable)
{
    struct row {
        std::string in, html, js;
    };
    // A byte that belongs to no whole EUC-JP character becomes one question mark, and the byte
    // after it is judged afresh: 8F B0 before a quote gives two question marks and an escaped
    // quote. If the lead byte were passed on, a browser could take the quote as its second half.
    // The script form also escapes the backslash and the line feed, which the HTML form leaves
    // alone.
    const std::vector<row> rows = {
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;", "a\\x3cb\\x3e\\x26\\x22\\x27"},
        // A lone EUC-JP lead byte before a quote: the quote stays a quote.
        {"\xa4\"", "?&quot;", "?\\x22"},
        {"\xa4", "?", "?"},
        {"\xa4\xa2", "\xa4\xa2", "\xa4\xa2"},
        // SS2 half-width kana and SS3 JIS X 0212 characters pass whole.
        {"\x8e\xb1", "\x8e\xb1", "\x8e\xb1"},
        {"\x8f\xb0\xa1", "\x8f\xb0\xa1", "\x8f\xb0\xa1"},
        {"\x8e'", "?&#39;", "?\\x27"},
        {"\x8f\xb0'", "??&#39;", "??\\x27"},
        // Shift_JIS 0x83 0x5C is no EUC-JP: the backslash stays escaped.
        {"\x83\\", "?\\", "?\\x5c"},
        {std::string("a\0b", 3), "a?b", "a?b"},
        {"x\ny", "x\ny", "x\\x0ay"},
        {"</script>", "&lt;/script&gt;", "\\x3c/script\\x3e"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(mg_html(r.in), r.html) << r.in;
        EXPECT_EQ(mg_js(r.in), r.js) << r.in;
    }
    // Escaping for a URL goes byte by byte with capital hexadecimal digits, and a space becomes
    // %20, not a plus sign.
    EXPECT_EQ(mg_url("a b&c=\xa4\xa2"), "a%20b%26c%3D%A4%A2");
}

TEST(FrameText, EucWhole)
{
    EXPECT_TRUE(mg_euc_whole("Yamada \xbb\xb3\xc5\xc4"));
    EXPECT_TRUE(mg_euc_whole("\xa1\xc1"));     // the wave dash of the console's texts
    EXPECT_FALSE(mg_euc_whole("ab\xbb"));      // cut character
    EXPECT_FALSE(mg_euc_whole("\x83\x5c"));    // Shift_JIS
    // The literal is split because a hexadecimal escape takes every hexadecimal digit that
    // follows; written together, the b would become part of the escape.
    EXPECT_FALSE(mg_euc_whole("a\xff" "b"));
}

/* Runs fn with standard output going to a file; returns what it printed. */
template <class Fn>
std::string captured(Fn fn)
{
    // Text still buffered from before must leave now, or it would end up in the file and in the
    // result.
    fflush(stdout);
    char path[] = "/tmp/mgframe-out.XXXXXX";
    // mkstemp writes the final name into path, which is why path is an array and not a pointer to
    // a literal.
    int fd = mkstemp(path);
    int saved = dup(1);
    // The switch is made on the descriptor, not on the stdio stream, so that child processes such
    // as the script run by mg_script_run write to the file too.
    dup2(fd, 1);
    fn();
    // This flush must come before descriptor 1 is put back, or the output of fn would go to the
    // real standard output and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The duplicated descriptors share one file offset, which stands at the end after the writing;
    // without the seek the loop would read nothing.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    return out;
}

TEST(FrameChecks, Table)
{
    // Labels and reasons are EUC-JP; the pages are compared byte for byte.
    const std::string label = "\xa5\xe6\xa1\xbc\xa5\xb6\xcc\xbe";   // ユーザ名
    // The label follows the heading directly and the reason follows the label, so a whole page is
    // head, reason and tail.
    const std::string head = "content-type: text/html\n\n<html><head><title>\xa5\xa8\xa5\xe9\xa1\xbc"
                             "</title></head>\n<body bgcolor=\"#FFFFFF\">\n<br>\n<br>\n"
                             "<font size=\"5\"><b>\n\xa5\xa8\xa5\xe9\xa1\xbc\xa1\xa7" + label;
    const std::string tail = "\n</b></font>\n</body></html>\n";
    // The four reasons belong, in order, to a value under the minimum length, one over the
    // maximum, a number refused by the limit check, and a character refused by the ASCII check.
    // The trailing underscores are there because short and long are keywords.
    const std::string short_ = "\xa4\xac\xc3\xbb\xa4\xb9\xa4\xae\xa4\xde\xa4\xb9\xa1\xa3";
    const std::string long_ = "\xa4\xac\xc4\xb9\xa4\xb9\xa4\xae\xa4\xde\xa4\xb9\xa1\xa3";
    const std::string input = "\xa4\xce\xc6\xfe\xce\xcf\xa5\xa8\xa5\xe9\xa1\xbc\xa4\xc7\xa4\xb9\xa1\xa3";
    const std::string chars = "\xa4\xce\xc6\xfe\xce\xcf\xca\xb8\xbb\xfa\xa5\xa8\xa5\xe9\xa1\xbc\xa4"
                              "\xc7\xa4\xb9\xa1\xa3";
    struct row {
        std::function<bool()> check;
        bool ok;
        std::string reason;
    };
    // The inner lambda copies v, which is gone once len has returned; the check itself runs later,
    // inside captured().
    auto len = [&](std::string v) {
        return [=] { return input_string_length_users(mg_style_users, 3, 64, v, label); };
    };
    auto lim = [&](std::string v, long lo, long hi) {
        return [=] { return input_check_limit(mg_style_users, lo, hi, v, label); };
    };
    auto asc = [&](std::string v) { return [=] { return input_ascii_check(mg_style_users, v, label); }; };
    // The length bounds are inclusive, with 3 and 64 accepted and 2 and 65 refused. An empty
    // number passes and leading zeros are allowed. The number of twenty digits does not fit a
    // 64-bit long and must be refused, not wrapped into the range. The ASCII check lets carriage
    // return and line feed through but not a tab.
    const std::vector<row> rows = {
        {len("ab"), false, short_}, {len("abc"), true, ""}, {len(std::string(64, 'a')), true, ""},
        {len(std::string(65, 'a')), false, long_},
        {lim("", 0, 365), true, ""}, {lim("007", 0, 365), true, ""}, {lim("-1", 0, 365), false, input},
        {lim("366", 0, 365), false, input}, {lim("10485760", 0, 10485760), true, ""},
        {lim("10485761", 0, 10485760), false, input}, {lim("99999999999999999999", 0, 365), false, input},
        {lim("1a", 0, 365), false, input},
        {asc("a b\r\nc~"), true, ""}, {asc("a\tb"), false, chars}, {asc("\xa4\xa2"), false, chars},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        bool ok = true;
        std::string out = captured([&] { ok = rows[i].check(); });
        EXPECT_EQ(ok, rows[i].ok) << i;
        // An accepted value must print nothing at all, since the caller still has its own page to
        // write.
        EXPECT_EQ(out, rows[i].ok ? "" : head + rows[i].reason + tail) << i;
    }
}

TEST_F(Frame, TokenIsBoundToTheAdministrator)
{
    // A user without ZAD_DOMAIN is a system administrator, so the first token is made for that
    // role.
    setenv("ZAD_USER", "sysadm", 1);
    unsetenv("ZAD_DOMAIN");
    std::string t = mg_token();
    ASSERT_EQ(t.size(), 64u);
    struct stat st;
    // The key file must exist once a token has been made, and only its owner may read or write it.
    ASSERT_EQ(stat((root + "/opt/valmora/mail/mgcon/token.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The token depends on the key and the administrator alone, so asking again gives the same one
    // and a form opened earlier stays valid.
    EXPECT_EQ(mg_token(), t);
    EXPECT_TRUE(mg_token_ok(t));
    std::string other = t;
    // The replacement differs from the first character whatever that is, so the altered token can
    // never equal the original.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(mg_token_ok(other));
    EXPECT_FALSE(mg_token_ok(""));
    setenv("ZAD_DOMAIN", "example.test", 1);
    EXPECT_FALSE(mg_token_ok(t));    // the same user name as a domain administrator
    setenv("ZAD_USER", "alice", 1);
    EXPECT_FALSE(mg_token_ok(t));
    std::string ta = mg_token();
    EXPECT_TRUE(mg_token_ok(ta));
    unsetenv("ZAD_USER");
    EXPECT_FALSE(mg_token_ok(ta));
    unsetenv("ZAD_DOMAIN");
    // Through the reader: the token pair fills no record.
    auto res = cgi({"REQUEST_METHOD=GET", "QUERY_STRING=a=1&mgtoken=" + t + "&b=2",
                    "ZAD_USER=sysadm"});
    // The token stands between a and b, yet b is still record 1; if the pair took a record, the
    // positions of the fields after it would shift.
    EXPECT_EQ(res.out, "content-type: text/plain\n\n0[a]=[1]\n1[b]=[2]\ntoken=ok\naudit=sysadm\n");
    res = cgi({"REQUEST_METHOD=GET", "QUERY_STRING=a=1&mgtoken=" + t, "ZAD_USER=mallory"});
    // A token made for another user is reported as bad, whereas a request without a token gives
    // none.
    EXPECT_NE(res.out.find("token=bad"), std::string::npos);
    // A key file others may read is not used.
    chmod((root + "/opt/valmora/mail/mgcon/token.key").c_str(), 0644);
    // ZAD_USER was unset above. It has to be the token's own user again, or the refusal would come
    // from the wrong name and prove nothing about the file mode.
    setenv("ZAD_USER", "sysadm", 1);
    EXPECT_FALSE(mg_token_ok(t));
    chmod((root + "/opt/valmora/mail/mgcon/token.key").c_str(), 0600);
    // The old token counts again once the mode is restored, so the key was passed over and not
    // replaced in the meantime.
    EXPECT_TRUE(mg_token_ok(t));
}

TEST_F(Frame, ScriptRunnerPassesOnlyItsEnvironment)
{
    std::string bin = root + "/opt/valmora/mail/mgcon/bin";
    mkdir(bin.c_str(), 0755);
    std::string script = bin + "/mgcon_ssh_probe";
    FILE *f = fopen(script.c_str(), "w");
    // The script prints the number of arguments, the first argument and its environment. PWD,
    // SHLVL and _ are filtered out because the shell sets them itself, and sorting makes the order
    // predictable.
    fputs("#!/bin/sh\necho \"args=$#:$1\"\nenv | grep -v '^PWD=\\|^SHLVL=\\|^_=' | sort\n", f);
    // The file must be closed before it is run: closing writes out the buffered text, and Linux
    // refuses to execute a file that is still open for writing.
    fclose(f);
    chmod(script.c_str(), 0755);
    setenv("SECRET_OF_THE_CALLER", "x", 1);
    std::string out = captured([&] {
        EXPECT_EQ(mg_script_run("mgcon_ssh_probe", {"$(id) `id`"},
                                {"MGCON_DOMAIN=a;b", "OTHER=1", "MGCON_HOST=h"}),
                  0);
    });
    // The argument arrives as one word with its shell characters untouched. OTHER is dropped
    // although it was passed in the list, and the caller's own variable does not appear; what
    // remains is the MGCON_ values, a fixed PATH and the root.
    EXPECT_EQ(out, "args=1:$(id) `id`\nMGCON_DOMAIN=a;b\nMGCON_HOST=h\n"
                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nVALMORA_ROOT=" + root + "\n");
    // A name that leads out of the script folder is refused with -1, while a plain name with no
    // script behind it gives 127, the shell's status for a command not found.
    EXPECT_EQ(mg_script_run("../../../bin/true", {}, {}), -1);
    EXPECT_EQ(mg_script_run("nosuch", {}, {}), 127);
}

TEST_F(Frame, GateRunnerKeepsStatusAndRemovesItsWorkFile)
{
    // A stand-in client that prints its arguments and input, and exits with
    // the status named by its third argument.
    mkdir((root + "/home").c_str(), 0755);
    mkdir((root + "/home/mail").c_str(), 0755);
    mkdir((root + "/home/mail/#tmp").c_str(), 0700);
    std::string client = root + "/opt/valmora/mail/cmdgate";
    FILE *f = fopen(client.c_str(), "w");
    // $1 is the server, $2 the command path and $3 the first argument of the command, so each call
    // below picks its own exit status through that argument.
    fputs("#!/bin/sh\necho \"$@\"\ncat\necho to-stderr >&2\nexit $3\n", f);
    fclose(f);
    chmod(client.c_str(), 0755);
    std::string out;
    EXPECT_EQ(mg_gate_run({"st1", {"du", "0", "/home/mail/d/u"}}, {}, &out), 0);
    // The command name gets its folder put in front, without the test root, although the client
    // itself is found under the root. Standard error is collected together with standard output.
    EXPECT_EQ(out, "st1 /opt/valmora/mail/mcmd/du 0 /home/mail/d/u\nto-stderr\n");
    mg_gate_input in;
    in.text = "input text\n";
    // A failing status comes back unchanged, and the output is still handed over.
    EXPECT_EQ(mg_gate_run({"st1", {"mgcon_ssh_mkf", "3"}}, in, &out), 3);
    EXPECT_EQ(out, "st1 /opt/valmora/mail/mcmd/mgcon_ssh_mkf 3\ninput text\nto-stderr\n");
    EXPECT_EQ(mg_gate_pipe({"st1", {"cat", "0"}}, {"st2", {"mgcon_ssh_mkf", "0"}}), 0);
    // A failure on either side of the pipe must show: 4 comes from the sending command and 5 from
    // the receiving one, each while the other ends with 0.
    EXPECT_EQ(mg_gate_pipe({"st1", {"cat", "4"}}, {"st2", {"mgcon_ssh_mkf", "0"}}), 4);
    EXPECT_EQ(mg_gate_pipe({"st1", {"cat", "0"}}, {"st2", {"mgcon_ssh_mkf", "5"}}), 5);
    EXPECT_EQ(mg_gate_cmd({"st1", {"rm", "-rf", "/x"}}).shown(),
              "/opt/valmora/mail/cmdgate st1 /opt/valmora/mail/mcmd/rm -rf /x");
    // No work file stays behind; without the folder nothing runs.
    std::string ls = testdir::run({"/bin/ls", "-A", root + "/home/mail/#tmp"}).out;
    EXPECT_EQ(ls, "");
    // rmdir removes only an empty folder, so it relies on the work files being gone.
    rmdir((root + "/home/mail/#tmp").c_str());
    EXPECT_EQ(mg_gate_run({"st1", {"du", "0"}}, {}, &out), -1);
}

} // namespace

namespace {

// Unlike the positional reader, this one runs inside the test process, so it sees the variables
// set here and its results can be examined directly.
TEST_F(Frame, NamedReaderTable)
{
    // The log has to be open before the reader runs, because two checks below look for its lines.
    svclog_init_nr(7, &g_svclogh, 0);
    setenv("REQUEST_METHOD", "GET", 1);
    unsetenv("ZAD_DOMAIN");
    std::vector<FORM> items;
    // Reading stops at the empty pair between the two ampersands, so domain=x is not taken and one
    // item remains.
    setenv("QUERY_STRING", "action=list&&domain=x", 1);
    ASSERT_EQ(mg_getform_named(mg_named_domains, items, 16), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name + "=" + items[0].value, "action=list");
    setenv("QUERY_STRING", "Action=a%2Bb+c&domain=&%41=1&action=second", 1);
    ASSERT_EQ(mg_getform_named(mg_named_domains, items, 16), 0);
    std::string action, domain, a;
    mg_setform(items, {{"action", &action}, {"domain", &domain}, {"a", &a}}, &domain);
    EXPECT_EQ(action, "second");   // a later item overwrites, names without regard to case
    EXPECT_EQ(domain, "");
    EXPECT_EQ(a, "1");
    // The same items are used again: the form sent an empty domain, and the administrator's own
    // domain now takes its place.
    setenv("ZAD_DOMAIN", "own.test", 1);
    mg_setform(items, {{"domain", &domain}}, &domain);
    EXPECT_EQ(domain, "own.test");
    unsetenv("ZAD_DOMAIN");
    std::string q;
    // Twenty pairs meet a limit of 16. The reader still returns 0 and keeps 16 items, so the log
    // line is the only sign that some were left out.
    for (int i = 0; i < 20; i++)
        q += (i ? "&k" : "k") + std::to_string(i) + "=v";
    setenv("QUERY_STRING", q.c_str(), 1);
    ASSERT_EQ(mg_getform_named(mg_named_domains, items, 16), 0);
    EXPECT_EQ(items.size(), 16u);
    EXPECT_NE(testdir::log_text().find("num=882: CGI form max (16) over"), std::string::npos);
    setenv("REQUEST_METHOD", "PUT", 1);
    // Another method is no failure here, in contrast to the positional reader, but the 16 items of
    // the previous call must be gone.
    EXPECT_EQ(mg_getform_named(mg_named_domains, items, 16), 0);
    EXPECT_TRUE(items.empty());
    unsetenv("REQUEST_METHOD");
    // The failure page is expected to begin with its HTTP header, so the shared flag must not
    // claim that one has already been sent.
    g_head_ok = false;
    std::string out = captured([&] { EXPECT_EQ(mg_getform_named(mg_named_lists, items, 16), -1); });
    EXPECT_EQ(out.substr(0, 60), "Content-Type: text/html; charset=euc-jp\r\n\r\n<HTML><HEAD>\n<TIT");
    EXPECT_NE(out.find("REQUEST_METHOD"), std::string::npos);
    EXPECT_NE(testdir::log_text().find("num=747: getenv(REQUEST_METHOD) failed"), std::string::npos);
    char buf[8] = "abc";
    // The size is that of the whole buffer, terminator included: abc leaves room for four more
    // characters in 8 bytes.
    sncat(buf, "defghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    sncpy(buf, "0123456789", sizeof buf);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(xstrlen(nullptr), 0u);
}

TEST(FrameChecks, AddressListTable)
{
    struct row {
        std::string list;
        bool general;   // else the resolver form
        bool ok;
        std::string line;   // the line the page names
    };
    // The general form skips empty lines and accepts a dotted mask, but no prefix length such as
    // /8. The resolver form refuses masks and even a line end after the last address, where the
    // line it names is empty. A line of 600 digits is named by its first 511 characters, and
    // markup in a line is escaped before it is shown.
    const std::vector<row> rows = {
        {"\n\n192.168.0.0/255.255.0.0\r\n\r\n10.1.2.3\r\n\n", true, true, ""},
        {"10.0.0.0/8", true, false, "10.0.0.0/8"},
        {"1.2.3.256", true, false, "1.2.3.256"},
        {"1.2.3", true, false, "1.2.3"},
        {"1..2.3", true, true, ""},
        {"1.2.3.4\n1.2.3.x\n5.6.7.8", true, false, "1.2.3.x"},
        {"1.2.3.", true, false, "1.2.3."},
        {"1.2.3.4 ", true, false, "1.2.3.4 "},
        {"<b>.1.1.1", true, false, "&lt;b&gt;.1.1.1"},
        {std::string(600, '1'), true, false, std::string(511, '1')},
        {"1.2.3.4\r\n5.6.7.8", false, true, ""},
        {"1.2.3.4\r\n5.6.7.8\r\n", false, false, ""},
        {"1.2.3.4/255.0.0.0", false, false, "1.2.3.4/255.0.0.0"},
    };
    const std::string label = "IP";
    for (const auto &r : rows) {
        bool ok = false;
        std::string out = captured([&] {
            ok = r.general ? input_ip_check(r.list, label, 204799, 511)
                           : input_ip_check_resolver(r.list, label);
        });
        EXPECT_EQ(ok, r.ok) << r.list;
        if (!r.ok) {
            // "<br>エラー個所：" and the line
            const std::string mark = "<br>\xa5\xa8\xa5\xe9\xa1\xbc\xb8\xc4\xbd\xea\xa1\xa7";
            auto at = out.find(mark);
            ASSERT_NE(at, std::string::npos);
            std::string named = out.substr(at + mark.size());
            named = named.substr(0, named.find("\n</b>"));
            EXPECT_EQ(named, r.line) << r.list;
        }
    }
    // The second argument changes both the length limit and the page: 256 characters are refused
    // with false and accepted with true. Only two calls print, the third and the last, so the
    // output starts with the header that has a charset and later holds the one without.
    std::string out = captured([] {
        EXPECT_TRUE(mail_adress_check("@", false));
        EXPECT_TRUE(mail_adress_check(std::string(254, 'a') + "@", false));
        EXPECT_FALSE(mail_adress_check(std::string(255, 'a') + "@", false));
        EXPECT_TRUE(mail_adress_check(std::string(255, 'a') + "@", true));
        EXPECT_FALSE(mail_adress_check("nobody", true));
    });
    EXPECT_EQ(out.substr(0, 42), "content-type: text/html; charset=euc-jp\n\n<");
    EXPECT_NE(out.find("\ncontent-type: text/html\n\n<html>"), std::string::npos);
}

} // namespace

/* The line normaliser of the domain and alias consoles, and the name
 * rules that keep names out of paths, DNs and script values. */
TEST(FrameChecks, NormaliserAndNameRules)
{
    // A lone carriage return counts as a line end here, so a\rb becomes two lines, whereas
    // mg_lines_normalise would join them to ab. The size is measured after trailing line ends are
    // gone: abc with two of them fits in 3, but the 8 bytes of abc, line feed, defg do not fit in
    // 7.
    const struct {
        const char *in;
        size_t size;
        const char *out;
        bool fits;
    } lines[] = {
        {"a\r\n\r\nb\r\n", 100, "a\nb", true},
        {"\r\n\r\na\rb\n\n", 100, "a\nb", true},
        {"\r\n", 100, "", true},
        {"abc\ndef", 7, "abc\ndef", true},
        {"abc\ndefg", 7, "abc\ndef", false},   // cut: refused by the caller
        {"abc\r\n\r\n", 3, "abc", true},
    };
    for (const auto &l : lines) {
        std::string out;
        EXPECT_EQ(mg_fix_newline(l.in, l.size, out), l.fits) << l.in;
        EXPECT_EQ(out, l.out) << l.in;
    }
    char buf[4] = "xyz";
    // A null source leaves the target as it was instead of emptying it.
    fix_newline(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "xyz");

    // Neither rule contains the other: a..b and a_b are good alias names but not host names, while
    // -a is the reverse.
    const struct {
        const char *name;
        bool host, alias;
    } names[] = {
        {"example.test", true, true},  {"cs1", true, true},       {"a-b.c-d", true, true},
        {"#cache", false, false},      {"..", false, false},      {"a/b", false, false},
        {"a,ou=x", false, false},      {"a;b", false, false},     {"a..b", false, true},
        {".a", false, false},          {"a.", false, false},      {"", false, false},
        {"x)(uid=*", false, false},    {"a b", false, false},     {"a_b", false, true},
        {"\xa4\xa2", false, false},    {"-a", true, false},
    };
    for (const auto &n : names) {
        EXPECT_EQ(mg_host_name_ok(n.name), n.host) << n.name;
        EXPECT_EQ(mg_alias_name_ok(n.name), n.alias) << n.name;
    }
    // The length is given explicitly, because otherwise the string would end before the zero byte
    // and the valid name ab would be tested.
    EXPECT_FALSE(mg_host_name_ok(std::string("ab\0c", 4)));
    EXPECT_FALSE(mg_host_name_ok(std::string(256, 'a')));
    EXPECT_FALSE(mg_alias_name_ok(std::string(32, 'a')));
    EXPECT_TRUE(mg_alias_name_ok(std::string(31, 'a')));
    EXPECT_TRUE(mg_host_lines_ok("cs1\ncs2"));
    // An empty line between two names is refused, so a list must have its line ends normalised
    // before this check.
    EXPECT_FALSE(mg_host_lines_ok("cs1\n\ncs2"));
    EXPECT_FALSE(mg_host_lines_ok("cs1\n../x"));
}

TEST(FrameChecks, DottedQuadAddresses)
{
    // The last row is longer than 15 characters, the most a dotted quad can have, and fails on
    // length before it is parsed. Most of the other refusals come from inet_pton, which allows no
    // leading zeros, no missing or extra parts and nothing before or after the address.
    const struct {
        const char *ip;
        bool ok;
    } rows[] = {
        {"10.99.3.2", true},        {"0.0.0.0", true},         {"255.255.255.255", true},
        {"", false},                {"256.1.1.1", false},      {"01.2.3.4", false},
        {"1.2.3", false},           {"1.2.3.4.5", false},      {"1..2.3", false},
        {"1.2.3.4/24", false},      {"65536", false},          {"1.2.3.4\r\n", false},
        {" 1.2.3.4", false},        {"1.2.3.4;id", false},     {"0x1.2.3.4", false},
        {"000000000001.2.3.4", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(mg_ipv4_ok(r.ip), r.ok) << r.ip;
    EXPECT_FALSE(mg_ipv4_ok(std::string("1.2.3.4\0x", 9)));
}
