/*
 * The test-only link kind "zt": Ethernet devices created, changed and
 * deleted over routing netlink. A device keeps one kind attribute (a
 * number, changed by changelink and reported in its link data), reports
 * a settable count of numbered extended statistics (resumable from any
 * position) and takes per-port data for the ports of a zt master.
 * Family-7 link dumps show its port flags through the default bridge writer.
 * Host tests and the network test images register it; vmzelvo never has it.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;

#define ZT_KIND "zt"

/* Kind attributes (inside the link data). */
enum {
	ZT_A_UNSPEC,
	ZT_A_VALUE,
	ZT_A_COUNT,
};
#define ZT_A_MAX (ZT_A_COUNT - 1)

/* Per-port attributes (inside the port data of a port of a zt master). */
enum {
	ZT_P_UNSPEC,
	ZT_P_WEIGHT,
	ZT_P_COUNT,
};
#define ZT_P_MAX (ZT_P_COUNT - 1)

/* Each extended statistic: a u32 attribute of this type holding its number. */
#define ZT_XSTAT 1

struct zt_priv {
	u32 value;
	unsigned int changelinks;
	/* Extended statistics reported per statistics attribute (own, port). */
	unsigned int xstats;
	/* The port's weight, as set through its master's kind. */
	u32 port_weight;
	/* Takes other devices as ports (add-port and remove-port operations). */
	bool master;
	/* The port flags its family-7 link messages report. */
	u32 port_flags;
};

/* Every port flag the default bridge writer knows; a new device's flags (bits 0, 2 and 9). */
#define ZT_PORT_FLAGS_ALL 0x01004b6fu
#define ZT_PORT_FLAGS_DEFAULT 0x00000205u

/* 0, or -17 when the kind is registered already. */
int zt_link_register(void);
void zt_link_unregister(void);
/* The device's private area when it is a zt device, else null. */
struct zt_priv *zt_priv_of(struct net_device *dev);
