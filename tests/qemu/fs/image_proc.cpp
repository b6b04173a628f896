// Test image: /proc from kernel code. A mount of "proc" is made with the
// kernel's mount calls; below it "self" names the reader, registered files
// read through the VFS, /proc/sys values read and write, and the tables
// registered during start-up show. A table of the image's own receives the
// last command-line setting and then reads back what the settings before
// it wrote through /proc/sys.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/fs.h>
#include <zelvo/fs_types.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sysctl.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <zelvo/stat.h>
#include <zelvo/sched.h>
#include <zelvo/delayed_call.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/string.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

static char text[512];

static struct file *open_below(struct vfsmount *mnt, const char *name, int flags)
{
	struct path path;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW, &path);

	if (err)
		return (struct file *)ERR_PTR(err);
	err = inode_permission(mnt_idmap(mnt), d_inode(path.dentry),
			       PERM_OPEN | ((flags & O_ACCMODE) == O_WRONLY ? PERM_WRITE : PERM_READ));
	struct file *file = err ? (struct file *)ERR_PTR(err) : dentry_open(&path, flags, current_cred());
	path_put(&path);
	return file;
}

// The file's text (cut at the buffer) in `text`: its length or an error.
static long read_below(struct vfsmount *mnt, const char *name)
{
	struct file *file = open_below(mnt, name, O_RDONLY);
	loff_t pos = 0;
	long n;

	if (IS_ERR(file))
		return PTR_ERR(file);
	n = kernel_read(file, text, sizeof(text) - 1, &pos);
	text[n > 0 ? n : 0] = '\0';
	filp_close(file, nullptr);
	return n;
}

static long write_below(struct vfsmount *mnt, const char *name, const char *value)
{
	struct file *file = open_below(mnt, name, O_WRONLY);
	loff_t pos = 0;
	long n;

	if (IS_ERR(file))
		return PTR_ERR(file);
	n = kernel_write(file, value, strlen(value), &pos);
	filp_close(file, nullptr);
	return n;
}

static void chop(char *s)
{
	char *nl = strchr(s, '\n');
	if (nl)
		*nl = '\0';
}

/* ---- After the command-line settings ---- */

static int proc_check_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return -EINVAL;
	struct vfsmount *mnt = kern_mount(&proc_filesystem);
	if (IS_ERR(mnt)) {
		pr_info("test proc: mount for the check failed: %ld\n", PTR_ERR(mnt));
		return 0;
	}
	long n = read_below(mnt, "sys/kernel/hostname");
	chop(text);
	if (n > 0)
		pr_info("proc: hostname %s\n", text);
	else
		pr_info("test proc: hostname unreadable: %ld\n", n);
	kern_unmount(mnt);
	return 0;
}

static struct ctl_table proc_check_table[] = {
	{"proc_check", nullptr, 0, 0200, 0, proc_check_handler, nullptr, nullptr, nullptr},
};

/* ---- At the late level ---- */

struct list_ctx {
	struct dir_context ctx;
	size_t used;
};

static bool list_actor(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type)
{
	struct list_ctx *c = container_of(ctx, struct list_ctx, ctx);

	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return true;
	if (c->used + (size_t)len + 2 >= sizeof(text))
		return false;
	text[c->used++] = ' ';
	memcpy(text + c->used, name, (size_t)len);
	c->used += (size_t)len;
	text[c->used] = '\0';
	return true;
}

static int list_below(struct vfsmount *mnt, const char *name)
{
	struct file *file = open_below(mnt, name, O_RDONLY | O_DIRECTORY);
	struct list_ctx c = {};

	text[0] = '\0';
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	c.ctx.actor = list_actor;
	int err = iterate_dir(file, &c.ctx);
	filp_close(file, nullptr);
	return err;
}

// "D+.DD D+.DD\n": seconds since boot and idle seconds, two decimals each.
static bool uptime_well_formed(const char *s)
{
	for (int field = 0; field < 2; field++) {
		const char *start = s;
		while (*s >= '0' && *s <= '9')
			s++;
		if (s == start || *s++ != '.')
			return false;
		for (int i = 0; i < 2; i++, s++)
			if (*s < '0' || *s > '9')
				return false;
		if (*s++ != (field ? '\n' : ' '))
			return false;
	}
	return *s == '\0';
}

// The system-wide files: the banner's first word, the uptime's form, the
// memory total (the board has 256 MiB).
static bool system_files_report(struct vfsmount *mnt)
{
	bool ok = true;

	if (read_below(mnt, "version") > 0) {
		char *space = strchr(text, ' ');
		if (space)
			*space = '\0';
		pr_info("proc: version %s\n", text);
	} else {
		ok = false;
	}
	if (read_below(mnt, "uptime") > 0 && uptime_well_formed(text))
		pr_info("proc: uptime ok\n");
	else
		ok = false;
	if (read_below(mnt, "meminfo") > 0 && !strncmp(text, "MemTotal:", 9)) {
		const char *value = text + 9;
		while (*value == ' ')
			value++;
		unsigned long kb = simple_strtoul(value, nullptr, 10);
		bool fits = kb > 0 && kb <= 256UL * 1024;
		pr_info("proc: MemTotal %lu kB (%s 256 MiB)\n", kb, fits ? "within" : "beyond");
		ok = ok && fits;
	} else {
		ok = false;
	}
	return ok;
}

static int proc_report(void)
{
	bool ok = true;
	struct vfsmount *mnt = vfs_kern_mount(&proc_filesystem, 0, "proc", nullptr);

	if (!register_sysctl_sz("test", proc_check_table, ARRAY_SIZE(proc_check_table)))
		ok = false;
	if (IS_ERR(mnt)) {
		pr_info("test proc: mount failed: %ld\n", PTR_ERR(mnt));
		return 0;
	}
	pr_info("test proc: mounted \"%s\", magic 0x%lx\n", mnt->mnt_sb->s_type->name, mnt->mnt_sb->s_magic);

	// "self" names the reader: the init thread runs the late level.
	struct path path;
	if (!vfs_path_lookup(mnt->mnt_root, mnt, "self", 0, &path)) {
		struct inode *inode = d_inode(path.dentry);
		struct delayed_call done = {};
		const char *target = inode->i_op->get_link(path.dentry, inode, &done);
		pr_info("test proc: self -> %s (reader %d)\n", IS_ERR(target) ? "?" : target, task_tgid_nr(current));
		do_delayed_call(&done);
		path_put(&path);
	} else {
		ok = false;
	}

	// Registered files read through the VFS.
	if (read_below(mnt, "vmstat") > 0) {
		chop(text);
		pr_info("test proc: vmstat: %s\n", text);
	} else {
		ok = false;
	}
	if (read_below(mnt, "execdomains") > 0) {
		chop(text);
		pr_info("test proc: execdomains: %s\n", text);
	}
	list_below(mnt, ".");
	pr_info("test proc: root:%s\n", text);

	// /proc/sys values.
	list_below(mnt, "sys");
	pr_info("test proc: sys:%s\n", text);
	long n = read_below(mnt, "sys/kernel/sched_rr_timeslice_ms");
	chop(text);
	pr_info("test proc: kernel/sched_rr_timeslice_ms reads %s (%ld bytes)\n", text, n);
	long w = write_below(mnt, "sys/kernel/sched_rr_timeslice_ms", "50");
	read_below(mnt, "sys/kernel/sched_rr_timeslice_ms");
	chop(text);
	pr_info("test proc: wrote 50 (%ld), reads %s\n", w, text);
	write_below(mnt, "sys/kernel/sched_rr_timeslice_ms", "100");
	if (!vfs_path_lookup(mnt->mnt_root, mnt, "sys/vm/compact_memory", 0, &path)) {
		struct vfs_kstat st;
		if (!vfs_getattr(&path, &st, STATX_BASIC_STATS, 0))
			pr_info("test proc: vm/compact_memory mode 0%o, read %ld\n", st.mode & 07777,
				read_below(mnt, "sys/vm/compact_memory"));
		path_put(&path);
	}
	// The dirty limits: a byte limit clears the ratio it overrides.
	read_below(mnt, "sys/vm/dirty_ratio");
	chop(text);
	pr_info("test proc: vm/dirty_ratio reads %s\n", text);
	long wdb = write_below(mnt, "sys/vm/dirty_bytes", "8192");
	read_below(mnt, "sys/vm/dirty_ratio");
	chop(text);
	pr_info("test proc: vm/dirty_bytes wrote 8192 (%ld), dirty_ratio reads %s\n", wdb, text);
	write_below(mnt, "sys/vm/dirty_ratio", "20");

	if (!system_files_report(mnt))
		ok = false;

	mntput(mnt);
	pr_info("test proc: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(proc_report);
