/*
 * The numbers of the socket interface that the kernel and user programs
 * share (usr/include/ulib/socket.h includes this file): families, socket
 * types and creation flags, message flags, shutdown directions, the
 * socket level's control messages and their alignment. Self-contained:
 * user programs include it without the kernel's headers.
 */
#pragma once

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17
/* Family numbers 0 to 45 have a slot in the family table. */
#define AF_MAX 46

/* The socket type is the low 4 bits of socket()'s type argument. */
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK 0xf
#define SOCK_NONBLOCK 0x800
#define SOCK_CLOEXEC 0x80000

/* Message flags a program may pass or receive. */
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_CTRUNC 0x8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_ERRQUEUE 0x2000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_BATCH 0x40000
#define MSG_CMSG_CLOEXEC 0x40000000

/* shutdown()'s directions. */
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* Socket-level options and control messages. */
#define SOL_SOCKET 1
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_PIDFD 4
#define SO_TIMESTAMP_OLD 29
#define SO_TIMESTAMPNS_OLD 35
#define SO_MARK 36
#define SO_TIMESTAMPING_OLD 37
#define SO_RXQ_OVFL 40
#define SCM_WIFI_STATUS 41
#define SCM_TIMESTAMPING_OPT_STATS 54
#define SCM_TIMESTAMPING_PKTINFO 58
#define SCM_TXTIME 61
#define SO_TIMESTAMP_NEW 63
#define SO_TIMESTAMPNS_NEW 64
#define SO_TIMESTAMPING_NEW 65

/* A Unix-domain address: the family, then up to this many path bytes. */
#define UNIX_PATH_MAX 108

/* Control messages start at 4-byte boundaries; data follows the header. */
#define CMSG_ALIGN(len) (((len) + 3u) & ~3u)
#define CMSG_LEN(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))
#define CMSG_SPACE(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))
