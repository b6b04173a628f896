// The "container" system subsystem: devices that group others. Taking one
// offline is the device's own business; bringing it online needs nothing.
#include <zelvo/container.h>
#include <zelvo/printk.h>

static int container_online(struct device *dev) { return 0; }

static int container_offline(struct device *dev)
{
	struct container_dev *cdev = to_container_dev(dev);

	return cdev->offline ? cdev->offline(cdev) : 0;
}

const struct bus_type container_subsys_type = {
	.name = "container",
	.dev_name = "container",
	.online = container_online,
	.offline = container_offline,
};

void container_subsys_init(void)
{
	int ret = subsys_system_register(&container_subsys_type, nullptr);

	if (ret)
		pr_err("%s() failed: %d\n", "container_dev_init", ret);
}
