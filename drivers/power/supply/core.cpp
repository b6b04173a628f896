// The power-supply class: registration of supplies with their suppliers,
// battery description, thermal zone and LED triggers, change notification
// along the supplier links, lookups, and property access.
#include "internal.h"

#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/leds.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/thermal.h>

struct device_class *power_supply_class;
BLOCKING_NOTIFIER_HEAD(power_supply_notifier);

#define PSY_LED_FULL 255
#define PSY_LED_OFF 0

static const struct device_type power_supply_dev_type = {
	.name = nullptr,
	.groups = power_supply_attr_groups,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = nullptr,
};

bool power_supply_has_property(const struct power_supply_desc *desc, enum power_supply_property psp)
{
	for (size_t i = 0; i < desc->num_properties; i++)
		if (desc->properties[i] == psp)
			return true;
	return false;
}

// Whether supplier feeds supply: by supply's own list of suppliers, else by
// the supplier's list of supplicants.
static bool __power_supply_is_supplied_by(struct power_supply *supplier, struct power_supply *supply)
{
	if (!supply->supplied_from && !supplier->supplied_to)
		return false;
	if (supply->supplied_from) {
		if (!supplier->desc->name)
			return false;
		for (size_t i = 0; i < supply->num_supplies; i++)
			if (!strcmp(supplier->desc->name, supply->supplied_from[i]))
				return true;
	} else {
		if (!supply->desc->name)
			return false;
		for (size_t i = 0; i < supplier->num_supplicants; i++)
			if (!strcmp(supplier->supplied_to[i], supply->desc->name))
				return true;
	}
	return false;
}

// ---- LED triggers ----

static void power_supply_led_event(struct power_supply_led_trigger *t, u32 brightness)
{
	led_trigger_event(t->trigger, brightness);
}

// The default rate: both times 0.
static void power_supply_led_blink(struct power_supply_led_trigger *t) { led_trigger_blink(t->trigger, 0, 0); }

static void power_supply_update_bat_leds(struct power_supply *psy)
{
	union power_supply_propval status;

	if (power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &status))
		return;
	switch (status.intval) {
	case POWER_SUPPLY_STATUS_FULL:
		power_supply_led_event(&psy->charging_full_trig, PSY_LED_FULL);
		power_supply_led_event(&psy->charging_trig, PSY_LED_OFF);
		power_supply_led_event(&psy->full_trig, PSY_LED_FULL);
		// Off first: that ends a running blink, then it stays on.
		power_supply_led_event(&psy->charging_blink_full_solid_trig, PSY_LED_OFF);
		power_supply_led_event(&psy->charging_blink_full_solid_trig, PSY_LED_FULL);
		break;
	case POWER_SUPPLY_STATUS_CHARGING:
		power_supply_led_event(&psy->charging_full_trig, PSY_LED_FULL);
		power_supply_led_event(&psy->charging_trig, PSY_LED_FULL);
		power_supply_led_event(&psy->full_trig, PSY_LED_OFF);
		power_supply_led_blink(&psy->charging_blink_full_solid_trig);
		break;
	default:
		power_supply_led_event(&psy->charging_full_trig, PSY_LED_OFF);
		power_supply_led_event(&psy->charging_trig, PSY_LED_OFF);
		power_supply_led_event(&psy->full_trig, PSY_LED_OFF);
		power_supply_led_event(&psy->charging_blink_full_solid_trig, PSY_LED_OFF);
		break;
	}
}

static void power_supply_update_gen_leds(struct power_supply *psy)
{
	union power_supply_propval online;

	if (power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online))
		return;
	power_supply_led_event(&psy->online_trig, online.intval ? PSY_LED_FULL : PSY_LED_OFF);
}

static void power_supply_update_leds(struct power_supply *psy)
{
	if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
		power_supply_update_bat_leds(psy);
	else
		power_supply_update_gen_leds(psy);
}

static void power_supply_remove_triggers(struct power_supply *psy)
{
	struct power_supply_led_trigger *all[] = {&psy->charging_full_trig, &psy->charging_trig, &psy->full_trig,
						  &psy->charging_blink_full_solid_trig, &psy->online_trig};
	for (auto *t : all) {
		led_trigger_unregister_simple(t->trigger);
		kfree(t->name);
		*t = {};
	}
}

// A trigger that cannot register is left null: events to it do nothing.
static int power_supply_create_trigger(struct power_supply_led_trigger *t, const char *fmt, const char *name)
{
	t->name = kasprintf(GFP_KERNEL, fmt, name);
	if (!t->name)
		return -ENOMEM;
	led_trigger_register_simple(t->name, &t->trigger);
	return 0;
}

static int power_supply_create_triggers(struct power_supply *psy)
{
	const char *name = psy->desc->name;
	int err;

	if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY) {
		err = power_supply_create_trigger(&psy->charging_full_trig, "%s-charging-or-full", name);
		if (!err)
			err = power_supply_create_trigger(&psy->charging_trig, "%s-charging", name);
		if (!err)
			err = power_supply_create_trigger(&psy->full_trig, "%s-full", name);
		if (!err)
			err = power_supply_create_trigger(&psy->charging_blink_full_solid_trig,
							  "%s-charging-blink-full-solid", name);
	} else {
		err = power_supply_create_trigger(&psy->online_trig, "%s-online", name);
	}
	if (err)
		power_supply_remove_triggers(psy);
	return err;
}

// ---- Change notification ----

static int __power_supply_changed_work(struct device *dev, void *data)
{
	struct power_supply *psy = (struct power_supply *)data;
	struct power_supply *pst = (struct power_supply *)dev_get_drvdata(dev);

	if (__power_supply_is_supplied_by(psy, pst) && pst->desc->external_power_changed)
		pst->desc->external_power_changed(pst);
	return 0;
}

static void power_supply_changed_work(struct work_struct *work)
{
	struct power_supply *psy = container_of(work, struct power_supply, changed_work);
	unsigned long flags;

	spin_lock_irqsave(&psy->changed_lock, flags);
	// Notifications during the run set it again and queue one more run.
	if (likely(psy->changed)) {
		psy->changed = false;
		spin_unlock_irqrestore(&psy->changed_lock, flags);
		class_for_each_device(power_supply_class, nullptr, psy, __power_supply_changed_work);
		power_supply_update_leds(psy);
		blocking_notifier_call_chain(&power_supply_notifier, 0, psy);
		kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
		spin_lock_irqsave(&psy->changed_lock, flags);
	}
	spin_unlock_irqrestore(&psy->changed_lock, flags);
}

void power_supply_changed(struct power_supply *psy)
{
	unsigned long flags;

	spin_lock_irqsave(&psy->changed_lock, flags);
	psy->changed = true;
	spin_unlock_irqrestore(&psy->changed_lock, flags);
	schedule_work(&psy->changed_work);
}

// The first notification follows the driver's probe: it waits for the
// parent's lock without blocking on it, and gives up once removal starts.
static void power_supply_deferred_register_work(struct work_struct *work)
{
	struct power_supply *psy = container_of(work, struct power_supply, deferred_register_work.work);

	if (psy->dev.parent) {
		while (!device_trylock(psy->dev.parent)) {
			if (psy->removing)
				return;
			msleep(10);
		}
	}
	power_supply_changed(psy);
	if (psy->dev.parent)
		device_unlock(psy->dev.parent);
}

// ---- Suppliers from the device tree ----

static int power_supply_match_device_node(struct device *dev, const void *data)
{
	return dev->parent && dev->parent->of_node == data;
}

static int power_supply_match_own_node(struct device *dev, const void *data)
{
	return ((struct power_supply *)dev_get_drvdata(dev))->of_node == data;
}

// The supplies its "power-supplies" references name, all registered
// already (-EPROBE_DEFER otherwise), in reference order.
static int power_supply_populate_supplied_from(struct device *dev, struct power_supply *psy)
{
	int count = 0;

	while (true) {
		struct device_node *np = of_parse_phandle(psy->of_node, "power-supplies", count);
		if (!np)
			break;
		struct device *found = class_find_device(power_supply_class, nullptr, np, power_supply_match_own_node);
		of_node_put(np);
		if (!found)
			return -EPROBE_DEFER;
		put_device(found);
		count++;
	}
	if (!count)
		return 0;

	char **supplied_from = (char **)devm_kcalloc(dev, (size_t)count, sizeof(char *), GFP_KERNEL);
	if (!supplied_from)
		return -ENOMEM;
	for (int i = 0; i < count; i++) {
		struct device_node *np = of_parse_phandle(psy->of_node, "power-supplies", i);
		struct device *found = class_find_device(power_supply_class, nullptr, np, power_supply_match_own_node);
		of_node_put(np);
		if (!found)
			return -EPROBE_DEFER;
		supplied_from[i] = (char *)((struct power_supply *)dev_get_drvdata(found))->desc->name;
		put_device(found);
	}
	psy->supplied_from = supplied_from;
	psy->num_supplies = (size_t)count;
	return 0;
}

// ---- Thermal zone ----

static int power_supply_read_temp(struct thermal_zone_device *tzd, int *temp)
{
	struct power_supply *psy = (struct power_supply *)thermal_zone_device_priv(tzd);
	union power_supply_propval val;
	int ret = power_supply_get_property(psy, POWER_SUPPLY_PROP_TEMP, &val);

	if (ret)
		return ret;
	// Tenths of a degree to millidegrees.
	*temp = val.intval * 100;
	return 0;
}

static struct thermal_zone_device_ops psy_tzd_ops = {
	.bind = nullptr,
	.unbind = nullptr,
	.get_temp = power_supply_read_temp,
	.set_trips = nullptr,
	.change_mode = nullptr,
	.set_trip_temp = nullptr,
	.set_trip_hyst = nullptr,
	.get_crit_temp = nullptr,
	.get_trend = nullptr,
	.hot = nullptr,
	.critical = nullptr,
};

static int psy_register_thermal(struct power_supply *psy)
{
	int ret;

	if (psy->desc->no_thermal || !power_supply_has_property(psy->desc, POWER_SUPPLY_PROP_TEMP))
		return 0;
	struct thermal_zone_params tzp = {};
	psy->tzd = thermal_tripless_zone_device_register(psy->desc->name, psy, &psy_tzd_ops, &tzp);
	if (IS_ERR(psy->tzd)) {
		ret = (int)PTR_ERR(psy->tzd);
		psy->tzd = nullptr;
		return ret;
	}
	ret = thermal_zone_device_enable(psy->tzd);
	if (ret) {
		thermal_zone_device_unregister(psy->tzd);
		psy->tzd = nullptr;
	}
	return ret;
}

// ---- Registration ----

static void power_supply_dev_release(struct device *dev)
{
	struct power_supply *psy = to_power_supply(dev);

	kfree(psy);
}

static struct power_supply *__power_supply_register(struct device *parent, const struct power_supply_desc *desc,
						    const struct power_supply_config *cfg, bool ws)
{
	struct device *dev;
	struct power_supply *psy;
	int rc;

	if (!desc || !desc->name || !desc->properties || !desc->num_properties)
		return (struct power_supply *)ERR_PTR(-EINVAL);
	if (!parent)
		pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register", desc->name);
	if (power_supply_has_property(desc, POWER_SUPPLY_PROP_USB_TYPE) && (!desc->usb_types || !desc->num_usb_types))
		return (struct power_supply *)ERR_PTR(-EINVAL);

	psy = (struct power_supply *)kzalloc(sizeof(*psy), GFP_KERNEL);
	if (!psy)
		return (struct power_supply *)ERR_PTR(-ENOMEM);
	dev = &psy->dev;
	device_initialize(dev);
	dev->dev_class = power_supply_class;
	dev->type = &power_supply_dev_type;
	dev->parent = parent;
	dev->release = power_supply_dev_release;
	dev_set_drvdata(dev, psy);
	psy->desc = desc;
	if (cfg) {
		dev->groups = cfg->attr_grp;
		psy->drv_data = cfg->drv_data;
		psy->of_node = cfg->fwnode ? to_of_node(cfg->fwnode) : cfg->of_node;
		dev->of_node = psy->of_node;
		psy->supplied_to = cfg->supplied_to;
		psy->num_supplicants = cfg->num_supplicants;
	}
	rc = dev_set_name(dev, "%s", desc->name);
	if (rc)
		goto dev_set_name_failed;

	INIT_WORK(&psy->changed_work, power_supply_changed_work);
	INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
	spin_lock_init(&psy->changed_lock);

	if (!psy->supplied_from && psy->of_node) {
		rc = power_supply_populate_supplied_from(dev, psy);
		if (rc)
			goto check_supplies_failed;
	}

	if (desc->type == POWER_SUPPLY_TYPE_BATTERY) {
		rc = power_supply_get_battery_info(psy, &psy->battery_info);
		if (rc && rc != -ENODEV && rc != -ENOENT)
			goto check_supplies_failed;
	}

	rc = device_add(dev);
	if (rc)
		goto device_add_failed;
	device_set_wakeup_capable(dev, ws);

	rc = psy_register_thermal(psy);
	if (rc)
		goto register_thermal_failed;
	rc = power_supply_create_triggers(psy);
	if (rc)
		goto create_triggers_failed;

	// From here on get_property answers; the first notification waits for the probe.
	atomic_inc(&psy->use_cnt);
	psy->initialized = true;
	queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 1);
	return psy;

create_triggers_failed:
	thermal_zone_device_unregister(psy->tzd);
	psy->tzd = nullptr;
register_thermal_failed:
	device_del(dev);
device_add_failed:
check_supplies_failed:
dev_set_name_failed:
	put_device(dev);
	return (struct power_supply *)ERR_PTR(rc);
}

struct power_supply *power_supply_register(struct device *parent, const struct power_supply_desc *desc,
					   const struct power_supply_config *cfg)
{
	return __power_supply_register(parent, desc, cfg, true);
}

struct power_supply *power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
						 const struct power_supply_config *cfg)
{
	return __power_supply_register(parent, desc, cfg, false);
}

static void devm_power_supply_release(struct device *, void *res)
{
	power_supply_unregister(*(struct power_supply **)res);
}

static struct power_supply *__devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
							 const struct power_supply_config *cfg, bool ws)
{
	struct power_supply **ptr, *psy;

	ptr = (struct power_supply **)devres_alloc(devm_power_supply_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct power_supply *)ERR_PTR(-ENOMEM);
	psy = __power_supply_register(parent, desc, cfg, ws);
	if (IS_ERR(psy)) {
		devres_free(ptr);
		return psy;
	}
	*ptr = psy;
	devres_add(parent, ptr);
	return psy;
}

struct power_supply *devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
						const struct power_supply_config *cfg)
{
	return __devm_power_supply_register(parent, desc, cfg, true);
}

struct power_supply *devm_power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
						      const struct power_supply_config *cfg)
{
	return __devm_power_supply_register(parent, desc, cfg, false);
}

void power_supply_unregister(struct power_supply *psy)
{
	WARN_ON(atomic_dec_return(&psy->use_cnt));
	psy->removing = true;
	cancel_work_sync(&psy->changed_work);
	cancel_delayed_work_sync(&psy->deferred_register_work);
	sysfs_remove_link(&psy->dev.kobj, "powers");
	power_supply_remove_triggers(psy);
	thermal_zone_device_unregister(psy->tzd);
	psy->tzd = nullptr;
	device_set_wakeup_capable(&psy->dev, false);
	device_unregister(&psy->dev);
}

// ---- Lookups ----

static int power_supply_match_device_by_name(struct device *dev, const void *data)
{
	struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);

	return strcmp(psy->desc->name, (const char *)data) == 0;
}

struct power_supply *power_supply_get_by_name(const char *name)
{
	struct power_supply *psy = nullptr;
	struct device *dev = class_find_device(power_supply_class, nullptr, name, power_supply_match_device_by_name);

	if (dev) {
		psy = (struct power_supply *)dev_get_drvdata(dev);
		atomic_inc(&psy->use_cnt);
	}
	return psy;
}

void power_supply_put(struct power_supply *psy)
{
	atomic_dec(&psy->use_cnt);
	put_device(&psy->dev);
}

struct power_supply *power_supply_get_by_phandle(struct device_node *np, const char *property)
{
	struct power_supply *psy = nullptr;
	struct device_node *power_supply_np = of_parse_phandle(np, property, 0);

	if (!power_supply_np)
		return (struct power_supply *)ERR_PTR(-ENODEV);
	struct device *dev =
		class_find_device(power_supply_class, nullptr, power_supply_np, power_supply_match_device_node);
	of_node_put(power_supply_np);
	if (dev) {
		psy = (struct power_supply *)dev_get_drvdata(dev);
		atomic_inc(&psy->use_cnt);
	}
	return psy;
}

static void devm_power_supply_put(struct device *, void *res) { power_supply_put(*(struct power_supply **)res); }

struct power_supply *devm_power_supply_get_by_phandle(struct device *dev, const char *property)
{
	struct power_supply **ptr, *psy;

	if (!dev->of_node)
		return (struct power_supply *)ERR_PTR(-ENODEV);
	ptr = (struct power_supply **)devres_alloc(devm_power_supply_put, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct power_supply *)ERR_PTR(-ENOMEM);
	psy = power_supply_get_by_phandle(dev->of_node, property);
	if (IS_ERR_OR_NULL(psy)) {
		devres_free(ptr);
	} else {
		*ptr = psy;
		devres_add(dev, ptr);
	}
	return psy;
}

void *power_supply_get_drvdata(struct power_supply *psy) { return psy->drv_data; }

// ---- Properties ----

int power_supply_get_property(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val)
{
	if (atomic_read(&psy->use_cnt) <= 0) {
		if (!psy->initialized)
			return -EAGAIN;
		return -ENODEV;
	}
	if (power_supply_has_property(psy->desc, psp))
		return psy->desc->get_property(psy, psp, val);
	if (power_supply_battery_info_has_prop(psy->battery_info, psp))
		return power_supply_battery_info_get_prop(psy->battery_info, psp, val);
	return -EINVAL;
}

int power_supply_set_property(struct power_supply *psy, enum power_supply_property psp,
			      const union power_supply_propval *val)
{
	if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->set_property)
		return -ENODEV;
	return psy->desc->set_property(psy, psp, val);
}

int power_supply_property_is_writeable(struct power_supply *psy, enum power_supply_property psp)
{
	if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->property_is_writeable)
		return -ENODEV;
	return psy->desc->property_is_writeable(psy, psp);
}

void power_supply_external_power_changed(struct power_supply *psy)
{
	if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->external_power_changed)
		return;
	psy->desc->external_power_changed(psy);
}

int power_supply_set_battery_charged(struct power_supply *psy)
{
	if (atomic_read(&psy->use_cnt) >= 0 && psy->desc->type == POWER_SUPPLY_TYPE_BATTERY && psy->desc->set_charged) {
		psy->desc->set_charged(psy);
		return 0;
	}
	return -EINVAL;
}

struct psy_am_i_supplied_data {
	struct power_supply *psy;
	unsigned int count;
};

static int __power_supply_am_i_supplied(struct device *dev, void *_data)
{
	union power_supply_propval ret = {};
	struct power_supply *epsy = (struct power_supply *)dev_get_drvdata(dev);
	struct psy_am_i_supplied_data *data = (struct psy_am_i_supplied_data *)_data;

	if (__power_supply_is_supplied_by(epsy, data->psy)) {
		data->count++;
		if (!epsy->desc->get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret))
			return ret.intval;
	}
	return 0;
}

int power_supply_am_i_supplied(struct power_supply *psy)
{
	struct psy_am_i_supplied_data data = {psy, 0};
	int error = class_for_each_device(power_supply_class, nullptr, &data, __power_supply_am_i_supplied);

	if (data.count == 0)
		return -ENODEV;
	return error;
}

static int __power_supply_is_system_supplied(struct device *dev, void *data)
{
	union power_supply_propval ret = {};
	struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
	unsigned int *count = (unsigned int *)data;

	// A supply of one device does not feed the system.
	if (!power_supply_get_property(psy, POWER_SUPPLY_PROP_SCOPE, &ret))
		if (ret.intval == POWER_SUPPLY_SCOPE_DEVICE)
			return 0;
	(*count)++;
	if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY)
		if (!psy->desc->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
			return ret.intval;
	return 0;
}

int power_supply_is_system_supplied(void)
{
	unsigned int count = 0;
	int error = class_for_each_device(power_supply_class, nullptr, &count, __power_supply_is_system_supplied);

	// No supply counted: the system runs from something the class does not know.
	if (count == 0)
		return 1;
	return error;
}

struct psy_get_supplier_prop_data {
	struct power_supply *psy;
	enum power_supply_property psp;
	union power_supply_propval *val;
};

static int __power_supply_get_supplier_property(struct device *dev, void *_data)
{
	struct power_supply *epsy = (struct power_supply *)dev_get_drvdata(dev);
	struct psy_get_supplier_prop_data *data = (struct psy_get_supplier_prop_data *)_data;

	if (__power_supply_is_supplied_by(epsy, data->psy))
		if (!power_supply_get_property(epsy, data->psp, data->val))
			return 1;
	return 0;
}

int power_supply_get_property_from_supplier(struct power_supply *psy, enum power_supply_property psp,
					    union power_supply_propval *val)
{
	struct psy_get_supplier_prop_data data = {psy, psp, val};
	int ret = class_for_each_device(power_supply_class, nullptr, &data, __power_supply_get_supplier_property);

	if (ret < 0)
		return ret;
	if (ret == 0)
		return -ENODEV;
	return 0;
}

int power_supply_powers(struct power_supply *psy, struct device *dev)
{
	return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}

int power_supply_reg_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&power_supply_notifier, nb);
}

void power_supply_unreg_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&power_supply_notifier, nb);
}

// ---- Start-up ----

int power_supply_class_init(void)
{
	power_supply_class = class_create("power_supply");
	if (IS_ERR(power_supply_class)) {
		int ret = (int)PTR_ERR(power_supply_class);
		power_supply_class = nullptr;
		return ret;
	}
	power_supply_class->dev_uevent = power_supply_uevent;
	power_supply_init_attrs();
	return 0;
}
subsys_initcall(power_supply_class_init);
