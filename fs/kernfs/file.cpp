// Kernfs file nodes: every open, read, write, poll and mapping is handed to
// the owner's kernfs_ops under an active reference, so removal can wait for
// calls in progress and refuse new ones; open files outlive their node and
// then fail every operation.
#include "kernfs-internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/seq_file.h>
#include <zelvo/poll.h>
#include <zelvo/uio.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>
#include <zelvo/fsnotify.h>
#include <zelvo/dcache.h>
#include <zelvo/bug.h>

struct kernfs_global_locks *kernfs_locks;

// The notification queue ends at its head's own address, so a node's
// notify_next is null exactly when it is not queued.
#define KERNFS_NOTIFY_EOL ((struct kernfs_node *)&kernfs_notify_list)
static struct kernfs_node *kernfs_notify_list = KERNFS_NOTIFY_EOL;
static DEFINE_SPINLOCK(kernfs_notify_lock);

static struct mutex *kernfs_open_file_mutex_ptr(struct kernfs_node *kn)
{
	u32 idx = ((u32)(unsigned long)kn * 0x61C88647u) >> 31;

	return &kernfs_locks->open_file_mutex[idx];
}

static struct kernfs_open_file *kernfs_of(struct file *file)
{
	return (struct kernfs_open_file *)((struct seq_file *)file->private_data)->private_;
}

static const struct kernfs_ops *kernfs_ops_of(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

// The record of a node's open files, read under the node's open-file mutex.
static struct kernfs_open_record *kernfs_deref_open_record(struct kernfs_node *kn)
{
	return rcu_dereference_protected(kn->attr.open, 1);
}

// An active reference for a call on behalf of an open file: null when the
// file was drained or the node is gone.
static bool kernfs_of_get_active(struct kernfs_open_file *of)
{
	if (of->released)
		return false;
	return kernfs_active_get(of->kn) != nullptr;
}

/* ---- Sequence-file reads ---- */

static void *kernfs_seq_begin(struct seq_file *sf, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops;

	mutex_lock(&of->mutex);
	if (!kernfs_of_get_active(of))
		return ERR_PTR(-ENODEV);
	ops = kernfs_ops_of(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);

		// The end call skips the stop and the put for this token.
		if (next == ERR_PTR(-ENODEV)) {
			if (ops->seq_stop)
				ops->seq_stop(sf, next);
			kernfs_active_put(of->kn);
		}
		return next;
	}
	return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_advance(struct seq_file *sf, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);

	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);

		if (next == ERR_PTR(-ENODEV)) {
			if (ops->seq_stop)
				ops->seq_stop(sf, next);
			kernfs_active_put(of->kn);
		}
		return next;
	}
	++*ppos;
	return nullptr;
}

static void kernfs_seq_end(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	if (v != ERR_PTR(-ENODEV)) {
		const struct kernfs_ops *ops = kernfs_ops_of(of->kn);

		if (ops->seq_stop)
			ops->seq_stop(sf, v);
		kernfs_active_put(of->kn);
	}
	mutex_unlock(&of->mutex);
}

static int kernfs_seq_emit(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct kernfs_open_record *on = rcu_dereference_protected(of->kn->attr.open, 1);

	of->event = atomic_read(&on->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

static const struct seq_operations kernfs_seq_iter_ops = {
	.start = kernfs_seq_begin,
	.stop = kernfs_seq_end,
	.next = kernfs_seq_advance,
	.show = kernfs_seq_emit,
};

/* ---- Plain reads and writes ---- */

static size_t kernfs_buf_size(const struct kernfs_open_file *of)
{
	return of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
}

// Gives back a bounce buffer: the preallocated one is unlocked, others freed.
static void kernfs_put_buf(struct kernfs_open_file *of, char *buf)
{
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
}

static ssize_t kernfs_file_read_plain(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = (ssize_t)min_t(size_t, iov_iter_count(iter), PAGE_SIZE);
	const struct kernfs_ops *ops;
	char *buf;

	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
		// The preallocated buffer holds its size and a NUL: never ask the
		// owner for more than that.
		if ((size_t)len > kernfs_buf_size(of))
			len = (ssize_t)kernfs_buf_size(of);
	} else {
		buf = (char *)kmalloc((size_t)len, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}

	mutex_lock(&of->mutex);
	if (!kernfs_of_get_active(of)) {
		len = -ENODEV;
		mutex_unlock(&of->mutex);
		goto out_free;
	}
	of->event = atomic_read(&rcu_dereference_protected(of->kn->attr.open, 1)->event);
	ops = kernfs_ops_of(of->kn);
	if (ops->read)
		len = ops->read(of, buf, (size_t)len, iocb->ki_pos);
	else
		len = -EINVAL;
	kernfs_active_put(of->kn);
	mutex_unlock(&of->mutex);

	if (len < 0)
		goto out_free;
	if (_copy_to_iter(buf, (size_t)len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	iocb->ki_pos += len;

out_free:
	kernfs_put_buf(of, buf);
	return len;
}

static ssize_t kernfs_file_read(struct kiocb *iocb, struct iov_iter *iter)
{
	if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_NODE_SEQ_SHOW)
		return seq_read_iter(iocb, iter);
	return kernfs_file_read_plain(iocb, iter);
}

static ssize_t kernfs_file_write(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = (ssize_t)iov_iter_count(iter);
	const struct kernfs_ops *ops;
	char *buf;

	if (of->atomic_write_len) {
		if ((size_t)len > of->atomic_write_len)
			return -E2BIG;
	} else {
		len = (ssize_t)min_t(size_t, (size_t)len, PAGE_SIZE);
	}

	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}

	if (_copy_from_iter(buf, (size_t)len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	// Owners always get a terminated string.
	buf[len] = '\0';

	mutex_lock(&of->mutex);
	if (!kernfs_of_get_active(of)) {
		mutex_unlock(&of->mutex);
		len = -ENODEV;
		goto out_free;
	}
	ops = kernfs_ops_of(of->kn);
	if (ops->write)
		len = ops->write(of, buf, (size_t)len, iocb->ki_pos);
	else
		len = -EINVAL;
	kernfs_active_put(of->kn);
	mutex_unlock(&of->mutex);

	if (len > 0)
		iocb->ki_pos += len;

out_free:
	kernfs_put_buf(of, buf);
	return len;
}

/* ---- Mappings ---- */

static void kernfs_map_open(struct vm_area_struct *vma)
{
	struct file *file = vma->file;
	struct kernfs_open_file *of = kernfs_of(file);

	if (!of->vm_ops)
		return;
	if (!kernfs_of_get_active(of))
		return;
	if (of->vm_ops->open)
		of->vm_ops->open(vma);
	kernfs_active_put(of->kn);
}

static vm_fault_t kernfs_map_fault(struct vm_fault *vmf)
{
	struct kernfs_open_file *of = kernfs_of(vmf->area->file);
	vm_fault_t ret;

	if (!of->vm_ops)
		return FR_SIGBUS;
	if (!kernfs_of_get_active(of))
		return FR_SIGBUS;
	ret = FR_SIGBUS;
	if (of->vm_ops->fault)
		ret = of->vm_ops->fault(vmf);
	kernfs_active_put(of->kn);
	return ret;
}

static vm_fault_t kernfs_map_page_mkwrite(struct vm_fault *vmf)
{
	struct file *file = vmf->area->file;
	struct kernfs_open_file *of = kernfs_of(file);
	vm_fault_t ret;

	if (!of->vm_ops)
		return FR_SIGBUS;
	if (!kernfs_of_get_active(of))
		return FR_SIGBUS;
	ret = 0;
	if (of->vm_ops->page_mkwrite)
		ret = of->vm_ops->page_mkwrite(vmf);
	else
		file_update_time(file);
	kernfs_active_put(of->kn);
	return ret;
}

static int kernfs_map_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	struct kernfs_open_file *of = kernfs_of(vma->file);
	int ret;

	if (!of->vm_ops)
		return -EINVAL;
	if (!kernfs_of_get_active(of))
		return -EINVAL;
	ret = -EINVAL;
	if (of->vm_ops->access)
		ret = of->vm_ops->access(vma, addr, buf, len, write);
	kernfs_active_put(of->kn);
	return ret;
}

static const struct vm_operations_struct kernfs_mapping_ops = {
	.open = kernfs_map_open,
	.fault = kernfs_map_fault,
	.page_mkwrite = kernfs_map_page_mkwrite,
	.access = kernfs_map_access,
};

static int kernfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	const struct kernfs_ops *ops;
	int rc;

	// Nodes without mmap never take the mutex here: it nests outside the
	// address-space lock for seq-file readers.
	if (!(of->kn->flags & KERNFS_NODE_MMAP))
		return -ENODEV;

	mutex_lock(&of->mutex);
	rc = -ENODEV;
	if (!kernfs_of_get_active(of))
		goto out_unlock;

	ops = kernfs_ops_of(of->kn);
	rc = ops->mmap(of, vma);
	if (rc)
		goto out_put;

	// The owner put another file behind the area: nothing to wrap.
	if (vma->file != file)
		goto out_put;

	rc = -EINVAL;
	if (of->mmapped && of->vm_ops != vma->ops)
		goto out_put;
	// A close cannot be wrapped safely: it would run after the drain.
	if (vma->ops && vma->ops->close)
		goto out_put;

	rc = 0;
	if (!of->mmapped) {
		struct mutex *mutex = kernfs_open_file_mutex_ptr(of->kn);

		mutex_lock(mutex);
		of->mmapped = true;
		kernfs_deref_open_record(of->kn)->nr_mmapped++;
		of->vm_ops = vma->ops;
		mutex_unlock(mutex);
	}
	vma->ops = &kernfs_mapping_ops;
out_put:
	kernfs_active_put(of->kn);
out_unlock:
	mutex_unlock(&of->mutex);
	return rc;
}

/* ---- Open and release ---- */

// Attaches of to the node's open record, making the record on first use.
static int kernfs_attach_open_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct mutex *mutex = kernfs_open_file_mutex_ptr(kn);
	struct kernfs_open_record *on;

	mutex_lock(mutex);
	on = kernfs_deref_open_record(kn);
	if (!on) {
		on = (struct kernfs_open_record *)kzalloc(sizeof(*on), GFP_KERNEL);
		if (!on) {
			mutex_unlock(mutex);
			return -ENOMEM;
		}
		atomic_set(&on->event, 1);
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->files);
		rcu_assign_pointer(kn->attr.open, on);
	}
	list_add_tail(&of->list, &on->files);
	if (kn->flags & KERNFS_NODE_RELEASE)
		on->nr_to_release++;
	mutex_unlock(mutex);
	return 0;
}

// Takes of off the node's record; the record goes with its last file.
static void kernfs_detach_open_file(struct kernfs_node *kn, struct kernfs_open_file *of, bool open_failed)
{
	struct mutex *mutex = kernfs_open_file_mutex_ptr(kn);
	struct kernfs_open_record *on;

	mutex_lock(mutex);
	on = kernfs_deref_open_record(kn);
	if (!on) {
		mutex_unlock(mutex);
		return;
	}
	if (of->mmapped) {
		of->mmapped = false;
		on->nr_mmapped--;
	}
	if (kn->flags & KERNFS_NODE_RELEASE) {
		// A failed open was never released; a closed one was, at close or drain.
		WARN_ON_ONCE(of->released == open_failed);
		if (open_failed)
			on->nr_to_release--;
	}
	if (!list_empty(&of->list))
		list_del(&of->list);
	if (list_empty(&on->files)) {
		rcu_assign_pointer(kn->attr.open, nullptr);
		kfree_rcu(on, rcu);
	}
	mutex_unlock(mutex);
}

static int kernfs_file_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_fs_private;
	struct kernfs_root *root = kernfs_root_of(kn);
	const struct kernfs_ops *ops;
	struct kernfs_open_file *of;
	bool has_read, has_write;
	int error = -EACCES;

	if (!kernfs_active_get(kn))
		return -ENODEV;

	ops = kernfs_ops_of(kn);
	has_read = ops->seq_show || ops->read || ops->mmap;
	has_write = ops->write || ops->mmap;

	if (root->flags & KERNFS_ROOT_OPEN_PERM_CHECK) {
		if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
			goto err_out;
		if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
			goto err_out;
	}

	error = -ENOMEM;
	of = (struct kernfs_open_file *)kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;
	INIT_LIST_HEAD(&of->list);

	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		error = -ENOMEM;
		of->prealloc_buf = (char *)kmalloc(kernfs_buf_size(of) + 1, GFP_KERNEL);
		if (!of->prealloc_buf)
			goto err_free;
		mutex_init(&of->prealloc_mutex);
	}

	error = seq_open(file, ops->seq_show ? &kernfs_seq_iter_ops : nullptr);
	if (error)
		goto err_free;
	of->seq_file = (struct seq_file *)file->private_data;
	of->seq_file->private_ = of;
	// The seq-file open clears it; writes here do mean their position.
	if (file->f_mode & FMODE_WRITE)
		file->f_mode |= FMODE_PWRITE;

	error = kernfs_attach_open_file(kn, of);
	if (error)
		goto err_seq_release;

	if (ops->open) {
		error = ops->open(of);
		if (error)
			goto err_detach;
	}

	kernfs_active_put(kn);
	return 0;

err_detach:
	kernfs_detach_open_file(kn, of, true);
err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_active_put(kn);
	return error;
}

// Calls the owner's release once per open file; the open-file mutex is held.
static void kernfs_release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	if (!of->released) {
		// Straight through the node's ops: the node may be going away,
		// and the release must run all the same.
		kn->attr.ops->release(of);
		of->released = true;
		kernfs_deref_open_record(kn)->nr_to_release--;
	}
}

static int kernfs_file_release(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_fs_private;
	struct kernfs_open_file *of = kernfs_of(file);

	if (kn->flags & KERNFS_NODE_RELEASE) {
		struct mutex *mutex = kernfs_open_file_mutex_ptr(kn);

		mutex_lock(mutex);
		kernfs_release_file(kn, of);
		mutex_unlock(mutex);
	}
	kernfs_detach_open_file(kn, of, false);
	seq_release(inode, file);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

bool kernfs_open_files_need_drain(struct kernfs_node *kn)
{
	struct kernfs_open_record *on;
	bool ret;

	if (kernfs_type(kn) != KERNFS_NODE_FILE || !(kn->flags & (KERNFS_NODE_MMAP | KERNFS_NODE_RELEASE)))
		return false;
	mutex_lock(kernfs_open_file_mutex_ptr(kn));
	on = kernfs_deref_open_record(kn);
	ret = on && (on->nr_mmapped || on->nr_to_release);
	mutex_unlock(kernfs_open_file_mutex_ptr(kn));
	return ret;
}

void kernfs_detach_open_files(struct kernfs_node *kn)
{
	struct mutex *mutex = kernfs_open_file_mutex_ptr(kn);
	struct kernfs_open_record *on;
	struct kernfs_open_file *of;

	mutex_lock(mutex);
	on = kernfs_deref_open_record(kn);
	if (!on) {
		mutex_unlock(mutex);
		return;
	}
	list_for_each_entry(of, &on->files, list) {
		struct inode *inode = of->file->f_inode;

		if (of->mmapped) {
			unmap_mapping_range(inode->i_map, 0, 0, true);
			of->mmapped = false;
			on->nr_mmapped--;
		}
		if (kn->flags & KERNFS_NODE_RELEASE)
			kernfs_release_file(kn, of);
	}
	WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
	mutex_unlock(mutex);
}

/* ---- Poll and notification ---- */

__poll_t kernfs_default_poll(struct kernfs_open_file *of, poll_table *wait)
{
	struct kernfs_open_record *on = rcu_dereference_protected(of->kn->attr.open, 1);

	poll_wait(of->file, &on->poll, wait);
	if (of->event != atomic_read(&on->event))
		return DEFAULT_POLLMASK | EPOLLERR | EPOLLPRI;
	return DEFAULT_POLLMASK;
}

static __poll_t kernfs_file_poll(struct file *filp, poll_table *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	__poll_t ret;

	if (!kernfs_of_get_active(of))
		return DEFAULT_POLLMASK | EPOLLERR | EPOLLPRI;
	if (of->kn->attr.ops->poll)
		ret = of->kn->attr.ops->poll(of, wait);
	else
		ret = kernfs_default_poll(of, wait);
	kernfs_active_put(of->kn);
	return ret;
}

static void kernfs_notify_workfn(struct work_struct *work)
{
	struct kernfs_node *kn;
	struct kernfs_sb_info *info;
	struct kernfs_root *root;
	unsigned long flags;

	(void)work;
	for (;;) {
		spin_lock_irqsave(&kernfs_notify_lock, flags);
		kn = kernfs_notify_list;
		if (kn == KERNFS_NOTIFY_EOL) {
			spin_unlock_irqrestore(&kernfs_notify_lock, flags);
			return;
		}
		kernfs_notify_list = kn->attr.notify_next;
		kn->attr.notify_next = nullptr;
		spin_unlock_irqrestore(&kernfs_notify_lock, flags);

		root = kernfs_root_of(kn);
		down_read(&root->kernfs_supers_rwsem);
		list_for_each_entry(info, &root->supers, node) {
			struct kernfs_node *parent;
			struct inode *p_inode = nullptr;
			struct inode *inode;
			struct qstr name;

			// Only instances that hold the node's inode have watchers on it.
			inode = ilookup(info->sb, kernfs_ino(kn));
			if (!inode)
				continue;
			name = {};
			name.name = (const unsigned char *)kn->name;
			name.len = (u32)strlen(kn->name);
			parent = kernfs_get_parent_ref(kn);
			if (parent) {
				p_inode = ilookup(info->sb, kernfs_ino(parent));
				if (p_inode) {
					fsnotify(FS_MODIFY | FS_EVENT_ON_CHILD, inode, FSNOTIFY_EVENT_INODE, p_inode,
						 &name, inode, 0);
					iput(p_inode);
				}
				kernfs_put(parent);
			}
			if (!p_inode)
				fsnotify(FS_MODIFY | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0), inode,
					 FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
			iput(inode);
		}
		up_read(&root->kernfs_supers_rwsem);
		kernfs_put(kn);
	}
}

static DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

void kernfs_notify(struct kernfs_node *kn)
{
	struct kernfs_open_record *on;
	unsigned long flags;

	if (WARN_ON(kernfs_type(kn) != KERNFS_NODE_FILE))
		return;

	rcu_read_lock();
	on = rcu_dereference(kn->attr.open);
	if (on) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	rcu_read_unlock();

	spin_lock_irqsave(&kernfs_notify_lock, flags);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

const struct file_operations kernfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = kernfs_file_read,
	.write_iter = kernfs_file_write,
	.poll = kernfs_file_poll,
	.mmap = kernfs_file_mmap,
	.open = kernfs_file_open,
	.release = kernfs_file_release,
	.fsync = noop_fsync,
};

struct kernfs_node *kernfs_create_file_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					  kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					  void *priv, const void *ns)
{
	struct kernfs_node *kn;
	unsigned int flags = KERNFS_NODE_FILE;
	int rc;

	kn = kernfs_new_child_node(parent, name, (mode & S_IALLUGO) | S_IFREG, uid, gid, flags);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);

	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_NODE_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_NODE_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_NODE_RELEASE;

	rc = kernfs_add_node(kn);
	if (rc) {
		kernfs_put(kn);
		return (struct kernfs_node *)ERR_PTR(rc);
	}
	return kn;
}
