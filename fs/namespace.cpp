// Mounts and mount name spaces: the hash sizes, and write access to a
// mount with the freeze protection of its instance. The mount tree and
// its hashes come with the mount layer.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/fs.h>
#include <zelvo/user_namespace.h>
#include <zelvo/compiler.h>
#include <zelvo/errno.h>
#include "mount.h"

// The mount hash size of "mhash_entries=".
unsigned long mhash_entries;

static int mhash_entries_setup(char *str)
{
	if (str)
		mhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(mhash_entries, mhash_entries_setup);

// The mount-point hash size of "mphash_entries=".
unsigned long mphash_entries;

static int mphash_entries_setup(char *str)
{
	if (str)
		mphash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(mphash_entries, mphash_entries_setup);

bool mnt_may_suid(const struct vfsmount *mnt)
{
	// A mount made inside a namespace must not grant privilege outside it.
	return !(mnt->mnt_flags & MNT_NOSUID) && current_in_userns(mnt->mnt_sb->s_user_ns);
}

bool __mnt_is_readonly(const struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb);
}

int mnt_get_write_access(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);

	mnt->mnt_writers++;
	// A change to read-only holds new writers while it counts the old ones;
	// with one processor it finishes before anyone gets here.
	while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
		cpu_relax();
	if (m->mnt_sb->s_readonly_remount || __mnt_is_readonly(m)) {
		mnt->mnt_writers--;
		return -EROFS;
	}
	return 0;
}

void mnt_put_write_access(struct vfsmount *mnt) { real_mount(mnt)->mnt_writers--; }

int mnt_want_write(struct vfsmount *m)
{
	sb_start_write(m->mnt_sb);
	int ret = mnt_get_write_access(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

void mnt_drop_write(struct vfsmount *mnt)
{
	mnt_put_write_access(mnt);
	sb_end_write(mnt->mnt_sb);
}

int mnt_get_write_access_file(struct file *file)
{
	if (file->f_mode & FMODE_WRITER)
		return __mnt_is_readonly(file->f_path.mnt) ? -EROFS : 0;
	return mnt_get_write_access(file->f_path.mnt);
}

void mnt_put_write_access_file(struct file *file)
{
	if (!(file->f_mode & FMODE_WRITER))
		mnt_put_write_access(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
	struct super_block *sb = file_inode(file)->i_super;

	sb_start_write(sb);
	int ret = mnt_get_write_access_file(file);
	if (ret)
		sb_end_write(sb);
	return ret;
}

void mnt_drop_write_file(struct file *file)
{
	mnt_put_write_access_file(file);
	sb_end_write(file_inode(file)->i_super);
}

int sb_prepare_remount_readonly(struct super_block *sb)
{
	struct mount *mnt;
	int err = 0;

	// Files whose last link is gone still write when they are closed.
	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (mnt->mnt.mnt_flags & MNT_READONLY)
			continue;
		mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
		if (mnt->mnt_writers > 0) {
			err = -EBUSY;
			break;
		}
	}
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err)
		sb->s_readonly_remount = 1;
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
		mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	return err;
}

/*
 * ---- Least forms until the mount tree exists ----
 * The dentry cache and path references call these under their final
 * names. The mount layer replaces this whole block: mount_lock, counted
 * references without the final drop, a lookup over the parent's child
 * mounts in place of the mount hash, and a detach that only clears the
 * mark (no mount can be found by its mount point alone yet).
 */
#include <zelvo/dcache.h>
#include <zelvo/bug.h>

DEFINE_SEQLOCK(mount_lock);

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		real_mount(mnt)->mnt_count++;
	return mnt;
}

void mntput(struct vfsmount *mnt)
{
	if (mnt)
		WARN_ON(--real_mount(mnt)->mnt_count < 0);
}

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *parent = real_mount(mnt), *child;

	list_for_each_entry(child, &parent->mnt_mounts, mnt_child)
		if (child->mnt_mountpoint == dentry)
			return child;
	return nullptr;
}

void __detach_mounts(struct dentry *dentry) { dentry->d_flags &= ~DCACHE_MOUNTED; }
