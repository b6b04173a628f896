// XDP memory: queue registration and its repairs, memory models and the
// allocator registry, page-pool returns one by one and in batches, frames
// copied into pages and built into socket buffers, and capability bits.
#include <cstring>

#include "rx_env.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <net/xdp.h>
#include <net/page_pool.h>
#include <zelvo/bottom_half.h>
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>

namespace {

class xdp_mem_test : public rx_test {
protected:
	static struct page_pool *pool(u32 ring = 64)
	{
		struct pool_params pp = {};
		pp.ring_size = ring;
		pp.node = -1;
		struct page_pool *p = page_pool_create(&pp);
		EXPECT_FALSE(IS_ERR(p));
		return p;
	}
	// A frame at the start of a pool page: 32-byte record, headroom, then an Ethernet frame.
	static struct xdp_frame *pool_frame(struct page_pool *p, const struct xdp_memory_model &mem,
					    struct net_device *dev = nullptr, u16 headroom = 224, u16 len = 60)
	{
		struct page *page = page_pool_alloc_pages(p, GFP_KERNEL);
		u8 *start = (u8 *)page_address(page);
		auto *f = (struct xdp_frame *)start;
		memset(f, 0, sizeof(*f));
		f->data = start + sizeof(*f) + headroom;
		f->length = len;
		f->headroom = headroom;
		f->memory = mem;
		f->buffer_size = PAGE_SIZE;
		u8 *eth = (u8 *)f->data;
		memset(eth, 0, len);
		if (dev)
			memcpy(eth, dev->dev_addr, 6);
		eth[12] = 0x88;
		eth[13] = 0xb5;
		return f;
	}
};

} // namespace

TEST_F(xdp_mem_test, queue_registration_refusals_and_repairs)
{
	ktest_expect_warning("net/core/xdp.cpp:");
	struct net_device *dev = tst();
	struct xdp_rxq_info rxq = {};
	unsigned int warnings = ktest_warning_count();

	EXPECT_EQ(__xdp_rxq_info_reg(&rxq, nullptr, 0, 0, 0), -ENODEV);
	xdp_rxq_info_unused(&rxq);
	EXPECT_EQ(__xdp_rxq_info_reg(&rxq, dev, 0, 0, 0), -EINVAL);
	// An unused queue's unregistration is a silent no-op.
	xdp_rxq_info_unreg(&rxq);
	EXPECT_EQ(rxq.state, (u32)RXQ_STATE_UNUSED);
	EXPECT_EQ(ktest_warning_count(), warnings + 2);

	rxq = {};
	EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, XDP_MEM_ORDER0, nullptr), -EFAULT);
	ASSERT_EQ(__xdp_rxq_info_reg(&rxq, dev, 3, 7, 2048), 0);
	EXPECT_TRUE(xdp_rxq_info_is_reg(&rxq));
	struct page_pool *p = pool();
	ASSERT_EQ(xdp_rxq_info_reg_mem_model(&rxq, XDP_MEM_PAGE_POOL, p), 0);
	EXPECT_NE(rxq.memory.id, 0u);
	EXPECT_EQ(p->xdp_id, rxq.memory.id);
	EXPECT_EQ(refcount_read(&p->user_count), 2u);

	// Registering again is repaired: the first model is released.
	KlogCapture log;
	EXPECT_EQ(__xdp_rxq_info_reg(&rxq, dev, 3, 7, 2048), 0);
	EXPECT_TRUE(log.contains("Missing unregister, handled but fix driver"));
	EXPECT_EQ(refcount_read(&p->user_count), 1u);
	EXPECT_EQ(rxq.memory.id, 0u);
	EXPECT_EQ(rxq.queue, 3u);
	EXPECT_EQ(rxq.fragment_size, 2048u);
	xdp_rxq_info_unreg(&rxq);
	EXPECT_EQ(rxq.state, (u32)RXQ_STATE_UNREGISTERED);
	EXPECT_EQ(rxq.device, nullptr);
	xdp_rxq_info_unreg(&rxq);
	EXPECT_TRUE(log.contains("Missing register, driver bug"));
	page_pool_destroy(p);
	rcu_test_end_grace_period();
}

TEST_F(xdp_mem_test, memory_model_types)
{
	struct xdp_memory_model mem = {9, 0};
	EXPECT_EQ(xdp_reg_mem_model(&mem, XDP_MEM_PAGE_POOL, nullptr), -EINVAL);
	EXPECT_EQ(mem.type, (u32)XDP_MEM_PAGE_POOL);
	mem = {};
	EXPECT_EQ(xdp_reg_mem_model(&mem, (enum xdp_mem_type)4, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(xdp_reg_mem_model(&mem, XDP_MEM_ORDER0, nullptr), 0);
	EXPECT_EQ(mem.type, (u32)XDP_MEM_ORDER0);
	EXPECT_EQ(mem.id, 0u);
	xdp_unreg_mem_model(&mem);
	EXPECT_EQ(mem.type, 0u);
}

TEST_F(xdp_mem_test, a_page_pool_model_returns_pages_to_its_pool)
{
	struct page_pool *p = pool();
	struct xdp_memory_model mem = {};
	ASSERT_EQ(xdp_reg_mem_model(&mem, XDP_MEM_PAGE_POOL, p), 0);

	// Outside NAPI context the page goes to the ring, in it straight to the cache.
	struct xdp_frame *f = pool_frame(p, mem);
	u32 cached = p->cache.count;
	xdp_return_frame(f);
	EXPECT_EQ(p->ring.producer, 1u);
	EXPECT_EQ(p->cache.count, cached);
	f = pool_frame(p, mem);
	local_bh_disable();
	xdp_return_frame_rx_napi(f);
	local_bh_enable();
	EXPECT_EQ(p->cache.count, cached);
	EXPECT_EQ(p->cache.pages[cached - 1], virt_to_page(f));

	// A page with two fragment users goes back only with the second.
	f = pool_frame(p, mem);
	struct page *page = virt_to_page(f);
	page->pp_frag_count = 2;
	xdp_return_frame(f);
	EXPECT_EQ(p->ring.producer, 1u);
	xdp_return_frame(f);
	EXPECT_EQ(p->ring.producer, 2u);
	EXPECT_EQ(atomic_read(&p->release_count), 0);

	// Unregistering the model lets the pool go once it holds no page out.
	xdp_unreg_mem_model(&mem);
	EXPECT_EQ(mem.id, 0u);
	EXPECT_EQ(refcount_read(&p->user_count), 1u);
	page_pool_destroy(p);
	rcu_test_end_grace_period();
}

TEST_F(xdp_mem_test, batches_flush_at_each_change_of_pool_and_when_full)
{
	struct page_pool *a = pool(), *b = pool();
	struct xdp_memory_model ma = {}, mb = {};
	ASSERT_EQ(xdp_reg_mem_model(&ma, XDP_MEM_PAGE_POOL, a), 0);
	ASSERT_EQ(xdp_reg_mem_model(&mb, XDP_MEM_PAGE_POOL, b), 0);
	struct xdp_return_batch bq;
	xdp_return_batch_init(&bq);

	rcu_read_lock();
	std::vector<std::pair<u32, u32>> rings;
	for (int i = 0; i < 4; i++) {
		xdp_return_frame_bulk(pool_frame(i % 2 ? b : a, i % 2 ? mb : ma), &bq);
		rings.push_back({a->ring.producer, b->ring.producer});
	}
	xdp_flush_frame_bulk(&bq);
	rings.push_back({a->ring.producer, b->ring.producer});
	// Seventeen frames of one pool: the seventeenth flushes the first sixteen.
	for (int i = 0; i < 17; i++)
		xdp_return_frame_bulk(pool_frame(a, ma), &bq);
	rings.push_back({a->ring.producer, b->ring.producer});
	xdp_flush_frame_bulk(&bq);
	rcu_read_unlock();
	EXPECT_EQ(rings, (std::vector<std::pair<u32, u32>>{{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {18, 2}}));
	EXPECT_EQ(a->ring.producer, 19u);

	xdp_unreg_mem_model(&ma);
	xdp_unreg_mem_model(&mb);
	page_pool_destroy(a);
	page_pool_destroy(b);
	rcu_test_end_grace_period();
}

TEST_F(xdp_mem_test, buffers_convert_to_frames_up_to_a_page)
{
	static u8 area[4200];
	for (u32 len : {4064u, 4065u}) {
		struct xdp_buff xdp = {};
		xdp.hard_start = area;
		xdp.data = area + 8;
		xdp.meta = area + 8;
		xdp.end = area + 8 + len;
		memset(xdp.data, 0x3c, len);
		struct xdp_frame *f = xdp_convert_zc_to_xdp_frame(&xdp);
		if (len == 4065) {
			EXPECT_EQ(f, nullptr);
			continue;
		}
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->length, len);
		EXPECT_EQ(f->memory.type, (u32)XDP_MEM_ORDER0);
		EXPECT_EQ((u8 *)f->data, (u8 *)f + 32);
		EXPECT_EQ(((u8 *)f->data)[len - 1], 0x3c);
		// A copy for another device; each returns its own page.
		// 32 + 4064 bytes fill a page exactly, so a clone fits too.
		struct xdp_frame *c = xdp_frame_clone(f);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(((u8 *)c->data)[len - 1], 0x3c);
		xdp_return_frame(c);
		xdp_return_frame(f);
	}

	// With metadata in front: copied too, and counted apart from the data.
	struct xdp_buff xdp = {};
	xdp.hard_start = area;
	xdp.meta = area + 16;
	xdp.data = area + 24;
	xdp.end = area + 124;
	memset(area + 16, 0x11, 8);
	struct xdp_frame *f = xdp_convert_zc_to_xdp_frame(&xdp);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->meta_len, 8u);
	EXPECT_EQ(f->length, 100u);
	EXPECT_EQ((u8 *)f->data, (u8 *)f + 40);
	EXPECT_EQ(f->headroom, 8u);
	struct xdp_frame *c = xdp_frame_clone(f);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, f);
	EXPECT_EQ(c->length, 100u);
	// The clone keeps the metadata in front of all of the data.
	EXPECT_EQ((u8 *)c->data - (u8 *)c, 40);
	EXPECT_EQ(memcmp(c->data, f->data, 100), 0);
	EXPECT_EQ(((u8 *)c->data)[-8], 0x11);
	xdp_return_frame(c);
	xdp_return_frame(f);
}

TEST_F(xdp_mem_test, a_buffer_built_from_a_pool_frame_recycles_its_page_when_freed)
{
	struct net_device *dev = tst();
	struct page_pool *p = pool();
	struct xdp_memory_model mem = {};
	ASSERT_EQ(xdp_reg_mem_model(&mem, XDP_MEM_PAGE_POOL, p), 0);
	struct xdp_frame *f = pool_frame(p, mem, dev);
	struct page *page = virt_to_page(f);
	u8 *data = (u8 *)f->data;

	struct sk_buff *skb = xdp_build_skb_from_frame(f, dev);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->data, data + 14);
	EXPECT_EQ(skb->len, 46u);
	EXPECT_EQ(skb->protocol, cpu_to_be16(0x88b5));
	EXPECT_EQ(skb->pkt_type, PKT_TYPE_HOST);
	EXPECT_TRUE(skb->pp_recycle);
	EXPECT_EQ(f->data, nullptr);
	kfree_skb(skb);
	EXPECT_EQ(p->ring.slots[0], page);
	EXPECT_EQ(atomic_read(&p->release_count), 0);
	xdp_unreg_mem_model(&mem);
	page_pool_destroy(p);
	rcu_test_end_grace_period();
}

TEST_F(xdp_mem_test, capability_bits_notify_only_when_they_change)
{
	struct net_device *dev = tst();
	stack_ev.only = dev;
	stack_ev.seen.clear();
	// A registered device's capabilities change under RTNL, as its driver's would.
	rtnl_lock();
	xdp_features_clear_redirect_target(dev);
	xdp_set_features_flag(dev, 0x80);
	EXPECT_TRUE(stack_ev.seen.empty());
	xdp_features_set_redirect_target(dev, true);
	EXPECT_EQ(dev->xdp_feature_bits, 0x44u);
	xdp_features_set_redirect_target(dev, true);
	xdp_features_clear_redirect_target(dev);
	rtnl_unlock();
	EXPECT_EQ(dev->xdp_feature_bits, 0u);
	EXPECT_EQ(stack_ev.seen, (std::vector<std::string>{std::string("NETDEV_XDP_FEAT_CHANGE ") + dev->name,
							   std::string("NETDEV_XDP_FEAT_CHANGE ") + dev->name}));
}

TEST_F(xdp_mem_test, allocator_ids_wrap_to_the_lowest_free_one)
{
	static int dummy;
	// Earlier tests of this program may hold ids already: fill whatever is left.
	struct xdp_memory_model pool_model = {};
	struct page_pool *p = pool();
	ASSERT_EQ(xdp_reg_mem_model(&pool_model, XDP_MEM_PAGE_POOL, p), 0);
	std::vector<struct xdp_memory_model> models(XDP_ALLOCATOR_ID_MAX);
	std::vector<bool> taken(XDP_ALLOCATOR_ID_MAX + 1);
	taken[pool_model.id] = true;
	u32 count = 1;
	int err = 0;
	for (auto &m : models) {
		err = xdp_reg_mem_model(&m, XDP_MEM_ORDER0, &dummy);
		if (err)
			break;
		ASSERT_GE(m.id, 1u);
		ASSERT_LE(m.id, XDP_ALLOCATOR_ID_MAX);
		ASSERT_FALSE(taken[m.id]) << m.id;
		taken[m.id] = true;
		count++;
	}
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_GT(count, XDP_ALLOCATOR_ID_MAX - 16);

	// The pool's id is below the cursor: the next registration wraps to it.
	u32 freed = pool_model.id;
	xdp_unreg_mem_model(&pool_model);
	page_pool_destroy(p);
	rcu_test_end_grace_period();
	struct xdp_memory_model more = {};
	EXPECT_EQ(xdp_reg_mem_model(&more, XDP_MEM_ORDER0, &dummy), 0);
	EXPECT_EQ(more.id, freed);
	EXPECT_EQ(xdp_reg_mem_model(&more, XDP_MEM_ORDER0, &dummy), -ENOSPC);
}
