// Mounting on MTD devices: a source text names the device, the device's
// number keys its one super block, and the super block holds the device
// until it dies. Also the openers by number, name or character node.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/super.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/blkdev.h>
#include <zelvo/backing-dev.h>
#include <zelvo/namei.h>
#include <zelvo/path.h>
#include <zelvo/stat.h>
#include <zelvo/kdev_t.h>
#include <zelvo/dcache.h>
#include <zelvo/parse_integer.h>
#include <zelvo/ctype.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/stat.h>

// A device number spelt in decimal, octal (leading 0) or hexadecimal
// (0x): true only when the whole non-empty text is the number.
static bool mtd_parse_number(const char *text, unsigned long *num)
{
	char *end;

	if (!*text)
		return false;
	*num = simple_strtoul(text, &end, 0);
	return !*end;
}

static struct mtd_info *mtd_by_number(unsigned long num)
{
	if (num > INT_MAX)
		return (struct mtd_info *)ERR_PTR(-ENODEV);
	return get_mtd_device(nullptr, (int)num);
}

// Mounts on mtd, whose reference passes to a new super block or is dropped.
static int mtd_get_sb(struct fs_context *fc, struct mtd_info *mtd,
		      int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	struct super_block *sb = sget_dev(fc, MKDEV(MTD_BLOCK_MAJOR, (unsigned int)mtd->index));
	if (IS_ERR(sb)) {
		put_mtd_device(mtd);
		return (int)PTR_ERR(sb);
	}
	if (sb->s_root) {
		// The mounted super block holds a reference of its own.
		put_mtd_device(mtd);
	} else {
		sb->s_mtd = mtd;
		sb->s_bdi = bdi_get(mtd_backing_dev);
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

static int mtd_get_sb_by_nr(struct fs_context *fc, unsigned long num,
			    int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	struct mtd_info *mtd = mtd_by_number(num);
	if (IS_ERR(mtd)) {
		errorf(fc, "MTDSB: Device #%u doesn't appear to exist", (unsigned int)num);
		return (int)PTR_ERR(mtd);
	}
	return mtd_get_sb(fc, mtd, fill_super);
}

int get_tree_mtd(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	const char *source = fc->source;
	unsigned long num;
	dev_t dev;

	if (!source)
		return invalf(fc, "No source specified");
	if (!strncmp(source, "mtd:", 4)) {
		struct mtd_info *mtd = get_mtd_device_nm(source + 4);
		if (!IS_ERR(mtd))
			return mtd_get_sb(fc, mtd, fill_super);
		// A name that matches nothing may still be a block node's path.
		errorf(fc, "MTD: MTD device with name \"%s\" not found", source + 4);
	} else if (!strncmp(source, "mtd", 3) && isdigit((unsigned char)source[3]) &&
		   mtd_parse_number(source + 3, &num)) {
		return mtd_get_sb_by_nr(fc, num, fill_super);
	}

	int err = lookup_bdev(source, &dev);
	if (err) {
		errorf(fc, "MTD: Couldn't look up '%s': %d", source, err);
		return err;
	}
	if (MAJOR(dev) == MTD_BLOCK_MAJOR)
		return mtd_get_sb_by_nr(fc, MINOR(dev), fill_super);
	if (!(fc->sb_flags & SB_SILENT))
		errorf(fc, "MTD: Attempt to mount non-MTD device \"%s\"", source);
	return -EINVAL;
}

void kill_mtd_super(struct super_block *sb)
{
	generic_shutdown_super(sb);
	if (sb->s_mtd) {
		put_mtd_device(sb->s_mtd);
		sb->s_mtd = nullptr;
	}
}

struct mtd_info *open_mtd_by_chdev(const char *path)
{
	struct path p;
	struct vfs_kstat stat;

	int err = kern_path(path, WALK_FOLLOW, &p);
	if (err)
		return (struct mtd_info *)ERR_PTR(err);
	err = vfs_getattr(&p, &stat, STATX_TYPE, AT_STATX_SYNC_AS_STAT);
	path_put(&p);
	if (err)
		return (struct mtd_info *)ERR_PTR(err);
	// Only the read-write node names a device to attach.
	if (!S_ISCHR(stat.mode) || MAJOR(stat.rdev) != MTD_CHAR_MAJOR || (MINOR(stat.rdev) & 1))
		return (struct mtd_info *)ERR_PTR(-EINVAL);
	return get_mtd_device(nullptr, (int)(MINOR(stat.rdev) / 2));
}

struct mtd_info *open_mtd_device(const char *text)
{
	unsigned long num;

	if (mtd_parse_number(text, &num))
		return mtd_by_number(num);
	struct mtd_info *mtd = get_mtd_device_nm(text);
	if (PTR_ERR(mtd) == -ENODEV)
		return open_mtd_by_chdev(text);
	return mtd;
}
