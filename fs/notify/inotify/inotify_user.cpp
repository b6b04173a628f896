// inotify descriptors: each is a notification group whose watches are
// inode marks numbered by a per-group id map; read hands out fixed-form
// records with NUL-padded names.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/inotify.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/path.h>
#include <zelvo/poll.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uaccess.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/syscalls.h>
#include <uapi/ioctls.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>
#include "inotify.h"

// The cost charged per watch when the default watch limit is worked out.
#define INOTIFY_WATCH_COST 780

// Implements the inotify system calls and the file operations behind their descriptors. Init
// builds a group and hands it to an anonymous file, whose release destroys it; adding a watch
// resolves a path to an inode and either updates the group's mark there or creates one, and the
// mark's id is the watch descriptor. Events queued by the dispatch side are taken off under
// notification_lock and copied out by read. The id map has its own idr_lock and holds a reference
// on each mark in it, while the group lock serialises adding and updating watches.
struct kmem_cache *inotify_inode_mark_cachep;

int inotify_max_queued_events = 16384;
// These bounds are unsigned long because proc_doulongvec_minmax reads its limits at that width;
// SYSCTL_ZERO is an int and suits only the int entry.
static unsigned long inotify_sysctl_long_max = 0x7fffffffUL;
static unsigned long inotify_sysctl_long_zero;

// The first two entries write straight into the initial user namespace's limits. The queue length
// is a plain int, hence its different handler and maxlen.
static struct ctl_table inotify_table[] = {
	{
		.procname = "max_user_instances",
		.data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &inotify_sysctl_long_zero,
		.extra2 = &inotify_sysctl_long_max,
	},
	{
		.procname = "max_user_watches",
		.data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES],
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &inotify_sysctl_long_zero,
		.extra2 = &inotify_sysctl_long_max,
	},
	{
		.procname = "max_queued_events",
		.data = &inotify_max_queued_events,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
	},
};

// The name field of a record: the name and its NUL, padded to 16 bytes.
static size_t round_event_name_len(const struct inotify_event_info *event)
{
	if (!event->name_len)
		return 0;
	// Adding 15 and masking rounds up to a multiple of 16. A 5-byte name gives 21, masked to 16; a
	// 15-byte name also gives 16; a 16-byte name needs room for its NUL and gives 32.
	return ((size_t)event->name_len + 1 + sizeof(struct inotify_event) - 1) & ~(sizeof(struct inotify_event) - 1);
}

// The fit check and FIONREAD both rely on this size, so it must equal what copy_event_to_user
// writes.
static size_t inotify_event_user_size(const struct inotify_event_info *event)
{
	return sizeof(struct inotify_event) + round_event_name_len(event);
}

static __poll_t inotify_poll(struct file *file, poll_table *wait)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	__poll_t ret = 0;

	// The poller is registered before the queue is checked; the other way round, an event arriving
	// in between could be missed.
	poll_wait(file, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = EPOLLIN | EPOLLRDNORM;
	spin_unlock(&group->notification_lock);
	return ret;
}

// The oldest event if it fits in count (removed from the queue), null when
// none is queued, -EINVAL when it does not fit; notification lock held.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);

	if (!event)
		return nullptr;
	// The event is only peeked at so far, so one that is too large stays queued for a later read
	// with a bigger buffer.
	if (inotify_event_user_size(INOTIFY_E(event)) > count)
		return (struct fsnotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	return event;
}

// Runs without notification_lock, since copying to user memory may fault and sleep. The event is
// already off the queue, so the reader has it to itself. Returns the bytes written or -EFAULT.
static ssize_t copy_event_to_user(struct fsnotify_event *fsn_event, char __user *buf)
{
	static const char zeros[sizeof(struct inotify_event)] = {};
	struct inotify_event_info *event = INOTIFY_E(fsn_event);
	size_t name_len = round_event_name_len(event);
	struct inotify_event rec;

	rec.wd = event->wd;
	// Bits outside this list are internal to the notification core and are not shown to the
	// reader.
	rec.mask = event->mask & (IN_ALL_EVENTS | IN_UNMOUNT | IN_Q_OVERFLOW | IN_IGNORED | IN_ISDIR);
	rec.cookie = event->sync_cookie;
	// len holds the padded size, not the string length: "a.txt" reports 16, and the next record
	// starts right after those bytes.
	rec.len = (u32)name_len;
	if (copy_to_user(buf, &rec, sizeof(rec)))
		return -EFAULT;
	buf += sizeof(rec);
	if (name_len) {
		// pad is at least 1, so a NUL always follows the name, and at most 16: a 5-byte name
		// leaves 11, a 16-byte name leaves 16.
		size_t name = (size_t)event->name_len, pad = name_len - name;
		if (copy_to_user(buf, event->name, name))
			return -EFAULT;
		buf += name;
		// The NUL and the padding.
		while (pad) {
			size_t n = pad < sizeof(zeros) ? pad : sizeof(zeros);
			if (copy_to_user(buf, zeros, n))
				return -EFAULT;
			buf += n;
			pad -= n;
		}
	}
	return (ssize_t)(sizeof(rec) + name_len);
}

// Copies as many whole records as fit in count, and sleeps only while it has copied nothing. An
// error met after some records were copied is hidden behind the byte count, except -EFAULT.
static ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	(void)pos;
	auto *group = (struct fsnotify_group *)file->private_data;
	char __user *start = buf;
	ssize_t ret;

	for (;;) {
		spin_lock(&group->notification_lock);
		struct fsnotify_event *kevent = get_one_event(group, count);
		spin_unlock(&group->notification_lock);
		// -EINVAL means the oldest record does not fit. If earlier ones did, the code after the
		// loop turns this into a normal short read.
		if (IS_ERR(kevent)) {
			ret = PTR_ERR(kevent);
			break;
		}
		if (kevent) {
			ret = copy_event_to_user(kevent, buf);
			// Released whether or not the copy worked, because the record has already left the
			// queue.
			fsnotify_destroy_event(group, kevent);
			if (ret < 0)
				break;
			buf += ret;
			count -= (size_t)ret;
			continue;
		}
		// ret is set ahead of each test, so that a break leaves with the matching code. With an
		// empty queue, O_NONBLOCK is looked at before pending signals.
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		if (start != buf)
			break;
		(void)wait_event_interruptible(group->notification_waitq,
					       !fsnotify_notify_queue_is_empty(group) || READ_ONCE(group->shutdown));
	}
	// Two records of 16 and 32 bytes followed by an empty queue return 48, not -EAGAIN.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

static int inotify_release(struct inode *ignored, struct file *file)
{
	(void)ignored;
	fsnotify_destroy_group((struct fsnotify_group *)file->private_data);
	return 0;
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	struct fsnotify_event *fsn_event;

	if (cmd != FIONREAD)
		return -ENOTTY;
	// Sums the padded sizes, so a buffer of this many bytes can take all the records counted. A
	// nameless event and one named "a.txt" give 16 + 32 = 48.
	int send_len = 0;
	spin_lock(&group->notification_lock);
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += (int)inotify_event_user_size(INOTIFY_E(fsn_event));
	spin_unlock(&group->notification_lock);
	// The copy waits until the lock is released because it may sleep.
	return copy_to_user((void __user *)arg, &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

static loff_t inotify_llseek(struct file *file, loff_t offset, int whence)
{
	(void)offset;
	(void)whence;
	return file->f_pos;
}

const struct file_operations inotify_fops = {
	.llseek = inotify_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = inotify_show_fdinfo,
};

// The mask and flags a watch argument asks for.
static void inotify_arg_to_mark(struct fsnotify_mark *fsn_mark, struct inode *inode, u32 arg)
{
	// Bits are only ever added here, so a caller that wants to replace a watch's settings must
	// clear them first. FS_UNMOUNT is set whether or not it was asked for.
	fsn_mark->mask |= FS_UNMOUNT | (arg & IN_ALL_EVENTS);
	if (S_ISDIR(inode->i_mode))
		fsn_mark->mask |= FS_EVENT_ON_CHILD;
	if (arg & IN_EXCL_UNLINK)
		fsn_mark->flags |= FSNOTIFY_MARK_FLAG_EXCL_UNLINK;
	if (arg & IN_ONESHOT)
		fsn_mark->flags |= FSNOTIFY_MARK_FLAG_IN_ONESHOT;
}

// Returns the existing watch's id, or -ENOENT when this group has no mark on the inode, which
// inotify_update_watch takes as the cue to create one. Runs under the group lock.
static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(inode, group);

	if (!fsn_mark)
		return -ENOENT;
	if (arg & IN_MASK_CREATE) {
		fsnotify_put_mark(fsn_mark);
		return -EEXIST;
	}
	struct inotify_inode_mark *i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);
	spin_lock(&fsn_mark->lock);
	u32 old_mask = fsn_mark->mask;
	// Without IN_MASK_ADD the new request replaces the old one: a watch for IN_OPEN updated with
	// IN_CREATE then reports only IN_CREATE. With it, both are reported.
	if (!(arg & IN_MASK_ADD)) {
		fsn_mark->mask = 0;
		fsn_mark->flags &= ~(FSNOTIFY_MARK_FLAG_EXCL_UNLINK | FSNOTIFY_MARK_FLAG_IN_ONESHOT);
	}
	inotify_arg_to_mark(fsn_mark, inode, arg);
	u32 new_mask = fsn_mark->mask;
	spin_unlock(&fsn_mark->lock);
	if (old_mask != new_mask) {
		// Lost bits, or bits the inode's union lacks: the union must change.
		bool dropped = old_mask & ~new_mask;
		// When another watch on the inode already wants the added bits, the union covers them and
		// no recalculation is needed.
		bool do_inode = new_mask & ~inode->i_fsnotify_mask;
		if (dropped || do_inode)
			fsnotify_recalc_mask(inode->i_fsnotify_marks);
	}
	// The id is read while the lookup's reference still holds the mark.
	int ret = i_mark->wd;
	fsnotify_put_mark(fsn_mark);
	return ret;
}

// Ids start at 1 and are handed out cyclically, so a freed number is not reused at once and late
// records for an old watch are less likely to be taken for a new one.
static int inotify_add_to_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	// Memory is set aside before taking the spinlock, since the allocation under it must not
	// sleep.
	idr_preload(GFP_KERNEL);
	spin_lock(&group->inotify_data.idr_lock);
	int ret = idr_alloc_cyclic(&group->inotify_data.idr, i_mark, 1, 0, GFP_NOWAIT);
	if (ret >= 0) {
		i_mark->wd = ret;
		// The id map's reference.
		fsnotify_get_mark(&i_mark->fsn_mark);
	}
	spin_unlock(&group->inotify_data.idr_lock);
	idr_preload_end();
	return ret < 0 ? ret : 0;
}

// Undoes inotify_add_to_idr for a watch that was not attached. Unlike inotify_remove_from_idr it
// queues no IN_IGNORED and accepts an id that is already gone.
static void inotify_unlink_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	spin_lock(&group->inotify_data.idr_lock);
	if (i_mark->wd != -1) {
		idr_remove(&group->inotify_data.idr, (unsigned long)i_mark->wd);
		i_mark->wd = -1;
		spin_unlock(&group->inotify_data.idr_lock);
		// The put comes after unlocking, as it needs no protection from idr_lock; the caller's own
		// reference still holds the mark.
		fsnotify_put_mark(&i_mark->fsn_mark);
		return;
	}
	spin_unlock(&group->inotify_data.idr_lock);
}

// Builds a watch in three steps: take an id, charge the user's limit, attach to the inode. A
// failure undoes the earlier steps. Returns the new id or a negative error, and relies on the
// group lock held by inotify_update_watch.
static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	auto *tmp = (struct inotify_inode_mark *)kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL);
	int ret;

	if (!tmp)
		return -ENOMEM;
	fsnotify_init_mark(&tmp->fsn_mark, group);
	inotify_arg_to_mark(&tmp->fsn_mark, inode, arg);
	// Marks the watch as having no id yet, the value both the event handler and inotify_unlink_idr
	// test for.
	tmp->wd = -1;
	ret = inotify_add_to_idr(group, tmp);
	if (ret)
		goto out;
	{
		// The charge goes to the namespace and user recorded when the group was created, not to
		// whoever is calling now.
		struct ucounts *uc = ucounts_inc_limited(group->inotify_data.ucounts->ns, group->inotify_data.ucounts->uid,
							 UCOUNT_INOTIFY_WATCHES);
		if (!uc) {
			inotify_unlink_idr(group, tmp);
			ret = -ENOSPC;
			goto out;
		}
	}
	// Attaching comes last because events can arrive from this moment on, and they need a valid wd
	// to carry.
	ret = fsnotify_add_inode_mark_locked(&tmp->fsn_mark, inode, 0);
	if (ret) {
		inotify_unlink_idr(group, tmp);
		ucounts_dec(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
		goto out;
	}
	ret = tmp->wd;
out:
	// Drops the reference from initialisation on success and failure alike. After success the id
	// map still holds its own, and ret was read beforehand.
	fsnotify_put_mark(&tmp->fsn_mark);
	return ret;
}

// The lock spans both lookup and creation; otherwise two threads adding the same inode could both
// find nothing and each create a watch.
static int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	fsnotify_group_lock(group);
	int ret = inotify_update_existing_watch(group, inode, arg);
	if (ret == -ENOENT)
		ret = inotify_new_watch(group, inode, arg);
	fsnotify_group_unlock(group);
	return ret;
}

// Returns a ready group or an error pointer. Failures after allocation go through
// fsnotify_destroy_group, which copes with a missing overflow event and a missing ucounts.
static struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSNOTIFY_GROUP_USER);

	if (IS_ERR(group))
		return group;
	// Set up before anything can fail: the group's teardown walks them.
	spin_lock_init(&group->inotify_data.idr_lock);
	idr_init(&group->inotify_data.idr);
	auto *oevent = (struct inotify_event_info *)kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL_ACCOUNT);
	if (!oevent) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	}
	// Allocated up front because it is needed exactly when an event cannot be allocated. It
	// belongs to no watch, hence wd -1 and no name; fsnotify_destroy_group frees it.
	group->overflow_event = &oevent->fse;
	fsnotify_init_event(group->overflow_event);
	oevent->mask = FS_Q_OVERFLOW;
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;

	group->max_events = max_events;
	group->memcg = nullptr;
	group->inotify_data.ucounts =
		ucounts_inc_limited(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
	if (!group->inotify_data.ucounts) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-EMFILE);
	}
	return group;
}

static int do_inotify_init(int flags)
{
	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;
	// The limit is copied into the group, so a later sysctl change affects only descriptors
	// created afterwards. The sysctl's minimum of 0 keeps the cast from turning a negative into a
	// huge limit.
	struct fsnotify_group *group = inotify_new_group((unsigned int)READ_ONCE(inotify_max_queued_events));
	if (IS_ERR(group))
		return (int)PTR_ERR(group);
	// On success the file owns the group and inotify_release destroys it; without a file that has
	// to be done here.
	int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	if (ret < 0)
		fsnotify_destroy_group(group);
	return ret;
}

long sys_inotify_init1(struct pt_regs *regs) { return do_inotify_init((int)regs->gpr[3]); }

long sys_inotify_init(struct pt_regs *regs)
{
	(void)regs;
	return do_inotify_init(0);
}

// Watching requires read permission on the target. On success the caller owns the path and must
// put it; on failure nothing is left held.
static int inotify_find_inode(const char __user *dirname, struct path *path, unsigned int flags)
{
	int error = user_path_at(AT_FDCWD, dirname, flags, path);
	if (error)
		return error;
	error = inode_permission(mnt_idmap(path->mnt), path->dentry->d_inode, PERM_READ);
	if (error)
		path_put(path);
	return error;
}

static long do_inotify_add_watch(int fd, const char __user *pathname, u32 mask)
{
	struct path path;
	unsigned int flags = 0;
	int ret;

	if (mask & ~ALL_INOTIFY_BITS)
		return -EINVAL;
	// Unknown bits were refused above, so only a zero mask is caught here.
	if (!(mask & ALL_INOTIFY_BITS))
		return -EINVAL;
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	// The descriptor is held from here on, so errors must leave through out to release it.
	if ((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE)) {
		ret = -EINVAL;
		goto out;
	}
	// private_data is a group only for files with these operations; for another kind of file the
	// cast below would misread it.
	if (fd_file(f)->f_op != &inotify_fops) {
		ret = -EINVAL;
		goto out;
	}
	if (!(mask & IN_DONT_FOLLOW))
		flags |= WALK_FOLLOW;
	if (mask & IN_ONLYDIR)
		flags |= WALK_DIRECTORY;
	ret = inotify_find_inode(pathname, &path, flags);
	if (ret)
		goto out;
	ret = inotify_update_watch((struct fsnotify_group *)fd_file(f)->private_data, path.dentry->d_inode, mask);
	path_put(&path);
out:
	fdput(f);
	return ret;
}

long sys_inotify_add_watch(struct pt_regs *regs)
{
	return do_inotify_add_watch((int)regs->gpr[3], (const char __user *)regs->gpr[4], (u32)regs->gpr[5]);
}

// Looks up the watch by id and destroys its mark. The IN_IGNORED record, the id's removal and the
// limit's refund come from inotify's freeing_mark hook.
static long do_inotify_rm_watch(int fd, int wd)
{
	int ret = 0;
	struct fd f = fdget((unsigned int)fd);

	if (fd_empty(f))
		return -EBADF;
	if (fd_file(f)->f_op != &inotify_fops) {
		ret = -EINVAL;
		goto out;
	}
	{
		auto *group = (struct fsnotify_group *)fd_file(f)->private_data;
		spin_lock(&group->inotify_data.idr_lock);
		auto *i_mark = (struct inotify_inode_mark *)idr_find(&group->inotify_data.idr, (unsigned long)wd);
		if (i_mark)
			fsnotify_get_mark(&i_mark->fsn_mark);
		// The lock must be released before the mark is destroyed, because inotify_remove_from_idr
		// takes it again. The reference just taken keeps the mark alive meanwhile.
		spin_unlock(&group->inotify_data.idr_lock);
		if (!i_mark) {
			ret = -EINVAL;
			goto out;
		}
		fsnotify_destroy_mark(&i_mark->fsn_mark, group);
		fsnotify_put_mark(&i_mark->fsn_mark);
	}
out:
	fdput(f);
	return ret;
}

long sys_inotify_rm_watch(struct pt_regs *regs) { return do_inotify_rm_watch((int)regs->gpr[3], (int)regs->gpr[4]); }

int inotify_user_setup(void)
{
	// All memory is low memory here: no high-memory pages to leave out.
	unsigned long watches_max = totalram_pages() / 100 * PAGE_SIZE / INOTIFY_WATCH_COST;

	// The default lets watches use about one percent of memory. With 4 GiB in 4 KiB pages, 1048576
	// / 100 = 10485 pages, or 42946560 bytes, and dividing by 780 gives 55059. The clamps keep the
	// result between 8192 and 1048576.
	if (watches_max < 8192)
		watches_max = 8192;
	if (watches_max > 1048576)
		watches_max = 1048576;
	// SLAB_PANIC stops the boot if the cache cannot be created, so the pointer needs no check.
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(struct inotify_inode_mark), 0,
						      SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	inotify_max_queued_events = 16384;
	init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
	init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = (long)watches_max;
	// A failed registration is only logged: inotify still works with the defaults set above, but
	// the limits cannot be tuned through these entries.
	if (!register_sysctl_sz("fs/inotify", inotify_table, ARRAY_SIZE(inotify_table)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "inotify_table", "fs/inotify");
	return 0;
}
fs_initcall(inotify_user_setup);
