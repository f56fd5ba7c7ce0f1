// What the store's crash test kills: one update of a folder as a webmail
// request makes it, run as a process of its own under strace.
//   mailcore-crash-tool <folder> read   - open (takes the recent marks off
//                                         the file) and close
//   mailcore-crash-tool <folder> mark   - open, mark uids 1 and 3 seen and
//                                         uid 2 for removal, expunge, close
//   mailcore-crash-tool <folder> append - one message appended as the
//                                         deliverer appends it
// Exit 0 when the store did what was asked, 1 otherwise.
#include "fake_ecb.h"
#include "fstore.h"
#include "inbox.h"
#include "mbx_files.h"
#include "rtlog.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    static svclog_hdl_t log;
    svclog_init(5, &log, 0);
    webrt_loghdl = &log;
    const char *f = argv[1];
    std::string op = argv[2];
    if (op == "append")
        return deliver_text(f, "From: a@example.test\r\nSubject: late\r\n\r\nlate body\r\n") == INBOX_OK ? 0 : 1;
    TestRequest req;
    folder *fo = mbx_open(f, 0);
    if (!fo)
        return 1;
    if (op == "mark") {
        for (unsigned uid : {1u, 3u})
            if (int s = mbx_uid2seq(fo, uid)) {
                fo->idx[s].flags |= MBX_SEEN | MBX_CHANGED;
                fo->flags |= FOLDER_DIRTY;
            }
        if (int s = mbx_uid2seq(fo, 2))
            fo->idx[s].flags |= MBX_DELPEND;
        mbx_expunge2(fo);
    }
    bool ok = fo->itime >= 0;
    mbx_close(fo);
    return ok ? 0 : 1;
}
