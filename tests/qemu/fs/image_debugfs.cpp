// Test image: debugfs on the running system. Sysfs is mounted on /sys and
// debugfs on /sys/kernel/debug by path; a mount of the "debugfs" type
// shares the super block the kernel's entries live on; the files start-up
// registered are there; a value file reads and stores through the user
// copies of a kernel thread with an address space of its own; a directory
// is removed while a read of one of its files is inside the file's
// operation: the removal waits for it, and the open file then fails.
#include <zelvo/completion.h>
#include <zelvo/cred.h>
#include <zelvo/debugfs.h>
#include <zelvo/dcache.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/namei.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernfs.h>
#include <zelvo/kobject.h>
#include <zelvo/kthread.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

struct mm_struct *mm_struct_alloc(void);
void mmput(struct mm_struct *mm);

static struct vfsmount *dbg_mnt;
static DECLARE_COMPLETION(slow_inside);
static DECLARE_COMPLETION(slow_go);
static DECLARE_COMPLETION(reader_done);
static DECLARE_COMPLETION(remover_done);
static u16 x16_value = 0x1f;
static struct dentry *test_dir, *x16_file, *slow_file;
static ssize_t slow_result, after_result;
static char x16_text[16], x16_after[16];
static bool x16_write_ok;

static ssize_t slow_read(struct file *f, char __user *buf, size_t n, loff_t *pos)
{
	static const char text[] = "slow\n";

	complete(&slow_inside);
	wait_for_completion(&slow_go);
	return simple_read_from_buffer(buf, n, pos, text, sizeof(text) - 1);
}

static const struct file_operations slow_fops = {
	.read = slow_read,
	.open = simple_open,
};

static struct file *open_entry(struct dentry *d)
{
	struct path p = {dbg_mnt, d};

	return dentry_open(&p, O_RDWR, current_cred());
}

// Reads the file from the start into text (NUL-terminated): the length or an error.
static ssize_t read_entry(struct file *f, char __user *ubuf, char *text, size_t size)
{
	loff_t pos = 0;
	ssize_t r = f->f_op->read(f, ubuf, size - 1, &pos);

	text[0] = '\0';
	if (r > 0 && !copy_from_user(text, ubuf, (size_t)r))
		text[r] = '\0';
	return r;
}

static int reader_thread(void *)
{
	struct mm_struct *mm = mm_struct_alloc();
	struct file *f;

	mm->map_base = 0x40000000;
	mm->area_finder = mmap_get_area_topdown;
	kthread_use_mm(mm);
	char __user *ubuf = (char __user *)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
						   MAP_PRIVATE | MAP_ANONYMOUS, 0);

	f = open_entry(x16_file);
	if (!IS_ERR(f)) {
		read_entry(f, ubuf, x16_text, sizeof(x16_text));
		loff_t pos = 0;
		x16_write_ok = !copy_to_user(ubuf, "70000", 5) && f->f_op->write(f, ubuf, 5, &pos) == 5;
		read_entry(f, ubuf, x16_after, sizeof(x16_after));
		fput(f);
	}

	f = open_entry(slow_file);
	if (!IS_ERR(f)) {
		char text[16];

		slow_result = read_entry(f, ubuf, text, sizeof(text));
		after_result = read_entry(f, ubuf, text, sizeof(text));
		fput(f);
	} else {
		slow_result = PTR_ERR(f);
		complete(&slow_inside);
	}
	kthread_unuse_mm(mm);
	mmput(mm);
	complete(&reader_done);
	return 0;
}

static int remover_thread(void *)
{
	debugfs_remove(test_dir);
	complete(&remover_done);
	return 0;
}

static const char *const registered[] = {
	"clear_warn_once", "sleep_time", "fault_around_bytes", "swiotlb", "memblock/memory",
	"memblock/reserved", "extfrag/extfrag_index", "extfrag/unusable_index", "powerpc/barrier_nospec",
	"devices_deferred", "regmap", "device_component", "regulator/supply_map", "regulator/regulator_summary",
	"gpio",
};

// A /sys file's text as sysfs reads it: walked from the root (links
// followed), then the object type's show into a zeroed page; the object is
// the private data of the file's directory.
static void sysfs_report(const char *path, bool *ok)
{
	char buf[96], *p = buf, *name;
	struct kernfs_node *kn = sysfs_root_node, *next;
	char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	ssize_t n = -ENOENT;

	strscpy(buf, path, sizeof(buf));
	kernfs_get(kn);
	while (kn && (name = p)) {
		p = strchr(p, '/');
		if (p)
			*p++ = '\0';
		next = kernfs_find_and_get_ns(kn, name, nullptr);
		if (next && kernfs_type(next) == KERNFS_NODE_LINK) {
			struct kernfs_node *target = next->symlink.target;

			kernfs_get(target);
			kernfs_put(next);
			next = target;
		}
		kernfs_put(kn);
		kn = next;
	}
	if (kn && page && kernfs_type(kn) == KERNFS_NODE_FILE) {
		struct kobject *kobj = (struct kobject *)kn->parent->priv;

		n = kobj->ktype->sysfs_ops->show(kobj, (struct attribute *)kn->priv, page);
	}
	pr_info("test debugfs: /sys/%s reads %s", path, n > 0 ? page : "NOTHING\n");
	*ok = *ok && n > 0;
	kfree(page);
	kernfs_put(kn);
}

// Both mounted where the system keeps them, as a start-up script would:
// sysfs on /sys, then debugfs on the mount point sysfs offers.
static bool debugfs_on_sysfs(void)
{
	struct path path;
	int err = init_mkdir("/sys", 0755);

	if (err == -EEXIST)
		err = 0;
	if (!err)
		err = init_mount("sysfs", "/sys", "sysfs", 0, nullptr);
	if (!err)
		err = init_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
	if (!err)
		err = kern_path("/sys/kernel/debug/clear_warn_once", 0, &path);
	if (err) {
		pr_info("sysfs: debugfs not mounted on /sys/kernel/debug: %d\n", err);
		return false;
	}
	bool ok = !strcmp(path.mnt->mnt_sb->s_type->name, "debugfs") && path.dentry->d_parent == path.mnt->mnt_root;
	path_put(&path);
	pr_info("sysfs: debugfs %s on /sys/kernel/debug\n", ok ? "mounted" : "NOT mounted");
	return ok;
}

static int debugfs_report(void)
{
	bool ok = debugfs_initialized();
	struct kernfs_node *mp = kernel_kobj ? kernfs_find_and_get_ns(kernel_kobj->sd, "debug", nullptr) : nullptr;
	char opts[] = "mode=755";

	pr_info("test debugfs: /sys/kernel/debug is %s\n",
		mp && (mp->flags & KERNFS_NODE_EMPTY_DIR) ? "an empty mount point" : "MISSING");
	ok = ok && mp;
	kernfs_put(mp);
	ok = debugfs_on_sysfs() && ok;

	dbg_mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", opts);
	if (IS_ERR(dbg_mnt)) {
		pr_info("test debugfs: mount failed: %ld\n", PTR_ERR(dbg_mnt));
		pr_info("test debugfs: FAILED\n");
		return 0;
	}
	pr_info("test debugfs: mounted \"%s\", magic %#lx, root mode %o\n", dbg_mnt->mnt_sb->s_type->name,
		dbg_mnt->mnt_sb->s_magic, d_inode(dbg_mnt->mnt_root)->i_mode & 07777);

	for (const char *name : registered) {
		char dir[16];
		const char *slash = strchr(name, '/');
		struct dentry *parent = nullptr, *d;

		if (slash) {
			strscpy(dir, name, (size_t)(slash - name) + 1);
			parent = debugfs_lookup(dir, nullptr);
		}
		d = debugfs_lookup(slash ? slash + 1 : name, parent);
		pr_info("test debugfs: %s %s\n", name, d ? "registered" : "MISSING");
		ok = ok && d;
		dput(d);
		dput(parent);
	}

	sysfs_report("kernel/warn_count", &ok);
	sysfs_report("kernel/oops_count", &ok);
	sysfs_report("kernel/reboot/mode", &ok);
	sysfs_report("kernel/slab/kernfs_node_cache/object_size", &ok);
	sysfs_report("module/kernel/parameters/panic", &ok);

	test_dir = debugfs_create_dir("image_test", nullptr);
	debugfs_create_x16("x16", 0644, test_dir, &x16_value);
	x16_file = debugfs_lookup("x16", test_dir);
	slow_file = debugfs_create_file("slow", 0444, test_dir, nullptr, &slow_fops);
	dput(x16_file); // the entry keeps it

	if (IS_ERR(kthread_run(reader_thread, nullptr, "debugfs-reader")) ||
	    !wait_for_completion_timeout(&slow_inside, 10 * HZ)) {
		pr_info("test debugfs: FAILED to run the reader\n");
		return 0;
	}
	kthread_run(remover_thread, nullptr, "debugfs-remover");
	msleep(100);
	bool waited = !try_wait_for_completion(&remover_done);
	complete(&slow_go);
	bool finished = wait_for_completion_timeout(&remover_done, 10 * HZ) &&
			wait_for_completion_timeout(&reader_done, 10 * HZ);

	pr_info("test debugfs: value file x16 reads %s", x16_text);
	pr_info("test debugfs: writing 70000 %s, value now 0x%04x, reads %s", x16_write_ok ? "took 5 bytes" : "FAILED",
		x16_value, x16_after);
	pr_info("test debugfs: removal %s for the read in progress (%zd bytes), the next read gives %zd\n",
		waited ? "waited" : "DID NOT WAIT", slow_result, after_result);
	ok = ok && !strcmp(x16_text, "0x001f\n") && x16_write_ok && x16_value == 0x1170 && waited && finished &&
	     slow_result == 5 && after_result == -EIO && !debugfs_lookup("image_test", nullptr);
	mntput(dbg_mnt);
	pr_info("test debugfs: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(debugfs_report);
