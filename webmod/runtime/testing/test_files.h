/*
 * test_files.h - whole-file reads for the runtime's tests.
 */
#ifndef TEST_FILES_H
#define TEST_FILES_H

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

#endif
