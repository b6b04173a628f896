// Ramfs mount contexts: the "mode" of the root directory and a new
// instance per mount, whose root is an empty directory. Files, their
// directory operations and the type's registration come with ramfs
// itself; until then rootfs and tmpfs take their first tree from here.
#include <zelvo/ramfs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/dcache.h>
#include <zelvo/slab.h>
#include <zelvo/pfn.h>
#include <zelvo/errno.h>

#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

struct ramfs_fs_info {
	umode_t mode;
};

enum ramfs_param {
	Opt_mode,
};

static const struct fs_parameter_spec ramfs_fs_parameters[] = {
	{"mode", fs_param_is_u32, Opt_mode, 0, fs_param_base(8)},
	{},
};

static const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
};

static const struct inode_operations ramfs_dir_inode_operations = {};

static struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_number = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	if (S_ISDIR(mode)) {
		inode->i_op = &ramfs_dir_inode_operations;
		inc_nlink(inode);
	}
	return inode;
}

static int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *fsi = (struct ramfs_fs_info *)fc->fs_private;
	struct fs_parse_result result;
	int opt = __fs_parse(&fc->log, ramfs_fs_parameters, param, &result);

	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		// Every other option is accepted and ignored.
		return opt == -ENOPARAM ? 0 : opt;
	}
	if (opt < 0)
		return opt;
	if (opt == Opt_mode)
		fsi->mode = (umode_t)(result.uint_32 & 07777);
	return 0;
}

static int ramfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	auto *fsi = (struct ramfs_fs_info *)fc->fs_private;
	struct inode *inode;

	sb->s_maxbytes = 0xFFFFFFFF000LL;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;
	inode = ramfs_get_inode(sb, nullptr, (umode_t)(S_IFDIR | fsi->mode));
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

static int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

static void ramfs_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.get_tree = ramfs_get_tree,
};

int ramfs_init_fs_context(struct fs_context *fc)
{
	auto *fsi = (struct ramfs_fs_info *)kzalloc(sizeof(struct ramfs_fs_info), GFP_KERNEL);

	if (!fsi)
		return -ENOMEM;
	fsi->mode = RAMFS_DEFAULT_MODE;
	fc->fs_private = fsi;
	fc->ops = &ramfs_context_ops;
	return 0;
}
