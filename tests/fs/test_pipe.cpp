// Pipes and FIFOs: reads and writes at the edges (empty, full, no partner,
// faults), packets and merging, wake-ups and their poll keys, capacity
// changes and the per-user limits, FIFO opening and pipe2's flags.
#include "support/kpipe.h"
#include "support/kcred.h"
#include <zelvo/poll.h>
#include <zelvo/fcntl.h>
#include <zelvo/sched/user.h>
#include <zelvo/syscalls.h>
#include <uapi/ioctls.h>

// Drives pipes through descriptors, through struct file and from separate tasks, checking results
// against the ring's head and tail, the poll masks and the user's page charge. The helpers move
// data through fixed places in user memory: put writes from a chosen offset, while get and
// fionread use areas of their own. Tests that need a blocked reader or writer run it as a task and
// step it with ktest_run_tasks. Charges are compared only after settle, once closed pipes have
// been released.
struct pipe_test : pipe_files_test {
	static long put(int fd, const std::string &s, unsigned long off = 0)
	{
		put_user_bytes(off, s);
		return ksys_write((unsigned)fd, user(off), s.size());
	}
	// Reads up to n bytes: the result, and the bytes in *out.
	static long get(int fd, size_t n, std::string *out = nullptr)
	{
		// The largest read here, 14 pages, ends at 0x8e000, below the word that fionread uses at
		// 0x90000.
		long r = ksys_read((unsigned)fd, user(0x80000), n);
		if (out)
			*out = r > 0 ? get_user_bytes(0x80000, (size_t)r) : "";
		return r;
	}
	static long fionread(int fd)
	{
		long r = ksys_ioctl((unsigned)fd, FIONREAD, (unsigned long)user(0x90000));
		if (r)
			return r;
		int n;
		memcpy(&n, get_user_bytes(0x90000, 4).data(), 4);
		return n;
	}
	// A FIFO of the test file system, set up as its own inode code would.
	struct dentry *make_fifo(const char *name)
	{
		ktest_fs_add_entry(sb, 1, name, next_ino++, S_IFIFO | 0644);
		struct dentry *d = ktest_fs_lookup(sb->s_root, name);
		EXPECT_FALSE(IS_ERR_OR_NULL(d));
		// Gives the inode the FIFO's file operations and clears nothing else; opening the dentry
		// reaches the pipe code through them.
		init_special_inode(d->d_inode, S_IFIFO | 0644, 0);
		dentries.push_back(d);
		return d;
	}
};

TEST_F(pipe_test, zero_lengths_end_of_file_and_no_wait)
{
	auto [r, w] = make_pipe(O_NONBLOCK);
	// A zero-length read returns 0 even on an empty non-blocking pipe, before the -EAGAIN case is
	// considered.
	EXPECT_EQ(get(r, 0), 0);
	EXPECT_EQ(get(r, 10), -EAGAIN) << "empty with a writer";
	EXPECT_EQ(put(w, "abc"), 3);
	std::string got;
	EXPECT_EQ(get(r, 10, &got), 3);
	EXPECT_EQ(got, "abc");
	EXPECT_EQ(ksys_close((unsigned)w), 0);
	EXPECT_EQ(get(r, 10), 0) << "empty without writers is the end";

	auto [r2, w2] = make_pipe();
	EXPECT_EQ(ksys_close((unsigned)r2), 0);
	EXPECT_EQ(ksys_write((unsigned)w2, user(0), 0), 0);
	EXPECT_FALSE(sigpipe()) << "a write of nothing touches nothing";
	EXPECT_EQ(put(w2, "x"), -EPIPE);
	EXPECT_TRUE(sigpipe());
}

TEST_F(pipe_test, packets_merging_and_fionread)
{
	auto [r, w] = make_pipe(O_NONBLOCK);
	struct pipe_inode_info *pipe = pipe_of(r);
	EXPECT_EQ(put(w, std::string(100, 'a')), 100);
	EXPECT_EQ(put(w, std::string(100, 'b')), 100);
	EXPECT_EQ(pipe_occupancy(pipe->head, pipe->tail), 1u) << "small writes share the last page";
	EXPECT_EQ(put(w, std::string(4096, 'c')), 4096);
	EXPECT_EQ(pipe_occupancy(pipe->head, pipe->tail), 2u) << "a whole page is never merged";
	// 100 + 100 + 4096 bytes, summed over both occupied buffers.
	EXPECT_EQ(fionread(r), 4296);
	EXPECT_EQ(ksys_ioctl((unsigned)r, FIONREAD, 0xc0000000UL), -EFAULT);
	EXPECT_EQ(ksys_ioctl((unsigned)r, 0x1234, 0), -ENOTTY) << "other commands go to the generic layer";

	// Packets: each write is one buffer, a short read drops its rest.
	auto [pr, pw] = make_pipe(O_DIRECT | O_NONBLOCK);
	EXPECT_EQ(put(pw, std::string(100, '1')), 100);
	EXPECT_EQ(put(pw, std::string(100, '2')), 100);
	EXPECT_EQ(pipe_occupancy(pipe_of(pr)->head, pipe_of(pr)->tail), 2u);
	std::string got;
	EXPECT_EQ(get(pr, 10, &got), 10);
	EXPECT_EQ(got, std::string(10, '1'));
	// The 90 unread bytes of the first packet are gone, and although 1000 bytes are asked for, the
	// read stops at the second packet's 100.
	EXPECT_EQ(get(pr, 1000, &got), 100) << "the next read starts at the next packet";
	EXPECT_EQ(got, std::string(100, '2'));
	EXPECT_EQ(get(pr, 10), -EAGAIN);
}

TEST_F(pipe_test, a_fault_in_a_fresh_page_keeps_what_came_before)
{
	auto [r, w] = make_pipe(O_NONBLOCK);
	// The source's second page is not there.
	unsigned long off = 0x20000;
	host_user_set_pages((unsigned long)user(off + 4096), 4096, HOST_USER_ABSENT);
	// The first 4096 bytes are copied and the second page faults, so the call reports the progress
	// made instead of -EFAULT.
	EXPECT_EQ(ksys_write((unsigned)w, user(off), 8192), 4096);
	struct pipe_inode_info *pipe = pipe_of(r);
	ASSERT_EQ(pipe_occupancy(pipe->head, pipe->tail), 2u);
	EXPECT_EQ(pipe_buf(pipe, pipe->head - 1)->len, 0u) << "the faulted page stays as an empty buffer";
	EXPECT_EQ(fionread(r), 4096);
	EXPECT_EQ(get(r, 8192), 4096);
	EXPECT_EQ(get(r, 8192), -EAGAIN) << "readers skip the empty buffer";
	EXPECT_TRUE(pipe_empty(pipe->head, pipe->tail));
	// Here the first byte already faults; with no progress to report, the error itself is
	// returned.
	EXPECT_EQ(ksys_write((unsigned)w, user(off + 4096), 100), -EFAULT) << "nothing went in";
	EXPECT_EQ(fionread(r), 0);
}

// The last reader leaves while a writer sleeps on a full pipe: the writer
// gets SIGPIPE and the count of what it wrote.
TEST_F(pipe_test, sigpipe_after_partial_progress)
{
	auto [r, w] = make_pipe();
	// These references keep both ends open after their descriptors are closed, so the test decides
	// when the last reader goes and the task can write without a descriptor.
	struct file *rf = fget((unsigned)r), *wf = fget((unsigned)w);
	EXPECT_EQ(ksys_close((unsigned)r), 0);
	EXPECT_EQ(ksys_close((unsigned)w), 0);
	ssize_t wrote = 0;
	bool got_sigpipe = false;
	// Sixteen slots of 4096 bytes hold 65536, so the writer must block with 4464 bytes still to
	// go.
	std::string big(70000, 'z');
	struct task_struct *t = ktest_task_create("pipe-writer", [&] {
		loff_t pos = 0;
		wrote = kernel_write(wf, big.data(), big.size(), &pos);
		// The signal is pending on the writing task, so it has to be read, and then flushed, from
		// inside that task.
		got_sigpipe = sigset_has(&current->pending.signal, SIGPIPE);
		flush_signals(current);
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "the writer sleeps on the full pipe";
	EXPECT_EQ(pipe_occupancy(get_pipe_info(rf, false)->head, get_pipe_info(rf, false)->tail), 16u);
	// Dropping the last reader must wake the sleeping writer, or the next run would leave it
	// blocked on a pipe that will not drain.
	__fput_sync(rf);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	// Bytes already in the pipe take precedence over -EPIPE in the return value; the signal is
	// still sent.
	EXPECT_EQ(wrote, 65536);
	EXPECT_TRUE(got_sigpipe);
	fput(wf);
}

// A waiting reader is woken with the read-side key by the write that made
// the pipe non-empty; a writer on a full pipe with the write-side key by
// the read that made room. Once polled, every write wakes the readers.
TEST_F(pipe_test, wake_ups_carry_poll_keys)
{
	auto [r, w] = make_pipe(O_NONBLOCK);
	struct pipe_inode_info *pipe = pipe_of(r);
	// Static because the wake function is a plain function pointer, and a lambda converted to one
	// cannot capture locals.
	static std::vector<unsigned long> keys;
	keys.clear();
	struct wait_queue_entry rd, wr;
	auto record = [](struct wait_queue_entry *, unsigned int, int, void *key) {
		keys.push_back((unsigned long)key);
		return 0;
	};
	init_waitqueue_func_entry(&rd, record);
	init_waitqueue_func_entry(&wr, record);
	add_wait_queue(&pipe->rd_wait, &rd);
	add_wait_queue(&pipe->wr_wait, &wr);

	EXPECT_EQ(put(w, "a"), 1);
	// 0x41 is EPOLLIN (0x1) with EPOLLRDNORM (0x40).
	EXPECT_EQ(keys, (std::vector<unsigned long>{0x41}));
	keys.clear();
	EXPECT_EQ(put(w, "b"), 1);
	EXPECT_TRUE(keys.empty()) << "no poller yet, and the pipe held data";
	poll_table pt = {};
	EXPECT_EQ(file_of(w)->f_op->poll(file_of(w), &pt), (__poll_t)(EPOLLOUT | EPOLLWRNORM));
	EXPECT_EQ(file_of(r)->f_op->poll(file_of(r), &pt), (__poll_t)(EPOLLIN | EPOLLRDNORM));
	EXPECT_EQ(put(w, "c"), 1);
	EXPECT_EQ(keys, (std::vector<unsigned long>{0x41})) << "poll users hear of every write";

	EXPECT_EQ(get(r, 100), 3);
	// Whole pages do not merge, so sixteen of them take all sixteen slots.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(put(w, std::string(4096, 'f')), 4096);
	EXPECT_EQ(file_of(w)->f_op->poll(file_of(w), &pt), 0u) << "full";
	keys.clear();
	EXPECT_EQ(get(r, 4096), 4096);
	// 0x104 is EPOLLOUT (0x4) with EPOLLWRNORM (0x100): the read emptied one slot of a full ring.
	EXPECT_EQ(keys, (std::vector<unsigned long>{0x104}));
	// Both entries live on this stack frame and must leave the queues before the test returns.
	remove_wait_queue(&pipe->rd_wait, &rd);
	remove_wait_queue(&pipe->wr_wait, &wr);

	EXPECT_EQ(ksys_close((unsigned)r), 0);
	EXPECT_EQ(file_of(w)->f_op->poll(file_of(w), &pt), (__poll_t)(EPOLLOUT | EPOLLWRNORM | EPOLLERR))
		<< "room, but no reader";
}

TEST_F(pipe_test, capacity_changes)
{
	// 0x80000000 is the largest power of two an unsigned int holds. One byte more would round up
	// to 2^32, so 0 reports the overflow, which F_SETPIPE_SZ turns into -EINVAL below.
	EXPECT_EQ(round_pipe_size(0x80000000UL), 0x80000000u);
	EXPECT_EQ(round_pipe_size(0x80000001UL), 0u);
	auto [r, w] = make_pipe(O_NONBLOCK);
	struct file *f = file_of(w);
	struct {
		unsigned long arg;
		long want;
	} cases[] = {{0, 4096}, {1, 4096}, {5000, 8192}, {65536, 65536}, {0x80000001UL, -EINVAL}};
	// Sizes round up to a power of two of at least one page, so 5000 becomes 8192. The 65536 row
	// restores sixteen slots, and the failing last row must leave them alone.
	for (auto &c : cases) {
		EXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, c.arg), c.want) << c.arg;
		if (c.want > 0)
			EXPECT_EQ(pipe_fcntl(f, F_GETPIPE_SZ, 0), c.want);
	}
	EXPECT_EQ(ksys_fcntl((unsigned)r, F_GETPIPE_SZ, 0), 65536) << "through fcntl";
	EXPECT_EQ(pipe_fcntl(file_of(open_fd(make("plain"), O_RDONLY)), F_GETPIPE_SZ, 0), -EBADF);

	// Wrap the ring, then shrink it: the data comes back in order.
	std::string want;
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(put(w, std::string(4096, (char)('A' + i))), 4096);
	// Fourteen pages are consumed, leaving the O and P pages in slots 14 and 15. The next three
	// pages go to slots 0 to 2, so head & 15 is 3 while tail & 15 is 14.
	EXPECT_EQ(get(r, 14 * 4096), 14 * 4096);
	want = std::string(4096, 'O') + std::string(4096, 'P');
	for (int i = 0; i < 3; i++) {
		std::string page(4096, (char)('a' + i));
		EXPECT_EQ(put(w, page), 4096);
		want += page;
	}
	struct pipe_inode_info *pipe = pipe_of(r);
	EXPECT_LT(pipe->head & 15, pipe->tail & 15) << "the ring wrapped";
	// Five pages are held, which four slots cannot take; eight can, and the resize has to copy the
	// wrapped ring out in two pieces.
	EXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 4 * 4096), -EBUSY) << "below the occupancy";
	EXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 8 * 4096), 8 * 4096);
	std::string got;
	EXPECT_EQ(get(r, 3 * 4096, &got), 3 * 4096);
	// Exactly as many slots as are full: allowed, and nothing is lost.
	EXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 2 * 4096), 2 * 4096) << "to exactly the occupancy";
	std::string rest;
	EXPECT_EQ(get(r, 2 * 4096, &rest), 2 * 4096);
	EXPECT_EQ(got + rest, want);

	// Past the system's limit takes the resource privilege.
	as_user plain(1000, 1000, 0);
	EXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 2 * 1048576), -EPERM);
	EXPECT_EQ(pipe_fcntl(f, F_SETPIPE_SZ, 4096), 4096) << "shrinking is always allowed";
}

TEST_F(pipe_test, per_user_page_limits)
{
	struct user_struct *u = current_user();
	long held = atomic_long_read(&u->pipe_bufs);
	{
		as_user plain(1000, 1000, 0);
		// A new pipe's 16 slots bring the total to exactly the soft limit: allowed.
		atomic_long_add(16384 - 16 - held, &u->pipe_bufs);
		auto [r0, w0] = make_pipe();
		EXPECT_EQ(ksys_fcntl((unsigned)w0, F_GETPIPE_SZ, 0), 16 * 4096) << "at the soft limit: 16 slots";
		EXPECT_EQ(atomic_long_read(&u->pipe_bufs), 16384);
		ksys_close((unsigned)r0);
		ksys_close((unsigned)w0);
		// Closing defers the final release, so the pipe's 16 slots come off the count only after
		// this.
		settle();
		atomic_long_sub(16384 - 16 - held, &u->pipe_bufs);

		// Another 16384 pages are held elsewhere by this user.
		atomic_long_add(16384, &u->pipe_bufs);
		auto [r, w] = make_pipe();
		// 16384 held plus 16 new slots would pass the soft limit of 16384, so the pipe is made
		// with the minimum instead of failing.
		EXPECT_EQ(ksys_fcntl((unsigned)w, F_GETPIPE_SZ, 0), 2 * 4096) << "over the soft limit: 2 slots";
		EXPECT_EQ(ksys_fcntl((unsigned)w, F_SETPIPE_SZ, 4 * 4096), -EPERM);
		// With 16386 pages already charged, any new pipe is past this limit, even one of two
		// slots.
		pipe_user_pages_hard = 16384;
		EXPECT_EQ(do_pipe2((int __user *)user(FDS), 0), -ENFILE) << "over the hard limit";
		EXPECT_EQ(atomic_long_read(&u->pipe_bufs), held + 16384 + 2) << "the failed pipe's charge went back";
		// The limit is global state and would go on refusing pipes in later tests.
		pipe_user_pages_hard = 0;
		ksys_close((unsigned)r);
		ksys_close((unsigned)w);
		settle();
		atomic_long_sub(16384, &u->pipe_bufs);
	}
	EXPECT_EQ(atomic_long_read(&u->pipe_bufs), held) << "every charge given back";
	auto [r, w] = make_pipe();
	EXPECT_EQ(ksys_fcntl((unsigned)w, F_GETPIPE_SZ, 0), 16 * 4096) << "the privileged are not limited";
}

TEST_F(pipe_test, pipe2_flags_and_names)
{
	struct user_struct *u = current_user();
	long held = atomic_long_read(&u->pipe_bufs);
	// The notification flag is recognised but not supported, hence -ENOPKG; O_APPEND is no pipe2
	// flag at all and gives -EINVAL.
	EXPECT_EQ(do_pipe2((int __user *)user(FDS), O_NOTIFICATION_PIPE), -ENOPKG);
	EXPECT_EQ(do_pipe2((int __user *)user(FDS), O_APPEND), -EINVAL);
	// The fault comes when the descriptor numbers are copied out, with the pipe already made, so
	// both descriptors and the charge must be undone.
	EXPECT_EQ(do_pipe2((int __user *)0xc0000000UL, 0), -EFAULT);
	settle();
	EXPECT_EQ(atomic_long_read(&u->pipe_bufs), held) << "nothing left allocated";
	EXPECT_EQ(get_unused_fd_flags(0), 0) << "no descriptor left taken";
	// The check above really reserved descriptor 0, so it is handed back before make_pipe needs
	// one.
	put_unused_fd(0);

	auto [r, w] = make_pipe(O_CLOEXEC);
	EXPECT_EQ(ksys_fcntl((unsigned)r, F_GETFD, 0), FD_CLOEXEC);
	EXPECT_EQ(ksys_fcntl((unsigned)w, F_GETFL, 0) & O_ACCMODE, O_WRONLY);
	struct file *f = file_of(r);
	EXPECT_TRUE(f->f_mode & FMODE_NOWAIT);
	EXPECT_FALSE(f->f_mode & FMODE_LSEEK) << "pipes have no position";
	// 0x1180 is S_IFIFO (0x1000) with mode 0600 (0x180).
	EXPECT_EQ(file_inode(f)->i_mode, (umode_t)0x1180);
	char buf[64];
	// d_path builds the name from the end of the buffer, so the returned pointer must be used, not
	// buf.
	char *name = d_path(&f->f_path, buf, sizeof(buf));
	EXPECT_EQ(std::string(name), "pipe:[" + std::to_string(file_inode(f)->i_number) + "]");
	EXPECT_EQ(PTR_ERR(d_path(&f->f_path, buf, 6)), -ENAMETOOLONG);
}

TEST_F(pipe_test, fifo_opening)
{
	struct dentry *d = make_fifo("fifo");
	struct file *w = open(d, O_WRONLY | O_NONBLOCK);
	EXPECT_EQ(PTR_ERR(w), -ENXIO) << "no reader";
	EXPECT_EQ(d->d_inode->i_special.i_pipe, nullptr) << "the failed open left no pipe";

	struct file *r = open(d, O_RDONLY | O_NONBLOCK);
	ASSERT_FALSE(IS_ERR(r));
	poll_table pt = {};
	EXPECT_EQ(r->f_op->poll(r, &pt), 0u) << "no hang-up before any writer came";
	w = open(d, O_WRONLY | O_NONBLOCK);
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_EQ(d->d_inode->i_special.i_pipe, get_pipe_info(r, false)) << "one pipe for both";
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(w, "hi", 2, &pos), 2);
	EXPECT_EQ(r->f_op->poll(r, &pt), (__poll_t)(EPOLLIN | EPOLLRDNORM));
	__fput_sync(w);
	// The two unread bytes keep the pipe readable beside the hang-up, and the read below still
	// gets them.
	EXPECT_EQ(r->f_op->poll(r, &pt), (__poll_t)(EPOLLIN | EPOLLRDNORM | EPOLLHUP)) << "the writer came and went";
	char buf[4];
	EXPECT_EQ(kernel_read(r, buf, 4, &pos), 2);

	struct file *rw = open(d, O_RDWR);
	ASSERT_FALSE(IS_ERR(rw)) << "read-write never waits";
	// r and rw each count as a reader; the read-write open supplies its own partner, so it has
	// nobody to wait for.
	EXPECT_EQ(get_pipe_info(rw, false)->readers, 2u);
	__fput_sync(rw);
	__fput_sync(r);
	EXPECT_EQ(d->d_inode->i_special.i_pipe, nullptr) << "the last close detached the pipe";
}

// A reader sleeping on an empty pipe gets the bytes a later write brings.
TEST_F(pipe_test, a_sleeping_reader_gets_the_data)
{
	auto [r, w] = make_pipe();
	struct file *rf = fget((unsigned)r);
	char got[8] = {};
	ssize_t n = 0;
	struct task_struct *t = ktest_task_create("pipe-reader", [&] {
		loff_t pos = 0;
		n = kernel_read(rf, got, sizeof(got), &pos);
	});
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	EXPECT_EQ(put(w, "wake"), 4);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(n, 4);
	// got starts zeroed and holds eight bytes, so the four read are terminated for the string
	// compare.
	EXPECT_STREQ(got, "wake");
	fput(rf);
}
