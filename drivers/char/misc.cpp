// Character major 10: drivers that need a single node share it, each with
// its own minor, and an open of any of its nodes reaches the owner's
// operations (asking for a driver module when no one has the minor).
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/fs.h>
#include <zelvo/cdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/mutex.h>
#include <zelvo/idr.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/miscdevice.h>

// Lets many small drivers share one character major, each owning a minor. A driver registers a
// descriptor, which gets a minor, a device node and a place on a list; opening a node searches
// that list by minor and switches the file to the driver's operations. One mutex guards the list
// and the minor bookkeeping during lookup, registration and removal, and the proc listing walks
// the list under it too.
static LIST_HEAD(misc_dev_list);
static DEFINE_MUTEX(misc_dev_mutex);

// Dynamic minors 0..127 are kept as id 127 - minor, so they are handed out
// from 127 down; minors above 255 are kept as themselves.
static DEFINE_IDA(misc_minor_ids);
#define MISC_DYNAMIC_MAX 127
#define MISC_MINOR_MAX 0xFFFFF

static int misc_minor_claim(int minor)
{
	int ret;

	// The lowest free id is taken, so id 0 gives minor 127 first and id 1 gives 126 next. When all
	// 128 are gone, minors from 256 up are used.
	if (minor == MISC_DYNAMIC_MINOR) {
		ret = ida_alloc_range(&misc_minor_ids, 0, MISC_DYNAMIC_MAX, GFP_KERNEL);
		if (ret >= 0)
			return MISC_DYNAMIC_MAX - ret;
		return ida_alloc_range(&misc_minor_ids, MISC_DYNAMIC_MINOR + 1, MISC_MINOR_MAX, GFP_KERNEL);
	}
	if (minor <= MISC_DYNAMIC_MAX) {
		// A range of one id claims exactly this minor or fails: minor 10 asks for id 117.
		ret = ida_alloc_range(&misc_minor_ids, MISC_DYNAMIC_MAX - minor, MISC_DYNAMIC_MAX - minor, GFP_KERNEL);
		return ret < 0 ? ret : minor;
	}
	if (minor > MISC_DYNAMIC_MINOR) {
		ret = ida_alloc_range(&misc_minor_ids, minor, minor, GFP_KERNEL);
		return ret < 0 ? ret : minor;
	}
	// Fixed minors between the two ranges have no id. For them, the misc_find call in
	// misc_register is what catches a duplicate.
	return minor;
}

static void misc_minor_release(int minor)
{
	// Mirrors the mapping in misc_minor_claim; a minor from the gap was never in the allocator, so
	// nothing is freed.
	if (minor >= 0 && minor <= MISC_DYNAMIC_MAX)
		ida_free(&misc_minor_ids, MISC_DYNAMIC_MAX - minor);
	else if (minor > MISC_DYNAMIC_MINOR)
		ida_free(&misc_minor_ids, minor);
}

static char *misc_node_name(const struct device *dev, umode_t *mode)
{
	struct miscdevice *c = (struct miscdevice *)dev_get_drvdata(dev);

	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

struct device_class misc_class = {
	.name = "misc",
	.devnode = misc_node_name,
};

// Needs misc_dev_mutex held, since the result points into the live list.
static struct miscdevice *misc_find(int minor)
{
	struct miscdevice *c;

	list_for_each_entry(c, &misc_dev_list, list)
		if (c->minor == minor)
			return c;
	return nullptr;
}

// The driver's operations with a reference on their module, or null.
static const struct file_operations *misc_find_fops(int minor, struct miscdevice **found)
{
	struct miscdevice *c = misc_find(minor);

	// A module on its way out refuses the reference and then counts as not found.
	if (!c || !c->fops || (c->fops->owner && !try_module_get(c->fops->owner)))
		return nullptr;
	*found = c;
	return c->fops;
}

int misc_dev_open(struct inode *inode, struct file *file)
{
	int minor = (int)MINOR(inode->i_devno);
	struct miscdevice *c = nullptr;
	const struct file_operations *new_fops;
	int err = 0;

	mutex_lock(&misc_dev_mutex);
	new_fops = misc_find_fops(minor, &c);
	if (!new_fops) {
		// Dropped while the module loads, because a loading driver calls misc_register, which
		// takes this mutex. The list may have changed by then, so the lookup runs again.
		mutex_unlock(&misc_dev_mutex);
		__request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_dev_mutex);
		new_fops = misc_find_fops(minor, &c);
		if (!new_fops) {
			err = -ENODEV;
			goto out;
		}
	}
	file->private_data = c;
	// The file gives up its reference on the operations it arrived with; misc_find_fops has
	// already taken one for the new owner.
	if (file->f_op && file->f_op->owner)
		module_put(file->f_op->owner);
	file->f_op = new_fops;
	// Runs with the mutex held, so a driver's open must not register or remove a misc device: it
	// would deadlock.
	if (new_fops->open)
		err = new_fops->open(inode, file);
out:
	mutex_unlock(&misc_dev_mutex);
	return err;
}

int misc_register(struct miscdevice *misc)
{
	// Remembered because misc->minor is overwritten with the assigned number, and a failed
	// registration has to put the dynamic request back.
	bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	dev_t dev;
	int err = 0;

	INIT_LIST_HEAD(&misc->list);
	mutex_lock(&misc_dev_mutex);
	if (dynamic) {
		int minor = misc_minor_claim(MISC_DYNAMIC_MINOR);

		if (minor < 0) {
			err = -EBUSY;
			goto out;
		}
		misc->minor = minor;
	} else {
		if (misc_find(misc->minor) || misc_minor_claim(misc->minor) < 0) {
			err = -EBUSY;
			goto out;
		}
	}

	dev = MKDEV(MISC_MAJOR, misc->minor);
	misc->this_device = device_create_with_groups(&misc_class, misc->parent, dev, misc, misc->groups, "%s",
						      misc->name);
	if (IS_ERR(misc->this_device)) {
		err = (int)PTR_ERR(misc->this_device);
		misc_minor_release(misc->minor);
		if (dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		goto out;
	}
	// Linked last, so a failure above leaves nothing to unlink and the list head stays empty.
	list_add(&misc->list, &misc_dev_list);
out:
	mutex_unlock(&misc_dev_mutex);
	return err;
}

void misc_deregister(struct miscdevice *misc)
{
	// Catches a descriptor whose registration failed: its list head was initialised but never
	// linked.
	if (WARN_ON(list_empty(&misc->list)))
		return;
	mutex_lock(&misc_dev_mutex);
	list_del(&misc->list);
	device_destroy(&misc_class, MKDEV(MISC_MAJOR, misc->minor));
	misc_minor_release(misc->minor);
	mutex_unlock(&misc_dev_mutex);
}

static void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Released in misc_seq_stop, which seq_file calls even when this returns null, so the list
	// holds still for a whole batch of output.
	mutex_lock(&misc_dev_mutex);
	return seq_list_start(&misc_dev_list, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &misc_dev_list, pos); }

static void misc_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&misc_dev_mutex); }

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);

	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

static const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

static const struct file_operations misc_fops = {
	.llseek = noop_llseek,
	.open = misc_dev_open,
};

int misc_dev_init(void)
{
	// A missing proc entry is tolerated; the pointer is checked only when undoing.
	struct proc_dir_entry *misc_proc_file = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
	int err = class_register(&misc_class);

	if (err)
		goto fail_remove;
	err = __register_chrdev(MISC_MAJOR, 0, MINORMASK + 1, "misc", &misc_fops);
	if (err < 0) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_unregister(&misc_class);
		goto fail_remove;
	}
	return 0;
fail_remove:
	if (misc_proc_file)
		proc_remove(misc_proc_file);
	return err;
}
subsys_initcall(misc_dev_init);
