// SMTP service settings against a real slapd: the services entry and its
// second page, the security lists read in pages and written in both modes,
// the queue windows and the connection entry.
#include "settings_fixture.h"

#include <cstring>

namespace {

// Holds the outputs of one services search. The start values 99 and "stale" differ from what the
// tests expect, so a field that the search leaves untouched shows up as a failed comparison
// instead of passing by chance.
struct services_out {
    u_long port = 99, send = 99, recv = 99, size = 99, rcvp = 99, rcvt = 99, sndp = 99,
           sndq = 99, sndm = 99, log = 99, sport = 99, backlog = 99;
    char auth[80] = "stale";

    unsigned long read()
    {
        return zad_smtp_servicesconf_search2(&port, &send, &recv, auth, &size, &rcvp, &rcvt, &sndp,
                                             &sndq, &sndm, &log, &sport, &backlog);
    }
};

// Holds one page of the four security lists. The network list has its own, larger page and lives
// on the heap rather than in the test's stack frame. more starts at 7 because both 0 and 1 are
// real answers.
struct security_page {
    char rbl[ZAD_SECURITY_PAGE], ip[ZAD_SECURITY_PAGE], domain[ZAD_SECURITY_PAGE];
    std::vector<char> net = std::vector<char>(ZAD_SECURITY_NET_PAGE);
    u_long more = 7;

    unsigned long read(security_page *prev)
    {
        // The texts of the previous page are handed back so that the search can tell where each
        // list goes on; null for all four asks for the first page. The previous page must
        // therefore be passed unchanged and must still exist during the call.
        return zad_smtp_securityconf_search(rbl, prev ? prev->rbl : nullptr, ip,
                                            prev ? prev->ip : nullptr, net.data(),
                                            prev ? prev->net.data() : nullptr, domain,
                                            prev ? prev->domain : nullptr, &more);
    }
};

unsigned long write_security(const char *rbl, const char *ip, const char *net, const char *dom,
                             u_long mode)
{
    return zad_smtp_securityconf_modify(const_cast<char *>(rbl), const_cast<char *>(ip),
                                        const_cast<char *>(net), const_cast<char *>(dom), mode);
}

const std::string security_rdn = "ou=Security Config,ou=Smtp Config";

} // namespace

// The services entry of the base tree must still be untouched here. SetUp does not restore it, so
// within one process this test has to run before those that write the services, as it does in
// declaration order.
TEST_F(Settings, ServicesMissingValuesReadAsZeroNotAsTheCallersValues)
{
    services_out s;
    ASSERT_EQ(s.read(), ZAD_OK);
    EXPECT_EQ(s.log, 10u);   // the only value of the base tree
    EXPECT_EQ(s.sport, 0u);
    EXPECT_EQ(s.port, 0u);
    EXPECT_STREQ(s.auth, "");
}

TEST_F(Settings, ServicesWrittenAndReadBack)
{
    char auth[] = "login,cram-md5,plain";
    ASSERT_EQ(zad_smtp_servicesconf_modify2(25, 300, 600, auth, 4294967295UL, 2, 250, 3, 40, 50,
                                            11, 465, 128),
              ZAD_OK);
    services_out s;
    ASSERT_EQ(s.read(), ZAD_OK);
    EXPECT_EQ(s.port, 25u);
    EXPECT_EQ(s.send, 300u);
    EXPECT_EQ(s.recv, 600u);
    EXPECT_STREQ(s.auth, "login,cram-md5,plain");
    EXPECT_EQ(s.size, 4294967295UL);
    EXPECT_EQ(s.rcvp, 2u);
    EXPECT_EQ(s.rcvt, 250u);
    EXPECT_EQ(s.sndp, 3u);
    EXPECT_EQ(s.sndq, 40u);
    EXPECT_EQ(s.sndm, 50u);
    EXPECT_EQ(s.log, 11u);
    EXPECT_EQ(s.sport, 465u);
    EXPECT_EQ(s.backlog, 128u);
    // The stored form is the one 32-bit installations wrote.
    EXPECT_EQ(stored("ou=Services Config,ou=Smtp Config", "pwkMaxmessagesize"),
              std::vector<std::string>{"pwkMaxmessagesize: -1"});

    // The first form leaves the TLS port and backlog as stored.
    char auth2[] = "";
    // The auth text is empty here, which also removes the stored pwkAuth. The next test's first
    // row counts on finding none.
    ASSERT_EQ(zad_smtp_servicesconf_modify(26, 1, 2, auth2, 0, 1, 1, 1, 1, 1, 5), ZAD_OK);
    ASSERT_EQ(s.read(), ZAD_OK);
    EXPECT_EQ(s.port, 26u);
    EXPECT_EQ(s.sport, 465u);
    EXPECT_EQ(s.backlog, 128u);
}

TEST_F(Settings, ServicesAuthAddedReplacedAndDeleted)
{
    // The rows run in order and each starts from what the one before stored, so they cannot be
    // rearranged. An empty stored list means the attribute is gone, not that it is present with an
    // empty value.
    struct {
        const char *write;
        std::vector<std::string> stored;
    } rows[] = {
        {"plain", {"pwkAuth: plain"}},              // nothing stored: added
        {"login,plain", {"pwkAuth: login,plain"}},  // replaced
        {"", {}},                                    // deleted
        {"", {}},                                    // nothing stored, nothing to do
    };
    for (auto &r : rows) {
        // A new object for each row brings back "stale", so the empty auth of the last two rows
        // must have been written by the search and not left from an earlier row.
        services_out s;
        ASSERT_EQ(zad_smtp_servicesconf_modify2(25, 1, 1, const_cast<char *>(r.write), 0, 1, 1, 1,
                                                1, 1, 10, 0, 0),
                  ZAD_OK)
            << r.write;
        EXPECT_EQ(stored("ou=Services Config,ou=Smtp Config", "pwkAuth"), r.stored) << r.write;
        ASSERT_EQ(s.read(), ZAD_OK);
        EXPECT_STREQ(s.auth, r.write);
    }
}

TEST_F(Settings, SecondPageWithErrorMailLines)
{
    char mail[] = "postmaster@example.test\n\nabuse@example.test\npostmaster@example.test";
    ASSERT_EQ(zad_smtp_servicesconf_cont_modify(100, 50, 30, 1, 0, 5, mail), ZAD_OK);
    // The empty line is a value of one newline; the repeated address is
    // dropped instead of making the server refuse the whole change.
    EXPECT_EQ(stored("ou=Services Config2,ou=Smtp Config", "pwkErrorMailCopy"),
              (std::vector<std::string>{"pwkErrorMailCopy: postmaster@example.test",
                                        "pwkErrorMailCopy:: Cg==",
                                        "pwkErrorMailCopy: abuse@example.test"}));
    u_long rcpt = 9, snd = 9, hop = 9, etrn = 9, greet = 9, head = 9;
    char text[512];
    ASSERT_EQ(zad_smtp_servicesconf_cont_search(&rcpt, &snd, &hop, &etrn, &greet, &head, text),
              ZAD_OK);
    EXPECT_EQ(rcpt, 100u);
    EXPECT_EQ(snd, 50u);
    EXPECT_EQ(hop, 30u);
    EXPECT_EQ(etrn, 1u);
    EXPECT_EQ(greet, 0u);
    EXPECT_EQ(head, 5u);
    // Each value is followed by a newline, the last one too. The middle value is itself a newline,
    // so three stand in a row: the end of postmaster's line, the value, and the value's own end.
    EXPECT_STREQ(text, "postmaster@example.test\n\n\nabuse@example.test\n");
}

TEST_F(Settings, ErrorMailLongerThanItsRoomLeavesOutWhatDoesNotFit)
{
    // 9 addresses of 59 characters fill 540 > 511; the short last one fits.
    std::string mail;
    for (int i = 0; i < 9; i++)
        mail += std::string(50, 'a' + i) + "@mail.test\n";
    mail += "x@y.test";
    ASSERT_EQ(zad_smtp_servicesconf_cont_modify(1, 1, 1, 0, 0, 0, mail.data()), ZAD_OK);
    // The six numbers are not checked here; the array only gives the search somewhere to write
    // them.
    u_long n[6];
    char text[512];
    ASSERT_EQ(zad_smtp_servicesconf_cont_search(n, n + 1, n + 2, n + 3, n + 4, n + 5, text),
              ZAD_OK);
    std::string expect;
    for (int i = 0; i < 8; i++)
        expect += std::string(50, 'a' + i) + "@mail.test\n";
    expect += "x@y.test\n";
    EXPECT_EQ(text, expect);
}

TEST_F(Settings, SecurityListsReadInPages)
{
    std::string zones;
    for (int i = 0; i < 30; i++) {
        char z[32];
        snprintf(z, sizeof z, "zone%02d.blacklist.test", i);   // 21 characters
        zones += std::string(z).substr(0, 20) + (i < 29 ? "\n" : "");
    }
    ASSERT_EQ(write_security(zones.c_str(), "192.0.2.1", "10.0.0.0/8\n192.168.0.0/16",
                             "example.test", 0),
              ZAD_OK);

    security_page p1;
    ASSERT_EQ(p1.read(nullptr), ZAD_OK);
    EXPECT_EQ(p1.more, 1u);
    // 24 lines of 21 make 504, less the newline after the last zone, so 503 characters. A 25th
    // zone would need 524. The page ends between values and does not cut a zone in two.
    EXPECT_EQ(strlen(p1.rbl), 24u * 21 - 1);
    EXPECT_EQ(std::string(p1.rbl), zones.substr(0, 24 * 21 - 1));
    EXPECT_STREQ(p1.ip, "192.0.2.1");
    EXPECT_STREQ(p1.net.data(), "10.0.0.0/8\n192.168.0.0/16");
    EXPECT_STREQ(p1.domain, "example.test");

    security_page p2;
    // Only the zone list has a rest, the six zones from offset 504 on. The other three lists were
    // finished on the first page and must come back empty, not start again from their beginning.
    ASSERT_EQ(p2.read(&p1), ZAD_OK);
    EXPECT_EQ(p2.more, 0u);
    EXPECT_EQ(std::string(p2.rbl), zones.substr(24 * 21));
    EXPECT_STREQ(p2.ip, "");
    EXPECT_STREQ(p2.net.data(), "");
    EXPECT_STREQ(p2.domain, "");
}

TEST_F(Settings, PageEndingInAnEmptyLineValueContinues)
{
    // 24 zones fill 504 characters, the empty line's value 2 more; the
    // next zone no longer fits.  The next page must start after the empty
    // line instead of ending the list.
    std::string zones;
    for (int i = 0; i < 24; i++)
        zones += "zone" + std::to_string(10 + i) + ".blacklist.tes\n";
    zones += "\nlast.blacklist.test";
    ASSERT_EQ(write_security(zones.c_str(), "", "", "", 0), ZAD_OK);
    security_page p1, p2;
    ASSERT_EQ(p1.read(nullptr), ZAD_OK);
    EXPECT_EQ(p1.more, 1u);
    // The 24 zones joined by newlines are 503 characters; a separator and the newline that is the
    // empty line's value make 505, or 24 * 21 + 1. The page thus ends in two newlines, and the
    // second is the value to continue after.
    EXPECT_EQ(std::string(p1.rbl), zones.substr(0, 24 * 21 + 1));
    ASSERT_EQ(p2.read(&p1), ZAD_OK);
    EXPECT_EQ(p2.more, 0u);
    EXPECT_STREQ(p2.rbl, "last.blacklist.test");
}

TEST_F(Settings, LongTrustedNetworkListFitsItsLargePage)
{
    std::string nets;
    for (int i = 0; i < 3000; i++)
        nets += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
    // A final newline would be stored as an extra empty-line value and the text read back would
    // differ.
    nets.pop_back();
    ASSERT_EQ(write_security("", "", nets.c_str(), "", 0), ZAD_OK);
    security_page p;
    ASSERT_EQ(p.read(nullptr), ZAD_OK);
    EXPECT_EQ(p.more, 0u);
    EXPECT_EQ(std::string(p.net.data()), nets);
}

TEST_F(Settings, SecurityWriteModes)
{
    // Mode 0 fills the four lists, so the next call can show which of them mode 1 leaves alone.
    ASSERT_EQ(write_security("rbl.test", "192.0.2.1", "127.0.0.1", "trusted.test", 0), ZAD_OK);
    // Mode 1: lists passed empty keep their values.
    ASSERT_EQ(write_security("rbl2.test", "", "", "", 1), ZAD_OK);
    EXPECT_EQ(stored(security_rdn, "pwkTrustedDomain"),
              std::vector<std::string>{"pwkTrustedDomain: trusted.test"});
    EXPECT_EQ(stored(security_rdn, "pwkRbl"), std::vector<std::string>{"pwkRbl: rbl2.test"});
    // Mode 0: the lists become exactly what was passed; the entry stays.
    ASSERT_EQ(write_security("rbl.test\n", "", "127.0.0.1", "", 0), ZAD_OK);
    EXPECT_EQ(stored(security_rdn, "pwkTrustedDomain"), std::vector<std::string>{});
    EXPECT_EQ(stored(security_rdn, "pwkTrustedIp"), std::vector<std::string>{});
    EXPECT_EQ(stored(security_rdn, "pwkRbl"),
              (std::vector<std::string>{"pwkRbl: rbl.test", "pwkRbl:: Cg=="}));
    EXPECT_EQ(stored(security_rdn, "objectClass"),
              (std::vector<std::string>{"objectClass: organizationalUnit",
                                        "objectClass: postwickServerSmtpSecurityConfig"}));
}

TEST_F(Settings, SecurityRewriteWithRepeatedLinesKeepsEveryList)
{
    ASSERT_EQ(write_security("a.rbl.test", "192.0.2.1", "127.0.0.1", "keep.test", 0), ZAD_OK);
    // Repeated items and extra empty lines used to make the server refuse
    // the re-created entry after the old one was gone.
    ASSERT_EQ(write_security("b.rbl.test\n\nb.rbl.test\n\nc.rbl.test", "192.0.2.1\n192.0.2.1",
                             "127.0.0.1\n10.0.0.0/8\n127.0.0.1", "keep.test\nkeep.test", 0),
              ZAD_OK);
    security_page p;
    ASSERT_EQ(p.read(nullptr), ZAD_OK);
    EXPECT_STREQ(p.rbl, "b.rbl.test\n\n\nc.rbl.test");
    EXPECT_STREQ(p.ip, "192.0.2.1");
    EXPECT_STREQ(p.net.data(), "127.0.0.1\n10.0.0.0/8");
    EXPECT_STREQ(p.domain, "keep.test");
}

TEST_F(Settings, SecurityWithoutItsEntryFails)
{
    // Nothing puts the entry back afterwards, neither this test nor SetUp. Tests that use the
    // security lists must run before this one or in another process.
    ASSERT_EQ(testdir::run({"ldapdelete", "-x", "-H", dir->uri(), "-D", dir->rootdn, "-w",
                            dir->rootpw, security_rdn + "," + dir->basedn})
                  .status,
              0);
    security_page p;
    EXPECT_EQ(p.read(nullptr), ZAD_LDAPERR);
    EXPECT_EQ(write_security("rbl.test", "", "", "", 0), ZAD_LDAPERR);
    EXPECT_EQ(write_security("rbl.test", "", "", "", 1), ZAD_LDAPERR);
    // In mode 1 four empty lists ask for no change, but the missing entry is still reported.
    EXPECT_EQ(write_security("", "", "", "", 1), ZAD_LDAPERR);
}

TEST_F(Settings, QueueWindowsComeBackOnePerLine)
{
    char windows[] = "0:00-6:30,22:00-24:00";
    ASSERT_EQ(zad_smtp_queueconf_modify(7, 60, windows), ZAD_OK);
    // The commas stay in the directory as a single value; the split into lines happens on reading.
    EXPECT_EQ(stored("ou=Queue Config,ou=Smtp Config", "pwkQueueActive"),
              std::vector<std::string>{"pwkQueueActive: 0:00-6:30,22:00-24:00"});
    u_long timeout = 9, interval = 9;
    char text[512] = "stale";
    ASSERT_EQ(zad_smtp_queueconf_search(&timeout, &interval, text), ZAD_OK);
    EXPECT_EQ(timeout, 7u);
    EXPECT_EQ(interval, 60u);
    EXPECT_STREQ(text, "0:00-6:30\n22:00-24:00");
}

TEST_F(Settings, ConnectionEntryIsFoundByItsClass)
{
    char host[256] = "stale";
    u_long port = 9;
    EXPECT_EQ(zad_smtp_connectionconf_search(host, &port), ZAD_NOTFOUND);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(port, 0u);
    // The class and its two values are put on the queue entry, which is not named after
    // connections at all. That the search then succeeds shows it selects by objectClass and not by
    // a fixed DN. A line with a lone hyphen separates the changes of one LDIF modify record.
    ldif("dn: ou=Queue Config,ou=Smtp Config,@BASEDN@\nchangetype: modify\n"
         "add: objectClass\nobjectClass: postwickServerSmtpConnectionConfig\n-\n"
         "add: pwkConnectionSmtpHost\npwkConnectionSmtpHost: relay.example.test\n-\n"
         "add: pwkConnectionSmtpPort\npwkConnectionSmtpPort: 2525\n");
    ASSERT_EQ(zad_smtp_connectionconf_search(host, &port), ZAD_OK);
    EXPECT_STREQ(host, "relay.example.test");
    EXPECT_EQ(port, 2525u);
}
