// ml-confirm-tool: runs one confirmation store operation on a list below
// VALMORA_ROOT, so that tests can run it under faketime and a time zone.
//   ml-confirm-tool add DOMAIN LIST DAYS ADDRESS ID   -> rc
//   ml-confirm-tool get DOMAIN LIST ADDRESS           -> rc and the id
//   ml-confirm-tool cln DOMAIN LIST                   -> rc
#include "mlctl.h"
#include "tool_mct.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    auto m = tool_mct(argv[2], argv[3]);
    m->stdout = stdout;
    std::string op = argv[1];
    if (op == "add" && argc == 7) {
        m->loc_mlit.confirm = atoi(argv[4]);
        printf("%d\n", add_cnfrmdb(m.get(), argv[5], argv[6]));
    } else if (op == "get" && argc == 5) {
        char id[17];
        int rc = get_cnfrmdb(m.get(), argv[4], id);
        printf("%d %s\n", rc, id);
    } else if (op == "cln" && argc == 4) {
        printf("%d\n", cln_cnfrmdb(m.get()));
    } else {
        return 2;
    }
    return 0;
}
