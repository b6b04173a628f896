// File access advice: its argument errors, read-ahead modes, will-need
// read-ahead stopping at the end of the file, don't-need dropping only
// whole clean pages, no effect on pseudo files' device, and madvise's
// will-need on a file area.
#include <vector>

#include "support/kpagewrite.h"
#include <zelvo/mman.h>

void mmput(struct mm_struct *mm);
struct mm_struct *mm_struct_alloc(void);

struct fadvise : ktest_pw_file {
	// Address spaces of their own: the processes and their MMU contexts.
	static void SetUpTestSuite()
	{
		ktest_pc_file::SetUpTestSuite();
		ktest_process_boot();
	}
};

TEST_F(fadvise, argument_errors)
{
	inode->i_mode = S_IFIFO | 0644;
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, POSIX_FADV_NORMAL), -ESPIPE);
	inode->i_mode = S_IFREG | 0644;
	EXPECT_EQ(vfs_fadvise(&file, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, 6), -EINVAL);
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, -1), -EINVAL);
}

// Sequential doubles the opener's read-ahead limit and normal restores the
// device's; random and no-reuse set their mode bits, normal clears them.
TEST_F(fadvise, read_ahead_modes)
{
	unsigned int dev = (unsigned int)sb->s_bdi->ra_pages;
	ASSERT_GT(dev, 0u);
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
	EXPECT_EQ(file.f_ra.ra_pages, 2 * dev);
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, POSIX_FADV_RANDOM), 0);
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, POSIX_FADV_NOREUSE), 0);
	EXPECT_TRUE(file.f_mode & FMODE_RANDOM);
	EXPECT_TRUE(file.f_mode & FMODE_NOREUSE);
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
	EXPECT_FALSE(file.f_mode & FMODE_RANDOM) << "sequential is not random";
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, POSIX_FADV_NORMAL), 0);
	EXPECT_EQ(file.f_ra.ra_pages, dev);
	EXPECT_FALSE(file.f_mode & (FMODE_RANDOM | FMODE_NOREUSE));
}

// Will-need to the end (length 0) reads from the offset and stops at the
// file size.
TEST_F(fadvise, will_need_reads_ahead_up_to_the_size)
{
	mapping->a_ops = &ktest_pc_ra_aops;
	inode->i_size = 5 * PAGE_SIZE + 10;
	EXPECT_EQ(vfs_fadvise(&file, 2 * PAGE_SIZE, 0, POSIX_FADV_WILLNEED), 0);
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 2, 3, 4, 5 }));
	EXPECT_EQ(vfs_fadvise(&file, 0, 100, POSIX_FADV_WILLNEED), 0);
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 0, 2, 3, 4, 5 })) << "just the page of [0, 100)";
}

// Only whole pages are dropped: a partial last page stays unless the
// range ends with the file. Dirty pages are written back first.
TEST_F(fadvise, dont_need_drops_whole_clean_pages)
{
	struct {
		loff_t offset, len;
		std::vector<unsigned long> remain;
	} cases[] = {
		{ 0, 100, { 0, 1, 2, 3 } },
		{ 100, 2 * PAGE_SIZE, { 0, 2, 3 } },
		{ PAGE_SIZE, 2 * PAGE_SIZE + 100, { 0 } },
		{ 0, 0, {} },
	};
	inode->i_size = 3 * PAGE_SIZE + 100;
	for (auto &c : cases) {
		SCOPED_TRACE(c.len);
		for (unsigned long i : { 0, 1, 3 })
			cache(i);
		dirty(2);
		lru_drain_local();
		EXPECT_EQ(vfs_fadvise(&file, c.offset, c.len, POSIX_FADV_DONTNEED), 0);
		EXPECT_EQ(present(), c.remain);
		truncate_inode_pages(mapping, 0);
	}
}

// The pseudo files' device: all six advices succeed and change nothing.
TEST_F(fadvise, no_effect_on_the_noop_device)
{
	cache(0);
	lru_drain_local();
	struct backing_dev_info *own = sb->s_bdi;
	sb->s_bdi = &noop_backing_dev_info;
	unsigned int ra = file.f_ra.ra_pages;
	fmode_t mode = file.f_mode;
	for (int advice = 0; advice <= 5; advice++)
		EXPECT_EQ(vfs_fadvise(&file, 0, 0, advice), 0) << advice;
	EXPECT_EQ(vfs_fadvise(&file, 0, 0, 6), -EINVAL);
	EXPECT_EQ(file.f_ra.ra_pages, ra);
	EXPECT_EQ(file.f_mode, mode);
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 0 }));
	sb->s_bdi = own;
}

// madvise will-need on a file area reads ahead the file range it maps.
TEST_F(fadvise, madvise_will_need_reads_ahead_the_area)
{
	mapping->a_ops = &ktest_pc_ra_aops;
	struct mm_struct *saved = current->mm;
	struct mm_struct *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	current->mm = mm;
	const unsigned long base = 0x30000000;
	unsigned long populate;
	down_write(&mm->mmap_lock);
	ASSERT_EQ(mm_do_mmap(&file, base, 8 * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0, 10, &populate), base);
	up_write(&mm->mmap_lock);
	EXPECT_EQ(sys_madvise_entry(base + 2 * PAGE_SIZE, 3 * PAGE_SIZE, ADV_WILL_NEED), 0);
	EXPECT_EQ(present(), (std::vector<unsigned long>{ 12, 13, 14 }));
	current->mm = saved;
	mmput(mm);
	rcu_test_end_grace_period();
}
