// AF_UNIX sockets: creation and release, the three kinds of name, the
// socket tables, bind, connect with an embryo, accept, listen, pairs,
// names, shutdown and peer credentials; the ioctls, /proc/net/unix, the
// per-namespace set-up and the family's start-up.
#include <net/af_unix.h>
#include <net/sock_map.h>
#include <net/datagram.h>
#include <net/net_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/checksum.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/poll.h>
#include <zelvo/signal.h>
#include <zelvo/splice.h>
#include <zelvo/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sprintf.h>
#include <zelvo/compiler.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/poll.h>
#include <uapi/sockios.h>
#include <uapi/socket_numbers.h>

// Both directions closed. Release sets this mask on the sock and on a connected peer, and the
// polls report a hang-up for a sock that carries it.
#define UNIX_SHUTDOWN_MASK (SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN)

/* The AF_UNIX ioctl numbers of this architecture. */
#define SIOCOUTQ 0x40047473
#define SIOCINQ 0x4004667F
#define SIOCUNIXFILE 0x89E0

// Path-bound socks are found here by inode, in one table for all network namespaces, so a path
// lookup takes no namespace. The per-namespace table in net->unx.table holds socks from allocation
// to release; abstract names are looked up there and /proc/net/unix walks it. A path-bound sock
// sits in both, through skc_bind_node here and skc_node there.
struct hlist_head unix_bsd_buckets[UNIX_HASH_SIZE];
// Raised in unix_alloc_sock and lowered in the destructor rather than at release, so a released
// sock that is still referenced keeps counting against the limit.
atomic_t unix_nr_socks;

extern struct proto unix_dgram_proto;
extern struct proto unix_stream_proto;
extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;

// A borrowed pointer: the link itself holds the reference. Code that needs the peer to outlive the
// link takes its own with unix_peer_get.
static inline struct sock *unix_peer(struct sock *sk) { return unix_sk(sk)->peer; }
// Null in gives null out, so a chain walk can convert the next pointer first and test the sock
// afterwards.
static inline struct sock *sk_of_node(struct hlist_node *n)
{
	return n ? static_cast<struct sock *>(container_of(n, struct sock_common, skc_node)) : nullptr;
}
static inline struct sock *sk_of_bind_node(struct hlist_node *n)
{
	return n ? static_cast<struct sock *>(container_of(n, struct sock_common, skc_bind_node)) : nullptr;
}
// Sequenced packets count as connected here although their data goes through the datagram code.
// The answer decides whether release and shutdown also act on the peer, and how unread bytes are
// counted.
static inline bool unix_connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET;
}

// Signals the owner only if it asked for asynchronous notice and the sock has a wait queue, which
// an orphaned sock may lack.
static void unix_wake_async(struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SK_FLAG_FASYNC) && sk->sk_wq)
		sock_wake_async(sk->sk_wq, how, band);
}

/* ---- Names and buckets ---------------------------------------------------------------- */

static unsigned int unix_unbound_hash(struct sock *sk)
{
	// An unbound sock has no name to hash, so its own address spreads it over the buckets. The
	// type is mixed in too, so sk_type must be set before this is called.
	unsigned long hash = (unsigned long)sk;

	hash ^= hash >> 16;
	hash ^= hash >> 8;
	hash ^= sk->sk_type;
	return hash & UNIX_HASH_MOD;
}

// Serves both tables for a path-bound sock: the same number picks its bucket in unix_bsd_buckets
// and in the first half of the namespace table.
static unsigned int unix_bsd_hash(struct inode *inode) { return inode->i_number & UNIX_HASH_MOD; }

// Abstract names use the second half of the namespace table, from UNIX_HASH_SIZE up, apart from
// unbound and path-bound socks in the first half. The checksum covers exactly addr_len bytes,
// embedded zeros included. Mixing in the type sends equal names of different socket types to
// different buckets. With f = 0x1234 and type 1, h is 0x1234 ^ 0x12 ^ 1 = 0x1227 before the mask.
static unsigned int unix_abstract_hash(const struct sockaddr_un *sunaddr, int addr_len, int type)
{
	unsigned int f = (u16)csum_fold(__csum_partial(sunaddr, addr_len, 0));
	unsigned int h = f ^ (f >> 8) ^ (unsigned int)type;

	return UNIX_HASH_SIZE + (h & UNIX_HASH_MOD);
}

static int unix_validate_addr(const struct sockaddr_un *sunaddr, int addr_len)
{
	// At least one byte of sun_path is required, so later code may test sun_path[0]. The upper
	// limit keeps the copy into unix_name_buf, and the NUL written at offset addr_len, within its
	// 128 bytes.
	if (addr_len <= (int)offsetof(struct sockaddr_un, sun_path) || addr_len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	return 0;
}

/*
 * Callers' names are copied into a buffer of this size first, so that a path
 * name can always be terminated at offset len, whoever supplied the address.
 */
struct unix_name_buf {
	union {
		struct sockaddr_un sun;
		char bytes[128];
	};
};

/* Makes the path name a string: the stored length covers family, string and NUL. */
static int unix_mkname_bsd(struct unix_name_buf *buf, int addr_len)
{
	// The length is taken again from the string, so a caller that counted the NUL, left it out or
	// passed bytes behind it gets the same result. With a two-byte family, "/tmp/s" gives 6 + 2 +
	// 1 = 9.
	buf->bytes[addr_len] = 0;
	return (int)(strlen(buf->sun.sun_path) + offsetof(struct sockaddr_un, sun_path) + 1);
}

// Header and name share one allocation, with the name directly behind the header. The caller owns
// the single reference; a successful bind hands it to the sock, and each stream connection adds
// one for its embryo.
static struct unix_address *unix_create_addr(const struct sockaddr_un *sunaddr, int addr_len)
{
	struct unix_address *addr = (struct unix_address *)kmalloc(sizeof(*addr) + addr_len, GFP_KERNEL);
	if (!addr)
		return nullptr;
	refcount_set(&addr->refcnt, 1);
	addr->len = addr_len;
	memcpy(addr->name, sunaddr, addr_len);
	return addr;
}

static void unix_release_addr(struct unix_address *addr)
{
	if (refcount_dec_and_test(&addr->refcnt))
		kfree(addr);
}

static struct hlist_head *unix_bucket(struct net_namespace *net, unsigned int hash)
{
	return &net->unx.table.buckets[hash];
}

static void __unix_remove_socket(struct sock *sk)
{
	// Being unhashed already is fine, and the node is reinitialised on removal, so calling this
	// twice drops the table's reference just once.
	if (hlist_unhashed(&sk->skc_node))
		return;
	hlist_del_init(&sk->skc_node);
	// The table's reference is never the last: the releasing caller holds one.
	WARN_ON(refcount_read(&sk->skc_refcnt) == 1);
	__sock_put(sk);
}

static void __unix_insert_socket(struct net_namespace *net, struct sock *sk)
{
	WARN_ON(!hlist_unhashed(&sk->skc_node));
	// The table owns a reference of its own, given back in __unix_remove_socket. skc_hash must
	// hold the final bucket number by now, because it picks the chain.
	sock_hold(sk);
	hlist_add_head(&sk->skc_node, unix_bucket(net, sk->skc_hash));
}

/* Moves a sock from its unbound bucket to its name's, publishing the name last. */
static void __unix_set_addr_hash(struct net_namespace *net, struct sock *sk, struct unix_address *addr,
				 unsigned int hash)
{
	__unix_remove_socket(sk);
	// The release store pairs with the acquire loads in unix_getname, unix_copy_addr and
	// unix_open_file: whoever sees the pointer also sees the finished name and, for a path bind,
	// the path stored before it.
	smp_store_release(&unix_sk(sk)->addr, addr);
	// Changed only while the sock is off its chain, because the insert picks its bucket by this
	// value and unix_seq_stop unlocks by it.
	sk->skc_hash = hash;
	__unix_insert_socket(net, sk);
}

// Unlike the namespace table, this chain holds no reference, so there is nothing to put.
static void unix_remove_bsd_socket(struct sock *sk)
{
	if (!hlist_unhashed(&sk->skc_bind_node))
		hlist_del_init(&sk->skc_bind_node);
}

// Length and bytes must both match, so names that differ just in trailing zeros are different
// names. The type isn't compared, as it is already part of the bucket number. The result is not
// held; unix_find_abstract takes the reference.
static struct sock *__unix_find_socket_byname(struct net_namespace *net, const struct sockaddr_un *sunname,
					      int len, unsigned int hash)
{
	for (struct hlist_node *n = unix_bucket(net, hash)->first; n; n = n->next) {
		struct sock *s = sk_of_node(n);
		struct unix_address *addr = unix_sk(s)->addr;
		if (addr && addr->len == len && !memcmp(addr->name, sunname, len))
			return s;
	}
	return nullptr;
}

static struct sock *unix_find_socket_byinode(struct inode *i)
{
	for (struct hlist_node *n = unix_bsd_buckets[unix_bsd_hash(i)].first; n; n = n->next) {
		struct sock *s = sk_of_bind_node(n);
		struct dentry *dentry = unix_sk(s)->path.dentry;
		// Inodes are compared rather than path strings, so a hard link, a relative path or another
		// mount of the same file finds the same sock. The result comes back held.
		if (dentry && d_backing_inode(dentry) == i) {
			sock_hold(s);
			return s;
		}
	}
	return nullptr;
}

/* ---- Peers and credentials ------------------------------------------------------------- */

struct sock *unix_peer_get(struct sock *s)
{
	struct sock *peer = unix_peer(s);

	if (peer)
		sock_hold(peer);
	return peer;
}

// Records the calling process as the peer. A listener stores itself this way at listen, an embryo
// stores the connecting process, and both ends of a pair store their creator.
static void unix_init_peercred(struct sock *sk)
{
	struct pid *old_pid = sk->sk_peer_pid;
	const struct cred *old_cred = sk->sk_peer_cred;

	// Only the swap happens under the lock. The old references are dropped after it, when nobody
	// can pick them up from the sock any more.
	spin_lock(&sk->sk_peer_lock);
	sk->sk_peer_pid = get_pid(task_tgid(current));
	sk->sk_peer_cred = get_cred(current_cred());
	spin_unlock(&sk->sk_peer_lock);
	put_pid(old_pid);
	if (old_cred)
		put_cred(old_cred);
}

// Gives a connecting sock the identity its listener recorded in unix_listen. The client therefore
// sees who called listen, even if another process accepts the connection.
static void unix_copy_peercred(struct sock *sk, struct sock *peersk)
{
	struct pid *old_pid = sk->sk_peer_pid;
	const struct cred *old_cred = sk->sk_peer_cred;

	spin_lock(&sk->sk_peer_lock);
	sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
	sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
	spin_unlock(&sk->sk_peer_lock);
	put_pid(old_pid);
	if (old_cred)
		put_cred(old_cred);
}

static inline bool unix_recvq_full(const struct sock *sk)
{
	// The test is "greater than", so a limit of n lets n + 1 buffers queue. With the default of 10
	// a sender is held back once 11 are waiting, and a backlog of 0 still admits one pending
	// connection.
	return skb_queue_len(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}

// Writable while the charged send memory is at most a quarter of the send buffer: with sk_sndbuf
// at 212992 that means up to 53248 bytes. A listening sock is not writable at all.
bool unix_writable(const struct sock *sk, unsigned char state)
{
	return state != SK_ST_LISTEN &&
	       (unsigned int)refcount_read(&sk->sk_wmem_alloc) << 2 <= (unsigned int)READ_ONCE(sk->sk_sndbuf);
}

static void unix_write_space(struct sock *sk)
{
	// Send memory is given back buffer by buffer; waiters are disturbed only once enough is free
	// for a poll to report the sock writable.
	if (!unix_writable(sk, READ_ONCE(sk->skc_state)))
		return;
	struct socket_wq *wq = sk->sk_wq;
	if (wq && wq_has_sleeper(&wq->wait))
		wake_up_interruptible_sync_poll(&wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
	unix_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
}

/* ---- Datagram peer wake-ups ------------------------------------------------------------ */

static int unix_dgram_peer_wake_relay(struct wait_queue_entry *q, unsigned int mode, int flags, void *key)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
	// The wait entry is embedded in the sender's unix_sock, so the callback gets from the entry
	// back to the sock to be woken.
	struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
#pragma GCC diagnostic pop

	(void)mode;
	(void)flags;
	// The watched peer woke its waiters: stop watching it and pass the wake-up on.
	list_del_init(&q->link);
	// A null private_ means "watching nobody", which lets unix_dgram_peer_wake_me register again
	// after this one-shot wake-up.
	q->private_ = nullptr;
	struct socket_wq *wq = u->sk_wq;
	if (wq)
		wake_up_interruptible_poll(&wq->wait, (unsigned long)key);
	return 0;
}

static void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
	struct unix_sock *u = unix_sk(sk);

	// Only a registration with this very peer is undone. It must be gone before the reference to
	// other is dropped, because the entry is linked into other's wait queue.
	if (u->peer_wake.private_ == other) {
		remove_wait_queue(unix_peer_wait(other), &u->peer_wake);
		u->peer_wake.private_ = nullptr;
	}
}

// Used when the peer link itself goes. A poller waiting for the old peer to make room would get no
// further wake-up from it, so it is woken here to test again.
static void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
	unix_dgram_peer_wake_disconnect(sk, other);
	if (sk->sk_wq)
		wake_up_interruptible_poll(&sk->sk_wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
}

/* A datagram link went away under queued data: those messages are lost to the peer too. */
static void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	if (skb_queue_empty(&sk->sk_receive_queue))
		return;
	skb_queue_purge_reason(&sk->sk_receive_queue, DROP_REASON_QUEUE_PURGE);
	wake_up_interruptible_all(unix_peer_wait(sk));
	// The other side is told of the loss only if it is alive and still connected to this sock; a
	// sock that has moved on gets no error.
	if (!sock_flag(other, SK_FLAG_DEAD) && unix_peer(other) == sk) {
		WRITE_ONCE(other->sk_err, ECONNRESET);
		sk_error_report(other);
	}
}

/* ---- Creation and release --------------------------------------------------------------- */

static void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);

	// Runs when the last reference goes. Buffers still queued are freed first, then the checks
	// make sure that nothing is charged to the sock and that no table still links to it.
	skb_queue_purge_reason(&sk->sk_receive_queue, DROP_REASON_QUEUE_PURGE);
	WARN_ON(refcount_read(&sk->sk_wmem_alloc));
	WARN_ON(!hlist_unhashed(&sk->skc_node));
	// A sock that was not orphaned by release is reported and left as it is: neither its name nor
	// the counters are touched.
	if (!sock_flag(sk, SK_FLAG_DEAD)) {
		pr_info("unix: Attempt to release alive unix socket: %p\n", (void *)sk);
		return;
	}
	if (u->addr)
		unix_release_addr(u->addr);
	atomic_dec(&unix_nr_socks);
	sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
}

static struct sock *unix_alloc_sock(struct net_namespace *net, struct socket *sock, int kern, int type)
{
	atomic_inc(&unix_nr_socks);
	// The sock is counted before the test, so creators running at once each see the others. The
	// limit is twice the system's maximum of open files, and each failure below takes the count
	// back.
	if ((unsigned long)atomic_read(&unix_nr_socks) > 2 * get_max_files()) {
		atomic_dec(&unix_nr_socks);
		return (struct sock *)ERR_PTR(-ENFILE);
	}
	// Datagram and sequenced-packet sockets share one proto. That is why unix_dgram_recvmsg, which
	// the sequenced-packet receive also goes through, compares against unix_dgram_proto.
	struct proto *prot = type == SOCK_STREAM ? &unix_stream_proto : &unix_dgram_proto;
	struct sock *sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, prot, kern);
	if (!sk) {
		atomic_dec(&unix_nr_socks);
		return (struct sock *)ERR_PTR(-ENOMEM);
	}
	sock_init_data(sock, sk);
	sk->sk_type = (u16)type;
	// Needs sk_type, set on the line above, and is itself needed by the insert at the end.
	sk->skc_hash = unix_unbound_hash(sk);
	sk->sk_allocation = GFP_KERNEL_ACCOUNT;
	sk->sk_write_space = unix_write_space;
	// For datagrams this limits the messages waiting in the receive queue. On a listener,
	// unix_listen replaces it with the backlog.
	sk->sk_max_ack_backlog = (u32)READ_ONCE(net->unx.sysctl_max_dgram_qlen);
	sk->sk_destruct = unix_sock_destructor;

	struct unix_sock *u = unix_sk(sk);
	u->addr = nullptr;
	u->listener = nullptr;
	u->vertex = nullptr;
	u->path = {};
	u->peer = nullptr;
	u->oob_skb = nullptr;
	spin_lock_init(&u->lock);
	mutex_init(&u->iolock);
	mutex_init(&u->bindlock);
	u->peer_wq = {};
	// Others wait on this queue for room in this sock: connectors on a listener, senders on a
	// datagram receiver. Until accept it also serves as an embryo's own wait queue.
	init_waitqueue_head(&u->peer_wq.wait);
	// The entry is prepared once for the life of the sock and linked into a peer's queue only
	// while a full peer is being watched.
	init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
	atomic_set(&u->scm_stat.nr_fds, 0);
	u->scm_stat.nr_unix_fds = 0;
	INIT_HLIST_NODE(&sk->skc_node);
	INIT_HLIST_NODE(&sk->skc_bind_node);

	// Unbound socks go into the table too, so /proc/net/unix lists them. The insert comes last,
	// because a walker may look at the sock as soon as it is linked.
	__unix_insert_socket(net, sk);
	sock_prot_inuse_add(net, sk->skc_prot, 1);
	return sk;
}

static int unix_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	// The one protocol number accepted besides 0 is the family's own.
	if (protocol && protocol != AF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// Raw has always meant datagram here.
		sock->type = SOCK_DGRAM;
		fallthrough;
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	struct sock *sk = unix_alloc_sock(net, sock, kern, sock->type);
	if (IS_ERR(sk))
		return (int)PTR_ERR(sk);
	return 0;
}

/* A stream buffer's bytes not yet read. */
static inline unsigned int unix_skb_len(const struct sk_buff *skb)
{
	return skb->len - UNIXCB(const_cast<struct sk_buff *>(skb))->consumed;
}

// Takes a sock out of use: first out of the tables so lookups stop finding it, then marked dead
// and shut, then unlinked from its peer, then drained. With embrion set, the sock is a connection
// that was never accepted, and its peer gets a reset even if no data was waiting.
static void unix_release_sock(struct sock *sk, int embrion)
{
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb;

	__unix_remove_socket(sk);
	unix_remove_bsd_socket(sk);

	sock_orphan(sk);
	WRITE_ONCE(sk->sk_shutdown, UNIX_SHUTDOWN_MASK);
	// The path moves to a local and is put near the end, so the reference survives until the queue
	// has been drained.
	struct path path = u->path;
	u->path = {};
	// Saved before it is overwritten: the drain loop below must know whether the queue holds data
	// or the embryos of a listener.
	unsigned char state = sk->skc_state;
	WRITE_ONCE(sk->skc_state, SK_ST_CLOSE);
	struct sock *skpair = unix_peer(sk);
	u->peer = nullptr;
	u->oob_skb = nullptr;
	// Connectors and senders waiting for room wake up, find the sock dead or shut, and give up or
	// look the name up again.
	wake_up_interruptible_all(unix_peer_wait(sk));

	if (skpair) {
		if (unix_connection_based(sk)) {
			WRITE_ONCE(skpair->sk_shutdown, UNIX_SHUTDOWN_MASK);
			// A fully read first buffer is a consumed out-of-band marker: look behind it.
			skb = skb_peek(&sk->sk_receive_queue);
			if (skb && !unix_skb_len(skb))
				skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next;
			// Closing with unread data resets the peer, so it can tell lost data from an orderly
			// end. A queue that holds just a used-up out-of-band marker counts as empty.
			if (skb || embrion)
				WRITE_ONCE(skpair->sk_err, ECONNRESET);
			skpair->sk_state_change(skpair);
			unix_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
		}
		// Must come before the put: peer_wake may still be linked into the peer's wait queue, and
		// the put may be the last one.
		unix_dgram_peer_wake_disconnect(sk, skpair);
		sock_put(skpair);
	}

	while ((skb = skb_dequeue(&sk->sk_receive_queue))) {
		// Each buffer on a listener's queue belongs to an embryo, reached through skb->sk. The
		// recursion goes one level deep, because an embryo is established and not listening.
		if (state == SK_ST_LISTEN)
			unix_release_sock(skb->sk, 1);
		// A reader still copying from it sees it used up and ends its read short.
		UNIXCB(skb)->consumed = skb->len;
		kfree_skb(skb);
	}

	if (path.dentry)
		path_put(&path);
	// Drops the reference the sock was created with. It may be the last, so sk must not be used
	// below.
	sock_put(sk);

	// A closed sock may have been the last outside holder of sockets that were passed in messages.
	// The collector runs only when some files are in flight.
	if (READ_ONCE(unix_tot_inflight))
		unix_gc();
}

// Empty on purpose: unix_release calls close through the sock's proto, so another proto installed
// there gets its turn, and the real work follows in unix_release_sock.
static void unix_close(struct sock *sk, long timeout)
{
	(void)sk;
	(void)timeout;
}

// Nothing to do for a plain stream sock. It gives unix_shutdown a hook to call through the peer's
// proto.
static void unix_unhash(struct sock *sk) { (void)sk; }

// This option hands the caller a new file descriptor, which a BPF hook that failed the call
// afterwards could not take back.
static bool unix_bpf_bypass_getsockopt(int level, int optname)
{
	return level == SOL_SOCKET && optname == SO_PEERPIDFD;
}

static int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	// A socket whose sock is already gone is released successfully, so a second call does no harm.
	if (!sk)
		return 0;
	sk->skc_prot->close(sk, 0);
	unix_release_sock(sk, 0);
	sock->sk = nullptr;
	return 0;
}

/* ---- Bind ------------------------------------------------------------------------------ */

static int unix_autobind(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	struct net_namespace *net = sock_net(sk);
	int err = mutex_lock_interruptible(&u->bindlock);

	if (err)
		return err;
	// Already named counts as success: err is 0 here from taking the lock. Callers may test for a
	// missing name without the lock and leave the decision to this line.
	if (u->addr)
		goto out;
	{
		err = -ENOMEM;
		struct unix_address *addr = (struct unix_address *)kzalloc(sizeof(struct unix_address) + offsetof(struct sockaddr_un, sun_path) + 16,
							    GFP_KERNEL);
		if (!addr)
			goto out;
		// The name is a zero byte, left by kzalloc, and five digits: six bytes of sun_path. The
		// zero in front is what makes it abstract.
		addr->len = (int)offsetof(struct sockaddr_un, sun_path) + 6;
		addr->name->sun_family = AF_UNIX;
		refcount_set(&addr->refcnt, 1);

		// The search starts at a random place and steps through all 2^20 = 1048576 names. The
		// first try is one past the start and the last is the start itself, which is why the end
		// test comes after the lookup.
		u32 ordernum = get_random_u32();
		u32 lastnum = ordernum & 0xFFFFF;
		for (;;) {
			ordernum = (ordernum + 1) & 0xFFFFF;
			char digits[8];
			snprintf(digits, sizeof(digits), "%05x", ordernum);
			// Copies the digits without their NUL, which would otherwise sit outside the stored
			// length. Order number 0x3f gives "0003f".
			memcpy(addr->name->sun_path + 1, digits, 5);
			unsigned int hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
			if (!__unix_find_socket_byname(net, addr->name, addr->len, hash)) {
				// The table entry and u->addr now carry the name, and the allocation's reference
				// belongs to the sock.
				__unix_set_addr_hash(net, sk, addr, hash);
				err = 0;
				break;
			}
			cond_resched();
			if (ordernum == lastnum) {
				// Every name of the round is taken.
				kfree(addr);
				err = -ENOSPC;
				break;
			}
		}
	}
out:
	mutex_unlock(&u->bindlock);
	return err;
}

// The file node is made before bindlock is taken, so an interrupted wait or a sock that already
// has a name must remove the node again. On success the sock owns addr and a reference to the
// mount and to the dentry, which release gives back.
static int unix_bind_bsd(struct sock *sk, struct unix_name_buf *buf, int addr_len)
{
	// The new node gets the permission bits of the socket's own inode, less the caller's umask.
	// Those bits later decide who may connect, since the lookup asks for write permission.
	umode_t mode = S_IFSOCK | (socket_inode(sk->sk_socket)->i_mode & ~current_umask());
	struct unix_sock *u = unix_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct mnt_idmap *idmap;
	struct unix_address *addr;
	struct dentry *dentry;
	struct path parent;
	unsigned int hash;
	int err;

	addr_len = unix_mkname_bsd(buf, addr_len);
	addr = unix_create_addr(&buf->sun, addr_len);
	if (!addr)
		return -ENOMEM;

	// Expects the last component not to exist yet. An existing file, even a stale socket node of a
	// dead process, ends in -EEXIST, turned into -EADDRINUSE at the bottom.
	dentry = kern_path_create(AT_FDCWD, buf->sun.sun_path, &parent, 0);
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
		goto out;
	}
	idmap = mnt_idmap(parent.mnt);
	err = vfs_mknod(idmap, d_inode(parent.dentry), dentry, mode, 0);
	if (err)
		goto out_path;
	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		goto out_unlink;
	// A sock is bound once at most. The test must be made under bindlock, as an autobind or
	// another bind may have won while the node was being created.
	if (u->addr) {
		err = -EINVAL;
		mutex_unlock(&u->bindlock);
		goto out_unlink;
	}
	hash = unix_bsd_hash(d_backing_inode(dentry));
	// The path has to be complete before __unix_set_addr_hash publishes the name, because readers
	// that see the name go on to use the path.
	u->path.mnt = mntget(parent.mnt);
	u->path.dentry = dget(dentry);
	__unix_set_addr_hash(net, sk, addr, hash);
	hlist_add_head(&sk->skc_bind_node, &unix_bsd_buckets[hash]);
	mutex_unlock(&u->bindlock);
	done_path_create(&parent, dentry);
	return 0;

out_unlink:
	// The node is ours alone: take it away again.
	vfs_unlink(idmap, d_inode(parent.dentry), dentry, nullptr);
out_path:
	done_path_create(&parent, dentry);
out:
	unix_release_addr(addr);
	return err == -EEXIST ? -EADDRINUSE : err;
}

// There is no file and so no permission check; the name is free again as soon as the sock is
// released. On success addr passes to the sock, and each failure path drops it.
static int unix_bind_abstract(struct sock *sk, const struct sockaddr_un *sunaddr, int addr_len)
{
	struct unix_sock *u = unix_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct unix_address *addr = unix_create_addr(sunaddr, addr_len);
	int err;

	if (!addr)
		return -ENOMEM;
	// Keeps two binds of the same sock apart, so the test for an existing name and the setting of
	// the new one belong together.
	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		goto out;
	if (u->addr) {
		err = -EINVAL;
		goto out_mutex;
	}
	{
		unsigned int hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
		if (__unix_find_socket_byname(net, addr->name, addr->len, hash)) {
			err = -EADDRINUSE;
			goto out_mutex;
		}
		__unix_set_addr_hash(net, sk, addr, hash);
	}
	mutex_unlock(&u->bindlock);
	return 0;
out_mutex:
	mutex_unlock(&u->bindlock);
out:
	unix_release_addr(addr);
	return err;
}

static int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct unix_name_buf buf;

	// An address that consists of the family alone asks for an automatic name. This comes before
	// the validation, which would refuse that length.
	if (addr_len == (int)offsetof(struct sockaddr_un, sun_path) && uaddr->sa_family == AF_UNIX)
		return unix_autobind(sk);
	int err = unix_validate_addr((const struct sockaddr_un *)uaddr, addr_len);
	if (err)
		return err;
	// The zeroed buffer ends a path that fills its whole address, and the bytes behind a short
	// name are defined.
	memset(&buf, 0, sizeof(buf));
	memcpy(buf.bytes, uaddr, addr_len);
	// The first byte alone chooses the kind: "/tmp/s" becomes a file node, while a name starting
	// with a zero byte is abstract.
	if (buf.sun.sun_path[0])
		return unix_bind_bsd(sk, &buf, addr_len);
	return unix_bind_abstract(sk, &buf.sun, addr_len);
}

/* ---- Lookup ---------------------------------------------------------------------------- */

static struct sock *unix_find_bsd(struct unix_name_buf *buf, int addr_len, int type)
{
	struct path path;
	struct sock *sk;

	unix_mkname_bsd(buf, addr_len);
	int err = kern_path(buf->sun.sun_path, WALK_FOLLOW, &path);
	if (err)
		return (struct sock *)ERR_PTR(err);
	struct inode *inode = d_backing_inode(path.dentry);
	// Connecting or sending to a path needs write permission on the node, checked before anything
	// about the sock is revealed.
	err = inode_permission(mnt_idmap(path.mnt), inode, PERM_WRITE);
	if (err)
		goto fail;
	err = -ECONNREFUSED;
	if (!S_ISSOCK(inode->i_mode))
		goto fail;
	// Takes a reference to the sock, so the path can be put before returning; the type mismatch
	// below has to drop it.
	sk = unix_find_socket_byinode(inode);
	if (!sk)
		goto fail;
	err = -EPROTOTYPE;
	if (sk->sk_type != type) {
		sock_put(sk);
		goto fail;
	}
	touch_atime(&path);
	path_put(&path);
	return sk;
fail:
	path_put(&path);
	return (struct sock *)ERR_PTR(err);
}

static struct sock *unix_find_abstract(struct net_namespace *net, const struct sockaddr_un *sunaddr, int addr_len,
				       int type)
{
	// The type is part of the hash, so a name bound by a sock of another type looks unbound: the
	// caller gets -ECONNREFUSED where a path gives -EPROTOTYPE.
	unsigned int hash = unix_abstract_hash(sunaddr, addr_len, type);
	struct sock *sk = __unix_find_socket_byname(net, sunaddr, addr_len, hash);

	if (!sk)
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	sock_hold(sk);
	struct dentry *dentry = unix_sk(sk)->path.dentry;
	if (dentry)
		touch_atime(&unix_sk(sk)->path);
	return sk;
}

/* The bound sock the caller's address names, held, or an error pointer. */
static struct sock *unix_find_other(struct net_namespace *net, const struct sockaddr_un *sunaddr, int addr_len,
				    int type)
{
	// Works on a private copy because the path branch writes a NUL behind the name. The caller
	// must have validated addr_len.
	struct unix_name_buf buf;

	memset(&buf, 0, sizeof(buf));
	memcpy(buf.bytes, sunaddr, addr_len);
	if (buf.sun.sun_path[0])
		return unix_find_bsd(&buf, addr_len, type);
	return unix_find_abstract(net, &buf.sun, addr_len, type);
}

/* ---- Connect, listen, accept, pairs ------------------------------------------------------ */

static bool unix_needs_autobind(struct socket *sock)
{
	return (test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags)) &&
	       !unix_sk(sock->sk)->addr;
}

static long unix_wait_for_peer(struct sock *other, long timeo)
{
	struct wait_queue_entry wait;

	init_wait_entry(&wait, 0);
	// Queued before the condition is tested. A wake-up that arrives between the test and the sleep
	// then makes schedule_timeout return at once instead of being lost. Exclusive waiting lets one
	// freed place wake one waiter.
	prepare_to_wait_exclusive(unix_peer_wait(other), &wait, TASK_INTERRUPTIBLE);
	bool sched = !sock_flag(other, SK_FLAG_DEAD) && !(other->sk_shutdown & SK_RCV_SHUTDOWN) &&
		     unix_recvq_full(other);
	// Sleeps only while the queue is full and the other side can still make room. The return value
	// is the time left; signals and the state of other are for the caller to check again.
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(unix_peer_wait(other), &wait);
	return timeo;
}

// Sets or clears the default receiver; nothing is sent. The reference from the lookup becomes the
// peer link, so it isn't dropped on success.
static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sock_net(sk);
	const struct sockaddr_un *sunaddr = (const struct sockaddr_un *)addr;
	struct sock *other;
	int err;

	(void)flags;
	// Only the family is needed for a disconnect; the full check of the address follows in the
	// other branch.
	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		// Disconnect.
		if (!unix_peer(sk))
			return 0;
		other = nullptr;
		WRITE_ONCE(sk->skc_state, SK_ST_CLOSE);
	} else {
		err = unix_validate_addr(sunaddr, alen);
		if (err)
			return err;
		if (unix_needs_autobind(sock)) {
			err = unix_autobind(sk);
			if (err)
				return err;
		}
		for (;;) {
			other = unix_find_other(net, sunaddr, alen, sock->type);
			if (IS_ERR(other))
				return (int)PTR_ERR(other);
			// A sock found dying is dropped and the name looked up again. Release takes a sock out
			// of the tables before marking it dead, so the next round finds a new owner of the
			// name or fails.
			if (!sock_flag(other, SK_FLAG_DEAD))
				break;
			sock_put(other);
		}
		// A receiver connected elsewhere takes nothing from us.
		if (unix_peer(other) && unix_peer(other) != sk) {
			sock_put(other);
			return -EPERM;
		}
		WRITE_ONCE(sk->skc_state, SK_ST_ESTABLISHED);
		WRITE_ONCE(other->skc_state, SK_ST_ESTABLISHED);
	}

	struct sock *old_peer = unix_peer(sk);
	unix_sk(sk)->peer = other;
	if (old_peer) {
		if (!other)
			WRITE_ONCE(sk->skc_state, SK_ST_CLOSE);
		// A poller still registered with the old peer would wait on the wrong queue; it is
		// unhooked and woken to test the new one.
		unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
		// Connecting again to the same peer keeps the queued messages. With a different peer or
		// none, they are purged and the old peer may get ECONNRESET.
		if (other != old_peer) {
			unix_dgram_disconnected(sk, old_peer);
			if (!unix_peer(old_peer))
				WRITE_ONCE(old_peer->skc_state, SK_ST_CLOSE);
		}
		// Drops the reference of the old link. For an unchanged peer the lookup's new reference
		// has taken its place, so the count stays right.
		sock_put(old_peer);
	}
	return 0;
}

// Builds the server's end of the connection itself. An embryo sock is linked to the caller and
// queued on the listener inside a one-byte buffer, so the client is connected, and may already
// send, before anyone calls accept.
static int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	const struct sockaddr_un *sunaddr = (const struct sockaddr_un *)uaddr;
	struct sock *sk = sock->sk, *newsk = nullptr, *other = nullptr;
	struct net_namespace *net = sock_net(sk);
	struct sk_buff *skb = nullptr;
	long timeo;
	int err;

	err = unix_validate_addr(sunaddr, addr_len);
	if (err)
		return err;
	// An unbound stream connector is named whatever its flags, unlike in a datagram connect.
	if (!unix_sk(sk)->addr) {
		err = unix_autobind(sk);
		if (err)
			return err;
	}
	timeo = (flags & O_NONBLOCK) ? 0 : sk->sk_sndtimeo;

	// The embryo and its buffer are allocated before the listener is looked up, so no later step
	// can fail for lack of memory.
	newsk = unix_alloc_sock(net, nullptr, 0, sock->type);
	if (IS_ERR(newsk)) {
		err = (int)PTR_ERR(newsk);
		newsk = nullptr;
		goto out;
	}
	err = -ENOMEM;
	// The buffer carries no data. It is charged to the embryo, and its skb->sk is how accept and
	// release find the embryo on the listener's queue.
	skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (!skb)
		goto out;

restart:
	other = unix_find_other(net, sunaddr, addr_len, sk->sk_type);
	if (IS_ERR(other)) {
		err = (int)PTR_ERR(other);
		other = nullptr;
		goto out;
	}
	if (sock_flag(other, SK_FLAG_DEAD)) {
		sock_put(other);
		goto restart;
	}
	err = -ECONNREFUSED;
	// A bound sock that does not listen, or a listener that has shut down receiving, refuses the
	// connection.
	if (other->skc_state != SK_ST_LISTEN || (other->sk_shutdown & SK_RCV_SHUTDOWN))
		goto out;
	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out;
		// Noted before the wait changes timeo. After a signal, an endless wait can simply be
		// restarted; a limited one returns -EINTR, because a restart would begin the full time
		// again.
		bool forever = timeo == MAX_SCHEDULE_TIMEOUT;
		timeo = unix_wait_for_peer(other, timeo);
		if (signal_pending(current)) {
			err = forever ? -ERESTARTSYS : -EINTR;
			goto out;
		}
		// The listener may have closed or been replaced during the wait, so it is looked up
		// afresh. timeo keeps just the remaining time; at zero, a queue that is still full ends in
		// -EAGAIN.
		sock_put(other);
		goto restart;
	}
	// The caller's own state is looked at after any sleep, as another thread may have connected or
	// started listening on it meanwhile.
	switch (READ_ONCE(sk->skc_state)) {
	case SK_ST_CLOSE:
		break;
	case SK_ST_ESTABLISHED:
		err = -EISCONN;
		goto out;
	default:
		err = -EINVAL;
		goto out;
	}
	{
		// The embryo: connected to us, waiting on the listener's queue until accept.
		struct unix_sock *newu = unix_sk(newsk), *otheru = unix_sk(other);
		// Each end holds a reference to the other: this one belongs to newu->peer, and the one
		// taken on newsk below belongs to the caller's peer.
		sock_hold(sk);
		newu->peer = sk;
		newsk->skc_state = SK_ST_ESTABLISHED;
		newsk->sk_type = sk->sk_type;
		unix_init_peercred(newsk);
		newu->listener = other;
		// An embryo has no socket and so no wait queue of its own yet; its peer_wq stands in until
		// accept grafts it to a socket.
		newsk->sk_wq = &newu->peer_wq;
		// The embryo shares the listener's path and name by reference, so an accepted socket
		// reports the address the listener was bound to. The path goes first, as in a bind.
		if (otheru->path.dentry) {
			path_get(&otheru->path);
			newu->path = otheru->path;
		}
		refcount_inc(&otheru->addr->refcnt);
		smp_store_release(&newu->addr, otheru->addr);
		// Uses what the listener recorded at listen, not the process that will accept.
		unix_copy_peercred(sk, other);
		sock->state = SS_CONNECTED;
		WRITE_ONCE(sk->skc_state, SK_ST_ESTABLISHED);
		sock_hold(newsk);
		unix_sk(sk)->peer = newsk;
	}
	// Queued only after the embryo is complete: from here on an accept may take it.
	skb_queue_tail(&other->sk_receive_queue, skb);
	other->sk_data_ready(other);
	sock_put(other);
	return 0;

out:
	if (skb)
		kfree_skb(skb);
	// Reached before the embryo was linked to anything, so releasing it does not touch the
	// caller's sock.
	if (newsk)
		unix_release_sock(newsk, 0);
	if (other)
		sock_put(other);
	return err;
}

static int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;

	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	// A listener must be bound already: there is no automatic name here.
	if (!unix_sk(sk)->addr)
		return -EINVAL;
	// Listening again is allowed and changes the backlog; a connected sock is refused.
	if (sk->skc_state != SK_ST_CLOSE && sk->skc_state != SK_ST_LISTEN)
		return -EINVAL;
	// A wider queue lets waiting connectors in.
	if ((unsigned int)backlog > sk->sk_max_ack_backlog)
		wake_up_interruptible_all(unix_peer_wait(sk));
	WRITE_ONCE(sk->sk_max_ack_backlog, (u32)backlog);
	WRITE_ONCE(sk->skc_state, SK_ST_LISTEN);
	// Connectors copy this record through unix_copy_peercred, so it is renewed by each listen
	// call.
	unix_init_peercred(sk);
	return 0;
}

static int unix_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
	struct sock *sk = sock->sk;
	int err = 0;

	(void)kern;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (READ_ONCE(sk->skc_state) != SK_ST_LISTEN)
		return -EINVAL;
	// Waits on the receive queue as for a datagram. A null result without an error means the wait
	// ended for another reason, such as shutdown, and becomes -EINVAL.
	struct sk_buff *skb = skb_recv_datagram(sk, (flags & O_NONBLOCK) ? MSG_DONTWAIT : 0, &err);
	if (!skb)
		return err ? err : -EINVAL;
	struct sock *tsk = skb->sk;
	// Frees only the carrier. The embryo lives on by the reference it was created with, which now
	// stands for the accepted socket.
	skb_free_datagram(sk, skb);
	// One place became free, so one exclusively waiting connector is woken.
	wake_up_interruptible(unix_peer_wait(sk));

	unix_update_edges(unix_sk(tsk));
	newsock->state = SS_CONNECTED;
	// The accepted socket takes the listener's wishes for credentials and security data.
	static const int inherited[] = {SOCK_PASSCRED, SOCK_PASSSEC, SOCK_PASSPIDFD};
	for (int bit : inherited)
		if (test_bit(bit, &sock->flags))
			set_bit(bit, &newsock->flags);
		else
			clear_bit(bit, &newsock->flags);
	// Ties the sock to its socket, wait queue included; the settings copied above are in place
	// before that.
	sock_graft(tsk, newsock);
	return 0;
}

static int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;

	// Each end is held once by the other's peer pointer; unix_release_sock drops it when that
	// other end closes.
	sock_hold(ska);
	sock_hold(skb);
	unix_sk(ska)->peer = skb;
	unix_sk(skb)->peer = ska;
	unix_init_peercred(ska);
	unix_init_peercred(skb);
	WRITE_ONCE(ska->skc_state, SK_ST_ESTABLISHED);
	WRITE_ONCE(skb->skc_state, SK_ST_ESTABLISHED);
	socka->state = SS_CONNECTED;
	sockb->state = SS_CONNECTED;
	return 0;
}

static int unix_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	auto *sunaddr = (struct sockaddr_un *)uaddr;
	int err;

	if (peer) {
		// The peer is held while its name is copied, since it may close meanwhile. The other
		// branch takes a reference as well, so that both end with the same put.
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sock_hold(sk);
	}
	struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);
	if (!addr) {
		// An unnamed sock yields the family alone. The returned length excludes sun_path, though
		// its first byte is cleared for callers that look at it.
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		err = (int)offsetof(struct sockaddr_un, sun_path);
	} else {
		err = addr->len;
		memcpy(sunaddr, addr->name, addr->len);
	}
	sock_put(sk);
	return err;
}

static int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;

	if (mode < SHUT_RD || mode > SHUT_RDWR)
		return -EINVAL;
	// 0..2 become receive 1, send 2, both 3.
	++mode;
	WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | mode);
	// The sock's own waiters are told in any case; a datagram peer is held and put again but
	// otherwise left alone.
	struct sock *other = unix_peer_get(sk);
	sk->sk_state_change(sk);

	if (other && unix_connection_based(sk)) {
		int peer_mode = 0;
		const struct proto *prot = READ_ONCE(other->skc_prot);
		// The datagram proto, which sequenced packets share, sets no unhash, so it must be tested
		// for.
		if (prot->unhash)
			prot->unhash(other);
		// The directions are mirrored: what one end no longer receives, the other can no longer
		// send. Closing just the send side here (mode 2) gives the peer receive shutdown (1), so
		// its readers get end of file once the queue is empty.
		if (mode & SK_RCV_SHUTDOWN)
			peer_mode |= SK_SEND_SHUTDOWN;
		if (mode & SK_SEND_SHUTDOWN)
			peer_mode |= SK_RCV_SHUTDOWN;
		WRITE_ONCE(other->sk_shutdown, other->sk_shutdown | peer_mode);
		other->sk_state_change(other);
		if (peer_mode == UNIX_SHUTDOWN_MASK)
			unix_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
		else if (peer_mode & SK_RCV_SHUTDOWN)
			unix_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

/* ---- Ioctls and fdinfo ------------------------------------------------------------------- */

long unix_inq_len(struct sock *sk)
{
	struct sk_buff *skb;
	long amount = 0;

	// A listener's queue holds embryos, not bytes, so there is no length to report.
	if (READ_ONCE(sk->skc_state) == SK_ST_LISTEN)
		return -EINVAL;
	spin_lock(&sk->sk_receive_queue.lock);
	if (unix_connection_based(sk)) {
		// Connected types report the unread bytes of all buffers. A datagram sock reports the next
		// message alone, as one read can't return more than that.
		for (skb = sk->sk_receive_queue.next; skb != (struct sk_buff *)&sk->sk_receive_queue; skb = skb->next)
			amount += unix_skb_len(skb);
	} else {
		skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = skb->len;
	}
	spin_unlock(&sk->sk_receive_queue.lock);
	return amount;
}

// Reports the memory charged for buffers not yet freed, which includes their overhead, so it can
// exceed the bytes written.
long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

static int unix_open_file(struct sock *sk)
{
	// The right is checked in the user namespace that owns the sock's network namespace, not in
	// the caller's own.
	if (!ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	struct unix_sock *u = unix_sk(sk);
	// The acquire load comes before the path is read: a visible name guarantees a finished path.
	// Unbound and abstract socks have no file and give -ENOENT.
	if (!smp_load_acquire(&u->addr) || !u->path.dentry)
		return -ENOENT;
	struct path path = u->path;
	path_get(&path);
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd >= 0) {
		// O_PATH gives a handle to the node's place in the file system; a socket node can't be
		// opened for reading or writing.
		struct file *f = dentry_open(&path, O_PATH, current_cred());
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			fd_install((unsigned int)fd, f);
		}
	}
	path_put(&path);
	return fd;
}

static int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	long amount;

	switch (cmd) {
	case SIOCOUTQ:
		amount = unix_outq_len(sk);
		break;
	case SIOCINQ:
		amount = unix_inq_len(sk);
		if (amount < 0)
			return (int)amount;
		break;
	case SIOCUNIXFILE:
		return unix_open_file(sk);
	case SIOCATMARK: {
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		// 1 when the out-of-band byte is next in the queue, 0 when ordinary data comes first or no
		// byte is pending.
		amount = skb && skb == READ_ONCE(unix_sk(sk)->oob_skb);
		break;
	}
	default:
		return -ENOIOCTLCMD;
	}
	int v = (int)amount;
	if (copy_to_user((void __user *)arg, &v, sizeof(v)))
		return -EFAULT;
	return 0;
}

static void unix_show_fdinfo(struct seq_file *m, struct socket *sock)
{
	struct sock *sk = sock->sk;
	unsigned int n = 0;

	if (!sk)
		return;
	unsigned char s_state = READ_ONCE(sk->skc_state);
	if (sock->type == SOCK_DGRAM || s_state == SK_ST_ESTABLISHED) {
		n = (unsigned int)atomic_read(&unix_sk(sk)->scm_stat.nr_fds);
	} else if (s_state == SK_ST_LISTEN) {
		struct sk_buff *skb;
		spin_lock(&sk->sk_receive_queue.lock);
		// A listener has received no files itself; those sent to connections not yet accepted are
		// summed over its embryos.
		for (skb = sk->sk_receive_queue.next; skb != (struct sk_buff *)&sk->sk_receive_queue; skb = skb->next)
			n += (unsigned int)atomic_read(&unix_sk(skb->sk)->scm_stat.nr_fds);
		spin_unlock(&sk->sk_receive_queue.lock);
	}
	seq_printf(m, "scm_fds: %u\n", n);
}

/* ---- Buffers, credentials and passed files ------------------------------------------------- */

static inline struct sk_buff *unix_skb_next(struct sk_buff *skb, struct sk_buff_head *queue)
{
	return skb->next == (struct sk_buff *)queue ? nullptr : skb->next;
}

static inline int unix_peek_offset(const struct sock *sk, int flags)
{
	if (flags & MSG_PEEK) {
		// A negative offset means the feature is off, and peeks then start at the front of the
		// queue.
		int off = READ_ONCE(sk->sk_peek_off);
		return off >= 0 ? off : 0;
	}
	return 0;
}
static inline void unix_peek_offset_fwd(struct sock *sk, int val)
{
	int off = READ_ONCE(sk->sk_peek_off);
	if (off >= 0)
		WRITE_ONCE(sk->sk_peek_off, off + val);
}
static inline void unix_peek_offset_bwd(struct sock *sk, int val)
{
	int off = READ_ONCE(sk->sk_peek_off);
	// Real reads take bytes from the front, so the offset moves back with them but not below 0:
	// from 10, a read of 4 leaves 6 and a read of 15 leaves 0.
	if (off >= 0)
		WRITE_ONCE(sk->sk_peek_off, off > val ? off - val : 0);
}

static int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
	int err = 0;

	UNIXCB(skb)->pid = get_pid(scm->pid);
	UNIXCB(skb)->uid = scm->creds.uid;
	UNIXCB(skb)->gid = scm->creds.gid;
	UNIXCB(skb)->fp = nullptr;
	UNIXCB(skb)->consumed = 0;
	// A stream send may need several buffers. send_fds is true for the first one alone, so the
	// files travel once, with the first bytes.
	if (scm->fp && send_fds)
		err = unix_attach_fds(scm, skb);
	// Set even when attaching failed: the caller then frees the buffer, and the destructor drops
	// what it already holds.
	skb->destructor = unix_destruct_scm;
	return err;
}

static bool unix_wants_creds(const struct socket *sock)
{
	return test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags);
}

/* Credentials go with a buffer when either end asked for them, or the receiver has no socket to ask. */
static void unix_maybe_add_creds(struct sk_buff *skb, const struct socket *sock, const struct sock *other)
{
	// Credentials the sender gave explicitly are already in place and are kept.
	if (UNIXCB(skb)->pid)
		return;
	if (unix_wants_creds(sock) || !other->sk_socket || unix_wants_creds(other->sk_socket)) {
		UNIXCB(skb)->pid = get_pid(task_tgid(current));
		UNIXCB(skb)->uid = current_uid();
		UNIXCB(skb)->gid = current_gid();
	}
}

// Compares the pid object rather than its number, so a reused number does not pass for the same
// writer.
static bool unix_skb_scm_eq(struct sk_buff *skb, struct scm_cookie *scm)
{
	return UNIXCB(skb)->pid == scm->pid && uid_eq(UNIXCB(skb)->uid, scm->creds.uid) &&
	       gid_eq(UNIXCB(skb)->gid, scm->creds.gid);
}

static void unix_set_scm_creds(struct scm_cookie *scm, struct sk_buff *skb)
{
	put_pid(scm->pid);
	scm->pid = get_pid(UNIXCB(skb)->pid);
	// The number is translated into the reader's pid namespace. A buffer sent without credentials
	// gives 0.
	scm->creds.pid = scm->pid ? (u32)pid_vnr(scm->pid) : 0;
	scm->creds.uid = UNIXCB(skb)->uid;
	scm->creds.gid = UNIXCB(skb)->gid;
}

static void unix_scm_stat_add(struct sock *sk, struct sk_buff *skb)
{
	struct scm_fp_list *fp = UNIXCB(skb)->fp;

	// Called before the buffer is queued, so a reader can't take files out of the count before
	// they were put in. The edges tell the collector which sock the files wait in.
	if (fp && fp->count) {
		atomic_add(fp->count, &unix_sk(sk)->scm_stat.nr_fds);
		unix_add_edges(fp, unix_sk(sk));
	}
}

// Undoes unix_scm_stat_add once the files leave the queue with a real read. A peek must not call
// it, because the files stay queued.
static void unix_scm_stat_del(struct sock *sk, struct sk_buff *skb)
{
	struct scm_fp_list *fp = UNIXCB(skb)->fp;

	if (fp && fp->count) {
		atomic_sub(fp->count, &unix_sk(sk)->scm_stat.nr_fds);
		unix_del_edges(fp);
	}
}

/* The sending sock's name into the message's name buffer, or length 0 when it has none. */
static void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	struct unix_address *addr = sk ? smp_load_acquire(&unix_sk(sk)->addr) : nullptr;

	msg->msg_namelen = 0;
	if (addr) {
		msg->msg_namelen = addr->len;
		memcpy(msg->msg_name, addr->name, addr->len);
	}
}

static int unix_set_peek_off(struct sock *sk, int val)
{
	struct unix_sock *u = unix_sk(sk);

	// The readers' lock keeps the offset from changing in the middle of a read that uses and then
	// moves it.
	if (mutex_lock_interruptible(&u->iolock))
		return -EINTR;
	WRITE_ONCE(sk->sk_peek_off, val);
	mutex_unlock(&u->iolock);
	return 0;
}

static void unix_sigpipe(void) { send_sig(SIGPIPE, current, 0); }

/* ---- Stream data -------------------------------------------------------------------------- */

/* A send's buffers: half the send buffer at most (two fit in flight), 3840 bytes linear, the rest in pages. */
#define UNIX_STREAM_MAX_SKB 36608
// With 4096-byte pages the limits fit together: 3840 linear bytes and one order-3 block of 32768
// bytes make 36608.
#define UNIX_STREAM_MAX_LINEAR 3840
#define UNIX_FRAG_ORDER 3

// Sends the last byte of an MSG_OOB write as a buffer of its own. It stays in order in the receive
// queue, while oob_skb points at it without a reference of its own.
static int unix_queue_oob(struct socket *sock, struct msghdr *msg, struct sock *other, struct scm_cookie *scm,
			  bool fds_sent)
{
	struct unix_sock *ousk = unix_sk(other);
	int err;
	struct sk_buff *skb = sock_alloc_send_pskb(sock->sk, 1, 0, msg->msg_flags & MSG_DONTWAIT, &err, 0);

	if (!skb)
		return err;
	// The files go with this byte only if no data buffer before it carried them, as when the whole
	// write is one byte long.
	err = unix_scm_to_skb(scm, skb, !fds_sent);
	if (err < 0)
		goto out_free;
	skb_put(skb, 1);
	err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, 1);
	if (err)
		goto out_free;
	// Checked after the allocation and the copy, both of which may sleep while the peer closes.
	if (sock_flag(other, SK_FLAG_DEAD) || (other->sk_shutdown & SK_RCV_SHUTDOWN)) {
		err = -EPIPE;
		goto out_free;
	}
	unix_maybe_add_creds(skb, sock, other);
	// Counted before the buffer is queued, since a reader may take it at once.
	unix_scm_stat_add(other, skb);
	// An earlier pending byte stays queued as ordinary data.
	WRITE_ONCE(ousk->oob_skb, skb);
	skb_queue_tail(&other->sk_receive_queue, skb);
	sk_send_sigurg(other);
	other->sk_data_ready(other);
	return 0;
out_free:
	kfree_skb(skb);
	return err;
}

static int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk, *other = nullptr;
	struct scm_cookie scm;
	bool fds_sent = false;
	struct sk_buff *skb;
	int err, sent = 0;

	err = scm_send(sock, msg, &scm, false);
	if (err < 0)
		return err;
	wait_for_unix_gc(scm.fp);

	if (msg->msg_flags & MSG_OOB) {
		err = -EOPNOTSUPP;
		if (!len)
			goto out_err;
		// The last byte goes out of band.
		len--;
	}
	// A stream send can't name a receiver: -EISCONN if connected, -EOPNOTSUPP if not.
	if (msg->msg_namelen) {
		err = READ_ONCE(sk->skc_state) == SK_ST_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	other = unix_peer(sk);
	if (!other) {
		err = -ENOTCONN;
		goto out_err;
	}
	// This end's own shutdown fails the send before any buffer is built; the peer's state is
	// tested for each buffer.
	if (READ_ONCE(sk->sk_shutdown) & SK_SEND_SHUTDOWN)
		goto out_pipe;

	while ((size_t)sent < len) {
		int size = (int)(len - (size_t)sent);

		if (msg->msg_flags & MSG_SPLICE_PAGES) {
			skb = sock_alloc_send_pskb(sk, 0, 0, msg->msg_flags & MSG_DONTWAIT, &err, 0);
			if (!skb)
				goto out_err;
			err = unix_scm_to_skb(&scm, skb, !fds_sent);
			if (err < 0) {
				kfree_skb(skb);
				goto out_err;
			}
			fds_sent = true;
			skb->ip_summed = CSUM_UNNECESSARY;
			// Links the caller's pages into the buffer instead of copying. Fewer bytes than asked
			// may be moved, so size is corrected and the loop goes on with the rest.
			ssize_t moved = skb_splice_from_iter(skb, &msg->msg_iter, size, sk->sk_allocation);
			if (moved < 0) {
				err = (int)moved;
				kfree_skb(skb);
				goto out_err;
			}
			size = (int)moved;
			// The buffer was allocated with no data and charged for none, so the spliced bytes are
			// added to the sender's account here.
			refcount_add(size, &sk->sk_wmem_alloc);
		} else {
			// Half the send buffer less 64 bytes lets a second buffer be filled while the first
			// waits to be read. With sk_sndbuf at 4608 that is 2240 bytes; with large buffers the
			// 36608 limit applies instead.
			size = min(size, (READ_ONCE(sk->sk_sndbuf) >> 1) - 64);
			size = min(size, UNIX_STREAM_MAX_SKB);
			// Whole pages are preferred for the part beyond the linear limit. With 4096-byte
			// pages, 10000 bytes leave 6160, rounded up to 8192 in pages and 1808 linear. For 4000
			// bytes the rounding would exceed the size, so all 4000 go to pages.
			int data_len = min(size, (int)PAGE_ALIGN(max(0, size - UNIX_STREAM_MAX_LINEAR)));
			skb = sock_alloc_send_pskb(sk, (unsigned long)(size - data_len), (unsigned long)data_len,
						   msg->msg_flags & MSG_DONTWAIT, &err, UNIX_FRAG_ORDER);
			if (!skb)
				goto out_err;
			err = unix_scm_to_skb(&scm, skb, !fds_sent);
			if (err < 0) {
				kfree_skb(skb);
				goto out_err;
			}
			fds_sent = true;
			skb_put(skb, (unsigned int)(size - data_len));
			skb->data_len = (unsigned int)data_len;
			skb->len = (unsigned int)size;
			err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, size);
			if (err) {
				kfree_skb(skb);
				goto out_err;
			}
		}
		// The peer may have gone while this buffer was allocated or filled. Buffers queued earlier
		// stay sent and are counted in the result.
		if (sock_flag(other, SK_FLAG_DEAD) || (other->sk_shutdown & SK_RCV_SHUTDOWN)) {
			kfree_skb(skb);
			goto out_pipe;
		}
		unix_maybe_add_creds(skb, sock, other);
		unix_scm_stat_add(other, skb);
		skb_queue_tail(&other->sk_receive_queue, skb);
		other->sk_data_ready(other);
		sent += size;
	}

	if (msg->msg_flags & MSG_OOB) {
		err = unix_queue_oob(sock, msg, other, &scm, fds_sent);
		if (err)
			goto out_err;
		sent++;
	}
	scm_destroy(&scm);
	return sent;

out_pipe:
	// The signal is raised only if nothing went out. After a partial send the caller gets the
	// count now and meets the broken pipe with the next call.
	if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
		unix_sigpipe();
	err = -EPIPE;
out_err:
	scm_destroy(&scm);
	return sent ? sent : err;
}

// One read loop serves both recvmsg and splice; only the actor differs. msg is null for splice and
// pipe is null for recvmsg. The actor returns the bytes it moved, which may be fewer than chunk,
// or a negative error.
struct unix_stream_read_state {
	int (*recv_actor)(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state);
	struct socket *socket;
	struct msghdr *msg;
	struct pipe_inode_info *pipe;
	size_t size;
	int flags;
	unsigned int splice_flags;
};

static int unix_stream_recv_urg(struct unix_stream_read_state *state)
{
	struct sock *sk = state->socket->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *read_skb = nullptr;

	mutex_lock(&u->iolock);
	struct sk_buff *oob_skb = u->oob_skb;
	// With the byte delivered inline there is nothing to fetch separately, and the same error
	// tells that no byte is pending.
	if (sock_flag(sk, SK_FLAG_URGINLINE) || !oob_skb) {
		mutex_unlock(&u->iolock);
		return -EINVAL;
	}
	if (!(state->flags & MSG_PEEK)) {
		WRITE_ONCE(u->oob_skb, nullptr);
		// A marker read before this byte has nothing left to keep.
		struct sk_buff *prev = oob_skb->prev;
		if (prev != (struct sk_buff *)&sk->sk_receive_queue && !unix_skb_len(prev)) {
			read_skb = prev;
			skb_unlink(read_skb, &sk->sk_receive_queue);
		}
	}
	// The pending byte is given up even if the copy fails: oob_skb is already cleared and consumed
	// goes up in any case, so a retry won't find it.
	int chunk = state->recv_actor(oob_skb, 0, 1, state);
	// The buffer stays in the queue, fully consumed, as a marker of where the byte was.
	// unix_manage_oob removes it when an ordinary read gets there.
	if (!(state->flags & MSG_PEEK))
		UNIXCB(oob_skb)->consumed += 1;
	mutex_unlock(&u->iolock);
	if (read_skb)
		consume_skb(read_skb);
	if (chunk < 0)
		return -EFAULT;
	state->msg->msg_flags |= MSG_OOB;
	return 1;
}

/* The out-of-band rules for the buffer a read is at: the buffer to read, or null to read nothing here. */
static struct sk_buff *unix_manage_oob(struct sk_buff *skb, struct sock *sk, int flags, int copied)
{
	struct unix_sock *u = unix_sk(sk);

	if (!unix_skb_len(skb) && !(flags & MSG_PEEK)) {
		// A byte already read with MSG_OOB: its marker goes.
		skb_unlink(skb, &sk->sk_receive_queue);
		consume_skb(skb);
		return nullptr;
	}
	// Everything except the pending byte is ordinary data, including an earlier urgent byte that a
	// newer one replaced.
	if (skb != READ_ONCE(u->oob_skb))
		return skb;
	// A read that already has data stops in front of the byte, so the mark falls on a boundary
	// between reads.
	if (copied)
		return nullptr;
	if (!(flags & MSG_PEEK)) {
		WRITE_ONCE(u->oob_skb, nullptr);
		if (sock_flag(sk, SK_FLAG_URGINLINE))
			return skb;
		// Lost to ordinary reads.
		skb_unlink(skb, &sk->sk_receive_queue);
		kfree_skb(skb);
		return skb_peek(&sk->sk_receive_queue);
	}
	if (sock_flag(sk, SK_FLAG_URGINLINE))
		return skb;
	// A peek leaves the byte and its pointer alone and goes on with what follows.
	return unix_skb_next(skb, &sk->sk_receive_queue);
}

// Called without iolock. last and last_len describe the end of the queue as the reader saw it; any
// difference now means data arrived after the lock was dropped, and the wait ends at once.
static long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last, unsigned int last_len)
{
	struct wait_queue_entry wait;

	init_wait_entry(&wait, 0);
	for (;;) {
		// Registers before testing, so that a sender queueing a buffer after the test still wakes
		// this task.
		prepare_to_wait(&sk->sk_wq->wait, &wait, TASK_INTERRUPTIBLE);
		struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
		if (tail != last || (tail && tail->len != last_len) || READ_ONCE(sk->sk_err) ||
		    (READ_ONCE(sk->sk_shutdown) & SK_RCV_SHUTDOWN) || signal_pending(current) || !timeo)
			break;
		set_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
		timeo = schedule_timeout(timeo);
		clear_bit(SOCKWQ_ASYNC_WAITDATA, &sk->sk_wq->flags);
		if (sock_flag(sk, SK_FLAG_DEAD))
			break;
	}
	finish_wait(&sk->sk_wq->wait, &wait);
	return timeo;
}

// Walks the queue under iolock and gives the actor one piece at a time. Consumed buffers are
// unlinked. A read ends early at a change of writer, behind a buffer that carried files, or in
// front of an out-of-band byte, so it may return less than was queued.
static int unix_stream_read_generic(struct unix_stream_read_state *state)
{
	struct socket *sock = state->socket;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct scm_cookie scm = {};
	bool check_creds = false;
	int flags = state->flags, copied = 0, err = 0, skip;
	size_t size = state->size;

	scm.creds.uid = INVALID_UID;
	scm.creds.gid = INVALID_GID;
	if (READ_ONCE(sk->skc_state) != SK_ST_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return unix_stream_recv_urg(state);

	// The count below which the read keeps waiting: the full size with MSG_WAITALL, otherwise the
	// low-water mark or the size if that is smaller, and at least 1.
	int target = (flags & MSG_WAITALL) ? (int)size : min((int)size, READ_ONCE(sk->sk_rcvlowat));
	if (target < 1)
		target = 1;
	long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
	bool forever = timeo == MAX_SCHEDULE_TIMEOUT;

	mutex_lock(&u->iolock);
	skip = unix_peek_offset(sk, flags);

	do {
		struct sk_buff *skb, *last;
		unsigned int last_len;

		if (sock_flag(sk, SK_FLAG_DEAD)) {
			err = -ECONNRESET;
			break;
		}
		// Remembered for the wait: should this pass find nothing to read, unix_stream_data_wait
		// compares the queue against it.
		last = skb = skb_peek(&sk->sk_receive_queue);
		last_len = last ? last->len : 0;
again:
		if (skb) {
			skb = unix_manage_oob(skb, sk, flags, copied);
			if (!skb && copied)
				break;
		}
		if (!skb) {
			if (copied >= target)
				break;
			// Error and end of file are looked at only after the queue has given nothing more, so
			// data sent before a close is still delivered.
			err = sock_error(sk);
			if (err)
				break;
			if (READ_ONCE(sk->sk_shutdown) & SK_RCV_SHUTDOWN)
				break;
			if (!timeo) {
				err = -EAGAIN;
				break;
			}
			// Sleeping with the lock would shut out other readers and unix_set_peek_off.
			mutex_unlock(&u->iolock);
			timeo = unix_stream_data_wait(sk, timeo, last, last_len);
			if (signal_pending(current)) {
				err = forever ? -ERESTARTSYS : -EINTR;
				// This way out skips the common end of the function, so whatever scm collected is
				// dropped here.
				scm_destroy(&scm);
				return copied ? copied : err;
			}
			mutex_lock(&u->iolock);
			continue;
		}

		// Steps over buffers that lie wholly before the peek offset. With skip at 12 and buffers
		// of 5, 5 and 10 unread bytes it stops in the third with skip at 2. Used-up buffers have
		// no unread bytes and are passed over even at 0.
		while (skip >= (int)unix_skb_len(skb)) {
			skip -= (int)unix_skb_len(skb);
			last = skb;
			last_len = skb->len;
			skb = unix_skb_next(skb, &sk->sk_receive_queue);
			if (!skb)
				goto again;
		}

		// Bytes of different writers are never joined in one read.
		if (check_creds) {
			// Compared only if the socket asked for credentials; otherwise bytes of several
			// writers may be joined.
			if (!unix_skb_scm_eq(skb, &scm))
				break;
		} else if (unix_wants_creds(sock)) {
			unix_set_scm_creds(&scm, skb);
			check_creds = true;
		}
		if (state->msg && state->msg->msg_name)
			unix_copy_addr(state->msg, skb->sk);

		int chunk = min((int)unix_skb_len(skb) - skip, (int)size);
		// The extra reference keeps the buffer in memory while the actor runs, even if it is taken
		// off the queue meanwhile.
		skb_get(skb);
		chunk = state->recv_actor(skb, skip, chunk, state);
		// Another reader used it up while we copied: only a short read is safe.
		bool drop_skb = !unix_skb_len(skb);
		consume_skb(skb);
		if (chunk < 0) {
			// Bytes already delivered win over a fault: the error is reported only if nothing was
			// copied before.
			if (!copied)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= (size_t)chunk;
		if (drop_skb) {
			err = 0;
			break;
		}

		if (!(flags & MSG_PEEK)) {
			UNIXCB(skb)->consumed += (u32)chunk;
			unix_peek_offset_bwd(sk, chunk);
			// The files are handed over with the first byte read from their buffer. Detaching
			// clears them, so a later read of the remaining bytes does not find them again.
			if (UNIXCB(skb)->fp) {
				unix_scm_stat_del(sk, skb);
				unix_detach_fds(&scm, skb);
			}
			// Bytes are left over, so the caller's space is used up or the actor took less than
			// offered; the buffer stays for the next read.
			if (unix_skb_len(skb))
				break;
			skb_unlink(skb, &sk->sk_receive_queue);
			consume_skb(skb);
			// Stops behind a buffer that brought files, so files from two sends don't arrive in
			// one read.
			if (scm.fp)
				break;
		} else {
			// A peek gives the caller extra references to the files, while the originals stay with
			// the queued buffer.
			if (UNIXCB(skb)->fp)
				unix_peek_fds(&scm, skb);
			unix_peek_offset_fwd(sk, chunk);
			if (UNIXCB(skb)->fp)
				break;
			skip = 0;
			last = skb;
			last_len = skb->len;
			skb = unix_skb_next(skb, &sk->sk_receive_queue);
			if (skb)
				goto again;
			break;
		}
	} while (size);

	mutex_unlock(&u->iolock);
	// recvmsg passes credentials and files on as control data. Splice has no message to carry
	// them, so they are dropped.
	if (state->msg)
		scm_recv_unix(sock, state->msg, &scm, flags);
	else
		scm_destroy(&scm);
	return copied ? copied : err;
}

static int unix_stream_read_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
	// What earlier reads consumed and what this peek skips add up to the starting point. With 100
	// bytes consumed and a skip of 20, copying begins at byte 120.
	int err = skb_copy_datagram_iter(skb, (int)UNIXCB(skb)->consumed + skip, &state->msg->msg_iter, chunk);
	return err ? err : chunk;
}

// Reads the sock's own queue without the proto test that unix_stream_recvmsg makes.
int __unix_stream_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags)
{
	struct unix_stream_read_state state = {unix_stream_read_actor, sk->sk_socket, msg, nullptr, size, flags, 0};

	return unix_stream_read_generic(&state);
}

// A socket in a socket map reads through its map's receive first.
static int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct proto *prot = READ_ONCE(sock->sk->skc_prot);

	if (prot != &unix_stream_proto)
		return prot->recvmsg(sock->sk, msg, size, flags, nullptr);
	return __unix_stream_recvmsg(sock->sk, msg, size, flags);
}

static int unix_stream_splice_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
	return skb_splice_bits(skb, state->socket->sk, UNIXCB(skb)->consumed + (unsigned int)skip, state->pipe,
			       (unsigned int)chunk, state->splice_flags);
}

static long unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
				    unsigned int flags)
{
	struct unix_stream_read_state state = {unix_stream_splice_actor, sock, nullptr, pipe, size, 0, flags};

	// A socket has no file position, so any offset but 0 is refused.
	if (*ppos)
		return -ESPIPE;
	// Either the file's own flag or the flag of this one call makes the read non-blocking.
	if ((sock->file && (sock->file->f_flags & O_NONBLOCK)) || (flags & SPLICE_F_NONBLOCK))
		state.flags = MSG_DONTWAIT;
	return unix_stream_read_generic(&state);
}

/* One queued buffer for a socket map, without waiting: the buffer, or null with *err. */
static struct sk_buff *unix_take_one(struct sock *sk, int *err)
{
	struct unix_sock *u = unix_sk(sk);

	mutex_lock(&u->iolock);
	struct sk_buff *skb = skb_recv_datagram(sk, MSG_DONTWAIT, err);
	mutex_unlock(&u->iolock);
	return skb;
}

// Hands over whole buffers without copying. After a successful take the buffer belongs to
// recv_actor, whose result is returned.
static int unix_stream_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	struct unix_sock *u = unix_sk(sk);
	int err;

	if (READ_ONCE(sk->skc_state) != SK_ST_ESTABLISHED)
		return -ENOTCONN;
	struct sk_buff *skb = unix_take_one(sk, &err);
	if (!skb)
		return err;
	if (skb == READ_ONCE(u->oob_skb)) {
		// The pending byte is never handed on as data.
		bool dead = sock_flag(sk, SK_FLAG_DEAD);
		// On a dead sock the pointer is left for release, which clears it itself; the byte is
		// dropped in both cases.
		if (!dead)
			WRITE_ONCE(u->oob_skb, nullptr);
		kfree_skb(skb);
		return dead ? -ECONNRESET : -EAGAIN;
	}
	return recv_actor(sk, skb);
}

/* What both polls report of the receive side and the connection; *state gets the sock's state. */
static __poll_t unix_poll_common(struct file *file, struct socket *sock, poll_table *wait, unsigned char *state)
{
	struct sock *sk = sock->sk;
	__poll_t mask = 0;

	// Registered before any state is read, so a change right after the reads still wakes the
	// poller.
	poll_wait(file, &sock->wq.wait, wait);
	*state = READ_ONCE(sk->skc_state);
	u8 shutdown = READ_ONCE(sk->sk_shutdown);
	if (shutdown == UNIX_SHUTDOWN_MASK)
		mask |= EPOLLHUP;
	// A closed receive side counts as readable, because a read returns at once with data or end of
	// file.
	if (shutdown & SK_RCV_SHUTDOWN)
		mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	// A stream or sequenced-packet sock that has not connected reports a hang-up. An idle datagram
	// sock is in the same state but is usable, so it does not.
	if (unix_connection_based(sk) && *state == SK_ST_CLOSE)
		mask |= EPOLLHUP;
	return mask;
}

static __poll_t unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned char state;
	__poll_t mask = unix_poll_common(file, sock, wait, &state);

	if (READ_ONCE(sk->sk_err))
		mask |= EPOLLERR;
	if (READ_ONCE(unix_sk(sk)->oob_skb))
		mask |= EPOLLPRI;
	// Looks at this sock's own send memory alone. Stream data has no limit on queued buffers at
	// the peer, so the peer need not be watched.
	if (unix_writable(sk, state))
		mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
	return mask;
}

/* ---- Datagrams and sequenced packets ---------------------------------------------------------- */

/* Linear datagram bytes at most; the rest (up to 17 pages) goes in fragments. */
#define UNIX_DGRAM_MAX_LINEAR 16128
#define UNIX_DGRAM_MAX_FRAGS (17 * PAGE_SIZE)

// A receiver that is connected takes messages from its own peer alone; an unconnected one takes
// them from anybody.
static inline bool unix_may_send(struct sock *sk, struct sock *osk)
{
	return !unix_peer(osk) || unix_peer(osk) == sk;
}

/* 1: the sender must count itself not writable (registered to be woken when other has room). */
static int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
	struct unix_sock *u = unix_sk(sk);
	bool connected = false;

	// Registers first and tests afterwards: room made between the two steps triggers the relay
	// instead of going unnoticed. An existing registration is kept.
	if (!u->peer_wake.private_) {
		u->peer_wake.private_ = other;
		add_wait_queue(unix_peer_wait(other), &u->peer_wake);
		connected = true;
	}
	if (unix_recvq_full(other) && !sock_flag(other, SK_FLAG_DEAD))
		return 1;
	// There is room after all or the peer is dead. Only a registration made by this call is
	// undone; one left by an earlier poll stays.
	if (connected)
		unix_dgram_peer_wake_disconnect(sk, other);
	return 0;
}

// Sends one message whole or not at all. The receiver is the address given or else the connected
// peer. out_free drops buffer and receiver, out_sock_put the receiver, and out just the control
// data.
static int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk, *other = nullptr;
	struct net_namespace *net = sock_net(sk);
	auto *sunaddr = (struct sockaddr_un *)msg->msg_name;
	struct sk_buff *skb = nullptr;
	struct scm_cookie scm;
	int err;

	err = scm_send(sock, msg, &scm, false);
	if (err < 0)
		return err;
	wait_for_unix_gc(scm.fp);

	if (msg->msg_flags & MSG_OOB) {
		err = -EOPNOTSUPP;
		goto out;
	}
	if (msg->msg_namelen) {
		err = unix_validate_addr(sunaddr, msg->msg_namelen);
		if (err)
			goto out;
	} else {
		sunaddr = nullptr;
		other = unix_peer_get(sk);
		if (!other) {
			err = -ENOTCONN;
			goto out;
		}
	}
	if (unix_needs_autobind(sock)) {
		err = unix_autobind(sk);
		if (err)
			goto out_sock_put;
	}
	// A message that could not fit in the send buffer even when empty is refused at once instead
	// of waiting for memory for ever.
	if (len > (size_t)READ_ONCE(sk->sk_sndbuf) - 32) {
		err = -EMSGSIZE;
		goto out_sock_put;
	}
	{
		size_t data_len = 0;
		// With 4096-byte pages, 20000 bytes exceed the linear limit by 3872, rounded up to 4096 in
		// fragments with 15904 linear. Beyond 17 pages of fragments the linear part grows again:
		// 100000 bytes give 69632 and 30368.
		if (len > UNIX_DGRAM_MAX_LINEAR)
			data_len = PAGE_ALIGN(min(len - UNIX_DGRAM_MAX_LINEAR, (size_t)UNIX_DGRAM_MAX_FRAGS));
		skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
					   UNIX_FRAG_ORDER);
		if (!skb)
			goto out_sock_put;
		err = unix_scm_to_skb(&scm, skb, true);
		if (err < 0)
			goto out_free;
		skb_put(skb, (unsigned int)(len - data_len));
		skb->data_len = (unsigned int)data_len;
		skb->len = (unsigned int)len;
		err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len);
		if (err)
			goto out_free;
	}
	{
		long timeo = (msg->msg_flags & MSG_DONTWAIT) ? 0 : sk->sk_sndtimeo;
		bool forever = timeo == MAX_SCHEDULE_TIMEOUT;

restart:
		if (!other) {
			err = -ECONNRESET;
			// Without an address there is nothing to look up again: the peer was found dead and
			// can't be replaced.
			if (!sunaddr)
				goto out_free;
			other = unix_find_other(net, sunaddr, msg->msg_namelen, sk->sk_type);
			if (IS_ERR(other)) {
				err = (int)PTR_ERR(other);
				other = nullptr;
				goto out_free;
			}
		}
		if (sk_filter_trim_cap(other, skb, 1) < 0) {
			// Filtered out: as far as the sender can tell, it was sent.
			err = (int)len;
			goto out_free;
		}
restart_locked:
		err = -EPERM;
		// Tested again after each wait or new lookup, because the receiver may have connected to
		// somebody else.
		if (!unix_may_send(sk, other))
			goto out_free;
		if (sock_flag(other, SK_FLAG_DEAD)) {
			sock_put(other);
			err = 0;
			// A sequenced-packet connection ends with its peer, so the sender gets -EPIPE and no
			// new lookup is tried.
			if (sk->sk_type == SOCK_SEQPACKET) {
				err = -EPIPE;
				other = nullptr;
				goto out_free;
			}
			// The dead sock is our connected peer. The link is dissolved, and the put below drops
			// the link's reference; the one above was this call's own.
			if (unix_peer(sk) == other) {
				unix_sk(sk)->peer = nullptr;
				unix_dgram_peer_wake_disconnect_wakeup(sk, other);
				WRITE_ONCE(sk->skc_state, SK_ST_CLOSE);
				unix_dgram_disconnected(sk, other);
				sock_put(other);
				other = nullptr;
				err = -ECONNREFUSED;
				goto out_free;
			}
			other = nullptr;
			// The address may have a new owner by now, so the lookup starts over.
			goto restart;
		}
		err = -EPIPE;
		if (other->sk_shutdown & SK_RCV_SHUTDOWN)
			goto out_free;
		// A socket writing to itself, or to the peer that is connected back, has no queue limit.
		if (other != sk && unix_peer(other) != sk && unix_recvq_full(other)) {
			// A blocking sender waits for room and then starts over, since the receiver may have
			// died, shut down or filled up again.
			if (timeo) {
				timeo = unix_wait_for_peer(other, timeo);
				if (signal_pending(current)) {
					err = forever ? -ERESTARTSYS : -EINTR;
					goto out_free;
				}
				goto restart;
			}
			// A non-blocking send to the connected peer leaves a registration behind, so that a
			// later poll is woken when room appears. If the peer has room after all, the send goes
			// on instead of failing.
			if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
				err = -EAGAIN;
				goto out_free;
			}
			goto restart_locked;
		}
		// The time is taken only if the receiver asked for it.
		if (sock_flag(other, SK_FLAG_RCVTSTAMP) || sock_flag(other, SK_FLAG_RCVTSTAMPNS))
			skb->tstamp = ktime_get_real();
		unix_maybe_add_creds(skb, sock, other);
		// Must come before the queueing, as in the stream send: a reader subtracts the files as
		// soon as it gets the buffer.
		unix_scm_stat_add(other, skb);
		skb_queue_tail(&other->sk_receive_queue, skb);
		other->sk_data_ready(other);
		sock_put(other);
		scm_destroy(&scm);
		return (int)len;
	}

out_free:
	kfree_skb(skb);
out_sock_put:
	if (other)
		sock_put(other);
out:
	scm_destroy(&scm);
	return err;
}

static int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	// Picks up and clears a pending error such as the ECONNRESET left by a closing peer, before
	// the state is looked at.
	int err = sock_error(sk);

	if (err)
		return err;
	if (READ_ONCE(sk->skc_state) != SK_ST_ESTABLISHED)
		return -ENOTCONN;
	// Connected: any address given is ignored.
	msg->msg_namelen = 0;
	return unix_dgram_sendmsg(sock, msg, len);
}

// Takes or peeks one message. iolock is held from the successful take to the end, so the copy and
// the peek offset belong together, but it is released before each wait.
int __unix_dgram_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags)
{
	struct unix_sock *u = unix_sk(sk);
	struct scm_cookie scm = {};
	struct sk_buff *skb, *last;
	int skip, err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;

	do {
		mutex_lock(&u->iolock);
		skip = unix_peek_offset(sk, flags);
		skb = __skb_try_recv_datagram(sk, &sk->sk_receive_queue, (unsigned int)flags, &skip, &err, &last);
		if (skb) {
			// The buffer has left the queue, so its files no longer count as waiting there. A peek
			// leaves both as they are.
			if (!(flags & MSG_PEEK))
				unix_scm_stat_del(sk, skb);
			break;
		}
		mutex_unlock(&u->iolock);
		if (err != -EAGAIN)
			break;
	} while (timeo && !__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, last));

	if (!skb) {
		// A sequenced-packet reader whose peer has gone reads end of file.
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & SK_RCV_SHUTDOWN))
			err = 0;
		return err;
	}

	// A message may have left the queue, so blocked senders and pollers relayed through peer_wake
	// can test for room again.
	if (wq_has_sleeper(unix_peer_wait(sk)))
		wake_up_interruptible_sync_poll(unix_peer_wait(sk), EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	// Cuts size to what the message has beyond the peek offset, or marks the message as cut. 100
	// bytes read into a 60-byte buffer give 60 and MSG_TRUNC; the other 40 are lost with the
	// buffer.
	if (size > skb->len - (unsigned int)skip)
		size = skb->len - (unsigned int)skip;
	else if (size < skb->len - (unsigned int)skip)
		msg->msg_flags |= MSG_TRUNC;
	err = skb_copy_datagram_msg(skb, skip, msg, (int)size);
	if (err)
		goto out_free;
	if (sock_flag(sk, SK_FLAG_RCVTSTAMP))
		__sock_recv_timestamp(msg, sk, skb);

	scm.creds.uid = INVALID_UID;
	scm.creds.gid = INVALID_GID;
	unix_set_scm_creds(&scm, skb);
	if (!(flags & MSG_PEEK)) {
		if (UNIXCB(skb)->fp)
			unix_detach_fds(&scm, skb);
		// The offset moves back by the whole message and not by the bytes copied, because all of
		// it left the queue.
		unix_peek_offset_bwd(sk, (int)skb->len);
	} else {
		unix_peek_offset_fwd(sk, (int)size);
		if (UNIXCB(skb)->fp)
			unix_peek_fds(&scm, skb);
	}
	// A caller passing MSG_TRUNC learns the real length: 100 in the example above, where others
	// get 60.
	err = (flags & MSG_TRUNC) ? (int)(skb->len - (unsigned int)skip) : (int)size;
	scm_recv_unix(sk->sk_socket, msg, &scm, flags);
out_free:
	// After a peek this drops just the extra reference; after a real read it frees the message.
	skb_free_datagram(sk, skb);
	mutex_unlock(&u->iolock);
	return err;
}

static int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct proto *prot = READ_ONCE(sock->sk->skc_prot);

	if (prot != &unix_dgram_proto)
		return prot->recvmsg(sock->sk, msg, size, flags, nullptr);
	return __unix_dgram_recvmsg(sock->sk, msg, size, flags);
}

static int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	// An unconnected sock fails at once here. The plain datagram receive would wait for a message.
	if (READ_ONCE(sock->sk->skc_state) != SK_ST_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(sock, msg, size, flags);
}

// Has no out-of-band case, as datagram sends refuse MSG_OOB; the taken buffer goes straight to
// recv_actor.
static int unix_dgram_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
	int err;
	struct sk_buff *skb = unix_take_one(sk, &err);

	if (!skb)
		return err;
	return recv_actor(sk, skb);
}

static __poll_t unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned char state;
	__poll_t mask = unix_poll_common(file, sock, wait, &state);

	if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
		mask |= EPOLLERR | (sock_flag(sk, SK_FLAG_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);
	// Only a poll for writing pays for the test and the wake-up registration.
	if (!(poll_requested_events(wait) & (EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND)))
		return mask;

	// Two conditions count: room in this sock's send memory, and room at the connected peer. The
	// second is skipped if the peer is connected back, because the send puts no queue limit on
	// such a pair.
	bool writable = unix_writable(sk, state);
	if (writable) {
		struct sock *other = unix_peer(sk);
		// Returning 1 means a registration is in place, so the poller is woken through the relay
		// when the peer makes room.
		if (other && unix_peer(other) != sk && unix_recvq_full(other) && unix_dgram_peer_wake_me(sk, other))
			writable = false;
	}
	if (writable)
		mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
	else if (sk->sk_wq)
		set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
	return mask;
}

/* ---- Operation tables -------------------------------------------------------------------- */

const struct proto_ops unix_stream_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = unix_stream_splice_read,
	.set_peek_off = unix_set_peek_off,
	.read_skb = unix_stream_read_skb,
};

// Connecting just sets the default receiver, so there is no listen or accept here, nor a splice
// read.
const struct proto_ops unix_dgram_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.set_peek_off = unix_set_peek_off,
	.read_skb = unix_dgram_read_skb,
};

// A mixture: connections are made as for streams, while sending, receiving and polling use the
// datagram code behind a check for the connected state.
const struct proto_ops unix_seqpacket_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = sock_no_mmap,
	.set_peek_off = unix_set_peek_off,
};

// Also the proto of sequenced-packet socks. It has no unhash, which unix_shutdown has to allow
// for.
struct proto unix_dgram_proto = {
	.close = unix_close,
	.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
	.psock_update_sk_prot = unix_dgram_bpf_update_proto,
	.obj_size = sizeof(struct unix_sock),
	.owner = nullptr,
	.name = "UNIX",
};

struct proto unix_stream_proto = {
	.close = unix_close,
	.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
	.unhash = unix_unhash,
	.psock_update_sk_prot = unix_stream_bpf_update_proto,
	.obj_size = sizeof(struct unix_sock),
	.owner = nullptr,
	.name = "UNIX-STREAM",
};

static const struct net_proto_family unix_family_ops = {
	.family = AF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

/* ---- /proc/net/unix ---------------------------------------------------------------------- */

#define UNIX_BUCKET_SPACE 22
// A position packs the bucket number above 22 bits of offset within the bucket. Offsets count from
// 1, so position 0 is free for the header line. Bucket 3, offset 2 is 3 * 4194304 + 2 = 12582914.
#define get_bucket(x) ((x) >> UNIX_BUCKET_SPACE)
#define get_offset(x) ((x) & ((1L << UNIX_BUCKET_SPACE) - 1))
#define set_bucket_offset(b, o) ((loff_t)(b) << UNIX_BUCKET_SPACE | (o))

static struct net_namespace *unix_seq_net(struct seq_file *seq)
{
	return ((struct seq_netns_state *)seq->private_)->net;
}

// Counts along the chain to the sock at the offset in *pos, or returns null if the chain is
// shorter. The caller must hold the bucket's lock.
static struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
	struct net_namespace *net = unix_seq_net(seq);
	unsigned long offset = (unsigned long)get_offset(*pos);
	unsigned long bucket = (unsigned long)get_bucket(*pos);
	unsigned long count = 0;

	for (struct hlist_node *n = net->unx.table.buckets[bucket].first; n; n = n->next)
		if (++count == offset)
			return sk_of_node(n);
	return nullptr;
}

static struct sock *unix_get_first(struct seq_file *seq, loff_t *pos)
{
	unsigned long bucket = (unsigned long)get_bucket(*pos);
	struct net_namespace *net = unix_seq_net(seq);

	// Returns with the bucket of the found sock still locked. An empty or exhausted bucket is
	// unlocked and the position moves to the first entry of the next; a null return means no lock
	// is held.
	while (bucket < 2 * UNIX_HASH_SIZE) {
		spin_lock(&net->unx.table.locks[bucket]);
		struct sock *sk = unix_from_bucket(seq, pos);
		if (sk)
			return sk;
		spin_unlock(&net->unx.table.locks[bucket]);
		*pos = set_bucket_offset(++bucket, 1);
	}
	return nullptr;
}

static struct sock *unix_get_next(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
	unsigned long bucket = (unsigned long)get_bucket(*pos);

	// The caller has moved the position on already.
	struct sock *next = sk_of_node(sk->skc_node.next);
	// The next sock is in the same chain, so the lock stays held and the position advanced by the
	// caller already fits it.
	if (next)
		return next;
	spin_unlock(&unix_seq_net(seq)->unx.table.locks[bucket]);
	*pos = set_bucket_offset(++bucket, 1);
	return unix_get_first(seq, pos);
}

static void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Position 0 stands for the header line and takes no lock.
	if (!*pos)
		return SEQ_START_TOKEN;
	return unix_get_first(seq, pos);
}

static void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// From the header this makes position 1, which is bucket 0, offset 1: the first possible sock.
	++*pos;
	if (v == SEQ_START_TOKEN)
		return unix_get_first(seq, pos);
	return unix_get_next(seq, (struct sock *)v, pos);
}

static void unix_seq_stop(struct seq_file *seq, void *v)
{
	// A sock still in hand means its bucket is locked, and skc_hash is the number of that bucket.
	// At the header or the end of the walk nothing is locked.
	if (v && v != SEQ_START_TOKEN)
		spin_unlock(&unix_seq_net(seq)->unx.table.locks[((struct sock *)v)->skc_hash]);
}

static int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	struct sock *s = (struct sock *)v;
	struct unix_sock *u = unix_sk(s);
	unsigned char st = s->skc_state;
	// The state is worked out from two facts. With a socket attached it is connected or
	// unconnected; without one, an established sock is an embryo still waiting for accept, and any
	// other is on its way out.
	int state = s->sk_socket ? (st == SK_ST_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
				 : (st == SK_ST_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);

	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", (void *)s, refcount_read(&s->skc_refcnt), 0,
		   st == SK_ST_LISTEN ? 0x10000u : 0u, s->sk_type, state, sock_i_ino(s));
	struct unix_address *addr = u->addr;
	if (addr) {
		int len = addr->len - (int)offsetof(struct sockaddr_un, sun_path), i = 0;
		const char *name = addr->name->sun_path;
		seq_putc(seq, ' ');
		if (name[0]) {
			// The stored length of a path includes its NUL, which is not printed.
			len--;
		} else {
			seq_putc(seq, '@');
			// The leading zero of an abstract name was printed as '@' and is skipped. An automatic
			// name with the digits 0003f shows as "@0003f".
			i++;
		}
		for (; i < len; i++)
			seq_putc(seq, name[i] ? name[i] : '@');
	}
	seq_putc(seq, '\n');
	return 0;
}

static const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

/* ---- The BPF iterator "unix" ------------------------------------------------------------- */

// The socks of one bucket are held by reference in a batch, so that the
// program runs with the bucket unlocked and the sock locked instead.
struct bpf_unix_iter_state {
	// Must stay first: unix_seq_net reads the private data of the plain and the BPF walk alike as
	// a seq_netns_state.
	struct seq_netns_state p;
	// The entries from cur_sk up to end_sk are the ones still holding a reference; those before
	// cur_sk have been put. max_sk is the room in the array.
	unsigned int cur_sk;
	unsigned int end_sk;
	unsigned int max_sk;
	struct sock **batch;
	// True when the batch took all that was left of its bucket, so the next batch begins at the
	// next bucket instead of at the current position.
	bool st_bucket_done;
};

struct bpf_iter__unix {
	u64 meta;
	u64 unix_sk;
	u32 uid;
};

static int unix_prog_seq_show(struct bpf_prog *prog, struct bpf_iter_meta *meta, struct unix_sock *unix_sk, uid_t uid)
{
	struct bpf_iter__unix ctx = {};

	meta->seq_num--; // the start token was not an object
	ctx.meta = (u64)(unsigned long)meta;
	ctx.unix_sk = (u64)(unsigned long)unix_sk;
	ctx.uid = uid;
	return bpf_iter_run_prog(prog, &ctx);
}

// Fills the batch from start_sk to the end of the chain and unlocks the bucket that unix_get_first
// locked. The result counts all socks seen, not just those that fitted: with room for 16 and 20 in
// the chain, 16 are held and 20 is returned.
static int bpf_iter_unix_hold_batch(struct seq_file *seq, struct sock *start_sk)
{
	auto *iter = (struct bpf_unix_iter_state *)seq->private_;
	unsigned int expected = 1;
	struct sock *sk;

	sock_hold(start_sk);
	iter->batch[iter->end_sk++] = start_sk;
	for (sk = sk_of_node(start_sk->skc_node.next); sk; sk = sk_of_node(sk->skc_node.next)) {
		if (iter->end_sk < iter->max_sk) {
			sock_hold(sk);
			iter->batch[iter->end_sk++] = sk;
		}
		expected++;
	}
	// The references taken above keep the socks alive from here on, though they may leave the
	// table.
	spin_unlock(&unix_seq_net(seq)->unx.table.locks[start_sk->skc_hash]);
	return (int)expected;
}

static void bpf_iter_unix_put_batch(struct bpf_unix_iter_state *iter)
{
	while (iter->cur_sk < iter->end_sk)
		sock_put(iter->batch[iter->cur_sk++]);
}

static int bpf_iter_unix_realloc_batch(struct bpf_unix_iter_state *iter, unsigned int new_batch_sz)
{
	auto **new_batch = (struct sock **)kvmalloc(sizeof(struct sock *) * new_batch_sz, GFP_USER | __GFP_NOWARN);
	if (!new_batch)
		return -ENOMEM;
	// Done only after the new array exists, so on failure the old batch and its references remain
	// usable. Afterwards the batch is empty and has to be filled again.
	bpf_iter_unix_put_batch(iter);
	kvfree(iter->batch);
	iter->batch = new_batch;
	iter->max_sk = new_batch_sz;
	return 0;
}

static struct sock *bpf_iter_unix_batch(struct seq_file *seq, loff_t *pos)
{
	auto *iter = (struct bpf_unix_iter_state *)seq->private_;
	unsigned int expected;
	bool resized = false;
	struct sock *sk;

	if (iter->st_bucket_done)
		*pos = set_bucket_offset(get_bucket(*pos) + 1, 1);
	iter->st_bucket_done = false;
again:
	// The socks of the bucket at *pos, with the bucket locked.
	sk = unix_get_first(seq, pos);
	if (!sk)
		return nullptr;
	iter->cur_sk = 0;
	iter->end_sk = 0;
	expected = (unsigned int)bpf_iter_unix_hold_batch(seq, sk);
	if (iter->end_sk == expected) {
		iter->st_bucket_done = true;
		return sk;
	}
	// Asks for half as much again as was counted, 30 for a bucket of 20, in case the bucket grows
	// while it is unlocked. It is tried once; if the array is still too small or can't be had, the
	// partial batch is used and the next call goes on in the same bucket.
	if (!resized && !bpf_iter_unix_realloc_batch(iter, expected * 3 / 2)) {
		resized = true;
		goto again;
	}
	return sk;
}

static void *bpf_iter_unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	// The bucket is taken again from its resume point.
	return bpf_iter_unix_batch(seq, pos);
}

static void *bpf_iter_unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = (struct bpf_unix_iter_state *)seq->private_;
	struct sock *sk;

	// Whatever the previous object was, it is done with.
	if (iter->cur_sk < iter->end_sk)
		sock_put(iter->batch[iter->cur_sk++]);
	// Moves with each sock, so that after a partial batch the position points at the first sock
	// not yet taken.
	++*pos;
	if (iter->cur_sk < iter->end_sk)
		sk = iter->batch[iter->cur_sk];
	else
		sk = bpf_iter_unix_batch(seq, pos);
	return sk;
}

static int bpf_iter_unix_seq_show(struct seq_file *seq, void *v)
{
	struct bpf_iter_meta meta;
	struct bpf_prog *prog;
	struct sock *sk = (struct sock *)v;
	uid_t uid;
	bool slow;
	int ret;

	if (v == SEQ_START_TOKEN)
		return 0;
	slow = __lock_sock_fast(sk);
	// The sock may have been released since the batch was filled. The reference keeps its memory
	// valid, but it is no longer a sock to show.
	if (unlikely(sk_unhashed(sk))) {
		ret = SEQ_SKIP;
		goto unlock;
	}
	// The uid is expressed in the user namespace of whoever opened the iterator file.
	uid = from_kuid_munged(seq->file ? seq->file->f_cred->user_ns : &init_user_ns, sock_i_uid(sk));
	meta.seq = seq;
	prog = bpf_iter_get_info(&meta, false);
	ret = prog ? unix_prog_seq_show(prog, &meta, unix_sk(sk), uid) : 0;
unlock:
	unlock_sock_fast(sk, slow);
	return ret;
}

static void bpf_iter_unix_seq_stop(struct seq_file *seq, void *v)
{
	auto *iter = (struct bpf_unix_iter_state *)seq->private_;
	struct bpf_iter_meta meta;
	struct bpf_prog *prog;

	// The end of the walk: one more call with no sock.
	if (!v) {
		meta.seq = seq;
		prog = bpf_iter_get_info(&meta, true);
		if (prog)
			(void)unix_prog_seq_show(prog, &meta, nullptr, 0);
	}
	// A read that ends inside a bucket takes it again from its position.
	if (iter->cur_sk < iter->end_sk) {
		// The references can't be kept between reads. Clearing the flag makes the next start fill
		// a batch from the current position instead of skipping the rest of the bucket.
		bpf_iter_unix_put_batch(iter);
		iter->st_bucket_done = false;
	}
}

static const struct seq_operations bpf_iter_unix_seq_ops = {
	.start = bpf_iter_unix_seq_start,
	.stop = bpf_iter_unix_seq_stop,
	.next = bpf_iter_unix_seq_next,
	.show = bpf_iter_unix_seq_show,
};

#define INIT_BATCH_SZ 16

static int bpf_iter_init_unix(void *priv_data, struct bpf_iter_aux_info *aux)
{
	auto *iter = (struct bpf_unix_iter_state *)priv_data;
	int err = bpf_iter_init_seq_net(priv_data, aux);
	if (err)
		return err;
	// The walk stores its first sock without testing for room, so an array must exist before it
	// starts.
	err = bpf_iter_unix_realloc_batch(iter, INIT_BATCH_SZ);
	if (err) {
		bpf_iter_fini_seq_net(priv_data);
		return err;
	}
	return 0;
}

static void bpf_iter_fini_unix(void *priv_data)
{
	auto *iter = (struct bpf_unix_iter_state *)priv_data;

	bpf_iter_fini_seq_net(priv_data);
	kvfree(iter->batch);
}

static const struct bpf_iter_seq_info unix_seq_info = {
	.seq_ops = &bpf_iter_unix_seq_ops,
	.init_seq_private = bpf_iter_init_unix,
	.fini_seq_private = bpf_iter_fini_unix,
	.seq_priv_size = sizeof(struct bpf_unix_iter_state),
};

static struct bpf_iter_reg unix_reg_info = {
	.target = "unix",
	.ctx_arg_info_size = 1,
	.ctx_arg_info = {{8, 0x10ffU, 0}},
	.seq_info = &unix_seq_info,
};

/* ---- Namespaces and start-up ------------------------------------------------------------- */

static int unix_net_init(struct net_namespace *net)
{
	// The default queue limit for new socks; each copies it when created, so a later change leaves
	// existing socks as they are.
	net->unx.sysctl_max_dgram_qlen = 10;
	if (unix_sysctl_register(net))
		return -ENOMEM;
	if (!proc_create_net_data("unix", 0, net->proc_dir, &unix_seq_ops, sizeof(struct seq_netns_state), nullptr))
		goto err_sysctl;
	// One lock for each bucket, in an array parallel to the buckets: the same index serves both.
	// Twice UNIX_HASH_SIZE makes room for the abstract half.
	net->unx.table.locks = (spinlock_t *)kvmalloc_array(2 * UNIX_HASH_SIZE, sizeof(spinlock_t), GFP_KERNEL);
	if (!net->unx.table.locks)
		goto err_proc;
	net->unx.table.buckets =
		(struct hlist_head *)kvmalloc_array(2 * UNIX_HASH_SIZE, sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->unx.table.buckets)
		goto free_locks;
	for (int i = 0; i < 2 * UNIX_HASH_SIZE; i++) {
		spin_lock_init(&net->unx.table.locks[i]);
		INIT_HLIST_HEAD(&net->unx.table.buckets[i]);
	}
	return 0;

// The labels fall through and undo the finished steps in reverse order.
free_locks:
	kvfree(net->unx.table.locks);
err_proc:
	remove_proc_entry("unix", net->proc_dir);
err_sysctl:
	unix_sysctl_unregister(net);
	return -ENOMEM;
}

static void unix_net_exit(struct net_namespace *net)
{
	kvfree(net->unx.table.buckets);
	kvfree(net->unx.table.locks);
	unix_sysctl_unregister(net);
	remove_proc_entry("unix", net->proc_dir);
}

static struct pernet_operations unix_net_ops = {
	.ops_link = LIST_HEAD_INIT(unix_net_ops.ops_link),
	.init = unix_net_init,
	.exit = unix_net_exit,
};

int af_unix_init(void)
{
	int rc;

	// The buckets are emptied before the family is registered, because a socket can be created and
	// bound from then on.
	for (auto &head : unix_bsd_buckets)
		INIT_HLIST_HEAD(&head);
	rc = proto_register(&unix_dgram_proto, 1);
	if (rc) {
		pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
		return rc;
	}
	rc = proto_register(&unix_stream_proto, 1);
	if (rc) {
		pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
		// Without the stream proto the family is not registered, so the datagram proto is taken
		// back.
		proto_unregister(&unix_dgram_proto);
		return rc;
	}
	rc = sock_register(&unix_family_ops);
	if (!rc)
		rc = register_pernet_subsys(&unix_net_ops);
	if (rc)
		return rc;
	// Reached only when both protos, the family and the namespace set-up are in place.
	unix_bpf_build_proto();
	// The iterator is an extra: if it can't be registered, a warning is logged and the family
	// works without it.
	if (bpf_iter_reg_target(&unix_reg_info))
		pr_warn("unix: Warning: could not register bpf iterator unix\n");
	return rc;
}
fs_initcall(af_unix_init);
