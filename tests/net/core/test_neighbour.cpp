// Neighbour tables on the fixture table: creation limits and reclaim, hash
// growth, flushes on device events, the reachability state machine on the
// test clock, the output functions, and proxy entries with their queue.
#include <algorithm>
#include <set>

#include "support/kboot.h"
#include "support/klog.h"
#include "support/kneigh.h"
#include "support/ktask.h"
#include "fs/proc/proc_env.h"
#include <net/neighbour.h>
#include <net/dst.h>
#include <zelvo/err.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/bottom_half.h>
#include <zelvo/netlink.h>

namespace {

u32 key_of(u8 last) { return 0x0a000000u | last; }

class neigh_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { neigh_fixture_boot(); }
	void SetUp() override
	{
		fx = neigh_fixture_start();
		tbl = &fx->tbl;
		eth = neigh_eth_create("eth0", 1);
		ASSERT_NE(eth, nullptr);
	}
	// What the test took is given back whatever the outcome: unregistering
	// a device waits for every entry on it, so a test that stopped at a
	// failed assertion would leave its program spinning there.
	void TearDown() override
	{
		if (!HasFailure())
			EXPECT_TRUE(taken.empty()) << "every reference the test took is released";
		for (struct neighbour *n : taken)
			neigh_release(n);
		taken.clear();
		neigh_fixture_stop(fx);
		for (struct neigh_eth *e : extra)
			neigh_eth_destroy(e);
		extra.clear();
		neigh_eth_destroy(eth);
		ktest_run_tasks();
	}
	struct neighbour *create(u32 key, bool ref = true, struct net_device *dev = nullptr)
	{
		struct neighbour *n = __neigh_create(tbl, &key, dev ? dev : eth->dev, ref);
		if (ref && !IS_ERR_OR_NULL(n))
			taken.push_back(n);
		return n;
	}
	struct neighbour *lookup(u32 key, struct net_device *dev = nullptr)
	{
		return track(neigh_lookup(tbl, &key, dev ? dev : eth->dev));
	}
	// A reference the test got elsewhere, released by TearDown unless the test does.
	struct neighbour *track(struct neighbour *n)
	{
		if (!IS_ERR_OR_NULL(n))
			taken.push_back(n);
		return n;
	}
	// Gives back one reference the test took.
	void release(struct neighbour *n)
	{
		auto it = std::find(taken.begin(), taken.end(), n);
		EXPECT_NE(it, taken.end()) << "a reference the test took";
		if (it != taken.end())
			taken.erase(it);
		neigh_release(n);
	}
	// A second device, destroyed by TearDown unless the test does.
	struct neigh_eth *second_eth()
	{
		struct neigh_eth *e = neigh_eth_create("eth1", 2);
		if (e)
			extra.push_back(e);
		return e;
	}
	void destroy(struct neigh_eth *e)
	{
		extra.erase(std::find(extra.begin(), extra.end(), e));
		neigh_eth_destroy(e);
	}
	// An entry made reachable at address 02:00:00:00:00:<last>.
	struct neighbour *reachable(u32 key, u8 last = 9)
	{
		struct neighbour *n = create(key);
		u8 ha[6] = {0x02, 0, 0, 0, 0, last};
		EXPECT_EQ(neigh_update(n, ha, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
		return n;
	}
	// Times between probes: at least retrans_time, late by at most the timer wheel's
	// granule (8 jiffies at that distance).
	void expect_probe_gaps(size_t count, unsigned long first_at)
	{
		ASSERT_EQ(fx->probes.size(), count);
		EXPECT_EQ(fx->probes[0].at - t0, first_at);
		for (size_t i = 1; i < count; i++) {
			unsigned long gap = fx->probes[i].at - fx->probes[i - 1].at;
			EXPECT_GE(gap, 100u) << "probe " << i;
			EXPECT_LE(gap, 108u) << "probe " << i;
		}
	}
	struct neigh_stats &stats() { return *tbl->stats; }

	struct neigh_fixture *fx;
	struct neigh_table *tbl;
	struct neigh_eth *eth;
	std::vector<struct neighbour *> taken;
	std::vector<struct neigh_eth *> extra;
	unsigned long t0 = 0;
};

} // namespace

TEST_F(neigh_test, a_full_table_of_held_entries_refuses_and_says_so_within_the_rate)
{
	tbl->gc_thresh2 = 2;
	tbl->gc_thresh3 = 4;
	std::vector<struct neighbour *> held;
	for (u8 i = 0; i < 4; i++) {
		held.push_back(create(key_of(i)));
		ASSERT_FALSE(IS_ERR(held.back()));
	}
	KlogCapture log;
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(PTR_ERR(create(key_of(100))), -ENOBUFS);
	EXPECT_EQ(stats().table_fulls, 15u);
	EXPECT_EQ(atomic_read(&tbl->gc_count), 4);
	auto texts = log.texts();
	size_t said = std::count(texts.begin(), texts.end(), std::string("neighbour: test_cache: neighbor table overflow!"));
	EXPECT_GE(said, 1u);
	EXPECT_LE(said, 10u) << "at most the burst of one rate window";
	for (auto *n : held)
		release(n);
}

TEST_F(neigh_test, the_soft_limit_reclaims_at_most_every_five_seconds)
{
	tbl->gc_thresh2 = 2;
	tbl->gc_thresh3 = 100;
	for (u8 i = 0; i < 3; i++)
		ASSERT_FALSE(IS_ERR(create(key_of(i), false)));
	EXPECT_EQ(stats().forced_gc_runs, 0u) << "the table started less than 5 s ago";

	// Old enough to be reclaimable, and the last reclaim 5 s back.
	ktest_tick(6 * HZ);
	EXPECT_FALSE(IS_ERR(create(key_of(10), false)));
	EXPECT_EQ(stats().forced_gc_runs, 1u);
	// max_clean is the count above the soft limit: 4 counted - 2 = 2 removed.
	EXPECT_EQ(atomic_read(&tbl->entry_count), 2);
	EXPECT_EQ(tbl->last_flush, jiffies);

	// Within 5 s of it: creation goes on without reclaiming.
	ktest_tick(2 * HZ);
	EXPECT_FALSE(IS_ERR(create(key_of(11), false)));
	EXPECT_EQ(stats().forced_gc_runs, 1u);
	EXPECT_EQ(atomic_read(&tbl->entry_count), 3);
	// 5 s to the tick is still within; the tick after is not.
	ktest_tick(3 * HZ);
	EXPECT_FALSE(IS_ERR(create(key_of(12), false)));
	EXPECT_EQ(stats().forced_gc_runs, 1u);
	ktest_tick(1);
	EXPECT_FALSE(IS_ERR(create(key_of(13), false)));
	EXPECT_EQ(stats().forced_gc_runs, 2u);
}

// The soft limit counts the entries there were: reaching it is enough to reclaim.
TEST_F(neigh_test, the_soft_limit_reclaims_from_exactly_its_count)
{
	tbl->gc_thresh3 = 100;
	u8 key = 0;
	for (int thresh2 : {4, 3}) {
		SCOPED_TRACE(thresh2);
		tbl->gc_thresh2 = thresh2;
		rtnl_lock();
		neigh_ifdown(tbl, eth->dev);
		rtnl_unlock();
		ASSERT_EQ(atomic_read(&tbl->gc_count), 0);
		for (int i = 0; i < 3; i++)
			ASSERT_FALSE(IS_ERR(create(key_of(key++), false)));
		ktest_tick(6 * HZ);
		u64 runs = stats().forced_gc_runs;
		ASSERT_FALSE(IS_ERR(create(key_of(key++), false)));
		EXPECT_EQ(stats().forced_gc_runs - runs, thresh2 == 3 ? 1u : 0u) << "three entries there";
	}
}

TEST_F(neigh_test, the_ninth_entry_doubles_the_buckets)
{
	EXPECT_EQ(tbl->hashtab->shift, 3u);
	for (const u32 &w : tbl->hashtab->rnd)
		EXPECT_EQ(w & 1, 1u);
	for (u8 i = 0; i < 8; i++)
		create(key_of(i), false);
	EXPECT_EQ(tbl->hashtab->shift, 3u);
	create(key_of(8), false);
	EXPECT_EQ(tbl->hashtab->shift, 4u);
	EXPECT_EQ(stats().hash_grows, 1u);
	for (u8 i = 0; i < 9; i++) {
		struct neighbour *n = lookup(key_of(i));
		ASSERT_NE(n, nullptr) << "every entry re-linked";
		release(n);
	}
	EXPECT_EQ(stats().lookups, 9u);
	EXPECT_EQ(stats().hits, 9u);
	EXPECT_EQ(tbl->entry_size, (u32)ALIGN(offsetof(struct neighbour, key) + 4, 8));
}

namespace {
struct neighbour *raced;
neigh_table *race_tbl;
neigh_fixture *race_fx;
int create_same_key_first(struct neighbour *n)
{
	// Another creator of this key gets in while this one is being set up.
	race_fx->on_construct = nullptr;
	raced = __neigh_create(race_tbl, n->key, n->dev, true);
	return 0;
}
} // namespace

TEST_F(neigh_test, two_creators_of_one_key_share_the_entry)
{
	race_tbl = tbl;
	race_fx = fx;
	fx->on_construct = create_same_key_first;
	struct neighbour *mine = create(key_of(1));
	track(raced);
	ASSERT_FALSE(IS_ERR(mine));
	EXPECT_EQ(mine, raced);
	EXPECT_EQ(refcount_read(&mine->refcnt), 3u) << "the chain's and both callers'";
	rcu_test_end_grace_period();
	EXPECT_EQ(atomic_read(&tbl->entry_count), 1) << "the loser's entry went";
	EXPECT_EQ(atomic_read(&tbl->gc_count), 1);
	release(mine);
	release(mine);
}

TEST_F(neigh_test, destroying_a_hashed_entry_is_refused)
{
	struct neighbour *n = create(key_of(1));
	KlogCapture log;
	neigh_destroy(n);
	EXPECT_TRUE(log.contains("neighbour: Destroying alive neighbour "));
	EXPECT_EQ(n->dead, 0);
	struct neighbour *again = lookup(key_of(1));
	EXPECT_EQ(again, n);
	release(again);
	release(n);
}

TEST_F(neigh_test, a_flushed_entry_still_held_is_dead_and_discards)
{
	struct neighbour *known = reachable(key_of(1));
	struct neighbour *resolving = create(key_of(2));
	EXPECT_EQ(neigh_event_send(resolving, neigh_eth_packet(eth, 7)), 1);
	EXPECT_EQ(skb_queue_len(&resolving->pending), 1u);

	neigh_changeaddr(tbl, eth->dev);
	EXPECT_EQ(lookup(key_of(1)), nullptr);
	EXPECT_EQ(known->dead, 1);
	EXPECT_EQ(known->state, NUD_NOARP);
	EXPECT_EQ(resolving->state, NUD_NONE);
	EXPECT_EQ(skb_queue_len(&resolving->pending), 0u);
	EXPECT_EQ(resolving->pending_bytes, 0u);
	EXPECT_FALSE(timer_pending(&resolving->timer));
	EXPECT_EQ(known->output, neigh_discard_output);
	EXPECT_EQ(known->output(known, neigh_eth_packet(eth, 8)), -ENETDOWN);
	EXPECT_TRUE(eth->frames.empty());
	EXPECT_EQ(atomic_read(&tbl->gc_count), 0);
	release(known);
	release(resolving);
}

TEST_F(neigh_test, carrier_loss_keeps_permanent_entries_and_down_does_not)
{
	struct neighbour *perm = create(key_of(1));
	u8 ha[6] = {0x02, 0, 0, 0, 0, 5};
	ASSERT_EQ(neigh_update(perm, ha, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	EXPECT_EQ(atomic_read(&tbl->gc_count), 0) << "permanent entries leave the reclaim list";
	release(perm);
	create(key_of(2), false);
	struct neigh_eth *other = second_eth();
	create(key_of(3), false, other->dev);

	neigh_carrier_down(tbl, eth->dev);
	struct neighbour *n = lookup(key_of(1));
	EXPECT_NE(n, nullptr);
	if (n)
		release(n);
	EXPECT_EQ(lookup(key_of(2)), nullptr);
	EXPECT_EQ(atomic_read(&tbl->entry_count), 2);

	neigh_ifdown(tbl, eth->dev);
	EXPECT_EQ(lookup(key_of(1)), nullptr);
	n = lookup(key_of(3), other->dev);
	EXPECT_NE(n, nullptr) << "another device's entries stay";
	if (n)
		release(n);
	neigh_ifdown(tbl, other->dev);
	rcu_test_end_grace_period();
	destroy(other);
}

TEST_F(neigh_test, reachable_times_are_drawn_around_the_base)
{
	EXPECT_EQ(neigh_rand_reach_time(0), 0u);
	unsigned long lo = ~0ul, hi = 0;
	for (int i = 0; i < 2000; i++) {
		unsigned long t = neigh_rand_reach_time(3000);
		lo = std::min(lo, t);
		hi = std::max(hi, t);
	}
	EXPECT_GE(lo, 1500u);
	EXPECT_LE(hi, 4499u);
	EXPECT_LT(lo, 1600u);
	EXPECT_GT(hi, 4400u);
}

TEST_F(neigh_test, the_periodic_reclaim_takes_idle_and_failed_entries_only)
{
	tbl->gc_thresh1 = 0;
	struct neighbour *held = create(key_of(1));
	create(key_of(2), false);
	struct neighbour *perm = create(key_of(3));
	u8 ha[6] = {0x02, 0, 0, 0, 0, 5};
	neigh_update(perm, ha, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0);
	release(perm);
	struct neighbour *failed = create(key_of(4));
	failed->parms->values[NEIGH_VAR_MCAST_SOLICIT] = 0;
	EXPECT_EQ(neigh_event_send(failed, nullptr), 1);
	failed->parms->values[NEIGH_VAR_MCAST_SOLICIT] = 3;
	EXPECT_EQ(failed->state, NUD_FAILED);
	release(failed);

	// Below gc_thresh1 entries a run takes nothing; from that many on it reclaims.
	tbl->gc_thresh1 = 5;
	mod_delayed_work(system_power_efficient_wq, &tbl->gc_work, 0);
	ktest_run_tasks();
	EXPECT_EQ(atomic_read(&tbl->entry_count), 4);
	tbl->gc_thresh1 = 4;
	// A run now takes the failed entry at once.
	mod_delayed_work(system_power_efficient_wq, &tbl->gc_work, 0);
	ktest_run_tasks();
	EXPECT_EQ(stats().periodic_gc_runs, 2u);
	tbl->gc_thresh1 = 0;
	EXPECT_EQ(atomic_read(&tbl->entry_count), 3);
	EXPECT_TRUE(delayed_work_pending(&tbl->gc_work)) << "again in base_reachable_time / 2";
	// Idle beyond gc_stale_time (60 s): only the unheld, non-permanent one goes.
	ktest_tick(61 * HZ);
	mod_delayed_work(system_power_efficient_wq, &tbl->gc_work, 0);
	ktest_run_tasks();
	EXPECT_EQ(atomic_read(&tbl->entry_count), 2);
	struct neighbour *n = lookup(key_of(3));
	EXPECT_NE(n, nullptr);
	if (n)
		release(n);
	release(held);
}

// The state machine.

TEST_F(neigh_test, an_unanswered_entry_probes_three_times_then_fails_its_queue)
{
	struct neighbour *n = create(key_of(1));
	t0 = jiffies;
	EXPECT_EQ(n->output(n, neigh_eth_packet(eth, 1)), 0);
	EXPECT_EQ(n->state, NUD_INCOMPLETE);
	EXPECT_EQ(n->output(n, neigh_eth_packet(eth, 2)), 0);
	ASSERT_EQ(fx->probes.size(), 1u);
	EXPECT_EQ(fx->probes[0].mark, 1u) << "built from the newest packet waiting then";

	ktest_tick(299);
	EXPECT_EQ(n->state, NUD_INCOMPLETE);
	EXPECT_TRUE(fx->errors.empty());
	// The third timer run after the last probe fails it (three intervals from the first packet).
	while (n->state == NUD_INCOMPLETE && jiffies - t0 < 330)
		ktest_tick(1);
	EXPECT_EQ(n->state, NUD_FAILED);
	EXPECT_GE(jiffies - t0, 300u);
	expect_probe_gaps(3, 0);
	EXPECT_EQ(fx->probes[2].mark, 2u);
	ASSERT_EQ(fx->errors.size(), 2u);
	EXPECT_EQ(fx->errors[0].mark, 1u);
	EXPECT_EQ(fx->errors[1].mark, 2u);
	EXPECT_EQ(stats().res_failed, 1u);
	EXPECT_TRUE(eth->frames.empty());
	EXPECT_FALSE(timer_pending(&n->timer));
	EXPECT_EQ(refcount_read(&n->refcnt), 2u) << "the timer gave its reference back";
	release(n);
}

TEST_F(neigh_test, a_byte_limit_below_one_packet_keeps_only_the_newest)
{
	struct neighbour *n = create(key_of(1));
	n->parms->values[NEIGH_VAR_UNRES_QLEN_BYTES] = 100;
	for (u32 id = 1; id <= 3; id++)
		EXPECT_EQ(neigh_event_send(n, neigh_eth_packet(eth, id)), 1);
	n->parms->values[NEIGH_VAR_UNRES_QLEN_BYTES] = 180224;
	ASSERT_EQ(skb_queue_len(&n->pending), 1u);
	EXPECT_EQ(skb_peek(&n->pending)->mark, 3u);
	EXPECT_EQ(n->pending_bytes, skb_peek(&n->pending)->truesize);
	EXPECT_EQ(stats().unres_discards, 2u);

	// The answer sends what waited, with the learned address.
	u8 ha[6] = {0x02, 0, 0, 0, 0, 0x33};
	EXPECT_EQ(neigh_update(n, ha, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	ASSERT_EQ(eth->frames.size(), 1u);
	EXPECT_EQ(eth->frames[0][5], 0x33);
	EXPECT_EQ(eth->frames[0][14], 3) << "the newest packet's payload";
	EXPECT_EQ(n->output, neigh_connected_output);
	release(n);
}

// Packets that fill the byte limit exactly all wait; one byte less of room drops the oldest.
TEST_F(neigh_test, the_byte_limit_holds_packets_that_fill_it_exactly)
{
	struct sk_buff *probe = neigh_eth_packet(eth, 0);
	const int truesize = (int)probe->truesize;
	kfree_skb(probe);
	for (int room : {3 * truesize, 3 * truesize - 1}) {
		SCOPED_TRACE(room);
		struct neighbour *n = create(key_of(room == 3 * truesize ? 1 : 2));
		n->parms->values[NEIGH_VAR_UNRES_QLEN_BYTES] = room;
		u64 discards = stats().unres_discards;
		for (u32 id = 1; id <= 3; id++)
			EXPECT_EQ(neigh_event_send(n, neigh_eth_packet(eth, id)), 1);
		n->parms->values[NEIGH_VAR_UNRES_QLEN_BYTES] = 180224;
		EXPECT_EQ(skb_queue_len(&n->pending), room == 3 * truesize ? 3u : 2u);
		EXPECT_EQ(stats().unres_discards - discards, room == 3 * truesize ? 0u : 1u);
		release(n);
	}
}

TEST_F(neigh_test, a_used_stale_entry_waits_then_is_confirmed_or_probed)
{
	struct neighbour *n = create(key_of(1));
	n->parms->values[NEIGH_VAR_MCAST_RESOLICIT] = 1;
	u8 ha[6] = {0x02, 0, 0, 0, 0, 9};
	ASSERT_EQ(neigh_update(n, ha, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	EXPECT_EQ(n->output, neigh_resolve_output);

	// Used: delay, and the packet goes out at once with the known address.
	EXPECT_EQ(n->output(n, neigh_eth_packet(eth, 1)), 0);
	EXPECT_EQ(n->state, NUD_DELAY);
	EXPECT_EQ(eth->frames.size(), 1u);
	// A confirmation within delay_first_probe_time (5 s): reachable, no probe.
	ktest_tick(2 * HZ);
	ASSERT_EQ(neigh_update(n, ha, NUD_REACHABLE, 0, 0), 0);
	ktest_tick(4 * HZ);
	EXPECT_EQ(n->state, NUD_REACHABLE);
	EXPECT_TRUE(fx->probes.empty());

	// Stale again, used, and no confirmation: probe, ucast + app + mcast_resolicit = 4 probes.
	ASSERT_EQ(neigh_update(n, ha, NUD_STALE, NEIGH_UPDATE_F_ADMIN, 0), 0);
	EXPECT_EQ(n->state, NUD_STALE);
	t0 = jiffies;
	EXPECT_EQ(n->output(n, neigh_eth_packet(eth, 2)), 0);
	while (n->state == NUD_DELAY && jiffies - t0 < 600)
		ktest_tick(1);
	EXPECT_EQ(n->state, NUD_PROBE);
	unsigned long probe_at = jiffies - t0;
	EXPECT_GE(probe_at, 500u);
	ktest_tick(5 * HZ);
	EXPECT_EQ(n->state, NUD_FAILED);
	expect_probe_gaps(4, probe_at);
	release(n);
}

TEST_F(neigh_test, updates_of_a_known_entry)
{
	const u8 old_ha[6] = {0x02, 0, 0, 0, 0, 9};
	const u8 new_ha[6] = {0x02, 0, 0, 0, 0, 10};
	struct row {
		const char *what;
		const u8 *addr;
		u8 state;
		u32 flags;
		u8 expect_state;
		u8 expect_last;
	} rows[] = {
		{"same address, stale: a confirmation never degrades", old_ha, NUD_STALE, 0, NUD_REACHABLE, 9},
		{"same address, stale, administrative", old_ha, NUD_STALE, NEIGH_UPDATE_F_ADMIN, NUD_STALE, 9},
		{"another address without override", new_ha, NUD_REACHABLE, 0, NUD_REACHABLE, 9},
		{"another address, weak override", new_ha, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, NUD_STALE, 9},
		{"another address, override", new_ha, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, NUD_STALE, 10},
		{"no address on a valid entry", nullptr, NUD_REACHABLE, 0, NUD_REACHABLE, 9},
	};
	u8 k = 1;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct neighbour *n = reachable(key_of(k++), 9);
		EXPECT_EQ(neigh_update(n, r.addr, r.state, r.flags, 0), 0);
		EXPECT_EQ(n->state, r.expect_state);
		EXPECT_EQ(n->ha[5], r.expect_last);
		release(n);
	}

	// Errors: an unknown address, a protected entry, a dead entry.
	struct netlink_ext_ack ack = {};
	struct neighbour *n = create(key_of(50));
	EXPECT_EQ(neigh_update_core(n, nullptr, NUD_REACHABLE, 0, 0, &ack), -EINVAL);
	EXPECT_STREQ(ack._msg, "No link layer address given");
	ASSERT_EQ(neigh_update(n, old_ha, NUD_NOARP, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	EXPECT_EQ(neigh_update(n, new_ha, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), -EPERM);
	neigh_ifdown(tbl, eth->dev);
	EXPECT_EQ(neigh_update_core(n, old_ha, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0, &ack), -EPERM);
	EXPECT_STREQ(ack._msg, "Neighbor entry is now dead");
	release(n);
}

TEST_F(neigh_test, an_administrative_failure_stops_the_timer_and_reports_the_queue)
{
	struct neighbour *n = create(key_of(1));
	neigh_event_send(n, neigh_eth_packet(eth, 4));
	ASSERT_TRUE(timer_pending(&n->timer));
	EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	EXPECT_FALSE(timer_pending(&n->timer));
	ASSERT_EQ(fx->errors.size(), 1u);
	EXPECT_EQ(fx->errors[0].mark, 4u);
	EXPECT_EQ(refcount_read(&n->refcnt), 2u);

	// One more resolution round on demand, ending in failure at its first timer run.
	__neigh_set_probe_once(n);
	EXPECT_EQ(n->state, NUD_INCOMPLETE);
	ktest_tick(2 * HZ);
	EXPECT_EQ(n->state, NUD_FAILED);
	release(n);
}

TEST_F(neigh_test, use_and_managed_flags_start_resolution_without_a_state_change)
{
	struct neighbour *n = create(key_of(1));
	EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_USE, 0), 0);
	EXPECT_EQ(n->state, NUD_NONE);
	// Managed (administrative): the entry joins the managed list and the work resolves it.
	EXPECT_EQ(neigh_update(n, nullptr, NUD_NONE, NEIGH_UPDATE_F_MANAGED | NEIGH_UPDATE_F_ADMIN, 0), 0);
	EXPECT_TRUE(n->flags & NTF_MANAGED);
	EXPECT_FALSE(list_empty(&n->managed_link));
	ktest_tick(6 * HZ);
	ktest_run_tasks();
	EXPECT_EQ(n->state, NUD_INCOMPLETE);
	EXPECT_TRUE(fx->probes.empty()) << "no probe at once from the work";
	ktest_tick(2);
	EXPECT_EQ(fx->probes.size(), 1u) << "the first from the timer a jiffy later";
	release(n);
}

TEST_F(neigh_test, resolved_output_writes_the_link_header_and_caches_it)
{
	struct neighbour *n = reachable(key_of(1), 0x44);
	EXPECT_EQ(n->output, neigh_connected_output);
	EXPECT_EQ(neigh_resolve_output(n, neigh_eth_packet(eth, 1, 20)), 0);
	ASSERT_EQ(eth->frames.size(), 1u);
	const std::vector<u8> header = {0x02, 0, 0, 0, 0, 0x44, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
	EXPECT_EQ(std::vector<u8>(eth->frames[0].begin(), eth->frames[0].begin() + 14), header);
	EXPECT_EQ(eth->frames[0].size(), 34u);
	EXPECT_EQ(n->hh.hdr_len, 14u);

	// A new address refreshes the cached header.
	u8 ha[6] = {0x02, 0, 0, 0, 0, 0x55};
	neigh_update(n, ha, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0);
	EXPECT_EQ(n->hh.hdr_data[HH_DATA_MOD - 14 + 5], 0x55);
	release(n);
}

TEST_F(neigh_test, neigh_xmit_by_table_index)
{
	struct neighbour *n = reachable(key_of(1), 0x44);
	u32 key = key_of(1);
	EXPECT_EQ(neigh_xmit(NEIGH_ARP_TABLE, eth->dev, &key, neigh_eth_packet(eth, 1)), 0);
	ASSERT_EQ(eth->frames.size(), 1u);
	EXPECT_EQ(eth->frames[0][5], 0x44) << "found through the IPv4 hash";

	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(neigh_xmit(NEIGH_LINK_TABLE, eth->dev, bcast, neigh_eth_packet(eth, 2)), 0);
	ASSERT_EQ(eth->frames.size(), 2u);
	EXPECT_EQ(eth->frames[1][0], 0xff);

	// No table, or no such index: the packet stays the caller's.
	struct sk_buff *skb = neigh_eth_packet(eth, 3);
	EXPECT_EQ(neigh_xmit(5, eth->dev, &key, skb), -EAFNOSUPPORT);
	EXPECT_EQ(neigh_xmit(NEIGH_ND_TABLE, eth->dev, &key, skb), -EAFNOSUPPORT);
	EXPECT_EQ(skb->users.refs.counter, 1);
	kfree_skb(skb);

	// An unknown address gets an entry that starts resolving.
	u32 other = key_of(2);
	EXPECT_EQ(neigh_xmit(NEIGH_ARP_TABLE, eth->dev, &other, neigh_eth_packet(eth, 4)), 0);
	struct neighbour *m = lookup(other);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->state, NUD_INCOMPLETE);
	release(m);
	release(n);
}

TEST_F(neigh_test, a_solicitation_learns_the_sender_as_stale)
{
	u8 ha[6] = {0x02, 0, 0, 0, 0, 0x66};
	u32 key = key_of(7);
	struct neighbour *n = track(neigh_event_ns(tbl, ha, &key, eth->dev));
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->state, NUD_STALE);
	EXPECT_EQ(n->ha[5], 0x66);
	release(n);
	u32 unknown = key_of(8);
	EXPECT_EQ(neigh_event_ns(tbl, nullptr, &unknown, eth->dev), nullptr);
}

namespace {
std::vector<unsigned long> neigh_events;
int neigh_event_seen(struct notifier_block *, unsigned long event, void *)
{
	neigh_events.push_back(event);
	return NOTIFY_DONE;
}
} // namespace

TEST_F(neigh_test, changes_and_removals_reach_the_netevent_chain)
{
	struct notifier_block nb = {.notifier_call = neigh_event_seen};
	neigh_events.clear();
	register_netevent_notifier(&nb);
	struct neighbour *n = reachable(key_of(1));
	release(n);
	neigh_ifdown(tbl, eth->dev);
	unregister_netevent_notifier(&nb);
	EXPECT_EQ(neigh_events, (std::vector<unsigned long>{NETEVENT_NEIGH_UPDATE, NETEVENT_NEIGH_UPDATE}));
}

// Proxy entries.

TEST_F(neigh_test, a_device_less_proxy_entry_shadows_device_entries)
{
	struct neigh_eth *b = second_eth();
	struct net_device *A = eth->dev, *B = b->dev;
	u32 key = key_of(1);
	rtnl_lock();
	struct pneigh_node *pa = pneigh_lookup(tbl, &init_net, &key, A, 1);
	ASSERT_NE(pa, nullptr);
	EXPECT_EQ(__pneigh_lookup(tbl, &init_net, &key, B), nullptr);
	// Created after A's: first in the chain, so it answers for A too from now on.
	struct pneigh_node *any = pneigh_lookup(tbl, &init_net, &key, nullptr, 1);
	ASSERT_NE(any, pa);
	EXPECT_EQ(pneigh_lookup(tbl, &init_net, &key, A, 0), any);
	EXPECT_EQ(pneigh_lookup(tbl, &init_net, &key, B, 1), any) << "found, so nothing created";
	rtnl_unlock();

	EXPECT_EQ(pneigh_delete(tbl, &init_net, &key, B), -ENOENT) << "only the exact device is deleted";
	EXPECT_EQ(pneigh_delete(tbl, &init_net, &key, A), 0);
	EXPECT_EQ(pneigh_lookup(tbl, &init_net, &key, A, 0), any);
	EXPECT_EQ(pneigh_delete(tbl, &init_net, &key, nullptr), 0);
	EXPECT_EQ(pneigh_lookup(tbl, &init_net, &key, A, 0), nullptr);
	EXPECT_EQ(fx->proxy_destroyed, 2);
	destroy(b);
}

TEST_F(neigh_test, proxy_entries_through_carrier_loss_and_down)
{
	u32 k1 = key_of(1), k2 = key_of(2), k3 = key_of(3);
	rtnl_lock();
	pneigh_lookup(tbl, &init_net, &k1, eth->dev, 1)->permanent = 1;
	pneigh_lookup(tbl, &init_net, &k2, eth->dev, 1);
	pneigh_lookup(tbl, &init_net, &k3, nullptr, 1);
	rtnl_unlock();

	neigh_carrier_down(tbl, eth->dev);
	EXPECT_NE(__pneigh_lookup(tbl, &init_net, &k1, eth->dev), nullptr);
	EXPECT_EQ(__pneigh_lookup(tbl, &init_net, &k2, eth->dev), nullptr);
	neigh_ifdown(tbl, eth->dev);
	EXPECT_EQ(__pneigh_lookup(tbl, &init_net, &k1, eth->dev), nullptr);
	EXPECT_NE(__pneigh_lookup(tbl, &init_net, &k3, eth->dev), nullptr) << "device-less entries stay";
	EXPECT_EQ(fx->proxy_destroyed, 2);
}

TEST_F(neigh_test, the_proxy_queue_holds_qlen_plus_one_and_runs_when_due)
{
	struct neigh_parms *p = neigh_parms_alloc(eth->dev, tbl);
	ASSERT_NE(p, nullptr);
	p->values[NEIGH_VAR_PROXY_DELAY] = 0;
	unsigned long live = ktest_slab_live_objects();
	for (u32 id = 1; id <= 66; id++)
		pneigh_enqueue(tbl, p, neigh_eth_packet(eth, id));
	EXPECT_EQ(skb_queue_len(&tbl->proxy_queue), 65u) << "the 66th was dropped";
	EXPECT_EQ(p->proxy_backlog, 65u);
	EXPECT_TRUE(NEIGH_CB(skb_peek(&tbl->proxy_queue))->flags & LOCALLY_ENQUEUED);

	// Due at once: the next expiry hands every packet back, in order.
	ktest_tick(1);
	ASSERT_EQ(fx->redone.size(), 65u);
	EXPECT_EQ(fx->redone.front(), 1u);
	EXPECT_EQ(fx->redone.back(), 65u);
	EXPECT_EQ(p->proxy_backlog, 0u);
	EXPECT_LE(ktest_slab_live_objects(), live);
	neigh_parms_release(tbl, p);
	rcu_test_end_grace_period();
}

TEST_F(neigh_test, one_device_down_purges_the_namespace_proxy_queue)
{
	struct neigh_eth *b = second_eth();
	struct neigh_parms *pa = neigh_parms_alloc(eth->dev, tbl);
	struct neigh_parms *pb = neigh_parms_alloc(b->dev, tbl);
	pneigh_enqueue(tbl, pa, neigh_eth_packet(eth, 1));
	pneigh_enqueue(tbl, pb, neigh_eth_packet(b, 2));
	EXPECT_TRUE(timer_pending(&tbl->proxy_timer));
	neigh_ifdown(tbl, eth->dev);
	EXPECT_EQ(skb_queue_len(&tbl->proxy_queue), 0u);
	EXPECT_EQ(pb->proxy_backlog, 0u);
	EXPECT_FALSE(timer_pending(&tbl->proxy_timer));
	ktest_tick(HZ);
	EXPECT_TRUE(fx->redone.empty());
	neigh_parms_release(tbl, pa);
	neigh_parms_release(tbl, pb);
	rcu_test_end_grace_period();
	destroy(b);
}

TEST(neigh_proxy_hash, keys_with_the_same_last_four_bytes_share_a_bucket)
{
	struct neigh_fixture *fx = neigh_fixture_start(16);
	u8 a[16] = {0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 2, 1};
	u8 b[16] = {0xfe, 0x80, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0xc0, 0, 2, 1};
	rtnl_lock();
	struct pneigh_node *na = pneigh_lookup(&fx->tbl, &init_net, a, nullptr, 1);
	struct pneigh_node *nb = pneigh_lookup(&fx->tbl, &init_net, b, nullptr, 1);
	rtnl_unlock();
	ASSERT_NE(na, nb);
	int bucket_a = -1, bucket_b = -1;
	for (int i = 0; i < 16; i++)
		for (struct pneigh_node *n = fx->tbl.proxy_buckets[i]; n; n = n->next) {
			if (n == na)
				bucket_a = i;
			if (n == nb)
				bucket_b = i;
		}
	EXPECT_EQ(bucket_a, bucket_b);
	// 0xc0000201 folded: h ^= h>>16, h>>8, h>>4, low four bits.
	u32 h = 0xc0000201;
	memcpy(&h, a + 12, 4);
	h ^= h >> 16;
	h ^= h >> 8;
	h ^= h >> 4;
	EXPECT_EQ(bucket_a, (int)(h & 15));
	EXPECT_EQ(fx->tbl.proxy_buckets[bucket_a], nb) << "new entries go first";
	neigh_fixture_stop(fx);
}

TEST_F(neigh_test, the_statistics_file_has_a_header_and_one_counter_line)
{
	create(key_of(1), false);
	struct neighbour *n = lookup(key_of(1));
	release(n);
	struct vfsmount *mnt = proc_test_mount();
	ASSERT_FALSE(IS_ERR(mnt));
	// /proc/net is the reading task's: read from a task that has a pid.
	std::string text;
	struct task_struct *t = ktest_task_create("reader", [&] { text = proc_test_read(mnt, "net/stat/test_cache"); });
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	proc_test_umount(mnt);
	EXPECT_EQ(text, "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
			"rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n"
			"00000001 00000001 00000000 00000000   00000001 00000001 00000000   00000000         00000000"
			"         00000000         00000000       00000000            00000000\n");
}
