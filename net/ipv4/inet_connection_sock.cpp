// The connection-socket core: the ephemeral range and reserved ports that
// datagram protocols share, bound-address collisions, binding a local port
// with its conflict rules, the timers and the end of a connection sock.
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <zelvo/bitops.h>
#include <zelvo/seqlock.h>
#include <uapi/socket_numbers.h>
#include <net/inet_connection_sock.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/tcp.h>
#include <net/tcp_ulp.h>
#include <net/xfrm.h>
#include <uapi/in.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/bottom_half.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/sock_reuseport.h>
#include <net/ipv6.h>
#include <net/route.h>
#include <net/request_sock.h>
#include <zelvo/slab.h>
#include <zelvo/wait.h>
#include <uapi/fcntl.h>
#include <zelvo/errno.h>

void inet_get_local_port_range(const struct net_namespace *net, int *low, int *high)
{
	const struct netns_inet *in = &net->ipv4.inet;
	unsigned int seq;

	do {
		seq = read_seqbegin(&in->ip_local_ports_lock);
		*low = in->ip_local_ports_range[0];
		*high = in->ip_local_ports_range[1];
	} while (read_seqretry(&in->ip_local_ports_lock, seq));
}

void inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high)
{
	const struct inet_sock *inet = inet_sk(sk);
	int lo, hi;

	inet_get_local_port_range(sock_net(sk), &lo, &hi);
	*low = lo;
	*high = hi;
	int sk_lo = inet->local_port_range.lo, sk_hi = inet->local_port_range.hi;
	if (sk_lo >= lo && sk_lo <= hi)
		*low = sk_lo;
	if (sk_hi >= lo && sk_hi <= hi)
		*high = sk_hi;
}

bool inet_is_local_reserved_port(const struct net_namespace *net, unsigned short port)
{
	const unsigned long *map = net->ipv4.inet.sysctl_local_reserved_ports;

	return map && test_bit(port, map);
}

/* ---- Timers ---- */

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(struct timer_list *),
			       void (*delack_handler)(struct timer_list *),
			       void (*keepalive_handler)(struct timer_list *))
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	timer_setup(&icsk->icsk_retransmit_timer, retransmit_handler, 0);
	timer_setup(&icsk->icsk_delack_timer, delack_handler, 0);
	timer_setup(&sk->sk_timer, keepalive_handler, 0);
	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
	sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer(sk, &icsk->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_stop_xmit_timers_sync(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = 0;
	icsk->icsk_ack.pending = 0;
	sk_stop_timer_sync(sk, &icsk->icsk_retransmit_timer);
	sk_stop_timer_sync(sk, &icsk->icsk_delack_timer);
	sk_stop_timer_sync(sk, &sk->sk_timer);
}

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
	sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}

/* ---- The end of a connection sock ---- */

void inet_csk_destroy_sock(struct sock *sk)
{
	WARN_ON(sk->skc_state != SK_ST_CLOSE);
	WARN_ON(!sock_flag(sk, SK_FLAG_DEAD));
	WARN_ON(!sk_unhashed(sk));
	WARN_ON(sk->skc_num && !inet_csk(sk)->icsk_bind_hash);

	sk->skc_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	xfrm_sk_free_policy(sk);

	if (sk->skc_prot->orphan_count) {
		unsigned long flags;

		local_irq_save(flags);
		(*sk->skc_prot->orphan_count)--;
		local_irq_restore(flags);
	}
	sock_put(sk);
}

void inet_csk_prepare_forced_close(struct sock *sk)
{
	bh_unlock_sock(sk);
	sock_put(sk);
	sock_set_flag(sk, SK_FLAG_DEAD);
	if (sk->skc_prot->orphan_count) {
		unsigned long flags;

		local_irq_save(flags);
		(*sk->skc_prot->orphan_count)++;
		local_irq_restore(flags);
	}
	sk->skc_num = 0;
}

/* ---- Listeners: the request queue, accept and child sockets ---- */

int inet_csk_listen_start(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	int err;

	// An upper-layer protocol must be able to follow its listener into children.
	if (icsk->icsk_ulp_ops && !icsk->icsk_ulp_ops->clone)
		return -EINVAL;
	reqsk_queue_alloc(&icsk->icsk_accept_queue);
	sk->sk_ack_backlog = 0;
	memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));

	inet_sk_state_store(sk, SK_ST_LISTEN);
	err = sk->skc_prot->get_port(sk, sk->skc_num);
	if (!err) {
		inet->inet_sport = htons(sk->skc_num);
		sk_dst_reset(sk);
		sk->sk_dst_pending_confirm = 0;
		err = sk->skc_prot->hash(sk);
		if (!err)
			return 0;
	}
	inet_sk_set_state(sk, SK_ST_CLOSE);
	return err;
}

// Counts the request out of its listener: young while it never timed out, and qlen.
static void reqsk_queue_removed(struct request_sock_queue *queue, const struct request_sock *req)
{
	if (req->num_timeout == 0)
		atomic_dec(&queue->young);
	atomic_dec(&queue->qlen);
}

static void reqsk_queue_added(struct request_sock_queue *queue)
{
	atomic_inc(&queue->young);
	atomic_inc(&queue->qlen);
}

// Removes the request from the established table; true when it was there.
static bool reqsk_ehash_unlink(struct request_sock *req)
{
	struct sock *sk = req_to_sk(req);
	bool found = false;

	local_bh_disable();
	if (sk_hashed(sk)) {
		hlist_nulls_del_init_rcu(&sk->skc_node);
		found = true;
	}
	local_bh_enable();
	return found;
}

bool inet_reqsk_unqueue(struct sock *sk, struct request_sock *req, bool from_timer)
{
	bool unlinked = reqsk_ehash_unlink(req);

	if (!from_timer && timer_delete_sync(&req->rsk_timer))
		reqsk_put(req);
	if (unlinked) {
		reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req);
		reqsk_put(req);
	}
	return unlinked;
}

bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
	return inet_reqsk_unqueue(sk, req, false);
}

bool inet_csk_reqsk_queue_drop_and_put(struct sock *sk, struct request_sock *req)
{
	bool unlinked = inet_csk_reqsk_queue_drop(sk, req);

	reqsk_put(req);
	return unlinked;
}

static void inet_reqsk_timer_expire(struct timer_list *t);

// Re-inserts the request's copy in place of the old one: true when the old was still hashed.
static bool inet_reqsk_ehash_replace(struct request_sock *nreq, struct request_sock *oreq)
{
	struct sock *nsk = req_to_sk(nreq), *osk = req_to_sk(oreq);
	bool found = false;

	local_bh_disable();
	if (sk_hashed(osk)) {
		hlist_nulls_del_init_rcu(&osk->skc_node);
		struct inet_hashinfo *hashinfo = tcp_or_dccp_get_hashinfo(nsk);
		struct inet_ehash_bucket *head = &hashinfo->ehash[nsk->skc_hash & hashinfo->ehash_mask];
		hlist_nulls_add_head_rcu(&nsk->skc_node, &head->chain);
		found = true;
	}
	local_bh_enable();
	return found;
}

struct request_sock *inet_reqsk_migrate_clone(struct request_sock *req, struct sock *sk)
{
	struct request_sock *nreq = (struct request_sock *)kmem_cache_alloc(req->rsk_ops->slab,
									    GFP_ATOMIC | __GFP_NOWARN);
	if (!nreq) {
		ext_stats_inc(sock_net(sk), ext_mib::TCPMigrateReqFailure);
		sock_put(sk);
		return nullptr;
	}
	struct sock *req_sk = req_to_sk(req), *nreq_sk = req_to_sk(nreq);
	// Everything but the reference count and the timer, which the copy gets its own of.
	memcpy((char *)nreq, (const char *)req, offsetof(struct sock_common, skc_node));
	memcpy((char *)nreq + offsetof(struct request_sock, dl_next), (const char *)req + offsetof(struct request_sock, dl_next),
	       offsetof(struct request_sock, rsk_timer) - offsetof(struct request_sock, dl_next));
	memcpy((char *)nreq + offsetof(struct request_sock, rsk_ops), (const char *)req + offsetof(struct request_sock, rsk_ops),
	       req->rsk_ops->obj_size - offsetof(struct request_sock, rsk_ops));
	memset(&nreq->rsk_timer, 0, sizeof(nreq->rsk_timer));
	nreq_sk->skc_node.pprev = nullptr;
	nreq_sk->skc_node.next = nullptr;
	nreq_sk->skc_tx_queue_mapping = req_sk->skc_tx_queue_mapping;
	nreq_sk->skc_rx_queue_mapping = req_sk->skc_rx_queue_mapping;
	nreq_sk->skc_incoming_cpu = req_sk->skc_incoming_cpu;
	refcount_set(&nreq->rsk_refcnt, 0);
	nreq->rsk_listener = sk;
	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(nreq)->tfo_listener && nreq->sk)
		tcp_sk(nreq->sk)->fastopen_rsk = nreq;
	return nreq;
}

// The old request hands its saved SYN and options to the copy that replaces it.
static void reqsk_migrate_reset(struct request_sock *req)
{
	req->saved_syn = nullptr;
	inet_rsk(req)->ireq_opt = nullptr;
}

// Arms the request's SYN-ACK timer on the current processor.
static void reqsk_timer_arm(struct request_sock *req, unsigned long expires)
{
	timer_setup(&req->rsk_timer, inet_reqsk_timer_expire, TIMER_PINNED);
	mod_timer(&req->rsk_timer, expires);
}

// The interval after the request's n-th time-out: doubling, never above 120 s.
static unsigned long reqsk_timeout(const struct request_sock *req, unsigned long max_timeout)
{
	u64 timeout = (u64)req->timeout << req->num_timeout;

	return (unsigned long)(timeout < max_timeout ? timeout : max_timeout);
}

bool inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	bool found_dup_sk = false;

	if (!inet_ehash_insert_sk(req_to_sk(req), nullptr, &found_dup_sk))
		return false;
	// The table, the timer and the caller each hold one.
	refcount_set(&req->rsk_refcnt, 3);
	reqsk_timer_arm(req, jiffies + timeout);
	reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue);
	return true;
}

int inet_rtx_syn_ack(const struct sock *parent, struct request_sock *req)
{
	int err = req->rsk_ops->rtx_syn_ack(parent, req);

	if (!err)
		req->num_retrans++;
	return err;
}

// Whether the request expires now, and whether its SYN-ACK is sent again.
void syn_ack_recalc(struct request_sock *req, int max_syn_ack_retries, u8 rskq_defer_accept, int *expire,
		    int *resend)
{
	if (!rskq_defer_accept) {
		*expire = req->num_timeout >= max_syn_ack_retries;
		*resend = 1;
		return;
	}
	bool acked = inet_rsk(req)->acked;
	*expire = req->num_timeout >= max_syn_ack_retries && (!acked || req->num_timeout >= rskq_defer_accept);
	// Until the deferral runs out an acknowledged request only waits for data.
	*resend = !acked || req->num_timeout >= rskq_defer_accept - 1;
}

int inet_reqsk_max_retries(const struct sock *sk_listener, const struct request_sock_queue *queue)
{
	const struct net_namespace *net = sock_net(sk_listener);
	int max_syn_ack_retries = inet_csk(sk_listener)->icsk_syn_retries
					  ? inet_csk(sk_listener)->icsk_syn_retries
					  : READ_ONCE(net->ipv4.sysctl_tcp_synack_retries);
	int qlen = atomic_read(&queue->qlen);
	u32 backlog = READ_ONCE(sk_listener->sk_max_ack_backlog);

	// A queue more than half full of old requests gives them fewer tries.
	if ((u32)(qlen << 1) > max(8U, backlog)) {
		int young = atomic_read(&queue->young) << 1;

		while (max_syn_ack_retries > 2) {
			if (qlen < young)
				break;
			max_syn_ack_retries--;
			young <<= 1;
		}
	}
	return max_syn_ack_retries;
}

static void inet_reqsk_timer_expire(struct timer_list *t)
{
	struct request_sock *req = container_of(t, struct request_sock, rsk_timer);
	struct request_sock *nreq = nullptr, *oreq = req;
	struct sock *sk_listener = req->rsk_listener;
	struct inet_connection_sock *icsk;
	struct request_sock_queue *queue;
	int max_syn_ack_retries, expire = 0, resend = 0;

	if (sk_listener->skc_state != SK_ST_LISTEN) {
		struct sock *nsk = reuseport_migrate_sock(sk_listener, req_to_sk(req), nullptr);
		if (!nsk)
			goto drop;
		nreq = inet_reqsk_migrate_clone(req, nsk);
		if (!nreq)
			goto drop;
		refcount_set(&nreq->rsk_refcnt, 3);
		if (req->num_timeout == 0)
			atomic_inc(&inet_csk(nsk)->icsk_accept_queue.young);
		atomic_inc(&inet_csk(nsk)->icsk_accept_queue.qlen);
		req = nreq;
		sk_listener = nsk;
	}

	icsk = inet_csk(sk_listener);
	queue = &icsk->icsk_accept_queue;
	max_syn_ack_retries = inet_reqsk_max_retries(sk_listener, queue);
	syn_ack_recalc(req, max_syn_ack_retries, READ_ONCE(queue->rskq_defer_accept), &expire, &resend);
	if (req->rsk_ops->syn_ack_timeout)
		req->rsk_ops->syn_ack_timeout(req);
	if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || inet_rsk(req)->acked)) {
		if (req->num_timeout++ == 0)
			atomic_dec(&queue->young);
		reqsk_timer_arm(req, jiffies + reqsk_timeout(req, TCP_RTO_MAX));
		if (!nreq)
			return;
		if (!inet_reqsk_ehash_replace(nreq, oreq)) {
			// The old request went meanwhile: the copy goes too.
			inet_csk_reqsk_queue_drop(sk_listener, nreq);
			goto no_ownership;
		}
		ext_stats_inc(sock_net(sk_listener), ext_mib::TCPMigrateReqSuccess);
		reqsk_migrate_reset(oreq);
		reqsk_queue_removed(&inet_csk(oreq->rsk_listener)->icsk_accept_queue, oreq);
		reqsk_put(oreq);
		reqsk_put(oreq);
		reqsk_put(nreq);
		return;
	}

no_ownership:
	if (nreq) {
		ext_stats_inc(sock_net(sk_listener), ext_mib::TCPMigrateReqFailure);
		// Its timer may be armed above: take that reference back.
		if (timer_delete(&nreq->rsk_timer))
			refcount_dec(&nreq->rsk_refcnt);
		reqsk_migrate_reset(nreq);
		reqsk_queue_removed(queue, nreq);
		refcount_set(&nreq->rsk_refcnt, 0);
		__reqsk_free(nreq);
	}
drop:
	inet_reqsk_unqueue(oreq->rsk_listener, oreq, true);
	reqsk_put(oreq);
}

struct sock *inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;

	spin_lock(&queue->rskq_lock);
	if (unlikely(sk->skc_state != SK_ST_LISTEN)) {
		inet_child_drop(sk, req, child);
		child = nullptr;
	} else {
		req->sk = child;
		req->dl_next = nullptr;
		if (queue->rskq_accept_head == nullptr)
			WRITE_ONCE(queue->rskq_accept_head, req);
		else
			queue->rskq_accept_tail->dl_next = req;
		queue->rskq_accept_tail = req;
		sk_acceptq_added(sk);
	}
	spin_unlock(&queue->rskq_lock);
	return child;
}

void inet_child_drop(struct sock *sk, struct request_sock *req, struct sock *child)
{
	child->skc_prot->disconnect(child, O_NONBLOCK);
	sock_orphan(child);
	if (child->skc_prot->orphan_count) {
		unsigned long flags;

		local_irq_save(flags);
		(*child->skc_prot->orphan_count)++;
		local_irq_restore(flags);
	}
	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
		WARN_ON(tcp_sk(child)->fastopen_rsk != req);
		WARN_ON(sk != req->rsk_listener);
		tcp_sk(child)->fastopen_rsk = nullptr;
	}
	inet_csk_destroy_sock(child);
}

struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, struct request_sock *req, bool own_req)
{
	if (own_req) {
		// The child took the request's place in the table: only the counts remain.
		inet_csk_reqsk_queue_drop(req->rsk_listener, req);
		reqsk_queue_removed(&inet_csk(req->rsk_listener)->icsk_accept_queue, req);
		if (sk != req->rsk_listener) {
			// The port-reuse group chose another listener for the child.
			sock_hold(sk);
			struct request_sock *nreq = inet_reqsk_migrate_clone(req, sk);
			if (!nreq) {
				inet_child_drop(sk, req, child);
				goto child_put;
			}
			refcount_set(&nreq->rsk_refcnt, 1);
			if (inet_csk_reqsk_queue_add(sk, nreq, child)) {
				ext_stats_inc(sock_net(sk), ext_mib::TCPMigrateReqSuccess);
				reqsk_migrate_reset(req);
				reqsk_put(req);
				return child;
			}
			ext_stats_inc(sock_net(sk), ext_mib::TCPMigrateReqFailure);
			reqsk_migrate_reset(nreq);
			__reqsk_free(nreq);
		} else if (inet_csk_reqsk_queue_add(sk, req, child)) {
			return child;
		}
	}
child_put:
	bh_unlock_sock(child);
	sock_put(child);
	return nullptr;
}

// Sleeps until the accept queue has a child: 0, or the error that ended the wait.
static int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct wait_queue_entry wait;
	int err;

	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_ = current;
	wait.flags |= WQ_EXCLUSIVE;
	add_wait_queue_exclusive(sk_sleep(sk), &wait);
	for (;;) {
		release_sock(sk);
		if (!READ_ONCE(icsk->icsk_accept_queue.rskq_accept_head))
			timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
		lock_sock(sk);
		err = 0;
		if (READ_ONCE(icsk->icsk_accept_queue.rskq_accept_head))
			break;
		err = -EINVAL;
		if (sk->skc_state != SK_ST_LISTEN)
			break;
		if (signal_pending(current)) {
			err = timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
			break;
		}
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	remove_wait_queue(sk_sleep(sk), &wait);
	return err;
}

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *queue = &icsk->icsk_accept_queue;
	struct request_sock *req;
	struct sock *newsk;
	int error;

	(void)kern;
	lock_sock(sk);
	error = -EINVAL;
	if (sk->skc_state != SK_ST_LISTEN)
		goto out_err;
	if (!queue->rskq_accept_head) {
		long timeo = (flags & O_NONBLOCK) ? 0 : sk->sk_rcvtimeo;

		error = -EAGAIN;
		if (!timeo)
			goto out_err;
		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out_err;
	}
	spin_lock_bh(&queue->rskq_lock);
	req = queue->rskq_accept_head;
	WRITE_ONCE(queue->rskq_accept_head, req->dl_next);
	if (queue->rskq_accept_head == nullptr)
		queue->rskq_accept_tail = nullptr;
	sk_acceptq_removed(sk);
	spin_unlock_bh(&queue->rskq_lock);
	newsk = req->sk;

	if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->tfo_listener) {
		struct fastopen_queue *fastopenq = &queue->fastopenq;

		spin_lock_bh(&fastopenq->lock);
		// The handshake is still open: the request goes when it ends. Once
		// it has ended (the flag is cleared then) the request is ours to drop.
		if (req->fastopen_counted) {
			req->sk = nullptr;
			req = nullptr;
		}
		spin_unlock_bh(&fastopenq->lock);
	}
	release_sock(sk);
	if (req)
		reqsk_put(req);
	return newsk;

out_err:
	release_sock(sk);
	*err = error;
	return nullptr;
}

void inet_csk_listen_stop(struct sock *sk)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock *next, *req;

	for (;;) {
		spin_lock_bh(&queue->rskq_lock);
		req = queue->rskq_accept_head;
		if (req) {
			WRITE_ONCE(queue->rskq_accept_head, req->dl_next);
			if (queue->rskq_accept_head == nullptr)
				queue->rskq_accept_tail = nullptr;
			sk_acceptq_removed(sk);
		}
		spin_unlock_bh(&queue->rskq_lock);
		if (!req)
			break;

		struct sock *child = req->sk;
		local_bh_disable();
		bh_lock_sock(child);
		WARN_ON(sock_owned_by_user(child));
		sock_hold(child);

		struct sock *nsk = reuseport_migrate_sock(sk, child, nullptr);
		if (nsk) {
			struct request_sock *nreq = inet_reqsk_migrate_clone(req, nsk);
			if (nreq) {
				refcount_set(&nreq->rsk_refcnt, 1);
				if (inet_csk_reqsk_queue_add(nsk, nreq, child)) {
					ext_stats_inc(sock_net(nsk), ext_mib::TCPMigrateReqSuccess);
					reqsk_migrate_reset(req);
				} else {
					ext_stats_inc(sock_net(nsk), ext_mib::TCPMigrateReqFailure);
					reqsk_migrate_reset(nreq);
					__reqsk_free(nreq);
				}
				// The copy holds the new listener now.
				goto skip_child_forget;
			}
		}
		inet_child_drop(sk, req, child);
skip_child_forget:
		reqsk_put(req);
		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);
		cond_resched();
	}
	if (queue->fastopenq.rskq_rst_head) {
		spin_lock_bh(&queue->fastopenq.lock);
		req = queue->fastopenq.rskq_rst_head;
		queue->fastopenq.rskq_rst_head = nullptr;
		spin_unlock_bh(&queue->fastopenq.lock);
		for (; req; req = next) {
			next = req->dl_next;
			reqsk_put(req);
		}
	}
	WARN_ON_ONCE(sk->sk_ack_backlog);
}

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority)
{
	struct sock *newsk = sk_clone_lock(sk, priority);

	if (!newsk)
		return nullptr;
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	const struct inet_request_sock *ireq = inet_rsk(req);

	inet_sk_set_state(newsk, SK_ST_SYN_RECV);
	newicsk->icsk_bind_hash = nullptr;
	newicsk->icsk_bind2_hash = nullptr;
	newsk->skc_dport = ireq->ir_rmt_port;
	newsk->skc_num = ireq->ir_num;
	inet_sk(newsk)->inet_sport = htons(ireq->ir_num);
	sock_reset_flag(newsk, SK_FLAG_RCU_FREE);
	inet_sk(newsk)->mc_list = nullptr;
	newsk->sk_mark = ireq->ir_mark;
	atomic64_set(&newsk->skc_cookie, atomic64_read(&ireq->ir_cookie));
	newicsk->icsk_retransmits = 0;
	newicsk->icsk_backoff = 0;
	newicsk->icsk_probes_out = 0;
	newicsk->icsk_probes_tstamp = 0;
	memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
	// The child must not share the listener's upper-layer state: the protocol makes its own.
	if (newicsk->icsk_ulp_ops && newicsk->icsk_ulp_ops->clone)
		newicsk->icsk_ulp_ops->clone(req, newsk, priority);
	return newsk;
}

// Flow flag: the source need not be one of this host's addresses.
constexpr u8 INET_FLOW_ANYSRC = 0x01;

// Fills the flow of a request's SYN-ACK or child from the request and its listener.
static void inet_csk_req_flow(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	const struct ip_options_record *opt = ireq->ireq_opt;

	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = ireq->ir_iif;
	fl4->flowi4_mark = ireq->ir_mark;
	fl4->flowi4_tos = (u8)(inet_sk(sk)->tos & 0x1e);
	fl4->flowi4_scope = sock_flag(sk, SK_FLAG_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = (u8)sk->sk_protocol;
	fl4->flowi4_flags = (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
				    ? INET_FLOW_ANYSRC
				    : 0;
	fl4->daddr = opt && opt->opt.srr ? opt->opt.first_hop : ireq->ir_rmt_addr;
	fl4->saddr = ireq->ir_loc_addr;
	fl4->fl4_dport = ireq->ir_rmt_port;
	fl4->fl4_sport = htons(ireq->ir_num);
	fl4->flowi4_uid = sk->sk_uid;
}

static struct dst_entry *inet_csk_route_flow(const struct sock *sk, struct flowi4 *fl4,
					     const struct request_sock *req)
{
	const struct ip_options_record *opt = inet_rsk(req)->ireq_opt;
	struct net_namespace *net = req->__req_common.skc_net;
	struct ipv4_route *rt = ip_route_output_flow(net, fl4, sk);

	if (IS_ERR(rt))
		goto no_route;
	// A strict source route must reach its first hop directly.
	if (opt && (opt->opt.flags & IP_OPTS_STRICT_ROUTE) && rt->rt_uses_gateway) {
		dst_release(&rt->dst);
		goto no_route;
	}
	return &rt->dst;
no_route:
	ip_stats_inc(net, ip_mib::OutNoRoutes);
	return nullptr;
}

struct dst_entry *inet_csk_route_req(const struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	inet_csk_req_flow(sk, fl4, req);
	return inet_csk_route_flow(sk, fl4, req);
}

struct dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk, const struct request_sock *req)
{
	struct flowi4 *fl4 = &inet_sk(newsk)->cork.fl.u.ip4;

	inet_csk_req_flow(sk, fl4, req);
	return inet_csk_route_flow(sk, fl4, req);
}

/* ---- Binding a local port ---- */

bool inet_v6_rcv_saddr_equal(const struct in6_addr *sk1_rcv_saddr6, const struct in6_addr *sk2_rcv_saddr6,
			     __be32 sk1_rcv_saddr, __be32 sk2_rcv_saddr, bool sk1_ipv6only, bool sk2_ipv6only,
			     bool match_sk1_wildcard, bool match_sk2_wildcard)
{
	int addr_type = ipv6_addr_type(sk1_rcv_saddr6);
	int addr_type2 = sk2_rcv_saddr6 ? ipv6_addr_type(sk2_rcv_saddr6) : IPV6_ADDR_MAPPED;

	if (addr_type == IPV6_ADDR_MAPPED && addr_type2 == IPV6_ADDR_MAPPED) {
		if (sk2_ipv6only)
			return false;
		if (sk1_rcv_saddr == sk2_rcv_saddr)
			return true;
		return (match_sk1_wildcard && !sk1_rcv_saddr) || (match_sk2_wildcard && !sk2_rcv_saddr);
	}
	if (addr_type == IPV6_ADDR_ANY && addr_type2 == IPV6_ADDR_ANY)
		return true;
	if (addr_type2 == IPV6_ADDR_ANY && match_sk2_wildcard && !(sk2_ipv6only && addr_type == IPV6_ADDR_MAPPED))
		return true;
	if (addr_type == IPV6_ADDR_ANY && match_sk1_wildcard && !(sk1_ipv6only && addr_type2 == IPV6_ADDR_MAPPED))
		return true;
	return sk2_rcv_saddr6 && !memcmp(sk1_rcv_saddr6, sk2_rcv_saddr6, sizeof(struct in6_addr));
}

bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard)
{
	if (sk->skc_family == AF_INET6)
		return inet_v6_rcv_saddr_equal(&sk->skc_v6_rcv_saddr,
					       sk2->skc_family == AF_INET6 ? &sk2->skc_v6_rcv_saddr : nullptr,
					       sk->skc_rcv_saddr, sk2->skc_rcv_saddr, sk->skc_ipv6only,
					       sk2->skc_ipv6only, match_wildcard, match_wildcard);
	if (sk2->skc_ipv6only)
		return false;
	if (sk->skc_rcv_saddr == sk2->skc_rcv_saddr)
		return true;
	return match_wildcard && (!sk->skc_rcv_saddr || !sk2->skc_rcv_saddr);
}

bool inet_sk_rcv_saddr_any(const struct sock *sk)
{
	if (sk->skc_family == AF_INET6)
		return ipv6_addr_type(&sk->skc_v6_rcv_saddr) == IPV6_ADDR_ANY;
	return !sk->skc_rcv_saddr;
}

// Bound to one address: IPv4 non-zero, IPv6 neither :: nor IPv4-mapped.
static bool inet_sk_specific_addr(const struct sock *sk)
{
	if (sk->skc_family == AF_INET6) {
		int type = ipv6_addr_type(&sk->skc_v6_rcv_saddr);
		return type != IPV6_ADDR_ANY && !(type & IPV6_ADDR_MAPPED);
	}
	return sk->skc_rcv_saddr != 0;
}

static bool inet_reuseport_group_ok(const struct sock *sk)
{
	const struct sock_reuseport *group = rcu_access_pointer(sk->sk_reuseport_cb);

	return !group || group->num_closed_socks;
}

static bool inet_bind_sk_conflict(const struct sock *sk, const struct sock *sk2, kuid_t uid, bool relax,
				  bool group_ok, bool reuseport_ok)
{
	if (sk == sk2)
		return false;
	if (sk->skc_bound_dev_if && sk2->skc_bound_dev_if && sk->skc_bound_dev_if != sk2->skc_bound_dev_if)
		return false;
	// A TIME_WAIT sock has no owner of its own; it never blocks its peer's owner.
	bool same_owner_or_tw = sk2->skc_state == SK_ST_TIME_WAIT || sock_i_uid((struct sock *)sk2) == uid;
	if (sk->skc_reuse && sk2->skc_reuse && sk2->skc_state != SK_ST_LISTEN) {
		if (!relax)
			return true;
		return !reuseport_ok && sk->skc_reuseport && sk2->skc_reuseport && group_ok && same_owner_or_tw;
	}
	return !(reuseport_ok && sk->skc_reuseport && sk2->skc_reuseport && group_ok && same_owner_or_tw);
}

static bool inet_bind2_owners_conflict(const struct sock *sk, const struct inet_bind2_bucket *tb2, kuid_t uid,
				       bool relax, bool group_ok, bool reuseport_ok)
{
	struct sock *sk2;

	sk_for_each_bound_bhash2(sk2, &tb2->owners) {
		if (sk->skc_family == AF_INET && sk2->skc_ipv6only)
			continue;
		if (inet_bind_sk_conflict(sk, sk2, uid, relax, group_ok, reuseport_ok))
			return true;
	}
	struct inet_timewait_sock *tw;
	hlist_for_each_entry(tw, &tb2->tw_owners, tw_bind2_node) {
		struct sock *tsk = (struct sock *)tw;
		if (sk->skc_family == AF_INET && tsk->skc_ipv6only)
			continue;
		if (inet_bind_sk_conflict(sk, tsk, uid, relax, group_ok, reuseport_ok))
			return true;
	}
	return false;
}

static bool inet_bind2_any_conflict(const struct sock *sk, unsigned short port, int l3mdev, bool relax,
				    bool reuseport_ok)
{
	const struct net_namespace *net = sock_net(sk);
	struct inet_bind_hashbucket *head2 = inet_bind2_any_bucket(sk, net, port);
	bool group_ok = inet_reuseport_group_ok(sk);
	kuid_t uid = sock_i_uid((struct sock *)sk);
	struct inet_bind2_bucket *tb2;
	bool conflict = false;

	spin_lock(&head2->lock);
	hlist_for_each_entry(tb2, &head2->chain, node) {
		if (!inet_bind2_any_matches(tb2, net, port, l3mdev, sk))
			continue;
		if (inet_bind2_owners_conflict(sk, tb2, uid, relax, group_ok, reuseport_ok)) {
			conflict = true;
			break;
		}
	}
	spin_unlock(&head2->lock);
	return conflict;
}

static bool inet_csk_port_conflict(const struct sock *sk, const struct inet_bind_bucket *tb,
				   const struct inet_bind2_bucket *tb2, bool relax, bool reuseport_ok)
{
	bool group_ok = inet_reuseport_group_ok(sk);
	kuid_t uid = sock_i_uid((struct sock *)sk);

	if (inet_sk_specific_addr(sk))
		return tb2 && inet_bind2_owners_conflict(sk, tb2, uid, relax, group_ok, reuseport_ok);

	struct sock *sk2;
	sk_for_each_bound(sk2, &tb->owners) {
		if (inet_bind_sk_conflict(sk, sk2, uid, relax, group_ok, reuseport_ok) &&
		    inet_rcv_saddr_equal(sk, sk2, true))
			return true;
	}
	return false;
}

static bool sk_reuseport_match(const struct inet_bind_bucket *tb, const struct sock *sk)
{
	if (tb->fast_reuseport <= 0 || !sk->skc_reuseport || rcu_access_pointer(sk->sk_reuseport_cb) ||
	    sock_i_uid((struct sock *)sk) != tb->fast_uid)
		return false;
	if (tb->fast_reuseport == 1)
		return true;
	if (tb->fast_family == AF_INET6)
		return inet_v6_rcv_saddr_equal(&tb->fast_rcv_saddr6, &sk->skc_v6_rcv_saddr, tb->fast_rcv_saddr,
					       sk->skc_rcv_saddr, tb->fast_v6only, sk->skc_ipv6only, true, false);
	return !sk->skc_ipv6only && (sk->skc_rcv_saddr == tb->fast_rcv_saddr || !tb->fast_rcv_saddr);
}

static void inet_bind_bucket_take_summary(struct inet_bind_bucket *tb, const struct sock *sk)
{
	tb->fast_uid = sock_i_uid((struct sock *)sk);
	tb->fast_rcv_saddr = sk->skc_rcv_saddr;
	tb->fast_v6only = sk->skc_ipv6only;
	tb->fast_family = sk->skc_family;
	tb->fast_rcv_saddr6 = sk->skc_v6_rcv_saddr;
}

void inet_bind_bucket_update_fastreuse(struct inet_bind_bucket *tb, struct sock *sk)
{
	bool reuse = sk->skc_reuse && sk->skc_state != SK_ST_LISTEN;

	if (hlist_empty(&tb->owners)) {
		tb->fast_reuse = reuse;
		if (sk->skc_reuseport) {
			tb->fast_reuseport = 1;
			inet_bind_bucket_take_summary(tb, sk);
		} else {
			tb->fast_reuseport = 0;
		}
		return;
	}
	if (!reuse)
		tb->fast_reuse = 0;
	if (sk->skc_reuseport) {
		if (!sk_reuseport_match(tb, sk)) {
			tb->fast_reuseport = 2;
			inet_bind_bucket_take_summary(tb, sk);
		}
	} else {
		tb->fast_reuseport = 0;
	}
}

// The search for a free port (bind to port 0): on success the port's
// bind-bucket lock is held and *tb_ret/*tb2_ret are its buckets (or null).
static struct inet_bind_hashbucket *inet_csk_find_open_port(const struct sock *sk, struct inet_bind_bucket **tb_ret,
							    struct inet_bind2_bucket **tb2_ret,
							    struct inet_bind_hashbucket **head2_ret, int *port_ret)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	struct net_namespace *net = sock_net(sk);
	int l3mdev = inet_sk_bound_l3mdev(sk);
	int port = 0, attempt_half, remaining, low, high, offset, i;
	bool relax = false;

ports_exhausted:
	attempt_half = (sk->skc_reuse == SK_CAN_REUSE) ? 1 : 0;
other_half_scan:
	inet_sk_get_local_port_range(sk, &low, &high);
	high++;
	if (high - low < 4)
		attempt_half = 0;
	if (attempt_half) {
		int half = low + (((high - low) >> 2) << 1);

		if (attempt_half == 1)
			high = half;
		else
			low = half;
	}
	remaining = high - low;
	if (remaining > 1)
		remaining &= ~1;

	offset = (int)get_random_u32_below((u32)remaining);
	offset |= 1;
other_parity_scan:
	port = low + offset;
	for (i = 0; i < remaining; i += 2, port += 2) {
		if (port >= high)
			port -= remaining;
		if (inet_is_local_reserved_port(net, (unsigned short)port))
			continue;
		struct inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		spin_lock_bh(&head->lock);
		if (inet_sk_specific_addr(sk) && inet_bind2_any_conflict(sk, (unsigned short)port, l3mdev, relax, false))
			goto next_port;

		{
			struct inet_bind_hashbucket *head2 = inet_bhashfn_portaddr(hinfo, sk, net, (unsigned short)port);
			spin_lock(&head2->lock);
			struct inet_bind2_bucket *tb2 = inet_bind2_lookup(hinfo, net, (unsigned short)port, l3mdev, sk);
			struct inet_bind_bucket *tb;
			inet_bind_bucket_for_each(tb, &head->chain) {
				if (inet_bind_bucket_matches(tb, net, (unsigned short)port, l3mdev)) {
					if (!inet_csk_port_conflict(sk, tb, tb2, relax, false))
						goto success;
					spin_unlock(&head2->lock);
					goto next_port;
				}
			}
			tb = nullptr;
		success:
			*tb_ret = tb;
			*tb2_ret = tb2;
			*head2_ret = head2;
			*port_ret = port;
			return head;
		}
	next_port:
		spin_unlock_bh(&head->lock);
		cond_resched();
	}

	offset--;
	if (!(offset & 1))
		goto other_parity_scan;

	if (attempt_half == 1) {
		attempt_half = 2;
		goto other_half_scan;
	}

	if (READ_ONCE(net->ipv4.inet.sysctl_ip_autobind_reuse) && !relax) {
		relax = true;
		goto ports_exhausted;
	}
	return nullptr;
}

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	struct inet_hashinfo *hinfo = tcp_or_dccp_get_hashinfo(sk);
	bool reuse = sk->skc_reuse && sk->skc_state != SK_ST_LISTEN;
	bool found_port = false, check_bind_conflict = true;
	bool bhash_created = false, bhash2_created = false;
	int ret = -EADDRINUSE, port = snum, l3mdev;
	struct inet_bind_hashbucket *head, *head2;
	struct inet_bind2_bucket *tb2 = nullptr;
	struct inet_bind_bucket *tb = nullptr;
	bool head2_lock_acquired = false;
	struct net_namespace *net = sock_net(sk);

	l3mdev = inet_sk_bound_l3mdev(sk);

	if (!port) {
		head = inet_csk_find_open_port(sk, &tb, &tb2, &head2, &port);
		if (!head)
			return ret;
		head2_lock_acquired = true;
		if (tb && tb2)
			goto success;
		found_port = true;
	} else {
		head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
		spin_lock_bh(&head->lock);
		inet_bind_bucket_for_each(tb, &head->chain) {
			if (inet_bind_bucket_matches(tb, net, (unsigned short)port, l3mdev))
				break;
		}
	}

	if (!tb) {
		tb = inet_bind_bucket_new(hinfo->bind_bucket_cachep, net, head, (unsigned short)port, l3mdev);
		if (!tb)
			goto fail_unlock;
		bhash_created = true;
	}

	if (!found_port) {
		if (!hlist_empty(&tb->owners)) {
			if (sk->skc_reuse == SK_FORCE_REUSE || (tb->fast_reuse > 0 && reuse) ||
			    sk_reuseport_match(tb, sk))
				check_bind_conflict = false;
		}
		if (check_bind_conflict && inet_sk_specific_addr(sk)) {
			if (inet_bind2_any_conflict(sk, (unsigned short)port, l3mdev, true, true))
				goto fail_unlock;
		}
		head2 = inet_bhashfn_portaddr(hinfo, sk, net, (unsigned short)port);
		spin_lock(&head2->lock);
		head2_lock_acquired = true;
		tb2 = inet_bind2_lookup(hinfo, net, (unsigned short)port, l3mdev, sk);
	}

	if (!tb2) {
		tb2 = inet_bind2_bucket_new(hinfo->bind2_bucket_cachep, net, head2, tb, sk);
		if (!tb2)
			goto fail_unlock;
		bhash2_created = true;
	}

	if (!found_port && check_bind_conflict) {
		if (inet_csk_port_conflict(sk, tb, tb2, true, true))
			goto fail_unlock;
	}

success:
	inet_bind_bucket_update_fastreuse(tb, sk);
	if (!inet_csk(sk)->icsk_bind_hash)
		inet_bind_attach(sk, tb, tb2, (unsigned short)port);
	WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
	WARN_ON(inet_csk(sk)->icsk_bind2_hash != tb2);
	ret = 0;

fail_unlock:
	if (ret) {
		if (bhash2_created)
			inet_bind2_bucket_release(hinfo->bind2_bucket_cachep, tb2);
		if (bhash_created)
			inet_bind_bucket_release(hinfo->bind_bucket_cachep, tb);
	}
	if (head2_lock_acquired)
		spin_unlock(&head2->lock);
	spin_unlock_bh(&head->lock);
	return ret;
}

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;

	memset(sin, 0, sizeof(*sin));
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = sk->skc_daddr;
	sin->sin_port = sk->skc_dport;
}

struct dst_entry *inet_csk_reroute(struct sock *sk, struct flowi *fl)
{
	struct flowi4 *fl4 = &fl->u.ip4;

	inet_sk_flow_fill(sk, fl4, inet_sk(sk)->inet_saddr);
	struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt))
		return nullptr;
	sk_setup_caps(sk, &rt->dst);
	return &rt->dst;
}

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct flowi *fl = &inet_sk(sk)->cork.fl;
	struct dst_entry *dst = __sk_dst_check(sk, 0);

	// A route lost meanwhile is rebuilt, so the report still lowers the path.
	if (!dst) {
		dst = inet_csk_reroute(sk, fl);
		if (!dst)
			return nullptr;
	}
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
	dst = __sk_dst_check(sk, 0);
	if (!dst)
		dst = inet_csk_reroute(sk, fl);
	return dst;
}
