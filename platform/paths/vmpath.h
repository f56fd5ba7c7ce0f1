/*
 * vmpath.h - where the suite's absolute paths really are.
 *
 * Every absolute path of the suite (/home/mail, /opt/valmora/mail, /var/run,
 * the /tmp lock files) is passed through vm_path() before it is opened.  With
 * the environment variable VALMORA_ROOT set, the path is placed below that
 * folder, so that tests and a local instance run in a folder of their own;
 * unset or empty, the path is returned as it is.
 */
#ifndef VMPATH_H
#define VMPATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder named by VALMORA_ROOT without a trailing '/', or "" when unset. */
const char *vm_root(void);

/* Writes the real location of the absolute path into buf (size bytes).
 * Returns 0, or -1 with errno ENAMETOOLONG when it does not fit (buf then
 * holds the empty text). */
int vm_pathbuf(const char *path, char *buf, size_t size);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* The same for C++ callers. */
std::string vm_path(std::string_view path);
#endif

#endif
