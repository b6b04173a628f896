// GRO cells of a decapsulating device: the queue limit, what bypasses the
// cell for netif_rx, the purge at destruction, delivery through the cell's
// NAPI context; and the fragment-list merge's length limit.
#include <map>

#include "ktest.h"
#include "rx_env.h"
#include <net/gro.h>
#include <net/gro_cells.h>
#include <zelvo/bottom_half.h>

namespace {
std::map<int, unsigned int> freed_by_reason;
} // namespace

void real_kfree_skb_reason(struct sk_buff *, enum skb_drop_reason) __asm__(
	"__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason");
void wrap_kfree_skb_reason(struct sk_buff *, enum skb_drop_reason) __asm__(
	"__wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason");
void wrap_kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	if (skb)
		freed_by_reason[reason]++;
	real_kfree_skb_reason(skb, reason);
}

namespace {

class gro_cells_test : public rx_test {
protected:
	void SetUp() override
	{
		rx_test::SetUp();
		freed_by_reason.clear();
		saved_backlog = netdev_max_backlog;
		netdev_max_backlog = 1000;
		dev = tst();
		dev->features |= NETDEV_FEAT(RX_GRO);
		ASSERT_EQ(gro_cells_init(&cells, dev), 0);
		pt = keep(rx_handler_of("cells", 0x88b5));
		add_pack(&pt);
	}
	void TearDown() override
	{
		drain();
		gro_cells_destroy(&cells);
		netdev_max_backlog = saved_backlog;
		rx_test::TearDown();
	}
	// Runs receive softirqs until the cell's context has nothing left (a run's budget ends it early).
	static void drain()
	{
		local_bh_disable();
		for (int i = 0; i < 64 && !list_empty(&softnet_data.pending_polls); i++)
			net_rx_softirq(nullptr);
		local_bh_enable();
	}
	struct gro_cells cells = {};
	struct net_device *dev = nullptr;
	struct packet_type pt;
	int saved_backlog = 0;
};

TEST_F(gro_cells_test, queue_limit_and_what_goes_around_the_cell)
{
	// The poll cannot run while bottom halves stay off.
	local_bh_disable();
	for (int i = 0; i < 1001; i++)
		ASSERT_EQ(gro_cells_receive(&cells, rx_frame(dev, 0x88b5)), 0) << i;
	EXPECT_EQ(gro_cells_receive(&cells, rx_frame(dev, 0x88b5)), 1);
	EXPECT_EQ(rx_dropped(dev), 1u);
	// With the cell full, these would be dropped if they went into it.
	struct sk_buff *orig = rx_frame(dev, 0x88b5);
	struct sk_buff *clone = skb_clone(orig, GFP_ATOMIC);
	EXPECT_EQ(gro_cells_receive(&cells, clone), NET_RX_SUCCESS);
	kfree_skb(orig);
	dev->features &= ~NETDEV_FEAT(RX_GRO);
	EXPECT_EQ(gro_cells_receive(&cells, rx_frame(dev, 0x88b5)), NET_RX_SUCCESS);
	EXPECT_EQ(rx_dropped(dev), 1u);
	local_bh_enable();
	drain();
	// The cell's context and the backlog deliver everything accepted.
	EXPECT_EQ(rx_log.size(), 1003u);
}

TEST_F(gro_cells_test, down_device_drops_and_destruction_purges)
{
	local_bh_disable();
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(gro_cells_receive(&cells, rx_frame(dev, 0x88b5)), 0);
	local_bh_enable();
	drain();
	ASSERT_EQ(rx_log.size(), 3u);
	local_bh_disable();
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(gro_cells_receive(&cells, rx_frame(dev, 0x88b5)), 0);
	// The device stops before the cell's poll ever runs: its context is taken back unpolled.
	struct napi_struct *napi = list_first_entry(&dev->napi_contexts, struct napi_struct, dev_link);
	local_irq_disable();
	list_del_init(&napi->sched_link);
	local_irq_enable();
	clear_bit(NAPI_BIT_SCHED, &napi->state);
	local_bh_enable();
	freed_by_reason.clear();
	gro_cells_destroy(&cells);
	EXPECT_EQ(freed_by_reason[DROP_REASON_QUEUE_PURGE], 4u);
	EXPECT_EQ(cells.cells, nullptr);
	// Without cells, buffers go to netif_rx.
	EXPECT_EQ(gro_cells_receive(&cells, rx_frame(dev, 0x88b5)), NET_RX_SUCCESS);
	// A device that is down drops.
	ASSERT_EQ(gro_cells_init(&cells, dev), 0);
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	u64 before = rx_dropped(dev);
	EXPECT_EQ(gro_cells_receive(&cells, rx_frame(dev, 0x88b5)), 1);
	EXPECT_EQ(rx_dropped(dev), before + 1);
}

TEST_F(gro_cells_test, fragment_list_merge_stops_at_64k)
{
	struct {
		unsigned int held, seg;
		int result;
	} cases[] = {{40000, 25536, -E2BIG}, {40000, 25535, 0}};
	for (auto &c : cases) {
		struct sk_buff *p = alloc_skb(c.held, GFP_KERNEL);
		struct sk_buff *s = alloc_skb(c.seg, GFP_KERNEL);
		skb_put(p, c.held);
		skb_put(s, c.seg);
		GRO_CB(p)->chain_last = p;
		GRO_CB(p)->seg_count = 1;
		GRO_CB(s)->gro_offset = 0;
		EXPECT_EQ(skb_gro_receive_list(p, s), c.result);
		if (c.result) {
			kfree_skb(s);
		} else {
			EXPECT_EQ(skb_shinfo(p)->frag_list, s);
			EXPECT_EQ(p->len, 65535u);
			EXPECT_EQ(p->data_len, c.seg);
			EXPECT_EQ(GRO_CB(p)->seg_count, 2);
			EXPECT_EQ(GRO_CB(p)->chain_last, s);
			EXPECT_TRUE(gro_flow_match(s));
		}
		kfree_skb(p);
	}
}

} // namespace
