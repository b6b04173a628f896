// Media events of a removable RAM disk: the check at the add and none
// after with the default interval 0, one report per new event, the
// synchronous media-change check that marks the disk for a rescan, and
// the three attributes.
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "sim/ram_bdev.h"
#include "support/kwarn.h"
#include <zelvo/blkdev.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kdev_t.h>
#include <zelvo/string.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/workqueue.h>

namespace {

// Checks when a removable disk looks for media events, how it reports them and how they are
// consumed. The tests set fields of a RAM disk to fake a new medium or an eject request, trigger a
// check by a flush or a write to the polling attribute, and wait for the workqueue before looking
// at the results. A link-time wrapper records change uevents in a shared list that is emptied
// before each test. Without the wait, counters and list could be read while a check is still
// pending.
struct uevent_seen {
	std::string name;
	std::vector<std::string> env;
};
std::vector<uevent_seen> uevents;

} // namespace

extern "C" int __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp);
extern "C" int __wrap__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp)
{
	uevent_seen e{ kobject_name(kobj), {} };
	for (char **p = envp; p && *p; p++)
		e.env.push_back(*p);
	// Only change events are kept. The add may send events of other kinds, and the test expects an
	// empty list after it.
	if (action == KOBJ_CHANGE)
		uevents.push_back(e);
	return __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(kobj, action, envp);
}

namespace {

struct disk_events_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_disk_boot(); }
	void SetUp() override { uevents.clear(); }
	// Waits for the checks already queued to run. A delayed check whose timer has not expired is
	// not waited for.
	static void settle() { flush_workqueue(system_freezable_power_efficient_wq); }
	static std::string show(struct device_attribute &attr, ram_bdev &d)
	{
		// Calls the attribute directly, without sysfs, so it has to supply the page-sized buffer
		// that a show callback may fill.
		char *page = (char *)page_address(alloc_page(GFP_KERNEL));
		ssize_t n = attr.show(disk_to_dev(&d.disk), &attr, page);
		// A negative result becomes text such as "error -19"; used as a length it would turn into
		// a huge size.
		std::string text = n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
		__free_page(virt_to_page(page));
		return text;
	}
	// On success the result is the number of bytes taken, so "-1" gives 2.
	static ssize_t store(ram_bdev &d, const std::string &text)
	{
		return dev_attr_events_poll_msecs.store(disk_to_dev(&d.disk), &dev_attr_events_poll_msecs, text.c_str(),
							 text.size());
	}
};

} // namespace

TEST_F(disk_events_test, checked_once_at_the_add_then_on_demand)
{
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, ram_bdev::MEDIA_EVENTS, "cd0");
	settle();
	EXPECT_EQ(d->event_checks, 1u) << "at the add";
	settle();
	EXPECT_EQ(d->event_checks, 1u) << "no polling with the default interval 0";
	// -1 means that the disk follows the default interval, here 0, which is why no second check
	// came.
	EXPECT_EQ(show(dev_attr_events_poll_msecs, *d), "-1\n");
	EXPECT_TRUE(uevents.empty());

	// A new event is reported once, however often it is seen before it is consumed.
	d->media_changed = true;
	u64 seq = d->disk.diskseq;
	// Two flushes make two more checks, 1 + 2 = 3, but both see the same unconsumed event. It is
	// therefore reported once, and diskseq rises by one only.
	disk_flush_events(&d->disk, 0);
	// Waiting between the flushes keeps them two checks; back to back they could end up as one
	// queued work item.
	settle();
	disk_flush_events(&d->disk, 0);
	settle();
	EXPECT_EQ(d->event_checks, 3u);
	ASSERT_EQ(uevents.size(), 1u);
	EXPECT_EQ(uevents[0].name, "cd0");
	EXPECT_EQ(uevents[0].env, std::vector<std::string>{ "DISK_MEDIA_CHANGE=1" });
	EXPECT_EQ(d->disk.diskseq, seq + 1) << "a new medium is a new disk";

	// The open path consumes it: true once, the disk to be scanned again.
	clear_bit(GD_NEED_PART_SCAN, &d->disk.disk_state);
	EXPECT_TRUE(disk_check_media_change(&d->disk));
	EXPECT_TRUE(test_bit(GD_NEED_PART_SCAN, &d->disk.disk_state));
	EXPECT_FALSE(disk_check_media_change(&d->disk));
	clear_bit(GD_NEED_PART_SCAN, &d->disk.disk_state);

	// Both at once: one uevent with both variables, in order.
	uevents.clear();
	d->media_changed = d->eject_requested = true;
	disk_flush_events(&d->disk, 0);
	settle();
	ASSERT_EQ(uevents.size(), 1u);
	EXPECT_EQ(uevents[0].env, (std::vector<std::string>{ "DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1" }));
	// One call consumes both events, although its result speaks only of the medium.
	EXPECT_TRUE(disk_check_media_change(&d->disk));
	EXPECT_FALSE(d->media_changed || d->eject_requested) << "both were cleared";

	// Without uevent reporting the events are kept but not told.
	uevents.clear();
	// Takes away DISK_EVENT_FLAG_UEVENT: the check still runs and finds the eject request, but
	// nothing is sent.
	d->disk.event_flags = 0;
	d->eject_requested = true;
	disk_flush_events(&d->disk, 0);
	settle();
	EXPECT_TRUE(uevents.empty());
	EXPECT_FALSE(disk_check_media_change(&d->disk)) << "an eject request is no media change";
}

TEST_F(disk_events_test, an_unblock_without_a_block_leaves_the_count)
{
	ktest_expect_warning("block/disk-events.cpp:");
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, ram_bdev::MEDIA_EVENTS, "cd0");
	settle();
	// Nothing is blocked here, so the count has to stay at 0. If it fell to -1, the block below
	// would only bring it back to 0 and the flush would still check.
	disk_unblock_events(&d->disk);
	settle();
	// One block still blocks: a flush then checks nothing.
	u64 checks = d->event_checks;
	disk_block_events(&d->disk);
	disk_flush_events(&d->disk, 0);
	settle();
	EXPECT_EQ(d->event_checks, checks);
	// There is no wait between the unblock and the flush; together they must make exactly one
	// check.
	disk_unblock_events(&d->disk);
	disk_flush_events(&d->disk, 0);
	settle();
	EXPECT_EQ(d->event_checks, checks + 1);
}

TEST_F(disk_events_test, attributes)
{
	auto d = std::make_unique<ram_bdev>(MKDEV(9, 0), 64, ram_bdev::MEDIA_EVENTS, "cd0");
	settle();
	EXPECT_EQ(show(dev_attr_events, *d), "media_change eject_request\n");
	EXPECT_EQ(show(dev_attr_events_async, *d), "");
	// The fields are edited in place to show that "events" lists names only while the uevent flag
	// is set, and then only the supported ones.
	d->disk.event_flags = 0;
	EXPECT_EQ(show(dev_attr_events, *d), "");
	d->disk.event_flags = DISK_EVENT_FLAG_UEVENT;
	d->disk.events = DISK_EVENT_EJECT_REQUEST;
	EXPECT_EQ(show(dev_attr_events, *d), "eject_request\n");
	d->disk.events = 0;
	EXPECT_EQ(show(dev_attr_events, *d), "");
	// Puts back both events that were listed at the start.
	d->disk.events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;

	EXPECT_EQ(store(*d, "0"), 1);
	EXPECT_EQ(show(dev_attr_events_poll_msecs, *d), "0\n");
	settle();
	unsigned int checks = d->event_checks;
	// One check came from the add and one from the write, even though the value written was 0.
	EXPECT_GE(checks, 2u) << "a store checks at once";
	EXPECT_EQ(store(*d, "-1"), 2);
	EXPECT_EQ(show(dev_attr_events_poll_msecs, *d), "-1\n");
	// -2 is below the lowest value allowed and the others are no numbers; the read after the loop
	// shows that none of them replaced -1.
	for (const char *bad : { "-2", "", "soon" })
		EXPECT_EQ(store(*d, bad), -EINVAL) << bad;
	EXPECT_EQ(show(dev_attr_events_poll_msecs, *d), "-1\n");

	// Made without MEDIA_EVENTS, so there is nothing to poll: reads give -1 or empty text, and
	// even a valid interval is refused.
	auto plain = std::make_unique<ram_bdev>(MKDEV(9, 16), 64, 0, "plain");
	EXPECT_EQ(store(*plain, "100"), -ENODEV);
	EXPECT_EQ(store(*plain, "-2"), -EINVAL) << "the value is checked first";
	EXPECT_EQ(show(dev_attr_events_poll_msecs, *plain), "-1\n");
	EXPECT_EQ(show(dev_attr_events, *plain), "");
	EXPECT_FALSE(disk_check_media_change(&plain->disk));
}
