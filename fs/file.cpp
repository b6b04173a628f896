// Descriptor tables at fork and exit, and descriptors of the current task.
// A table is shared by the tasks that asked for it and copied for the
// others; a copy takes a reference on every open file.
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/bug.h>

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.next_fd = 0,
};

struct files_struct *dup_fd(struct files_struct *oldf, unsigned int max_fds)
{
	(void)max_fds;
	auto *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return (struct files_struct *)ERR_PTR(-ENOMEM);
	atomic_set(&newf->count, 1);
	newf->next_fd = oldf->next_fd;
	newf->open_fds = 0;
	for (unsigned int fd = 0; fd < NR_OPEN_DEFAULT; fd++) {
		struct file *f = oldf->fd_array[fd];

		// A reserved descriptor not yet installed stays the parent's.
		newf->fd_array[fd] = f ? get_file(f) : nullptr;
		if (f)
			newf->open_fds |= 1UL << fd;
	}
	return newf;
}

void put_files_struct(struct files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	for (unsigned int fd = 0; fd < NR_OPEN_DEFAULT; fd++) {
		if (files->fd_array[fd])
			fput(files->fd_array[fd]);
		files->fd_array[fd] = nullptr;
	}
	files->open_fds = 0;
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

/* ---- Descriptors of the current task ------------------------------------ */

unsigned long __fdget(unsigned int fd)
{
	struct files_struct *files = current->files;

	if (!files || fd >= NR_OPEN_DEFAULT || !files->fd_array[fd])
		return 0;
	// A table only this task uses cannot lose the file during the call.
	if (atomic_read(&files->count) == 1)
		return (unsigned long)files->fd_array[fd];
	return (unsigned long)get_file(files->fd_array[fd]) | FDPUT_FPUT;
}

int get_unused_fd_flags(unsigned int flags)
{
	struct files_struct *files = current->files;

	(void)flags;
	for (unsigned int fd = files->next_fd; fd < NR_OPEN_DEFAULT; fd++) {
		if (files->open_fds & (1UL << fd))
			continue;
		files->open_fds |= 1UL << fd;
		files->next_fd = fd + 1;
		return (int)fd;
	}
	return -EMFILE;
}

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;

	files->open_fds &= ~(1UL << fd);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

void fd_install(unsigned int fd, struct file *file)
{
	struct files_struct *files = current->files;

	WARN_ON(!(files->open_fds & (1UL << fd)) || files->fd_array[fd]);
	files->fd_array[fd] = file;
}

int close_fd(unsigned int fd)
{
	struct files_struct *files = current->files;

	if (!files || fd >= NR_OPEN_DEFAULT || !files->fd_array[fd])
		return -EBADF;
	struct file *file = files->fd_array[fd];
	files->fd_array[fd] = nullptr;
	put_unused_fd(fd);
	fput(file);
	return 0;
}

// The file layer releases a file whose last reference goes; until it
// exists nothing owns the memory of a file record.
void fput(struct file *f) { atomic_long_dec(&f->f_count); }

// The largest hard limit of open files a process may set ("nr_open").
unsigned int sysctl_nr_open = 1048576;
