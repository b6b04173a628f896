// POSIX message queues: named queues of prioritised messages, one "mqueue"
// file system per IPC namespace whose regular files are the queues, senders
// and receivers that sleep until an absolute deadline and are handed their
// message or slot directly, notification when a queue becomes non-empty,
// and the status line a queue file reads as.
#include <zelvo/ipc_namespace.h>
#include <zelvo/msg.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/hrtimer.h>
#include <zelvo/time.h>
#include <zelvo/ktime.h>
#include <zelvo/poll.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/timer.h>
#include <zelvo/rbtree.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/mqueue.h>
#include <zelvo/posix-timers.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>

// Builds each queue as an inode, so naming, permissions and lifetime come from the VFS while the
// message calls work on the mqueue_inode_info around it. A send hands its message to a sleeping
// receiver, files it in a priority tree, or sleeps when the queue is full; a receive takes the
// highest priority and refills the slot from a sleeping sender. The queue's own lock guards
// messages, waiters and notification, while mq_lock guards the namespace's queue count and the
// step from super block to namespace. init_mqueue_fs sets up the cache, limits, file system type
// and first mount in that order.
#define MQUEUE_MAGIC 0x19800202
#define DIRENT_SIZE 20
#define FILENT_SIZE 80
#define SEND 0
#define RECV 1
#define STATE_NONE 0
#define STATE_READY 1
#define MQ_PRIO_MAX 32768
#define HARD_MSGMAX 65536
#define HARD_MSGSIZEMAX 16777216
/* Bytes charged per message header and per priority node that may exist. */
#define MQ_CHARGE_PER_ENTRY 24

// One node stands for one priority that has messages waiting. Messages of equal priority share its
// list, oldest first, so the tree's size depends on distinct priorities and not on the number of
// messages.
struct posix_msg_tree_node {
	struct rb_node rb_node;
	struct list_head msg_list;
	int priority;
};

// Lives on the stack of the sleeping task, so nobody may touch it once state reads STATE_READY. A
// sender fills msg before it sleeps; a receiver finds msg filled in by the sender that wakes it.
struct ext_wait_queue {
	struct task_struct *task;
	struct list_head list;
	struct ipc_message *msg;
	int state;
};

struct mqueue_inode_info {
	spinlock_t lock;
	struct inode vfs_inode;
	struct wait_queue_head wait_q;
	struct rb_root msg_tree;
	// The node with the highest priority, or null for an empty tree. It saves a walk on each
	// receive and must be kept right by both insertion and erasure.
	struct rb_node *msg_tree_rightmost;
	// At most one spare node, kept so that an insertion under the spinlock seldom has to allocate.
	struct posix_msg_tree_node *node_cache;
	struct mq_attr attr;
	struct user_sigevent notify;
	// Non-null means a registration is in force, including one of type SIGEV_NONE. The pid
	// reference is held until remove_notification drops it.
	struct pid *notify_owner;
	// Set only for SIGEV_SIGNAL registrations and compared before the signal is sent.
	u64 notify_self_exec_id;
	struct user_namespace *notify_user_ns;
	// Remembers who was charged for the queue, so the same account is credited at eviction whoever
	// deletes it. Null means nothing was charged.
	struct ucounts *ucounts;
	struct sock *notify_sock;
	struct sk_buff *notify_cookie;
	// Indexed by SEND and RECV. Both lists are ordered so that the next task to serve is at the
	// tail.
	struct list_head e_wait_q[2];
	// Sum of the sizes of the stored messages, without any header overhead.
	unsigned long qsize;
};

// Carries the target namespace, with a reference, from context creation to the filling of the
// super block.
struct mqueue_fs_context {
	struct ipc_namespace *ipc_ns;
	bool newns;
};

DEFINE_SPINLOCK(mq_lock);
bool mq_warned_no_tree, mq_warned_empty_leaf;

static struct kmem_cache *mqueue_inode_cachep;
extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct file_operations mqueue_file_operations;
extern const struct super_operations mqueue_super_ops;
extern struct file_system_type mqueue_fs_type;

static struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
	return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

// The namespace of a queue file system, with a reference; null once it is going.
static struct ipc_namespace *__get_ns_from_inode(struct inode *inode)
{
	struct ipc_namespace *ns = (struct ipc_namespace *)inode->i_super->s_fs_info;
	// A count that has already reached zero must not be raised again, since the namespace is then
	// being torn down. The caller holds mq_lock, so the pointer is not cleared between the read
	// and the increment.
	if (ns && !atomic_inc_not_zero(&ns->ns.count))
		ns = nullptr;
	return ns;
}

static struct ipc_namespace *get_ns_from_inode(struct inode *inode)
{
	spin_lock(&mq_lock);
	struct ipc_namespace *ns = __get_ns_from_inode(inode);
	spin_unlock(&mq_lock);
	return ns;
}

/* The message tree */

static int msg_insert(struct ipc_message *msg, struct mqueue_inode_info *info)
{
	// Descends by priority to an existing node or to the empty link where a new one belongs. It
	// changes the counters only after a node is secured, so -ENOMEM leaves the queue as it was.
	// The caller holds the queue lock.
	struct rb_node **p = &info->msg_tree.node, *parent = nullptr;
	struct posix_msg_tree_node *leaf;
	bool rightmost = true;

	while (*p) {
		parent = *p;
		leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
		if (likely(leaf->priority == msg->type))
			goto insert_msg;
		if (msg->type < leaf->priority) {
			p = &(*p)->left;
			// One step to the left proves that a higher priority exists, so the new node cannot
			// become the rightmost.
			rightmost = false;
		} else {
			p = &(*p)->right;
		}
	}
	if (info->node_cache) {
		leaf = info->node_cache;
		info->node_cache = nullptr;
	} else {
		// Atomic because the caller holds a spinlock and may not sleep.
		leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*leaf), GFP_ATOMIC);
		if (!leaf)
			return -ENOMEM;
	}
	INIT_LIST_HEAD(&leaf->msg_list);
	leaf->priority = (int)msg->type;
	if (rightmost)
		info->msg_tree_rightmost = &leaf->rb_node;
	rb_link_node(&leaf->rb_node, parent, p);
	rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
	info->attr.mq_curmsgs++;
	info->qsize += msg->size;
	// Adding at the tail while msg_get takes from the head gives first in, first out within a
	// priority. Sending A at 5, B at 9 and C at 5 is received as B, A, C.
	list_add_tail(&msg->link, &leaf->msg_list);
	return 0;
}

static void msg_tree_erase(struct posix_msg_tree_node *leaf, struct mqueue_inode_info *info)
{
	struct rb_node *node = &leaf->rb_node;
	// The predecessor has to be found while the node is still linked. It is null when this was the
	// last node, which marks the tree as empty.
	if (info->msg_tree_rightmost == node)
		info->msg_tree_rightmost = rb_prev(node);
	rb_erase(node, &info->msg_tree);
	// The first node erased becomes the spare; later ones are freed while that spare remains
	// unused.
	if (info->node_cache)
		kfree(leaf);
	else
		info->node_cache = leaf;
}

static struct ipc_message *msg_get(struct mqueue_inode_info *info)
{
	// Takes the oldest message of the highest priority and erases its node once the list is empty.
	// It returns null for an empty queue, and the caller, who holds the lock, then owns the
	// message returned.
	for (;;) {
		struct rb_node *parent = info->msg_tree_rightmost;
		if (!parent) {
			if (info->attr.mq_curmsgs) {
				if (!mq_warned_no_tree) {
					mq_warned_no_tree = true;
					pr_warn("Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!\n");
				}
				// With no tree there is nothing to deliver, so the count is reset; otherwise
				// receivers would keep seeing a queue that claims to hold messages.
				info->attr.mq_curmsgs = 0;
			}
			return nullptr;
		}
		struct posix_msg_tree_node *leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
		if (unlikely(list_empty(&leaf->msg_list))) {
			if (!mq_warned_empty_leaf) {
				mq_warned_empty_leaf = true;
				pr_warn("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf delete!\n");
			}
			msg_tree_erase(leaf, info);
			// The erasure moved the rightmost pointer, so the search starts again from the new
			// highest priority.
			continue;
		}
		struct ipc_message *msg = list_first_entry(&leaf->msg_list, struct ipc_message, link);
		list_del(&msg->link);
		if (list_empty(&leaf->msg_list))
			msg_tree_erase(leaf, info);
		info->attr.mq_curmsgs--;
		info->qsize -= msg->size;
		return msg;
	}
}

/* Inodes */

static unsigned long mq_charge(const struct mq_attr *attr, bool *overflow)
{
	// Charges the worst case up front: all message bodies, a header for each, and one node for
	// each priority that could be in use, of which there are at most 32768. Ten messages of 8192
	// bytes cost 81920 + 240 + 240 = 82400. The sums are made in 64 bits so that a total beyond 32
	// bits is seen before it is narrowed.
	unsigned long long bytes = (unsigned long long)attr->mq_maxmsg * (unsigned long long)attr->mq_msgsize;
	unsigned long long hdrs = (unsigned long long)attr->mq_maxmsg * MQ_CHARGE_PER_ENTRY +
				  (unsigned long long)min(attr->mq_maxmsg, 32768) * MQ_CHARGE_PER_ENTRY;
	*overflow = bytes > 0xffffffffULL || bytes + hdrs > 0xffffffffULL;
	return (unsigned long)(bytes + hdrs);
}

// Makes either a queue or the root directory, chosen by the mode. On failure it returns an error
// pointer and disposes of the inode; the caller keeps responsibility for the namespace's queue
// count.
static struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ipc_ns, umode_t mode,
				      const struct mq_attr *attr)
{
	int ret = -ENOMEM;
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(ret);

	inode->i_number = get_next_ino();
	inode->i_mode = mode;
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	simple_inode_init_ts(inode);

	if (S_ISREG(mode)) {
		struct mqueue_inode_info *info = MQUEUE_I(inode);
		inode->i_fops = &mqueue_file_operations;
		inode->i_size = FILENT_SIZE;
		// These fields are set before any check can fail, because the iput on failure may run
		// mqueue_evict_inode, which takes the lock, empties the tree and looks at the notification
		// and ucounts.
		spin_lock_init(&info->lock);
		init_waitqueue_head(&info->wait_q);
		INIT_LIST_HEAD(&info->e_wait_q[SEND]);
		INIT_LIST_HEAD(&info->e_wait_q[RECV]);
		info->notify_owner = nullptr;
		info->notify_user_ns = nullptr;
		info->notify_sock = nullptr;
		info->notify_cookie = nullptr;
		info->qsize = 0;
		info->ucounts = nullptr;
		info->msg_tree = RB_ROOT;
		info->msg_tree_rightmost = nullptr;
		info->node_cache = nullptr;
		memset(&info->attr, 0, sizeof(info->attr));
		memset(&info->notify, 0, sizeof(info->notify));
		// Without attributes from the caller the defaults apply, but never above the current
		// maximum. With msg_max at 5 and msg_default at 10 the queue gets 5.
		info->attr.mq_maxmsg = (int)min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
		info->attr.mq_msgsize = (int)min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
		if (attr) {
			info->attr.mq_maxmsg = attr->mq_maxmsg;
			info->attr.mq_msgsize = attr->mq_msgsize;
		}
		ret = -EINVAL;
		if (info->attr.mq_maxmsg <= 0 || info->attr.mq_msgsize <= 0)
			goto out_inode;
		// A task with CAP_SYS_RESOURCE may exceed the namespace's limits but not the hard ones.
		// Even then 65536 messages of 16777216 bytes are refused below, as their product is 2^40
		// and overflows the charge.
		if (capable(CAP_SYS_RESOURCE)) {
			if (info->attr.mq_maxmsg > HARD_MSGMAX || info->attr.mq_msgsize > HARD_MSGSIZEMAX)
				goto out_inode;
		} else {
			if ((unsigned int)info->attr.mq_maxmsg > ipc_ns->mq_msg_max ||
			    (unsigned int)info->attr.mq_msgsize > ipc_ns->mq_msgsize_max)
				goto out_inode;
		}
		bool overflow;
		unsigned long mq_bytes = mq_charge(&info->attr, &overflow);
		ret = -EOVERFLOW;
		if (overflow)
			goto out_inode;
		struct ucounts *ucounts = ucounts_get(current_ucounts());
		spin_lock(&mq_lock);
		// The charge is added first and the resulting total compared with the limit, so a refusal
		// has to subtract it again.
		long msgqueue = ucounts_inc_rlimit(ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
		if (msgqueue == LONG_MAX || (unsigned long)msgqueue > rlimit(RLIMIT_MSGQUEUE)) {
			ucounts_dec_rlimit(ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
			spin_unlock(&mq_lock);
			ucounts_put(ucounts);
			ret = -EMFILE;
			goto out_inode;
		}
		spin_unlock(&mq_lock);
		// Stored only after the charge has succeeded. Every earlier failure leaves it null, and
		// eviction then neither credits bytes nor lowers the queue count, which mqueue_create_attr
		// does itself in that case.
		info->ucounts = ucounts;
	} else if (S_ISDIR(mode)) {
		// A directory also counts its own "." entry as a link.
		inc_nlink(inode);
		inode->i_size = 2 * DIRENT_SIZE;
		inode->i_op = &mqueue_dir_inode_operations;
		inode->i_fops = &simple_dir_operations;
	}
	return inode;

out_inode:
	iput(inode);
	return (struct inode *)ERR_PTR(ret);
}

static struct inode *mqueue_alloc_inode(struct super_block *sb)
{
	struct mqueue_inode_info *ei = (struct mqueue_inode_info *)kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

static void mqueue_free_inode(struct inode *inode) { kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode)); }

static void remove_notification(struct mqueue_inode_info *info);

static void mqueue_evict_inode(struct inode *inode)
{
	clear_inode(inode);
	if (S_ISDIR(inode->i_mode))
		return;

	// May be null when the namespace is already going; the queue's memory and its charge must
	// still be released then.
	struct ipc_namespace *ipc_ns = get_ns_from_inode(inode);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	LIST_HEAD(tmp_msg);
	struct ipc_message *msg, *nmsg;

	spin_lock(&info->lock);
	// Messages are only moved to a private list under the spinlock and are freed after it is
	// dropped, which keeps the locked section short.
	while ((msg = msg_get(info)) != nullptr)
		list_add_tail(&msg->link, &tmp_msg);
	kfree(info->node_cache);
	info->node_cache = nullptr;
	if (info->notify_owner) {
		// Gone with the queue: the cookie is released, not sent.
		if (info->notify.notify == SIGEV_THREAD) {
			nl_drop_attached(info->notify_sock, info->notify_cookie);
			// Stops remove_notification from sending the cookie that was just released.
			info->notify.notify = SIGEV_NONE;
		}
		remove_notification(info);
	}
	spin_unlock(&info->lock);

	list_for_each_entry_safe(msg, nmsg, &tmp_msg, link) {
		list_del(&msg->link);
		ipc_message_free(msg);
	}
	if (info->ucounts) {
		bool overflow;
		// The attributes do not change after creation, so this gives exactly the amount that was
		// charged.
		unsigned long mq_bytes = mq_charge(&info->attr, &overflow);
		spin_lock(&mq_lock);
		ucounts_dec_rlimit(info->ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
		// Counted only while the namespace is alive.
		if (ipc_ns)
			ipc_ns->mq_queues_count--;
		spin_unlock(&mq_lock);
		ucounts_put(info->ucounts);
		info->ucounts = nullptr;
	}
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
}

static int mqueue_create_attr(struct dentry *dentry, umode_t mode, void *arg)
{
	struct inode *dir = dentry->d_parent->d_inode;
	const struct mq_attr *attr = (const struct mq_attr *)arg;
	int error;

	// The slot is reserved under the lock before the inode is built, so parallel creators cannot
	// all pass the same limit check. If building fails, the slot is given back below.
	spin_lock(&mq_lock);
	struct ipc_namespace *ipc_ns = __get_ns_from_inode(dir);
	if (!ipc_ns) {
		spin_unlock(&mq_lock);
		return -EACCES;
	}
	if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
		spin_unlock(&mq_lock);
		put_ipc_ns(ipc_ns);
		return -ENOSPC;
	}
	ipc_ns->mq_queues_count++;
	spin_unlock(&mq_lock);

	struct inode *inode = mqueue_get_inode(dir->i_super, ipc_ns, mode, attr);
	if (IS_ERR(inode)) {
		error = (int)PTR_ERR(inode);
		spin_lock(&mq_lock);
		ipc_ns->mq_queues_count--;
		spin_unlock(&mq_lock);
		put_ipc_ns(ipc_ns);
		return error;
	}
	// The inode keeps no reference to the namespace; eviction looks it up again through the super
	// block.
	put_ipc_ns(ipc_ns);
	dir->i_size += DIRENT_SIZE;
	simple_inode_init_ts(dir);
	d_instantiate(dentry, inode);
	// The entry stays cached while the queue exists.
	dget(dentry);
	return 0;
}

static int mqueue_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return mqueue_create_attr(dentry, mode, nullptr);
}

static int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	simple_inode_init_ts(dir);
	dir->i_size -= DIRENT_SIZE;
	drop_nlink(inode);
	// Drops the extra reference taken at creation. Descriptors still open keep the inode, so the
	// queue goes on working without a name until the last one closes.
	dput(dentry);
	return 0;
}

/* The queue file */

static ssize_t mqueue_read_file(struct file *filp, char __user *u_data, size_t count, loff_t *off)
{
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	// The fields at their minimum widths, with labels and newline, take 60 characters, so the text
	// fits in 80 with room for wider values.
	char buffer[FILENT_SIZE];

	spin_lock(&info->lock);
	snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
		 info->notify_owner ? info->notify.notify : 0,
		 (info->notify_owner && info->notify.notify == SIGEV_SIGNAL) ? info->notify.signo : 0,
		 info->notify_owner ? pid_vnr(info->notify_owner) : 0);
	spin_unlock(&info->lock);
	buffer[sizeof(buffer) - 1] = '\0';

	ssize_t ret = simple_read_from_buffer(u_data, count, off, buffer, strlen(buffer));
	if (ret <= 0)
		return ret;
	// Reached only when bytes were copied; end of file and errors leave the times alone.
	simple_inode_init_ts(inode);
	return ret;
}

static int mqueue_flush_file(struct file *filp, fl_owner_t id)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));

	spin_lock(&info->lock);
	// Flush runs on each close of a descriptor, so the registered process loses its registration
	// by closing any descriptor of this queue, not just the one it registered with.
	if (task_tgid(current) == info->notify_owner)
		remove_notification(info);
	spin_unlock(&info->lock);
	return 0;
}

static __poll_t mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	__poll_t retval = 0;

	// Joining the wait queue before looking at the counts means that a change just after the check
	// still wakes the poller.
	poll_wait(filp, &info->wait_q, poll_tab);
	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs)
		retval = EPOLLIN | EPOLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		retval |= EPOLLOUT | EPOLLWRNORM;
	spin_unlock(&info->lock);
	return retval;
}

const struct file_operations mqueue_file_operations = {
	.llseek = default_llseek,
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

const struct inode_operations mqueue_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = mqueue_create,
	.unlink = mqueue_unlink,
};

/* Waiting and handing over */

static inline void wq_add(struct mqueue_inode_info *info, int sr, struct ext_wait_queue *ewp)
{
	struct ext_wait_queue *walk;
	// Keeps the smallest effective_prio at the tail. With 120, 110 in the list, a newcomer of 115
	// goes before 110, giving 120, 115, 110. An equal newcomer goes in front of its peers and so
	// is served after them.
	list_for_each_entry(walk, &info->e_wait_q[sr], list) {
		if (walk->task->effective_prio <= current->effective_prio) {
			list_add_tail(&ewp->list, &walk->list);
			return;
		}
	}
	list_add_tail(&ewp->list, &info->e_wait_q[sr]);
}

// Entered and left with the queue lock held, unless the waiter was made ready.
static int wq_sleep(struct mqueue_inode_info *info, int sr, ktime_t *timeout, struct ext_wait_queue *ewp)
{
	int retval;
	signed long time;

	wq_add(info, sr, ewp);
	for (;;) {
		// The state is set before the lock is released, so a wake-up arriving between the unlock
		// and the sleep makes the task runnable again and is not lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&info->lock);
		// The deadline is absolute, so going round the loop after a stray wake-up does not
		// lengthen the wait. A null timeout waits without limit.
		time = schedule_hrtimeout_range_clock(timeout, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME);
		// This path avoids the lock altogether. The barrier pairs with the release store in
		// mq_hand_over, so a receiver that sees STATE_READY also sees the message stored before
		// it.
		if (READ_ONCE(ewp->state) == STATE_READY) {
			// The waker removed us and set the state last.
			smp_rmb();
			retval = 0;
			goto out;
		}
		spin_lock(&info->lock);
		// A waker may have finished between the check above and taking the lock. The entry is then
		// already off the list, so the list_del below has to be skipped, and success wins over a
		// signal or timeout.
		if (READ_ONCE(ewp->state) == STATE_READY) {
			retval = 0;
			goto out_unlock;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (time == 0) {
			retval = -ETIMEDOUT;
			break;
		}
	}
	// Only a signal or a timeout leads here, with the entry still queued. It must be unlinked
	// under the lock before its stack frame disappears.
	list_del(&ewp->list);
out_unlock:
	spin_unlock(&info->lock);
out:
	return retval;
}

static struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
	// The tail is the next waiter to serve; a list head that points to itself means nobody waits.
	struct list_head *ptr = info->e_wait_q[sr].prev;
	if (ptr == &info->e_wait_q[sr])
		return nullptr;
	return list_entry(ptr, struct ext_wait_queue, list);
}

static void mq_hand_over(struct deferred_wake_list *wake, struct ext_wait_queue *receiver)
{
	// After the state is set the sleeper may return and even exit, so the task reference is taken
	// and the entry unlinked first. The wake list takes over that reference, and the caller runs
	// the list after unlocking.
	struct task_struct *task = get_task_struct(receiver->task);
	list_del(&receiver->list);
	smp_store_release(&receiver->state, STATE_READY);
	deferred_wake_list_add_ref(wake, task);
}

/* Notification */

static void set_cookie(struct sk_buff *skb, char code) { skb->data[NOTIFY_COOKIE_LEN - 1] = code; }

static void remove_notification(struct mqueue_inode_info *info)
{
	// Sending passes the cookie on, so it happens at most once. Callers that have sent or released
	// it already set the type to SIGEV_NONE first.
	if (info->notify_owner && info->notify.notify == SIGEV_THREAD) {
		set_cookie(info->notify_cookie, NOTIFY_REMOVED);
		netlink_sendskb(info->notify_sock, info->notify_cookie);
	}
	info->notify_sock = nullptr;
	info->notify_cookie = nullptr;
	put_pid(info->notify_owner);
	put_user_ns(info->notify_user_ns);
	info->notify_owner = nullptr;
	info->notify_user_ns = nullptr;
}

static void __do_notify(struct mqueue_inode_info *info)
{
	// A count of exactly 1 right after an insertion means the queue was empty before. A message
	// handed straight to a waiting receiver never gets here, so it does not use up the
	// registration.
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		if (info->notify.notify == SIGEV_SIGNAL && info->notify.signo) {
			struct siginfo_core sig_i;
			memset(&sig_i, 0, sizeof(sig_i));
			sig_i.si_signo = info->notify.signo;
			sig_i.si_errno = 0;
			sig_i.si_code = -3;
			sig_i.kill.value = info->notify.value;
			rcu_read_lock();
			// The sender's pid and uid are expressed as the registered process would see them, in
			// its own pid and user namespaces.
			sig_i.kill.pid = pid_nr_ns(task_tgid(current), ns_of_pid(info->notify_owner));
			sig_i.kill.uid = from_kuid_munged(info->notify_user_ns, current_uid());
			struct task_struct *task = pid_task(info->notify_owner, PIDTYPE_TGID);
			// A registration by a program that has since exec'd another is dropped.
			if (task && task->self_exec_gen == info->notify_self_exec_id)
				group_send_signal(info->notify.signo, &sig_i, task, PIDTYPE_TGID);
			rcu_read_unlock();
		} else if (info->notify.notify == SIGEV_THREAD) {
			set_cookie(info->notify_cookie, NOTIFY_WOKENUP);
			netlink_sendskb(info->notify_sock, info->notify_cookie);
			// Sent: the removal below has no cookie left to send.
			info->notify.notify = SIGEV_NONE;
		}
		// A registration is good for one notification; the process has to register again for the
		// next.
		remove_notification(info);
	}
	wake_up_interruptible(&info->wait_q);
}

/* System calls */

static int prepare_timeout(const struct timespec64 *ts, ktime_t *expires)
{
	// The cast makes a negative nanosecond value huge, so a single comparison rejects both ends of
	// the range.
	if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	*expires = timespec64_to_ktime(*ts);
	return 0;
}

static struct mqueue_inode_info *mq_file_info(struct file *f)
{
	// Comparing the operations table proves that the inode sits inside a mqueue_inode_info; for
	// any other file the container_of would yield a meaningless pointer.
	return f && f->f_op == &mqueue_file_operations ? MQUEUE_I(file_inode(f)) : nullptr;
}

long do_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
		     const struct timespec64 *ts)
{
	struct ext_wait_queue wait;
	struct ext_wait_queue *receiver;
	struct ipc_message *msg_ptr;
	struct posix_msg_tree_node *new_leaf = nullptr;
	ktime_t expires, *timeout = nullptr;
	int ret = 0;
	DEFINE_DEFERRED_WAKE_LIST(wake);

	if (unlikely(msg_prio >= (unsigned long)MQ_PRIO_MAX))
		return -EINVAL;
	if (ts) {
		int res = prepare_timeout(ts, &expires);
		if (res)
			return res;
		timeout = &expires;
	}

	struct fd f = fdget(mqdes);
	struct file *file = fd_file(f);
	struct mqueue_inode_info *info = mq_file_info(file);
	if (!info) {
		fdput(f);
		return -EBADF;
	}
	struct inode *inode = file_inode(file);
	if (unlikely(!(file->f_mode & FMODE_WRITE))) {
		ret = -EBADF;
		goto out_fput;
	}
	// Needs no lock, since the message size limit is fixed when the queue is created.
	if (unlikely(msg_len > (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}
	// Copying from user space can fault and sleep, so it is done before the spinlock is taken.
	msg_ptr = ipc_message_load(u_msg_ptr, msg_len);
	if (IS_ERR(msg_ptr)) {
		ret = (int)PTR_ERR(msg_ptr);
		goto out_fput;
	}
	msg_ptr->size = msg_len;
	msg_ptr->type = msg_prio;

	// The spare node comes before the lock, so inserting needs no allocation.
	if (!info->node_cache)
		new_leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*new_leaf), GFP_KERNEL);

	spin_lock(&info->lock);
	// The unlocked test above was only a hint. Another task may have supplied a spare meanwhile,
	// in which case this one is freed; if the allocation failed, msg_insert tries again
	// atomically.
	if (!info->node_cache && new_leaf) {
		INIT_LIST_HEAD(&new_leaf->msg_list);
		info->node_cache = new_leaf;
		new_leaf = nullptr;
	} else {
		kfree(new_leaf);
	}

	if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
		} else {
			wait.task = current;
			wait.msg = msg_ptr;
			wait.state = STATE_NONE;
			// On success a receiver has already moved the message into the tree, so this task
			// inserts nothing itself. On a signal or timeout the message was never taken and is
			// freed at out_free.
			ret = wq_sleep(info, SEND, timeout, &wait);
			// The lock is gone: the message belongs to the queue now, or is ours to free.
			goto out_free;
		}
	} else {
		// A receiver sleeps only while the queue is empty, so giving it the message directly
		// cannot overtake a stored one.
		receiver = wq_get_first_waiter(info, RECV);
		if (receiver) {
			receiver->msg = msg_ptr;
			mq_hand_over(&wake, receiver);
		} else {
			if (msg_insert(msg_ptr, info)) {
				ret = -ENOMEM;
				goto out_unlock;
			}
			__do_notify(info);
		}
		simple_inode_init_ts(inode);
	}
out_unlock:
	spin_unlock(&info->lock);
	// Woken tasks may want the queue lock at once, so they are woken after it is released.
	deferred_wake_list_run(&wake);
out_free:
	// Ownership passed to the queue or a receiver exactly when ret is 0.
	if (ret)
		ipc_message_free(msg_ptr);
out_fput:
	fdput(f);
	return ret;
}

long do_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len, unsigned int __user *u_msg_prio,
			const struct timespec64 *ts)
{
	ssize_t ret;
	struct ipc_message *msg_ptr;
	struct ext_wait_queue wait;
	ktime_t expires, *timeout = nullptr;
	struct posix_msg_tree_node *new_leaf = nullptr;

	if (ts) {
		int res = prepare_timeout(ts, &expires);
		if (res)
			return res;
		timeout = &expires;
	}

	struct fd f = fdget(mqdes);
	struct file *file = fd_file(f);
	struct mqueue_inode_info *info = mq_file_info(file);
	if (!info) {
		fdput(f);
		return -EBADF;
	}
	struct inode *inode = file_inode(file);
	if (unlikely(!(file->f_mode & FMODE_READ))) {
		ret = -EBADF;
		goto out_fput;
	}
	// The buffer must hold the largest message the queue allows, not just the next one, so the
	// result does not depend on what is queued.
	if (unlikely(msg_len < (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}

	if (!info->node_cache)
		new_leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*new_leaf), GFP_KERNEL);

	spin_lock(&info->lock);
	if (!info->node_cache && new_leaf) {
		INIT_LIST_HEAD(&new_leaf->msg_list);
		info->node_cache = new_leaf;
	} else {
		kfree(new_leaf);
	}

	if (info->attr.mq_curmsgs == 0) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock(&info->lock);
			ret = -EAGAIN;
		} else {
			wait.task = current;
			wait.state = STATE_NONE;
			// wq_sleep returns with the lock released. wait.msg has a value only when it returns
			// 0, and msg_ptr is used only then.
			ret = wq_sleep(info, RECV, timeout, &wait);
			msg_ptr = wait.msg;
		}
	} else {
		DEFINE_DEFERRED_WAKE_LIST(wake);

		msg_ptr = msg_get(info);
		simple_inode_init_ts(inode);
		// A waiting sender's message takes the freed slot.
		struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);
		if (sender) {
			// The insertion draws on the spare node, which may be the one msg_get has just
			// emptied. If it fails, the sender stays queued with its message and sleeps on. The
			// queue is as full as before, so pollers waiting to write are not woken.
			if (!msg_insert(sender->msg, info))
				mq_hand_over(&wake, sender);
		} else {
			wake_up_interruptible(&info->wait_q);
		}
		spin_unlock(&info->lock);
		deferred_wake_list_run(&wake);
		ret = 0;
	}
	if (ret == 0) {
		ret = (ssize_t)msg_ptr->size;
		u32 prio = (u32)msg_ptr->type;
		// The message has left the queue by now, so a failed copy reports -EFAULT and the message
		// is still freed.
		if ((u_msg_prio && copy_to_user(u_msg_prio, &prio, sizeof(prio))) ||
		    ipc_message_store(u_msg_ptr, msg_ptr, msg_ptr->size))
			ret = -EFAULT;
		ipc_message_free(msg_ptr);
	}
out_fput:
	fdput(f);
	return ret;
}

long do_mq_notify(int mqdes, const struct user_sigevent *notification)
{
	int ret = 0;
	struct sock *sock = nullptr;
	struct sk_buff *nc = nullptr;

	if (notification) {
		if (notification->notify != SIGEV_NONE && notification->notify != SIGEV_SIGNAL &&
		    notification->notify != SIGEV_THREAD)
			return -EINVAL;
		// The cast also rejects negative numbers. Signal 0 is accepted: it registers, but
		// __do_notify sends nothing for it.
		if (notification->notify == SIGEV_SIGNAL && (unsigned int)notification->signo > 64)
			return -EINVAL;
		if (notification->notify == SIGEV_THREAD) {
			// The cookie is prepared and attached before the queue lock is taken, because
			// allocation, the user copy and waiting for socket room can all sleep.
			nc = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
			if (!nc)
				return -ENOMEM;
			void *cookie = skb_put(nc, NOTIFY_COOKIE_LEN);
			if (copy_from_user(cookie, (const void __user *)(unsigned long)(u32)notification->value,
					   NOTIFY_COOKIE_LEN)) {
				kfree_skb(nc);
				return -EFAULT;
			}
			for (;;) {
				// For SIGEV_THREAD, signo carries the descriptor of a netlink socket and value the
				// user address of the cookie.
				struct fd sf = fdget((unsigned int)notification->signo);
				if (!fd_file(sf)) {
					kfree_skb(nc);
					return -EBADF;
				}
				sock = nl_sock_from_file(fd_file(sf));
				fdput(sf);
				if (IS_ERR(sock)) {
					kfree_skb(nc);
					return PTR_ERR(sock);
				}
				long timeo = MAX_SCHEDULE_TIMEOUT;
				ret = netlink_attachskb(sock, nc, &timeo, nullptr);
				// It waited for room: the socket may have changed meanwhile.
				if (ret == 1)
					continue;
				if (ret)
					return ret;
				break;
			}
		}
	}

	struct fd f = fdget(mqdes);
	struct mqueue_inode_info *info = mq_file_info(fd_file(f));
	if (!info) {
		fdput(f);
		if (sock)
			nl_drop_attached(sock, nc);
		return -EBADF;
	}
	struct inode *inode = file_inode(fd_file(f));

	spin_lock(&info->lock);
	if (notification == nullptr) {
		if (info->notify_owner == task_tgid(current)) {
			remove_notification(info);
			simple_inode_init_ts(inode);
		}
	} else if (info->notify_owner != nullptr) {
		// Only one registration can exist per queue, even when the caller itself holds it. A
		// prepared cookie is released after the unlock.
		ret = -EBUSY;
	} else {
		memset(&info->notify, 0, sizeof(info->notify));
		info->notify.notify = notification->notify;
		if (notification->notify == SIGEV_SIGNAL) {
			info->notify.signo = notification->signo;
			info->notify.value = notification->value;
			info->notify_self_exec_id = current->self_exec_gen;
		} else if (notification->notify == SIGEV_THREAD) {
			info->notify_sock = sock;
			info->notify_cookie = nc;
			// The queue owns both now; clearing them keeps the clean-up at the end from releasing
			// them.
			sock = nullptr;
			nc = nullptr;
		}
		info->notify_owner = get_pid(task_tgid(current));
		info->notify_user_ns = get_user_ns(current_user_ns());
		simple_inode_init_ts(inode);
	}
	spin_unlock(&info->lock);
	fdput(f);
	if (sock)
		nl_drop_attached(sock, nc);
	return ret;
}

long do_mq_getsetattr(int mqdes, const struct mq_attr *new_attr, struct mq_attr *old)
{
	// O_NONBLOCK is the only thing that can be changed; the size fields of new_attr are ignored.
	if (new_attr && (new_attr->mq_flags & ~O_NONBLOCK))
		return -EINVAL;
	struct fd f = fdget(mqdes);
	struct file *file = fd_file(f);
	struct mqueue_inode_info *info = mq_file_info(file);
	if (!info) {
		fdput(f);
		return -EBADF;
	}
	spin_lock(&info->lock);
	// The old values are taken before the new flag is applied, so a caller may swap and later
	// restore it.
	if (old) {
		*old = info->attr;
		// The flag belongs to the open file and not to the queue, so openers of the same queue can
		// differ in it.
		old->mq_flags = (int)(file->f_flags & O_NONBLOCK);
	}
	if (new_attr) {
		if (new_attr->mq_flags & O_NONBLOCK)
			file->f_flags |= O_NONBLOCK;
		else
			file->f_flags &= ~O_NONBLOCK;
		simple_inode_init_ts(file_inode(file));
	}
	spin_unlock(&info->lock);
	fdput(f);
	return 0;
}

static int prepare_open(struct dentry *dentry, int oflag, int ro, umode_t mode, struct mq_attr *attr)
{
	static const int oflag2acc[O_ACCMODE] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE};

	if (d_really_is_negative(dentry)) {
		if (!(oflag & O_CREAT))
			return -ENOENT;
		// A read-only mount matters only when a queue has to be created, which is why the caller
		// passes the error in instead of failing at once.
		if (ro)
			return ro;
		return vfs_mkobj(dentry, (umode_t)((mode & ~current_umask()) | S_IFREG), mqueue_create_attr, attr);
	}
	if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return -EEXIST;
	// Both access bits together would index past the three entries of oflag2acc, so the value 3 is
	// refused first.
	if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
		return -EINVAL;
	return inode_permission(&nop_mnt_idmap, d_inode(dentry), oflag2acc[oflag & O_ACCMODE]);
}

long do_mq_open(const char __user *u_name, int oflag, umode_t mode, struct mq_attr *attr)
{
	struct vfsmount *mnt = current->nsproxy->ipc_ns->mq_mnt;
	struct dentry *root = mnt->mnt_root;
	int fd, error;

	struct filename *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	// The descriptor is reserved before anything is created, so running out of descriptors does
	// not leave a new queue behind.
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		goto out_putname;

	{
		int ro = mnt_want_write(mnt);
		// Held across lookup, creation and open, so two callers creating the same name cannot both
		// find it missing.
		inode_lock(d_inode(root));
		struct path path;
		path.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
		if (IS_ERR(path.dentry)) {
			error = (int)PTR_ERR(path.dentry);
			goto out_putfd;
		}
		path.mnt = mntget(mnt);
		error = prepare_open(path.dentry, oflag, ro, mode, attr);
		if (!error) {
			struct file *file = dentry_open(&path, oflag, current_cred());
			// Installing the file is the last step, as other threads can use the descriptor from
			// then on.
			if (!IS_ERR(file))
				fd_install((unsigned int)fd, file);
			else
				error = (int)PTR_ERR(file);
		}
		// dentry_open takes its own references, so the ones from the lookup and mntget are dropped
		// on success and failure alike.
		path_put(&path);
out_putfd:
		if (error) {
			put_unused_fd((unsigned int)fd);
			fd = error;
		}
		inode_unlock(d_inode(root));
		if (!ro)
			mnt_drop_write(mnt);
	}
out_putname:
	putname(name);
	return fd;
}

long do_mq_unlink(const char __user *u_name)
{
	struct vfsmount *mnt = current->nsproxy->ipc_ns->mq_mnt;
	struct inode *inode = nullptr;
	int err;

	struct filename *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	err = mnt_want_write(mnt);
	if (err)
		goto out_name;
	{
		inode_lock(d_inode(mnt->mnt_root));
		struct dentry *dentry = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
		if (IS_ERR(dentry)) {
			err = (int)PTR_ERR(dentry);
			goto out_unlock;
		}
		inode = d_inode(dentry);
		if (!inode) {
			err = -ENOENT;
		} else {
			// The extra reference delays eviction to the iput after the directory lock is
			// released, so emptying a large queue does not hold up other opens and unlinks.
			inode_get_ref(inode);
			err = vfs_unlink(&nop_mnt_idmap, d_inode(dentry->d_parent), dentry, nullptr);
		}
		dput(dentry);
out_unlock:
		inode_unlock(d_inode(mnt->mnt_root));
		iput(inode);
		mnt_drop_write(mnt);
	}
out_name:
	putname(name);
	return err;
}

static int get_timespec(struct timespec64 *ts, const void __user *u, bool time64)
{
	return time64 ? get_timespec64(ts, (const struct __kernel_timespec __user *)u) : get_old_timespec32(ts, u);
}

static long mq_send_entry(struct pt_regs *regs, bool time64)
{
	struct timespec64 ts, *p = nullptr;
	if (regs->gpr[7]) {
		// A null timeout pointer is legal and means no deadline, so only a pointer that was given
		// is read.
		if (get_timespec(&ts, (const void __user *)regs->gpr[7], time64))
			return -EFAULT;
		p = &ts;
	}
	return do_mq_timedsend((int)regs->gpr[3], (const char __user *)regs->gpr[4], (size_t)regs->gpr[5],
			       (unsigned int)regs->gpr[6], p);
}

static long mq_receive_entry(struct pt_regs *regs, bool time64)
{
	struct timespec64 ts, *p = nullptr;
	if (regs->gpr[7]) {
		if (get_timespec(&ts, (const void __user *)regs->gpr[7], time64))
			return -EFAULT;
		p = &ts;
	}
	return do_mq_timedreceive((int)regs->gpr[3], (char __user *)regs->gpr[4], (size_t)regs->gpr[5],
				  (unsigned int __user *)regs->gpr[6], p);
}

long sys_mq_open(struct pt_regs *regs)
{
	struct mq_attr attr;
	if (regs->gpr[6] && copy_from_user(&attr, (const void __user *)regs->gpr[6], sizeof(attr)))
		return -EFAULT;
	return do_mq_open((const char __user *)regs->gpr[3], (int)regs->gpr[4], (umode_t)regs->gpr[5],
			  regs->gpr[6] ? &attr : nullptr);
}

long sys_mq_unlink(struct pt_regs *regs) { return do_mq_unlink((const char __user *)regs->gpr[3]); }
long sys_mq_timedsend(struct pt_regs *regs) { return mq_send_entry(regs, false); }
long sys_mq_timedreceive(struct pt_regs *regs) { return mq_receive_entry(regs, false); }
long sys_mq_timedsend_time64(struct pt_regs *regs) { return mq_send_entry(regs, true); }
long sys_mq_timedreceive_time64(struct pt_regs *regs) { return mq_receive_entry(regs, true); }

long sys_mq_notify(struct pt_regs *regs)
{
	struct user_sigevent n;
	if (regs->gpr[4] && copy_from_user(&n, (const void __user *)regs->gpr[4], sizeof(n)))
		return -EFAULT;
	return do_mq_notify((int)regs->gpr[3], regs->gpr[4] ? &n : nullptr);
}

long sys_mq_getsetattr(struct pt_regs *regs)
{
	struct mq_attr mqstat, omqstat;
	if (regs->gpr[4] && copy_from_user(&mqstat, (const void __user *)regs->gpr[4], sizeof(mqstat)))
		return -EFAULT;
	long ret = do_mq_getsetattr((int)regs->gpr[3], regs->gpr[4] ? &mqstat : nullptr, &omqstat);
	if (ret)
		return ret;
	if (regs->gpr[5] && copy_to_user((void __user *)regs->gpr[5], &omqstat, sizeof(omqstat)))
		return -EFAULT;
	return 0;
}

/* The file system */

static int mqueue_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct ipc_namespace *ns = ((struct mqueue_fs_context *)fc->fs_private)->ipc_ns;

	// Stored without a reference. The namespace holds the mount, and a counted pointer back would
	// keep both alive for ever; mq_clear_sbinfo cuts the link instead.
	sb->s_fs_info = ns;
	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_op = &mqueue_super_ops;

	// World-writable with the sticky bit, like a shared temporary directory: anyone may create a
	// queue, but deleting one is restricted to its owner, the directory's owner or a privileged
	// task.
	struct inode *inode = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | 0777, nullptr);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

static int mqueue_get_tree(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;

	// The namespace's own mount always gets a fresh super block.
	if (ctx->newns)
		return get_tree_nodev(fc, mqueue_fill_super);
	// Keyed by namespace, so further mounts in one namespace share a super block and show the same
	// queues.
	return get_tree_keyed(fc, mqueue_fill_super, ctx->ipc_ns);
}

static void mqueue_fs_context_free(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;
	put_ipc_ns(ctx->ipc_ns);
	kfree(ctx);
}

static const struct fs_context_operations mqueue_fs_context_ops = {
	.free = mqueue_fs_context_free,
	.get_tree = mqueue_get_tree,
};

static int mqueue_init_fs_context(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->ipc_ns = get_ipc_ns(current->nsproxy->ipc_ns);
	// The context's user namespace is replaced by the one owning the IPC namespace, so rights over
	// the mount are judged there and not by who happens to mount it.
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->ipc_ns->user_ns);
	fc->fs_private = ctx;
	fc->ops = &mqueue_fs_context_ops;
	return 0;
}

static struct vfsmount *mq_create_mount(struct ipc_namespace *ns)
{
	struct fs_context *fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;
	ctx->newns = true;
	// The context was set up for the caller's namespace. Both references are exchanged for those
	// of ns, which may be a new namespace the caller has not entered.
	put_ipc_ns(ctx->ipc_ns);
	ctx->ipc_ns = get_ipc_ns(ns);
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->ipc_ns->user_ns);
	struct vfsmount *mnt = fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

static void init_once(void *foo)
{
	struct mqueue_inode_info *p = (struct mqueue_inode_info *)foo;
	// Runs when the slab object is constructed, not on each allocation, so it covers only the
	// generic inode; mqueue_get_inode resets the queue fields every time.
	inode_init_once(&p->vfs_inode);
}

const struct super_operations mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.free_inode = mqueue_free_inode,
	.evict_inode = mqueue_evict_inode,
	.statfs = simple_statfs,
};

struct file_system_type mqueue_fs_type = {
	.name = "mqueue",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = mqueue_init_fs_context,
	.kill_sb = kill_litter_super,
};

/* Namespaces and start-up */

int mq_init_ns(struct ipc_namespace *ns)
{
	// The limits come before the mount, since building the root inode already receives this
	// namespace.
	ns->mq_queues_count = 0;
	ns->mq_queues_max = 256;
	ns->mq_msg_max = 10;
	ns->mq_msgsize_max = 8192;
	ns->mq_msg_default = 10;
	ns->mq_msgsize_default = 8192;

	struct vfsmount *m = mq_create_mount(ns);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	ns->mq_mnt = m;
	return 0;
}

void mq_clear_sbinfo(struct ipc_namespace *ns)
{
	// From here get_ns_from_inode returns null for this file system: creation fails with -EACCES
	// and eviction leaves the queue count alone.
	if (ns->mq_mnt)
		ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

void mq_put_mnt(struct ipc_namespace *ns)
{
	if (ns->mq_mnt)
		kern_unmount(ns->mq_mnt);
	ns->mq_mnt = nullptr;
}

int init_mqueue_fs(void)
{
	int error;

	// The cache must exist before the first mount, which allocates the root inode from it.
	mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(struct mqueue_inode_info), 0,
						SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, init_once);
	if (!mqueue_inode_cachep)
		return -ENOMEM;
	if (!setup_mq_sysctls(&init_ipc_ns)) {
		pr_warn("sysctl registration failed\n");
		error = -ENOMEM;
		goto out_kmem;
	}
	error = register_filesystem(&mqueue_fs_type);
	if (error)
		goto out_sysctl;
	spin_lock_init(&mq_lock);
	error = mq_init_ns(&init_ipc_ns);
	if (error)
		goto out_filesystem;
	return 0;

// Each label undoes the steps completed before the failure, in reverse order.
out_filesystem:
	unregister_filesystem(&mqueue_fs_type);
out_sysctl:
	retire_mq_sysctls(&init_ipc_ns);
out_kmem:
	kmem_cache_destroy(mqueue_inode_cachep);
	return error;
}
fs_initcall(init_mqueue_fs);
