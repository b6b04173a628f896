// The receive side shared by datagram sockets: one buffer per receive,
// taken or peeked at (also at a peek offset) from a queue, with waiting,
// busy polling, freeing and dropping; their poll mask; and the copies
// between buffers and message iterators, plain, hashed, checksummed, and
// by attaching the sender's pages.
#include <net/datagram.h>
#include <net/busy_poll.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/uio.h>
#include <zelvo/mm.h>
#include <zelvo/poll.h>
#include <zelvo/wait.h>
#include <zelvo/timer.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/kernel.h>

// Takes buffers from a socket's queue and moves bytes between buffers and iterators. A receive
// scans the queue under its lock, may busy poll, and then sleeps until the tail differs from the
// one it saw; that tail, handed on through last, ties scanning and waiting together. A peeked
// buffer stays queued with one more reference, which its reader drops later. The copy functions
// share one walk over linear data, page fragments and fragment list, and differ in the step they
// pass to it, while the zero-copy path attaches pages as new fragments.
static inline struct wait_queue_head *datagram_waitq(struct sock *sk) { return &sk->sk_wq->wait; }

static inline bool connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

// Only data or an error is worth waking a reader for.
static int skb_recv_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	// A null key names no events, so it wakes the reader as well.
	if (key && !((unsigned long)key & (EPOLLIN | EPOLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// Returns 0 when the caller should scan the queue again and nonzero when it should give up with
// *err. A return of 1 with *err 0 is the receive shutdown: an end of data, not an error.
int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err, long *timeo_p,
				const struct sk_buff *skb)
{
	struct wait_queue_entry wait;
	int error;

	init_wait_entry(&wait, 0);
	// Set after init_wait_entry, which would otherwise overwrite it with its own wake function.
	wait.wake_fn = skb_recv_wake;
	// The task is queued and marked as sleeping before the conditions are tested, so a wake-up
	// that comes between a test and schedule_timeout is not lost. The exclusive wait avoids waking
	// all readers for one datagram.
	prepare_to_wait_exclusive(datagram_waitq(sk), &wait, TASK_INTERRUPTIBLE);

	error = sock_error(sk);
	if (error)
		goto out_err;
	// skb is the tail seen by the last scan, or the queue head itself if the queue was empty. A
	// different tail means the queue has changed since, and this is tested before the shutdown so
	// that new data is still picked up.
	if (READ_ONCE(queue->prev) != skb)
		goto out;
	if (READ_ONCE(sk->sk_shutdown) & SK_RCV_SHUTDOWN)
		goto out_noerr;
	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->skc_state == SK_ST_ESTABLISHED || sk->skc_state == SK_ST_LISTEN))
		goto out_err;
	if (signal_pending(current)) {
		// Without a timeout the call can be restarted after the signal. With one, a restart would
		// begin the full wait again, so -EINTR is returned.
		error = *timeo_p == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
		goto out_err;
	}
	*timeo_p = schedule_timeout(*timeo_p);
out:
	finish_wait(datagram_waitq(sk), &wait);
	return 0;
out_err:
	*err = error;
	finish_wait(datagram_waitq(sk), &wait);
	return error;
out_noerr:
	*err = 0;
	finish_wait(datagram_waitq(sk), &wait);
	return 1;
}

// A shared buffer is replaced by a clone on the queue before the flag changes.
static int skb_set_peeked(struct sk_buff *skb, struct sk_buff_head *queue, struct sk_buff **out)
{
	struct sk_buff *nskb;

	*out = skb;
	if (skb->peeked)
		return 0;
	// Another reader may hold this buffer, and its copy of the flag must not change under it.
	if (skb_shared(skb)) {
		nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return -ENOMEM;
		// The clone takes over the buffer's place by hand; the queue length stays right because
		// one goes in for one out. consume_skb then drops the queue's reference, and other holders
		// keep the old buffer.
		skb->prev->next = nskb;
		skb->next->prev = nskb;
		nskb->prev = skb->prev;
		nskb->next = skb->next;
		consume_skb(skb);
		skb = nskb;
		*out = skb;
	}
	skb->peeked = 1;
	return 0;
}

// The caller must hold queue->lock, as the list and the reference counts are changed here. Null
// with *err untouched means that no buffer fitted the request.
struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					  int *off, int *err, struct sk_buff **last)
{
	(void)sk;
	bool peek_at_off = false;
	struct sk_buff *skb;
	int _off = 0;

	// A negative offset means a plain peek at the first buffer.
	if (flags & MSG_PEEK && *off >= 0) {
		peek_at_off = true;
		_off = *off;
	}
	*last = queue->prev;
	for (skb = queue->next; skb != (struct sk_buff *)queue; skb = skb->next) {
		if (flags & MSG_PEEK) {
			// With offset 150 and buffers of 100 and 80 bytes, the first is passed, leaving 50,
			// and the second is returned with *off at 50. An empty buffer cannot be passed by its
			// length, so at offset 0 it is shown once and its peeked flag lets later peeks go past
			// it.
			if (peek_at_off && _off >= (int)skb->len && (_off || skb->peeked)) {
				_off -= (int)skb->len;
				continue;
			}
			if (!skb->len) {
				*err = skb_set_peeked(skb, queue, &skb);
				if (*err)
					return nullptr;
			}
			refcount_inc(&skb->users);
		} else {
			__skb_unlink(skb, queue);
		}
		*off = _off;
		return skb;
	}
	return nullptr;
}

struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					int *off, int *err, struct sk_buff **last)
{
	struct sk_buff *skb;
	unsigned long cpu_flags;
	// A pending socket error is reported ahead of queued data.
	int error = sock_error(sk);

	if (error)
		goto no_packet;
	do {
		spin_lock_irqsave(&queue->lock, cpu_flags);
		skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, last);
		spin_unlock_irqrestore(&queue->lock, cpu_flags);
		if (error)
			goto no_packet;
		if (skb)
			return skb;
		if (!sk_can_busy_loop(sk))
			break;
		// Polling may bring packets in; the scan is repeated if the tail has moved since.
		sk_busy_loop(sk, flags & MSG_DONTWAIT);
	} while (READ_ONCE(queue->prev) != *last);
	// The one result on which __skb_recv_datagram goes on to wait.
	error = -EAGAIN;
no_packet:
	*err = error;
	return nullptr;
}

struct sk_buff *__skb_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags, int *off,
				    int *err)
{
	struct sk_buff *skb, *last;
	// A timeout of 0 makes the loop below try once and return without sleeping.
	long timeo = flags & MSG_DONTWAIT ? 0 : READ_ONCE(sk->sk_rcvtimeo);

	do {
		skb = __skb_try_recv_datagram(sk, queue, flags, off, err, &last);
		if (skb)
			return skb;
		if (*err != -EAGAIN)
			break;
	} while (timeo && !__skb_wait_for_more_packets(sk, queue, err, &timeo, last));
	return nullptr;
}

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err)
{
	// Zero and not negative, so a peek goes past empty buffers that were already peeked at.
	int off = 0;

	return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags, &off, err);
}

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	kfree_skb(skb);
}

// Bytes leaving the front of the queue pull the peek offset back with them: 80 less 50 gives 30,
// while 30 less 50 stops at 0. A negative offset means the feature is off and is left alone.
static inline void sk_peek_offset_bwd(struct sock *sk, int len)
{
	int off = READ_ONCE(sk->sk_peek_off);

	if (off >= 0)
		WRITE_ONCE(sk->sk_peek_off, max(off - len, 0));
}

void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len)
{
	bool slow;

	// Gives up the reference unless it is the last one. The last holder detaches the buffer from
	// the socket's accounting, which is done under the socket lock.
	if (!refcount_dec_not_one(&skb->users)) {
		slow = __lock_sock_fast(sk);
		sk_peek_offset_bwd(sk, len);
		skb_orphan(skb);
		unlock_sock_fast(sk, slow);
		// The buffer goes outside the lock.
		__kfree_skb(skb);
		return;
	}
	sk_peek_offset_bwd(sk, len);
}

int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *queue, struct sk_buff *skb, unsigned int flags,
			void (*destructor)(struct sock *sk, struct sk_buff *skb))
{
	int err = 0;

	// Without MSG_PEEK the buffer has already left the queue, so it is just counted as dropped.
	// After a peek another reader may have taken it, which gives -ENOENT.
	if (flags & MSG_PEEK) {
		err = -ENOENT;
		spin_lock_bh(&queue->lock);
		// Unlinking clears next, so under the lock this tells whether the buffer is still queued.
		if (skb->next) {
			__skb_unlink(skb, queue);
			// This is the queue's reference; the count cannot reach 0 here because the caller
			// still holds its own.
			refcount_dec(&skb->users);
			if (destructor)
				destructor(sk, skb);
			err = 0;
		}
		spin_unlock_bh(&queue->lock);
	}
	atomic_inc(&sk->sk_drops);
	return err;
}

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);

	// The caller's reference goes even when the buffer was no longer queued.
	kfree_skb(skb);
	return err;
}

__poll_t datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	__poll_t mask = 0;
	u8 shutdown;

	// Registered before the state is read, so a change after the reads still wakes the poller.
	poll_wait(file, &sock->wq.wait, wait);

	if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
		mask |= EPOLLERR | (sock_flag(sk, SK_FLAG_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);
	shutdown = READ_ONCE(sk->sk_shutdown);
	// A shut down receive side counts as readable because a read returns at once.
	if (shutdown & SK_RCV_SHUTDOWN)
		mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
	if (shutdown == (SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN))
		mask |= EPOLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	if (connection_based(sk)) {
		if (sk->skc_state == SK_ST_CLOSE)
			mask |= EPOLLHUP;
		// While connecting, the socket is not reported as writable.
		if (sk->skc_state == SK_ST_SYN_SENT)
			return mask;
	}
	// Writable while less than half the send buffer is in use: with 200000 bytes, 99999 passes and
	// 100000 does not.
	if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf) / 2)
		mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
	else if (sk->sk_wq && sock_flag(sk, SK_FLAG_FASYNC))
		set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
	return mask;
}

/* ---- Copies ---- */

// Walks [offset, offset + len) of the buffer in byte order, giving each
// share to copy(address, n), which answers the bytes it moved; members of
// the fragment list are walked in turn. Returns the bytes not walked
// (0: all), or -1 when a copy came up short.
template <typename Copy>
static int datagram_walk(const struct sk_buff *skb, int offset, int len, Copy &&copy)
{
	// start and end bound the current piece in the buffer's own byte count. With 100 linear bytes
	// and a fragment of 200, offset 150 and len 60 skip the linear part; then n = 300 - 150 is cut
	// to 60, read from 50 bytes into the fragment.
	int start = (int)skb_headlen(skb), n;

	if ((n = start - offset) > 0) {
		n = min(n, len);
		if (copy(skb->data + offset, (size_t)n) != (size_t)n)
			return -1;
		if ((len -= n) == 0)
			return 0;
		offset += n;
	}
	const struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		const struct skb_frag *frag = &sh->frags[i];
		int end = start + (int)frag->len;

		WARN_ON(start > offset + len);
		if ((n = end - offset) > 0) {
			n = min(n, len);
			if (copy((u8 *)skb_frag_address(frag) + (offset - start), (size_t)n) != (size_t)n)
				return -1;
			if ((len -= n) == 0)
				return 0;
			offset += n;
		}
		start = end;
	}
	for (const struct sk_buff *list = sh->frag_list; list; list = list->next) {
		int end = start + (int)list->len;

		WARN_ON(start > offset + len);
		if ((n = end - offset) > 0) {
			n = min(n, len);
			// The offset is made relative to this member, which has its own linear part and
			// fragments. A nonzero answer, be it a short copy or missing bytes, ends the whole
			// walk.
			if (datagram_walk(list, offset - start, n, copy))
				return -1;
			if ((len -= n) == 0)
				return 0;
			offset += n;
		}
		start = end;
	}
	// Positive when the range reached past the end of the buffer.
	return len;
}

// A short copy with room left in the iterator, or when the caller counts
// any short copy as a fault, undoes what was copied.
template <typename Copy>
static int copy_to_iter_walk(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, bool fault_short,
			     Copy &&copy)
{
	// The room before and after gives the bytes really copied, even when the walk broke off in the
	// middle.
	size_t before = iov_iter_count(to);
	int left = datagram_walk(skb, offset, len, copy);

	if (left == 0)
		return 0;
	// A full iterator is a normal end for plain copies: 100 bytes into room for 60 leaves no room
	// and returns 0.
	if (left < 0 && !fault_short && !iov_iter_count(to))
		return 0;
	iov_iter_revert(to, before - iov_iter_count(to));
	return -EFAULT;
}

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
	return copy_to_iter_walk(skb, offset, to, len, false, [&](const void *from, size_t n) -> size_t {
		if (WARN_ON_ONCE(n > (size_t)INT_MAX))
			return 0;
		return _copy_to_iter(from, n, to);
	});
}

int skb_copy_and_hash_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, void *hash)
{
	// Here a full iterator is a fault too, because the hash has to cover the whole range.
	return copy_to_iter_walk(skb, offset, to, len, true, [&](const void *from, size_t n) -> size_t {
		return hash_and_copy_to_iter(from, n, hash, to);
	});
}

static int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
				      __wsum *csump)
{
	// The position goes along with the sum because in a 16-bit one's complement sum a byte at an
	// odd offset falls in the other half of its word.
	struct csum_progress cs = {*csump, (size_t)offset};
	int err = copy_to_iter_walk(skb, offset, to, len, true, [&](const void *from, size_t n) -> size_t {
		return csum_and_copy_to_iter(from, n, &cs, to);
	});

	*csump = cs.csum;
	return err;
}

int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg)
{
	int chunk = (int)skb->len - hlen;
	__wsum csum;

	if (!chunk)
		return 0;
	if ((int)iov_iter_count(&msg->msg_iter) < chunk) {
		// Only part fits: the whole sum is checked before anything is copied.
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		return skb_copy_datagram_msg(skb, hlen, msg, chunk) ? -EFAULT : 0;
	}
	// The header is summed but not copied; the payload is added while it is copied, so it is read
	// once.
	csum = __csum_partial(skb->data, hlen, skb->csum);
	if (skb_copy_and_csum_datagram(skb, hlen, &msg->msg_iter, chunk, &csum))
		return -EFAULT;
	// An intact datagram folds to 0. Otherwise the bytes have already been copied, so the iterator
	// is moved back as if nothing had been received.
	if (csum_fold(csum)) {
		iov_iter_revert(&msg->msg_iter, (size_t)chunk);
		return -EINVAL;
	}
	if (skb->ip_summed == CSUM_COMPLETE && !skb->csum_complete_sw)
		netdev_rx_csum_fault(nullptr, skb);
	return 0;
}

int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
	// The same walk in the other direction: the step writes into the buffer, hence the cast.
	// Unlike the copies out, a failure does not move the iterator back.
	int left = datagram_walk(skb, offset, len, [&](const void *to, size_t n) -> size_t {
		return _copy_from_iter((void *)to, n, from);
	});

	return left ? -EFAULT : 0;
}

#define ZEROCOPY_PAGES SKB_MAX_FRAGS

// Returns 0 once the length or the iterator runs out, and -EMSGSIZE when the fragment slots are
// used up first. Pages attached before a failure stay on the buffer.
int __zerocopy_sg_from_iter(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, struct iov_iter *from,
			    size_t length)
{
	(void)msg;
	int frag = skb_shinfo(skb)->nr_frags;

	while (length && iov_iter_count(from)) {
		struct page *last_head = nullptr;
		struct page *pages[ZEROCOPY_PAGES];
		int refs, n = 0;
		size_t start;
		ssize_t copied;
		unsigned long truesize;

		if (frag == SKB_MAX_FRAGS)
			return -EMSGSIZE;
		// Asks for no more pages than there are free slots. The pages come with references, which
		// the new fragments take over.
		copied = iov_iter_get_pages2(from, pages, length, (unsigned int)(SKB_MAX_FRAGS - frag), &start);
		if (copied < 0)
			return -EFAULT;
		length -= (size_t)copied;
		// Whole pages are charged, since whole pages stay pinned: 5000 bytes from start 100 give
		// PAGE_ALIGN(5100) = 8192 with 4096-byte pages.
		truesize = PAGE_ALIGN((size_t)copied + start);
		skb->data_len += (unsigned int)copied;
		skb->len += (unsigned int)copied;
		skb->truesize += (unsigned int)truesize;
		if (sk && sk->sk_type == SOCK_STREAM) {
			sk->sk_wmem_queued += (int)truesize;
			if (!(skb_shinfo(skb)->flags & SKB_ZC_PURE))
				sk_mem_charge(sk, (int)truesize);
		} else if (skb->sk) {
			refcount_add((int)truesize, &skb->sk->sk_wmem_alloc);
		}

		// Pieces are placed by compound head page and the offset within it.
		for (refs = 0; copied != 0; start = 0, n++) {
			// Those 5000 bytes split into 3996 and 1004, as start applies to the first page alone.
			int size = (int)min((size_t)copied, (size_t)PAGE_SIZE - start);
			struct page *head = compound_head(pages[n]);
			size_t hoff = start + ((size_t)(pages[n] - head) << PAGE_SHIFT);

			copied -= size;
			if (frag) {
				struct skb_frag *last = &skb_shinfo(skb)->frags[frag - 1];

				// A piece that continues the last fragment grows it, and its page reference goes back.
				if (head == skb_frag_page(last) && hoff == last->offset + last->len) {
					// If both pages are neighbours in one compound page, the second piece starts
					// at 4096 = 100 + 3996 and the fragment grows to 5000.
					last->len += (u32)size;
					// Surplus references are gathered per head page and dropped together, which
					// touches the shared count less often.
					if (head != last_head) {
						if (refs)
							folio_put_refs(page_folio(last_head), refs);
						last_head = head;
						refs = 0;
					}
					refs++;
					continue;
				}
			}
			skb_frag_fill(&skb_shinfo(skb)->frags[frag], head, (unsigned int)hoff, (unsigned int)size);
			skb_shinfo(skb)->nr_frags = (u8)++frag;
		}
		if (refs)
			folio_put_refs(page_folio(last_head), refs);
	}
	return 0;
}

int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from)
{
	// The linear part is filled by copying first; what remains in the iterator is then attached as
	// pages.
	int copy = (int)min((size_t)skb_headlen(skb), iov_iter_count(from));

	if (skb_copy_datagram_from_iter(skb, 0, from, copy))
		return -EFAULT;
	// With no sock passed, the pages are charged to skb->sk if there is one. The huge length
	// leaves the iterator to end the loop.
	return __zerocopy_sg_from_iter(nullptr, nullptr, skb, from, ~0U);
}
