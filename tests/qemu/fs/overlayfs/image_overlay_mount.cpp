// Test image: an overlay mount on the running system. The squashfs image
// in the board flash's "rootfs" partition, mounted through its MTD block
// device, is the lower layer; a tmpfs holds the upper and work
// directories. A late start-up call mounts the overlay as the mount
// system call would, prints its line of /proc/self/mounts and its statfs
// type, and shows what the mount left on the upper file system: the work
// directory "work" (mode 0) and the instance uuid on the upper root.
// A second overlay, over a tmpfs lower layer and the squashfs image, with
// an upper whiteout and an opaque directory made by the test, is listed
// and its lower files' inode numbers compared with squashfs's.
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
#include <zelvo/sprintf.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/xattr.h>
#include <zelvo/fs_types.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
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

struct overlay_image_names {
	struct dir_context ctx;
	char names[16][32];
	int count;
};

static bool overlay_image_fill(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	auto *n = container_of(ctx, struct overlay_image_names, ctx);

	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return true;
	if (n->count < 16 && len < 32) {
		memcpy(n->names[n->count], name, (size_t)len);
		n->names[n->count][len] = '\0';
		n->count++;
	}
	return true;
}

// The names of a directory (without "." and ".."), sorted and joined by spaces.
static void overlay_image_list(const char *dir, char *out, size_t size)
{
	struct overlay_image_names n = {};
	struct file *f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
	size_t used = 0;

	out[0] = '\0';
	if (IS_ERR(f)) {
		snprintf(out, size, "<%ld>", PTR_ERR(f));
		return;
	}
	n.ctx.actor = overlay_image_fill;
	int err = iterate_dir(f, &n.ctx);
	fput(f);
	if (err) {
		snprintf(out, size, "<%d>", err);
		return;
	}
	for (int i = 1; i < n.count; i++)
		for (int j = i; j > 0 && strcmp(n.names[j - 1], n.names[j]) > 0; j--) {
			char t[32];
			memcpy(t, n.names[j], 32);
			memcpy(n.names[j], n.names[j - 1], 32);
			memcpy(n.names[j - 1], t, 32);
		}
	for (int i = 0; i < n.count && used + 34 < size; i++)
		used += (size_t)snprintf(out + used, size - used, "%s%s", i ? " " : "", n.names[i]);
}

static u64 overlay_image_ino(const char *name)
{
	struct vfs_kstat st = {};
	struct path path;
	u64 ino = 0;

	if (!kern_path(name, 0, &path)) {
		if (!vfs_getattr(&path, &st, STATX_INO, 0))
			ino = st.ino;
		path_put(&path);
	}
	return ino;
}

static void overlay_image_touch(const char *name)
{
	struct file *f = filp_open(name, O_WRONLY | O_CREAT, 0644);

	if (IS_ERR(f))
		pr_info("overlay: creating %s: %ld\n", name, PTR_ERR(f));
	else
		fput(f);
}

static void overlay_image_check_listing(void)
{
	static char options[PAGE_SIZE] = "lowerdir=/rw/l:/ro,upperdir=/rw/u2,workdir=/rw/w2";
	char root[128], etc[128], dir[128];
	struct path path;
	u64 hello, greeting;
	int err;

	init_mkdir("/rw/l", 0755);
	init_mkdir("/rw/l/d", 0755);
	overlay_image_touch("/rw/l/d/hidden");
	overlay_image_touch("/rw/l/only");
	init_mkdir("/rw/u2", 0755);
	init_mkdir("/rw/w2", 0755);
	init_mkdir("/rw/u2/etc", 0755);
	overlay_image_touch("/rw/u2/etc/new");
	// A whiteout hides the squashfs symbolic link.
	init_mknod("/rw/u2/greeting", S_IFCHR, 0);
	// An opaque directory stops the merge with the tmpfs lower "d".
	init_mkdir("/rw/u2/d", 0755);
	overlay_image_touch("/rw/u2/d/mine");
	if (!kern_path("/rw/u2/d", 0, &path)) {
		err = vfs_setxattr(mnt_idmap(path.mnt), path.dentry, "trusted.overlay.opaque", "y", 1, 0);
		path_put(&path);
		if (err)
			pr_info("overlay: opaque attribute %d\n", err);
	}
	init_mkdir("/m2", 0755);
	err = init_mount("overlay", "/m2", "overlay", 0, options);
	pr_info("overlay: second mount %d\n", err);
	if (err)
		return;
	overlay_image_list("/m2", root, sizeof(root));
	overlay_image_list("/m2/etc", etc, sizeof(etc));
	overlay_image_list("/m2/d", dir, sizeof(dir));
	pr_info("overlay: /m2: %s\n", root);
	pr_info("overlay: /m2/etc: %s\n", etc);
	pr_info("overlay: /m2/d: %s\n", dir);
	hello = overlay_image_ino("/m2/etc/hello");
	greeting = overlay_image_ino("/ro/greeting");
	pr_info("overlay: hello ino %s squashfs\n",
		hello && hello == overlay_image_ino("/ro/etc/hello") ? "equal to" : "differs from");
	if (!strcmp(root, "d etc only") && !strcmp(etc, "hello new") && !strcmp(dir, "mine") && hello &&
	    hello == overlay_image_ino("/ro/etc/hello") && greeting && !overlay_image_ino("/m2/greeting"))
		pr_info("overlay: listing ok\n");
	else
		pr_info("overlay: listing bad\n");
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
	overlay_image_check_listing();
	return 0;
}
late_initcall(overlay_image_check);
