// The routing trie: longest-prefix lookups with TOS, scope and next-hop
// checks, insertion and deletion rules, a random workload checked against
// a sorted reference and the node invariants, the local/main split, and a
// lookup from a softirq arriving in the middle of a writer.
#include <map>
#include <random>
#include <set>

#include "support/kfib.h"
#include <net/nexthop.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <zelvo/interrupt.h>
#include <zelvo/bottom_half.h>

namespace {

using fib_trie = kfib_env;

TEST_F(fib_trie, lookup_cases)
{
	struct fib_result res = {};

	EXPECT_EQ(lookup(kfib_addr(10, 1, 2, 3), &res), -EAGAIN) << "empty table";

	// A /16 and a /24 of the same key share a leaf; the longer one answers first.
	ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 16)), 0);
	ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
	struct fib_config tos = on_a(kfib_addr(10, 1, 0, 0), 28);
	tos.fc_dscp = 0x10;
	ASSERT_EQ(insert(tos), 0);
	struct fib_config link = on_a(kfib_addr(10, 3, 0, 0), 16);
	ASSERT_EQ(insert(link), 0);
	struct fib_config host = on_a(kfib_addr(10, 4, 0, 0), 16, RT_SCOPE_HOST);
	ASSERT_EQ(insert(host), 0);

	struct fib_config unreach = kfib_route(kfib_addr(20, 0, 0, 0), 8);
	unreach.fc_type = RTN_UNREACHABLE;
	struct fib_config thr = kfib_route(kfib_addr(21, 0, 0, 0), 8);
	thr.fc_type = RTN_THROW;
	struct fib_config pol = kfib_route(kfib_addr(22, 0, 0, 0), 8);
	pol.fc_type = RTN_POLICY_FAILED;
	for (auto &c : {unreach, thr, pol})
		ASSERT_EQ(insert(c), 0);

	struct {
		__be32 daddr;
		u8 tos, scope;
		int err;
		int prefixlen;
	} cases[] = {
		{kfib_addr(10, 1, 0, 5), 0, 0, 0, 24},
		{kfib_addr(10, 1, 7, 5), 0, 0, 0, 16},
		{kfib_addr(10, 1, 0, 5), 0x10, 0, 0, 28},	 // dscp 0x10 matches its TOS only
		{kfib_addr(10, 1, 0, 5), 0x08, 0, 0, 24},
		{kfib_addr(10, 3, 1, 1), 0, RT_SCOPE_HOST, -EAGAIN, 0}, // link scope is wider than the flow allows
		{kfib_addr(10, 3, 1, 1), 0, RT_SCOPE_LINK, 0, 16},
		{kfib_addr(10, 4, 1, 1), 0, RT_SCOPE_UNIVERSE, 0, 16},
		{kfib_addr(10, 2, 0, 1), 0, 0, -EAGAIN, 0},
		{kfib_addr(20, 1, 1, 1), 0, 0, -EHOSTUNREACH, 0},
		{kfib_addr(21, 1, 1, 1), 0, 0, -EAGAIN, 0},
		{kfib_addr(22, 1, 1, 1), 0, 0, -EACCES, 0},
	};
	for (auto &c : cases) {
		res = {};
		EXPECT_EQ(lookup(c.daddr, &res, c.tos, c.scope), c.err) << std::hex << ntohl(c.daddr);
		if (!c.err)
			EXPECT_EQ(res.prefixlen, c.prefixlen) << std::hex << ntohl(c.daddr);
	}

	// A default route catches the rest and is counted.
	EXPECT_EQ(main_tb->tb_num_default, 0);
	ASSERT_EQ(insert(on_a(0, 0)), 0);
	EXPECT_EQ(main_tb->tb_num_default, 1);
	for (__be32 k : {kfib_addr(10, 2, 0, 1), kfib_addr(255, 255, 255, 255), kfib_addr(0, 0, 0, 1)}) {
		ASSERT_EQ(lookup(k, &res), 0);
		EXPECT_EQ(res.prefixlen, 0);
		EXPECT_EQ(res.prefix, 0u);
	}
	ASSERT_EQ(remove(on_a(0, 0)), 0);
	EXPECT_EQ(main_tb->tb_num_default, 0);
}

TEST_F(fib_trie, nexthop_object_without_usable_member_backtracks_past_its_leaf)
{
	// An object whose only member is dead.
	struct nexthop_info nhi = {};
	struct nexthop nh = {};
	nh.id = 7;
	refcount_set(&nh.refcnt, 1);
	INIT_LIST_HEAD(&nh.fi_list);
	nh.nh_info = &nhi;
	nhi.nh_parent = &nh;
	nhi.family = AF_INET;
	nhi.fib_nhc.nhc_flags = RTNH_F_DEAD;
	nhi.fib_nhc.nhc_scope = RT_SCOPE_LINK;
	ASSERT_EQ(nexthop_register(&init_net, &nh), 0);

	struct fib_config obj = kfib_route(kfib_addr(10, 9, 0, 0), 24);
	obj.fc_nh_id = 7;
	obj.fc_priority = 1;
	ASSERT_EQ(insert(obj), 0) << msg();
	// Same key, later in the leaf: would match, but the object ends the leaf.
	struct fib_config later = on_a(kfib_addr(10, 9, 0, 0), 24);
	later.fc_priority = 5;
	ASSERT_EQ(insert(later), 0);
	// A shorter prefix of the same leaf is passed over too; one in another leaf answers.
	ASSERT_EQ(insert(on_a(kfib_addr(10, 9, 0, 0), 16)), 0);
	struct fib_result res = {};
	EXPECT_EQ(lookup(kfib_addr(10, 9, 0, 1), &res), -EAGAIN);
	ASSERT_EQ(insert(on_a(kfib_addr(10, 0, 0, 0), 8)), 0);
	ASSERT_EQ(lookup(kfib_addr(10, 9, 0, 1), &res), 0);
	EXPECT_EQ(res.prefixlen, 8);
	EXPECT_EQ(lookup(kfib_addr(10, 9, 1, 1), &res), 0) << "outside the /24 the leaf's /16 serves";
	EXPECT_EQ(res.prefixlen, 16);

	struct fib_config unknown = kfib_route(kfib_addr(10, 8, 0, 0), 24);
	unknown.fc_nh_id = 8;
	EXPECT_EQ(insert(unknown), -EINVAL);
	EXPECT_EQ(msg(), "Nexthop id does not exist");

	ASSERT_EQ(remove(obj), 0);
	nexthop_unregister(&nh);
	rcu_test_end_grace_period();
	EXPECT_EQ(refcount_read(&nh.refcnt), 1);
}

// The priorities of the routes of one key, in leaf order.
std::vector<u32> key_order(kfib_env &e, __be32 dst)
{
	std::vector<u32> out;
	struct fib_result res = {};
	if (e.lookup(dst, &res))
		return out;
	struct fib_alias *fa;
	hlist_for_each_entry(fa, res.fa_head, fa_list)
		out.push_back(fa->fa_info->fib_priority * 10 + fa->fa_type);
	return out;
}

TEST_F(fib_trie, insert_and_delete_rules)
{
	__be32 k = kfib_addr(10, 5, 0, 0);
	struct fib_config r = on_a(k, 24);
	r.fc_priority = 1;
	ASSERT_EQ(insert(r), 0);

	struct fib_config excl = r;
	excl.fc_nlflags |= NLM_F_EXCL;
	EXPECT_EQ(insert(excl), -EEXIST) << "EXCL against an existing key";
	EXPECT_EQ(insert(r), -EEXIST) << "identical route without REPLACE";

	struct fib_config repl = r;
	repl.fc_nlflags |= NLM_F_REPLACE;
	EXPECT_EQ(insert(repl), 0) << "REPLACE of the first identical route";
	EXPECT_EQ(key_order(*this, k), (std::vector<u32>{11}));

	struct fib_config nocreate = on_a(kfib_addr(10, 6, 0, 0), 24);
	nocreate.fc_nlflags = 0;
	EXPECT_EQ(insert(nocreate), -ENOENT);

	// Same key and priority, another type: without APPEND before, with APPEND after the equal ones.
	struct fib_config bcast = r;
	bcast.fc_type = RTN_BROADCAST;
	bcast.fc_scope = RT_SCOPE_LINK;
	ASSERT_EQ(insert(bcast), 0);
	EXPECT_EQ(key_order(*this, k), (std::vector<u32>{13, 11}));
	struct fib_config any = r;
	any.fc_type = RTN_ANYCAST;
	any.fc_scope = RT_SCOPE_LINK;
	any.fc_nlflags |= NLM_F_APPEND;
	ASSERT_EQ(insert(any), 0);
	EXPECT_EQ(key_order(*this, k), (std::vector<u32>{13, 11, 14}));

	// A replace takes the first equal route's place.
	struct fib_config multi = r;
	multi.fc_type = RTN_MULTICAST;
	multi.fc_nlflags |= NLM_F_REPLACE;
	ASSERT_EQ(insert(multi), 0);
	EXPECT_EQ(key_order(*this, k), (std::vector<u32>{15, 11, 14}));

	// Deletion: scope 255 and type 0 match any; a missing route is -ESRCH.
	struct fib_config del = kfib_route(k, 24);
	del.fc_type = 0;
	del.fc_scope = RT_SCOPE_NOWHERE;
	del.fc_priority = 1;
	ASSERT_EQ(remove(del), 0);
	EXPECT_EQ(key_order(*this, k), (std::vector<u32>{11, 14}));
	struct fib_config wrong_scope = del;
	wrong_scope.fc_scope = RT_SCOPE_HOST;
	EXPECT_EQ(remove(wrong_scope), -ESRCH);
	EXPECT_EQ(remove(kfib_route(kfib_addr(10, 7, 0, 0), 24)), -ESRCH);
	ASSERT_EQ(remove(del), 0);
	ASSERT_EQ(remove(del), 0);
	EXPECT_EQ(remove(del), -ESRCH);
}

// An exclusive add meets the key and priority whatever its next hop: one through another device is
// refused with EXCL, and joins the key without it.
TEST_F(fib_trie, exclusive_add_refuses_an_existing_key_with_another_next_hop)
{
	__be32 k = kfib_addr(10, 5, 0, 0);
	struct fib_config r = on_a(k, 24);
	r.fc_priority = 1;
	ASSERT_EQ(insert(r), 0);
	struct fib_config on_b = r;
	on_b.fc_oif = ifb();
	struct {
		u32 flags;
		int err;
		size_t routes;
	} cases[] = {
		{NLM_F_CREATE | NLM_F_EXCL, -EEXIST, 1},
		{NLM_F_CREATE, 0, 2},
	};
	for (auto &c : cases) {
		on_b.fc_nlflags = c.flags;
		EXPECT_EQ(insert(on_b), c.err) << std::hex << c.flags;
		EXPECT_EQ(key_order(*this, k).size(), c.routes) << std::hex << c.flags;
	}
}

// The random workload: prefixes on device a checked after every step.
TEST_F(fib_trie, random_inserts_and_deletes_match_a_sorted_reference)
{
	std::mt19937 rng(12345);
	std::set<std::pair<u32, int>> ref; // (key, length)
	std::vector<std::pair<u32, int>> pool;
	for (int i = 0; i < 1500; i++) {
		int len = (int)(rng() % 33);
		u32 key = len ? rng() & (0xffffffffu << (32 - len)) : 0;
		// Keep the pool in a few clusters so nodes fill and empty.
		key = (key & 0x0fffffffu) | ((rng() % 3) << 28);
		if (len < 4)
			key &= len ? 0xffffffffu << (32 - len) : 0;
		pool.push_back({key, len});
	}

	auto longest = [&](u32 key) -> int {
		for (int len = 32; len >= 0; len--) {
			u32 mask = len ? 0xffffffffu << (32 - len) : 0;
			if (ref.count({key & mask, len}))
				return len;
		}
		return -1;
	};

	for (int step = 0; step < 10000; step++) {
		auto p = pool[rng() % pool.size()];
		struct fib_config c = on_a(htonl(p.first), (u8)p.second);
		if (ref.count(p)) {
			ASSERT_EQ(remove(c), 0) << step;
			ref.erase(p);
		} else {
			ASSERT_EQ(insert(c), 0) << step;
			ref.insert(p);
		}
		unsigned int leaves = 0;
		ASSERT_EQ(fib_trie_check(main_tb, &leaves, nullptr), 0) << "invariants at step " << step;
		std::set<u32> keys;
		for (auto &e : ref)
			keys.insert(e.first);
		ASSERT_EQ(leaves, keys.size()) << step;

		for (int probe = 0; probe < 4; probe++) {
			u32 key = probe == 0 ? p.first : (rng() & 0x3fffffffu);
			struct fib_result res = {};
			int want = longest(key);
			int err = lookup(htonl(key), &res);
			if (want < 0) {
				ASSERT_EQ(err, -EAGAIN) << step << " " << std::hex << key;
			} else {
				ASSERT_EQ(err, 0) << step << " " << std::hex << key;
				ASSERT_EQ(res.prefixlen, want) << step << " " << std::hex << key;
			}
		}
	}
	EXPECT_EQ(main_tb->tb_num_default, (int)ref.count({0, 0}));
}

TEST_F(fib_trie, split_leaves_no_local_alias_in_the_main_trie)
{
	// The local table shares the main table's trie until the split.
	ASSERT_EQ(local_tb->tb_data, main_tb->tb_data);
	struct fib_config loc = on_a(kfib_addr(10, 0, 0, 1), 32, RT_SCOPE_HOST);
	loc.fc_type = RTN_LOCAL;
	loc.fc_table = RT_TABLE_LOCAL;
	ASSERT_EQ(insert(loc, local_tb), 0);
	ASSERT_EQ(insert(on_a(kfib_addr(10, 0, 0, 0), 24)), 0);
	ASSERT_EQ(insert(on_a(kfib_addr(10, 0, 0, 1), 32)), 0);

	struct fib_result res = {};
	ASSERT_EQ(lookup(kfib_addr(10, 0, 0, 1), &res), 0);
	EXPECT_EQ(res.type, RTN_LOCAL) << "the main table's lookup sees the shared local routes";

	struct fib_table *split = fib_table_split_local(local_tb);
	ASSERT_TRUE(split && split != local_tb);
	fib_table_flush_foreign(main_tb);
	ASSERT_EQ(fib_trie_check(main_tb, nullptr, nullptr), 0);
	ASSERT_EQ(fib_trie_check(split, nullptr, nullptr), 0);

	ASSERT_EQ(lookup(kfib_addr(10, 0, 0, 1), &res), 0);
	EXPECT_EQ(res.type, RTN_UNICAST);
	EXPECT_EQ(res.prefixlen, 32);
	ASSERT_EQ(lookup(kfib_addr(10, 0, 0, 1), &res, 0, 0, split), 0);
	EXPECT_EQ(res.type, RTN_LOCAL);
	EXPECT_EQ(lookup(kfib_addr(10, 0, 0, 2), &res, 0, 0, split), -EAGAIN);
	EXPECT_EQ(fib_table_split_local(split), split) << "a table with its own trie stays";

	// Put the namespace's tables back as they were: the split copy owns the block reference.
	EXPECT_EQ(fib_table_delete(&init_net, split, &loc, &ack), 0);
	fib_table_free(split);
}

// Lookups from a softirq that runs inside writers: wherever a writer
// enables bottom halves again (the attribute-block lock, taken per route
// while a flush walks and unlinks) the pending tasklet runs and looks up
// routes that stay, plus the ones being removed.
struct fib_trie_softirq : kfib_env {
	static inline struct tasklet_struct probe;
	static inline kfib_env *env;
	static inline int runs, wrong, budget;

	static void probe_fn(struct tasklet_struct *)
	{
		runs++;
		for (int j = 0; j < 64; j++) {
			struct fib_result res = {};
			// Device b's /24 stays; device a's /16 of the same key is dying or gone.
			int err = env->lookup(kfib_addr(10, (u8)j, (u8)j, 9), &res);
			if (err || res.prefixlen != 24 || res.fi->fib_nh[0].fib_nh_dev != env->b)
				wrong++;
			err = env->lookup(kfib_addr(10, (u8)j, 200, 9), &res);
			if (err != -EAGAIN && (err || res.prefixlen != 16))
				wrong++;
		}
		// Pending again for the next point; bounded, as the softirq loop reruns it at once.
		if (budget-- > 0)
			tasklet_schedule(&probe);
	}
};

TEST_F(fib_trie_softirq, lookup_from_softirq_in_the_middle_of_a_writer)
{
	env = this;
	runs = wrong = 0;
	budget = 100000;
	tasklet_setup(&probe, probe_fn);
	for (int i = 0; i < 64; i++) {
		// Blocks of their own (one priority each), so that each route takes the block lock.
		struct fib_config stay = kfib_route(kfib_addr(10, (u8)i, (u8)i, 0), 24);
		stay.fc_oif = ifb();
		stay.fc_scope = RT_SCOPE_LINK;
		stay.fc_priority = 100 + i;
		ASSERT_EQ(insert(stay), 0);
	}
	tasklet_schedule(&probe);
	for (int i = 0; i < 64; i++) {
		struct fib_config go = on_a(kfib_addr(10, (u8)i, 0, 0), 16);
		go.fc_priority = i;
		ASSERT_EQ(insert(go), 0);
	}
	int during_inserts = runs;
	EXPECT_GE(during_inserts, 64);
	fib_nh_sync_down_dev(a, NETDEV_DOWN, false);
	EXPECT_EQ(fib_table_flush(&init_net, main_tb, false), 64);
	EXPECT_GE(runs, during_inserts + 64) << "the tasklet ran inside the flush's walk";
	budget = 0;
	tasklet_kill(&probe);
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(fib_trie_check(main_tb, nullptr, nullptr), 0);
	fib_nh_sync_up(a, RTNH_F_DEAD);
}

} // namespace
