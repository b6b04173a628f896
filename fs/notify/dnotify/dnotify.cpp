// Directory notification through fcntl F_NOTIFY. All watches share one
// group; a watched directory has one mark carrying a chain of records,
// one per (descriptor table, file), and an event signals each record's
// file owner. There is no queue.
#include <zelvo/dnotify.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/fcntl.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/rcupdate.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

int dir_notify_enable = 1;

static struct ctl_table dnotify_sysctls[] = {
	{
		.procname = "dir-notify-enable",
		.data = &dir_notify_enable,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

struct dnotify_struct {
	struct dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	struct file *dn_filp;
	void *dn_owner;
};

struct dnotify_mark {
	struct fsnotify_mark fsn_mark;
	struct dnotify_struct *dn;
};

static struct kmem_cache *dnotify_struct_cache;
static struct kmem_cache *dnotify_mark_cache;
static struct fsnotify_group *dnotify_group;

// The mark wants what its records want, without the keep-after-firing flag.
static void dnotify_recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
	auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
	u32 new_mask = 0;

	for (struct dnotify_struct *dn = dn_mark->dn; dn; dn = dn->dn_next)
		new_mask |= dn->dn_mask & ~FS_DN_MULTISHOT;
	if (fsn_mark->mask == new_mask)
		return;
	fsn_mark->mask = new_mask;
	fsnotify_recalc_mask(fsn_mark->connector);
}

static int dnotify_handle_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode, struct inode *dir,
				const struct qstr *name, u32 cookie)
{
	(void)inode;
	(void)name;
	(void)cookie;
	auto *dn_mark = container_of(inode_mark, struct dnotify_mark, fsn_mark);
	struct dnotify_struct **prev = &dn_mark->dn, *dn;
	u32 test_mask = mask & ~FS_EVENT_ON_CHILD;

	// Only changes of the directory's entries, or of the directory itself.
	if (!dir && !(mask & FS_ISDIR))
		return 0;
	spin_lock(&inode_mark->lock);
	while ((dn = *prev)) {
		if (!(dn->dn_mask & test_mask)) {
			prev = &dn->dn_next;
			continue;
		}
		send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & FS_DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(inode_mark);
		}
	}
	spin_unlock(&inode_mark->lock);
	return 0;
}

static void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);

	BUG_ON(dn_mark->dn);
	kmem_cache_free(dnotify_mark_cache, dn_mark);
}

static const struct fsnotify_ops dnotify_fsnotify_ops = {
	.handle_event = nullptr,
	.handle_inode_event = dnotify_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
	.free_mark = dnotify_free_mark,
};

void dnotify_flush(struct file *filp, void *id)
{
	struct inode *inode = file_inode(filp);
	bool free = false;

	if (!inode || !S_ISDIR(inode->i_mode) || !dnotify_group)
		return;
	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(inode, dnotify_group);
	if (!fsn_mark)
		return;
	auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);

	fsnotify_group_lock(dnotify_group);
	spin_lock(&fsn_mark->lock);
	struct dnotify_struct **prev = &dn_mark->dn, *dn;
	while ((dn = *prev)) {
		if (dn->dn_owner == id && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(fsn_mark);
			break;
		}
		prev = &dn->dn_next;
	}
	spin_unlock(&fsn_mark->lock);
	// Nothing hangs on the mark any more: it goes.
	if (!dn_mark->dn) {
		fsnotify_detach_mark(fsn_mark);
		free = true;
	}
	fsnotify_group_unlock(dnotify_group);
	if (free)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
}

static u32 convert_arg(unsigned int arg)
{
	u32 new_mask = FS_EVENT_ON_CHILD;

	if (arg & DN_MULTISHOT)
		new_mask |= FS_DN_MULTISHOT;
	if (arg & DN_DELETE)
		new_mask |= FS_DELETE | FS_MOVED_FROM;
	if (arg & DN_MODIFY)
		new_mask |= FS_MODIFY;
	if (arg & DN_ACCESS)
		new_mask |= FS_ACCESS;
	if (arg & DN_ATTRIB)
		new_mask |= FS_ATTRIB;
	if (arg & DN_RENAME)
		new_mask |= FS_RENAME;
	if (arg & DN_CREATE)
		new_mask |= FS_CREATE | FS_MOVED_TO;
	return new_mask;
}

// Adds to the record of this (owner, file) if there is one; else chains dn.
// True when dn was used.
static bool attach_dn(struct dnotify_struct *dn, struct dnotify_mark *dn_mark, void *id, int fd, struct file *filp,
		      u32 mask)
{
	for (struct dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == id && odn->dn_filp == filp) {
			odn->dn_fd = fd;
			odn->dn_mask |= mask;
			return false;
		}
	}
	dn->dn_mask = mask;
	dn->dn_fd = fd;
	dn->dn_filp = filp;
	dn->dn_owner = id;
	dn->dn_next = dn_mark->dn;
	dn_mark->dn = dn;
	return true;
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg)
{
	struct dnotify_mark *new_dn_mark;
	struct dnotify_struct *dn;
	struct fsnotify_mark *fsn_mark;
	void *id = current->files;
	bool destroy = false;
	int error = 0;

	if (!READ_ONCE(dir_notify_enable) || !dnotify_group)
		return -EINVAL;
	if ((arg & ~DN_MULTISHOT) == 0) {
		dnotify_flush(filp, id);
		return 0;
	}
	struct inode *inode = file_inode(filp);
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;
	u32 mask = convert_arg(arg);

	dn = (struct dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	new_dn_mark = (struct dnotify_mark *)kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL);
	if (!new_dn_mark) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	fsnotify_init_mark(&new_dn_mark->fsn_mark, dnotify_group);
	new_dn_mark->fsn_mark.mask = mask;
	new_dn_mark->dn = nullptr;

	fsnotify_group_lock(dnotify_group);
	fsn_mark = fsnotify_find_inode_mark(inode, dnotify_group);
	if (!fsn_mark) {
		fsn_mark = &new_dn_mark->fsn_mark;
		error = fsnotify_add_inode_mark_locked(fsn_mark, inode, 0);
		if (error) {
			fsnotify_group_unlock(dnotify_group);
			kmem_cache_free(dnotify_struct_cache, dn);
			fsnotify_put_mark(&new_dn_mark->fsn_mark);
			return error;
		}
		// The lookup reference the other path holds.
		fsnotify_get_mark(fsn_mark);
	}
	auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);

	// The descriptor was closed meanwhile: the request has no effect.
	rcu_read_lock();
	struct file *f = task_lookup_fd_rcu(current, (unsigned int)fd);
	rcu_read_unlock();
	if (f != filp) {
		if (dn_mark == new_dn_mark && !dn_mark->dn) {
			fsnotify_detach_mark(fsn_mark);
			destroy = true;
		}
		goto out;
	}
	__f_setown(filp, task_tgid(current), PIDTYPE_TGID, 0);
	spin_lock(&fsn_mark->lock);
	if (attach_dn(dn, dn_mark, id, fd, filp, mask))
		dn = nullptr;
	dnotify_recalc_inode_mask(fsn_mark);
	spin_unlock(&fsn_mark->lock);
out:
	fsnotify_group_unlock(dnotify_group);
	if (destroy)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
	// The creation reference: an unused new mark goes with it.
	fsnotify_put_mark(&new_dn_mark->fsn_mark);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	return error;
}

int dnotify_init(void)
{
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0,
						 SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops, FSNOTIFY_GROUP_NOFS);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	dnotify_group->priority = FSNOTIFY_PRIO_NORMAL;
	register_sysctl_sz("fs", dnotify_sysctls, ARRAY_SIZE(dnotify_sysctls));
	return 0;
}
device_initcall(dnotify_init);
