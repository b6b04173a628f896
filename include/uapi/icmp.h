/*
 * ICMP for IPv4 on the wire (big-endian): the 8-byte message header, the
 * timestamp body, the extension structure that errors may carry behind
 * their quote, the interface-identification objects of extended echo,
 * the raw-socket ICMP filter and the report of a queued error's extension.
 * Multi-byte fields stay in network order and are read through the
 * accessors below.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <zelvo/unaligned.h>

/* Message types. */
#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
#define NR_ICMP_TYPES 18
#define ICMP_EXT_ECHO 42
#define ICMP_EXT_ECHOREPLY 43
/* The extended echo reply when the request came over IPv6. */
#define ICMPV6_EXT_ECHO_REPLY 161

/* Destination-unreachable codes. */
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define NR_ICMP_UNREACH 15
/* Time-exceeded codes. */
#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1
/* Extended echo reply codes and status bits. */
#define ICMP_EXT_CODE_OK 0
#define ICMP_EXT_CODE_MAL_QUERY 1
#define ICMP_EXT_CODE_NO_IF 2
#define ICMP_EXT_ECHOREPLY_ACTIVE 4
#define ICMP_EXT_ECHOREPLY_IPV4 2
#define ICMP_EXT_ECHOREPLY_IPV6 1
/* The L bit of an extended echo request's sequence field: probe an interface of this node. */
#define ICMP_EXT_ECHO_LOCAL 1
/* Class types of the interface-identification object. */
#define ICMP_EXT_ECHO_CTYPE_NAME 1
#define ICMP_EXT_ECHO_CTYPE_INDEX 2
#define ICMP_EXT_ECHO_CTYPE_ADDR 3
/* Address families of the address object. */
#define ICMP_AFI_IP 1
#define ICMP_AFI_IP6 2

/* The header in front of every message. */
struct icmp_header {
	u8 type;
	u8 code;
	__sum16 checksum;
	union {
		struct {
			__be16 id;
			__be16 sequence;
		} echo;
		__be32 gateway;
		struct {
			__be16 unused;
			__be16 mtu;
		} frag;
		u8 pointer;
		u8 reserved[4];
	} un;
};
static_assert(sizeof(struct icmp_header) == 8);
static_assert(__builtin_offsetof(struct icmp_header, checksum) == 2);
static_assert(__builtin_offsetof(struct icmp_header, un) == 4);

static inline u16 icmp_hdr_id(const struct icmp_header *h) { return be16_to_cpu(h->un.echo.id); }
static inline u16 icmp_hdr_seq(const struct icmp_header *h) { return be16_to_cpu(h->un.echo.sequence); }
static inline void icmp_hdr_set_id(struct icmp_header *h, u16 v) { h->un.echo.id = cpu_to_be16(v); }
static inline void icmp_hdr_set_seq(struct icmp_header *h, u16 v) { h->un.echo.sequence = cpu_to_be16(v); }
static inline u16 icmp_hdr_mtu(const struct icmp_header *h) { return be16_to_cpu(h->un.frag.mtu); }

/* A timestamp request or reply: the header, then three times in ms since midnight UT. */
struct icmp_timestamp_msg {
	struct icmp_header hdr;
	__be32 originate;
	__be32 receive;
	__be32 transmit;
};
static_assert(sizeof(struct icmp_timestamp_msg) == 20);
static_assert(__builtin_offsetof(struct icmp_timestamp_msg, transmit) == 16);

/* The extension structure's header: version in the top nibble, then a checksum over the structure. */
struct icmp_ext_hdr {
	u8 version_reserved;
	u8 reserved;
	__sum16 checksum;
};
static_assert(sizeof(struct icmp_ext_hdr) == 4);
#define ICMP_EXT_VERSION_2 2
static inline u8 icmp_ext_version(const struct icmp_ext_hdr *h) { return (u8)(h->version_reserved >> 4); }

/* One object of the structure; the length counts these 4 bytes. */
struct icmp_extobj_hdr {
	__be16 length;
	u8 class_num;
	u8 class_type;
};
static_assert(sizeof(struct icmp_extobj_hdr) == 4);
static inline u16 icmp_extobj_len(const struct icmp_extobj_hdr *h) { return be16_to_cpu(h->length); }

/* Identification by address: family, address length, then the address. */
struct icmp_ext_echo_addr_hdr {
	__be16 afi;
	u8 addrlen;
	u8 reserved;
};
static_assert(sizeof(struct icmp_ext_echo_addr_hdr) == 4);
static inline u16 icmp_ext_echo_afi(const struct icmp_ext_echo_addr_hdr *h) { return be16_to_cpu(h->afi); }

/* An extended echo request's data: the structure header and one identification object. */
struct icmp_ext_echo_iio {
	struct icmp_extobj_hdr extobj_hdr;
	union {
		char name[16];
		__be32 ifindex;
		struct {
			struct icmp_ext_echo_addr_hdr ctype3_hdr;
			union {
				__be32 ipv4_addr;
				u8 ipv6_addr[16];
			} ip_addr;
		} addr;
	} ident;
};
static_assert(sizeof(struct icmp_ext_echo_iio) == 24);
/* Identification lengths behind the object header. */
#define ICMP_EXT_IIO_MIN 1
#define ICMP_EXT_IIO_MAX 20
#define ICMP_EXT_IFNAME_MAX 15

/* Raw sockets: level SOL_RAW, option ICMP_FILTER, a 32-bit mask of the types to hide. */
#define SOL_RAW 255
#define ICMP_FILTER 1
struct icmp_filter {
	u32 data;
};
static_assert(sizeof(struct icmp_filter) == 4);

/*
 * Where an error queued on a socket carries an extension structure: its
 * offset from the start of the returned data, and whether it failed its
 * checks. It is the error record's ee_data word.
 */
struct icmp_ext_report {
	u16 len;
	u8 flags;
	u8 reserved;
};
static_assert(sizeof(struct icmp_ext_report) == 4);
#define ICMP_EXT_REPORT_INVALID 1
