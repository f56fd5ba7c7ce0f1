/*
 * modhost_test.cpp - the mail-module host with the test module: one load
 * and one initialisation per process, the control block as the module sees
 * it, results and reasons, refused module paths, the queue-injection
 * callback and many calls at once.
 *
 * The test stands in for the deliverer's globals the host reads (module
 * lock, mail domain) and for its queue injection: mailfile here records what
 * the module asks to queue; the real one is exercised end to end.
 */
#include "conf.h"
#include "deliver.h"
#include "modhost.h"
#include "rt_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test drives api_prog through run() and checks two sides: the result, errbuf and newqid that
// come back, and the lines the module appended to its calls file, which calls() reads.
// set_result() picks the module's answer through a second file, and the mailfile here notes queue
// requests in g_mf_calls under g_mf_mut. Loaded modules and all these records outlive a single
// test, so the first test, which reads calls from index 0, must be the first to reach the module,
// while later ones compare with an earlier count or look at the last entry.
std::mutex g_mf_mut;
std::vector<std::string> g_mf_calls;

} // namespace

extern "C" {
pthread_mutex_t g_csDll = PTHREAD_MUTEX_INITIALIZER;
char *g_fqdn;
}

extern "C" int mailfile(const char *msgpath, const char *sender, char **rcpts, const char *rcptfile,
                        char *qname)
{
    std::lock_guard<std::mutex> lk(g_mf_mut);
    std::string c = std::string(msgpath) + " from=" + (sender ? sender : "(null)") +
                    " file=" + (rcptfile ? rcptfile : "(null)") + " to=";
    for (char **r = rcpts; r && *r; r++)
        c += std::string(*r) + ";";
    g_mf_calls.push_back(c);
    // The call is already in the list when its size is read, so numbering starts at 01: the first
    // call yields 2612170000000001.1234567. The caller's buffer must hold SMAPI_QNAME_SIZE bytes.
    snprintf(qname, SMAPI_QNAME_SIZE, "26121700000000%02zu.1234567", g_mf_calls.size());
    // Non-zero means queued; testmod turns 0 into SMAPI_TEMPFAIL.
    return 1;
}

namespace {

vd_t g_vd = {nullptr, const_cast<char *>("group1"), const_cast<char *>("example.test"), nullptr, nullptr};
char g_dom[] = "example.test";

std::string mod_dir() { return vm_path("/opt/valmora/mail/testmod"); }

struct Env {
    std::string rfc822;
    Env()
    {
        rt::root();
        // These globals must be set before the first api_prog call, because the expected INIT line
        // already carries the domain name.
        g_vdt_top = &g_vd;
        g_fqdn = g_dom;
        fs::create_directories(mod_dir());
        fs::create_directories(vm_path("/opt/valmora/mail/modules"));
        fs::create_directories(rt::root() + "/outside");
        fs::copy_file(TESTMOD_PATH, mod_dir() + "/testmod.so", fs::copy_options::overwrite_existing);
        fs::copy_file(TESTMOD_PATH, vm_path("/opt/valmora/mail/modules/rovel.dll"),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(TESTMOD_PATH, rt::root() + "/outside/testmod.so", fs::copy_options::overwrite_existing);
        // Unlike the copies above, which overwrite, this throws if the link exists, so the root
        // must start without it.
        fs::create_symlink(rt::root() + "/outside/testmod.so", mod_dir() + "/link.so");
        rfc822 = rt::root() + "/rfc822";
        std::ofstream(rfc822) << "Return-Path: owner-ml@example.test\r\nSubject: x\r\n\r\nbody\r\n";
    }
};

const Env &env()
{
    static Env e;
    return e;
}

std::vector<std::string> calls()
{
    // If the module has not run yet the file is absent and the result is an empty vector, not an
    // error.
    std::ifstream in(mod_dir() + "/calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The temporary stream closes at the end of the statement, so the number is in the file before the
// next run() starts.
void set_result(int r) { std::ofstream(mod_dir() + "/result") << r; }

struct Outcome {
    int result;
    std::string errbuf, newqid;
};

/* One program-line recipient, run on a delivery worker as the local route
 * does. */
Outcome run(const std::string &path, std::vector<std::string> args, const std::string &acct = "ml")
{
    Outcome o{};
    // The lambda fills o by reference, so this relies on on_worker returning only after the call
    // has finished.
    rt::on_worker([&] {
        std::vector<char *> argv;
        // argv[0] is the account and is not counted in argc: {"ml", "/c"} for ml-control gives
        // argc 2 and argv ml-control, ml, /c, null.
        argv.push_back(const_cast<char *>(acct.c_str()));
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char errbuf[SMAPI_ERRBUF_SIZE] = "", newqid[SMAPI_QNAME_SIZE] = "";
        o.result = api_prog(path.c_str(), static_cast<int>(args.size()), argv.data(), acct.c_str(), "group1",
                            env().rfc822.c_str(), 10, 100, errbuf, newqid);
        o.errbuf = errbuf;
        o.newqid = newqid;
    });
    return o;
}

std::string testmod() { return "/opt/valmora/mail/testmod/testmod.so"; }

TEST(ModHost, LoadsOnceAndHandsTheControlBlock)
{
    env();
    set_result(0);
    auto a = run(testmod(), {"ml"});
    // The same module spelled in other letter case must reuse the first load, so no second INIT
    // may come between the two MAIN lines.
    auto b = run("/OPT/valmora/mail/TESTMOD/testmod.so", {"ml", "/c"}, "ml-control");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(a.errbuf, "");
    auto c = calls();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0], "INIT fqdn=example.test debug=0");
    EXPECT_EQ(c[1], "MAIN acct=ml argc=1 argv=ml|ml domain=example.test "
                    "rfc822=Return-Path: owner-ml@example.test");
    EXPECT_EQ(c[2], "MAIN acct=ml-control argc=2 argv=ml-control|ml|/c domain=example.test "
                    "rfc822=Return-Path: owner-ml@example.test");
    auto loads = rt::log_texts(250);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0], "LOAD " + testmod() + " [testmod Ver1.0]");
}

TEST(ModHost, ResultsAndReasons)
{
    env();
    struct {
        int configured;
        int result;
        const char *errbuf;
    } rows[] = {{75, 75, "451 try later"}, {0, 0, ""}, {69, 69, "550 refused by testmod"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.configured);
        set_result(r.configured);
        auto o = run(testmod(), {"ml"});
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.errbuf, r.errbuf);
    }
    // The result file outlives this test, and the rovel.dll run further down expects 0 without
    // setting it.
    set_result(0);
}

TEST(ModHost, QueueInjectionFromTheModule)
{
    env();
    auto o = run(testmod(), {"send", "bob@example.test"});
    EXPECT_EQ(o.result, 0);
    // Taken only after run() has returned: mailfile locks the same mutex on the worker, so holding
    // it across the call would deadlock.
    std::lock_guard<std::mutex> lk(g_mf_mut);
    ASSERT_FALSE(g_mf_calls.empty());
    EXPECT_EQ(g_mf_calls.back(), env().rfc822 + " from=(null) file=(null) to=bob@example.test;");
    // Rebuilds the two-digit padding of the stub's %02zu, which matches for counts up to 99.
    EXPECT_EQ(o.newqid, "26121700000000" + std::string(g_mf_calls.size() < 10 ? "0" : "") +
                            std::to_string(g_mf_calls.size()) + ".1234567");
}

TEST(ModHost, RefusedModulePaths)
{
    env();
    const std::string paths[] = {
        "/opt/valmora/mail/testmod/missing.so",  // no such file
        rt::root() + "/outside/testmod.so",       // outside the install tree
        "/opt/valmora/mail/testmod/link.so",      // a link that leads outside
        "/opt/valmora/mail/../../outside/testmod.so",
        "testmod/testmod.so",                     // relative
        "testmod.so",                             // bare, not in the module folder
        "",
    };
    for (const auto &p : paths) {
        SCOPED_TRACE(p);
        size_t before = calls().size();
        // The second pass checks that a repeated request for a refused path gets the same answer
        // as the first.
        for (int i = 0; i < 2; i++) {
            auto o = run(p, {"ml"});
            EXPECT_EQ(o.result, 69);
            EXPECT_EQ(o.errbuf, "534 Not Found, Cannot load dllname=" + p);
        }
        // An unchanged line count shows that neither ModuleInitialize nor ModuleMain of testmod
        // ran for the refused path.
        EXPECT_EQ(calls().size(), before);
    }
    // The bare agent module name is found in the one module folder.
    auto o = run("rovel.dll", {"x"}, "bob-agent");
    EXPECT_EQ(o.result, 0);
    // rfind with position 0 is a starts-with test, so the rest of the line is left unchecked.
    EXPECT_EQ(calls().back().rfind("MAIN acct=bob-agent argc=1", 0), 0u);
}

TEST(ModHost, ManyCallsAtOnce)
{
    env();
    set_result(0);
    // Earlier tests have left MAIN lines in the file; only those from this index on count towards
    // the expected 16 * 25 = 400.
    size_t before = calls().size();
    const int threads = 16, each = 25;
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; i++)
                if (run(testmod(), {"list" + std::to_string(t)}).result != 0)
                    bad++;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Read after the joins, so every call has been recorded. The module appends each line with one
    // write on an O_APPEND descriptor, which keeps parallel lines whole.
    auto c = calls();
    int inits = 0, loaded = 0, mains = 0;
    for (size_t i = 0; i < c.size(); i++) {
        inits += c[i].rfind("INIT", 0) == 0;
        mains += i >= before && c[i].rfind("MAIN", 0) == 0;
    }
    EXPECT_EQ(mains, threads * each);
    // The list is walked without g_csDll because this test's threads have ended. INIT lines are
    // counted over the whole file, as modules loaded by earlier tests are still listed: after a
    // full run testmod.so and rovel.dll give 2 and 2, and this test alone gives 1 and 1.
    for (dll_entry *e = g_TopDll; e != nullptr; e = e->next)
        loaded += e->valid;
    EXPECT_EQ(inits, loaded);   // once per module and process
}

} // namespace
