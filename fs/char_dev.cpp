// Character-device regions and devices. The region table records who owns
// which minors of which major (for /proc/devices and to keep ranges apart);
// the device map resolves a number to the live cdev when a character
// special file is opened.
#include <zelvo/cdev.h>
#include <zelvo/kobj_map.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/device.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "internal.h"

struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
};

static struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
// Guards the region table and serves as the device map's lock.
static DEFINE_MUTEX(chrdevs_lock);
static struct kobj_map_table *cdev_map;

static unsigned int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

void chrdev_show(struct seq_file *f, off_t offset)
{
	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[major_to_index((unsigned int)offset)]; cd; cd = cd->next)
		if (cd->major == (unsigned int)offset)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	mutex_unlock(&chrdevs_lock);
}

// A dynamic major (chrdevs_lock held): 0 when none is free.
static unsigned int find_dynamic_major(void)
{
	// For these majors the chain index is the major itself, and a chain
	// holding any region makes its major taken.
	for (unsigned int i = CHRDEV_MAJOR_HASH_SIZE - 1; i >= CHRDEV_MAJOR_DYN_END; i--)
		if (!chrdevs[i])
			return i;
	for (unsigned int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
		struct char_device_struct *cd = chrdevs[major_to_index(i)];
		while (cd && cd->major != i)
			cd = cd->next;
		if (!cd)
			return i;
	}
	return 0;
}

static struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
							   int minorct, const char *name)
{
	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
		       CHRDEV_MAJOR_MAX - 1);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}
	// A first minor past the field would wrap the limit below.
	if (baseminor > MINORMASK || (unsigned int)minorct > MINORMASK + 1 - baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single "
		       "major\n",
		       name, baseminor, baseminor + minorct - 1, 0, MINORMASK);
		return (struct char_device_struct *)ERR_PTR(-EINVAL);
	}
	struct char_device_struct *cd = (struct char_device_struct *)kzalloc(sizeof(*cd), GFP_KERNEL);
	if (!cd)
		return (struct char_device_struct *)ERR_PTR(-ENOMEM);

	int ret;
	mutex_lock(&chrdevs_lock);
	if (major == 0) {
		major = find_dynamic_major();
		if (!major) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			ret = -EBUSY;
			goto out;
		}
	}

	{
		struct char_device_struct **cp = &chrdevs[major_to_index(major)];
		for (; *cp; cp = &(*cp)->next) {
			struct char_device_struct *cur = *cp;
			if (cur->major < major)
				continue;
			if (cur->major > major)
				break;
			if (cur->baseminor + (unsigned int)cur->minorct <= baseminor)
				continue;
			if (cur->baseminor >= baseminor + (unsigned int)minorct)
				break;
			ret = -EBUSY;
			goto out;
		}
		cd->major = major;
		cd->baseminor = baseminor;
		cd->minorct = minorct;
		strscpy(cd->name, name, sizeof(cd->name));
		cd->next = *cp;
		*cp = cd;
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
out:
	mutex_unlock(&chrdevs_lock);
	kfree(cd);
	return (struct char_device_struct *)ERR_PTR(ret);
}

// Unlinks the region with exactly these bounds: the record, or null.
static struct char_device_struct *__unregister_chrdev_region(unsigned int major, unsigned int baseminor,
							     int minorct)
{
	struct char_device_struct *cd = nullptr;
	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
			cd = *cp;
			*cp = cd->next;
			break;
		}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

// The end of the piece of [n, to) that lies in n's major.
static dev_t region_piece_end(dev_t n, dev_t to)
{
	dev_t next = MKDEV(MAJOR(n) + 1, 0);
	return (next > to || next == 0) ? to : next;
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	dev_t to = from + count;
	dev_t n, next;
	for (n = from; n < to; n = next) {
		next = region_piece_end(n, to);
		struct char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n), name);
		if (IS_ERR(cd)) {
			int err = (int)PTR_ERR(cd);
			to = n;
			for (n = from; n < to; n = next) {
				next = region_piece_end(n, to);
				kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
			}
			return err;
		}
	}
	return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	dev_t to = from + count;
	for (dev_t n = from, next; n < to; n = next) {
		next = region_piece_end(n, to);
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);

	int err = -ENOMEM;
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : (int)cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	(void)name;
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, (int)count);
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

// ---- Live devices ----

// A reference that keeps the device and its driver: the owner module
// first (refused while it is going away), then the object unless it is
// already being released.
static struct kobject *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;
	if (!try_module_get(owner))
		return nullptr;
	if (!kref_get_unless_zero(&p->kobj.kref)) {
		module_put(owner);
		return nullptr;
	}
	return &p->kobj;
}

void cdev_put(struct cdev *p)
{
	if (p) {
		struct module *owner = p->owner;
		kobject_put(&p->kobj);
		module_put(owner);
	}
}

static struct kobject *exact_match(dev_t dev, int *part, void *data)
{
	(void)dev;
	(void)part;
	return &((struct cdev *)data)->kobj;
}

static int exact_lock(dev_t dev, void *data)
{
	(void)dev;
	return cdev_get((struct cdev *)data) ? 0 : -1;
}

// No live device covers the number: ask for its driver. The map looks
// again afterwards, and finds the device if the driver added one.
static struct kobject *base_probe(dev_t dev, int *part, void *data)
{
	(void)part;
	(void)data;
	if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		// Old style: one driver for the whole major.
		__request_module(true, "char-major-%d", MAJOR(dev));
	return nullptr;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
	int error;
	p->dev = dev;
	p->count = count;
	if (WARN_ON(dev == 0)) {
		error = -EBUSY;
		goto err;
	}
	error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error)
		goto err;
	kobject_get(p->kobj.parent);
	return 0;
err:
	kfree_const(p->kobj.name);
	p->kobj.name = nullptr;
	return error;
}

void cdev_set_parent(struct cdev *p, struct kobject *kobj)
{
	WARN_ON(!kobj->state_initialized);
	p->kobj.parent = kobj;
}

int cdev_device_add(struct cdev *cdev, struct device *dev)
{
	int rc = 0;
	if (dev->devt) {
		cdev_set_parent(cdev, &dev->kobj);
		rc = cdev_add(cdev, dev->devt, 1);
		if (rc)
			return rc;
	}
	rc = device_add(dev);
	if (rc && dev->devt)
		cdev_del(cdev);
	return rc;
}

void cdev_device_del(struct cdev *cdev, struct device *dev)
{
	device_del(dev);
	if (dev->devt)
		cdev_del(cdev);
}

static void cdev_unmap(dev_t dev, unsigned int count) { kobj_unmap(cdev_map, dev, count); }

void cdev_del(struct cdev *p)
{
	cdev_unmap(p->dev, p->count);
	kobject_put(&p->kobj);
}

// Unlinks every inode that an open linked to the device.
static void cdev_purge(struct cdev *cdev)
{
	while (!list_empty(&cdev->list)) {
		struct inode *inode = list_first_entry(&cdev->list, struct inode, i_device_link);
		list_del_init(&inode->i_device_link);
		inode->i_special.i_cdev = nullptr;
	}
}

static void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

static const struct kobj_type ktype_cdev_default = {
	.release = cdev_default_release,
};

static const struct kobj_type ktype_cdev_dynamic = {
	.release = cdev_dynamic_release,
};

struct cdev *cdev_alloc(void)
{
	struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

// ---- Opening a character special file ----

static int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *p = inode->i_special.i_cdev;
	struct cdev *new_dev = nullptr;
	int ret = 0;

	if (!p) {
		int idx;
		struct kobject *kobj = kobj_lookup(cdev_map, inode->i_devno, &idx);
		if (!kobj)
			return -ENXIO;
		new_dev = container_of(kobj, struct cdev, kobj);
		// The lookup may have slept: another open may have linked the
		// inode meanwhile.
		p = inode->i_special.i_cdev;
		if (!p) {
			inode->i_special.i_cdev = p = new_dev;
			list_add(&inode->i_device_link, &p->list);
			new_dev = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	cdev_put(new_dev);
	if (ret)
		return ret;

	const struct file_operations *fops = p->ops;
	if (!fops || (fops->owner && !try_module_get(fops->owner))) {
		cdev_put(p);
		return -ENXIO;
	}
	if (filp->f_op && filp->f_op->owner)
		module_put(filp->f_op->owner);
	filp->f_op = fops;

	if (fops->open) {
		ret = fops->open(inode, filp);
		if (ret) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};

void cd_forget(struct inode *inode)
{
	list_del_init(&inode->i_device_link);
	inode->i_special.i_cdev = nullptr;
	inode->i_map = &inode->i_own_map;
}

void chrdev_init(void)
{
	cdev_map = kobj_map_table_create(base_probe, &chrdevs_lock);
	BUG_ON(!cdev_map);
}
