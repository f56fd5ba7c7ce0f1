// The MIME tree of stored messages, part paths, parameter continuations,
// file names and types, and the one-shot download folder, on message
// files written here.
#include "fake_ecb.h"
#include "mime.h"
#include "mbx_files.h"
#include "msgview.h"
#include "rtlog.h"
#include "testdir.h"
#include "wmutil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Empty until root() has run once; root() takes an empty string as the sign that the one-time
// set-up is still to be done.
std::string g_root;

// The first call makes the test directory, the log and the home/mail/#tmp.wm folder that Download
// lists; later calls only return the same path. Helpers reach the directory through this function
// and not through g_root, so it exists whichever test runs first.
std::string root()
{
    if (g_root.empty()) {
        g_root = testdir::make_root("mailcore-mime");
        // Static because webrt_loghdl keeps its address long after this function has returned.
        static svclog_hdl_t log;
        svclog_init(5, &log, 0);
        webrt_loghdl = &log;
        mkdir((g_root + "/home").c_str(), 0700);
        mkdir((g_root + "/home/mail").c_str(), 0700);
        mkdir((g_root + "/home/mail/#tmp.wm").c_str(), 0700);
    }
    return g_root;
}

/* A message file and its tree; lines joined with CR LF. */
struct Msg {
    // The open message file. Parts hold offsets into it and not their text, so it stays open as
    // long as the tree.
    FILE *fp = nullptr;
    mimepart *m = nullptr;
    std::string text;
    // Builds the tree straight from getmime, without a folder or cache. m stays null when the
    // message cannot be parsed, and the tests check for that before they follow it.
    explicit Msg(const std::vector<std::string> &lines)
    {
        for (auto &l : lines)
            text += l + "\r\n";
        // The object's address in the name keeps two Msg objects alive at the same time from
        // sharing a file.
        std::string path = root() + "/msg." + std::to_string(reinterpret_cast<uintptr_t>(this));
        put(path, text);
        fp = fopen(path.c_str(), "r");
        // The name goes at once but the open stream still reads the data, so no message file is
        // left behind even when a test ends early.
        unlink(path.c_str());
        // The header size takes in the empty line. For "A: b", "", "x" the text has 11 bytes, the
        // search finds 4, so the header is 8 bytes and the body 3. Without an empty line the
        // header size is 0 and the whole text counts as body.
        size_t h = text.find("\r\n\r\n");
        int hs = h == std::string::npos ? 0 : static_cast<int>(h + 4);
        m = getmime(fp, 0, hs, static_cast<int>(text.size()) - hs);
    }
    ~Msg()
    {
        freemime(m);
        fclose(fp);
    }
    // The file holds the same bytes as text, so a part's file offset also indexes text. offset is
    // where the part's header starts; adding header_size gives the body.
    std::string body(mimepart *p) const { return text.substr(p->offset + p->header_size, p->body_size); }
};

std::string g_folders;
// Raised before each use, so every Cached gets a user folder of its own: u1, u2 and so on.
int g_folder_seq;

/* A message delivered to a folder of its own and loaded into the
 * folder's message cache, as a read page loads it. */
struct Cached {
    folder *f = nullptr;
    // Borrowed from the folder's cache, so the destructor closes the folder and does not call
    // freemime as Msg does. It stays null when the delivery, the open or the cache load fails.
    mimepart *m = nullptr;
    explicit Cached(const std::string &text)
    {
        std::string user = root() + "/u" + std::to_string(++g_folder_seq);
        mkdir(user.c_str(), 0700);
        std::string path = user + "/INBOX";
        mbx_close(mbx_open(path.c_str(), 0));
        if (deliver_text(path, text) != INBOX_OK)
            return;
        f = mbx_open(path.c_str(), FOLDER_RDONLY);
        if (f && mbx_getcache(f, 1))
            m = f->cache->mime;
    }
    ~Cached() { mbx_close(f); }
    // To be called only after m was found non-null, since it goes through f and its cache
    // unchecked.
    FILE *fp() const { return f->cache->fp; }
};

// Three children: plain text, a base64 attachment named both by a continued, encoded name and by a
// continued plain filename, and an enclosed message that is itself a multipart with an unquoted
// boundary. The preamble and epilogue lie outside the delimiters and must not turn up as parts.
const std::vector<std::string> mixed = {
    "From: a@example.test",
    "Content-Type: multipart/mixed; boundary=\"XX\"",
    "",
    "preamble",
    "--XX",
    "Content-Type: text/plain; charset=iso-2022-jp",
    "",
    "hello",
    "--XX",
    "Content-Type: application/pdf;",
    " name*0*=iso-2022-jp''%1B%24B%46%7C%4B%5C%1B%28B;",
    " name*1*=.pdf",
    "Content-Transfer-Encoding: base64",
    "Content-Disposition: attachment;",
    " filename*0=\"abc\"; filename*1=\"def.txt\"",
    "",
    "QUJD",
    "REVG",
    "--XX",
    "Content-Type: message/rfc822",
    "",
    "Subject: inner",
    "Content-Type: multipart/alternative; boundary=YY",
    "",
    "--YY",
    "Content-Type: text/plain",
    "",
    "plain",
    "--YY",
    "Content-Type: text/html",
    "",
    "<b>html</b>",
    "--YY--",
    "",
    "--XX--",
    "epilogue",
};

TEST(Mime, TreeOfMixedMessageAndPartPaths)
{
    TestRequest req;
    Msg msg(mixed);
    ASSERT_NE(msg.m, nullptr);
    ASSERT_EQ(msg.m->secn, 3);
    // The line break before the next delimiter is counted in the body, hence the trailing CR LF
    // here and below.
    EXPECT_EQ(msg.body(msg.m->subsec[0]), "hello\r\n");
    EXPECT_EQ(msg.body(msg.m->subsec[1]), "QUJD\r\nREVG\r\n");
    EXPECT_STREQ(msg.m->subsec[1]->cte, "base64");
    EXPECT_STREQ(msg.m->subsec[1]->cd, "attachment; filename=\"abcdef.txt\"");
    // Path steps count from 1; an empty path and "0" both give the root, and "m" steps into an
    // enclosed message, so "3.m.2" is the second child of the message inside part 3. A step that
    // leads nowhere gives no node, be it "m" on a plain part, stray characters, or a number too
    // large for 64 bits.
    struct {
        const char *path;
        const char *ct;   // nullptr: no node
    } rows[] = {
        {"", "multipart/mixed; boundary=\"XX\""},
        {"0", "multipart/mixed; boundary=\"XX\""},
        {"1", "text/plain; charset=iso-2022-jp"},
        {"3", "message/rfc822"},
        {"4", nullptr},
        {"3.m", "multipart/alternative; boundary=YY"},
        {"3.m.1", "text/plain"},
        {"3.m.2", "text/html"},
        {"3.m.3", nullptr},
        {"3.mm", nullptr},
        {"1.1", nullptr},
        {"x", nullptr},
        {"2/../1", nullptr},
        {"99999999999999999999", nullptr},
    };
    // The whole tree, and the tree the message cache builds on demand.
    Cached cached(msg.text);
    ASSERT_NE(cached.m, nullptr);
    // Both trees must answer every path alike, although the cached one makes its nodes only when
    // they are asked for.
    for (mimepart *tree : {msg.m, cached.m})
        for (auto &r : rows) {
            mimepart *p = getpart(tree, r.path);
            if (!r.ct)
                EXPECT_EQ(p, nullptr) << r.path;
            else
                EXPECT_STREQ(p ? p->ct : "(none)", r.ct) << r.path;
        }
    EXPECT_EQ(msg.body(getpart(msg.m, "3.m.2")), "<b>html</b>\r\n");
    EXPECT_EQ(msg.body(getpart(cached.m, "3.m.2")), "<b>html</b>\r\n");
    EXPECT_EQ(getpart(cached.m, "3.m.2"), getpart(cached.m, "3.m.2")) << "a part handed out is kept";
    for (mimepart *tree : {msg.m, cached.m}) {
        std::vector<std::string> kids;
        // The start index counts from 0, unlike the path steps: starting at 1 leaves out the text
        // part, and the PDF arrives as index 1 while its path is "2".
        mime_each_child(tree, 1, [&](int i, mimepart *c) {
            kids.push_back(std::to_string(i) + " " + (c ? c->ct : "(none)"));
            return true;
        });
        EXPECT_EQ(kids, (std::vector<std::string>{"1 application/pdf; name*=iso-2022-jp''%1B%24B%46%7C%4B%5C%1B%28B.pdf",
                                                   "2 message/rfc822"}));
    }
}

TEST(Mime, FileNamesTypesAndDownloadNames)
{
    TestRequest req;
    Msg msg(mixed);
    char name[128], type[128], dl[128];
    getfilename_from_mime(msg.m->subsec[1], name, sizeof name);
    EXPECT_STREQ(name, "abcdef.txt") << "the disposition comes first";
    // With the disposition gone, the name has to come from the Content-Type. The change is made in
    // the tree itself, so the later calls on this part see it too.
    msg.m->subsec[1]->cd = nullptr;
    getfilename_from_mime(msg.m->subsec[1], name, sizeof name);
    // Between the two escape sequences %46%7C and %4B%5C are two double-byte characters, which
    // become 93 FA and 96 7B in Shift_JIS; the plain ".pdf" is kept.
    EXPECT_STREQ(name, "\x93\xfa\x96\x7b.pdf") << "name* in ISO-2022-JP, shown in Shift_JIS";
    // A base name that is not ASCII is replaced by FILE and the two-digit part number, while a
    // usable extension stays. In the table below the extension is not ASCII either, so only
    // "FILE07" is left.
    downloadname(3, name, dl, sizeof dl);
    EXPECT_STREQ(dl, "FILE03.pdf");
    getfiletype_from_mime(msg.m->subsec[1], type, sizeof type);
    EXPECT_STREQ(type, "application/pdf");
    // The text part encloses no message, so this passes a null part and gets the bare default
    // "text".
    getfiletype_from_mime(msg.m->subsec[0]->rfc822, type, sizeof type);
    EXPECT_STREQ(type, "text");
    // The name always ends inside the buffer.
    char small[5];
    // Filled first so that no zero byte is there by chance: strlen gives 4 only if the terminator
    // was written into the fifth byte.
    memset(small, 'x', sizeof small);
    getfilename_from_mime(msg.m->subsec[1], small, sizeof small);
    EXPECT_EQ(strlen(small), 4u);

    struct {
        const char *in, *out;
    } names[] = {{"a b&c.txt", "a_b_c.txt"}, {"x/y:z?.bin", "x_y_z_.bin"}, {"\x93\xfa\x96\x7b.\x93\xfa", "FILE07"}};
    for (auto &r : names)
        EXPECT_STREQ(downloadname(7, r.in, dl, sizeof dl), r.out);
    // The lookup ignores case, and a type it has no entry for, here image/png, gives "bin".
    struct {
        const char *type, *ext;
    } exts[] = {{"text/html", "htm"}, {"TEXT/XML", "xml"}, {"text/hdml", "hdml"}, {"text/plain", "txt"},
                {"image/jpeg", "jpg"}, {"application/msword", "doc"}, {"application/vnd.ms-excel", "xls"},
                {"application/x-perl", "pl"}, {"image/png", "bin"}};
    for (auto &r : exts)
        EXPECT_STREQ(contype2ext(r.type), r.ext) << r.type;
}

TEST(Mime, Rfc2231AndParameters)
{
    TestRequest req;
    // Continued pieces are joined into one parameter. When any piece is encoded the result keeps
    // the "*" form, so a plain piece has to be escaped to match: "x y" becomes x%20y. A semicolon
    // inside quotes does not split a parameter.
    struct {
        const char *in, *out;
    } rows[] = {
        {"attachment; filename*0=\"abc\"; filename*1=\"def.txt\"", "attachment; filename=\"abcdef.txt\""},
        {"attachment; filename*0*=iso-2022-jp''%1B%24B; filename*1*=%46%7C; filename*2=\"x y\"",
         "attachment; filename*=iso-2022-jp''%1B%24B%46%7Cx%20y"},
        {"text/plain; charset=\"a;b\"; format=flowed", "text/plain; charset=\"a;b\"; format=flowed"},
        {"inline", "inline"},
    };
    for (auto &r : rows) {
        // rfc2231 wants writable text, so each row gets a copy, which has to outlive the
        // comparison with out.
        std::string copy = r.in;
        char *out = rfc2231(copy.data());
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, r.out);
    }
    std::string empty;
    // An empty value gives null and not an empty string, so callers have to check the result.
    EXPECT_EQ(rfc2231(empty.data()), nullptr);
    char text[] = "attachment; filename = \"a.txt\"";
    // The spaces around "=" are skipped but the quotes are still part of the result.
    EXPECT_STREQ(find_header_param("filename", text), "\"a.txt\"");
    char inside[] = "attachment; filename*=x; name=y";
    // The first "name" is the tail of "filename", and the search does not go on from there.
    // mime_getparam, given the same kind of text in the next test, does find "y".
    EXPECT_EQ(find_header_param("name", inside), nullptr) << "only the first occurrence counts";
    char dec[8];
    r2231dec("%41%4a%zz%", dec, sizeof dec);
    // %41 gives A, %4a gives J, %zz gives a zero byte and the cut-off % stays as it is. The zero
    // byte in the middle is why the comparison is by length and not as a C string.
    EXPECT_EQ(std::string(dec, 4), std::string("AJ\0%", 4)) << "a letter that is no hex digit counts as 0";
    char buf[6] = "ab";
    // The size is that of the whole buffer, not of the room left: 6 bytes hold "ab", three more
    // characters and the terminator.
    EXPECT_STREQ(sncat(buf, "cdefgh", sizeof buf), "abcde");
}

/* Boundaries and file names in every RFC 2231 form: plain, extended with
 * charset and language, and continued (joined by the header reader or
 * not). */
TEST(Mime, ParametersInEveryForm)
{
    TestRequest req;
    // value comes back without quotes but with its percent escapes untouched, as in B%31, so a
    // caller must decode it when extended is set. Where a plain and an extended form are both
    // given, the plain one wins. A parameter that is not found leaves value and charset empty.
    struct {
        const char *text, *name;
        bool found;
        const char *value, *charset;
        bool extended;
    } rows[] = {
        {"multipart/mixed; boundary=B1", "boundary", true, "B1", "", false},
        {"multipart/mixed; boundary=\"B 1;x\"", "boundary", true, "B 1;x", "", false},
        {"multipart/mixed; BOUNDARY = B1 ", "boundary", true, "B1", "", false},
        {"multipart/mixed; boundary*=us-ascii''B1", "boundary", true, "B1", "us-ascii", true},
        {"multipart/mixed; boundary*=us-ascii'en'B%31", "boundary", true, "B%31", "us-ascii", true},
        {"multipart/mixed; boundary*0*=us-ascii''B; boundary*1*=1", "boundary", true, "B1", "us-ascii", true},
        {"multipart/mixed; boundary*0=\"B\"; boundary*1=\"1\"", "boundary", true, "B1", "", false},
        {"multipart/mixed; xboundary=B1", "boundary", false, "", "", false},
        {"attachment; filename*=x; name=y", "name", true, "y", "", false},
        {"attachment; filename*=iso-2022-jp''%1B%24B; filename=\"a.txt\"", "filename", true, "a.txt", "", false},
        {"application/pdf; name*0*=iso-2022-jp'ja'%1B%24B; name*1*=F%7C%1B%28B.pdf", "name", true,
         "%1B%24BF%7C%1B%28B.pdf", "iso-2022-jp", true},
        {"inline", "filename", false, "", "", false},
    };
    for (auto &r : rows) {
        mime_param p;
        EXPECT_EQ(mime_getparam(r.text, r.name, p), r.found) << r.text;
        EXPECT_EQ(p.value, r.value) << r.text;
        EXPECT_EQ(p.charset, r.charset) << r.text;
        EXPECT_EQ(p.extended, r.extended) << r.text;
    }

    // A whole message whose boundaries and names come in those forms.
    Msg msg({"Content-Type: multipart/mixed; boundary*=us-ascii''B1", "", "--B1",
             "Content-Type: multipart/alternative;", " boundary*0*=us-ascii''in; boundary*1*=ner", "", "--inner",
             "Content-Type: text/plain", "", "text", "--inner--", "--B1",
             "Content-Type: application/octet-stream; name*=shift_jis''%93%FA.bin", "", "x",
             "--B1", "Content-Type: text/plain", "Content-Disposition: attachment;",
             " filename*0*=iso-2022-jp'ja'%1B%24B; filename*1*=F%7C%1B%28B.txt", "", "y", "--B1--"});
    ASSERT_NE(msg.m, nullptr);
    ASSERT_EQ(msg.m->secn, 3);
    ASSERT_NE(msg.m->subsec[0], nullptr);
    // The pieces "in" and "ner" must have been joined to "inner" for this child to be found at
    // all.
    EXPECT_EQ(msg.m->subsec[0]->secn, 1);
    EXPECT_EQ(msg.body(msg.m->subsec[0]->subsec[0]), "text\r\n");
    char name[128];
    getfilename_from_mime(msg.m->subsec[1], name, sizeof name);
    // The charset is already Shift_JIS, so the decoded bytes pass unchanged. The next name is
    // ISO-2022-JP, where the unescaped F is byte 46 and pairs with %7C to give the same character.
    EXPECT_STREQ(name, "\x93\xfa.bin");
    getfilename_from_mime(msg.m->subsec[2], name, sizeof name);
    EXPECT_STREQ(name, "\x93\xfa.txt");
}

TEST(Mime, SameBoundaryNestedAndBrokenMessages)
{
    TestRequest req;
    // A child declaring a nested multipart with its parent's boundary runs
    // to the first closing delimiter.
    Msg same({"Content-Type: multipart/mixed; boundary=B", "", "--B",
              "Content-Type: multipart/mixed; boundary=B", "", "--B", "", "inner", "--B--", "--B", "", "after",
              "--B--"});
    ASSERT_NE(same.m, nullptr);
    // The "after" section is therefore not a second child of the outer message.
    EXPECT_EQ(same.m->secn, 1);
    // No boundary: the message cannot be parsed.
    Msg none({"Content-Type: multipart/mixed", "", "--B", "", "x", "--B--"});
    // Msg hands this null tree to freemime when it goes out of scope.
    EXPECT_EQ(none.m, nullptr);
    // A missing closing delimiter drops the last child.
    Msg open({"Content-Type: multipart/mixed; boundary=B", "", "--B", "", "one", "--B", "", "two"});
    ASSERT_NE(open.m, nullptr);
    // "one" is ended by the delimiter after it and kept; nothing marks the end of "two".
    EXPECT_EQ(open.m->secn, 1);
    // An enclosed message without an empty line has no tree.
    Msg inner({"Content-Type: message/rfc822", "", "Subject: x"});
    ASSERT_NE(inner.m, nullptr);
    // The enclosing part itself is still a node, so code that steps into a message/rfc822 part has
    // to check rfc822 for null.
    EXPECT_EQ(inner.m->rfc822, nullptr);
}

/* 10,000 levels of enclosed messages and of multiparts: the tree stops at
 * the bound and every walk stays on the stack it has. */
TEST(Mime, DeepNestingIsBounded)
{
    TestRequest req;
    std::vector<std::string> rfc, multi;
    for (int i = 0; i < 10000; i++) {
        rfc.push_back("Content-Type: message/rfc822");
        rfc.push_back("");
        multi.push_back("Content-Type: multipart/mixed; boundary=b" + std::to_string(i));
        multi.push_back("");
        multi.push_back("--b" + std::to_string(i));
    }
    rfc.push_back("Subject: bottom");
    rfc.push_back("");
    multi.push_back("");
    for (auto *lines : {&rfc, &multi}) {
        Msg msg(*lines);
        ASSERT_NE(msg.m, nullptr);
        int depth = 0;
        // Goes down a single line: into the enclosed message if there is one, else to the first
        // child, else it stops. The root is counted as well, hence the + 1 in the bound.
        for (mimepart *p = msg.m; p; p = p->rfc822 ? p->rfc822 : p->secn ? p->subsec[0] : nullptr)
            depth++;
        EXPECT_LE(depth, MIME_MAXDEPTH + 1);
        std::string path;
        // One step per level written, "m." for messages and "1." for multiparts, so the path asks
        // for a node far below the bound and must end in null, not in the deepest node kept.
        for (int i = 0; i < 10000; i++)
            path += lines == &rfc ? "m." : "1.";
        path += "0";
        EXPECT_EQ(getpart(msg.m, path.c_str()), nullptr);
    }
}

/* Request memory counted: what is held now and the most held at once. */
long g_held, g_most;

// Counts the size malloc really set aside, which may be more than n; counted_free takes off the
// same measure, so the sum comes out even. A request for 0 bytes still gets a block, so null means
// failure only.
void *counted_alloc(DWORD n)
{
    void *p = malloc(n ? n : 1);
    if (p && (g_held += static_cast<long>(malloc_usable_size(p))) > g_most)
        g_most = g_held;
    return p;
}

void *counted_realloc(void *p, DWORD n)
{
    // Read before the call, because p may no longer be used once realloc has moved the block. If
    // realloc fails the old block is still held and the count stays as it was.
    long before = p ? static_cast<long>(malloc_usable_size(p)) : 0;
    void *q = realloc(p, n ? n : 1);
    if (q && (g_held += static_cast<long>(malloc_usable_size(q)) - before) > g_most)
        g_most = g_held;
    return q;
}

void counted_free(void *p)
{
    // The size can only be asked for while the block still exists.
    if (p)
        g_held -= static_cast<long>(malloc_usable_size(p));
    free(p);
}

/* A read page's listing that only counts what it is given. */
struct CountingListing : mv_listing {
    // Counts the calls of row(), that is, the rows shown. The seen field of the base counts
    // further, over the parts that get no row.
    long rows = 0;
    CountingListing()
    {
        // Drops the page output it is given, since the test looks only at the counts.
        add = [](const char *, const char *, unsigned, int) { return true; };
        rows_text = "%ld-%ld/%ld";
    }
    bool row(const std::string &, const std::string &, const std::string &, const std::string &, const char *, int,
             bool) override
    {
        rows++;
        return true;
    }
    bool related(const std::string &, const std::string &, int) override { return true; }
    bool inline_text(const std::string &) override { return true; }
};

// Each part carries its number in its name, so the test can tell from the Content-Type which part
// getpart returned. The bodies are one byte, so the two messages differ in little but the number
// of parts.
std::string many_parts(int n)
{
    std::string text = "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    for (int i = 1; i <= n; i++) {
        std::string name = "part" + std::to_string(i) + ".bin";
        text += "--B\r\nContent-Type: application/octet-stream; name=\"" + name +
                "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\nx\r\n";
    }
    return text + "--B--\r\n";
}

/* A read of a message of 10,000 parts holds about what a read of one of
 * 200 holds: the page shows 200 rows of either, and the other parts are
 * counted, not kept.  Any part stays reachable by its path. */
TEST(Mime, ReadOfManyPartsHoldsWhatThePageShows)
{
    long most[2];
    int counts[] = {200, 10000};
    for (int k = 0; k < 2; k++) {
        TestRequest req;
        std::string text = many_parts(counts[k]);
        // Hooked in before the message is loaded, so that building the cache and the tree is
        // counted along with the page and the lookups.
        req.fake.ecb.MemAlloc = counted_alloc;
        req.fake.ecb.MemReAlloc = counted_realloc;
        req.fake.ecb.MemFree = counted_free;
        g_held = g_most = 0;
        {
            Cached msg(text);
            ASSERT_NE(msg.m, nullptr);
            mimepart *root = getpart(msg.m, "");
            CountingListing l;
            ASSERT_EQ(mv_read_body(l, msg.fp(), root, "1"), 0);
            // The same for both messages: 200 is all of the first and only the first page of the
            // second.
            EXPECT_EQ(l.rows, 200);
            EXPECT_EQ(l.seen, counts[k]);
            std::string last = std::to_string(counts[k]);
            mimepart *p = getpart(msg.m, last.c_str());
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p->ct, ("application/octet-stream; name=\"part" + last + ".bin\"").c_str());
            // One past the last part must give null; it is also a lookup that has to get through
            // all the parts.
            EXPECT_EQ(getpart(msg.m, std::to_string(counts[k] + 1).c_str()), nullptr);
        }
        most[k] = g_most;
        // The peak has been taken by now. The counted blocks came from malloc and realloc, so
        // plain free can release what the request still holds at its end.
        req.fake.ecb.MemFree = [](LPVOID p) { free(p); };
    }
    // Keeping a node for every part would cost about 50 times as much for 50 times the parts; a
    // factor of two leaves room for small differences only.
    EXPECT_LT(most[1], 2 * most[0]) << "200 parts: " << most[0] << " bytes at most, 10,000 parts: " << most[1];
}

// One request together with the webmail's download folder. Setting tmp calls root(), which makes
// the folder if no test has done so yet.
struct Download {
    TestRequest req;
    std::string tmp = root() + "/home/mail/#tmp.wm";
    std::vector<std::string> folders()
    {
        std::vector<std::string> out;
        DIR *d = opendir(tmp.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
        return out;
    }
};

TEST(Mime, DownloadDecodesIntoAnUnguessableFolder)
{
    // Mode 1 is base64, here with a group split over two lines, 2 quoted-printable with a soft
    // line break, 3 uuencode and 0 raw. stored is what the type file must hold: HTML, SVG and
    // script types are replaced by application/octet-stream, and a type is cut at a line break so
    // that no further header line gets in.
    struct {
        int mode;
        std::string body, type, want, stored;
    } rows[] = {
        {1, "QU\r\nJDRE\r\nVG\r\n", "text/plain", "ABCDEF", "text/plain"},
        {1, "QUJDREVG\r\n\r\n", "text/html; charset=x", "ABCDEF", "application/octet-stream"},
        {2, "caf=C3=A9 =\r\nx\r\n", "image/svg+xml", "caf\xc3\xa9 x\r\n", "application/octet-stream"},
        {3, "begin 644 a\r\n#86)C\r\n`\r\nend\r\n", "application/javascript", "abc", "application/octet-stream"},
        {0, "raw\r\n", "application/pdf\r\nX-Evil: 1", "raw\r\n", "application/pdf"},
    };
    for (auto &r : rows) {
        Download dl;
        auto before = dl.folders();
        std::string path = root() + "/part";
        // The six bytes of "head" and its line break stand before the body, which is why 6 is
        // passed as the offset: the download has to start there and not at the top of the file.
        put(path, "head\r\n" + r.body);
        FILE *fp = fopen(path.c_str(), "r");
        ASSERT_EQ(sendattachment(r.type.c_str(), r.mode, "a b.txt", 6, static_cast<int>(r.body.size()), fp), 0);
        fclose(fp);
        auto after = dl.folders();
        ASSERT_EQ(after.size(), before.size() + 1);
        // The folder name cannot be foretold, so it is found as the one entry that was not there
        // before.
        std::string made;
        for (auto &f : after)
            if (std::find(before.begin(), before.end(), f) == before.end())
                made = f;
        EXPECT_EQ(made.size(), 32u) << "128 random bits";
        EXPECT_NE(made, std::to_string(getpid()));
        EXPECT_EQ(get(dl.tmp + "/" + made + "/a b.txt"), r.want);
        EXPECT_EQ(get(dl.tmp + "/" + made + "/type"), r.stored);
        EXPECT_NE(dl.req.fake.headers.find("Location: /webmail/tmp/" + made + "/a%20b.txt\r\n"), std::string::npos);
        EXPECT_EQ(dl.req.fake.status, "302 Moved Temporarily");
        EXPECT_EQ(dl.req.fake.out.substr(dl.req.fake.out.size() - 1), std::string(1, '\0'));
    }
    // A bad body leaves nothing behind; folders unfetched for an hour go.
    Download dl;
    std::string stale = dl.tmp + "/stale";
    mkdir(stale.c_str(), 0700);
    put(stale + "/x", "x");
    // Two hours back, past the one-hour limit. The time is set after the file was put in, because
    // adding an entry to a folder renews its modification time.
    struct utimbuf old = {time(nullptr) - 7200, time(nullptr) - 7200};
    utime(stale.c_str(), &old);
    auto before = dl.folders();
    std::string path = root() + "/bad";
    put(path, "!!!!\r\n");
    FILE *fp = fopen(path.c_str(), "r");
    EXPECT_EQ(sendattachment("text/plain", 1, "../x", 0, 6, fp), -1);
    fclose(fp);
    auto after = dl.folders();
    // The stale folder was counted in before, so one less means that it went and that the failed
    // download added none; the clearing is done even when the download fails.
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_FALSE(exists(stale));
}

/* The list archive's downloads: its own root and URL, names that would be
 * made safe give no download at all; raw lines keep their NUL bytes and a
 * quoted-printable escape cut by the 1000-byte pieces of a long line is
 * carried over to the next piece. */
TEST(Mime, ArchiveDownloadsKeepBytesAndRefuseNames)
{
    // The settings are global. They are put back further down, before the last check, which needs
    // the webmail's own.
    wm_dlconf saved = wm_download;
    wm_download = {"/home/mail/#tmp.listweb", "/listweb.tmp/", 1};
    std::string tmp = root() + "/home/mail/#tmp.listweb";
    mkdir(tmp.c_str(), 0700);
    auto count = [&] {
        int n = 0;
        DIR *d = opendir(tmp.c_str());
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    };
    // The length 5 is given because the zero byte would otherwise end the string after "a". The
    // 2500 z make a line that takes several pieces to read.
    std::string raw = std::string("a\0b\r\n", 5) + std::string(2500, 'z') + "\r\nend\r\n";
    // The first escape takes bytes 999 to 1001 of the line, so a cut after 1000 leaves "=4" and
    // "1". With 997 r after it, =C3 takes bytes 1999 to 2001 and the second cut falls inside it as
    // well.
    std::string qp_long = std::string(998, 'q') + "=41" + std::string(997, 'r') + "=C3=A9\r\n";
    struct {
        int mode;
        std::string body, want;
    } rows[] = {
        {0, raw, raw},
        {2, qp_long, std::string(998, 'q') + "A" + std::string(997, 'r') + "\xc3\xa9\r\n"},
    };
    for (auto &r : rows) {
        TestRequest req;
        std::string path = root() + "/part";
        put(path, "head\r\n" + r.body);
        FILE *fp = fopen(path.c_str(), "r");
        ASSERT_EQ(sendattachment("text/plain", r.mode, "f.bin", 6, static_cast<int>(r.body.size()), fp), 0);
        fclose(fp);
        size_t at = req.fake.headers.find("Location: /listweb.tmp/");
        ASSERT_NE(at, std::string::npos) << req.fake.headers;
        // 23 is the length of the "Location: /listweb.tmp/" searched for above, and 32 that of the
        // folder name.
        std::string folder = req.fake.headers.substr(at + 23, 32);
        EXPECT_EQ(get(tmp + "/" + folder + "/f.bin"), r.want);
    }
    // Taken after the good downloads, so only the refused names below could change it.
    int before = count();
    // "type" is refused because the content type is stored under that name in the same folder. The
    // others are dot names, a path separator, a line break that would end the Location header, an
    // empty name and a control character.
    for (const char *bad : {"type", ".", "..", "a/b", "a\r\nb", "", "x\x7f"}) {
        TestRequest req;
        std::string path = root() + "/part";
        put(path, "head\r\nabc\r\n");
        FILE *fp = fopen(path.c_str(), "r");
        EXPECT_EQ(sendattachment("text/plain", 0, bad, 6, 5, fp), -1) << bad;
        fclose(fp);
        // Nothing has been sent when a name is refused, so the caller can still give an answer of
        // its own.
        EXPECT_EQ(req.fake.headers, "") << bad;
    }
    EXPECT_EQ(count(), before) << "a refused name makes no folder";
    wm_download = saved;
    // the webmail keeps its names made safe; "type" is never the type file
    Download dl;
    std::string path = root() + "/part";
    put(path, "head\r\nabc\r\n");
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_EQ(sendattachment("text/plain", 0, "type", 6, 5, fp), 0);
    fclose(fp);
    EXPECT_NE(dl.req.fake.headers.find("/_type\r\n"), std::string::npos) << dl.req.fake.headers;
}

} // namespace
