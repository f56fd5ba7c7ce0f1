/*
 * lpframe.h - the frame of one ModuleMain call of listproc.so: the
 * per-thread block TCB, the list lock, the result code and the error line.
 *
 * Only the module itself (listproc.cpp and the posting and command steps)
 * uses these; the list commands bring their own frame.
 */
#ifndef LPFRAME_H
#define LPFRAME_H

#include "listproc.h"
#include "mlmbx.h"

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Per-thread block of the current call, kept under tlskey_listproc. */
typedef struct listproc_lib_tcb {
    MAILMOD_ECB *ecbp;
    ml_mbxtls mbx;      /* tls_mbx_tmp_path, uidvalidity, uid, idx */
    int rcode;          /* 0 none marked, 75 temporary failure */
    char *mlqid;        /* queue name of the last mail handed over, "EOF" none */
} TCB;

extern pthread_key_t tlskey_listproc;

TCB *tcbcreate(MAILMOD_ECB *ecb);
void tcbfree(void);
TCB *tcbget(void);

int fileopen(const char *path, int flags);
int file_lock(MCT *m);
void file_unlock(MCT *m);

void set_rcode(int code);
void setrc_tempfail(void);
int get_rcode(void);
void tmperr_put(const MCT *m);

#ifdef __cplusplus
}
#endif

#endif
