/*
 * store_bench.cpp - what one flag change and one delivery cost the mailbox
 * store as the INBOX grows: a webmail request opening an unseen message
 * (open the folder, set the seen bit, close: the merge writes it back) and
 * the deliverer's append of one message, in INBOXes of 1,000 and 100,000
 * messages on the file system of the bench's folder.
 *
 * Beside them, the machine's floor for a change of that index under its
 * update protocol: the index read once, written once into a file and
 * synced.  Rounds of the three run interleaved; the figures are medians of
 * process CPU time and of wall time.  Large blocks are mapped as the
 * deliverer has them (M_MMAP_THRESHOLD 128 KB), so every round pays the
 * page faults of its index arrays.  Figures only; nothing fails.
 *
 *     store_bench [FOLDER] [ROUNDS]   (a new folder below /tmp unless told)
 */
#include "fake_ecb.h"
#include "fstore.h"
#include "inbox.h"
#include "mbx_files.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Cost {
    double cpu_ms, wall_ms;
};

double now(clockid_t c)
{
    struct timespec ts;
    clock_gettime(c, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

template <class F>
Cost measure(F f)
{
    double c0 = now(CLOCK_PROCESS_CPUTIME_ID), w0 = now(CLOCK_MONOTONIC);
    f();
    return {now(CLOCK_PROCESS_CPUTIME_ID) - c0, now(CLOCK_MONOTONIC) - w0};
}

const std::string kMessage = "From: a@example.test\r\nSubject: bench\r\n\r\nbody\r\n";

/* An INBOX of n messages as the webmail leaves it after a first look (no
 * recent marks), every one unseen; the steps measured read only the index
 * and the files of new messages, so the n message files are left out. */
std::string make_inbox(const std::string &root, const std::string &name, size_t n)
{
    std::string user = root + "/" + name + std::to_string(n), f = user + "/INBOX";
    mkdir(user.c_str(), 0770);
    if (mbx_create(f.c_str()) != 0) {
        perror(f.c_str());
        exit(2);
    }
    std::vector<struct index> recs(n + 1);
    uint32_t hsize = static_cast<uint32_t>(kMessage.find("\r\n\r\n") + 4);
    recs[0] = {static_cast<uint32_t>(n + 1), static_cast<uint32_t>(time(nullptr)), static_cast<uint32_t>(n + 1), 0};
    for (size_t i = 1; i <= n; i++)
        recs[i] = {static_cast<uint32_t>(i), 0, hsize, static_cast<uint32_t>(kMessage.size())};
    put(f + "/#mix", std::string(reinterpret_cast<const char *>(recs.data()), recs.size() * sizeof recs[0]));
    return f;
}

/* Open, mark the next unseen message seen, close. */
void read_one(const std::string &f, uint32_t &next_uid)
{
    TestRequest req;
    folder *fo = mbx_open(f.c_str(), 0);
    if (!fo) {
        fprintf(stderr, "cannot open %s\n", f.c_str());
        exit(2);
    }
    if (int p = mbx_uid2seq(fo, next_uid++)) {
        fo->idx[p].flags |= MBX_SEEN | MBX_CHANGED;
        fo->flags |= FOLDER_DIRTY;
    }
    mbx_close(fo);
}

void deliver_one(const std::string &f)
{
    if (int r = deliver_text(f, kMessage); r != INBOX_OK) {
        fprintf(stderr, "append to %s: %d\n", f.c_str(), r);
        exit(2);
    }
}

/* The floor: the index read, written whole into another file and synced. */
void floor_one(const std::string &f)
{
    int in = open((f + "/#mix").c_str(), O_RDONLY);
    struct stat st;
    fstat(in, &st);
    std::string img(static_cast<size_t>(st.st_size), '\0');
    if (pread(in, img.data(), img.size(), 0) != st.st_size)
        exit(2);
    close(in);
    int out = open((f + "/../floor").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (write(out, img.data(), img.size()) != st.st_size || fsync(out) != 0)
        exit(2);
    close(out);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    std::string root = argc > 1 ? argv[1] : "";
    if (root.empty()) {
        char tmpl[] = "/tmp/store-bench.XXXXXX";
        if (!mkdtemp(tmpl))
            return 2;
        root = tmpl;
    }
    int rounds = argc > 2 ? atoi(argv[2]) : 21;
    // As in mq-deliverd: every large block is mapped and given back, so an
    // index array costs its page faults each time, in every round alike.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    printf("store bench in %s, %d interleaved rounds, medians in ms (CPU / wall)\n", root.c_str(), rounds);
    printf("%9s  %-22s %-22s %-22s\n", "messages", "open unseen (seen)", "deliver one", "floor: index once");
    for (size_t n : {1000, 100000}) {
        // The reader's INBOX gets no new mail: the delivery's recent mark
        // would make its next open write the index too.
        std::string f = make_inbox(root, "r", n), g = make_inbox(root, "d", n);
        uint32_t next_uid = 1;
        // One round of each before measuring: the page cache holds the index.
        read_one(f, next_uid);
        deliver_one(g);
        floor_one(f);
        std::vector<double> rc, rw, dc, dw, fc, fw;
        for (int i = 0; i < rounds; i++) {
            Cost r = measure([&] { read_one(f, next_uid); });
            Cost d = measure([&] { deliver_one(g); });
            Cost l = measure([&] { floor_one(f); });
            rc.push_back(r.cpu_ms), rw.push_back(r.wall_ms);
            dc.push_back(d.cpu_ms), dw.push_back(d.wall_ms);
            fc.push_back(l.cpu_ms), fw.push_back(l.wall_ms);
        }
        printf("%9zu  %8.2f / %-11.2f %8.2f / %-11.2f %8.2f / %-11.2f\n", n, median(rc), median(rw), median(dc),
               median(dw), median(fc), median(fw));
    }
    return 0;
}
