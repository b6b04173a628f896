// eventfd counters through their files: semaphore reads, the ceiling user
// writes stop under, the saturation only the kernel's signal reaches, and
// the fdinfo text; and the anonymous-inode files they are made on.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/eventfd.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/poll.h>
#include <zelvo/seq_file.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/dcache.h>
#include <zelvo/syscalls.h>
#include <zelvo/byteorder.h>
#include <zelvo/bitops.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"

namespace {

// Moves counter values through the real read and write system calls, using two fixed places in the
// simulated user memory. The helpers share those places, so each call overwrites what the one
// before it left there.
struct eventfd_test : files_test {
	// The 8-byte user buffer lives at 0x100.
	static long write_value(int fd, u64 v, size_t len = 8)
	{
		// User memory holds the counter in big-endian order, so the swap keeps the value of v on a
		// host of either byte order.
		__be64 raw = cpu_to_be64(v);
		// All 8 bytes are stored even when len is smaller, so a call with len 4 differs only in
		// the length the kernel is told.
		put_user_bytes(0x100, std::string((const char *)&raw, 8));
		return ksyscall(sys_write, (unsigned long)fd, HOST_USER_START + 0x100, len);
	}
	// The value read, or the error as a negative number in *err.
	static u64 read_value(int fd, long *res, size_t len = 8)
	{
		// The fill shows whether the kernel touched the buffer: after a failed read the function
		// returns 0x5a5a5a5a5a5a5a5a, so callers must look at *res before they trust the value.
		put_user_bytes(0x200, std::string(8, '\x5a'));
		*res = ksyscall(sys_read, (unsigned long)fd, HOST_USER_START + 0x200, len);
		std::string s = get_user_bytes(0x200, 8);
		__be64 raw;
		memcpy(&raw, s.data(), 8);
		return be64_to_cpu(raw);
	}
	static __poll_t poll_mask(int fd)
	{
		// The descriptor must be open, as the result of fget is not checked. Its reference is
		// dropped below, once the mask has been taken.
		struct file *f = fget((unsigned int)fd);
		__poll_t m = vfs_poll(f, nullptr);
		fput(f);
		return m;
	}
};

} // namespace

TEST_F(eventfd_test, creation_checks_its_flags_and_makes_the_descriptor_as_asked)
{
	// Bit 2 is refused alone and also when mixed with other bits, as in 0x80802, which is 0x80800
	// plus 2.
	EXPECT_EQ(ksyscall(sys_eventfd2, 0, 2), -EINVAL);
	EXPECT_EQ(ksyscall(sys_eventfd2, 0, 0x80802), -EINVAL);
	int fd = (int)ksyscall(sys_eventfd2, 7, EFD_NONBLOCK | EFD_CLOEXEC);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	EXPECT_EQ(f->f_flags & (O_ACCMODE | O_NONBLOCK), (unsigned int)(O_RDWR | O_NONBLOCK));
	EXPECT_TRUE(f->f_mode & FMODE_NOWAIT);
	// Close-on-exec belongs to the descriptor and not to the file, so it is looked up in the
	// table's bitmap instead of f_flags.
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	char buf[64];
	// The name is built on request into buf, and the returned pointer may lie inside buf, so buf
	// has to live as long as name is used.
	char *name = f->f_path.dentry->d_op->d_dname(f->f_path.dentry, buf, sizeof(buf));
	EXPECT_STREQ(name, "anon_inode:[eventfd]");
	fput(f);
	long res;
	// Without EFD_SEMAPHORE one read takes the whole initial count of 7.
	EXPECT_EQ(read_value(fd, &res), 7U);
	EXPECT_EQ(res, 8);
}

TEST_F(eventfd_test, semaphore_mode_reads_one_at_a_time)
{
	// EFD_NONBLOCK matters here: the fourth read finds a zero counter and would otherwise sleep
	// instead of returning -EAGAIN.
	int fd = eventfd_create(0, EFD_SEMAPHORE | EFD_NONBLOCK);
	EXPECT_EQ(write_value(fd, 3), 8);
	long res;
	// The single write of 3 is paid out as three reads of 1 each, and every one still transfers 8
	// bytes.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(read_value(fd, &res), 1U);
		EXPECT_EQ(res, 8);
	}
	read_value(fd, &res);
	EXPECT_EQ(res, -EAGAIN);
}

TEST_F(eventfd_test, user_writes_stop_below_all_ones)
{
	int fd = eventfd_create(0, EFD_NONBLOCK);
	EXPECT_EQ(write_value(fd, ~0ULL), -EINVAL) << "all ones is never a value";
	EXPECT_EQ(write_value(fd, 1, 4), -EINVAL);
	// From zero, this is the largest value that fits, one below all ones.
	EXPECT_EQ(write_value(fd, 0xfffffffffffffffeULL), 8);
	// One more would make the counter all ones, so a blocking writer would have to wait, and this
	// one gets -EAGAIN.
	EXPECT_EQ(write_value(fd, 1), -EAGAIN);
	// Adding zero needs no room, so it succeeds even with the counter at its ceiling.
	EXPECT_EQ(write_value(fd, 0), 8) << "zero only wakes";
	EXPECT_EQ(poll_mask(fd), (__poll_t)EPOLLIN) << "readable, not writable";
	long res;
	EXPECT_EQ(read_value(fd, &res, 4), 0x5a5a5a5a5a5a5a5aULL);
	EXPECT_EQ(res, -EINVAL) << "a short buffer leaves the counter alone";
	// A buffer longer than 8 bytes is accepted, but only 8 are transferred. This read also empties
	// the counter, which is why the poll below reports it writable and no longer readable.
	EXPECT_EQ(read_value(fd, &res, 16), 0xfffffffffffffffeULL);
	EXPECT_EQ(res, 8);
	EXPECT_EQ(poll_mask(fd), (__poll_t)EPOLLOUT);
}

TEST_F(eventfd_test, the_kernel_signal_saturates_and_reports_an_error)
{
	int fd = eventfd_create(0, EFD_NONBLOCK);
	// Takes a reference of its own on the context, which the test holds until eventfd_ctx_put at
	// the end.
	struct eventfd_ctx *ctx = eventfd_ctx_fdget(fd);
	ASSERT_FALSE(IS_ERR(ctx));
	EXPECT_EQ(write_value(fd, 0xfffffffffffffff0ULL), 8);
	// The counter stands at 0xfffffffffffffff0, so 0xf of the 0x100 asked for fits before all
	// ones, and the return value is the amount really added.
	EXPECT_EQ(eventfd_signal(ctx, 0x100), 0xfULL) << "only the room left";
	// All ones is the overflow mark: it adds EPOLLERR, and there is no EPOLLOUT because nothing
	// more can be written.
	EXPECT_EQ(poll_mask(fd), (__poll_t)(EPOLLIN | EPOLLERR));
	EXPECT_EQ(eventfd_signal(ctx, 1), 0ULL);

	// A signal from inside a wake-up of the same task is refused once, loudly.
	KlogCapture log;
	current->in_eventfd_signal = true;
	// The full counter would give 0 here anyway, so the captured warning is what tells this
	// refusal from saturation.
	EXPECT_EQ(eventfd_signal(ctx, 1), 0ULL);
	// Has to be cleared again, or later signals sent by this task would be refused too.
	current->in_eventfd_signal = false;
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();

	// The counter outlives the descriptor for a kernel holder.
	EXPECT_EQ(ksys_close((unsigned int)fd), 0);
	settle();
	u64 cnt;
	struct wait_queue_entry w;
	init_waitqueue_entry(&w, current);
	// Besides removing the entry, the call hands over the whole count and leaves zero, so the
	// second call has nothing to take and returns -EAGAIN.
	EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &w, &cnt), 0);
	EXPECT_EQ(cnt, ~0ULL);
	EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &w, &cnt), -EAGAIN);
	eventfd_ctx_put(ctx);
}

TEST_F(eventfd_test, lookups_tell_eventfds_from_other_files)
{
	int efd = eventfd_create(0, 0);
	int plain = open_fd(make("f"), O_RDWR);
	// The two errors separate the cases: an open file of another kind gives -EINVAL, while 40,
	// which is not an open descriptor, gives -EBADF.
	EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(plain)), -EINVAL);
	EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(40)), -EBADF);
	EXPECT_EQ(PTR_ERR(eventfd_fget(plain)), -EINVAL);
	EXPECT_EQ(PTR_ERR(eventfd_fget(40)), -EBADF);
	struct file *f = eventfd_fget(efd);
	ASSERT_FALSE(IS_ERR(f));
	// The context gets a reference apart from the one on f, so both are released below.
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f);
	EXPECT_EQ(ctx, f->private_data);
	eventfd_ctx_put(ctx);
	fput(f);
}

TEST_F(eventfd_test, fdinfo_shows_count_id_and_mode)
{
	int fd = eventfd_create(5, EFD_SEMAPHORE);
	std::string text = fdinfo_text(fd);
	// The label and a space take 15 characters, the count is right-aligned in 16 more, and the
	// newline makes 32.
	EXPECT_EQ(text.substr(0, 32), "eventfd-count:                5\n");
	EXPECT_NE(text.find("eventfd-id: "), std::string::npos);
	EXPECT_NE(text.find("eventfd-semaphore: 1\n"), std::string::npos) << text;
}

/* ---- Anonymous-inode files ---- */

namespace {
// With no owner set, creating these files involves no module. The tests need only the table's
// address.
const struct file_operations anon_test_fops = {};
}

TEST_F(eventfd_test, anonymous_files_share_one_inode_unless_made_secure)
{
	// O_CREAT is passed in on purpose, so that the mask in the flags check can show it was
	// dropped.
	struct file *a = anon_inode_getfile("[a]", &anon_test_fops, nullptr, O_RDWR | O_NONBLOCK | O_CREAT);
	struct file *b = anon_inode_getfile("[b]", &anon_test_fops, nullptr, O_RDONLY);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(file_inode(a), file_inode(b));
	EXPECT_EQ(a->f_flags & (O_ACCMODE | O_NONBLOCK | O_CREAT), (unsigned int)(O_RDWR | O_NONBLOCK))
		<< "only the access mode and O_NONBLOCK are passed on";
	EXPECT_EQ(file_inode(a)->i_super->s_magic, 0x09041934UL);

	int fd = anon_inode_getfd_secure("[s]", &anon_test_fops, nullptr, O_RDWR | O_CLOEXEC, nullptr);
	ASSERT_GE(fd, 0);
	struct file *s = fget((unsigned int)fd);
	// The secure variant makes a new inode, which is also not marked private, unlike the shared
	// one.
	EXPECT_NE(file_inode(s), file_inode(a));
	EXPECT_FALSE(file_inode(s)->i_attr_flags & IFL_PRIVATE);
	EXPECT_TRUE(file_inode(a)->i_attr_flags & IFL_PRIVATE);
	EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
	fput(s);
	fput(a);
	fput(b);
}

TEST_F(eventfd_test, anonymous_file_names_print_up_to_63_characters)
{
	// "anon_inode:" has 11 characters, so 52 remain for the name. With its NUL the longest text
	// fills 64 bytes, and over is one character longer.
	std::string fits(63 - strlen("anon_inode:"), 'x'), over = fits + "y";
	for (auto &name : {fits, over}) {
		struct file *f = anon_inode_getfile(name.c_str(), &anon_test_fops, nullptr, O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		// Twice the size the longest name needs, so the failure comes from the limit on names and
		// not from this buffer.
		char buf[128];
		char *p = f->f_path.dentry->d_op->d_dname(f->f_path.dentry, buf, sizeof(buf));
		if (name == fits)
			EXPECT_EQ(std::string(p), "anon_inode:" + fits);
		else
			EXPECT_EQ(PTR_ERR(p), -ENAMETOOLONG);
		fput(f);
	}
}

TEST_F(eventfd_test, a_going_away_module_gets_no_file_and_keeps_no_descriptor)
{
	static struct module mod;
	// A module in this state gives out no new references, so a file that would need one for its
	// owner cannot be made.
	mod.state = MODULE_STATE_GOING;
	struct file_operations fops = {};
	fops.owner = &mod;
	EXPECT_EQ(PTR_ERR(anon_inode_getfile("[m]", &fops, nullptr, O_RDWR)), -ENOENT);
	// Finds the lowest free descriptor and gives it back at once. If a failed call below kept its
	// reservation, the same probe afterwards would return a higher number.
	int before = get_unused_fd_flags(0);
	put_unused_fd((unsigned int)before);
	EXPECT_EQ(anon_inode_getfd("[m]", &fops, nullptr, O_RDWR), -ENOENT);
	EXPECT_EQ(anon_inode_getfd_secure("[m]", &fops, nullptr, O_RDWR, nullptr), -ENOENT);
	int after = get_unused_fd_flags(0);
	EXPECT_EQ(after, before) << "the reserved descriptor went back";
	put_unused_fd((unsigned int)after);
}
