/*
 * cursor.cpp - the record arrays behind the zad_*_first/_next/_close
 * cursors, and the allocation that waits for memory instead of failing.
 */
#include "zad_internal.h"

#include <cstring>
#include <unistd.h>

// The allocation helpers never return null: on failure they log, sleep five seconds and try again,
// so callers need no failure path. A cursor takes over the heap array it is given and starts on
// record 0, and each later step hands out a pointer into that array, not a copy.
void *zad_malloc_retry(size_t size)
{
    for (;;) {
        if (void *p = malloc(size))
            return p;
        zad_log(5, 7, "malloc(%d) failure: %m", (int)size);
        sleep(5);
    }
}

void *zad_realloc_retry(void *ptr, size_t size)
{
    for (;;) {
        if (void *p = realloc(ptr, size))
            return p;
        zad_log(5, 7, "realloc(%d) failure: %m", (int)size);
        sleep(5);
    }
}

char *zad_strdup_retry(std::string_view text)
{
    auto p = static_cast<char *>(zad_malloc_retry(text.size() + 1));
    memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

u_order_t *zad_cursor_make(void *array, int count)
{
    if (count <= 0) {
        // An empty listing gets no cursor, so the array is released here.
        free(array);
        return nullptr;
    }
    auto cur = static_cast<u_order_t *>(zad_malloc_retry(sizeof(u_order_t)));
    memset(cur, 0, sizeof *cur);
    cur->usize = count;
    cur->uindex = 0;
    cur->uptr = array;
    return cur;
}

void *zad_cursor_next(u_order_t *cur, size_t recsize)
{
    if (cur == nullptr || cur->uindex >= cur->usize)
        return nullptr;
    // Advances before reading, so record 0 is never returned here: with usize 2, the first call
    // gives record 1 and the second null.
    if (++cur->uindex >= cur->usize)
        return nullptr;
    return static_cast<char *>(cur->uptr) + recsize * cur->uindex;
}
