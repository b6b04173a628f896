// TCP Fast Open: the cookie keys of a namespace or a listener, published
// whole and freed wiped after a grace period; the server cookie; the
// client's cookie check and deferred connect; and the pause of active Fast
// Open a namespace takes when SYNs with data seem to be dropped on the way.
#include <zelvo/atomic.h>
#include <zelvo/jiffies.h>
#include <zelvo/random.h>
#include <zelvo/siphash.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <crypto/utils.h>
#include <zelvo/unaligned.h>
#include <zelvo/netdevice.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <uapi/rtnetlink.h>

/* ---- Keys ---- */

static struct tcp_fo_keyset **tcp_fo_keys_slot(struct net_namespace *net, struct sock *sk)
{
	if (sk)
		return &inet_csk(sk)->icsk_accept_queue.fastopenq.ctx;
	return &net->ipv4.tcp_fastopen_ctx;
}

static void tcp_fo_keyset_free(struct callback_head *head)
{
	struct tcp_fo_keyset *ks = container_of(head, struct tcp_fo_keyset, rcu);

	// Keys never linger in freed memory.
	kfree_sensitive(ks);
}

static void tcp_fo_keyset_retire(struct tcp_fo_keyset *ks)
{
	if (ks)
		call_rcu(&ks->rcu, tcp_fo_keyset_free);
}

int tcp_fastopen_reset_cipher(struct net_namespace *net, struct sock *sk, const void *primary, const void *backup)
{
	struct tcp_fo_keyset *ks = (struct tcp_fo_keyset *)kzalloc(sizeof(*ks), GFP_KERNEL);

	if (!ks)
		return -ENOMEM;
	ks->key[0][0] = get_unaligned_le64(primary);
	ks->key[0][1] = get_unaligned_le64((const u8 *)primary + 8);
	ks->num = 1;
	if (backup) {
		ks->key[1][0] = get_unaligned_le64(backup);
		ks->key[1][1] = get_unaligned_le64((const u8 *)backup + 8);
		ks->num = 2;
	}
	struct tcp_fo_keyset *old = __atomic_exchange_n(tcp_fo_keys_slot(net, sk), ks, __ATOMIC_SEQ_CST);
	tcp_fo_keyset_retire(old);
	return 0;
}

int tcp_fastopen_get_cipher(struct net_namespace *net, struct sock *sk, u64 *key)
{
	int n = 0;

	rcu_read_lock();
	struct tcp_fo_keyset *ks = rcu_dereference(*tcp_fo_keys_slot(net, sk));
	if (ks) {
		n = ks->num;
		for (int i = 0; i < n; i++) {
			put_unaligned_le64(ks->key[i][0], &key[i * 2]);
			put_unaligned_le64(ks->key[i][1], &key[i * 2 + 1]);
		}
	}
	rcu_read_unlock();
	return n;
}

void tcp_fo_key_init(struct net_namespace *net)
{
	u8 key[TCP_FASTOPEN_KEY_LENGTH];

	if (READ_ONCE(net->ipv4.tcp_fastopen_ctx))
		return;
	get_random_bytes(key, sizeof(key));
	tcp_fastopen_reset_cipher(net, nullptr, key, nullptr);
	memzero_explicit(key, sizeof(key));
}

void tcp_fo_listener_keys_drop(struct sock *sk)
{
	tcp_fo_keyset_retire(__atomic_exchange_n(tcp_fo_keys_slot(nullptr, sk), nullptr, __ATOMIC_SEQ_CST));
}

void tcp_fo_net_keys_drop(struct net_namespace *net)
{
	tcp_fo_keyset_retire(__atomic_exchange_n(tcp_fo_keys_slot(net, nullptr), nullptr, __ATOMIC_SEQ_CST));
}

void tcp_fo_cookie_make(const u64 key[2], const struct sk_buff *syn, struct tcp_fo_cookie *cookie)
{
	const u8 *nh = skb_network_header(syn);
	siphash_key_t k = {{key[0], key[1]}};
	u64 h;

	// The addresses as the IP header holds them: source then destination.
	if ((nh[0] >> 4) == 4)
		h = __siphash_unaligned(nh + 12, 8, &k);
	else
		h = __siphash_unaligned(nh + 8, 32, &k);
	put_unaligned_le64(h, cookie->val);
	cookie->len = TCP_FASTOPEN_COOKIE_SIZE;
}

/* ---- The client ---- */

static struct dst_entry *tcp_fo_route(const struct sock *sk) { return READ_ONCE(sk->sk_dst_cache); }

static bool tcp_fo_no_cookie(const struct sock *sk, int flag)
{
	const struct dst_entry *dst = tcp_fo_route(sk);

	return (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & flag) || tcp_sk(sk)->fastopen_no_cookie ||
	       (dst && dst_metric_raw(dst, RTAX_FASTOPEN_NO_COOKIE));
}

bool tcp_fo_client_cookie(struct sock *sk, u16 *mss, struct tcp_fo_cookie *cookie)
{
	tcp_fo_cache_read(sk, mss, cookie);
	if (tcp_fo_paused(sk)) {
		cookie->len = -1;
		return false;
	}
	if (tcp_fo_no_cookie(sk, TFO_CLIENT_NO_COOKIE)) {
		cookie->len = -1;
		return true;
	}
	if (cookie->len > 0)
		return true;
	tcp_sk(sk)->fastopen_client_fail = 1;
	return false;
}

bool tcp_fastopen_defer_connect(struct sock *sk, int *err)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_fo_cookie cookie = {0, {}, false};
	u16 mss = 0;

	if (!tp->fastopen_connect || tp->fastopen_req)
		return false;
	if (tcp_fo_client_cookie(sk, &mss, &cookie)) {
		set_bit(INET_FLAGS_DEFER_CONNECT, &inet_sk(sk)->inet_flags);
		return true;
	}
	// No usable cookie: the SYN asks for one.
	tp->fastopen_req = (struct tcp_fastopen_request *)kzalloc(sizeof(*tp->fastopen_req), sk->sk_allocation);
	if (tp->fastopen_req)
		tp->fastopen_req->cookie = cookie;
	else
		*err = -ENOBUFS;
	return false;
}

void tcp_fastopen_req_free(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	kfree(tp->fastopen_req);
	tp->fastopen_req = nullptr;
}

/* ---- Blackhole detection ---- */

void tcp_fo_pause(struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout))
		return;
	// The time is visible before the count that makes readers look at it.
	WRITE_ONCE(net->ipv4.tfo_active_disable_stamp, jiffies);
	smp_mb();
	atomic_inc(&net->ipv4.tfo_active_disable_times);
	ext_stats_inc(net, ext_mib::TCPFastOpenBlackhole);
}

bool tcp_fo_paused(struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);
	int timeout = READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout);

	if (!timeout)
		return false;
	int times = atomic_read(&net->ipv4.tfo_active_disable_times);
	if (!times)
		return false;
	smp_rmb();
	// Each further pause doubles, up to 64 times the setting.
	int multiplier = 1 << min(times - 1, 6);
	unsigned long end = READ_ONCE(net->ipv4.tfo_active_disable_stamp) + (unsigned long)multiplier * timeout * HZ;
	if (time_before(jiffies, end))
		return true;
	// Past the pause: the next connection shows whether Fast Open works again.
	tcp_sk(sk)->syn_fastopen_ch = 1;
	return false;
}

void tcp_fo_ofo_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->syn_fastopen)
		return;
	if (!tp->data_segs_in) {
		struct rb_node *p = rb_first(&tp->out_of_order_queue);
		if (p && !rb_next(p)) {
			struct sk_buff *skb = container_of(p, struct sk_buff, rbnode);
			if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
				tcp_fo_pause(sk);
		}
	} else if (tp->syn_fastopen_ch && atomic_read(&sock_net(sk)->ipv4.tfo_active_disable_times)) {
		// Data came back after a pause: Fast Open works, unless the path never left the host.
		const struct dst_entry *dst = tcp_fo_route(sk);
		if (!(dst && dst->dev && (dst->dev->flags & IFFLAG_LOOPBACK)))
			atomic_set(&sock_net(sk)->ipv4.tfo_active_disable_times, 0);
	}
}

void tcp_fo_timeout_check(struct sock *sk, bool expired)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 retrans = inet_csk(sk)->icsk_retransmits;

	if ((tp->syn_fastopen || tp->syn_data || tp->syn_data_acked) && (retrans == 2 || (retrans < 2 && expired))) {
		tcp_fo_pause(sk);
		ext_stats_inc(sock_net(sk), ext_mib::TCPFastOpenActiveFail);
	}
}

/* ---- The server ---- */

void tcp_fo_syn_data_queue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCP_SKB_CB(skb)->end_seq == tp->rcv_nxt)
		return;
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	skb_dst_drop(skb);
	// The SYN is the child's first segment: its counts start with it.
	tp->segs_in = 0;
	tp->data_segs_in = 0;
	{
		u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
		tp->segs_in += segs;
		if (skb->len > tcp_hdrlen(tcp_hdr(skb)))
			tp->data_segs_in += segs;
	}
	skb_pull(skb, tcp_hdrlen(tcp_hdr(skb)));
	// Room for it whatever the limits; the owner's charge below is the only one.
	tcp_force_mem_charge(sk, (int)skb->truesize);
	sk_mem_uncharge(sk, (int)skb->truesize);
	skb_set_owner_r(skb, sk);
	TCP_SKB_CB(skb)->seq++;
	TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_SYN;
	tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	tp->syn_data_acked = 1;
	tp->bytes_received = skb->len;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
		tcp_fin(sk);
}

// Room for one more Fast Open child: a full queue makes room only by
// dropping its oldest reset request, and only once that one has expired.
static bool tcp_fo_queue_check(struct sock *sk)
{
	struct fastopen_queue *fq = &inet_csk(sk)->icsk_accept_queue.fastopenq;
	int max_qlen = READ_ONCE(fq->max_qlen);

	if (!max_qlen)
		return false;
	if (fq->qlen >= max_qlen) {
		spin_lock(&fq->lock);
		struct request_sock *oldest = fq->rskq_rst_head;
		if (!oldest || time_after(oldest->rsk_expires, jiffies)) {
			spin_unlock(&fq->lock);
			ext_stats_inc(sock_net(sk), ext_mib::TCPFastOpenListenOverflow);
			return false;
		}
		fq->rskq_rst_head = oldest->dl_next;
		fq->qlen--;
		spin_unlock(&fq->lock);
		reqsk_put(oldest);
	}
	return true;
}

// The keys cookies are made with: the listener's own, else the namespace's; their number.
static int tcp_fo_server_keys(struct sock *sk, u64 key[TCP_FASTOPEN_KEY_MAX][2])
{
	int n = 0;

	rcu_read_lock();
	struct tcp_fo_keyset *ks = rcu_dereference(*tcp_fo_keys_slot(sock_net(sk), sk));
	if (!ks)
		ks = rcu_dereference(*tcp_fo_keys_slot(sock_net(sk), nullptr));
	if (ks) {
		n = ks->num;
		memcpy(key, ks->key, sizeof(ks->key));
	}
	rcu_read_unlock();
	return n;
}

static bool tcp_fo_cookie_equal(const struct tcp_fo_cookie *a, const struct tcp_fo_cookie *b)
{
	return a->len == TCP_FASTOPEN_COOKIE_SIZE && b->len == TCP_FASTOPEN_COOKIE_SIZE &&
	       !memcmp(a->val, b->val, TCP_FASTOPEN_COOKIE_SIZE);
}

// The SYN's cookie against each key in turn: 1 + the key that made it, 0
// for none. answer gets the primary key's cookie.
static int tcp_fo_cookie_check(struct sock *sk, struct sk_buff *syn, const struct tcp_fo_cookie *got,
			       struct tcp_fo_cookie *answer)
{
	u64 key[TCP_FASTOPEN_KEY_MAX][2];
	int n = tcp_fo_server_keys(sk, key), match = 0;

	for (int i = 0; i < n; i++) {
		struct tcp_fo_cookie scratch = {0, {}, false};
		struct tcp_fo_cookie *c = i ? &scratch : answer;

		tcp_fo_cookie_make(key[i], syn, c);
		if (!match && tcp_fo_cookie_equal(c, got))
			match = i + 1;
	}
	memzero_explicit(key, sizeof(key));
	return match;
}

// The child a Fast Open SYN makes at once, its data queued; locked, or null.
static struct sock *tcp_fo_child_make(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	bool own_req;
	struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);

	if (!child)
		return nullptr;
	spin_lock(&queue->fastopenq.lock);
	queue->fastopenq.qlen++;
	spin_unlock(&queue->fastopenq.lock);

	struct tcp_sock *tp = tcp_sk(child);
	WRITE_ONCE(tp->fastopen_rsk, req);
	tcp_rsk(req)->tfo_listener = true;
	req->fastopen_counted = true;
	// The SYN's window is never scaled.
	tp->snd_wnd = be16_to_cpu(tcp_hdr(skb)->window);
	tp->max_window = tp->snd_wnd;
	int t = tcp_call_sock_ops(child, TCP_SOCK_OPS_TIMEOUT_INIT);
	req->timeout = t > 0 && t <= TCP_RTO_MAX ? (u32)t : TCP_TIMEOUT_INIT;
	tcp_arm_xmit_timer(child, ICSK_TIME_RETRANS, req->timeout);
	// One for the child's fastopen_rsk, one for the listener's accept queue.
	refcount_set(&req->rsk_refcnt, 2);
	tcp_init_transfer(child, 5, skb);
	tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
	tcp_fo_syn_data_queue(child, skb);
	tcp_rsk(req)->rcv_nxt = tp->rcv_nxt;
	tp->rcv_wup = tp->rcv_nxt;
	return child;
}

struct sock *tcp_fo_passive_open(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct tcp_fo_cookie *foc, const struct dst_entry *dst)
{
	struct net_namespace *net = sock_net(sk);
	bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
	struct tcp_fo_cookie answer = {-1, {}, foc->exp};
	int match = 0;

	if (foc->len == 0)
		ext_stats_inc(net, ext_mib::TCPFastOpenCookieReqd);
	if (!((READ_ONCE(net->ipv4.sysctl_tcp_fastopen) & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) &&
	      tcp_fo_queue_check(sk))) {
		foc->len = -1;
		return nullptr;
	}
	if ((READ_ONCE(net->ipv4.sysctl_tcp_fastopen) & TFO_SERVER_NO_COOKIE) || tcp_sk(sk)->fastopen_no_cookie ||
	    (dst && dst_metric_raw(dst, RTAX_FASTOPEN_NO_COOKIE))) {
		match = 1;
	} else if (foc->len == 0) {
		u64 key[TCP_FASTOPEN_KEY_MAX][2];
		if (tcp_fo_server_keys(sk, key))
			tcp_fo_cookie_make(key[0], skb, &answer);
		memzero_explicit(key, sizeof(key));
		goto answer;
	} else if (foc->len > 0) {
		match = tcp_fo_cookie_check(sk, skb, foc, &answer);
		if (!match) {
			ext_stats_inc(net, ext_mib::TCPFastOpenPassiveFail);
			goto answer;
		}
	} else {
		goto answer;
	}

	{
		struct sock *child = tcp_fo_child_make(sk, skb, req);
		if (!child) {
			ext_stats_inc(net, ext_mib::TCPFastOpenPassiveFail);
			goto answer;
		}
		if (match > 1) {
			// Made with the backup key: the client learns the primary's cookie.
			answer.exp = foc->exp;
			*foc = answer;
			ext_stats_inc(net, ext_mib::TCPFastOpenPassiveAltKey);
		} else {
			foc->len = -1;
		}
		ext_stats_inc(net, ext_mib::TCPFastOpenPassive);
		return child;
	}

answer:
	answer.exp = foc->exp;
	*foc = answer;
	return nullptr;
}
