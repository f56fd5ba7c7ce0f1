/*
 * fuzz_rt.h - what every fuzz target of the mail runtime sets up once: a
 * fresh VALMORA_ROOT with the daemon log open and a control block with an
 * arena for the fuzzing thread (the same helpers as the unit tests).
 */
#ifndef FUZZ_RT_H
#define FUZZ_RT_H

#include "smtp_fixture.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzrt {

inline void setup()
{
    static bool done = false;
    if (!done) {
        done = true;
        smtptest::root_with_log();
    }
}

/* The input as a NUL-terminated string (cut at its first NUL). */
inline std::string text(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    return s.substr(0, s.find('\0'));
}

} // namespace fuzzrt

#endif
