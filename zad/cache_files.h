/*
 * cache_files.h - owner, mode and locations of the local account cache
 * files, shared by the reader (cache.cpp), acctcache-build and the cache
 * writers of the component servers.
 *
 * The cache is written by root (through the command gate) and read by the
 * mail user's daemons, so every cache file a process creates is handed to
 * the mail folder owner of zad.conf (userid, groupid) when it runs as root,
 * or to the owner of /home/mail/#cache when zad.conf does not name one, and
 * gets mode 0640.
 */
#ifndef ZAD_CACHE_FILES_H
#define ZAD_CACHE_FILES_H

#include <sys/types.h>

constexpr mode_t zad_cache_mode = 0640;

constexpr const char *zad_cache_dir = "/home/mail/#cache";
constexpr const char *zad_cache_user = "/home/mail/#cache/user";
constexpr const char *zad_cache_alias = "/home/mail/#cache/alias";
constexpr const char *zad_cache_aliasml = "/home/mail/#cache/aliasml";

/* Gives a cache file this process just created the cache's mode and, when
 * running as root, the cache's owner.  0 or -1. */
int zad_cache_own(int fd);

/* Opens a lock file (flags O_RDONLY for readers, O_RDWR for writers; flock
 * needs no write access), creating it with the cache's owner and mode when
 * it is missing.  The descriptor, or -1 with errno set. */
int zad_cache_open_lock(const char *path, int flags);

#endif
