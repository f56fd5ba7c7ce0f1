/*
 * mbx_files.h - what the folder tests read and write around the library:
 * whole files, the records of a folder's #mix, and a message appended as
 * the deliverer appends it.
 */
#ifndef MBX_FILES_H
#define MBX_FILES_H

#include "inbox.h"
#include "mbx.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

inline void put(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string get(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<struct index> records(const std::string &folder)
{
    std::string img = get(folder + "/#mix");
    std::vector<struct index> r(img.size() / 16);
    memcpy(r.data(), img.data(), r.size() * 16);
    return r;
}

/* Appends text to folder through the deliverer's shared append; the
 * request's outcome (INBOX_OK when filed). */
inline int deliver_text(const std::string &folder, const std::string &text)
{
    std::string tmp = folder + "/../msg.append";
    put(tmp, text);
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", tmp.c_str());
    inbox_req r;
    r.msgpath = path;
    r.hsize = static_cast<uint32_t>(text.find("\r\n\r\n") + 4);
    r.size = static_cast<uint32_t>(text.size());
    inbox_append_shared(folder, r);
    unlink(tmp.c_str());   // linked into the folder: never rewritten in place
    return r.result;
}

#endif
