// IPv6 FIB entries built from route requests the fuzzer fills in: type,
// flags, prefix lengths, device (up, down, loopback, missing), gateway
// (link-local, on a connected prefix, behind a router, unreachable,
// multicast, IPv4-mapped), preferred source, table, nexthop id, metric,
// then a metrics payload and a tunnel-state payload with its type.
//
// Input: eleven choice bytes (type, two flag bytes, destination length,
// source length, device, gateway, source, table, nexthop id, encapsulation
// type), a metric byte, a metrics length byte, the metrics bytes, the rest
// the tunnel-state attributes. Invariants: a refusal is one of the errors
// route creation gives; an accepted entry describes the request (prefixes,
// table, metric) and its route message fills within rt6_message_size;
// releasing it, or refusing, leaves the slab objects and the devices'
// references as they were.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"

#include <arch/uaccess.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/if_inet6.h>
#include <net/fib_notifier.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/net_sysctl.h>
#include <net/fib_rules.h>
#include <net/netlink.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>

int blackhole_netdev_init(void);

namespace {

struct net_device *dev_up, *dev_down;

struct in6_addr addr6(u16 g0, u16 g1, u16 g2, u16 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = (u8)(g0 >> 8);
	a.s6_addr[1] = (u8)g0;
	a.s6_addr[2] = (u8)(g1 >> 8);
	a.s6_addr[3] = (u8)g1;
	a.s6_addr[4] = (u8)(g2 >> 8);
	a.s6_addr[5] = (u8)g2;
	a.s6_addr[14] = (u8)(last >> 8);
	a.s6_addr[15] = (u8)last;
	return a;
}

void attach_idev(struct net_device *dev)
{
	if (dev->ipv6_data)
		return;
	auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
	fuzz_check(idev, "record");
	idev->dev = dev;
	netdev_ref_hold(dev);
	refcount_set(&idev->refcnt, 1);
	INIT_LIST_HEAD(&idev->addr_list);
	INIT_LIST_HEAD(&idev->tempaddr_list);
	idev->cnf.mtu = (s32)dev->mtu;
	rcu_assign_pointer(dev->ipv6_data, idev);
}

struct fib6_route_request base(u32 table)
{
	struct fib6_route_request cfg = {};
	cfg.table = table;
	cfg.metric = 1024;
	cfg.flags = RTF_UP;
	cfg.request_info.nl_net = &init_net;
	return cfg;
}

void install(const struct in6_addr &dst, int plen, const struct in6_addr *gw)
{
	struct fib6_route_request cfg = base(RT_TABLE_MAIN);
	cfg.dst = dst;
	cfg.dst_len = plen;
	cfg.ifindex = dev_up->ifindex;
	if (gw) {
		cfg.gateway = *gw;
		cfg.flags |= RTF_GATEWAY;
	}
	fuzz_check(ip6_route_add(&cfg, GFP_KERNEL, nullptr) == 0, "base route");
}

// What route creation may refuse with: its own checks, the metrics and the
// tunnel-state builders.
bool creation_error(long err)
{
	switch (err) {
	case -EINVAL:
	case -ENOBUFS:
	case -ENOMEM:
	case -ENOENT:
	case -ENODEV:
	case -ENETDOWN:
	case -EHOSTUNREACH:
	case -EACCES:
	case -EOPNOTSUPP:
	case -ERANGE:
		return true;
	}
	return false;
}

struct refs {
	int up, down, lo;
	static refs now()
	{
		return {netdev_refcnt_read(dev_up), netdev_refcnt_read(dev_down), netdev_refcnt_read(init_net.loopback)};
	}
	bool operator==(const refs &o) const { return up == o.up && down == o.down && lo == o.lo; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	krtnl_boot();
	host_user_reset();
	if (net_sysctl_init() || fib_notifier_init() || fib_rules_init() || blackhole_netdev_init() || ipv6_route_setup())
		abort();
	iptun_lwt_register();
	dev_up = krtnl_dev_create("fbu");
	dev_down = krtnl_dev_create("fbd");
	fuzz_check(dev_up && dev_down && init_net.loopback, "devices");
	rtnl_lock();
	fuzz_check(dev_open(dev_up, nullptr) == 0, "open");
	netif_carrier_on(dev_up);
	attach_idev(dev_up);
	attach_idev(dev_down);
	attach_idev(init_net.loopback);
	// A connected prefix and a prefix behind a router on it.
	struct in6_addr router = addr6(0x2001, 0xdb8, 1, 1);
	install(addr6(0x2001, 0xdb8, 1, 0), 64, nullptr);
	install(addr6(0x2001, 0xdb8, 0x50, 0), 48, &router);
	// Every table a request can name exists before anything is counted.
	for (u32 id : {(u32)RT_TABLE_MAIN, (u32)RT_TABLE_LOCAL, 300u, 7u})
		fuzz_check(fib6_new_table(&init_net, id), "table %u", id);
	// First uses that allocate for good: a built entry with metrics.
	struct fib6_route_request warm = base(RT_TABLE_MAIN);
	warm.dst = addr6(0x2001, 0xdb8, 9, 0);
	warm.dst_len = 64;
	warm.ifindex = dev_up->ifindex;
	struct fib6_info *rt = fib6_entry_build(&warm, GFP_KERNEL, nullptr);
	fuzz_check(!IS_ERR(rt), "warm %ld", PTR_ERR(rt));
	fib6_info_release(rt);
	// An IPv4 tunnel state's per-processor cache: its allocator grows once.
	struct nlattr empty = {NLA_HDRLEN, RTA_ENCAP | NLA_F_NESTED};
	warm.encap = &empty;
	warm.encap_type = LWTUNNEL_ENCAP_IP;
	rt = fib6_entry_build(&warm, GFP_KERNEL, nullptr);
	fuzz_check(!IS_ERR(rt), "warm tunnel %ld", PTR_ERR(rt));
	fib6_info_release(rt);
	rtnl_unlock();
	// An entry's release defers its parts once more: two grace periods.
	rcu_barrier();
	rcu_barrier();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	const struct in6_addr gateways[] = {
		{}, addr6(0xfe80, 0, 0, 1), addr6(0x2001, 0xdb8, 1, 5), addr6(0x2001, 0xdb8, 0x50, 9),
		addr6(0x2001, 0xdb8, 0x77, 1), addr6(0xff02, 0, 0, 1), addr6(0, 0, 0, 0xffff),
	};
	const struct in6_addr sources[] = {{}, addr6(0x2001, 0xdb8, 1, 2)};
	const u32 tables[] = {RT_TABLE_MAIN, RT_TABLE_LOCAL, 300, 7};
	const u32 flag_bits[] = {RTF_GATEWAY, RTF_REJECT, RTF_LOCAL, RTNH_F_ONLINK, RTF_ADDRCONF, RTF_CACHE,
				 RTF_PCPU, RTF_EXPIRES, RTF_NONEXTHOP, RTF_ANYCAST, RTF_DEFAULT, 1u << 27,
				 3u << 27, RTF_PREFIX_RT, RTF_DYNAMIC, RTF_MODIFIED};

	u32 table = tables[in.u8() % 4];
	struct fib6_route_request cfg = base(table);
	cfg.type = in.u8() % 16;
	u16 pick = in.u16();
	for (unsigned i = 0; i < 16; i++)
		if (pick & (1u << i))
			cfg.flags |= flag_bits[i];
	cfg.dst_len = in.u8() % 144;
	cfg.src_len = in.u8() % 144;
	cfg.dst = addr6(0x2001, 0xdb8, 0x60, 0);
	if (cfg.src_len)
		cfg.src = addr6(0x2001, 0xdb8, 0x61, 0);
	u8 dev = in.u8() % 5;
	cfg.ifindex = dev == 1 ? dev_up->ifindex
		      : dev == 2 ? dev_down->ifindex
		      : dev == 3 ? init_net.loopback->ifindex
		      : dev == 4 ? 999
				 : 0;
	cfg.gateway = gateways[in.u8() % 7];
	cfg.prefsrc = sources[in.u8() % 2];
	cfg.nexthop_id = in.u8() % 4 == 3 ? 5 : 0;
	u8 encap = in.u8() % 4;
	cfg.metric = in.u8();
	if (cfg.flags & RTF_EXPIRES)
		cfg.expires = 3000;
	size_t mx_len = in.u8();
	size_t rest_len;
	const uint8_t *rest = in.remaining(&rest_len);
	if (rest_len > 4096)
		return 0;
	if (mx_len > rest_len)
		mx_len = rest_len;
	fuzz::Bytes mx(rest, mx_len);
	if (mx_len) {
		cfg.metrics = (struct nlattr *)mx.data();
		cfg.metrics_len = (int)mx_len;
	}
	// The tunnel state: the remaining bytes inside one nested attribute.
	size_t enc_len = rest_len - mx_len;
	fuzz::Bytes enc(nullptr, NLA_HDRLEN + enc_len);
	if (encap && enc_len <= 0xffff - NLA_HDRLEN) {
		auto *nla = (struct nlattr *)enc.data();
		nla->nla_len = (u16)(NLA_HDRLEN + enc_len);
		nla->nla_type = RTA_ENCAP | NLA_F_NESTED;
		memcpy(enc.data() + NLA_HDRLEN, rest + mx_len, enc_len);
		cfg.encap = nla;
		cfg.encap_type = encap == 1 ? LWTUNNEL_ENCAP_IP6 : encap == 2 ? LWTUNNEL_ENCAP_IP : 200;
	}

	refs before = refs::now();
	{
		fuzz::NoLeaks no_leaks;
		rtnl_lock();
		struct netlink_ext_ack ack = {};
		struct fib6_info *rt = fib6_entry_build(&cfg, GFP_KERNEL, &ack);
		if (IS_ERR(rt)) {
			fuzz_check(creation_error(PTR_ERR(rt)), "error %ld (%s)", PTR_ERR(rt), ack._msg ? ack._msg : "");
		} else {
			fuzz_check(cfg.dst_len <= 128 && cfg.src_len <= 128, "lengths %d %d", cfg.dst_len, cfg.src_len);
			fuzz_check(rt->dst.plen == cfg.dst_len && rt->src.plen == cfg.src_len, "prefixes");
			fuzz_check(rt->table && rt->table->id == table, "table");
			fuzz_check(rt->metric == cfg.metric, "metric %u for %u", rt->metric, cfg.metric);
			fuzz_check(!(rt->flags & (RTF_PCPU | RTF_CACHE)), "flags %x", rt->flags);
			size_t room = rt6_message_size(rt);
			struct sk_buff *skb = nlmsg_new(room, GFP_KERNEL);
			fuzz_check(skb, "reply");
			rcu_read_lock();
			int err = rt6_route_message_fill(&init_net, skb, rt, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE,
							 0, 0, 0);
			rcu_read_unlock();
			fuzz_check(err == 0, "fill %d with %zu reserved", err, room);
			fuzz_check(skb->len <= NLMSG_ALIGN(NLMSG_HDRLEN + room), "length %u", skb->len);
			kfree_skb(skb);
			fib6_info_release(rt);
		}
		rtnl_unlock();
		rcu_barrier();
		rcu_barrier();
	}
	fuzz_check(refs::now() == before, "device references");
	return 0;
}
