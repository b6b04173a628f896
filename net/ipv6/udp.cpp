// UDP over IPv6: the socket records, lookup by IPv6 addresses, reception
// with multicast fan-out, ICMPv6 errors, reading and sending. The tables,
// port binding, the receive queue and the IPv4 send for mapped peers are
// shared with UDP over IPv4.
#include <net/udp.h>
#include <zelvo/bpf-cgroup.h>
#include <net/transp_v6.h>
#include <net/gso.h>
#include <net/protocol.h>
#include <zelvo/filter.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_family.h>
#include <net/ipv6_startup.h>
#include <net/ip6_route.h>
#include <net/icmpv6.h>
#include <net/mld.h>
#include <net/addrconf.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/datagram.h>
#include <net/drop_reasons.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/scm.h>
#include <net/snmp.h>
#include <net/ip.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/jhash.h>
#include <zelvo/jump_label.h>
#include <zelvo/net.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

// Sockets that asked for encapsulation; reception looks at it first.
struct static_key udpv6_encap_needed_key = STATIC_KEY_INIT_FALSE;

/* ---- Small address helpers ---- */

static inline bool udp6_addr_any(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

bool udp6_addr_mapped(const struct in6_addr *a)
{
	// The mapped form is 80 zero bits, 16 one bits and then the IPv4 address, which therefore sits
	// alone in the last word.
	return !(a->s6_addr32[0] | a->s6_addr32[1]) && a->s6_addr32[2] == htonl(0x0000ffff);
}

// Link-local unicast, and multicast of interface or link scope, mean nothing without an interface.
bool udp6_addr_needs_scope(const struct in6_addr *a)
{
	// Scopes compare as ordered numbers: ff01:: and ff02:: need an interface, ff05:: does not.
	if (ipv6_addr_is_multicast(a))
		return ipv6_addr_mc_scope(a) <= IPV6_ADDR_SCOPE_LINKLOCAL;
	return (ipv6_addr_type(a) & IPV6_ADDR_LINKLOCAL) != 0;
}

// Takes the namespace instead of a socket, so that packets no socket has claimed can be counted
// too.
static void udp6_count_net(struct net_namespace *net, udp_mib f, bool lite)
{
	snmp_add(&(lite ? net->ipv6.mib6.udplite6 : net->ipv6.mib6.udp6)[udp6_mib_index(f)], 1);
}

static inline bool udp6_is_lite(const struct sock *sk) { return sk->sk_protocol == IPPROTO_UDPLITE; }

// A datagram of an IPv4 peer on a dual-stack socket is counted with IPv4's counters.
static void udp6_count(struct sock *sk, udp_mib f, bool ipv4 = false)
{
	if (ipv4)
		udp_stats_inc(sock_net(sk), f, udp6_is_lite(sk));
	else
		udp6_count_net(sock_net(sk), f, udp6_is_lite(sk));
}

/* ---- Hashes ---- */

u32 udp6_portaddr_hash(const struct net_namespace *net, const struct in6_addr *addr, unsigned int port)
{
	// The port is XORed in last, so a hash made with port 0 can be completed later: hash(addr, 0)
	// ^ 53 equals hash(addr, 53). udp6_get_port depends on this. Sockets and packets must both be
	// hashed here, or a lookup would search the wrong slot.
	u32 mix = net->hash_salt;
	u32 hash;

	if (udp6_addr_any(addr))
		hash = jhash_1word(0, mix);
	else if (udp6_addr_mapped(addr))
		hash = jhash_1word((u32)addr->s6_addr32[3], mix);
	else
		hash = jhash2((const u32 *)addr->s6_addr32, 4, mix);
	return hash ^ port;
}

static u32 udp6_reuse_secret_local, udp6_reuse_secret_remote;
static bool udp6_reuse_secrets_drawn;
static DEFINE_SPINLOCK(udp6_reuse_secret_lock);

u32 udp6_reuseport_hash(const struct net_namespace *net, const struct in6_addr *laddr, u16 lport,
			const struct in6_addr *faddr, __be16 fport)
{
	// The secrets are drawn on first use. The flag is tested again under the lock, so a CPU that
	// lost the race keeps the winner's pair instead of drawing a new one, which would change the
	// hash of flows already seen.
	if (!READ_ONCE(udp6_reuse_secrets_drawn)) {
		spin_lock(&udp6_reuse_secret_lock);
		if (!udp6_reuse_secrets_drawn) {
			udp6_reuse_secret_local = get_random_u32();
			udp6_reuse_secret_remote = get_random_u32();
			smp_wmb();
			WRITE_ONCE(udp6_reuse_secrets_drawn, true);
		}
		spin_unlock(&udp6_reuse_secret_lock);
	}
	u32 fhash = jhash2((const u32 *)faddr->s6_addr32, 4, udp6_reuse_secret_remote);
	// The peer's address is hashed whole, the local one adds its last word. Both ports share a
	// word with the local one in the upper half: 53 and 40000 give 53 * 65536 + 40000 = 3513408.
	return jhash_3words((u32)laddr->s6_addr32[3], fhash, (u32)lport << 16 | ntohs(fport),
			    udp6_reuse_secret_local + net->hash_salt);
}

// Two secondary hashes are prepared: the wildcard address with the wanted port goes to
// udp_lib_get_port, and the socket's own address with port 0 is stored in the socket.
int udp6_get_port(struct sock *sk, unsigned short snum)
{
	const struct net_namespace *net = sock_net(sk);
	unsigned int hash2_nulladdr = udp6_portaddr_hash(net, &in6addr_any, snum);
	unsigned int hash2_partial = udp6_portaddr_hash(net, &sk->skc_v6_rcv_saddr, 0);

	// The partial hash is completed with the port once one is chosen.
	udp_sk_set_hashes(sk, udp_sk_port_hash(sk), (u16)hash2_partial);
	return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

// Needed when a socket that already has a port changes its local address: lookups go by the hash
// of the address, and a socket left in its old slot would not be found under the new one. The port
// is known here, so the hash is complete at once.
void udp6_rehash(struct sock *sk)
{
	udp_lib_rehash(sk, (u16)udp6_portaddr_hash(sock_net(sk), &sk->skc_v6_rcv_saddr, sk->skc_num));
}

/* ---- Lookup ---- */

static inline struct sock *udp6_sk_of_node2(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_bind_node));
}
// The comma expression sets sk and yields true, so the null node alone ends the loop. The next
// pointer is read after the body has run, so the body must not unlink the socket.
#define udp6_portaddr_for_each(sk, head)                                                                  \
	for (struct hlist_node *__n = (head)->first; __n && ((sk) = udp6_sk_of_node2(__n), true); __n = __n->next)
static inline struct sock *udp6_sk_of_node(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_node));
}
// The same walk over the table keyed by port, which links sockets through skc_node instead of
// skc_bind_node.
#define udp6_port_for_each(sk, head)                                                                      \
	for (struct hlist_node *__n = (head)->first; __n && ((sk) = udp6_sk_of_node(__n), true); __n = __n->next)

static bool udp6_bound_dev_ok(const struct net_namespace *net, int bound_dev_if, int dif, int sdif)
{
	// A nonzero sdif means the packet came through a layer-3 slave; an unbound socket gets it only
	// if the sysctl allows. A bound socket matches the master or the slave.
	if (!bound_dev_if)
		return !sdif || READ_ONCE(net->ipv4.inet.sysctl_udp_l3mdev_accept);
	return bound_dev_if == dif || bound_dev_if == sdif;
}

// Returns -1 to rule the socket out, otherwise one point each for a matching peer port, peer
// address, bound interface and CPU, so 0 to 4. An unset peer or interface neither excludes nor
// earns: a socket connected to the sender but bound to no interface gets 2, or 3 on its last CPU,
// and beats a merely bound one with 0 or 1.
static int udp6_score(struct sock *sk, const struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
		      const struct in6_addr *daddr, unsigned short hnum, int dif, int sdif)
{
	if (!net_eq(sock_net(sk), net) || udp_sk_port_hash(sk) != hnum || sk->skc_family != AF_INET6)
		return -1;
	// The compare is exact, so a socket bound to :: matches just when the caller passes
	// in6addr_any, as the second pass of __udp6_lib_lookup does.
	if (!ipv6_addr_same(&sk->skc_v6_rcv_saddr, daddr))
		return -1;
	int score = 0;
	if (sk->skc_dport) {
		if (sk->skc_dport != sport)
			return -1;
		score++;
	}
	if (!udp6_addr_any(&sk->skc_v6_daddr)) {
		if (!ipv6_addr_same(&sk->skc_v6_daddr, saddr))
			return -1;
		score++;
	}
	if (!udp6_bound_dev_ok(net, sk->skc_bound_dev_if, dif, sdif))
		return -1;
	if (sk->skc_bound_dev_if)
		score++;
	if (READ_ONCE(sk->skc_incoming_cpu) == (int)raw_smp_processor_id())
		score++;
	return score;
}

static struct sock *udp6_reuseport_pick(const struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
					const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
					unsigned short hnum)
{
	if (!sk->skc_reuseport)
		return nullptr;
	// The hash covers both addresses and both ports, so the datagrams of one flow present the same
	// value to the group.
	return reuseport_select_sock(sk, udp6_reuseport_hash(net, daddr, hnum, saddr, sport), skb, 8);
}

// The best socket of one secondary slot; an established one ends the walk, ties keep the earlier one.
static struct sock *udp6_score_slot(const struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
				    const struct in6_addr *daddr, unsigned short hnum, int dif, int sdif,
				    struct udp_hslot *hslot2, struct sk_buff *skb)
{
	struct sock *sk, *result = nullptr;
	// One below the lowest valid score, so that a socket scoring 0 is still taken and one ruled
	// out with -1 is not.
	int badness = -1;

	udp6_portaddr_for_each(sk, &hslot2->head) {
		int score = udp6_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
		if (score <= badness)
			continue;
		badness = score;
		// A connected socket is taken as it is, without asking its group. The walk goes on,
		// because a later socket may still score higher.
		if (sk->skc_state == SK_ST_ESTABLISHED) {
			result = sk;
			continue;
		}
		struct sock *chosen = udp6_reuseport_pick(net, sk, skb, saddr, sport, daddr, hnum);
		if (!chosen) {
			result = sk;
			continue;
		}
		if (IS_ERR(chosen))
			continue;
		// In a group without connected members the pick is final. With connected ones the pick has
		// to compete by score, since a member connected to this sender fits better than one chosen
		// by hash.
		struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
		if (!reuse || !reuse->has_conns)
			return chosen;
		int cscore = udp6_score(chosen, net, saddr, sport, daddr, hnum, dif, sdif);
		if (cscore > badness) {
			result = chosen;
			badness = cscore;
		} else {
			result = sk;
		}
	}
	return result;
}

struct sock *__udp6_lib_lookup(const struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif, int sdif, struct udp_table *udptable,
			       struct sk_buff *skb)
{
	unsigned short hnum = ntohs(dport);
	struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp6_portaddr_hash(net, daddr, hnum));
	// The slot of the exact address comes first and a hit there ends the search, so a socket bound
	// to the address wins over a wildcard one even with 0 points against 3. No reference is taken:
	// the caller must stay inside its RCU read section while it uses the result.
	struct sock *result = udp6_score_slot(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);

	if (result && !IS_ERR(result) && result->skc_state == SK_ST_ESTABLISHED)
		return result;
	if (result && !IS_ERR(result))
		return result;
	// Nothing bound to the address itself: the wildcard slot.
	hslot2 = udp_hashslot2(udptable, udp6_portaddr_hash(net, &in6addr_any, hnum));
	result = udp6_score_slot(net, saddr, sport, &in6addr_any, hnum, dif, sdif, hslot2, skb);
	return IS_ERR(result) ? nullptr : result;
}

struct sock *udp6_lib_lookup(const struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif)
{
	rcu_read_lock();
	struct sock *sk =
		__udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.inet.udp_table, nullptr);
	// A socket whose count has already reached zero is being freed and must not be revived, so it
	// counts as not found. Otherwise the caller owns a reference and has to drop it.
	if (sk && !refcount_inc_not_zero(&sk->skc_refcnt))
		sk = nullptr;
	rcu_read_unlock();
	return sk;
}

// The layer-3 slave a packet arrived on, and the interface it counts as arriving on.
static int udp6_skb_sdif(const struct sk_buff *skb)
{
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
}
static int udp6_skb_dif(const struct sk_buff *skb)
{
	// For a packet that came through a master, the control block names the slave and skb->dev the
	// master. With slave 3 under master 7 this gives dif 7 and sdif 3; without a master the same
	// device gives dif 3 and sdif 0.
	if ((IP6CB(skb)->flags & IP6SKB_L3SLAVE) && skb->dev)
		return skb->dev->ifindex;
	return IP6CB(skb)->iif;
}

// The socket comes back without a reference, as from __udp6_lib_lookup, so it must be used within
// the caller's RCU read section.
struct sock *udp6_lookup_for_skb(const struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct ipv6_header *ip6 = ipv6_hdr(skb);
	struct net_namespace *net = dev_net(skb->dev);

	return __udp6_lib_lookup(net, &ip6->saddr, sport, &ip6->daddr, dport, udp6_skb_dif(skb), udp6_skb_sdif(skb),
				 net->ipv4.inet.udp_table, nullptr);
}

/* ---- Early demultiplexing ---- */

void udp_v6_early_demux(struct sk_buff *skb)
{
	// The ports are read directly from the 8-byte UDP header, which must be in the linear part
	// first. Giving up here costs nothing but time, as udp6_lib_rcv does the full lookup for a
	// packet without a socket.
	if (!skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + 8))
		return;
	if (skb->pkt_type != PKT_TYPE_HOST)
		return;
	struct net_namespace *net = dev_net(skb->dev);
	const struct ipv6_header *ip6 = ipv6_hdr(skb);
	const struct udphdr *uh = (const struct udphdr *)skb_transport_header(skb);
	int dif = skb->dev->ifindex;
	int sdif = udp6_skb_sdif(skb);
	unsigned short hnum = ntohs(uh->dest);
	// The match below asks for an exact local address, so the slot of the packet's destination is
	// enough and the wildcard slot is left out.
	struct udp_hslot *hslot2 = udp_hashslot2(net->ipv4.inet.udp_table, udp6_portaddr_hash(net, &ip6->daddr, hnum));
	struct sock *sk, *found = nullptr;

	udp6_portaddr_for_each(sk, &hslot2->head) {
		bool dev_ok = sk->skc_bound_dev_if ? (sk->skc_bound_dev_if == dif || sk->skc_bound_dev_if == sdif)
						   : (!sdif || READ_ONCE(net->ipv4.inet.sysctl_tcp_l3mdev_accept));
		if (sk->skc_state == SK_ST_ESTABLISHED && net_eq(sock_net(sk), net) && sk->skc_family == AF_INET6 &&
		    sk->skc_num == hnum && sk->skc_dport == uh->source &&
		    ipv6_addr_same(&sk->skc_v6_daddr, &ip6->saddr) &&
		    ipv6_addr_same(&sk->skc_v6_rcv_saddr, &ip6->daddr) && dev_ok)
			found = sk;
		// Only the slot's first socket is looked at.
		break;
	}
	if (!found || !refcount_inc_not_zero(&found->skc_refcnt))
		return;
	// The reference taken above travels with the packet. The sock_edemux destructor marks where it
	// came from: udp6_lib_rcv tests for it, takes the socket back and drops the reference after
	// delivery.
	skb->sk = found;
	skb->destructor = sock_edemux;
	struct dst_entry *dst = READ_ONCE(found->sk_rx_dst);
	// A route marked obsolete is still used if its own check accepts the stored cookie. It is
	// attached without a reference and so holds just for the current RCU section.
	if (dst && (!dst->obsolete || dst->ops->check(dst, found->sk_rx_dst_cookie)))
		skb_dst_set_noref(skb, dst);
}

/* ---- Queueing one datagram ---- */

static bool udp6_csum_ok(const struct sk_buff *skb) { return skb->csum_valid || skb->ip_summed == CSUM_UNNECESSARY; }

// Takes one datagram, data at the UDP header, through policy, encapsulation, coverage and filter
// to the socket's queue. Returns 0 when it was queued or consumed, -1 when it was dropped and
// already freed, and a positive protocol number when it has to be resubmitted; in that last case
// the packet still belongs to the caller.
static int udp6_queue_rcv_one(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	int rc;

	if (!xfrm6_policy_check(skb)) {
		reason = DROP_REASON_XFRM_POLICY;
		goto drop;
	}
	if (static_key_enabled(&udpv6_encap_needed_key) && up->encap_type && READ_ONCE(up->encap_rcv)) {
		if (udp_lib_checksum_complete(skb))
			goto csum_error;
		// The sign is turned round: above 0 means this is ordinary UDP after all and processing
		// goes on, 0 means the handler consumed it, and -50 is returned as 50, the protocol that
		// gets the packet next.
		int ret = up->encap_rcv(sk, skb);
		if (ret <= 0) {
			udp6_count(sk, udp_mib::InDatagrams);
			return -ret;
		}
	}
	if (udp6_is_lite(sk) && test_bit(UDP_FLAGS_UDPLITE_RECV_CC, &up->udp_flags) && udp_skb_cb(skb)->partial_cov) {
		u16 pcrlen = READ_ONCE(up->pcrlen);

		// 0 asks for full coverage; otherwise at least pcrlen bytes.
		if (pcrlen == 0 || udp_skb_cb(skb)->cscov < pcrlen)
			goto drop;
	}
	// A filter decides on the contents, so the checksum is settled before it runs. Without a
	// filter the check can wait until udp6_recvmsg copies the data.
	if (rcu_access_pointer(sk->sk_filter)) {
		if (udp_lib_checksum_complete(skb))
			goto csum_error;
		// The cap keeps the filter from trimming into the UDP header, which is pulled off below.
		if (sk_filter_trim_cap(sk, skb, sizeof(struct udphdr))) {
			reason = DROP_REASON_SOCKET_FILTER;
			goto drop;
		}
	}
	// The header is about to leave the data, so its sum is added to skb->csum first. A later check
	// over the payload alone then still covers the header.
	if (!udp6_csum_ok(skb) && skb->ip_summed == CSUM_NONE)
		skb->csum = csum_add(skb->csum, __csum_partial(skb->data, sizeof(struct udphdr), 0));
	skb_pull(skb, sizeof(struct udphdr));
	// Coverage counts from the payload from now on: 20 bytes with the header become 12.
	udp_skb_cb(skb)->cscov = (u16)(udp_skb_cb(skb)->cscov - sizeof(struct udphdr));
	// A queued datagram may wait long for its reader and should not pin a route meanwhile.
	skb_dst_drop(skb);
	// A connected socket hears one peer, so CPU and queue id follow its latest packet, and the CPU
	// earns the extra point in udp6_score. An unconnected one may hear many, so it keeps the first
	// nonzero id.
	if (!udp6_addr_any(&sk->skc_v6_daddr)) {
		WRITE_ONCE(sk->skc_incoming_cpu, (int)raw_smp_processor_id());
		sk->sk_napi_id = skb->napi_id;
	} else if (!sk->sk_napi_id) {
		sk->sk_napi_id = skb->napi_id;
	}

	rc = __udp_enqueue_schedule_skb(sk, skb);
	if (rc < 0) {
		// -ENOMEM is charged to the socket's receive buffer, other failures to protocol memory.
		// InErrors rises in both cases, so a refused datagram shows up in two counters.
		if (rc == -ENOMEM) {
			udp6_count(sk, udp_mib::RcvbufErrors);
			reason = DROP_REASON_SOCKET_RCVBUFF;
		} else {
			udp6_count(sk, udp_mib::MemErrors);
			reason = DROP_REASON_PROTO_MEM;
		}
		udp6_count(sk, udp_mib::InErrors);
		kfree_skb_reason(skb, reason);
		return -1;
	}
	return 0;

csum_error:
	reason = DROP_REASON_UDP_CSUM;
	udp6_count(sk, udp_mib::InCsumErrors);
drop:
	udp6_count(sk, udp_mib::InErrors);
	atomic_inc(&sk->sk_drops);
	kfree_skb_reason(skb, reason);
	return -1;
}

static bool udp6_unexpected_gso(struct sock *sk, struct sk_buff *skb)
{
	if (!skb_is_gso(skb))
		return false;
	unsigned int type = skb_shinfo(skb)->gso_type;
	const struct udp_sock *up = udp_sk(sk);

	// Merged datagrams may reach just a socket that agreed to take them; another would read
	// several datagrams as if they were one.
	if ((type & SKB_GSO_UDP_L4) && !test_bit(UDP_FLAGS_ACCEPT_L4, &up->udp_flags))
		return true;
	if ((type & SKB_GSO_FRAGLIST) && !test_bit(UDP_FLAGS_ACCEPT_FRAGLIST, &up->udp_flags))
		return true;
	return (static_key_enabled(&udp_encap_needed_key) || static_key_enabled(&udpv6_encap_needed_key)) &&
	       !(type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM));
}

// 0, or a protocol number to hand the datagram to.
int udp6_queue_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (likely(!udp6_unexpected_gso(sk, skb))) {
		int ret = udp6_queue_rcv_one(sk, skb);
		// On -1 the packet was counted and freed, so the caller is told there is nothing left to
		// do.
		return ret < 0 ? 0 : ret;
	}

	netdev_features_t features = NETDEV_FEAT(TX_SG);
	// Claiming checksum offload spares summing each segment. It is not claimed when the socket
	// wants converted checksums, which need real values.
	if (!inet_sk(sk)->convert_csum)
		features |= NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_CSUM_IPV6);
	if (skb->pkt_type == PKT_TYPE_LOOPBACK)
		skb->ip_summed = CSUM_PARTIAL;
	// Segmentation starts at the link header, but data points at the UDP header and the offset is
	// negative: with 14 bytes of link header and 40 of IPv6 it is -54, so 54 bytes are pushed
	// back.
	skb_push(skb, (unsigned int)-skb_mac_offset(skb));
	struct sk_buff *segs = __skb_gso_segment(skb, features, false);
	if (IS_ERR_OR_NULL(segs)) {
		int n = skb_shinfo(skb)->gso_segs;

		// gso_segs may be 0, and a packet that could not be cut is still one drop.
		atomic_add(n ? n : 1, &sk->sk_drops);
		udp6_count(sk, udp_mib::InErrors);
		kfree_skb(skb);
		return 0;
	}
	consume_skb(skb);
	struct sk_buff *next;
	for (skb = segs; skb; skb = next) {
		// Read and cleared before delivery, because the segment may be freed or linked into the
		// receive queue by the time the call returns.
		next = skb->next;
		skb->next = nullptr;
		// Each segment comes out starting at its link header, while udp6_queue_rcv_one expects the
		// UDP header and a coverage that matches this segment's own length.
		skb_pull(skb, (unsigned int)skb_transport_offset(skb));
		udp_skb_cb(skb)->cscov = (u16)skb->len;
		udp_skb_cb(skb)->partial_cov = 0;
		if (skb->ip_summed == CSUM_NONE && !skb->csum_valid)
			skb->csum_valid = 1;
		int ret = udp6_queue_rcv_one(sk, skb);
		// Resubmission happens here per segment, since one return value cannot speak for the whole
		// list; that is why the function then returns 0.
		if (ret > 0)
			ip6_protocol_deliver_rcu(dev_net(skb->dev), skb, ret, true);
	}
	return 0;
}

/* ---- The receive handler ---- */

static int udp6_deliver_unicast(struct sock *sk, struct sk_buff *skb, const struct udphdr *uh)
{
	if (inet_sk(sk)->convert_csum && uh->check && !udp6_is_lite(sk) && skb->ip_summed == CSUM_NONE &&
	    skb->csum_valid) {
		const struct ipv6_header *ip6 = ipv6_hdr(skb);
		skb->csum = ~csum_unfold(
			csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, (u8)sk->sk_protocol, 0));
		skb->ip_summed = CSUM_COMPLETE;
	}
	int ret = udp6_queue_rcv(sk, skb);
	return ret > 0 ? ret : 0;
}

// Gives yes or no instead of a score, and lets wildcard-bound sockets in, because multicast goes
// to each socket that matches and not to the best one. inet6_mc_check has the last word on the
// group and the sender.
static bool udp6_mcast_match(const struct net_namespace *net, const struct sock *sk, __be16 loc_port,
			     const struct in6_addr *loc_addr, __be16 rmt_port, const struct in6_addr *rmt_addr,
			     int dif, int sdif, unsigned short hnum)
{
	(void)loc_port;
	if (!net_eq(sock_net(sk), net) || udp_sk_port_hash(sk) != hnum || sk->skc_family != AF_INET6)
		return false;
	if (sk->skc_dport && sk->skc_dport != rmt_port)
		return false;
	if (!udp6_addr_any(&sk->skc_v6_daddr) && !ipv6_addr_same(&sk->skc_v6_daddr, rmt_addr))
		return false;
	if (!udp6_bound_dev_ok(net, sk->skc_bound_dev_if, dif, sdif))
		return false;
	if (!udp6_addr_any(&sk->skc_v6_rcv_saddr) && !ipv6_addr_same(&sk->skc_v6_rcv_saddr, loc_addr))
		return false;
	return inet6_mc_check(sk, loc_addr, rmt_addr);
}

static int udp6_mcast_deliver(struct net_namespace *net, struct sk_buff *skb, const struct in6_addr *saddr,
			      const struct in6_addr *daddr, struct udp_table *udptable, int proto)
{
	const struct udphdr *uh = udp_hdr(skb);
	unsigned short hnum = ntohs(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	bool lite = proto == IPPROTO_UDPLITE;
	int dif = udp6_skb_dif(skb);
	int sdif = udp6_skb_sdif(skb);
	struct sock *sk, *first = nullptr;

	// The first match is just remembered, and the original packet goes to it after the walk;
	// further matches get a clone at once. One receiver thus costs no copy and three cost two.
	auto offer = [&](struct sock *s) {
		if (!udp6_mcast_match(net, s, uh->dest, daddr, uh->source, saddr, dif, sdif, hnum))
			return;
		// A datagram without a checksum passes over sockets that did not opt in, while others on
		// the port still get it.
		if (!uh->check && !test_bit(UDP_FLAGS_NO_CHECK6_RX, &udp_sk(s)->udp_flags))
			return;
		if (!first) {
			first = s;
			return;
		}
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (unlikely(!nskb)) {
			atomic_inc(&s->sk_drops);
			udp6_count_net(net, udp_mib::RcvbufErrors, lite);
			udp6_count_net(net, udp_mib::InErrors, lite);
			return;
		}
		// A positive result leaves the packet with the caller. Multicast copies are not
		// resubmitted to another protocol, so it is released.
		if (udp6_queue_rcv(s, nskb) > 0)
			consume_skb(nskb);
	};

	rcu_read_lock();
	// A long port list is avoided by going through the address slots. A matching socket is bound
	// either to the group or to the wildcard, so two slots suffice. When both hashes fall into the
	// same slot it is walked once, otherwise its sockets would get the datagram twice.
	if (hslot->count > 10) {
		unsigned int hash2_any = udp6_portaddr_hash(net, &in6addr_any, hnum) & udptable->mask;
		unsigned int hash2 = udp6_portaddr_hash(net, daddr, hnum) & udptable->mask;
		for (;;) {
			udp6_portaddr_for_each(sk, &udptable->hash2[hash2].head)
				offer(sk);
			if (hash2 == hash2_any)
				break;
			hash2 = hash2_any;
		}
	} else {
		udp6_port_for_each(sk, &hslot->head)
			offer(sk);
	}
	rcu_read_unlock();

	if (first) {
		if (udp6_queue_rcv(first, skb) > 0)
			consume_skb(skb);
	} else {
		kfree_skb(skb);
		udp6_count_net(net, udp_mib::IgnoredMulti, lite);
	}
	return 0;
}

// The socket holds its own reference on the cached route. The atomic exchange gives each
// concurrent receiver a different old route to release, so none is released twice. The cookie is
// what udp_v6_early_demux checks the route against.
static void udp6_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst)
{
	if (dst_hold_live(dst)) {
		struct dst_entry *old = __atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_SEQ_CST);
		sk->sk_rx_dst_cookie = rt6_get_cookie((const struct rt6_info *)dst);
		dst_release(old);
	}
}

// Returns 0 when the packet is finished with, or a positive protocol number to resubmit it to.
// After the length and checksum checks the socket comes from early demultiplexing or, for unicast,
// from the lookup, while multicast fans out. With no socket the sender gets a port unreachable
// error.
int udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct net_namespace *net = dev_net(skb->dev);
	bool lite = proto == IPPROTO_UDPLITE;
	const struct in6_addr *saddr, *daddr;
	struct udphdr *uh;
	struct sock *sk;
	unsigned int ulen;

	if (!skb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;
	skb_reset_transport_header(skb);
	uh = (struct udphdr *)skb_transport_header(skb);
	ulen = ntohs(uh->len);
	// The field may not claim more than has arrived. Less is allowed: with 26 bytes received and a
	// length of 20, the last 6 are trimmed as padding.
	if (ulen > skb->len)
		goto short_packet;
	if (!lite) {
		// A zero length field is a jumbo payload: the packet's length.
		if (ulen == 0)
			ulen = skb->len;
		if (ulen < sizeof(*uh))
			goto short_packet;
		if (ulen < skb->len) {
			if (skb_trim_rcsum(skb, ulen))
				goto short_packet;
			// Trimming may move the header, so the pointer is taken again. The address pointers
			// are set after this point for the same reason.
			uh = (struct udphdr *)skb_transport_header(skb);
		}
	}
	saddr = &ipv6_hdr(skb)->saddr;
	daddr = &ipv6_hdr(skb)->daddr;
	// A datagram of this host looped back with its sum left for a device: the bytes never
	// left memory and the field holds only the pseudo-header's part.
	if (skb->ip_summed == CSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0 && !lite) {
		udp_skb_cb(skb)->partial_cov = 0;
		udp_skb_cb(skb)->cscov = (u16)skb->len;
		skb->csum_valid = 1;
	} else if (udp6_csum_init(skb, uh, proto)) {
		goto csum_error;
	}

	sk = skb->sk;
	if (sk && skb->destructor == sock_edemux) {
		// Early demultiplexing found it and holds a reference.
		skb->sk = nullptr;
		skb->destructor = nullptr;
		struct dst_entry *dst = skb_dst(skb);
		// Early demultiplexing may have found no usable cached route; the one found since is
		// stored so that the next packet can use it.
		if (dst && READ_ONCE(sk->sk_rx_dst) != dst)
			udp6_sk_rx_dst_set(sk, dst);
		if (!uh->check && !test_bit(UDP_FLAGS_NO_CHECK6_RX, &udp_sk(sk)->udp_flags)) {
			// The exits below know nothing of this reference, so it is dropped before jumping
			// there.
			sock_put(sk);
			goto report_csum_error;
		}
		int ret = udp6_deliver_unicast(sk, skb, uh);
		sock_put(sk);
		return ret;
	}
	if (ipv6_addr_is_multicast(daddr))
		return udp6_mcast_deliver(net, skb, saddr, daddr, udptable, proto);

	sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, udp6_skb_dif(skb), udp6_skb_sdif(skb),
			       udptable, skb);
	if (sk) {
		if (!uh->check && !test_bit(UDP_FLAGS_NO_CHECK6_RX, &udp_sk(sk)->udp_flags))
			goto report_csum_error;
		return udp6_deliver_unicast(sk, skb, uh);
	}

	reason = DROP_REASON_NO_SOCKET;
	if (!uh->check)
		goto report_csum_error;
	// Policy is normally checked per socket in udp6_queue_rcv_one, so without a socket it has to
	// happen here. The checksum is settled before answering, because a damaged packet may name a
	// port it was never sent to.
	if (!xfrm6_policy_check(skb))
		goto drop;
	if (udp_lib_checksum_complete(skb))
		goto csum_error;
	udp6_count_net(net, udp_mib::NoPorts, lite);
	icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, nullptr, IP6CB(skb));
	kfree_skb_reason(skb, DROP_REASON_NO_SOCKET);
	return 0;

short_packet:
	reason = DROP_REASON_PKT_TOO_SMALL;
	goto drop;
report_csum_error:
	// A datagram without checksum on a socket that did not ask for such.
csum_error:
	// A datagram that found no socket keeps that more precise reason, though it is still counted
	// as a checksum error.
	if (reason == DROP_REASON_NOT_SPECIFIED)
		reason = DROP_REASON_UDP_CSUM;
	udp6_count_net(net, udp_mib::InCsumErrors, lite);
drop:
	udp6_count_net(net, udp_mib::InErrors, lite);
	kfree_skb_reason(skb, reason);
	return 0;
}

int udp6_rcv(struct sk_buff *skb)
{
	return udp6_lib_rcv(skb, dev_net(skb->dev)->ipv4.inet.udp_table, IPPROTO_UDP);
}

/* ---- ICMPv6 errors ---- */

static void udp6_icmp_in_error(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	struct inet6_dev *idev = __in6_dev_get(skb->dev);

	// The device may have no IPv6 state or counters, so its part is optional; the namespace is
	// counted regardless.
	if (idev && idev->stats.icmpv6dev)
		snmp_add(&((struct icmpv6_mib_device *)idev->stats.icmpv6dev)->mibs[(int)icmpv6_mib::InErrors], 1);
	snmp_add(&net->ipv6.mib6.icmp6.mibs[(int)icmpv6_mib::InErrors], 1);
}

// skb->data holds the header of a packet this host sent, with its UDP header at offset. Its source
// is therefore the local end, and the lookup gets the two ends swapped. Returns -ENOENT if no
// socket takes the error, otherwise 0.
int udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
		 struct udp_table *udptable)
{
	const struct ipv6_header *hdr = (const struct ipv6_header *)skb->data;
	const struct in6_addr *saddr = &hdr->saddr;
	const struct in6_addr *daddr = &hdr->daddr;
	struct udphdr *uh = (struct udphdr *)(skb->data + offset);
	struct net_namespace *net = dev_net(skb->dev);
	bool tunnel = false, harderr;
	int err;

	// A segment-routing header names the real destination in its last segment.
	if (opt && (opt->flags & IP6SKB_SEG6) && opt->srhoff) {
		const u8 *srh = skb->data + opt->srhoff;
		// The segment list starts 8 bytes in; entry 0 is the last segment.
		daddr = (const struct in6_addr *)(srh + 8);
	}
	struct sock *sk = __udp6_lib_lookup(net, daddr, uh->dest, saddr, uh->source, IP6CB(skb)->iif,
					    udp6_skb_sdif(skb), udptable, nullptr);
	// A tunnel's socket has no application reading errors from it, so such a socket is marked here
	// and leaves by the tunnel branch below.
	if (!sk || udp_sk(sk)->encap_type) {
		int (*lookup)(struct sock *, struct sk_buff *) = sk ? READ_ONCE(udp_sk(sk)->encap_err_lookup) : nullptr;

		// The tunnel may disown the error.
		if (!static_key_enabled(&udpv6_encap_needed_key) || !sk || (lookup && lookup(sk, skb))) {
			udp6_icmp_in_error(skb);
			return -ENOENT;
		}
		tunnel = true;
	}

	harderr = icmpv6_err_convert(type, code, &err);
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (type == ICMPV6_PKT_TOOBIG) {
		// In these two modes the socket takes no part in path MTU learning, so the report is
		// dropped before the route is touched.
		if (np && (np->pmtu_mode == IP_PMTUDISC_INTERFACE || np->pmtu_mode == IP_PMTUDISC_OMIT))
			return 0;
		ip6_sk_update_pmtu(skb, sk, ntohl(info));
		// The datagram did not get through and the sender has to use a smaller size, so this
		// counts as a hard error whatever the conversion said.
		if (np && np->pmtu_mode != IP_PMTUDISC_DONT)
			harderr = true;
	}
	if (type == NDISC_REDIRECT) {
		if (tunnel)
			ip6_redirect(skb, sock_net(sk), IP6CB(skb)->iif, sk->sk_mark, sk->sk_uid);
		else
			ip6_sk_redirect(skb, sk);
		// A redirect changes routing and is not reported to the application.
		return 0;
	}
	if (tunnel) {
		if (udp_sk(sk)->encap_err_rcv)
			udp_sk(sk)->encap_err_rcv(sk, skb, err, uh->dest, ntohl(info), (u8 *)(uh + 1));
		return 0;
	}
	if (!np || !np->err_queue_on) {
		// Without an error queue, just a hard error on a connected socket is reported; on an
		// unconnected one the caller could not tell which destination failed. With the queue, soft
		// errors are reported too, along with the details.
		if (!harderr || sk->skc_state != SK_ST_ESTABLISHED)
			return 0;
	} else {
		ipv6_icmp_error(sk, skb, err, uh->dest, ntohl(info), (u8 *)(uh + 1));
	}
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
	return 0;
}

int udp6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	return udp6_lib_err(skb, opt, type, code, offset, info, dev_net(skb->dev)->ipv4.inet.udp_table);
}

/* ---- Reading ---- */

int udp6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	bool peeking = flags & MSG_PEEK;
	bool lite = udp6_is_lite(sk);
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int off, err;

	// Both this and the path MTU notice answer the call without taking a datagram from the receive
	// queue.
	if (flags & MSG_ERRQUEUE)
		return ipv6_recv_error_queue(sk, msg, (int)len, addr_len);
	if (np->rx_opts & IPV6_RX_PMTU && READ_ONCE(np->pmtu_notice))
		return ipv6_recv_pmtu_notice(sk, msg, (int)len, addr_len);
try_again:
	// The offset applies to peeks alone, and a negative setting means the feature is off.
	off = peeking ? (READ_ONCE(sk->sk_peek_off) >= 0 ? READ_ONCE(sk->sk_peek_off) : 0) : 0;
	skb = __skb_recv_udp(sk, (unsigned int)flags, &off, &err);
	if (!skb)
		return err;

	ulen = skb->len;
	copied = (unsigned int)len;
	// For a 1400-byte datagram, len 1000 copies 1000 and sets MSG_TRUNC, while len 2000 copies
	// 1400. A peek from offset 600 with len 1000 copies the remaining 800.
	if (copied > ulen - (unsigned int)off)
		copied = ulen - (unsigned int)off;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	{
		bool is_ipv4 = skb->protocol == htons(0x0800);
		bool checksum_valid = false;

		// Verifying during the copy works just when the whole datagram is copied in one go. A
		// truncated, peeked or partly covered one is verified beforehand, so that no unverified
		// byte is reported as read.
		if (copied < ulen || peeking || (lite && udp_skb_cb(skb)->partial_cov)) {
			checksum_valid = udp6_csum_ok(skb) || !udp_lib_checksum_complete(skb);
			if (!checksum_valid)
				goto csum_copy_err;
		}
		if (checksum_valid || udp6_csum_ok(skb)) {
			err = skb_copy_datagram_msg(skb, off, msg, (int)copied);
		} else {
			err = skb_copy_and_csum_datagram_msg(skb, off, msg);
			// Here -EINVAL stands for a wrong checksum, so the datagram is discarded and the next
			// one tried. Other errors go back to the caller.
			if (err == -EINVAL)
				goto csum_copy_err;
		}
		if (unlikely(err)) {
			// A failed peek leaves the datagram in the queue for a later read, so it is no drop
			// yet.
			if (!peeking) {
				atomic_inc(&sk->sk_drops);
				udp6_count(sk, udp_mib::InErrors, is_ipv4);
			}
			kfree_skb(skb);
			return err;
		}
		if (!peeking)
			udp6_count(sk, udp_mib::InDatagrams, is_ipv4);
		__sock_recv_cmsgs(msg, sk, skb);

		if (sin6) {
			sin6->sin6_family = AF_INET6;
			sin6->sin6_port = udp_hdr(skb)->source;
			sin6->sin6_flowinfo = 0;
			// The mapped form lets the caller pass the address straight back for a reply;
			// udpv6_sendmsg recognises it and sends over IPv4.
			if (is_ipv4) {
				memset(&sin6->sin6_addr, 0, sizeof(sin6->sin6_addr));
				sin6->sin6_addr.s6_addr32[2] = htonl(0x0000ffff);
				sin6->sin6_addr.s6_addr32[3] = ipv4_hdr(skb)->saddr;
				sin6->sin6_scope_id = 0;
			} else {
				sin6->sin6_addr = ipv6_hdr(skb)->saddr;
				// A link-local sender cannot be answered without knowing the link, so its
				// interface is reported. Other addresses get 0.
				sin6->sin6_scope_id =
					udp6_addr_needs_scope(&sin6->sin6_addr) ? (u32)IP6CB(skb)->iif : 0;
			}
			*addr_len = sizeof(*sin6);
			cgroup_bpf_run_sock_addr_locked(sk, (struct sockaddr *)sin6, addr_len, cg_recvmsg6, nullptr,
							nullptr);
		}
		if (test_bit(UDP_FLAGS_GRO_ENABLED, &udp_sk(sk)->udp_flags) && skb_is_gso(skb) &&
		    (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
			u8 gso_size[4];
			put_unaligned_be32(skb_shinfo(skb)->gso_size, gso_size);
			put_cmsg(msg, SOL_UDP, UDP_GRO, sizeof(gso_size), gso_size);
		}
		if (np->rx_opts)
			ip6_datagram_recv_pktinfo(sk, msg, skb);
		if (is_ipv4) {
			if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
				ip_cmsg_recv_offset(msg, sk, skb, sizeof(struct udphdr), off);
		} else if (np->rx_opts) {
			ip6_datagram_recv_header_ctl(sk, msg, skb);
		}
	}

	err = (int)copied;
	// A caller that passed MSG_TRUNC gets the real length: 1400 even if 1000 bytes were copied.
	if (flags & MSG_TRUNC)
		err = (int)ulen;
	// The sign tells a peek, which leaves the datagram queued, from a real read.
	skb_consume_udp(sk, skb, peeking ? -err : err);
	return err;

csum_copy_err:
	// Counted just when this call removed the datagram, so that two peeking readers who meet the
	// same bad one do not count it twice.
	if (!__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, (unsigned int)flags, udp_skb_destructor)) {
		udp6_count(sk, udp_mib::InCsumErrors);
		udp6_count(sk, udp_mib::InErrors);
	}
	kfree_skb(skb);
	cond_resched();
	// The flag may have been set for the discarded datagram; the next one decides for itself.
	msg->msg_flags &= ~MSG_TRUNC;
	goto try_again;
}

/* ---- Sending ---- */

// The socket's sticky options with a reference of their own, or null.
static struct ipv6_txoptions *udp6_sticky_get(struct ipv6_pinfo *np)
{
	rcu_read_lock();
	struct ipv6_txoptions *opt = rcu_dereference(np->sticky_opts);
	// A zero count means the options were replaced and are about to be freed. They are treated as
	// absent, since raising the count would not stop the freeing.
	if (opt && !refcount_inc_not_zero(&opt->refcnt))
		opt = nullptr;
	rcu_read_unlock();
	return opt;
}

static void udp6_sticky_put(struct ipv6_txoptions *opt)
{
	// Freeing waits for a grace period, because udp6_sticky_get on another CPU may have read the
	// pointer and still be looking at the count.
	if (opt && refcount_dec_and_test(&opt->refcnt))
		kfree_rcu(opt, rcu);
}

// UDP-Lite copies exactly; a short copy is undone.
int udplite_getfrag6(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	return udplite_getfrag(from, to, offset, len, odd, skb);
}

static __wsum udp6_frag_sums(struct sk_buff *skb)
{
	__wsum csum = 0;
	// The chained buffers already carry the sums of their data, so adding them up avoids reading
	// the payload again.
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
		csum = csum_add(csum, frag->csum);
	return csum;
}

// Fills in the UDP header, chooses how the checksum is made and hands the packet to IPv6. The
// packet is used up on success and on error alike, so callers must not touch it afterwards.
int udp6_send_skb(struct sk_buff *skb, struct flowi6 *fl6, struct inet_cork *cork)
{
	struct sock *sk = skb->sk;
	struct ipv6_pinfo *np = inet6_sk(sk);
	bool lite = udp6_is_lite(sk);
	int offset = skb_transport_offset(skb);
	int len = (int)skb->len - offset;
	int datalen = len - (int)sizeof(struct udphdr);
	struct udphdr *uh = (struct udphdr *)skb_transport_header(skb);
	__wsum csum = 0;
	int err;

	uh->source = fl6->sport;
	uh->dest = fl6->dport;
	uh->len = htons((u16)len);
	uh->check = 0;

	if (cork->gso_size) {
		// One segment with its headers must fit into fragsize: with 1500, less 40 for IPv6 and 8
		// for UDP, gso_size may be up to 1452. A payload shorter than one segment is measured by
		// its own length.
		int hlen = (int)(skb->transport_header - skb->network_header) + (int)sizeof(struct udphdr);
		int seg = datalen < cork->gso_size ? datalen : cork->gso_size;
		err = 0;
		if (hlen + seg > (int)cork->fragsize)
			err = -EMSGSIZE;
		else if (datalen > cork->gso_size * 128)
			err = -EINVAL;
		else if (test_bit(UDP_FLAGS_NO_CHECK6_TX, &udp_sk(sk)->udp_flags))
			err = -EINVAL;
		else if (lite || skb_dst(skb)->xfrm_state)
			err = -EIO;
		// The packet has not been handed down yet on these paths, so it is freed here.
		if (err) {
			kfree_skb(skb);
			return err;
		}
		if (datalen > cork->gso_size) {
			skb_shinfo(skb)->gso_size = cork->gso_size;
			skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
			// Rounded up for the last, shorter segment: 3000 bytes at 1452 make 1452, 1452 and 96,
			// so 3.
			skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(datalen, cork->gso_size);
		}
		// The segments get their checksums when they are cut, so the payload is not summed now. A
		// payload that fits one segment takes the same way.
		goto csum_partial;
	}

	if (lite) {
		u16 pcslen = test_bit(UDP_FLAGS_UDPLITE_SEND_CC, &udp_sk(sk)->udp_flags) ? READ_ONCE(udp_sk(sk)->pcslen)
											 : 0;
		int cscov = len;
		// UDP-Lite's length field carries the coverage: with pcslen 20, a 108-byte datagram has
		// its first 20 bytes summed and 20 written there. A pcslen of 0, or one not below the
		// length, covers everything. The pseudo-header below still uses the full length.
		if (pcslen && pcslen < len) {
			cscov = pcslen;
			uh->len = htons(pcslen);
		}
		skb->ip_summed = CSUM_NONE;
		csum = skb_checksum(skb, offset, cscov, 0);
	} else if (test_bit(UDP_FLAGS_NO_CHECK6_TX, &udp_sk(sk)->udp_flags)) {
		skb->ip_summed = CSUM_NONE;
		goto send;
	} else if (skb->ip_summed == CSUM_PARTIAL) {
		goto csum_partial;
	} else {
		// skb->csum already holds the sum of this buffer's payload, so just the 8 header bytes and
		// the chained buffers' sums are added.
		csum = csum_add(__csum_partial(uh, sizeof(*uh), skb->csum), udp6_frag_sums(skb));
	}
	uh->check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, fl6->common.proto, csum);
	// A zero field means that no checksum was sent. In ones' complement arithmetic 0xffff has the
	// same value, so the receiver's check still comes out right.
	if (uh->check == 0)
		uh->check = (__sum16)0xffff;
	goto send;

csum_partial:
	// A single buffer can be left to the device with the pseudo-header's sum as seed. Chained
	// buffers share one UDP header, so their common checksum is worked out here.
	if (!skb_shinfo(skb)->frag_list) {
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, IPPROTO_UDP, 0);
	} else {
		csum = skb_checksum(skb, offset, (int)(skb_headlen(skb) - offset), 0);
		for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
			csum = csum_add(csum, skb_checksum(frag, 0, (int)frag->len, 0));
		skb->ip_summed = CSUM_NONE;
		uh->check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, IPPROTO_UDP, csum);
		if (uh->check == 0)
			uh->check = (__sum16)0xffff;
	}

send:
	err = ip6_send_skb(skb);
	if (err) {
		// Without an error queue, a packet lost for lack of buffers is counted but reported to the
		// sender as success.
		if (err == -ENOBUFS && !np->err_queue_on) {
			udp6_count(sk, udp_mib::SndbufErrors);
			err = 0;
		}
	} else {
		udp6_count(sk, udp_mib::OutDatagrams);
	}
	return err;
}

// Sends the corked datagram as one packet and uncorks the socket; the caller holds the socket
// lock. Length and mark are cleared even if building or sending failed, so that the next send
// starts a new datagram.
int udp6_push_pending(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	int err = 0;

	if (up->pending == AF_INET)
		return udp_push_pending_frames(sk);

	// The flow is copied before __ip6_make_skb gets the cork it lives in, because udp6_send_skb
	// still needs its addresses and ports.
	struct flowi6 fl6 = inet->cork.fl.u.ip6;
	struct sk_buff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet->cork, &inet6_sk(sk)->send_cork);
	if (skb)
		err = udp6_send_skb(skb, &fl6, &inet->cork.base);
	up->len = 0;
	WRITE_ONCE(up->pending, 0);
	return err;
}

// Discards corked data unsent. The family that started the datagram decides which side has to free
// it.
static void udp6_flush_pending(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	if (up->pending == AF_INET) {
		udp_flush_pending_frames(sk);
	} else if (up->pending) {
		up->len = 0;
		WRITE_ONCE(up->pending, 0);
		ip6_flush_pending_frames(sk);
	}
}

void udp6_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct udp_sock *up = udp_sk(sk);

	// A first look without the lock keeps the usual case cheap. It is repeated under the lock,
	// because another thread may have sent the data or set the cork option meanwhile. With the
	// option set, data waits until the option is cleared.
	if (!READ_ONCE(up->pending) || test_bit(UDP_FLAGS_CORK, &up->udp_flags))
		return;
	lock_sock(sk);
	if (up->pending && !test_bit(UDP_FLAGS_CORK, &up->udp_flags))
		udp6_push_pending(sk);
	release_sock(sk);
}

// A mapped or IPv4 destination goes out through IPv4, with the caller's address restored after.
static int udp6_send_mapped(struct sock *sk, struct msghdr *msg, size_t len, const struct in6_addr *daddr,
			    __be16 port)
{
	if (sk->skc_ipv6only)
		return -ENETUNREACH;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = port;
	sin.sin_addr.s_addr = daddr->s6_addr32[3];
	void *name = msg->msg_name;
	int namelen = msg->msg_namelen;
	// sin lives on this stack, so the caller's name must be back in place before returning,
	// whatever the result.
	msg->msg_name = &sin;
	msg->msg_namelen = sizeof(sin);
	int err = udp_sendmsg(sk, msg, len);
	msg->msg_name = name;
	msg->msg_namelen = namelen;
	return err;
}

// IPv4 and mapped destinations go to udp_sendmsg. A plain send builds its packet privately,
// without the socket lock. A corked send appends to the write queue under the lock, and a later
// send without corking pushes it out through udp6_push_pending. Route, flow label and sticky
// options gathered on the way are released at out, so failures after they are taken must leave
// through that label. Returns len or a negative error.
int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct ipv6_txoptions opt_space = {};
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct in6_addr *daddr, *final_p, final;
	struct ipv6_txoptions *opt = nullptr, *opt_to_free = nullptr;
	struct dst_entry *dst = nullptr;
	struct flow_label_entry *flowlabel = nullptr;
	struct ipcm6_cookie ipc6;
	struct flowi6 fl6_stack, *fl6 = &fl6_stack;
	int addr_len = msg->msg_namelen;
	bool connected = false;
	int ulen = (int)len;
	// Corking holds for the whole socket through the option, or for this one call through
	// MSG_MORE.
	bool corkreq = test_bit(UDP_FLAGS_CORK, &up->udp_flags) || (msg->msg_flags & MSG_MORE);
	bool lite = udp6_is_lite(sk);
	ip6_getfrag_t getfrag = lite ? udplite_getfrag6 : ip_generic_getfrag;
	int err;

	ipcm6_init(&ipc6);
	ipc6.gso_size = READ_ONCE(up->gso_size);
	ipc6.mark = READ_ONCE(sk->sk_mark);
	ipc6.tsflags = READ_ONCE(sk->sk_tsflags);

	if (sin6) {
		if (addr_len < 2)
			return -EINVAL;
		switch (sin6->sin6_family) {
		case AF_INET6:
			// 24 bytes reach to the end of the address (2 + 2 + 4 + 16) and leave out the scope
			// id, so the shorter address form is accepted. The scope id is read further down after
			// a check of the full length.
			if (addr_len < (int)24)
				return -EINVAL;
			daddr = &sin6->sin6_addr;
			// :: on a socket bound to a mapped address means the IPv4 loopback.
			if (udp6_addr_any(daddr) && udp6_addr_mapped(&np->src_addr)) {
				daddr->s6_addr32[2] = htonl(0x0000ffff);
				daddr->s6_addr32[3] = htonl(0x7f000001);
			}
			break;
		case AF_INET:
			goto do_udp_sendmsg;
		case AF_UNSPEC:
			// From here on this is a send without an address, which goes to the connected peer or
			// joins the corked datagram.
			msg->msg_name = sin6 = nullptr;
			msg->msg_namelen = addr_len = 0;
			daddr = nullptr;
			break;
		default:
			return -EINVAL;
		}
	} else if (!up->pending) {
		if (sk->skc_state != SK_ST_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = &sk->skc_v6_daddr;
	} else {
		daddr = nullptr;
	}

	if (daddr && udp6_addr_mapped(daddr)) {
		__be16 port = sin6 ? sin6->sin6_port : sk->skc_dport;
		return udp6_send_mapped(sk, msg, len, daddr, port);
	}
	// AF_UNSPEC leaves daddr null, so a connected peer that is itself a mapped address has to be
	// caught separately.
	if (!daddr && !up->pending && sk->skc_state == SK_ST_ESTABLISHED && udp6_addr_mapped(&sk->skc_v6_daddr))
		return udp6_send_mapped(sk, msg, len, &sk->skc_v6_daddr, sk->skc_dport);

	// ulen is an int and grows by 8 below, so 2147483639 bytes is the most that keeps it in range.
	if (len > 2147483647U - sizeof(struct udphdr))
		return -EMSGSIZE;

	if (READ_ONCE(up->pending)) {
		if (READ_ONCE(up->pending) == AF_INET)
			return udp_sendmsg(sk, msg, len);
		// A corked datagram takes every send, whatever its destination.
		lock_sock(sk);
		// The mark was read without the lock. If the datagram has gone out since, this send falls
		// through and starts its own.
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET6)) {
				release_sock(sk);
				return -EAFNOSUPPORT;
			}
			dst = nullptr;
			// Jumping past the header's 8 bytes is intended, as the first send already counted
			// them: 100 bytes add 108 to up->len, and 50 more add 50, which makes 158.
			goto do_append_data;
		}
		release_sock(sk);
	}
	ulen += (int)sizeof(struct udphdr);
	memset(fl6, 0, sizeof(*fl6));

	if (sin6) {
		if (sin6->sin6_port == 0)
			return -EINVAL;
		fl6->dport = sin6->sin6_port;
		daddr = &sin6->sin6_addr;
		if (np->send_flowinfo) {
			fl6->flowlabel = sin6->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);
			// While exclusive labels are in use, the socket must hold the label it names. The
			// entry found carries a reference that is released at out.
			if ((fl6->flowlabel & htonl(IPV6_FLOWLABEL_MASK)) && fl6_exclusive_in_use(sock_net(sk))) {
				flowlabel = __fl6_sock_lookup(sk, fl6->flowlabel);
				if (!flowlabel)
					return -EINVAL;
			}
		}
		if (sk->skc_state == SK_ST_ESTABLISHED && ipv6_addr_same(daddr, &sk->skc_v6_daddr))
			daddr = &sk->skc_v6_daddr;
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
		    udp6_addr_needs_scope(daddr))
			fl6->common.oif = (int)sin6->sin6_scope_id;
	} else {
		if (sk->skc_state != SK_ST_ESTABLISHED)
			return -EDESTADDRREQ;
		fl6->dport = sk->skc_dport;
		daddr = &sk->skc_v6_daddr;
		fl6->flowlabel = np->flowinfo_out;
		// Marks that the route kept on the socket may serve. Steps below that can change the
		// destination, the interface or the options clear it again.
		connected = true;
	}

	// The first interface that is set wins: the scope id, the bound device, the sticky packet
	// information and, further down, the multicast or unicast default.
	if (!fl6->common.oif)
		fl6->common.oif = READ_ONCE(sk->skc_bound_dev_if);
	if (!fl6->common.oif)
		fl6->common.oif = np->sticky_info.ifindex;
	fl6->common.uid = sk->sk_uid;

	if (msg->msg_controllen) {
		// Options from ancillary data are gathered on the stack, so they need no release, unlike
		// the sticky ones.
		opt = &opt_space;
		memset(opt, 0, sizeof(*opt));
		opt->tot_len = sizeof(*opt);
		ipc6.opt = opt;
		err = udp_cmsg_send(sk, msg, &ipc6.gso_size);
		// A positive result means there are control messages beyond UDP's own, which go to the
		// IPv6 parser.
		if (err > 0)
			err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, fl6, &ipc6);
		if (err < 0) {
			if (flowlabel)
				fl6_sock_release(flowlabel);
			return err;
		}
		// A label the ancillary data set is one of the socket's.
		if ((fl6->flowlabel & htonl(IPV6_FLOWLABEL_MASK)) && !flowlabel &&
		    fl6_exclusive_in_use(sock_net(sk))) {
			flowlabel = __fl6_sock_lookup(sk, fl6->flowlabel);
			if (!flowlabel)
				return -EINVAL;
		}
		// Ancillary data that brought no extension headers does not displace the sticky options.
		if (!(opt->opt_nflen | opt->opt_flen))
			opt = nullptr;
		connected = false;
	}
	if (!opt) {
		opt = udp6_sticky_get(np);
		// Kept apart because opt may be replaced by a merged copy in opt_space, while the
		// reference belongs to the original.
		opt_to_free = opt;
	}
	if (flowlabel)
		opt = fl6_merge_options(&opt_space, flowlabel, opt);
	if (opt)
		opt = __ipv6_fixup_options(&opt_space, opt);
	ipc6.opt = opt;

	fl6->common.proto = (u8)sk->sk_protocol;
	fl6->common.mark = ipc6.mark;
	fl6->daddr = *daddr;
	if (udp6_addr_any(&fl6->saddr) && !udp6_addr_any(&np->src_addr))
		fl6->saddr = np->src_addr;
	fl6->sport = inet->inet_sport;

	// A connected send skips the programs; its destination went through those of udp6_pre_connect.
	if (cgroup_bpf_enabled(cg_sendmsg6) && !connected) {
		// The programs may rewrite the destination and choose the source.
		err = cgroup_bpf_run_sock_addr_locked(sk, (struct sockaddr *)sin6, &addr_len, cg_sendmsg6, &fl6->saddr,
						      nullptr);
		if (err)
			goto out;
		if (sin6) {
			if (udp6_addr_mapped(&sin6->sin6_addr)) {
				// The IPv4 path was chosen before the programs ran.
				err = -ENOTSUPP;
				goto out;
			}
			if (sin6->sin6_port == 0) {
				err = -EINVAL;
				goto out;
			}
			fl6->dport = sin6->sin6_port;
			fl6->daddr = sin6->sin6_addr;
		}
	}

	// An all-zero destination is this host.
	if (udp6_addr_any(&fl6->daddr))
		fl6->daddr.s6_addr[15] = 0x1;
	// With a routing header the flow is aimed at its first hop and final keeps the real
	// destination. The socket's stored route does not lead there, so connected is cleared.
	final_p = fl6_update_dst(fl6, opt, &final);
	if (final_p)
		connected = false;
	// Decided this late because the programs and the routing header may both have changed the
	// destination.
	if (!fl6->common.oif && ipv6_addr_is_multicast(&fl6->daddr)) {
		fl6->common.oif = READ_ONCE(np->mc_oif);
		connected = false;
	} else if (!fl6->common.oif) {
		fl6->common.oif = READ_ONCE(np->uc_oif);
	}

	if (ipc6.tclass < 0)
		ipc6.tclass = np->traffic_class;
	// The traffic class sits above the 20-bit label: class 0x2e with label 0x12345 gives
	// 0x02e12345.
	fl6->flowlabel = (__be32)(htonl((u32)ipc6.tclass << 20) | (fl6->flowlabel & htonl(IPV6_FLOWLABEL_MASK)));

	dst = ip6_sk_dst_lookup_flow(sk, fl6, final_p, connected);
	if (IS_ERR(dst)) {
		err = (int)PTR_ERR(dst);
		dst = nullptr;
		goto out;
	}
	if (ipc6.hlimit < 0) {
		// A negative socket setting leaves the hop limit to the route.
		int h = ipv6_addr_is_multicast(&fl6->daddr) ? np->mc_hops : np->uc_hops;
		ipc6.hlimit = (s16)(h >= 0 ? h : ip6_dst_hoplimit(dst));
	}

	// With both flags set the neighbour entry is confirmed, and an empty send ends there
	// successfully without a packet.
	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE)) {
		if (dst->ops->confirm_neigh)
			dst->ops->confirm_neigh(dst, &fl6->daddr);
		if (!len) {
			err = 0;
			goto out;
		}
	}

	if (!corkreq) {
		// Built on private state: parallel senders need no lock. The build takes over the route.
		struct inet_cork_full cork = {};
		cork.fl.u.ip6 = *fl6;
		struct sk_buff *skb = ip6_make_skb(sk, getfrag, msg, (size_t)ulen, sizeof(struct udphdr), &ipc6,
						   (struct rt6_info *)dst, msg->msg_flags, &cork);
		// Cleared whether or not the build succeeded, so that out does not release the route a
		// second time.
		dst = nullptr;
		err = (int)PTR_ERR(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp6_send_skb(skb, fl6, &cork.base);
		goto out;
	}

	lock_sock(sk);
	// The route was looked up without the lock, and another thread has corked the socket since.
	// Appending would add this data to a datagram that may go elsewhere.
	if (unlikely(up->pending)) {
		release_sock(sk);
		err = -EINVAL;
		goto out;
	}
	WRITE_ONCE(up->pending, AF_INET6);

do_append_data:
	if (ipc6.dontfrag < 0)
		ipc6.dontfrag = (s8)np->no_frag;
	up->len = (u16)(up->len + ulen);
	err = ip6_append_data(sk, getfrag, msg, (size_t)ulen, sizeof(struct udphdr), &ipc6, fl6,
			      (struct rt6_info *)dst, corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	// A failed append discards the whole corked datagram, earlier pieces included, since it would
	// otherwise go out with a gap. If a corked append stored nothing, the socket is uncorked again
	// so that the next send sets up its own flow.
	if (err)
		udp6_flush_pending(sk);
	else if (!corkreq)
		err = udp6_push_pending(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		WRITE_ONCE(up->pending, 0);
	// A positive value is a queueing verdict and no error code. It becomes -ENOBUFS when the error
	// queue is on and the value is not 2; otherwise the send counts as done.
	if (err > 0)
		err = np->err_queue_on && err != 2 ? -ENOBUFS : 0;
	release_sock(sk);

out:
	if (dst)
		dst_release(dst);
	if (flowlabel)
		fl6_sock_release(flowlabel);
	udp6_sticky_put(opt_to_free);
	if (!err)
		return (int)len;
	// Both conditions mean the data found no buffer space. sk_socket is tested first because it
	// may be null.
	if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
		udp6_count(sk, udp_mib::SndbufErrors);
	return err;

do_udp_sendmsg: {
	// An AF_INET address on an IPv6 socket.
	if (sk->skc_ipv6only)
		return -ENETUNREACH;
	return udp_sendmsg(sk, msg, len);
}
}

/* ---- Socket life and options ---- */

static void udp6_sock_destruct(struct sock *sk)
{
	udp_destruct_common(sk);
	inet6_sock_destruct(sk);
}

int udp6_sock_init(struct sock *sk)
{
	udp_init_sock(sk);
	// Set after udp_init_sock so that this destructor stands; it still runs the shared UDP part
	// before the IPv6 one.
	sk->sk_destruct = udp6_sock_destruct;
	return 0;
}

static unsigned int udp6_encap_users;

// Raises the key that lets reception look at encapsulation handlers. udp6_sock_destroy lowers it
// for a socket with UDP_FLAGS_ENCAP_ENABLED, so the call and that flag must go together.
void udpv6_encap_enable(void)
{
	__atomic_add_fetch(&udp6_encap_users, 1, __ATOMIC_RELAXED);
	static_key_fast_inc_not_disabled(&udpv6_encap_needed_key);
}

void udp6_sock_destroy(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	lock_sock(sk);
	// Marked dead first, so that an abort leaves the socket alone.
	sock_set_flag(sk, SK_FLAG_DEAD);
	udp6_flush_pending(sk);
	release_sock(sk);
	if (static_key_enabled(&udpv6_encap_needed_key)) {
		// The tunnel's hook runs before the key is given back and outside the socket lock, which
		// was released above.
		if (up->encap_type && up->encap_destroy)
			up->encap_destroy(sk);
		if (test_bit(UDP_FLAGS_ENCAP_ENABLED, &up->udp_flags)) {
			__atomic_sub_fetch(&udp6_encap_users, 1, __ATOMIC_RELAXED);
			static_key_slow_dec(&udpv6_encap_needed_key);
			udp_encap_disable();
		}
	}
	inet6_cleanup_sock(sk);
}

int udp6_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	// The shared code gets this file's push function, so that clearing the cork option sends a
	// pending IPv6 datagram the right way; udp6_push_pending passes IPv4 ones on.
	if (level == SOL_UDP || level == SOL_UDPLITE || level == SOL_SOCKET)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp6_push_pending);
	return ipv6_setsockopt(sk, level, optname, ukptr_user((void __user *)optval), optlen);
}

int udp6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

int udp6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	// The length is checked before each read and before the programs see the address: 2 bytes hold
	// the family, 24 reach to the end of the IPv6 address.
	if (addr_len < 2)
		return -EINVAL;
	if (uaddr->sa_family == AF_INET) {
		if (sk->skc_ipv6only)
			return -EAFNOSUPPORT;
		return udp_pre_connect(sk, uaddr, addr_len);
	}
	if (addr_len < (int)24)
		return -EINVAL;
	return cgroup_bpf_run_sock_addr_locked(sk, uaddr, &addr_len, cg_connect6, nullptr, nullptr);
}

// The IPv6 part and the UDP part sit behind the socket records, which the compiler calls non-standard.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct proto udp6_prot = {
	.close = udp_lib_close,
	.pre_connect = udp6_pre_connect,
	.connect = ip6_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udp6_sock_init,
	.destroy = udp6_sock_destroy,
	.setsockopt = udp6_setsockopt,
	.getsockopt = udp6_getsockopt,
	.sendmsg = udpv6_sendmsg,
	.recvmsg = udp6_recvmsg,
	.splice_eof = udp6_splice_eof,
	.release_cb = ip6_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp6_rehash,
	.get_port = udp6_get_port,
	.put_port = udp_lib_unhash,
	.memory_allocated = &udp_memory_allocated,
	.per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
	.sysctl_mem = sysctl_udp_mem,
	.obj_size = sizeof(struct udp6_sock),
	.ipv6_pinfo_offset = offsetof(struct udp6_sock, inet6),
	.h = nullptr,
	.name = "UDPv6",
	.diag_destroy = udp_abort,
};
#pragma GCC diagnostic pop

// Ties IPv6 datagram sockets with protocol UDP to udp6_prot; the permanent flag keeps a later
// registration from taking its place.
static struct inet_protosw udp6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDP,
	.prot = &udp6_prot,
	.ops = &inet6_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

// NOPOLICY means the layer below does not check policy before calling the handler, so it must
// happen here: udp6_queue_rcv_one does it per socket, and udp6_lib_rcv when there is none.
static const struct inet6_protocol udp6_protocol = {
	.handler = udp6_rcv,
	.err_handler = udp6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

/* ---- /proc/net/udp6 ---- */

static struct seq_operations udp6_seq_ops;

static int udp6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, IP6_DGRAM_SEQ_HEADER);
		return 0;
	}
	struct sock *sp = (struct sock *)v;
	// The shared iterator's state: the namespace record, then the slot.
	int bucket = (int)*(unsigned int *)((char *)seq->private_ + sizeof(struct seq_netns_state));
	// forward_deficit is memory the reader has freed but not yet returned to the account, so it is
	// taken off to show what is really queued.
	ip6_dgram_sock_seq_line(seq, sp, ntohs(inet_sk(sp)->inet_sport), ntohs(sp->skc_dport),
				sk_rmem_alloc_get(sp) - READ_ONCE(udp_sk(sp)->forward_deficit), bucket);
	return 0;
}

const struct seq_operations *udp6_seq_operations(void)
{
	// A copy of the shared operations with its own show function; a null show pointer means the
	// copy has not been made yet.
	if (!udp6_seq_ops.show) {
		udp6_seq_ops = udp_seq_ops;
		udp6_seq_ops.show = udp6_seq_show;
	}
	return &udp6_seq_ops;
}

static struct udp_seq_afinfo udp6_seq_afinfo = {.family = AF_INET6, .udp_table = nullptr};

static int udp6_proc_init_net(struct net_namespace *net)
{
	// udp6_seq_show reads the slot number out of this private state, so its size and layout have
	// to stay those of the shared iterator.
	if (!proc_create_net_data("udp6", 0444, net->proc_dir, udp6_seq_operations(), UDP_SEQ_STATE_SIZE,
				  &udp6_seq_afinfo))
		return -ENOMEM;
	return 0;
}

static void udp6_proc_exit_net(struct net_namespace *net) { remove_proc_entry("udp6", net->proc_dir); }

// Gives each network namespace its own udp6 file and removes it when the namespace goes.
static struct pernet_operations udp6_net_ops = {.init = udp6_proc_init_net, .exit = udp6_proc_exit_net};

/* ---- Start-up ---- */

int udpv6_init(void)
{
	// The socket record's cache comes first: sockets are made from it.
	int ret = proto_register(&udp6_prot, 1);
	if (ret)
		return ret;
	ret = inet6_add_protocol(&udp6_protocol, IPPROTO_UDP);
	if (ret) {
		// The caller sees -EAGAIN whatever code the registration returned.
		ret = -EAGAIN;
		goto out_record;
	}
	ret = inet6_register_protosw(&udp6_protosw);
	if (ret)
		goto out_proto;
	ret = register_pernet_subsys(&udp6_net_ops);
	if (ret)
		goto out_sw;
	return 0;
// The labels undo the steps in reverse and fall into one another, so a failure undoes exactly what
// succeeded before it.
out_sw:
	inet6_unregister_protosw(&udp6_protosw);
out_proto:
	inet6_del_protocol(&udp6_protocol, IPPROTO_UDP);
out_record:
	proto_unregister(&udp6_prot);
	return ret;
}

void udpv6_exit(void)
{
	// Takes down in the reverse order of udpv6_init: udp6_prot goes last, since udp6_protosw
	// points at it.
	unregister_pernet_subsys(&udp6_net_ops);
	inet6_unregister_protosw(&udp6_protosw);
	inet6_del_protocol(&udp6_protocol, IPPROTO_UDP);
	proto_unregister(&udp6_prot);
}
