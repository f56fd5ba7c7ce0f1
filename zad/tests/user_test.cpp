// Users against a real slapd and real cache files: adding, changing,
// deleting and reading users under every password form, the services text,
// password changes, the console searches, the administrator login, and the
// lookups and scans of the local account cache.
#include "accounts_fixture.h"
#include "zad_account.h"
#include "vmpath.h"

#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

using namespace accounts;

namespace {

// Writable arrays rather than string constants, because the library takes its domain, name and
// server arguments as char *. Constants passed elsewhere need a const_cast for the same reason.
char D[] = "example.test";
char ST[] = "store1.example.test";
const char yamada_euc[] = "\xbb\xb3\xc5\xc4";   // 山田 in EUC-JP

// The tests share one directory, started once for the suite, and nothing here removes users
// between tests. A new test therefore needs user names that no other test adds, or its add fails
// because the entry exists.
class User : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start("zaduser"); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override
    {
        // A pid of 0 stands for a server that is not running, so a test that finds it stopped
        // brings it back before its first call.
        if (dir->pid == 0)
            dir->restart();
        // The password form is a setting that outlives a test, and several tests change it
        // halfway. Setting it again here keeps the result independent of the order in which tests
        // run.
        set_digest(ZAD_DIGEST_MD5);
    }
};

std::string user_dn(const std::string &name)
{
    return "uid=" + name + ",ou=People,ou=example.test," + dir->basedn;
}

struct found {
    unsigned long rc;
    // The 68 bytes of passwd hold 67 characters and the terminator, which is the limit the
    // over-long password test works against.
    char name[64], passwd[68], fullname[256], server[256];
    unsigned long quota, expire, status, authority, allowsvc;
};

// Looks a user up through the library, where entry() gives the raw directory values. The name
// buffer goes both ways: the lookup reads it and may write the found name back, which is how an
// empty name without a domain comes back as "root".
found search(const char *domain, const char *name)
{
    // Zeroed first, so an output the lookup leaves alone reads as an empty string or 0 and not as
    // stack rubbish.
    found f{};
    strcpy(f.name, name);
    f.rc = zad_user_search(const_cast<char *>(domain), f.name, f.passwd, f.fullname, f.server,
                           &f.quota, &f.expire, &f.status, &f.authority, &f.allowsvc);
    return f;
}

TEST_F(User, EachPasswordFormIsStoredReadAndChecked)
{
    // hash_len counts the characters after the prefix. Traditional crypt gives 2 of salt and 11 of
    // hash, so 13; MD5 crypt gives "$1$", 8 of salt, "$" and 22 of hash, so 34. A 0 marks the
    // forms whose password can be read back in clear.
    struct Row { int digest; const char *attr; const char *prefix; size_t hash_len; } rows[] = {
        {ZAD_DIGEST_DIGEST, "pwkPasswd", "", 0},
        {ZAD_DIGEST_PLAIN, "pwkPasswd", "", 0},
        {ZAD_DIGEST_CRYPT, "userPassword", "{CRYPT}", 13},
        {ZAD_DIGEST_MD5, "userPassword", "{MD5}", 34},
    };
    for (const auto &r : rows) {
        set_digest(r.digest);
        std::string name = "form" + std::to_string(r.digest);
        std::string pw = "Secret" + std::to_string(r.digest);
        // After the server come quota 100, expire 7, authority 0 and the service bits. 0x12 is
        // bits 1 and 4, pop3 and passwd. No status is passed, yet the entry must get one of 0.
        ASSERT_EQ(zad_user_add(D, name.data(), pw.data(), const_cast<char *>(yamada_euc), ST,
                               100, 7, 0, 0x12),
                  ZAD_OK);
        std::string e = entry(user_dn(name));
        // The name went in as EUC-JP and must stand in the directory as UTF-8. The lookup further
        // down has to turn it back into the same EUC-JP bytes.
        EXPECT_EQ(values(e, "cn"), std::vector<std::string>{"山田"});
        EXPECT_EQ(values(e, "mail"), std::vector<std::string>{name + "@example.test"});
        EXPECT_EQ(values(e, "mailRoutingAddress"),
                  std::vector<std::string>{name + "@store1.example.test"});
        EXPECT_EQ(values(e, "pwkAllowedServiceAccess"), std::vector<std::string>{"pop3,passwd"});
        EXPECT_EQ(values(e, "pwkStatus"), std::vector<std::string>{"0"});
        auto stored = values(e, r.attr);
        ASSERT_EQ(stored.size(), 1u) << r.attr;
        // The attribute of the other form must be absent, since a user has one stored password at
        // a time. The std::string makes this a comparison of text; two char pointers would compare
        // addresses.
        EXPECT_TRUE(values(e, r.attr == std::string("pwkPasswd") ? "userPassword" : "pwkPasswd")
                        .empty());

        found f = search(D, name.c_str());
        ASSERT_EQ(f.rc, ZAD_OK);
        EXPECT_EQ(std::string(f.name), name);
        EXPECT_STREQ(f.fullname, yamada_euc);
        EXPECT_STREQ(f.server, ST);
        EXPECT_EQ(f.quota, 100u);
        EXPECT_EQ(f.expire, 7u);
        EXPECT_EQ(f.allowsvc, 0x12u);
        // A hash comes back exactly as stored, prefix included, and check_shadow_passwd accepts it
        // in that shape. For {MD5} that is 5 + 34 = 39 characters.
        if (r.hash_len) {
            std::string h = f.passwd;
            EXPECT_EQ(h.substr(0, strlen(r.prefix)), r.prefix);
            EXPECT_EQ(h.size(), strlen(r.prefix) + r.hash_len);
            EXPECT_EQ(h, stored[0]);
            EXPECT_EQ(check_shadow_passwd(pw.c_str(), f.passwd), 0);
        } else {
            EXPECT_EQ(std::string(f.passwd), pw);   // decoded
        }
    }
}

TEST_F(User, ServicesTextKeepsItsOrder)
{
    // Each service has the bit of its place in the full list, smtp being bit 0 and vacation bit 6.
    // So 0x41 is 0x40 + 0x01, vacation and smtp, written lowest bit first. No bits at all is
    // written as "deny", not as an empty value.
    struct Row { unsigned long bits; const char *text; } rows[] = {
        {0x7f, "smtp,pop3,imap,webmail,passwd,forward,vacation"},
        {0, "deny"},
        {0x12, "pop3,passwd"},
        {0x41, "smtp,vacation"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(zad_svc_text(r.bits), r.text);
        EXPECT_EQ(zad_svc_bits(r.text), r.bits);
    }
    EXPECT_EQ(zad_svc_bits("pop3,smtp"), 0x2u);   // out of order: only what comes in order
    // An unknown name ends what counts: smtp has given 0x1, and imap, worth 0x4, is not added
    // although it is a valid name.
    EXPECT_EQ(zad_svc_bits("smtp,bogus,imap"), 0x1u);

    // No service bits, no password and no full name: the add must still succeed and write "deny".
    ASSERT_EQ(zad_user_add(D, const_cast<char *>("svc"), const_cast<char *>(""),
                           const_cast<char *>(""), ST, 0, 0, 0, 0),
              ZAD_OK);
    EXPECT_EQ(values(entry(user_dn("svc")), "pwkAllowedServiceAccess"),
              std::vector<std::string>{"deny"});
    // Written straight into the directory, because the library would put the names in its own
    // order. This shows that the lookup reads such a value by the same rule as zad_svc_bits.
    ASSERT_EQ(dir->modify("dn: " + user_dn("svc") +
                          "\nchangetype: modify\nreplace: pwkAllowedServiceAccess\n"
                          "pwkAllowedServiceAccess: pop3,smtp\n"),
              0);
    EXPECT_EQ(search(D, "svc").allowsvc, 0x2u);
    EXPECT_STREQ(search(D, "svc").fullname, "svc");   // no full name: named by the user name
}

// The password argument of a modify has three meanings: an empty string keeps the stored one, text
// replaces it, and a null pointer removes it. The test goes through them in that order on one
// user.
TEST_F(User, ModifyKeepsReplacesOrRemovesThePassword)
{
    set_digest(ZAD_DIGEST_DIGEST);
    char name[] = "mod";
    ASSERT_EQ(zad_user_add(D, name, const_cast<char *>("first"), const_cast<char *>("M"), ST, 1, 2,
                           0, 1),
              ZAD_OK);
    // Modify takes the status through a pointer, unlike the numbers around it, so it needs a
    // variable.
    unsigned long status = 1;
    ASSERT_EQ(zad_user_modify(D, name, const_cast<char *>(""), const_cast<char *>("N"), ST, 3, 4,
                              &status, 1, 0x7f),
              ZAD_OK);
    found f = search(D, name);
    EXPECT_STREQ(f.passwd, "first");
    EXPECT_STREQ(f.fullname, "N");
    EXPECT_EQ(f.quota, 3u);
    EXPECT_EQ(f.status, 1u);
    EXPECT_EQ(f.authority, 1u);
    EXPECT_EQ(f.allowsvc, 0x7fu);

    // A new password under another form replaces the old one of the old form.
    set_digest(ZAD_DIGEST_MD5);
    // The old value sits in pwkPasswd and the new one belongs in userPassword, so the modify has
    // to clear one attribute and fill the other. Were the old one left behind, the user would have
    // two passwords.
    ASSERT_EQ(zad_user_modify(D, name, const_cast<char *>("second"), const_cast<char *>("N"), ST,
                              3, 4, &status, 1, 0x7f),
              ZAD_OK);
    std::string e = entry(user_dn(name));
    EXPECT_TRUE(values(e, "pwkPasswd").empty());
    ASSERT_EQ(values(e, "userPassword").size(), 1u);
    // The login works as a check here because the modify gave the user authority 1; with authority
    // 0 it would refuse the right password too.
    EXPECT_EQ(zad_mng_login(name, D, const_cast<char *>("first")), -1);
    EXPECT_EQ(zad_mng_login(name, D, const_cast<char *>("second")), 0);

    ASSERT_EQ(zad_user_modify(D, name, nullptr, const_cast<char *>("N"), ST, 3, 4, &status, 1,
                              0x7f),
              ZAD_OK);
    EXPECT_TRUE(values(entry(user_dn(name)), "userPassword").empty());
    EXPECT_STREQ(search(D, name).passwd, "");
}

TEST_F(User, PasswordsThatCannotComeBackWholeAreRefused)
{
    set_digest(ZAD_DIGEST_PLAIN);
    // One character on each side of the limit: 67 fill the 68-byte buffer together with the
    // terminator, 68 do not fit.
    std::string longest(67, 'p'), too_long(68, 'p');
    ASSERT_EQ(zad_user_add(D, const_cast<char *>("long"), longest.data(), const_cast<char *>("L"),
                           ST, 0, 0, 0, 1),
              ZAD_OK);
    EXPECT_EQ(std::string(search(D, "long").passwd), longest);
    // The add must refuse the password rather than cut it, since a cut one would no longer match
    // what the user types.
    EXPECT_EQ(zad_user_add(D, const_cast<char *>("toolong"), too_long.data(),
                           const_cast<char *>("L"), ST, 0, 0, 0, 1),
              ZAD_LDAPERR);
    EXPECT_EQ(entry(user_dn("toolong")), "");   // nothing written
    unsigned long status = 0;
    EXPECT_EQ(zad_user_modify(D, const_cast<char *>("long"), too_long.data(),
                              const_cast<char *>("L"), ST, 0, 0, &status, 0, 1),
              ZAD_LDAPERR);
    EXPECT_EQ(std::string(search(D, "long").passwd), longest);   // unchanged
    // The old password is right here, so the refusal can come from the length of the new one
    // alone.
    EXPECT_EQ(zad_user_modify_passwd(D, const_cast<char *>("long"), longest.data(),
                                     too_long.data()),
              ZAD_LDAPERR);
    EXPECT_EQ(std::string(search(D, "long").passwd), longest);
}

TEST_F(User, PasswordChangeChecksTheOldOneByItsForm)
{
    char name[] = "chg";
    ASSERT_EQ(zad_user_add(D, name, const_cast<char *>("old1"), const_cast<char *>("C"), ST, 0, 0,
                           0, 0x10),
              ZAD_OK);
    // Kept for two uses: to offer the hash itself as the old password, and to see that failed
    // changes left the stored value untouched.
    std::string hash = search(D, name).passwd;
    EXPECT_EQ(zad_user_modify_passwd(D, name, const_cast<char *>("wrong"),
                                     const_cast<char *>("new1")),
              ZAD_BADPASSWD);
    // Knowing the stored hash must not be enough. It would pass if the old password were compared
    // with the stored text instead of being hashed first.
    EXPECT_EQ(zad_user_modify_passwd(D, name, hash.data(), const_cast<char *>("new1")),
              ZAD_BADPASSWD);
    EXPECT_EQ(search(D, name).passwd, hash);
    ASSERT_EQ(zad_user_modify_passwd(D, name, const_cast<char *>("old1"),
                                     const_cast<char *>("new1")),
              ZAD_OK);
    EXPECT_EQ(check_shadow_passwd("new1", search(D, name).passwd), 0);

    // Even after the form setting moved to digest, the hash is checked as a hash.
    set_digest(ZAD_DIGEST_DIGEST);
    // Read again, because the successful change stored a new hash and the earlier copy is out of
    // date.
    hash = search(D, name).passwd;
    EXPECT_EQ(zad_user_modify_passwd(D, name, hash.data(), const_cast<char *>("x")),
              ZAD_BADPASSWD);
    // In a password change an empty new password removes the stored one, whereas in
    // zad_user_modify an empty one keeps it.
    ASSERT_EQ(zad_user_modify_passwd(D, name, const_cast<char *>("new1"),
                                     const_cast<char *>("")),
              ZAD_OK);
    std::string e = entry(user_dn(name));
    EXPECT_TRUE(values(e, "userPassword").empty());
    EXPECT_TRUE(values(e, "pwkPasswd").empty());
    // Nothing stored: only an empty old password matches.
    EXPECT_EQ(zad_user_modify_passwd(D, name, const_cast<char *>("new1"),
                                     const_cast<char *>("again")),
              ZAD_BADPASSWD);
    ASSERT_EQ(zad_user_modify_passwd(D, name, const_cast<char *>(""), const_cast<char *>("again")),
              ZAD_OK);
    // The form is still digest, so the new password can be compared in clear.
    EXPECT_STREQ(search(D, name).passwd, "again");

    // This variant asks for no old password and has its own result numbers, with 0 for success; a
    // missing domain gives 4001.
    EXPECT_EQ(zad_user_modify_passwd2(nullptr, name, const_cast<char *>("x"), 5), 4001u);
    // The password is pushed to the hosts of cservers.conf: without the
    // file the push fails after the change, with an empty one it has no host.
    std::string cservers = vm_path("/opt/valmora/mail/cservers.conf");
    unlink(cservers.c_str());
    EXPECT_EQ(zad_user_modify_passwd2(D, name, const_cast<char *>("second"), 5), 4007u);
    // The directory already holds the new password despite the 4007, so a caller must not take
    // that result to mean that the old one still works.
    EXPECT_STREQ(search(D, name).passwd, "second");
    { std::ofstream(cservers.c_str()); }
    ASSERT_EQ(zad_user_modify_passwd2(D, name, const_cast<char *>("third"), 5), 0u);
    unlink(cservers.c_str());
    EXPECT_STREQ(search(D, name).passwd, "third");
}

TEST_F(User, ConsoleSearchesSortAndDelete)
{
    // Added in an order that is neither the expected one nor that of plain text sorting, which
    // would give 10, 100, 2. The expected 2, 10, 100 can then only come from the search's own
    // sorting.
    for (const char *n : {"100", "2", "10"})
        ASSERT_EQ(zad_user_add(D, const_cast<char *>(n), const_cast<char *>("pw"),
                               const_cast<char *>(n), ST, 0, 0, 0, 1),
                  ZAD_OK);
    user_t *u;
    // The first user arrives through the last argument and the others through zad_user_next_mng.
    // The caller closes the cursor when done.
    u_order_t *cur = zad_user_search_filter_mng(D, const_cast<char *>("(|(uid=2)(uid=10)(uid=100))"), &u);
    std::vector<std::string> names;
    for (; u; u = zad_user_next_mng(cur)) {
        names.push_back(u->name);
        EXPECT_EQ(u->allowsvc, 1u);
        EXPECT_EQ(check_shadow_passwd("pw", u->passwd), 0);
        EXPECT_EQ(strlen(u->modifyt), 15u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"2", "10", "100"}));
    // Asking again after the end gives null again, as long as the cursor has not been closed.
    EXPECT_EQ(zad_user_next_mng(cur), nullptr);
    zad_user_close(cur);

    // The console's lists: the names by uid, never more than the limit.
    const struct {
        int limit;
        bool too_many;
        std::vector<std::string> names;
    } lists[] = {
        {3, false, {"2", "10", "100"}},
        {1000, false, {"2", "10", "100"}},
        {2, true, {}},
    };
    for (const auto &c : lists) {
        // Both outputs start out wrong on purpose: the list holds a stale name and the flag the
        // opposite of what is expected. A call that failed to set either would be caught.
        std::vector<std::string> got{"left from before"};
        bool too_many = !c.too_many;
        // Too many matches is no error: the result is ZAD_OK in each case, and the flag alone
        // tells an empty list from one that was over the limit.
        EXPECT_EQ(zad_user_names_mng(D, "(|(uid=2)(uid=10)(uid=100))", c.limit, got, too_many),
                  ZAD_OK);
        EXPECT_EQ(too_many, c.too_many) << c.limit;
        EXPECT_EQ(got, c.names) << c.limit;
    }

    // Without a match there is neither a cursor nor a user, so there is nothing to close.
    cur = zad_user_search_filter(D, const_cast<char *>("(uid=nobody-here)"), &u);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(u, nullptr);

    LDAP *ld = nullptr;
    ASSERT_EQ(zad_getld(&ld), 0);
    // Deletes over the caller's connection. A user who is already gone gives ZAD_NOTFOUND and
    // leaves that connection open, so a run of deletions can go on; the caller frees it.
    EXPECT_EQ(zad_user_delete2(&ld, D, const_cast<char *>("2")), ZAD_OK);
    EXPECT_EQ(zad_user_delete2(&ld, D, const_cast<char *>("2")), ZAD_NOTFOUND);
    EXPECT_NE(ld, nullptr);
    zad_freeld(&ld);
    EXPECT_EQ(zad_user_delete(D, const_cast<char *>("10"), 0, ST), ZAD_OK);
    EXPECT_EQ(search(D, "10").rc, ZAD_LDAPERR);   // no such entry
    // This form takes no connection from the caller and reports a missing user as ZAD_LDAPERR, not
    // as ZAD_NOTFOUND.
    EXPECT_EQ(zad_user_delete(D, const_cast<char *>("10"), 0, ST), ZAD_LDAPERR);
}

TEST_F(User, BulkAdditionKeepsItsConnection)
{
    // The last argument of the pack calls steers the connection: 1 opens it into ld, 2 goes on
    // with the one that is there, and 0 closes it.
    LDAP *ld = nullptr;
    ASSERT_EQ(zad_user_add_pack(D, const_cast<char *>("bulk1"), const_cast<char *>("pw"),
                                const_cast<char *>("B"), ST, 0, 0, 0, 1, &ld, 1),
              ZAD_OK);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(zad_user_add_pack(D, const_cast<char *>("bulk2"), const_cast<char *>("pw"),
                                const_cast<char *>("B"), ST, 0, 0, 0, 1, &ld, 2),
              ZAD_OK);
    EXPECT_EQ(zad_user_add_pack(D, const_cast<char *>("bulk2"), const_cast<char *>("pw"),
                                const_cast<char *>("B"), ST, 0, 0, 0, 1, &ld, 2),
              ZAD_LDAPERR);   // exists: the connection is closed
    EXPECT_EQ(ld, nullptr);
    // After a failure ld is null, and 2 does not open a new connection. The caller has to start
    // again with 1, as the next call does.
    EXPECT_EQ(zad_user_add_pack(D, const_cast<char *>("bulk3"), const_cast<char *>("pw"),
                                const_cast<char *>("B"), ST, 0, 0, 0, 1, &ld, 2),
              ZAD_LDAPERR);
    ASSERT_EQ(zad_user_add_pack(D, const_cast<char *>("bulk3"), const_cast<char *>("pw"),
                                const_cast<char *>("B"), ST, 0, 0, 0, 1, &ld, 1),
              ZAD_OK);
    unsigned long status = 1;
    // Modifications can go over the connection that an add opened. The empty password keeps the
    // stored one, as in the single modify.
    ASSERT_EQ(zad_user_modify_pack(D, const_cast<char *>("bulk1"), const_cast<char *>(""),
                                   const_cast<char *>("B1"), ST, 5, 0, &status, 0, 1, &ld, 2),
              ZAD_OK);
    EXPECT_STREQ(search(D, "bulk1").fullname, "B1");
    EXPECT_EQ(search(D, "bulk1").status, 1u);
    // The closing call looks at no user data, so the other arguments may be null. Leaving it out
    // would leave the connection open.
    EXPECT_EQ(zad_user_add_pack(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, &ld, 0),
              ZAD_OK);
    EXPECT_EQ(ld, nullptr);
    EXPECT_EQ(search(D, "bulk3").rc, ZAD_OK);
}

/* A password form made ahead (as bulk registration makes them, on several
 * threads at once) is stored as the add would have stored it. */
TEST_F(User, BulkAdditionTakesPasswordFormsMadeAhead)
{
    for (int digest : {ZAD_DIGEST_PLAIN, ZAD_DIGEST_CRYPT, ZAD_DIGEST_MD5}) {
        set_digest(digest);
        const char *attr = zad_pw_attr(D);
        std::string pw = "Pw" + std::to_string(digest);
        std::vector<std::string> made(200);
        // Char and not bool, because std::vector<bool> packs its elements into shared words, and
        // threads writing neighbouring elements would then race.
        std::vector<char> ok(made.size());
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 4; t++)
            threads.emplace_back([&, t] {
                // Each thread steps by 4 from its own number, so thread 1 fills 1, 5, 9 and on to
                // 197. No two threads touch the same element, and the vectors do not grow, so no
                // lock is needed.
                for (size_t i = t; i < made.size(); i += 4)
                    ok[i] = zad_user_pw_stored(D, pw.c_str(), made[i]);
            });
        // The results may be read only after the joins, which also make the threads' writes
        // visible here.
        for (auto &t : threads)
            t.join();
        for (size_t i = 0; i < made.size(); i++) {
            ASSERT_TRUE(ok[i]) << digest;
            // The plain form has no salt, so 200 runs give one value. The hashed forms may differ
            // from run to run and are checked against the password instead.
            if (digest == ZAD_DIGEST_PLAIN)
                EXPECT_EQ(made[i], made[0]);
            else
                EXPECT_EQ(check_shadow_passwd(pw.c_str(), made[i].c_str()), 0) << made[i];
        }
        // Traditional crypt has 64 * 64 = 4096 salts, so among 200 hashes a few equal pairs are to
        // be expected. The 8 salt characters of MD5 crypt make a repeat practically impossible.
        if (digest == ZAD_DIGEST_MD5)   // fresh salts (DES crypt has too few to differ)
            EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());

        std::string ahead = "ahead" + std::to_string(digest);
        std::string plain = "plain" + std::to_string(digest);
        LDAP *ld = nullptr;
        // Any of the 200 values would do. Finding exactly made[7] in the entry later proves that
        // it was stored as given and not made anew from pw.
        ASSERT_EQ(zad_user_add_pack_stored(D, ahead.data(), pw.data(), made[7],
                                           const_cast<char *>(yamada_euc), ST, 100, 7, 0, 0x12,
                                           &ld, 1),
                  ZAD_OK);
        ASSERT_EQ(zad_user_add_pack(D, plain.data(), pw.data(), const_cast<char *>(yamada_euc), ST,
                                    100, 7, 0, 0x12, &ld, 2),
                  ZAD_OK);
        EXPECT_EQ(zad_user_add_pack_stored(D, ahead.data(), pw.data(), made[8],
                                           const_cast<char *>(yamada_euc), ST, 100, 7, 0, 0x12,
                                           &ld, 2),
                  ZAD_LDAPERR);   // exists: the connection is closed as before
        EXPECT_EQ(ld, nullptr);
        std::string a = entry(user_dn(ahead)), b = entry(user_dn(plain));
        EXPECT_EQ(values(a, attr), std::vector<std::string>{made[7]});
        // Compares with a user added the usual way. The password attribute is left out for the
        // hashed forms, because two salts give two values for the same password. The mail value
        // holds the user name, so it is checked separately.
        for (const char *at : {"objectClass", "cn", "mailHost", "mailQuota", "pwkExpire",
                               "pwkStatus", "pwkAuthority", "pwkAllowedServiceAccess",
                               "userPassword", "pwkPasswd"})
            if (strcmp(at, attr) != 0 || digest == ZAD_DIGEST_PLAIN)
                EXPECT_EQ(values(a, at), values(b, at)) << at;
        EXPECT_EQ(values(a, "mail"), std::vector<std::string>{ahead + "@example.test"});
    }
}

TEST_F(User, AdministratorLogin)
{
    set_digest(ZAD_DIGEST_MD5);
    // Without a domain the user goes directly below the base DN, with authority 2. The login finds
    // such a user only when it is given no domain either.
    ASSERT_EQ(zad_user_add(nullptr, const_cast<char *>("root"), const_cast<char *>("rootpw"),
                           const_cast<char *>("Admin"), ST, 0, 0, 2, 0),
              ZAD_OK);
    ASSERT_EQ(zad_user_add(D, const_cast<char *>("dadmin"), const_cast<char *>("dpw"),
                           const_cast<char *>("Dom"), ST, 0, 0, 1, 0),
              ZAD_OK);
    std::string dadmin_hash = search(D, "dadmin").passwd;
    // A result of 0 lets the user in and -1 refuses. The last three names hold characters with a
    // meaning in LDAP filters; they must be taken literally, or "al*" with alice's password would
    // log in as alice.
    struct Row { const char *user, *domain, *password; int result; } rows[] = {
        {"alice", "example.test", "alicepw1", 0},            // {CRYPT}, authority 1
        {"alice", "example.test", "alicepw2", -1},
        {"alice", "example.test", "{CRYPT}XadbichaepwJw", -1},
        {"alice", nullptr, "alicepw1", -1},                  // not a system administrator
        {"bob", "example.test", "bobpass2", -1},             // authority 0
        {"carol", "example.test", "carolpw3", -1},
        {"dadmin", "example.test", "dpw", 0},
        {"dadmin", "example.test", dadmin_hash.c_str(), -1},
        {"root", nullptr, "rootpw", 0},
        {"root", nullptr, "rootpw ", -1},
        {"root", "example.test", "rootpw", -1},              // not below the domain
        {"nobody", "example.test", "x", -1},
        {"*", "example.test", "alicepw1", -1},
        {"al*", "example.test", "alicepw1", -1},
        {"alice)(uid=*", "example.test", "alicepw1", -1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(zad_mng_login(const_cast<char *>(r.user), const_cast<char *>(r.domain),
                                const_cast<char *>(r.password)),
                  r.result)
            << r.user << " / " << r.password;
    EXPECT_EQ(search(nullptr, "").rc, ZAD_OK);
    EXPECT_STREQ(search(nullptr, "").name, "root");
    // The password comes back in clear although the setting is MD5, so a user without a domain is
    // not stored as a hash.
    EXPECT_STREQ(search(nullptr, "").passwd, "rootpw");
    // One made without a mail value is known by its uid, the login name.
    ASSERT_EQ(dir->modify("dn: uid=root,ou=People," + dir->basedn +
                          "\nchangetype: modify\ndelete: mail\n"),
              0);
    EXPECT_STREQ(search(nullptr, "").name, "root");

    // The form setting changed since alice's hash was stored: still a hash.
    set_digest(ZAD_DIGEST_DIGEST);
    EXPECT_EQ(zad_mng_login(const_cast<char *>("alice"), D, const_cast<char *>("alicepw1")), 0);
    EXPECT_EQ(zad_mng_login(const_cast<char *>("alice"), D,
                            const_cast<char *>("{CRYPT}XadbichaepwJw")),
              -1);

    // The library's own bind refused: the directory cannot be used.
    dir->write_zad_conf("bindpw=not-the-password\n");
    EXPECT_EQ(zad_conf_init(nullptr), nullptr);
    // ZAD_LDAPERR and not -1: the password given is right, and a caller must be able to tell an
    // unusable directory from a refused login.
    EXPECT_EQ(zad_mng_login(const_cast<char *>("root"), nullptr, const_cast<char *>("rootpw")),
              (int)ZAD_LDAPERR);
    // Restores both the file and the library's loaded settings; without this, later directory
    // calls would still meet the refused bind.
    dir->write_zad_conf();
    ASSERT_NE(zad_conf_init(nullptr), nullptr);
}

TEST_F(User, MailPathReadsTheCache)
{
    set_digest(ZAD_DIGEST_MD5);
    const std::string hash = "{MD5}$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1";
    // A record holds password, server, full name, quota, expire, status and services, in that
    // order. The one for "six" lacks the seventh field, and carol belongs to another domain.
    write_cache("user", {
        {"alice@example.test", "\"" + hash + "\",\"store1.example.test\",\"Alice\",0,0,0,127"},
        {"bob@example.test", "\"" + hash + "\",\"store2\",\"Bob \\\"B\\\"\",-1,-1,1,3"},
        {"big@example.test", "\"" + hash + "\",\"store2\",\"Big\",5000,9,0,1"},
        {"six@example.test", "\"" + hash + "\",\"store2\",\"Six\",0,0,0"},
        {"carol@other.test", "\"" + hash + "\",\"store3\",\"Carol\",0,0,0,1"},
    });
    zad_ldap_init();
    char pw[68], mail[512], host[256];
    unsigned long quota, status, svc;
    // Upper case on purpose: the cache key is in lower case, and the lookup must find it and give
    // the address in lower case.
    char name[] = "ALICE";
    ASSERT_EQ(zad_user_search_smtp(D, name, pw, mail, host, &quota, &status, &svc), ZAD_OK);
    EXPECT_STREQ(mail, "alice@example.test");
    EXPECT_EQ(std::string(pw), hash);
    EXPECT_STREQ(host, "store1.example.test");
    EXPECT_EQ(quota, 10240u);   // 0: the system default
    EXPECT_EQ(svc, 127u);
    ASSERT_EQ(zad_user_search_mra(D, const_cast<char *>("bob"), pw, host, &quota, &status, &svc),
              ZAD_OK);
    EXPECT_EQ(quota, 0u);   // -1: no limit
    EXPECT_EQ(status, 1u);
    // A record that is there but cannot be read gives ZAD_LDAPERR, while a name without a record
    // gives ZAD_NOTFOUND.
    EXPECT_EQ(zad_user_search_mra(D, const_cast<char *>("six"), pw, host, &quota, &status, &svc),
              ZAD_LDAPERR);
    EXPECT_EQ(zad_user_search_mra(D, const_cast<char *>("nobody"), pw, host, &quota, &status, &svc),
              ZAD_NOTFOUND);

    // The scan of a domain, with and without the values as stored.
    std::set<std::string> seen;
    user_t *u;
    // This scan turns values into what a caller can use: the -1 of quota and expire becomes 0, and
    // the password is left empty.
    u_order_t *cur = zad_user_first(D, const_cast<char *>("*"), &u);
    ASSERT_NE(cur, nullptr);
    for (; u; u = zad_user_next(D, const_cast<char *>("*"), cur)) {
        seen.insert(u->name);
        if (std::string(u->name) == "bob") {
            EXPECT_STREQ(u->fullname, "Bob \"B\"");
            EXPECT_EQ(u->quota, 0u);
            EXPECT_EQ(u->expire, 0u);
            EXPECT_STREQ(u->passwd, "");
        }
    }
    EXPECT_EQ(zad_user_next(D, const_cast<char *>("*"), cur), nullptr);
    zad_user_close(cur);
    EXPECT_EQ(seen.count("carol"), 0u);
    // At most alice, bob and big. The exact number depends on where the scan meets the malformed
    // record, so just the upper bound can be tested.
    EXPECT_LE(seen.size(), 3u);   // the malformed record ends the scan where it stands

    // The second pair of scan calls gives the values as stored, password included. The pattern
    // picks names beginning with b.
    cur = zad_user_first2(D, const_cast<char *>("b*"), &u);
    std::set<std::string> raw;
    for (; u; u = zad_user_next2(D, const_cast<char *>("b*"), cur)) {
        raw.insert(u->name);
        EXPECT_EQ(std::string(u->passwd), hash);
        if (std::string(u->name) == "bob") {
            // The field is unsigned, so a stored -1 appears as the largest value; the cast brings
            // the sign back.
            EXPECT_EQ((long)u->quota, -1);
        } else {
            EXPECT_EQ(u->quota, 5000u);
        }
    }
    zad_user_close(cur);
    EXPECT_EQ(raw, (std::set<std::string>{"big", "bob"}));

    // Reversible form: the mail path gets the clear password.
    set_digest(ZAD_DIGEST_DIGEST);
    char enc[ZAD_ENCODE_SIZE];
    // A password of 100 characters encodes without trouble but cannot fit the 68-byte buffer after
    // decoding, which makes it a record that must fail on reading.
    ASSERT_EQ(zad_encode(std::string(100, 'L').c_str(), enc), 0);
    write_cache("user", {{"carol@example.test", "\"Mq3mPqlkRnA=\",\"s\",\"C\",51200,-1,0,1"},
                         {"long@example.test", "\"" + std::string(enc) + "\",s,C,0,0,0,1"},
                         {"bad@example.test", "\"M,\",s,C,0,0,0,1"}});
    ASSERT_EQ(zad_user_search_mra(D, const_cast<char *>("carol"), pw, host, &quota, &status, &svc),
              ZAD_OK);
    EXPECT_STREQ(pw, "carolpw3");
    EXPECT_EQ(quota, 51200u);
    // A password that would not come back whole, or does not decode, is no
    // password at all: the lookup fails instead of handing out a cut one.
    for (const char *n : {"long", "bad"}) {
        EXPECT_EQ(zad_user_search_smtp(D, const_cast<char *>(n), pw, mail, host, &quota, &status,
                                       &svc),
                  ZAD_LDAPERR)
            << n;
        // The buffer still held carol's password when the first of these lookups began, so the
        // failing call must have emptied it.
        EXPECT_STREQ(pw, "");
    }
}

} // namespace
