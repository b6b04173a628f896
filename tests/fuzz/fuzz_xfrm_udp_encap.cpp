// UDP payloads from the input through the ESP-in-UDP receivers of IPv4
// and IPv6: a choice byte (encapsulation type 0, 1, 2 or 3; the socket's
// family and the packet's), then the payload as it comes.
//
// Invariants: a datagram left to the socket (result 1) is untouched and
// still owned by the caller; one taken (result 0) is freed exactly once,
// either as a keep-alive or by the ESP handler, which only ever sees ESP
// behind an IP header whose length field lost exactly what was stripped.
#include "fuzz.h"
#include <net/dst.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/route.h>
#include <net/udp.h>
#include <net/xfrm.h>
#include <uapi/ip.h>
#include <uapi/ipv6.h>

namespace {

int frees;
void count_free(struct sk_buff *) { frees++; }

struct esp_seen {
	bool called;
	int encap_type;
	unsigned int len;
	unsigned int ip_len;
} seen;

int take4(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	fuzz_check(nexthdr == 50 && spi == 0);
	seen = {true, encap_type, skb->len, ntohs(ipv4_hdr(skb)->tot_len)};
	kfree_skb(skb);
	return 0;
}
int take6(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	fuzz_check(nexthdr == 50 && spi == 0);
	seen = {true, encap_type, skb->len, ntohs(ipv6_hdr(skb)->payload_len)};
	kfree_skb(skb);
	return 0;
}
int rcv(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
int cb(struct sk_buff *, int) { return 0; }
int err4(struct sk_buff *, u32) { return 0; }
int err6(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32) { return 0; }

struct xfrm4_protocol esp4 = {rcv, take4, cb, err4, nullptr, 0};
struct xfrm6_protocol esp6 = {rcv, take6, cb, err6, nullptr, 0};
// Routes that stand for the input route lookup: the receivers only test for one.
struct ipv4_route route4;
struct rt6_info route6;
struct udp_sock sock4, sock6;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_netdev_boot();
	ktest_skb_boot();
	if (xfrm4_protocol_register(&esp4, 50) || xfrm6_protocol_register(&esp6, 50))
		abort();
	sock4.skc_family = 2;
	sock6.skc_family = 10;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 choice = in.u8();
	int type = choice & 3;
	// 0: IPv4 socket; 1: IPv6 socket, IPv6 packet; 2: IPv6 socket, IPv4 packet (dual stack).
	int road = (choice >> 2) % 3;
	size_t plen;
	const uint8_t *payload = in.remaining(&plen);
	if (plen > 2000)
		plen = 2000;
	bool v6 = road == 1;
	unsigned int iphlen = v6 ? 40 : 20, ulen = 8 + (unsigned int)plen;

	struct sk_buff *skb = alloc_skb(iphlen + ulen, GFP_KERNEL);
	fuzz_check(skb);
	u8 *p = (u8 *)skb_put(skb, iphlen + ulen);
	memset(p, 0, iphlen + 8);
	if (v6) {
		auto *h = (struct ipv6_header *)p;
		h->vtc_flow = htonl(0x60000000);
		h->payload_len = htons((u16)ulen);
		h->nexthdr = 17;
		skb->protocol = htons(0x86dd);
	} else {
		auto *h = (struct ipv4_header *)p;
		h->version = 4;
		h->ihl = 5;
		h->tot_len = htons((u16)(iphlen + ulen));
		h->protocol = 17;
		skb->protocol = htons(0x0800);
	}
	memcpy(p + iphlen + 8, payload, plen);
	skb_reset_network_header(skb);
	skb_pull(skb, iphlen);
	skb_reset_transport_header(skb);
	skb_dst_set_noref(skb, v6 ? &route6.dst : &route4.dst);
	skb->destructor = count_free;
	std::string before((const char *)skb->data, skb->len);

	struct udp_sock *up = road == 0 ? &sock4 : &sock6;
	up->encap_type = (u8)type;
	frees = 0;
	seen = {};
	rcu_read_lock();
	int r = road == 0 ? xfrm4_udp_encap_rcv(up, skb) : xfrm6_udp_encap_rcv(up, skb);
	rcu_read_unlock();

	if (r == 1) {
		fuzz_check(frees == 0 && !seen.called);
		fuzz_check(skb->len == before.size() && !memcmp(skb->data, before.data(), before.size()),
			   "a datagram left to UDP was changed");
		kfree_skb(skb);
		fuzz_check(frees == 1);
		return 0;
	}
	fuzz_check(r == 0, "result %d", r);
	fuzz_check(frees == 1, "freed %d times", frees);
	if (seen.called) {
		unsigned int strip = type == 1 ? 16 : 8;
		fuzz_check(type != 0 && seen.encap_type == type);
		fuzz_check(seen.len == ulen - strip);
		fuzz_check(seen.ip_len == (v6 ? ulen : iphlen + ulen) - strip);
	} else {
		fuzz_check(plen == 1 && payload[0] == 0xff, "only a keep-alive is dropped unseen");
	}
	return 0;
}
