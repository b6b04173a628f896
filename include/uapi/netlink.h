/*
 * Netlink wire records: the message header, the attribute header and the
 * socket address. All are in host byte order (big-endian on this system);
 * messages and attributes are padded to multiples of 4 bytes (the flags,
 * types and alignment are in netlink_numbers.h, which user programs
 * include too).
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/netlink_numbers.h>

struct nlattr {
	__u16 nla_len;	/* header and payload, without padding */
	__u16 nla_type; /* attribute number and the two flag bits */
};
static_assert(sizeof(struct nlattr) == 4);
static_assert(offsetof(struct nlattr, nla_type) == 2);

/* The payload of a bit-field attribute: only selected bits of value count. */
struct nla_bitfield32 {
	__u32 value;
	__u32 selector;
};
static_assert(sizeof(struct nla_bitfield32) == 8);

/* The header of every netlink message, in either direction. */
struct nlmsghdr {
	__u32 nlmsg_len;   /* the whole message, this header included */
	__u16 nlmsg_type;  /* for requests, the protocol's command */
	__u16 nlmsg_flags; /* NLM_F_* */
	__u32 nlmsg_seq;   /* chosen by the requester, echoed in answers */
	__u32 nlmsg_pid;   /* the sender's port id in requests, the receiver's in answers */
};
static_assert(sizeof(struct nlmsghdr) == 16);
static_assert(offsetof(struct nlmsghdr, nlmsg_type) == 4);
static_assert(offsetof(struct nlmsghdr, nlmsg_flags) == 6);
static_assert(offsetof(struct nlmsghdr, nlmsg_seq) == 8);
static_assert(offsetof(struct nlmsghdr, nlmsg_pid) == 12);

/* The address of a netlink socket (family 16), host byte order. */
struct netlink_sockaddr {
	unsigned short nl_family;
	unsigned short nl_pad;	/* written as 0 */
	__u32 nl_pid;		/* the port id */
	__u32 nl_groups;	/* bit n - 1 stands for group n (groups 1 to 32) */
};
static_assert(sizeof(struct netlink_sockaddr) == 12);
static_assert(offsetof(struct netlink_sockaddr, nl_pid) == 4);
static_assert(offsetof(struct netlink_sockaddr, nl_groups) == 8);

/* The payload of an acknowledgement (type NLMSG_TYPE_ERROR): the request's
 * result and its header; its payload follows unless NLM_F_ACK_CAPPED. */
struct nlmsg_ack_payload {
	int error;
	struct nlmsghdr msg;
};
static_assert(sizeof(struct nlmsg_ack_payload) == 20);
static_assert(offsetof(struct nlmsg_ack_payload, msg) == 4);
