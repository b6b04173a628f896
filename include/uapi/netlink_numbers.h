/*
 * The numbers of netlink that the kernel and user programs share
 * (usr/include/ulib/netlink.h includes this file): message types, message
 * and attribute flags, the alignment of messages and attributes, and the
 * extended acknowledgement's attributes. Self-contained: user programs
 * include it without the kernel's headers.
 */
#pragma once

/* Messages follow each other at 4-byte boundaries. */
#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))

/* Control message types; below NLMSG_TYPE_MIN_REQUEST none reaches a handler. */
#define NLMSG_TYPE_ERROR 2
#define NLMSG_TYPE_DONE 3
#define NLMSG_TYPE_MIN_REQUEST 16

#define NLM_F_IS_REQUEST 0x1
#define NLM_F_MULTI_MSG 0x2
#define NLM_F_WANT_ACK 0x4
#define NLM_F_WANT_ECHO 0x8
#define NLM_F_DUMP_CHANGED 0x10
/* Get requests: from the root; both bits, a dump. */
#define NLM_F_FROM_ROOT 0x100
#define NLM_F_MATCHING 0x200
#define NLM_F_DUMP_REQ (NLM_F_FROM_ROOT | NLM_F_MATCHING)
/* Acknowledgements: the request's payload is not echoed; attributes follow. */
#define NLM_F_ACK_CAPPED 0x100
#define NLM_F_ACK_HAS_TLVS 0x200
/* New-object requests. */
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

/* The extended-acknowledgement attributes after an error message. */
enum {
	NLERR_ATTR_UNUSED,
	NLERR_ATTR_MSG,
	NLERR_ATTR_OFFSET,
	NLERR_ATTR_COOKIE,
	NLERR_ATTR_POLICY,
	NLERR_ATTR_MISSING_TYPE,
	NLERR_ATTR_MISSING_NEST,
};

/* The payload is itself an attribute stream. */
#define NLA_F_NESTED (1 << 15)
/* The payload is in network byte order. */
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffff)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

/* Netlink socket options and control messages, at their own level. */
#define SOL_NETLINK 270
#define NLSO_JOIN_GROUP 1
#define NLSO_LEAVE_GROUP 2
#define NLSO_GROUP_INFO 3
#define NLSO_BCAST_ERROR 4
#define NLSO_NO_OVERRUN_ERROR 5
#define NLSO_ALL_NSID 8
#define NLSO_MEMBERSHIPS 9
#define NLSO_CAPPED_ACK 10
#define NLSO_EXT_ACK 11
#define NLSO_STRICT_GET 12

/* The user-socket protocol: user programs talk to each other over it. */
#define NETLINK_USER_PROTO 2
/* Uevents: the kernel multicasts them on group 1 (lib/kobject_uevent.cpp). */
#define NETLINK_KOBJECT_UEVENT 15
/* Protocol numbers 0 to 31. */
#define NETLINK_PROTOCOLS 32
