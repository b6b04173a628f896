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

// Passive Fast Open (a child created at the SYN) comes with the server
// side of Fast Open; until then every SYN takes the normal handshake.
struct sock *tcp_fo_passive_open(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct tcp_fo_cookie *foc, const struct dst_entry *dst)
{
	(void)sk, (void)skb, (void)req, (void)foc, (void)dst;
	return nullptr;
}
