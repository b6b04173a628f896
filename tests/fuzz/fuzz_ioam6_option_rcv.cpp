// Received in-situ OAM options: byte 0 is the option's offset in a
// 64-byte hop-by-hop area (low 6 bits), the rest the option bytes from its
// type byte on; the packet carries guard bytes around the area. Namespace
// 1 exists and the receiving device has IOAM on.
//
// Invariants: a packet kept has no byte changed outside the option's
// bytes (type, length and data); a trace whose NodeLen is too small for
// its fields stays as it came; nothing leaks.
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/kgenl.h"
#include <net/ioam6.h>
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

static struct net_device *dev;
static struct dst_entry route;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	kgenl_boot();
	ktest_skb_boot();
	dev = krtnl_dev_create("fzioam");
	if (!dev)
		abort();
	auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
	idev->dev = dev;
	refcount_set(&idev->refcnt, 1);
	INIT_LIST_HEAD(&idev->addr_list);
	INIT_LIST_HEAD(&idev->tempaddr_list);
	idev->cnf.ioam6_enabled = 1;
	idev->cnf.ioam6_id = 0x1234;
	rcu_assign_pointer(dev->ipv6_data, idev);
	route.dev = dev;
	if (ioam6_setup() || ioam6_add_namespace(&init_net, htons(1), htonl(0xa1a2a3a4), 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 300)
		return 0;
	fuzz::NoLeaks no_leaks;
	unsigned int optoff = 40 + 2 + (data[0] & 63);
	// Room for every input's bytes at the furthest offset, then the guard bytes.
	std::vector<u8> pkt(40 + 2 + 64 + 300 + 16, 0x5a);
	memset(pkt.data(), 0, 40);
	pkt[0] = 0x60;
	pkt[6] = 0;
	pkt[7] = 64;
	memcpy(&pkt[optoff], data + 1, size - 1);
	unsigned int optend = optoff + 2 + pkt[optoff + 1];

	struct sk_buff *skb = alloc_skb((unsigned int)pkt.size() + 256, GFP_KERNEL);
	fuzz_check(skb);
	skb_reserve(skb, 128);
	skb_put_data(skb, pkt.data(), (unsigned int)pkt.size());
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->protocol = htons(0x86DD);
	skb_dst_set_noref(skb, &route);

	const u8 *opt = &pkt[optoff];
	bool short_node = opt[3] == 0 && ((opt[6] >> 3) * 4u < ioam6_fixed_fields_bytes(
								    (u32)opt[8] << 16 | (u32)opt[9] << 8 | opt[10]));
	rcu_read_lock();
	bool kept = ioam6_option_rcv(skb, (int)optoff);
	rcu_read_unlock();
	if (kept) {
		const u8 *now = skb_network_header(skb);
		for (unsigned int i = 0; i < pkt.size(); i++)
			if (i < optoff || i >= optend || short_node)
				fuzz_check(now[i] == pkt[i], "byte %u changed (option %u..%u)", i, optoff, optend);
		kfree_skb(skb);
	}
	return 0;
}
