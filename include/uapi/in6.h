/* IPv6 addresses and socket addresses, as user space passes them. */
#pragma once

#include <zelvo/types.h>

struct in6_addr {
	union {
		u8 u6_addr8[16];
		__be16 u6_addr16[8];
		__be32 u6_addr32[4];
	} in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

struct sockaddr_in6 {
	unsigned short sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	struct in6_addr sin6_addr;
	u32 sin6_scope_id;
};

static_assert(sizeof(struct sockaddr_in6) == 28);
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8);

/* The level of IPv6 socket options and control messages. */
#define SOL_IPV6 41

/* Packet info (RFC 3542): a source or arrival address with its interface. */
struct in6_pktinfo {
	struct in6_addr ipi6_addr;
	int ipi6_ifindex;
};
static_assert(sizeof(struct in6_pktinfo) == 20);

/* A group to join or leave (RFC 3493), with the interface (0: chosen by route). */
struct ipv6_mreq {
	struct in6_addr ipv6mr_multiaddr;
	int ipv6mr_interface;
};
static_assert(sizeof(struct ipv6_mreq) == 20);

/* A protocol-independent group request (RFC 3678): interface, then a 128-byte socket address. */
struct group_req {
	u32 gr_interface;
	u16 gr_group_family;
	u8 gr_group_data[126];
};
static_assert(sizeof(struct group_req) == 132);

/* The path MTU toward an address (RFC 3542), as notices and IPV6_PATHMTU carry it. */
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	u32 ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32);

/* A request of IPV6_FLOWLABEL_REQUEST; a get may carry ancillary data behind it. */
struct ipv6_flowlabel_request {
	struct in6_addr dst;
	__be32 label;
	u8 action;
	u8 share;
	u16 flags;
	/* Seconds. */
	u16 expires;
	u16 linger;
	u32 pad;
};
static_assert(sizeof(struct ipv6_flowlabel_request) == 32);
static_assert(__builtin_offsetof(struct ipv6_flowlabel_request, action) == 20 &&
	      __builtin_offsetof(struct ipv6_flowlabel_request, expires) == 24);

/* Actions, flags and sharing modes of a flow-label request. */
#define IPV6_FL_A_TAKE 0
#define IPV6_FL_A_DROP 1
#define IPV6_FL_A_EXTEND 2
#define IPV6_FL_F_NEW 1
#define IPV6_FL_F_SOLE 2
#define IPV6_FL_F_REFLECT 4
#define IPV6_FL_F_PEER 8
#define IPV6_FL_S_NONE 0
#define IPV6_FL_S_SOLE 1
#define IPV6_FL_S_PROC 2
#define IPV6_FL_S_UID 3
#define IPV6_FL_S_ALL 255

/* Socket options of level 41; receive and send control messages share their numbers. */
#define IPV6_CONVERT_TO_V4 1
#define IPV6_RFC2292_PKTINFO 2
#define IPV6_RFC2292_HOPOPTS 3
#define IPV6_RFC2292_DSTOPTS 4
#define IPV6_RFC2292_RTHDR 5
#define IPV6_RFC2292_PKTOPTIONS 6
#define IPV6_RFC2292_HOPLIMIT 8
#define IPV6_FLOW_INFO 11
#define IPV6_UNICAST_HOPS 16
#define IPV6_MULTICAST_IF 17
#define IPV6_MULTICAST_HOPS 18
#define IPV6_MULTICAST_LOOP 19
#define IPV6_JOIN_GROUP 20
#define IPV6_LEAVE_GROUP 21
#define IPV6_RA_CONTROL 22
#define IPV6_PMTU_MODE 23
#define IPV6_FRAG_MTU 24
#define IPV6_ERROR_QUEUE 25
#define IPV6_V6ONLY 26
#define IPV6_ANYCAST_JOIN 27
#define IPV6_ANYCAST_LEAVE 28
#define IPV6_MCAST_ALL_GROUPS 29
#define IPV6_RA_ISOLATE 30
#define IPV6_ERROR_QUEUE_EXT 31
#define IPV6_FLOWLABEL_REQUEST 32
#define IPV6_SEND_FLOWINFO 33
#define IPV6_IPSEC_SOCK_POLICY 34
#define IPV6_XFRM_SOCK_POLICY 35
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_SOURCE_FILTER 48
#define IPV6_RECVPKTINFO 49
#define IPV6_PKTINFO 50
#define IPV6_RECVHOPLIMIT 51
/* The hop-limit control message (no option of its own). */
#define IPV6_CMSG_HOPLIMIT 52
#define IPV6_RECVHOPOPTS 53
#ifndef IPV6_HOPOPTS
#define IPV6_HOPOPTS 54
#define IPV6_RTHDRDSTOPTS 55
#define IPV6_RTHDR 57
#define IPV6_DSTOPTS 59
#endif
#define IPV6_RECVRTHDR 56
#define IPV6_RECVDSTOPTS 58
#define IPV6_RECVPATHMTU 60
#define IPV6_PATHMTU 61
#define IPV6_DONTFRAG 62
#define IPV6_RECVTCLASS 66
#define IPV6_TCLASS 67
#define IPV6_AUTO_FLOWLABEL 70
#define IPV6_ADDR_PREFERENCES 72
#define IPV6_MIN_HOP_COUNT 73
#define IPV6_RECV_ORIG_DST 74
#define IPV6_TRANSPARENT_PROXY 75
#define IPV6_UNICAST_OIF 76
#define IPV6_RECV_FRAG_SIZE 77
#define IPV6_NONLOCAL_BIND 78
/* The range handed to multicast routing. */
#define IPV6_MROUTE_OPT_FIRST 200
#define IPV6_MROUTE_OPT_LAST 212

/* Bits of IPV6_ADDR_PREFERENCES beside the temporary (0x1) and public (0x2) ones. */
#define IPV6_ADDR_PREF_CAREOF 0x0004
#define IPV6_ADDR_PREF_CGA 0x0008
#define IPV6_ADDR_PREF_SYSDEFAULT 0x0100
#define IPV6_ADDR_PREF_HOME 0x0400
#define IPV6_ADDR_PREF_NONCGA 0x0800
