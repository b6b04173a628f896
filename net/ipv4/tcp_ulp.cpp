// Upper-layer protocols: the registry of protocols that layer themselves
// over a TCP byte stream by taking over the socket's operations, and their
// attachment to one socket by name.
#include <net/tcp.h>
#include <net/tcp_ulp.h>
#include <net/inet_connection_sock.h>
#include <net/sock.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sprintf.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace {

DEFINE_SPINLOCK(tcp_ulp_list_lock);
LIST_HEAD(tcp_ulp_list);

struct tcp_ulp_ops *tcp_ulp_find(const char *name)
{
	struct tcp_ulp_ops *e;

	list_for_each_entry_rcu(e, &tcp_ulp_list, list) {
		if (!strcmp(e->name, name))
			return e;
	}
	return nullptr;
}

// The named protocol with a reference on its module; loaded first for a caller that may.
const struct tcp_ulp_ops *tcp_ulp_get(const char *name)
{
	rcu_read_lock();
	const struct tcp_ulp_ops *ulp = tcp_ulp_find(name);
	if (!ulp && capable(CAP_NET_ADMIN)) {
		rcu_read_unlock();
		__request_module(true, "tcp-ulp-%s", name);
		rcu_read_lock();
		ulp = tcp_ulp_find(name);
	}
	if (!ulp || !try_module_get(ulp->owner))
		ulp = nullptr;
	rcu_read_unlock();
	return ulp;
}

} // namespace

int tcp_register_ulp(struct tcp_ulp_ops *ulp)
{
	int ret = 0;

	spin_lock(&tcp_ulp_list_lock);
	if (tcp_ulp_find(ulp->name))
		ret = -EEXIST;
	else
		list_add_tail_rcu(&ulp->list, &tcp_ulp_list);
	spin_unlock(&tcp_ulp_list_lock);
	return ret;
}

void tcp_unregister_ulp(struct tcp_ulp_ops *ulp)
{
	spin_lock(&tcp_ulp_list_lock);
	list_del_rcu(&ulp->list);
	spin_unlock(&tcp_ulp_list_lock);
	synchronize_rcu();
}

void tcp_ulp_list_available(char *buf, size_t maxlen)
{
	struct tcp_ulp_ops *ulp;
	size_t offs = 0;

	*buf = '\0';
	rcu_read_lock();
	list_for_each_entry_rcu(ulp, &tcp_ulp_list, list) {
		offs += (size_t)snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ulp->name);
		if (WARN_ON_ONCE(offs >= maxlen))
			break;
	}
	rcu_read_unlock();
}

void tcp_ulp_update(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk))
{
	const struct tcp_ulp_ops *ulp = inet_csk(sk)->icsk_ulp_ops;

	if (ulp && ulp->update)
		ulp->update(sk, p, write_space);
}

void tcp_ulp_cleanup(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_ulp_ops *ulp = icsk->icsk_ulp_ops;

	if (!ulp)
		return;
	if (ulp->release)
		ulp->release(sk);
	module_put(ulp->owner);
	icsk->icsk_ulp_ops = nullptr;
}

int tcp_set_ulp(struct sock *sk, const char *name)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_ulp_ops *ulp = tcp_ulp_get(name);
	bool had_zc = false;
	int err;

	if (!ulp)
		return -ENOENT;
	if (icsk->icsk_ulp_ops) {
		err = -EEXIST;
		goto out;
	}
	// The protocol above decides how data moves: TCP's zero-copy no longer
	// applies. A failed attach gives the mark back.
	if (sk->sk_socket) {
		had_zc = test_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
		clear_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
	}
	// A listener's children are made by cloning: without it the protocol cannot follow them.
	if (!ulp->clone && sk->skc_state == SK_ST_LISTEN) {
		err = -ENOTCONN;
		goto out;
	}
	err = ulp->init(sk);
	if (err)
		goto out;
	icsk->icsk_ulp_ops = ulp;
	return 0;
out:
	if (had_zc && sk->sk_socket)
		set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
	module_put(ulp->owner);
	return err;
}
