// Route cache entries: the collector threshold, the move to the blackhole
// device, racing metric copies, metadata entries and their tunnel route
// cache, and the netevent chain.
#include "stack_env.h"
#include "support/ktask.h"
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/dst_cache.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/skbuff.h>

namespace {

// A route family with counters in place of real work, so a test can see when the collector and the
// destructor were called.
struct route_family {
	struct dst_ops ops = {};
	int gc_runs = 0;
	int destroyed = 0;
};
// The callbacks get no pointer to the fixture, so they find the counters through this global.
// SetUp sets it before any entry can be allocated.
route_family *family_now;

// Counts the run but frees nothing, so the number of entries changes only through the test's own
// calls.
void family_gc(struct dst_ops *) { family_now->gc_runs++; }
void family_destroy(struct dst_entry *) { family_now->destroyed++; }

class dst_test : public stack_test {
protected:
	static void SetUpTestSuite()
	{
		ktest_workers_boot();
		skb_init();
		stack_test::SetUpTestSuite();
		// The blackhole device is global and is created once per process, even if the suite is set
		// up again.
		static bool blackhole;
		if (!blackhole) {
			blackhole = true;
			ASSERT_EQ(blackhole_netdev_init(), 0);
		}
	}
	void SetUp() override
	{
		stack_test::SetUp();
		family_now = &fam;
		fam.ops.family = 2;
		fam.ops.gc = family_gc;
		fam.ops.destroy = family_destroy;
		fam.ops.cow_metrics = dst_cow_metrics_generic;
		fam.ops.kmem_cachep = kmem_cache_create("test_route", sizeof(struct dst_entry), 0, 0, nullptr);
	}
	void TearDown() override
	{
		// Released entries return to the cache only after a grace period. Ending one here empties
		// the cache before it is destroyed.
		rcu_test_end_grace_period();
		kmem_cache_destroy(fam.ops.kmem_cachep);
		stack_test::TearDown();
	}
	// The entry starts with one reference, which the test must release or hand over.
	struct dst_entry *route(struct net_device *dev = nullptr, u16 flags = 0)
	{
		return (struct dst_entry *)dst_alloc(&fam.ops, dev, 1, DST_OBSOLETE_NONE, flags);
	}
	route_family fam;
};

} // namespace

TEST_F(dst_test, null_releases_do_nothing)
{
	dst_release(nullptr);
	dst_release_immediate(nullptr);
}

TEST_F(dst_test, a_counted_family_collects_above_its_threshold)
{
	// Collecting needs more entries than the threshold. The first allocation finds 0 and does not
	// collect; the second finds 1 and the third 2, which makes two runs.
	fam.ops.gc_thresh = 0;
	struct dst_entry *a = route();
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(fam.gc_runs, 0) << "no entry yet, none above the threshold";
	EXPECT_EQ(fam.ops.entries, 1u);
	struct dst_entry *b = route();
	struct dst_entry *c = route();
	EXPECT_EQ(fam.gc_runs, 2);
	// Uncounted entries neither run the collector nor count.
	struct dst_entry *d = route(nullptr, DST_NOCOUNT);
	EXPECT_EQ(fam.gc_runs, 2);
	EXPECT_EQ(fam.ops.entries, 3u);

	// A fresh entry: read-only default metrics, discarding functions, the time of birth.
	EXPECT_TRUE(dst_metrics_read_only(a));
	EXPECT_EQ(dst_metrics_ptr(a), dst_default_metrics.metrics);
	EXPECT_EQ(a->input, dst_discard_input);
	EXPECT_EQ(a->last_use, jiffies);

	dst_release(a);
	dst_release_immediate(b);
	EXPECT_EQ(fam.destroyed, 1) << "the immediate release destroys at once";
	// Releasing a and b lowers the count at once, although a is not yet destroyed. Only c is left,
	// as d was never counted.
	EXPECT_EQ(fam.ops.entries, 1u);
	dst_release(c);
	dst_release(d);
	EXPECT_EQ(fam.destroyed, 1) << "the others wait for the grace period";
	rcu_test_end_grace_period();
	// The grace period adds a, c and d to b. An uncounted entry is still destroyed like the
	// others.
	EXPECT_EQ(fam.destroyed, 4);
	EXPECT_EQ(fam.ops.entries, 0u);
	EXPECT_EQ(ktest_slab_cache_objects(fam.ops.kmem_cachep), 0u);
}

TEST_F(dst_test, a_removed_device_leaves_a_blackhole)
{
	struct net_device *eth = add("eth0");
	// The devices have other references of their own, so the checks below compare with these
	// starting values.
	int eth_refs = netdev_refcnt_read(eth);
	int bh_refs = netdev_refcnt_read(blackhole_netdev);
	struct dst_entry *rt = route(eth);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(netdev_refcnt_read(eth), eth_refs + 1);
	// The answer 7 is distinct from the 0 expected later, which proves that this function was
	// replaced.
	rt->input = [](struct sk_buff *) { return 7; };

	// The entry outlives its device: its reference moves from eth to the blackhole device, so eth
	// can go away while someone still holds the route.
	dst_dev_put(rt);
	EXPECT_EQ(rt->obsolete, DST_OBSOLETE_DEAD);
	EXPECT_EQ(rt->dev, blackhole_netdev);
	EXPECT_EQ(netdev_refcnt_read(eth), eth_refs);
	EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs + 1);

	// Both directions drop the packet and say so with 0.
	unsigned long live = ktest_slab_live_objects();
	EXPECT_EQ(rt->input(alloc_skb(64, GFP_KERNEL)), 0);
	EXPECT_EQ(rt->output(&init_net, nullptr, alloc_skb(64, GFP_KERNEL)), 0);
	// The packets were handed over and freed by the discarding functions, so the number of live
	// objects is as before.
	EXPECT_EQ(ktest_slab_live_objects(), live);

	dst_release(rt);
	rcu_test_end_grace_period();
	EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs);
}

TEST_F(dst_test, racing_metric_copies_leave_one_block)
{
	struct dst_entry *rt = route();
	// The metrics word is a block address with flags in its low bits. Both calls below get this
	// same old value, which stands for two writers that read it at the same time.
	unsigned long old = rt->metrics;
	unsigned long live = ktest_slab_live_objects();

	// The second writer read the word before the first installed its copy.
	u32 *first = dst_cow_metrics_generic(rt, old);
	// The second call finds that the word has changed since old was read. It drops its own copy
	// and returns the block already installed.
	u32 *second = dst_cow_metrics_generic(rt, old);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first, second);
	EXPECT_EQ(dst_metrics_ptr(rt), first);
	EXPECT_FALSE(dst_metrics_read_only(rt));
	EXPECT_EQ(ktest_slab_live_objects(), live + 1) << "the loser's block was freed";

	// A winner that installed a read-only block leaves the loser nothing to write.
	static const u32 shared[RTAX_MAX] = {};
	dst_init_metrics(rt, shared, true);
	EXPECT_EQ(dst_cow_metrics_generic(rt, old), nullptr);
	// The writable block goes back in, because destroying the metrics frees whatever the word
	// points to and the block would otherwise leak.
	dst_init_metrics(rt, first, false);

	// Writing a copy leaves the shared block untouched; destroying puts the default back.
	first[RTAX_MTU - 1] = 1400;
	EXPECT_EQ(dst_default_metrics.metrics[RTAX_MTU - 1], 0u);
	dst_destroy_metrics_generic(rt);
	EXPECT_TRUE(dst_metrics_read_only(rt));
	EXPECT_EQ(ktest_slab_live_objects(), live);
	dst_release(rt);
}

TEST_F(dst_test, a_shared_block_is_freed_by_its_last_copier)
{
	struct dst_entry *rt = route();
	auto *block = (struct dst_metric_block *)kmalloc(sizeof(struct dst_metric_block), GFP_KERNEL);
	memset(block->metrics, 0, sizeof(block->metrics));
	block->metrics[RTAX_MTU - 1] = 1280;
	// One reference is for rt and the other for a second entry that exists only in this count.
	refcount_set(&block->refcnt, 2);
	// The alignment of the block leaves the low address bits free for the two flags. The first
	// forces a copy before writing, the second says that the block is counted.
	unsigned long word = (unsigned long)block | DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;
	rt->metrics = word;

	// The word is read-only, so this copies the block, installs the copy and gives up rt's share:
	// the count goes from 2 to 1.
	u32 *mine = dst_metrics_write_ptr(rt);
	ASSERT_NE(mine, nullptr);
	EXPECT_EQ(mine[RTAX_MTU - 1], 1280u);
	EXPECT_EQ(refcount_read(&block->refcnt), 1u) << "another entry still shares it";
	EXPECT_EQ(dst_blackhole_mtu(rt), 1280u);
	// The test frees the block for the imagined second holder. rt no longer points to it and gives
	// up its private copy in the next line.
	kfree(block);
	dst_destroy_metrics_generic(rt);
	dst_release(rt);
}

TEST_F(dst_test, a_tunnel_metadata_entry_lets_its_route_go_before_the_grace_period)
{
	struct metadata_dst *md = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
	ASSERT_NE(md, nullptr);
	EXPECT_EQ(md->dst.flags, 0x0088);
	EXPECT_EQ(md->dst.ops, &dst_blackhole_ops);
	EXPECT_EQ(md->dst.ops->check(&md->dst, 0), nullptr);
	EXPECT_EQ(md->dst.dev, nullptr);
	EXPECT_EQ(md->u.tun_info.dst_cache.cache, nullptr) << "everything behind the entry is zeroed";
	// The options lie directly behind the structure. This is the last of the 8 bytes asked for.
	EXPECT_EQ(((u8 *)(md + 1))[7], 0);
	EXPECT_EQ((unsigned long)&md->u % 8, 0u);

	// A cached outer route, as the tunnel would have left it.
	struct dst_entry *outer = route();
	struct dst_cache_slot *slot = alloc_percpu(struct dst_cache_slot);
	memset(slot, 0, sizeof(*slot));
	// The slot takes over the only reference to the outer route, so the test does not release it
	// itself.
	slot->dst = outer;
	slot->cookie = 5;
	md->u.tun_info.dst_cache.cache = slot;

	dst_release(&md->dst);
	// The slot and the entry can still be read after the release, since their memory stays until
	// the grace period ends.
	EXPECT_EQ(slot->dst, nullptr);
	EXPECT_EQ(slot->cookie, 0u);
	EXPECT_EQ(md->u.tun_info.dst_cache.reset_at, jiffies);
	EXPECT_EQ(fam.ops.entries, 0u) << "the outer route's reference went at once";
	rcu_test_end_grace_period();
	EXPECT_EQ(fam.destroyed, 1);
}

TEST_F(dst_test, an_ipsec_metadata_entry_releases_the_route_it_replaced)
{
	struct metadata_dst *md = metadata_dst_alloc(0, METADATA_XFRM, GFP_KERNEL);
	ASSERT_NE(md, nullptr);
	// The metadata entry takes over the reference to this route and has to drop it when it is
	// freed.
	md->u.xfrm_info.dst_orig = route();
	metadata_dst_free(md);
	rcu_test_end_grace_period();
	EXPECT_EQ(fam.destroyed, 1);

	struct metadata_dst *pc = metadata_dst_alloc_percpu(4, METADATA_HW_PORT_MUX, GFP_KERNEL);
	ASSERT_NE(pc, nullptr);
	EXPECT_EQ(pc->type, METADATA_HW_PORT_MUX);
	EXPECT_EQ(pc->dst.flags, 0x0088);
	metadata_dst_free_percpu(pc);
}

namespace {
std::vector<std::pair<unsigned long, void *>> netevents;
int netevent_seen(struct notifier_block *, unsigned long event, void *ptr)
{
	netevents.push_back({event, ptr});
	return NOTIFY_DONE;
}
} // namespace

TEST_F(dst_test, netevents_reach_registered_listeners_only)
{
	struct notifier_block nb = {.notifier_call = netevent_seen};
	netevents.clear();
	ASSERT_EQ(register_netevent_notifier(&nb), 0);
	int cookie;
	call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, &cookie);
	ASSERT_EQ(unregister_netevent_notifier(&nb), 0);
	// The listener is gone by now, so only the first event may be in the list.
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, &cookie);
	ASSERT_EQ(netevents.size(), 1u);
	EXPECT_EQ(netevents[0].first, 3u);
	EXPECT_EQ(netevents[0].second, &cookie);
	static_assert(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE == 6);
}

namespace {

// What the driver's fill operation saw, and the mark it leaves.
struct ip_tunnel_info *filled_info;
int fill_metadata(struct net_device *, struct sk_buff *skb)
{
	// The cast relies on the dst entry being the first member of metadata_dst.
	filled_info = &((struct metadata_dst *)skb_dst(skb))->u.tun_info;
	filled_info->key.ttl = 99;
	return 7;
}

} // namespace

TEST_F(dst_test, filling_tunnel_metadata_works_on_a_private_copy)
{
	static const struct net_device_ops fill_ops = {.ndo_fill_metadata_dst = fill_metadata};
	static const struct net_device_ops no_ops = {};
	struct net_device dev = {};
	dev.device_ops = &fill_ops;
	struct metadata_dst *shared = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
	ASSERT_NE(shared, nullptr);
	shared->u.tun_info.options_len = 8;
	shared->u.tun_info.mode = IP_TUNNEL_INFO_TX;
	shared->u.tun_info.key.ttl = 64;
	memcpy(shared + 1, "optbytes", 8);
	// The shared entry gets a route cache of its own, so that the copy's cache can be compared
	// with it below.
	ASSERT_EQ(dst_cache_init(&shared->u.tun_info.dst_cache, GFP_KERNEL), 0);

	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(dev_fill_metadata_dst(&dev, skb), -ENOMEM) << "no metadata entry";
	// skb_dst_set hands one reference to the packet. This extra one keeps the shared entry alive
	// for the checks after the packet has let go of it.
	ASSERT_TRUE(dst_hold_live(&shared->dst));
	skb_dst_set(skb, &shared->dst);
	// Cleared so that the check below shows it was set again when the copy was attached.
	skb->slow_gro = 0;
	filled_info = nullptr;
	EXPECT_EQ(dev_fill_metadata_dst(&dev, skb), 7) << "the driver's answer";
	auto *copy = (struct metadata_dst *)skb_dst(skb);
	ASSERT_NE(copy, shared);
	EXPECT_EQ(filled_info, &copy->u.tun_info) << "the driver filled the copy";
	EXPECT_EQ(shared->u.tun_info.key.ttl, 64) << "the shared entry is untouched";
	EXPECT_EQ(memcmp(copy + 1, "optbytes", 8), 0) << "options copied";
	EXPECT_EQ(copy->u.tun_info.options_len, 8);
	EXPECT_NE(copy->u.tun_info.dst_cache.cache, nullptr) << "a route cache of its own";
	EXPECT_NE(copy->u.tun_info.dst_cache.cache, shared->u.tun_info.dst_cache.cache);
	EXPECT_TRUE(skb->slow_gro);
	EXPECT_EQ(rcuref_read(&shared->dst.refcnt), 1u) << "the packet let go of the shared entry";

	// Receive-side information is copied too, then refused; without the operation nothing happens.
	copy->u.tun_info.mode = 0;
	EXPECT_EQ(dev_fill_metadata_dst(&dev, skb), -EINVAL);
	// The old copy's memory is held until the grace period ends and cannot be reused for the new
	// one, so comparing the addresses is meaningful.
	EXPECT_NE(skb_dst(skb), &copy->dst);
	dev.device_ops = &no_ops;
	struct dst_entry *before = skb_dst(skb);
	EXPECT_EQ(dev_fill_metadata_dst(&dev, skb), -EINVAL);
	EXPECT_EQ(skb_dst(skb), before);
	kfree_skb(skb);
	dst_release(&shared->dst);
	// The metadata entries are freed only after a grace period, so it is ended here before the
	// test returns.
	rcu_test_end_grace_period();
}
