/*
 * pwfiles.h - the user's files that the settings pages write and the
 * deliverer reads: #forward, and #vacation with #vacation.msg.  Every
 * replacement goes in place under the file's exclusive flock, through
 * <file>.old (the content before) and <file>.new (the content being
 * written), so a reader under the same lock sees the old or the new
 * content, and an interrupted update is rolled back at the next access
 * (the deliverer settles both files the same way).
 */
#ifndef PWFILES_H
#define PWFILES_H

#include <string>
#include <vector>

/* A line for the settings module's log about a failed step: the library
 * logs nothing itself, it hands its lines to the caller in order. */
struct pw_logline {
    int level;
    int num;
    std::string text;
};
using pw_log = std::vector<pw_logline>;

/* Reads a file whole under its lock, after settling an interrupted
 * update; 1 read, 0 the file does not exist, -1 failure (errno kept). */
int pw_read_locked(const std::string &path, std::string &out);

/* Reads a file without lock; refuses one of max bytes or more (-1 with
 * errno EFBIG); 1 read, 0 missing, -1 failure. */
int pw_read_plain(const std::string &path, std::string &out, size_t max, pw_log *log = nullptr);

/* Replaces the content of path in place (created 0600 when missing) under
 * its lock: <path>.old, <path>.new, copy over, cut, fsync.  With bak, a
 * file that existed is also copied to <path>.bak first.  0 or -1. */
int pw_replace(const std::string &path, const std::string &data, bool bak);

/* Replaces path by a new file (<path>.tmp, synced, renamed over it; the
 * folder synced), for a file read under another file's lock.  With bak, a
 * file that existed is copied to <path>.bak first.  0 or -1. */
int pw_replace_whole(const std::string &path, const std::string &data, bool bak, pw_log *log = nullptr);

/* The vacation reply of the user folder dir, as the settings page keeps it. */
struct pw_vacation {
    bool on = false;        /* #vacation exists */
    std::string list;       /* answered senders (on) */
    bool list_ok = true;    /* the list could be read (under 2048 bytes) */
    bool has_text = false;  /* a text was found (own or the default) */
    std::string text;
    bool text_ok = true;
};
/* default_text: the installation's default text file. */
void pw_vacation_get(const std::string &dir, const std::string &default_text, pw_vacation &v);

/* Stores a vacation setting (set_vacation's stages); text NULL: none
 * posted.  0, or -1 after putting the files back as they were (as far as
 * they can be), with the lines of the failed steps, the stage and the
 * roll-back in log.  step_fault (tests): fails the numbered step. */
int pw_vacation_set(const std::string &dir, bool on, const std::string *text, pw_log *log = nullptr);
extern int pw_fault_step;

/* Serialises the settings writes of one user (a flock on the user's
 * folder, which the deliverer never takes); -1 or a descriptor for
 * pw_unlock_user. */
int pw_lock_user(const std::string &dir);
void pw_unlock_user(int fd);

#endif
