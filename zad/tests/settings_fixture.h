// A test directory with the suite's base tree for the settings tests: one
// slapd per test process, zad.conf written and loaded, and helpers that
// look at what the directory really holds.
#ifndef SETTINGS_FIXTURE_H
#define SETTINGS_FIXTURE_H

#include "dirlink.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

class Settings : public ::testing::Test {
public:
    static inline testdir::Directory *dir = nullptr;

    static void SetUpTestSuite()
    {
        std::string root = testdir::make_root("zadsettings");
        dir = new testdir::Directory;
        dir->start(root + "/ldap");
        dir->write_zad_conf();
        zad_conf_init(nullptr);   // settings load even without a default domain
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    /* LDIF with its folded lines joined again. */
    static std::string unwrap(std::string text)
    {
        for (size_t p; (p = text.find("\n ")) != std::string::npos;)
            text.erase(p, 2);
        return text;
    }

    /* Each test starts without rules, whatever ran before it in this
     * process. */
    void SetUp() override
    {
        std::string out = dir->search(
            dir->basedn,
            "(|(objectClass=postwickServerSmtpDeliverConfig)(objectClass=postwickServerSmtpRewriteConfig)"
            "(objectClass=postwickServerSmtpFilterConfig))",
            {"1.1"});
        out = unwrap(out);
        std::vector<std::string> argv = {"ldapdelete", "-x", "-H", dir->uri(), "-D", dir->rootdn,
                                         "-w", dir->rootpw};
        size_t n = argv.size();
        for (size_t p = 0; (p = out.find("dn: ", p)) != std::string::npos; p += 4)
            argv.push_back(out.substr(p + 4, out.find('\n', p) - p - 4));
        if (argv.size() > n) {
            ASSERT_EQ(testdir::run(argv).status, 0);
        }
    }

    /* The LDIF lines "attr: value" (or "attr:: base64") of one entry. */
    static std::vector<std::string> stored(const std::string &rdn, const std::string &attr)
    {
        std::string out = unwrap(dir->search(rdn + "," + dir->basedn, "(objectClass=*)", {attr}));
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < out.size()) {
            size_t nl = out.find('\n', start);
            if (nl == std::string::npos)
                nl = out.size();
            std::string line = out.substr(start, nl - start);
            if (line.rfind(attr + ":", 0) == 0)
                lines.push_back(line);
            start = nl + 1;
        }
        return lines;
    }

    static void ldif(const std::string &text) { ASSERT_EQ(dir->modify(text), 0) << text; }
};

#endif
