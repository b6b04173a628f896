// IPv6 route requests on a routing socket against fixed routes, through
// the registered handlers (adds and deletes under the routing-netlink
// lock, queries without it): the first byte picks RTM_NEWROUTE,
// RTM_DELROUTE, RTM_GETROUTE or a strict RTM_GETROUTE; the rest is the
// message body after the netlink header (the family byte forced to
// AF_INET6, table numbers kept few, since every table made stays). Route
// creation with multipath records, nested metrics and tunnel states is
// reached through the adds.
//
// Invariants: no crash and no read outside the message; every request is
// answered; a refused add or delete leaves the routes, their next hops,
// metrics and the exception count exactly as they were (a table it made
// may stay, empty), except that a delete with next-hop records tries every
// record, so members before the failing one may be gone (and nothing
// else changes); a query never changes them; accepted changes are put
// back before the next input.
#include <cstring>
#include <set>
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/knetlink.h"
#include <arch/uaccess.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/if_inet6.h>
#include <net/fib_notifier.h>
#include <net/ip_tunnels.h>
#include <net/net_sysctl.h>
#include <net/fib_rules.h>
#include <uapi/netlink_numbers.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/sprintf.h>

int blackhole_netdev_init(void);

namespace {

struct socket *user;
struct net_device *dev_a, *dev_b;
std::string *initial;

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

void add(const struct in6_addr &dst, int plen, struct net_device *dev, const struct in6_addr *gw)
{
	struct fib6_route_request cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.metric = 1024;
	cfg.dst = dst;
	cfg.dst_len = plen;
	cfg.ifindex = dev->ifindex;
	cfg.flags = RTF_UP;
	if (gw) {
		cfg.gateway = *gw;
		cfg.flags |= RTF_GATEWAY;
	}
	cfg.request_info.nl_net = &init_net;
	fuzz_check(ip6_route_add(&cfg, GFP_KERNEL, nullptr) == 0, "base route");
}

int drop_all(struct fib6_info *, void *) { return -1; }

void base_routes()
{
	struct in6_addr gw1 = addr6(0xfe80, 0, 0, 1), gw2 = addr6(0xfe80, 0, 0, 2);
	add(addr6(0x2001, 0xdb8, 1, 0), 64, dev_a, nullptr);
	add(addr6(0x2001, 0xdb8, 2, 0), 64, dev_b, nullptr);
	add(addr6(0x2001, 0xdb8, 0x100, 0), 48, dev_a, &gw1);
	add(addr6(0x2001, 0xdb8, 0x100, 0), 48, dev_b, &gw2);
}

int describe(struct fib6_info *rt, void *p)
{
	auto *s = (std::string *)p;
	char line[160];
	// Tables are made on demand, even for a request refused later, and
	// stay: an empty one shows only the placeholder, which is not a route.
	if (rt == init_net.ipv6.fib6_null_entry)
		return 0;
	const struct fib_nh_common *c = rt->nh ? nullptr : &rt->fib6_nh->common;
	sprintf(line, "%u:%08x/%d:%08x/%d m%u f%x t%u n%u mtu%u w%d nf%x d%d|", rt->table ? rt->table->id : 0,
		*(const u32 *)&rt->dst.addr, rt->dst.plen, *(const u32 *)&rt->src.addr, rt->src.plen, rt->metric, rt->flags,
		rt->type, rt->nsiblings, rt->metrics->metrics[RTAX_MTU - 1], c ? c->nhc_weight : -1,
		c ? c->nhc_flags : 0, c && c->nhc_dev ? c->nhc_dev->ifindex : 0);
	*s += line;
	return 0;
}

std::string state()
{
	std::string s;
	rtnl_lock();
	fib6_clean_all(&init_net, describe, &s);
	rtnl_unlock();
	s += " cache " + std::to_string(init_net.ipv6.rt6_stats->fib_rt_cache);
	return s;
}

// Whether the body (an rtmsg, then attributes) carries next-hop records.
bool has_multipath(const std::string &body)
{
	size_t off = 12;
	while (off + 4 <= body.size()) {
		u16 len, type;
		memcpy(&len, body.data() + off, 2);
		memcpy(&type, body.data() + off + 2, 2);
		if (len < 4 || off + len > body.size())
			return false;
		if ((type & 0x3fff) == RTA_MULTIPATH)
			return true;
		off += (len + 3u) & ~3u;
	}
	return false;
}

// The routes of a state, without their sibling counts, which change when a
// member of a ring goes.
std::set<std::string> members(const std::string &s)
{
	std::set<std::string> out;
	size_t start = 0, bar;
	while ((bar = s.find('|', start)) != std::string::npos) {
		std::string line = s.substr(start, bar - start);
		size_t n = line.find(" n");
		if (n != std::string::npos)
			line.erase(n, line.find(' ', n + 1) - n);
		out.insert(line);
		start = bar + 1;
	}
	return out;
}

// Deleted members take their cached clones with them: the count may fall.
unsigned long cached(const std::string &s)
{
	return std::stoul(s.substr(s.rfind(' ') + 1));
}

bool only_removed(const std::string &before, const std::string &after)
{
	std::set<std::string> b = members(before), a = members(after);
	for (const auto &line : a)
		if (!b.count(line))
			return false;
	return cached(after) <= cached(before);
}

// The acknowledgement's error; every request gets one.
int answer()
{
	int err = 1;
	for (nl_received r = nl_recv(user); r.ret > 0; r = nl_recv(user))
		for (auto &m : nl_split(r.data))
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
				err = nl_s32(m, 16);
	return err;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	host_user_reset();
	if (net_sysctl_init() || fib_notifier_init() || fib_rules_init() || blackhole_netdev_init() || ipv6_route_setup())
		abort();
	iptun_lwt_register();
	dev_a = krtnl_dev_create("f6a");
	dev_b = krtnl_dev_create("f6b");
	fuzz_check(dev_a && dev_b && init_net.loopback, "devices");
	rtnl_lock();
	fuzz_check(dev_open(dev_a, nullptr) == 0 && dev_open(dev_b, nullptr) == 0, "open");
	netif_carrier_on(dev_a);
	netif_carrier_on(dev_b);
	attach_idev(dev_a);
	attach_idev(dev_b);
	attach_idev(init_net.loopback);
	base_routes();
	rtnl_unlock();
	initial = new std::string(state());
	user = nl_open(NETLINK_ROUTE_PROTO);
	if (!user || nl_bind(user, 0, 0) || nl_setopt(user, NLSO_EXT_ACK, 1))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 kind = in.u8() % 4;
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 8192)
		return 0;
	std::string body((const char *)rest, len);
	if (!body.empty())
		body[0] = AF_INET6;
	krtnl_fold_tables(body);
	u16 types[] = {RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE, RTM_GETROUTE};
	std::string msg = nl_msg(types[kind], NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_WANT_ACK, 1, body);

	fuzz_check(nl_setopt(user, NLSO_STRICT_GET, kind == 3) == 0, "strict");
	std::string before = state();
	fuzz_check(nl_send(user, msg, true, 0, 0) > 0, "send");
	int err = answer();
	fuzz_check(err <= 0, "no acknowledgement");
	std::string after = state();
	if (err < 0 && kind == 1 && has_multipath(body))
		fuzz_check(only_removed(before, after), "refused group delete (%d) added or changed:\n%s\n%s", err,
			   before.c_str(), after.c_str());
	else if (err < 0 || kind >= 2)
		fuzz_check(after == before, "%s (%d) changed:\n%s\n%s", kind >= 2 ? "query" : "refused", err,
			   before.c_str(), after.c_str());
	if (after != *initial) {
		rtnl_lock();
		fib6_clean_all_skip_notify(&init_net, drop_all, nullptr);
		base_routes();
		rtnl_unlock();
		fuzz_check(state() == *initial, "not put back");
	}
	rcu_barrier();
	return 0;
}
