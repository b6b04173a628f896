// The in-kernel path manager: per-namespace endpoints and limits with
// their ids, implicit endpoints, the listener of an endpoint with a port,
// what endpoint changes do to running connections; and the per-connection
// work: announcing addresses, opening subflows within the limits, acting
// on the peer's announcements and removals, ADD_ADDR retransmission, pure
// ACKs and MP_PRIO, and stale subflows.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/slab.h>
#include <zelvo/find.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/jiffies.h>
#include <zelvo/net.h>
#include <zelvo/err.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/genetlink.h>
#include <net/tcp.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

// The key of this module's per-namespace data. mptcp_pm_pernet_ops hands out its address, so it
// has no usable value until those operations are registered.
unsigned int mptcp_pm_pernet_id;

inline struct sock *pm_ssk(const struct mptcp_subflow_context *subflow) { return subflow->tcp_sock; }

// The id used on the wire and in the connection's lists.
inline u8 pm_mapped_id(const struct mptcp_sock *msk, u8 id) { return id == msk->mpc_endpoint_id ? 0 : id; }

} // namespace

struct mptcp_pm_pernet *mptcp_pm_get_pernet(const struct net_namespace *net)
{
	return (struct mptcp_pm_pernet *)net_generic_ptr(net, mptcp_pm_pernet_id);
}

/* ---- Endpoint table ---- */

void mptcp_pm_free_endpoint(struct mptcp_pm_endpoint *entry)
{
	if (entry->lsk)
		sock_release(entry->lsk);
	kfree(entry);
}

// The caller holds either the RCU read lock or pernet->lock, and may use the result only that
// long.
struct mptcp_pm_endpoint *mptcp_pm_nl_lookup_by_id(struct mptcp_pm_pernet *pernet, unsigned int id)
{
	struct mptcp_pm_endpoint *entry;

	list_for_each_entry_rcu (entry, &pernet->endpoints, list)
		if (entry->addr.id == id)
			return entry;
	return nullptr;
}

struct mptcp_pm_endpoint *mptcp_pm_nl_lookup_by_addr(struct mptcp_pm_pernet *pernet, const struct mptcp_addr_info *info)
{
	struct mptcp_pm_endpoint *entry;

	list_for_each_entry_rcu (entry, &pernet->endpoints, list)
		if (mptcp_addresses_equal(&entry->addr, info, entry->addr.port))
			return entry;
	return nullptr;
}

// Checks, replacement, choice of id and linking happen under one hold of the lock, so two requests
// cannot get the same id or both pass the duplicate check. An implicit endpoint with the same
// address gives way to a configured one.
int mptcp_pm_nl_append_endpoint(struct mptcp_pm_pernet *pernet, struct mptcp_pm_endpoint *entry, bool needs_id,
				bool replace)
{
	struct mptcp_pm_endpoint *cur, *del_entry = nullptr;
	int ret = -EINVAL;

	spin_lock_bh(&pernet->lock);
	// At the end of the range the search starts over, which makes ids freed earlier available
	// again.
	if (pernet->next_id == MPTCP_PM_MAX_ADDR_ID)
		pernet->next_id = 1;
	if (pernet->addrs >= MPTCP_PM_ADDR_MAX) {
		ret = -ERANGE;
		goto out;
	}
	if (test_bit(entry->addr.id, pernet->id_bitmap)) {
		ret = -EBUSY;
		goto out;
	}
	// Ports only tell signal-only endpoints apart.
	if (!mptcp_pm_endp_signal_only(entry->flags))
		entry->addr.port = 0;

	list_for_each_entry (cur, &pernet->endpoints, list) {
		if (!mptcp_addresses_equal(&cur->addr, &entry->addr, cur->addr.port || entry->addr.port))
			continue;
		if (!(cur->flags & ENDP_FLAG_IMPLICIT)) {
			ret = -EEXIST;
			goto out;
		}
		if (entry->addr.id) {
			ret = -EINVAL;
			goto out;
		}
		if (!replace) {
			// The caller only wanted the id of the address.
			ret = cur->addr.id;
			kfree(entry);
			goto out;
		}
		// Connections may already use the implicit endpoint's id for their subflows, so the
		// replacement keeps it. This is also why a request that names an id of its own was refused
		// above. The id's bit stays set throughout.
		entry->addr.id = cur->addr.id;
		list_del_rcu(&cur->list);
		// Balanced by the increment further down: a replacement leaves the count as it was.
		pernet->addrs--;
		del_entry = cur;
		break;
	}

	if (!entry->addr.id && needs_id) {
		// The bit at next_id is normally taken, so the search yields the one after it. With ids 1
		// to 3 given out and 1 deleted since, next_id is 3 and the new endpoint gets 4, not 1. A
		// result of 256 means none was found; the search is then repeated from 1, unless it began
		// there.
		unsigned long id = find_next_zero_bit(pernet->id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1, pernet->next_id);

		if (id > MPTCP_PM_MAX_ADDR_ID && pernet->next_id != 1) {
			pernet->next_id = 1;
			id = find_next_zero_bit(pernet->id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1, 1);
		}
		if (id > MPTCP_PM_MAX_ADDR_ID)
			goto out;
		entry->addr.id = (u8)id;
	}

	__set_bit(entry->addr.id, pernet->id_bitmap);
	if (entry->addr.id > pernet->next_id)
		pernet->next_id = entry->addr.id;
	if (entry->flags & ENDP_FLAG_SIGNAL)
		pernet->add_addr_signal_max++;
	if (entry->flags & ENDP_FLAG_SUBFLOW)
		pernet->local_addr_max++;
	pernet->addrs++;
	// Endpoints with a port are tried first by the walks in list order.
	if (entry->addr.port)
		list_add_rcu(&entry->list, &pernet->endpoints);
	else
		list_add_tail_rcu(&entry->list, &pernet->endpoints);
	ret = entry->addr.id;
out:
	spin_unlock_bh(&pernet->lock);
	// Waiting for readers may sleep, so it comes after the unlock. Callers in atomic context must
	// pass replace as false, which keeps them from getting here.
	if (del_entry) {
		synchronize_rcu();
		mptcp_pm_free_endpoint(del_entry);
	}
	return ret;
}

// Looks the address up under RCU first, the common case, and takes the table's lock just to add a
// missing one. The result is the endpoint's id or a negative error.
int mptcp_pm_nl_get_local_id(struct mptcp_sock *msk, struct mptcp_addr_info *skc)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(sock_net((struct sock *)msk));
	struct mptcp_pm_endpoint *entry;
	int ret = -1;

	rcu_read_lock();
	entry = mptcp_pm_nl_lookup_by_addr(pernet, skc);
	if (entry)
		ret = entry->addr.id;
	rcu_read_unlock();
	if (ret >= 0)
		return ret;

	// An address in use but not configured gets an implicit endpoint.
	entry = (struct mptcp_pm_endpoint *)kzalloc(sizeof(*entry), GFP_ATOMIC);
	if (!entry)
		return -ENOMEM;
	entry->addr = *skc;
	entry->addr.id = 0;
	entry->addr.port = 0;
	entry->ifindex = 0;
	entry->flags = ENDP_FLAG_IMPLICIT;
	entry->lsk = nullptr;
	// Another thread may have added the address since the lookup. If that entry is implicit too,
	// its id comes back and the new entry has been freed; if it was configured meanwhile, the
	// result is -EEXIST and the entry is freed here.
	ret = mptcp_pm_nl_append_endpoint(pernet, entry, true, false);
	if (ret < 0)
		kfree(entry);
	return ret;
}

bool mptcp_pm_nl_is_backup(struct mptcp_sock *msk, struct mptcp_addr_info *skc)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(sock_net((struct sock *)msk));
	struct mptcp_pm_endpoint *entry;
	bool backup = false;

	rcu_read_lock();
	entry = mptcp_pm_nl_lookup_by_addr(pernet, skc);
	if (entry)
		backup = entry->flags & ENDP_FLAG_BACKUP;
	rcu_read_unlock();
	return backup;
}

int mptcp_pm_nl_get_flags_and_ifindex_by_id(struct mptcp_sock *msk, unsigned int id, u8 *flags, int *ifindex)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(sock_net((struct sock *)msk));
	struct mptcp_pm_endpoint *entry;

	// Id 0 stands for the initial subflow's address and is not looked up in the table.
	if (!id)
		return 0;
	rcu_read_lock();
	entry = mptcp_pm_nl_lookup_by_id(pernet, id);
	if (entry) {
		*flags = entry->flags;
		*ifindex = entry->ifindex;
	}
	rcu_read_unlock();
	return 0;
}

// Builds a kernel MPTCP socket, then binds and puts into listening state its first TCP subflow.
// The MPTCP socket itself just takes over the addresses and the state.
int mptcp_pm_nl_create_listen_socket(struct sock *sk, struct mptcp_pm_endpoint *entry)
{
	struct sockaddr_storage addr = {};
	struct mptcp_sock *msk;
	struct socket *lsock;
	struct sock *newsk, *ssk;
	int addrlen, err;

	err = sock_create_kern(sock_net(sk), entry->addr.family, SOCK_STREAM, IPPROTO_MPTCP, &lsock);
	if (err)
		return err;
	// Stored before the steps that can still fail, so that freeing the endpoint also releases a
	// half-made listener.
	entry->lsk = lsock;
	newsk = lsock->sk;
	if (!newsk)
		return -EINVAL;
	msk = mptcp_sk(newsk);

	lock_sock(newsk);
	ssk = __mptcp_nmpc_sk(msk);
	if (IS_ERR(ssk)) {
		err = (int)PTR_ERR(ssk);
		goto out;
	}
	mptcp_addr_to_sockaddr(&entry->addr, &addr, entry->addr.family);
	addrlen = entry->addr.family == AF_INET6 ? (int)sizeof(struct sockaddr_in6) : (int)sizeof(struct sockaddr_in);
	if (entry->addr.family == AF_INET)
		err = inet_bind_sk(ssk, (struct sockaddr *)&addr, addrlen);
	else
		err = inet6_bind_sk(ssk, (struct sockaddr *)&addr, addrlen);
	if (err)
		goto out;
	mptcp_copy_inaddrs(newsk, ssk);
	mptcp_set_state(newsk, SK_ST_LISTEN);
	lock_sock(ssk);
	// Marked before the socket starts to listen, so no connection can come in through a listener
	// that does not yet carry the mark.
	mptcp_subflow_ctx(ssk)->pm_listener = 1;
	err = __inet_listen_sk(ssk, 1024);
	release_sock(ssk);
	if (!err)
		mptcp_pm_event_listener(ssk, PMNL_EV_LISTENER_CREATED);
out:
	release_sock(newsk);
	return err;
}

/* ---- What endpoint changes do to connections ---- */

namespace {

// Every connection of net that uses the in-kernel manager, one at a time,
// each with a reference held while fn runs.
template <typename F> void pm_for_each_kernel_msk(struct net_namespace *net, F fn)
{
	long s_slot = 0, s_num = 0;
	struct mptcp_sock *msk;

	// The two cursors carry the position from one call to the next. A return inside fn ends the
	// work for that connection alone. As the loop may reschedule and fn may take socket locks, no
	// spinlock may be held around it.
	while ((msk = mptcp_token_iter_next(net, &s_slot, &s_num)) != nullptr) {
		if (mptcp_pm_is_kernel(msk))
			fn(msk);
		sock_put((struct sock *)msk);
		cond_resched();
	}
}

bool pm_has_subflows(const struct mptcp_sock *msk) { return !list_empty(&msk->conn_list); }

} // namespace

int mptcp_pm_nl_add_endpoint(struct net_namespace *net, struct mptcp_pm_endpoint *entry, bool has_id,
			     struct genl_info *info)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);
	int ret;

	if (entry->addr.port) {
		// The listener lives in the namespace of the request.
		ret = net->genetlink_sock ? mptcp_pm_nl_create_listen_socket(net->genetlink_sock, entry) : -EINVAL;
		if (ret) {
			snprintf(info->extack->_msg_buf, sizeof(info->extack->_msg_buf),
				 "%screate listen socket error: %d%s", "", ret, "");
			nl_set_err_msg(info->extack, info->extack->_msg_buf);
			return ret;
		}
	}
	// An id is chosen just when the request gave none. Replacement is allowed because a configured
	// endpoint takes precedence over an implicit one.
	ret = mptcp_pm_nl_append_endpoint(pernet, entry, !has_id, true);
	if (ret < 0) {
		snprintf(info->extack->_msg_buf, sizeof(info->extack->_msg_buf),
			 "%stoo many addresses or duplicate one: %d%s", "", ret, "");
		nl_set_err_msg(info->extack, info->extack->_msg_buf);
		return ret;
	}

	pm_for_each_kernel_msk(net, [&](struct mptcp_sock *msk) {
		struct sock *sk = (struct sock *)msk;
		struct mptcp_addr_info mpc_addr = {};

		if (!READ_ONCE(msk->fully_established))
			return;
		// The socket lock comes first and the path-manager lock inside it; the calls below rely on
		// both and may drop the inner one for a while.
		lock_sock(sk);
		spin_lock_bh(&msk->pm.lock);
		mptcp_local_address(sk, &mpc_addr);
		// If the new endpoint describes the connection's initial address, its id must be noted
		// before the selection below, so that it is sent as 0 and not counted as an additional
		// address.
		if (mptcp_addresses_equal(&entry->addr, &mpc_addr, entry->addr.port))
			WRITE_ONCE(msk->mpc_endpoint_id, entry->addr.id);
		mptcp_pm_create_subflow_or_signal_addr(msk);
		spin_unlock_bh(&msk->pm.lock);
		release_sock(sk);
	});
	return 0;
}

// Deletes in three stages: the endpoint leaves the table, then each connection of the in-kernel
// manager withdraws the address and closes its subflows from it, and finally the memory is freed.
// Id 0 has no table entry of its own and touches connections only.
int mptcp_pm_nl_del_endpoint(struct net_namespace *net, const struct mptcp_pm_endpoint *req, struct genl_info *info)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);
	struct mptcp_pm_endpoint *entry;
	unsigned int id = req->addr.id;

	if (!id) {
		// Id 0 is each connection's initial address: walk them all.
		pm_for_each_kernel_msk(net, [&](struct mptcp_sock *msk) {
			struct sock *sk = (struct sock *)msk;
			struct mptcp_addr_info msk_local = {};
			struct mptcp_rm_list list = {{0}, 1};

			if (!pm_has_subflows(msk))
				return;
			mptcp_local_address(sk, &msk_local);
			if (!mptcp_addresses_equal(&msk_local, &req->addr, req->addr.port))
				return;
			lock_sock(sk);
			spin_lock_bh(&msk->pm.lock);
			mptcp_pm_remove_addr(msk, &list);
			if (sk->skc_state != SK_ST_LISTEN)
				mptcp_pm_nl_rm_addr_or_subflow(msk, &list, MPTCP_RM_LOCAL_SUBFLOW);
			mptcp_pm_mark_endpoint_available(msk, 0);
			spin_unlock_bh(&msk->pm.lock);
			release_sock(sk);
		});
		return 0;
	}

	spin_lock_bh(&pernet->lock);
	entry = mptcp_pm_nl_lookup_by_id(pernet, id);
	if (!entry) {
		spin_unlock_bh(&pernet->lock);
		nl_set_err_msg(info ? info->extack : nullptr, "address not found");
		return -EINVAL;
	}
	if (entry->flags & ENDP_FLAG_SIGNAL)
		pernet->add_addr_signal_max--;
	if (entry->flags & ENDP_FLAG_SUBFLOW)
		pernet->local_addr_max--;
	pernet->addrs--;
	// Unlinked before the connections are visited, so none of them can select it again while its
	// subflows are being closed. The entry itself stays readable until the grace period below.
	list_del_rcu(&entry->list);
	__clear_bit(entry->addr.id, pernet->id_bitmap);
	spin_unlock_bh(&pernet->lock);

	pm_for_each_kernel_msk(net, [&](struct mptcp_sock *msk) {
		struct sock *sk = (struct sock *)msk;
		struct mptcp_rm_list list = {{0}, 1};
		bool remove_subflow;
		u8 send_id;

		lock_sock(sk);
		// Looked up before anything is closed, since the answer decides both whether a removal is
		// sent and whether subflows are torn down.
		remove_subflow = mptcp_pm_lookup_subflow_by_saddr(&msk->conn_list, &entry->addr);
		// The peer knows the initial address as id 0. If endpoint 3 is that address, the removal
		// carries 0, while the bit given back in id_avail_bitmap is still bit 3.
		send_id = pm_mapped_id(msk, entry->addr.id);
		list.ids[0] = send_id;
		struct mptcp_pm_anno *anno = mptcp_pm_del_add_timer(msk, &entry->addr, false);
		if (anno) {
			// The record was unlinked by the call above and now belongs to this function. Giving
			// back the signalled count lets another address be announced in its place.
			kfree(anno);
			spin_lock_bh(&msk->pm.lock);
			__set_bit(entry->addr.id, msk->pm.id_avail_bitmap);
			msk->pm.add_addr_signaled--;
			mptcp_pm_remove_addr(msk, &list);
			spin_unlock_bh(&msk->pm.lock);
		} else if (remove_subflow && !(entry->flags & ENDP_FLAG_IMPLICIT)) {
			spin_lock_bh(&msk->pm.lock);
			mptcp_pm_remove_addr(msk, &list);
			spin_unlock_bh(&msk->pm.lock);
		}
		if (remove_subflow) {
			spin_lock_bh(&msk->pm.lock);
			if (sk->skc_state != SK_ST_LISTEN)
				mptcp_pm_nl_rm_addr_or_subflow(msk, &list, MPTCP_RM_LOCAL_SUBFLOW);
			spin_unlock_bh(&msk->pm.lock);
		}
		if (entry->flags & ENDP_FLAG_SUBFLOW) {
			spin_lock_bh(&msk->pm.lock);
			mptcp_pm_mark_endpoint_available(msk, send_id);
			spin_unlock_bh(&msk->pm.lock);
		}
		// Cleared last: the mapping to id 0 and mptcp_pm_mark_endpoint_available() above both need
		// the old value.
		if (msk->mpc_endpoint_id == entry->addr.id)
			WRITE_ONCE(msk->mpc_endpoint_id, 0);
		release_sock(sk);
	});

	// Path-manager code may still be reading the entry under RCU; once this returns, readers that
	// could have found it are done.
	synchronize_rcu();
	mptcp_pm_free_endpoint(entry);
	return 0;
}

// Empties the table and resets its counters and ids in one step, then walks the connections with
// the old entries on a private list, which keeps them readable until the end.
void mptcp_pm_nl_flush_endpoints(struct net_namespace *net)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);
	struct mptcp_pm_endpoint *entry, *tmp;
	LIST_HEAD(free_list);

	spin_lock_bh(&pernet->lock);
	list_splice_init(&pernet->endpoints, &free_list);
	pernet->add_addr_signal_max = 0;
	pernet->local_addr_max = 0;
	pernet->addrs = 0;
	pernet->next_id = 1;
	bitmap_zero(pernet->id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
	spin_unlock_bh(&pernet->lock);

	if (!list_empty(&free_list)) {
		pm_for_each_kernel_msk(net, [&](struct mptcp_sock *msk) {
			struct sock *sk = (struct sock *)msk;
			struct mptcp_rm_list alist = {{0}, 0}, slist = {{0}, 0};
			struct mptcp_pm_endpoint *e;

			lock_sock(sk);
			list_for_each_entry (e, &free_list, list) {
				u8 id = pm_mapped_id(msk, e->addr.id);

				// An address can go on both lists: slist names subflows to close, alist
				// announcements to withdraw. Both hold mapped ids and stop at the size of a
				// removal list.
				if (slist.nr < MPTCP_RM_IDS_MAX &&
				    mptcp_pm_lookup_subflow_by_saddr(&msk->conn_list, &e->addr))
					slist.ids[slist.nr++] = id;
				if (alist.nr < MPTCP_RM_IDS_MAX) {
					struct mptcp_pm_anno *anno = mptcp_pm_del_add_timer(msk, &e->addr, false);

					if (anno) {
						alist.ids[alist.nr++] = id;
						kfree(anno);
					}
				}
			}
			spin_lock_bh(&msk->pm.lock);
			if (alist.nr) {
				msk->pm.add_addr_signaled -= alist.nr;
				mptcp_pm_remove_addr(msk, &alist);
			}
			if (slist.nr && sk->skc_state != SK_ST_LISTEN)
				mptcp_pm_nl_rm_addr_or_subflow(msk, &slist, MPTCP_RM_LOCAL_SUBFLOW);
			// With the table empty no id is in use any longer, and new endpoints start again from
			// 1, so old marks must not hide them from this connection.
			bitmap_fill(msk->pm.id_avail_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
			msk->pm.local_addr_used = 0;
			spin_unlock_bh(&msk->pm.lock);
			release_sock(sk);
		});
	}

	synchronize_rcu();
	list_for_each_entry_safe (entry, tmp, &free_list, list)
		mptcp_pm_free_endpoint(entry);
}

// Changes the backup and fullmesh flags and leaves the others alone. The endpoint is found by id
// if no family is given, otherwise by address. On success local holds a copy of the updated
// endpoint, which the connection walk uses after the lock is gone.
int mptcp_pm_nl_set_flags(struct net_namespace *net, struct mptcp_pm_endpoint *local, u8 bkup)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);
	u8 changed, mask = ENDP_FLAG_BACKUP | ENDP_FLAG_FULLMESH;
	struct mptcp_pm_endpoint *entry;
	u8 lookup_by_id = local->addr.family == 0;

	if (lookup_by_id && !local->addr.id)
		return -EOPNOTSUPP;

	spin_lock_bh(&pernet->lock);
	entry = lookup_by_id ? mptcp_pm_nl_lookup_by_id(pernet, local->addr.id)
			     : mptcp_pm_nl_lookup_by_addr(pernet, &local->addr);
	if (!entry) {
		spin_unlock_bh(&pernet->lock);
		return -EINVAL;
	}
	// Fullmesh concerns opening subflows, so it cannot be combined with announcing the address,
	// nor be set on an entry that was not configured.
	if ((local->flags & ENDP_FLAG_FULLMESH) && (entry->flags & (ENDP_FLAG_SIGNAL | ENDP_FLAG_IMPLICIT))) {
		spin_unlock_bh(&pernet->lock);
		return -EINVAL;
	}
	// With mask 0x0c, a request of 0x04 on an endpoint with 0x0a gives 0x0e for the XOR and 0x0c
	// as changed: backup goes on and fullmesh goes off. The new flags are 0x02 | 0x04 = 0x06.
	changed = (u8)((local->flags ^ entry->flags) & mask);
	entry->flags = (u8)((entry->flags & ~mask) | (local->flags & mask));
	*local = *entry;
	spin_unlock_bh(&pernet->lock);

	pm_for_each_kernel_msk(net, [&](struct mptcp_sock *msk) {
		struct sock *sk = (struct sock *)msk;

		if (!pm_has_subflows(msk))
			return;
		lock_sock(sk);
		if (changed & ENDP_FLAG_BACKUP)
			mptcp_pm_nl_mp_prio_send_ack(msk, &local->addr, nullptr, bkup);
		if (changed & ENDP_FLAG_FULLMESH) {
			struct mptcp_rm_list list = {{pm_mapped_id(msk, local->addr.id)}, 1};

			// The set of peer addresses depends on fullmesh, so the endpoint's subflows are
			// closed, its id is released, and the selection runs again with the new flags.
			spin_lock_bh(&msk->pm.lock);
			if (sk->skc_state != SK_ST_LISTEN)
				mptcp_pm_nl_rm_addr_or_subflow(msk, &list, MPTCP_RM_LOCAL_SUBFLOW);
			mptcp_pm_mark_endpoint_available(msk, list.ids[0]);
			mptcp_pm_create_subflow_or_signal_addr(msk);
			spin_unlock_bh(&msk->pm.lock);
		}
		release_sock(sk);
	});
	return 0;
}

// A null pointer keeps the current value. Both values are checked before either is stored, so a
// request with one bad limit changes nothing; 8 is accepted and 9 is not.
int mptcp_pm_nl_set_limits(struct net_namespace *net, const unsigned int *rcv_add_addrs, const unsigned int *subflows)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);
	int ret = 0;

	spin_lock_bh(&pernet->lock);
	unsigned int accept = rcv_add_addrs ? *rcv_add_addrs : pernet->add_addr_accept_max;
	unsigned int sub = subflows ? *subflows : pernet->subflows_max;

	if (accept > MPTCP_PM_ADDR_MAX || sub > MPTCP_PM_ADDR_MAX) {
		ret = -EINVAL;
	} else {
		WRITE_ONCE(pernet->add_addr_accept_max, accept);
		WRITE_ONCE(pernet->subflows_max, sub);
	}
	spin_unlock_bh(&pernet->lock);
	return ret;
}

void mptcp_pm_nl_get_limits(struct net_namespace *net, unsigned int *rcv_add_addrs, unsigned int *subflows)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);

	*rcv_add_addrs = READ_ONCE(pernet->add_addr_accept_max);
	*subflows = READ_ONCE(pernet->subflows_max);
}

/* ---- Per-namespace set-up ---- */

namespace {

int mptcp_pm_nl_init_net(struct net_namespace *net)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);

	spin_lock_init(&pernet->lock);
	INIT_LIST_HEAD(&pernet->endpoints);
	pernet->addrs = 0;
	pernet->add_addr_signal_max = 0;
	// By default no peer address is accepted, while two additional subflows are allowed.
	pernet->add_addr_accept_max = 0;
	pernet->local_addr_max = 0;
	pernet->subflows_max = 2;
	pernet->next_id = 1;
	bitmap_zero(pernet->id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
	return 0;
}

void mptcp_pm_nl_exit_net(struct list_head *net_list)
{
	struct net_namespace *net;

	list_for_each_entry (net, net_list, exit_link) {
		struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(net);
		struct mptcp_pm_endpoint *entry, *tmp;

		// Readers are gone with the namespace: no grace period to wait for.
		list_for_each_entry_safe (entry, tmp, &pernet->endpoints, list) {
			list_del(&entry->list);
			mptcp_pm_free_endpoint(entry);
		}
	}
}

} // namespace

struct pernet_operations mptcp_pm_pernet_ops = {
	.init = mptcp_pm_nl_init_net,
	.exit_batch = mptcp_pm_nl_exit_net,
	.id = &mptcp_pm_pernet_id,
	.size = sizeof(struct mptcp_pm_pernet),
};

/* ---- Lookups over a connection ---- */

bool mptcp_pm_lookup_subflow_by_saddr(const struct list_head *list, const struct mptcp_addr_info *saddr)
{
	struct mptcp_subflow_context *subflow;
	struct mptcp_addr_info cur = {};

	list_for_each_entry (subflow, list, node) {
		mptcp_local_address(pm_ssk(subflow), &cur);
		// A saddr without a port matches a subflow from that address whatever its port.
		if (mptcp_addresses_equal(&cur, saddr, saddr->port))
			return true;
	}
	return false;
}

bool mptcp_pm_nl_is_init_remote_addr(struct mptcp_sock *msk, const struct mptcp_addr_info *remote)
{
	struct mptcp_addr_info mpc_remote = {};

	mptcp_remote_address((struct sock *)msk, &mpc_remote);
	return mptcp_addresses_equal(&mpc_remote, remote, remote->port);
}

/* ---- Announcement records ---- */

struct mptcp_pm_anno *mptcp_pm_lookup_anno(struct mptcp_sock *msk, const struct mptcp_addr_info *addr)
{
	struct mptcp_pm_anno *entry;

	// Ports are compared here without exception, unlike in the endpoint lookup: the same address
	// announced with two ports has two records. The caller holds the path-manager lock.
	list_for_each_entry (entry, &msk->pm.anno_list, list)
		if (mptcp_addresses_equal(&entry->addr, addr, true))
			return entry;
	return nullptr;
}

bool mptcp_pm_sport_in_anno_list(struct mptcp_sock *msk, const struct sock *sk)
{
	struct mptcp_pm_anno *entry;
	struct mptcp_addr_info saddr = {};
	bool ret = false;

	mptcp_local_address(sk, &saddr);
	spin_lock_bh(&msk->pm.lock);
	list_for_each_entry (entry, &msk->pm.anno_list, list) {
		if (mptcp_addresses_equal(&entry->addr, &saddr, true)) {
			ret = true;
			break;
		}
	}
	spin_unlock_bh(&msk->pm.lock);
	return ret;
}

namespace {

// The retransmission of an ADD_ADDR the peer has not echoed.
void mptcp_pm_add_timer(struct timer_list *timer)
{
	// Runs when the timeout passes without the announcement being settled. It repeats the
	// announcement, counts it and re-arms itself until the maximum is reached.
	struct mptcp_pm_anno *entry = from_timer(entry, timer, anno_timer);
	struct mptcp_sock *msk = entry->sock;
	struct sock *sk = (struct sock *)msk;
	unsigned int timeout;

	if (!msk)
		return;
	if (READ_ONCE(sk->skc_state) == SK_ST_CLOSE || !entry->addr.id)
		goto out;
	if (READ_ONCE(msk->pm.addr_signal) & (1u << PM_SIG_ADD_ADDR)) {
		// The previous announcement has not left yet: look again later.
		sk_reset_timer(sk, timer, jiffies + 1500);
		goto out;
	}
	timeout = mptcp_net_add_addr_timeout(sock_net(sk));
	if (!timeout)
		goto out;

	spin_lock_bh(&msk->pm.lock);
	// The test above ran without the lock, so an announcement may have become pending since; it is
	// repeated before the signal is set.
	if (!(READ_ONCE(msk->pm.addr_signal) & (1u << PM_SIG_ADD_ADDR))) {
		mptcp_pm_announce_addr(msk, &entry->addr, false);
		mptcp_pm_add_addr_send_ack(msk);
		entry->retrans_times++;
	}
	// The count goes 1, 2, 3 over successive timeouts. After the first two the timer is armed
	// again; after the third it is not, and the address is given up. The peer may thus see the
	// original announcement and three repeats.
	if (entry->retrans_times < MPTCP_PM_ADD_ADDR_MAX_RETRANS)
		sk_reset_timer(sk, timer, jiffies + timeout);
	spin_unlock_bh(&msk->pm.lock);

	// Given up on: the next address may be announced.
	if (entry->retrans_times == MPTCP_PM_ADD_ADDR_MAX_RETRANS)
		mptcp_pm_subflow_established(msk);
out:
	// Drops the reference that arming the timer took. A timer armed again above holds a reference
	// of its own.
	__sock_put(sk);
}

} // namespace

// Called with the path-manager lock held, hence the atomic allocation. On false nothing was
// recorded and the caller must not announce the address.
bool mptcp_pm_alloc_anno(struct mptcp_sock *msk, const struct mptcp_addr_info *addr)
{
	struct sock *sk = (struct sock *)msk;
	struct net_namespace *net = sock_net(sk);
	struct mptcp_pm_anno *add_entry;
	unsigned int timeout;

	add_entry = mptcp_pm_lookup_anno(msk, addr);
	// The in-kernel manager selects ids it has not used yet, so an existing record is unexpected
	// there. For the user-space manager a repeated announcement simply restarts the timer, and the
	// repeat count is kept.
	if (add_entry) {
		if (WARN_ON_ONCE(mptcp_pm_is_kernel(msk)))
			return false;
		timeout = mptcp_net_add_addr_timeout(net);
		if (timeout)
			sk_reset_timer(sk, &add_entry->anno_timer, jiffies + timeout);
		return true;
	}

	add_entry = (struct mptcp_pm_anno *)kmalloc(sizeof(*add_entry), GFP_ATOMIC);
	if (!add_entry)
		return false;
	list_add(&add_entry->list, &msk->pm.anno_list);
	add_entry->addr = *addr;
	add_entry->sock = msk;
	add_entry->retrans_times = 0;
	timer_setup(&add_entry->anno_timer, mptcp_pm_add_timer, 0);
	timeout = mptcp_net_add_addr_timeout(net);
	// A timeout of 0 turns retransmission off. The record is still kept, because withdrawing the
	// address depends on it.
	if (timeout)
		sk_reset_timer(sk, &add_entry->anno_timer, jiffies + timeout);
	return true;
}

struct mptcp_pm_anno *mptcp_pm_del_add_timer(struct mptcp_sock *msk, const struct mptcp_addr_info *addr,
					     bool check_id)
{
	struct mptcp_pm_anno *entry;
	struct sock *sk = (struct sock *)msk;
	struct timer_list *add_timer = nullptr;

	spin_lock_bh(&msk->pm.lock);
	entry = mptcp_pm_lookup_anno(msk, addr);
	if (entry && (!check_id || entry->addr.id == addr->id)) {
		// Setting the count to its maximum under the lock tells a callback that has yet to reach
		// its own check not to arm the timer for another round.
		entry->retrans_times = MPTCP_PM_ADD_ADDR_MAX_RETRANS;
		add_timer = &entry->anno_timer;
	}
	// Unlinked regardless of ids when check_id is false, which hands the record to the caller. The
	// pointer is returned in the other case too, even if the id differs and the timer was left
	// running.
	if (!check_id && entry)
		list_del(&entry->list);
	spin_unlock_bh(&msk->pm.lock);

	// A running callback is waited for, so the lock must not be held.
	if (add_timer)
		sk_stop_timer_sync(sk, add_timer);
	return entry;
}

void mptcp_pm_free_anno_list(struct mptcp_sock *msk)
{
	struct mptcp_pm_anno *entry, *tmp;
	struct sock *sk = (struct sock *)msk;
	LIST_HEAD(free_list);

	// The records are moved to a private list first, because stopping a timer may wait for a
	// callback that itself needs this lock.
	spin_lock_bh(&msk->pm.lock);
	list_splice_init(&msk->pm.anno_list, &free_list);
	spin_unlock_bh(&msk->pm.lock);

	list_for_each_entry_safe (entry, tmp, &free_list, list) {
		sk_stop_timer_sync(sk, &entry->anno_timer);
		kfree(entry);
	}
}

/* ---- Pure ACKs and MP_PRIO ---- */

void mptcp_pm_send_ack(struct mptcp_sock *msk, struct mptcp_subflow_context *subflow, bool prio, bool backup)
{
	struct sock *ssk = pm_ssk(subflow);
	bool slow;

	// The subflow's socket lock may sleep and so cannot be taken under the spinlock. The caller
	// must hold the connection's socket lock, which keeps the subflow in place meanwhile.
	spin_unlock_bh(&msk->pm.lock);
	slow = __lock_sock_fast(ssk);
	if (prio) {
		// Set under the subflow's lock before the ACK is sent, so that this ACK can carry the
		// MP_PRIO option.
		subflow->send_mp_prio = 1;
		subflow->request_bkup = backup;
	}
	// Only a connected subflow can carry the ACK.
	if (!((1 << ssk->skc_state) & ((1 << SK_ST_SYN_SENT) | (1 << SK_ST_SYN_RECV) | (1 << SK_ST_TIME_WAIT) |
				       (1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN))))
		tcp_send_ack(ssk);
	unlock_sock_fast(ssk, slow);
	spin_lock_bh(&msk->pm.lock);
}

void mptcp_pm_nl_addr_send_ack(struct mptcp_sock *msk)
{
	struct mptcp_subflow_context *subflow;

	if (!READ_ONCE(msk->pm.addr_signal))
		return;
	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = pm_ssk(subflow);

		// A joined subflow that has not finished its handshake cannot carry the option yet.
		if (subflow->request_join && !subflow->fully_established)
			continue;
		if (!((1 << ssk->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT))))
			continue;
		mptcp_pm_send_ack(msk, subflow, false, false);
		// One ACK is enough for a pending signal. Returning here also avoids continuing the walk
		// after the lock was dropped inside the call.
		return;
	}
}

int mptcp_pm_nl_mp_prio_send_ack(struct mptcp_sock *msk, const struct mptcp_addr_info *addr,
				 const struct mptcp_addr_info *rem, u8 bkup)
{
	struct mptcp_subflow_context *subflow;

	// The first subflow that matches is the one told; the walk then ends. The remote address
	// narrows the match only when it has a family, and each port counts only when given. No match
	// yields -EINVAL.
	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = pm_ssk(subflow);
		struct mptcp_addr_info local = {}, remote = {};
		bool slow;

		mptcp_local_address(ssk, &local);
		if (!mptcp_addresses_equal(&local, addr, addr->port))
			continue;
		if (rem && rem->family) {
			mptcp_remote_address(ssk, &remote);
			if (!mptcp_addresses_equal(&remote, rem, rem->port))
				continue;
		}
		slow = __lock_sock_fast(ssk);
		subflow->send_mp_prio = 1;
		subflow->request_bkup = bkup != 0;
		if (ssk->skc_state == SK_ST_ESTABLISHED || ssk->skc_state == SK_ST_CLOSE_WAIT)
			tcp_send_ack(ssk);
		unlock_sock_fast(ssk, slow);
		return 0;
	}
	return -EINVAL;
}

void mptcp_pm_remove_addrs(struct mptcp_sock *msk, struct list_head *list)
{
	struct mptcp_rm_list alist = {{0}, 0};
	struct mptcp_pm_endpoint *entry;
	int anno_nr = 0;

	list_for_each_entry (entry, list, list) {
		struct mptcp_pm_anno *anno;

		if (alist.nr >= MPTCP_RM_IDS_MAX)
			break;
		// Done one entry at a time without the lock held, because the call takes it and may then
		// wait for a running timer.
		anno = mptcp_pm_del_add_timer(msk, &entry->addr, false);
		if (anno) {
			kfree(anno);
			anno_nr++;
			alist.ids[alist.nr++] = entry->addr.id;
		} else if (mptcp_pm_lookup_subflow_by_saddr(&msk->conn_list, &entry->addr)) {
			alist.ids[alist.nr++] = entry->addr.id;
		}
	}
	if (!alist.nr)
		return;
	spin_lock_bh(&msk->pm.lock);
	// Just the announced addresses were counted in add_addr_signaled, so those listed because of a
	// subflow are not subtracted.
	msk->pm.add_addr_signaled -= (u8)anno_nr;
	mptcp_pm_remove_addr(msk, &alist);
	spin_unlock_bh(&msk->pm.lock);
}

/* ---- The worker step ---- */

bool mptcp_pm_nl_check_work_pending(struct mptcp_sock *msk)
{
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(sock_net((struct sock *)msk));

	// The second test looks for an id that is both configured and still unused here. With
	// endpoints 1 and 2 configured and bits 1 and 2 cleared in id_avail_bitmap there is none, the
	// search returns 256, and the pending mark is dropped.
	if (msk->pm.subflows == mptcp_pm_get_subflows_max(msk) ||
	    find_next_and_bit(pernet->id_bitmap, msk->pm.id_avail_bitmap, MPTCP_PM_MAX_ADDR_ID + 1, 0) ==
		    MPTCP_PM_MAX_ADDR_ID + 1) {
		WRITE_ONCE(msk->pm.work_pending, false);
		return false;
	}
	return true;
}

void mptcp_pm_mark_endpoint_available(struct mptcp_sock *msk, u8 id)
{
	if (!id) {
		// The wire id 0 is turned back into the endpoint's real id. local_addr_used is left alone,
		// since the initial address was not counted there.
		__set_bit(msk->mpc_endpoint_id, msk->pm.id_avail_bitmap);
		return;
	}
	// A bit that was already set means the endpoint was not in use, so the counter must not go
	// down a second time.
	if (__test_and_set_bit(id, msk->pm.id_avail_bitmap))
		return;
	if (WARN_ON_ONCE(msk->pm.local_addr_used == 0))
		return;
	msk->pm.local_addr_used--;
}

namespace {

// The first endpoint in list order with one of the flags and an id still available.
bool pm_select_endpoint(struct mptcp_sock *msk, struct mptcp_pm_pernet *pernet, u8 flag,
			struct mptcp_pm_endpoint *out)
{
	struct mptcp_pm_endpoint *entry;
	bool found = false;

	// The match is copied out because the entry may be unlinked and freed once the RCU read
	// section ends.
	rcu_read_lock();
	list_for_each_entry_rcu (entry, &pernet->endpoints, list) {
		if (!(entry->flags & flag) || !test_bit(entry->addr.id, msk->pm.id_avail_bitmap))
			continue;
		*out = *entry;
		found = true;
		break;
	}
	rcu_read_unlock();
	return found;
}

// The peer addresses a local endpoint opens subflows to; subflows is charged for each.
unsigned int pm_fill_remote_addresses(struct mptcp_sock *msk, const struct mptcp_addr_info *local, bool fullmesh,
				      struct mptcp_addr_info *addrs)
{
	struct sock *sk = (struct sock *)msk;
	bool deny_id0 = READ_ONCE(msk->pm.remote_deny_join_id0);
	unsigned int subflows_max = mptcp_pm_get_subflows_max(msk);
	struct mptcp_addr_info remote = {};
	unsigned int i = 0;

	// Without fullmesh the one target is the peer's initial address, id 0. If the peer refuses
	// joins to it, there is nothing to connect to.
	if (!fullmesh) {
		if (deny_id0)
			return 0;
		mptcp_remote_address(sk, &remote);
		remote.id = 0;
		if (!mptcp_pm_addr_families_match(sk, local, &remote))
			return 0;
		msk->pm.subflows++;
		addrs[i++] = remote;
		return i;
	}

	DECLARE_BITMAP(unavail_id, MPTCP_PM_MAX_ADDR_ID + 1);
	struct mptcp_subflow_context *subflow;

	// local->id must already be the mapped id, since subflows store that one. If local id 2
	// already reaches remote ids 0 and 1, both are excluded and a subflow to remote id 3 still
	// adds a target.
	bitmap_zero(unavail_id, MPTCP_PM_MAX_ADDR_ID + 1);
	// A remote id is never reached twice from the same local endpoint.
	list_for_each_entry (subflow, &msk->conn_list, node)
		if (subflow->local_id == local->id)
			__set_bit(subflow->remote_id, unavail_id);

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = pm_ssk(subflow);

		// Written into the next free slot straight away; if one of the tests below skips it, i
		// does not move and the slot is overwritten.
		mptcp_remote_address(ssk, &addrs[i]);
		addrs[i].id = subflow->remote_id;
		if (deny_id0 && !addrs[i].id)
			continue;
		if (test_bit(addrs[i].id, unavail_id))
			continue;
		if (!mptcp_pm_addr_families_match(sk, local, &addrs[i]))
			continue;
		if (msk->pm.subflows < subflows_max) {
			msk->pm.subflows++;
			// Several subflows can lead to the same remote id, so a chosen id is excluded for the
			// rest of the walk.
			__set_bit(addrs[i].id, unavail_id);
			if (++i == MPTCP_PM_ADDR_MAX)
				break;
		}
	}
	return i;
}

} // namespace

// First announces at most one address, then opens subflows while the limits allow. Entered with
// the socket and path-manager locks held, it drops the latter for ACKs and connects. One
// announcement at a time is enough, because its completion or timeout leads back here for the next
// endpoint.
void mptcp_pm_create_subflow_or_signal_addr(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(sock_net(sk));
	unsigned int add_addr_signal_max = mptcp_pm_get_add_addr_signal_max(msk);
	unsigned int local_addr_max = mptcp_pm_get_local_addr_max(msk);
	unsigned int subflows_max = mptcp_pm_get_subflows_max(msk);
	struct mptcp_pm_endpoint local;
	bool signal_and_subflow = false;

	if (!(msk->pm.status & (1u << PM_ST_MPC_ENDPOINT_ACCOUNTED)) && msk->first) {
		struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(msk->first);
		struct mptcp_addr_info mpc_addr = {};
		struct mptcp_pm_endpoint *entry;
		bool backup = false;
		bool found = false;

		mptcp_local_address(msk->first, &mpc_addr);
		rcu_read_lock();
		entry = mptcp_pm_nl_lookup_by_addr(pernet, &mpc_addr);
		if (entry) {
			// The initial subflow already uses this endpoint, so its id is taken out of the
			// selection, and later code maps it to 0.
			__clear_bit(entry->addr.id, msk->pm.id_avail_bitmap);
			WRITE_ONCE(msk->mpc_endpoint_id, entry->addr.id);
			backup = entry->flags & ENDP_FLAG_BACKUP;
			found = true;
		}
		rcu_read_unlock();
		// The peer learns that the initial path is a backup. It is sent after the RCU section
		// because taking the subflow's lock may sleep.
		if (found && backup)
			mptcp_pm_send_ack(msk, subflow, true, true);
		msk->pm.status |= 1u << PM_ST_MPC_ENDPOINT_ACCOUNTED;
	}

	if (msk->pm.add_addr_signaled < add_addr_signal_max) {
		// The previous announcement is still on its way; its completion comes back here.
		if (msk->pm.addr_signal & (1u << PM_SIG_ADD_ADDR))
			return;
		if (pm_select_endpoint(msk, pernet, ENDP_FLAG_SIGNAL, &local)) {
			// The record comes first: if it cannot be allocated, the id stays available and the
			// address can be tried again later.
			if (!mptcp_pm_alloc_anno(msk, &local.addr))
				return;
			__clear_bit(local.addr.id, msk->pm.id_avail_bitmap);
			msk->pm.add_addr_signaled++;
			// The wire carries 0 for the initial subflow's own endpoint.
			local.addr.id = pm_mapped_id(msk, local.addr.id);
			mptcp_pm_announce_addr(msk, &local.addr, false);
			mptcp_pm_nl_addr_send_ack(msk);
			if (local.flags & ENDP_FLAG_SUBFLOW)
				signal_and_subflow = true;
		}
	}

	// The limits are read again on each pass, since the lock is dropped during connects. Each
	// selection takes an id out of the bitmap, so the loop ends when no unused subflow endpoint is
	// left, even if the limits are not reached.
	while (msk->pm.local_addr_used < local_addr_max && msk->pm.subflows < subflows_max) {
		struct mptcp_addr_info addrs[MPTCP_PM_ADDR_MAX];
		unsigned int nr;

		if (signal_and_subflow)
			signal_and_subflow = false;
		else if (!pm_select_endpoint(msk, pernet, ENDP_FLAG_SUBFLOW, &local))
			break;
		__clear_bit(local.addr.id, msk->pm.id_avail_bitmap);
		if (local.addr.id == msk->mpc_endpoint_id)
			local.addr.id = 0;
		else
			msk->pm.local_addr_used++;
		nr = pm_fill_remote_addresses(msk, &local.addr, local.flags & ENDP_FLAG_FULLMESH, addrs);
		// The id stays marked as used even with no target, which keeps the loop from selecting the
		// same endpoint forever.
		if (!nr)
			continue;
		spin_unlock_bh(&msk->pm.lock);
		for (unsigned int i = 0; i < nr; i++)
			(void)mptcp_subflow_join_connect(sk, &local.addr, &addrs[i]);
		spin_lock_bh(&msk->pm.lock);
	}
	mptcp_pm_nl_check_work_pending(msk);
}

// Echoes the peer's address first, whether or not it is used, then connects to it from every
// matching fullmesh endpoint that fits, or else from a wildcard address chosen by routing.
void mptcp_pm_nl_add_addr_received(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_pm_pernet *pernet = mptcp_pm_get_pernet(sock_net(sk));
	unsigned int add_addr_accept_max = mptcp_pm_get_add_addr_accept_max(msk);
	unsigned int subflows_max = mptcp_pm_get_subflows_max(msk);
	struct mptcp_addr_info addrs[MPTCP_PM_ADDR_MAX];
	// Copied because sending the ACK below drops the lock, after which the pending address may be
	// a different one.
	struct mptcp_addr_info remote = msk->pm.remote;
	struct mptcp_subflow_context *subflow;
	struct mptcp_addr_info mpc_local = {};
	struct mptcp_pm_endpoint *entry;
	unsigned int nr = 0;
	bool connected = false;

	mptcp_pm_announce_addr(msk, &remote, true);
	mptcp_pm_nl_addr_send_ack(msk);

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = pm_ssk(subflow);
		struct mptcp_addr_info cur = {};

		if (!((1 << ssk->skc_state) &
		      ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_SYN_SENT) | (1 << SK_ST_SYN_RECV))))
			continue;
		mptcp_remote_address(ssk, &cur);
		// A subflow already goes to this address, so the echo was all that was needed. The port
		// counts only if the peer gave one.
		if (mptcp_addresses_equal(&cur, &remote, remote.port))
			return;
	}

	// Filled in after the comparison above, where a missing port has to match whatever port is in
	// use.
	if (!remote.port)
		remote.port = sk->skc_dport;

	mptcp_local_address(sk, &mpc_local);
	rcu_read_lock();
	list_for_each_entry_rcu (entry, &pernet->endpoints, list) {
		if (!(entry->flags & ENDP_FLAG_FULLMESH))
			continue;
		if (!mptcp_pm_addr_families_match(sk, &entry->addr, &remote))
			continue;
		if (msk->pm.subflows >= subflows_max)
			break;
		msk->pm.subflows++;
		addrs[nr] = entry->addr;
		// The connection's own initial address must be sent as id 0, not as its endpoint id.
		if (mptcp_addresses_equal(&entry->addr, &mpc_local, entry->addr.port))
			addrs[nr].id = 0;
		if (++nr == MPTCP_PM_ADDR_MAX)
			break;
	}
	rcu_read_unlock();

	if (!nr) {
		// No fullmesh endpoint: the wildcard address of the remote's family.
		struct mptcp_addr_info any = {};
		const u32 *w = (const u32 *)&remote.addr6;
		// Detects an IPv4-mapped address, ::ffff:a.b.c.d: two zero words, then 0x0000ffff. The
		// local wildcard must then be an IPv4 one.
		bool mapped = remote.family == AF_INET6 && !w[0] && !w[1] && w[2] == htonl(0x0000ffff);

		any.family = mapped ? AF_INET : remote.family;
		if (mptcp_pm_addr_families_match(sk, &any, &remote)) {
			msk->pm.subflows++;
			addrs[nr++] = any;
		}
	}
	if (!nr)
		return;

	spin_unlock_bh(&msk->pm.lock);
	for (unsigned int i = 0; i < nr; i++)
		if (!mptcp_subflow_join_connect(sk, &addrs[i], &remote))
			connected = true;
	spin_lock_bh(&msk->pm.lock);

	// One success is enough to count the address, once, however many subflows it led to. With a
	// maximum of 2, the second accepted address turns accept_addr off.
	if (connected) {
		if (remote.id)
			msk->pm.add_addr_accepted++;
		if (msk->pm.add_addr_accepted >= add_addr_accept_max || msk->pm.subflows >= subflows_max)
			WRITE_ONCE(msk->pm.accept_addr, false);
	}
}

// Closes the subflows whose remote or local id is listed. The caller holds the connection's socket
// lock, which protects the subflow list while the path-manager lock is dropped around each close,
// and the walk allows for the current entry being unlinked.
void mptcp_pm_nl_rm_addr_or_subflow(struct mptcp_sock *msk, const struct mptcp_rm_list *rm_list,
				    enum mptcp_rm_kind kind)
{
	struct sock *sk = (struct sock *)msk;
	struct net_namespace *net = sock_net(sk);
	bool peer = kind == MPTCP_RM_PEER_ADDR;

	if (list_empty(&msk->conn_list) || !rm_list->nr)
		return;

	for (u8 i = 0; i < rm_list->nr && i < MPTCP_RM_IDS_MAX; i++) {
		struct mptcp_subflow_context *subflow, *tmp;
		u8 rm_id = rm_list->ids[i];
		bool removed = false;

		list_for_each_entry_safe (subflow, tmp, &msk->conn_list, node) {
			struct sock *ssk = pm_ssk(subflow);
			// A local id that is still negative, not yet settled, is treated as 0.
			u8 id = peer ? subflow->remote_id : (u8)(subflow->local_id < 0 ? 0 : subflow->local_id);

			if ((1 << READ_ONCE(ssk->skc_state)) & ((1 << SK_ST_FIN_WAIT1) | (1 << SK_ST_FIN_WAIT2) |
							      (1 << SK_ST_CLOSING) | (1 << SK_ST_CLOSE)))
				continue;
			if (id != rm_id)
				continue;
			spin_unlock_bh(&msk->pm.lock);
			// Read before the close, as the context may be gone afterwards. Only joined subflows
			// count as removed: the initial one did not come from an accepted address.
			removed |= subflow->request_join;
			lock_sock_nested(ssk, 1);
			tcp_shutdown(ssk, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);
			release_sock(ssk);
			mptcp_close_ssk(sk, ssk, subflow);
			spin_lock_bh(&msk->pm.lock);
			if (!peer)
				mptcp_count(net, MPTCP_CNT_RmSubflow);
		}
		if (peer)
			mptcp_count(net, MPTCP_CNT_RmAddr);
		if (!removed || !peer || !mptcp_pm_is_kernel(msk) || !rm_id)
			continue;
		if (WARN_ON_ONCE(msk->pm.add_addr_accepted == 0))
			continue;
		// Undoes the accounting made in mptcp_pm_nl_add_addr_received(). With a maximum of 2,
		// going from 2 to 1 turns acceptance on again.
		if (--msk->pm.add_addr_accepted < mptcp_pm_get_add_addr_accept_max(msk))
			WRITE_ONCE(msk->pm.accept_addr, true);
	}
}

// The worker's entry point; the caller holds the connection's socket lock. The first test runs
// without the path-manager lock just to skip idle calls, and each bit is tested again under it.
void mptcp_pm_nl_work(struct mptcp_sock *msk)
{
	struct mptcp_pm_state *pm = &msk->pm;
	struct sock *sk = (struct sock *)msk;

	if (!(READ_ONCE(pm->status) & PM_ST_WORK_MASK))
		return;

	// Each bit is cleared before its handler runs, and the status read again after it.
	auto take = [pm](int bit) {
		if (!(pm->status & (1u << bit)))
			return false;
		// The handlers can drop the lock, and an event that arrives then sets its bit anew.
		// Clearing the bit first keeps that event for a later run instead of wiping it out.
		pm->status &= (u8) ~(1u << bit);
		return true;
	};
	spin_lock_bh(&pm->lock);
	if (take(PM_ST_ADD_ADDR_RECEIVED))
		mptcp_pm_nl_add_addr_received(msk);
	if (take(PM_ST_ADD_ADDR_SEND_ACK))
		mptcp_pm_nl_addr_send_ack(msk);
	if (take(PM_ST_RM_ADDR_RECEIVED) && sk->skc_state != SK_ST_LISTEN && pm->rm_list_rx.nr)
		mptcp_pm_nl_rm_addr_or_subflow(msk, &pm->rm_list_rx, MPTCP_RM_PEER_ADDR);
	if (take(PM_ST_ESTABLISHED))
		mptcp_pm_create_subflow_or_signal_addr(msk);
	if (take(PM_ST_SUBFLOW_ESTABLISHED))
		mptcp_pm_create_subflow_or_signal_addr(msk);
	spin_unlock_bh(&pm->lock);
}

/* ---- Stale subflows ---- */

void mptcp_pm_nl_subflow_chk_stale(const struct mptcp_sock *msk, struct sock *ssk)
{
	struct mptcp_subflow_context *iter, *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk = (struct sock *)msk;
	unsigned int active_max, loss_cnt = mptcp_net_stale_loss_cnt(sock_net(sk));
	bool alternative = false;

	if (subflow->stale || !loss_cnt || subflow->stale_count <= loss_cnt)
		return;
	// An alternative must be clearly healthier. With a threshold of 4, this subflow needs a count
	// of at least 5 and the other at most 2; thresholds of 1 and 2 both require a count of 0 from
	// the other.
	active_max = loss_cnt > 2 ? loss_cnt - 1 : 1;

	list_for_each_entry (iter, &msk->conn_list, node) {
		struct sock *s = pm_ssk(iter);

		if (iter == subflow || iter->stale || iter->stale_count >= active_max)
			continue;
		// Active: past its handshake and able to send.
		if (iter->request_join && !iter->fully_established)
			continue;
		if (!((1 << s->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT))))
			continue;
		alternative = true;
		break;
	}
	if (!alternative)
		return;

	bool slow = __lock_sock_fast(ssk);
	// Only a subflow with unacknowledged or unsent data is marked; an idle one has nothing stuck
	// on it. Both values are read under the subflow's lock, so they belong together.
	if (!tcp_rtx_queue_empty(ssk) || tcp_sk(ssk)->write_seq != tcp_sk(ssk)->snd_nxt) {
		subflow->stale = 1;
		mptcp_count(sock_net(sk), MPTCP_CNT_SubflowStale);
	}
	unlock_sock_fast(ssk, slow);
}
