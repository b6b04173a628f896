/*
 * Netlink sockets (family 16): the table of the 32 protocols, binding and
 * group membership, kernel sockets, delivery with flow control (unicast,
 * multicast, errors on members), the request loop with its
 * acknowledgements, and dumps spread over as many buffers as the reader
 * drains.
 */
#include <zelvo/netlink.h>
#include <zelvo/bitops.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/jhash.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/net.h>
#include <zelvo/notifier.h>
#include <zelvo/pid.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>
#include <zelvo/user_namespace.h>
#include <zelvo/filter.h>
#include <net/datagram.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/genetlink.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/socket_numbers.h>

// The socket record extends sock, which extends sock_common: offsets into
// it are those of the whole record.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

/* ---- The socket record ---- */

/* Socket flag bits. */
enum {
	// Set only after the socket is in the port hash. It sends unicasts to input_fn instead of the
	// receive queue and makes release give up one registration of the protocol.
	NL_SK_KERNEL = 0x1,
	NL_SK_GROUP_INFO = 0x2,
	// A broadcast that this member cannot take makes the sender's call return -ENOBUFS, even if
	// other members received it.
	NL_SK_BCAST_ERROR = 0x4,
	// Overruns are only counted in sk_drops: no ENOBUFS is raised and nl_overrun leaves the
	// congested bit clear.
	NL_SK_NO_OVERRUN_ERROR = 0x8,
	// Lets the socket receive multicasts from other namespaces, if it also passes the checks in
	// nl_bcast_one.
	NL_SK_ALL_NSID = 0x10,
	// An error acknowledgement repeats the request's header but not its payload.
	NL_SK_CAPPED_ACK = 0x20,
	NL_SK_EXT_ACK = 0x40,
	NL_SK_STRICT_GET = 0x80,
};
/* State bit: the receive queue is congested. */
#define NL_SK_CONGESTED 0

/* Socket states. */
#define NETLINK_UNCONNECTED 0
// While connected, a user socket accepts unicasts only from dest_port; nl_dest_get refuses the
// rest.
#define NETLINK_CONNECTED 1

// One netlink socket. The sock comes first, so nl_sk_of can cast between the two pointers. Group
// membership changes inside the table's write section, dump steps run under nl_cb_mutex, and
// dest_port and dst_group are read without a lock, hence the READ_ONCE and WRITE_ONCE around them.
struct netlink_sock {
	struct sock sk;
	unsigned long flags;
	// The port the socket is hashed under. A kernel socket is hashed under 0, which is also the
	// initial value of an unhashed user socket, so bound, not portid, tells whether a user socket
	// has its port.
	u32 portid;
	u32 dest_port;
	u32 dst_group;
	// How many groups are joined. It decides whether the socket is on the protocol's member list.
	u32 subscriptions;
	// How many groups the array has room for, 0 until nl_grow_groups first runs. Testing group n
	// needs n - 1 < ngroups first; with unsigned numbers that also rejects group 0.
	u32 ngroups;
	unsigned long *groups;
	unsigned long state;
	// The largest buffer a reader has offered so far, capped in nl_recvmsg. nl_dump_step sizes its
	// buffers by it.
	u32 largest_read;
	// Senders held back by a full or congested receive queue sleep here, not the reader.
	struct wait_queue_head wait;
	bool bound;
	bool dump_running;
	// What the last dump call returned: above 0 means more to come, 0 the end, below 0 an error.
	// Once it is no longer positive it is sent in the closing message.
	int dump_result;
	struct netlink_callback cb;
	// Serialises the steps of this socket's dump. cb_mutex below is the protocol's own lock, held
	// around the dump call unless NL_CB_DUMP_UNLOCKED is set.
	struct mutex nl_cb_mutex;
	struct mutex *cb_mutex;
	void (*input_fn)(struct sk_buff *skb);
	int (*bind_hook)(struct net_namespace *net, int group);
	void (*unbind_hook)(struct net_namespace *net, int group);
	void (*release_hook)(struct sock *sk, unsigned long *groups);
	struct module *module;
	struct rhash_head node;
	// Delays the final free until RCU readers of the port hash have finished.
	struct callback_head rcu;
};
static_assert(offsetof(struct netlink_sock, sk) == 0, "the record begins with its sock");

static inline struct netlink_sock *nl_sk_of(const struct sock *sk) { return (struct netlink_sock *)sk; }
static inline bool nlk_flag(const struct sock *sk, unsigned long bit) { return READ_ONCE(nl_sk_of(sk)->flags) & bit; }
static inline bool nl_is_kernel(const struct sock *sk) { return nlk_flag(sk, NL_SK_KERNEL); }
static inline int sk_rmem(const struct sock *sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }

/* The largest read is capped at what a 32 KiB allocation holds. */
#define NL_LARGEST_READ_CAP 32512u
/* The floor of a dump buffer: a page less the buffer's overhead. */
#define NL_DUMP_FLOOR 3840

/* ---- The table ---- */

struct nl_proto_entry *nl_table;
// Readers use the table in two ways: under this lock for short walks that do not sleep, or counted
// in nl_table_users for sections that may sleep. A writer needs both the lock and a count of zero.
DEFINE_RWLOCK(nl_table_lock);
atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);

static BLOCKING_NOTIFIER_HEAD(nl_release_chain);

// The count is raised under the read lock, so it cannot rise while a writer is inside its section.
// The lock is then dropped, which lets the caller sleep until nl_table_read_end.
void nl_table_read_begin(void)
{
	unsigned long flags;

	read_lock_irqsave(&nl_table_lock, flags);
	atomic_inc(&nl_table_users);
	read_unlock_irqrestore(&nl_table_lock, flags);
}

void nl_table_read_end(void)
{
	// Only the last reader out wakes the waiting writer.
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

// Takes the lock for writing and waits until no counted reader is left. It may sleep, so it needs
// process context with interrupts on. It returns with the lock held and interrupts off, so code up
// to nl_table_write_end must not sleep, and allocations there use GFP_ATOMIC.
void nl_table_write_begin(void)
{
	write_lock_irq(&nl_table_lock);
	if (atomic_read(&nl_table_users)) {
		struct wait_queue_entry wait;

		init_waitqueue_entry(&wait, current);
		add_wait_queue_exclusive(&nl_table_wait, &wait);
		for (;;) {
			// The state is set before the count is tested, so a wake-up that falls between the
			// test and schedule() is not lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (atomic_read(&nl_table_users) == 0)
				break;
			// The lock must be released while sleeping, so that interrupts are on and other users
			// can get in. The count is therefore tested again after each wake-up.
			write_unlock_irq(&nl_table_lock);
			schedule();
			write_lock_irq(&nl_table_lock);
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nl_table_wait, &wait);
	}
}

void nl_table_write_end(void)
{
	write_unlock_irq(&nl_table_lock);
	// Writers wait exclusively, so this hands the table on to the next waiting writer.
	wake_up(&nl_table_wait);
}

/* The port hash's key: the namespace pointer word, then the port id. */
struct nl_port_key {
	struct net_namespace *net;
	u32 portid;
};
// The key is hashed as raw 32-bit words, so it must have no padding: a pointer and a port id of 4
// bytes each, hashed as 8 / 4 = 2 words.
static_assert(sizeof(struct nl_port_key) == 8);

static u32 nl_port_hash(const void *data, u32 len, u32 seed) { return jhash2((const u32 *)data, len / 4, seed); }

// Rebuilds the key from a stored socket, for when the table rehashes. It must give the same value
// as nl_port_hash gives for the lookup key, so portid must not change while the socket is hashed.
static u32 nl_port_obj_hash(const void *data, u32 len, u32 seed)
{
	const struct netlink_sock *nlk = (const struct netlink_sock *)data;
	struct nl_port_key arg = {sock_net(&nlk->sk), nlk->portid};

	return nl_port_hash(&arg, len, seed);
}

// Returns non-zero for a mismatch, as rhashtable expects. The same port number in two namespaces
// names two different sockets.
static int nl_port_cmp(struct rhashtable_cmp_arg *arg, const void *ptr)
{
	const struct nl_port_key *x = (const struct nl_port_key *)arg->key;
	const struct netlink_sock *nlk = (const struct netlink_sock *)ptr;

	return nlk->portid != x->portid || !net_eq(sock_net(&nlk->sk), x->net);
}

static const struct rhashtable_params nl_port_params = {
	.key_len = sizeof(struct nl_port_key),
	.head_offset = offsetof(struct netlink_sock, node),
	.automatic_shrinking = true,
	.hashfn = nl_port_hash,
	.obj_hashfn = nl_port_obj_hash,
	.obj_cmpfn = nl_port_cmp,
};

// Takes no reference: the result is good only inside the caller's RCU read section.
static struct sock *nl_port_find(struct nl_proto_entry *table, u32 portid, struct net_namespace *net)
{
	struct nl_port_key arg = {net, portid};

	return (struct sock *)rhashtable_lookup(&table->ports, &arg, nl_port_params);
}

/* The socket bound to portid, with a reference, or null. */
static struct sock *nl_port_get(struct net_namespace *net, int protocol, u32 portid)
{
	struct sock *sk;

	rcu_read_lock();
	sk = nl_port_find(&nl_table[protocol], portid, net);
	// A socket being released can still be reached under RCU with its count already at zero. Such
	// a socket is treated as not found.
	if (sk && !refcount_inc_not_zero(&sk->skc_refcnt))
		sk = nullptr;
	rcu_read_unlock();
	return sk;
}

// Puts the socket in the port hash, which then holds a reference to it. It returns 0 if the socket
// already has this port, -EBUSY if it is bound to another, and -EADDRINUSE if a different socket
// owns the port. The socket lock keeps two threads from binding the same socket at once.
static int nl_port_insert(struct sock *sk, u32 portid)
{
	struct nl_proto_entry *table = &nl_table[sk->sk_protocol];
	struct netlink_sock *nlk = nl_sk_of(sk);
	int err;

	lock_sock(sk);
	err = nlk->portid == portid ? 0 : -EBUSY;
	if (nlk->bound)
		goto out;
	// Set before the insert, because the table may call nl_port_obj_hash on the socket as soon as
	// it is linked.
	nlk->portid = portid;
	sock_hold(sk);
	{
		struct nl_port_key arg = {sock_net(sk), portid};
		err = rhashtable_lookup_insert_key(&table->ports, &arg, &nlk->node, nl_port_params);
	}
	if (err) {
		// The table's own -EBUSY is turned into -EOVERFLOW, since nl_autobind takes -EBUSY to mean
		// that the socket is already bound and reports success.
		if (err == -EEXIST)
			err = -EADDRINUSE;
		else if (err == -EBUSY)
			err = -EOVERFLOW;
		sock_put(sk);
		goto out;
	}
	// Lockless readers that see bound must find the socket in the hash.
	smp_wmb();
	// Kernel sockets insert port 0 and so stay unbound here, though they are in the hash.
	WRITE_ONCE(nlk->bound, portid != 0);
out:
	release_sock(sk);
	return err;
}

/* ---- Groups ---- */

static void nl_rebuild_listeners(struct sock *sk)
{
	struct nl_proto_entry *tbl = &nl_table[sk->sk_protocol];
	struct nl_listeners *listeners = rcu_dereference_protected(tbl->listeners, 1);
	struct sock *member;

	if (!listeners)
		return;
	// Each word becomes the OR of that word over the members, so members holding 0x1 and 0x6 give
	// 0x7. Members whose array is shorter than this word are passed over. The caller holds the
	// table for writing; sk serves only to name the protocol.
	for (unsigned int i = 0; i < NL_GROUP_WORDS(tbl->groups); i++) {
		unsigned long mask = 0;

		hlist_for_each_entry(member, &tbl->members, skc_bind_node) {
			if (i < NL_GROUP_WORDS(nl_sk_of(member)->ngroups))
				mask |= nl_sk_of(member)->groups[i];
		}
		listeners->bits[i] = mask;
	}
}

/* The member list holds exactly the sockets with a non-zero subscription count. */
static void nl_set_subscriptions(struct sock *sk, unsigned int subscriptions)
{
	struct netlink_sock *nlk = nl_sk_of(sk);

	// The list changes only when the count goes to or from zero, so a socket is never linked
	// twice. The group bits are left alone, which nl_release depends on.
	if (nlk->subscriptions && !subscriptions)
		hlist_del_init(&sk->skc_bind_node);
	else if (!nlk->subscriptions && subscriptions)
		hlist_add_head(&sk->skc_bind_node, &nl_table[sk->sk_protocol].members);
	nlk->subscriptions = subscriptions;
}

// Brings the socket's bitmap up to the protocol's current group count. It never shrinks it, and it
// must run before a group number is checked against ngroups. The write section is needed because
// krealloc may move the array while others read it.
static int nl_grow_groups(struct sock *sk)
{
	struct netlink_sock *nlk = nl_sk_of(sk);
	int err = 0;

	nl_table_write_begin();
	unsigned int groups = nl_table[sk->sk_protocol].groups;
	if (!nl_table[sk->sk_protocol].registered) {
		err = -ENOENT;
		goto out;
	}
	if (nlk->ngroups >= groups)
		goto out;
	{
		unsigned long *new_groups = (unsigned long *)krealloc(nlk->groups, NL_GROUP_BYTES(groups), GFP_ATOMIC);
		if (!new_groups) {
			err = -ENOMEM;
			goto out;
		}
		// krealloc leaves the added part unset, and a stray bit there would count as a joined
		// group. For a first allocation ngroups is 0 and the whole array is cleared.
		memset((char *)new_groups + NL_GROUP_BYTES(nlk->ngroups), 0, NL_GROUP_BYTES(groups) - NL_GROUP_BYTES(nlk->ngroups));
		nlk->groups = new_groups;
		nlk->ngroups = groups;
	}
out:
	nl_table_write_end();
	return err;
}

// Joins or leaves one group. The caller holds the table for writing and has checked that group is
// in 1..ngroups.
static void nl_set_membership(struct netlink_sock *nlk, unsigned int group, int is_new)
{
	int old = test_bit(group - 1, nlk->groups) ? 1 : 0;
	int now = is_new ? 1 : 0;

	// The old bit is subtracted first, so repeating a join or a leave changes nothing: with 3
	// subscriptions, joining a group already held gives 3 - 1 + 1 = 3.
	nl_set_subscriptions(&nlk->sk, nlk->subscriptions - old + now);
	if (now)
		__set_bit(group - 1, nlk->groups);
	else
		__clear_bit(group - 1, nlk->groups);
	nl_rebuild_listeners(&nlk->sk);
}

// The protocol may open this use to any user through its flags; otherwise the caller needs
// CAP_NET_ADMIN in the user namespace that owns the socket's network namespace.
static bool nl_allowed(const struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].flags & flag) ||
	       ns_capable(sock_net(sock->sk)->owner_user_ns, CAP_NET_ADMIN);
}

// Undoes bind_hook calls for the mask bits below group. If the hook failed at bit 5 of mask 0x23,
// bits 0 and 1 had succeeded and groups 1 and 2 are unbound. Passing 32 undoes the whole mask.
static void nl_unbind_groups(int group, unsigned long groups, struct sock *sk)
{
	struct netlink_sock *nlk = nl_sk_of(sk);

	if (!nlk->unbind_hook)
		return;
	for (int undo = 0; undo < group; undo++)
		if (test_bit(undo, &groups))
			nlk->unbind_hook(sock_net(sk), undo + 1);
}

// Sets the protocol's group count, at least 32. The caller holds the table for writing. The
// listener bitmap is replaced only when more bytes are needed; a smaller count keeps the present
// one.
int __nl_table_set_groups(struct sock *sk, unsigned int groups)
{
	struct nl_proto_entry *tbl = &nl_table[sk->sk_protocol];
	struct nl_listeners *old;

	if (groups < 32)
		groups = 32;
	if (NL_GROUP_BYTES(tbl->groups) < NL_GROUP_BYTES(groups)) {
		struct nl_listeners *neu =
			(struct nl_listeners *)kzalloc(sizeof(*neu) + NL_GROUP_BYTES(groups), GFP_ATOMIC);
		if (!neu)
			return -ENOMEM;
		old = rcu_dereference_protected(tbl->listeners, 1);
		if (old)
			memcpy(neu->bits, old->bits, NL_GROUP_BYTES(tbl->groups));
		rcu_assign_pointer(tbl->listeners, neu);
		// netlink_has_listeners may still be reading the old bitmap under RCU, so it is freed only
		// after those readers are done.
		if (old)
			kfree_rcu(old, rcu);
	}
	tbl->groups = groups;
	return 0;
}

int nl_table_set_groups(struct sock *sk, unsigned int groups)
{
	nl_table_write_begin();
	int err = __nl_table_set_groups(sk, groups);
	nl_table_write_end();
	return err;
}

// Takes each member out of one group, for instance when the group goes away. The caller holds the
// table for writing; unbind hooks are not called.
void nl_table_clear_group(struct sock *sk, unsigned int group)
{
	struct nl_proto_entry *tbl = &nl_table[sk->sk_protocol];
	struct hlist_node *tmp;
	struct sock *member;

	// A leave may take the member off the list under us.
	hlist_for_each_entry_safe(member, tmp, &tbl->members, skc_bind_node) {
		if (group - 1 < nl_sk_of(member)->ngroups)
			nl_set_membership(nl_sk_of(member), group, 0);
	}
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	int res = 0;

	BUG_ON(!nl_is_kernel(sk));
	rcu_read_lock();
	struct nl_listeners *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
	// Group 0 wraps to the largest unsigned value here and so has no listeners.
	if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
		res = test_bit(group - 1, listeners->bits);
	rcu_read_unlock();
	return res;
}

int netlink_register_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&nl_release_chain, nb); }

int netlink_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&nl_release_chain, nb);
}

/* ---- Creation and release ---- */

extern const struct proto_ops nl_ops;

static struct proto nl_proto_record = {
	.obj_size = sizeof(struct netlink_sock),
	.owner = nullptr,
	.name = "NETLINK",
};

// Runs when the last reference is gone. By then the queued buffers have returned their receive
// memory and nl_final_release has freed the groups, which the warnings check.
static void nl_sock_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nl_sk_of(sk);

	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SK_FLAG_DEAD)) {
		pr_err("Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON(sk_rmem(sk));
	WARN_ON(sk_wmem_alloc_get(sk) > 0);
	WARN_ON(nlk->groups);
}

// The part of creation shared by user and kernel sockets. It neither counts the socket in use nor
// sets its hooks; nl_create does that for user sockets.
static int nl_sock_init(struct net_namespace *net, struct socket *sock, struct mutex *cb_mutex, int protocol,
			    int kern)
{
	struct netlink_sock *nlk;
	struct sock *sk;

	sock->ops = &nl_ops;
	sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &nl_proto_record, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	nlk = nl_sk_of(sk);
	mutex_init(&nlk->nl_cb_mutex);
	nlk->cb_mutex = cb_mutex;
	init_waitqueue_head(&nlk->wait);
	sk->sk_destruct = nl_sock_destruct;
	sk->sk_protocol = (u16)protocol;
	return 0;
}

static int nl_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	struct module *module = nullptr;
	struct mutex *cb_mutex;
	int (*bind)(struct net_namespace *, int);
	void (*unbind)(struct net_namespace *, int);
	void (*release)(struct sock *, unsigned long *);
	int err = 0;

	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= NETLINK_PROTOCOLS)
		return -EPROTONOSUPPORT;

	nl_table_read_begin();
	if (!nl_table[protocol].registered) {
		// Loading a module sleeps and the module must register its protocol in the write section,
		// so the table is let go first. The entry is then tested afresh, since the load may have
		// failed.
		nl_table_read_end();
		request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
		nl_table_read_begin();
	}
	// The module reference lasts as long as the socket and is dropped in nl_release, so the hooks
	// copied below stay callable.
	if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
		module = nl_table[protocol].module;
	else
		err = -EPROTONOSUPPORT;
	cb_mutex = nl_table[protocol].cb_mutex;
	bind = nl_table[protocol].bind;
	unbind = nl_table[protocol].unbind;
	release = nl_table[protocol].release;
	nl_table_read_end();
	if (err < 0)
		return err;

	err = nl_sock_init(net, sock, cb_mutex, protocol, kern);
	if (err < 0) {
		module_put(module);
		return err;
	}
	sock_prot_inuse_add(net, &nl_proto_record, 1);
	struct netlink_sock *nlk = nl_sk_of(sock->sk);
	nlk->module = module;
	nlk->bind_hook = bind;
	nlk->unbind_hook = unbind;
	nlk->release_hook = release;
	return 0;
}

// Runs after the RCU grace period. The groups pointer is cleared before the reference is dropped,
// because nl_sock_destruct warns about a socket that still has one.
static void nl_final_release(struct callback_head *head)
{
	struct netlink_sock *nlk = container_of(head, struct netlink_sock, rcu);

	kfree(nlk->groups);
	nlk->groups = nullptr;
	sock_put(&nlk->sk);
}

// Closes a user or kernel socket. Leaving the hash comes first so that no new sender finds it,
// then the member list, and only then are the hooks, the waiting senders, an unfinished dump and
// the modules dealt with. The record itself outlives this call until RCU readers are done.
static int nl_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk;

	if (!sk)
		return 0;
	nlk = nl_sk_of(sk);

	if (!rhashtable_remove_fast(&nl_table[sk->sk_protocol].ports, &nlk->node, nl_port_params)) {
		WARN_ON(refcount_read(&sk->skc_refcnt) == 1);
		// Drops the reference the hash held. The caller still has one, so this cannot be the last,
		// which the warning above checks.
		__sock_put(sk);
	}
	nl_table_write_begin();
	if (nlk->subscriptions) {
		nl_set_subscriptions(sk, 0);
		nl_rebuild_listeners(sk);
	}
	// Raised inside the write section and lowered after the hooks below have run, so a waiter on
	// genl_closing_wait can tell that a close is still in progress.
	if (sk->sk_protocol == NETLINK_GENERIC)
		atomic_inc(&genl_closing_count);
	nl_table_write_end();

	sock_orphan(sk);

	if (nlk->release_hook)
		nlk->release_hook(sk, nlk->groups);
	// The subscription count is already zero, but the bits still show which groups were joined,
	// and each of them gets its unbind call.
	if (nlk->unbind_hook && nlk->groups) {
		for (unsigned int i = 0; i < nlk->ngroups; i++)
			if (test_bit(i, nlk->groups))
				nlk->unbind_hook(sock_net(sk), (int)i + 1);
	}
	if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_return(&genl_closing_count) == 0)
		wake_up(&genl_closing_wait);

	sock->sk = nullptr;
	// sock_orphan has marked the socket dead, so senders asleep in netlink_attachskb do not wait
	// again. They return 1, and the retry in netlink_unicast no longer finds the port and fails
	// with -ECONNREFUSED.
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);

	// Only a socket that owned a port is announced; kernel sockets, hashed under 0, are not.
	if (nlk->portid && nlk->bound) {
		struct netlink_release_note n = {sock_net(sk), nlk->portid, sk->sk_protocol};
		blocking_notifier_call_chain(&nl_release_chain, NL_EVENT_RELEASE, &n);
	}

	// A dump cut short still owes its done call, its module and its request.
	if (nlk->dump_running) {
		if (nlk->cb.done)
			nlk->cb.done(&nlk->cb);
		module_put(nlk->cb.module);
		kfree_skb(nlk->cb.request);
		nlk->dump_running = false;
	}

	module_put(nlk->module);

	if (nl_is_kernel(sk)) {
		nl_table_write_begin();
		BUG_ON(nl_table[sk->sk_protocol].registered == 0);
		// Kernel sockets of several namespaces may share an entry. With two registered, the first
		// release leaves the count at 1 and the entry stays; the second clears it and frees the
		// listeners.
		if (--nl_table[sk->sk_protocol].registered == 0) {
			struct nl_listeners *old = rcu_dereference_protected(nl_table[sk->sk_protocol].listeners, 1);
			RCU_INIT_POINTER(nl_table[sk->sk_protocol].listeners, nullptr);
			if (old)
				kfree_rcu(old, rcu);
			nl_table[sk->sk_protocol].module = nullptr;
			nl_table[sk->sk_protocol].bind = nullptr;
			nl_table[sk->sk_protocol].unbind = nullptr;
			nl_table[sk->sk_protocol].flags = 0;
			nl_table[sk->sk_protocol].registered = 0;
		}
		nl_table_write_end();
	} else {
		// Only user sockets are in this count: nl_create adds them, and a kernel socket is not
		// added on the successful path.
		sock_prot_inuse_add(sock_net(sk), &nl_proto_record, -1);
	}
	// A lookup under RCU may still be looking at this record, so the groups and the last reference
	// go after a grace period.
	call_rcu(&nlk->rcu, nl_final_release);
	return 0;
}

// Messages to a kernel socket go straight to input_fn in nl_unicast_to_kernel, so nothing may be
// queued on it.
static void nl_kernel_data_ready(struct sock *sk)
{
	(void)sk;
	BUG();
}

// Creates the kernel end of a protocol in one namespace and registers the protocol, or adds to its
// count if another namespace has done so already. Any failure returns null. Creation reads the
// table that netlink_init allocates, so it must come after that.
struct sock *__netlink_kernel_create(struct net_namespace *net, int unit, struct module *module,
				     const struct netlink_kernel_cfg *cfg)
{
	struct socket *sock;
	struct sock *sk;
	struct netlink_sock *nlk;
	struct nl_listeners *listeners = nullptr;
	struct mutex *cb_mutex = cfg ? cfg->cb_mutex : nullptr;
	unsigned int groups;

	BUG_ON(!nl_table);
	if (unit < 0 || unit >= NETLINK_PROTOCOLS)
		return nullptr;
	if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (nl_sock_init(net, sock, cb_mutex, unit, 1) < 0)
		goto out_sock_release_nosk;

	sk = sock->sk;
	groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
	listeners = (struct nl_listeners *)kzalloc(sizeof(*listeners) + NL_GROUP_BYTES(groups), GFP_KERNEL);
	if (!listeners)
		goto out_sock_release;

	sk->sk_data_ready = nl_kernel_data_ready;
	if (cfg && cfg->input)
		nl_sk_of(sk)->input_fn = cfg->input;

	// Kernel sockets take port 0, so a user message with no destination port reaches the kernel.
	if (nl_port_insert(sk, 0))
		goto out_sock_release;

	nlk = nl_sk_of(sk);
	// Set only after the insert succeeded. Until then nl_release treats the socket as a user
	// socket and leaves the table's registration count alone.
	set_bit(0, &nlk->flags); // NL_SK_KERNEL

	nl_table_write_begin();
	if (!nl_table[unit].registered) {
		// The first kernel socket sets the entry up and gives its listener bitmap to the table.
		// registered is set last, once the other fields are in place.
		nl_table[unit].groups = groups;
		rcu_assign_pointer(nl_table[unit].listeners, listeners);
		nl_table[unit].cb_mutex = cb_mutex;
		nl_table[unit].module = module;
		if (cfg) {
			nl_table[unit].bind = cfg->bind;
			nl_table[unit].unbind = cfg->unbind;
			nl_table[unit].release = cfg->release;
			nl_table[unit].flags = cfg->flags;
		}
		nl_table[unit].registered = 1;
	} else {
		// The entry already has a bitmap, shared by the namespaces, so this one is not needed. The
		// cfg values of a later socket are not applied to the entry either.
		kfree(listeners);
		nl_table[unit].registered++;
	}
	nl_table_write_end();
	return sk;

out_sock_release:
	kfree(listeners);
	// Not yet a kernel socket, its release uncounts it as a user socket would be.
	sock_prot_inuse_add(net, &nl_proto_record, 1);
	netlink_kernel_release(sk);
	return nullptr;
out_sock_release_nosk:
	sock_release(sock);
	return nullptr;
}

void netlink_kernel_release(struct sock *sk)
{
	if (!sk || !sk->sk_socket)
		return;
	sock_release(sk->sk_socket);
}

/* ---- Binding and connecting ---- */

static int nl_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sock_net(sk);
	struct nl_proto_entry *table = &nl_table[sk->sk_protocol];
	// The first choice is the process id, so the first socket of a process usually gets that as
	// its port. Further sockets in the same process collide and take a negative number.
	s32 portid = task_tgid_vnr(current);
	static s32 rover = -4096;
	bool ok;
	int err;

retry:
	cond_resched();
	rcu_read_lock();
	ok = !nl_port_find(table, (u32)portid, net);
	rcu_read_unlock();
	if (!ok) {
		if (rover == -4096) {
			// Uniformly in [-2147483648, -4097], then count down below it.
			portid = (s32)(0x80000000u + get_random_u32_below(0x80000000u - 4096u));
			rover = (s32)((u32)portid - 1);
		} else {
			// Covers the wrap-around: after -2147483648 the rover becomes 2147483647, which is
			// above -4097, so the search starts again at -4097 and stays out of the range of
			// process ids.
			if (rover > -4097)
				rover = -4097;
			portid = rover;
			rover = (s32)((u32)rover - 1);
		}
		goto retry;
	}
	// The lookup above was only a hint. The insert decides, and a port taken in between sends the
	// search round again.
	err = nl_port_insert(sk, (u32)portid);
	if (err == -EADDRINUSE)
		goto retry;
	// Another thread bound the socket meanwhile.
	if (err == -EBUSY)
		err = 0;
	return err;
}

// Binds the port and replaces the membership in groups 1 to 32. The hooks run before the port is
// taken and the membership is changed last, so a failure on the way only has to undo the hooks.
static int nl_bind_op(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sock_net(sk);
	struct netlink_sock *nlk = nl_sk_of(sk);
	struct netlink_sockaddr *nladdr = (struct netlink_sockaddr *)addr;
	unsigned long groups;
	bool bound;
	int err;

	if (addr_len < (int)sizeof(struct netlink_sockaddr))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	groups = nladdr->nl_groups;

	if (groups) {
		if (!nl_allowed(sock, NL_CFG_UNPRIV_RECV))
			return -EPERM;
		err = nl_grow_groups(sk);
		if (err)
			return err;
	}
	// Drops bits for groups the socket has no room for. The test for 32 also keeps the shift below
	// the width of the word.
	if (nlk->ngroups < 32)
		groups &= (1UL << nlk->ngroups) - 1;

	bound = READ_ONCE(nlk->bound);
	if (bound) {
		// Pairs with the write barrier in nl_port_insert, so portid is read no earlier than bound.
		// A second bind may name only the port already held.
		smp_rmb();
		if (nladdr->nl_pid != nlk->portid)
			return -EINVAL;
	}

	if (nlk->bind_hook && groups) {
		for (int group = 0; group < 32; group++) {
			if (!test_bit(group, &groups))
				continue;
			err = nlk->bind_hook(net, group + 1);
			if (!err)
				continue;
			nl_unbind_groups(group, groups, sk);
			return err;
		}
	}

	nl_table_read_begin();
	if (!bound) {
		// Port 0 asks for any free port. The table is held as a counted reader because both paths
		// may sleep on the socket lock.
		err = nladdr->nl_pid ? nl_port_insert(sk, nladdr->nl_pid) : nl_autobind(sock);
		if (err) {
			nl_unbind_groups(32, groups, sk);
			nl_table_read_end();
			return err;
		}
	}
	// Nothing asked for and nothing held in the first word. A zero mask with bits still set goes
	// on, and leaves those groups.
	if (!groups && (!nlk->groups || !nlk->groups[0])) {
		nl_table_read_end();
		return 0;
	}
	nl_table_read_end();

	// Groups 1 to 32 become exactly the mask, through the member list as a join or leave would.
	nl_table_write_begin();
	// Only the first word is replaced, so the count changes by the difference. With 5
	// subscriptions, 3 of them in this word, a new mask of 0x1 gives 5 + 1 - 3 = 3; groups above
	// 32 stay joined.
	nl_set_subscriptions(sk, nlk->subscriptions + __builtin_popcount((u32)groups) - __builtin_popcount((u32)nlk->groups[0]));
	nlk->groups[0] = groups;
	nl_rebuild_listeners(sk);
	nl_table_write_end();
	return 0;
}

/* The number (1..32) of the lowest group in a mask, 0 for none. */
static u32 nl_lowest_group(u32 mask) { return mask ? (u32)__ffs(mask) + 1 : 0; }

// Sets the destination for messages sent without an address and limits who may send to this
// socket. AF_UNSPEC undoes both. The family is checked first, since for AF_UNSPEC a shorter
// address is enough.
static int nl_connect_op(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	(void)flags;
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nl_sk_of(sk);
	struct netlink_sockaddr *nladdr = (struct netlink_sockaddr *)addr;
	int err = 0;

	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		sk->skc_state = NETLINK_UNCONNECTED;
		WRITE_ONCE(nlk->dest_port, 0);
		WRITE_ONCE(nlk->dst_group, 0);
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct netlink_sockaddr))
		return -EINVAL;
	if ((nladdr->nl_groups || nladdr->nl_pid) && !nl_allowed(sock, NL_CFG_UNPRIV_SEND))
		return -EPERM;
	// Connecting gives the socket a port if it has none, so that the peer has somewhere to answer.
	if (!READ_ONCE(nlk->bound))
		err = nl_autobind(sock);
	if (err == 0) {
		sk->skc_state = NETLINK_CONNECTED;
		WRITE_ONCE(nlk->dest_port, nladdr->nl_pid);
		WRITE_ONCE(nlk->dst_group, nl_lowest_group(nladdr->nl_groups));
	}
	return err;
}

// The reverse of nl_lowest_group: group 3 gives 0x4. Groups above 32 do not fit in an address's
// mask and give 0.
static u32 nl_group_mask(u32 group) { return group && group <= 32 ? 1u << (group - 1) : 0; }

static int nl_getname(struct socket *sock, struct sockaddr *addr, int peer)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nl_sk_of(sk);
	struct netlink_sockaddr *nladdr = (struct netlink_sockaddr *)addr;

	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	if (peer) {
		nladdr->nl_pid = READ_ONCE(nlk->dest_port);
		nladdr->nl_groups = nl_group_mask(READ_ONCE(nlk->dst_group));
	} else {
		nladdr->nl_pid = READ_ONCE(nlk->portid);
		// nl_grow_groups may move the array, so it is read only while writers are kept out.
		nl_table_read_begin();
		nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
		nl_table_read_end();
	}
	return sizeof(*nladdr);
}

static int nl_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	(void)sock;
	(void)cmd;
	(void)arg;
	return -ENOIOCTLCMD;
}

/* ---- Options ---- */

static void nlk_set_flag(struct netlink_sock *nlk, unsigned long bit, bool on)
{
	// The flags are masks but set_bit takes a bit number: 0x8 becomes bit 3. The atomic form is
	// used because other flags in the word may change at the same time.
	if (on)
		set_bit(__ffs(bit), &nlk->flags);
	else
		clear_bit(__ffs(bit), &nlk->flags);
}

static int nl_setsockopt(struct socket *sock, int level, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nl_sk_of(sk);
	unsigned int val = 0;
	unsigned long flag;
	int err;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// A value shorter than an int is not read and counts as 0, which turns a flag off and is
	// refused as a group number.
	if (optlen >= sizeof(int) && copy_from_user(&val, (const void __user *)optval, sizeof(val)))
		return -EFAULT;

	switch (optname) {
	case NLSO_JOIN_GROUP:
	case NLSO_LEAVE_GROUP:
		if (!nl_allowed(sock, NL_CFG_UNPRIV_RECV))
			return -EPERM;
		// The protocol may have gained groups since the socket last grew, so the bitmap is brought
		// up to date before the number is checked.
		err = nl_grow_groups(sk);
		if (err)
			return err;
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		// The hook runs before the membership changes and can refuse the join. For a leave, the
		// unbind hook runs after the bit is cleared.
		if (optname == NLSO_JOIN_GROUP && nlk->bind_hook) {
			err = nlk->bind_hook(sock_net(sk), (int)val);
			if (err)
				return err;
		}
		nl_table_write_begin();
		nl_set_membership(nlk, val, optname == NLSO_JOIN_GROUP);
		nl_table_write_end();
		if (optname == NLSO_LEAVE_GROUP && nlk->unbind_hook)
			nlk->unbind_hook(sock_net(sk), (int)val);
		return 0;
	case NLSO_NO_OVERRUN_ERROR:
		nlk_set_flag(nlk, NL_SK_NO_OVERRUN_ERROR, val);
		// With overruns no longer reported, the congested bit would only hold senders back, so it
		// is cleared and they are woken.
		if (val) {
			clear_bit(NL_SK_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		}
		return 0;
	case NLSO_ALL_NSID:
		if (!ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_BROADCAST))
			return -EPERM;
		nlk_set_flag(nlk, NL_SK_ALL_NSID, val);
		return 0;
	case NLSO_GROUP_INFO:
		flag = NL_SK_GROUP_INFO;
		break;
	case NLSO_BCAST_ERROR:
		flag = NL_SK_BCAST_ERROR;
		break;
	case NLSO_CAPPED_ACK:
		flag = NL_SK_CAPPED_ACK;
		break;
	case NLSO_EXT_ACK:
		flag = NL_SK_EXT_ACK;
		break;
	case NLSO_STRICT_GET:
		flag = NL_SK_STRICT_GET;
		break;
	default:
		return -ENOPROTOOPT;
	}
	// The plain flags end up here: any non-zero value sets the bit, zero clears it.
	nlk_set_flag(nlk, flag, val);
	return 0;
}

static int nl_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nl_sk_of(sk);
	unsigned long flag;
	int len, err = 0;
	u32 val;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case NLSO_GROUP_INFO:
		flag = NL_SK_GROUP_INFO;
		break;
	case NLSO_BCAST_ERROR:
		flag = NL_SK_BCAST_ERROR;
		break;
	case NLSO_NO_OVERRUN_ERROR:
		flag = NL_SK_NO_OVERRUN_ERROR;
		break;
	case NLSO_CAPPED_ACK:
		flag = NL_SK_CAPPED_ACK;
		break;
	case NLSO_EXT_ACK:
		flag = NL_SK_EXT_ACK;
		break;
	case NLSO_STRICT_GET:
		flag = NL_SK_STRICT_GET;
		break;
	case NLSO_MEMBERSHIPS: {
		nl_table_read_begin();
		// pos counts bytes: 0 covers groups 1 to 32, 4 covers 33 to 64. Only whole words are
		// copied, so a short buffer gets as many as fit and the call still succeeds.
		for (unsigned int pos = 0; pos * 8 < nlk->ngroups; pos += sizeof(u32)) {
			if (len - (int)pos < (int)sizeof(u32))
				break;
			val = (u32)nlk->groups[pos / sizeof(u32)];
			if (copy_to_user(optval + pos, &val, sizeof(val))) {
				err = -EFAULT;
				break;
			}
		}
		// The length needed is written whatever fitted, so a caller can size its buffer.
		int need = (int)ALIGN((nlk->ngroups + 7) / 8, sizeof(u32));
		if (copy_to_user(optlen, &need, sizeof(need)))
			err = -EFAULT;
		nl_table_read_end();
		return err;
	}
	default:
		return -ENOPROTOOPT;
	}
	if (len < (int)sizeof(int))
		return -EINVAL;
	len = sizeof(int);
	val = nlk_flag(sk, flag) ? 1 : 0;
	if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, sizeof(val)))
		return -EFAULT;
	return 0;
}

/* ---- Delivery ---- */

void nl_tap_deliver(struct net_namespace *net, struct sk_buff *skb)
{
	(void)net;
	(void)skb;
}

// Runs when a charged buffer is freed or orphaned, and takes back both the receive memory count
// and the charge made by nl_charge_rmem.
static void nl_rmem_destructor(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	atomic_sub((int)skb->truesize, &sk->sk_backlog.rmem_alloc);
	sk_mem_uncharge(sk, (int)skb->truesize);
}

/* The caller has already added the true size to the receive memory. */
static void nl_charge_rmem(struct sk_buff *skb, struct sock *sk)
{
	WARN_ON(skb->sk != nullptr);
	skb->sk = sk;
	skb->destructor = nl_rmem_destructor;
	sk_mem_charge(sk, (int)skb->truesize);
}

// Records a message that the socket could not take. The reader gets ENOBUFS once per congestion,
// not once per lost message, because only the change of the bit from clear to set raises it;
// sk_drops counts each loss.
static void nl_overrun(struct sock *sk)
{
	struct netlink_sock *nlk = nl_sk_of(sk);

	if (!nlk_flag(sk, NL_SK_NO_OVERRUN_ERROR)) {
		if (!test_and_set_bit(NL_SK_CONGESTED, &nlk->state)) {
			WRITE_ONCE(sk->sk_err, ENOBUFS);
			sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

static void nl_reader_wake(struct sock *sk)
{
	struct netlink_sock *nlk = nl_sk_of(sk);

	// Congestion ends only when the queue is completely empty. Until then senders are not woken,
	// even if there is room again.
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NL_SK_CONGESTED, &nlk->state);
	if (!test_bit(NL_SK_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
}

static int nl_queue_rcv(struct sock *sk, struct sk_buff *skb)
{
	// Read before queueing, since a reader may take and free the buffer as soon as it is on the
	// queue.
	int len = (int)skb->len;

	nl_tap_deliver(sock_net(sk), skb);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
	return len;
}

// Receivers are charged a buffer's true size, so a mostly empty one would use up their limit.
// Consumes skb and returns the buffer to use in its place, which may be the same one.
static struct sk_buff *nl_trim(struct sk_buff *skb, gfp_t allocation)
{
	int delta = (int)(skb->end - skb->tail);

	// Trims only if at least half of the true size is unused: of 4000 bytes, 1500 unused is left
	// alone (3000 < 4000), 2500 is trimmed.
	if (delta * 2 < (int)skb->truesize)
		return skb;
	// The data area of a buffer with other holders must not be reallocated under them, so a clone
	// is trimmed instead. If no clone can be made, the original is used untrimmed.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, allocation);
		if (!nskb)
			return skb;
		consume_skb(skb);
		skb = nskb;
	}
	// A failed trim leaves the buffer as it was.
	(void)pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	return skb;
}

// Softirq code must not sleep, which GFP_KERNEL may do.
static gfp_t nl_context_gfp(void) { return in_softirq() ? GFP_ATOMIC : GFP_KERNEL; }

// Finds the destination in the sender's namespace and protocol. The result carries a reference
// that the caller must drop, or is an error pointer.
static struct sock *nl_dest_get(struct sock *ssk, u32 portid)
{
	struct sock *sock = nl_port_get(sock_net(ssk), ssk->sk_protocol, portid);

	if (!sock)
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	// A connected socket hears only its peer.
	if (sock->skc_state == NETLINK_CONNECTED && nl_sk_of(sock)->dest_port != nl_sk_of(ssk)->portid) {
		sock_put(sock);
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	}
	return sock;
}

// Charges skb to sk or waits for room. On 0 the buffer is charged and the caller keeps both;
// finish with netlink_sendskb or nl_drop_attached. On 1 the reference to sk is gone but skb is
// still the caller's, who must look the socket up again. On a negative error both are gone.
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
	struct netlink_sock *nlk = nl_sk_of(sk);
	// The size is added before the test, so senders running at once see each other's share. A
	// refusal takes it back.
	int rmem = atomic_add_return((int)skb->truesize, &sk->sk_backlog.rmem_alloc);

	// An empty queue always takes one buffer, however large.
	if ((rmem == (int)skb->truesize || rmem <= READ_ONCE(sk->sk_rcvbuf)) && !test_bit(NL_SK_CONGESTED, &nlk->state)) {
		nl_charge_rmem(skb, sk);
		return 0;
	}
	atomic_sub((int)skb->truesize, &sk->sk_backlog.rmem_alloc);

	if (!*timeo) {
		// A user sender learns of the failure from -EAGAIN. For a message from the kernel the
		// receiver is told instead, as it has lost something.
		if (!ssk || nl_is_kernel(ssk))
			nl_overrun(sk);
		sock_put(sk);
		kfree_skb(skb);
		return -EAGAIN;
	}

	struct wait_queue_entry wait;
	init_waitqueue_entry(&wait, current);
	__set_current_state(TASK_INTERRUPTIBLE);
	// Joins the queue before testing again, so room made between the first test and here is not
	// missed.
	add_wait_queue(&nlk->wait, &wait);
	rmem = sk_rmem(sk);
	if (((rmem && rmem + (int)skb->truesize > READ_ONCE(sk->sk_rcvbuf)) || test_bit(NL_SK_CONGESTED, &nlk->state)) &&
	    !sock_flag(sk, SK_FLAG_DEAD))
		*timeo = schedule_timeout(*timeo);
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&nlk->wait, &wait);
	sock_put(sk);

	if (signal_pending(current)) {
		kfree_skb(skb);
		// With no time limit the call can be restarted after the signal; with one it ends with
		// -EINTR, as a restart would begin the wait anew.
		return *timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
	}
	return 1;
}

// Second half of a delivery for which netlink_attachskb returned 0. It gives up the caller's
// reference to sk.
int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	int len = nl_queue_rcv(sk, skb);

	sock_put(sk);
	return len;
}

void nl_drop_attached(struct sock *sk, struct sk_buff *skb)
{
	// Freeing the buffer runs nl_rmem_destructor, which uses sk, so the reference is dropped
	// afterwards.
	kfree_skb(skb);
	sock_put(sk);
}

// Gives the netlink socket behind an open file with a reference the caller must drop, or an error
// pointer.
struct sock *nl_sock_from_file(struct file *filp)
{
	struct socket *sock = sock_from_file(filp);

	if (!sock)
		return (struct sock *)ERR_PTR(-ENOTSOCK);
	struct sock *sk = sock->sk;
	if (!sk || sk->skc_family != AF_NETLINK)
		return (struct sock *)ERR_PTR(-EINVAL);
	sock_hold(sk);
	return sk;
}

// Runs the protocol's input function at once, in the sender's context, so the request has been
// handled when the send returns. The receive limit is not checked. Consumes skb and the reference
// to sk.
static int nl_unicast_to_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
	struct netlink_sock *nlk = nl_sk_of(sk);
	int ret = -ECONNREFUSED;

	if (nlk->input_fn) {
		// Taken before input_fn runs, as netlink_rcv_skb pulls the messages off and leaves the
		// length smaller.
		ret = (int)skb->len;
		atomic_add((int)skb->truesize, &sk->sk_backlog.rmem_alloc);
		nl_charge_rmem(skb, sk);
		// Gives the handler the sending socket; acknowledgements and capability checks use it.
		NL_CB(skb).sk = ssk;
		if (!nl_is_kernel(ssk) || !nl_is_kernel(sk))
			nl_tap_deliver(sock_net(sk), skb);
		nlk->input_fn(skb);
		consume_skb(skb);
	} else {
		kfree_skb(skb);
	}
	sock_put(sk);
	return ret;
}

// Sends skb to one port and consumes it whatever the outcome. Returns the length, or a negative
// error.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	struct sock *sk;
	long timeo;
	int err;

	skb = nl_trim(skb, nl_context_gfp());
	timeo = nonblock ? 0 : ssk->sk_sndtimeo;
retry:
	// After a wait the port may have closed or passed to another socket, so each round starts with
	// a new lookup. timeo keeps what is left of the wait.
	sk = nl_dest_get(ssk, portid);
	if (IS_ERR(sk)) {
		kfree_skb(skb);
		return (int)PTR_ERR(sk);
	}
	if (nl_is_kernel(sk))
		return nl_unicast_to_kernel(sk, skb, ssk);
	if (sk_filter_trim_cap(sk, skb, 1)) {
		// Filtered messages count as delivered.
		err = (int)skb->len;
		kfree_skb(skb);
		sock_put(sk);
		return err;
	}
	err = netlink_attachskb(sk, skb, &timeo, ssk);
	if (err == 1)
		goto retry;
	if (err)
		return err;
	return netlink_sendskb(sk, skb);
}

// What one multicast carries from member to member. skb is the sender's buffer and skb2 the copy
// ready for the next taker, kept when a member refuses it. failure means that no copy could be
// made, delivery_failure that a member with NL_SK_BCAST_ERROR lost the message.
struct nl_bcast_state {
	struct sock *exclude_sk;
	struct net_namespace *net;
	u32 portid;
	u32 group;
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	struct sk_buff *skb, *skb2;
	int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
	void *tx_data;
};

static void nl_bcast_one(struct sock *sk, struct nl_bcast_state *p)
{
	struct netlink_sock *nlk = nl_sk_of(sk);
	int val;

	if (p->exclude_sk == sk)
		return;
	// portid names a socket to leave out. A group beyond the member's bitmap counts as not joined.
	if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	// Across namespaces the member must have asked for it, must know the sender's namespace by an
	// id, and the opener of its file must hold CAP_NET_BROADCAST there.
	if (!net_eq(sock_net(sk), p->net)) {
		if (!nlk_flag(sk, NL_SK_ALL_NSID))
			return;
		if (!peernet_has_id(sock_net(sk), p->net))
			return;
		if (!sk->sk_socket || !sk->sk_socket->file ||
		    !file_ns_capable(sk->sk_socket->file, p->net->owner_user_ns, CAP_NET_BROADCAST))
			return;
	}
	if (p->failure) {
		nl_overrun(sk);
		return;
	}

	// Filters and the queueing below work on the socket, so it is held until the end of this
	// delivery.
	sock_hold(sk);
	if (!p->skb2) {
		if (skb_shared(p->skb)) {
			p->skb2 = skb_clone(p->skb, p->allocation);
		} else {
			// The sender's buffer itself is the copy: no clone for an unshared buffer.
			p->skb2 = skb_get(p->skb);
			skb_orphan(p->skb2);
		}
	}
	if (!p->skb2) {
		nl_overrun(sk);
		// Every later member only gets an overrun.
		p->failure = 1;
		if (nlk_flag(sk, NL_SK_BCAST_ERROR))
			p->delivery_failure = 1;
		goto out;
	}
	// A filter may have changed the copy or marked it for this member, so after a refusal it is
	// thrown away and the next member gets a new one.
	if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	if (sk_filter_trim_cap(sk, p->skb2, 1)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	{
		// The id is the sender's namespace as this member knows it, so it is written again for
		// each member, even on a copy passed on.
		int id = peernet2id(sock_net(sk), p->net);
		NL_CB(p->skb2).nsid = id;
		NL_CB(p->skb2).has_nsid = id >= 0;
	}
	val = atomic_add_return((int)p->skb2->truesize, &sk->sk_backlog.rmem_alloc);
	// The same test as in netlink_attachskb, but a broadcast does not wait: a member without room
	// loses the message.
	if ((val != (int)p->skb2->truesize && val > READ_ONCE(sk->sk_rcvbuf)) || test_bit(NL_SK_CONGESTED, &nlk->state)) {
		atomic_sub((int)p->skb2->truesize, &sk->sk_backlog.rmem_alloc);
		nl_overrun(sk);
		if (nlk_flag(sk, NL_SK_BCAST_ERROR))
			p->delivery_failure = 1;
		// The refused copy stays pending for the next member.
	} else {
		nl_charge_rmem(p->skb2, sk);
		nl_queue_rcv(sk, p->skb2);
		// Set once a member's queue is more than half full; the sender then yields to let readers
		// catch up.
		p->congested |= sk_rmem(sk) > (READ_ONCE(sk->sk_rcvbuf) >> 1);
		p->delivered = 1;
		p->skb2 = nullptr;
	}
out:
	sock_put(sk);
}

// Offers skb to the members of a group and consumes it. Returns -ENOBUFS if a member that asks for
// delivery errors lost it, else 0 if at least one took it, else -ESRCH.
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data)
{
	struct nl_bcast_state info = {};
	struct sock *sk;

	skb = nl_trim(skb, allocation);
	info.exclude_sk = ssk;
	info.net = sock_net(ssk);
	info.portid = portid;
	info.group = group;
	info.allocation = allocation;
	info.skb = skb;
	info.tx_filter = filter;
	info.tx_data = filter_data;

	nl_table_read_begin();
	hlist_for_each_entry(sk, &nl_table[ssk->sk_protocol].members, skc_bind_node)
		nl_bcast_one(sk, &info);
	consume_skb(skb);
	nl_table_read_end();

	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	// A copy left over from a member that refused it still needs freeing; it may also be null.
	consume_skb(info.skb2);
	if (info.delivered) {
		// Yielding may only be done where the caller's allocation flags allow blocking.
		if (info.congested && gfpflags_allow_blocking(allocation))
			yield();
		return 0;
	}
	return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Raises an error on the members of a group and returns how many were passed over because they do
// not want overrun errors. code is negative: -5 sets sk_err to 5. The walk does not sleep, so the
// table lock itself is held.
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	unsigned long flags;
	struct sock *sk;
	int skipped = 0;

	read_lock_irqsave(&nl_table_lock, flags);
	hlist_for_each_entry(sk, &nl_table[ssk->sk_protocol].members, skc_bind_node) {
		struct netlink_sock *nlk = nl_sk_of(sk);

		if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->portid == portid ||
		    group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		if (code == -ENOBUFS && nlk_flag(sk, NL_SK_NO_OVERRUN_ERROR)) {
			skipped++;
			continue;
		}
		WRITE_ONCE(sk->sk_err, -code);
		sk_error_report(sk);
	}
	read_unlock_irqrestore(&nl_table_lock, flags);
	return skipped;
}

int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
	int err = 0;

	if (group) {
		u32 exclude_portid = 0;

		if (report) {
			// Multicast and unicast each consume a reference. The requester is left out of the
			// multicast, as it gets its own copy below.
			refcount_inc(&skb->users);
			exclude_portid = portid;
		}
		err = nlmsg_multicast(sk, skb, exclude_portid, group, flags);
		// Having no listeners is no error for a notification.
		if (err == -ESRCH)
			err = 0;
	}
	if (report) {
		int err2 = nlmsg_unicast(sk, skb, portid);

		if (!err)
			err = err2;
	}
	if (!group && !report)
		consume_skb(skb);
	return err;
}

static int nl_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nl_sk_of(sk);
	struct netlink_sockaddr *addr = (struct netlink_sockaddr *)msg->msg_name;
	u32 dest_port, dst_group, cb_flags = 0;
	struct sk_buff *skb;
	struct scm_cookie scm;
	int err;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (len == 0) {
		pr_warn_once("Zero length message leads to an empty skb\n");
		return -ENODATA;
	}
	// Once this has succeeded, the exits below go through out, where scm_destroy releases what it
	// gathered.
	err = scm_send(sock, msg, &scm, true);
	if (err < 0)
		return err;

	if (msg->msg_namelen) {
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(struct netlink_sockaddr))
			goto out;
		if (addr->nl_family != AF_NETLINK)
			goto out;
		dest_port = addr->nl_pid;
		dst_group = nl_lowest_group(addr->nl_groups);
		err = -EPERM;
		if ((dst_group || dest_port) && !nl_allowed(sock, NL_CFG_UNPRIV_SEND))
			goto out;
		// Remembered for __netlink_ns_capable, which checks less when the message named its
		// destination.
		cb_flags |= NL_CB_DST_GIVEN;
	} else {
		dest_port = READ_ONCE(nlk->dest_port);
		dst_group = READ_ONCE(nlk->dst_group);
	}

	if (!READ_ONCE(nlk->bound)) {
		err = nl_autobind(sock);
		if (err)
			goto out;
	} else {
		smp_rmb();
	}

	err = -EMSGSIZE;
	// Messages may be at most 32 bytes shorter than the send buffer: with 1000 the largest is 968.
	if (len > (size_t)sk->sk_sndbuf - 32)
		goto out;
	err = -ENOBUFS;
	skb = alloc_skb((unsigned int)len, GFP_KERNEL);
	if (!skb)
		goto out;

	NL_CB(skb).portid = nlk->portid;
	NL_CB(skb).dst_group = dst_group;
	NL_CB(skb).creds = {scm.creds.pid, scm.creds.uid, scm.creds.gid};
	NL_CB(skb).flags = cb_flags;

	err = -EFAULT;
	if (_copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len) {
		kfree_skb(skb);
		goto out;
	}

	// The broadcast consumes one reference, the unicast after it the other. The port is excluded
	// from the broadcast since it gets the unicast, and only the unicast's result is returned.
	// With no port named, that goes to the kernel socket at port 0.
	if (dst_group) {
		refcount_inc(&skb->users);
		netlink_broadcast(sk, skb, dest_port, dst_group, GFP_KERNEL);
	}
	err = netlink_unicast(sk, skb, dest_port, msg->msg_flags & MSG_DONTWAIT);
out:
	scm_destroy(&scm);
	return err;
}

static int nl_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct scm_cookie scm;
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nl_sk_of(sk);
	size_t copied = 0, largest_read;
	struct sk_buff *skb;
	int err, ret;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;

	skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb)
		goto out;

	// Remembers the largest read so that later dump buffers can match it; a read of 65536 is
	// recorded as 32512.
	largest_read = max_t(size_t, READ_ONCE(nlk->largest_read), len);
	largest_read = min_t(size_t, largest_read, NL_LARGEST_READ_CAP);
	WRITE_ONCE(nlk->largest_read, (u32)largest_read);

	copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);

	if (msg->msg_name) {
		struct netlink_sockaddr *addr = (struct netlink_sockaddr *)msg->msg_name;

		addr->nl_family = AF_NETLINK;
		addr->nl_pad = 0;
		addr->nl_pid = NL_CB(skb).portid;
		addr->nl_groups = nl_group_mask(NL_CB(skb).dst_group);
		msg->msg_namelen = sizeof(*addr);
	}
	if (nlk_flag(sk, NL_SK_GROUP_INFO)) {
		// Control messages are laid out in the target's byte order, as the socket layer's are.
		u8 group[4];
		put_unaligned_be32(NL_CB(skb).dst_group, group);
		put_cmsg(msg, SOL_NETLINK, NLSO_GROUP_INFO, sizeof(group), group);
	}
	if (nlk_flag(sk, NL_SK_ALL_NSID) && NL_CB(skb).has_nsid) {
		u8 nsid[4];
		put_unaligned_be32((u32)NL_CB(skb).nsid, nsid);
		put_cmsg(msg, SOL_NETLINK, NLSO_ALL_NSID, sizeof(nsid), nsid);
	}

	scm = {};
	scm.creds.pid = NL_CB(skb).creds.pid;
	scm.creds.uid = NL_CB(skb).creds.uid;
	scm.creds.gid = NL_CB(skb).creds.gid;
	// With MSG_TRUNC the caller gets the message's full length, even though only what fitted was
	// copied.
	if (flags & MSG_TRUNC)
		copied = skb->len;

	// Freeing the message returns its receive memory, which must happen before the test below.
	skb_free_datagram(sk, skb);

	// Reading is what drives a dump on: once the queue is at most half full, one more buffer is
	// produced. A failure is left in sk_err, since this read already has its own result.
	if (READ_ONCE(nlk->dump_running) && sk_rmem(sk) <= READ_ONCE(sk->sk_rcvbuf) / 2) {
		ret = nl_dump_step(sk, false);
		if (ret) {
			WRITE_ONCE(sk->sk_err, -ret);
			sk_error_report(sk);
		}
	}
	scm_recv_unix(sock, msg, &scm, flags);
out:
	// Also done after a failed read, so waiting senders get another look at the queue.
	nl_reader_wake(sk);
	return err ? err : (int)copied;
}

/* ---- Requests and acknowledgements ---- */

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
	// Builds a header and reserves room for len payload bytes. The caller must have checked the
	// tail room. nlmsg_len leaves the padding out: for 5 bytes it is 16 + 5 = 21, while 24 are
	// taken.
	int size = nlmsg_msg_size(len);
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb_put(skb, (unsigned int)NLMSG_ALIGN((unsigned int)size));

	nlh->nlmsg_type = (u16)type;
	nlh->nlmsg_len = (u32)size;
	nlh->nlmsg_flags = (u16)flags;
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	// Zeroes the 3 padding bytes of that example, so that no leftover memory reaches the reader.
	if (NLMSG_ALIGN((unsigned int)size) - size)
		memset((unsigned char *)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN((unsigned int)size) - size);
	return nlh;
}

// Sizes the attributes that nl_ack_attrs_put writes; the conditions of the two must be kept alike.
// Message and cookie go with successes too, the rest only with errors.
static size_t nl_ack_attrs_size(struct netlink_sock *nlk, int err, const struct netlink_ext_ack *extack)
{
	size_t tlvlen = 0;

	if (!extack || !(READ_ONCE(nlk->flags) & NL_SK_EXT_ACK))
		return 0;
	if (extack->_msg)
		tlvlen += nla_total_size((int)strlen(extack->_msg) + 1);
	if (extack->cookie_len)
		tlvlen += nla_total_size(extack->cookie_len);
	if (!err)
		return tlvlen;
	if (extack->bad_attr)
		tlvlen += nla_total_size(sizeof(u32));
	if (extack->policy)
		tlvlen += netlink_policy_attr_size(extack->policy);
	if (extack->miss_type)
		tlvlen += nla_total_size(sizeof(u32));
	if (extack->miss_nest)
		tlvlen += nla_total_size(sizeof(u32));
	return tlvlen;
}

static void nl_ack_attrs_put(struct sk_buff *in_skb, struct sk_buff *skb, const struct nlmsghdr *nlh, int err,
				 const struct netlink_ext_ack *extack)
{
	const u8 *start = in_skb->data, *end = in_skb->data + in_skb->len;

	if (extack->_msg)
		WARN_ON(nla_put_string(skb, NLERR_ATTR_MSG, extack->_msg));
	if (extack->cookie_len)
		WARN_ON(nla_put(skb, NLERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
	if (!err)
		return;
	// The offset counts from the request's header, so the sender can find the attribute in its own
	// message. A pointer outside the request is not reported; the room counted for it just stays
	// unused.
	if (extack->bad_attr && !WARN_ON((const u8 *)extack->bad_attr < start || (const u8 *)extack->bad_attr >= end))
		WARN_ON(nla_put_u32(skb, NLERR_ATTR_OFFSET, (u32)((const u8 *)extack->bad_attr - (const u8 *)nlh)));
	if (extack->policy)
		netlink_policy_write_attr(skb, extack->policy, NLERR_ATTR_POLICY);
	if (extack->miss_type)
		WARN_ON(nla_put_u32(skb, NLERR_ATTR_MISSING_TYPE, extack->miss_type));
	if (extack->miss_nest && !WARN_ON((const u8 *)extack->miss_nest < start || (const u8 *)extack->miss_nest > end))
		WARN_ON(nla_put_u32(skb, NLERR_ATTR_MISSING_NEST, (u32)((const u8 *)extack->miss_nest - (const u8 *)nlh)));
}

// Answers one request with its result. The reply goes from the kernel socket that received the
// request to the sender's port, without waiting. If it cannot be built, the requester gets ENOBUFS
// on its socket instead.
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack)
{
	struct sock *requester = NL_CB(in_skb).sk;
	struct netlink_sock *nlk = nl_sk_of(requester);
	size_t payload = sizeof(struct nlmsg_ack_payload);
	unsigned int flags = 0;
	struct nlmsghdr *rep;
	struct nlmsg_ack_payload *errmsg;
	struct sk_buff *skb;
	size_t tlvlen;

	// A success repeats only the request's header. An error repeats the payload too, unless the
	// requester asked for short acknowledgements.
	if (err == 0 || (READ_ONCE(nlk->flags) & NL_SK_CAPPED_ACK))
		flags |= NLM_F_ACK_CAPPED;
	else
		payload += (size_t)nlmsg_len(nlh);
	tlvlen = nl_ack_attrs_size(nlk, err, extack);
	if (tlvlen)
		flags |= NLM_F_ACK_HAS_TLVS;

	skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
	if (!skb)
		goto err_skb;
	rep = nlmsg_put(skb, NL_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_TYPE_ERROR, sizeof(*errmsg), (int)flags);
	if (!rep)
		goto err_bad_put;
	errmsg = (struct nlmsg_ack_payload *)nlmsg_data(rep);
	errmsg->error = err;
	memcpy(&errmsg->msg, nlh, sizeof(*nlh));
	if (!(flags & NLM_F_ACK_CAPPED)) {
		void *room = nlmsg_append(skb, (u32)nlmsg_len(nlh));
		if (!room)
			goto err_bad_put;
		memcpy(room, nlmsg_data(nlh), (size_t)nlmsg_len(nlh));
	}
	if (tlvlen)
		nl_ack_attrs_put(in_skb, skb, nlh, err, extack);
	// Sets the final length, now that the payload copy and the attributes have been added.
	nlmsg_end(skb, rep);
	netlink_unicast(in_skb->sk, skb, NL_CB(in_skb).portid, MSG_DONTWAIT);
	return;

err_bad_put:
	nlmsg_free(skb);
err_skb:
	WRITE_ONCE(requester->sk_err, ENOBUFS);
	sk_error_report(requester);
}

// Walks the messages in a request buffer, passes requests to cb and answers with the result if the
// sender asked for an acknowledgement or an error occurred. One failed message does not stop the
// ones after it.
int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack))
{
	struct netlink_ext_ack extack;
	struct nlmsghdr *nlh;
	int err;

	while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
		unsigned int msglen;

		// Cleared for each message, so one message's error details do not appear in the answer to
		// the next.
		memset(&extack, 0, sizeof(extack));
		nlh = nlmsg_hdr(skb);
		err = 0;
		// A truncated or inconsistent header ends the buffer silently.
		if (nlh->nlmsg_len < (unsigned int)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		if ((nlh->nlmsg_flags & NLM_F_IS_REQUEST) && nlh->nlmsg_type >= NLMSG_TYPE_MIN_REQUEST) {
			err = cb(skb, nlh, &extack);
			// A dump was started: its messages answer the request.
			if (err == -EINTR)
				goto skip;
		}
		if ((nlh->nlmsg_flags & NLM_F_WANT_ACK) || err)
			netlink_ack(skb, nlh, err, &extack);
skip:
		// The last message may come without its padding: with a length of 21 and 21 bytes left,
		// the aligned 24 is cut back to 21.
		msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

int netlink_strict_get_check(struct sk_buff *skb) { return nlk_flag(NL_CB(skb).sk, NL_SK_STRICT_GET) ? 1 : 0; }

// The current task must hold cap in any case. If nl_sendmsg recorded an explicit destination, that
// is enough.
bool __netlink_ns_capable(const struct netlink_skb_cb *nsp, struct user_namespace *user_ns, int cap)
{
	if (!ns_capable(user_ns, cap))
		return false;
	if (nsp->flags & NL_CB_DST_GIVEN)
		return true;
	// The opener of the sending socket's file must have had it too.
	return nsp->sk && nsp->sk->sk_socket && nsp->sk->sk_socket->file &&
	       file_ns_capable(nsp->sk->sk_socket->file, user_ns, cap);
}

bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
	return __netlink_ns_capable(&NL_CB(skb), user_ns, cap);
}

bool netlink_capable(const struct sk_buff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
	// Uses the namespace of the receiving kernel socket, so skb must already be charged to it, as
	// nl_unicast_to_kernel does before calling the handler.
	return netlink_ns_capable(skb, sock_net(skb->sk)->owner_user_ns, cap);
}

/* ---- Dumps ---- */

struct nlmsghdr *nlmsg_put_answer(struct sk_buff *skb, struct netlink_callback *cb, int type, int payload, int flags)
{
	// Addresses a dump message to the requester and repeats its sequence number. The header it
	// reads lies inside cb->request, which the dump keeps alive.
	return nlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, type, payload, flags);
}

// Tells the reader that the data changed between two messages of a dump, so the result may not be
// consistent: seq 7 followed by 8 sets the flag. A prev_seq of 0 means there was no earlier
// message to compare with.
void nl_dump_mark_changed(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_CHANGED;
	cb->prev_seq = cb->seq;
}

// Writes the closing message with the final dump_result: 0, or the negative error that ended the
// dump.
static void nl_dump_end(struct netlink_sock *nlk, struct sk_buff *skb, struct netlink_callback *cb,
			      struct netlink_ext_ack *extack)
{
	struct nlmsghdr *nlh = nlmsg_put_answer(skb, cb, NLMSG_TYPE_DONE, sizeof(nlk->dump_result),
						NLM_F_MULTI_MSG | cb->answer_flags);

	// The caller checked the tail room.
	if (WARN_ON(!nlh))
		return;
	nl_dump_mark_changed(cb, nlh);
	memcpy(nlmsg_data(nlh), &nlk->dump_result, sizeof(nlk->dump_result));
	if (extack->_msg && (READ_ONCE(nlk->flags) & NL_SK_EXT_ACK)) {
		nlh->nlmsg_flags |= NLM_F_ACK_HAS_TLVS;
		if (!nla_put_string(skb, NLERR_ATTR_MSG, extack->_msg))
			nlmsg_end(skb, nlh);
	}
}

// The buffer was charged to sk in nl_dump_step, so it is queued without another limit check, and
// freeing it gives the charge back.
static void nl_dump_deliver(struct sock *sk, struct sk_buff *skb)
{
	if (sk_filter_trim_cap(sk, skb, 1))
		kfree_skb(skb);
	else
		nl_queue_rcv(sk, skb);
}

// Produces one buffer of a running dump, and the closing message if the dump has ended and there
// is room. nl_cb_mutex is taken here unless lock_taken says the caller has it; either way it is
// released on return.
int nl_dump_step(struct sock *sk, bool lock_taken)
{
	struct netlink_sock *nlk = nl_sk_of(sk);
	struct netlink_ext_ack extack = {};
	struct netlink_callback *cb;
	struct sk_buff *skb = nullptr;
	unsigned int alloc_min_size, alloc_size = 0, largest_read;
	struct module *module;
	int err = -ENOBUFS;
	int rmem;

	if (!lock_taken)
		mutex_lock(&nlk->nl_cb_mutex);
	if (!nlk->dump_running) {
		err = -EINVAL;
		goto errout_skb;
	}
	cb = &nlk->cb;
	alloc_min_size = max_t(unsigned int, cb->min_alloc, NL_DUMP_FLOOR);
	largest_read = READ_ONCE(nlk->largest_read);
	// A buffer of the reader's size, if one comes without a struggle.
	if (alloc_min_size < largest_read) {
		alloc_size = largest_read;
		skb = alloc_skb(alloc_size, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	}
	if (!skb) {
		alloc_size = alloc_min_size;
		skb = alloc_skb(alloc_size, GFP_KERNEL);
	}
	if (!skb)
		goto errout_skb;

	rmem = atomic_add_return((int)skb->truesize, &sk->sk_backlog.rmem_alloc);
	// With no room the dump stays as it is and a later read can go on with it. A dump buffer is
	// accepted whatever its size if nothing else is charged.
	if (rmem != (int)skb->truesize && rmem >= READ_ONCE(sk->sk_rcvbuf)) {
		atomic_sub((int)skb->truesize, &sk->sk_backlog.rmem_alloc);
		goto errout_skb;
	}
	// Exactly the chosen size stays as tail room: the allocation's slack is not used.
	skb_reserve(skb, skb_tailroom(skb) - (int)alloc_size);
	skb_reset_network_header(skb);
	skb_reset_mac_header(skb);
	nl_charge_rmem(skb, sk);

	// A dump that ended without room for its closing message comes back here with a result of 0 or
	// below. It must not be called again; only the closing message is left to send.
	if (nlk->dump_result > 0) {
		struct mutex *extra_mutex = (cb->flags & NL_CB_DUMP_UNLOCKED) ? nullptr : nlk->cb_mutex;

		cb->extack = &extack;
		if (extra_mutex)
			mutex_lock(extra_mutex);
		nlk->dump_result = cb->dump(skb, cb);
		if (extra_mutex)
			mutex_unlock(extra_mutex);
		cb->extack = nullptr;
	}

	// Either there is more to dump or the closing message does not fit behind the data, so this
	// buffer goes out alone and the dump stays running.
	if (nlk->dump_result > 0 || skb_is_nonlinear(skb) ||
	    skb_tailroom(skb) < nlmsg_total_size(sizeof(nlk->dump_result))) {
		mutex_unlock(&nlk->nl_cb_mutex);
		nl_dump_deliver(sk, skb);
		return 0;
	}

	nl_dump_end(nlk, skb, cb, &extack);
	nl_dump_deliver(sk, skb);
	if (cb->done)
		cb->done(cb);
	WRITE_ONCE(nlk->dump_running, false);
	// Once the mutex is released a new dump may overwrite cb, so the module and the request are
	// picked up first and released afterwards.
	module = cb->module;
	skb = cb->request;
	mutex_unlock(&nlk->nl_cb_mutex);
	module_put(module);
	consume_skb(skb);
	return 0;

errout_skb:
	mutex_unlock(&nlk->nl_cb_mutex);
	kfree_skb(skb);
	return err;
}

// Sets up a dump for the socket that sent the request and produces its first buffer. Returns
// -EINTR when started, which netlink_rcv_skb takes as a sign not to acknowledge.
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_ctl *control)
{
	struct netlink_callback *cb;
	struct netlink_sock *nlk;
	struct sock *sk;
	int ret;

	// The dump outlives the handling of this request and keeps pointing at its header, so it takes
	// its own reference. That is dropped when the dump ends, when the socket is released early, or
	// below on failure.
	refcount_inc(&skb->users);
	sk = nl_port_get(sock_net(ssk), ssk->sk_protocol, NL_CB(skb).portid);
	if (!sk) {
		ret = -ECONNREFUSED;
		goto error_free;
	}
	nlk = nl_sk_of(sk);
	mutex_lock(&nlk->nl_cb_mutex);
	// A socket has one callback record and so can run one dump at a time.
	if (nlk->dump_running) {
		ret = -EBUSY;
		goto error_unlock;
	}
	if (!try_module_get(control->module)) {
		ret = -EPROTONOSUPPORT;
		goto error_unlock;
	}

	cb = &nlk->cb;
	memset(cb, 0, sizeof(*cb));
	cb->dump = control->dump;
	cb->done = control->done;
	cb->request_hdr = nlh;
	cb->data = control->data;
	cb->module = control->module;
	cb->min_alloc = control->min_alloc;
	cb->flags = control->flags;
	cb->request = skb;
	cb->strict_check = nlk_flag(sk, NL_SK_STRICT_GET);

	if (control->start) {
		cb->extack = control->extack;
		ret = control->start(cb);
		cb->extack = nullptr;
		if (ret)
			goto error_put;
	}

	WRITE_ONCE(nlk->dump_running, true);
	// A positive start value makes the first step call dump.
	nlk->dump_result = INT_MAX;
	// The mutex is handed over locked, and the step releases it.
	ret = nl_dump_step(sk, true);
	sock_put(sk);
	if (ret)
		return ret;
	// No acknowledgement: the dump's messages answer the request.
	return -EINTR;

error_put:
	module_put(control->module);
error_unlock:
	sock_put(sk);
	mutex_unlock(&nlk->nl_cb_mutex);
error_free:
	kfree_skb(skb);
	return ret;
}

/* ---- Registration ---- */

extern const struct proto_ops nl_ops;
const struct proto_ops nl_ops = {
	.family = AF_NETLINK,
	.owner = nullptr,
	.release = nl_release,
	.bind = nl_bind_op,
	.connect = nl_connect_op,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = nl_getname,
	.poll = datagram_poll,
	.ioctl = nl_ioctl,
	.gettstamp = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = nl_setsockopt,
	.getsockopt = nl_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = nl_sendmsg,
	.recvmsg = nl_recvmsg,
	.mmap = sock_no_mmap,
};

static const struct net_proto_family nl_family = {
	.family = AF_NETLINK,
	.create = nl_create,
	.owner = nullptr,
};

static void netlink_add_usersock_entry(void)
{
	struct nl_listeners *listeners =
		(struct nl_listeners *)kzalloc(sizeof(*listeners) + NL_GROUP_BYTES(32), GFP_KERNEL);

	if (!listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
	nl_table_write_begin();
	nl_table[NETLINK_USER_PROTO].groups = 32;
	rcu_assign_pointer(nl_table[NETLINK_USER_PROTO].listeners, listeners);
	nl_table[NETLINK_USER_PROTO].module = nullptr;
	// Counted as registered without a kernel socket, so programs can open it without a module
	// being loaded. A kernel socket on it would add to the count and leave it at 1 on release.
	nl_table[NETLINK_USER_PROTO].registered = 1;
	// Any user may send on it and join its groups: it is the protocol user programs share.
	nl_table[NETLINK_USER_PROTO].flags = NL_CFG_UNPRIV_RECV | NL_CFG_UNPRIV_SEND;
	nl_table_write_end();
}

// Prepares the table and the port hashes before sock_register, because from then on nl_create can
// run and reads them. Running out of memory here stops the boot.
int netlink_init(void)
{
	int err = proto_register(&nl_proto_record, 0);

	if (err)
		return err;
	nl_table = (struct nl_proto_entry *)kcalloc(NETLINK_PROTOCOLS, sizeof(*nl_table), GFP_KERNEL);
	if (!nl_table)
		goto panic;
	for (int i = 0; i < NETLINK_PROTOCOLS; i++) {
		if (rhashtable_init(&nl_table[i].ports, &nl_port_params) < 0)
			goto panic;
	}
	netlink_add_usersock_entry();
	err = sock_register(&nl_family);
	return err;
panic:
	panic("netlink_init: Cannot allocate nl_table\n");
}
core_initcall(netlink_init);

void do_trace_netlink_extack(const char *msg) { (void)msg; }
