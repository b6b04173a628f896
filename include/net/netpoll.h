/*
 * Netpoll (net/core/netpoll.cpp): sending UDP datagrams and ready-made
 * packets through a device by polling it with interrupts off, without the
 * queueing disciplines or softirqs. A user describes its endpoint in a
 * netpoll record, attaches it to a device and sends through it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/netdevice.h>
#include <zelvo/refcount.h>
#include <zelvo/semaphore.h>
#include <zelvo/skbuff.h>
#include <zelvo/workqueue.h>

union netpoll_addr {
	__be32 ip;
	u8 in6[16];
	u8 all[16];
};

struct netpoll {
	struct net_device *dev;
	char dev_name[16];
	const char *name;
	union netpoll_addr local_ip, remote_ip;
	bool ipv6;
	u16 local_port, remote_port;
	u8 remote_mac[6];
};

/* A device's netpoll state, from its first attached record to its last. */
struct netpoll_info {
	refcount_t refcnt;
	/* Held while the device is opened or closed, and by polling. */
	struct semaphore dev_lock;
	struct sk_buff_head txq;
	struct delayed_work tx_work;
	struct netpoll *netpoll;
	struct callback_head rcu;
};

/* Seconds setup waits for carrier after opening a device ("netpoll.carrier_timeout"). */
extern unsigned int carrier_timeout;

/* Fills np from "[port]@[ip]/[dev],[port]@ip/[mac]", cutting the text in place: 0 or -1. */
int netpoll_parse_options(struct netpoll *np, char *opt);
void netpoll_print_options(struct netpoll *np);
int netpoll_setup(struct netpoll *np);
/* RTNL held, a device reference held by the caller. */
int __netpoll_setup(struct netpoll *np, struct net_device *ndev);
void netpoll_cleanup(struct netpoll *np);
void __netpoll_cleanup(struct netpoll *np);
void __netpoll_free(struct netpoll *np);
/* 0, or 1 when the device cannot take it (the packet is freed). */
int netpoll_send_skb(struct netpoll *np, struct sk_buff *skb);
/* Interrupts disabled. */
void netpoll_send_udp(struct netpoll *np, const char *msg, int len);
void netpoll_poll_dev(struct net_device *dev);
void netpoll_poll_disable(struct net_device *dev);
void netpoll_poll_enable(struct net_device *dev);
