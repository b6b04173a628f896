// File-system contexts: root, working directory and umask, shared by
// threads that asked for it and copied, with counted paths, for the others.
#include <zelvo/fs_struct.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>

struct fs_struct init_fs = {
	.users = 1,
	.lock = {},
	.seq = 0,
	.umask = 0022,
	.in_exec = 0,
	.root = {},
	.pwd = {},
};

// Stores *path in *slot with the count odd around the change; the old
// path is dropped after the lock is released.
static void fs_set_path(struct fs_struct *fs, struct path *slot, const struct path *path)
{
	struct path old;

	path_get(path);
	spin_lock(&fs->lock);
	WRITE_ONCE(fs->seq, fs->seq + 1);
	old = *slot;
	*slot = *path;
	WRITE_ONCE(fs->seq, fs->seq + 1);
	spin_unlock(&fs->lock);
	if (old.dentry)
		path_put(&old);
}

void set_fs_root(struct fs_struct *fs, const struct path *path) { fs_set_path(fs, &fs->root, path); }

void set_fs_pwd(struct fs_struct *fs, const struct path *path) { fs_set_path(fs, &fs->pwd, path); }

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	auto *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	fs->seq = 0;
	spin_lock_init(&fs->lock);
	spin_lock(&old->lock);
	fs->umask = old->umask;
	fs->root = old->root;
	path_get(&fs->root);
	fs->pwd = old->pwd;
	path_get(&fs->pwd);
	spin_unlock(&old->lock);
	return fs;
}

void free_fs_struct(struct fs_struct *fs)
{
	path_put(&fs->root);
	path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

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
