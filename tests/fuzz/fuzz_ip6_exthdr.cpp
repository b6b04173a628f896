// Received IPv6 extension-header chains: the hop-by-hop parser, then local
// delivery through the handlers of 43, 60 and 59. Byte 0 chooses the case:
// bit 0 a negative option limit, bit 1 segment routing on, bit 2 RPL on,
// bit 3 the payload length left as given (else made right); the rest is the
// packet from its IPv6 header on. Input routes are scripted: a destination
// whose last byte is odd is this host's, one ending in 2 or 6 an error
// route, any other is forwarded.
//
// Invariants: each packet ends exactly once (delivered, forwarded, received
// again or dropped; the sanitizer sees a second free, the slab count a
// leak); what reaches the upper layer has its recorded header offsets and
// its transport header inside the packet.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/kboot.h"
#include "support/krtnl.h"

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
static struct net_device remote_dev;
static struct dst_entry local_dst, fwd_dst, err_dst;
static unsigned int ended;

static int fwd_input(struct sk_buff *skb)
{
	ended++;
	kfree_skb(skb);
	return 0;
}
static int err_input(struct sk_buff *skb)
{
	ended++;
	kfree_skb(skb);
	return 0;
}

extern "C" void __wrap__Z15ip6_route_inputP7sk_buff(struct sk_buff *skb)
{
	u8 last = ipv6_hdr(skb)->daddr.s6_addr[15];
	if (last & 1)
		skb_dst_set_noref(skb, &local_dst);
	else if ((last & 3) == 2)
		skb_dst_set_noref(skb, &err_dst);
	else
		skb_dst_set_noref(skb, &fwd_dst);
}
extern "C" int __wrap__Z8netif_rxP7sk_buff(struct sk_buff *skb)
{
	ended++;
	consume_skb(skb);
	return 0;
}

static int upper_rcv(struct sk_buff *skb)
{
	unsigned int len = (unsigned int)(skb_tail_pointer(skb) - skb_network_header(skb));
	const struct inet6_skb_parm *cb = IP6CB(skb);
	fuzz_check(cb->nhoff < len && cb->lastopt < len && cb->srcrt < len && cb->dst0 < len && cb->dst1 < len,
		   "offsets %u %u %u %u %u of %u", cb->nhoff, cb->lastopt, cb->srcrt, cb->dst0, cb->dst1, len);
	fuzz_check(skb_transport_header(skb) <= skb_tail_pointer(skb));
	ended++;
	consume_skb(skb);
	return 0;
}
static const struct inet6_protocol upper = {upper_rcv, nullptr, INET6_PROTO_FINAL | INET6_PROTO_NOPOLICY};

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	ktest_skb_boot();
	dev = krtnl_dev_create("fz6");
	if (!dev)
		abort();
	auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
	idev->dev = dev;
	refcount_set(&idev->refcnt, 1);
	INIT_LIST_HEAD(&idev->addr_list);
	INIT_LIST_HEAD(&idev->tempaddr_list);
	rcu_assign_pointer(dev->ipv6_data, idev);
	remote_dev.nd_net = &init_net;
	local_dst.dev = init_net.loopback ? init_net.loopback : dev;
	local_dst.dev->flags |= 0x8; // a loopback device for the scripted local routes
	fwd_dst.dev = &remote_dev;
	fwd_dst.input = fwd_input;
	err_dst.dev = &remote_dev;
	err_dst.error = -101;
	err_dst.input = err_input;
	if (ipv6_exthdr_handlers_init() || inet6_add_protocol(&upper, 6) || inet6_add_protocol(&upper, 17))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 + 40 || size > 4096)
		return 0;
	fuzz::NoLeaks no_leaks;
	u8 mode = data[0];
	struct inet6_dev *idev = __in6_dev_get(dev);
	idev->cnf.seg6_enabled = (mode >> 1) & 1;
	idev->cnf.rpl_seg_enabled = (mode >> 2) & 1;
	init_net.ipv6.sysctl.max_hbh_opts_cnt = init_net.ipv6.sysctl.max_dst_opts_cnt = (mode & 1) ? -8 : 8;
	init_net.ipv6.sysctl.max_hbh_opts_len = init_net.ipv6.sysctl.max_dst_opts_len = 2147483647;

	unsigned int len = (unsigned int)size - 1;
	struct sk_buff *skb = alloc_skb(len + 256, GFP_KERNEL);
	fuzz_check(skb);
	skb_reserve(skb, 128);
	u8 *p = (u8 *)skb_put(skb, len);
	memcpy(p, data + 1, len);
	p[0] = (u8)(0x60 | (p[0] & 0x0f));
	if (!(mode & 8)) {
		p[4] = (u8)((len - 40) >> 8);
		p[5] = (u8)(len - 40);
	}
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 40);
	skb->dev = dev;
	skb->pkt_type = PKT_TYPE_HOST;
	skb->protocol = htons(0x86DD);
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->nhoff = 6;
	ended = 0;

	rcu_read_lock();
	if (p[6] == NEXTHDR_HOP && ipv6_hopopts_parse(skb) < 0)
		skb = nullptr;
	if (skb)
		ip6_protocol_deliver_rcu(&init_net, skb, 0, false);
	rcu_read_unlock();
	fuzz_check(ended <= 1, "%u endings", ended);
	return 0;
}
