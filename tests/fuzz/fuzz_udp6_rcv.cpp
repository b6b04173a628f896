// UDP, UDP-Lite and raw reception over IPv6 on lo: up to 8 crafted
// packets to ::1 or ff02::1 (UDP, UDP-Lite or ICMPv6, one of two ports, a
// random length field, payload, checksum state and device checksum
// state), each offered to the raw sockets and then handed to its receive
// handler, then every socket read dry with random buffer sizes and flags.
//
// Invariants: the handlers answer 0; a read never returns more than it
// asked for unless MSG_TRUNC asked; once the queues are empty each socket
// has given back all of its receive memory; the datagrams read from the
// UDP sockets without MSG_PEEK equal the rise of the two InDatagrams
// counters; no packet is leaked (the sanitizer's leak check).
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <net/transp_v6.h>
#include <net/ipv6.h>
#include <net/snmp.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

int blackhole_netdev_init(void);
int inet6_init(void);

// Port-unreachable answers are not followed here.
extern "C" void __wrap__Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm(struct sk_buff *, u8, u8, u32,
										 const struct in6_addr *,
										 const struct inet6_skb_parm *)
{
}

namespace {

struct socket *udp_socks[3], *raw_socks[2];
const struct in6_addr LO = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const struct in6_addr ALL = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

struct socket *make(int type, int proto, u16 port)
{
	struct socket *s = nullptr;
	if (__sock_create(&init_net, AF_INET6, type, proto, &s, 1))
		abort();
	if (port) {
		struct sockaddr_in6 a = {};
		a.sin6_family = AF_INET6;
		a.sin6_port = htons(port);
		if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a)))
			abort();
	}
	return s;
}

unsigned long in_datagrams()
{
	return init_net.ipv6.mib6.udp6[udp6_mib_index(udp_mib::InDatagrams)] +
	       init_net.ipv6.mib6.udplite6[udp6_mib_index(udp_mib::InDatagrams)];
}

void send_one(fuzz::Input &in)
{
	u8 op = in.u8();
	static const u8 protos[4] = {IPPROTO_UDP, IPPROTO_UDPLITE, IPPROTO_ICMPV6, IPPROTO_UDP};
	u8 proto = protos[op & 3];
	const struct in6_addr *daddr = (op & 4) ? &ALL : &LO;
	u16 dport = (u16)(5000 + ((op >> 3) & 1));
	unsigned int payload = in.u8();
	u16 field = in.u16();
	u8 sum_state = (op >> 4) & 3;
	u8 dev_state = (op >> 6) & 3;
	unsigned int ulen = 8 + payload;
	if (!(in.u8() & 1))
		field = proto == IPPROTO_UDPLITE ? (u16)(field % (ulen + 2)) : (u16)ulen;

	struct sk_buff *skb = alloc_skb(40 + ulen + 64, GFP_KERNEL);
	fuzz_check(skb, "allocation");
	skb_reserve(skb, 32);
	u8 *d = (u8 *)skb_put(skb, 40 + ulen);
	memset(d, 0, 40 + ulen);
	struct ipv6_header *h = (struct ipv6_header *)d;
	h->vtc_flow = htonl(0x60000000);
	h->payload_len = htons((u16)ulen);
	h->nexthdr = proto;
	h->hop_limit = 64;
	h->saddr = LO;
	h->daddr = *daddr;
	u8 *t = d + 40;
	if (proto == IPPROTO_ICMPV6) {
		t[0] = in.u8();
		t[1] = in.u8();
	} else {
		put_unaligned_be16(6000, t);
		put_unaligned_be16(dport, t + 2);
		put_unaligned_be16(field, t + 4);
	}
	for (unsigned int i = 0; i < payload; i++)
		t[8 + i] = in.n ? in.u8() : (u8)i;
	u8 sum_off = proto == IPPROTO_ICMPV6 ? 2 : 6;
	if (sum_state <= 1) {
		unsigned int cov = proto == IPPROTO_UDPLITE && field && field < ulen ? field : ulen;
		__sum16 c = csum_ipv6_magic(&h->saddr, &h->daddr, ulen, proto, __csum_partial(t, (int)cov, 0));
		if (!c && proto == IPPROTO_UDP)
			c = (__sum16)0xffff;
		memcpy(t + sum_off, &c, 2);
		if (sum_state == 1 && payload)
			t[8 + payload - 1] ^= 1;
	} else if (sum_state == 3) {
		u16 r = in.u16();
		memcpy(t + sum_off, &r, 2);
	}
	if (dev_state == 1) {
		skb->ip_summed = CSUM_UNNECESSARY;
	} else if (dev_state == 2) {
		skb->ip_summed = CSUM_COMPLETE;
		skb->csum = in.u32();
	}
	skb->dev = init_net.loopback;
	skb->pkt_type = daddr == &ALL ? PKT_TYPE_MULTICAST : PKT_TYPE_HOST;
	skb->protocol = htons(0x86DD);
	skb_reset_network_header(skb);
	skb_pull(skb, 40);
	skb_reset_transport_header(skb);
	IP6CB(skb)->iif = init_net.loopback->ifindex;
	rcu_read_lock();
	raw6_local_deliver(skb, proto);
	int rc = 0;
	if (proto == IPPROTO_UDP)
		rc = udp6_rcv(skb);
	else if (proto == IPPROTO_UDPLITE)
		rc = udplite6_rcv(skb);
	else
		kfree_skb(skb);
	rcu_read_unlock();
	fuzz_check(rc == 0, "handler answered %d", rc);
}

unsigned long drain(fuzz::Input &in, struct socket *s)
{
	unsigned long reads = 0;
	char buf[300];
	for (int guard = 0; guard < 64; guard++) {
		size_t want = in.u8();
		u8 f = in.u8();
		int flags = MSG_DONTWAIT | ((f & 1) ? MSG_PEEK : 0) | ((f & 2) ? MSG_TRUNC : 0);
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
	struct kvec vec = {buf, sizeof(buf)};
	struct msghdr msg = {};
	while (kernel_recvmsg(s, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT) >= 0)
		reads++;
	fuzz_check(skb_queue_empty(&s->sk->sk_receive_queue), "queue left");
	fuzz_check(sk_rmem_alloc_get(s->sk) == 0, "receive memory %d left", sk_rmem_alloc_get(s->sk));
	return reads;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	inet_fuzz_boot();
	if (!blackhole_netdev && blackhole_netdev_init())
		abort();
	if (inet6_init())
		abort();
	udp_socks[0] = make(SOCK_DGRAM, IPPROTO_UDP, 5000);
	udp_socks[1] = make(SOCK_DGRAM, IPPROTO_UDP, 5001);
	set_bit(UDP_FLAGS_NO_CHECK6_RX, &udp_sk(udp_socks[1]->sk)->udp_flags);
	udp_socks[2] = make(SOCK_DGRAM, IPPROTO_UDPLITE, 5000);
	raw_socks[0] = make(SOCK_RAW, IPPROTO_ICMPV6, 0);
	raw_socks[1] = make(SOCK_RAW, IPPROTO_UDP, 0);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2048)
		return 0;
	fuzz::Input in(data, size);
	unsigned long before = in_datagrams();
	u8 opts = in.u8();
	struct udp_sock *lite = udp_sk(udp_socks[2]->sk);
	if (opts & 1)
		set_bit(UDP_FLAGS_UDPLITE_RECV_CC, &lite->udp_flags);
	else
		clear_bit(UDP_FLAGS_UDPLITE_RECV_CC, &lite->udp_flags);
	lite->pcrlen = (u16)((opts >> 1) & 0x1f);
	// The ICMPv6 raw socket's filter: nothing, the echo types, or everything blocked.
	struct raw6_socket *rp = (struct raw6_socket *)raw_socks[0]->sk;
	memset(&rp->type_filter, (opts & 0x40) ? 0xff : 0, sizeof(rp->type_filter));
	if (opts & 0x80)
		rp->type_filter.data[4] = 3;

	for (int i = 0; i < 8 && in.n; i++)
		send_one(in);

	unsigned long reads = 0;
	for (struct socket *s : udp_socks)
		reads += drain(in, s);
	for (struct socket *s : raw_socks)
		drain(in, s);
	fuzz_check(in_datagrams() - before == reads, "InDatagrams rose %lu, %lu read", in_datagrams() - before, reads);
	return 0;
}
