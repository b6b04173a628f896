/*
 * The tables connection sockets are found through (net/ipv4/inet_hashtables.cpp):
 * established, listening, bind and address-bind hashes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <net/sock.h>
#include <net/inet_sock.h>

struct kmem_cache;
struct sk_buff;
struct inet_timewait_sock;
struct inet_tw_row;

/*
 * End-marker chains: a chain's last link holds (value << 1) | 1, where the
 * value names the bucket. A lockless reader that ends on a marker of
 * another bucket followed a socket that moved, and walks again.
 */
struct hlist_nulls_head {
	struct hlist_node *first;
};

static inline bool is_a_nulls(const struct hlist_node *p) { return (uintptr_t)p & 1; }
static inline unsigned long get_nulls_value(const struct hlist_node *p) { return (uintptr_t)p >> 1; }
static inline struct hlist_node *nulls_marker(unsigned long value) { return (struct hlist_node *)((value << 1) | 1); }
static inline void INIT_HLIST_NULLS_HEAD(struct hlist_nulls_head *h, unsigned long value) { h->first = nulls_marker(value); }
static inline bool hlist_nulls_empty(const struct hlist_nulls_head *h) { return is_a_nulls(READ_ONCE(h->first)); }

static inline void hlist_nulls_add_head_rcu(struct hlist_node *n, struct hlist_nulls_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	if (!is_a_nulls(first))
		first->pprev = &n->next;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

static inline void hlist_nulls_add_tail_rcu(struct hlist_node *n, struct hlist_nulls_head *h)
{
	struct hlist_node **pp = &h->first;

	while (!is_a_nulls(*pp))
		pp = &(*pp)->next;
	n->next = *pp;
	n->pprev = pp;
	__atomic_store_n(pp, n, __ATOMIC_RELEASE);
}

/* Unlinks n; its own link stays, so a reader standing on it walks on. */
static inline void hlist_nulls_del_init_rcu(struct hlist_node *n)
{
	if (!n->pprev)
		return;
	struct hlist_node *next = n->next;
	WRITE_ONCE(*n->pprev, next);
	if (!is_a_nulls(next))
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

#define sk_nulls_for_each(sk, pos, head)                                                                               \
	for (pos = READ_ONCE((head)->first);                                                                           \
	     !is_a_nulls(pos) && ((sk = container_of(pos, struct sock, skc_node)), true); pos = READ_ONCE(pos->next))

#define sk_for_each_bound(sk, head) hlist_for_each_entry(sk, head, skc_bind_node)
#define sk_for_each_bound_bhash2(sk, head) hlist_for_each_entry(sk, head, sk_bind2_node)
#define inet_bind_bucket_for_each(tb, head) hlist_for_each_entry(tb, head, node)

/* Address reuse settings of skc_reuse: allowed, and forced by repair mode. */
#define SK_CAN_REUSE 1
#define SK_FORCE_REUSE 2

/* Connect's port choice: counters indexed by a hash of the destination. */
#define INET_TABLE_PERTURB_SIZE 65536
extern u32 *inet_connect_perturb;

/* The listening chains' markers start here, so a walk can tell the two kinds apart. */
#define LISTENING_NULLS_BASE (1U << 29)

/* A port of a namespace and layer-3 domain, with the fast-reuse summary of its owners. */
struct inet_bind_bucket {
	struct net_namespace *ib_net;
	int l3mdev;
	unsigned short port;
	signed char fast_reuse;
	signed char fast_reuseport;
	kuid_t fast_uid;
	struct in6_addr fast_rcv_saddr6;
	__be32 fast_rcv_saddr;
	unsigned short fast_family;
	bool fast_v6only;
	struct hlist_node node;
	struct hlist_head owners;
};

/* A port and local address of a namespace and layer-3 domain. */
struct inet_bind2_bucket {
	struct net_namespace *ib_net;
	int l3mdev;
	unsigned short port;
	unsigned short family;
	union {
		struct in6_addr v6_rcv_saddr;
		__be32 rcv_saddr;
	};
	struct hlist_node node;
	struct hlist_head owners;
	struct hlist_head tw_owners;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_nulls_head nulls_head;
};

struct inet_ehash_bucket {
	struct hlist_nulls_head chain;
};

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;
	struct kmem_cache *bind_bucket_cachep;
	struct inet_bind_hashbucket *bhash;
	struct kmem_cache *bind2_bucket_cachep;
	struct inet_bind_hashbucket *bhash2;
	unsigned int bhash_size;
	unsigned int lhash2_mask;
	struct inet_listen_hashbucket *lhash2;
	bool pernet;
};

/* TCP's global tables (net/ipv4/tcp_ipv4.cpp). */
extern struct inet_hashinfo tcp_hashinfo;

/* The tables a socket's namespace uses (TCP's). */
struct inet_hashinfo *tcp_or_dccp_get_hashinfo(const struct sock *sk);

/* ---- Hashes ---- */
u32 inet_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport);
static inline u32 inet_bhashfn(const struct net_namespace *net, u16 port, u32 bhash_size)
{
	return (port + net->hash_salt) & (bhash_size - 1);
}
u32 inet_portaddr_hash6(const struct net_namespace *net, const struct in6_addr *addr, unsigned int port);
struct inet_bind_hashbucket *inet_bhashfn_portaddr(const struct inet_hashinfo *hinfo, const struct sock *sk,
						   const struct net_namespace *net, unsigned short port);
struct inet_listen_hashbucket *inet_lhash2_bucket(const struct inet_hashinfo *h, u32 hash);

/* ---- Buckets ---- */
struct inet_bind_bucket *inet_bind_bucket_new(struct kmem_cache *cachep, struct net_namespace *net,
					      struct inet_bind_hashbucket *head, unsigned short snum, int l3mdev);
void inet_bind_bucket_release(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
bool inet_bind_bucket_matches(const struct inet_bind_bucket *tb, const struct net_namespace *net,
			      unsigned short port, int l3mdev);
struct inet_bind2_bucket *inet_bind2_bucket_new(struct kmem_cache *cachep, struct net_namespace *net,
						struct inet_bind_hashbucket *head, struct inet_bind_bucket *tb,
						const struct sock *sk);
void inet_bind2_bucket_release(struct kmem_cache *cachep, struct inet_bind2_bucket *tb2);
bool inet_bind2_addr_matches(const struct inet_bind2_bucket *tb2, const struct sock *sk);
struct inet_bind2_bucket *inet_bind2_lookup(struct inet_hashinfo *hinfo, const struct net_namespace *net,
					    unsigned short port, int l3mdev, const struct sock *sk);
bool inet_bind2_any_matches(const struct inet_bind2_bucket *tb, const struct net_namespace *net,
			    unsigned short port, int l3mdev, const struct sock *sk);
struct inet_bind_hashbucket *inet_bind2_any_bucket(const struct sock *sk, const struct net_namespace *net,
						   unsigned short port);
void inet_bind_attach(struct sock *sk, struct inet_bind_bucket *tb, struct inet_bind2_bucket *tb2, unsigned short port);

/* The layer-3 domain of a bind: the master of the bound device, or 0 when "tcp_l3mdev_accept" is on. */
int inet_sk_bound_l3mdev(const struct sock *sk);

/* ---- Sockets in the tables ---- */
/* Releases the socket's local port: it leaves its bind buckets. */
void inet_put_port(struct sock *sk);
/* A child shares (or gets) its listener's port buckets: 0, -ENOENT or -ENOMEM. */
int __inet_inherit_port(const struct sock *sk, struct sock *child);
/* Clears the socket's source address, moving it to the wildcard's address bucket. */
void inet_bhash2_reset_saddr(struct sock *sk);
/* Moves the socket to the address bucket of its new source address: 0 or -ENOMEM. */
int inet_bhash2_update_saddr(struct sock *sk, void *saddr, int family);
bool inet_ehash_insert_sk(struct sock *sk, struct sock *osk, bool *found_dup_sk);
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup_sk);
int __inet_hash(struct sock *sk, struct sock *osk);
int inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);

/* ---- Lookups ---- */
/* Whether sk matches a packet from (saddr, sport) to (daddr, dport) on device dif (master sdif). */
bool inet_match(const struct net_namespace *net, const struct sock *sk, __be32 saddr, __be16 sport, __be32 daddr,
		u16 dport, int dif, int sdif);
struct sock *__inet_lookup_established(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
				       __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, int dif, int sdif);
struct sock *__inet_lookup_listener(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
				    struct sk_buff *skb, int doff, __be32 saddr, __be16 sport, __be32 daddr, u16 hnum,
				    int dif, int sdif);
struct sock *inet_lookup_reuseport(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb, int doff,
				   __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum);

/*
 * Socket-lookup programs of a namespace choose the socket of a new
 * connection or datagram before the tables are searched.
 */
struct bpf_sk_lookup_kern;
/*
 * Runs the namespace's programs in order on ctx: false when none is
 * attached. Otherwise *sk is the last passing program's choice, null when
 * none chose and all passed, or ERR_PTR(-ECONNREFUSED) when none chose and
 * one dropped; *no_reuseport is the choosing program's wish.
 */
bool bpf_sk_lookup_run_progs(const struct net_namespace *net, struct bpf_sk_lookup_kern *ctx, struct sock **sk,
			     bool *no_reuseport);
/* The IPv4 run: the context of a packet from (saddr, sport) to (daddr, dport) arriving on ifindex. */
bool inet_sk_lookup_run_progs(const struct net_namespace *net, int protocol, __be32 saddr, __be16 sport,
			      __be32 daddr, u16 dport, int ifindex, struct sock **sk, bool *no_reuseport);
typedef u32 (*inet_ehashfn_t)(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr,
			      __be16 fport);
/*
 * What the programs chose, replaced by its port-reuse group's choice
 * (hashed with ehashfn) unless they asked for none: null when nothing ran
 * or nothing was chosen, an error pointer for a refusal.
 */
struct sock *inet_lookup_run_sk_lookup(const struct net_namespace *net, int protocol, struct sk_buff *skb, int doff,
				       __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, int dif,
				       inet_ehashfn_t ehashfn);

/* ---- Connect-time port choice ---- */
/* Chooses the connecting socket's port (when it has none) and hashes it: 0, -EADDRNOTAVAIL or -ENOMEM. */
int inet_hash_connect(struct inet_tw_row *death_row, struct sock *sk);
int __inet_hash_connect(struct inet_tw_row *death_row, struct sock *sk, u64 port_offset,
			int (*check_established)(struct inet_tw_row *, struct sock *, __u16,
						 struct inet_timewait_sock **));
int inet_check_established_unique(struct inet_tw_row *death_row, struct sock *sk, __u16 lport,
				  struct inet_timewait_sock **twp);

/* ---- Table sets ---- */
struct inet_hashinfo *inet_pernet_hashinfo_alloc(struct inet_hashinfo *hashinfo, unsigned int ehash_entries);
void inet_pernet_hashinfo_free(struct inet_hashinfo *hashinfo);
int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo);
int inet_hashinfo2_init_mod(struct inet_hashinfo *h);
void inet_hashinfo_listen_init(struct inet_hashinfo *h, const char *name, unsigned long numentries, int scale,
			       unsigned long low_limit, unsigned long high_limit);

/* Drops a reference to a full, request or TIME_WAIT socket, freeing it by its kind on the last. */
void sock_gen_put(struct sock *sk);
void sock_edemux(struct sk_buff *skb);
