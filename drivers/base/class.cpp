// Device classes and their interfaces: an interface's add callback runs for
// every device of the class, those registered before it and those after.
#include <zelvo/device.h>
#include <zelvo/mutex.h>
#include <zelvo/errno.h>

static DEFINE_MUTEX(class_mutex);

static bool class_ready(const struct device_class *cls) { return cls->devices.next && cls->interfaces.next; }

int class_interface_register(struct class_interface *intf)
{
	if (!intf || !intf->dev_class)
		return -ENODEV;
	struct device_class *cls = intf->dev_class;
	if (!class_ready(cls))
		return -EINVAL;
	mutex_lock(&class_mutex);
	list_add_tail(&intf->node, &cls->interfaces);
	if (intf->add_dev) {
		struct device *dev;
		list_for_each_entry(dev, &cls->devices, class_node)
			intf->add_dev(dev);
	}
	mutex_unlock(&class_mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *intf)
{
	if (!intf || !intf->dev_class || !class_ready(intf->dev_class))
		return;
	struct device_class *cls = intf->dev_class;
	mutex_lock(&class_mutex);
	list_del_init(&intf->node);
	if (intf->remove_dev) {
		struct device *dev;
		list_for_each_entry(dev, &cls->devices, class_node)
			intf->remove_dev(dev);
	}
	mutex_unlock(&class_mutex);
}

void class_device_add(struct device_class *cls, struct device *dev)
{
	mutex_lock(&class_mutex);
	list_add_tail(&dev->class_node, &cls->devices);
	struct class_interface *intf;
	list_for_each_entry(intf, &cls->interfaces, node) {
		if (intf->add_dev)
			intf->add_dev(dev);
	}
	mutex_unlock(&class_mutex);
}

void class_device_del(struct device_class *cls, struct device *dev)
{
	mutex_lock(&class_mutex);
	struct class_interface *intf;
	list_for_each_entry(intf, &cls->interfaces, node) {
		if (intf->remove_dev)
			intf->remove_dev(dev);
	}
	list_del_init(&dev->class_node);
	mutex_unlock(&class_mutex);
}
