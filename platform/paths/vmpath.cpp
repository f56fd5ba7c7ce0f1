/*
 * vmpath.cpp - relocation of the suite's absolute paths under VALMORA_ROOT.
 * Read by every program of the suite before it opens a file of its own.
 */
#include "vmpath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static std::string_view root_view()
{
    const char *r = getenv("VALMORA_ROOT");
    if (r == nullptr)
        return {};
    std::string_view v(r);
    while (v.size() > 1 && v.back() == '/')
        v.remove_suffix(1);
    if (v == "/")
        return {};
    return v;
}

const char *vm_root(void)
{
    // The environment string itself may end in '/', so hand out a copy kept
    // per thread; callers use it at once.
    thread_local std::string copy;
    copy.assign(root_view());
    return copy.c_str();
}

std::string vm_path(std::string_view path)
{
    std::string_view root = root_view();
    if (root.empty() || path.empty() || path.front() != '/')
        return std::string(path);
    std::string out;
    out.reserve(root.size() + path.size());
    out.append(root).append(path);
    return out;
}

int vm_pathbuf(const char *path, char *buf, size_t size)
{
    if (size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string p = vm_path(path ? path : "");
    if (p.size() >= size) {
        buf[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, p.c_str(), p.size() + 1);
    return 0;
}
