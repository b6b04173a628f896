// The user-space fallback: when no file holds the image, a device of the
// "firmware" class is made and announced, and the request waits for an
// agent to fill its "data" file and finish through "loading".
#include "firmware.h"
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/printk.h>
#include <zelvo/umh.h>

void firmware_kill_pending(bool only_custom)
{
	mutex_lock(&firmware_lock);
	struct firmware_buf *buf, *next;
	list_for_each_entry_safe (buf, next, &firmware_pending_list, pending_list) {
		if (only_custom && buf->need_uevent)
			continue;
		firmware_buf_abort(buf);
	}
	mutex_unlock(&firmware_lock);
}

static long firmware_loading_timeout(void)
{
	int t = fw_fallback_config.loading_timeout;
	return t > 0 ? (long)t * HZ : (long)MAX_JIFFY_OFFSET;
}

// 0 when the agent finished, -ENOENT when the load was aborted, -ETIMEDOUT, or a fatal signal's error.
static int firmware_sysfs_wait(struct firmware_buf *buf, long timeout)
{
	long ret = wait_for_completion_killable_timeout(&buf->done, (unsigned long)timeout);
	if (ret != 0 && fw_state_is(buf, FWSTATE_ABORTED))
		return -ENOENT;
	if (!ret)
		return -ETIMEDOUT;
	return ret < 0 ? (int)ret : 0;
}

static int fw_load_sysfs_fallback(struct firmware_sysfs *fw_sysfs, u32 opt_flags, long timeout)
{
	struct device *f_dev = &fw_sysfs->dev;
	struct firmware_buf *buf = fw_sysfs->fw_priv;
	int retval;

	// Without a caller's buffer the agent's bytes collect in pages.
	if (!buf->data)
		buf->is_paged_buf = true;

	// Announced below, once the request is on the pending list.
	f_dev->kobj.uevent_suppress = 1;
	retval = device_add(f_dev);
	if (retval) {
		dev_err(f_dev, "%s: device_register failed\n", __func__);
		goto err_put_dev;
	}

	mutex_lock(&firmware_lock);
	if (fw_state_is(buf, FWSTATE_ABORTED)) {
		mutex_unlock(&firmware_lock);
		retval = -EINTR;
		goto out;
	}
	list_add(&buf->pending_list, &firmware_pending_list);
	mutex_unlock(&firmware_lock);

	if (opt_flags & FWREQ_UEVENT) {
		buf->need_uevent = true;
		f_dev->kobj.uevent_suppress = 0;
		kobject_uevent(&f_dev->kobj, KOBJ_ADD);
	} else {
		timeout = (long)MAX_JIFFY_OFFSET;
	}

	retval = firmware_sysfs_wait(buf, timeout);
	if (retval < 0 && retval != -ENOENT) {
		mutex_lock(&firmware_lock);
		firmware_buf_abort(buf);
		mutex_unlock(&firmware_lock);
	}

	if (fw_state_is(buf, FWSTATE_ABORTED)) {
		if (retval == -ERESTARTSYS)
			retval = -EINTR;
	} else if (buf->is_paged_buf && !buf->data) {
		retval = -ENOMEM;
	}

out:
	device_del(f_dev);
err_put_dev:
	put_device(f_dev);
	return retval;
}

int firmware_sysfs_fallback(struct firmware *fw, const char *name, struct device *device, u32 opt_flags, int ret)
{
	if (fw_fallback_config.ignore_sysfs_fallback) {
		pr_info_once("Ignoring firmware sysfs fallback due to sysctl knob\n");
		return ret;
	}
	if (opt_flags & FWREQ_NOFALLBACK_SYSFS)
		return ret;
	if (!fw_fallback_config.force_sysfs_fallback && !(opt_flags & FWREQ_USERHELPER))
		return ret;

	if (!(opt_flags & FWREQ_NO_WARN))
		dev_warn(device, "Falling back to sysfs fallback for: %s\n", name);

	long timeout = firmware_loading_timeout();
	if (opt_flags & FWREQ_NOWAIT) {
		long left = usermodehelper_read_lock_wait(timeout);
		if (left < 0)
			return (int)left;
		if (!left) {
			return -EBUSY;
		}
		timeout = left;
	} else {
		ret = usermodehelper_read_trylock();
		if (WARN_ON(ret)) {
			dev_err(device, "firmware: %s will not be loaded\n", name);
			return ret;
		}
	}

	struct firmware_sysfs *fw_sysfs = firmware_sysfs_create(fw, name, device, opt_flags);
	if (IS_ERR(fw_sysfs)) {
		ret = (int)PTR_ERR(fw_sysfs);
	} else {
		ret = fw_load_sysfs_fallback(fw_sysfs, opt_flags, timeout);
	}
	usermodehelper_read_unlock();
	return ret;
}
