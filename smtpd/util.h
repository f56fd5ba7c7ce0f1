/*
 * util.h - queue names, open-and-lock helpers, and the string and file
 * helpers of the mail daemons.  disk2memory, disk2stdout, sncat and g_debug
 * are exported by mq-deliverd to the mail modules it loads.
 */
#ifndef UTIL_H
#define UTIL_H

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { QNAME_SIZE = 32 };   /* room for one queue name */

extern int g_debug;

int make_qname(char *buf);

int lk_open(const char *path, int flags, int mode);
int lks_open(const char *path, int flags, int mode);
int lk_close(int fd);
int lk_fclose(FILE *fp);

char *disk2memory(int fd, unsigned offset, unsigned size);
int disk2stdout(int fd, unsigned offset, unsigned size);
char *sncat(char *dst, const char *src, int n);

char *sncpy(char *dst, const char *src, int n);
char *chop(char *s);
char *findstr(const char *s, const char *key);
char *skip_space_tab(char *s);
int tail(const char *s);
char *adget(char *s);
char *get_postmaster(const char *line);
void plus_add(const char *src, char *dst);
char *strtoupper(const char *s);
time_t stat_mtime(const char *path);
off_t stat_size(int fd);
void rmdir_recursive(const char *pathtmp, const char *path);

#ifdef __cplusplus
}
#endif

#endif
