// The file side of sockets: each socket and its inode are one object on
// the internal "sockfs"; the family table attaches a protocol to a new
// socket; the socket file routes reads, writes, polling, splicing, mapping,
// ioctls and closing to the family; asynchronous users get their signals
// here; and the socket layer's start-up.
#include <zelvo/mroute6.h>
#include <net/mroute.h>
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/dcache.h>
#include <zelvo/xattr.h>
#include <zelvo/file.h>
#include <zelvo/init.h>
#include <zelvo/skbuff.h>
#include <zelvo/splice.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/signal.h>
#include <zelvo/bitops.h>
#include <zelvo/spinlock.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <zelvo/poll.h>
#include <zelvo/uaccess.h>
#include <zelvo/proc_ns.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <net/sock.h>
#include <net/cls_cgroup.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/busy_poll.h>
#include <net/ptp_classify.h>
#include <uapi/if.h>
#include <uapi/sockios.h>

// Implements sockets from creation to the system calls on them. A sockfs inode carries the socket
// beside it, so either half is reached from the other by a fixed offset, as asserted here.
// Creation allocates that pair, lets the registered family fill in sock->ops and sock->sk, then
// wraps it in a file whose private data is the socket. File operations, system calls and in-kernel
// helpers then dispatch through sock->ops, after user addresses and headers are copied in. Closing
// the file calls the family's release and drops its module reference. The sockfs mount made at
// start-up must exist before a socket can be allocated.
static_assert(offsetof(struct socket_and_inode, vfs_inode) ==
		      (sizeof(struct socket) + alignof(struct inode) - 1) / alignof(struct inode) * alignof(struct inode),
	      "the inode follows its socket at a fixed displacement");

// Slab cache for the combined socket and inode objects. sock_fs_init creates it before the
// filesystem is registered, because mounting may already ask for inodes.
static struct kmem_cache *sock_inode_cachep;
// The internal sockfs mount. It stays null when start-up fails, and sock_alloc then returns null
// rather than using it.
static struct vfsmount *sock_mnt;

/* ---- sockfs ---- */

static struct inode *sock_alloc_inode(struct super_block *sb)
{
	(void)sb;
	// One allocation holds both halves, so they share a lifetime. The slab constructor prepares
	// only the inode half, and a recycled object keeps what its last user left, hence the socket
	// fields are reset one by one below. The type field is not reset: whoever calls sock_alloc has
	// to set it.
	auto *ei = (struct socket_and_inode *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);

	if (!ei)
		return nullptr;
	init_waitqueue_head(&ei->socket.wq.wait);
	ei->socket.wq.fasync_list = nullptr;
	ei->socket.wq.flags = 0;
	ei->socket.state = SS_UNCONNECTED;
	ei->socket.flags = 0;
	ei->socket.ops = nullptr;
	ei->socket.sk = nullptr;
	ei->socket.file = nullptr;
	return &ei->vfs_inode;
}

// The inode is embedded in the cache object, so the address to free is that of the enclosing
// structure, not that of the inode.
static void sock_free_inode(struct inode *inode)
{
	kmem_cache_free(sock_inode_cachep, container_of(inode, struct socket_and_inode, vfs_inode));
}

// Slab constructor: it runs when the cache sets up an object, not on each allocation, so it may
// only hold inode state that survives being freed and reused.
static void sock_inode_init_once(void *obj) { inode_init_once(&((struct socket_and_inode *)obj)->vfs_inode); }

static const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.free_inode = sock_free_inode,
	.statfs = simple_statfs,
};

// The link /proc shows for a socket descriptor.
static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	// The name is built on demand from the inode number that sock_alloc assigned, so inode 4711
	// reads as socket:[4711].
	return dynamic_dname(buffer, buflen, "socket:[%lu]", dentry->d_inode->i_number);
}

static const struct dentry_operations sockfs_dentry_operations = {
	.d_dname = sockfs_dname,
};

// This name is used both by the handler that reads the attribute and by sockfs_listxattr, which
// relies on it being a string literal to take its size.
#define SOCKPROTONAME_XATTR "system.sockprotoname"

// The protocol name the file was made with is its dentry's name.
static int sockfs_xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			    const char *suffix, void *value, size_t size)
{
	(void)handler;
	(void)inode;
	(void)suffix;
	// The length counts the terminating NUL. For a dentry named TCP it is 4: a null buffer just
	// learns 4, a 3-byte buffer gets -ERANGE, and a 4-byte one receives the three letters and the
	// NUL.
	size_t len = dentry->d_name.len + 1;

	if (value) {
		if (len > size)
			return -ERANGE;
		memcpy(value, dentry->d_name.name, dentry->d_name.len);
		((char *)value)[len - 1] = '\0';
	}
	return (int)len;
}

static const struct xattr_handler sockfs_xattr_handler = {
	.name = SOCKPROTONAME_XATTR,
	.get = sockfs_xattr_get,
};

static int sockfs_security_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap,
				     struct dentry *dentry, struct inode *inode, const char *suffix,
				     const void *value, size_t size, int flags)
{
	(void)handler;
	(void)idmap;
	(void)dentry;
	(void)inode;
	(void)suffix;
	(void)value;
	(void)size;
	(void)flags;
	// Labels of sockets come from the security module, never from a write.
	return -EAGAIN;
}

// Matches by prefix, so it covers whatever name follows the dot. It has no get method.
static const struct xattr_handler sockfs_security_xattr_handler = {
	.prefix = "security.",
	.set = sockfs_security_xattr_set,
};

// The null entry ends the list and must stay last.
static const struct xattr_handler *const sockfs_xattr_handlers[] = {
	&sockfs_xattr_handler,
	&sockfs_security_xattr_handler,
	nullptr,
};

static int sockfs_init_fs_context(struct fs_context *fc)
{
	// init_pseudo allocates the context; the tables set afterwards are what give sockfs its own
	// inodes, link names and attributes.
	struct pseudo_fs_context *ctx = init_pseudo(fc, SOCKFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->ops = &sockfs_ops;
	ctx->dops = &sockfs_dentry_operations;
	ctx->xattr = sockfs_xattr_handlers;
	return 0;
}

static struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.init_fs_context = sockfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

static ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	(void)dentry;
	// sizeof on the literal includes its NUL: 20 characters plus one make 21, the form in which
	// attribute names are listed. As with reading an attribute, a null buffer asks for the size
	// alone.
	const size_t len = sizeof(SOCKPROTONAME_XATTR);

	if (buffer) {
		if (size < len)
			return -ERANGE;
		memcpy(buffer, SOCKPROTONAME_XATTR, len);
	}
	return (ssize_t)len;
}

// Runs when a socket's file attributes change. The ordinary change is made first, and only a
// successful change of owner is carried over to the protocol's sock, so that sk_uid keeps matching
// the inode.
static int sockfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	int err = simple_setattr(idmap, dentry, iattr);

	if (!err && (iattr->ia_valid & ATTR_UID)) {
		struct socket *sock = inode_socket(dentry->d_inode);

		// A socket whose protocol side is absent or already released has nowhere to record the
		// owner. The caller gets -ENOENT although the inode itself has been changed by then.
		if (sock->sk)
			sock->sk->sk_uid = dentry->d_inode->i_owner_uid;
		else
			err = -ENOENT;
	}
	return err;
}

static const struct inode_operations sockfs_inode_ops = {
	.setattr = sockfs_setattr,
	.listxattr = sockfs_listxattr,
};

/* ---- Sockets and their files ---- */

struct socket *sock_alloc(void)
{
	// Returns a socket with no family, type or file yet. It belongs to the caller, who must either
	// attach it to a file or give it to sock_release.
	struct inode *inode = sock_mnt ? new_inode_pseudo(sock_mnt->mnt_sb) : nullptr;

	if (!inode)
		return nullptr;
	inode->i_number = get_next_ino();
	inode->i_mode = S_IFSOCK | S_IRWXUGO;
	// The owner comes from the creating task's filesystem ids, the same ones a newly made file
	// would get.
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	inode->i_op = &sockfs_inode_ops;
	return inode_socket(inode);
}

// Needs sock->sk, so a socket that has not been through its family's create gets the empty name.
static const char *sock_default_name(struct socket *sock)
{
	return sock->sk && sock->sk->sk_prot_creator ? sock->sk->sk_prot_creator->name : "";
}

// Gives the socket its file, and takes the socket over in both outcomes: on success the file's
// last put closes it, on failure it has been released here. A caller must therefore not touch or
// release the socket after an error. The name passed in, or the protocol's name by default,
// becomes the dentry name that sockfs_xattr_get reports.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
	struct file *file;

	if (!dname)
		dname = sock_default_name(sock);
	// Only O_NONBLOCK is taken from flags; close-on-exec belongs to the descriptor and is handled
	// where the descriptor is reserved.
	file = alloc_file_pseudo(socket_inode(sock), sock_mnt, dname, O_RDWR | (flags & O_NONBLOCK),
				 &socket_file_ops);
	if (IS_ERR(file)) {
		// sock->file is still null at this point, so this release also drops the inode.
		sock_release(sock);
		return file;
	}
	file->f_mode |= FMODE_NOWAIT;
	// Both directions are linked before the file can be installed in a descriptor table: the file
	// operations find the socket through private_data, and the system calls find the file through
	// sock->file.
	sock->file = file;
	file->private_data = sock;
	stream_open(socket_inode(sock), file);
	return file;
}

// The operations table serves as the type tag. Any other file gives null, since its private_data
// could be something else entirely.
struct socket *sock_from_file(struct file *file)
{
	if (file->f_op == &socket_file_ops)
		return (struct socket *)file->private_data;
	return nullptr;
}

// Takes a file reference that the caller returns with sockfd_put. On failure the result is null,
// no reference is held, and *err is set; on success *err is left alone.
struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file = fget((unsigned int)fd);
	struct socket *sock;

	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	sock = sock_from_file(file);
	if (!sock) {
		*err = -ENOTSOCK;
		fput(file);
	}
	return sock;
}

void sockfd_put(struct socket *sock) { fput(sock->file); }

// Tears a socket down in one of two situations. Closing a file passes the inode, so the family's
// release runs under the inode lock; in-kernel callers pass null and take no lock. A socket
// without operations, as sock_create_lite leaves it, skips the family part altogether.
static void __sock_release(struct socket *sock, struct inode *inode)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	if (ops) {
		// The owner is remembered because sock->ops is cleared before the module reference is
		// dropped. That drop comes last, so the module cannot be unloaded while its release code
		// is still running.
		struct module *owner = ops->owner;

		if (inode)
			inode_lock(inode);
		ops->release(sock);
		// Cleared while the inode lock is held, so that a change of owner made under the same lock
		// sees either the live sock or null, not one that has just been released.
		sock->sk = nullptr;
		if (inode)
			inode_unlock(inode);
		sock->ops = nullptr;
		module_put(owner);
	}
	if (sock->wq.fasync_list)
		pr_err("%s: fasync list not empty!\n", __func__);
	// Without a file, the inode reference from sock_alloc is still the socket's own and is dropped
	// here, which frees the object. With a file, that reference went to the file, whose teardown
	// drops it; dropping it here too would free the inode early.
	if (!sock->file) {
		iput(socket_inode(sock));
		return;
	}
	sock->file = nullptr;
}

void sock_release(struct socket *sock) { __sock_release(sock, nullptr); }

/* ---- The family table ---- */

// Read under RCU by socket creation, changed under the lock.
static DEFINE_SPINLOCK(net_family_lock);
// Indexed by family number. A null slot means unregistered, and __sock_create takes it as the cue
// to try loading a module.
static const struct net_proto_family *net_families[NPROTO];

// Position is the family number, so names must stay in numeric order: PF_INET is entry 2 and
// PF_INET6 entry 10. An entry left out would shift the names after it.
static const char *const pf_family_names[NPROTO] = {
	"PF_UNSPEC",	 "PF_UNIX/PF_LOCAL", "PF_INET",	      "PF_AX25",     "PF_IPX",	   "PF_APPLETALK",
	"PF_NETROM",	 "PF_BRIDGE",	     "PF_ATMPVC",     "PF_X25",	     "PF_INET6",   "PF_ROSE",
	"PF_DECnet",	 "PF_NETBEUI",	     "PF_SECURITY",   "PF_KEY",	     "PF_NETLINK/PF_ROUTE",
	"PF_PACKET",	 "PF_ASH",	     "PF_ECONET",     "PF_ATMSVC",   "PF_RDS",	   "PF_SNA",
	"PF_IRDA",	 "PF_PPPOX",	     "PF_WANPIPE",    "PF_LLC",	     "PF_IB",	   "PF_MPLS",
	"PF_CAN",	 "PF_TIPC",	     "PF_BLUETOOTH",  "PF_IUCV",     "PF_RXRPC",   "PF_ISDN",
	"PF_PHONET",	 "PF_IEEE802154",    "PF_CAIF",	      "PF_ALG",	     "PF_NFC",	   "PF_VSOCK",
	"PF_KCM",	 "PF_QIPCRTR",	     "PF_SMC",	      "PF_XDP",	     "PF_MCTP",
};

int sock_register(const struct net_proto_family *ops)
{
	int err;

	// The range is tested before the number is used as an index, both into the table and into the
	// names printed below.
	if (ops->family < 0 || ops->family >= NPROTO) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	spin_lock(&net_family_lock);
	// A slot is never overwritten: a second registration of the same family gets -EEXIST and the
	// first record stays in use.
	if (rcu_access_pointer(net_families[ops->family])) {
		err = -EEXIST;
	} else {
		// The publishing store ensures that a creator reading the slot under RCU sees a fully
		// written record.
		rcu_assign_pointer(net_families[ops->family], ops);
		err = 0;
	}
	spin_unlock(&net_family_lock);
	pr_info("NET: Registered %s protocol family\n", pf_family_names[ops->family]);
	return err;
}

void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	spin_lock(&net_family_lock);
	// New creations stop finding the family from here on. Those that read the pointer earlier are
	// waited for after the lock is dropped, as that wait sleeps.
	RCU_INIT_POINTER(net_families[family], nullptr);
	spin_unlock(&net_family_lock);
	// No creation may still be calling the record when the caller frees it.
	synchronize_rcu();
	pr_info("NET: Unregistered %s protocol family\n", pf_family_names[family]);
}

// Only a snapshot: the answer can change as soon as it is given, so it cannot stand in for the
// reference that __sock_create takes.
bool sock_family_is_registered(int family)
{
	return family >= 0 && family < NPROTO && rcu_access_pointer(net_families[family]);
}

/* ---- Creation ---- */

int __sock_create(struct net_namespace *net, int family, int type, int protocol, struct socket **res, int kern)
{
	// Shared by user and in-kernel creation; kern is passed through to the family. On success *res
	// owns the socket and holds one reference on the module of its operations; on failure *res is
	// null and nothing is left behind for the caller to release.
	const struct net_proto_family *pf;
	struct socket *sock;
	int err;

	*res = nullptr;
	// Rejected before the number is used to index net_families. An unknown family and an invalid
	// type give different errors.
	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	// The old way of asking for packet sockets.
	if (family == AF_INET && type == SOCK_PACKET) {
		pr_info_once("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->command_name);
		// Done before the table lookup, so the packet family's module is the one requested and
		// called.
		family = AF_PACKET;
	}

	sock = sock_alloc();
	if (!sock) {
		pr_warn_ratelimited("socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (short)type;

	// Loading a module sleeps, so it has to happen outside the RCU read section. Its result is not
	// examined: the slot is read again below, and if it is still empty the call ends with
	// -EAFNOSUPPORT.
	if (!rcu_access_pointer(net_families[family]))
		request_module("net-pf-%d", family);

	rcu_read_lock();
	pf = rcu_dereference(net_families[family]);
	err = -EAFNOSUPPORT;
	// The reference has to be won inside the read section, while the record is certain to exist.
	// It fails if the module is already being unloaded, which is treated like a family that is not
	// there.
	if (!pf || !try_module_get(pf->owner)) {
		rcu_read_unlock();
		goto out_release;
	}
	// The module reference keeps the record alive outside the read section.
	rcu_read_unlock();

	// The family is expected to set sock->ops here, since the next step reads its owner.
	err = pf->create(net, sock, protocol, kern);
	if (err < 0)
		goto out_module_put;
	// The socket holds its operations' module for its lifetime.
	if (!try_module_get(sock->ops->owner)) {
		err = -EAFNOSUPPORT;
		goto out_module_put;
	}
	// The family's record was needed only during creation. The reference on the operations' module
	// stays, and __sock_release gives it back.
	module_put(pf->owner);
	*res = sock;
	return 0;

out_module_put:
	// With the operations cleared, sock_release does not call the family's release and does not
	// put a module reference that was never taken; it only frees the socket and its inode.
	sock->ops = nullptr;
	module_put(pf->owner);
out_release:
	sock_release(sock);
	return err;
}

int sock_create(int family, int type, int protocol, struct socket **res)
{
	// Uses the calling task's network namespace and marks the socket as a user's.
	return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}

int sock_create_kern(struct net_namespace *net, int family, int type, int protocol, struct socket **res)
{
	return __sock_create(net, family, type, protocol, res, 1);
}

// Makes a bare socket with a type but no operations, for callers such as kernel_accept that attach
// a protocol side themselves. Setting ops then also means taking the module reference that
// __sock_release will put.
int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	(void)family;
	(void)protocol;
	struct socket *sock = sock_alloc();

	*res = nullptr;
	if (!sock)
		return -ENOMEM;
	sock->type = (short)type;
	*res = sock;
	return 0;
}

/* ---- Sending and receiving ---- */

int sock_sendmsg_direct(struct socket *sock, struct msghdr *msg)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	if (!ops || !ops->sendmsg)
		return -EOPNOTSUPP;
	// The length given to the family is what the iterator still holds, so msg_iter must be set up
	// before this point.
	int ret = ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
	// Sends complete before they return; a queued one would be lost.
	BUG_ON(ret == -EIOCBQUEUED);
	return ret;
}

// The caller's name pointer and length are put back on success and on failure alike, so one msghdr
// can be reused for several sends. A name longer than the local buffer is refused before anything
// is copied.
int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	struct sockaddr_storage address;
	void *save_name = msg->msg_name;
	int save_len = msg->msg_namelen;

	// A family may rewrite the address it is given; the caller's stays as it was.
	if (msg->msg_name) {
		if (msg->msg_namelen < 0 || (size_t)msg->msg_namelen > sizeof(address))
			return -EINVAL;
		memcpy(&address, msg->msg_name, (size_t)msg->msg_namelen);
		msg->msg_name = &address;
	}
	int ret = sock_sendmsg_direct(sock, msg);
	msg->msg_name = save_name;
	msg->msg_namelen = save_len;
	return ret;
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	// A socket without operations, such as one already released, fails cleanly here instead of
	// through a null pointer.
	if (!ops || !ops->recvmsg)
		return -EOPNOTSUPP;
	return ops->recvmsg(sock, msg, iov_iter_count(&msg->msg_iter), flags);
}

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
	return sock_sendmsg(sock, msg);
}

int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	// The sock may have no socket attached. That case, and a family without the method, both end
	// in the stub's -EOPNOTSUPP.
	struct socket *sock = sk->sk_socket;
	const struct proto_ops *ops = sock ? READ_ONCE(sock->ops) : nullptr;

	if (!ops || !ops->sendmsg_locked)
		return sock_no_sendmsg_locked(sk, msg, size);
	iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
	return ops->sendmsg_locked(sk, msg, iov_iter_count(&msg->msg_iter));
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags)
{
	// The control buffer is kernel memory, and this tells the code that fills it to write directly
	// rather than copy to user space.
	msg->msg_control_is_user = false;
	iov_iter_kvec(&msg->msg_iter, ITER_DEST, vec, num, size);
	return sock_recvmsg(sock, msg, flags);
}

int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;

	// Adapter for families whose receive lives in the protocol: it supplies the sock and collects
	// the address length separately. The length reaches the message only on success, so a failed
	// receive leaves msg_namelen as it was.
	int err = sk->skc_prot->recvmsg(sk, msg, size, flags, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

/* ---- Sockets passed to another task ---- */


void __receive_sock(struct file *file)
{
	struct socket *sock = sock_from_file(file);

	if (!sock || !sock->sk)
		return;
	// A socket passed in interrupt context has no receiving task to take a class from.
	if (in_interrupt())
		sock_cgroup_set_classid(&sock->sk->sk_cgrp_data, 0);
	else
		sock_update_classid(&sock->sk->sk_cgrp_data);
}

/* ---- The socket file ---- */

static unsigned int sock_io_flags(const struct kiocb *iocb)
{
	// Either the file's O_NONBLOCK or a single request's IOCB_NOWAIT is enough to make the
	// transfer non-blocking.
	return (iocb->ki_filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT) ? MSG_DONTWAIT : 0;
}

static ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct socket *sock = (struct socket *)iocb->ki_filp->private_data;
	struct msghdr msg = {};

	msg.msg_iter = *to;
	msg.msg_iocb = iocb;
	// Sockets have no position, so a positioned read at a non-zero offset is refused. An offset of
	// zero cannot be told from an ordinary read and passes.
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	// A read of zero bytes returns at once; passed on, it could wait for, or take, a message.
	// sock_write_iter has no such shortcut, so an empty write does reach the family.
	if (!iov_iter_count(to))
		return 0;
	// The receive works on a copy of the iterator, which is copied back afterwards so that the
	// caller sees how far it advanced.
	ssize_t res = sock_recvmsg(sock, &msg, (int)sock_io_flags(iocb));
	*to = msg.msg_iter;
	return res;
}

static ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct socket *sock = (struct socket *)iocb->ki_filp->private_data;
	struct msghdr msg = {};

	msg.msg_iter = *from;
	msg.msg_iocb = iocb;
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	msg.msg_flags = sock_io_flags(iocb);
	// Each write is one record of a sequenced-packet socket.
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;
	ssize_t res = sock_sendmsg(sock, &msg);
	*from = msg.msg_iter;
	return res;
}

static __poll_t sock_poll(struct file *file, poll_table *wait)
{
	struct socket *sock = (struct socket *)file->private_data;
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	// Busy looping happens only if the caller asked for it, but the ability is reported whenever
	// the socket has it, alongside the family's own events.
	__poll_t events = poll_requested_events(wait), flag = 0;

	if (!ops || !ops->poll)
		return 0;
	if (sk_can_busy_loop(sock->sk)) {
		if (events & POLL_BUSY_LOOP)
			sk_busy_loop(sock->sk, 1);
		// Tells the poll call this file can busy-poll.
		flag = POLL_BUSY_LOOP;
	}
	return ops->poll(file, sock, wait) | flag;
}

static int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)file->private_data;

	// Called without a check, so a family that cannot be mapped has to supply a method that says
	// so, as sock_no_mmap does.
	return sock->ops->mmap(file, sock, vma);
}

static int sock_close(struct inode *inode, struct file *filp)
{
	// Runs when the last reference to the file goes, not on each close of a descriptor. Passing
	// the inode selects the locked form of the release.
	__sock_release(inode_socket(inode), inode);
	(void)filp;
	return 0;
}

static int sock_fasync(int fd, struct file *filp, int on)
{
	struct socket *sock = (struct socket *)filp->private_data;
	struct sock *sk = sock->sk;

	if (!sk)
		return -EINVAL;
	// The sock lock keeps the list and the flag in step: SK_FLAG_FASYNC is set exactly while the
	// list has a member, so the protocol can tell from the flag whether anyone wants signals.
	lock_sock(sk);
	fasync_helper(fd, filp, on, &sock->wq.fasync_list);
	sock_valbool_flag(sk, SK_FLAG_FASYNC, sock->wq.fasync_list != nullptr);
	release_sock(sk);
	return 0;
}

static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				unsigned int flags)
{
	struct socket *sock = (struct socket *)file->private_data;
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	// Families without a splice method of their own fall back to a copying read, which comes back
	// through the file's ordinary read path.
	if (!ops->splice_read)
		return copy_splice_read(file, ppos, pipe, len, flags);
	return ops->splice_read(sock, ppos, pipe, len, flags);
}

static void sock_splice_eof(struct file *file)
{
	struct socket *sock = (struct socket *)file->private_data;
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	if (ops->splice_eof)
		ops->splice_eof(sock);
}

static void sock_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct socket *sock = (struct socket *)f->private_data;
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	if (ops->show_fdinfo)
		ops->show_fdinfo(m, sock);
}

static int sock_uring_cmd(void *ioucmd, unsigned int issue_flags)
{
	(void)ioucmd;
	(void)issue_flags;
	return -EOPNOTSUPP;
}

static long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

// Besides routing calls, the address of this table is how sock_from_file recognises a socket, so a
// socket's file must not be given another table.
const struct file_operations socket_file_ops = {
	.read_iter = sock_read_iter,
	.write_iter = sock_write_iter,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.mmap = sock_mmap,
	.release = sock_close,
	.fasync = sock_fasync,
	.splice_write = splice_to_socket,
	.splice_read = sock_splice_read,
	.splice_eof = sock_splice_eof,
	.show_fdinfo = sock_show_fdinfo,
	.uring_cmd = sock_uring_cmd,
};

// Signals for asynchronous users; the wait record's bits keep a reader
// that already sleeps for data, or a writer that saw no space, from being
// signalled for nothing.
int sock_wake_async(struct socket_wq *wq, int how, int band)
{
	// Returns -1 when nobody is registered for signals and 0 otherwise, including when a signal is
	// held back below.
	if (!wq || !wq->fasync_list)
		return -1;
	switch (how) {
	case SOCK_WAKE_WAITD:
		// The bit is only tested, since it belongs to the reader that is sleeping and will be
		// woken directly.
		if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		// Testing and clearing in one step gives one signal per shortage. If two wake-ups follow a
		// single failed write, the first clears the bit and signals, and the second finds it clear
		// and does nothing.
		if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		// Urgent data has a signal of its own and is not held back by either bit.
		kill_fasync(&wq->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}

/* ---- Ioctls ---- */

static DEFINE_MUTEX(br_ioctl_mutex);
// Null until the bridge code installs it through brioctl_set. It is called with br_ioctl_mutex
// held, so clearing it under the same mutex waits for a running call to finish.
static bridge_ioctl_hook_t br_ioctl_hook;
static DEFINE_MUTEX(vlan_ioctl_mutex);
// Follows the same rules as the bridge hook, under vlan_ioctl_mutex.
static int (*vlan_ioctl_hook)(struct net_namespace *net, void __user *arg);

void brioctl_set(bridge_ioctl_hook_t hook)
{
	mutex_lock(&br_ioctl_mutex);
	br_ioctl_hook = hook;
	mutex_unlock(&br_ioctl_mutex);
}

int bridge_ioctl_call(struct net_namespace *net, struct net_bridge *br, unsigned int cmd, struct ifreq *ifr,
		      void __user *uarg)
{
	int err = -ENOPKG;

	// This unlocked look only decides whether loading is worth trying; the hook is checked again
	// under the mutex before it is called. The request is made outside the mutex because a loading
	// module installs its hook through brioctl_set, which takes that mutex and would otherwise
	// deadlock. If no hook appears, the result is -ENOPKG.
	if (!br_ioctl_hook)
		request_module("bridge");
	mutex_lock(&br_ioctl_mutex);
	if (br_ioctl_hook)
		err = br_ioctl_hook(net, br, cmd, ifr, uarg);
	mutex_unlock(&br_ioctl_mutex);
	return err;
}

void vlan_ioctl_set(int (*hook)(struct net_namespace *net, void __user *arg))
{
	mutex_lock(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
	mutex_unlock(&vlan_ioctl_mutex);
}

int get_user_ifreq(struct ifreq *ifr, void __user **ifrdata, void __user *arg)
{
	if (copy_from_user(ifr, arg, sizeof(*ifr)))
		return -EFAULT;
	// The data pointer inside the request is itself a user address. It is handed out separately so
	// that the device layer gets it marked as such.
	if (ifrdata)
		*ifrdata = ifr->ifr_data;
	return 0;
}

int put_user_ifreq(struct ifreq *ifr, void __user *arg)
{
	return copy_to_user(arg, ifr, sizeof(*ifr)) ? -EFAULT : 0;
}

// Interface commands go to the device layer with the request copied in and, when it asks, back out.
static long sock_do_dev_ioctl(struct net_namespace *net, unsigned int cmd, void __user *argp)
{
	struct ifreq ifr;
	void __user *data;
	bool need_copyout = false;
	int err;

	if (get_user_ifreq(&ifr, &data, argp))
		return -EFAULT;
	err = dev_ioctl(net, cmd, &ifr, data, &need_copyout);
	// The request is copied back only when the command succeeded and dev_ioctl set need_copyout; a
	// failed command leaves the user's copy as it was.
	if (!err && need_copyout && put_user_ifreq(&ifr, argp))
		return -EFAULT;
	return err;
}

static long sock_do_ioctl(struct net_namespace *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	// The family is asked first, and -ENOIOCTLCMD is its way of saying that the command is not its
	// own. Any other result, success or error, is final.
	int err = ops->ioctl ? ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;

	if (err != -ENOIOCTLCMD)
		return err;
	// The second-lowest byte of a command names its group: 0x8915 gives 0x89. Commands outside the
	// socket group are not for network devices and end in -ENOTTY.
	if (((cmd >> 8) & 0xff) != SOCK_IOC_TYPE)
		return -ENOTTY;
	return sock_do_dev_ioctl(net, cmd, (void __user *)arg);
}

static struct namespace_common *sock_get_net_ns(struct namespace_common *ns) { return get_net_ns(ns); }

static long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct sock *sk = sock->sk;
	// The socket's own namespace decides which devices a command reaches, even if the calling task
	// has since moved to another. The task's namespace is used only when there is no sock.
	struct net_namespace *net = sk ? sock_net(sk) : current->nsproxy->net_ns;
	void __user *argp = (void __user *)arg;
	const struct proto_ops *ops;
	int pid;

	// Device-private commands go straight to the device layer, without the family being asked.
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST)
		return sock_do_dev_ioctl(net, cmd, argp);

	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP:
		if (copy_from_user(&pid, argp, sizeof(pid)))
			return -EFAULT;
		// The owner set here is the one that kill_fasync signals when sock_wake_async runs.
		return f_setown(file, pid, 1);
	case FIOGETOWN:
	case SIOCGPGRP:
		pid = f_getown(file);
		return copy_to_user(argp, &pid, sizeof(pid)) ? -EFAULT : 0;
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		return bridge_ioctl_call(net, nullptr, cmd, nullptr, argp);
	case SIOCGIFVLAN:
	case SIOCSIFVLAN: {
		long err = -ENOPKG;

		// Same pattern as bridge_ioctl_call: an unlocked hint, module loading outside the mutex,
		// then a second check under it.
		if (!vlan_ioctl_hook)
			request_module("8021q");
		mutex_lock(&vlan_ioctl_mutex);
		if (vlan_ioctl_hook)
			err = vlan_ioctl_hook(net, argp);
		mutex_unlock(&vlan_ioctl_mutex);
		return err;
	}
	case SIOCGSKNS:
		// The capability is required in the user namespace that owns the network namespace, so
		// privilege in an unrelated user namespace is not enough to get a descriptor for this one.
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return open_related_ns(&net->ns, sock_get_net_ns);
	case SIOCGSTAMP_OLD:
	case SIOCGSTAMPNS_OLD:
		ops = READ_ONCE(sock->ops);
		if (!ops->gettstamp)
			return -ENOIOCTLCMD;
		// The first flag tells the SIOCGSTAMP form from the SIOCGSTAMPNS form, the second marks
		// the old layouts. The _NEW cases below differ only in passing false for it.
		return ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_OLD, true);
	case SIOCGSTAMP_NEW:
	case SIOCGSTAMPNS_NEW:
		ops = READ_ONCE(sock->ops);
		if (!ops->gettstamp)
			return -ENOIOCTLCMD;
		return ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_NEW, false);
	case SIOCGIFCONF:
		return dev_ifconf(net, (struct ifconf __user *)argp);
	default:
		return sock_do_ioctl(net, sock, cmd, arg);
	}
}

// For protocol commands whose argument is both read and written. The caller supplies karg with
// room for size bytes. The result is copied out only if the handler returns 0; any other value is
// passed back as it is, with user memory untouched.
int sock_ioctl_inout(struct sock *sk, unsigned int cmd, void __user *arg, void *karg, size_t size)
{
	int ret;

	if (copy_from_user(karg, arg, size))
		return -EFAULT;
	ret = sk->skc_prot->ioctl(sk, (int)cmd, (int *)karg);
	if (ret)
		return ret;
	return copy_to_user(arg, karg, size) ? -EFAULT : 0;
}

// Offers a command to the multicast routing handlers before the protocol. From them, zero or a
// negative value means handled, with success or an error; a positive value means the command is
// not theirs and the next handler is tried.
int sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	int karg = 0, ret;

	// Multicast routing's counter records are larger than an int: its handler copies them.
	ret = ipmr_sock_ioctl(sk, cmd, arg);
	if (ret <= 0)
		return ret;
	ret = ip6mr_sock_ioctl(sk, cmd, arg);
	if (ret <= 0)
		return ret;
	// What remains is treated as a command that yields a single int, which is copied to the user
	// only on success.
	ret = sk->skc_prot->ioctl(sk, (int)cmd, &karg);
	if (ret)
		return ret;
	return copy_to_user(arg, &karg, sizeof(karg)) ? -EFAULT : 0;
}

/* ---- In-kernel socket calls ---- */

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	struct sockaddr_storage address;

	// The family may rewrite the address; the caller's stays as it was.
	if (addrlen < 0 || (size_t)addrlen > sizeof(address))
		return -EINVAL;
	// The length was checked against the buffer above, so the copy fits. The family gets the true
	// length and must not read beyond it, as the rest of the buffer is uninitialised.
	memcpy(&address, addr, (size_t)addrlen);
	return READ_ONCE(sock->ops)->bind(sock, (struct sockaddr *)&address, addrlen);
}

// Like kernel_bind, it hands the family a private copy of the address. The flags go to the
// family's connect unchanged.
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	struct sockaddr_storage address;

	if (addrlen < 0 || (size_t)addrlen > sizeof(address))
		return -EINVAL;
	memcpy(&address, addr, (size_t)addrlen);
	return READ_ONCE(sock->ops)->connect(sock, (struct sockaddr *)&address, addrlen, flags);
}

int kernel_listen(struct socket *sock, int backlog) { return READ_ONCE(sock->ops)->listen(sock, backlog); }

// Accepts a connection without making a file. On success the caller owns *newsock and ends it with
// sock_release; on failure *newsock is null.
int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	int err = sock_create_lite(sk->skc_family, sk->sk_type, sk->sk_protocol, newsock);

	if (err < 0)
		return err;
	err = ops->accept(sock, *newsock, flags, true);
	if (err < 0) {
		// The new socket has no operations recorded yet, so this release only frees it and puts no
		// module reference.
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	(*newsock)->ops = ops;
	// Balances the module_put in __sock_release. The listener already pins the same module, so
	// taking another reference needs no check for unloading.
	__module_get(ops->owner);
	return err;
}

int kernel_getsockname(struct socket *sock, struct sockaddr *addr)
{
	// The last argument selects the side, 0 for the local address and 1 for the peer. As
	// sockcall_getname shows, a non-negative result is the address length.
	return READ_ONCE(sock->ops)->getname(sock, addr, 0);
}

int kernel_getpeername(struct socket *sock, struct sockaddr *addr)
{
	return READ_ONCE(sock->ops)->getname(sock, addr, 1);
}

int kernel_sock_shutdown(struct socket *sock, int how) { return READ_ONCE(sock->ops)->shutdown(sock, how); }

int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addrlen)
{
	struct proto *prot = READ_ONCE(sk->skc_prot);

	if (!prot->bind_add)
		return -EOPNOTSUPP;
	return prot->bind_add(sk, addr, addrlen);
}

// The IP families add their option lengths once their socks carry options.
u32 kernel_sock_ip_overhead(struct sock *sk)
{
	if (!sk)
		return 0;
	switch (sk->skc_family) {
	// These are the fixed header lengths of IPv4 and IPv6 in bytes, without options or extension
	// headers. A null sock or any other family counts as no overhead.
	case AF_INET:
		return 20;
	case AF_INET6:
		return 40;
	default:
		return 0;
	}
}

/* ---- Stubs for unsupported operations ---- */

int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int, bool) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
// Doubles as the fallback of kernel_sendmsg_locked, so it has to work without looking at its
// arguments.
int sock_no_sendmsg_locked(struct sock *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
// The one stub with a different code: -ENODEV is what mmap reports for a file that cannot be
// mapped.
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }

void socket_seq_show(struct seq_file *seq)
{
	// Shown by /proc/net/sockstat, a single-show file: its private data is the namespace itself.
	struct net_namespace *net = (struct net_namespace *)seq->private_;

	seq_printf(seq, "sockets: used %d\n", sock_inuse_get(net));
}

/* ---- Start-up ---- */

int sock_fs_init(void)
{
	int err;

	// The cache comes first because mounting sockfs needs inodes from it. Without the cache
	// nothing below can work, so a failure here stops the system.
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_and_inode), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD |
						      SLAB_ACCOUNT,
					      sock_inode_init_once);
	BUG_ON(!sock_inode_cachep);

	err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		// Start-up goes on without sockets.
		err = (int)PTR_ERR(sock_mnt);
		// sock_alloc tests for null, not for an error pointer, so the failed mount must not stay
		// in the variable. Creating a socket then fails with -ENFILE.
		sock_mnt = nullptr;
		unregister_filesystem(&sock_fs_type);
		return err;
	}
	ptp_classifier_init();
	return 0;
}

static int sock_init(void)
{
	// The sysctl tree comes first because later steps hang entries in it. An error here or in
	// sock_fs_init ends the sequence, and the steps after it do not run.
	int err = net_sysctl_init();

	if (err)
		return err;
	skb_init();
	err = sock_fs_init();
	if (err)
		return err;
	// Netfilter's files need the sysctl tree; a failed start-up has undone
	// itself, and sockets work without hook points.
	(void)netfilter_init();
	return 0;
}
// Placed at the core level so that sockfs is ready before the protocol families, which start at
// later levels, create sockets of their own.
core_initcall(sock_init);

/* ---- The socket system calls ---------------------------------------------------------------- */

#include <zelvo/syscalls.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/index_clamp.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uio.h>
#include <arch/ptrace.h>
#include <uapi/socket.h>

// Flags only the kernel sets on a send (page splicing, no policy, decrypted data).
#define MSG_USER_SEND_MASK 0xF7EEFFFFu
// Caps both the number of buffers in one message and the number of messages in one sendmmsg call.
// Too many buffers are an error, too many messages are quietly cut to the limit.
#define MSG_VECTOR_MAX 1024
// Control data up to this many bytes is held on the stack by sendmsg_common; anything longer is
// allocated and charged to the sock.
#define SENDMSG_STACK_CONTROL 32

// The cheaper lookup for calls that finish with the socket before returning: fdget may avoid
// taking a reference, and *fput_needed records whether it took one. The caller must hand that
// value to fput_light with sock->file once done. On failure nothing is held, *err is set and
// *fput_needed is left unset.
static struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	struct fd f = fdget((unsigned int)fd);
	*err = -EBADF;
	if (fd_empty(f))
		return nullptr;
	struct socket *sock = sock_from_file(fd_file(f));
	if (!sock) {
		*err = -ENOTSOCK;
		fdput(f);
		return nullptr;
	}
	*fput_needed = (int)(f.word & FDPUT_FPUT);
	return sock;
}

static void fput_light(struct file *file, int fput_needed)
{
	if (fput_needed)
		fput(file);
}

int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr)
{
	// The bound also protects the callers' stack buffers. A length of zero succeeds without
	// touching kaddr or reading uaddr.
	if (ulen < 0 || ulen > (int)sizeof(*kaddr))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
		return -EFAULT;
	return 0;
}

// Copies out an address of klen bytes, cut to the room the user gave. With klen 16 and a user
// length of 8, eight bytes are copied and 16 is written back, so the caller can tell that it was
// cut.
int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen)
{
	int len;

	BUG_ON(klen > (int)sizeof(*kaddr));
	if (copy_from_user(&len, ulen, sizeof(len)))
		return -EFAULT;
	if (len > klen)
		len = klen;
	// Checked after the cut: a negative length is below klen, passes that test unchanged, and is
	// caught here before it could turn into a huge unsigned count.
	if (len < 0)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
		return -EFAULT;
	// The caller learns the whole length, even when its buffer held less.
	if (copy_to_user(ulen, &klen, sizeof(klen)))
		return -EFAULT;
	return 0;
}

// Reads a user message header for either direction, chosen by save_addr. Senders pass null, and
// the address is copied into the buffer kmsg->msg_name already points to. Receivers pass a
// pointer, which gets the user's address buffer for use after the receive. On success *iov is for
// the caller to kfree.
int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msg_header __user *umsg, struct sockaddr __user **save_addr,
			  struct iovec **iov)
{
	struct user_msg_header msg;

	if (copy_from_user(&msg, umsg, sizeof(msg)))
		return -EFAULT;
	kmsg->msg_control_is_user = true;
	kmsg->msg_get_inq = false;
	kmsg->msg_control_user = msg.msg_control;
	kmsg->msg_controllen = msg.msg_controllen;
	kmsg->msg_flags = msg.msg_flags;
	// A length without a name is ignored. A negative length is an error, while one that is too
	// long is cut to the buffer, so the copy below cannot overrun it.
	kmsg->msg_namelen = msg.msg_name ? msg.msg_namelen : 0;
	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);
	if (save_addr)
		*save_addr = (struct sockaddr __user *)msg.msg_name;
	if (msg.msg_name && kmsg->msg_namelen) {
		if (!save_addr) {
			int err = move_addr_to_kernel(msg.msg_name, kmsg->msg_namelen,
						      (struct sockaddr_storage *)kmsg->msg_name);
			if (err < 0)
				return err;
		}
	} else {
		// No usable name: the family sees a null pointer rather than an empty buffer. recvmsg_one
		// sets the pointer again afterwards for this reason.
		kmsg->msg_name = nullptr;
		kmsg->msg_namelen = 0;
	}
	if (msg.msg_iovlen > MSG_VECTOR_MAX)
		return -EMSGSIZE;
	kmsg->msg_iocb = nullptr;
	kmsg->msg_ubuf = nullptr;
	ssize_t err = import_iovec(save_addr ? ITER_DEST : ITER_SOURCE, msg.msg_iov, msg.msg_iovlen, UIO_FASTIOV, iov,
				   &kmsg->msg_iter);
	return err < 0 ? (int)err : 0;
}

int sockcall_socket(int family, int type, int protocol)
{
	protocol = sock_create_protocol_hook(family, type, protocol);
	// The bits above the type mask carry creation flags. Unknown ones are refused, so they can be
	// given a meaning later without changing what existing programs get.
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	struct socket *sock;
	int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock);
	if (err < 0)
		return err;
	// The SOCK_ flags are used directly as O_ flags here and in sock_alloc_file, which works only
	// while the two pairs have equal values.
	int fd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
	if (fd < 0) {
		sock_release(sock);
		return fd;
	}
	struct file *file = sock_alloc_file(sock, flags, nullptr);
	if (IS_ERR(file)) {
		// The socket is not released here, because sock_alloc_file has already done so.
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	// Last, because from this moment other threads can use or close the descriptor; nothing that
	// could fail may follow.
	fd_install((unsigned int)fd, file);
	return fd;
}

int sockcall_socketpair(int family, int type, int protocol, int __user *usockvec)
{
	struct socket *sock1 = nullptr, *sock2 = nullptr;
	struct file *file1, *file2;
	int fd1, fd2, err;
	int flags = type & ~SOCK_TYPE_MASK;

	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	fd1 = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
	if (fd1 < 0)
		return fd1;
	fd2 = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
	if (fd2 < 0) {
		put_unused_fd((unsigned int)fd1);
		return fd2;
	}
	int fds[2] = {fd1, fd2};
	err = -EFAULT;
	// The numbers are written out before any socket exists, so a bad pointer is found while there
	// is little to undo. After a later failure the user's array may hold two numbers that were
	// never opened, and only the return value counts.
	if (copy_to_user(usockvec, fds, sizeof(fds)))
		goto out;
	err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		goto out;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0)
		goto out_release1;
	// Both sockets come from the same family and type, so either one's operations can join them.
	err = READ_ONCE(sock1->ops)->socketpair(sock1, sock2);
	if (err < 0)
		goto out_release2;
	file1 = sock_alloc_file(sock1, flags, nullptr);
	if (IS_ERR(file1)) {
		err = (int)PTR_ERR(file1);
		goto out_release2;
	}
	file2 = sock_alloc_file(sock2, flags, nullptr);
	if (IS_ERR(file2)) {
		// The failed file released the second socket; the first goes with its file.
		err = (int)PTR_ERR(file2);
		fput(file1);
		goto out;
	}
	// Both files exist by now, so neither descriptor becomes visible unless the whole pair
	// succeeded.
	fd_install((unsigned int)fd1, file1);
	fd_install((unsigned int)fd2, file2);
	return 0;

out_release2:
	sock_release(sock2);
out_release1:
	sock_release(sock1);
out:
	put_unused_fd((unsigned int)fd2);
	put_unused_fd((unsigned int)fd1);
	return err;
}

int sockcall_bind(int fd, struct sockaddr __user *umyaddr, int addrlen)
{
	struct sockaddr_storage address;
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = move_addr_to_kernel(umyaddr, addrlen, &address);
	if (!err)
		err = READ_ONCE(sock->ops)->bind(sock, (struct sockaddr *)&address, addrlen);
	fput_light(sock->file, fput_needed);
	return err;
}

int sockcall_listen(int fd, int backlog)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// Unsigned, so a negative backlog asks for the limit.
	unsigned int limit = (unsigned int)READ_ONCE(sock_net(sock->sk)->core_settings.somaxconn);
	// For a limit of 4096, a backlog of -1 becomes 4294967295 in the comparison and is cut to
	// 4096, while 5 is passed on as it is.
	if ((unsigned int)backlog > limit)
		backlog = (int)limit;
	err = READ_ONCE(sock->ops)->listen(sock, backlog);
	fput_light(sock->file, fput_needed);
	return err;
}

// Does the accept for a descriptor number already reserved by the caller, who gives it back on
// error. The file is made before waiting for a connection, so running out of memory cannot lose a
// connection already taken off the queue.
static int sockcall_do_accept(struct socket *sock, int newfd, struct sockaddr __user *upeer,
			      int __user *upeer_len, int flags)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	struct sockaddr_storage address;

	struct socket *newsock = sock_alloc();
	if (!newsock)
		return -ENFILE;
	newsock->type = sock->type;
	// The operations and their module reference are set before the file is made, so if that fails,
	// the release inside sock_alloc_file finds both and balances them.
	newsock->ops = ops;
	__module_get(ops->owner);
	// The new file is non-blocking only when accept4 asked; the listener's flags are not inherited.
	struct file *newfile = sock_alloc_file(newsock, flags, sock->sk->skc_prot->name);
	if (IS_ERR(newfile))
		return (int)PTR_ERR(newfile);
	// The listener's own flags are passed here: they decide whether this call waits, separately
	// from the mode of the new file.
	int err = ops->accept(sock, newsock, (int)sock->file->f_flags, false);
	if (err < 0)
		goto out_fput;
	if (upeer) {
		int len = ops->getname(newsock, (struct sockaddr *)&address, 2);
		if (len < 0) {
			// The peer's address can no longer be had, which is reported as a connection that went
			// away before it was accepted.
			err = -ECONNABORTED;
			goto out_fput;
		}
		err = move_addr_to_user(&address, len, upeer, upeer_len);
		if (err < 0)
			goto out_fput;
	}
	fd_install((unsigned int)newfd, newfile);
	return newfd;
out_fput:
	// Closing the file also releases the new socket with whatever connection it had received,
	// including when only copying the address out failed.
	fput(newfile);
	return err;
}

int sockcall_accept4(int fd, struct sockaddr __user *upeer, int __user *upeer_len, int flags)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	int err = -EINVAL;
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		goto out;
	{
		struct socket *sock = sock_from_file(fd_file(f));
		err = -ENOTSOCK;
		if (!sock)
			goto out;
		int newfd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
		err = newfd;
		if (newfd < 0)
			goto out;
		err = sockcall_do_accept(sock, newfd, upeer, upeer_len, flags);
		// The number was only reserved and never installed, so it is returned rather than closed.
		if (err < 0)
			put_unused_fd((unsigned int)newfd);
	}
out:
	fdput(f);
	return err;
}

int sockcall_connect(int fd, struct sockaddr __user *uservaddr, int addrlen)
{
	struct sockaddr_storage address;
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	// The address is read before the file's type is checked, so a bad pointer on a descriptor that
	// is not a socket gives -EFAULT, not -ENOTSOCK.
	int err = move_addr_to_kernel(uservaddr, addrlen, &address);
	if (!err) {
		struct socket *sock = sock_from_file(fd_file(f));
		err = -ENOTSOCK;
		if (sock)
			err = READ_ONCE(sock->ops)->connect(sock, (struct sockaddr *)&address, addrlen,
							    (int)fd_file(f)->f_flags);
	}
	fdput(f);
	return err;
}

static int sockcall_getname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len, int peer)
{
	struct sockaddr_storage address;
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = READ_ONCE(sock->ops)->getname(sock, (struct sockaddr *)&address, peer);
	// A non-negative result is the address length and becomes the size to copy out; the final
	// result is then 0 or an error.
	if (err >= 0)
		err = move_addr_to_user(&address, err, usockaddr, usockaddr_len);
	fput_light(sock->file, fput_needed);
	return err;
}

int sockcall_getsockname(int fd, struct sockaddr __user *a, int __user *l) { return sockcall_getname(fd, a, l, 0); }
int sockcall_getpeername(int fd, struct sockaddr __user *a, int __user *l) { return sockcall_getname(fd, a, l, 1); }

int sockcall_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		    int addr_len)
{
	struct sockaddr_storage address;
	struct msghdr msg = {};
	int err, fput_needed;

	err = import_ubuf(ITER_SOURCE, buff, len, &msg.msg_iter);
	if (err)
		return err;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	if (addr) {
		err = move_addr_to_kernel(addr, addr_len, &address);
		if (err < 0)
			goto out;
		msg.msg_name = &address;
		msg.msg_namelen = addr_len;
	}
	// The mask clears bits 16, 20 and 27, together 0x08110000, so a caller cannot pass in flags
	// that the kernel reserves for itself. MSG_DONTWAIT is added afterwards.
	flags &= MSG_USER_SEND_MASK;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg.msg_flags = flags;
	err = sock_sendmsg(sock, &msg);
out:
	fput_light(sock->file, fput_needed);
	return err;
}

int sockcall_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
		      int __user *addr_len)
{
	struct sockaddr_storage address;
	struct msghdr msg = {};
	int err, fput_needed;

	err = import_ubuf(ITER_DEST, ubuf, size, &msg.msg_iter);
	if (err)
		return err;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// The family fills in an address only if there is a place for it. msg_namelen starts at zero,
	// so a family that supplies none makes the user see a length of 0.
	if (addr)
		msg.msg_name = &address;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(sock, &msg, (int)flags);
	if (err >= 0 && addr) {
		int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
		if (err2 < 0)
			err = err2;
	}
	fput_light(sock->file, fput_needed);
	return err;
}

int sockcall_shutdown(int fd, int how)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = READ_ONCE(sock->ops)->shutdown(sock, how);
	fput_light(sock->file, fput_needed);
	return err;
}

int sock_setsockopt(struct socket *sock, int level, int optname, struct sockopt_ptr optval, unsigned int optlen)
{
	return sk_setsockopt(sock->sk, level, optname, optval, optlen);
}

// Sets an option after the control group's filters have had their say. A filter may refuse with an
// error, settle the call itself with a positive result that is turned into 0, or let it go on with
// changed level, name, length or value.
int do_sock_setsockopt(struct socket *sock, int level, int optname, struct sockopt_ptr optval, int optlen)
{
	char *kernel_optval = nullptr;
	int err;

	if (optlen < 0)
		return -EINVAL;
	if (cgroup_bpf_enabled(cg_setsockopt)) {
		err = __cgroup_bpf_run_filter_setsockopt(sock->sk, &level, &optname, optval, &optlen,
							 &kernel_optval);
		if (err < 0)
			goto out;
		if (err > 0) {
			err = 0;
			goto out;
		}
		if (kernel_optval)
			optval = KERNEL_SOCKOPT(kernel_optval);
	}
	// Generic options are handled in common code unless the socket is marked as handling that
	// level itself. The test comes after the filters, since they may have changed the level.
	if (level == SOL_SOCKET && !test_bit(SOCK_CUSTOM_SOCKOPT, &sock->flags))
		err = sock_setsockopt(sock, level, optname, optval, (unsigned int)optlen);
	else if (!READ_ONCE(sock->ops)->setsockopt)
		err = -EOPNOTSUPP;
	else
		err = READ_ONCE(sock->ops)->setsockopt(sock, level, optname, optval.p, (unsigned int)optlen);
out:
	// Reached on each path past the length check, with null when no filter replaced the value;
	// kfree accepts null.
	kfree(kernel_optval);
	return err;
}

int do_sock_getsockopt(struct socket *sock, int level, int optname, struct sockopt_ptr optval,
		       struct sockopt_ptr optlen)
{
	int max_optlen = 0, err;

	// The user's buffer length is kept from before the call, because the handler overwrites it
	// with the length of the result while the filter below still needs the original.
	if (copy_from_sockopt(&max_optlen, optlen, sizeof(max_optlen)))
		return -EFAULT;
	if (level == SOL_SOCKET) {
		err = sk_getsockopt(sock->sk, level, optname, optval, optlen);
	} else if (!READ_ONCE(sock->ops)->getsockopt) {
		err = -EOPNOTSUPP;
	} else if (optval.kernel || optlen.kernel) {
		// The family method takes plain user pointers and has no means to be told that one is a
		// kernel address, so kernel buffers are refused.
		WARN_ONCE(1, "Invalid argument type");
		return -EOPNOTSUPP;
	} else {
		err = READ_ONCE(sock->ops)->getsockopt(sock, level, optname, (char __user *)optval.p,
						       (int __user *)optlen.p);
	}
	const struct proto *prot = sock->sk->skc_prot;
	// The filter runs after the handler and receives its result, errors included, so its return
	// value is what the caller sees. A protocol can exempt particular options through
	// bpf_bypass_getsockopt.
	if (cgroup_bpf_enabled(cg_getsockopt) && !(prot->bpf_bypass_getsockopt && prot->bpf_bypass_getsockopt(level, optname)))
		err = __cgroup_bpf_run_filter_getsockopt(sock->sk, level, optname, optval, optlen, max_optlen, err);
	return err;
}

int sockcall_setsockopt(int fd, int level, int optname, char __user *optval, int optlen)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = do_sock_setsockopt(sock, level, optname, USER_SOCKOPT(optval), optlen);
	fput_light(sock->file, fput_needed);
	return err;
}

int sockcall_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = do_sock_getsockopt(sock, level, optname, USER_SOCKOPT(optval), USER_SOCKOPT(optlen));
	fput_light(sock->file, fput_needed);
	return err;
}

// One send of sendmsg or of a sendmmsg entry, from the header already read.
static int sendmsg_common(struct socket *sock, struct msghdr *msg, unsigned int flags, unsigned int allowed)
{
	alignas(8) unsigned char ctl[SENDMSG_STACK_CONTROL];
	unsigned char *ctl_buf = ctl;
	int ctl_len = 0, err;

	// The length is an unsigned long in the header but an int from here on; without this check a
	// large value could turn negative.
	if (msg->msg_controllen > INT_MAX)
		return -ENOBUFS;
	// Flags in the header count only as far as allowed lets them: sendmsg passes 0 and ignores
	// them, sendmmsg passes MSG_EOR so that entries can mark record ends one by one.
	flags = (flags | (msg->msg_flags & allowed)) & MSG_USER_SEND_MASK;
	ctl_len = (int)msg->msg_controllen;
	if (ctl_len) {
		if (ctl_len > (int)sizeof(ctl)) {
			ctl_buf = (unsigned char *)sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL);
			if (!ctl_buf)
				return -ENOBUFS;
		}
		err = -EFAULT;
		if (copy_from_user(ctl_buf, msg->msg_control_user, (unsigned long)ctl_len))
			goto out_freectl;
		msg->msg_control = ctl_buf;
		// From here the control data is a kernel copy, so the family reads it directly and the
		// user cannot change it between check and use.
		msg->msg_control_is_user = false;
	}
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg->msg_flags = flags;
	err = sock_sendmsg(sock, msg);
	BUG_ON(err == -EIOCBQUEUED);
out_freectl:
	// The same length must be given back as was charged to the sock on allocation.
	if (ctl_buf != ctl)
		sock_kfree_s(sock->sk, ctl_buf, ctl_len);
	return err;
}

static int sendmsg_one(struct socket *sock, struct user_msg_header __user *umsg, unsigned int flags,
		       unsigned int allowed)
{
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct msghdr msg = {};
	msg.msg_name = &address;
	int err = copy_msghdr_from_user(&msg, umsg, nullptr, &iov);
	if (err < 0)
		return err;
	err = sendmsg_common(sock, &msg, flags, allowed);
	// iov began as the stack array, so this relies on import_iovec leaving it null when that array
	// was large enough, and pointing to an allocation otherwise.
	kfree(iov);
	return err;
}

int sockcall_sendmsg(int fd, struct user_msg_header __user *msg, unsigned int flags)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = sendmsg_one(sock, msg, flags, 0);
	fput_light(sock->file, fput_needed);
	return err;
}

// Sends entries one after another and returns how many went out. An error is reported only if the
// first entry fails; after that the count is returned, and the caller meets the error on retrying
// from that entry.
int sockcall_sendmmsg(int fd, struct user_mmsg_entry __user *mmsg, unsigned int vlen, unsigned int flags)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	if (vlen > MSG_VECTOR_MAX)
		vlen = MSG_VECTOR_MAX;
	unsigned int datagrams = 0;
	err = 0;
	while (datagrams < vlen) {
		struct user_mmsg_entry __user *entry = mmsg + datagrams;
		struct sockaddr_storage address;
		struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
		struct msghdr msg = {};
		msg.msg_name = &address;
		// MSG_BATCH tells the family that more follows at once. With three entries the first two
		// carry it and the last does not, so nothing is left waiting for more.
		unsigned int f = datagrams + 1 < vlen ? flags | MSG_BATCH : flags;
		err = copy_msghdr_from_user(&msg, &entry->msg_hdr, nullptr, &iov);
		if (err < 0)
			break;
		size_t want = iov_iter_count(&msg.msg_iter);
		err = sendmsg_common(sock, &msg, f, MSG_EOR);
		kfree(iov);
		if (err < 0)
			break;
		unsigned int sent = (unsigned int)err;
		if (copy_to_user(&entry->msg_len, &sent, sizeof(sent))) {
			err = -EFAULT;
			break;
		}
		datagrams++;
		// A short send means the socket took only part of the message. Going on would put the next
		// entry behind a gap, so the batch stops here with this entry counted.
		if ((size_t)sent < want)
			break;
		cond_resched();
	}
	fput_light(sock->file, fput_needed);
	if (datagrams)
		return (int)datagrams;
	return err;
}

// One receive of recvmsg or of a recvmmsg entry.
static int recvmsg_one(struct socket *sock, struct user_msg_header __user *umsg, unsigned int flags)
{
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct msghdr msg = {};
	struct sockaddr __user *uaddr = nullptr;

	msg.msg_name = &address;
	int err = copy_msghdr_from_user(&msg, umsg, &uaddr, &iov);
	if (err < 0)
		return err;
	// Receiving moves msg_control_user forward as control data is written, so the starting point
	// is kept to work out the length used.
	unsigned long cmsg_start = (unsigned long)msg.msg_control_user;
	msg.msg_name = &address;
	msg.msg_namelen = 0;
	// Only the close-on-exec request for passed descriptors goes in; the family adds its result
	// flags to this field, and they are copied out below.
	msg.msg_flags = flags & MSG_CMSG_CLOEXEC;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(sock, &msg, (int)flags);
	if (err < 0)
		goto out;
	{
		int len = err;
		if (uaddr) {
			// The true address length goes into the header's own msg_namelen field, which also
			// supplied the room available.
			err = move_addr_to_user(&address, msg.msg_namelen, uaddr, &umsg->msg_namelen);
			if (err < 0)
				goto out;
		}
		// If the buffer began at 0x1000 and the pointer now stands at 0x1018, 24 bytes were used,
		// and that is written back as the control length.
		unsigned int ctl_used = (unsigned int)((unsigned long)msg.msg_control_user - cmsg_start);
		err = -EFAULT;
		if (copy_to_user(&umsg->msg_flags, &msg.msg_flags, sizeof(msg.msg_flags)) ||
		    copy_to_user(&umsg->msg_controllen, &ctl_used, sizeof(ctl_used)))
			goto out;
		err = len;
	}
out:
	kfree(iov);
	return err;
}

int sockcall_recvmsg(int fd, struct user_msg_header __user *msg, unsigned int flags)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = recvmsg_one(sock, msg, flags);
	fput_light(sock->file, fput_needed);
	return err;
}

// Receives up to vlen messages. The timeout is looked at only after a message has arrived, so it
// does not cut short a wait for one; on return *timeout holds the time that was left.
int do_recvmmsg(int fd, struct user_mmsg_entry __user *mmsg, unsigned int vlen, unsigned int flags,
		struct timespec64 *timeout)
{
	int err, fput_needed;
	struct timespec64 end_time = {};

	if (timeout) {
		if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		struct timespec64 now;
		ktime_get_ts64(&now);
		// The limit is kept as a point in time, so the time spent on each message counts against
		// the whole batch.
		end_time = timespec64_add(now, *timeout);
	}
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	if (!(flags & MSG_ERRQUEUE)) {
		// An error already pending on the sock is reported before anything is received. Readers of
		// the error queue skip this, as they came to collect errors.
		err = sock_error(sock->sk);
		if (err) {
			fput_light(sock->file, fput_needed);
			return err;
		}
	}
	unsigned int datagrams = 0;
	err = 0;
	while (datagrams < vlen) {
		struct user_mmsg_entry __user *entry = mmsg + datagrams;
		// MSG_WAITFORONE is this loop's own flag and is kept from the family. Once one message is
		// in, it becomes MSG_DONTWAIT for the rest.
		err = recvmsg_one(sock, &entry->msg_hdr, flags & ~MSG_WAITFORONE);
		if (err < 0)
			break;
		unsigned int got = (unsigned int)err;
		if (copy_to_user(&entry->msg_len, &got, sizeof(got))) {
			err = -EFAULT;
			break;
		}
		err = 0;
		datagrams++;
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;
		if (timeout) {
			struct timespec64 now;
			ktime_get_ts64(&now);
			*timeout = timespec64_sub(end_time, now);
			// With a timeout of 2 s, a message after 1.5 s leaves 0.5 s and the loop goes on. One
			// at 2.2 s makes the difference negative, which is stored as zero and ends the batch
			// with that message counted.
			if (timeout->tv_sec < 0) {
				timeout->tv_sec = timeout->tv_nsec = 0;
				break;
			}
			if (timeout->tv_sec == 0 && timeout->tv_nsec == 0)
				break;
		}
		unsigned int entry_flags;
		// recvmsg_one has just written the result flags to this header, and they are read back
		// from there. Out-of-band data ends the batch so that the caller can deal with it
		// promptly.
		if (copy_from_user(&entry_flags, &entry->msg_hdr.msg_flags, sizeof(entry_flags)) == 0 &&
		    (entry_flags & MSG_OOB))
			break;
		cond_resched();
	}
	// -EAGAIN is left out because it only means that the queue ran dry. Other errors are stored as
	// a positive number, the form sk_err uses.
	if (err && datagrams && err != -EAGAIN)
		// The next call, or SO_ERROR, reports what stopped this one.
		WRITE_ONCE(sock->sk->sk_err, -err);
	fput_light(sock->file, fput_needed);
	if (err == 0 || !datagrams)
		return datagrams ? (int)datagrams : err;
	return (int)datagrams;
}

// Converts the user's timeout in either layout around do_recvmmsg. The time left is written back
// only if something was received, so an error or an empty result leaves the user's value alone.
static int recvmmsg_entry(int fd, struct user_mmsg_entry __user *mmsg, unsigned int vlen, unsigned int flags,
			  void __user *utimeout, bool time32)
{
	struct timespec64 timeout;
	if (!utimeout)
		return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);
	if (time32 ? get_old_timespec32(&timeout, utimeout)
		   : get_timespec64(&timeout, (const struct __kernel_timespec __user *)utimeout))
		return -EFAULT;
	int datagrams = do_recvmmsg(fd, mmsg, vlen, flags, &timeout);
	if (datagrams > 0 && (time32 ? put_old_timespec32(&timeout, utimeout)
				     : put_timespec64(&timeout, (struct __kernel_timespec __user *)utimeout)))
		datagrams = -EFAULT;
	return datagrams;
}

// Bytes of arguments each multiplexed call takes from the user's array.
static constexpr unsigned char socketcall_args[21] = {0,  12, 12, 12, 8,  12, 12, 12, 16, 16, 16,
						      24, 24, 8,  20, 20, 12, 12, 16, 20, 16};

int sockcall_multiplex(int call, unsigned long __user *args)
{
	unsigned long a[6];

	// Zero is refused here too, so entry 0 of the size table only fills the place.
	if (call < 1 || call > 20)
		return -EINVAL;
	// The check above can be bypassed while the processor is still guessing its outcome; clamping
	// the index keeps such a speculative load within the 21 entries.
	call = (int)index_clamp_speculative((unsigned long)call, 21);
	unsigned int len = socketcall_args[call];
	// The sizes count 4-byte words, so the largest, 24, fills a[] exactly. Only the words a call
	// uses are read, and the rest of a[] stays uninitialised, so a case must not use more words
	// than its size covers.
	if (copy_from_user(a, args, len))
		return -EFAULT;
	// Can be taken for any call, because the smallest size for a valid number is 8 bytes, which
	// covers a[1].
	void __user *p1 = (void __user *)a[1];
	switch (call) {
	case 1:
		return sockcall_socket((int)a[0], (int)a[1], (int)a[2]);
	case 2:
		return sockcall_bind((int)a[0], (struct sockaddr __user *)p1, (int)a[2]);
	case 3:
		return sockcall_connect((int)a[0], (struct sockaddr __user *)p1, (int)a[2]);
	case 4:
		return sockcall_listen((int)a[0], (int)a[1]);
	case 5:
		// Plain accept is accept4 without flags, so the new socket is blocking and stays open
		// across exec.
		return sockcall_accept4((int)a[0], (struct sockaddr __user *)p1, (int __user *)a[2], 0);
	case 6:
		return sockcall_getsockname((int)a[0], (struct sockaddr __user *)p1, (int __user *)a[2]);
	case 7:
		return sockcall_getpeername((int)a[0], (struct sockaddr __user *)p1, (int __user *)a[2]);
	case 8:
		return sockcall_socketpair((int)a[0], (int)a[1], (int)a[2], (int __user *)a[3]);
	case 9:
		return sockcall_sendto((int)a[0], p1, a[2], (unsigned int)a[3], nullptr, 0);
	case 10:
		return sockcall_recvfrom((int)a[0], p1, a[2], (unsigned int)a[3], nullptr, nullptr);
	case 11:
		return sockcall_sendto((int)a[0], p1, a[2], (unsigned int)a[3], (struct sockaddr __user *)a[4],
				       (int)a[5]);
	case 12:
		return sockcall_recvfrom((int)a[0], p1, a[2], (unsigned int)a[3], (struct sockaddr __user *)a[4],
					 (int __user *)a[5]);
	case 13:
		return sockcall_shutdown((int)a[0], (int)a[1]);
	case 14:
		return sockcall_setsockopt((int)a[0], (int)a[1], (int)a[2], (char __user *)a[3], (int)a[4]);
	case 15:
		return sockcall_getsockopt((int)a[0], (int)a[1], (int)a[2], (char __user *)a[3], (int __user *)a[4]);
	case 16:
		return sockcall_sendmsg((int)a[0], (struct user_msg_header __user *)p1, (unsigned int)a[2]);
	case 17:
		return sockcall_recvmsg((int)a[0], (struct user_msg_header __user *)p1, (unsigned int)a[2]);
	case 18:
		return sockcall_accept4((int)a[0], (struct sockaddr __user *)p1, (int __user *)a[2], (int)a[3]);
	case 19:
		// This call number has always meant the 32-bit time layout; the 64-bit layout is reached
		// only through sys_recvmmsg_time64.
		return recvmmsg_entry((int)a[0], (struct user_mmsg_entry __user *)p1, (unsigned int)a[2],
				      (unsigned int)a[3], (void __user *)a[4], true);
	case 20:
		return sockcall_sendmmsg((int)a[0], (struct user_mmsg_entry __user *)p1, (unsigned int)a[2],
					 (unsigned int)a[3]);
	}
	return -EINVAL;
}

/* The entry routines: arguments in the saved argument words, first argument first. */
#define SOCK_ARG(n) (regs->gpr[3 + (n)])
// Arguments start in register 3, following the PowerPC convention: SOCK_PTR(4) reads gpr[7]. Six
// arguments, the most used here, end at gpr[8].
#define SOCK_PTR(n) ((void __user *)regs->gpr[3 + (n)])

long sys_socketcall(struct pt_regs *regs) { return sockcall_multiplex((int)SOCK_ARG(0), (unsigned long __user *)SOCK_PTR(1)); }
long sys_socket(struct pt_regs *regs) { return sockcall_socket((int)SOCK_ARG(0), (int)SOCK_ARG(1), (int)SOCK_ARG(2)); }
long sys_bind(struct pt_regs *regs)
{
	return sockcall_bind((int)SOCK_ARG(0), (struct sockaddr __user *)SOCK_PTR(1), (int)SOCK_ARG(2));
}
long sys_connect(struct pt_regs *regs)
{
	return sockcall_connect((int)SOCK_ARG(0), (struct sockaddr __user *)SOCK_PTR(1), (int)SOCK_ARG(2));
}
long sys_listen(struct pt_regs *regs) { return sockcall_listen((int)SOCK_ARG(0), (int)SOCK_ARG(1)); }
long sys_accept(struct pt_regs *regs)
{
	return sockcall_accept4((int)SOCK_ARG(0), (struct sockaddr __user *)SOCK_PTR(1), (int __user *)SOCK_PTR(2), 0);
}
long sys_getsockname(struct pt_regs *regs)
{
	return sockcall_getsockname((int)SOCK_ARG(0), (struct sockaddr __user *)SOCK_PTR(1), (int __user *)SOCK_PTR(2));
}
long sys_getpeername(struct pt_regs *regs)
{
	return sockcall_getpeername((int)SOCK_ARG(0), (struct sockaddr __user *)SOCK_PTR(1), (int __user *)SOCK_PTR(2));
}
long sys_socketpair(struct pt_regs *regs)
{
	return sockcall_socketpair((int)SOCK_ARG(0), (int)SOCK_ARG(1), (int)SOCK_ARG(2), (int __user *)SOCK_PTR(3));
}
// send is sendto without an address, and recv below is recvfrom without one, so both share the
// same checks and flag handling.
long sys_send(struct pt_regs *regs)
{
	return sockcall_sendto((int)SOCK_ARG(0), SOCK_PTR(1), SOCK_ARG(2), (unsigned int)SOCK_ARG(3), nullptr, 0);
}
long sys_sendto(struct pt_regs *regs)
{
	return sockcall_sendto((int)SOCK_ARG(0), SOCK_PTR(1), SOCK_ARG(2), (unsigned int)SOCK_ARG(3),
			       (struct sockaddr __user *)SOCK_PTR(4), (int)SOCK_ARG(5));
}
long sys_recv(struct pt_regs *regs)
{
	return sockcall_recvfrom((int)SOCK_ARG(0), SOCK_PTR(1), SOCK_ARG(2), (unsigned int)SOCK_ARG(3), nullptr,
				 nullptr);
}
long sys_recvfrom(struct pt_regs *regs)
{
	return sockcall_recvfrom((int)SOCK_ARG(0), SOCK_PTR(1), SOCK_ARG(2), (unsigned int)SOCK_ARG(3),
				 (struct sockaddr __user *)SOCK_PTR(4), (int __user *)SOCK_PTR(5));
}
long sys_shutdown(struct pt_regs *regs) { return sockcall_shutdown((int)SOCK_ARG(0), (int)SOCK_ARG(1)); }
long sys_setsockopt(struct pt_regs *regs)
{
	return sockcall_setsockopt((int)SOCK_ARG(0), (int)SOCK_ARG(1), (int)SOCK_ARG(2), (char __user *)SOCK_PTR(3),
				   (int)SOCK_ARG(4));
}
long sys_getsockopt(struct pt_regs *regs)
{
	return sockcall_getsockopt((int)SOCK_ARG(0), (int)SOCK_ARG(1), (int)SOCK_ARG(2), (char __user *)SOCK_PTR(3),
				   (int __user *)SOCK_PTR(4));
}
long sys_sendmsg(struct pt_regs *regs)
{
	return sockcall_sendmsg((int)SOCK_ARG(0), (struct user_msg_header __user *)SOCK_PTR(1), (unsigned int)SOCK_ARG(2));
}
long sys_recvmsg(struct pt_regs *regs)
{
	return sockcall_recvmsg((int)SOCK_ARG(0), (struct user_msg_header __user *)SOCK_PTR(1), (unsigned int)SOCK_ARG(2));
}
long sys_recvmmsg(struct pt_regs *regs)
{
	return recvmmsg_entry((int)SOCK_ARG(0), (struct user_mmsg_entry __user *)SOCK_PTR(1), (unsigned int)SOCK_ARG(2),
			      (unsigned int)SOCK_ARG(3), SOCK_PTR(4), true);
}
long sys_accept4(struct pt_regs *regs)
{
	return sockcall_accept4((int)SOCK_ARG(0), (struct sockaddr __user *)SOCK_PTR(1), (int __user *)SOCK_PTR(2),
				(int)SOCK_ARG(3));
}
long sys_sendmmsg(struct pt_regs *regs)
{
	return sockcall_sendmmsg((int)SOCK_ARG(0), (struct user_mmsg_entry __user *)SOCK_PTR(1),
				 (unsigned int)SOCK_ARG(2), (unsigned int)SOCK_ARG(3));
}
// Differs from sys_recvmmsg only in the last argument, which selects the 64-bit time layout for
// reading the timeout and writing it back.
long sys_recvmmsg_time64(struct pt_regs *regs)
{
	return recvmmsg_entry((int)SOCK_ARG(0), (struct user_mmsg_entry __user *)SOCK_PTR(1), (unsigned int)SOCK_ARG(2),
			      (unsigned int)SOCK_ARG(3), SOCK_PTR(4), false);
}
