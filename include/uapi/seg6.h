/*
 * Segment routing over IPv6 on the wire and in configuration: the routing
 * header of type 4 with its segment list and TLV area, and the generic
 * netlink family "SEG6" that sets the namespace's tunnel source.
 */
#pragma once

#ifdef __cplusplus
#include <zelvo/types.h>
#include <uapi/in6.h>
#endif

#define SEG6_ROUTING_TYPE 4
/* The header carries a keyed-hash TLV. */
#define SEG6_FLAG_KEYED 0x08

/* Fixed part (8 bytes); entry i of the segment list lies at 8 + 16 * i. */
struct seg6_srh {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
	u8 last_entry;
	u8 flags;
	__be16 tag;
	struct in6_addr segments[];
};
static_assert(sizeof(struct seg6_srh) == 8);
static_assert(offsetof(struct seg6_srh, last_entry) == 4);
static_assert(offsetof(struct seg6_srh, tag) == 6);

/* A TLV occupies len + 2 bytes. */
struct seg6_tlv {
	u8 type;
	u8 len;
	u8 data[];
};
static_assert(sizeof(struct seg6_tlv) == 2);

/* The header's whole length in bytes. */
static inline unsigned int seg6_srh_bytes(const struct seg6_srh *srh) { return ((unsigned int)srh->hdrlen + 1) * 8; }

/* Generic netlink family "SEG6". */
#define SEG6_FAMILY_NAME "SEG6"
#define SEG6_FAMILY_VERSION 1

enum {
	SEG6_A_NONE,
	SEG6_A_ADDR = 1,
	SEG6_A_ADDR_LEN = 2,
	SEG6_A_KEY_ID = 3,
	SEG6_A_SECRET = 4,
	SEG6_A_SECRET_LEN = 5,
	SEG6_A_ALGORITHM = 6,
	SEG6_A_KEY_INFO = 7,
	SEG6_A_LAST = 7,
};

enum {
	SEG6_C_NONE,
	SEG6_C_SET_KEY = 1,
	SEG6_C_DUMP_KEYS = 2,
	SEG6_C_SET_SOURCE = 3,
	SEG6_C_GET_SOURCE = 4,
	SEG6_C_LAST = 4,
};
