/*
 * The IPv4 routing world the FIB and route fuzz targets share: the
 * namespace's FIB set up as start-up makes it (tables, rules, notifier
 * operations, lookup socket), two opened Ethernet-like devices with an
 * address each and their prefix routes, and helpers that tell the tables'
 * state and put it back. Include after fuzz.h.
 */
#pragma once

#include <string>

#include "support/krtnl.h"
#include <arch/uaccess.h>
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/route.h>
#include <net/in_device.h>
#include <net/inetpeer.h>
#include <net/arp.h>
#include <net/net_sysctl.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/err.h>
#include <uapi/if.h>

int blackhole_netdev_init(void);

namespace fibfuzz {

inline struct net_device *dev_a, *dev_b;

constexpr __be32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

inline void give_address(struct net_device *dev, __be32 local, u8 plen)
{
	struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(dev));
	fuzz_check(ifa, "address");
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = plen;
	ifa->ifa_mask = inet_make_mask(plen);
	memcpy(ifa->ifa_label, dev->name, strlen(dev->name) + 1);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	fuzz_check(__inet_insert_ifa(ifa, nullptr, 0, nullptr) == 0, "insert address");
}

inline void add_route(__be32 dst, u8 len, struct net_device *dev, u8 type, u8 scope, u32 table)
{
	struct fib_config cfg = {};
	cfg.fc_dst = dst;
	cfg.fc_dst_len = len;
	cfg.fc_table = table;
	cfg.fc_type = type;
	cfg.fc_scope = scope;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_nlflags = NLM_F_CREATE;
	cfg.fc_oif = dev ? dev->ifindex : 0;
	cfg.fc_nlinfo.nl_net = &init_net;
	struct fib_table *tb = fib_new_table(&init_net, table);
	fuzz_check(tb && fib_table_insert(&init_net, tb, &cfg, nullptr) == 0, "route");
}

/* The fixed routes: the two prefixes, a default through a, the local addresses. */
inline void base_routes()
{
	add_route(addr(10, 1, 0, 0), 24, dev_a, RTN_UNICAST, RT_SCOPE_LINK, RT_TABLE_MAIN);
	add_route(addr(10, 2, 0, 0), 24, dev_b, RTN_UNICAST, RT_SCOPE_LINK, RT_TABLE_MAIN);
	add_route(addr(10, 1, 0, 1), 32, dev_a, RTN_LOCAL, RT_SCOPE_HOST, RT_TABLE_LOCAL);
	add_route(addr(10, 2, 0, 1), 32, dev_b, RTN_LOCAL, RT_SCOPE_HOST, RT_TABLE_LOCAL);
	add_route(addr(127, 0, 0, 1), 32, init_net.loopback, RTN_LOCAL, RT_SCOPE_HOST, RT_TABLE_LOCAL);
}

inline void boot()
{
	krtnl_boot();
	host_user_reset();
	if (net_sysctl_init() || fib_notifier_init() || fib_rules_init() || blackhole_netdev_init())
		abort();
	arp_init();
	// The address code and the FIB (its namespace set-up included) start as in the image.
	if (ip_route_setup())
		abort();
	inet_peer_setup();
	dev_a = krtnl_dev_create("fza");
	dev_b = krtnl_dev_create("fzb");
	fuzz_check(dev_a && dev_b && init_net.loopback, "devices");
	rtnl_lock();
	fuzz_check(dev_open(dev_a, nullptr) == 0 && dev_open(dev_b, nullptr) == 0, "open");
	fuzz_check(dev_open(init_net.loopback, nullptr) == 0 || (init_net.loopback->flags & IFFLAG_UP), "lo");
	give_address(dev_a, addr(10, 1, 0, 1), 24);
	give_address(dev_b, addr(10, 2, 0, 1), 24);
	base_routes();
	rtnl_unlock();
}

/* The tables' shapes, the blocks, the rules and the custom-rules flag as text: equal text, equal state. */
inline std::string state()
{
	std::string s = std::to_string(fib_info_count()) + (init_net.ipv4.fib.fib_has_custom_rules ? " custom" : "");
	struct fib_rule *r;
	list_for_each_entry(r, &init_net.ipv4.fib.rules_ops->rules, rule_link)
		s += " rule " + std::to_string(r->prio) + ":" + std::to_string(r->table);
	for (u32 id : {1u, 2u, 3u, 100u, 253u, 254u, 255u}) {
		struct fib_table *tb = fib_table_get(&init_net, id);
		unsigned int leaves = 0, tnodes = 0;
		if (!tb)
			continue;
		fuzz_check(fib_trie_check(tb, &leaves, &tnodes) == 0, "trie invariants");
		// A request may make its table before it is refused; an empty table routes nothing.
		if (!leaves)
			continue;
		s += " t" + std::to_string(id) + "=" + std::to_string(leaves) + "/" + std::to_string(tnodes);
	}
	return s;
}

/* Back to the fixed routes and the default rules. */
inline void reset()
{
	fib_nh_sync_down_dev(dev_a, NETDEV_UNREGISTER, true);
	fib_nh_sync_down_dev(dev_b, NETDEV_UNREGISTER, true);
	fib_nh_sync_down_dev(init_net.loopback, NETDEV_UNREGISTER, true);
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_table *tb;
		hlist_for_each_entry(tb, &init_net.ipv4.fib.fib_table_hash[h], tb_hlist)
			fib_table_flush(&init_net, tb, true);
	}
	fib4_rules_exit(&init_net);
	fuzz_check(fib4_rules_init(&init_net) == 0, "rules");
	// The tables requests made go too (a rule to no table makes an empty
	// one of its own): a table stays as long as its namespace otherwise.
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_node *tmp;
		struct fib_table *tb;
		hlist_for_each_entry_safe(tb, tmp, &init_net.ipv4.fib.fib_table_hash[h], tb_hlist) {
			if (tb->tb_id == RT_TABLE_LOCAL || tb->tb_id == RT_TABLE_MAIN || tb->tb_id == RT_TABLE_DEFAULT)
				continue;
			hlist_del_rcu(&tb->tb_hlist);
			fib_table_free(tb);
		}
	}
	fuzz_check(fib_info_count() == 0, "blocks left: %u", fib_info_count());
	base_routes();
}

} // namespace fibfuzz
