// Web, POP and IMAP settings and the client access lists against a real
// slapd.
#include "settings_fixture.h"

#include <cstring>

namespace {

// Drops const so that string literals fit the library's char * parameters. Use it only for
// arguments the callee reads; a buffer that receives a value must be a real array.
char *s(const char *text) { return const_cast<char *>(text); }

using access_search_fn = unsigned long (*)(char *, char *, long *);
using access_modify_fn = unsigned long (*)(char *, long);

struct access_list {
    const char *cn;
    access_search_fn search;
    access_modify_fn modify;
};

// The tests below pick entries by position, 0 for pop and 2 for http, so the order matters.
const access_list access_lists[] = {
    {"pop", zad_access_pop_search, zad_access_pop_modify},
    {"imap", zad_access_imap_search, zad_access_imap_modify},
    {"http", zad_access_http_search, zad_access_http_modify},
};

/* Reads a whole list the way the services do, passing the list gathered so
 * far as the continuation text. */
std::vector<std::string> read_all(const access_list &l, unsigned long *first_rc = nullptr)
{
    std::vector<std::string> out;
    std::string gathered;
    char value[512];
    long more = 0;
    unsigned long rc = l.search(nullptr, value, &more);
    // An empty list and a failed search both return an empty vector; only this code tells them
    // apart.
    if (first_rc)
        *first_rc = rc;
    while (rc == ZAD_OK && value[0] != '\0') {
        out.emplace_back(value);
        gathered += (gathered.empty() ? "" : "\n") + std::string(value);
        if (more == 0)
            break;
        rc = l.search(gathered.data(), value, &more);
    }
    return out;
}

} // namespace

TEST_F(Settings, PopImapAndHttpSettingsReadBackAndKeepDefaults)
{
    long v[9];
    // The preset differs from the values stored below, so an output the search leaves alone can be
    // recognised. Nine slots are needed for the HTTP settings; POP and IMAP use the first eight.
    std::fill(v, v + 9, -7);
    ASSERT_EQ(zad_pop_popconf_search(v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7), ZAD_OK);
    EXPECT_EQ(v[0], -7);   // nothing stored: the caller's default stays

    ASSERT_EQ(zad_pop_popconf_modify(110, 995, 64, 600, 1800, 2, 100, 10), ZAD_OK);
    ASSERT_EQ(zad_pop_popconf_search(v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7), ZAD_OK);
    EXPECT_EQ(std::vector<long>(v, v + 8),
              (std::vector<long>{110, 995, 64, 600, 1800, 2, 100, 10}));

    ASSERT_EQ(zad_imap_imapconf_modify(143, 993, 32, 1800, 3600, 1, 50, 5), ZAD_OK);
    ASSERT_EQ(zad_imap_imapconf_search(v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7), ZAD_OK);
    EXPECT_EQ(std::vector<long>(v, v + 8), (std::vector<long>{143, 993, 32, 1800, 3600, 1, 50, 5}));

    ASSERT_EQ(zad_http_httpconf_modify(10080, 10443, 128, 60, 50080, 50443, 3, 200, 11), ZAD_OK);
    ASSERT_EQ(zad_http_httpconf_search(v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7, v + 8),
              ZAD_OK);
    EXPECT_EQ(std::vector<long>(v, v + 9),
              (std::vector<long>{10080, 10443, 128, 60, 50080, 50443, 3, 200, 11}));

    // One attribute missing: its output keeps the preset, the call succeeds.
    ASSERT_EQ(dir->modify("dn: ou=Pop Config,@BASEDN@\nchangetype: modify\n"
                          "delete: pwkPopBacklog\n"),
              0);
    // At this point v[2] still holds 128 from the HTTP search and 64 was the deleted backlog, so a
    // fresh number rules out both as the source of the result.
    v[2] = 4242;
    ASSERT_EQ(zad_pop_popconf_search(v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7), ZAD_OK);
    EXPECT_EQ(v[2], 4242);
    // v[0] was 10080 after the HTTP search, so 110 shows that the remaining attributes were still
    // read.
    EXPECT_EQ(v[0], 110);
}

TEST_F(Settings, WebModuleSettings)
{
    long timeout = -1, level = -1;
    char host[256] = "stale";
    ASSERT_EQ(zad_webmailconf_search(&timeout, &level, host), ZAD_OK);
    // With nothing stored the host is cleared, unlike the numbers, which keep the caller's
    // presets.
    EXPECT_STREQ(host, "");
    EXPECT_EQ(timeout, -1);

    // The third argument is the new host and the fourth the old one, empty here because none is
    // stored yet.
    ASSERT_EQ(zad_webmailconf_modify(30, 5, s("smtp.example.test"), s("")), ZAD_OK);
    ASSERT_EQ(zad_webmailconf_search(&timeout, &level, host), ZAD_OK);
    EXPECT_EQ(timeout, 30);
    EXPECT_EQ(level, 5);
    EXPECT_STREQ(host, "smtp.example.test");
    // Both host arguments empty: only the numbers change.
    ASSERT_EQ(zad_webmailconf_modify(40, 6, s(""), s("")), ZAD_OK);
    ASSERT_EQ(zad_webmailconf_search(&timeout, &level, host), ZAD_OK);
    EXPECT_EQ(timeout, 40);
    EXPECT_STREQ(host, "smtp.example.test");
    // An empty host with the old one given removes it.
    ASSERT_EQ(zad_webmailconf_modify(40, 6, s(""), s("smtp.example.test")), ZAD_OK);
    ASSERT_EQ(zad_webmailconf_search(&timeout, &level, host), ZAD_OK);
    EXPECT_STREQ(host, "");

    // Both settings have the same two-number signature, so one loop covers them. The two numbers
    // differ, which would expose swapped outputs.
    struct {
        unsigned long (*modify)(long, long);
        unsigned long (*search)(long *, long *);
    } pairs[] = {{zad_userconfconf_modify, zad_userconfconf_search},
                 {zad_stashwebconf_modify, zad_stashwebconf_search}};
    for (auto &p : pairs) {
        ASSERT_EQ(p.modify(120, 21), ZAD_OK);
        long a = 0, b = 0;
        ASSERT_EQ(p.search(&a, &b), ZAD_OK);
        EXPECT_EQ(a, 120);
        EXPECT_EQ(b, 21);
    }
    ASSERT_EQ(zad_mllogconf_modify(41), ZAD_OK);
    long ml = 0;
    ASSERT_EQ(zad_mllogconf_search(&ml), ZAD_OK);
    EXPECT_EQ(ml, 41);
}

TEST_F(Settings, SettingsEntryMissingFails)
{
    // Removes the whole entry, not just its attribute. A missing attribute still gives ZAD_OK,
    // while a missing entry must give ZAD_LDAPERR, leave the output untouched and not be created
    // by a modify.
    ASSERT_EQ(testdir::run({"ldapdelete", "-x", "-H", dir->uri(), "-D", dir->rootdn, "-w",
                            dir->rootpw, "ou=Mllog Config," + dir->basedn})
                  .status,
              0);
    long ml = 3;
    EXPECT_EQ(zad_mllogconf_search(&ml), ZAD_LDAPERR);
    EXPECT_EQ(ml, 3);
    EXPECT_EQ(zad_mllogconf_modify(4), ZAD_LDAPERR);
}

TEST_F(Settings, AccessListsReadOneValuePerCall)
{
    for (const access_list &l : access_lists) {
        SCOPED_TRACE(l.cn);
        unsigned long rc = 0;
        EXPECT_EQ(read_all(l, &rc), std::vector<std::string>{});
        // An entry without values reports ZAD_NOTFOUND on the first call, not ZAD_OK with an empty
        // value.
        EXPECT_EQ(rc, ZAD_NOTFOUND);

        ASSERT_EQ(l.modify(s("192.0.2.0/24\n10.0.0.1"), 0), ZAD_OK);
        char value[512];
        // Preset to neither 0 nor 1, so the check below proves that the search set the flag.
        long more = 9;
        ASSERT_EQ(l.search(nullptr, value, &more), ZAD_OK);
        EXPECT_STREQ(value, "192.0.2.0/24");
        EXPECT_EQ(more, 1);
        ASSERT_EQ(l.search(value, value, &more), ZAD_OK);   // the same buffer both ways
        EXPECT_STREQ(value, "10.0.0.1");
        EXPECT_EQ(more, 0);
        // Past the last value: empty, flag left alone.
        more = 5;
        ASSERT_EQ(l.search(s("x\n10.0.0.1"), value, &more), ZAD_OK);
        EXPECT_STREQ(value, "");
        EXPECT_EQ(more, 5);
        // A continuation value that is not in the list is an error, unlike one that is merely the
        // last. The loop in read_all stops on either.
        EXPECT_EQ(l.search(s("172.16.0.1"), value, &more), ZAD_NOTFOUND);
    }
}

TEST_F(Settings, AccessListLinesAndRepeats)
{
    const access_list &http = access_lists[2];
    // A final LF stores a value of one LF; repeated networks and extra empty
    // lines are dropped instead of failing the whole write.
    ASSERT_EQ(http.modify(s("10.0.0.0/8\n\n192.0.2.1\n10.0.0.0/8\n\n"), 0), ZAD_OK);
    // The LF value shows up in base64, marked by the double colon, as LDIF does for values it
    // cannot write plainly. The values come back in the order they were given.
    EXPECT_EQ(stored("cn=http,ou=Access Config", "pwkClient"),
              (std::vector<std::string>{"pwkClient: 10.0.0.0/8", "pwkClient:: Cg==",
                                        "pwkClient: 192.0.2.1"}));
    EXPECT_EQ(read_all(http), (std::vector<std::string>{"10.0.0.0/8", "\n", "192.0.2.1"}));

    std::string many;
    // Numbers run in blocks of 250, so i = 599 gives 10.1.2.99. The 600 addresses are all
    // distinct, and dropping repeats must not shorten the list.
    for (int i = 0; i < 600; i++)
        many += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
    // The final LF has to go, or it would be stored as a value of its own and the count would be
    // 601.
    many.pop_back();
    ASSERT_EQ(http.modify(many.data(), 0), ZAD_OK);
    // The continuation text grows with each call to more than 6000 characters, far beyond the 512
    // bytes of the value buffer, so this also covers long input.
    std::vector<std::string> got = read_all(http);
    ASSERT_EQ(got.size(), 600u);
    EXPECT_EQ(got.front(), "10.1.0.0");
    EXPECT_EQ(got.back(), "10.1.2.99");
}

TEST_F(Settings, EmptyingAnAccessListKeepsItsEntry)
{
    const access_list &pop = access_lists[0];
    ASSERT_EQ(pop.modify(s("192.0.2.1"), 1), ZAD_OK);
    // Empty text removes the values instead of storing an empty one; the entry and its object
    // classes stay.
    ASSERT_EQ(pop.modify(s(""), 1), ZAD_OK);
    EXPECT_EQ(stored("cn=pop,ou=Access Config", "pwkClient"), std::vector<std::string>{});
    EXPECT_EQ(stored("cn=pop,ou=Access Config", "objectClass"),
              (std::vector<std::string>{"objectClass: organizationalRole",
                                        "objectClass: postwickServerAccessConfigPop"}));
    char value[512];
    long more = 0;
    EXPECT_EQ(pop.search(nullptr, value, &more), ZAD_NOTFOUND);
    // Writing again works at once: nothing was lost on the way.
    ASSERT_EQ(pop.modify(s("192.0.2.2"), 0), ZAD_OK);
    EXPECT_EQ(read_all(pop), std::vector<std::string>{"192.0.2.2"});

    // Without its entry the list cannot be written (and is not re-made).
    ASSERT_EQ(testdir::run({"ldapdelete", "-x", "-H", dir->uri(), "-D", dir->rootdn, "-w",
                            dir->rootpw, "cn=pop,ou=Access Config," + dir->basedn})
                  .status,
              0);
    EXPECT_EQ(pop.modify(s(""), 0), ZAD_LDAPERR);
    // A missing entry is ZAD_LDAPERR, whereas the emptied list above gave ZAD_NOTFOUND.
    EXPECT_EQ(pop.search(nullptr, value, &more), ZAD_LDAPERR);
}
