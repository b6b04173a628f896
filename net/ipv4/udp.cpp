// UDP: the socket tables (a primary table by local port, a secondary one
// by port and bound address), port binding with the ephemeral search,
// lookup by score, early demultiplexing, and the protocol record.
#define pr_fmt(fmt) "UDP: " fmt
#include <zelvo/socket.h>
#include <net/udp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/in_device.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <net/sock_reuseport.h>
#include <zelvo/bitmap.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/jhash.h>
#include <zelvo/mm.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rculist.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/log2.h>
#include <zelvo/nsproxy.h>
#include <zelvo/netdevice.h>
#include <zelvo/panic.h>
#include <uapi/ip.h>
#include <uapi/socket.h>
#include <zelvo/jump_label.h>
#include <zelvo/uaccess.h>
#include <zelvo/net.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

// The UDP hash size of "uhash_entries=".
unsigned long uhash_entries;

static int uhash_entries_setup(char *str)
{
	if (!str)
		return 1;
	char *end;
	unsigned long n = simple_strtoul(str, &end, 0);
	// Text that is not a number is ignored; small tables are raised.
	if (end == str)
		return 1;
	if (n && n < 256)
		n = 256;
	uhash_entries = n;
	return 1;
}
boot_switch(uhash_entries, uhash_entries_setup);

// Leaves the UDP checksum to the device: the field holds the pseudo-header
// sum and the device adds the rest from the UDP header on.
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	int offset = skb_transport_offset(skb);
	int len = (int)skb->len - offset;
	__sum16 *check = (__sum16 *)(skb_transport_header(skb) + 6);

	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = 6;
	*check = (__sum16)~csum_ipv4_pseudo_header(src, dst, (u32)len, 17 /* UDP */, 0);
}

/* ---- Hashes ---- */

struct udp_table udp_table;

u32 ipv4_portaddr_hash(const struct net_namespace *net, __be32 saddr, unsigned int port)
{
	return jhash_1word((u32)saddr, net->hash_salt) ^ port;
}

static u32 udp_ehash_secret;
static u32 udp_flow_secret;

u32 udp_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport)
{
	if (!udp_ehash_secret)
		udp_ehash_secret = get_random_u32() | 1;
	return jhash_3words((u32)laddr, (u32)faddr, (u32)lport << 16 | ntohs(fport), udp_ehash_secret + net->hash_salt);
}

u32 udp_flow_hashrnd(void)
{
	if (!udp_flow_secret)
		udp_flow_secret = get_random_u32() | 1;
	return udp_flow_secret;
}

static inline struct sock *udp_sk_of_node2(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_bind_node));
}
#define udp_portaddr_for_each(sk, head)                                                                   \
	for (struct hlist_node *__n = (head)->first; __n && ((sk) = udp_sk_of_node2(__n), true); __n = __n->next)
static inline struct sock *udp_sk_of_node(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_node));
}
#define udp_port_for_each(sk, head)                                                                       \
	for (struct hlist_node *__n = (head)->first; __n && ((sk) = udp_sk_of_node(__n), true); __n = __n->next)

static inline bool udp_sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->skc_node); }

/* ---- Binding a port ---- */

// With at least 128 slots, one slot holds at most 512 of the 65536 ports.
#define PORTS_PER_CHAIN (65536 / 128)

// Whether sk2 keeps sk off its port (reuseport sharing aside).
static bool udp_lib_conflict(const struct net_namespace *net, const struct sock *sk, const struct sock *sk2)
{
	return net_eq(sock_net(sk2), net) && sk2 != sk && (!sk2->skc_reuse || !sk->skc_reuse) &&
	       (!sk2->skc_bound_dev_if || !sk->skc_bound_dev_if || sk2->skc_bound_dev_if == sk->skc_bound_dev_if) &&
	       inet_rcv_saddr_equal(sk, sk2, true);
}

static bool udp_reuseport_shares(const struct sock *sk, const struct sock *sk2, kuid_t uid)
{
	return sk2->skc_reuseport && sk->skc_reuseport && !rcu_access_pointer(sk->sk_reuseport_cb) &&
	       uid_eq(uid, sock_i_uid((struct sock *)sk2));
}

// Primary slot: 1 on a conflict for num; with a bitmap, marks every conflicting port instead.
static int udp_lib_lport_inuse(const struct net_namespace *net, u16 num, const struct udp_hslot *hslot,
			       unsigned long *bitmap, struct sock *sk, unsigned int log)
{
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;

	udp_port_for_each(sk2, &hslot->head) {
		if ((bitmap || udp_sk_port_hash(sk2) == num) && udp_lib_conflict(net, sk, sk2)) {
			if (udp_reuseport_shares(sk, sk2, uid)) {
				if (!bitmap)
					return 0;
			} else {
				if (!bitmap)
					return 1;
				__set_bit(udp_sk_port_hash(sk2) >> log, bitmap);
			}
		}
	}
	return 0;
}

// Secondary slot: the verdict of the first socket on num that collides.
static int udp_lib_lport_inuse2(const struct net_namespace *net, u16 num, struct udp_hslot *hslot2,
				struct sock *sk)
{
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;
	int res = 0;

	spin_lock(&hslot2->lock);
	udp_portaddr_for_each(sk2, &hslot2->head) {
		if (udp_sk_port_hash(sk2) == num && udp_lib_conflict(net, sk, sk2)) {
			res = udp_reuseport_shares(sk, sk2, uid) ? 0 : 1;
			break;
		}
	}
	spin_unlock(&hslot2->lock);
	return res;
}

// Joins the group of a socket sharing the port, or starts one: 0 or an error.
static int udp_reuseport_add_sock(struct sock *sk, struct udp_hslot *hslot)
{
	const struct net_namespace *net = sock_net(sk);
	kuid_t uid = sock_i_uid(sk);
	struct sock *sk2;

	udp_port_for_each(sk2, &hslot->head) {
		if (net_eq(sock_net(sk2), net) && sk2 != sk && sk2->skc_family == sk->skc_family &&
		    sk2->skc_ipv6only == sk->skc_ipv6only && udp_sk_port_hash(sk2) == udp_sk_port_hash(sk) &&
		    sk2->skc_bound_dev_if == sk->skc_bound_dev_if && sk2->skc_reuseport &&
		    uid_eq(uid, sock_i_uid(sk2)) && inet_rcv_saddr_equal(sk, sk2, false))
			return reuseport_add_sock(sk, sk2, !sk->skc_rcv_saddr);
	}
	return reuseport_alloc(sk, !sk->skc_rcv_saddr);
}

int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr)
{
	struct udp_table *udptable = udp_get_table_prot(sk);
	struct net_namespace *net = sock_net(sk);
	struct udp_hslot *hslot, *hslot2;
	int error = -EADDRINUSE;

	if (!snum) {
		DECLARE_BITMAP(bitmap, PORTS_PER_CHAIN);
		int low, high;

		inet_sk_get_local_port_range(sk, &low, &high);
		unsigned int remaining = (unsigned int)(high - low) + 1;
		u32 rand = get_random_u32();
		u16 first = (u16)(((u64)rand * remaining) >> 32) + (u16)low;
		// An odd multiple of the slot count: every try for one first stays in its slot.
		u16 step = (u16)((rand | 1) * (udptable->mask + 1));
		u16 last = (u16)(first + udptable->mask + 1);
		do {
			hslot = udp_hashslot(udptable, net, first);
			bitmap_zero(bitmap, PORTS_PER_CHAIN);
			spin_lock_bh(&hslot->lock);
			udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, udptable->log);
			snum = first;
			do {
				if (low <= snum && snum <= high && !test_bit(snum >> udptable->log, bitmap) &&
				    !inet_is_local_reserved_port(net, snum))
					goto found;
				snum = (u16)(snum + step);
			} while (snum != first);
			spin_unlock_bh(&hslot->lock);
			cond_resched();
		} while (++first != last);
		return error;
	}

	hslot = udp_hashslot(udptable, net, snum);
	spin_lock_bh(&hslot->lock);
	if (hslot->count > 10) {
		unsigned int slot2 = (udp_sk_portaddr_hash(sk) ^ snum) & udptable->mask;

		hash2_nulladdr &= udptable->mask;
		hslot2 = udp_hashslot2(udptable, slot2);
		if (hslot->count >= hslot2->count) {
			int exist = udp_lib_lport_inuse2(net, snum, hslot2, sk);
			if (!exist && hash2_nulladdr != slot2)
				exist = udp_lib_lport_inuse2(net, snum, udp_hashslot2(udptable, hash2_nulladdr), sk);
			if (exist)
				goto fail_unlock;
			goto found;
		}
	}
	if (udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, 0))
		goto fail_unlock;
found:
	sk->skc_num = snum;
	udp_sk_set_hashes(sk, snum, (u16)(udp_sk_portaddr_hash(sk) ^ snum));
	if (udp_sk_unhashed(sk)) {
		if (sk->skc_reuseport && udp_reuseport_add_sock(sk, hslot)) {
			sk->skc_num = 0;
			udp_sk_set_hashes(sk, 0, (u16)(udp_sk_portaddr_hash(sk) ^ snum));
			goto fail_unlock;
		}
		sock_set_flag(sk, SK_FLAG_RCU_FREE);
		sock_hold(sk);
		hlist_add_head_rcu(&sk->skc_node, &hslot->head);
		hslot->count++;
		sock_prot_inuse_add(net, sk->skc_prot, 1);

		hslot2 = udp_hashslot2(udptable, udp_sk_portaddr_hash(sk));
		spin_lock(&hslot2->lock);
		hlist_add_head_rcu(&sk->skc_bind_node, &hslot2->head);
		hslot2->count++;
		spin_unlock(&hslot2->lock);
	}
	error = 0;
fail_unlock:
	spin_unlock_bh(&hslot->lock);
	return error;
}

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
	const struct net_namespace *net = sock_net(sk);
	unsigned int hash2_nulladdr = ipv4_portaddr_hash(net, htonl(INADDR_ANY), snum);
	unsigned int hash2_partial = ipv4_portaddr_hash(net, sk->skc_rcv_saddr, 0);

	// The partial hash is completed with the port once one is chosen.
	udp_sk_set_hashes(sk, udp_sk_port_hash(sk), (u16)hash2_partial);
	return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

int udp_lib_hash(struct sock *)
{
	// UDP sockets enter the tables only through get_port.
	BUG();
	return 0;
}

void udp_lib_unhash(struct sock *sk)
{
	if (udp_sk_unhashed(sk))
		return;
	struct udp_table *udptable = udp_get_table_prot(sk);
	struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), udp_sk_port_hash(sk));
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp_sk_portaddr_hash(sk));

	spin_lock_bh(&hslot->lock);
	if (!udp_sk_unhashed(sk)) {
		if (rcu_access_pointer(sk->sk_reuseport_cb))
			reuseport_detach_sock(sk);
		hlist_del_init_rcu(&sk->skc_node);
		__sock_put(sk);
		hslot->count--;
		sk->skc_num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);

		spin_lock(&hslot2->lock);
		hlist_del_init_rcu(&sk->skc_bind_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}

void udp_lib_rehash(struct sock *sk, u16 newhash)
{
	if (udp_sk_unhashed(sk))
		return;
	struct udp_table *udptable = udp_get_table_prot(sk);
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp_sk_portaddr_hash(sk));
	struct udp_hslot *nhslot2 = udp_hashslot2(udptable, newhash);

	udp_sk_set_hashes(sk, udp_sk_port_hash(sk), newhash);
	if (hslot2 == nhslot2 && !rcu_access_pointer(sk->sk_reuseport_cb))
		return;
	struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), udp_sk_port_hash(sk));

	spin_lock_bh(&hslot->lock);
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	if (hslot2 != nhslot2) {
		spin_lock(&hslot2->lock);
		hlist_del_init_rcu(&sk->skc_bind_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);

		spin_lock(&nhslot2->lock);
		hlist_add_head_rcu(&sk->skc_bind_node, &nhslot2->head);
		nhslot2->count++;
		spin_unlock(&nhslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}

void udp_v4_rehash(struct sock *sk)
{
	u16 new_hash = (u16)ipv4_portaddr_hash(sock_net(sk), sk->skc_rcv_saddr, sk->skc_num);

	udp_lib_rehash(sk, new_hash);
}

/* ---- Lookup ---- */

static bool udp_sk_bound_dev_eq(const struct net_namespace *net, int bound_dev_if, int dif, int sdif)
{
	if (!bound_dev_if)
		return !sdif || READ_ONCE(net->ipv4.inet.sysctl_udp_l3mdev_accept);
	return bound_dev_if == dif || bound_dev_if == sdif;
}

static int compute_score(struct sock *sk, const struct net_namespace *net, __be32 saddr, __be16 sport,
			 __be32 daddr, unsigned short hnum, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || udp_sk_port_hash(sk) != hnum || sk->skc_ipv6only)
		return -1;
	if (sk->skc_rcv_saddr != daddr)
		return -1;

	int score = sk->skc_family == AF_INET ? 2 : 1;
	if (sk->skc_daddr) {
		if (sk->skc_daddr != saddr)
			return -1;
		score += 4;
	}
	if (sk->skc_dport) {
		if (sk->skc_dport != sport)
			return -1;
		score += 4;
	}
	if (!udp_sk_bound_dev_eq(net, sk->skc_bound_dev_if, dif, sdif))
		return -1;
	if (sk->skc_bound_dev_if)
		score += 4;
	if (READ_ONCE(sk->skc_incoming_cpu) == (int)raw_smp_processor_id())
		score++;
	return score;
}

// The best-scoring socket of one secondary slot; ties keep the earlier one.
static struct sock *lookup_reuseport(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
				     __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum)
{
	if (!sk->skc_reuseport)
		return nullptr;
	u32 hash = udp_ehashfn(net, daddr, hnum, saddr, sport);
	return reuseport_select_sock(sk, hash, skb, 8);
}

static struct sock *udp4_lib_lookup2(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
				     unsigned int hnum, int dif, int sdif, struct udp_hslot *hslot2,
				     struct sk_buff *skb)
{
	struct sock *sk, *result = nullptr;
	int badness = 0;

	udp_portaddr_for_each(sk, &hslot2->head) {
		int score = compute_score(sk, net, saddr, sport, daddr, (u16)hnum, dif, sdif);
		if (score <= badness)
			continue;
		badness = score;
		if (sk->skc_state == SK_ST_ESTABLISHED) {
			result = sk;
			continue;
		}
		struct sock *chosen = lookup_reuseport(net, sk, skb, saddr, sport, daddr, (u16)hnum);
		if (!chosen) {
			result = sk;
			continue;
		}
		// Without connected members the group's choice stands.
		struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
		if (!reuse || !reuse->has_conns)
			return chosen;
		result = chosen;
		badness = compute_score(chosen, net, saddr, sport, daddr, (u16)hnum, dif, sdif);
	}
	return result;
}

struct sock *__udp4_lib_lookup(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
			       __be16 dport, int dif, int sdif, struct udp_table *udptable, struct sk_buff *skb)
{
	unsigned short hnum = ntohs(dport);
	struct sock *result;

	unsigned int hash2 = ipv4_portaddr_hash(net, daddr, hnum);
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, hash2);
	result = udp4_lib_lookup2(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
	if (result)
		return result;

	// No socket bound to the address itself: the wildcard slot.
	hash2 = ipv4_portaddr_hash(net, htonl(INADDR_ANY), hnum);
	hslot2 = udp_hashslot2(udptable, hash2);
	return udp4_lib_lookup2(net, saddr, sport, htonl(INADDR_ANY), hnum, dif, sdif, hslot2, skb);
}

struct sock *udp4_lib_lookup(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
			     __be16 dport, int dif)
{
	rcu_read_lock();
	struct sock *sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.inet.udp_table, nullptr);
	if (sk && !refcount_inc_not_zero(&sk->skc_refcnt))
		sk = nullptr;
	rcu_read_unlock();
	return sk;
}

// The layer-3 slave a packet arrived on when its input device is a master.
static int udp_skb_sdif(const struct sk_buff *skb)
{
	const struct ipv4_route *rt = skb_ipv4_route(skb);

	if (rt && rt->rt_iif && skb->dev && netif_is_l3_master(skb->dev))
		return skb->skb_iif;
	return 0;
}

static int udp_skb_iif(const struct sk_buff *skb)
{
	const struct ipv4_route *rt = skb_ipv4_route(skb);

	if (rt && rt->rt_iif)
		return rt->rt_iif;
	return skb->skb_iif;
}

struct sock *udp4_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	struct net_namespace *net = dev_net(skb->dev);

	return __udp4_lib_lookup(net, iph->saddr, sport, iph->daddr, dport, udp_skb_iif(skb), udp_skb_sdif(skb),
				 net->ipv4.inet.udp_table, nullptr);
}

/* ---- Early demultiplexing ---- */

// The one socket of the exact slot, if it is connected to exactly this 4-tuple.
static struct sock *__udp4_lib_demux_lookup(struct net_namespace *net, __be16 loc_port, __be32 loc_addr,
					     __be16 rmt_port, __be32 rmt_addr, int dif, int sdif)
{
	unsigned short hnum = ntohs(loc_port);
	struct udp_table *udptable = net->ipv4.inet.udp_table;
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, ipv4_portaddr_hash(net, loc_addr, hnum));
	struct sock *sk;

	udp_portaddr_for_each(sk, &hslot2->head) {
		bool dev_ok = !sk->skc_bound_dev_if || sk->skc_bound_dev_if == dif || sk->skc_bound_dev_if == sdif;
		if (net_eq(sock_net(sk), net) && sk->skc_num == hnum && sk->skc_dport == rmt_port &&
		    sk->skc_daddr == rmt_addr && sk->skc_rcv_saddr == loc_addr && dev_ok &&
		    sk->skc_state == SK_ST_ESTABLISHED)
			return sk;
		// Only the slot's first socket is looked at.
		break;
	}
	return nullptr;
}

int udp_v4_early_demux(struct sk_buff *skb)
{
	if (!skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + 8))
		return 0;
	struct net_namespace *net = dev_net(skb->dev);
	const struct ipv4_header *iph = ipv4_hdr(skb);
	const __be16 *ports = (const __be16 *)skb_transport_header(skb);
	int dif = skb->dev->ifindex;
	int sdif = udp_skb_sdif(skb);
	struct sock *sk = nullptr;

	// Multicast datagrams wait for group membership records; they take the ordinary lookup.
	if (skb->pkt_type != PKT_TYPE_HOST)
		return 0;
	sk = __udp4_lib_demux_lookup(net, ports[1], iph->daddr, ports[0], iph->saddr, dif, sdif);
	if (!sk || !refcount_inc_not_zero(&sk->skc_refcnt))
		return 0;

	skb->sk = sk;
	skb->destructor = sock_edemux;
	// A still valid cached input route saves the route lookup.
	struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
	if (dst && (!dst->obsolete || dst->ops->check(dst, 0)))
		skb_dst_set_noref(skb, dst);
	return 0;
}


/* ---- Socket life and options ---- */

// Counts the sockets that use encapsulation; the receive and error paths look at it first.
struct static_key udp_encap_needed_key = STATIC_KEY_INIT_FALSE;

void udp_encap_enable(void) { static_key_fast_inc_not_disabled(&udp_encap_needed_key); }
void udp_encap_disable(void) { atomic_dec(&udp_encap_needed_key.enabled); }

static void udp_tunnel_encap_enable(struct sock *sk)
{
	if (test_and_set_bit(UDP_FLAGS_ENCAP_ENABLED, &udp_sk(sk)->udp_flags))
		return;
	udp_encap_enable();
}

int udp_init_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	skb_queue_head_init(&up->reader_queue);
	up->forward_threshold = sk->sk_rcvbuf >> 2;
	if (sk->sk_socket) {
		// SOL_SOCKET options pass through UDP, which keeps its threshold in step.
		set_bit(SOCK_CUSTOM_SOCKOPT, &sk->sk_socket->flags);
		set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
	}
	return 0;
}

void udp_destroy_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	bool slow = __lock_sock_fast(sk);

	// Marked dead first, so that an abort leaves the socket alone.
	sock_set_flag(sk, SK_FLAG_DEAD);
	up->pending = 0;
	unlock_sock_fast(sk, slow);
	if (static_key_enabled(&udp_encap_needed_key)) {
		if (up->encap_type && up->encap_destroy)
			up->encap_destroy(sk);
		if (test_bit(UDP_FLAGS_ENCAP_ENABLED, &up->udp_flags))
			udp_encap_disable();
	}
}

// Nothing is ever pending: corked sending joins with the send path.
static int udp_push_pending_frames(struct sock *sk)
{
	return udp_sk(sk)->pending ? -EOPNOTSUPP : 0;
}

static void udp_assign_bit(int nr, struct sock *sk, bool on)
{
	if (on)
		set_bit(nr, &udp_sk(sk)->udp_flags);
	else
		clear_bit(nr, &udp_sk(sk)->udp_flags);
}

int udp_lib_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *))
{
	struct udp_sock *up = udp_sk(sk);
	bool is_udplite = sk->sk_protocol == IPPROTO_UDPLITE;
	int val, err = 0;

	if (level == SOL_SOCKET) {
		err = sk_setsockopt(sk, level, optname, USER_SOCKOPT((void __user *)optval), optlen);
		if (optname == SO_RCVBUF || optname == SO_RCVBUFFORCE) {
			lock_sock(sk);
			WRITE_ONCE(up->forward_threshold, sk->sk_rcvbuf >> 2);
			release_sock(sk);
		}
		return err;
	}
	if (optlen < sizeof(int))
		return -EINVAL;
	if (copy_from_user(&val, (const void __user *)optval, sizeof(val)))
		return -EFAULT;

	switch (optname) {
	case UDP_CORK:
		if (val) {
			set_bit(UDP_FLAGS_CORK, &up->udp_flags);
		} else {
			clear_bit(UDP_FLAGS_CORK, &up->udp_flags);
			lock_sock(sk);
			push_pending_frames(sk);
			release_sock(sk);
		}
		break;
	case UDP_ENCAP:
		switch (val) {
		case 0:
		case UDP_ENCAP_ESPINUDP:
		case UDP_ENCAP_ESPINUDP_NON_IKE:
			if (sk->skc_family == AF_INET)
				WRITE_ONCE(up->encap_rcv, xfrm4_udp_encap_rcv);
			fallthrough;
		case UDP_ENCAP_L2TPINUDP:
			WRITE_ONCE(up->encap_type, (u8)val);
			udp_tunnel_encap_enable(sk);
			break;
		default:
			err = -ENOPROTOOPT;
			break;
		}
		break;
	case UDP_NO_CHECK6_TX:
		udp_assign_bit(UDP_FLAGS_NO_CHECK6_TX, sk, val);
		break;
	case UDP_NO_CHECK6_RX:
		udp_assign_bit(UDP_FLAGS_NO_CHECK6_RX, sk, val);
		break;
	case UDP_SEGMENT:
		if (val < 0 || val > 65535)
			return -EINVAL;
		WRITE_ONCE(up->gso_size, (u16)val);
		break;
	case UDP_GRO:
		if (val)
			udp_tunnel_encap_enable(sk);
		udp_assign_bit(UDP_FLAGS_GRO_ENABLED, sk, val);
		udp_assign_bit(UDP_FLAGS_ACCEPT_L4, sk, val);
		break;
	case UDPLITE_SEND_CSCOV:
	case UDPLITE_RECV_CSCOV:
		if (!is_udplite)
			return -ENOPROTOOPT;
		// 0 means the whole datagram; below 8 the header alone would go unchecked.
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 65535)
			val = 65535;
		if (optname == UDPLITE_SEND_CSCOV) {
			WRITE_ONCE(up->pcslen, (u16)val);
			set_bit(UDP_FLAGS_UDPLITE_SEND_CC, &up->udp_flags);
		} else {
			WRITE_ONCE(up->pcrlen, (u16)val);
			set_bit(UDP_FLAGS_UDPLITE_RECV_CC, &up->udp_flags);
		}
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	return err;
}

int udp_lib_getsockopt(struct sock *sk, int, int optname, char __user *optval, int __user *optlen)
{
	struct udp_sock *up = udp_sk(sk);
	int val, len;

	if (copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	len = len < (int)sizeof(int) ? len : (int)sizeof(int);

	switch (optname) {
	case UDP_CORK:
		val = test_bit(UDP_FLAGS_CORK, &up->udp_flags);
		break;
	case UDP_ENCAP:
		val = READ_ONCE(up->encap_type);
		break;
	case UDP_NO_CHECK6_TX:
		val = test_bit(UDP_FLAGS_NO_CHECK6_TX, &up->udp_flags);
		break;
	case UDP_NO_CHECK6_RX:
		val = test_bit(UDP_FLAGS_NO_CHECK6_RX, &up->udp_flags);
		break;
	case UDP_SEGMENT:
		val = READ_ONCE(up->gso_size);
		break;
	case UDP_GRO:
		val = test_bit(UDP_FLAGS_GRO_ENABLED, &up->udp_flags);
		break;
	case UDPLITE_SEND_CSCOV:
		val = READ_ONCE(up->pcslen);
		break;
	case UDPLITE_RECV_CSCOV:
		val = READ_ONCE(up->pcrlen);
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int udp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE || level == SOL_SOCKET)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, ukptr_user((void __user *)optval), optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}


/* ---- /proc/net/udp ---- */

struct udp_iter_state {
	struct seq_netns_state p;
	// The primary slot whose lock is held, or past the table.
	unsigned int bucket;
};
static_assert(sizeof(struct udp_iter_state) == UDP_SEQ_STATE_SIZE);

static struct net_namespace *udp_seq_net(struct seq_file *seq) { return ((struct udp_iter_state *)seq->private_)->p.net; }

static const struct udp_seq_afinfo *udp_seq_afinfo_of(struct seq_file *seq)
{
	return (const struct udp_seq_afinfo *)pde_data(file_inode(seq->file));
}

static struct udp_table *udp_seq_table(struct seq_file *seq)
{
	const struct udp_seq_afinfo *afinfo = udp_seq_afinfo_of(seq);

	return afinfo->udp_table ? afinfo->udp_table : udp_seq_net(seq)->ipv4.inet.udp_table;
}

static bool udp_seq_match(struct seq_file *seq, const struct sock *sk)
{
	return net_eq(sock_net(sk), udp_seq_net(seq)) && sk->skc_family == udp_seq_afinfo_of(seq)->family;
}

// The first socket at or after slot start, with its slot locked.
static struct sock *udp_get_first(struct seq_file *seq, unsigned int start)
{
	auto *state = (struct udp_iter_state *)seq->private_;
	struct udp_table *table = udp_seq_table(seq);
	struct sock *sk;

	for (state->bucket = start; state->bucket <= table->mask; ++state->bucket) {
		struct udp_hslot *hslot = &table->hash[state->bucket];
		if (hlist_empty(&hslot->head))
			continue;
		spin_lock_bh(&hslot->lock);
		udp_port_for_each(sk, &hslot->head) {
			if (udp_seq_match(seq, sk))
				return sk;
		}
		spin_unlock_bh(&hslot->lock);
	}
	return nullptr;
}

static struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
	auto *state = (struct udp_iter_state *)seq->private_;
	struct udp_table *table = udp_seq_table(seq);

	for (struct hlist_node *n = sk->skc_node.next; n; n = n->next) {
		sk = udp_sk_of_node(n);
		if (udp_seq_match(seq, sk))
			return sk;
	}
	spin_unlock_bh(&table->hash[state->bucket].lock);
	return udp_get_first(seq, state->bucket + 1);
}

static struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = udp_get_first(seq, 0);

	while (sk && pos && (sk = udp_get_next(seq, sk)))
		--pos;
	return pos ? nullptr : sk;
}

static void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
	((struct udp_iter_state *)seq->private_)->bucket = ~0u;
	return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0) : udp_get_next(seq, (struct sock *)v);

	++*pos;
	return sk;
}

static void udp_seq_stop(struct seq_file *seq, void *)
{
	auto *state = (struct udp_iter_state *)seq->private_;
	struct udp_table *table = udp_seq_table(seq);

	if (state->bucket <= table->mask)
		spin_unlock_bh(&table->hash[state->bucket].lock);
}

static void udp4_format_sock(struct sock *sp, struct seq_file *f, unsigned int bucket)
{
	struct user_namespace *ns = f->file ? f->file->f_cred->user_ns : &init_user_ns;

	seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", (int)bucket,
		   (u32)sp->skc_rcv_saddr, ntohs(inet_sk(sp)->inet_sport), (u32)sp->skc_daddr, ntohs(sp->skc_dport),
		   sp->skc_state, (u32)sk_wmem_alloc_get(sp),
		   (u32)(sk_rmem_alloc_get(sp) - READ_ONCE(udp_sk(sp)->forward_deficit)), 0, 0ul, 0u,
		   from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp), (int)refcount_read(&sp->skc_refcnt), sp,
		   (u32)atomic_read(&sp->sk_drops));
}

static int udp4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops");
	else
		udp4_format_sock((struct sock *)v, seq, ((struct udp_iter_state *)seq->private_)->bucket);
	seq_pad(seq, '\n');
	return 0;
}

const struct seq_operations udp_seq_ops = {
	.start = udp_seq_start,
	.stop = udp_seq_stop,
	.next = udp_seq_next,
	.show = udp4_seq_show,
};

static struct udp_seq_afinfo udp4_seq_afinfo = {.family = AF_INET, .udp_table = nullptr};

static int udp4_proc_init_net(struct net_namespace *net)
{
	if (!proc_create_net_data("udp", 0444, net->proc_dir, &udp_seq_ops, UDP_SEQ_STATE_SIZE,
				  &udp4_seq_afinfo))
		return -ENOMEM;
	return 0;
}

static void udp4_proc_exit_net(struct net_namespace *net) { remove_proc_entry("udp", net->proc_dir); }

static struct pernet_operations udp4_net_ops = {.init = udp4_proc_init_net, .exit = udp4_proc_exit_net};

int udp4_proc_init(void)
{
	return register_pernet_subsys(&udp4_net_ops);
}

/* ---- Close ---- */

void udp_lib_close(struct sock *sk, long)
{
	sk_common_release(sk);
}

/* ---- The protocol record ---- */

static int udp_no_sendmsg(struct sock *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
static int udp_no_recvmsg(struct sock *, struct msghdr *, size_t, int, int *) { return -EOPNOTSUPP; }

struct proto udp_prot = {
	.close = udp_lib_close,
	.pre_connect = udp_pre_connect,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.init = udp_init_sock,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_no_sendmsg,
	.recvmsg = udp_no_recvmsg,
	.release_cb = ip4_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.put_port = udp_lib_unhash,
	.obj_size = sizeof(struct udp_sock),
	.h = nullptr,
	.name = "UDP",
	.diag_destroy = udp_abort,
};

/* ---- Tables ---- */

// mask + 1 primary slots and as many secondary ones, in one array.
static void udp_table_slots_init(struct udp_table *table, struct udp_hslot *slots, unsigned int count)
{
	table->hash = slots;
	table->hash2 = slots + count;
	table->mask = count - 1;
	table->log = (unsigned int)ilog2(count);
	for (unsigned int i = 0; i < 2 * count; i++) {
		INIT_HLIST_HEAD(&slots[i].head);
		slots[i].count = 0;
		spin_lock_init(&slots[i].lock);
	}
}

void udp_table_init(struct udp_table *table, const char *name)
{
	unsigned long entries = uhash_entries;

	if (!entries) {
		// One entry per 2 MiB of memory.
		entries = totalram_pages() / (2 * 1024 * 1024 / PAGE_SIZE);
	}
	if (entries < 256)
		entries = 256;
	if (entries > 65536)
		entries = 65536;
	entries = 1UL << ilog2(entries);
	struct udp_hslot *slots = (struct udp_hslot *)kvmalloc_array(2 * entries, sizeof(*slots), GFP_KERNEL);
	if (!slots)
		panic("%s: cannot allocate its hash table\n", name);
	udp_table_slots_init(table, slots, (unsigned int)entries);
}

static struct udp_table *udp_pernet_table_alloc(unsigned int hash_entries)
{
	struct udp_table *table = (struct udp_table *)kmalloc(sizeof(*table), GFP_KERNEL);
	if (!table)
		return nullptr;
	struct udp_hslot *slots = (struct udp_hslot *)kvmalloc_array(2 * hash_entries, sizeof(*slots), GFP_KERNEL);
	if (!slots) {
		kfree(table);
		return nullptr;
	}
	udp_table_slots_init(table, slots, hash_entries);
	return table;
}

static void udp_set_table(struct net_namespace *net)
{
	struct net_namespace *old_net = current->nsproxy ? current->nsproxy->net_ns : &init_net;

	if (net_eq(net, &init_net) || !old_net)
		goto global;
	{
		unsigned int hash_entries = READ_ONCE(old_net->ipv4.inet.sysctl_udp_child_hash_entries);
		if (!hash_entries)
			goto global;
		hash_entries = hash_entries < 128 ? 128 : roundup_pow_of_two(hash_entries);
		struct udp_table *table = udp_pernet_table_alloc(hash_entries);
		if (!table) {
			pr_warn("Failed to allocate UDP hash table (entries: %u) for a netns, fallback to the global one\n",
				hash_entries);
			goto global;
		}
		net->ipv4.inet.udp_table = table;
		return;
	}
global:
	net->ipv4.inet.udp_table = &udp_table;
}

static int udp_pernet_init(struct net_namespace *net)
{
	net->ipv4.inet.sysctl_udp_rmem_min = PAGE_SIZE;
	net->ipv4.inet.sysctl_udp_wmem_min = PAGE_SIZE;
	net->ipv4.inet.sysctl_udp_l3mdev_accept = 0;
	udp_set_table(net);
	return 0;
}

static void udp_pernet_exit(struct net_namespace *net)
{
	struct udp_table *table = net->ipv4.inet.udp_table;

	if (table == &udp_table)
		return;
	for (unsigned int i = 0; i <= table->mask; i++)
		WARN_ON_ONCE(!hlist_empty(&table->hash[i].head));
	kvfree(table->hash);
	kfree(table);
}

static struct pernet_operations udp_sysctl_ops = {.init = udp_pernet_init, .exit = udp_pernet_exit};

void udp_init(void)
{
	udp_table_init(&udp_table, "UDP");
	if (register_pernet_subsys(&udp_sysctl_ops))
		panic("UDP: failed to init sysctl parameters.\n");
}
