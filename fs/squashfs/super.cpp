// The squashfs file-system type: mount contexts and options, the mount
// itself (the super block read and checked, the caches, the decompressor
// and the tables set up, the root inode read), statfs and unmount. The
// image is never written: every mount is read-only.
#include "squashfs.h"

#include <zelvo/blkdev.h>
#include <zelvo/byteorder.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/exportfs.h>
#include <zelvo/errno.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/statfs.h>

// Options gathered in a context record become a mount record that hangs from the super block until
// unmount. squashfs_module_init creates the inode cache declared here and registers the type; a
// mount then goes through squashfs_fs_init_context, the option parser and squashfs_fs_get_tree to
// squashfs_fs_fill_super. That function builds the record step by step, and squashfs_free_sb_info
// takes it apart, both when a mount fails half-way and at unmount. The inode cache must exist
// before the first mount, since the mount itself allocates inodes.
static struct kmem_cache *squashfs_inode_cachep;

enum squashfs_param {
	Opt_errors,
	Opt_threads,
};

static const struct constant_table squashfs_param_errors[] = {
	{ "continue", SQFS_ERRORS_CONTINUE },
	{ "panic", SQFS_ERRORS_PANIC },
	{},
};

static const struct fs_parameter_spec squashfs_fs_parameters[] = {
	{ "errors", fs_param_is_enum, Opt_errors, 0, squashfs_param_errors },
	{ "threads", fs_param_is_string, Opt_threads, 0, nullptr },
	{},
};

static int squashfs_fs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *opts = (struct squashfs_mount_options *)fc->fs_private;
	struct fs_parse_result result;
	// __fs_parse gives the Opt_ number of the matching entry or a negative error, passed on
	// unchanged so that the caller can tell an unknown option from a bad value.
	int opt = __fs_parse(&fc->log, squashfs_fs_parameters, param, &result);

	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_errors:
		opts->errors = result.uint_32;
		break;
	case Opt_threads:
		// Only the built-in stream policy exists.
		return -EINVAL;
	default:
		return -EINVAL;
	}
	return 0;
}

// Frees everything a mount set up, in the order it must go.
static void squashfs_free_sb_info(struct super_block *sb)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);

	squashfs_cache_free(msblk->block_cache);
	squashfs_cache_free(msblk->fragment_cache);
	squashfs_cache_free(msblk->read_page);
	// The mapping exists only when a device block is one page long. The reference from new_inode
	// is dropped while the mount record is still in place.
	if (msblk->cache_mapping)
		iput(msblk->cache_mapping->host);
	// destroy takes the whole mount record, so it has to run before the record is freed. The mount
	// sets thread_ops right after allocating the record, so its failure exits can all reach this
	// call.
	msblk->thread_ops->destroy(msblk);
	kfree(msblk->inode_lookup_table);
	kfree(msblk->fragment_index);
	kfree(msblk->id_table);
	kfree(msblk->meta_index);
	kfree(sb->s_fs_info);
	// The null pointer tells squashfs_fs_put_super that nothing is left to free.
	sb->s_fs_info = nullptr;
}

extern const struct super_operations squashfs_super_ops;

static int squashfs_fs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	auto *opts = (struct squashfs_mount_options *)fc->fs_private;
	struct squashfs_sb_info *msblk;
	struct squashfs_super_block *sblk = nullptr;
	struct inode *root;
	long long root_inode;
	unsigned short flags;
	unsigned int fragments;
	u64 lookup_table_start, xattr_id_table_start, next_table;
	int err;

	// The device's own block size is used if it is larger than 1024, and 0 means failure. This
	// settles s_blocksize, so the device block fields below must be filled after it.
	if (!sb_min_blocksize(sb, 1024)) {
		errorf(fc, "squashfs: unable to set blocksize");
		return -EINVAL;
	}
	sb->s_fs_info = kzalloc(sizeof(*msblk), GFP_KERNEL);
	if (!sb->s_fs_info) {
		pr_err("squashfs: SQUASHFS error: Failed to allocate squashfs_sb_info\n");
		return -ENOMEM;
	}
	msblk = squashfs_sbi(sb);
	msblk->thread_ops = opts->thread_ops;
	msblk->panic_on_errors = opts->errors == SQFS_ERRORS_PANIC;
	msblk->devblksize = (int)sb->s_blocksize;
	msblk->devblksize_log2 = __builtin_ctz((unsigned int)msblk->devblksize);
	mutex_init(&msblk->meta_index_mutex);

	// The super block read must pass the bounds check before the size is known.
	msblk->bytes_used = sizeof(*sblk);
	sblk = (struct squashfs_super_block *)squashfs_read_full_table(sb, 0, sizeof(*sblk));
	if (IS_ERR(sblk)) {
		errorf(fc, "unable to read squashfs_super_block");
		err = (int)PTR_ERR(sblk);
		// The exit path passes sblk to kfree, which ignores null but must not get an error
		// pointer.
		sblk = nullptr;
		goto failed_mount;
	}

	err = -EINVAL;
	sb->s_magic = le32_to_cpu(sblk->magic);
	if (sb->s_magic != sqfs::MAGIC) {
		if (!(fc->sb_flags & SB_SILENT))
			errorf(fc, "Can't find a SQUASHFS superblock on %pg", sb->s_bdev);
		goto failed_mount;
	}

	msblk->max_thread_num = opts->thread_num ? opts->thread_num : msblk->thread_ops->count();

	{
		short major = (short)le16_to_cpu(sblk->major), minor = (short)le16_to_cpu(sblk->minor);
		if (major < sqfs::VERSION_MAJOR) {
			errorf(fc, "Major/Minor mismatch, older Squashfs %d.%d filesystems are unsupported", major,
			       minor);
			goto failed_mount;
		}
		if (major > sqfs::VERSION_MAJOR || minor > sqfs::VERSION_MINOR) {
			errorf(fc, "Major/Minor mismatch, trying to mount newer %d.%d filesystem", major, minor);
			errorf(fc, "Please update your kernel");
			goto failed_mount;
		}
	}

	msblk->decompressor = squashfs_find_decompressor(le16_to_cpu(sblk->compression));
	if (!msblk->decompressor->supported) {
		errorf(fc, "Filesystem uses \"%s\" compression. This is not supported", msblk->decompressor->name);
		goto failed_mount;
	}

	// The image's own size replaces the provisional one and must fit the device: 2048 sectors of
	// 512 bytes admit at most 1048576 bytes.
	msblk->bytes_used = (s64)le64_to_cpu(sblk->bytes_used);
	if (msblk->bytes_used < 0 || (u64)msblk->bytes_used > ((u64)sb->s_bdev->nr_sectors << SECTOR_SHIFT))
		goto failed_mount;

	msblk->block_size = le32_to_cpu(sblk->block_size);
	if (msblk->block_size > sqfs::BLOCK_SIZE_MAX)
		goto insanity;
	if (msblk->block_size < PAGE_SIZE) {
		errorf(fc, "Page size > filesystem block size (%d).  This is currently not supported!",
		       (int)PAGE_SIZE);
		goto failed_mount;
	}
	msblk->block_log = le16_to_cpu(sblk->block_log);
	// The logarithm is bounded before it serves as a shift count, and the size must then be
	// exactly that power of two: 131072 needs 17. Code such as statfs can therefore shift by
	// block_log instead of dividing.
	if (msblk->block_log > sqfs::BLOCK_LOG_MAX)
		goto failed_mount;
	if (msblk->block_size != 1U << msblk->block_log)
		goto insanity;
	root_inode = (long long)le64_to_cpu(sblk->root_inode);
	if (sqfs::ref_offset((u64)root_inode) > sqfs::META_SIZE)
		goto insanity;

	msblk->inode_table = le64_to_cpu(sblk->inode_table_start);
	msblk->directory_table = le64_to_cpu(sblk->directory_table_start);
	msblk->inodes = le32_to_cpu(sblk->inodes);
	msblk->fragments = le32_to_cpu(sblk->fragments);
	msblk->ids = le16_to_cpu(sblk->ids);
	flags = le16_to_cpu(sblk->flags);

	sb->s_maxbytes = 0xffffffff000LL;
	sb->s_time_min = 0;
	sb->s_time_max = 0xffffffffLL;
	sb->s_flags |= SB_RDONLY;
	// Must be set before the new_inode calls below, which allocate through this table;
	// squashfs_inode works only on inodes embedded in a squashfs_inode_mem.
	sb->s_op = &squashfs_super_ops;

	err = -ENOMEM;
	msblk->block_cache = squashfs_cache_create("metadata", 8, sqfs::META_SIZE);
	if (!msblk->block_cache)
		goto failed_mount;
	msblk->read_page = squashfs_cache_create("data", msblk->max_thread_num, (int)msblk->block_size);
	if (!msblk->read_page) {
		errorf(fc, "Failed to allocate read_page block");
		goto failed_mount;
	}

	// GFP_NOFS keeps page allocation for this mapping from re-entering a file system to reclaim
	// memory, and the S64_MAX size keeps the inode from limiting the offsets that can be cached.
	if (msblk->devblksize == (int)PAGE_SIZE) {
		struct inode *cache = new_inode(sb);
		if (!cache)
			goto failed_mount;
		set_nlink(cache, 1);
		cache->i_size = S64_MAX;
		mapping_set_gfp_mask(cache->i_map, GFP_NOFS);
		msblk->cache_mapping = cache->i_map;
	}

	msblk->stream = squashfs_setup_decompressor(sb, flags);
	if (IS_ERR(msblk->stream)) {
		err = (int)PTR_ERR(msblk->stream);
		msblk->stream = nullptr;
		goto insanity;
	}

	// Extended attributes are not supported; their table only bounds the one before it.
	xattr_id_table_start = le64_to_cpu(sblk->xattr_id_table_start);
	// next_table carries an upper bound from one table to the next, as they are checked from the
	// end of the image backwards. Without an attribute table the id index is bounded by
	// bytes_used, otherwise by the start taken from the attribute table's head.
	if (xattr_id_table_start == sqfs::NO_TABLE) {
		next_table = (u64)msblk->bytes_used;
	} else {
		auto *head = (struct sqfs_xattr_table_head *)squashfs_read_full_table(sb, xattr_id_table_start,
										      sizeof(struct sqfs_xattr_table_head));
		if (IS_ERR(head)) {
			err = (int)PTR_ERR(head);
		} else {
			msblk->xattr_table = le64_to_cpu(head->table_start);
			kfree(head);
			pr_err("squashfs: SQUASHFS error: Xattrs in filesystem, these will be ignored\n");
			err = -EOPNOTSUPP;
		}
		errorf(fc, "unable to read xattr id index table");
		if (err != -EOPNOTSUPP)
			goto failed_mount;
		next_table = msblk->xattr_table;
	}

	msblk->id_table = squashfs_read_index(sb, le64_to_cpu(sblk->id_table_start), next_table, msblk->ids,
					      sizeof(u32), true);
	if (IS_ERR(msblk->id_table)) {
		errorf(fc, "unable to read id index table");
		err = (int)PTR_ERR(msblk->id_table);
		msblk->id_table = nullptr;
		goto failed_mount;
	}
	// The first index entry tells where the table's own blocks begin, which limits whatever is
	// stored in front of them. If it holds 9000, the next index read is bounded by 9000.
	next_table = le64_to_cpu(msblk->id_table[0]);

	lookup_table_start = le64_to_cpu(sblk->lookup_table_start);
	if (lookup_table_start != sqfs::NO_TABLE) {
		msblk->inode_lookup_table = squashfs_read_index(sb, lookup_table_start, next_table, msblk->inodes,
								sizeof(u64), true);
		if (IS_ERR(msblk->inode_lookup_table)) {
			errorf(fc, "unable to read inode lookup table");
			err = (int)PTR_ERR(msblk->inode_lookup_table);
			msblk->inode_lookup_table = nullptr;
			goto failed_mount;
		}
		next_table = le64_to_cpu(msblk->inode_lookup_table[0]);
		sb->s_export_op = &squashfs_export_ops;
	}

	fragments = msblk->fragments;
	// Without fragments the cache and the index stay null, and next_table keeps the bound set by
	// the table before.
	if (fragments) {
		err = -ENOMEM;
		msblk->fragment_cache = squashfs_cache_create("fragment", 3, (int)msblk->block_size);
		if (!msblk->fragment_cache)
			goto failed_mount;
		msblk->fragment_index = squashfs_read_index(sb, le64_to_cpu(sblk->fragment_table_start), next_table,
							    fragments, sizeof(struct sqfs_fragment_rec), false);
		if (IS_ERR(msblk->fragment_index)) {
			errorf(fc, "unable to read fragment index table");
			err = (int)PTR_ERR(msblk->fragment_index);
			msblk->fragment_index = nullptr;
			goto failed_mount;
		}
		next_table = le64_to_cpu(msblk->fragment_index[0]);
	}

	err = -EINVAL;
	// The last links of the chain: the directory table may start at the bound but not beyond it,
	// and the inode table must start strictly before the directory table.
	if (msblk->directory_table > next_table || msblk->inode_table >= msblk->directory_table)
		goto insanity;

	err = -ENOMEM;
	root = new_inode(sb);
	if (!root)
		goto failed_mount;
	err = squashfs_fill_inode(root, (u64)root_inode);
	if (err) {
		make_bad_inode(root);
		iput(root);
		goto failed_mount;
	}
	insert_inode_hash(root);
	// d_make_root takes over the inode reference and drops it itself on failure, so no iput is due
	// here, unlike after a failed fill.
	sb->s_root = d_make_root(root);
	if (!sb->s_root) {
		pr_err("squashfs: SQUASHFS error: Root inode create failed\n");
		err = -ENOMEM;
		goto failed_mount;
	}
	kfree(sblk);
	return 0;

// Falls through to the common exit after its message, so err must already hold the code to return
// when jumping here.
insanity:
	errorf(fc, "squashfs image failed sanity check");
failed_mount:
	squashfs_free_sb_info(sb);
	kfree(sblk);
	return err;
}

static int squashfs_fs_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, squashfs_fs_fill_super); }

static int squashfs_fs_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	auto *opts = (struct squashfs_mount_options *)fc->fs_private;

	sync_filesystem(sb);
	fc->sb_flags |= SB_RDONLY;
	// A new context starts from "continue", so a remount that does not name the errors option ends
	// an earlier "panic" setting.
	squashfs_sbi(sb)->panic_on_errors = opts->errors == SQFS_ERRORS_PANIC;
	return 0;
}

static void squashfs_fs_free_context(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations squashfs_context_ops = {
	.free = squashfs_fs_free_context,
	.parse_param = squashfs_fs_parse_param,
	.get_tree = squashfs_fs_get_tree,
	.reconfigure = squashfs_fs_reconfigure,
};

static int squashfs_fs_init_context(struct fs_context *fc)
{
	auto *opts = (struct squashfs_mount_options *)kzalloc(sizeof(struct squashfs_mount_options), GFP_KERNEL);

	if (!opts)
		return -ENOMEM;
	opts->errors = SQFS_ERRORS_CONTINUE;
	opts->thread_ops = &squashfs_stream_per_cpu;
	opts->thread_num = 0;
	fc->fs_private = opts;
	fc->ops = &squashfs_context_ops;
	return 0;
}

static int squashfs_fs_show_options(struct seq_file *s, struct dentry *root)
{
	seq_puts(s, squashfs_sbi(root->d_sb)->panic_on_errors ? ",errors=panic" : ",errors=continue");
	return 0;
}

static int squashfs_fs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	dev_t dev = sb->s_bdev->dev;

	buf->f_type = sqfs::MAGIC;
	buf->f_bsize = msblk->block_size;
	// Rounds up to whole blocks: 300000 bytes with a block_log of 17 give (299999 >> 17) + 1 = 3.
	buf->f_blocks = (u64)((msblk->bytes_used - 1) >> msblk->block_log) + 1;
	buf->f_bfree = buf->f_bavail = 0;
	buf->f_files = msblk->inodes;
	buf->f_ffree = 0;
	buf->f_namelen = sqfs::NAME_LEN;
	// The device number in its 32-bit encoding: minor bits 0-7, major, then minor bits 8-19.
	buf->f_fsid.val[0] = (int)((MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffU) << 12));
	buf->f_fsid.val[1] = 0;
	return 0;
}

static void squashfs_fs_put_super(struct super_block *sb)
{
	if (sb->s_fs_info)
		squashfs_free_sb_info(sb);
}

static struct inode *squashfs_fs_alloc_inode(struct super_block *sb)
{
	auto *ei = (struct squashfs_inode_mem *)kmem_cache_alloc(squashfs_inode_cachep, GFP_KERNEL);

	// vfs_inode is not the first member, so its address within a null record would not be null;
	// the test lets the caller see the failure.
	return ei ? &ei->vfs_inode : nullptr;
}

static void squashfs_fs_free_inode(struct inode *inode)
{
	kmem_cache_free(squashfs_inode_cachep, squashfs_inode(inode));
}

const struct super_operations squashfs_super_ops = {
	.alloc_inode = squashfs_fs_alloc_inode,
	.free_inode = squashfs_fs_free_inode,
	.put_super = squashfs_fs_put_super,
	.statfs = squashfs_fs_statfs,
	.show_options = squashfs_fs_show_options,
};

static struct file_system_type squashfs_fs_type = {
	.name = "squashfs",
	.fs_flags = FS_REQUIRES_DEV | FS_ALLOW_IDMAP,
	.init_fs_context = squashfs_fs_init_context,
	.parameters = squashfs_fs_parameters,
	.kill_sb = kill_block_super,
};

// The slab allocator runs this when it sets up an object, not at each allocation, so a reused
// inode keeps the fields its last user left.
static void squashfs_inode_init_once(void *foo)
{
	inode_init_once(&((struct squashfs_inode_mem *)foo)->vfs_inode);
}

int __init squashfs_module_init(void)
{
	squashfs_inode_cachep = kmem_cache_create("squashfs_inode_cache", sizeof(struct squashfs_inode_mem), 0,
						  SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
						  squashfs_inode_init_once);
	if (!squashfs_inode_cachep)
		return -ENOMEM;
	// Registration comes last because a mount may follow at once and needs the inode cache.
	int err = register_filesystem(&squashfs_fs_type);
	if (err) {
		// Waits for pending RCU callbacks, which could still be returning objects to the cache,
		// before it is destroyed.
		rcu_barrier();
		kmem_cache_destroy(squashfs_inode_cachep);
		return err;
	}
	pr_info("squashfs: version 4.0 (2009/01/31)\n");
	return 0;
}
fs_initcall(squashfs_module_init);
