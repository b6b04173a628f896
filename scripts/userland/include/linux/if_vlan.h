/*
 * The attributes of the "vlan" link kind inside a link message's link
 * information, and its flags attribute's record, under the names the run
 * image's network tools use. The numbers and layout are the kernel's own
 * (include/uapi/if_vlan.h); tests/usr/ulib_layout_check.cpp holds the two
 * together.
 */
#ifndef ZELVO_USERLAND_IF_VLAN_H
#define ZELVO_USERLAND_IF_VLAN_H

#include <linux/types.h>

enum {
	IFLA_VLAN_UNSPEC,
	IFLA_VLAN_ID,
	IFLA_VLAN_FLAGS,
	IFLA_VLAN_EGRESS_QOS,
	IFLA_VLAN_INGRESS_QOS,
	IFLA_VLAN_PROTOCOL,
	__IFLA_VLAN_MAX,
};
#define IFLA_VLAN_MAX (__IFLA_VLAN_MAX - 1)

/* The flags to set, then which of them to change. */
struct ifla_vlan_flags {
	__u32 flags;
	__u32 mask;
};

#endif
