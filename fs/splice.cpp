// Splice: moving pages between files, sockets, user memory and pipes
// without copying them through user memory where both ends allow it. A
// pipe slot carries the page with the operations that check, release,
// steal and share it; the other end consumes the slots.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/splice.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/rmap.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/uio.h>
#include <zelvo/bvec.h>
#include <zelvo/net.h>
#include <zelvo/poll.h>
#include <zelvo/fcntl.h>
#include <zelvo/fsnotify.h>
#include <zelvo/iocontext.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>

/* ---- Slot operations of page-cache and user pages ---- */

// A page spliced before its read finished is checked when it is used.
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct folio *folio = page_folio(buf->page);

	(void)pipe;
	// An up-to-date page passes without taking the folio lock. Any other page is locked and looked
	// at again, because its read may end or a truncation may hit it in between.
	if (page_flag_test(&folio->page, PG_uptodate))
		return 0;
	folio_lock(folio);
	int err = 0;
	// Truncated meanwhile: the data is gone.
	if (!folio->page.mapping)
		err = -ENODATA;
	else if (!page_flag_test(&folio->page, PG_uptodate))
		err = -EIO;
	folio_unlock(folio);
	return err;
}

// Drops the page reference that the slot held. user_page_pipe_buf_ops uses this function too, so
// nothing here may assume that the page belongs to a file.
static void page_cache_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Takes the page out of its cache so that it can move into another.
static bool page_cache_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct folio *folio = page_folio(buf->page);
	struct address_space *mapping;

	(void)pipe;
	// The lock comes before the mapping is read, so the mapping cannot be judged on a stale value.
	// On success the function returns with the folio still locked and the taker has to unlock it;
	// each refusal unlocks through out_unlock.
	folio_lock(folio);
	mapping = folio->page.mapping;
	if (mapping) {
		WARN_ON(!page_flag_test(&folio->page, PG_uptodate));
		// Writeback still reads the page for its old file, so it must end before the page changes
		// hands.
		folio_wait_writeback(folio);
		// Private data hanging on the folio has to go first. If it cannot be released, the page
		// stays in its cache and the steal is refused.
		if (page_flag_test(&folio->page, PG_private) && !filemap_release_folio(folio, GFP_KERNEL))
			goto out_unlock;
		// The flag is set only once the folio has left the mapping. If removal fails, or there was
		// no mapping to begin with, the caller gets false and has to copy instead.
		if (mapping_remove_clean_folio(mapping, folio)) {
			buf->flags |= PIPE_BUF_FLAG_LRU;
			return true;
		}
	}
out_unlock:
	folio_unlock(folio);
	return false;
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.try_steal = page_cache_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// Only pages the user gave away may be taken.
static bool user_page_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return false;
	// Set before the generic steal is tried, so it stays set if that attempt fails; the release
	// operation clears it again.
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_try_steal(pipe, buf);
}

// User pages have no file read to wait for, hence no confirm step.
const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.confirm = nullptr,
	.release = page_cache_pipe_buf_release,
	.try_steal = user_page_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

/* ---- Waking, waiting ---- */

static void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	if (waitqueue_active(&pipe->rd_wait))
		wake_up_interruptible_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	if (waitqueue_active(&pipe->wr_wait))
		wake_up_interruptible_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// Call with the pipe locked. A return of 0 means at least one slot is free and the lock is still
// held, so the caller can fill it without checking again.
static int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
	for (;;) {
		// Tested on each pass, since the last reader may leave while this task sleeps; without a
		// reader no slot would ever come free.
		if (unlikely(!pipe->readers)) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe_wait_writable(pipe);
	}
}

// Waits, unlocked on entry, until the input pipe has data or no writers.
static int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	int ret = 0;

	// This unlocked look only saves taking the lock. The answer may be outdated at once, so
	// splice_pipe_to_pipe and link_pipe test the pipe again under both locks.
	if (!pipe_empty(pipe->head, pipe->tail))
		return 0;
	pipe_lock(pipe);
	while (pipe_empty(pipe->head, pipe->tail)) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		// No writers is the end of the data and not an error: 0 is returned with the pipe still
		// empty, and the callers then report 0 bytes.
		if (!pipe->writers)
			break;
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait_readable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// Waits, unlocked on entry, until the output pipe has room.
static int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	int ret = 0;

	if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		return 0;
	pipe_lock(pipe);
	while (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		// A full pipe without readers can never drain, so waiting would not end. The caller gets
		// SIGPIPE and -EPIPE, as for a plain write.
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe_wait_writable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

/* ---- Filling a pipe ---- */

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	// The loop counts spd->nr_pages down, so the starting number is kept to know which pages are
	// left to release.
	unsigned int spd_pages = spd->nr_pages;
	unsigned int head = pipe->head, mask = pipe->ring_size - 1;
	unsigned int page_nr = 0;
	ssize_t ret = 0;

	if (!spd_pages)
		return 0;
	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	// Stops at a full pipe or at the last page. With 5 pages offered and 3 free slots, 3 slots are
	// filled, nr_pages ends at 2, and pages 3 and 4 are released below.
	while (!pipe_full(head, pipe->tail, pipe->max_usage)) {
		struct pipe_buffer *buf = &pipe->bufs[head & mask];

		buf->page = spd->pages[page_nr];
		buf->offset = spd->partial[page_nr].offset;
		buf->len = spd->partial[page_nr].len;
		buf->private_ = spd->partial[page_nr].private_;
		buf->ops = spd->ops;
		buf->flags = 0;
		// The slot is filled in completely before head moves past it and makes it part of the
		// pipe.
		head++;
		pipe->head = head;
		page_nr++;
		ret += buf->len;
		if (!--spd->nr_pages)
			break;
	}
	if (!ret)
		ret = -EAGAIN;
out:
	// Pages that found no slot are released here, so the caller has none to clean up. Without a
	// reader page_nr is still 0 and all of them go.
	while (page_nr < spd_pages)
		spd->spd_release(spd, page_nr++);
	return ret;
}

// Takes over the page reference in each outcome: it moves into the slot, or it is released on
// failure. A caller must not release the page again after an error. Call with the pipe locked.
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	ssize_t ret;

	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
	} else if (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		ret = -EAGAIN;
	} else {
		*pipe_buf(pipe, pipe->head) = *buf;
		pipe->head++;
		return buf->len;
	}
	pipe_buf_release(pipe, buf);
	return ret;
}

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	// Read once and remembered in nr_pages_max. splice_shrink_spd decides by that stored value, so
	// a pipe resized in between cannot make it free arrays that were not allocated here.
	unsigned int max_usage = READ_ONCE(pipe->max_usage);

	spd->nr_pages_max = max_usage;
	// Up to this size the arrays that the caller already put into spd are kept.
	if (max_usage <= PIPE_DEF_BUFFERS)
		return 0;
	spd->pages = (struct page **)kmalloc_array(max_usage, sizeof(struct page *), GFP_KERNEL);
	spd->partial = (struct partial_page *)kmalloc_array(max_usage, sizeof(struct partial_page), GFP_KERNEL);
	if (spd->pages && spd->partial)
		return 0;
	// One of the two allocations may have worked; kfree ignores a null pointer, so both can be
	// passed.
	kfree(spd->pages);
	kfree(spd->partial);
	return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
	if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
		return;
	kfree(spd->pages);
	kfree(spd->partial);
}

/* ---- Reading a file into a pipe ---- */

ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags)
{
	(void)flags;
	struct iov_iter to;
	struct kiocb kiocb;
	size_t used = pipe_occupancy(pipe->head, pipe->tail);
	// If the pipe holds more slots than max_usage allows, the subtraction would wrap to a huge
	// number, so the result is held at 0.
	size_t npages = used < pipe->max_usage ? pipe->max_usage - used : 0;
	size_t nr = 0, keep = 0, remain;
	ssize_t ret;

	// Never reads more than the free slots can take. With 4096-byte pages and 2 free slots, a len
	// of 10000 becomes 8192 and 2 pages; with 4 free slots, a len of 5000 stays and also needs 2
	// pages.
	len = min(len, npages * (size_t)PAGE_SIZE);
	npages = DIV_ROUND_UP(len, PAGE_SIZE);
	// One block: the vectors, then the page pointers.
	auto *bv = (struct bio_vec *)kzalloc(npages * (sizeof(struct bio_vec) + sizeof(struct page *)), GFP_KERNEL);
	if (!bv)
		return -ENOMEM;
	auto **pages = (struct page **)(bv + npages);
	while (nr < npages) {
		pages[nr] = alloc_page(GFP_USER);
		// Running out of memory part way only shortens the read; it fails only if not a single
		// page could be had.
		if (!pages[nr])
			break;
		nr++;
	}
	if (!nr) {
		kfree(bv);
		return -ENOMEM;
	}
	len = min(len, nr * (size_t)PAGE_SIZE);
	remain = len;
	// Each vector covers one page and the last takes the rest: 5000 bytes give 4096 and 904.
	for (size_t i = 0; i < nr; i++) {
		size_t part = min(remain, (size_t)PAGE_SIZE);

		bv[i].bv_page = pages[i];
		bv[i].bv_offset = 0;
		bv[i].bv_len = (unsigned int)part;
		remain -= part;
	}
	iov_iter_bvec(&to, ITER_DEST, bv, nr, len);
	// A synchronous request, so the data is in the pages when read_iter returns and they can go
	// straight into slots.
	init_sync_kiocb(&kiocb, in);
	kiocb.ki_pos = *ppos;
	kiocb.ki_ioprio = (u16)__get_task_ioprio(current);
	ret = in->f_op->read_iter(&kiocb, &to);
	if (ret > 0) {
		// A short read keeps only the pages it touched. If 5000 bytes arrive in 3 pages of 4096,
		// keep is 2 and the third page is dropped below. On an error keep stays 0 and all pages
		// go.
		keep = DIV_ROUND_UP((size_t)ret, PAGE_SIZE);
		*ppos = kiocb.ki_pos;
	}
	// A fault on our own pages means the source went away under us: retry later.
	if (ret == -EFAULT)
		ret = -EAGAIN;
	for (size_t i = keep; i < nr; i++)
		put_page(pages[i]);

	remain = ret > 0 ? (size_t)ret : 0;
	// The free slots counted at the start are filled without another check, so nobody else may
	// fill the pipe during the read. splice_file_to_pipe holds the pipe lock for this; the direct
	// path uses a pipe private to the task.
	for (size_t i = 0; i < keep; i++) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		size_t part = min(remain, (size_t)PAGE_SIZE);

		*buf = (struct pipe_buffer){
			.page = pages[i],
			.offset = 0,
			.len = (unsigned int)part,
			.ops = &default_pipe_buf_ops,
			.flags = 0,
			.private_ = 0,
		};
		pipe->head++;
		remain -= part;
	}
	// Frees just the vector and pointer block; the pages now belong to the slots.
	kfree(bv);
	return ret;
}

long vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	int ret;

	if (unlikely(!(in->f_mode & FMODE_READ)))
		return -EBADF;
	if (!len)
		return 0;
	// One slot takes at most one page here, so 3 free slots of 4096-byte pages cap the request at
	// 12288 bytes. The caller must have made sure of free room first.
	len = min(len, (size_t)pipe_space_for_user(pipe->head, pipe->tail, pipe) << PAGE_SHIFT);
	ret = rw_verify_area(READ, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	if (unlikely(!in->f_op->splice_read))
		return -EINVAL;
	if (unlikely(len > MAX_RW_COUNT))
		len = MAX_RW_COUNT;
	// Direct I/O cannot land in page-cache pages.
	if ((in->f_flags & O_DIRECT))
		return copy_splice_read(in, ppos, pipe, len, flags);
	return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

long splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset, size_t len,
			 unsigned int flags)
{
	long ret;

	// One lock covers the wait and the read, so the slots found free are still free when they are
	// filled. Readers are woken after the unlock so that they do not run straight into the held
	// lock.
	pipe_lock(opipe);
	ret = wait_for_space(opipe, flags);
	if (!ret)
		ret = vfs_splice_read(in, offset, opipe, len, flags);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

/* ---- Draining a pipe through an actor ---- */

// An empty buffer is skipped: a write that faulted can leave one.
static bool eat_empty_buffer(struct pipe_inode_info *pipe)
{
	unsigned int tail = pipe->tail;
	struct pipe_buffer *buf = pipe_buf(pipe, tail);

	if (unlikely(!buf->len)) {
		pipe_buf_release(pipe, buf);
		pipe->tail = tail + 1;
		return true;
	}
	return false;
}

// Returns 1 with a non-empty buffer at the tail, 0 when the transfer should end, or a negative
// error. Needs the pipe locked.
static int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	// Even a full pipe gives way to a signal.
	if (signal_pending(current))
		return -ERESTARTSYS;
repeat:
	while (pipe_empty(pipe->head, pipe->tail)) {
		if (!pipe->writers)
			return 0;
		// Once something has moved, a short count is returned instead of sleeping for more.
		if (sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		// Slots freed so far have not been announced yet. Sleeping without waking the writers
		// could leave both sides waiting for each other.
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait_readable(pipe);
	}
	// Dropping an empty buffer may leave the pipe empty, so the whole wait is gone through again.
	if (eat_empty_buffer(pipe))
		goto repeat;
	return 1;
}

// Hands the buffers to the actor one after another. Returns 1 when the pipe has run dry with bytes
// still wanted, which makes __splice_from_pipe wait for more; 0 or an error ends the transfer.
static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	unsigned int head = pipe->head, tail = pipe->tail;

	while (!pipe_empty(head, tail)) {
		struct pipe_buffer *buf = pipe_buf(pipe, tail);
		int ret;

		// Offers the actor no more than is still wanted. With a 4096-byte buffer and a total_len
		// of 1000 it gets 1000; the buffer then stays in the pipe with its offset 1000 higher and
		// 3096 bytes left.
		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = (unsigned int)sd->total_len;
		ret = pipe_buf_confirm(pipe, buf);
		if (unlikely(ret)) {
			// A truncated page ends the data.
			if (ret == -ENODATA)
				ret = 0;
			return ret;
		}
		ret = actor(pipe, buf, sd);
		if (ret <= 0)
			return ret;
		buf->offset += (unsigned int)ret;
		buf->len -= (unsigned int)ret;
		sd->num_spliced += (size_t)ret;
		sd->len -= (unsigned int)ret;
		sd->pos += ret;
		sd->total_len -= (size_t)ret;
		if (!buf->len) {
			pipe_buf_release(pipe, buf);
			tail++;
			pipe->tail = tail;
			// Only noted here; the wakeup itself follows before a sleep or at the very end. A pipe
			// without files, like the task's private one, has no writers to wake.
			if (pipe->files)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

// Call with the pipe locked. It alternates between waiting for a buffer and feeding what is there
// until one of the two steps returns 0 or an error.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	int ret;

	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	// Bytes already moved win over an error: 4096 bytes followed by -EAGAIN are reported as 4096,
	// because those bytes have left the pipe.
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

// Locks the pipe around __splice_from_pipe. *ppos only supplies the starting position and is not
// written back.
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};
	ssize_t ret;

	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

// Consumes n bytes from the tail: whole buffers go, a partial one shrinks.
// True when a buffer was freed.
static bool pipe_consume(struct pipe_inode_info *pipe, size_t n)
{
	unsigned int tail = pipe->tail;
	bool freed = false;

	// The caller holds the lock and passes no more than the pipe contains, as head is not checked.
	// With two buffers of 4096 and an n of 5000, the first is released and the second keeps 3192
	// bytes, its offset 904 higher.
	while (n) {
		struct pipe_buffer *buf = pipe_buf(pipe, tail);

		if (n >= buf->len) {
			n -= buf->len;
			buf->len = 0;
			pipe_buf_release(pipe, buf);
			tail++;
			freed = true;
		} else {
			buf->offset += (unsigned int)n;
			buf->len -= (unsigned int)n;
			n = 0;
		}
	}
	pipe->tail = tail;
	return freed;
}

// Gathers the waiting buffers into one vector and writes them in a single call, then consumes just
// as much as the file accepted. Position and count thus stay right after a short write.
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags)
{
	struct splice_desc sd = {};
	unsigned int nbufs = pipe->max_usage;
	auto *array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
	ssize_t ret = 0;

	if (unlikely(!array))
		return -ENOMEM;
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	while (sd.total_len) {
		struct iov_iter from;
		unsigned int head, tail;
		size_t left;
		unsigned int n;

		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		// The pipe may have been enlarged since the array was sized, either before the lock was
		// taken or during a wait. If the new allocation fails, array is null and the kfree at the
		// end does nothing.
		if (unlikely(nbufs < pipe->max_usage)) {
			kfree(array);
			nbufs = pipe->max_usage;
			array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}
		head = pipe->head;
		tail = pipe->tail;
		left = sd.total_len;
		// Only a local tail moves here. The buffers stay in the pipe until the write has said how
		// many bytes it took.
		for (n = 0; !pipe_empty(head, tail) && left && n < nbufs; tail++) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			size_t this_len = buf->len;

			if (!this_len)
				continue;
			if (this_len > left)
				this_len = left;
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				// A truncated page ends the transfer as the end of the data would. Buffers
				// gathered earlier in this round are not written and remain in the pipe.
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n].bv_page = buf->page;
			array[n].bv_len = (unsigned int)this_len;
			array[n].bv_offset = buf->offset;
			left -= this_len;
			n++;
		}
		// total_len minus left is the sum of the gathered lengths, which the iterator needs as its
		// size.
		iov_iter_bvec(&from, ITER_SOURCE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos, 0);
		if (ret <= 0)
			break;
		// The write has advanced sd.pos, and *ppos follows after each round, so a later error
		// leaves it behind the last byte written.
		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;
		if (pipe_consume(pipe, (size_t)ret) && pipe->files)
			sd.need_wakeup = true;
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	if (sd.num_spliced)
		ret = (ssize_t)sd.num_spliced;
	return ret;
}

/* ---- Writing a pipe to a socket ---- */

#define SPLICE_SOCKET_SEGS 16

ssize_t splice_to_socket(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags)
{
	(void)ppos;
	struct socket *sock = sock_from_file(out);
	// Up to 16 buffers go out in one message; a fuller pipe takes several rounds.
	struct bio_vec bvec[SPLICE_SOCKET_SEGS];
	struct msghdr msg = {};
	ssize_t ret = 0;
	size_t spliced = 0;
	bool need_wakeup = false;

	if (!sock)
		return -ENOTSOCK;
	pipe_lock(pipe);
	while (len > 0) {
		unsigned int head, tail, bc = 0;
		size_t remain = len;

		// Checked in each round, because a pipe that is constantly refilled would never reach the
		// test inside the waiting loop.
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		while (pipe_empty(pipe->head, pipe->tail)) {
			ret = 0;
			if (!pipe->writers)
				goto out;
			if (spliced)
				goto out;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				goto out;
			}
			if (signal_pending(current)) {
				ret = -ERESTARTSYS;
				goto out;
			}
			// As in splice_from_pipe_next, writers must hear of the freed slots before this task
			// sleeps.
			if (need_wakeup) {
				wakeup_pipe_writers(pipe);
				need_wakeup = false;
			}
			pipe_wait_readable(pipe);
		}

		head = pipe->head;
		for (tail = pipe->tail; tail != head; tail++) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			size_t seg;

			// Empty buffers are left out of the message; pipe_consume releases them when it passes
			// over them.
			if (!buf->len)
				continue;
			seg = min(remain, (size_t)buf->len);
			ret = pipe_buf_confirm(pipe, buf);
			// Buffers gathered before the failure are still sent. The bad one is then at the tail
			// in the next round, where nothing is gathered and the transfer ends.
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				break;
			}
			bvec[bc].bv_page = buf->page;
			bvec[bc].bv_len = (unsigned int)seg;
			bvec[bc].bv_offset = buf->offset;
			bc++;
			remain -= seg;
			if (remain == 0 || bc >= SPLICE_SOCKET_SEGS) {
				// The break skips the loop's own increment, so tail is moved past the buffer just
				// used. The test for buffers left behind relies on this.
				tail++;
				break;
			}
		}
		if (!bc)
			break;

		// The flags are set afresh in each round, so a MSG_MORE from one message does not carry
		// over to the last. MSG_SPLICE_PAGES asks the socket to use the pages themselves instead
		// of copying them.
		msg.msg_flags = MSG_SPLICE_PAGES;
		if (flags & SPLICE_F_MORE)
			msg.msg_flags |= MSG_MORE;
		// Buffers left behind with bytes still wanted: more follows.
		if (remain && tail != head)
			msg.msg_flags |= MSG_MORE;
		if (out->f_flags & O_NONBLOCK)
			msg.msg_flags |= MSG_DONTWAIT;
		iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, bvec, bc, len - remain);
		ret = sock_sendmsg(sock, &msg);
		if (ret <= 0)
			break;
		spliced += (size_t)ret;
		len -= (size_t)ret;
		// The socket may take only part of the message; what it left stays at the tail and is
		// gathered again.
		if (pipe_consume(pipe, (size_t)ret) && pipe->files)
			need_wakeup = true;
	}
out:
	pipe_unlock(pipe);
	if (need_wakeup)
		wakeup_pipe_writers(pipe);
	return spliced ? (ssize_t)spliced : ret;
}

/* ---- The direct path: file to file through the task's private pipe ---- */

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
	struct pipe_inode_info *pipe;
	ssize_t ret, bytes;
	size_t len;
	unsigned int flags;
	bool more;

	// If the output takes less than was read, the rest is thrown away and the position set back to
	// read it again. That only works on an input that can seek.
	if (unlikely(!(in->f_mode & FMODE_LSEEK)))
		return -EINVAL;
	// The pipe stays with the task and serves later calls as well, so each call must leave it
	// empty.
	pipe = current->splice_pipe;
	if (unlikely(!pipe)) {
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		// A reader from the start, so that filling it raises no SIGPIPE;
		// no files, so that it takes no lock.
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}
	ret = 0;
	bytes = 0;
	len = sd->total_len;
	flags = sd->flags;
	// Only the input side sees the caller's non-blocking request.
	sd->flags &= ~SPLICE_F_NONBLOCK;
	// Remembers the caller's own wish. For the output the flag is then on for all chunks but the
	// last, where it is cleared unless the caller had set it.
	more = sd->flags & SPLICE_F_MORE;
	sd->flags |= SPLICE_F_MORE;
	WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));

	while (len) {
		loff_t pos = sd->pos, prev_pos = pos;
		size_t read_len;

		// Advances the local pos only; sd->pos follows once the output has taken the data.
		ret = vfs_splice_read(in, &pos, pipe, len, flags);
		if (unlikely(ret <= 0))
			goto read_failure;
		read_len = (size_t)ret;
		sd->total_len = read_len;
		// The last chunk of the request: the output need not wait for more.
		if (read_len >= len && !more)
			sd->flags &= ~SPLICE_F_MORE;
		ret = actor(pipe, sd);
		// Nothing of this chunk went out, so the input position returns to where the chunk began.
		if (unlikely(ret <= 0)) {
			sd->pos = prev_pos;
			goto out_release;
		}
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		// The position counts what was delivered and not what was read. If 8192 bytes are read at
		// position 0 and 5000 are taken, sd->pos becomes 5000 and the other 3192 bytes are dropped
		// from the pipe.
		if ((size_t)ret < read_len) {
			sd->pos = prev_pos + ret;
			goto out_release;
		}
	}
done:
	// By now the actor has drained the slots or out_release has emptied them, so both indexes can
	// start at 0 again.
	pipe->tail = pipe->head = 0;
	if (!(in->f_flags & O_NOATIME))
		touch_atime(&in->f_path);
	return bytes;

// Reached at the end of the input as well as on errors, and goes on into the release loop.
read_failure:
	// The input ended early: the output may flush what it holds back.
	if (ret == 0 && !more && bytes && sd->splice_eof)
		sd->splice_eof(sd);
out_release:
	// Nothing stale may reach the next call.
	for (unsigned int i = 0; i < pipe->ring_size; i++) {
		// The whole ring is walked and not just tail to head; a slot without operations holds no
		// page.
		struct pipe_buffer *buf = pipe->bufs + i;

		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	// An error is reported only if no byte got through; otherwise the count is returned.
	if (!bytes)
		bytes = ret;
	goto done;
}

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	struct file *file = sd->u.file;

	if (!file->f_op->splice_write)
		return -EINVAL;
	// The output moves its own position through opos, while sd->pos keeps that of the input.
	return (int)file->f_op->splice_write(pipe, file, sd->opos, sd->total_len, sd->flags);
}

static void direct_file_splice_eof(struct splice_desc *sd)
{
	struct file *file = sd->u.file;

	if (file->f_op->splice_eof)
		file->f_op->splice_eof(file);
}

ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
			 unsigned int flags)
{
	struct splice_desc sd = {};
	ssize_t ret;

	if (unlikely(!(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	// An appending file writes at its end whatever position is given, so *opos could not be
	// honoured.
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	ret = rw_verify_area(WRITE, out, opos, len);
	if (unlikely(ret < 0))
		return ret;
	sd.total_len = len;
	sd.len = (unsigned int)len;
	sd.flags = flags;
	// Here pos is the position in the input, unlike in iter_file_splice_write, where it is that of
	// the output.
	sd.pos = *ppos;
	sd.u.file = out;
	sd.splice_eof = direct_file_splice_eof;
	sd.opos = opos;
	ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

/* ---- splice between two pipes, and tee ---- */

static long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
				unsigned int flags)
{
	bool input_wakeup = false;
	long ret = 0;

retry:
	// Each wait holds no lock on the other pipe. Either pipe can change before both are locked, so
	// the loop tests them again and comes back here if nothing could be moved.
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;
	// Two tasks may splice between the same pipes in opposite directions, so the order in which
	// both locks are taken is left to one helper.
	pipe_double_lock(ipipe, opipe);
	for (;;) {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		bool i_empty = pipe_empty(ipipe->head, ipipe->tail);
		if (i_empty && !ipipe->writers)
			break;
		if (i_empty || pipe_full(opipe->head, opipe->tail, opipe->max_usage)) {
			// Bytes already moved are returned at once; only a call that has moved nothing may
			// wait.
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// Both pipes are let go before either is waited on.
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}
		struct pipe_buffer *ibuf = pipe_buf(ipipe, ipipe->tail);
		struct pipe_buffer *obuf = pipe_buf(opipe, opipe->head);
		size_t o_len;

		if (len >= ibuf->len) {
			// The whole record moves, and its page reference with it.
			*obuf = *ibuf;
			// The output slot now owns the page reference. Without this the old slot would still
			// look occupied and the page could be released twice.
			ibuf->ops = nullptr;
			ipipe->tail++;
			input_wakeup = true;
			o_len = obuf->len;
		} else {
			// A record split in two needs a second page reference. With a len of 1000 and a record
			// of 4096 at offset 0, the output gets bytes 0 to 999 and the input keeps 3096 bytes
			// from offset 1000.
			if (!pipe_buf_get(ipipe, ibuf)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			*obuf = *ibuf;
			// The page is shared now: neither stealable nor mergeable.
			obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
			obuf->len = (unsigned int)len;
			ibuf->offset += (unsigned int)len;
			ibuf->len -= (unsigned int)len;
			o_len = len;
		}
		opipe->head++;
		ret += (long)o_len;
		len -= o_len;
		if (!len)
			break;
	}
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	// Set only when a whole slot was freed; a split record leaves its slot in use, so writers gain
	// no room.
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

static long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	(void)flags;
	unsigned int i_tail;
	long ret = 0;

	pipe_double_lock(ipipe, opipe);
	// A cursor of its own walks the input while ipipe->tail stays put, so the data can still be
	// read from the input pipe afterwards.
	i_tail = ipipe->tail;
	for (;;) {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		// Never waits: do_tee has done that already. If another task emptied the input or filled
		// the output since, the result is a short count or 0.
		if (i_tail == ipipe->head || pipe_full(opipe->head, opipe->tail, opipe->max_usage))
			break;
		struct pipe_buffer *ibuf = pipe_buf(ipipe, i_tail);
		struct pipe_buffer *obuf = pipe_buf(opipe, opipe->head);

		// The reference is taken before the slot is copied, since from then on both pipes release
		// the same page independently.
		if (!pipe_buf_get(ipipe, ibuf)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		*obuf = *ibuf;
		obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
		// Shortens only the copy; the input record keeps its full length.
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		opipe->head++;
		ret += obuf->len;
		len -= obuf->len;
		i_tail++;
		if (!len)
			break;
	}
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	// Input writers are not woken, as no input slot was freed.
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in, true);
	struct pipe_inode_info *opipe = get_pipe_info(out, true);
	long ret = -EINVAL;

	if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	// A pipe cannot be teed into itself. That case, like a file that is no pipe, leaves ret at
	// -EINVAL.
	if (ipipe && opipe && ipipe != opipe) {
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = ipipe_prep(ipipe, flags);
		if (!ret) {
			ret = opipe_prep(opipe, flags);
			if (!ret)
				ret = link_pipe(ipipe, opipe, len, flags);
		}
	}
	if (ret > 0) {
		fsnotify_access(in);
		fsnotify_modify(out);
	}
	return ret;
}

long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe, *opipe;
	loff_t offset;
	long ret;

	if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	ipipe = get_pipe_info(in, true);
	opipe = get_pipe_info(out, true);

	// At least one end must be a pipe. Two pipes trade slots directly, a pipe and a file go
	// through the file's splice operation, and two plain files are refused.
	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_pipe_to_pipe(ipipe, opipe, len, flags);
	} else if (ipipe) {
		if (off_in)
			return -ESPIPE;
		// An explicit offset needs a file that allows positioned writes. Without one the file's
		// own position is used and updated afterwards.
		if (off_out) {
			if (!(out->f_mode & FMODE_PWRITE))
				return -EINVAL;
			offset = *off_out;
		} else {
			offset = out->f_pos;
		}
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		ret = rw_verify_area(WRITE, out, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		// Only the pipe's O_NONBLOCK counts here, because the pipe is the end that this code waits
		// on.
		if (in->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		if (!out->f_op->splice_write)
			return -EINVAL;
		// Kept in a variable so that the start and end calls are sure to match.
		bool regular = S_ISREG(file_inode(out)->i_mode);
		if (regular)
			file_start_write(out);
		ret = out->f_op->splice_write(ipipe, out, &offset, len, flags);
		if (regular)
			file_end_write(out);
		if (!off_out)
			out->f_pos = offset;
		else
			*off_out = offset;
	} else if (opipe) {
		if (off_out)
			return -ESPIPE;
		if (off_in) {
			if (!(in->f_mode & FMODE_PREAD))
				return -EINVAL;
			offset = *off_in;
		} else {
			offset = in->f_pos;
		}
		if (out->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
		if (!off_in)
			in->f_pos = offset;
		else
			*off_in = offset;
	} else {
		return -EINVAL;
	}
	if (ret > 0) {
		fsnotify_modify(out);
		fsnotify_access(in);
	}
	return ret;
}

/* ---- vmsplice ---- */

static ssize_t iter_to_pipe(struct iov_iter *from, struct pipe_inode_info *pipe, unsigned int flags)
{
	// One template serves for all pages: add_to_pipe copies it into a slot, so its page, offset
	// and length can be overwritten each time.
	struct pipe_buffer buf = {};
	size_t total = 0;
	ssize_t err = 0;

	buf.ops = &user_page_pipe_buf_ops;
	buf.flags = flags;
	while (iov_iter_count(from) && !err) {
		struct page *pages[PIPE_DEF_BUFFERS];
		size_t start;
		// Advances the iterator by all the bytes it returns, even those that later find no slot;
		// hence the revert below.
		ssize_t copied = iov_iter_get_pages2(from, pages, ~0U, PIPE_DEF_BUFFERS, &start);

		if (copied <= 0) {
			err = copied;
			break;
		}
		// Only the first page can begin inside the page. With 4096-byte pages, a start of 100 and
		// 5000 bytes, the sizes are 3996 and 1004.
		for (unsigned int n = 0; copied; n++, start = 0) {
			size_t size = min((size_t)copied, (size_t)PAGE_SIZE - start);

			if (!err) {
				buf.page = pages[n];
				buf.offset = (unsigned int)start;
				buf.len = (unsigned int)size;
				ssize_t r = add_to_pipe(pipe, &buf);
				if (r < 0) {
					err = r;
					// What did not go in is the caller's again.
					iov_iter_revert(from, (size_t)copied);
				} else {
					total += (size_t)r;
				}
			} else {
				// After a failure the loop runs on just to drop the remaining page references. The
				// page that failed is not among them, as add_to_pipe has released it.
				put_page(pages[n]);
			}
			copied -= (ssize_t)size;
		}
	}
	return total ? (ssize_t)total : err;
}

static int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	(void)pipe;
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, (struct iov_iter *)sd->u.data);

	// A partial copy counts as a fault: the actor reports no bytes, so the buffer stays whole in
	// the pipe.
	return n == sd->len ? (int)n : -EFAULT;
}

// Splice requests on a pipe may sleep whatever the caller asked.
static void pipe_clear_nowait(struct file *file)
{
	// Atomic, so that changes made to other mode bits at the same moment are not lost.
	__atomic_fetch_and(&file->f_mode, ~FMODE_NOWAIT, __ATOMIC_RELAXED);
}

static ssize_t vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	struct splice_desc sd = {};
	ssize_t ret = 0;

	if (!pipe)
		return -EBADF;
	pipe_clear_nowait(file);
	sd.total_len = iov_iter_count(iter);
	sd.flags = flags;
	sd.u.data = iter;
	// With nothing wanted, __splice_from_pipe would still wait for data to arrive, so it is not
	// called.
	if (sd.total_len) {
		pipe_lock(pipe);
		ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
		pipe_unlock(pipe);
	}
	if (ret > 0)
		fsnotify_access(file);
	return ret;
}

static ssize_t vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	// Turns the caller's flag into the slot flag that user_page_pipe_buf_try_steal looks for.
	unsigned int buf_flag = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	ssize_t ret;

	if (!pipe)
		return -EBADF;
	pipe_clear_nowait(file);
	pipe_lock(pipe);
	// Waits for the first free slot only. Once the pipe is full, iter_to_pipe stops and the caller
	// gets a short count.
	ret = wait_for_space(pipe, flags);
	if (!ret)
		ret = iter_to_pipe(iter, pipe, buf_flag);
	pipe_unlock(pipe);
	if (ret > 0) {
		wakeup_pipe_readers(pipe);
		fsnotify_modify(file);
	}
	return ret;
}

/* ---- System calls ---- */

long sys_vmsplice(struct pt_regs *regs)
{
	int fd = (int)regs->gpr[3];
	auto *uiov = (const struct iovec __user *)regs->gpr[4];
	auto nr_segs = (unsigned int)regs->gpr[5];
	auto flags = (unsigned int)regs->gpr[6];
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t error;
	int type;

	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	// Data flows into a pipe its caller may write, else out of one it may read.
	if (fd_file(f)->f_mode & FMODE_WRITE)
		type = ITER_SOURCE;
	else if (fd_file(f)->f_mode & FMODE_READ)
		type = ITER_DEST;
	else {
		error = -EBADF;
		goto out_fdput;
	}
	error = import_iovec(type, uiov, nr_segs, ARRAY_SIZE(iovstack), &iov, &iter);
	if (error < 0)
		goto out_fdput;
	if (!iov_iter_count(&iter))
		error = 0;
	else if (type == ITER_SOURCE)
		error = vmsplice_to_pipe(fd_file(f), &iter, flags);
	else
		error = vmsplice_to_user(fd_file(f), &iter, flags);
	// import_iovec uses the stack array when the segments fit and allocates one otherwise; only an
	// allocated one is freed.
	if (iov != iovstack)
		kfree(iov);
out_fdput:
	fdput(f);
	return error;
}

static long __do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out,
			size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in, true);
	struct pipe_inode_info *opipe = get_pipe_info(out, true);
	// do_splice works on kernel copies of the offsets. A pointer left null tells it to use the
	// file's own position.
	loff_t offset, *__off_in = nullptr, *__off_out = nullptr;
	long ret;

	if (ipipe && off_in)
		return -ESPIPE;
	if (opipe && off_out)
		return -ESPIPE;
	if (ipipe)
		pipe_clear_nowait(in);
	if (opipe)
		pipe_clear_nowait(out);
	if (off_out) {
		if (copy_from_user(&offset, off_out, sizeof(loff_t)))
			return -EFAULT;
		__off_out = &offset;
	}
	loff_t offset_in;
	if (off_in) {
		if (copy_from_user(&offset_in, off_in, sizeof(loff_t)))
			return -EFAULT;
		__off_in = &offset_in;
	}
	ret = do_splice(in, __off_in, out, __off_out, len, flags);
	if (ret < 0)
		return ret;
	// The data has moved by this point, so a failed copy back returns -EFAULT in place of the byte
	// count.
	if (__off_out && copy_to_user(off_out, __off_out, sizeof(loff_t)))
		return -EFAULT;
	if (__off_in && copy_to_user(off_in, __off_in, sizeof(loff_t)))
		return -EFAULT;
	return ret;
}

long sys_splice(struct pt_regs *regs)
{
	auto fd_in = (unsigned int)regs->gpr[3];
	auto *off_in = (loff_t __user *)regs->gpr[4];
	auto fd_out = (unsigned int)regs->gpr[5];
	auto *off_out = (loff_t __user *)regs->gpr[6];
	auto len = (size_t)regs->gpr[7];
	auto flags = (unsigned int)regs->gpr[8];
	long error;

	// Nothing asked, nothing checked.
	if (unlikely(!len))
		return 0;
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	// Covers a bad descriptor at either end. The nesting makes sure that the input is put back
	// even if the output cannot be found.
	error = -EBADF;
	struct fd in = fdget(fd_in);
	if (!fd_empty(in)) {
		struct fd out = fdget(fd_out);
		if (!fd_empty(out)) {
			error = __do_splice(fd_file(in), off_in, fd_file(out), off_out, len, flags);
			fdput(out);
		}
		fdput(in);
	}
	return error;
}

long sys_tee(struct pt_regs *regs)
{
	auto fdin = (unsigned int)regs->gpr[3];
	auto fdout = (unsigned int)regs->gpr[4];
	auto len = (size_t)regs->gpr[5];
	auto flags = (unsigned int)regs->gpr[6];
	long error;

	// Flags come before the length here, so a zero length with unknown flags gives -EINVAL, while
	// sys_splice returns 0 for it.
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	if (unlikely(!len))
		return 0;
	error = -EBADF;
	struct fd in = fdget(fdin);
	if (!fd_empty(in)) {
		struct fd out = fdget(fdout);
		if (!fd_empty(out)) {
			error = do_tee(fd_file(in), fd_file(out), len, flags);
			fdput(out);
		}
		fdput(in);
	}
	return error;
}
