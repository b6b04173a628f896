// The JFFS2 file-system type: mount contexts and the options "compr" and
// "rp_size", the mount of an MTD partition (size checks, flash set-up,
// inode-cache hash, scan and build, root inode, collector thread),
// remount, statfs, sync, unmount, shown options and file handles.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/mm.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/super.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

#include "compr.h"
#include "summary.h"
#include "vfs.h"

/* The largest KiB count whose bytes still fit 32 bits. */
#define JFFS2_RP_SIZE_MAX_KIB 0x3fffffu

enum jffs2_param {
	Opt_override_compr,
	Opt_rp_size,
};

// Serves both directions: the option parser looks a word up to get its mode, and jffs2_compr_name
// looks a mode up to get its word. The empty last entry ends that search, so it must stay last.
static const struct constant_table jffs2_param_compr[] = {
	{"none", JFFS2_COMPR_MODE_NONE},
	{},
};

const struct fs_parameter_spec jffs2_fs_parameters[] = {
	{"compr", fs_param_is_enum, Opt_override_compr, 0, jffs2_param_compr},
	{"rp_size", fs_param_is_u32, Opt_rp_size, 0, nullptr},
	{},
};

static const char *jffs2_compr_name(u32 mode)
{
	for (const struct constant_table *t = jffs2_param_compr; t->name; t++)
		if ((u32)t->value == mode)
			return t->name;
	return nullptr;
}

// Stores into the context's own jffs2_sb_info. A first mount goes on to use that object, while a
// remount only copies from it in jffs2_do_remount_fs; the override_compr and set_rp_size flags
// tell a given option from one left at zero.
static int jffs2_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct fs_parse_result result;
	auto *c = (struct jffs2_sb_info *)fc->s_fs_info;
	int opt = __fs_parse(&fc->log, jffs2_fs_parameters, param, &result);

	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_override_compr:
		c->mount_opts.compr = result.uint_32;
		c->mount_opts.override_compr = true;
		break;
	case Opt_rp_size:
		// The option is in KiB but is kept as 32-bit bytes. 0x3fffff KiB gives 0xfffffc00 bytes,
		// while 0x400000 KiB would wrap to 0 and pass the later check against the device size.
		if (result.uint_32 > JFFS2_RP_SIZE_MAX_KIB)
			return invalf(fc, "rp_size unrepresentable");
		c->mount_opts.rp_size = result.uint_32 * 1024;
		c->mount_opts.set_rp_size = true;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// A device has one type, so at most one branch runs and a failing set-up has no earlier one to
// undo. Media matching no branch need nothing and return 0.
int jffs2_flash_setup(struct jffs2_sb_info *c)
{
	int ret = 0;

	if (c->mtd->type == MTD_TYPE_NAND) {
		ret = jffs2_nand_flash_setup(c);
		if (ret)
			return ret;
	}
	if (c->mtd->type == MTD_TYPE_DATAFLASH) {
		ret = jffs2_dataflash_setup(c);
		if (ret)
			return ret;
	}
	// NOR that must be written in whole units goes through a buffer too.
	if (c->mtd->type == MTD_TYPE_NOR && !(c->mtd->flags & MTD_FLAG_BIT_WRITEABLE)) {
		ret = jffs2_nor_wbuf_flash_setup(c);
		if (ret)
			return ret;
	}
	if (c->mtd->type == MTD_TYPE_UBI) {
		ret = jffs2_ubivol_setup(c);
		if (ret)
			return ret;
	}
	return ret;
}

// The tests must mirror those in jffs2_flash_setup, or a set-up would go without its cleanup or a
// cleanup would run without its set-up.
void jffs2_flash_cleanup(struct jffs2_sb_info *c)
{
	if (c->mtd->type == MTD_TYPE_NAND)
		jffs2_nand_flash_cleanup(c);
	if (c->mtd->type == MTD_TYPE_DATAFLASH)
		jffs2_dataflash_cleanup(c);
	if (c->mtd->type == MTD_TYPE_NOR && !(c->mtd->flags & MTD_FLAG_BIT_WRITEABLE))
		jffs2_nor_wbuf_flash_cleanup(c);
	if (c->mtd->type == MTD_TYPE_UBI)
		jffs2_ubivol_cleanup(c);
}

// What the scan and build left in memory, for a mount that fails after them and for unmount.
static void jffs2_free_built(struct jffs2_sb_info *c)
{
	// The hash array inocache_list is not freed here; both callers free it afterwards.
	jffs2_free_ino_caches(c);
	jffs2_free_raw_node_refs(c);
	kvfree(c->blocks);
	c->blocks = nullptr;
}

// For example, 100 MiB gives 200, rounded down to 192 buckets. 16 MiB gives 32, which rounds down
// to 0, so small flashes depend on the lower bound.
int jffs2_inocache_hashsize(u32 flash_size)
{
	// Two buckets a MiB, in steps of 64.
	int size = (int)(((flash_size / 1048576) * 2) & ~63u);

	if (size < INOCACHE_HASHSIZE_MIN)
		size = INOCACHE_HASHSIZE_MIN;
	if (size > INOCACHE_HASHSIZE_MAX)
		size = INOCACHE_HASHSIZE_MAX;
	return size;
}

// Acquires in the order flash set-up, inode hash, mount structures, root; the labels at the end
// release in reverse. A step added here needs its release at the matching label and in
// jffs2_put_super as well.
static int jffs2_do_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct jffs2_sb_info *c = jffs2_sb_of(sb);
	struct inode *root_i;
	u32 blocks;
	int ret;

	// Multi-level-cell NAND loses pages it did not write: never mounted.
	if (c->mtd->type == MTD_TYPE_MLC_NAND)
		return -EINVAL;

	c->flash_size = (u32)c->mtd->size;
	c->sector_size = c->mtd->erasesize;
	blocks = c->flash_size / c->sector_size;
	// A partial block at the end cannot be erased as a unit, so it is left out. With 64 KiB
	// blocks, a 1000 KiB partition is cut to 15 blocks, 960 KiB.
	if (c->flash_size != blocks * c->sector_size) {
		c->flash_size = blocks * c->sector_size;
		infof(fc, "Flash size not aligned to erasesize, reducing to %dKiB", c->flash_size / 1024);
	}
	if (c->flash_size < 5 * c->sector_size) {
		errorf(fc, "Too few erase blocks (%d)", c->flash_size / c->sector_size);
		return -EINVAL;
	}
	c->cleanmarker_size = sizeof(struct jffs2_unknown_node);

	ret = jffs2_flash_setup(c);
	if (ret)
		return ret;

	// Sized from the rounded flash_size, so this must follow the alignment step above.
	c->inocache_hashsize = jffs2_inocache_hashsize(c->flash_size);
	c->inocache_list = (struct jffs2_inode_cache **)kcalloc(c->inocache_hashsize,
								 sizeof(struct jffs2_inode_cache *), GFP_KERNEL);
	if (!c->inocache_list) {
		ret = -ENOMEM;
		goto out_wbuf;
	}

	jffs2_init_xattr_subsystem(c);

	// A failure here jumps past out_root, so jffs2_free_built, jffs2_clear_xattr_subsystem and
	// jffs2_sum_exit do not run for it.
	ret = jffs2_do_mount_fs(c);
	if (ret)
		goto out_inohash;

	root_i = jffs2_iget(sb, 1);
	if (IS_ERR(root_i)) {
		ret = (int)PTR_ERR(root_i);
		goto out_root;
	}
	// d_make_root reports failure only as a null pointer, so the error code is set beforehand. It
	// also drops the inode itself when it fails, hence no iput here.
	ret = -ENOMEM;
	sb->s_root = d_make_root(root_i);
	if (!sb->s_root)
		goto out_root;

	// File sizes and times are limited to 32 bits: 4 GiB minus one byte, and unsigned seconds
	// counted from 1970.
	sb->s_maxbytes = 0xFFFFFFFF;
	sb->s_blocksize = JFFS2_PAGE_SIZE;
	// The base-two logarithm of s_blocksize; the two must change together.
	sb->s_blocksize_bits = 12;
	sb->s_magic = JFFS2_SUPER_MAGIC;
	sb->s_time_min = 0;
	sb->s_time_max = 0xFFFFFFFFLL;
	// The collector runs only on a writable mount; jffs2_do_remount_fs and jffs2_kill_sb use the
	// same read-only test to decide whether to stop it.
	if (!sb_rdonly(sb))
		jffs2_start_gc_thread(c);
	return 0;

out_root:
	jffs2_free_built(c);
	jffs2_clear_xattr_subsystem(c);
	jffs2_sum_exit(c);
out_inohash:
	kfree(c->inocache_list);
	c->inocache_list = nullptr;
out_wbuf:
	jffs2_flash_cleanup(c);
	return ret;
}

extern const struct super_operations jffs2_super_operations;
extern const struct export_operations jffs2_export_ops;

// Prepares what the real mount relies on: the mutexes and wait queues must exist before anything
// locks or sleeps on them, and s_op must be set before jffs2_iget allocates the root inode through
// it.
static int jffs2_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct jffs2_sb_info *c = jffs2_sb_of(sb);

	c->mtd = sb->s_mtd;
	c->os_priv = sb;

	// Checked here because the device is not yet known while options are parsed. Without the
	// option rp_size is 0 and passes.
	if (c->mount_opts.rp_size > c->mtd->size)
		return invalf(fc, "Too large reserve pool specified, max is %llu KB",
			      (unsigned long long)(c->mtd->size / 1024));

	mutex_init(&c->alloc_sem);
	mutex_init(&c->erase_free_sem);
	init_waitqueue_head(&c->erase_wait);
	init_waitqueue_head(&c->inocache_wq);

	sb->s_op = &jffs2_super_operations;
	sb->s_export_op = &jffs2_export_ops;
	sb->s_xattr = jffs2_xattr_handlers;
	sb->s_flags |= SB_NOATIME | SB_POSIXACL;
	return jffs2_do_fill_super(sb, fc);
}

static int jffs2_get_tree(struct fs_context *fc) { return get_tree_mtd(fc, jffs2_fill_super); }

// Frees a context that no superblock has taken over, such as the one of a remount; the one
// belonging to a superblock is freed in jffs2_kill_sb.
static void jffs2_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

// During the call sb still holds the old read-only state and fc->sb_flags the requested one.
// Writable to read-only stops the collector and flushes; read-only to writable only starts it;
// writable to writable stops, flushes and starts it again.
static int jffs2_do_remount_fs(struct super_block *sb, struct fs_context *fc)
{
	struct jffs2_sb_info *c = jffs2_sb_of(sb);
	auto *new_c = (struct jffs2_sb_info *)fc->s_fs_info;

	// Options not given keep their values.
	mutex_lock(&c->alloc_sem);
	if (new_c->mount_opts.override_compr) {
		c->mount_opts.override_compr = new_c->mount_opts.override_compr;
		c->mount_opts.compr = new_c->mount_opts.compr;
	}
	if (new_c->mount_opts.set_rp_size) {
		c->mount_opts.set_rp_size = new_c->mount_opts.set_rp_size;
		c->mount_opts.rp_size = new_c->mount_opts.rp_size;
	}
	mutex_unlock(&c->alloc_sem);

	if (c->flags & JFFS2_SB_FLAG_RO && !(fc->sb_flags & SB_RDONLY))
		return -EROFS;

	// Nothing stays in the buffer of a medium nobody writes.
	if (!sb_rdonly(sb)) {
		// Stopped before the flush, so that the collector cannot put new data into the buffer
		// afterwards.
		jffs2_stop_gc_thread(c);
		mutex_lock(&c->alloc_sem);
		jffs2_flush_wbuf_pad(c);
		mutex_unlock(&c->alloc_sem);
	}
	if (!(fc->sb_flags & SB_RDONLY))
		jffs2_start_gc_thread(c);

	fc->sb_flags |= SB_NOATIME;
	return 0;
}

static int jffs2_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;

	// Dirty data is written out while the old state still applies, before a change to read-only.
	sync_filesystem(sb);
	return jffs2_do_remount_fs(sb, fc);
}

static const struct fs_context_operations jffs2_context_ops = {
	.free = jffs2_free_fc,
	.parse_param = jffs2_parse_param,
	.get_tree = jffs2_get_tree,
	.reconfigure = jffs2_reconfigure,
};

static int jffs2_init_fs_context(struct fs_context *fc)
{
	// Zeroed memory matters: it leaves both option flags false and rp_size at 0 until an option is
	// parsed.
	auto *ctx = (struct jffs2_sb_info *)kzalloc(sizeof(struct jffs2_sb_info), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	fc->s_fs_info = ctx;
	fc->ops = &jffs2_context_ops;
	return 0;
}

static int jffs2_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct jffs2_sb_info *c = jffs2_sb_of(dentry->d_sb);
	u32 avail;

	buf->f_type = JFFS2_SUPER_MAGIC;
	buf->f_bsize = JFFS2_PAGE_SIZE;
	buf->f_blocks = c->flash_size / JFFS2_PAGE_SIZE;
	// Zero file counts tell the caller that there is no fixed inode table to report on.
	buf->f_files = 0;
	buf->f_ffree = 0;
	buf->f_namelen = JFFS2_MAX_NAME_LEN;
	buf->f_fsid.val[0] = JFFS2_SUPER_MAGIC;
	buf->f_fsid.val[1] = c->mtd->index;

	// Dirty space is free space to be; the blocks a normal write must leave are not.
	avail = c->dirty_size + c->free_size;
	// The comparison keeps the unsigned subtraction from wrapping. With 2048 KiB dirty and free,
	// 64 KiB blocks and 5 of them reserved, 1728 KiB remain; with 320 KiB or less the result is 0.
	if (avail > c->sector_size * c->resv_blocks_write)
		avail -= c->sector_size * c->resv_blocks_write;
	else
		avail = 0;
	buf->f_bavail = buf->f_bfree = avail / JFFS2_PAGE_SIZE;
	return 0;
}

// Prints only options that were given, in the form the parser accepts: rp_size is divided back to
// KiB, so 4096 stored bytes show as 4.
static int jffs2_show_options(struct seq_file *s, struct dentry *root)
{
	struct jffs2_sb_info *c = jffs2_sb_of(root->d_sb);
	struct jffs2_mount_options *opts = &c->mount_opts;

	if (opts->override_compr) {
		const char *name = jffs2_compr_name(opts->compr);

		WARN_ON(!name);
		seq_printf(s, ",compr=%s", name ? name : "");
	}
	if (opts->set_rp_size)
		seq_printf(s, ",rp_size=%u", opts->rp_size / 1024);
	return 0;
}

static int jffs2_sync_fs(struct super_block *sb, int wait)
{
	struct jffs2_sb_info *c = jffs2_sb_of(sb);

	(void)wait;
	// Cancelling waits for a running handler, so it is done before taking alloc_sem; the flush
	// below then does the work the timer was pending for.
	if (jffs2_is_writebuffered(c))
		cancel_delayed_work_sync(&c->wbuf_dwork);
	mutex_lock(&c->alloc_sem);
	jffs2_flush_wbuf_pad(c);
	mutex_unlock(&c->alloc_sem);
	return 0;
}

// The flush comes first, while the block and node records and the write buffer still exist. The
// hash array goes after the inode caches hung in it, and c itself survives until jffs2_kill_sb.
static void jffs2_put_super(struct super_block *sb)
{
	struct jffs2_sb_info *c = jffs2_sb_of(sb);

	mutex_lock(&c->alloc_sem);
	jffs2_flush_wbuf_pad(c);
	mutex_unlock(&c->alloc_sem);

	jffs2_sum_exit(c);
	jffs2_free_built(c);
	jffs2_flash_cleanup(c);
	kfree(c->inocache_list);
	c->inocache_list = nullptr;
	jffs2_clear_xattr_subsystem(c);
	mtd_sync(c->mtd);
}

static void jffs2_kill_sb(struct super_block *sb)
{
	struct jffs2_sb_info *c = jffs2_sb_of(sb);

	// The thread works on c and its blocks, so it must end before kill_mtd_super tears them down.
	// c is freed last because jffs2_put_super, run from that call, still uses it.
	if (c && !sb_rdonly(sb))
		jffs2_stop_gc_thread(c);
	kill_mtd_super(sb);
	kfree(c);
}

const struct super_operations jffs2_super_operations = {
	.alloc_inode = jffs2_alloc_inode,
	.free_inode = jffs2_free_inode,
	.dirty_inode = jffs2_dirty_inode,
	.evict_inode = jffs2_evict_inode,
	.put_super = jffs2_put_super,
	.sync_fs = jffs2_sync_fs,
	.statfs = jffs2_statfs,
	.show_options = jffs2_show_options,
};

static struct inode *jffs2_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation)
{
	// Inode numbers are not reused while their cache record lives: the generation says nothing.
	(void)generation;
	return jffs2_iget(sb, (unsigned long)ino);
}

static struct dentry *jffs2_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, fid, fh_len, fh_type, jffs2_nfs_get_inode);
}

static struct dentry *jffs2_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, fid, fh_len, fh_type, jffs2_nfs_get_inode);
}

// Lets a directory reached through a file handle be joined to the tree by climbing to its parent.
static struct dentry *jffs2_get_parent(struct dentry *child)
{
	struct jffs2_inode_info *f;
	u32 pino;

	// The field read below is taken as a parent number, which holds for directories only.
	BUG_ON(!d_is_dir(child));
	f = jffs2_inode_of(d_inode(child));
	// A directory's cache record holds its parent's number.
	pino = f->inocache->pino_nlink;
	pr_debug("[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", task_pid_nr(current), __func__,
		 f->inocache->ino, pino);
	// An error pointer from jffs2_iget needs no check here: d_obtain_alias passes it on to the
	// caller.
	return d_obtain_alias(jffs2_iget(child->d_sb, pino));
}

const struct export_operations jffs2_export_ops = {
	.fh_to_dentry = jffs2_fh_to_dentry,
	.fh_to_parent = jffs2_fh_to_parent,
	.get_parent = jffs2_get_parent,
};

struct file_system_type jffs2_fs_type = {
	.name = "jffs2",
	.init_fs_context = jffs2_init_fs_context,
	.parameters = jffs2_fs_parameters,
	.kill_sb = jffs2_kill_sb,
};
