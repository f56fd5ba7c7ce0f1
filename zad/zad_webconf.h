/*
 * zad_webconf.h - web, POP and IMAP settings and access lists.
 * Included by dirlink.h.
 *
 * The searches of the settings entries leave an output alone when its
 * attribute is missing, so callers preset their defaults.
 */
#ifndef ZAD_WEBCONF_H
#define ZAD_WEBCONF_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned long zad_pop_popconf_search(long *pop_port, long *pop_sport, long *pop_backlog,
                                     long *pop_timeout, long *pop_authtimeout,
                                     long *pop_max_process, long *pop_max_thread,
                                     long *pop_loglevel);
unsigned long zad_pop_popconf_modify(long pop_port, long pop_sport, long pop_backlog,
                                     long pop_timeout, long pop_authtimeout, long pop_max_process,
                                     long pop_max_thread, long pop_loglevel);
unsigned long zad_imap_imapconf_search(long *imap_port, long *imap_sport, long *imap_backlog,
                                       long *imap_timeout, long *imap_authtimeout,
                                       long *imap_max_process, long *imap_max_thread,
                                       long *imap_loglevel);
unsigned long zad_imap_imapconf_modify(long imap_port, long imap_sport, long imap_backlog,
                                       long imap_timeout, long imap_authtimeout,
                                       long imap_max_process, long imap_max_thread,
                                       long imap_loglevel);
unsigned long zad_http_httpconf_search(long *http_port, long *http_sport, long *http_backlog,
                                       long *http_timeout, long *http_admin_port,
                                       long *http_admin_sport, long *http_nprocess,
                                       long *http_maxthread, long *http_loglevel);
unsigned long zad_http_httpconf_modify(long http_port, long http_sport, long http_backlog,
                                       long http_timeout, long http_admin_port,
                                       long http_admin_sport, long http_nprocess,
                                       long http_maxthread, long http_loglevel);
/* webmail_smtphost: 256 bytes, emptied first */
unsigned long zad_webmailconf_search(long *webmail_timeout, long *webmail_loglevel,
                                     char *webmail_smtphost);
unsigned long zad_webmailconf_modify(long webmail_timeout, long webmail_loglevel,
                                     char *webmail_smtphost, char *old_webmail_smtphost);
unsigned long zad_userconfconf_search(long *conf_timeout, long *conf_loglevel);
unsigned long zad_userconfconf_modify(long conf_timeout, long conf_loglevel);
unsigned long zad_stashwebconf_search(long *stashweb_timeout, long *stashweb_loglevel);
unsigned long zad_stashwebconf_modify(long stashweb_timeout, long stashweb_loglevel);
unsigned long zad_mllogconf_search(long *mllog_loglevel);
unsigned long zad_mllogconf_modify(long mllog_loglevel);

/* Access lists, read one value per call: lastclient NULL for the first,
 * else a text whose last line is the previous value; client: 512 bytes;
 * *lastinfo 1 while more values follow. */
unsigned long zad_access_pop_search(char *lastclient, char *client, long *lastinfo);
unsigned long zad_access_imap_search(char *lastclient, char *client, long *lastinfo);
unsigned long zad_access_http_search(char *lastclient, char *client, long *lastinfo);
/* client: the whole list, one network per line; an empty text empties it */
unsigned long zad_access_pop_modify(char *client, long modop);
unsigned long zad_access_imap_modify(char *client, long modop);
unsigned long zad_access_http_modify(char *client, long modop);

#ifdef __cplusplus
}
#endif

#endif
