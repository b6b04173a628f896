// File-system contexts at fork and exit: shared by threads that asked for
// it, copied for the others. Root and working directory come with the name
// cache; a copy carries the umask.
#include <zelvo/fs_struct.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

struct fs_struct init_fs = {
	.users = 1,
	.lock = {},
	.umask = 0022,
	.in_exec = 0,
};

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	auto *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	spin_lock(&old->lock);
	fs->umask = old->umask;
	spin_unlock(&old->lock);
	return fs;
}

void free_fs_struct(struct fs_struct *fs) { kmem_cache_free(fs_cachep, fs); }

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	if (!fs)
		return;
	unsigned long flags;
	local_irq_save(flags);
	spin_lock(&fs->lock);
	tsk->fs = nullptr;
	bool kill = !--fs->users;
	spin_unlock(&fs->lock);
	local_irq_restore(flags);
	if (kill && fs != &init_fs)
		free_fs_struct(fs);
}

// Roots come with the name cache: until then every task sees the one root.
bool current_is_chrooted(void) { return false; }
