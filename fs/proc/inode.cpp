// /proc inodes, and the guarded file operations of registered files: every
// call into an entry's operations counts itself in the entry's use count,
// so that a remover can wait for the calls in progress and release the
// files still open before the owner frees what the operations use.
#include "internal.h"
#include <zelvo/sysctl.h>
#include <zelvo/slab.h>
#include <zelvo/completion.h>
#include <zelvo/pagemap.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/mm_types.h>
#include <zelvo/seq_file.h>
#include <zelvo/dcache.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/poll.h>

#ifndef EPOLLWRNORM
#define EPOLLWRNORM 0x00000100
#endif
#define PROC_DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

struct kmem_cache *proc_inode_cachep;
struct kmem_cache *pde_opener_cache;

/* ---- Inodes ---- */

static struct inode *proc_alloc_inode(struct super_block *sb)
{
	auto *ei = (struct proc_inode_info *)kmem_cache_alloc_lru(proc_inode_cachep, nullptr, GFP_KERNEL);

	if (!ei)
		return nullptr;
	memset(ei, 0, offsetof(struct proc_inode_info, vfs_inode));
	return &ei->vfs_inode;
}

static void proc_free_inode(struct inode *inode) { kmem_cache_free(proc_inode_cachep, PROC_I(inode)); }

static void proc_evict_inode(struct inode *inode)
{
	struct proc_inode_info *ei = PROC_I(inode);
	struct ctl_table_header *head;

	truncate_inode_pages_final(&inode->i_own_map);
	clear_inode(inode);

	if (ei->pid) {
		spin_lock(&proc_pid_inodes_lock);
		hlist_del_init_rcu(&ei->sibling_inodes);
		spin_unlock(&proc_pid_inodes_lock);
		put_pid(ei->pid);
		ei->pid = nullptr;
	}
	if (ei->pde) {
		pde_drop(ei->pde);
		ei->pde = nullptr;
	}
	head = ei->sysctl;
	if (head) {
		ei->sysctl = nullptr;
		sysctl_evict_inode(inode, head);
	}
}

static void proc_inode_init_once(void *foo)
{
	struct proc_inode_info *ei = (struct proc_inode_info *)foo;

	inode_init_once(&ei->vfs_inode);
}

void proc_caches_init(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode_info), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, proc_inode_init_once);
	pde_opener_cache =
		kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0, SLAB_ACCOUNT | SLAB_PANIC, nullptr);
	proc_dir_entry_cache = kmem_cache_create_usercopy(
		"proc_dir_entry", PDE_OBJECT_SIZE, 0, SLAB_PANIC, offsetof(struct proc_dir_entry, inline_name),
		PDE_INLINE_NAME_LEN, nullptr);
}

struct inode *proc_entry_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode(sb);

	if (!inode) {
		pde_drop(de);
		return nullptr;
	}
	inode->i_fs_private = de->data;
	inode->i_number = de->low_ino;
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	PROC_I(inode)->pde = de;

	if (S_ISDIR(de->mode) && !de->proc_iops) {
		make_empty_dir_inode(inode);
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_owner_uid = de->uid;
		inode->i_owner_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fops = (de->flags & PDE_HAS_READ_ITER) ? &proc_guarded_iter_file_ops : &proc_guarded_file_ops;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fops = de->proc_dir_ops;
	} else if (S_ISLNK(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fops = nullptr;
	} else {
		BUG();
	}
	return inode;
}

static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct proc_mount_info *fs_info = proc_sb_info(root->d_sb);

	if (fs_info->pid_gid != GLOBAL_ROOT_GID)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fs_info->pid_gid));
	if (fs_info->hide_pid != HIDEPID_OFF) {
		const char *word;

		switch (fs_info->hide_pid) {
		case HIDEPID_NO_ACCESS:
			word = "noaccess";
			break;
		case HIDEPID_INVISIBLE:
			word = "invisible";
			break;
		case HIDEPID_NOT_PTRACEABLE:
			word = "ptraceable";
			break;
		default:
			WARN_ONCE(1, "bad hide_pid value: %d\n", fs_info->hide_pid);
			word = "unknown";
			break;
		}
		seq_printf(seq, ",hidepid=%s", word);
	}
	if (fs_info->pidonly != PROC_PIDONLY_OFF)
		seq_printf(seq, ",subset=pid");
	return 0;
}

const struct super_operations proc_super_ops = {
	.alloc_inode = proc_alloc_inode,
	.free_inode = proc_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.show_options = proc_show_options,
};

/* ---- Use counting and removal ---- */

bool pde_enter(struct proc_dir_entry *pde)
{
	int users = atomic_read(&pde->pde_users);

	do {
		if (users < 0)
			return false;
	} while (!atomic_try_cmpxchg(&pde->pde_users, &users, users + 1));
	return true;
}

void pde_leave(struct proc_dir_entry *pde)
{
	// The remover waits once the bias is in; the last call out wakes it.
	if (atomic_dec_return(&pde->pde_users) == (int)PDE_DRAINING_BIAS)
		complete(pde->pde_drain_done);
}

// Called with the openers lock held; returns with it released.
static void pde_opener_close(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	struct file *file = pdeo->file;

	pdeo->closing = 1;
	spin_unlock(&pde->pde_openers_lock);
	pde->proc_ops->proc_release(file_inode(file), file);
	spin_lock(&pde->pde_openers_lock);
	list_del(&pdeo->lh);
	struct completion *c = pdeo->c;
	spin_unlock(&pde->pde_openers_lock);
	if (c)
		complete(c);
	kmem_cache_free(pde_opener_cache, pdeo);
}

// Releases the file once: a record another closer is releasing right now is
// waited for instead. Called with the openers lock held; returns with it released.
static void pde_opener_finish(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	if (pdeo->closing) {
		DECLARE_COMPLETION_ONSTACK(closed);

		pdeo->c = &closed;
		spin_unlock(&pde->pde_openers_lock);
		wait_for_completion(&closed);
	} else {
		pde_opener_close(pde, pdeo);
	}
}

void pde_drain(struct proc_dir_entry *pde)
{
	DECLARE_COMPLETION_ONSTACK(c);

	pde->pde_drain_done = &c;
	if (atomic_fetch_add((int)PDE_DRAINING_BIAS, &pde->pde_users) != 0)
		wait_for_completion(&c);

	// No call enters any more; release what is still open on the entry.
	spin_lock(&pde->pde_openers_lock);
	while (!list_empty(&pde->pde_openers)) {
		struct pde_opener *pdeo = list_first_entry(&pde->pde_openers, struct pde_opener, lh);

		pde_opener_finish(pde, pdeo);
		spin_lock(&pde->pde_openers_lock);
	}
	spin_unlock(&pde->pde_openers_lock);
}

/* ---- Guarded operations ---- */

// Runs call inside the entry's use count; a permanent entry needs none. The
// operations are read only inside call, once the entry is known to stay.
template <typename R, typename Call> static R pde_guarded(struct proc_dir_entry *pde, R gone, Call call)
{
	if (pde_is_permanent(pde))
		return call();
	if (!pde_enter(pde))
		return gone;
	R rv = call();
	pde_leave(pde);
	return rv;
}

static loff_t proc_guarded_lseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_guarded<loff_t>(pde, -EINVAL, [&]() -> loff_t {
		return pde->proc_ops->proc_lseek ? pde->proc_ops->proc_lseek(file, offset, whence) : -EINVAL;
	});
}

static ssize_t proc_guarded_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));

	return pde_guarded<ssize_t>(pde, -EIO, [&] { return pde->proc_ops->proc_read_iter(iocb, iter); });
}

static ssize_t proc_guarded_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_guarded<ssize_t>(pde, -EIO, [&]() -> ssize_t {
		return pde->proc_ops->proc_read ? pde->proc_ops->proc_read(file, buf, count, ppos) : -EIO;
	});
}

static ssize_t proc_guarded_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_guarded<ssize_t>(pde, -EIO, [&]() -> ssize_t {
		return pde->proc_ops->proc_write ? pde->proc_ops->proc_write(file, buf, count, ppos) : -EIO;
	});
}

static __poll_t proc_guarded_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_guarded<__poll_t>(pde, PROC_DEFAULT_POLLMASK, [&]() -> __poll_t {
		return pde->proc_ops->proc_poll ? pde->proc_ops->proc_poll(file, pts) : PROC_DEFAULT_POLLMASK;
	});
}

static long proc_guarded_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_guarded<long>(pde, -ENOTTY, [&]() -> long {
		return pde->proc_ops->proc_ioctl ? pde->proc_ops->proc_ioctl(file, cmd, arg) : -ENOTTY;
	});
}

static int proc_guarded_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_guarded<int>(pde, -EIO, [&]() -> int {
		return pde->proc_ops->proc_mmap ? pde->proc_ops->proc_mmap(file, vma) : -EIO;
	});
}

static unsigned long proc_guarded_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
						    unsigned long pgoff, unsigned long flags)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_guarded<unsigned long>(pde, (unsigned long)-EIO, [&]() -> unsigned long {
		if (pde->proc_ops->proc_get_unmapped_area)
			return pde->proc_ops->proc_get_unmapped_area(file, orig_addr, len, pgoff, flags);
		// Without one of its own the caller's address space finds the room.
		if (current->mm && current->mm->area_finder)
			return current->mm->area_finder(file, orig_addr, len, pgoff, flags);
		return orig_addr;
	});
}

static int proc_guarded_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	int (*open)(struct inode *, struct file *);
	struct pde_opener *pdeo = nullptr;
	int rv = 0;

	// Seeks are refused before they reach an entry without a seek operation.
	if (!(pde->flags & PDE_HAS_LSEEK))
		file->f_mode &= ~FMODE_LSEEK;

	if (pde_is_permanent(pde)) {
		open = pde->proc_ops->proc_open;
		return open ? open(inode, file) : 0;
	}
	if (!pde_enter(pde))
		return -ENOENT;
	bool has_release = pde->proc_ops->proc_release != nullptr;
	if (has_release) {
		pdeo = (struct pde_opener *)kmem_cache_alloc(pde_opener_cache, GFP_KERNEL);
		if (!pdeo) {
			rv = -ENOMEM;
			goto out;
		}
	}
	open = pde->proc_ops->proc_open;
	if (open)
		rv = open(inode, file);
	if (has_release) {
		if (rv == 0) {
			pdeo->file = file;
			pdeo->closing = 0;
			pdeo->c = nullptr;
			spin_lock(&pde->pde_openers_lock);
			list_add_tail(&pdeo->lh, &pde->pde_openers);
			spin_unlock(&pde->pde_openers_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}
out:
	pde_leave(pde);
	return rv;
}

static int proc_guarded_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	struct pde_opener *pdeo;

	if (pde_is_permanent(pde)) {
		int (*release)(struct inode *, struct file *) = pde->proc_ops->proc_release;
		return release ? release(inode, file) : 0;
	}
	spin_lock(&pde->pde_openers_lock);
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file != file)
			continue;
		pde_opener_finish(pde, pdeo);
		return 0;
	}
	// The remover released it already.
	spin_unlock(&pde->pde_openers_lock);
	return 0;
}

const struct file_operations proc_guarded_iter_file_ops = {
	.llseek = proc_guarded_lseek,
	.write = proc_guarded_write,
	.read_iter = proc_guarded_read_iter,
	.poll = proc_guarded_poll,
	.unlocked_ioctl = proc_guarded_ioctl,
	.mmap = proc_guarded_mmap,
	.open = proc_guarded_open,
	.release = proc_guarded_release,
	.get_unmapped_area = proc_guarded_get_unmapped_area,
};

const struct file_operations proc_guarded_file_ops = {
	.llseek = proc_guarded_lseek,
	.read = proc_guarded_read,
	.write = proc_guarded_write,
	.poll = proc_guarded_poll,
	.unlocked_ioctl = proc_guarded_ioctl,
	.mmap = proc_guarded_mmap,
	.open = proc_guarded_open,
	.release = proc_guarded_release,
	.get_unmapped_area = proc_guarded_get_unmapped_area,
};
