// Nexthop objects over their messages: the refusals of new-nexthop
// requests with their texts, groups shrinking and their bounds, routes on
// objects, replacement and its veto, resilient buckets, and dumps.
#include <string>
#include <vector>

#include "support/kfib.h"
#include "support/ktask.h"
#include <net/ipv6_service.h>
#include <net/nexthop.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/nexthop.h>
#include <zelvo/notifier.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <zelvo/user_namespace.h>

namespace {

// Weight is the real weight, counted from 1; group() below turns it into the wire form, which is
// one less. A weight of 0 here would wrap to 255 on the wire, a value that new-nexthop requests
// refuse.
struct grp_member {
	u32 id;
	u8 weight;
};

// A nexthop message: header, nexthop header, attributes in order.
struct nh_msg {
	std::vector<u8> buf;
	// Start offsets of the nests still open, innermost last. Offsets and not pointers, because
	// growing buf may move its storage.
	std::vector<size_t> nests;

	explicit nh_msg(u8 family = AF_INET, u32 flags = 0)
	{
		// The resize fills with zeros, so header fields not set here start at 0. The netlink
		// header in front stays empty until nlh() fills it in.
		buf.resize(NLMSG_HDRLEN + sizeof(struct nexthop_hdr));
		auto *h = (struct nexthop_hdr *)(buf.data() + NLMSG_HDRLEN);
		h->nh_family = family;
		h->nh_flags = flags;
	}
	struct nexthop_hdr *hdr() { return (struct nexthop_hdr *)(buf.data() + NLMSG_HDRLEN); }
	// Appends one attribute and pads it to the netlink alignment, while nla_len leaves the padding
	// out: a u16 gives length 6 but takes 8 bytes. The pointer into buf is computed after the
	// resize, since that may move the data.
	nh_msg &attr(u16 type, const void *data, size_t len)
	{
		size_t at = buf.size();
		buf.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
		auto *nla = (struct nlattr *)(buf.data() + at);
		nla->nla_type = type;
		nla->nla_len = (u16)(NLA_HDRLEN + len);
		// A flag or a freshly opened nest passes a null pointer with length 0, and memcpy must not
		// be given null.
		if (len)
			memcpy(buf.data() + at + NLA_HDRLEN, data, len);
		return *this;
	}
	nh_msg &u32a(u16 type, u32 v) { return attr(type, &v, 4); }
	nh_msg &u16a(u16 type, u16 v) { return attr(type, &v, 2); }
	nh_msg &flag(u16 type) { return attr(type, nullptr, 0); }
	// Packs the members into one array attribute, in the order given. Weight 2 travels as 1.
	nh_msg &group(std::vector<grp_member> members)
	{
		std::vector<struct nexthop_grp_rec> recs;
		for (auto &m : members)
			recs.push_back({m.id, (u8)(m.weight - 1), 0, 0});
		return attr(NH_ATTR_GROUP, recs.data(), recs.size() * sizeof(recs[0]));
	}
	nh_msg &open(u16 type)
	{
		// The offset has to be saved before attr() grows the buffer: it marks where the nest's own
		// header starts. Until close() runs, the nest's length covers nothing but that header.
		nests.push_back(buf.size());
		return attr(type | NLA_F_NESTED, nullptr, 0);
	}
	nh_msg &close()
	{
		auto *nla = (struct nlattr *)(buf.data() + nests.back());
		// Everything appended since the matching open() becomes the content of the nest. One u16
		// inside gives 4 + 8 = 12. Nests close in reverse order of opening, and a close() needs an
		// open one.
		nla->nla_len = (u16)(buf.size() - nests.back());
		nests.pop_back();
		return *this;
	}
	// Call this last: the total length is taken now, and the returned pointer leads into buf, so
	// an attribute added later would be missing from the length and might move the storage.
	struct nlmsghdr *nlh(u16 type, u16 flags)
	{
		auto *h = (struct nlmsghdr *)buf.data();
		h->nlmsg_len = (u32)buf.size();
		h->nlmsg_type = type;
		h->nlmsg_flags = NLM_F_IS_REQUEST | flags;
		h->nlmsg_seq = 7;
		return h;
	}
};

// A resilient group of those members with its bucket count and timers (0: not given).
nh_msg res_group(u32 id, std::vector<grp_member> m, u16 buckets, u32 idle = 0, u32 unbalanced = 0)
{
	nh_msg msg(AF_UNSPEC);
	// The parameter nest is sent even when no parameter follows. Replacements in the tests use
	// that with a bucket count of 0: the attribute is left out and the group keeps the table size
	// it has.
	msg.u32a(NH_ATTR_ID, id).group(m).u16a(NH_ATTR_GROUP_TYPE, NH_GROUP_KIND_RESILIENT).open(NH_ATTR_RES_PARAMS);
	if (buckets)
		msg.u16a(NH_RES_ATTR_BUCKETS, buckets);
	if (idle)
		msg.u32a(NH_RES_ATTR_IDLE_TIMER, idle);
	if (unbalanced)
		msg.u32a(NH_RES_ATTR_UNBALANCED_TIMER, unbalanced);
	return msg.close(), msg;
}

nh_msg group(u32 id, std::vector<grp_member> m)
{
	// A group has no address family of its own, and a request that names one is refused. With no
	// group type attribute the result is a hash-threshold group.
	nh_msg msg(AF_UNSPEC);
	msg.u32a(NH_ATTR_ID, id).group(m);
	return msg;
}

// Fixture that calls the message handlers directly, with no socket in between. Tests run with the
// RTNL lock held and drop it themselves around steps that have to run without it. The text of the
// last refusal is left in ack, which add() and del() clear first.
struct nexthops : kfib_env {
	struct sk_buff *skb = nullptr;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		// Starting the subsystem is meant to happen once per process, even if the suite is set up
		// again. A failing ASSERT_EQ returns from this function, so the mark stays false after a
		// failed start.
		static bool started;
		if (!started)
			ASSERT_EQ(nexthop_subsys_start(), 0);
		started = true;
	}

	void SetUp() override
	{
		kfib_env::SetUp();
		struct net_device *lo = init_net.loopback;
		ASSERT_TRUE(lo);
		// Blackholes sit on lo; its own routes are not this test's.
		if (!(lo->flags & IFFLAG_UP)) {
			ASSERT_EQ(dev_open(lo, nullptr), 0);
			for (struct fib_table *tb : {main_tb, local_tb, default_tb})
				fib_table_flush(&init_net, tb, true);
			// Bringing lo up and flushing the tables changes what exists, so the baseline count of
			// route blocks is taken again. Later tests find lo already up and skip this branch.
			blocks_before = fib_info_count();
		}
		skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_TRUE(skb);
		// The handlers take the network namespace from the socket of the request's skb. The
		// namespace test points this at another namespace for a while.
		skb->sk = init_net.rtnl_sock;
	}
	void TearDown() override
	{
		struct rb_node *n;
		// The first node is looked up afresh in each round, because deleting a nexthop can also
		// delete a group that has lost its last member, so a remembered next node might be gone. A
		// failed delete ends the loop instead of repeating it.
		while ((n = rb_first(&init_net.nexthop.ids)) != nullptr)
			ASSERT_EQ(del(rb_entry(n, struct nexthop, rb_node)->id), 0);
		// Some tests leave compat mode at 0, and the next test expects it to be on.
		WRITE_ONCE(init_net.ipv4.fib.sysctl_nexthop_compat_mode, 1);
		kfree_skb(skb);
		kfib_env::TearDown();
	}

	// The message is taken by value, so a caller can send the same one twice, as the tests for ids
	// and for the veto do. The default flags refuse an id that exists; replacements pass
	// NLM_F_REPLACE.
	int add(nh_msg m, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
	{
		ack = {};
		return nexthop_new_request(skb, m.nlh(RTM_NEWNEXTHOP, flags), &ack);
	}
	int del(u32 id)
	{
		nh_msg m(AF_UNSPEC);
		m.u32a(NH_ATTR_ID, id);
		ack = {};
		return nexthop_delete_request(skb, m.nlh(RTM_DELNEXTHOP, 0), &ack);
	}
	// An IPv4 nexthop on a device with no gateway, the plainest kind that lands in the device
	// hash.
	int dev_nh(u32 id, struct net_device *dev)
	{
		nh_msg m;
		return add(m.u32a(NH_ATTR_ID, id).u32a(NH_ATTR_OIF, (u32)dev->ifindex));
	}
	int blackhole(u32 id)
	{
		nh_msg m;
		return add(m.u32a(NH_ATTR_ID, id).flag(NH_ATTR_BLACKHOLE));
	}
	struct nexthop *find(u32 id) { return nexthop_find_by_id(&init_net, id); }
	// The id must name an existing group: neither a missing object nor a single is checked for
	// here or in the two readers below.
	std::vector<u32> members(u32 id)
	{
		std::vector<u32> out;
		struct nexthop_group *g = find(id)->nh_grp;
		for (int i = 0; i < g->num_nh; i++)
			out.push_back(g->nh_entries[i].nh->id);
		return out;
	}
	// Upper ends of the hash ranges, in member order. They are inclusive and cover 31-bit hashes,
	// so the last one is 2147483647.
	std::vector<int> bounds(u32 id)
	{
		std::vector<int> out;
		struct nexthop_group *g = find(id)->nh_grp;
		for (int i = 0; i < g->num_nh; i++)
			out.push_back(atomic_read(&g->nh_entries[i].upper_bound));
		return out;
	}
	// Buckets owned per member, and wanted per member.
	std::vector<int> counts(u32 id, bool wanted = false)
	{
		std::vector<int> out;
		struct nexthop_group *g = find(id)->nh_grp;
		for (int i = 0; i < g->num_nh; i++)
			out.push_back(wanted ? g->nh_entries[i].res.wants_buckets : g->nh_entries[i].res.count_buckets);
		return out;
	}
	// Counts singles and groups alike by walking the id tree of the initial namespace.
	size_t objects()
	{
		size_t n = 0;
		for (struct rb_node *r = rb_first(&init_net.nexthop.ids); r; r = rb_next(r))
			n++;
		return n;
	}
	// Counts the entries in the chains of the device hash. Groups and FDB nexthops without a
	// device are not in it, so the number can be smaller than objects().
	size_t hashed()
	{
		size_t n = 0;
		for (int i = 0; i < NEXTHOP_DEVHASH_SIZE; i++) {
			struct hlist_node *p;
			for (p = init_net.nexthop.dev_hash[i].first; p; p = p->next)
				n++;
		}
		return n;
	}
	void mark_all_used(u32 id)
	{
		// One bit per bucket; two words are ample for the tables of up to 8 buckets used here. The
		// size passed along is the table's own, since a report for another size is ignored.
		unsigned long bits[2] = {~0ul, ~0ul};
		nexthop_res_grp_activity_update(&init_net, id, find(id)->nh_grp->res_table->num_nh_buckets, bits);
	}
};

// Sends a table of bad requests, checks error and text of each, and then checks that neither the
// id tree, the device hash nor an existing group has changed. The id counter and the carrier check
// follow at the end.
TEST_F(nexthops, new_request_refusals_say_why_and_change_nothing)
{
	ASSERT_EQ(dev_nh(1, a), 0) << msg();
	ASSERT_EQ(blackhole(2), 0) << msg();
	ASSERT_EQ(add(group(20, {{1, 1}})), 0) << msg();
	// Taken after the three good objects are in place; a refused request that left something
	// behind would show as a difference from these numbers.
	size_t objs = objects(), inhash = hashed();

	nh_msg shorthdr;
	shorthdr.buf.resize(NLMSG_HDRLEN + 4);
	nh_msg scope;
	scope.hdr()->nh_scope = 1;
	__be32 gw = kfib_addr(10, 1, 0, 9);
	// A raw group record: id 1 in little-endian order, then the weight byte. It is written by hand
	// to put 255 on the wire directly, which would stand for a weight of 256 and does not fit
	// grp_member.
	u8 w255[8] = {1, 0, 0, 0, 255, 0, 0, 0};
	nh_msg fam0(AF_UNSPEC);
	// The device is valid, so the family is the one thing wrong with this message.
	fam0.u32a(NH_ATTR_OIF, (u32)ifa());

	// One request per row with the exact text expected; an empty text means that the handler sets
	// none. A row without flags is a plain create. "no buckets" leaves the count out while "zero
	// buckets" sends an explicit 0, which is why the latter is built by hand.
	struct {
		const char *what;
		nh_msg m;
		int err;
		const char *text;
		u16 flags = NLM_F_CREATE;
	} cases[] = {
		{"short", shorthdr, -EINVAL, "Invalid header length"},
		{"scope", scope, -EINVAL, "Invalid values in ancillary header"},
		{"flags", nh_msg(AF_INET, 0x08), -EINVAL, "Invalid nexthop flags in ancillary header"},
		{"family", fam0, -EINVAL, "Invalid address family"},
		{"fdb onlink", nh_msg(AF_INET, RTNH_F_ONLINK).flag(NH_ATTR_FDB).u32a(NH_ATTR_GATEWAY, gw), -EINVAL,
		 "Unsupported nexthop flags in ancillary header"},
		{"blackhole oif", nh_msg().flag(NH_ATTR_BLACKHOLE).u32a(NH_ATTR_OIF, (u32)ifa()), -EINVAL,
		 "Blackhole attribute can not be used with gateway, oif, encap or fdb"},
		{"no device", nh_msg().u32a(NH_ATTR_ID, 3), -EINVAL,
		 "Device attribute required for non-blackhole and non-fdb nexthops"},
		{"bad device", nh_msg().u32a(NH_ATTR_OIF, 999), -EINVAL, "Invalid device index"},
		{"group family", nh_msg(AF_INET).group({{1, 1}}), -EINVAL, "Invalid family for group"},
		{"weight 255", nh_msg(AF_UNSPEC).attr(NH_ATTR_GROUP, w255, 8), -EINVAL, "Invalid value for weight"},
		{"twice", group(0, {{1, 1}, {1, 2}}), -EINVAL, "Nexthop id can not be used twice in a group"},
		{"unknown member", group(0, {{77, 1}}), -EINVAL, "Invalid nexthop id"},
		{"group member", group(0, {{20, 1}}), -EINVAL, "Hash-threshold group can not be a nexthop within a group"},
		{"blackhole in multipath", group(10, {{1, 1}, {2, 1}}), -EINVAL,
		 "Blackhole nexthop can not be used in a group with more than 1 path"},
		{"replace no create", nh_msg().u32a(NH_ATTR_ID, 9).u32a(NH_ATTR_OIF, (u32)ifa()), -ENOENT,
		 "Replace specified without create and no entry exists", NLM_F_REPLACE},
		{"replace no id", nh_msg().u32a(NH_ATTR_OIF, (u32)ifa()), -EINVAL, "Replace requires nexthop id",
		 NLM_F_REPLACE | NLM_F_CREATE},
		{"no buckets", res_group(30, {{1, 1}}, 0), -EINVAL,
		 "Number of buckets not specified for nexthop group insertion"},
		{"zero buckets", nh_msg(AF_UNSPEC).group({{1, 1}}).u16a(NH_ATTR_GROUP_TYPE, 1).open(NH_ATTR_RES_PARAMS).u16a(
					  NH_RES_ATTR_BUCKETS, 0).close(),
		 -EINVAL, "Number of buckets needs to be non-0"},
		{"timer overflow", res_group(30, {{1, 1}}, 4, 0xffffffff), -EINVAL, "Timer value too large"},
		{"params in hash group", nh_msg(AF_UNSPEC).group({{1, 1}}).open(NH_ATTR_RES_PARAMS).close(), -EINVAL,
		 "No other attributes can be set in nexthop groups"},
		{"existing id", nh_msg().u32a(NH_ATTR_ID, 1).u32a(NH_ATTR_OIF, (u32)ifa()), -EEXIST, "",
		 NLM_F_CREATE | NLM_F_EXCL},
	};
	// These checks are EXPECTs, so a failing row is reported by its name and the rest still run.
	for (auto &c : cases) {
		EXPECT_EQ(add(c.m, c.flags), c.err) << c.what;
		EXPECT_EQ(msg(), c.text) << c.what;
		EXPECT_EQ(objects(), objs) << c.what;
		EXPECT_EQ(hashed(), inhash) << c.what;
		EXPECT_EQ(members(20), std::vector<u32>{1}) << c.what;
	}

	// Weight 254 travels as 253: the largest accepted.
	u8 w254[8] = {1, 0, 0, 0, 254, 0, 0, 0};
	EXPECT_EQ(add(nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 21).attr(NH_ATTR_GROUP, w254, 8)), 0) << msg();
	// The stored weight is the wire byte plus one, so 254 becomes 255. The next byte value, 255,
	// was refused in the table above.
	EXPECT_EQ(find(21)->nh_grp->nh_entries[0].weight, 255);

	// A device without carrier is refused with the network-down error.
	rtnl_unlock();
	netif_carrier_off(b);
	rtnl_lock();
	EXPECT_EQ(dev_nh(4, b), -ENETDOWN);
	EXPECT_EQ(msg(), "Carrier for nexthop device is down");
	rtnl_unlock();
	netif_carrier_on(b);
	rtnl_lock();

	// The id counter: wrapping to 0 fails once, then starts again at 1 (taken) and gives 3.
	init_net.nexthop.last_id = 0xffffffff;
	nh_msg noid;
	noid.u32a(NH_ATTR_OIF, (u32)ifa());
	EXPECT_EQ(add(noid), -EINVAL);
	EXPECT_EQ(msg(), "No unused id");
	// The failed try left the counter at 0. This one passes over 1 and 2, which the device nexthop
	// and the blackhole hold; id 4 was refused a moment ago and does not exist.
	EXPECT_EQ(add(noid), 0) << msg();
	EXPECT_TRUE(find(3));
}

namespace {
// Kept outside the test because the stub's functions are plain pointers with no place for a
// context argument. The test sets the answer and clears the counter before each request.
int v6_init_answer, v6_releases;
// Fails with the chosen error and sets up nothing, so what happens afterwards depends on the
// caller's error path alone.
int v6_nh_init(struct net_namespace *, struct fib6_nh *, struct fib6_route_request *, gfp_t, struct netlink_ext_ack *)
{
	return v6_init_answer;
}
void v6_nh_release(struct fib6_nh *) { v6_releases++; }
} // namespace

TEST_F(nexthops, an_ipv6_nexthop_that_fails_is_released_unless_ipv6_is_absent)
{
	// The whole table is copied so that the entries not replaced keep working. The copy lives on
	// the stack, so the global pointer has to be put back before the test returns; the checks in
	// between are EXPECTs, which do not leave early.
	struct ipv6_stub six = *ipv6_stub;
	six.fib6_nh_init = v6_nh_init;
	six.fib6_nh_release = v6_nh_release;
	const struct ipv6_stub *saved = ipv6_stub;
	ipv6_stub = &six;
	u8 gw6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	size_t objs = objects();
	// For -EAFNOSUPPORT the release function must not be called; for another error it must be
	// called exactly once. In both cases the half-made object has to be gone.
	for (int err : {-EAFNOSUPPORT, -EINVAL}) {
		v6_init_answer = err;
		v6_releases = 0;
		nh_msg m(AF_INET6);
		m.u32a(NH_ATTR_ID, 60).u32a(NH_ATTR_OIF, (u32)a->ifindex).attr(NH_ATTR_GATEWAY, gw6, 16);
		EXPECT_EQ(add(m), err) << msg();
		EXPECT_EQ(v6_releases, err == -EAFNOSUPPORT ? 0 : 1) << err;
		EXPECT_EQ(objects(), objs);
	}
	ipv6_stub = saved;
}

// Follows three groups while their members disappear, first by a delete request and then through a
// device that goes down, and checks that the hash ranges are worked out again from the weights
// that are left.
TEST_F(nexthops, groups_shrink_with_their_members)
{
	for (u32 id : {1, 2, 3})
		ASSERT_EQ(dev_nh(id, id == 3 ? b : a), 0) << msg();
	ASSERT_EQ(add(group(10, {{1, 1}})), 0) << msg();
	ASSERT_EQ(add(group(11, {{1, 1}, {2, 1}, {3, 2}})), 0) << msg();
	ASSERT_EQ(add(group(12, {{2, 1}, {3, 3}})), 0) << msg();

	// Weights 1 and 3 share 2^31 hash values: the first member gets a quarter, 536870912 values,
	// so its last one is 536870911.
	EXPECT_EQ(bounds(12), (std::vector<int>{536870911, 2147483647}));
	rcu_read_lock();
	// The bound belongs to its member: the hash equal to it still selects nexthop 2, and the next
	// one selects nexthop 3.
	EXPECT_EQ(nexthop_select_path(find(12), 536870911)->id, 2u);
	EXPECT_EQ(nexthop_select_path(find(12), 536870912)->id, 3u);
	rcu_read_unlock();

	// The one-member group goes with its member; the other keeps the rest in order.
	ASSERT_EQ(del(1), 0);
	EXPECT_FALSE(find(10));
	EXPECT_EQ(members(11), (std::vector<u32>{2, 3}));
	// Weights 1 and 2 are left: 2^31 / 3 rounds to 715827883, less one for the inclusive bound.
	// Had the old ranges stayed, the hashes of the deleted member would have no owner.
	EXPECT_EQ(bounds(11), (std::vector<int>{715827882, 2147483647}));

	// The device going away takes its singles and shrinks the groups again.
	dev_close(b);
	// Nexthop 3 was the one on b. Group 12 loses three quarters of its weight with it but stays,
	// since nexthop 2 is left.
	EXPECT_FALSE(find(3));
	EXPECT_EQ(members(11), std::vector<u32>{2});
	EXPECT_EQ(members(12), std::vector<u32>{2});
	ASSERT_EQ(dev_open(b, nullptr), 0);
}

TEST_F(nexthops, hash_groups_pass_over_gateways_whose_resolution_failed)
{
	// This route puts both gateways on the link of a, so that they can be used as gateways there.
	struct fib_config net1 = on_a(kfib_addr(10, 1, 0, 0), 24);
	ASSERT_EQ(insert(net1), 0);
	__be32 gw1 = kfib_addr(10, 1, 0, 9), gw2 = kfib_addr(10, 1, 0, 10);
	ASSERT_EQ(add(nh_msg().u32a(NH_ATTR_ID, 1).u32a(NH_ATTR_OIF, (u32)ifa()).u32a(NH_ATTR_GATEWAY, gw1)), 0) << msg();
	ASSERT_EQ(add(nh_msg().u32a(NH_ATTR_ID, 2).u32a(NH_ATTR_OIF, (u32)ifa()).u32a(NH_ATTR_GATEWAY, gw2)), 0) << msg();
	ASSERT_EQ(add(group(10, {{1, 1}, {2, 1}})), 0) << msg();
	// The selected nexthop may be used just inside the RCU read section, so its id is copied out
	// before the section ends.
	auto pick = [&](int hash) {
		rcu_read_lock();
		u32 id = nexthop_select_path(find(10), hash)->id;
		rcu_read_unlock();
		return id;
	};
	// With equal weights the first member's range ends at 1073741823, so hash 0 falls to nexthop 1
	// and the largest hash to nexthop 2.
	EXPECT_EQ(pick(0), 1u);
	EXPECT_EQ(pick(0x7fffffff), 2u);

	// A failed entry makes its member unusable; with none usable the first member stays.
	std::vector<struct neighbour *> failed;
	for (__be32 gw : {gw1, gw2}) {
		// The last argument asks for a reference, which keeps the entry usable for the later
		// update and is given back at the end of the test.
		struct neighbour *n = __neigh_create(&arp_tbl, &gw, a, true);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		ASSERT_EQ(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
		failed.push_back(n);
		// Hash 0 belongs to nexthop 1. When gw1 has failed it moves on to 2; when both have failed
		// it falls back to the first member, 1.
		EXPECT_EQ(pick(0), gw == gw1 ? 2u : 1u);
	}
	// A stale entry is usable again.
	const u8 lladdr[6] = {2, 0, 0, 0, 0, 9};
	ASSERT_EQ(neigh_update(failed[0], lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
	// The largest hash lies in the range of nexthop 2, whose gateway is still failed, so it goes
	// to nexthop 1, which has just become usable again.
	EXPECT_EQ(pick(0x7fffffff), 1u);
	for (struct neighbour *n : failed)
		neigh_release(n);
	// Drops the ARP entries on a, so that the failed one does not influence later tests.
	neigh_ifdown(&arp_tbl, a);
	EXPECT_EQ(remove(net1), 0);
}

// A route on a blackhole object takes its behaviour from the object: lookups fail and dumps show
// the blackhole type, though the route itself is plain unicast. Losing the carrier or the device
// must not remove the object, while deleting it removes the route.
TEST_F(nexthops, blackholes_survive_down_and_carrier_loss_and_routes_follow)
{
	ASSERT_EQ(blackhole(2), 0) << msg();
	struct fib_config r = kfib_route(kfib_addr(10, 20, 0, 0), 16);
	r.fc_nh_id = 2;
	ASSERT_EQ(insert(r), 0) << msg();
	struct fib_result res = {};
	// -EINVAL is the answer of a blackhole route that matched; compare the -EAGAIN at the end,
	// when nothing matches any more.
	EXPECT_EQ(lookup(kfib_addr(10, 20, 1, 1), &res), -EINVAL);

	// The object keeps a list of the route blocks that use it, and the route just inserted is the
	// sole user.
	struct fib_info *fi = list_first_entry(&find(2)->fi_list, struct fib_info, nh_list);
	struct fib_rt_info fri = {fi, RT_TABLE_MAIN, kfib_addr(10, 20, 0, 0), 16, 0, RTN_UNICAST};
	struct sk_buff *out = nlmsg_new(fib_route_msg_size(fi), GFP_KERNEL);
	ASSERT_EQ(fib_route_fill(out, 0, 0, RTM_NEWROUTE, &fri, 0), 0);
	// The type handed in above was RTN_UNICAST, so the blackhole type in the message can come from
	// the nexthop alone.
	EXPECT_EQ(((struct rtmsg *)nlmsg_data((struct nlmsghdr *)out->data))->rtm_type, RTN_BLACKHOLE);
	kfree_skb(out);

	// Down and a lost carrier are survived: the object sits on the loopback device. A single on
	// another device goes with that device's carrier.
	ASSERT_EQ(dev_nh(3, b), 0) << msg();
	for (struct net_device *dev : {b, init_net.loopback})
		netif_carrier_off(dev);
	// Carrier changes are queued as link events. Without draining them here the checks below would
	// run before anything had reacted.
	linkwatch_drain();
	EXPECT_FALSE(find(3));
	EXPECT_TRUE(find(2));
	for (struct net_device *dev : {b, init_net.loopback})
		netif_carrier_on(dev);
	// Handles the events for the regained carrier before lo is closed, so that the two steps are
	// tested apart.
	linkwatch_drain();
	dev_close(init_net.loopback);
	EXPECT_TRUE(find(2));
	ASSERT_EQ(dev_open(init_net.loopback, nullptr), 0);
	// Deleting the object kills its route.
	ASSERT_EQ(del(2), 0);
	EXPECT_EQ(lookup(kfib_addr(10, 20, 1, 1), &res), -EAGAIN);
}

TEST_F(nexthops, routes_without_compat_mode_name_only_the_object)
{
	struct fib_config net1 = on_a(kfib_addr(10, 1, 0, 0), 24);
	ASSERT_EQ(insert(net1), 0);
	nh_msg gwnh;
	__be32 gw = kfib_addr(10, 1, 0, 9);
	ASSERT_EQ(add(gwnh.u32a(NH_ATTR_ID, 5).u32a(NH_ATTR_OIF, (u32)ifa()).u32a(NH_ATTR_GATEWAY, gw)), 0) << msg();
	struct fib_config r = kfib_route(kfib_addr(10, 30, 0, 0), 16);
	r.fc_nh_id = 5;
	ASSERT_EQ(insert(r), 0) << msg();
	struct fib_info *fi = list_first_entry(&find(5)->fi_list, struct fib_info, nh_list);

	// The same route is written out twice, with nothing changed but the setting. With compat mode
	// on, the message has both the object's id and the gateway; with it off, the id alone.
	for (u8 compat : {1, 0}) {
		WRITE_ONCE(init_net.ipv4.fib.sysctl_nexthop_compat_mode, compat);
		struct fib_rt_info fri = {fi, RT_TABLE_MAIN, kfib_addr(10, 30, 0, 0), 16, 0, RTN_UNICAST};
		struct sk_buff *out = nlmsg_new(fib_route_msg_size(fi), GFP_KERNEL);
		ASSERT_EQ(fib_route_fill(out, 0, 0, RTM_NEWROUTE, &fri, 0), 0);
		auto *nlh = (struct nlmsghdr *)out->data;
		bool has_id = false, has_gw = false;
		int rem = nlmsg_attrlen(nlh, sizeof(struct rtmsg));
		// Walks the attributes behind the route header; nla_next lowers rem by the padded length
		// of each, and nla_ok stops at the end or at one that does not fit.
		for (struct nlattr *nla = nlmsg_attrdata(nlh, sizeof(struct rtmsg)); nla_ok(nla, rem);
		     nla = nla_next(nla, &rem)) {
			has_id |= nla_type(nla) == RTA_NH_ID;
			has_gw |= nla_type(nla) == RTA_GATEWAY;
		}
		EXPECT_TRUE(has_id) << (int)compat;
		EXPECT_EQ(has_gw, compat == 1);
		kfree_skb(out);
	}
	EXPECT_EQ(remove(r), 0);
}

// Message types a socket on the IPv4 route and nexthop groups was sent.
std::vector<u16> announced(struct socket *s)
{
	// Reads until the socket has nothing more, splitting datagrams that hold several messages, and
	// keeps the order of arrival. Calling it and ignoring the result empties the backlog, which
	// the test below does before a step it wants to watch alone.
	std::vector<u16> types;
	for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s))
		for (auto &m : nl_split(r.data))
			types.push_back(nl_hdr(m).nlmsg_type);
	return types;
}

TEST_F(nexthops, changes_are_announced_and_compat_mode_adds_the_routes)
{
	struct socket *s = nl_open(0);
	ASSERT_TRUE(s);
	// The bind mask counts groups from bit 0, so group n is bit n - 1.
	ASSERT_EQ(nl_bind(s, 0, 1u << (RTNLGRP_IPV4_ROUTE - 1) | 1u << (RTNLGRP_NEXTHOP - 1)), 0);
	struct fib_config net1 = on_a(kfib_addr(10, 1, 0, 0), 24);
	ASSERT_EQ(insert(net1), 0);
	ASSERT_EQ(add(nh_msg().u32a(NH_ATTR_ID, 5).u32a(NH_ATTR_OIF, (u32)ifa()).u32a(NH_ATTR_GATEWAY,
										      kfib_addr(10, 1, 0, 9))),
		  0)
		<< msg();
	struct fib_config r = kfib_route(kfib_addr(10, 30, 0, 0), 16);
	r.fc_nh_id = 5;
	ASSERT_EQ(insert(r), 0) << msg();
	announced(s);

	for (u8 compat : {1, 0}) {
		WRITE_ONCE(init_net.ipv4.fib.sysctl_nexthop_compat_mode, compat);
		nh_msg m;
		// The gateway ends in .7 in the first round and .8 in the second, after .9 at creation, so
		// both replacements really change the nexthop.
		m.u32a(NH_ATTR_ID, 5).u32a(NH_ATTR_OIF, (u32)ifa()).u32a(NH_ATTR_GATEWAY, kfib_addr(10, 1, 0, 8 - compat));
		ASSERT_EQ(add(m, NLM_F_REPLACE), 0) << msg();
		std::vector<u16> want = {RTM_NEWNEXTHOP};
		if (compat)
			want.push_back(RTM_NEWROUTE);
		// The comparison covers the order too: the nexthop comes first and then the route that
		// uses it.
		EXPECT_EQ(announced(s), want) << (int)compat;
	}
	EXPECT_EQ(remove(r), 0);
	// Throws away the route's own withdrawal, so that what follows is the answer to the delete
	// request alone.
	announced(s);
	ASSERT_EQ(del(5), 0);
	EXPECT_EQ(announced(s), std::vector<u16>{RTM_DELNEXTHOP});
	EXPECT_EQ(remove(net1), 0);
	sock_release(s);
}

TEST_F(nexthops, namespace_exit_removes_its_objects)
{
	rtnl_unlock();
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	rtnl_lock();
	ASSERT_FALSE(IS_ERR(other));
	ASSERT_TRUE(other->rtnl_sock);
	// FDB nexthops sit on no device: only the namespace's own exit takes them.
	skb->sk = other->rtnl_sock;
	ASSERT_EQ(add(nh_msg().u32a(NH_ATTR_ID, 7).flag(NH_ATTR_FDB).u32a(NH_ATTR_GATEWAY, kfib_addr(10, 1, 0, 9))), 0)
		<< msg();
	ASSERT_EQ(add(nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 8).group({{7, 1}}).flag(NH_ATTR_FDB)), 0) << msg();
	// Requests go to the initial namespace again, which is also where TearDown deletes.
	skb->sk = init_net.rtnl_sock;
	EXPECT_FALSE(find(7)) << "ids are per namespace";
	struct nexthop *bh = nexthop_find_by_id(other, 7);
	ASSERT_TRUE(bh);
	// An extra reference, so that the object's memory can still be read after the namespace has
	// let go of it.
	refcount_inc(&bh->refcnt);

	rtnl_unlock();
	net_release(other);
	// The teardown is spread over deferred tasks and RCU callbacks, and one may queue the other,
	// so a single round might not reach the end.
	for (int round = 0; round < 3; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
	rtnl_lock();
	// The remaining reference is the test's own; one still held by the id tree or by group 8 would
	// make this larger.
	EXPECT_EQ(refcount_read(&bh->refcnt), 1) << "out of the tree and out of its group";
	nexthop_put(bh);
}

// A listener that refuses what it is told to, and remembers the last event.
struct veto_listener {
	struct notifier_block nb;
	// The kind of object whose event is refused; a negative value refuses for all kinds.
	int refuse_kind = -1;
	// All bits set matches no event, so a new listener accepts what it is told.
	unsigned long refuse_event = ~0ul;
	unsigned long last_event = ~0ul;
	struct net_device *last_dev = nullptr;
	int events = 0;

	// Finds the listener from its embedded notifier block. The event is recorded before the
	// decision, so refused events are counted and remembered as well.
	static int call(struct notifier_block *nb, unsigned long event, void *ptr)
	{
		auto *l = container_of(nb, struct veto_listener, nb);
		auto *info = (struct nexthop_notifier_info *)ptr;
		l->events++;
		l->last_event = event;
		// The single's description is read for singles alone; an event about a group leaves the
		// last device as it was.
		if (info->type == NEXTHOP_DESC_SINGLE)
			l->last_dev = info->nh->dev;
		if (event == l->refuse_event && (l->refuse_kind < 0 || (int)info->type == l->refuse_kind)) {
			nl_set_err_msg(info->extack, "refused by listener");
			// Packs the error into a notifier result that also stops the chain, so the request
			// fails with -EPERM.
			return notifier_from_errno(-EPERM);
		}
		return NOTIFY_DONE;
	}
	veto_listener() { nb.notifier_call = call; }
};

TEST_F(nexthops, replacement_keeps_the_object_and_a_veto_rolls_it_back)
{
	ASSERT_EQ(dev_nh(1, a), 0) << msg();
	ASSERT_EQ(add(group(10, {{1, 1}})), 0) << msg();
	// Compared by address below: replacing swaps the content of an object, and the object that
	// routes and groups point to has to stay the same.
	struct nexthop *obj = find(1);
	veto_listener l;
	rtnl_unlock();
	ASSERT_EQ(register_nexthop_notifier(&init_net, &l.nb, nullptr), 0);
	rtnl_lock();
	// Registering tells a new listener about what already exists: nexthop 1 and group 10.
	EXPECT_EQ(l.events, 2) << "both objects replayed";

	// A refusal of the group's event comes after the swap: everything goes back.
	l.refuse_event = NEXTHOP_EV_REPLACE;
	// The event for the single is accepted and the one for its group is refused, so the request
	// fails with the new content already in place and has to be undone.
	l.refuse_kind = NEXTHOP_DESC_GROUP;
	nh_msg onb;
	onb.u32a(NH_ATTR_ID, 1).u32a(NH_ATTR_OIF, (u32)ifb());
	EXPECT_EQ(add(onb, NLM_F_REPLACE), -EPERM);
	EXPECT_EQ(msg(), "refused by listener");
	EXPECT_EQ(find(1), obj);
	EXPECT_EQ(obj->nh_info->fib_nhc.nhc_dev, a);
	// The content moved to another object during the swap, and its link back to the owner has to
	// be restored as well.
	EXPECT_EQ(obj->nh_info->nh_parent, obj);
	EXPECT_EQ(l.last_event, (unsigned long)NEXTHOP_EV_REPLACE);
	// The listener had already heard of the single on b, so without a second event for a it would
	// be left with the wrong device.
	EXPECT_EQ(l.last_dev, a) << "the old content announced again";

	// Accepted: the same object, now on b, still a member of the group.
	l.refuse_event = ~0ul;
	EXPECT_EQ(add(onb, NLM_F_REPLACE), 0) << msg();
	EXPECT_EQ(find(1), obj);
	EXPECT_EQ(obj->nh_info->fib_nhc.nhc_dev, b);
	EXPECT_EQ(members(10), std::vector<u32>{1});
	EXPECT_EQ(hashed(), 1u) << "the superseded single left the device hash";

	// A group can not become a single and back.
	EXPECT_EQ(add(group(1, {{10, 1}}), NLM_F_REPLACE), -EINVAL);
	rtnl_unlock();
	// The listener is on this function's stack, so it has to leave the chain before the test
	// returns.
	ASSERT_EQ(unregister_nexthop_notifier(&init_net, &l.nb), 0);
	rtnl_lock();
}

TEST_F(nexthops, replacement_refusals_keep_the_old_content)
{
	ASSERT_EQ(dev_nh(1, a), 0) << msg();
	ASSERT_EQ(dev_nh(2, a), 0) << msg();
	__be32 gw = kfib_addr(10, 1, 0, 9);
	// An FDB nexthop has a gateway and needs no device. Its group must carry the FDB flag too.
	ASSERT_EQ(add(nh_msg().u32a(NH_ATTR_ID, 3).flag(NH_ATTR_FDB).u32a(NH_ATTR_GATEWAY, gw)), 0) << msg();
	ASSERT_EQ(add(nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 4).group({{3, 1}}).flag(NH_ATTR_FDB)), 0) << msg();
	ASSERT_EQ(add(group(10, {{1, 1}, {2, 1}})), 0) << msg();
	ASSERT_EQ(add(res_group(11, {{1, 1}, {2, 1}}, 4)), 0) << msg();
	// A host-scope route on nexthop 2 (no gateway) refuses a gateway on it.
	struct fib_config net1 = on_a(kfib_addr(10, 1, 0, 0), 24);
	ASSERT_EQ(insert(net1), 0);
	struct fib_config r = kfib_route(kfib_addr(10, 40, 0, 0), 16);
	r.fc_nh_id = 2;
	// Host scope means a destination on this machine, which no gateway can lead to. That makes the
	// last row of the table a refusal that comes from a route and not from the nexthop.
	r.fc_scope = RT_SCOPE_HOST;
	ASSERT_EQ(insert(r), 0) << msg();

	struct {
		const char *what;
		nh_msg m;
		const char *text;
	} cases[] = {
		{"single by group", group(1, {{2, 1}}), "Can not replace a nexthop with a nexthop group."},
		{"group by single", nh_msg().u32a(NH_ATTR_ID, 10).u32a(NH_ATTR_OIF, (u32)ifa()),
		 "Can not replace a nexthop group with a nexthop."},
		{"hash by resilient", res_group(10, {{1, 1}}, 4),
		 "Can not replace a nexthop group with one of a different type."},
		{"bucket count", res_group(11, {{1, 1}}, 8), "Can not change number of buckets of a resilient nexthop group."},
		{"blackhole in multipath", nh_msg().u32a(NH_ATTR_ID, 1).flag(NH_ATTR_BLACKHOLE),
		 "Blackhole nexthop can not be a member of a group with more than one path"},
		{"fdb status", nh_msg().u32a(NH_ATTR_ID, 3).u32a(NH_ATTR_OIF, (u32)ifa()),
		 "Cannot change nexthop FDB status while in a group"},
		{"host route gateway", nh_msg().u32a(NH_ATTR_ID, 2).u32a(NH_ATTR_OIF, (u32)ifa()).u32a(NH_ATTR_GATEWAY, gw),
		 "Route with host scope can not have a gateway"},
	};
	// The state checks run after every row, not just for the object it names, since a refused
	// replacement could also leave traces in a group or in the device hash. The two hashed entries
	// are nexthops 1 and 2.
	for (auto &c : cases) {
		EXPECT_EQ(add(c.m, NLM_F_REPLACE), -EINVAL) << c.what;
		EXPECT_EQ(msg(), c.text) << c.what;
		EXPECT_FALSE(find(1)->is_group) << c.what;
		EXPECT_EQ(find(2)->nh_info->fib_nhc.nhc_gw_family, 0) << c.what;
		EXPECT_TRUE(find(3)->nh_info->fdb_nh) << c.what;
		EXPECT_EQ(members(10), (std::vector<u32>{1, 2})) << c.what;
		EXPECT_TRUE(find(10)->nh_grp->hash_threshold) << c.what;
		EXPECT_EQ(find(11)->nh_grp->res_table->num_nh_buckets, 4) << c.what;
		EXPECT_EQ(members(11), (std::vector<u32>{1, 2})) << c.what;
		EXPECT_EQ(hashed(), 2u) << c.what;
	}
	EXPECT_EQ(remove(r), 0);
	EXPECT_EQ(remove(net1), 0);
}

// Works with a clock moved by hand: buckets are marked as used, time passes, and a replacement
// request then makes the group look again at which buckets may move.
TEST_F(nexthops, resilient_buckets_follow_weights_and_timers)
{
	for (u32 id : {1, 2, 3})
		ASSERT_EQ(dev_nh(id, a), 0) << msg();
	ASSERT_EQ(add(res_group(10, {{1, 1}, {2, 1}}, 8)), 0) << msg();
	EXPECT_EQ(counts(10), (std::vector<int>{4, 4}));
	ASSERT_EQ(add(res_group(11, {{1, 1}, {2, 2}}, 8)), 0) << msg();
	// Shares are rounded on the running total: 8 * 1 / 3 = 2.67 gives 3 for the first member, and
	// the second gets the rest up to 8.
	EXPECT_EQ(counts(11, true), (std::vector<int>{3, 5}));
	EXPECT_EQ(counts(11), (std::vector<int>{3, 5}));

	// Not used since their migration: idle at once, so a third member takes its share now.
	ASSERT_EQ(add(res_group(11, {{1, 1}, {2, 1}, {3, 1}}, 0), NLM_F_REPLACE), 0) << msg();
	// Three equal weights over 8 buckets end at 2.67, 5.33 and 8, rounded to 3, 5 and 8, hence 3,
	// 2 and 3. The request gives no bucket count and the table keeps its 8.
	EXPECT_EQ(counts(11), (std::vector<int>{3, 2, 3}));

	// Busy buckets with no unbalanced timer never move, however long.
	jiffies_64 += 10;
	mark_all_used(10);
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(add(res_group(10, {{1, 1}, {2, 1}, {3, 1}}, 0), NLM_F_REPLACE), 0) << msg();
		EXPECT_EQ(counts(10)[2], 0) << round;
		// Three rounds add 33000 ticks. Marking the buckets again after each step keeps them busy,
		// so time alone cannot make them idle.
		jiffies_64 += 11000;
		mark_all_used(10);
	}
	// With an unbalanced timer they move once the group has been unbalanced that long.
	ASSERT_EQ(add(res_group(10, {{1, 1}, {2, 1}, {3, 1}}, 0, 0, 40000), NLM_F_REPLACE), 0) << msg();
	// The time counts from when the group first became unbalanced, not from the last replacement,
	// so the three rounds above are included.
	EXPECT_EQ(counts(10)[2], 0) << "unbalanced for 33000 of 40000 ticks";
	// Brings the total to 41000, past the timer of 40000. The buckets are marked as used once
	// more, so the move below can not be explained by idleness.
	jiffies_64 += 8000;
	mark_all_used(10);
	// Sends no timers, and the 40000 set by the request before stays in force.
	ASSERT_EQ(add(res_group(10, {{1, 1}, {2, 1}, {3, 1}}, 0), NLM_F_REPLACE), 0) << msg();
	EXPECT_EQ(counts(10), (std::vector<int>{3, 2, 3}));

	// An activity report for another table size changes nothing.
	struct nexthop_res_table *t = find(10)->nh_grp->res_table;
	long used = atomic_long_read(&t->nh_buckets[0].used_time);
	// Time moves on, so that an update wrongly accepted would show as a different used time. The
	// report below claims 7 buckets where the table has 8.
	jiffies_64 += 5;
	unsigned long bits[1] = {~0ul};
	nexthop_res_grp_activity_update(&init_net, 10, 7, bits);
	EXPECT_EQ(atomic_long_read(&t->nh_buckets[0].used_time), used);

	// Get-bucket: the last index answers, the count is out of bounds.
	for (u16 index : {7, 8}) {
		nh_msg m(AF_UNSPEC);
		m.u32a(NH_ATTR_ID, 10).open(NH_ATTR_BUCKET).u16a(NH_BUCKET_ATTR_INDEX, index).close();
		ack = {};
		int err = nexthop_get_bucket(skb, m.nlh(RTM_GETNEXTHOPBUCKET, 0), &ack);
		EXPECT_EQ(err, index == 8 ? -ENOENT : 0) << index;
		EXPECT_EQ(msg(), index == 8 ? "Bucket index out of bounds" : "") << index;
	}
}

// Here no request triggers the move: the delayed work of the group has to find the idle buckets by
// itself once 200 ticks have gone by.
TEST_F(nexthops, upkeep_work_moves_busy_buckets_once_they_have_been_idle)
{
	for (u32 id : {1, 2, 3})
		ASSERT_EQ(dev_nh(id, a), 0) << msg();
	ASSERT_EQ(add(res_group(10, {{1, 1}, {2, 1}}, 6, 200)), 0) << msg();
	rtnl_unlock();
	// One tick apart from the migration, so that the marking counts as real use.
	ktest_tick(1);
	rtnl_lock();
	mark_all_used(10);
	// The new member wants two buckets, but all six were used a moment ago: none moves yet.
	ASSERT_EQ(add(res_group(10, {{1, 1}, {2, 1}, {3, 1}}, 0), NLM_F_REPLACE), 0) << msg();
	EXPECT_EQ(counts(10), (std::vector<int>{3, 3, 0}));

	rtnl_unlock();
	ktest_tick(150);
	// Waits for work that has come due, so that the counts below are read after it has run.
	flush_workqueue(system_power_efficient_wq);
	rtnl_lock();
	EXPECT_EQ(counts(10), (std::vector<int>{3, 3, 0})) << "idle for 150 of 200 ticks";
	rtnl_unlock();
	// 150 + 60 = 210 ticks since the last use, beyond the idle timer of 200. Each old member then
	// gives up one bucket.
	ktest_tick(60);
	flush_workqueue(system_power_efficient_wq);
	rtnl_lock();
	EXPECT_EQ(counts(10), (std::vector<int>{2, 2, 2})) << "the upkeep ran on its own";
	EXPECT_FALSE(delayed_work_pending(&find(10)->nh_grp->res_table->upkeep_dw)) << "balanced: not armed again";
}

TEST_F(nexthops, get_delete_and_bucket_requests_refuse_what_they_can_not_answer)
{
	ASSERT_EQ(dev_nh(1, a), 0) << msg();
	ASSERT_EQ(add(group(10, {{1, 1}})), 0) << msg();
	ASSERT_EQ(add(res_group(11, {{1, 1}}, 4)), 0) << msg();
	nh_msg proto(AF_UNSPEC);
	proto.hdr()->nh_protocol = 4;
	// Builds a get-bucket request for index 0. With nested false it sends an empty attribute
	// without the nested mark, to reach the check for that mark.
	auto bucket = [](u32 id, bool nested = true) {
		nh_msg m(AF_UNSPEC);
		m.u32a(NH_ATTR_ID, id);
		if (!nested)
			return m.attr(NH_ATTR_BUCKET, nullptr, 0), m;
		return m.open(NH_ATTR_BUCKET).u16a(NH_BUCKET_ATTR_INDEX, 0).close(), m;
	};
	enum { GET, DEL, BUCKET };
	struct {
		const char *what;
		int req;
		nh_msg m;
		int err;
		// Null leaves the text unchecked, while an empty string requires that the handler sets
		// none.
		const char *text;
	} cases[] = {
		{"get protocol", GET, proto, -EINVAL, "Invalid values in header"},
		{"get no id", GET, nh_msg(AF_UNSPEC), -EINVAL, "Nexthop id is missing"},
		{"get id 0", GET, nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 0), -EINVAL, "Invalid nexthop id"},
		{"get unknown", GET, nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 77), -ENOENT, ""},
		{"get other attribute", GET, nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 1).u32a(NH_ATTR_OIF, 1), -EINVAL, nullptr},
		{"delete unknown", DEL, nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 77), -ENOENT, ""},
		{"bucket missing", BUCKET, nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 11), -EINVAL, "Bucket information is missing"},
		{"bucket not nested", BUCKET, bucket(11, false), -EINVAL, "NLA_F_NESTED is missing"},
		{"bucket no index", BUCKET, nh_msg(AF_UNSPEC).u32a(NH_ATTR_ID, 11).open(NH_ATTR_BUCKET).close(), -EINVAL,
		 "Bucket index is missing"},
		{"bucket single", BUCKET, bucket(1), -EINVAL, "Not a nexthop group"},
		{"bucket hash group", BUCKET, bucket(10), -EINVAL, "Nexthop group not of type resilient"},
		{"bucket unknown", BUCKET, bucket(77), -ENOENT, ""},
	};
	for (auto &c : cases) {
		ack = {};
		int err = c.req == GET ? nexthop_get_request(skb, c.m.nlh(RTM_GETNEXTHOP, 0), &ack)
			  : c.req == DEL ? nexthop_delete_request(skb, c.m.nlh(RTM_DELNEXTHOP, 0), &ack)
					 : nexthop_get_bucket(skb, c.m.nlh(RTM_GETNEXTHOPBUCKET, 0), &ack);
		EXPECT_EQ(err, c.err) << c.what;
		if (c.text)
			EXPECT_EQ(msg(), c.text) << c.what;
		EXPECT_EQ(objects(), 3u) << c.what;
	}
}

// When a member is deleted its buckets must go elsewhere at once, so a listener's refusal can not
// stop the migration. The flags that mark such a bucket as offloaded no longer hold for its new
// nexthop and are cleared.
TEST_F(nexthops, refused_forced_migration_still_moves_and_clears_hw_flags)
{
	for (u32 id : {1, 2, 3})
		ASSERT_EQ(dev_nh(id, a), 0) << msg();
	ASSERT_EQ(add(res_group(10, {{1, 1}, {2, 1}, {3, 1}}, 6)), 0) << msg();
	for (u16 i = 0; i < 6; i++)
		nexthop_bucket_set_hw_flags(&init_net, 10, i, true, false);
	// Remembers which buckets belonged to nexthop 2 before the delete, since afterwards they point
	// to other members.
	std::vector<bool> was2;
	struct nexthop_res_table *t = find(10)->nh_grp->res_table;
	for (u16 i = 0; i < 6; i++)
		was2.push_back(t->nh_buckets[i].nh_entry->nh->id == 2);

	veto_listener l;
	// The kind is left at its default, so bucket replacements are refused whatever they concern.
	l.refuse_event = NEXTHOP_EV_BUCKET_REPLACE;
	rtnl_unlock();
	ASSERT_EQ(register_nexthop_notifier(&init_net, &l.nb, nullptr), 0);
	rtnl_lock();
	ASSERT_EQ(del(2), 0);
	EXPECT_EQ(members(10), (std::vector<u32>{1, 3}));
	// Six buckets over three members are two each; the two of nexthop 2 are divided between the
	// others.
	EXPECT_EQ(counts(10), (std::vector<int>{3, 3}));
	for (u16 i = 0; i < 6; i++) {
		EXPECT_TRUE(t->nh_buckets[i].occupied) << i;
		// Buckets that stayed keep the offload flag set above; those that moved have none.
		EXPECT_EQ(t->nh_buckets[i].nh_flags, was2[i] ? 0 : RTNH_F_OFFLOAD) << i;
	}
	rtnl_unlock();
	ASSERT_EQ(unregister_nexthop_notifier(&init_net, &l.nb), 0);
	rtnl_lock();
}

// One dump over several calls. The callback state is a member, so the position reached survives
// from one call to the next; it points to the request header in req and to in, which therefore
// live as long as the object.
struct dump_run {
	struct netlink_callback cb = {};
	std::vector<u8> req;
	struct sk_buff *in = nullptr;

	explicit dump_run(nh_msg m, struct netlink_ext_ack *ack)
	{
		req = m.buf;
		auto *h = (struct nlmsghdr *)req.data();
		h->nlmsg_len = (u32)req.size();
		h->nlmsg_type = RTM_GETNEXTHOP;
		h->nlmsg_flags = NLM_F_IS_REQUEST | NLM_F_DUMP_REQ;
		in = alloc_skb(64, GFP_KERNEL);
		in->sk = init_net.rtnl_sock;
		cb.request = in;
		cb.request_hdr = h;
		cb.extack = ack;
	}
	~dump_run() { kfree_skb(in); }

	// One call with room for that many bytes: the ids and flags of what it wrote.
	std::vector<std::pair<u32, u16>> call(unsigned int room, int *ret = nullptr)
	{
		struct sk_buff *out = alloc_skb(room + 256, GFP_KERNEL);
		out->sk = init_net.rtnl_sock;
		// The allocation may be larger than asked for. The surplus is used up first so that
		// exactly the wanted room is left: with 320 bytes free and room 40, base is 280. Reading
		// the result starts behind that filler.
		unsigned int base = skb_tailroom(out) - room;
		skb_put(out, base);
		int r = nexthop_dump(out, &cb);
		if (ret)
			*ret = r;
		std::vector<std::pair<u32, u16>> got;
		int rem = (int)(out->len - base);
		for (auto *nlh = (struct nlmsghdr *)(out->data + base); nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem)) {
			struct nlattr *id = nla_find(nlmsg_attrdata(nlh, sizeof(struct nexthop_hdr)),
						     nlmsg_attrlen(nlh, sizeof(struct nexthop_hdr)), NH_ATTR_ID);
			// A message without an id attribute shows up as id 0.
			got.push_back({id ? nla_get_u32(id) : 0, nlh->nlmsg_flags});
		}
		kfree_skb(out);
		return got;
	}
};

std::vector<u32> ids_of(const std::vector<std::pair<u32, u16>> &v)
{
	std::vector<u32> out;
	for (auto &p : v)
		out.push_back(p.first);
	return out;
}

// Checks the filters of a dump with ample room, then makes the room so small that the dump has to
// stop and go on, with a new object arriving in the middle.
TEST_F(nexthops, dumps_filter_and_resume)
{
	for (u32 id : {1, 2, 3})
		ASSERT_EQ(dev_nh(id, id == 3 ? b : a), 0) << msg();
	ASSERT_EQ(add(group(10, {{1, 1}, {2, 1}})), 0) << msg();

	// The dump follows the id tree, so the ids come in rising order, whatever their kind.
	EXPECT_EQ(ids_of(dump_run(nh_msg(AF_UNSPEC), &ack).call(4000)), (std::vector<u32>{1, 2, 3, 10}));
	EXPECT_EQ(ids_of(dump_run(nh_msg(AF_UNSPEC).flag(NH_ATTR_GROUPS_ONLY), &ack).call(4000)), std::vector<u32>{10});
	// Groups have no address family, so asking for IPv4 groups finds nothing.
	EXPECT_TRUE(dump_run(nh_msg(AF_INET).flag(NH_ATTR_GROUPS_ONLY), &ack).call(4000).empty());
	EXPECT_EQ(ids_of(dump_run(nh_msg(AF_UNSPEC).u32a(NH_ATTR_OIF, (u32)ifb()), &ack).call(4000)),
		  std::vector<u32>{3});

	int ret = 0;
	nh_msg bad(AF_UNSPEC);
	bad.hdr()->nh_protocol = 3;
	dump_run(bad, &ack).call(4000, &ret);
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_EQ(msg(), "Invalid values in header for nexthop dump request");

	// Room for one message a call: each call goes on with the object that did not fit.
	dump_run d(nh_msg(AF_UNSPEC), &ack);
	auto first = d.call(40);
	ASSERT_EQ(ids_of(first), std::vector<u32>{1});
	EXPECT_FALSE(first[0].second & NLM_F_DUMP_CHANGED);
	// Added between two calls, this object changes the state the dump started from. Its id lies
	// ahead of the position reached, so it still turns up below.
	ASSERT_EQ(dev_nh(4, a), 0) << msg();
	auto second = d.call(40);
	ASSERT_EQ(ids_of(second), std::vector<u32>{2});
	EXPECT_TRUE(second[0].second & NLM_F_DUMP_CHANGED) << "a change came in between";
	EXPECT_EQ(ids_of(d.call(40)), std::vector<u32>{3});
	EXPECT_EQ(ids_of(d.call(40)), std::vector<u32>{4});
	// The message for the group also carries its member list, so this call gets plenty of room.
	EXPECT_EQ(ids_of(d.call(4000)), std::vector<u32>{10});
	// After the last object a call writes nothing and returns 0, which is how a dump ends.
	EXPECT_TRUE(d.call(4000, &ret).empty());
	EXPECT_EQ(ret, 0);
}

} // namespace
