// Protocol sockets: allocation with their defaults, clones, the final
// free, cookies, cached routes and timers; the ownership lock with its
// softirq backlog; and the memory a sock's buffers are charged to, per
// sock, per protocol pool and per memory cgroup.
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/sock_diag.h>
#include <net/cls_cgroup.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/bpf_sk_storage.h>
#include <net/netstamp.h>
#include <net/scm.h>
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/fcntl.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/filter.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/module_ref.h>
#include <zelvo/memcontrol.h>
#include <zelvo/cgroup.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/bottom_half.h>
#include <zelvo/rcupdate.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>
#include <zelvo/jiffies.h>
#include <net/ipv6.h>

// The regions a clone copies and a cache allocation zeroes are fixed by
// the record's order; sock extends sock_common, so offsets into it are
// those of the whole record.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

int sysctl_rmem_default = 180224;
int sysctl_wmem_default = 180224;
// The maxima cap plain SO_SNDBUF and SO_RCVBUF requests before the value is doubled: a request for
// 1000000 is cut to 180224 and stored as 360448. The forcing variants of both options do not
// consult them.
int sysctl_rmem_max = 180224;
int sysctl_wmem_max = 180224;
// Per-sock ceiling on sk_omem_alloc, tested by sock_omalloc and sock_kmalloc before they allocate.
int sysctl_optmem_max = 10240;
// Pages by which a processor's private reserve may drift, up or down, before
// sk_memory_allocated_add and sk_memory_allocated_sub move the batch to the shared counter.
int sysctl_mem_pcpu_rsv = 256;
// Copied into sk_ll_usec when a sock is initialised. With 0, sk_busy_loop_end ends a busy loop at
// its first check.
unsigned int sysctl_net_busy_read;
// "high_order_alloc_disable": page fragments then take single pages only.
int sysctl_high_order_alloc_disable;

// Raised by sk_set_memalloc and lowered by sk_clear_memalloc with no test of the sock's flag, so
// calls must pair up or the count drifts.
atomic_t memalloc_socks = ATOMIC_INIT(0);

// The protocol test is needed as well as the type: a stream sock of another protocol must not
// pass, since sk_setup_caps grants TCP segmentation offload and larger segments on this answer.
static inline bool sk_is_tcp(const struct sock *sk)
{
	return (sk->skc_family == AF_INET || sk->skc_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
	       sk->sk_protocol == 6;
}

static inline struct inode *sock_inode(struct socket *sock) { return sock ? socket_inode(sock) : nullptr; }

/* ---- Allocation and the final free ------------------------------------------------ */

static void sock_lock_init(struct sock *sk)
{
	// A clone runs this too, because sock_copy has just copied the parent's lock state and wait
	// queue into it.
	spin_lock_init(&sk->sk_lock.slock);
	sk->sk_lock.owned = 0;
	init_waitqueue_head(&sk->sk_lock.wq);
}

// Returns raw memory for one record of the protocol, or null, together with a reference on the
// protocol's module that sk_prot_free gives back. With __GFP_ZERO the record comes back cleared,
// apart from the one word described below when it came from a cache.
static struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority)
{
	struct kmem_cache *slab = prot->slab;
	struct sock *sk;

	if (slab) {
		// The zero flag is held back from the cache, which would otherwise wipe the whole object,
		// including the word of skc_node that has to survive; the two memsets below do the
		// clearing instead.
		sk = (struct sock *)kmem_cache_alloc(slab, priority & ~__GFP_ZERO);
		if (!sk)
			return nullptr;
		if (priority & __GFP_ZERO) {
			// skc_node's first word stays as a lockless reader may still follow it.
			size_t node = offsetof(struct sock, skc_node), after = node + sizeof(void *);

			memset(sk, 0, node);
			memset((char *)sk + after, 0, prot->obj_size - after);
		}
	} else {
		sk = (struct sock *)kmalloc(prot->obj_size, priority);
		if (!sk)
			return nullptr;
	}
	// A sock calls into its protocol's code until the last free, so the module is pinned before
	// the record is handed out. If it is already going away, the memory goes back the way it came
	// and the caller sees an ordinary allocation failure.
	if (!try_module_get(prot->owner)) {
		if (slab)
			kmem_cache_free(slab, sk);
		else
			kfree(sk);
		return nullptr;
	}
	return sk;
}

static void sk_prot_free(struct proto *prot, struct sock *sk)
{
	// Read before the free and used after it: the module reference must outlast the cache and the
	// proto that the free still uses.
	struct module *owner = prot->owner;

	cgroup_sock_release_refs(&sk->sk_cgrp_data.cgroup);
	mem_cgroup_sk_release(sk);
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
	module_put(owner);
}

// Adds to the protocol's count of its socks, if it keeps one. Interrupts are off around the update
// so that a change made from an interrupt on this processor cannot fall between the read and the
// write and get lost.
static inline void sk_sockets_allocated_add(struct sock *sk, int val)
{
	int *count = sk->skc_prot->sockets_allocated;
	unsigned long flags;

	if (!count)
		return;
	local_irq_save(flags);
	*count += val;
	local_irq_restore(flags);
}

// Builds a zeroed sock of the given family and protocol and ties it to a namespace. skc_refcnt is
// still zero on return; sock_init_data_uid sets it to 1, so the sock must not be made visible or
// put before that runs.
struct sock *sk_alloc(struct net_namespace *net, int family, gfp_t priority, struct proto *prot, int kern)
{
	struct sock *sk = sk_prot_alloc(prot, priority | __GFP_ZERO);

	if (!sk)
		return nullptr;
	sk->skc_family = (u16)family;
	// sk_prot_creator remembers which protocol allocated the record. Should skc_prot be switched
	// later, __sk_destruct still frees into the right cache and drops the right module.
	sk->skc_prot = sk->sk_prot_creator = prot;
	sk->sk_kern_sock = kern ? 1 : 0;
	sock_lock_init(sk);
	// A user's sock keeps its namespace alive and is counted as in use. A kernel sock takes just a
	// passive reference, so it does not keep the namespace running, and sk_net_refcnt_upgrade can
	// turn it into a counted one. __sk_destruct reads this bit to choose which kind to drop.
	sk->skc_net_refcnt = kern ? 0 : 1;
	if (likely(sk->skc_net_refcnt)) {
		get_net(net);
		sock_inuse_add(net, 1);
	} else {
		net_passive_inc(net);
	}
	sk->skc_net = net;
	// The one unit stands for the sock itself; buffers add their truesize on top. sk_free removes
	// the unit, so the record goes away when both the sock and its last write buffer are done.
	refcount_set(&sk->sk_wmem_alloc, 1);
	mem_cgroup_sk_assign(sk);
	cgroup_sock_alloc_ref(&sk->sk_cgrp_data.cgroup);
	sock_update_classid(&sk->sk_cgrp_data);
	// 0xFFFF marks that no transmit queue is chosen; sk_tx_queue_clear writes the same value
	// whenever the route changes.
	sk->skc_tx_queue_mapping = 0xFFFF;
	return sk;
}

// Last stage of the free: the protocol's destructor runs first, while everything the sock holds is
// still in place, then the references are dropped one by one, and the memory itself goes last
// through sk_prot_free.
static void __sk_destruct(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	struct sk_filter *filter = sk->sk_filter;
	if (filter) {
		// Returns the charge that attaching or cloning the filter made. It comes before the
		// sk_omem_alloc check below, which expects the option memory to be back at zero.
		sk_filter_uncharge(sk, filter);
		sk->sk_filter = nullptr;
	}
	// Both flags share a single use of the global timestamp switch, so the state is read before
	// either is cleared and the switch is released once, not once per flag. Unspecified and Unix
	// families did not take it, matching sock_enable_timestamp_flag.
	bool stamped = sock_flag(sk, SK_FLAG_TIMESTAMP) || sock_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE);
	sock_reset_flag(sk, SK_FLAG_TIMESTAMP);
	sock_reset_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE);
	if (stamped && sk->skc_family != AF_UNSPEC && sk->skc_family != AF_UNIX)
		net_disable_timestamp();
	bpf_sk_storage_free(sk);
	// Anything left here means that some sock_kmalloc or sock_omalloc charge was not returned. It
	// is reported at debug level and the free goes on.
	if (atomic_read(&sk->sk_omem_alloc))
		pr_debug("%s: optmem leakage (%d bytes) detected\n", __func__, atomic_read(&sk->sk_omem_alloc));
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
	}
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	put_pid(sk->sk_peer_pid);
	// Mirrors the choice made in sk_alloc: a full reference for a user's sock, a passive one for a
	// kernel sock.
	if (likely(sk->skc_net))
		sk->skc_net_refcnt ? net_release(sk->skc_net) : net_passive_dec(sk->skc_net);
	sk_prot_free(sk->sk_prot_creator, sk);
}

// Entry from call_rcu: recovers the sock from its embedded callback head.
static void __sk_destruct_rcu(struct callback_head *head) { __sk_destruct(container_of(head, struct sock, sk_rcu)); }

// Chooses between freeing at once and freeing after a grace period. The delay is needed when
// readers may find the sock under RCU without taking a reference, as SK_FLAG_RCU_FREE announces.
void sk_destruct(struct sock *sk)
{
	bool use_call_rcu = sock_flag(sk, SK_FLAG_RCU_FREE);

	// Lookups of the group may still hold the sock until a grace period ends.
	if (rcu_access_pointer(sk->sk_reuseport_cb)) {
		// The sock leaves its port-sharing group before the wait starts, so that new lookups stop
		// choosing it while the old ones run out.
		reuseport_detach_sock(sk);
		use_call_rcu = true;
	}
	if (use_call_rcu)
		call_rcu(&sk->sk_rcu, __sk_destruct_rcu);
	else
		__sk_destruct(sk);
}

// Both counts are gone.
static void __sk_free(struct sock *sk)
{
	// Undoes the in-use count taken in sk_alloc or sk_clone_lock. Kernel socks were not counted,
	// hence the test.
	if (likely(sk->skc_net_refcnt))
		sock_inuse_add(sock_net(sk), -1);
	// Listeners hear of the end first; the report's work destroys the sock after it.
	if (unlikely(sk->skc_net_refcnt && sock_diag_has_destroy_listeners(sk)))
		sock_diag_broadcast_destroy(sk);
	else
		sk_destruct(sk);
}

// Drops the sock's own unit of sk_wmem_alloc. Suppose two buffers of 768 bytes are in flight: the
// count falls from 1537 to 1536, nothing is freed yet, and the sock_wfree that brings it to zero
// calls __sk_free.
void sk_free(struct sock *sk)
{
	// Buffers still in flight hold the sock; the last destructor frees it.
	if (refcount_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}

void sk_net_refcnt_upgrade(struct sock *sk)
{
	// Turns a kernel sock into one that holds its namespace like a user's sock. The caller must
	// know that the namespace is still live, because get_net is called after the passive reference
	// has been given up.
	struct net_namespace *net = sock_net(sk);

	// Already counted: upgrading again would drop a passive reference it does not hold.
	if (WARN_ON_ONCE(sk->skc_net_refcnt))
		return;
	net_passive_dec(net);
	sk->skc_net_refcnt = 1;
	get_net(net);
	sock_inuse_add(net, 1);
}

/* ---- Defaults and the default callbacks ------------------------------------------- */

void sk_default_state_change(struct sock *sk)
{
	// The wait queue belongs to the struct socket, and sock_orphan may clear sk_wq at any moment.
	// The RCU section covers the pointer from its read to the end of the wake-up; the other
	// default callbacks use the same pattern.
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_all(&wq->wait);
	rcu_read_unlock();
}

void sk_default_data_ready(struct sock *sk)
{
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_sync_poll(&wq->wait, 0xC3);
	rcu_read_unlock();
	// Processes that asked for signals are told apart from the sleepers. This sits outside the
	// read section opened above.
	sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

static inline bool sk_below_half_sndbuf(const struct sock *sk)
{
	// Compares twice the charged bytes with the limit. With a sndbuf of 180224 the answer turns
	// true at 90111 charged bytes, as 90112 doubled is equal and no longer below.
	return (refcount_read(&sk->sk_wmem_alloc) << 1) < (unsigned int)READ_ONCE(sk->sk_sndbuf);
}

void sk_default_write_space(struct sock *sk)
{
	// Waking at every freed byte would thrash the writer: wait for half the buffer.
	if (!sk_below_half_sndbuf(sk))
		return;
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_sync_poll(&wq->wait, 0x304);
	rcu_read_unlock();
	sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
}

void sk_default_error_report(struct sock *sk)
{
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_poll(&wq->wait, 0x8);
	rcu_read_unlock();
	sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
}

// Does nothing, but gives sk_destruct a callable default that a protocol can replace.
void sk_default_destruct(struct sock *sk) { (void)sk; }

// Gives every generic field its default and installs the default callbacks. A protocol overrides
// what it needs afterwards, and a sock without a struct socket gets a null wait queue.
void sock_init_data_uid(struct socket *sock, struct sock *sk, kuid_t uid)
{
	skb_queue_head_init(&sk->sk_error_queue);
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	sk->sk_send_head = nullptr;
	// No handler is set yet; the protocol must install one before it arms the timer.
	timer_setup(&sk->sk_timer, nullptr, 0);
	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	sk->skc_state = SK_ST_CLOSE;
	sk->sk_use_task_frag = true;
	// Set on every fresh sock, for protocols that track whether it has been bound or connected;
	// nothing here clears it again.
	sock_set_flag(sk, SK_FLAG_ZAPPED);
	sk->sk_socket = sock;
	if (sock) {
		// Links both directions: the sock borrows the socket's wait queue and the socket points
		// back. sock_graft does the same for a sock created without a socket.
		sk->sk_type = (u16)sock->type;
		sk->sk_wq = &sock->wq;
		sock->sk = sk;
	} else {
		sk->sk_wq = nullptr;
	}
	sk->sk_uid = uid;
	rwlock_init(&sk->sk_callback_lock);
	spin_lock_init(&sk->sk_peer_lock);
	sk->sk_state_change = sk_default_state_change;
	sk->sk_data_ready = sk_default_data_ready;
	sk->sk_write_space = sk_default_write_space;
	sk->sk_error_report = sk_default_error_report;
	sk->sk_destruct = sk_default_destruct;
	sk->sk_frag.page = nullptr;
	sk->sk_frag.offset = 0;
	// A negative offset means that peeking does not keep a position; SO_PEEK_OFF changes it later.
	sk->sk_peek_off = -1;
	sk->sk_peer_pid = nullptr;
	sk->sk_peer_cred = nullptr;
	sk->sk_write_pending = 0;
	sk->sk_rcvlowat = 1;
	// Both timeouts begin as "wait without limit", the same value sock_set_timeout stores for a
	// zero interval.
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_stamp = SK_STAMP_NEVER;
	seqcount_init(&sk->sk_stamp_seq);
	atomic_set(&sk->sk_zckey, 0);
	sk->sk_napi_id = 0;
	sk->sk_ll_usec = READ_ONCE(sysctl_net_busy_read);
	// All ones means unlimited pacing, the value that SO_MAX_PACING_RATE also treats as no limit.
	sk->sk_max_pacing_rate = ~0UL;
	sk->sk_pacing_rate = ~0UL;
	sk->sk_pacing_shift = 10;
	sk->skc_incoming_cpu = -1;
	sk->skc_rx_queue_mapping = 0xFFFF;
	// Lockless lookups take a reference only on a non-zero count: publish it last.
	smp_wmb();
	refcount_set(&sk->skc_refcnt, 1);
	atomic_set(&sk->sk_drops, 0);
}

void sock_init_data(struct socket *sock, struct sock *sk)
{
	// The uid comes from the socket's inode, that is, from whoever created it. A sock with no
	// socket belongs to uid 0 of the user namespace that owns its network namespace, which need
	// not be the global root.
	struct inode *inode = sock_inode(sock);
	kuid_t uid = inode ? inode->i_owner_uid : make_kuid(sock_net(sk)->owner_user_ns, 0);

	sock_init_data_uid(sock, sk, uid);
}

/* ---- Clones -------------------------------------------------------------------------- */

static void sock_copy(struct sock *nsk, const struct sock *osk)
{
	// Copies the parent around a hole that reaches from skc_node through skc_refcnt. The child
	// must not inherit the parent's hash links, and its reference count has to stay zero until
	// sk_clone_lock publishes it. The length comes from obj_size, so the protocol's own fields are
	// copied as well.
	const struct proto *prot = READ_ONCE(osk->skc_prot);
	size_t node = offsetof(struct sock, skc_node);
	size_t after_refcnt = offsetof(struct sock, skc_refcnt) + sizeof(osk->skc_refcnt);

	memcpy((void *)nsk, (const void *)osk, node);
	memcpy((char *)nsk + after_refcnt, (const char *)osk + after_refcnt, prot->obj_size - after_refcnt);
}

void sk_free_unlock_clone(struct sock *sk)
{
	// The child never became a sock of its protocol.
	sk->sk_destruct = nullptr;
	bh_unlock_sock(sk);
	sk_free(sk);
}

// Makes a child from a parent, such as a listener, and returns it with its spinlock held and two
// references. After the raw copy, each field either gets a reference of its own, is reset, or is
// kept on purpose. A new field holding a pointer or a charge needs the same decision here, or
// parent and child will both release it.
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority)
{
	struct proto *prot = READ_ONCE(sk->skc_prot);
	struct sock *newsk = sk_prot_alloc(prot, priority | __GFP_ZERO);

	if (!newsk)
		return nullptr;
	sock_copy(newsk, sk);
	newsk->sk_prot_creator = prot;
	// The copy brought the namespace pointer but no reference, so one is taken at once; every
	// later failure path ends in __sk_destruct, which drops it.
	if (likely(newsk->skc_net_refcnt)) {
		get_net(sock_net(newsk));
		sock_inuse_add(sock_net(newsk), 1);
	} else {
		net_passive_inc(sock_net(newsk));
	}
	newsk->skc_node.next = nullptr;
	newsk->skc_node.pprev = nullptr;
	// The copied lock may show the parent as owned. It is rebuilt and then taken, so that the
	// child is already locked when others can first find it.
	sock_lock_init(newsk);
	bh_lock_sock(newsk);
	newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
	newsk->sk_backlog.len = 0;
	atomic_set(&newsk->sk_backlog.rmem_alloc, 0);
	// The parent's buffers stay charged to the parent. The child starts with just its own unit,
	// which is also what lets sk_free on the failure path free it straight away.
	refcount_set(&newsk->sk_wmem_alloc, 1);
	atomic_set(&newsk->sk_omem_alloc, 0);
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	skb_queue_head_init(&newsk->sk_error_queue);
	// Cached routes are references of the parent; the child looks up its own.
	newsk->sk_dst_cache = nullptr;
	newsk->sk_rx_dst = nullptr;
	newsk->sk_dst_pending_confirm = 0;
	newsk->sk_wmem_queued = 0;
	// Forward allocation and reserved memory are pages charged to the pools on the parent's
	// behalf. Keeping the copied figures would hand back pages that the child did not charge.
	newsk->sk_forward_alloc = 0;
	newsk->sk_reserved_mem = 0;
	atomic_set(&newsk->sk_drops, 0);
	newsk->sk_send_head = nullptr;
	// The buffer-size locks carry over, but the child has not bound its port explicitly.
	newsk->sk_userlocks = sk->sk_userlocks & ~SK_USERLOCK_BINDPORT;
	atomic_set(&newsk->sk_zckey, 0);
	sock_reset_flag(newsk, SK_FLAG_DONE);
	// Cleared because the copied pointer came without a reference; the charging code skips the
	// cgroup while it is null.
	newsk->sk_memcg = nullptr;
	cgroup_sock_clone_refs(&newsk->sk_cgrp_data.cgroup);
	// What the parent holds by reference is the parent's: the child starts without it.
	newsk->sk_frag.page = nullptr;
	newsk->sk_frag.offset = 0;
	newsk->sk_frag.size = 0;
	// Unlike the fields above, the peer's credentials and pid are kept, so each needs a reference
	// that the child can drop in __sk_destruct.
	if (newsk->sk_peer_cred)
		get_cred(newsk->sk_peer_cred);
	if (newsk->sk_peer_pid)
		get_pid(newsk->sk_peer_pid);
	timer_setup(&newsk->sk_timer, sk->sk_timer.function, 0);
	rwlock_init(&newsk->sk_callback_lock);
	spin_lock_init(&newsk->sk_peer_lock);
	// Must be null before the first jump to the failure label, since the destructor would
	// otherwise free the parent's storage and detach from the parent's group.
	newsk->sk_bpf_storage = nullptr;
	newsk->sk_reuseport_cb = nullptr;

	struct sk_filter *filter = sk->sk_filter;
	// The pointer stays null until the charge succeeds. If the charge is refused, the destructor
	// then finds no filter and does not return a charge that was not made.
	newsk->sk_filter = nullptr;
	if (filter) {
		if (!sk_filter_charge(newsk, filter))
			goto fail;
		newsk->sk_filter = filter;
	}
	if (sk_fullsock(sk)) {
		// Policies are cleared before they are cloned, so that a failure half way leaves no
		// pointer owned by the parent.
		newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;
		if (xfrm_sk_clone_policy(newsk, sk))
			goto fail;
	}
	if (bpf_sk_storage_clone(sk, newsk))
		goto fail;
	// The low bit of sk_user_data marks a pointer that must not be shared with a clone.
	if ((unsigned long)newsk->sk_user_data & 1UL)
		newsk->sk_user_data = nullptr;
	newsk->sk_err = 0;
	newsk->sk_err_soft = 0;
	newsk->sk_priority = 0;
	newsk->skc_incoming_cpu = raw_smp_processor_id();
	// One reference for the caller, one for the hash tables; published last.
	smp_wmb();
	refcount_set(&newsk->skc_refcnt, 2);
	newsk->sk_socket = nullptr;
	newsk->skc_tx_queue_mapping = 0xFFFF;
	newsk->sk_wq = nullptr;
	// Counted after the last step that can fail, so the failure path has nothing to take back.
	sk_sockets_allocated_add(newsk, 1);
	if (newsk->skc_family != AF_UNSPEC && newsk->skc_family != AF_UNIX &&
	    (sock_flag(newsk, SK_FLAG_TIMESTAMP) || sock_flag(newsk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE)))
		net_enable_timestamp();
	return newsk;
fail:
	// Unlocks the child and drops its single unit of sk_wmem_alloc, which runs the normal free
	// with the protocol's destructor disabled.
	sk_free_unlock_clone(newsk);
	return nullptr;
}

void sock_orphan(struct sock *sk)
{
	// Cuts the sock loose from its struct socket. The callback lock is held for writing so that
	// readers under that lock, such as sock_i_uid, see both pointers or neither. The DEAD flag
	// also stops __sock_queue_rcv_skb from calling sk_data_ready.
	write_lock_bh(&sk->sk_callback_lock);
	sock_set_flag(sk, SK_FLAG_DEAD);
	sk->sk_socket = nullptr;
	sk->sk_wq = nullptr;
	write_unlock_bh(&sk->sk_callback_lock);
}

void sock_graft(struct sock *sk, struct socket *parent)
{
	// The socket must not have a sock yet; an old one would lose its only link from here without
	// being released.
	WARN_ON(parent->sk);
	write_lock_bh(&sk->sk_callback_lock);
	sk->sk_wq = &parent->wq;
	parent->sk = sk;
	sk->sk_socket = parent;
	// Ownership follows the new socket's inode, replacing the uid that the sock inherited or was
	// initialised with.
	sk->sk_uid = socket_inode(parent)->i_owner_uid;
	write_unlock_bh(&sk->sk_callback_lock);
}

void xfrm_sk_free_policy(struct sock *sk)
{
	// One policy per direction. Each slot is cleared after its policy is deleted, so a second call
	// does nothing.
	for (int dir = 0; dir < 2; dir++) {
		if (sk->sk_policy[dir]) {
			xfrm_policy_delete(sk->sk_policy[dir], XFRM_SK_POLICY_DIR(dir));
			sk->sk_policy[dir] = nullptr;
		}
	}
}

void sk_common_release(struct sock *sk)
{
	// The protocol's destroy hook runs while the sock is still hashed, so it must cope with
	// packets that keep arriving.
	if (sk->skc_prot->destroy)
		sk->skc_prot->destroy(sk);
	// Unhashed first, so that no new packets find it.
	sk->skc_prot->unhash(sk);
	if (sk->sk_socket)
		sk->sk_socket->sk = nullptr;
	// From here on the process side is gone. The sock_put at the end drops the caller's reference,
	// and the sock lives on if timers, lookups or buffers still hold it.
	sock_orphan(sk);
	xfrm_sk_free_policy(sk);
	sock_put(sk);
}

/* ---- Cookies ---------------------------------------------------------------------------- */

static atomic64_t sock_cookie_last;
// A generation that interrupted another on this processor counts down instead.
static atomic64_t sock_cookie_nested;
static int sock_cookie_nesting;

static u64 sock_cookie_next(void)
{
	// The main counter hands out 1, 2, 3 and upward, so 0 stays free to mean "no cookie yet". The
	// nested one runs down from the top of the 64-bit range, its first value being all ones, so
	// the two sequences do not meet in practice.
	u64 v;

	if (++sock_cookie_nesting == 1)
		v = (u64)atomic64_inc_return(&sock_cookie_last);
	else
		v = (u64)atomic64_dec_return(&sock_cookie_nested);
	barrier();
	sock_cookie_nesting--;
	return v;
}

u64 sock_gen_cookie(struct sock *sk)
{
	// The cookie is made on first request and then stays. A caller that loses the race wastes one
	// number, which does no harm, and the second read gives it the winner's value.
	u64 res = (u64)atomic64_read(&sk->skc_cookie);

	if (!res) {
		u64 v = sock_cookie_next();
		s64 old = 0;

		// Concurrent callers agree on whichever value was written first.
		atomic64_try_cmpxchg(&sk->skc_cookie, &old, (s64)v);
		res = (u64)atomic64_read(&sk->skc_cookie);
	}
	return res;
}

/* ---- Cached routes ------------------------------------------------------------------------- */

static inline void sk_tx_queue_clear(struct sock *sk) { WRITE_ONCE(sk->skc_tx_queue_mapping, 0xFFFF); }

static struct dst_entry *sk_dst_get(struct sock *sk)
{
	// Returns the cached route with a reference, or null. The RCU section keeps the entry's memory
	// valid between reading the pointer and taking the reference; an entry that is already being
	// freed refuses the hold and counts as no route.
	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	if (dst && !dst_hold_live(dst))
		dst = nullptr;
	rcu_read_unlock();
	return dst;
}

void sk_dst_reset(struct sock *sk)
{
	// The transmit queue and the pending confirmation both belong to the old route, so they are
	// dropped with it. The exchange makes sure that, of two concurrent callers, just one receives
	// the old pointer and releases it.
	sk_tx_queue_clear(sk);
	WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
	struct dst_entry *old = __atomic_exchange_n(&sk->sk_dst_cache, nullptr, __ATOMIC_SEQ_CST);
	dst_release(old);
}

void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	// Takes over the caller's reference on the new route and releases the one on the old route.
	sk_tx_queue_clear(sk);
	WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
	struct dst_entry *old = __atomic_exchange_n(&sk->sk_dst_cache, dst, __ATOMIC_SEQ_CST);
	dst_release(old);
}

static inline bool dst_rejected(struct dst_entry *dst, u32 cookie)
{
	// The route's own check is asked only when the entry is marked obsolete, which keeps the
	// common case to one test. A null answer means that the route may no longer be used with this
	// cookie.
	return dst->obsolete && dst->ops->check(dst, cookie) == nullptr;
}

struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
	// For callers that own the sock: it reads the pointer directly and returns it without a
	// reference, so the result is valid as long as the caller keeps ownership. sk_dst_check is the
	// variant for everyone else.
	struct dst_entry *dst = sk->sk_dst_cache;

	if (dst && dst_rejected(dst, cookie)) {
		sk_tx_queue_clear(sk);
		WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
		WRITE_ONCE(sk->sk_dst_cache, nullptr);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	// Holds a reference of its own, because the cache may change at any time without the lock. On
	// rejection two references go: the cache's in sk_dst_reset and this one after it. On success
	// the caller has to release the result.
	struct dst_entry *dst = sk_dst_get(sk);

	if (dst && dst_rejected(dst, cookie)) {
		sk_dst_reset(sk);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

static inline bool sk_can_gso(const struct sock *sk)
{
	// Shifts the sock's segmentation type into the device's feature bits and requires every one of
	// them to be present.
	netdev_features_t want = (netdev_features_t)(u32)sk->sk_gso_type << NETDEV_FEAT_GSO_SHIFT;

	return (sk->sk_route_caps & want) == want;
}

// Derives from a new route what the sock may offload, then caches that route. The order matters:
// GSO is first granted, then withdrawn if the sock disabled it, and sk_can_gso is asked after
// both.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	struct net_device *dev = dst->dev;
	u32 max_segs = 1;

	sk->sk_route_caps = dev->features;
	// TCP gets GSO whatever the device says, since the stack can split the segments in software
	// just before transmission.
	if (sk_is_tcp(sk))
		sk->sk_route_caps |= NETDEV_FEAT(TX_GSO);
	if (sk->sk_route_caps & NETDEV_FEAT(TX_GSO))
		sk->sk_route_caps |= NETDEV_FEAT_GSO_SOFTWARE;
	if (sk->sk_gso_disabled)
		sk->sk_route_caps &= ~NETDEV_FEAT_GSO_MASK;
	if (sk_can_gso(sk)) {
		// A route that adds headers of its own, such as a tunnel or IPsec transform, rules out
		// segmentation offload here.
		if (dst->header_len) {
			sk->sk_route_caps &= ~NETDEV_FEAT_GSO_MASK;
		} else {
			// Large segments are built from page fragments and each resulting packet needs its own
			// checksum, so scatter-gather and checksum offload come along with GSO.
			sk->sk_route_caps |= NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_CSUM_GENERIC);
			// An IPv6 sock bound to a mapped address sends IPv4 packets, so the IPv4 size limit
			// applies to it.
			bool v6 = sk->skc_family == AF_INET6 && !(ipv6_addr_type(&sk->skc_v6_rcv_saddr) & IPV6_ADDR_MAPPED);
			u32 max_size = v6 ? dev->gso_max_size : dev->gso_ipv4_max_size;
			// Sizes above 65536 are left to TCP. A UDP sock on a device that offers 200000 is cut
			// to 65536 and ends up with 65536 - 321 = 65215.
			if (max_size > 65536 && !sk_is_tcp(sk))
				max_size = 65536;
			// Room for the largest TCP header stack.
			sk->sk_gso_max_size = max_size - 321;
			// A device reporting zero segments still yields 1, the value also used when there is
			// no GSO.
			max_segs = max_t(u32, dev->gso_max_segs, 1);
		}
	}
	sk->sk_gso_max_segs = (u16)max_segs;
	sk_dst_set(sk, dst);
}

/* ---- Timers ------------------------------------------------------------------------------------ */

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	// A pending timer owns one reference on the sock. mod_timer returns 0 when the timer was idle,
	// and only then is a new reference taken; re-arming keeps the existing one. The handler has to
	// drop it when it runs.
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	// Gives back the timer's reference only if the timer was really pending; otherwise the handler
	// has it. __sock_put does not free, so the caller must hold a reference of its own.
	if (timer_delete(timer))
		__sock_put(sk);
}

void sk_stop_timer_sync(struct sock *sk, struct timer_list *timer)
{
	// Also waits for a handler running on another processor, so the caller must not hold a lock
	// that the handler takes.
	if (timer_delete_sync(timer))
		__sock_put(sk);
}

/* ---- Owner, capabilities, signals ---------------------------------------------------------------- */

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
	// Two checks: the opener of the file had the capability, and the current task has it as well.
	// A privileged process that was handed a socket opened by someone else therefore does not lend
	// it power. A sock without a file fails.
	return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, user_ns, cap) &&
	       ns_capable(user_ns, cap);
}

bool sk_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

bool sk_net_capable(const struct sock *sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->owner_user_ns, cap); }

kuid_t sock_i_uid(struct sock *sk)
{
	// The callback lock keeps sock_orphan from detaching the socket between the test and the read
	// of its inode. An orphan is reported as global root.
	read_lock_bh(&sk->sk_callback_lock);
	struct inode *inode = sock_inode(sk->sk_socket);
	kuid_t uid = inode ? inode->i_owner_uid : GLOBAL_ROOT_UID;
	read_unlock_bh(&sk->sk_callback_lock);
	return uid;
}

unsigned long __sock_i_ino(struct sock *sk)
{
	struct inode *inode = sock_inode(sk->sk_socket);

	return inode ? inode->i_number : 0;
}

unsigned long sock_i_ino(struct sock *sk)
{
	local_bh_disable();
	unsigned long ino = __sock_i_ino(sk);
	local_bh_enable();
	return ino;
}

void sk_error_report(struct sock *sk) { sk->sk_error_report(sk); }

void sk_send_sigurg(struct sock *sk)
{
	// Async listeners are told only if send_sigurg found an owner to signal.
	if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner))
		sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

int sk_set_peek_off(struct sock *sk, int val)
{
	WRITE_ONCE(sk->sk_peek_off, val);
	return 0;
}

bool sk_busy_loop_end(void *p, unsigned long start_time)
{
	// Tells a busy-polling loop to stop: when a packet is queued, when polling is switched off, or
	// when the time is up. The queue is empty while its next pointer leads back to its own head,
	// which can be read without the lock.
	struct sock *sk = (struct sock *)p;
	unsigned int usec = READ_ONCE(sk->sk_ll_usec);

	if (READ_ONCE(sk->sk_receive_queue.next) != (struct sk_buff *)&sk->sk_receive_queue || !usec)
		return true;
	// Shifting nanoseconds right by 10 divides by 1024 and stands in for microseconds without a
	// division. start_time must come from the same clock, scaled alike.
	unsigned long now = (unsigned long)(local_clock() >> 10);
	return time_after(now, start_time + usec);
}

/* ---- The ownership lock and the backlog ------------------------------------------------------------ */

// Called with bottom halves disabled, returns so; sleeps until the owner lets go.
static void __lock_sock(struct sock *sk)
{
	struct wait_queue_entry wait;

	// Waiters queue exclusively, so each release wakes one of them. The spinlock is dropped just
	// for the sleep and held again when ownership is tested, so a woken waiter that finds the sock
	// taken by someone faster simply queues again.
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_bh(&sk->sk_lock.slock);
		schedule();
		spin_lock_bh(&sk->sk_lock.slock);
		if (!sock_owned_by_user(sk))
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}

void lock_sock_nested(struct sock *sk, int subclass)
{
	(void)subclass;
	// Two-level lock: the spinlock guards the owned mark for a moment, and the mark then keeps
	// other processes out while the owner may sleep. Softirqs that find it set do not wait but
	// park their packets on the backlog. release_sock undoes it.
	might_sleep();
	spin_lock_bh(&sk->sk_lock.slock);
	if (sock_owned_by_user(sk))
		__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
}

static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	// A buffer taken from the emergency reserves must be processed with access to those reserves,
	// hence the detour for it.
	if (sk_memalloc_socks() && skb->pfmemalloc)
		return __sk_backlog_rcv(sk, skb);
	return sk->sk_backlog_rcv(sk, skb);
}

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	// Such buffers are meant for socks that help to free memory; sk_add_backlog turns them away
	// from any other sock.
	BUG_ON(!sock_flag(sk, SK_FLAG_MEMALLOC));
	// The old state of the bit is saved and put back, so a task that already ran with PF_MEMALLOC
	// keeps it, while changes to other flags made during the call survive.
	unsigned int saved = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	int ret = sk->sk_backlog_rcv(sk, skb);
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	return ret;
}

// Called and returns with bottom halves disabled.
static void __release_sock(struct sock *sk)
{
	struct sk_buff *skb;

	while ((skb = sk->sk_backlog.head) != nullptr) {
		// The whole list is detached under the spinlock and processed without it, so softirqs can
		// go on queueing. The outer loop then picks up what arrived meanwhile, until it finds the
		// list empty with the lock held.
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		spin_unlock_bh(&sk->sk_lock.slock);
		do {
			// Saved first, because the receive function consumes the buffer.
			struct sk_buff *next = skb->next;

			skb_mark_not_on_list(skb);
			sk_backlog_rcv(sk, skb);
			cond_resched();
			skb = next;
		} while (skb);
		spin_lock_bh(&sk->sk_lock.slock);
	}
	// Only now: while draining, producers kept seeing the parked length, so a flood cannot keep the owner here.
	sk->sk_backlog.len = 0;
}

void __sk_flush_backlog(struct sock *sk)
{
	// Lets an owner work off the backlog in the middle of a long operation without giving up
	// ownership. The caller must own the sock.
	spin_lock_bh(&sk->sk_lock.slock);
	__release_sock(sk);
	spin_unlock_bh(&sk->sk_lock.slock);
}

void release_sock(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	// The backlog is drained while the mark is still set, so packets keep their order: a new one
	// arriving meanwhile is queued behind the old ones instead of being processed ahead of them.
	if (sk->sk_backlog.tail)
		__release_sock(sk);
	// Runs work that softirqs postponed because the sock was owned. It is called with the spinlock
	// held, so the hook must not sleep.
	if (sk->skc_prot->release_cb)
		sk->skc_prot->release_cb(sk);
	// Cleared under the spinlock before the wake-up, so the woken waiter finds the sock free.
	sk->sk_lock.owned = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
	spin_unlock_bh(&sk->sk_lock.slock);
}

bool __lock_sock_fast(struct sock *sk)
{
	might_sleep();
	// The return value tells the caller how to unlock. False means that the spinlock is still held
	// with bottom halves off, so the caller must not sleep and unlocks the spinlock itself; true
	// means full ownership, to be ended with release_sock.
	spin_lock_bh(&sk->sk_lock.slock);
	if (!sock_owned_by_user(sk))
		return false;
	__lock_sock(sk);
	sk->sk_lock.owned = 1;
	spin_unlock_bh(&sk->sk_lock.slock);
	return true;
}

// A program changing options runs where its hook already holds the
// socket (its context is set on the task); every other caller locks it.
void sockopt_lock_sock(struct sock *sk)
{
	if (!current->bpf_ctx)
		lock_sock(sk);
}
void sockopt_release_sock(struct sock *sk)
{
	if (!current->bpf_ctx)
		release_sock(sk);
}

static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
	// Sums packets parked on the backlog and those already queued to the reader. The test is
	// "greater than", so a sock exactly at its limit still takes one more buffer and can overshoot
	// by that buffer's size.
	unsigned int qsize = (unsigned int)sk->sk_backlog.len + (unsigned int)sk_rmem_alloc_get(sk);

	return qsize > limit;
}

int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
	// Called with the spinlock held while a process owns the sock. On an error the buffer still
	// belongs to the caller, who must free it.
	if (sk_rcvqueues_full(sk, limit))
		return -ENOBUFS;
	if (skb->pfmemalloc && !sock_flag(sk, SK_FLAG_MEMALLOC))
		return -ENOMEM;
	// The buffer outlives the receive path's RCU section.
	skb_dst_force(skb);
	if (!sk->sk_backlog.tail)
		sk->sk_backlog.head = skb;
	else
		sk->sk_backlog.tail->next = skb;
	sk->sk_backlog.tail = skb;
	skb->next = nullptr;
	// Grows with each parked buffer and is reset in __release_sock when the backlog is empty, not
	// buffer by buffer.
	sk->sk_backlog.len += (int)skb->truesize;
	return 0;
}

int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap, bool refcounted)
{
	// Receive path for softirqs. It consumes the buffer in every case, and the caller's reference
	// on the sock too when refcounted is set. Dropped packets return 0 as well, so the result does
	// not report a drop.
	int rc = 0;

	(void)nested;
	if (sk_filter_trim_cap(sk, skb, trim_cap)) {
		kfree_skb_reason(skb, DROP_REASON_SOCKET_FILTER);
		goto out;
	}
	// The device pointer is valid only during the receive path, and the buffer may now wait in a
	// queue.
	skb->dev = nullptr;
	// An early test without the lock: a flooded sock sheds packets before they compete for its
	// spinlock. sk_add_backlog repeats the test under the lock.
	if (sk_rcvqueues_full(sk, (unsigned int)READ_ONCE(sk->sk_rcvbuf))) {
		atomic_inc(&sk->sk_drops);
		kfree_skb_reason(skb, DROP_REASON_SOCKET_RCVBUFF);
		goto out;
	}
	bh_lock_sock(sk);
	// With no owner the packet is processed at once under the spinlock. Otherwise it waits on the
	// backlog for release_sock.
	if (!sock_owned_by_user(sk)) {
		rc = sk_backlog_rcv(sk, skb);
	} else if (sk_add_backlog(sk, skb, (unsigned int)READ_ONCE(sk->sk_rcvbuf))) {
		bh_unlock_sock(sk);
		atomic_inc(&sk->sk_drops);
		kfree_skb_reason(skb, DROP_REASON_SOCKET_BACKLOG);
		goto out;
	}
	bh_unlock_sock(sk);
out:
	if (refcounted)
		sock_put(sk);
	return rc;
}

// Waits until the tail of the receive queue is no longer the given buffer. Called and left with
// the sock owned; returns nonzero if data arrived, 0 after a timeout or signal, and -EPIPE if the
// connection was dropped meanwhile.
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb)
{
	struct wait_queue_entry wait;
	int rc;

	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_ = current;
	// Queued before the sock is released, so a packet that comes in between release_sock and
	// wait_woken still marks this entry as woken and the sleep ends at once.
	add_wait_queue(sk_sleep(sk), &wait);
	sk_set_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	// Noted before ownership is given up. A disconnect during the sleep changes the counter, and
	// the queue must then not be judged as if it still belonged to the same connection.
	int disconnects = READ_ONCE(sk->sk_disconnects);
	release_sock(sk);
	if (skb_peek_tail(&sk->sk_receive_queue) == skb)
		*timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, *timeo);
	lock_sock(sk);
	if (disconnects != READ_ONCE(sk->sk_disconnects))
		rc = -EPIPE;
	else
		rc = skb_peek_tail(&sk->sk_receive_queue) != skb;
	sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	remove_wait_queue(sk_sleep(sk), &wait);
	return rc;
}

/* ---- The protocol pool ------------------------------------------------------------------------------ */

// Pages move between this processor's reserve and the shared counter in batches.
static void sk_memory_allocated_add(struct sock *sk, int amt)
{
	struct proto *prot = sk->skc_prot;
	unsigned long flags;

	// With interrupts off the reserve cannot be changed under us on this processor. It may be
	// negative: the shared counter plus all reserves gives the true figure. With the batch at 256,
	// a reserve of 250 that gets 10 more pages moves 260 to the shared counter and restarts at 0.
	local_irq_save(flags);
	int *reserve = this_cpu_ptr(prot->per_cpu_fw_alloc);
	*reserve += amt;
	if (*reserve >= READ_ONCE(sysctl_mem_pcpu_rsv)) {
		atomic_long_add(*reserve, prot->memory_allocated);
		*reserve = 0;
	}
	local_irq_restore(flags);
}

static void sk_memory_allocated_sub(struct sock *sk, int amt)
{
	struct proto *prot = sk->skc_prot;
	unsigned long flags;

	local_irq_save(flags);
	int *reserve = this_cpu_ptr(prot->per_cpu_fw_alloc);
	*reserve -= amt;
	// The mirror image: at -256 or below the negative reserve is added, which lowers the shared
	// counter.
	if (*reserve <= -READ_ONCE(sysctl_mem_pcpu_rsv)) {
		atomic_long_add(*reserve, prot->memory_allocated);
		*reserve = 0;
	}
	local_irq_restore(flags);
}

long sk_memory_allocated(const struct sock *sk)
{
	// Pages still held in the per-processor reserves are missing from this figure, so it is
	// approximate and the raw counter can dip below zero for a moment; negative values are
	// reported as 0.
	long v = atomic_long_read(sk->skc_prot->memory_allocated);

	return v > 0 ? v : 0;
}

static inline long sk_prot_mem_limits(const struct sock *sk, int index) { return READ_ONCE(sk->skc_prot->sysctl_mem[index]); }

bool sk_under_memory_pressure(const struct sock *sk)
{
	// A protocol without a pressure flag does not take part in pressure handling at all, not even
	// through its cgroup. Otherwise pressure in the sock's cgroup counts just like pressure on the
	// whole protocol.
	if (!sk->skc_prot->memory_pressure)
		return false;
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg && mem_cgroup_under_socket_pressure(sk->sk_memcg))
		return true;
	return !!READ_ONCE(*sk->skc_prot->memory_pressure);
}

void sk_enter_memory_pressure(struct sock *sk)
{
	if (sk->skc_prot->enter_memory_pressure)
		sk->skc_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(struct sock *sk)
{
	if (sk->skc_prot->leave_memory_pressure) {
		sk->skc_prot->leave_memory_pressure(sk);
	} else {
		// Without a hook the flag is cleared directly, and written only if it was set, so that the
		// common calls do not dirty a cache line shared by all processors.
		unsigned long *memory_pressure = sk->skc_prot->memory_pressure;

		if (memory_pressure && READ_ONCE(*memory_pressure))
			WRITE_ONCE(*memory_pressure, 0);
	}
}

static inline int sk_get_wmem0(const struct sock *sk, const struct proto *proto)
{
	// The minimum is either a per-namespace setting, found by its byte offset within the
	// namespace, or one global value. An offset of 0 means that the protocol uses the global one.
	if (proto->sysctl_wmem_offset)
		return READ_ONCE(*(const int *)((const char *)sock_net(sk) + proto->sysctl_wmem_offset));
	return READ_ONCE(*proto->sysctl_wmem);
}

static inline int sk_get_rmem0(const struct sock *sk, const struct proto *proto)
{
	if (proto->sysctl_rmem_offset)
		return READ_ONCE(*(const int *)((const char *)sock_net(sk) + proto->sysctl_rmem_offset));
	return READ_ONCE(*proto->sysctl_rmem);
}

static inline int sk_unused_reserved_mem(const struct sock *sk)
{
	if (likely(!sk->sk_reserved_mem))
		return 0;
	// Reserved bytes not yet used by queued data in either direction. Reserving 65536 with 20000
	// queued to send and 10000 received leaves 35536; heavier use gives 0.
	int unused = (int)sk->sk_reserved_mem - sk->sk_wmem_queued - sk_rmem_alloc_get(sk);
	return unused > 0 ? unused : 0;
}

static void sk_stream_moderate_sndbuf(struct sock *sk)
{
	// A size that the user fixed is left alone. Otherwise the send buffer shrinks to half of what
	// is queued, but not below the unused reservation or SOCK_MIN_SNDBUF. With 100000 bytes queued
	// and a limit of 180224 the new limit is 50000, if both floors are lower.
	if (sk->sk_userlocks & SK_USERLOCK_SNDBUF)
		return;
	int val = min(sk->sk_sndbuf, sk->sk_wmem_queued >> 1);
	val = max(val, sk_unused_reserved_mem(sk));
	WRITE_ONCE(sk->sk_sndbuf, max(val, SOCK_MIN_SNDBUF));
}

static inline long sk_sockets_allocated_read_positive(const struct sock *sk)
{
	int *count = sk->skc_prot->sockets_allocated;
	int v = count ? READ_ONCE(*count) : 0;

	return v > 0 ? v : 0;
}

// In softirq context the charge may not sleep.
static inline gfp_t sk_memcg_charge_gfp(void) { return in_softirq() ? GFP_ATOMIC : GFP_KERNEL; }

int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind)
{
	// Decides whether a sock may take amt more pages. It returns 1 with the pages charged to the
	// protocol's pool and, when there is one, the cgroup, or 0 with both charges undone. The three
	// limits mean: up to the first no pressure, above the second pressure, above the third
	// refusal, with one exception for stream senders.
	struct mem_cgroup *memcg = mem_cgroup_sockets_enabled() ? sk->sk_memcg : nullptr;
	struct proto *prot = sk->skc_prot;
	bool charged = false;

	// Charged first and checked afterwards, so that concurrent callers see each other's pages
	// instead of all passing the same test.
	sk_memory_allocated_add(sk, amt);
	long allocated = sk_memory_allocated(sk);
	if (memcg) {
		if (!mem_cgroup_charge_socket_pages(memcg, (unsigned int)amt, sk_memcg_charge_gfp()))
			goto suppress_allocation;
		charged = true;
	}
	// Between the first and second limits the pressure state is left as it was, which keeps it
	// from flickering on and off.
	if (allocated <= sk_prot_mem_limits(sk, 0)) {
		sk_leave_memory_pressure(sk);
		return 1;
	}
	if (allocated > sk_prot_mem_limits(sk, 1))
		sk_enter_memory_pressure(sk);
	if (allocated > sk_prot_mem_limits(sk, 2))
		goto suppress_allocation;

	// Every sock may grow to its guaranteed minimum.
	if (kind == SK_MEM_RECV) {
		if (sk_rmem_alloc_get(sk) < sk_get_rmem0(sk, prot))
			return 1;
	} else {
		int wmem0 = sk_get_wmem0(sk, prot);
		// Stream protocols count queued data in sk_wmem_queued; others have just the truesize of
		// their buffers in flight.
		if (sk->sk_type == SOCK_STREAM) {
			if (sk->sk_wmem_queued < wmem0)
				return 1;
		} else if ((int)refcount_read(&sk->sk_wmem_alloc) < wmem0) {
			return 1;
		}
	}
	if (prot->memory_pressure) {
		if (!sk_under_memory_pressure(sk))
			return 1;
		// Below the average share a sock may still grow.
		long long socks = sk_sockets_allocated_read_positive(sk);
		// Pretends that every sock used as much as this one. With a third limit of 100000 pages
		// and 1000 socks, a sock holding 50 pages passes, as 50000 is below the limit, while one
		// holding 100 pages does not.
		long long pages = sk_mem_pages(sk->sk_wmem_queued + sk_rmem_alloc_get(sk) + sk->sk_forward_alloc);
		if (sk_prot_mem_limits(sk, 2) > socks * pages)
			return 1;
	}

suppress_allocation:
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		// Shrinks the send buffer first, which makes the test below more likely to hold: a sender
		// over its limit will block on its own, so the present request may be let through.
		sk_stream_moderate_sndbuf(sk);
		// Such a sender waits for send space rather than failing.
		if (sk->sk_wmem_queued + size >= sk->sk_sndbuf) {
			// The request goes ahead although the cgroup refused it, so the charge is forced.
			// Otherwise the later uncharge would give back pages that were not counted.
			if (memcg && !charged)
				mem_cgroup_charge_socket_pages(memcg, (unsigned int)amt, sk_memcg_charge_gfp() | __GFP_NOFAIL);
			return 1;
		}
	}
	sk_memory_allocated_sub(sk, amt);
	if (charged)
		mem_cgroup_uncharge_socket_pages(memcg, (unsigned int)amt);
	return 0;
}

int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	// Rounds the request up to whole pages. The surplus stays in sk_forward_alloc, from which
	// later buffers are charged without asking the pool again.
	int amt = sk_mem_pages(size);

	// Added before the decision because __sk_mem_raise_allocated includes sk_forward_alloc in the
	// sock's usage; taken back on refusal.
	sk->sk_forward_alloc += amt * SK_PAGE_SIZE;
	int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
	if (!ret)
		sk->sk_forward_alloc -= amt * SK_PAGE_SIZE;
	return ret;
}

void __sk_mem_reduce_allocated(struct sock *sk, int amount)
{
	// The amount is in pages here, already removed from sk_forward_alloc by the caller.
	sk_memory_allocated_sub(sk, amount);
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_uncharge_socket_pages(sk->sk_memcg, (unsigned int)amount);
	unsigned long *memory_pressure = sk->skc_prot->memory_pressure;
	// The pressure flag is cleared once usage is below the first limit. The cheap tests come
	// first, so the shared counter is read only while there is pressure.
	if (memory_pressure && READ_ONCE(*memory_pressure) && sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0))
		sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(struct sock *sk, int amount)
{
	// Rounds down to whole pages and leaves the rest in sk_forward_alloc. With a page size of
	// 4096, an amount of 10000 gives back 2 pages, and 1808 bytes stay.
	amount /= SK_PAGE_SIZE;
	sk->sk_forward_alloc -= amount * SK_PAGE_SIZE;
	__sk_mem_reduce_allocated(sk, amount);
}

void sk_mem_reclaim(struct sock *sk)
{
	if (!sk_has_account(sk))
		return;
	// Memory set aside through SO_RESERVE_MEM is kept out of the reclaim, and less than a page is
	// not worth returning.
	int reclaimable = sk->sk_forward_alloc - sk_unused_reserved_mem(sk);
	if (reclaimable >= SK_PAGE_SIZE)
		__sk_mem_reclaim(sk, reclaimable);
}

/* ---- Ownership of buffers ---------------------------------------------------------------------------------- */

void sock_rfree(struct sk_buff *skb)
{
	// Destructor of received buffers: returns the bytes to sk_forward_alloc, not to the pool, so
	// that the next packet can use them straight away.
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;

	atomic_sub((int)len, &sk->sk_backlog.rmem_alloc);
	sk_mem_uncharge(sk, (int)len);
}

void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	// Any earlier owner is released first, since the buffer carries a single owner and destructor.
	// The memory must already be scheduled, as __sock_queue_rcv_skb does with sk_rmem_schedule,
	// because this charge does not check.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)skb->truesize, &sk->sk_backlog.rmem_alloc);
	sk_mem_charge(sk, (int)skb->truesize);
}

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	// Charges the buffer's truesize to the sender. The charge also keeps the sock's memory alive
	// until the buffer is freed, so no separate reference is taken.
	skb_orphan(skb);
	skb->sk = sk;
	if (unlikely(!sk_fullsock(sk))) {
		// Request and time-wait socks have no write memory: the buffer holds a reference instead.
		skb->destructor = sock_edemux;
		sock_hold(sk);
		return;
	}
	skb->destructor = sock_wfree;
	u32 txhash = READ_ONCE(sk->sk_txhash);
	// Carries the sock's flow hash to the packet, so all its packets take the same path and queue
	// until sk_txhash_redraw changes it.
	if (txhash) {
		skb->l4_hash = 1;
		skb->hash = txhash;
	}
	refcount_add((int)skb->truesize, &sk->sk_wmem_alloc);
}

void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	unsigned int len = skb->truesize;

	// Protocols with a write queue of their own do their own wake-ups, so for them only the charge
	// is dropped.
	if (!sock_flag(sk, SK_FLAG_USE_WRITE_QUEUE)) {
		if (sock_flag(sk, SK_FLAG_RCU_FREE) && sk->sk_write_space == sk_default_write_space) {
			// The sock may reach zero in this subtraction while its memory is still read below.
			// The read section bridges that, because SK_FLAG_RCU_FREE makes the free wait for a
			// grace period, and it saves the second atomic operation that the general path needs.
			rcu_read_lock();
			bool free = refcount_sub_and_test((int)len, &sk->sk_wmem_alloc);
			if (sk_below_half_sndbuf(sk)) {
				struct socket_wq *wq = rcu_dereference(sk->sk_wq);
				if (skwq_has_sleeper(wq))
					wake_up_interruptible_sync_poll(&wq->wait, 0x304);
				if (wq && sock_flag(sk, SK_FLAG_FASYNC))
					sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT);
			}
			rcu_read_unlock();
			if (unlikely(free))
				__sk_free(sk);
			return;
		}
		// The sock's own unit keeps the count above zero here.
		WARN_ON(refcount_sub_and_test((int)len - 1, &sk->sk_wmem_alloc));
		sk->sk_write_space(sk);
		// One byte was held back so that the sock survives its own callback. For a truesize of
		// 768, 767 go first, the callback runs, and the last 1 may free the sock.
		len = 1;
	}
	if (refcount_sub_and_test((int)len, &sk->sk_wmem_alloc))
		__sk_free(sk);
}

void __sock_wfree(struct sk_buff *skb)
{
	// Drops the charge without waking writers.
	struct sock *sk = skb->sk;

	if (refcount_sub_and_test((int)skb->truesize, &sk->sk_wmem_alloc))
		__sk_free(sk);
}

void sock_efree(struct sk_buff *skb) { sock_put(skb->sk); }

void sock_pfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	// Such socks are looked up without references.
	if (sk_fullsock(sk) && sock_flag(sk, SK_FLAG_RCU_FREE))
		return;
	sock_gen_put(sk);
}

void skb_orphan_partial(struct sk_buff *skb)
{
	// A pure acknowledgement carries no write memory.
	if (skb->truesize == 2)
		return;
	// Lets a buffer that stays in flight for long stop counting against the sender while keeping
	// the sock reachable: the write charge is swapped for a plain reference. Buffers with another
	// destructor, or still to be encrypted, skip the swap.
	if (skb->destructor == sock_wfree && !skb->decrypted) {
		struct sock *sk = skb->sk;

		// The reference comes first, since orphaning drops the write charge that may be the last
		// thing keeping the sock. A count that is already zero cannot be revived, and then the
		// buffer is orphaned altogether.
		if (refcount_inc_not_zero(&sk->skc_refcnt)) {
			skb_orphan(skb);
			skb->sk = sk;
			skb->destructor = sock_efree;
			return;
		}
	}
	skb_orphan(skb);
}

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	// The limit is tested before the allocation and without the new size, so one buffer can push
	// the sock past its send limit. With force set the test is skipped.
	if (force || refcount_read(&sk->sk_wmem_alloc) < (unsigned int)READ_ONCE(sk->sk_sndbuf)) {
		struct sk_buff *skb = alloc_skb((unsigned int)size, priority);

		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

// Gives back what sock_omalloc charged; it holds no reference, so the sock must outlive these
// buffers.
static void sock_ofree(struct sk_buff *skb) { atomic_sub((int)skb->truesize, &skb->sk->sk_omem_alloc); }

struct sk_buff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority)
{
	// Unlike sock_wmalloc, this estimates the buffer's full size up front, so the option memory
	// limit is not passed by a single large request. The charge afterwards uses the actual
	// truesize.
	if ((unsigned long)atomic_read(&sk->sk_omem_alloc) + SK_TRUESIZE(size) > (unsigned long)READ_ONCE(sysctl_optmem_max))
		return nullptr;
	struct sk_buff *skb = alloc_skb((unsigned int)size, priority);
	if (!skb)
		return nullptr;
	atomic_add((int)skb->truesize, &sk->sk_omem_alloc);
	skb->sk = sk;
	skb->destructor = sock_ofree;
	return skb;
}

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	int optmem_max = READ_ONCE(sysctl_optmem_max);

	// The size is compared unsigned, so a negative one fails at once instead of passing the sum.
	// The caller must give the same size to sock_kfree_s, since nothing here records it.
	if ((unsigned int)size <= (unsigned int)optmem_max && atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
		// Counted first: the allocation may sleep while others charge.
		atomic_add(size, &sk->sk_omem_alloc);
		void *mem = kmalloc((size_t)size, priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_omem_alloc);
	}
	return nullptr;
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	if (WARN_ON_ONCE(!mem))
		return;
	kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_kzfree_s(struct sock *sk, void *mem, int size)
{
	if (WARN_ON_ONCE(!mem))
		return;
	// Clears the memory before it is freed, for keys and similar contents.
	kfree_sensitive(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	struct wait_queue_entry wait;

	init_wait_entry(&wait, 0);
	// Waits for send space without owning the sock. Returns the time left; the caller tests every
	// condition again, because this function does not say why it stopped.
	sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
	for (;;) {
		if (!timeo)
			break;
		if (signal_pending(current))
			break;
		// The bit and the wait entry are both in place before the space is checked. A buffer freed
		// after the check therefore finds the sleeper, and the wake-up is not lost.
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (refcount_read(&sk->sk_wmem_alloc) < (unsigned int)READ_ONCE(sk->sk_sndbuf))
			break;
		if (READ_ONCE(sk->sk_shutdown) & SK_SEND_SHUTDOWN)
			break;
		if (READ_ONCE(sk->sk_err))
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk_sleep(sk), &wait);
	return timeo;
}

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
				     int *errcode, int max_page_order)
{
	// Allocates a send buffer, waiting for room if allowed. Each round checks in a fixed order:
	// pending error, shutdown, space, time, signal. A broken connection is thus reported even when
	// there is room.
	long timeo = noblock ? 0 : sk->sk_sndtimeo;
	int err;

	for (;;) {
		err = sock_error(sk);
		if (err != 0)
			goto failure;
		err = -EPIPE;
		if (READ_ONCE(sk->sk_shutdown) & SK_SEND_SHUTDOWN)
			goto failure;
		if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
			break;
		// Marks the sender as short of space before giving up, so that a non-blocking caller is
		// also notified when room appears.
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		err = -EAGAIN;
		if (!timeo)
			goto failure;
		if (signal_pending(current)) {
			// With no timeout the call can be restarted after the signal. With a finite one a
			// restart would begin the full wait again, so the caller gets -EINTR.
			err = timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
			goto failure;
		}
		timeo = sock_wait_for_wmem(sk, timeo);
	}
	{
		// Reached with room available. A failed allocation has its error written through errcode
		// by the allocator, so the label below is not used for it.
		struct sk_buff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
		if (skb)
			skb_set_owner_w(skb, sk);
		return skb;
	}
failure:
	*errcode = err;
	return nullptr;
}

/* ---- Receive queueing ---------------------------------------------------------------------------------------- */

int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff_head *list = &sk->sk_receive_queue;
	unsigned long flags;

	// Queues a buffer that has already passed the filter. The two refusals carry different codes,
	// which sock_queue_rcv_skb_reason translates: -ENOMEM for a full receive buffer, -ENOBUFS for
	// an exhausted protocol pool. On failure the caller keeps the buffer.
	if (sk_rmem_alloc_get(sk) >= READ_ONCE(sk->sk_rcvbuf)) {
		atomic_inc(&sk->sk_drops);
		return -ENOMEM;
	}
	if (!sk_rmem_schedule(sk, skb, (int)skb->truesize)) {
		atomic_inc(&sk->sk_drops);
		return -ENOBUFS;
	}
	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);
	// The buffer may wait long past the receive path's RCU section.
	skb_dst_force(skb);
	spin_lock_irqsave(&list->lock, flags);
	*sock_skb_dropcount(skb) = sock_flag(sk, SK_FLAG_RXQ_OVFL) ? (u32)atomic_read(&sk->sk_drops) : 0;
	// Once the lock is released a reader may take and free the buffer, so nothing after this may
	// touch it. The drop count is stored before for the same reason.
	__skb_queue_tail(list, skb);
	spin_unlock_irqrestore(&list->lock, flags);
	if (!sock_flag(sk, SK_FLAG_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}

int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason)
{
	enum skb_drop_reason drop_reason = DROP_REASON_NOT_DROPPED_YET;
	// A trim cap of 1 means that the filter may shorten the packet but must leave at least one
	// byte.
	int err = sk_filter_trim_cap(sk, skb, 1);

	if (err) {
		drop_reason = DROP_REASON_SOCKET_FILTER;
	} else {
		err = __sock_queue_rcv_skb(sk, skb);
		if (err == -ENOMEM)
			drop_reason = DROP_REASON_SOCKET_RCVBUFF;
		else if (err == -ENOBUFS)
			drop_reason = DROP_REASON_PROTO_MEM;
	}
	if (reason)
		*reason = drop_reason;
	return err;
}

/* ---- Page fragments ------------------------------------------------------------------------------------------ */

#define SK_FRAG_PAGE_ORDER 3

bool skb_page_frag_refill(unsigned int sz, struct page_fragment *pfrag, gfp_t gfp)
{
	// Makes sure that the fragment has sz free bytes, reusing the current page where possible. On
	// success the caller copies at offset and advances it. The fragment owns one page reference,
	// which is dropped when a new page replaces the old.
	if (pfrag->page) {
		// Nobody else holds it: the whole page is ours again.
		if (page_ref_count(compound_head(pfrag->page)) == 1) {
			pfrag->offset = 0;
			return true;
		}
		// Others still use the page, but there is room behind their data.
		if (pfrag->offset + sz <= pfrag->size)
			return true;
		put_page(pfrag->page);
	}
	pfrag->offset = 0;
	if (!READ_ONCE(sysctl_high_order_alloc_disable)) {
		// Many small writes copied into one page; a failure costs only the fallback below.
		pfrag->page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY,
					  SK_FRAG_PAGE_ORDER);
		if (likely(pfrag->page)) {
			pfrag->size = SK_PAGE_SIZE << SK_FRAG_PAGE_ORDER;
			return true;
		}
	}
	// Null on failure, which also overwrites the old pointer whose reference was dropped above, so
	// the fragment is left empty rather than stale.
	pfrag->page = alloc_page(gfp);
	if (likely(pfrag->page)) {
		pfrag->size = SK_PAGE_SIZE;
		return true;
	}
	return false;
}

bool sk_page_frag_refill(struct sock *sk, struct page_fragment *pfrag)
{
	// Asks for 32 bytes at least. That is enough to go on; the caller writes what fits and asks
	// again.
	if (likely(skb_page_frag_refill(32U, pfrag, sk->sk_allocation)))
		return true;
	// No page to be had is treated as a sign of pressure for the whole protocol, and this sock's
	// send buffer is reduced as well.
	sk_enter_memory_pressure(sk);
	sk_stream_moderate_sndbuf(sk);
	return false;
}

/* ---- Memory-reclaim socks, meminfo and reservations ------------------------------------------------------------ */

void sk_set_memalloc(struct sock *sk)
{
	// For socks that memory reclaim itself depends on, such as swap over the network: they may dig
	// into the emergency reserves, so that reclaim does not wait for itself.
	sock_set_flag(sk, SK_FLAG_MEMALLOC);
	sk->sk_allocation |= __GFP_MEMALLOC;
	atomic_inc(&memalloc_socks);
}

void sk_clear_memalloc(struct sock *sk)
{
	sock_reset_flag(sk, SK_FLAG_MEMALLOC);
	sk->sk_allocation &= ~__GFP_MEMALLOC;
	atomic_dec(&memalloc_socks);
	// It may have passed its receive limits while it was exempt.
	sk_mem_reclaim(sk);
}

void sk_get_meminfo(const struct sock *sk, u32 *mem)
{
	// The index of each value is part of the interface: SO_MEMINFO copies this array to the user
	// as it is. The array must have room for nine entries.
	mem[0] = (u32)sk_rmem_alloc_get(sk);
	mem[1] = (u32)READ_ONCE(sk->sk_rcvbuf);
	mem[2] = (u32)sk_wmem_alloc_get(sk);
	mem[3] = (u32)READ_ONCE(sk->sk_sndbuf);
	mem[4] = (u32)(sk->skc_prot->forward_alloc_get ? sk->skc_prot->forward_alloc_get(sk) : sk->sk_forward_alloc);
	mem[5] = (u32)READ_ONCE(sk->sk_wmem_queued);
	mem[6] = (u32)atomic_read(&sk->sk_omem_alloc);
	mem[7] = (u32)READ_ONCE(sk->sk_backlog.len);
	mem[8] = (u32)atomic_read(&sk->sk_drops);
}

void sock_release_reserved_memory(struct sock *sk, int bytes)
{
	// Gives back whole pages only; the remainder stays reserved. The reservation is lowered before
	// the reclaim, since sk_mem_reclaim leaves reserved memory untouched.
	bytes = bytes / SK_PAGE_SIZE * SK_PAGE_SIZE;
	WARN_ON_ONCE(bytes < 0 || (u32)bytes > sk->sk_reserved_mem);
	WRITE_ONCE(sk->sk_reserved_mem, sk->sk_reserved_mem - (u32)bytes);
	sk_mem_reclaim(sk);
}

int sock_reserve_memory(struct sock *sk, int bytes)
{
	// Reservations are charged to a memory cgroup, so a sock without one cannot have any.
	if (!mem_cgroup_sockets_enabled() || !sk->sk_memcg || !sk_has_account(sk))
		return -EOPNOTSUPP;
	if (!bytes)
		return 0;
	int pages = sk_mem_pages(bytes);
	if (!mem_cgroup_charge_socket_pages(sk->sk_memcg, (unsigned int)pages, GFP_KERNEL | __GFP_RETRY_MAYFAIL))
		return -ENOMEM;
	sk_memory_allocated_add(sk, pages);
	// Stops at the second limit, where pressure begins, so that reservations cannot push the
	// protocol into it. Both charges are undone on refusal.
	if (sk_memory_allocated(sk) > sk_prot_mem_limits(sk, 1)) {
		sk_memory_allocated_sub(sk, pages);
		mem_cgroup_uncharge_socket_pages(sk->sk_memcg, (unsigned int)pages);
		return -ENOMEM;
	}
	// The pages become forward allocation, ready for use in either direction; sk_reserved_mem
	// records how much of it must be kept. With a page size of 4096, a request for 5000 bytes
	// reserves 8192.
	sk->sk_forward_alloc += pages * SK_PAGE_SIZE;
	WRITE_ONCE(sk->sk_reserved_mem, sk->sk_reserved_mem + (u32)(pages * SK_PAGE_SIZE));
	return 0;
}

/* ---- SOL_SOCKET options ------------------------------------------------------------------------ */

#include <zelvo/uaccess.h>
#include <zelvo/ethtool.h>
#include <zelvo/random.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/ratelimit.h>
#include <zelvo/filter.h>
#include <zelvo/inet.h>
#include <zelvo/file.h>

static void sk_dst_negative_advice(struct sock *sk);

int copy_from_sockopt(void *dst, struct sockopt_ptr src, size_t size)
{
	// Options come from user memory or, when the kernel itself is the caller, from kernel memory.
	// The flag in the pointer selects the copy, so the option code is the same for both.
	if (src.kernel) {
		memcpy(dst, src.p, size);
		return 0;
	}
	return copy_from_user(dst, (const void __user *)src.p, size) ? -EFAULT : 0;
}

int copy_to_sockopt(struct sockopt_ptr dst, const void *src, size_t size)
{
	if (dst.kernel) {
		memcpy(dst.p, src, size);
		return 0;
	}
	return copy_to_user((void __user *)dst.p, src, size) ? -EFAULT : 0;
}

// What each option number allows; a refusal in either direction is answered here.
struct sockopt_rule {
	// Whether the option may be written and whether it may be read.
	bool set, get;
};
// Indexed by option number. A number not listed is zero-filled and so refused both ways. An option
// allowed here also needs its case in the switch of sk_setsockopt_locked or sk_getsockopt.
static constexpr struct sockopt_rule sockopt_rules[SO_OPTION_LAST + 1] = {
	[0] = {false, false},
	[SO_DEBUG] = {true, true},
	[SO_REUSEADDR] = {true, true},
	[SO_TYPE] = {false, true},
	[SO_ERROR] = {false, true},
	[SO_DONTROUTE] = {true, true},
	[SO_BROADCAST] = {true, true},
	[SO_SNDBUF] = {true, true},
	[SO_RCVBUF] = {true, true},
	[SO_KEEPALIVE] = {true, true},
	[SO_OOBINLINE] = {true, true},
	[SO_NO_CHECK] = {true, true},
	[SO_PRIORITY] = {true, true},
	[SO_LINGER] = {true, true},
	[SO_BSDCOMPAT] = {true, true},
	[SO_REUSEPORT] = {true, true},
	[SO_RCVLOWAT] = {true, true},
	[SO_SNDLOWAT] = {false, true},
	[SO_RCVTIMEO_OLD] = {true, true},
	[SO_SNDTIMEO_OLD] = {true, true},
	[SO_PASSCRED] = {true, true},
	[SO_PEERCRED] = {false, true},
	[SO_SECURITY_AUTHENTICATION] = {false, false},
	[SO_SECURITY_ENCRYPTION_TRANSPORT] = {false, false},
	[SO_SECURITY_ENCRYPTION_NETWORK] = {false, false},
	[SO_BINDTODEVICE] = {true, true},
	[SO_ATTACH_FILTER] = {true, true},
	[SO_DETACH_FILTER] = {true, false},
	[SO_PEERNAME] = {false, true},
	[SO_TIMESTAMP_OLD] = {true, true},
	[SO_ACCEPTCONN] = {false, true},
	[SO_PEERSEC] = {false, false},
	[SO_SNDBUFFORCE] = {true, false},
	[SO_RCVBUFFORCE] = {true, false},
	[SO_PASSSEC] = {true, true},
	[SO_TIMESTAMPNS_OLD] = {true, true},
	[SO_MARK] = {true, true},
	[SO_TIMESTAMPING_OLD] = {true, true},
	[SO_PROTOCOL] = {false, true},
	[SO_DOMAIN] = {false, true},
	[SO_RXQ_OVFL] = {true, true},
	[SO_WIFI_STATUS] = {true, true},
	[SO_PEEK_OFF] = {true, true},
	[SO_NOFCS] = {true, true},
	[SO_LOCK_FILTER] = {true, true},
	[SO_SELECT_ERR_QUEUE] = {true, true},
	[SO_BUSY_POLL] = {true, true},
	[SO_MAX_PACING_RATE] = {true, true},
	[SO_BPF_EXTENSIONS] = {false, true},
	[SO_INCOMING_CPU] = {true, true},
	[SO_ATTACH_BPF] = {true, false},
	[SO_ATTACH_REUSEPORT_CBPF] = {true, false},
	[SO_ATTACH_REUSEPORT_EBPF] = {true, false},
	[SO_CNX_ADVICE] = {true, false},
	[SCM_TIMESTAMPING_OPT_STATS] = {false, false},
	[SO_MEMINFO] = {false, true},
	[SO_INCOMING_NAPI_ID] = {false, true},
	[SO_COOKIE] = {false, true},
	[SCM_TIMESTAMPING_PKTINFO] = {false, false},
	[SO_PEERGROUPS] = {false, true},
	[SO_ZEROCOPY] = {true, true},
	[SO_TXTIME] = {true, true},
	[SO_BINDTOIFINDEX] = {true, true},
	[SO_TIMESTAMP_NEW] = {true, true},
	[SO_TIMESTAMPNS_NEW] = {true, true},
	[SO_TIMESTAMPING_NEW] = {true, true},
	[SO_RCVTIMEO_NEW] = {true, true},
	[SO_SNDTIMEO_NEW] = {true, true},
	[SO_DETACH_REUSEPORT_BPF] = {true, false},
	[SO_PREFER_BUSY_POLL] = {true, true},
	[SO_BUSY_POLL_BUDGET] = {true, false},
	[SO_NETNS_COOKIE] = {false, true},
	[SO_BUF_LOCK] = {true, true},
	[SO_RESERVE_MEM] = {true, true},
	[SO_TXREHASH] = {true, true},
	[SO_RCVMARK] = {true, true},
	[SO_PASSPIDFD] = {true, true},
	[SO_PEERPIDFD] = {false, true},
};
// Ties the table to the highest option number, so that adding an option forces a look at this
// table.
static_assert(sizeof(sockopt_rules) / sizeof(sockopt_rules[0]) == 78);

static bool sockopt_allowed(int optname, bool set)
{
	// The range test must come first, as the number is passed in by the caller and used as an
	// index.
	if (optname <= 0 || optname > SO_OPTION_LAST)
		return false;
	return set ? sockopt_rules[optname].set : sockopt_rules[optname].get;
}

bool sockopt_ns_capable(struct user_namespace *ns, int cap) { return ns_capable(ns, cap); }
bool sockopt_capable(int cap) { return capable(cap); }

static bool sockopt_net_capable(const struct sock *sk, int cap)
{
	// Privilege is judged in the user namespace that owns the sock's network namespace, so the
	// administrator of a container can set these options on its own socks.
	return sockopt_ns_capable(sock_net(sk)->owner_user_ns, cap);
}

void sock_enable_timestamp_flag(struct sock *sk, enum sock_flag_bit flag)
{
	if (sock_flag(sk, flag))
		return;
	// The global switch is used once per sock, however many of the two flags are set, so it is
	// turned on with the first. sock_disable_timestamp_flag turns it off with the last.
	bool before = sock_flag(sk, SK_FLAG_TIMESTAMP) || sock_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE);
	sock_set_flag(sk, flag);
	if (!before && sk->skc_family != AF_UNSPEC && sk->skc_family != AF_UNIX)
		net_enable_timestamp();
}

void sock_disable_timestamp_flag(struct sock *sk, enum sock_flag_bit flag)
{
	if (!sock_flag(sk, flag))
		return;
	sock_reset_flag(sk, flag);
	bool after = sock_flag(sk, SK_FLAG_TIMESTAMP) || sock_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE);
	if (!after && sk->skc_family != AF_UNSPEC && sk->skc_family != AF_UNIX)
		net_disable_timestamp();
}

static void sock_set_timestamp(struct sock *sk, int optname, bool on)
{
	// Switching off stops the reporting to the user but leaves SK_FLAG_TIMESTAMP set; that flag is
	// cleared in __sk_destruct.
	if (!on) {
		sock_reset_flag(sk, SK_FLAG_RCVTSTAMP);
		sock_reset_flag(sk, SK_FLAG_RCVTSTAMPNS);
		return;
	}
	bool ns = optname == SO_TIMESTAMPNS_OLD || optname == SO_TIMESTAMPNS_NEW;
	bool is_new = optname == SO_TIMESTAMP_NEW || optname == SO_TIMESTAMPNS_NEW;
	sock_valbool_flag(sk, SK_FLAG_TSTAMP_NEW, is_new);
	// Microsecond and nanosecond reporting exclude each other: RCVTSTAMP is set for both and
	// RCVTSTAMPNS marks the nanosecond form, so the last option set wins.
	sock_valbool_flag(sk, SK_FLAG_RCVTSTAMPNS, ns);
	sock_set_flag(sk, SK_FLAG_RCVTSTAMP);
	sock_enable_timestamp_flag(sk, SK_FLAG_TIMESTAMP);
}

int sock_copy_user_timeval(struct sock_timeval_new *tv, struct sockopt_ptr optval, int optlen, bool old)
{
	// Old layouts are widened into the new one, so sock_set_timeout handles a single form.
	if (old) {
		struct sock_timeval_old t;
		if (optlen < (int)sizeof(t))
			return -EINVAL;
		if (copy_from_sockopt(&t, optval, sizeof(t)))
			return -EFAULT;
		tv->tv_sec = t.tv_sec;
		tv->tv_usec = t.tv_usec;
		return 0;
	}
	if (optlen < (int)sizeof(*tv))
		return -EINVAL;
	return copy_from_sockopt(tv, optval, sizeof(*tv));
}

// Seconds at or beyond this count do not fit a tick count and mean no timeout.
#define SOCK_TIMEOUT_MAX_SECS (MAX_SCHEDULE_TIMEOUT / HZ - 1)

int sock_set_timeout(long *timeo_p, struct sockopt_ptr optval, int optlen, bool old)
{
	static int warned;
	struct sock_timeval_new tv;
	int err = sock_copy_user_timeval(&tv, optval, optlen, old);
	if (err)
		return err;
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
		return -EDOM;
	// A negative time is accepted as "do not wait", with a warning logged ten times at most. Zero
	// is different and means no limit, as the default below shows.
	if (tv.tv_sec < 0) {
		*timeo_p = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout",
				current->command_name, task_pid_nr(current));
		}
		return 0;
	}
	long val = MAX_SCHEDULE_TIMEOUT;
	// Microseconds are rounded up to whole ticks, so a short timeout does not become 0. With HZ at
	// 1000, 1 second and 1500 microseconds give 1000 + 2 = 1002 ticks.
	if ((tv.tv_sec || tv.tv_usec) && tv.tv_sec < SOCK_TIMEOUT_MAX_SECS)
		val = (long)(tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ));
	WRITE_ONCE(*timeo_p, val);
	return 0;
}

int sock_get_timeout(long timeo, void *optval, bool old)
{
	s64 sec = 0, usec = 0;
	// An unlimited timeout reads back as zero, the same value that sets it. The returned length
	// depends on the layout asked for.
	if (timeo != MAX_SCHEDULE_TIMEOUT) {
		sec = timeo / HZ;
		usec = (timeo % HZ) * (1000000 / HZ);
	}
	if (old) {
		struct sock_timeval_old t = {(s32)sec, (s32)usec};
		memcpy(optval, &t, sizeof(t));
		return sizeof(t);
	}
	struct sock_timeval_new t = {sec, usec};
	memcpy(optval, &t, sizeof(t));
	return sizeof(t);
}

int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk)
{
	if (lock_sk)
		sockopt_lock_sock(sk);
	int ret = -EPERM;
	// Binding a free sock needs no privilege, but changing or removing an existing binding does,
	// so a process cannot leave a device that it was confined to.
	if (sk->skc_bound_dev_if && !sockopt_net_capable(sk, CAP_NET_RAW))
		goto out;
	ret = -EINVAL;
	if (ifindex < 0)
		goto out;
	WRITE_ONCE(sk->skc_bound_dev_if, ifindex);
	// The bound device takes part in lookups, so the protocol must move the sock within its
	// tables; the cached route may leave through another device and is dropped.
	if (sk->skc_prot->rehash)
		sk->skc_prot->rehash(sk);
	sk_dst_reset(sk);
	ret = 0;
out:
	if (lock_sk)
		sockopt_release_sock(sk);
	return ret;
}

static int sock_setbindtodevice(struct sock *sk, struct sockopt_ptr optval, int optlen)
{
	// One byte longer than the longest name copied, so it stays terminated. An empty name leaves
	// the index at 0, which removes the binding.
	char devname[16] = {};
	int index = 0;

	if (optlen < 0)
		return -EINVAL;
	// Longer names are cut to what a device name can hold.
	if (optlen > 15)
		optlen = 15;
	if (optlen && copy_from_sockopt(devname, optval, (size_t)optlen))
		return -EFAULT;
	if (devname[0]) {
		// Just the index is taken out of the read section, so no device reference is needed.
		rcu_read_lock();
		struct net_device *dev = dev_get_by_name_rcu(sock_net(sk), devname);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
	}
	return sock_bindtoindex(sk, index, true);
}

static int sock_timestamping_bind_phc(struct sock *sk, int phc_index)
{
	// Accepts a clock only if it is one of the virtual clocks of the device that the sock is bound
	// to. The array is allocated by the ethtool helper and freed here.
	int bound = READ_ONCE(sk->skc_bound_dev_if);
	if (!bound) {
		pr_err("sock: %s: sock not bind to device\n", "sock_timestamping_bind_phc");
		return -EOPNOTSUPP;
	}
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), bound);
	int *clocks = nullptr, n = 0;
	if (dev)
		n = ethtool_get_phc_vclocks(dev, &clocks);
	rcu_read_unlock();
	if (!dev) {
		pr_err("sock: %s: sock not bind to device\n", "sock_timestamping_bind_phc");
		return -EOPNOTSUPP;
	}
	bool found = false;
	for (int i = 0; i < n; i++)
		found |= clocks[i] == phc_index;
	kfree(clocks);
	return found ? 0 : -EINVAL;
}

int sock_set_timestamping(struct sock *sk, int optname, int flags, int bind_phc)
{
	u32 val = (u32)flags;
	if (val & ~(u32)SOF_TIMESTAMPING_MASK)
		return -EINVAL;
	if ((val & SOF_TIMESTAMPING_OPT_ID_TCP) && !(val & SOF_TIMESTAMPING_OPT_ID))
		return -EINVAL;
	bool tcp = sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6 &&
		   (sk->skc_family == AF_INET || sk->skc_family == AF_INET6);
	// True only when the option is newly switched on; setting it again leaves the running counter
	// alone.
	bool new_id = (val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID);
	// A TCP sock must be connected before it can number its bytes.
	if (new_id && tcp && (sk->skc_state == SK_ST_CLOSE || sk->skc_state == SK_ST_LISTEN))
		return -EINVAL;
	if ((val & SOF_TIMESTAMPING_OPT_STATS) && !(val & SOF_TIMESTAMPING_OPT_TSONLY))
		return -EINVAL;
	if (val & SOF_TIMESTAMPING_BIND_PHC) {
		int err = sock_timestamping_bind_phc(sk, bind_phc);
		if (err)
			return err;
		sk->sk_bind_phc = bind_phc;
	}
	// Every check has passed: only now does the request take effect.
	if (new_id)
		atomic_set(&sk->sk_tskey, 0);
	WRITE_ONCE(sk->sk_tsflags, val);
	sock_valbool_flag(sk, SK_FLAG_TSTAMP_NEW, optname == SO_TIMESTAMPING_NEW);
	if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
		sock_enable_timestamp_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE);
	else
		sock_disable_timestamp_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE);
	return 0;
}

static void sock_set_sndbuf_value(struct sock *sk, u32 val)
{
	// The cap keeps the doubling inside a signed int: 0x3FFFFFFF doubled is 0x7FFFFFFE. The
	// doubling leaves room for bookkeeping overhead, which is why getsockopt returns twice the
	// requested value.
	val = min(val, 0x3FFFFFFFu);
	// From now on sk_stream_moderate_sndbuf leaves the size alone.
	sk->sk_userlocks |= SK_USERLOCK_SNDBUF;
	WRITE_ONCE(sk->sk_sndbuf, max((int)(val * 2), SOCK_MIN_SNDBUF));
	// The new limit may have made room, so blocked writers are told.
	sk->sk_write_space(sk);
}

static void sock_set_rcvbuf_value(struct sock *sk, u32 val)
{
	val = min(val, 0x3FFFFFFFu);
	sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	WRITE_ONCE(sk->sk_rcvbuf, max((int)(val * 2), SOCK_MIN_RCVBUF));
}

bool sk_txhash_redraw(struct sock *sk)
{
	// Zero means that the sock has no hash, so there is nothing to replace, and for the same
	// reason the loop skips a random zero. A new hash can move the flow to another path.
	if (!sk->sk_txhash || sk->sk_txrehash != 1)
		return false;
	u32 h;
	do
		h = get_random_u32();
	while (!h);
	WRITE_ONCE(sk->sk_txhash, h);
	return true;
}

static void sock_cnx_advice(struct sock *sk)
{
	(void)sk_txhash_redraw(sk);
	sk_dst_negative_advice(sk);
}

// The options that take more than an int, read before the lock.
static int sk_setsockopt_locked(struct sock *sk, int optname, struct sockopt_ptr optval, unsigned int optlen,
				int val)
{
	// Runs with the sock locked by sk_setsockopt, which has already read the first int into val.
	// Options with a larger argument copy it again from optval and check optlen themselves.
	int valbool = val != 0;
	struct socket *sock = sk->sk_socket;

	switch (optname) {
	case SO_DEBUG:
		if (val && !sockopt_capable(CAP_NET_ADMIN))
			return -EACCES;
		sock_valbool_flag(sk, SK_FLAG_DBG, valbool);
		return 0;
	case SO_REUSEADDR:
		sk->skc_reuse = valbool;
		return 0;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SK_FLAG_LOCALROUTE, valbool);
		sk_dst_reset(sk);
		return 0;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SK_FLAG_BROADCAST, valbool);
		return 0;
	case SO_SNDBUF:
		// Compared as unsigned, so a negative request becomes very large and is cut to the
		// maximum.
		sock_set_sndbuf_value(sk, min((u32)val, (u32)READ_ONCE(sysctl_wmem_max)));
		return 0;
	case SO_SNDBUFFORCE:
		if (!sockopt_capable(CAP_NET_ADMIN))
			return -EPERM;
		// Here a negative value becomes 0 and then the minimum size.
		sock_set_sndbuf_value(sk, (u32)max(val, 0));
		return 0;
	case SO_RCVBUF:
		sock_set_rcvbuf_value(sk, min((u32)val, (u32)READ_ONCE(sysctl_rmem_max)));
		return 0;
	case SO_RCVBUFFORCE:
		if (!sockopt_capable(CAP_NET_ADMIN))
			return -EPERM;
		sock_set_rcvbuf_value(sk, (u32)max(val, 0));
		return 0;
	case SO_KEEPALIVE:
		if (sk->skc_prot->keepalive)
			sk->skc_prot->keepalive(sk, valbool);
		sock_valbool_flag(sk, SK_FLAG_KEEPOPEN, valbool);
		return 0;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SK_FLAG_URGINLINE, valbool);
		return 0;
	case SO_NO_CHECK:
		sk->sk_no_check_tx = valbool;
		return 0;
	case SO_PRIORITY:
		// Priorities 0 to 6 are open to everyone; the others need either of the two capabilities.
		if ((val < 0 || val > 6) && !sockopt_net_capable(sk, CAP_NET_RAW) &&
		    !sockopt_net_capable(sk, CAP_NET_ADMIN))
			return -EPERM;
		WRITE_ONCE(sk->sk_priority, (u32)val);
		return 0;
	case SO_LINGER: {
		struct linger ling;
		if (optlen < sizeof(ling))
			return -EINVAL;
		if (copy_from_sockopt(&ling, optval, sizeof(ling)))
			return -EFAULT;
		if (!ling.l_onoff) {
			sock_reset_flag(sk, SK_FLAG_LINGER);
			return 0;
		}
		// Guards the multiplication by HZ. A negative time is huge when read as unsigned and so
		// also means the longest wait.
		if ((unsigned int)ling.l_linger >= MAX_SCHEDULE_TIMEOUT / HZ)
			WRITE_ONCE(sk->sk_lingertime, MAX_SCHEDULE_TIMEOUT);
		else
			WRITE_ONCE(sk->sk_lingertime, (unsigned long)ling.l_linger * HZ);
		sock_set_flag(sk, SK_FLAG_LINGER);
		return 0;
	}
	case SO_BSDCOMPAT:
		return 0;
	case SO_REUSEPORT:
		if (valbool && sk->skc_family != AF_INET && sk->skc_family != AF_INET6)
			return -EOPNOTSUPP;
		sk->skc_reuseport = valbool;
		return 0;
	case SO_RCVLOWAT:
		// Negative means as much as possible. Zero is stored as 1 below, since a reader cannot
		// wait for nothing.
		if (val < 0)
			val = 0x7FFFFFFF;
		if (sock && sock->ops->set_rcvlowat)
			return sock->ops->set_rcvlowat(sk, val);
		WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
		return 0;
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		return sock_set_timeout(&sk->sk_rcvtimeo, optval, (int)optlen, optname == SO_RCVTIMEO_OLD);
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		return sock_set_timeout(&sk->sk_sndtimeo, optval, (int)optlen, optname == SO_SNDTIMEO_OLD);
	case SO_PASSCRED:
	case SO_PASSSEC:
	case SO_PASSPIDFD: {
		if (!sock)
			return -ENOTCONN;
		int bit = optname == SO_PASSCRED ? SOCK_PASSCRED : optname == SO_PASSSEC ? SOCK_PASSSEC : SOCK_PASSPIDFD;
		if (valbool)
			set_bit(bit, &sock->flags);
		else
			clear_bit(bit, &sock->flags);
		return 0;
	}
	case SO_ATTACH_FILTER:
	case SO_ATTACH_REUSEPORT_CBPF: {
		struct sock_fprog_user fprog;
		int err = copy_bpf_fprog_from_user(&fprog, optval, (int)optlen);
		if (err)
			return err;
		return optname == SO_ATTACH_FILTER ? sk_attach_filter(&fprog, sk) : sk_reuseport_attach_filter(&fprog, sk);
	}
	case SO_ATTACH_BPF:
	case SO_ATTACH_REUSEPORT_EBPF: {
		u32 ufd;
		if (optlen != sizeof(u32))
			return -EINVAL;
		if (copy_from_sockopt(&ufd, optval, sizeof(ufd)))
			return -EFAULT;
		return optname == SO_ATTACH_BPF ? sk_attach_bpf(ufd, sk) : sk_reuseport_attach_bpf(ufd, sk);
	}
	case SO_DETACH_FILTER:
		return sk_detach_filter(sk);
	case SO_DETACH_REUSEPORT_BPF:
		return reuseport_detach_prog(sk);
	case SO_TIMESTAMP_OLD:
	case SO_TIMESTAMP_NEW:
	case SO_TIMESTAMPNS_OLD:
	case SO_TIMESTAMPNS_NEW:
		sock_set_timestamp(sk, optname, valbool);
		return 0;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW: {
		struct so_timestamping req = {val, 0};
		if (optlen == sizeof(req) && copy_from_sockopt(&req, optval, sizeof(req)))
			return -EFAULT;
		return sock_set_timestamping(sk, optname, req.flags, req.bind_phc);
	}
	case SO_MARK:
		if (!sockopt_net_capable(sk, CAP_NET_RAW) && !sockopt_net_capable(sk, CAP_NET_ADMIN))
			return -EPERM;
		// The mark can select a route, so a changed mark invalidates the cached one; an unchanged
		// mark keeps it.
		if ((u32)val != sk->sk_mark) {
			WRITE_ONCE(sk->sk_mark, (u32)val);
			sk_dst_reset(sk);
		}
		return 0;
	case SO_RXQ_OVFL:
		sock_valbool_flag(sk, SK_FLAG_RXQ_OVFL, valbool);
		return 0;
	case SO_WIFI_STATUS:
		sock_valbool_flag(sk, SK_FLAG_WIFI_STATUS, valbool);
		return 0;
	case SO_PEEK_OFF:
		if (!sock || !sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		return sock->ops->set_peek_off(sk, val);
	case SO_NOFCS:
		sock_valbool_flag(sk, SK_FLAG_NOFCS, valbool);
		return 0;
	case SO_LOCK_FILTER:
		// A one-way switch: once locked, the filter cannot be unlocked again, so a process can
		// hand the sock on with its filter fixed.
		if (sock_flag(sk, SK_FLAG_FILTER_LOCKED) && !valbool)
			return -EPERM;
		sock_valbool_flag(sk, SK_FLAG_FILTER_LOCKED, valbool);
		return 0;
	case SO_SELECT_ERR_QUEUE:
		sock_valbool_flag(sk, SK_FLAG_SELECT_ERR_QUEUE, valbool);
		return 0;
	case SO_BUSY_POLL:
		if (val < 0)
			return -EINVAL;
		WRITE_ONCE(sk->sk_ll_usec, (unsigned int)val);
		return 0;
	case SO_PREFER_BUSY_POLL:
		if (valbool && !sockopt_capable(CAP_NET_ADMIN))
			return -EPERM;
		WRITE_ONCE(sk->sk_prefer_busy_poll, (u8)valbool);
		return 0;
	case SO_BUSY_POLL_BUDGET:
		// Lowering the budget is free, raising it needs privilege.
		if (val > READ_ONCE(sk->sk_busy_poll_budget) && !sockopt_capable(CAP_NET_ADMIN))
			return -EPERM;
		if (val < 0 || val > 65535)
			return -EINVAL;
		WRITE_ONCE(sk->sk_busy_poll_budget, (u16)val);
		return 0;
	case SO_MAX_PACING_RATE: {
		unsigned long rate = (u32)val == ~0u ? ~0UL : (unsigned long)(u32)val;
		if (rate != ~0UL) {
			u32 expected = 0;
			// Moves the pacing status from 0 to 1 and leaves any other value as it is, so a status
			// set by someone else is not overwritten.
			__atomic_compare_exchange_n(&sk->sk_pacing_status, &expected, 1u, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
		WRITE_ONCE(sk->sk_max_pacing_rate, rate);
		// The current rate is pulled down to the new ceiling at once, but not raised when the
		// ceiling goes up.
		WRITE_ONCE(sk->sk_pacing_rate, min(sk->sk_pacing_rate, rate));
		return 0;
	}
	case SO_INCOMING_CPU:
		// A port-sharing group counts its members that name a CPU.
		reuseport_update_incoming_cpu(sk, val);
		return 0;
	case SO_CNX_ADVICE:
		if (val == 1)
			sock_cnx_advice(sk);
		return 0;
	case SO_ZEROCOPY:
		if (sk->skc_family == AF_INET || sk->skc_family == AF_INET6) {
			bool tcp = sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6;
			bool udp = sk->sk_type == SOCK_DGRAM && sk->sk_protocol == 17;
			if (!tcp && !udp)
				return -EOPNOTSUPP;
		} else if (sk->skc_family != 21) {
			return -EOPNOTSUPP;
		}
		if (val < 0 || val > 1)
			return -EINVAL;
		sock_valbool_flag(sk, SK_FLAG_ZEROCOPY, valbool);
		return 0;
	case SO_TXTIME: {
		struct sock_txtime t;
		if (optlen != sizeof(t))
			return -EINVAL;
		if (copy_from_sockopt(&t, optval, sizeof(t)))
			return -EFAULT;
		// Unknown flags are refused instead of ignored, and nothing is stored until every check
		// has passed.
		if (t.flags & ~(u32)(SOF_TXTIME_DEADLINE_MODE | SOF_TXTIME_REPORT_ERRORS))
			return -EINVAL;
		if (t.clockid != CLOCK_MONOTONIC && !sockopt_net_capable(sk, CAP_NET_ADMIN))
			return -EPERM;
		sock_set_flag(sk, SK_FLAG_TXTIME);
		sk->sk_clockid = (u8)t.clockid;
		sk->sk_txtime_deadline_mode = !!(t.flags & SOF_TXTIME_DEADLINE_MODE);
		sk->sk_txtime_report_errors = !!(t.flags & SOF_TXTIME_REPORT_ERRORS);
		return 0;
	}
	case SO_BINDTOIFINDEX:
		// The lock is already held here, so the function is told not to take it.
		return sock_bindtoindex(sk, val, false);
	case SO_BUF_LOCK:
		if (val & ~3)
			return -EINVAL;
		// Replaces the two lock bits and keeps the others, such as the port binding bit.
		sk->sk_userlocks = (u8)((sk->sk_userlocks & ~3) | val);
		return 0;
	case SO_RESERVE_MEM: {
		if (val < 0)
			return -EINVAL;
		// The value is the total wanted, not an increment: with 8192 reserved, asking for 20480
		// reserves 12288 more, and asking for 4096 releases 4096.
		int delta = val - (int)sk->sk_reserved_mem;
		if (delta < 0) {
			sock_release_reserved_memory(sk, -delta);
			return 0;
		}
		return sock_reserve_memory(sk, delta);
	}
	case SO_TXREHASH:
		if (val < -1 || val > 1)
			return -EINVAL;
		// -1 asks for the namespace's default, resolved now, so a later change of the default does
		// not reach this sock.
		if (val < 0)
			val = READ_ONCE(sock_net(sk)->core_settings.txrehash);
		WRITE_ONCE(sk->sk_txrehash, (u8)val);
		return 0;
	case SO_RCVMARK:
		sock_valbool_flag(sk, SK_FLAG_RCVMARK, valbool);
		return 0;
	}
	return -ENOPROTOOPT;
}

int sk_setsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, unsigned int optlen)
{
	(void)level;
	// Handled first because its argument is a name, which may be shorter than an int, and because
	// it takes the lock itself after looking up the device.
	if (optname == SO_BINDTODEVICE)
		return sock_setbindtodevice(sk, optval, (int)optlen);
	if (optlen < sizeof(int))
		return -EINVAL;
	int val;
	if (copy_from_sockopt(&val, optval, sizeof(val)))
		return -EFAULT;
	if (!sockopt_allowed(optname, true))
		return -ENOPROTOOPT;
	sockopt_lock_sock(sk);
	int ret = sk_setsockopt_locked(sk, optname, optval, optlen, val);
	sockopt_release_sock(sk);
	return ret;
}

static void sk_dst_negative_advice(struct sock *sk)
{
	// Called with the sock owned. Lets the route layer react to a path that seems bad, and if it
	// returns another route, resets the state tied to the old one.
	struct dst_entry *dst = READ_ONCE(sk->sk_dst_cache);
	if (!dst || !dst->ops->negative_advice)
		return;
	// The route layer consumes the reference it is handed and returns the route to keep.
	struct dst_entry *ndst = dst->ops->negative_advice(dst);
	if (ndst != dst) {
		sk_tx_queue_clear(sk);
		WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
		WRITE_ONCE(sk->sk_dst_cache, ndst);
	}
}

static int sock_peercred_value(struct sock *sk, struct ucred *cred)
{
	// The lock keeps pid and credentials from being replaced between the reads. Ids are translated
	// into the caller's namespaces; without a recorded peer the result is pid 0 and both ids -1.
	spin_lock(&sk->sk_peer_lock);
	cred->pid = sk->sk_peer_pid ? pid_vnr(sk->sk_peer_pid) : 0;
	if (sk->sk_peer_cred) {
		struct user_namespace *ns = current_user_ns();
		cred->uid = from_kuid_munged(ns, sk->sk_peer_cred->euid);
		cred->gid = from_kgid_munged(ns, sk->sk_peer_cred->egid);
	} else {
		cred->uid = (u32)-1;
		cred->gid = (u32)-1;
	}
	spin_unlock(&sk->sk_peer_lock);
	return sizeof(*cred);
}

static int sock_peergroups(struct sock *sk, struct sockopt_ptr optval, struct sockopt_ptr optlen, int len)
{
	spin_lock(&sk->sk_peer_lock);
	// Takes a reference and leaves the lock, because copying to user memory may sleep.
	const struct cred *cred = sk->sk_peer_cred ? get_cred(sk->sk_peer_cred) : nullptr;
	spin_unlock(&sk->sk_peer_lock);
	if (!cred)
		return -ENODATA;
	int n = cred->group_info ? cred->group_info->ngroups : 0;
	int ret;
	// A buffer that is too small gets -ERANGE and the needed size, so the caller can retry. For 5
	// groups that is 20 bytes.
	if (len < n * 4) {
		int need = n * 4;
		ret = copy_to_sockopt(optlen, &need, sizeof(need)) ? -EFAULT : -ERANGE;
		goto out;
	}
	for (int i = 0; i < n; i++) {
		u32 gid = from_kgid_munged(current_user_ns(), cred->group_info->gid[i]);
		struct sockopt_ptr at = {(char *)optval.p + i * 4, optval.kernel};
		if (copy_to_sockopt(at, &gid, sizeof(gid))) {
			ret = -EFAULT;
			goto out;
		}
	}
	len = n * 4;
	ret = copy_to_sockopt(optlen, &len, sizeof(len));
out:
	put_cred(cred);
	return ret;
}

static int sock_peerpidfd(struct sock *sk, struct sockopt_ptr optval, struct sockopt_ptr optlen, int len)
{
	if (len > 4)
		len = 4;
	spin_lock(&sk->sk_peer_lock);
	struct pid *peer = get_pid(sk->sk_peer_pid);
	spin_unlock(&sk->sk_peer_lock);
	if (!peer)
		return -ENODATA;
	struct file *f;
	// The descriptor is reserved but not yet visible, so the number can be copied out first. If
	// that fails, both the number and the file are given back without the process having seen
	// them; fd_install makes it final.
	int fd = pidfd_prepare_file(peer, 0, &f);
	put_pid(peer);
	if (fd < 0)
		return fd;
	if (copy_to_sockopt(optval, &fd, (size_t)len) || copy_to_sockopt(optlen, &len, sizeof(len))) {
		put_unused_fd((unsigned int)fd);
		fput(f);
		return -EFAULT;
	}
	fd_install((unsigned int)fd, f);
	return 0;
}

int sk_getsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, struct sockopt_ptr optlen)
{
	(void)level;
	// Holds the answer of whichever option is asked for; lv is its full length, an int unless the
	// case says otherwise. At the end the shorter of lv and the caller's length is copied, and
	// that length is written back.
	union {
		int val;
		u64 val64;
		unsigned long ulval;
		struct linger ling;
		struct sock_timeval_new tm;
		struct so_timestamping ts;
		struct sock_txtime txtime;
		struct ucred peercred;
		u32 meminfo[9];
		char devname[16];
		char address[SOCKADDR_STORAGE_BYTES];
	} v;
	int len, lv = sizeof(int);
	struct socket *sock = sk->sk_socket;

	if (copy_from_sockopt(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (!sockopt_allowed(optname, false))
		return -ENOPROTOOPT;
	// Clears the whole union, so padding and unused fields carry no old stack contents to the
	// user.
	memset(&v, 0, sizeof(v));

	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SK_FLAG_DBG);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SK_FLAG_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v.val = sock_flag(sk, SK_FLAG_BROADCAST);
		break;
	case SO_SNDBUF:
		v.val = READ_ONCE(sk->sk_sndbuf);
		break;
	case SO_RCVBUF:
		v.val = READ_ONCE(sk->sk_rcvbuf);
		break;
	case SO_REUSEADDR:
		v.val = sk->skc_reuse;
		break;
	case SO_REUSEPORT:
		v.val = sk->skc_reuseport;
		break;
	case SO_KEEPALIVE:
		v.val = sock_flag(sk, SK_FLAG_KEEPOPEN);
		break;
	case SO_TYPE:
		v.val = sk->sk_type;
		break;
	case SO_PROTOCOL:
		v.val = sk->sk_protocol;
		break;
	case SO_DOMAIN:
		v.val = sk->skc_family;
		break;
	case SO_ERROR:
		// Reading clears the error: sock_error takes the hard one, and only if there was none is
		// the soft error fetched and reset.
		v.val = -sock_error(sk);
		if (!v.val)
			v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
		break;
	case SO_OOBINLINE:
		v.val = sock_flag(sk, SK_FLAG_URGINLINE);
		break;
	case SO_NO_CHECK:
		v.val = sk->sk_no_check_tx;
		break;
	case SO_PRIORITY:
		v.val = (int)READ_ONCE(sk->sk_priority);
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SK_FLAG_LINGER);
		v.ling.l_linger = (int)(READ_ONCE(sk->sk_lingertime) / HZ);
		break;
	case SO_BSDCOMPAT:
		break;
	case SO_TIMESTAMP_OLD:
		v.val = sock_flag(sk, SK_FLAG_RCVTSTAMP) && !sock_flag(sk, SK_FLAG_TSTAMP_NEW) &&
			!sock_flag(sk, SK_FLAG_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS_OLD:
		v.val = sock_flag(sk, SK_FLAG_RCVTSTAMPNS) && !sock_flag(sk, SK_FLAG_TSTAMP_NEW);
		break;
	case SO_TIMESTAMP_NEW:
		v.val = sock_flag(sk, SK_FLAG_RCVTSTAMP) && sock_flag(sk, SK_FLAG_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPNS_NEW:
		v.val = sock_flag(sk, SK_FLAG_RCVTSTAMPNS) && sock_flag(sk, SK_FLAG_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		lv = sizeof(v.ts);
		// The new variant reports flags only if they were set through a new option; otherwise it
		// returns zeros.
		if (optname == SO_TIMESTAMPING_OLD || sock_flag(sk, SK_FLAG_TSTAMP_NEW)) {
			v.ts.flags = (int)READ_ONCE(sk->sk_tsflags);
			v.ts.bind_phc = READ_ONCE(sk->sk_bind_phc);
		}
		break;
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		lv = sock_get_timeout(READ_ONCE(sk->sk_rcvtimeo), &v, optname == SO_RCVTIMEO_OLD);
		break;
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		lv = sock_get_timeout(READ_ONCE(sk->sk_sndtimeo), &v, optname == SO_SNDTIMEO_OLD);
		break;
	case SO_RCVLOWAT:
		v.val = READ_ONCE(sk->sk_rcvlowat);
		break;
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_PASSCRED:
	case SO_PASSSEC:
	case SO_PASSPIDFD: {
		int bit = optname == SO_PASSCRED ? SOCK_PASSCRED : optname == SO_PASSSEC ? SOCK_PASSSEC : SOCK_PASSPIDFD;
		v.val = sock && test_bit(bit, &sock->flags);
		break;
	}
	case SO_PEERCRED: {
		struct ucred cred;
		sock_peercred_value(sk, &cred);
		// At most the record; the length written is what was copied.
		len = min(len, (int)sizeof(cred));
		if (copy_to_sockopt(optval, &cred, (size_t)len))
			return -EFAULT;
		return copy_to_sockopt(optlen, &len, sizeof(len));
	}
	case SO_PEERPIDFD:
		return sock_peerpidfd(sk, optval, optlen, len);
	case SO_PEERGROUPS:
		return sock_peergroups(sk, optval, optlen, len);
	case SO_PEERNAME: {
		if (!sock || !sock->ops->getname)
			return -ENOTCONN;
		lv = sock->ops->getname(sock, (struct sockaddr *)v.address, 2);
		if (lv < 0)
			return -ENOTCONN;
		// A buffer longer than the address is refused, while a shorter one gets a truncated
		// address.
		if (len > lv)
			return -EINVAL;
		if (copy_to_sockopt(optval, v.address, (size_t)len))
			return -EFAULT;
		return copy_to_sockopt(optlen, &len, sizeof(len));
	}
	case SO_ACCEPTCONN:
		v.val = sk->skc_state == SK_ST_LISTEN;
		break;
	case SO_MARK:
		v.val = (int)READ_ONCE(sk->sk_mark);
		break;
	case SO_RCVMARK:
		v.val = sock_flag(sk, SK_FLAG_RCVMARK);
		break;
	case SO_RXQ_OVFL:
		v.val = sock_flag(sk, SK_FLAG_RXQ_OVFL);
		break;
	case SO_WIFI_STATUS:
		v.val = sock_flag(sk, SK_FLAG_WIFI_STATUS);
		break;
	case SO_PEEK_OFF:
		if (!sock || !sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		v.val = READ_ONCE(sk->sk_peek_off);
		break;
	case SO_NOFCS:
		v.val = sock_flag(sk, SK_FLAG_NOFCS);
		break;
	case SO_BINDTODEVICE: {
		int index = READ_ONCE(sk->skc_bound_dev_if);
		if (!index) {
			len = 0;
			return copy_to_sockopt(optlen, &len, sizeof(len));
		}
		// The buffer must hold the longest name, whatever the actual length. The length returned
		// counts the terminating zero.
		if (len < (int)sizeof(v.devname))
			return -EINVAL;
		int err = netdev_get_name(sock_net(sk), v.devname, index);
		if (err)
			return err;
		len = (int)strlen(v.devname) + 1;
		if (copy_to_sockopt(optval, v.devname, (size_t)len))
			return -EFAULT;
		return copy_to_sockopt(optlen, &len, sizeof(len));
	}
	case SO_GET_FILTER: {
		int n = sk_get_filter(sk, optval.kernel ? nullptr : (void __user *)optval.p, (unsigned int)len);
		if (n < 0)
			return n;
		return copy_to_sockopt(optlen, &n, sizeof(n));
	}
	case SO_LOCK_FILTER:
		v.val = sock_flag(sk, SK_FLAG_FILTER_LOCKED);
		break;
	case SO_BPF_EXTENSIONS:
		v.val = 64;
		break;
	case SO_SELECT_ERR_QUEUE:
		v.val = sock_flag(sk, SK_FLAG_SELECT_ERR_QUEUE);
		break;
	case SO_BUSY_POLL:
		v.val = (int)READ_ONCE(sk->sk_ll_usec);
		break;
	case SO_PREFER_BUSY_POLL:
		v.val = READ_ONCE(sk->sk_prefer_busy_poll);
		break;
	case SO_MAX_PACING_RATE:
		v.ulval = READ_ONCE(sk->sk_max_pacing_rate);
		lv = sizeof(v.ulval);
		break;
	case SO_INCOMING_CPU:
		v.val = READ_ONCE(sk->skc_incoming_cpu);
		break;
	case SO_MEMINFO:
		sk_get_meminfo(sk, v.meminfo);
		len = min(len, (int)sizeof(v.meminfo));
		if (copy_to_sockopt(optval, v.meminfo, (size_t)len))
			return -EFAULT;
		return copy_to_sockopt(optlen, &len, sizeof(len));
	case SO_INCOMING_NAPI_ID:
		v.val = READ_ONCE(sk->sk_napi_id) < 2 ? 0 : (int)READ_ONCE(sk->sk_napi_id);
		break;
	case SO_COOKIE:
		// A cookie must not be cut short, so a small buffer is refused instead of getting part of
		// it.
		if (len < 8)
			return -EINVAL;
		lv = 8;
		v.val64 = sock_gen_cookie(sk);
		break;
	case SO_ZEROCOPY:
		v.val = sock_flag(sk, SK_FLAG_ZEROCOPY);
		break;
	case SO_TXTIME:
		lv = sizeof(v.txtime);
		v.txtime.clockid = sk->sk_clockid;
		v.txtime.flags = (sk->sk_txtime_deadline_mode ? SOF_TXTIME_DEADLINE_MODE : 0) |
				 (sk->sk_txtime_report_errors ? SOF_TXTIME_REPORT_ERRORS : 0);
		break;
	case SO_BINDTOIFINDEX:
		v.val = READ_ONCE(sk->skc_bound_dev_if);
		break;
	case SO_NETNS_COOKIE:
		if (len != 8)
			return -EINVAL;
		lv = 8;
		v.val64 = sock_net(sk)->cookie;
		break;
	case SO_BUF_LOCK:
		v.val = sk->sk_userlocks & 3;
		break;
	case SO_RESERVE_MEM:
		v.val = (int)READ_ONCE(sk->sk_reserved_mem);
		break;
	case SO_TXREHASH:
		v.val = READ_ONCE(sk->sk_txrehash);
		break;
	default:
		return -ENOPROTOOPT;
	}

	len = min(len, lv);
	if (copy_to_sockopt(optval, &v, (size_t)len))
		return -EFAULT;
	return copy_to_sockopt(optlen, &len, sizeof(len));
}

/* ---- In-kernel setters ---------------------------------------------------------------------------- */

void sock_set_reuseaddr(struct sock *sk)
{
	lock_sock(sk);
	sk->skc_reuse = 1;
	release_sock(sk);
}

void sock_set_reuseport(struct sock *sk)
{
	lock_sock(sk);
	sk->skc_reuseport = 1;
	release_sock(sk);
}

void sock_no_linger(struct sock *sk)
{
	lock_sock(sk);
	// Linger switched on with a time of 0: for TCP, closing then resets the connection instead of
	// waiting for unsent data.
	WRITE_ONCE(sk->sk_lingertime, 0);
	sock_set_flag(sk, SK_FLAG_LINGER);
	release_sock(sk);
}

void sock_set_priority(struct sock *sk, u32 priority)
{
	lock_sock(sk);
	WRITE_ONCE(sk->sk_priority, priority);
	release_sock(sk);
}

void sock_set_sndtimeo(struct sock *sk, s64 secs)
{
	lock_sock(sk);
	// Whole seconds only; 0 and values too large for a tick count mean no timeout.
	if (secs && secs < SOCK_TIMEOUT_MAX_SECS)
		WRITE_ONCE(sk->sk_sndtimeo, (long)(secs * HZ));
	else
		WRITE_ONCE(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT);
	release_sock(sk);
}

void sock_set_keepalive(struct sock *sk)
{
	lock_sock(sk);
	if (sk->skc_prot->keepalive)
		sk->skc_prot->keepalive(sk, true);
	sock_set_flag(sk, SK_FLAG_KEEPOPEN);
	release_sock(sk);
}

void sock_set_rcvbuf(struct sock *sk, int val)
{
	lock_sock(sk);
	// No sysctl maximum applies to kernel callers; just the cap and the doubling in
	// sock_set_rcvbuf_value do.
	sock_set_rcvbuf_value(sk, (u32)val);
	release_sock(sk);
}

void sock_set_mark(struct sock *sk, u32 val)
{
	lock_sock(sk);
	if (val != sk->sk_mark) {
		WRITE_ONCE(sk->sk_mark, val);
		sk_dst_reset(sk);
	}
	release_sock(sk);
}

void sock_enable_timestamps(struct sock *sk)
{
	lock_sock(sk);
	sock_set_timestamp(sk, SO_TIMESTAMPNS_OLD, true);
	release_sock(sk);
}

/* ---- The option pair of families whose protocols take every other level ---------------- */

int sock_common_setsockopt(struct socket *sock, int level, int optname, void *optval, unsigned int optlen)
{
	// Forwards to the protocol's own handler, or reports the option as unsupported if the protocol
	// has none. The getter below works the same way.
	struct sock *sk = sock->sk;

	if (!sk->skc_prot->setsockopt)
		return -EOPNOTSUPP;
	return sk->skc_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;

	if (!sk->skc_prot->getsockopt)
		return -EOPNOTSUPP;
	return sk->skc_prot->getsockopt(sk, level, optname, optval, optlen);
}
