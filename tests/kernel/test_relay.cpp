// Relay channels through a debugfs buffer file: records too large for a
// sub-buffer, a refused switch, a reader lapped by the writer, reads that
// skip padding, the whole-buffer mapping and its faults, and late file set-up.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kmm.h"

#include <zelvo/relay.h>
#include <zelvo/debugfs.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/kobject.h>
#include <zelvo/mman.h>
#include <zelvo/mount.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/splice.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <arch/uaccess.h>
#include <uapi/fcntl.h>

namespace {

// Start of the simulated user range; the tests touch it directly only between allow_user_access()
// and prevent_user_access().
char __user *ubuf() { return (char __user *)HOST_USER_START; }

// Kept outside the fixture because the callback gets no pointer to the test; SetUp resets both
// values.
int switches_refused;
bool overwrite;

// Overwrite mode accepts every switch; otherwise a full buffer refuses.
int test_subbuf_start(struct relay_buf *buf, void *, void *, size_t)
{
	if (overwrite || !relay_buf_full(buf))
		return 1;
	switches_refused++;
	return 0;
}

// A null name yields no file, which is how a channel can start without one and gain it later. The
// buffer travels as the file's private data.
struct dentry *test_create_buf_file(const char *name, struct dentry *parent, umode_t mode, struct relay_buf *buf,
				    int *)
{
	if (!name)
		return nullptr;
	return debugfs_create_file_unsafe(name, mode, parent, buf, &relay_file_operations);
}

int test_remove_buf_file(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

const struct relay_callbacks test_callbacks = {test_subbuf_start, test_create_buf_file, test_remove_buf_file};

// Boots the file system once for the suite and keeps a debugfs mount through which buffer files
// are opened. Each test opens its own channel and TearDown closes it; a test that closes it
// earlier must null chan, or it would be closed twice.
class Relay : public ::testing::Test {
protected:
	static struct vfsmount *mnt;
	struct relay_chan *chan = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		if (!kernel_kobj)
			ASSERT_EQ(kernel_sysfs_init(), 0);
		// Skipped if debugfs is already up, since set-up is done once per program. The permits are
		// assigned before the set-up call.
		if (!debugfs_initialized()) {
			debugfs_permits = DBGFS_PERMIT_API | DBGFS_PERMIT_MOUNT;
			ASSERT_EQ(debugfs_fs_setup(), 0);
		}
		mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
		ASSERT_EQ(init_pipe_fs(), 0);
	}
	void SetUp() override
	{
		host_user_reset();
		switches_refused = 0;
		overwrite = false;
	}
	void TearDown() override
	{
		if (chan)
			relay_close(chan);
		ktest_vfs_settle();
	}
	void open_chan(size_t subbuf_size, size_t n_subbufs)
	{
		chan = relay_open("relay", nullptr, subbuf_size, n_subbufs, &test_callbacks, nullptr);
		ASSERT_NE(chan, nullptr);
	}
	// The tests look at CPU 0's buffer alone, so they count on their writes landing there.
	struct relay_buf *buf0() { return *per_cpu_ptr(chan->buf, 0); }
	// May return an error pointer, which callers check before use.
	struct file *open_file()
	{
		struct path p = {mnt, buf0()->dentry};
		return dentry_open(&p, O_RDONLY, current_cred());
	}
	void write(const std::string &s) { relay_write(chan, s.data(), s.size()); }
	// Does one read through a freshly opened file with the position at 0. A second call still gets
	// just unread data, because consumption is recorded in the buffer. A failed read gives an
	// empty string, the same as no data.
	std::string read_all(size_t n = 256)
	{
		struct file *f = open_file();
		EXPECT_FALSE(IS_ERR(f));
		loff_t pos = 0;
		ssize_t r = f->f_op->read(f, ubuf(), n, &pos);
		std::string s;
		if (r > 0) {
			allow_user_access();
			s.assign((const char *)ubuf(), (size_t)r);
			prevent_user_access();
		}
		fput(f);
		ktest_vfs_settle();
		return s;
	}
};
struct vfsmount *Relay::mnt;

TEST_F(Relay, a_record_larger_than_a_sub_buffer_is_never_written)
{
	open_chan(8, 4);
	write("0123456789");
	write("ok");
	// The dropped record's size is remembered, and closing the channel reports it; that is why the
	// log capture starts just before relay_close().
	EXPECT_EQ(chan->last_toobig, 10u);
	EXPECT_EQ(read_all(), "ok");
	KlogCapture log;
	relay_close(chan);
	chan = nullptr;
	EXPECT_TRUE(log.contains("relay: one or more items not logged [item size (10) > sub-buffer size (8)]"))
		<< log.joined();
}

TEST_F(Relay, reads_skip_the_padding)
{
	open_chan(8, 4);
	write("abcde");
	write("fgh12"); // does not fit: three bytes of padding end the first sub-buffer
	EXPECT_EQ(buf0()->padding[0], 3u);
	EXPECT_EQ(read_all(), "abcdefgh12");
	EXPECT_EQ(read_all(), "") << "everything was consumed";
}

TEST_F(Relay, splicing_moves_data_without_padding_and_consumes_on_release)
{
	open_chan(8, 4);
	write("abcde");
	write("fgh12");
	// Ends the second sub-buffer, which holds 5 of its 8 bytes, so that it counts as produced and
	// can be spliced.
	relay_flush(chan);
	struct file *f = open_file();
	ASSERT_FALSE(IS_ERR(f));
	struct file *ends[2];
	ASSERT_EQ(create_pipe_files(ends, 0), 0);
	struct pipe_inode_info *pipe = get_pipe_info(ends[1], true);
	ASSERT_NE(pipe, nullptr);
	// Calls the file operation directly, so the pipe lock has to be taken here. Although 64 bytes
	// are asked for, each call below returns one sub-buffer's 5.
	auto splice = [&](loff_t *pos, unsigned int flags) {
		pipe_lock(pipe);
		ssize_t r = f->f_op->splice_read(f, pos, pipe, 64, flags);
		pipe_unlock(pipe);
		return r;
	};

	loff_t pos = 0;
	EXPECT_EQ(splice(&pos, 0), 5) << "the first sub-buffer's data";
	EXPECT_EQ(pos, 8) << "the position steps over the padding";
	EXPECT_EQ(splice(&pos, 0), 5);
	EXPECT_EQ(buf0()->subbufs_consumed, 0u) << "consumed only once the pipe lets go";

	char out[32];
	loff_t rpos = 0;
	// Reading all 10 bytes empties both pipe segments, and their release is what raises the
	// consumed count from 0 to 2.
	ASSERT_EQ(kernel_read(ends[0], out, sizeof(out), &rpos), 10);
	EXPECT_EQ(std::string(out, 10), "abcdefgh12");
	EXPECT_EQ(buf0()->subbufs_consumed, 2u);
	EXPECT_EQ(splice(&pos, SPLICE_F_NONBLOCK), -EAGAIN) << "nothing left";

	fput(ends[0]);
	fput(ends[1]);
	fput(f);
	ktest_vfs_settle();
}

TEST_F(Relay, spliced_pages_outlive_the_closed_channel)
{
	open_chan(8, 4);
	write("kept");
	relay_flush(chan);
	struct file *f = open_file();
	ASSERT_FALSE(IS_ERR(f));
	struct file *ends[2];
	ASSERT_EQ(create_pipe_files(ends, 0), 0);
	struct pipe_inode_info *pipe = get_pipe_info(ends[1], true);
	loff_t pos = 0;
	pipe_lock(pipe);
	EXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 64, 0), 4);
	pipe_unlock(pipe);
	// Drops the file and then the channel, leaving the pipe segment as the holder of the data.
	fput(f);
	ktest_vfs_settle();
	relay_close(chan);
	chan = nullptr;

	// The pipe's segment still holds the buffer: its bytes read back intact.
	char out[8];
	loff_t rpos = 0;
	ASSERT_EQ(kernel_read(ends[0], out, sizeof(out), &rpos), 4);
	EXPECT_EQ(std::string(out, 4), "kept");
	fput(ends[0]);
	fput(ends[1]);
	ktest_vfs_settle();
}

TEST_F(Relay, a_refused_switch_refuses_writes_until_a_read_consumes)
{
	open_chan(8, 2);
	write("AAAAAAAA");
	write("BBBBBBBB");
	write("C"); // both sub-buffers unread: refused
	write("D");
	EXPECT_EQ(switches_refused, 2);
	// One more than the sub-buffer size of 8, a value that no amount of written data can give.
	EXPECT_EQ(buf0()->offset, 9u) << "the refused state";
	EXPECT_EQ(read_all(), "AAAAAAAABBBBBBBB");
	write("E");
	EXPECT_EQ(read_all(), "E") << "writes resume once sub-buffers are consumed";
}

TEST_F(Relay, a_lapped_reader_resumes_at_the_oldest_intact_sub_buffer)
{
	overwrite = true;
	open_chan(4, 4);
	for (const char *r : {"0000", "1111", "2222", "3333", "4444", "5555"})
		write(r);
	// Six records of four bytes go into four sub-buffers: "4444" replaces "0000" and "5555"
	// replaces "1111", so "2222" is the oldest left. The sixth sub-buffer is full but not yet
	// switched away from, hence 5 produced.
	EXPECT_EQ(buf0()->subbufs_produced, 5u);
	EXPECT_EQ(read_all(), "2222333344445555");
}

TEST_F(Relay, mapping_the_buffer)
{
	open_chan(3000, 3); // 9000 bytes: three pages
	ASSERT_EQ(chan->alloc_size, 3 * PAGE_SIZE);
	write("mapped");
	struct file *f = open_file();
	ASSERT_FALSE(IS_ERR(f));

	// A separate address space for the mappings; current->mm points to it only during each map or
	// fault.
	struct mm_struct *saved = current->mm, *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	const unsigned long base = 0x30000000;
	// Maps at a fixed address with the lock held for writing. The result is the address itself, or
	// a negative error once cast to long.
	auto map = [&](unsigned long base, unsigned long len, unsigned long pgoff) {
		unsigned long populate;
		current->mm = mm;
		down_write(&mm->mmap_lock);
		long r = (long)mm_do_mmap(f, base, len, PROT_READ, MAP_SHARED | MAP_FIXED, 0, pgoff, &populate);
		up_write(&mm->mmap_lock);
		current->mm = saved;
		return r;
	};
	// Plays the page-fault path for one address; an address outside any mapping counts as a bus
	// error.
	auto fault = [&](unsigned long at) {
		current->mm = mm;
		down_read(&mm->mmap_lock);
		struct vm_area_struct *a = vma_lookup(mm, at);
		vm_fault_t r = a ? handle_mm_fault(a, at, 0, nullptr) : FR_SIGBUS;
		// On a retry result the handler has already dropped the lock, so unlocking again would
		// unbalance it.
		if (!(r & FR_RETRY))
			up_read(&mm->mmap_lock);
		current->mm = saved;
		return r;
	};

	EXPECT_EQ(map(base, 2 * PAGE_SIZE, 0), -EINVAL) << "only the whole buffer";
	EXPECT_EQ(map(base, 4 * PAGE_SIZE, 0), -EINVAL);

	ASSERT_EQ(map(base, 3 * PAGE_SIZE, 0), (long)base);
	for (unsigned long page = 0; page < 3; page++)
		EXPECT_EQ(fault(base + page * PAGE_SIZE) & FR_ERROR, 0u) << page;

	// Placed one page into the file, the last page of the mapping lies past
	// the buffer: a bus error, never memory beyond the data area.
	const unsigned long shifted = base + 0x100000;
	// The length is still three pages, so the mapping is accepted, but it covers file pages 1 to 3
	// while the buffer has pages 0 to 2.
	ASSERT_EQ(map(shifted, 3 * PAGE_SIZE, 1), (long)shifted);
	EXPECT_EQ(fault(shifted) & FR_ERROR, 0u);
	EXPECT_EQ(fault(shifted + PAGE_SIZE) & FR_ERROR, 0u);
	EXPECT_EQ(fault(shifted + 2 * PAGE_SIZE), (vm_fault_t)FR_SIGBUS);

	// The last user's put unmaps both mappings and drops the file.
	mmput(mm);
	rcu_test_end_grace_period();
	fput(f);
	ktest_vfs_settle();
}

TEST_F(Relay, files_set_up_late_once)
{
	// Without a name the create callback returns null, so the channel works in memory with no
	// file.
	chan = relay_open(nullptr, nullptr, 16, 2, &test_callbacks, nullptr);
	ASSERT_NE(chan, nullptr);
	EXPECT_EQ(buf0()->dentry, nullptr);
	write("early");
	relay_flush(chan);
	EXPECT_EQ(buf0()->early_bytes, 5u);

	EXPECT_EQ(relay_late_setup_files(chan, nullptr, nullptr), -EINVAL);
	ASSERT_EQ(relay_late_setup_files(chan, "late", nullptr), 0);
	ASSERT_NE(buf0()->dentry, nullptr);
	// The file name is the base name followed by the CPU number.
	EXPECT_STREQ((const char *)buf0()->dentry->d_name.name, "late0");
	EXPECT_EQ(d_inode(buf0()->dentry)->i_size, 5) << "the bytes written before the file";
	EXPECT_EQ(relay_late_setup_files(chan, "again", nullptr), -EEXIST);
	EXPECT_EQ(read_all(), "early");
}

TEST_F(Relay, open_refuses_bad_geometry_and_callbacks)
{
	// Has a create callback but no remove callback, which relay_open must refuse.
	const struct relay_callbacks no_remove = {nullptr, test_create_buf_file, nullptr};
	EXPECT_EQ(relay_open("x", nullptr, 0, 4, &test_callbacks, nullptr), nullptr);
	EXPECT_EQ(relay_open("x", nullptr, 8, 0, &test_callbacks, nullptr), nullptr);
	// The product of the two sizes would wrap to 0 in 32 bits, so the size check has to catch it.
	EXPECT_EQ(relay_open("x", nullptr, 0x10000, 0x10000, &test_callbacks, nullptr), nullptr) << "2^32 bytes";
	EXPECT_EQ(relay_open("x", nullptr, 8, 4, &no_remove, nullptr), nullptr);
	EXPECT_EQ(relay_open("x", nullptr, 8, 4, nullptr, nullptr), nullptr);
}

} // namespace
