/*
 * httpext.h - the web-module interface of webhostd.
 *
 * A web module is a shared object that webhostd loads on the first request
 * for it and never unloads.  It exports two functions:
 *
 *     BOOL  ModuleInitialize(WEB_VERSION_INFO *vi);  non-zero: accepted
 *     DWORD ModuleMain(WEB_ECB *ecb);                1: header and body sent
 *
 * ModuleInitialize runs once per server process under the module-list lock;
 * ModuleMain runs on the connection thread, for many requests at once.  All
 * callbacks act on the calling thread's connection; memory from MemAlloc
 * and friends lives until the connection ends.  Modules resolve the
 * directory library, logging, LDAP, crypto and thread functions from the
 * server, which exports its symbols.
 */
#ifndef HTTPEXT_H
#define HTTPEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int BOOL;
typedef char *LPSTR;
typedef void *LPVOID;
typedef DWORD *LPDWORD;
typedef unsigned char *LPBYTE;
typedef void *HCONN;
typedef char CHAR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* The version record handed to ModuleInitialize. */
typedef struct WEB_VERSION_INFO {
    DWORD dwExtensionVersion;       /* in: debug flag (0); out: major << 16 | minor */
    CHAR lpszExtensionDesc[256];    /* out: the module's description */
    CHAR lpszFqdn[256];             /* in: this host's name */
    int (*ModuleLoadCB)(void);      /* in: load callback (does nothing) */
    CHAR lpszDefaultDomain[256];    /* in: the default mail domain */
} WEB_VERSION_INFO;

/* The control block of one request handed to ModuleMain. */
typedef struct WEB_ECB {
    DWORD dwVersion;                /* not filled (0) */
    HCONN ConnID;                   /* the connection (callbacks ignore it) */
    DWORD dwHttpStatusCode;         /* not filled (0) */
    LPSTR lpszMethod;               /* request method */
    LPSTR lpszQueryString;          /* query string as received, "" when none */
    LPSTR lpszPathInfo;             /* resolved filesystem path of the module */
    LPSTR lpszPathTranslated;       /* not filled (NULL) */
    DWORD cbTotalBytes;             /* Content-Length, 0 when absent */
    DWORD cbAvailable;              /* body bytes received with the header */
    LPBYTE lpbData;                 /* those bytes, NUL-terminated */
    LPSTR lpszContentType;          /* not filled (NULL): use GetServerVariable */
    BOOL (*GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                              LPDWORD lpdwSize);
    BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
    BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERRequest, LPVOID lpvBuffer,
                                  LPDWORD lpdwSize, LPDWORD lpdwDataType);
    LPVOID (*MemAlloc)(DWORD size);
    LPVOID (*MemReAlloc)(LPVOID p, DWORD size);
    void (*MemFree)(LPVOID p);
    LPSTR (*Strdup)(LPSTR s);
    int (*WriteFlush)(void);
} WEB_ECB;

typedef BOOL (*PFN_MODULEINITIALIZE)(WEB_VERSION_INFO *);
typedef DWORD (*PFN_MODULEMAIN)(WEB_ECB *);

#ifdef __cplusplus
}
#endif

#endif
