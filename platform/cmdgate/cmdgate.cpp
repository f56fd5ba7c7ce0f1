/*
 * cmdgate.cpp - the gate client command /opt/valmora/mail/cmdgate:
 *
 *   cmdgate host command [argument ...]
 *
 * runs the command on host's cmdgated with this program's standard input as
 * the command's input and writes the command's output to standard output.
 * The bulk propagation starts it as a child (no shell).  The exchange is
 * bounded by TIMEOUT= of /opt/valmora/mail/cmdgate.conf (seconds, 300 when
 * unset).  The gate splits a command line at blanks, so an argument holding
 * a blank or a control character, or an empty one, cannot be carried and is
 * refused.  Exit status: the command's own once the gate reported it (the
 * client asks for it, so output alone never counts as success), else 1
 * time-out, 2 usage, 3 any other failure; callers test for 0.
 * Logs through the directory library's log (facility 9).
 */
#include "dirlink.h"
#include "vmpath.h"
#include "zad_cmdgate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int conf_timeout()
{
    int t = 300;
    std::ifstream in(vm_path("/opt/valmora/mail/cmdgate.conf"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("TIMEOUT=", 0) == 0) {
            long v = strtol(line.c_str() + 8, nullptr, 10);
            if (v >= 1 && v <= 360000)
                t = (int)v;
        }
    return t;
}

bool carriable(const char *arg)
{
    if (*arg == '\0')
        return false;
    for (const unsigned char *p = (const unsigned char *)arg; *p; p++)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s host command [argument ...]\n", argv[0]);
        return 2;
    }
    std::string cmd;
    for (int i = 2; i < argc; i++) {
        if (!carriable(argv[i])) {
            fprintf(stderr, "%s: argument %d cannot be sent through the gate\n", argv[0], i - 1);
            return 2;
        }
        if (i > 2)
            cmd += ' ';
        cmd += argv[i];
    }
    if (cmd.size() >= 1024) {
        fprintf(stderr, "%s: command line too long\n", argv[0]);
        return 2;
    }
    svclog_init_nr(9, &g_zad_svclogh, 0);
    int status = -1;
    int rc = zad_cmdgate_fds_status(argv[1], conf_timeout(), 0, 1, cmd.c_str(), &status);
    if (fflush(stdout) != 0)
        return 3;
    return rc == 0 ? status : rc == 1 ? 1 : 3;
}
