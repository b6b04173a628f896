// Dirty limits and the throttling of writers over a 32 MiB machine: the vm
// settings and their companions, the thresholds and the hard limit that
// follows them, the devices' shares, the allocator's spreading of dirty
// pages, the throttle's pauses and batches, the bandwidth estimate, and a
// writer held back by a device that completes write-back at a set rate.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kfs.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../mm/internal.h"
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <zelvo/pagemap.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/sysctl.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/jiffies.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>

namespace {

// Finds a setting's table entry by its procname, so the tests go through the same handler a write
// to the setting would use. An unknown name aborts the run, so the returned reference is valid in
// both helpers below.
const struct ctl_table &vm_entry(const char *name)
{
	for (auto &t : vm_page_writeback_sysctls)
		if (!strcmp(t.procname, name))
			return t;
	abort();
}

// Calls the entry's handler in write mode and returns its result code. The text is copied because
// the handler takes a modifiable buffer, and the length passed leaves out the terminating zero.
// Text beyond 63 characters is cut.
int sysctl_write(const char *name, const char *text)
{
	const struct ctl_table &t = vm_entry(name);
	char buf[64];
	snprintf(buf, sizeof(buf), "%s", text);
	size_t len = strlen(buf);
	loff_t pos = 0;
	return t.proc_handler(&t, 1, buf, &len, &pos);
}

// Calls the handler in read mode. It expects the handler to set len to the number of bytes
// produced, and the string is built from that length, so the trailing newline stays in and callers
// compare against "5\n", not "5".
std::string sysctl_read(const char *name)
{
	const struct ctl_table &t = vm_entry(name);
	char buf[64] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	EXPECT_EQ(t.proc_handler(&t, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

// Returns the background limit first and the dirty threshold second, both in pages, computed
// afresh from the current settings on each call. Tests may therefore assign the setting variables
// directly and see the effect here.
std::pair<unsigned long, unsigned long> global_limits()
{
	unsigned long bg, thresh;
	compute_global_dirty_limits(&bg, &thresh);
	return {bg, thresh};
}

long node_count(enum node_stat_item item) { return node_page_state(NODE_DATA(0), item); }
bool flag_dirty(struct folio *f) { return page_flag_test(&f->page, PG_dirty); }

} // namespace

// Gives each test a mounted file system with its own backing device and one inode whose mapping
// accepts dirty folios. The settings and the current task's throttle counters are global to the
// test program, so they are saved before and put back afterwards.
struct dirty_limits : ::testing::Test {
	struct super_block *sb = nullptr;
	struct backing_dev_info *bdi = nullptr;
	struct bdi_writeback *wb = nullptr;
	struct inode *inode = nullptr;
	struct address_space *m = nullptr;
	struct address_space_operations aops = {};
	// Owns the reference from alloc_page for each folio made by cached(), which keeps the pointers
	// usable after truncation. The order is the order of creation, and the pacing test relies on
	// it to write the oldest folio first.
	std::vector<struct folio *> held;
	std::vector<struct backing_dev_info *> extra_bdis;
	// Keeps rising even when a test truncates the mapping, so a new folio never lands on an index
	// used before in the same test.
	unsigned long next_index = 0;

	int saved_bg_ratio, saved_ratio, saved_laptop;
	unsigned long saved_bg_bytes, saved_bytes;
	int saved_nr_dirtied, saved_pause;
	unsigned long saved_paused_when;

	static void SetUpTestSuite()
	{
		// The memory size has to be chosen before the boot, so it is left alone when another suite
		// has already booted the test kernel.
		if (!ktest_booted())
			ktest_set_ram_size(32UL << 20);
		ktest_vfs_boot();
	}
	void SetUp() override
	{
		saved_bg_ratio = dirty_background_ratio;
		saved_ratio = vm_dirty_ratio;
		saved_laptop = laptop_mode;
		saved_bg_bytes = dirty_background_bytes;
		saved_bytes = vm_dirty_bytes;
		saved_nr_dirtied = current->nr_dirtied;
		saved_pause = current->nr_dirtied_pause;
		saved_paused_when = current->dirty_paused_when;
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		// Gives this mount its own device. The throttling test further down mounts a second file
		// system without this step to get one that is not throttled.
		ASSERT_EQ(super_setup_bdi(sb), 0);
		bdi = sb->s_bdi;
		wb = &bdi->wb;
		inode = iget_locked(sb, 800);
		ASSERT_NE(inode, nullptr);
		inode->i_mode = S_IFREG | 0644;
		unlock_new_inode(inode);
		m = inode->i_map;
		// folio_mark_dirty() works through this operation. The mapping points into the fixture
		// itself, so the inode must be gone before the fixture is destroyed; TearDown sees to
		// that.
		aops.dirty_folio = filemap_dirty_folio;
		m->a_ops = &aops;
	}
	void TearDown() override
	{
		// Truncation comes first because it drops the folios, dirty ones included, while the inode
		// and its mapping still exist.
		truncate_inode_pages(m, 0);
		iput(inode);
		// The minimum shares of all devices count against one common total, so a reservation left
		// behind would make later tests fail. It has to be given back while the mount still holds
		// the device.
		bdi_set_min_share(bdi, 0);
		ktest_fs_umount(sb);
		for (struct backing_dev_info *b : extra_bdis) {
			bdi_unregister(b);
			bdi_put(b);
		}
		// Runs deferred work, ends the RCU grace period and drains the local LRU lists before the
		// fixture drops its own page references.
		ktest_run_tasks();
		rcu_test_end_grace_period();
		lru_drain_local();
		for (struct folio *f : held)
			put_page(&f->page);
		dirty_background_ratio = saved_bg_ratio;
		vm_dirty_ratio = saved_ratio;
		laptop_mode = saved_laptop;
		dirty_background_bytes = saved_bg_bytes;
		vm_dirty_bytes = saved_bytes;
		// Derives the batch size from the limits, so it must run after the saved settings are back
		// in place.
		set_dirty_ratelimit_pages();
		current->nr_dirtied = saved_nr_dirtied;
		current->nr_dirtied_pause = saved_pause;
		current->dirty_paused_when = saved_paused_when;
		// Pages left by tasks that exited during a test would otherwise be charged to the dirtying
		// task of the next test.
		atomic_long_set(&dirty_leak_pages, 0);
	}

	// Dirty-limit settings as the handlers would leave them.
	void set_dirty_pages_limit(unsigned long pages)
	{
		// The byte limit takes precedence over the ratio, which keeps its value here. The
		// background ratio is untouched too: with a limit of 100 pages its 10 percent of memory
		// lies above the limit and becomes half of it, 50, which puts the free-running ceiling at
		// 75.
		vm_dirty_bytes = pages * PAGE_SIZE;
		set_dirty_ratelimit_pages();
	}
	// Adds a clean, up-to-date folio at the next index. filemap_add_folio() hands it back locked,
	// so it is unlocked once its contents are declared valid.
	struct folio *cached()
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		struct folio *f = page_folio(p);
		EXPECT_EQ(filemap_add_folio(m, f, next_index++, GFP_KERNEL), 0);
		page_flag_set(&f->page, PG_uptodate);
		folio_unlock(f);
		held.push_back(f);
		return f;
	}
	// Makes n new folios dirty and expects each one to change from clean to dirty. This also
	// raises the per-processor count of dirtied pages, which by itself can force a throttle pass
	// later.
	std::vector<struct folio *> dirty(unsigned long n)
	{
		std::vector<struct folio *> v;
		for (unsigned long i = 0; i < n; i++) {
			v.push_back(cached());
			EXPECT_TRUE(folio_mark_dirty(v.back()));
		}
		return v;
	}
	// The device writes the folio and reports completion.
	static void write_back(struct folio *f)
	{
		// The dirty flag is cleared and write-back started under one hold of the folio lock. The
		// folio must be dirty on entry, otherwise the assertion ends the helper. The completion is
		// what the device's written count and its share are built from.
		folio_lock(f);
		ASSERT_TRUE(folio_clear_dirty_for_io(f));
		EXPECT_FALSE(__folio_start_writeback(f, false));
		folio_unlock(f);
		folio_end_writeback(f);
	}
	// Registers a further device, named after the number already made so that names do not clash.
	// The fixture unregisters and releases it.
	struct backing_dev_info *another_device()
	{
		struct backing_dev_info *b = bdi_alloc(0);
		EXPECT_NE(b, nullptr);
		EXPECT_EQ(bdi_register(b, "dirtytest%zu", extra_bdis.size()), 0);
		extra_bdis.push_back(b);
		return b;
	}
};

/* ---- Settings -------------------------------------------------------------- */

TEST_F(dirty_limits, settings_start_at_their_defaults_and_laptop_mode_is_in_seconds)
{
	const std::pair<const char *, const char *> defaults[] = {
		{"dirty_background_ratio", "10\n"}, {"dirty_background_bytes", "0\n"},
		{"dirty_ratio", "20\n"},	     {"dirty_bytes", "0\n"},
		{"dirty_writeback_centisecs", "500\n"}, {"dirty_expire_centisecs", "3000\n"},
		{"laptop_mode", "0\n"},
	};
	for (auto &[name, text] : defaults)
		EXPECT_EQ(sysctl_read(name), text) << name;
	ASSERT_EQ(sysctl_write("laptop_mode", "5"), 0);
	// The text is in seconds while the variable holds jiffies, so reading the setting back has to
	// divide by HZ again.
	EXPECT_EQ(laptop_mode, 5 * HZ);
	EXPECT_EQ(sysctl_read("laptop_mode"), "5\n");
}

TEST_F(dirty_limits, dirty_bytes_has_a_two_page_minimum_and_clears_the_ratio)
{
	// One byte short of two 4096-byte pages. A refused write must leave both the byte limit and
	// the ratio as they were.
	EXPECT_EQ(sysctl_write("dirty_bytes", "8191"), -EINVAL);
	EXPECT_EQ(vm_dirty_bytes, 0u);
	EXPECT_EQ(vm_dirty_ratio, 20);

	ASSERT_EQ(sysctl_write("dirty_bytes", "8192"), 0);
	EXPECT_EQ(vm_dirty_ratio, 0);
	EXPECT_EQ(global_limits().second, 2u);
	EXPECT_EQ(global_wb_domain.dirty_limit, 2u);
	// 2 / 32 is 0, so the floor of 16 pages applies.
	EXPECT_EQ(ratelimit_pages, 16u) << "a small threshold gives the smallest batch";
}

TEST_F(dirty_limits, only_a_changed_dirty_ratio_clears_dirty_bytes)
{
	// 409600 bytes are 100 pages. This write has already set the ratio to 0, which is why writing
	// 0 below is no change and leaves the bytes alone.
	ASSERT_EQ(sysctl_write("dirty_bytes", "409600"), 0);
	ASSERT_EQ(vm_dirty_ratio, 0);
	// The same value again, a parse error and an out-of-range value keep the bytes.
	EXPECT_EQ(sysctl_write("dirty_ratio", "0"), 0);
	EXPECT_EQ(sysctl_write("dirty_ratio", "x"), -EINVAL);
	EXPECT_EQ(sysctl_write("dirty_ratio", "101"), -EINVAL);
	EXPECT_EQ(vm_dirty_bytes, 409600u);
	EXPECT_EQ(global_limits().second, 100u);

	ASSERT_EQ(sysctl_write("dirty_ratio", "20"), 0);
	EXPECT_EQ(vm_dirty_bytes, 0u);
	unsigned long thresh = global_limits().second;
	// The percentage is first turned into 4096ths and cut: 20 * 4096 / 100 = 819. The expected
	// value has to round in the same two steps; for 7000 dirtyable pages it is 1399, while a plain
	// 20 percent would be 1400.
	EXPECT_EQ(thresh, (unsigned long)((u64)(20 * 4096 / 100) * global_dirtyable_memory() / 4096));
	EXPECT_EQ(global_wb_domain.dirty_limit, thresh);
	EXPECT_EQ(ratelimit_pages, thresh >= 512 ? thresh / 32 : 16);
}

TEST_F(dirty_limits, background_bytes_and_ratio_clear_each_other)
{
	ASSERT_EQ(sysctl_write("dirty_background_bytes", "40960"), 0);
	EXPECT_EQ(dirty_background_ratio, 0);
	// 40960 / 4096 = 10 pages, well below the dirty threshold, so the halving rule does not come
	// into play.
	EXPECT_EQ(global_limits().first, 10u);
	EXPECT_EQ(sysctl_write("dirty_background_bytes", "0"), -EINVAL) << "minimum 1";
	EXPECT_EQ(sysctl_write("dirty_background_ratio", "101"), -EINVAL);
	EXPECT_EQ(dirty_background_bytes, 40960u);
	// Unlike the dirty ratio, any successful write clears the bytes.
	ASSERT_EQ(sysctl_write("dirty_background_ratio", "0"), 0);
	EXPECT_EQ(dirty_background_bytes, 0u);
}

TEST_F(dirty_limits, start_up_registered_both_hotplug_states)
{
	EXPECT_STREQ(cpuhp_state_name(CPUHP_MM_WRITEBACK_DEAD), "mm/writeback:dead");
	bool online = false;
	// The online state has no fixed number; it takes a slot from the dynamic range, so it has to
	// be looked for by name. Slots without a name are skipped.
	for (int s = CPUHP_AP_ONLINE_DYN; s < CPUHP_AP_ONLINE_DYN_END; s++) {
		const char *name = cpuhp_state_name((enum cpuhp_state)s);
		online |= name && !strcmp(name, "mm/writeback:online");
	}
	EXPECT_TRUE(online);
}

/* ---- Thresholds ------------------------------------------------------------ */

TEST_F(dirty_limits, background_above_dirty_becomes_half_of_it)
{
	// 50 percent against the dirty ratio of 20, so the background limit would lie above the
	// threshold.
	dirty_background_ratio = 50;
	auto [bg, thresh] = global_limits();
	EXPECT_GT(thresh, 0u);
	EXPECT_EQ(bg, thresh / 2);
}

TEST_F(dirty_limits, a_real_time_task_gets_a_quarter_more_and_a_32nd_of_the_hard_limit)
{
	auto [bg, thresh] = global_limits();
	// 3200 / 32 = 100, which is the constant added to both limits in the expectations below.
	global_wb_domain.dirty_limit = 3200;
	int prio = current->effective_prio;
	// A value of 50 makes the current task count as real-time. The fixture does not save this
	// field, so the test puts it back itself, after everything that has to run under it.
	current->effective_prio = 50;
	auto [rt_bg, rt_thresh] = global_limits();
	bool rt_node_ok;
	// With no byte limit either, the node's limit is 0 pages, and a single dirty page exceeds it.
	// The 32nd of the hard limit is not added for nodes, or the page would fit.
	vm_dirty_ratio = 0;
	dirty(1);
	rt_node_ok = node_dirty_within_limit(NODE_DATA(0));
	current->effective_prio = prio;
	EXPECT_EQ(rt_thresh, thresh + thresh / 4 + 100);
	EXPECT_EQ(rt_bg, bg + bg / 4 + 100);
	EXPECT_FALSE(rt_node_ok) << "a quarter more of nothing is nothing";
}

TEST_F(dirty_limits, a_cgroup_state_turns_byte_limits_into_ratios_of_all_memory)
{
	vm_dirty_bytes = 1000 * PAGE_SIZE;
	dirty_background_bytes = 100 * PAGE_SIZE;
	struct dirty_limit_state g = {}, mc = {};
	g.dom = mc.dom = &global_wb_domain;
	g.avail = 10000;
	// Pointing at the global state makes mc a cgroup state: its byte limits are turned into ratios
	// of g.avail and then applied to its own 5000 pages, whereas g takes the byte limits as plain
	// page counts.
	mc.gdtc = &g;
	mc.avail = 5000;
	compute_dirty_limits(&g);
	compute_dirty_limits(&mc);
	EXPECT_EQ(g.thresh, 1000u);
	EXPECT_EQ(g.bg_thresh, 100u);
	// ceil(4096000 / 10000) = 410 and ceil(409600 / 10000) = 41 per 4096, of 5000 pages.
	EXPECT_EQ(mc.thresh, 500u);
	// 410 * 5000 / 4096 is a little over 500 and 41 * 5000 / 4096 a little over 50; both are cut.
	// Rounding the ratio down to 409 would have given 499.
	EXPECT_EQ(mc.bg_thresh, 50u);
}

TEST_F(dirty_limits, the_hard_limit_jumps_up_and_decays_toward_threshold_or_dirty)
{
	struct writeback_domain dom;
	ASSERT_EQ(wb_domain_setup(&dom, GFP_KERNEL), 0);
	struct dirty_limit_state d = {};
	d.dom = &dom;
	// The times are passed in as offsets from this stamp, so the test needs no ticks and hits the
	// 20-jiffy boundary exactly.
	unsigned long t0 = dom.dirty_limit_tstamp;

	d.thresh = 2000;
	domain_follow_dirty_limit(&d, t0 + 19);
	EXPECT_EQ(dom.dirty_limit, 0u) << "at most every 20 jiffies";
	domain_follow_dirty_limit(&d, t0 + 20);
	EXPECT_EQ(dom.dirty_limit, 2000u);

	d.thresh = 1000;
	d.dirty = 500;
	domain_follow_dirty_limit(&d, t0 + 40);
	// The target is the larger of threshold and dirty pages, here 1000. Each update takes away a
	// 32nd of the distance: 1000 / 32 = 31, giving 1969.
	EXPECT_EQ(dom.dirty_limit, 2000u - 1000 / 32);
	domain_follow_dirty_limit(&d, t0 + 50);
	// Only 10 jiffies after the last update, so nothing moves. The next step takes 969 / 32 = 30
	// and gives 1939.
	EXPECT_EQ(dom.dirty_limit, 1969u);
	domain_follow_dirty_limit(&d, t0 + 60);
	EXPECT_EQ(dom.dirty_limit, 1969u - 969 / 32);

	// Dirty pages above the threshold hold the limit up.
	d.thresh = 100;
	d.dirty = 1900;
	for (unsigned long i = 0; i < 400; i++)
		domain_follow_dirty_limit(&d, t0 + 80 + 20 * i);
	// The target is now 1900. Once the distance is below 32 the step is cut to 0, so the limit
	// settles above the target, not on it: 1939 goes down by 1 at a time and stops at 1931.
	EXPECT_GE(dom.dirty_limit, 1900u);
	EXPECT_LT(dom.dirty_limit, 1900u + 32);
	wb_domain_teardown(&dom);
}

TEST_F(dirty_limits, aging_stops_without_completions_and_restarts_on_the_next)
{
	struct writeback_domain *dom = &global_wb_domain;
	wb_writeout_inc(wb);
	EXPECT_NE(dom->period_time, 0u);
	EXPECT_TRUE(timer_pending(&dom->period_timer));
	// Ticks in steps of one 300-jiffy period until the old completions have aged away. A
	// period_time of 0 marks aging as stopped; the bound of 64 keeps a failure from looping for
	// ever.
	for (int i = 0; i < 64 && dom->period_time; i++)
		ktest_tick(300);
	EXPECT_EQ(dom->period_time, 0u);
	EXPECT_FALSE(timer_pending(&dom->period_timer));

	wb_writeout_inc(wb);
	EXPECT_EQ(dom->period_time, jiffies + 300);
	EXPECT_TRUE(timer_pending(&dom->period_timer));
}

/* ---- Device shares ---------------------------------------------------------- */

TEST_F(dirty_limits, minimum_and_maximum_shares_are_checked_against_each_other)
{
	struct backing_dev_info *b = another_device();
	// The fine shares are in millionths. The sum of all minimums must stay below 1000000: 600000 +
	// 400000 is refused, 600000 + 399999 is accepted.
	ASSERT_EQ(bdi_set_min_share_fine(bdi, 600000), 0);
	EXPECT_EQ(bdi_set_min_share_fine(b, 400000), -EINVAL) << "the minimums would reach 100 %";
	EXPECT_EQ(b->min_ratio, 0u);
	ASSERT_EQ(bdi_set_min_share_fine(b, 399999), 0);

	EXPECT_EQ(bdi_set_max_share_fine(bdi, 599999), -EINVAL) << "maximum below minimum";
	EXPECT_EQ(bdi->max_ratio, 1000000u);
	ASSERT_EQ(bdi_set_max_ratio(b, 50), 0);
	EXPECT_EQ(b->max_ratio, 500000u);
	// The same 50 percent as a fraction of 1024.
	EXPECT_EQ(b->max_prop_frac, 512u);
	EXPECT_EQ(bdi_set_min_share_fine(b, 500001), -EINVAL) << "minimum above maximum";
	EXPECT_EQ(bdi_set_max_ratio(b, 101), -EINVAL);
	// Percentages whose millionths would wrap into range are refused too.
	EXPECT_EQ(bdi_set_max_ratio(b, 429497), -EINVAL);
	// 429497 * 10000 = 4294970000, which wraps to 2704 in 32 bits and would pass as a valid share.
	// The percentage itself therefore has to be checked.
	EXPECT_EQ(bdi_set_min_share(b, 429497), -EINVAL);
	EXPECT_EQ(bdi_set_max_share_fine(b, 1000001), -EINVAL);
	EXPECT_EQ(b->min_ratio, 399999u);
	EXPECT_EQ(b->max_ratio, 500000u);

	// Lowering always works, and frees room for the other device.
	ASSERT_EQ(bdi_set_min_share_fine(bdi, 0), 0);
	// The other device still holds 399999, so 600001 would bring the sum to exactly 1000000, and
	// 600000 is the largest minimum that fits.
	EXPECT_EQ(bdi_set_min_share_fine(bdi, 600001), -EINVAL);
	EXPECT_EQ(bdi_set_min_share_fine(bdi, 600000), 0);
	// TearDown resets the minimum of the fixture's own device alone, so this one is given back
	// here.
	EXPECT_EQ(bdi_set_min_share_fine(b, 0), 0);

	EXPECT_EQ(bdi_set_strict(bdi, 2), -EINVAL);
	ASSERT_EQ(bdi_set_strict(bdi, 1), 0);
	EXPECT_TRUE(bdi->capabilities & BDI_CAP_STRICTLIMIT);
	ASSERT_EQ(bdi_set_strict(bdi, 0), 0);
	EXPECT_FALSE(bdi->capabilities & BDI_CAP_STRICTLIMIT);
}

TEST_F(dirty_limits, byte_shares_round_trip_and_stay_within_the_threshold)
{
	vm_dirty_bytes = 1000 * PAGE_SIZE;
	// 500 of the 1000 threshold pages are 500000 millionths. Reading the share back multiplies by
	// the threshold again and returns the same byte count.
	ASSERT_EQ(bdi_set_max_share_bytes(bdi, 500 * PAGE_SIZE), 0);
	EXPECT_EQ(bdi->max_ratio, 500000u);
	EXPECT_EQ(bdi_max_share_bytes(bdi), 500u * PAGE_SIZE);
	ASSERT_EQ(bdi_set_min_share_bytes(bdi, 250 * PAGE_SIZE), 0);
	EXPECT_EQ(bdi->min_ratio, 250000u);
	EXPECT_EQ(bdi_min_share_bytes(bdi), 250u * PAGE_SIZE);

	// More than the threshold, more than all dirtyable memory, and so
	// much that the ratio would wrap: all refused, nothing changes.
	const u64 refused[] = {1001 * PAGE_SIZE, (u64)(global_dirtyable_memory() + 1) * PAGE_SIZE, 1ULL << 60};
	for (u64 bytes : refused) {
		EXPECT_EQ(bdi_set_max_share_bytes(bdi, bytes), -EINVAL) << bytes;
		EXPECT_EQ(bdi_set_min_share_bytes(bdi, bytes), -EINVAL) << bytes;
	}
	EXPECT_EQ(bdi->max_ratio, 500000u);
	EXPECT_EQ(bdi->min_ratio, 250000u);

	// No threshold at all: refused rather than divided by.
	vm_dirty_bytes = 0;
	vm_dirty_ratio = 0;
	EXPECT_EQ(bdi_set_max_share_bytes(bdi, PAGE_SIZE), -EINVAL);
	EXPECT_EQ(bdi_max_share_bytes(bdi), 0u);
}

TEST_F(dirty_limits, a_share_follows_completions_within_the_device_bounds)
{
	struct backing_dev_info *b = another_device();
	// Nothing completed: only the reserved minimum.
	EXPECT_EQ(wb_calc_threshold(wb, 1000), 0u);
	ASSERT_EQ(bdi_set_min_share(bdi, 10), 0);
	// This call takes whole percent: 10 percent of 1000 pages, although the device has completed
	// nothing.
	EXPECT_EQ(wb_calc_threshold(wb, 1000), 100u);

	for (int i = 0; i < 20000; i++)
		wb_writeout_inc(&b->wb);
	// The other device now has practically all completions. It shares out what is left after the
	// 100 reserved pages, so 900 is the upper bound, and the lower bound allows for a measured
	// fraction somewhat below one.
	unsigned long share = wb_calc_threshold(&b->wb, 1000);
	EXPECT_LE(share, 900u) << "the other device's minimum is set aside";
	EXPECT_GT(share, 800u);
	ASSERT_EQ(bdi_set_max_ratio(b, 50), 0);
	EXPECT_EQ(wb_calc_threshold(&b->wb, 1000), 500u);
}

TEST_F(dirty_limits, background_write_back_goes_on_while_the_device_is_over_its_share)
{
	vm_dirty_bytes = 100 * PAGE_SIZE;
	dirty_background_bytes = 10 * PAGE_SIZE;
	// Five pages are below the global background limit of 10, so the answer depends on the
	// device's own share.
	dirty(5);
	EXPECT_TRUE(wb_over_background_threshold(wb)) << "a device that never completed has no share";
	// Half of the 10 background pages is 5. Five dirty pages do not exceed that, the sixth does.
	ASSERT_EQ(bdi_set_min_share(bdi, 50), 0);
	EXPECT_FALSE(wb_over_background_threshold(wb));
	dirty(1);
	EXPECT_TRUE(wb_over_background_threshold(wb));
	// Pages under write-back need no more starting.
	write_back(held[0]);
	// Done by hand, without write_back(), to stop halfway: this folio is under write-back but no
	// longer dirty. It is completed at the end so that TearDown does not truncate a folio still
	// being written.
	folio_lock(held[1]);
	ASSERT_TRUE(folio_clear_dirty_for_io(held[1]));
	__folio_start_writeback(held[1], false);
	folio_unlock(held[1]);
	EXPECT_FALSE(wb_over_background_threshold(wb));
	folio_end_writeback(held[1]);
}

/* ---- Spreading dirty pages over nodes --------------------------------------- */

TEST_F(dirty_limits, a_writer_allocation_skips_a_node_over_its_dirty_share_on_the_fast_path)
{
	// The request is filled in by hand to call the fast path directly. A normal allocation would
	// fall back to the slow path and hide the skipped node.
	struct alloc_request ac = {};
	ac.zonelist = &contig_page_data.fallback_list;
	ac.highest_zone = ZONE_NORMAL;
	ac.migratetype = MIGRATE_MOVABLE;
	ac.preferred_ref = zonelist_next_usable_zone(ac.zonelist->refs, ac.highest_zone, nullptr);
	ac.spread_dirty = true;
	dirty(1);

	EXPECT_TRUE(node_dirty_within_limit(NODE_DATA(0)));
	struct page *p = buddy_take_from_zones(GFP_KERNEL | __GFP_WRITE, 0, AFLAG_WMARK_LOW, &ac);
	EXPECT_NE(p, nullptr);
	if (p)
		__free_pages(p, 0);

	// With the byte limit also 0 the node may hold no dirty pages, so the one dirtied above is
	// enough to put it over.
	vm_dirty_ratio = 0;
	EXPECT_FALSE(node_dirty_within_limit(NODE_DATA(0)));
	EXPECT_EQ(buddy_take_from_zones(GFP_KERNEL | __GFP_WRITE, 0, AFLAG_WMARK_LOW, &ac), nullptr);
	// The slow path does not spread: the writer still gets its page.
	p = alloc_pages(GFP_KERNEL | __GFP_WRITE, 0);
	EXPECT_NE(p, nullptr);
	if (p)
		__free_pages(p, 0);
	// With a byte limit the node's part is its share of all dirtyable memory.
	vm_dirty_bytes = 8192;
	// 8192 bytes are two pages: the one dirty page fits, the three after the next call do not.
	EXPECT_TRUE(node_dirty_within_limit(NODE_DATA(0)));
	dirty(2);
	EXPECT_FALSE(node_dirty_within_limit(NODE_DATA(0)));
}

/* ---- Throttling ------------------------------------------------------------ */

TEST_F(dirty_limits, asynchronous_callers_get_eagain_and_keep_their_counters)
{
	set_dirty_pages_limit(2);
	dirty(4);
	// 40 is past the pause of 32, so the throttle is entered. An asynchronous caller is told to
	// come back instead of sleeping, and its counters must survive so that the pages are still
	// accounted for on its next call.
	current->nr_dirtied = 40;
	current->nr_dirtied_pause = 32;
	current->dirty_paused_when = 12345;
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(m, BDP_ASYNC), -EAGAIN);
	EXPECT_EQ(current->nr_dirtied, 40);
	EXPECT_EQ(current->nr_dirtied_pause, 32);
	EXPECT_EQ(current->dirty_paused_when, 12345u);
	EXPECT_TRUE(wb->dirty_exceeded);

	// The same on a device that does not write back: never throttled.
	struct super_block *plain = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(plain));
	struct inode *other = iget_locked(plain, 801);
	ASSERT_NE(other, nullptr);
	unlock_new_inode(other);
	ASSERT_FALSE(bdi_cap_writeback(inode_to_bdi(other)));
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(other->i_map, BDP_ASYNC), 0);
	EXPECT_EQ(current->nr_dirtied, 40);
	iput(other);
	ktest_fs_umount(plain);
}

TEST_F(dirty_limits, when_the_throttle_is_entered)
{
	// Four dirty pages over a limit of two, so each entry into the throttle shows up as -EAGAIN
	// and each call that stays out as 0.
	set_dirty_pages_limit(2);
	dirty(4);
	struct {
		bool exceeded;
		int nr_dirtied;
		int expect;
	} cases[] = {
		// The first resets the per-processor count the dirtying raised.
		{false, 32, -EAGAIN},
		{false, 31, 0},
		{false, 8, 0},
		{true, 8, -EAGAIN},
		{true, 7, 0},
	};
	for (auto &c : cases) {
		// Set anew for each case because a pass changes it. While the device is over its limit,
		// the task's pause of 32 is lowered to 8: 8 pages enter, 7 do not.
		wb->dirty_exceeded = c.exceeded;
		current->nr_dirtied = c.nr_dirtied;
		current->nr_dirtied_pause = 32;
		EXPECT_EQ(balance_dirty_pages_ratelimited_flags(m, BDP_ASYNC), c.expect)
			<< c.exceeded << " " << c.nr_dirtied;
	}
	// Many pages dirtied on this processor force a pass below the task's own pause.
	dirty(ratelimit_pages);
	wb->dirty_exceeded = false;
	// With no pages of its own, the task can be sent into the throttle by the per-processor count
	// alone, which the dirtying has just brought to ratelimit_pages.
	current->nr_dirtied = 0;
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(m, BDP_ASYNC), -EAGAIN);
}

TEST_F(dirty_limits, pages_left_by_exited_tasks_are_charged_to_the_next_dirtiers)
{
	set_dirty_pages_limit(1000);
	// A first pass empties the per-processor count, which would force one.
	current->nr_dirtied = 32;
	current->nr_dirtied_pause = 32;
	ASSERT_EQ(balance_dirty_pages_ratelimited_flags(m, BDP_ASYNC), 0);
	// The task takes over as many leaked pages as fit below its pause: 32 of the 100, leaving 68.
	// That brings it to 32, so a pass follows, which clears the count. With 1000 pages of room the
	// next pause is 16.
	atomic_long_set(&dirty_leak_pages, 100);
	current->nr_dirtied = 0;
	current->nr_dirtied_pause = 32;
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(m, BDP_ASYNC), 0);
	EXPECT_EQ(atomic_long_read(&dirty_leak_pages), 68) << "up to the task's limit";
	EXPECT_EQ(current->nr_dirtied, 0) << "paid for in a free-running pass";
	EXPECT_EQ(current->nr_dirtied_pause, 16);

	// All 5 fit below the new pause of 16. The task stays under it, so no pass runs and the 5
	// pages remain on its count.
	atomic_long_set(&dirty_leak_pages, 5);
	EXPECT_EQ(balance_dirty_pages_ratelimited_flags(m, BDP_ASYNC), 0);
	EXPECT_EQ(atomic_long_read(&dirty_leak_pages), 0);
	EXPECT_EQ(current->nr_dirtied, 5);
}

TEST_F(dirty_limits, below_the_free_running_ceiling_the_next_pass_grows_with_the_distance)
{
	// Pages of the dirty limit, dirty pages, pages until the next pass:
	// 2^(floor(log2(threshold - dirty)) / 2).
	const struct {
		unsigned long limit, dirty, pause;
	} cases[] = {{1000, 3, 16}, {65, 3, 4}, {8000, 3, 64}, {8000, 0, 64}, {4, 0, 2},
		     // At the ceiling itself (64 and its half, 32: 48 pages).
		     {64, 48, 4}};
	// For the first row 1000 - 3 = 997, whose log2 is 9; halved this is 4, and 2^4 = 16. For the
	// last, 64 - 48 = 16 has log2 4, halved 2, giving 4.
	for (auto &c : cases) {
		set_dirty_pages_limit(c.limit);
		// Drops the dirty pages of the previous row, so that the count in this row is the whole
		// dirty total.
		truncate_inode_pages(m, 0);
		dirty(c.dirty);
		current->nr_dirtied = 99;
		EXPECT_EQ(throttle_dirtier(wb, 99, BDP_ASYNC), 0) << "no sleep: " << c.limit;
		EXPECT_EQ(current->nr_dirtied, 0);
		EXPECT_EQ(current->nr_dirtied_pause, (int)c.pause) << c.limit << " " << c.dirty;
		EXPECT_EQ(current->dirty_paused_when, jiffies);
	}
}

TEST_F(dirty_limits, a_task_far_behind_its_schedule_starts_afresh)
{
	// A limit of 100 puts the free-running ceiling at 75. With 80 dirty pages the pass goes
	// through the pacing code instead of returning early.
	set_dirty_pages_limit(100);
	dirty(80);
	// A current stamp keeps the pass from re-estimating the bandwidth, so the starting rate stays
	// in force.
	wb->bw_time_stamp = jiffies;
	current->dirty_paused_when = jiffies - 500;
	current->nr_dirtied = 10;
	EXPECT_EQ(throttle_dirtier(wb, 10, BDP_ASYNC), 0);
	EXPECT_EQ(current->dirty_paused_when, jiffies) << "reset to now, no burst allowed";
	EXPECT_EQ(current->nr_dirtied, 0);

	// Less than a second behind: the virtual schedule moves on by the period.
	unsigned long behind = jiffies - 50;
	current->dirty_paused_when = behind;
	// At the starting rate of 25600 pages a second, 1000 pages are worth only a few jiffies. The
	// schedule thus moves forward but stays behind the present, and no sleep is due.
	current->nr_dirtied = 1000;
	EXPECT_EQ(throttle_dirtier(wb, 1000, BDP_ASYNC), 0);
	EXPECT_GT(current->dirty_paused_when, behind);
	EXPECT_LT(current->dirty_paused_when, jiffies);
	EXPECT_EQ(current->nr_dirtied, 0);
}

TEST_F(dirty_limits, position_ratio_is_one_at_the_setpoint_and_zero_at_the_hard_limit)
{
	// With no hard limit remembered by the domain, the threshold of 1000 in the state acts as the
	// hard limit.
	global_wb_domain.dirty_limit = 0;
	struct dirty_limit_state d = {};
	d.dom = &global_wb_domain;
	d.wb = wb;
	d.thresh = 1000;
	d.bg_thresh = 500;
	// Free running below 750, setpoint 875, hard limit 1000.
	unsigned long last = 2048 + 1;
	for (unsigned long dirty : {760ul, 800ul, 875ul, 950ul, 999ul}) {
		d.dirty = dirty;
		d.wb_dirty = dirty;
		d.wb_thresh = 1000;
		d.wb_bg_thresh = 500;
		wb_compute_position_ratio(&d);
		EXPECT_LT(d.pos_ratio, last) << dirty;
		last = d.pos_ratio;
	}
	d.dirty = 1000;
	wb_compute_position_ratio(&d);
	EXPECT_EQ(d.pos_ratio, 0u);

	// Strict: the context's own limits; nearly idle goes at twice the rate.
	bdi->capabilities |= BDI_CAP_STRICTLIMIT;
	// The global part is at its setpoint, where the ratio is 1024, so what follows shows the
	// effect of the device's own limits. With 5 pages the device is nearly idle, and 1024 is
	// doubled.
	d.dirty = 875;
	d.wb_dirty = 5;
	wb_compute_position_ratio(&d);
	EXPECT_EQ(d.pos_ratio, 2048u);
	d.wb_dirty = 100;
	// The device has reached its own limit, which stops the writer even though the global total is
	// at its setpoint.
	d.wb_thresh = 100;
	wb_compute_position_ratio(&d);
	EXPECT_EQ(d.pos_ratio, 0u);
	// The device's setpoint lies midway between its two limits: (200 + 0) / 2 = 100, exactly its
	// dirty count.
	d.wb_thresh = 200;
	d.wb_bg_thresh = 0;
	d.wb_dirty = 100;
	wb_compute_position_ratio(&d);
	EXPECT_EQ(d.pos_ratio, 1024u) << "both at their setpoints";
	bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
}

TEST_F(dirty_limits, at_the_hard_limit_a_writer_sleeps_twenty_jiffies_until_room_is_made)
{
	set_dirty_pages_limit(2);
	dirty(40);
	// A slow device: the longest pause applies.
	wb->avg_write_bandwidth = wb->write_bandwidth = 16;
	wb->bw_time_stamp = jiffies;
	int ret = -1;
	struct task_struct *t = ktest_task_create("dirtier", [&] { ret = throttle_dirtier(wb, 40, 0); });
	// Each sleep in the throttle stamps last_bdp_sleep, so a changed value tells the loop that a
	// new pause has begun. Four of them give three intervals to check.
	unsigned long seen = bdi->last_bdp_sleep;
	std::vector<unsigned long> sleeps, pause_ends;
	for (int i = 0; i < 1000 && sleeps.size() < 4; i++) {
		ktest_run_tasks();
		if (bdi->last_bdp_sleep != seen) {
			sleeps.push_back(seen = bdi->last_bdp_sleep);
			// Where the previous pause was to end, as the task recorded it.
			pause_ends.push_back(t->dirty_paused_when);
		}
		ktest_idle_wait();
	}
	ASSERT_EQ(sleeps.size(), 4u);
	for (size_t i = 1; i < sleeps.size(); i++) {
		EXPECT_EQ(pause_ends[i] - sleeps[i - 1], 20u) << "the longest pause";
		// The timer wheel wakes on the tick after the expiry at the latest.
		EXPECT_GE(sleeps[i] - sleeps[i - 1], 20u);
		EXPECT_LE(sleeps[i] - sleeps[i - 1], 21u);
	}
	EXPECT_FALSE(ktest_task_done(t));

	// Write-back makes room: the writer leaves after the pause it is in.
	truncate_inode_pages(m, 0);
	EXPECT_TRUE(ktest_run_until_done(t));
	EXPECT_EQ(ret, 0);
	// An unchanged stamp shows that the writer found room after its current pause and did not go
	// to sleep again.
	EXPECT_EQ(bdi->last_bdp_sleep, seen);
	ktest_task_put(t);

	// A fatal signal ends the wait at once.
	dirty(40);
	wb->avg_write_bandwidth = wb->write_bandwidth = 16;
	t = ktest_task_create("killed", [&] { ret = throttle_dirtier(wb, 40, 0); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	unsigned long slept = bdi->last_bdp_sleep;
	// The signal is made pending before the wake-up, so that the task finds it when it runs. The
	// 40 dirty pages are still there, so room cannot be the reason it leaves.
	t->thread_flags |= _TIF_SIGPENDING;
	t->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
	wake_up_state(t, TASK_WAKEKILL);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(bdi->last_bdp_sleep, slept);
	EXPECT_EQ(jiffies - slept, 0u) << "no pause was waited out";
	ktest_task_put(t);
}

/* ---- Bandwidth estimate ------------------------------------------------------ */

TEST_F(dirty_limits, bandwidth_starts_at_25600_and_a_long_idle_replaces_the_average)
{
	EXPECT_EQ(wb->write_bandwidth, 25600u);
	EXPECT_EQ(wb->avg_write_bandwidth, 25600u);
	EXPECT_EQ(wb->dirty_ratelimit, 25600u);
	EXPECT_EQ(wb->balanced_dirty_ratelimit, 25600u);

	auto folios = dirty(120);
	// Brings the stamp up to the current count, so that just the 60 folios written next fall into
	// the measured interval of 100 jiffies.
	wb->written_stamp = (unsigned long)wb_stat(wb, WB_WRITTEN);
	wb->bw_time_stamp = jiffies - 100;
	for (int i = 0; i < 60; i++)
		write_back(folios[i]);
	wb_refresh_bandwidth(wb);
	// 6000 pages/s measured over 100 of 512 jiffies, averaged with the old rate.
	EXPECT_EQ(wb->write_bandwidth, (6000u + 25600u * 412) / 512);
	EXPECT_EQ(wb->avg_write_bandwidth, 25600u);
	EXPECT_EQ(wb->bw_time_stamp, jiffies);
	EXPECT_EQ(wb->dirty_ratelimit, 25600u) << "a refresh leaves the rate limits";

	// 600 jiffies exceed the averaging window of 512, so the old rate has no weight left: 60 pages
	// in 600 jiffies are 10 pages a second, for the average as well.
	wb->bw_time_stamp = jiffies - 600;
	for (int i = 60; i < 120; i++)
		write_back(folios[i]);
	wb_refresh_bandwidth(wb);
	EXPECT_EQ(wb->write_bandwidth, 10u);
	EXPECT_EQ(wb->avg_write_bandwidth, 10u);

	// Dirtied far faster than written, above the setpoint: the balanced
	// rate drops at once and the rate limit follows from the next update.
	struct dirty_limit_state g = {};
	g.dom = &global_wb_domain;
	g.wb = wb;
	g.wb_completions = &wb->completions;
	g.thresh = g.wb_thresh = 1000;
	g.bg_thresh = g.wb_bg_thresh = 500;
	// Between the setpoint of 875 and the hard limit of 1000, so the position ratio is below one
	// but not zero.
	g.dirty = g.wb_dirty = 990;
	global_wb_domain.dirty_limit = 1000;
	unsigned long limits[2];
	for (unsigned long &limit : limits) {
		wb_compute_position_ratio(&g);
		// Pretends that 2000 pages were dirtied within the 20 jiffies set on the next line, while
		// the device manages 10 a second. Both stamps are set again in each round because an
		// update moves them.
		wb->dirtied_stamp = (unsigned long)wb_stat(wb, WB_DIRTIED) - 2000;
		wb->bw_time_stamp = jiffies - 20;
		wb_estimate_bandwidth(&g, nullptr, true);
		limit = wb->dirty_ratelimit;
	}
	EXPECT_LE(wb->balanced_dirty_ratelimit, 10u) << "never above the device's bandwidth";
	EXPECT_EQ(limits[0], 25600u);
	EXPECT_LT(limits[1], 25600u);
	EXPECT_GT(limits[1], 25600u / 2) << "in steps, not at once";
}

TEST_F(dirty_limits, a_writer_is_paced_by_a_device_that_completes_at_a_set_rate)
{
	// The writer must produce four times the limit, so it cannot finish without being held back.
	set_dirty_pages_limit(100);
	const unsigned long total = 400, per_tick = 4;
	bool finished = false;
	struct task_struct *t = ktest_task_create("writer", [&] {
		for (unsigned long i = 0; i < total; i++) {
			folio_mark_dirty(cached());
			balance_dirty_pages_ratelimited(m);
		}
		finished = true;
	});
	unsigned long start = jiffies, most = 0, written = 0;
	for (int tick = 0; tick < 5000 && !finished; tick++) {
		// The writer runs first and the total is taken before the device completes anything, so
		// the peak of each tick is seen.
		ktest_run_tasks();
		unsigned long now_dirty = (unsigned long)(node_count(NR_FILE_DIRTY) + node_count(NR_WRITEBACK));
		most = max(most, now_dirty);
		// The device: a few of the oldest dirty folios each tick.
		for (unsigned long done = 0; written < held.size() && done < per_tick; written++, done++)
			if (flag_dirty(held[written]))
				write_back(held[written]);
		// At 4 folios a tick and 100 ticks a second the device completes 400 pages a second.
		ktest_tick(1);
	}
	ASSERT_TRUE(finished);
	// The flag is set inside the task's function, so the task itself may still have to return
	// before its reference is dropped.
	ktest_run_until_done(t);
	ktest_task_put(t);
	EXPECT_LE(most, 150u) << "held near the hard limit of 100";
	// At most 150 pages may be left unwritten when the writer finishes, so at least 250 had to
	// pass through the device: 250 / 4 = 62 jiffies.
	EXPECT_GE(jiffies - start, (total - 150) / per_tick) << "the writer waited for the device";
	EXPECT_LT(wb->avg_write_bandwidth, 25600u) << "the estimate moved toward 400 pages/s";
}

/* ---- Laptop mode ------------------------------------------------------------ */

TEST_F(dirty_limits, laptop_mode_rearms_the_device_timer_and_sync_cancels_them)
{
	struct backing_dev_info *b = another_device();
	laptop_mode = 5 * HZ;
	laptop_note_io_completion(bdi);
	ktest_tick(10);
	// The second completion comes 10 jiffies after the first and must push the expiry back by the
	// same 10, so that the delay counts from the latest completion.
	laptop_note_io_completion(bdi);
	laptop_note_io_completion(b);
	EXPECT_EQ(bdi->laptop_mode_wb_timer.expires, jiffies + 5 * HZ);
	EXPECT_TRUE(timer_pending(&bdi->laptop_mode_wb_timer));
	EXPECT_TRUE(timer_pending(&b->laptop_mode_wb_timer));
	// One call has to stop the timers of all devices, hence the second device in this test.
	laptop_cancel_timers();
	EXPECT_FALSE(timer_pending(&bdi->laptop_mode_wb_timer));
	EXPECT_FALSE(timer_pending(&b->laptop_mode_wb_timer));
}
