// Descriptor tables at fork and exit. A table is shared by the tasks that
// asked for it and copied for the others; the descriptors themselves come
// with the file layer, so for now a copy carries the table's free cursor.
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>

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
	return newf;
}

void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count) && files != &init_files)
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

// The file layer releases a file whose last reference goes; until it
// exists nothing owns the memory of a file record.
void fput(struct file *f) { atomic_long_dec(&f->f_count); }

// The largest hard limit of open files a process may set ("nr_open").
unsigned int sysctl_nr_open = 1048576;
