// Kernfs super blocks: one per (hierarchy, namespace tag), found again by
// later mounts of the same pair; dentries of nodes, file handles by node
// id, and the start-up of kernfs.
#include "kernfs-internal.h"

#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/seq_file.h>
#include <zelvo/statfs.h>
#include <zelvo/fs_context.h>
#include <zelvo/unaligned.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/exportfs.h>

// Ties the node tree to mounted super blocks. A mount builds an info holding the hierarchy and
// tag, and sget_fc uses it either to find a matching super block or to start a new one, which is
// then filled and put on the hierarchy's supers list; killing the super block undoes this. File
// handles carry a node's 64-bit id and are turned back into a dentry through the node and its
// inode. The caches and locks made at start-up must exist before nodes, attribute records or open
// files are used.
struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;

static int kernfs_fs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct kernfs_sb_info *info = kernfs_info(dentry->d_sb);
	u64 fsid;

	simple_statfs(dentry, buf);
	// Folds the 16 random bytes into 64 bits by XOR of the two halves, then splits the result with
	// the low 32 bits first. Two mounts of one hierarchy under different tags thus report
	// different ids.
	fsid = get_unaligned_le64(&info->uuid.b[0]) ^ get_unaligned_le64(&info->uuid.b[8]);
	buf->f_fsid.val[0] = (int)(u32)fsid;
	buf->f_fsid.val[1] = (int)(u32)(fsid >> 32);
	return 0;
}

static int kernfs_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root_of(kernfs_dentry_kn(dentry));
	const struct kernfs_root_ops *scops = root->root_ops;

	// Both the operations table and its hook are optional; without them nothing is printed and the
	// call succeeds.
	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

static int kernfs_show_path(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_node *node = kernfs_dentry_kn(dentry);
	struct kernfs_root *root = kernfs_root_of(node);
	const struct kernfs_root_ops *scops = root->root_ops;

	if (scops && scops->show_path)
		return scops->show_path(sf, node, root);
	// The default prints the dentry's path with blanks, tabs, newlines and backslashes escaped, so
	// that a name holding one cannot break up the line it is printed in.
	seq_dentry(sf, dentry, " \t\n\\");
	return 0;
}

const struct super_operations kernfs_super_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_inode_evict,
	.statfs = kernfs_fs_statfs,
	.show_options = kernfs_show_options,
	.show_path = kernfs_show_path,
};

struct kernfs_node *kernfs_node_of_dentry(struct dentry *dentry)
{
	// The operations table identifies a kernfs super block. The check must come before the cast of
	// i_fs_private, which other file systems use for their own data.
	if (dentry->d_sb->s_op == &kernfs_super_ops)
		return kernfs_dentry_kn(dentry);
	return nullptr;
}

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	if (sb->s_op == &kernfs_super_ops)
		return kernfs_info(sb)->root;
	return nullptr;
}

// Unlike kernfs_root_from_sb, this does not check the super block's type, so the caller must
// already know that it is a kernfs one.
const void *kernfs_sb_tag(struct super_block *sb)
{
	return kernfs_info(sb)->ns;
}

/* ---- File handles ---- */

int kernfs_handle_encode(struct inode *inode, u32 *fh, int *max_len, struct inode *parent)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_fs_private;

	(void)parent;
	// A handle takes two 32-bit words. When the buffer is smaller, the needed length is stored for
	// the caller, and nothing is written to fh.
	if (*max_len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	*max_len = 2;
	// High half first: id 0x500000007 is stored as 5, 7. The FILEID_KERNFS case of the decoder
	// relies on this order.
	fh[0] = (u32)(kn->id >> 32);
	fh[1] = (u32)kn->id;
	return FILEID_KERNFS;
}

static struct dentry *__kernfs_handle_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
						bool get_parent)
{
	const u32 *fh = fid->raw;
	struct kernfs_node *kn;
	struct inode *inode;
	u64 id;

	// Null means the handle is malformed or of an unknown type, while -ESTALE below means it was
	// well formed but its node, or the parent asked for, is gone.
	if (fh_len < 2)
		return nullptr;
	switch (fh_type) {
	case FILEID_KERNFS:
		// The words 5, 7 give 0x500000007 here; the inode-and-generation types below would hold
		// the same id as 7, 5.
		id = (u64)fh[0] << 32 | fh[1];
		break;
	case FILEID_INO32_GEN:
	case FILEID_INO32_GEN_PARENT:
		// Inode number first, generation second.
		id = (u64)fh[1] << 32 | fh[0];
		break;
	default:
		return nullptr;
	}

	kn = kernfs_get_node_by_id(kernfs_info(sb)->root, id);
	if (!kn)
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (get_parent) {
		struct kernfs_node *parent = kernfs_get_parent_ref(kn);

		// The child is released only after its parent has been pinned, since the parent is reached
		// through the child.
		kernfs_put(kn);
		kn = parent;
		if (!kn)
			return (struct dentry *)ERR_PTR(-ESTALE);
	}

	inode = kernfs_get_inode(sb, kn);
	// The lookup's reference can go whether or not an inode was made, because a new inode takes
	// its own in kernfs_init_inode.
	kernfs_put(kn);
	// d_obtain_alias takes over the inode reference and passes an error pointer through, so
	// neither outcome needs cleaning up here.
	return d_obtain_alias(inode ? inode : (struct inode *)ERR_PTR(-ENOMEM));
}

struct dentry *kernfs_handle_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return __kernfs_handle_to_dentry(sb, fid, fh_len, fh_type, false);
}

struct dentry *kernfs_handle_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return __kernfs_handle_to_dentry(sb, fid, fh_len, fh_type, true);
}

struct dentry *kernfs_handle_parent(struct dentry *child)
{
	struct kernfs_node *kn = kernfs_dentry_kn(child);
	struct inode *inode;

	inode = kernfs_get_inode(child->d_sb, kn->parent);
	return d_obtain_alias(inode ? inode : (struct inode *)ERR_PTR(-ENOMEM));
}

const struct export_operations kernfs_handle_ops = {
	.encode_fh = kernfs_handle_encode,
	.fh_to_dentry = kernfs_handle_to_dentry,
	.fh_to_parent = kernfs_handle_to_parent,
	.get_parent = kernfs_handle_parent,
};

/* ---- Dentries of nodes ---- */

// The ancestor of child one level below parent, or null.
static struct kernfs_node *kernfs_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent)
{
	if (child == parent) {
		printk_once(KERN_CRIT "BUG in find_next_ancestor: called with parent == child");
		return nullptr;
	}
	// For child /a/b/c and parent /a, the climb goes from c to b and stops there, as b's parent is
	// /a. Reaching the top without meeting parent gives null.
	while (child->parent != parent) {
		if (!child->parent)
			return nullptr;
		child = child->parent;
	}
	return child;
}

// Walks down from the super block's root to kn, one name lookup per level. For /a/b it looks up a
// in the root, then b in a. The caller receives a dentry reference or an error pointer.
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb)
{
	struct dentry *dentry;
	struct kernfs_node *knparent;

	BUG_ON(sb->s_op != &kernfs_super_ops);

	dentry = dget(sb->s_root);
	// The root node's dentry is the super block's root.
	if (!kn->parent)
		return dentry;

	// A null parent makes the climb stop at the node that has none, which is the hierarchy's root
	// node.
	knparent = kernfs_next_ancestor(kn, nullptr);
	if (WARN_ON(!knparent)) {
		dput(dentry);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}

	do {
		struct dentry *dtmp;
		struct kernfs_node *kntmp;

		if (kn == knparent)
			return dentry;
		kntmp = kernfs_next_ancestor(kn, knparent);
		if (WARN_ON(!kntmp)) {
			dput(dentry);
			return (struct dentry *)ERR_PTR(-EINVAL);
		}
		dtmp = lookup_positive_unlocked(kntmp->name, dentry, (int)strlen(kntmp->name));
		// The parent dentry is needed until the lookup has finished. Dropping it before the error
		// test covers both outcomes.
		dput(dentry);
		if (IS_ERR(dtmp))
			return dtmp;
		knparent = kntmp;
		dentry = dtmp;
	} while (true);
}

/* ---- Mounting ---- */

static int kernfs_fill_super(struct super_block *sb, struct kernfs_mount_context *kfc)
{
	struct kernfs_sb_info *info = kernfs_info(sb);
	struct kernfs_root *kf_root = kfc->root;
	struct inode *inode;
	struct dentry *root;

	info->sb = sb;
	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = kfc->magic;
	sb->s_op = &kernfs_super_ops;
	sb->s_xattr = kernfs_xattr_handlers;
	if (kf_root->flags & KERNFS_ROOT_EXPORT_OPS)
		sb->s_export_op = &kernfs_handle_ops;
	sb->s_time_gran = 1;
	// Nodes hold everything; cached inodes and dentries are cheap to make again.
	sb->s_shrink.seeks = 0;

	down_read(&kf_root->kernfs_rwsem);
	inode = kernfs_get_inode(sb, info->root->kn);
	up_read(&kf_root->kernfs_rwsem);
	if (!inode)
		return -ENOMEM;

	// d_make_root consumes the inode reference even when it fails, so the error path has no iput.
	root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	sb->s_root = root;
	sb->s_d_op = &kernfs_dentry_ops;
	return 0;
}

static int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_sb_info *sb_info = kernfs_info(sb);
	struct kernfs_sb_info *info = (struct kernfs_sb_info *)fc->s_fs_info;

	// Both must match: one hierarchy mounted with two tags gets two super blocks.
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_mount_context *kfc = (struct kernfs_mount_context *)fc->fs_private;

	// The instance owns the tag's reference from here on.
	kfc->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

int kernfs_get_tree(struct fs_context *fc)
{
	struct kernfs_mount_context *kfc = (struct kernfs_mount_context *)fc->fs_private;
	struct super_block *sb;
	struct kernfs_sb_info *info;
	int error;

	info = (struct kernfs_sb_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	// Makes the list_del in kernfs_sb_kill valid even for an instance that was never added to the
	// supers list.
	INIT_LIST_HEAD(&info->node);

	fc->s_fs_info = info;
	// For a new super block the info moves from the context to the super block; for a reused one
	// it stays in the context until kernfs_mount_context_free.
	sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);

	// A missing root marks a super block just made; a reused one was filled by an earlier mount
	// and skips all of this.
	if (!sb->s_root) {
		struct kernfs_sb_info *new_info = kernfs_info(sb);

		kfc->new_sb_created = true;
		error = kernfs_fill_super(sb, kfc);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= SB_ACTIVE;
		uuid_gen(&new_info->uuid);

		down_write(&kfc->root->kernfs_supers_rwsem);
		list_add(&new_info->node, &kfc->root->supers);
		up_write(&kfc->root->kernfs_supers_rwsem);
	}

	// The context gets its own reference to the root dentry, apart from the one the super block
	// holds.
	fc->root = dget(sb->s_root);
	return 0;
}

void kernfs_mount_context_free(struct fs_context *fc)
{
	// The info a reused instance did not take.
	kfree(fc->s_fs_info);
	fc->s_fs_info = nullptr;
}

void kernfs_sb_kill(struct super_block *sb)
{
	struct kernfs_sb_info *info = kernfs_info(sb);
	struct kernfs_root *root = info->root;

	// The info leaves the list before it is freed, so walkers of the list never meet a dead entry.
	// It must outlive kill_anon_super, as kernfs_test_super reads it for as long as the super
	// block can still be found.
	down_write(&root->kernfs_supers_rwsem);
	list_del(&info->node);
	up_write(&root->kernfs_supers_rwsem);

	kill_anon_super(sb);
	kfree(info);
}

/* ---- Start-up ---- */

void __init kernfs_start(void)
{
	// SLAB_PANIC stops the boot if a cache cannot be made, so neither result is tested.
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
					      SLAB_PANIC, nullptr);
	kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0,
						SLAB_PANIC, nullptr);

	kernfs_locks = (struct kernfs_global_locks *)kmalloc(sizeof(*kernfs_locks), GFP_KERNEL);
	// Without them no file node can be opened; the boot goes on.
	if (WARN_ON(!kernfs_locks))
		return;
	for (int count = 0; count < 2; count++)
		__mutex_init(&kernfs_locks->open_file_mutex[count], "&kernfs_locks->open_file_mutex[count]",
			     nullptr);
}
