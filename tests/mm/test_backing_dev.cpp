// Backing devices: ids from registration, harmless double registration and
// shutdown, names, owners, the reserved share going back on unregistration,
// the defaults of a new device and its root context, the class devices with
// their files, and the debugfs statistics.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/errno.h>
#include <zelvo/bitops.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysfs.h>
#include <zelvo/string.h>

namespace {

// Drives backing devices through their kernel calls and through the class device's attribute
// callbacks, called directly without sysfs in between. Tests usually take a registered device from
// made() and release it with gone(); those that look at a device before or after registration call
// the bdi functions themselves. The id sequence, the class's device list and the sum of reserved
// shares are common to the whole program, so a test must release what it registers, and the id
// test must run before the others.
struct backing_dev : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	// The name goes through "%s", so a percent sign in it is not read as a format. The checks are
	// EXPECT because gtest's ASSERT macros need a function returning void.
	struct backing_dev_info *made(const char *name)
	{
		struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);
		EXPECT_NE(bdi, nullptr);
		EXPECT_EQ(bdi_register(bdi, "%s", name), 0);
		return bdi;
	}
	// Unregistering takes the device out of lookup and out of the class; the put then drops the
	// reference held since bdi_alloc.
	void gone(struct backing_dev_info *bdi)
	{
		bdi_unregister(bdi);
		bdi_put(bdi);
	}
	size_t class_devices()
	{
		size_t n = 0;
		// The lambda captures nothing, so it can serve as a plain callback, and the count travels
		// through the data pointer. Returning 0 keeps the walk going.
		class_for_each_device(&bdi_class, nullptr, &n, [](struct device *, void *data) {
			++*(size_t *)data;
			return 0;
		});
		return n;
	}
};

} // namespace

// Runs first in the program: nothing has registered before it.
TEST_F(backing_dev, ids_start_at_one_and_are_never_reused)
{
	struct backing_dev_info *a = made("ida");
	struct backing_dev_info *b = made("idb");
	EXPECT_EQ(a->id, 1u);
	EXPECT_EQ(b->id, 2u);

	// A successful lookup takes a reference, so each device found here needs its own bdi_put
	// besides the one in gone().
	struct backing_dev_info *found = bdi_find_by_id(2);
	EXPECT_EQ(found, b);
	bdi_put(found);
	gone(a);
	EXPECT_EQ(bdi_find_by_id(1), nullptr);
	// Id 1 is free again by now, yet the new device gets 3: ids continue from the last one given
	// out instead of filling gaps.
	struct backing_dev_info *c = made("idc");
	EXPECT_EQ(c->id, 3u);
	EXPECT_EQ(bdi_find_by_id(3), c);
	bdi_put(c);
	EXPECT_EQ(bdi_find_by_id(4), nullptr);
	gone(b);
	gone(c);
}

TEST_F(backing_dev, a_new_device_and_its_root_context_start_from_the_defaults)
{
	// Allocated but not registered, so the values below come from bdi_alloc alone and dev is still
	// null.
	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);
	ASSERT_NE(bdi, nullptr);
	EXPECT_EQ(bdi->capabilities, unsigned(BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT));
	EXPECT_EQ(bdi->ra_pages, 32u);
	EXPECT_EQ(bdi->io_pages, 32u);
	EXPECT_EQ(bdi->min_ratio, 0u);
	// Ratios are kept in parts per million of the whole: 1000000 is 100 percent, and 60 percent is
	// stored as 600000.
	EXPECT_EQ(bdi->max_ratio, 1000000u);
	EXPECT_EQ(bdi->max_prop_frac, 1024u);
	EXPECT_EQ(bdi->dev, nullptr);

	struct bdi_writeback *wb = &bdi->wb;
	EXPECT_EQ(wb->bdi, bdi);
	for (unsigned long rate : { wb->write_bandwidth, wb->avg_write_bandwidth, wb->dirty_ratelimit,
				    wb->balanced_dirty_ratelimit })
		EXPECT_EQ(rate, 25600u);
	for (s64 counter : wb->stat)
		EXPECT_EQ(counter, 0);
	EXPECT_TRUE(list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io) &&
		    list_empty(&wb->b_dirty_time));
	EXPECT_EQ(wb->state, 0u) << "not registered before the device is";
	bdi_put(bdi);
}

TEST_F(backing_dev, registering_twice_changes_nothing_and_names_need_registration)
{
	EXPECT_STREQ(bdi_dev_name(nullptr), "(unknown)");
	EXPECT_EQ(inode_to_bdi(nullptr), &noop_backing_dev_info);
	EXPECT_EQ(noop_backing_dev_info.capabilities, 0u);

	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);
	ASSERT_NE(bdi, nullptr);
	EXPECT_STREQ(bdi_dev_name(bdi), "(unknown)");
	// Counted relative to the devices already in the class, so the test does not depend on what
	// else is registered.
	size_t before = class_devices();
	ASSERT_EQ(bdi_register(bdi, "%d:%d", 8, 16), 0);
	u64 id = bdi->id;
	struct device *dev = bdi->dev;
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev_get_drvdata(dev), bdi);
	EXPECT_STREQ(bdi_dev_name(bdi), "8:16");
	EXPECT_TRUE(test_bit(WB_registered, &bdi->wb.state));
	EXPECT_EQ(class_devices(), before + 1);

	// The second call reports success but ignores its name: id, device pointer, name and class
	// count all stay as the first call left them.
	EXPECT_EQ(bdi_register(bdi, "other"), 0);
	EXPECT_EQ(bdi->id, id);
	EXPECT_EQ(bdi->dev, dev);
	EXPECT_STREQ(bdi_dev_name(bdi), "8:16");
	EXPECT_EQ(class_devices(), before + 1);

	bdi_unregister(bdi);
	EXPECT_STREQ(bdi_dev_name(bdi), "(unknown)");
	EXPECT_EQ(class_devices(), before);
	EXPECT_FALSE(test_bit(WB_registered, &bdi->wb.state));
	// Unregistering and shutting down again are harmless.
	bdi_unregister(bdi);
	wb_quiesce(&bdi->wb);
	wb_quiesce(&bdi->wb);
	// No work is queued once shut down.
	wb_wake(&bdi->wb);
	wb_wake_delayed(&bdi->wb);
	// On a registered context the same delayed wake leaves work pending, as the flusher test below
	// shows, so false here comes from the shutdown.
	EXPECT_FALSE(delayed_work_pending(&bdi->wb.dwork));
	bdi_put(bdi);
}

TEST_F(backing_dev, a_long_name_is_cut_to_the_field)
{
	std::string name(100, 'n');
	struct backing_dev_info *bdi = made(name.c_str());
	// Of the 100 characters 63 remain, followed by the terminating zero.
	EXPECT_EQ(std::string(bdi_dev_name(bdi)), name.substr(0, 63));
	gone(bdi);
}

TEST_F(backing_dev, a_registered_context_runs_its_flusher_when_woken)
{
	struct backing_dev_info *bdi = made("wake");
	wb_wake_delayed(&bdi->wb);
	EXPECT_TRUE(delayed_work_pending(&bdi->wb.dwork)) << "waits for the write-back interval";
	// Brings the work already waiting on the timer forward, so running the tasks is enough to
	// clear it.
	wb_wake(&bdi->wb);
	ktest_run_tasks();
	EXPECT_FALSE(delayed_work_pending(&bdi->wb.dwork)) << "woken now, it ran";
	gone(bdi);
}

TEST_F(backing_dev, a_second_owner_warns_once_and_changes_nothing)
{
	ktest_expect_warning("mm/backing-dev.cpp:");
	struct backing_dev_info *bdi = made("owned");
	// Only their addresses are compared. They live on the stack, so the bdi is released before the
	// function returns.
	struct device first = {}, second = {};
	bdi_set_owner_device(bdi, &first);
	// Capture starts after the first owner is accepted, so the count covers just the two refused
	// calls, which together give one warning.
	KlogCapture log;
	bdi_set_owner_device(bdi, &second);
	bdi_set_owner_device(bdi, &second);
	EXPECT_EQ(bdi->owner, &first);
	size_t warnings = 0;
	for (auto &t : log.texts())
		warnings += t.find("WARNING") != std::string::npos;
	EXPECT_EQ(warnings, 1u) << log.joined();
	gone(bdi);
	EXPECT_EQ(bdi_find_by_id(0), nullptr);
}

TEST_F(backing_dev, unregistering_returns_the_reserved_share)
{
	struct backing_dev_info *a = made("sharea");
	struct backing_dev_info *b = made("shareb");
	ASSERT_EQ(bdi_set_min_share(a, 60), 0);
	EXPECT_EQ(a->min_ratio, 600000u);
	// The sum of the reserved shares stays below the whole.
	EXPECT_EQ(bdi_set_min_share(b, 40), -EINVAL);
	EXPECT_EQ(bdi_set_min_share(b, 101), -EINVAL);
	gone(a);
	// The same 40 was refused while the other device held 60, since 60 + 40 reaches 100. Nobody
	// reset that 60 by hand; unregistering gave it back.
	EXPECT_EQ(bdi_set_min_share(b, 40), 0);
	EXPECT_EQ(bdi_set_min_share(b, 0), 0);
	gone(b);
}

TEST_F(backing_dev, the_start_up_made_the_mm_directory_and_the_workqueues)
{
	// The mm directory is made by this call, while the work queues are merely checked and must
	// already exist after the suite's start-up.
	ASSERT_EQ(mm_sysfs_init(), 0);
	ASSERT_NE(mm_kobj, nullptr);
	EXPECT_STREQ(kobject_name(mm_kobj), "mm");
	EXPECT_NE(bdi_wq, nullptr);
	EXPECT_NE(cgwb_release_wq, nullptr);
}

/* ---- The class device's files and the debugfs statistics ------------------ */

namespace {

// Walks the null-terminated attribute list of the class's first group and steps from the embedded
// attr to its device_attribute. An unknown name records a failure and yields null; show() and
// store() use the result at once, so they need an existing name.
const struct device_attribute *bdi_file(const char *name)
{
	for (struct attribute **a = bdi_class.dev_groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	ADD_FAILURE() << "no file " << name;
	return nullptr;
}

// Returns the file's text, or a negative error as decimal text, so -22 becomes "-22". The buffer
// is shared between calls, but the returned string is a copy.
std::string show(struct backing_dev_info *bdi, const char *name)
{
	// sysfs hands show a whole page.
	alignas(PAGE_SIZE) static char buf[PAGE_SIZE];
	memset(buf, 0, sizeof(buf));
	ssize_t n = bdi_file(name)->show(bdi->dev, nullptr, buf);
	return n < 0 ? std::to_string(n) : std::string(buf, (size_t)n);
}

// Returns what the callback returns: the bytes consumed, including a newline, or a negative error.
// "130\n" gives 4.
ssize_t store(struct backing_dev_info *bdi, const char *name, const char *text)
{
	return bdi_file(name)->store(bdi->dev, nullptr, text, strlen(text));
}

} // namespace

TEST_F(backing_dev, the_class_files_come_in_order_with_their_modes)
{
	const char *names[] = {"read_ahead_kb", "min_ratio",	 "min_ratio_fine",	  "max_ratio",   "max_ratio_fine",
			       "min_bytes",	"max_bytes", "stable_pages_required", "strict_limit"};
	struct attribute **a = bdi_class.dev_groups[0]->attrs;
	for (const char *name : names) {
		ASSERT_NE(*a, nullptr);
		EXPECT_STREQ((*a)->name, name);
		// strcmp is 0 for the one read-only file, which selects 0444; the other names get 0644.
		EXPECT_EQ((*a)->mode, strcmp(name, "stable_pages_required") ? 0644 : 0444) << name;
		a++;
	}
	// The terminator right after the last expected name shows that the group holds no further
	// files.
	EXPECT_EQ(*a, nullptr);
	EXPECT_EQ(bdi_file("stable_pages_required")->store, nullptr);
}

TEST_F(backing_dev, read_ahead_and_share_files_convert_their_units)
{
	struct backing_dev_info *bdi = made("files");
	// With 4 kB pages, 130 kB is 32.5 pages and is cut to 32, which reads back as 128 kB.
	EXPECT_EQ(store(bdi, "read_ahead_kb", "130\n"), 4);
	EXPECT_EQ(bdi->ra_pages, 32u);
	EXPECT_EQ(show(bdi, "read_ahead_kb"), "128\n");

	// 15000 parts per million is 1.5 percent, so the whole-percent file shows 1 while the fine
	// file keeps the exact value.
	EXPECT_EQ(store(bdi, "min_ratio_fine", "15000"), 5);
	EXPECT_EQ(bdi->min_ratio, 15000u);
	EXPECT_EQ(show(bdi, "min_ratio"), "1\n") << "whole percent, truncated";
	EXPECT_EQ(show(bdi, "min_ratio_fine"), "15000\n");
	EXPECT_EQ(store(bdi, "max_ratio", "50"), 2);
	EXPECT_EQ(show(bdi, "max_ratio_fine"), "500000\n");
	EXPECT_EQ(show(bdi, "max_ratio"), "50\n");

	EXPECT_EQ(show(bdi, "strict_limit"), "0\n");
	EXPECT_EQ(store(bdi, "strict_limit", "1"), 1);
	EXPECT_EQ(show(bdi, "strict_limit"), "1\n");
	EXPECT_EQ(store(bdi, "strict_limit", "2"), -EINVAL);
	EXPECT_EQ(show(bdi, "strict_limit"), "1\n");
	EXPECT_EQ(store(bdi, "strict_limit", "0"), 1);
	gone(bdi);
}

TEST_F(backing_dev, unparsable_values_are_refused_and_change_nothing)
{
	struct backing_dev_info *bdi = made("garbage");
	// Known values set first, 3 percent (30000) and 64 kB (16 pages), let the checks after the
	// loop notice a refused write that still changed something.
	ASSERT_EQ(store(bdi, "min_ratio", "3"), 1);
	ASSERT_EQ(store(bdi, "read_ahead_kb", "64"), 2);
	// Malformed text and parsed values beyond the limit (101 percent, 1000001 parts) give -EINVAL;
	// numbers too big for their type give -ERANGE, such as 4294967296, which is 2^32, and
	// 18446744073709551616, which is 2^64. One trailing newline is accepted elsewhere, but two are
	// not.
	const struct {
		const char *file, *text;
		ssize_t err;
	} cases[] = {
		{"min_ratio", "abc", -EINVAL},		 {"min_ratio", "4x", -EINVAL},
		{"min_ratio", "4\n\n", -EINVAL},	 {"min_ratio", "-1", -EINVAL},
		{"min_ratio", "4294967296", -ERANGE},	 {"min_ratio", "101", -EINVAL},
		{"read_ahead_kb", "", -EINVAL},		 {"read_ahead_kb", "99999999999", -ERANGE},
		{"max_bytes", "18446744073709551616", -ERANGE}, {"min_ratio_fine", "1000001", -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(store(bdi, c.file, c.text), c.err) << c.file << " <- '" << c.text << "'";
	EXPECT_EQ(bdi->min_ratio, 30000u);
	EXPECT_EQ(bdi->ra_pages, 16u);
	gone(bdi);
}

TEST_F(backing_dev, stable_pages_required_warns_on_the_first_read_only)
{
	// Two devices show that the warning is given once per program, not per device: three reads,
	// one message. No earlier test may read this file, or the message would already be spent.
	struct backing_dev_info *a = made("stablea"), *b = made("stableb");
	const std::string warning = "the stable_pages_required attribute has been removed. Use the "
				    "stable_writes queue attribute instead.";
	KlogCapture log;
	EXPECT_EQ(show(a, "stable_pages_required"), "0\n");
	EXPECT_EQ(show(b, "stable_pages_required"), "0\n");
	EXPECT_EQ(show(a, "stable_pages_required"), "0\n");
	size_t n = 0;
	for (auto &t : log.texts())
		n += t.find(warning) != std::string::npos;
	EXPECT_EQ(n, 1u) << log.joined();
	gone(a);
	gone(b);
}

TEST_F(backing_dev, an_idle_device_shows_empty_lists_in_its_statistics)
{
	struct backing_dev_info *bdi = made("idle");
	char buf[PAGE_SIZE];
	// A seq_file built by hand: the show function finds the device in private_ and writes into
	// buf, and count tells how much of it is filled.
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	m.private_ = bdi;
	ASSERT_EQ(bdi_debug_stats_show(&m, nullptr), 0);
	std::string text(buf, m.count);

	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		size_t nl = text.find('\n', at);
		// A last line without its newline would fail here instead of being dropped unnoticed.
		ASSERT_NE(nl, std::string::npos);
		lines.push_back(text.substr(at, nl - at));
		at = nl + 1;
	}
	ASSERT_EQ(lines.size(), 14u) << text;
	const char *labels[] = {"BdiWriteback:", "BdiReclaimable:", "BdiDirtyThresh:", "DirtyThresh:",
				"BackgroundThresh:", "BdiDirtied:", "BdiWritten:", "BdiWriteBandwidth:",
				"b_dirty:", "b_io:", "b_more_io:", "b_dirty_time:", "bdi_list:", "state:"};
	for (size_t i = 0; i < 14; i++) {
		// Searching backwards from position 0 can match only at the start, so this is a prefix
		// test.
		EXPECT_EQ(lines[i].rfind(labels[i], 0), 0u) << lines[i];
		// Values start in column 20, right-aligned in ten.
		EXPECT_NE(lines[i][29], ' ') << lines[i];
	}
	EXPECT_EQ(lines[0], "BdiWriteback:                0 kB");
	// 25600 pages of 4 kB each make 102400 kB a second.
	EXPECT_EQ(lines[7], "BdiWriteBandwidth:      102400 kBps") << "the initial 25600 pages a second";
	for (size_t i = 8; i < 12; i++)
		EXPECT_EQ(lines[i].substr(20), "         0") << lines[i];
	EXPECT_EQ(lines[12], "bdi_list:                    1");
	EXPECT_EQ(lines[13], "state:                       1") << "registered";

	bdi_unregister(bdi);
	// Rewinds the buffer so the second report replaces the first instead of following it. The
	// device can still be shown after unregistering because the allocation reference is held until
	// the final put.
	m.count = 0;
	ASSERT_EQ(bdi_debug_stats_show(&m, nullptr), 0);
	EXPECT_NE(std::string(buf, m.count).find("bdi_list:                    0\n"), std::string::npos);
	bdi_put(bdi);
}
