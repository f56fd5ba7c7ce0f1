/*
 * route_int.h - the result-file writer the remote routes share: failure and
 * success entries of a work folder, appended in pairs (response file and
 * envelope file) under the folder's lock file .log_<q>.  C++ only.
 */
#ifndef ROUTE_INT_H
#define ROUTE_INT_H

#include <cstdio>
#include <map>
#include <string>

class result_files {
public:
    // dir ends in '/'; the lock of queue entry q is taken at once, its
    // failures logged with the two message numbers given.
    result_files(std::string dir, const char *q, int msg_open, int msg_flock);
    ~result_files();
    result_files(const result_files &) = delete;
    result_files &operator=(const result_files &) = delete;

    bool locked() const { return lock_ >= 0; }
    // Appends text to the folder's file name (opened once, for appending);
    // nothing without the lock.
    void append(const char *name, const std::string &text);
    // Flushes, syncs and closes every file written; the lock stays.
    void sync();
    // sync(), then drops the lock.
    void close();

private:
    std::string dir_;
    int lock_ = -1;
    std::map<std::string, FILE *> files_;
};

// The address between the first '<' and the next '>' of a line.
std::string route_address(const char *line);
// The line without its CR LF or LF.
std::string route_chomp(const char *line);

#endif
