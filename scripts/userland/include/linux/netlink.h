/*
 * Netlink as the run image's network tools and device manager speak it:
 * the socket address, the message header, the acknowledgement, the
 * request flags and the walking of a buffer of messages, under the names
 * those tools use. The numbers and layouts are the kernel's own
 * (include/uapi/netlink.h, netlink_numbers.h); tests/usr/ulib_layout_check.cpp
 * holds the two together.
 */
#ifndef ZELVO_USERLAND_NETLINK_H
#define ZELVO_USERLAND_NETLINK_H

#include <linux/types.h>

/* Protocols: routing, and the kernel's device events. */
#define NETLINK_ROUTE 0
#define NETLINK_KOBJECT_UEVENT 15

/* Host byte order; groups: bit n - 1 for group n. */
struct sockaddr_nl {
	unsigned short nl_family;
	unsigned short nl_pad;
	__u32 nl_pid;
	__u32 nl_groups;
};

struct nlmsghdr {
	__u32 nlmsg_len; /* the whole message, this header included */
	__u16 nlmsg_type;
	__u16 nlmsg_flags;
	__u32 nlmsg_seq;
	__u32 nlmsg_pid;
};

/* Request flags; get requests add root and match (a dump), new-object ones the last four. */
#define NLM_F_REQUEST 0x1
#define NLM_F_ACK 0x4
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

/* Control messages: an acknowledgement or error, the end of a dump. */
#define NLMSG_ERROR 2
#define NLMSG_DONE 3

/* The payload of NLMSG_ERROR: 0 or a negative error, and the request's header. */
struct nlmsgerr {
	int error;
	struct nlmsghdr msg;
};

/* Messages follow each other at 4-byte boundaries. */
#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)((char *)(nlh) + NLMSG_HDRLEN))
/* Whether a whole message of its own length starts at nlh within len bytes. */
#define NLMSG_OK(nlh, len)                                                           \
	((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && \
	 (nlh)->nlmsg_len <= (unsigned int)(len))
/* The message after nlh; len drops by what nlh took. */
#define NLMSG_NEXT(nlh, len) \
	((len) -= NLMSG_ALIGN((nlh)->nlmsg_len), (struct nlmsghdr *)((char *)(nlh) + NLMSG_ALIGN((nlh)->nlmsg_len)))
/* The bytes after a payload header of len bytes. */
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE(len))

#endif
