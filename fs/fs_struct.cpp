// File-system contexts: root, working directory and umask, shared by
// threads that asked for it and copied, with counted paths, for the others.
// Writers serialise on the lock and bump seq around each change so that
// lock-free readers (the walk, getcwd) can tell a torn read.
#include <zelvo/fs_struct.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/errno.h>

struct fs_struct init_fs = {
	.users = 1,
	.lock = {},
	.seq = 0,
	.umask = 0022,
	.exec_pending = 0,
	.root = {},
	.pwd = {},
};

int current_umask(void) { return current->fs->umask; }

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

void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}

// Replaces *p by *new_path when it is old; counts the replacement.
static int fs_replace(struct path *p, const struct path *old, const struct path *new_path)
{
	if (!path_equal(p, old))
		return 0;
	*p = *new_path;
	path_get(new_path);
	return 1;
}

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	struct task_struct *g, *p;
	int count = 0;

	read_lock(&tasklist_lock);
	for_each_process(g) {
		for_each_thread(g, p) {
			struct fs_struct *fs = p->fs;
			if (!fs)
				continue;
			spin_lock(&fs->lock);
			WRITE_ONCE(fs->seq, fs->seq + 1);
			count += fs_replace(&fs->root, old_root, new_root);
			count += fs_replace(&fs->pwd, old_root, new_root);
			WRITE_ONCE(fs->seq, fs->seq + 1);
			spin_unlock(&fs->lock);
		}
	}
	read_unlock(&tasklist_lock);
	// The old root's references go after every lock is released.
	while (count--)
		path_put(old_root);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	auto *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->exec_pending = 0;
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

int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);
	bool kill;

	if (!new_fs)
		return -ENOMEM;
	spin_lock(&fs->lock);
	kill = !--fs->users;
	current->fs = new_fs;
	spin_unlock(&fs->lock);
	if (kill && fs != &init_fs)
		free_fs_struct(fs);
	return 0;
}

