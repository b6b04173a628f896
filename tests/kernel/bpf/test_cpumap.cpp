// CPU maps: creation and update rules, entries with their ring and thread,
// the redirect operation, bulk queues into the ring, the thread's delivery
// to the stack with and without an entry program, and release after the
// ring drained.
#include "xdp_map_env.h"
#include "support/ktask.h"
#include "support/klog.h"
#include <zelvo/kthread.h>
#include <zelvo/sched.h>

namespace {

constexpr u16 TEST_TYPE = 0x88b5;

// Each test fills slot 0 of a one-entry map, pushes packets towards it and then decides when
// things happen: xdp_do_flush() moves queued frames into the ring, and ktest_run_tasks() gives the
// entry's thread its turn. Packets that reach the stack are seen by the handler registered in
// SetUp and counted by delivered().
class cpumap : public xdp_map_test {
protected:
	static void SetUpTestSuite()
	{
		xdp_map_test::SetUpTestSuite();
		ktest_workers_boot();
	}
	struct packet_type *pt = nullptr;
	void SetUp() override
	{
		xdp_map_test::SetUp();
		pt = &keep(rx_handler_of("cpumap", TEST_TYPE));
		add_pack(pt);
	}
	void TearDown() override
	{
		// Maps go first, then the tasks run, so the threads of the freed entries get a turn before
		// the base class tears down what they might still use.
		for (auto *m : maps)
			m->ops->map_free(m);
		maps.clear();
		ktest_run_tasks();
		xdp_map_test::TearDown();
	}
	// A frame for dev: its address, the test type, a page-backed buffer.
	static struct xdp_frame *frame_for(struct net_device *dev)
	{
		struct xdp_frame *f = frame(60);
		u8 *eth = (u8 *)f->data;
		// The destination address must be the device's own and bytes 12 and 13 carry the type in
		// network order, 0x88 then 0xb5, so the stack hands the packet to the handler for
		// TEST_TYPE.
		memcpy(eth, dev->dev_addr, 6);
		eth[12] = TEST_TYPE >> 8;
		eth[13] = TEST_TYPE & 0xff;
		f->buffer_size = PAGE_SIZE;
		return f;
	}
	static struct bpf_cpu_map_entry *entry(struct bpf_map *m)
	{
		// The lookup leaves the entry in the redirect info, from where it is taken. The slot must
		// be filled: on an empty one the expectation fails and the returned pointer means nothing.
		// The call also overwrites any redirect that was pending.
		EXPECT_EQ(bpf_xdp_redirect_map(m, 0, 0), (u64)XDP_VERDICT_REDIRECT);
		return (struct bpf_cpu_map_entry *)bpf_redirect_info.tgt_value;
	}
	static size_t delivered()
	{
		size_t n = 0;
		// The log grows over the whole test, so the result is a running total, not the count since
		// the last call.
		for (auto &r : rx_log)
			n += r.who == "cpumap";
		return n;
	}
};

} // namespace

TEST_F(cpumap, creation_rules)
{
	const struct {
		// The value is either 4 bytes, the queue size alone, or 8 bytes, the size followed by a
		// program descriptor; 12 is refused. Two entries are too many for one processor.
		u32 max, value, flags;
		long want;
	} cases[] = {{2, 8, 0, -E2BIG}, {1, 12, 0, -EINVAL}, {0, 8, 0, -EINVAL}, {1, 8, BPF_F_RDONLY, -EINVAL},
		     {1, 4, BPF_F_NUMA_NODE, 0}};
	for (auto &c : cases) {
		struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, c.max, c.value, c.flags);
		EXPECT_EQ(IS_ERR(m) ? PTR_ERR(m) : 0, c.want) << c.max << " " << c.value;
	}
}

TEST_F(cpumap, update_rules_and_lookup)
{
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 8, 0, 12);
	ASSERT_FALSE(IS_ERR(m));
	// Flags 3 lies past BPF_EXIST (2), and key 1 past the only slot. BPF_NOEXIST fails even though
	// the slot is empty, and 16385 is one more than the largest size, which is accepted below.
	EXPECT_EQ(update(m, 0, 64, 0, 3), -EINVAL);
	EXPECT_EQ(update(m, 1, 64, 0, BPF_ANY), -E2BIG);
	EXPECT_EQ(update(m, 0, 64, 0, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(update(m, 0, 16385, 0, BPF_ANY), -EOVERFLOW);
	EXPECT_EQ(lookup(m, 0), nullptr);

	prog(0, 31, BPF_XDP_CPUMAP);
	// Descriptor 1000 names program 0; the lookup gives back its id, 31, not the descriptor.
	ASSERT_EQ(update(m, 0, 16384, 1000, BPF_ANY), 0);
	const u32 *v = lookup(m, 0);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(v[0], 16384u);
	EXPECT_EQ(v[1], 31u);
	struct bpf_cpu_map_entry *e = entry(m);
	char name[64];
	kthread_full_name_get(name, sizeof(name), e->kthread);
	EXPECT_STREQ(name, "cpumap/0/map:12");
	EXPECT_EQ(e->queue->batch, 16u);

	// A program of another type, or for another attach point: the entry stays.
	prog(1, 32, BPF_XDP_CPUMAP, 3);
	prog(2, 33, BPF_XDP_DEVMAP);
	EXPECT_EQ(update(m, 0, 64, 1001, BPF_ANY), -ENOMEM);
	EXPECT_EQ(update(m, 0, 64, 1002, BPF_ANY), -ENOMEM);
	v = lookup(m, 0);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(v[0], 16384u);
	EXPECT_EQ(v[1], 31u);

	// Queue size 0 empties the slot, as a delete does.
	ASSERT_EQ(update(m, 0, 0, 0, BPF_ANY), 0);
	EXPECT_EQ(lookup(m, 0), nullptr);
	// BPF_EXIST passes although the slot was just emptied. Half of 31 is less than 16, so this
	// ring falls back to a batch of 1.
	ASSERT_EQ(update(m, 0, 31, 0, BPF_EXIST), 0);
	EXPECT_EQ(entry(m)->queue->batch, 1u);
	u32 one = 1, zero = 0;
	// A key out of range gives -EINVAL here, but -E2BIG in an update.
	EXPECT_EQ(m->ops->map_delete_elem(m, &one), -EINVAL);
	EXPECT_EQ(m->ops->map_delete_elem(m, &zero), 0);
	EXPECT_EQ(lookup(m, 0), nullptr);
	// The grace period has to end before the work runs, so that release work waiting for it is
	// picked up.
	rcu_test_end_grace_period();
	ktest_run_work();
}

TEST_F(cpumap, redirect_operation)
{
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 4, 0, 13);
	// With an empty slot the low flag bits are the verdict, here 1 for drop, and no map id is left
	// behind.
	EXPECT_EQ(bpf_xdp_redirect_map(m, 0, 1), (u64)XDP_VERDICT_DROP);
	EXPECT_EQ(bpf_redirect_info.map_id, 0x7fffffffu);
	ASSERT_EQ(update(m, 0, 8, 0, BPF_ANY), 0);
	// Neither broadcast nor a fallback above 3 (XDP_VERDICT_TX) is accepted, even with the slot
	// filled.
	EXPECT_EQ(bpf_xdp_redirect_map(m, 0, BPF_F_BROADCAST), (u64)XDP_VERDICT_ABORTED);
	EXPECT_EQ(bpf_xdp_redirect_map(m, 0, 4), (u64)XDP_VERDICT_ABORTED);
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, 3), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(bpf_redirect_info.map_type, (u32)BPF_MAP_TYPE_CPUMAP);
	EXPECT_EQ(bpf_redirect_info.map_id, 13u);
	EXPECT_EQ(bpf_redirect_info.map, nullptr);
}

TEST_F(cpumap, a_small_ring_keeps_what_fits_and_the_thread_delivers_it)
{
	struct net_device *rx = tst();
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 8, 0, 14);
	ASSERT_EQ(update(m, 0, 4, 0, BPF_ANY), 0);
	struct bpf_cpu_map_entry *e = entry(m);
	struct page *pages[6];
	for (int i = 0; i < 6; i++) {
		struct xdp_frame *f = frame_for(rx);
		pages[i] = virt_to_page(f);
		// The extra reference keeps the page alive after the frame is freed, so a count of 1 below
		// proves that the frame's own reference is gone.
		get_page(pages[i]);
		// Six frames stay below the bulk limit of eight, so each enqueue succeeds and the loss
		// shows only at the flush into the four-slot ring.
		ASSERT_EQ(cpu_map_enqueue(e, f, rx), 0);
		EXPECT_EQ(f->rx_device, rx);
	}
	xdp_do_flush();
	// The last two did not fit and went back at once.
	EXPECT_EQ(page_ref_count(pages[4]), 1);
	EXPECT_EQ(page_ref_count(pages[5]), 1);
	EXPECT_EQ(delivered(), 0u);
	ktest_run_tasks();
	EXPECT_EQ(delivered(), 4u);
	for (auto &r : rx_log)
		EXPECT_EQ(r.dev, rx);
	for (auto *p : pages)
		put_page(p);
}

TEST_F(cpumap, the_ninth_frame_moves_eight_to_the_ring)
{
	struct net_device *rx = tst();
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 4, 0, 15);
	ASSERT_EQ(update(m, 0, 64, 0, BPF_ANY), 0);
	struct bpf_cpu_map_entry *e = entry(m);
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(cpu_map_enqueue(e, frame_for(rx), rx), 0);
	// Eight frames fill the bulk queue without touching the ring. The ninth pushes them into slots
	// 0 to 7 and then waits in the bulk queue itself, so slot 8 stays empty until the flush.
	EXPECT_EQ(e->queue->queue[0], nullptr);
	ASSERT_EQ(cpu_map_enqueue(e, frame_for(rx), rx), 0);
	EXPECT_NE(e->queue->queue[7], nullptr);
	EXPECT_EQ(e->queue->queue[8], nullptr);
	xdp_do_flush();
	ktest_run_tasks();
	EXPECT_EQ(delivered(), 9u);
}

TEST_F(cpumap, frames_in_the_ring_outlive_the_slot)
{
	struct net_device *rx = tst();
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 4, 0, 16);
	ASSERT_EQ(update(m, 0, 32, 0, BPF_ANY), 0);
	struct bpf_cpu_map_entry *e = entry(m);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(cpu_map_enqueue(e, frame_for(rx), rx), 0);
	// Into the ring, but the thread has not run yet when the slot goes.
	xdp_do_flush();
	EXPECT_EQ(delivered(), 0u);
	u32 zero = 0;
	// After the delete the test no longer uses e, since the entry may be freed once its three
	// frames are drained.
	ASSERT_EQ(m->ops->map_delete_elem(m, &zero), 0);
	rcu_test_end_grace_period();
	ktest_run_work();
	ktest_run_tasks();
	EXPECT_EQ(delivered(), 3u);
}

TEST_F(cpumap, entry_program_verdicts)
{
	struct net_device *rx = tst(), *tx = target();
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 8, 0, 17);
	prog(0, 34, BPF_XDP_CPUMAP);
	ASSERT_EQ(update(m, 0, 64, 1000, BPF_ANY), 0);
	struct bpf_cpu_map_entry *e = entry(m);
	int n = 0;
	std::vector<int> ingress;
	prog_body = [&](struct xdp_buff *xdp) -> u32 {
		// The program must see the device the frame came in on, although it now runs in the
		// entry's thread.
		ingress.push_back(xdp->rx_queue->device->ifindex);
		switch (n++) {
		case 0:
			return XDP_VERDICT_PASS;
		case 1:
			return XDP_VERDICT_DROP;
		case 2:
			// On to a device: redirected from the thread, flushed there.
			return (u32)bpf_xdp_redirect((u32)tx->ifindex, 0);
		default:
			return XDP_VERDICT_TX;
		}
	};
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(cpu_map_enqueue(e, frame_for(rx), rx), 0);
	xdp_do_flush();
	// The warning is printed once until this flag is cleared, so an earlier test could have used
	// it up.
	bpf_xdp_action_warned = false;
	KlogCapture log;
	ktest_run_tasks();
	EXPECT_EQ(ingress, (std::vector<int>{rx->ifindex, rx->ifindex, rx->ifindex, rx->ifindex}));
	EXPECT_EQ(delivered(), 1u);
	// The test does not flush again, so this transmit shows that the thread flushed its own
	// redirect.
	ASSERT_EQ(xmit_calls.size(), 1u);
	EXPECT_EQ(xmit_calls[0].dev, tx);
	EXPECT_TRUE(log.contains("Driver unsupported XDP return value 3"));
}

TEST_F(cpumap, generic_redirect_through_the_ring)
{
	struct net_device *rx = tst();
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 4, 0, 18);
	ASSERT_EQ(update(m, 0, 2, 0, BPF_ANY), 0);
	struct xdp_buff xdp = {};
	std::vector<struct sk_buff *> skbs;
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = rx_frame(rx, TEST_TYPE);
		// Generic redirect gets the packet with its 14-byte Ethernet header in front of the data
		// again.
		skb_push(skb, 14);
		skb->mac_len = 14;
		skbs.push_back(skb);
	}
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, 0), (u64)XDP_VERDICT_REDIRECT);
	// Packets go straight into the ring without a bulk queue, so no flush is needed and a full
	// ring is reported at once. Each redirect uses up the target, hence a new lookup before each
	// one.
	ASSERT_EQ(xdp_do_generic_redirect(rx, skbs[0], &xdp, nullptr), 0);
	EXPECT_TRUE(skbs[0]->redirected);
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, 0), (u64)XDP_VERDICT_REDIRECT);
	ASSERT_EQ(xdp_do_generic_redirect(rx, skbs[1], &xdp, nullptr), 0);
	// A full ring refuses; the caller frees the packet.
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, 0), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(xdp_do_generic_redirect(rx, skbs[2], &xdp, nullptr), -ENOSPC);
	kfree_skb(skbs[2]);
	ktest_run_tasks();
	EXPECT_EQ(delivered(), 2u);
}

// A ring whose size is no multiple of the batch wraps at its end all the same.
TEST_F(cpumap, the_ring_wraps_around)
{
	struct net_device *rx = tst();
	struct bpf_map *m = map(BPF_MAP_TYPE_CPUMAP, 1, 4, 0, 19);
	ASSERT_EQ(update(m, 0, 40, 0, BPF_ANY), 0);
	struct bpf_cpu_map_entry *e = entry(m);
	ASSERT_EQ(e->queue->batch, 16u);
	size_t sent = 0;
	// Seven rounds of 8 make 56 frames for 40 slots: the end is reached after round five, and the
	// last 16 use the start again. Draining each round keeps the ring from filling up.
	for (int round = 0; round < 7; round++) {
		for (int i = 0; i < 8; i++)
			ASSERT_EQ(cpu_map_enqueue(e, frame_for(rx), rx), 0);
		xdp_do_flush();
		ktest_run_tasks();
		sent += 8;
		ASSERT_EQ(delivered(), sent) << round;
	}
	// 56 frames were consumed, so a head below 40 shows that it went back to the start.
	EXPECT_LT(e->queue->consumer_head, 40u);
}
