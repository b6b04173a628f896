// Descriptor tables: the lowest free number is reserved, a file installed
// in it, looked up, closed; fork copies the table with new references and
// the last user closes what is left. The embedded 32 descriptors are the
// whole table until the descriptor system calls make it grow.
#include <zelvo/fdtable.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/bitops.h>
#include <zelvo/find.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include "internal.h"

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab =
		{
			.max_fds = NR_OPEN_DEFAULT,
			.fd = &init_files.fd_array[0],
			.close_on_exec = init_files.close_on_exec_init,
			.open_fds = init_files.open_fds_init,
			.full_fds_bits = init_files.full_fds_bits_init,
			.rcu = {},
		},
	.table_lock = {},
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

static void files_struct_init(struct files_struct *files)
{
	atomic_set(&files->count, 1);
	files->resize_in_progress = false;
	init_waitqueue_head(&files->resize_wait);
	spin_lock_init(&files->table_lock);
	files->next_fd = 0;
	files->close_on_exec_init[0] = 0;
	files->open_fds_init[0] = 0;
	files->full_fds_bits_init[0] = 0;
	for (auto &f : files->fd_array)
		f = nullptr;
	files->fdtab.max_fds = NR_OPEN_DEFAULT;
	files->fdtab.fd = &files->fd_array[0];
	files->fdtab.close_on_exec = files->close_on_exec_init;
	files->fdtab.open_fds = files->open_fds_init;
	files->fdtab.full_fds_bits = files->full_fds_bits_init;
	files->fdt = &files->fdtab;
}

struct files_struct *dup_fd(struct files_struct *oldf, unsigned int max_fds)
{
	(void)max_fds;
	auto *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return (struct files_struct *)ERR_PTR(-ENOMEM);
	files_struct_init(newf);

	struct fdtable *old_fdt = oldf->fdt, *new_fdt = newf->fdt;
	spin_lock(&oldf->table_lock);
	newf->next_fd = oldf->next_fd;
	for (unsigned int fd = 0; fd < old_fdt->max_fds; fd++) {
		struct file *f = old_fdt->fd[fd];
		// A reserved descriptor without a file yet is not copied.
		if (!f)
			continue;
		new_fdt->fd[fd] = get_file(f);
		__set_bit(fd, new_fdt->open_fds);
		if (test_bit(fd, old_fdt->close_on_exec))
			__set_bit(fd, new_fdt->close_on_exec);
	}
	if (*new_fdt->open_fds == ~0UL)
		__set_bit(0, new_fdt->full_fds_bits);
	if (newf->next_fd > 0) {
		for (unsigned int fd = 0; fd < newf->next_fd; fd++)
			if (!test_bit(fd, new_fdt->open_fds)) {
				newf->next_fd = fd;
				break;
			}
	}
	spin_unlock(&oldf->table_lock);
	return newf;
}

static void close_files(struct files_struct *files)
{
	struct fdtable *fdt = files->fdt;

	for (unsigned int fd = 0; fd < fdt->max_fds; fd++) {
		struct file *file = fdt->fd[fd];
		if (!file)
			continue;
		fdt->fd[fd] = nullptr;
		filp_close(file, files);
	}
}

void put_files_struct(struct files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	close_files(files);
	if (files != &init_files)
		kmem_cache_free(files_cachep, files);
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (!files)
		return;
	unsigned long flags;
	local_irq_save(flags);
	tsk->files = nullptr;
	local_irq_restore(flags);
	put_files_struct(files);
}

static unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
	unsigned int maxfd = fdt->max_fds;
	unsigned int maxbit = maxfd / BITS_PER_LONG;
	unsigned int bitbit = start / BITS_PER_LONG;

	bitbit = (unsigned int)find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_LONG;
	if (bitbit >= maxfd)
		return maxfd;
	if (bitbit > start)
		start = bitbit;
	return (unsigned int)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

static void __set_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->open_fds);
	fd /= BITS_PER_LONG;
	if (!~fdt->open_fds[fd])
		__set_bit(fd, fdt->full_fds_bits);
}

static void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	__clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

static int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
	struct files_struct *files = current->files;
	struct fdtable *fdt;
	unsigned int fd;

	spin_lock(&files->table_lock);
	fdt = files->fdt;
	fd = start < files->next_fd ? files->next_fd : start;
	if (fd < fdt->max_fds)
		fd = find_next_fd(fdt, fd);
	// The table does not grow yet: its end is the end.
	if (fd >= end || fd >= fdt->max_fds) {
		spin_unlock(&files->table_lock);
		return -EMFILE;
	}
	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_open_fd(fd, fdt);
	if (flags & O_CLOEXEC)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
	if (fdt->fd[fd]) {
		pr_warn("alloc_fd: slot %d not NULL!\n", fd);
		fdt->fd[fd] = nullptr;
	}
	spin_unlock(&files->table_lock);
	return (int)fd;
}

int get_unused_fd_flags(unsigned int flags)
{
	unsigned long limit = rlimit(RLIMIT_NOFILE);

	return alloc_fd(0, limit > 0x7fffffffUL ? 0x7fffffffU : (unsigned int)limit, flags);
}

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;

	spin_lock(&files->table_lock);
	__clear_open_fd(fd, files->fdt);
	if (fd < files->next_fd)
		files->next_fd = fd;
	spin_unlock(&files->table_lock);
}

void fd_install(unsigned int fd, struct file *file)
{
	struct fdtable *fdt = current->files->fdt;

	BUG_ON(fdt->fd[fd] != nullptr);
	WRITE_ONCE(fdt->fd[fd], file);
}

int close_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	struct fdtable *fdt;
	struct file *file;

	spin_lock(&files->table_lock);
	fdt = files->fdt;
	file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
	if (!file) {
		spin_unlock(&files->table_lock);
		return -EBADF;
	}
	fdt->fd[fd] = nullptr;
	__clear_open_fd(fd, fdt);
	if (fd < files->next_fd)
		files->next_fd = fd;
	spin_unlock(&files->table_lock);
	return filp_close(file, files);
}

static struct file *__fget(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	struct file *file;

	if (!files || fd >= files->fdt->max_fds)
		return nullptr;
	file = READ_ONCE(files->fdt->fd[fd]);
	if (!file || (file->f_mode & mask))
		return nullptr;
	return get_file(file);
}

struct file *fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }

struct file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

// The largest hard limit of open files a process may set ("nr_open").
unsigned int sysctl_nr_open = 1048576;
