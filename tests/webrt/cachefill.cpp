// webrt-cachefill DB KEY VALUE...: writes a local account cache database
// the way the cache writers replace one (a new file beside it, renamed
// over it) for the runtime's end-to-end tests.
#include <db_185.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc % 2 != 0) {
        fprintf(stderr, "usage: %s db [key value]...\n", argv[0]);
        return 2;
    }
    std::string tmp = std::string(argv[1]) + ".new";
    unlink(tmp.c_str());
    DB *d = dbopen(tmp.c_str(), O_RDWR | O_CREAT, 0640, DB_HASH, nullptr);
    if (!d) {
        perror(tmp.c_str());
        return 1;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        DBT key{argv[i], strlen(argv[i])};
        DBT val{argv[i + 1], strlen(argv[i + 1])};
        if (d->put(d, &key, &val, 0) != 0) {
            perror("put");
            return 1;
        }
    }
    d->sync(d, 0);
    d->close(d);
    if (rename(tmp.c_str(), argv[1]) != 0) {
        perror("rename");
        return 1;
    }
    return 0;
}
