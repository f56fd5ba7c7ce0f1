/*
 * main.cpp - program entry of webhostd and adminhostd (daemon.cpp).
 */
#include "httpd.h"

int main(int argc, char **argv)
{
    return webhostd_main(argc, argv);
}
