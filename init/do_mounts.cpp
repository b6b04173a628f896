// Mounting the root file system. So far the root device's number, which
// the architecture set-up chooses when the boot loader passed a RAM disk,
// the root switches and the type of the initial root (tmpfs or ramfs) that
// the mount-tree set-up mounts first; the mount itself comes with root
// mounting.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/ramfs.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/string.h>
#include <uapi/mount.h>
#include <zelvo/printk.h>
#include <zelvo/kstrtox.h>
#include <zelvo/parse_integer.h>

u32 root_dev_number;

// The root switches, kept for root mounting, which reads them.
const char *root_device_name;
const char *root_fs_names;
const char *root_mount_data;
int root_mountflags = MS_RDONLY | MS_SILENT;
int root_wait;
int root_delay;

static int root_dev_setup(char *line)
{
	root_device_name = line;
	return 1;
}
boot_switch(root, root_dev_setup);

static int rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = -1;
	return 1;
}
boot_switch(rootwait, rootwait_setup);

static int rootwait_timeout_setup(char *str)
{
	int sec;
	if (kstrtoint(str, 0, &sec) || sec < 0) {
		pr_warn("ignoring invalid rootwait value\n");
		root_wait = -1;
	} else {
		root_wait = sec;
	}
	return 1;
}
boot_switch(rootwait_value, rootwait_timeout_setup);

static int fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
boot_switch(rootfstype, fs_names_setup);

static int root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
boot_switch(rootflags, root_data_setup);

static int root_delay_setup(char *str)
{
	root_delay = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(rootdelay, root_delay_setup);

// "ro" and "rw" are whole words: "root=..." begins with "ro" but is not one.
static int readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
boot_switch(ro, readonly);

static int readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
boot_switch(rw, readwrite);

// The initial root is tmpfs unless a root device or types other than
// tmpfs were asked for.
bool rootfs_is_tmpfs;

void rootfs_type_choice(void)
{
	if ((!root_device_name || !*root_device_name) && !root_fs_names)
		rootfs_is_tmpfs = true;
	else if (root_fs_names && strstr(root_fs_names, "tmpfs"))
		rootfs_is_tmpfs = true;
}

int rootfs_context_init(struct fs_context *fc)
{
	if (rootfs_is_tmpfs)
		return shmem_init_mount_context(fc);
	return ramfs_init_fs_context(fc);
}

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = rootfs_context_init,
	.kill_sb = kill_litter_super,
};
