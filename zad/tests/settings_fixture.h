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
protected:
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

    /* The LDIF lines "attr: value" (or "attr:: base64") of one entry. */
    static std::vector<std::string> stored(const std::string &rdn, const std::string &attr)
    {
        std::string out = dir->search(rdn + "," + dir->basedn, "(objectClass=*)", {attr});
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
