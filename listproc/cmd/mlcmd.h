/*
 * mlcmd.h - what the list and alias commands share: the mail folder owner
 * and the switch to it, names as path components, the list lock, safe
 * replacement of a file from its working copy, and the single-threaded
 * routines for a list archive's index.
 *
 * list-ctl, list-admin, list-status, list-init and alias-admin are short
 * single-threaded programs run as root; their diagnostics go to standard
 * error (list-ctl's result line to standard output), never to a log.
 */
#ifndef MLCMD_H
#define MLCMD_H

#include "mlmbx.h"

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Paths are built in buffers of this size. */
#define MLCMD_PATHMAX 1024

/* The mail folder owner: names from zad.conf ("mail" by default), ids. */
extern char g_mail_user[256];
extern char g_mail_group[256];
extern uid_t g_mail_uid;
extern gid_t g_mail_gid;

/* Reads the owner's names from /opt/valmora/mail/zad.conf, lines of at most
 * linemax bytes; the group line begins with grouptag ("groupid" or
 * "groupid="). */
void ldap_geteuid(int linemax, const char *grouptag);

/* Looks both names up; -1 (errno set) when either is unknown. */
int get_mail_euid(void);

/* Group, then user, each only when its id is not 0 (both when
 * both_or_none and the user id is not 0); -1 with errno on failure. */
int switch_mail_owner(int both_or_none);

/* The common start of list-admin, list-status and alias-admin: owner
 * lookup and switch; prints "<prog>: getpwnam_r (%m)" or
 * "<prog>: setuid (%m)" and exits -1 on failure. */
void mlcmd_become_owner(const char *prog, int linemax, const char *grouptag);

/* Maps a domain, list or alias name to one path component ('/' and
 * control characters to ':', A-Z to lower case) into dst (size bytes);
 * -1 when the result is empty, "." or "..", or does not fit. */
int mlcmd_name(const char *src, char *dst, size_t size);

/* The list control folder "<#mlcontrol>/<domain>/<list>" and the archive
 * folder "<#listbox>/<domain>/<list>" into buffers of MLCMD_PATHMAX bytes;
 * -1 when either, with room for the longest name the commands add, would
 * not fit. */
int mlcmd_list_paths(const char *domain, const char *list, char *ctl, char *box);

/* A decimal number of at most 4294967295, digits only; 0 for anything
 * else (which changes nothing where the commands take a number). */
uint32_t mlcmd_number(const char *text);

/* Prints usage, then "<prog>: <what>", to standard error and exits -1. */
void mlcmd_usage_exit(const char *prog, const char *usage, const char *what)
    __attribute__((noreturn));

/* "<dir>/<name>" into buf (MLCMD_PATHMAX bytes); -1 when it does not fit. */
int mlcmd_join(char *buf, const char *dir, const char *name);

/* Lock state of one run (list-admin, list-status, alias-admin). */
typedef struct mct {
    int flag;      /* 1 when the last refusal was another holder */
    int lockfd;    /* the locked lock file, -1 none */
} mct;

/* The lock file opened and flocked; the wait for a lock held elsewhere
 * ends after 30 seconds with EWOULDBLOCK. */
int mllks_open(const char *path, int flags, int mode);
int fileopen(const char *path, int flags);
int file_lock(mct *m, const char *path);

/* Reports a failed file_lock on name: the time-out when another process
 * held the lock, else the lock error (with the system error text when
 * with_errno). */
void lock_failed(const mct *m, const char *name, int with_errno);
void file_unlock(mct *m);

/* Blocking list lock of list-ctl: open (mode 0600) and flock, retried on
 * ENOMEM, ENFILE and EMFILE ten seconds apart, at most six times. */
int blocking_lock(const char *path);

/* Safe replacement of F from "F.new" with the backup "F.old", and the
 * recovery of an interrupted one; 0 or -1 with errno. */
int frenew(const char *f);
int frecover(const char *f);

/* The same where readers do not take the lock: the working copy, synced,
 * is renamed into place, so a reader sees the old or the new file whole. */
int frenew_atomic(const char *f);
int frecover_atomic(const char *f);

/* Writes len bytes of data as F's working copy "F.new" (made anew, never
 * through a link, synced) and replaces F from it with frenew; 0 or -1
 * with errno. */
int mlcmd_write_renew(const char *f, const char *data, size_t len);

/* fsync of the folder that holds file. */
int mlcmd_syncdir(const char *file);

/* Removes every entry of dir whose name does not begin with '.', then dir;
 * failures are ignored. */
void mlcmd_rmdir_all(const char *dir);

/* --- the archive index ------------------------------------------------ */

/* Record flag of an expiry's in-memory removal mark; never stored. */
#define MBX_EXPIRE_MARK 0x200u

/* Makes the archive folder path (and its parent once) with the commands'
 * modes through the folder core; 1 when made, 0 otherwise. */
int mlcmd_mkbox(const char *path);

/* Next number := n; list-ctl's variant removes the message files at or
 * above a lower n before its commit. */
int do_expire(const char *folder, uint32_t n);

/* list-status's variant: raises and commits first, then marks, re-reads
 * the index and removes what is still marked, files after the commit. */
int do_expire_marked(const char *folder, uint32_t n);
int mbx_expunge_expire(const char *folder, mbx_index *marked, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
