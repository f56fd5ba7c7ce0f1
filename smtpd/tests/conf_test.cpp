/*
 * conf_test.cpp - the daemons' configuration load against a real test
 * directory (the suite's base tree and sample domain, plus what each test
 * writes through the library), the start-up failures that stop a daemon,
 * local.conf and the host's own addresses.
 */
#include "conf.h"
#include "dirlink.h"
#include "smtp_fixture.h"
#include "vmpath.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using smtptest::slurp;

// Creates the parent directory first, since opening a file for output does not. An existing file
// is replaced, and binary mode keeps "\r\n" as given.
void put_file(const std::string &abs, const std::string &text)
{
    std::string path = vm_path(abs);
    std::string dir = path.substr(0, path.rfind('/'));
    testdir::run({"mkdir", "-p", dir});
    std::ofstream(path, std::ios::binary) << text;
}

// Tests call start themselves rather than through SetUp, so one can leave out the host name. The
// order is then the same: write entries through the library, set g_conf_daemon, and call
// conf_init, which loads them into the globals that the tests read.
class Conf : public ::testing::Test {
protected:
    testdir::Directory dir;
    std::string root;

    /* A directory with the base tree and the sample domain example.test
     * (default domain, received name mail.example.test, storage server
     * 127.0.0.1); the library initialised on it. */
    void start(bool hostname = true)
    {
        root = smtptest::root_with_log();
        dir.start(root + "/ldap", {slurp(testdir::source_dir() + "/ldap/sample.ldif")});
        dir.write_zad_conf();
        ASSERT_NE(zad_conf_init(nullptr), nullptr);
        if (hostname)
            put_file("/home/mail/#hostname", "mx1.example.test\r\n");
    }

    // Follows the rule list from its head, so the result shows the order of the rules as well as
    // their patterns.
    static std::vector<std::string> patterns()
    {
        std::vector<std::string> out;
        for (deliver_rule_t *r = g_deliver_top; r; r = r->next)
            out.push_back(r->pattern);
        return out;
    }

    // The domain is compared exactly, which keeps example.test apart from example.test.au. An
    // unknown domain gives an empty list.
    static std::vector<std::string> recv_names(const char *domain)
    {
        std::vector<std::string> out;
        for (vd_t *v = g_vdt_top; v; v = v->next)
            if (strcmp(v->domain, domain) == 0)
                for (recvdn_t *r = v->recvdn; r; r = r->next)
                    out.push_back(r->rcvname);
        return out;
    }

    // Numbers the rules 100, 101 and so on in the order of keys, which fixes their place among the
    // configured rules.
    static void set_numbers(std::vector<std::string> keys)
    {
        for (size_t i = 0; i < keys.size(); i++)
            ASSERT_EQ(dir_modify_number(keys[i], 100 + i), 0u) << keys[i];
    }

    // Reads the rule and writes every field back unchanged; only the key differs, with the number
    // after a newline, as in "*\n101". The result is 1 when the rule is not found, otherwise that
    // of the modify call, where 0 is success.
    static unsigned long dir_modify_number(const std::string &pattern, size_t n)
    {
        char key[ZAD_RULEKEY_SIZE];
        snprintf(key, sizeof key, "%s", pattern.c_str());
        u_long type, port, flag, ssl;
        char host[256], reso[256], auth[64], user[64], pw[64];
        if (zad_smtp_deliverconf_search(key, &type, host, &port, reso, &flag, auth, user, pw, &ssl) != 0)
            return 1;
        std::string k = pattern + "\n" + std::to_string(n);
        // The library takes a writable char pointer, so the key is copied to a vector, which needs
        // its terminator added by hand.
        std::vector<char> kb(k.begin(), k.end());
        kb.push_back('\0');
        return zad_smtp_deliverconf_modify(kb.data(), type, host, port, reso, flag, auth, user, pw, ssl);
    }
};

// Lets literals be passed to the library's char * parameters. Writing through the result would be
// undefined; texts built at run time are passed with data() instead.
char *s(const char *t)
{
    return const_cast<char *>(t);
}

TEST_F(Conf, DelivererLoadsEverythingWithDefaults)
{
    start();
    // Several received names are given as one text, separated by newlines.
    ASSERT_EQ(zad_domain_add2(s("b.example.test"), s("b1.example.test\nb2.example.test"), s(""), 0), 0u);
    ASSERT_EQ(zad_domain_add2(s("example.test.au"), s("mail.example.test.au"), s(""), 0), 0u);
    ASSERT_EQ(zad_smtp_deliverconf_add(s("*.relay.example"), 0, s("smart.example"), 0, s(""), 7,
                                       s("login\nCRAM-MD5"), s("u1"), s("secret"), 1), 0u);
    ASSERT_EQ(zad_smtp_deliverconf_add(s("*"), 1, s(""), 2525, s("default"), 0, s(""), s(""), s(""), 0), 0u);
    // Puts the relay rule ahead of the catch-all, as the pattern list below expects.
    set_numbers({"*.relay.example", "*"});
    std::string dns;
    // 25 valid addresses are stored, but only the first 20 are expected after loading, so the last
    // entry kept is 192.0.2.20.
    for (int i = 1; i <= 25; i++)
        dns += "192.0.2." + std::to_string(i) + "\n";
    dns += "not-an-address";
    ASSERT_EQ(zad_smtp_resolverconf_add(s("many"), dns.data(), s("/etc/hosts.mail"), s("[192.0.2.99]")), 0u);
    ASSERT_EQ(zad_smtp_rewriteconf_add(s("*@old.example"), 1, s("*@new.example"), 2, 1), 0u);
    // The zeros stand for the defaults checked below, a timeout of 7 and an interval of 60. The
    // comma between the two time ranges becomes a newline on loading.
    ASSERT_EQ(zad_smtp_queueconf_modify(0, 0, s("1:00-5:00,22:00-23:30")), 0u);
    /* the send process count 0: both pools 250 */
    ASSERT_EQ(zad_smtp_servicesconf_modify2(0, 0, 0, s("login,cram-md5,plain"), 0, 0, 0, 0, 9, 9, 41, 0, 0), 0u);

    // This must be set before conf_init, which chooses by it what to load: the deliverer gets
    // resolver rules but no filter rules, the receiver the reverse.
    g_conf_daemon = CONF_DELIVER;
    EXPECT_EQ(conf_init(0), 1);

    EXPECT_EQ(g_SmtpPort, 25);
    EXPECT_EQ(g_stimeout, 600);
    EXPECT_EQ(g_timeout, 180);
    // Three methods give 7, while the relay rule with login and CRAM-MD5 gives 5, which leaves the
    // value 2 for plain. Case is ignored, and the list is split at commas here and at newlines in
    // the rule.
    EXPECT_EQ(g_auth, 7);
    EXPECT_EQ(g_proccesstype, 0);
    EXPECT_EQ(g_max_process, 2);
    EXPECT_EQ(g_max_thread, 250);
    EXPECT_EQ(g_max_deliver, 250);
    EXPECT_EQ(g_max_recv_rcpt, 500u) << "second page from the base tree";
    EXPECT_EQ(g_hopcount, 25u);

    /* local domains: newest first, groups in reading order */
    ASSERT_NE(g_vdt_top, nullptr);
    // Group numbers count from the first domain read, so the sample domain is group0 although
    // newer domains stand ahead of it in the list. The lookup also takes a received name in either
    // case, or an address literal.
    EXPECT_STREQ(conf_get_vdtbygroup("group0"), "example.test");
    EXPECT_STREQ(conf_get_vdtbygroup("group1"), "b.example.test");
    EXPECT_STREQ(conf_get_vdtbygroup("B2.example.test"), "b.example.test");
    EXPECT_STREQ(conf_get_vdtbygroup("[127.0.0.1]"), "example.test");
    EXPECT_EQ(conf_get_vdtbygroup("group9"), nullptr);
    EXPECT_EQ(conf_get_vdtbygroup("other.example"), nullptr);

    /* the default domain gets the address literals, once each; a domain
     * that merely starts with its name gets none */
    auto names = recv_names("example.test");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "mail.example.test");
    EXPECT_EQ(std::count(names.begin(), names.end(), "[127.0.0.1]"), 1);
    // Which literals follow depends on the interfaces of the machine running the test, so only
    // their opening bracket is checked.
    for (size_t i = 1; i < names.size(); i++)
        EXPECT_EQ(names[i].front(), '[') << names[i];
    EXPECT_EQ(recv_names("example.test.au"), std::vector<std::string>{"mail.example.test.au"});

    /* implicit local rules first, in domain order, then the configured ones */
    auto pats = patterns();
    // The literals are taken from names because they differ between machines. Within a domain the
    // received names come before the domain itself: b1 and b2, then b.example.test.
    std::vector<std::string> expect = {"mail.example.test"};
    expect.insert(expect.end(), names.begin() + 1, names.end());
    expect.insert(expect.end(), {"example.test", "b1.example.test", "b2.example.test", "b.example.test",
                                 "mail.example.test.au", "example.test.au", "*.relay.example", "*"});
    EXPECT_EQ(pats, expect);
    deliver_rule_t *local = parse_domain("B1.EXAMPLE.TEST");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->type, DELIVER_LOCAL);
    // The parameter of a local rule is a group name, the same key that conf_get_vdtbygroup takes,
    // and r_domain is the owning domain even when a received name was matched.
    EXPECT_STREQ(local->param, "group1");
    EXPECT_STREQ(local->r_domain, "b.example.test");
    EXPECT_EQ(local->port, 25);
    deliver_rule_t *relay = parse_domain("x.relay.example");
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->type, DELIVER_STATIC);
    EXPECT_STREQ(relay->param, "smart.example");
    EXPECT_EQ(relay->auth, 5u);
    // The rule was stored with port 0, which is loaded as 25; the catch-all keeps its own 2525.
    EXPECT_EQ(relay->port, 25);
    EXPECT_EQ(relay->flag, 7u);
    EXPECT_STREQ(relay->passwd, "secret");
    EXPECT_EQ(relay->ssl, 1);
    deliver_rule_t *any = parse_domain("elsewhere.org");
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->type, DELIVER_DNS);
    EXPECT_EQ(any->port, 2525);
    EXPECT_STREQ(any->res, "default");

    /* resolver rules: the base tree's "default" and ours */
    dns_server *many = nullptr;
    // The rule is looked up by name because the base tree's "default" is in the same list.
    for (dns_server *d = g_dsp_top; d; d = d->next)
        if (strcmp(d->name, "many") == 0)
            many = d;
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->ns_count, 20);
    EXPECT_EQ(many->ns_list[19].sin_addr.s_addr, inet_addr("192.0.2.20"));
    // The port is held in network byte order, so it is converted before the comparison.
    EXPECT_EQ(ntohs(many->ns_list[0].sin_port), 53);
    EXPECT_STREQ(many->hosts, "/etc/hosts.mail");
    EXPECT_EQ(many->fallip, inet_addr("192.0.2.99"));
    EXPECT_STREQ(many->fallbackhost, "[192.0.2.99");

    /* rewrite rule: directory "envelope" + "send" become envelope senders */
    ASSERT_NE(g_rwp_top, nullptr);
    EXPECT_EQ(g_rwp_top->target, 1);
    EXPECT_EQ(g_rwp_top->type, 2);
    EXPECT_EQ(g_rwp_top->cases, 2) << "stored lower case";

    EXPECT_EQ(queue_time.timeout, 7u);
    EXPECT_EQ(queue_time.interval, 60);
    EXPECT_STREQ(queue_time.active, "1:00-5:00\n22:00-23:30");
    EXPECT_EQ(g_flp_top, nullptr) << "the deliverer loads no filter rules";
}

TEST_F(Conf, ReceiverLoadsSecurityAndFilterRules)
{
    start();
    ASSERT_EQ(zad_structsvr_add(s("comp1.example.test"), s("10.9.8.7")), 0);
    std::string rbl;
    // 300 zones are stored and 256 are expected after loading. The newline goes before each name
    // but the first, so no empty entry arises.
    for (int i = 0; i < 300; i++)
        rbl += (i ? "\n" : "") + std::string("bl") + std::to_string(i) + ".example";
    std::string nets = "127.0.0.1\n192.168.0.0/255.255.0.0\n172.16.0.0/16";
    ASSERT_EQ(zad_smtp_securityconf_modify(rbl.data(), s("198.51.100.0/255.255.255.0"), nets.data(),
                                           s("partner.example\ntrusted.example"), 0), 0u);
    ASSERT_EQ(zad_smtp_filterconf_add(s("block"), s("return,notify"), s("to: *@b.example\nfrom:!*@a.example"),
                                      s("Subject:*offer*"), s("*.exe"), s("admin@example.test"),
                                      s("X-Filter: block")), 0u);
    // The second and third arguments come back as g_stimeout 300 and g_timeout 90, the fifth as
    // the message size and the sixth as the process count.
    ASSERT_EQ(zad_smtp_servicesconf_modify2(0, 300, 90, s(""), 1000000, 3, 0, 0, 0, 0, 41, 0, 0), 0u);

    g_conf_daemon = CONF_RECEIVER;
    EXPECT_EQ(conf_init(0), 1);
    EXPECT_EQ(g_stimeout, 300);
    EXPECT_EQ(g_timeout, 90);
    EXPECT_EQ(g_maxmessagesize, 1000000u);
    EXPECT_EQ(g_proccesstype, 1);
    EXPECT_EQ(g_max_process, 3);
    EXPECT_EQ(g_max_thread, 0) << "a process count was set: the thread count as read, 0 = unbounded";
    EXPECT_EQ(g_auth, 0);

    /* component server first, as a single host */
    ASSERT_NE(g_acl_top, nullptr);
    EXPECT_EQ(g_acl_top->ipa, inet_addr("10.9.8.7"));
    EXPECT_EQ(g_acl_top->mask, 0xffffffffUL);
    EXPECT_EQ(netacl_check(inet_addr("192.168.44.1")), 1);
    EXPECT_EQ(netacl_check(inet_addr("127.0.0.1")), 1);
    EXPECT_EQ(netacl_check(inet_addr("172.16.0.1")), 0) << "a prefix length is not a mask";
    EXPECT_EQ(acl_bl_checkx(inet_addr("198.51.100.77")), 1);
    int zones = 0;
    // The bound is tested before the entry is read, so a table filled to its last place is not
    // read past its end.
    while (zones < BLACKLIST_DOM_MAX && blacklist_dom[zones])
        zones++;
    EXPECT_EQ(zones, 256);
    std::vector<std::string> trusted;
    for (trus_dom_t *t = g_trusdom_top; t; t = t->next)
        trusted.push_back(t->domain);
    EXPECT_EQ(trusted, (std::vector<std::string>{"partner.example", "trusted.example"}));

    ASSERT_NE(g_flp_top, nullptr);
    filter_rule_t *f = g_flp_top;
    EXPECT_STREQ(f->name, "block");
    // The actions are split at the comma and the envelope conditions at the newline, two of each
    // here.
    ASSERT_EQ(f->actn, 2);
    EXPECT_STREQ(f->action[1], "notify");
    ASSERT_EQ(f->envelopen, 2);
    EXPECT_STREQ(f->envelope[0], "to:*@b.example") << "blanks removed";
    EXPECT_EQ(f->hdn, 1);
    EXPECT_EQ(f->attn, 1);
    EXPECT_STREQ(f->tomail, "admin@example.test");
    EXPECT_STREQ(f->xfilter, "X-Filter: block");
    // The component server is used twice: as the first entry of the access list above and as an
    // internal server here.
    ASSERT_NE(g_internal_servers, nullptr);
    EXPECT_STREQ(g_internal_servers->hostname, "comp1.example.test");
    EXPECT_EQ(g_dsp_top, nullptr) << "the receiver loads no resolver rules";
}

TEST_F(Conf, RetryDaemonLoadsServicesAndQueue)
{
    start();
    ASSERT_EQ(zad_smtp_queueconf_modify(3, 15, s("")), 0u);
    g_conf_daemon = CONF_RETRY;
    EXPECT_EQ(conf_init(1), 1);
    EXPECT_EQ(queue_time.timeout, 3u);
    EXPECT_EQ(queue_time.interval, 15);
    // An empty time range is loaded as the whole day.
    EXPECT_STREQ(queue_time.active, "0:00-24:00");
    EXPECT_EQ(g_vdt_top, nullptr);
}

TEST_F(Conf, MissingHostIdentityStopsTheDaemon)
{
    start(false);
    g_conf_daemon = CONF_RECEIVER;
    // conf_init ends the process, so EXPECT_EXIT runs it in a child. Globals changed there do not
    // reach this process, and the reason is therefore checked in the log.
    EXPECT_EXIT(conf_init(0), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(testdir::log_text().find("services zad_gethostname"), std::string::npos);
}

TEST_F(Conf, NoDomainStopsTheDaemon)
{
    start();
    // The sample directory is replaced by one started without the sample domain, and zad_conf_init
    // is called again to move the library to it. The host name file written by start stays, so the
    // identity check is not what fails.
    dir.stop();
    std::string r = root;
    testdir::Directory bare;
    bare.start(r + "/bare");
    bare.write_zad_conf();
    zad_conf_init(nullptr);
    g_conf_daemon = CONF_DELIVER;
    EXPECT_EXIT(conf_init(1), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(testdir::log_text().find("domain info not get failed LDAP"), std::string::npos);
}

TEST_F(Conf, NoResolverStopsTheDeliverer)
{
    start();
    // This removes the base tree's resolver rule, the only one present. The receiver then loads in
    // this process, and the deliverer exits in a child.
    ASSERT_EQ(zad_smtp_resolverconf_delete(s("default")), 0u);
    g_conf_daemon = CONF_RECEIVER;
    EXPECT_EQ(conf_init(1), 1) << "the receiver needs no resolver";
    g_conf_daemon = CONF_DELIVER;
    EXPECT_EXIT(conf_init(1), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(testdir::log_text().find("smtp resolver info not get LDAP"), std::string::npos);
}

TEST_F(Conf, DirectoryDownStopsTheDaemon)
{
    start();
    // The directory is stopped only after the library was initialised on it, so the failure comes
    // from reading the services, not from set-up.
    dir.stop();
    g_conf_daemon = CONF_RETRY;
    EXPECT_EXIT(conf_init(1), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(testdir::log_text().find("services info get failed LDAP 0x10000010"), std::string::npos);
}

TEST(LocalConf, Lines)
{
    smtptest::root_with_log();
    struct local_conf lc;
    // The fill pattern shows that local_conf itself sets the fields to 0 when there is no file;
    // without it the zeros could be chance.
    memset(&lc, 0x55, sizeof lc);
    EXPECT_EQ(local_conf(&lc), 0);
    EXPECT_EQ(lc.smtp_port, 0) << "a missing file leaves every field 0";
    EXPECT_EQ(local_conf(nullptr), 0);

    // Each line tries one rule: a blank before "=" makes the key unknown, blanks before a number
    // are skipped, and digits end at the first other character, so "  110x" is 110. Of two
    // imap_port lines the last counts, text without digits gives 0, and a "\r" at the end does no
    // harm.
    put_file("/opt/valmora/mail/local.conf",
             "SMTP_PORT=2525\n"
             "force_auth =1\n"
             "pop_port=  110x\n"
             "imap_port=143\n"
             "imap_port=1143\n"
             "https_port=abc\n"
             "# shallow_forward=1\n"
             "shallow_forward=1\r\n"
             "smtp_runroot=" + std::string(200, '9') + "\n"
             "http_port=8080\n"
             "garbage line without equals\n");
    ASSERT_EQ(local_conf(&lc), 1);
    EXPECT_EQ(lc.smtp_port, 2525);
    EXPECT_EQ(lc.force_auth, 0);
    EXPECT_EQ(lc.pop_port, 110);
    EXPECT_EQ(lc.imap_port, 1143);
    EXPECT_EQ(lc.https_port, 0);
    EXPECT_EQ(lc.shallow_forward, 1);
    EXPECT_EQ(lc.http_port, 8080) << "the rest of an overlong line is not read as a line";
    EXPECT_EQ(lc.pops_port, 0);
}

TEST(OwnAddresses, InterfacesOfThisHost)
{
    char out[OWN_ADDR_SIZE];
    std::string list = exec_config(out);
    EXPECT_NE(list.find("127.0.0.1,"), std::string::npos) << list;
    EXPECT_EQ(list.back(), ',');
    EXPECT_LT(list.size(), 1020u);
}

TEST(SpecialAddr, Names)
{
    // Case is ignored but the whole name must match, so "postmasters" is refused; null counts as
    // not special.
    EXPECT_EQ(conf_isspecial_addr("PostMaster"), 1);
    EXPECT_EQ(conf_isspecial_addr("mailer-daemon"), 1);
    EXPECT_EQ(conf_isspecial_addr("postmasters"), 0);
    EXPECT_EQ(conf_isspecial_addr(nullptr), 0);
}

} // namespace
