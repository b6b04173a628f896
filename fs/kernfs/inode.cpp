// Kernfs inodes: made on demand when a lookup reaches a node, and brought
// up to date from the node at every attribute and permission call, so that
// owner, mode, times and link counts changed on the node show at once. The
// node's attribute record holds what differs from the defaults, and its
// extended attributes.
#include "kernfs-internal.h"

#include <zelvo/errno.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/pagemap.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/bug.h>

// Only guards the making of a node's attribute record.
static DEFINE_MUTEX(kernfs_iattrs_mutex);

// The lookup and the making share one mutex, so two first callers for a node get the same record
// instead of each installing their own. With alloc false, null means the node has never needed a
// record and its defaults still hold; with alloc true, null means the allocation failed.
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn, bool alloc)
{
	struct kernfs_iattrs *attrs;

	mutex_lock(&kernfs_iattrs_mutex);
	attrs = kn->iattr;
	if (attrs || !alloc)
		goto out;
	attrs = (struct kernfs_iattrs *)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
	if (!attrs)
		goto out;
	attrs->ia_uid = GLOBAL_ROOT_UID;
	attrs->ia_gid = GLOBAL_ROOT_GID;
	ktime_get_real_ts64(&attrs->ia_atime);
	attrs->ia_mtime = attrs->ia_atime;
	attrs->ia_ctime = attrs->ia_atime;
	simple_xattrs_init(&attrs->xattrs);
	atomic_set(&attrs->nr_user_xattrs, 0);
	atomic_set(&attrs->user_xattr_size, 0);
	// The record is stored only once its fields are set, because kernfs_inode_refresh reads
	// kn->iattr without taking this mutex.
	kn->iattr = attrs;
out:
	mutex_unlock(&kernfs_iattrs_mutex);
	return attrs;
}

// Copies just the fields whose ATTR_ bit is set in ia_valid. The mode goes to the node itself and
// the rest to the record. The record is made before the bits are looked at, so even a mode-only
// change can return -ENOMEM, and then nothing has been changed.
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn, true);
	unsigned int valid = iattr->ia_valid;

	if (!attrs)
		return -ENOMEM;
	if (valid & ATTR_UID)
		attrs->ia_uid = iattr->ia_vfsuid;
	if (valid & ATTR_GID)
		attrs->ia_gid = iattr->ia_vfsgid;
	if (valid & ATTR_ATIME)
		attrs->ia_atime = iattr->ia_atime;
	if (valid & ATTR_MTIME)
		attrs->ia_mtime = iattr->ia_mtime;
	if (valid & ATTR_CTIME)
		attrs->ia_ctime = iattr->ia_ctime;
	if (valid & ATTR_MODE)
		kn->mode = iattr->ia_mode;
	return 0;
}

// Takes the hierarchy's attribute semaphore for writing, so getattr and permission calls, which
// hold it for reading, see either none or all of this change.
int kernfs_set_attributes(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	int ret;

	down_write(&root->kernfs_iattr_rwsem);
	ret = __kernfs_setattr(kn, iattr);
	up_write(&root->kernfs_iattr_rwsem);
	return ret;
}

// Copies node state into the inode, never the other way. Without a record, the owner and times
// already in the inode are left alone and only the mode and a directory's link count are renewed.
static void kernfs_inode_refresh(struct kernfs_node *kn, struct inode *inode)
{
	struct kernfs_iattrs *attrs = kn->iattr;

	inode->i_mode = kn->mode;
	if (attrs) {
		inode->i_owner_uid = attrs->ia_uid;
		inode->i_owner_gid = attrs->ia_gid;
		inode->i_atime_ts = attrs->ia_atime;
		inode->i_mtime_ts = attrs->ia_mtime;
		inode->i_ctime_ts = attrs->ia_ctime;
	}
	// A directory is linked by its name, by its own "." and by the ".." of each subdirectory, so
	// three subdirectories give 3 + 2 = 5.
	if (kernfs_type(kn) == KERNFS_NODE_DIR)
		set_nlink(inode, kn->dir.subdirs + 2);
}

static struct kernfs_node *kernfs_inode_node(const struct inode *inode)
{
	return (struct kernfs_node *)inode->i_fs_private;
}

int kernfs_inode_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			 u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = path->dentry->d_inode;
	struct kernfs_node *kn = kernfs_inode_node(inode);
	struct kernfs_root *root = kernfs_root_of(kn);

	(void)idmap;
	(void)query_flags;
	// Held over both the refresh and the fill, so the owner, mode and times reported belong to one
	// state of the node.
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_inode_refresh(kn, inode);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	up_read(&root->kernfs_iattr_rwsem);
	return 0;
}

// Refreshes first, so the check runs against the node's present mode and owner. The -ECHILD answer
// makes the path walk call again in a mode that may sleep.
int kernfs_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct kernfs_node *kn;
	struct kernfs_root *root;
	int ret;

	// The refresh takes a semaphore.
	if (mask & PERM_NOT_BLOCK)
		return -ECHILD;
	kn = kernfs_inode_node(inode);
	root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_inode_refresh(kn, inode);
	ret = generic_permission(idmap, inode, mask);
	up_read(&root->kernfs_iattr_rwsem);
	return ret;
}

// Runs in three steps under the write lock: check the request, store it in the node, then copy it
// to the inode. The inode comes last so that a refused check or a failed record leaves it
// unchanged; the node must be updated too, or the next refresh would bring the old values back.
int kernfs_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	struct kernfs_node *kn = inode ? kernfs_inode_node(inode) : nullptr;
	struct kernfs_root *root;
	int error;

	if (!kn)
		return -EINVAL;
	root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	error = setattr_prepare(&nop_mnt_idmap, dentry, iattr);
	if (!error)
		error = __kernfs_setattr(kn, iattr);
	if (!error)
		setattr_copy(&nop_mnt_idmap, inode, iattr);
	up_write(&root->kernfs_iattr_rwsem);
	(void)idmap;
	return error;
}

ssize_t kernfs_inode_listxattr(struct dentry *dentry, char *buf, size_t size)
{
	struct kernfs_node *kn = kernfs_node_of_dentry(dentry);
	// The record is made even for a listing, so that there is a list to walk; a node without
	// attributes then gives an empty list, not an error.
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn, true);

	if (!attrs)
		return -ENOMEM;
	return simple_xattr_list(dentry->d_inode, &attrs->xattrs, buf, size);
}

const struct inode_operations kernfs_file_inode_ops = {
	.permission = kernfs_inode_permission,
	.setattr = kernfs_inode_setattr,
	.getattr = kernfs_inode_getattr,
	.listxattr = kernfs_inode_listxattr,
};

const struct inode_operations kernfs_link_inode_ops = {
	.get_link = kernfs_link_get,
	.permission = kernfs_inode_permission,
	.setattr = kernfs_inode_setattr,
	.getattr = kernfs_inode_getattr,
	.listxattr = kernfs_inode_listxattr,
};

// Fills an inode that iget_locked has just made and still holds locked. The node reference taken
// here lasts as long as the inode and is dropped in kernfs_inode_evict.
static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
	kernfs_get(kn);
	inode->i_fs_private = kn;
	inode->i_map->a_ops = &ram_aops;
	// The default table, which regular files keep; the directory and link cases below replace it.
	inode->i_op = &kernfs_file_inode_ops;
	inode->i_generation_no = kernfs_gen(kn);
	inode->i_mode = kn->mode;
	// A fallback for nodes without a record. The refresh that follows overwrites these times when
	// a record exists, so the order matters.
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	kernfs_inode_refresh(kn, inode);

	switch (kernfs_type(kn)) {
	case KERNFS_NODE_DIR:
		inode->i_op = &kernfs_dir_inode_ops;
		inode->i_fops = &kernfs_dir_file_ops;
		// Comes after the two table assignments because make_empty_dir_inode installs its own
		// tables over them.
		if (kn->flags & KERNFS_NODE_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_NODE_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fops = &kernfs_file_operations;
		break;
	case KERNFS_NODE_LINK:
		inode->i_op = &kernfs_link_inode_ops;
		break;
	default:
		BUG();
	}
	// Last, since other lookups of the same inode number wait for this unlock and must then find
	// the inode complete.
	unlock_new_inode(inode);
}

// The inode cache is keyed by the node's inode number, so repeated calls on one super block share
// an inode. Only a new one is filled in. The caller gets an inode reference, or null when none
// could be allocated, and keeps its own node reference.
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, kernfs_ino(kn));

	if (inode && (inode->i_state_bits & IST_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

void kernfs_inode_evict(struct inode *inode)
{
	struct kernfs_node *kn = kernfs_inode_node(inode);

	truncate_inode_pages_final(inode->i_map);
	clear_inode(inode);
	// Dropped last, as this may be the reference that keeps the node alive.
	kernfs_put(kn);
}

/* ---- Extended attributes ---- */

static int kernfs_xattr_read(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			     const char *suffix, void *value, size_t size)
{
	struct kernfs_node *kn = kernfs_inode_node(inode);
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn, false);

	(void)dentry;
	// No record means no attribute was ever set, so a read need not create one.
	if (!attrs)
		return -ENODATA;
	return simple_xattr_get(&attrs->xattrs, xattr_full_name(handler, suffix), value, size);
}

static int kernfs_xattr_write(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			      struct inode *inode, const char *suffix, const void *value, size_t size, int flags)
{
	struct kernfs_node *kn = kernfs_inode_node(inode);
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn, true);

	(void)idmap;
	(void)dentry;
	if (!attrs)
		return -ENOMEM;
	// Returns the entry that was displaced, null if there was none, or an error pointer. The
	// displaced entry belongs to this caller, who has to free it. A null value asks for removal.
	struct simple_xattr *old = simple_xattr_set(&attrs->xattrs, xattr_full_name(handler, suffix), value, size, flags);
	if (IS_ERR(old))
		return (int)PTR_ERR(old);
	simple_xattr_free(old);
	return 0;
}

#define KERNFS_USER_XATTR_MAX_COUNT 128
#define KERNFS_USER_XATTR_MAX_SIZE (128 << 10)

static int kernfs_user_xattr_write(const struct xattr_handler *handler, struct mnt_idmap *idmap,
				   struct dentry *dentry, struct inode *inode, const char *suffix, const void *value, size_t size,
				   int flags)
{
	struct kernfs_node *kn = kernfs_inode_node(inode);
	struct kernfs_iattrs *attrs;
	struct simple_xattr *old = nullptr;
	const char *name = xattr_full_name(handler, suffix);
	int error;

	(void)idmap;
	(void)dentry;
	// User attributes are available only in hierarchies that opt in by flag; the test precedes the
	// making of a record, so a refusal allocates nothing.
	if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_USER_XATTRS))
		return -EOPNOTSUPP;
	attrs = kernfs_iattrs(kn, true);
	if (!attrs)
		return -ENOMEM;

	if (!value) {
		old = simple_xattr_set(&attrs->xattrs, name, nullptr, 0, flags);
		if (IS_ERR(old))
			return (int)PTR_ERR(old);
		// Removing a name that was not there displaces nothing, so the totals stay. Otherwise the
		// size to give back is the old entry's, as a removal carries no value of its own.
		if (old) {
			atomic_sub((int)old->size, &attrs->user_xattr_size);
			atomic_dec(&attrs->nr_user_xattrs);
			simple_xattr_free(old);
		}
		return 0;
	}

	// Counted before the set, so concurrent setters never pass the limits
	// by more than their own request; undone when it fails.
	error = -ENOSPC;
	// With 127 counted, this request makes 128 and passes; with 128 counted it makes 129, fails
	// with -ENOSPC and is taken back.
	if (atomic_inc_return(&attrs->nr_user_xattrs) > KERNFS_USER_XATTR_MAX_COUNT)
		goto dec_count;
	// The limit is 131072 bytes of values. With 130000 in use, a request of 2000 makes 132000 and
	// is undone back to 130000.
	if (atomic_add_return((int)size, &attrs->user_xattr_size) > KERNFS_USER_XATTR_MAX_SIZE)
		goto dec_size;

	old = simple_xattr_set(&attrs->xattrs, name, value, size, flags);
	if (IS_ERR(old)) {
		error = (int)PTR_ERR(old);
		goto dec_size;
	}
	if (old) {
		// A replacement: the count stays, the old value's size goes.
		atomic_sub((int)old->size, &attrs->user_xattr_size);
		// Takes back the increment made above. Replacing 100 bytes by 40 with five attributes
		// moves the count 5, 6, 5 and the total by +40 and then -100.
		atomic_dec(&attrs->nr_user_xattrs);
		simple_xattr_free(old);
	}
	return 0;

// The labels fall through in reverse order of the counting: a failure after the size was added
// undoes both, and one at the count undoes the count alone.
dec_size:
	atomic_sub((int)size, &attrs->user_xattr_size);
dec_count:
	atomic_dec(&attrs->nr_user_xattrs);
	return error;
}

static const struct xattr_handler kernfs_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = kernfs_xattr_read,
	.set = kernfs_xattr_write,
};

static const struct xattr_handler kernfs_security_xattr_handler = {
	.prefix = "security.",
	.get = kernfs_xattr_read,
	.set = kernfs_xattr_write,
};

static const struct xattr_handler kernfs_user_xattr_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = kernfs_xattr_read,
	.set = kernfs_user_xattr_write,
};

const struct xattr_handler *const kernfs_xattr_handlers[] = {
	&kernfs_trusted_xattr_handler,
	&kernfs_security_xattr_handler,
	&kernfs_user_xattr_handler,
	nullptr,
};
