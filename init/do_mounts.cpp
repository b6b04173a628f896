// Mounting the root file system when the initial RAM file system holds no
// first program: the flash root volume first, then the device "root="
// names with the types "rootfstype=" lists or every block file-system
// type. Also the root switches and the type of the initial root (tmpfs or
// ramfs).
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/initrd.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/fs_struct.h>
#include <zelvo/sched.h>
#include <zelvo/sprintf.h>
#include <zelvo/blkdev.h>
#include <zelvo/device.h>
#include <zelvo/async.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
#include <zelvo/kdev_t.h>
#include <zelvo/ramfs.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/kstrtox.h>
#include <zelvo/parse_integer.h>
#include <zelvo/errno.h>
#include <uapi/mount.h>

u32 root_dev_number;

char root_device_text[64];
const char *root_fs_list;
const char *root_mount_options;
int root_mount_flags = MS_RDONLY | MS_SILENT;
int root_wait_ms;
unsigned int root_delay_s;

static int root_dev_setup(char *line)
{
	strscpy(root_device_text, line, sizeof(root_device_text));
	return 1;
}
boot_switch(root, root_dev_setup);

static int rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait_ms = -1;
	return 1;
}
boot_switch(rootwait, rootwait_setup);

static int rootwait_timeout_setup(char *str)
{
	int sec;

	if (kstrtoint(str, 0, &sec) || sec < 0) {
		pr_warn("ignoring invalid rootwait value\n");
		root_wait_ms = -1;
	} else if (__builtin_mul_overflow(sec, 1000, &root_wait_ms)) {
		pr_warn("ignoring excessive rootwait value\n");
		root_wait_ms = -1;
	}
	return 1;
}
boot_switch(rootwait_value, rootwait_timeout_setup);

static int fs_names_setup(char *str)
{
	root_fs_list = str;
	return 1;
}
boot_switch(rootfstype, fs_names_setup);

static int root_data_setup(char *str)
{
	root_mount_options = str;
	return 1;
}
boot_switch(rootflags, root_data_setup);

static int root_delay_setup(char *str)
{
	root_delay_s = (unsigned int)simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(rootdelay, root_delay_setup);

// "ro" and "rw" are whole words: "root=..." begins with "ro" but is not one.
static int readonly(char *str)
{
	if (*str)
		return 0;
	root_mount_flags |= MS_RDONLY;
	return 1;
}
boot_switch(ro, readonly);

static int readwrite(char *str)
{
	if (*str)
		return 0;
	root_mount_flags &= ~MS_RDONLY;
	return 1;
}
boot_switch(rw, readwrite);

/* ---- The initial root's type ---- */

// The initial root is tmpfs unless a root device or types other than
// tmpfs were asked for.
bool rootfs_is_tmpfs;

void rootfs_type_choice(void)
{
	if (!root_device_text[0] && !root_fs_list)
		rootfs_is_tmpfs = true;
	else if (root_fs_list && strstr(root_fs_list, "tmpfs"))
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

/* ---- Mount attempts ---- */

// The device number in the user encoding that mknod takes.
static unsigned int root_dev_encode(u32 dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

u32 root_device_parse(const char *name)
{
	dev_t dev;
	int err;

	if (!strncmp(name, "fit", 3) || !strncmp(name, "mtd", 3) || !strncmp(name, "ubi", 3))
		return ROOT_DEV_GENERIC;
	if (!strcmp(name, "/dev/nfs"))
		return ROOT_DEV_NFS;
	if (!strcmp(name, "/dev/cifs"))
		return ROOT_DEV_CIFS;
	if (!strcmp(name, "/dev/ram"))
		return ROOT_DEV_RAM0;
	err = early_lookup_block_device(name, &dev);
	if (!err)
		return (u32)dev;
	if (err == -EINVAL && root_wait_ms) {
		pr_err("Disabling rootwait; root= is invalid.\n");
		root_wait_ms = 0;
	}
	return 0;
}

static void root_device_wait(void)
{
	pr_info("Waiting for root device %s...\n", root_device_text);
	u64 deadline = ktime_get_raw_ns() + (u64)root_wait_ms * 1000000ULL;
	for (;;) {
		dev_t dev;
		if (driver_probe_idle() && !early_lookup_block_device(root_device_text, &dev)) {
			root_dev_number = (u32)dev;
			break;
		}
		msleep(5);
		if (root_wait_ms > 0 && ktime_get_raw_ns() > deadline)
			break;
	}
	async_synchronize_full();
}

int root_mount_one(const char *name, const char *fs, int flags, const char *data)
{
	struct super_block *s;
	struct page *p = nullptr;
	char *data_page = nullptr;
	int ret;

	if (data) {
		// The file system may change the text, so it gets a page of its own.
		p = alloc_page(GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		data_page = (char *)page_address(p);
		size_t n = strnlen(data, PAGE_SIZE);
		memcpy(data_page, data, n);
		memset(data_page + n, 0, PAGE_SIZE - n);
	}
	ret = init_mount(name, "/root", fs, (unsigned long)flags, data_page);
	if (ret)
		goto out;
	init_chdir("/root");
	s = current->fs->pwd.dentry->d_sb;
	root_dev_number = (u32)s->s_dev;
	pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
		sb_rdonly(s) ? " readonly" : "", MAJOR(root_dev_number), MINOR(root_dev_number));
out:
	if (p)
		put_page(p);
	return ret;
}

// Splits root_fs_list into NUL-separated names in page; returns their count.
static int root_fs_list_split(char *page)
{
	int count = 1;

	strscpy(page, root_fs_list, PAGE_SIZE);
	for (char *p = page; *p; p++) {
		if (*p == ',') {
			*p = 0;
			count++;
		}
	}
	return count;
}

// The names of every type that needs a block device; returns their count.
static int root_bdev_fs_names(char *page) { return list_bdev_fs_names(page, PAGE_SIZE); }

void root_mount_try_types(const char *name, const char *pretty_name, int flags)
{
	char b[32];
	int num_fs, i, err;
	char *p;
	char *fs_names = (char *)__get_free_page(GFP_KERNEL | __GFP_NOWARN);

	// Without a page for the type names no mount can be attempted.
	if (!fs_names)
		panic("VFS: Unable to mount root fs: out of memory\n");
	snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(root_dev_number), MINOR(root_dev_number));
	if (root_fs_list)
		num_fs = root_fs_list_split(fs_names);
	else
		num_fs = root_bdev_fs_names(fs_names);
retry:
	for (i = 0, p = fs_names; i < num_fs; i++, p += strlen(p) + 1) {
		if (!*p)
			continue;
		err = root_mount_one(name, p, flags, root_mount_options);
		switch (err) {
		case 0:
			free_page((unsigned long)fs_names);
			return;
		case -EACCES:
		case -EINVAL:
			continue;
		}
		// Anything but a refusal: the device itself is the trouble.
		printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", pretty_name, b, err);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		print_all_partitions();
		if (root_fs_list)
			num_fs = root_bdev_fs_names(fs_names);
		if (!num_fs)
			pr_err("Can't find any bdev filesystem to be used for mount!\n");
		else {
			pr_err("List of all bdev filesystems:\n");
			for (i = 0, p = fs_names; i < num_fs; i++, p += strlen(p) + 1)
				pr_err(" %s", p);
			pr_err("\n");
		}
		panic("VFS: Unable to mount root fs on %s", b);
	}
	if (!(flags & MS_RDONLY)) {
		flags |= MS_RDONLY;
		goto retry;
	}
	printk("List of all partitions:\n");
	print_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (i = 0, p = fs_names; i < num_fs; i++, p += strlen(p) + 1)
		printk(KERN_CONT " %s", p);
	printk(KERN_CONT "\n");
	panic("VFS: Unable to mount root fs on %s", b);
}

// Types that need no block device, from "rootfstype=": true when one mounted.
static bool root_mount_nodev(const char *name)
{
	char *fs_names = (char *)__get_free_page(GFP_KERNEL | __GFP_NOWARN);
	bool mounted = false;
	char *p;
	int num_fs, i;

	if (!fs_names)
		return false;
	num_fs = root_fs_list_split(fs_names);
	for (i = 0, p = fs_names; i < num_fs && !mounted; i++, p += strlen(p) + 1) {
		if (!*p)
			continue;
		struct file_system_type *type = get_fs_type(p);
		if (!type)
			continue;
		bool nodev = !(type->fs_flags & FS_REQUIRES_DEV);
		put_filesystem(type);
		if (nodev && !root_mount_one(name, p, root_mount_flags, root_mount_options))
			mounted = true;
	}
	free_page((unsigned long)fs_names);
	return mounted;
}

static int root_dev_node_create(const char *name, u32 dev)
{
	init_unlink(name);
	return init_mknod(name, S_IFBLK | 0600, root_dev_encode(dev));
}

void root_mount_main(const char *root_device_name)
{
	// The flash root volume comes first, read-only when it refuses writing.
	int err = root_mount_one("ubi0:rootfs", "ubifs", MS_SILENT, root_mount_options);
	if (err == -EACCES)
		err = root_mount_one("ubi0:rootfs", "ubifs", MS_SILENT | MS_RDONLY, root_mount_options);
	if (!err)
		return;

	switch (root_dev_number) {
	case ROOT_DEV_NFS:
	case ROOT_DEV_CIFS:
		// Network roots are not built: the initial root stays.
		return;
	case ROOT_DEV_GENERIC:
		root_mount_try_types(root_device_name, root_device_name, root_mount_flags);
		return;
	case 0:
		if (root_device_name && root_fs_list && root_mount_nodev(root_device_name))
			return;
		break;
	}
	err = root_dev_node_create("/dev/root", root_dev_number);
	if (err < 0)
		pr_emerg("Failed to create /dev/root: %d\n", err);
	root_mount_try_types("/dev/root", root_device_name, root_mount_flags);
}

void root_namespace_prepare(void)
{
	if (root_delay_s) {
		pr_info("Waiting %d sec before mounting root device...\n", root_delay_s);
		msleep(root_delay_s * 1000);
	}
	wait_for_device_probe();
	if (root_device_text[0])
		root_dev_number = root_device_parse(root_device_text);
	if (!initrd_device_setup(root_device_text)) {
		if (root_wait_ms && !root_dev_number)
			root_device_wait();
		root_mount_main(root_device_text);
	}
	init_mount(".", "/", nullptr, MS_MOVE, nullptr);
	init_chroot(".");
}
