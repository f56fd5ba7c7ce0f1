// durable-create: the machine's raw rate of durable file creation, the
// floor under the receiver's queue commit.  Each of THREADS threads
// repeats: create a file in <dir>/tmp, write SIZE bytes, fsync it, close
// it, rename it into <dir>/new, fsync <dir>/new.  Prints files per second
// and the process's CPU time (user + system, all threads) per file in ms:
// what the kernel alone spends on one durable commit at that concurrency.
//
//     durable-create DIR THREADS COUNT [SIZE]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s DIR THREADS COUNT [SIZE]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int threads = atoi(argv[2]);
    long count = atol(argv[3]);
    size_t size = argc > 4 ? static_cast<size_t>(atol(argv[4])) : 5120;
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/tmp").c_str(), 0700);
    mkdir((dir + "/new").c_str(), 0700);
    std::string data(size, 'x');
    std::atomic<long> next{0};
    std::atomic<bool> failed{false};
    auto work = [&](int t) {
        int dfd = open((dir + "/new").c_str(), O_RDONLY | O_DIRECTORY);
        for (long i; (i = next++) < count;) {
            std::string name = std::to_string(t) + "." + std::to_string(i);
            std::string from = dir + "/tmp/" + name, to = dir + "/new/" + name;
            int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || write(fd, data.data(), size) != static_cast<ssize_t>(size) || fsync(fd) != 0 ||
                close(fd) != 0 || rename(from.c_str(), to.c_str()) != 0 || fsync(dfd) != 0) {
                failed = true;
                return;
            }
        }
        close(dfd);
    };
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back(work, t);
    for (auto &th : pool)
        th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) {
        perror("durable-create");
        return 1;
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    printf("%.1f files/s %.3f ms CPU per file\n", count / secs, cpu * 1000 / count);
    return 0;
}
