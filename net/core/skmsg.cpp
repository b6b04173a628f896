// Socket messages (rings of page references with their memory charge) and
// psocks (what a socket in a socket map carries: saved operations, verdict
// programs, queued data and the worker that delivers it).
#include <zelvo/skmsg.h>
#include <net/dst.h>
#include <net/inet_connection_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/minmax.h>
#include <zelvo/net.h>
#include <zelvo/netdev_features.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

/* ---- Messages ------------------------------------------------------------------ */

// Whether the element before end may grow: only inside the range the caller allows.
static bool sk_msg_try_coalesce_ok(const struct sk_msg *msg, int elem_first_coalesce)
{
	int start = (int)msg->sg.start, end = (int)msg->sg.end;

	if (end > start && elem_first_coalesce < end)
		return true;
	if (end < start && (elem_first_coalesce > start || elem_first_coalesce < end))
		return true;
	return false;
}

int sk_msg_alloc(struct sock *sk, struct sk_msg *msg, int len, int elem_first_coalesce)
{
	struct page_fragment *pfrag = &sk->sk_frag;
	u32 osize = msg->sg.size;
	int ret = 0;

	len -= (int)msg->sg.size;
	while (len > 0) {
		struct scatterlist *sge;
		u32 orig_offset;
		int use;
		u32 i;

		if (!sk_page_frag_refill(sk, pfrag)) {
			ret = -ENOMEM;
			goto msg_trim;
		}
		orig_offset = pfrag->offset;
		use = min_t(int, len, pfrag->size - orig_offset);
		if (!sk_wmem_schedule(sk, use)) {
			ret = -ENOMEM;
			goto msg_trim;
		}

		i = msg->sg.end;
		sk_msg_iter_var_prev(i);
		sge = &msg->sg.data[i];
		if (sk_msg_try_coalesce_ok(msg, elem_first_coalesce) && sg_page(sge) == pfrag->page &&
		    sge->offset + sge->length == orig_offset) {
			sge->length += (u32)use;
		} else {
			if (sk_msg_full(msg)) {
				ret = -ENOSPC;
				break;
			}
			sge = &msg->sg.data[msg->sg.end];
			sg_unmark_end(sge);
			sg_set_page(sge, pfrag->page, (u32)use, orig_offset);
			get_page(pfrag->page);
			sk_msg_iter_next(msg, end);
		}

		sk_mem_charge(sk, use);
		msg->sg.size += (u32)use;
		pfrag->offset = (u16)(pfrag->offset + use);
		len -= use;
	}
	sk_msg_debug_check(msg);
	return ret;

msg_trim:
	sk_msg_trim(sk, msg, (int)osize);
	return ret;
}

int sk_msg_clone(struct sock *sk, struct sk_msg *dst, struct sk_msg *src, u32 off, u32 len)
{
	u32 i = src->sg.start;
	struct scatterlist *sge = sk_msg_elem(src, (int)i);

	while (off) {
		if (sge->length > off)
			break;
		off -= sge->length;
		sk_msg_iter_var_next(i);
		if (i == src->sg.end && off)
			return -ENOSPC;
		sge = sk_msg_elem(src, (int)i);
	}

	while (len) {
		struct scatterlist *sgd = nullptr;
		u32 sge_len;

		// Past the source's last element there is nothing to reference.
		if (i == src->sg.end)
			return -ENOSPC;
		sge_len = sge->length - off;
		if (sge_len > len)
			sge_len = len;
		if (dst->sg.end && sk_msg_elem_used(dst))
			sgd = &dst->sg.data[dst->sg.end - 1];
		if (sgd && sg_page(sge) == sg_page(sgd) && sge->offset + off == sgd->offset + sgd->length) {
			sgd->length += sge_len;
			dst->sg.size += sge_len;
		} else if (!sk_msg_full(dst)) {
			(void)sk_msg_page_add(dst, sg_page(sge), sge_len, sge->offset + off);
		} else {
			return -ENOSPC;
		}

		off = 0;
		len -= sge_len;
		sk_mem_charge(sk, (int)sge_len);
		sk_msg_iter_var_next(i);
		if (i == src->sg.end && len)
			return -ENOSPC;
		sge = sk_msg_elem(src, (int)i);
	}
	sk_msg_debug_check(dst);
	return 0;
}

void sk_msg_return_zero(struct sock *sk, struct sk_msg *msg, int bytes)
{
	u32 i = msg->sg.start;

	while (bytes > 0 && i != msg->sg.end) {
		struct scatterlist *sge = sk_msg_elem(msg, (int)i);

		if ((u32)bytes < sge->length) {
			sge->length -= (u32)bytes;
			sge->offset += (u32)bytes;
			sk_mem_uncharge(sk, bytes);
			break;
		}
		sk_mem_uncharge(sk, (int)sge->length);
		bytes -= (int)sge->length;
		sge->length = 0;
		sge->offset = 0;
		sk_msg_iter_var_next(i);
	}
	msg->sg.start = i;
}

void sk_msg_return(struct sock *sk, struct sk_msg *msg, int bytes)
{
	for (u32 i = msg->sg.start; i != msg->sg.end;) {
		int uncharge = bytes < 0 ? 0 : min_t(int, bytes, msg->sg.data[i].length);

		sk_mem_uncharge(sk, uncharge);
		bytes -= uncharge;
		sk_msg_iter_var_next(i);
	}
}

// The element's pages belong to the message unless a buffer owns them.
static u32 sk_msg_free_elem(struct sock *sk, struct sk_msg *msg, u32 i, bool charge)
{
	struct scatterlist *sge = sk_msg_elem(msg, (int)i);
	u32 len = sge->length;

	if (!msg->skb) {
		if (charge)
			sk_mem_uncharge(sk, (int)len);
		put_page(sg_page(sge));
	}
	memset(sge, 0, sizeof(*sge));
	return len;
}

static int __sk_msg_free(struct sock *sk, struct sk_msg *msg, u32 i, bool charge)
{
	int freed = 0;

	while (msg->sg.size) {
		// A size the elements do not add up to: stop rather than free beyond the ring.
		if (WARN_ON_ONCE(i == msg->sg.end))
			break;
		msg->sg.size -= sk_msg_elem(msg, (int)i)->length;
		freed += (int)sk_msg_free_elem(sk, msg, i, charge);
		sk_msg_iter_var_next(i);
	}
	consume_skb(msg->skb);
	sk_msg_init(msg);
	return freed;
}

int sk_msg_free(struct sock *sk, struct sk_msg *msg) { return __sk_msg_free(sk, msg, msg->sg.start, true); }
int sk_msg_free_nocharge(struct sock *sk, struct sk_msg *msg) { return __sk_msg_free(sk, msg, msg->sg.start, false); }

static void __sk_msg_free_partial(struct sock *sk, struct sk_msg *msg, u32 bytes, bool charge)
{
	u32 i = msg->sg.start;

	while (bytes) {
		struct scatterlist *sge = sk_msg_elem(msg, (int)i);

		if (!sge->length || WARN_ON_ONCE(i == msg->sg.end))
			break;
		if (bytes < sge->length) {
			// A buffer owns the charge of the bytes it carries.
			if (charge && !msg->skb)
				sk_mem_uncharge(sk, (int)bytes);
			sge->length -= bytes;
			sge->offset += bytes;
			msg->sg.size -= bytes;
			break;
		}
		msg->sg.size -= sge->length;
		bytes -= sge->length;
		sk_msg_free_elem(sk, msg, i, charge);
		sk_msg_iter_var_next(i);
	}
	msg->sg.start = i;
	sk_msg_debug_check(msg);
}

void sk_msg_free_partial(struct sock *sk, struct sk_msg *msg, u32 bytes) { __sk_msg_free_partial(sk, msg, bytes, true); }
void sk_msg_free_partial_nocharge(struct sock *sk, struct sk_msg *msg, u32 bytes)
{
	__sk_msg_free_partial(sk, msg, bytes, false);
}

void sk_msg_trim(struct sock *sk, struct sk_msg *msg, int len)
{
	u32 i = msg->sg.end;
	u32 trim;

	// Compared unsigned, so that a negative length is refused as too large.
	if (WARN_ON((u32)len > msg->sg.size))
		return;
	trim = msg->sg.size - (u32)len;
	if (!trim)
		return;

	sk_msg_iter_var_prev(i);
	msg->sg.size = (u32)len;
	while (msg->sg.data[i].length && trim >= msg->sg.data[i].length) {
		trim -= msg->sg.data[i].length;
		sk_msg_free_elem(sk, msg, i, true);
		sk_msg_iter_var_prev(i);
		if (!trim)
			goto out;
	}

	msg->sg.data[i].length -= trim;
	sk_mem_uncharge(sk, (int)trim);
	// The next copy must not start beyond the shortened element.
	if (msg->sg.curr == i && msg->sg.copybreak > msg->sg.data[i].length)
		msg->sg.copybreak = msg->sg.data[i].length;
out:
	sk_msg_iter_var_next(i);
	msg->sg.end = i;

	if (!msg->sg.size) {
		msg->sg.curr = msg->sg.start;
		msg->sg.copybreak = 0;
	} else if (sk_msg_iter_dist(msg->sg.start, msg->sg.curr) >= sk_msg_iter_dist(msg->sg.start, msg->sg.end)) {
		sk_msg_iter_var_prev(i);
		msg->sg.curr = i;
		msg->sg.copybreak = msg->sg.data[i].length;
	}
	sk_msg_debug_check(msg);
}

int sk_msg_zerocopy_from_iter(struct sock *sk, struct iov_iter *from, struct sk_msg *msg, u32 bytes)
{
	u32 num_elems = sk_msg_elem_used(msg), orig = msg->sg.size;
	struct page *pages[MAX_MSG_FRAGS];
	int ret = 0;

	while (bytes > 0) {
		u32 maxpages = MAX_MSG_FRAGS - num_elems;
		size_t offset;
		ssize_t copied;

		if (maxpages == 0) {
			ret = -EFAULT;
			goto out;
		}
		copied = iov_iter_get_pages2(from, pages, bytes, maxpages, &offset);
		if (copied <= 0) {
			ret = -EFAULT;
			goto out;
		}

		bytes -= (u32)copied;
		msg->sg.size += (u32)copied;
		for (u32 p = 0; copied; p++) {
			u32 use = min_t(u32, (u32)copied, PAGE_SIZE - offset);
			struct scatterlist *sge = &msg->sg.data[msg->sg.end];

			sg_set_page(sge, pages[p], use, (u32)offset);
			sg_unmark_end(sge);
			sk_mem_charge(sk, (int)use);
			offset = 0;
			copied -= use;
			sk_msg_iter_next(msg, end);
			num_elems++;
		}
		// The pinned pages are already full of data: nothing more is copied into them.
		msg->sg.copybreak = 0;
		msg->sg.curr = msg->sg.end;
	}
out:
	// The caller trims the message; the iterator goes back to where this call found it.
	if (ret)
		iov_iter_revert(from, msg->sg.size - orig);
	return ret;
}

int sk_msg_memcopy_from_iter(struct sock *sk, struct iov_iter *from, struct sk_msg *msg, u32 bytes)
{
	bool nocache = sk->sk_route_caps & NETDEV_FEAT(TX_NOCACHE_COPY);
	u32 i = msg->sg.curr;
	int ret = -ENOSPC;

	// With curr at end there is no allocated room at all.
	while (i != msg->sg.end) {
		struct scatterlist *sge = sk_msg_elem(msg, (int)i);
		u32 copy;
		void *to;
		size_t n;

		if (msg->sg.copybreak >= sge->length) {
			msg->sg.copybreak = 0;
			sk_msg_iter_var_next(i);
			if (i == msg->sg.end)
				break;
			sge = sk_msg_elem(msg, (int)i);
		}

		copy = min(sge->length - msg->sg.copybreak, bytes);
		to = (char *)sg_virt(sge) + msg->sg.copybreak;
		msg->sg.copybreak += copy;
		n = nocache ? _copy_from_iter_nocache(to, copy, from) : _copy_from_iter(to, copy, from);
		if (n != copy) {
			ret = -EFAULT;
			break;
		}
		ret = (int)copy;
		bytes -= copy;
		if (!bytes)
			break;
		msg->sg.copybreak = 0;
		sk_msg_iter_var_next(i);
	}
	msg->sg.curr = i;
	return ret;
}

struct sk_msg *alloc_sk_msg(gfp_t gfp)
{
	struct sk_msg *msg = (struct sk_msg *)kzalloc(sizeof(*msg), gfp | __GFP_NOWARN);

	if (unlikely(!msg))
		return nullptr;
	sg_mark_end(&msg->sg.data[NR_MSG_FRAG_IDS - 1]);
	return msg;
}

// An ingress message's last reference: its buffer, then the record.
static void kfree_sk_msg(struct sk_msg *msg)
{
	if (msg->skb)
		consume_skb(msg->skb);
	kfree(msg);
}

int sk_msg_recvmsg(struct sock *sk, struct sk_psock *psock, struct msghdr *msg, int len, int flags)
{
	struct iov_iter *iter = &msg->msg_iter;
	bool peek = flags & MSG_PEEK;
	struct sk_msg *msg_rx;
	int copied = 0;

	msg_rx = sk_psock_peek_msg(psock);
	while (copied != len) {
		struct scatterlist *sge;
		u32 i;

		if (unlikely(!msg_rx))
			break;

		i = msg_rx->sg.start;
		do {
			struct page *page;
			int copy;

			sge = sk_msg_elem(msg_rx, (int)i);
			copy = (int)sge->length;
			page = sg_page(sge);
			if (copied + copy > len)
				copy = len - copied;
			copy = (int)copy_page_to_iter(page, sge->offset, (size_t)copy, iter);
			if (!copy) {
				// Keep what earlier elements gave up: their pages are already released.
				if (!peek)
					msg_rx->sg.start = i;
				return copied ? copied : -EFAULT;
			}

			copied += copy;
			if (likely(!peek)) {
				sge->offset += (u32)copy;
				sge->length -= (u32)copy;
				if (!msg_rx->skb) {
					sk_mem_uncharge(sk, copy);
					atomic_sub(copy, &sk->sk_backlog.rmem_alloc);
				}
				msg_rx->sg.size -= (u32)copy;
				if (!sge->length) {
					sk_msg_iter_var_next(i);
					if (!msg_rx->skb)
						put_page(page);
				}
			} else {
				// A peek stops at a partly read element: nothing after it was seen.
				if ((u32)copy != sge->length)
					return copied;
				sk_msg_iter_var_next(i);
			}

			if (copied == len)
				break;
		} while (i != msg_rx->sg.end && !sg_is_last(sge));

		if (unlikely(peek)) {
			msg_rx = sk_psock_next_msg(psock, msg_rx);
			if (!msg_rx)
				break;
			continue;
		}

		msg_rx->sg.start = i;
		if (!sge->length && (i == msg_rx->sg.end || sg_is_last(sge))) {
			msg_rx = sk_psock_dequeue_msg(psock);
			kfree_sk_msg(msg_rx);
		}
		msg_rx = sk_psock_peek_msg(psock);
	}
	return copied;
}

bool sk_msg_is_readable(struct sock *sk)
{
	struct sk_psock *psock;
	bool empty = true;

	rcu_read_lock();
	psock = sk_psock_lookup(sk);
	if (likely(psock))
		empty = list_empty(&psock->ingress_msg);
	rcu_read_unlock();
	return !empty;
}

/* ---- Psocks ------------------------------------------------------------------------ */

static void sk_psock_backlog(struct work_struct *work);
static void sk_psock_destroy(struct work_struct *work);

static bool sk_is_inet(const struct sock *sk) { return sk->skc_family == AF_INET || sk->skc_family == AF_INET6; }

// Only TCP sockets have a connection layer that can carry an upper-layer protocol.
static bool sk_is_tcp(const struct sock *sk)
{
	return sk_is_inet(sk) && sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP;
}

static void sk_drops_add(struct sock *sk, const struct sk_buff *skb)
{
	int segs = skb_shinfo(skb)->gso_segs;

	atomic_add(segs > 1 ? segs : 1, &sk->sk_drops);
}

static void sock_drop(struct sock *sk, struct sk_buff *skb)
{
	sk_drops_add(sk, skb);
	kfree_skb(skb);
}

static void sk_set_user_data(struct sock *sk, unsigned long word)
{
	__atomic_store_n(&sk->sk_user_data, (void *)word, __ATOMIC_RELEASE);
}

struct sk_psock *sk_psock_init(struct sock *sk, int node)
{
	struct sk_psock *psock;
	struct proto *prot;

	write_lock_bh(&sk->sk_callback_lock);

	if (sk_is_tcp(sk) && inet_csk(sk)->icsk_ulp_ops) {
		psock = (struct sk_psock *)ERR_PTR(-EINVAL);
		goto out;
	}
	if (sk->sk_user_data) {
		psock = (struct sk_psock *)ERR_PTR(-EBUSY);
		goto out;
	}

	psock = (struct sk_psock *)kzalloc_node(sizeof(*psock), GFP_ATOMIC | __GFP_NOWARN, node);
	if (!psock) {
		psock = (struct sk_psock *)ERR_PTR(-ENOMEM);
		goto out;
	}

	prot = READ_ONCE(sk->skc_prot);
	psock->sk = sk;
	psock->eval = __SK_NONE;
	psock->sk_proto = prot;
	psock->saved_unhash = prot->unhash;
	psock->saved_destroy = prot->destroy;
	psock->saved_close = prot->close;
	psock->saved_write_space = sk->sk_write_space;

	INIT_LIST_HEAD(&psock->link);
	spin_lock_init(&psock->link_lock);
	INIT_DELAYED_WORK(&psock->work, sk_psock_backlog);
	__mutex_init(&psock->work_mutex, "&psock->work_mutex", nullptr);
	INIT_LIST_HEAD(&psock->ingress_msg);
	spin_lock_init(&psock->ingress_lock);
	skb_queue_head_init(&psock->ingress_skb);

	sk_psock_set_state(psock, SK_PSOCK_TX_ENABLED);
	refcount_set(&psock->refcnt, 1);

	sk_set_user_data(sk, (unsigned long)psock | SK_USER_DATA_NOCOPY | SK_USER_DATA_PSOCK);
	sock_hold(sk);
out:
	write_unlock_bh(&sk->sk_callback_lock);
	return psock;
}

struct sk_psock_link *sk_psock_link_pop(struct sk_psock *psock)
{
	struct sk_psock_link *link;

	spin_lock_bh(&psock->link_lock);
	link = list_first_entry_or_null(&psock->link, struct sk_psock_link, list);
	if (link)
		list_del(&link->list);
	spin_unlock_bh(&psock->link_lock);
	return link;
}

void psock_set_prog(struct bpf_prog **pprog, struct bpf_prog *prog)
{
	struct bpf_prog *old = __atomic_exchange_n(pprog, prog, __ATOMIC_SEQ_CST);

	if (old)
		bpf_prog_put(old);
}

void psock_progs_drop(struct sk_psock_progs *progs)
{
	psock_set_prog(&progs->msg_parser, nullptr);
	psock_set_prog(&progs->stream_parser, nullptr);
	psock_set_prog(&progs->stream_verdict, nullptr);
	psock_set_prog(&progs->skb_verdict, nullptr);
}

bool sk_psock_queue_msg(struct sk_psock *psock, struct sk_msg *msg)
{
	bool ret;

	spin_lock_bh(&psock->ingress_lock);
	if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED)) {
		list_add_tail(&msg->list, &psock->ingress_msg);
		ret = true;
	} else {
		sk_msg_free(psock->sk, msg);
		kfree(msg);
		ret = false;
	}
	spin_unlock_bh(&psock->ingress_lock);
	return ret;
}

void sk_psock_data_ready(struct sock *sk, struct sk_psock *psock)
{
	read_lock_bh(&sk->sk_callback_lock);
	if (psock->saved_data_ready)
		psock->saved_data_ready(sk);
	else
		sk->sk_data_ready(sk);
	read_unlock_bh(&sk->sk_callback_lock);
}

static void sk_psock_zap_ingress(struct sk_psock *psock)
{
	struct sk_msg *msg, *tmp;
	struct sk_buff *skb;

	while ((skb = skb_dequeue(&psock->ingress_skb))) {
		skb_bpf_redirect_clear(skb);
		sock_drop(psock->sk, skb);
	}

	spin_lock_bh(&psock->ingress_lock);
	list_for_each_entry_safe(msg, tmp, &psock->ingress_msg, list) {
		list_del(&msg->list);
		// A buffer's destructor gives back the receive memory of the bytes it carries.
		if (!msg->skb)
			atomic_sub((int)msg->sg.size, &psock->sk->sk_backlog.rmem_alloc);
		sk_msg_free(psock->sk, msg);
		kfree(msg);
	}
	spin_unlock_bh(&psock->ingress_lock);
}

void sk_psock_stop(struct sk_psock *psock)
{
	spin_lock_bh(&psock->ingress_lock);
	sk_psock_clear_state(psock, SK_PSOCK_TX_ENABLED);
	sk_psock_cork_free(psock);
	spin_unlock_bh(&psock->ingress_lock);
}

static void sk_psock_destroy(struct work_struct *work)
{
	struct sk_psock *psock = container_of(work, struct sk_psock, rwork.work);
	struct sk_psock_link *link;

	cancel_delayed_work_sync(&psock->work);
	sk_psock_zap_ingress(psock);
	psock_progs_drop(&psock->progs);

	while ((link = sk_psock_link_pop(psock)))
		sk_psock_free_link(link);
	sk_psock_cork_free(psock);

	if (psock->sk_redir)
		sock_put(psock->sk_redir);
	if (psock->sk_pair)
		sock_put(psock->sk_pair);
	sock_put(psock->sk);
	kfree(psock);
}

void sk_psock_drop(struct sock *sk, struct sk_psock *psock)
{
	write_lock_bh(&sk->sk_callback_lock);
	if (psock->psock_update_sk_prot)
		(void)psock->psock_update_sk_prot(sk, psock, true);
	sk_set_user_data(sk, 0);
	if (psock->progs.stream_verdict || psock->progs.skb_verdict)
		sk_psock_stop_verdict(sk, psock);
	write_unlock_bh(&sk->sk_callback_lock);

	sk_psock_stop(psock);

	INIT_WORK(&psock->rwork.work, sk_psock_destroy);
	queue_rcu_work(system_wq, &psock->rwork);
}

static int sk_psock_map_verd(int verdict, bool redir)
{
	switch (verdict) {
	case SK_PASS:
		return redir ? __SK_REDIRECT : __SK_PASS;
	default:
		return __SK_DROP;
	}
}

int sk_psock_msg_verdict(struct sock *sk, struct sk_psock *psock, struct sk_msg *msg)
{
	struct bpf_prog *prog;
	int ret;

	rcu_read_lock();
	prog = READ_ONCE(psock->progs.msg_parser);
	if (unlikely(!prog)) {
		ret = __SK_PASS;
		goto out;
	}

	sk_msg_compute_data_pointers(msg);
	msg->sk = sk;
	ret = (int)bpf_prog_run(prog, msg);
	ret = sk_psock_map_verd(ret, msg->sk_redir);
	psock->apply_bytes = msg->apply_bytes;
	if (ret == __SK_REDIRECT) {
		if (psock->sk_redir) {
			sock_put(psock->sk_redir);
			psock->sk_redir = nullptr;
		}
		if (!msg->sk_redir) {
			ret = __SK_DROP;
			goto out;
		}
		psock->redir_ingress = sk_msg_to_ingress(msg);
		psock->sk_redir = msg->sk_redir;
		sock_hold(psock->sk_redir);
	}
out:
	rcu_read_unlock();
	return ret;
}

static int sk_psock_skb_ingress_enqueue(struct sk_buff *skb, u32 off, u32 len, struct sk_psock *psock,
					struct sock *sk, struct sk_msg *msg, bool take_ref)
{
	int num_sge;

	num_sge = skb_to_sgvec(skb, msg->sg.data, (int)off, (int)len);
	if (num_sge < 0) {
		// Too many pieces for the ring: one linear piece maps in one entry.
		if (skb_linearise(skb))
			return -EAGAIN;
		num_sge = skb_to_sgvec(skb, msg->sg.data, (int)off, (int)len);
		if (unlikely(num_sge < 0))
			return num_sge;
	}

	msg->sg.start = 0;
	msg->sg.size = len;
	msg->sg.end = (u32)num_sge;
	msg->skb = take_ref ? skb_get(skb) : skb;

	sk_psock_queue_msg(psock, msg);
	sk_psock_data_ready(sk, psock);
	return (int)len;
}

static int sk_psock_skb_ingress_self(struct sk_psock *psock, struct sk_buff *skb, u32 off, u32 len, bool take_ref)
{
	struct sk_msg *msg = alloc_sk_msg(GFP_ATOMIC);
	struct sock *sk = psock->sk;
	int err;

	if (unlikely(!msg))
		return -EAGAIN;
	skb_set_owner_r(skb, sk);
	err = sk_psock_skb_ingress_enqueue(skb, off, len, psock, sk, msg, take_ref);
	if (err < 0)
		kfree(msg);
	return err;
}

static struct sk_msg *sk_psock_create_ingress_msg(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf)
		return nullptr;
	if (!sk_rmem_schedule(sk, skb, (int)skb->truesize))
		return nullptr;
	return alloc_sk_msg(GFP_KERNEL);
}

static int sk_psock_skb_ingress(struct sk_psock *psock, struct sk_buff *skb, u32 off, u32 len)
{
	struct sock *sk = psock->sk;
	struct sk_msg *msg;
	int err;

	// Our own buffer is already charged to us and needs no new receive memory.
	if (unlikely(skb->sk == sk))
		return sk_psock_skb_ingress_self(psock, skb, off, len, true);
	msg = sk_psock_create_ingress_msg(sk, skb);
	if (!msg)
		return -EAGAIN;

	skb_set_owner_r(skb, sk);
	err = sk_psock_skb_ingress_enqueue(skb, off, len, psock, sk, msg, true);
	if (err < 0)
		kfree(msg);
	return err;
}

static bool sock_writeable(const struct sock *sk) { return sk_wmem_alloc_get(sk) < (READ_ONCE(sk->sk_sndbuf) >> 1); }

static int sk_psock_handle_skb(struct sk_psock *psock, struct sk_buff *skb, u32 off, u32 len, bool ingress)
{
	if (!ingress) {
		if (!sock_writeable(psock->sk))
			return -EAGAIN;
		return skb_send_sock(psock->sk, skb, (int)off, (int)len);
	}
	return sk_psock_skb_ingress(psock, skb, off, len);
}

static void sk_psock_skb_state(struct sk_psock *psock, struct sk_psock_work_state *state, u32 len, u32 off)
{
	spin_lock_bh(&psock->ingress_lock);
	if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED)) {
		state->len = len;
		state->off = off;
	}
	spin_unlock_bh(&psock->ingress_lock);
}

static void sk_psock_backlog(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct sk_psock *psock = container_of(dwork, struct sk_psock, work);
	struct sk_psock_work_state *state = &psock->work_state;
	struct sock *sk = psock->sk;
	struct sk_buff *skb;

	if (!sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
		return;
	// The reference is taken on this psock: the socket may already carry a newer one.
	if (sk_psock_lookup(sk) != psock || !refcount_inc_not_zero(&psock->refcnt))
		return;
	mutex_lock(&psock->work_mutex);
	while ((skb = skb_peek(&psock->ingress_skb))) {
		u32 len = skb->len, off = 0;
		bool ingress;
		int ret;

		if (state->len) {
			len = state->len;
			off = state->off;
		}
		ingress = skb_bpf_ingress(skb);
		skb_bpf_redirect_clear(skb);
		do {
			ret = -EIO;
			if (!sock_flag(sk, SK_FLAG_DEAD))
				ret = sk_psock_handle_skb(psock, skb, off, len, ingress);
			if (ret <= 0) {
				if (ret == -EAGAIN) {
					sk_psock_skb_state(psock, state, len, off);
					// The buffer keeps its direction for the retry.
					skb_bpf_set_redir(skb, sk, ingress);
					if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
						schedule_delayed_work(&psock->work, 1);
					goto end;
				}
				WRITE_ONCE(sk->sk_err, ret ? -ret : EPIPE);
				sk_error_report(sk);
				sk_psock_clear_state(psock, SK_PSOCK_TX_ENABLED);
				goto end;
			}
			off += (u32)ret;
			len -= (u32)ret;
		} while (len);

		spin_lock_bh(&psock->ingress_lock);
		if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
			state->len = state->off = 0;
		spin_unlock_bh(&psock->ingress_lock);
		skb = skb_dequeue(&psock->ingress_skb);
		kfree_skb(skb);
	}
end:
	mutex_unlock(&psock->work_mutex);
	sk_psock_put(sk, psock);
}

static int sk_psock_skb_redirect(struct sk_psock *from, struct sk_buff *skb)
{
	struct sock *sk_other = skb_bpf_redirect_fetch(skb);
	struct sk_psock *psock_other;

	// Redirect without a chosen socket: nothing to deliver to.
	if (unlikely(!sk_other))
		goto drop;
	psock_other = sk_psock_lookup(sk_other);
	if (!psock_other || sock_flag(sk_other, SK_FLAG_DEAD))
		goto drop;

	spin_lock_bh(&psock_other->ingress_lock);
	if (!sk_psock_test_state(psock_other, SK_PSOCK_TX_ENABLED)) {
		spin_unlock_bh(&psock_other->ingress_lock);
		goto drop;
	}
	skb_queue_tail(&psock_other->ingress_skb, skb);
	schedule_delayed_work(&psock_other->work, 0);
	spin_unlock_bh(&psock_other->ingress_lock);
	return 0;

drop:
	skb_bpf_redirect_clear(skb);
	sock_drop(from->sk, skb);
	return -EIO;
}

static int sk_psock_verdict_apply(struct sk_psock *psock, struct sk_buff *skb, int verdict)
{
	struct sock *sk_other;
	int err = 0;

	switch (verdict) {
	case __SK_PASS:
		err = -EIO;
		sk_other = psock->sk;
		if (sock_flag(sk_other, SK_FLAG_DEAD) || !sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
			goto out_free;

		skb_bpf_set_ingress(skb);
		// Straight to the socket only when nothing waits ahead of it, to keep the order.
		if (skb_queue_empty(&psock->ingress_skb))
			err = sk_psock_skb_ingress_self(psock, skb, 0, skb->len, false);
		if (err < 0) {
			spin_lock_bh(&psock->ingress_lock);
			if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED)) {
				skb_queue_tail(&psock->ingress_skb, skb);
				schedule_delayed_work(&psock->work, 0);
				err = 0;
			}
			spin_unlock_bh(&psock->ingress_lock);
			if (err < 0)
				goto out_free;
		}
		break;
	case __SK_REDIRECT:
		tcp_eat_skb(psock->sk, skb);
		err = sk_psock_skb_redirect(psock, skb);
		break;
	case __SK_DROP:
	default:
out_free:
		skb_bpf_redirect_clear(skb);
		tcp_eat_skb(psock->sk, skb);
		sock_drop(psock->sk, skb);
	}
	return err;
}

void tcp_eat_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tcp;
	int copied;

	if (!skb || !skb->len || !sk_is_tcp(sk))
		return;
	if (skb->refdst & SKB_BPF_F_STRPARSER)
		return;
	tcp = tcp_sk(sk);
	copied = (int)skb->len;
	WRITE_ONCE(tcp->copied_seq, tcp->copied_seq + (u32)copied);
	tcp_rcv_space_adjust(sk);
	__tcp_cleanup_rbuf(sk, copied);
}

static int sk_psock_verdict_recv(struct sock *sk, struct sk_buff *skb)
{
	struct sk_psock *psock;
	struct bpf_prog *prog;
	int ret = __SK_DROP;
	int len = (int)skb->len;

	rcu_read_lock();
	psock = sk_psock_lookup(sk);
	if (unlikely(!psock)) {
		len = 0;
		tcp_eat_skb(sk, skb);
		sock_drop(sk, skb);
		goto out;
	}
	prog = READ_ONCE(psock->progs.stream_verdict);
	if (!prog)
		prog = READ_ONCE(psock->progs.skb_verdict);
	if (likely(prog)) {
		skb_dst_drop(skb);
		skb_bpf_redirect_clear(skb);
		ret = (int)bpf_prog_run(prog, skb);
		ret = sk_psock_map_verd(ret, skb_bpf_redirect_fetch(skb));
	}
	ret = sk_psock_verdict_apply(psock, skb, ret);
	if (ret < 0)
		len = ret;
out:
	rcu_read_unlock();
	return len;
}

static void sk_psock_verdict_data_ready(struct sock *sk)
{
	struct socket *sock = sk->sk_socket;
	const struct proto_ops *ops;
	int copied;

	if (unlikely(!sock))
		return;
	ops = READ_ONCE(sock->ops);
	if (!ops || !ops->read_skb)
		return;
	copied = ops->read_skb(sk, sk_psock_verdict_recv);
	if (copied >= 0) {
		struct sk_psock *psock;

		rcu_read_lock();
		psock = sk_psock_lookup(sk);
		if (psock)
			sk_psock_data_ready(sk, psock);
		rcu_read_unlock();
	}
}

static void sk_psock_write_space(struct sock *sk)
{
	void (*write_space)(struct sock *sk) = nullptr;
	struct sk_psock *psock;

	rcu_read_lock();
	psock = sk_psock_lookup(sk);
	if (likely(psock)) {
		if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
			schedule_delayed_work(&psock->work, 0);
		write_space = psock->saved_write_space;
	}
	rcu_read_unlock();
	if (write_space)
		write_space(sk);
}

void sk_psock_start_verdict(struct sock *sk, struct sk_psock *psock)
{
	if (psock->saved_data_ready)
		return;
	psock->saved_data_ready = sk->sk_data_ready;
	sk->sk_data_ready = sk_psock_verdict_data_ready;
	sk->sk_write_space = sk_psock_write_space;
}

void sk_psock_stop_verdict(struct sock *sk, struct sk_psock *psock)
{
	psock_set_prog(&psock->progs.stream_verdict, nullptr);
	psock_set_prog(&psock->progs.skb_verdict, nullptr);
	if (!psock->saved_data_ready)
		return;
	sk->sk_data_ready = psock->saved_data_ready;
	psock->saved_data_ready = nullptr;
}

int sk_psock_tls_strp_read(struct sk_psock *psock, struct sk_buff *skb)
{
	struct bpf_prog *prog;
	int ret = __SK_PASS;

	rcu_read_lock();
	prog = READ_ONCE(psock->progs.stream_verdict);
	if (likely(prog)) {
		skb->sk = psock->sk;
		skb_dst_drop(skb);
		skb_bpf_redirect_clear(skb);
		ret = (int)bpf_prog_run(prog, skb);
		ret = sk_psock_map_verd(ret, skb_bpf_redirect_fetch(skb));
		skb->sk = nullptr;
	}
	// Pass and drop leave the record to its caller.
	if (ret == __SK_REDIRECT)
		(void)sk_psock_skb_redirect(psock, skb);
	rcu_read_unlock();
	return ret;
}
