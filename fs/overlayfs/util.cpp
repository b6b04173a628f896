// Small routines the overlay's files share: write access and credentials
// of a mount, file-handle support of a layer, the sync status of a volatile
// mount, lower stacks, the dentry flag word, the busy mark of layer roots
// and the rename lock of the work and upper directories.
#include "overlay.h"

#include <zelvo/bitops.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/errseq.h>
#include <zelvo/exportfs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

int ovl_upper_want_write(struct super_block *sb) { return mnt_want_write(ovl_upper_mnt(OVL_FS(sb))); }

void ovl_upper_drop_write(struct super_block *sb) { mnt_drop_write(ovl_upper_mnt(OVL_FS(sb))); }

const struct cred *ovl_as_mounter(struct super_block *sb) { return override_creds(OVL_FS(sb)->mounter_cred); }

bool ovl_index_everything(const struct ovl_fs *ofs) { return ofs->opts.nfs_export && ofs->opts.index; }

bool ovl_check_lower_origin(const struct ovl_fs *ofs) { return ovl_index_everything(ofs); }

int ovl_fh_support(struct super_block *sb)
{
	if (!capable(CAP_DAC_READ_SEARCH))
		return 0;
	if (!sb->s_export_op || !sb->s_export_op->fh_to_dentry)
		return 0;
	return sb->s_export_op->encode_fh ? -1 : 1;
}

int ovl_sync_needed(struct ovl_fs *ofs)
{
	struct vfsmount *mnt = ovl_upper_mnt(ofs);

	if (!mnt)
		return 0;
	if (!ovl_is_volatile(ofs))
		return 1;
	return errseq_check(&mnt->mnt_sb->s_wb_err, ofs->upper_err_seq);
}

struct ovl_path *ovl_paths_new(unsigned int n)
{
	if (n > (~0U) / sizeof(struct ovl_path))
		return nullptr;
	return (struct ovl_path *)kcalloc(n, sizeof(struct ovl_path), GFP_KERNEL);
}

void ovl_paths_copy(struct ovl_path *dst, const struct ovl_path *src, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		dst[i] = src[i];
		dget(src[i].dentry);
	}
}

void ovl_paths_put(struct ovl_path *stack, unsigned int n)
{
	for (unsigned int i = 0; stack && i < n; i++)
		dput(stack[i].dentry);
}

void ovl_paths_free(struct ovl_path *stack, unsigned int n)
{
	if (!stack)
		return;
	ovl_paths_put(stack, n);
	kfree(stack);
}

struct ovl_entry *ovl_entry_new(unsigned int n)
{
	if (n > ((~0U) - sizeof(struct ovl_entry)) / sizeof(struct ovl_path))
		return nullptr;
	auto *oe = (struct ovl_entry *)kzalloc(sizeof(struct ovl_entry) + n * sizeof(struct ovl_path), GFP_KERNEL);
	if (oe)
		oe->lower_count = n;
	return oe;
}

void ovl_entry_free(struct ovl_entry *oe)
{
	if (!oe)
		return;
	ovl_paths_put(oe->lowerstack, oe->lower_count);
	kfree(oe);
}

void ovl_d_flag_set(int bit, struct dentry *dentry) { set_bit(bit, (unsigned long *)&dentry->d_fsdata); }

bool ovl_d_flag_test(int bit, const struct dentry *dentry)
{
	return test_bit(bit, (const unsigned long *)&dentry->d_fsdata);
}

bool ovl_needs_reval(const struct dentry *dentry)
{
	return dentry->d_flags & (DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE);
}

void ovl_d_flags_init(struct dentry *dentry, struct dentry *upper, struct ovl_entry *oe, unsigned int mask)
{
	unsigned int flags = 0;

	if (upper)
		flags |= upper->d_flags;
	for (unsigned int i = 0; oe && i < oe->lower_count && oe->lowerstack[i].dentry; i++)
		flags |= oe->lowerstack[i].dentry->d_flags;
	spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags &= ~mask;
	dentry->d_flags |= flags & mask;
	spin_unlock(&dentry->d_lockref.lock);
}

bool ovl_unusable_dentry(const struct dentry *dentry)
{
	const struct inode *inode = dentry->d_inode;

	if (!inode)
		return true;
	umode_t type = inode->i_mode & S_IFMT;
	if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK && type != S_IFCHR && type != S_IFBLK &&
	    type != S_IFIFO && type != S_IFSOCK)
		return true;
	return dentry->d_flags &
	       (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT | DCACHE_OP_HASH | DCACHE_OP_COMPARE);
}

bool ovl_is_real_whiteout(const struct dentry *dentry)
{
	const struct inode *inode = dentry->d_inode;

	return inode && S_ISCHR(inode->i_mode) && inode->i_devno == WHITEOUT_DEV;
}

// One lock for every real inode's busy mark: the state word has other
// writers, so the mark is set and cleared without interruption.
static DEFINE_SPINLOCK(ovl_busy_lock);

bool ovl_busy_take(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	bool locked = false;

	spin_lock(&ovl_busy_lock);
	if (!(inode->i_state_bits & IST_OVL_INUSE)) {
		inode->i_state_bits |= IST_OVL_INUSE;
		locked = true;
	}
	spin_unlock(&ovl_busy_lock);
	return locked;
}

void ovl_busy_release(struct dentry *dentry)
{
	struct inode *inode = dentry ? d_inode(dentry) : nullptr;

	if (!inode)
		return;
	spin_lock(&ovl_busy_lock);
	WARN_ON(!(inode->i_state_bits & IST_OVL_INUSE));
	inode->i_state_bits &= ~IST_OVL_INUSE;
	spin_unlock(&ovl_busy_lock);
}

bool ovl_busy_test(const struct dentry *dentry)
{
	const struct inode *inode = d_inode(dentry);

	return inode && (inode->i_state_bits & IST_OVL_INUSE);
}

int ovl_lock_work_and_upper(struct dentry *workdir, struct dentry *upperdir)
{
	if (workdir == upperdir)
		goto err;
	if (lock_rename(workdir, upperdir) != nullptr)
		goto err_unlock;
	return 0;

err_unlock:
	unlock_rename(workdir, upperdir);
err:
	pr_err("overlayfs: failed to lock workdir+upperdir\n");
	return -EIO;
}
