/*
 * Bridge interfaces shared with user space. The VLAN information flags
 * have the same values in memory and in bridge netlink messages.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

/* The VLAN is (to become) the port VLAN id of its group. */
#define VLINFO_PVID 0x02
/* Frames of this VLAN leave untagged. */
#define VLINFO_UNTAGGED 0x04

/* Bridge attributes nested in LA_AF_SPEC of family-7 link messages. */
enum {
	BRIDGE_SPEC_FLAGS,
	BRIDGE_SPEC_MODE,
};
static_assert(BRIDGE_SPEC_FLAGS == 0 && BRIDGE_SPEC_MODE == 1);

/* Who handles a family-7 link request: the port's bridge master, the device itself. */
#define BRIDGE_FLAGS_MASTER 0x1
#define BRIDGE_FLAGS_SELF 0x2

/* BRIDGE_SPEC_MODE when the bridge has no defined mode. */
#define BRIDGE_MODE_UNDEF 0xffff

/*
 * One record of a bridge's "brforward" file: a station the bridge knows,
 * the port it sits behind (number split in two bytes), whether it is the
 * bridge's own, and its age in centiseconds (host byte order; 0 for
 * static entries).
 */
struct br_forward_record {
	u8 mac_addr[6];
	u8 port_no;
	u8 is_local;
	u32 ageing_timer_value;
	u8 port_hi;
	u8 pad0;
	u16 unused;
};
static_assert(sizeof(struct br_forward_record) == 16);
static_assert(offsetof(struct br_forward_record, port_no) == 6 && offsetof(struct br_forward_record, is_local) == 7 &&
	      offsetof(struct br_forward_record, ageing_timer_value) == 8 &&
	      offsetof(struct br_forward_record, port_hi) == 12 && offsetof(struct br_forward_record, unused) == 14);

/* Attributes nested in a bridge neighbour message's NA_FDB_EXT_ATTRS. */
enum {
	FDB_NOTIFY_UNSPEC,
	FDB_NOTIFY_ATTR,
};
/* Values of FDB_NOTIFY_ATTR: activity tracking on, and the entry inactive. */
#define FDB_NOTIFY_BIT 0x1
#define FDB_NOTIFY_INACTIVE_BIT 0x2

/* Extended neighbour flags of bridge entries: learned on a locked port, not yet authorised. */
#define NTF_EXT_LOCKED 0x2
