// Test image: the connected-transport transmit on the running system. Once
// the family is up, lo is opened and one packet of next header 253 with no
// payload leaves ::1 for ::1 through ip6_xmit; it loops back and reception
// counts it, finding no handler for 253. The counters are read by the
// image's user program from /proc/net/snmp6.
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/flow.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <uapi/rtnetlink.h>

#define XMIT6_PROTO 253

static int xmit6_image_test(void)
{
	struct net_namespace *net = &init_net;
	struct sock *sk;
	struct flowi6 fl6;

	rtnl_lock();
	int err = dev_open(net->loopback, nullptr);
	rtnl_unlock();
	if (err) {
		pr_info("xmit6: lo: %d\n", err);
		return 0;
	}
	err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, XMIT6_PROTO, net);
	if (err) {
		pr_info("xmit6: socket: %d\n", err);
		return 0;
	}
	memset(&fl6, 0, sizeof(fl6));
	fl6.daddr.s6_addr[15] = 1;
	fl6.saddr.s6_addr[15] = 1;
	fl6.common.proto = XMIT6_PROTO;
	struct rt6_info *rt = ip6_route_output_flags(net, sk, &fl6, 0);
	if (rt->dst.error) {
		pr_info("xmit6: route: %d\n", rt->dst.error);
		dst_release(&rt->dst);
		return 0;
	}
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb) {
		dst_release(&rt->dst);
		return 0;
	}
	skb_reserve(skb, 256);
	skb_dst_set(skb, &rt->dst);
	err = ip6_xmit(sk, skb, &fl6, 0, nullptr, 0, 0);
	pr_info("xmit6: sent %d\n", err);
	return 0;
}
late_initcall(xmit6_image_test);
