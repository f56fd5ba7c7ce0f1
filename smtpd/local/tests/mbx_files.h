/*
 * mbx_files.h - what the folder tests read and write around the library:
 * whole files, and the records of a folder's #mix.
 */
#ifndef MBX_FILES_H
#define MBX_FILES_H

#include "mbx.h"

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

#endif
