/*
 * handoff_rcv.cpp - the receiver's side of the hand-off: after a message
 * was accepted (at the next MAIL, RSET, QUIT or the end of the
 * connection) its queue name goes to the next deliverer's control file
 * /home/mail/#notify/s<k>, under an exclusive flock on l<k> opened afresh
 * for every hand-off.  A failed hand-off leaves the file in qrcv for the
 * retry daemon's next pass.
 */
#include "inbound.h"
#include "handoff.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" {

int select_deliverd_init(void)
{
    int k = 0;
    if (handoff_init(g_proc_number, g_max_deliver_proc, &k) != 0) {
        trace_sys(&g_svclogh, 3, 387, "smtp-inboundd cannot make notify queue");
        return -1;
    }
    return 0;
}

int qname_to_deliveryd(tmpq_t *tq, const char *qname)
{
    if (tq != nullptr) {
        qname = tq->name;
        if (!tq->endcmd) {
            trace(&g_svclogh, 3, 388, "%s: endcmd not found", qname);
            return 550;
        }
    }
    int k = select_deliverd();
    char path[4096];
    int fd = handoff_path(path, sizeof path, 'l', k) == 0
                 ? open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)
                 : -1;
    if (fd < 0) {
        trace_sys(&g_svclogh, 3, 410, "%s: smtp-inboundd open %m", qname);
        return 550;
    }
    if (flock(fd, LOCK_EX) != 0) {
        trace_sys(&g_svclogh, 3, 410, "%s: smtp-inboundd lock %m", qname);
        close(fd);
        return 550;
    }
    int code = 250;
    if (handoff_append(k, qname) != 0) {
        int err = errno;
        char spath[4096];
        handoff_path(spath, sizeof spath, 's', k);
        errno = err;
        if (err == EIO)
            trace_sys(&g_svclogh, 3, 411, "%s: smtp-inboundd %m fprint", qname);
        else
            trace_sys(&g_svclogh, 3, 389, "%s: smtp-inboundd open controlfile=%s: %m", qname, spath);
        code = 550;
    }
    if (flock(fd, LOCK_UN) != 0) {
        trace_sys(&g_svclogh, 3, 412, "%s: smtp-inboundd unlock %m", qname);
        code = 550;
    }
    close(fd);
    return code;
}

}
