// Descriptor tables: the lowest free number, growth and its ceilings,
// dup2/dup3 and reserved slots, close_range, close after an interrupted
// flush, close-on-exec, and the copy a fork makes.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/bitops.h>
#include "support/kfiles.h"

namespace {

// Exercises the descriptor table of the current task by filling it with descriptors for one shared
// dentry and then checking numbers, bitmaps and table size. SetUp makes the dentry and sets a
// limit of 1024, which single cases lower. Expected numbers rely on the table starting empty and
// on each open taking the lowest free slot, so an added or removed open shifts the numbers that
// follow. The memfile counters show whether a close really reached the file's flush and release
// methods.
struct fdtable_test : files_test {
	struct dentry *d = nullptr;
	void SetUp() override
	{
		files_test::SetUp();
		d = make("f");
		set_nofile(1024);
	}
	struct fdtable *fdt() { return current->files->fdt; }
	// The raw lookup also accepts O_PATH files. The reference it takes is dropped at once, so the
	// pointer serves as a yes or no answer and is not followed afterwards.
	bool installed(unsigned int fd)
	{
		struct file *f = fget_raw(fd);
		if (f)
			fput(f);
		return f;
	}
};

} // namespace

TEST_F(fdtable_test, lowest_free_number_first_and_a_closed_one_reused)
{
	EXPECT_EQ(open_fd(d, O_RDONLY), 0);
	EXPECT_EQ(open_fd(d, O_RDONLY), 1);
	EXPECT_EQ(open_fd(d, O_RDONLY), 2);
	EXPECT_EQ(ksys_close(1), 0);
	EXPECT_EQ(ksys_close(1), -EBADF);
	EXPECT_EQ(open_fd(d, O_RDONLY), 1);
	EXPECT_EQ(open_fd(d, O_RDONLY), 3);
}

TEST_F(fdtable_test, growth_to_256_then_powers_of_two)
{
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(open_fd(d, O_RDONLY), i);
	EXPECT_EQ(fdt()->max_fds, 32u) << "the first 32 live in the table itself";
	EXPECT_TRUE(test_bit(0, fdt()->full_fds_bits)) << "a full word is marked";
	EXPECT_EQ(open_fd(d, O_RDONLY), 32);
	EXPECT_EQ(fdt()->max_fds, 256u);
	EXPECT_TRUE(test_bit(0, fdt()->full_fds_bits)) << "the copy keeps the full word";
	EXPECT_EQ(ksys_close(5), 0);
	EXPECT_FALSE(test_bit(0, fdt()->full_fds_bits)) << "closing one clears the word's mark";

	// Slot 300 does not fit into 256 entries, so the table grows to the next power of two, 512.
	EXPECT_EQ(ksys_dup2(0, 300), 300);
	EXPECT_EQ(fdt()->max_fds, 512u);
	EXPECT_TRUE(installed(300));
	EXPECT_TRUE(installed(31)) << "every file moved to the larger table";
	// Slot 5 was closed before the growth. Getting it back shows that the search looks again into
	// a word whose full mark was cleared.
	EXPECT_EQ(open_fd(d, O_RDONLY), 5);
}

TEST_F(fdtable_test, nr_open_is_the_ceiling_above_the_process_limit)
{
	unsigned int saved = sysctl_nr_open;
	// The ceiling lies far below the process limit of 1000 set next, so the refusals below can
	// come from the ceiling alone.
	sysctl_nr_open = 64;
	set_nofile(1000);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(open_fd(d, O_RDONLY), i);
	EXPECT_EQ(fdt()->max_fds, 64u) << "the table stops at the ceiling";
	EXPECT_EQ(ksys_dup(0), -EMFILE);
	EXPECT_EQ(ksys_dup2(0, 64), -EBADF) << "dup2 reports a growth beyond the ceiling as a bad descriptor";
	// Restored before the second half, so that the process limit is what refuses there; the value
	// is global and would also affect later tests.
	sysctl_nr_open = saved;

	// The process limit refuses first when it is lower.
	set_nofile(64);
	EXPECT_EQ(ksys_dup(0), -EMFILE);
	EXPECT_EQ(ksys_dup2(0, 64), -EBADF);
}

TEST_F(fdtable_test, dup2_and_dup3_onto_themselves_and_onto_a_reserved_slot)
{
	for (int i = 0; i < 6; i++)
		open_fd(d, O_RDONLY);
	EXPECT_EQ(ksys_dup2(5, 5), 5);
	EXPECT_EQ(ksys_dup3(5, 5, 0), -EINVAL);
	EXPECT_EQ(ksys_dup3(5, 6, O_CLOEXEC | O_APPEND), -EINVAL);
	EXPECT_EQ(ksys_close(5), 0);
	EXPECT_EQ(ksys_dup2(5, 5), -EBADF);
	EXPECT_EQ(ksys_dup2(9, 7), -EBADF);

	// Reserving marks the number as used while no file is installed yet. dup2 must not take such a
	// slot, since whoever reserved it still means to fill it; once it is given back, the same dup2
	// succeeds.
	int reserved = get_unused_fd_flags(0);
	ASSERT_EQ(reserved, 5);
	EXPECT_EQ(ksys_dup2(0, (unsigned int)reserved), -EBUSY);
	put_unused_fd((unsigned int)reserved);
	EXPECT_EQ(ksys_dup2(0, 5), 5);

	// dup3 with close-on-exec replaces the file and sets the bit.
	EXPECT_EQ(ksys_dup3(1, 4, O_CLOEXEC), 4);
	EXPECT_TRUE(get_close_on_exec(4));
	// The dup2 onto the freed slot 5 replaced no file and so adds no flush.
	EXPECT_EQ(memfile.flush, 2) << "the close of 5 and the replaced 4";
}

TEST_F(fdtable_test, close_range_closes_or_marks)
{
	for (int i = 0; i < 8; i++)
		open_fd(d, O_RDONLY);
	EXPECT_EQ(ksys_close_range(5, 4, 0), -EINVAL);
	EXPECT_EQ(ksys_close_range(3, ~0U, 0x1), -EINVAL);

	EXPECT_EQ(ksys_close_range(5, ~0U, CLOSE_RANGE_CLOEXEC), 0);
	for (unsigned int fd = 0; fd < 8; fd++) {
		EXPECT_TRUE(installed(fd)) << fd;
		EXPECT_EQ(get_close_on_exec(fd), fd >= 5) << fd;
	}
	EXPECT_EQ(ksys_close_range(3, ~0U, 0), 0);
	for (unsigned int fd = 0; fd < 8; fd++)
		EXPECT_EQ(installed(fd), fd < 3) << fd;
	// Descriptors 3 to 7 were closed, one flush each; the earlier call that only set marks flushed
	// nothing.
	EXPECT_EQ(memfile.flush, 5);
	EXPECT_EQ(open_fd(d, O_RDONLY), 3);
}

TEST_F(fdtable_test, close_range_unshares_a_shared_table)
{
	for (int i = 0; i < 6; i++)
		open_fd(d, O_RDONLY);
	struct files_struct *mine = current->files;
	// The raised count plays the second holder, so unsharing has to copy the table. The test owns
	// this extra reference and drops it with put_files_struct at the end.
	atomic_inc(&mine->count); // another task shares it
	EXPECT_EQ(ksys_close_range(2, 3, CLOSE_RANGE_UNSHARE), 0);
	EXPECT_NE(current->files, mine);
	EXPECT_EQ(atomic_read(&mine->count), 1) << "the old table lost this task's reference";
	for (unsigned int fd = 0; fd < 6; fd++)
		EXPECT_EQ(installed(fd), fd < 2 || fd > 3) << fd;
	EXPECT_TRUE(mine->fdt->fd[2] != nullptr) << "the other holder keeps its descriptors";
	put_files_struct(mine);
}

TEST_F(fdtable_test, interrupted_flush_gives_eintr_and_the_descriptor_is_gone)
{
	int fd = open_fd(d, O_RDONLY);
	memfile.flush_result = -ERESTARTSYS;
	// The slot is already empty when the flush reports, so a restarted close could hit a number
	// reused in the meantime. The restart code is therefore turned into -EINTR.
	EXPECT_EQ(ksys_close((unsigned int)fd), -EINTR);
	EXPECT_FALSE(installed((unsigned int)fd));
	EXPECT_EQ(memfile.release, 1) << "close completes the release before it returns";
	memfile.flush_result = -EIO;
	fd = open_fd(d, O_RDONLY);
	EXPECT_EQ(ksys_close((unsigned int)fd), -EIO) << "other flush errors pass unchanged";
}

TEST_F(fdtable_test, close_on_exec_closes_only_marked_descriptors)
{
	open_fd(d, O_RDONLY);
	open_fd(d, O_RDONLY | O_CLOEXEC);
	open_fd(d, O_RDONLY);
	set_close_on_exec(2, 1);
	set_close_on_exec(0, 0);
	do_close_on_exec(current->files);
	EXPECT_TRUE(installed(0));
	EXPECT_FALSE(installed(1));
	EXPECT_FALSE(installed(2));
	// The mark must go with the descriptor, or the next file given number 1 would inherit it.
	EXPECT_FALSE(get_close_on_exec(1));
	EXPECT_EQ(open_fd(d, O_RDONLY), 1);
}

TEST_F(fdtable_test, fork_copy_counts_files_and_frees_reserved_slots)
{
	open_fd(d, O_RDONLY);
	open_fd(d, O_RDONLY);
	int reserved = get_unused_fd_flags(0);
	ASSERT_EQ(reserved, 2);
	open_fd(d, O_RDONLY);
	struct file *f0 = fget(0);
	long count = atomic_long_read(&f0->f_count);

	struct files_struct *copy = dup_fd(current->files, nullptr);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(atomic_long_read(&f0->f_count), count + 1);
	EXPECT_FALSE(test_bit(2, copy->fdt->open_fds)) << "the child has the reserved number free";
	EXPECT_TRUE(test_bit(3, copy->fdt->open_fds));
	EXPECT_TRUE(test_bit(2, current->files->fdt->open_fds)) << "the parent keeps its reservation";

	// A copy that leaves a range out, as close_range's unsharing makes it.
	struct fd_range hole = {1, ~0U};
	struct files_struct *small = dup_fd(current->files, &hole);
	ASSERT_FALSE(IS_ERR(small));
	EXPECT_TRUE(test_bit(0, small->fdt->open_fds));
	put_files_struct(small);

	put_files_struct(copy);
	// Each copy held one reference to the file, so the count is back at its start only after both
	// copies are put.
	EXPECT_EQ(atomic_long_read(&f0->f_count), count);
	fput(f0);
	put_unused_fd((unsigned int)reserved);
}

TEST_F(fdtable_test, a_copy_of_a_large_table_grows_to_hold_it)
{
	set_nofile(1000);
	EXPECT_EQ(open_fd(d, O_RDONLY), 0);
	EXPECT_EQ(ksys_dup2(0, 700), 700);
	struct files_struct *copy = dup_fd(current->files, nullptr);
	ASSERT_FALSE(IS_ERR(copy));
	// Slot 700 needs more than 512 entries, so the copy is made with 1024.
	EXPECT_EQ(copy->fdt->max_fds, 1024u);
	EXPECT_TRUE(copy->fdt->fd[700] != nullptr);
	put_files_struct(copy);
}
