/*
 * testdir.h - fixtures for tests: a temporary suite root (VALMORA_ROOT) and
 * a throwaway slapd on 127.0.0.1 loaded with the suite's schema and base
 * tree, plus a helper that runs a program and collects its output.
 */
#ifndef TESTDIR_H
#define TESTDIR_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace testdir {

/* Makes a fresh folder, sets VALMORA_ROOT to it and returns it; the folder
 * is removed when the process ends. */
std::string make_root(const char *tag = "valmora");

struct run_result {
    int status;          /* exit status, or 128+signal */
    std::string out;     /* standard output */
    std::string err;     /* standard error */
};

/* Runs argv (no shell) with the text as standard input. */
run_result run(const std::vector<std::string> &argv, const std::string &input = "");

/* LDIF of the settings entry of the default domain example.test, for tests
 * that need zad_conf_init to succeed without the whole sample domain. */
extern const char *const default_domain_ldif;

/* The whole log file of the logging layer under the current root. */
std::string log_text();

/* The source tree (schema, scripts). */
std::string source_dir();

class Directory {
public:
    std::string dir;
    std::string basedn = "dc=valmora,dc=test";
    std::string rootdn = "cn=admin,dc=valmora,dc=test";
    std::string rootpw;
    int port = 0;
    pid_t pid = 0;

    ~Directory() { stop(); }
    /* A new server below folder, loaded with the base tree and the LDIF
     * texts given (@BASEDN@ stands for the base DN).  Throws on failure. */
    void start(const std::string &folder, const std::vector<std::string> &ldif_texts = {});
    /* Starts the server again on the same data and port. */
    void restart();
    /* Kills the server and waits for it. */
    void stop();
    std::string uri() const;
    /* Writes zad.conf under $VALMORA_ROOT/opt/valmora/mail for this server;
     * extra is appended as it is. */
    void write_zad_conf(const std::string &extra = "") const;
    /* ldapmodify -a (adds allowed) as the administrator; the exit status. */
    int modify(const std::string &ldif) const;
    /* ldapsearch -LLL as the administrator; the LDIF output. */
    std::string search(const std::string &base, const std::string &filter,
                       const std::vector<std::string> &attrs = {}) const;
};

} // namespace testdir

#endif
