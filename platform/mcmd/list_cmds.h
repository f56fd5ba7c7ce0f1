/*
 * list_cmds.h - the list file commands of a list's storage server that the
 * console runs through the gate (list_cmds.cpp).
 */
#ifndef LIST_CMDS_H
#define LIST_CMDS_H

#include <string_view>

/* Runs the list command called name; false when name is none of them. */
bool list_cmd(std::string_view name, int argc, char **argv, int &status);

#endif
