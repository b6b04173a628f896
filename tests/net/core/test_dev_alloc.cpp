// Network device allocation: the block's layout and alignment, the record
// the set-up function sees and the one it leaves, queue counts and their
// limits, failures at every step freeing everything, dummy devices, and
// freeing in each registration state.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/netdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/fault_inject.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/device.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <net/net_namespace.h>
#include <net/xdp.h>

namespace {

// Queue registrations fail from this index on (-1: never); unregistrations are recorded.
int fail_rx_queue = -1;
// Indices in the order the queues were unregistered. The order tells the two teardown paths apart:
// free_netdev goes forwards (0, 1), while a failed allocation is undone backwards (2, 1, 0).
std::vector<u32> unregistered;

} // namespace

// The __real_ and __wrap_ prefixes are those of the linker's --wrap option, applied to C++ mangled
// names. The mangled name encodes the parameter types, so a changed signature needs the new name
// in both declarations, or the calls no longer come through here.
extern "C" int __real__Z18__xdp_rxq_info_regP12xdp_rxq_infoP10net_devicejjj(struct xdp_rxq_info *q,
									  struct net_device *dev, u32 index,
									  unsigned int napi_id, u32 frag_size);
extern "C" int __wrap__Z18__xdp_rxq_info_regP12xdp_rxq_infoP10net_devicejjj(struct xdp_rxq_info *q,
									  struct net_device *dev, u32 index,
									  unsigned int napi_id, u32 frag_size)
{
	// The sign test has to come first: -1 cast to u32 is 4294967295, a legal u32 index. An
	// injected failure returns before the real registration, so with 3 set, queues 0 to 2 are
	// truly registered and queue 3 is not.
	if (fail_rx_queue >= 0 && index == (u32)fail_rx_queue)
		return -EINVAL;
	return __real__Z18__xdp_rxq_info_regP12xdp_rxq_infoP10net_devicejjj(q, dev, index, napi_id, frag_size);
}
extern "C" void __real__Z18xdp_rxq_info_unregP12xdp_rxq_info(struct xdp_rxq_info *q);
extern "C" void __wrap__Z18xdp_rxq_info_unregP12xdp_rxq_info(struct xdp_rxq_info *q)
{
	// The index is read before the real call, so nothing that call does to the record can change
	// what is logged.
	unregistered.push_back(q->queue);
	__real__Z18xdp_rxq_info_unregP12xdp_rxq_info(q);
}

namespace {

// What the set-up function saw of the record it was handed.
struct setup_view {
	bool called;
	bool queues_absent;
	bool name_empty;
	u64 priv_flags;
	struct net_namespace *net;
	u8 upper_depth, lower_depth;
	u32 gso_max_size, gro_max_size, gro_ipv4_max_size, gso_ipv4_max_size, tso_max_size, xdp_zc_max_segs;
	u16 gso_max_segs, tso_max_segs;
	bool lists_empty;
	bool own_addr_ready;
} seen;
// Inputs to record_setup: the queue length it stores, and the ethtool table it installs when not
// null. The fixture's SetUp puts them back to 0 and null, so a test sets them just before it
// allocates.
u32 setup_tx_queue_len;
const struct ethtool_ops *setup_ethtool;

// Passed to the allocator as the driver's set-up function. It copies values instead of checking
// them, because allocation goes on to fill in the name and the queues once this returns; the test
// compares the copies afterwards.
void record_setup(struct net_device *dev)
{
	seen.called = true;
	seen.queues_absent = !dev->tx_queues && !dev->rx_queues && !dev->num_tx_queues && !dev->num_rx_queues;
	seen.name_empty = !dev->name[0];
	seen.priv_flags = dev->priv_flags;
	seen.net = dev->nd_net;
	seen.upper_depth = dev->upper_depth;
	seen.lower_depth = dev->lower_depth;
	seen.gso_max_size = dev->gso_max_size;
	seen.gro_max_size = dev->gro_max_size;
	seen.gro_ipv4_max_size = dev->gro_ipv4_max_size;
	seen.gso_ipv4_max_size = dev->gso_ipv4_max_size;
	seen.tso_max_size = dev->tso_max_size;
	seen.xdp_zc_max_segs = dev->xdp_zc_max_segs;
	seen.gso_max_segs = dev->gso_max_segs;
	seen.tso_max_segs = dev->tso_max_segs;
	// Every list head must already be initialized, since an unset head would not count as empty.
	// Of the qdisc table only buckets 0 and 15 are sampled.
	seen.lists_empty = list_empty(&dev->napi_contexts) && list_empty(&dev->unreg_link) &&
			   list_empty(&dev->close_link) && list_empty(&dev->tap_list) && list_empty(&dev->proto_list) &&
			   list_empty(&dev->upper_adjacent) && list_empty(&dev->lower_adjacent) &&
			   list_empty(&dev->link_watch_link) && list_empty(&dev->net_notifiers) &&
			   !dev->qdisc_table[0].first && !dev->qdisc_table[15].first &&
			   list_empty(&dev->unicast_addrs.list) && list_empty(&dev->multicast_addrs.list);
	// The primary address entry exists before set-up runs, so a driver's set-up can already use
	// dev_addr.
	seen.own_addr_ready = dev->own_addrs.count == 1 && dev->dev_addr;
	// Stored even when it is 0, the value that stands for a driver leaving the length unset.
	dev->tx_queue_len = setup_tx_queue_len;
	if (setup_ethtool)
		dev->ethtool_handlers = setup_ethtool;
}

class dev_alloc_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_namespace_boot(); }
	void SetUp() override
	{
		seen = {};
		setup_tx_queue_len = 0;
		setup_ethtool = nullptr;
		fail_rx_queue = -1;
		unregistered.clear();
		// The baselines come after the resets. live() first ends a grace period, so objects an
		// earlier test left waiting for one are not counted here and then missed in TearDown.
		objects = live();
		free_pages = nr_free_pages();
	}
	void TearDown() override
	{
		// Injection goes off first, so a test that stopped at a failed ASSERT does not leave it
		// armed for the next one.
		alloc_fault_inject_reset();
		EXPECT_EQ(live(), objects) << "slab objects leaked";
		// Slab and page-table pages may stay cached; a leaked queue array is hundreds.
		EXPECT_LE(free_pages, nr_free_pages() + 8) << "pages leaked";
	}
	// Entries go after a grace period.
	static unsigned long live()
	{
		rcu_test_end_grace_period();
		return ktest_slab_live_objects();
	}
	unsigned long objects, free_pages;
};

// Tests the low five bits: 0x1040 & 31 is 0 and passes, 0x1048 & 31 is 8 and fails.
bool aligned32(const void *p) { return ((unsigned long)p & 31) == 0; }

} // namespace

TEST_F(dev_alloc_test, the_record_and_private_area_are_32_byte_aligned_with_the_defaults_in_place)
{
	// A size of 0 checks that the private pointer is still aligned and in range when there is no
	// private data; 100 is not a multiple of 32.
	for (int priv : {0, 100}) {
		SCOPED_TRACE(priv);
		seen = {};
		struct net_device *dev = alloc_netdev_mqs(priv, "eth%d", NAME_ENUM, record_setup, 4, 2);
		ASSERT_NE(dev, nullptr);
		EXPECT_TRUE(aligned32(dev));
		EXPECT_TRUE(aligned32(netdev_priv(dev)));
		// With the next check this allows a gap of 0 to 31 bytes, so the private area starts at
		// the first 32-byte boundary at or after the record's end. A record ending at offset 2500
		// would put it at 2528.
		EXPECT_GE((char *)netdev_priv(dev), (char *)(dev + 1));
		EXPECT_LT((char *)netdev_priv(dev), (char *)(dev + 1) + 32);
		// alloc_pad is the distance from the start of the block to the record. Whoever frees the
		// block subtracts it, as record_release does.
		EXPECT_LT(dev->alloc_pad, 32);
		// Writing the whole private area before the record is checked would show up below if the
		// two overlapped.
		if (priv)
			memset(netdev_priv(dev), 0xa5, priv);

		// The record as the set-up function got it.
		EXPECT_TRUE(seen.called);
		EXPECT_TRUE(seen.queues_absent) << "set-up runs before the queues exist";
		EXPECT_TRUE(seen.name_empty);
		EXPECT_EQ(seen.priv_flags, PRIV_XMIT_DST_RELEASE | PRIV_XMIT_DST_RELEASE_PERM);
		EXPECT_EQ(seen.net, &init_net);
		EXPECT_EQ(seen.upper_depth, 1);
		EXPECT_EQ(seen.lower_depth, 1);
		for (u32 v : {seen.gso_max_size, seen.gro_max_size, seen.gro_ipv4_max_size, seen.gso_ipv4_max_size,
			      seen.tso_max_size})
			EXPECT_EQ(v, 65536u);
		// The segment limits are held in u16 fields, so 65535 is the most they can carry; the byte
		// limits above are u32 and can hold 65536.
		EXPECT_EQ(seen.gso_max_segs, 65535);
		EXPECT_EQ(seen.tso_max_segs, 65535);
		EXPECT_EQ(seen.xdp_zc_max_segs, 1u);
		EXPECT_TRUE(seen.lists_empty);
		EXPECT_TRUE(seen.own_addr_ready);

		// What allocation left afterwards.
		EXPECT_STREQ(dev->name, "eth%d");
		// The name checked above still holds its %d: allocation stores the pattern and picks no
		// number.
		EXPECT_EQ(dev->name_assign_type, NAME_ENUM);
		EXPECT_EQ(netdev_refcnt_read(dev), 1);
		EXPECT_EQ(dev->reg_state, REG_UNINITIALIZED);
		EXPECT_EQ(dev->ethtool_handlers, &default_ethtool_ops);
		EXPECT_EQ(dev->own_addrs.count, 1);
		// dev_addr points into the first entry of the address list and is not a separate buffer,
		// so it is valid only as long as that entry.
		EXPECT_EQ(dev->dev_addr, list_first_entry(&dev->own_addrs.list, struct netdev_hw_addr, list)->addr);
		// The explicit length makes this compare all MAX_ADDR_LEN bytes; a plain C string
		// comparison would stop at the first zero.
		EXPECT_EQ(std::string((const char *)dev->dev_addr, MAX_ADDR_LEN), std::string(MAX_ADDR_LEN, '\0'));
		EXPECT_EQ(dev->num_tx_queues, 4u);
		EXPECT_EQ(dev->real_num_tx_queues, 4u);
		EXPECT_EQ(dev->num_rx_queues, 2u);
		EXPECT_EQ(dev->real_num_rx_queues, 2u);
		for (u32 i = 0; i < 4; i++) {
			EXPECT_EQ(dev->tx_queues[i].dev, dev);
			EXPECT_EQ(dev->tx_queues[i].xmit_lock_owner, -1);
			EXPECT_EQ(dev->tx_queues[i].dql.slack_hold_time, 100u);
		}
		EXPECT_TRUE(aligned32(dev->rx_queues));
		for (u32 i = 0; i < 2; i++) {
			EXPECT_EQ(dev->rx_queues[i].dev, dev);
			EXPECT_TRUE(xdp_rxq_info_is_reg(&dev->rx_queues[i].xdp_rxq));
			EXPECT_EQ(dev->rx_queues[i].xdp_rxq.device, dev);
			EXPECT_EQ(dev->rx_queues[i].xdp_rxq.queue, i);
		}
		free_netdev(dev);
		EXPECT_EQ(unregistered, (std::vector<u32>{0, 1})) << "every receive queue, in order";
		// The second pass would otherwise compare against 0, 1, 0, 1, as SetUp runs once for the
		// whole test and not once per pass.
		unregistered.clear();
	}
}

TEST_F(dev_alloc_test, zero_queues_either_way_are_refused_with_their_message)
{
	struct {
		unsigned int txqs, rxqs;
		const char *message;
	} cases[] = {
		{0, 1, "alloc_netdev: Unable to allocate device with zero queues"},
		{1, 0, "alloc_netdev: Unable to allocate device with zero RX queues"},
	};
	// Each row has one zero and one valid count, so the message shows which check refused it. The
	// set-up function must not have run.
	for (auto &c : cases) {
		KlogCapture log;
		seen = {};
		EXPECT_EQ(alloc_netdev_mqs(0, "eth%d", NAME_ENUM, record_setup, c.txqs, c.rxqs), nullptr);
		auto lines = log.lines();
		// Exactly one line: a refusal must not be followed by a second message from a later step.
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].text, c.message);
		EXPECT_EQ(lines[0].level, 3);
		EXPECT_FALSE(seen.called);
	}
}

TEST_F(dev_alloc_test, at_most_65535_transmit_queues)
{
	// The two sides of the limit: 65535 is accepted and 65536 refused. The single receive queue
	// keeps that count out of the result, and looking at index 65534 shows that initialization
	// reached the last queue.
	struct net_device *dev = alloc_netdev_mqs(0, "big", NAME_USER, record_setup, 65535, 1);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->num_tx_queues, 65535u);
	EXPECT_EQ(dev->tx_queues[65534].dev, dev);
	free_netdev(dev);
	EXPECT_EQ(alloc_netdev_mqs(0, "big", NAME_USER, record_setup, 65536, 1), nullptr);
}

TEST_F(dev_alloc_test, a_queue_length_left_at_zero_becomes_1000_without_a_queue)
{
	// The row with 1 shows that only an exact 0 is replaced: 0 gives 1000 and sets PRIV_NO_QUEUE,
	// while 1 stays 1 with the flag clear.
	struct {
		u32 set, len;
		bool no_queue;
	} cases[] = {{0, 1000, true}, {500, 500, false}, {1, 1, false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.set);
		setup_tx_queue_len = c.set;
		struct net_device *dev = alloc_netdev(0, "q%d", NAME_ENUM, record_setup);
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(dev->tx_queue_len, c.len);
		EXPECT_EQ((dev->priv_flags & PRIV_NO_QUEUE) != 0, c.no_queue);
		// With PRIV_NO_QUEUE masked out, the default flags must be unchanged in each row.
		EXPECT_EQ(dev->priv_flags & ~PRIV_NO_QUEUE, PRIV_XMIT_DST_RELEASE | PRIV_XMIT_DST_RELEASE_PERM);
		free_netdev(dev);
	}
}

TEST_F(dev_alloc_test, a_failing_receive_queue_unregisters_the_earlier_ones_backwards)
{
	fail_rx_queue = 3;
	EXPECT_EQ(alloc_netdev_mqs(0, "eth%d", NAME_ENUM, record_setup, 1, 4), nullptr);
	// Queues 0, 1 and 2 were registered before 3 failed. Queue 3 must not appear, because it was
	// never registered.
	EXPECT_EQ(unregistered, (std::vector<u32>{2, 1, 0}));
	// Queue 0 failing leaves nothing to undo.
	unregistered.clear();
	fail_rx_queue = 0;
	EXPECT_EQ(alloc_netdev_mqs(0, "eth%d", NAME_ENUM, record_setup, 1, 4), nullptr);
	EXPECT_TRUE(unregistered.empty());
}

TEST_F(dev_alloc_test, an_allocation_failure_at_any_step_frees_what_came_before)
{
	// The block, the primary address entry, the transmit queues, the receive queues.
	for (unsigned long nth = 1; nth <= 4; nth++) {
		SCOPED_TRACE(nth);
		seen = {};
		// Armed right before the call, so the count covers the allocations of alloc_netdev_mqs
		// alone.
		alloc_fault_inject_nth(nth);
		EXPECT_EQ(alloc_netdev_mqs(16, "eth%d", NAME_ENUM, record_setup, 2, 2), nullptr);
		EXPECT_EQ(alloc_fault_inject_count(), 1u);
		// Passes 1 and 2 fail before the set-up function is reached, passes 3 and 4 after it. This
		// pins the order of the steps as well as their cleanup; the leak check in TearDown covers
		// the latter.
		EXPECT_EQ(seen.called, nth > 2) << "set-up runs once the block and its address exist";
		alloc_fault_inject_reset();
	}
	// The fifth allocation never comes, so the call succeeds. This proves that the loop above
	// covered every allocation; a new one in the allocator makes this fail and the loop bound has
	// to grow.
	alloc_fault_inject_nth(5);
	struct net_device *dev = alloc_netdev_mqs(16, "eth%d", NAME_ENUM, record_setup, 2, 2);
	EXPECT_NE(dev, nullptr) << "four allocations make a device";
	free_netdev(dev);
}

TEST_F(dev_alloc_test, a_name_of_16_characters_is_a_fatal_error)
{
	// The name field has 16 bytes including the terminator, so this name would need 17. The
	// 15-character name further down is the longest that fits.
	ktest_expect_warning("net/core/dev_alloc.cpp:");
	EXPECT_TRUE(ktest_catch_panic([] { (void)alloc_netdev(0, "0123456789abcdef", NAME_USER, record_setup); }));
	EXPECT_FALSE(seen.called);
	struct net_device *dev = alloc_netdev(0, "0123456789abcde", NAME_USER, record_setup);
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(dev->name, "0123456789abcde");
	free_netdev(dev);
}

TEST_F(dev_alloc_test, dummy_devices_keep_their_literal_name_and_free_at_once)
{
	struct net_device *dev = alloc_netdev_dummy(64);
	ASSERT_NE(dev, nullptr);
	// Without a %d in it the name is no pattern, so it stays as written.
	EXPECT_STREQ(dev->name, "dummy#");
	EXPECT_EQ(dev->name_assign_type, NAME_UNKNOWN);
	EXPECT_EQ(dev->reg_state, REG_DUMMY);
	// Equality, not a mask test: these two bits are set and no others.
	EXPECT_EQ(dev->state_bits, (1ul << STATE_PRESENT) | (1ul << STATE_RUNNING));
	EXPECT_EQ(dev->num_tx_queues, 1u);
	EXPECT_EQ(dev->num_rx_queues, 1u);
	EXPECT_EQ(dev->nd_net, &init_net);
	free_netdev(dev);

	// Caller-owned memory, whatever it held before.
	auto *raw = (struct net_device *)kmalloc(sizeof(struct net_device), GFP_KERNEL);
	ASSERT_NE(raw, nullptr);
	// The fill makes every field start out non-zero, so the zero flags and empty name below prove
	// that init_dummy_netdev clears the record itself.
	memset(raw, 0x5a, sizeof(*raw));
	EXPECT_EQ(init_dummy_netdev(raw), 0);
	EXPECT_EQ(raw->reg_state, REG_DUMMY);
	EXPECT_EQ(raw->state_bits, (1ul << STATE_PRESENT) | (1ul << STATE_RUNNING));
	EXPECT_TRUE(list_empty(&raw->napi_contexts));
	EXPECT_EQ(raw->nd_net, &init_net);
	EXPECT_EQ(raw->flags, 0u);
	EXPECT_EQ(raw->name[0], 0);
	// Plain kfree is enough: the record sits at the start of the caller's block, and the leak
	// check would report anything init_dummy_netdev had allocated.
	kfree(raw);
}

TEST_F(dev_alloc_test, freeing_while_unregistering_only_marks_the_device)
{
	struct net_device *dev = alloc_netdev_mqs(0, "eth%d", NAME_ENUM, record_setup, 2, 2);
	ASSERT_NE(dev, nullptr);
	// The state is set by hand, so no real unregistration is running that would act on needs_free.
	dev->reg_state = REG_UNREGISTERING;
	// Taken while the device exists, so an equal count after the call means that no part of it was
	// freed.
	unsigned long before = live();
	rtnl_lock();
	free_netdev(dev);
	rtnl_unlock();
	EXPECT_TRUE(dev->needs_free);
	EXPECT_EQ(live(), before) << "nothing freed";
	EXPECT_NE(dev->tx_queues, nullptr);
	EXPECT_TRUE(unregistered.empty());

	// Without RTNL it says so once and still only marks.
	dev->needs_free = false;
	KlogCapture log;
	free_netdev(dev);
	free_netdev(dev);
	EXPECT_TRUE(dev->needs_free);
	EXPECT_TRUE(log.contains("RTNL: assertion failed at"));
	// The first and the last match are at the same place, so the message occurs exactly once even
	// though free_netdev was called twice.
	EXPECT_EQ(log.joined().find("RTNL: assertion failed at"), log.joined().rfind("RTNL: assertion failed at"));

	// Back to the state in which free_netdev really frees; otherwise the device would be left for
	// TearDown to report as a leak.
	dev->reg_state = REG_UNINITIALIZED;
	free_netdev(dev);
}

namespace {

struct net_device *released;
u8 state_at_release;

// Release callback for the embedded device, run when its last reference goes. It has to free the
// memory itself, from the start of the block and not from the record, and it saves the state first
// because the record is gone afterwards.
void record_release(struct device *d)
{
	struct net_device *dev = container_of(d, struct net_device, dev);

	released = dev;
	state_at_release = dev->reg_state;
	kvfree((char *)dev - dev->alloc_pad);
}

} // namespace

TEST_F(dev_alloc_test, an_unregistered_device_is_released_through_its_embedded_device)
{
	struct net_device *dev = alloc_netdev(0, "eth0", NAME_USER, record_setup);
	ASSERT_NE(dev, nullptr);
	device_initialize(&dev->dev);
	dev->dev.release = record_release;
	dev->reg_state = REG_UNREGISTERED;
	// A second reference keeps the put in free_netdev from being the last, so the test can still
	// read the record after that call.
	get_device(&dev->dev);
	released = nullptr;
	free_netdev(dev);
	EXPECT_EQ(released, nullptr) << "another holder keeps it";
	EXPECT_EQ(dev->reg_state, REG_RELEASED);
	// The queues and the address go at once in free_netdev; only the record waits for the last
	// reference.
	EXPECT_EQ(dev->tx_queues, nullptr);
	EXPECT_EQ(dev->dev_addr, nullptr);
	put_device(&dev->dev);
	// From here on the block is freed: dev may be compared but not dereferenced, so the state is
	// checked through the copy the callback took.
	EXPECT_EQ(released, dev);
	EXPECT_EQ(state_at_release, REG_RELEASED);
}

TEST_F(dev_alloc_test, a_drivers_ethtool_table_stays)
{
	// Both tables are empty, as only their addresses are compared.
	static const struct ethtool_ops drv_ops = {}, other_ops = {};
	struct net_device *dev = alloc_netdev(0, "eth0", NAME_USER, record_setup);
	ASSERT_NE(dev, nullptr);
	// The first call replaces default_ethtool_ops, which allocation installed. The second finds
	// another table in place and leaves it.
	netdev_set_default_ethtool_ops(dev, &drv_ops);
	EXPECT_EQ(dev->ethtool_handlers, &drv_ops);
	netdev_set_default_ethtool_ops(dev, &other_ops);
	EXPECT_EQ(dev->ethtool_handlers, &drv_ops);
	free_netdev(dev);

	// One the set-up installed counts as the driver's too.
	setup_ethtool = &drv_ops;
	dev = alloc_netdev(0, "eth0", NAME_USER, record_setup);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->ethtool_handlers, &drv_ops);
	netdev_set_default_ethtool_ops(dev, &other_ops);
	EXPECT_EQ(dev->ethtool_handlers, &drv_ops);
	free_netdev(dev);
}
