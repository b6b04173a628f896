// The stream parser: gathers socket buffers into the messages a user's
// parse operation delimits. The parser never keeps the caller's buffers:
// it clones what it chains, so one buffer can carry the tail of one
// message and the start of the next.
#include <net/strparser.h>
#include <net/sock.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/net.h>
#include <zelvo/printk.h>

struct workqueue_struct *strp_wq;

// Pulls len bytes off the front, reaching into the paged part when the
// linear part is shorter: null when the bytes cannot be made linear.
static void *strp_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
		return nullptr;
	return skb_pull(skb, len);
}

static void strp_abort_strp(struct strparser *strp, int err)
{
	// Every path here runs under the parser's lock or from the timer's
	// own work, so waiting for the timer would wait for ourselves.
	cancel_delayed_work(&strp->msg_timer_work);
	if (strp->stopped)
		return;
	strp->stopped = 1;
	if (strp->sk) {
		struct sock *sk = strp->sk;

		WRITE_ONCE(sk->sk_err, err < 0 ? -err : err);
		sk_error_report(sk);
	}
}

static void strp_start_timer(struct strparser *strp, long timeo)
{
	if (timeo && timeo != LONG_MAX)
		mod_delayed_work(strp_wq, &strp->msg_timer_work, (unsigned long)timeo);
}

static void strp_parser_err(struct strparser *strp, int err, struct read_descriptor *desc)
{
	desc->error = err;
	kfree_skb(strp->skb_head);
	strp->skb_head = nullptr;
	strp->cb.abort_parser(strp, err);
}

static int strp_peek_len(struct strparser *strp)
{
	if (strp->sk) {
		struct socket *sock = strp->sk->sk_socket;

		if (sock && sock->ops && sock->ops->peek_len)
			return sock->ops->peek_len(sock);
		return 0;
	}
	// Pushed buffers: the user holds the stream, assume all of it is there.
	return INT_MAX;
}

// Makes room to chain onto the message in progress; 0 or the error.
static int strp_prepare_chain(struct strparser *strp)
{
	struct sk_buff *head = strp->skb_head;
	int err = skb_unclone(head, GFP_ATOMIC);

	if (err)
		return err;
	if (!skb_has_frag_list(head)) {
		strp->skb_nextp = &skb_shinfo(head)->frag_list;
		return 0;
	}
	// The head already chains buffers of its own: a fresh head takes it as
	// its first piece, and the old head's own link carries the rest.
	if (WARN_ON(head->next))
		return -EINVAL;
	struct sk_buff *skb = alloc_skb_for_msg(head);
	if (!skb)
		return -ENOMEM;
	*strp_msg(skb) = *strp_msg(head);
	strp->skb_nextp = &head->next;
	strp->skb_head = skb;
	return 0;
}

static int __strp_recv(struct read_descriptor *desc, struct sk_buff *orig_skb, unsigned int orig_offset,
		       size_t orig_len, size_t max_msg_size, long timeo)
{
	struct strparser *strp = (struct strparser *)desc->arg.data;
	struct sk_buff *pulled = nullptr;
	size_t eaten = 0;
	int err;

	if (strp->paused)
		return 0;

	if (strp->skb_head) {
		if (unlikely(orig_offset)) {
			// Only a message's head may start at an offset: pull a
			// copy so the chained piece starts at its first byte.
			pulled = skb_clone(orig_skb, GFP_ATOMIC);
			if (!pulled || !strp_pull(pulled, orig_offset)) {
				strp->stats.mem_fail++;
				desc->error = -ENOMEM;
				goto out;
			}
			orig_skb = pulled;
			orig_offset = 0;
		}
		if (!strp->skb_nextp) {
			err = strp_prepare_chain(strp);
			if (err) {
				if (err == -ENOMEM)
					strp->stats.mem_fail++;
				desc->error = err;
				goto out;
			}
		}
	}

	while (eaten < orig_len) {
		size_t cand_len = orig_len - eaten;
		struct sk_buff *skb = skb_clone(orig_skb, GFP_ATOMIC);
		struct sk_buff *head;
		struct parser_msg *stm;
		ssize_t extra;

		if (!skb) {
			strp->stats.mem_fail++;
			desc->error = -ENOMEM;
			break;
		}
		head = strp->skb_head;
		if (!head) {
			head = skb;
			strp->skb_head = head;
			strp->skb_nextp = nullptr;
			stm = strp_msg(head);
			*stm = {};
			stm->offset = (int)(orig_offset + eaten);
		} else {
			if (skb_has_frag_list(skb)) {
				err = skb_unclone(skb, GFP_ATOMIC);
				if (err) {
					strp->stats.mem_fail++;
					desc->error = err;
					kfree_skb(skb);
					break;
				}
			}
			stm = strp_msg(head);
			*strp->skb_nextp = skb;
			strp->skb_nextp = &skb->next;
			head->data_len += skb->len;
			head->len += skb->len;
			head->truesize += skb->truesize;
		}

		if (!stm->full_len) {
			int len = strp->cb.parse_msg(strp, head);

			if (!len) {
				// More bytes before the length is known.
				if (!stm->accum_len)
					strp_start_timer(strp, timeo);
				stm->accum_len += (int)cand_len;
				eaten += cand_len;
				strp->stats.need_more_hdr++;
				WARN_ON(eaten != orig_len);
				break;
			}
			if (len < 0) {
				if (len == -ESTRPIPE && stm->accum_len) {
					len = -ENODATA;
					strp->unrecov_intr = 1;
				} else {
					strp->interrupted = 1;
				}
				strp_parser_err(strp, len, desc);
				break;
			}
			if ((size_t)len > max_msg_size) {
				strp->stats.msg_too_big++;
				strp_parser_err(strp, -EMSGSIZE, desc);
				break;
			}
			if (len <= (int)head->len - (int)skb->len - stm->offset) {
				// The message would end before the bytes just added.
				strp->stats.bad_hdr_len++;
				strp_parser_err(strp, -EPROTO, desc);
				break;
			}
			stm->full_len = len;
		}

		extra = (ssize_t)(stm->accum_len + cand_len) - stm->full_len;
		if (extra < 0) {
			// Incomplete: when the socket cannot hold the rest yet,
			// stop reading until it does.
			if (stm->full_len - stm->accum_len > strp_peek_len(strp)) {
				if (!stm->accum_len)
					strp_start_timer(strp, timeo);
				stm->accum_len += (int)cand_len;
				eaten += cand_len;
				strp->need_bytes = (u32)(stm->full_len - stm->accum_len);
				strp->stats.bytes += cand_len;
				desc->count = 0;
				break;
			}
			stm->accum_len += (int)cand_len;
			eaten += cand_len;
			WARN_ON(eaten != orig_len);
			break;
		}

		eaten += cand_len - (size_t)extra;
		cancel_delayed_work(&strp->msg_timer_work);
		strp->skb_head = nullptr;
		strp->need_bytes = 0;
		strp->stats.msgs++;
		strp->cb.rcv_msg(strp, head);
		if (unlikely(strp->paused))
			break;
	}

out:
	if (pulled)
		kfree_skb(pulled);
	strp->stats.bytes += eaten;
	return (int)eaten;
}

int strp_process(struct strparser *strp, struct sk_buff *orig_skb, unsigned int orig_offset, size_t orig_len,
		 size_t max_msg_size, long timeo)
{
	struct read_descriptor desc = {};

	desc.arg.data = strp;
	return __strp_recv(&desc, orig_skb, orig_offset, orig_len, max_msg_size, timeo);
}
EXPORT_SYMBOL_GPL(strp_process);

static int strp_recv(struct read_descriptor *desc, struct sk_buff *orig_skb, unsigned int orig_offset,
		     size_t orig_len)
{
	struct strparser *strp = (struct strparser *)desc->arg.data;

	return __strp_recv(desc, orig_skb, orig_offset, orig_len, (size_t)strp->sk->sk_rcvbuf, strp->sk->sk_rcvtimeo);
}

static int strp_read_sock(struct strparser *strp)
{
	struct socket *sock = strp->sk ? strp->sk->sk_socket : nullptr;
	struct read_descriptor desc = {};

	if (unlikely(!sock || !sock->ops))
		return -EBUSY;
	if (unlikely(!strp->cb.read_sock && !sock->ops->read_sock))
		return -EBUSY;
	desc.arg.data = strp;
	desc.error = 0;
	desc.count = 1;
	if (strp->cb.read_sock)
		strp->cb.read_sock(strp, &desc, strp_recv);
	else
		sock->ops->read_sock(strp->sk, &desc, strp_recv);
	desc.error = strp->cb.read_sock_done(strp, desc.error);
	return desc.error;
}

void strp_data_ready(struct strparser *strp)
{
	if (unlikely(strp->stopped) || strp->paused)
		return;
	// A process holds the socket: its release would race our read.
	if (sock_owned_by_user(strp->sk)) {
		queue_work(strp_wq, &strp->work);
		return;
	}
	if (strp->need_bytes && strp_peek_len(strp) < (int)strp->need_bytes)
		return;
	if (strp_read_sock(strp) == -ENOMEM)
		queue_work(strp_wq, &strp->work);
}
EXPORT_SYMBOL_GPL(strp_data_ready);

static void do_strp_work(struct strparser *strp)
{
	strp->cb.lock(strp);
	if (!unlikely(strp->stopped) && !strp->paused && strp_read_sock(strp) == -ENOMEM)
		queue_work(strp_wq, &strp->work);
	strp->cb.unlock(strp);
}

static void strp_work(struct work_struct *w)
{
	do_strp_work(container_of(w, struct strparser, work));
}

static void strp_msg_timeout(struct work_struct *w)
{
	struct strparser *strp = container_of(to_delayed_work(w), struct strparser, msg_timer_work);

	strp->stats.msg_timeouts++;
	strp->cb.lock(strp);
	strp->cb.abort_parser(strp, -ETIMEDOUT);
	strp->cb.unlock(strp);
}

static void strp_sock_lock(struct strparser *strp) { lock_sock(strp->sk); }

static void strp_sock_unlock(struct strparser *strp) { release_sock(strp->sk); }

static int strp_read_done_default(struct strparser *, int err) { return err; }

int strp_init(struct strparser *strp, struct sock *sk, const struct parser_callbacks *cb)
{
	if (!cb || !cb->rcv_msg || !cb->parse_msg)
		return -EINVAL;
	// Pushed buffers arrive in the user's context: only the user knows
	// what to lock.
	if (!sk && (!cb->lock || !cb->unlock))
		return -EINVAL;

	*strp = {};
	strp->sk = sk;
	strp->cb.lock = cb->lock ? cb->lock : strp_sock_lock;
	strp->cb.unlock = cb->unlock ? cb->unlock : strp_sock_unlock;
	strp->cb.rcv_msg = cb->rcv_msg;
	strp->cb.parse_msg = cb->parse_msg;
	strp->cb.read_sock = cb->read_sock;
	strp->cb.read_sock_done = cb->read_sock_done ? cb->read_sock_done : strp_read_done_default;
	strp->cb.abort_parser = cb->abort_parser ? cb->abort_parser : strp_abort_strp;

	INIT_DELAYED_WORK(&strp->msg_timer_work, strp_msg_timeout);
	// The timer may fire while interrupts are off: it only queues the work.
	timer_setup(&strp->msg_timer_work.timer, delayed_work_timer_fn, TIMER_IRQSAFE);
	INIT_WORK(&strp->work, strp_work);
	return 0;
}
EXPORT_SYMBOL_GPL(strp_init);

void __strp_unpause(struct strparser *strp)
{
	strp->paused = 0;
	if (strp->need_bytes && strp_peek_len(strp) < (int)strp->need_bytes)
		return;
	strp_read_sock(strp);
}
EXPORT_SYMBOL_GPL(__strp_unpause);

void strp_unpause(struct strparser *strp)
{
	strp->paused = 0;
	// The work item must see the cleared pause.
	smp_mb();
	queue_work(strp_wq, &strp->work);
}
EXPORT_SYMBOL_GPL(strp_unpause);

void strp_done(struct strparser *strp)
{
	WARN_ON(!strp->stopped);
	cancel_delayed_work_sync(&strp->msg_timer_work);
	cancel_work_sync(&strp->work);
	if (strp->skb_head) {
		kfree_skb(strp->skb_head);
		strp->skb_head = nullptr;
	}
}
EXPORT_SYMBOL_GPL(strp_done);

void strp_stop(struct strparser *strp) { strp->stopped = 1; }
EXPORT_SYMBOL_GPL(strp_stop);

void strp_check_rcv(struct strparser *strp) { queue_work(strp_wq, &strp->work); }
EXPORT_SYMBOL_GPL(strp_check_rcv);

int strp_dev_init(void)
{
	strp_wq = alloc_ordered_workqueue("kstrp", 0);
	if (unlikely(!strp_wq))
		return -ENOMEM;
	return 0;
}
device_initcall(strp_dev_init);
