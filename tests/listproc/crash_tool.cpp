// ml-crash-tool: drives postings and member changes on one list below
// VALMORA_ROOT the way the engine does, for the crash and full-disk tests.
//   ml-crash-tool run DOMAIN LIST COUNT   postings (journal 3), each followed
//                                         by a member added or changed
//   ml-crash-tool change DOMAIN LIST      one more member change
//   ml-crash-tool number DOMAIN LIST      prints the next list number
// Exits 0 when every step succeeded; at the first failed step 75 when the
// library marked it worth a retry, else 1.
#include "mlctl.h"
#include "mlmbx.h"
#include "tool_mct.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

int g_marked;

int post(MCT *m, int i)
{
    if (mbxnewno(m) != 0)
        return -1;
    char jnl[1024];
    std::string name = "jnl/j." + std::to_string(getpid());
    ml_ctlpath(m, name.c_str(), jnl, sizeof jnl);
    F_FILE *fp = f_open(jnl, "w");
    if (fp == nullptr)
        return -1;
    std::string text = "Subject: post " + std::to_string(m->newno) + "\r\n\r\nbody " +
                       std::to_string(i) + "\r\n";
    if (Fputs(text.c_str(), fp) < 0 || f_close(fp) != 1 || mlappend(m) != 0)
        return -1;
    char dgt[1024];
    ml_ctlpath(m, "dgtstat", dgt, sizeof dgt);
    if (set_dstfile(m, dgt, m->newno) != 0)
        return -1;
    return unlink(jnl);
}

int change(MCT *m, int i)
{
    std::string addr = "u" + std::to_string(i % 5) + "@x.test";
    if (i % 2 == 0)
        return add_mlmbr(m, addr.c_str());
    return chg_mlmbr(m, addr.c_str(), 1 + i % 3) < 0 ? -1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    auto m = tool_mct(argv[2], argv[3]);
    m->loc_mlit.journal = 3;
    m->loc_mlit.defstatus = 3;
    std::string op = argv[1];
    g_mlhooks.tempfail = [] { g_marked = 1; };
    if (op == "run" && argc == 5) {
        for (int i = 0; i < atoi(argv[4]); i++) {
            if (post(m.get(), i) != 0 || change(m.get(), i) != 0)
                return g_marked != 0 ? 75 : 1;
        }
        return 0;
    }
    if (op == "change")
        return change(m.get(), 4) == 0 ? 0 : 1;
    if (op == "number") {
        if (mbxnewno(m.get()) != 0)
            return 1;
        printf("%u\n", m->newno);
        return 0;
    }
    return 2;
}
