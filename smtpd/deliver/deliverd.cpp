/*
 * deliverd.cpp - the mq-deliverd program: its core and the route threads
 * linked into it (routes.h).
 */
#include "deliver.h"

int main(int argc, char **argv)
{
    return deliverd_main(argc, argv);
}
