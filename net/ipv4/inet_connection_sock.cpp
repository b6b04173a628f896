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

// Listening comes with passive opens: nothing ever waits in the queue yet.
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern)
{
	(void)sk, (void)flags, (void)kern;
	*err = -EINVAL;
	return nullptr;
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

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	// Without a cached route there is nothing to lower; re-routing comes with rebuild_header.
	struct dst_entry *dst = __sk_dst_check(sk, 0);
	if (!dst)
		return nullptr;
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
	return __sk_dst_check(sk, 0);
}
