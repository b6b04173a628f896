// System V shared memory: segments backed by unlinked files of the internal
// tmpfs, attached through one clone file per attachment whose mapping and
// area operations count the attachments, removal deferred to the last
// detach, memory locking, and removal of orphans whose creator is gone.
#include <zelvo/shm.h>
#include <zelvo/ipc.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/seq_file.h>
#include <zelvo/timekeeping.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>

bool shm_warned_open, shm_warned_close, shm_warned_rmid_ns, shm_warned_exit_ref, shm_warned_no_fault;

// Each state the counting rules exclude is reported the first time only.
static void shm_warn_once(bool *warned)
{
	if (*warned)
		return;
	*warned = true;
	WARN_ON(true);
}

static struct ipc_namespace *shm_ns(void) { return current->nsproxy->ipc_ns; }
static struct ipc_ids *shm_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }
static struct shm_segment *shp_of(struct kern_ipc_perm *perm) { return container_of(perm, struct shm_segment, perm); }
static struct shm_attach_data *shm_data(struct file *file) { return (struct shm_attach_data *)file->private_data; }

static void shm_rcu_free(struct callback_head *head)
{
	struct kern_ipc_perm *perm = container_of(head, struct kern_ipc_perm, rcu);
	kfree(shp_of(perm));
}

static unsigned long shm_pages(u32 size) { return ((unsigned long)size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// Called with the segment locked in an RCU read section; releases both.
static void shm_destroy(struct ipc_namespace *ns, struct shm_segment *shp)
{
	struct file *file = shp->file;
	shp->file = nullptr;
	ns->shm_tot -= (u32)shm_pages(shp->segsz);
	list_del_init(&shp->creator_link);
	ipc_remove_object(shm_ids(ns), &shp->perm);
	ipc_unlock_object(&shp->perm);
	rcu_read_unlock();
	shmem_lock_in_memory(file, false, shp->mlock_ucounts);
	fput(file);
	ipc_update_pid(&shp->cpid, nullptr);
	ipc_update_pid(&shp->lpid, nullptr);
	ipc_put_ref(&shp->perm, shm_rcu_free);
}

static bool shm_may_destroy(struct shm_segment *shp)
{
	return shp->nattch == 0 && (shp->ns->shm_rmid_forced || (shp->perm.mode & SHM_DESTROY_PENDING));
}

/* Segments */

static int newseg(struct ipc_namespace *ns, struct ipc_get_params *params)
{
	size_t size = params->u.size;
	int shmflg = params->flags;
	unsigned long numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	char name[13];

	if (size < 1 || size > ns->shm_ctlmax)
		return -EINVAL;
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;

	struct shm_segment *shp = (struct shm_segment *)kzalloc(sizeof(*shp), GFP_KERNEL_ACCOUNT);
	if (!shp)
		return -ENOMEM;
	spin_lock_init(&shp->perm.lock);
	shp->perm.key = params->key;
	shp->perm.mode = (u16)(shmflg & 0777);
	shp->mlock_ucounts = nullptr;
	INIT_LIST_HEAD(&shp->creator_link);
	snprintf(name, sizeof(name), "SYSV%08x", (unsigned int)params->key);

	struct file *file;
	if (shmflg & SHM_HUGE_PAGES) {
		file = (struct file *)ERR_PTR(-EINVAL);
	} else {
		unsigned long acctflag = 0;
		if ((shmflg & SHM_NO_RESERVE) && overcommit_memory_policy != OVERCOMMIT_NEVER)
			acctflag = SHMEM_NORESERVE;
		file = shmem_file_setup(name, (loff_t)size, acctflag);
	}
	if (IS_ERR(file)) {
		// Never published: the record goes after a grace period.
		refcount_set(&shp->perm.refcount, 1);
		ipc_put_ref(&shp->perm, shm_rcu_free);
		return (int)PTR_ERR(file);
	}

	shp->cpid = get_pid(task_tgid(current));
	shp->lpid = nullptr;
	shp->atime = shp->dtime = 0;
	shp->ctime = ktime_get_real_seconds();
	shp->segsz = (u32)size;
	shp->nattch = 0;
	shp->file = file;
	shp->creator = current;

	int err = ipc_add_object(shm_ids(ns), &shp->perm, ns->shm_ctlmni);
	if (err < 0) {
		ipc_update_pid(&shp->cpid, nullptr);
		fput(file);
		ipc_put_ref(&shp->perm, shm_rcu_free);
		return err;
	}
	shp->ns = ns;
	list_add(&shp->creator_link, &current->sysvshm.shm_clist);
	// Process memory maps show the identifier as the inode number.
	file_inode(file)->i_number = (unsigned long)shp->perm.id;
	ns->shm_tot += (u32)numpages;
	int id = shp->perm.id;
	ipc_unlock_object(&shp->perm);
	rcu_read_unlock();
	return id;
}

static int shm_associate(struct kern_ipc_perm *perm, int flags) { return 0; }

static int shm_more_checks(struct kern_ipc_perm *perm, struct ipc_get_params *params)
{
	return shp_of(perm)->segsz < params->u.size ? -EINVAL : 0;
}

static const struct ipc_get_ops shm_get_ops = {
	.create = newseg,
	.associate = shm_associate,
	.check_existing = shm_more_checks,
};

long ksys_shmget(int key, size_t size, int shmflg)
{
	struct ipc_namespace *ns = shm_ns();
	struct ipc_get_params params = {};
	params.key = key;
	params.flags = shmflg;
	params.u.size = size;
	return ipc_get_object(ns, shm_ids(ns), &shm_get_ops, &params);
}

/* Attachment counting */

static int __shm_open(struct shm_attach_data *sfd)
{
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_by_index(shm_ids(sfd->ns), sfd->id);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return (int)PTR_ERR(perm);
	}
	struct shm_segment *shp = shp_of(perm);
	ipc_lock_object(perm);
	int err = 0;
	if (perm->deleted)
		err = -EIDRM;
	else if (shp->file != sfd->file)
		err = -EINVAL; // the identifier was reused
	else {
		shp->atime = ktime_get_real_seconds();
		ipc_update_pid(&shp->lpid, task_tgid(current));
		shp->nattch++;
	}
	ipc_unlock_object(perm);
	rcu_read_unlock();
	return err;
}

static void __shm_close(struct shm_attach_data *sfd)
{
	struct ipc_namespace *ns = sfd->ns;
	down_write(&shm_ids(ns)->rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_by_index(shm_ids(ns), sfd->id);
	if (IS_ERR(perm)) {
		shm_warn_once(&shm_warned_close);
		rcu_read_unlock();
		goto out;
	}
	{
		struct shm_segment *shp = shp_of(perm);
		ipc_lock_object(perm);
		ipc_update_pid(&shp->lpid, task_tgid(current));
		shp->dtime = ktime_get_real_seconds();
		shp->nattch--;
		if (shm_may_destroy(shp)) {
			shm_destroy(ns, shp);
		} else {
			ipc_unlock_object(perm);
			rcu_read_unlock();
		}
	}
out:
	up_write(&shm_ids(ns)->rwsem);
}

static void shm_open(struct vm_area_struct *area)
{
	struct shm_attach_data *sfd = shm_data(area->file);
	if (sfd->vm_ops->open)
		sfd->vm_ops->open(area);
	if (__shm_open(sfd))
		shm_warn_once(&shm_warned_open);
}

static void shm_close(struct vm_area_struct *area)
{
	struct shm_attach_data *sfd = shm_data(area->file);
	if (sfd->vm_ops->close)
		sfd->vm_ops->close(area);
	__shm_close(sfd);
}

static int shm_may_split(struct vm_area_struct *area, unsigned long addr)
{
	struct shm_attach_data *sfd = shm_data(area->file);
	return sfd->vm_ops->may_split ? sfd->vm_ops->may_split(area, addr) : 0;
}

static vm_fault_t shm_fault(struct vm_fault *vmf)
{
	struct shm_attach_data *sfd = shm_data(vmf->area->file);
	return sfd->vm_ops->fault(vmf);
}

static unsigned long shm_pagesize(struct vm_area_struct *area)
{
	struct shm_attach_data *sfd = shm_data(area->file);
	return sfd->vm_ops->pagesize ? sfd->vm_ops->pagesize(area) : PAGE_SIZE;
}

static const struct vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.may_split = shm_may_split,
	.fault = shm_fault,
	.pagesize = shm_pagesize,
};

bool is_shm_area(const struct vm_area_struct *area) { return area->ops == &shm_vm_ops; }

static int shm_mmap(struct file *file, struct vm_area_struct *area)
{
	struct shm_attach_data *sfd = shm_data(file);
	int err = __shm_open(sfd);
	if (err)
		return err;
	err = sfd->file->f_op->mmap(sfd->file, area);
	if (err) {
		__shm_close(sfd);
		return err;
	}
	sfd->vm_ops = area->ops;
	if (!sfd->vm_ops->fault)
		shm_warn_once(&shm_warned_no_fault);
	area->ops = &shm_vm_ops;
	return 0;
}

static int shm_release(struct inode *ino, struct file *file)
{
	struct shm_attach_data *sfd = shm_data(file);
	put_ipc_ns(sfd->ns);
	fput(sfd->file);
	file->private_data = nullptr;
	kfree(sfd);
	return 0;
}

static int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct shm_attach_data *sfd = shm_data(file);
	if (!sfd->file->f_op->fsync)
		return -EINVAL;
	return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

static long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct shm_attach_data *sfd = shm_data(file);
	if (!sfd->file->f_op->fallocate)
		return -EOPNOTSUPP;
	return sfd->file->f_op->fallocate(file, mode, offset, len);
}

static unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
{
	struct shm_attach_data *sfd = shm_data(file);
	return sfd->file->f_op->get_unmapped_area
		       ? sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags)
		       : get_unmapped_area(nullptr, addr, len, pgoff, flags);
}

static const struct file_operations shm_file_operations = {
	.llseek = noop_llseek,
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.get_unmapped_area = shm_get_unmapped_area,
	.fallocate = shm_fallocate,
};

/* Attaching and detaching */

long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr)
{
	unsigned long addr = (unsigned long)shmaddr, flags = MAP_SHARED, prot, populate = 0, size;
	int acc_mode, f_flags;
	long err;
	struct ipc_namespace *ns = shm_ns();

	if (shmid < 0)
		return -EINVAL;
	if (addr) {
		if (addr & (PAGE_SIZE - 1)) {
			if (shmflg & SHM_RND) {
				addr &= ~(PAGE_SIZE - 1);
				if (!addr && (shmflg & SHM_REPLACE))
					return -EINVAL;
			} else {
				return -EINVAL;
			}
		}
		flags |= MAP_FIXED;
	} else if (shmflg & SHM_REPLACE) {
		return -EINVAL;
	}
	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = 0444;
		f_flags = O_RDONLY;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = 0666;
		f_flags = O_RDWR;
	}
	if (shmflg & SHM_EXECUTABLE) {
		prot |= PROT_EXEC;
		acc_mode |= 0111;
	}

	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_by_id(shm_ids(ns), shmid);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return PTR_ERR(perm);
	}
	if (ipc_check_perms(ns, perm, (u16)acc_mode)) {
		rcu_read_unlock();
		return -EACCES;
	}
	struct shm_segment *shp = shp_of(perm);
	ipc_lock_object(perm);
	if (perm->deleted) {
		ipc_unlock_object(perm);
		rcu_read_unlock();
		return -EIDRM;
	}
	struct file *base = get_file(shp->file);
	// Held for the whole call: the segment cannot be destroyed under it.
	shp->nattch++;
	size = (unsigned long)file_inode(base)->i_size;
	ipc_unlock_object(perm);
	rcu_read_unlock();

	struct shm_attach_data *sfd;
	struct file *file;
	struct mm_struct *mm;
	err = -ENOMEM;
	sfd = (struct shm_attach_data *)kzalloc(sizeof(*sfd), GFP_KERNEL);
	if (!sfd) {
		fput(base);
		goto out_nattch;
	}
	file = alloc_file_clone(base, f_flags, &shm_file_operations);
	if (IS_ERR(file)) {
		err = PTR_ERR(file);
		kfree(sfd);
		fput(base);
		goto out_nattch;
	}
	sfd->id = shp->perm.id;
	sfd->ns = get_ipc_ns(ns);
	sfd->file = base;
	sfd->vm_ops = nullptr;
	file->private_data = sfd;

	mm = current->mm;
	err = down_write_killable(&mm->mmap_lock);
	if (err) {
		err = -EINTR;
		fput(file);
		goto out_nattch;
	}
	if (addr && !(shmflg & SHM_REPLACE)) {
		err = -EINVAL;
		if (addr + size < addr || find_vma_intersection(mm, addr, addr + size))
			goto invalid;
	}
	addr = mm_do_mmap(file, addr, size, prot, flags, 0, 0, &populate);
	*raddr = addr;
	err = 0;
	if (IS_ERR_VALUE(addr))
		err = (long)addr;
invalid:
	up_write(&mm->mmap_lock);
	if (populate)
		mm_populate_range(addr, populate);
	fput(file);

out_nattch:
	down_write(&shm_ids(ns)->rwsem);
	rcu_read_lock();
	perm = ipc_find_by_index(shm_ids(ns), shmid);
	BUG_ON(IS_ERR(perm));
	shp = shp_of(perm);
	ipc_lock_object(perm);
	shp->nattch--;
	if (shm_may_destroy(shp)) {
		shm_destroy(ns, shp);
	} else {
		ipc_unlock_object(perm);
		rcu_read_unlock();
	}
	up_write(&shm_ids(ns)->rwsem);
	return err;
}

long ksys_shmdt(char __user *shmaddr)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = (unsigned long)shmaddr;
	int retval = -EINVAL;

	if (addr & (PAGE_SIZE - 1))
		return retval;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;

	struct vm_area_struct *area = find_vma(mm, addr);
	struct file *file = nullptr;
	unsigned long size = 0;
	// The first area of an attachment that starts at addr.
	while (area) {
		unsigned long next_start = area->end;
		if (is_shm_area(area) && (area->start - addr) / PAGE_SIZE == area->page_offset) {
			file = area->file;
			size = (unsigned long)file_inode(shm_data(file)->file)->i_size;
			area_do_munmap(area, area->start, area->end, false);
			retval = 0;
			area = find_vma(mm, next_start);
			break;
		}
		area = find_vma(mm, next_start);
	}
	// Then the rest of that attachment (split by mprotect, say) up to its size.
	size = PAGE_ALIGN(size);
	while (area && area->end - addr <= size) {
		unsigned long next_start = area->end;
		if (is_shm_area(area) && (area->start - addr) / PAGE_SIZE == area->page_offset && area->file == file)
			area_do_munmap(area, area->start, area->end, false);
		area = find_vma(mm, next_start);
	}
	up_write(&mm->mmap_lock);
	return retval;
}

/* Control */

static int shm_stat(struct ipc_namespace *ns, int shmid, int cmd, void __user *buf, int layout)
{
	struct shmid_ds64 ds;
	memset(&ds, 0, sizeof(ds));
	rcu_read_lock();
	struct kern_ipc_perm *perm =
		cmd == IPC_STAT ? ipc_find_by_id(shm_ids(ns), shmid) : ipc_find_by_index(shm_ids(ns), shmid);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return (int)PTR_ERR(perm);
	}
	if (cmd != SHM_STAT_IDX_ANY && ipc_check_perms(ns, perm, 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(perm);
	if (perm->deleted) {
		ipc_unlock_object(perm);
		rcu_read_unlock();
		return -EIDRM;
	}
	struct shm_segment *shp = shp_of(perm);
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	ipc_perm_to_user64(perm, &ds.shm_perm);
	ds.shm_segsz = shp->segsz;
	ds.shm_atime = (u32)shp->atime;
	ds.shm_atime_high = (u32)((u64)shp->atime >> 32);
	ds.shm_dtime = (u32)shp->dtime;
	ds.shm_dtime_high = (u32)((u64)shp->dtime >> 32);
	ds.shm_ctime = (u32)shp->ctime;
	ds.shm_ctime_high = (u32)((u64)shp->ctime >> 32);
	ds.shm_cpid = shp->cpid ? pid_nr_ns(shp->cpid, pid_ns) : 0;
	ds.shm_lpid = shp->lpid ? pid_nr_ns(shp->lpid, pid_ns) : 0;
	ds.shm_nattch = shp->nattch;
	int id = perm->id;
	ipc_unlock_object(perm);
	rcu_read_unlock();

	if (layout == IPC_LAYOUT64) {
		if (copy_to_user(buf, &ds, sizeof(ds)))
			return -EFAULT;
	} else {
		struct shmid_ds old;
		memset(&old, 0, sizeof(old));
		ipc_perm64_to_legacy(&ds.shm_perm, &old.shm_perm);
		old.shm_segsz = ds.shm_segsz;
		old.shm_atime = ds.shm_atime;
		old.shm_dtime = ds.shm_dtime;
		old.shm_ctime = ds.shm_ctime;
		old.shm_cpid = (unsigned short)ds.shm_cpid;
		old.shm_lpid = (unsigned short)ds.shm_lpid;
		old.shm_nattch = (unsigned short)ds.shm_nattch;
		if (copy_to_user(buf, &old, sizeof(old)))
			return -EFAULT;
	}
	return cmd == IPC_STAT ? 0 : id;
}

static unsigned long shm_resident_pages(struct shm_segment *shp)
{
	return shp->file ? file_inode(shp->file)->i_map->nrpages : 0;
}

static unsigned long shm_swapped_pages(struct shm_segment *shp)
{
	return shp->file ? SHMEM_I(file_inode(shp->file))->pages_swapped : 0;
}

static int shm_info(struct ipc_namespace *ns, int cmd, void __user *buf, int layout)
{
	down_read(&shm_ids(ns)->rwsem);
	int max_idx = ipc_max_index(shm_ids(ns));
	struct shm_usage usage;
	memset(&usage, 0, sizeof(usage));
	if (cmd == SHM_USAGE) {
		int total = shm_ids(ns)->in_use;
		usage.used_ids = total;
		for (int idx = 0, seen = 0; seen < total; idx++) {
			struct kern_ipc_perm *perm = (struct kern_ipc_perm *)idr_find(&shm_ids(ns)->index_map, idx);
			if (!perm)
				continue;
			seen++;
			usage.shm_rss += (unsigned int)shm_resident_pages(shp_of(perm));
			usage.shm_swp += (unsigned int)shm_swapped_pages(shp_of(perm));
		}
		usage.shm_tot = ns->shm_tot;
	}
	up_read(&shm_ids(ns)->rwsem);

	int err;
	if (cmd == SHM_USAGE) {
		err = copy_to_user(buf, &usage, sizeof(usage)) ? -EFAULT : 0;
	} else if (layout == IPC_LAYOUT64) {
		struct shm_limits64 lim;
		memset(&lim, 0, sizeof(lim));
		lim.shmmax = ns->shm_ctlmax;
		lim.shmmin = 1;
		lim.shmmni = lim.shmseg = (unsigned int)ns->shm_ctlmni;
		lim.shmall = ns->shm_ctlall;
		err = copy_to_user(buf, &lim, sizeof(lim)) ? -EFAULT : 0;
	} else {
		struct shm_limits lim;
		lim.shmmax = ns->shm_ctlmax > 0x7fffffffu ? 0x7fffffff : (int)ns->shm_ctlmax;
		lim.shmmin = 1;
		lim.shmmni = lim.shmseg = ns->shm_ctlmni;
		lim.shmall = (int)ns->shm_ctlall;
		err = copy_to_user(buf, &lim, sizeof(lim)) ? -EFAULT : 0;
	}
	if (err)
		return err;
	return max_idx < 0 ? 0 : max_idx;
}

static int shm_lock_cmd(struct ipc_namespace *ns, int shmid, int cmd)
{
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_by_id(shm_ids(ns), shmid);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return (int)PTR_ERR(perm);
	}
	struct shm_segment *shp = shp_of(perm);
	int err = 0;
	ipc_lock_object(perm);
	if (perm->deleted) {
		err = -EIDRM;
		goto out_unlock;
	}
	if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
		kuid_t euid = current_euid();
		if (euid != perm->uid && euid != perm->cuid) {
			err = -EPERM;
			goto out_unlock;
		}
		if (cmd == SHM_MLOCK && !rlimit(RLIMIT_MEMLOCK)) {
			err = -EPERM;
			goto out_unlock;
		}
	}
	if (cmd == SHM_MLOCK) {
		struct ucounts *ucounts = current_ucounts();
		err = shmem_lock_in_memory(shp->file, true, ucounts);
		if (!err && !(perm->mode & SHM_MEM_LOCKED)) {
			perm->mode |= SHM_MEM_LOCKED;
			shp->mlock_ucounts = ucounts;
		}
		goto out_unlock;
	}
	if (!(perm->mode & SHM_MEM_LOCKED))
		goto out_unlock;
	{
		shmem_lock_in_memory(shp->file, false, shp->mlock_ucounts);
		perm->mode &= (u16)~SHM_MEM_LOCKED;
		shp->mlock_ucounts = nullptr;
		struct file *file = get_file(shp->file);
		ipc_unlock_object(perm);
		rcu_read_unlock();
		shmem_unlock_mapping_folios(file->f_mapping);
		fput(file);
		return 0;
	}
out_unlock:
	ipc_unlock_object(perm);
	rcu_read_unlock();
	return err;
}

// Called with the table write-locked and the segment locked in an RCU read section.
static void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	struct shm_segment *shp = shp_of(perm);
	if (shp->ns != ns)
		shm_warn_once(&shm_warned_rmid_ns);
	if (shp->nattch) {
		perm->mode |= SHM_DESTROY_PENDING;
		// A new shmget of the key makes a new segment.
		ipc_make_key_private(shm_ids(ns), perm);
		ipc_unlock_object(perm);
		rcu_read_unlock();
	} else {
		shm_destroy(ns, shp);
	}
}

static int shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, const struct ipc_perm64 *perm_in)
{
	int err = 0;
	down_write(&shm_ids(ns)->rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_for_control(ns, shm_ids(ns), shmid);
	if (IS_ERR(perm)) {
		err = (int)PTR_ERR(perm);
		rcu_read_unlock();
	} else {
		ipc_lock_object(perm);
		if (cmd == IPC_RMID) {
			do_shm_rmid(ns, perm);
		} else {
			err = ipc_update_owner_mode(perm_in, perm);
			if (!err)
				shp_of(perm)->ctime = ktime_get_real_seconds();
			ipc_unlock_object(perm);
			rcu_read_unlock();
		}
	}
	up_write(&shm_ids(ns)->rwsem);
	return err;
}

long ksys_shmctl(int shmid, int cmd, void __user *buf, int layout)
{
	struct ipc_namespace *ns = shm_ns();

	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_LIMITS:
	case SHM_USAGE:
		return shm_info(ns, cmd, buf, layout);
	case IPC_STAT:
	case SHM_STAT_IDX:
	case SHM_STAT_IDX_ANY:
		return shm_stat(ns, shmid, cmd, buf, layout);
	case IPC_SET: {
		struct ipc_perm64 in;
		memset(&in, 0, sizeof(in));
		if (layout == IPC_LAYOUT64) {
			struct shmid_ds64 ds;
			if (copy_from_user(&ds, buf, sizeof(ds)))
				return -EFAULT;
			in = ds.shm_perm;
		} else {
			struct shmid_ds ds;
			if (copy_from_user(&ds, buf, sizeof(ds)))
				return -EFAULT;
			in.uid = ds.shm_perm.uid;
			in.gid = ds.shm_perm.gid;
			in.mode = ds.shm_perm.mode;
		}
		return shmctl_down(ns, shmid, cmd, &in);
	}
	case IPC_RMID:
		return shmctl_down(ns, shmid, cmd, nullptr);
	case SHM_MLOCK:
	case SHM_MUNLOCK:
		return shm_lock_cmd(ns, shmid, cmd);
	}
	return -EINVAL;
}

/* Orphans */

void exit_shm(struct task_struct *tsk)
{
	for (;;) {
		if (list_empty(&tsk->sysvshm.shm_clist))
			break;
		struct shm_segment *shp = list_first_entry(&tsk->sysvshm.shm_clist, struct shm_segment, creator_link);
		struct ipc_namespace *ns = shp->ns;
		// A namespace already going is torn down as a whole.
		if (!ns->shm_rmid_forced || !atomic_inc_not_zero(&ns->ns.count)) {
			list_del_init(&shp->creator_link);
			continue;
		}
		if (!ipc_get_ref(&shp->perm))
			shm_warn_once(&shm_warned_exit_ref);
		list_del_init(&shp->creator_link);
		down_write(&shm_ids(ns)->rwsem);
		rcu_read_lock();
		ipc_lock_object(&shp->perm);
		ipc_put_ref(&shp->perm, shm_rcu_free);
		if (!shp->perm.deleted && shm_may_destroy(shp)) {
			shm_destroy(ns, shp);
		} else {
			ipc_unlock_object(&shp->perm);
			rcu_read_unlock();
		}
		up_write(&shm_ids(ns)->rwsem);
		put_ipc_ns(ns);
	}
}

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
	down_write(&shm_ids(ns)->rwsem);
	if (shm_ids(ns)->in_use) {
		int total = shm_ids(ns)->in_use;
		for (int idx = 0, seen = 0; seen < total; idx++) {
			struct kern_ipc_perm *perm = (struct kern_ipc_perm *)idr_find(&shm_ids(ns)->index_map, idx);
			if (!perm)
				continue;
			seen++;
			struct shm_segment *shp = shp_of(perm);
			if (!list_empty(&shp->creator_link) || !shm_may_destroy(shp))
				continue;
			rcu_read_lock();
			ipc_lock_object(perm);
			shm_destroy(ns, shp);
		}
	}
	up_write(&shm_ids(ns)->rwsem);
}

/* Namespaces and /proc */

void shm_init_ns(struct ipc_namespace *ns)
{
	ns->shm_ctlmax = 0xfeffffffu;
	ns->shm_ctlall = 0xfeffffffu;
	ns->shm_tot = 0;
	ns->shm_ctlmni = 4096;
	ns->shm_rmid_forced = 0;
	ipc_init_ids(shm_ids(ns));
}

static void shm_free_one(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	struct shm_segment *shp = shp_of(perm);
	// The creator may be alive: it must not find the segment on its list.
	list_del_init(&shp->creator_link);
	do_shm_rmid(ns, perm);
}

void shm_exit_ns(struct ipc_namespace *ns)
{
	ipc_free_all(ns, shm_ids(ns), shm_free_one);
	ipc_destroy_ids(shm_ids(ns));
}

const char shm_proc_header[] = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime"
			       "      dtime      ctime        rss       swap\n";

int sysvipc_shm_proc_show(struct seq_file *m, void *object)
{
	struct kern_ipc_perm *perm = (struct kern_ipc_perm *)object;
	struct shm_segment *shp = shp_of(perm);
	struct user_namespace *user_ns = ipc_seq_user_ns(m);
	struct pid_namespace *pid_ns = ipc_seq_pid_ns(m);

	seq_printf(m, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n", perm->key,
		   perm->id, perm->mode, (unsigned long)shp->segsz,
		   shp->cpid ? (unsigned int)pid_nr_ns(shp->cpid, pid_ns) : 0u,
		   shp->lpid ? (unsigned int)pid_nr_ns(shp->lpid, pid_ns) : 0u, (unsigned long)shp->nattch,
		   from_kuid_munged(user_ns, perm->uid), from_kgid_munged(user_ns, perm->gid),
		   from_kuid_munged(user_ns, perm->cuid), from_kgid_munged(user_ns, perm->cgid),
		   (unsigned long long)shp->atime, (unsigned long long)shp->dtime, (unsigned long long)shp->ctime,
		   shm_resident_pages(shp) * PAGE_SIZE, shm_swapped_pages(shp) * PAGE_SIZE);
	return 0;
}
