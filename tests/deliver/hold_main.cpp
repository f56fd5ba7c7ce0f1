/*
 * hold_main.cpp - mq-deliverd with the default route threads only: the
 * work folders it builds stay as they are, so tests can read them byte for
 * byte whatever route threads the real program links.
 */
#include "deliver.h"

int main(int argc, char **argv)
{
    return deliverd_main(argc, argv);
}
