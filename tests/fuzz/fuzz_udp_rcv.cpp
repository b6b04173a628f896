// UDP and UDP-Lite receiving: up to 8 crafted datagrams to 127.0.0.1
// (UDP or UDP-Lite, one of three ports, a random length field, payload
// length, checksum state and device checksum state), each handed to the
// receive handler, then every socket read dry with random buffer sizes
// and flags.
//
// Invariants: the handler answers 0; every accepted datagram is read at
// most once and a read never returns more than it asked for unless
// MSG_TRUNC asked; once the queues are empty each socket has given back
// all of its receive memory; the datagrams read without MSG_PEEK equal the
// rise of InDatagrams; no packet is leaked (the sanitizer's leak check).
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <net/snmp.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr __be32 LOCAL = htonl(0x7f000001);
struct socket *socks[3];

struct socket *make(int proto, u16 port)
{
	struct socket *s = nullptr;
	if (__sock_create(&init_net, AF_INET, SOCK_DGRAM, proto, &s, 1))
		abort();
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = LOCAL;
	if (kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin)))
		abort();
	return s;
}

unsigned long in_datagrams()
{
	return init_net.ipv4.mib.udp[(int)udp_mib::InDatagrams] + init_net.ipv4.mib.udplite[(int)udp_mib::InDatagrams];
}

void send_one(fuzz::Input &in)
{
	u8 op = in.u8();
	int proto = (op & 1) ? IPPROTO_UDPLITE : IPPROTO_UDP;
	u16 dport = (u16)(5000 + ((op >> 1) & 3) % 3);
	unsigned int payload = in.u8();
	u16 field = in.u16();
	u8 sum_state = (op >> 3) & 3;
	u8 dev_state = (op >> 5) & 3;
	unsigned int ulen = 8 + payload;
	// Mostly a plausible length field: the real one, or a coverage inside the datagram.
	if (!(op & 0x80))
		field = proto == IPPROTO_UDP ? (u16)ulen : (u16)(field % (ulen + 2));

	struct sk_buff *skb = alloc_skb(20 + ulen + 32, GFP_KERNEL);
	skb_reserve(skb, 16);
	u8 *d = (u8 *)skb_put(skb, 20 + ulen);
	memset(d, 0, 20 + ulen);
	struct ipv4_header *iph = (struct ipv4_header *)d;
	iph->ihl = 5;
	iph->version = 4;
	iph->ttl = 64;
	iph->protocol = (u8)proto;
	iph->tot_len = htons((u16)(20 + ulen));
	iph->saddr = LOCAL;
	iph->daddr = LOCAL;
	iph->check = ip_fast_csum(iph, 5);
	struct udphdr *uh = (struct udphdr *)(d + 20);
	uh->source = htons(6000);
	uh->dest = htons(dport);
	uh->len = htons(field);
	for (unsigned int i = 0; i < payload; i++)
		d[28 + i] = in.n ? in.u8() : (u8)i;
	if (sum_state == 0 || sum_state == 1) {
		unsigned int cov = proto == IPPROTO_UDPLITE && field && field < ulen ? field : ulen;
		__sum16 c = csum_ipv4_pseudo_header(LOCAL, LOCAL, ulen, (u8)proto, __csum_partial(uh, (int)cov, 0));
		uh->check = c ? c : 0xFFFF;
		if (sum_state == 1 && payload)
			d[28 + payload - 1] ^= 1;
	} else if (sum_state == 2) {
		uh->check = 0;
	} else {
		uh->check = in.u16();
	}
	if (dev_state == 1)
		skb->ip_summed = CSUM_UNNECESSARY;
	else if (dev_state == 2) {
		skb->ip_summed = CSUM_COMPLETE;
		skb->csum = in.u32();
	}
	skb->dev = init_net.loopback;
	skb->pkt_type = PKT_TYPE_HOST;
	skb_reset_network_header(skb);
	skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	rcu_read_lock();
	if (ip_route_input_noref(skb, LOCAL, LOCAL, 0, init_net.loopback)) {
		rcu_read_unlock();
		kfree_skb(skb);
		return;
	}
	int rc = proto == IPPROTO_UDPLITE ? udplite_rcv(skb) : udp_rcv(skb);
	rcu_read_unlock();
	fuzz_check(rc == 0, "handler answered %d", rc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	socks[0] = make(IPPROTO_UDP, 5000);
	socks[1] = make(IPPROTO_UDP, 5001);
	socks[2] = make(IPPROTO_UDPLITE, 5000);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2048)
		return 0;
	fuzz::Input in(data, size);
	unsigned long before = in_datagrams();
	u8 opts = in.u8();
	// UDP-Lite's receive coverage, set or not.
	struct udp_sock *lite = udp_sk(socks[2]->sk);
	if (opts & 1)
		set_bit(UDP_FLAGS_UDPLITE_RECV_CC, &lite->udp_flags);
	else
		clear_bit(UDP_FLAGS_UDPLITE_RECV_CC, &lite->udp_flags);
	lite->pcrlen = (u16)((opts >> 1) & 0x1f);

	for (int i = 0; i < 8 && in.n; i++)
		send_one(in);

	unsigned long reads = 0;
	char buf[300];
	for (struct socket *s : socks) {
		for (int guard = 0; guard < 64; guard++) {
			size_t want = in.u8();
			int flags = MSG_DONTWAIT | ((in.n && (in.p[0] & 1)) ? MSG_PEEK : 0) |
				    ((in.n && (in.p[0] & 2)) ? MSG_TRUNC : 0);
			in.u8();
			struct kvec vec = {buf, want};
			struct msghdr msg = {};
			int rc = kernel_recvmsg(s, &msg, &vec, 1, want, flags);
			if (rc == -EAGAIN)
				break;
			fuzz_check(rc >= 0, "read %d", rc);
			fuzz_check((size_t)rc <= want || (flags & MSG_TRUNC), "read %d of %zu", rc, want);
			if (!(flags & MSG_PEEK))
				reads++;
		}
		// Whatever a run of peeks left behind goes now.
		struct kvec vec = {buf, sizeof(buf)};
		struct msghdr msg = {};
		while (kernel_recvmsg(s, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT) >= 0)
			reads++;
		struct sock *sk = s->sk;
		fuzz_check(skb_queue_empty(&sk->sk_receive_queue) && skb_queue_empty(&udp_sk(sk)->reader_queue));
		fuzz_check(sk_rmem_alloc_get(sk) == 0, "receive memory %d left", sk_rmem_alloc_get(sk));
	}
	fuzz_check(in_datagrams() - before == reads, "InDatagrams rose %lu, %lu read", in_datagrams() - before, reads);
	return 0;
}
