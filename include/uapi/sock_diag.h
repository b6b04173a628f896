/*
 * Socket diagnostics over netlink (protocol NETLINK_SOCK_DIAG): the request
 * types, the family-independent start of every request and the multicast
 * groups that hear of destroyed sockets.
 */
#pragma once

#include <zelvo/types.h>

#define NETLINK_SOCK_DIAG 4

/* Message types: the legacy inet requests, then the family-dispatched ones. */
#define TCPDIAG_GETSOCK 18
#define DCCPDIAG_GETSOCK 19
#define SOCK_DIAG_BY_FAMILY 20
#define SOCK_DESTROY 21

/* The start of every SOCK_DIAG_BY_FAMILY and SOCK_DESTROY payload. */
struct sock_diag_req {
	u8 sdiag_family;
	u8 sdiag_protocol;
};
static_assert(sizeof(struct sock_diag_req) == 2);

/* The memory record of a socket, as 9 words. */
enum {
	SK_MEMINFO_RMEM_ALLOC,
	SK_MEMINFO_RCVBUF,
	SK_MEMINFO_WMEM_ALLOC,
	SK_MEMINFO_SNDBUF,
	SK_MEMINFO_FWD_ALLOC,
	SK_MEMINFO_WMEM_QUEUED,
	SK_MEMINFO_OPTMEM,
	SK_MEMINFO_BACKLOG,
	SK_MEMINFO_DROPS,
	SK_MEMINFO_VARS,
};
static_assert(SK_MEMINFO_VARS == 9);

/* Multicast groups: who hears of a destroyed socket (0: nobody). */
enum sock_diag_group {
	SOCK_DIAG_GRP_NONE,
	SOCK_DIAG_GRP_INET_TCP_DESTROY,
	SOCK_DIAG_GRP_INET_UDP_DESTROY,
	SOCK_DIAG_GRP_INET6_TCP_DESTROY,
	SOCK_DIAG_GRP_INET6_UDP_DESTROY,
};
#define SOCK_DIAG_GROUPS 4

/* A cookie of both words all ones names no socket. */
#define INET_DIAG_NOCOOKIE (~0U)

/* Socket-local storage in diagnostic requests: map descriptors to report. */
enum {
	SK_DIAG_BPF_STORAGE_REQ_NONE,
	SK_DIAG_BPF_STORAGE_REQ_MAP_FD,
};

/* In replies: one nest per value, with its map id and bytes. */
enum {
	SK_DIAG_BPF_STORAGE_REP_NONE,
	SK_DIAG_BPF_STORAGE,
};

enum {
	SK_DIAG_BPF_STORAGE_NONE,
	SK_DIAG_BPF_STORAGE_PAD,
	SK_DIAG_BPF_STORAGE_MAP_ID,
	SK_DIAG_BPF_STORAGE_MAP_VALUE,
};
