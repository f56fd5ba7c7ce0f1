// Request frame: urlencoded and multipart forms, header lines, lookups,
// request data within the limit, cookies and browser classes.
#include "fake_ecb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the chain in its own order and with the stored ":n" suffixes, so comparing with a wanted
// list checks order and numbering as well as text.
std::vector<std::pair<std::string, std::string>> entries(const PBLK &pb)
{
    std::vector<std::pair<std::string, std::string>> v;
    for (PMB *e = pb.first; e; e = e->next)
        v.emplace_back(e->name, e->value);
    return v;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(Urlencoded, QuirksOfTheForm)
{
    // The fixture gives this thread its request block. wrt_alloc finds the server's memory
    // functions through that block and returns null without one.
    TestRequest req;
    // A name runs up to the "=", so "a&b=c" has the name "a&b", while a last piece without "=" is
    // dropped. Names and values are decoded, and a broken escape such as %4g stays as text.
    // Occurrences are counted without regard to case, so To and to become To:1 and to:2, each in
    // its own spelling.
    struct Row {
        std::string query;
        Entries want;
    } rows[] = {
        {"a=1&a=2&b", {{"a:1", "1"}, {"a:2", "2"}}},
        {"x=%41%4g+y", {{"x:1", "A%4g y"}}},
        {"a&b=c", {{"a&b:1", "c"}}},
        {"e=&f=%zz%", {{"e:1", ""}, {"f:1", "%zz%"}}},
        {"n%61me=v%2Bw", {{"name:1", "v+w"}}},
        {"To=a&to=b&TO:1=c", {{"To:1", "a"}, {"to:2", "b"}, {"TO:1:1", "c"}}},
        {"a:1=x&a=y&a:1=z", {{"a:1:1", "x"}, {"a:2", "y"}, {"a:1:2", "z"}}},   // "a:1:1" counts for "a"
        {"", {}},
        {"noequals", {}},
    };
    for (auto &r : rows) {
        PBLK pb{};
        // pblkmake takes a writable buffer, so it works on a copy and the row's query stays whole
        // for the failure message.
        std::string q = r.query;
        ASSERT_EQ(pblkmake(&pb, q.data()), 0);
        EXPECT_EQ(entries(pb), r.want) << r.query;
        pblkrelease(&pb);
    }
}

TEST(Urlencoded, LookupByNameOccurrenceAndImageButton)
{
    TestRequest req;
    PBLK pb{};
    std::string q = "a=1&a=2&go.x=3&go.y=5";
    ASSERT_EQ(pblkmake(&pb, q.data()), 0);
    // A plain name means its first occurrence, and a lookup ignores case. A number beyond the last
    // occurrence finds nothing.
    EXPECT_STREQ(pblkfindvalue(&pb, "a"), "1");
    EXPECT_STREQ(pblkfindvalue(&pb, "A:2"), "2");
    EXPECT_EQ(pblkfindvalue(&pb, "a:3"), nullptr);
    // The browser sends an image button as go.x and go.y, and asking for "go" finds the x value.
    // The next check shows that this is no general prefix match.
    EXPECT_STREQ(pblkfindvalue(&pb, "go"), "3");
    EXPECT_EQ(pblkfindvalue(&pb, "g"), nullptr);
    PMB *e = pblkfind(&pb, "a:2");
    EXPECT_STREQ(pblkupdate(e, "two"), "two");
    EXPECT_STREQ(pblkfindvalue(&pb, "a:2"), "two");
    // A missing name or a missing value is refused with null, and the release at the end must
    // leave an empty chain.
    EXPECT_EQ(pblkaddex(&pb, nullptr, "v", 0), nullptr);
    EXPECT_EQ(pblkaddex(&pb, "n", nullptr, 0), nullptr);
    pblkrelease(&pb);
    EXPECT_EQ(pb.first, nullptr);
}

TEST(Values, NulBytesCutTheTextAndAreKnown)
{
    TestRequest req;
    PBLK pb{};
    std::string q = "p=abc%00defgh&q=abc&r=%00";
    ASSERT_EQ(pblkmake(&pb, q.data()), 0);
    // The body holds a NUL byte, so the text is kept as an array and its length taken with sizeof,
    // less the terminator; a plain C string conversion would end at "ab".
    static const char field[] = "--b\r\nContent-Disposition: form-data; name=\"m\"\r\n\r\nab\0cd\r\n";
    std::string data = std::string(field, sizeof field - 1) +
                       "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nabcd\r\n--b--\r\n";
    MPRT mp{};
    ASSERT_EQ(mprtmake(&mp, data.data(), static_cast<int>(data.size()), "b"), 0);
    ASSERT_EQ(makepblkbymprt(&pb, &mp), 0);
    // The rows mix both sources: p, q and r come from the urlencoded text, m and n from the
    // multipart body. r differs from an empty field only by its cut mark, because its value was a
    // single NUL. q and n are the uncut counterparts.
    struct Row {
        const char *name, *text;
        int cut;
    } rows[] = {{"p", "abc", 1}, {"q", "abc", 0}, {"r", "", 1}, {"m", "ab", 1}, {"n", "abcd", 0}};
    for (const Row &r : rows) {
        PMB *e = pblkfind(&pb, r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_STREQ(e->value, r.text) << r.name;
        EXPECT_EQ(pblkcut(e), r.cut) << r.name;
    }
    // a value the module sets is whole
    ASSERT_NE(pblkupdate(pblkfind(&pb, "p"), "x"), nullptr);
    EXPECT_EQ(pblkcut(pblkfind(&pb, "p")), 0);
    EXPECT_EQ(pblkcut(pblkadd(&pb, "page", "v")), 0);
    pblkrelease(&pb);
    mprtrelease(&mp);
}

TEST(HeaderLines, ContinuationsAndTrim)
{
    TestRequest req;
    PBLK pb{};
    // The folded line is joined with one space in place of the line end and the tab. Blanks after
    // the colon go, blanks at the end stay, as "2 " shows, and a bare LF ends a line too.
    std::string text = "Content-Type:  text/plain;\r\n\tcharset=x\r\nX-A:1\nX-A: 2 \r\n";
    ASSERT_EQ(pblkmakehead(&pb, text.data()), 0);
    Entries want = {{"Content-Type:1", "text/plain; charset=x"}, {"X-A:1", "1"}, {"X-A:2", "2 "}};
    EXPECT_EQ(entries(pb), want);
    pblkrelease(&pb);
}

TEST(Elements, ParametersOfHeaderAndCookie)
{
    // "name" must not match the tail of "filename", so the second row gives an empty string, the
    // same answer as for an empty value. Blanks around "=" are ignored, and of two equal names the
    // first wins.
    struct Row {
        const char *text, *name, *value;
    } rows[] = {
        {"form-data; name=\"f\"; filename=\"a.txt\"", "name", "f"},
        {"form-data; filename=\"a.txt\"", "name", ""},
        {"form-data; filename=\"a.txt\"; name = x ", "name", "x"},
        {"multipart/form-data; boundary=----abc", "boundary", "----abc"},
        {"pwMR=0123456789ABCD; other=1", "pwMR", "0123456789ABCD"},
        {"x; name=\"\"", "name", ""},
        {"a=1; a=2", "a", "1"},
    };
    for (const Row &r : rows) {
        char buf[64];
        EXPECT_STREQ(getelement(r.text, r.name, buf, sizeof buf), r.value) << r.text;
    }
    // Four bytes hold three characters and the terminator, so the value is cut to fit.
    char small[4];
    EXPECT_STREQ(getelement("a=123456", "a", small, sizeof small), "123");
}

// The defaulted comparison lets a whole vector of parts be checked in one EXPECT_EQ.
struct Part {
    std::string head, body;
    bool operator==(const Part &) const = default;
};

// Bodies are copied by bodylen, not up to a terminator, since they may contain NUL bytes.
std::vector<Part> parts(const MPRT &mp)
{
    std::vector<Part> v;
    for (MPB *m = mp.first; m; m = m->next)
        v.push_back({m->head, std::string(m->body, static_cast<size_t>(m->bodylen))});
    return v;
}

TEST(Multipart, SplitsBodiesAsBrowsersSendThem)
{
    TestRequest req;
    const std::string crlf = "\r\n";
    // Delimiter lines count only at the start of a line and with CR LF: LF-only data gives no
    // parts, and a last delimiter without CR LF stays in the body. Text after the closing
    // delimiter becomes a part without headers unless it is blank. A delimiter inside a header
    // block starts a new part, and the unfinished one is dropped. Malformed input still returns 0,
    // so callers see only missing parts.
    struct Row {
        std::string name, data;
        std::vector<Part> want;
    } rows[] = {
        {"two fields",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\nlines\r\n--XyZ--\r\n",
         {{"Content-Disposition: form-data; name=\"a\"", "1"},
          {"Content-Disposition: form-data; name=\"b\"", "two\r\nlines"}}},
        {"binary body with NUL and a lone boundary text",
         std::string("\r\n\r\n--XyZ\r\nA: 1\r\nB: 2\r\n\r\n\0x--XyZ y\r\n--XyZ--\r\n", 46),
         {{"A: 1\r\nB: 2", std::string("\0x--XyZ y", 9)}}},
        {"no headers, empty body, epilogue",
         "--XyZ\r\n\r\nbare\r\n--XyZ\r\nA: 1\r\n\r\n\r\n--XyZ--\r\nafter words\r\n",
         {{"", "bare"}, {"A: 1", ""}, {"", "after words\r\n"}}},
        {"blank epilogue", "--XyZ\r\nA: 1\r\n\r\nv\r\n--XyZ--\r\n \r\n", {{"A: 1", "v"}}},
        {"LF-only line ends", "--XyZ\nA: 1\n\nv\n--XyZ\nB: 2\n\nw\n--XyZ--\n", {}},
        {"not starting with a delimiter", "junk\r\n--XyZ\r\nA: 1\r\n\r\nv\r\n--XyZ--\r\n", {}},
        {"closing delimiter first", "--XyZ--\r\nrest", {{"", "rest"}}},
        {"no closing delimiter", "--XyZ\r\nA: 1\r\n\r\nto the end", {{"A: 1", "to the end"}}},
        {"closing without CR LF is text", "--XyZ\r\nA: 1\r\n\r\nv\r\n--XyZ--", {{"A: 1", "v\r\n--XyZ--"}}},
        {"single line without LF", "--XyZ\r\nno line end", {{"", "no line end"}}},
        {"delimiter inside the header block", "--XyZ\r\nA: 1\r\n--XyZ\r\nB: 2\r\n\r\nv\r\n--XyZ--\r\n",
         {{"B: 2", "v"}}},
    };
    for (auto &r : rows) {
        MPRT mp{};
        std::string data = r.data;
        ASSERT_EQ(mprtmake(&mp, data.data(), static_cast<int>(data.size()), "XyZ"), 0) << r.name;
        EXPECT_EQ(parts(mp), r.want) << r.name;
        mprtrelease(&mp);
    }
    // An empty boundary is no error at this level and simply gives no parts; webrt_readform turns
    // it down before it gets here.
    MPRT mp{};
    std::string d = "--XyZ\r\n\r\nx\r\n--XyZ--\r\n";
    EXPECT_EQ(mprtmake(&mp, d.data(), static_cast<int>(d.size()), ""), 0);
    EXPECT_EQ(mp.first, nullptr);
}

TEST(Multipart, FieldsBecomeParametersUploadsStay)
{
    TestRequest req;
    // Five parts meet four fates. The two subject fields move to the parameters, the upload with a
    // file name stays a part, the upload field left empty by the user vanishes, and the part
    // without a name stays.
    std::string data =
        "--b\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nhello\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"\x93\xfa.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nfile bytes\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n"
        "--b\r\nX-Other: no name\r\n\r\nkept\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nagain\r\n--b--\r\n";
    MPRT mp{};
    PBLK pb{};
    ASSERT_EQ(mprtmake(&mp, data.data(), static_cast<int>(data.size()), "b"), 0);
    ASSERT_EQ(makepblkbymprt(&pb, &mp), 0);
    Entries want = {{"subject:1", "hello"}, {"subject:2", "again"}};
    EXPECT_EQ(entries(pb), want);
    auto left = parts(mp);
    // The size is asserted before indexing, so a wrong count ends the test here instead of reading
    // past the vector.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].body, "file bytes");
    EXPECT_EQ(left[1].body, "kept");
    EXPECT_STREQ(pblkfindvalue(&mp.first->hdrs, "Content-Type"), "text/plain");
    pblkrelease(&pb);
    mprtrelease(&mp);
}

TEST(RequestData, GetPostLimitAndShortBodies)
{
    TestRequest req;
    int len;
    req.fake.request("GET", "");
    EXPECT_EQ(webrecvdata(req.ctx(), &len, 8192), nullptr);
    EXPECT_EQ(req.ctx()->rcode, WRT_NOQUERY);

    req.fake.request("GET", "a=1");
    char *d = webrecvdata(req.ctx(), &len, 8192);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "a=1");
    EXPECT_EQ(len, 3);
    wrt_free(d);

    req.fake.request("POST", "", "a=1&b=22", 3);     // three bytes came with the header
    // Five of the eight bytes must still come through ReadClient and be joined to the three
    // already there.
    d = webrecvdata(req.ctx(), &len, 8192);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "a=1&b=22");
    wrt_free(d);

    // webrecvdata does not clear rcode, so it is reset to make sure the next check sees a new
    // code.
    req.ctx()->rcode = 0;
    // The limit is 2 * 1024 = 2048 bytes, and reaching it is already too much. The 2047 bytes
    // further down are the largest body that passes.
    req.fake.request("POST", "", std::string(2048, 'x'), 100);
    EXPECT_EQ(webrecvdata(req.ctx(), &len, 2), nullptr);   // exactly the limit
    EXPECT_EQ(req.ctx()->rcode, WRT_TOOBIG);
    EXPECT_EQ(req.fake.body_pos, 2048u) << "the refused body is drained";
    EXPECT_EQ(len, 0);

    req.fake.request("POST", "", std::string(2047, 'x'));
    d = webrecvdata(req.ctx(), &len, 2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(len, 2047);
    wrt_free(d);

    req.fake.request("POST", "", "abc");
    req.fake.ecb.cbAvailable = 5;                          // more than Content-Length
    EXPECT_EQ(webrecvdata(req.ctx(), &len, 8192), nullptr);
    EXPECT_EQ(req.ctx()->rcode, WRT_BADSIZE);

    req.fake.request("POST", "", "abcdef", 2);
    // Six bytes are announced, two came with the header and two more can be read; the next read
    // brings none, which ends the request with WRT_FIN.
    req.fake.body.resize(4);                               // the client goes away
    EXPECT_EQ(webrecvdata(req.ctx(), &len, 8192), nullptr);
    EXPECT_EQ(req.ctx()->rcode, WRT_FIN);
    // The flags must equal these two bits exactly. They tell the callers that the connection is
    // gone and no answer may be sent.
    EXPECT_EQ(req.ctx()->flags, unsigned{WRT_HEADER_SENT | WRT_FINISHED});

    req.ctx()->flags = 0;
    req.fake.request("PUT", "");
    EXPECT_EQ(webrecvdata(req.ctx(), &len, 8192), nullptr);
    EXPECT_EQ(req.ctx()->rcode, WRT_BADMETHOD);
}

TEST(RequestData, ModuleValuesAreNotTakenFromTheRequest)
{
    // every spelling a lookup of skelton, cookie or expire could match, by
    // GET, urlencoded POST and multipart; image buttons of other names stay
    const char *names[] = {"skelton", "SKELTON", "skelton.x", "SKELTON.X", "skelton.y", "Skelton.Y:2",
                           "cookie", "Cookie", "cookie.x", "COOKIE.X", "cookie.y",
                           "expire", "expire.x", "EXPIRE.Y", "expire.X:1"};
    for (const char *name : names) {
        // The forbidden name stands between entries that must survive. "skeltons" only begins like
        // a module name, and go.x is an image button of another name.
        std::string form = std::string("type=init&") + name + "=/etc/passwd&go.x=3&skeltons=1";
        std::string multipart = std::string("--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ninit\r\n"
                                            "--b\r\nContent-Disposition: form-data; name=\"") +
                                name + "\"\r\n\r\n/etc/passwd\r\n--b\r\nContent-Disposition: form-data; "
                                       "name=\"go.x\"\r\n\r\n3\r\n--b\r\nContent-Disposition: form-data; "
                                       "name=\"skeltons\"\r\n\r\n1\r\n--b--\r\n";
        struct Row {
            const char *method, *ctype;
            std::string query, body;
        } rows[] = {
            {"GET", nullptr, form, ""},
            {"POST", "application/x-www-form-urlencoded", "", form},
            {"POST", "multipart/form-data; boundary=b", "", multipart},
        };
        for (const Row &r : rows) {
            // Each row gets its own fixture, so parameters left by one request cannot hide a
            // failure in the next.
            TestRequest req;
            req.fake.request(r.method, r.query, r.body);
            ASSERT_EQ(webrt_readform(req.ctx(), r.ctype), 0) << name;
            // A name such as Skelton.Y:2 is stored with a further number behind it, and the filter
            // must still see through the suffix.
            Entries want = {{"type:1", "init"}, {"go.x:1", "3"}, {"skeltons:1", "1"}};
            EXPECT_EQ(entries(req.tcb->params), want) << name << " " << r.method << " " << (r.ctype ? r.ctype : "");
            EXPECT_STREQ(pblkfindvalue(&req.tcb->params, "go"), "3");   // the image button still found
        }
    }
}

TEST(RequestData, MultipartWithoutBoundaryFails)
{
    TestRequest req;
    req.fake.request("POST", "", "--b\r\n\r\nx\r\n--b--\r\n");
    EXPECT_EQ(webrt_readform(req.ctx(), "multipart/form-data"), -1);
    EXPECT_EQ(req.ctx()->rcode, WRT_BADBOUNDARY);
    // The second failure sets the same code as the first, so without this reset its check would
    // pass on the old value.
    req.ctx()->rcode = 0;
    req.fake.request("POST", "", "--b\r\n\r\nx\r\n--b--\r\n");
    EXPECT_EQ(webrt_readform(req.ctx(), "multipart/form-data; boundary=\"\""), -1);
    EXPECT_EQ(req.ctx()->rcode, WRT_BADBOUNDARY);
    req.fake.request("POST", "", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--\r\n");
    // The content type is compared without regard to case.
    ASSERT_EQ(webrt_readform(req.ctx(), "Multipart/Form-Data; boundary=b"), 0);
    EXPECT_STREQ(pblkfindvalue(&req.tcb->params, "a"), "x");
}

/* Memory running out at each allocation of a multipart request in turn:
 * while the data is read, while the body is split (WRT_BADMIME), while
 * its fields are taken (WRT_NOMEM), and then none. */
TEST(RequestData, MultipartFailuresSayWhereTheyHappened)
{
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nlogin\r\n--b--\r\n";
    std::vector<int> seen;
    // Each round allows one more allocation than the last and starts from a fresh request, so the
    // point of failure moves forward through the code. 100 only stops the loop if success never
    // comes.
    for (long budget = 0; budget < 100; budget++) {
        TestRequest req;
        req.fake.request("POST", "", body);
        // Set after the fixture is built, so its own allocations are not counted; -1 lifts the
        // limit again.
        fake_alloc_budget = budget;
        int r = webrt_readform(req.ctx(), "multipart/form-data; boundary=b");
        fake_alloc_budget = -1;
        int code = r == 0 ? 0 : req.ctx()->rcode;
        // Equal codes in a row are stored once, so the list shows the phases and does not depend
        // on how many allocations each one makes.
        if (seen.empty() || seen.back() != code)
            seen.push_back(code);
        if (r == 0)
            break;
    }
    EXPECT_EQ(seen, (std::vector<int>{WRT_NOMEM, WRT_BADMIME, WRT_NOMEM, 0}));
}

TEST(RequestData, FieldsAndPartsAreCapped)
{
    // fields(3) gives "f0=1&f1=1&f2=1".
    auto fields = [](int n) {
        std::string q;
        for (int i = 0; i < n; i++)
            q += (i ? "&f" : "f") + std::to_string(i) + "=1";
        return q;
    };
    auto parts = [](int n) {
        std::string b;
        for (int i = 0; i < n; i++)
            b += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n";
        return b + "--b--\r\n";
    };
    // For both encodings WRT_FORM_MAX itself passes and one more is refused.
    struct Row {
        std::string body;
        const char *type;
        bool refused;
    } rows[] = {
        {fields(WRT_FORM_MAX), "application/x-www-form-urlencoded", false},
        {fields(WRT_FORM_MAX + 1), "application/x-www-form-urlencoded", true},
        {parts(WRT_FORM_MAX), "multipart/form-data; boundary=b", false},
        {parts(WRT_FORM_MAX + 1), "multipart/form-data; boundary=b", true},
    };
    for (const Row &r : rows) {
        TestRequest req;
        req.fake.request("POST", "", r.body);
        int got = webrt_readform(req.ctx(), r.type);
        EXPECT_EQ(got, r.refused ? -1 : 0) << r.type;
        if (r.refused) {
            // answered here, with nothing of the form kept
            EXPECT_EQ(req.ctx()->rcode, WRT_TOOMANY);
            EXPECT_EQ(req.fake.status, "400 Bad Request");
            EXPECT_NE(req.fake.out.find("too many form fields"), std::string::npos);
            // The finished flag keeps webrt_request_start from sending a second answer after the
            // 400.
            EXPECT_TRUE(req.ctx()->flags & WRT_FINISHED);
            EXPECT_EQ(req.tcb->params.first, nullptr);
            EXPECT_EQ(req.tcb->parts.first, nullptr);
        } else {
            EXPECT_TRUE(req.fake.out.empty());
        }
    }
}

TEST(Cookies, OnlySessionIdsCount)
{
    TestRequest req;
    // An id is 14 hexadecimal digits in either case. 13 digits, 15 digits and a G are each turned
    // down, and so is anything that looks like a path.
    struct Row {
        const char *cookie;
        const char *want;
    } rows[] = {
        {"pwMR=0123456789ABCD", "0123456789ABCD"},
        {"x=1; pwMR=0123456789abcd; y=2", "0123456789abcd"},
        {"pwMR=../../x", nullptr},
        {"pwMR=0123456789ABC", nullptr},
        {"pwMR=0123456789ABCDE", nullptr},
        {"pwMR=0123456789ABCG", nullptr},
        {"pwMR=", nullptr},
        {"other=0123456789ABCD", nullptr},
    };
    for (const Row &r : rows) {
        req.fake.vars["HTTP_COOKIE"] = r.cookie;
        char *v = webgetcookie(req.ctx(), "pwMR");
        if (r.want)
            EXPECT_STREQ(v, r.want) << r.cookie;
        else
            EXPECT_EQ(v, nullptr) << r.cookie;
        wrt_free(v);
    }
    // i-mode: the URL parameter esa
    req.tcb->device = DEV_IMODE;
    std::string q = "esa=0123456789ABCD";
    ASSERT_EQ(pblkmake(&req.tcb->params, q.data()), 0);
    char *v = webgetcookie(req.ctx(), "pwMR");
    EXPECT_STREQ(v, "0123456789ABCD");
    wrt_free(v);
    // The valid id must go first, or a lookup of "esa" would find it again ahead of the bad one.
    pblkrelease(&req.tcb->params);
    q = "esa=../x";
    ASSERT_EQ(pblkmake(&req.tcb->params, q.data()), 0);
    EXPECT_EQ(webgetcookie(req.ctx(), "pwMR"), nullptr);

    PBLK pb{};
    EXPECT_EQ(setcookie(&pb, nullptr), 0);
    EXPECT_EQ(pb.first, nullptr);
    EXPECT_EQ(setcookie(&pb, "0123456789ABCD"), 0);
    // The second id replaces the first, so the block holds one cookie entry; a null id before that
    // adds nothing and still counts as success.
    EXPECT_EQ(setcookie(&pb, "ABCDEF01234567"), 0);
    Entries want = {{"cookie:1", "ABCDEF01234567"}};
    EXPECT_EQ(entries(pb), want);
    pblkrelease(&pb);
}

TEST(ServerVariables, TrimmedAndEmptyIsAbsent)
{
    TestRequest req;
    req.fake.vars["REMOTE_ADDR"] = " \t127.0.0.1 \r\n";
    // A variable of blanks only is reported as null, the same as one that does not exist.
    req.fake.vars["EMPTY"] = " \t";
    char *v = webgetsvrvl(req.ctx(), "REMOTE_ADDR");
    EXPECT_STREQ(v, "127.0.0.1");
    wrt_free(v);
    EXPECT_EQ(webgetsvrvl(req.ctx(), "EMPTY"), nullptr);
    EXPECT_EQ(webgetsvrvl(req.ctx(), "MISSING"), nullptr);
}

TEST(Agents, BrowserClasses)
{
    // The classes are written as numbers, so a changed DEV_ constant shows up here. The docomo row
    // also names MSIE and proves that the phone names are tested first and without regard to case.
    // A missing agent gets the same class as an unknown one.
    struct Row {
        const char *ua;
        int device;
    } rows[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0)", 0xB01},
        {"DoCoMo/1.0/P503i", 0x002},
        {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120", 0x301},
        {"ASTEL/1.0", 0x002},
        {"docomo/2.0 MSIE", 0x002},
        {"Pixo-Browser/2", 0x002},
        {"curl/7.88", 0x001},
        {nullptr, 0x001},
    };
    for (const Row &r : rows)
        EXPECT_EQ(checkagent(r.ua), r.device) << (r.ua ? r.ua : "(none)");
}

}  // namespace
