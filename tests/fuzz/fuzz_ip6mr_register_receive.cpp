// PIM messages of IPv6 multicast routing (next header 103) received on lo
// from 2001:db8::2 to 2001:db8::1: the first byte chooses how much of the
// header is mended (bit 7 clear: byte 0 made 0x21 and the pseudo-header
// sum put right; bit 0 clear as well: the null-register bit cleared), the
// rest is the message from its PIM header on.
//
// Invariants: no crash; the handler returns 0; the message reaches the
// register device exactly when it is a register, not a null one, with one
// of its two sums right, of a multicast packet with a payload that fits;
// what is handed on is the inner packet alone, on the register device, as
// IPv6 (taken at link time from netif_rx); nothing is leaked.
#include "ip6mr_env.h"
#include <zelvo/checksum.h>
#include <zelvo/unaligned.h>

using namespace ip6mrf;

namespace {

struct in6_addr src_addr, dst_addr;
struct sk_buff *handed;

struct sk_buff *pim_packet(const std::string &pim)
{
	struct sk_buff *skb = alloc_skb(128 + (unsigned)pim.size(), GFP_KERNEL);
	if (!skb)
		abort();
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = (struct ipv6_header *)skb_put(skb, 40);
	memset(h, 0, 40);
	h->vtc_flow = htonl(0x60000000);
	h->payload_len = htons((u16)pim.size());
	h->nexthdr = 103;
	h->hop_limit = 64;
	h->saddr = src_addr;
	h->daddr = dst_addr;
	if (!pim.empty())
		memcpy(skb_put(skb, (unsigned)pim.size()), pim.data(), pim.size());
	skb_pull(skb, 40);
	skb_reset_transport_header(skb);
	skb->dev = init_net.loopback;
	skb->protocol = htons(0x86DD);
	return skb;
}

// The independent reading of what a register must be.
bool acceptable_register(const std::string &p)
{
	if (p.size() < 48 || (u8)p[0] != 0x21 || (get_unaligned_be32(p.data() + 4) & 0x40000000u))
		return false;
	bool head_sum = csum_ipv6_magic(&src_addr, &dst_addr, 8, 103, __csum_partial(p.data(), 8, 0)) == 0;
	bool all_sum = csum_fold(__csum_partial(p.data(), (int)p.size(), 0)) == 0;
	if (!head_sum && !all_sum)
		return false;
	u16 plen = get_unaligned_be16(p.data() + 8 + 4);
	return (u8)p[8 + 24] == 0xff && plen && plen + 8u <= p.size();
}

} // namespace

extern "C" int __wrap__Z8netif_rxP7sk_buff(struct sk_buff *skb)
{
	fuzz_check(!handed, "two packets handed on");
	handed = skb;
	return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ip6mr_fuzz_boot();
	src_addr.s6_addr[0] = dst_addr.s6_addr[0] = 0x20;
	src_addr.s6_addr[1] = dst_addr.s6_addr[1] = 0x01;
	src_addr.s6_addr[2] = dst_addr.s6_addr[2] = 0x0d;
	src_addr.s6_addr[3] = dst_addr.s6_addr[3] = 0xb8;
	src_addr.s6_addr[15] = 2;
	dst_addr.s6_addr[15] = 1;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks leaks;
	fuzz::Input in(data, size);
	u8 how = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 1500)
		return 0;
	std::string pim((const char *)rest, len);
	// Mostly a register with a right header sum, so that the inner checks are reached.
	if (!(how & 0x80) && pim.size() >= 8) {
		pim[0] = 0x21;
		if (!(how & 1))
			pim[4] = (char)((u8)pim[4] & ~0x40);
		pim[2] = pim[3] = 0;
		__sum16 s = csum_ipv6_magic(&src_addr, &dst_addr, 8, 103, __csum_partial(pim.data(), 8, 0));
		memcpy(&pim[2], &s, 2);
	}
	unsigned long before = reg_dev->legacy_stats.rx_packets;
	local_bh_disable();
	rcu_read_lock();
	fuzz_check(ip6mr_register_receive(pim_packet(pim)) == 0, "handler result");
	rcu_read_unlock();
	local_bh_enable();
	bool taken = reg_dev->legacy_stats.rx_packets != before;
	fuzz_check(taken == acceptable_register(pim), "register %s", taken ? "taken" : "refused");
	fuzz_check(taken == (handed != nullptr), "handed on without being counted");
	if (handed) {
		fuzz_check(handed->dev == reg_dev && handed->protocol == htons(0x86DD), "device or protocol");
		fuzz_check(handed->len == pim.size() - 8 &&
				   !memcmp(skb_network_header(handed), pim.data() + 8, 40),
			   "not the inner packet");
		kfree_skb(handed);
		handed = nullptr;
	}
	ip6mr_restore();
	rcu_test_end_grace_period();
	return 0;
}
