// Lookups and insertions of connection-oriented IPv6 sockets in the
// tables they share with IPv4: the established hash, the scored listener
// search, socket-lookup programs and the connect-time port choice.
#include <net/inet6_hashtables.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/secure_seq.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <net/snmp.h>
#include <zelvo/bpf-netns.h>
#include <zelvo/filter.h>
#include <zelvo/jhash.h>
#include <zelvo/once.h>
#include <zelvo/random.h>
#include <net/if_inet6.h>
#include <zelvo/spinlock.h>
#include <zelvo/bottom_half.h>
#include <zelvo/smp.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <uapi/in.h>

/* ---- Hashes ---- */

namespace {

u32 inet6_ehash_secret, ipv6_hash_secret;

void inet6_secrets_draw(void)
{
	get_random_bytes(&inet6_ehash_secret, sizeof(inet6_ehash_secret));
	get_random_bytes(&ipv6_hash_secret, sizeof(ipv6_hash_secret));
}

} // namespace

u32 inet6_ehashfn(const struct net_namespace *net, const struct in6_addr *laddr, u16 lport,
		  const struct in6_addr *faddr, __be16 fport)
{
	DO_ONCE(inet6_secrets_draw);
	u32 lhash = (u32)laddr->s6_addr32[3];
	u32 fhash = jhash2((const u32 *)faddr->s6_addr32, 4, ipv6_hash_secret);
	return jhash_3words(lhash, fhash, ((u32)lport << 16) | ntohs(fport), inet6_ehash_secret + net->hash_salt);
}

bool inet6_match(const struct net_namespace *net, const struct sock *sk, const struct in6_addr *saddr,
		 const struct in6_addr *daddr, __be32 ports, int dif, int sdif)
{
	// Port pair as the socket stores it: foreign port in the high half.
	__be32 sk_ports = ((u32)ntohs(sk->skc_dport) << 16) | sk->skc_num;
	if (sock_net(sk) != net || sk->skc_family != AF_INET6 || sk_ports != ports ||
	    !ipv6_addr_same(&sk->skc_v6_daddr, saddr) || !ipv6_addr_same(&sk->skc_v6_rcv_saddr, daddr))
		return false;
	int bound = sk->skc_bound_dev_if;
	if (bound)
		return bound == dif || bound == sdif;
	return !sdif || READ_ONCE(net->ipv4.inet.sysctl_tcp_l3mdev_accept);
}

/* ---- Established lookup ---- */

struct sock *__inet6_lookup_established(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
					u16 hnum, int dif, int sdif)
{
	__be32 ports = ((u32)ntohs(sport) << 16) | hnum;
	u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
	unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
	const struct hlist_node *node;
	struct sock *sk;

begin:
	sk_nulls_for_each(sk, node, &head->chain) {
		if (sk->skc_hash != hash)
			continue;
		if (!inet6_match(net, sk, saddr, daddr, ports, dif, sdif))
			continue;
		if (!refcount_inc_not_zero(&sk->skc_refcnt))
			return nullptr;
		// The entry may have been freed and reused for another tuple meanwhile.
		if (!inet6_match(net, sk, saddr, daddr, ports, dif, sdif)) {
			sock_gen_put(sk);
			goto begin;
		}
		return sk;
	}
	// The walk ended in another chain's marker: the entry moved, walk again.
	if (get_nulls_value(node) != slot)
		goto begin;
	return nullptr;
}

/* ---- Listener lookup ---- */

struct sock *inet6_lookup_reuseport(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb, int doff,
				    const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
				    unsigned short hnum, inet6_ehashfn_t ehashfn)
{
	if (!sk->skc_reuseport || !rcu_access_pointer(sk->sk_reuseport_cb))
		return nullptr;
	u32 phash = ehashfn(net, daddr, hnum, saddr, sport);
	return reuseport_select_sock(sk, phash, skb, doff);
}

bool inet6_sk_lookup_prog_run(const struct net_namespace *net, int protocol, const struct in6_addr *saddr,
			      __be16 sport, const struct in6_addr *daddr, u16 dport, int ifindex, struct sock **sk,
			      bool *no_reuseport)
{
	struct bpf_sk_lookup_kern ctx = {.family = AF_INET6, .protocol = (u16)protocol, .sport = sport, .dport = dport,
					 .v6 = {saddr, daddr}, .ingress_ifindex = (u32)ifindex};
	return bpf_sk_lookup_run_progs(net, &ctx, sk, no_reuseport);
}

struct sock *inet6_lookup_run_sk_lookup(const struct net_namespace *net, int protocol, struct sk_buff *skb, int doff,
					const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
					u16 hnum, int dif, inet6_ehashfn_t ehashfn)
{
	struct sock *sk = nullptr, *reuse_sk;
	bool no_reuseport;

	if (!inet6_sk_lookup_prog_run(net, protocol, saddr, sport, daddr, hnum, dif, &sk, &no_reuseport))
		return nullptr;
	if (no_reuseport || IS_ERR_OR_NULL(sk))
		return sk;
	reuse_sk = inet6_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, ehashfn);
	return reuse_sk ? reuse_sk : sk;
}

namespace {

int inet6_listener_score(const struct sock *sk, const struct net_namespace *net, unsigned short hnum,
			 const struct in6_addr *daddr, int dif, int sdif)
{
	if (sock_net(sk) != net || sk->skc_num != hnum || sk->skc_family != AF_INET6 ||
	    !ipv6_addr_same(&sk->skc_v6_rcv_saddr, daddr))
		return -1;
	int bound = sk->skc_bound_dev_if;
	if (bound ? !(bound == dif || bound == sdif) : !(!sdif || READ_ONCE(net->ipv4.inet.sysctl_tcp_l3mdev_accept)))
		return -1;
	int score = bound ? 2 : 1;
	if (READ_ONCE(sk->skc_incoming_cpu) == raw_smp_processor_id())
		score++;
	return score;
}

struct sock *inet6_listen_bucket_lookup(const struct net_namespace *net, struct inet_listen_hashbucket *ilb2,
					struct sk_buff *skb, int doff, const struct in6_addr *saddr, __be16 sport,
					const struct in6_addr *daddr, unsigned short hnum, int dif, int sdif)
{
	struct sock *sk, *result = nullptr;
	const struct hlist_node *node;
	int hiscore = 0;

	sk_nulls_for_each(sk, node, &ilb2->nulls_head) {
		int score = inet6_listener_score(sk, net, hnum, daddr, dif, sdif);
		if (score > hiscore) {
			result = inet6_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, inet6_ehashfn);
			if (result)
				return result;
			result = sk;
			hiscore = score;
		}
	}
	return result;
}

} // namespace

struct sock *inet6_lookup_listener(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
				   struct sk_buff *skb, int doff, const struct in6_addr *saddr, __be16 sport,
				   const struct in6_addr *daddr, u16 hnum, int dif, int sdif)
{
	struct sock *result = nullptr;

	if (static_key_enabled(&bpf_sk_lookup_enabled) && hashinfo == net->ipv4.tcp_death_row.hashinfo) {
		result = inet6_lookup_run_sk_lookup(net, IPPROTO_TCP, skb, doff, saddr, sport, daddr, hnum, dif,
						    inet6_ehashfn);
		if (result)
			goto done;
	}
	result = inet6_listen_bucket_lookup(net, inet_lhash2_bucket(hashinfo, inet_portaddr_hash6(net, daddr, hnum)),
					    skb, doff, saddr, sport, daddr, hnum, dif, sdif);
	if (result)
		goto done;
	result = inet6_listen_bucket_lookup(net,
					    inet_lhash2_bucket(hashinfo, inet_portaddr_hash6(net, &in6addr_any, hnum)),
					    skb, doff, saddr, sport, &in6addr_any, hnum, dif, sdif);
done:
	return IS_ERR(result) ? nullptr : result;
}

struct sock *inet6_lookup(const struct net_namespace *net, struct inet_hashinfo *hashinfo, struct sk_buff *skb,
			  int doff, const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
			  __be16 dport, int dif)
{
	struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif, 0);
	if (sk)
		return sk;
	sk = inet6_lookup_listener(net, hashinfo, skb, doff, saddr, sport, daddr, ntohs(dport), dif, 0);
	if (sk && !refcount_inc_not_zero(&sk->skc_refcnt))
		sk = nullptr;
	return sk;
}

/* ---- Insertion ---- */

int inet6_hash(struct sock *sk)
{
	int err = 0;

	if (sk->skc_state != SK_ST_CLOSE)
		err = __inet_hash(sk, nullptr);
	return err;
}

int inet6_ehash_insert_unique(struct inet_tw_row *death_row, struct sock *sk, u16 lport,
			      struct inet_timewait_sock **twp)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	const struct in6_addr *daddr = &sk->skc_v6_rcv_saddr, *saddr = &sk->skc_v6_daddr;
	struct net_namespace *net = sock_net(sk);
	int dif = sk->skc_bound_dev_if;
	int sdif = l3mdev_master_upper_ifindex_by_index_rcu(net, dif);
	__be32 ports = ((u32)ntohs(sk->skc_dport) << 16) | lport;
	u32 hash = inet6_ehashfn(net, daddr, lport, saddr, sk->skc_dport);
	struct inet_ehash_bucket *head = &hinfo->ehash[hash & hinfo->ehash_mask];
	spinlock_t *lock = hinfo->ehash_locks ? &hinfo->ehash_locks[hash & hinfo->ehash_locks_mask] : nullptr;
	struct inet_timewait_sock *tw = nullptr;
	const struct hlist_node *node;
	struct sock *sk2;

	if (lock)
		spin_lock(lock);
	sk_nulls_for_each(sk2, node, &head->chain) {
		if (sk2->skc_hash != hash || !inet6_match(net, sk2, saddr, daddr, ports, dif, sdif))
			continue;
		if (sk2->skc_state == SK_ST_TIME_WAIT) {
			tw = inet_twsk(sk2);
			if (sk->skc_prot->twsk_prot->twsk_unique && sk->skc_prot->twsk_prot->twsk_unique(sk, sk2, twp))
				break;
		}
		if (lock)
			spin_unlock(lock);
		return -EADDRNOTAVAIL;
	}

	sk->skc_num = lport;
	inet_sk(sk)->inet_sport = htons(lport);
	sk->skc_hash = hash;
	WARN_ON(!sk_unhashed(sk));
	hlist_nulls_add_head_rcu(&sk->skc_node, &head->chain);
	if (tw) {
		hlist_nulls_del_init_rcu(&tw->tw_node);
		refcount_dec(&tw->tw_refcnt);
		ext_stats_inc(net, ext_mib::TWRecycled);
	}
	if (lock)
		spin_unlock(lock);
	sock_prot_inuse_add(net, sk->skc_prot, 1);

	if (twp)
		*twp = tw;
	else if (tw)
		inet_twsk_deschedule_put(tw);
	return 0;
}

int inet6_hash_connect(struct inet_tw_row *death_row, struct sock *sk)
{
	u64 port_offset = 0;

	if (!sk->skc_num)
		port_offset = secure_ipv6_port_ephemeral(sk->skc_v6_rcv_saddr.s6_addr32, sk->skc_v6_daddr.s6_addr32,
							 sk->skc_dport);
	return __inet_hash_connect(death_row, sk, port_offset, inet6_ehash_insert_unique);
}
