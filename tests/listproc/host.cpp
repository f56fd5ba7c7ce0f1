/*
 * listproc-host - a stand-in for the deliverer's mail-module host, for the
 * list engine's tests.
 *
 * Loads a mail module (listproc.so) with dlopen, runs ModuleInitialize once
 * and ModuleMain on delivery threads of the mail runtime (their control
 * blocks and arenas come from smtprt, as in mq-deliverd), and plays the
 * queue-injection callback: each mailfile call gets a fresh queue name and
 * keeps the message, the sender and the recipients in the output folder.
 * The host exports the runtime's symbols (disk2memory and the rest) to the
 * module, as the deliverer does.
 *
 *   listproc-host [-m MODULE] [-d DOMAIN] [-r MESSAGE] [-o OUTDIR]
 *                 [-t THREADS] [-F] [-W FILE] -- ACCOUNT LIST [MODE]
 *     -F       every mailfile call fails (after naming the queue file)
 *     -W FILE  every mailfile call waits until FILE exists
 *
 * Prints "pid=", "init=", then for every call "result=", "errbuf=" (a line
 * feed written as \n), "newqid=", and at the end "calls=".
 */
#include "smapi.h"
#include "smtp.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string g_outdir;
std::string g_waitfile;
bool g_fail;
std::atomic<int> g_calls;

bool slurp(const char *path, std::string &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::stringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

int host_mailfile(const char *msgpath, const char *sender, char **rcpts, const char *rcptfile,
                  char *qname)
{
    g_calls++;
    make_qname(qname);
    if (g_fail)
        return 0;
    while (!g_waitfile.empty() && access(g_waitfile.c_str(), F_OK) != 0)
        usleep(20000);
    std::string msg, env = std::string("sender=") + (sender != nullptr ? sender : "") + "\n";
    if (msgpath == nullptr || !slurp(msgpath, msg))
        return 0;
    if (rcptfile != nullptr) {
        std::string list;
        if (!slurp(rcptfile, list))
            return 0;
        env += "rcptfile=" + std::string(rcptfile) + "\n" + list;
    } else {
        for (char **r = rcpts; r != nullptr && *r != nullptr; r++)
            env += std::string(*r) + "\n";
    }
    if (!g_outdir.empty()) {
        std::ofstream(g_outdir + "/" + qname + ".msg", std::ios::binary) << msg;
        std::ofstream(g_outdir + "/" + qname + ".env", std::ios::binary) << env;
    }
    return 1;
}

struct Call {
    MODULE_MAIN main;
    std::vector<std::string> words;
    std::string domain, message;
    int result = -1;
    char errbuf[SMAPI_ERRBUF_SIZE] = "";
    char newqid[SMAPI_QNAME_SIZE] = "";
};

/* A delivery thread: control block and arena from the runtime. */
void *delivery(void *arg)
{
    auto *c = static_cast<Call *>(arg);
    thr_ini(get_tcb2());
    std::vector<char *> argv;
    for (auto &w : c->words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    MAILMOD_ECB ecb{};
    ecb.mailfile = host_mailfile;
    ecb.acct = argv[0];
    ecb.rfc822 = c->message.data();
    ecb.argc = static_cast<uint32_t>(c->words.size() - 1);
    ecb.argv = argv.data();
    ecb.domain = c->domain.data();
    ecb.errbuf = c->errbuf;
    ecb.newqid = c->newqid;
    ecb.MemAlloc = ThrMemAlloc;
    ecb.MemReAlloc = ThrMemReAlloc;
    ecb.MemFree = ThrMemFree;
    ecb.Strdup = ThrStrdup;
    c->result = c->main(&ecb);
    thr_fin2(nullptr);
}

std::string escaped(const char *s)
{
    std::string out;
    for (; *s != '\0'; s++)
        out += *s == '\n' ? std::string("\\n") : std::string(1, *s);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string module = LISTPROC_SO, domain = "example.test", message = "/dev/null";
    int threads = 1, opt;
    while ((opt = getopt(argc, argv, "m:d:r:o:t:FW:")) != -1) {
        switch (opt) {
        case 'm': module = optarg; break;
        case 'd': domain = optarg; break;
        case 'r': message = optarg; break;
        case 'o': g_outdir = optarg; break;
        case 't': threads = atoi(optarg); break;
        case 'F': g_fail = true; break;
        case 'W': g_waitfile = optarg; break;
        default: return 2;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "usage: listproc-host [options] -- ACCOUNT LIST [MODE]\n");
        return 2;
    }
    svclog_init(1, &g_svclogh, 0);
    printf("pid=%d\n", static_cast<int>(getpid()));
    void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        printf("dlopen=%s\n", dlerror());
        return 1;
    }
    auto init = reinterpret_cast<MODULE_INITIALIZE>(dlsym(h, "ModuleInitialize"));
    auto main_fn = reinterpret_cast<MODULE_MAIN>(dlsym(h, "ModuleMain"));
    if (init == nullptr || main_fn == nullptr) {
        printf("dlsym=%s\n", dlerror());
        return 1;
    }
    MAILMOD_VERSION_INFO vi{};
    strncpy(vi.lpszFqdn, domain.c_str(), sizeof vi.lpszFqdn - 1);
    int ir = init(&vi);
    printf("init=%d version=%#x desc=%s\n", ir, vi.dwExtensionVersion, vi.lpszExtensionDesc);
    fflush(stdout);
    std::vector<Call> calls(static_cast<size_t>(threads));
    std::vector<pthread_t> tids(calls.size());
    for (size_t i = 0; i < calls.size(); i++) {
        calls[i].main = main_fn;
        calls[i].words.assign(argv + optind, argv + argc);
        calls[i].domain = domain;
        calls[i].message = message;
        pthread_create(&tids[i], nullptr, delivery, &calls[i]);
    }
    for (auto t : tids)
        pthread_join(t, nullptr);
    for (auto &c : calls)
        printf("result=%d\nerrbuf=%s\nnewqid=%s\n", c.result, escaped(c.errbuf).c_str(), c.newqid);
    printf("calls=%d\n", g_calls.load());
    return 0;
}
