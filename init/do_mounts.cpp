// Mounting the root file system. So far the root device's number, which
// the architecture set-up chooses when the boot loader passed a RAM disk,
// and the root switches; the mount itself comes with root mounting.
#include <zelvo/init.h>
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
