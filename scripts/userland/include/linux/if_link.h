/*
 * Link messages as the run image's network tools read and write them: the
 * 16-byte header and the link attributes, with the nested link
 * information, under the names those tools use. The numbers and layouts
 * are the kernel's own (include/uapi/rtnetlink.h, if_link.h);
 * tests/usr/ulib_layout_check.cpp holds the two together.
 */
#ifndef ZELVO_USERLAND_IF_LINK_H
#define ZELVO_USERLAND_IF_LINK_H

#include <linux/types.h>
#include <linux/netlink.h>

struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;  /* hardware type */
	int ifi_index;
	unsigned int ifi_flags;
	unsigned int ifi_change;  /* the flags a request changes */
};

/* Link attributes. */
#define IFLA_ADDRESS 1
#define IFLA_BROADCAST 2
#define IFLA_IFNAME 3
#define IFLA_MTU 4
#define IFLA_LINK 5
#define IFLA_QDISC 6
#define IFLA_MASTER 10
#define IFLA_OPERSTATE 16
#define IFLA_LINKMODE 17
#define IFLA_LINKINFO 18
#define IFLA_NET_NS_PID 19
#define IFLA_IFALIAS 20
#define IFLA_VFINFO_LIST 22
#define IFLA_NET_NS_FD 28
#define IFLA_NUM_TX_QUEUES 31
#define IFLA_NUM_RX_QUEUES 32
#define IFLA_MAX 64
#define IFLA_RTA(r) ((struct rtattr *)((char *)(r) + NLMSG_ALIGN(sizeof(struct ifinfomsg))))
#define IFLA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct ifinfomsg))

/* Inside IFLA_LINKINFO: the kind ("bridge", "vlan", ...) and its own attributes. */
#define IFLA_INFO_KIND 1
#define IFLA_INFO_DATA 2

#endif
