/*
 * The socket records user programs pass, in this system's 32-bit layout:
 * the generic address, the message header of sendmsg and recvmsg, the
 * entries of the multi-message calls, control messages, and the linger and
 * peer-credential option values. The families, types and flags are in
 * socket_numbers.h, which user programs include too.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/uio.h>
#include <uapi/socket_numbers.h>

#ifndef __user
#define __user
#endif

typedef unsigned short sa_family_t;

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16);

/* The most address bytes a call copies in or out (the kernel's storage). */
#define SOCKADDR_STORAGE_BYTES 128

/* The message header of sendmsg and recvmsg as user memory holds it. */
struct user_msg_header {
	void __user *msg_name;
	int msg_namelen;
	struct iovec __user *msg_iov;
	unsigned int msg_iovlen;
	void __user *msg_control;
	unsigned int msg_controllen;
	unsigned int msg_flags;
};
static_assert(sizeof(struct user_msg_header) == 28);
static_assert(offsetof(struct user_msg_header, msg_namelen) == 4);
static_assert(offsetof(struct user_msg_header, msg_iov) == 8);
static_assert(offsetof(struct user_msg_header, msg_iovlen) == 12);
static_assert(offsetof(struct user_msg_header, msg_control) == 16);
static_assert(offsetof(struct user_msg_header, msg_controllen) == 20);
static_assert(offsetof(struct user_msg_header, msg_flags) == 24);

/* One entry of sendmmsg and recvmmsg: the header, then the bytes moved. */
struct user_mmsg_entry {
	struct user_msg_header msg_hdr;
	unsigned int msg_len;
};
static_assert(sizeof(struct user_mmsg_entry) == 32);
static_assert(offsetof(struct user_mmsg_entry, msg_len) == 28);

/* A control message: its length covers the header and the data, unpadded. */
struct cmsghdr {
	u32 cmsg_len;
	int cmsg_level;
	int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 12);
static_assert(offsetof(struct cmsghdr, cmsg_level) == 4);
static_assert(offsetof(struct cmsghdr, cmsg_type) == 8);

/* SO_LINGER's value: on or off, then the seconds a close may wait. */
struct linger {
	int l_onoff;
	int l_linger;
};
static_assert(sizeof(struct linger) == 8);
static_assert(offsetof(struct linger, l_linger) == 4);

/* A peer's credentials (SO_PEERCRED, SCM_CREDENTIALS). */
struct ucred {
	int pid;
	u32 uid;
	u32 gid;
};
static_assert(sizeof(struct ucred) == 12);
static_assert(offsetof(struct ucred, uid) == 4);
static_assert(offsetof(struct ucred, gid) == 8);

/* SO_*TIMEO_OLD's value: 32-bit seconds and microseconds. */
struct sock_timeval_old {
	s32 tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(struct sock_timeval_old) == 8);

/* SO_*TIMEO_NEW's value. */
struct sock_timeval_new {
	s64 tv_sec;
	s64 tv_usec;
};
static_assert(sizeof(struct sock_timeval_new) == 16);

/* SO_TIMESTAMPING's value: the request flags and a hardware-clock index. */
struct so_timestamping {
	int flags;
	int bind_phc;
};
static_assert(sizeof(struct so_timestamping) == 8);

/* SO_TXTIME's value. */
struct sock_txtime {
	s32 clockid;
	u32 flags;
};
static_assert(sizeof(struct sock_txtime) == 8);
#define SOF_TXTIME_DEADLINE_MODE 1
#define SOF_TXTIME_REPORT_ERRORS 2

/* Timestamping request flags. */
#define SOF_TIMESTAMPING_TX_SOFTWARE 0x2
#define SOF_TIMESTAMPING_RX_SOFTWARE 0x8
#define SOF_TIMESTAMPING_SOFTWARE 0x10
#define SOF_TIMESTAMPING_OPT_ID 0x80
#define SOF_TIMESTAMPING_OPT_TSONLY 0x800
#define SOF_TIMESTAMPING_OPT_STATS 0x1000
#define SOF_TIMESTAMPING_BIND_PHC 0x8000
#define SOF_TIMESTAMPING_OPT_ID_TCP 0x10000
#define SOF_TIMESTAMPING_MASK 0x1FFFF
