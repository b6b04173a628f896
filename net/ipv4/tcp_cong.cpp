// Congestion-control algorithms: the registry every algorithm joins under
// its name and a key hashed from the name, the namespace default, the
// allowed list, the choice per socket, and Reno, the built-in fallback.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/net_namespace.h>
#include <zelvo/jhash.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/kmod.h>
#include <zelvo/capability.h>
#include <zelvo/module_ref.h>
#include <zelvo/init.h>
#include <zelvo/sprintf.h>

namespace {

DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

// The whole zero-padded name as native words, its length as the seed: names
// that share a prefix still differ.
u32 tcp_ca_key_of(const char *name)
{
	u32 words[TCP_CA_NAME_MAX / 4] = {};

	strscpy((char *)words, name, TCP_CA_NAME_MAX);
	return jhash2(words, TCP_CA_NAME_MAX / 4, (u32)strlen((const char *)words));
}

struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (!strcmp(e->name, name))
			return e;
	}
	return nullptr;
}

struct tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (e->key == key)
			return e;
	}
	return nullptr;
}

// Records of BPF struct-ops maps would be held through their map; none can
// exist until BPF congestion control does.
bool tcp_ca_get_ref(const struct tcp_congestion_ops *ca)
{
	if (ca->owner == TCP_CA_BPF_OWNER)
		return false;
	return try_module_get(ca->owner);
}

void tcp_ca_put_ref(const struct tcp_congestion_ops *ca)
{
	if (ca->owner != TCP_CA_BPF_OWNER)
		module_put(ca->owner);
}

// ECN-capable transmission follows the algorithm's flag.
void tcp_ca_set_ecn(struct sock *sk, const struct tcp_congestion_ops *ca)
{
	if (ca->flags & TCP_CONG_NEEDS_ECN)
		inet_sk(sk)->tos = (u8)((inet_sk(sk)->tos & ~3) | 2);
	else
		inet_sk(sk)->tos &= (u8)~3;
}

void tcp_ca_list(char *buf, size_t maxlen, bool allowed_only)
{
	struct tcp_congestion_ops *ca;
	size_t offs = 0;

	*buf = '\0';
	rcu_read_lock();
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if (allowed_only && !(ca->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		offs += (size_t)snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
		if (WARN_ON_ONCE(offs >= maxlen))
			break;
	}
	rcu_read_unlock();
}

// The next name of a space-separated list; null at its end or at an empty name.
char *tcp_ca_next_name(char **rest)
{
	char *s = *rest;

	if (!s || !*s || *s == ' ')
		return nullptr;
	char *sp = strchr(s, ' ');
	if (sp) {
		*sp = '\0';
		*rest = sp + 1;
	} else {
		*rest = nullptr;
	}
	return s;
}

} // namespace

int tcp_ca_validate(struct tcp_congestion_ops *ca)
{
	if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
		pr_err("%s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	return 0;
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	int ret = tcp_ca_validate(ca);
	if (ret)
		return ret;
	ca->key = tcp_ca_key_of(ca->name);

	spin_lock(&tcp_cong_list_lock);
	if (ca->key == 0 || tcp_ca_find_key(ca->key)) {
		pr_notice("%s already registered or non-unique key\n", ca->name);
		ret = -EEXIST;
	} else {
		list_add_tail_rcu(&ca->list, &tcp_cong_list);
		pr_debug("%s registered\n", ca->name);
	}
	spin_unlock(&tcp_cong_list_lock);
	return ret;
}

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
	spin_lock(&tcp_cong_list_lock);
	list_del_rcu(&ca->list);
	spin_unlock(&tcp_cong_list_lock);
	// Sockets still in a grace period may be reading it.
	synchronize_rcu();
}

int tcp_ca_update(struct tcp_congestion_ops *ca, struct tcp_congestion_ops *old_ca)
{
	int ret = tcp_ca_validate(ca);
	if (ret)
		return ret;
	ca->key = tcp_ca_key_of(ca->name);

	spin_lock(&tcp_cong_list_lock);
	struct tcp_congestion_ops *existing = tcp_ca_find_key(old_ca->key);
	if (ca->key == 0 || !existing || strcmp(existing->name, ca->name)) {
		pr_notice("%s not registered or non-unique key\n", ca->name);
		ret = -EINVAL;
	} else if (existing != old_ca) {
		pr_notice("invalid old congestion control algorithm to replace\n");
		ret = -EINVAL;
	} else {
		list_add_tail_rcu(&ca->list, &tcp_cong_list);
		list_del_rcu(&existing->list);
	}
	spin_unlock(&tcp_cong_list_lock);
	if (ret)
		return ret;
	synchronize_rcu();
	return 0;
}

const struct tcp_congestion_ops *tcp_ca_by_key(u32 key) { return tcp_ca_find_key(key); }

// Loads module "tcp_<name>" for a caller that may, then looks again.
static struct tcp_congestion_ops *tcp_ca_find_autoload(const char *name, bool load)
{
	struct tcp_congestion_ops *ca = tcp_ca_find(name);

	if (!ca && load) {
		rcu_read_unlock();
		__request_module(true, "tcp_%s", name);
		rcu_read_lock();
		ca = tcp_ca_find(name);
	}
	return ca;
}

const struct tcp_congestion_ops *tcp_ca_lookup_load(const char *name)
{
	return tcp_ca_find_autoload(name, capable(CAP_NET_ADMIN));
}

u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca)
{
	u32 key = 0;

	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_lookup_load(name);
	if (ca) {
		key = ca->key;
		*ecn_ca = ca->flags & TCP_CONG_NEEDS_ECN;
	}
	rcu_read_unlock();
	return key;
}

char *tcp_ca_key_to_name(u32 key, char *buffer)
{
	char *ret = nullptr;

	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);
	if (ca) {
		strscpy(buffer, ca->name, TCP_CA_NAME_MAX);
		ret = buffer;
	}
	rcu_read_unlock();
	return ret;
}

void tcp_assign_congestion_control(struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	rcu_read_lock();
	const struct tcp_congestion_ops *ca = rcu_dereference(net->ipv4.tcp_congestion_control);
	if (!ca || !tcp_ca_get_ref(ca)) {
		ca = &tcp_reno;
		tcp_ca_get_ref(ca);
	}
	icsk->icsk_ca_ops = ca;
	rcu_read_unlock();

	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	tcp_ca_set_ecn(sk, ca);
}

void tcp_ca_init(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_sk(sk)->prior_ssthresh = 0;
	if (icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
	tcp_ca_set_ecn(sk, icsk->icsk_ca_ops);
	icsk->icsk_ca_initialized = 1;
}

void tcp_ca_cleanup(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	tcp_ca_put_ref(icsk->icsk_ca_ops);
}

void tcp_ca_state_set(struct sock *sk, u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state & 0x1f;
}

static void tcp_reinit_congestion_control(struct sock *sk, const struct tcp_congestion_ops *ca)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_ca_cleanup(sk);
	icsk->icsk_ca_ops = ca;
	icsk->icsk_ca_setsockopt = 1;
	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	tcp_ca_set_ecn(sk, ca);
	if (!((1 << sk->skc_state) & (TCPF(SK_ST_CLOSE) | TCPF(SK_ST_LISTEN))))
		tcp_ca_init(sk);
}

int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool cap_net_admin)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int err = 0;

	if (icsk->icsk_ca_dst_locked)
		return -EPERM;

	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_find_autoload(name, load);
	if (ca == icsk->icsk_ca_ops) {
		icsk->icsk_ca_setsockopt = 1;
		goto out;
	}
	if (!ca)
		err = -ENOENT;
	else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) || cap_net_admin))
		err = -EPERM;
	else if (!tcp_ca_get_ref(ca))
		err = -EBUSY;
	else
		tcp_reinit_congestion_control(sk, ca);
out:
	rcu_read_unlock();
	return err;
}

int tcp_set_default_congestion_control(struct net_namespace *net, const char *name)
{
	int ret;

	rcu_read_lock();
	struct tcp_congestion_ops *ca = tcp_ca_find_autoload(name, capable(CAP_NET_ADMIN));
	if (!ca) {
		ret = -ENOENT;
	} else if (net != &init_net && !(ca->flags & TCP_CONG_NON_RESTRICTED)) {
		ret = -EPERM;
	} else if (!tcp_ca_get_ref(ca)) {
		ret = -EBUSY;
	} else {
		const struct tcp_congestion_ops *prev =
			__atomic_exchange_n(&net->ipv4.tcp_congestion_control, ca, __ATOMIC_ACQ_REL);
		if (prev)
			tcp_ca_put_ref(prev);
		ca->flags |= TCP_CONG_NON_RESTRICTED;
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

void tcp_ca_default_name(struct net_namespace *net, char *name)
{
	rcu_read_lock();
	const struct tcp_congestion_ops *ca = rcu_dereference(net->ipv4.tcp_congestion_control);
	strscpy(name, ca ? ca->name : "", TCP_CA_NAME_MAX);
	rcu_read_unlock();
}

void tcp_ca_list_available(char *buf, size_t maxlen) { tcp_ca_list(buf, maxlen, false); }

void tcp_ca_list_allowed(char *buf, size_t maxlen) { tcp_ca_list(buf, maxlen, true); }

int tcp_set_allowed_congestion_control(char *val)
{
	struct tcp_congestion_ops *ca;
	int ret = 0;

	char *copy = kstrdup(val, GFP_USER);
	if (!copy)
		return -ENOMEM;

	spin_lock(&tcp_cong_list_lock);
	// Every name must exist before anything changes.
	char *rest = copy, *name;
	while ((name = tcp_ca_next_name(&rest))) {
		if (!tcp_ca_find(name)) {
			ret = -ENOENT;
			goto out;
		}
	}
	list_for_each_entry_rcu(ca, &tcp_cong_list, list)
		ca->flags &= ~TCP_CONG_NON_RESTRICTED;
	// The first pass cut the copy; split the caller's text afresh.
	strscpy(copy, val, strlen(val) + 1);
	rest = copy;
	while ((name = tcp_ca_next_name(&rest))) {
		ca = tcp_ca_find(name);
		if (WARN_ON(!ca))
			continue;
		ca->flags |= TCP_CONG_NON_RESTRICTED;
	}
out:
	spin_unlock(&tcp_cong_list_lock);
	kfree(copy);
	return ret;
}

/* ---- Reno ---- */

u32 tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
	u32 cwnd = min(tcp_snd_cwnd(tp) + acked, tp->snd_cwnd_clamp);

	acked -= cwnd - tcp_snd_cwnd(tp);
	tcp_snd_cwnd_set(tp, cwnd);
	return acked;
}

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked)
{
	// Credits earned under a larger window still count.
	if (tp->snd_cwnd_cnt >= w) {
		tp->snd_cwnd_cnt = 0;
		tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + 1);
	}
	tp->snd_cwnd_cnt += acked;
	if (tp->snd_cwnd_cnt >= w) {
		u32 delta = tp->snd_cwnd_cnt / w;

		tp->snd_cwnd_cnt -= delta * w;
		tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + delta);
	}
	tcp_snd_cwnd_set(tp, min(tcp_snd_cwnd(tp), tp->snd_cwnd_clamp));
}

void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	(void)ack;
	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tcp_in_slow_start(tp)) {
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	tcp_cong_avoid_ai(tp, tcp_snd_cwnd(tp), acked);
}

u32 tcp_reno_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return max(tcp_snd_cwnd(tp) >> 1U, 2U);
}

u32 tcp_reno_undo_cwnd(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return max(tcp_snd_cwnd(tp), tp->prior_cwnd);
}

struct tcp_congestion_ops tcp_reno = {
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.set_state = nullptr,
	.cwnd_event = nullptr,
	.in_ack_event = nullptr,
	.pkts_acked = nullptr,
	.min_tso_segs = nullptr,
	.cong_control = nullptr,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.sndbuf_expand = nullptr,
	.get_info = nullptr,
	.name = "reno",
	.owner = nullptr,
	.list = {},
	.key = 0,
	.flags = TCP_CONG_NON_RESTRICTED,
	.init = nullptr,
	.release = nullptr,
};
