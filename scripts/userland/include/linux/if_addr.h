/*
 * Address messages as the run image's network tools read and write them:
 * the 8-byte header, the attributes, the lifetimes and the address flags,
 * under the names those tools use. The numbers and layouts are the
 * kernel's own (include/uapi/ifaddr.h and the IPv6 address flags);
 * tests/usr/ulib_layout_check.cpp holds the two together.
 */
#ifndef ZELVO_USERLAND_IF_ADDR_H
#define ZELVO_USERLAND_IF_ADDR_H

#include <linux/types.h>
#include <linux/netlink.h>

struct ifaddrmsg {
	__u8 ifa_family;
	__u8 ifa_prefixlen;
	__u8 ifa_flags; /* the low 8 flag bits; IFA_FLAGS carries all */
	__u8 ifa_scope;
	__u32 ifa_index;
};

enum {
	IFA_ADDRESS = 1,
	IFA_LOCAL = 2,
	IFA_LABEL = 3,
	IFA_BROADCAST = 4,
	IFA_ANYCAST = 5,
	IFA_CACHEINFO = 6,
	IFA_FLAGS = 8,
};
#define IFA_MAX 11
#define IFA_RTA(r) ((struct rtattr *)((char *)(r) + NLMSG_ALIGN(sizeof(struct ifaddrmsg))))
#define IFA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct ifaddrmsg))

/* Address flags. */
#define IFA_F_SECONDARY 0x01
#define IFA_F_DADFAILED 0x08
#define IFA_F_DEPRECATED 0x20
#define IFA_F_TENTATIVE 0x40
#define IFA_F_PERMANENT 0x80
#define IFA_F_NOPREFIXROUTE 0x200

/* Lifetimes in seconds (0xFFFFFFFF: for ever), stamps in 1/100 s since boot. */
struct ifa_cacheinfo {
	__u32 ifa_prefered;
	__u32 ifa_valid;
	__u32 cstamp;
	__u32 tstamp;
};

#endif
