// Page output: template expansion and repeat blocks, display types, the
// header forms of pages, redirects, sources, error replies and server push,
// compared byte for byte (golden files in testdata/).
#include "fake_ecb.h"
#include "test_files.h"
#include "page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The source directory comes from the build as a macro, so the tests do not depend on the working
// directory.
const std::string data_dir = std::string(VALMORA_SOURCE_DIR) + "/webmod/runtime/testdata/";

// One fresh request with its own temporary template file. Tests create it as a local object, so
// that each table row starts with empty parameters, flags and output.
struct Page : TestRequest {
    std::string tmpl;
    Page()
    {
        char path[] = "/tmp/webrt-page-XXXXXX";
        int fd = mkstemp(path);
        // Only the unique name is needed; write_template opens the file again.
        close(fd);
        tmpl = path;
        // webrt_module is shared by all tests, so the host name is set again for every Page.
        snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "mail.example.test");
        // Expiry dates are counted from the request time; a fixed one makes the expected headers
        // constant.
        req_time(1797465600);   // 2026-12-17 00:00:00 UTC
    }
    ~Page() { unlink(tmpl.c_str()); }
    void req_time(time_t t) { tcb->reqtime = t; }
    // Binary mode keeps CR LF and LF as the test wrote them. The file is also registered as
    // "skelton", so websendhtml finds it without further setup.
    void write_template(const std::string &text)
    {
        std::ofstream(tmpl, std::ios::binary) << text;
        add("skelton", tmpl.c_str());
    }
    // Adding a name again gives it the next index, so two "subj" entries answer to subj:1 and
    // subj:2. A failing ASSERT leaves only this helper, not the test that called it.
    void add(const char *name, const char *value, unsigned type = 0)
    {
        ASSERT_NE(pblkaddex(&tcb->params, name, value, type), nullptr);
    }
    std::string body() const
    {
        // The first blank line ends the headers. Without one the whole output is returned, so a
        // missing header shows in the comparison.
        size_t p = fake.out.find("\r\n\r\n");
        return p == std::string::npos ? fake.out : fake.out.substr(p + 4);
    }
};

TEST(Templates, PlaceholdersAndMissingValues)
{
    struct Row {
        std::string line, want;
    } rows[] = {
        {"Hello &&name; &&missing;!\n", "Hello A&lt;B !\n"},
        {"a && b; c\n", "a  c\n"},                       // a placeholder named " b"
        {"&&;x &&name\n", "&&;x &&name\n"},               // no name, no ';': text
        {"&&name:1;&&name:2;\n", "A&lt;BA&lt;B\n"},
        {"&&&name;\n", "\n"},                                // a placeholder named "&name"
    };
    for (auto &r : rows) {
        Page p;
        p.add("name", "A<B");
        // A second entry under the same name, needed by the row that asks for both name:1 and
        // name:2.
        p.add("name", "A<B");
        p.write_template(r.line);
        ASSERT_EQ(websendhtml(p.ctx(), &p.tcb->params), 0);
        EXPECT_EQ(p.body(), r.want) << r.line;
        // A finished page must have exactly these two bits set and no other.
        EXPECT_EQ(p.ctx()->flags, unsigned{WRT_HEADER_SENT | WRT_FINISHED});
    }
}

TEST(Templates, RepeatBlocks)
{
    struct Row {
        std::string name, tmpl, want;
        int subjects;
    } rows[] = {
        {"two passes and footer", "<REP>  <UL>\r\n<LI>&&subj;\r\n</REP></UL>\r\nend\r\n",
         "<UL>\r\n<LI>s1<LI>s2</UL>\r\nend\r\n", 2},
        {"no first value: neither header nor footer", "<REP><UL>\r\n<LI>&&subj;\r\n</REP></UL>\r\nend\r\n",
         "end\r\n", 0},
        {"bare LF header", "<REP>\n&&subj;\n</REP>\r\n", "\ns1s2", 2},
        {"CR LF alone is no header", "<REP>\r\n&&subj;\r\n</REP>\r\n", "s1s2", 2},
        {"short lines keep their ends", "<REP>\r\n&&subj;x\r\n</REP>\r\n", "s1xs2x", 2},
        {"unclosed block is dropped", "a\r\n<REP>\r\n&&subj;\r\n", "a\r\n", 2},
        {"stray tags dropped", "</REP>\r\nb\r\n", "b\r\n", 2},
    };
    // With two subjects the third pass finds no subj:3 and ends the block. In the bare LF row the
    // header is "\n" itself, and each "s1\n" is three bytes long and so loses its LF.
    for (auto &r : rows) {
        Page p;
        // Zero subjects means that subj:1 is missing, so the first pass already fails and the
        // block disappears with its header and footer.
        if (r.subjects) {
            p.add("subj", "s1");
            p.add("subj", "s2");
        }
        p.write_template(r.tmpl);
        ASSERT_EQ(websendhtml(p.ctx(), &p.tcb->params), 0) << r.name;
        EXPECT_EQ(p.body(), r.want) << r.name;
    }
}

TEST(Templates, BlockWithoutIndexedNamesStopsAt65534Passes)
{
    Page p;
    // The line names no parameter, so no pass can be incomplete and only the limit ends the block.
    // "x\r\n" is cut to "x".
    p.write_template("<REP>\r\nx\r\n</REP>end\r\n");
    ASSERT_EQ(websendhtml(p.ctx(), &p.tcb->params), 0);
    // The "end" behind the closing tag is not expected: a block that runs into the limit sends no
    // footer.
    EXPECT_EQ(p.body(), std::string(65534, 'x'));
}

TEST(Templates, DisplayTypes)
{
    struct Row {
        unsigned type;
        std::string value, want;
    } rows[] = {
        {0, "\"a&b\" <c> \x82\xa0", "&quot;a&amp;b&quot; &lt;c&gt; \x82\xa0"},
        {1, "<B>bold</B>", "<B>bold</B>"},
        {2, "a b/\x82", "%61%20%62%2F%82"},
        {3, "see http://x.test/a?b=1&c=2 or mail taro@example.test.",
         "see <A HREF=\"http://x.test/a?b=1&c=2\" TARGET=\"_blank\">http://x.test/a?b=1&c=2</A> or mail "
         "taro@example.test."},
        {3, "to taro@example.test <now>",
         "to <A HREF=\"mailpane.dll?type=write&mailto=&to=taro@example.test\">taro@example.test</A> &lt;now&gt;"},
        {3, "\x83\x3c\x82\x3e", "\x83\x3c\x82\x3e"},   // trail bytes are never escaped
        {0, "\x83\x3c", "\x83&lt;"},                    // type 0 takes every byte alone
        {4, "tel:03-1234-5678 http://i.test/ taro@example.test",
         "<A HREF=\"tel:03-1234-5678\">tel:03-1234-5678</A> <A HREF=\"http://i.test/\">http://i.test/</A> "
         "<A HREF=\"mailpane.dll?cookie=0123456789ABCD&type=write&mailto=&to=taro@example.test\">"
         "taro@example.test</A>"},
        {5, "http://w.test a@b.test", "<A HREF=\"http://w.test\" TARGET=\"_blank\">http://w.test</A> a@b.test"},
        {9, "<x>", "&lt;x&gt;"},
    };
    for (auto &r : rows) {
        Page p;
        // Present in every row, because type 4 links mail addresses only when there is a session;
        // its value appears in that link.
        p.add("cookie", "0123456789ABCD");
        p.add("v", r.value.c_str(), r.type);
        // No line end in the template, so the body is exactly the displayed value.
        p.write_template("&&v;");
        ASSERT_EQ(websendhtml(p.ctx(), &p.tcb->params), 0);
        EXPECT_EQ(p.body(), r.want) << r.type << " " << r.value;
    }
    // type 4 without a session: addresses are plain text
    Page p;
    p.add("v", "taro@example.test", 4);
    p.write_template("&&v;");
    ASSERT_EQ(websendhtml(p.ctx(), &p.tcb->params), 0);
    EXPECT_EQ(p.body(), "taro@example.test");
}

TEST(Templates, GoldenPage)
{
    Page p;
    // Added directly instead of through write_template, as the template comes from testdata and
    // the first "skelton" entry is the one used.
    p.add("skelton", (data_dir + "list.html").c_str());
    p.add("title", "\x8e\xf3\x90\x4d\x94\xa0 <1>");      // 受信箱 <1>
    // Gives title a second index, so the template can reach title:2 as well as title:1.
    p.add("title", "second");
    p.add("count", "2");
    p.add("subj", "\x8c\x8f\x96\xbc & co");
    p.add("subj", "plain");
    p.add("from", "a@example.test");
    p.add("from", "b@example.test");
    p.add("size", "1K");
    p.add("size", "2K");
    p.add("q", "a b&c", 2);
    p.add("body", "see http://x.test/ or a@example.test", 3);
    p.add("phone", "tel:0120-000-000", 4);
    p.add("web", "http://w.test/?a=<b>", 5);
    p.add("cookie", "0123456789ABCD");
    p.add("expire", "600");
    ASSERT_EQ(websendhtml(p.ctx(), &p.tcb->params), 0);
    // With the variable set the file is rewritten first, and the comparison below then passes by
    // itself; the new file has to be read through by hand.
    if (getenv("WEBRT_UPDATE_GOLDEN"))   // after a deliberate change of the page form
        std::ofstream(data_dir + "list.golden", std::ios::binary) << p.fake.out;
    // Compares the headers too, so the cookie and its expiry are part of the golden file.
    EXPECT_EQ(p.fake.out, read_file(data_dir + "list.golden"));
}

TEST(Headers, CookieFormsOfPagesRedirectsAndPush)
{
    struct Row {
        const char *cookie, *expire;
        std::string page, location, push;
    } rows[] = {
        {"0123456789ABCD", "600",
         "Set-Cookie: pwMR=0123456789ABCD; Domain=mail.example.test; expires=Thu, 17-Dec-2026 00:10:00 GMT;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; expires=Thu, 17-Dec-2026 00:10:00 GMT; Domain=mail.example.test;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; expires=Thu, 17-Dec-2026 00:10:00 GMT; Domain=mail.example.test\r\n"},
        {"0123456789ABCD", "-",
         "Set-Cookie: pwMR=0123456789ABCD; Domain=mail.example.test; expires=Thu, 17-Dec-2026 00:00:00 GMT;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; expires=Thu, 17-Dec-2026 00:00:00 GMT; Domain=mail.example.test;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; expires=Thu, 17-Dec-2026 00:00:00 GMT; Domain=mail.example.test\r\n"},
        {"0123456789ABCD", "-1500",
         "Set-Cookie: pwMR=0123456789ABCD; Domain=mail.example.test; expires=Wed, 16-Dec-2026 23:35:00 GMT;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; expires=Wed, 16-Dec-2026 23:35:00 GMT; Domain=mail.example.test;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; expires=Wed, 16-Dec-2026 23:35:00 GMT; Domain=mail.example.test\r\n"},
        {"0123456789ABCD", nullptr, "Set-Cookie: pwMR=0123456789ABCD; Domain=mail.example.test;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; Domain=mail.example.test;\r\n",
         "Set-Cookie: pwMR=0123456789ABCD; Domain=mail.example.test\r\n"},
        {nullptr, "600", "", "", ""},
    };
    // Each row runs through all three kinds of answer, which order the cookie attributes
    // differently. "600" lies ten minutes after the request time, "-" counts as 0 and gives the
    // request time itself, and "-1500" lies 25 minutes before it. Without a cookie the expiry is
    // ignored.
    for (auto &r : rows) {
        Page page;
        if (r.cookie)
            page.add("cookie", r.cookie);
        if (r.expire)
            page.add("expire", r.expire);
        page.write_template("x");
        ASSERT_EQ(websendhtml(page.ctx(), &page.tcb->params), 0);
        // r.page brings its own line end, so the "\r\n" after it is the blank line that closes the
        // headers, also when r.page is empty.
        EXPECT_EQ(page.fake.out, "HTTP/1.0 200 Ok\r\nContent-Type: text/html; charset=shift_jis\r\n" + r.page +
                                     "\r\nx");

        // A new request, because the first one has sent its header and is finished.
        Page loc;
        if (r.cookie)
            loc.add("cookie", r.cookie);
        if (r.expire)
            loc.add("expire", r.expire);
        ASSERT_EQ(websendlocation(loc.ctx(), "http://mail.example.test/webmail/mailpane.so?type=init"), 0);
        // Built here as well, so that Content-Length is checked against the real length and not
        // against a copied number.
        std::string body = "<html><body><a href=\"http://mail.example.test/webmail/mailpane.so?type=init\">here "
                           "you are...</a></body></html>";
        EXPECT_EQ(loc.fake.out, "HTTP/1.0 302 move\r\nLocation: http://mail.example.test/webmail/mailpane.so?type=init"
                                "\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n" + r.location + "\r\n" + body);

        Page push;
        if (r.cookie)
            push.add("cookie", r.cookie);
        if (r.expire)
            push.add("expire", r.expire);
        // The push functions get the path as an argument; the "skelton" entry made here plays no
        // part in them.
        push.write_template("<P>&&n;</P>\r\n");
        push.add("n", "1");
        ASSERT_EQ(begin_serverpush(), 0);
        // The first piece is sent with last = 0 and the second with last = 1, so the closing
        // markup must appear once, after both.
        ASSERT_EQ(do_serverpush(push.tmpl.c_str(), 0), 0);
        ASSERT_EQ(do_serverpush(push.tmpl.c_str(), 1), 0);
        EXPECT_EQ(push.fake.out, "HTTP/1.0 200 Ok\r\nContent-Type: text/html; charset=Shift_JIS\r\n" + r.push +
                                     "\r\n<HTML><BODY BGCOLOR=\"white\" TEXT=\"black\" LINK=\"white\" "
                                     "VLINK=\"white\" ALINK=\"white\"><P>1</P>\r\n<P>1</P>\r\n</BODY></HTML>");
        EXPECT_STREQ(pblkfindvalue(&push.tcb->params, "src-mode"), "serverpush");
        // Both pieces share the single header sent by begin_serverpush.
        EXPECT_EQ(push.fake.header_calls, 1);
    }
}

TEST(Replies, ErrorsSourcesAndRefusedRedirects)
{
    {
        Page p;   // no skelton
        // The expected text is the EUC-JP message converted to Shift_JIS. It does not begin with
        // '<', so the type is text/plain.
        EXPECT_EQ(websendhtml(p.ctx(), &p.tcb->params), -1);
        // HTML雛形ファイルの指定がありません in Shift_JIS
        std::string msg = "HTML\x90\x97\x8c\x60\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x8e\x77\x92\xe8\x82\xaa"
                          "\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
        EXPECT_EQ(p.fake.out, "HTTP/1.0 200 Internal Server Error\r\nContent-Type: text/plain; charset=shift_jis\r\n"
                              "Content-Length: " + std::to_string(msg.size()) + "\r\n\r\n" + msg);
    }
    {
        Page p;   // template missing
        p.add("skelton", "/nonexistent/page.html");
        EXPECT_EQ(websendhtml(p.ctx(), &p.tcb->params), -1);
        EXPECT_EQ(p.fake.header_calls, 1) << "the page header went out first";
        // The first four letters are ASCII and the same in both encodings, enough to recognise the
        // message about the template.
        EXPECT_EQ(p.body().substr(0, 4), "HTML");
    }
    {
        Page p;   // an error after part of the page: the message ends the page
        p.write_template("start\r\n");
        // Used only to get a header and some page text out without finishing the answer.
        ASSERT_EQ(begin_serverpush(), 0);
        websenderrmsg(p.ctx(), nullptr);
        EXPECT_EQ(p.fake.header_calls, 1);
        EXPECT_TRUE(p.body().ends_with("<BR><BR>PLEASE, RETRY LATER")) << p.body();
        websenderrmsg(p.ctx(), nullptr);   // finished: nothing more
        // Searches on from just behind the first hit; npos proves that the second call wrote
        // nothing.
        EXPECT_EQ(p.fake.out.find("PLEASE", p.fake.out.find("PLEASE") + 1), std::string::npos);
    }
    {
        Page p;   // a long EUC-JP message is cut at 254 bytes on a character
        // The single byte shifts the two-byte characters to odd offsets: 1 + 126 * 2 = 253 bytes
        // fit, and one more character would need 255, over the limit of 254. A cut at 254 would
        // split a character.
        std::string m = "x";
        for (int i = 0; i < 200; i++)
            m += "\xa4\xa2";
        websenderrmsg(p.ctx(), m.c_str());
        EXPECT_EQ(p.body().size(), 253u);
        EXPECT_NE(p.fake.out.find("Content-Length: 253\r\n"), std::string::npos);
    }
    {
        Page p;   // source
        // The length is given explicitly, since a string built from the literal alone would stop
        // at the NUL.
        std::ofstream(p.tmpl, std::ios::binary) << std::string("a\0b\r\n", 5);
        ASSERT_EQ(websendsource(p.ctx(), p.tmpl.c_str()), 0);
        EXPECT_EQ(p.fake.out, "HTTP/1.0 200 Ok\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n" +
                                  std::string("a\0b\r\n", 5));
        Page q;
        EXPECT_EQ(websendsource(q.ctx(), "/nonexistent"), -1);
        EXPECT_NE(q.fake.out.find("200 Internal Server Error"), std::string::npos);
    }
    {
        Page p;   // a URL with a line end never reaches the header
        // The call fails in send_header before the server sees the redirect, and the error reply
        // takes its place.
        EXPECT_EQ(websendlocation(p.ctx(), "http://x.test/\r\nSet-Cookie: a=b"), -1);
        EXPECT_EQ(p.fake.out.find("Set-Cookie"), std::string::npos);
    }
}

TEST(Replies, HeaderValuesWithLineEndsAreNeverSent)
{
    // a cookie value or host name holding CR or LF: the page, the redirect
    // and the server push answer with the error reply instead
    struct Row {
        const char *cookie, *fqdn;
    } rows[] = {
        {"0123456789ABCD\r\nSet-Cookie: admin=1", "mail.example.test"},
        {"0123456789ABCD\nX-Injected: 1", "mail.example.test"},
        {"0123456789ABCD\r", "mail.example.test"},
        {"0123456789ABCD", "mail.example.test\r\nX-Injected: 1"},
    };
    for (const Row &r : rows) {
        // op chooses the page (0), the redirect (1) or the server push (2); all three put the
        // cookie and the host name into their header.
        for (int op = 0; op < 3; op++) {
            Page p;
            // Must follow the construction of Page, which sets the normal host name.
            snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "%s", r.fqdn);
            p.add("cookie", r.cookie);
            p.add("expire", "600");
            p.write_template("page\r\n");
            int rc = op == 0 ? websendhtml(p.ctx(), &p.tcb->params)
                     : op == 1 ? websendlocation(p.ctx(), "http://mail.example.test/x")
                               : begin_serverpush();
            EXPECT_EQ(rc, -1) << op << " " << r.cookie;
            EXPECT_EQ(p.fake.status, "200 Internal Server Error") << op << " " << r.cookie;
            EXPECT_EQ(p.fake.headers.find("Set-Cookie"), std::string::npos) << op;
            EXPECT_EQ(p.fake.out.find("Injected"), std::string::npos) << op;
            EXPECT_EQ(p.fake.out.find("admin"), std::string::npos) << op;
            // Exactly one call: the refused header never reached the server callback, and the one
            // counted belongs to the error reply.
            EXPECT_EQ(p.fake.header_calls, 1) << op;
        }
    }
    // The host name is global and the last row left a bad one in it, so it is put back for
    // whatever runs next.
    snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "mail.example.test");
}

TEST(Replies, ModuleValuesAreReadByTheirExactEntry)
{
    // an entry a request could name "skelton.x", "cookie.x" or "expire.x"
    // ahead of the module's own values never stands in for them
    Page p;
    std::ofstream(p.tmpl + ".other", std::ios::binary) << "OTHER FILE\r\n";
    // The ".x" entries are added ahead of the real ones, so a lookup that accepted them would pick
    // them first and show the other file, the other cookie or the far expiry.
    p.add("skelton.x", (p.tmpl + ".other").c_str());
    p.add("cookie.x", "FFFFFFFFFFFFFF");
    p.add("expire.x", "315360000");
    p.add("cookie", "0123456789ABCD");
    p.add("expire", "600");
    p.write_template("module page\r\n");
    ASSERT_EQ(websendhtml(p.ctx(), &p.tcb->params), 0);
    // Removed before the comparison, so a mismatch leaves no file behind; the destructor of Page
    // deletes only tmpl itself.
    unlink((p.tmpl + ".other").c_str());
    EXPECT_EQ(p.fake.out, "HTTP/1.0 200 Ok\r\nContent-Type: text/html; charset=shift_jis\r\nSet-Cookie: "
                          "pwMR=0123456789ABCD; Domain=mail.example.test; expires=Thu, 17-Dec-2026 00:10:00 GMT;"
                          "\r\n\r\nmodule page\r\n");
}

}  // namespace
