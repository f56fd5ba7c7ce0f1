/*
 * gate_cmds.h - the folder and file commands of a component server that the
 * propagation runs through the gate (gate_cmds.cpp).  Each returns the
 * process's exit status; success prints nothing.
 */
#ifndef GATE_CMDS_H
#define GATE_CMDS_H

int cmd_cmdexec(int argc, char **argv);
int cmd_mkf(int argc, char **argv);
int cmd_xargs(int argc, char **argv);
int cmd_rm(int argc, char **argv);
int cmd_mkdir(int argc, char **argv);
int cmd_chown(int argc, char **argv);
int cmd_tar(int argc, char **argv);
int cmd_cat(int argc, char **argv);
int cmd_du(int argc, char **argv);
int cmd_df(int argc, char **argv);
int cmd_cp(int argc, char **argv);

#endif
