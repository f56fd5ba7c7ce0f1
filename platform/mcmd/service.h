/*
 * service.h - mailservice, the service control command of a component
 * server (service.cpp).
 */
#ifndef MCMD_SERVICE_H
#define MCMD_SERVICE_H

int cmd_mailservice(int argc, char **argv);
/* zadbind: the bind DN and password of zad.conf, from stdin. */
int cmd_zadbind(int argc, char **argv);

#endif
