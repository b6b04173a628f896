/*
 * Port-sharing groups. A group's array holds the active members at the
 * bottom and the closed listeners kept for request migration at the top.
 * Every change happens under reuseport_lock with bottom halves off; the
 * softirq lookups read num_socks once and rely on the barrier between
 * writing a slot and counting it. A grown array replaces the old one in
 * every member before the old one goes after a grace period.
 */
#include <net/sock_reuseport.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/skbuff.h>
#include <zelvo/err.h>
#include <zelvo/module.h>
#include <zelvo/timekeeping.h>
#include <zelvo/percpu.h>

// Transport protocol numbers, as IP headers carry them.
static constexpr u16 PROTO_TCP = 6;

// One lock serves all groups, since adding or resurrecting a sock can change two groups in one
// step.
DEFINE_SPINLOCK(reuseport_lock);
static DEFINE_IDA(reuseport_ida);

// For holders of reuseport_lock; the constant condition means that nothing checks this. The
// pointer may change as soon as the lock is dropped.
static struct sock_reuseport *reuseport_of(const struct sock *sk)
{
	return rcu_dereference_protected(sk->sk_reuseport_cb, 1);
}

static bool reuseport_has_closed(const struct sock_reuseport *reuse) { return reuse->num_closed_socks != 0; }

static int reuseport_total(const struct sock_reuseport *reuse) { return reuse->num_socks + reuse->num_closed_socks; }

// The group's incoming_cpu counts members, active or closed, whose own value is not negative.
// While it is zero, reuseport_select_sock_by_hash skips the CPU comparison. An add needs its
// matching put on detach, or the count drifts.
static void reuseport_get_incoming_cpu(struct sock *sk, struct sock_reuseport *reuse)
{
	if (sk->skc_incoming_cpu >= 0)
		reuse->incoming_cpu++;
}

static void reuseport_put_incoming_cpu(struct sock *sk, struct sock_reuseport *reuse)
{
	if (sk->skc_incoming_cpu >= 0)
		reuse->incoming_cpu--;
}

void reuseport_update_incoming_cpu(struct sock *sk, int val)
{
	struct sock_reuseport *reuse = rcu_access_pointer(sk->sk_reuseport_cb);

	if (!reuse) {
		WRITE_ONCE(sk->skc_incoming_cpu, val);
		return;
	}
	spin_lock_bh(&reuseport_lock);
	// The old value is read and replaced under the lock because adding and detaching count a sock
	// by its current value; a change in between would unbalance the count.
	int old = sk->skc_incoming_cpu;
	WRITE_ONCE(sk->skc_incoming_cpu, val);
	// Growing may have dropped the sock from its group meanwhile.
	reuse = reuseport_of(sk);
	if (reuse) {
		// Only crossing zero matters: -1 to 3 adds one, 3 to 5 changes nothing, 5 to -1 takes one
		// off.
		if (old < 0 && val >= 0)
			reuse->incoming_cpu++;
		else if (old >= 0 && val < 0)
			reuse->incoming_cpu--;
	}
	spin_unlock_bh(&reuseport_lock);
}

// Needs a free slot below the closed part, which the caller ensures. Setting sk_reuseport_cb is
// left to the caller too.
static void __reuseport_add_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	reuse->socks[reuse->num_socks] = sk;
	// Readers that see the new count must see the slot.
	smp_wmb();
	reuse->num_socks++;
	reuseport_get_incoming_cpu(sk, reuse);
}

static bool __reuseport_detach_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	int i;

	for (i = 0; i < reuse->num_socks; i++)
		if (reuse->socks[i] == sk)
			break;
	if (i == reuse->num_socks)
		return false;
	// The last member fills the hole, so order is not kept: removing B from A B C D leaves A D C.
	// The vacated slot keeps its pointer, which a reader with the former count may still follow.
	reuse->socks[i] = reuse->socks[reuse->num_socks - 1];
	reuse->num_socks--;
	reuseport_put_incoming_cpu(sk, reuse);
	return true;
}

static void __reuseport_add_closed_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	// The closed part grows downwards from the end: with max_socks 128 and 2 closed socks, the
	// next one goes to slot 125.
	reuse->socks[reuse->max_socks - reuse->num_closed_socks - 1] = sk;
	// The closed part is read by migration only, under the same ordering.
	WRITE_ONCE(reuse->num_closed_socks, reuse->num_closed_socks + 1);
	reuseport_get_incoming_cpu(sk, reuse);
}

static bool __reuseport_detach_closed_sock(struct sock *sk, struct sock_reuseport *reuse)
{
	int lowest = reuse->max_socks - reuse->num_closed_socks, i;

	for (i = lowest; i < reuse->max_socks; i++)
		if (reuse->socks[i] == sk)
			break;
	if (i == reuse->max_socks)
		return false;
	// The part shrinks at its lower edge, so the sock there moves into the hole. With 128 slots
	// and 3 closed socks, that edge is slot 125.
	reuse->socks[i] = reuse->socks[lowest];
	WRITE_ONCE(reuse->num_closed_socks, reuse->num_closed_socks - 1);
	reuseport_put_incoming_cpu(sk, reuse);
	return true;
}

static struct sock_reuseport *__reuseport_alloc(unsigned int max_socks)
{
	size_t size = sizeof(struct sock_reuseport) + sizeof(struct sock *) * max_socks;
	// Callers hold a spinlock with bottom halves off, so the allocation must not sleep. Zeroed
	// memory gives empty counts and no program.
	struct sock_reuseport *reuse = (struct sock_reuseport *)kzalloc(size, GFP_ATOMIC);

	if (!reuse)
		return nullptr;
	reuse->max_socks = (u16)max_socks;
	return reuse;
}

// Ends a group that has no members left. The grace period lets running lookups finish with both
// the array and the program.
static void reuseport_free_rcu(struct callback_head *head)
{
	struct sock_reuseport *reuse = container_of(head, struct sock_reuseport, rcu);

	sk_reuseport_prog_free(reuse->prog);
	ida_free(&reuseport_ida, reuse->reuseport_id);
	kfree(reuse);
}

// The old array after growth: its program and id now belong to the new one.
static void reuseport_free_array_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct sock_reuseport, rcu));
}

static int reuseport_resurrect(struct sock *sk, struct sock_reuseport *old_reuse, struct sock_reuseport *reuse,
			       bool bind_inany);

// Gives sk a group of its own unless it has one; a repeated call succeeds without adding it twice.
// If its group has closed members, sk is taken to be one of them and goes to reuseport_resurrect,
// where the null target asks for a new group.
int reuseport_alloc(struct sock *sk, bool bind_inany)
{
	int ret = 0;

	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = reuseport_of(sk);
	if (reuse) {
		if (reuseport_has_closed(reuse)) {
			ret = reuseport_resurrect(sk, reuse, nullptr, bind_inany);
			goto out;
		}
		// Only a wildcard bind widens a group; a specific one never narrows it.
		if (bind_inany)
			reuse->bind_inany = 1;
		goto out;
	}
	reuse = __reuseport_alloc(REUSEPORT_FIRST_SOCKS);
	if (!reuse) {
		ret = -ENOMEM;
		goto out;
	}
	{
		int id = ida_alloc(&reuseport_ida, GFP_ATOMIC);
		if (id < 0) {
			// No reader has seen this group yet, so it can go without a grace period.
			kfree(reuse);
			ret = id;
			goto out;
		}
		reuse->reuseport_id = (u32)id;
	}
	reuse->bind_inany = bind_inany;
	// Slot and count are filled before rcu_assign_pointer publishes the group, so no barrier is
	// needed between them here.
	reuse->socks[0] = sk;
	reuse->num_socks = 1;
	reuseport_get_incoming_cpu(sk, reuse);
	rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
out:
	spin_unlock_bh(&reuseport_lock);
	return ret;
}
EXPORT_SYMBOL(reuseport_alloc);

// Returns the array to use from now on: a larger copy, the same array with one slot freed, or null
// with nothing changed. Callers must go on with the result, because the old array may already be
// waiting to be freed.
static struct sock_reuseport *reuseport_grow(struct sock_reuseport *reuse)
{
	unsigned int more = 2U * reuse->max_socks;

	if (reuse->max_socks >= 32768) {
		// No larger array fits the count: make room by dropping the oldest closed listener.
		if (!reuse->num_closed_socks)
			return nullptr;
		struct sock *victim = reuse->socks[reuse->max_socks - reuse->num_closed_socks];
		// With its pointer cleared, the dropped sock is ignored by a later reuseport_detach_sock.
		RCU_INIT_POINTER(victim->sk_reuseport_cb, nullptr);
		__reuseport_detach_closed_sock(victim, reuse);
		return reuse;
	}
	if (more > REUSEPORT_MAX_SOCKS)
		more = REUSEPORT_MAX_SOCKS;
	struct sock_reuseport *bigger = __reuseport_alloc(more);
	if (!bigger)
		return nullptr;
	bigger->num_socks = reuse->num_socks;
	bigger->num_closed_socks = reuse->num_closed_socks;
	bigger->prog = reuse->prog;
	bigger->reuseport_id = reuse->reuseport_id;
	bigger->bind_inany = reuse->bind_inany;
	bigger->has_conns = reuse->has_conns;
	bigger->incoming_cpu = reuse->incoming_cpu;
	bigger->synq_overflow_ts = reuse->synq_overflow_ts;
	memcpy(bigger->socks, reuse->socks, reuse->num_socks * sizeof(struct sock *));
	// Closed slots are counted from max_socks, so they move to the new end: 100 active and 28
	// closed socks in 128 slots become slots 0 to 99 and 228 to 255 of 256.
	memcpy(&bigger->socks[bigger->max_socks - bigger->num_closed_socks],
	       &reuse->socks[reuse->max_socks - reuse->num_closed_socks], reuse->num_closed_socks * sizeof(struct sock *));
	for (int i = 0; i < reuse->max_socks; ++i) {
		// Slots between the two parts may hold null or stale pointers and must not be followed.
		if (i >= reuse->num_socks && i < reuse->max_socks - reuse->num_closed_socks)
			continue;
		rcu_assign_pointer(reuse->socks[i]->sk_reuseport_cb, bigger);
	}
	call_rcu(&reuse->rcu, reuseport_free_array_rcu);
	return bigger;
}

// Puts sk into the group of sk2, creating that group if needed. If sk brings its own group, a
// closed listener is moved by reuseport_resurrect, a single-member group is discarded, and a
// larger one gives -EBUSY.
int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany)
{
	if (!rcu_access_pointer(sk2->sk_reuseport_cb)) {
		int err = reuseport_alloc(sk2, bind_inany);
		if (err)
			return err;
	}

	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = reuseport_of(sk2);
	struct sock_reuseport *old_reuse = reuseport_of(sk);
	if (old_reuse && reuseport_has_closed(old_reuse)) {
		int ret = reuseport_resurrect(sk, old_reuse, reuse, reuse->bind_inany);
		spin_unlock_bh(&reuseport_lock);
		return ret;
	}
	if (old_reuse && old_reuse->num_socks != 1) {
		spin_unlock_bh(&reuseport_lock);
		return -EBUSY;
	}
	// Closed socks use up slots as well, so both parts count.
	if (reuseport_total(reuse) == reuse->max_socks) {
		reuse = reuseport_grow(reuse);
		if (!reuse) {
			spin_unlock_bh(&reuseport_lock);
			return -ENOMEM;
		}
	}
	__reuseport_add_sock(sk, reuse);
	// sk is repointed before its old group is queued for freeing, so the grace period covers every
	// reader that came through the old pointer.
	rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
	spin_unlock_bh(&reuseport_lock);

	// The sock's own single-member group is left empty.
	if (old_reuse)
		call_rcu(&old_reuse->rcu, reuseport_free_rcu);
	return 0;
}
EXPORT_SYMBOL(reuseport_add_sock);

// Under the lock: sk sits in old_reuse's closed part and listens again.
static int reuseport_resurrect(struct sock *sk, struct sock_reuseport *old_reuse, struct sock_reuseport *reuse,
			       bool bind_inany)
{
	if (old_reuse == reuse) {
		// Detaching comes first: in a full array, the slot just above the active part is the
		// closed one that this frees.
		__reuseport_detach_closed_sock(sk, old_reuse);
		__reuseport_add_sock(sk, old_reuse);
		return 0;
	}
	if (!reuse) {
		// The group's other listeners may have moved on: start a new one.
		reuse = __reuseport_alloc(REUSEPORT_FIRST_SOCKS);
		if (!reuse)
			return -ENOMEM;
		int id = ida_alloc(&reuseport_ida, GFP_ATOMIC);
		if (id < 0) {
			kfree(reuse);
			return id;
		}
		reuse->reuseport_id = (u32)id;
		reuse->bind_inany = bind_inany;
	} else if (reuseport_total(reuse) == reuse->max_socks) {
		reuse = reuseport_grow(reuse);
		if (!reuse)
			return -ENOMEM;
	}
	// Everything that can fail lies behind, so after an error sk is still in the closed part of
	// old_reuse.
	__reuseport_detach_closed_sock(sk, old_reuse);
	__reuseport_add_sock(sk, reuse);
	rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
	// Remaining members keep the old group alive; it goes with the last of them.
	if (old_reuse->num_socks + old_reuse->num_closed_socks == 0)
		call_rcu(&old_reuse->rcu, reuseport_free_rcu);
	return 0;
}

// Removes sk from whichever part holds it and frees the group with its last member. A sock without
// a group is left alone.
void reuseport_detach_sock(struct sock *sk)
{
	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = reuseport_of(sk);
	if (!reuse)
		goto out;
	bpf_sk_reuseport_detach(sk);
	rcu_assign_pointer(sk->sk_reuseport_cb, nullptr);
	if (!__reuseport_detach_closed_sock(sk, reuse))
		__reuseport_detach_sock(sk, reuse);
	if (reuseport_total(reuse) == 0)
		call_rcu(&reuse->rcu, reuseport_free_rcu);
out:
	spin_unlock_bh(&reuseport_lock);
}
EXPORT_SYMBOL(reuseport_detach_sock);

// Without migration, or for other protocols, sk leaves its group at once. Otherwise it keeps
// sk_reuseport_cb, through which reuseport_migrate_sock finds the group later.
void reuseport_stop_listen_sock(struct sock *sk)
{
	if (sk->sk_protocol == PROTO_TCP) {
		spin_lock_bh(&reuseport_lock);
		struct sock_reuseport *reuse = reuseport_of(sk);
		struct bpf_prog *prog = reuse ? reuse->prog : nullptr;
		if (reuse && (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_migrate_req) ||
			      (prog && prog->expected_attach_type == BPF_SK_REUSEPORT_SELECT_OR_MIGRATE))) {
			// Kept so that its pending requests can move to a live listener.
			bpf_sk_reuseport_detach(sk);
			// The order matters in a full array: with 100 active and 28 closed socks in 128 slots,
			// the next closed slot is 99, which belongs to the active part until this detach.
			__reuseport_detach_sock(sk, reuse);
			__reuseport_add_closed_sock(sk, reuse);
			spin_unlock_bh(&reuseport_lock);
			return;
		}
		spin_unlock_bh(&reuseport_lock);
	}
	reuseport_detach_sock(sk);
}
EXPORT_SYMBOL(reuseport_stop_listen_sock);

// A classic program over the packet: the index of an active member, or ~0 for none.
static struct sock *run_bpf_filter(struct sock_reuseport *reuse, u16 socks, struct bpf_prog *prog,
				   struct sk_buff *skb, int hdr_len)
{
	struct sk_buff *nskb = nullptr;

	// The pull and the scratch area alter the skb, so a shared one is cloned first. Null on
	// failure makes reuseport_select_sock use the hash.
	if (skb_shared(skb)) {
		nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return nullptr;
		skb = nskb;
	}
	// The program looks at the transport payload, as a socket filter does.
	if (!skb_pull_paged(skb, (unsigned int)hdr_len)) {
		kfree_skb(nskb);
		return nullptr;
	}
	u8 saved_cb[BPF_SKB_CB_DATA_LEN];
	u8 *scratch = bpf_skb_cb(skb)->data;
	// The control block may hold data of the skb's current owner. It is zeroed so that the program
	// sees no leftovers, and put back afterwards.
	if (prog->flags & bpf_prog::cb_access) {
		memcpy(saved_cb, scratch, sizeof(saved_cb));
		memset(scratch, 0, sizeof(saved_cb));
	}
	u32 index = bpf_prog_run(prog, skb);
	if (prog->flags & bpf_prog::cb_access)
		memcpy(scratch, saved_cb, sizeof(saved_cb));
	// Undoes the pull, so the caller finds the headers in place again.
	skb_push(skb, (unsigned int)hdr_len);
	consume_skb(nskb);
	// Compared with the count the caller read before its barrier, not the current one, since a
	// slot beyond it may not be visible yet.
	if (index >= socks)
		return nullptr;
	return reuse->socks[index];
}

static struct sock *reuseport_select_sock_by_hash(struct sock_reuseport *reuse, u32 hash, u16 num_socks)
{
	struct sock *first_valid = nullptr;
	// Scales the hash to a slot without dividing: 0x80000000 with 6 members gives 3. num_socks
	// must not be zero. j marks the start, so the loop ends after one full round.
	int i = (int)(((u64)hash * num_socks) >> 32), j = i;

	do {
		struct sock *sk = reuse->socks[i];
		// Connected members take only their own flows.
		if (sk->skc_state != SK_ST_ESTABLISHED) {
			if (!READ_ONCE(reuse->incoming_cpu))
				return sk;
			// A member tied to this CPU wins wherever it sits in the round; otherwise the first
			// unconnected one from the hash position is used. The result is null if all are
			// connected.
			if (READ_ONCE(sk->skc_incoming_cpu) == (int)raw_smp_processor_id())
				return sk;
			if (!first_valid)
				first_valid = sk;
		}
		if (++i >= num_socks)
			i = 0;
	} while (i != j);
	return first_valid;
}

// A program's choice comes first; the hash decides when there is no program, no skb or a null
// result. Any other result is passed on as it is, and no reference is taken on the sock.
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len)
{
	struct sock *sk2 = nullptr;

	rcu_read_lock();
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	if (!reuse)
		goto out;
	{
		struct bpf_prog *prog = rcu_dereference(reuse->prog);
		u16 socks = READ_ONCE(reuse->num_socks);
		if (!socks)
			goto out;
		// Pairs with the barrier of __reuseport_add_sock.
		smp_rmb();
		if (prog && skb) {
			if (prog->type == BPF_PROG_TYPE_SK_REUSEPORT)
				sk2 = bpf_run_sk_reuseport(reuse, sk, prog, skb, nullptr, hash);
			else
				sk2 = run_bpf_filter(reuse, socks, prog, skb, hdr_len);
		}
		if (!sk2)
			sk2 = reuseport_select_sock_by_hash(reuse, hash, socks);
	}
out:
	rcu_read_unlock();
	return sk2;
}
EXPORT_SYMBOL(reuseport_select_sock);

// Finds an active listener to take over from sk and returns it with a reference that the caller
// must drop. A null result is counted as a failure, except when sk has no group.
struct sock *reuseport_migrate_sock(struct sock *sk, struct sock *migrating_sk, struct sk_buff *skb)
{
	struct sock *nsk = nullptr;
	bool allocated = false;

	rcu_read_lock();
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	if (!reuse) {
		rcu_read_unlock();
		return nullptr;
	}
	{
		u16 socks = READ_ONCE(reuse->num_socks);
		if (unlikely(!socks))
			goto failure;
		smp_rmb();
		u32 hash = migrating_sk->skc_hash;
		struct bpf_prog *prog = rcu_dereference(reuse->prog);
		// Only a program attached for migration is asked. Without one, the namespace setting
		// decides whether the hash may choose.
		if (!prog || prog->expected_attach_type != BPF_SK_REUSEPORT_SELECT_OR_MIGRATE) {
			if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_migrate_req))
				goto select_by_hash;
			goto failure;
		}
		if (!skb) {
			// The program needs an skb to run on, so an empty one stands in when the caller has
			// none.
			skb = alloc_skb(0, GFP_ATOMIC);
			if (!skb)
				goto failure;
			allocated = true;
		}
		nsk = bpf_run_sk_reuseport(reuse, sk, prog, skb, migrating_sk, hash);
		if (allocated)
			kfree_skb(skb);
select_by_hash:
		if (!nsk)
			nsk = reuseport_select_sock_by_hash(reuse, hash, socks);
		// The chosen sock may be on its way out with its count already at zero; it must not be
		// revived, so the migration fails.
		if (IS_ERR_OR_NULL(nsk) || unlikely(!refcount_inc_not_zero(&nsk->skc_refcnt)))
			goto failure;
	}
	rcu_read_unlock();
	return nsk;
failure:
	ext_stats_inc(sock_net(sk), ext_mib::TCPMigrateReqFailure);
	rcu_read_unlock();
	return nullptr;
}
EXPORT_SYMBOL(reuseport_migrate_sock);

// Whether the sock is in an inet hash table yet.
static bool reuseport_sk_hashed(const struct sock *sk) { return sk->skc_node.pprev != nullptr; }

// On success the group holds prog and the previous program is freed; on an error prog was not
// stored. A sock that is already hashed must have a group, since none is created for it here.
int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog)
{
	if (!reuseport_sk_hashed(sk)) {
		if (!sk->skc_reuseport)
			return -EINVAL;
		// For a closed listener this also builds a fresh group, so the new program does not affect
		// the members it leaves behind.
		int err = reuseport_alloc(sk, false);
		if (err)
			return err;
	} else if (!rcu_access_pointer(sk->sk_reuseport_cb)) {
		return -EINVAL;
	}

	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = reuseport_of(sk);
	struct bpf_prog *old = reuse->prog;
	rcu_assign_pointer(reuse->prog, prog);
	spin_unlock_bh(&reuseport_lock);
	sk_reuseport_prog_free(old);
	return 0;
}
EXPORT_SYMBOL(reuseport_attach_prog);

// Gives -ENOENT when no program is attached or a port-sharing sock has no group yet, and -EINVAL
// when there is neither a group nor port sharing.
int reuseport_detach_prog(struct sock *sk)
{
	if (!rcu_access_pointer(sk->sk_reuseport_cb))
		return sk->skc_reuseport ? -ENOENT : -EINVAL;

	struct bpf_prog *old = nullptr;
	spin_lock_bh(&reuseport_lock);
	struct sock_reuseport *reuse = reuseport_of(sk);
	// A closed listener's group may already belong to other listeners.
	if (!reuseport_sk_hashed(sk) && reuseport_has_closed(reuse)) {
		spin_unlock_bh(&reuseport_lock);
		return -ENOENT;
	}
	old = reuse->prog;
	rcu_assign_pointer(reuse->prog, nullptr);
	spin_unlock_bh(&reuseport_lock);
	if (!old)
		return -ENOENT;
	sk_reuseport_prog_free(old);
	return 0;
}
EXPORT_SYMBOL(reuseport_detach_prog);
