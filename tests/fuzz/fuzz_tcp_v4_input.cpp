// TCP segments from the wire into tcp_v4_input over the two-device
// fixture, from 10.1.0.9:40000 to 10.1.0.1. The first byte chooses the
// case: bits 0-1 the destination port (8000: an established connection,
// 8001: a socket bound but neither listening nor connected, 8002 and 8003:
// nobody), bit 2 leaves the TCP checksum as given (else it is made right),
// bit 3 marks the frame as for another host; the rest is the TCP header
// and data.
//
// Invariants: InSegs counts every segment for this host and nothing else;
// every reply leaves with a right checksum from the segment's destination
// port, and an RST never draws one with RST; the established connection's
// send sequence never moves backwards; no buffer leaks or is freed twice.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kboot.h"
#include "support/ipv4_fixture.h"
#include "support/ktcp.h"

#include <net/ip.h>
#include <net/protocol.h>
#include <net/inet_hashtables.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>

static struct ipv4_fixture fx;
static struct sock *est, *bound;
static struct net_protocol tcp_proto = {tcp_v4_input, tcp_v4_icmp_error, NET_PROTO_NO_POLICY | NET_PROTO_STRICT_ICMP};

static constexpr __be32 LOCAL = ipv4_fx_addr(10, 1, 0, 1), PEER = ipv4_fx_addr(10, 1, 0, 9);

static int no_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	(void)sk, (void)fl;
	kfree_skb(skb);
	return 0;
}

static struct sock *fixture_sock(u16 port, int state)
{
	struct sock *sk = ktcp_sock();
	if (!sk)
		abort();
	sk->sk_backlog_rcv = tcp_prot.backlog_rcv;
	sk->skc_rcv_saddr = inet_sk(sk)->inet_saddr = LOCAL;
	sk->skc_daddr = PEER;
	sk->skc_dport = htons(40000);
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
	// Its own segments are dropped: only the replies of the stateless path are watched.
	static struct inet_connection_sock_af_ops ops;
	ops = ipv4_specific;
	ops.queue_xmit = no_xmit;
	inet_csk(sk)->icsk_af_ops = &ops;
	tcp_set_state(sk, state);
	if (tcp_prot.get_port(sk, port))
		abort();
	if (state == SK_ST_ESTABLISHED && !inet_ehash_nolisten(sk, nullptr, nullptr))
		abort();
	return sk;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksock_boot();
	if (ipv4_fixture_setup(&fx))
		abort();
	ktcp_boot();
	if (inet_add_protocol(&tcp_proto, IPPROTO_TCP))
		abort();
	est = fixture_sock(8000, SK_ST_ESTABLISHED);
	bound = fixture_sock(8001, SK_ST_CLOSE);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1500)
		return 0;
	u8 mode = data[0];
	size_t tlen = size - 1;
	u16 dport = (u16)(8000 + (mode & 3));
	std::string pkt(20 + tlen, '\0');
	auto *iph = (struct ipv4_header *)pkt.data();
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)pkt.size());
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = PEER;
	iph->daddr = LOCAL;
	memcpy(&pkt[20], data + 1, tlen);
	u8 *t = (u8 *)&pkt[20];
	bool had_rst = false;
	if (tlen >= 20) {
		struct tcp_header th;
		memcpy(&th, t, sizeof(th));
		th.source = htons(40000);
		th.dest = htons(dport);
		had_rst = tcp_hdr_flags(&th) & TCPHDR_RST;
		memcpy(t, &th, sizeof(th));
		if (!(mode & 4)) {
			t[16] = t[17] = 0;
			__wsum pseudo = csum_add(csum_add(PEER, LOCAL), htonl((u32)tlen + IPPROTO_TCP));
			__sum16 c = csum_fold(__csum_partial(t, (int)tlen, pseudo));
			memcpy(t + 16, &c, 2);
		}
	}
	iph->check = ip_fast_csum(iph, 5);
	struct sk_buff *skb = ipv4_fixture_raw_frame(fx.a, (const u8 *)pkt.data(), pkt.size());
	fuzz_check(skb);
	bool otherhost = mode & 8;
	skb->pkt_type = otherhost ? PKT_TYPE_OTHERHOST : PKT_TYPE_HOST;
	fx.sent.clear();
	u32 snd_nxt = tcp_sk(est)->snd_nxt;
	u64 segs_before = snmp_read(&init_net.ipv4.mib.tcp[(int)tcp_mib::InSegs]);
	rcu_read_lock();
	ip_rcv(skb, fx.a, nullptr, fx.a);
	rcu_read_unlock();
	u64 segs_after = snmp_read(&init_net.ipv4.mib.tcp[(int)tcp_mib::InSegs]);
	// IPv4 itself refuses a frame for another host; TCP sees the rest.
	fuzz_check(segs_after == segs_before + (otherhost ? 0 : 1), "InSegs %llu -> %llu", segs_before, segs_after);
	for (auto &s : fx.sent) {
		fuzz_check(s.bytes.size() >= 40);
		auto *rip = (const struct ipv4_header *)s.bytes.data();
		fuzz_check(rip->protocol == IPPROTO_TCP && rip->daddr == PEER);
		const u8 *r = (const u8 *)s.bytes.data() + rip->ihl * 4;
		unsigned int rlen = (unsigned int)s.bytes.size() - rip->ihl * 4u;
		__wsum pseudo = csum_add(csum_add(LOCAL, PEER), htonl(rlen + IPPROTO_TCP));
		fuzz_check(csum_fold(__csum_partial(r, (int)rlen, pseudo)) == 0, "reply checksum");
		fuzz_check(ntohs(*(const __be16 *)r) == dport, "reply source port");
		fuzz_check(!(had_rst && (r[13] & TCPHDR_RST)), "an RST answered with an RST");
	}
	fuzz_check(!before(tcp_sk(est)->snd_nxt, snd_nxt), "snd_nxt went back");
	// Keep the connection open for the next input; the one an input ended
	// goes with all it holds.
	if (est->skc_state != SK_ST_ESTABLISHED) {
		ktcp_sock_abort(est);
		est = fixture_sock(8000, SK_ST_ESTABLISHED);
	}
	fuzz_check(tcp_sockets_allocated == 2, "%llu TCP socks in use", (unsigned long long)tcp_sockets_allocated);
	fx.sent.clear();
	fx.delivered.clear();
	return 0;
}
