// Flip buffers: received characters travel from the driver (often in its
// interrupt handler) through a per-port chain of buffers to the line
// discipline, which a work item feeds in process context. One writer and
// one reader: the writer publishes through commit and next with release
// ordering, the reader loads them with acquire ordering.
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_port.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <arch/barrier.h>

// Queues received bytes for the line discipline. The insert functions get room at the tail from
// tty_flip_request_room, copy, and advance used; a push publishes used as commit and queues
// tty_flip_work, which passes the bytes between read and commit to the port's client and frees
// drained buffers. In a buffer, read stays at or behind commit, and commit at or behind used. The
// buf->lock mutex serialises the consuming side, while inserting callers must exclude each other.
// tty_flip_init has to run before anything else.
#define MIN_TTYB_SIZE 256

// The priority count goes up before the wait for the mutex, so a running tty_flip_work notices it
// between two chunks and gives way.
void tty_buffer_lock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	// Judged while the lock is held, as head may move afterwards. The worker may have left early
	// because of the priority count, so remaining data needs it queued again.
	bool restart = buf->head->commit != buf->head->read;

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

unsigned int tty_buffer_space_avail(struct tty_port *port)
{
	// The difference can be negative, because tty_flip_alloc compares before it adds the new
	// buffer; that case counts as no space.
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return space > 0 ? (unsigned int)space : 0;
}

static void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
	p->used = 0;
	p->size = (int)size;
	p->next = nullptr;
	p->commit = 0;
	p->lookahead = 0;
	p->read = 0;
	p->has_flags = true;
}

// Takes no lock, so neither an insert nor the work item may be active on the port.
void tty_flip_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;
	struct llist_node *llist;
	unsigned int freed = 0;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += (unsigned int)p->size;
		// The sentinel is embedded in the port and has size 0; it was not allocated and must not
		// be passed to kfree.
		if (p->size > 0)
			kfree(p);
	}
	// Buffers on the free list were taken off mem_used when they were put there, so they do not
	// add to freed.
	llist = llist_del_all(&buf->free);
	while (llist) {
		p = container_of(llist, struct tty_buffer, free);
		llist = llist->next;
		kfree(p);
	}
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;

	int still_used = atomic_xchg(&buf->mem_used, 0);
	WARN(still_used != (int)freed, "we still have not freed %d bytes!", still_used - (int)freed);
}

// Small buffers come from the port's free list; the rest from the
// allocator, atomically and silently, as the receive path may not sleep.
static struct tty_buffer *tty_flip_alloc(struct tty_port *port, size_t size)
{
	struct llist_node *free;
	struct tty_buffer *p;

	size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
	if (size <= MIN_TTYB_SIZE) {
		free = llist_del_first(&port->buf.free);
		if (free) {
			p = container_of(free, struct tty_buffer, free);
			goto found;
		}
	}
	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return nullptr;
	// The data area is twice the size: characters in one half and flags in the other, or
	// characters in both when has_flags is false.
	p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
	if (!p)
		return nullptr;
found:
	tty_buffer_reset(p, size);
	atomic_add((int)size, &port->buf.mem_used);
	return p;
}

static void tty_flip_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	// Small buffers are kept for reuse, larger ones go back to the allocator, and the sentinel
	// with size 0 is left alone.
	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	if (b->size > MIN_TTYB_SIZE)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

void tty_flip_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	// The reader never frees the last buffer: the writer may still be in it.
	while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
		tty_flip_free(port, buf->head);
		buf->head = next;
	}
	// Drops what is committed by moving read up to it. Bytes inserted but not yet pushed lie
	// beyond commit and survive the flush.
	buf->head->read = buf->head->commit;
	buf->head->lookahead = buf->head->read;
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

// Returns how many characters fit at the tail, adding a buffer if needed. With size 256 and used
// 200, a flagged buffer has 56 left and an unflagged one 512 - 200 = 312. The sentinel has 0 left,
// so the first request on a port allocates.
static int tty_flip_request_room(struct tty_port *port, size_t size, bool flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *n, *b = buf->tail;
	size_t left = (size_t)((b->has_flags ? 1 : 2) * b->size - b->used);
	// An unflagged buffer may already hold characters where flags would go, so it cannot be
	// converted and a new one is needed.
	bool change = !b->has_flags && flags;

	if (!change && left >= size)
		return (int)size;

	n = tty_flip_alloc(port, size);
	if (n) {
		n->has_flags = flags;
		buf->tail = n;
		// A reader that sees the new next must also see the old tail's final commit.
		smp_store_release(&b->commit, b->used);
		smp_store_release(&b->next, n);
		return (int)size;
	}
	// Without a new buffer the caller can still use the rest of the old one, unless it needs flags
	// that buffer cannot hold.
	return change ? 0 : (int)left;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return tty_flip_request_room(port, size, true);
}

// With mutable_flags there is one flag for each character; otherwise flags[0] stands for all of
// them. Returns the number stored, which is less than size when memory or the limit runs out.
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
				      size_t size)
{
	bool need_flags = mutable_flags || flags[0] != TTY_NORMAL;
	size_t copied = 0;

	do {
		size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
		int space = tty_flip_request_room(port, goal, need_flags);
		struct tty_buffer *tb = port->buf.tail;

		if (space <= 0)
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
		if (mutable_flags) {
			memcpy(flag_buf_ptr(tb, tb->used), flags, (size_t)space);
			flags += space;
		} else if (tb->has_flags) {
			memset(flag_buf_ptr(tb, tb->used), flags[0], (size_t)space);
		} else {
			// The request above switches to a flagged buffer whenever a flag is needed.
			WARN_ON_ONCE(need_flags);
		}
		tb->used += space;
		copied += (size_t)space;
		chars += space;
	} while (copied < size);
	return copied;
}

// Reserves room that the caller fills itself. The bytes are counted in used at once but stay
// hidden from the reader until a push, so they must be written before it.
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size)
{
	int space = tty_flip_request_room(port, size, false);

	if (space > 0) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (tb->has_flags)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, (size_t)space);
		tb->used += space;
	}
	return space > 0 ? (size_t)space : 0;
}

// Shows the client what it has not taken yet, so it can act on special
// characters before the data itself is accepted.
static void tty_flip_lookahead(struct tty_port *port, struct tty_buffer *head)
{
	// Starts past what was shown earlier or already consumed, so the client does not see a
	// character twice in advance.
	head->lookahead = head->lookahead > head->read ? head->lookahead : head->read;
	while (head) {
		struct tty_buffer *next = smp_load_acquire(&head->next);
		int count = smp_load_acquire(&head->commit) - head->lookahead;

		if (count > 0) {
			u8 *p = char_buf_ptr(head, head->lookahead);
			u8 *f = head->has_flags ? flag_buf_ptr(head, head->lookahead) : nullptr;
			if (port->client_ops->lookahead_buf)
				port->client_ops->lookahead_buf(port, p, f, (size_t)count);
		}
		head->lookahead += count > 0 ? count : 0;
		head = next;
	}
}

static size_t receive_buf(struct tty_port *port, struct tty_buffer *head, size_t count)
{
	u8 *p = char_buf_ptr(head, head->read);
	const u8 *f = head->has_flags ? flag_buf_ptr(head, head->read) : nullptr;
	size_t n = port->client_ops->receive_buf(port, p, f, count);

	// Consumed input (a password, say) must not linger in memory.
	if (n > 0)
		memset(p, 0, n);
	return n;
}

static void tty_flip_work(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	mutex_lock(&buf->lock);
	for (;;) {
		struct tty_buffer *head = buf->head;

		if (atomic_read(&buf->priority))
			break;
		// Next is loaded before commit. A non-null next guarantees that the old buffer's final
		// commit is visible, so a count of zero then means it is drained and can be freed.
		struct tty_buffer *next = smp_load_acquire(&head->next);
		int count = smp_load_acquire(&head->commit) - head->read;
		if (!count) {
			if (!next)
				break;
			buf->head = next;
			tty_flip_free(port, head);
			continue;
		}
		size_t rcvd = receive_buf(port, head, (size_t)count);
		head->read += (int)rcvd;
		if (rcvd < (size_t)count)
			tty_flip_lookahead(port, head);
		// The client took nothing, so looping would spin. Delivery resumes with the next push or
		// with tty_flip_restart_work.
		if (!rcvd)
			break;
		if (need_resched())
			cond_resched();
	}
	mutex_unlock(&buf->lock);
}

static inline void tty_flip_buffer_commit(struct tty_buffer *tail) { smp_store_release(&tail->commit, tail->used); }

void tty_flip_buffer_push(struct tty_port *port)
{
	tty_flip_buffer_commit(port->buf.tail);
	queue_work(system_unbound_wq, &port->buf.work);
}

// For callers without their own exclusion: port->lock covers both insert and commit, so bytes of
// two callers do not mix in the tail.
size_t tty_insert_and_push(struct tty_port *port, const u8 *chars, size_t size)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	size_t n = tty_insert_flip_string(port, chars, size);
	if (n)
		tty_flip_buffer_commit(port->buf.tail);
	spin_unlock_irqrestore(&port->lock, flags);
	queue_work(system_unbound_wq, &port->buf.work);
	return n;
}

void tty_flip_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, tty_flip_work);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

// The limit must allow at least one smallest buffer. Buffers already queued beyond a lowered limit
// stay.
int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < MIN_TTYB_SIZE)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

void tty_flip_restart_work(struct tty_port *port) { queue_work(system_unbound_wq, &port->buf.work); }

bool tty_flip_cancel_work(struct tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_flip_flush_work(struct tty_port *port) { flush_work(&port->buf.work); }
