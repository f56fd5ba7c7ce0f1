/*
 * deliver_int.h - helpers the deliverer's core files share among
 * themselves (not part of its interface to the route threads).
 */
#ifndef DELIVER_INT_H
#define DELIVER_INT_H

#include <stdint.h>
#include <stdio.h>
#include <string>

/* The recipient of a program line ("| addr module ..." or
 * "|  NOTIFY=v  addr module ..."). */
std::string prog_rcpt(const char *line);
/* A "C"/"S" value of a queue file (bytes read little-endian) as an
 * address in network order. */
uint32_t qf_from_le32(uint32_t v);
/* make_response_qproc for every recipient: those of the queue file, or,
 * with workdir, those still waiting in its envelope files. */
int make_response_all(int msgno, FILE *qfp, const char *dir, const char *text, int type,
                      const char *workdir);

/* An IPv4 address in network order as dotted text. */
std::string dotted(uint32_t net_order);

#endif
