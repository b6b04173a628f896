// The connection-socket core's port-binding helpers that datagram
// protocols share: the ephemeral range, reserved ports and bound-address
// collisions. IPv6 sockets join the comparison with their family.
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <zelvo/bitops.h>
#include <zelvo/seqlock.h>
#include <uapi/socket_numbers.h>

bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard)
{
	if (sk2->skc_ipv6only)
		return false;
	if (sk->skc_rcv_saddr == sk2->skc_rcv_saddr)
		return true;
	return match_wildcard && (!sk->skc_rcv_saddr || !sk2->skc_rcv_saddr);
}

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

#include <net/inet_connection_sock.h>
#include <net/tcp.h>
#include <net/xfrm.h>
#include <uapi/in.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <zelvo/bug.h>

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

// Requests live in the established table; until listeners hash them there
// is none to remove.
bool inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req)
{
	(void)sk;
	(void)req;
	return false;
}

// A child in the accept queue goes with its listener.
static void inet_child_drop(struct sock *sk, struct request_sock *req, struct sock *child)
{
	(void)sk;
	(void)req;
	child->skc_prot->disconnect(child, 0x800);
	sock_orphan(child);
	if (child->skc_prot->orphan_count) {
		unsigned long flags;

		local_irq_save(flags);
		(*child->skc_prot->orphan_count)++;
		local_irq_restore(flags);
	}
	if (sk->sk_protocol == IPPROTO_TCP && tcp_sk(child)->fastopen_rsk == req)
		tcp_sk(child)->fastopen_rsk = nullptr;
	inet_csk_destroy_sock(child);
}

// Handing children to another listener of the port-reuse group comes with
// listening sockets; until then every waiting child is dropped.
void inet_csk_listen_stop(struct sock *sk)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock *req, *next;

	spin_lock_bh(&queue->rskq_lock);
	req = queue->rskq_accept_head;
	queue->rskq_accept_head = nullptr;
	spin_unlock_bh(&queue->rskq_lock);
	for (; req; req = next) {
		struct sock *child = req->sk;

		next = req->dl_next;
		sk_acceptq_removed(sk);
		local_bh_disable();
		bh_lock_sock(child);
		WARN_ON(sock_owned_by_user(child));
		sock_hold(child);
		inet_child_drop(sk, req, child);
		reqsk_put(req);
		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);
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
