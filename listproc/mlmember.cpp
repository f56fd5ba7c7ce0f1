/*
 * mlmember.cpp - a list's member files and digest state: lookups, adding,
 * removing and changing members in `member`, rebuilding `active` and
 * `digest` from it, the posting and subscribing lookups on `grant` and
 * `subscribe`, and the archive numbers waiting in `dgtstat`.
 *
 * Every change is written to F.new and put in place by f_renew; the caller
 * holds the list lock.  Lines go through F_FILE, so rewritten files have
 * CR LF line ends.
 */
#include "mlctl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

// Turns changes to who receives a list, and how, into rewritten files that the other functions
// here read back. add_mlmbr, del_mlmbr and chg_mlmbr change `member` first and then call
// reflect_include, which derives `active` and `digest` from it, so the order matters. A status
// travels as the number 1 (on), 2 (off) or 3 (digest), with 0 for none, and indexes both word
// tables. get_member, get_grant and get_subscribe answer through the caller's line buffer: a
// return of 0 with an empty line means no match, and -1 means the lookup itself failed.
extern "C" const char *const mi2ms[4] = {"QUT", "ON ", "OFF", "DGT"};

namespace {

// Words handed out by get_status. They differ in length, so they cannot stand in for mi2ms, whose
// entries are all three characters wide because rewrite_status overwrites exactly three bytes.
const char *const getst[4] = {"QUIT", "ON", "OFF", "DGT"};

/* The member line's address matches addr (same length, any case). */
bool line_matches(const char *line, const char *addr)
{
    const char *blank = strchr(line, ' ');
    // A line without a blank has no status field and matches no address.
    if (blank == nullptr)
        return false;
    size_t l = static_cast<size_t>(blank - line);
    // The lengths are compared first because strncasecmp alone would accept an address that is
    // only the beginning of a longer one.
    return l == strlen(addr) && strncasecmp(line, addr, l) == 0;
}

// Gives 1 to 3 for a known status word after the first blank, and 0 for a missing or unknown one.
int line_status(const char *line)
{
    const char *blank = strchr(line, ' ');
    return blank == nullptr ? 0 : ms2mi(blank + 1);
}

/* Trims leading blanks and tabs and trailing blanks, tabs, CR and LF. */
char *trim(char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    strip_endchar(s);
    // The result points into the caller's buffer, past the leading blanks, so it lives only as
    // long as that buffer and its next read.
    return s;
}

// A control file and the work file that replaces it. work is larger than file so that the longest
// path, 1023 characters, still has room for ".new".
struct paths {
    char file[1024];
    char work[1100];
};

bool make_paths(MCT *m, const char *name, paths &p)
{
    if (ml_ctlpath(m, name, p.file, sizeof p.file) != 0)
        return false;
    snprintf(p.work, sizeof p.work, "%s.new", p.file);
    return true;
}

// Closes a file that was only read, where the result of the close does not matter. Written files
// go through f_close instead, because its result decides whether they may replace the old file.
void close_plain(F_FILE *fp)
{
    if (fp != nullptr) {
        close(fp->hfile);
        Fclose(fp);
    }
}

/* "<what> [<path>]" on the call's diagnostic stream. */
void say(MCT *m, const char *what, const char *path)
{
    if (m->stdout != nullptr) {
        fprintf(m->stdout, "%s [%s]\n", what, path);
        fflush(m->stdout);
    }
}

/* Rewrites the matched line at [start, end) of the open member.new with the
 * status word.  The word replaces the three characters after the blank in
 * place when the line has room for it (a two-letter word before CR LF gives
 * up the CR); a shorter line is written anew, whole, and the rest of the
 * file follows it. */
int rewrite_status(F_FILE *fp, const char *copy, off_t start, off_t end, const char *word)
{
    // The text length without the line end, whichever form the line end has in the buffer. The
    // length on disk comes from the offsets instead, and the difference gives the form of the line
    // end there.
    size_t clen = strcspn(copy, "\r\n");
    if (copy[clen] == '\r' && copy[clen + 1] == '\0')
        clen++;   // a lone CR ending the file is text
    size_t disk = static_cast<size_t>(end - start);
    // 2 for CR LF, 1 for a bare LF, 0 for a last line without a line end.
    size_t ending = disk > clen ? disk - clen : 0;
    size_t b = static_cast<size_t>(strchr(copy, ' ') - copy);
    // Bytes that the word may overwrite. For a 10-character address with "ON" and CR LF, clen is
    // 13, disk 15 and b 10, so room is 13 - 10 - 1 + 1 = 3: "OFF" fits by taking the place of the
    // CR, and the line then ends in LF alone. With a bare LF, room is only 2 and the line must
    // grow.
    size_t room = clen - b - 1 + (ending == 2 ? 1 : 0);
    std::string out;
    std::string tail;
    if (room >= 3) {
        out.assign(copy, clen);
        out += ending == 2 ? "\r\n" : ending == 1 ? "\n" : "";
        out.replace(b + 1, 3, word, 3);
        // The new line must fill exactly the bytes of the old one, since the lines after it stay
        // where they are on disk.
        out.resize(disk);
    } else {
        out.assign(copy, b + 1);
        out.append(word, 3);
        if (ending > 0)
            out += "\r\n";
        // The rest of the file is read into memory before anything is written, because the longer
        // line will overwrite the start of what follows. pread leaves the descriptor's offset
        // alone. With a CR LF, LF or missing line end the new line is longer than the old, so the
        // file grows and needs no truncation.
        char block[4096];
        for (off_t at = end;;) {
            ssize_t r = pread(fp->hfile, block, sizeof block, at);
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            tail.append(block, r);
            at += r;
        }
    }
    // The seek failure has its own code, -2, because chg_member logs it apart from read and write
    // failures.
    if (Fseek(fp, start, SEEK_SET) != 0)
        return -2;
    if (Fwrite(out.data(), out.size(), fp) < 0 || Fwrite(tail.data(), tail.size(), fp) < 0)
        return -3;
    return 0;
}

} // namespace

extern "C" {

// Compares only the beginning of the text, so the word may be followed by a blank, a line end or
// more text: "ON " and "ON" before CR LF both give 1. Letter case is ignored. Other text, "QUT"
// included, gives 0.
int ms2mi(const char *word)
{
    if (strncasecmp(word, "ON", 2) == 0)
        return 1;
    if (strncasecmp(word, "OFF", 3) == 0)
        return 2;
    if (strncasecmp(word, "DGT", 3) == 0)
        return 3;
    return 0;
}

// Returns a constant string that the caller must not free. A line without a blank is logged and
// reported as "QUIT", as is an unknown word.
const char *get_status(const char *line)
{
    const char *blank = strchr(line, ' ');
    if (blank == nullptr) {
        trace_sys(&g_logh, 1, 140, "get_status null");
        return getst[0];
    }
    return getst[ms2mi(blank + 1)];
}

// Copies the first matching line as it was read, status and line end included, so get_status can
// be applied to it. line must hold 4096 bytes, the size of the read buffer copied with strcpy.
int get_member(MCT *m, const char *addr, char *line)
{
    line[0] = '\0';
    paths p;
    if (!make_paths(m, "member", p) || f_recover(p.file) != 0) {
        trace_sys(&g_logh, 1, 182, "mlname=%s get_member recover error %m [%s]", m->mlname, p.file);
        return -1;
    }
    F_FILE *fp = f_open(p.file, "r");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 183, "mlname=%s get_member f_open error %m [%s]", m->mlname, p.file);
        return -1;
    }
    char buf[4096];
    while (Fgets(buf, sizeof buf, fp) != nullptr) {
        if (line_matches(buf, addr)) {
            strcpy(line, buf);
            break;
        }
    }
    int rc = 0;
    // A read error counts only when nothing was found; with a match in hand the rest of the file
    // is of no interest.
    if (line[0] == '\0' && Ferror(fp) != 0) {
        trace_sys(&g_logh, 11, 184, "mlname=%s get_member fgets error %m [%s]", m->mlname, p.file);
        rc = -1;
    }
    close_plain(fp);
    return rc;
}

// Copies `member` while searching it, and appends the address only when the end is reached without
// a match. Returns 0 after adding, the existing status 1 to 3 when the address is already there,
// and -1 on failure.
int add_member(MCT *m, const char *addr)
{
    paths p;
    if (!make_paths(m, "member", p) || f_recover(p.file) != 0) {
        trace_sys(&g_logh, 1, 158, "mlname=%s add_member recover error %m  [%s]", m->mlname,
                  p.file);
        return -1;
    }
    F_FILE *out = f_open(p.work, "w");
    if (out == nullptr) {
        trace_sys(&g_logh, 1, 159, "mlname=%s add_member f_open1 error %m [%s]", m->mlname, p.work);
        return -1;
    }
    F_FILE *in = f_open(p.file, "r");
    if (in == nullptr) {
        trace_sys(&g_logh, 1, 160, "mlname=%s add_member f_open2 error %m [%s]", m->mlname, p.file);
        f_close(out);
        unlink(p.work);
        return -1;
    }
    char buf[4096];
    while (Fgets(buf, sizeof buf, in) != nullptr) {
        if (Fputs(buf, out) < 0) {
            trace_sys(&g_logh, 1, 161, "add_member mlname=%s fputs1 error %m [%s]", m->mlname,
                      p.work);
            close_plain(in);
            f_close(out);
            unlink(p.work);
            return -1;
        }
        // The address is already listed: the half-made copy is thrown away and `member` stays as
        // it is, so an existing status is not reset to the default.
        if (line_matches(buf, addr)) {
            close_plain(in);
            f_close(out);
            unlink(p.work);
            return line_status(buf);
        }
    }
    // Fgets also returns null on an error. Without this check a partly read file would be taken as
    // complete and would replace `member`, losing the members after the error.
    if (Ferror(in) != 0) {
        trace_sys(&g_logh, 1, 162, "mlname=%s add_member fgets error %m [%s]", m->mlname, p.file);
        close_plain(in);
        f_close(out);
        unlink(p.work);
        return -1;
    }
    close_plain(in);
    // A default status outside 1 to 3 falls back to 1: 2 writes "OFF", while 0 or 7 writes "ON ".
    // The blank after ON keeps the field three characters wide, so a later change fits in place.
    int st = m->loc_mlit.defstatus >= 1 && m->loc_mlit.defstatus <= 3 ? m->loc_mlit.defstatus : 1;
    std::string add = std::string(addr) + " " + mi2ms[st] + "\r\n";
    if (Fputs(add.c_str(), out) < 0) {
        trace_sys(&g_logh, 1, 163, "mlname=%s add_member fputs2 error %m [%s]", m->mlname, p.work);
        f_close(out);
        unlink(p.work);
        return -1;
    }
    // f_close reports success with 1, whereas f_renew and f_recover use 0. The new file may
    // replace `member` only after a successful close.
    if (f_close(out) != 1) {
        trace_sys(&g_logh, 1, 164, "mlname=%s add_member f_close error %m [%s]", m->mlname, p.work);
        unlink(p.work);
        return -1;
    }
    // When f_renew fails the work file is not unlinked, unlike in the failures before it; the next
    // change starts with f_recover.
    if (f_renew(p.file) != 0) {
        trace_sys(&g_logh, 1, 165, "mlname=%s add_member renew error %m [%s]", m->mlname, p.file);
        return -1;
    }
    return 0;
}

// Copies all lines but the matching ones. Returns the status of the line dropped, 0 when none
// matched or its word was unknown, and -1 on failure. The file is rewritten even when nothing
// matched.
int del_member(MCT *m, const char *addr)
{
    paths p;
    if (!make_paths(m, "member", p) || f_recover(p.file) != 0) {
        trace_sys(&g_logh, 11, 166, "mlname=%s del_member recover error  %m [%s]", m->mlname,
                  p.file);
        return -1;
    }
    F_FILE *in = f_open(p.file, "r");
    if (in == nullptr) {
        trace_sys(&g_logh, 11, 168, "mlname=%s del_member f_open2 error %m [%s]", m->mlname, p.file);
        return -1;
    }
    F_FILE *out = f_open(p.work, "w");
    if (out == nullptr) {
        trace_sys(&g_logh, 11, 167, "mlname=%s del_member f_open1 error %m [%s]", m->mlname, p.work);
        close_plain(in);
        return -1;
    }
    int removed = 0;
    char buf[4096];
    bool failed = false;
    while (Fgets(buf, sizeof buf, in) != nullptr) {
        // The loop goes on after a match, so duplicate lines of the address go too; removed then
        // holds the status of the last one.
        if (line_matches(buf, addr)) {
            removed = line_status(buf);
            continue;
        }
        if (Fputs(buf, out) < 0) {
            trace_sys(&g_logh, 11, 169, "mlname=%s del_member fputs error %m [%s]", m->mlname,
                      p.work);
            failed = true;
            break;
        }
    }
    if (!failed && Ferror(in) != 0) {
        trace_sys(&g_logh, 11, 170, "mlname=%s del_member fgets error  %m [%s]", m->mlname, p.file);
        failed = true;
    }
    close_plain(in);
    // f_close stands first in the condition so that the file is closed even after an earlier
    // failure; only the second log line is suppressed.
    if (f_close(out) != 1 && !failed) {
        trace_sys(&g_logh, 11, 171, "mlname=%s del_member close error  %m [%s]", m->mlname, p.work);
        failed = true;
    }
    if (failed) {
        unlink(p.work);
        return -1;
    }
    if (f_renew(p.file) != 0) {
        trace_sys(&g_logh, 11, 172, "mlname=%s del_member renew error %m [%s]", m->mlname, p.file);
        return -1;
    }
    return removed;
}

// Edits a full copy of `member` in place and returns the previous status, or 0 when no line with a
// known status matched. word must have at least three characters, as the entries of mi2ms do,
// since three are compared and written.
int chg_member(MCT *m, const char *addr, const char *word)
{
    paths p;
    if (!make_paths(m, "member", p) || f_recover(p.file) != 0) {
        trace_sys(&g_logh, 1, 173, "mlname=%s chg_member recover error %m [%s]", m->mlname, p.file);
        return -1;
    }
    if (!extfile(p.file) || access(p.file, R_OK) != 0) {
        trace_sys(&g_logh, 1, 174, "mlname=%s chg_member member not exist %m [%s]", m->mlname,
                  p.file);
        return -1;
    }
    if (cpyfile(p.file, p.work) != 0) {
        trace_sys(&g_logh, 1, 175, "mlname=%s chg_member copy file error %m [%s %s]", m->mlname,
                  p.file, p.work);
        unlink(p.work);
        return -1;
    }
    F_FILE *fp = f_open(p.work, "r+");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 176, "mlname=%s chg_member f_open error %m [%s]", m->mlname, p.work);
        unlink(p.work);
        return -1;
    }
    int prev = 0;
    char buf[4096];
    bool failed = false;
    for (;;) {
        // The offset must be taken before the read: together with the one after it, it bounds the
        // line on disk for rewrite_status.
        off_t start = Ftell(fp);
        if (Fgets(buf, sizeof buf, fp) == nullptr)
            break;
        if (!line_matches(buf, addr))
            continue;
        int st = line_status(buf);
        // A matching line with an unknown status word is passed over, and the search goes on for a
        // later line of the same address.
        if (st == 0)
            continue;
        prev = st;
        const char *w = strchr(buf, ' ') + 1;
        // The three characters are already right, so the copy stays unchanged. An "ON" directly
        // before its line end does not equal "ON " and is written again, though the status number
        // is the same.
        if (strncmp(w, word, 3) == 0)
            break;
        int r = rewrite_status(fp, buf, start, Ftell(fp), word);
        if (r == -2) {
            trace_sys(&g_logh, 1, 177, "mlname=%s chg_member fseek error %m [%s]", m->mlname, p.work);
            failed = true;
        } else if (r != 0) {
            trace_sys(&g_logh, 1, 178, "mlname=%s chg_member fputs error %m [%s]", m->mlname, p.work);
            failed = true;
        }
        // Only the first usable line is changed. Reading on would be wrong here anyway, as the
        // write has moved the file position.
        break;
    }
    if (!failed && Ferror(fp) != 0) {
        trace_sys(&g_logh, 1, 179, "mlname=%s chg_member fgets error %m [%s]", m->mlname, p.work);
        failed = true;
    }
    if (f_close(fp) != 1 && !failed) {
        trace_sys(&g_logh, 1, 180, "mlname=%s chg_member close error %m [%s]", m->mlname, p.work);
        failed = true;
    }
    if (failed) {
        unlink(p.work);
        return -1;
    }
    if (f_renew(p.file) != 0) {
        trace_sys(&g_logh, 1, 181, "mlname=%s chg_member renew error %m [%s]", m->mlname, p.file);
        return -1;
    }
    return prev;
}

// Rebuilds one derived file from scratch out of `member`: `active` takes the addresses with status
// 1, `digest` those with status 3. Members with status 2 or an unknown word appear in neither.
// type is compared without regard to case.
int reflect_include(MCT *m, const char *type)
{
    int want;
    if (strcasecmp(type, "active") == 0)
        want = 1;
    else if (strcasecmp(type, "digest") == 0)
        want = 3;
    else {
        trace_sys(&g_logh, 1, 192, "mlname=%s reflect_include not support type [%s]", m->mlname,
                  type);
        return -1;
    }
    paths p, mp;
    if (!make_paths(m, want == 1 ? "active" : "digest", p) || !make_paths(m, "member", mp) ||
        f_recover(p.file) != 0) {
        trace_sys(&g_logh, 1, 193, "mlname=%s reflect_include recover error %m [%s]", m->mlname,
                  p.file);
        return -1;
    }
    // The old file is opened only as a test: if it cannot be read, the rebuild stops before a work
    // file is made.
    F_FILE *chk = f_open(p.file, "r");
    if (chk == nullptr) {
        trace_sys(&g_logh, 1, 194, "mlname=%s reflect_include f_open1 error %m [%s]", m->mlname,
                  p.file);
        return -1;
    }
    close_plain(chk);
    F_FILE *out = f_open(p.work, "w");
    if (out == nullptr) {
        trace_sys(&g_logh, 1, 195, "mlname=%s reflect_include f_open2 error %m [%s]", m->mlname,
                  p.work);
        say(m, "Can't Open Include File", p.work);
        return -1;
    }
    F_FILE *in = f_open(mp.file, "r");
    if (in == nullptr) {
        trace_sys(&g_logh, 1, 196, "mlname=%s reflect_include f_open3 error %m [%s]", m->mlname,
                  mp.file);
        say(m, "f_open error", mp.file);
        f_close(out);
        unlink(p.work);
        return -1;
    }
    char buf[4096];
    bool failed = false;
    while (Fgets(buf, sizeof buf, in) != nullptr) {
        const char *blank = strchr(buf, ' ');
        if (blank == nullptr || ms2mi(blank + 1) != want)
            continue;
        // Only the address is kept: a member line of address, blank and "DGT" becomes the bare
        // address and CR LF in `digest`.
        std::string line(buf, static_cast<size_t>(blank - buf));
        line += "\r\n";
        if (Fputs(line.c_str(), out) < 0) {
            trace_sys(&g_logh, 1, 197, "mlname=%s reflect_include fputs error %m [%s]", m->mlname,
                      p.work);
            failed = true;
            break;
        }
    }
    // A read error must not pass as the end of `member`, or the derived file would silently lose
    // the remaining addresses.
    if (!failed && Ferror(in) != 0) {
        trace_sys(&g_logh, 1, 198, "mlname=%s reflect_include fgets error %m [%s]", m->mlname,
                  mp.file);
        failed = true;
    }
    close_plain(in);
    if (f_close(out) != 1 && !failed) {
        trace_sys(&g_logh, 1, 199, "mlname=%s reflect_include close error %m [%s]", m->mlname,
                  p.work);
        failed = true;
    }
    if (failed) {
        unlink(p.work);
        return -1;
    }
    if (f_renew(p.file) != 0) {
        trace_sys(&g_logh, 1, 200, "mlname=%s reflect_include renew error %m [%s]", m->mlname,
                  p.file);
        return -1;
    }
    return 0;
}

// Returns 0 both for a new member and for one already listed, whose status stays. On -1 from a
// rebuild, `member` already holds the new address.
int add_mlmbr(MCT *m, const char *addr)
{
    int r = add_member(m, addr);
    if (r < 0)
        return -1;
    if (r > 0)
        return 0;
    // The default status decides which file gains the address, so both are rebuilt rather than
    // choosing one here.
    if (reflect_include(m, "active") != 0 || reflect_include(m, "digest") != 0)
        return -1;
    return 0;
}

// Rebuilds only the file that the removed status belonged to; a member who was off, or an address
// not found, needs neither. Removing an unknown address therefore returns 0.
int del_mlmbr(MCT *m, const char *addr)
{
    int r = del_member(m, addr);
    if (r < 0)
        return -1;
    if (r == 1 && reflect_include(m, "active") != 0)
        return -1;
    if (r == 3 && reflect_include(m, "digest") != 0)
        return -1;
    return 0;
}

// Returns 1 when the member now has the status, even if it had it before, 0 when the address is
// not a member, and -1 on failure. The range check guards the index into mi2ms.
int chg_mlmbr(MCT *m, const char *addr, int status)
{
    if (status < 1 || status > 3)
        return -1;
    int prev = chg_member(m, addr, mi2ms[status]);
    if (prev < 0) {
        trace_sys(&g_logh, 1, 257, "mlname=%s chg_member failed %s", m->mlname, addr);
        return -1;
    }
    if (prev == 0)
        return 0;
    if (prev != status) {
        // A derived file changes only if the member leaves or enters it: 1 to 3 rebuilds both, 2
        // to 3 only `digest`, 1 to 2 only `active`.
        if ((prev == 1 || status == 1) && reflect_include(m, "active") != 0)
            return -1;
        if ((prev == 3 || status == 3) && reflect_include(m, "digest") != 0)
            return -1;
    }
    return 1;
}

// Looks for a line of `grant` that equals the whole address in any case. A hit gives the trimmed
// line without a status, unlike the answer that comes from `member`.
int get_grant(MCT *m, const char *addr, char *line)
{
    line[0] = '\0';
    paths p;
    if (!make_paths(m, "grant", p) || f_recover(p.file) != 0) {
        trace_sys(&g_logh, 1, 185, "mlname=%s get_grant recover %m", m->mlname);
        return -1;
    }
    off_t sz = stat_size(p.file);
    if (sz < 0) {
        trace_sys(&g_logh, 1, 186, "mlname=%s get_grant file not stat %m", m->mlname);
        return -1;
    }
    // An empty `grant` names nobody in particular, so the answer comes from `member`, and line
    // then holds a full member line with its status.
    if (sz == 0)
        return get_member(m, addr, line);
    F_FILE *fp = f_open(p.file, "r");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 187, "mlname=%s get_grant f_open error [%s]\n", m->mlname, p.file);
        return -1;
    }
    char buf[4096];
    while (Fgets(buf, sizeof buf, fp) != nullptr) {
        char *t = trim(buf);
        if (strcasecmp(t, addr) == 0) {
            strcpy(line, t);
            break;
        }
    }
    int rc = 0;
    if (line[0] == '\0' && Ferror(fp) != 0) {
        trace_sys(&g_logh, 1, 1, "mlname=%s get_grant fgets error [%s]", m->mlname, p.file);
        rc = -1;
    }
    close_plain(fp);
    return rc;
}

// Checks the domain of the address against the lines of `subscribe`. A non-empty line on return
// means a hit. An address without '@', or with nothing after it, returns 0 with line empty.
int get_subscribe(MCT *m, const char *addr, char *line)
{
    line[0] = '\0';
    const char *at = strchr(addr, '@');
    if (at == nullptr || at[1] == '\0')
        return 0;
    const char *domain = at + 1;
    size_t dl = strlen(domain);
    paths p;
    if (!make_paths(m, "subscribe", p))
        return -1;
    off_t sz = stat_size(p.file);
    if (sz < 0) {
        trace_sys(&g_logh, 1, 188, "mlname=%s get_subscribe file not stat %m", m->mlname);
        return -1;
    }
    // An empty file sets no restriction. The lone line feed makes line non-empty, so the caller
    // sees a hit although no entry matched.
    if (sz == 0) {
        strcpy(line, "\n");
        return 0;
    }
    if (f_recover(p.file) != 0) {
        trace_sys(&g_logh, 1, 189, "mlname=%s get_subscribe recover error %m [%s]", m->mlname,
                  p.file);
        return -1;
    }
    F_FILE *fp = f_open(p.file, "r");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 190, "mlname=%s get_subscribe f_open error %m [%s]", m->mlname,
                  p.file);
        return -1;
    }
    char buf[4096];
    while (Fgets(buf, sizeof buf, fp) != nullptr) {
        char *t = trim(buf);
        if (*t == '\0')
            continue;
        bool hit;
        if (*t == '*') {
            size_t sl = strlen(t + 1);
            // The text after '*' must be the end of the domain, byte for byte: "*.jp" matches
            // "x.jp" by its last 3 bytes. A '*' alone matches nothing, and the length test keeps
            // the subtraction from running before the start of the domain.
            hit = sl > 0 && sl <= dl && memcmp(domain + dl - sl, t + 1, sl) == 0;
        } else {
            hit = strcasecmp(t, domain) == 0;
        }
        if (hit) {
            strcpy(line, t);
            break;
        }
    }
    int rc = 0;
    if (line[0] == '\0' && Ferror(fp) != 0) {
        trace_sys(&g_logh, 1, 191, "mlname=%s get_subscribe fgets error %m [%s]", m->mlname,
                  p.file);
        rc = -1;
    }
    close_plain(fp);
    return rc;
}

// Adds a number to a list such as "1-3,5", extending the last range when the number follows
// directly. Only the last entry is looked at, so numbers are expected in rising order. Returns -1
// and leaves line untouched when the result and its terminating null exceed size.
int anlyzline_dst(char *line, int size, uint32_t no)
{
    char *comma = strrchr(line, ',');
    char *dash = strrchr(line, '-');
    char add[24];
    std::string out = line;
    if (comma == nullptr && dash == nullptr) {
        uint32_t n = atodw(line);
        // No number yet: 7 gives "7". Otherwise a single entry either opens a range or gains a
        // neighbour: "5" with 6 becomes "5-6", with 8 it becomes "5,8".
        if (n == 0) {
            snprintf(add, sizeof add, "%u", no);
            out = add;
        } else {
            snprintf(add, sizeof add, no == n + 1 ? "-%u" : ",%u", no);
            out += add;
        }
    } else if (dash == nullptr || (comma != nullptr && comma > dash)) {
        // The last entry is a single number after a comma: "1-3,5" with 6 becomes "1-3,5-6", with
        // 9 it becomes "1-3,5,9".
        uint32_t n = atodw(comma + 1);
        snprintf(add, sizeof add, no == n + 1 ? "-%u" : ",%u", no);
        out += add;
    } else {
        uint32_t n = atodw(dash + 1);
        // The last entry is a range. The direct successor replaces its upper end, so "1-3" with 4
        // is cut to "1" and becomes "1-4"; 6 gives "1-3,6".
        if (no == n + 1) {
            out.resize(static_cast<size_t>(dash - line));
            snprintf(add, sizeof add, "-%u", no);
        } else {
            snprintf(add, sizeof add, ",%u", no);
        }
        out += add;
    }
    if (out.size() + 1 > static_cast<size_t>(size))
        return -1;
    memcpy(line, out.c_str(), out.size() + 1);
    return 0;
}

// Reads the single line of waiting numbers into buf without its line end. A second line is a
// format error and returns -1.
int get_dstfile(MCT *m, const char *path, char *buf, int size)
{
    if (f_recover(path) != 0) {
        trace_sys(&g_logh, 1, 142, "mlname=%s get_dstfile recover error %m [%s]", m->mlname, path);
        return -1;
    }
    off_t sz = stat_size(path);
    // A missing or empty file means nothing is waiting. buf is not written in this case, so the
    // caller must have emptied it beforehand.
    if (sz <= 0)
        return 0;
    F_FILE *fp = f_open(path, "r");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 143, "mlname=%s get_dstfile f_open error %m [%s]", m->mlname, path);
        return -1;
    }
    char second[16];
    int rc = 0;
    if (Fgets(buf, size, fp) == nullptr) {
        if (Ferror(fp) != 0) {
            trace_sys(&g_logh, 1, 145, "mlname=%s get_dstfile fgets error %m [%s]", m->mlname, path);
            rc = -1;
        }
    } else if (Fgets(second, sizeof second, fp) != nullptr) {
        trace_sys(&g_logh, 1, 144, "mlname=%s get_dstfile dgtstat format error %m [%s]", m->mlname,
                  path);
        rc = -1;
    } else if (Ferror(fp) != 0) {
        trace_sys(&g_logh, 1, 145, "mlname=%s get_dstfile fgets error %m [%s]", m->mlname, path);
        rc = -1;
    }
    if (rc == 0)
        chop(buf);
    close_plain(fp);
    return rc;
}

// Adds one number to the waiting list by reading the line, extending it with anlyzline_dst and
// replacing the file. Unlike get_dstfile it fails when the file cannot be opened, so the file must
// exist, even if empty.
int set_dstfile(MCT *m, const char *path, uint32_t no)
{
    if (f_recover(path) != 0) {
        trace_sys(&g_logh, 1, 146, "mlname=%s set_dstfile recover error %m [%s]", m->mlname, path);
        return -1;
    }
    F_FILE *in = f_open(path, "r");
    if (in == nullptr) {
        trace_sys(&g_logh, 1, 147, "mlname=%s set_dstfile f_open1 error %m [%s]", m->mlname, path);
        return -1;
    }
    char line[4096] = "";
    char second[16];
    bool bad = false;
    if (Fgets(line, sizeof line, in) == nullptr) {
        // An empty file is the normal start of a new list; anlyzline_dst then makes the number the
        // first entry.
        line[0] = '\0';
        if (Ferror(in) != 0) {
            trace_sys(&g_logh, 1, 149, "mlname=%s set_dstfile fgets error %m [%s]", m->mlname, path);
            bad = true;
        }
    } else if (Fgets(second, sizeof second, in) != nullptr) {
        trace_sys(&g_logh, 1, 148, "mlname=%s set_dstfile dgtstat format1 error %m [%s]", m->mlname,
                  path);
        bad = true;
    }
    close_plain(in);
    if (bad)
        return -1;
    chop(line);
    // Fails once the list would need more than 4095 characters; the file then keeps its old
    // numbers.
    if (anlyzline_dst(line, sizeof line, no) != 0) {
        trace_sys(&g_logh, 1, 150, "set_dstfile dgtstat format2 error %m [%s]", path);
        return -1;
    }
    char work[1100];
    snprintf(work, sizeof work, "%s.new", path);
    F_FILE *out = f_open(work, "w");
    if (out == nullptr) {
        trace_sys(&g_logh, 1, 151, "mlname=%s set_dstfile f_open2 error %m [%s]", m->mlname, work);
        return -1;
    }
    // Written without a line end, so the file holds just the list; both readers pass the line
    // through chop and accept it either way.
    if (Fputs(line, out) < 0) {
        trace_sys(&g_logh, 1, 152, "mlname=%s set_dstfile fputs error %m [%s]", m->mlname, work);
        f_close(out);
        unlink(work);
        return -1;
    }
    if (f_close(out) != 1) {
        trace_sys(&g_logh, 1, 153, "mlname=%s set_dstfile close error %m [%s]", m->mlname, work);
        unlink(work);
        return -1;
    }
    if (f_renew(path) != 0) {
        trace_sys(&g_logh, 1, 154, "mlname=%s set_dstfile renew error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

// Empties the waiting list by putting an empty file in its place instead of deleting it, since
// set_dstfile needs a file to open. The old contents are not read.
int reset_dstfile(MCT *m, const char *path)
{
    char work[1100];
    snprintf(work, sizeof work, "%s.new", path);
    F_FILE *out = f_open(work, "w");
    if (out == nullptr) {
        trace_sys(&g_logh, 1, 155, "mlname=%s reset_dstfile f_open error %m [%s]", m->mlname, work);
        return -1;
    }
    if (f_close(out) != 1) {
        trace_sys(&g_logh, 1, 156, "mlname=%s reset_dstfile f_close error %m [%s]", m->mlname, work);
        unlink(work);
        return -1;
    }
    if (f_renew(path) != 0) {
        trace_sys(&g_logh, 1, 157, "mlname=%s reset_dstfile renew %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

} // extern "C"
