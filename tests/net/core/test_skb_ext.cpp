// Socket-buffer extensions: block layout as kinds are added, copy on write
// when a clone shares the block, deletion and the security path's state
// references; and the scrubbing of per-path state.
#include "ktest.h"
#include "skb_env.h"

#include <net/dst.h>
#include <net/xfrm.h>
#include <net/net_sysctl.h>
#include "support/kboot.h"

class skb_extensions : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		skb_test_boot();
		// Security paths hold SAs, which come from the IPsec start-up's cache.
		static bool once;
		if (!once) {
			once = true;
			ktest_netdev_boot();
			(void)net_sysctl_init();
			xfrm_init();
		}
	}
	void SetUp() override { ext_objects = skb_caches_now().ext; }
	unsigned long ext_objects = 0;
};

TEST_F(skb_extensions, kinds_take_chunks_in_the_order_added)
{
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	EXPECT_EQ(skb_ext_find(skb, SKB_EXT_MPTCP), nullptr);
	void *mp = skb_ext_add(skb, SKB_EXT_MPTCP);
	ASSERT_NE(mp, nullptr);
	struct skb_ext *ext = skb->extensions;
	EXPECT_EQ(ext->chunks, 5);
	EXPECT_EQ(ext->offset[SKB_EXT_MPTCP], 1);
	EXPECT_EQ(mp, (char *)ext + 8);
	EXPECT_EQ(skb->active_extensions, 1 << SKB_EXT_MPTCP);
	EXPECT_TRUE(skb->slow_gro);
	// A new record is the caller's to fill: an empty path here.
	void *sp = skb_ext_add(skb, SKB_EXT_SEC_PATH);
	memset(sp, 0, sizeof(struct sec_path));
	EXPECT_EQ(skb->extensions, ext) << "an unshared block grows in place";
	EXPECT_EQ(ext->offset[SKB_EXT_SEC_PATH], 5);
	EXPECT_EQ(ext->chunks, 13);
	EXPECT_EQ(sp, (char *)ext + 40);
	EXPECT_EQ(skb_ext_add(skb, SKB_EXT_MPTCP), mp) << "a present kind is found again";
	EXPECT_EQ(skb_caches_now().ext, ext_objects + 1);

	// A deleted kind keeps its space; deleting the last frees the block.
	skb_ext_del(skb, SKB_EXT_MPTCP);
	EXPECT_EQ(skb->active_extensions, 1 << SKB_EXT_SEC_PATH);
	EXPECT_EQ(skb_ext_add(skb, SKB_EXT_MPTCP), mp);
	EXPECT_EQ(ext->chunks, 13);
	skb_ext_del(skb, SKB_EXT_MPTCP);
	skb_ext_del(skb, SKB_EXT_SEC_PATH);
	EXPECT_EQ(skb->active_extensions, 0);
	EXPECT_EQ(skb->extensions, nullptr);
	EXPECT_EQ(skb_caches_now().ext, ext_objects);
	kfree_skb(skb);
}

TEST_F(skb_extensions, writing_a_shared_block_copies_it)
{
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	u8 *mp = (u8 *)skb_ext_add(skb, SKB_EXT_MPTCP);
	memset(mp, 0xab, 32);
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	struct skb_ext *shared = skb->extensions;
	EXPECT_EQ(clone->extensions, shared);
	EXPECT_EQ(refcount_read(&shared->refcnt), 2u);

	void *sp = skb_ext_add(skb, SKB_EXT_SEC_PATH);
	ASSERT_NE(sp, nullptr);
	memset(sp, 0, sizeof(struct sec_path));
	EXPECT_NE(skb->extensions, shared);
	EXPECT_EQ(refcount_read(&shared->refcnt), 1u);
	EXPECT_EQ(shared->chunks, 5) << "the clone's block is as it was";
	EXPECT_EQ(shared->offset[SKB_EXT_SEC_PATH], 0);
	EXPECT_EQ(clone->active_extensions, 1 << SKB_EXT_MPTCP);
	EXPECT_EQ(((u8 *)skb_ext_find(skb, SKB_EXT_MPTCP))[31], 0xab) << "the copy carries the data";

	// Deleting the only kind of a shared block drops one reference.
	struct sk_buff *again = skb_clone(clone, GFP_ATOMIC);
	skb_ext_del(clone, SKB_EXT_MPTCP);
	EXPECT_EQ(clone->extensions, nullptr);
	EXPECT_EQ(refcount_read(&shared->refcnt), 1u);
	EXPECT_EQ(again->extensions, shared);
	EXPECT_EQ(skb_caches_now().ext, ext_objects + 2);
	kfree_skb(again);
	kfree_skb(clone);
	kfree_skb(skb);
	EXPECT_EQ(skb_caches_now().ext, ext_objects);

	// A copy that cannot be made leaves the buffer as it was.
	skb = alloc_skb(10, GFP_KERNEL);
	skb_ext_add(skb, SKB_EXT_MPTCP);
	clone = skb_clone(skb, GFP_ATOMIC);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(skb_ext_add(skb, SKB_EXT_SEC_PATH), nullptr);
	}
	EXPECT_EQ(skb->extensions, clone->extensions);
	EXPECT_EQ(skb->active_extensions, 1 << SKB_EXT_MPTCP);
	kfree_skb(clone);
	kfree_skb(skb);
	EXPECT_EQ(skb_caches_now().ext, ext_objects);
}

TEST_F(skb_extensions, security_path_states_are_referenced_by_every_block)
{
	struct xfrm_state *x[2];
	for (auto &s : x) {
		s = xfrm_state_alloc(&init_net);
		ASSERT_NE(s, nullptr);
		// Never linked: dead from the start, as a deleted SA would be.
		s->km.state = XFRM_STATE_DEAD;
	}
	unsigned long live = ktest_slab_live_objects();
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
	sp->len = 2;
	sp->olen = 0;
	for (int i = 0; i < 2; i++) {
		xfrm_state_ref_get(x[i]);
		sp->xvec[i] = x[i];
	}
	EXPECT_EQ(skb_sec_path(skb), sp);
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	skb_ext_add(clone, SKB_EXT_MPTCP);
	EXPECT_NE(clone->extensions, skb->extensions);
	EXPECT_EQ(refcount_read(&x[0]->refcnt), 3u) << "the copy took references of its own";

	// Deleting the path from an unshared block lets its states go; the other block keeps them.
	skb_ext_del(clone, SKB_EXT_SEC_PATH);
	EXPECT_EQ(refcount_read(&x[0]->refcnt), 2u);
	kfree_skb(clone);
	EXPECT_EQ(refcount_read(&x[1]->refcnt), 2u);

	// The last references: the states are destroyed after a grace period, by the garbage worker.
	for (auto *s : x)
		xfrm_state_ref_put(s);
	kfree_skb(skb);
	EXPECT_EQ(ktest_slab_live_objects(), live) << "buffer and blocks gone, the states still queued";
	ktest_run_work();
	EXPECT_EQ(ktest_slab_live_objects(), live - 2) << "the states were freed";
	EXPECT_EQ(skb_caches_now().ext, ext_objects);
}

TEST_F(skb_extensions, attaching_a_filled_block)
{
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	skb_ext_add(skb, SKB_EXT_MPTCP);
	struct skb_ext *ext = skb_ext_alloc_block(GFP_KERNEL);
	ASSERT_NE(ext, nullptr);
	EXPECT_EQ(refcount_read(&ext->refcnt), 1u);
	EXPECT_EQ(skb_ext_attach(skb, SKB_EXT_SEC_PATH, ext), (char *)ext + 8);
	EXPECT_EQ(ext->chunks, 9);
	EXPECT_EQ(skb->active_extensions, 1 << SKB_EXT_SEC_PATH);
	EXPECT_EQ(skb_caches_now().ext, ext_objects + 1) << "the old block went";
	((struct sec_path *)skb_sec_path(skb))->len = 0;
	kfree_skb(skb);
	EXPECT_EQ(skb_caches_now().ext, ext_objects);
}

TEST_F(skb_extensions, scrubbing_clears_path_state_and_namespace_state_on_crossing)
{
	struct {
		bool xnet, mono;
		bool keeps_mark, keeps_tstamp;
	} cases[] = {
		{false, false, true, true},
		{true, false, false, false},
		{true, true, false, true},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
		skb->pkt_type = PKT_TYPE_OTHERHOST;
		skb->skb_iif = 3;
		skb->ignore_df = 1;
		skb->ipvs_property = skb->nf_trace = skb->offload_fwd_mark = skb->offload_l3_fwd_mark = 1;
		skb->mark = 9;
		skb->tstamp = 123456;
		skb->mono_delivery_time = c.mono;
		skb->priority = 4;
		skb->nfct = 3;
		skb_ext_add(skb, SKB_EXT_MPTCP);
		skb_scrub_packet(skb, c.xnet);
		EXPECT_EQ(skb->pkt_type, PKT_TYPE_HOST);
		EXPECT_EQ(skb->skb_iif, 0);
		EXPECT_EQ(skb->ignore_df, 0);
		EXPECT_EQ(skb->ipvs_property | skb->nf_trace | skb->offload_fwd_mark | skb->offload_l3_fwd_mark, 0);
		EXPECT_EQ(skb->active_extensions, 0);
		EXPECT_EQ(skb->nfct, 0u);
		EXPECT_EQ(skb->mark, c.keeps_mark ? 9u : 0u) << c.xnet;
		EXPECT_EQ(skb->tstamp, c.keeps_tstamp ? 123456 : 0) << c.xnet << c.mono;
		EXPECT_EQ(skb->priority, 4u);
		kfree_skb(skb);
	}
	EXPECT_EQ(skb_caches_now().ext, ext_objects);
}
