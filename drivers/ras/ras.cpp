// The reliability, availability and serviceability core: error reporters
// ask it whether a user-space RAS daemon is listening (one that keeps
// ras/daemon_active open in debugfs), and leave corrected errors to it.
#include <zelvo/atomic.h>
#include <zelvo/debugfs.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/ras.h>
#include <zelvo/seq_file.h>

// The "ras" switch: options of the error-reporting core.
const char *ras_text;

static int ras_text_setup(char *str)
{
	ras_text = str;
	return 1;
}
boot_switch(ras, ras_text_setup);

static struct dentry *ras_debugfs_dir;
static atomic_t ras_daemon_readers = ATOMIC_INIT(0);

int ras_userspace_consumers(void) { return atomic_read(&ras_daemon_readers); }
EXPORT_SYMBOL(ras_userspace_consumers);

// Nothing to read: holding the file open is the message.
static int trace_show(struct seq_file *m, void *v) { return 0; }

static int trace_open(struct inode *inode, struct file *file)
{
	atomic_inc(&ras_daemon_readers);
	return single_open(file, trace_show, nullptr);
}

static int trace_release(struct inode *inode, struct file *file)
{
	atomic_dec(&ras_daemon_readers);
	return single_release(inode, file);
}

static const struct file_operations trace_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = trace_open,
	.release = trace_release,
};

struct dentry *ras_get_debugfs_root(void) { return ras_debugfs_dir; }

int ras_add_daemon_trace(void)
{
	struct dentry *fentry = debugfs_create_file("daemon_active", 0400, ras_debugfs_dir, nullptr, &trace_fops);
	if (IS_ERR_OR_NULL(fentry))
		return -ENODEV;
	return 0;
}

int ras_debugfs_init(void)
{
	ras_debugfs_dir = debugfs_create_dir("ras", nullptr);
	if (IS_ERR_OR_NULL(ras_debugfs_dir)) {
		ras_debugfs_dir = nullptr;
		return -ENOENT;
	}
	return ras_add_daemon_trace();
}

static int ras_init(void) { return ras_debugfs_init(); }
subsys_initcall(ras_init);
