// The I2C bus of the device model: adapters get their bus numbers and
// devices "i2c-N", clients are created from the device tree, from platform
// code's static list, from user space through "new_device" and by the
// drivers' class-based detection, and drivers bind to clients by
// compatible or by name. Host Notify events become interrupts of a
// per-adapter domain.
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/debugfs.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/i2c.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/ioport.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/kobject.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/of_irq.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#define I2C_MODALIAS_PREFIX "i2c:"
// Host Notify interrupts: one per 7-bit address below the reserved top block.
#define I2C_HOST_NOTIFY_IRQS 120
// A depth from which nested adapters outgrow what lock validation can tell
// apart.
#define I2C_ADAPTER_DEPTH_WARN 8

DEFINE_MUTEX(i2c_core_lock);
static DEFINE_IDR(i2c_adapter_ids);

// Platform code's static clients, read by adapter registration.
struct i2c_board_entry {
	struct list_head list;
	int busnum;
	struct i2c_board_info info;
};
static LIST_HEAD(i2c_board_list);
static DECLARE_RWSEM(i2c_board_lock);
static int first_dynamic_bus_num;

static bool i2c_core_registered;
static struct dentry *i2c_debugfs_root;

/* ---- locking ---- */

static void i2c_default_lock_bus(struct i2c_adapter *adap, unsigned int flags) { rt_mutex_lock(&adap->bus_lock); }

static int i2c_default_trylock_bus(struct i2c_adapter *adap, unsigned int flags)
{
	return rt_mutex_trylock(&adap->bus_lock);
}

static void i2c_default_unlock_bus(struct i2c_adapter *adap, unsigned int flags) { rt_mutex_unlock(&adap->bus_lock); }

static const struct i2c_lock_operations i2c_default_lock_ops = {
	.lock_bus = i2c_default_lock_bus,
	.trylock_bus = i2c_default_trylock_bus,
	.unlock_bus = i2c_default_unlock_bus,
};

/* ---- lookups ---- */

struct i2c_adapter *i2c_verify_adapter(struct device *dev)
{
	return dev && dev->type == &i2c_adapter_type ? i2c_dev_to_adapter(dev) : nullptr;
}

struct i2c_client *i2c_verify_client(struct device *dev)
{
	return dev && dev->type == &i2c_client_type ? i2c_dev_to_client(dev) : nullptr;
}

// The adapter this one is a segment of, or null.
static struct i2c_adapter *i2c_parent_adapter(const struct i2c_adapter *adap)
{
	return i2c_verify_adapter(adap->dev.parent);
}

unsigned int i2c_adapter_depth(struct i2c_adapter *adap)
{
	unsigned int depth = 0;

	while ((adap = i2c_parent_adapter(adap)))
		depth++;
	WARN_ONCE(depth >= I2C_ADAPTER_DEPTH_WARN, "adapter depth exceeds lockdep subclass limit\n");
	return depth;
}

int i2c_for_each_dev(void *data, int (*fn)(struct device *dev, void *data))
{
	int res;

	mutex_lock(&i2c_core_lock);
	res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
	mutex_unlock(&i2c_core_lock);
	return res;
}

struct i2c_adapter *i2c_get_adapter(int nr)
{
	struct i2c_adapter *adap;

	mutex_lock(&i2c_core_lock);
	adap = nr < 0 ? nullptr : (struct i2c_adapter *)idr_find(&i2c_adapter_ids, (unsigned long)nr);
	if (adap) {
		if (try_module_get(adap->owner))
			get_device(&adap->dev);
		else
			adap = nullptr;
	}
	mutex_unlock(&i2c_core_lock);
	return adap;
}

void i2c_put_adapter(struct i2c_adapter *adap)
{
	if (!adap)
		return;
	module_put(adap->owner);
	put_device(&adap->dev);
}

static int i2c_dev_or_parent_fwnode_match(struct device *dev, const void *data)
{
	if (device_match_fwnode(dev, data))
		return 1;
	return dev->parent && device_match_fwnode(dev->parent, data);
}

struct i2c_adapter *i2c_find_adapter_by_fwnode(struct fwnode_handle *fwnode)
{
	struct i2c_adapter *adap;
	struct device *dev;

	if (!fwnode)
		return nullptr;
	dev = bus_find_device(&i2c_bus_type, nullptr, fwnode, i2c_dev_or_parent_fwnode_match);
	if (!dev)
		return nullptr;
	adap = i2c_verify_adapter(dev);
	if (!adap)
		put_device(dev);
	return adap;
}

struct i2c_adapter *i2c_get_adapter_by_fwnode(struct fwnode_handle *fwnode)
{
	struct i2c_adapter *adap = i2c_find_adapter_by_fwnode(fwnode);

	if (!adap)
		return nullptr;
	if (!try_module_get(adap->owner)) {
		put_device(&adap->dev);
		return nullptr;
	}
	return adap;
}

struct i2c_client *i2c_find_device_by_fwnode(struct fwnode_handle *fwnode)
{
	struct i2c_client *client;
	struct device *dev;

	if (!fwnode)
		return nullptr;
	dev = bus_find_device(&i2c_bus_type, nullptr, fwnode, device_match_fwnode);
	if (!dev)
		return nullptr;
	client = i2c_verify_client(dev);
	if (!client)
		put_device(dev);
	return client;
}

const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id, const struct i2c_client *client)
{
	if (!id || !client)
		return nullptr;
	for (; id->name[0]; id++)
		if (!strcmp(client->name, id->name))
			return id;
	return nullptr;
}

const struct i2c_device_id *i2c_client_get_device_id(const struct i2c_client *client)
{
	const struct i2c_driver *driver = i2c_drv_to_driver(client->dev.driver);

	return driver ? i2c_match_id(driver->id_table, client) : nullptr;
}

const void *i2c_get_match_data(const struct i2c_client *client)
{
	const struct i2c_device_id *id;
	const void *data;

	data = device_get_match_data(&client->dev);
	if (data)
		return data;
	id = i2c_client_get_device_id(client);
	return id ? (const void *)(unsigned long)id->driver_data : nullptr;
}

struct i2c_command_arg {
	unsigned int cmd;
	void *arg;
};

static int i2c_client_command(struct device *dev, void *data)
{
	struct i2c_client *client = i2c_verify_client(dev);
	struct i2c_command_arg *c = (struct i2c_command_arg *)data;
	struct i2c_driver *driver;

	if (!client || !client->dev.driver)
		return 0;
	driver = i2c_drv_to_driver(client->dev.driver);
	if (driver->command)
		driver->command(client, c->cmd, c->arg);
	return 0;
}

void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg)
{
	struct i2c_command_arg c = {cmd, arg};

	device_for_each_child(&adap->dev, &c, i2c_client_command);
}

/* ---- Host Notify ---- */

static int i2c_host_notify_map(struct irq_domain *d, unsigned int virq, unsigned long hw)
{
	irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
	return 0;
}

static const struct irq_domain_ops i2c_host_notify_ops = {
	.match = nullptr,
	.select = nullptr,
	.map = i2c_host_notify_map,
	.unmap = nullptr,
	.xlate = nullptr,
};

static int i2c_host_notify_domain_create(struct i2c_adapter *adap)
{
	struct fwnode_handle *fwnode = adap->dev.parent ? __dev_fwnode(adap->dev.parent) : nullptr;
	struct irq_domain *domain;

	if (!(i2c_adapter_caps(adap) & I2C_CAP_SMBUS_HOST_NOTIFY))
		return 0;
	domain = irq_domain_create_linear(fwnode, I2C_HOST_NOTIFY_IRQS, &i2c_host_notify_ops, adap);
	if (!domain)
		return -ENOMEM;
	adap->host_notify_domain = domain;
	return 0;
}

static void i2c_host_notify_domain_remove(struct i2c_adapter *adap)
{
	struct irq_domain *domain = adap->host_notify_domain;

	if (!domain)
		return;
	for (unsigned long hw = 0; hw < I2C_HOST_NOTIFY_IRQS; hw++)
		irq_dispose_mapping(irq_find_mapping(domain, hw));
	irq_domain_remove(domain);
	adap->host_notify_domain = nullptr;
}

// The client's Host Notify interrupt: -ENXIO without a domain, -EINVAL for a
// ten-bit client.
static int i2c_client_host_notify_irq(struct i2c_client *client)
{
	struct i2c_adapter *adap = client->adapter;
	unsigned int irq;

	if (!adap->host_notify_domain)
		return -ENXIO;
	if (client->flags & I2C_CLIENT_TEN_BIT)
		return -EINVAL;
	irq = irq_create_mapping(adap->host_notify_domain, client->addr);
	return irq > 0 ? (int)irq : -ENXIO;
}

int i2c_handle_smbus_host_notify(struct i2c_adapter *adap, unsigned short addr)
{
	unsigned int irq;

	if (!adap)
		return -EINVAL;
	irq = adap->host_notify_domain ? irq_find_mapping(adap->host_notify_domain, addr) : 0;
	if (!irq)
		return -ENXIO;
	generic_handle_irq_safe(irq);
	return 0;
}

/* ---- the bus ---- */

static int i2c_device_match(struct device *dev, const struct device_driver *drv)
{
	struct i2c_client *client = i2c_verify_client(dev);

	if (!client)
		return 0;
	if (i2c_of_match_device(drv->of_match_table, client))
		return 1;
	return i2c_match_id(i2c_drv_to_driver(drv)->id_table, client) != nullptr;
}

static int i2c_device_probe(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	struct i2c_driver *driver;
	int status;

	if (!client)
		return 0;
	client->irq = client->init_irq;
	if (!client->irq) {
		int irq = -ENOENT;

		if (client->flags & I2C_CLIENT_RAISES_NOTIFY) {
			irq = i2c_client_host_notify_irq(client);
		} else if (dev->of_node) {
			irq = of_irq_get_byname(dev->of_node, "irq");
			if (irq == -EINVAL || irq == -ENODATA)
				irq = of_irq_get(dev->of_node, 0);
		}
		if (irq == -EPROBE_DEFER)
			return irq;
		client->irq = irq < 0 ? 0 : irq;
	}

	driver = i2c_drv_to_driver(dev->driver);
	if (!driver->id_table && !i2c_of_match_device(dev->driver->of_match_table, client))
		return -ENODEV;

	if (client->flags & I2C_CLIENT_WAKES) {
		// Only a missing provider matters here: it defers the probe.
		if (dev->of_node && of_irq_get_byname(dev->of_node, "wakeup") == -EPROBE_DEFER)
			return -EPROBE_DEFER;
		device_init_wakeup(dev, true);
	}

	client->devres_group_id = devres_open_group(dev, nullptr, GFP_KERNEL);
	if (!client->devres_group_id) {
		status = -ENOMEM;
		goto err_wakeup;
	}
	status = driver->probe ? driver->probe(client) : -EINVAL;
	if (status)
		goto err_release;
	return 0;

err_release:
	devres_release_group(dev, client->devres_group_id);
err_wakeup:
	device_init_wakeup(dev, false);
	return status;
}

static void i2c_device_remove(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	struct i2c_driver *driver;

	if (!client || !dev->driver)
		return;
	driver = i2c_drv_to_driver(dev->driver);
	if (driver->remove)
		driver->remove(client);
	devres_release_group(dev, client->devres_group_id);
	device_init_wakeup(dev, false);
	client->irq = 0;
}

static void i2c_device_shutdown(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	struct i2c_driver *driver;

	if (!client || !dev->driver)
		return;
	driver = i2c_drv_to_driver(dev->driver);
	if (driver->shutdown)
		driver->shutdown(client);
	else if (client->irq > 0)
		disable_irq((unsigned int)client->irq);
}

const struct bus_type i2c_bus_type = {
	.name = "i2c",
	.match = i2c_device_match,
	.probe = i2c_device_probe,
	.remove = i2c_device_remove,
	.shutdown = i2c_device_shutdown,
};

/* ---- sysfs ---- */

static ssize_t name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct i2c_client *client = i2c_verify_client(dev);

	return sysfs_emit(buf, "%s\n", client ? client->name : i2c_dev_to_adapter(dev)->name);
}

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE);

	if (len != -ENODEV)
		return len;
	return sysfs_emit(buf, "%s%s\n", I2C_MODALIAS_PREFIX, i2c_dev_to_client(dev)->name);
}

// A number in any C base and one optional newline, as "new_device" and
// "delete_device" take it; -EINVAL after logging what was wrong.
static int i2c_parse_sysfs_addr(struct device *dev, const char *file, const char *text, u16 *addr)
{
	unsigned short value = 0;
	char end = 0;
	int res;

	res = sscanf(text, "%hi%c", &value, &end);
	if (res < 1) {
		dev_err(dev, "%s: Can't parse I2C address\n", file);
		return -EINVAL;
	}
	if (res > 1 && end != '\n') {
		dev_err(dev, "%s: Extra parameters\n", file);
		return -EINVAL;
	}
	*addr = value;
	return 0;
}

static ssize_t new_device_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct i2c_adapter *adap = i2c_dev_to_adapter(dev);
	struct i2c_board_info info = {};
	struct i2c_client *client;
	const char *blank;
	int res;

	blank = strchr(buf, ' ');
	if (!blank) {
		dev_err(dev, "%s: Missing parameters\n", "new_device");
		return -EINVAL;
	}
	if (blank - buf > I2C_NAME_SIZE - 1) {
		dev_err(dev, "%s: Invalid device name\n", "new_device");
		return -EINVAL;
	}
	memcpy(info.type, buf, (size_t)(blank - buf));
	res = i2c_parse_sysfs_addr(dev, "new_device", blank + 1, &info.addr);
	if (res)
		return res;
	if ((info.addr & 0xa000) == 0xa000) {
		info.addr &= (u16)~0xa000;
		info.flags |= I2C_CLIENT_TEN_BIT;
	}
	if (info.addr & 0x1000) {
		info.addr &= (u16)~0x1000;
		info.flags |= I2C_CLIENT_OWN_TARGET;
	}

	client = i2c_new_client_device(adap, &info);
	if (IS_ERR(client))
		return PTR_ERR(client);
	mutex_lock(&adap->userspace_clients_lock);
	list_add_tail(&client->detected, &adap->userspace_clients);
	mutex_unlock(&adap->userspace_clients_lock);
	dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
	return (ssize_t)count;
}

static ssize_t delete_device_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct i2c_adapter *adap = i2c_dev_to_adapter(dev);
	struct i2c_client *client, *next;
	ssize_t res;
	u16 addr;

	res = i2c_parse_sysfs_addr(dev, "delete_device", buf, &addr);
	if (res)
		return res;
	res = -ENOENT;
	mutex_lock(&adap->userspace_clients_lock);
	list_for_each_entry_safe (client, next, &adap->userspace_clients, detected) {
		if (i2c_encoded_addr(client) != addr)
			continue;
		dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
		list_del(&client->detected);
		i2c_unregister_device(client);
		res = (ssize_t)count;
		break;
	}
	mutex_unlock(&adap->userspace_clients_lock);
	if (res < 0)
		dev_err(dev, "%s: Can't find device in list\n", "delete_device");
	return res;
}

static struct device_attribute dev_attr_name = __ATTR_RO(name);
static struct device_attribute dev_attr_modalias = __ATTR_RO(modalias);
static struct device_attribute dev_attr_new_device = __ATTR_WO(new_device);
static struct device_attribute dev_attr_delete_device = __ATTR_WO(delete_device);

static struct attribute *i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr,
						&dev_attr_delete_device.attr, nullptr};
static const struct attribute_group i2c_adapter_group = {.attrs = i2c_adapter_attrs};
static const struct attribute_group *i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};

static struct attribute *i2c_client_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
static const struct attribute_group i2c_client_group = {.attrs = i2c_client_attrs};
static const struct attribute_group *i2c_client_groups[] = {&i2c_client_group, nullptr};

static int i2c_client_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct i2c_client *client = container_of(dev, const struct i2c_client, dev);
	int rc = of_device_uevent_modalias(dev, env);

	if (rc != -ENODEV)
		return rc;
	return add_uevent_var(env, "MODALIAS=%s%s", I2C_MODALIAS_PREFIX, client->name);
}

static void i2c_client_release(struct device *dev) { kfree(i2c_dev_to_client(dev)); }

static void i2c_adapter_release(struct device *dev) { complete(&i2c_dev_to_adapter(dev)->dev_released); }

const struct device_type i2c_adapter_type = {
	.name = nullptr,
	.groups = i2c_adapter_groups,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = i2c_adapter_release,
};

const struct device_type i2c_client_type = {
	.name = nullptr,
	.groups = i2c_client_groups,
	.uevent = i2c_client_uevent,
	.devnode = nullptr,
	.release = i2c_client_release,
};

/* ---- clients ---- */

static int i2c_check_addr_validity(u16 addr, u16 flags)
{
	if (flags & I2C_CLIENT_TEN_BIT)
		return addr > 0x3ff ? -EINVAL : 0;
	return addr == 0x00 || addr > 0x7f ? -EINVAL : 0;
}

// The addresses detection and scanning may try: no reserved ones.
static bool i2c_addr_probeable(u16 addr) { return addr >= 0x08 && addr <= 0x77; }

static int i2c_client_at(struct device *dev, void *data)
{
	struct i2c_client *client = i2c_verify_client(dev);

	return client && i2c_encoded_addr(client) == *(u16 *)data ? -EBUSY : 0;
}

// The adapter's clients and those of every segment below it.
static int i2c_check_addr_below(struct device *dev, void *data)
{
	struct i2c_adapter *adap = i2c_verify_adapter(dev);

	if (adap)
		return device_for_each_child(&adap->dev, data, i2c_check_addr_below);
	return i2c_client_at(dev, data);
}

static int i2c_check_addr_busy(struct i2c_adapter *adap, u16 encoded)
{
	int res = 0;

	for (struct i2c_adapter *up = i2c_parent_adapter(adap); up && !res; up = i2c_parent_adapter(up))
		res = device_for_each_child(&up->dev, &encoded, i2c_client_at);
	if (!res)
		res = device_for_each_child(&adap->dev, &encoded, i2c_check_addr_below);
	return res;
}

// The interrupt of the first interrupt resource, its trigger set from the
// flags.
static int i2c_irq_from_resources(const struct resource *res, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++) {
		const struct resource *r = &res[i];

		if (resource_type(r) != IORESOURCE_IRQ)
			continue;
		if (r->flags & IORESOURCE_BITS) {
			struct irq_data *d = irq_get_irq_data((unsigned int)r->start);

			if (!d)
				return 0;
			irqd_set_trigger_type(d, (u32)(r->flags & 0xf));
		}
		return (int)r->start;
	}
	return 0;
}

struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_info *info)
{
	struct i2c_client *client;
	bool claimed = false;
	int status;

	client = (struct i2c_client *)kzalloc(sizeof(*client), GFP_KERNEL);
	if (!client)
		return (struct i2c_client *)ERR_PTR(-ENOMEM);
	client->adapter = adap;
	client->dev.platform_data = info->platform_data;
	client->flags = info->flags;
	client->addr = info->addr;
	client->init_irq = info->irq;
	if (!client->init_irq)
		client->init_irq = i2c_irq_from_resources(info->resources, info->num_resources);
	strscpy(client->name, info->type, sizeof(client->name));
	INIT_LIST_HEAD(&client->detected);

	status = i2c_check_addr_validity(client->addr, client->flags);
	if (status) {
		dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CLIENT_TEN_BIT ? 10 : 7,
			client->addr);
		goto err_free;
	}
	// Two creations at one 7-bit address: the second loses here, before the busy
	// walk.
	if (!(client->flags & I2C_CLIENT_TEN_BIT)) {
		if (test_and_set_bit(client->addr, adap->addrs_in_instantiation)) {
			status = -EBUSY;
			goto err_free;
		}
		claimed = true;
	}
	status = i2c_check_addr_busy(adap, i2c_encoded_addr(client));
	if (status)
		goto err_log;

	device_initialize(&client->dev);
	client->dev.parent = &adap->dev;
	client->dev.bus = &i2c_bus_type;
	client->dev.type = &i2c_client_type;
	client->dev.of_node = info->of_node;
	client->dev.fwnode = info->fwnode;
	// A client's suspend waits on nothing but its adapter.
	device_enable_async_suspend(&client->dev);
	if (info->swnode) {
		status = device_add_software_node(&client->dev, info->swnode);
		if (status) {
			dev_err(&adap->dev, "Failed to add software node to client %s: %d\n", client->name, status);
			goto err_put;
		}
	}
	if (info->dev_name)
		status = dev_set_name(&client->dev, "i2c-%s", info->dev_name);
	else
		status = dev_set_name(&client->dev, "%d-%04x", adap->nr, i2c_encoded_addr(client));
	if (!status)
		status = device_add(&client->dev);
	if (status) {
		device_remove_software_node(&client->dev);
		goto err_put;
	}
	if (claimed)
		clear_bit(client->addr, adap->addrs_in_instantiation);
	return client;

err_put:
	dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
	if (claimed)
		clear_bit(client->addr, adap->addrs_in_instantiation);
	// The release frees the client.
	put_device(&client->dev);
	return (struct i2c_client *)ERR_PTR(status);

err_log:
	dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
	if (claimed)
		clear_bit(client->addr, adap->addrs_in_instantiation);
err_free:
	kfree(client);
	return (struct i2c_client *)ERR_PTR(status);
}

void i2c_unregister_device(struct i2c_client *client)
{
	if (IS_ERR_OR_NULL(client))
		return;
	if (client->dev.of_node)
		of_node_clear_flag(client->dev.of_node, of_flag_populated);
	device_remove_software_node(&client->dev);
	device_unregister(&client->dev);
}

struct i2c_client *i2c_new_dummy_device(struct i2c_adapter *adap, u16 address)
{
	struct i2c_board_info info = {};

	strscpy(info.type, "dummy", sizeof(info.type));
	info.addr = address;
	return i2c_new_client_device(adap, &info);
}

static void devm_i2c_release_dummy(void *client) { i2c_unregister_device((struct i2c_client *)client); }

struct i2c_client *devm_i2c_new_dummy_device(struct device *dev, struct i2c_adapter *adap, u16 address)
{
	struct i2c_client *client = i2c_new_dummy_device(adap, address);
	int ret;

	if (IS_ERR(client))
		return client;
	ret = devm_add_action_or_reset(dev, devm_i2c_release_dummy, client);
	return ret ? (struct i2c_client *)ERR_PTR(ret) : client;
}

struct i2c_client *i2c_new_ancillary_device(struct i2c_client *client, const char *name, u16 default_addr)
{
	struct device_node *np = client->dev.of_node;
	u32 addr = default_addr;

	if (np) {
		int i = of_property_match_string(np, "reg-names", name);

		if (i >= 0)
			of_property_read_u32_index(np, "reg", (u32)i, &addr);
	}
	return i2c_new_dummy_device(client->adapter, (u16)addr);
}

int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short addr)
{
	return i2c_smbus_xfer(adap, addr, 0, SMBUS_READ, 0, SMBUS_QUICK, nullptr) >= 0;
}

// Whether something answers at addr, by the least intrusive SMBus transaction
// the adapter offers.
static bool i2c_default_probe(struct i2c_adapter *adap, u16 addr)
{
	bool quick_unsafe = (addr >= 0x30 && addr <= 0x37) || (addr >= 0x50 && addr <= 0x5f);
	union smbus_data dummy;
	int err;

	if (!quick_unsafe && i2c_adapter_can(adap, I2C_CAP_SMBUS_QUICK)) {
		err = i2c_smbus_xfer(adap, addr, 0, SMBUS_WRITE, 0, SMBUS_QUICK, nullptr);
	} else if (i2c_adapter_can(adap, I2C_CAP_SMBUS_READ_BYTE)) {
		err = i2c_smbus_xfer(adap, addr, 0, SMBUS_READ, 0, SMBUS_BYTE, &dummy);
	} else {
		dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
		err = -EOPNOTSUPP;
	}
	return err >= 0;
}

struct i2c_client *i2c_new_scanned_device(struct i2c_adapter *adap, struct i2c_board_info *info,
					  const unsigned short *addr_list,
					  int (*probe)(struct i2c_adapter *adap, unsigned short addr))
{
	int i;

	for (i = 0; addr_list[i] != I2C_ADDR_LIST_END; i++) {
		u16 addr = addr_list[i];

		if (!i2c_addr_probeable(addr)) {
			dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr);
			continue;
		}
		if (i2c_check_addr_busy(adap, addr))
			continue;
		if (probe ? probe(adap, addr) : i2c_default_probe(adap, addr))
			break;
	}
	if (addr_list[i] == I2C_ADDR_LIST_END)
		return (struct i2c_client *)ERR_PTR(-ENODEV);
	info->addr = addr_list[i];
	return i2c_new_client_device(adap, info);
}

/* ---- class-based detection ---- */

// 0 to go on scanning, else the error that ends the scan.
static int i2c_detect_address(struct i2c_client *temp, struct i2c_driver *driver)
{
	struct i2c_adapter *adap = temp->adapter;
	struct i2c_board_info info = {};
	struct i2c_client *client;
	u16 addr = temp->addr;
	int err;

	if (!i2c_addr_probeable(addr)) {
		dev_warn(&adap->dev, "Invalid probe address 0x%02x\n", addr);
		return -EINVAL;
	}
	if (i2c_check_addr_busy(adap, addr))
		return 0;
	if (!i2c_default_probe(adap, addr))
		return 0;
	info.addr = addr;
	err = driver->detect(temp, &info);
	if (err)
		return err == -ENODEV ? 0 : err;
	if (!info.type[0]) {
		dev_err(&adap->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
		return 0;
	}
	if (adap->class_bits & I2C_CLASS_DETECT_DEPRECATED)
		dev_warn(&adap->dev,
			 "This adapter will soon drop class based instantiation of "
			 "devices. Please make sure client "
			 "0x%02x gets instantiated by other means. Check "
			 "'Documentation/i2c/instantiating-devices.rst' "
			 "for details.\n",
			 info.addr);
	client = i2c_new_client_device(adap, &info);
	if (IS_ERR(client))
		dev_err(&adap->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
	else
		list_add_tail(&client->detected, &driver->clients);
	return 0;
}

static int i2c_detect(struct i2c_adapter *adap, struct i2c_driver *driver)
{
	struct i2c_client *temp;
	int err = 0;

	if (!driver->detect || !driver->address_list)
		return 0;
	if (adap->class_bits == I2C_CLASS_DETECT_DEPRECATED)
		return 0;
	if (!(adap->class_bits & driver->class_bits))
		return 0;
	temp = (struct i2c_client *)kzalloc(sizeof(*temp), GFP_KERNEL);
	if (!temp)
		return -ENOMEM;
	temp->adapter = adap;
	for (int i = 0; driver->address_list[i] != I2C_ADDR_LIST_END && !err; i++) {
		temp->addr = driver->address_list[i];
		err = i2c_detect_address(temp, driver);
	}
	kfree(temp);
	return err;
}

// The clients this driver detected on this adapter go.
static void i2c_remove_detected(struct i2c_driver *driver, struct i2c_adapter *adap)
{
	struct i2c_client *client, *next;

	list_for_each_entry_safe (client, next, &driver->clients, detected) {
		if (client->adapter != adap)
			continue;
		list_del(&client->detected);
		i2c_unregister_device(client);
	}
}

static int i2c_detect_on_new_adapter(struct device_driver *drv, void *data)
{
	i2c_detect((struct i2c_adapter *)data, i2c_drv_to_driver(drv));
	return 0;
}

static int i2c_forget_removed_adapter(struct device_driver *drv, void *data)
{
	i2c_remove_detected(i2c_drv_to_driver(drv), (struct i2c_adapter *)data);
	return 0;
}

static int i2c_detect_for_new_driver(struct device *dev, void *data)
{
	struct i2c_adapter *adap = i2c_verify_adapter(dev);

	if (adap)
		i2c_detect(adap, (struct i2c_driver *)data);
	return 0;
}

static int i2c_forget_removed_driver(struct device *dev, void *data)
{
	struct i2c_adapter *adap = i2c_verify_adapter(dev);

	if (adap)
		i2c_remove_detected((struct i2c_driver *)data, adap);
	return 0;
}

/* ---- adapters ---- */

static void i2c_scan_static_board_info(struct i2c_adapter *adap)
{
	struct i2c_board_entry *entry;

	down_read(&i2c_board_lock);
	list_for_each_entry (entry, &i2c_board_list, list) {
		if (entry->busnum == adap->nr && IS_ERR(i2c_new_client_device(adap, &entry->info)))
			dev_err(&adap->dev, "Can't create device at 0x%02x\n", entry->info.addr);
	}
	up_read(&i2c_board_lock);
}

int i2c_board_list_add(int busnum, const struct i2c_board_info *info, unsigned int count)
{
	int status = 0;

	down_write(&i2c_board_lock);
	if (busnum >= first_dynamic_bus_num)
		first_dynamic_bus_num = busnum + 1;
	for (unsigned int i = 0; i < count; i++) {
		struct i2c_board_entry *entry = (struct i2c_board_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);

		if (!entry) {
			status = -ENOMEM;
			break;
		}
		entry->busnum = busnum;
		entry->info = info[i];
		list_add_tail(&entry->list, &i2c_board_list);
	}
	up_write(&i2c_board_lock);
	return status;
}

// Undoes a registered adapter device: its release signals dev_released.
static void i2c_adapter_device_undo(struct i2c_adapter *adap)
{
	debugfs_remove_recursive(adap->debugfs);
	adap->debugfs = nullptr;
	init_completion(&adap->dev_released);
	device_unregister(&adap->dev);
	wait_for_completion(&adap->dev_released);
}

static void i2c_release_nr(struct i2c_adapter *adap)
{
	mutex_lock(&i2c_core_lock);
	idr_remove(&i2c_adapter_ids, (unsigned long)adap->nr);
	mutex_unlock(&i2c_core_lock);
}

// After a number was claimed; every failure gives the number back.
static int i2c_register_adapter(struct i2c_adapter *adap)
{
	int res;

	if (WARN_ON(!i2c_core_registered)) {
		res = -EAGAIN;
		goto out_nr;
	}
	if (WARN(!adap->name[0], "i2c adapter has no name")) {
		res = -EINVAL;
		goto out_nr;
	}
	if (!adap->algo) {
		pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
		res = -EINVAL;
		goto out_nr;
	}

	if (!adap->lock_ops)
		adap->lock_ops = &i2c_default_lock_ops;
	adap->locked_flags = 0;
	rt_mutex_init(&adap->bus_lock);
	rt_mutex_init(&adap->mux_lock);
	mutex_init(&adap->userspace_clients_lock);
	INIT_LIST_HEAD(&adap->userspace_clients);
	init_completion(&adap->dev_released);
	if (adap->timeout == 0)
		adap->timeout = HZ;

	res = i2c_host_notify_domain_create(adap);
	if (res) {
		pr_err("i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, res);
		goto out_nr;
	}

	device_initialize(&adap->dev);
	adap->dev.bus = &i2c_bus_type;
	adap->dev.type = &i2c_adapter_type;
	res = dev_set_name(&adap->dev, "i2c-%d", adap->nr);
	if (!res)
		res = device_add(&adap->dev);
	if (res) {
		pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
		put_device(&adap->dev);
		goto out_domain;
	}

	adap->debugfs = debugfs_create_dir(dev_name(&adap->dev), i2c_debugfs_root);

	res = i2c_setup_smbus_alert(adap);
	if (res)
		goto out_device;

	device_enable_async_suspend(&adap->dev);

	res = i2c_init_recovery(adap);
	if (res == -EPROBE_DEFER)
		goto out_device;

	of_i2c_register_devices(adap);
	if (adap->nr < first_dynamic_bus_num)
		i2c_scan_static_board_info(adap);

	mutex_lock(&i2c_core_lock);
	bus_for_each_drv(&i2c_bus_type, nullptr, adap, i2c_detect_on_new_adapter);
	mutex_unlock(&i2c_core_lock);
	return 0;

out_device:
	i2c_adapter_device_undo(adap);
out_domain:
	i2c_host_notify_domain_remove(adap);
out_nr:
	i2c_release_nr(adap);
	return res;
}

static int __i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
	int id;

	mutex_lock(&i2c_core_lock);
	id = idr_alloc(&i2c_adapter_ids, adap, adap->nr, adap->nr + 1, GFP_KERNEL);
	mutex_unlock(&i2c_core_lock);
	if (WARN(id < 0, "couldn't get idr"))
		return id == -ENOSPC ? -EBUSY : id;
	return i2c_register_adapter(adap);
}

int i2c_add_adapter(struct i2c_adapter *adap)
{
	int id;

	if (adap->dev.of_node) {
		id = of_alias_get_id(adap->dev.of_node, "i2c");
		if (id >= 0) {
			adap->nr = id;
			return __i2c_add_numbered_adapter(adap);
		}
	}
	mutex_lock(&i2c_core_lock);
	id = idr_alloc(&i2c_adapter_ids, adap, first_dynamic_bus_num, 0, GFP_KERNEL);
	mutex_unlock(&i2c_core_lock);
	if (WARN(id < 0, "couldn't get idr"))
		return id;
	adap->nr = id;
	return i2c_register_adapter(adap);
}

int i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
	if (adap->nr == -1)
		return i2c_add_adapter(adap);
	return __i2c_add_numbered_adapter(adap);
}

static int i2c_unregister_non_dummy(struct device *dev, void *data)
{
	struct i2c_client *client = i2c_verify_client(dev);

	if (client && strcmp(client->name, "dummy"))
		i2c_unregister_device(client);
	return 0;
}

static int i2c_unregister_any(struct device *dev, void *data)
{
	i2c_unregister_device(i2c_verify_client(dev));
	return 0;
}

void i2c_del_adapter(struct i2c_adapter *adap)
{
	struct i2c_client *client, *next;
	struct i2c_adapter *found;

	mutex_lock(&i2c_core_lock);
	found = adap->nr < 0 ? nullptr : (struct i2c_adapter *)idr_find(&i2c_adapter_ids, (unsigned long)adap->nr);
	mutex_unlock(&i2c_core_lock);
	if (found != adap)
		return;

	mutex_lock(&i2c_core_lock);
	bus_for_each_drv(&i2c_bus_type, nullptr, adap, i2c_forget_removed_adapter);
	mutex_unlock(&i2c_core_lock);

	mutex_lock(&adap->userspace_clients_lock);
	list_for_each_entry_safe (client, next, &adap->userspace_clients, detected) {
		list_del(&client->detected);
		i2c_unregister_device(client);
	}
	mutex_unlock(&adap->userspace_clients_lock);

	// Placeholders last: a driver may still use its extra addresses while it
	// goes.
	device_for_each_child(&adap->dev, nullptr, i2c_unregister_non_dummy);
	device_for_each_child(&adap->dev, nullptr, i2c_unregister_any);

	i2c_host_notify_domain_remove(adap);
	i2c_adapter_device_undo(adap);
	i2c_release_nr(adap);
	// The record may be added again.
	memset((void *)&adap->dev, 0, sizeof(adap->dev));
}

static void devm_i2c_del_adapter(void *adap) { i2c_del_adapter((struct i2c_adapter *)adap); }

int devm_i2c_add_adapter(struct device *dev, struct i2c_adapter *adap)
{
	int ret = i2c_add_adapter(adap);

	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_i2c_del_adapter, adap);
}

/* ---- drivers ---- */

int i2c_register_driver(struct module *owner, struct i2c_driver *driver)
{
	int res;

	if (WARN_ON(!i2c_core_registered))
		return -EAGAIN;
	driver->driver.owner = owner;
	driver->driver.bus = &i2c_bus_type;
	INIT_LIST_HEAD(&driver->clients);
	res = driver_register(&driver->driver);
	if (res)
		return res;
	i2c_for_each_dev(driver, i2c_detect_for_new_driver);
	return 0;
}

void i2c_del_driver(struct i2c_driver *driver)
{
	i2c_for_each_dev(driver, i2c_forget_removed_driver);
	driver_unregister(&driver->driver);
}

/* ---- start-up ---- */

// Binds the placeholder clients, whose addresses their owners use directly.
static int i2c_dummy_probe(struct i2c_client *client) { return 0; }

static const struct i2c_device_id i2c_dummy_ids[] = {
	{"dummy", 0},
	{"smbus_host_notify", 0},
	{"", 0},
};

static struct i2c_driver i2c_dummy_driver;

int i2c_core_start(void)
{
	int res;

	res = of_alias_get_highest_id("i2c");
	down_write(&i2c_board_lock);
	if (res >= first_dynamic_bus_num)
		first_dynamic_bus_num = res + 1;
	up_write(&i2c_board_lock);

	res = bus_register(&i2c_bus_type);
	if (res)
		return res;
	i2c_core_registered = true;
	i2c_debugfs_root = debugfs_create_dir("i2c", nullptr);

	i2c_dummy_driver.probe = i2c_dummy_probe;
	i2c_dummy_driver.driver.name = "dummy";
	i2c_dummy_driver.id_table = i2c_dummy_ids;
	res = i2c_register_driver(THIS_MODULE, &i2c_dummy_driver);
	if (res) {
		i2c_core_registered = false;
		debugfs_remove_recursive(i2c_debugfs_root);
		i2c_debugfs_root = nullptr;
		bus_unregister(&i2c_bus_type);
	}
	return res;
}
postcore_initcall(i2c_core_start);
