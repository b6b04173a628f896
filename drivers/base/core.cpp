// Device-tagged kernel messages: "<driver> <device>: <text>" at the
// message's level, so that a line names the device it is about.
#include <zelvo/device.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/errno.h>

const char *dev_driver_string(const struct device *dev)
{
	const struct device_driver *drv = READ_ONCE(dev->driver);

	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	return "";
}

static void dev_printk_emit(int level, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk_emit(0, level, nullptr, fmt, args);
	va_end(args);
}

static void __dev_printk(int level, const struct device *dev, struct va_format *vaf)
{
	if (dev)
		dev_printk_emit(level, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
	else
		dev_printk_emit(level, "(NULL device *): %pV", vaf);
}

#define define_dev_printk_level(func, level)                              \
	void func(const struct device *dev, const char *fmt, ...)         \
	{                                                                 \
		struct va_format vaf;                                     \
		va_list args;                                             \
                                                                          \
		va_start(args, fmt);                                      \
		vaf.fmt = fmt;                                            \
		vaf.va = &args;                                           \
		__dev_printk(level, dev, &vaf);                           \
		va_end(args);                                             \
	}

define_dev_printk_level(_dev_emerg, LOGLEVEL_EMERG)
define_dev_printk_level(_dev_alert, LOGLEVEL_ALERT)
define_dev_printk_level(_dev_crit, LOGLEVEL_CRIT)
define_dev_printk_level(_dev_err, LOGLEVEL_ERR)
define_dev_printk_level(_dev_warn, LOGLEVEL_WARNING)
define_dev_printk_level(_dev_notice, LOGLEVEL_NOTICE)
define_dev_printk_level(_dev_info, LOGLEVEL_INFO)

// Until sysfs exists a device has no directory to put the file in: the
// attribute is checked, and the file appears once devices are in sysfs.
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return 0;
	WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
	     attr->attr.name);
	WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
	     attr->attr.name);
	return 0;
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	(void)dev;
	(void)attr;
}

// The device-link switches, kept for the device-link code.
const char *fw_devlink_text;
bool fw_devlink_strict;
const char *fw_devlink_sync_state_text;

static int fw_devlink_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	fw_devlink_text = arg;
	return 0;
}
boot_switch(fw_devlink, fw_devlink_setup);

static int fw_devlink_strict_setup(char *arg) { return arg ? kstrtobool(arg, &fw_devlink_strict) : -EINVAL; }
boot_switch(fw_devlink_strict, fw_devlink_strict_setup);

static int fw_devlink_sync_state_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	fw_devlink_sync_state_text = arg;
	return 0;
}
boot_switch(fw_devlink_sync_state, fw_devlink_sync_state_setup);

// Devices are not kept on a list yet (the device model registers none):
// there is nothing to shut down until it does.
void device_shutdown(void) {}
