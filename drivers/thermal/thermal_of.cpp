// Thermal zones described by the device tree: the zone that names a
// sensor, its trips, delays and coefficients, and the cooling maps that
// bind cooling devices to its trips.
#define pr_fmt(fmt) "thermal_sys: " fmt

#include "thermal_core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

static const char *const trip_types[] = {
	[THERMAL_TRIP_ACTIVE] = "active",
	[THERMAL_TRIP_PASSIVE] = "passive",
	[THERMAL_TRIP_HOT] = "hot",
	[THERMAL_TRIP_CRITICAL] = "critical",
};

static int thermal_of_get_trip_type(struct device_node *np, enum thermal_trip_type *type)
{
	const char *t;
	int err = of_property_read_string(np, "type", &t);

	if (err < 0)
		return err;
	for (size_t i = 0; i < ARRAY_SIZE(trip_types); i++) {
		if (!strcasecmp(t, trip_types[i])) {
			*type = (enum thermal_trip_type)i;
			return 0;
		}
	}
	return -ENODEV;
}

static int thermal_of_populate_trip(struct device_node *np, struct thermal_trip *trip)
{
	u32 prop;
	int ret;

	ret = of_property_read_u32(np, "temperature", &prop);
	if (ret < 0) {
		pr_err("missing temperature property\n");
		return ret;
	}
	trip->temperature = (int)prop;
	ret = of_property_read_u32(np, "hysteresis", &prop);
	if (ret < 0) {
		pr_err("missing hysteresis property\n");
		return ret;
	}
	trip->hysteresis = (int)prop;
	ret = thermal_of_get_trip_type(np, &trip->type);
	if (ret < 0) {
		pr_err("wrong trip type property\n");
		return ret;
	}
	return 0;
}

static int thermal_of_child_count(struct device_node *np)
{
	struct device_node *child;
	int count = 0;

	for_each_child_of_node(np, child) count++;
	return count;
}

// The zone's trips in node order: null with *ntrips 0 when it has none.
static struct thermal_trip *thermal_of_trips_init(struct device_node *np, int *ntrips)
{
	struct device_node *trips = of_get_child_by_name(np, "trips");
	struct device_node *trip;
	struct thermal_trip *tt;
	int count, i = 0, ret;

	if (!trips) {
		*ntrips = 0;
		return nullptr;
	}
	count = thermal_of_child_count(trips);
	if (!count) {
		*ntrips = 0;
		return nullptr;
	}
	tt = (struct thermal_trip *)kcalloc((size_t)count, sizeof(*tt), GFP_KERNEL);
	if (!tt)
		return (struct thermal_trip *)ERR_PTR(-ENOMEM);
	*ntrips = count;
	for_each_child_of_node(trips, trip)
	{
		ret = thermal_of_populate_trip(trip, &tt[i++]);
		if (ret) {
			kfree(tt);
			*ntrips = 0;
			return (struct thermal_trip *)ERR_PTR(ret);
		}
	}
	return tt;
}

static struct device_node *of_thermal_zone_find(struct device_node *sensor, int id)
{
	struct device_node *np, *tz;
	struct of_phandle_args sensor_specs;

	np = of_find_node_by_name(nullptr, "thermal-zones");
	if (!np)
		return (struct device_node *)ERR_PTR(-ENODEV);

	for_each_available_child_of_node(np, tz)
	{
		int count = of_count_phandle_with_args(tz, "thermal-sensors", "#thermal-sensor-cells");
		if (count <= 0) {
			pr_err("%pOFn: missing thermal sensor\n", tz);
			return (struct device_node *)ERR_PTR(-EINVAL);
		}
		for (int i = 0; i < count; i++) {
			int ret = of_parse_phandle_with_args(tz, "thermal-sensors", "#thermal-sensor-cells", i,
							     &sensor_specs);
			if (ret < 0) {
				pr_err("%pOFn: Failed to read thermal-sensors cells: %d\n", tz, ret);
				return (struct device_node *)ERR_PTR(ret);
			}
			int sensor_id = sensor_specs.args_count ? (int)sensor_specs.args[0] : 0;
			if (sensor_specs.np == sensor && sensor_id == id)
				return tz;
		}
	}
	return (struct device_node *)ERR_PTR(-ENODEV);
}

// A missing delay is 0; any other failure to read it is an error.
static int thermal_of_monitor_init(struct device_node *np, int *delay, int *pdelay)
{
	u32 value;
	int ret;

	ret = of_property_read_u32(np, "polling-delay-passive", &value);
	if (ret == -EINVAL) {
		value = 0;
	} else if (ret < 0) {
		pr_err("%pOFn: Couldn't get polling-delay-passive: %d\n", np, ret);
		return ret;
	}
	*pdelay = (int)value;
	ret = of_property_read_u32(np, "polling-delay", &value);
	if (ret == -EINVAL) {
		value = 0;
	} else if (ret < 0) {
		pr_err("%pOFn: Couldn't get polling-delay: %d\n", np, ret);
		return ret;
	}
	*delay = (int)value;
	return 0;
}

static void thermal_of_parameters_init(struct device_node *np, struct thermal_zone_params *tzp)
{
	u32 coef[2];
	u32 prop;

	tzp->no_hwmon = true;
	if (!of_property_read_u32(np, "sustainable-power", &prop))
		tzp->sustainable_power = prop;
	if (of_property_read_u32_array(np, "coefficients", coef, 2)) {
		coef[0] = 1;
		coef[1] = 0;
	}
	tzp->slope = (s32)coef[0];
	tzp->offset = (s32)coef[1];
}

static struct device_node *thermal_of_zone_get_by_name(struct thermal_zone_device *tz)
{
	struct device_node *np = of_find_node_by_name(nullptr, "thermal-zones");
	struct device_node *tz_np = np ? of_get_child_by_name(np, tz->type) : nullptr;

	if (!tz_np)
		return (struct device_node *)ERR_PTR(-ENODEV);
	return tz_np;
}

typedef int (*cooling_action_t)(struct device_node *map, int index, int trip_id, struct thermal_zone_device *tz,
				struct thermal_cooling_device *cdev);

// Entry index of a map's "cooling-device" list, with at least the two limits.
static int thermal_of_cooling_entry(struct device_node *map, int index, struct of_phandle_args *cooling_spec)
{
	int ret = of_parse_phandle_with_args(map, "cooling-device", "#cooling-cells", index, cooling_spec);

	if (ret < 0) {
		pr_err("Invalid cooling-device entry\n");
		return ret;
	}
	if (cooling_spec->args_count < 2) {
		pr_err("wrong reference to cooling device, missing limits\n");
		return -EINVAL;
	}
	return 0;
}

static int __thermal_of_bind(struct device_node *map, int index, int trip_id, struct thermal_zone_device *tz,
			     struct thermal_cooling_device *cdev)
{
	struct of_phandle_args cooling_spec;
	u32 weight = 0;
	int ret;

	of_property_read_u32(map, "contribution", &weight);
	ret = thermal_of_cooling_entry(map, index, &cooling_spec);
	if (ret)
		return ret;
	if (cooling_spec.np != cdev->np)
		return 0;
	ret = thermal_zone_bind_cooling_device(tz, trip_id, cdev, cooling_spec.args[1], cooling_spec.args[0], weight);
	if (ret)
		pr_err("Failed to bind '%s' with '%s': %d\n", tz->type, cdev->type, ret);
	return ret;
}

static int __thermal_of_unbind(struct device_node *map, int index, int trip_id, struct thermal_zone_device *tz,
			       struct thermal_cooling_device *cdev)
{
	struct of_phandle_args cooling_spec;
	int ret = thermal_of_cooling_entry(map, index, &cooling_spec);

	if (ret)
		return ret;
	if (cooling_spec.np != cdev->np)
		return 0;
	ret = thermal_zone_unbind_cooling_device(tz, trip_id, cdev);
	if (ret)
		pr_err("Failed to unbind '%s' with '%s': %d\n", tz->type, cdev->type, ret);
	return ret;
}

// The index of a trip node among the zone's trips.
static int thermal_of_trip_id(struct device_node *tz_np, struct device_node *trip)
{
	struct device_node *trips = of_get_child_by_name(tz_np, "trips");
	struct device_node *t;
	int i = 0;

	if (!trips) {
		pr_err("Failed to find 'trips' node\n");
		return -EINVAL;
	}
	for_each_child_of_node(trips, t)
	{
		if (t == trip)
			return i;
		i++;
	}
	return -ENXIO;
}

static int thermal_of_for_each_cooling_maps(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
					    cooling_action_t action)
{
	struct device_node *tz_np, *cm_np, *child;

	tz_np = thermal_of_zone_get_by_name(tz);
	if (IS_ERR(tz_np)) {
		pr_err("Failed to get node tz by name\n");
		return (int)PTR_ERR(tz_np);
	}
	cm_np = of_get_child_by_name(tz_np, "cooling-maps");
	if (!cm_np)
		return 0;

	for_each_child_of_node(cm_np, child)
	{
		struct device_node *tr_np = of_parse_phandle(child, "trip", 0);
		if (!tr_np)
			return -ENODEV;
		int trip_id = thermal_of_trip_id(tz_np, tr_np);
		if (trip_id < 0)
			return trip_id;
		int count = of_count_phandle_with_args(child, "cooling-device", "#cooling-cells");
		if (count <= 0) {
			pr_err("Add a cooling_device property with at least one device\n");
			return -ENOENT;
		}
		// Every entry is handled; one that fails does not stop the others.
		for (int i = 0; i < count; i++)
			action(child, i, trip_id, tz, cdev);
	}
	return 0;
}

static int thermal_of_bind(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev)
{
	return thermal_of_for_each_cooling_maps(tz, cdev, __thermal_of_bind);
}

static int thermal_of_unbind(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev)
{
	return thermal_of_for_each_cooling_maps(tz, cdev, __thermal_of_unbind);
}

static void thermal_of_zone_unregister(struct thermal_zone_device *tz)
{
	struct thermal_trip *trips = tz->trips;
	struct thermal_zone_device_ops *ops = tz->ops;

	thermal_zone_device_disable(tz);
	thermal_zone_device_unregister(tz);
	kfree(trips);
	kfree(ops);
}

static void devm_thermal_of_zone_release(struct device *, void *res)
{
	thermal_of_zone_unregister(*(struct thermal_zone_device **)res);
}

static int devm_thermal_of_zone_match(struct device *, void *res, void *data)
{
	struct thermal_zone_device **r = (struct thermal_zone_device **)res;

	if (WARN_ON(!r || !*r))
		return 0;
	return *r == data;
}

static struct thermal_zone_device *thermal_of_zone_register(struct device_node *sensor, int id, void *data,
							    const struct thermal_zone_device_ops *ops)
{
	struct thermal_zone_params tzp = {};
	struct thermal_zone_device_ops *of_ops;
	struct thermal_zone_device *tz;
	struct thermal_trip *trips;
	struct device_node *np;
	int delay, pdelay, ntrips, mask, ret;

	of_ops = (struct thermal_zone_device_ops *)kmemdup(ops, sizeof(*ops), GFP_KERNEL);
	if (!of_ops)
		return (struct thermal_zone_device *)ERR_PTR(-ENOMEM);

	np = of_thermal_zone_find(sensor, id);
	if (IS_ERR(np)) {
		if (PTR_ERR(np) != -ENODEV)
			pr_err("Failed to find thermal zone for %pOFn id=%d\n", sensor, id);
		ret = (int)PTR_ERR(np);
		goto out_kfree_of_ops;
	}

	trips = thermal_of_trips_init(np, &ntrips);
	if (IS_ERR(trips)) {
		pr_err("Failed to parse trip points for %pOFn id=%d\n", sensor, id);
		ret = (int)PTR_ERR(trips);
		goto out_kfree_of_ops;
	}
	if (!trips)
		pr_info("No trip points found for %pOFn id=%d\n", sensor, id);

	ret = thermal_of_monitor_init(np, &delay, &pdelay);
	if (ret) {
		pr_err("Failed to initialize monitoring delays from %pOFn\n", np);
		goto out_kfree_trips;
	}
	thermal_of_parameters_init(np, &tzp);

	of_ops->bind = thermal_of_bind;
	of_ops->unbind = thermal_of_unbind;
	mask = ntrips >= 32 ? -1 : (int)((1ULL << ntrips) - 1);
	tz = thermal_zone_device_register_with_trips(np->name, trips, ntrips, mask, data, of_ops, &tzp, pdelay, delay);
	if (IS_ERR(tz)) {
		ret = (int)PTR_ERR(tz);
		pr_err("Failed to register thermal zone %pOFn: %d\n", np, ret);
		goto out_kfree_trips;
	}

	ret = thermal_zone_device_enable(tz);
	if (ret) {
		pr_err("Failed to enabled thermal zone '%s', id=%d: %d\n", tz->type, tz->id, ret);
		thermal_of_zone_unregister(tz);
		return (struct thermal_zone_device *)ERR_PTR(ret);
	}
	return tz;

out_kfree_trips:
	kfree(trips);
out_kfree_of_ops:
	kfree(of_ops);
	return (struct thermal_zone_device *)ERR_PTR(ret);
}

struct thermal_zone_device *devm_thermal_of_zone_register(struct device *dev, int sensor_id, void *data,
							  const struct thermal_zone_device_ops *ops)
{
	struct thermal_zone_device **ptr, *tzd;

	ptr = (struct thermal_zone_device **)devres_alloc(devm_thermal_of_zone_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct thermal_zone_device *)ERR_PTR(-ENOMEM);
	tzd = thermal_of_zone_register(dev->of_node, sensor_id, data, ops);
	if (IS_ERR(tzd)) {
		devres_free(ptr);
		return tzd;
	}
	*ptr = tzd;
	devres_add(dev, ptr);
	return tzd;
}

void devm_thermal_of_zone_unregister(struct device *dev, struct thermal_zone_device *tz)
{
	WARN_ON(devres_release(dev, devm_thermal_of_zone_release, devm_thermal_of_zone_match, tz));
}
