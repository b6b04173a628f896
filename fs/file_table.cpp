// Open files: allocation under the system-wide limit, the reference count
// and the final release. The release may sleep and take locks the dropping
// context holds, so it never runs there: a task runs it on its way back to
// user mode, everything else hands it to a work item.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/fsnotify.h>
#include <zelvo/filelock.h>
#include <zelvo/eventpoll.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/task_work.h>
#include <zelvo/llist.h>
#include <zelvo/workqueue.h>
#include <zelvo/rcupdate.h>
#include <zelvo/module_ref.h>
#include <zelvo/pid.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/sysctl.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/minmax.h>
#include <zelvo/string.h>
#include "internal.h"

static struct kmem_cache *filp_cachep;

// Changed only with local interrupts disabled; read through its low word.
static s64 nr_files;
// The open count at the last "file-max limit" report.
static unsigned long old_max;

unsigned long max_files = 8192;
unsigned long get_max_files(void) { return max_files; }

static unsigned long get_nr_files(void) { return (unsigned long)READ_ONCE(nr_files); }

static void nr_files_add(int delta)
{
	unsigned long flags;
	local_irq_save(flags);
	nr_files += delta;
	local_irq_restore(flags);
}

const struct file_operations empty_fops = {};

void i_readcount_dec(struct inode *inode) { BUG_ON(atomic_dec_return(&inode->i_readers) < 0); }

static void file_free_rcu(struct callback_head *head)
{
	struct file *f = container_of(head, struct file, f_rcuhead);

	put_cred(f->f_cred);
	if (f->f_mode & FMODE_BACKING)
		kfree(container_of(f, struct backing_file, file));
	else
		kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f)
{
	if (!(f->f_mode & FMODE_NOACCOUNT))
		nr_files_add(-1);
	call_rcu(&f->f_rcuhead, file_free_rcu);
}

static void init_file(struct file *f, int flags, const struct cred *cred)
{
	f->f_cred = get_cred(cred);
	atomic_long_set(&f->f_count, 1);
	mutex_init(&f->f_pos_lock);
	f->f_flags = (unsigned int)flags;
	// O_RDONLY gives read, O_WRONLY write, O_RDWR both, 3 neither.
	f->f_mode = (fmode_t)(((flags + 1) & O_ACCMODE) | (flags & __FMODE_NONOTIFY));
}

struct file *alloc_empty_file(int flags, const struct cred *cred)
{
	if (get_nr_files() >= max_files && !capable(CAP_SYS_ADMIN)) {
		// The cheap word said full; the exact count decides. A negative
		// exact count (a racing release) lets the allocation go on.
		s64 exact = READ_ONCE(nr_files);
		if (exact >= 0 && (u64)exact >= max_files) {
			if (get_nr_files() > old_max) {
				pr_info("VFS: file-max limit %lu reached\n", get_max_files());
				old_max = get_nr_files();
			}
			return (struct file *)ERR_PTR(-ENFILE);
		}
	}
	auto *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (!f)
		return (struct file *)ERR_PTR(-ENOMEM);
	init_file(f, flags, cred);
	nr_files_add(1);
	return f;
}

struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred)
{
	auto *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (!f)
		return (struct file *)ERR_PTR(-ENOMEM);
	init_file(f, flags, cred);
	f->f_mode |= FMODE_NOACCOUNT;
	return f;
}

struct file *alloc_empty_backing_file(int flags, const struct cred *cred)
{
	auto *ff = (struct backing_file *)kzalloc(sizeof(struct backing_file), GFP_KERNEL);
	if (!ff)
		return (struct file *)ERR_PTR(-ENOMEM);
	init_file(&ff->file, flags, cred);
	ff->file.f_mode |= FMODE_BACKING | FMODE_NOACCOUNT;
	return &ff->file;
}

static void file_init_path(struct file *file, const struct path *path, const struct file_operations *fop)
{
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = file->f_inode->i_map;
	file->f_wb_err = errseq_sample(&file->f_mapping->wb_err);
	file->f_sb_err = 0;
	if (fop->llseek)
		file->f_mode |= FMODE_LSEEK;
	if ((file->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
		file->f_mode |= FMODE_CAN_READ;
	if ((file->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
		file->f_mode |= FMODE_CAN_WRITE;
	file->f_iocb_flags = iocb_flags(file);
	file->f_mode |= FMODE_OPENED;
	file->f_op = fop;
	if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
		i_readcount_inc(path->dentry->d_inode);
}

struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fop)
{
	struct file *file = alloc_empty_file(flags, current_cred());
	if (!IS_ERR(file))
		file_init_path(file, path, fop);
	return file;
}

// A pseudo file's dentry is on no tree: its path name is its own name.
static char *pseudo_dname(struct dentry *dentry, char *buffer, int buflen)
{
	int len = (int)dentry->d_name.len;

	if (len + 1 > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	char *p = buffer + buflen - len - 1;
	memcpy(p, dentry->d_name.name, (size_t)len);
	p[len] = 0;
	return p;
}

static const struct dentry_operations anon_ops = {
	.d_dname = pseudo_dname,
};

struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
			       const struct file_operations *fops)
{
	struct qstr this_ = {};
	struct path path;

	this_.name = (const unsigned char *)name;
	this_.len = (u32)strlen(name);

	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	if (!mnt->mnt_sb->s_d_op)
		d_set_d_op(path.dentry, &anon_ops);
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	struct file *file = alloc_file(&path, flags, fops);
	if (IS_ERR(file)) {
		// The caller's inode reference survives the dentry's drop.
		ihold(inode);
		path_put(&path);
	}
	return file;
}

struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops)
{
	struct file *f = alloc_file(&base->f_path, flags, fops);
	if (!IS_ERR(f)) {
		path_get(&f->f_path);
		f->f_mapping = base->f_mapping;
	}
	return f;
}

// The final release. Only opened files undo an open; every file gives back
// its record.
static void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	fmode_t mode = file->f_mode;

	if (!(mode & FMODE_OPENED))
		goto out;
	might_sleep();
	if (!(mode & FMODE_NONOTIFY))
		fsnotify_file(file, (mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
	if (file->f_ep)
		eventpoll_release_watched_file(file);
	locks_remove_file(file);
	if ((file->f_flags & FASYNC) && file->f_op->fasync)
		file->f_op->fasync(-1, file, 0);
	if (file->f_op->release)
		file->f_op->release(inode, file);
	if (S_ISCHR(inode->i_mode) && inode->i_special.i_cdev && !(mode & FMODE_PATH))
		cdev_put(inode->i_special.i_cdev);
	if (file->f_op->owner)
		module_put(file->f_op->owner);
	put_pid(file->f_owner.pid);
	if ((mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
		i_readcount_dec(inode);
	} else if (mode & FMODE_WRITER) {
		put_write_access(inode);
		mnt_put_write_access(mnt);
	}
	// The owner of a detached tree takes it down unless it was attached.
	if (unlikely(mode & FMODE_NEED_UNMOUNT))
		dissolve_on_fput(mnt);
	dput(dentry);
	mntput(mnt);
out:
	if (mode & FMODE_BACKING)
		path_put(backing_file_real_path(file));
	file_free(file);
}

static LLIST_HEAD(delayed_fput_list);

static void delayed_fput(struct work_struct *unused)
{
	(void)unused;
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	struct file *f, *t;

	llist_for_each_entry_safe(f, t, node, f_llist)
		__fput(f);
}

static struct delayed_work delayed_fput_work;

static void ____fput(struct callback_head *work) { __fput(container_of(work, struct file, f_rcuhead)); }

void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	flush_delayed_work(&delayed_fput_work);
}

void fput(struct file *file)
{
	if (!atomic_long_dec_and_test(&file->f_count))
		return;
	struct task_struct *task = current;

	if (!in_interrupt() && !(task->flags & TASKF_KTHREAD)) {
		init_task_work(&file->f_rcuhead, ____fput);
		if (!task_work_queue(task, &file->f_rcuhead, TASK_WORK_NOTIFY_RESUME))
			return;
		// The task is past its last task-work run: the work item does it.
	}
	if (llist_add(&file->f_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count))
		__fput(file);
}

int filp_flush(struct file *filp, fl_owner_t id)
{
	int retval = 0;

	if (!atomic_long_read(&filp->f_count)) {
		pr_warn("VFS: Close: file count is 0 (f_op=%ps)\n", filp->f_op);
		return 0;
	}
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (!(filp->f_mode & FMODE_PATH)) {
		dnotify_flush(filp, id);
		locks_remove_posix(filp, id);
	}
	return retval;
}

int filp_close(struct file *filp, fl_owner_t id)
{
	int retval = filp_flush(filp, id);
	fput(filp);
	return retval;
}

int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_LARGEFILE) && inode->i_size > (loff_t)MAX_NON_LFS)
		return -EOVERFLOW;
	return 0;
}

/* ---- Limits and their sysctls ---- */

static unsigned long files_stat[3];
static unsigned long max_files_min = 0;
static unsigned long max_files_max = 0x7fffffff;
static unsigned int nr_open_min = BITS_PER_LONG;
// The largest count whose pointer array stays below the largest int in bytes, in whole words.
static unsigned int nr_open_max = 0x3fffffe0;

static int proc_nr_files(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	files_stat[0] = get_nr_files();
	files_stat[1] = 0;
	files_stat[2] = max_files;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static struct ctl_table fs_stat_sysctls[] = {
	{
		.procname = "file-nr",
		.data = files_stat,
		.maxlen = sizeof(files_stat),
		.mode = 0444,
		.proc_handler = proc_nr_files,
	},
	{
		.procname = "file-max",
		.data = &max_files,
		.maxlen = sizeof(max_files),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &max_files_min,
		.extra2 = &max_files_max,
	},
	{
		.procname = "nr_open",
		.data = &sysctl_nr_open,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_douintvec_minmax,
		.extra1 = &nr_open_min,
		.extra2 = &nr_open_max,
	},
};

static int __init init_fs_stat_sysctls(void)
{
	if (!register_sysctl_sz("fs", fs_stat_sysctls, ARRAY_SIZE(fs_stat_sysctls)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "fs_stat_sysctls", "fs");
	return 0;
}
fs_initcall(init_fs_stat_sysctls);

void files_init(void)
{
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	nr_files = 0;
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
}

// Ten percent of the memory left after the memory in use at start-up
// (counted half again), in files of 1 KiB.
void files_maxfiles_init(void)
{
	unsigned long total = totalram_pages();
	unsigned long used = total - nr_free_pages();
	unsigned long reserve = min(used * 3 / 2, total - 1);
	unsigned long n = ((total - reserve) * (PAGE_SIZE / 1024)) / 10;

	max_files = max(n, 8192UL);
}
