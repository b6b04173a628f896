/*
 * Bridge interfaces shared with user space. The VLAN information flags
 * have the same values in memory and in bridge netlink messages.
 */
#pragma once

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
