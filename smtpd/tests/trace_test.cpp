// The logging wrappers (outside text is data, cut at 1022 bytes, %m) and
// the linked queues with their bounds.
#include "rt_test.h"

namespace {

// Each test starts with an empty log, because the tests compare all texts under a number exactly
// and several of them share number 1.
class Trace : public ::testing::Test {
protected:
    void SetUp() override { rt::clear_log(); }
};

TEST_F(Trace, OutsideTextIsLoggedAsItStands)
{
    // Passed as an argument for %s, the address must come out byte for byte. A second formatting
    // pass would show up here, for instance by shrinking %% to a single %.
    const char *addr = "<a%sb%n%%c@ex.jp>";
    trace_sys(&g_svclogh, 3, 150, "%s: from=%s", "qid", addr);
    trace(&g_svclogh, 5, 151, "%s", "100% done");
    trace_fatal(&g_svclogh, 1, 152, "%s", "%d%d");
    EXPECT_EQ(rt::log_texts(150), std::vector<std::string>{"qid: from=<a%sb%n%%c@ex.jp>"});
    EXPECT_EQ(rt::log_texts(151), std::vector<std::string>{"100% done"});
    EXPECT_EQ(rt::log_texts(152), std::vector<std::string>{"%d%d"});
    auto lines = rt::log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("fac=1 lvl=3 num=150 sys: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("fac=1 lvl=1 num=152 fatal: "), std::string::npos) << lines[2];

    // The protocol trace of a received line goes the same way.
    rt::on_worker([] { TrcRecvMsg("MAIL FROM:<100%@x>\r\nRCPT"); });
    // The record ends at the first line break, so the RCPT after it does not appear.
    EXPECT_EQ(rt::log_texts(1), std::vector<std::string>{">> MAIL FROM:<100%@x>"});
}

TEST_F(Trace, LongTextIsCutAndErrnoExpanded)
{
    std::string big(1500, 'x');
    trace_sys(&g_svclogh, 5, 160, "%s", big.c_str());
    // Set right before the call, since %m expands the errno current at that moment and the earlier
    // trace could have changed it.
    errno = ENOENT;
    trace_sys(&g_svclogh, 1, 161, "open %s: %m", "/home/mail/#tmp/x");
    EXPECT_EQ(rt::log_texts(160), std::vector<std::string>{std::string(1022, 'x')});
    EXPECT_EQ(rt::log_texts(161),
              std::vector<std::string>{"open /home/mail/#tmp/x: No such file or directory"});
    // errno survives the logging, so a caller can log a failure and still test errno afterwards.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Trace, SentTextIsCollectedUntilTheLineEnds)
{
    rt::on_worker([] {
        TrcSendMsg("250-");
        TrcSendMsg("SIZE 100%");
        EXPECT_TRUE(rt::log_texts(1).empty());
        TrcSendMsg("\r\n");
        // This text has no line end, yet it is logged too, as one record without its tail.
        TrcSendMsg(std::string(2000, 'y').c_str());
    });
    // The "<< " prefix counts toward the log limit: 3 + 1019 = 1022.
    EXPECT_EQ(rt::log_texts(1),
              (std::vector<std::string>{"<< 250-SIZE 100%", "<< " + std::string(1019, 'y')}));
    // (the sent text is cut at the 1032-byte buffer, the log text at 1022 bytes)
}

TEST_F(Trace, QueuesKeepOrderAndBounds)
{
    rt::on_worker([] {
        char buf[16];
        stacks_t *q = stack_new(2);
        // The third push into a queue bounded at 2 still succeeds and returns its text; the oldest
        // item, "a", is dropped to make room.
        for (const char *t : {"a", "b", "c"})
            EXPECT_STREQ(stack_push(t, q), t);
        EXPECT_EQ(stack_count(q), 2);
        EXPECT_STREQ(stack_pull(buf, sizeof buf, q), "b");
        EXPECT_STREQ(stack_pull(buf, sizeof buf, q), "c");
        // Pulling from an empty queue also clears the buffer, so the "c" of the previous pull
        // cannot be taken for a new item.
        EXPECT_EQ(stack_pull(buf, sizeof buf, q), nullptr);
        EXPECT_STREQ(buf, "");

        stack_push("abcdef", q);
        // A size of 4 leaves room for three characters and the terminator.
        EXPECT_STREQ(stack_pull(buf, 4, q), "abc");
        EXPECT_EQ(stack_count(q), 0);       // the whole item is gone
        stack_delete(q);

        stacks_t *u = stack_new(0);         // unbounded
        for (const char *t : {"1", "2", "3", "4"})
            stack_push(t, u);
        // stack_next walks the queue without removing anything, so the pulls below still find "1"
        // and "2".
        EXPECT_STREQ(stack_next(buf, sizeof buf, u), "1");
        EXPECT_STREQ(stack_next(buf, sizeof buf, u), "2");
        stack_pull(buf, sizeof buf, u);
        stack_pull(buf, sizeof buf, u);
        EXPECT_STREQ(stack_next(buf, sizeof buf, u), "3");   // starts at the new oldest
        EXPECT_STREQ(stack_next(buf, sizeof buf, u), "4");
        EXPECT_EQ(stack_next(buf, sizeof buf, u), nullptr);
        // Only the read position goes back; the items stay, and "3" is read a second time.
        stack_reset(u);
        EXPECT_STREQ(stack_next(buf, sizeof buf, u), "3");
        stack_delete(u);

        stacks_tx *x = stack_newx(3);
        // Four values into a bound of 3 push out 10. The value with all bits set shows that items
        // are copied as raw bytes.
        for (uint32_t v : {10u, 20u, 30u, 0xffffffffu})
            stack_pushx(&v, x);
        uint32_t out = 0;
        EXPECT_NE(stack_pullx(&out, 4, x), nullptr);
        EXPECT_EQ(out, 20u);
        stack_pullx(&out, 4, x);
        stack_pullx(&out, 4, x);
        EXPECT_EQ(out, 0xffffffffu);
        EXPECT_EQ(stack_pullx(&out, 4, x), nullptr);
        stack_deletex(x);

        EXPECT_EQ(stack_push("x", nullptr), nullptr);
        EXPECT_EQ(stack_error(nullptr), 1);
        EXPECT_EQ(stack_count(nullptr), 0);
    });
}

TEST_F(Trace, DebugRecordCollectsOnlyIntoQueuesThatExist)
{
    rt::on_worker([] {
        debug_init();
        debug_func("%s", "nothing yet");            // no queue: nothing happens
        LPTCB tp = thr_tcb();
        tp->debug_func = stack_new(4);
        tp->debug_data = stack_new(4);
        // With a bound of 4, steps 0 and 1 are dropped and steps 2 to 5 remain.
        for (int i = 0; i < 6; i++)
            debug_func("step %d", i);
        debug_data("data line");
        EXPECT_EQ(stack_count(tp->debug_func), 4);
        debug_dump_func(2);                          // leaves the queue as it is
        EXPECT_EQ(stack_count(tp->debug_func), 4);
        debug_dump();
        EXPECT_EQ(stack_count(tp->debug_func), 0);
        EXPECT_EQ(stack_count(tp->debug_data), 0);
    });
}

} // namespace
