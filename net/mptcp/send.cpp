// The connection's send side: user data is copied once into page
// fragments held in the retransmission queue, then handed to subflows
// as page references inside their TCP segments, each tagged with a DSS
// mapping. The peer's DATA_ACK frees the fragments.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/uio.h>
#include <zelvo/sched.h>
#include <zelvo/checksum.h>
#include <zelvo/math64.h>
#include <zelvo/jiffies.h>
#include <zelvo/net.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <uapi/errno.h>

namespace {

// Data moves in two steps joined by the retransmission queue. The write path copies user bytes
// into fragments at the tail and advances write_seq; the push loops start at first_pending, let
// the scheduler mark subflows and attach the same pages to TCP segments, advancing snd_nxt.
// Acknowledgements then trim the queue from its head up to snd_una. Pushing runs either for the
// socket's owner, which locks subflows one after another, or on one subflow, which delegates the
// rest. Work arriving while a user owns the connection is left as a bit in cb_flags.
constexpr int mptcp_frag_hdr_size() { return (int)sizeof(struct mptcp_data_frag); }

inline bool mptcp_subflow_backup(const struct mptcp_subflow_context *subflow)
{
	return subflow->backup || subflow->request_bkup;
}

// The subflow's send memory is exhausted: its queue at its limit, or TCP says no.
bool mptcp_subflow_no_space(const struct sock *ssk)
{
	if (READ_ONCE(ssk->sk_wmem_queued) >= READ_ONCE(ssk->sk_sndbuf))
		return true;
	return ssk->skc_prot->stream_memory_free && !ssk->skc_prot->stream_memory_free(ssk, 1);
}

// The time until a subflow's pending TCP timer, while it is not stale.
long mptcp_timeout_from_subflow(const struct mptcp_subflow_context *subflow)
{
	const struct sock *ssk = subflow->tcp_sock;
	const struct inet_connection_sock *icsk = inet_csk(ssk);

	if (!icsk->icsk_pending || subflow->stale_count)
		return 0;
	return (long)(icsk->icsk_timeout - jiffies);
}

// The header is placed in the page itself, directly before the data it describes. Nothing is
// charged or queued and the page fragment's offset does not move, so a caller that then gets no
// memory can drop the result and carve again.
struct mptcp_data_frag *mptcp_carve_data_frag(const struct mptcp_sock *msk, struct page_fragment *pfrag,
					      int orig_offset)
{
	int offset = ALIGN(orig_offset, MPTCP_FRAG_ALIGN);
	auto *dfrag = (struct mptcp_data_frag *)((char *)page_address(pfrag->page) + offset);

	dfrag->data_len = 0;
	dfrag->data_seq = msk->write_seq;
	// Overhead includes the alignment gap, so that freeing returns all that was charged. If the
	// alignment were 8 and the header 40 bytes, an original offset of 101 would put the header at
	// 104, with an overhead of 43 and data from 144.
	dfrag->overhead = (u16)(offset - orig_offset + mptcp_frag_hdr_size());
	dfrag->offset = (u16)(offset + mptcp_frag_hdr_size());
	dfrag->already_sent = 0;
	dfrag->page = pfrag->page;
	return dfrag;
}

// The tail fragment takes the next bytes when the page fragment continues it exactly.
bool mptcp_frag_can_collapse_to(const struct mptcp_sock *msk, const struct page_fragment *pfrag,
				const struct mptcp_data_frag *df)
{
	// Touching in memory is not enough: the bytes must also be next in sequence, because a
	// fragment describes one unbroken run from data_seq.
	return df && pfrag->page == df->page && pfrag->size - pfrag->offset > 0 &&
	       pfrag->offset == (df->offset + df->data_len) && df->data_seq + df->data_len == msk->write_seq;
}

bool mptcp_page_frag_refill(struct sock *sk, struct page_fragment *pfrag)
{
	if (likely(skb_page_frag_refill(MPTCP_MIN_FRAG_ROOM + mptcp_frag_hdr_size(), pfrag, sk->sk_allocation)))
		return true;
	mptcp_enter_memory_pressure(sk);
	return false;
}

struct page_fragment *mptcp_page_frag(struct sock *sk)
{
	// No per-task fragment exists here: the socket's own serves every write.
	return &sk->sk_frag;
}

// The peer's window belongs to the connection as a whole, so a subflow with a smaller one is
// raised to it, never lowered. The cap is needed because TCP's field has 32 bits.
inline void mptcp_wnd_shared(struct sock *ssk, u64 window)
{
	if (window > tcp_sk(ssk)->snd_wnd) {
		tcp_sk(ssk)->snd_wnd = window > 0xffffffffull ? 0xffffffffu : (u32)window;
		mptcp_count(sock_net(ssk), MPTCP_CNT_SndWndShared);
	}
}

// The segment joins the subflow's write queue before it carries data, so a caller that cannot fill
// it must take it off again.
struct sk_buff *__mptcp_alloc_tx_skb(struct sock *sk, struct sock *ssk, gfp_t gfp)
{
	struct sk_buff *skb = alloc_skb_fclone(MPTCP_MAX_TCP_HEADER, gfp);

	if (likely(skb)) {
		void *ext = skb_ext_add(skb, SKB_EXT_MPTCP);

		if (likely(ext)) {
			memset(ext, 0, sizeof(struct mptcp_map_ext));
			skb_reserve(skb, MPTCP_MAX_TCP_HEADER);
			skb->ip_summed = CSUM_PARTIAL;
			skb->truesize = (unsigned int)SK_TRUESIZE(skb_end_offset(skb));
			skb->tcp_tsorted_anchor.next = skb->tcp_tsorted_anchor.prev = nullptr;
			if (!sk_wmem_schedule(ssk, (int)skb->truesize)) {
				__kfree_skb(skb);
				return nullptr;
			}
			tcp_skb_entail(ssk, skb);
			return skb;
		}
		__kfree_skb(skb);
	}
	mptcp_enter_memory_pressure(sk);
	return nullptr;
}

} // namespace

// Adds the new bytes to the mapping's checksum instead of summing the whole segment again. The
// offset matters because a block starting at an odd position contributes with its bytes swapped:
// with 1001 bytes present and 500 added, skb->len is 1501 and the block starts at 1001.
void mptcp_update_data_checksum(struct sk_buff *skb, int added)
{
	struct mptcp_map_ext *mpext = mptcp_get_ext(skb);
	int offset = (int)skb->len - added;
	__wsum csum = csum_unfold((__sum16)~mpext->csum);

	csum = csum_block_add(csum, skb_checksum(skb, offset, added, 0), (unsigned int)offset);
	mpext->csum = csum_fold(csum);
}

void mptcp_reset_rtx_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (READ_ONCE(sk->skc_state) == SK_ST_CLOSE)
		return;
	sk_reset_timer(sk, &icsk->icsk_retransmit_timer, jiffies + mptcp_sk(sk)->timer_ival);
}

void mptcp_stop_rtx_timer(struct sock *sk)
{
	sk_stop_timer(sk, &inet_csk(sk)->icsk_retransmit_timer);
	mptcp_sk(sk)->timer_ival = 0;
}

bool mptcp_rtx_timer_pending(struct sock *sk) { return timer_pending(&inet_csk(sk)->icsk_retransmit_timer); }

// The connection's timer follows the longest pending subflow timer, which gives TCP's own
// retransmission the first chance. Timers 200 and 350 jiffies away give 350; with none pending,
// MPTCP_RTO_MIN is used.
void mptcp_set_timeout(struct sock *sk)
{
	struct mptcp_subflow_context *subflow;
	long tout = 0;

	list_for_each_entry (subflow, &mptcp_sk(sk)->conn_list, node)
		tout = max(tout, mptcp_timeout_from_subflow(subflow));
	mptcp_sk(sk)->timer_ival = tout > 0 ? (unsigned long)tout : MPTCP_RTO_MIN;
}

// This test can change state: a stale subflow whose rcv_tstamp differs from the recorded one has
// heard from the peer again and is made active on the spot.
bool mptcp_subflow_active(struct mptcp_subflow_context *subflow)
{
	struct sock *ssk = subflow->tcp_sock;

	if (unlikely(subflow->stale)) {
		u32 rcv_tstamp = READ_ONCE(tcp_sk(ssk)->rcv_tstamp);

		if (subflow->stale_rcv_tstamp == rcv_tstamp)
			return false;
		mptcp_subflow_set_active(subflow);
	}
	if (subflow->request_join && !subflow->fully_established)
		return false;
	return (1 << ssk->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT));
}

void mptcp_subflow_set_active(struct mptcp_subflow_context *subflow)
{
	if (!subflow->stale)
		return;
	subflow->stale = 0;
	mptcp_count(sock_net(subflow->tcp_sock), MPTCP_CNT_SubflowRecover);
}

// Picks the subflow expected to drain its queue first, tracking regular and backup ones apart;
// backups are used only when no regular one is active. It also sets the connection's timer
// interval and the burst that may be sent before the scheduler is asked again.
struct sock *mptcp_subflow_get_send(struct mptcp_sock *msk)
{
	struct mptcp_subflow_context *subflow;
	struct {
		struct sock *ssk;
		u64 linger_time;
	} send_info[2];
	int i, nr_active = 0;
	long tout = 0;
	struct sock *ssk;
	u64 linger_time;

	for (i = 0; i < 2; i++) {
		send_info[i].ssk = nullptr;
		send_info[i].linger_time = ~0ull;
	}
	list_for_each_entry (subflow, &msk->conn_list, node) {
		bool backup = mptcp_subflow_backup(subflow);
		unsigned long pace;

		ssk = subflow->tcp_sock;
		if (!mptcp_subflow_active(subflow))
			continue;
		tout = max(tout, mptcp_timeout_from_subflow(subflow));
		nr_active += !backup;
		pace = subflow->avg_pacing_rate;
		if (unlikely(!pace)) {
			subflow->avg_pacing_rate = READ_ONCE(ssk->sk_pacing_rate);
			pace = subflow->avg_pacing_rate;
			if (!pace)
				continue;
		}
		// Queued bytes over the rate give seconds, scaled by 2^32 to keep the fraction. 100000
		// bytes at 1000000 a second take 0.1 s, or 429496729; 50000 bytes at 250000 take 0.2 s, or
		// 858993459. The first wins despite its longer queue.
		linger_time = div64_u64((u64)READ_ONCE(ssk->sk_wmem_queued) << 32, pace);
		if (linger_time < send_info[backup].linger_time) {
			send_info[backup].ssk = ssk;
			send_info[backup].linger_time = linger_time;
		}
	}
	msk->timer_ival = tout > 0 ? (unsigned long)tout : MPTCP_RTO_MIN;

	if (!nr_active)
		send_info[0].ssk = send_info[1].ssk;
	ssk = send_info[0].ssk;
	// When the best subflow is full the answer is null, not the second best, so the data waits
	// instead of taking a slower path.
	if (!ssk || mptcp_subflow_no_space(ssk))
		return nullptr;

	s64 wnd = (s64)(READ_ONCE(msk->wnd_end) - READ_ONCE(msk->snd_nxt));
	int burst = (int)min((s64)MPTCP_SEND_BURST_SIZE, (s64)(s32)wnd);

	// A window end behind snd_nxt gives no burst: the average must not divide by what it subtracts.
	if (burst <= 0)
		return ssk;
	subflow = mptcp_subflow_ctx(ssk);
	u64 wmem = (u64)READ_ONCE(ssk->sk_wmem_queued);
	// The old average is weighted by the bytes queued and the current rate by the burst. An
	// average of 1000 with 3000 bytes queued, a rate of 2000 and a burst of 1000 gives (3000000 +
	// 2000000) / 4000 = 1250.
	subflow->avg_pacing_rate = (unsigned long)div64_u64((u64)subflow->avg_pacing_rate * wmem +
								    (u64)READ_ONCE(ssk->sk_pacing_rate) * (u64)burst,
							    (u64)burst + wmem);
	msk->snd_burst = burst;
	return ssk;
}

void dfrag_clear(struct sock *sk, struct mptcp_data_frag *dfrag)
{
	int len = dfrag->data_len + dfrag->overhead;

	list_del(&dfrag->list);
	sk->sk_wmem_queued -= len;
	sk->sk_forward_alloc += len;
	if (sk->sk_forward_alloc - (int)sk->sk_reserved_mem >= 4096)
		__sk_mem_reclaim(sk, sk->sk_forward_alloc - (int)sk->sk_reserved_mem);
	// The fragment's header lies inside this page, so the reference goes last and dfrag must not
	// be touched afterwards.
	put_page(dfrag->page);
}

// Frees the fragments wholly below snd_una, trims the one it cuts through, then settles the
// retransmission timer. It changes the queue and the memory counters, which is why
// __mptcp_data_acked defers it while a user owns the socket.
void __mptcp_clean_una(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_data_frag *dtmp, *dfrag;
	u64 snd_una = READ_ONCE(msk->snd_una);

	list_for_each_entry_safe (dfrag, dtmp, &msk->rtx_queue, list) {
		if (after64(dfrag->data_seq + dfrag->data_len, snd_una))
			break;
		if (unlikely(dfrag == msk->first_pending)) {
			// Acknowledged before it was all sent: only a re-injection explains that.
			if (WARN_ON_ONCE(!msk->recovery))
				break;
			// The send head moves on before the fragment is freed, or first_pending would point
			// into a released page.
			WRITE_ONCE(msk->first_pending,
				   list_is_last(&dfrag->list, &msk->rtx_queue)
					   ? nullptr
					   : list_next_entry(dfrag, list));
		}
		dfrag_clear(sk, dfrag);
	}

	dfrag = list_first_entry_or_null(&msk->rtx_queue, struct mptcp_data_frag, list);
	// A partly acknowledged head is cut in place. With data_seq 1000, 500 bytes all sent and
	// snd_una at 1200, delta is 200: the fragment now starts at 1200 with 300 bytes, all marked
	// sent, and its offset is 200 further on. Its overhead stays charged until it is freed.
	if (dfrag && snd_una != READ_ONCE(msk->snd_nxt) && after64(snd_una, dfrag->data_seq)) {
		u64 delta = snd_una - dfrag->data_seq;

		if (delta > dfrag->already_sent) {
			if (WARN_ON_ONCE(!msk->recovery) || WARN_ON_ONCE(delta > dfrag->data_len))
				goto out;
			// Raised to delta so that the subtraction below ends at zero instead of wrapping the
			// 16-bit field.
			dfrag->already_sent = (u16)delta;
		}
		dfrag->data_seq += delta;
		dfrag->offset = (u16)(dfrag->offset + delta);
		dfrag->data_len = (u16)(dfrag->data_len - delta);
		dfrag->already_sent = (u16)(dfrag->already_sent - delta);
		sk->sk_wmem_queued -= (int)delta;
		sk->sk_forward_alloc += (int)delta;
	}

	if (unlikely(msk->recovery) && after64(snd_una, msk->recovery_snd_nxt))
		msk->recovery = false;

out:
	// The timer stops only when all that was written has been sent and acknowledged and no
	// DATA_FIN is enabled. Otherwise it starts afresh on each pass.
	if (snd_una == msk->snd_nxt && snd_una == msk->write_seq) {
		if (mptcp_rtx_timer_pending(sk) && !mptcp_data_fin_enabled(msk))
			mptcp_stop_rtx_timer(sk);
	} else {
		mptcp_reset_rtx_timer(sk);
	}
}

void __mptcp_clean_una_wakeup(struct sock *sk)
{
	__mptcp_clean_una(sk);
	mptcp_write_space(sk);
}

void __mptcp_data_acked(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	if (!sock_owned_by_user(sk))
		__mptcp_clean_una(sk);
	else
		__set_bit(MPTCP_CLEAN_UNA, &msk->cb_flags);

	if ((1 << sk->skc_state) & ((1 << SK_ST_FIN_WAIT1) | (1 << SK_ST_CLOSING) | (1 << SK_ST_LAST_ACK)) &&
	    READ_ONCE(msk->write_seq) == READ_ONCE(msk->snd_una))
		mptcp_schedule_work(sk);
}

void __mptcp_check_push(struct sock *sk, struct sock *ssk)
{
	if (!mptcp_send_head(mptcp_sk(sk)))
		return;
	if (!sock_owned_by_user(sk))
		__mptcp_subflow_push_pending(sk, ssk, false);
	else
		__set_bit(MPTCP_PUSH_PENDING, &mptcp_sk(sk)->cb_flags);
}

void mptcp_write_space(struct sock *sk)
{
	if (mptcp_stream_writable(sk) && test_and_clear_bit(MPTCP_NOSPACE, &mptcp_sk(sk)->flags))
		sk_stream_write_space(sk);
}

// The connection's buffer is the first tcp_wmem value plus its subflows' buffers: 4096 and two
// subflows of 87040 give 178176. A size fixed by the user is left alone.
void __mptcp_sync_sndbuf(struct sock *sk)
{
	struct mptcp_subflow_context *subflow;
	int ssk_sndbuf, new_sndbuf;

	if (sk->sk_userlocks & SK_USERLOCK_SNDBUF)
		return;
	new_sndbuf = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[0]);
	list_for_each_entry (subflow, &mptcp_sk(sk)->conn_list, node) {
		ssk_sndbuf = READ_ONCE(subflow->tcp_sock->sk_sndbuf);
		subflow->cached_sndbuf = ssk_sndbuf;
		new_sndbuf += ssk_sndbuf;
	}
	WRITE_ONCE(sk->sk_sndbuf, new_sndbuf);
	mptcp_write_space(sk);
}

// Pressure is reported once, through the first subflow, but each subflow without a user-fixed
// buffer is cut to half of what it has queued, subject to two floors. A buffer of 100000 with
// 60000 queued drops to 30000 if neither floor is higher. The connection's buffer is then summed
// again.
void mptcp_enter_memory_pressure(struct sock *sk)
{
	struct mptcp_subflow_context *subflow;
	struct mptcp_sock *msk = mptcp_sk(sk);
	bool first = true;

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;

		if (first)
			tcp_enter_memory_pressure(ssk);
		first = false;
		if (!(ssk->sk_userlocks & SK_USERLOCK_SNDBUF)) {
			int want = min(ssk->sk_sndbuf, ssk->sk_wmem_queued >> 1);
			int unused = (int)ssk->sk_reserved_mem - (ssk->sk_wmem_queued - ssk->sk_forward_alloc);

			WRITE_ONCE(ssk->sk_sndbuf, max(max(want, 4480), unused));
		}
	}
	__mptcp_sync_sndbuf(sk);
}

void mptcp_check_and_set_pending(struct sock *sk)
{
	if (mptcp_send_head(mptcp_sk(sk))) {
		// __set_bit is not atomic, so the data lock has to cover it.
		mptcp_data_lock(sk);
		__set_bit(MPTCP_PUSH_PENDING, &mptcp_sk(sk)->cb_flags);
		mptcp_data_unlock(sk);
	}
}

// Queues at most one segment's worth of the fragment on the subflow and returns the bytes taken.
// Zero means a closed connection window or inconsistent limits, -EAGAIN a subflow whose state
// forbids sending, -ENOMEM a lack of memory. Moving already_sent and snd_nxt is left to the
// caller.
int mptcp_sendmsg_frag(struct sock *sk, struct sock *ssk, struct mptcp_data_frag *dfrag,
		       struct mptcp_sendmsg_info *info)
{
	u64 data_seq = dfrag->data_seq + info->sent;
	int offset = dfrag->offset + info->sent;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_map_ext *mpext = nullptr;
	bool can_coalesce = false;
	bool reuse_skb = true;
	struct sk_buff *skb;
	size_t copy;
	int i;

	if (WARN_ON_ONCE(info->sent > info->limit || info->limit > dfrag->data_len))
		return 0;
	if (unlikely(!((1 << ssk->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT)))))
		return -EAGAIN;

	if (ssk->sk_gso_max_size > MPTCP_MAX_GSO_SIZE)
		ssk->sk_gso_max_size = MPTCP_MAX_GSO_SIZE;
	info->mss_now = tcp_send_size_goal(ssk, &info->size_goal, (int)info->flags);
	copy = (size_t)info->size_goal;

	skb = tcp_write_queue_tail(ssk);
	if (skb && copy > skb->len) {
		mpext = mptcp_get_ext(skb);
		// Only a tail whose mapping ends right here may grow.
		if (!TCP_SKB_CB(skb)->eor && mpext && mpext->use_map && !mpext->frozen &&
		    mpext->data_seq + mpext->data_len == data_seq) {
			i = skb_shinfo(skb)->nr_frags;
			can_coalesce = skb_can_coalesce(skb, i, dfrag->page, offset);
			if (!can_coalesce && i >= READ_ONCE(sysctl_max_skb_frags)) {
				tcp_set_push_mark(tcp_sk(ssk), skb);
				goto alloc_skb;
			}
			// Only what the tail still lacks may be added: with a goal of 60000 and 20000 present,
			// 40000 remain.
			copy -= skb->len;
		} else {
			// The end-of-record mark keeps TCP from appending later data to a segment whose
			// mapping does not continue into it.
			TCP_SKB_CB(skb)->eor = 1;
			tcp_set_push_mark(tcp_sk(ssk), skb);
			goto alloc_skb;
		}
	} else {
alloc_skb:
		// Sleeping is not allowed under the data lock, so the allocation must be atomic there.
		skb = __mptcp_alloc_tx_skb(sk, ssk, info->data_lock_held ? GFP_ATOMIC : sk->sk_allocation);
		if (!skb)
			return -ENOMEM;
		i = skb_shinfo(skb)->nr_frags;
		reuse_skb = false;
		mpext = mptcp_get_ext(skb);
	}

	// The connection window bounds every subflow; a fallen-back one has only TCP's.
	if (!mptcp_is_fallen_back(msk)) {
		u64 window = READ_ONCE(msk->wnd_end) - data_seq;

		copy = min(copy, (size_t)(u32)window);
		if (copy == 0) {
			// Probing a closed window is not done: the data waits for the window to open.
			if (!reuse_skb)
				tcp_remove_empty_skb(ssk);
			return 0;
		}
		mptcp_wnd_shared(ssk, window);
	}

	copy = min(copy, (size_t)(info->limit - info->sent));
	copy = (size_t)tcp_send_mem_schedule(ssk, (int)copy);
	if (!copy) {
		if (!reuse_skb)
			tcp_remove_empty_skb(ssk);
		return -ENOMEM;
	}

	if (can_coalesce) {
		skb_shinfo(skb)->frags[i - 1].len += (u32)copy;
	} else {
		// The segment takes its own page reference, so TCP can still use the data after the
		// connection's fragment is freed. Growing an existing piece above needs no new one.
		get_page(dfrag->page);
		skb_fill_page_desc(skb, i, dfrag->page, offset, (int)copy);
	}
	skb->len += (unsigned int)copy;
	skb->data_len += (unsigned int)copy;
	skb->truesize += (unsigned int)copy;
	ssk->sk_wmem_queued += (int)copy;
	sk_mem_charge(ssk, (int)copy);
	WRITE_ONCE(tcp_sk(ssk)->write_seq, tcp_sk(ssk)->write_seq + (u32)copy);
	TCP_SKB_CB(skb)->end_seq += (u32)copy;
	tcp_skb_pcount_set(skb, 0);

	if (reuse_skb) {
		TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
		mpext->data_len = (u16)(mpext->data_len + copy);
		goto out;
	}

	memset(mpext, 0, sizeof(*mpext));
	mpext->data_seq = data_seq;
	mpext->subflow_seq = mptcp_subflow_ctx(ssk)->rel_write_seq;
	mpext->data_len = (u16)copy;
	mpext->dsn64 = 1;
	mpext->use_map = 1;

out:
	// This must follow the growth of skb->len, because the checksum finds the new bytes by
	// counting back from the segment's end.
	if (READ_ONCE(msk->csum_enabled))
		mptcp_update_data_checksum(skb, (int)copy);
	if (mptcp_subflow_ctx(ssk)->send_infinite_map) {
		struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

		// A data length of zero is how the protocol expresses an infinite mapping, after which the
		// subflow carries plain TCP data. If the fallback is refused the subflow is aborted, yet
		// the bytes are already queued and so still counted.
		mpext->data_len = 0;
		mpext->infinite_map = 1;
		spin_lock_bh(&msk->fallback_lock);
		if (!__mptcp_try_fallback(msk)) {
			spin_unlock_bh(&msk->fallback_lock);
			mptcp_subflow_abort(ssk);
			subflow->rel_write_seq += (u32)copy;
			return (int)copy;
		}
		spin_unlock_bh(&msk->fallback_lock);
		if (READ_ONCE(msk->snd_data_fin_enable) && !(ssk->sk_shutdown & SK_SEND_SHUTDOWN))
			tcp_shutdown(ssk, SK_SEND_SHUTDOWN);
		mptcp_count(sock_net(ssk), MPTCP_CNT_InfiniteMapTx);
		subflow->send_infinite_map = 0;
	}
	mptcp_subflow_ctx(ssk)->rel_write_seq += (u32)copy;
	return (int)copy;
}

// Sends on one locked subflow, fragment after fragment from first_pending. The error is returned
// only if nothing went out, so a positive result means progress and not that the queue is empty.
int __subflow_push_pending(struct sock *sk, struct sock *ssk, struct mptcp_sendmsg_info *info)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_data_frag *dfrag;
	int len, copied = 0, err = 0;

	while ((dfrag = mptcp_send_head(msk))) {
		info->sent = dfrag->already_sent;
		info->limit = dfrag->data_len;
		len = dfrag->data_len - dfrag->already_sent;
		while (len > 0) {
			int ret = mptcp_sendmsg_frag(sk, ssk, dfrag, info);

			if (ret <= 0) {
				err = copied ? : ret;
				goto out;
			}
			info->sent = (u16)(info->sent + ret);
			copied += ret;
			len -= ret;
			dfrag->already_sent = (u16)(dfrag->already_sent + ret);
			msk->snd_burst -= ret;
			// After a failover old data goes out again without moving snd_nxt back.
			u64 snd_nxt_new = dfrag->data_seq + dfrag->already_sent;
			if (after64(snd_nxt_new, msk->snd_nxt)) {
				msk->bytes_sent += snd_nxt_new - msk->snd_nxt;
				WRITE_ONCE(msk->snd_nxt, snd_nxt_new);
			}
		}
		WRITE_ONCE(msk->first_pending,
			   list_is_last(&dfrag->list, &msk->rtx_queue) ? nullptr : list_next_entry(dfrag, list));
		// The burst is checked between fragments, so one already begun is carried on even after
		// snd_burst drops below zero.
		if (msk->snd_burst <= 0 || mptcp_subflow_no_space(ssk) ||
		    !mptcp_subflow_active(mptcp_subflow_ctx(ssk))) {
			err = copied;
			goto out;
		}
		mptcp_set_timeout(sk);
	}
	err = copied;
out:
	return err;
}

namespace {

// Uses the mss and size goal the last send left in info, so it must run before info serves another
// subflow.
void mptcp_push_release(struct sock *ssk, const struct mptcp_sendmsg_info *info)
{
	tcp_push(ssk, 0, info->mss_now, tcp_sk(ssk)->nonagle, info->size_goal);
	release_sock(ssk);
}

} // namespace

// The push loop for the socket's owner, which may sleep on subflow locks. push_count restarts at
// zero in each round and counts the subflows that justify another one, so a round in which all of
// them fail for good ends the loop instead of spinning.
void __mptcp_push_pending(struct sock *sk, unsigned int flags)
{
	struct sock *prev_ssk = nullptr, *ssk = nullptr;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_sendmsg_info info = {};
	struct mptcp_subflow_context *subflow;
	int push_count = 1, ret = 0;
	bool do_check_data_fin = false;

	info.flags = flags;
	while (mptcp_send_head(msk) && push_count > 0) {
		if (mptcp_sched_pick_send(msk))
			break;
		push_count = 0;
		list_for_each_entry (subflow, &msk->conn_list, node) {
			if (!READ_ONCE(subflow->scheduled))
				continue;
			// The mark is cleared before sending; left set, it would make the next pick return
			// without asking the scheduler.
			mptcp_subflow_mark_scheduled(subflow, false);
			prev_ssk = ssk;
			ssk = subflow->tcp_sock;
			if (ssk != prev_ssk) {
				// One subflow lock at a time: the previous one is pushed and let go first.
				if (prev_ssk)
					mptcp_push_release(prev_ssk, &info);
				lock_sock(ssk);
			}
			push_count++;
			ret = __subflow_push_pending(sk, ssk, &info);
			if (ret <= 0) {
				// A subflow that returned -EAGAIN outside these states still counts, which gives
				// the scheduler another round.
				if (ret != -EAGAIN ||
				    ((1 << ssk->skc_state) & ((1 << SK_ST_FIN_WAIT1) | (1 << SK_ST_FIN_WAIT2) |
							      (1 << SK_ST_CLOSE))))
					push_count--;
				continue;
			}
			do_check_data_fin = true;
		}
	}
	// The last subflow used stays locked between rounds, so it is still held here and needs its
	// final push.
	if (ssk)
		mptcp_push_release(ssk, &info);

	if (!mptcp_rtx_timer_pending(sk))
		mptcp_reset_rtx_timer(sk);
	if (do_check_data_fin)
		mptcp_check_send_data_fin(sk);
}

// The push for a context that already holds the subflow and the data lock, and so must not sleep
// or lock other subflows. With first set, the given subflow sends once before the scheduler is
// asked.
void __mptcp_subflow_push_pending(struct sock *sk, struct sock *ssk, bool first)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_sendmsg_info info = {};
	struct mptcp_subflow_context *subflow;
	int copied = 0;

	info.data_lock_held = true;
	while (mptcp_send_head(msk)) {
		bool delegate = false;
		int ret = 0;

		if (first) {
			first = false;
			mptcp_subflow_mark_scheduled(mptcp_subflow_ctx(ssk), false);
			ret = __subflow_push_pending(sk, ssk, &info);
			if (ret <= 0)
				break;
			copied += ret;
			continue;
		}
		if (mptcp_sched_pick_send(msk))
			goto out;
		if (READ_ONCE(mptcp_subflow_ctx(ssk)->scheduled)) {
			mptcp_subflow_mark_scheduled(mptcp_subflow_ctx(ssk), false);
			ret = __subflow_push_pending(sk, ssk, &info);
			if (ret <= 0)
				goto out;
			copied += ret;
		}
		// Other subflows are not locked here: they push in their own context.
		list_for_each_entry (subflow, &msk->conn_list, node) {
			if (READ_ONCE(subflow->scheduled)) {
				mptcp_subflow_mark_scheduled(subflow, false);
				mptcp_subflow_delegate(subflow, MPTCP_DELEGATE_SEND);
				delegate = true;
			}
		}
		if (delegate)
			goto out;
	}
out:
	if (copied) {
		tcp_push(ssk, 0, info.mss_now, tcp_sk(ssk)->nonagle, info.size_goal);
		if (!mptcp_rtx_timer_pending(sk))
			mptcp_reset_rtx_timer(sk);
		// The DATA_FIN takes one sequence number, so snd_nxt one short of write_seq means that it
		// alone is left to send.
		if (msk->snd_data_fin_enable && msk->snd_nxt + 1 == msk->write_seq)
			mptcp_schedule_work(sk);
	}
}

namespace {

// A connect deferred to the first send, or a send that carries its data in the SYN.
int mptcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, size_t len, int *copied_syn)
{
	unsigned int saved_flags = msg->msg_flags;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct socket *sock = sk->sk_socket;
	struct sock *ssk;
	int ret;

	if (msg->msg_flags & MSG_FASTOPEN) {
		ssk = __mptcp_nmpc_sk(msk);
		if (IS_ERR(ssk))
			return (int)PTR_ERR(ssk);
	}
	if (!msk->first)
		return -EINVAL;
	ssk = msk->first;

	lock_sock(ssk);
	// The connect starts without blocking while the subflow is locked. Waiting comes further down,
	// after the lock is released and the caller's flags are restored.
	msg->msg_flags |= MSG_DONTWAIT;
	msk->fastopening = 1;
	ret = tcp_sendmsg_fastopen(ssk, msg, copied_syn, len, nullptr);
	msk->fastopening = 0;
	msg->msg_flags = saved_flags;
	release_sock(ssk);

	if (ret == -EINPROGRESS && !(msg->msg_flags & MSG_DONTWAIT)) {
		ret = __inet_stream_connect(sock, (struct sockaddr *)msg->msg_name, msg->msg_namelen,
					    (int)msg->msg_flags, 1);
		// Keep the bytes the SYN carried only when the connect went on.
		if (ret && ret != -EINPROGRESS && ret != -ERESTARTSYS && ret != -EINTR)
			*copied_syn = 0;
	} else if (ret && ret != -EINPROGRESS) {
		// The handshake never started: the socket must be usable again.
		if (!mptcp_disconnect(sk, 0)) {
			sk->sk_disconnects++;
			sock->state = SS_UNCONNECTED;
		}
	}
	inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
	return ret;
}

} // namespace

// Returns the bytes accepted, which can be fewer than len; an error is reported only when nothing
// was copied.
int mptcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct page_fragment *pfrag;
	size_t copied = 0;
	int ret = 0;
	long timeo;

	msg->msg_flags &= MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL | MSG_FASTOPEN;
	lock_sock(sk);

	if (unlikely(inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk) || (msg->msg_flags & MSG_FASTOPEN))) {
		int copied_syn = 0;

		ret = mptcp_sendmsg_fastopen(sk, msg, len, &copied_syn);
		copied += (size_t)copied_syn;
		if (ret == -EINPROGRESS && copied_syn > 0)
			goto out;
		else if (ret)
			goto do_error;
	}

	timeo = (msg->msg_flags & MSG_DONTWAIT) ? 0 : sk->sk_sndtimeo;
	if ((1 << sk->skc_state) & ~((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT))) {
		ret = sk_stream_wait_connect(sk, &timeo);
		if (ret)
			goto do_error;
	}

	ret = -EPIPE;
	if (unlikely(sk->sk_err || (sk->sk_shutdown & SK_SEND_SHUTDOWN)))
		goto do_error;

	pfrag = mptcp_page_frag(sk);
	while (iov_iter_count(&msg->msg_iter)) {
		int total_ts, frag_truesize = 0;
		struct mptcp_data_frag *dfrag;
		bool dfrag_collapsed;
		size_t psize, offset;
		u32 copy;

		dfrag = mptcp_pending_tail(msk);
		WARN_ON_ONCE(msk->first_pending && list_empty(&msk->rtx_queue));
		dfrag_collapsed = mptcp_frag_can_collapse_to(msk, pfrag, dfrag);
		if (!dfrag_collapsed) {
			// Only a new fragment is held to the buffer limit; topping up the tail uses page space
			// already obtained.
			if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf) ||
			    !mptcp_page_frag_refill(sk, pfrag))
				goto wait_for_memory;
			dfrag = mptcp_carve_data_frag(msk, pfrag, pfrag->offset);
			frag_truesize = dfrag->overhead;
		}

		offset = dfrag->offset + dfrag->data_len;
		psize = pfrag->size - offset;
		psize = min(psize, iov_iter_count(&msg->msg_iter));
		// Header and gap are charged once, with a fragment's first bytes. Later additions charge
		// payload alone.
		total_ts = (int)psize + frag_truesize;
		if (!sk_wmem_schedule(sk, total_ts))
			goto wait_for_memory;

		copy = (u32)copy_page_from_iter(dfrag->page, offset, psize, &msg->msg_iter);
		// Nothing from this round has been counted or queued yet, so a short copy leaves the queue
		// as it was.
		if (copy != psize) {
			ret = -EFAULT;
			goto do_error;
		}

		sk->sk_forward_alloc -= total_ts;
		copied += psize;
		dfrag->data_len = (u16)(dfrag->data_len + psize);
		frag_truesize += (int)psize;
		pfrag->offset = (u16)(pfrag->offset + frag_truesize);
		WRITE_ONCE(msk->write_seq, msk->write_seq + psize);
		sk->sk_wmem_queued += frag_truesize;
		if (!dfrag_collapsed) {
			// A queued fragment holds its own page reference, which dfrag_clear drops.
			get_page(dfrag->page);
			list_add_tail(&dfrag->list, &msk->rtx_queue);
			if (!msk->first_pending)
				WRITE_ONCE(msk->first_pending, dfrag);
		}
		continue;

wait_for_memory:
		if (sk->sk_socket)
			set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		set_bit(MPTCP_NOSPACE, &msk->flags);
		// Queued data is pushed before sleeping, since its acknowledgement is what frees the
		// memory waited for.
		__mptcp_push_pending(sk, msg->msg_flags);
		ret = sk_stream_wait_memory(sk, &timeo);
		if (ret)
			goto do_error;
	}

	if (copied)
		__mptcp_push_pending(sk, msg->msg_flags);
out:
	release_sock(sk);
	return (int)copied;

do_error:
	if (copied)
		goto out;
	copied = (size_t)sk_stream_error(sk, (int)msg->msg_flags, ret);
	goto out;
}
