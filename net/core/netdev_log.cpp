// Log messages about a network device: the parent's driver and name when
// the device has a parent, its printable name and its registration state.
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

const char *netdev_print_name(const struct net_device *dev)
{
	// A name still holding its pattern is not yet a name.
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}

const char *netdev_reg_state_suffix(const struct net_device *dev)
{
	switch (dev->reg_state) {
	case REG_UNINITIALIZED:
		return " (uninitialized)";
	case REG_REGISTERED:
		return "";
	case REG_UNREGISTERING:
		return " (unregistering)";
	case REG_UNREGISTERED:
		return " (unregistered)";
	case REG_RELEASED:
		return " (released)";
	case REG_DUMMY:
		return " (dummy)";
	}
	WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
	return " (unknown)";
}

static void netdev_printk_common(const char *level, const struct net_device *dev, struct va_format *vaf)
{
	if (!dev) {
		printk("%s(NULL net_device): %pV", level, vaf);
		return;
	}
	const struct device *parent = dev->dev.parent;
	if (parent) {
		dev_printk_emit(level[1] - '0', parent, "%s %s %s%s: %pV", dev_driver_string(parent), dev_name(parent),
				netdev_print_name(dev), netdev_reg_state_suffix(dev), vaf);
		return;
	}
	printk("%s%s%s: %pV", level, netdev_print_name(dev), netdev_reg_state_suffix(dev), vaf);
}

void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, format);
	vaf.fmt = format;
	vaf.va = &args;
	netdev_printk_common(level, dev, &vaf);
	va_end(args);
}

#define define_netdev_printk_level(func, level)                              \
	void func(const struct net_device *dev, const char *format, ...)     \
	{                                                                    \
		struct va_format vaf;                                        \
		va_list args;                                                \
                                                                             \
		va_start(args, format);                                      \
		vaf.fmt = format;                                            \
		vaf.va = &args;                                              \
		netdev_printk_common(level, dev, &vaf);                      \
		va_end(args);                                                \
	}

define_netdev_printk_level(netdev_emerg, KERN_EMERG);
define_netdev_printk_level(netdev_alert, KERN_ALERT);
define_netdev_printk_level(netdev_crit, KERN_CRIT);
define_netdev_printk_level(netdev_err, KERN_ERR);
define_netdev_printk_level(netdev_warn, KERN_WARNING);
define_netdev_printk_level(netdev_notice, KERN_NOTICE);
define_netdev_printk_level(netdev_info, KERN_INFO);
