// Input route lookups of received packets: addresses, TOS, protocol, the
// receiving device and its settings (forwarding, reverse-path filter,
// local sources, loopback addresses) all come from the input, over fixed
// routes with a local address on each device.
//
// Invariants: no crash; the result is 0 or an error a lookup gives; a
// success attaches a route of the namespace to the packet, an input route
// whose type matches what it does; nothing is leaked with the packet.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "fib_env.h"
#include <net/ip.h>
#include <net/dst.h>
#include <zelvo/skbuff.h>

namespace {

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -EXDEV:
	case -ENOBUFS:
	case -ENETUNREACH:
	case -EHOSTUNREACH:
	case -EACCES:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fibfuzz::boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 pick = in.u8(), conf = in.u8(), tos = in.u8(), proto = in.u8();
	__be32 saddr = htonl(in.u32()), daddr = htonl(in.u32());
	struct net_device *devs[] = {fibfuzz::dev_a, fibfuzz::dev_b, init_net.loopback};
	struct net_device *dev = devs[pick % 3];

	rtnl_lock();
	struct in_device *idev = __in_dev_get_rtnl(dev);
	fuzz_check(idev, "device record");
	ipv4_devconf_set(&idev->cnf, IN4CONF_FORWARDING, conf & 1);
	ipv4_devconf_set(&idev->cnf, IN4CONF_RP_FILTER, (conf >> 1) % 3);
	ipv4_devconf_set(&idev->cnf, IN4CONF_ACCEPT_LOCAL, (conf >> 3) & 1);
	ipv4_devconf_set(&idev->cnf, IN4CONF_ROUTE_LOCALNET, (conf >> 4) & 1);
	rtnl_unlock();

	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	fuzz_check(skb, "packet");
	skb_reset_network_header(skb);
	struct ipv4_header *iph = (struct ipv4_header *)skb_put_zero(skb, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = tos;
	iph->protocol = proto;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = htons(sizeof(*iph));
	skb->dev = dev;
	skb->protocol = htons(0x0800);

	int err = ip_route_input_noref(skb, daddr, saddr, tos, dev);
	fuzz_check(known_error(err), "error %d", err);
	struct ipv4_route *rt = skb_ipv4_route(skb);
	if (err == 0) {
		fuzz_check(rt, "no route attached");
		fuzz_check(rt->rt_is_input, "an output route");
		fuzz_check(!(rt->rt_flags & IPV4_RT_LOCAL) || rt->rt_type == RTN_LOCAL || rt->rt_type == RTN_BROADCAST ||
				   rt->rt_type == RTN_MULTICAST,
			   "local flag on type %u", rt->rt_type);
	}
	kfree_skb(skb);
	rcu_barrier();
	return 0;
}
