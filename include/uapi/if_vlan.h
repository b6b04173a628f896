/*
 * The VLAN devices' user interface: the old ioctl's argument record and
 * commands, the device flags, the ioctl naming schemes and the attributes
 * of the "vlan" link kind.
 */
#pragma once

#include <zelvo/types.h>

/* Ioctl commands. */
enum vlan_ioctl_cmds {
	ADD_VLAN_CMD = 0,
	DEL_VLAN_CMD = 1,
	SET_VLAN_INGRESS_PRIORITY_CMD = 2,
	SET_VLAN_EGRESS_PRIORITY_CMD = 3,
	GET_VLAN_INGRESS_PRIORITY_CMD = 4,
	GET_VLAN_EGRESS_PRIORITY_CMD = 5,
	SET_VLAN_NAME_TYPE_CMD = 6,
	SET_VLAN_FLAG_CMD = 7,
	GET_VLAN_REALDEV_NAME_CMD = 8,
	GET_VLAN_VID_CMD = 9,
};

/* Device flags. */
enum vlan_flags {
	VLAN_FLAG_REORDER_HDR = 0x1,
	VLAN_FLAG_GVRP = 0x2,
	VLAN_FLAG_LOOSE_BINDING = 0x4,
	VLAN_FLAG_MVRP = 0x8,
	VLAN_FLAG_BRIDGE_BINDING = 0x10,
};
#define VLAN_FLAGS_ALL 0x1f

/* How the ioctl names a new device. */
enum vlan_name_types {
	VLAN_NAME_TYPE_PLUS_VID = 0,
	VLAN_NAME_TYPE_RAW_PLUS_VID = 1,
	VLAN_NAME_TYPE_PLUS_VID_NO_PAD = 2,
	VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD = 3,
	VLAN_NAME_TYPE_HIGHEST = 4,
};

/* The ioctl's argument, read and written whole. */
struct vlan_ioctl_args {
	s32 cmd;
	char device1[24];
	union {
		char device2[24];
		s32 VID;
		u32 skb_priority;
		u32 name_type;
		u32 bind_type;
		u32 flag;
	} u;
	s16 vlan_qos;
	u16 pad;
};
static_assert(sizeof(struct vlan_ioctl_args) == 56);
static_assert(offsetof(struct vlan_ioctl_args, cmd) == 0 && offsetof(struct vlan_ioctl_args, device1) == 4 &&
	      offsetof(struct vlan_ioctl_args, u) == 28 && offsetof(struct vlan_ioctl_args, vlan_qos) == 52);

/* Attributes inside a "vlan" link's information data. */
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

/* The flags attribute: the values, then which of them to change. */
struct ifla_vlan_flags {
	u32 flags;
	u32 mask;
};
static_assert(sizeof(struct ifla_vlan_flags) == 8);

/* Inside the QoS maps: one mapping per attribute. */
enum {
	IFLA_VLAN_QOS_UNSPEC,
	IFLA_VLAN_QOS_MAPPING,
	__IFLA_VLAN_QOS_MAX,
};
#define IFLA_VLAN_QOS_MAX (__IFLA_VLAN_QOS_MAX - 1)

struct ifla_vlan_qos_mapping {
	u32 from;
	u32 to;
};
static_assert(sizeof(struct ifla_vlan_qos_mapping) == 8);
