/*
 * service.h - mailservice, the service control command of a component
 * server (service.cpp).
 */
#ifndef MCMD_SERVICE_H
#define MCMD_SERVICE_H

int cmd_mailservice(int argc, char **argv);

#endif
