// Anonymous memory files: unlinked tmpfs files known only by their
// descriptors, and the seals that let a receiver rely on such a file not
// shrinking, growing, changing or becoming executable.
#include <zelvo/memfd.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/pagemap.h>
#include <zelvo/xarray.h>
#include <zelvo/swap.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <zelvo/err.h>
#include <arch/ptrace.h>

#define F_ALL_SEALS (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE | F_SEAL_EXEC)
// The page cache's write-back mark, which tmpfs never uses otherwise.
#define MEMFD_TAG_PINNED PAGECACHE_TAG_TOWRITE
#define MEMFD_TAG_BATCH 4096U
#define MEMFD_PIN_SCANS 4

u32 *memfd_seals_of_file(struct file *file)
{
	if (!file->f_mapping || !shmem_mapping(file->f_mapping))
		return nullptr;
	return &SHMEM_I(file_inode(file))->seals;
}

// References beyond the page cache's own and the mappings': pinned for I/O.
static bool memfd_folio_pinned(struct folio *folio)
{
	return page_ref_count(&folio->page) - (page_mapcount_raw(&folio->page) + 1) != (int)folio_nr_pages(folio);
}

static void memfd_tag_pins(struct xa_state *xas)
{
	unsigned int seen = 0;
	void *entry;

	lru_drain_local();
	xas_lock_irq(xas);
	xas_for_each(xas, entry, ULONG_MAX) {
		if (xas_retry(xas, entry))
			continue;
		if (!xa_is_value(entry) && memfd_folio_pinned((struct folio *)entry))
			xas_set_mark(xas, MEMFD_TAG_PINNED);
		if (++seen % MEMFD_TAG_BATCH)
			continue;
		xas_pause(xas);
		xas_unlock_irq(xas);
		cond_resched();
		xas_lock_irq(xas);
	}
	xas_unlock_irq(xas);
}

// Waits up to about 150 ms for pages pinned for I/O, so that no pending
// I/O can change the data once the write seal is set.
static int memfd_wait_for_pins(struct address_space *mapping)
{
	XA_STATE(xas, &mapping->i_pages, 0);
	int error = 0;

	memfd_tag_pins(&xas);
	for (int scan = 0; scan <= MEMFD_PIN_SCANS; scan++) {
		bool last = scan == MEMFD_PIN_SCANS;
		unsigned int seen = 0;
		void *entry;

		if (!xa_marked(&mapping->i_pages, MEMFD_TAG_PINNED))
			break;
		if (!scan)
			lru_drain_all_cpus();
		else {
			schedule_timeout_killable((100 << scan) / 200 * HZ / 100);
			if (fatal_signal_pending(current))
				last = true;
		}
		xas_set(&xas, 0);
		xas_lock_irq(&xas);
		xas_for_each_marked(&xas, entry, ULONG_MAX, MEMFD_TAG_PINNED) {
			bool clear = true;

			if (!xa_is_value(entry) && memfd_folio_pinned((struct folio *)entry)) {
				// Still pinned: the last scan gives up on it.
				if (last)
					error = -EBUSY;
				else
					clear = false;
			}
			if (clear)
				xas_clear_mark(&xas, MEMFD_TAG_PINNED);
			if (++seen % MEMFD_TAG_BATCH)
				continue;
			xas_pause(&xas);
			xas_unlock_irq(&xas);
			cond_resched();
			xas_lock_irq(&xas);
		}
		xas_unlock_irq(&xas);
		if (last)
			break;
	}
	return error;
}

// Writable shared mappings exist while the count is above 0; below 0 no
// new one may be made.
static int mapping_forbid_writable_maps(struct address_space *mapping)
{
	int count = atomic_read(&mapping->i_mmap_writable);

	do {
		if (count > 0)
			return -EBUSY;
	} while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &count, count - 1));
	return 0;
}

static long memfd_add_seals(struct file *file, unsigned int seals)
{
	struct inode *inode = file_inode(file);
	u32 *file_seals;
	long error;

	if (!(file->f_mode & FMODE_WRITE))
		return -EPERM;
	if (seals & ~F_ALL_SEALS)
		return -EINVAL;
	inode_lock(inode);
	file_seals = memfd_seals_of_file(file);
	if (!file_seals) {
		error = -EINVAL;
		goto unlock;
	}
	if (*file_seals & F_SEAL_SEAL) {
		error = -EPERM;
		goto unlock;
	}
	if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
		error = mapping_forbid_writable_maps(file->f_mapping);
		if (error)
			goto unlock;
		error = memfd_wait_for_pins(file->f_mapping);
		if (error) {
			atomic_inc(&file->f_mapping->i_mmap_writable);
			goto unlock;
		}
	}
	// Sealing the mode of an executable file freezes its contents too.
	if ((seals & F_SEAL_EXEC) && (inode->i_mode & 0111))
		seals |= F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
	*file_seals |= seals;
	error = 0;
unlock:
	inode_unlock(inode);
	return error;
}

long memfd_seal_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
	u32 *seals;

	switch (cmd) {
	case F_ADD_SEALS:
		return memfd_add_seals(file, arg);
	case F_GET_SEALS:
		seals = memfd_seals_of_file(file);
		return seals ? (long)*seals : -EINVAL;
	default:
		return -EINVAL;
	}
}

// The no-exec policy of the caller's namespaces decides what flags 0 and
// MFD_EXEC mean.
static int check_sysctl_memfd_noexec(unsigned int *flags)
{
	int scope = pid_ns_memfd_noexec_scope(task_active_pid_ns(current));

	if (!(*flags & (MFD_EXEC | MFD_NOEXEC_SEAL))) {
		if (scope >= 1)
			*flags |= MFD_NOEXEC_SEAL;
		else
			*flags |= MFD_EXEC;
	}
	if (!(*flags & MFD_NOEXEC_SEAL) && scope >= 2) {
		pr_err_ratelimited("%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n",
				   current->command_name, task_pid_nr(current), scope);
		return -EACCES;
	}
	return 0;
}

static char *memfd_copy_name(const char __user *uname)
{
	long len = strnlen_user(uname, MFD_NAME_MAX_LEN);
	size_t prefix = sizeof(MFD_NAME_PREFIX) - 1;
	char *name;

	if (len <= 0)
		return (char *)ERR_PTR(-EFAULT);
	if (len > MFD_NAME_MAX_LEN)
		return (char *)ERR_PTR(-EINVAL);
	name = (char *)kmalloc(prefix + (size_t)len, GFP_KERNEL);
	if (!name)
		return (char *)ERR_PTR(-ENOMEM);
	memcpy(name, MFD_NAME_PREFIX, prefix);
	// The string may change meanwhile: it must still end where it did.
	if (copy_from_user(name + prefix, uname, (unsigned long)len) || name[prefix + (size_t)len - 1]) {
		kfree(name);
		return (char *)ERR_PTR(-EFAULT);
	}
	return name;
}

long ksys_memfd_create(const char __user *uname, unsigned int flags)
{
	struct file *file;
	char *name;
	int fd, error;

	if (!(flags & MFD_HUGETLB)) {
		if (flags & ~0x1FU)
			return -EINVAL;
	} else if (flags & 0x03FFFFE0U) {
		return -EINVAL;
	}
	if ((flags & MFD_EXEC) && (flags & MFD_NOEXEC_SEAL))
		return -EINVAL;
	if (!(flags & (MFD_EXEC | MFD_NOEXEC_SEAL)))
		pr_warn_once("%s[%d]: memfd_create() called without MFD_EXEC or MFD_NOEXEC_SEAL set\n",
			     current->command_name, task_pid_nr(current));
	error = check_sysctl_memfd_noexec(&flags);
	if (error)
		return error;
	name = memfd_copy_name(uname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto out_name;
	}
	// No huge-page file system exists here.
	if (flags & MFD_HUGETLB) {
		error = -ENOSYS;
		goto out_fd;
	}
	file = shmem_file_setup(name, 0, SHMEM_NORESERVE);
	if (IS_ERR(file)) {
		error = (int)PTR_ERR(file);
		goto out_fd;
	}
	file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	file->f_flags |= O_LARGEFILE;
	if (flags & MFD_NOEXEC_SEAL) {
		struct inode *inode = file_inode(file);

		inode->i_mode &= ~0111;
		SHMEM_I(inode)->seals = (SHMEM_I(inode)->seals & ~F_SEAL_SEAL) | F_SEAL_EXEC;
	} else if (flags & MFD_ALLOW_SEALING) {
		SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
	}
	fd_install((unsigned int)fd, file);
	kfree(name);
	return fd;

out_fd:
	put_unused_fd((unsigned int)fd);
out_name:
	kfree(name);
	return error;
}

long sys_memfd_create(struct pt_regs *regs)
{
	return ksys_memfd_create((const char __user *)regs->gpr[3], (unsigned int)regs->gpr[4]);
}
