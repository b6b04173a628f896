/*
 * What the device core needs of the queueing disciplines
 * (net/sched/sch_generic.cpp): the discipline that drops everything,
 * resetting one, and the transmit watchdog.
 */
#pragma once

#include <zelvo/netdevice.h>

struct Qdisc {
	u32 handle;
};

extern struct Qdisc noop_qdisc;

/* Drops what the discipline holds. */
void qdisc_reset(struct Qdisc *qdisc);
/* The device's count of transmit queues in use is about to change. */
void dev_qdisc_change_real_num_tx(struct net_device *dev, unsigned int new_real_tx);
/* Restarts the transmit watchdog of a running device. */
void netdev_watchdog_up(struct net_device *dev);
