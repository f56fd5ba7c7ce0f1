/*
 * filter_test.cpp - the filter rules as the receiver drives them: envelope
 * and header lines, the attachment scan of a spooled queue file, the
 * decision with its name, address and mark lists, and the queue-file slots.
 */
#include "filter.h"
#include "smtp_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using smtptest::slurp;

// Builds rules in memory, feeds envelope lines, header lines and a spooled message to a filter
// state, and checks the decision that comes out. add_rule appends to the global rule list, whose
// order matters because an earlier rule can settle the outcome. A test then creates a state with
// filter(), passes it the input and calls decide, often several times, to see how the answer
// changes as more becomes known. The attachment tests also need a spooled queue file and the
// thread's control block, which spooled supplies.
struct rule_def {
    const char *name;
    std::vector<const char *> actions, headers, attach, envelope;
    const char *tomail = "";
    const char *xfilter = "";
};

// calloc zeroes the counters, so each list fills from index 0. The strings are copied, so the
// caller's may be temporaries, as in the Japanese test. Nothing limits the counts here; a rule_def
// must fit the arrays of filter_rule_t.
filter_rule_t *add_rule(const rule_def &s)
{
    auto *r = static_cast<filter_rule_t *>(calloc(1, sizeof(filter_rule_t)));
    r->name = strdup(s.name);
    for (auto *a : s.actions)
        r->action[r->actn++] = strdup(a);
    for (auto *h : s.headers)
        r->header[r->hdn++] = strdup(h);
    for (auto *a : s.attach)
        r->attach[r->attn++] = strdup(a);
    for (auto *e : s.envelope)
        r->envelope[r->envelopen++] = strdup(e);
    r->tomail = strdup(s.tomail);
    r->xfilter = strdup(s.xfilter);
    list_append(g_flp_top, g_flp_last, r);
    return r;
}

struct decision {
    int bits;
    std::string names, mail, xheader;
};

decision decide(filter_t *flp, const char *xheader_before = "")
{
    // Pre-filled with "stale" so that a buffer filter_action leaves untouched shows up in the
    // result. The header text instead starts with the caller's value, because filter_action
    // appends to it.
    char buf[64] = "stale", mail[64] = "stale", xh[70];
    snprintf(xh, sizeof xh, "%s", xheader_before);
    int bits = filter_action(flp, buf, sizeof buf, mail, sizeof mail, xh, sizeof xh);
    return {bits, buf, mail, xh};
}

class Filter : public ::testing::Test {
protected:
    void SetUp() override { smtptest::root_with_log(); }
};

TEST_F(Filter, RecipientConditionAndItsNegation)
{
    add_rule({"to-b", {"return"}, {}, {}, {"to:*@b.example"}});
    add_rule({"not-b", {"notify"}, {}, {}, {"to:!*@b.example"}, "admin@a.example"});

    filter_t *flp = filter();
    ASSERT_NE(flp, nullptr);
    // The recipient is in capitals while the pattern is in small letters, so the match has to
    // ignore case.
    char f[] = "F<ann@a.example>", r1[] = "R<x@B.EXAMPLE>";
    filter_envelope(flp, f);
    EXPECT_EQ(decide(flp).bits, 0) << "no recipient yet";
    filter_envelope(flp, r1);
    decision d = decide(flp);
    EXPECT_EQ(d.bits, FILTER_RETURN);
    EXPECT_EQ(d.names, "to-b");
    EXPECT_EQ(d.mail, "");
    filter_free(flp);

    flp = filter();
    char r2[] = "R<y@c.example>", r3[] = "R<z@b.example>";
    // One recipient lies inside b.example and one outside. Only the return bit may appear, without
    // the notify bit of the second rule.
    filter_envelope(flp, r3);
    filter_envelope(flp, r2);
    d = decide(flp);
    EXPECT_EQ(d.bits, FILTER_RETURN) << "the first rule that applies decides";
    filter_free(flp);

    flp = filter();
    filter_envelope(flp, r2);
    d = decide(flp);
    EXPECT_EQ(d.bits, FILTER_NOTIFY);
    EXPECT_EQ(d.names, "not-b");
    EXPECT_EQ(d.mail, "admin@a.example");
    filter_free(flp);
}

TEST_F(Filter, SenderConditionsSeeOnlyTheSender)
{
    add_rule({"from-spam", {"return"}, {}, {}, {"from:*@spam.example"}});
    filter_t *flp = filter();
    char r[] = "R<x@spam.example>", f[] = "F<>";
    // A recipient in the spam domain together with the empty sender "<>" must not satisfy a from:
    // condition.
    filter_envelope(flp, r);
    filter_envelope(flp, f);
    EXPECT_EQ(decide(flp).bits, 0);
    char f2[] = "F<bulk@SPAM.example>";
    filter_envelope(flp, f2);
    EXPECT_EQ(decide(flp).bits, FILTER_RETURN);
}

/* A queue file as the receiver writes it: status lines, the two slots,
 * "H" header lines, "B", then the body. */
struct spooled {
    std::string path;
    FILE *fp = nullptr;
    long body = 0;
    unsigned bsize = 0;

    spooled(const char *eml)
    {
        std::string text = slurp(std::string(SMTPD_TEST_DATA "/") + eml);
        // h is the offset just past the last header line, so the empty line occupies h and h + 1
        // and the body starts at h + 2. For "A: 1\r\n\r\nhi" the match is at 4, h is 6 and bsize
        // is 10 - 6 - 2 = 2. The sample must contain an empty line.
        size_t h = text.find("\r\n\r\n") + 2;
        std::string q = "q\r\nu" + std::string(64, ' ') + "\r\ny" + std::string(10, ' ') + "\r\n";
        size_t p = 0;
        while (p < h) {
            size_t e = text.find("\r\n", p) + 2;
            q += "H" + text.substr(p, e - p);
            p = e;
        }
        q += "B\r\n";
        // Taken before the body is appended, so it is the file offset of the first body byte;
        // tests hand it over as quebase.
        body = static_cast<long>(q.size());
        q += text.substr(h + 2);
        bsize = static_cast<unsigned>(text.size() - h - 2);
        path = testdir::make_root("queue") + "/qfile";
        fp = fopen(path.c_str(), "w+b");
        fwrite(q.data(), 1, q.size(), fp);
        // Tests also read the file by its path, which would miss bytes still in the stdio buffer.
        fflush(fp);
    }
    ~spooled() { fclose(fp); }

    /* Sets what the receiver's control block holds after DATA. */
    void to_tcb(const char *ct)
    {
        LPTCB tp = smtptest::thread_tcb();
        // The 100 is not measured from the file. What has to hold is that size exceeds hsize by
        // the body length.
        tp->hsize = 100;
        tp->size = 100 + bsize;
        // Stores the pointer without copying, so ct must outlive the use of the control block; the
        // tests pass literals.
        tp->h_contype = const_cast<char *>(ct);
        tp->h_contenc = nullptr;
        tp->h_condisp = nullptr;
    }
};

TEST_F(Filter, HeaderAndAttachmentMustBothHold)
{
    add_rule({"figures", {"forward", "mark"}, {"Subject:*figures*"}, {"*.pdf"}, {},
              "audit@a.example", "X-Filter: figures"});
    spooled q("multipart_attach.eml");
    q.to_tcb("multipart/mixed; boundary=\"==outer==\"");

    filter_t *flp = filter();
    flp->quefp = q.fp;
    flp->quebase = q.body;
    char subj[] = "Subject: quarterly figures\r\n";
    char other[] = "From: ann@example.test\r\n";
    filter_header(flp, other);
    EXPECT_EQ(decide(flp).bits, 0);
    filter_header(flp, subj);
    EXPECT_EQ(decide(flp).bits, 0) << "the attachment was not scanned yet";
    ASSERT_EQ(filter_attach(flp), 1);
    decision d = decide(flp, "X-Old: 1");
    EXPECT_EQ(d.bits, FILTER_FORWARD | FILTER_MARK);
    EXPECT_EQ(d.mail, "audit@a.example");
    EXPECT_EQ(d.xheader, "X-Old: 1,X-Filter: figures") << "appended to, not emptied";
    filter_free(flp);

    // A fresh state on the same file: the attachment still fits, but the subject does not.
    flp = filter();
    flp->quefp = q.fp;
    flp->quebase = q.body;
    char subj2[] = "Subject: holiday\r\n";
    filter_header(flp, subj2);
    filter_attach(flp);
    EXPECT_EQ(decide(flp).bits, 0) << "attachment alone is not enough";
    filter_free(flp);
}

TEST_F(Filter, JapaneseSubjectAndRfc2231Name)
{
    std::string pats = slurp(SMTPD_TEST_DATA "/patterns.eucjp");
    std::string report = pats.substr(0, pats.find('\n'));
    // Takes the second line without its newline. For "ab\ncd\n" the newlines are at 2 and 5,
    // giving 5 - 2 - 1 = 2 characters, "cd".
    std::string meeting = "Subject:" + pats.substr(pats.find('\n') + 1, pats.rfind('\n') - pats.find('\n') - 1);
    add_rule({"jp", {"notify", "mark"}, {meeting.c_str()}, {report.c_str()}, {}, "ops@a.example", "X-Filter: jp"});

    spooled q("rfc2231.eml");
    q.to_tcb("multipart/mixed; boundary=\"b1\"");
    filter_t *flp = filter();
    flp->quefp = q.fp;
    flp->quebase = q.body;
    std::string iso = slurp(SMTPD_TEST_DATA "/iso2022jp.eml");
    size_t s = iso.find("Subject:");
    // The + 2 keeps the line end, as in the other header lines passed to filter_header.
    std::string subject = iso.substr(s, iso.find("\r\n", s) + 2 - s);
    filter_header(flp, subject.data());
    ASSERT_EQ(filter_attach(flp), 1);
    decision d = decide(flp);
    EXPECT_EQ(d.bits, FILTER_NOTIFY | FILTER_MARK) ;
    EXPECT_EQ(d.names, "jp");
    EXPECT_EQ(d.mail, "ops@a.example");
    EXPECT_EQ(d.xheader, "X-Filter: jp");
    filter_free(flp);
}

TEST_F(Filter, ActionWords)
{
    // The rows show that words combine by OR, that case is ignored and that "returned" counts as
    // "return". No words at all gives FILTER_NOACTION, whereas an unknown word gives 0.
    struct {
        std::vector<const char *> words;
        int bits;
    } rows[] = {
        {{}, FILTER_NOACTION},
        {{"return"}, FILTER_RETURN},
        {{"notify", "mark"}, 0x50},
        {{"RETURN", "Forward"}, 0x28},
        {{"returned"}, FILTER_RETURN},
        {{"bogus"}, 0},
    };
    for (const auto &r : rows) {
        filter_rule_t rule{};
        // The words are borrowed literals and the rule lives on the stack, so neither may be
        // freed.
        for (auto *w : r.words)
            rule.action[rule.actn++] = const_cast<char *>(w);
        EXPECT_EQ(action_type(&rule), r.bits) << (r.words.empty() ? "(none)" : r.words[0]);
    }
}

TEST_F(Filter, UnknownActionKeepsNameAndWalksOn)
{
    add_rule({"odd", {"bogus"}, {}, {}, {"to:*"}});
    add_rule({"plain", {}, {}, {}, {"to:*"}});
    add_rule({"never", {"return"}, {}, {}, {}}); /* no conditions: skipped */
    filter_t *flp = filter();
    char r[] = "R<a@b.example>";
    filter_envelope(flp, r);
    // "odd" adds no bits but still leaves its name, and the walk goes on to "plain", which
    // supplies FILTER_NOACTION. The names are joined by a comma.
    decision d = decide(flp);
    EXPECT_EQ(d.bits, FILTER_NOACTION);
    EXPECT_EQ(d.names, "odd,plain");
}

TEST_F(Filter, NullStateIsALoggedNoOp)
{
    char line[] = "Subject: x";
    // 1 is also what a successful attachment scan returns, so the caller carries on as usual; only
    // the log tells that the step was skipped.
    EXPECT_EQ(filter_envelope(nullptr, line), 1);
    EXPECT_EQ(filter_header(nullptr, line), 1);
    EXPECT_EQ(filter_attach(nullptr), 1);
    EXPECT_EQ(decide(nullptr).bits, 0);
    std::string log = testdir::log_text();
    for (const char *t : {"skip filter envelope", "skip filter header", "skip filter attach", "skip filter action"})
        EXPECT_NE(log.find(t), std::string::npos) << t;
}

TEST_F(Filter, QueueFileSlots)
{
    spooled q("multipart_attach.eml");
    // 70 characters, more than the 64-byte slot holds. Replacing the first nine with the nine of
    // "X-Filter:" leaves the length unchanged.
    std::string mark(70, 'm');
    mark.replace(0, 9, "X-Filter:");
    EXPECT_GT(setheader_name(q.fp, mark.data(), 0), 0);
    char end[] = "filterend-and-more";
    EXPECT_GT(setheader_name(q.fp, end, 1), 0);
    std::string after = slurp(q.path);
    EXPECT_EQ(after.substr(0, 3), "q\r\n");
    EXPECT_EQ(after.substr(3, 67), "u" + mark.substr(0, 64) + "\r\n");
    // Only nine characters of the text reach the ten-byte slot; the tenth stays a blank.
    EXPECT_EQ(after.substr(70, 13), "yfilterend \r\n");
    EXPECT_EQ(after.substr(83, 7), "HFrom: ");

    char evil[] = "a\r\nHInjected: 1";
    EXPECT_GT(setheader_name(q.fp, evil, 0), 0);
    after = slurp(q.path);
    // Only "a" is written, over the first character. The rest of the earlier mark remains, so a
    // shorter text does not blank the slot.
    EXPECT_EQ(after.substr(3, 67), "ua" + mark.substr(1, 63) + "\r\n") << "a line end ends the text";

    /* no slot before the headers: nothing written */
    std::string path = testdir::make_root("noslot") + "/q";
    FILE *fp = fopen(path.c_str(), "w+b");
    // The u line comes after a header line here, so the search has to stop at the first "H",
    // return 0 and leave the file as it was.
    fputs("q\r\nHSubject: x\r\nu      \r\n", fp);
    fflush(fp);
    EXPECT_EQ(setheader_name(fp, mark.data(), 0), 0);
    fclose(fp);
    EXPECT_EQ(slurp(path), "q\r\nHSubject: x\r\nu      \r\n");
}

} // namespace
