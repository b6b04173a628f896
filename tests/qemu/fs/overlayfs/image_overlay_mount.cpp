// Test image: an overlay mount on the running system. The squashfs image
// in the board flash's "rootfs" partition, mounted through its MTD block
// device, is the lower layer; a tmpfs holds the upper and work
// directories. A late start-up call mounts the overlay as the mount
// system call would, prints its line of /proc/self/mounts and its statfs
// type, and shows what the mount left on the upper file system: the work
// directory "work" (mode 0) and the instance uuid on the upper root.
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/xattr.h>
#include <uapi/fcntl.h>
#include <uapi/mount.h>

// The mount line of the overlay, or a note that none was found.
static void overlay_image_show_mounts(void)
{
	struct file *f = filp_open("/proc/self/mounts", O_RDONLY, 0);
	loff_t pos = 0;
	char *buf;
	ssize_t n;

	if (IS_ERR(f)) {
		pr_info("overlay: /proc/self/mounts: %ld\n", PTR_ERR(f));
		return;
	}
	buf = (char *)kzalloc(8192, GFP_KERNEL);
	n = buf ? kernel_read(f, buf, 8191, &pos) : -ENOMEM;
	fput(f);
	if (n < 0) {
		pr_info("overlay: reading /proc/self/mounts: %d\n", (int)n);
	} else {
		char *line = buf;
		bool found = false;
		while (line && *line) {
			char *end = strchr(line, '\n');
			if (end)
				*end = '\0';
			if (!strncmp(line, "overlay ", 8)) {
				pr_info("overlay: mounts: %s\n", line);
				found = true;
			}
			line = end ? end + 1 : nullptr;
		}
		if (!found)
			pr_info("overlay: no overlay line in /proc/self/mounts\n");
	}
	kfree(buf);
}

static void overlay_image_show_upper(void)
{
	struct path path;
	u8 uuid[16];

	if (!kern_path("/rw/w/work", 0, &path)) {
		pr_info("overlay: /rw/w/work mode %06o\n", (unsigned int)d_inode(path.dentry)->i_mode);
		path_put(&path);
	} else {
		pr_info("overlay: /rw/w/work missing\n");
	}
	if (!kern_path("/rw/u", 0, &path)) {
		ssize_t n = vfs_getxattr(mnt_idmap(path.mnt), path.dentry, "trusted.overlay.uuid", uuid, sizeof(uuid));
		pr_info("overlay: /rw/u trusted.overlay.uuid %d bytes\n", (int)n);
		path_put(&path);
	}
}

static int overlay_image_check(void)
{
	// The mount call's data is a whole page.
	static char options[PAGE_SIZE] = "lowerdir=/ro,upperdir=/rw/u,workdir=/rw/w";
	struct kstatfs st = {};
	struct path path;
	int err;

	init_mkdir("/ro", 0755);
	init_mkdir("/rw", 0755);
	init_mkdir("/merged", 0755);
	init_mkdir("/proc", 0555);
	err = init_mount("/dev/mtdblock2", "/ro", "squashfs", MS_RDONLY, nullptr);
	pr_info("overlay: squashfs on /ro %d\n", err);
	err = init_mount("tmpfs", "/rw", "tmpfs", 0, nullptr);
	pr_info("overlay: tmpfs on /rw %d\n", err);
	init_mkdir("/rw/u", 0755);
	init_mkdir("/rw/w", 0755);
	err = init_mount("overlay", "/merged", "overlay", 0, options);
	pr_info("overlay: mount %d\n", err);
	if (err)
		return 0;
	if (!kern_path("/merged", 0, &path)) {
		err = vfs_statfs(&path, &st);
		pr_info("overlay: statfs %d type 0x%lx\n", err, (unsigned long)st.f_type);
		path_put(&path);
	}
	err = init_mount("proc", "/proc", "proc", 0, nullptr);
	pr_info("overlay: proc %d\n", err);
	overlay_image_show_mounts();
	overlay_image_show_upper();
	return 0;
}
late_initcall(overlay_image_check);
