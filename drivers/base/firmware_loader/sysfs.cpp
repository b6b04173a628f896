// The "firmware" class: the time-out file, and the "loading" and "data"
// files through which a user-space agent hands over an image.
#include "firmware.h"
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/parse_integer.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

static inline struct firmware_sysfs *to_firmware_sysfs(struct device *dev)
{
	return container_of(dev, struct firmware_sysfs, dev);
}

// ---- /sys/class/firmware/timeout ----

static ssize_t timeout_show(const struct device_class *cls, const struct class_attr *attr, char *buf)
{
	(void)cls;
	(void)attr;
	return sysfs_emit(buf, "%d\n", fw_fallback_config.loading_timeout);
}

// A negative value, like text that is not a number, means no limit (0).
static ssize_t timeout_store(const struct device_class *cls, const struct class_attr *attr, const char *buf,
			     size_t count)
{
	(void)cls;
	(void)attr;
	long tmp = simple_strtol(buf, nullptr, 10);
	fw_fallback_config.loading_timeout = tmp < 0 ? 0 : (int)tmp;
	return (ssize_t)count;
}

static struct class_attr class_attr_timeout = {{"timeout", 0644}, timeout_show, timeout_store};
static struct attribute *firmware_class_attrs[] = {&class_attr_timeout.attr, nullptr};
static const struct attribute_group firmware_class_group = {.attrs = firmware_class_attrs};
static const struct attribute_group *firmware_class_groups[] = {&firmware_class_group, nullptr};

static int firmware_uevent_fill(struct firmware_sysfs *fw_sysfs, struct kobj_uevent_env *env)
{
	if (add_uevent_var(env, "FIRMWARE=%s", fw_sysfs->fw_priv->fw_name))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", fw_fallback_config.loading_timeout))
		return -ENOMEM;
	if (add_uevent_var(env, "ASYNC=%d", fw_sysfs->nowait))
		return -ENOMEM;
	return 0;
}

static int firmware_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	struct firmware_sysfs *fw_sysfs = to_firmware_sysfs((struct device *)dev);
	int err = 0;

	mutex_lock(&firmware_lock);
	if (fw_sysfs->fw_priv)
		err = firmware_uevent_fill(fw_sysfs, env);
	mutex_unlock(&firmware_lock);
	return err;
}

static void firmware_dev_release(struct device *dev)
{
	kfree(to_firmware_sysfs(dev));
}

struct device_class firmware_class = {
	.name = "firmware",
	.class_groups = firmware_class_groups,
	.dev_uevent = firmware_uevent,
	.dev_release = firmware_dev_release,
};

int firmware_class_register(void) { return class_register(&firmware_class); }

// ---- The fallback device's files ----

static ssize_t loading_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	struct firmware_sysfs *fw_sysfs = to_firmware_sysfs(dev);
	int loading = 0;

	mutex_lock(&firmware_lock);
	if (fw_sysfs->fw_priv)
		loading = fw_state_is(fw_sysfs->fw_priv, FWSTATE_LOADING);
	mutex_unlock(&firmware_lock);
	return sysfs_emit(buf, "%d\n", loading);
}

// "1" starts (or restarts) a load, "0" ends it, "-1" gives up; anything else is refused and gives up.
static ssize_t firmware_loading_store(struct device *dev, struct device_attribute *attr, const char *buf,
				      size_t count)
{
	(void)attr;
	struct firmware_sysfs *fw_sysfs = to_firmware_sysfs(dev);
	int loading = (int)simple_strtol(buf, nullptr, 10);
	ssize_t written = (ssize_t)count;

	mutex_lock(&firmware_lock);
	struct firmware_buf *fw_priv = fw_sysfs->fw_priv;
	if (!fw_priv || fw_state_is(fw_priv, FWSTATE_DONE) || fw_state_is(fw_priv, FWSTATE_ABORTED))
		goto out;

	switch (loading) {
	case 1:
		// A load started again discards what came before.
		firmware_free_pages(fw_priv);
		WRITE_ONCE(fw_priv->state, FWSTATE_LOADING);
		break;
	case 0:
		if (fw_state_is(fw_priv, FWSTATE_LOADING)) {
			int rc = firmware_map_pages(fw_priv);
			if (rc) {
				dev_err(dev, "%s: map pages failed\n", __func__);
				firmware_buf_abort(fw_priv);
				written = rc;
			} else {
				firmware_buf_finish(fw_priv, FWSTATE_DONE);
			}
			break;
		}
		fallthrough;
	default:
		dev_err(dev, "%s: unexpected value (%d)\n", __func__, loading);
		fallthrough;
	case -1:
		firmware_buf_abort(fw_priv);
		break;
	}
out:
	mutex_unlock(&firmware_lock);
	return written;
}

static struct device_attribute dev_attr_loading = {{"loading", 0644}, loading_show, firmware_loading_store};

// Copies between buffer and the record's image, page by page when it is paged.
static void firmware_rw(struct firmware_buf *fw_priv, char *buffer, loff_t offset, size_t count, bool read)
{
	if (!fw_priv->is_paged_buf) {
		if (read)
			memcpy(buffer, (char *)fw_priv->data + offset, count);
		else
			memcpy((char *)fw_priv->data + offset, buffer, count);
		return;
	}
	while (count) {
		int page_nr = (int)(offset >> PAGE_SHIFT);
		size_t page_ofs = (size_t)(offset & (PAGE_SIZE - 1));
		size_t n = min_t(size_t, PAGE_SIZE - page_ofs, count);
		char *page_data = (char *)page_address(fw_priv->pages[page_nr]);

		if (read)
			memcpy(buffer, page_data + page_ofs, n);
		else
			memcpy(page_data + page_ofs, buffer, n);
		buffer += n;
		offset += (loff_t)n;
		count -= n;
	}
}

static ssize_t firmware_data_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
				  char *buffer, loff_t offset, size_t count)
{
	(void)filp;
	(void)bin_attr;
	struct firmware_sysfs *fw_sysfs = to_firmware_sysfs(kobj_to_dev(kobj));
	ssize_t ret;

	mutex_lock(&firmware_lock);
	struct firmware_buf *fw_priv = fw_sysfs->fw_priv;
	if (!fw_priv || fw_state_is(fw_priv, FWSTATE_DONE)) {
		ret = -ENODEV;
		goto out;
	}
	if (offset > (loff_t)fw_priv->size) {
		ret = 0;
		goto out;
	}
	if (count > fw_priv->size - (size_t)offset)
		count = fw_priv->size - (size_t)offset;
	firmware_rw(fw_priv, buffer, offset, count, true);
	ret = (ssize_t)count;
out:
	mutex_unlock(&firmware_lock);
	return ret;
}

static ssize_t firmware_data_write(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
				   char *buffer, loff_t offset, size_t count)
{
	(void)filp;
	(void)bin_attr;
	struct firmware_sysfs *fw_sysfs = to_firmware_sysfs(kobj_to_dev(kobj));
	ssize_t ret;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (offset < 0)
		return -EINVAL;

	mutex_lock(&firmware_lock);
	struct firmware_buf *fw_priv = fw_sysfs->fw_priv;
	if (!fw_priv || fw_state_is(fw_priv, FWSTATE_DONE)) {
		ret = -ENODEV;
		goto out;
	}
	if (!fw_priv->is_paged_buf) {
		// The caller's buffer is all the room there is.
		if ((u64)offset + count > fw_priv->allocated_size) {
			ret = -ENOMEM;
			goto out;
		}
	} else {
		u64 end = (u64)offset + count;
		u64 pages = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (pages > 0x7fffffffULL || firmware_grow_pages(fw_priv, (int)pages)) {
			firmware_buf_abort(fw_priv);
			ret = -ENOMEM;
			goto out;
		}
	}
	firmware_rw(fw_priv, buffer, offset, count, false);
	fw_priv->size = max_t(size_t, fw_priv->size, (size_t)offset + count);
	ret = (ssize_t)count;
out:
	mutex_unlock(&firmware_lock);
	return ret;
}

static struct bin_attribute firmware_attr_data = {
	.attr = {"data", 0644},
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = firmware_data_read,
	.write = firmware_data_write,
	.mmap = nullptr,
};

static struct attribute *firmware_dev_attrs[] = {&dev_attr_loading.attr, nullptr};
static struct bin_attribute *firmware_dev_bin_attrs[] = {&firmware_attr_data, nullptr};
static const struct attribute_group firmware_dev_attr_group = {
	.attrs = firmware_dev_attrs,
	.bin_attrs = firmware_dev_bin_attrs,
};
static const struct attribute_group *firmware_dev_attr_groups[] = {&firmware_dev_attr_group, nullptr};

struct firmware_sysfs *firmware_sysfs_create(struct firmware *fw, const char *name, struct device *device,
					     u32 opt_flags)
{
	struct firmware_sysfs *fw_sysfs = (struct firmware_sysfs *)kzalloc(sizeof(*fw_sysfs), GFP_KERNEL);
	if (!fw_sysfs)
		return (struct firmware_sysfs *)ERR_PTR(-ENOMEM);
	fw_sysfs->nowait = !!(opt_flags & FWREQ_NOWAIT);
	fw_sysfs->fw = fw;
	struct device *f_dev = &fw_sysfs->dev;
	device_initialize(f_dev);
	dev_set_name(f_dev, "%s", name);
	f_dev->parent = device;
	f_dev->dev_class = &firmware_class;
	f_dev->groups = firmware_dev_attr_groups;
	fw_sysfs->fw_priv = fw->priv;
	return fw_sysfs;
}
