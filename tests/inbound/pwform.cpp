// pwform FORM PASSWORD: prints the password as the local account cache
// stores it for the password form FORM (0 digest, 1 plain, 2 crypt, 3 md5),
// for the tests that put users into the cache.
#include "dirlink.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    char out[ZAD_ENCODE_SIZE];
    switch (atoi(argv[1])) {
    case 0:
    case 1:
        if (zad_encode(argv[2], out) != 0)
            return 1;
        printf("%s\n", out);
        return 0;
    case 2:
        if (make_crypt_passwd(argv[2], out) != 0)
            return 1;
        printf("{CRYPT}%s\n", out);
        return 0;
    case 3:
        if (make_md5_passwd(argv[2], out) != 0)
            return 1;
        printf("{MD5}%s\n", out);
        return 0;
    }
    return 2;
}
