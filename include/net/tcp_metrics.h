/*
 * What TCP remembers of each path (net/ipv4/tcp_metrics.cpp): per source,
 * destination and namespace the smoothed RTT and its variation, slow-start
 * threshold, window and reordering that earlier connections learned, and
 * a client's Fast Open cookie with its MSS and SYN-loss history.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>
#include <uapi/in6.h>

struct sock;
struct dst_entry;
struct request_sock;
struct net_namespace;

/* A Fast Open cookie: len -1 none (send none), 0 asked for, else its bytes. */
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
struct tcp_fo_cookie {
	s8 len;
	union {
		u8 val[TCP_FASTOPEN_COOKIE_MAX];
		__be32 words[TCP_FASTOPEN_COOKIE_MAX / 4];
	};
	bool exp;
};

/* An address of either family; IPv4 uses the first word. */
struct tcp_metrics_addr {
	union {
		__be32 a4;
		struct in6_addr a6;
	};
	u16 family;
};

/* The stored values, in the order replies number them (from 1). */
enum tcp_metric_index {
	TCP_METRIC_RTT,
	TCP_METRIC_RTTVAR,
	TCP_METRIC_SSTHRESH,
	TCP_METRIC_CWND,
	TCP_METRIC_REORDERING,
	TCP_METRIC_COUNT
};

/* Lock bits: the value follows the route's locked metric and is never learned. */
#define TCP_METRIC_LOCK_RTT 0x1
#define TCP_METRIC_LOCK_RTTVAR 0x2
#define TCP_METRIC_LOCK_SSTHRESH 0x4
#define TCP_METRIC_LOCK_CWND 0x8
#define TCP_METRIC_LOCK_REORDERING 0x10

struct tcp_metrics_entry {
	struct tcp_metrics_entry *next;
	struct net_namespace *net;
	struct tcp_metrics_addr saddr;
	struct tcp_metrics_addr daddr;
	unsigned long stamp;
	u32 lock;
	/* RTT and variation in the socket's smoothed-RTT unit (microseconds x 8). */
	u32 vals[TCP_METRIC_COUNT];
	u16 fo_mss;
	/* The SYN-loss count in bits 15-6, the experimental-option try state in bits 1-0. */
	u16 fo_losses_try;
	unsigned long fo_loss_stamp;
	struct tcp_fo_cookie fo_cookie;
	struct callback_head rcu;
};

static inline u16 tcp_metrics_fo_losses(const struct tcp_metrics_entry *tm) { return tm->fo_losses_try >> 6; }
static inline u8 tcp_metrics_fo_try(const struct tcp_metrics_entry *tm) { return tm->fo_losses_try & 3; }

/* An entry is reloaded from its route once it is an hour old (in jiffies). */
#define TCP_METRICS_TIMEOUT 360000UL
/* A chain walk passing more entries than this reuses the chain's oldest. */
#define TCP_METRICS_RECLAIM_DEPTH 5

/* The shared table: 2^tcp_metrics_hash_log chains, entries of every namespace. */
extern struct tcp_metrics_entry **tcp_metrics_hash;
extern unsigned int tcp_metrics_hash_log;
/* The chain an address pair of net hashes to. */
unsigned int tcp_metrics_bucket(const struct tcp_metrics_addr *daddr, const struct net_namespace *net);

/* Drops every entry of net (freed after a grace period). */
void tcp_metrics_flush_net(struct net_namespace *net);
/* The table's log2 size for a "tcpmhash_entries=" value (0: unset) and the RAM in pages. */
unsigned int tcp_metrics_size_log(unsigned long slots, unsigned long ram_pages);
/* Start-up from TCP's (panics when the table, the namespace operations or the family cannot be made). */
void tcp_metrics_setup(void);
/* A connection that ended well stores what it learned. */
void tcp_metrics_store(struct sock *sk);
/* A new connection takes its threshold, clamp, reordering and RTO from the cache. */
void tcp_metrics_seed(struct sock *sk);
/* Whether the request's peer has an entry with an RTT; false without a route. */
bool tcp_metrics_peer_known(const struct request_sock *req, const struct dst_entry *dst);
/* The client's Fast Open data, read consistently. */
void tcp_fo_cache_read(struct sock *sk, u16 *mss, struct tcp_fo_cookie *cookie);
void tcp_fo_cache_write(struct sock *sk, u16 mss, const struct tcp_fo_cookie *cookie, bool syn_lost, u16 try_exp);

/* The "tcp_metrics" generic netlink family. */
extern struct genl_family tcp_metrics_nl_family;
