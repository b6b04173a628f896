/* What the kernfs files share among themselves. */
#pragma once

#include <zelvo/kernfs.h>
#include <zelvo/slab.h>
#include <zelvo/time.h>
#include <zelvo/xattr.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/uuid.h>
#include <zelvo/exportfs.h>

/* What a node carries beyond the defaults (owner 0, group 0, times of its creation). */
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct simple_xattrs xattrs;
	atomic_t nr_user_xattrs;
	atomic_t user_xattr_size;
};

extern struct kmem_cache *kernfs_node_cache;
extern struct kmem_cache *kernfs_iattrs_cache;

static inline struct kernfs_node *kernfs_dentry_node_of(struct rb_node *rb)
{
	return rb_entry(rb, struct kernfs_node, rb);
}

static inline bool kernfs_active(const struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

/* The node's attribute record, made on first need when alloc is set (null when that fails). */
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn, bool alloc);
/* As kernfs_set_attributes, for callers holding kernfs_iattr_rwsem or a node nobody sees yet. */
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);

/* Child lookup by name and tag, with kernfs_rwsem held. */
struct kernfs_node *kernfs_lookup_child_ns(struct kernfs_node *parent, const char *name,
					   const void *ns);

/*
 * Open files of a node that removal must still deal with: mapped ones to
 * unmap, and ones whose owner wants a release call. Both run without
 * kernfs_rwsem.
 */
bool kernfs_open_files_need_drain(struct kernfs_node *kn);
void kernfs_detach_open_files(struct kernfs_node *kn);

/* Room for a link's body, its NUL included. */
#define KERNFS_LINK_MAX 4096

/*
 * The body of link node kn, relative to the link's directory, into a
 * zeroed buffer of KERNFS_LINK_MAX bytes: 0, -22 for an empty path, -36
 * when it does not fit.
 */
int kernfs_link_body(struct kernfs_node *kn, char *path);

/* One mounted instance of a hierarchy, on the hierarchy's supers list. */
struct kernfs_sb_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node;
	/* Random per instance; statfs folds it into the file-system id. */
	uuid_t uuid;
};

/* The node behind a positive kernfs dentry. */
static inline struct kernfs_node *kernfs_dentry_kn(struct dentry *dentry)
{
	return dentry->d_inode ? (struct kernfs_node *)dentry->d_inode->i_fs_private : nullptr;
}

static inline struct kernfs_sb_info *kernfs_info(struct super_block *sb)
{
	return (struct kernfs_sb_info *)sb->s_fs_info;
}

extern const struct super_operations kernfs_super_ops;
extern const struct inode_operations kernfs_file_inode_ops;
extern const struct inode_operations kernfs_dir_inode_ops;
extern const struct inode_operations kernfs_link_inode_ops;
extern const struct file_operations kernfs_dir_file_ops;
extern const struct file_operations kernfs_file_operations;
extern const struct dentry_operations kernfs_dentry_ops;
extern const struct xattr_handler *const kernfs_xattr_handlers[];
extern const struct export_operations kernfs_handle_ops;

/* File handles of node ids. */
int kernfs_handle_encode(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
struct dentry *kernfs_handle_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
struct dentry *kernfs_handle_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
struct dentry *kernfs_handle_parent(struct dentry *child);

/* Inode attribute operations shared by every kind of kernfs inode. */
int kernfs_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int kernfs_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
int kernfs_inode_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			 u32 request_mask, unsigned int query_flags);
ssize_t kernfs_inode_listxattr(struct dentry *dentry, char *buf, size_t size);
void kernfs_inode_evict(struct inode *inode);

const char *kernfs_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done);

/* The open-file locks, made at start-up. */
struct kernfs_global_locks {
	struct mutex open_file_mutex[2];
};
extern struct kernfs_global_locks *kernfs_locks;
