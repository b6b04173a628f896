// Ramfs: a file system with no backing store. File data lives only in
// the page cache (unevictable, never written back) and the tree only in
// the dentry cache, each entry pinned by an extra reference, since nothing
// could bring it back once dropped. No size limit and no accounting.
#include <zelvo/ramfs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/seq_file.h>
#include <zelvo/lockref.h>
#include <zelvo/bitops.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/pfn.h>
#include <zelvo/init.h>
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

// Defined below, after the operations it lists.
extern const struct inode_operations ramfs_dir_inode_operations;

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_number = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_map->a_ops = &ram_aops;
	mapping_set_gfp_mask(inode->i_map, GFP_HIGHUSER);
	set_bit(AS_UNEVICTABLE, &inode->i_map->flags);
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fops = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fops = &simple_dir_operations;
		// A directory starts with its own "." link beside its name.
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		// The link text is read straight from the page.
		inode_nohighmem(inode);
		break;
	default:
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

// The new entry is pinned: with no store behind it, a dropped dentry
// would be a lost file.
static void ramfs_attach(struct inode *dir, struct dentry *dentry, struct inode *inode)
{
	d_instantiate(dentry, inode);
	lockref_get(&dentry->d_lockref);
	dir->i_mtime_ts = dir->i_ctime_ts = current_time(dir);
}

static int ramfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_super, dir, mode, dev);

	(void)idmap;
	if (!inode)
		return -ENOSPC;
	ramfs_attach(dir, dentry, inode);
	return 0;
}

static int ramfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = ramfs_mknod(idmap, dir, dentry, (umode_t)(mode | S_IFDIR), 0);

	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int ramfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	(void)excl;
	return ramfs_mknod(idmap, dir, dentry, (umode_t)(mode | S_IFREG), 0);
}

static int ramfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_super, dir, S_IFLNK | S_IRWXUGO, 0);
	int error;

	(void)idmap;
	if (!inode)
		return -ENOSPC;
	// The stored text carries its terminating NUL.
	error = page_symlink(inode, symname, (int)strlen(symname) + 1);
	if (error) {
		iput(inode);
		return error;
	}
	ramfs_attach(dir, dentry, inode);
	return 0;
}

static int ramfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode = ramfs_get_inode(dir->i_super, dir, mode, 0);

	(void)idmap;
	if (!inode)
		return -ENOSPC;
	d_tmpfile(file, inode);
	return finish_open_simple(file, 0);
}

const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
	.tmpfile = ramfs_tmpfile,
};

// Only a root mode other than the default is worth showing.
static int ramfs_show_options(struct seq_file *m, struct dentry *root)
{
	auto *fsi = (struct ramfs_fs_info *)root->d_sb->s_fs_info;

	if (fsi->mode != RAMFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", fsi->mode);
	return 0;
}

static const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

static int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *fsi = (struct ramfs_fs_info *)fc->s_fs_info;
	struct fs_parse_result result;
	int opt = __fs_parse(&fc->log, ramfs_fs_parameters, param, &result);

	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		// Every other option is accepted and ignored, so that mounts
		// written for other memory file systems (size=, nr_inodes=) work.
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
	auto *fsi = (struct ramfs_fs_info *)sb->s_fs_info;
	struct inode *inode;

	(void)fc;
	sb->s_maxbytes = 0xFFFFFFFF000LL;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;
	inode = ramfs_get_inode(sb, nullptr, (umode_t)(S_IFDIR | fsi->mode), 0);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

static int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

// Null once the instance took the record over.
static void ramfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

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
	fc->s_fs_info = fsi;
	fc->ops = &ramfs_context_ops;
	return 0;
}

static void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = ramfs_init_fs_context,
	.parameters = ramfs_fs_parameters,
	.kill_sb = ramfs_kill_sb,
};

static int __init ramfs_type_init(void) { return register_filesystem(&ramfs_fs_type); }
fs_initcall(ramfs_type_init);
