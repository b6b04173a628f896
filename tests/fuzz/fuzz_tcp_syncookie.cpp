// Final ACKs for a listener whose request queue has just overflowed, so
// that every ACK without a request is checked as a SYN cookie, through
// ip_rcv from 10.1.0.9:40000 to the listener on 10.1.0.1:8000. The first
// byte chooses the case: bit 0 makes the acknowledgment a good cookie for
// the segment's sequence (the MSS offered is the next byte's index into
// the cookie table), bit 1 leaves the TCP checksum as given; the rest is
// the TCP header (its SYN bit cleared) and what follows it.
//
// Invariants: an ACK is counted as a received or a failed cookie at most
// once; a child comes only from a received cookie, is established, has
// acknowledged exactly the cookie and clamps its MSS to a table value; no
// buffer, request or child leaks.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kboot.h"
#include "support/ipv4_fixture.h"
#include "support/ktcp.h"

#include <net/ip.h>
#include <net/protocol.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <uapi/fcntl.h>

static struct ipv4_fixture fx;
static struct sock *listener;
static struct net_protocol tcp_proto = {tcp_v4_input, tcp_v4_icmp_error, NET_PROTO_NO_POLICY | NET_PROTO_STRICT_ICMP};

static constexpr __be32 LOCAL = ipv4_fx_addr(10, 1, 0, 1), PEER = ipv4_fx_addr(10, 1, 0, 9);
static constexpr u16 LPORT = 8000, PPORT = 40000;
static const u16 offered_mss[4] = {536, 1300, 1440, 1460};

static u64 ext(ext_mib f) { return snmp_read(&init_net.ipv4.mib.ext[(int)f]); }

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksock_boot();
	if (ipv4_fixture_setup(&fx))
		abort();
	ktcp_boot();
	if (inet_add_protocol(&tcp_proto, IPPROTO_TCP))
		abort();
	init_net.ipv4.sysctl_tcp_syncookies = 1;
	listener = ktcp_sock();
	if (!listener)
		abort();
	listener->sk_backlog_rcv = tcp_prot.backlog_rcv;
	listener->sk_destruct = inet_sock_destruct;
	listener->skc_num = LPORT;
	listener->sk_max_ack_backlog = 16;
	if (inet_csk_listen_start(listener))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 1500)
		return 0;
	u8 mode = data[0];
	u16 mss = offered_mss[data[1] & 3];
	size_t tlen = size - 2;
	std::string pkt(20 + tlen, '\0');
	auto *iph = (struct ipv4_header *)pkt.data();
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)pkt.size());
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = PEER;
	iph->daddr = LOCAL;
	memcpy(&pkt[20], data + 2, tlen);
	u8 *t = (u8 *)&pkt[20];
	u32 want_ack = 0;
	if (tlen >= 20) {
		struct tcp_header th;
		memcpy(&th, t, sizeof(th));
		th.source = htons(PPORT);
		th.dest = htons(LPORT);
		// Final ACKs only: a SYN would make a request of its own.
		th.doff_flags &= htons((u16)~TCPHDR_SYN);
		if (mode & 1) {
			// The cookie the SYN one before this sequence would have drawn.
			struct tcp_header syn = th;
			syn.seq = htonl(ntohl(th.seq) - 1);
			want_ack = __cookie_v4_init_sequence(iph, &syn, &mss) + 1;
			th.ack_seq = htonl(want_ack);
		}
		memcpy(t, &th, sizeof(th));
		if (!(mode & 2)) {
			t[16] = t[17] = 0;
			__wsum pseudo = csum_add(csum_add(PEER, LOCAL), htonl((u32)tlen + IPPROTO_TCP));
			__sum16 c = csum_fold(__csum_partial(t, (int)tlen, pseudo));
			memcpy(t + 16, &c, 2);
		}
	}
	iph->check = ip_fast_csum(iph, 5);
	struct sk_buff *skb = ipv4_fixture_raw_frame(fx.a, (const u8 *)pkt.data(), pkt.size());
	fuzz_check(skb);
	skb->pkt_type = PKT_TYPE_HOST;
	tcp_synq_overflow(listener);
	u64 recv = ext(ext_mib::SyncookiesRecv), failed = ext(ext_mib::SyncookiesFailed);
	rcu_read_lock();
	ip_rcv(skb, fx.a, nullptr, fx.a);
	rcu_read_unlock();
	u64 drecv = ext(ext_mib::SyncookiesRecv) - recv, dfailed = ext(ext_mib::SyncookiesFailed) - failed;
	fuzz_check(drecv + dfailed <= 1, "cookie counted %llu + %llu times", drecv, dfailed);

	int err = 0;
	struct sock *child = inet_csk_accept(listener, O_NONBLOCK, &err, false);
	fuzz_check(!child || drecv == 1, "a child without a received cookie");
	if (child) {
		fuzz_check(child->skc_state == SK_ST_ESTABLISHED || child->skc_state == SK_ST_CLOSE_WAIT,
			   "child state %d", child->skc_state);
		const struct tcp_sock *ctp = tcp_sk(child);
		if (mode & 1)
			fuzz_check(ctp->snd_una == want_ack, "child acknowledged %u, cookie %u", ctp->snd_una, want_ack);
		u16 clamp = ctp->rx_opt.mss_clamp;
		fuzz_check(clamp == 536 || clamp == 1300 || clamp == 1440 || clamp == 1460, "child MSS clamp %u", clamp);
		inet_csk_clear_xmit_timers(child);
		tcp_set_state(child, SK_ST_CLOSE);
		tcp_close(child, 0);
	}
	fuzz_check(atomic_read(&inet_csk(listener)->icsk_accept_queue.qlen) == 0, "a request was kept for a cookie");
	fx.sent.clear();
	fx.delivered.clear();
	return 0;
}
