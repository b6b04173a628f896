// Pipes and FIFOs: a ring of page-sized buffers between a read side and a
// write side. Anonymous pipes live on the internal "pipefs"; a FIFO of any
// file system hangs its pipe on the inode while some file has it open.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fs_context.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/mount.h>
#include <zelvo/dcache.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/splice.h>
#include <zelvo/poll.h>
#include <zelvo/uio.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/rmap.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/sched/user.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/fcntl.h>
#include <zelvo/sysctl.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/log2.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/ioctls.h>
#include <arch/ptrace.h>

// Moves bytes from writers to readers through a ring of page buffers, indexed by a head that
// writes advance and a tail that reads advance. Both indices run freely and are masked only to
// pick a slot, so the ring size has to be a power of two. The pipe mutex guards the ring and the
// reader and writer counts; the lock inside rd_wait is taken as well wherever an index or the ring
// itself changes. Sleepers drop the mutex and recheck everything after retaking it. The count of
// open files decides when the pipe is freed, and each user is charged for slots.
unsigned int pipe_max_size = 1048576;
// Zero turns the limit off, so no hard limit applies until one is set through the sysctl table
// below.
unsigned long pipe_user_pages_hard;
// 16 slots for each of 1024 descriptors.
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

// Filled in by init_pipe_fs; anonymous pipes take their superblock and mount from it.
static struct vfsmount *pipe_mnt;

/* ---- Locks and waits ---- */

void pipe_lock(struct pipe_inode_info *pipe)
{
	// A pipe with no open files is used without the mutex. The file count must not go between zero
	// and nonzero from here to the matching pipe_unlock, or lock and unlock would not pair up.
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}

// Locks in address order, so two tasks that pass the same pair in opposite order cannot each hold
// one mutex and wait for the other. The two must differ, since the second lock would otherwise
// wait on the first for good.
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	BUG_ON(pipe1 == pipe2);
	if (pipe1 < pipe2) {
		pipe_lock(pipe1);
		pipe_lock(pipe2);
	} else {
		pipe_lock(pipe2);
		pipe_lock(pipe1);
	}
}

// No writers counts as readable, because a read then returns end of file instead of sleeping. Wait
// loops evaluate this without the mutex, so the answer is only a hint to be checked again under
// it.
static bool pipe_readable(const struct pipe_inode_info *pipe)
{
	return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
}

// No readers counts as writable, so that a blocked writer wakes up and finds out that it must fail
// with EPIPE.
static bool pipe_writable(const struct pipe_inode_info *pipe)
{
	return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->max_usage)) ||
	       !READ_ONCE(pipe->readers);
}

// Call with the pipe locked; it is locked again on return. A signal also ends the wait and the
// result is dropped, so the caller must look at the ring and at pending signals itself.
void pipe_wait_readable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	(void)wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
	pipe_lock(pipe);
}

void pipe_wait_writable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	(void)wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
	pipe_lock(pipe);
}

/* ---- Buffer operations ---- */

bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	// The reference count of a compound page is kept in its head page, so both the test and the
	// new reference go there.
	struct page *page = compound_head(buf->page);

	if (WARN_ON_ONCE(page_ref_count(page) <= 0))
		return false;
	get_page(page);
	return true;
}

// Only a page nobody else holds can change owner.
bool generic_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	if (page_ref_count(buf->page) != 1)
		return false;
	// Success hands the page over locked, and the taker has to unlock it.
	folio_lock(page_folio(buf->page));
	return true;
}

void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	put_page(buf->page);
}

// A page only the pipe holds is kept for the next write.
static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	// A count of one is the pipe's own reference. It moves into tmp_page without being dropped,
	// and pipe_write then uses that page before it allocates. There is room for one such page;
	// with tmp_page taken, the reference is simply put.
	struct page *page = buf->page;

	if (page_ref_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

// Nobody else can see the page, so its lock bit needs no atomic update.
// Pages carry no control-group charge here, so there is none to drop.
static bool anon_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	struct page *page = buf->page;

	if (page_ref_count(page) != 1)
		return false;
	page->flags |= 1UL << PG_locked;
	return true;
}

const struct pipe_buf_operations anon_pipe_buf_ops = {
	.confirm = nullptr,
	.release = anon_pipe_buf_release,
	.try_steal = anon_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = generic_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// For pages that must not change owner: the same as the default table, but with no way to steal.
const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = nullptr,
	.get = generic_pipe_buf_get,
};

/* ---- The pipe record and the per-user charge ---- */

static unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long new_)
{
	// Shrinking makes the unsigned difference wrap, and the cast turns it into a negative step:
	// from 16 to 2 slots adds -14. The total returned already includes the change, so callers
	// charge first, test the limit on the result and undo the charge on failure. Concurrent
	// callers thus see each other's charges.
	return (unsigned long)atomic_long_add_return((long)(new_ - old), &user->pipe_bufs);
}

static bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
	unsigned long soft = READ_ONCE(pipe_user_pages_soft);

	// A total equal to the limit still passes, and a limit of zero means none.
	return soft && user_bufs > soft;
}

static bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
	unsigned long hard = READ_ONCE(pipe_user_pages_hard);

	return hard && user_bufs > hard;
}

// Either capability is enough to be exempt from the per-user limits.
static bool pipe_is_unprivileged_user(void) { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// Charges the slots to the current user before the ring is allocated and returns null on failure
// with the charge and the user reference given back. On success the pipe keeps that reference
// until free_pipe_info. The caller sets files, readers and writers, which start at zero.
struct pipe_inode_info *alloc_pipe_info(void)
{
	struct user_struct *user = get_uid(current_user());
	unsigned int max_size = READ_ONCE(pipe_max_size);
	unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
	unsigned long user_bufs;

	auto *pipe = (struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL_ACCOUNT);
	if (!pipe)
		goto out_free_uid;
	// A system maximum below the default size also bounds new pipes. pipe_max_size_conv stores
	// powers of two of at least a page, so the shifted value is a valid ring size.
	if (max_size < PIPE_DEF_BUFFERS * PAGE_SIZE && !capable(CAP_SYS_RESOURCE))
		pipe_bufs = max_size >> PAGE_SHIFT;
	user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
	// Past the soft limit a pipe still comes into being, but with two slots. With the limit at
	// 16384 and 16380 slots charged, 16 more make 16396, so the charge is cut back and the total
	// becomes 16382.
	if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
		user_bufs = account_pipe_buffers(user, pipe_bufs, 2);
		pipe_bufs = 2;
	}
	if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
		goto out_revert_acct;
	pipe->bufs = (struct pipe_buffer *)kcalloc(pipe_bufs, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT);
	if (pipe->bufs) {
		init_waitqueue_head(&pipe->rd_wait);
		init_waitqueue_head(&pipe->wr_wait);
		// Starting at 1 keeps the counters apart from the zero that fifo_open puts in f_version.
		pipe->r_counter = pipe->w_counter = 1;
		pipe->max_usage = pipe->ring_size = pipe->nr_accounted = (unsigned int)pipe_bufs;
		pipe->user = user;
		mutex_init(&pipe->mutex);
		return pipe;
	}
// Reached over the hard limit or without memory for the ring; pipe_bufs holds the amount charged
// last, so exactly that is taken back.
out_revert_acct:
	(void)account_pipe_buffers(user, pipe_bufs, 0);
	kfree(pipe);
out_free_uid:
	free_uid(user);
	return nullptr;
}

// Drops whatever data is still unread. No file may use the pipe any more, as nothing is locked
// here.
void free_pipe_info(struct pipe_inode_info *pipe)
{
	if (pipe->nr_accounted)
		(void)account_pipe_buffers(pipe->user, pipe->nr_accounted, 0);
	free_uid(pipe->user);
	for (unsigned int i = 0; i < pipe->ring_size; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;

		// A slot that was never filled has null ops from the zeroed allocation and holds no page.
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	// Must follow the loop above, since releasing an anonymous buffer may park its page in
	// tmp_page.
	if (pipe->tmp_page)
		put_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

/* ---- Reading and writing ---- */

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	// Copies from the tail slot onwards until the request is met or the ring is empty. It sleeps
	// only while nothing has been copied and a writer exists, so a short count is normal, and zero
	// for a nonempty request marks the end of file.
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	bool was_full, wake_next_reader = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;
	mutex_lock(&pipe->mutex);
	// Writers sleep only on a full ring, so they need a wake-up only if it was full when this
	// reader took the mutex.
	was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
	for (;;) {
		unsigned int head = READ_ONCE(pipe->head);
		unsigned int tail = pipe->tail;
		unsigned int mask = pipe->ring_size - 1;

		if (!pipe_empty(head, tail)) {
			struct pipe_buffer *buf = &pipe->bufs[tail & mask];
			size_t chars = buf->len;

			if (chars > total_len) {
				// Such a buffer is handed out in one piece or not at all. If earlier buffers
				// already gave data, that count is returned and the buffer stays for the next
				// read.
				if (buf->flags & PIPE_BUF_FLAG_WHOLE) {
					if (ret == 0)
						ret = -ENOBUFS;
					break;
				}
				chars = total_len;
			}
			int error = pipe_buf_confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
			// Offset and length are not yet changed, so after a fault the whole buffer can be read
			// again.
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)chars;
			buf->offset += (unsigned int)chars;
			buf->len -= (unsigned int)chars;
			// A packet read in part loses the rest.
			if (buf->flags & PIPE_BUF_FLAG_PACKET) {
				// Ends the loop after one packet, because the subtraction below then gives zero.
				// Reading 30 bytes of a 100-byte packet returns 30 and drops 70; reading with room
				// for 200 returns 100 and leaves the next packet alone.
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				// The tail moves under the lock that pipe_write takes to move the head and
				// pipe_resize_ring takes to swap the ring.
				spin_lock_irq(&pipe->rd_wait.lock);
				tail++;
				pipe->tail = tail;
				spin_unlock_irq(&pipe->rd_wait.lock);
			}
			total_len -= chars;
			if (!total_len)
				break;
			if (!pipe_empty(head, tail))
				continue;
		}
		// The order of these tests matters: without writers the result so far stands, zero
		// included; with data in hand the read returns it; only an empty-handed reader gets EAGAIN
		// or sleeps.
		if (!pipe->writers)
			break;
		if (ret)
			break;
		if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
			ret = -EAGAIN;
			break;
		}
		// The mutex has to go before the sleep, as a writer needs it to put data in.
		mutex_unlock(&pipe->mutex);
		// Writers blocked on a full pipe may go on now that it emptied.
		if (was_full)
			wake_up_interruptible_sync_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
		// An exclusive wait lets one wake-up rouse one reader instead of all. That reader must
		// pass the wake-up on if it leaves data behind, which wake_next_reader records.
		if (wait_event_interruptible_exclusive(pipe->rd_wait, pipe_readable(pipe)) < 0)
			return -ERESTARTSYS;
		mutex_lock(&pipe->mutex);
		was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
		wake_next_reader = true;
	}
	// With nothing left to read there is no point in rousing another reader.
	if (pipe_empty(pipe->head, pipe->tail))
		wake_next_reader = false;
	mutex_unlock(&pipe->mutex);

	if (was_full)
		wake_up_interruptible_sync_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
	if (wake_next_reader)
		wake_up_interruptible_sync_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	if (ret > 0 && !(filp->f_flags & O_NOATIME))
		touch_atime(&filp->f_path);
	return ret;
}

// O_DIRECT on the writing file selects packet mode: each page written becomes a packet of its own.
static inline bool is_packetized(const struct file *file) { return (file->f_flags & O_DIRECT) != 0; }

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	// Tops up the newest buffer if it can, then fills one new page per slot. A full ring puts the
	// writer to sleep unless it asked not to wait, and once some bytes are in, a later failure in
	// the loop returns their count instead of the error.
	struct file *filp = iocb->ki_filp;
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	size_t total_len = iov_iter_count(from);
	bool was_empty = false, wake_next_writer = false;
	unsigned int head;
	ssize_t ret = 0;
	size_t chars;

	if (unlikely(total_len == 0))
		return 0;
	mutex_lock(&pipe->mutex);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	// Small writes fill up the last page; whole pages are never merged,
	// so that large writes stay page-aligned.
	head = pipe->head;
	was_empty = pipe_empty(head, pipe->tail);
	// The part beyond whole pages is merged first. With 4096-byte pages, a write of 4100 gives
	// chars = 4; if the last page holds 100 bytes from offset 0, the 4 go to offset 100 and the
	// other 4096 fill a fresh page.
	chars = total_len & (PAGE_SIZE - 1);
	if (chars && !was_empty) {
		struct pipe_buffer *buf = &pipe->bufs[(head - 1) & (pipe->ring_size - 1)];
		unsigned int offset = buf->offset + buf->len;

		// Packet buffers lack the merge flag, which keeps their boundaries. The remainder must fit
		// as a whole; it is never split over two pages.
		if ((buf->flags & PIPE_BUF_FLAG_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
			int error = pipe_buf_confirm(pipe, buf);
			if (error) {
				ret = error;
				goto out;
			}
			size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
			if (unlikely(copied < chars)) {
				ret = -EFAULT;
				goto out;
			}
			buf->len += (unsigned int)copied;
			ret = (ssize_t)copied;
			if (!iov_iter_count(from))
				goto out;
		}
	}

	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		head = pipe->head;
		if (!pipe_full(head, pipe->tail, pipe->max_usage)) {
			unsigned int mask = pipe->ring_size - 1;
			struct page *page = pipe->tmp_page;

			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (unlikely(!page)) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
				// Parked here until a slot is taken, so a retry finds the page again and
				// free_pipe_info can drop it.
				pipe->tmp_page = page;
			}
			// Readers read the index under this lock; the slot is ours once it moved.
			spin_lock_irq(&pipe->rd_wait.lock);
			head = pipe->head;
			if (pipe_full(head, pipe->tail, pipe->max_usage)) {
				spin_unlock_irq(&pipe->rd_wait.lock);
				continue;
			}
			// The slot counts as occupied before it is filled. That works because the mutex is
			// still held, and pipe_read looks at slots only under it.
			pipe->head = head + 1;
			spin_unlock_irq(&pipe->rd_wait.lock);

			struct pipe_buffer *buf = &pipe->bufs[head & mask];
			buf->page = page;
			buf->ops = &anon_pipe_buf_ops;
			buf->offset = 0;
			buf->len = 0;
			buf->flags = is_packetized(filp) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
			buf->private_ = 0;
			// The page now belongs to the slot; left in tmp_page as well, it would be used for two
			// buffers.
			pipe->tmp_page = nullptr;

			// A fault leaves the slot in the ring with nothing in it: readers skip it.
			size_t copied = copy_page_from_iter(page, 0, PAGE_SIZE, from);
			// A short copy is a fault only if input remains. Without any left it is just the end
			// of the data, as when the last 10 bytes go into a new page.
			if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)copied;
			buf->len = (unsigned int)copied;
			if (!iov_iter_count(from))
				break;
			continue;
		}

		if ((filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		// Tested before each sleep, which is why the result of the wait below can be ignored: a
		// signal that ended it is found here on the next round.
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		mutex_unlock(&pipe->mutex);
		// Readers must hear of the data before this writer sleeps. Otherwise they would wait for
		// data and the writer for space, with neither waking the other.
		if (was_empty)
			wake_up_interruptible_sync_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		(void)wait_event_interruptible_exclusive(pipe->wr_wait, pipe_writable(pipe));
		mutex_lock(&pipe->mutex);
		// Taken afresh, because readers may have drained the ring meanwhile and gone to sleep
		// again.
		was_empty = pipe_empty(pipe->head, pipe->tail);
		wake_next_writer = true;
	}
out:
	// Another writer is woken only if there is room left for it.
	if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		wake_next_writer = false;
	mutex_unlock(&pipe->mutex);

	// Pollers are told of every write, also into a pipe that held data.
	if (was_empty || pipe->poll_usage)
		wake_up_interruptible_sync_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	if (wake_next_writer)
		wake_up_interruptible_sync_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
	if (ret > 0) {
		struct super_block *sb = file_inode(filp)->i_super;

		// Only tries for write access to the file system, so a frozen one does not hold up the
		// writer; the time stamps then stay as they are.
		if (sb_start_write_trylock(sb)) {
			int err = file_update_time(filp);
			if (err)
				ret = err;
			sb_end_write(sb);
		}
	}
	return ret;
}

/* ---- Poll, ioctl, asynchronous notification ---- */

static __poll_t pipe_poll(struct file *filp, poll_table *wait)
{
	// Works on a snapshot without the mutex. Setting poll_usage makes every later pipe_write wake
	// the read queue, even if the ring was not empty; nothing here clears it again.
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	__poll_t mask = 0;

	WRITE_ONCE(pipe->poll_usage, true);
	// Join the queues before looking, so that no wake-up falls in between.
	if (filp->f_mode & FMODE_READ)
		poll_wait(filp, &pipe->rd_wait, wait);
	if (filp->f_mode & FMODE_WRITE)
		poll_wait(filp, &pipe->wr_wait, wait);
	unsigned int head = READ_ONCE(pipe->head);
	unsigned int tail = READ_ONCE(pipe->tail);

	if (filp->f_mode & FMODE_READ) {
		if (!pipe_empty(head, tail))
			mask |= EPOLLIN | EPOLLRDNORM;
		// A FIFO reader opened without a writer sees no hang-up until one came.
		if (!pipe->writers && filp->f_version != pipe->w_counter)
			mask |= EPOLLHUP;
	}
	if (filp->f_mode & FMODE_WRITE) {
		if (!pipe_full(head, tail, pipe->max_usage))
			mask |= EPOLLOUT | EPOLLWRNORM;
		// No reader left is an error for the write side, since a write would fail with EPIPE.
		if (!pipe->readers)
			mask |= EPOLLERR;
	}
	return mask;
}

// Answers FIONREAD with the bytes waiting in all occupied slots. The loop compares for inequality,
// so it stays right when the free-running indices wrap past the largest unsigned value.
static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *pipe = (struct pipe_inode_info *)filp->private_data;

	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	mutex_lock(&pipe->mutex);
	int count = 0;
	for (unsigned int i = pipe->tail; i != pipe->head; i++)
		count += (int)pipe_buf(pipe, i)->len;
	mutex_unlock(&pipe->mutex);
	if (copy_to_user((void __user *)arg, &count, sizeof(count)))
		return -EFAULT;
	return 0;
}

static int pipe_fasync(int fd, struct file *filp, int on)
{
	// A file open both ways joins both lists; the mutex keeps them from changing halfway.
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	int retval = 0;

	mutex_lock(&pipe->mutex);
	if (filp->f_mode & FMODE_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		// Half registered is not registered.
		if (retval < 0 && (filp->f_mode & FMODE_READ))
			(void)fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	mutex_unlock(&pipe->mutex);
	return retval;
}

/* ---- Opening and release ---- */

// The test of files and the change that follows never sleep in between.
static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	// The inode must lose its pointer before the pipe is freed, or a later fifo_open would pick up
	// freed memory.
	if (--pipe->files)
		return;
	inode->i_special.i_pipe = nullptr;
	free_pipe_info(pipe);
}

// Gives back the counts taken at open. The mutex is dropped before put_pipe_info because that call
// may free the pipe, and the mutex with it.
static int pipe_release(struct inode *inode, struct file *file)
{
	auto *pipe = (struct pipe_inode_info *)file->private_data;

	mutex_lock(&pipe->mutex);
	if (file->f_mode & FMODE_READ)
		pipe->readers--;
	if (file->f_mode & FMODE_WRITE)
		pipe->writers--;
	// One side gone: the other learns of it.
	if (!pipe->readers != !pipe->writers) {
		// Runs when exactly one side remains: blocked readers then see end of file and blocked
		// writers see EPIPE. With both sides gone nobody is left to tell.
		wake_up_interruptible_all(&pipe->rd_wait);
		wake_up_interruptible_all(&pipe->wr_wait);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

// Waits for an open on the other side, with the pipe locked on entry and on return. It watches a
// counter that only grows by opens, not the number of open files: a partner that opens and closes
// again before this task runs would leave that number at zero, but still moves the counter from,
// say, 1 to 2.
static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;

	while (cur == READ_ONCE(*cnt)) {
		pipe_unlock(pipe);
		(void)wait_event_interruptible(pipe->rd_wait, cur != READ_ONCE(*cnt));
		pipe_lock(pipe);
		if (signal_pending(current))
			break;
	}
	// If the partner came together with a signal, the open succeeds.
	return cur == *cnt ? -ERESTARTSYS : 0;
}

// Attaches to the inode's pipe or creates one, then counts the file in by its mode. A FIFO opened
// for one side waits until the other side is opened, while a pipefs inode opened again never
// waits.
static int fifo_open(struct inode *inode, struct file *filp)
{
	bool is_pipe = inode->i_super->s_magic == PIPEFS_MAGIC;
	struct pipe_inode_info *pipe;
	int ret;

	filp->f_version = 0;
	pipe = inode->i_special.i_pipe;
	if (pipe) {
		pipe->files++;
	} else {
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		// Another opener may have attached one while the allocation slept.
		if (inode->i_special.i_pipe) {
			free_pipe_info(pipe);
			pipe = inode->i_special.i_pipe;
			pipe->files++;
		} else {
			inode->i_special.i_pipe = pipe;
		}
	}
	filp->private_data = pipe;
	mutex_lock(&pipe->mutex);
	stream_open(inode, filp);

	switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
	case FMODE_READ:
		pipe->r_counter++;
		// Only the first reader can be the one that waiting writers need.
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				// No hang-up is reported until some writer has come.
				filp->f_version = pipe->w_counter;
			} else if (wait_for_partner(pipe, &pipe->w_counter)) {
				goto err_rd;
			}
		}
		break;
	case FMODE_WRITE:
		ret = -ENXIO;
		// A FIFO writer that will not wait cannot be left without a reader, so the open fails
		// before any count is raised.
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter))
				goto err_wr;
		}
		break;
	// Open both ways, the file is its own partner and has nothing to wait for.
	case FMODE_READ | FMODE_WRITE:
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	mutex_unlock(&pipe->mutex);
	return 0;

// Takes back the side count raised above; the label err then drops the file count, which every
// path holds by that point.
err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wr_wait);
	ret = -ERESTARTSYS;
	goto err;
err_wr:
	if (!--pipe->writers)
		wake_up_partner(pipe);
	ret = -ERESTARTSYS;
err:
	// Unlock first, since put_pipe_info may free the pipe.
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return ret;
}

const struct file_operations pipefifo_fops = {
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
	.splice_write = iter_file_splice_write,
};

// The operations table identifies a pipe; for other files private_data means something else, so
// null is returned.
struct pipe_inode_info *get_pipe_info(struct file *file, bool for_splice)
{
	(void)for_splice;
	if (file->f_op != &pipefifo_fops)
		return nullptr;
	return (struct pipe_inode_info *)file->private_data;
}

/* ---- Anonymous pipes ---- */

static struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	struct pipe_inode_info *pipe;

	if (!inode)
		return nullptr;
	inode->i_number = get_next_ino();
	pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_special.i_pipe = pipe;
	// Counted in advance for the two files that create_pipe_files makes, because those do not pass
	// through fifo_open.
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fops = &pipefifo_fops;
	// Dirty from the start, so that marking it dirty later changes nothing:
	// a pipe inode is never written anywhere.
	inode->i_state_bits = IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	(void)simple_inode_init_ts(inode);
	return inode;
}

// Only for an inode that no file refers to yet; afterwards the files own the pipe through their
// counts.
static void drop_pipe_inode(struct inode *inode)
{
	struct pipe_inode_info *pipe = inode->i_special.i_pipe;

	inode->i_special.i_pipe = nullptr;
	free_pipe_info(pipe);
	iput(inode);
}

// On success res[0] is the read end and res[1] the write end; on failure nothing remains for the
// caller to release.
int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	struct file *f;

	if (!inode)
		return -ENFILE;
	if (flags & O_NOTIFICATION_PIPE) {
		drop_pipe_inode(inode);
		return -ENOPKG;
	}
	// O_DIRECT goes to the write end alone, because packet mode is decided by the writing file.
	f = alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)), &pipefifo_fops);
	if (IS_ERR(f)) {
		drop_pipe_inode(inode);
		return (int)PTR_ERR(f);
	}
	f->private_data = inode->i_special.i_pipe;

	res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipefifo_fops);
	if (IS_ERR(res[0])) {
		// Drops the count meant for the read end. The fput then releases the write end, whose own
		// count is the last and frees the pipe, so drop_pipe_inode must not be used here.
		put_pipe_info(inode, inode->i_special.i_pipe);
		fput(f);
		return (int)PTR_ERR(res[0]);
	}
	res[0]->private_data = inode->i_special.i_pipe;
	res[1] = f;
	stream_open(inode, res[0]);
	stream_open(inode, res[1]);
	return 0;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	int error;
	int fdw, fdr;

	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_NOTIFICATION_PIPE))
		return -EINVAL;
	error = create_pipe_files(files, flags);
	if (error)
		return error;
	// Descriptors are only reserved here. The caller installs the files once nothing can fail any
	// more.
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_read_pipe;
	fdr = error;
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_fdr;
	fdw = error;
	fd[0] = fdr;
	fd[1] = fdw;
	// Pipes never block a request that asked not to wait.
	files[0]->f_mode |= FMODE_NOWAIT;
	files[1]->f_mode |= FMODE_NOWAIT;
	return 0;

err_fdr:
	put_unused_fd((unsigned int)fdr);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

// The numbers are copied out before the files are installed. Until then no other thread can use
// the descriptors, so a fault can still be undone completely.
long do_pipe2(int __user *fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);

	if (error)
		return error;
	if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
		fput(files[0]);
		fput(files[1]);
		put_unused_fd((unsigned int)fd[0]);
		put_unused_fd((unsigned int)fd[1]);
		return -EFAULT;
	}
	fd_install((unsigned int)fd[0], files[0]);
	fd_install((unsigned int)fd[1], files[1]);
	return 0;
}

long sys_pipe2(struct pt_regs *regs) { return do_pipe2((int __user *)regs->gpr[3], (int)regs->gpr[4]); }

long sys_pipe(struct pt_regs *regs) { return do_pipe2((int __user *)regs->gpr[3], 0); }

/* ---- Capacity ---- */

unsigned int round_pipe_size(unsigned long size)
{
	// Zero reports a size that is too large. With 4096-byte pages, 0 and 100 give 4096, 5000 gives
	// 8192, and 65536 stays as it is.
	if (size > (1UL << 31))
		return 0;
	if (size < PAGE_SIZE)
		return PAGE_SIZE;
	return (unsigned int)roundup_pow_of_two(size);
}

// Called with the pipe mutex held and a power of two for nr_slots. The new ring is allocated
// before the spinlock is taken, as the allocation may sleep, and on failure the old ring stays
// untouched.
int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots)
{
	auto *bufs = (struct pipe_buffer *)kcalloc(nr_slots, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN);
	unsigned int head, tail, mask, n;

	if (unlikely(!bufs))
		return -ENOMEM;
	spin_lock_irq(&pipe->rd_wait.lock);
	mask = pipe->ring_size - 1;
	head = pipe->head;
	tail = pipe->tail;
	n = pipe_occupancy(head, tail);
	// Occupied slots are never dropped, so a pipe cannot shrink below what it holds.
	if (nr_slots < n) {
		spin_unlock_irq(&pipe->rd_wait.lock);
		kfree(bufs);
		return -EBUSY;
	}
	// The occupied slots move to the front of the new ring, in order.
	if (n > 0) {
		unsigned int h = head & mask;
		unsigned int t = tail & mask;

		// Unwrapped data is one block. Otherwise it is two: with 8 slots, tail 6 and head 11, n is
		// 5, h is 3 and tsize is 2, so slots 6 and 7 move to 0 and 1, and slots 0 to 2 move to 2
		// to 4. Equal h and t mean a full ring here, as n is not zero.
		if (h > t) {
			memcpy(bufs, pipe->bufs + t, n * sizeof(struct pipe_buffer));
		} else {
			unsigned int tsize = pipe->ring_size - t;

			if (h > 0)
				memcpy(bufs + tsize, pipe->bufs, h * sizeof(struct pipe_buffer));
			memcpy(bufs, pipe->bufs + t, tsize * sizeof(struct pipe_buffer));
		}
	}
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->ring_size = nr_slots;
	pipe->max_usage = nr_slots;
	pipe->nr_accounted = nr_slots;
	pipe->tail = 0;
	pipe->head = n;
	spin_unlock_irq(&pipe->rd_wait.lock);
	// A larger ring may have room for writers that slept on the full one.
	wake_up_interruptible(&pipe->wr_wait);
	return 0;
}

// Runs under the pipe mutex and returns the new capacity in bytes. The new size is charged before
// the limits are tested and the charge is reversed if the resize does not happen.
static long pipe_set_size(struct pipe_inode_info *pipe, unsigned long arg)
{
	unsigned int size = round_pipe_size(arg);
	unsigned int nr_slots = size >> PAGE_SHIFT;
	unsigned long user_bufs;
	long ret;

	if (!nr_slots)
		return -EINVAL;
	// Growing past the system's limit takes the resource privilege;
	// shrinking is always allowed, even over a limit.
	if (nr_slots > pipe->max_usage && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	user_bufs = account_pipe_buffers(pipe->user, pipe->nr_accounted, nr_slots);
	if (nr_slots > pipe->max_usage &&
	    (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
	    pipe_is_unprivileged_user()) {
		ret = -EPERM;
		goto out_revert_acct;
	}
	ret = pipe_resize_ring(pipe, nr_slots);
	if (ret < 0)
		goto out_revert_acct;
	return (long)pipe->max_usage * PAGE_SIZE;

// nr_accounted still has the old value, as pipe_resize_ring changes it only on success.
out_revert_acct:
	(void)account_pipe_buffers(pipe->user, nr_slots, pipe->nr_accounted);
	return ret;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	long ret;

	if (!pipe)
		return -EBADF;
	mutex_lock(&pipe->mutex);
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_set_size(pipe, arg);
		break;
	case F_GETPIPE_SZ:
		ret = (long)pipe->max_usage * PAGE_SIZE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->mutex);
	return ret;
}

/* ---- pipefs ---- */

// Pipe inodes are never looked up under RCU, so they go at once.
static const struct super_operations pipefs_ops = {
	.destroy_inode = free_inode_nonrcu,
	.statfs = simple_statfs,
};

// Builds the name on demand from the inode number, for example pipe:[4711], as these inodes have
// no path of their own.
static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_number);
}

static const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

static int pipefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pipefs_ops;
	ctx->dops = &pipefs_dentry_operations;
	return 0;
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.init_fs_context = pipefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Written sizes are rounded as F_SETPIPE_SZ rounds them.
static int pipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	(void)data;
	if (write) {
		// Rounding up keeps pipe_max_size a power of two of at least one page, which
		// alloc_pipe_info relies on when it derives a ring size from it.
		unsigned int val = round_pipe_size(*lvalp);

		if (val == 0)
			return -EINVAL;
		*valp = val;
	} else {
		*lvalp = *valp;
	}
	return 0;
}

static int proc_dopipe_max_size(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return sysctl_do_uintvec(table, write, buffer, lenp, ppos, pipe_max_size_conv, nullptr);
}

static struct ctl_table fs_pipe_sysctls[] = {
	{
		.procname = "pipe-max-size",
		.data = &pipe_max_size,
		.maxlen = sizeof(pipe_max_size),
		.mode = 0644,
		.proc_handler = proc_dopipe_max_size,
	},
	{
		.procname = "pipe-user-pages-hard",
		.data = &pipe_user_pages_hard,
		.maxlen = sizeof(pipe_user_pages_hard),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "pipe-user-pages-soft",
		.data = &pipe_user_pages_soft,
		.maxlen = sizeof(pipe_user_pages_soft),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
};

// A failed mount unregisters the file system again and its error is returned. The sysctl table is
// registered in either case, and a failure there is only logged.
int __init init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);

	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			unregister_filesystem(&pipe_fs_type);
		}
	}
	if (!register_sysctl_sz("fs", fs_pipe_sysctls, ARRAY_SIZE(fs_pipe_sysctls)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "fs_pipe_sysctls", "fs");
	return err;
}
fs_initcall(init_pipe_fs);
