// MSG_ZEROCOPY sends: records of consecutive sends whose user pages sit in
// socket buffers, the pinned pages charged to the user's locked count, and
// the completions reported on the socket's error queue as {first, last}.
#include <net/sock.h>
#include <net/datagram.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/user.h>
#include <zelvo/preempt.h>
#include <zelvo/bug.h>

int mm_account_pinned_pages(struct pinned_charge *mmp, size_t size)
{
	if (!size || capable(CAP_IPC_LOCK))
		return 0;
	unsigned long limit = rlimit(RLIMIT_MEMLOCK);
	if (limit == RLIM_INFINITY)
		return 0;

	// A range may straddle a page at either end.
	unsigned long num_pg = (size >> PAGE_SHIFT) + 2;
	unsigned long max_pg = limit >> PAGE_SHIFT;
	struct user_struct *user = mmp->user ? mmp->user : current_user();
	int old = atomic_long_read(&user->locked_vm);
	unsigned long new_pg;

	do {
		new_pg = (unsigned long)old + num_pg;
		if (new_pg > max_pg || new_pg < num_pg)
			return -ENOBUFS;
	} while (!atomic_long_try_cmpxchg(&user->locked_vm, &old, (int)new_pg));

	if (!mmp->user) {
		mmp->user = get_uid(user);
		mmp->num_pg = (unsigned int)num_pg;
	} else {
		mmp->num_pg += (unsigned int)num_pg;
	}
	return 0;
}

void mm_unaccount_pinned_pages(struct pinned_charge *mmp)
{
	if (mmp->user) {
		atomic_long_sub((int)mmp->num_pg, &mmp->user->locked_vm);
		free_uid(mmp->user);
		mmp->user = nullptr;
		mmp->num_pg = 0;
	}
}

static struct ubuf_info *msg_zerocopy_alloc(struct sock *sk, size_t size)
{
	WARN_ON_ONCE(!in_task());
	struct sk_buff *skb = sock_omalloc(sk, 0, GFP_KERNEL);
	if (!skb)
		return nullptr;

	struct msg_zerocopy_record *rec = (struct msg_zerocopy_record *)skb->cb;
	rec->mmp.user = nullptr;
	rec->mmp.num_pg = 0;
	if (mm_account_pinned_pages(&rec->mmp, size)) {
		kfree_skb(skb);
		return nullptr;
	}
	rec->ubuf.callback = msg_zerocopy_callback;
	rec->id = (u32)atomic_inc_return(&sk->sk_zckey) - 1;
	rec->len = 1;
	rec->bytelen = (u32)size;
	rec->zerocopy = 1;
	rec->ubuf.flags = SKB_ZC_PRESENT | SKB_ZC_USER_SHARED | SKB_ZC_DONT_ORPHAN;
	refcount_set(&rec->ubuf.refcnt, 1);
	// The notification reaches the socket after the sender may have closed it.
	sock_hold(sk);
	return &rec->ubuf;
}

struct ubuf_info *msg_zerocopy_realloc(struct sock *sk, size_t size, struct ubuf_info *uarg)
{
	if (uarg) {
		if (uarg->callback != msg_zerocopy_callback)
			return nullptr;
		// Extending needs the sends serialised by the socket lock.
		if (WARN_ON_ONCE(!sock_owned_by_user(sk)))
			return nullptr;

		struct msg_zerocopy_record *rec = uarg_to_msgzc(uarg);
		if (rec->len == MSG_ZEROCOPY_MAX_SENDS || (size_t)rec->bytelen + size > MSG_ZEROCOPY_MAX_BYTES) {
			// A stream can start a new buffer for a new record; a datagram copies.
			if (sk->sk_type == SOCK_STREAM)
				return msg_zerocopy_alloc(sk, size);
			return nullptr;
		}

		u32 next = (u32)atomic_read(&sk->sk_zckey);
		if (rec->id + rec->len == next) {
			if (mm_account_pinned_pages(&rec->mmp, size))
				return nullptr;
			rec->len++;
			rec->bytelen += (u32)size;
			atomic_set(&sk->sk_zckey, (int)(next + 1));
			// Each stream send drops its own reference; a datagram append under MSG_MORE has none.
			if (sk->sk_type == SOCK_STREAM)
				refcount_inc(&uarg->refcnt);
			return uarg;
		}
	}
	return msg_zerocopy_alloc(sk, size);
}

/* Grows the queue's last notification, which ends just before lo, by len sends. */
static bool msg_zerocopy_extend_notification(struct sk_buff *tail, u32 lo, u16 len)
{
	struct sock_extended_err *ee = &SKB_EXT_ERR(tail)->ee;

	if (ee->ee_origin != SO_EE_ORIGIN_ZEROCOPY || ee->ee_data + 1 != lo)
		return false;
	u64 sum_len = (u64)ee->ee_data - ee->ee_info + 1 + len;
	if (sum_len >= (1ULL << 32))
		return false;
	ee->ee_data += len;
	return true;
}

static void msg_zerocopy_complete(struct msg_zerocopy_record *rec)
{
	struct sk_buff *skb = skb_from_uarg(rec);
	struct sock *sk = skb->sk;

	mm_unaccount_pinned_pages(&rec->mmp);
	if (rec->len && !sock_flag(sk, SK_FLAG_DEAD)) {
		// The record shares the control block with the error record: read it first.
		u32 lo = rec->id;
		u16 len = rec->len;
		bool copied = !rec->zerocopy;
		struct sock_err_record *serr = SKB_EXT_ERR(skb);

		memset(serr, 0, sizeof(*serr));
		serr->ee.ee_errno = 0;
		serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
		serr->ee.ee_info = lo;
		serr->ee.ee_data = lo + len - 1;
		if (copied)
			serr->ee.ee_code = SO_EE_CODE_ZEROCOPY_COPIED;

		struct sk_buff_head *q = &sk->sk_error_queue;
		struct sk_buff *tail;
		unsigned long flags;

		spin_lock_irqsave(&q->lock, flags);
		tail = skb_peek_tail(q);
		if (!tail || !msg_zerocopy_extend_notification(tail, lo, len)) {
			__skb_queue_tail(q, skb);
			skb = nullptr;
		}
		spin_unlock_irqrestore(&q->lock, flags);
		sk_error_report(sk);
	}
	if (skb)
		consume_skb(skb);
	sock_put(sk);
}

void msg_zerocopy_callback(struct sk_buff *skb, struct ubuf_info *uarg, bool success)
{
	(void)skb;
	struct msg_zerocopy_record *rec = uarg_to_msgzc(uarg);

	rec->zerocopy = rec->zerocopy & success;
	if (refcount_dec_and_test(&uarg->refcnt))
		msg_zerocopy_complete(rec);
}

void msg_zerocopy_put_abort(struct ubuf_info *uarg, bool have_uref)
{
	struct msg_zerocopy_record *rec = uarg_to_msgzc(uarg);
	struct sock *sk = skb_from_uarg(rec)->sk;

	atomic_dec(&sk->sk_zckey);
	rec->len--;
	if (have_uref)
		msg_zerocopy_callback(nullptr, uarg, true);
}

int skb_zerocopy_iter_stream(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len,
			     struct ubuf_info *uarg)
{
	struct ubuf_info *orig_uarg = skb_zcopy(skb);
	unsigned int orig_len = skb->len;

	if (orig_uarg && uarg != orig_uarg)
		return -EEXIST;

	int err = __zerocopy_sg_from_iter(msg, sk, skb, &msg->msg_iter, (size_t)len);
	if (err == -EFAULT || (err == -EMSGSIZE && skb->len == orig_len)) {
		struct sock *save_sk = skb->sk;

		// Give back what was attached; the trim runs with this socket as the owner.
		iov_iter_revert(&msg->msg_iter, skb->len - orig_len);
		skb->sk = sk;
		(void)___pskb_trim(skb, orig_len);
		skb->sk = save_sk;
		return err;
	}
	skb_zcopy_attach(skb, uarg);
	return (int)(skb->len - orig_len);
}
