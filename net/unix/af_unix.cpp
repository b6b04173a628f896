// AF_UNIX sockets: creation and release, the three kinds of name, the
// socket tables, bind, connect with an embryo, accept, listen, pairs,
// names, shutdown and peer credentials; the ioctls, /proc/net/unix, the
// per-namespace set-up and the family's start-up.
#include <net/af_unix.h>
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
#include <zelvo/sprintf.h>
#include <zelvo/compiler.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/poll.h>
#include <uapi/sockios.h>
#include <uapi/socket_numbers.h>

#define UNIX_SHUTDOWN_MASK (SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN)

/* The AF_UNIX ioctl numbers of this architecture. */
#define SIOCOUTQ 0x40047473
#define SIOCINQ 0x4004667F
#define SIOCUNIXFILE 0x89E0

struct hlist_head unix_bsd_buckets[UNIX_HASH_SIZE];
atomic_t unix_nr_socks;

extern struct proto unix_dgram_proto;
extern struct proto unix_stream_proto;
extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;

static inline struct sock *unix_peer(struct sock *sk) { return unix_sk(sk)->peer; }
static inline struct sock *sk_of_node(struct hlist_node *n)
{
	return n ? static_cast<struct sock *>(container_of(n, struct sock_common, skc_node)) : nullptr;
}
static inline struct sock *sk_of_bind_node(struct hlist_node *n)
{
	return n ? static_cast<struct sock *>(container_of(n, struct sock_common, skc_bind_node)) : nullptr;
}
static inline bool unix_connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET;
}

static void unix_wake_async(struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SK_FLAG_FASYNC) && sk->sk_wq)
		sock_wake_async(sk->sk_wq, how, band);
}

/* ---- Names and buckets ---------------------------------------------------------------- */

static unsigned int unix_unbound_hash(struct sock *sk)
{
	unsigned long hash = (unsigned long)sk;

	hash ^= hash >> 16;
	hash ^= hash >> 8;
	hash ^= sk->sk_type;
	return hash & UNIX_HASH_MOD;
}

static unsigned int unix_bsd_hash(struct inode *inode) { return inode->i_number & UNIX_HASH_MOD; }

static unsigned int unix_abstract_hash(const struct sockaddr_un *sunaddr, int addr_len, int type)
{
	unsigned int f = (u16)csum_fold(__csum_partial(sunaddr, addr_len, 0));
	unsigned int h = f ^ (f >> 8) ^ (unsigned int)type;

	return UNIX_HASH_SIZE + (h & UNIX_HASH_MOD);
}

static int unix_validate_addr(const struct sockaddr_un *sunaddr, int addr_len)
{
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
	buf->bytes[addr_len] = 0;
	return (int)(strlen(buf->sun.sun_path) + offsetof(struct sockaddr_un, sun_path) + 1);
}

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
	sock_hold(sk);
	hlist_add_head(&sk->skc_node, unix_bucket(net, sk->skc_hash));
}

/* Moves a sock from its unbound bucket to its name's, publishing the name last. */
static void __unix_set_addr_hash(struct net_namespace *net, struct sock *sk, struct unix_address *addr,
				 unsigned int hash)
{
	__unix_remove_socket(sk);
	smp_store_release(&unix_sk(sk)->addr, addr);
	sk->skc_hash = hash;
	__unix_insert_socket(net, sk);
}

static void unix_remove_bsd_socket(struct sock *sk)
{
	if (!hlist_unhashed(&sk->skc_bind_node))
		hlist_del_init(&sk->skc_bind_node);
}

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

static void unix_init_peercred(struct sock *sk)
{
	struct pid *old_pid = sk->sk_peer_pid;
	const struct cred *old_cred = sk->sk_peer_cred;

	spin_lock(&sk->sk_peer_lock);
	sk->sk_peer_pid = get_pid(task_tgid(current));
	sk->sk_peer_cred = get_cred(current_cred());
	spin_unlock(&sk->sk_peer_lock);
	put_pid(old_pid);
	if (old_cred)
		put_cred(old_cred);
}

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
	return skb_queue_len(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}

bool unix_writable(const struct sock *sk, unsigned char state)
{
	return state != SK_ST_LISTEN &&
	       (unsigned int)refcount_read(&sk->sk_wmem_alloc) << 2 <= (unsigned int)READ_ONCE(sk->sk_sndbuf);
}

static void unix_write_space(struct sock *sk)
{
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
	struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
#pragma GCC diagnostic pop

	(void)mode;
	(void)flags;
	// The watched peer woke its waiters: stop watching it and pass the wake-up on.
	list_del_init(&q->link);
	q->private_ = nullptr;
	struct socket_wq *wq = u->sk_wq;
	if (wq)
		wake_up_interruptible_poll(&wq->wait, (unsigned long)key);
	return 0;
}

static void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
	struct unix_sock *u = unix_sk(sk);

	if (u->peer_wake.private_ == other) {
		remove_wait_queue(unix_peer_wait(other), &u->peer_wake);
		u->peer_wake.private_ = nullptr;
	}
}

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
	if (!sock_flag(other, SK_FLAG_DEAD) && unix_peer(other) == sk) {
		WRITE_ONCE(other->sk_err, ECONNRESET);
		sk_error_report(other);
	}
}

/* ---- Creation and release --------------------------------------------------------------- */

static void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);

	skb_queue_purge_reason(&sk->sk_receive_queue, DROP_REASON_QUEUE_PURGE);
	WARN_ON(refcount_read(&sk->sk_wmem_alloc));
	WARN_ON(!hlist_unhashed(&sk->skc_node));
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
	if ((unsigned long)atomic_read(&unix_nr_socks) > 2 * get_max_files()) {
		atomic_dec(&unix_nr_socks);
		return (struct sock *)ERR_PTR(-ENFILE);
	}
	struct proto *prot = type == SOCK_STREAM ? &unix_stream_proto : &unix_dgram_proto;
	struct sock *sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, prot, kern);
	if (!sk) {
		atomic_dec(&unix_nr_socks);
		return (struct sock *)ERR_PTR(-ENOMEM);
	}
	sock_init_data(sock, sk);
	sk->sk_type = (u16)type;
	sk->skc_hash = unix_unbound_hash(sk);
	sk->sk_allocation = GFP_KERNEL_ACCOUNT;
	sk->sk_write_space = unix_write_space;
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
	init_waitqueue_head(&u->peer_wq.wait);
	init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
	atomic_set(&u->scm_stat.nr_fds, 0);
	u->scm_stat.nr_unix_fds = 0;
	INIT_HLIST_NODE(&sk->skc_node);
	INIT_HLIST_NODE(&sk->skc_bind_node);

	__unix_insert_socket(net, sk);
	sock_prot_inuse_add(net, sk->skc_prot, 1);
	return sk;
}

static int unix_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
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

static void unix_release_sock(struct sock *sk, int embrion)
{
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb;

	__unix_remove_socket(sk);
	unix_remove_bsd_socket(sk);

	sock_orphan(sk);
	WRITE_ONCE(sk->sk_shutdown, UNIX_SHUTDOWN_MASK);
	struct path path = u->path;
	u->path = {};
	unsigned char state = sk->skc_state;
	WRITE_ONCE(sk->skc_state, SK_ST_CLOSE);
	struct sock *skpair = unix_peer(sk);
	u->peer = nullptr;
	u->oob_skb = nullptr;
	wake_up_interruptible_all(unix_peer_wait(sk));

	if (skpair) {
		if (unix_connection_based(sk)) {
			WRITE_ONCE(skpair->sk_shutdown, UNIX_SHUTDOWN_MASK);
			// A fully read first buffer is a consumed out-of-band marker: look behind it.
			skb = skb_peek(&sk->sk_receive_queue);
			if (skb && !unix_skb_len(skb))
				skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next;
			if (skb || embrion)
				WRITE_ONCE(skpair->sk_err, ECONNRESET);
			skpair->sk_state_change(skpair);
			unix_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
		}
		unix_dgram_peer_wake_disconnect(sk, skpair);
		sock_put(skpair);
	}

	while ((skb = skb_dequeue(&sk->sk_receive_queue))) {
		if (state == SK_ST_LISTEN)
			unix_release_sock(skb->sk, 1);
		// A reader still copying from it sees it used up and ends its read short.
		UNIXCB(skb)->consumed = skb->len;
		kfree_skb(skb);
	}

	if (path.dentry)
		path_put(&path);
	sock_put(sk);

	if (READ_ONCE(unix_tot_inflight))
		unix_gc();
}

static void unix_close(struct sock *sk, long timeout)
{
	(void)sk;
	(void)timeout;
}

static void unix_unhash(struct sock *sk) { (void)sk; }

static bool unix_bpf_bypass_getsockopt(int level, int optname)
{
	return level == SOL_SOCKET && optname == SO_PEERPIDFD;
}

static int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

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
	if (u->addr)
		goto out;
	{
		err = -ENOMEM;
		struct unix_address *addr = (struct unix_address *)kzalloc(sizeof(struct unix_address) + offsetof(struct sockaddr_un, sun_path) + 16,
							    GFP_KERNEL);
		if (!addr)
			goto out;
		addr->len = (int)offsetof(struct sockaddr_un, sun_path) + 6;
		addr->name->sun_family = AF_UNIX;
		refcount_set(&addr->refcnt, 1);

		u32 ordernum = get_random_u32();
		u32 lastnum = ordernum & 0xFFFFF;
		for (;;) {
			ordernum = (ordernum + 1) & 0xFFFFF;
			char digits[8];
			snprintf(digits, sizeof(digits), "%05x", ordernum);
			memcpy(addr->name->sun_path + 1, digits, 5);
			unsigned int hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
			if (!__unix_find_socket_byname(net, addr->name, addr->len, hash)) {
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

static int unix_bind_bsd(struct sock *sk, struct unix_name_buf *buf, int addr_len)
{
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
	if (u->addr) {
		err = -EINVAL;
		mutex_unlock(&u->bindlock);
		goto out_unlink;
	}
	hash = unix_bsd_hash(d_backing_inode(dentry));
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

static int unix_bind_abstract(struct sock *sk, const struct sockaddr_un *sunaddr, int addr_len)
{
	struct unix_sock *u = unix_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct unix_address *addr = unix_create_addr(sunaddr, addr_len);
	int err;

	if (!addr)
		return -ENOMEM;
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

	if (addr_len == (int)offsetof(struct sockaddr_un, sun_path) && uaddr->sa_family == AF_UNIX)
		return unix_autobind(sk);
	int err = unix_validate_addr((const struct sockaddr_un *)uaddr, addr_len);
	if (err)
		return err;
	memset(&buf, 0, sizeof(buf));
	memcpy(buf.bytes, uaddr, addr_len);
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
	err = inode_permission(mnt_idmap(path.mnt), inode, PERM_WRITE);
	if (err)
		goto fail;
	err = -ECONNREFUSED;
	if (!S_ISSOCK(inode->i_mode))
		goto fail;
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
	prepare_to_wait_exclusive(unix_peer_wait(other), &wait, TASK_INTERRUPTIBLE);
	bool sched = !sock_flag(other, SK_FLAG_DEAD) && !(other->sk_shutdown & SK_RCV_SHUTDOWN) &&
		     unix_recvq_full(other);
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(unix_peer_wait(other), &wait);
	return timeo;
}

static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sock_net(sk);
	const struct sockaddr_un *sunaddr = (const struct sockaddr_un *)addr;
	struct sock *other;
	int err;

	(void)flags;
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
		unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
		if (other != old_peer) {
			unix_dgram_disconnected(sk, old_peer);
			if (!unix_peer(old_peer))
				WRITE_ONCE(old_peer->skc_state, SK_ST_CLOSE);
		}
		sock_put(old_peer);
	}
	return 0;
}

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
	if (!unix_sk(sk)->addr) {
		err = unix_autobind(sk);
		if (err)
			return err;
	}
	timeo = (flags & O_NONBLOCK) ? 0 : sk->sk_sndtimeo;

	newsk = unix_alloc_sock(net, nullptr, 0, sock->type);
	if (IS_ERR(newsk)) {
		err = (int)PTR_ERR(newsk);
		newsk = nullptr;
		goto out;
	}
	err = -ENOMEM;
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
	if (other->skc_state != SK_ST_LISTEN || (other->sk_shutdown & SK_RCV_SHUTDOWN))
		goto out;
	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out;
		bool forever = timeo == MAX_SCHEDULE_TIMEOUT;
		timeo = unix_wait_for_peer(other, timeo);
		if (signal_pending(current)) {
			err = forever ? -ERESTARTSYS : -EINTR;
			goto out;
		}
		sock_put(other);
		goto restart;
	}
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
		sock_hold(sk);
		newu->peer = sk;
		newsk->skc_state = SK_ST_ESTABLISHED;
		newsk->sk_type = sk->sk_type;
		unix_init_peercred(newsk);
		newu->listener = other;
		newsk->sk_wq = &newu->peer_wq;
		if (otheru->path.dentry) {
			path_get(&otheru->path);
			newu->path = otheru->path;
		}
		refcount_inc(&otheru->addr->refcnt);
		smp_store_release(&newu->addr, otheru->addr);
		unix_copy_peercred(sk, other);
		sock->state = SS_CONNECTED;
		WRITE_ONCE(sk->skc_state, SK_ST_ESTABLISHED);
		sock_hold(newsk);
		unix_sk(sk)->peer = newsk;
	}
	skb_queue_tail(&other->sk_receive_queue, skb);
	other->sk_data_ready(other);
	sock_put(other);
	return 0;

out:
	if (skb)
		kfree_skb(skb);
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
	if (!unix_sk(sk)->addr)
		return -EINVAL;
	if (sk->skc_state != SK_ST_CLOSE && sk->skc_state != SK_ST_LISTEN)
		return -EINVAL;
	// A wider queue lets waiting connectors in.
	if ((unsigned int)backlog > sk->sk_max_ack_backlog)
		wake_up_interruptible_all(unix_peer_wait(sk));
	WRITE_ONCE(sk->sk_max_ack_backlog, (u32)backlog);
	WRITE_ONCE(sk->skc_state, SK_ST_LISTEN);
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
	struct sk_buff *skb = skb_recv_datagram(sk, (flags & O_NONBLOCK) ? MSG_DONTWAIT : 0, &err);
	if (!skb)
		return err ? err : -EINVAL;
	struct sock *tsk = skb->sk;
	skb_free_datagram(sk, skb);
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
	sock_graft(tsk, newsock);
	return 0;
}

static int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;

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
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sock_hold(sk);
	}
	struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);
	if (!addr) {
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
	struct sock *other = unix_peer_get(sk);
	sk->sk_state_change(sk);

	if (other && unix_connection_based(sk)) {
		int peer_mode = 0;
		const struct proto *prot = READ_ONCE(other->skc_prot);
		if (prot->unhash)
			prot->unhash(other);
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

	if (READ_ONCE(sk->skc_state) == SK_ST_LISTEN)
		return -EINVAL;
	spin_lock(&sk->sk_receive_queue.lock);
	if (unix_connection_based(sk)) {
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

long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

static int unix_open_file(struct sock *sk)
{
	if (!ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	struct unix_sock *u = unix_sk(sk);
	if (!smp_load_acquire(&u->addr) || !u->path.dentry)
		return -ENOENT;
	struct path path = u->path;
	path_get(&path);
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd >= 0) {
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
		for (skb = sk->sk_receive_queue.next; skb != (struct sk_buff *)&sk->sk_receive_queue; skb = skb->next)
			n += (unsigned int)atomic_read(&unix_sk(skb->sk)->scm_stat.nr_fds);
		spin_unlock(&sk->sk_receive_queue.lock);
	}
	seq_printf(m, "scm_fds: %u\n", n);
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
	.poll = datagram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = sock_no_sendmsg,
	.recvmsg = sock_no_recvmsg,
	.mmap = sock_no_mmap,
};

const struct proto_ops unix_dgram_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = datagram_poll,
	.ioctl = unix_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = sock_no_sendmsg,
	.recvmsg = sock_no_recvmsg,
	.mmap = sock_no_mmap,
};

const struct proto_ops unix_seqpacket_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = datagram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = sock_no_sendmsg,
	.recvmsg = sock_no_recvmsg,
	.mmap = sock_no_mmap,
};

struct proto unix_dgram_proto = {
	.close = unix_close,
	.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
	.obj_size = sizeof(struct unix_sock),
	.owner = nullptr,
	.name = "UNIX",
};

struct proto unix_stream_proto = {
	.close = unix_close,
	.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
	.unhash = unix_unhash,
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
#define get_bucket(x) ((x) >> UNIX_BUCKET_SPACE)
#define get_offset(x) ((x) & ((1L << UNIX_BUCKET_SPACE) - 1))
#define set_bucket_offset(b, o) ((loff_t)(b) << UNIX_BUCKET_SPACE | (o))

static struct net_namespace *unix_seq_net(struct seq_file *seq)
{
	return ((struct seq_netns_state *)seq->private_)->net;
}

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

	struct sock *next = sk_of_node(sk->skc_node.next);
	if (next) {
		++*pos;
		return next;
	}
	spin_unlock(&unix_seq_net(seq)->unx.table.locks[bucket]);
	*pos = set_bucket_offset(++bucket, 1);
	return unix_get_first(seq, pos);
}

static void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	return unix_get_first(seq, pos);
}

static void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return unix_get_first(seq, pos);
	return unix_get_next(seq, (struct sock *)v, pos);
}

static void unix_seq_stop(struct seq_file *seq, void *v)
{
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
			len--;
		} else {
			seq_putc(seq, '@');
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

/* ---- Namespaces and start-up ------------------------------------------------------------- */

static int unix_net_init(struct net_namespace *net)
{
	net->unx.sysctl_max_dgram_qlen = 10;
	if (unix_sysctl_register(net))
		return -ENOMEM;
	if (!proc_create_net_data("unix", 0, net->proc_dir, &unix_seq_ops, sizeof(struct seq_netns_state), nullptr))
		goto err_sysctl;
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
		proto_unregister(&unix_dgram_proto);
		return rc;
	}
	rc = sock_register(&unix_family_ops);
	if (!rc)
		rc = register_pernet_subsys(&unix_net_ops);
	// The socket-map variants of both protocols and the BPF iterator "unix" come with those subsystems.
	return rc;
}
fs_initcall(af_unix_init);
