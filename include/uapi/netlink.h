/*
 * Netlink attribute wire records. Attributes are in host byte order
 * (big-endian on this system) and padded to multiples of 4 bytes.
 */
#pragma once

#include <zelvo/types.h>

struct nlattr {
	__u16 nla_len;	/* header and payload, without padding */
	__u16 nla_type; /* attribute number and the two flag bits */
};
static_assert(sizeof(struct nlattr) == 4);
static_assert(offsetof(struct nlattr, nla_type) == 2);

/* The payload is itself an attribute stream. */
#define NLA_F_NESTED (1 << 15)
/* The payload is in network byte order. */
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffff)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

/* The payload of a bit-field attribute: only selected bits of value count. */
struct nla_bitfield32 {
	__u32 value;
	__u32 selector;
};
static_assert(sizeof(struct nla_bitfield32) == 8);
