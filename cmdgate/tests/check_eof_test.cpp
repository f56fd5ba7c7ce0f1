// Un-escaping of a gate body across chunk boundaries.
#include "check_eof.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct eof_case {
    std::vector<std::string> chunks;
    std::string body;
    bool done;
};

TEST(CheckEof, ChunksUnescapeAndStopAtTheEndMark)
{
    const eof_case cases[] = {
        {{"a@@b@E"}, "a@b", true},
        {{"plain"}, "plain", false},
        {{"a@", "Erest"}, "a", true},                 // mark split over two chunks
        {{"a@", "@b@E"}, "a@b", true},                // "@@" split
        {{"a@", "xb@E"}, "a@xb", true},               // lone '@' kept with its byte
        {{"@E", "more"}, "", true},                   // nothing behind the mark
        {{"x@@@E"}, "x@", true},
        {{"@@@@", "@@E"}, "@@@E", false},             // three "@@", then a plain E
        {{"abc@E@@after"}, "abc", true},
    };
    for (const auto &c : cases) {
        eof_state st;
        std::string out;
        for (const auto &ch : c.chunks)
            check_eof(st, ch.data(), ch.size(), out);
        EXPECT_EQ(out, c.body) << c.chunks[0];
        EXPECT_EQ(st.done, c.done) << c.chunks[0];
    }
}

} // namespace
