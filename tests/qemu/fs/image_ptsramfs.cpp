// Test image: the two small memory file systems of the image, mounted by
// name from kernel code. A ramfs instance takes a directory and a file
// that is written, read back and listed; a devpts instance shows its
// options and gets a slave node the way the terminal layer makes one.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/devpts_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/cred.h>
#include <zelvo/kdev_t.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>

// Bounds one listing, with "." and ".." counted among the names; a ninth entry ends the walk.
#define NAMES_MAX 8

// ctx has to stay the first member, because collect_name casts the dir_context pointer it receives
// straight to this type.
struct name_list {
	struct dir_context ctx;
	int count;
	char names[NAMES_MAX][16];
};

// Called by iterate_dir once per entry. Returning false stops the walk, so a full list or an
// overlong name cuts the listing short.
static bool collect_name(struct dir_context *ctx, const char *name, int namlen, loff_t pos, u64 ino,
			 unsigned int type)
{
	auto *list = (struct name_list *)ctx;

	(void)pos;
	(void)ino;
	(void)type;
	// Tested before the copy: a slot holds 16 bytes, so 15 characters plus the terminator is the
	// longest name that fits.
	if (list->count == NAMES_MAX || namlen >= 16)
		return false;
	memcpy(list->names[list->count], name, (size_t)namlen);
	list->names[list->count][namlen] = '\0';
	list->count++;
	return true;
}

// The names of a directory, sorted, one line: the listing order of a
// memory file system is its creation order, which the test does not fix.
static bool list_dir(struct vfsmount *mnt, const char *what, char *line, size_t size)
{
	// Static, so it keeps the names of the previous call until the memset below; two calls must
	// not overlap.
	static struct name_list list;
	struct path p = {mnt, mnt->mnt_root};
	struct file *dir = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
	size_t used = 0;
	int err;

	if (IS_ERR(dir))
		return false;
	memset(&list, 0, sizeof(list));
	list.ctx.actor = collect_name;
	err = iterate_dir(dir, &list.ctx);
	fput(dir);
	// Insertion sort by byte value, which puts "." and ".." ahead of digits and letters. The
	// callers compare against that fixed order.
	for (int i = 1; i < list.count; i++)
		for (int j = i; j > 0 && strcmp(list.names[j - 1], list.names[j]) > 0; j--) {
			char tmp[16];
			memcpy(tmp, list.names[j], 16);
			memcpy(list.names[j], list.names[j - 1], 16);
			memcpy(list.names[j - 1], tmp, 16);
		}
	line[0] = '\0';
	// 17 bytes are the most one round can add: a space, 15 characters and the terminator. With a
	// 128-byte line a round starts only while used is at most 110; names after that are left out.
	for (int i = 0; i < list.count && used + 17 < size; i++) {
		if (i)
			line[used++] = ' ';
		strlcpy(line + used, list.names[i], size - used);
		used += strlen(list.names[i]);
	}
	pr_info("test ptsramfs: %s lists: %s\n", what, line);
	return !err;
}

// Calls the file system's show_options on a hand-made seq_file. The text lives in one static
// buffer, so the next call overwrites it.
static const char *shown_options(struct vfsmount *mnt)
{
	static char buf[128];
	struct seq_file m = {};

	m.buf = buf;
	// One byte less than the array, so the terminator still fits at buf[m.count] when the count
	// reaches the full size.
	m.size = sizeof(buf) - 1;
	mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
	buf[m.count] = '\0';
	return buf;
}

// Returns the new entry's dentry with a reference the caller drops with dput, or an ERR_PTR. The
// type bits of mode choose between a directory and a regular file.
static struct dentry *make_entry(struct dentry *parent, const char *name, umode_t mode)
{
	struct inode *dir = parent->d_inode;
	struct dentry *d;
	int err;

	// Held across lookup and creation, so that nobody else can add the same name in between.
	inode_lock(dir);
	d = lookup_one_len(name, parent, (int)strlen(name));
	if (IS_ERR(d)) {
		inode_unlock(dir);
		return d;
	}
	err = S_ISDIR(mode) ? vfs_mkdir(&nop_mnt_idmap, dir, d, mode & 07777)
			    : vfs_create(&nop_mnt_idmap, dir, d, mode & 07777, true);
	inode_unlock(dir);
	if (err) {
		dput(d);
		return (struct dentry *)ERR_PTR(err);
	}
	return d;
}

static bool ramfs_check(void)
{
	static char options[] = "mode=1777,size=10m";
	// back is 100 bytes longer than text, so a file that came back too long would show in the byte
	// count.
	static char text[6000], back[6100];
	static char line[128];
	struct file_system_type *type = get_fs_type("ramfs");
	struct vfsmount *mnt;
	struct dentry *pts, *file;
	struct file *f;
	loff_t pos = 0;
	ssize_t wrote, got;
	bool ok;

	if (!type)
		return false;
	mnt = vfs_kern_mount(type, 0, "ramfs", options);
	// The reference from get_fs_type is needed only for the mount call and is dropped whether or
	// not that succeeded.
	put_filesystem(type);
	if (IS_ERR(mnt)) {
		pr_info("test ptsramfs: ramfs mount failed: %ld\n", PTR_ERR(mnt));
		return false;
	}
	pr_info("test ptsramfs: ramfs mounted, root mode %o, options \"%s\"\n", mnt->mnt_root->d_inode->i_mode,
		shown_options(mnt));
	pts = make_entry(mnt->mnt_root, "pts", S_IFDIR | 0755);
	file = make_entry(mnt->mnt_root, "hello.txt", S_IFREG | 0644);
	ok = !IS_ERR(pts) && !IS_ERR(file);
	if (!ok)
		return false;

	// More than a page, so the read crosses from one cached page to the next.
	for (size_t i = 0; i < sizeof(text); i++)
		text[i] = (char)('a' + (i * 7 + i / 4096) % 26);
	struct path p = {mnt, file};
	f = dentry_open(&p, O_RDWR, current_cred());
	if (IS_ERR(f))
		return false;
	wrote = kernel_write(f, text, sizeof(text), &pos);
	// The write moved pos to 6000; without the reset the read would start at the end of the file
	// and return nothing.
	pos = 0;
	got = kernel_read(f, back, sizeof(back), &pos);
	fput(f);
	ok = wrote == (ssize_t)sizeof(text) && got == wrote && !memcmp(text, back, sizeof(text));
	pr_info("test ptsramfs: ramfs file written %zd bytes, read back %zd: %s\n", wrote, got,
		ok ? "same" : "DIFFERENT");
	// ok comes last so that the directory is listed and printed even when the data differed.
	ok = list_dir(mnt, "ramfs", line, sizeof(line)) && !strcmp(line, ". .. hello.txt pts") && ok;
	dput(pts);
	dput(file);
	mntput(mnt);
	return ok;
}

static bool devpts_check(void)
{
	static char options[] = "mode=0620,gid=5,ptmxmode=0666";
	static char line[128];
	// Only its address matters: it is the private pointer handed to devpts_pty_new and expected
	// back from devpts_get_priv.
	static int tty_record;
	struct file_system_type *type = get_fs_type("devpts");
	struct vfsmount *mnt;
	struct pts_fs_info *fsi;
	struct dentry *slave;
	struct file ptmx;
	int index;
	bool ok;

	if (!type)
		return false;
	mnt = vfs_kern_mount(type, 0, "devpts", options);
	put_filesystem(type);
	if (IS_ERR(mnt)) {
		pr_info("test ptsramfs: devpts mount failed: %ld\n", PTR_ERR(mnt));
		return false;
	}
	pr_info("test ptsramfs: devpts mounted, options \"%s\"\n", shown_options(mnt));

	// The terminal layer's view: an opened ptmx of the instance.
	memset(&ptmx, 0, sizeof(ptmx));
	// This file is never opened, so it gets no fput; only its path is filled in, pointing at the
	// instance's own ptmx node.
	ptmx.f_path.mnt = mnt;
	ptmx.f_path.dentry = ((struct pts_fs_info *)mnt->mnt_sb->s_fs_info)->ptmx_dentry;
	fsi = devpts_acquire(&ptmx);
	if (IS_ERR(fsi)) {
		mntput(mnt);
		return false;
	}
	index = devpts_new_index(fsi);
	// A negative index becomes an ERR_PTR, so the one IS_ERR check below covers both failures.
	slave = index < 0 ? (struct dentry *)ERR_PTR(index) : devpts_pty_new(fsi, index, &tty_record);
	ok = !IS_ERR(slave);
	if (ok) {
		struct inode *inode = slave->d_inode;
		pr_info("devpts: pts %s %u:%u, mode %o, group %u\n", (const char *)slave->d_name.name,
			MAJOR(inode->i_devno), MINOR(inode->i_devno), inode->i_mode, inode->i_owner_gid);
		ok = devpts_get_priv(slave) == &tty_record;
		// The list must be taken while the slave exists. The expected "0" relies on a fresh
		// instance giving out index 0 first.
		ok = list_dir(mnt, "devpts", line, sizeof(line)) && !strcmp(line, ". .. 0 ptmx") && ok;
		// Teardown runs backwards through the set-up: node, index, instance, then mount.
		devpts_pty_kill(slave);
		devpts_kill_index(fsi, index);
	}
	devpts_release(fsi);
	mntput(mnt);
	return ok;
}

static int ptsramfs_report(void)
{
	bool ok = ramfs_check();

	// devpts_check stands first so that it runs even after a ramfs failure.
	ok = devpts_check() && ok;
	pr_info("test ptsramfs: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(ptsramfs_report);
