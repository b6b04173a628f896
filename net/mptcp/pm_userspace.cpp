// The user-space path manager: a daemon names a connection by its token
// and tells the kernel which addresses to announce or withdraw and which
// subflows to open or close. The connection keeps the local addresses the
// daemon used, charged to its option memory, so that ids stay stable.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/bitmap.h>
#include <zelvo/string.h>
#include <zelvo/netlink.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <uapi/errno.h>

namespace {

struct sock *pm_msk_sk(struct mptcp_sock *msk) { return (struct sock *)msk; }

// The size must equal the one mptcp_userspace_pm_append charged, so that the option memory
// balances. The record must already be off the shared list, since nothing is unlinked here.
void pm_free_entry(struct mptcp_sock *msk, struct mptcp_pm_endpoint *e)
{
	sock_kfree_s(pm_msk_sk(msk), e, sizeof(*e));
}

// The record whose address equals addr (ports not compared), or null; the lock is held.
struct mptcp_pm_endpoint *pm_lookup_addr(struct mptcp_sock *msk, const struct mptcp_addr_info *addr)
{
	struct mptcp_pm_endpoint *e;

	list_for_each_entry (e, &msk->pm.local_addr_list, list)
		if (mptcp_addresses_equal(&e->addr, addr, false))
			return e;
	return nullptr;
}

struct mptcp_pm_endpoint *pm_lookup_id(struct mptcp_sock *msk, unsigned int id)
{
	struct mptcp_pm_endpoint *e;

	list_for_each_entry (e, &msk->pm.local_addr_list, list)
		if (e->addr.id == id)
			return e;
	return nullptr;
}

} // namespace

/* ---- The local address list ---- */

int mptcp_userspace_pm_append(struct mptcp_sock *msk, struct mptcp_pm_endpoint *entry, bool needs_id)
{
	// The result is the id under which the address is stored, or a negative error. One walk under
	// the lock settles it: a record agreeing in address and id is reused, one agreeing in just one
	// of the two ends the call with -EINVAL, and without either a copy of entry is appended. The
	// bitmap marks the ids met on the way.
	DECLARE_BITMAP(id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
	struct mptcp_pm_endpoint *e;
	int ret = -EINVAL;

	bitmap_zero(id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
	spin_lock_bh(&msk->pm.lock);
	list_for_each_entry (e, &msk->pm.local_addr_list, list) {
		// Ports count here, unlike in pm_lookup_addr, so one IP address with two ports makes two
		// records, which need different ids.
		bool addr_match = mptcp_addresses_equal(&e->addr, &entry->addr, true);

		// This must come before id_match is worked out. With address A stored under id 5, an entry
		// A with id 0 takes over the 5 and matches fully; without needs_id the same entry fails
		// with -EINVAL.
		if (addr_match && entry->addr.id == 0 && needs_id)
			entry->addr.id = e->addr.id;
		bool id_match = e->addr.id == entry->addr.id;
		if (addr_match && id_match) {
			ret = e->addr.id;
			goto out;
		}
		if (addr_match || id_match)
			goto out;
		__set_bit(e->addr.id, id_bitmap);
	}

	{
		unsigned int id = entry->addr.id;

		if (!id && needs_id) {
			// The search starts at bit 1, so id 0 is not handed out automatically. With ids 1, 2
			// and 4 in use it gives 3; with none free it gives the bitmap size.
			id = (unsigned int)find_next_zero_bit(id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1, 1);
			// Every id taken: an id of 256 would wrap to 0 in the record.
			if (id > MPTCP_PM_MAX_ADDR_ID)
				goto out;
		}
		// The allocation must not sleep under the spin lock, hence GFP_ATOMIC. Holding the lock
		// from the walk to the insertion keeps another caller from taking the same id or address
		// in between.
		e = (struct mptcp_pm_endpoint *)sock_kmalloc(pm_msk_sk(msk), sizeof(*e), GFP_ATOMIC);
		if (!e) {
			ret = -ENOMEM;
			goto out;
		}
		*e = *entry;
		e->lsk = nullptr;
		e->addr.id = (u8)id;
		list_add_tail(&e->list, &msk->pm.local_addr_list);
		msk->pm.local_addr_used++;
		ret = (int)id;
	}
out:
	spin_unlock_bh(&msk->pm.lock);
	return ret;
}

// The caller holds pm.lock. Ports are ignored, so of several records with one IP address the one
// added first goes. An address without a record is no error.
void mptcp_userspace_pm_delete(struct mptcp_sock *msk, const struct mptcp_addr_info *addr)
{
	struct mptcp_pm_endpoint *e = pm_lookup_addr(msk, addr);

	if (!e)
		return;
	list_del(&e->list);
	pm_free_entry(msk, e);
	msk->pm.local_addr_used--;
}

void mptcp_userspace_pm_free_list(struct mptcp_sock *msk)
{
	// The records move to a private list under pm.lock and are freed after it is dropped, which
	// keeps the locked part short. The splice leaves the shared list empty and usable, so a second
	// call finds nothing to free.
	struct mptcp_pm_endpoint *e, *tmp;
	LIST_HEAD(free_list);

	if (!mptcp_pm_is_userspace(msk))
		return;
	spin_lock_bh(&msk->pm.lock);
	list_splice_init(&msk->pm.local_addr_list, &free_list);
	spin_unlock_bh(&msk->pm.lock);
	list_for_each_entry_safe (e, tmp, &free_list, list)
		pm_free_entry(msk, e);
}

/* ---- Queries from the core ---- */

int mptcp_userspace_pm_get_local_id(struct mptcp_sock *msk, const struct mptcp_addr_info *addr)
{
	// A stored address gives its id at once. Otherwise an implicit record is appended with id 0
	// and needs_id set, which makes mptcp_userspace_pm_append choose an id; its negative error is
	// passed on.
	struct mptcp_pm_endpoint *e, entry = {};
	int id = -1;

	// The lock is dropped before the append, which takes it itself. If another caller stores the
	// same address and port in between, the append finds that record and returns its id.
	spin_lock_bh(&msk->pm.lock);
	e = pm_lookup_addr(msk, addr);
	if (e)
		id = e->addr.id;
	spin_unlock_bh(&msk->pm.lock);
	if (id >= 0)
		return id;

	entry.addr = *addr;
	entry.addr.id = 0;
	entry.flags = ENDP_FLAG_IMPLICIT;
	// The connection's own port is implied by the address.
	if (entry.addr.port == inet_sk(pm_msk_sk(msk))->inet_sport)
		entry.addr.port = 0;
	return mptcp_userspace_pm_append(msk, &entry, true);
}

bool mptcp_userspace_pm_is_backup(struct mptcp_sock *msk, const struct mptcp_addr_info *addr)
{
	struct mptcp_pm_endpoint *e;
	bool backup = false;

	spin_lock_bh(&msk->pm.lock);
	e = pm_lookup_addr(msk, addr);
	if (e)
		backup = e->flags & ENDP_FLAG_BACKUP;
	spin_unlock_bh(&msk->pm.lock);
	return backup;
}

int mptcp_userspace_pm_get_flags_and_ifindex_by_id(struct mptcp_sock *msk, unsigned int id, u8 *flags, int *ifindex)
{
	// The result is 0 even when no record has the id, and flags and ifindex then keep their old
	// contents, so the caller must set both beforehand.
	struct mptcp_pm_endpoint *e;

	spin_lock_bh(&msk->pm.lock);
	e = pm_lookup_id(msk, id);
	if (e) {
		*flags = e->flags;
		*ifindex = e->ifindex;
	}
	spin_unlock_bh(&msk->pm.lock);
	return 0;
}

int mptcp_userspace_pm_set_flags(struct net_namespace *net, const struct nlattr *token, struct mptcp_pm_endpoint *loc,
				 struct mptcp_addr_info *rem, u8 bkup)
{
	// The backup flag is changed on each record with the local address, whatever its port, and the
	// change is then signalled to the peer. The flags stay changed even if the signalling fails.
	// The lookup's reference is dropped at out.
	struct mptcp_sock *msk = mptcp_token_get_sock(net, nla_get_u32(token));
	struct mptcp_pm_endpoint *e;
	struct sock *sk;
	int ret = -EINVAL;

	if (!msk)
		return -EINVAL;
	sk = pm_msk_sk(msk);
	if (!mptcp_pm_is_userspace(msk) || loc->addr.family == AF_UNSPEC || rem->family == AF_UNSPEC)
		goto out;

	spin_lock_bh(&msk->pm.lock);
	list_for_each_entry (e, &msk->pm.local_addr_list, list) {
		if (!mptcp_addresses_equal(&e->addr, &loc->addr, false))
			continue;
		if (bkup)
			e->flags |= ENDP_FLAG_BACKUP;
		else
			e->flags &= (u8)~ENDP_FLAG_BACKUP;
	}
	spin_unlock_bh(&msk->pm.lock);

	// lock_sock may sleep, so pm.lock has to be released before it.
	lock_sock(sk);
	ret = mptcp_pm_nl_mp_prio_send_ack(msk, &loc->addr, rem, bkup);
	release_sock(sk);
out:
	sock_put(sk);
	return ret;
}

/* ---- Commands ---- */

namespace {

// Each listed attribute present (0 ends the list early).
bool pm_has_attrs(struct genl_info *info, int a, int b, int c = PMNL_A_UNSPEC)
{
	const int types[] = {a, b, c};

	for (int t : types) {
		if (t != PMNL_A_UNSPEC && !info->attrs[t]) {
			nl_set_err_msg(info->extack, "missing required inputs");
			return false;
		}
	}
	return true;
}

// The connection a command names, with a reference, or null with the message set.
struct mptcp_sock *pm_userspace_get_sock(struct genl_info *info)
{
	// The token is read without a null test, so pm_has_attrs must have checked it first.
	struct nlattr *token = info->attrs[PMNL_A_TOKEN];
	struct mptcp_sock *msk = mptcp_token_get_sock(genl_request_net(info), nla_get_u32(token));

	if (!msk) {
		nl_set_err_msg_attr(info->extack, token, nullptr, "invalid token");
		return nullptr;
	}
	if (!mptcp_pm_is_userspace(msk)) {
		nl_set_err_msg(info->extack, "invalid request; userspace PM not selected");
		sock_put(pm_msk_sk(msk));
		return nullptr;
	}
	return msk;
}

// The mapped form is 80 zero bits, 16 one bits and then the IPv4 address, which is not looked at
// here.
bool pm_addr_v4mapped(const struct in6_addr *a)
{
	const u32 *w = (const u32 *)a;

	return w[0] == 0 && w[1] == 0 && w[2] == htonl(0x0000ffff);
}

void pm_addr_to_v4mapped(struct mptcp_addr_info *a)
{
	// The IPv4 word is saved before the first write, because the IPv6 form may share its storage.
	// It stays in network byte order, so it needs no conversion.
	u32 v4 = a->addr.s_addr;
	u32 *w = (u32 *)&a->addr6;

	w[0] = 0;
	w[1] = 0;
	w[2] = htonl(0x0000ffff);
	w[3] = v4;
	a->family = AF_INET6;
}

// Both addresses of a subflow command; the messages name which one failed.
int pm_parse_pair(struct genl_info *info, struct mptcp_addr_info *loc, struct mptcp_addr_info *rem)
{
	struct nlattr *laddr = info->attrs[PMNL_A_ADDR], *raddr = info->attrs[PMNL_A_ADDR_REMOTE];
	int err;

	err = mptcp_pm_parse_addr(laddr, info, loc);
	if (err < 0) {
		nl_set_err_msg_attr(info->extack, laddr, nullptr, "error parsing local addr");
		return err;
	}
	err = mptcp_pm_parse_addr(raddr, info, rem);
	if (err < 0) {
		nl_set_err_msg_attr(info->extack, raddr, nullptr, "error parsing remote addr");
		return err;
	}
	return 0;
}

// The subflow from loc to rem with exactly those addresses and ports.
struct sock *pm_find_ssk(struct mptcp_sock *msk, const struct mptcp_addr_info *loc, const struct mptcp_addr_info *rem)
{
	// The caller holds the socket lock, which keeps the result valid, as no reference is taken.
	// Both addresses must be of one family, since only that of loc is compared.
	struct mptcp_subflow_context *subflow;

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;

		if (ssk->skc_family != loc->family)
			continue;
		if (loc->family == AF_INET) {
			if (inet_sk(ssk)->inet_saddr != loc->addr.s_addr || ssk->skc_daddr != rem->addr.s_addr)
				continue;
		} else {
			if (memcmp(&ssk->skc_v6_rcv_saddr, &loc->addr6, 16) ||
			    memcmp(&ssk->skc_v6_daddr, &rem->addr6, 16))
				continue;
		}
		if (inet_sk(ssk)->inet_sport == loc->port && ssk->skc_dport == rem->port)
			return ssk;
	}
	return nullptr;
}

} // namespace

// The address is first stored, or matched with a record of the same address, port and id, and then
// announced under both locks. Repeating the command therefore works: the append finds the full
// match. Once the connection is found, each way out passes through out, where its reference is
// dropped.
int mptcp_userspace_pm_announce(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr *addr = info->attrs[PMNL_A_ADDR];
	struct mptcp_pm_endpoint entry;
	struct mptcp_sock *msk;
	struct sock *sk;
	bool fresh;
	int err;

	(void)skb;
	if (!pm_has_attrs(info, PMNL_A_TOKEN, PMNL_A_ADDR))
		return -EINVAL;
	msk = pm_userspace_get_sock(info);
	if (!msk)
		return -EINVAL;
	sk = pm_msk_sk(msk);

	err = mptcp_pm_parse_entry(addr, info, true, &entry);
	if (err < 0) {
		nl_set_err_msg_attr(info->extack, addr, nullptr, "error parsing local address");
		goto out;
	}
	// The daemon has to choose the id itself: the append below runs without needs_id, and 0 stands
	// for the initial subflow's address.
	if (entry.addr.id == 0 || !(entry.flags & ENDP_FLAG_SIGNAL)) {
		nl_set_err_msg(info->extack, "invalid addr id or flags");
		err = -EINVAL;
		goto out;
	}
	err = mptcp_userspace_pm_append(msk, &entry, false);
	if (err < 0) {
		nl_set_err_msg(info->extack, "did not match address and id");
		goto out;
	}

	// The socket lock comes first because it may sleep, which is not allowed under pm.lock. The
	// remove and destroy commands nest the two in the same order.
	lock_sock(sk);
	spin_lock_bh(&msk->pm.lock);
	// Announcing an address again sends it again, but counts no new address.
	fresh = !mptcp_pm_lookup_anno(msk, &entry.addr);
	if (mptcp_pm_alloc_anno(msk, &entry.addr)) {
		if (fresh)
			msk->pm.add_addr_signaled++;
		mptcp_pm_announce_addr(msk, &entry.addr, false);
		mptcp_pm_nl_addr_send_ack(msk);
	}
	spin_unlock_bh(&msk->pm.lock);
	release_sock(sk);
	err = 0;
out:
	sock_put(sk);
	return err;
}

// Id 0 needs no record in the list: it is accepted when a subflow uses local id 0, and a list with
// that one id is withdrawn. Another id must have a record, which is unlinked, handed to
// mptcp_pm_remove_addrs and then freed.
int mptcp_userspace_pm_remove(struct sk_buff *skb, struct genl_info *info)
{
	struct mptcp_pm_endpoint *match, *e, *tmp;
	struct mptcp_sock *msk;
	LIST_HEAD(free_list);
	struct sock *sk;
	int err = 0;
	u8 id;

	(void)skb;
	if (!pm_has_attrs(info, PMNL_A_TOKEN, PMNL_A_LOC_ID))
		return -EINVAL;
	id = nla_get_u8(info->attrs[PMNL_A_LOC_ID]);
	msk = pm_userspace_get_sock(info);
	if (!msk)
		return -EINVAL;
	sk = pm_msk_sk(msk);

	lock_sock(sk);
	if (id == 0) {
		struct mptcp_subflow_context *subflow;
		bool found = false;

		list_for_each_entry (subflow, &msk->conn_list, node) {
			if (subflow->local_id == 0) {
				found = true;
				break;
			}
		}
		if (!found) {
			nl_set_err_msg(info->extack, "address with id 0 not found");
			err = -EINVAL;
		} else {
			struct mptcp_rm_list list = {{0}, 1};

			spin_lock_bh(&msk->pm.lock);
			mptcp_pm_remove_addr(msk, &list);
			spin_unlock_bh(&msk->pm.lock);
		}
		release_sock(sk);
		goto out;
	}

	spin_lock_bh(&msk->pm.lock);
	match = pm_lookup_id(msk, id);
	if (!match) {
		spin_unlock_bh(&msk->pm.lock);
		release_sock(sk);
		nl_set_err_msg(info->extack, "address with specified id not found");
		err = -EINVAL;
		goto out;
	}
	// On the private list the record is out of reach of lookups, so it can be used without
	// pm.lock. It is freed last because mptcp_pm_remove_addrs still works on it.
	list_move(&match->list, &free_list);
	spin_unlock_bh(&msk->pm.lock);
	mptcp_pm_remove_addrs(msk, &free_list);
	release_sock(sk);

	list_for_each_entry_safe (e, tmp, &free_list, list)
		pm_free_entry(msk, e);
out:
	sock_put(sk);
	return err;
}

// The pair is parsed and the families are checked before anything is stored, so a malformed
// request changes nothing. The append may not choose an id, so the one from the parsed address is
// used as it is.
int mptcp_userspace_pm_subflow_create(struct sk_buff *skb, struct genl_info *info)
{
	struct mptcp_pm_endpoint entry = {};
	struct mptcp_addr_info rem;
	struct mptcp_sock *msk;
	struct sock *sk;
	int err;

	(void)skb;
	if (!pm_has_attrs(info, PMNL_A_TOKEN, PMNL_A_ADDR, PMNL_A_ADDR_REMOTE))
		return -EINVAL;
	msk = pm_userspace_get_sock(info);
	if (!msk)
		return -EINVAL;
	sk = pm_msk_sk(msk);

	err = pm_parse_pair(info, &entry.addr, &rem);
	if (err < 0)
		goto out;
	if (!mptcp_pm_addr_families_match(sk, &entry.addr, &rem)) {
		nl_set_err_msg(info->extack, "families mismatch");
		err = -EINVAL;
		goto out;
	}
	err = mptcp_userspace_pm_append(msk, &entry, false);
	if (err < 0) {
		nl_set_err_msg(info->extack, "did not match address and id");
		goto out;
	}

	// Counted before the connect, which gives the count back itself when it fails.
	spin_lock_bh(&msk->pm.lock);
	msk->pm.subflows++;
	spin_unlock_bh(&msk->pm.lock);

	lock_sock(sk);
	err = mptcp_subflow_join_connect(sk, &entry.addr, &rem);
	release_sock(sk);

	if (err) {
		spin_lock_bh(&msk->pm.lock);
		mptcp_userspace_pm_delete(msk, &entry.addr);
		spin_unlock_bh(&msk->pm.lock);
	}
out:
	sock_put(sk);
	return err;
}

// The pair must name one subflow exactly, so both ports are required. The socket lock is held from
// the search until the subflow is closed, which keeps ssk valid. Without a match the result is
// -ESRCH and the address list stays as it was.
int mptcp_userspace_pm_subflow_destroy(struct sk_buff *skb, struct genl_info *info)
{
	struct mptcp_addr_info loc, rem;
	struct mptcp_sock *msk;
	struct sock *sk, *ssk;
	int err;

	(void)skb;
	if (!pm_has_attrs(info, PMNL_A_TOKEN, PMNL_A_ADDR, PMNL_A_ADDR_REMOTE))
		return -EINVAL;
	msk = pm_userspace_get_sock(info);
	if (!msk)
		return -EINVAL;
	sk = pm_msk_sk(msk);

	err = pm_parse_pair(info, &loc, &rem);
	if (err < 0)
		goto out;
	// An IPv4 address against an IPv4-mapped one: both in IPv6 notation.
	if (loc.family == AF_INET && pm_addr_v4mapped(&rem.addr6))
		pm_addr_to_v4mapped(&loc);
	if (rem.family == AF_INET && pm_addr_v4mapped(&loc.addr6))
		pm_addr_to_v4mapped(&rem);
	if (loc.family != rem.family) {
		nl_set_err_msg(info->extack, "address families do not match");
		err = -EINVAL;
		goto out;
	}
	if (!loc.port || !rem.port) {
		nl_set_err_msg(info->extack, "missing local or remote port");
		err = -EINVAL;
		goto out;
	}

	lock_sock(sk);
	ssk = pm_find_ssk(msk, &loc, &rem);
	if (!ssk) {
		release_sock(sk);
		err = -ESRCH;
		goto out;
	}
	spin_lock_bh(&msk->pm.lock);
	mptcp_userspace_pm_delete(msk, &loc);
	spin_unlock_bh(&msk->pm.lock);
	mptcp_subflow_shutdown(sk, ssk, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);
	mptcp_close_ssk(sk, ssk, mptcp_subflow_ctx(ssk));
	mptcp_count(sock_net(sk), MPTCP_CNT_RmSubflow);
	release_sock(sk);
	err = 0;
out:
	sock_put(sk);
	return err;
}
