// Handshake requests: one per socket, found by the socket in one table,
// queued per namespace until an agent accepts them. The completed bit
// decides once between completion and cancellation, so a request's
// consumer hears of it at most once and its socket reference drops once.
#include <net/handshake.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/net.h>
#include <zelvo/slab.h>

static struct rhashtable handshake_rhashtbl;

static u32 handshake_hash(const void *data, u32 len, u32 seed)
{
	return rhashtable_default_hash(data, len, seed);
}

static const struct rhashtable_params handshake_rhash_params = {
	.nelem_hint = 0,
	.key_len = sizeof(((struct handshake_request *)nullptr)->hr_sk),
	.key_offset = offsetof(struct handshake_request, hr_sk),
	.head_offset = offsetof(struct handshake_request, hr_rhash),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = handshake_hash,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};
static_assert(sizeof(struct sock *) == 4 || !"the table's key is a 32-bit socket pointer");

int handshake_req_hash_init(void) { return rhashtable_init(&handshake_rhashtbl, &handshake_rhash_params); }

void handshake_req_hash_destroy(void) { rhashtable_destroy(&handshake_rhashtbl); }

struct handshake_request *handshake_req_hash_lookup(struct sock *sk)
{
	return (struct handshake_request *)rhashtable_lookup_fast(&handshake_rhashtbl, &sk, handshake_rhash_params);
}

static bool handshake_req_hash_add(struct handshake_request *req)
{
	return !rhashtable_lookup_insert_fast(&handshake_rhashtbl, &req->hr_rhash, handshake_rhash_params);
}

static void handshake_req_destroy(struct handshake_request *req)
{
	if (req->hr_proto->hp_destroy)
		req->hr_proto->hp_destroy(req);
	rhashtable_remove_fast(&handshake_rhashtbl, &req->hr_rhash, handshake_rhash_params);
	kfree(req);
}

// The socket's end takes its request with it, then runs what it ran before.
static void handshake_sk_destruct(struct sock *sk)
{
	struct handshake_request *req = handshake_req_hash_lookup(sk);
	void (*saved)(struct sock *);

	if (!req)
		return;
	saved = req->hr_odestruct;
	handshake_req_destroy(req);
	if (saved)
		saved(sk);
}

struct handshake_request *handshake_req_alloc(const struct handshake_protocol *proto, gfp_t flags)
{
	size_t size;

	if (!proto || proto->hp_handler_class != HANDSHAKE_HANDLER_CLASS_TLSHD || !proto->hp_accept ||
	    !proto->hp_done)
		return nullptr;
	if (__builtin_add_overflow(sizeof(struct handshake_request), proto->hp_privsize, &size))
		return nullptr;
	auto *req = (struct handshake_request *)kzalloc(size, flags);
	if (!req)
		return nullptr;
	INIT_LIST_HEAD(&req->hr_list);
	req->hr_proto = proto;
	return req;
}
EXPORT_SYMBOL(handshake_req_alloc);

void *handshake_req_private(struct handshake_request *req) { return req->hr_priv; }
EXPORT_SYMBOL(handshake_req_private);

static void __add_pending_locked(struct handshake_netns *hn, struct handshake_request *req)
{
	hn->hn_pending++;
	list_add_tail(&req->hr_list, &hn->hn_requests);
}

static void __remove_pending_locked(struct handshake_netns *hn, struct handshake_request *req)
{
	hn->hn_pending--;
	list_del_init(&req->hr_list);
}

// Takes req off its namespace's queue: false when an agent already took it.
static bool remove_pending(struct handshake_netns *hn, struct handshake_request *req)
{
	bool found = false;

	spin_lock(&hn->hn_lock);
	if (!list_empty(&req->hr_list)) {
		__remove_pending_locked(hn, req);
		found = true;
	}
	spin_unlock(&hn->hn_lock);
	return found;
}

struct handshake_request *handshake_req_next(struct handshake_netns *hn, int handler_class)
{
	struct handshake_request *req, *pos = nullptr;

	spin_lock(&hn->hn_lock);
	list_for_each_entry(req, &hn->hn_requests, hr_list) {
		if (req->hr_proto->hp_handler_class == handler_class) {
			__remove_pending_locked(hn, req);
			pos = req;
			break;
		}
	}
	spin_unlock(&hn->hn_lock);
	return pos;
}

int handshake_req_submit(struct socket *sock, struct handshake_request *req, gfp_t flags)
{
	struct handshake_netns *hn;
	struct net_namespace *net;
	int ret;

	if (!sock || !req || !sock->file || !sock->sk) {
		kfree(req);
		return -EINVAL;
	}
	req->hr_sk = sock->sk;
	req->hr_odestruct = req->hr_sk->sk_destruct;
	req->hr_sk->sk_destruct = handshake_sk_destruct;

	ret = -EOPNOTSUPP;
	net = sock_net(req->hr_sk);
	hn = handshake_pernet(net);
	if (!hn)
		goto out_err;

	ret = -EAGAIN;
	if (READ_ONCE(hn->hn_pending) >= hn->hn_pending_max)
		goto out_err;

	spin_lock(&hn->hn_lock);
	ret = -EOPNOTSUPP;
	if (test_bit(HANDSHAKE_F_NET_DRAINING, &hn->hn_flags))
		goto out_unlock;
	ret = -EBUSY;
	if (WARN_ON_ONCE(!list_empty(&req->hr_list)))
		goto out_unlock;
	if (!handshake_req_hash_add(req))
		goto out_unlock;
	__add_pending_locked(hn, req);
	spin_unlock(&hn->hn_lock);

	ret = handshake_genl_notify(net, req->hr_proto, flags);
	if (ret) {
		// An agent that took it already owns it: the announcement is moot.
		if (remove_pending(hn, req))
			goto out_err;
	}

	// Held while the request is pending or in progress.
	sock_hold(req->hr_sk);
	return 0;

out_unlock:
	spin_unlock(&hn->hn_lock);
out_err:
	// The socket's own destructor is back in place before the request
	// goes, so it runs exactly once, when the socket does.
	req->hr_sk->sk_destruct = req->hr_odestruct;
	handshake_req_destroy(req);
	return ret;
}
EXPORT_SYMBOL(handshake_req_submit);

void handshake_complete(struct handshake_request *req, unsigned int status, struct genl_info *info)
{
	struct sock *sk = req->hr_sk;

	if (!test_and_set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags)) {
		req->hr_proto->hp_done(req, status, info);
		sock_put(sk);
	}
}

bool handshake_req_cancel(struct sock *sk)
{
	struct handshake_request *req = handshake_req_hash_lookup(sk);
	struct handshake_netns *hn;

	if (!req)
		return false;
	hn = handshake_pernet(sock_net(sk));
	if (hn && remove_pending(hn, req)) {
		// Marked ended too, or a second cancel would drop the
		// socket's reference again.
		set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags);
		goto out_true;
	}
	// Accepted already: cancelling races the agent's done.
	if (test_and_set_bit(HANDSHAKE_F_REQ_COMPLETED, &req->hr_flags))
		return false;
out_true:
	sock_put(sk);
	return true;
}
EXPORT_SYMBOL(handshake_req_cancel);
