/*
 * results.cpp - result files of a work folder (see route_int.h), written by
 * the routing-failure entries and the SMTP client's outcome writer on the
 * route threads.  The lock file .log_<q> serialises every writer of one
 * queue entry; each file is synced before the lock is dropped, so the
 * notifications never read a half-written entry.
 */
#include "route_int.h"

#include "deliver.h"

#include <cstring>
#include <unistd.h>

result_files::result_files(std::string dir, const char *q, int msg_open, int msg_flock) : dir_(std::move(dir))
{
    char path[4096];
    lock_ = deliver_lockfile(".log_", q, path, sizeof path);
    // The routing-failure writer (88, 89) and the SMTP outcome writer
    // (269, 270) word their lock failures differently.
    bool routing = msg_open == 88;
    if (lock_ == -1) {
        if (routing)
            trace_sys(&g_svclogh, 1, msg_open, "%s: open lockfile (%m) file=%s", q, path);
        else
            trace_sys(&g_svclogh, 1, msg_open, "%s: open lockfile=%s (%m)", q, path);
    } else if (lock_ == -2) {
        if (routing)
            trace_sys(&g_svclogh, 1, msg_flock, "%s: flock(%m) file=%s", q, path);
        else
            trace_sys(&g_svclogh, 1, msg_flock, "%s: flock file=%s (%m)", q, path);
    }
    if (lock_ < 0)
        lock_ = -1;
}

result_files::~result_files() { close(); }

void result_files::append(const char *name, const std::string &text)
{
    if (lock_ < 0)
        return;
    FILE *&fp = files_[name];
    if (!fp) {
        std::string path = dir_ + name;
        fp = fopen(path.c_str(), "ae");
        if (!fp) {
            trace_sys(&g_svclogh, 1, 90, "%s: make_response(): file open error. %s: %m", name, path.c_str());
            files_.erase(name);
            return;
        }
    }
    fwrite(text.data(), 1, text.size(), fp);
}

void result_files::sync()
{
    for (auto &[name, fp] : files_) {
        fflush(fp);
        fsync(fileno(fp));
        fclose(fp);
    }
    files_.clear();
}

void result_files::close()
{
    sync();
    if (lock_ >= 0)
        ::close(lock_);
    lock_ = -1;
}

std::string route_address(const char *line)
{
    const char *lt = strchr(line, '<');
    if (!lt)
        return {};
    const char *gt = strchr(lt + 1, '>');
    return gt ? std::string(lt + 1, gt) : std::string(lt + 1);
}

std::string route_chomp(const char *line)
{
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}
