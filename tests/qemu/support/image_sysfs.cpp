// Test image: sysfs on /sys. Start-up made the sysfs hierarchy and
// registered the "sysfs" type; the init thread makes /sys on the root file
// system, mounts a sysfs instance with vfs_kern_mount and attaches it
// there (as mounting will once the mount call exists), gives a test object
// a directory with one attribute, and reads that file by its path; then
// it finds the core buses and CPU 0 that the device model's start-up made.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/cred.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include "../../../fs/mount.h"
#include "image_sysfs.h"

ssize_t image_sysfs_read(const char *path, char *text, size_t size)
{
	struct path p;
	loff_t pos = 0;
	int err = kern_path(path, WALK_FOLLOW, &p);

	if (err)
		return err;
	struct file *f = dentry_open(&p, O_RDONLY, current_cred());
	path_put(&p);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n = kernel_read(f, text, size - 1, &pos);
	fput(f);
	if (n < 0)
		return n;
	while (n && text[n - 1] == '\n')
		n--;
	text[n] = '\0';
	return n;
}

static ssize_t sysfs_image_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s from %s\n", attr->name, kobject_name(kobj));
}
static const struct sysfs_ops sysfs_image_ops = {.show = sysfs_image_show};
static void sysfs_image_release(struct kobject *kobj) { (void)kobj; }
static const struct kobj_type sysfs_image_ktype = {sysfs_image_release, &sysfs_image_ops};
static struct kobject sysfs_image_kobj;
static struct attribute sysfs_image_attr = {"hello", 0444};

// The mount point on the root file system, made by its own operations.
static struct dentry *sysfs_image_mkdir(const char *name)
{
	struct dentry *root = current->fs->root.dentry;
	struct inode *dir = root->d_inode;
	struct dentry *d;
	int err;

	inode_lock(dir);
	d = lookup_one_len(name, root, (int)strlen(name));
	if (!IS_ERR(d)) {
		err = dir->i_op->mkdir(&nop_mnt_idmap, dir, d, S_IFDIR | 0755);
		if (err) {
			dput(d);
			d = (struct dentry *)ERR_PTR(err);
		}
	}
	inode_unlock(dir);
	return d;
}

// What attaching a new mount does: m on where, in the root mount.
static void sysfs_image_attach(struct vfsmount *m, struct dentry *where)
{
	struct vfsmount *parent = current->fs->root.mnt;
	struct mountpoint *mp = get_mountpoint(where);
	struct mount *mnt = real_mount(m), *p = real_mount(parent);

	lock_mount_hash();
	mnt->mnt_parent = p;
	mnt->mnt_mountpoint = where;
	mnt->mnt_mp = mp;
	hlist_add_head(&mnt->mnt_mp_list, &mp->m_list);
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(parent, where));
	list_add_tail(&mnt->mnt_child, &p->mnt_mounts);
	unlock_mount_hash();
}

// What the device model's start-up made before any initcall (the core
// buses, and the processor subsystem with CPU 0 in it), and the
// workqueues' bus with the writeback workqueue on it.
static bool sysfs_image_core_tree(void)
{
	static const char *const buses[] = {"platform", "auxiliary", "cpu", "container", "workqueue"};
	char path[64], text[16];
	struct path p;
	bool ok = true;

	for (const char *bus : buses) {
		snprintf(path, sizeof(path), "/sys/bus/%s", bus);
		int err = kern_path(path, WALK_FOLLOW, &p);
		if (err) {
			pr_info("test sysfs: %s: %d\n", path, err);
			ok = false;
			continue;
		}
		path_put(&p);
	}
	if (ok)
		pr_info("test sysfs: core buses present\n");

	int err = kern_path("/sys/devices/system/cpu/cpu0", WALK_FOLLOW, &p);
	if (err) {
		pr_info("test sysfs: /sys/devices/system/cpu/cpu0: %d\n", err);
		return false;
	}
	path_put(&p);
	ssize_t n = image_sysfs_read("/sys/devices/system/cpu/present", text, sizeof(text));
	if (n < 0) {
		pr_info("test sysfs: /sys/devices/system/cpu/present: %zd\n", n);
		return false;
	}
	pr_info("test sysfs: cpu present %s\n", text);
	ok = ok && !strcmp(text, "0");

	// The topology files the hot-plug state's start step made for CPU 0.
	n = image_sysfs_read("/sys/devices/system/cpu/cpu0/topology/core_cpus_list", text, sizeof(text));
	if (n < 0) {
		pr_info("test sysfs: cpu0 topology: %zd\n", n);
		return false;
	}
	pr_info("test sysfs: cpu0 core_cpus_list %s\n", text);
	ok = ok && !strcmp(text, "0");

	// The writeback workqueue is made with sysfs files: unbound, so per_cpu is 0.
	n = image_sysfs_read("/sys/bus/workqueue/devices/writeback/per_cpu", text, sizeof(text));
	if (n < 0) {
		pr_info("test sysfs: writeback workqueue: %zd\n", n);
		return false;
	}
	pr_info("test sysfs: workqueue writeback per_cpu %s\n", text);
	return ok && !strcmp(text, "0");
}

static int sysfs_image_run(void)
{
	struct file_system_type *type = get_fs_type("sysfs");
	struct vfsmount *mnt;
	struct dentry *where;
	struct path path;
	bool ok = false;
	char text[64] = {};
	int err;

	if (!type) {
		pr_info("test sysfs: no \"sysfs\" type\n");
		goto out;
	}
	mnt = vfs_kern_mount(type, 0, "sysfs", nullptr);
	put_filesystem(type);
	where = sysfs_image_mkdir("sys");
	if (IS_ERR(mnt) || IS_ERR(where)) {
		pr_info("test sysfs: mount %ld, /sys %ld\n", PTR_ERR(mnt), PTR_ERR(where));
		goto out;
	}
	sysfs_image_attach(mnt, where);

	kobject_init(&sysfs_image_kobj, &sysfs_image_ktype);
	err = kobject_set_name(&sysfs_image_kobj, "image");
	if (!err)
		err = sysfs_create_dir_ns(&sysfs_image_kobj, nullptr);
	if (!err)
		err = sysfs_create_file(&sysfs_image_kobj, &sysfs_image_attr);
	if (err) {
		pr_info("test sysfs: object files: %d\n", err);
		goto out;
	}

	err = kern_path("/sys", 0, &path);
	if (err) {
		pr_info("test sysfs: /sys: %d\n", err);
		goto out;
	}
	pr_info("test sysfs: /sys is a %s mount, magic 0x%lx\n", path.mnt->mnt_sb->s_type->name,
		path.mnt->mnt_sb->s_magic);
	ok = path.mnt == mnt && path.dentry == mnt->mnt_root;
	path_put(&path);

	err = kern_path("/sys/image/hello", 0, &path);
	if (err) {
		pr_info("test sysfs: /sys/image/hello: %d\n", err);
		ok = false;
		goto out;
	}
	{
		struct file *f = dentry_open(&path, O_RDONLY, current_cred());
		loff_t pos = 0;
		ssize_t n;

		path_put(&path);
		if (IS_ERR(f)) {
			pr_info("test sysfs: open: %ld\n", PTR_ERR(f));
			ok = false;
			goto out;
		}
		n = kernel_read(f, text, sizeof(text) - 1, &pos);
		fput(f);
		if (n > 0 && text[n - 1] == '\n')
			text[n - 1] = '\0';
		pr_info("test sysfs: /sys/image/hello reads %zd bytes: \"%s\"\n", n, text);
		ok = ok && !strcmp(text, "hello from image");
	}
	ok = sysfs_image_core_tree() && ok;
out:
	pr_info("test sysfs: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(sysfs_image_run);
