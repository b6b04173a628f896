/*
 * Socket diagnostics: a netlink protocol that hands list and destroy
 * requests to the handler of the socket family, which a module registers.
 * No handler is built in, so a request first asks the module loader for
 * one. Destroyed sockets are announced to listeners from a workqueue of
 * their own, never in the freeing context.
 */
#include <net/sock_diag.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/capability.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/workqueue.h>
#include <zelvo/slab.h>
#include <zelvo/skbuff.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>

// Transport protocol numbers, as IP headers carry them.
static constexpr u16 PROTO_TCP = 6;
static constexpr u16 PROTO_UDP = 17;

// Indexed by address family. Registration fills a slot only when it is null and unregistration
// sets it back to null, while readers load it under RCU and must pin the owning module to use the
// handler past the read section.
static const struct sock_diag_handler *sock_diag_handlers[AF_MAX];
static const struct sock_diag_inet_compat *inet_rcv_compat;
static struct workqueue_struct *broadcast_wq;
// One request at a time, whatever the namespace.
static DEFINE_MUTEX(sock_diag_mutex);

// The size of a destroy event: its header, an inet message and the attributes a handler adds.
#define SOCK_DIAG_EVENT_SIZE 348

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie)
{
	// Both words must be INET_DIAG_NOCOOKIE to match any socket; one such word alone is compared
	// as part of a real cookie.
	if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
		return 0;
	// Word 0 carries the low half: a cookie of 0x100000002 travels as {2, 1}. A mismatch means
	// that the caller's identifier is for another socket, hence -ESTALE.
	if (((u64)cookie[1] << 32 | cookie[0]) != sock_gen_cookie(sk))
		return -ESTALE;
	return 0;
}
EXPORT_SYMBOL(sock_diag_check_cookie);

void sock_diag_save_cookie(struct sock *sk, u32 *cookie)
{
	u64 res = sock_gen_cookie(sk);

	cookie[0] = (u32)res;
	cookie[1] = (u32)(res >> 32);
}
EXPORT_SYMBOL(sock_diag_save_cookie);

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
	u32 mem[SK_MEMINFO_VARS];

	sk_get_meminfo(sk, mem);
	return nla_put(skb, attrtype, sizeof(mem), mem);
}
EXPORT_SYMBOL(sock_diag_put_meminfo);

int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb, int attrtype)
{
	// An empty attribute stands for a withheld report, whether or not a filter exists. A socket
	// with no classic program gets no attribute at all, and the call still returns 0.
	if (!may_report)
		return nla_reserve(skb, attrtype, 0) ? 0 : -EMSGSIZE;

	int err = 0;
	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	struct sock_fprog_kern *fprog = filter && filter->prog ? filter->prog->classic : nullptr;
	// Only a program attached in classic form can be given back as written.
	if (fprog) {
		// Length in bytes: 4 instructions of 8 bytes each reserve 32.
		unsigned int flen = fprog->len * (unsigned int)sizeof(struct sock_filter);
		struct nlattr *attr = nla_reserve(skb, attrtype, (int)flen);
		if (!attr)
			err = -EMSGSIZE;
		else
			memcpy(nla_data(attr), fprog->filter, flen);
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(sock_diag_put_filterinfo);

enum sock_diag_group sock_diag_destroy_group(const struct sock *sk)
{
	// Checked before the protocol, because a raw socket may carry protocol 6 or 17 and would
	// otherwise be announced as a TCP or UDP socket.
	if (sk->sk_type == SOCK_RAW)
		return SOCK_DIAG_GRP_NONE;
	switch (sk->skc_family) {
	case AF_INET:
		if (sk->sk_protocol == PROTO_TCP)
			return SOCK_DIAG_GRP_INET_TCP_DESTROY;
		if (sk->sk_protocol == PROTO_UDP)
			return SOCK_DIAG_GRP_INET_UDP_DESTROY;
		break;
	case AF_INET6:
		if (sk->sk_protocol == PROTO_TCP)
			return SOCK_DIAG_GRP_INET6_TCP_DESTROY;
		if (sk->sk_protocol == PROTO_UDP)
			return SOCK_DIAG_GRP_INET6_UDP_DESTROY;
		break;
	}
	return SOCK_DIAG_GRP_NONE;
}

bool sock_diag_has_destroy_listeners(const struct sock *sk)
{
	struct sock *nlsk = sock_net(sk)->diag_nlsk;
	enum sock_diag_group group = sock_diag_destroy_group(sk);

	return nlsk && group != SOCK_DIAG_GRP_NONE && netlink_has_listeners(nlsk, group);
}

// Returns the handler with its module pinned, or null; a non-null result needs one
// sock_diag_unlock_handler. The family must be below AF_MAX, as it is not checked here. The module
// reference is taken inside the read section and afterwards keeps the handler valid without RCU,
// so its operations may sleep.
static const struct sock_diag_handler *sock_diag_lock_handler(int family)
{
	rcu_read_lock();
	const struct sock_diag_handler *h = rcu_dereference(sock_diag_handlers[family]);
	// A module on its way out no longer serves requests.
	if (h && !try_module_get(h->owner))
		h = nullptr;
	rcu_read_unlock();
	return h;
}

static void sock_diag_unlock_handler(const struct sock_diag_handler *h) { module_put(h->owner); }

// Carries a socket from its last put to the worker, which owns both and frees the socket first,
// then this record.
struct broadcast_sk {
	struct sock *sk;
	struct work_struct work;
};

static void sock_diag_broadcast_destroy_work(struct work_struct *work)
{
	struct broadcast_sk *bsk = container_of(work, struct broadcast_sk, work);
	struct sock *sk = bsk->sk;
	enum sock_diag_group group = sock_diag_destroy_group(sk);

	// Only socks with a group are queued; anything else is a caller's mistake.
	WARN_ON(group == SOCK_DIAG_GRP_NONE);
	struct sk_buff *skb = nlmsg_new(SOCK_DIAG_EVENT_SIZE, GFP_KERNEL);
	if (skb) {
		// Stays an error when no handler is found or it has no get_info, so that an empty message
		// is freed and not sent.
		int err = -ENOENT;
		const struct sock_diag_handler *h = sock_diag_lock_handler(sk->skc_family);
		if (h) {
			if (h->get_info)
				err = h->get_info(skb, sk);
			sock_diag_unlock_handler(h);
		}
		// nlmsg_multicast takes over the buffer, so only the other branch frees it.
		if (!err && group != SOCK_DIAG_GRP_NONE)
			nlmsg_multicast(sock_net(sk)->diag_nlsk, skb, 0, group, GFP_KERNEL);
		else
			kfree_skb(skb);
	}
	// Only now may the socket go: get_info and the namespace lookup above still read it. This also
	// runs when no buffer could be had.
	sk_destruct(sk);
	kfree(bsk);
}

void sock_diag_broadcast_destroy(struct sock *sk)
{
	// The last put may come from interrupt context.
	auto *bsk = (struct broadcast_sk *)kmalloc(sizeof(struct broadcast_sk), GFP_ATOMIC);

	// Without a record the event is lost, but the socket must still be destroyed here, since no
	// worker will do it.
	if (!bsk) {
		sk_destruct(sk);
		return;
	}
	bsk->sk = sk;
	INIT_WORK(&bsk->work, sock_diag_broadcast_destroy_work);
	queue_work(broadcast_wq, &bsk->work);
}
EXPORT_SYMBOL(sock_diag_broadcast_destroy);

void sock_diag_register_inet_compat(const struct sock_diag_inet_compat *ptr) { xchg(&inet_rcv_compat, ptr); }
EXPORT_SYMBOL(sock_diag_register_inet_compat);

void sock_diag_unregister_inet_compat(const struct sock_diag_inet_compat *ptr)
{
	const struct sock_diag_inet_compat *old = xchg(&inet_rcv_compat, (const struct sock_diag_inet_compat *)nullptr);

	WARN_ON_ONCE(old != ptr);
}
EXPORT_SYMBOL(sock_diag_unregister_inet_compat);

int sock_diag_register(const struct sock_diag_handler *hndl)
{
	int family = hndl->family;

	if (family >= AF_MAX)
		return -EINVAL;
	// The swap succeeds only on an empty slot. When two modules register the same family at once,
	// one gets 0 and the other -EBUSY, with the first handler left in place.
	const struct sock_diag_handler *none = nullptr;
	return __atomic_compare_exchange_n(&sock_diag_handlers[family], &none, hndl, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST)
		       ? 0
		       : -EBUSY;
}
EXPORT_SYMBOL_GPL(sock_diag_register);

void sock_diag_unregister(const struct sock_diag_handler *hndl)
{
	int family = hndl->family;

	if (family >= AF_MAX)
		return;
	xchg(&sock_diag_handlers[family], (const struct sock_diag_handler *)nullptr);
}
EXPORT_SYMBOL_GPL(sock_diag_unregister);

static int __sock_diag_cmd(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
		return -EINVAL;
	const auto *req = (const struct sock_diag_req *)nlmsg_data(nlh);
	int family = req->sdiag_family;
	if (family >= AF_MAX)
		return -EINVAL;

	// rcu_access_pointer only tests for null, so no read section is needed. The slot is read again
	// below, as loading may fail or the handler may be unregistered in between.
	if (!rcu_access_pointer(sock_diag_handlers[family]))
		sock_load_diag_module(family, 0);
	const struct sock_diag_handler *hndl = sock_diag_lock_handler(family);
	if (!hndl)
		return -ENOENT;
	int err;
	if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
		err = hndl->dump(skb, nlh);
	else if (nlh->nlmsg_type == SOCK_DESTROY && hndl->destroy)
		err = hndl->destroy(skb, nlh);
	else
		err = -EOPNOTSUPP;
	sock_diag_unlock_handler(hndl);
	return err;
}

static int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *)
{
	switch (nlh->nlmsg_type) {
	case TCPDIAG_GETSOCK:
	case DCCPDIAG_GETSOCK: {
		// These message types skip the family table and go to the single compat function, in the
		// same steps: load if absent, pin the module, call, unpin.
		if (!READ_ONCE(inet_rcv_compat))
			sock_load_diag_module(AF_INET, 0);
		rcu_read_lock();
		const struct sock_diag_inet_compat *ptr = rcu_dereference(inet_rcv_compat);
		if (ptr && !try_module_get(ptr->owner))
			ptr = nullptr;
		rcu_read_unlock();
		if (!ptr)
			return -EOPNOTSUPP;
		int ret = ptr->fn(skb, nlh);
		module_put(ptr->owner);
		return ret;
	}
	case SOCK_DIAG_BY_FAMILY:
	case SOCK_DESTROY:
		return __sock_diag_cmd(skb, nlh);
	default:
		return -EINVAL;
	}
}

static void sock_diag_rcv(struct sk_buff *skb)
{
	mutex_lock(&sock_diag_mutex);
	netlink_rcv_skb(skb, &sock_diag_rcv_msg);
	mutex_unlock(&sock_diag_mutex);
}

static int sock_diag_bind(struct net_namespace *, int group)
{
	// A listener of destroy events makes the family's handler load, so that events carry content.
	switch (group) {
	case SOCK_DIAG_GRP_INET_TCP_DESTROY:
	case SOCK_DIAG_GRP_INET_UDP_DESTROY:
		if (!rcu_access_pointer(sock_diag_handlers[AF_INET]))
			sock_load_diag_module(AF_INET, 0);
		break;
	case SOCK_DIAG_GRP_INET6_TCP_DESTROY:
	case SOCK_DIAG_GRP_INET6_UDP_DESTROY:
		if (!rcu_access_pointer(sock_diag_handlers[AF_INET6]))
			sock_load_diag_module(AF_INET6, 0);
		break;
	}
	// Joining succeeds even when no handler could be loaded; the worker then finds none and sends
	// nothing.
	return 0;
}

int sock_diag_destroy(struct sock *sk, int err)
{
	// The capability is asked for in the user namespace that owns the socket's network namespace,
	// so an administrator of a container's namespace can destroy sockets there.
	if (!ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (!sk->skc_prot->diag_destroy)
		return -EOPNOTSUPP;
	return sk->skc_prot->diag_destroy(sk, err);
}
EXPORT_SYMBOL_GPL(sock_diag_destroy);

static int diag_net_init(struct net_namespace *net)
{
	struct netlink_kernel_cfg cfg = {};

	cfg.groups = SOCK_DIAG_GROUPS;
	cfg.input = sock_diag_rcv;
	cfg.bind = sock_diag_bind;
	cfg.flags = NL_CFG_UNPRIV_RECV;
	net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
	return net->diag_nlsk ? 0 : -ENOMEM;
}

static void diag_net_exit(struct net_namespace *net)
{
	netlink_kernel_release(net->diag_nlsk);
	net->diag_nlsk = nullptr;
}

static struct pernet_operations diag_net_ops = {
	.ops_link = LIST_HEAD_INIT(diag_net_ops.ops_link),
	.init = diag_net_init,
	.exit = diag_net_exit,
};

int sock_diag_init(void)
{
	// Created before the pernet registration opens the netlink sockets, so that no listener can
	// exist while the queue is still null.
	broadcast_wq = alloc_workqueue("sock_diag_events", 0, 0);
	BUG_ON(!broadcast_wq);
	return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);
