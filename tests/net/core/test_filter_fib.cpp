// IPv4 route lookups and MTU checks of packet programs over two Ethernet
// devices with addresses (e0 10.0.0.1/24 as the input side, e1 10.1.0.1/24
// towards the next hops), routes of every type, a policy rule to table
// 100, a two-path route and resolved and unresolved neighbours.
#include "net/ipv4/two_eth_env.h"
#include "support/knetlink.h"

#include <net/filter_fwd.h>
#include <net/gso.h>
#include <net/lwtunnel.h>
#include <net/xdp.h>
#include <uapi/bpf_ctx.h>
#include <uapi/fib_rules.h>

#include <set>

namespace {

// Helpers take their arguments as u64 values, so a pointer goes through unsigned long, the integer
// of its own width, before it is widened.
inline u64 P(const void *p) { return (u64)(unsigned long)p; }

// GW lies in the subnet of e1 and GW0 in that of e0, so a multipath answer can be checked for a
// gateway that belongs to the device it names.
constexpr __be32 GW = kfib_addr(10, 1, 0, 2), GW0 = kfib_addr(10, 0, 0, 2);
const u8 GW_MAC[6] = {2, 0, 0, 0, 0, 0x42};

// Tests fill a record with question(), hand it to xdp_lookup() or skb_lookup(), and read the
// answer from the same record. SetUp provides one forwarding route with a resolved gateway and
// three refusing routes. Whatever a test alters beyond adding routes is noted in patched and
// rules_changed, so that TearDown can undo it even when an ASSERT has ended the test early.
struct filter_fib4 : two_eth_env {
	// Stands in for a tunnel state whose address only has to be non-null. It is a member of the
	// fixture and not an allocation, so the next hop must let go of it before the route is torn
	// down.
	alignas(8) u8 lwt_area[sizeof(struct lwtunnel_state)] = {};
	// Set by next_hop_of() and null in tests that leave next hops alone.
	struct fib_nh_common *patched = nullptr;
	struct xdp_rxq_info rxq = {};
	struct xdp_buff xdp = {};
	u8 frame[2048] = {};
	bool rules_changed = false;

	void SetUp() override
	{
		two_eth_env::SetUp();
		rtnl_lock();
		conf(e0->dev, IN4CONF_FORWARDING, 1);
		conf(e1->dev, IN4CONF_FORWARDING, 1);
		// 10.9.0.0/24 by a gateway on e1, known in the neighbour table.
		struct fib_config cfg = via(kfib_addr(10, 9, 0, 0), 24, GW, e1->dev);
		// The value comes back as rt_metric, so it is chosen to differ from the default of 0.
		cfg.fc_priority = 7;
		ASSERT_EQ(insert(cfg), 0) << msg();
		for (u8 type : {RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT}) {
			struct fib_config r = kfib_route(kfib_addr(10, 20 + type - RTN_BLACKHOLE, 0, 0), 16);
			r.fc_type = type;
			ASSERT_EQ(insert(r), 0) << msg();
		}
		rtnl_unlock();
		// The last argument asks for a reference, which is given back below once the entry is
		// permanent. The table keeps the entry, and the permanent state spares the tests any
		// address resolution.
		struct neighbour *n = __neigh_create(&arp_tbl, &GW, e1->dev, true);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		ASSERT_EQ(neigh_update(n, GW_MAC, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);
		neigh_release(n);
		// The receive queue's device is e0, which is also what index 0 means in the MTU checks of
		// the frame form.
		rxq.device = e0->dev;
		xdp.rx_queue = &rxq;
		xdp.data = frame;
		xdp.end = frame + 100;
	}
	void TearDown() override
	{
		// The tunnel pointer must be cleared before the flush below releases the route, since it
		// points into this fixture. The gateway family returns to IPv4 for the same reason: the
		// route was inserted as an IPv4 one.
		if (patched) {
			patched->nhc_lwtstate = nullptr;
			patched->nhc_gw_family = AF_INET;
		}
		// Table 100 is no table of the fixture's: its routes go with the devices' next hops.
		rtnl_lock();
		// Rules are rebuilt from scratch instead of deleting the one added. Adding a rule can
		// split the local table from the main one, so the base fixture's pointer to the local
		// table is fetched again before its own teardown runs.
		if (rules_changed) {
			fib4_rules_exit(&init_net);
			EXPECT_EQ(fib4_rules_init(&init_net), 0);
			local_tb = fib_table_get(&init_net, RT_TABLE_LOCAL);
		}
		// Marking the next hops of both devices dead has to come first, because the flush takes
		// out the routes whose next hops are dead.
		fib_nh_sync_down_dev(e0->dev, NETDEV_UNREGISTER, true);
		fib_nh_sync_down_dev(e1->dev, NETDEV_UNREGISTER, true);
		fib_flush_all(&init_net);
		rtnl_unlock();
		two_eth_env::TearDown();
	}
	// The gateway counts only together with its address family, so both are set here. The result
	// is a plain value that callers may still change before inserting it.
	struct fib_config via(__be32 dst, u8 len, __be32 gw, struct net_device *dev)
	{
		struct fib_config cfg = kfib_route(dst, len);
		cfg.fc_oif = dev->ifindex;
		cfg.fc_gw4 = gw;
		cfg.fc_gw_family = AF_INET;
		return cfg;
	}
	// Takes the rtnl lock itself, so callers must not hold it; SetUp, which does, calls insert()
	// directly. A null table stands for the main one, while other numbers get their table through
	// fib_new_table().
	int add(struct fib_config cfg, u32 table = RT_TABLE_MAIN)
	{
		rtnl_lock();
		int err = insert(cfg, table == RT_TABLE_MAIN ? nullptr : fib_new_table(&init_net, table));
		rtnl_unlock();
		return err;
	}
	// The next hop a lookup of dst reaches in the main table, for tests that alter it.
	struct fib_nh_common *next_hop_of(__be32 dst)
	{
		struct fib_result res = {};
		EXPECT_EQ(lookup(dst, &res), 0);
		patched = res.nhc;
		return res.nhc;
	}
	static struct bpf_fib_lookup question(__be32 dst, const struct net_device *in)
	{
		struct bpf_fib_lookup p = {};
		p.family = AF_INET;
		p.l4_protocol = 17;
		p.sport = htons(1000);
		p.dport = htons(2000);
		p.ifindex = (u32)in->ifindex;
		p.ipv4_src = kfib_addr(10, 0, 0, 77);
		p.ipv4_dst = dst;
		return p;
	}
	// The packet is linear with exactly len bytes and has e0 as its device. The caller frees it.
	struct sk_buff *packet(unsigned int len)
	{
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		skb_put(skb, len);
		skb->dev = e0->dev;
		return skb;
	}
	// The helper returns a u64, and the casts recover a negative errno from it. The read lock
	// covers the whole call because the lookup walks RCU-protected routes. A caller can pass plen
	// to claim a record of another size.
	int xdp_lookup(struct bpf_fib_lookup *p, u64 flags, u32 plen = sizeof(struct bpf_fib_lookup))
	{
		rcu_read_lock();
		int ret = (int)(s64)bpf_xdp_fib_lookup(P(&xdp), P(p), plen, flags, 0);
		rcu_read_unlock();
		return ret;
	}
	int skb_lookup(struct sk_buff *skb, struct bpf_fib_lookup *p, u32 flags)
	{
		rcu_read_lock();
		int ret = (int)(s64)bpf_skb_fib_lookup(P(skb), P(p), sizeof(*p), flags, 0);
		rcu_read_unlock();
		return ret;
	}
};

} // namespace

TEST_F(filter_fib4, malformed_questions)
{
	struct bpf_fib_lookup p = question(kfib_addr(10, 9, 0, 5), e0->dev);

	// One byte less than the 64-byte record.
	EXPECT_EQ(xdp_lookup(&p, 0, 63), -EINVAL);
	EXPECT_EQ(xdp_lookup(&p, 0x20), -EINVAL);
	// The low half is 4, a valid flag by itself. Cut to 32 bits the argument would be accepted, so
	// the refusal shows that bit 32 was looked at.
	EXPECT_EQ(xdp_lookup(&p, 1ULL << 32 | 4), -EINVAL) << "the flags are 64 bits wide";
	p.family = 0;
	EXPECT_EQ(xdp_lookup(&p, 0), -EAFNOSUPPORT);
	p = question(kfib_addr(10, 9, 0, 5), e0->dev);
	p.ifindex = 9999;
	EXPECT_EQ(xdp_lookup(&p, 0), -ENODEV);
	// Every flag at once, through the main table named by number.
	p = question(kfib_addr(10, 9, 0, 5), e1->dev);
	p.tbid = RT_TABLE_MAIN;
	// The value 0x1f includes the output flag, which is why this record names e1, the device the
	// route leaves by. It also includes the direct and table flags, which is why tbid is filled
	// in.
	EXPECT_EQ(xdp_lookup(&p, 0x1f), 0);
}

TEST_F(filter_fib4, a_forwarded_destination_gets_next_hop_and_addresses)
{
	struct bpf_fib_lookup p = question(kfib_addr(10, 9, 0, 5), e0->dev);
	// The value is 0xe0 of precedence plus 0x03 of ECN, so none of the TOS bits in between is set.
	p.tos = 0xe3; // precedence and ECN bits choose no route
	// Both VLAN fields start non-zero so that the zeros expected below can only come from the
	// lookup.
	p.h_vlan_proto = htons(0x8100);
	p.h_vlan_TCI = htons(5);

	ASSERT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_SRC), BPF_FIB_LKUP_RET_SUCCESS);
	EXPECT_EQ(p.ifindex, (u32)e1->dev->ifindex);
	EXPECT_EQ(p.ipv4_dst, GW) << "the gateway replaces the destination";
	EXPECT_EQ(p.ipv4_src, EB) << "the source the route gives";
	EXPECT_EQ(p.rt_metric, 7u);
	EXPECT_EQ(memcmp(p.dmac, GW_MAC, 6), 0);
	EXPECT_EQ(memcmp(p.smac, e1->dev->dev_addr, 6), 0);
	EXPECT_EQ(p.h_vlan_proto, 0);
	EXPECT_EQ(p.h_vlan_TCI, 0);
	EXPECT_EQ(p.mtu_result, 1500) << "the XDP form always checks";
	EXPECT_EQ(p.family, AF_INET);

	// Without the source flag the record's source stays.
	p = question(kfib_addr(10, 9, 0, 5), e0->dev);
	ASSERT_EQ(xdp_lookup(&p, 0), 0);
	EXPECT_EQ(p.ipv4_src, kfib_addr(10, 0, 0, 77));
}

TEST_F(filter_fib4, route_types_map_to_results)
{
	struct row {
		__be32 dst;
		u32 table; // 0: the full lookup
		int result;
	} rows[] = {
		{kfib_addr(10, 20, 0, 1), 0, BPF_FIB_LKUP_RET_BLACKHOLE},
		{kfib_addr(10, 21, 0, 1), 0, BPF_FIB_LKUP_RET_UNREACHABLE},
		{kfib_addr(10, 22, 0, 1), 0, BPF_FIB_LKUP_RET_PROHIBIT},
		{kfib_addr(10, 20, 0, 1), RT_TABLE_MAIN, BPF_FIB_LKUP_RET_BLACKHOLE},
		// This host's own address; asked of its table, which rules may have split from the main one.
		{EA, RT_TABLE_LOCAL, BPF_FIB_LKUP_RET_NOT_FWDED},
		{kfib_addr(192, 168, 0, 1), 0, BPF_FIB_LKUP_RET_NOT_FWDED},
	};
	for (const row &r : rows) {
		struct bpf_fib_lookup p = question(r.dst, e0->dev);
		p.tbid = r.table;
		struct bpf_fib_lookup before = p;
		// Rows with a table need both flags, since the table flag is ignored without the direct
		// one. Neighbours are skipped so that the result depends on the route alone.
		u64 flags = BPF_FIB_LOOKUP_SKIP_NEIGH | (r.table ? BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_TBID : 0);
		EXPECT_EQ(xdp_lookup(&p, flags), r.result) << std::hex << ntohl(r.dst);
		// The table word is the one exception to an untouched record: a direct lookup by table
		// number consumes it and leaves 0. For rows without a table it was 0 already.
		before.tbid = 0;
		EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0) << "the record is untouched";
	}
}

TEST_F(filter_fib4, forwarding_disabled_on_the_input_device)
{
	struct bpf_fib_lookup p = question(kfib_addr(10, 9, 0, 5), e0->dev);

	conf(e0->dev, IN4CONF_FORWARDING, 0);
	EXPECT_EQ(xdp_lookup(&p, 0), BPF_FIB_LKUP_RET_FWD_DISABLED);
	// The output flag makes the index the egress device, whose setting then counts.
	p.ifindex = (u32)e1->dev->ifindex;
	// Forwarding is still off on e0, so success here shows that its setting is not consulted when
	// the record names the egress device.
	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_OUTPUT), 0);
	conf(e1->dev, IN4CONF_FORWARDING, 0);
	// The successful lookup has also replaced the destination with GW. That does not matter here,
	// because the refusal comes from the setting of e1.
	p.ifindex = (u32)e1->dev->ifindex;
	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_OUTPUT), BPF_FIB_LKUP_RET_FWD_DISABLED);
}

TEST_F(filter_fib4, the_output_flag_binds_the_lookup_to_the_device)
{
	struct bpf_fib_lookup p = question(kfib_addr(10, 9, 0, 5), e1->dev);

	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_OUTPUT), 0);
	EXPECT_EQ(p.ifindex, (u32)e1->dev->ifindex);
	// The only path leaves through e1: bound to e0 there is none.
	p = question(kfib_addr(10, 9, 0, 5), e0->dev);
	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_OUTPUT), BPF_FIB_LKUP_RET_NOT_FWDED);
	// As an input device e0 reaches it.
	p = question(kfib_addr(10, 9, 0, 5), e0->dev);
	EXPECT_EQ(xdp_lookup(&p, 0), 0);
}

TEST_F(filter_fib4, neighbours)
{
	// 10.1.0.9 is on e1's subnet with no neighbour entry.
	struct bpf_fib_lookup p = question(kfib_addr(10, 1, 0, 9), e0->dev);
	// The 12 bytes cover both MAC fields, which lie next to each other in the record.
	memset(p.smac, 0xee, 12);
	EXPECT_EQ(xdp_lookup(&p, 0), BPF_FIB_LKUP_RET_NO_NEIGH);
	p = question(kfib_addr(10, 1, 0, 9), e0->dev);
	memset(p.smac, 0xee, 12);
	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
	EXPECT_EQ(p.ipv4_dst, kfib_addr(10, 1, 0, 9)) << "no gateway: the destination stays";
	u8 ee[12];
	memset(ee, 0xee, 12);
	EXPECT_EQ(memcmp(p.smac, ee, 12), 0) << "MAC fields untouched";

	// An entry that is not valid yet counts as none.
	struct neighbour *n = __neigh_create(&arp_tbl, &p.ipv4_dst, e1->dev, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	EXPECT_EQ(xdp_lookup(&p, 0), BPF_FIB_LKUP_RET_NO_NEIGH);
	neigh_release(n);

	// Loopback keeps its one neighbour under address 0.
	struct net_device *lo = init_net.loopback;
	rtnl_lock();
	EXPECT_EQ(dev_open(lo, nullptr), 0);
	struct fib_config cfg = kfib_route(kfib_addr(10, 80, 0, 0), 16);
	cfg.fc_oif = lo->ifindex;
	cfg.fc_scope = RT_SCOPE_LINK;
	int err = insert(cfg);
	// The lock is released before the ASSERT, which would otherwise return from the test with the
	// lock held.
	rtnl_unlock();
	ASSERT_EQ(err, 0) << msg();
	p = question(kfib_addr(10, 80, 0, 5), e0->dev);
	EXPECT_EQ(xdp_lookup(&p, 0), BPF_FIB_LKUP_RET_NO_NEIGH);
	__be32 zero = 0;
	n = __neigh_create(&arp_tbl, &zero, lo, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	ASSERT_EQ(neigh_update(n, nullptr, NUD_NOARP, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	neigh_release(n);
	p = question(kfib_addr(10, 80, 0, 5), e0->dev);
	EXPECT_EQ(xdp_lookup(&p, 0), 0);
	EXPECT_EQ(p.ifindex, (u32)lo->ifindex);
	neigh_ifdown(&arp_tbl, lo);
	rtnl_lock();
	fib_nh_sync_down_dev(lo, NETDEV_UNREGISTER, true);
	rtnl_unlock();
}

TEST_F(filter_fib4, tunnel_states_and_ipv6_gateways)
{
	ASSERT_EQ(add(via(kfib_addr(10, 30, 0, 0), 16, GW, e1->dev)), 0) << msg();
	struct fib_nh_common *nhc = next_hop_of(kfib_addr(10, 30, 0, 1));
	ASSERT_TRUE(nhc);
	nhc->nhc_lwtstate = (struct lwtunnel_state *)lwt_area;
	struct bpf_fib_lookup p = question(kfib_addr(10, 30, 0, 1), e0->dev);
	EXPECT_EQ(xdp_lookup(&p, 0), BPF_FIB_LKUP_RET_UNSUPP_LWT);
	nhc->nhc_lwtstate = nullptr;

	// The same route with an IPv6 next hop: the answer turns IPv6.
	struct in6_addr gw6 = {};
	// This spells fe80::1.
	gw6.s6_addr[0] = 0xfe, gw6.s6_addr[1] = 0x80, gw6.s6_addr[15] = 1;
	nhc->nhc_gw_family = AF_INET6;
	nhc->nhc_gw.ipv6 = gw6;
	p = question(kfib_addr(10, 30, 0, 1), e0->dev);
	ASSERT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
	EXPECT_EQ(p.family, AF_INET6);
	EXPECT_EQ(memcmp(p.ipv6_dst, &gw6, 16), 0);
	EXPECT_EQ(p.ifindex, (u32)e1->dev->ifindex);
	// The IPv4 and IPv6 gateways share storage, so the address has to be written again along with
	// the family.
	nhc->nhc_gw_family = AF_INET;
	nhc->nhc_gw.ipv4 = GW;
}

TEST_F(filter_fib4, direct_lookups_and_tables)
{
	ASSERT_EQ(add(via(kfib_addr(10, 60, 0, 0), 16, GW, e1->dev), 100), 0) << msg();
	struct bpf_fib_lookup p = question(kfib_addr(10, 60, 0, 1), e0->dev);

	// Only table 100 has it: the main table alone does not.
	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_DIRECT), BPF_FIB_LKUP_RET_NOT_FWDED);
	// The record can be reused because a lookup that finds no route leaves it as it was.
	p.tbid = 100;
	ASSERT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_TBID), 0);
	EXPECT_EQ(p.tbid, 0u) << "the table word is cleared";
	EXPECT_EQ(p.ifindex, (u32)e1->dev->ifindex);
	p = question(kfib_addr(10, 60, 0, 1), e0->dev);
	p.tbid = 101;
	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_TBID), BPF_FIB_LKUP_RET_NOT_FWDED);
	EXPECT_EQ(p.tbid, 0u);
	// The table flag means nothing without the direct one.
	p = question(kfib_addr(10, 60, 0, 1), e0->dev);
	p.tbid = 100;
	// No rule leads to table 100 in this test, so the full lookup misses the route, and the unread
	// table number stays in the record.
	EXPECT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_TBID), BPF_FIB_LKUP_RET_NOT_FWDED);
	EXPECT_EQ(p.tbid, 100u);
}

TEST_F(filter_fib4, a_rule_to_table_100_serves_the_full_lookup)
{
	ASSERT_EQ(add(via(kfib_addr(10, 60, 0, 0), 16, GW, e1->dev), 100), 0) << msg();
	struct fib_rule_hdr h = {};
	h.family = AF_INET;
	h.action = FR_ACT_TO_TBL;
	h.dst_len = 16;
	__be32 dst = kfib_addr(10, 60, 0, 0);
	// The message body is the rule header followed by its attributes. The table number travels as
	// an attribute while the header's own field stays 0. Priority 100 places the rule ahead of the
	// default rule for the main table.
	std::string payload = std::string((const char *)&h, sizeof(h)) + nl_attr(ra_dst, nl_u32(dst)) +
			      nl_attr(ra_table, nl_u32(100)) + nl_attr(ra_priority, nl_u32(100));
	std::string bytes = nl_msg(RTM_NEWRULE, NLM_F_IS_REQUEST | NLM_F_CREATE, 1, payload);
	struct sk_buff *req = alloc_skb(64, GFP_KERNEL);
	// The handler finds the network namespace through the request's socket.
	req->sk = init_net.rtnl_sock;
	// Set before the call, so TearDown rebuilds the rules whether or not the insertion succeeds.
	rules_changed = true;
	rtnl_lock();
	ack = {};
	int err = fib_nl_newrule(req, (struct nlmsghdr *)bytes.data(), &ack);
	rtnl_unlock();
	kfree_skb(req);
	ASSERT_EQ(err, 0) << msg();

	struct bpf_fib_lookup p = question(kfib_addr(10, 60, 0, 1), e0->dev);
	ASSERT_EQ(xdp_lookup(&p, 0), 0);
	EXPECT_EQ(p.ifindex, (u32)e1->dev->ifindex);
	EXPECT_EQ(p.ipv4_dst, GW);
	// The main table still answers what the rule does not take.
	p = question(kfib_addr(10, 9, 0, 1), e0->dev);
	EXPECT_EQ(xdp_lookup(&p, 0), 0);
}

TEST_F(filter_fib4, two_paths_pick_one_per_flow)
{
	struct fib_config cfg = kfib_route(kfib_addr(10, 50, 0, 0), 16);
	std::vector<u8> mp;
	for (auto [dev, gw] : {std::pair{e0->dev, GW0}, std::pair{e1->dev, GW}}) {
		// Entries are addressed by offset and not by pointer, since the resize can move the
		// buffer. Each one takes 16 bytes: 8 of rtnexthop and an attribute of 4 header and 4
		// address bytes, so both together make 32.
		size_t at = mp.size();
		mp.resize(at + 16);
		struct rtnexthop rh = {16, 0, 0, dev->ifindex};
		memcpy(&mp[at], &rh, 8);
		u16 alen = 8, type = RTA_GATEWAY;
		memcpy(&mp[at + 8], &alen, 2), memcpy(&mp[at + 10], &type, 2), memcpy(&mp[at + 12], &gw, 4);
	}
	// The configuration only points at the buffer, which therefore has to live until add()
	// returns.
	cfg.fc_mp = (struct rtnexthop *)mp.data();
	cfg.fc_mp_len = (int)mp.size();
	ASSERT_EQ(add(cfg), 0) << msg();

	std::set<u32> seen;
	for (u8 host = 1; host < 65; host++) {
		// The copy is taken before the first lookup, which replaces the destination with the
		// gateway. Only the destination differs between the 64 flows, so it alone has to spread
		// them.
		struct bpf_fib_lookup p = question(kfib_addr(10, 50, 0, host), e0->dev), again = p;
		ASSERT_EQ(xdp_lookup(&p, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
		ASSERT_EQ(xdp_lookup(&again, BPF_FIB_LOOKUP_SKIP_NEIGH), 0);
		EXPECT_EQ(p.ifindex, again.ifindex) << "the same flow takes the same path";
		EXPECT_EQ(p.ipv4_dst, p.ifindex == (u32)e0->dev->ifindex ? GW0 : GW) << "the path's own gateway";
		seen.insert(p.ifindex);
	}
	EXPECT_EQ(seen.size(), 2u) << "flows spread over both paths";
}

TEST_F(filter_fib4, route_mtu_checks)
{
	struct fib_config cfg = via(kfib_addr(10, 70, 0, 0), 16, GW, e1->dev);
	// A locked MTU metric: the route's own MTU, below the device's.
	u8 mx[16];
	u16 l = 8, t = RTAX_LOCK;
	// The lock metric is a bit mask indexed by metric number, so this bit locks the MTU. The
	// buffer holds two attributes of 8 bytes, the lock word and then the value 1400.
	u32 v = 1u << RTAX_MTU;
	memcpy(&mx[0], &l, 2), memcpy(&mx[2], &t, 2), memcpy(&mx[4], &v, 4);
	t = RTAX_MTU, v = 1400;
	memcpy(&mx[8], &l, 2), memcpy(&mx[10], &t, 2), memcpy(&mx[12], &v, 4);
	cfg.fc_mx = (struct nlattr *)mx;
	cfg.fc_mx_len = 16;
	ASSERT_EQ(add(cfg), 0) << msg();

	struct bpf_fib_lookup p = question(kfib_addr(10, 70, 0, 1), e0->dev);
	p.tot_len = 1401;
	EXPECT_EQ(xdp_lookup(&p, 0), BPF_FIB_LKUP_RET_FRAG_NEEDED);
	EXPECT_EQ(p.mtu_result, 1400);
	EXPECT_EQ(p.ifindex, (u32)e0->dev->ifindex) << "nothing else was written";
	// The length and the reported MTU share one word of the record, so a new question is needed
	// before another length is tried.
	p = question(kfib_addr(10, 70, 0, 1), e0->dev);
	p.tot_len = 1400;
	EXPECT_EQ(xdp_lookup(&p, 0), 0);
	EXPECT_EQ(p.mtu_result, 1400);

	// The packet form checks the route MTU only when given a length.
	struct sk_buff *skb = packet(100);
	p = question(kfib_addr(10, 70, 0, 1), e0->dev);
	p.tot_len = 1401;
	// The packet has only 100 bytes, so the refusal comes from the stated 1401 and not from the
	// packet's size.
	EXPECT_EQ(skb_lookup(skb, &p, 0), BPF_FIB_LKUP_RET_FRAG_NEEDED);
	EXPECT_EQ(p.mtu_result, 1400);
	kfree_skb(skb);
}

TEST_F(filter_fib4, packet_form_without_a_length_tests_the_packet_itself)
{
	// e1: MTU 1500 and a 14-byte link header, 4 bytes of slack for a VLAN tag.
	struct row {
		// The limit is 1500 + 14 + 4 = 1518 bytes. One byte more is refused, unless the packet is
		// GSO and will be cut into segments later.
		unsigned int len;
		bool gso;
		int result;
	} rows[] = {
		{1518, false, 0},
		{1519, false, BPF_FIB_LKUP_RET_FRAG_NEEDED},
		{1519, true, 0},
	};
	for (const row &r : rows) {
		struct sk_buff *skb = packet(r.len);
		if (r.gso)
			skb_shinfo(skb)->gso_size = 1000;
		struct bpf_fib_lookup p = question(kfib_addr(10, 9, 0, 5), e0->dev);
		EXPECT_EQ(skb_lookup(skb, &p, 0), r.result) << r.len;
		EXPECT_EQ(p.mtu_result, 1500) << "the egress device's MTU";
		// Here the record is filled in even when the packet is too big, because the packet is
		// measured after the route has been resolved. A refusal by the route's MTU leaves the
		// index alone.
		EXPECT_EQ(p.ifindex, (u32)e1->dev->ifindex);
		skb_shinfo(skb)->gso_size = 0;
		kfree_skb(skb);
	}
	// A lookup that does not succeed leaves the MTU word alone.
	struct sk_buff *small = packet(100);
	struct bpf_fib_lookup q = question(kfib_addr(10, 20, 0, 1), e0->dev);
	EXPECT_EQ(skb_lookup(small, &q, 0), BPF_FIB_LKUP_RET_BLACKHOLE);
	EXPECT_EQ(q.mtu_result, 0);
	kfree_skb(small);
	// A down egress device takes nothing.
	struct sk_buff *skb = packet(100);
	// Clearing the flag directly, without closing the device, keeps the route through e1 in place,
	// so the lookup still gets as far as the packet test. The flag is restored before TearDown.
	e1->dev->flags &= ~IFFLAG_UP;
	struct bpf_fib_lookup p = question(kfib_addr(10, 9, 0, 5), e0->dev);
	EXPECT_EQ(skb_lookup(skb, &p, BPF_FIB_LOOKUP_SKIP_NEIGH), BPF_FIB_LKUP_RET_FRAG_NEEDED);
	e1->dev->flags |= IFFLAG_UP;
	kfree_skb(skb);
}

// ---- MTU check ----

TEST_F(filter_fib4, check_mtu_packet_form)
{
	struct sk_buff *skb = packet(1514);
	// The packet is captured by reference, so the lambda follows skb when it is replaced further
	// down. The difference is sign-extended to 64 bits, which lets -1 arrive as a negative number.
	auto check = [&](u32 ifindex, u32 *len, s32 diff, u64 flags) {
		rcu_read_lock();
		int ret = (int)(s64)bpf_skb_check_mtu(P(skb), ifindex, P(len), (u64)(s64)diff, flags);
		rcu_read_unlock();
		return ret;
	};
	u32 len = 0;

	// Refusals leave the value.
	len = 77;
	EXPECT_EQ(check(0, &len, 0, BPF_MTU_CHK_SEGS), -EINVAL) << "segments with a length";
	len = 0;
	EXPECT_EQ(check(0, &len, 4, BPF_MTU_CHK_SEGS), -EINVAL) << "segments with a difference";
	EXPECT_EQ(check(0, &len, 0, 2), -EINVAL);
	EXPECT_EQ(check(9999, &len, 0, 0), -ENODEV);
	EXPECT_EQ(len, 0u);

	// Index 0 is the packet's device (e0: 1500 + 14).
	EXPECT_EQ(check(0, &len, 0, 0), BPF_MTU_CHK_RET_SUCCESS);
	EXPECT_EQ(len, 1500u);
	// The value is both input and output: 0 asks for the packet's own length, and the MTU comes
	// back in it. Without this reset the 1500 from the last call would count as a given length.
	len = 0;
	EXPECT_EQ(check(0, &len, 1, 0), BPF_MTU_CHK_RET_FRAG_NEEDED);
	EXPECT_EQ(len, 1500u);
	len = 1500;
	EXPECT_EQ(check((u32)e1->dev->ifindex, &len, 0, 0), BPF_MTU_CHK_RET_SUCCESS) << "a given length gains the link header";
	len = 1501;
	EXPECT_EQ(check((u32)e1->dev->ifindex, &len, 0, 0), BPF_MTU_CHK_RET_FRAG_NEEDED);
	// 1501 - 1 + 14 is 1514, exactly what the device takes.
	len = 1501;
	EXPECT_EQ(check((u32)e1->dev->ifindex, &len, -1, 0), BPF_MTU_CHK_RET_SUCCESS);

	// GSO: an oversized packet passes unless its segments are checked and do not fit
	// (a segment: 20 bytes of IP, 8 of UDP and the segment size).
	kfree_skb(skb);
	skb = packet(4000);
	skb_reset_network_header(skb);
	// The segment length is computed from the headers, so the offsets must be set: 20 + 8 + 1472 =
	// 1500 fits, and 1473 gives 1501.
	skb_set_transport_header(skb, 20);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
	for (auto [size, result] : {std::pair{1472u, BPF_MTU_CHK_RET_SUCCESS}, std::pair{1473u, BPF_MTU_CHK_RET_SEGS_TOOBIG}}) {
		skb_shinfo(skb)->gso_size = (u16)size;
		len = 0;
		EXPECT_EQ(check(0, &len, 0, 0), BPF_MTU_CHK_RET_SUCCESS) << size;
		// Checking segments with a length given is refused, so the MTU left by the previous call
		// has to go.
		len = 0;
		EXPECT_EQ(check(0, &len, 0, BPF_MTU_CHK_SEGS), result) << size;
		EXPECT_EQ(len, 1500u);
	}
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	kfree_skb(skb);
}

TEST_F(filter_fib4, check_mtu_frame_form)
{
	auto check = [&](u32 ifindex, u32 *len, s32 diff, u64 flags) {
		rcu_read_lock();
		int ret = (int)(s64)bpf_xdp_check_mtu(P(&xdp), ifindex, P(len), (u64)(s64)diff, flags);
		rcu_read_unlock();
		return ret;
	};
	u32 len = 0;

	EXPECT_EQ(check(0, &len, 0, BPF_MTU_CHK_SEGS), -EINVAL) << "no flags at all";
	EXPECT_EQ(check(9999, &len, 0, 0), -ENODEV);
	EXPECT_EQ(len, 0u);
	// The frame now has 1514 bytes, the full MTU plus the link header, so a difference of 1 is
	// enough to exceed it.
	xdp.end = frame + 1514;
	EXPECT_EQ(check(0, &len, 0, 0), BPF_MTU_CHK_RET_SUCCESS);
	EXPECT_EQ(len, 1500u);
	len = 0;
	EXPECT_EQ(check(0, &len, 1, 0), BPF_MTU_CHK_RET_FRAG_NEEDED);
	len = 1501;
	EXPECT_EQ(check((u32)e1->dev->ifindex, &len, 0, 0), BPF_MTU_CHK_RET_FRAG_NEEDED);
	// The failed check may have stored the MTU here, so the length is set again.
	len = 1501;
	EXPECT_EQ(check((u32)e1->dev->ifindex, &len, -1, 0), BPF_MTU_CHK_RET_SUCCESS);
	EXPECT_EQ(len, 1500u);
}
