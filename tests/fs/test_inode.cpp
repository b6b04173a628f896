// The inode cache on a test file system: numbers, the hash protocol with
// two kernel threads racing for one inode, insertion against live and
// freeing inodes, the final put, link counts, fatal invariants and the
// mapping dump; then time stamps, access time and ownership.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/completion.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/timekeeping.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/list_lru.h>
#include <zelvo/shrinker.h>
#include <zelvo/writeback.h>
#include "../../fs/internal.h"
#include "support/kwarn.h"

namespace {

// In use minus unused: one lower for each inode the LRU holds.
long inodes_not_unused() { return get_nr_dirty_inodes(); }

// Every test mounts its own instance sb, and TearDown unmounts it, so an inode left in the cache
// by a final iput() needs no further care, while one that still holds a reference would be busy at
// the unmount. The counters in ktest_fs are global, so tests save a value first and check how far
// it has moved.
struct inode_cache : ::testing::Test {
	struct super_block *sb = nullptr;
	static void SetUpTestSuite()
	{
		// A death test's child boots afresh: the kernel's RAM is shared with a forked one.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		// inode_times inherits this function, so the boot call is made once for each of the two
		// suites and has to tolerate being repeated in one process.
		ktest_vfs_boot();
	}
	void SetUp() override
	{
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		// A failed mount comes back as an error pointer, not as null, hence IS_ERR(). A fatal
		// failure here makes the framework skip the test body.
		ASSERT_FALSE(IS_ERR(sb));
	}
	void TearDown() override
	{
		ktest_fs_umount(sb);
		// Tasks run both before and after the grace period ends: the first round finishes work the
		// unmount left behind, the second picks up what RCU callbacks may have queued.
		ktest_run_tasks();
		rcu_test_end_grace_period();
		ktest_run_tasks();
	}
	// A new hashed inode of the instance, filled and unlocked.
	struct inode *make(unsigned long ino, umode_t mode = S_IFREG | 0644)
	{
		struct inode *inode = iget_locked(sb, ino);
		EXPECT_NE(inode, nullptr);
		// IST_NEW is set only if the number was not cached yet, so callers must pass a number that
		// the instance does not hold.
		EXPECT_TRUE(inode->i_state_bits & IST_NEW);
		inode->i_mode = mode;
		// Unlocking comes last because other lookups of this number sleep until IST_NEW is
		// cleared, and must then find the mode already set. The caller owns the one reference and
		// has to iput() it.
		unlock_new_inode(inode);
		return inode;
	}
};

TEST_F(inode_cache, numbers)
{
	// The counter is 32 bits wide: the first call steps to 0xffffffff, the second wraps to 0,
	// which is skipped, and returns 1.
	next_ino_cursor = 0xfffffffe;
	EXPECT_EQ(get_next_ino(), 0xffffffffU);
	EXPECT_EQ(get_next_ino(), 1U) << "0 is never handed out";

	// A reserved range above the counter is jumped; a hashed number of the
	// same instance is skipped, one of another instance is not.
	iunique_cursor = 5;
	// The cursor at 5 lies below the reserved limit 99, so the search starts at 100. The cursor
	// then moves on with each call, which gives 101 although 100 was never hashed.
	EXPECT_EQ(iunique(sb, 99), 100UL);
	EXPECT_EQ(iunique(sb, 99), 101UL) << "two calls differ";
	struct inode *mine = make(102);
	struct super_block *other = ktest_fs_mount(&ktest_fs_type, 0);
	struct inode *theirs = iget_locked(other, 103);
	unlock_new_inode(theirs);
	EXPECT_EQ(iunique(sb, 99), 103UL) << "102 is taken here, 103 only elsewhere";
	// The inode of the other instance has to be put before that instance is unmounted, or the
	// unmount would find it busy.
	iput(theirs);
	iput(mine);
	ktest_fs_umount(other);
}

TEST_F(inode_cache, lookup_waits_for_the_creator)
{
	struct completion filled;
	init_completion(&filled);
	struct inode *created = nullptr, *found = nullptr;

	// Both task bodies capture the locals by reference, so the tasks must have finished before the
	// test returns.
	struct task_struct *creator = ktest_task_create("creator", [&] {
		created = iget_locked(sb, 42);
		wait_for_completion(&filled);
		created->i_mode = S_IFREG | 0600;
		unlock_new_inode(created);
	});
	// Runs the creator up to its wait. From here on the inode is hashed but still carries IST_NEW,
	// which is the state the reader has to meet; starting the reader earlier could make it the
	// creator.
	ktest_run_tasks();
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(created->i_state_bits, (unsigned long)IST_NEW);

	struct task_struct *reader = ktest_task_create("reader", [&] { found = iget_locked(sb, 42); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(reader)) << "sleeps while IST_NEW is set";

	complete(&filled);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(reader));
	EXPECT_EQ(found, created);
	// One reference belongs to the creator and one to the reader. Both pointers name the same
	// inode, so it is put twice below.
	EXPECT_EQ(atomic_read(&found->i_count), 2);
	EXPECT_EQ(found->i_mode, S_IFREG | 0600) << "sees what the creator filled";
	ktest_task_put(creator);
	ktest_task_put(reader);
	iput(found);
	iput(created);
}

TEST_F(inode_cache, lookup_starts_over_when_the_creator_gives_up)
{
	struct completion failed;
	init_completion(&failed);
	struct inode *created = nullptr, *found = nullptr;

	struct task_struct *creator = ktest_task_create("creator", [&] {
		created = iget_locked(sb, 43);
		wait_for_completion(&failed);
		// The inode leaves the hash before it is discarded, so the reader, once woken, repeats its
		// lookup, finds nothing under 43 and allocates an inode of its own.
		remove_inode_hash(created);
		discard_new_inode(created);
	});
	ktest_run_tasks();
	struct task_struct *reader = ktest_task_create("reader", [&] { found = iget_locked(sb, 43); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(reader));

	int evicted = ktest_fs.evict_inode;
	complete(&failed);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(reader));
	EXPECT_EQ(ktest_fs.evict_inode, evicted + 1) << "the discarded inode went";
	ASSERT_NE(found, nullptr);
	// created now points to a discarded inode, so the pointers are not compared. IST_NEW and the
	// single reference show that the reader got a fresh inode, which it must unlock itself.
	EXPECT_TRUE(found->i_state_bits & IST_NEW) << "the reader created its own";
	EXPECT_EQ(atomic_read(&found->i_count), 1);
	unlock_new_inode(found);
	iput(found);
	ktest_task_put(creator);
	ktest_task_put(reader);
}

TEST_F(inode_cache, insert_locked)
{
	struct inode *live = make(50);
	// new_inode() returns an inode that is not hashed, so its number can be set by hand before
	// insert_inode_locked() tries to hash it. A refusal leaves it unhashed, and the same inode can
	// be offered again.
	struct inode *dup = new_inode(sb);
	dup->i_number = 50;
	EXPECT_EQ(insert_inode_locked(dup), -EBUSY) << "a live inode holds the number";
	EXPECT_TRUE(inode_unhashed(dup));

	// One on its way out does not count.
	live->i_state_bits |= IST_WILL_FREE;
	// live is still hashed and only marked as going away, so for a moment two inodes with number
	// 50 are in the hash. The mark is taken back afterwards so that the last iput(live) sees an
	// ordinary inode.
	EXPECT_EQ(insert_inode_locked(dup), 0);
	EXPECT_EQ(dup->i_state_bits, (unsigned long)(IST_NEW | IST_CREATING));
	live->i_state_bits &= ~(unsigned long)IST_WILL_FREE;

	// A lookup meeting an inode still being created gets nothing.
	remove_inode_hash(live);
	EXPECT_EQ(ilookup(sb, 50), nullptr);
	struct inode *third = new_inode(sb);
	third->i_number = 50;
	EXPECT_EQ(insert_inode_locked(third), -EBUSY) << "IST_CREATING refuses at once";
	// Unlocking clears IST_NEW and IST_CREATING together, and from then on lookups return the
	// inode. ilookup() takes a reference of its own, so again and dup are put separately.
	unlock_new_inode(dup);
	EXPECT_EQ(dup->i_state_bits, 0UL);
	struct inode *again = ilookup(sb, 50);
	EXPECT_EQ(again, dup);
	iput(again);
	iput(third);
	iput(dup);
	iput(live);
}

TEST_F(inode_cache, final_put)
{
	struct inode *cached = make(60);
	// This is the base for the whole test: inode 60 raises the count to +1, 63 to +2 and 62 to +3.
	// Inode 61 stays cached and adds nothing.
	int evicted = ktest_fs.evict_inode;
	iput(cached);
	EXPECT_EQ(ktest_fs.evict_inode, evicted) << "a linked inode stays cached";
	EXPECT_FALSE(list_empty(&cached->i_lru_link));
	// The last reference is gone, so the cached inode has to be looked up again to gain a new one
	// before it may be changed and put.
	struct inode *back = ilookup(sb, 60);
	EXPECT_EQ(back, cached);

	// s_remove_count holds the inodes that have lost their last link but are not destroyed yet, so
	// it is 1 only between this call and the iput().
	clear_nlink(back);
	EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
	iput(back);
	EXPECT_EQ(ktest_fs.evict_inode, evicted + 1) << "no link: evicted at once";
	EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0) << "counted out when destroyed";
	EXPECT_EQ(ilookup(sb, 60), nullptr);

	// Lazy time stamps are marked for writing before the inode may go.
	struct inode *lazy = make(61);
	lazy->i_state_bits |= IST_DIRTY_TIME;
	iput(lazy);
	// Reading lazy after its last put works because it still has a link and the instance is
	// active, so the put leaves it in the cache.
	EXPECT_EQ(lazy->i_state_bits & (IST_DIRTY_TIME | IST_DIRTY_SYNC), (unsigned long)IST_DIRTY_SYNC);

	// An instance going inactive writes a dirty inode out before it goes.
	struct inode *dirty = make(63);
	mark_inode_dirty_sync(dirty);
	int written = ktest_fs.write_inode;
	// With SB_ACTIVE clear, the final put no longer caches a linked inode. The flag is set again
	// at once, since the later puts and the unmount expect an active instance.
	sb->s_flags &= ~SB_ACTIVE;
	iput(dirty);
	sb->s_flags |= SB_ACTIVE;
	EXPECT_EQ(ktest_fs.write_inode, written + 1);
	EXPECT_EQ(ktest_fs.evict_inode, evicted + 2);

	// A file system that never caches drops at the last reference.
	ktest_fs.delete_on_last_put = true;
	struct inode *dropped = make(62);
	iput(dropped);
	EXPECT_EQ(ktest_fs.evict_inode, evicted + 3);
	ktest_fs.delete_on_last_put = false;
}

TEST_F(inode_cache, link_counts)
{
	ktest_expect_warning("fs/inode.cpp:");
	struct inode *inode = make(70);
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();

	drop_nlink(inode);
	EXPECT_EQ(inode->i_nlink, 0U);
	EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
	// The inode was already counted when it reached 0, so a second drop warns but must not raise
	// s_remove_count again.
	drop_nlink(inode);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "dropping below 0";
	EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);

	inc_nlink(inode);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "relinking a linkless inode";
	EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
	// Takes the inode back to no links, so that the next inc_nlink() differs from the previous one
	// only in IST_LINKABLE.
	clear_nlink(inode);
	inode->i_state_bits |= IST_LINKABLE;
	inc_nlink(inode);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "a temporary file may regain a link";
	inode->i_state_bits &= ~(unsigned long)IST_LINKABLE;

	// set_nlink() keeps the same books as the other helpers: going from 1 to 0 counts the inode
	// in, going from 0 to 3 counts it out.
	set_nlink(inode, 0);
	EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
	set_nlink(inode, 3);
	EXPECT_EQ(inode->i_nlink, 3U);
	EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
	iput(inode);
}

TEST_F(inode_cache, fatal_invariants)
{
	struct inode *inode = make(80);
	// In the threadsafe style the child runs the test again from its start up to this statement.
	// IST_CLEAR is therefore set only in the child, and the parent's inode stays fit for the next
	// check and the real iput().
	EXPECT_DEATH(
		{
			inode->i_state_bits |= IST_CLEAR;
			iput(inode);
		},
		"BUG");
	EXPECT_DEATH(clear_inode(inode), "BUG") << "clear_inode of a live inode";
	iput(inode);
}

TEST_F(inode_cache, dump_mapping)
{
	KlogCapture log;
	struct inode *inode = make(0x1234);

	dump_mapping(inode->i_map);
	// The number is printed in hexadecimal without a prefix, so 0x1234 appears as 1234.
	EXPECT_TRUE(log.contains("ino:1234")) << log.joined();
	EXPECT_FALSE(log.contains("dentry name")) << "no alias yet";
	iput(inode);

	log.clear();
	// The root inode has a dentry from the mount, so this dump takes the branch that prints a name
	// as well.
	dump_mapping(sb->s_root->d_inode->i_map);
	EXPECT_TRUE(log.contains("ino:1 dentry name(?):\"/\"")) << log.joined();

	log.clear();
	// The pointer is just a number, not a mapping set up by the test. The dump has to report it
	// instead of faulting on it.
	dump_mapping((const struct address_space *)0xbf000000UL);
	EXPECT_TRUE(log.contains("invalid mapping:")) << log.joined();

	// A zeroed mapping has no host inode, so neither a number nor a name can be printed and one
	// line remains. rfind() with position 0 tests that the line starts with "aops:".
	struct address_space hostless = {};
	log.clear();
	dump_mapping(&hostless);
	EXPECT_EQ(log.texts().size(), 1U);
	EXPECT_EQ(log.texts()[0].rfind("aops:", 0), 0U) << log.joined();
}

TEST_F(inode_cache, unused_lru)
{
	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	struct inode *inode = make(65);
	// Taken while the inode is referenced, so it counts as in use but not as unused. The put below
	// adds one unused inode, which lowers the difference by one.
	long busy = inodes_not_unused();

	iput(inode);
	EXPECT_EQ(list_lru_count_one(&sb->s_inode_lru, 0, nullptr), 1UL) << "linked: cached on the LRU";
	EXPECT_EQ(inodes_not_unused(), busy - 1);
	EXPECT_EQ(sb->s_shrink.count_objects(&sb->s_shrink, &sc), 1);

	// Used again and put while still listed: marked for one more pass.
	struct inode *again = ilookup(sb, 65);
	ASSERT_EQ(again, inode);
	// The second put finds the inode still on the list, so it sets IST_REFERENCED and must not
	// count it as unused again.
	iput(again);
	EXPECT_TRUE(inode->i_state_bits & IST_REFERENCED);
	EXPECT_EQ(inodes_not_unused(), busy - 1) << "counted once";

	int evicted = ktest_fs.evict_inode;
	sc.to_scan = 1;
	// The first pass spends its one scan on clearing the mark and frees nothing; the second finds
	// the inode unmarked and evicts it. to_scan is set before each pass because the walk may use
	// it up.
	EXPECT_EQ(inode_shrink_sb(sb, &sc), 0);
	EXPECT_FALSE(inode->i_state_bits & IST_REFERENCED) << "the walk only clears the mark";
	EXPECT_EQ(ktest_fs.evict_inode, evicted);
	sc.to_scan = 1;
	EXPECT_EQ(inode_shrink_sb(sb, &sc), 1);
	EXPECT_EQ(ktest_fs.evict_inode, evicted + 1);
	// Eviction lowers the in-use count and the unused count by one each, so the difference stays
	// at busy - 1.
	EXPECT_EQ(inodes_not_unused(), busy - 1) << "evicted: one fewer in use and unused";
	EXPECT_EQ(ilookup(sb, 65), nullptr);

	// Reclaim from inside a file system stops the shrinker at once.
	sc.gfp_mask = GFP_NOFS;
	EXPECT_EQ(sb->s_shrink.scan_objects(&sb->s_shrink, &sc), SHRINK_RESULT_STOP);
}

TEST_F(inode_cache, shadow_entries_do_not_pin)
{
	struct inode *shadowed = make(66);
	// A value entry is not a page, and at index 0 it sits in the array's root without a node.
	// nrpages stays 0, so the mapping counts as empty and the inode may go on the LRU.
	xa_store(&shadowed->i_own_map.i_pages, 0, xa_mk_value(7), GFP_KERNEL);
	iput(shadowed);
	EXPECT_FALSE(list_empty(&shadowed->i_lru_link)) << "one shadow entry at the root";

	struct inode *cached = make(67);
	struct page *page = alloc_page(GFP_KERNEL);
	// The page is entered by hand, so its mapping, the array slot and nrpages must be made to
	// agree, as eviction relies on them when it removes the page.
	page->mapping = cached->i_map;
	xa_store(&cached->i_own_map.i_pages, 0, page, GFP_KERNEL);
	cached->i_own_map.nrpages = 1;
	iput(cached);
	EXPECT_TRUE(list_empty(&cached->i_lru_link)) << "a page pins it";
	EXPECT_FALSE(mapping_shrinkable(cached->i_map));
	// Unmount evicts both; eviction drops the page and the shadow.
}

TEST_F(inode_cache, busy_inode_at_unmount)
{
	struct super_block *other = ktest_fs_mount(&ktest_fs_type, 0);
	// This reference is kept on purpose, so the unmount cannot evict the inode and has to report
	// it.
	struct inode *leaked = iget_locked(other, 90);
	unlock_new_inode(leaked);
	KlogCapture log;
	ktest_fs_umount(other);
	EXPECT_TRUE(log.contains("VFS: Busy inodes after unmount of ktestfs (ktestfs)")) << log.joined();
	// The busy inode is not freed, so it can still be read here. It must not be put any more,
	// because its instance is gone.
	EXPECT_EQ((unsigned long)leaked->i_super, 0xf5f5f5f5UL) << "poisoned";
	// The inode is lost with its instance, as on a real leak.
}

/* ---- Time stamps, access time and ownership ---- */

struct inode_times : inode_cache {};

TEST_F(inode_times, truncate)
{
	struct inode *inode = make(100);
	struct timespec64 t = {1000, 123456789};
	// Nanoseconds are rounded down to a multiple of the granularity: for 100, 123456789 loses 89
	// and becomes 123456700. For 3 nothing changes, as 123456789 is 3 * 41152263.
	struct {
		u32 gran;
		long nsec;
	} cases[] = {{1, 123456789}, {100, 123456700}, {1000000000, 0}, {3, 123456789}};
	for (auto &c : cases) {
		sb->s_time_gran = c.gran;
		EXPECT_EQ(timestamp_truncate(t, inode).tv_nsec, c.nsec) << c.gran;
	}

	KlogCapture log;
	// A granularity of 0 would mean a division by zero; it is reported instead and the time comes
	// back unchanged.
	sb->s_time_gran = 0;
	EXPECT_EQ(timestamp_truncate(t, inode).tv_nsec, 123456789L);
	EXPECT_TRUE(log.contains("invalid file time granularity: 0")) << log.joined();

	sb->s_time_gran = 1;
	// Second 1000 lies beyond the limit of 999, so the time is clamped. The nanoseconds become 0
	// as well, since 999 seconds and a fraction would again exceed the limit.
	sb->s_time_max = 999;
	struct timespec64 clamped = timestamp_truncate(t, inode);
	EXPECT_EQ(clamped.tv_sec, 999);
	EXPECT_EQ(clamped.tv_nsec, 0L);
	sb->s_time_max = 0x7fffffffffffffffLL;
	sb->s_time_gran = 1000000000;
	iput(inode);
}

TEST_F(inode_times, relative_atime)
{
	struct vfsmount *mnt = ktest_mount_new(sb, MNT_RELATIME);
	struct path path = {mnt, sb->s_root};
	struct inode *inode = sb->s_root->d_inode;
	struct timespec64 now;

	ktime_get_coarse_real_ts64(&now);
	// The last change was two hours ago and the last read one hour ago: the access time is newer
	// than both other stamps and less than a day old, so neither relatime rule asks for an update.
	inode->i_mtime_ts = inode->i_ctime_ts = {now.tv_sec - 7200, 0};
	inode->i_atime_ts = {now.tv_sec - 3600, 0};
	EXPECT_FALSE(atime_update_needed(&path, inode)) << "read an hour ago, unchanged since";
	touch_atime(&path);
	EXPECT_EQ(inode->i_atime_ts.tv_sec, now.tv_sec - 3600);

	// The change at 90000 seconds is older than the read at 86400, so only the age of a full day
	// can trigger this update.
	inode->i_atime_ts = {now.tv_sec - 86400, 0};
	inode->i_mtime_ts = inode->i_ctime_ts = {now.tv_sec - 90000, 0};
	touch_atime(&path);
	EXPECT_GE(inode->i_atime_ts.tv_sec, now.tv_sec) << "a day later";
	EXPECT_EQ(ktest_mount_writers(mnt), 0);

	// Each row sets one reason to refuse. MNT_RELATIME is absent and the access time is 0, so
	// nothing but that reason can hold the update back. The inode is the root directory, which is
	// why the directory-only flags apply too.
	struct {
		int mnt_flags;
		unsigned long sb_flags;
		unsigned int attr;
	} refusals[] = {{MNT_NOATIME, 0, 0}, {MNT_NODIRATIME, 0, 0}, {0, SB_NOATIME, 0},
			{0, SB_NODIRATIME, 0},	 {0, SB_RDONLY, 0},	    {0, 0, IFL_NOATIME}};
	for (auto &r : refusals) {
		inode->i_atime_ts = {0, 0};
		mnt->mnt_flags = r.mnt_flags;
		sb->s_flags |= r.sb_flags;
		inode->i_attr_flags = r.attr;
		EXPECT_FALSE(atime_update_needed(&path, inode)) << r.mnt_flags << " " << r.sb_flags << " " << r.attr;
		sb->s_flags &= ~r.sb_flags;
		inode->i_attr_flags = 0;
	}
	ktest_mount_free(mnt);
}

TEST_F(inode_times, write_time_update)
{
	struct vfsmount *mnt = ktest_mount_new(sb, 0);
	struct inode *inode = make(101);
	struct dentry dentry = {};
	// A dentry that is its own parent is a root, so this one on the stack needs no further tree.
	dentry.d_parent = &dentry;
	dentry.d_inode = inode;
	dentry.d_sb = sb;
	struct file file = {};
	file.f_path = {mnt, &dentry};
	file.f_inode = inode;
	sb->s_time_gran = 1;

	inode->i_mtime_ts = inode->i_ctime_ts = {1, 0};
	file.f_mode = FMODE_NOCMTIME;
	EXPECT_EQ(file_modified(&file), 0);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, 1) << "FMODE_NOCMTIME leaves the times";

	file.f_mode = 0;
	EXPECT_EQ(file_modified(&file), 0);
	// The clock is read again here, so equality requires it to show the same time as during
	// file_modified(). Granularity 1 keeps the nanoseconds in the comparison.
	struct timespec64 now = current_time(inode);
	EXPECT_TRUE(timespec64_equal(&inode->i_mtime_ts, &now));
	EXPECT_TRUE(timespec64_equal(&inode->i_ctime_ts, &now));
	EXPECT_TRUE(inode->i_state_bits & IST_DIRTY_SYNC);

	// A read-only mount refuses write access: no update, no error.
	inode->i_mtime_ts = {1, 0};
	// The modification time was set back to 1, so an update is due and only the refused write
	// access prevents it. The writer count of 0 shows that the refusal leaves nothing held.
	mnt->mnt_flags = MNT_READONLY;
	EXPECT_EQ(file_update_time(&file), 0);
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, 1);
	EXPECT_EQ(ktest_mount_writers(mnt), 0);

	inode->i_attr_flags = IFL_NOCMTIME;
	mnt->mnt_flags = 0;
	struct kiocb iocb = {};
	iocb.ki_filp = &file;
	iocb.ki_flags = IOCB_NOWAIT;
	EXPECT_EQ(kiocb_modified(&iocb), 0) << "IFL_NOCMTIME: nothing needed";
	inode->i_attr_flags = 0;
	// The modification time is still 1, so once the flag is cleared an update is due. IOCB_NOWAIT
	// forbids doing it here, and the caller gets -EAGAIN to retry where it may sleep.
	EXPECT_EQ(kiocb_modified(&iocb), -EAGAIN) << "work needed without waiting";
	sb->s_time_gran = 1000000000;
	iput(inode);
	ktest_mount_free(mnt);
}

TEST_F(inode_times, ownership_of_new_inodes)
{
	struct inode *dir = make(110, S_IFDIR | S_ISGID | 0775);
	dir->i_owner_gid = 500;

	struct inode *subdir = new_inode(sb);
	// The set-group-id bit on dir makes new entries take its group 500 instead of the creator's;
	// only a directory passes the bit on, so that the rule carries further down the tree.
	inode_init_owner(&nop_mnt_idmap, subdir, dir, S_IFDIR | 0755);
	EXPECT_EQ(subdir->i_owner_gid, 500U);
	EXPECT_EQ(subdir->i_mode, S_IFDIR | S_ISGID | 0755) << "a directory inherits the bit";
	struct inode *file = new_inode(sb);
	inode_init_owner(&nop_mnt_idmap, file, dir, S_IFREG | 0644);
	EXPECT_EQ(file->i_owner_gid, 500U);
	EXPECT_EQ(file->i_mode, S_IFREG | 0644) << "a file gets the group, not the bit";
	EXPECT_EQ(file->i_owner_uid, current_fsuid());

	// Set-group-id with group execute: kept for directories, for members,
	// for CAP_FSETID; else stripped.
	umode_t sgid = S_IFREG | S_ISGID | S_IXGRP | 0640;
	EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, dir, S_IFDIR | S_ISGID | S_IXGRP | 0750),
		  S_IFDIR | S_ISGID | S_IXGRP | 0750);
	EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, dir, sgid), sgid) << "the boot task has CAP_FSETID";
	// The credentials are replaced inside a process of its own, so the boot task keeps its
	// capabilities. Without CAP_FSETID membership decides: group 1000 does not match 500 and the
	// bit goes; once dir has group 1000 it stays.
	ktest_as_process([&] {
		struct cred *c = prepare_creds();
		c->fsuid = c->euid = 1000;
		c->fsgid = c->egid = 1000;
		c->cap_effective = CAP_EMPTY_SET;
		commit_creds(c);
		EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, dir, sgid), sgid & ~S_ISGID);
		dir->i_owner_gid = 1000;
		EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, dir, sgid), sgid) << "in the group";
	});
	iput(file);
	iput(subdir);
	iput(dir);
}

TEST_F(inode_times, sync_and_special_inodes)
{
	struct inode *dir = make(120, S_IFDIR | 0755);
	struct inode *reg = make(121);
	// SB_DIRSYNC concerns directories alone, so reg needs no sync until it gets IFL_SYNC itself.
	sb->s_flags |= SB_DIRSYNC;
	EXPECT_EQ(inode_needs_sync(dir), 1);
	EXPECT_EQ(inode_needs_sync(reg), 0);
	reg->i_attr_flags |= IFL_SYNC;
	EXPECT_EQ(inode_needs_sync(reg), 1);
	sb->s_flags &= ~SB_DIRSYNC;

	KlogCapture log;
	const struct file_operations *before = reg->i_fops;
	// A regular file is not a special inode: the call logs the mode in octal, 100644, and leaves
	// the file operations as they were.
	init_special_inode(reg, S_IFREG | 0644, 0);
	EXPECT_EQ(reg->i_fops, before);
	EXPECT_TRUE(log.contains("init_special_inode: bogus i_mode (100644) for inode ktestfs:121")) << log.joined();
	init_special_inode(reg, S_IFCHR | 0600, MKDEV(1, 3));
	EXPECT_EQ(reg->i_fops, &def_chr_fops);
	EXPECT_EQ(reg->i_devno, MKDEV(1, 3));
	reg->i_mode = S_IFREG | 0644;

	// Two inodes are locked in a fixed order, the same one once.
	lock_two_nondirectories(reg, reg);
	// Taking the same lock twice would hang the task on itself, so an inode given twice is locked
	// once. The failed trylock shows that it is held.
	EXPECT_FALSE(down_write_trylock(&reg->i_rwsem));
	unlock_two_nondirectories(reg, reg);
	lock_two_nondirectories(nullptr, reg);
	unlock_two_nondirectories(nullptr, reg);
	// A null argument is skipped. The trylock succeeds only if both unlocks above matched their
	// locks, and it takes the lock itself, hence the up_write().
	EXPECT_TRUE(down_write_trylock(&reg->i_rwsem));
	up_write(&reg->i_rwsem);
	iput(reg);
	iput(dir);
}

} // namespace
