// Route attribute blocks and next hops: the checks of block creation,
// sharing, route messages and their size, and the next-hop state that
// path selection and device events keep.
#include <cstring>
#include <string>
#include <vector>

#include "support/kfib.h"
#include <net/tcp_cong.h>
#include "support/klog.h"
#include <net/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>

namespace {

// RTA_MULTIPATH payload: one record per path, each with optional attributes.
struct mp_records {
	// The records stand end to end, as the attribute's payload carries them. Appending may move
	// them, so call set() last.
	std::vector<u8> buf;
	// A record is 8 bytes plus 8 for each attribute given, so a path with gateway and flow takes
	// 24. An ifindex of 0 leaves the device to be found through the gateway. The weight is hops +
	// 1.
	mp_records &path(int ifindex, u8 hops = 0, __be32 gw = 0, u32 flow = 0)
	{
		size_t at = buf.size();
		u16 len = 8 + (gw ? 8 : 0) + (flow ? 8 : 0);
		buf.resize(at + len);
		struct rtnexthop rh = {len, 0, hops, ifindex};
		memcpy(&buf[at], &rh, 8);
		size_t p = at + 8;
		if (gw) {
			u16 alen = 8, type = RTA_GATEWAY;
			memcpy(&buf[p], &alen, 2);
			memcpy(&buf[p + 2], &type, 2);
			memcpy(&buf[p + 4], &gw, 4);
			// Moves the flow attribute behind the gateway; without a gateway it takes the
			// gateway's place.
			p += 8;
		}
		if (flow) {
			u16 alen = 8, type = RTA_FLOW;
			memcpy(&buf[p], &alen, 2);
			memcpy(&buf[p + 2], &type, 2);
			memcpy(&buf[p + 4], &flow, 4);
		}
		return *this;
	}
	// A record whose gateway is an RTA_VIA of the family and address bytes given.
	mp_records &path_via(int ifindex, u16 family, const std::vector<u8> &addr)
	{
		size_t at = buf.size();
		u16 alen = (u16)(4 + 2 + addr.size()), type = RTA_VIA;
		u16 len = (u16)(8 + NLA_ALIGN(alen));
		buf.resize(at + len);
		struct rtnexthop rh = {len, 0, 0, ifindex};
		memcpy(&buf[at], &rh, 8);
		memcpy(&buf[at + 8], &alen, 2);
		memcpy(&buf[at + 10], &type, 2);
		memcpy(&buf[at + 12], &family, 2);
		// An empty vector may have a null data pointer, which memcpy must not be given even for
		// zero bytes.
		if (!addr.empty())
			memcpy(&buf[at + 14], addr.data(), addr.size());
		return *this;
	}
	// The config borrows the buffer, so these records must outlive every insert or remove that
	// uses it.
	void set(struct fib_config &cfg)
	{
		cfg.fc_mp = (struct rtnexthop *)buf.data();
		cfg.fc_mp_len = (int)buf.size();
	}
};

struct fib_blocks : kfib_env {
	// Reno registers at TCP's start-up, which this suite does not run; route metrics name it.
	static void SetUpTestSuite()
	{
		// This function hides the base class's own, which therefore has to be called by name.
		kfib_env::SetUpTestSuite();
		bool ecn;
		if (!tcp_ca_get_key_by_name("reno", &ecn))
			ASSERT_EQ(tcp_register_congestion_control(&tcp_reno), 0);
	}

	// The block the main table's lookup of daddr finds.
	struct fib_info *block_of(__be32 daddr)
	{
		struct fib_result res = {};
		return lookup(daddr, &res) ? nullptr : res.fi;
	}

	// A gateway network on device b: 10.2.0.0/24, link scope.
	void gateway_net()
	{
		struct fib_config net2 = kfib_route(kfib_addr(10, 2, 0, 0), 24);
		net2.fc_oif = ifb();
		net2.fc_scope = RT_SCOPE_LINK;
		ASSERT_EQ(insert(net2), 0);
	}

	// A local address of device a in the local table.
	void local_addr(__be32 addr)
	{
		struct fib_config loc = on_a(addr, 32, RT_SCOPE_HOST);
		loc.fc_type = RTN_LOCAL;
		loc.fc_table = RT_TABLE_LOCAL;
		ASSERT_EQ(insert(loc, local_tb), 0);
	}

	// The route message of a block as a table's route; fills must fit the reserved size.
	std::vector<u8> fill(struct fib_info *fi, u32 tb_id, __be32 dst, int len)
	{
		struct fib_rt_info fri = {};
		fri.fi = fi;
		fri.tb_id = tb_id;
		fri.dst = dst;
		fri.dst_len = len;
		fri.type = fi->fib_type;
		// The buffer is allocated from the estimate itself, so an estimate that is too small makes
		// the fill fail.
		size_t size = fib_route_msg_size(fi);
		struct sk_buff *skb = nlmsg_new(size, GFP_KERNEL);
		EXPECT_TRUE(skb);
		int err = fib_route_fill(skb, 1, 2, RTM_NEWROUTE, &fri, 0);
		EXPECT_EQ(err, 0) << "the message fits fib_route_msg_size";
		EXPECT_LE(skb->len, NLMSG_ALIGN(NLMSG_HDRLEN + size));
		std::vector<u8> out(skb->data, skb->data + skb->len);
		kfree_skb(skb);
		return out;
	}
};

// Walks the attributes behind the netlink header and the rtmsg. The result points into msg and is
// null if the type is absent.
const struct nlattr *find_attr(const std::vector<u8> &msg, int type)
{
	const struct nlattr *nla = (const struct nlattr *)(msg.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct rtmsg)));
	int rem = (int)msg.size() - NLMSG_HDRLEN - (int)NLMSG_ALIGN(sizeof(struct rtmsg));
	for (; nla_ok(nla, rem); nla = nla_next(nla, &rem))
		if (nla_type(nla) == type)
			return nla;
	return nullptr;
}

TEST_F(fib_blocks, creation_refusals)
{
	local_addr(kfib_addr(10, 0, 0, 1));
	gateway_net();

	// A local route may not reach wider than host scope, and link scope is wider.
	struct fib_config local_link = on_a(kfib_addr(10, 0, 0, 9), 32, RT_SCOPE_LINK);
	local_link.fc_type = RTN_LOCAL;

	struct fib_config blackhole = kfib_route(kfib_addr(10, 7, 0, 0), 16);
	blackhole.fc_type = RTN_BLACKHOLE;
	blackhole.fc_gw_family = AF_INET;
	blackhole.fc_gw4 = kfib_addr(10, 2, 0, 1);

	mp_records two;
	two.path(ifa()).path(ifb());
	struct fib_config host_mp = kfib_route(kfib_addr(10, 8, 0, 0), 16);
	host_mp.fc_scope = RT_SCOPE_HOST;
	two.set(host_mp);

	// One next hop of host scope on device b, through a gateway b reaches (valid at universe scope).
	struct fib_config host_gw = kfib_route(kfib_addr(10, 8, 0, 0), 16);
	host_gw.fc_scope = RT_SCOPE_HOST;
	host_gw.fc_oif = ifb();
	host_gw.fc_gw_family = AF_INET;
	host_gw.fc_gw4 = kfib_addr(10, 2, 0, 1);

	mp_records stray;
	stray.path(ifa());
	// Three bytes are fewer than the 8-byte record header, so they cannot be another path and are
	// left over after the first.
	stray.buf.insert(stray.buf.end(), {1, 2, 3});
	struct fib_config extra = kfib_route(kfib_addr(10, 8, 0, 0), 16);
	stray.set(extra);

	struct fib_config onlink_scope = kfib_route(kfib_addr(10, 8, 0, 0), 16);
	// An on-link gateway needs a route of wider scope than link, so this one fails before its
	// address matters.
	onlink_scope.fc_scope = RT_SCOPE_LINK;
	onlink_scope.fc_oif = ifa();
	onlink_scope.fc_flags = RTNH_F_ONLINK;
	onlink_scope.fc_gw_family = AF_INET;
	onlink_scope.fc_gw4 = kfib_addr(192, 168, 9, 1);

	struct fib_config onlink_local = onlink_scope;
	onlink_local.fc_scope = RT_SCOPE_UNIVERSE;
	onlink_local.fc_gw4 = kfib_addr(10, 0, 0, 1);

	struct fib_config nowhere_gw = kfib_route(kfib_addr(10, 8, 0, 0), 16);
	nowhere_gw.fc_gw_family = AF_INET;
	nowhere_gw.fc_gw4 = kfib_addr(172, 16, 0, 1);

	struct fib_config bad_flags = on_a(kfib_addr(10, 8, 0, 0), 16);
	// Dead is a state the kernel keeps about a route, not something a request may set.
	bad_flags.fc_flags = RTNH_F_DEAD;

	struct fib_config bad_type = on_a(kfib_addr(10, 8, 0, 0), 16);
	bad_type.fc_type = 13;

	struct fib_config bad_prefsrc = on_a(kfib_addr(10, 8, 0, 0), 16);
	bad_prefsrc.fc_prefsrc = kfib_addr(10, 0, 0, 77);

	// The configs are copied but their multipath pointers are not followed, so the record buffers
	// above must stay in scope for the loop.
	struct {
		struct fib_config cfg;
		int err;
		const char *msg;
	} cases[] = {
		{local_link, -EINVAL, "Invalid scope"},
		{blackhole, -EINVAL, "Gateway, device and multipath can not be specified for this route type"},
		{host_mp, -EINVAL, "Route with host scope can not have multiple nexthops"},
		{host_gw, -EINVAL, "Route with host scope can not have a gateway"},
		{extra, -EINVAL, "Invalid nexthop configuration - extra data after nexthops"},
		{onlink_scope, -EINVAL, "Nexthop has invalid scope"},
		{onlink_local, -EINVAL, "Nexthop has invalid gateway"},
		{nowhere_gw, -ENETUNREACH, "Nexthop has invalid gateway"},
		{bad_flags, -EINVAL, "Invalid rtm_flags - can not contain DEAD or LINKDOWN"},
		{bad_type, -EINVAL, ""},
		{bad_prefsrc, -EINVAL, "Invalid prefsrc address"},
	};
	unsigned int blocks = fib_info_count();
	for (auto &c : cases) {
		EXPECT_EQ(insert(c.cfg), c.err) << c.msg;
		EXPECT_EQ(msg(), c.msg);
		EXPECT_EQ(fib_info_count(), blocks) << "a refused block leaves no trace: " << c.msg;
	}
	// Lets deferred frees finish before the device counts are read. Device a holds one local route
	// and b one gateway network, so the two counts match unless a refused block kept a reference.
	rcu_test_end_grace_period();
	// Refused blocks dropped their device references again.
	EXPECT_EQ(refcount_read(&a->refcnt), refcount_read(&b->refcnt));
}

// A next-hop record's RTA_VIA holds exactly one address of its family.
TEST_F(fib_blocks, a_multipath_via_holds_exactly_one_address_of_its_family)
{
	gateway_net();
	const std::vector<u8> gw = {10, 2, 0, 1};
	// The address must be 4 or 16 bytes exactly. One byte more and one byte less are tried for
	// both families, as well as none at all.
	struct {
		u16 family;
		std::vector<u8> addr;
		int err;
		const char *text;
	} cases[] = {
		{AF_INET, gw, 0, ""},
		{AF_INET, {10, 2, 0, 1, 0}, -EINVAL, "Invalid IPv4 address in RTA_VIA"},
		{AF_INET, {10, 2, 0}, -EINVAL, "Invalid IPv4 address in RTA_VIA"},
		{AF_INET6, std::vector<u8>(17, 0), -EINVAL, "Invalid IPv6 address in RTA_VIA"},
		{AF_INET6, std::vector<u8>(15, 0), -EINVAL, "Invalid IPv6 address in RTA_VIA"},
		{AF_INET, {}, -EINVAL, "Invalid IPv4 address in RTA_VIA"}, // the family alone
	};
	unsigned int blocks = fib_info_count();
	{
		// Shorter than its family field.
		mp_records one;
		one.path_via(ifb(), AF_INET, {});
		u16 alen = 5;
		// Overwrites the attribute length at offset 8: 5 leaves one byte after the 4-byte header,
		// half of the family field. The record's own length is untouched, so only the inner
		// attribute is malformed.
		memcpy(&one.buf[8], &alen, 2);
		struct fib_config cfg = kfib_route(kfib_addr(10, 8, 0, 0), 16);
		one.set(cfg);
		EXPECT_EQ(insert(cfg), -EINVAL);
		// The family cannot be read, so the message is about the attribute and not about an
		// address of some family.
		EXPECT_EQ(msg(), "Invalid attribute in RTA_VIA");
	}
	for (auto &c : cases) {
		SCOPED_TRACE(c.addr.size());
		mp_records one;
		one.path_via(ifb(), c.family, c.addr);
		struct fib_config cfg = kfib_route(kfib_addr(10, 8, 0, 0), 16);
		one.set(cfg);
		EXPECT_EQ(insert(cfg), c.err);
		EXPECT_EQ(msg(), c.text);
		// The accepted row must store the gateway just as a plain one would, and is removed again
		// so that the block count returns to its start.
		if (!c.err) {
			EXPECT_EQ(block_of(kfib_addr(10, 8, 0, 1))->fib_nh[0].fib_nh_gw4, kfib_addr(10, 2, 0, 1));
			EXPECT_EQ(remove(cfg), 0);
		}
		rcu_test_end_grace_period();
		EXPECT_EQ(fib_info_count(), blocks);
	}
}

TEST_F(fib_blocks, identical_routes_share_one_block)
{
	ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
	ASSERT_EQ(insert(on_a(kfib_addr(10, 3, 0, 0), 24)), 0);
	struct fib_info *fi = block_of(kfib_addr(10, 1, 0, 1));
	ASSERT_TRUE(fi);
	EXPECT_EQ(fi, block_of(kfib_addr(10, 3, 0, 1)));
	EXPECT_EQ(refcount_read(&fi->fib_treeref), 2);

	struct fib_config other = on_a(kfib_addr(10, 4, 0, 0), 24);
	// The priority is part of the block, so this route gets one of its own.
	other.fc_priority = 9;
	ASSERT_EQ(insert(other), 0);
	EXPECT_NE(block_of(kfib_addr(10, 4, 0, 1)), fi);

	ASSERT_EQ(remove(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
	// Removing one of the two routes drops one reference; the block stays alive for the other.
	EXPECT_EQ(refcount_read(&fi->fib_treeref), 1);
	EXPECT_FALSE(fi->fib_dead);
	EXPECT_EQ(block_of(kfib_addr(10, 3, 0, 1)), fi);
}

TEST_F(fib_blocks, freeing_a_live_block_is_refused_with_a_warning)
{
	ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
	struct fib_info *fi = block_of(kfib_addr(10, 1, 0, 1));
	KlogCapture log;
	free_fib_info(fi);
	// Runs any deferred free now, so that the lookup below would notice if the block had been
	// released after all.
	rcu_test_end_grace_period();
	EXPECT_TRUE(log.contains("Freeing alive fib_info ")) << log.joined();
	EXPECT_EQ(block_of(kfib_addr(10, 1, 0, 1)), fi);
}

TEST_F(fib_blocks, a_gateway_behind_a_link_down_device_is_accepted_and_marked)
{
	// The carrier goes off before any route exists, so both blocks are created with the link
	// already down.
	netif_carrier_off(b);
	gateway_net();
	struct fib_config via = kfib_route(kfib_addr(10, 9, 0, 0), 16);
	via.fc_gw_family = AF_INET;
	via.fc_gw4 = kfib_addr(10, 2, 0, 1);
	ASSERT_EQ(insert(via), 0) << msg();

	struct fib_result res = {};
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 9, 1, 1);
	// Asks the table directly so that link state can be left out of the match. No reference is
	// taken on the block, so none is put.
	ASSERT_EQ(fib_table_lookup(main_tb, &fl4, &res, FIB_LOOKUP_NOREF | FIB_LOOKUP_IGNORE_LINKSTATE), 0);
	EXPECT_EQ(res.fi->fib_nh[0].fib_nh_dev, b);
	EXPECT_EQ(res.fi->fib_nh[0].fib_nh_scope, RT_SCOPE_LINK);
	EXPECT_TRUE(res.fi->fib_nh[0].fib_nh_flags & RTNH_F_LINKDOWN);
	EXPECT_TRUE(res.fi->fib_flags & RTNH_F_LINKDOWN) << "every next hop is link-down";
	netif_carrier_on(b);
}

TEST_F(fib_blocks, route_messages)
{
	// The table id in rtmsg is a single byte. 300 does not fit, so the message must carry a
	// placeholder there and the real id in RTA_TABLE.
	struct fib_table *t300 = fib_new_table(&init_net, 300);
	ASSERT_TRUE(t300);
	struct fib_config r = on_a(kfib_addr(10, 1, 0, 0), 24);
	r.fc_table = 300;
	// A priority of 0 would be left out of the message, so a non-zero one is set to be looked for
	// below.
	r.fc_priority = 20;
	ASSERT_EQ(insert(r, t300), 0);
	struct fib_result res = {};
	ASSERT_EQ(lookup(kfib_addr(10, 1, 0, 1), &res, 0, 0, t300), 0);

	std::vector<u8> m = fill(res.fi, 300, kfib_addr(10, 1, 0, 0), 24);
	const struct rtmsg *rtm = (const struct rtmsg *)(m.data() + NLMSG_HDRLEN);
	EXPECT_EQ(rtm->rtm_table, RT_TABLE_COMPAT);
	EXPECT_EQ(rtm->rtm_dst_len, 24);
	EXPECT_EQ(rtm->rtm_family, AF_INET);
	const struct nlattr *tb = find_attr(m, RTA_TABLE);
	ASSERT_TRUE(tb);
	EXPECT_EQ(nla_get_u32(tb), 300u);
	const struct nlattr *oif = find_attr(m, RTA_OIF);
	ASSERT_TRUE(oif);
	EXPECT_EQ((int)nla_get_u32(oif), ifa());
	EXPECT_TRUE(find_attr(m, RTA_PRIORITY));
	EXPECT_FALSE(find_attr(m, RTA_METRICS)) << "no metrics, no nest";
	EXPECT_FALSE(find_attr(m, RTA_MULTIPATH));

	// Three weighted paths with class ids and metrics: the record per path.
	gateway_net();
	mp_records three;
	// The hop counts 0, 1 and 2 equal the positions of the paths, so the walk below can check
	// their order by comparing each with its index.
	three.path(ifb(), 0, kfib_addr(10, 2, 0, 1), 5).path(ifb(), 1, kfib_addr(10, 2, 0, 2)).path(ifa(), 2);
	struct fib_config mp = kfib_route(kfib_addr(10, 6, 0, 0), 16);
	three.set(mp);
	std::vector<u8> mx(16);
	u16 l = 8, t = RTAX_MTU;
	u32 v = 1400;
	// Two metrics of 8 bytes each: MTU 1400, then the algorithm "reno" as four bytes without a
	// terminator.
	memcpy(&mx[0], &l, 2), memcpy(&mx[2], &t, 2), memcpy(&mx[4], &v, 4);
	t = RTAX_CC_ALGO;
	memcpy(&mx[8], &l, 2), memcpy(&mx[10], &t, 2), memcpy(&mx[12], "reno", 4);
	// Borrowed like the multipath records; fib_metrics_match reads the same buffer again further
	// down.
	mp.fc_mx = (struct nlattr *)mx.data();
	mp.fc_mx_len = 16;
	ASSERT_EQ(insert(mp), 0) << msg();
	struct fib_info *fi = block_of(kfib_addr(10, 6, 0, 1));
	ASSERT_TRUE(fi);
	ASSERT_EQ(fi->fib_nhs, 3);
	// 292 bytes in all. The three paths carry different attributes, yet the sum allows 28 for
	// each.
	EXPECT_EQ(fib_route_msg_size(fi), 204u + 4 + 3 * 28);
	m = fill(fi, RT_TABLE_MAIN, kfib_addr(10, 6, 0, 0), 16);
	const struct nlattr *mpa = find_attr(m, RTA_MULTIPATH);
	ASSERT_TRUE(mpa);
	const struct rtnexthop *rh = (const struct rtnexthop *)nla_data(mpa);
	int rem = nla_len(mpa), n = 0;
	for (; rtnh_ok(rh, rem); rh = rtnh_next(rh, &rem), n++)
		EXPECT_EQ(rh->rtnh_hops, n);
	EXPECT_EQ(n, 3);
	ASSERT_TRUE(find_attr(m, RTA_METRICS));
	EXPECT_TRUE(fib_metrics_match(&mp, fi));
	// Changes one byte of the MTU in the request only. On a little-endian host 1400 (0x578)
	// becomes 1281 (0x501), and the block no longer matches.
	mx[4] = 1;
	EXPECT_FALSE(fib_metrics_match(&mp, fi)) << "another MTU";

	ASSERT_EQ(remove(r, t300), 0);
}

TEST_F(fib_blocks, weights_give_hash_bounds_and_devices_kill_and_revive_blocks)
{
	mp_records w;
	// Hop counts 0 and 2 mean weights 1 and 3, so a gets a quarter of the 31-bit hash range and b
	// the rest.
	w.path(ifa(), 0).path(ifb(), 2);
	struct fib_config mp = kfib_route(kfib_addr(10, 6, 0, 0), 16);
	mp.fc_scope = RT_SCOPE_LINK;
	w.set(mp);
	ASSERT_EQ(insert(mp), 0) << msg();
	struct fib_info *fi = block_of(kfib_addr(10, 6, 0, 1));
	ASSERT_TRUE(fi);
	// Each bound is the last hash its path takes: 2147483648 x 1 / 4 - 1 = 536870911, and the last
	// path ends at 2147483647.
	EXPECT_EQ(atomic_read(&fi->fib_nh[0].fib_nh_upper_bound), 536870911);
	EXPECT_EQ(atomic_read(&fi->fib_nh[1].fib_nh_upper_bound), 2147483647);

	struct fib_result res = {};
	ASSERT_EQ(lookup(kfib_addr(10, 6, 0, 1), &res), 0);
	// A hash equal to the bound still belongs to the path; one more moves on to the next.
	fib_select_multipath(&res, 536870911);
	EXPECT_EQ(res.nh_sel, 0);
	fib_select_multipath(&res, 536870912);
	EXPECT_EQ(res.nh_sel, 1);

	// The return value counts blocks that died. This one still has a usable path, so it is 0. The
	// bounds are worked out anew: a takes the whole range, and -1 lies below any hash, so b cannot
	// be chosen.
	EXPECT_EQ(fib_nh_sync_down_dev(b, NETDEV_DOWN, false), 0);
	EXPECT_TRUE(fi->fib_nh[1].fib_nh_flags & RTNH_F_DEAD);
	EXPECT_EQ(atomic_read(&fi->fib_nh[0].fib_nh_upper_bound), 2147483647);
	EXPECT_EQ(atomic_read(&fi->fib_nh[1].fib_nh_upper_bound), -1);
	EXPECT_FALSE(fi->fib_flags & RTNH_F_DEAD);

	// The last usable path is gone, so now the block itself is dead and counted, and lookups pass
	// over its route although it is still in the table.
	EXPECT_EQ(fib_nh_sync_down_dev(a, NETDEV_DOWN, false), 1);
	EXPECT_TRUE(fi->fib_flags & RTNH_F_DEAD);
	EXPECT_EQ(lookup(kfib_addr(10, 6, 0, 1), &res), -EAGAIN);

	// One live path is enough to revive the block; b stays dead until its own device comes up.
	EXPECT_EQ(fib_nh_sync_up(a, RTNH_F_DEAD), 1);
	EXPECT_FALSE(fi->fib_flags & RTNH_F_DEAD);
	EXPECT_TRUE(fi->fib_nh[1].fib_nh_flags & RTNH_F_DEAD) << "b is still down";
	ASSERT_EQ(lookup(kfib_addr(10, 6, 0, 1), &res), 0);
	// Both paths are live again, so the bounds return to the 1 to 3 split.
	EXPECT_EQ(fib_nh_sync_up(b, RTNH_F_DEAD), 1);
	EXPECT_EQ(atomic_read(&fi->fib_nh[0].fib_nh_upper_bound), 536870911);
}

TEST_F(fib_blocks, multipath_with_neighbour_checks_skips_a_failed_gateway)
{
	gateway_net();
	mp_records two;
	two.path(0, 0, kfib_addr(10, 2, 0, 1)).path(0, 0, kfib_addr(10, 2, 0, 2));
	struct fib_config mp = kfib_route(kfib_addr(10, 6, 0, 0), 16);
	two.set(mp);
	ASSERT_EQ(insert(mp), 0) << msg();
	struct fib_result res = {};
	ASSERT_EQ(lookup(kfib_addr(10, 6, 0, 1), &res), 0);
	ASSERT_EQ(res.fi->fib_nhs, 2);

	__be32 gw2 = kfib_addr(10, 2, 0, 2);
	// Created with a reference held for the test, which neigh_release gives back below.
	struct neighbour *n = __neigh_create(&arp_tbl, &gw2, b, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	ASSERT_EQ(neigh_update(n, nullptr, NUD_FAILED, 0x1 | 0x80, 0), 0);

	init_net.ipv4.fib.sysctl_fib_multipath_use_neigh = 0;
	fib_select_multipath(&res, 0x7fffffff);
	EXPECT_EQ(res.nh_sel, 1) << "without the check the bound decides";

	init_net.ipv4.fib.sysctl_fib_multipath_use_neigh = 1;
	// The hash still points at the second path, but its neighbour entry has failed. The first path
	// has no entry at all and counts as usable.
	fib_select_multipath(&res, 0x7fffffff);
	EXPECT_EQ(res.nh_sel, 0) << "the failed gateway is skipped; the first usable stays";
	fib_select_multipath(&res, 0);
	EXPECT_EQ(res.nh_sel, 0);

	// A stale entry is valid: the bound decides again.
	const u8 lladdr[6] = {2, 0, 0, 0, 0, 2};
	ASSERT_EQ(neigh_update(n, lladdr, NUD_STALE, 0x1 | 0x80, 0), 0);
	fib_select_multipath(&res, 0x7fffffff);
	EXPECT_EQ(res.nh_sel, 1);
	// Undoes what outlasts the test: the namespace's setting, the reference, and the neighbour
	// entries on b.
	init_net.ipv4.fib.sysctl_fib_multipath_use_neigh = 0;
	neigh_release(n);
	neigh_ifdown(&arp_tbl, b);
}

TEST_F(fib_blocks, default_gateway_choice_passes_over_a_dead_gateway)
{
	gateway_net();
	for (u8 last : {1, 2}) {
		struct fib_config dflt = kfib_route(0, 0);
		dflt.fc_gw_family = AF_INET;
		dflt.fc_gw4 = kfib_addr(10, 2, 0, last);
		// Adds to the flags already set. Append makes the second default route stand beside the
		// first, which gives the selection two candidates.
		dflt.fc_nlflags |= NLM_F_APPEND;
		ASSERT_EQ(insert(dflt), 0) << msg();
	}
	ASSERT_EQ(main_tb->tb_num_default, 2);

	// Starts from an empty result each time, because fib_select_path may switch it to another
	// route's block.
	auto chosen = [&]() -> __be32 {
		struct fib_result res = {};
		struct flowi4 fl4 = {};
		// Covered by neither of the more specific routes, so only the defaults match.
		fl4.daddr = kfib_addr(192, 0, 2, 1);
		EXPECT_EQ(lookup(fl4.daddr, &res), 0);
		fib_select_path(&init_net, &res, &fl4, nullptr);
		// Switching the block without its next hop would leave nhc pointing into the route that
		// was passed over.
		EXPECT_EQ(res.nhc, &res.fi->fib_nh[0].nh_common) << "the next hop follows the chosen route";
		return res.fi->fib_nh[0].fib_nh_gw4;
	};
	EXPECT_EQ(chosen(), kfib_addr(10, 2, 0, 1)) << "no entries: the first gateway";

	__be32 gw1 = kfib_addr(10, 2, 0, 1);
	struct neighbour *n = __neigh_create(&arp_tbl, &gw1, b, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	ASSERT_EQ(neigh_update(n, nullptr, NUD_FAILED, 0x1 | 0x80, 0), 0);
	// The order of the routes is unchanged; only the neighbour's state moves the choice to the
	// second gateway.
	EXPECT_EQ(chosen(), kfib_addr(10, 2, 0, 2)) << "the failed gateway is passed over";
	neigh_release(n);
	neigh_ifdown(&arp_tbl, b);
}

TEST_F(fib_blocks, gateways_known_on_a_device)
{
	gateway_net();
	struct fib_config via = kfib_route(kfib_addr(10, 9, 0, 0), 16);
	via.fc_gw_family = AF_INET;
	via.fc_gw4 = kfib_addr(10, 2, 0, 1);
	ASSERT_EQ(insert(via), 0);
	// Returns 0 if a live next hop has this gateway on this device and -1 otherwise; the two calls
	// after it change one of the two at a time.
	EXPECT_EQ(fib_gw_is_known(kfib_addr(10, 2, 0, 1), b), 0);
	EXPECT_EQ(fib_gw_is_known(kfib_addr(10, 2, 0, 1), a), -1);
	EXPECT_EQ(fib_gw_is_known(kfib_addr(10, 2, 0, 2), b), -1);
	fib_nh_sync_down_dev(b, NETDEV_DOWN, false);
	EXPECT_EQ(fib_gw_is_known(kfib_addr(10, 2, 0, 1), b), -1) << "a dead next hop is not known";
	// Revives the next hops on b that the step above marked dead.
	fib_nh_sync_up(b, RTNH_F_DEAD);
}

TEST_F(fib_blocks, losing_the_preferred_source_kills_its_blocks_for_the_flush)
{
	// Must come first: a preferred source is accepted only if it is an address of this host.
	local_addr(kfib_addr(10, 0, 0, 1));
	struct fib_config r = on_a(kfib_addr(10, 5, 0, 0), 16);
	r.fc_prefsrc = kfib_addr(10, 0, 0, 1);
	ASSERT_EQ(insert(r), 0) << msg();
	struct fib_info *fi = block_of(kfib_addr(10, 5, 0, 1));
	ASSERT_TRUE(fi);

	struct fib_result res = {};
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 5, 0, 1);
	ASSERT_EQ(lookup(fl4.daddr, &res), 0);
	// The flow has no source address yet, so choosing the path fills in the block's preferred one.
	fib_select_path(&init_net, &res, &fl4, nullptr);
	EXPECT_EQ(fl4.saddr, kfib_addr(10, 0, 0, 1));

	// The return value is the number of blocks killed. The route itself stays in the trie, and
	// still holds its block, until the flush.
	EXPECT_EQ(fib_info_sync_down_addr(a, kfib_addr(10, 0, 0, 1)), 1);
	EXPECT_TRUE(fi->pfsrc_removed);
	// Removes the one route whose block is dead and returns how many it removed. fi must not be
	// used after this.
	EXPECT_EQ(fib_table_flush(&init_net, main_tb, false), 1);
	EXPECT_EQ(lookup(kfib_addr(10, 5, 0, 1), &res), -EAGAIN);
}

} // namespace
