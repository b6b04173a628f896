// UDP: the socket tables (a primary table by local port, a secondary one
// by port and bound address), port binding with the ephemeral search,
// lookup by score, early demultiplexing, and the protocol record.
#define pr_fmt(fmt) "UDP: " fmt
#include <zelvo/socket.h>
#include <zelvo/bpf-cgroup.h>
#include <net/udp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/in_device.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <net/ipv6_service.h>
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
#include <zelvo/ethertype.h>
#include <zelvo/net.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <uapi/poll.h>
#include <uapi/fcntl.h>
#include <net/datagram.h>
#include <net/snmp.h>
#include <net/icmp.h>
#include <net/gso.h>
#include <net/busy_poll.h>
#include <net/scm.h>
#include <net/drop_reasons.h>
#include <zelvo/filter.h>
#include <zelvo/module.h>
#include <zelvo/unaligned.h>
#include <net/l3mdev.h>
#include <zelvo/igmp.h>
#include <zelvo/netdev_features.h>

// Segmentation types of UDP tunnel packets, with or without the outer checksum.
#define SKB_GSO_UDP_TUNNEL 0x400
#define SKB_GSO_UDP_TUNNEL_CSUM 0x800

// Bytes queued to read and bytes not yet sent, numbered as on terminals.
#define SIOCINQ 0x4004667f
#define SIOCOUTQ 0x40047473

// ICMP types and codes the error handler tells apart.
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4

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
	// 0 is kept, because udp_table_init reads it as a request to size the table from memory. 100
	// becomes 256, while 1000 is stored as it is and rounded down to 512 when the table is built.
	if (n && n < 256)
		n = 256;
	uhash_entries = n;
	return 1;
}
boot_switch(uhash_entries, uhash_entries_setup);

/* ---- Hashes ---- */

struct udp_table udp_table;

u32 ipv4_portaddr_hash(const struct net_namespace *net, __be32 saddr, unsigned int port)
{
	// The port enters by XOR after the address is hashed. A hash made with port 0 can therefore be
	// completed later by XOR with the port, and a second XOR takes the port out again.
	// udp_v4_get_port and udp_lib_get_port depend on this.
	return jhash_1word((u32)saddr, net->hash_salt) ^ port;
}

// Both secrets are drawn on first use. 0 means not drawn yet, which is why a drawn value gets its
// lowest bit set.
static u32 udp_ehash_secret;
static u32 udp_flow_secret;

u32 udp_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport)
{
	if (!udp_ehash_secret)
		udp_ehash_secret = get_random_u32() | 1;
	// Both ports share one word, the local one in the upper half: local port 53 and remote port
	// 1024 give 0x00350400.
	return jhash_3words((u32)laddr, (u32)faddr, (u32)lport << 16 | ntohs(fport), udp_ehash_secret + net->hash_salt);
}

u32 udp_flow_hashrnd(void)
{
	// Later calls return the value drawn first, so that flow hashes built on it stay the same.
	if (!udp_flow_secret)
		udp_flow_secret = get_random_u32() | 1;
	return udp_flow_secret;
}

static inline struct sock *udp_sk_of_node2(struct hlist_node *n)
{
	// Secondary slots link sockets through skc_bind_node and primary slots through skc_node, so
	// one socket can sit in both lists. The wrong accessor for a list would yield a wrong address.
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_bind_node));
}
// After a full walk sk still points at the last socket and is not null, so callers keep what they
// found in another variable. The walk takes no lock by itself.
#define udp_portaddr_for_each(sk, head)                                                                   \
	for (struct hlist_node *__n = (head)->first; __n && ((sk) = udp_sk_of_node2(__n), true); __n = __n->next)
static inline struct sock *udp_sk_of_node(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_node));
}
#define udp_port_for_each(sk, head)                                                                       \
	for (struct hlist_node *__n = (head)->first; __n && ((sk) = udp_sk_of_node(__n), true); __n = __n->next)

// Membership of the primary list stands for both lists, since a socket joins and leaves the two
// together under the primary slot's lock.
static inline bool udp_sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->skc_node); }

/* ---- Binding a port ---- */

// With at least 128 slots, one slot holds at most 512 of the 65536 ports.
#define PORTS_PER_CHAIN (65536 / 128)

// Whether sk2 keeps sk off its port (reuseport sharing aside).
static bool udp_lib_conflict(const struct net_namespace *net, const struct sock *sk, const struct sock *sk2)
{
	// Two sockets clash when they share a namespace, do not both allow reuse, are not tied to two
	// different devices, and inet_rcv_saddr_equal finds their local addresses equal. A socket tied
	// to no device clashes with one tied to a device.
	return net_eq(sock_net(sk2), net) && sk2 != sk && (!sk2->skc_reuse || !sk->skc_reuse) &&
	       (!sk2->skc_bound_dev_if || !sk->skc_bound_dev_if || sk2->skc_bound_dev_if == sk->skc_bound_dev_if) &&
	       inet_rcv_saddr_equal(sk, sk2, true);
}

static bool udp_reuseport_shares(const struct sock *sk, const struct sock *sk2, kuid_t uid)
{
	// Sharing takes the option on both sides and the same owner, so another user cannot join the
	// port and receive part of its traffic. A socket already in a group does not qualify.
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
				// One sharer settles the answer without a look at the rest of the slot.
				if (!bitmap)
					return 0;
			} else {
				if (!bitmap)
					return 1;
				// Ports of one slot differ by multiples of the table size, so the shift gives them
				// different bits. With 256 slots, ports 5000 and 5256 set bits 19 and 20.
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

	// Taken with the primary slot locked and softirqs already off, hence the plain lock. The order
	// is primary, then secondary, as in the unhash and rehash paths.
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
		// Stricter than the conflict test: family, IPv6-only setting, device and address must
		// agree, because a lookup may hand a datagram to whichever member the group picks.
		if (net_eq(sock_net(sk2), net) && sk2 != sk && sk2->skc_family == sk->skc_family &&
		    sk2->skc_ipv6only == sk->skc_ipv6only && udp_sk_port_hash(sk2) == udp_sk_port_hash(sk) &&
		    sk2->skc_bound_dev_if == sk->skc_bound_dev_if && sk2->skc_reuseport &&
		    uid_eq(uid, sock_i_uid(sk2)) && inet_rcv_saddr_equal(sk, sk2, false))
			return reuseport_add_sock(sk, sk2, !sk->skc_rcv_saddr);
	}
	// The first socket on the port starts a group, so that later ones have something to join.
	return reuseport_alloc(sk, !sk->skc_rcv_saddr);
}

// Gives the socket a port and enters it in both tables: 0, or -EADDRINUSE. snum 0 asks for a free
// port from the local range. The address part of the secondary hash must be stored beforehand,
// because this function only adds the port to it.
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
		// Scales the random number into the range without a division. For 32768 to 60999,
		// remaining is 28232; a rand of 0x80000000 gives 14116, so first is 46884.
		u16 first = (u16)(((u64)rand * remaining) >> 32) + (u16)low;
		// An odd multiple of the slot count: every try for one first stays in its slot.
		u16 step = (u16)((rand | 1) * (udptable->mask + 1));
		// The outer loop runs mask + 1 times over consecutive values of first, wrapping at 65536.
		u16 last = (u16)(first + udptable->mask + 1);
		do {
			hslot = udp_hashslot(udptable, net, first);
			bitmap_zero(bitmap, PORTS_PER_CHAIN);
			spin_lock_bh(&hslot->lock);
			// snum is 0 here and not looked at: with a bitmap, one scan marks the conflicting
			// ports of the whole slot, and the loop below needs no further walk.
			udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, udptable->log);
			snum = first;
			do {
				// The step wraps at 16 bits, so tries outside the range turn up and are passed
				// over. The jump leaves with the slot still locked.
				if (low <= snum && snum <= high && !test_bit(snum >> udptable->log, bitmap) &&
				    !inet_is_local_reserved_port(net, snum))
					goto found;
				// The odd factor makes the step visit the slot's ports once before it is back at
				// first: with 256 slots, 256 different ports.
				snum = (u16)(snum + step);
			} while (snum != first);
			spin_unlock_bh(&hslot->lock);
			// A crowded table can mean many slots to search, so other tasks get a turn between
			// them, with the lock released.
			cond_resched();
		} while (++first != last);
		return error;
	}

	hslot = udp_hashslot(udptable, net, snum);
	spin_lock_bh(&hslot->lock);
	// The port alone picks the primary slot, while the secondary slot also depends on the address.
	// Many sockets on one port with different addresses make the primary chain long, so the
	// secondary one is scanned when it is no longer than the primary.
	if (hslot->count > 10) {
		unsigned int slot2 = (udp_sk_portaddr_hash(sk) ^ snum) & udptable->mask;

		hash2_nulladdr &= udptable->mask;
		hslot2 = udp_hashslot2(udptable, slot2);
		if (hslot->count >= hslot2->count) {
			int exist = udp_lib_lport_inuse2(net, snum, hslot2, sk);
			// A socket bound to the wildcard address sits in the slot of that address, so a
			// conflict with it shows up there. The second scan is left out when both hashes lead
			// to one slot.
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
	// Reached with the primary slot locked, so no other socket can take the port between the check
	// and the insertion.
	sk->skc_num = snum;
	udp_sk_set_hashes(sk, snum, (u16)(udp_sk_portaddr_hash(sk) ^ snum));
	if (udp_sk_unhashed(sk)) {
		if (sk->skc_reuseport && udp_reuseport_add_sock(sk, hslot)) {
			// A failed group join undoes the port and hashes set above: the second XOR with snum
			// restores the bare address hash for a later attempt.
			sk->skc_num = 0;
			udp_sk_set_hashes(sk, 0, (u16)(udp_sk_portaddr_hash(sk) ^ snum));
			goto fail_unlock;
		}
		// Lookups walk the lists under RCU without a reference, so the socket's memory has to
		// outlast readers that still see it.
		sock_set_flag(sk, SK_FLAG_RCU_FREE);
		// The table's own reference, given back by udp_lib_unhash.
		sock_hold(sk);
		hlist_add_head_rcu(&sk->skc_node, &hslot->head);
		hslot->count++;
		sock_prot_inuse_add(net, sk->skc_prot, 1);

		// The primary lock is still held, so other binders see both lists change as one step.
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
	// For an ephemeral request the port in this hash is 0 and the value goes unused, since that
	// path scans primary slots.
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
	// A quick exit without the lock. The test is repeated once the lock is held, because another
	// caller may have removed the socket in between.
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
		// Drops the table's reference without freeing the socket, so the caller must hold a
		// reference of its own.
		__sock_put(sk);
		hslot->count--;
		sk->skc_num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);

		// Nested inside the primary lock, as on insertion.
		spin_lock(&hslot2->lock);
		hlist_del_init_rcu(&sk->skc_bind_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}

// Moves the socket to the secondary slot of newhash after its local address changed. The primary
// slot depends on the port and stays the same.
void udp_lib_rehash(struct sock *sk, u16 newhash)
{
	if (udp_sk_unhashed(sk))
		return;
	struct udp_table *udptable = udp_get_table_prot(sk);
	// The old slot is found from the stored hash, so it must be read before that hash is
	// overwritten.
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp_sk_portaddr_hash(sk));
	struct udp_hslot *nhslot2 = udp_hashslot2(udptable, newhash);

	udp_sk_set_hashes(sk, udp_sk_port_hash(sk), newhash);
	// Same slot and no group: storing the new hash was enough.
	if (hslot2 == nhslot2 && !rcu_access_pointer(sk->sk_reuseport_cb))
		return;
	struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), udp_sk_port_hash(sk));

	spin_lock_bh(&hslot->lock);
	// Members of a group share one local address, so a socket whose address changed leaves its
	// group even when the slot stays the same.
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
	// Gives the same value as the address hash that udp_lib_get_port completes with the port.
	u16 new_hash = (u16)ipv4_portaddr_hash(sock_net(sk), sk->skc_rcv_saddr, sk->skc_num);

	udp_lib_rehash(sk, new_hash);
}

/* ---- Lookup ---- */

static bool udp_sk_bound_dev_eq(const struct net_namespace *net, int bound_dev_if, int dif, int sdif)
{
	// A socket tied to no device takes packets that came in through a layer-3 slave only when the
	// sysctl allows it. A tied one has to name the input device or the slave.
	if (!bound_dev_if)
		return !sdif || READ_ONCE(net->ipv4.inet.sysctl_udp_l3mdev_accept);
	return bound_dev_if == dif || bound_dev_if == sdif;
}

// -1 rules the socket out. Otherwise the base is 2 for an IPv4 socket and 1 for another family,
// with 4 more for each of peer address, peer port and device, and 1 for the processor. A
// connected, device-bound IPv4 socket last fed on this processor scores 2 + 4 + 4 + 4 + 1 = 15.
static int compute_score(struct sock *sk, const struct net_namespace *net, __be32 saddr, __be16 sport,
			 __be32 daddr, unsigned short hnum, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || udp_sk_port_hash(sk) != hnum || sk->skc_ipv6only)
		return -1;
	if (sk->skc_rcv_saddr != daddr)
		return -1;

	int score = sk->skc_family == AF_INET ? 2 : 1;
	// A peer that is set but differs excludes the socket instead of lowering its score, so a
	// connected socket gets no datagrams from strangers.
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
	// One point against four: the processor cannot outweigh a match on peer or device.
	if (READ_ONCE(sk->skc_incoming_cpu) == (int)raw_smp_processor_id())
		score++;
	return score;
}

// The best-scoring socket of one secondary slot; ties keep the earlier one.
static struct sock *lookup_reuseport(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
				     __be32 saddr, __be16 sport, __be32 daddr, unsigned short hnum)
{
	// Null for a socket outside a group, which makes the lookup keep the socket itself.
	if (!sk->skc_reuseport)
		return nullptr;
	// The hash covers both ends of the flow, so that the datagrams of one flow carry the same
	// value into the group's choice.
	u32 hash = udp_ehashfn(net, daddr, hnum, saddr, sport);
	return reuseport_select_sock(sk, hash, skb, 8);
}

// Walks one secondary slot and keeps the highest score so far in badness. It takes neither the
// slot's lock nor a reference, so the caller must be inside an RCU read section for as long as it
// uses the result.
static struct sock *udp4_lib_lookup2(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
				     unsigned int hnum, int dif, int sdif, struct udp_hslot *hslot2,
				     struct sk_buff *skb)
{
	struct sock *sk, *result = nullptr;
	int badness = 0;

	udp_portaddr_for_each(sk, &hslot2->head) {
		int score = compute_score(sk, net, saddr, sport, daddr, (u16)hnum, dif, sdif);
		// badness starts at 0, so the -1 of an excluded socket is passed over here together with
		// lower scores and ties.
		if (score <= badness)
			continue;
		badness = score;
		// A connected socket already matched its peer, so no group choice is made for it.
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
		// With connected members in the group the chosen one competes by its own score, so a later
		// socket that fits better can still replace it.
		result = chosen;
		badness = compute_score(chosen, net, saddr, sport, daddr, (u16)hnum, dif, sdif);
	}
	return result;
}

// Tries the slot of the exact local address before the wildcard one, so a socket bound to the
// address wins over an unbound one whatever their scores are.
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
	// The search now passes INADDR_ANY as the destination, because compute_score demands that the
	// bound address equal the one it is given.
	hslot2 = udp_hashslot2(udptable, hash2);
	return udp4_lib_lookup2(net, saddr, sport, htonl(INADDR_ANY), hnum, dif, sdif, hslot2, skb);
}

struct sock *udp4_lib_lookup(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
			     __be16 dport, int dif)
{
	rcu_read_lock();
	struct sock *sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.inet.udp_table, nullptr);
	// The count may have reached 0 while the socket was still in the list; such a socket counts as
	// not found. A socket that is returned carries a reference the caller must drop.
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

	// The route's input device is preferred. Without a route, or when the route names none, the
	// device noted on the packet is used.
	if (rt && rt->rt_iif)
		return rt->rt_iif;
	return skb->skb_iif;
}

struct sock *udp4_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	// The result carries no reference, unlike that of udp4_lib_lookup, so the caller must be
	// inside an RCU read section.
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

	// Looking at one socket keeps this step short, and a miss costs little, since the receive
	// handler then does the full lookup.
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

// Declared ahead because early demultiplexing applies the same test as multicast delivery.
static bool __udp_is_mcast_sock(struct net_namespace *net, const struct sock *sk, __be16 loc_port,
				__be32 loc_addr, __be16 rmt_port, __be32 rmt_addr, int dif, int sdif,
				unsigned short hnum);

// Attaches a socket, and its cached route if that is still valid, before the packet is routed. 0
// is also the answer when nothing was found, and __udp4_lib_rcv then does the lookup; another
// value can come from ip_mc_validate_source alone.
int udp_v4_early_demux(struct sk_buff *skb)
{
	// The ports must lie in the linear part before they are read. The header pointers are taken
	// afterwards, because the pull may move the data.
	if (!skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + 8))
		return 0;
	struct net_namespace *net = dev_net(skb->dev);
	const struct ipv4_header *iph = ipv4_hdr(skb);
	const __be16 *ports = (const __be16 *)skb_transport_header(skb);
	int dif = skb->dev->ifindex;
	int sdif = udp_skb_sdif(skb);
	struct in_device *in_dev = nullptr;
	struct sock *sk = nullptr;

	if (skb->pkt_type == PKT_TYPE_MULTICAST) {
		in_dev = __in_dev_get_rcu(skb->dev);
		// A group this device has not joined for this source gets no early socket.
		if (!in_dev || !ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol))
			return 0;
		unsigned short hnum = ntohs(ports[1]);
		struct udp_hslot *hslot = udp_hashslot(net->ipv4.inet.udp_table, net, hnum);
		// Long chains are left to the ordinary delivery.
		if (hslot->count > 10)
			return 0;
		struct sock *s;
		udp_port_for_each(s, &hslot->head) {
			if (!__udp_is_mcast_sock(net, s, ports[1], iph->daddr, ports[0], iph->saddr, dif, sdif, hnum))
				continue;
			// Two takers: every one gets a copy later, none is attached here.
			if (sk)
				return 0;
			sk = s;
		}
	} else if (skb->pkt_type == PKT_TYPE_HOST) {
		sk = __udp4_lib_demux_lookup(net, ports[1], iph->daddr, ports[0], iph->saddr, dif, sdif);
	}
	if (!sk || !refcount_inc_not_zero(&sk->skc_refcnt))
		return 0;

	// The reference taken above travels with the packet. sock_edemux gives it back if the packet
	// is freed on the way; __udp4_lib_rcv clears the destructor and drops the reference itself.
	skb->sk = sk;
	skb->destructor = sock_edemux;
	// A still valid cached input route saves the route lookup.
	struct dst_entry *dst = READ_ONCE(sk->sk_rx_dst);
	if (dst && (!dst->obsolete || dst->ops->check(dst, 0))) {
		skb_dst_set_noref(skb, dst);
		// A route cached for one source says nothing of another's right to send to the group.
		if (in_dev && !sk->skc_daddr) {
			u32 itag = 0;
			return ip_mc_validate_source(skb, iph->daddr, iph->saddr, iph->tos & 0x1c, skb->dev, in_dev,
						     &itag);
		}
	}
	return 0;
}

/* ---- Socket life and options ---- */

// Counts the sockets that use encapsulation; the receive and error paths look at it first.
struct static_key udp_encap_needed_key = STATIC_KEY_INIT_FALSE;

// A count rather than a flag: the key stays on while at least one socket uses encapsulation.
// udp_tunnel_encap_enable adds a socket and udp_destroy_sock takes it off.
void udp_encap_enable(void) { static_key_fast_inc_not_disabled(&udp_encap_needed_key); }
void udp_encap_disable(void) { static_key_slow_dec(&udp_encap_needed_key); }

static void udp_tunnel_encap_enable(struct sock *sk)
{
	// Setting the option again must not count the socket twice, because udp_destroy_sock takes off
	// one count.
	if (test_and_set_bit(UDP_FLAGS_ENCAP_ENABLED, &udp_sk(sk)->udp_flags))
		return;
	// IPv6 input checks its own switch; a dual-stack socket needs both.
	if (sk->skc_family == AF_INET6 && ipv6_stub->udpv6_encap_enable)
		ipv6_stub->udpv6_encap_enable();
	udp_encap_enable();
}

static void udp_destruct_sock(struct sock *sk);

int udp_init_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	// Datagrams arrive on sk_receive_queue and move to reader_queue in bulk, so that readers and
	// the softirq seldom meet on one lock.
	skb_queue_head_init(&up->reader_queue);
	// Freed memory goes back in batches of a quarter of the receive buffer: 212992 bytes give
	// 53248.
	up->forward_threshold = sk->sk_rcvbuf >> 2;
	sk->sk_destruct = udp_destruct_sock;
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
	// Data still corked is discarded, not sent.
	udp_flush_pending_frames(sk);
	unlock_sock_fast(sk, slow);
	if (static_key_enabled(&udp_encap_needed_key)) {
		// The tunnel's hook runs before this socket's share in the key is given up.
		if (up->encap_type && up->encap_destroy)
			up->encap_destroy(sk);
		if (test_bit(UDP_FLAGS_ENCAP_ENABLED, &up->udp_flags))
			udp_encap_disable();
	}
}


static void udp_assign_bit(int nr, struct sock *sk, bool on)
{
	if (on)
		set_bit(nr, &udp_sk(sk)->udp_flags);
	else
		clear_bit(nr, &udp_sk(sk)->udp_flags);
}

// The caller supplies the function that sends corked data, which runs when UDP_CORK is cleared.
// SOL_SOCKET options go on to sk_setsockopt, while UDP and UDP-Lite options read one int.
int udp_lib_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *))
{
	struct udp_sock *up = udp_sk(sk);
	bool is_udplite = sk->sk_protocol == IPPROTO_UDPLITE;
	int val, err = 0;

	if (level == SOL_SOCKET) {
		err = sk_setsockopt(sk, level, optname, USER_SOCKOPT((void __user *)optval), optlen);
		// The threshold follows sk_rcvbuf and not the value passed in, because sk_setsockopt
		// decides what size is really stored.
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
			// Clearing the cork sends what was gathered, under the socket lock that udp_sendmsg
			// also takes to append.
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
			// The handler is stored before encap_type, since the receive path calls encap_rcv once
			// the type is non-zero. Type 0 stores a handler too, but the receive path does not
			// call it then.
			if (sk->skc_family == AF_INET)
				WRITE_ONCE(up->encap_rcv, xfrm4_udp_encap_rcv);
			else if (sk->skc_family == AF_INET6)
				WRITE_ONCE(up->encap_rcv, ipv6_stub->xfrm6_udp_encap_rcv);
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
		// The size has to fit 16 bits. 0 turns segmentation off, and a UDP_SEGMENT control message
		// overrides the value for a single send.
		if (val < 0 || val > 65535)
			return -EINVAL;
		WRITE_ONCE(up->gso_size, (u16)val);
		break;
	case UDP_GRO:
		// Turning the option off leaves the encapsulation count alone; it is given back when the
		// socket is destroyed.
		if (val)
			udp_tunnel_encap_enable(sk);
		// The two flags go together: ACCEPT_L4 lets a merged packet be queued whole, and
		// GRO_ENABLED makes udp_recvmsg report the segment size needed to cut it apart.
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
		// The flag tells a coverage the program has set, 0 included, from a field that was not
		// touched.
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
	// A shorter buffer gets the leading bytes of the int, and a longer one is told that 4 were
	// written.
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
	// SOL_SOCKET is taken here because a new buffer size must also renew forward_threshold.
	// Reading options needs no such step, so udp_getsockopt leaves that level to the IP layer.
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
// udp4_proc_init_net registers the constant as the size of the private state, so the structure and
// the constant have to agree.
static_assert(sizeof(struct udp_iter_state) == UDP_SEQ_STATE_SIZE);

static struct net_namespace *udp_seq_net(struct seq_file *seq) { return ((struct udp_iter_state *)seq->private_)->p.net; }

static const struct udp_seq_afinfo *udp_seq_afinfo_of(struct seq_file *seq)
{
	return (const struct udp_seq_afinfo *)pde_data(file_inode(seq->file));
}

static struct udp_table *udp_seq_table(struct seq_file *seq)
{
	const struct udp_seq_afinfo *afinfo = udp_seq_afinfo_of(seq);

	// A protocol with a table of its own names it in its record; otherwise the table of the
	// reader's namespace is walked.
	return afinfo->udp_table ? afinfo->udp_table : udp_seq_net(seq)->ipv4.inet.udp_table;
}

static bool udp_seq_match(struct seq_file *seq, const struct sock *sk)
{
	// One table can serve several namespaces and both address families, so the listing filters by
	// both.
	return net_eq(sock_net(sk), udp_seq_net(seq)) && sk->skc_family == udp_seq_afinfo_of(seq)->family;
}

// The first socket at or after slot start, with its slot locked.
static struct sock *udp_get_first(struct seq_file *seq, unsigned int start)
{
	auto *state = (struct udp_iter_state *)seq->private_;
	struct udp_table *table = udp_seq_table(seq);
	struct sock *sk;

	// Returns with the slot locked when a socket is found. Otherwise bucket ends at mask + 1,
	// which udp_seq_stop reads as no lock held.
	for (state->bucket = start; state->bucket <= table->mask; ++state->bucket) {
		struct udp_hslot *hslot = &table->hash[state->bucket];
		// Empty slots are passed without taking their lock, which keeps a read of a mostly empty
		// table short.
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
	// The slot is exhausted: its lock goes before udp_get_first takes the next one, so one slot at
	// a time is locked.
	spin_unlock_bh(&table->hash[state->bucket].lock);
	return udp_get_first(seq, state->bucket + 1);
}

static struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = udp_get_first(seq, 0);

	// Counts pos down while stepping. With two sockets and pos 2, the second step finds nothing,
	// pos stays at 1 and the result is null.
	while (sk && pos && (sk = udp_get_next(seq, sk)))
		--pos;
	return pos ? nullptr : sk;
}

static void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
	((struct udp_iter_state *)seq->private_)->bucket = ~0u;
	// Position 0 is the heading, so position 1 is the first socket. bucket was put beyond the
	// table, so that a stop right after the heading unlocks nothing.
	return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// The slot lock taken for the first socket is carried from call to call until the slot runs
	// out or udp_seq_stop releases it.
	struct sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0) : udp_get_next(seq, (struct sock *)v);

	++*pos;
	return sk;
}

static void udp_seq_stop(struct seq_file *seq, void *)
{
	auto *state = (struct udp_iter_state *)seq->private_;
	struct udp_table *table = udp_seq_table(seq);

	// A bucket inside the table means that its lock is still held.
	if (state->bucket <= table->mask)
		spin_unlock_bh(&table->hash[state->bucket].lock);
}

static void udp4_format_sock(struct sock *sp, struct seq_file *f, unsigned int bucket)
{
	// The owner is shown as it appears in the user namespace of whoever opened the file.
	struct user_namespace *ns = f->file ? f->file->f_cred->user_ns : &init_user_ns;

	// forward_deficit is memory of datagrams already read but not yet given back, so it is
	// subtracted from the receive queue's size. The timer and retransmit columns are 0, since UDP
	// has neither.
	seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", (int)bucket,
		   (u32)sp->skc_rcv_saddr, ntohs(inet_sk(sp)->inet_sport), (u32)sp->skc_daddr, ntohs(sp->skc_dport),
		   sp->skc_state, (u32)sk_wmem_alloc_get(sp),
		   (u32)(sk_rmem_alloc_get(sp) - READ_ONCE(udp_sk(sp)->forward_deficit)), 0, 0ul, 0u,
		   from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp), (int)refcount_read(&sp->skc_refcnt), sp,
		   (u32)atomic_read(&sp->sk_drops));
}

static int udp4_seq_show(struct seq_file *seq, void *v)
{
	// seq_pad below fills the line up to this width, heading included.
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

// The null table makes udp_seq_table use the table of the reader's namespace.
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

/* ---- The memory pool ---- */

long sysctl_udp_mem[3];
atomic_long_t udp_memory_allocated;
int udp_memory_per_cpu_fw_alloc;
// Taken by enqueuers when several processors feed one socket; empty with one processor.
static spinlock_t *udp_busylocks;
static unsigned int udp_busylocks_log;

static void udp_mem_init(void)
{
	// The middle limit is an eighth of the free buffer pages, 128 at least. The low one is three
	// quarters of it and the high one twice the low: 128 gives 96, 128 and 192.
	unsigned long limit = nr_free_buffer_pages() / 8;

	if (limit < 128)
		limit = 128;
	sysctl_udp_mem[0] = (long)(limit / 4 * 3);
	sysctl_udp_mem[1] = (long)limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
}

static void udp_busylocks_init(void)
{
	udp_busylocks_log = (unsigned int)ilog2(roundup_pow_of_two(num_online_cpus())) + 4;
	udp_busylocks = (spinlock_t *)kmalloc_array(1U << udp_busylocks_log, sizeof(spinlock_t), GFP_KERNEL);
	if (!udp_busylocks)
		panic("UDP: failed to alloc udp_busylocks\n");
	for (unsigned int i = 0; i < (1U << udp_busylocks_log); i++)
		spin_lock_init(&udp_busylocks[i]);
}

/* ---- Checksums on receive ---- */

// The IPv4 pseudo-header as an unfolded sum to seed the data's.
static __wsum udp_pseudo_sum(__be32 saddr, __be32 daddr, u32 len, u8 proto)
{
	__wsum sum = csum_add(saddr, daddr);

	// One's-complement addition lets length and protocol enter as one number: 20 bytes of UDP give
	// 20 + 17 = 37.
	return csum_add(sum, cpu_to_be32(len + proto));
}

// Keeps the input route of the socket's latest datagram for early demultiplexing.
static void udp_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst)
{
	// A route that is already being given up is not cached. The exchange hands the old route to
	// one caller, so two processors cannot release it twice.
	if (dst_hold_live(dst)) {
		struct dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_SEQ_CST);
		dst_release(old);
	}
}

static bool udp_skb_csum_unnecessary(const struct sk_buff *skb)
{
	return skb->csum_valid || skb->ip_summed == CSUM_UNNECESSARY;
}

int udp_lib_checksum_complete(struct sk_buff *skb)
{
	if (udp_skb_csum_unnecessary(skb))
		return 0;
	// With partial coverage just the first cscov bytes are summed, starting from the pseudo-header
	// sum kept in skb->csum.
	if (udp_skb_cb(skb)->partial_cov)
		return __skb_checksum_complete_head(skb, udp_skb_cb(skb)->cscov) != 0;
	return __skb_checksum_complete(skb) != 0;
}

// UDP-Lite: 0 or a checksum error (no checksum-less form, coverage out of range).
static int udplite_checksum_init(struct sk_buff *skb, const struct udphdr *uh)
{
	// UDP-Lite uses the length field for the checksum's coverage, and the datagram's own length
	// comes from IP. 0 means that the whole datagram is covered.
	u16 cscov = ntohs(uh->len);

	if (!uh->check)
		return 1;
	if (!cscov)
		return 0;
	// Coverage must include the 8-byte header and end within the datagram. For 100 bytes, 20 is
	// partial and 100 is full coverage, while 7 and 101 are refused.
	if (cscov < sizeof(struct udphdr) || cscov > skb->len)
		return 1;
	if (cscov < skb->len) {
		udp_skb_cb(skb)->partial_cov = 1;
		udp_skb_cb(skb)->cscov = cscov;
		// A device's full sum covers the wrong bytes.
		if (skb->ip_summed == CSUM_COMPLETE)
			skb->ip_summed = CSUM_NONE;
		skb->csum_valid = 0;
	}
	return 0;
}

// 0, or non-zero for a checksum error found now.
static int udp4_csum_init(struct sk_buff *skb, const struct udphdr *uh, int proto)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	// skb->len goes in and not uh->len: a UDP packet was already trimmed to that field, and in
	// UDP-Lite the field holds the coverage.
	__wsum pseudo = udp_pseudo_sum(iph->saddr, iph->daddr, skb->len, (u8)proto);

	// Full coverage is the default; udplite_checksum_init narrows it where the header says so.
	udp_skb_cb(skb)->partial_cov = 0;
	udp_skb_cb(skb)->cscov = (u16)skb->len;
	if (proto == IPPROTO_UDPLITE) {
		if (udplite_checksum_init(skb, uh))
			return 1;
		if (udp_skb_cb(skb)->partial_cov) {
			// Seeds the software check that follows when the datagram is queued or read.
			skb->csum = pseudo;
			return 0;
		}
	}
	// A datagram of this host looped back: its sum was left for a device to finish, and
	// the bytes never left memory.
	if (skb->ip_summed == CSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0) {
		skb->csum_valid = 1;
		return 0;
	}
	if (!uh->check || skb->ip_summed == CSUM_UNNECESSARY) {
		// csum_level counts further checksums the device verified in the same packet. One is used
		// up here, and the status goes once none is left, so that an inner header is not taken as
		// verified by mistake.
		if (skb->ip_summed == CSUM_UNNECESSARY && skb->csum_level)
			skb->csum_level--;
		else if (skb->ip_summed == CSUM_UNNECESSARY)
			skb->ip_summed = CSUM_NONE;
		skb->csum_valid = 1;
		return 0;
	}
	skb->csum_valid = 0;
	if (skb->ip_summed == CSUM_COMPLETE) {
		// The data, its checksum and the pseudo-header together fold to 0 when nothing was
		// damaged.
		if (!csum_fold(csum_add(skb->csum, pseudo))) {
			skb->csum_valid = 1;
			return 0;
		}
		// The complete sum came from software, so computing it again would change nothing.
		if (skb->csum_complete_sw)
			return 1;
		// The device's sum is not trusted: verify in software later.
		skb->ip_summed = CSUM_NONE;
	}
	skb->csum = pseudo;
	// Short datagrams are summed at once. Longer ones wait for the copy to the reader, which can
	// sum and copy in one pass: 76 bytes are checked here, 77 later.
	if (skb->len <= 76)
		return __skb_checksum_complete(skb) != 0;
	return 0;
}

/* ---- Memory accounting and the reader queue ---- */

#define UDP_SKB_STATELESS 0x80000000u

static inline int udp_skb_truesize(const struct sk_buff *skb)
{
	// The stored value's top bit is a mark and not part of the size. The size is the one charged
	// at enqueue, so what is released equals what was charged even if skb->truesize has changed
	// since.
	return (int)(udp_skb_cb(skb)->truesize & ~UDP_SKB_STATELESS);
}

// Returns freed receive memory, in batches of the forward threshold while readers keep finding datagrams.
static void udp_rmem_release(struct sock *sk, int size, int partial, bool rx_queue_lock_held)
{
	struct udp_sock *up = udp_sk(sk);
	struct sk_buff_head *sk_queue = &sk->sk_receive_queue;

	if (likely(partial)) {
		up->forward_deficit += size;
		size = up->forward_deficit;
		// The freed bytes stay in forward_deficit while their sum is below the threshold and the
		// reader has more to read. Once reader_queue is empty they go back at once, so that
		// arriving datagrams are not refused for memory no longer in use.
		if (size < READ_ONCE(up->forward_threshold) && !skb_queue_empty(&up->reader_queue))
			return;
	} else {
		// The final release takes in whatever earlier partial ones held back.
		size += up->forward_deficit;
	}
	up->forward_deficit = 0;
	if (!rx_queue_lock_held)
		spin_lock(&sk_queue->lock);
	sk->sk_forward_alloc += size;
	// Whole units go back to the protocol's pool and the rest stays with the socket. Subtracting
	// partial keeps the last unit: of 8192 bytes in units of 4096, a partial release returns 4096
	// and a final one 8192.
	int amt = (sk->sk_forward_alloc - partial) & ~(SK_PAGE_SIZE - 1);
	sk->sk_forward_alloc -= amt;
	if (amt)
		__sk_mem_reduce_allocated(sk, amt / SK_PAGE_SIZE);
	atomic_sub(size, &sk->sk_backlog.rmem_alloc);
	// The reader's queue takes everything the softirq queued so far.
	skb_queue_splice_tail_init(sk_queue, &up->reader_queue);
	if (!rx_queue_lock_held)
		spin_unlock(&sk_queue->lock);
}

void udp_skb_destructor(struct sock *sk, struct sk_buff *skb)
{
	// For callers that do not hold the receive queue's lock. Where it is held, udp_skb_dtor_locked
	// is needed, since taking the lock a second time would deadlock.
	udp_rmem_release(sk, udp_skb_truesize(skb), 1, false);
}

// As udp_skb_destructor, with the receive queue's lock held.
static void udp_skb_dtor_locked(struct sock *sk, struct sk_buff *skb)
{
	udp_rmem_release(sk, udp_skb_truesize(skb), 1, true);
}

// Charges the datagram to the socket and queues it: 0, -ENOMEM for a full receive buffer or
// -ENOBUFS when the pool has no memory. On failure the datagram stays with the caller, and the
// drop is already counted in sk_drops.
int __udp_enqueue_schedule_skb(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff_head *list = &sk->sk_receive_queue;
	int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
	int rmem = sk_rmem_alloc_get(sk);
	int err = -ENOMEM;
	int size;

	if (rmem > rcvbuf)
		goto drop;
	// Under pressure a datagram keeps only the memory its data needs.
	if (rmem > (rcvbuf >> 1))
		skb_condense(skb);
	// Read after skb_condense, which may have made the datagram smaller.
	size = (int)skb->truesize;
	udp_skb_cb(skb)->truesize = (u32)size | (skb->destructor ? 0 : UDP_SKB_STATELESS);
	// One datagram always fits while the queue was below the buffer.
	rmem = atomic_add_return(size, &sk->sk_backlog.rmem_alloc);
	// rmem already includes size, so the test asks whether the queue was over the limit before.
	// With a buffer of 10000 holding 9000, a datagram of 2000 makes 11000 against 12000 and is
	// taken.
	if (rmem > size + rcvbuf)
		goto uncharge_drop;

	spin_lock(&list->lock);
	// sk_forward_alloc is memory reserved but not yet used, so only the shortfall is asked for.
	// The queue's lock guards the field.
	if (size > sk->sk_forward_alloc && !__sk_mem_schedule(sk, size - sk->sk_forward_alloc, SK_MEM_RECV)) {
		err = -ENOBUFS;
		spin_unlock(&list->lock);
		goto uncharge_drop;
	}
	sk->sk_forward_alloc -= size;
	__skb_queue_tail(list, skb);
	spin_unlock(&list->lock);
	if (!sock_flag(sk, SK_FLAG_DEAD))
		sk->sk_data_ready(sk);
	return 0;

uncharge_drop:
	atomic_sub(size, &sk->sk_backlog.rmem_alloc);
drop:
	atomic_inc(&sk->sk_drops);
	return err;
}

void udp_destruct_common(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct sk_buff *skb;
	int total = 0;

	// Runs when the socket has no users left, so both queues are emptied without their locks.
	skb_queue_splice_tail_init(&sk->sk_receive_queue, &up->reader_queue);
	while ((skb = __skb_dequeue(&up->reader_queue)) != nullptr) {
		total += udp_skb_truesize(skb);
		kfree_skb(skb);
	}
	// true keeps udp_rmem_release from taking the queue's lock, and partial 0 gives back the whole
	// reservation.
	udp_rmem_release(sk, total, 0, true);
}

static void udp_destruct_sock(struct sock *sk)
{
	// UDP's queues and their memory go first, before the generic part of the socket is torn down.
	udp_destruct_common(sk);
	inet_sock_destruct(sk);
}

/* ---- Queueing on a socket ---- */

static inline bool udp_is_lite(const struct sock *sk) { return sk->sk_protocol == IPPROTO_UDPLITE; }

static void udp_count(struct sock *sk, udp_mib f) { udp_stats_inc(sock_net(sk), f, udp_is_lite(sk)); }

// 0 when the datagram was queued or consumed, -1 when it was dropped. A positive number is a
// protocol to hand the packet to, and the packet then still belongs to the caller.
static int udp_queue_rcv_one_skb(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	bool lite = udp_is_lite(sk);
	int rc;

	if (static_key_enabled(&udp_encap_needed_key) && up->encap_type && READ_ONCE(up->encap_rcv)) {
		// Checked before the handler runs, since it may strip or change the bytes the sum covers.
		if (udp_lib_checksum_complete(skb))
			goto csum_error;
		int ret = up->encap_rcv(sk, skb);
		// A negative answer is a protocol number with its sign turned: -50 is returned as 50. A
		// positive one means the handler did not want the datagram, which is then queued as
		// ordinary data.
		if (ret <= 0) {
			udp_count(sk, udp_mib::InDatagrams);
			return -ret;
		}
	}
	// A fully covered datagram passes whatever minimum the program has set.
	if (lite && test_bit(UDP_FLAGS_UDPLITE_RECV_CC, &up->udp_flags) && udp_skb_cb(skb)->partial_cov) {
		u16 pcrlen = READ_ONCE(up->pcrlen);

		// 0 asks for full coverage; otherwise at least pcrlen bytes.
		if (pcrlen == 0 || udp_skb_cb(skb)->cscov < pcrlen)
			goto drop;
	}
	if (rcu_access_pointer(sk->sk_filter)) {
		// The filter should not judge bytes that may be damaged.
		if (udp_lib_checksum_complete(skb))
			goto csum_error;
		// The filter may shorten the datagram, but not below its UDP header, which is removed
		// further down.
		if (sk_filter_trim_cap(sk, skb, sizeof(struct udphdr))) {
			reason = DROP_REASON_SOCKET_FILTER;
			goto drop;
		}
	}
	// The header leaves the packet here, so its 8 bytes are added to the running sum first. The
	// copy to the reader then has just the data left to sum.
	if (!udp_skb_csum_unnecessary(skb) && skb->ip_summed == CSUM_NONE)
		skb->csum = csum_add(skb->csum, __csum_partial(skb->data, sizeof(struct udphdr), 0));
	skb_pull(skb, sizeof(struct udphdr));
	// The coverage counts from the UDP header, so it shrinks with the pull.
	udp_skb_cb(skb)->cscov -= sizeof(struct udphdr);
	ipv4_pktinfo_prepare(sk, skb, true);
	// compute_score gives a point to a socket last fed on the same processor.
	if (sk->skc_state == SK_ST_ESTABLISHED)
		WRITE_ONCE(sk->skc_incoming_cpu, (int)raw_smp_processor_id());

	rc = __udp_enqueue_schedule_skb(sk, skb);
	// The enqueue has already counted the drop in sk_drops. Going through the drop label would
	// count it twice.
	if (rc < 0) {
		if (rc == -ENOMEM) {
			udp_count(sk, udp_mib::RcvbufErrors);
			reason = DROP_REASON_SOCKET_RCVBUFF;
		} else {
			udp_count(sk, udp_mib::MemErrors);
			reason = DROP_REASON_PROTO_MEM;
		}
		udp_count(sk, udp_mib::InErrors);
		kfree_skb_reason(skb, reason);
		return -1;
	}
	return 0;

csum_error:
	reason = DROP_REASON_UDP_CSUM;
	udp_count(sk, udp_mib::InCsumErrors);
drop:
	udp_count(sk, udp_mib::InErrors);
	atomic_inc(&sk->sk_drops);
	kfree_skb_reason(skb, reason);
	return -1;
}

// A segmentation packet the socket cannot take whole.
static bool udp_unexpected_gso(struct sock *sk, struct sk_buff *skb)
{
	if (!skb_is_gso(skb))
		return false;
	unsigned int type = skb_shinfo(skb)->gso_type;
	const struct udp_sock *up = udp_sk(sk);

	if ((type & SKB_GSO_UDP_L4) && !test_bit(UDP_FLAGS_ACCEPT_L4, &up->udp_flags))
		return true;
	if ((type & SKB_GSO_FRAGLIST) && !test_bit(UDP_FLAGS_ACCEPT_FRAGLIST, &up->udp_flags))
		return true;
	// An encapsulation handler works on single datagrams, unless the packet is of a tunnel type.
	return up->encap_rcv && !(type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM));
}

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (likely(!udp_unexpected_gso(sk, skb)))
		return udp_queue_rcv_one_skb(sk, skb);

	netdev_features_t features = NETDEV_FEAT(TX_SG);
	// With the checksum features offered, the segmenter can leave the sums unfinished. A socket
	// with convert_csum set gets them computed.
	if (!inet_sk(sk)->convert_csum)
		features |= NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_CSUM_IPV6);
	if (skb->pkt_type == PKT_TYPE_LOOPBACK)
		skb->ip_summed = CSUM_PARTIAL;
	// The segmenter starts from the link-layer header, as on the way out.
	skb_push(skb, (unsigned int)-skb_mac_offset(skb));
	struct sk_buff *segs = __skb_gso_segment(skb, features, false);
	if (IS_ERR_OR_NULL(segs)) {
		int n = skb_shinfo(skb)->gso_segs;

		// The drop counts as many datagrams as the packet carried, or one if their number is not
		// recorded.
		atomic_add(n ? n : 1, &sk->sk_drops);
		udp_count(sk, udp_mib::InErrors);
		kfree_skb(skb);
		return 0;
	}
	consume_skb(skb);
	struct sk_buff *next;
	for (skb = segs; skb; skb = next) {
		// Read before the segment is queued, because queueing may free it or link it into another
		// list.
		next = skb->next;
		skb->next = nullptr;
		// Each segment is read from its UDP header, as a received datagram is.
		skb_pull(skb, (unsigned int)skb_transport_offset(skb));
		// The control block is set anew: the coverage noted for the large packet does not fit a
		// single segment.
		udp_skb_cb(skb)->cscov = (u16)skb->len;
		udp_skb_cb(skb)->partial_cov = 0;
		if (skb->ip_summed == CSUM_NONE && !skb->csum_valid)
			skb->csum_valid = 1;
		// A segment the encapsulation hook hands on has no further protocol here yet.
		udp_queue_rcv_one_skb(sk, skb);
	}
	return 0;
}

/* ---- The receive handler ---- */

static bool __udp_is_mcast_sock(struct net_namespace *net, const struct sock *sk, __be16 loc_port,
				__be32 loc_addr, __be16 rmt_port, __be32 rmt_addr, int dif, int sdif,
				unsigned short hnum)
{
	(void)loc_port;
	if (!net_eq(sock_net(sk), net) || udp_sk_port_hash(sk) != hnum || sk->skc_ipv6only)
		return false;
	// A peer, local address or device that is set has to match, while an unset one accepts the
	// datagram. The socket's source filter decides last.
	if ((sk->skc_daddr && sk->skc_daddr != rmt_addr) || (sk->skc_dport && sk->skc_dport != rmt_port))
		return false;
	if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != loc_addr)
		return false;
	if (!udp_sk_bound_dev_eq(net, sk->skc_bound_dev_if, dif, sdif))
		return false;
	return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif, sdif);
}

// Every matching socket gets the datagram: the first the packet itself, the others clones.
static int __udp4_lib_mcast_deliver(struct net_namespace *net, struct sk_buff *skb, const struct udphdr *uh,
				    __be32 saddr, __be32 daddr, struct udp_table *udptable, int proto)
{
	unsigned short hnum = ntohs(uh->dest);
	__be16 sport = uh->source, dport = uh->dest;
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	// With more than 10 sockets in the primary slot, the secondary slots of the group address and
	// of the wildcard are walked instead, since those spread sockets by address as well.
	bool use_hash2 = hslot->count > 10;
	unsigned int hash2 = 0, hash2_any = 0;
	int dif = skb->dev->ifindex;
	int sdif = udp_skb_sdif(skb);
	struct sock *sk, *first = nullptr;

	auto offer = [&](struct sock *s) {
		if (!__udp_is_mcast_sock(net, s, dport, daddr, sport, saddr, dif, sdif, hnum))
			return;
		// The first taker is held back until the walk is over: queueing gives the packet away, and
		// the clones are made from it.
		if (!first) {
			first = s;
			return;
		}
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (unlikely(!nskb)) {
			atomic_inc(&s->sk_drops);
			udp_stats_inc(net, udp_mib::RcvbufErrors, proto == IPPROTO_UDPLITE);
			udp_stats_inc(net, udp_mib::InErrors, proto == IPPROTO_UDPLITE);
			return;
		}
		// The answer asks for another protocol, which multicast delivery does not follow, so the
		// clone is released.
		if (udp_queue_rcv_skb(s, nskb) > 0)
			consume_skb(nskb);
	};

	rcu_read_lock();
	if (use_hash2) {
		hash2_any = ipv4_portaddr_hash(net, htonl(INADDR_ANY), hnum) & udptable->mask;
		hash2 = ipv4_portaddr_hash(net, daddr, hnum) & udptable->mask;
		for (;;) {
			udp_portaddr_for_each(sk, &udptable->hash2[hash2].head)
				offer(sk);
			// Both hashes may lead to one slot; a second walk would then deliver the datagram
			// twice.
			if (hash2 == hash2_any)
				break;
			hash2 = hash2_any;
		}
	} else {
		udp_port_for_each(sk, &hslot->head)
			offer(sk);
	}
	rcu_read_unlock();

	if (first) {
		if (udp_queue_rcv_skb(first, skb) > 0)
			consume_skb(skb);
	} else {
		kfree_skb(skb);
		udp_stats_inc(net, udp_mib::IgnoredMulti, proto == IPPROTO_UDPLITE);
	}
	return 0;
}

static int udp_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb, const struct udphdr *uh)
{
	(void)uh;
	int ret = udp_queue_rcv_skb(sk, skb);

	// A positive answer hands the packet to protocol ret.
	return ret > 0 ? -ret : 0;
}

// Takes over the packet and returns 0, except for a negative result: that is minus the number of
// the protocol that should get the packet next.
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct net_namespace *net = dev_net(skb->dev);
	bool lite = proto == IPPROTO_UDPLITE;
	const struct udphdr *uh;
	struct sock *sk;
	unsigned int ulen;
	__be32 saddr, daddr;

	if (!skb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;
	skb_reset_transport_header(skb);
	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	// Copied by value, because the trim below may move the header.
	saddr = ipv4_hdr(skb)->saddr;
	daddr = ipv4_hdr(skb)->daddr;
	if (ulen > skb->len)
		goto short_packet;
	// Bytes beyond the UDP length are not part of the datagram and are cut off. UDP-Lite skips
	// this, since its length field holds the coverage.
	if (!lite) {
		if (ulen < sizeof(*uh) || skb_trim_rcsum(skb, ulen))
			goto short_packet;
		// Read again because the trim may have moved the header.
		uh = udp_hdr(skb);
	}
	if (udp4_csum_init(skb, uh, proto))
		goto csum_error;

	sk = skb->sk;
	if (sk) {
		// Early demultiplexing found it and holds a reference.
		skb->sk = nullptr;
		// The reference now belongs to this function, which drops it after queueing. Left in
		// place, the destructor would drop it a second time.
		skb->destructor = nullptr;
		struct dst_entry *dst = skb_dst(skb);
		if (dst && READ_ONCE(sk->sk_rx_dst) != dst)
			udp_sk_rx_dst_set(sk, dst);
		int ret = udp_unicast_rcv_skb(sk, skb, uh);
		sock_put(sk);
		return ret;
	}
	{
		const struct ipv4_route *rt = skb_ipv4_route(skb);
		// Broadcast and multicast can have several takers, which the lookup below cannot express.
		if (rt && (rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST)))
			return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, udptable, proto);
	}
	sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, udp_skb_iif(skb), udp_skb_sdif(skb),
			       udptable, skb);
	if (sk)
		return udp_unicast_rcv_skb(sk, skb, uh);

	// A damaged datagram gets no ICMP answer, since its port or addresses may be what was damaged.
	if (udp_lib_checksum_complete(skb))
		goto csum_error;
	udp_stats_inc(net, udp_mib::NoPorts, lite);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb_reason(skb, DROP_REASON_NO_SOCKET);
	return 0;

short_packet:
	reason = DROP_REASON_PKT_TOO_SMALL;
	goto drop;
csum_error:
	reason = DROP_REASON_UDP_CSUM;
	udp_stats_inc(net, udp_mib::InCsumErrors, lite);
drop:
	udp_stats_inc(net, udp_mib::InErrors, lite);
	kfree_skb_reason(skb, reason);
	return 0;
}

int udp_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, dev_net(skb->dev)->ipv4.inet.udp_table, IPPROTO_UDP); }

/* ---- ICMP errors ---- */

int __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	// skb->data starts at the IP header of the datagram this host had sent, quoted in the ICMP
	// message; the transport header is the ICMP one.
	const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
	const struct udphdr *uh = (const struct udphdr *)(skb->data + (iph->ihl << 2));
	const u8 *icmph = skb_transport_header(skb);
	int type = icmph[0], code = icmph[1];
	struct net_namespace *net = dev_net(skb->dev);
	bool tunnel = false, harderr = false;
	int err;

	// The quoted datagram went out from here, so its source is the local end: source and
	// destination trade places in the lookup.
	struct sock *sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex,
					    udp_skb_sdif(skb), udptable, nullptr);
	if (sk && udp_sk(sk)->encap_type) {
		int (*lookup)(struct sock *, struct sk_buff *) = READ_ONCE(udp_sk(sk)->encap_err_lookup);

		// The tunnel may disown the error.
		if (!static_key_enabled(&udp_encap_needed_key) || (lookup && lookup(sk, skb)))
			sk = nullptr;
		else
			tunnel = true;
	}
	if (!sk) {
		icmp_stats_inc(net, icmp_mib::InErrors);
		return -ENOENT;
	}

	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return 0;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			// With path-MTU discovery on, the program must learn that its datagram was too big;
			// with it off, the message is passed over.
			if (inet_sk(sk)->pmtudisc != 0) {
				err = EMSGSIZE;
				harderr = true;
				break;
			}
			return 0;
		}
		err = EHOSTUNREACH;
		// Codes up to 15 take their error and severity from the table. A higher one stays a soft
		// EHOSTUNREACH.
		if (code <= 15) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].err;
		}
		break;
	case ICMP_REDIRECT:
		return 0;
	}

	// The tunnel's owner deals with the error, and the socket's own error state is left alone.
	if (tunnel) {
		if (udp_sk(sk)->encap_err_rcv)
			udp_sk(sk)->encap_err_rcv(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
		return 0;
	}
	// Without IP_RECVERR just a connected socket hears of hard errors, since an unconnected one
	// could not tell which peer failed. With it, soft errors are reported too, and their details
	// go to the error queue.
	if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) {
		if (!harderr || sk->skc_state != SK_ST_ESTABLISHED)
			return 0;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
	}
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
	return 0;
}

int udp_err(struct sk_buff *skb, u32 info) { return __udp4_lib_err(skb, info, dev_net(skb->dev)->ipv4.inet.udp_table); }

/* ---- Reading ---- */

static int udp_peek_offset(const struct sock *sk, int flags)
{
	if (!(flags & MSG_PEEK))
		return 0;
	// A negative offset means that the peek offset is not in use, and a peek starts at the front.
	s32 off = READ_ONCE(sk->sk_peek_off);
	return off >= 0 ? off : 0;
}

// Takes or peeks at one datagram, first from reader_queue and then from what the softirq has
// queued since. Null comes with the reason in *err.
struct sk_buff *__skb_recv_udp(struct sock *sk, unsigned int flags, int *off, int *err)
{
	struct sk_buff_head *sk_queue = &sk->sk_receive_queue;
	struct sk_buff_head *queue = &udp_sk(sk)->reader_queue;
	// A timeout of 0 ends the outer loop after one pass, with -EAGAIN if the queues are empty.
	long timeo = (flags & MSG_DONTWAIT) ? 0 : READ_ONCE(sk->sk_rcvtimeo);
	struct sk_buff *skb, *last;
	int error;

	do {
		error = sock_error(sk);
		if (error)
			break;
		do {
			// The order of the locks is reader_queue first and the receive queue second, as in
			// first_packet_length.
			spin_lock_bh(&queue->lock);
			skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, &last);
			if (skb) {
				// Memory is returned while the reader queue's lock guards forward_deficit. A
				// peeked datagram stays queued, so it stays charged.
				if (!(flags & MSG_PEEK))
					udp_skb_destructor(sk, skb);
				spin_unlock_bh(&queue->lock);
				return skb;
			}
			if (skb_queue_empty(sk_queue)) {
				spin_unlock_bh(&queue->lock);
			} else {
				// The softirq's queue moves over in one step.
				spin_lock(&sk_queue->lock);
				skb_queue_splice_tail_init(sk_queue, queue);
				skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, &last);
				if (skb && !(flags & MSG_PEEK))
					udp_skb_dtor_locked(sk, skb);
				spin_unlock(&sk_queue->lock);
				spin_unlock_bh(&queue->lock);
				if (skb)
					return skb;
			}
			// Busy polling drives the device for more packets, and is given up for a signal or a
			// waiting task.
			if (!sk_can_busy_loop(sk) || signal_pending(current) || need_resched())
				break;
			sk_busy_loop(sk, flags & MSG_DONTWAIT);
		} while (!skb_queue_empty(sk_queue));
		// Only peeked datagrams are left: wait for the softirq's queue to grow.
		error = -EAGAIN;
	} while (timeo && !__skb_wait_for_more_packets(sk, sk_queue, &error, &timeo, (struct sk_buff *)sk_queue));

	*err = error;
	return nullptr;
}

void skb_consume_udp(struct sock *sk, struct sk_buff *skb, int len)
{
	if (unlikely(READ_ONCE(sk->sk_peek_off) >= 0)) {
		bool slow = __lock_sock_fast(sk);
		// Read again under the lock, as another reader may have moved it. From 100, a peek of 50
		// passes -50 and gives 150; a read of 120 then leaves 30, and one of 200 leaves 0.
		s32 off = sk->sk_peek_off;

		// A peek moves the offset on, a read takes it back.
		off = len < 0 ? off - len : (off > len ? off - len : 0);
		WRITE_ONCE(sk->sk_peek_off, off);
		unlock_sock_fast(sk, slow);
	}
	consume_skb(skb);
}

// A datagram whose sum is bad counts as a reader's would: with the
// counters of its own family, and as a drop of the socket.
static void udp_read_csum_error(struct sock *sk, const struct sk_buff *skb)
{
	struct net_namespace *net = sock_net(sk);
	bool lite = udp_is_lite(sk);

	// A dual-stack socket receives both kinds, so the packet's protocol picks the counters and not
	// the socket's family.
	if (skb->protocol == cpu_to_be16(ETHERTYPE_IPV6)) {
		unsigned long *mib = lite ? net->ipv6.mib6.udplite6 : net->ipv6.mib6.udp6;
		snmp_add(&mib[udp6_mib_index(udp_mib::InCsumErrors)], 1);
		snmp_add(&mib[udp6_mib_index(udp_mib::InErrors)], 1);
	} else {
		udp_count(sk, udp_mib::InCsumErrors);
		udp_count(sk, udp_mib::InErrors);
	}
	atomic_inc(&sk->sk_drops);
}

// Hands one verified datagram to recv_actor without copying it and returns the actor's answer. Bad
// datagrams are counted, freed and passed over until a good one turns up or the queue is empty. It
// does not wait.
int udp_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	struct sk_buff *skb;
	int err, off;

	for (;;) {
		off = 0;
		skb = __skb_recv_udp(sk, MSG_DONTWAIT, &off, &err);
		if (!skb)
			return err;
		if (udp_skb_csum_unnecessary(skb) || !udp_lib_checksum_complete(skb))
			break;
		udp_read_csum_error(sk, skb);
		kfree_skb(skb);
	}
	// The actor owns the datagram now: it holds the socket, whose memory it left on the way out.
	WARN_ON_ONCE(!refcount_inc_not_zero(&sk->skc_refcnt));
	skb->sk = sk;
	skb->destructor = sock_edemux;
	return recv_actor(sk, skb);
}

int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	bool peeking = flags & MSG_PEEK;
	bool lite = udp_is_lite(sk);
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int off, err;

	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
try_again:
	off = udp_peek_offset(sk, flags);
	skb = __skb_recv_udp(sk, (unsigned int)flags, &off, &err);
	if (!skb)
		return err;

	ulen = skb->len;
	copied = (unsigned int)len;
	// A datagram of 100 bytes read into 60 copies 60 and sets MSG_TRUNC; a buffer of 200 gets 100
	// and no flag.
	if (copied > ulen - (unsigned int)off)
		copied = ulen - (unsigned int)off;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	{
		bool checksum_valid = false;
		// A partial copy, a peek or partial coverage: the whole sum is checked first.
		if (copied < ulen || peeking || (lite && udp_skb_cb(skb)->partial_cov)) {
			checksum_valid = udp_skb_csum_unnecessary(skb) || !udp_lib_checksum_complete(skb);
			if (!checksum_valid)
				goto csum_copy_err;
		}
		if (checksum_valid || udp_skb_csum_unnecessary(skb)) {
			err = skb_copy_datagram_msg(skb, off, msg, (int)copied);
		} else {
			// Sums the bytes while copying them, so the data is touched once. -EINVAL means that
			// the sum turned out wrong after the bytes had reached the buffer; the datagram is
			// dropped and the next one read over it.
			err = skb_copy_and_csum_datagram_msg(skb, off, msg);
			if (err == -EINVAL)
				goto csum_copy_err;
		}
	}
	if (unlikely(err)) {
		if (!peeking) {
			atomic_inc(&sk->sk_drops);
			udp_count(sk, udp_mib::InErrors);
		}
		kfree_skb(skb);
		return err;
	}
	if (!peeking)
		udp_count(sk, udp_mib::InDatagrams);
	__sock_recv_cmsgs(msg, sk, skb);
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ipv4_hdr(skb)->saddr;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
		// Attached programs may change the address before the reader sees it.
		cgroup_bpf_run_sock_addr_locked(sk, (struct sockaddr *)sin, addr_len, cg_recvmsg4, nullptr, nullptr);
	}
	// The segment size lets the reader cut a merged packet apart: 3000 bytes with size 1200 are
	// datagrams of 1200, 1200 and 600.
	if (test_bit(UDP_FLAGS_GRO_ENABLED, &udp_sk(sk)->udp_flags) && skb_is_gso(skb) &&
	    (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
		// An int in the target's byte order, as the user reads it.
		u8 gso_size[4];
		put_unaligned_be32(skb_shinfo(skb)->gso_size, gso_size);
		put_cmsg(msg, SOL_UDP, UDP_GRO, sizeof(gso_size), gso_size);
	}
	if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
		ip_cmsg_recv_offset(msg, sk, skb, sizeof(struct udphdr), off);

	err = (int)copied;
	// With MSG_TRUNC the datagram's full length is returned, even if less was copied.
	if (flags & MSG_TRUNC)
		err = (int)ulen;
	skb_consume_udp(sk, skb, peeking ? -err : err);
	return err;

csum_copy_err:
	// A peeked datagram is still queued and has to come off, or the retry would find it again. The
	// counters rise for the caller that removed it, so two peeking readers do not count it twice.
	if (!__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, (unsigned int)flags, udp_skb_destructor)) {
		udp_count(sk, udp_mib::InCsumErrors);
		udp_count(sk, udp_mib::InErrors);
	}
	kfree_skb(skb);
	cond_resched();
	// The flag belonged to the dropped datagram; the next one decides anew.
	msg->msg_flags &= ~MSG_TRUNC;
	goto try_again;
}

/* ---- ioctl and poll ---- */

// Drops bad datagrams at the head of the queue; the first good one, or none.
static struct sk_buff *__first_packet_length(struct sock *sk, struct sk_buff_head *rcvq, int *total)
{
	struct sk_buff *skb;

	while ((skb = skb_peek(rcvq)) != nullptr) {
		if (!udp_lib_checksum_complete(skb)) {
			// Keeps the verdict, so that the read to come need not sum the datagram again.
			skb->csum_valid = 1;
			break;
		}
		udp_count(sk, udp_mib::InCsumErrors);
		udp_count(sk, udp_mib::InErrors);
		atomic_inc(&sk->sk_drops);
		// The freed sizes gather in total, and the caller gives the memory back in one step.
		__skb_unlink(skb, rcvq);
		*total += udp_skb_truesize(skb);
		kfree_skb(skb);
	}
	return skb;
}

// The length of the first datagram with a good checksum, or -1.
static int first_packet_length(struct sock *sk)
{
	struct sk_buff_head *rcvq = &udp_sk(sk)->reader_queue;
	struct sk_buff_head *sk_queue = &sk->sk_receive_queue;
	struct sk_buff *skb;
	int total = 0;
	int res;

	spin_lock_bh(&rcvq->lock);
	skb = __first_packet_length(sk, rcvq, &total);
	// The softirq's queue is brought over only when the reader's own had no good datagram.
	if (!skb && !skb_queue_empty(sk_queue)) {
		spin_lock(&sk_queue->lock);
		skb_queue_splice_tail_init(sk_queue, rcvq);
		spin_unlock(&sk_queue->lock);
		skb = __first_packet_length(sk, rcvq, &total);
	}
	res = skb ? (int)skb->len : -1;
	// Done before the reader queue's lock goes, since that lock guards forward_deficit.
	if (total)
		udp_rmem_release(sk, total, 1, false);
	spin_unlock_bh(&rcvq->lock);
	return res;
}

int udp_ioctl(struct sock *sk, int cmd, int *karg)
{
	switch (cmd) {
	case SIOCOUTQ:
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	// An empty queue, -1 from first_packet_length, is reported as 0, the same as a datagram
	// without data.
	case SIOCINQ:
		*karg = max(0, first_packet_length(sk));
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

__poll_t udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	__poll_t mask = datagram_poll(file, sock, wait);
	struct sock *sk = sock->sk;

	// Datagrams that were moved to the reader's queue no longer show in the receive queue.
	if (!skb_queue_empty(&udp_sk(sk)->reader_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	// A blocking reader must not be woken for datagrams it would only drop.
	if ((mask & EPOLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & SK_RCV_SHUTDOWN) &&
	    first_packet_length(sk) == -1)
		mask &= ~(EPOLLIN | EPOLLRDNORM);
	// The protocol's hook may report data held outside the two queues.
	if (sk->skc_prot->sock_is_readable && sk->skc_prot->sock_is_readable(sk))
		mask |= EPOLLIN | EPOLLRDNORM;
	return mask;
}

/* ---- Sending ---- */

// A UDP_SEGMENT send makes at most this many datagrams.
#define UDP_MAX_SEGMENTS 128
// A computed checksum of 0 is sent as all ones: 0 means none.
#define UDP_CSUM_MANGLED_0 ((__sum16)0xffff)
#define IPTOS_RT_MASK 0x1e
// The route lookup's flag in the TOS byte: link scope only.
static constexpr u8 UDP_ROUTE_TOS_ONLINK = 0x01;
// Flow flag: the source need not be a local address.
static constexpr u8 UDP_FLOW_ANYSRC = 0x01;

// The checksum of a datagram and its fragment-list members, whose data sums were kept while copying.
static __wsum udp_csum(struct sk_buff *skb)
{
	__wsum csum = __csum_partial(skb_transport_header(skb), sizeof(struct udphdr), skb->csum);

	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
		csum = csum_add(csum, frag->csum);
	return csum;
}

// UDP-Lite: the covered bytes summed in software, never by the device.
static __wsum udplite_csum(struct sk_buff *skb)
{
	const struct sock *sk = skb->sk;
	int off = skb_transport_offset(skb);
	int len = (int)skb->len - off;

	if (test_bit(UDP_FLAGS_UDPLITE_SEND_CC, &udp_sk(sk)->udp_flags)) {
		u16 pcslen = READ_ONCE(udp_sk(sk)->pcslen);
		// For 100 bytes and a coverage of 20, 20 bytes are summed and the length field says 20. A
		// coverage of 0 sums everything and writes 0, and one of 100 or more leaves the field
		// alone.
		if (pcslen < len) {
			if (pcslen > 0)
				len = pcslen;
			((struct udphdr *)skb_transport_header(skb))->len = htons(pcslen);
		}
	}
	skb->ip_summed = CSUM_NONE;
	return skb_checksum(skb, off, len, 0);
}

static __sum16 udp_v4_check(int len, __be32 saddr, __be32 daddr, u8 proto, __wsum base)
{
	return csum_ipv4_pseudo_header(saddr, daddr, (u32)len, proto, base);
}

void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	int offset = skb_transport_offset(skb);
	int len = (int)skb->len - offset;
	struct udphdr *uh = (struct udphdr *)skb_transport_header(skb);

	if (!skb_has_frag_list(skb)) {
		// The device adds the rest from the UDP header on.
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		// The complement undoes the inversion made by the fold: the device needs the plain
		// pseudo-header sum to add its bytes to, and inverts the result itself.
		uh->check = (__sum16)~udp_v4_check(len, src, dst, IPPROTO_UDP, 0);
		return;
	}
	// A fragment list cannot be offloaded: the members kept their data sums.
	__wsum csum = 0;
	int hlen = len;
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
		csum = csum_add(csum, frag->csum);
		// What remains in hlen is the first buffer's part, the one still to be summed here.
		hlen -= (int)frag->len;
	}
	csum = skb_checksum(skb, offset, hlen, csum);
	skb->ip_summed = CSUM_NONE;
	uh->check = udp_v4_check(len, src, dst, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = UDP_CSUM_MANGLED_0;
}
EXPORT_SYMBOL(udp4_hwcsum);

// The outer sum of a packet whose inner checksum the device still completes.
static __wsum udp_lco_csum(struct sk_buff *skb)
{
	u8 *inner = skb->head + skb->csum_start;
	__sum16 *inner_check = (__sum16 *)(inner + skb->csum_offset);
	// Once the device has filled in the inner checksum, the bytes from csum_start on add up to the
	// complement of the seed now stored there. The outer sum therefore needs just the headers in
	// front of them, and the payload is not read.
	__wsum partial = ~csum_unfold(*inner_check);

	return __csum_partial(skb_transport_header(skb), (int)(inner - skb_transport_header(skb)), partial);
}

// Prepares the checksum of a UDP header in front of a finished packet. len counts the header and
// all that follows it.
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len)
{
	struct udphdr *uh = (struct udphdr *)skb_transport_header(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		// The sum is finished for each segment when the packet is cut, so the field gets just the
		// pseudo-header seed.
		uh->check = (__sum16)~udp_v4_check(len, saddr, daddr, IPPROTO_UDP, 0);
	} else if (skb->ip_summed == CSUM_PARTIAL) {
		// The field lies within the bytes udp_lco_csum adds up, so it has to be 0 while they are
		// summed.
		uh->check = 0;
		uh->check = udp_v4_check(len, saddr, daddr, IPPROTO_UDP, udp_lco_csum(skb));
		if (uh->check == 0)
			uh->check = UDP_CSUM_MANGLED_0;
	} else {
		// No inner checksum is waiting for the device, so its offload can serve this header.
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~udp_v4_check(len, saddr, daddr, IPPROTO_UDP, 0);
	}
}
EXPORT_SYMBOL(udp_set_csum);

// Fills in the UDP header, chooses how the checksum is made and sends the packet, which is gone
// after the call also when an error comes back.
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4, struct inet_cork *cork)
{
	struct sock *sk = skb->sk;
	struct inet_sock *inet = inet_sk(sk);
	bool is_udplite = udp_is_lite(sk);
	int offset = skb_transport_offset(skb);
	int len = (int)skb->len - offset;
	int datalen = len - (int)sizeof(struct udphdr);
	struct udphdr *uh = (struct udphdr *)skb_transport_header(skb);
	__wsum csum = 0;
	int err;

	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = htons((u16)len);
	// The field is part of the bytes summed below and has to be 0 until the sum is known.
	uh->check = 0;

	if (cork->gso_size) {
		// Limits for a segmented send: one segment with its headers must fit fragsize, at most 128
		// segments are allowed, checksums must be on, and neither UDP-Lite nor a transforming
		// route will do. seg is the smaller of data and segment size.
		int hlen = (int)(skb->transport_header - skb->network_header) + (int)sizeof(struct udphdr);
		int seg = datalen < cork->gso_size ? datalen : cork->gso_size;
		err = 0;
		if (hlen + seg > (int)cork->fragsize)
			err = -EMSGSIZE;
		else if (datalen > cork->gso_size * UDP_MAX_SEGMENTS)
			err = -EINVAL;
		else if (sk->sk_no_check_tx)
			err = -EINVAL;
		else if (is_udplite || skb_dst(skb)->xfrm_state)
			err = -EIO;
		if (err) {
			kfree_skb(skb);
			return err;
		}
		// Data that fits one segment goes out as a plain datagram. 3000 bytes at a size of 1200
		// give 3 segments, the last of 600.
		if (datalen > cork->gso_size) {
			skb_shinfo(skb)->gso_size = cork->gso_size;
			skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
			skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(datalen, cork->gso_size);
		}
		udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
		goto send;
	}

	if (is_udplite) {
		csum = udplite_csum(skb);
	} else if (sk->sk_no_check_tx) {
		// The check field stays 0, which tells the receiver that no checksum was sent.
		skb->ip_summed = CSUM_NONE;
		goto send;
	} else if (skb->ip_summed == CSUM_PARTIAL) {
		udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
		goto send;
	} else {
		csum = udp_csum(skb);
	}
	uh->check = udp_v4_check(len, fl4->saddr, fl4->daddr, (u8)sk->sk_protocol, csum);
	if (uh->check == 0)
		uh->check = UDP_CSUM_MANGLED_0;

send:
	err = ip_send_skb(sock_net(sk), skb);
	if (err) {
		// Without IP_RECVERR a full device queue is not the sender's failure.
		if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk)) {
			udp_stats_inc(sock_net(sk), udp_mib::SndbufErrors, is_udplite);
			err = 0;
		}
	} else {
		udp_stats_inc(sock_net(sk), udp_mib::OutDatagrams, is_udplite);
	}
	return err;
}

// Sends the corked pieces as one datagram. The caller holds the socket lock.
int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	int err = 0;

	struct sk_buff *skb = ip_finish_skb(sk, fl4);
	if (skb)
		err = udp_send_skb(skb, fl4, &inet->cork.base);
	// Reset after a failure too: the data is not kept for another try, and the next send may name
	// a new destination.
	up->len = 0;
	WRITE_ONCE(up->pending, 0);
	return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	// Without an open datagram there is nothing to drop. The callers here hold the socket lock.
	if (up->pending) {
		up->len = 0;
		WRITE_ONCE(up->pending, 0);
		ip_flush_pending_frames(sk);
	}
}
EXPORT_SYMBOL(udp_flush_pending_frames);

// Picks UDP_SEGMENT out of the control messages. 1 means that messages of other levels are present
// for ip_cmsg_send to parse, 0 that there are none, and a negative value is an error.
int udp_cmsg_send(struct sock *sk, struct msghdr *msg, u16 *gso_size)
{
	const u8 *p = (const u8 *)msg->msg_control;
	unsigned int left = msg->msg_controllen;
	bool need_ip = false;
	(void)sk;

	while (left >= sizeof(struct cmsghdr)) {
		// Length, level and type are three 32-bit big-endian words, read without relying on their
		// alignment.
		u32 len = get_unaligned_be32(p);
		int level = (int)get_unaligned_be32(p + 4);
		int type = (int)get_unaligned_be32(p + 8);

		// A length below the header's own would make the walk lose its place, and one above left
		// would lead beyond the buffer.
		if (len < sizeof(struct cmsghdr) || len > left)
			return -EINVAL;
		if (level != SOL_UDP) {
			need_ip = true;
		} else {
			if (type != UDP_SEGMENT || len != sizeof(struct cmsghdr) + sizeof(u16))
				return -EINVAL;
			*gso_size = get_unaligned_be16(p + sizeof(struct cmsghdr));
		}
		u32 step = CMSG_ALIGN(len);
		// The last message may lack its padding: the walk ends here instead of stepping over the
		// end.
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return need_ip;
}
EXPORT_SYMBOL(udp_cmsg_send);

int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = (struct msghdr *)from;
	(void)offset;
	(void)odd;
	(void)skb;

	// The coverage is summed once the datagram is whole.
	size_t got = _copy_from_iter(to, (size_t)len, &msg->msg_iter);
	if (got != (size_t)len) {
		// Puts the iterator back to where this fragment began.
		iov_iter_revert(&msg->msg_iter, got);
		return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL(udplite_getfrag);

static bool udp_oif_is_l3_master(struct net_namespace *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	// An index without a device counts as not being a master.
	bool master = dev && netif_is_l3_master(dev);
	rcu_read_unlock();
	return master;
}

// The layer-3 master of the device ifindex, or 0.
static int udp_l3_master_of(struct net_namespace *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	// The lookup and the question about the master share one RCU section, so the device cannot
	// vanish between them.
	int master = dev && netif_is_l3_slave(dev) ? l3mdev_master_ifindex_rcu(dev) : 0;
	rcu_read_unlock();
	return master;
}

// Works out destination, options, source and route, then either builds and sends a packet without
// the socket lock or appends to the corked datagram under it. Returns the data length or an error.
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;
	struct net_namespace *net = sock_net(sk);
	bool is_udplite = udp_is_lite(sk);
	bool corkreq = test_bit(UDP_FLAGS_CORK, &up->udp_flags) || (msg->msg_flags & MSG_MORE);
	ip_getfrag_t getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;
	struct flowi4 fl4_stack;
	// A connected socket with a cached route reads its addresses from here; a new lookup switches
	// to fl4_stack.
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	struct ipv4_route *rt = nullptr;
	struct ipcm_params ipc;
	struct ip_options_record_buf opt_copy;
	int ulen = (int)len;
	bool free_opt = false, connected = false;
	__be32 daddr, faddr, saddr;
	__be16 dport;
	u8 tos, scope;
	int err, uc_index;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	ipcm_init_sk(&ipc, sk);

	if (READ_ONCE(up->pending)) {
		// A corked datagram takes every send, whatever its destination.
		lock_sock(sk);
		// Looked at again under the lock, because the datagram may have been sent in the meantime.
		if (likely(up->pending)) {
			// A datagram opened for another address family cannot take IPv4 data.
			if (unlikely(up->pending != AF_INET)) {
				release_sock(sk);
				return -EINVAL;
			}
			// ulen does not include the UDP header on this path: the header was counted when the
			// datagram was opened.
			goto do_append_data;
		}
		release_sock(sk);
	}
	ulen += (int)sizeof(struct udphdr);

	if (usin) {
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		// AF_UNSPEC is accepted and treated as AF_INET.
		if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->skc_state != SK_ST_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->skc_daddr;
		dport = sk->skc_dport;
		connected = true;
	}

	// The socket's segment size is the default, which a control message may replace for this send.
	ipc.gso_size = READ_ONCE(up->gso_size);
	if (msg->msg_controllen) {
		err = udp_cmsg_send(sk, msg, &ipc.gso_size);
		// IP-level parsing is needed only for messages of other levels. It may allocate options,
		// which are freed here on an error and at out_free otherwise.
		if (err > 0)
			err = ip_cmsg_send(sk, msg, &ipc, sk->skc_family == AF_INET6);
		if (unlikely(err < 0)) {
			kfree(ipc.opt);
			return err;
		}
		if (ipc.opt)
			free_opt = true;
		// Control messages may change the source, the device or the options, so the connection's
		// cached route may not fit this send.
		connected = false;
	}
	if (!ipc.opt) {
		rcu_read_lock();
		struct ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt) {
			// The socket's options are copied to the stack to stay valid after the RCU section.
			// free_opt stays false, as the copy must not go to kfree.
			memcpy(&opt_copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
			ipc.opt = &opt_copy.rec;
		}
		rcu_read_unlock();
	}

	if (cgroup_bpf_enabled(cg_sendmsg4) && !connected) {
		// The programs may rewrite the destination and choose the source.
		err = cgroup_bpf_run_sock_addr_locked(sk, (struct sockaddr *)usin, &msg->msg_namelen, cg_sendmsg4,
						      &ipc.addr, nullptr);
		if (err)
			goto out_free;
		if (usin) {
			// Checked again, because a program may have written port 0 after the first test.
			if (usin->sin_port == 0) {
				err = -EINVAL;
				goto out_free;
			}
			daddr = usin->sin_addr.s_addr;
			dport = usin->sin_port;
		}
	}

	// ipc.addr changes its meaning here: up to now it was the chosen source, from now on it is the
	// destination.
	saddr = ipc.addr;
	ipc.addr = faddr = daddr;
	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out_free;
		}
		// Under source routing the route is looked up towards the first hop, while daddr keeps the
		// destination.
		faddr = ipc.opt->opt.first_hop;
		connected = false;
	}
	tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & IPTOS_RT_MASK);
	if (sock_flag(sk, SK_FLAG_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && (ipc.opt->opt.flags & IP_OPTS_STRICT_ROUTE))) {
		// Link scope rules out gateways, which is what strict routing and MSG_DONTROUTE ask for.
		scope = RT_SCOPE_LINK;
		connected = false;
	} else {
		scope = RT_SCOPE_UNIVERSE;
	}

	uc_index = READ_ONCE(inet->uc_index);
	if (ipv4_is_multicast(daddr)) {
		// Group sends fall back on the socket's multicast device and source. A layer-3 master as
		// output device does not say which link to use, so it is replaced as well.
		if (!ipc.oif || udp_oif_is_l3_master(net, ipc.oif))
			ipc.oif = READ_ONCE(inet->mc_index);
		if (!saddr)
			saddr = READ_ONCE(inet->mc_addr);
		connected = false;
	} else if (!ipc.oif) {
		ipc.oif = uc_index;
	} else if (ipv4_is_lbcast(daddr) && uc_index) {
		// A limited broadcast through a layer-3 master goes out on the uc_index device if that is
		// one of the master's slaves.
		if (ipc.oif != uc_index && ipc.oif == udp_l3_master_of(net, uc_index))
			ipc.oif = uc_index;
	}

	// A cached route that has gone stale comes back as null and leads to a new lookup.
	if (connected)
		rt = (struct ipv4_route *)sk_dst_check(sk, 0);
	if (!rt) {
		fl4 = &fl4_stack;
		memset(fl4, 0, sizeof(*fl4));
		fl4->flowi4_oif = ipc.oif;
		fl4->flowi4_mark = ipc.sockc.mark;
		fl4->flowi4_tos = (u8)(tos | (sock_flag(sk, SK_FLAG_LOCALROUTE) ? UDP_ROUTE_TOS_ONLINK : 0));
		fl4->flowi4_scope = scope;
		fl4->flowi4_proto = (u8)sk->sk_protocol;
		fl4->flowi4_flags = inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? UDP_FLOW_ANYSRC : 0;
		fl4->flowi4_uid = sk->sk_uid;
		fl4->daddr = faddr;
		fl4->saddr = saddr;
		fl4->fl4_dport = dport;
		fl4->fl4_sport = inet->inet_sport;
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			// Cleared so that the release at out does not act on an error pointer.
			rt = nullptr;
			if (err == -ENETUNREACH)
				ip_stats_inc(net, ip_mib::OutNoRoutes);
			goto out;
		}
		// Set ahead of the test: a broadcast destination is refused unless the program has allowed
		// broadcasts on this socket.
		err = -EACCES;
		if ((rt->rt_flags & IPV4_RT_BROADCAST) && !sock_flag(sk, SK_FLAG_BROADCAST))
			goto out;
		// The cache gets a reference of its own, beside the one dropped at out.
		if (connected && dst_hold_live(&rt->dst))
			sk_dst_set(sk, &rt->dst);
	}

	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE)) {
		if (rt->dst.ops->confirm_neigh)
			rt->dst.ops->confirm_neigh(&rt->dst, &fl4->daddr);
		// An empty send with both flags just confirms the neighbour and ends without a packet.
		if (!len) {
			err = 0;
			goto out;
		}
	}

	// The route lookup may have chosen the source, and also the destination if that was 0.
	saddr = fl4->saddr;
	if (!ipc.addr)
		daddr = ipc.addr = fl4->daddr;

	if (!corkreq) {
		// Built on private state: parallel senders need no lock.
		struct inet_cork cork;
		struct sk_buff *skb = ip_make_skb(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt, &cork,
						  msg->msg_flags);
		// For a null packet this is 0, so having nothing to send counts as success.
		err = (int)PTR_ERR(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp_send_skb(skb, fl4, &cork);
		goto out;
	}

	lock_sock(sk);
	// Another sender opened a datagram after the unlocked check above. Its destination may differ,
	// so this send fails instead of joining it.
	if (unlikely(up->pending)) {
		release_sock(sk);
		err = -EINVAL;
		goto out;
	}
	// The flow is kept in the socket, where later appends and the final push read it.
	fl4 = &inet->cork.fl.u.ip4;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet->inet_sport;
	WRITE_ONCE(up->pending, AF_INET);

do_append_data:
	up->len = (u16)(up->len + ulen);
	err = ip_append_data(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt,
			     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	// A failed append throws away the whole datagram, earlier pieces included. An append that
	// queued nothing closes it again.
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		WRITE_ONCE(up->pending, 0);
	release_sock(sk);

out:
	if (rt)
		dst_release(&rt->dst);
out_free:
	if (free_opt)
		kfree(ipc.opt);
	// Success reports the program's bytes, without the UDP header that ulen includes.
	if (!err)
		return (int)len;
	if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
		udp_stats_inc(net, udp_mib::SndbufErrors, is_udplite);
	return err;
}
EXPORT_SYMBOL(udp_sendmsg);

void udp_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct udp_sock *up = udp_sk(sk);

	// A datagram left open when a splice ends is sent now, unless the program holds the cork
	// itself; then it waits for the program to release it.
	if (!READ_ONCE(up->pending) || test_bit(UDP_FLAGS_CORK, &up->udp_flags))
		return;
	lock_sock(sk);
	// Both conditions may have changed before the lock was taken.
	if (up->pending && !test_bit(UDP_FLAGS_CORK, &up->udp_flags))
		udp_push_pending_frames(sk);
	release_sock(sk);
}

/* ---- Close ---- */

void udp_lib_close(struct sock *sk, long)
{
	sk_common_release(sk);
}

/* ---- The protocol record ---- */

struct proto udp_prot = {
	.close = udp_lib_close,
	.pre_connect = udp_pre_connect,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udp_init_sock,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.splice_eof = udp_splice_eof,
	.release_cb = ip4_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.put_port = udp_lib_unhash,
	.memory_allocated = &udp_memory_allocated,
	.per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
	.sysctl_mem = sysctl_udp_mem,
	.obj_size = sizeof(struct udp_sock),
	.h = nullptr,
	.name = "UDP",
	.diag_destroy = udp_abort,
};

/* ---- Tables ---- */

// mask + 1 primary slots and as many secondary ones, in one array.
static void udp_table_slots_init(struct udp_table *table, struct udp_hslot *slots, unsigned int count)
{
	// hash is the start of the single array and so the pointer to free. With 256 slots, hash2
	// begins at entry 256, mask is 255 and log is 8.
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
	// Masking needs a power of two, so the number is rounded down: 1000 becomes 512. The upper
	// bound of 65536 equals the number of ports.
	entries = 1UL << ilog2(entries);
	struct udp_hslot *slots = (struct udp_hslot *)kvmalloc_array(2 * entries, sizeof(*slots), GFP_KERNEL);
	// The system cannot go on without this table. The allocation for a namespace returns null
	// instead, because the global table can stand in.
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
	// The size comes from the namespace of the creating task, since the new one has no settings of
	// its own yet.
	struct net_namespace *old_net = current->nsproxy ? current->nsproxy->net_ns : &init_net;

	if (net_eq(net, &init_net) || !old_net)
		goto global;
	{
		unsigned int hash_entries = READ_ONCE(old_net->ipv4.inet.sysctl_udp_child_hash_entries);
		if (!hash_entries)
			goto global;
		// At least 128 slots, so that one slot's ports fit the 512-bit map in udp_lib_get_port.
		// 100 becomes 128 and 300 becomes 512.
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
	// Until this is turned on, a socket tied to no device gets no packets that arrived through a
	// layer-3 slave.
	net->ipv4.inet.sysctl_udp_l3mdev_accept = 0;
	udp_set_table(net);
	return 0;
}

static void udp_pernet_exit(struct net_namespace *net)
{
	struct udp_table *table = net->ipv4.inet.udp_table;

	// The global table may still serve other namespaces and is not freed with this one.
	if (table == &udp_table)
		return;
	// A socket still listed here would be left pointing into freed slots.
	for (unsigned int i = 0; i <= table->mask; i++)
		WARN_ON_ONCE(!hlist_empty(&table->hash[i].head));
	// Frees the secondary slots as well, as they are the second half of the same array.
	kvfree(table->hash);
	kfree(table);
}

static struct pernet_operations udp_sysctl_ops = {.init = udp_pernet_init, .exit = udp_pernet_exit};

void udp_init(void)
{
	// The global table has to exist before the namespace operations are registered, since
	// udp_set_table hands it to namespaces without a table of their own.
	udp_table_init(&udp_table, "UDP");
	udp_mem_init();
	udp_busylocks_init();
	if (register_pernet_subsys(&udp_sysctl_ops))
		panic("UDP: failed to init sysctl parameters.\n");
}
