/*
 * Socket records as a program of this system passes them (big-endian,
 * 32-bit): addresses, the message header of sendmsg and recvmsg and the
 * entries of the multi-message calls, control messages with their
 * alignment helpers, the I/O vector, and the linger and credential
 * values. Each layout is asserted here; tests/usr/ulib_layout_check.cpp
 * compares them field by field with the kernel's own records.
 */
#pragma once

#include <ulib/types.h>

/* Families, types, flags and control-message alignment: the kernel's own. */
#include "../../../include/uapi/socket_numbers.h"

/* socketcall's call numbers. */
enum {
	SOCKETCALL_SOCKET = 1,
	SOCKETCALL_BIND,
	SOCKETCALL_CONNECT,
	SOCKETCALL_LISTEN,
	SOCKETCALL_ACCEPT,
	SOCKETCALL_GETSOCKNAME,
	SOCKETCALL_GETPEERNAME,
	SOCKETCALL_SOCKETPAIR,
	SOCKETCALL_SEND,
	SOCKETCALL_RECV,
	SOCKETCALL_SENDTO,
	SOCKETCALL_RECVFROM,
	SOCKETCALL_SHUTDOWN,
	SOCKETCALL_SETSOCKOPT,
	SOCKETCALL_GETSOCKOPT,
	SOCKETCALL_SENDMSG,
	SOCKETCALL_RECVMSG,
	SOCKETCALL_ACCEPT4,
	SOCKETCALL_RECVMMSG,
	SOCKETCALL_SENDMMSG,
};

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};
_Static_assert(sizeof(struct sockaddr) == 16, "sockaddr layout");
_Static_assert(offsetof(struct sockaddr, sa_data) == 2, "sockaddr layout");

/* Room for any family's address: the most a call copies in or out. */
struct sockaddr_storage {
	sa_family_t ss_family;
	char ss_data[126];
} __attribute__((aligned(4)));
_Static_assert(sizeof(struct sockaddr_storage) == 128, "sockaddr_storage layout");

struct sockaddr_un {
	sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};
_Static_assert(sizeof(struct sockaddr_un) == 110, "sockaddr_un layout");
_Static_assert(offsetof(struct sockaddr_un, sun_path) == 2, "sockaddr_un layout");

struct iovec {
	void *iov_base;
	size_t iov_len;
};
_Static_assert(sizeof(struct iovec) == 8, "iovec layout");
_Static_assert(offsetof(struct iovec, iov_len) == 4, "iovec layout");

struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	unsigned int msg_iovlen;
	void *msg_control;
	unsigned int msg_controllen;
	unsigned int msg_flags;
};
_Static_assert(sizeof(struct msghdr) == 28, "msghdr layout");
_Static_assert(offsetof(struct msghdr, msg_namelen) == 4, "msghdr layout");
_Static_assert(offsetof(struct msghdr, msg_iov) == 8, "msghdr layout");
_Static_assert(offsetof(struct msghdr, msg_iovlen) == 12, "msghdr layout");
_Static_assert(offsetof(struct msghdr, msg_control) == 16, "msghdr layout");
_Static_assert(offsetof(struct msghdr, msg_controllen) == 20, "msghdr layout");
_Static_assert(offsetof(struct msghdr, msg_flags) == 24, "msghdr layout");

/* One entry of sendmmsg and recvmmsg: msg_len gets the bytes moved. */
struct mmsghdr {
	struct msghdr msg_hdr;
	unsigned int msg_len;
};
_Static_assert(sizeof(struct mmsghdr) == 32, "mmsghdr layout");
_Static_assert(offsetof(struct mmsghdr, msg_len) == 28, "mmsghdr layout");

/* A control message: cmsg_len covers the header and the data, unpadded. */
struct cmsghdr {
	uint32_t cmsg_len;
	int cmsg_level;
	int cmsg_type;
};
_Static_assert(sizeof(struct cmsghdr) == 12, "cmsghdr layout");
_Static_assert(offsetof(struct cmsghdr, cmsg_level) == 4, "cmsghdr layout");
_Static_assert(offsetof(struct cmsghdr, cmsg_type) == 8, "cmsghdr layout");

/* A message's data, after its header. */
#define CMSG_DATA(cmsg) ((unsigned char *)(cmsg) + CMSG_ALIGN(sizeof(struct cmsghdr)))

/* The first message of a header's control buffer, or null. */
static inline struct cmsghdr *cmsg_first(const struct msghdr *msg)
{
	return msg->msg_controllen >= sizeof(struct cmsghdr) ? (struct cmsghdr *)msg->msg_control : NULL;
}

/* The message after cmsg, or null when none whole fits in what is left. */
static inline struct cmsghdr *cmsg_next(const struct msghdr *msg, const struct cmsghdr *cmsg)
{
	const unsigned char *end = (const unsigned char *)msg->msg_control + msg->msg_controllen;
	const unsigned char *next;

	if (cmsg->cmsg_len < sizeof(struct cmsghdr))
		return NULL;
	next = (const unsigned char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len);
	if (next > end || (size_t)(end - next) < sizeof(struct cmsghdr) ||
	    ((const struct cmsghdr *)next)->cmsg_len > (size_t)(end - next))
		return NULL;
	return (struct cmsghdr *)next;
}

#define CMSG_FIRSTHDR(msg) cmsg_first(msg)
#define CMSG_NXTHDR(msg, cmsg) cmsg_next(msg, cmsg)

struct linger {
	int l_onoff;
	int l_linger;
};
_Static_assert(sizeof(struct linger) == 8, "linger layout");
_Static_assert(offsetof(struct linger, l_linger) == 4, "linger layout");

struct ucred {
	pid_t pid;
	uid_t uid;
	gid_t gid;
};
_Static_assert(sizeof(struct ucred) == 12, "ucred layout");
_Static_assert(offsetof(struct ucred, uid) == 4, "ucred layout");
_Static_assert(offsetof(struct ucred, gid) == 8, "ucred layout");
