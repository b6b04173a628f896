// Hardware-address lists: reference counts with global and exclusive
// references, removal by address of any type, syncing into one lower
// device and into several, driver syncs plain and counted, the device's
// own addresses with their notifications, the primary address's guard
// against direct writes, and every refusal leaving the lists as they were.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/netdevice.h>
#include <zelvo/fault_inject.h>
#include <zelvo/notifier.h>
#include <zelvo/preempt.h>
#include <zelvo/bitops.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

namespace {

// The recording driver callbacks further down name an address by its last byte alone, so mac_a and
// mac_c both show up as 1 and are told apart by their place in the log.
const u8 mac_a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const u8 mac_b[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
const u8 mac_c[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
const u8 own_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Receive-mode updates per device, and whether each ran with bottom halves off.
struct rx_mode_log {
	int calls;
	// Once set it stays set, so one update with bottom halves on is still visible after any number
	// of good ones.
	bool bh_on_seen;
};

// in_softirq() is also true while bottom halves are merely disabled, which is how holding the list
// lock with spin_lock_bh shows up here.
void count_rx_mode(struct net_device *dev)
{
	auto *log = (rx_mode_log *)netdev_priv(dev);
	log->calls++;
	if (!in_softirq())
		log->bh_on_seen = true;
}

const struct net_device_ops counting_ops = {.ndo_set_rx_mode = count_rx_mode};

void ether_like_setup(struct net_device *dev)
{
	dev->addr_len = 6;
	dev->device_ops = &counting_ops;
	dev->tx_queue_len = 1000;
}

// Builds an unregistered device that still counts as running: the up flag and the present bit are
// set by hand, because without either one address changes do not reach count_rx_mode. The address
// length is written after the setup callback, which has already put 6 there.
struct net_device *make_dev(const char *name, u8 addr_len = 6)
{
	struct net_device *dev = alloc_netdev(sizeof(rx_mode_log), name, NAME_USER, ether_like_setup);
	EXPECT_NE(dev, nullptr);
	dev->addr_len = addr_len;
	dev->flags |= IFFLAG_UP;
	set_bit(STATE_PRESENT, &dev->state_bits);
	return dev;
}

rx_mode_log &rx(struct net_device *dev) { return *(rx_mode_log *)netdev_priv(dev); }

// Returns the first match in list order, or null. Type 0 matches any type. Six bytes are compared
// whatever the device's address length is.
struct netdev_hw_addr *find(struct hw_addr_list *list, const u8 *addr, u8 type = 0)
{
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list)
		if (!memcmp(ha->addr, addr, 6) && (!type || ha->type == type))
			return ha;
	return nullptr;
}

// refcount, or 0 when absent.
int refs(struct hw_addr_list *list, const u8 *addr)
{
	struct netdev_hw_addr *ha = find(list, addr);
	return ha ? ha->refcount : 0;
}

// Promiscuity follows a device's unicast list under RTNL, as a driver's calls hold it.
struct rtnl_held {
	// The lock is dropped when the test body's scope ends, also on an early return from a failed
	// ASSERT, so TearDown always starts without it.
	rtnl_held() { rtnl_lock(); }
	~rtnl_held() { rtnl_unlock(); }
};

// Gives each test a running eth0 and checks afterwards that everything allocated was freed. Tests
// get further devices from lower(), and TearDown releases those before eth0.
class addr_list_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_namespace_boot(); }
	void SetUp() override
	{
		// The baseline is taken before eth0 exists, so a device or list entry that outlives
		// TearDown raises the final count above it.
		objects = live();
		dev = make_dev("eth0");
	}
	void TearDown() override
	{
		// Injection is switched off first, so a test that stopped half way does not leave
		// allocations failing for the clean-up or for the next test.
		alloc_fault_inject_reset();
		for (struct net_device *d : devs)
			release(d);
		release(dev);
		EXPECT_EQ(live(), objects) << "slab objects leaked";
	}
	// These devices never go through registration, so no unregistration empties their lists. The
	// unicast and multicast entries are flushed here while the device still exists.
	static void release(struct net_device *d)
	{
		dev_uc_flush(d);
		dev_mc_flush(d);
		free_netdev(d);
	}
	// Ends an RCU grace period before counting, so objects whose freeing was deferred are not
	// taken for live ones. Both the baseline and the final count go through here and stay
	// comparable.
	static unsigned long live()
	{
		rcu_test_end_grace_period();
		return ktest_slab_live_objects();
	}
	// The fixture keeps the pointer in devs and frees the device in TearDown, so a test must not
	// free it itself.
	struct net_device *lower(const char *name, u8 addr_len = 6)
	{
		devs.push_back(make_dev(name, addr_len));
		return devs.back();
	}
	unsigned long objects;
	struct net_device *dev;
	std::vector<struct net_device *> devs;
};

} // namespace

TEST_F(addr_list_test, adds_and_deletes_count_references_and_update_the_receive_mode)
{
	EXPECT_EQ(dev_mc_add(dev, mac_a), 0);
	EXPECT_EQ(dev_mc_add(dev, mac_a), 0);
	EXPECT_EQ(netdev_mc_count(dev), 1);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 2);
	EXPECT_EQ(dev_mc_del(dev, mac_a), 0);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 1);
	EXPECT_EQ(dev_mc_del(dev, mac_a), 0);
	EXPECT_EQ(netdev_mc_count(dev), 0);
	// Two adds and two deletes make four updates: a change that only moves the reference count
	// from 1 to 2 or back reprograms the device too.
	EXPECT_EQ(rx(dev).calls, 4);
	EXPECT_FALSE(rx(dev).bh_on_seen) << "the update runs inside the list lock";
	EXPECT_EQ(dev_mc_del(dev, mac_a), -ENOENT);
	EXPECT_EQ(rx(dev).calls, 4) << "a failed removal updates nothing";

	// A device that is down, or not present, is not reprogrammed.
	dev->flags &= ~IFFLAG_UP;
	EXPECT_EQ(dev_uc_add(dev, own_mac), 0);
	// The up flag is restored before the present bit is cleared, so the delete below is held back
	// by the missing presence alone.
	dev->flags |= IFFLAG_UP;
	clear_bit(STATE_PRESENT, &dev->state_bits);
	EXPECT_EQ(dev_uc_del(dev, own_mac), 0);
	EXPECT_EQ(rx(dev).calls, 4);
}

TEST_F(addr_list_test, one_global_reference_per_entry_and_exclusive_adds)
{
	rtnl_held rtnl;
	EXPECT_EQ(dev_mc_add_global(dev, mac_a), 0);
	EXPECT_EQ(dev_mc_add_global(dev, mac_a), 0);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 1) << "the second global add takes nothing";
	// A plain reference on top of the global one makes 2. Dropping the global one leaves 1 and
	// clears global_ref, so a second global delete finds nothing to drop although the entry is
	// still there.
	EXPECT_EQ(dev_mc_add(dev, mac_a), 0);
	EXPECT_EQ(dev_mc_del_global(dev, mac_a), 0);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 1);
	EXPECT_FALSE(find(&dev->multicast_addrs, mac_a)->global_ref);
	EXPECT_EQ(dev_mc_del_global(dev, mac_a), -ENOENT);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 1) << "unchanged";

	EXPECT_EQ(dev_uc_add_excl(dev, own_mac), 0);
	EXPECT_TRUE(find(&dev->unicast_addrs, own_mac)->global_ref);
	int calls = rx(dev).calls;
	EXPECT_EQ(dev_uc_add_excl(dev, own_mac), -EEXIST);
	// An exclusive add is refused by any existing entry, even one like this that is held by a
	// plain reference only.
	EXPECT_EQ(dev_mc_add_excl(dev, mac_a), -EEXIST);
	EXPECT_EQ(refs(&dev->unicast_addrs, own_mac), 1);
	EXPECT_EQ(rx(dev).calls, calls);
}

TEST_F(addr_list_test, entries_are_keyed_by_address_and_type_and_type_0_removes_any)
{
	struct hw_addr_list list;
	__hw_addr_init(&list);
	EXPECT_EQ(hw_addr_add_entry(&list, mac_a, 6, HW_ADDR_T_UNICAST, false, false, 0, false), 0);
	EXPECT_EQ(hw_addr_add_entry(&list, mac_a, 6, HW_ADDR_T_MULTICAST, false, false, 0, false), 0);
	EXPECT_EQ(hw_addr_add_entry(&list, mac_b, 6, HW_ADDR_T_MULTICAST, false, false, 0, false), 0);
	EXPECT_EQ(list.count, 3);
	// Insertion order survives the tree.
	std::vector<std::pair<u8, u8>> order;
	struct netdev_hw_addr *ha;
	netdev_hw_addr_list_for_each(ha, &list) order.push_back({ha->addr[5], ha->type});
	// Each pair is the last address byte and the type. mac_a appears twice because its unicast (3)
	// and multicast (4) entries are separate.
	EXPECT_EQ(order, (std::vector<std::pair<u8, u8>>{{1, 3}, {1, 4}, {2, 4}}));

	EXPECT_EQ(hw_addr_remove(&list, mac_b, 6, HW_ADDR_T_UNICAST, false, false), -ENOENT);
	EXPECT_EQ(hw_addr_remove(&list, mac_b, 6, 0, false, false), 0);
	// Each removal with type 0 takes a single entry, so the two entries for mac_a need two calls.
	EXPECT_EQ(hw_addr_remove(&list, mac_a, 6, 0, false, false), 0);
	EXPECT_EQ(hw_addr_remove(&list, mac_a, 6, 0, false, false), 0);
	EXPECT_EQ(list.count, 0);
	EXPECT_EQ(list.tree.node, nullptr);

	// Only the first addr_len bytes count.
	const u8 longer[7] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x77};
	// Both adds pass a length of 6, so the seventh byte of the second address is never part of the
	// key and the two share one entry.
	EXPECT_EQ(hw_addr_add_entry(&list, mac_a, 6, HW_ADDR_T_UNICAST, false, false, 0, false), 0);
	EXPECT_EQ(hw_addr_add_entry(&list, longer, 6, HW_ADDR_T_UNICAST, false, false, 0, false), 0);
	EXPECT_EQ(list.count, 1);

	// One byte more than the 32 an entry can hold.
	u8 big[33] = {};
	EXPECT_EQ(hw_addr_add_entry(&list, big, 33, HW_ADDR_T_UNICAST, false, false, 0, false), -EINVAL);
	EXPECT_EQ(list.count, 1);
	// This list belongs to no device, so TearDown would not empty it and the leftover entry would
	// fail the leak check.
	hw_addr_list_flush(&list);
	EXPECT_EQ(list.count, 0);
	EXPECT_TRUE(list_empty(&list.list));
}

TEST_F(addr_list_test, no_memory_for_an_entry_changes_nothing)
{
	EXPECT_EQ(dev_mc_add(dev, mac_a), 0);
	int calls = rx(dev).calls;
	// Makes the next allocation fail, which is the one for the new entry.
	alloc_fault_inject_nth(1);
	EXPECT_EQ(dev_mc_add(dev, mac_b), -ENOMEM);
	EXPECT_EQ(netdev_mc_count(dev), 1);
	EXPECT_EQ(rx(dev).calls, calls);
	// An existing entry needs no memory.
	alloc_fault_inject_all(true);
	EXPECT_EQ(dev_mc_add(dev, mac_a), 0);
	alloc_fault_inject_all(false);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 2);
}

TEST_F(addr_list_test, an_entry_deleted_above_leaves_both_devices_at_the_next_sync)
{
	struct net_device *low = lower("low0");
	ASSERT_EQ(dev_mc_add(dev, mac_a), 0);
	ASSERT_EQ(dev_mc_add(dev, mac_b), 0);
	// The sync runs under the source's list lock, the same state in which a receive-mode callback
	// runs.
	spin_lock_bh(&dev->addr_list_lock);
	EXPECT_EQ(dev_mc_sync(low, dev), 0);
	spin_unlock_bh(&dev->addr_list_lock);
	EXPECT_EQ(netdev_mc_count(low), 2);
	// The two sides keep different marks: the lower entry is flagged as having come from a sync,
	// while the source entry counts how many syncs hold it.
	EXPECT_EQ(find(&low->multicast_addrs, mac_a)->synced, 1);
	EXPECT_EQ(find(&dev->multicast_addrs, mac_a)->sync_count, 1);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 2) << "the sync holds a reference";
	// Two addresses arrived, but the lower device is reprogrammed once for the whole sync.
	EXPECT_EQ(rx(low).calls, 1);

	EXPECT_EQ(dev_mc_del(dev, mac_a), 0);
	// The user's reference is gone and refcount 1 equals sync_count 1. That equality tells the
	// next sync that no user is left, so it withdraws the address below and drops the source entry
	// as well.
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 1) << "kept for the sync to undo";
	EXPECT_EQ(refs(&low->multicast_addrs, mac_a), 1);
	spin_lock_bh(&dev->addr_list_lock);
	EXPECT_EQ(dev_mc_sync(low, dev), 0);
	spin_unlock_bh(&dev->addr_list_lock);
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_a), 0);
	EXPECT_EQ(refs(&low->multicast_addrs, mac_a), 0);
	EXPECT_EQ(refs(&low->multicast_addrs, mac_b), 1);

	// Unsyncing withdraws the rest and always reprograms the lower device.
	dev_mc_unsync(low, dev);
	EXPECT_EQ(netdev_mc_count(low), 0);
	// mac_b had one reference from its user and one from the sync; only the second is given back.
	EXPECT_EQ(refs(&dev->multicast_addrs, mac_b), 1);
	EXPECT_EQ(find(&dev->multicast_addrs, mac_b)->sync_count, 0);
	int calls = rx(low).calls;
	dev_mc_unsync(low, dev);
	EXPECT_EQ(rx(low).calls, calls + 1);
}

TEST_F(addr_list_test, devices_of_different_address_lengths_do_not_sync)
{
	rtnl_held rtnl;
	// A 20-byte address length against the 6 of eth0.
	struct net_device *odd = lower("ib0", 20);
	ASSERT_EQ(dev_uc_add(dev, own_mac), 0);
	EXPECT_EQ(dev_uc_sync(odd, dev), -EINVAL);
	EXPECT_EQ(dev_uc_sync_multiple(odd, dev), -EINVAL);
	EXPECT_EQ(dev_mc_sync(odd, dev), -EINVAL);
	EXPECT_EQ(dev_mc_sync_multiple(odd, dev), -EINVAL);
	int calls = rx(odd).calls;
	// The unsync returns no error, so the unchanged update count is what shows that it did
	// nothing.
	dev_uc_unsync(odd, dev);
	EXPECT_EQ(rx(odd).calls, calls) << "silently nothing";
	EXPECT_EQ(netdev_uc_count(odd), 0);
	EXPECT_EQ(find(&dev->unicast_addrs, own_mac)->sync_count, 0);
}

TEST_F(addr_list_test, one_source_syncs_into_two_devices_and_leaves_both)
{
	rtnl_held rtnl;
	struct net_device *a = lower("a0"), *b = lower("b0");
	ASSERT_EQ(dev_uc_add(dev, own_mac), 0);
	EXPECT_EQ(dev_uc_sync_multiple(a, dev), 0);
	EXPECT_EQ(dev_uc_sync_multiple(b, dev), 0);
	struct netdev_hw_addr *ha = find(&dev->unicast_addrs, own_mac);
	EXPECT_EQ(ha->sync_count, 2);
	// One reference from the user plus one for each of the two devices synced to.
	EXPECT_EQ(ha->refcount, 3);
	EXPECT_EQ(dev_uc_sync_multiple(a, dev), 0) << "already pushed there: ignored";
	EXPECT_EQ(ha->sync_count, 2);
	EXPECT_EQ(refs(&a->unicast_addrs, own_mac), 1);

	// Leaves refcount 2 with sync_count 2. Each device's next sync then takes one off both, so the
	// entry lasts until the second device has dropped it.
	EXPECT_EQ(dev_uc_del(dev, own_mac), 0);
	EXPECT_EQ(dev_uc_sync_multiple(a, dev), 0);
	EXPECT_EQ(refs(&a->unicast_addrs, own_mac), 0);
	EXPECT_EQ(ha->sync_count, 1);
	EXPECT_EQ(refs(&b->unicast_addrs, own_mac), 1);
	// This sync releases the last reference and the source entry goes, so ha must not be read from
	// here on.
	EXPECT_EQ(dev_uc_sync_multiple(b, dev), 0);
	EXPECT_EQ(refs(&b->unicast_addrs, own_mac), 0);
	EXPECT_EQ(netdev_uc_count(dev), 0);
}

namespace {

std::vector<std::string> driver_calls;
// refuse_unsync is how many coming unsync calls to refuse. fail_sync_at is the last address byte
// at which drv_sync fails; -1 matches no byte. Both outlive a test, so each test sets what it
// depends on.
int refuse_unsync, fail_sync_at;

// Formats a log entry such as "sync 1", or "unsync 1 x0" when a count is given. A negative count
// means none, so a real count of 0 is still printed.
std::string call(const char *what, const unsigned char *addr, int count = -1)
{
	return std::string(what) + " " + std::to_string(addr[5]) + (count >= 0 ? " x" + std::to_string(count) : "");
}

int drv_sync(struct net_device *, const unsigned char *addr)
{
	driver_calls.push_back(call("sync", addr));
	return addr[5] == fail_sync_at ? -EIO : 0;
}

int drv_unsync(struct net_device *, const unsigned char *addr)
{
	driver_calls.push_back(call("unsync", addr));
	// The counter drops on every call, refused or not. Starting from 1, the first call is refused
	// and the second succeeds; from 0 it goes negative and refuses nothing.
	return refuse_unsync-- > 0 ? -EBUSY : 0;
}

int drv_ref_sync(struct net_device *, const unsigned char *addr, int count)
{
	driver_calls.push_back(call("sync", addr, count));
	return 0;
}

int drv_ref_unsync(struct net_device *, const unsigned char *addr, int count)
{
	driver_calls.push_back(call("unsync", addr, count));
	return refuse_unsync-- > 0 ? -EBUSY : 0;
}

} // namespace

TEST_F(addr_list_test, a_driver_sync_stops_at_an_error_and_an_unsync_refusal_keeps_the_entry)
{
	driver_calls.clear();
	refuse_unsync = 0;
	fail_sync_at = 2;
	struct hw_addr_list *mc = &dev->multicast_addrs;
	ASSERT_EQ(dev_mc_add(dev, mac_a), 0);
	ASSERT_EQ(dev_mc_add(dev, mac_b), 0);
	ASSERT_EQ(dev_mc_add(dev, mac_c), 0);
	EXPECT_EQ(__hw_addr_sync_dev(mc, dev, drv_sync, drv_unsync), -EIO);
	// Entries are offered in insertion order, so the failure at mac_b means mac_c is never tried.
	EXPECT_EQ(driver_calls, (std::vector<std::string>{"sync 1", "sync 2"}));
	EXPECT_EQ(find(mc, mac_a)->sync_count, 1) << "handled entries keep their counts";
	EXPECT_EQ(find(mc, mac_b)->sync_count, 0);

	fail_sync_at = -1;
	driver_calls.clear();
	EXPECT_EQ(__hw_addr_sync_dev(mc, dev, drv_sync, drv_unsync), 0);
	// mac_a already has its sync count and is skipped. The "sync 1" here is mac_c, which also ends
	// in 1.
	EXPECT_EQ(driver_calls, (std::vector<std::string>{"sync 2", "sync 1"}));

	ASSERT_EQ(dev_mc_del(dev, mac_a), 0);
	refuse_unsync = 1;
	driver_calls.clear();
	EXPECT_EQ(__hw_addr_sync_dev(mc, dev, drv_sync, drv_unsync), 0);
	// The refusal is not passed on: the sync still returns 0, and the entry stays with only the
	// sync's reference until a later call succeeds.
	EXPECT_EQ(refs(mc, mac_a), 1) << "refused: tried again next time";
	EXPECT_EQ(__hw_addr_sync_dev(mc, dev, drv_sync, drv_unsync), 0);
	EXPECT_EQ(refs(mc, mac_a), 0);
	EXPECT_EQ(driver_calls, (std::vector<std::string>{"unsync 1", "unsync 1"}));

	driver_calls.clear();
	// Without a callback the bookkeeping is still undone: mac_b goes from refcount 2 to 1 and its
	// sync count returns to 0.
	__hw_addr_unsync_dev(mc, dev, nullptr);
	EXPECT_TRUE(driver_calls.empty());
	EXPECT_EQ(refs(mc, mac_b), 1);
	EXPECT_EQ(find(mc, mac_b)->sync_count, 0);
}

TEST_F(addr_list_test, a_counted_driver_sync_reports_user_references)
{
	driver_calls.clear();
	refuse_unsync = 0;
	struct hw_addr_list *mc = &dev->multicast_addrs;
	ASSERT_EQ(dev_mc_add(dev, mac_a), 0);
	ASSERT_EQ(dev_mc_add(dev, mac_a), 0);
	EXPECT_EQ(__hw_addr_ref_sync_dev(mc, dev, drv_ref_sync, drv_ref_unsync), 0);
	struct netdev_hw_addr *ha = find(mc, mac_a);
	// The sync takes as many references as there are users: 2 users plus 2 held by the sync make
	// 4. The number of users is refcount minus sync_count.
	EXPECT_EQ(ha->sync_count, 2);
	EXPECT_EQ(ha->refcount, 4);

	// One user lets go; the driver refuses the first time.
	ASSERT_EQ(dev_mc_del(dev, mac_a), 0);
	refuse_unsync = 1;
	EXPECT_EQ(__hw_addr_ref_sync_dev(mc, dev, drv_ref_sync, drv_ref_unsync), 0);
	EXPECT_EQ(ha->sync_count, 2);
	// The delete made it 3, which leaves 1 user against a sync count of 2. The refused call
	// changes neither number, so the next sync sees the same difference and tries again.
	EXPECT_EQ(ha->refcount, 3);
	EXPECT_EQ(__hw_addr_ref_sync_dev(mc, dev, drv_ref_sync, drv_ref_unsync), 0);
	EXPECT_EQ(ha->sync_count, 1);
	// One user and one reference held by the sync, after the driver accepted the lower count.
	EXPECT_EQ(ha->refcount, 2);

	// A new user, then the last two leave.
	ASSERT_EQ(dev_mc_add(dev, mac_a), 0);
	EXPECT_EQ(__hw_addr_ref_sync_dev(mc, dev, drv_ref_sync, drv_ref_unsync), 0);
	EXPECT_EQ(ha->sync_count, 2);
	EXPECT_EQ(ha->refcount, 4);
	ASSERT_EQ(dev_mc_del(dev, mac_a), 0);
	ASSERT_EQ(dev_mc_del(dev, mac_a), 0);
	EXPECT_EQ(__hw_addr_ref_sync_dev(mc, dev, drv_ref_sync, drv_ref_unsync), 0);
	EXPECT_EQ(netdev_mc_count(dev), 0);
	// The count handed to the driver is the number of users remaining, not the change. The first
	// x1 was refused and the second accepted, and x0 comes just before the entry goes.
	EXPECT_EQ(driver_calls, (std::vector<std::string>{"sync 1 x2", "unsync 1 x1", "unsync 1 x1", "sync 1 x2",
							   "unsync 1 x0"}));

	// Unsyncing hands the user references back.
	ASSERT_EQ(dev_mc_add(dev, mac_b), 0);
	ASSERT_EQ(dev_mc_add(dev, mac_b), 0);
	EXPECT_EQ(__hw_addr_ref_sync_dev(mc, dev, drv_ref_sync, drv_ref_unsync), 0);
	driver_calls.clear();
	__hw_addr_ref_unsync_dev(mc, dev, drv_ref_unsync);
	EXPECT_EQ(driver_calls, (std::vector<std::string>{"unsync 2 x2"}));
	// Before the unsync it was 4, with 2 held by the sync; the two user references are what
	// remains.
	EXPECT_EQ(find(mc, mac_b)->refcount, 2);
	EXPECT_EQ(find(mc, mac_b)->sync_count, 0);
}

namespace {

std::vector<unsigned long> events;
// Zero lets the change through; a negative errno is returned from the announcement that precedes a
// change.
int refuse_pre_change;

// Records the announcement before deciding on it, so a refused change still leaves its first event
// in the log. The errno is encoded for the notifier chain, and dev_addr_add gives its caller the
// plain value again.
int watch_addr_events(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = (struct dev_notifier_info *)ptr;
	if (event == NETDEV_PRE_CHANGEADDR) {
		events.push_back(event);
		return refuse_pre_change ? notifier_from_errno(refuse_pre_change) : NOTIFY_DONE;
	}
	if (event == NETDEV_CHANGEADDR && info->dev)
		events.push_back(event);
	return NOTIFY_DONE;
}

struct notifier_block addr_watcher = {.notifier_call = watch_addr_events};

} // namespace

TEST_F(addr_list_test, own_addresses_keep_the_primary_and_announce_changes)
{
	events.clear();
	refuse_pre_change = 0;
	rtnl_lock();
	ASSERT_EQ(raw_notifier_chain_register(&netdev_global_chain, &addr_watcher), 0);
	dev_addr_set(dev, own_mac);
	EXPECT_EQ(std::string((const char *)dev->dev_addr, 6), std::string((const char *)own_mac, 6));
	EXPECT_EQ(dev_addr_del(dev, own_mac, HW_ADDR_T_LAN), -ENOENT) << "the primary goes only with the device";
	// Adding the primary's own address and type only raises its reference count, so the list stays
	// at one entry. The delete after it gives that reference back, and the next one meets the
	// refusal again.
	EXPECT_EQ(dev_addr_add(dev, own_mac, HW_ADDR_T_LAN), 0);
	EXPECT_EQ(dev->own_addrs.count, 1);
	EXPECT_EQ(dev_addr_del(dev, own_mac, HW_ADDR_T_LAN), 0);
	EXPECT_EQ(dev_addr_del(dev, own_mac, HW_ADDR_T_LAN), -ENOENT);
	EXPECT_EQ(dev_addr_add(dev, mac_c, HW_ADDR_T_UNICAST), 0);
	EXPECT_EQ(dev->own_addrs.count, 2);
	// Add, delete and add are what was announced: an add sends both events, a delete only the
	// second. dev_addr_set and the two refused deletes sent none.
	EXPECT_EQ(events, (std::vector<unsigned long>{NETDEV_PRE_CHANGEADDR, NETDEV_CHANGEADDR, NETDEV_CHANGEADDR,
						      NETDEV_PRE_CHANGEADDR, NETDEV_CHANGEADDR}));

	// A refusal comes back unchanged and adds nothing.
	events.clear();
	refuse_pre_change = -EBUSY;
	EXPECT_EQ(dev_addr_add(dev, mac_b, HW_ADDR_T_UNICAST), -EBUSY);
	EXPECT_EQ(dev->own_addrs.count, 2);
	EXPECT_EQ(events, (std::vector<unsigned long>{NETDEV_PRE_CHANGEADDR}));
	EXPECT_EQ(raw_notifier_chain_unregister(&netdev_global_chain, &addr_watcher), 0);
	rtnl_unlock();
}

TEST_F(addr_list_test, a_direct_write_to_the_primary_address_is_reported_then_the_change_applies)
{
	dev_addr_set(dev, own_mac);
	dev->reg_state = REG_REGISTERED;
	// Writes past the const pointer, so dev_addr changes while dev_addr_shadow keeps 02. That
	// difference is what the next change detects.
	const_cast<u8 *>(dev->dev_addr)[0] = 0xaa;
	KlogCapture log;
	// Replaces bytes 3 to 5 with the last three of mac_c, 00 00 01. The stray aa in byte 0 is
	// reported but not repaired, as the expected address below shows.
	dev_addr_mod(dev, 3, mac_c + 3, 3);
	std::string zeros;
	// The dump covers all 32 bytes of the address buffer: 6 from the address and 26 zeros.
	for (int i = 6; i < 32; i++)
		zeros += " 00";
	EXPECT_TRUE(log.contains("eth0: Current addr:  aa 11 22 33 44 55" + zeros)) << log.joined();
	EXPECT_TRUE(log.contains("eth0: Expected addr: 02 11 22 33 44 55" + zeros));
	EXPECT_TRUE(log.contains("netdevice: eth0: Incorrect netdev->dev_addr"));
	const u8 now[6] = {0xaa, 0x11, 0x22, 0x00, 0x00, 0x01};
	EXPECT_EQ(std::string((const char *)dev->dev_addr, 6), std::string((const char *)now, 6));
	EXPECT_EQ(memcmp(dev->dev_addr + 3, dev->dev_addr_shadow + 3, 3), 0);

	// Through dev_addr_mod alone there is nothing to report.
	dev_addr_set(dev, own_mac);
	log.clear();
	dev_addr_mod(dev, 0, own_mac, 6);
	EXPECT_FALSE(log.contains("addr"));
	// The primary is found by its new bytes.
	rtnl_lock();
	EXPECT_EQ(dev_addr_add(dev, own_mac, HW_ADDR_T_LAN), 0);
	EXPECT_EQ(dev->own_addrs.count, 1);
	EXPECT_EQ(dev_addr_del(dev, own_mac, HW_ADDR_T_LAN), 0);
	rtnl_unlock();
	// The state was set by hand, so it is put back before TearDown frees a device that was never
	// registered.
	dev->reg_state = REG_UNINITIALIZED;
}

TEST_F(addr_list_test, a_change_past_the_longest_address_is_refused)
{
	dev_addr_set(dev, own_mac);
	KlogCapture log;
	const u8 junk[8] = {9, 9, 9, 9, 9, 9, 9, 9};
	// Bytes 28 to 35 would run past the 32-byte buffer. The call after it starts beyond the end
	// and is out of range even with length 0.
	dev_addr_mod(dev, 28, junk, 8);
	dev_addr_mod(dev, 33, junk, 0);
	EXPECT_TRUE(log.contains("WARNING"));
	EXPECT_EQ(std::string((const char *)dev->dev_addr, 32), std::string((const char *)dev->dev_addr_shadow, 32));
	EXPECT_EQ(dev->dev_addr[28], 0);
	// 24 + 8 is exactly 32, so this one is accepted.
	dev_addr_mod(dev, 24, junk, 8);
	EXPECT_EQ(dev->dev_addr[31], 9) << "up to the last byte is fine";
}
