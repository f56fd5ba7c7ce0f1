/*
 * account.cpp - helpers of the account families: multi-line values (items
 * and free texts), the allowed-services text, the stored password forms and
 * the checks of values that reach line-oriented cache records.
 * Used by domain.cpp, user.cpp, login.cpp, alias.cpp and mlmsg.cpp; touches
 * nothing outside the process.
 */
#include "zad_account.h"

#include <cstring>


// Turns the multi-line texts of callers into directory values and back, and does the same for
// service bits and passwords. Lines become changes in a zad_mods, which zad_write_on sends over a
// connection the caller owns; values read back are flattened to lines and joined. A scan cursor
// owns a database handle and one record buffer until zad_account_close. The password functions
// pick the stored form from the domain and system_digest, and readers tell the form by the
// attribute name.
std::vector<std::string> zad_lines(std::string_view text)
{
    std::vector<std::string> lines;
    // Each LF ends a piece and empty pieces stay, so the result has at least one line: "a\n" gives
    // "a" and "", and an empty text gives one empty line.
    for (;;) {
        auto lf = text.find('\n');
        lines.emplace_back(text.substr(0, lf));
        if (lf == std::string_view::npos)
            return lines;
        text.remove_prefix(lf + 1);
    }
}

// Appends to lines. One closing LF is dropped first, so "a\nb\n" adds two lines and not a third
// empty one; a lone "\n" adds one empty line.
void zad_value_lines(std::string_view value, std::vector<std::string> &lines)
{
    if (!value.empty() && value.back() == '\n')
        value.remove_suffix(1);
    for (auto &l : zad_lines(value))
        lines.push_back(std::move(l));
}

std::vector<std::string> zad_values_lines(berval **vals)
{
    std::vector<std::string> lines;
    for (size_t i = 0; vals && vals[i]; i++)
        zad_value_lines(zad_bv(vals[i]), lines);
    return lines;
}

// LF ends every line here, while zad_join only puts it between lines: "a" and "b" give "a\nb\n"
// here and "a\nb" there.
std::string zad_text_value(const std::vector<std::string> &lines)
{
    std::string v;
    for (auto &l : lines) {
        v += l;
        v += '\n';
    }
    return v;
}

std::string zad_join(const std::vector<std::string> &lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i)
            out += '\n';
        out += lines[i];
    }
    return out;
}

/* The directory compares these values byte for byte (octetStringMatch). */
static bool same_item(std::string_view a, std::string_view b) { return a == b; }

void zad_mods_items(zad_mods &mods, int op, const char *attr, std::string_view text,
                    bool skip_empty, const std::vector<std::string> &present)
{
    // Starting from the values already present drops them along with repeats inside the text; a
    // directory attribute is a set and refuses a value it already holds.
    std::vector<std::string> seen = present;
    bool added = false;
    for (auto &line : zad_lines(text)) {
        if (line.empty() && skip_empty)
            continue;
        bool repeat = false;
        for (auto &s : seen)
            repeat = repeat || same_item(s, line);
        if (repeat)
            continue;
        seen.push_back(line);
        // An empty item is stored as a single LF, which zad_value_lines reads back as one empty
        // line.
        mods.add(op, attr, line.empty() ? std::string_view("\n") : std::string_view(line));
        added = true;
    }
    // A replace with no items left still has to clear the attribute.
    if (!added && op == LDAP_MOD_REPLACE)
        mods.add(op, attr);
}

// An empty value is left out of an add; in a replace the attribute is named without values, which
// removes it.
void zad_mods_text(zad_mods &mods, int op, const char *attr, std::string_view value)
{
    if (!value.empty())
        mods.add(op, attr, value);
    else if (op == LDAP_MOD_REPLACE)
        mods.add(op, attr);
}

/* ---- writes and cursors ---- */

unsigned long zad_write_on(LDAP **ld, bool add, const std::string &dn, zad_mods &mods)
{
    // A list that failed while being built is not sent, since it could lack some of its values.
    if (mods.failed || ld == nullptr || *ld == nullptr)
        return ZAD_LDAPERR;
    int rc = add ? ldap_add_ext_s(*ld, dn.c_str(), mods.mods, nullptr, nullptr)
                 : ldap_modify_ext_s(*ld, dn.c_str(), mods.mods, nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
        return ZAD_OK;
    zad_log(1, 3, add ? "ldap_add_s: %s(0x%x)" : "ldap_modify_s: %s(0x%x)", ldap_err2string(rc),
            (unsigned)rc);
    return ZAD_LDAPERR;
}

// With logged set, an absent entry answers ZAD_NOTFOUND; without it, absence is ZAD_LDAPERR like
// every other failure.
unsigned long zad_delete_on(LDAP **ld, const std::string &dn, bool logged)
{
    if (ld == nullptr || *ld == nullptr)
        return ZAD_LDAPERR;
    if (logged)
        zad_log(5, 100, "DEL   : base=\"%s\"", dn.c_str());
    int rc = ldap_delete_ext_s(*ld, dn.c_str(), nullptr, nullptr);
    if (rc == LDAP_SUCCESS)
        return ZAD_OK;
    if (!logged) {
        zad_log(1, 3, "ldap_delete_s: %s(0x%x)", ldap_err2string(rc), (unsigned)rc);
        return ZAD_LDAPERR;
    }
    zad_log(1, 3, "DEL   : %s(0x%x)", ldap_err2string(rc), (unsigned)rc);
    return rc == LDAP_NO_SUCH_OBJECT ? ZAD_NOTFOUND : ZAD_LDAPERR;
}

int zad_account_close(u_order_t *cur)
{
    if (cur == nullptr)
        return 0;
    if (cur->dbh)
        zad_db_close(cur->dbh);
    free(cur->uptr);
    free(cur);
    return 0;
}

// The caller owns the cursor and gives it back through zad_account_close. NULL means the database
// did not open, and nothing is left to free then.
u_order_t *zad_scan_cursor(const char *path, const char *domain, size_t recsize)
{
    auto cur = static_cast<u_order_t *>(zad_malloc_retry(sizeof(u_order_t)));
    memset(cur, 0, sizeof *cur);
    cur->dbh = zad_db_open(path);
    if (cur->dbh == nullptr) {
        free(cur);
        return nullptr;
    }
    zad_copy(cur->domain, sizeof cur->domain, domain ? domain : "");
    cur->uptr = zad_malloc_retry(recsize);
    memset(cur->uptr, 0, recsize);
    return cur;
}

/* ---- services ---- */

namespace {
// The position is the bit number, so the order must not change; both service functions count to 7
// and must grow with the table.
const char *const svc_names[] = {"smtp", "pop3", "imap", "webmail", "passwd", "forward",
                                 "vacation"};
}

// Bits 0x5 give "smtp,imap"; bits above the table are ignored, and no known bit gives "deny".
std::string zad_svc_text(unsigned long bits)
{
    std::string out;
    for (int i = 0; i < 7; i++) {
        if (bits & (1UL << i)) {
            if (!out.empty())
                out += ',';
            out += svc_names[i];
        }
    }
    return out.empty() ? "deny" : out;
}

// One pass in table order, so names are expected in the order zad_svc_text writes. "smtp,imap"
// sets bit 0, leaves "imap", passes over pop3 and sets bit 2, giving 5; "deny" matches no name and
// gives 0.
unsigned long zad_svc_bits(std::string_view text)
{
    unsigned long bits = 0;
    for (int i = 0; i < 7; i++) {
        std::string_view name = svc_names[i];
        if (text.substr(0, name.size()) != name)
            continue;
        // The name must end at a comma or at the end of the text, so "imap4" is not taken for
        // "imap".
        if (text.size() > name.size() && text[name.size()] != ',')
            continue;
        bits |= 1UL << i;
        // The last name has no comma after it; the minimum keeps the removal within the text.
        text.remove_prefix(std::min(text.size(), name.size() + 1));
    }
    return bits;
}

/* ---- password forms ---- */

bool zad_pw_hashed(const char *domain)
{
    return domain != nullptr &&
           (system_digest == ZAD_DIGEST_CRYPT || system_digest == ZAD_DIGEST_MD5);
}

// Must be asked with the same domain as zad_pw_store, because readers decide by this name whether
// to decode the value.
const char *zad_pw_attr(const char *domain)
{
    return zad_pw_hashed(domain) ? "userPassword" : "pwkPasswd";
}

bool zad_pw_store(const char *domain, std::string_view plain, std::string &value)
{
    // Callers read passwords back into ZAD_PASSWD_SIZE bytes: a longer one
    // would come back cut, so it is refused here.
    if (plain.size() >= ZAD_PASSWD_SIZE || plain.find('\0') != std::string_view::npos)
        return false;
    std::string p(plain);
    if (!zad_pw_hashed(domain)) {
        char out[ZAD_ENCODE_SIZE];
        // An empty encoding of a non-empty password counts as a failure, so it is not stored as a
        // blank one.
        if (zad_encode(p.c_str(), out) != 0 || (out[0] == '\0' && !p.empty()))
            return false;
        value = out;
        return true;
    }
    char out[64];
    if (system_digest == ZAD_DIGEST_CRYPT) {
        if (make_crypt_passwd(p.data(), out) != 0)
            return false;
        value = std::string("{CRYPT}") + out;
    } else {
        if (make_md5_passwd(p.c_str(), out) != 0)
            return false;
        value = std::string("{MD5}") + out;
    }
    return true;
}

// A hash cannot be turned back, so a userPassword value comes out as stored, prefix included;
// other values are decoded, and out is emptied when that fails.
bool zad_pw_read(std::string_view attr, std::string_view value, std::string &out)
{
    if (attr == "userPassword") {
        out.assign(value);
        return true;
    }
    std::string enc(value);
    char plain[ZAD_ENCODE_SIZE];
    if (zad_decode(enc.c_str(), plain) != 0) {
        out.clear();
        return false;
    }
    out = plain;
    return true;
}

// Hashed values go to check_shadow_passwd, others are decoded and compared. NULL or an undecodable
// value never matches.
bool zad_pw_check(std::string_view attr, std::string_view value, const char *plain)
{
    if (plain == nullptr)
        return false;
    if (attr == "userPassword") {
        std::string stored(value);
        return check_shadow_passwd(plain, stored.c_str()) == 0;
    }
    std::string decoded;
    return zad_pw_read(attr, value, decoded) && decoded == plain;
}

/* ---- values that end up in line-oriented cache records ---- */

static bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool zad_field_ok(std::string_view s)
{
    for (unsigned char c : s)
        if (is_ctl(c))
            return false;
    return true;
}

// Unlike zad_field_ok this lets LF and CR through for multi-line settings; a tab or DEL is still
// refused.
bool zad_lines_ok(std::string_view s)
{
    for (unsigned char c : s)
        if (is_ctl(c) && c != '\n' && c != '\r')
            return false;
    return true;
}

bool zad_mailhost_ok(const char *s) { return s == nullptr || *s == '\0' || zad_syncho_name_ok(s); }

// A comma separates the fields of the cache records, so an owner may not hold one.
bool zad_owner_ok(std::string_view s)
{
    for (unsigned char c : s)
        if (is_ctl(c) || c == ' ' || c == ',')
            return false;
    return true;
}
