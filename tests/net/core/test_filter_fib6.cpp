// IPv6 route lookups of packet programs over the IPv6 routing tables of
// two devices (v6a the input side, v6b towards a gateway), with routes of
// every type and a table of its own. The IPv6 operations tables carry the
// route code's lookups; source selection is scripted.
#include "support/kroute6.h"

#include <set>
#include <string>

#include <net/filter_fwd.h>
#include <net/ipv6_service.h>
#include <net/xdp.h>
#include <uapi/bpf_ctx.h>

namespace {

inline u64 P(const void *p) { return (u64)(unsigned long)p; }

// Writable tables that SetUp fills and installs in place of the global ones. They have static
// storage, so the global pointers stay valid for the whole test.
struct ipv6_stub services;
struct ipv6_bpf_stub bpf_services;
// What pick_saddr() returns. With 0 it supplies an address; with an error it leaves the output
// unwritten.
int saddr_answer;
int pick_saddr(struct net_namespace *, const struct net_device *, const struct in6_addr *, unsigned int,
	       struct in6_addr *saddr)
{
	if (!saddr_answer)
		*saddr = kfib6_addr("2001:db8:b::1");
	return saddr_answer;
}

// The helper reaches the IPv6 code through two global operation tables. SetUp swaps in tables
// wired to the real lookup functions, and TearDown puts the saved pointers back before the base
// fixture goes away.
struct filter_fib6 : kroute6_env {
	const struct ipv6_stub *saved_stub = nullptr;
	const struct ipv6_bpf_stub *saved_bpf_stub = nullptr;
	struct xdp_rxq_info rxq = {};
	struct xdp_buff xdp = {};

	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		saved_stub = ipv6_stub;
		saved_bpf_stub = ipv6_bpf_stub;
		// Starting from the default table keeps every operation that is not replaced below
		// callable.
		services = ipv6_stub_default;
		services.fib6_get_table = fib6_get_table;
		services.fib6_lookup = fib6_result_lookup;
		services.fib6_table_lookup = fib6_table_select;
		services.fib6_select_path = fib6_path_choose;
		services.ip6_mtu_from_fib6 = ip6_fib_result_mtu;
		// With no neighbour table a lookup that wants a neighbour cannot succeed, so most tests
		// pass the skip flag.
		services.nd_tbl = nullptr;
		ipv6_stub = &services;
		bpf_services = {};
		bpf_services.ipv6_dev_get_saddr = pick_saddr;
		ipv6_bpf_stub = &bpf_services;
		saddr_answer = 0;
		a->ipv6_data->cnf.forwarding = 1;
		b->ipv6_data->cnf.forwarding = 1;
		rxq.device = a;
		xdp.rx_queue = &rxq;

		// The gateway's subnet on v6b first: a gateway must be reachable.
		ASSERT_EQ(add_route(request("2001:db8:b::", 64, b)), 0) << ack._msg;
		ASSERT_EQ(add_route(request("2001:db8:9::", 48, b, "2001:db8:b::2", 7)), 0) << ack._msg;
		for (u16 type : {RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT}) {
			// The number is printed in decimal but parsed as a hexadecimal group. The routes are
			// therefore for groups 0x20, 0x21 and 0x22, and the tests reach them by writing the
			// same digits.
			std::string dst = "2001:db8:" + std::to_string(20 + type - RTN_BLACKHOLE) + "::";
			struct fib6_route_request r = request(dst.c_str(), 48, a);
			r.flags |= RTF_REJECT;
			r.type = type;
			ASSERT_EQ(add_route(r), 0) << ack._msg;
		}
	}
	void TearDown() override
	{
		ipv6_stub = saved_stub;
		ipv6_bpf_stub = saved_bpf_stub;
		a->ipv6_data->cnf.forwarding = 0;
		b->ipv6_data->cnf.forwarding = 0;
		kroute6_env::TearDown();
	}
	// The default source is a global address, because a link-local one would end the lookup before
	// any route is tried. The record stores addresses as 32-bit words, so they are copied in
	// bytewise.
	struct bpf_fib_lookup question(const char *dst, const char *src = "2001:db8:a::77")
	{
		struct bpf_fib_lookup p = {};
		p.family = AF_INET6;
		p.l4_protocol = 17;
		p.ifindex = (u32)a->ifindex;
		struct in6_addr d = kfib6_addr(dst), s = kfib6_addr(src);
		memcpy(p.ipv6_dst, &d, 16);
		memcpy(p.ipv6_src, &s, 16);
		return p;
	}
	int lookup(struct bpf_fib_lookup *p, u64 flags)
	{
		rcu_read_lock();
		int ret = (int)(s64)bpf_xdp_fib_lookup(P(&xdp), P(p), sizeof(*p), flags, 0);
		rcu_read_unlock();
		return ret;
	}
	static bool same(const u32 *words, const char *text)
	{
		struct in6_addr x = kfib6_addr(text);
		return !memcmp(words, &x, 16);
	}
};

} // namespace

TEST_F(filter_fib6, a_forwarded_destination_takes_the_gateway)
{
	struct bpf_fib_lookup p = question("2001:db8:9::5");

	ASSERT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
	EXPECT_EQ(p.ifindex, (u32)b->ifindex);
	EXPECT_TRUE(same(p.ipv6_dst, "2001:db8:b::2")) << "the gateway replaces the destination";
	EXPECT_EQ(p.rt_metric, 7u);
	EXPECT_EQ(p.mtu_result, b->mtu);
	// Without an IPv6 neighbour table there is no neighbour to give.
	p = question("2001:db8:9::5");
	EXPECT_EQ(lookup(&p, 0), BPF_FIB_LKUP_RET_NO_NEIGH);
}

TEST_F(filter_fib6, never_forwarded_addresses_leave_the_record)
{
	for (auto [dst, src] : {std::pair{"fe80::1", "2001:db8:a::77"}, std::pair{"ff02::1", "2001:db8:a::77"},
				std::pair{"::1", "2001:db8:a::77"}, std::pair{"2001:db8:9::5", "fe80::7"}}) {
		struct bpf_fib_lookup p = question(dst, src), before = p;
		// An unknown index normally gives -ENODEV, so the not-forwarded result shows that the
		// addresses are judged first.
		p.ifindex = 9999; // not even the device is looked at
		before.ifindex = 9999;
		EXPECT_EQ(lookup(&p, 0), BPF_FIB_LKUP_RET_NOT_FWDED) << dst << " from " << src;
		EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
	}
}

TEST_F(filter_fib6, refusals_and_disabled_forwarding)
{
	struct bpf_fib_lookup p = question("2001:db8:9::5");
	p.ifindex = 9999;
	EXPECT_EQ(lookup(&p, 0), -ENODEV);
	p = question("2001:db8:9::5");
	// Only the input device stops forwarding; v6b, where the route leads, still forwards.
	a->ipv6_data->cnf.forwarding = 0;
	EXPECT_EQ(lookup(&p, 0), BPF_FIB_LKUP_RET_FWD_DISABLED);
}

TEST_F(filter_fib6, route_types_map_to_results)
{
	struct row {
		const char *dst;
		int result;
	} rows[] = {
		{"2001:db8:20::1", BPF_FIB_LKUP_RET_BLACKHOLE},
		{"2001:db8:21::1", BPF_FIB_LKUP_RET_UNREACHABLE},
		{"2001:db8:22::1", BPF_FIB_LKUP_RET_PROHIBIT},
		{"2001:db8:99::1", BPF_FIB_LKUP_RET_NOT_FWDED},
	};
	for (const row &r : rows) {
		struct bpf_fib_lookup p = question(r.dst);
		EXPECT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), r.result) << r.dst;
	}
}

TEST_F(filter_fib6, sources)
{
	struct bpf_fib_lookup p = question("2001:db8:9::5");
	ASSERT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_SRC), 0);
	EXPECT_TRUE(same(p.ipv6_src, "2001:db8:b::1")) << "chosen for the device and destination";

	// The failure of source selection becomes a positive lookup result and does not reach the
	// caller as a negative errno.
	saddr_answer = -EADDRNOTAVAIL;
	p = question("2001:db8:9::5");
	EXPECT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_SRC), BPF_FIB_LKUP_RET_NO_SRC_ADDR);

	// A route's preferred source wins over any choice.
	// (Set on the route itself: v6b has no address that a request could name.)
	ASSERT_EQ(add_route(request("2001:db8:30::", 48, b)), 0) << ack._msg;
	struct flowi6 fl6 = {};
	fl6.daddr = kfib6_addr("2001:db8:30::5");
	struct fib6_lookup_result res = {};
	// This lookup serves to get at the live route, so that the preferred source can be written
	// into it. The prefix length of 128 marks the address as set.
	ASSERT_EQ(fib6_result_lookup(net, 0, &fl6, &res, 0), 0);
	res.f6i->prefsrc.addr = kfib6_addr("2001:db8:b::99");
	res.f6i->prefsrc.plen = 128;
	p = question("2001:db8:30::5");
	// Source selection is still scripted to fail, so success here shows that it was not asked at
	// all.
	ASSERT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_SRC), 0);
	EXPECT_TRUE(same(p.ipv6_src, "2001:db8:b::99"));
}

TEST_F(filter_fib6, direct_lookups_name_one_table)
{
	struct fib6_route_request r = request("2001:db8:60::", 48, b);
	r.table = 100;
	ASSERT_EQ(add_route(r), 0) << ack._msg;

	struct bpf_fib_lookup p = question("2001:db8:60::1");
	EXPECT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_DIRECT), BPF_FIB_LKUP_RET_NOT_FWDED);
	// The miss above left the record unchanged, so only the table number has to be added.
	p.tbid = 100;
	ASSERT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_TBID), 0);
	EXPECT_EQ(p.tbid, 0u);
	EXPECT_EQ(p.ifindex, (u32)b->ifindex);
	p = question("2001:db8:60::1");
	p.tbid = 101;
	EXPECT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_TBID),
		  BPF_FIB_LKUP_RET_NOT_FWDED);
}

TEST_F(filter_fib6, mtu_check_with_a_length)
{
	struct bpf_fib_lookup p = question("2001:db8:9::5");
	// One byte above the device's MTU. The length field has 16 bits, hence the cast.
	p.tot_len = (u16)(b->mtu + 1);
	EXPECT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), BPF_FIB_LKUP_RET_FRAG_NEEDED);
	EXPECT_EQ(p.mtu_result, b->mtu);
	EXPECT_EQ(p.ifindex, (u32)a->ifindex) << "nothing else was written";
	p = question("2001:db8:9::5");
	p.tot_len = (u16)b->mtu;
	EXPECT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
}

TEST_F(filter_fib6, the_output_flag_keeps_a_multipath_route_on_its_device)
{
	// Both routes have the same prefix and metric and differ in gateway and device, so together
	// they form one route with two paths. The gateways are link-local and mean something only
	// along with their device.
	ASSERT_EQ(add_route(request("2001:db8:50::", 48, a, "fe80::1")), 0) << ack._msg;
	ASSERT_EQ(add_route(request("2001:db8:50::", 48, b, "fe80::2")), 0) << ack._msg;
	std::set<u32> spread;
	for (int host = 1; host < 65; host++) {
		// The source varies while the destination stays fixed, so the source alone spreads the
		// flows. The decimal digits are read as hexadecimal, which still gives 64 different
		// addresses.
		std::string src = "2001:db8:a::" + std::to_string(host);
		struct bpf_fib_lookup p = question("2001:db8:50::5", src.c_str());
		ASSERT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
		spread.insert(p.ifindex);
		p = question("2001:db8:50::5", src.c_str());
		// With the output flag the index names the egress device. The same flow may have gone to
		// v6b a moment ago, so the answers below hold for all 64 sources only if the flag
		// restricts the choice of path.
		p.ifindex = (u32)a->ifindex;
		ASSERT_EQ(lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH | BPF_FIB_LOOKUP_OUTPUT), 0);
		EXPECT_EQ(p.ifindex, (u32)a->ifindex) << src;
		EXPECT_TRUE(same(p.ipv6_dst, "fe80::1")) << src;
	}
	EXPECT_EQ(spread.size(), 2u) << "without the flag, flows spread over both paths";
}
