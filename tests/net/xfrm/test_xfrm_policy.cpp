// The policy database: insertion order and replacement, lookups by
// selector and index, flush and walk, index generation, table growth and
// the lifetime timer, on namespaces the real IPsec set-up prepared.
#include "xfrm_fixture.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <net/dst_ops.h>

namespace {

const __be32 A = xt_ip4(10, 0, 0, 1), B = xt_ip4(10, 0, 0, 2);

// An exact IPv4 selector (both /32) for ports that tell policies apart.
xt_pol exact(u32 prio, __be16 sport = 0, __be32 d = A)
{
	xt_pol p;
	p.daddr = d;
	p.plen_d = 32;
	p.saddr = B;
	p.plen_s = 32;
	p.priority = prio;
	p.sport = sport;
	// Port 0 leaves the mask at 0, which matches any source port. Policies that differ only in
	// port share addresses and therefore a bucket, yet do not replace each other.
	p.sport_mask = sport ? 0xffff : 0;
	return p;
}

// Uses any_member's selector only to find the bucket, then returns everything chained there in
// chain order. The selector's prefixes must reach the table's thresholds, since
// xfrm_policy_hash_bysel() gives null for shorter ones.
std::vector<struct xfrm_policy *> chain_of(struct net_namespace *net, struct xfrm_policy *any_member, int dir)
{
	std::vector<struct xfrm_policy *> v;
	struct hlist_head *h = xfrm_policy_hash_bysel(net, &any_member->selector, any_member->family, dir);
	struct xfrm_policy *p;
	hlist_for_each_entry(p, h, bydst)
		v.push_back(p);
	return v;
}

// Key manager callbacks that note each policy event as a pair of event and data. The log is static
// because the callbacks receive no object of their own, so each test using it clears it first.
struct km_recorder {
	static xt_km_log log;
	static int notify_policy(struct xfrm_policy *, int, const struct km_event *c)
	{
		log.policy_events.push_back({c->event, c->data});
		return 0;
	}
	static int acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *) { return -EINVAL; }
	static struct xfrm_policy *compile(struct sock *, int, u8 *, int, int *dir)
	{
		*dir = -EINVAL;
		return nullptr;
	}
};
xt_km_log km_recorder::log;

struct xfrm_mgr recorder_km = {
	.list = LIST_HEAD_INIT(recorder_km.list),
	.notify = nullptr,
	.acquire = km_recorder::acquire,
	.compile_policy = km_recorder::compile,
	.new_mapping = nullptr,
	.notify_policy = km_recorder::notify_policy,
	.report = nullptr,
	.reserved = nullptr,
	.is_alive = nullptr,
};

} // namespace

TEST_F(xfrm_test, a_fresh_namespace_has_eight_buckets_default_thresholds_and_accepts)
{
	for (int d = 0; d < 3; d++) {
		// The mask is the bucket count less one, so 7 stands for eight buckets.
		EXPECT_EQ(net->xfrm.exact[d].hmask, 7u);
		EXPECT_EQ(net->xfrm.exact[d].dbits4, 32);
		EXPECT_EQ(net->xfrm.exact[d].sbits4, 32);
		EXPECT_EQ(net->xfrm.exact[d].dbits6, 128);
		EXPECT_EQ(net->xfrm.exact[d].sbits6, 128);
		EXPECT_EQ(net->xfrm.policy_default[d], XFRM_USERPOLICY_ACCEPT);
	}
	EXPECT_EQ(net->xfrm.index_hmask, 7u);
	struct xfrm_spd_info info;
	xfrm_spd_getinfo(net, &info);
	EXPECT_EQ(info.index_mask, 7u);
	EXPECT_EQ(info.hash_max, 1048576u);
}

TEST_F(xfrm_test, an_identical_insert_replaces_taking_index_and_held_packets)
{
	struct xfrm_policy *old = add(exact(10));
	// The replacement takes old out of the database; this extra reference lets the test still read
	// it afterwards.
	xfrm_pol_hold(old);
	u32 index = old->index;
	skb_queue_tail(&old->holdq.hold_queue, alloc_skb(64, GFP_KERNEL));

	struct xfrm_policy *repl = add(exact(20));
	EXPECT_EQ(repl->index, index);
	EXPECT_EQ(skb_queue_len(&repl->holdq.hold_queue), 1u);
	EXPECT_EQ(skb_queue_len(&old->holdq.hold_queue), 0u);
	EXPECT_TRUE(old->walk.dead);
	EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 1u);
	EXPECT_EQ(chain_of(net, repl, 1), std::vector<struct xfrm_policy *>{repl});
	xfrm_pol_put(old);

	// With excl the same insertion is refused and nothing moves.
	struct xfrm_policy *third = xt_make(net, exact(5));
	EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, third, 1), -EEXIST);
	EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 1u);
	EXPECT_TRUE(list_empty(&third->walk.all));
	EXPECT_EQ(chain_of(net, repl, 1), std::vector<struct xfrm_policy *>{repl});
	// third never got into the database, so nothing marked it dead. Destroying a policy that is
	// not dead is fatal, hence the flag is set by hand before the last put.
	third->walk.dead = 1;
	xfrm_pol_put(third);
	// Different marks or if_id are different policies.
	xt_pol m = exact(20);
	m.mark_m = 1;
	add(m);
	xt_pol i = exact(20);
	i.if_id = 3;
	add(i);
	EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 3u);
}

TEST_F(xfrm_test, chains_ascend_by_priority_older_first_offload_at_the_head)
{
	struct xfrm_policy *p1 = add(exact(5, 1));
	struct xfrm_policy *p2 = add(exact(5, 2));
	struct xfrm_policy *p3 = add(exact(3, 3));
	struct xfrm_policy *p4 = add(exact(7, 4));
	xt_pol off = exact(9, 5);
	off.offload = true;
	struct xfrm_policy *p5 = add(off);
	struct xfrm_policy *p6 = add(exact(5, 6));
	// p5 leads despite having the largest priority value, 9, because it is offloaded. The rest
	// ascend 3, 5, 5, 5, 7, and the three equal ones keep their order of insertion.
	EXPECT_EQ(chain_of(net, p1, 1), (std::vector<struct xfrm_policy *>{p5, p3, p1, p2, p6, p4}));
	// A replacing insertion with a larger priority moves behind its equals.
	struct xfrm_policy *p1b = add(exact(6, 1));
	EXPECT_EQ(chain_of(net, p1b, 1), (std::vector<struct xfrm_policy *>{p5, p3, p2, p6, p1b, p4}));
	// A replacing insertion with a smaller priority stops at the old one.
	struct xfrm_policy *p4b = add(exact(4, 4));
	// The priorities now read 9 (offloaded), 3, 4, 5, 5, 6.
	EXPECT_EQ(chain_of(net, p4b, 1), (std::vector<struct xfrm_policy *>{p5, p3, p4b, p2, p6, p1b}));
}

TEST_F(xfrm_test, index_generation_carries_the_direction_and_avoids_used_values)
{
	struct xfrm_policy *out = add(exact(1), XFRM_POLICY_OUT);
	// The low three bits of an index are the direction, and generated values advance in steps of
	// eight: 0 + 1 for outbound here, then 8 + 0 for inbound.
	EXPECT_EQ(out->index, 1u);
	struct xfrm_policy *in = add(exact(1), XFRM_POLICY_IN);
	EXPECT_EQ(in->index, 8u);
	// A requested index in use is replaced by a generated one.
	xt_pol again = exact(1, 9);
	again.index = 8;
	struct xfrm_policy *p = add(again, XFRM_POLICY_IN);
	// 8 is taken by the first inbound policy, so the next step, 16 + 0, is used instead of failing
	// the insertion.
	EXPECT_EQ(p->index, 16u);
	xt_pol free_one = exact(1, 10);
	// The low three bits of 0x1230 are 0, which agrees with the inbound direction, and nobody
	// holds it, so it is kept as asked.
	free_one.index = 0x1230;
	EXPECT_EQ(add(free_one, XFRM_POLICY_IN)->index, 0x1230u);
}

TEST_F(xfrm_test, a_fresh_namespace_generates_eight_first_for_inbound)
{
	// Step 0 with direction 0 would give index 0, which is not handed out, so inbound begins at 8.
	// The forward policy then gets 8 + 2 = 10.
	EXPECT_EQ(add(exact(1), XFRM_POLICY_IN)->index, 8u);
	EXPECT_EQ(add(exact(1), XFRM_POLICY_FWD)->index, 10u);
}

TEST_F(xfrm_test, lookup_by_index_and_by_selector)
{
	struct xfrm_policy *p = add(exact(1));
	struct xfrm_mark mark = {0, 0};
	// A value no call here returns, so that a missing write to err would be noticed.
	int err = 7;

	// Another direction's low bits: refused without a search.
	EXPECT_EQ(xfrm_policy_byid(net, &mark, 0, 0, XFRM_POLICY_IN, p->index, 0, &err), nullptr);
	EXPECT_EQ(err, -ENOENT);
	struct xfrm_policy *q = xfrm_policy_byid(net, &mark, 0, 0, XFRM_POLICY_OUT, p->index, 0, &err);
	EXPECT_EQ(q, p);
	EXPECT_EQ(err, 0);
	xfrm_pol_put(q);
	struct xfrm_mark other = {0, 1};
	// Mark, type and if_id must each equal the policy's own. These three calls change one of them
	// at a time, and each change alone hides the policy.
	EXPECT_EQ(xfrm_policy_byid(net, &other, 0, 0, XFRM_POLICY_OUT, p->index, 0, &err), nullptr);
	EXPECT_EQ(xfrm_policy_byid(net, &mark, 0, 1, XFRM_POLICY_OUT, p->index, 0, &err), nullptr);
	EXPECT_EQ(xfrm_policy_byid(net, &mark, 1, 0, XFRM_POLICY_OUT, p->index, 0, &err), nullptr);

	// Copied because p may be freed by the put that follows its deletion, while the selector is
	// needed for the later lookups.
	struct xfrm_selector sel = p->selector;
	q = xfrm_policy_bysel_ctx(net, &mark, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, 1, &err);
	ASSERT_EQ(q, p);
	// A lookup with the delete flag returns the policy already dead and out of the count, together
	// with a reference the caller must put.
	EXPECT_TRUE(q->walk.dead);
	EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
	xfrm_pol_put(q);
	EXPECT_EQ(xfrm_policy_bysel_ctx(net, &mark, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, 0, &err), nullptr);
	// Not finding a selector leaves err at 0, unlike the lookup by index, which reports -ENOENT.
	EXPECT_EQ(err, 0);
	EXPECT_EQ(xfrm_policy_bysel_ctx(net, &mark, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, 1, &err), nullptr)
		<< "deleting what is not there";

	// Inexact selectors are found through their bin; deletion prunes it.
	xt_pol wide;
	wide.daddr = xt_ip4(10, 1, 0, 0);
	wide.plen_d = 16;
	struct xfrm_policy *w = add(wide);
	sel = w->selector;
	q = xfrm_policy_bysel_ctx(net, &mark, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, 1, &err);
	EXPECT_EQ(q, w);
	if (q)
		xfrm_pol_put(q);
	// The arguments after the namespace are type, family, direction and if_id. The last policy
	// leaving the bin takes the bin with it, so both this lookup and the namespace's list come up
	// empty.
	EXPECT_EQ(xfrm_policy_bin_lookup(net, 0, 2, XFRM_POLICY_OUT, 0), nullptr);
	EXPECT_TRUE(list_empty(&net->xfrm.bins));
}

TEST_F(xfrm_test, flush_removes_main_policies_of_the_type_and_keeps_socket_ones)
{
	// A flush that finds nothing to remove says -ESRCH rather than 0.
	EXPECT_EQ(xfrm_policy_flush(net, 0, true), -ESRCH);
	add(exact(1));
	add(exact(2, 7), XFRM_POLICY_IN);
	xt_pol sub = exact(3, 8);
	struct xfrm_policy *s = xt_make(net, sub);
	s->type = XFRM_POLICY_TYPE_SUB;
	ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, s, 0), 0);
	xfrm_pol_put(s);

	// A socket policy: linked only, as the socket side does.
	struct xfrm_policy *sk = xt_make(net, exact(1));
	spin_lock_bh(&net->xfrm.policy_lock);
	// Socket policies use the directions from 3 upward, so 3 + XFRM_POLICY_OUT is the outbound
	// one. Index generation and linking happen under one hold of policy_lock, so that nobody can
	// take the index in between.
	sk->index = xfrm_policy_gen_index(net, 3 + XFRM_POLICY_OUT, 0);
	xfrm_policy_link(sk, 3 + XFRM_POLICY_OUT);
	spin_unlock_bh(&net->xfrm.policy_lock);
	// This gives up the creator's reference. The link holds one of its own, which keeps sk
	// readable below.
	xfrm_pol_put(sk);

	EXPECT_EQ(xfrm_policy_flush(net, 0, true), 0);
	EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 1u) << "the sub-type policy stays";
	EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_IN], 0u);
	EXPECT_EQ(net->xfrm.policy_count[3 + XFRM_POLICY_OUT], 1u);
	EXPECT_FALSE(sk->walk.dead);
	// Only the sub-type and the socket policy are left, and neither counts for a flush of main
	// policies.
	EXPECT_EQ(xfrm_policy_flush(net, 0, true), -ESRCH);
	EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, true), 0);
	EXPECT_EQ(xfrm_policy_delete(sk, 3 + XFRM_POLICY_OUT), 0);
	EXPECT_EQ(xfrm_policy_delete(sk, 3 + XFRM_POLICY_OUT), -ENOENT);
}

namespace {
// What walk_cb() has been given, in order, with refuse naming a policy it should turn down once.
struct walk_log {
	std::vector<struct xfrm_policy *> seen;
	std::vector<int> dirs;
	struct xfrm_policy *refuse = nullptr;
};
int walk_cb(struct xfrm_policy *p, int dir, int, void *data)
{
	auto *w = (walk_log *)data;
	if (p == w->refuse) {
		// Cleared so that the resumed walk gets past this policy. A refused policy is not logged,
		// and the error makes the walk stop and park there.
		w->refuse = nullptr;
		return -EMSGSIZE;
	}
	w->seen.push_back(p);
	w->dirs.push_back(dir);
	return 0;
}
} // namespace

TEST_F(xfrm_test, walks_deliver_newest_first_and_resume_at_the_refused_policy)
{
	struct xfrm_policy_walk walk;
	walk_log log;

	// Type 2 is neither main nor sub-type, so the walk is rejected before it looks for policies.
	xfrm_policy_walk_init(&walk, 2);
	EXPECT_EQ(xfrm_policy_walk(net, &walk, walk_cb, &log), -EINVAL);
	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
	EXPECT_EQ(xfrm_policy_walk(net, &walk, walk_cb, &log), -ENOENT);

	struct xfrm_policy *p1 = add(exact(1, 1));
	struct xfrm_policy *p2 = add(exact(1, 2), XFRM_POLICY_IN);
	struct xfrm_policy *p3 = add(exact(1, 3));
	xfrm_policy_walk_init(&walk, 0);
	log.refuse = p2;
	EXPECT_EQ(xfrm_policy_walk(net, &walk, walk_cb, &log), -EMSGSIZE);
	EXPECT_EQ(log.seen, std::vector<struct xfrm_policy *>{p3});
	// seq counts policies delivered so far: p3 went through and p2 was refused.
	EXPECT_EQ(walk.seq, 1u);
	// A policy added meanwhile lands at the head, before the parked entry.
	add(exact(1, 4));
	EXPECT_EQ(xfrm_policy_walk(net, &walk, walk_cb, &log), 0);
	EXPECT_EQ(log.seen, (std::vector<struct xfrm_policy *>{p3, p2, p1}));
	// Directions follow the policies: p3 outbound, p2 inbound, p1 outbound. The policy added
	// during the pause is not delivered, because it sits ahead of the place where the walk
	// resumes.
	EXPECT_EQ(log.dirs, (std::vector<int>{1, 0, 1}));
	EXPECT_EQ(xfrm_policy_walk(net, &walk, walk_cb, &log), 0) << "finished";
	EXPECT_EQ(log.seen.size(), 3u);
	xfrm_policy_walk_done(&walk, net);

	// A filter skips other types; one that finds nothing is -ENOENT.
	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_SUB);
	EXPECT_EQ(xfrm_policy_walk(net, &walk, walk_cb, &log), -ENOENT);
	// A parked walk is taken out by walk_done.
	xfrm_policy_walk_init(&walk, 0);
	// p1 is the oldest policy and so comes last, which leaves the walk parked near the end of the
	// list.
	log.refuse = p1;
	log.seen.clear();
	EXPECT_EQ(xfrm_policy_walk(net, &walk, walk_cb, &log), -EMSGSIZE);
	EXPECT_FALSE(list_empty(&walk.walk.all));
	// A parked walk is linked into the namespace's list through an entry inside this stack
	// variable, so it must be taken out before the variable goes away.
	xfrm_policy_walk_done(&walk, net);
	EXPECT_EQ(xfrm_policy_flush(net, 0, true), 0);
}

TEST_F(xfrm_test, tables_grow_once_a_direction_holds_more_policies_than_its_mask)
{
	std::vector<struct xfrm_policy *> v;
	for (unsigned i = 0; i < 7; i++)
		v.push_back(add(exact(1, 0, xt_ip4(10, 9, 0, i))));
	// Growth is done by queued work, so the masks change only once this has run.
	ktest_run_work();
	EXPECT_EQ(net->xfrm.exact[XFRM_POLICY_OUT].hmask, 7u) << "7 policies fit 8 buckets";
	v.push_back(add(exact(1, 0, xt_ip4(10, 9, 0, 7))));
	ktest_run_work();
	// The eighth policy makes the count 8, more than the mask 7, and the table doubles to 16
	// buckets. The inbound table, holding nothing, stays as it was, while the index table grows
	// with the total.
	EXPECT_EQ(net->xfrm.exact[XFRM_POLICY_OUT].hmask, 15u);
	EXPECT_EQ(net->xfrm.exact[XFRM_POLICY_IN].hmask, 7u);
	EXPECT_EQ(net->xfrm.index_hmask, 15u);
	v.push_back(add(exact(1, 0, xt_ip4(10, 9, 0, 8))));
	ktest_run_work();
	EXPECT_EQ(net->xfrm.exact[XFRM_POLICY_OUT].hmask, 15u);
	struct xfrm_mark mark = {0, 0};
	// Growing relinks every policy in both tables, so each one is looked up by flow and by index
	// to show that none was lost.
	for (unsigned i = 0; i < v.size(); i++) {
		struct flowi fl = xt_flow4(B, xt_ip4(10, 9, 0, i));
		EXPECT_EQ(lookup(fl), v[i]) << i;
		int err;
		struct xfrm_policy *q = xfrm_policy_byid(net, &mark, 0, 0, 1, v[i]->index, 0, &err);
		EXPECT_EQ(q, v[i]);
		if (q)
			xfrm_pol_put(q);
	}
}

TEST_F(xfrm_test, a_directions_table_stops_growing_at_a_million_buckets)
{
	// Policies without prefixes stay out of the exact table, so only its recorded size is played with.
	struct xfrm_policy_exact_table *t = &net->xfrm.exact[XFRM_POLICY_OUT];
	unsigned int hmask = t->hmask;
	// 524287 is the mask of 2^19 buckets, which may still double to 2^20. 1048575 is the mask of
	// 2^20 buckets, the limit, so no work may be queued for it.
	for (unsigned int mask : {524287u, 1048575u}) {
		unsigned int count = net->xfrm.policy_count[XFRM_POLICY_OUT];
		// Larger than either mask, so the count always asks for growth and only the size limit can
		// prevent it.
		net->xfrm.policy_count[XFRM_POLICY_OUT] = 2000000;
		t->hmask = mask;
		xt_pol d;
		d.priority = 1;
		// A different port in each round, or the second policy would replace the first and the
		// count would not rise by one.
		d.sport = htons(mask == 524287u ? 1 : 2);
		d.sport_mask = 0xffff;
		add(d);
		EXPECT_EQ(work_pending(&net->xfrm.resize_work), mask == 524287u) << mask + 1 << " buckets";
		// The work must not run while hmask claims more buckets than the table really has, so it
		// is cancelled before the true mask is restored.
		cancel_work_sync(&net->xfrm.resize_work);
		t->hmask = hmask;
		// The saved count predates the insertion, so the new policy is added to it.
		net->xfrm.policy_count[XFRM_POLICY_OUT] = count + 1;
	}
}

TEST_F(xfrm_test, growth_keeps_the_priority_order_of_a_chain)
{
	// Eight policies in one bucket (same addresses), then growth.
	std::vector<struct xfrm_policy *> v;
	// Priorities run from 8 down to 1, so each insertion goes to the head and the expected chain
	// is v reversed. Growth has to keep that order while moving the entries over.
	for (unsigned i = 0; i < 8; i++)
		v.push_back(add(exact(8 - i, (__be16)(i + 1))));
	ktest_run_work();
	ASSERT_EQ(net->xfrm.exact[XFRM_POLICY_OUT].hmask, 15u);
	std::vector<struct xfrm_policy *> want(v.rbegin(), v.rend());
	EXPECT_EQ(chain_of(net, v[0], 1), want);
}

TEST_F(xfrm_test, a_soft_add_limit_is_reported_every_thirty_seconds)
{
	xfrm_register_km(&recorder_km);
	km_recorder::log = {};
	xt_pol d = exact(1);
	struct xfrm_policy *p = xt_make(net, d);
	// Limits are set before insertion, which is why the policy is made and inserted by hand
	// instead of through add().
	p->lft.soft_add_expires_seconds = 5;
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	xfrm_pol_put(p);

	ktest_tick(4 * HZ);
	EXPECT_TRUE(km_recorder::log.policy_events.empty());
	// Six seconds after adding, the 5-second limit has passed and been reported once. The data
	// value 0 marks a soft expiry, after which the policy stays in use.
	ktest_tick(2 * HZ);
	ASSERT_EQ(km_recorder::log.policy_events.size(), 1u);
	EXPECT_EQ(km_recorder::log.policy_events[0], (std::pair<u32, u32>{XFRM_MSG_POLEXPIRE, 0}));
	// At 34 seconds the next report, due about 30 seconds after the first, is still ahead; at 36
	// seconds it has come.
	ktest_tick(28 * HZ);
	EXPECT_EQ(km_recorder::log.policy_events.size(), 1u);
	ktest_tick(2 * HZ);
	EXPECT_EQ(km_recorder::log.policy_events.size(), 2u);
	EXPECT_FALSE(p->walk.dead);
	EXPECT_EQ(xfrm_policy_delete(p, 1), 0);
	xfrm_unregister_km(&recorder_km);
}

TEST_F(xfrm_test, an_unused_policy_with_a_hard_use_limit_goes_that_long_after_adding)
{
	xfrm_register_km(&recorder_km);
	km_recorder::log = {};
	struct xfrm_policy *p = xt_make(net, exact(1));
	p->lft.hard_use_expires_seconds = 10;
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	xfrm_pol_hold(p);
	xfrm_pol_put(p);

	ktest_tick(9 * HZ);
	EXPECT_FALSE(p->walk.dead);
	ktest_tick(2 * HZ);
	// The test's own reference keeps p readable after expiry has removed it at about 10 seconds.
	EXPECT_TRUE(p->walk.dead);
	EXPECT_EQ(net->xfrm.policy_count[1], 0u);
	EXPECT_EQ(km_recorder::log.policy_events,
		  (std::vector<std::pair<u32, u32>>{{XFRM_MSG_POLEXPIRE, 1}}));
	xfrm_pol_put(p);

	// Taken out by someone else before expiry: no hard report.
	km_recorder::log = {};
	p = xt_make(net, exact(1));
	p->lft.hard_add_expires_seconds = 3;
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	spin_lock_bh(&net->xfrm.policy_lock);
	// Unlinking takes the policy out of the database but leaves its timer running. When the timer
	// fires it finds nothing to delete and so reports nothing; the kill comes only afterwards.
	EXPECT_EQ(xfrm_policy_unlink(p, 1), p);
	spin_unlock_bh(&net->xfrm.policy_lock);
	ktest_tick(4 * HZ);
	EXPECT_TRUE(km_recorder::log.policy_events.empty());
	xfrm_policy_kill(p);
	xfrm_pol_put(p);
	xfrm_unregister_km(&recorder_km);
}

TEST_F(xfrm_test, a_used_policy_counts_its_use_limit_from_first_use)
{
	struct xfrm_policy *p = xt_make(net, exact(1));
	p->lft.hard_use_expires_seconds = 10;
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	xfrm_pol_put(p);
	ktest_tick(5 * HZ);
	// Marks first use at 5 seconds, which moves the end from 10 to 15 seconds after adding. The
	// check at 12 seconds therefore finds the policy alive, and the one at 17 finds it gone.
	p->curlft.use_time = (u64)ktime_get_real_seconds();
	ktest_tick(7 * HZ);
	EXPECT_FALSE(p->walk.dead) << "10 s after use, not after adding";
	ktest_tick(5 * HZ);
	// The test gave up its reference after insertion, so p may be freed by now and only the count
	// can be checked.
	EXPECT_EQ(net->xfrm.policy_count[1], 0u);
}

namespace {
struct dst_entry *own_check(struct dst_entry *d, u32) { return d; }
u32 own_mtu(const struct dst_entry *) { return 1234; }
// Fails with an error that differs from the one for a missing family, so a caller can tell that
// this function was reached.
struct dst_entry *fixture_lookup(const struct xfrm_dst_lookup_params *) { return (struct dst_entry *)ERR_PTR(-ENETUNREACH); }
} // namespace

TEST_F(xfrm_test, family_operations_fill_only_empty_route_operations)
{
	ktest_expect_warning("net/xfrm/xfrm_policy.cpp:");
	struct dst_ops ops = {};
	ops.check = own_check;
	struct xfrm_policy_afinfo af = {};
	af.dst_ops = &ops;
	af.dst_lookup = fixture_lookup;
	struct xfrm_dst_lookup_params params = {};

	EXPECT_EQ(PTR_ERR(__xfrm_dst_lookup(10, &params)), -EAFNOSUPPORT) << "IPv6 never registered here";
	// Family 10 has a slot with nothing in it and family 11 lies past the table; a lookup answers
	// both alike. Registering for 11, in contrast, also warns.
	EXPECT_EQ(PTR_ERR(__xfrm_dst_lookup(11, &params)), -EAFNOSUPPORT);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(xfrm_policy_register_afinfo(&af, 11), -EAFNOSUPPORT);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	ASSERT_EQ(xfrm_policy_register_afinfo(&af, 10), 0);
	EXPECT_EQ(xfrm_policy_register_afinfo(&af, 10), -EEXIST);
	// Registration keeps the check function supplied by the family and fills in the operations
	// that were null.
	EXPECT_EQ(ops.check, own_check);
	EXPECT_NE(ops.kmem_cachep, nullptr);
	EXPECT_NE(ops.mtu, nullptr);
	EXPECT_NE(ops.default_advmss, nullptr);
	EXPECT_NE(ops.negative_advice, nullptr);
	EXPECT_NE(ops.link_failure, nullptr);
	EXPECT_NE(ops.neigh_lookup, nullptr);
	EXPECT_NE(ops.confirm_neigh, nullptr);
	EXPECT_EQ(PTR_ERR(__xfrm_dst_lookup(10, &params)), -ENETUNREACH);
	rcu_read_lock();
	EXPECT_EQ(xfrm_policy_get_afinfo(10), &af);
	EXPECT_EQ(xfrm_policy_get_afinfo(11), nullptr) << "past the last family slot";
	rcu_read_unlock();
	// Remembered to show that unregistering leaves these two filled in.
	auto mtu = ops.mtu;
	auto neigh = ops.neigh_lookup;

	xfrm_policy_unregister_afinfo(&af);
	EXPECT_EQ(PTR_ERR(__xfrm_dst_lookup(10, &params)), -EAFNOSUPPORT);
	// Unregistering clears check, negative_advice, link_failure and kmem_cachep, even though check
	// was the family's own. The other operations stay set.
	EXPECT_EQ(ops.check, nullptr);
	EXPECT_EQ(ops.negative_advice, nullptr);
	EXPECT_EQ(ops.link_failure, nullptr);
	EXPECT_EQ(ops.kmem_cachep, nullptr);
	EXPECT_EQ(ops.mtu, mtu);
	EXPECT_EQ(ops.neigh_lookup, neigh);
	EXPECT_NE(ops.confirm_neigh, nullptr);
	EXPECT_NE(ops.default_advmss, nullptr);

	// A family's own MTU survives registration too.
	struct dst_ops ops2 = {};
	ops2.mtu = own_mtu;
	struct xfrm_policy_afinfo af2 = {};
	af2.dst_ops = &ops2;
	af2.dst_lookup = fixture_lookup;
	ASSERT_EQ(xfrm_policy_register_afinfo(&af2, 2), 0);
	EXPECT_EQ(ops2.mtu, own_mtu);
	EXPECT_NE(ops2.check, nullptr);
	xfrm_policy_unregister_afinfo(&af2);
}

TEST_F(xfrm_test, insertion_makes_cached_ipv4_routes_stale)
{
	int before = atomic_read(&net->ipv4.rt_genid);
	add(exact(1));
	// Cached routes carry the generation they were made under, so raising the counter makes them
	// all out of date at once.
	EXPECT_EQ(atomic_read(&net->ipv4.rt_genid), before + 1);
	xt_pol six = exact(1);
	six.family = 10;
	add(six);
	EXPECT_EQ(atomic_read(&net->ipv4.rt_genid), before + 1) << "an IPv6 policy leaves IPv4 routes";
}

namespace {
// lookup3's final mix and hashword, written out independently of the kernel's.
u32 rol(u32 x, int k) { return (x << k) | (x >> (32 - k)); }
void final_mix(u32 &a, u32 &b, u32 &c)
{
	c ^= b; c -= rol(b, 14);
	a ^= c; a -= rol(c, 11);
	b ^= a; b -= rol(a, 25);
	c ^= b; c -= rol(b, 16);
	a ^= c; a -= rol(c, 4);
	b ^= a; b -= rol(a, 14);
	c ^= b; c -= rol(b, 24);
}
u32 hashword(const u32 *k, unsigned n, u32 init)
{
	u32 a, b, c;
	// The starting value mixes in the key's length in bytes, n * 4, and the caller's initial
	// value.
	a = b = c = 0xdeadbeef + (n << 2) + init;
	// The last one to three words are left for the switch, so four words take one round here and
	// then case 1. With n = 0 neither part runs and the starting value comes back unmixed.
	while (n > 3) {
		a += k[0]; b += k[1]; c += k[2];
		a -= c; a ^= rol(c, 4); c += b;
		b -= a; b ^= rol(a, 6); a += c;
		c -= b; c ^= rol(b, 8); b += a;
		a -= c; a ^= rol(c, 16); c += b;
		b -= a; b ^= rol(a, 19); a += c;
		c -= b; c ^= rol(b, 4); b += a;
		n -= 3; k += 3;
	}
	switch (n) {
	case 3: c += k[2]; fallthrough;
	case 2: b += k[1]; fallthrough;
	case 1: a += k[0]; final_mix(a, b, c); break;
	}
	return c;
}
// Brings the upper half of the hash into the low bits, since the mask would otherwise drop it.
u32 fold(u32 h, u32 mask) { return (h ^ (h >> 16)) & mask; }
} // namespace

TEST_F(xfrm_test, exact_buckets_follow_the_selector_hash)
{
	xt_pol d = exact(1);
	d.daddr = xt_ip4(192, 0, 2, 77);
	d.saddr = xt_ip4(198, 51, 100, 9);
	struct xfrm_policy *p = add(d);
	u32 s = 0xdeadbef7, a = 0xc000024d + s, b = 0xc6336409 + s, c = s;
	final_mix(a, b, c);
	// Subtracting the table's start turns the returned bucket pointer into a bucket number.
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &p->selector, 2, 1) - net->xfrm.exact[1].table, (long)fold(c, 7));

	// Shorter thresholds mask the addresses first.
	net->xfrm.exact[2].dbits4 = 24;
	net->xfrm.exact[2].sbits4 = 0;
	struct xfrm_selector sel = p->selector;
	a = 0xc0000200 + s, b = s, c = s;
	final_mix(a, b, c);
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &sel, 2, 2) - net->xfrm.exact[2].table, (long)fold(c, 7));
	sel.prefixlen_d = 23;
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &sel, 2, 2), nullptr) << "below the destination threshold";
	sel.prefixlen_d = 24;
	// A prefix length equal to the threshold still qualifies, even 0 against 0.
	sel.prefixlen_s = 0;
	EXPECT_NE(xfrm_policy_hash_bysel(net, &sel, 2, 2), nullptr);
	net->xfrm.exact[2].sbits4 = 1;
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &sel, 2, 2), nullptr) << "below the source threshold";
	net->xfrm.exact[2].dbits4 = 32;
	net->xfrm.exact[2].sbits4 = 32;

	// IPv6: whole words hashed with the masked next word as initial value.
	struct xfrm_selector s6 = {};
	s6.family = 10;
	const u32 dw[4] = {0x20010db8, 0x12345678, 0x9abcdef0, 0x0fedcba9};
	const u32 sw[4] = {0xfe800000, 0, 0x02000000, 0x00000001};
	for (int i = 0; i < 4; i++) {
		s6.daddr.a6[i] = cpu_to_be32(dw[i]);
		s6.saddr.a6[i] = cpu_to_be32(sw[i]);
	}
	s6.prefixlen_d = 128;
	s6.prefixlen_s = 128;
	// Destination and source are hashed separately and combined by exclusive or.
	u32 h = hashword(dw, 4, 0) ^ hashword(sw, 4, 0);
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &s6, 10, 0) - net->xfrm.exact[0].table, (long)fold(h, 7));
	net->xfrm.exact[0].dbits6 = 40;
	net->xfrm.exact[0].sbits6 = 64;
	// 40 bits are one whole word and 8 bits of the next, where 0x12345678 masks to 0x12000000. 64
	// bits are exactly two words, so nothing remains and the initial value is 0.
	h = hashword(dw, 1, 0x12000000) ^ hashword(sw, 2, 0);
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &s6, 10, 0) - net->xfrm.exact[0].table, (long)fold(h, 7));
	net->xfrm.exact[0].dbits6 = 0;
	net->xfrm.exact[0].sbits6 = 31;
	// Neither side has a whole word, so each hash is just its starting value: 0xdeadbeef for 0
	// bits, and the same plus the first source word cut to 31 bits.
	h = (0xdeadbeef + 0) ^ (0xdeadbeef + (0xfe800000 & 0xfffffffe));
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &s6, 10, 0) - net->xfrm.exact[0].table, (long)fold(h, 7));
	net->xfrm.exact[0].dbits6 = 128;
	net->xfrm.exact[0].sbits6 = 128;
	// Other families share bucket 0.
	struct xfrm_selector s0 = {};
	EXPECT_EQ(xfrm_policy_hash_bysel(net, &s0, 0, 0), net->xfrm.exact[0].table);
}

TEST_F(xfrm_test, the_lifetime_timer_caps_far_deadlines)
{
	struct xfrm_policy *p = xt_make(net, exact(1));
	// The added second is used up by the timer's first run, which leaves 21474836 seconds to wait.
	// From that value on the wait is capped at 0x7ffffffe ticks instead of being multiplied out.
	p->lft.hard_add_expires_seconds = 21474836 + 1;
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	// The wheel runs a timer a second ahead up to 8 ticks late.
	ktest_tick(HZ + 8);
	unsigned long left = p->timer.expires - jiffies;
	EXPECT_TRUE(left <= 0x7ffffffeul && left > 0x7ffffffeul - 16) << left;
	xfrm_policy_delete(p, 1);
	xfrm_pol_put(p);

	p = xt_make(net, exact(1));
	// One second less stays under the cap, so the deadline is the plain product with HZ. The
	// 16-tick allowance covers the ticks gone by since the timer ran.
	p->lft.hard_add_expires_seconds = 21474835 + 1;
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	ktest_tick(HZ + 8);
	left = p->timer.expires - jiffies;
	EXPECT_TRUE(left <= 21474835ul * HZ && left > 21474835ul * HZ - 16) << left;
	xfrm_policy_delete(p, 1);
	xfrm_pol_put(p);
}

TEST_F(xfrm_test, an_insertion_without_memory_for_its_bin_changes_nothing)
{
	xt_pol wide;
	wide.daddr = xt_ip4(10, 1, 0, 0);
	wide.plen_d = 16;
	struct xfrm_policy *p = xt_make(net, wide);
	{
		// The failure lasts only for this block, so the insertions after it can allocate again.
		auto fail = ScopedAllocFailure::with_flags(GFP_ATOMIC);
		ASSERT_EQ(xfrm_policy_insert(1, p, 0), -ENOMEM);
	}
	EXPECT_EQ(net->xfrm.policy_count[1], 0u);
	EXPECT_TRUE(list_empty(&p->walk.all));
	EXPECT_EQ(xfrm_policy_bin_lookup(net, 0, 2, 1, 0), nullptr);
	// The bin comes, the node cannot: the bin is pruned again.
	{
		// The first allocation, for the bin, succeeds and the second fails.
		auto fail = ScopedAllocFailure::nth(2);
		ASSERT_EQ(xfrm_policy_insert(1, p, 0), -ENOMEM);
	}
	EXPECT_EQ(xfrm_policy_bin_lookup(net, 0, 2, 1, 0), nullptr);
	// Two failed attempts left p untouched, so the same object can still be inserted.
	ASSERT_EQ(xfrm_policy_insert(1, p, 0), 0);
	// An identical inexact one with excl: -EEXIST, the bin stays for the first.
	struct xfrm_policy *q = xt_make(net, wide);
	EXPECT_EQ(xfrm_policy_insert(1, q, 1), -EEXIST);
	EXPECT_EQ(net->xfrm.policy_count[1], 1u);
	EXPECT_NE(xfrm_policy_bin_lookup(net, 0, 2, 1, 0), nullptr);
	q->walk.dead = 1;
	xfrm_pol_put(q);
	xfrm_pol_put(p);
}

TEST_F(xfrm_test, a_device_flush_takes_only_the_policies_offloaded_to_it)
{
	// Made-up addresses that serve only as identities; reading through either of them would crash
	// the test.
	struct net_device *dev = (struct net_device *)0x1000, *other = (struct net_device *)0x2000;
	EXPECT_EQ(xfrm_dev_policy_flush(net, dev, true), -ESRCH);
	struct xfrm_policy *a = xt_make(net, exact(1, 1));
	a->offload.dev = dev;
	ASSERT_EQ(xfrm_policy_insert(1, a, 0), 0);
	xfrm_pol_put(a);
	struct xfrm_policy *b = xt_make(net, exact(1, 2));
	b->offload.dev = other;
	// b differs from a in device, direction and type, so the flush for other shows that neither
	// type nor direction limits it.
	b->type = XFRM_POLICY_TYPE_SUB;
	ASSERT_EQ(xfrm_policy_insert(0, b, 0), 0);
	xfrm_pol_put(b);
	add(exact(1, 3));
	EXPECT_EQ(xfrm_dev_policy_flush(net, dev, true), 0);
	// What remains outbound is the policy without a device.
	EXPECT_EQ(net->xfrm.policy_count[1], 1u);
	EXPECT_EQ(xfrm_dev_policy_flush(net, dev, true), -ESRCH);
	EXPECT_EQ(xfrm_dev_policy_flush(net, other, true), 0) << "any type";
	EXPECT_EQ(net->xfrm.policy_count[0], 0u);
}

TEST_F(xfrm_test, destroying_a_live_policy_is_fatal)
{
	ktest_expect_warning("net/xfrm/xfrm_policy.cpp:");
	struct xfrm_policy *p = xt_make(net, exact(1));
	EXPECT_TRUE(ktest_catch_panic([&] { xfrm_policy_destroy(p); }));
	p->walk.dead = 1;
	// The policy is dead now, but a pending timer alone is also enough to make destruction fatal,
	// since it could fire on freed memory.
	mod_timer(&p->timer, jiffies + 100);
	EXPECT_TRUE(ktest_catch_panic([&] { xfrm_policy_destroy(p); }));
	timer_delete(&p->timer);
	// With the policy dead and its timer gone, dropping the last reference destroys it in the
	// ordinary way.
	xfrm_pol_put(p);
}

TEST_F(xfrm_test, the_index_table_grows_only_when_all_main_policies_exceed_its_mask)
{
	// Direction, base and number each go into their own address byte, so no policy replaces
	// another. The work runs once after all insertions, so a table doubles at most once per call.
	auto fill = [&](int dir, unsigned n, unsigned base) {
		for (unsigned i = 0; i < n; i++)
			add(exact(1, 0, xt_ip4(10, 20 + (unsigned)dir, base, i)), dir);
		ktest_run_work();
	};
	fill(0, 8, 0);
	EXPECT_EQ(net->xfrm.index_hmask, 15u);
	// 16 policies in all exceed the mask 15, so the index table doubles again.
	fill(1, 8, 0);
	EXPECT_EQ(net->xfrm.index_hmask, 31u);
	// Seven forward policies do not exceed their mask of 7, and the total is now 23.
	fill(2, 7, 0);
	// The sixteenth inbound policy grows its table with 31 in all: the index table stays.
	fill(0, 8, 1);
	// 16 inbound policies exceed the mask 15, so that table grows to 32 buckets. The total of 31
	// only equals the index mask and does not exceed it.
	EXPECT_EQ(net->xfrm.exact[0].hmask, 31u);
	EXPECT_EQ(net->xfrm.index_hmask, 31u);
}

TEST_F(xfrm_test, unregistering_operations_never_registered_changes_nothing)
{
	struct dst_ops ops = {};
	struct xfrm_policy_afinfo af = {};
	af.dst_ops = &ops;
	af.dst_lookup = fixture_lookup;
	xfrm_policy_unregister_afinfo(&af);
	struct xfrm_dst_lookup_params params = {};
	EXPECT_EQ(PTR_ERR(__xfrm_dst_lookup(2, &params)), -EAFNOSUPPORT);
}
