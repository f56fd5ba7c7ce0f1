// Helpers of the remote-delivery tests: each test process re-runs itself in
// fresh network and mount namespaces (so name servers can own port 53 of
// 127.0.0.x), starts real peers as child processes and stops them again.
#ifndef REMOTE_NETNS_H
#define REMOTE_NETNS_H

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace netns {

// Called first in main: re-executes the binary under `unshare -n -m` once
// and brings the namespace's loopback up.
inline void enter(int argc, char **argv)
{
    if (!getenv("VALMORA_NETNS")) {
        setenv("VALMORA_NETNS", "1", 1);
        std::vector<char *> args{const_cast<char *>("unshare"), const_cast<char *>("-n"),
                                 const_cast<char *>("-m")};
        static char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        args.push_back(self);
        for (int i = 1; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        perror("unshare");
        _exit(127);
    }
    if (system("ip link set lo up") != 0)
        fprintf(stderr, "cannot bring loopback up\n");
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A child process with its output in a log file; stopped with SIGTERM.
class Proc {
public:
    Proc() = default;
    Proc(std::vector<std::string> argv, const std::string &log)
    {
        pid_ = fork();
        if (pid_ == 0) {
            FILE *f = freopen(log.c_str(), "a", stdout);
            (void)f;
            dup2(1, 2);
            std::vector<char *> a;
            for (auto &s : argv)
                a.push_back(s.data());
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
    }
    Proc(const Proc &) = delete;
    Proc &operator=(Proc &&o) noexcept
    {
        stop();
        pid_ = o.pid_;
        o.pid_ = -1;
        return *this;
    }
    ~Proc() { stop(); }
    pid_t pid() const { return pid_; }
    void signal(int sig) const
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    // Waits for the process to end by itself; its exit status, -1 on time-out.
    int wait_exit(int ms)
    {
        for (int i = 0; i < ms / 20 && pid_ > 0; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int st;
        for (int i = 0; i < 250; i++) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits until fn() holds, up to ms milliseconds.
template <class F> bool wait_for(F fn, int ms = 5000)
{
    for (int i = 0; i < ms / 20; i++) {
        if (fn())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fn();
}

inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

} // namespace netns

#endif
