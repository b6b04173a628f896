// The path-manager front end shared by both managers: every connection's
// path-manager state, the events raised by the connection and its
// subflows, the ADD_ADDR and RM_ADDR signals handed to the option writer,
// and the queries routed to the manager of the connection.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
#include <uapi/errno.h>

/* ---- Address records ---- */

namespace {

// A mapped address has two zero words, then 0x0000ffff, with the IPv4 address in word 3. The words
// are kept in network order, hence the htonl on the constant.
bool pm_addr_is_v4mapped(const struct mptcp_addr_info *a)
{
	const u32 *w = (const u32 *)&a->addr6;

	return a->family == AF_INET6 && w[0] == 0 && w[1] == 0 && w[2] == htonl(0x0000ffff);
}

bool pm_addr_is_ipv4(const struct mptcp_addr_info *a) { return a->family == AF_INET || pm_addr_is_v4mapped(a); }

} // namespace

// Two records are equal when they name the same host address, even if one is plain IPv4 and the
// other its IPv4-mapped IPv6 form. The port counts only when use_port is set, and the address id
// is never compared.
bool mptcp_addresses_equal(const struct mptcp_addr_info *a, const struct mptcp_addr_info *b, bool use_port)
{
	bool equal = false;

	if (a->family == b->family) {
		if (a->family == AF_INET)
			equal = a->addr.s_addr == b->addr.s_addr;
		else
			equal = !memcmp(&a->addr6, &b->addr6, sizeof(a->addr6));
	} else if (a->family == AF_INET && pm_addr_is_v4mapped(b)) {
		// The mixed cases compare the plain IPv4 address with the last word of the mapped one. An
		// AF_INET record against an ordinary IPv6 address reaches neither branch and stays
		// unequal.
		equal = a->addr.s_addr == ((const u32 *)&b->addr6)[3];
	} else if (b->family == AF_INET && pm_addr_is_v4mapped(a)) {
		equal = ((const u32 *)&a->addr6)[3] == b->addr.s_addr;
	}
	if (equal && use_port)
		equal = a->port == b->port;
	return equal;
}

// Fills in only the family, the port and the address, so a caller that needs the other members
// defined must clear the record first, as the id and backup queries below do. A family other than
// AF_INET or AF_INET6 leaves the address bytes untouched.
void mptcp_local_address(const struct sock *sk, struct mptcp_addr_info *addr)
{
	addr->family = sk->skc_family;
	addr->port = inet_sk(sk)->inet_sport;
	if (addr->family == AF_INET)
		addr->addr.s_addr = sk->skc_rcv_saddr;
	else if (addr->family == AF_INET6)
		addr->addr6 = sk->skc_v6_rcv_saddr;
}

void mptcp_remote_address(const struct sock *sk, struct mptcp_addr_info *addr)
{
	addr->family = sk->skc_family;
	addr->port = sk->skc_dport;
	if (addr->family == AF_INET)
		addr->addr.s_addr = sk->skc_daddr;
	else if (addr->family == AF_INET6)
		addr->addr6 = sk->skc_v6_daddr;
}

// Tells whether a subflow from loc to rem could be opened for this socket. An IPv4 socket needs
// both ends to be IPv4 and an IPv6-only one needs neither to be. A dual-stack socket takes either
// kind as long as both ends agree. Mapped addresses count as IPv4 throughout.
bool mptcp_pm_addr_families_match(const struct sock *sk, const struct mptcp_addr_info *loc,
				  const struct mptcp_addr_info *rem)
{
	bool loc4 = pm_addr_is_ipv4(loc), rem4 = pm_addr_is_ipv4(rem);

	if (sk->skc_family == AF_INET)
		return loc4 && rem4;
	if (sk->skc_ipv6only)
		return !loc4 && !rem4;
	return loc4 == rem4;
}

/* ---- The namespace's limits ---- */

unsigned int mptcp_pm_get_add_addr_signal_max(const struct mptcp_sock *msk)
{
	// The limits belong to the namespace and are read without a lock, so each call may see a new
	// value. Code that needs one consistent value must keep it in a local.
	return READ_ONCE(mptcp_pm_get_pernet(sock_net((const struct sock *)msk))->add_addr_signal_max);
}

unsigned int mptcp_pm_get_add_addr_accept_max(const struct mptcp_sock *msk)
{
	return READ_ONCE(mptcp_pm_get_pernet(sock_net((const struct sock *)msk))->add_addr_accept_max);
}

unsigned int mptcp_pm_get_subflows_max(const struct mptcp_sock *msk)
{
	return READ_ONCE(mptcp_pm_get_pernet(sock_net((const struct sock *)msk))->subflows_max);
}

unsigned int mptcp_pm_get_local_addr_max(const struct mptcp_sock *msk)
{
	return READ_ONCE(mptcp_pm_get_pernet(sock_net((const struct sock *)msk))->local_addr_max);
}

/* ---- State and lifecycle ---- */

void mptcp_pm_data_reset(struct mptcp_sock *msk)
{
	// Brings the state back to that of a fresh connection, taking the manager type from the
	// namespace. The lock and the two lists are not touched here; mptcp_pm_data_init sets those
	// up.
	struct mptcp_pm_state *pm = &msk->pm;
	u8 pm_type = (u8)mptcp_net_pm_type(sock_net((struct sock *)msk));

	WRITE_ONCE(pm->pm_type, pm_type);
	pm->add_addr_signaled = 0;
	pm->add_addr_accepted = 0;
	pm->local_addr_used = 0;
	pm->subflows = 0;
	pm->rm_list_tx.nr = 0;
	pm->rm_list_rx.nr = 0;
	if (pm_type == PM_TYPE_KERNEL) {
		// Sampled once: the counters are compared with the current limits later.
		unsigned int subflows_max = mptcp_pm_get_subflows_max(msk);

		// Work is possible if local addresses may be used for subflows, or if addresses may be
		// announced. With local_addr_max 2, subflows_max 0 and add_addr_signal_max 0 this is
		// false; raising add_addr_signal_max to 1 makes it true, since announcing needs no extra
		// subflow.
		WRITE_ONCE(pm->work_pending, (mptcp_pm_get_local_addr_max(msk) && subflows_max) ||
						     mptcp_pm_get_add_addr_signal_max(msk));
		// Accepting a peer's address serves only to open a subflow to it, so a subflow limit of
		// zero turns this off too.
		WRITE_ONCE(pm->accept_addr, mptcp_pm_get_add_addr_accept_max(msk) && subflows_max);
		WRITE_ONCE(pm->accept_subflow, subflows_max != 0);
	} else {
		// These flags steer the in-kernel manager only. With them off, the event handlers below
		// that test work_pending schedule nothing for the other manager.
		WRITE_ONCE(pm->work_pending, false);
		WRITE_ONCE(pm->accept_addr, false);
		WRITE_ONCE(pm->accept_subflow, false);
	}
	WRITE_ONCE(pm->addr_signal, 0);
	WRITE_ONCE(pm->remote_deny_join_id0, false);
	pm->status = 0;
	// The ids run from 0 to MPTCP_PM_MAX_ADDR_ID inclusive, hence the + 1. A set bit means the id
	// is still available.
	bitmap_fill(pm->id_avail_bitmap, MPTCP_PM_MAX_ADDR_ID + 1);
}

void mptcp_pm_data_init(struct mptcp_sock *msk)
{
	// The lock and the list heads must be ready before any event can reach the connection, so this
	// runs once, ahead of the other functions here.
	spin_lock_init(&msk->pm.lock);
	INIT_LIST_HEAD(&msk->pm.anno_list);
	INIT_LIST_HEAD(&msk->pm.local_addr_list);
	mptcp_pm_data_reset(msk);
}

/* ---- Scheduling work ---- */

bool mptcp_pm_schedule_work(struct mptcp_sock *msk, int w)
{
	// Each kind of work has one bit in status. If it is already set, the worker has yet to handle
	// the earlier request, and false tells the caller that nothing new was queued. Callers hold
	// pm.lock, because the test and the update must not be split. The kind must be below 8, or the
	// cast to u8 would lose its bit.
	if (msk->pm.status & (1u << w))
		return false;
	msk->pm.status |= (u8)(1u << w);
	mptcp_schedule_work((struct sock *)msk);
	return true;
}

/* ---- Connection and subflow events ---- */

void mptcp_pm_new_connection(struct mptcp_sock *msk, const struct sock *ssk, int server_side)
{
	// The role is stored before the event is raised, so that whoever handles the event can already
	// read it.
	WRITE_ONCE(msk->pm.server_side, server_side != 0);
	mptcp_pm_event(PMNL_EV_CREATED, msk, ssk, GFP_ATOMIC);
}

void mptcp_pm_fully_established(struct mptcp_sock *msk, const struct sock *ssk)
{
	struct mptcp_pm_state *pm = &msk->pm;
	bool announce = false;

	// Two bits guard two different things: PM_ST_ESTABLISHED is the request to the worker, while
	// PM_ST_ALREADY_ESTABLISHED records that this function has run. The second stays set after the
	// first is handled, so a later call neither queues the work again nor repeats the event.
	spin_lock_bh(&pm->lock);
	if (READ_ONCE(pm->work_pending) &&
	    !(pm->status & ((1u << PM_ST_ESTABLISHED) | (1u << PM_ST_ALREADY_ESTABLISHED))))
		mptcp_pm_schedule_work(msk, PM_ST_ESTABLISHED);
	if (!(pm->status & (1u << PM_ST_ALREADY_ESTABLISHED))) {
		pm->status |= 1u << PM_ST_ALREADY_ESTABLISHED;
		announce = true;
	}
	spin_unlock_bh(&pm->lock);
	// Both the accept path and the option path report it: the event goes once.
	if (announce)
		mptcp_pm_event(PMNL_EV_ESTABLISHED, msk, ssk, GFP_ATOMIC);
}

// Asks for room for one more incoming subflow and, on true, has already counted it.
// mptcp_pm_subflow_check_next gives the place back when such a subflow goes away, so the two must
// stay paired.
bool mptcp_pm_allow_new_subflow(struct mptcp_sock *msk)
{
	struct mptcp_pm_state *pm = &msk->pm;
	bool ret = false;

	if (mptcp_pm_is_userspace(msk)) {
		// The in-kernel limits do not apply here: the subflow is counted and accepted as long as
		// the user-space manager is active.
		if (mptcp_pm_userspace_active(msk)) {
			spin_lock_bh(&pm->lock);
			pm->subflows++;
			spin_unlock_bh(&pm->lock);
			return true;
		}
		return false;
	}

	unsigned int subflows_max = mptcp_pm_get_subflows_max(msk);

	// A cheap test without the lock turns away subflows once the limit is reached. It is repeated
	// under the lock, since another subflow may have taken the last place in between.
	if (!READ_ONCE(pm->accept_subflow))
		return false;
	spin_lock_bh(&pm->lock);
	if (READ_ONCE(pm->accept_subflow)) {
		// With a limit of 2, the first call moves the count from 0 to 1, the second from 1 to 2
		// and clears accept_subflow, and a third is refused.
		ret = pm->subflows < subflows_max;
		if (ret && ++pm->subflows == subflows_max)
			WRITE_ONCE(pm->accept_subflow, false);
	}
	spin_unlock_bh(&pm->lock);
	return ret;
}

void mptcp_pm_subflow_established(struct mptcp_sock *msk)
{
	struct mptcp_pm_state *pm = &msk->pm;

	// The unlocked test spares the lock when there is nothing left to do; the one under the lock
	// decides.
	if (!READ_ONCE(pm->work_pending))
		return;
	spin_lock_bh(&pm->lock);
	if (READ_ONCE(pm->work_pending))
		mptcp_pm_schedule_work(msk, PM_ST_SUBFLOW_ESTABLISHED);
	spin_unlock_bh(&pm->lock);
}

void mptcp_pm_subflow_check_next(struct mptcp_sock *msk, const struct sock *ssk,
				 const struct mptcp_subflow_context *subflow)
{
	struct mptcp_pm_state *pm = &msk->pm;
	// Only joined subflows were counted by the limit, whichever side opened them. The initial
	// subflow is neither, so closing it must not lower the count.
	bool counts = subflow->request_join || subflow->mp_join;

	(void)ssk;
	if (mptcp_pm_is_userspace(msk)) {
		if (counts) {
			spin_lock_bh(&pm->lock);
			pm->subflows--;
			spin_unlock_bh(&pm->lock);
		}
		return;
	}
	if (!READ_ONCE(pm->work_pending) && !counts)
		return;
	spin_lock_bh(&pm->lock);
	if (counts) {
		pm->subflows--;
		// Accepting resumes only if the count is now below the current limit. With a limit of 2,
		// going from 2 to 1 reopens it; if the limit was lowered to 1 meanwhile, 1 is not below 1
		// and it stays closed.
		if (pm->subflows < mptcp_pm_get_subflows_max(msk))
			WRITE_ONCE(pm->accept_subflow, true);
	}
	// The next subflow may be tried now that this one is gone.
	if (mptcp_pm_nl_check_work_pending(msk))
		mptcp_pm_schedule_work(msk, PM_ST_SUBFLOW_ESTABLISHED);
	spin_unlock_bh(&pm->lock);
}

void mptcp_pm_add_addr_received(const struct sock *ssk, const struct mptcp_addr_info *addr)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_sock *msk = mptcp_sk(subflow->conn);
	struct mptcp_pm_state *pm = &msk->pm;

	// Listeners hear of every address the peer announces, including those that are dropped or
	// merely echoed below.
	mptcp_pm_event_addr_announced(ssk, addr);

	spin_lock_bh(&pm->lock);
	// The lock covers the whole choice, since announcing, scheduling and storing pm->remote all
	// work on state that the option writer and the worker share.
	if (mptcp_pm_is_userspace(msk)) {
		if (mptcp_pm_userspace_active(msk)) {
			mptcp_pm_announce_addr(msk, addr, true);
			mptcp_pm_add_addr_send_ack(msk);
		} else {
			mptcp_count(sock_net((struct sock *)msk), MPTCP_CNT_AddAddrDrop);
		}
	} else if ((addr->id == 0 && !mptcp_pm_nl_is_init_remote_addr(msk, addr)) ||
		   (addr->id && !READ_ONCE(pm->accept_addr))) {
		// Nothing will be made of it, but the peer waits for the echo.
		mptcp_pm_announce_addr(msk, addr, true);
		// The echo only sets a signal bit; the scheduled ACK is what gives it a segment to travel
		// on when no data is being sent.
		mptcp_pm_add_addr_send_ack(msk);
	} else if (mptcp_pm_schedule_work(msk, PM_ST_ADD_ADDR_RECEIVED)) {
		// There is room for one received address. It is stored only when the work was newly
		// queued; while an earlier one waits, the new one is counted as dropped and pm->remote
		// keeps the address the worker has yet to read.
		pm->remote = *addr;
	} else {
		mptcp_count(sock_net((struct sock *)msk), MPTCP_CNT_AddAddrDrop);
	}
	spin_unlock_bh(&pm->lock);
}

void mptcp_pm_add_addr_echoed(struct mptcp_sock *msk, const struct mptcp_addr_info *addr)
{
	struct mptcp_pm_state *pm = &msk->pm;

	spin_lock_bh(&pm->lock);
	// An echo matters only if it matches an address this side announced. It then restarts the
	// worker as an established subflow would, so that the next address or subflow can be tried.
	if (mptcp_pm_lookup_anno(msk, addr) && READ_ONCE(pm->work_pending))
		mptcp_pm_schedule_work(msk, PM_ST_SUBFLOW_ESTABLISHED);
	spin_unlock_bh(&pm->lock);
}

void mptcp_pm_add_addr_send_ack(struct mptcp_sock *msk)
{
	// Without a waiting ADD_ADDR or echo there is nothing for an ACK to carry. A waiting RM_ADDR
	// does not count; mptcp_pm_remove_addr asks for its own ACK. Call with pm.lock held, as
	// mptcp_pm_schedule_work needs it.
	if (!(msk->pm.addr_signal & ((1u << PM_SIG_ADD_ADDR) | (1u << PM_SIG_ADD_ADDR_ECHO))))
		return;
	mptcp_pm_schedule_work(msk, PM_ST_ADD_ADDR_SEND_ACK);
}

void mptcp_pm_rm_addr_received(struct mptcp_sock *msk, const struct mptcp_rm_list *rm_list)
{
	struct mptcp_pm_state *pm = &msk->pm;

	// The count comes with the list, so the loop is also bounded by the size of the id array. The
	// events go out before the lock is taken, even if the list is then dropped because an earlier
	// one is still waiting.
	for (u8 i = 0; i < rm_list->nr && i < MPTCP_RM_IDS_MAX; i++)
		mptcp_pm_event_addr_removed(msk, rm_list->ids[i]);

	spin_lock_bh(&pm->lock);
	if (mptcp_pm_schedule_work(msk, PM_ST_RM_ADDR_RECEIVED))
		pm->rm_list_rx = *rm_list;
	else
		mptcp_count(sock_net((struct sock *)msk), MPTCP_CNT_RmAddrDrop);
	spin_unlock_bh(&pm->lock);
}

void mptcp_pm_mp_prio_received(struct sock *ssk, u8 bkup)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_sock *msk = mptcp_sk(subflow->conn);

	if (subflow->backup != bkup)
		subflow->backup = bkup;
	// The event is raised even when the priority did not change.
	mptcp_pm_event(PMNL_EV_SUB_PRIORITY, msk, ssk, GFP_ATOMIC);
}

void mptcp_pm_mp_fail_received(struct sock *ssk, u64 fail_seq)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_sock *msk = mptcp_sk(subflow->conn);

	(void)fail_seq;
	// The fallback lock makes the check and the ban on further subflows one step: a connection
	// that falls back to a single stream must not gain a subflow in between. If fallback is no
	// longer allowed, the MP_FAIL is ignored.
	spin_lock_bh(&msk->fallback_lock);
	if (!msk->allow_infinite_fallback) {
		spin_unlock_bh(&msk->fallback_lock);
		return;
	}
	msk->allow_subflows = false;
	spin_unlock_bh(&msk->fallback_lock);

	// A nonzero fail_tout means this side has sent an MP_FAIL and is waiting for the reply.
	// Clearing it ends the wait, and no second answer is sent, so the two peers do not keep
	// answering each other.
	if (!subflow->fail_tout) {
		// The peer spoke first: answer with MP_FAIL and the infinite mapping now.
		subflow->send_mp_fail = 1;
		subflow->send_infinite_map = 1;
		tcp_send_ack(ssk);
	} else {
		// This is the answer to ours.
		WRITE_ONCE(subflow->fail_tout, 0);
	}
}

void mptcp_pm_subflow_chk_stale(struct mptcp_sock *msk, struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	// Compares the time of the last receive with the one saved at the previous check. The first
	// call only takes the sample; the second with the same time raises the count to 2 and asks the
	// manager to judge. Any change resets the count, and the call after that samples anew.
	u32 rcv_tstamp = READ_ONCE(tcp_sk(ssk)->rcv_tstamp);

	if (!subflow->stale_count) {
		subflow->stale_rcv_tstamp = rcv_tstamp;
		subflow->stale_count = 1;
	} else if (subflow->stale_rcv_tstamp == rcv_tstamp) {
		// The count stops at 255 so that it cannot wrap to 0, which would read as no sample taken.
		if (subflow->stale_count < 255)
			subflow->stale_count++;
		mptcp_pm_nl_subflow_chk_stale(msk, ssk);
	} else {
		// Progress: the subflow is usable again.
		subflow->stale_count = 0;
		subflow->stale = 0;
	}
}

/* ---- Signals to the peer ---- */

int mptcp_pm_announce_addr(struct mptcp_sock *msk, const struct mptcp_addr_info *addr, bool echo)
{
	// Leaves one address for the option writer to pick up in mptcp_pm_add_addr_signal. Echoes and
	// own announcements have separate slots, pm->remote and pm->local, so one of each can wait
	// together. A second of the same kind gets -EINVAL and the waiting one is kept. Call with
	// pm.lock held.
	struct mptcp_pm_state *pm = &msk->pm;
	u8 signal = READ_ONCE(pm->addr_signal);

	if (echo) {
		if (signal & (1u << PM_SIG_ADD_ADDR_ECHO)) {
			mptcp_count(sock_net((struct sock *)msk), MPTCP_CNT_EchoAddTxDrop);
			return -EINVAL;
		}
		pm->remote = *addr;
		signal |= 1u << PM_SIG_ADD_ADDR_ECHO;
	} else {
		if (signal & (1u << PM_SIG_ADD_ADDR)) {
			mptcp_count(sock_net((struct sock *)msk), MPTCP_CNT_AddAddrTxDrop);
			return -EINVAL;
		}
		pm->local = *addr;
		signal |= 1u << PM_SIG_ADD_ADDR;
	}
	// The bit is published after the address is stored, so that whoever sees the bit finds the
	// record filled in.
	WRITE_ONCE(pm->addr_signal, signal);
	return 0;
}

int mptcp_pm_remove_addr(struct mptcp_sock *msk, const struct mptcp_rm_list *rm_list)
{
	struct mptcp_pm_state *pm = &msk->pm;

	// A removal is refused while any signal waits, an ADD_ADDR or echo included, and all its ids
	// are counted as dropped. That is why the bit can be stored below without merging it with
	// older ones.
	if (READ_ONCE(pm->addr_signal)) {
		mptcp_count_add(sock_net((struct sock *)msk), MPTCP_CNT_RmAddrTxDrop, rm_list->nr);
		return -EINVAL;
	}
	pm->rm_list_tx = *rm_list;
	WRITE_ONCE(pm->addr_signal, 1u << PM_SIG_RM_ADDR);
	mptcp_pm_nl_addr_send_ack(msk);
	return 0;
}

// The option bytes an ADD_ADDR of addr takes.
static unsigned int mptcp_add_addr_len(const struct mptcp_addr_info *addr, bool echo)
{
	// The size follows the family as stored, so a mapped address takes the IPv6 length. An echo is
	// 8 bytes shorter than an announcement, and a port adds its own length plus 2.
	unsigned int len = addr->family == AF_INET6 ? TCPOLEN_MPTCP_ADD_ADDR6_BASE : TCPOLEN_MPTCP_ADD_ADDR_BASE;

	if (!echo)
		len += 8;
	if (addr->port)
		len += TCPOLEN_MPTCP_PORT_LEN + 2;
	return len;
}

bool mptcp_pm_add_addr_signal(struct mptcp_sock *msk, const struct sk_buff *skb, unsigned int opt_size,
			      unsigned int remaining, struct mptcp_addr_info *addr, bool *echo, bool *drop_other_suboptions)
{
	struct mptcp_pm_state *pm = &msk->pm;
	bool ret = false;

	spin_lock_bh(&pm->lock);
	u8 signal = pm->addr_signal;
	// Returns true only when an address was handed over, and its bit is then cleared so that it is
	// sent once. If the space is too small the bit stays, and a later segment gets another try.
	if (!(signal & ((1u << PM_SIG_ADD_ADDR) | (1u << PM_SIG_ADD_ADDR_ECHO))))
		goto out;
	// A pure ACK gives the whole option space to the address.
	if (skb && skb->truesize == 2) {
		// The options already placed are to be dropped, so their opt_size bytes become free again
		// for this one.
		remaining += opt_size;
		*drop_other_suboptions = true;
	}
	*echo = signal & (1u << PM_SIG_ADD_ADDR_ECHO);
	{
		// An echo goes before an own announcement. If both wait, this call takes the echo and
		// leaves the other bit for a later segment.
		const struct mptcp_addr_info *cand = *echo ? &pm->remote : &pm->local;

		if (remaining < mptcp_add_addr_len(cand, *echo))
			goto out;
		*addr = *cand;
	}
	signal &= (u8) ~(1u << (*echo ? PM_SIG_ADD_ADDR_ECHO : PM_SIG_ADD_ADDR));
	WRITE_ONCE(pm->addr_signal, signal);
	ret = true;
out:
	spin_unlock_bh(&pm->lock);
	return ret;
}

bool mptcp_pm_rm_addr_signal(struct mptcp_sock *msk, unsigned int remaining, struct mptcp_rm_list *rm_list)
{
	struct mptcp_pm_state *pm = &msk->pm;
	bool ret = false;

	spin_lock_bh(&pm->lock);
	if (!(pm->addr_signal & (1u << PM_SIG_RM_ADDR)))
		goto out;
	if (pm->rm_list_tx.nr == 0 || pm->rm_list_tx.nr > MPTCP_RM_IDS_MAX) {
		// Nothing sensible to send: the request is dropped.
		WRITE_ONCE(pm->addr_signal, pm->addr_signal & (u8) ~(1u << PM_SIG_RM_ADDR));
		goto out;
	}
	// The base length covers no id; the first adds 1 byte and the rest are rounded up to a
	// multiple of 4. One id needs base + 1, two to five need base + 5, and six need base + 9. If
	// that does not fit, the signal stays set for a later segment.
	if (remaining < TCPOLEN_MPTCP_RM_ADDR_BASE + ((pm->rm_list_tx.nr - 1u + 3u) & ~3u) + 1u)
		goto out;
	*rm_list = pm->rm_list_tx;
	WRITE_ONCE(pm->addr_signal, pm->addr_signal & (u8) ~(1u << PM_SIG_RM_ADDR));
	ret = true;
out:
	spin_unlock_bh(&pm->lock);
	return ret;
}

/* ---- Queries routed to the manager ---- */

int mptcp_pm_addr_local_id(struct mptcp_sock *msk, const struct mptcp_addr_info *local)
{
	struct mptcp_addr_info msk_local = {}, skc_local = *local;

	// This check must come before the address of msk is read below.
	if (WARN_ON_ONCE(!msk))
		return -1;
	mptcp_local_address((const struct sock *)msk, &msk_local);
	// Id 0 stands for the address the connection itself uses, so it is answered here without
	// asking a manager. The port is ignored, since a subflow from the same address may use another
	// one.
	if (mptcp_addresses_equal(&msk_local, &skc_local, false))
		return 0;
	if (mptcp_pm_is_userspace(msk))
		return mptcp_userspace_pm_get_local_id(msk, &skc_local);
	return mptcp_pm_nl_get_local_id(msk, &skc_local);
}

int mptcp_pm_get_local_id(struct mptcp_sock *msk, const struct sock *skc)
{
	struct mptcp_addr_info skc_local = {};

	mptcp_local_address(skc, &skc_local);
	return mptcp_pm_addr_local_id(msk, &skc_local);
}

bool mptcp_pm_addr_is_backup(struct mptcp_sock *msk, const struct mptcp_addr_info *local)
{
	// The manager is given a copy, so the caller's record stays as it was.
	struct mptcp_addr_info skc_local = *local;

	if (mptcp_pm_is_userspace(msk))
		return mptcp_userspace_pm_is_backup(msk, &skc_local);
	return mptcp_pm_nl_is_backup(msk, &skc_local);
}

bool mptcp_pm_is_backup(struct mptcp_sock *msk, const struct sock *skc)
{
	struct mptcp_addr_info skc_local = {};

	mptcp_local_address(skc, &skc_local);
	return mptcp_pm_addr_is_backup(msk, &skc_local);
}

int mptcp_pm_get_flags_and_ifindex_by_id(struct mptcp_sock *msk, unsigned int id, u8 *flags, int *ifindex)
{
	*flags = 0;
	*ifindex = 0;
	// Both outputs were zeroed first, so a caller finds defined values even when the manager does
	// not know the id.
	if (mptcp_pm_is_userspace(msk))
		return mptcp_userspace_pm_get_flags_and_ifindex_by_id(msk, id, flags, ifindex);
	return mptcp_pm_nl_get_flags_and_ifindex_by_id(msk, id, flags, ifindex);
}

int mptcp_pm_set_flags(struct net_namespace *net, const struct nlattr *token, struct mptcp_pm_endpoint *loc,
		       struct mptcp_addr_info *rem, u8 bkup)
{
	// A token names a connection of the user-space manager.
	if (token)
		return mptcp_userspace_pm_set_flags(net, token, loc, rem, bkup);
	// Without a token the change concerns an endpoint of the namespace rather than one connection,
	// so rem is not used.
	return mptcp_pm_nl_set_flags(net, loc, bkup);
}
