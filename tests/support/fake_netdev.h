/*
 * A registered device whose driver follows a script: each call of its
 * transmit routine takes the next code of the script (OK once the script
 * is used up), records the packet it took and frees it. Queues are
 * stopped and woken by the test; a transmit timeout is counted with the
 * queue it named and whether every queue was frozen meanwhile. With link
 * settings the ethtool layer reads the speed and duplex the test sets.
 */
#pragma once

#include <deque>
#include <vector>

#include "ktest.h"
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

struct fake_sent {
	u32 id;
	u16 queue;
	int code;
};

struct fake_netdev {
	struct net_device *dev;
	std::deque<int> script;
	std::vector<fake_sent> sent;
	// Stops the packet's queue after each packet taken.
	bool stop_after_send = false;
	unsigned int timeouts = 0;
	unsigned int timeout_queue = ~0u;
	bool frozen_in_timeout = false;
	// What the link settings report (Mbit/s; 0 half, 1 full, 0xff unknown) and the call's result.
	u32 link_speed = 1000;
	u8 link_duplex = 1;
	int link_result = 0;
};

struct fake_netdev_opts {
	unsigned int txqs = 1;
	unsigned int tx_queue_len = 1000;
	// With a transmit-timeout operation, so the watchdog runs.
	bool watchdog = false;
	unsigned short type = 1;
	bool no_queue = false;
	// With the ethtool operation that reports the link settings.
	bool link_settings = false;
};

/* Socket buffers, the device core and the qdisc kinds, once per program. */
void fake_netdev_boot();
/* Allocated and registered (carrier on), not opened; null on failure. */
struct fake_netdev *fake_netdev_create(const char *name, const fake_netdev_opts &opts = {});
/* Closes, unregisters and frees it. */
void fake_netdev_destroy(struct fake_netdev *fd);
/* Opens it under RTNL: the device gets its qdiscs. */
int fake_netdev_open(struct fake_netdev *fd);
void fake_netdev_close(struct fake_netdev *fd);
/* A packet of len bytes for queue, priority prio; id goes in the mark. */
struct sk_buff *fake_skb(struct fake_netdev *fd, u32 id, u16 queue = 0, u32 prio = 0, unsigned int len = 100);
void fake_netdev_stop_queue(struct fake_netdev *fd, unsigned int queue);
/* Clears the stop and schedules the queue's qdisc. */
void fake_netdev_wake_queue(struct fake_netdev *fd, unsigned int queue);
/* Carrier on or off, as a driver's link interrupt sets it. */
void fake_netdev_set_carrier(struct fake_netdev *fd, bool on);
/* Packets the device counts as received and sent. */
void fake_netdev_count(struct fake_netdev *fd, u64 rx_packets, u64 tx_packets);
/* The ids of the packets taken, in order. */
std::vector<u32> fake_sent_ids(const struct fake_netdev *fd);
