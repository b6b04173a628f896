/*
 * Bridge interfaces shared with user space. The VLAN information flags
 * have the same values in memory and in bridge netlink messages.
 */
#pragma once

/* The VLAN is (to become) the port VLAN id of its group. */
#define VLINFO_PVID 0x02
/* Frames of this VLAN leave untagged. */
#define VLINFO_UNTAGGED 0x04
