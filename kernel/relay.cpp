// Relay channels: per-processor rings of sub-buffers that kernel code fills
// without locks and user space drains through a file (read, poll, splice,
// or one mapping of the whole ring). The ring's pages are allocated one by one and
// mapped contiguously, so a record never straddles discontiguous memory.
// Readers are woken through interrupt-context work: a writer may run in the
// scheduler, where a direct wake-up could deadlock.
#include <zelvo/relay.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu.h>
#include <zelvo/pfn.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>
#include <arch/pgtable.h>

// A writer fills the current sub-buffer and calls relay_switch_subbuf when a record no longer
// fits; that closes it, notes its unused tail as padding and wakes readers. Position is kept as
// two free-running counts, subbufs_produced and subbufs_consumed, whose remainder by n_subbufs is
// the index in the ring. Read and splice advance the consumed side and step over padding. A buffer
// lives until its last reference goes, be it the channel's, an open file's or a pipe segment's,
// and itself holds a reference on the channel. The mutex guards the channel list and the opening
// and closing of channels.
static LIST_HEAD(relay_channels);
static DEFINE_MUTEX(relay_channels_mutex);

// A buffer whose padding array would not fit a sane allocation.
#define RELAY_MAX_SUBBUFS 0x200000UL

// The per-processor area holds only pointers; this returns the address of one, so callers can both
// read and replace it.
static struct relay_buf **relay_cpu_slot(struct relay_chan *chan, unsigned int cpu)
{
	return per_cpu_ptr(chan->buf, cpu);
}

/* ---- the data area ------------------------------------------------------- */

static void *relay_alloc_buf(struct relay_buf *buf, size_t *size)
{
	// Exact because relay_open has already rounded alloc_size up to whole pages.
	unsigned int n_pages = (unsigned int)(*size >> PAGE_SHIFT);
	void *mem;

	buf->page_array = (struct page **)kcalloc(n_pages, sizeof(struct page *), GFP_KERNEL);
	if (!buf->page_array)
		return nullptr;
	for (unsigned int i = 0; i < n_pages; i++) {
		buf->page_array[i] = alloc_page(GFP_KERNEL);
		if (!buf->page_array[i]) {
			// Page i itself failed, so freeing starts at i - 1: a failure at 3 frees 2, 1 and 0.
			while (i--)
				__free_page(buf->page_array[i]);
			goto free_array;
		}
		// The back pointer lets the pipe callbacks, which see only a page, find the buffer and its
		// reference count.
		buf->page_array[i]->private_ = (unsigned long)buf;
	}
	mem = vmap(buf->page_array, n_pages, VMAP_F_MAP, PAGE_KERNEL);
	if (!mem) {
		for (unsigned int i = 0; i < n_pages; i++)
			__free_page(buf->page_array[i]);
		goto free_array;
	}
	memset(mem, 0, *size);
	// Set only on success; relay_buf_release and relay_buf_fault use it as the length of
	// page_array.
	buf->page_count = n_pages;
	return mem;
free_array:
	kfree(buf->page_array);
	buf->page_array = nullptr;
	return nullptr;
}

// Runs once the channel's own reference and those of all its buffers are gone, so the slots
// outlive every buffer that clears one.
static void relay_chan_release(struct kref *kref)
{
	struct relay_chan *chan = container_of(kref, struct relay_chan, kref);

	free_percpu(chan->buf);
	kfree(chan);
}

static void relay_buf_release(struct kref *kref)
{
	struct relay_buf *buf = container_of(kref, struct relay_buf, kref);
	struct relay_chan *chan = buf->chan;

	// The mapping goes before the pages under it are given back.
	vunmap(buf->start);
	for (unsigned int i = 0; i < buf->page_count; i++)
		__free_page(buf->page_array[i]);
	kfree(buf->page_array);
	*relay_cpu_slot(chan, buf->cpu) = nullptr;
	kfree(buf->padding);
	kfree(buf);
	// Comes last: the slot cleared above belongs to the channel, which this put may free.
	kref_put(&chan->kref, relay_chan_release);
}

static void wakeup_readers(struct irq_work *work)
{
	struct relay_buf *buf = container_of(work, struct relay_buf, wakeup_work);

	wake_up_interruptible(&buf->read_wait);
}

/* ---- sub-buffers ---------------------------------------------------------- */

int relay_buf_full(struct relay_buf *buf)
{
	// Unsigned subtraction keeps this right when the counts wrap. With 4 sub-buffers, 9 produced
	// and 5 consumed leave 4 unread, which is full.
	return buf->subbufs_produced - buf->subbufs_consumed >= buf->chan->n_subbufs;
}

static int relay_subbuf_start(struct relay_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding)
{
	// Without a callback a full ring refuses new data and keeps the unread. A callback that
	// returns non-zero on a full ring lets the writer overwrite the oldest.
	if (!buf->chan->cb->subbuf_start)
		return !relay_buf_full(buf);
	return buf->chan->cb->subbuf_start(buf, subbuf, prev_subbuf, prev_padding);
}

// With init set it also builds the wait queue, reference count and wake-up work; otherwise it
// keeps them, since readers may hold the buffer, and waits for a wake-up still in flight.
static void __relay_reset(struct relay_buf *buf, bool init)
{
	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		init_irq_work(&buf->wakeup_work, wakeup_readers);
	} else {
		irq_work_sync(&buf->wakeup_work);
	}
	buf->subbufs_produced = 0;
	buf->subbufs_consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->data = buf->start;
	buf->offset = 0;
	for (size_t i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;
	// Lets the client write a header into the first sub-buffer; the result is ignored, as an empty
	// ring cannot be full. It comes after offset is cleared so that space it reserves is kept.
	if (buf->chan->cb->subbuf_start)
		buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

// Closes the current sub-buffer and opens the next for a record of length bytes. Returns length if
// it will fit, or 0 if the record must be dropped. It takes no lock, so the caller must keep other
// writers of this buffer out.
size_t relay_switch_subbuf(struct relay_buf *buf, size_t length)
{
	struct relay_chan *chan = buf->chan;
	size_t old_subbuf, new_subbuf;
	void *old, *fresh;

	if (length > chan->subbuf_size)
		goto toobig;
	// An offset of subbuf_size + 1 means an earlier switch was refused. The old sub-buffer has
	// been counted by then, so a retry only asks again for the next one.
	if (buf->offset != chan->subbuf_size + 1) {
		buf->prev_padding = chan->subbuf_size - buf->offset;
		old_subbuf = buf->subbufs_produced % chan->n_subbufs;
		buf->padding[old_subbuf] = buf->prev_padding;
		buf->subbufs_produced++;
		// Only data counts towards the file size: closing a 4096-byte sub-buffer at offset 4000
		// records 96 bytes of padding and adds 4000. Before a file exists the sum is kept in
		// early_bytes for relay_late_setup_files.
		if (buf->dentry)
			d_inode(buf->dentry)->i_size += (loff_t)(chan->subbuf_size - buf->padding[old_subbuf]);
		else
			buf->early_bytes += chan->subbuf_size - buf->padding[old_subbuf];
		// Orders the new count before the look at the wait queue; otherwise the writer could see
		// no sleeper while the reader still sees the old count and goes to sleep.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (waitqueue_active(&buf->read_wait))
			irq_work_queue(&buf->wakeup_work);
	}
	old = buf->data;
	new_subbuf = buf->subbufs_produced % chan->n_subbufs;
	fresh = (char *)buf->start + new_subbuf * chan->subbuf_size;
	// Cleared before the callback, which may raise it to reserve a header in the new sub-buffer.
	buf->offset = 0;
	if (!relay_subbuf_start(buf, fresh, old, buf->prev_padding)) {
		// buf->data stays on the old sub-buffer, so the unread one at the new index is not
		// touched.
		buf->offset = chan->subbuf_size + 1;
		return 0;
	}
	buf->data = fresh;
	buf->padding[new_subbuf] = 0;
	// Checked again because a header may have taken room: a record of exactly subbuf_size passes
	// the first test but not this one.
	if (length + buf->offset > chan->subbuf_size)
		goto toobig;
	return length;
toobig:
	// Remembered only for the warning relay_close prints; a later oversized record replaces it.
	chan->last_toobig = length;
	return 0;
}

void relay_subbufs_consumed(struct relay_chan *chan, unsigned int cpu, size_t consumed)
{
	struct relay_buf *buf;

	// This machine has one processor, so any other number is ignored, as are a null channel and a
	// count larger than the ring.
	if (!chan || cpu != 0)
		return;
	buf = *relay_cpu_slot(chan, cpu);
	if (!buf || consumed > chan->n_subbufs)
		return;
	// Consumed never passes produced: with 7 produced and 5 consumed, reporting 3 gives 7, not 8.
	if (consumed > buf->subbufs_produced - buf->subbufs_consumed)
		buf->subbufs_consumed = buf->subbufs_produced;
	else
		buf->subbufs_consumed += consumed;
}

/* ---- opening and closing -------------------------------------------------- */

static struct dentry *relay_create_buf_file(struct relay_chan *chan, struct relay_buf *buf, unsigned int cpu)
{
	char name[RELAY_NAME_MAX + 1];
	struct dentry *dentry;

	snprintf(name, sizeof(name), "%s%u", chan->base_filename, cpu);
	// The callback may set is_global through the last argument, so callers must look at the flag
	// after this call. An error pointer becomes null, leaving callers one failure value to test.
	dentry = chan->cb->create_buf_file(name, chan->parent, 0400, buf, &chan->is_global);
	return IS_ERR(dentry) ? nullptr : dentry;
}

static struct relay_buf *relay_open_buf(struct relay_chan *chan, unsigned int cpu)
{
	struct relay_buf *buf;
	struct dentry *dentry;

	// Once the callback has chosen one buffer for the channel, further processors share the first
	// instead of allocating.
	if (chan->is_global)
		return *relay_cpu_slot(chan, 0);
	if (chan->n_subbufs > RELAY_MAX_SUBBUFS)
		return nullptr;
	buf = (struct relay_buf *)kzalloc(sizeof(*buf), GFP_KERNEL);
	if (!buf)
		return nullptr;
	buf->padding = (size_t *)kcalloc(chan->n_subbufs, sizeof(size_t), GFP_KERNEL);
	if (!buf->padding)
		goto free_buf;
	buf->start = relay_alloc_buf(buf, &chan->alloc_size);
	if (!buf->start)
		goto free_buf;
	buf->chan = chan;
	// Taken before the first step that can fail into free_area, because relay_buf_release gives it
	// back.
	kref_get(&chan->kref);

	if (chan->has_base_filename) {
		dentry = relay_create_buf_file(chan, buf, cpu);
		if (!dentry)
			goto free_area;
		buf->dentry = dentry;
		d_inode(dentry)->i_size = 0;
	} else {
		// Only to learn whether the user wants one buffer for all processors.
		dentry = chan->cb->create_buf_file(nullptr, nullptr, 0400, buf, &chan->is_global);
		if (IS_ERR(dentry))
			goto free_area;
	}
	// The file may already exist here, but the channel is not yet in the list and relay_open has
	// not returned it to a writer.
	buf->cpu = cpu;
	__relay_reset(buf, true);
	if (chan->is_global) {
		*relay_cpu_slot(chan, 0) = buf;
		buf->cpu = 0;
	}
	return buf;

free_area:
	// The release drops the channel reference taken above.
	kref_init(&buf->kref);
	kref_put(&buf->kref, relay_buf_release);
	return nullptr;
free_buf:
	// Either pointer may still be null or unused, but the channel reference has not been taken, so
	// plain frees are enough.
	kfree(buf->padding);
	kfree(buf);
	return nullptr;
}

static void relay_close_buf(struct relay_buf *buf)
{
	// From here poll reports an error. The pending wake-up is waited for before the reference is
	// dropped, since it uses the buffer. Open files and pipe segments can keep the memory beyond
	// this call.
	buf->finalized = 1;
	irq_work_sync(&buf->wakeup_work);
	buf->chan->cb->remove_buf_file(buf->dentry);
	kref_put(&buf->kref, relay_buf_release);
}

// Returns null on any failure, having undone the rest. Without a base filename the channel buffers
// data at once and gets its files later through relay_late_setup_files.
struct relay_chan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
			      size_t n_subbufs, const struct relay_callbacks *cb, void *private_data)
{
	struct relay_chan *chan;
	struct relay_buf *buf;
	unsigned int cpu;

	// Keeps subbuf_size * n_subbufs within 32 bits without multiplying: 65536 by 65535 passes,
	// 65536 by 65536 does not. The zero tests come first and protect the division.
	if (!subbuf_size || !n_subbufs || subbuf_size > (size_t)0xffffffffUL / n_subbufs)
		return nullptr;
	if (!cb || !cb->create_buf_file || !cb->remove_buf_file)
		return nullptr;
	chan = (struct relay_chan *)kzalloc(sizeof(*chan), GFP_KERNEL);
	if (!chan)
		return nullptr;
	chan->buf = alloc_percpu(struct relay_buf *);
	if (!chan->buf) {
		kfree(chan);
		return nullptr;
	}
	chan->version = RELAYFS_CHANNEL_VERSION;
	chan->n_subbufs = n_subbufs;
	chan->subbuf_size = subbuf_size;
	// Rounds the ring up to whole pages: with 4096-byte pages, 3 sub-buffers of 3000 bytes need
	// 9000 and get 12288.
	chan->alloc_size = (subbuf_size * n_subbufs + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	chan->parent = parent;
	chan->private_data = private_data;
	if (base_filename) {
		chan->has_base_filename = 1;
		strscpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
	}
	chan->cb = cb;
	kref_init(&chan->kref);

	mutex_lock(&relay_channels_mutex);
	for_each_online_cpu(cpu) {
		buf = relay_open_buf(chan, cpu);
		if (!buf)
			goto free_bufs;
		*relay_cpu_slot(chan, cpu) = buf;
	}
	list_add(&chan->list, &relay_channels);
	mutex_unlock(&relay_channels_mutex);
	return chan;

// Closing a buffer drops its channel reference; the put after the loop drops the one from
// kref_init, which frees the channel.
free_bufs:
	for_each_possible_cpu(cpu) {
		if ((buf = *relay_cpu_slot(chan, cpu)))
			relay_close_buf(buf);
	}
	kref_put(&chan->kref, relay_chan_release);
	mutex_unlock(&relay_channels_mutex);
	return nullptr;
}

// Gives files to a channel opened without a name, once the file system is ready. A channel that
// has a name already gets -EEXIST.
int relay_late_setup_files(struct relay_chan *chan, const char *base_filename, struct dentry *parent)
{
	struct relay_buf *buf;
	struct dentry *dentry;
	unsigned long flags;
	unsigned int cpu;
	int err = 0;

	if (!chan || !base_filename)
		return -EINVAL;
	strscpy(chan->base_filename, base_filename, sizeof(chan->base_filename));

	mutex_lock(&relay_channels_mutex);
	if (chan->has_base_filename) {
		mutex_unlock(&relay_channels_mutex);
		return -EEXIST;
	}
	chan->has_base_filename = 1;
	chan->parent = parent;

	if (chan->is_global) {
		buf = *relay_cpu_slot(chan, 0);
		err = -EINVAL;
		if (!WARN_ON_ONCE(!buf)) {
			dentry = relay_create_buf_file(chan, buf, 0);
			if (dentry && chan->is_global) {
				buf->dentry = dentry;
				err = 0;
			}
		}
		mutex_unlock(&relay_channels_mutex);
		return err;
	}

	for_each_online_cpu(cpu) {
		buf = *relay_cpu_slot(chan, cpu);
		if (!buf) {
			WARN_ONCE(1, KERN_ERR "CPU has no buffer!\n");
			err = -EINVAL;
			break;
		}
		dentry = relay_create_buf_file(chan, buf, cpu);
		if (!dentry) {
			err = -EINVAL;
			break;
		}
		// With interrupts off, a writer in an interrupt cannot switch between the two stores; it
		// would add to i_size, and that amount would then be overwritten by early_bytes.
		local_irq_save(flags);
		buf->dentry = dentry;
		d_inode(dentry)->i_size = (loff_t)buf->early_bytes;
		local_irq_restore(flags);
	}
	mutex_unlock(&relay_channels_mutex);
	return err;
}

void relay_close(struct relay_chan *chan)
{
	struct relay_buf *buf;
	unsigned int cpu;

	if (!chan)
		return;
	mutex_lock(&relay_channels_mutex);
	// A shared buffer is closed once through slot 0; going through the slots could drop its
	// reference more than once.
	if (chan->is_global && (buf = *relay_cpu_slot(chan, 0))) {
		relay_close_buf(buf);
	} else {
		for_each_possible_cpu(cpu)
			if ((buf = *relay_cpu_slot(chan, cpu)))
				relay_close_buf(buf);
	}
	if (chan->last_toobig)
		pr_warn("relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
			(ssize_t)chan->last_toobig, (ssize_t)chan->subbuf_size);
	list_del(&chan->list);
	kref_put(&chan->kref, relay_chan_release);
	mutex_unlock(&relay_channels_mutex);
}

// Makes partly filled sub-buffers readable by closing them early. The length of 0 asks for no
// room, so the result says nothing. An empty sub-buffer is closed too, with all of it padding.
void relay_flush(struct relay_chan *chan)
{
	struct relay_buf *buf;
	unsigned int cpu;

	if (!chan)
		return;
	if (chan->is_global && (buf = *relay_cpu_slot(chan, 0))) {
		relay_switch_subbuf(buf, 0);
		return;
	}
	mutex_lock(&relay_channels_mutex);
	for_each_possible_cpu(cpu)
		if ((buf = *relay_cpu_slot(chan, cpu)))
			relay_switch_subbuf(buf, 0);
	mutex_unlock(&relay_channels_mutex);
}

// Throws away unread data and starts every buffer afresh. It does not stop writers or readers, so
// the caller must.
void relay_reset(struct relay_chan *chan)
{
	struct relay_buf *buf;
	unsigned int cpu;

	if (!chan)
		return;
	if (chan->is_global && (buf = *relay_cpu_slot(chan, 0))) {
		__relay_reset(buf, false);
		return;
	}
	mutex_lock(&relay_channels_mutex);
	for_each_online_cpu(cpu)
		if ((buf = *relay_cpu_slot(chan, cpu)))
			__relay_reset(buf, false);
	mutex_unlock(&relay_channels_mutex);
}

/* ---- the buffer file ------------------------------------------------------ */

static int relay_file_open(struct inode *inode, struct file *filp)
{
	// The create_buf_file callback is given the buffer and must leave it in the inode's private
	// pointer for this to work.
	struct relay_buf *buf = (struct relay_buf *)inode->i_fs_private;

	// Keeps the buffer readable after relay_close until this file is released.
	kref_get(&buf->kref);
	filp->private_data = buf;
	return nonseekable_open(inode, filp);
}

static int relay_file_release(struct inode *, struct file *filp)
{
	kref_put(&((struct relay_buf *)filp->private_data)->kref, relay_buf_release);
	return 0;
}

// Bytes consumed by a read at read_pos; a sub-buffer is done when its data
// and padding are used up, unless the writer is still in it.
static void relay_file_read_consume(struct relay_buf *buf, size_t read_pos, size_t bytes_consumed)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs, read_subbuf;

	// The reader has caught up with the writer inside the current sub-buffer, so there is nothing
	// to retire.
	if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
		return;
	// The new bytes cannot belong to the same sub-buffer, so the earlier one is finished first.
	if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
	buf->bytes_consumed += bytes_consumed;
	// relay_file_read_avail passes position 0 with no bytes to retire what is already used up; the
	// index then comes from the consumed count.
	read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
	// With 4096-byte sub-buffers and 96 bytes of padding, the 4000th byte read completes the sum
	// and retires the sub-buffer.
	if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
		// Filled to the last byte but not yet switched: it is not counted as produced, so it
		// cannot be consumed yet.
		if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
			return;
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
}

static int relay_file_read_avail(struct relay_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	size_t produced = buf->subbufs_produced, consumed;

	relay_file_read_consume(buf, 0, 0);
	consumed = buf->subbufs_consumed;
	// The writer was refused and sits outside any sub-buffer, so whole unread sub-buffers are all
	// there is to read.
	if (buf->offset > subbuf_size)
		return produced != consumed;
	// Lapped by the writer: resume at the oldest sub-buffer still intact.
	if (produced - consumed >= n_subbufs) {
		// With 4 sub-buffers, 10 produced and 5 consumed, the writer is in number 10 and has
		// overwritten up to 6, so reading resumes at 7.
		consumed = produced - n_subbufs + 1;
		buf->subbufs_consumed = consumed;
		buf->bytes_consumed = 0;
	}
	produced = (produced % n_subbufs) * subbuf_size + buf->offset;
	consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	// The writer has wrapped to a lower address; adding one ring length makes the two positions
	// comparable.
	if (consumed > produced)
		produced += n_subbufs * subbuf_size;
	// Equal positions mean either empty or exactly full. It is full when the writer stands at the
	// end of its sub-buffer with others still unread behind it.
	if (consumed == produced)
		return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
	return 1;
}

static size_t relay_file_read_start_pos(struct relay_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	size_t consumed = buf->subbufs_consumed % n_subbufs;
	size_t read_pos = (consumed * subbuf_size + buf->bytes_consumed) % (n_subbufs * subbuf_size);
	size_t read_subbuf = read_pos / subbuf_size;
	size_t padding_start = (read_subbuf + 1) * subbuf_size - buf->padding[read_subbuf];
	size_t padding_end = (read_subbuf + 1) * subbuf_size;

	// A position inside padding moves to the next sub-buffer, wrapping at the end. With 4 of 4096
	// bytes and 96 of padding in the last, position 16288 becomes 0.
	if (read_pos >= padding_start && read_pos < padding_end) {
		read_subbuf = (read_subbuf + 1) % n_subbufs;
		read_pos = read_subbuf * subbuf_size;
	}
	return read_pos;
}

static size_t relay_file_read_subbuf_avail(size_t read_pos, struct relay_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	// Taken from buf->data rather than the produced count, because after a refused switch the
	// writer is still on the old sub-buffer. The offset is then subbuf_size + 1 and is cut back to
	// the size.
	size_t write_subbuf = (size_t)((char *)buf->data - (char *)buf->start) / subbuf_size;
	size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
	size_t read_subbuf = read_pos / subbuf_size, read_offset = read_pos % subbuf_size;
	size_t padding = buf->padding[read_subbuf];

	if (read_subbuf == write_subbuf)
		return read_offset + padding < write_offset ? write_offset - (read_offset + padding) : 0;
	return subbuf_size - padding - read_offset;
}

static size_t relay_file_read_end_pos(struct relay_buf *buf, size_t read_pos, size_t count)
{
	size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf = read_pos / subbuf_size, end_pos;

	// A read that ends at the last data byte moves past the padding as well, and the end of the
	// ring becomes 0. The result serves the file position, which splice starts from; read works
	// from the consumed counts.
	if (read_pos % subbuf_size + count + buf->padding[read_subbuf] == subbuf_size)
		end_pos = (read_subbuf + 1) * subbuf_size;
	else
		end_pos = read_pos + count;
	return end_pos >= subbuf_size * n_subbufs ? 0 : end_pos;
}

static ssize_t relay_file_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct relay_buf *buf = (struct relay_buf *)filp->private_data;
	size_t read_start, avail;
	ssize_t written = 0;

	if (!count)
		return 0;
	// Serialises readers of the same file, since the consumed counts are updated in several steps.
	inode_lock(file_inode(filp));
	do {
		if (!relay_file_read_avail(buf))
			break;
		read_start = relay_file_read_start_pos(buf);
		avail = relay_file_read_subbuf_avail(read_start, buf);
		if (!avail)
			break;
		// A turn never crosses a sub-buffer, so padding is not copied; larger requests go round
		// again.
		if (avail > count)
			avail = count;
		if (copy_to_user(ubuf, (char *)buf->start + read_start, avail))
			break;
		relay_file_read_consume(buf, read_start, avail);
		*ppos = (loff_t)relay_file_read_end_pos(buf, read_start, avail);
		ubuf += avail;
		written += (ssize_t)avail;
		count -= avail;
	} while (count);
	inode_unlock(file_inode(filp));
	return written;
}

static __poll_t relay_file_poll(struct file *filp, poll_table *wait)
{
	struct relay_buf *buf = (struct relay_buf *)filp->private_data;

	if (buf->finalized)
		return EPOLLERR;
	if (filp->f_mode & FMODE_READ) {
		poll_wait(filp, &buf->read_wait, wait);
		// Only closed sub-buffers count as readable here, while read also hands out what is in the
		// one being filled. Pollers thus wake once per sub-buffer, not per record.
		if (buf->subbufs_produced != buf->subbufs_consumed)
			return EPOLLIN | EPOLLRDNORM;
	}
	return 0;
}

// Any fault at or beyond the buffer's end, however the mapping was placed
// in the file, is a bus error: there is no page of the buffer there.
static vm_fault_t relay_buf_fault(struct vm_fault *vmf)
{
	struct relay_buf *buf = (struct relay_buf *)vmf->area->private_data;
	unsigned long pgoff = vmf->page_offset;
	struct page *page;

	if (!buf)
		return FR_OOM;
	if (pgoff >= buf->page_count || ((u64)pgoff << PAGE_SHIFT) >= buf->chan->alloc_size)
		return FR_SIGBUS;
	page = buf->page_array[pgoff];
	if (!page)
		return FR_SIGBUS;
	// The mapping needs its own reference on the page, which is dropped when the page is unmapped.
	get_page(page);
	vmf->page = page;
	return 0;
}

static const struct vm_operations_struct relay_file_mmap_ops = {
	.fault = relay_buf_fault,
};

static int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct relay_buf *buf = (struct relay_buf *)filp->private_data;

	if (!buf)
		return -EBADF;
	// Only the whole ring can be mapped, and VM_DONTEXPAND below keeps that size from growing
	// later.
	if (vma->end - vma->start != buf->chan->alloc_size)
		return -EINVAL;
	vma->ops = &relay_file_mmap_ops;
	vma->vm_flags |= VM_DONTEXPAND;
	vma->private_data = buf;
	return 0;
}

/* ---- splicing ------------------------------------------------------------- */

static void relay_consume_bytes(struct relay_buf *rbuf, size_t bytes_consumed)
{
	// Splice's way of consuming. The counts passed in include padding, so they add up to
	// subbuf_size exactly when a sub-buffer is finished.
	rbuf->bytes_consumed += bytes_consumed;
	if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
		relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
		rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
	}
}

// Each segment in a pipe holds a reference on its buffer, so the pages stay
// while the pipe does, even after the channel is closed.
static void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *pbuf)
{
	struct relay_buf *rbuf = (struct relay_buf *)pbuf->page->private_;

	// Data counts as consumed only now, when the pipe lets go of the segment, so the writer is not
	// told of free space while the page is in use. It precedes the put, which may free rbuf.
	relay_consume_bytes(rbuf, pbuf->private_);
	kref_put(&rbuf->kref, relay_buf_release);
}

static bool relay_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *pbuf)
{
	kref_get(&((struct relay_buf *)pbuf->page->private_)->kref);
	return true;
}

static const struct pipe_buf_operations relay_pipe_buf_ops = {
	.release = relay_pipe_buf_release,
	.get = relay_pipe_buf_get,
};

// For segments that never got into the pipe: the reference is returned but nothing is consumed.
static void relay_page_release(struct splice_pipe_desc *spd, unsigned int i)
{
	kref_put(&((struct relay_buf *)spd->pages[i]->private_)->kref, relay_buf_release);
}

// One step: the pages from *ppos to the end of its sub-buffer's data, the
// last segment carrying the padding in its count. The result includes the
// padding when the step reached it; *nonpad_ret the data bytes alone.
static ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				   size_t *nonpad_ret)
{
	struct relay_buf *rbuf = (struct relay_buf *)in->private_data;
	size_t subbuf_size = rbuf->chan->subbuf_size;
	size_t read_start = (size_t)((u64)*ppos % rbuf->chan->alloc_size);
	size_t read_subbuf = read_start / subbuf_size;
	size_t padding = rbuf->padding[read_subbuf];
	size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
	// Despite the name this is the page count of the whole ring; pidx wraps by it.
	unsigned int subbuf_pages = (unsigned int)(rbuf->chan->alloc_size >> PAGE_SHIFT);
	unsigned int pidx = (unsigned int)(read_start / PAGE_SIZE) % subbuf_pages;
	unsigned int poff = (unsigned int)(read_start & ~PAGE_MASK);
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {pages, partial, 0, PIPE_DEF_BUFFERS, &relay_pipe_buf_ops,
				       relay_page_release};
	size_t total_len = 0;
	ssize_t ret;

	// Splice hands out closed sub-buffers only, since a page still being written would change
	// inside the pipe.
	if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
		return 0;
	if (len > subbuf_size - read_start % subbuf_size)
		len = subbuf_size - read_start % subbuf_size;
	unsigned int nr_pages = subbuf_pages < spd.nr_pages_max ? subbuf_pages : spd.nr_pages_max;
	while (spd.nr_pages < nr_pages && len) {
		size_t cur_pos = read_start + total_len;
		size_t this_len = len < PAGE_SIZE - poff ? len : PAGE_SIZE - poff;
		size_t this_end = cur_pos + this_len;
		size_t priv = this_len;
		bool last = this_end >= nonpad_end;

		// The data ends in this page. With 8192-byte sub-buffers, 1000 of padding and a start at
		// 4096, nonpad_end is 7192: the segment holds 3096 bytes and carries 4096 to be consumed.
		if (last) {
			this_len = nonpad_end - cur_pos;
			priv = this_len + padding;
		}
		spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
		spd.partial[spd.nr_pages] = {poff, (unsigned int)this_len, priv};
		// One reference per segment, given back by the pipe's release or by relay_page_release.
		kref_get(&rbuf->kref);
		spd.nr_pages++;
		len -= this_len;
		total_len += this_len;
		poff = 0;
		pidx = (pidx + 1) % subbuf_pages;
		if (last)
			break;
	}
	if (!spd.nr_pages)
		return 0;
	ret = splice_to_pipe(pipe, &spd);
	*nonpad_ret = ret > 0 ? (size_t)ret : 0;
	// The pipe took only part, so the padding has not been reached and must not be skipped.
	if (ret < 0 || (size_t)ret < total_len)
		return ret;
	// In the example above 3096 becomes 4096, so the position moves to 8192, the next sub-buffer.
	if (read_start + (size_t)ret == nonpad_end)
		ret += (ssize_t)padding;
	return ret;
}

static ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				      unsigned int flags)
{
	ssize_t spliced = 0, ret = 0;
	size_t nonpad_ret = 0;

	// Goes on until some data is spliced; a step that covers only padding moves the position but
	// adds nothing to spliced.
	while (len && !spliced) {
		ret = subbuf_splice_actor(in, ppos, pipe, len, &nonpad_ret);
		if (ret < 0)
			break;
		if (!ret) {
			if (flags & SPLICE_F_NONBLOCK)
				ret = -EAGAIN;
			break;
		}
		*ppos += ret;
		// Padding can make a step longer than the request, so the unsigned length is held at 0
		// instead of wrapping.
		len = (size_t)ret > len ? 0 : len - (size_t)ret;
		spliced += (ssize_t)nonpad_ret;
		nonpad_ret = 0;
	}
	// The caller is told data bytes only, though *ppos has also moved over padding; an error or
	// zero is reported only if nothing was spliced.
	return spliced ? spliced : ret;
}

const struct file_operations relay_file_operations = {
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};
