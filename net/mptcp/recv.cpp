// The connection's receive side: validated subflow data moves to the
// connection in data-sequence order, later data waits in the
// out-of-order tree, duplicates are dropped; reads copy it out, tune the
// receive buffer and let subflows announce the freed window.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/jiffies.h>
#include <zelvo/net.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/datagram.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/scm.h>
#include <zelvo/math64.h>
#include <uapi/errno.h>
#include <uapi/tcp.h>

namespace {

inline struct sk_buff *rb_to_skb(struct rb_node *n) { return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr; }
inline struct sk_buff *skb_rb_next(struct sk_buff *skb) { return rb_to_skb(rb_next(&skb->rbnode)); }

void mptcp_rmem_fwd_alloc_add(struct sock *sk, int size) { mptcp_sk(sk)->rmem_fwd_alloc += size; }

// Gives back whole pages of the receive forward allocation once a page is spare.
void mptcp_rmem_uncharge(struct sock *sk, int size)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	int reclaimable, unused = 0;

	mptcp_rmem_fwd_alloc_add(sk, size);
	if (sk->sk_reserved_mem) {
		unused = (int)sk->sk_reserved_mem - sk->sk_wmem_queued - sk_rmem_alloc_get(sk);
		if (unused < 0)
			unused = 0;
	}
	// The part of the reservation that queued data has not used stays with the socket. With
	// 4096-byte pages and nothing reserved, 1000 bytes held plus 8000 coming back make 9000: two
	// pages leave and 808 bytes stay for the next buffer.
	reclaimable = msk->rmem_fwd_alloc - unused;
	if (unlikely(reclaimable >= SK_PAGE_SIZE)) {
		int pages = reclaimable / SK_PAGE_SIZE;

		msk->rmem_fwd_alloc -= pages * SK_PAGE_SIZE;
		__sk_mem_reduce_allocated(sk, pages);
	}
}

// Makes sure the forward allocation covers size bytes, without charging them; mptcp_set_owner_r or
// mptcp_try_coalesce does that later. With 4096-byte pages, a need of 5000 against 1000 in hand
// misses 4000, so one page is raised and 5096 are available. On false the allocation is unchanged.
bool mptcp_rmem_schedule(struct sock *sk, int size)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	int amt;

	if (size <= msk->rmem_fwd_alloc)
		return true;
	size -= msk->rmem_fwd_alloc;
	amt = sk_mem_pages(size);
	if (!__sk_mem_raise_allocated(sk, size, amt, SK_MEM_RECV))
		return false;
	mptcp_rmem_fwd_alloc_add(sk, amt * SK_PAGE_SIZE);
	return true;
}

// Frees the buffer and counts it by segments; a plain buffer may have gso_segs at 0 and still
// counts as one. If mptcp_set_owner_r has run on it, the free also returns its charge through
// mptcp_rfree.
void mptcp_drop(struct sock *sk, struct sk_buff *skb)
{
	int segs = skb_shinfo(skb)->gso_segs;

	atomic_add(segs > 1 ? segs : 1, &sk->sk_drops);
	__kfree_skb(skb);
}

// Joins only exact neighbours: from must start at the very byte where to ends. On true, from has
// been consumed and must not be touched again.
bool mptcp_ooo_try_coalesce(struct mptcp_sock *msk, struct sk_buff *to, struct sk_buff *from)
{
	if (MPTCP_SKB_CB(from)->map_seq != MPTCP_SKB_CB(to)->end_seq)
		return false;
	return mptcp_try_coalesce((struct sock *)msk, to, from);
}

// Out-of-order data, kept in a tree by its first data sequence number.
void mptcp_data_queue_ofo(struct mptcp_sock *msk, struct sk_buff *skb)
{
	struct sock *sk = (struct sock *)msk;
	struct rb_node **p, *parent;
	u64 seq, end_seq, max_seq;
	struct sk_buff *skb1;

	seq = MPTCP_SKB_CB(skb)->map_seq;
	end_seq = MPTCP_SKB_CB(skb)->end_seq;
	max_seq = (u64)atomic64_read(&msk->rcv_wnd_sent);

	if (after64(end_seq, max_seq)) {
		// Beyond the window this side announced.
		mptcp_drop(sk, skb);
		mptcp_count(sock_net(sk), MPTCP_CNT_NoDSSInWindow);
		return;
	}

	p = &msk->out_of_order_queue.node;
	mptcp_count(sock_net(sk), MPTCP_CNT_OFOQueue);
	if (RB_EMPTY_ROOT(&msk->out_of_order_queue)) {
		rb_link_node(&skb->rbnode, nullptr, p);
		rb_insert_color(&skb->rbnode, &msk->out_of_order_queue);
		// While the tree holds anything, ooo_last_skb is its rightmost buffer. The shortcuts below
		// use it without a null check, so every change at the right edge has to keep it current.
		msk->ooo_last_skb = skb;
		goto end;
	}

	// Appending to the tail is the common case: no walk.
	if (mptcp_ooo_try_coalesce(msk, msk->ooo_last_skb, skb)) {
		mptcp_count(sock_net(sk), MPTCP_CNT_OFOMerge);
		mptcp_count(sock_net(sk), MPTCP_CNT_OFOQueueTail);
		return;
	}
	if (!before64(seq, MPTCP_SKB_CB(msk->ooo_last_skb)->end_seq)) {
		mptcp_count(sock_net(sk), MPTCP_CNT_OFOQueueTail);
		// The rightmost node has no right child, so this slot is free. With the last buffer ending
		// at 3000, one starting at 3500 is linked here directly, leaving a gap between them.
		parent = &msk->ooo_last_skb->rbnode;
		p = &parent->right;
		goto insert;
	}

	// Take a node covering 2000 to 3000. A buffer starting at 1500 goes left, 2200 to 2800 is
	// dropped, 2000 to 3500 replaces the node, 2500 to 3500 goes right, and one starting at 3000
	// is merged into the node if possible.
	parent = nullptr;
	while (*p) {
		parent = *p;
		skb1 = rb_to_skb(parent);
		if (before64(seq, MPTCP_SKB_CB(skb1)->map_seq)) {
			p = &parent->left;
			continue;
		}
		if (before64(seq, MPTCP_SKB_CB(skb1)->end_seq)) {
			if (!after64(end_seq, MPTCP_SKB_CB(skb1)->end_seq)) {
				// Nothing new in it.
				mptcp_drop(sk, skb);
				mptcp_count(sock_net(sk), MPTCP_CNT_DuplicateData);
				return;
			}
			if (after64(seq, MPTCP_SKB_CB(skb1)->map_seq)) {
				// Partial overlap: it goes to the right.
			} else {
				// Same start, longer: it takes the node's place.
				rb_replace_node(&skb1->rbnode, &skb->rbnode, &msk->out_of_order_queue);
				mptcp_drop(sk, skb1);
				mptcp_count(sock_net(sk), MPTCP_CNT_DuplicateData);
				// The longer buffer may now reach over its successors, and the replaced node may
				// have been ooo_last_skb; the pass below deals with both.
				goto merge_right;
			}
		} else if (mptcp_ooo_try_coalesce(msk, skb1, skb)) {
			mptcp_count(sock_net(sk), MPTCP_CNT_OFOMerge);
			return;
		}
		p = &parent->right;
	}

insert:
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, &msk->out_of_order_queue);

merge_right:
	// Whatever the new buffer covers wholly goes.
	while ((skb1 = skb_rb_next(skb)) != nullptr) {
		if (before64(end_seq, MPTCP_SKB_CB(skb1)->end_seq))
			break;
		// Erase before dropping, since the drop frees the memory that holds the tree node. A
		// successor reaching past end_seq ends the loop and stays, even when its start overlaps;
		// __mptcp_ofo_queue trims that overlap later.
		rb_erase(&skb1->rbnode, &msk->out_of_order_queue);
		mptcp_drop(sk, skb1);
		mptcp_count(sock_net(sk), MPTCP_CNT_DuplicateData);
	}
	// No successor left means the new buffer is now the rightmost one.
	if (!skb1)
		msk->ooo_last_skb = skb;

end:
	// Condensing can lower truesize, so it has to come before the charge: mptcp_rfree later gives
	// back whatever truesize says then, and both amounts must agree.
	skb_condense(skb);
	mptcp_set_owner_r(skb, sk);
}

// Moves one buffer of the subflow to the connection: true when it was queued in sequence.
bool __mptcp_move_skb(struct mptcp_sock *msk, struct sock *ssk, struct sk_buff *skb, unsigned int offset,
		      size_t copy_len)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk = (struct sock *)msk;
	struct sk_buff *tail;
	bool has_rxtstamp;

	// The buffer leaves the subflow completely before the connection takes it: off its queue,
	// without its extensions, and orphaned so that the subflow's memory charge is returned.
	__skb_unlink(skb, &ssk->sk_receive_queue);
	skb_ext_put(skb);
	skb->active_extensions = 0;
	skb_orphan(skb);

	// Without memory the data is dropped although the subflow has already received it. ack_seq
	// does not move, so at connection level these bytes still count as missing.
	if (!mptcp_rmem_schedule(sk, (int)skb->truesize)) {
		mptcp_count(sock_net(sk), MPTCP_CNT_RcvPruned);
		goto drop;
	}

	has_rxtstamp = TCP_SKB_CB(skb)->has_rxtstamp;
	// Translates the subflow position into a data sequence number. With map_seq 5000, ssn_offset
	// 1000, map_subflow_seq 1 and copied_seq 1101, the buffer starts at 5000 + 100 = 5100. This
	// needs copied_seq from before this buffer, so the caller advances it only afterwards.
	MPTCP_SKB_CB(skb)->map_seq = subflow->map_seq + (tcp_sk(ssk)->copied_seq - subflow->ssn_offset -
							   subflow->map_subflow_seq);
	MPTCP_SKB_CB(skb)->end_seq = MPTCP_SKB_CB(skb)->map_seq + copy_len;
	MPTCP_SKB_CB(skb)->offset = offset;
	MPTCP_SKB_CB(skb)->has_rxtstamp = has_rxtstamp;

	// Only an exact match counts as in sequence. ack_seq is the next byte the connection expects,
	// and it moves before the buffer is queued or merged.
	if (MPTCP_SKB_CB(skb)->map_seq == msk->ack_seq) {
		WRITE_ONCE(msk->bytes_received, msk->bytes_received + copy_len);
		WRITE_ONCE(msk->ack_seq, msk->ack_seq + copy_len);
		tail = skb_peek_tail(&sk->sk_receive_queue);
		if (tail && mptcp_try_coalesce(sk, tail, skb))
			return true;
		mptcp_set_owner_r(skb, sk);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		return true;
	} else if (after64(MPTCP_SKB_CB(skb)->map_seq, msk->ack_seq)) {
		// The buffer may well be kept, but false tells the caller that nothing became readable.
		mptcp_data_queue_ofo(msk, skb);
		return false;
	}

	// Old data, even when it reaches past ack_seq: the peer re-sent it.
	mptcp_count(sock_net(sk), MPTCP_CNT_DuplicateData);
drop:
	mptcp_drop(sk, skb);
	return false;
}

} // namespace

// Charges the buffer to the connection and makes mptcp_rfree undo that when it is freed. A buffer
// moved from a subflow has passed mptcp_rmem_schedule first, so the forward allocation covers the
// charge.
void mptcp_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = mptcp_rfree;
	atomic_add((int)skb->truesize, &sk->sk_backlog.rmem_alloc);
	mptcp_sk(sk)->rmem_fwd_alloc -= (int)skb->truesize;
}

// Destructor for buffers charged by mptcp_set_owner_r. It changes the connection's memory
// counters, so readers that free in bulk clear the destructor and use rmem_released instead.
void mptcp_rfree(struct sk_buff *skb)
{
	unsigned int len = skb->truesize;
	struct sock *sk = skb->sk;

	atomic_sub((int)len, &sk->sk_backlog.rmem_alloc);
	mptcp_rmem_uncharge(sk, (int)len);
}

// Settles the memory of buffers already read. __mptcp_recvmsg_mskq only adds to rmem_released;
// here the sum leaves the receive charge in one go and is reset, so no byte is returned twice. The
// callers in this file hold the data lock.
void __mptcp_update_rmem(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	if (!msk->rmem_released)
		return;
	atomic_sub(msk->rmem_released, &sk->sk_backlog.rmem_alloc);
	mptcp_rmem_uncharge(sk, msk->rmem_released);
	WRITE_ONCE(msk->rmem_released, 0);
}

// Appends from to the end of to. The caller has to check that the two are adjacent in data
// sequence, as only end_seq is carried over. A from with a nonzero offset is refused, because its
// already skipped bytes would become part of the stream. On true, from is gone.
bool mptcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from)
{
	bool fragstolen;
	int delta;

	// A huge single buffer would pin memory the reader frees only at its end.
	if (MPTCP_SKB_CB(from)->offset ||
	    ((to->len + from->len) > (unsigned int)(READ_ONCE(sk->sk_rcvbuf) >> 3)) ||
	    !skb_try_coalesce(to, from, &fragstolen, &delta))
		return false;
	MPTCP_SKB_CB(to)->end_seq = MPTCP_SKB_CB(from)->end_seq;
	kfree_skb_partial(from, fragstolen);
	// Only the extra memory that to now holds is charged, not the full truesize of from, which was
	// not yet charged as a queued buffer.
	atomic_add(delta, &sk->sk_backlog.rmem_alloc);
	mptcp_sk(sk)->rmem_fwd_alloc -= delta;
	return true;
}

// Drains the subflow's receive queue into the connection and adds the in-sequence bytes to *bytes.
// True tells __mptcp_move_skbs to stop looping. The data lock must be held, since the connection's
// queues and counters change.
bool __mptcp_move_skbs_from_subflow(struct mptcp_sock *msk, struct sock *ssk, unsigned int *bytes)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk = (struct sock *)msk;
	unsigned int moved = 0;
	bool more_data_avail;
	struct tcp_sock *tp;
	bool done = false;
	int sk_rbuf;

	sk_rbuf = READ_ONCE(sk->sk_rcvbuf);
	// Unless the user fixed the buffer size, the connection's limit rises to the subflow's if that
	// is larger.
	if (!(sk->sk_userlocks & SK_USERLOCK_RCVBUF)) {
		int ssk_rbuf = READ_ONCE(ssk->sk_rcvbuf);

		if (unlikely(ssk_rbuf > sk_rbuf)) {
			WRITE_ONCE(sk->sk_rcvbuf, ssk_rbuf);
			sk_rbuf = ssk_rbuf;
		}
	}

	tp = tcp_sk(ssk);
	do {
		u32 map_remaining, offset;
		u32 seq = tp->copied_seq;
		struct sk_buff *skb;
		bool fin;

		skb = skb_peek(&ssk->sk_receive_queue);
		if (!skb) {
			// An empty queue with nothing moved must end the caller's loop too; otherwise it could
			// keep choosing this subflow while data_avail is still set.
			done = !moved;
			break;
		}
		// The mapping's bytes not yet taken.
		if (mptcp_is_fallen_back(msk))
			subflow->map_data_len = skb->len;
		map_remaining = subflow->map_data_len - (seq - subflow->ssn_offset - subflow->map_subflow_seq);

		// Bytes at the head of this buffer that the subflow has already consumed.
		offset = seq - TCP_SKB_CB(skb)->seq;
		fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
		// The FIN takes up one sequence number of its own, so copied_seq has to step over it as
		// well as over the data.
		if (fin) {
			done = true;
			seq++;
		}

		if (offset < skb->len) {
			size_t len = skb->len - offset;

			if (tp->urg_data)
				done = true;
			if (__mptcp_move_skb(msk, ssk, skb, offset, len))
				moved += (unsigned int)len;
			seq += (u32)len;
			// The buffer holds more than the rest of its mapping: with 700 mapped bytes left, a
			// length of 1000 leaves 300 that the mapping does not cover.
			if (unlikely(map_remaining < len)) {
				mptcp_dss_corruption(msk, ssk);
			}
		} else {
			// No unread bytes remain in this buffer. That is expected for a bare FIN; without one,
			// the subflow's sequence state does not fit the mapping.
			if (unlikely(!fin))
				mptcp_dss_corruption(msk, ssk);
			tcp_eat_recv_skb(ssk, skb);
			done = true;
		}

		// Advances for dropped and out-of-order buffers too, since they have left the subflow
		// queue. It has to precede mptcp_subflow_has_data, which looks at the next position.
		WRITE_ONCE(tp->copied_seq, seq);
		more_data_avail = mptcp_subflow_has_data(ssk);
		// Checked after each move, so the limit can be exceeded by the last buffer taken. What
		// remains stays on the subflow until a later call.
		if (sk_rmem_alloc_get(sk) > sk_rbuf) {
			done = true;
			break;
		}
	} while (more_data_avail);

	*bytes += moved;
	return done;
}

// Moves buffers from the tree to the receive queue for as long as they join up with ack_seq, and
// stops at the first gap. Returns true if ack_seq advanced. Call it with the data lock held, after
// new in-sequence data may have closed a gap.
bool __mptcp_ofo_queue(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;
	struct sk_buff *skb, *tail;
	bool moved = false;
	struct rb_node *p;
	u64 end_seq;

	p = rb_first(&msk->out_of_order_queue);
	while (p) {
		skb = rb_to_skb(p);
		if (after64(MPTCP_SKB_CB(skb)->map_seq, msk->ack_seq))
			break;
		// Step on before erasing, because the node is unlinked next and its buffer may be freed.
		p = rb_next(p);
		rb_erase(&skb->rbnode, &msk->out_of_order_queue);

		if (unlikely(!after64(MPTCP_SKB_CB(skb)->end_seq, msk->ack_seq))) {
			mptcp_drop(sk, skb);
			mptcp_count(sock_net(sk), MPTCP_CNT_DuplicateData);
			continue;
		}

		// Saved now, since a successful coalesce frees the buffer before ack_seq is updated.
		end_seq = MPTCP_SKB_CB(skb)->end_seq;
		tail = skb_peek_tail(&sk->sk_receive_queue);
		if (!tail || MPTCP_SKB_CB(skb)->map_seq != MPTCP_SKB_CB(tail)->end_seq ||
		    !mptcp_try_coalesce(sk, tail, skb)) {
			// With ack_seq 1000 and a buffer covering 900 to 1200, delta is 100: offset grows by
			// 100, map_seq becomes 1000, bytes_received gains 200 and ack_seq moves to 1200.
			int delta = (int)(msk->ack_seq - MPTCP_SKB_CB(skb)->map_seq);

			// The overlap with what is already queued is skipped, not copied.
			MPTCP_SKB_CB(skb)->offset += (u32)delta;
			MPTCP_SKB_CB(skb)->map_seq += (u64)delta;
			__skb_queue_tail(&sk->sk_receive_queue, skb);
		}
		msk->bytes_received += end_seq - msk->ack_seq;
		WRITE_ONCE(msk->ack_seq, end_seq);
		moved = true;
	}
	if (RB_EMPTY_ROOT(&msk->out_of_order_queue))
		msk->ooo_last_skb = nullptr;
	return moved;
}

// True once all data before the peer's DATA_FIN has arrived, that is when ack_seq has reached its
// sequence number, and only in states where the peer's close is still awaited. seq may be null if
// the caller only needs the answer.
bool mptcp_pending_data_fin(struct sock *sk, u64 *seq)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	if (READ_ONCE(msk->rcv_data_fin) &&
	    ((1 << READ_ONCE(sk->skc_state)) &
	     ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_FIN_WAIT1) | (1 << SK_ST_FIN_WAIT2)))) {
		u64 rcv_data_fin_seq = READ_ONCE(msk->rcv_data_fin_seq);

		if (msk->ack_seq == rcv_data_fin_seq) {
			if (seq)
				*seq = rcv_data_fin_seq;
			return true;
		}
	}
	return false;
}

void mptcp_data_ready(struct sock *sk, struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_sock *msk = mptcp_sk(sk);
	unsigned int moved = 0;
	int sk_rbuf, ssk_rbuf;

	// A closing subflow's data is no longer the connection's business.
	if (unlikely(subflow->disposable))
		return;

	ssk_rbuf = READ_ONCE(ssk->sk_rcvbuf);
	sk_rbuf = READ_ONCE(sk->sk_rcvbuf);
	if (unlikely(ssk_rbuf > sk_rbuf))
		sk_rbuf = ssk_rbuf;
	// Over the limit the data stays on the subflow, with no wakeup; __mptcp_move_skbs fetches it
	// once a reader has emptied the connection's queue.
	if (__mptcp_rmem(sk) > sk_rbuf)
		return;

	mptcp_data_lock(sk);
	__mptcp_move_skbs_from_subflow(msk, ssk, &moved);
	__mptcp_ofo_queue(msk);
	// While a user context owns the socket, its state must not be changed from here, so the report
	// is left as a flag in cb_flags.
	if (unlikely(ssk->sk_err)) {
		if (!sock_owned_by_user(sk))
			__mptcp_error_report(sk);
		else
			__set_bit(MPTCP_ERROR_REPORT, &msk->cb_flags);
	}
	if (mptcp_pending_data_fin(sk, nullptr))
		mptcp_schedule_work(sk);
	// moved counts only bytes that were in sequence on arrival, so data parked in the tree does
	// not wake the reader.
	if (moved && mptcp_readable(sk))
		sk->sk_data_ready(sk);
	mptcp_data_unlock(sk);
}

// Refills the reader's queue; called with the socket lock held. It first collects what is still on
// the subflows, then joins the out-of-order data, and returns whether anything can be read.
bool __mptcp_move_skbs(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;
	unsigned int moved = 0;
	bool ret, done;

	do {
		struct mptcp_subflow_context *subflow, *found = nullptr;
		struct sock *ssk;
		bool slowpath;

		list_for_each_entry (subflow, &msk->conn_list, node) {
			if (READ_ONCE(subflow->data_avail)) {
				found = subflow;
				break;
			}
		}
		if (!found)
			break;
		ssk = found->tcp_sock;
		// Lock order is subflow first, then the connection's data lock. Settling rmem_released
		// before the move matters, because memory already read would otherwise count against the
		// receive limit.
		slowpath = __lock_sock_fast(ssk);
		mptcp_data_lock(sk);
		__mptcp_update_rmem(sk);
		done = __mptcp_move_skbs_from_subflow(msk, ssk, &moved);
		mptcp_data_unlock(sk);
		if (unlikely(ssk->sk_err))
			__mptcp_error_report(sk);
		unlock_sock_fast(ssk, slowpath);
	} while (!done);

	if (!RB_EMPTY_ROOT(&msk->out_of_order_queue) || !skb_queue_empty(&sk->sk_receive_queue)) {
		mptcp_data_lock(sk);
		__mptcp_update_rmem(sk);
		ret = __mptcp_ofo_queue(msk);
		moved += ret ? 1 : 0;
		// Two queues keep the locks apart: sk_receive_queue fills under the data lock, while
		// msk->receive_queue is read under the socket lock alone. Splicing moves everything at
		// once, so copying to the user does not need the data lock.
		skb_queue_splice_tail_init(&sk->sk_receive_queue, &msk->receive_queue);
		mptcp_data_unlock(sk);
	}
	if (moved)
		mptcp_check_data_fin(sk);
	return !skb_queue_empty(&msk->receive_queue);
}

namespace {

// Copies up to len bytes from msk->receive_queue and returns the count. A copy error is returned
// only if nothing was copied before it; otherwise the partial count wins. With MSG_TRUNC bytes are
// counted and consumed but not copied; with MSG_PEEK the queue stays as it is.
int __mptcp_recvmsg_mskq(struct mptcp_sock *msk, struct msghdr *msg, size_t len, int flags,
			 struct scm_timestamping_internal *tss, bool *tstamp)
{
	struct sk_buff *skb, *tmp;
	int copied = 0;

	skb_queue_walk_safe(&msk->receive_queue, skb, tmp)
	{
		u32 offset = MPTCP_SKB_CB(skb)->offset;
		u32 data_len = skb->len - offset;
		u32 count = min_t(size_t, len - (size_t)copied, data_len);
		int err;

		if (!(flags & MSG_TRUNC)) {
			err = skb_copy_datagram_msg(skb, (int)offset, msg, (int)count);
			if (unlikely(err < 0)) {
				if (!copied)
					return err;
				break;
			}
		}
		if (MPTCP_SKB_CB(skb)->has_rxtstamp) {
			tcp_update_recv_tstamps(skb, tss);
			*tstamp = true;
		}
		copied += (int)count;

		if (count < data_len) {
			if (!(flags & MSG_PEEK)) {
				// The buffer stays at the head with its start moved on. After 300 of 1000 bytes,
				// offset and map_seq have both grown by 300, which keeps the difference used by
				// mptcp_inq_hint right.
				MPTCP_SKB_CB(skb)->offset += count;
				MPTCP_SKB_CB(skb)->map_seq += count;
				msk->bytes_consumed += count;
			}
			break;
		}
		if (!(flags & MSG_PEEK)) {
			// Its memory goes back in one step when the socket lock is released.
			skb->destructor = nullptr;
			WRITE_ONCE(msk->rmem_released, msk->rmem_released + (int)skb->truesize);
			__skb_unlink(skb, &msk->receive_queue);
			__kfree_skb(skb);
			msk->bytes_consumed += count;
		}
		if ((size_t)copied >= len)
			break;
	}
	return copied;
}

// Receive-buffer autotuning after a read pass that copied bytes.
void mptcp_rcv_space_adjust(struct mptcp_sock *msk, int copied)
{
	struct mptcp_subflow_context *subflow;
	struct sock *sk = (struct sock *)msk;
	u8 scaling_ratio = 255;
	u32 time, advmss = 1;
	u64 rtt_us, mstamp;

	if (!msk->rcvspace_init && msk->first)
		mptcp_rcv_space_init(msk, msk->first);
	msk->rcvq_space.copied += (u32)copied;

	mstamp = div_u64(tcp_clock_ns(), 1000);
	time = tcp_stamp_us_delta(mstamp, msk->rcvq_space.time);

	rtt_us = msk->rcvq_space.rtt_us;
	// rtt_us holds eight times the round trip, as TCP's receive estimate does, so the shift gives
	// one round trip. Measurements shorter than that only accumulate copied.
	if (rtt_us && time < (rtt_us >> 3))
		return;

	rtt_us = 0;
	// Takes the slowest subflow's round trip, the largest segment size and the smallest scaling
	// ratio, so that the shared buffer suits the most demanding subflow.
	list_for_each_entry (subflow, &msk->conn_list, node) {
		const struct tcp_sock *tp = tcp_sk(subflow->tcp_sock);
		u64 sf_rtt_us = READ_ONCE(tp->rcv_rtt_est.rtt_us);
		u32 sf_advmss = READ_ONCE(tp->advmss);

		rtt_us = max(sf_rtt_us, rtt_us);
		advmss = max(sf_advmss, advmss);
		scaling_ratio = min(tp->scaling_ratio, scaling_ratio);
	}
	msk->rcvq_space.rtt_us = rtt_us;
	msk->scaling_ratio = scaling_ratio;
	if (rtt_us == 0 || time < (rtt_us >> 3))
		return;

	// The reader took no more than in the best earlier round, so the buffer stays and a new round
	// begins.
	if (msk->rcvq_space.copied <= msk->rcvq_space.space)
		goto new_measure;

	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_moderate_rcvbuf) && !(sk->sk_userlocks & SK_USERLOCK_RCVBUF)) {
		u64 rcvwin, grow;
		int rcvbuf;

		// With space 100000, copied 150000 and advmss 1460, the window starts at 323360; growth of
		// one half gives 161680, added twice for 646720. At a scaling ratio of 128 out of 256 that
		// needs a buffer of 1293440 bytes, capped by tcp_rmem[2].
		rcvwin = ((u64)msk->rcvq_space.copied << 1) + 16 * advmss;
		grow = rcvwin * (msk->rcvq_space.copied - msk->rcvq_space.space);
		grow = div_u64(grow, msk->rcvq_space.space);
		rcvwin += (grow << 1);
		rcvbuf = (int)min_t(u64, div_u64(rcvwin << 8, scaling_ratio ? scaling_ratio : 1),
				    (u64)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]));
		if (rcvbuf > sk->sk_rcvbuf) {
			u32 window_clamp = (u32)(((u64)rcvbuf * msk->scaling_ratio) >> 8);

			WRITE_ONCE(sk->sk_rcvbuf, rcvbuf);
			// Subflows receive the data first, so they get the same buffer size and a matching
			// window clamp; in states that can send an ACK, tcp_cleanup_rbuf may then announce the
			// larger window.
			list_for_each_entry (subflow, &msk->conn_list, node) {
				struct sock *ssk = subflow->tcp_sock;
				bool slow = __lock_sock_fast(ssk);

				WRITE_ONCE(ssk->sk_rcvbuf, rcvbuf);
				tcp_sk(ssk)->window_clamp = window_clamp;
				if (!((1 << ssk->skc_state) & ((1 << SK_ST_SYN_SENT) | (1 << SK_ST_SYN_RECV) |
							       (1 << SK_ST_TIME_WAIT) | (1 << SK_ST_CLOSE) |
							       (1 << SK_ST_LISTEN))))
					tcp_cleanup_rbuf(ssk, 1);
				unlock_sock_fast(ssk, slow);
			}
		}
	}
	msk->rcvq_space.space = msk->rcvq_space.copied;
new_measure:
	msk->rcvq_space.copied = 0;
	msk->rcvq_space.time = mstamp;
}

inline bool mptcp_can_send_ack(const struct sock *ssk)
{
	return !((1 << ssk->skc_state) & ((1 << SK_ST_SYN_SENT) | (1 << SK_ST_SYN_RECV) | (1 << SK_ST_TIME_WAIT) |
					   (1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN)));
}

} // namespace

void mptcp_rcv_space_init(struct mptcp_sock *msk, const struct sock *ssk)
{
	const struct tcp_sock *tp = tcp_sk(ssk);

	msk->rcvspace_init = 1;
	msk->rcvq_space.copied = 0;
	msk->rcvq_space.rtt_us = 0;
	msk->rcvq_space.time = tp->tcp_mstamp;
	// space later serves as a divisor in mptcp_rcv_space_adjust, so it must not be zero; hence the
	// fallback to a default segment size.
	msk->rcvq_space.space = min_t(u32, tp->rcv_wnd, TCP_INIT_CWND * tp->advmss);
	if (msk->rcvq_space.space == 0)
		msk->rcvq_space.space = TCP_INIT_CWND * TCP_MSS_DEFAULT;
}

// Decides per subflow whether freed space is worth an ACK. If the free window has at least doubled
// since old_wspace, all subflows are tried; otherwise only those with a scheduled ACK and either
// more than one segment unacknowledged or a pushed one with everything read.
void mptcp_cleanup_rbuf(struct mptcp_sock *msk, int copied)
{
	int old_space = READ_ONCE(msk->old_wspace);
	struct mptcp_subflow_context *subflow;
	struct sock *sk = (struct sock *)msk;
	int space = (int)(((s64)(READ_ONCE(sk->sk_rcvbuf) - __mptcp_rmem(sk)) * msk->scaling_ratio) >> 8);
	bool cleanup, rx_empty;

	cleanup = (space > 0) && (space >= (old_space << 1)) && copied;
	// Everything still charged has already been read and merely awaits __mptcp_update_rmem.
	rx_empty = sk_rmem_alloc_get(sk) == READ_ONCE(msk->rmem_released) && copied;

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;
		const struct inet_connection_sock *icsk = inet_csk(ssk);
		const struct tcp_sock *tp = tcp_sk(ssk);
		bool due = cleanup;

		if (!due && (icsk->icsk_ack.pending & ICSK_ACK_SCHED))
			due = tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
			      (rx_empty && (icsk->icsk_ack.pending & ICSK_ACK_PUSHED));
		if (due) {
			bool slow = __lock_sock_fast(ssk);

			if (mptcp_can_send_ack(ssk))
				tcp_cleanup_rbuf(ssk, copied);
			unlock_sock_fast(ssk, slow);
		}
	}
}

// Bytes from the reader's position up to ack_seq, capped at the largest int. With nothing queued,
// a closed or shut-down connection still gives 1, so that a caller going by the hint reads again
// and sees the end.
int mptcp_inq_hint(const struct sock *sk)
{
	const struct mptcp_sock *msk = mptcp_sk(sk);
	const struct sk_buff *skb = skb_peek(&msk->receive_queue);

	if (skb) {
		u64 hint_val = READ_ONCE(msk->ack_seq) - MPTCP_SKB_CB(skb)->map_seq;

		return hint_val >= 2147483647ull ? 2147483647 : (int)hint_val;
	}
	if (sk->skc_state == SK_ST_CLOSE || (sk->sk_shutdown & SK_RCV_SHUTDOWN))
		return 1;
	return 0;
}

int mptcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct scm_timestamping_internal tss = {};
	struct mptcp_sock *msk = mptcp_sk(sk);
	bool tstamp = false;
	int copied = 0;
	int target;
	long timeo;

	if (unlikely(flags & MSG_ERRQUEUE))
		return sk->skc_family == AF_INET6 ? ipv6_recv_error_queue(sk, msg, (int)len, addr_len)
						  : ip_recv_error(sk, msg, (int)len, addr_len);

	lock_sock(sk);
	if (unlikely(sk->skc_state == SK_ST_LISTEN)) {
		copied = -ENOTCONN;
		goto out_err;
	}

	timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
	len = min_t(size_t, len, 2147483647);
	// The loop may return once target bytes are copied: the full length for MSG_WAITALL, otherwise
	// the low-water mark, but at least one.
	target = (flags & MSG_WAITALL) ? (int)len : min(READ_ONCE(sk->sk_rcvlowat), (int)len);
	if (target < 1)
		target = 1;

	while ((size_t)copied < len) {
		int err, bytes_read;

		bytes_read = __mptcp_recvmsg_mskq(msk, msg, len - (size_t)copied, flags, &tss, &tstamp);
		if (unlikely(bytes_read < 0)) {
			if (!copied)
				copied = bytes_read;
			goto out_err;
		}
		if (bytes_read)
			mptcp_rcv_space_adjust(msk, bytes_read);
		copied += bytes_read;

		if (skb_queue_empty(&msk->receive_queue) && __mptcp_move_skbs(msk))
			continue;

		if (copied >= target)
			break;

		// Once bytes have been copied, an error, shutdown or signal only ends the loop and the
		// count is returned; sk_err stays set for a later call. Without any bytes the condition
		// itself becomes the result.
		if (copied) {
			if (sk->sk_err || sk->skc_state == SK_ST_CLOSE || (sk->sk_shutdown & SK_RCV_SHUTDOWN) ||
			    !timeo || signal_pending(current))
				break;
		} else {
			if (sk->sk_err) {
				copied = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & SK_RCV_SHUTDOWN) {
				// The last data may have arrived with the DATA_FIN.
				if (__mptcp_move_skbs(msk))
					continue;
				break;
			}
			if (sk->skc_state == SK_ST_CLOSE) {
				copied = -ENOTCONN;
				break;
			}
			if (!timeo) {
				copied = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				copied = timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
				break;
			}
		}

		// Announce the freed window before sleeping; a peer held back by a full window might
		// otherwise send nothing to wake this reader.
		mptcp_cleanup_rbuf(msk, copied);
		err = sk_wait_data(sk, &timeo, nullptr);
		if (err < 0) {
			// Bytes already copied take precedence over the wait's error, and -EPIPE is reported
			// as end of stream.
			err = copied ? : err;
			copied = err == -EPIPE ? 0 : err;
			goto out_err;
		}
	}

	mptcp_cleanup_rbuf(msk, copied);

out_err:
	if (copied >= 0) {
		if (tstamp)
			tcp_recv_timestamp(msg, sk, &tss);
		if (msk->recvmsg_inq) {
			int inq = mptcp_inq_hint(sk);

			put_cmsg(msg, SOL_TCP, TCP_SO_RECV_INQ, sizeof(inq), &inq);
		}
	}
	release_sock(sk);
	return copied;
}

bool __mptcp_subflow_error_report(struct sock *sk, struct sock *ssk)
{
	int ssk_state;
	int err;

	// sock_error also clears the subflow's error, so it is consumed here even when the connection
	// does not take it over.
	err = sock_error(ssk);
	if (!err)
		return false;
	// Only a connection still connecting, or plain TCP by now, takes the subflow's error.
	if (sk->skc_state != SK_ST_SYN_SENT && !mptcp_is_fallen_back(mptcp_sk(sk)))
		return false;
	ssk_state = READ_ONCE(ssk->skc_state);
	if (ssk_state == SK_ST_CLOSE && !sock_flag(sk, SK_FLAG_DEAD))
		mptcp_set_state(sk, ssk_state);
	// sock_error returns a negative value while sk_err holds a positive one, hence the sign
	// change.
	WRITE_ONCE(sk->sk_err, -err);
	sk_error_report(sk);
	return true;
}

void __mptcp_error_report(struct sock *sk)
{
	struct mptcp_subflow_context *subflow;

	list_for_each_entry (subflow, &mptcp_sk(sk)->conn_list, node)
		if (__mptcp_subflow_error_report(sk, subflow->tcp_sock))
			break;
}

// Entry point for an error on a subflow. It reports at once if no user context owns the
// connection, and otherwise sets the same deferred flag as mptcp_data_ready. The data lock keeps
// the ownership test and the action together.
void subflow_error_report(struct sock *ssk)
{
	struct sock *sk = mptcp_subflow_ctx(ssk)->conn;

	if (!sk || !sk->sk_socket)
		return;
	mptcp_data_lock(sk);
	if (!sock_owned_by_user(sk))
		__mptcp_error_report(sk);
	else
		__set_bit(MPTCP_ERROR_REPORT, &mptcp_sk(sk)->cb_flags);
	mptcp_data_unlock(sk);
}
