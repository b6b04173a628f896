/*
 * UDP sockets and their tables (net/ipv4/udp.cpp). Every bound socket is
 * in two tables: the primary one by local port, the secondary one by port
 * and bound address. The secondary slot links the socket through its
 * common bind node; the common hash word holds the two 16-bit hashes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <net/inet_sock.h>

struct udp_hslot {
	struct hlist_head head;
	int count;
	spinlock_t lock;
};

struct udp_table {
	struct udp_hslot *hash;
	/* mask + 1 slots right behind the primary ones. */
	struct udp_hslot *hash2;
	unsigned int mask;
	unsigned int log;
};

extern struct udp_table udp_table;
extern struct proto udp_prot;
/* "uhash_entries=". */
extern unsigned long uhash_entries;

struct udp_sock : inet_sock {
	/* udp_flags bits. */
	unsigned long udp_flags;
};
static inline struct udp_sock *udp_sk(const struct sock *sk) { return (struct udp_sock *)sk; }

/* The port hash (the local port) and the port-address hash, kept in the common hash word. */
static inline u16 udp_sk_port_hash(const struct sock *sk) { return (u16)sk->skc_hash; }
static inline u16 udp_sk_portaddr_hash(const struct sock *sk) { return (u16)(sk->skc_hash >> 16); }
static inline void udp_sk_set_hashes(struct sock *sk, u16 port_hash, u16 portaddr_hash)
{
	sk->skc_hash = port_hash | (u32)portaddr_hash << 16;
}

static inline struct udp_table *udp_get_table_prot(const struct sock *sk)
{
	struct udp_table *t = (struct udp_table *)sk->skc_prot->h;

	return t ? t : sock_net(sk)->ipv4.inet.udp_table;
}

static inline struct udp_hslot *udp_hashslot(const struct udp_table *table, const struct net_namespace *net,
					     unsigned int num)
{
	return &table->hash[(num + net->hash_salt) & table->mask];
}
static inline struct udp_hslot *udp_hashslot2(const struct udp_table *table, unsigned int hash)
{
	return &table->hash2[hash & table->mask];
}

/* lookup3 of the address word seeded with the namespace's mix, XOR the port. */
u32 ipv4_portaddr_hash(const struct net_namespace *net, __be32 saddr, unsigned int port);
u32 udp_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport);
u32 udp_flow_hashrnd(void);

int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp_v4_get_port(struct sock *sk, unsigned short snum);
int udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_rehash(struct sock *sk, u16 new_hash);
void udp_v4_rehash(struct sock *sk);
struct sock *__udp4_lib_lookup(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
			       __be16 dport, int dif, int sdif, struct udp_table *tbl, struct sk_buff *skb);
struct sock *udp4_lib_lookup(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
			     __be16 dport, int dif);
struct sock *udp4_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport);
int udp_v4_early_demux(struct sk_buff *skb);

int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __udp_disconnect(struct sock *sk, int flags);
int udp_disconnect(struct sock *sk, int flags);
int udp_abort(struct sock *sk, int err);
void udp_lib_close(struct sock *sk, long timeout);

/* The global table at start-up: from "uhash_entries=" or the memory size. */
void udp_table_init(struct udp_table *table, const char *name);
/* Start-up: the table, the per-namespace tables and settings. */
void udp_init(void);
