// The connection-socket tables: established, listening, bind and
// address-bind hashes, their hash functions, insertion, removal, the two
// lookups, port inheritance and address rebinding.
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/sock_reuseport.h>
#include <net/net_namespace.h>
#include <net/udp.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf-netns.h>
#include <zelvo/filter.h>
#include <net/ipv6.h>
#include <net/l3mdev.h>
#include <net/secure_seq.h>
#include <net/snmp.h>
#include <zelvo/sched.h>
#include <uapi/socket_numbers.h>
#include <uapi/in.h>
#include <zelvo/jhash.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/bottom_half.h>
#include <zelvo/rcupdate.h>
#include <zelvo/smp.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/panic.h>

/* ---- Hashes ---- */

u32 inet_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport)
{
	// One secret is drawn for the whole system; namespaces differ through net->hash_salt, which is
	// added to it. If the secret changed while sockets were hashed, lookups would search the wrong
	// chains.
	static u32 inet_ehash_secret;
	static bool drawn;

	// Drawn on first use: early enough that no socket was hashed with another value.
	if (!drawn) {
		get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret));
		drawn = true;
	}
	// The local port is in host order and the remote one is converted, so both halves of the word
	// are host order. Local port 80 and remote port 50000 give 0x0050c350.
	return jhash_3words((u32)laddr, (u32)faddr, ((u32)lport << 16) | ntohs(fport),
			    inet_ehash_secret + net->hash_salt);
}

// The port is XORed in after the address is hashed, so neighbouring ports on one address land in
// different buckets. A mapped address hashes by its last word alone, the embedded IPv4 address.
u32 inet_portaddr_hash6(const struct net_namespace *net, const struct in6_addr *addr, unsigned int port)
{
	int type = ipv6_addr_type(addr);

	if (type == IPV6_ADDR_ANY)
		return jhash_1word(0, net->hash_salt) ^ port;
	if (type & IPV6_ADDR_MAPPED)
		return jhash_1word((u32)addr->s6_addr32[3], net->hash_salt) ^ port;
	return jhash2((const u32 *)addr->s6_addr32, 4, net->hash_salt) ^ port;
}

// The socket's family picks the address field. It is the local receive address, not the peer's, so
// the result changes whenever that address is rewritten.
static u32 inet_sk_portaddr_hash(const struct net_namespace *net, const struct sock *sk, unsigned int port)
{
	if (sk->skc_family == AF_INET6)
		return inet_portaddr_hash6(net, &sk->skc_v6_rcv_saddr, port);
	return ipv4_portaddr_hash(net, sk->skc_rcv_saddr, port);
}

struct inet_bind_hashbucket *inet_bhashfn_portaddr(const struct inet_hashinfo *hinfo, const struct sock *sk,
						   const struct net_namespace *net, unsigned short port)
{
	// The mask works only because bhash_size is a power of two: with 16 buckets, hash 0x2b gives
	// 0x2b & 15 = 11.
	return &hinfo->bhash2[inet_sk_portaddr_hash(net, sk, port) & (hinfo->bhash_size - 1)];
}

struct inet_listen_hashbucket *inet_lhash2_bucket(const struct inet_hashinfo *h, u32 hash)
{
	return &h->lhash2[hash & h->lhash2_mask];
}

static struct inet_listen_hashbucket *inet_lhash2_bucket_sk(const struct inet_hashinfo *h, const struct sock *sk)
{
	// The bucket follows from the current address and port. A listener must therefore be unhashed
	// before either changes, or inet_unhash would lock a different bucket than the one holding it.
	return inet_lhash2_bucket(h, inet_sk_portaddr_hash(sock_net(sk), sk, sk->skc_num));
}

// An IPv6 socket talking to an IPv4-mapped peer is found by the IPv4 lookup.
static bool inet_sk_is_ipv6(const struct sock *sk)
{
	// The peer address decides, not the local one. An unconnected IPv6 socket has peer ::, which
	// is not mapped, and so counts as IPv6.
	return sk->skc_family == AF_INET6 && !(ipv6_addr_type(&sk->skc_v6_daddr) & IPV6_ADDR_MAPPED);
}

// Takes the local side first and the peer second. __inet_lookup_established passes a packet's
// destination first and source second, so both arrive at the same value.
static u32 inet_sk_ehashfn(const struct sock *sk)
{
	if (inet_sk_is_ipv6(sk))
		return inet6_ehashfn(sock_net(sk), &sk->skc_v6_rcv_saddr, sk->skc_num, &sk->skc_v6_daddr,
				     sk->skc_dport);
	return inet_ehashfn(sock_net(sk), sk->skc_rcv_saddr, sk->skc_num, sk->skc_daddr, sk->skc_dport);
}

int inet_sk_bound_l3mdev(const struct sock *sk)
{
	const struct net_namespace *net = sock_net(sk);

	// With the sysctl on the answer is 0, so the port buckets no longer tell one layer-3 domain
	// from another.
	if (!READ_ONCE(net->ipv4.inet.sysctl_tcp_l3mdev_accept))
		return l3mdev_master_upper_ifindex_by_index_rcu((struct net_namespace *)net, sk->skc_bound_dev_if);
	return 0;
}

/* ---- Buckets ---- */

struct inet_bind_bucket *inet_bind_bucket_new(struct kmem_cache *cachep, struct net_namespace *net,
					      struct inet_bind_hashbucket *head, unsigned short snum, int l3mdev)
{
	// Atomic allocation, because the bind chain's spinlock is held while a bucket is added and
	// sleeping is not allowed there.
	struct inet_bind_bucket *tb = (struct inet_bind_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);

	if (!tb)
		return nullptr;
	memset(tb, 0, sizeof(*tb));
	tb->ib_net = net;
	tb->l3mdev = l3mdev;
	tb->port = snum;
	// Zero is not neutral here: __inet_hash_connect passes over a bucket if either field is 0 or
	// more, and sets both to -1 on the buckets it makes itself.
	tb->fast_reuse = 0;
	tb->fast_reuseport = 0;
	INIT_HLIST_HEAD(&tb->owners);
	hlist_add_head(&tb->node, &head->chain);
	return tb;
}

void inet_bind_bucket_release(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
	// A bucket has no reference count; its owners list is what keeps it alive. Callers unlink
	// their socket first and then call this under the chain's lock. While another owner remains,
	// nothing happens.
	if (hlist_empty(&tb->owners)) {
		__hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

bool inet_bind_bucket_matches(const struct inet_bind_bucket *tb, const struct net_namespace *net,
			      unsigned short port, int l3mdev)
{
	return tb->ib_net == net && tb->port == port && tb->l3mdev == l3mdev;
}

struct inet_bind2_bucket *inet_bind2_bucket_new(struct kmem_cache *cachep, struct net_namespace *net,
						struct inet_bind_hashbucket *head, struct inet_bind_bucket *tb,
						const struct sock *sk)
{
	struct inet_bind2_bucket *tb2 = (struct inet_bind2_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);

	if (!tb2)
		return nullptr;
	memset(tb2, 0, sizeof(*tb2));
	tb2->ib_net = net;
	// Port and device domain are copied from the port bucket, so tb must be settled before this
	// call. The socket supplies only the family and the address.
	tb2->l3mdev = tb->l3mdev;
	tb2->port = tb->port;
	tb2->family = sk->skc_family;
	if (sk->skc_family == AF_INET6)
		tb2->v6_rcv_saddr = sk->skc_v6_rcv_saddr;
	else
		tb2->rcv_saddr = sk->skc_rcv_saddr;
	INIT_HLIST_HEAD(&tb2->owners);
	INIT_HLIST_HEAD(&tb2->tw_owners);
	hlist_add_head(&tb2->node, &head->chain);
	return tb2;
}

void inet_bind2_bucket_release(struct kmem_cache *cachep, struct inet_bind2_bucket *tb2)
{
	// Time-wait owners keep the bucket alive too, so closing the last full socket need not free
	// it.
	if (hlist_empty(&tb2->owners) && hlist_empty(&tb2->tw_owners)) {
		__hlist_del(&tb2->node);
		kmem_cache_free(cachep, tb2);
	}
}

static bool ipv6_addr_v4mapped_of(const struct in6_addr *a, __be32 v4)
{
	// Checks for the form ::ffff:a.b.c.d: two zero words, then 0x0000ffff in network order, then
	// the IPv4 address, which is compared without conversion.
	return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == htonl(0x0000ffff) &&
	       a->s6_addr32[3] == v4;
}

bool inet_bind2_addr_matches(const struct inet_bind2_bucket *tb2, const struct sock *sk)
{
	if (sk->skc_family == tb2->family) {
		if (sk->skc_family == AF_INET6)
			return !memcmp(&tb2->v6_rcv_saddr, &sk->skc_v6_rcv_saddr, sizeof(struct in6_addr));
		return tb2->rcv_saddr == sk->skc_rcv_saddr;
	}
	if (sk->skc_family == AF_INET)
		return ipv6_addr_v4mapped_of(&tb2->v6_rcv_saddr, sk->skc_rcv_saddr);
	return (ipv6_addr_type(&sk->skc_v6_rcv_saddr) & IPV6_ADDR_MAPPED) &&
	       sk->skc_v6_rcv_saddr.s6_addr32[3] == tb2->rcv_saddr;
}

static bool inet_bind2_bucket_match(const struct inet_bind2_bucket *tb2, const struct net_namespace *net,
				    unsigned short port, int l3mdev, const struct sock *sk)
{
	return tb2->ib_net == net && tb2->port == port && tb2->l3mdev == l3mdev && inet_bind2_addr_matches(tb2, sk);
}

struct inet_bind2_bucket *inet_bind2_lookup(struct inet_hashinfo *hinfo, const struct net_namespace *net,
					    unsigned short port, int l3mdev, const struct sock *sk)
{
	// The chain is chosen by the socket's present receive address. When rebinding, the new address
	// has to be stored before this lookup, as __inet_bhash2_update_saddr does. The caller holds
	// the chain's lock.
	struct inet_bind_hashbucket *head = inet_bhashfn_portaddr(hinfo, sk, net, port);
	struct inet_bind2_bucket *bhash2;

	hlist_for_each_entry(bhash2, &head->chain, node) {
		if (inet_bind2_bucket_match(bhash2, net, port, l3mdev, sk))
			return bhash2;
	}
	return nullptr;
}

bool inet_bind2_any_matches(const struct inet_bind2_bucket *tb, const struct net_namespace *net,
			    unsigned short port, int l3mdev, const struct sock *sk)
{
	if (tb->ib_net != net || tb->port != port || tb->l3mdev != l3mdev)
		return false;
	if (tb->family == AF_INET6) {
		if (ipv6_addr_type(&tb->v6_rcv_saddr) == IPV6_ADDR_ANY)
			return true;
		// ::ffff:0.0.0.0 is IPv4's wildcard seen from IPv6.
		return sk->skc_family == AF_INET && ipv6_addr_v4mapped_of(&tb->v6_rcv_saddr, 0);
	}
	return sk->skc_family == AF_INET && tb->rcv_saddr == 0;
}

struct inet_bind_hashbucket *inet_bind2_any_bucket(const struct sock *sk, const struct net_namespace *net,
						   unsigned short port)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	u32 hash;

	// The socket's own address is ignored: this finds the chain for the wildcard of its family,
	// where a bind to every address on the same port is kept.
	if (sk->skc_family == AF_INET6) {
		struct in6_addr any = {};
		hash = inet_portaddr_hash6(net, &any, port);
	} else {
		hash = ipv4_portaddr_hash(net, 0, port);
	}
	return &hinfo->bhash2[hash & (hinfo->bhash_size - 1)];
}

// Links the socket into both buckets and records both pointers; inet_put_port undoes all of it.
// The caller holds both chain locks, since this membership is what stops the buckets from being
// freed.
void inet_bind_attach(struct sock *sk, struct inet_bind_bucket *tb, struct inet_bind2_bucket *tb2, unsigned short port)
{
	sk->skc_num = port;
	hlist_add_head(&sk->skc_bind_node, &tb->owners);
	inet_csk(sk)->icsk_bind_hash = tb;
	hlist_add_head(&sk->sk_bind2_node, &tb2->owners);
	inet_csk(sk)->icsk_bind2_hash = tb2;
}

/* ---- Ports ---- */

void inet_put_port(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	local_bh_disable();
	// Both chains are worked out now because they depend on skc_num, which is set to 0 below.
	struct inet_bind_hashbucket *head =
		&hashinfo->bhash[inet_bhashfn(sock_net(sk), sk->skc_num, hashinfo->bhash_size)];
	struct inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(hashinfo, sk, sock_net(sk), sk->skc_num);

	// The port chain's lock is taken before the address chain's. Inheriting, rebinding and
	// connecting use the same order; reversing it in one place could deadlock.
	spin_lock(&head->lock);
	struct inet_bind_bucket *tb = icsk->icsk_bind_hash;
	// A socket without a port has null bucket pointers, so a second call changes nothing.
	if (tb) {
		__hlist_del(&sk->skc_bind_node);
		INIT_HLIST_NODE(&sk->skc_bind_node);
		icsk->icsk_bind_hash = nullptr;
		sk->skc_num = 0;
		inet_bind_bucket_release(hashinfo->bind_bucket_cachep, tb);
	}
	// The address bucket is handled separately from the port bucket, so either pointer may be null
	// without the other being skipped.
	spin_lock(&head2->lock);
	struct inet_bind2_bucket *tb2 = icsk->icsk_bind2_hash;
	if (tb2) {
		__hlist_del(&sk->sk_bind2_node);
		INIT_HLIST_NODE(&sk->sk_bind2_node);
		icsk->icsk_bind2_hash = nullptr;
		inet_bind2_bucket_release(hashinfo->bind2_bucket_cachep, tb2);
	}
	spin_unlock(&head2->lock);
	spin_unlock(&head->lock);
	local_bh_enable();
}

// Gives an accepted child a place in the bind tables. If the child kept the listener's port it
// shares the listener's port bucket, and its address bucket too when the addresses agree.
// Otherwise the fitting bucket is looked up, and made if there is none. On error the child is
// attached to nothing.
int __inet_inherit_port(const struct sock *sk, struct sock *child)
{
	struct inet_hashinfo *table = tcp_or_dccp_get_hashinfo(sk);
	unsigned short port = ntohs(inet_sk(child)->inet_sport);
	struct net_namespace *net = sock_net(sk);
	bool created_tb = false;
	int l3mdev;

	struct inet_bind_hashbucket *head = &table->bhash[inet_bhashfn(net, port, table->bhash_size)];
	struct inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(table, child, net, port);

	spin_lock(&head->lock);
	spin_lock(&head2->lock);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	struct inet_bind2_bucket *tb2 = inet_csk(sk)->icsk_bind2_hash;
	// The listener holds no bind buckets, as after inet_put_port, so there is nothing to inherit.
	if (!tb || !tb2) {
		spin_unlock(&head2->lock);
		spin_unlock(&head->lock);
		return -ENOENT;
	}
	if (tb->port != port) {
		// A transparent proxy redirected the connection to another port.
		l3mdev = inet_sk_bound_l3mdev(sk);
		// When the walk ends without a break, tb is null, and the test below depends on that.
		hlist_for_each_entry(tb, &head->chain, node) {
			if (inet_bind_bucket_matches(tb, net, port, l3mdev))
				break;
		}
		if (!tb) {
			tb = inet_bind_bucket_new(table->bind_bucket_cachep, net, head, port, l3mdev);
			if (!tb) {
				spin_unlock(&head2->lock);
				spin_unlock(&head->lock);
				return -ENOMEM;
			}
			// Remembered so that a later failure can remove the new bucket. An ownerless one would
			// otherwise stay in the chain.
			created_tb = true;
		}
		inet_bind_bucket_update_fastreuse(tb, child);
		// The listener's address bucket belongs to the listener's port, so it cannot serve the
		// child's.
		tb2 = nullptr;
	} else if (!inet_bind2_bucket_match(tb2, net, port, tb->l3mdev, child)) {
		tb2 = nullptr;
	}
	if (!tb2) {
		tb2 = inet_bind2_lookup(table, net, port, tb->l3mdev, child);
		if (!tb2) {
			tb2 = inet_bind2_bucket_new(table->bind2_bucket_cachep, net, head2, tb, child);
			if (!tb2) {
				if (created_tb)
					inet_bind_bucket_release(table->bind_bucket_cachep, tb);
				spin_unlock(&head2->lock);
				spin_unlock(&head->lock);
				return -ENOMEM;
			}
		}
	}
	inet_bind_attach(child, tb, tb2, port);
	spin_unlock(&head2->lock);
	spin_unlock(&head->lock);
	return 0;
}

// On reset saddr is not read and may be null. For IPv6 only the receive address is written; for
// IPv4 inet_saddr is kept in step with it.
static void inet_set_saddr(struct sock *sk, void *saddr, int family, bool reset)
{
	if (family == AF_INET6) {
		if (reset)
			memset(&sk->skc_v6_rcv_saddr, 0, sizeof(sk->skc_v6_rcv_saddr));
		else
			memcpy(&sk->skc_v6_rcv_saddr, saddr, sizeof(struct in6_addr));
		return;
	}
	if (reset) {
		inet_sk(sk)->inet_saddr = 0;
		sk->skc_rcv_saddr = 0;
	} else {
		inet_sk(sk)->inet_saddr = *(__be32 *)saddr;
		sk->skc_rcv_saddr = *(__be32 *)saddr;
	}
}

static int __inet_bhash2_update_saddr(struct sock *sk, void *saddr, int family, bool reset)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	struct net_namespace *net = sock_net(sk);
	int port = sk->skc_num;

	// Without an address bucket there is nothing to move, so storing the address is enough.
	if (!inet_csk(sk)->icsk_bind2_hash) {
		inet_set_saddr(sk, saddr, family, reset);
		return 0;
	}

	// The spare comes first: without it the socket must not be left half moved.
	struct inet_bind2_bucket *new_tb2 = (struct inet_bind2_bucket *)kmem_cache_alloc(hinfo->bind2_bucket_cachep, GFP_ATOMIC);
	if (!new_tb2) {
		if (reset) {
			// Giving up the port comes before clearing the address, because inet_put_port finds
			// the address chain through the old address. A plain update that fails leaves the
			// socket as it was.
			inet_put_port(sk);
			inet_set_saddr(sk, saddr, family, reset);
		}
		return -ENOMEM;
	}

	struct inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
	// Must be computed before inet_set_saddr; afterwards the same call yields the new address's
	// chain.
	struct inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);

	local_bh_disable();
	spin_lock(&head->lock);
	spin_lock(&head2->lock);
	__hlist_del(&sk->sk_bind2_node);
	INIT_HLIST_NODE(&sk->sk_bind2_node);
	// May free the old address bucket if this was its last owner. The port bucket stays, since the
	// socket is still on that owners list.
	inet_bind2_bucket_release(hinfo->bind2_bucket_cachep, inet_csk(sk)->icsk_bind2_hash);
	// Dropped before the new chain is locked: both addresses can hash to one chain, and taking its
	// lock twice would deadlock. The port chain's lock still covers the gap.
	spin_unlock(&head2->lock);

	inet_set_saddr(sk, saddr, family, reset);
	head2 = inet_bhashfn_portaddr(hinfo, sk, net, port);
	spin_lock(&head2->lock);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	struct inet_bind2_bucket *tb2 = inet_bind2_lookup(hinfo, net, port, tb->l3mdev, sk);
	if (!tb2) {
		// No bucket exists for the new address, so the spare is filled in, just as
		// inet_bind2_bucket_new would do it. Allocating here could fail after the socket had
		// already left its old bucket.
		tb2 = new_tb2;
		memset(tb2, 0, sizeof(*tb2));
		tb2->ib_net = net;
		tb2->l3mdev = tb->l3mdev;
		tb2->port = tb->port;
		tb2->family = sk->skc_family;
		if (sk->skc_family == AF_INET6)
			tb2->v6_rcv_saddr = sk->skc_v6_rcv_saddr;
		else
			tb2->rcv_saddr = sk->skc_rcv_saddr;
		INIT_HLIST_HEAD(&tb2->owners);
		INIT_HLIST_HEAD(&tb2->tw_owners);
		hlist_add_head(&tb2->node, &head2->chain);
		// The spare now belongs to the chain; clearing the pointer keeps the cleanup below from
		// freeing it.
		new_tb2 = nullptr;
	}
	hlist_add_head(&sk->sk_bind2_node, &tb2->owners);
	inet_csk(sk)->icsk_bind2_hash = tb2;
	spin_unlock(&head2->lock);
	spin_unlock(&head->lock);
	local_bh_enable();

	// A matching bucket was already there, so the spare goes back unused.
	if (new_tb2)
		kmem_cache_free(hinfo->bind2_bucket_cachep, new_tb2);
	return 0;
}

int inet_bhash2_update_saddr(struct sock *sk, void *saddr, int family)
{
	return __inet_bhash2_update_saddr(sk, saddr, family, false);
}

void inet_bhash2_reset_saddr(struct sock *sk)
{
	// An address the user bound explicitly survives the reset; one that was picked automatically
	// is cleared.
	if (!(sk->sk_userlocks & SK_USERLOCK_BINDADDR))
		__inet_bhash2_update_saddr(sk, nullptr, sk->skc_family, true);
}

/* ---- Insertion and removal ---- */

bool inet_match(const struct net_namespace *net, const struct sock *sk, __be32 saddr, __be16 sport, __be32 daddr,
		u16 dport, int dif, int sdif)
{
	if (sock_net(sk) != net || sk->skc_daddr != saddr || sk->skc_rcv_saddr != daddr ||
	    sk->skc_dport != sport || sk->skc_num != dport)
		return false;
	// A bound socket needs its device to be dif or sdif. An unbound one matches when sdif is 0, or
	// for any sdif once the sysctl allows it.
	int bound = sk->skc_bound_dev_if;
	if (bound)
		return bound == dif || bound == sdif;
	return !sdif || READ_ONCE(net->ipv4.inet.sysctl_tcp_l3mdev_accept);
}

static struct inet_ehash_bucket *inet_ehash_bucket(const struct inet_hashinfo *h, u32 hash)
{
	return &h->ehash[hash & h->ehash_mask];
}

// Another sock of the same four-tuple and device rule already in the chain.
static bool inet_ehash_lookup_by_sk(const struct sock *sk, const struct hlist_nulls_head *list)
{
	const struct hlist_node *node;
	struct sock *esk;

	// The socket's own device is passed as both dif and sdif. In the IPv4 case a socket on device
	// 3 clashes with another on device 3, and with an unbound one only if sysctl_tcp_l3mdev_accept
	// is set. The stored hash is compared first because it is cheap and rules out most entries.
	sk_nulls_for_each(esk, node, list) {
		if (esk->skc_hash != sk->skc_hash || esk->skc_family != sk->skc_family)
			continue;
		if (inet_sk_is_ipv6(sk)) {
			if (inet6_match(sock_net(sk), esk, &sk->skc_v6_daddr, &sk->skc_v6_rcv_saddr,
					((u32)ntohs(sk->skc_dport) << 16) | sk->skc_num, sk->skc_bound_dev_if,
					sk->skc_bound_dev_if))
				return true;
		} else if (inet_match(sock_net(sk), esk, sk->skc_daddr, sk->skc_dport, sk->skc_rcv_saddr, sk->skc_num,
				      sk->skc_bound_dev_if, sk->skc_bound_dev_if)) {
			return true;
		}
	}
	return false;
}

// Puts sk into the established table in one of three ways: in place of osk, only if no twin exists
// (found_dup_sk given), or unconditionally. osk takes precedence, and then found_dup_sk is not
// written. False means sk was not inserted.
bool inet_ehash_insert_sk(struct sock *sk, struct sock *osk, bool *found_dup_sk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);
	bool ret = true;

	WARN_ON_ONCE(!sk_unhashed(sk));
	// Stored in the socket because lookups compare skc_hash before looking at addresses.
	sk->skc_hash = inet_sk_ehashfn(sk);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, sk->skc_hash);

	local_bh_disable();
	if (osk) {
		WARN_ON_ONCE(sk->skc_hash != osk->skc_hash);
		// Read before the removal, which leaves osk unhashed in either case. If osk was already
		// out, someone else has dealt with it, and sk must not go in a second time.
		ret = sk_hashed(osk);
		hlist_nulls_del_init_rcu(&osk->skc_node);
		// Drops the reference that the chain held on osk.
		if (ret)
			sock_gen_put(osk);
	} else if (found_dup_sk) {
		*found_dup_sk = inet_ehash_lookup_by_sk(sk, &head->chain);
		if (*found_dup_sk)
			ret = false;
	}
	if (ret)
		hlist_nulls_add_head_rcu(&sk->skc_node, &head->chain);
	local_bh_enable();
	return ret;
}

// Inserts and counts the socket, or disposes of it. After false the socket has been closed, marked
// dead and handed to inet_csk_destroy_sock, so the caller must not go on using it as a live
// connection.
bool inet_ehash_nolisten(struct sock *sk, struct sock *osk, bool *found_dup_sk)
{
	bool ok = inet_ehash_insert_sk(sk, osk, found_dup_sk);

	if (ok) {
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, 1);
	} else {
		// The request it replaces is gone: nobody else can finish the child.
		if (sk->skc_prot->orphan_count) {
			unsigned long flags;

			// The increment is a plain read and write, so interrupts are kept out while it runs.
			local_irq_save(flags);
			(*sk->skc_prot->orphan_count)++;
			local_irq_restore(flags);
		}
		inet_sk_set_state(sk, SK_ST_CLOSE);
		sock_set_flag(sk, SK_FLAG_DEAD);
		inet_csk_destroy_sock(sk);
	}
	return ok;
}

// The first listener of the bucket that this one may share a port-reuse group with.
static int inet_reuseport_add_sock(struct sock *sk, struct inet_listen_hashbucket *ilb)
{
	// Comparing bind buckets covers port, namespace and device domain at once. The remaining tests
	// require the same family, bound device, owning user and address, so one user's socket cannot
	// join another user's group.
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	const struct hlist_node *node;
	struct sock *sk2;
	kuid_t uid = sock_i_uid(sk);

	sk_nulls_for_each(sk2, node, &ilb->nulls_head) {
		if (sk2 != sk && sk2->skc_family == sk->skc_family && sk->skc_ipv6only == sk2->skc_ipv6only &&
		    sk->skc_bound_dev_if == sk2->skc_bound_dev_if && inet_csk(sk2)->icsk_bind_hash == tb &&
		    sk2->skc_reuseport && sock_i_uid(sk2) == uid && inet_rcv_saddr_equal(sk, sk2, false))
			return reuseport_add_sock(sk, sk2, inet_sk_rcv_saddr_any(sk));
	}
	// No partner was found, so the socket starts a group that later listeners can join.
	return reuseport_alloc(sk, inet_sk_rcv_saddr_any(sk));
}

int __inet_hash(struct sock *sk, struct sock *osk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);
	int err = 0;

	// The state selects the table: anything but a listener goes to the established one. In that
	// case 0 is returned whatever the insertion gave, since inet_ehash_nolisten handles its own
	// failure.
	if (sk->skc_state != SK_ST_LISTEN) {
		local_bh_disable();
		inet_ehash_nolisten(sk, osk, nullptr);
		local_bh_enable();
		return 0;
	}
	WARN_ON(!sk_unhashed(sk));
	struct inet_listen_hashbucket *ilb2 = inet_lhash2_bucket_sk(hashinfo, sk);

	spin_lock(&ilb2->lock);
	// The group is joined before the socket becomes visible, so a failure leaves it out of the
	// table with nothing to undo.
	if (sk->skc_reuseport) {
		err = inet_reuseport_add_sock(sk, ilb2);
		if (err)
			goto unlock;
	}
	// Listener lookups return a socket without taking a reference, so its memory must outlive
	// readers already under way. The flag has to be set before the socket is linked.
	sock_set_flag(sk, SK_FLAG_RCU_FREE);
	// Position matters, because the listener walk below keeps the first of several equal scores.
	// IPv6 port-reuse sockets queue up at the tail; the others go in front.
	if (sk->skc_reuseport && sk->skc_family == AF_INET6)
		hlist_nulls_add_tail_rcu(&sk->skc_node, &ilb2->nulls_head);
	else
		hlist_nulls_add_head_rcu(&sk->skc_node, &ilb2->nulls_head);
	sock_prot_inuse_add(sock_net(sk), sk->skc_prot, 1);
unlock:
	spin_unlock(&ilb2->lock);
	return err;
}

int inet_hash(struct sock *sk)
{
	int err = 0;

	if (sk->skc_state != SK_ST_CLOSE)
		err = __inet_hash(sk, nullptr);
	return err;
}

void inet_unhash(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(sk);

	// A quick exit only; the test is repeated once the bucket is held. Removal and the count of -1
	// stay under that second test, so unhashing twice does not count twice.
	if (sk_unhashed(sk))
		return;
	if (sk->skc_state == SK_ST_LISTEN) {
		struct inet_listen_hashbucket *ilb2 = inet_lhash2_bucket_sk(hashinfo, sk);

		spin_lock(&ilb2->lock);
		if (sk_hashed(sk)) {
			if (rcu_access_pointer(sk->sk_reuseport_cb))
				reuseport_stop_listen_sock(sk);
			hlist_nulls_del_init_rcu(&sk->skc_node);
			sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
		}
		spin_unlock(&ilb2->lock);
	} else {
		local_bh_disable();
		if (sk_hashed(sk)) {
			hlist_nulls_del_init_rcu(&sk->skc_node);
			sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
		}
		local_bh_enable();
	}
}

/* ---- Lookups ---- */

struct sock *__inet_lookup_established(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
				       __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, int dif, int sdif)
{
	// The packet's destination is the local side, so it goes first, as in inet_sk_ehashfn.
	u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
	unsigned int slot = hash & hashinfo->ehash_mask;
	struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
	const struct hlist_node *node;
	struct sock *sk;

begin:
	sk_nulls_for_each(sk, node, &head->chain) {
		if (sk->skc_hash != hash)
			continue;
		if (!inet_match(net, sk, saddr, sport, daddr, hnum, dif, sdif))
			continue;
		// A count of zero means the socket is already being freed and cannot be revived, so the
		// search ends with no match.
		if (!refcount_inc_not_zero(&sk->skc_refcnt))
			return nullptr;
		// The sock may have been freed and reused while we took the reference.
		if (!inet_match(net, sk, saddr, sport, daddr, hnum, dif, sdif)) {
			sock_gen_put(sk);
			goto begin;
		}
		return sk;
	}
	// Each chain ends in a marker carrying its slot number. If a socket moved to another chain
	// during the walk, the walk ends on that chain's marker, say 9 instead of 5, and part of slot
	// 5 may have been missed, so it starts over.
	if (get_nulls_value(node) != slot)
		goto begin;
	return nullptr;
}

static struct sock *reuseport_pick(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb, int doff,
				   __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum, inet_ehashfn_t ehashfn)
{
	// Null means there is no group to choose from, and the callers then fall back to the socket
	// they already have.
	if (!sk->skc_reuseport || !rcu_access_pointer(sk->sk_reuseport_cb))
		return nullptr;
	u32 phash = ehashfn(net, daddr, hnum, saddr, sport);
	return reuseport_select_sock(sk, phash, skb, doff);
}

struct sock *inet_lookup_reuseport(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb, int doff,
				   __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum)
{
	return reuseport_pick(net, sk, skb, doff, saddr, sport, daddr, hnum, inet_ehashfn);
}

// Returns false if no programs are attached, and then leaves both outputs unwritten, so callers
// test the result first. On true, *sk is the chosen socket, null when all programs passed without
// choosing, or -ECONNREFUSED.
bool bpf_sk_lookup_run_progs(const struct net_namespace *net, struct bpf_sk_lookup_kern *ctx, struct sock **sk,
			     bool *no_reuseport)
{
	const struct bpf_prog_array *run_array = rcu_dereference(net->bpf.run_array[NETNS_BPF_SK_LOOKUP]);
	if (!run_array)
		return false;

	struct sock *selected = nullptr;
	bool skip_reuseport = false, all_pass = true;
	const struct bpf_prog *prog;
	// The array ends at the first entry with a null program.
	for (const struct bpf_prog_array_item *item = run_array->items; (prog = READ_ONCE(item->prog)); item++) {
		// Each program sees the choice so far and may replace it.
		ctx->selected_sk = selected;
		ctx->no_reuseport = skip_reuseport;
		u32 verdict = bpf_prog_run(prog, ctx);
		// A pass without a socket leaves an earlier choice standing. A drop counts only if nobody
		// chooses: drop followed by a pass with socket A gives A, while drop followed by an empty
		// pass gives the refusal.
		if (verdict == SK_PASS && ctx->selected_sk) {
			selected = ctx->selected_sk;
			skip_reuseport = ctx->no_reuseport;
		} else if (verdict == SK_DROP) {
			all_pass = false;
		}
	}
	*sk = selected || all_pass ? selected : (struct sock *)ERR_PTR(-ECONNREFUSED);
	*no_reuseport = skip_reuseport;
	return true;
}

bool inet_sk_lookup_run_progs(const struct net_namespace *net, int protocol, __be32 saddr, __be16 sport,
			      __be32 daddr, u16 dport, int ifindex, struct sock **sk, bool *no_reuseport)
{
	struct bpf_sk_lookup_kern ctx = {.family = AF_INET, .protocol = (u16)protocol, .sport = sport, .dport = dport,
					 .v4 = {saddr, daddr}, .ingress_ifindex = (u32)ifindex};
	return bpf_sk_lookup_run_progs(net, &ctx, sk, no_reuseport);
}

struct sock *inet_lookup_run_sk_lookup(const struct net_namespace *net, int protocol, struct sk_buff *skb, int doff,
				       __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, int dif,
				       inet_ehashfn_t ehashfn)
{
	struct sock *sk = nullptr;
	bool no_reuseport;

	if (!inet_sk_lookup_run_progs(net, protocol, saddr, sport, daddr, hnum, dif, &sk, &no_reuseport))
		return nullptr;
	// An error pointer is passed up as it is, so the caller can tell a refusal from having no
	// opinion.
	if (no_reuseport || IS_ERR_OR_NULL(sk))
		return sk;
	struct sock *reuse_sk = reuseport_pick(net, sk, skb, doff, saddr, sport, daddr, hnum, ehashfn);
	return reuse_sk ? reuse_sk : sk;
}

static int inet_listener_score(const struct sock *sk, const struct net_namespace *net, unsigned short hnum,
			       __be32 daddr, int dif, int sdif)
{
	// The address must be equal, with no wildcard logic here: the wildcard pass hands in 0 as
	// daddr. A dual-stack IPv6 listener can match, an IPv6-only one cannot.
	if (sock_net(sk) != net || sk->skc_num != hnum || sk->skc_ipv6only || sk->skc_rcv_saddr != daddr)
		return -1;
	int bound = sk->skc_bound_dev_if;
	if (bound ? !(bound == dif || bound == sdif) : !(!sdif || READ_ONCE(net->ipv4.inet.sysctl_tcp_l3mdev_accept)))
		return -1;
	// Any match scores at least 1 and so beats the initial 0. An IPv4 listener bound to the device
	// and tied to this processor gets 2 + 1 + 1 = 4; an unbound dual-stack one on another
	// processor gets 1.
	int score = bound ? 2 : 1;
	if (sk->skc_family == AF_INET)
		score++;
	if (READ_ONCE(sk->skc_incoming_cpu) == raw_smp_processor_id())
		score++;
	return score;
}

static struct sock *inet_listen_bucket_lookup(const struct net_namespace *net, struct inet_listen_hashbucket *ilb2,
					      struct sk_buff *skb, int doff, __be32 saddr, __be16 sport, __be32 daddr,
					      unsigned short hnum, int dif, int sdif)
{
	struct sock *sk, *result = nullptr;
	const struct hlist_node *node;
	int hiscore = 0;

	sk_nulls_for_each(sk, node, &ilb2->nulls_head) {
		int score = inet_listener_score(sk, net, hnum, daddr, dif, sdif);
		if (score > hiscore) {
			// A port-reuse group that yields a socket ends the walk at once, even if a later
			// listener would score higher.
			result = inet_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum);
			if (result)
				return result;
			result = sk;
			hiscore = score;
		}
	}
	return result;
}

struct sock *__inet_lookup_listener(const struct net_namespace *net, struct inet_hashinfo *hashinfo,
				    struct sk_buff *skb, int doff, __be32 saddr, __be16 sport, __be32 daddr, u16 hnum,
				    int dif, int sdif)
{
	// Programs are consulted only for the namespace's own TCP table, and before any listener is
	// looked at, so their choice overrides a normal match.
	if (static_key_enabled(&bpf_sk_lookup_enabled) && hashinfo == net->ipv4.tcp_death_row.hashinfo) {
		struct sock *chosen = inet_lookup_run_sk_lookup(net, IPPROTO_TCP, skb, doff, saddr, sport, daddr, hnum,
								dif, inet_ehashfn);
		// A refusal answers for the tables: no listener.
		if (chosen)
			return IS_ERR(chosen) ? nullptr : chosen;
	}
	u32 hash2 = ipv4_portaddr_hash(net, daddr, hnum);
	struct sock *result = inet_listen_bucket_lookup(net, inet_lhash2_bucket(hashinfo, hash2), skb, doff, saddr,
							sport, daddr, hnum, dif, sdif);
	if (result)
		return result;
	hash2 = ipv4_portaddr_hash(net, 0, hnum);
	return inet_listen_bucket_lookup(net, inet_lhash2_bucket(hashinfo, hash2), skb, doff, saddr, sport, 0, hnum,
					 dif, sdif);
}

/* ---- Connect-time port choice ---- */

int inet_check_established_unique(struct inet_tw_row *death_row, struct sock *sk, __u16 lport,
				  struct inet_timewait_sock **twp)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	// The names are seen from an incoming packet: the peer is the source and this socket the
	// destination. Replies will therefore hash to the slot used here.
	__be32 daddr = sk->skc_rcv_saddr;
	__be32 saddr = sk->skc_daddr;
	int dif = sk->skc_bound_dev_if;
	struct net_namespace *net = sock_net(sk);
	int sdif = l3mdev_master_upper_ifindex_by_index_rcu(net, dif);
	u32 hash = inet_ehashfn(net, daddr, lport, saddr, sk->skc_dport);
	struct inet_ehash_bucket *head = &hinfo->ehash[hash & hinfo->ehash_mask];
	struct inet_timewait_sock *tw = nullptr;
	const struct hlist_node *node;
	struct sock *sk2;

	sk_nulls_for_each(sk2, node, &head->chain) {
		if (sk2->skc_hash != hash || !inet_match(net, sk2, saddr, sk->skc_dport, daddr, lport, dif, sdif))
			continue;
		// An old connection in time-wait may give up its tuple if the protocol's twsk_unique
		// agrees. Any other match makes the port unusable for this peer.
		if (sk2->skc_state == SK_ST_TIME_WAIT) {
			tw = inet_twsk(sk2);
			if (sk->skc_prot->twsk_prot->twsk_unique &&
			    sk->skc_prot->twsk_prot->twsk_unique(sk, sk2, twp))
				break;
		}
		return -EADDRNOTAVAIL;
	}

	// Unique: the socket takes the port and the tuple's bucket.
	sk->skc_num = lport;
	inet->inet_sport = htons(lport);
	sk->skc_hash = hash;
	WARN_ON(!sk_unhashed(sk));
	hlist_nulls_add_head_rcu(&sk->skc_node, &head->chain);
	// The new socket was linked before the old entry is taken out, so the tuple is never missing
	// from the chain in between.
	if (tw) {
		hlist_nulls_del_init_rcu(&tw->tw_node);
		refcount_dec(&tw->tw_refcnt);
		ext_stats_inc(net, ext_mib::TWRecycled);
	}
	sock_prot_inuse_add(net, sk->skc_prot, 1);

	// A caller that passes twp has to dispose of the old entry itself, which __inet_hash_connect
	// does after releasing its locks. Otherwise it is done here.
	if (twp)
		*twp = tw;
	else if (tw)
		inet_twsk_deschedule_put(tw);
	return 0;
}

int inet_hash_connect(struct inet_tw_row *death_row, struct sock *sk)
{
	u64 port_offset = 0;

	// The offset only steers the search for a free port, so a socket that already has one needs
	// none.
	if (!sk->skc_num)
		port_offset = secure_ipv4_port_ephemeral(sk->skc_rcv_saddr, sk->skc_daddr, sk->skc_dport);
	return __inet_hash_connect(death_row, sk, port_offset, inet_check_established_unique);
}

// Picks a local port and enters the socket in the bind and established tables. It walks the range
// in steps of two from an offset that depends on the destination, first one parity and then the
// other, and takes a port that has no bucket or whose four-tuple check_established accepts. At ok
// the address bucket is added; if that fails, everything done so far is taken back.
int __inet_hash_connect(struct inet_tw_row *death_row, struct sock *sk, u64 port_offset,
			int (*check_established)(struct inet_tw_row *, struct sock *, __u16,
						 struct inet_timewait_sock **))
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct net_namespace *net = sock_net(sk);
	struct inet_timewait_sock *tw = nullptr;
	struct inet_bind_hashbucket *head, *head2;
	struct inet_bind2_bucket *tb2;
	struct inet_bind_bucket *tb;
	bool tb_created = false;
	int port = sk->skc_num;
	int ret, i, low, high, l3mdev;
	u32 remaining, offset, index;

	// The port was bound earlier and its buckets are attached, so only the four-tuple needs
	// checking.
	if (port) {
		local_bh_disable();
		ret = check_established(death_row, sk, (u16)port, nullptr);
		local_bh_enable();
		return ret;
	}

	l3mdev = inet_sk_bound_l3mdev(sk);
	inet_sk_get_local_port_range(sk, &low, &high);
	// high becomes exclusive: 32768 to 60999 gives 61000 and remaining = 28232.
	high++;
	remaining = (u32)(high - low);
	// An even count keeps the wrap in the loop from changing parity: from 60998 the next step is
	// 61000, which wraps to 61000 - 28232 = 32768. A range of 5 ports is walked as 4; a single
	// port stays 1.
	if (remaining > 1)
		remaining &= ~1U;

	// The counters start random the first time: no two systems walk alike.
	static bool perturb_filled;
	if (!perturb_filled) {
		get_random_bytes(inet_connect_perturb, INET_TABLE_PERTURB_SIZE * sizeof(u32));
		perturb_filled = true;
	}
	index = (u32)port_offset & (INET_TABLE_PERTURB_SIZE - 1);
	// With a counter of 100 and an upper half of 28200, the sum 28300 modulo 28232 is 68, so the
	// walk from 32768 begins at port 32836.
	offset = (READ_ONCE(inet_connect_perturb[index]) + (u32)(port_offset >> 32)) % remaining;
	// Even offsets first: bind's search starts with the odd ones.
	offset &= ~1U;

other_parity_scan:
	port = low + (int)offset;
	for (i = 0; i < (int)remaining; i += 2, port += 2) {
		if (port >= high)
			port -= (int)remaining;
		if (inet_is_local_reserved_port(net, (unsigned short)port))
			continue;
		head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		// On the way to ok this lock stays held and bottom halves stay off until the very end.
		spin_lock_bh(&head->lock);
		inet_bind_bucket_for_each(tb, &head->chain) {
			if (inet_bind_bucket_matches(tb, net, (unsigned short)port, l3mdev)) {
				// Only buckets with both fields at -1, the mark set below for ports chosen by
				// connect, may be shared.
				if (tb->fast_reuse >= 0 || tb->fast_reuseport >= 0)
					goto next_port;
				WARN_ON(hlist_empty(&tb->owners));
				// Success does more than check: inet_check_established_unique has by then stored
				// the port and hashed the socket. The sk_unhashed test after ok relies on that.
				if (!check_established(death_row, sk, (u16)port, &tw))
					goto ok;
				goto next_port;
			}
		}
		// No bucket for the port means no bound socket to clash with, so the four-tuple check is
		// skipped and the socket is hashed later.
		tb = inet_bind_bucket_new(hinfo->bind_bucket_cachep, net, head, (unsigned short)port, l3mdev);
		if (!tb) {
			spin_unlock_bh(&head->lock);
			return -ENOMEM;
		}
		tb_created = true;
		tb->fast_reuse = -1;
		tb->fast_reuseport = -1;
		goto ok;
next_port:
		spin_unlock_bh(&head->lock);
		// The walk can cover thousands of ports, so it yields between them, once the lock is gone.
		cond_resched();
	}

	// The first pass starts even, so 68 becomes 69 and the odd ports get their turn. After that,
	// 69 becomes 70 and the search gives up.
	offset++;
	if ((offset & 1) && remaining > 1)
		goto other_parity_scan;
	return -EADDRNOTAVAIL;

ok:
	// Under the bind lock (bottom halves off): the address bucket joins.
	head2 = inet_bhashfn_portaddr(hinfo, sk, net, (unsigned short)port);
	spin_lock(&head2->lock);
	tb2 = inet_bind2_lookup(hinfo, net, (unsigned short)port, l3mdev, sk);
	if (!tb2) {
		tb2 = inet_bind2_bucket_new(hinfo->bind2_bucket_cachep, net, head2, tb, sk);
		if (!tb2)
			goto error;
	}

	// The next connect to this destination starts past this port.
	{
		// The random step is even, from 0 to 14, and i is even too, so the counter keeps its
		// parity. With i = 6 and a draw of 4 it grows by 6 + 2 = 8, just past the port taken. A
		// lost update merely shifts a later starting point.
		u32 step = get_random_u32_below(16) & ~1U;
		if ((u32)i > step)
			step = (u32)i;
		WRITE_ONCE(inet_connect_perturb[index], READ_ONCE(inet_connect_perturb[index]) + step + 2);
	}

	inet_bind_attach(sk, tb, tb2, (unsigned short)port);
	// True when the port bucket was new, as check_established did not run for it.
	if (sk_unhashed(sk)) {
		inet_sk(sk)->inet_sport = htons((u16)port);
		inet_ehash_nolisten(sk, (struct sock *)tw, nullptr);
	}
	// The old entry leaves the bind buckets while both chain locks are held; its timer and last
	// references wait until they are released.
	if (tw)
		inet_twsk_unbind(tw, hinfo);
	spin_unlock(&head2->lock);
	spin_unlock(&head->lock);
	if (tw)
		inet_twsk_deschedule_put(tw);
	local_bh_enable();
	return 0;

error:
	// Takes back what check_established did: the count, the hash link and the port. With a newly
	// made port bucket the socket is not hashed yet and this is skipped.
	if (sk_hashed(sk)) {
		sock_prot_inuse_add(net, sk->skc_prot, -1);
		hlist_nulls_del_init_rcu(&sk->skc_node);
		sk->skc_hash = 0;
		inet_sk(sk)->inet_sport = 0;
		sk->skc_num = 0;
		if (tw)
			inet_twsk_unbind(tw, hinfo);
	}
	spin_unlock(&head2->lock);
	// Still under the port chain's lock, so no other socket can have joined the bucket before it
	// is removed.
	if (tb_created)
		inet_bind_bucket_release(hinfo->bind_bucket_cachep, tb);
	spin_unlock(&head->lock);
	if (tw)
		inet_twsk_deschedule_put(tw);
	local_bh_enable();
	return -ENOMEM;
}

/* ---- Table sets ---- */

int inet_ehash_locks_alloc(struct inet_hashinfo *hashinfo)
{
	// One processor: the bottom-half exclusion is the lock.
	hashinfo->ehash_locks_mask = 0;
	hashinfo->ehash_locks = nullptr;
	return 0;
}

static void inet_listen_buckets_init(struct inet_listen_hashbucket *b, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		spin_lock_init(&b[i].lock);
		// The end markers are shifted by LISTENING_NULLS_BASE, whereas established chains use
		// their plain slot number.
		INIT_HLIST_NULLS_HEAD(&b[i].nulls_head, i + LISTENING_NULLS_BASE);
	}
}

// One array serves all table sets, per-namespace ones included. inet_hashinfo_listen_init
// allocates it, and __inet_hash_connect fills and uses it.
u32 *inet_connect_perturb;

void inet_hashinfo_listen_init(struct inet_hashinfo *h, const char *name, unsigned long numentries, int scale,
			       unsigned long low_limit, unsigned long high_limit)
{
	h->lhash2 = (struct inet_listen_hashbucket *)alloc_system_hash_table(
		name, sizeof(*h->lhash2), numentries, scale, 0, nullptr, &h->lhash2_mask, low_limit, high_limit);
	inet_listen_buckets_init(h->lhash2, h->lhash2_mask + 1);

	// Exactly 65,536 counters, whatever the memory: connect's port choice indexes them by hash.
	// They start at 0; a zeroed allocation clears whole pages at once.
	inet_connect_perturb = (u32 *)kvcalloc(INET_TABLE_PERTURB_SIZE, sizeof(u32), GFP_KERNEL);
	if (!inet_connect_perturb)
		panic("TCP: failed to alloc table_perturb");
}

int inet_hashinfo2_init_mod(struct inet_hashinfo *h)
{
	h->lhash2 = (struct inet_listen_hashbucket *)kmalloc_array(32, sizeof(*h->lhash2), GFP_KERNEL);
	if (!h->lhash2)
		return -ENOMEM;
	// The mask is the bucket count less one, so the count of 32 has to stay a power of two.
	h->lhash2_mask = 31;
	inet_listen_buckets_init(h->lhash2, 32);
	return 0;
}

struct inet_hashinfo *inet_pernet_hashinfo_alloc(struct inet_hashinfo *hashinfo, unsigned int ehash_entries)
{
	// A shallow copy: the bind and listening tables and the bucket caches stay shared with the
	// source. Only the established table is replaced by a new one.
	struct inet_hashinfo *new_hashinfo = (struct inet_hashinfo *)kmemdup(hashinfo, sizeof(*hashinfo), GFP_KERNEL);
	if (!new_hashinfo)
		return nullptr;
	new_hashinfo->ehash = (struct inet_ehash_bucket *)kvmalloc_array(ehash_entries, sizeof(struct inet_ehash_bucket),
									  GFP_KERNEL_ACCOUNT);
	if (!new_hashinfo->ehash) {
		kfree(new_hashinfo);
		return nullptr;
	}
	// Works as a mask only if ehash_entries is a power of two. Each chain's marker is its slot
	// number, which the established lookup checks at the end of a walk.
	new_hashinfo->ehash_mask = ehash_entries - 1;
	for (unsigned int i = 0; i < ehash_entries; i++)
		INIT_HLIST_NULLS_HEAD(&new_hashinfo->ehash[i].chain, i);
	inet_ehash_locks_alloc(new_hashinfo);
	new_hashinfo->pernet = true;
	return new_hashinfo;
}

void inet_pernet_hashinfo_free(struct inet_hashinfo *hashinfo)
{
	// The shared global set is not marked pernet and is left alone. For the rest only the
	// established table and the copy itself are freed, since the other tables belong to the
	// source.
	if (!hashinfo->pernet)
		return;
	kvfree(hashinfo->ehash);
	kfree(hashinfo);
}

/* ---- References ---- */

void sock_gen_put(struct sock *sk)
{
	// The last reference frees the object by its state: time-wait entries and pending requests
	// share the chains with full sockets but are different types, each with its own release
	// function.
	if (!refcount_dec_and_test(&sk->skc_refcnt))
		return;
	if (sk->skc_state == SK_ST_TIME_WAIT)
		inet_twsk_free(inet_twsk(sk));
	else if (sk->skc_state == SK_ST_NEW_SYN_RECV)
		reqsk_free(inet_reqsk(sk));
	else
		sk_free(sk);
}

// Drops the reference the buffer carries in skb->sk, which may be any of the three kinds.
void sock_edemux(struct sk_buff *skb) { sock_gen_put(skb->sk); }
