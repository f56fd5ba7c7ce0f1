/*
 * modtsd.cpp - the thread-specific data of web modules on kept connection
 * threads.
 *
 * A connection thread serves one connection after another, but a module
 * must find its thread-specific values as on a thread of its own: empty at
 * the start of each connection.  webhostd exports its symbols, so a module's
 * pthread_key_create resolves to the one here: it creates the key and, when
 * it is called while the thread runs a module (loading, initialising or
 * serving: modtsd_in_module) or from an object loaded after start-up,
 * records it with its destructor.  (The caller's address alone does not
 * do: a call in tail position leaves the return address in pthread_once.)  At the
 * end of each connection modtsd_clear runs those destructors on the
 * thread's values and empties the keys, as the end of a thread would.  Keys
 * of the server and the libraries it was started with are left alone.
 */
#include "httpd.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <mutex>
#include <set>
#include <vector>

extern "C" int __pthread_key_create(pthread_key_t *key, void (*destructor)(void *));

namespace {

struct module_key {
    pthread_key_t key;
    void (*destructor)(void *);
};

std::mutex keys_mut;
thread_local bool in_module = false;                 // the thread runs a module's code
std::vector<module_key> *module_keys = nullptr;     // set up by modtsd_init
std::set<const void *> *server_objects = nullptr;   // load addresses at start-up

/* Notes the start of an object's first mapping, as dladdr's dli_fbase gives it. */
int note_object(dl_phdr_info *info, size_t, void *)
{
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            uintptr_t start = info->dlpi_addr + (info->dlpi_phdr[i].p_vaddr & ~uintptr_t(4095));
            server_objects->insert(reinterpret_cast<const void *>(start));
            break;
        }
    }
    return 0;
}

bool from_module(const void *caller)
{
    Dl_info di;
    if (dladdr(caller, &di) == 0)
        return false;
    return server_objects->count(di.dli_fbase) == 0;
}

} // namespace

extern "C" {

int pthread_key_create(pthread_key_t *key, void (*destructor)(void *))
{
    int r = __pthread_key_create(key, destructor);
    if (r != 0)
        return r;
    const void *caller = __builtin_return_address(0);
    std::lock_guard<std::mutex> g(keys_mut);
    if (module_keys != nullptr && (in_module || from_module(caller)))
        module_keys->push_back({*key, destructor});
    return 0;
}

void modtsd_init(void)
{
    std::lock_guard<std::mutex> g(keys_mut);
    if (module_keys != nullptr)
        return;
    server_objects = new std::set<const void *>;
    dl_iterate_phdr(note_object, nullptr);
    module_keys = new std::vector<module_key>;
}

void modtsd_in_module(int on)
{
    in_module = on != 0;
}

void modtsd_clear(void)
{
    std::vector<module_key> keys;
    {
        std::lock_guard<std::mutex> g(keys_mut);
        if (module_keys == nullptr)
            return;
        keys = *module_keys;
    }
    // As at the end of a thread: a destructor may set values again, so up
    // to four rounds.
    for (int round = 0; round < 4; round++) {
        bool any = false;
        for (const module_key &k : keys) {
            void *v = pthread_getspecific(k.key);
            if (v == nullptr)
                continue;
            pthread_setspecific(k.key, nullptr);
            if (k.destructor != nullptr) {
                k.destructor(v);
                any = true;
            }
        }
        if (!any)
            break;
    }
}

} // extern "C"
