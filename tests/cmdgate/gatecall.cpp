// gatecall - calls the library's gate client once for the tests:
//   gatecall text HOST TIMEOUT INPUT|- OUTPUT|- CMD    (INPUT is the text)
//   gatecall file HOST TIMEOUT INPUT|- OUTPUT|- CMD    (INPUT is a file)
// prints the result.
#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 7)
        return 2;
    svclog_init_nr(9, &g_zad_svclogh, 0);
    auto arg = [&](int i) -> const char * { return strcmp(argv[i], "-") == 0 ? nullptr : argv[i]; };
    int rc = strcmp(argv[1], "text") == 0
                 ? zad_cmdgate_text(argv[2], atoi(argv[3]), arg(4), arg(5), argv[6])
                 : zad_cmdgate_file(argv[2], atoi(argv[3]), arg(4), arg(5), argv[6]);
    printf("%d\n", rc);
    return 0;
}
