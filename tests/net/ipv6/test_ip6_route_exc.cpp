// IPv6 route exceptions: path-MTU reports make, replace or ignore
// per-destination clones; a full bucket evicts its oldest; lookups find
// clones of source-prefix routes both ways; ageing, removal and route
// deletion kill the clones their holders kept.
#include "support/kroute6.h"
#include "support/kneigh.h"
#include <set>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <uapi/ipv6.h>
#include <net/dst.h>
#include <net/ndisc.h>
#include <net/ipv6_service.h>
#include <uapi/neighbour.h>
#include <zelvo/notifier.h>

namespace {

// Fixture with helpers to send a path-MTU report, look up the output route for a flow, and read
// how many exceptions exist.
struct ip6_route_exc : kroute6_env {
	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
	}

	/* A "packet too big" quote: the offending packet's IPv6 header at the data. */
	void too_big(const char *dst, u32 mtu, const char *src = "2001:db8:ff::1")
	{
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_TRUE(skb);
		auto *iph = (struct ipv6_header *)skb_put(skb, sizeof(struct ipv6_header));
		memset(iph, 0, sizeof(*iph));
		// Puts version 6 in the top four bits; the rest of the first word stays zero.
		iph->vtc_flow = cpu_to_be32(0x60000000);
		iph->daddr = kfib6_addr(dst);
		iph->saddr = kfib6_addr(src);
		ip6_update_pmtu(skb, net, mtu, 0, 0, 0);
		kfree_skb(skb);
	}
	/* The output route for dst, with a reference. */
	struct rt6_info *out(const char *dst, const char *src = nullptr)
	{
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(dst);
		// Without a source the flow keeps the all-zero address, which means unspecified.
		if (src)
			fl6.saddr = kfib6_addr(src);
		return ip6_route_output_plain(net, nullptr, &fl6);
	}
	// Returns the first route of the exact node, borrowed from the tree, and records a failure if
	// there is none.
	struct fib6_info *only(const char *dst, int plen)
	{
		struct in6_addr d = kfib6_addr(dst);
		struct fib6_node *fn = fib6_locate(&tb->root, &d, plen, nullptr, 0, true);
		EXPECT_TRUE(fn && fn->leaf);
		return fn ? fn->leaf : nullptr;
	}
	u32 cache_count() const { return net->ipv6.rt6_stats->fib_rt_cache; }
};

TEST_F(ip6_route_exc, too_big_reports_make_one_exception_replaced_in_place_and_ignore_useless_values)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	too_big("2001:db8::7", 1400);
	ASSERT_EQ(cache_count(), 1u);
	// The reference is held to the end of the test, so the later checks look at this very clone
	// and would notice if a new report put another in its place.
	struct rt6_info *rt = out("2001:db8::7");
	ASSERT_TRUE(rt->route_flags & RTF_CACHE);
	EXPECT_EQ(rt->route_flags & (RTF_MODIFIED | RTF_EXPIRES), RTF_MODIFIED | RTF_EXPIRES);
	EXPECT_EQ(dst_metric_raw(&rt->dst, RTAX_MTU), 1400u);
	EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 1400u);
	// An exact comparison works because no tick is made between the report and this check.
	EXPECT_EQ(rt->dst.expires, jiffies + (unsigned long)net->ipv6.ip6_rt_mtu_expires);
	EXPECT_EQ(rt->dst_key.plen, 128);
	struct rt6_info *other = out("2001:db8::8");
	EXPECT_FALSE(other->route_flags & RTF_CACHE) << "other destinations keep the route's MTU";
	dst_release(&other->dst);

	too_big("2001:db8::7", 1300);
	EXPECT_EQ(cache_count(), 1u);
	EXPECT_EQ(dst_metric_raw(&rt->dst, RTAX_MTU), 1300u) << "the clone is lowered in place";
	// Not below the current MTU, or below the IPv6 minimum: nothing changes.
	for (u32 mtu : {1500u, 1300u, 1279u}) {
		// Each value fails for its own reason: 1500 would raise the MTU, 1300 equals it, and 1279
		// is one below the minimum of 1280.
		too_big("2001:db8::7", mtu);
		EXPECT_EQ(cache_count(), 1u) << mtu;
		EXPECT_EQ(dst_metric_raw(&rt->dst, RTAX_MTU), 1300u) << mtu;
	}
	dst_release(&rt->dst);
}

// A report equal to the exception's MTU changes nothing: neither its expiry (which a shorter
// "mtu_expires" would otherwise pull in) nor the freshness that keeps it from eviction; one byte
// lower refreshes both.
TEST_F(ip6_route_exc, a_report_equal_to_the_current_mtu_refreshes_nothing)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	too_big("2001:db8::7", 1400);
	struct rt6_info *rt = out("2001:db8::7");
	ASSERT_TRUE(rt->route_flags & RTF_CACHE);
	struct in6_addr d = kfib6_addr("2001:db8::7");
	// Goes straight to the bucket of this destination, table start plus hash. The source is null
	// because the route has no source prefix.
	struct rt6_exc_bucket *bucket = fib6_nh_exc_table(only("2001:db8::", 32)->fib6_nh) + rt6_exc_hash(&d, nullptr);
	// Reads the time stamp of the exception that holds rt. Searching by clone also shows that the
	// clone is still in the table.
	auto stamp = [&] {
		struct rt6_exc *e;
		hlist_for_each_entry(e, &bucket->chain, hlist)
		{
			if (e->cached_entry == rt)
				return e->stamp;
		}
		ADD_FAILURE() << "no exception";
		// Must be an unsigned long like the stamp, since both returns of the lambda have to deduce
		// the same type.
		return 0UL;
	};
	const int expires_setting = net->ipv6.ip6_rt_mtu_expires;
	const unsigned long expires = rt->dst.expires, stamped = stamp();
	// Moves the clock on so that a refreshed stamp differs from the old one; without it both
	// outcomes would look alike.
	ktest_tick(100);
	// With a lifetime of 10 * HZ counted from the new time, a refresh would also give another
	// expiry than the one saved above.
	net->ipv6.ip6_rt_mtu_expires = 10 * HZ;
	// The order matters: 1400 is equal only while the clone still has its first MTU, and the 1399
	// that follows lowers it.
	struct {
		u32 mtu;
		bool refreshed;
	} cases[] = {
		{1400, false},
		{1399, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.mtu);
		too_big("2001:db8::7", c.mtu);
		EXPECT_EQ(cache_count(), 1u);
		EXPECT_EQ(dst_metric_raw(&rt->dst, RTAX_MTU), c.mtu);
		EXPECT_EQ(rt->dst.expires, c.refreshed ? jiffies + 10 * HZ : expires);
		EXPECT_EQ(stamp(), c.refreshed ? jiffies : stamped);
	}
	net->ipv6.ip6_rt_mtu_expires = expires_setting;
	dst_release(&rt->dst);
}

TEST_F(ip6_route_exc, learned_mtus_not_below_the_route_mtu_are_refused)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, b)), 0);
	// Lowers the MTU that the route takes from its interface without announcing it, so nothing
	// adjusts existing state.
	b->ipv6_data->cnf.mtu = 1300;
	too_big("2001:db8::7", 1400);
	EXPECT_EQ(cache_count(), 0u) << "1400 is above the route's MTU now";

	// A clone learned before the drop is refused at insertion.
	struct fib6_info *f = only("2001:db8::", 32);
	struct fib6_lookup_result res = result_of(f);
	struct in6_addr d = kfib6_addr("2001:db8::7");
	struct rt6_info *c = rt6_clone_alloc(&res, &d, nullptr);
	ASSERT_TRUE(c);
	rt6_pmtu_apply(c, 1300);
	// 1300 is equal to the route's MTU and not below it, so it is refused. The refused clone still
	// belongs to the caller, which lowers it to 1290 and inserts it again.
	EXPECT_EQ(rt6_exc_insert(c, &res), -EINVAL);
	rt6_pmtu_apply(c, 1290);
	EXPECT_EQ(rt6_exc_insert(c, &res), 0);
	EXPECT_EQ(cache_count(), 1u);
	EXPECT_EQ(ip6_fib_result_mtu(&res, &d, nullptr), 1290u) << "the exception's MTU answers for its flow";
	struct in6_addr d2 = kfib6_addr("2001:db8::8");
	// There is no exception for this address, so the route's own 1300 answers.
	EXPECT_EQ(ip6_fib_result_mtu(&res, &d2, nullptr), 1300u);
	b->ipv6_data->cnf.mtu = 1000;
	EXPECT_EQ(ip6_fib_result_mtu(&res, &d2, nullptr), 1280u) << "never below the IPv6 minimum";
	// The locked value is returned as it is, although 1200 is below both the exception's 1290 and
	// the minimum of 1280 that applied just before.
	fib6_metric_set(f, RTAX_MTU, 1200);
	fib6_metric_set(f, RTAX_LOCK, 1U << RTAX_MTU);
	EXPECT_EQ(ip6_fib_result_mtu(&res, &d, nullptr), 1200u) << "a locked MTU wins over the exception";
}

// Each round puts ten clones into one bucket and checks depth and order after every insertion, so
// an eviction that takes the wrong entry is seen at once.
TEST_F(ip6_route_exc, a_full_bucket_drops_its_oldest_and_keeps_five_to_nine)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	struct fib6_info *f = only("2001:db8::", 32);
	struct fib6_lookup_result res = result_of(f);
	std::set<int> depths;
	for (int round = 0; round < 4; round++) {
		// Ten destinations sharing one bucket, found against the real hash.
		std::vector<struct in6_addr> keys;
		struct in6_addr d = kfib6_addr("2001:db8:1::");
		// The round number goes into the address, so no round repeats the keys of an earlier one.
		d.s6_addr[8] = (u8)round;
		u32 want = 0;
		// The counter is spread over three address bytes, and its limit of 2^22 fits in those 24
		// bits, so every try is a different address. The limit also ends the search if too few
		// collisions turn up.
		for (u32 n = 1; keys.size() < 10 && n < 1u << 22; n++) {
			d.s6_addr[12] = (u8)(n >> 16);
			d.s6_addr[13] = (u8)(n >> 8);
			d.s6_addr[14] = (u8)n;
			u32 h = rt6_exc_hash(&d, nullptr);
			// The first address fixes the bucket and, matching itself, becomes the first key;
			// later ones are kept only if they hash to the same place.
			if (keys.empty())
				want = h;
			if (h == want)
				keys.push_back(d);
		}
		ASSERT_EQ(keys.size(), 10u);
		std::vector<struct rt6_info *> clones;
		struct rt6_info *first = nullptr;
		for (size_t i = 0; i < keys.size(); i++) {
			struct rt6_info *c = rt6_clone_alloc(&res, &keys[i], nullptr);
			ASSERT_TRUE(c);
			rt6_pmtu_apply(c, 1400);
			if (i == 0) {
				first = c;
				// An extra reference keeps this clone in memory after its eviction, so that it can
				// still be examined at the end of the round.
				ASSERT_TRUE(dst_hold_live(&first->dst));
			}
			ASSERT_EQ(rt6_exc_insert(c, &res), 0);
			clones.push_back(c);
			// Gives every insertion its own time, so that it is clear which entry is the oldest.
			ktest_tick(1);
			struct rt6_exc_bucket *bucket = fib6_nh_exc_table(f->fib6_nh) + want;
			int depth = bucket->depth;
			// While the bucket fills up, nothing may be evicted early: after the third insertion
			// at least 3 entries are required, after the tenth at least 5. The upper limit of 9
			// means that the tenth must push something out.
			EXPECT_GE(depth, (int)std::min<size_t>(i + 1, 5));
			EXPECT_LE(depth, 9);
			// The survivors are the newest ones, newest first.
			size_t k = clones.size();
			struct rt6_exc *e;
			int seen = 0;
			hlist_for_each_entry(e, &bucket->chain, hlist) {
				ASSERT_LT(seen, depth);
				// The chain runs from newest to oldest and clones the other way, so with ten
				// inserted the head must be clones[9]. Only pointers are compared, since evicted
				// clones may already be gone.
				EXPECT_EQ(e->cached_entry, clones[k - 1 - seen]) << "round " << round << " insert " << i;
				seen++;
			}
			EXPECT_EQ(seen, depth);
			if (i == 9)
				depths.insert(depth);
		}
		// The evicted first clone is dead for whoever still holds it.
		EXPECT_EQ(rt6_entry_check(&first->dst, rt6_get_cookie(first)), nullptr);
		dst_release(&first->dst);
		// Empties the table for the next round, whose keys may fall into the same bucket.
		rt6_flush_exceptions(f);
		EXPECT_EQ(cache_count(), 0u);
	}
	for (int depth : depths)
		EXPECT_TRUE(depth >= 5 && depth <= 9) << depth;
}

TEST_F(ip6_route_exc, source_prefix_routes_find_their_exceptions_both_ways)
{
	struct fib6_route_request cfg = request("2001:db8::", 32, a);
	cfg.src = kfib6_addr("2001:db8:5::");
	cfg.src_len = 48;
	ASSERT_EQ(add_route(cfg), 0);
	struct in6_addr d = kfib6_addr("2001:db8::7");
	// The exact lookup needs the source prefix as well; with the destination alone it would not
	// name the node of this route.
	struct fib6_node *fn = fib6_locate(&tb->root, &d, 32, &cfg.src, 48, true);
	ASSERT_TRUE(fn && fn->leaf);
	struct fib6_lookup_result res = result_of(fn->leaf);
	struct in6_addr d1 = kfib6_addr("2001:db8::1"), d2 = kfib6_addr("2001:db8::2");
	struct in6_addr s = kfib6_addr("2001:db8:5::9"), s2 = kfib6_addr("2001:db8:5::a");
	// One clone is made for a single source and the other without any, which gives the lookups
	// below two kinds of key to find.
	struct rt6_info *with = rt6_clone_alloc(&res, &d1, &s);
	struct rt6_info *without = rt6_clone_alloc(&res, &d2, nullptr);
	ASSERT_TRUE(with && without);
	EXPECT_EQ(rt6_exc_insert(with, &res), 0);
	EXPECT_EQ(rt6_exc_insert(without, &res), 0);
	// The lookup runs inside an RCU read section and takes no reference, so nothing has to be
	// released afterwards.
	rcu_read_lock();
	EXPECT_EQ(rt6_exception_lookup(&res, &d1, &s), with);
	// s2 is in the same /48 as s, but the clone is stored under the full address s. Neither s2 nor
	// the bare prefix matches that key, while the clone made without a source is reached through
	// the prefix.
	EXPECT_EQ(rt6_exception_lookup(&res, &d1, &s2), nullptr) << "another source of the prefix";
	EXPECT_EQ(rt6_exception_lookup(&res, &d2, &s), without) << "through the route's source prefix";
	EXPECT_EQ(rt6_exception_lookup(&res, &d2, nullptr), without);
	rcu_read_unlock();
}

TEST_F(ip6_route_exc, removal_ageing_and_route_deletion_kill_the_clones)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	struct fib6_info *f = only("2001:db8::", 32);
	struct fib6_lookup_result res = result_of(f);
	// Not a clone, or a clone no table holds.
	struct rt6_info *pcpu = out("2001:db8::9");
	// An ordinary output route is no exception, so removing it is an error and not a silent
	// success.
	EXPECT_EQ(rt6_clone_remove(pcpu), -EINVAL);
	dst_release(&pcpu->dst);
	struct in6_addr d = kfib6_addr("2001:db8::9");
	struct rt6_info *loose = rt6_clone_alloc(&res, &d, nullptr);
	// This one has the form of an exception but was never inserted, so the search comes up empty
	// and the test still has to free it.
	EXPECT_EQ(rt6_clone_remove(loose), -ENOENT);
	dst_release_immediate(&loose->dst);

	// A clone without lifetime goes once unused for the timeout; a learned MTU on time, used or not.
	struct in6_addr idle = kfib6_addr("2001:db8::1"), pmtu = kfib6_addr("2001:db8::2");
	struct rt6_info *c1 = rt6_clone_alloc(&res, &idle, nullptr);
	struct rt6_info *c2 = rt6_clone_alloc(&res, &pmtu, nullptr);
	ASSERT_TRUE(c1 && c2);
	// Has to be set before the MTU is applied, because the expiry is computed at that moment:
	// three ticks from now.
	net->ipv6.ip6_rt_mtu_expires = 3;
	rt6_pmtu_apply(c2, 1400);
	ASSERT_EQ(rt6_exc_insert(c1, &res), 0);
	ASSERT_EQ(rt6_exc_insert(c2, &res), 0);
	c1->dst.last_use = jiffies;
	c2->dst.last_use = jiffies;
	// The first value is the idle timeout in ticks; the second, more, counts the clones that are
	// left after the pass. It is reset for each pass, or the counts would add up.
	struct fib6_gc_args gc = {10, 0};
	rt6_age_exceptions(f, &gc, jiffies);
	EXPECT_EQ(gc.more, 2);
	// Four ticks exceed the lifetime of three but not the idle timeout of ten, so only c2 is due.
	ktest_tick(4);
	// Makes c2 look freshly used, which proves that use does not prolong a learned MTU.
	c2->dst.last_use = jiffies;
	gc = {10, 0};
	rt6_age_exceptions(f, &gc, jiffies);
	EXPECT_EQ(gc.more, 1) << "the learned MTU expired although in use";
	EXPECT_EQ(cache_count(), 1u);
	// Keeps c1 readable after the next pass takes it out of the table.
	ASSERT_TRUE(dst_hold_live(&c1->dst));
	// c1 has been idle for exactly four ticks, and it goes: reaching the timeout is enough.
	gc = {4, 0};
	rt6_age_exceptions(f, &gc, jiffies);
	EXPECT_EQ(gc.more, 0);
	EXPECT_EQ(cache_count(), 0u);
	EXPECT_EQ(rt6_entry_check(&c1->dst, rt6_get_cookie(c1)), nullptr);
	dst_release(&c1->dst);

	// Deleting the route flushes its exceptions; the holder of a clone must look up again.
	net->ipv6.ip6_rt_mtu_expires = 600 * HZ;
	too_big("2001:db8::7", 1400);
	struct rt6_info *held = out("2001:db8::7");
	ASSERT_TRUE(held->route_flags & RTF_CACHE);
	// Taken while the route is alive. The same cookie is tried again after the deletion, so the
	// change in the answer is due to the deletion alone.
	u32 cookie = rt6_get_cookie(held);
	EXPECT_EQ(rt6_entry_check(&held->dst, cookie), &held->dst);
	// f is only borrowed from the tree, so a reference is taken to hand to ip6_del_rt; the test
	// does not drop it afterwards.
	fib6_info_hold(f);
	EXPECT_EQ(ip6_del_rt(net, f, true), 0);
	EXPECT_EQ(cache_count(), 0u);
	EXPECT_EQ(rt6_entry_check(&held->dst, cookie), nullptr);
	dst_release(&held->dst);
}

/* Redirects need a neighbour table: a generic one of 16-byte keys stands in for the IPv6 table. */
struct ip6_route_redirect : ip6_route_exc {
	struct neigh_fixture *fx = nullptr;
	// A private copy of the global stub, in which only the neighbour table is exchanged. It is a
	// member because the global pointer refers to it for the whole test.
	struct ipv6_stub stub = {};
	const struct ipv6_stub *saved = nullptr;
	std::vector<struct netevent_redirect> events;
	struct notifier_block nb = {};

	// Finds the fixture from the embedded notifier block and stores a copy of each redirect event,
	// so that a test can examine it after the call has returned.
	static int on_event(struct notifier_block *nb, unsigned long ev, void *p)
	{
		auto *self = container_of(nb, struct ip6_route_redirect, nb);
		if (ev == NETEVENT_REDIRECT)
			self->events.push_back(*(struct netevent_redirect *)p);
		return NOTIFY_DONE;
	}

	static void SetUpTestSuite()
	{
		ip6_route_exc::SetUpTestSuite();
		// Before the fixture takes the routing-netlink lock.
		neigh_fixture_boot();
	}
	void SetUp() override
	{
		ip6_route_exc::SetUp();
		// The argument is the key length: 16 bytes, the size of an IPv6 address.
		fx = neigh_fixture_start(16);
		// The copy is made and changed before the global pointer is switched, so users of the stub
		// never see it half set up.
		stub = *ipv6_stub;
		stub.nd_tbl = &fx->tbl;
		saved = ipv6_stub;
		ipv6_stub = &stub;
		nb.notifier_call = on_event;
		register_netevent_notifier(&nb);
		// A host that takes redirects.
		a->ipv6_data->cnf.accept_redirects = 1;
		ASSERT_EQ(add_route(request("2001:db8::", 32, a, "fe80::1")), 0);
	}
	void TearDown() override
	{
		// The order matters. The listener goes first; then the routes are deleted and a grace
		// period ends, so what they hold is released before the neighbour entries go. The global
		// stub is put back before the table it named is stopped.
		unregister_netevent_notifier(&nb);
		// A callback result of -1 asks for the route to be deleted, so this clears all routes, and
		// without notifications.
		fib6_clean_all_skip_notify(net, [](struct fib6_info *, void *) { return -1; }, nullptr);
		rcu_test_end_grace_period();
		neigh_ifdown(&fx->tbl, a);
		neigh_ifdown(&fx->tbl, b);
		ipv6_stub = saved;
		neigh_fixture_stop(fx);
		ip6_route_exc::TearDown();
	}

	// Looks on device a only. A found entry carries a reference that the caller must release; null
	// means there is none.
	struct neighbour *neigh(const char *addr)
	{
		struct in6_addr k = kfib6_addr(addr);
		return neigh_lookup(&fx->tbl, &k, a);
	}
	/* A redirect without redirected header from router to us: dest now via target. */
	void redirect(const char *router, const char *target, const char *dest, int lladdr_len = -1)
	{
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		ASSERT_TRUE(skb);
		skb->dev = a;
		// Recorded while the buffer is still empty, so it points at the IPv6 header that is
		// appended next.
		skb_reset_network_header(skb);
		auto *iph = (struct ipv6_header *)skb_put(skb, sizeof(struct ipv6_header));
		memset(iph, 0, sizeof(*iph));
		iph->saddr = kfib6_addr(router);
		iph->daddr = kfib6_addr("fe80::100");
		skb_set_transport_header(skb, (int)sizeof(struct ipv6_header));
		// The fixed part of the message has 40 bytes: type in byte 0, target from byte 8,
		// destination from byte 24. Options follow directly.
		u8 *msg = (u8 *)skb_put(skb, 40);
		memset(msg, 0, 40);
		msg[0] = NDISC_REDIRECT;
		struct in6_addr t = kfib6_addr(target), d = kfib6_addr(dest);
		memcpy(msg + 8, &t, 16);
		memcpy(msg + 24, &d, 16);
		// A negative length means no option. The length field counts units of 8 bytes, so 8 is
		// written as 1 and 16 as 2, while 4 becomes 0, which is malformed. The address starts at
		// byte 2, so byte 7 is its sixth byte.
		if (lladdr_len >= 0) {
			u8 *o = (u8 *)skb_put(skb, (unsigned int)lladdr_len);
			memset(o, 0, (size_t)lladdr_len);
			o[0] = ND_OPT_TARGET_LL_ADDR;
			o[1] = (u8)(lladdr_len / 8);
			o[7] = 0x42;
		}
		ip6_redirect_no_header(skb, net, a->ifindex);
		kfree_skb(skb);
	}
	// Returns the exception for dst under the /32 route, or null. No reference is taken, so the
	// pointer is good only while the exception stays in the table.
	struct rt6_info *clone_for(const char *dst)
	{
		struct fib6_info *f = only("2001:db8::", 32);
		struct fib6_lookup_result res = result_of(f);
		struct in6_addr d = kfib6_addr(dst);
		rcu_read_lock();
		struct rt6_info *c = rt6_exception_lookup(&res, &d, nullptr);
		rcu_read_unlock();
		return c;
	}
};

TEST_F(ip6_route_redirect, the_current_router_moves_a_destination_to_a_new_router)
{
	// The sender is the gateway of the route, which is what entitles it to redirect. The 8-byte
	// option carries a link-layer address of the expected size.
	redirect("fe80::1", "fe80::2", "2001:db8::7", 8);
	struct rt6_info *c = clone_for("2001:db8::7");
	ASSERT_TRUE(c);
	EXPECT_EQ(c->route_flags, RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE);
	EXPECT_TRUE(ipv6_addr_same(&c->gateway_addr, &(const struct in6_addr &)kfib6_addr("fe80::2")));
	struct neighbour *n = neigh("fe80::2");
	ASSERT_TRUE(n);
	EXPECT_TRUE(n->flags & NTF_ROUTER) << "the target is a router";
	EXPECT_EQ(n->ha[5], 0x42) << "its link-layer address came in the option";
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].new_route, &c->dst);
	EXPECT_EQ(events[0].neigh, n);
	neigh_release(n);

	// The new router may redirect again, since it is now our next hop for the destination.
	redirect("fe80::2", "fe80::3", "2001:db8::7");
	c = clone_for("2001:db8::7");
	ASSERT_TRUE(c);
	EXPECT_TRUE(ipv6_addr_same(&c->gateway_addr, &(const struct in6_addr &)kfib6_addr("fe80::3")));
	// The second redirect replaces the clone of the first one; the two do not pile up.
	EXPECT_EQ(cache_count(), 1u);

	// When it stops being a router, gc drops the clone through it.
	n = neigh("fe80::3");
	ASSERT_TRUE(n);
	// The override flag is given without the router flag, which clears the router mark on the
	// entry.
	neigh_update(n, nullptr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE_ISROUTER, 0);
	EXPECT_FALSE(n->flags & NTF_ROUTER);
	neigh_release(n);
	// No time has passed and the timeout is 1000, so age cannot explain the removal; the lost
	// router mark has to.
	struct fib6_gc_args gc = {1000, 0};
	rt6_age_exceptions(only("2001:db8::", 32), &gc, jiffies);
	EXPECT_EQ(cache_count(), 0u);
}

TEST_F(ip6_route_redirect, an_on_link_redirect_makes_a_clone_to_the_destination_itself)
{
	// Target and destination are the same address, which is how a redirect says that the
	// destination is a direct neighbour.
	redirect("fe80::1", "2001:db8::7", "2001:db8::7");
	struct rt6_info *c = clone_for("2001:db8::7");
	ASSERT_TRUE(c);
	// There is no RTF_GATEWAY here, in contrast to a redirect to a router, although the gateway
	// field is filled with the destination itself.
	EXPECT_EQ(c->route_flags, RTF_UP | RTF_DYNAMIC | RTF_CACHE);
	EXPECT_TRUE(ipv6_addr_same(&c->gateway_addr, &c->dst_key.addr));
	struct neighbour *n = neigh("2001:db8::7");
	ASSERT_TRUE(n);
	EXPECT_FALSE(n->flags & NTF_ROUTER);
	neigh_release(n);
}

TEST_F(ip6_route_redirect, redirects_that_must_be_ignored_touch_nothing)
{
	// Each case departs in one respect from a redirect that would be accepted. opt is the option
	// length passed to redirect(), with -1 for no option.
	struct {
		const char *what;
		const char *router, *target, *dest;
		int opt;
		int accept, forwarding;
	} cases[] = {
		{"not our router", "fe80::99", "fe80::2", "2001:db8::7", -1, 1, 0},
		{"target neither on-link nor link-local", "fe80::1", "2001:db8::2", "2001:db8::7", -1, 1, 0},
		{"multicast destination", "fe80::1", "fe80::2", "ff05::1", -1, 1, 0},
		{"accept_redirects 0", "fe80::1", "fe80::2", "2001:db8::7", -1, 0, 0},
		{"a router", "fe80::1", "fe80::2", "2001:db8::7", -1, 1, 1},
		{"link-layer option of the wrong size", "fe80::1", "fe80::2", "2001:db8::7", 16, 1, 0},
		{"malformed options", "fe80::1", "fe80::2", "2001:db8::7", 4, 1, 0},
		{"no route at all", "fe80::1", "fe80::2", "2001:db9::7", -1, 1, 0},
	};
	for (auto &c : cases) {
		// Both settings are written on every pass, so no case inherits them from the one before.
		a->ipv6_data->cnf.accept_redirects = c.accept;
		a->ipv6_data->cnf.forwarding = c.forwarding;
		redirect(c.router, c.target, c.dest, c.opt);
		EXPECT_EQ(cache_count(), 0u) << c.what;
		// A neighbour entry for the target would show that the message was acted on before it was
		// rejected, even where no clone was made.
		struct neighbour *n = neigh(c.target);
		EXPECT_EQ(n, nullptr) << c.what << ": the target's entry was touched";
		// The expectation above does not end the test, so an entry found against it still has to
		// be released.
		if (n)
			neigh_release(n);
		// The list is not cleared between cases, so an event from one case makes the later ones
		// fail too; the first failure names the cause.
		EXPECT_TRUE(events.empty()) << c.what;
	}
	a->ipv6_data->cnf.forwarding = 0;
}

} // namespace
