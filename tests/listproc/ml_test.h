// What the list library tests share: a private VALMORA_ROOT with the list
// roots, a list control folder made the way the list tools make it, an MCT
// for it, and whole-file helpers.
#ifndef ML_TEST_H
#define ML_TEST_H

#include "mlctl.h"
#include "mlfile.h"
#include "testdir.h"
#include "vmpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mlt {

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The root of this test binary, made once; the library's paths follow it.
inline const std::string &root()
{
    static std::string r = [] {
        std::string dir = testdir::make_root("mltest");
        for (const char *d : {"/home", "/home/mail", "/home/mail/#mlcontrol",
                              "/home/mail/#listbox", "/opt", "/opt/valmora", "/opt/valmora/mail",
                              "/opt/valmora/mail/log"})
            mkdir((dir + d).c_str(), 0755);
        svclog_init(8, &g_logh, 0);
        svclog_set_loglevel(&g_logh, 41);
        get_path_listproc();
        return dir;
    }();
    return r;
}

// A list as the list tools create it: empty files and the work folders.
struct List {
    std::unique_ptr<MCT> m = std::make_unique<MCT>();
    std::string dir, box;

    explicit List(const std::string &name, const std::string &domain = "example.test")
    {
        root();
        memset(m.get(), 0, sizeof(MCT));
        strcpy(m->mlname, name.c_str());
        strcpy(m->domain, domain.c_str());
        m->lockfd = -1;
        ml_default_mlit(&m->loc_mlit);
        dir = std::string(g_ctlroot) + "/" + domain + "/" + name;
        box = std::string(g_boxroot) + "/" + domain + "/" + name + "/INBOX";
        testdir::run({"rm", "-rf", dir, box});
        mkdir((std::string(g_ctlroot) + "/" + domain).c_str(), 0770);
        mkdir(dir.c_str(), 0770);
        for (const char *f : {"init", "member", "active", "digest", "grant", "subscribe",
                              "status", "dgtstat", "confirm"})
            write_file(dir + "/" + f, "");
        mkdir((dir + "/msg").c_str(), 0770);
        mkdir((dir + "/jnl").c_str(), 0770);
    }
    std::string path(const std::string &f) const { return dir + "/" + f; }
    std::string read(const std::string &f) const { return read_file(path(f)); }
    void write(const std::string &f, const std::string &text) const { write_file(path(f), text); }
    MCT *operator->() { return m.get(); }
    MCT *get() { return m.get(); }
};

} // namespace mlt

#endif
