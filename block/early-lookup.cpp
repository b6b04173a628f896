// Naming a block device before any file system is mounted: a device name
// (a device node, or a registered disk or partition), "major:minor", a
// hexadecimal number or "PARTUUID=". Partitions carry no identifiers yet,
// so the last form finds nothing; explicit numbers stand for themselves.
#include <zelvo/blkdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kstrtox.h>
#include <zelvo/parse_integer.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>

// "maj:min" with both parts decimal and in range.
static int early_lookup_devnum(const char *name, dev_t *devt)
{
	char *end;
	unsigned long maj = simple_strtoul(name, &end, 10);

	if (end == name || *end != ':')
		return -EINVAL;
	const char *p = end + 1;
	unsigned long min = simple_strtoul(p, &end, 10);
	if (end == p || *end)
		return -EINVAL;
	if (maj > MAJOR(~0U) || min > MINORMASK)
		return -EINVAL;
	*devt = MKDEV((unsigned int)maj, (unsigned int)min);
	return 0;
}

// A bare hexadecimal number in the user encoding of device numbers.
static int early_lookup_hex(const char *name, dev_t *devt)
{
	unsigned int v;

	if (kstrtouint(name, 16, &v))
		return -EINVAL;
	unsigned int major = (v & 0xfff00) >> 8;
	unsigned int minor = (v & 0xff) | ((v >> 12) & 0xfff00);
	*devt = MKDEV(major, minor);
	return 0;
}

int early_lookup_block_device(const char *name, dev_t *devt)
{
	if (!name || !*name)
		return -EINVAL;
	if (!strncmp(name, "PARTUUID=", 9))
		return name[9] ? -ENODEV : -EINVAL;
	if (strchr(name, ':'))
		return early_lookup_devnum(name, devt);
	if (!early_lookup_hex(name, devt))
		return 0;
	if (!strncmp(name, "/dev/", 5))
		name += 5;
	if (!*name)
		return -EINVAL;
	char path[5 + DISK_NAME_LEN + 8];
	if ((size_t)snprintf(path, sizeof(path), "/dev/%s", name) >= sizeof(path))
		return -EINVAL;
	// A name of a device not (yet) registered may still come.
	return lookup_bdev(path, devt) ? -ENODEV : 0;
}
