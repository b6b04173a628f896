// Open files: their records, made for a path with an operation table, and
// the release that runs when the last reference goes. A task's last fput
// releases the file when it returns to user space; interrupts and kernel
// threads hand it to a work item. The open-file limit and the hooks of
// notification, locks and epoll come with the file layer.
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/task_work.h>
#include <zelvo/workqueue.h>
#include <zelvo/module_ref.h>
#include <zelvo/preempt.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>

static struct kmem_cache *filp_cachep;
static LLIST_HEAD(delayed_fput_list);

// The access an open flag word asks for: ((flags + 1) & 3).
static inline fmode_t open_fmode(int flags) { return (fmode_t)((flags + 1) & O_ACCMODE); }

struct file *alloc_empty_file(int flags, const struct cred *cred)
{
	auto *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);

	if (!f)
		return (struct file *)ERR_PTR(-ENOMEM);
	f->f_cred = get_cred(cred);
	atomic_long_set(&f->f_count, 1);
	f->f_flags = (unsigned int)flags;
	f->f_mode = open_fmode(flags);
	return f;
}

static struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fop)
{
	struct file *file = alloc_empty_file(flags, current_cred());

	if (IS_ERR(file))
		return file;
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = path->dentry->d_inode->i_map;
	if (fop->llseek)
		file->f_mode |= FMODE_LSEEK;
	if ((file->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
		file->f_mode |= FMODE_CAN_READ;
	if ((file->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
		file->f_mode |= FMODE_CAN_WRITE;
	file->f_mode |= FMODE_OPENED;
	file->f_op = fop;
	if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
		atomic_inc(&path->dentry->d_inode->i_readers);
	return file;
}

struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
			       const struct file_operations *fops)
{
	struct qstr qname = {};
	struct path path;
	struct file *file;

	qname.name = (const unsigned char *)name;
	qname.len = (u32)strlen(name);
	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &qname);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	file = alloc_file(&path, flags, fops);
	if (IS_ERR(file)) {
		// The caller's inode reference survives the path's release.
		ihold(inode);
		path_put(&path);
	}
	return file;
}

static void file_free_rcu(struct callback_head *head)
{
	struct file *f = container_of(head, struct file, f_rcuhead);

	put_cred(f->f_cred);
	kmem_cache_free(filp_cachep, f);
}

static void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	fmode_t mode = file->f_mode;

	if (file->f_op->release)
		file->f_op->release(inode, file);
	module_put(file->f_op->owner);
	if ((mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
		BUG_ON(atomic_dec_return(&inode->i_readers) < 0);
	} else if (mode & FMODE_WRITER) {
		atomic_dec(&inode->i_writers);
		mnt_put_write_access(mnt);
	}
	dput(dentry);
	mntput(mnt);
	call_rcu(&file->f_rcuhead, file_free_rcu);
}

static void ____fput(struct callback_head *work) { __fput(container_of(work, struct file, f_rcuhead)); }

static void delayed_fput(struct work_struct *unused)
{
	(void)unused;
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	struct file *f, *t;

	// The list was built newest first: release in the order of the drops.
	node = llist_reverse_order(node);
	llist_for_each_entry_safe(f, t, node, f_llist)
		__fput(f);
}
static struct delayed_work delayed_fput_work;

void fput(struct file *file)
{
	if (!atomic_long_dec_and_test(&file->f_count))
		return;
	// Records the caller made itself, not opened through this layer, stay the caller's.
	if (!(file->f_mode & FMODE_OPENED))
		return;
	struct task_struct *task = current;
	if (likely(!in_interrupt() && !(task->flags & TASKF_KTHREAD))) {
		init_task_work(&file->f_rcuhead, ____fput);
		if (!task_work_queue(task, &file->f_rcuhead, TASK_WORK_NOTIFY_RESUME))
			return;
	}
	if (llist_add(&file->f_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count) && (file->f_mode & FMODE_OPENED))
		__fput(file);
}

int filp_flush(struct file *filp, fl_owner_t id)
{
	if (!atomic_long_read(&filp->f_count)) {
		pr_err("VFS: Close: file count is 0 (f_op=%ps)\n", filp->f_op);
		return 0;
	}
	if (filp->f_op && filp->f_op->flush)
		return filp->f_op->flush(filp, id);
	return 0;
}

int filp_close(struct file *filp, fl_owner_t id)
{
	int retval = filp_flush(filp, id);

	fput(filp);
	return retval;
}

void files_init(void)
{
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
					nullptr);
}
