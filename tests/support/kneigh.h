/*
 * Neighbour-table fixtures: a table of 4-byte keys (registered in slot 0
 * as family 2, hashed as IPv4 keys are) whose solicit and error-report
 * hooks record what they were given, and Ethernet devices whose transmit
 * records each frame's bytes. The test clock drives the entries' timers.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <net/neighbour.h>

struct neigh_probe_seen {
	struct neighbour *n;
	unsigned long at;
	// The packet the probe was built from (its mark), 0 without one.
	u32 mark;
};
struct neigh_error_seen {
	struct neighbour *n;
	u32 mark;
};

struct neigh_fixture {
	struct neigh_table tbl;
	std::vector<neigh_probe_seen> probes;
	std::vector<neigh_error_seen> errors;
	// Proxy packets handed back for re-processing (marks), and proxy entries destroyed.
	std::vector<u32> redone;
	int proxy_destroyed = 0;
	// Called from the table constructor when set.
	int (*on_construct)(struct neighbour *n) = nullptr;
};

/* What the fixtures need booted (the VFS, /proc and routing netlink among it), once per program. */
void neigh_fixture_boot();
/* The table, started in slot 0 (the fixture is static: the table's work items point into it). */
struct neigh_fixture *neigh_fixture_start(unsigned int key_len = 4);
/* Clears the table and its slot; entries still held are reported by the table. */
void neigh_fixture_stop(struct neigh_fixture *fx);
/* The time the table's entries are compared against, relative to when the table started. */
unsigned long neigh_fixture_jiffies(const struct neigh_fixture *fx);

struct neigh_eth {
	struct net_device *dev;
	std::vector<std::vector<u8>> frames;
};

/* A registered, open Ethernet device with address 02:00:00:00:00:<last>. */
struct neigh_eth *neigh_eth_create(const char *name, u8 last);
void neigh_eth_destroy(struct neigh_eth *e);
/* A packet of payload bytes whose network header is at its data, protocol 0x0800, mark id. */
struct sk_buff *neigh_eth_packet(struct neigh_eth *e, u32 id, unsigned int payload = 64);
