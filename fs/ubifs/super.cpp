/*
 * The flash file system's life cycle: its start-up (inode cache, index
 * shrinker, sysfs set, debugfs directory, file-system type), the mount of
 * a UBI volume named by its device node or a "ubi" name, the options, the
 * in-memory inodes and the super-block operations, and unmount.
 *
 * A writable instance also runs the background thread, keeps its master
 * node marked dirty while it may write, and leaves a clean master at
 * unmount or a remount to read-only. A volume left unclean (its master
 * still marked dirty) is recovered when it is mounted or remounted
 * read-write (recovery.cpp).
 */
#include <zelvo/backing-dev-defs.h>
#include <zelvo/ctype.h>
#include <zelvo/user_namespace.h>
#include <zelvo/dcache.h>
#include <zelvo/sprintf.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kthread.h>
#include <zelvo/kstrtox.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/pagemap.h>
#include <zelvo/parser.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/shrinker.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/parse_integer.h>
#include <zelvo/xattr.h>
#include <zelvo/vmalloc.h>

#include "debug.h"
#include "key.h"
#include "misc.h"

#define UBIFS_SUPER_MAGIC 0x24051905

// Made by ubifs_init before the file system is registered, so that every inode allocation finds it
// in place.
static struct kmem_cache *ubifs_inode_slab;

/* ---- Inodes ---- */

static struct inode *ubifs_alloc_inode(struct super_block *)
{
	auto *ui = (struct ubifs_inode *)kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS);

	if (!ui)
		return nullptr;
	// The clearing starts behind the embedded generic inode, which relies on that inode being the
	// first member. The generic part holds state that inode_slab_ctor sets up only once per slab
	// object, so wiping it here would destroy that state.
	memset((u8 *)ui + sizeof(struct inode), 0, sizeof(*ui) - sizeof(struct inode));
	mutex_init(&ui->ui_mutex);
	spin_lock_init(&ui->ui_lock);
	init_rwsem(&ui->xattr_sem);
	return &ui->vfs_inode;
}

static void ubifs_free_inode(struct inode *inode)
{
	struct ubifs_inode *ui = ubifs_inode(inode);

	// The inline data belongs to the inode and goes with it. An inode that never had any still
	// holds the null from ubifs_alloc_inode, which kfree accepts.
	kfree(ui->data);
	kmem_cache_free(ubifs_inode_slab, ui);
}

/* The compact 32-bit device number: major in bits 8-19, minor in bits 0-7 and 20-31. */
static dev_t ubifs_decode_dev(u32 word)
{
	// For example, 0x00100803 gives major 8 from bits 8-19, and minor 0x103, or 259: 0x03 from the
	// low byte and 0x100 from bit 20 moved down by 12.
	unsigned int major = (word & 0xFFF00) >> 8;
	unsigned int minor = (word & 0xFF) | ((word >> 12) & 0xFFF00);

	return MKDEV(major, minor);
}

/* 0, or the number of the first check the inode node fails. */
static int validate_inode(struct ubifs_info *c, const struct inode *inode, int node_len)
{
	const struct ubifs_inode *ui = ubifs_inode(inode);

	if (inode->i_size > c->max_inode_sz) {
		ubifs_err(c, "inode is too large (%lld)", (long long)inode->i_size);
		return 1;
	}
	if (ui->xattr_names + ui->xattr_cnt > XATTR_LIST_MAX)
		return 3;
	/* The inline data must lie inside the node that was read. */
	if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA || ui->data_len > node_len - UBIFS_INO_NODE_SZ)
		return 4;
	// An extended attribute's value is kept in an inode of its own, which must have the mode of a
	// regular file.
	if (ui->xattr && !S_ISREG(inode->i_mode))
		return 5;
	// A missing compressor only brings a warning, so the inode can still be loaded and looked at.
	if (!ubifs_compr_available(ui->compr_type))
		ubifs_warn(c, "inode %lu uses '%s' compression, but it was not compiled in", inode->i_number,
			   ubifs_compressor_name(ui->compr_type));
	// A failed directory check gives -1 and not a check number. ubifs_iget then fails with -EINVAL
	// straight away, without the dump it prints for the positive numbers.
	return dbg_verify_directory(c, inode) ? -1 : 0;
}

/* Copies the node's inline data into a new zero-terminated buffer. */
static int copy_inline_data(struct ubifs_inode *ui, const struct ubifs_ino_node *ino)
{
	// The extra byte holds the terminator: 5 bytes of data take a buffer of 6. This lets a
	// symlink's target be used as a C string. data_len must have passed validate_inode before, as
	// it sets both the allocation and the copy.
	ui->data = kmalloc((size_t)ui->data_len + 1, GFP_KERNEL);
	if (!ui->data)
		return -ENOMEM;
	memcpy(ui->data, ino->data, (size_t)ui->data_len);
	((char *)ui->data)[ui->data_len] = '\0';
	return 0;
}

// Returns the inode with a reference held, either from the inode cache or filled from its node in
// the index. Failure is an error pointer, never null. A new inode stays locked while it is filled,
// so others asking for the same number wait until it is complete or has failed.
struct inode *ubifs_iget(struct super_block *sb, unsigned long inum)
{
	struct ubifs_info *c = (struct ubifs_info *)sb->s_fs_info;
	struct inode *inode = iget_locked(sb, inum);
	union ubifs_key key;
	int err, fail = 0;

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// An inode without the new flag was filled by an earlier call and needs nothing more.
	if (!(inode->i_state_bits & IST_NEW))
		return inode;
	struct ubifs_inode *ui = ubifs_inode(inode);

	// The node's length is not known before the lookup, so the buffer takes the largest inode node
	// there can be.
	auto *ino = (struct ubifs_ino_node *)kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS);
	if (!ino) {
		err = -ENOMEM;
		goto out;
	}
	ino_key_init(c, &key, inode->i_number);
	err = ubifs_tnc_find(c, &key, ino, nullptr, nullptr);
	if (err)
		goto out_ino;

	inode->i_attr_flags |= IFL_NOCMTIME | IFL_NOATIME;
	set_nlink(inode, le32_to_cpu(ino->nlink));
	inode->i_owner_uid = make_kuid(&init_user_ns, le32_to_cpu(ino->uid));
	inode->i_owner_gid = make_kgid(&init_user_ns, le32_to_cpu(ino->gid));
	inode->i_atime_ts = {(time64_t)le64_to_cpu(ino->atime_sec), (long)le32_to_cpu(ino->atime_nsec)};
	inode->i_mtime_ts = {(time64_t)le64_to_cpu(ino->mtime_sec), (long)le32_to_cpu(ino->mtime_nsec)};
	inode->i_ctime_ts = {(time64_t)le64_to_cpu(ino->ctime_sec), (long)le32_to_cpu(ino->ctime_nsec)};
	inode->i_mode = (umode_t)le32_to_cpu(ino->mode);
	inode->i_size = (loff_t)le64_to_cpu(ino->size);

	ui->data_len = (int)le32_to_cpu(ino->data_len);
	ui->flags = (int)le32_to_cpu(ino->flags);
	// The mask keeps the value in 0 to 3, so a stored 5 would be read as 1.
	ui->compr_type = le16_to_cpu(ino->compr_type) & 3;
	ui->creat_sqnum = le64_to_cpu(ino->creat_sqnum);
	ui->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
	ui->xattr_size = le32_to_cpu(ino->xattr_size);
	ui->xattr_names = le32_to_cpu(ino->xattr_names);
	// All three sizes start out equal, since nothing has changed in memory since the node was
	// written.
	ui->synced_i_size = ui->ui_size = inode->i_size;
	ui->xattr = !!(ui->flags & UBIFS_XATTR_FL);

	fail = validate_inode(c, inode, (int)le32_to_cpu(ino->ch.len));
	if (fail < 0) {
		err = -EINVAL;
		goto out_ino;
	}
	if (fail)
		goto out_invalid;

	// Each type gets its operations and has its inline data length checked against what that type
	// may carry. The numbers 10 to 15 continue those of validate_inode and end in the same message
	// and dump.
	switch (inode->i_mode & S_IFMT) {
	case S_IFREG:
		inode->i_map->a_ops = &ubifs_file_address_operations;
		inode->i_op = &ubifs_file_inode_operations;
		inode->i_fops = &ubifs_file_operations;
		// Only an attribute's inode may be a regular file with inline data; an ordinary file whose
		// node carries some is refused.
		if (ui->xattr) {
			err = copy_inline_data(ui, ino);
			if (err)
				goto out_ino;
		} else if (ui->data_len != 0) {
			fail = 10;
			goto out_invalid;
		}
		break;
	case S_IFDIR:
		inode->i_op = &ubifs_dir_inode_operations;
		inode->i_fops = &ubifs_dir_operations;
		if (ui->data_len != 0) {
			fail = 11;
			goto out_invalid;
		}
		break;
	case S_IFLNK:
		inode->i_op = &ubifs_symlink_inode_operations;
		if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA) {
			fail = 12;
			goto out_invalid;
		}
		err = copy_inline_data(ui, ino);
		if (err)
			goto out_ino;
		// The link target is not copied again: i_link shares the buffer that ubifs_free_inode
		// releases.
		inode->i_special.i_link = (char *)ui->data;
		break;
	case S_IFBLK:
	case S_IFCHR: {
		if (ui->data_len != 4 && ui->data_len != 8) {
			fail = 13;
			goto out_invalid;
		}
		/* An 8-byte number is decoded from its low word, as a 4-byte one. */
		__le32 word;
		memcpy(&word, ino->data, sizeof(word));
		ui->data = kmalloc(sizeof(dev_t), GFP_KERNEL);
		if (!ui->data) {
			err = -ENOMEM;
			goto out_ino;
		}
		dev_t rdev = ubifs_decode_dev(le32_to_cpu(word));
		// The buffer keeps the decoded number in the kernel's own form, while data_len stays at
		// the 4 or 8 bytes found on flash. The two therefore need not agree.
		memcpy(ui->data, &rdev, sizeof(rdev));
		inode->i_op = &ubifs_file_inode_operations;
		init_special_inode(inode, inode->i_mode, rdev);
		break;
	}
	case S_IFSOCK:
	case S_IFIFO:
		inode->i_op = &ubifs_file_inode_operations;
		init_special_inode(inode, inode->i_mode, 0);
		if (ui->data_len != 0) {
			fail = 14;
			goto out_invalid;
		}
		break;
	default:
		fail = 15;
		goto out_invalid;
	}

	kfree(ino);
	ubifs_set_inode_flags(inode);
	// This must come last: it wakes those waiting for the inode, who then use its fields and
	// operations without further checks.
	unlock_new_inode(inode);
	return inode;

out_invalid:
	ubifs_err(c, "inode %lu validation failed, error %d", inode->i_number, fail);
	ubifs_dump_node(c, ino, UBIFS_MAX_INO_NODE_SZ);
	dbg_print_inode(c, inode);
	err = -EINVAL;
out_ino:
	kfree(ino);
out:
	ubifs_err(c, "failed to read inode %lu, error %d", inode->i_number, err);
	// The inode is marked bad, unlocked and released. Eviction and write-back test for a bad
	// inode, so a half-filled one is neither written nor deleted on flash. Inline data already
	// attached is freed with the inode.
	iget_failed(inode);
	return (struct inode *)ERR_PTR(err);
}

static void ubifs_dirty_inode(struct inode *inode, int)
{
	struct ubifs_inode *ui = ubifs_inode(inode);

	// The caller must hold ui_mutex, the lock under which ubifs_write_inode tests and clears the
	// flag. Nothing is written here.
	ubifs_assert((struct ubifs_info *)inode->i_super->s_fs_info, mutex_is_locked(&ui->ui_mutex));
	ui->dirty = 1;
}

/* Write-back of a changed inode through the journal; its dirty budget is returned after. */
static int ubifs_write_inode(struct inode *inode, struct writeback_control *)
{
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);
	int err = 0;

	ubifs_assert(c, !ui->xattr);
	if (is_bad_inode(inode))
		return 0;

	mutex_lock(&ui->ui_mutex);
	// Tested under the mutex, because another writer may have cleaned the inode in the meantime.
	// Its budget has then been returned already and must not be returned twice.
	if (!ui->dirty) {
		mutex_unlock(&ui->ui_mutex);
		return 0;
	}
	/* An inode without links is written by its deletion at eviction. */
	if (inode->i_nlink) {
		err = ubifs_jnl_write_inode(c, inode);
		if (err)
			ubifs_err(c, "can't write inode %lu, error %d", inode->i_number, err);
		else
			err = dbg_check_data_beyond_size(c, inode, ui->ui_size);
	}
	// The flag is cleared and the budget given back even when the write failed, so that one
	// dirtying is matched by one release.
	ui->dirty = 0;
	mutex_unlock(&ui->ui_mutex);
	ubifs_release_dirty_inode_budget(c, ui);
	return err;
}

// A non-zero result has the inode evicted at its last reference instead of kept in the cache. That
// is how a file without links reaches ubifs_evict_inode soon after its last close.
static int ubifs_drop_inode(struct inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

/* The last reference: an inode without links leaves the flash through the journal. */
static void ubifs_evict_inode(struct inode *inode)
{
	struct ubifs_info *c = (struct ubifs_info *)inode->i_super->s_fs_info;
	struct ubifs_inode *ui = ubifs_inode(inode);

	/* Attribute inodes go with their attribute's removal. */
	if (ui->xattr)
		goto out;
	ubifs_assert(c, !atomic_read(&inode->i_count));
	// The cached pages must be gone before the inode is deleted or cleared, since they still refer
	// to its mapping.
	truncate_inode_pages_final(inode->i_map);
	// An inode that still has links only leaves memory; its node on flash stays as it is.
	if (inode->i_nlink)
		goto done;
	if (is_bad_inode(inode))
		goto out;

	ui->ui_size = inode->i_size = 0;
	{
		int err = ubifs_jnl_delete_inode(c, inode);
		/* Nothing more can be done: the file system may already be read-only. */
		if (err)
			ubifs_err(c, "can't delete inode %lu, error %d", inode->i_number, err);
	}
out:
	if (ui->dirty) {
		ubifs_release_dirty_inode_budget(c, ui);
	} else {
		/* Space was freed: budgets may succeed again. */
		c->bi.nospace = c->bi.nospace_rp = 0;
		// The barrier puts the cleared flags ahead of later stores as seen by other processors.
		smp_wmb();
	}
done:
	clear_inode(inode);
}

/* ---- Super-block operations ---- */

static int ubifs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct ubifs_info *c = (struct ubifs_info *)dentry->d_sb->s_fs_info;
	long long free = ubifs_get_free_space(c);
	u32 w[4];

	// The 16 bytes of the UUID are read as four little-endian words and folded by XOR into two.
	// The file-system id thus stays the same from mount to mount and on machines of either byte
	// order.
	for (int i = 0; i < 4; i++)
		w[i] = get_unaligned_le32(c->uuid + 4 * i);
	buf->f_type = UBIFS_SUPER_MAGIC;
	buf->f_bsize = UBIFS_BLOCK_SIZE;
	buf->f_blocks = c->block_cnt;
	buf->f_bfree = (u64)free >> UBIFS_BLOCK_SHIFT;
	// With 10 MiB free and 4 MiB reserved, ordinary users see 6 MiB. With only 3 MiB free they see
	// 0, as the unsigned result would otherwise turn a negative difference into a huge number.
	buf->f_bavail = free > c->report_rp_size ? (u64)(free - c->report_rp_size) >> UBIFS_BLOCK_SHIFT : 0;
	buf->f_files = 0;
	buf->f_ffree = 0;
	buf->f_namelen = UBIFS_MAX_NLEN;
	buf->f_fsid.val[0] = (int)(w[0] ^ w[2]);
	buf->f_fsid.val[1] = (int)(w[1] ^ w[3]);
	ubifs_assert(c, buf->f_bfree <= c->block_cnt);
	return 0;
}

static int ubifs_sync_fs(struct super_block *sb, int wait)
{
	struct ubifs_info *c = (struct ubifs_info *)sb->s_fs_info;

	// A call that does not wait leaves all the work to the waiting call.
	if (!wait)
		return 0;
	// The order matters: nodes still held in the write-buffers go out first, then the commit takes
	// in the journal, and the device is synced last so that it covers both. The first error ends
	// the sync.
	for (int i = 0; i < c->jhead_cnt; i++) {
		int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
		if (err)
			return err;
	}
	/* A writable instance folds its journal into the index. */
	if (!c->ro_mount) {
		int err = ubifs_run_commit(c);
		if (err)
			return err;
	}
	return ubi_sync(c->vi.ubi_num);
}

// The position is the compressor's number: ubifs_parse_options stores the index of the name it
// finds, and ubifs_show_options turns it back into the name. "zlib" is 2, for instance, so the
// order must not change.
static const char *const compr_names[] = {"none", "lzo", "zlib", "zstd"};

static int ubifs_show_options(struct seq_file *s, struct dentry *root)
{
	struct ubifs_info *c = (struct ubifs_info *)root->d_sb->s_fs_info;

	// In these options 0 means not given, 1 the negative or normal form and 2 the positive or fast
	// one, so a plain default prints nothing. bu_init also sets bulk_read to 1 when it finds no
	// memory, which then shows as no_bulk_read.
	if (c->mount_opts.unmount_mode == 2)
		seq_puts(s, ",fast_unmount");
	else if (c->mount_opts.unmount_mode == 1)
		seq_puts(s, ",norm_unmount");
	if (c->mount_opts.bulk_read == 2)
		seq_puts(s, ",bulk_read");
	else if (c->mount_opts.bulk_read == 1)
		seq_puts(s, ",no_bulk_read");
	if (c->mount_opts.chk_data_crc == 2)
		seq_puts(s, ",chk_data_crc");
	else if (c->mount_opts.chk_data_crc == 1)
		seq_puts(s, ",no_chk_data_crc");
	if (c->compr_opt)
		seq_printf(s, ",compr=%s", compr_names[c->mount_compr & 3]);
	seq_printf(s, ",assert=%s", ubifs_assert_action_name(c));
	seq_printf(s, ",ubi=%d,vol=%d", c->vi.ubi_num, c->vi.vol_id);
	return 0;
}

/* ---- Options ---- */

enum {
	Opt_fast_unmount,
	Opt_norm_unmount,
	Opt_bulk_read,
	Opt_no_bulk_read,
	Opt_chk_data_crc,
	Opt_no_chk_data_crc,
	Opt_override_compr,
	Opt_assert,
	Opt_auth_key,
	Opt_auth_hash_name,
	Opt_ignore,
	Opt_err,
};

// The last entry has a null pattern and takes whatever no other entry matched. "ubi=" and "vol="
// are accepted without effect, which lets the line printed by ubifs_show_options be passed in
// again.
static const match_table_t tokens = {
	{Opt_fast_unmount, "fast_unmount"},
	{Opt_norm_unmount, "norm_unmount"},
	{Opt_bulk_read, "bulk_read"},
	{Opt_no_bulk_read, "no_bulk_read"},
	{Opt_chk_data_crc, "chk_data_crc"},
	{Opt_no_chk_data_crc, "no_chk_data_crc"},
	{Opt_override_compr, "compr=%s"},
	{Opt_auth_key, "auth_key=%s"},
	{Opt_auth_hash_name, "auth_hash_name=%s"},
	{Opt_ignore, "ubi=%s"},
	{Opt_ignore, "vol=%s"},
	{Opt_assert, "assert=%s"},
	{Opt_err, nullptr},
};

// Cuts up the option string in place, so it must be writable. Each option takes effect as soon as
// it is read: when a later one is refused, the earlier ones stay set. A null string is valid and
// changes nothing.
int ubifs_parse_options(struct ubifs_info *c, char *options, int is_remount)
{
	substring_t args[MAX_OPT_ARGS];
	char *p;

	if (!options)
		return 0;
	// The comma is overwritten with a terminator and next moves behind it, so "sync,compr=lzo" is
	// seen as "sync" and then "compr=lzo". The empty piece between two commas is skipped.
	for (char *next = options; next;) {
		p = next;
		next = strchr(p, ',');
		if (next)
			*next++ = '\0';
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_fast_unmount:
			c->mount_opts.unmount_mode = 2;
			break;
		case Opt_norm_unmount:
			c->mount_opts.unmount_mode = 1;
			break;
		case Opt_bulk_read:
			c->mount_opts.bulk_read = 2;
			c->bulk_read = 1;
			break;
		case Opt_no_bulk_read:
			c->mount_opts.bulk_read = 1;
			c->bulk_read = 0;
			break;
		case Opt_chk_data_crc:
			c->mount_opts.chk_data_crc = 2;
			c->no_chk_data_crc = 0;
			break;
		case Opt_no_chk_data_crc:
			c->mount_opts.chk_data_crc = 1;
			c->no_chk_data_crc = 1;
			break;
		case Opt_override_compr:
		case Opt_assert: {
			char *name = match_strdup(&args[0]);
			if (!name)
				return -ENOMEM;
			const char *const *names = compr_names;
			static const char *const assert_names[] = {"report", "read-only", "panic"};
			// n must equal the length of the list in names, as the search below has no other end:
			// 4 compressors here, 3 assert actions further down.
			int n = 4;
			if (token == Opt_assert) {
				names = assert_names;
				n = 3;
			}
			int i = 0;
			// The index found is the value that gets stored: "read-only" gives 1, "zstd" gives 3.
			// An i equal to n means that no name matched.
			while (i < n && strcmp(name, names[i]))
				i++;
			if (i == n) {
				if (token == Opt_assert)
					ubifs_err(c, "unknown assert action \"%s\"", name);
				else
					ubifs_err(c, "unknown compressor \"%s\"", name);
				kfree(name);
				return -EINVAL;
			}
			kfree(name);
			if (token == Opt_assert) {
				c->assert_action = (unsigned int)i;
			} else {
				c->mount_compr = i;
				// Remembers that the compressor came from an option; only then does
				// ubifs_show_options print it.
				c->compr_opt = 1;
				c->default_compr = i;
			}
			break;
		}
		case Opt_auth_key:
		case Opt_auth_hash_name:
			// These names count only at the first mount; a remount accepts the options but leaves
			// the stored names alone. If an option is given twice, the earlier string is freed and
			// the later one wins.
			if (!is_remount) {
				char **dst = token == Opt_auth_key ? &c->auth_key_name : &c->auth_hash_name;
				kfree(*dst);
				*dst = match_strdup(&args[0]);
				if (!*dst)
					return -ENOMEM;
			}
			break;
		case Opt_ignore:
			break;
		default: {
			struct super_block *sb = c->vfs_sb;

			pr_notice("UBIFS: parse %s\n", p);
			// "sync" has no entry in the table and so arrives here, where it becomes a flag of the
			// super block. Anything else ends the parse with -EINVAL.
			if (!strcmp(p, "sync")) {
				sb->s_flags |= SB_SYNCHRONOUS;
				break;
			}
			ubifs_err(c, "unrecognized mount option \"%s\" or missing value", p);
			return -EINVAL;
		}
		}
	}
	return 0;
}

static void ubifs_release_options(struct ubifs_info *c)
{
	kfree(c->auth_key_name);
	kfree(c->auth_hash_name);
	// Cleared so that another call finds null, which kfree accepts.
	c->auth_key_name = c->auth_hash_name = nullptr;
}

/* ---- Mount ---- */

/* The bulk-read buffer: the whole span when memory allows, else 128 KiB, else no bulk read. */
static void bu_init(struct ubifs_info *c)
{
	ubifs_assert(c, c->bulk_read == 1);
	// A remount comes here too, and keeps the buffer it already has.
	if (c->bu.buf)
		return;
again:
	c->bu.buf = kmalloc((size_t)c->max_bu_buf_len, GFP_KERNEL | __GFP_NOWARN);
	if (!c->bu.buf) {
		// A wish for 1 MiB falls back to 128 KiB and is tried once more. If that fails too, the
		// size is no longer above the limit, so the loop ends and bulk read is switched off.
		if (c->max_bu_buf_len > (128 * 1024)) {
			c->max_bu_buf_len = (128 * 1024);
			goto again;
		}
		ubifs_warn(c, "cannot allocate %d bytes of memory for bulk-read, disabling it", c->max_bu_buf_len);
		c->mount_opts.bulk_read = 1;
		c->bulk_read = 0;
	}
}

/* A journal head's buffer reached flash: the LEB's free space shrank, its padding is dirt. */
static int bud_wbuf_callback(struct ubifs_info *c, int lnum, int free, int pad)
{
	return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

static int alloc_wbufs(struct ubifs_info *c)
{
	// When a later step fails, the heads are left in place for free_wbufs, which mount_ubifs runs
	// on that path.
	c->jheads = (struct ubifs_jhead *)kcalloc((size_t)c->jhead_cnt, sizeof(struct ubifs_jhead), GFP_KERNEL);
	if (!c->jheads)
		return -ENOMEM;
	for (int i = 0; i < c->jhead_cnt; i++) {
		INIT_LIST_HEAD(&c->jheads[i].buds_list);
		int err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
		if (err)
			return err;
		c->jheads[i].wbuf.sync_callback = &bud_wbuf_callback;
		c->jheads[i].wbuf.jhead = i;
		c->jheads[i].grouped = 1;
	}
	/* Garbage collection writes whole LEBs: its head is not grouped and needs no timer. */
	c->jheads[GCHD].wbuf.no_timer = 1;
	c->jheads[GCHD].grouped = 0;
	return 0;
}

static void free_wbufs(struct ubifs_info *c)
{
	if (!c->jheads)
		return;
	for (int i = 0; i < c->jhead_cnt; i++) {
		// The timer goes first, since one that fired later would work on a buffer already freed.
		hrtimer_cancel(&c->jheads[i].wbuf.timer);
		kfree(c->jheads[i].wbuf.buf);
		kfree(c->jheads[i].wbuf.inodes);
	}
	kfree(c->jheads);
	c->jheads = nullptr;
}

static void free_buds(struct ubifs_info *c)
{
	struct ubifs_bud *bud, *n;

	// Postorder reaches a bud only after both its children, so each can be freed without
	// rebalancing the tree. The root is then reset because it still points at freed memory.
	rbtree_postorder_for_each_entry_safe(bud, n, &c->buds, rb) kfree(bud);
	c->buds = RB_ROOT;
}

/* The master's GC LEB is taken whole, so that garbage collection always has one. */
static int take_gc_lnum(struct ubifs_info *c)
{
	// -1 is the starting value from alloc_ubifs_info and means that no LEB has been set aside.
	if (c->gc_lnum == -1) {
		ubifs_err(c, "no LEB for GC");
		return -EINVAL;
	}
	return ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
}

/* A writable mount needs room for at least one more node beyond the dark ends of LEBs. */
static int check_free_space(struct ubifs_info *c)
{
	ubifs_assert(c, c->dark_wm > 0);
	// Dirty space counts along with free space, because garbage collection can turn it into free
	// space.
	if (c->lst.total_free + c->lst.total_dirty < c->dark_wm) {
		ubifs_err(c, "insufficient free space to mount in R/W mode");
		ubifs_dump_budg(c, &c->bi);
		ubifs_dump_lprops(c);
		return -ENOSPC;
	}
	return 0;
}

static void stop_bgt(struct ubifs_info *c)
{
	if (c->bgt) {
		// kthread_stop returns only when the thread has ended, so what the thread used may be
		// freed afterwards. Clearing the pointer lets unmount call this twice, from
		// ubifs_put_super and again through ubifs_umount.
		kthread_stop(c->bgt);
		c->bgt = nullptr;
	}
}

static int start_bgt(struct ubifs_info *c)
{
	c->bgt = kthread_run(ubifs_bg_thread, c, "%s", c->bgt_name);
	if (IS_ERR(c->bgt)) {
		int err = (int)PTR_ERR(c->bgt);

		// The error pointer must not stay here, as stop_bgt takes any non-null value for a running
		// thread.
		c->bgt = nullptr;
		ubifs_err(c, "cannot spawn \"%s\", error %d", c->bgt_name, err);
		return err;
	}
	return 0;
}

/* Orphans still listed at unmount were never deleted: each is reported. */
static void free_orphans(struct ubifs_info *c)
{
	struct ubifs_orphan *o, *n;

	list_for_each_entry_safe(o, n, &c->orph_list, list) {
		ubifs_err(c, "orphan list not empty at unmount");
		kfree(o);
	}
	INIT_LIST_HEAD(&c->orph_list);
	INIT_LIST_HEAD(&c->orph_new);
	c->orph_tree = RB_ROOT;
	c->tot_orphans = c->new_orphans = 0;
	vfree(c->orph_buf);
	c->orph_buf = nullptr;
}

/* The journal state: old buds, index LEBs collected but not yet freed, the index cache, the buds. */
static void destroy_journal(struct ubifs_info *c)
{
	struct ubifs_bud *bud, *n;

	ubifs_free_recovery_state(c);

	list_for_each_entry_safe(bud, n, &c->old_buds, list)
		kfree(bud);
	INIT_LIST_HEAD(&c->old_buds);
	ubifs_destroy_idx_gc(c);
	// The same mutex that the shrinker takes before it frees parts of this tree.
	mutex_lock(&c->tnc_mutex);
	ubifs_tnc_free_all(c);
	mutex_unlock(&c->tnc_mutex);
	free_buds(c);
}

/* The master node of a clean, writable instance: not dirty, no orphans, the current GC LEB. */
static int write_clean_master(struct ubifs_info *c)
{
	// Changes the copy in memory and then writes it out. Callers flush the write-buffers first,
	// since a master marked clean tells the next mount that no recovery is needed.
	c->mst_node->flags &= ~cpu_to_le32(UBIFS_MST_DIRTY);
	c->mst_node->flags |= cpu_to_le32(UBIFS_MST_NO_ORPHS);
	c->mst_node->gc_lnum = cpu_to_le32((u32)c->gc_lnum);
	return ubifs_write_master(c);
}

/* Every head's write-buffer to flash; an error makes the instance read-only. */
static void sync_all_wbufs(struct ubifs_info *c)
{
	// An error does not end the loop: the remaining heads are still tried.
	for (int i = 0; i < c->jhead_cnt; i++) {
		int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
		if (err)
			ubifs_ro_mode(c, err);
	}
}

/* What mount_ubifs set up, in reverse; also the end of unmount. */
static void ubifs_umount(struct ubifs_info *c)
{
	ubifs_debugfs_exit_fs(c);
	// Off the list first, so that no new shrinker pass can find the instance. A pass that already
	// works on it holds umount_mutex, which both callers take before coming here, so it has
	// finished by now.
	spin_lock(&ubifs_infos_lock);
	list_del_init(&c->infos_list);
	spin_unlock(&ubifs_infos_lock);
	stop_bgt(c);

	destroy_journal(c);
	free_orphans(c);
	kfree(c->write_reserve_buf);
	c->write_reserve_buf = nullptr;
	free_wbufs(c);
	ubifs_lpt_free(c, 0);
	kfree(c->cbuf);
	kfree(c->mst_node);
	kfree(c->bu.buf);
	kfree(c->ileb_buf);
	vfree(c->sbuf);
	kfree(c->bottom_up_buf);
	kfree(c->sup_node);
	c->cbuf = c->mst_node = nullptr;
	c->bu.buf = c->ileb_buf = c->sbuf = nullptr;
	c->bottom_up_buf = nullptr;
	c->sup_node = nullptr;
	ubifs_debugging_exit(c);
	ubifs_sysfs_unregister(c);
}

static void print_mount_notices(struct ubifs_info *c)
{
	ubifs_msg(c, "mounted UBI device %d, volume %d, name \"%s\"%s", c->vi.ubi_num, c->vi.vol_id,
		  c->vi.name, c->ro_mount ? ", R/O mode" : "");
	ubifs_msg(c, "LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
		  c->leb_size >> 10, c->min_io_size, c->max_write_size);
	// The cast comes before the multiplication, as the product does not fit in an int: 20000 LEBs
	// of 126976 bytes are 2539520000 bytes, above the limit of 2147483647.
	long long fs_bytes = (long long)c->main_lebs * c->leb_size;
	long long jnl_bytes = (long long)c->log_lebs * c->leb_size + c->max_bud_bytes;
	ubifs_msg(c, "FS size: %lld bytes (%lld MiB, %d LEBs), max %d LEBs, journal size %lld bytes (%lld MiB, %d LEBs)",
		  fs_bytes, fs_bytes >> 20, c->main_lebs, c->max_leb_cnt, jnl_bytes, jnl_bytes >> 20,
		  c->log_lebs + c->max_bud_cnt);
	ubifs_msg(c, "reserved for root: %llu bytes (%llu KiB)", (unsigned long long)c->report_rp_size,
		  (unsigned long long)c->report_rp_size >> 10);
	ubifs_msg(c, "media format: w%d/r%d (latest is w%d/r%d), UUID %pUB%s", c->fmt_version, c->ro_compat_version,
		  UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, c->uuid, c->big_lpt ? ", big LPT model" : ", small LPT model");
}

// Brings the instance up step by step, with umount_mutex held by ubifs_fill_super. It returns 0 or
// a negative error. On an error it has undone its own work, so ubifs_umount is to be called only
// after a success.
static int mount_ubifs(struct ubifs_info *c)
{
	int err;

	/* 1-2: the volume's geometry. */
	c->ro_mount = !!sb_rdonly(c->vfs_sb);
	err = init_constants_early(c);
	if (err)
		return err;
	/* 3 */
	err = ubifs_debugging_init(c);
	if (err)
		return err;
	err = ubifs_sysfs_register(c);
	if (err)
		goto out_debugging;

	/* 4: a volume without a mapped LEB gets the default file system. */
	c->empty = 1;
	// One mapped LEB settles the question and ends the loop; only a blank volume is walked to its
	// end.
	for (int lnum = 0; lnum < c->leb_cnt && c->empty; lnum++) {
		err = ubifs_is_mapped(c, lnum);
		if (err < 0)
			goto out_free;
		if (err == 1)
			c->empty = 0;
		cond_resched();
	}
	/* 5 */
	if (c->empty && (c->ro_mount || c->ro_media)) {
		ubifs_err(c, "can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
		err = -EROFS;
		goto out_free;
	}
	// Read-only media are fine for a read-only mount; only the wish to write is refused.
	if (c->ro_media && !c->ro_mount) {
		ubifs_err(c, "cannot mount read-write - read-only media");
		err = -EROFS;
		goto out_free;
	}
	/* 6: buffers. */
	err = -ENOMEM;
	c->bottom_up_buf = (int *)kmalloc_array(BOTTOM_UP_HEIGHT, sizeof(int), GFP_KERNEL);
	if (!c->bottom_up_buf)
		goto out_free;
	c->sbuf = vmalloc((unsigned long)c->leb_size);
	if (!c->sbuf)
		goto out_free;
	if (c->bulk_read)
		bu_init(c);
	// Only a writable instance needs these two buffers. A read-only one gets them in
	// ubifs_remount_rw if it is made writable later.
	if (!c->ro_mount) {
		c->ileb_buf = kmalloc((size_t)c->leb_size, GFP_KERNEL);
		if (!c->ileb_buf)
			goto out_free;
		c->write_reserve_buf = kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_KERNEL);
		if (!c->write_reserve_buf)
			goto out_free;
	}

	/* 7-8 */
	c->mounting = 1;
	if (c->auth_key_name) {
		ubifs_err(c, "auth_key_name, but UBIFS is built without authentication support");
		err = -EINVAL;
		goto out_free;
	}
	/* 9-11: the superblock and its compressor. */
	err = ubifs_read_superblock(c);
	if (err)
		goto out_free;
	// Set from the silent argument in ubifs_fill_super, it covers only the time until a valid
	// superblock has been read.
	c->probing = 0;
	if (!ubifs_compr_available(c->default_compr)) {
		ubifs_err(c, "'compressor \"%s\" is not compiled in", ubifs_compressor_name(c->default_compr));
		err = -ENOTSUPP;
		goto out_free;
	}
	/* 12 */
	err = init_constants_sb(c);
	if (err)
		goto out_free;
	err = -ENOMEM;
	// Room for two of the largest index nodes, each rounded up to an I/O unit: a node of 200 bytes
	// with units of 2048 gives 4096.
	c->cbuf = kmalloc((size_t)ALIGN(c->max_idx_node_sz, c->min_io_size) * 2, GFP_KERNEL);
	if (!c->cbuf)
		goto out_free;
	/* 13-14: journal heads; a writable mount starts its background thread here. */
	err = alloc_wbufs(c);
	if (err)
		goto out_wbufs;
	// The name is made for a read-only mount too, because ubifs_remount_rw starts the thread under
	// it later.
	snprintf(c->bgt_name, sizeof(c->bgt_name), BGT_NAME_PATTERN, c->vi.ubi_num, c->vi.vol_id);
	if (!c->ro_mount) {
		err = start_bgt(c);
		if (err)
			goto out_wbufs;
	}

	/* 15-16: the master node (held from the read on, refused or not). */
	err = ubifs_read_master(c);
	if (err)
		goto out_master;
	init_constants_master(c);
	// need_recovery steers the rest of the mount: whether heads are cleaned, whether the master is
	// written, how orphans and sizes are handled and where the GC LEB comes from.
	if (c->mst_node->flags & cpu_to_le32(UBIFS_MST_DIRTY)) {
		ubifs_msg(c, "recovery needed");
		c->need_recovery = 1;
	}
	/* 17: a writable mount first cleans where the next index and LPT writes go. */
	if (c->need_recovery && !c->ro_mount) {
		err = ubifs_recover_inl_heads(c, c->sbuf);
		if (err)
			goto out_master;
	}
	/* 18: the properties tree, for reading. */
	err = ubifs_lpt_init(c, 1, !c->ro_mount);
	if (err)
		goto out_master;
	/* 19: a writable instance marks its master dirty until a clean unmount. */
	if (!c->ro_mount) {
		if (c->space_fixup) {
			err = ubifs_fixup_free_space(c);
			if (err)
				goto out_lpt;
		}
		// When recovery is needed the flag was already found set on flash, so there is nothing to
		// write.
		if (!c->need_recovery) {
			c->mst_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
			err = ubifs_write_master(c);
			if (err)
				goto out_lpt;
		}
		if (c->superblock_need_write) {
			err = ubifs_write_sb_node(c, c->sup_node);
			if (err)
				goto out_lpt;
			c->superblock_need_write = 0;
		}
	}
	/* 20-22 */
	err = dbg_verify_index_size(c, (long long)c->bi.old_idx_sz);
	if (err)
		goto out_lpt;
	// A failed replay unwinds through destroy_journal, as it may already have built part of the
	// journal state in memory.
	err = ubifs_replay_journal(c);
	if (err)
		goto out_journal;
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
	/* 23 */
	err = ubifs_orphan_mount(c, c->need_recovery, c->ro_mount);
	if (err)
		goto out_orphans;
	/* 24: room to write, a log with room for the next commit, an empty GC LEB. */
	if (!c->ro_mount) {
		err = check_free_space(c);
		if (err)
			goto out_orphans;
		// The log is a ring. When the LEB after the head is the tail, the head has nowhere to go,
		// so the log is consolidated before anything else needs it to move.
		if (ubifs_next_log_lnum(c, c->lhead_lnum) == c->ltail_lnum) {
			err = ubifs_consolidate_log(c);
			if (err)
				goto out_orphans;
		}
		if (c->need_recovery) {
			/* Sizes replay found too small are written back, and a fresh GC LEB chosen. */
			err = ubifs_recover_size(c, true);
			if (!err)
				err = ubifs_rcvry_gc_commit(c);
		} else {
			// After a clean stop the recorded GC LEB is used again: it is marked taken in the
			// properties, then unmapped so that it is really empty.
			err = take_gc_lnum(c);
			if (!err)
				err = ubifs_leb_unmap(c, c->gc_lnum);
		}
		if (!err)
			err = dbg_check_lprops(c);
	} else if (c->need_recovery) {
		/* Read-only: the sizes are fixed in memory; the flash waits for a read-write remount. */
		err = ubifs_recover_size(c, false);
	} else {
		// Marked taken as in the writable case, but not unmapped, as a read-only mount leaves the
		// flash alone. ubifs_remount_rw unmaps it later.
		err = take_gc_lnum(c);
	}
	// Collects the result of all the branches above, each of which leaves its first error in err.
	if (err)
		goto out_orphans;

	/* 25-28 */
	spin_lock(&ubifs_infos_lock);
	// From here the shrinker can see the instance, but it cannot use it yet: its attempt at
	// umount_mutex fails until ubifs_fill_super lets go, and is counted as contention.
	list_add_tail(&c->infos_list, &ubifs_infos);
	spin_unlock(&ubifs_infos_lock);
	/* 26: a read-only mount leaves what recovery must write for a read-write remount. */
	if (c->need_recovery) {
		if (c->ro_mount) {
			ubifs_msg(c, "recovery deferred");
		} else {
			c->need_recovery = 0;
			ubifs_msg(c, "recovery completed");
			ubifs_assert(c, c->lst.taken_empty_lebs > 0);
		}
	} else {
		ubifs_assert(c, c->lst.taken_empty_lebs > 0);
	}
	/* 27: the whole-file-system check, when switched on. */
	err = dbg_verify_filesystem(c);
	if (err) {
		// The instance is listed already, so it must leave the list before its state is torn down.
		spin_lock(&ubifs_infos_lock);
		list_del(&c->infos_list);
		spin_unlock(&ubifs_infos_lock);
		goto out_orphans;
	}
	ubifs_debugfs_init_fs(c);
	c->mounting = 0;
	/* 29 */
	print_mount_notices(c);
	return 0;

// The labels undo the set-up from the newest step to the oldest, each falling into the next. A
// failing step jumps to the first label whose state may exist, even in part. A new step therefore
// needs its undoing at the matching place here and in ubifs_umount.
out_orphans:
	free_orphans(c);
out_journal:
	destroy_journal(c);
out_lpt:
	ubifs_lpt_free(c, 0);
out_master:
	// A recovered copy too: the journal, whose teardown frees it, is not up yet.
	kfree(c->mst_node);
	kfree(c->rcvrd_mst_node);
	c->mst_node = c->rcvrd_mst_node = nullptr;
out_wbufs:
	stop_bgt(c);
	free_wbufs(c);
out_free:
	kfree(c->write_reserve_buf);
	kfree(c->ileb_buf);
	c->write_reserve_buf = c->ileb_buf = nullptr;
	kfree(c->cbuf);
	kfree(c->bu.buf);
	vfree(c->sbuf);
	kfree(c->bottom_up_buf);
	kfree(c->sup_node);
	c->cbuf = c->bu.buf = c->sbuf = nullptr;
	c->bottom_up_buf = nullptr;
	c->sup_node = nullptr;
	c->mounting = 0;
	ubifs_sysfs_unregister(c);
out_debugging:
	ubifs_debugging_exit(c);
	return err;
}

static void ubifs_put_super(struct super_block *sb)
{
	struct ubifs_info *c = (struct ubifs_info *)sb->s_fs_info;

	ubifs_msg(c, "un-mount UBI device %d", c->vi.ubi_num);
	/* Every budget was released when its nodes were written. */
	if (!c->ro_error) {
		ubifs_assert(c, c->bi.idx_growth == 0);
		ubifs_assert(c, c->bi.dd_growth == 0);
		ubifs_assert(c, c->bi.data_growth == 0);
	}
	mutex_lock(&c->umount_mutex);
	if (!c->ro_mount) {
		// The thread is stopped before the final flush, so that no background commit runs
		// alongside it or after the clean master.
		stop_bgt(c);
		if (!c->ro_error) {
			/* The journal stays for the next mount to replay; the master says the stop was clean. */
			sync_all_wbufs(c);
			int err = write_clean_master(c);
			if (err)
				ubifs_err(c, "failed to write master node, error %d", err);
		} else {
			// After an error nothing more is written; the timers are cancelled so that none tries
			// to flush a buffer.
			for (int i = 0; i < c->jhead_cnt; i++)
				hrtimer_cancel(&c->jheads[i].wbuf.timer);
		}
	}
	ubifs_umount(c);
	ubifs_release_options(c);
	ubi_close_volume(c->ubi);
	// Unlocking is still valid here, since the structure itself is freed only later, in
	// kill_ubifs_super.
	mutex_unlock(&c->umount_mutex);
}

/* Read-only to read-write: the write-side state a writable mount sets up, and a dirty master. */
static int ubifs_remount_rw(struct ubifs_info *c)
{
	int err;

	// Tested before any state changes, so a refusal leaves the read-only mount exactly as it was.
	if (c->rw_incompat) {
		ubifs_err(c, "the file-system is not R/W-compatible");
		ubifs_msg(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
			  c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
		return -EROFS;
	}

	mutex_lock(&c->umount_mutex);
	dbg_save_space_info(c);
	c->remounting_rw = 1;
	// Cleared before the work is done, because the steps below already write to flash. Every
	// failure sets it again at the end.
	c->ro_mount = 0;

	if (c->space_fixup) {
		err = ubifs_fixup_free_space(c);
		if (err)
			goto out;
	}
	err = check_free_space(c);
	if (err)
		goto out;
	if (c->need_recovery) {
		/* What the read-only mount repaired in memory reaches the flash now. */
		ubifs_msg(c, "completing deferred recovery");
		// Each step runs only when the one before it succeeded, so err holds the first failure and
		// nothing is written after it.
		err = ubifs_write_rcvrd_mst_node(c);
		if (!err)
			err = ubifs_recover_size(c, true);
		if (!err)
			err = ubifs_clean_lebs(c, c->sbuf);
		if (!err)
			err = ubifs_recover_inl_heads(c, c->sbuf);
		if (err)
			goto out;
	} else {
		ubifs_assert(c, c->tot_orphans == 0);
		err = ubifs_orphan_clear_area(c);
		if (err)
			goto out;
	}

	// The mark goes to flash before normal writing starts, so a power cut from then on leads to
	// recovery at the next mount. After an unclean stop it is set already and needs no write.
	if (!(c->mst_node->flags & cpu_to_le32(UBIFS_MST_DIRTY))) {
		c->mst_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
		err = ubifs_write_master(c);
		if (err)
			goto out;
	}
	if (c->superblock_need_write) {
		err = ubifs_write_sb_node(c, c->sup_node);
		if (err)
			goto out;
		c->superblock_need_write = 0;
	}

	// Set once for the two allocations that follow.
	err = -ENOMEM;
	c->ileb_buf = kmalloc((size_t)c->leb_size, GFP_KERNEL);
	if (!c->ileb_buf)
		goto out;
	c->write_reserve_buf = kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_KERNEL);
	if (!c->write_reserve_buf)
		goto out;
	// Only the write side is set up, since the mount has already prepared the tree for reading.
	// The failure path and ubifs_remount_ro free just that side again.
	err = ubifs_lpt_init(c, 0, 1);
	if (err)
		goto out;
	err = start_bgt(c);
	if (err)
		goto out;
	c->orph_buf = vmalloc((unsigned long)c->leb_size);
	if (!c->orph_buf) {
		err = -ENOMEM;
		goto out;
	}

	if (ubifs_next_log_lnum(c, c->lhead_lnum) == c->ltail_lnum) {
		err = ubifs_consolidate_log(c);
		if (err)
			goto out;
	}
	// The GC LEB still holds its old contents from the read-only mount. After a clean stop it is
	// simply unmapped now; otherwise recovery picks one.
	if (c->need_recovery)
		err = ubifs_rcvry_gc_commit(c);
	else
		err = ubifs_leb_unmap(c, c->gc_lnum);
	if (err)
		goto out;

	c->remounting_rw = 0;
	if (c->need_recovery) {
		c->need_recovery = 0;
		ubifs_msg(c, "deferred recovery completed");
	} else {
		/* Nothing the remount did may change the free space a user sees. */
		err = dbg_check_space_info(c);
		if (err)
			ubifs_ro_mode(c, err);
	}
	mutex_unlock(&c->umount_mutex);
	return err;

// One label serves all failures, as freeing a null pointer and stopping a thread that was never
// started do nothing. need_recovery keeps its value, so a later attempt starts the recovery again.
out:
	c->ro_mount = 1;
	vfree(c->orph_buf);
	c->orph_buf = nullptr;
	stop_bgt(c);
	kfree(c->write_reserve_buf);
	c->write_reserve_buf = nullptr;
	kfree(c->ileb_buf);
	c->ileb_buf = nullptr;
	ubifs_lpt_free(c, 1);
	c->remounting_rw = 0;
	mutex_unlock(&c->umount_mutex);
	return err;
}

/* Read-write to read-only: everything on flash and a clean master, the write-side state freed. */
static void ubifs_remount_ro(struct ubifs_info *c)
{
	ubifs_assert(c, !c->need_recovery);
	ubifs_assert(c, !c->ro_mount);

	mutex_lock(&c->umount_mutex);
	// As at unmount, the order is thread, write-buffers, master: the clean mark may go out only
	// when nothing else is going to be written.
	stop_bgt(c);
	// Taken before the flush and compared at the end, to show that the change of mode did not
	// alter the free space.
	dbg_save_space_info(c);
	sync_all_wbufs(c);
	int err = write_clean_master(c);
	if (err)
		ubifs_ro_mode(c, err);

	vfree(c->orph_buf);
	c->orph_buf = nullptr;
	kfree(c->write_reserve_buf);
	c->write_reserve_buf = nullptr;
	kfree(c->ileb_buf);
	c->ileb_buf = nullptr;
	ubifs_lpt_free(c, 1);
	c->ro_mount = 1;
	err = dbg_check_space_info(c);
	if (err)
		ubifs_ro_mode(c, err);
	mutex_unlock(&c->umount_mutex);
}

static int ubifs_remount_fs(struct super_block *sb, int *flags, char *data)
{
	struct ubifs_info *c = (struct ubifs_info *)sb->s_fs_info;

	// Dirty data and inodes are written while the instance still has its old mode and options.
	sync_filesystem(sb);
	// The new options are in force from here on, even if the change of mode below is refused.
	int err = ubifs_parse_options(c, data, 1);
	if (err) {
		ubifs_err(c, "invalid or unknown remount parameter");
		return err;
	}
	// Work is done only when the present mode and the wanted one differ; otherwise the remount
	// changes just the options.
	if (c->ro_mount && !(*flags & SB_RDONLY)) {
		if (c->ro_error) {
			ubifs_msg(c, "cannot re-mount R/W due to prior errors");
			return -EROFS;
		}
		if (c->ro_media) {
			ubifs_msg(c, "cannot re-mount R/W - UBI volume is R/O");
			return -EROFS;
		}
		err = ubifs_remount_rw(c);
		if (err)
			return err;
	} else if (!c->ro_mount && (*flags & SB_RDONLY)) {
		if (c->ro_error) {
			ubifs_msg(c, "cannot re-mount R/O due to prior errors");
			return -EROFS;
		}
		ubifs_remount_ro(c);
	}
	if (c->bulk_read == 1) {
		bu_init(c);
	} else {
		// The mutex keeps the buffer from being freed while a bulk read is using it.
		mutex_lock(&c->bu_mutex);
		kfree(c->bu.buf);
		c->bu.buf = nullptr;
		mutex_unlock(&c->bu_mutex);
	}
	if (!c->need_recovery)
		ubifs_assert(c, c->lst.taken_empty_lebs > 0);
	return 0;
}

const struct super_operations ubifs_super_operations = {
	.alloc_inode = ubifs_alloc_inode,
	.destroy_inode = nullptr,
	.free_inode = ubifs_free_inode,
	.dirty_inode = ubifs_dirty_inode,
	.write_inode = ubifs_write_inode,
	.drop_inode = ubifs_drop_inode,
	.evict_inode = ubifs_evict_inode,
	.put_super = ubifs_put_super,
	.sync_fs = ubifs_sync_fs,
	.freeze_super = nullptr,
	.freeze_fs = nullptr,
	.thaw_super = nullptr,
	.unfreeze_fs = nullptr,
	.statfs = ubifs_statfs,
	.remount_fs = ubifs_remount_fs,
	.umount_begin = nullptr,
	.show_options = ubifs_show_options,
	.show_devname = nullptr,
	.show_path = nullptr,
	.show_stats = nullptr,
	.nr_cached_objects = nullptr,
	.free_cached_objects = nullptr,
	.shutdown = nullptr,
};

/* ---- The volume named by a mount source ---- */

/* A number in automatic base at *p, moving p past it; false when there is none. */
static bool parse_number(const char **p, int *out)
{
	char *end;
	unsigned long v = simple_strtoul(*p, &end, 0);

	// No digits, or a value too large for an int, leave both *p and *out untouched. Base 0 reads
	// "10" as 10, "0x10" as 16 and "010" as 8.
	if (end == *p || v > INT_MAX)
		return false;
	*out = (int)v;
	*p = end;
	return true;
}

// Opens the volume that a mount source names. "ubi3" is volume 3 of device 0, "ubi1_3" is volume 3
// of device 1, and "ubi1:data" is the volume called data on device 1. Failure is an error pointer,
// and the caller closes what it gets.
struct ubi_volume_desc *open_ubi(const char *name, int mode)
{
	int dev = 0, vol;

	if (!name || !*name)
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
	// A device node is tried first. Only when that fails is the text read as one of the "ubi"
	// names, so the error of this attempt is not reported.
	struct ubi_volume_desc *ubi = ubi_open_volume_path(name, mode);
	if (!IS_ERR(ubi))
		return ubi;
	if (strncmp(name, "ubi", 3))
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
	const char *p = name + 3;
	/* ubi:NAME and ubi!NAME name a volume of device 0. */
	if ((*p == ':' || *p == '!') && p[1])
		return ubi_open_volume_nm(0, p + 1, mode);
	// The first number goes into dev, although it turns out to be a volume when nothing follows
	// it.
	if (!isdigit((unsigned char)*p) || !parse_number(&p, &dev))
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
	/* ubiX: volume X of device 0. */
	if (!*p)
		return ubi_open_volume(0, dev, mode);
	if (*p == '_' && isdigit((unsigned char)p[1])) {
		p++;
		// Nothing may follow the second number: "ubi1_3x" is refused.
		if (!parse_number(&p, &vol) || *p)
			return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
		return ubi_open_volume(dev, vol, mode);
	}
	if ((*p == ':' || *p == '!') && p[1])
		return ubi_open_volume_nm(dev, p + 1, mode);
	return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
}

static struct ubifs_info *alloc_ubifs_info(struct ubi_volume_desc *ubi)
{
	auto *c = (struct ubifs_info *)kzalloc(sizeof(struct ubifs_info), GFP_KERNEL);

	if (!c)
		return nullptr;
	spin_lock_init(&c->cnt_lock);
	spin_lock_init(&c->cs_lock);
	spin_lock_init(&c->buds_lock);
	spin_lock_init(&c->space_lock);
	mutex_init(&c->lp_mutex);
	mutex_init(&c->tnc_mutex);
	mutex_init(&c->log_mutex);
	mutex_init(&c->umount_mutex);
	mutex_init(&c->bu_mutex);
	mutex_init(&c->write_reserve_mutex);
	init_rwsem(&c->commit_sem);
	init_waitqueue_head(&c->cmt_wq);
	spin_lock_init(&c->orphan_lock);
	c->orph_tree = RB_ROOT;
	INIT_LIST_HEAD(&c->orph_list);
	INIT_LIST_HEAD(&c->orph_new);
	INIT_LIST_HEAD(&c->idx_gc);
	c->buds = RB_ROOT;
	c->old_idx = RB_ROOT;
	INIT_LIST_HEAD(&c->infos_list);
	INIT_LIST_HEAD(&c->old_buds);
	INIT_LIST_HEAD(&c->uncat_list);
	INIT_LIST_HEAD(&c->empty_list);
	INIT_LIST_HEAD(&c->freeable_list);
	INIT_LIST_HEAD(&c->frdi_idx_list);
	INIT_LIST_HEAD(&c->unclean_leb_list);
	c->size_tree = RB_ROOT;
	// These are the defaults before the options are read: data checksums are not verified on
	// reading, and a failed assertion turns the file system read-only.
	c->no_chk_data_crc = 1;
	c->assert_action = ASSACT_RO;
	c->highest_inum = UBIFS_FIRST_INO;
	c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
	// -1 stands for no LEB yet; take_gc_lnum refuses to go on with it.
	c->ihead_lnum = c->gc_lnum = -1;
	// 2 TiB. This field also becomes the super block's size limit, and validate_inode holds every
	// inode against it.
	c->max_inode_sz = 1LL << 41;
	ubi_get_volume_info(ubi, &c->vi);
	// Must follow the line above, which fills in the device number used here.
	ubi_get_device_info(c->vi.ubi_num, &c->di);
	return c;
}

static int ubifs_fill_super(struct super_block *sb, void *data, int silent)
{
	// sb_set stored it there. The super block owns it, so the failure paths below clean up its
	// contents but do not free it.
	struct ubifs_info *c = (struct ubifs_info *)sb->s_fs_info;
	int err;

	c->vfs_sb = sb;
	c->probing = !!silent;
	// A second descriptor next to the read-only one of ubifs_mount, which is closed when the mount
	// call ends. This one stays open until unmount. It is opened for writing even for a read-only
	// mount, so a later remount can write through it.
	c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_READWRITE);
	if (IS_ERR(c->ubi)) {
		err = (int)PTR_ERR(c->ubi);
		c->ubi = nullptr;
		return err;
	}
	err = ubifs_parse_options(c, (char *)data, 0);
	if (err)
		goto out_close;
	err = super_setup_bdi_name(sb, "ubifs_%d_%d", c->vi.ubi_num, c->vi.vol_id);
	if (err)
		goto out_close;
	// Zero pages switch off the kernel's generic read-ahead for this file system.
	sb->s_bdi->ra_pages = 0;
	sb->s_bdi->io_pages = 0;
	sb->s_magic = UBIFS_SUPER_MAGIC;
	sb->s_blocksize = UBIFS_BLOCK_SIZE;
	sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
	sb->s_maxbytes = c->max_inode_sz;
	sb->s_op = &ubifs_super_operations;
	sb->s_xattr = ubifs_xattr_handlers;

	// Held over the whole set-up, so that the shrinker cannot touch an instance that is only half
	// built.
	mutex_lock(&c->umount_mutex);
	err = mount_ubifs(c);
	if (err) {
		ubifs_assert(c, err < 0);
		goto out_unlock;
	}
	{
		struct inode *root = ubifs_iget(sb, UBIFS_ROOT_INO);
		if (IS_ERR(root)) {
			err = (int)PTR_ERR(root);
			goto out_umount;
		}
		// A corrupt image can make it anything; only a directory can be walked.
		if (!S_ISDIR(root->i_mode)) {
			ubifs_err(c, "root inode is not a directory");
			iput(root);
			err = -EINVAL;
			goto out_umount;
		}
		// d_make_root takes over the inode's reference and drops it itself on failure, so no iput
		// is needed here, unlike in the branch above.
		sb->s_root = d_make_root(root);
		if (!sb->s_root) {
			err = -ENOMEM;
			goto out_umount;
		}
	}
	memcpy(sb->s_uuid, c->uuid, sizeof(c->uuid));
	mutex_unlock(&c->umount_mutex);
	return 0;

// Only for failures after mount_ubifs succeeded. When it fails itself it has already cleaned up,
// and the jump goes to the next label.
out_umount:
	ubifs_umount(c);
out_unlock:
	mutex_unlock(&c->umount_mutex);
out_close:
	ubifs_release_options(c);
	ubi_close_volume(c->ubi);
	c->ubi = nullptr;
	return err;
}

/* Two mounts of one volume share an instance. */
static int sb_test(struct super_block *sb, void *data)
{
	auto *c1 = (struct ubifs_info *)data;
	auto *c = (struct ubifs_info *)sb->s_fs_info;

	return c->vi.cdev == c1->vi.cdev;
}

static int sb_set(struct super_block *sb, void *data)
{
	// sget calls this only for a new super block. From then on the structure belongs to that super
	// block and is freed by kill_ubifs_super.
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

static struct dentry *ubifs_mount(struct file_system_type *fs_type, int flags, const char *name, void *data)
{
	// This descriptor serves to identify the volume and keeps it open during the mount. It is
	// closed on every path, as a new instance opens its own.
	struct ubi_volume_desc *ubi = open_ubi(name, UBI_READONLY);
	int err;

	if (IS_ERR(ubi)) {
		if (!(flags & SB_SILENT))
			pr_err("UBIFS error (pid: %d): cannot open \"%s\", error %d\n", current->pid, name,
			       (int)PTR_ERR(ubi));
		return (struct dentry *)ubi;
	}
	struct ubifs_info *c = alloc_ubifs_info(ubi);
	if (!c) {
		err = -ENOMEM;
		goto out_close;
	}
	{
		struct super_block *sb = sget(fs_type, sb_test, sb_set, flags, c);
		if (IS_ERR(sb)) {
			err = (int)PTR_ERR(sb);
			// No super block has taken the structure over, so it must be freed here.
			kfree(c);
			goto out_close;
		}
		// A root is present only when the volume is mounted already. The structure just made is
		// then spare, and the existing instance is shared, provided that both mounts agree on
		// read-only or read-write.
		if (sb->s_root) {
			struct ubifs_info *c1 = (struct ubifs_info *)sb->s_fs_info;
			kfree(c);
			if (!!(flags & SB_RDONLY) != c1->ro_mount) {
				err = -EBUSY;
				deactivate_locked_super(sb);
				goto out_close;
			}
		} else {
			err = ubifs_fill_super(sb, data, flags & SB_SILENT ? 1 : 0);
			if (err) {
				// Releasing the new super block ends in kill_ubifs_super, which frees the
				// structure, so a kfree here would free it twice.
				deactivate_locked_super(sb);
				goto out_close;
			}
			// Marked active only when the instance is complete.
			sb->s_flags |= SB_ACTIVE | SB_NOATIME;
		}
		ubi_close_volume(ubi);
		// The caller gets a reference of its own; the one in s_root stays with the super block.
		return dget(sb->s_root);
	}

out_close:
	ubi_close_volume(ubi);
	return (struct dentry *)ERR_PTR(err);
}

static void kill_ubifs_super(struct super_block *sb)
{
	struct ubifs_info *c = (struct ubifs_info *)sb->s_fs_info;

	// This must come first: it runs ubifs_put_super, which still works with the structure freed on
	// the next line.
	kill_anon_super(sb);
	kfree(c);
}

struct file_system_type ubifs_fs_type = {
	.name = "ubifs",
	.fs_flags = 0,
	.init_fs_context = nullptr,
	.parameters = nullptr,
	.mount = ubifs_mount,
	.kill_sb = kill_ubifs_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

/* ---- Start-up ---- */

/* The format version of new file systems: 4 or 5 only. */
static int default_version_set(const char *val, const struct kernel_param *)
{
	int v;

	// A refused value leaves the present version as it was.
	if (kstrtoint(val, 0, &v) || (v != 4 && v != 5))
		return -EINVAL;
	ubifs_default_version = v;
	return 0;
}

static int default_version_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%d\n", ubifs_default_version);
}

const struct kernel_param_ops ubifs_default_version_ops = {
	.flags = 0, .set = default_version_set, .get = default_version_get, .free = nullptr};
#undef MODULE_PARAM_PREFIX
// Gives the parameter its full name, ubifs.default_version, whatever name the build would have
// used.
#define MODULE_PARAM_PREFIX "ubifs."
module_param_cb(default_version, &ubifs_default_version_ops, &ubifs_default_version, 0600);

/* The generic inode inside each cached record is set up once, when the slab makes it. */
static void inode_slab_ctor(void *obj)
{
	auto *ui = (struct ubifs_inode *)obj;

	inode_init_once(&ui->vfs_inode);
}

int __init ubifs_init(void)
{
	int err;

	ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(struct ubifs_inode), 0,
					     SLAB_MEM_SPREAD | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, &inode_slab_ctor);
	if (!ubifs_inode_slab)
		return -ENOMEM;
	err = register_shrinker(&ubifs_shrinker_info, "ubifs-slab");
	if (err)
		goto out_slab;
	err = ubifs_compressors_init();
	if (err)
		goto out_shrinker;
	ubifs_debugfs_init();
	err = ubifs_sysfs_init();
	if (err)
		goto out_dbg;
	// Registered last, because a mount can arrive at once and needs the slab, the compressors and
	// the sysfs set. A failure undoes the earlier steps in reverse.
	err = register_filesystem(&ubifs_fs_type);
	if (err) {
		pr_err("UBIFS error (pid %d): cannot register file system, error %d\n", current->pid, err);
		goto out_sysfs;
	}
	return 0;

out_sysfs:
	ubifs_sysfs_exit();
out_dbg:
	ubifs_debugfs_exit();
	ubifs_compressors_exit();
out_shrinker:
	unregister_shrinker(&ubifs_shrinker_info);
out_slab:
	kmem_cache_destroy(ubifs_inode_slab);
	ubifs_inode_slab = nullptr;
	return err;
}
late_initcall(ubifs_init);

void ubifs_exit(void)
{
	// At this point no instance should be mounted and no clean znode should be left in the count.
	WARN_ON(!list_empty(&ubifs_infos));
	WARN_ON(atomic_long_read(&ubifs_clean_zn_cnt) != 0);
	ubifs_debugfs_exit();
	ubifs_sysfs_exit();
	ubifs_compressors_exit();
	unregister_shrinker(&ubifs_shrinker_info);
	// Inodes may still be waiting in RCU callbacks to be freed into the slab, so these must finish
	// before it is destroyed.
	rcu_barrier();
	kmem_cache_destroy(ubifs_inode_slab);
	ubifs_inode_slab = nullptr;
	unregister_filesystem(&ubifs_fs_type);
}
