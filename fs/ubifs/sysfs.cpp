/*
 * Error counters of each mount under /sys/fs/ubifs/ubi%d_%d: how many
 * nodes failed their magic, type and CRC checks.
 */
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/sysfs.h>

#include "ubifs.h"

// Publishes three read-only error counters for each mount as sysfs files. Init creates the parent
// kset, which must exist before a mount registers; registering allocates the counters and adds a
// kobject embedded in the mount's ubifs_info. Reads go from that kobject back to the mount, and
// teardown waits for its release before freeing the counters.
enum attr_id_t {
	attr_errors_magic,
	attr_errors_node,
	attr_errors_crc,
};

struct ubifs_attr {
	struct attribute attr;
	enum attr_id_t attr_id;
};

// UBIFS_ATTR(errors_crc) defines ubifs_attr_errors_crc, with file name "errors_crc" and id
// attr_errors_crc.
#define UBIFS_ATTR(_name) static struct ubifs_attr ubifs_attr_##_name = {{#_name, 0444}, attr_##_name}

UBIFS_ATTR(errors_magic);
UBIFS_ATTR(errors_node);
UBIFS_ATTR(errors_crc);

static struct attribute *ubifs_attrs[] = {
	&ubifs_attr_errors_magic.attr,
	&ubifs_attr_errors_node.attr,
	&ubifs_attr_errors_crc.attr,
	nullptr,
};

static const struct attribute_group ubifs_group = {.attrs = ubifs_attrs};
static const struct attribute_group *ubifs_groups[] = {&ubifs_group, nullptr};

static ssize_t ubifs_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct ubifs_info *sbi = container_of(kobj, struct ubifs_info, kobj);
	struct ubifs_attr *a = container_of(attr, struct ubifs_attr, attr);

	switch (a->attr_id) {
	case attr_errors_magic:
		return sysfs_emit(buf, "%u\n", sbi->stats->magic_errors);
	case attr_errors_node:
		return sysfs_emit(buf, "%u\n", sbi->stats->node_errors);
	case attr_errors_crc:
		return sysfs_emit(buf, "%u\n", sbi->stats->crc_errors);
	}
	return 0;
}

static void ubifs_sb_release(struct kobject *kobj)
{
	struct ubifs_info *c = container_of(kobj, struct ubifs_info, kobj);

	// The kobject lives inside ubifs_info, so release frees nothing and only wakes the waiter.
	complete(&c->kobj_unregister);
}

static const struct sysfs_ops ubifs_attr_ops = {
	.show = ubifs_attr_show,
};

static const struct kobj_type ubifs_sb_ktype = {
	.release = ubifs_sb_release,
	.sysfs_ops = &ubifs_attr_ops,
	.default_groups = ubifs_groups,
};

static struct kset *ubifs_kset;

int ubifs_sysfs_register(struct ubifs_info *c)
{
	int ret, n;
	char dfs_dir_name[10];

	c->stats = (struct ubifs_stats_info *)kzalloc(sizeof(struct ubifs_stats_info), GFP_KERNEL);
	if (!c->stats) {
		ret = -ENOMEM;
		goto out_last;
	}
	n = snprintf(dfs_dir_name, sizeof(dfs_dir_name), "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id);
	// snprintf returns the untruncated length: ubi12_345 needs 9 characters and fits with its
	// terminator, ubi12_3456 needs 10 and is refused.
	if (n >= (int)sizeof(dfs_dir_name)) {
		ret = -EINVAL;
		goto out_free;
	}

	// With a null parent passed below, the kset supplies the parent directory.
	c->kobj.kset = ubifs_kset;
	init_completion(&c->kobj_unregister);

	ret = kobject_init_and_add(&c->kobj, &ubifs_sb_ktype, nullptr, "%s", dfs_dir_name);
	if (ret)
		goto out_put;
	return 0;

out_put:
	// Even a failed kobject_init_and_add leaves a reference that must be dropped by put, not
	// kfree.
	kobject_put(&c->kobj);
	wait_for_completion(&c->kobj_unregister);
out_free:
	kfree(c->stats);
	c->stats = nullptr;
out_last:
	ubifs_err(c, "cannot create sysfs entry for ubifs%d_%d, error %d\n", c->vi.ubi_num, c->vi.vol_id, ret);
	return ret;
}

void ubifs_sysfs_unregister(struct ubifs_info *c)
{
	kobject_del(&c->kobj);
	kobject_put(&c->kobj);
	// Others may still hold references, so the counters must outlive the last one.
	wait_for_completion(&c->kobj_unregister);

	kfree(c->stats);
	c->stats = nullptr;
}

int __init ubifs_sysfs_init(void)
{
	ubifs_kset = kset_create_and_add("ubifs", nullptr, fs_kobj);
	if (!ubifs_kset)
		return -ENOMEM;
	return 0;
}

void ubifs_sysfs_exit(void)
{
	kset_unregister(ubifs_kset);
	ubifs_kset = nullptr;
}
