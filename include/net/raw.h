/*
 * Raw IPv4 sockets (net/ipv4/raw.cpp): whole datagrams of one protocol
 * number, sent and received with their IPv4 header. Sockets sit in a
 * table keyed by protocol that IPv6 raw sockets share in form.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <net/inet_sock.h>
#include <uapi/icmp.h>

struct sk_buff;
struct sock;
struct net_namespace;
struct seq_file;

#define RAW_HTABLE_LOG 8
#define RAW_HTABLE_SIZE (1u << RAW_HTABLE_LOG)

struct raw_hashinfo {
	spinlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

/* The bucket of a protocol's sockets in a namespace. */
u32 raw_hashfunc(const struct net_namespace *net, u32 proto);

struct raw_sock {
	struct inet_sock inet;
	/* Bit n set: received ICMP messages of type n (below 32) are hidden. */
	struct icmp_filter filter;
	/* The multicast routing table the routing ioctls ask (0: the default). */
	u32 ipmr_table;
};
static inline struct raw_sock *raw_sk(const struct sock *sk) { return (struct raw_sock *)sk; }

extern struct raw_hashinfo raw_v4_hashinfo;
extern struct proto raw_prot;

void raw_hashinfo_init(struct raw_hashinfo *hashinfo);
int raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);

bool raw_v4_match(struct net_namespace *net, const struct sock *sk, unsigned short num, __be32 raddr,
		  __be32 laddr, int dif, int sdif);
/* An ICMP error about a datagram of protocol (data at the quoted IPv4 header) to every matching socket. */
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
int raw_abort(struct sock *sk, int err);

/* Start-up and the /proc/net/raw file. */
void raw_init(void);
int raw_proc_init(void);
void raw_proc_exit(void);

/* The /proc iterator over a table given as the entry's data (IPv6 uses it too). */
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);
