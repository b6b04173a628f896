/* Small helpers shared by simple file systems and attribute readers. */
#include <zelvo/fs.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/dcache.h>
#include <zelvo/cred.h>
#include <zelvo/slab.h>
#include <zelvo/pfn.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if ((unsigned long long)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	memcpy(to, (const char *)from + pos, count);
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

/* ---- Pseudo file systems ---- */

const struct super_operations simple_super_operations = {
	.drop_inode = generic_delete_inode,
};

static int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	auto *ctx = (struct pseudo_fs_context *)fc->fs_private;
	struct inode *root;

	s->s_maxbytes = 0xffffffffLL << PAGE_SHIFT;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
	s->s_xattr = ctx->xattr;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		return -ENOMEM;
	// The root is never looked up from outside: mode 0600 keeps it so.
	root->i_number = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime_ts = root->i_mtime_ts = root->i_ctime_ts = current_time(root);
	s->s_root = d_make_root(root);
	if (!s->s_root)
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

static int pseudo_fs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations pseudo_fs_context_ops = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	auto *ctx = (struct pseudo_fs_context *)kzalloc(sizeof(struct pseudo_fs_context), GFP_KERNEL);

	if (likely(ctx)) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_fs_context_ops;
		fc->sb_flags |= SB_NOUSER;
		fc->global = true;
	}
	return ctx;
}

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_number = get_next_ino();
	inode->i_map->a_ops = &empty_aops;
	// Dirty from the start, it never joins a dirty list.
	inode->i_state_bits = IST_DIRTY_INODE | IST_DIRTY_PAGES;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	inode->i_attr_flags |= IFL_PRIVATE;
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	return inode;
}
