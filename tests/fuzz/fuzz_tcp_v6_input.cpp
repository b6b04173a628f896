// TCP segments over IPv6 into tcp_v6_input, after IPv6's start-up, on a
// test device with 2001:db8:f::1/64, from [2001:db8:f::9]:40000. The first
// byte chooses the case: bits 0-1 the destination port (7000: a listener,
// 7001: an established connection, 7002: a TIME_WAIT entry of the same
// peer, 7003: nobody), bit 2 leaves the TCP checksum as given (else it is
// made right), bits 3-7 the hop limit's low bits; the rest is the TCP
// header, options and data.
//
// Invariants: InSegs counts every segment; every reply leaves towards the
// peer with a right checksum from the segment's destination port, and an
// RST never draws one with RST; the established connection's send
// sequence never moves backwards; no buffer leaks or is freed twice.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include "support/ktcp.h"

#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_family.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/inetpeer.h>
#include <net/fib_notifier.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/gso.h>
#include <net/inet6_hashtables.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_connection_sock.h>
#include <net/snmp.h>
#include <zelvo/checksum.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <net/udp.h>
#include "support/ktcp.h"

namespace {

std::vector<std::string> replies;

} // namespace

// Replies are taken where they would leave for the device.
extern "C" int __wrap__Z10ip6_outputP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
								     struct sk_buff *skb)
{
	if (skb->ip_summed == CSUM_PARTIAL)
		fuzz_check(skb_checksum_help(skb) == 0, "checksum completion");
	std::string b(skb->len - skb_network_offset(skb), '\0');
	fuzz_check(skb_copy_bits(skb, skb_network_offset(skb), b.data(), (int)b.size()) == 0, "copy");
	replies.push_back(b);
	kfree_skb(skb);
	return 0;
}

namespace {

struct net_device *dev;
struct sock *lsn, *est;
constexpr u16 PPORT = 40000;

struct in6_addr addr(u16 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[2] = 0x0d;
	a.s6_addr[3] = 0xb8;
	a.s6_addr[5] = 0x0f;
	a.s6_addr[15] = (u8)last;
	return a;
}
const struct in6_addr LOCAL = addr(1), PEER = addr(9);

int no_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	kfree_skb(skb);
	return 0;
}

struct sock *sock6()
{
	struct sock *sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &tcpv6_prot, 0);
	fuzz_check(sk, "socket");
	sock_init_data(nullptr, sk);
	sk->sk_protocol = IPPROTO_TCP;
	sk->sk_type = SOCK_STREAM;
	inet_sk(sk)->pinet6 = (struct ipv6_pinfo *)((char *)sk + tcpv6_prot.ipv6_pinfo_offset);
	inet6_sk(sk)->uc_hops = -1;
	sk->sk_backlog_rcv = tcpv6_prot.backlog_rcv;
	tcpv6_prot.init(sk);
	return sk;
}

// A connection from LOCAL:port to PEER:40000 in the tables, its own segments dropped.
struct sock *connection(u16 port)
{
	struct sock *sk = sock6();
	sk->skc_v6_rcv_saddr = LOCAL;
	inet6_sk(sk)->src_addr = LOCAL;
	sk->skc_v6_daddr = PEER;
	sk->skc_rcv_saddr = sk->skc_daddr = htonl(IPV6_BOUND_V4_MARKER);
	sk->skc_dport = htons(PPORT);
	fuzz_check(inet_csk_get_port(sk, port) == 0, "port %u", port);
	inet_sk(sk)->inet_sport = htons(port);
	struct tcp_sock *tp = tcp_sk(sk);
	tp->snd_una = tp->snd_nxt = tp->write_seq = 5000;
	tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 1000;
	tp->rcv_wnd = tp->window_clamp = tp->rcv_ssthresh = 65535;
	tp->snd_wnd = tp->max_window = 65535;
	tp->snd_wl1 = 1000;
	tp->mss_cache = tp->advmss = 1000;
	tp->tcp_header_len = 20;
	inet_csk(sk)->icsk_ack.rcv_mss = 1000;
	inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
	sk->sk_rcvbuf = 1 << 20;
	static struct inet_connection_sock_af_ops ops;
	ops = tcp_v6_af_ops;
	ops.queue_xmit = no_xmit;
	inet_csk(sk)->icsk_af_ops = &ops;
	tcp_set_state(sk, SK_ST_ESTABLISHED);
	fuzz_check(inet_ehash_nolisten(sk, nullptr, nullptr), "hashed");
	return sk;
}

// The TIME_WAIT entry of port 7002, made again once an input ended it; the
// connection it replaces was closed by its user first (an orphan, counted
// as one), so the sock goes with the change.
void time_wait_ensure()
{
	struct sock *tw = __inet6_lookup_established(&init_net, &tcp_hashinfo, &PEER, htons(PPORT), &LOCAL, 7002,
						     dev->ifindex, 0);
	if (tw) {
		sock_gen_put(tw);
		return;
	}
	struct sock *sk = connection(7002);
	sock_orphan(sk);
	tcp_orphan_count_add(1);
	tcp_time_wait(sk, SK_ST_TIME_WAIT, 60 * HZ);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_proc_boot();
	krtnl_boot();
	ktcp_boot();
	host_user_reset();
	inet_peer_setup();
	// IPv4's TCP and UDP start first on a booted system: IPv6 shares their tables.
	ktcp_boot();
	udp_init();
	udplite4_register();
	if (net_sysctl_init() || fib_notifier_init() || blackhole_netdev_init() || inet6_init())
		abort();
	dev = krtnl_dev_create("t6f");
	fuzz_check(dev, "device");
	rtnl_lock();
	dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
	fuzz_check(dev_open(dev, nullptr) == 0, "open");
	netif_carrier_on(dev);
	struct in6_addr a = LOCAL;
	struct ifa6_config cfg = {};
	cfg.pfx = &a;
	cfg.plen = 64;
	cfg.ifa_flags = IFA_F_NODAD;
	cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
	fuzz_check(inet6_addr_add(&init_net, dev->ifindex, &cfg, nullptr) == 0, "address");
	rtnl_unlock();

	lsn = sock6();
	fuzz_check(inet_csk_get_port(lsn, 7000) == 0, "listener port");
	inet_sk(lsn)->inet_sport = htons(7000);
	fuzz_check(inet_csk_listen_start(lsn) == 0, "listen");
	lsn->sk_max_ack_backlog = 4;
	est = connection(7001);
	time_wait_ensure();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1500)
		return 0;
	u8 mode = data[0];
	size_t tlen = size - 1;
	u16 dport = (u16)(7000 + (mode & 3));
	std::string t((const char *)data + 1, tlen);
	bool had_rst = false;
	if (tlen >= 20) {
		put_unaligned_be16(PPORT, t.data());
		put_unaligned_be16(dport, t.data() + 2);
		had_rst = t[13] & TCPHDR_RST;
		if (!(mode & 4)) {
			t[16] = t[17] = 0;
			__sum16 c = csum_ipv6_magic(&PEER, &LOCAL, (u32)tlen, IPPROTO_TCP, __csum_partial(t.data(), (int)tlen, 0));
			memcpy(&t[16], &c, 2);
		}
	}
	struct sk_buff *skb = alloc_skb((unsigned int)tlen + 40 + 64, GFP_KERNEL);
	fuzz_check(skb, "allocation");
	skb_reserve(skb, 64);
	u8 *h = (u8 *)skb_put(skb, 40 + (unsigned int)tlen);
	memset(h, 0, 40);
	h[0] = 0x60;
	put_unaligned_be16((u16)tlen, h + 4);
	h[6] = IPPROTO_TCP;
	h[7] = (u8)(mode >> 3) | 1;
	memcpy(h + 8, &PEER, 16);
	memcpy(h + 24, &LOCAL, 16);
	memcpy(h + 40, t.data(), tlen);
	skb_reset_network_header(skb);
	skb_pull(skb, 40);
	skb_reset_transport_header(skb);
	skb->dev = dev;
	skb->protocol = htons(0x86DD);
	IP6CB(skb)->iif = dev->ifindex;

	replies.clear();
	u32 snd_nxt = tcp_sk(est)->snd_nxt;
	u64 before_segs = snmp_read(&init_net.ipv4.mib.tcp[(int)tcp_mib::InSegs]);
	rcu_read_lock();
	ip6_route_input(skb);
	tcp_v6_input(skb);
	rcu_read_unlock();
	u64 after_segs = snmp_read(&init_net.ipv4.mib.tcp[(int)tcp_mib::InSegs]);
	fuzz_check(after_segs == before_segs + 1, "InSegs %llu -> %llu", before_segs, after_segs);
	for (const std::string &r : replies) {
		fuzz_check(r.size() >= 60, "reply of %zu bytes", r.size());
		fuzz_check((u8)r[6] == IPPROTO_TCP && !memcmp(r.data() + 24, &PEER, 16), "reply to the peer");
		const u8 *th = (const u8 *)r.data() + 40;
		u32 rlen = (u32)r.size() - 40;
		fuzz_check(csum_ipv6_magic(&LOCAL, &PEER, rlen, IPPROTO_TCP, __csum_partial(th, (int)rlen, 0)) == 0,
			   "reply checksum");
		fuzz_check(get_unaligned_be16(th) == dport, "reply source port");
		fuzz_check(!(had_rst && (th[13] & TCPHDR_RST)), "an RST answered with an RST");
	}
	fuzz_check(!before(tcp_sk(est)->snd_nxt, snd_nxt), "snd_nxt went back");
	if (est->skc_state != SK_ST_ESTABLISHED) {
		ktcp_sock_abort(est);
		est = connection(7001);
	}
	time_wait_ensure();
	// The listener, the connection and what the listener's queue may hold
	// (its backlog and the one over it that still gets in): every other
	// sock an input made is gone.
	fuzz_check(tcp_sockets_allocated <= 2 + lsn->sk_max_ack_backlog + 1, "%llu TCP socks in use",
		   (unsigned long long)tcp_sockets_allocated);
	replies.clear();
	return 0;
}
