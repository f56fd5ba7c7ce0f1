/*
 * stacks.cpp - small first-in first-out queues of texts (stacks_t) or of
 * 32-bit values (stacks_tx) in the owning thread's arena, and the
 * per-thread debug record that the queue and delivery threads keep.  A
 * queue with a bound keeps its newest items.  The debug dump writes to the
 * system log.
 */
#include "smtp.h"

#include <cstdarg>
#include <cstring>
#include <syslog.h>

namespace {

// The memset leaves the new queue empty with err 0 and no read position. A max of zero or below
// means no bound, because queue_append tests max > 0. When the arena gives no memory the result is
// null, which the stack_ functions below accept as a queue.
template <class Q>
Q *queue_new(int max)
{
    auto *q = static_cast<Q *>(ThrMemAlloc(sizeof(Q)));
    if (q != nullptr) {
        memset(q, 0, sizeof(Q));
        q->max = max;
    }
    return q;
}

template <class Q, class Node>
void queue_delete(Q *q)
{
    if (q == nullptr)
        return;
    // The link is saved before the node is freed, since n->next may not be read afterwards.
    for (Node *n = q->top; n != nullptr;) {
        Node *next = n->next;
        ThrMemFree(n->item);
        ThrMemFree(n);
        n = next;
    }
    ThrMemFree(q);
}

/* Appends an item already copied into the arena; drops the oldest first
 * when the queue is full (its node is reused). */
template <class Q, class Node, class Item>
Item *queue_append(Q *q, Item *copy)
{
    Node *n;
    // With max 3 and a, b, c queued, pushing d frees a's text and reuses its node, leaving b, c, d
    // and cnt 3. With max 1 the queue is briefly empty, and lst must be cleared or the node would
    // be linked to itself below.
    if (q->max > 0 && q->cnt >= q->max && q->top != nullptr) {
        n = q->top;
        q->top = n->next;
        if (q->lst == n)
            q->lst = nullptr;
        ThrMemFree(n->item);
        q->cnt--;
    } else {
        n = static_cast<Node *>(ThrMemAlloc(sizeof(Node)));
        if (n == nullptr) {
            // The queue owns copy from the moment of the call, so it is freed here on failure.
            // Once err is set, stack_push and stack_pushx refuse further items.
            ThrMemFree(copy);
            q->err = 1;
            return nullptr;
        }
    }
    n->next = nullptr;
    n->item = copy;
    if (q->lst != nullptr)
        q->lst->next = n;
    else
        q->top = n;
    q->lst = n;
    q->cnt++;
    // Each append moves the read position back to the oldest item, so a stack_next walk mixed with
    // pushes starts again.
    q->cur = q->top;
    return copy;
}

/* Unlinks the oldest node and returns it, or nullptr when empty. */
template <class Q, class Node>
Node *queue_take(Q *q)
{
    if (q == nullptr || q->top == nullptr)
        return nullptr;
    Node *n = q->top;
    q->top = n->next;
    if (q->lst == n)
        q->lst = nullptr;
    q->cnt--;
    // The read position may have pointed at the node being removed, so it is moved to the new
    // oldest one. The caller must free both the item and the node.
    q->cur = q->top;
    return n;
}

void copy_text(char *dst, int len, const char *src)
{
    if (dst != nullptr && len > 0)
        sncpy(dst, src, len);
}

// With g_command at 1 there is no thread block, and every debug_ function below then does nothing.
LPTCB debug_tcb()
{
    return g_command == 1 ? nullptr : thr_tcb();
}

/* Writes the newest n items of q (all when n >= count) to the system log. */
void dump_newest(stacks_t *q, int n)
{
    if (q == nullptr)
        return;
    // With 10 items and n at 3, skip starts at 7 and the last three are written, oldest first.
    // Nothing is removed and the read position stays.
    int skip = q->cnt > n ? q->cnt - n : 0;
    for (stack_i *i = q->top; i != nullptr; i = i->next) {
        if (skip-- > 0)
            continue;
        syslog(LOG_ERR, "## %s", i->item);
    }
}

// Pulling empties the queue, so a second dump writes only what was pushed in between.
void dump_all(stacks_t *q)
{
    char line[2048];
    while (stack_pull(line, sizeof line, q) != nullptr)
        syslog(LOG_ERR, "## %s", line);
}

} // namespace

extern "C" {

stacks_t *stack_new(int max)
{
    return queue_new<stacks_t>(max);
}

stacks_tx *stack_newx(int max)
{
    return queue_new<stacks_tx>(max);
}

void stack_delete(stacks_t *st)
{
    queue_delete<stacks_t, stack_i>(st);
}

void stack_deletex(stacks_tx *st)
{
    queue_delete<stacks_tx, stack_ix>(st);
}

int stack_error(stacks_t *st)
{
    return st == nullptr ? 1 : st->err;
}

// The text is copied, so debug_func can pass a local array. The returned pointer is the queue's
// own copy and ends when that item is pulled, dropped by the bound or deleted with the queue.
char *stack_push(const char *text, stacks_t *st)
{
    if (st == nullptr || st->err != 0)
        return nullptr;
    char *copy = ThrStrdup(text);
    if (copy == nullptr) {
        st->err = 1;
        return nullptr;
    }
    return queue_append<stacks_t, stack_i, char>(st, copy);
}

uint32_t *stack_pushx(const uint32_t *value, stacks_tx *st)
{
    if (st == nullptr || st->err != 0)
        return nullptr;
    auto *copy = static_cast<uint32_t *>(ThrMemAlloc(sizeof(uint32_t)));
    if (copy == nullptr) {
        st->err = 1;
        return nullptr;
    }
    *copy = *value;
    return queue_append<stacks_tx, stack_ix, uint32_t>(st, copy);
}

char *stack_pull(char *dst, int len, stacks_t *st)
{
    copy_text(dst, len, "");
    stack_i *n = queue_take<stacks_t, stack_i>(st);
    if (n == nullptr)
        return nullptr;
    copy_text(dst, len, n->item);
    ThrMemFree(n->item);
    ThrMemFree(n);
    return dst;
}

void *stack_pullx(void *dst, int size, stacks_tx *st)
{
    stack_ix *n = queue_take<stacks_tx, stack_ix>(st);
    if (n == nullptr)
        return nullptr;
    // At most four bytes are copied: a size of 8 fills only the first four, a size of 2 takes two.
    memcpy(dst, n->item, size < 4 ? size : 4);
    ThrMemFree(n->item);
    ThrMemFree(n);
    return dst;
}

// Reads without removing. After the last item cur is null and the result stays null until
// stack_reset, a push or a successful pull sets it back.
char *stack_next(char *dst, int len, stacks_t *st)
{
    copy_text(dst, len, "");
    if (st == nullptr || st->cur == nullptr)
        return nullptr;
    copy_text(dst, len, st->cur->item);
    st->cur = st->cur->next;
    return dst;
}

void stack_reset(stacks_t *st)
{
    if (st != nullptr)
        st->cur = st->top;
}

int stack_count(stacks_t *st)
{
    return st == nullptr ? 0 : st->cnt;
}

void debug_init(void)
{
    if (LPTCB tp = debug_tcb()) {
        tp->debug_func = nullptr;
        tp->debug_data = nullptr;
    }
}

void debug_func(const char *fmt, ...)
{
    LPTCB tp = debug_tcb();
    if (tp == nullptr)
        return;
    char text[2047];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 2046 characters and the terminator.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    stack_push(text, tp->debug_func);
}

void debug_data(const char *text)
{
    if (LPTCB tp = debug_tcb())
        stack_push(text, tp->debug_data);
}

void debug_dump(void)
{
    if (LPTCB tp = debug_tcb()) {
        dump_all(tp->debug_func);
        dump_all(tp->debug_data);
    }
}

void debug_dump_func(int n)
{
    if (LPTCB tp = debug_tcb())
        dump_newest(tp->debug_func, n);
}

void debug_dump_data(int n)
{
    if (LPTCB tp = debug_tcb())
        dump_newest(tp->debug_data, n);
}

}
