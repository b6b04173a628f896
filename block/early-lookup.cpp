// Naming the root device before any file system is mounted: by partition
// UUID (optionally with a partition offset), by partition label, by the
// name of a registered disk or partition under /dev, as "major:minor", or
// as a hexadecimal device number. When the root cannot be found, every
// disk and partition is listed in the forms "root=" accepts.
#include "partitions/check.h"

#include <zelvo/blkdev.h>
#include <zelvo/ctype.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

extern const struct device_type disk_type;

// The first disk or partition for which match holds.
template <typename Match> static struct block_device *find_block_device(Match match)
{
	struct class_dev_iter iter;
	struct device *dev;
	struct block_device *found = nullptr;

	class_dev_iter_init(&iter, &block_class, nullptr, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		struct block_device *bdev = dev_to_bdev(dev);
		if (match(bdev)) {
			found = bdev;
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return found;
}

static void partuuid_invalid(void)
{
	pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
}

// "PARTUUID=" done; uuid is the rest, with "/PARTNROFF=k" after a slash.
static int lookup_partuuid(const char *uuid, dev_t *devt)
{
	const char *slash = strchr(uuid, '/');
	size_t len = slash ? (size_t)(slash - uuid) : strlen(uuid);
	int offset = 0;

	if (slash) {
		char extra;
		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &extra) != 1) {
			partuuid_invalid();
			return -EINVAL;
		}
	}
	if (!len) {
		partuuid_invalid();
		return -EINVAL;
	}
	struct block_device *bdev = find_block_device([&](struct block_device *b) {
		return b->meta_info && !strncasecmp(b->meta_info->uuid, uuid, len);
	});
	if (!bdev)
		return -ENODEV;
	if (!slash) {
		*devt = bdev->dev;
		return 0;
	}
	// Not existing (yet) is not found, so that root mounting waits for it.
	dev_t part = disk_part_devt(bdev->disk, (u8)(((unsigned int)bdev->partno + (unsigned int)offset) % 256));
	if (!part)
		return -ENODEV;
	*devt = part;
	return 0;
}

static int lookup_partlabel(const char *label, dev_t *devt)
{
	struct block_device *bdev = find_block_device([&](struct block_device *b) {
		return b->meta_info && !strcmp((const char *)b->meta_info->volname, label);
	});

	if (!bdev)
		return -ENODEV;
	*devt = bdev->dev;
	return 0;
}

// The number of partition k of the disk called name: within the disk's
// minors it is known before the partition exists, and a later disk of
// the same name wins; past them only an existing partition counts.
static dev_t find_disk_devt(const char *name, unsigned long k)
{
	struct class_dev_iter iter;
	struct device *dev;
	dev_t devt = 0;

	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct gendisk *disk = dev_to_disk(dev);

		if (strcmp(dev_name(dev), name))
			continue;
		if (k < (unsigned long)disk->minors) {
			devt = MKDEV((unsigned int)disk->major, (unsigned int)disk->first_minor + (unsigned int)k);
		} else {
			devt = k < DISK_MAX_PARTS ? disk_part_devt(disk, (u8)k) : 0;
			if (devt)
				break;
		}
	}
	class_dev_iter_exit(&iter);
	return devt;
}

// The number a /dev name stands for: a disk's, or that of a disk's partition; 0 for none.
static dev_t dev_name_devt(char *s)
{
	size_t len = strlen(s);
	dev_t dev = find_disk_devt(s, 0);

	if (dev)
		return dev;
	size_t d = len;
	while (d && isdigit((unsigned char)s[d - 1]))
		d--;
	if (d == len || d == 0 || s[d] == '0')
		return 0;
	// At most 31 digits: saturated, so that a huge number names nothing.
	unsigned long k = 0;
	for (size_t i = d; i < len; i++)
		k = k > 100000000UL ? k : k * 10 + (unsigned long)(s[i] - '0');
	s[d] = 0;
	if ((dev = find_disk_devt(s, k)))
		return dev;
	if (d >= 2 && s[d - 1] == 'p' && isdigit((unsigned char)s[d - 2])) {
		s[d - 1] = 0;
		return find_disk_devt(s, k);
	}
	return 0;
}

// "/dev/" done: a disk name, or a disk name and a partition number.
static int lookup_dev_name(const char *n, dev_t *devt)
{
	char s[DISK_NAME_LEN];

	if (strlen(n) > DISK_NAME_LEN - 1)
		return -EINVAL;
	strscpy(s, n, sizeof(s));
	// Device names carry "!" where their node's path has a slash.
	for (char *p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	dev_t dev = dev_name_devt(s);
	if (!dev)
		return -ENODEV;
	*devt = dev;
	return 0;
}

// "major:minor" (a third number ignored), else a device number in hexadecimal.
static int lookup_devnum(const char *name, dev_t *devt)
{
	unsigned int maj, min, dummy;
	char extra;

	if (sscanf(name, "%u:%u%c", &maj, &min, &extra) == 2 ||
	    sscanf(name, "%u:%u:%u:%c", &maj, &min, &dummy, &extra) == 3) {
		if (maj > MAJOR(~0U) || min > MINORMASK)
			return -EINVAL;
		*devt = MKDEV(maj, min);
		return 0;
	}
	char *end;
	unsigned long long v = simple_strtoull(name, &end, 16);
	if (end == name || *end || v > 0xffffffffULL)
		return -EINVAL;
	unsigned int major = (unsigned int)((v >> 8) & 0xfff);
	unsigned int minor = (unsigned int)((v & 0xff) | ((v >> 12) & 0xfff00));
	*devt = MKDEV(major, minor);
	return 0;
}

int early_lookup_block_device(const char *name, dev_t *devt)
{
	if (!strncmp(name, "PARTUUID=", 9))
		return lookup_partuuid(name + 9, devt);
	if (!strncmp(name, "PARTLABEL=", 10))
		return lookup_partlabel(name + 10, devt);
	if (!strncmp(name, "/dev/", 5))
		return lookup_dev_name(name + 5, devt);
	return lookup_devnum(name, devt);
}

// The number as "root=" takes it: four hexadecimal digits when both
// parts fit a byte, else major and minor apart.
static const char *devt_text(dev_t devt, char *buf, size_t size)
{
	if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
		char tmp[12];
		snprintf(tmp, sizeof(tmp), "%02x%02x", MAJOR(devt), MINOR(devt));
		snprintf(buf, size, "%-9s", tmp);
	} else {
		snprintf(buf, size, "%03x:%05x", MAJOR(devt), MINOR(devt));
	}
	return buf;
}

void print_all_partitions(void)
{
	struct class_dev_iter iter;
	struct device *dev;

	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct gendisk *disk = dev_to_disk(dev);
		struct block_device *part;
		unsigned long idx = 0;

		if (!get_capacity(disk) || (disk->disk_flags & GENHD_FL_HIDDEN))
			continue;
		while ((part = (struct block_device *)xa_find(&disk->part_table, &idx, ~0UL, XA_PRESENT))) {
			char number[16];

			idx++;
			if (!part->nr_sectors)
				continue;
			printk("%s%s %10llu %pg %s", bdev_is_partition(part) ? "  " : "",
			       devt_text(part->dev, number, sizeof(number)), (unsigned long long)(part->nr_sectors >> 1),
			       part, part->meta_info ? part->meta_info->uuid : "");
			if (bdev_is_partition(part)) {
				printk(KERN_CONT "\n");
			} else {
				struct device *parent = dev->parent;
				if (parent && parent->driver)
					printk(KERN_CONT " driver: %s\n", parent->driver->name);
				else
					printk(KERN_CONT " (driver?)\n");
			}
		}
	}
	class_dev_iter_exit(&iter);
}
