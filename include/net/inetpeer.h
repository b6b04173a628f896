/*
 * Peer records (net/ipv4/inetpeer.cpp): state kept per remote address
 * beyond single packets (the ICMP and redirect token buckets, the
 * reassembly counter), in a red-black tree per namespace and per IPv6
 * table, reclaimed by age. Readers walk the tree under RCU, falling back
 * to the lock when a writer moved it; records are freed a grace period
 * after their last reference.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/rbtree.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>

/* The key: compared as two (IPv4) or four (IPv6) unsigned 32-bit words. */
struct inetpeer_addr {
	union {
		struct {
			__be32 addr;
			/* The interface index of the layer-3 master the address lives behind. */
			int vif;
		} a4;
		struct in6_addr a6;
		u32 key[4];
	};
	u16 family;
};
static_assert(sizeof(struct inetpeer_addr) == 20);

/* A route metric array: metric n at index n - 1, the lock word first. */
#define INETPEER_METRICS 17
/* The lock word of a new record's metrics. */
#define INETPEER_METRICS_NEW (~(u32)0)

struct inet_peer {
	struct rb_node rb_node;
	struct inetpeer_addr daddr;
	/* Last use, in jiffies. */
	u32 dtime;
	u32 metrics[INETPEER_METRICS];
	unsigned long rate_tokens;
	unsigned long n_redirects;
	unsigned long rate_last;
	/* Reassembly's fragment counter. */
	atomic_t rid;
	struct callback_head rcu;
	/* The tree holds one reference. */
	refcount_t refcnt;
};
static_assert(offsetof(struct inet_peer, daddr) == 12 && offsetof(struct inet_peer, dtime) == 32);
static_assert(offsetof(struct inet_peer, rate_tokens) == 36 + 4 * INETPEER_METRICS);
static_assert(offsetof(struct inet_peer, refcnt) == offsetof(struct inet_peer, rcu) + sizeof(struct callback_head));

struct inet_peer_base {
	struct rb_root rb_root;
	seqlock_t lock;
	int total;
};

/* Reclaim settings: the record count above which idle records go at once, and the age limits in jiffies. */
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

/* Start-up: the threshold from the memory size and the records' cache. */
/* The peer threshold for a memory size in bytes. */
int inet_peer_threshold_for_ram(u64 bytes);
void inet_peer_setup(void);

void inet_peer_base_init(struct inet_peer_base *base);
/*
 * The record of the key, made when missing; null only when memory is
 * short. Valid in the caller's RCU read section; a caller that keeps it
 * takes a reference.
 */
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr);
/* Drops a reference; the last frees the record after a grace period. */
void inet_putpeer(struct inet_peer *p);
/* Removes every record (the tree's references dropped); total becomes 0. */
void inetpeer_invalidate_tree(struct inet_peer_base *base);
/*
 * The token bucket of ICMP errors and redirects to one host: a burst of
 * six, then one per timeout jiffies. No record: always allowed.
 */
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);

/* The IPv4 record of (address, layer-3 master index). */
static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int vif)
{
	struct inetpeer_addr daddr;

	daddr.a4.addr = v4daddr;
	daddr.a4.vif = vif;
	daddr.family = AF_INET;
	return inet_getpeer(base, &daddr);
}
