/*
 * IPv4 (and later IPv6) address messages of routing netlink: the header
 * that follows the netlink header, the attribute numbers, the lifetime
 * record and the flag bits of an address.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

struct ifaddrmsg {
	u8 ifa_family;
	u8 ifa_prefixlen;
	/* The low 8 bits of the address flags; IFA_FLAGS carries all 32. */
	u8 ifa_flags;
	u8 ifa_scope;
	u32 ifa_index;
};
static_assert(sizeof(struct ifaddrmsg) == 8);
static_assert(offsetof(struct ifaddrmsg, ifa_scope) == 3);
static_assert(offsetof(struct ifaddrmsg, ifa_index) == 4);

enum {
	IFA_UNSPEC,
	IFA_ADDRESS,
	IFA_LOCAL,
	IFA_LABEL,
	IFA_BROADCAST,
	IFA_ANYCAST,
	IFA_CACHEINFO,
	IFA_MULTICAST,
	IFA_FLAGS,
	IFA_RT_PRIORITY,
	IFA_TARGET_NETNSID,
	IFA_PROTO,
	IFA_ATTR_COUNT,
};
#define IFA_MAX (IFA_ATTR_COUNT - 1)
static_assert(IFA_CACHEINFO == 6 && IFA_FLAGS == 8 && IFA_PROTO == 11);

/* Lifetimes in seconds (0xFFFFFFFF infinite) and stamps in hundredths of a second since boot. */
struct ifa_cacheinfo {
	u32 ifa_prefered;
	u32 ifa_valid;
	u32 cstamp;
	u32 tstamp;
};
static_assert(sizeof(struct ifa_cacheinfo) == 16);

/* Address flags. */
#define IFADDR_SECONDARY 0x01
#define IFADDR_DEPRECATED 0x20
#define IFADDR_PERMANENT 0x80
#define IFADDR_NOPREFIXROUTE 0x200
#define IFADDR_MCAUTOJOIN 0x400
/* Flags only IPv6 addresses carry; cleared, with secondary, when an IPv4 address goes in. */
#define IFADDR_IPV6_ONLY_MASK 0x95E
