// The resolver against real name servers: nsd serves example.test on
// 127.0.0.2:53 (glue, NODATA, NXDOMAIN, REFUSED for other zones) and the
// scripted dns_peer.py answers on 127.0.0.3 and 127.0.0.4 what no server
// gives on demand.  Runs in namespaces of its own (netns::enter).
#include "dns.h"
#include "dnsenv.h"
#include "rt_test.h"

#include <arpa/inet.h>
#include <set>

namespace {

// Sends questions through the resolver and checks addresses, error codes and how often each server
// was asked. The Resolver suite starts the servers once; its tests build a Rule naming the servers
// to ask and call mx or addrs, which turn the resolver's output arrays into strings and hand back
// its return code. dns_herrno tells failures apart, and the scripted peer's log shows which
// questions arrived and how. The ResolverWire tests call the encoding and checking functions
// directly and need no server.
std::string g_dir;
dnsenv::Servers g_servers;

// Reads the file afresh, so a copy taken before a query does not show it. Nothing here empties
// that log, hence a distinct name for each counted case.
std::string peer_log() { return netns::slurp(g_dir + "/peer.log"); }

sockaddr_in ns_addr(const char *ip)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// A resolver rule asking the given servers, in order.
struct Rule {
    dns_server ds{};
    // ds.hosts points into this string, so ds is usable only while its Rule lives, and a copied
    // Rule would still point into the old one.
    std::string hosts;
    Rule(std::initializer_list<const char *> ips, std::string hostsfile = "", int tcp = 0)
        : hosts(std::move(hostsfile))
    {
        for (const char *ip : ips)
            ds.ns_list[ds.ns_count++] = ns_addr(ip);
        ds.hosts = hosts.empty() ? nullptr : hosts.data();
        ds.tcp = tcp;
    }
};

// A failure gives a negative rc and an empty vector, as the loop then does not run.
std::vector<std::string> mx(const char *domain, dns_server *ds, int *rc, int *code = nullptr)
{
    char *out[DNS_MAXMX + 1];
    std::string d = domain;
    int n = dns_getmxrr(d.data(), out, code, ds);
    *rc = n;
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.emplace_back(out[i]);
    return v;
}

std::vector<std::string> addrs(const char *name, dns_server *ds, int *rc)
{
    u_long out[10];
    std::string n = name;
    *rc = dns_getipbyname(n.data(), out, 10, ds);
    std::vector<std::string> v;
    for (int i = 0; i < *rc; i++)
        v.emplace_back(dns_intoa(out[i]));
    return v;
}

class Resolver : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        g_dir = rt::root() + "/dns";
        ASSERT_TRUE(dnsenv::start(g_servers, g_dir, {"example.test"})) << netns::slurp(g_dir + "/nsd.out");
        Rule r({"127.0.0.2"});
        // A started server may not answer yet, so this repeats a question with one known address
        // until it succeeds; otherwise the first test could fail on timing.
        ASSERT_TRUE(netns::wait_for([&] {
            int rc;
            addrs("plain.example.test", &r.ds, &rc);
            return rc == 1;
        })) << netns::slurp(g_dir + "/nsd.out");
    }
    static void TearDownTestSuite()
    {
        g_servers.nsd.stop();
        g_servers.peer.stop();
    }
};

TEST_F(Resolver, EqualPreferencesComeFirstInVaryingOrderWithTheirGlue)
{
    Rule r({"127.0.0.2"});
    std::set<std::string> firsts;
    for (int i = 0; i < 20; i++) {
        int rc;
        auto v = mx("example.test", &r.ds, &rc);
        ASSERT_EQ(rc, 4);
        // mxb's two glue addresses stay together in answer order.
        std::vector<std::string> a{"[192.0.2.1]", "[192.0.2.2]", "[192.0.2.3]", "[192.0.2.4]"};
        std::vector<std::string> b{"[192.0.2.2]", "[192.0.2.3]", "[192.0.2.1]", "[192.0.2.4]"};
        ASSERT_TRUE(v == a || v == b) << v[0] << v[1] << v[2] << v[3];
        firsts.insert(v[0]);
        usleep(1000 + 997 * i);
    }
    // Both orders must turn up. If they were equally likely, twenty equal results would come about
    // once in 524288 runs.
    EXPECT_EQ(firsts.size(), 2u);
}

TEST_F(Resolver, NextHopsOfDomainsWithoutGlueOrExchangers)
{
    Rule r({"127.0.0.2"});
    // Exchangers without a known address come back as names, addresses in brackets. code is filled
    // even on success: plain.example.test yields one hop, yet code is 4 because the MX question
    // found no data.
    struct Row {
        const char *domain;
        int rc;
        std::vector<std::string> hops;
        int code;
    } rows[] = {
        {"outside.example.test", 1, {"mail.elsewhere.test"}, 0},
        {"plain.example.test", 1, {"[192.0.2.9]"}, 4},       // no MX: its address
        {"bare.example.test", -1, {}, 4},                    // neither
        {"gone.example.test", -1, {}, 1},                    // NXDOMAIN
        {"[192.0.2.7]", 1, {"[192.0.2.7]"}, 0},              // a literal needs no query
        {"u3.dup.test", 2, {"mx1.u3.dup.test", "mx2.u3.dup.test"}, 0},
        {"f3.fail.test", -1, {}, 2},                         // SERVFAIL
        {"e3.bad.test", -1, {}, 3},                          // FORMERR from every server
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.domain);
        // The first letter picks the server: u, f and e go to the scripted peer, the rest to nsd,
        // so a new row needs a fitting name.
        Rule rr({row.domain[0] == 'u' || row.domain[0] == 'f' || row.domain[0] == 'e' ? "127.0.0.3"
                                                                                      : "127.0.0.2"});
        int rc, code = 0;
        dns_herrno = 0;
        auto v = mx(row.domain, &rr.ds, &rc, &code);
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(v, row.hops);
        if (rc < 0) {
            EXPECT_EQ(dns_herrno, row.code);
        }
        EXPECT_EQ(code, row.code);
    }
    // The literal asked nothing.
    EXPECT_EQ(peer_log().find("192.0.2.7"), std::string::npos);
}

TEST_F(Resolver, TruncatedAnswerIsFetchedOverTcpAndWrongIdIsIgnored)
{
    Rule r({"127.0.0.3"});
    int rc;
    EXPECT_EQ(addrs("t3.trunc.test", &r.ds, &rc), std::vector<std::string>{"10.1.2.3"});
    std::string log = peer_log();
    EXPECT_NE(log.find("udp 127.0.0.3 t3.trunc.test A"), std::string::npos);
    EXPECT_NE(log.find("tcp 127.0.0.3 t3.trunc.test A"), std::string::npos);

    rt::clear_log();
    EXPECT_EQ(addrs("w3.wrongid.test", &r.ds, &rc), std::vector<std::string>{"10.1.2.3"});
    // The answer with the wrong id is logged once as message 213 and dropped, and the question is
    // put a second time.
    EXPECT_EQ(netns::count_of(peer_log(), "udp 127.0.0.3 w3.wrongid.test A"), 2);
    EXPECT_EQ(rt::log_texts(213).size(), 1u);

    // A stray datagram ahead of every answer: the answer is read from the
    // same socket, so one question is enough.
    rt::clear_log();
    EXPECT_EQ(addrs("v3.stray.test", &r.ds, &rc), std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(netns::count_of(peer_log(), "udp 127.0.0.3 v3.stray.test A"), 1);
    EXPECT_EQ(rt::log_texts(213).size(), 1u);

    // A rule that says TCP asks nothing over UDP.
    Rule t({"127.0.0.3"}, "", 1);
    EXPECT_EQ(addrs("viatcp.test", &t.ds, &rc), std::vector<std::string>{"10.1.2.3"});
    log = peer_log();
    EXPECT_NE(log.find("tcp 127.0.0.3 viatcp.test A"), std::string::npos);
    EXPECT_EQ(log.find("udp 127.0.0.3 viatcp.test"), std::string::npos);
}

// The refusing server is dropped after its first answer, while the silent one is asked in all four
// rounds. The waits add up to 15 seconds, and the bound of 14.5 leaves some slack. The result is
// DNS_TRYAGAIN, as silence may be temporary.
TEST_F(Resolver, RefusingServerAskedOnceSilentServerInEveryRound)
{
    Rule r({"127.0.0.3", "127.0.0.4"});
    auto t0 = std::chrono::steady_clock::now();
    int rc;
    addrs("r3-s4.quiet.test", &r.ds, &rc);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dns_herrno, DNS_TRYAGAIN);
    std::string log = peer_log();
    EXPECT_EQ(netns::count_of(log, "udp 127.0.0.3 r3-s4.quiet.test"), 1);
    EXPECT_EQ(netns::count_of(log, "udp 127.0.0.4 r3-s4.quiet.test"), 4);
    EXPECT_GE(secs, 14.5);   // 1 + 2 + 4 + 8 seconds of waiting
}

TEST_F(Resolver, HostsFileAnswersForUnknownNamesAndRulesWithoutServers)
{
    std::string hosts = g_dir + "/hosts";
    // The comment gives gone.example.test the address .99, which must lose to the real entry .51.
    // The bad address must not match, and neither the blank line nor the 600-character name,
    // beyond the 255 bytes DNS allows, may keep the last line from being found.
    netns::spit(hosts, "# comment 192.0.2.99 gone.example.test\n\n"
                       "not-an-address  broken.test\n"
                       "192.0.2.50\tfirst.test second.test\n"
                       "192.0.2.51 Gone.Example.Test\n"
                       "192.0.2.52 " + std::string(600, 'x') + "\n"
                       "192.0.2.53 last.test");
    Rule none({}, hosts);
    // dns and refusing hold the same settings; the name asked makes the difference, as nsd answers
    // REFUSED for other.test.
    Rule dns({"127.0.0.2"}, hosts);
    Rule refusing({"127.0.0.2"}, hosts);
    struct Row {
        Rule *rule;
        const char *name;
        std::vector<std::string> want;
        int code;
    } rows[] = {
        {&none, "first.test", {"192.0.2.50"}, 0},
        {&none, "FIRST.test", {"192.0.2.50"}, 0},
        {&none, "second.test", {}, 1},                   // only the first name counts
        {&none, "broken.test", {}, 1},
        {&none, "last.test", {"192.0.2.53"}, 0},         // no line end
        {&dns, "gone.example.test", {"192.0.2.51"}, 0},  // NXDOMAIN, then the file
        {&dns, "plain.example.test", {"192.0.2.9"}, 0},
        {&dns, "bare.example.test", {}, 4},              // NODATA is not looked up there
        {&refusing, "first.other.test", {}, 3},          // REFUSED: not looked up there
        {&none, "[192.0.2.8]", {"192.0.2.8"}, 0},
        {&none, "[192.0.2.8", {}, 1},
        {&none, "[192.0.2]", {}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int rc;
        dns_herrno = 0;
        auto v = addrs(row.name, &row.rule->ds, &rc);
        EXPECT_EQ(v, row.want);
        if (row.want.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(dns_herrno, row.code);
        }
    }
}

TEST(ResolverWire, NamesExpandWithTheirLimits)
{
    // A message: header, then names at offset 12.
    auto msg = [](std::initializer_list<int> bytes) {
        // Twelve zero bytes stand for the header, so the pointer c0 0c, offset 12, leads to the
        // first name.
        std::vector<u_char> m(12, 0);
        for (int b : bytes)
            m.push_back(u_char(b));
        return m;
    };
    // used counts the message bytes taken: 1 + 3 + 1 + 4 + 1 = 10 for mx1.test. A dot inside a
    // label comes out as /. and a slash as //, so a bare dot can only be a separator.
    struct Row {
        std::vector<u_char> m;
        int used;
        const char *name;
    } rows[] = {
        {msg({3, 'm', 'x', '1', 4, 't', 'e', 's', 't', 0}), 10, "mx1.test"},
        {msg({3, 'a', '.', 'b', 1, '/', 0}), 7, "a/.b.//"},
        {msg({1, 'a', 0, 1, 'b', 0xc0, 12}), -1, nullptr},    // not at 12: see below
        {msg({0xc0, 12}), -1, nullptr},                       // a pointer to itself
        {msg({0xc0, 200}), -1, nullptr},                      // outside the message
        {msg({0x40, 'a'}), -1, nullptr},                      // label length 64
        {msg({5, 'a', 'b'}), -1, nullptr},                    // runs past the end
    };
    // Read from offset 12, this message starts with a complete name: 1, a, 0, which is three
    // bytes.
    rows[2].used = 3;
    rows[2].name = "a";
    for (auto &row : rows) {
        char out[DNS_MAXDNAME];
        int n = dns_expand(row.m.data(), row.m.data() + row.m.size(), row.m.data() + 12, out, sizeof out);
        EXPECT_EQ(n, row.used);
        if (row.name) {
            EXPECT_STREQ(out, row.name);
        }
    }
    // A pointer after labels: "b" then the name at 12.
    auto m = msg({1, 'a', 0, 1, 'b', 0xc0, 12});
    char out[DNS_MAXDNAME];
    // Four bytes are taken, the label b and the two-byte pointer; the name pointed to is not
    // counted.
    EXPECT_EQ(dns_expand(m.data(), m.data() + m.size(), m.data() + 15, out, sizeof out), 4);
    EXPECT_STREQ(out, "b.a");
    // An output buffer too small.
    EXPECT_EQ(dns_expand(m.data(), m.data() + m.size(), m.data() + 15, out, 3), -1);
}

TEST(ResolverWire, QueriesHaveRandomIdsAndBoundedNames)
{
    std::set<int> ids;
    u_char q[DNS_QUERYBUF];
    for (int i = 0; i < 64; i++) {
        // 12 bytes of header, 14 of name (1 + 7 + 1 + 4 + 1) and 4 of type and class.
        ASSERT_EQ(dns_mkquery("example.test", 1, 15, q, sizeof q), 12 + 14 + 4);
        ids.insert(q[0] << 8 | q[1]);
    }
    // Among 64 random 16-bit ids about 0.03 equal pairs are expected, so this bound leaves wide
    // room for chance.
    EXPECT_GT(ids.size(), 56u);
    EXPECT_EQ(q[2], 0x01);
    EXPECT_EQ(dns_mkquery(std::string(64, 'a').c_str(), 1, 1, q, sizeof q), -1);
    EXPECT_EQ(dns_mkquery("a..b", 1, 1, q, sizeof q), -1);
    std::string longname;
    for (int i = 0; i < 5; i++)
        longname += std::string(60, 'a') + ".";
    // Five labels of 60, each legal alone, make 305 characters with their dots, so the total
    // length must be refused.
    EXPECT_EQ(dns_mkquery(longname.c_str(), 1, 1, q, sizeof q), -1);
}

TEST(ResolverWire, HostNameSyntax)
{
    struct Row {
        const char *name;
        int ok;
    } rows[] = {{"mx1.example.test", 1}, {"a-b.test.", 1}, {"-a.test", 0}, {"a-.test", 0},
                {"a..test", 0}, {"a_b.test", 0}, {"", 0}};
    for (const auto &row : rows)
        EXPECT_EQ(dns_hnok(row.name), row.ok) << row.name;
    EXPECT_EQ(dns_dnok("a b"), 0);
    EXPECT_EQ(dns_dnok("a.b"), 1);
    // The tie-break weight lies in 1..256 and ignores case.
    for (unsigned seed : {1u, 77u, 65535u}) {
        int w = dns_mxrand("MX1.Example.test", seed);
        EXPECT_GE(w, 1);
        EXPECT_LE(w, 256);
        // With the same seed, two spellings of one exchanger must get the same weight.
        EXPECT_EQ(w, dns_mxrand("mx1.example.test", seed));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // nsd and the peer bind port 53 on loopback addresses, so the namespaces are entered before
    // the suite starts them.
    netns::enter(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
