/*
 * qfile.h - writing queue files: one CR LF line per call, tagged by its
 * first character, and the fixed-width slots of the head (hop count,
 * status, filter marks).  Shared by every program that writes queue files
 * (the receiver, and the deliverer's own mail).
 *
 * A value taken from the network can never start a new line of its own:
 * qf_line turns every CR and LF inside the formatted text into a blank
 * before it appends the line end (a NUL cannot pass a C string).
 */
#ifndef QFILE_H
#define QFILE_H

#include <stdio.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QF_STATUS_WIDTH = 253,  /* characters after the 'w' tag */
    QF_FILTER_WIDTH = 64,   /* blanks of the 'u' slot */
    QF_DONE_WIDTH = 10,     /* blanks of the 'y' slot */
    QF_LINE_MAX = 4096      /* longest formatted line, tag included */
};

/* Writes tag, the formatted text (CR and LF made blanks) and CR LF.
 * Returns 0, or -1 when the stream failed. */
int qf_line(FILE *fp, char tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* "h0" and five blanks, "wprocessing" padded to 253 characters. */
int qf_head_slots(FILE *fp);
/* The 'u' and 'y' slots of blanks. */
int qf_filter_slots(FILE *fp);
/* Writes "h<hops>" over the start of the first line (the blanks after the
 * number stay); the stream is flushed before and after. */
int qf_set_hops(FILE *fp, unsigned hops);
/* An IPv4 address or port as held in a socket address (network order),
 * printed as the queue file wants it: its bytes read as a little-endian
 * number. */
uint32_t qf_le32(uint32_t net_order);
uint16_t qf_le16(uint16_t net_order);
/* Forces a folder (after a rename into it) to disk. */
int qf_sync_dir(const char *folder);
/* Creates the new file path (it must not exist) for reading and writing and
 * returns its descriptor, holding an exclusive flock taken before the name
 * can be seen: the retry daemon's start-up clean-up of qrcv.tmp passes by
 * every file whose lock is held.  fd, when not -1, is an unnamed file of
 * path's folder (O_TMPFILE) to give the name to; it is consumed.  -1 with
 * errno on failure. */
int qf_create_locked(const char *path, int fd);
/* A second descriptor (close-on-exec) of fp's file: it keeps the file's
 * flock after fp is closed, until the caller has renamed the file into
 * qrcv and closes it.  -1 when none could be made. */
int qf_hold(FILE *fp);

#ifdef __cplusplus
}

#include <cstring>

/* Calls fn(line) for each recipient line ("R...", line end removed) of a
 * queue file's head, read from the stream's position up to the first
 * header or body line.  Only a piece that starts a line counts as a line.
 * fn returns false to stop. */
template <class Fn>
void qf_each_rcpt(FILE *fp, Fn fn)
{
    char line[QF_LINE_MAX];
    bool continued = false;
    while (fgets(line, sizeof line, fp) != nullptr) {
        bool start = !continued;
        continued = strchr(line, '\n') == nullptr;
        if (!start)
            continue;
        if (line[0] == 'H' || line[0] == 'B')
            break;
        if (line[0] != 'R')
            continue;
        line[strcspn(line, "\r\n")] = '\0';
        if (!fn(line))
            break;
    }
}
#endif

#endif
