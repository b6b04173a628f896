// Route attribute blocks from route configurations built by the fuzzer:
// type, scope, flags, device, gateway, preferred source, priority, then a
// metrics payload and a multipath payload, against two up devices with a
// gateway network on the second and a local address on the first.
//
// Input: seven choice bytes (type, scope, flags, device, gateway, source,
// priority), a metrics length byte, the metrics bytes, the rest the
// multipath records. Invariants: a refusal is a negative error; an
// accepted block has at least one path (or an object) and its route
// message fills within fib_route_msg_size; releasing it leaves the
// attribute blocks and the slab objects as they were.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"

#include <net/ip_fib.h>
#include <net/in_device.h>
#include <net/net_sysctl.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/err.h>

namespace {

struct net_device *dev_a, *dev_b;
struct fib_table *main_tb, *local_tb;

__be32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct fib_config base_route(__be32 dst, u8 len)
{
	struct fib_config cfg = {};
	cfg.fc_dst = dst;
	cfg.fc_dst_len = len;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_nlflags = NLM_F_CREATE;
	cfg.fc_nlinfo.nl_net = &init_net;
	return cfg;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	krtnl_boot();
	fuzz_check(net_sysctl_init() == 0);
	devinet_init();
	fib_trie_init();
	dev_a = krtnl_dev_create("fza");
	dev_b = krtnl_dev_create("fzb");
	fuzz_check(dev_a && dev_b);
	rtnl_lock();
	fuzz_check(dev_open(dev_a, nullptr) == 0 && dev_open(dev_b, nullptr) == 0);
	main_tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	local_tb = fib_new_table(&init_net, RT_TABLE_LOCAL);
	fuzz_check(main_tb && local_tb);
	struct fib_config net2 = base_route(addr(10, 2, 0, 0), 24);
	net2.fc_oif = dev_b->ifindex;
	net2.fc_scope = RT_SCOPE_LINK;
	fuzz_check(fib_table_insert(&init_net, main_tb, &net2, nullptr) == 0);
	struct fib_config loc = base_route(addr(10, 0, 0, 1), 32);
	loc.fc_oif = dev_a->ifindex;
	loc.fc_scope = RT_SCOPE_HOST;
	loc.fc_type = RTN_LOCAL;
	loc.fc_table = RT_TABLE_LOCAL;
	fuzz_check(fib_table_insert(&init_net, local_tb, &loc, nullptr) == 0);
	// The block hashes grow on first use; grow them before anything is counted.
	struct fib_config warm = base_route(addr(10, 8, 0, 0), 16);
	warm.fc_oif = dev_a->ifindex;
	warm.fc_scope = RT_SCOPE_LINK;
	warm.fc_priority = 1000;
	struct fib_info *fi = fib_create_info(&warm, nullptr);
	fuzz_check(!IS_ERR(fi));
	fib_info_release(fi);
	rtnl_unlock();
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	const __be32 gateways[] = {0, addr(10, 2, 0, 1), addr(10, 0, 0, 1), addr(172, 16, 0, 1)};
	const __be32 sources[] = {0, addr(10, 0, 0, 1), addr(10, 0, 0, 2)};

	struct fib_config cfg = base_route(addr(10, 9, 0, 0), 16);
	cfg.fc_type = in.u8() % 16;
	cfg.fc_scope = in.u8();
	cfg.fc_flags = in.u8();
	u8 dev = in.u8() % 4;
	cfg.fc_oif = dev == 1 ? dev_a->ifindex : dev == 2 ? dev_b->ifindex : dev == 3 ? 999 : 0;
	u8 gw = in.u8();
	cfg.fc_gw4 = gateways[gw % 4];
	cfg.fc_gw_family = cfg.fc_gw4 ? 2 : 0;
	cfg.fc_prefsrc = sources[in.u8() % 3];
	cfg.fc_priority = in.u8();
	size_t mx_len = in.u8();
	size_t rest_len;
	const uint8_t *rest = in.remaining(&rest_len);
	if (mx_len > rest_len)
		mx_len = rest_len;
	fuzz::Bytes mx(rest, mx_len);
	fuzz::Bytes mp(rest + mx_len, rest_len - mx_len);
	if (mx_len) {
		cfg.fc_mx = (struct nlattr *)mx.data();
		cfg.fc_mx_len = (int)mx_len;
	}
	if (rest_len - mx_len) {
		cfg.fc_mp = (struct rtnexthop *)mp.data();
		cfg.fc_mp_len = (int)(rest_len - mx_len);
	}

	unsigned int blocks = fib_info_count();
	fuzz::NoLeaks no_leaks;
	rtnl_lock();
	struct netlink_ext_ack ack = {};
	struct fib_info *fi = fib_create_info(&cfg, &ack);
	if (IS_ERR(fi)) {
		fuzz_check(PTR_ERR(fi) < 0 && PTR_ERR(fi) >= -4095);
	} else {
		fuzz_check(fi->nh || fi->fib_nhs >= 1, "paths %d", fi->fib_nhs);
		fuzz_check(refcount_read(&fi->fib_treeref) >= 1);
		size_t msg_size = fib_route_msg_size(fi);
		struct sk_buff *skb = nlmsg_new(msg_size, GFP_KERNEL);
		fuzz_check(skb);
		struct fib_rt_info fri = {};
		fri.fi = fi;
		fri.tb_id = RT_TABLE_MAIN;
		fri.dst = cfg.fc_dst;
		fri.dst_len = cfg.fc_dst_len;
		fri.type = cfg.fc_type;
		int err = fib_route_fill(skb, 0, 0, RTM_NEWROUTE, &fri, 0);
		fuzz_check(err == 0, "fill %d with %zu reserved", err, msg_size);
		fuzz_check(skb->len <= NLMSG_ALIGN(NLMSG_HDRLEN + msg_size));
		kfree_skb(skb);
		fib_info_release(fi);
	}
	rtnl_unlock();
	rcu_test_end_grace_period();
	fuzz_check(fib_info_count() == blocks, "blocks %u -> %u", blocks, fib_info_count());
	return 0;
}
