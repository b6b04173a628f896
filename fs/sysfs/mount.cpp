// The "sysfs" file-system type and the start-up of the sysfs hierarchy.
// A mount shows the mounting task's network namespace: the instance is
// tagged with it, and tagged directories show only that namespace's entries.
#include "sysfs-internal.h"

#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/slab.h>
#include <zelvo/kobject_ns.h>
#include <zelvo/user_namespace.h>
#include <net/net_namespace.h>

#define SYSFS_MAGIC 0x62656572

static struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_node;

static int sysfs_get_tree(struct fs_context *fc)
{
	struct kernfs_mount_context *kfc = (struct kernfs_mount_context *)fc->fs_private;
	int ret;

	ret = kernfs_get_tree(fc);
	if (ret)
		return ret;
	if (kfc->new_sb_created)
		fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
	return 0;
}

static void sysfs_fs_context_free(struct fs_context *fc)
{
	struct kernfs_mount_context *kfc = (struct kernfs_mount_context *)fc->fs_private;

	// A tag an existing instance did not take.
	if (kfc->ns_tag)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
	kernfs_mount_context_free(fc);
	kfree(kfc);
}

static const struct fs_context_operations sysfs_fs_context_ops = {
	.free = sysfs_fs_context_free,
	.get_tree = sysfs_get_tree,
};

static int sysfs_init_fs_context(struct fs_context *fc)
{
	struct kernfs_mount_context *kfc;

	if (!(fc->sb_flags & SB_KERNMOUNT) && !kobj_ns_may_mount(KOBJ_NS_TYPE_NET))
		return -EPERM;
	kfc = (struct kernfs_mount_context *)kzalloc(sizeof(*kfc), GFP_KERNEL);
	if (!kfc)
		return -ENOMEM;
	kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	kfc->root = sysfs_root;
	kfc->magic = SYSFS_MAGIC;
	fc->fs_private = kfc;
	fc->ops = &sysfs_fs_context_ops;
	fc->global = true;
	// The instance belongs to whoever owns the namespace it shows.
	if (kfc->ns_tag) {
		put_user_ns(fc->user_ns);
		fc->user_ns = get_user_ns(((struct net_namespace *)kfc->ns_tag)->owner_user_ns);
	}
	return 0;
}

static void sysfs_kill_sb(struct super_block *sb)
{
	void *ns = (void *)kernfs_sb_tag(sb);

	kernfs_sb_kill(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

static struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = sysfs_init_fs_context,
	.kill_sb = sysfs_kill_sb,
};

int __init sysfs_start(void)
{
	int err;

	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return (int)PTR_ERR(sysfs_root);
	sysfs_root_node = kernfs_root_to_node(sysfs_root);

	err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		return err;
	}
	return 0;
}
