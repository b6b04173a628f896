// The thermal core: zones with trip points, cooling devices, the bindings
// between them, governors, and the evaluation that runs on every driver
// update and poll.
//
// Lock order: thermal_governor_lock, thermal_list_lock, a zone's lock, a
// cooling device's lock.
#define pr_fmt(fmt) "thermal_sys: " fmt

#include "thermal_core.h"

#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/timer.h>

// These number the names thermal_zone%d and cooling_device%d. Binding ids come from the zone's own
// tz->ida and are unique only within that zone.
static DEFINE_IDA(thermal_tz_ida);
static DEFINE_IDA(thermal_cdev_ida);

// Both device lists are changed under thermal_list_lock, the governor list under
// thermal_governor_lock.
LIST_HEAD(thermal_tz_list);
LIST_HEAD(thermal_cdev_list);
static LIST_HEAD(thermal_governor_list);

DEFINE_MUTEX(thermal_list_lock);
DEFINE_MUTEX(thermal_governor_lock);

// Set while a governor named "step_wise" is registered. It serves zones that name no governor, and
// also those whose own governor is absent.
struct thermal_governor *thermal_default_governor;
// Null until thermal_init has set up the class; zone and cooling-device registration answer
// -ENODEV while it is null.
struct device_class *thermal_class;

// The window before any was given to set_trips.
#define THERMAL_WINDOW_LOW (-INT_MAX)
// A bound left at its extreme means that no trip limits the window on that side.
#define THERMAL_WINDOW_HIGH INT_MAX

// ---- Governors ----

static struct thermal_governor *__find_governor(const char *name)
{
	struct thermal_governor *pos;

	// An empty name stands for the default governor, so the result may be null simply because no
	// default is registered yet. The callers hold thermal_governor_lock.
	if (!name || !name[0])
		return thermal_default_governor;
	list_for_each_entry(pos, &thermal_governor_list,
			    governor_list) if (!strncasecmp(name, pos->name, THERMAL_NAME_LENGTH)) return pos;
	return nullptr;
}

static void bind_previous_governor(struct thermal_zone_device *tz, const char *failed_gov_name)
{
	// tz->governor still names the old governor here, because thermal_set_governor changes the
	// field only after a successful bind. The old one was already unbound and has to be bound
	// again.
	if (tz->governor && tz->governor->bind_to_tz) {
		if (tz->governor->bind_to_tz(tz)) {
			dev_err(&tz->device,
				"governor %s failed to bind and the previous one (%s) failed to "
				"bind again, thermal zone "
				"%s has no governor\n",
				failed_gov_name, tz->governor->name, tz->type);
			tz->governor = nullptr;
		}
	}
}

// The caller holds thermal_governor_lock.
static int thermal_set_governor(struct thermal_zone_device *tz, struct thermal_governor *new_gov)
{
	int ret = 0;

	// The old governor lets go before the new one binds, so the two are never attached at once. A
	// null new_gov merely detaches. If the bind fails, the old governor is bound again and the
	// error of the new one is returned.
	if (tz->governor && tz->governor->unbind_from_tz)
		tz->governor->unbind_from_tz(tz);
	if (new_gov && new_gov->bind_to_tz) {
		ret = new_gov->bind_to_tz(tz);
		if (ret) {
			bind_previous_governor(tz, new_gov->name);
			return ret;
		}
	}
	tz->governor = new_gov;
	return ret;
}

int thermal_register_governor(struct thermal_governor *governor)
{
	struct thermal_zone_device *pos;
	int err;

	if (!governor)
		return -EINVAL;

	mutex_lock(&thermal_governor_lock);
	// Stands if the name is already taken; names are compared without regard to case.
	err = -EBUSY;
	if (!__find_governor(governor->name)) {
		err = 0;
		list_add(&governor->governor_list, &thermal_governor_list);
		if (!thermal_default_governor && !strcmp(governor->name, "step_wise"))
			thermal_default_governor = governor;
	}

	mutex_lock(&thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list, node)
	{
		// Zones whose governor came up earlier, or that have none named, keep
		// theirs.
		if (pos->governor || !pos->tzp)
			continue;
		// A zone may be registered before the governor it names. It runs on the default until then
		// and is switched here. A zone that fails to bind is logged and does not change the result
		// of the registration.
		if (!strncasecmp(pos->tzp->governor_name, governor->name, THERMAL_NAME_LENGTH)) {
			int ret = thermal_set_governor(pos, governor);
			if (ret)
				dev_err(&pos->device, "Failed to set governor %s for thermal zone %s: %d\n",
					governor->name, pos->type, ret);
		}
	}
	mutex_unlock(&thermal_list_lock);
	mutex_unlock(&thermal_governor_lock);
	return err;
}

void thermal_unregister_governor(struct thermal_governor *governor)
{
	struct thermal_zone_device *pos;

	if (!governor)
		return;

	mutex_lock(&thermal_governor_lock);
	// The name must lead back to this very object; another governor registered under the same name
	// is left in place.
	if (__find_governor(governor->name) != governor)
		goto exit;

	// Zones are detached before the governor leaves the list. They keep running, since
	// handle_thermal_trip uses the default governor for a zone that has none.
	mutex_lock(&thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list,
			    node) if (pos->governor &&
				      !strncasecmp(pos->governor->name, governor->name, THERMAL_NAME_LENGTH))
		thermal_set_governor(pos, nullptr);
	mutex_unlock(&thermal_list_lock);
	list_del(&governor->governor_list);
	if (thermal_default_governor == governor)
		thermal_default_governor = nullptr;
exit:
	mutex_unlock(&thermal_governor_lock);
}

int thermal_zone_device_set_policy(struct thermal_zone_device *tz, char *policy)
{
	struct thermal_governor *gov;
	int ret = -EINVAL;

	mutex_lock(&thermal_governor_lock);
	// Evaluation runs under the zone lock, so holding it here keeps the governor from changing
	// halfway through a pass over the trips. The governor lock comes first, as the lock order
	// asks.
	mutex_lock(&tz->lock);
	if (!device_is_registered(&tz->device))
		goto exit;
	// strim cuts trailing blanks by writing into the string, so the caller must pass a writable
	// buffer. An unknown name leaves the result at -EINVAL and the present governor in place.
	gov = __find_governor(strim(policy));
	if (!gov)
		goto exit;
	ret = thermal_set_governor(tz, gov);
exit:
	mutex_unlock(&tz->lock);
	mutex_unlock(&thermal_governor_lock);
	return ret;
}

int thermal_list_governor_names(char *buf)
{
	struct thermal_governor *pos;
	int count = 0;

	mutex_lock(&thermal_governor_lock);
	// count is both the length so far and the offset of the next name, so each name is appended
	// behind the last, followed by a space.
	list_for_each_entry(pos, &thermal_governor_list, governor_list) count +=
		sysfs_emit_at(buf, count, "%s ", pos->name);
	count += sysfs_emit_at(buf, count, "\n");
	mutex_unlock(&thermal_governor_lock);
	return count;
}

// The governors built into the image.
static struct thermal_governor *const thermal_builtin_governors[] = {
	&thermal_gov_step_wise,
};

static void thermal_unregister_governors(void)
{
	for (struct thermal_governor *gov : thermal_builtin_governors)
		thermal_unregister_governor(gov);
}

static int thermal_register_governors(void)
{
	size_t i;
	int ret = 0;

	for (i = 0; i < ARRAY_SIZE(thermal_builtin_governors); i++) {
		struct thermal_governor *gov = thermal_builtin_governors[i];
		ret = thermal_register_governor(gov);
		if (ret) {
			pr_err("Failed to register governor: '%s'\n", gov->name);
			break;
		}
		pr_info("Registered thermal governor '%s'\n", gov->name);
	}
	if (ret) {
		// i is the index of the governor that failed, so the loop undoes only those before it,
		// last one first. A failure at index 2 would unregister 1 and then 0; a failure at 0
		// undoes nothing.
		while (i-- > 0)
			thermal_unregister_governor(thermal_builtin_governors[i]);
	}
	return ret;
}

// ---- Cooling-device state ----

void thermal_cooling_device_apply_state(struct thermal_cooling_device *cdev)
{
	struct thermal_instance *instance;
	unsigned long target = 0;

	mutex_lock(&cdev->lock);
	// The flag means that the device already has the state its bindings ask for. The governor
	// clears it when a target changes, so several bindings of one device in a zone lead to a
	// single call of the driver.
	if (!cdev->updated) {
		// The largest request of all bindings, from every zone, wins.
		list_for_each_entry(instance, &cdev->thermal_instances, cdev_node)
		{
			// This value is a marker and not a state, so it must stay out of the maximum. Targets
			// of 2, 5 and no target give 5; if no binding has a target, the device goes to 0.
			if (instance->target == THERMAL_NO_TARGET)
				continue;
			if (instance->target > target)
				target = instance->target;
		}
		cdev->ops->set_cur_state(cdev, target);
		cdev->updated = true;
	}
	mutex_unlock(&cdev->lock);
}

enum thermal_trend thermal_zone_get_trend(struct thermal_zone_device *tz, int trip_index)
{
	enum thermal_trend trend;

	// The driver's own trend is used if the call succeeds. Otherwise the last two samples decide:
	// 45000 followed by 47000 is rising.
	if (tz->ops->get_trend && !tz->ops->get_trend(tz, tz->trips ? &tz->trips[trip_index] : nullptr, &trend))
		return trend;
	if (tz->temperature > tz->last_temperature)
		return THERMAL_TREND_RAISING;
	if (tz->temperature < tz->last_temperature)
		return THERMAL_TREND_DROPPING;
	return THERMAL_TREND_STABLE;
}

// ---- Evaluation ----

static void thermal_zone_device_set_polling(struct thermal_zone_device *tz, unsigned long delay)
{
	// Moves a poll that is already queued, so the interval counts from the latest evaluation. The
	// cancel does not wait for a running poll, because this code can itself be running inside that
	// poll.
	if (delay)
		mod_delayed_work(system_freezable_power_efficient_wq, &tz->poll_queue, delay);
	else
		cancel_delayed_work(&tz->poll_queue);
}

static void monitor_thermal_zone(struct thermal_zone_device *tz)
{
	// tz->passive counts the bindings of passive trips that have a target; while it is above zero
	// the passive delay replaces the normal one. With a count of zero and no polling delay nothing
	// is queued here.
	if (tz->mode != THERMAL_DEVICE_ENABLED)
		thermal_zone_device_set_polling(tz, 0);
	else if (tz->passive)
		thermal_zone_device_set_polling(tz, tz->passive_delay_jiffies);
	else if (tz->polling_delay_jiffies)
		thermal_zone_device_set_polling(tz, tz->polling_delay_jiffies);
}

// Programs the sensor's alarm window around the current temperature.
static void __thermal_zone_set_trips(struct thermal_zone_device *tz)
{
	int low = THERMAL_WINDOW_LOW, high = THERMAL_WINDOW_HIGH;
	const struct thermal_trip *low_setter = nullptr;
	bool same_trip = false;
	int ret;

	if (!tz->ops->set_trips)
		return;
	for (int i = 0; i < tz->num_trips; i++) {
		const struct thermal_trip *trip = &tz->trips[i];
		int trip_low = trip->temperature - trip->hysteresis;

		// Both comparisons are strict. At 50000, a trip at 60000 with hysteresis 5000 gives a low
		// of 55000, which is not below the temperature, and so sets only the high bound. A trip at
		// 45000 with hysteresis 2000 sets the low bound, and the window is 43000 to 60000.
		if (trip_low < tz->temperature && trip_low > low) {
			low = trip_low;
			low_setter = trip;
			// The low bound has moved to another trip, so an earlier match with the high bound no
			// longer holds. If this trip also sets the high bound, the test below turns the flag
			// on again.
			same_trip = false;
		}
		if (trip->temperature > tz->temperature && trip->temperature < high) {
			high = trip->temperature;
			same_trip = low_setter == trip;
		}
	}
	// An unchanged window is not sent again, which spares the driver a call on each poll that
	// stays within it.
	if (tz->prev_low_trip == low && tz->prev_high_trip == high)
		return;
	// A window bounded on both sides by one trip is sent only as the first.
	if (same_trip && (tz->prev_low_trip != THERMAL_WINDOW_LOW || tz->prev_high_trip != THERMAL_WINDOW_HIGH))
		return;
	tz->prev_low_trip = low;
	tz->prev_high_trip = high;
	ret = tz->ops->set_trips(tz, low, high);
	if (ret)
		dev_err(&tz->device, "Failed to set trips: %d\n", ret);
}

static void handle_critical_trips(struct thermal_zone_device *tz, const struct thermal_trip *trip)
{
	// A hot or critical trip at 0 or below is no trip.
	if (trip->temperature <= 0 || tz->temperature < trip->temperature)
		return;
	// The critical callback needs no check because registration fills it in. The hot callback is
	// optional, and without it a hot trip has no effect here.
	if (trip->type == THERMAL_TRIP_CRITICAL)
		tz->ops->critical(tz);
	else if (tz->ops->hot)
		tz->ops->hot(tz);
}

static void handle_thermal_trip(struct thermal_zone_device *tz, int trip_id)
{
	struct thermal_trip trip;

	// One bit per trip, settled at registration: trip 2 is tested with 0x4. Trip ids must
	// therefore stay below the width of the mask.
	if (tz->trips_disabled & (1U << trip_id))
		return;
	if (__thermal_zone_get_trip(tz, trip_id, &trip))
		return;
	// Unlike the disabled mask, this is looked at in each evaluation, so a trip takes part again
	// once it has a real temperature.
	if (trip.temperature == THERMAL_TEMP_INVALID)
		return;
	// Hot and critical trips go straight to the driver's callbacks and never reach the governor.
	if (trip.type == THERMAL_TRIP_CRITICAL || trip.type == THERMAL_TRIP_HOT) {
		handle_critical_trips(tz, &trip);
		return;
	}
	struct thermal_governor *gov = tz->governor ? tz->governor : thermal_default_governor;
	if (gov)
		gov->throttle(tz, trip_id);
}

// Both stored temperatures change only after a successful read. After a failed one the evaluation
// goes on with the old pair and so sees the same trend as before. -EAGAIN is not logged.
static void update_temperature(struct thermal_zone_device *tz)
{
	int temp;
	int ret = tz->ops->get_temp(tz, &temp);

	if (ret) {
		if (ret != -EAGAIN)
			dev_warn(&tz->device, "failed to read out thermal zone (%d)\n", ret);
		return;
	}
	tz->last_temperature = tz->temperature;
	tz->temperature = temp;
}

// The caller holds tz->lock. The order matters: the window and the trips need the new temperature,
// and polling comes last because the governor may have changed tz->passive, which selects the
// delay.
void __thermal_zone_device_update(struct thermal_zone_device *tz, int event)
{
	(void)event;
	if (WARN_ONCE(!tz->ops->get_temp, "'%s' must not be called without 'get_temp' ops set\n", __func__))
		return;
	// Polling of a disabled zone dies out here: a poll still queued returns without queuing the
	// next one.
	if (tz->mode != THERMAL_DEVICE_ENABLED)
		return;
	update_temperature(tz);
	__thermal_zone_set_trips(tz);
	for (int i = 0; i < tz->num_trips; i++)
		handle_thermal_trip(tz, i);
	monitor_thermal_zone(tz);
}

// A zone is present exactly while it is in the zone list.
static bool thermal_zone_is_present(struct thermal_zone_device *tz) { return !list_empty(&tz->node); }

void thermal_zone_device_update(struct thermal_zone_device *tz, int event)
{
	mutex_lock(&tz->lock);
	// Updates have no effect before the zone is listed or after unregistration has taken it off
	// the list. This also keeps a late poll from queuing itself again.
	if (thermal_zone_is_present(tz))
		__thermal_zone_device_update(tz, event);
	mutex_unlock(&tz->lock);
}

void thermal_zone_device_exec(struct thermal_zone_device *tz, void (*cb)(struct thermal_zone_device *, void *),
			      void *data)
{
	// The callback runs with the zone lock held, so it must not call functions that take it, such
	// as thermal_zone_device_update or thermal_zone_get_temp.
	mutex_lock(&tz->lock);
	cb(tz, data);
	mutex_unlock(&tz->lock);
}

static void thermal_zone_device_check(struct work_struct *work)
{
	struct thermal_zone_device *tz = container_of(to_delayed_work(work), struct thermal_zone_device, poll_queue);

	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
}

// Registration installs this for drivers that supply no critical callback.
void thermal_zone_device_critical(struct thermal_zone_device *tz)
{
	dev_emerg(&tz->device, "%s: critical temperature reached, shutting down\n", tz->type);
	hw_protection_shutdown("Temperature too high", 0);
}

static int thermal_zone_device_set_mode(struct thermal_zone_device *tz, enum thermal_device_mode mode)
{
	int ret = 0;

	mutex_lock(&tz->lock);
	// Asking for the present mode succeeds without calling the driver and without an evaluation.
	if (mode == tz->mode) {
		mutex_unlock(&tz->lock);
		return 0;
	}
	if (!device_is_registered(&tz->device)) {
		mutex_unlock(&tz->lock);
		return -ENODEV;
	}
	if (tz->ops->change_mode)
		ret = tz->ops->change_mode(tz, mode);
	// If the driver refuses, the old mode stays and its error is returned. The evaluation below
	// starts the polling of a zone just enabled and returns early for one just disabled.
	if (!ret)
		tz->mode = mode;
	__thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	mutex_unlock(&tz->lock);
	return ret;
}

int thermal_zone_device_enable(struct thermal_zone_device *tz)
{
	return thermal_zone_device_set_mode(tz, THERMAL_DEVICE_ENABLED);
}

int thermal_zone_device_disable(struct thermal_zone_device *tz)
{
	return thermal_zone_device_set_mode(tz, THERMAL_DEVICE_DISABLED);
}

int thermal_zone_get_temp(struct thermal_zone_device *tz, int *temp)
{
	int ret;

	// Error pointers are accepted too, so the result of thermal_zone_get_zone_by_name can be
	// passed on without a check of its own.
	if (IS_ERR_OR_NULL(tz))
		return -EINVAL;
	mutex_lock(&tz->lock);
	if (!tz->ops->get_temp)
		ret = -EINVAL;
	else if (!device_is_registered(&tz->device))
		ret = -ENODEV;
	else
		ret = tz->ops->get_temp(tz, temp);
	mutex_unlock(&tz->lock);
	return ret;
}

int thermal_zone_get_crit_temp(struct thermal_zone_device *tz, int *temp)
{
	int ret = -EINVAL;

	// The driver's own answer comes first and is fetched without the zone lock. Otherwise the
	// first critical trip in array order counts, and with none the result is -EINVAL and *temp is
	// left alone.
	if (tz->ops->get_crit_temp)
		return tz->ops->get_crit_temp(tz, temp);
	if (!tz->trips)
		return -EINVAL;
	mutex_lock(&tz->lock);
	for (int i = 0; i < tz->num_trips; i++) {
		if (tz->trips[i].type == THERMAL_TRIP_CRITICAL) {
			*temp = tz->trips[i].temperature;
			ret = 0;
			break;
		}
	}
	mutex_unlock(&tz->lock);
	return ret;
}

struct thermal_zone_device *thermal_zone_get_zone_by_name(const char *name)
{
	struct thermal_zone_device *pos, *ref = (struct thermal_zone_device *)ERR_PTR(-EINVAL);
	unsigned int found = 0;

	if (!name)
		return ref;
	mutex_lock(&thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list, node)
	{
		// The walk goes on after a match so that duplicates are noticed: one match returns the
		// zone, two or more -EEXIST, none -ENODEV. No reference is taken, so the caller must make
		// sure that the zone stays registered while it uses the pointer.
		if (!strncasecmp(name, pos->type, THERMAL_NAME_LENGTH)) {
			found++;
			ref = pos;
		}
	}
	mutex_unlock(&thermal_list_lock);
	if (found == 0)
		return (struct thermal_zone_device *)ERR_PTR(-ENODEV);
	if (found > 1)
		return (struct thermal_zone_device *)ERR_PTR(-EEXIST);
	return ref;
}

void *thermal_zone_device_priv(struct thermal_zone_device *tz) { return tz->devdata; }
const char *thermal_zone_device_type(struct thermal_zone_device *tz) { return tz->type; }
int thermal_zone_device_id(struct thermal_zone_device *tz) { return tz->id; }
struct device *thermal_zone_device(struct thermal_zone_device *tz) { return &tz->device; }

// ---- Bindings ----

// Searched without thermal_list_lock: the bind callbacks run under it.
static bool thermal_zone_listed(struct thermal_zone_device *tz)
{
	struct thermal_zone_device *pos;

	list_for_each_entry(pos, &thermal_tz_list, node) if (pos == tz) return true;
	return false;
}

static bool thermal_cdev_listed(struct thermal_cooling_device *cdev)
{
	struct thermal_cooling_device *pos;

	list_for_each_entry(pos, &thermal_cdev_list, node) if (pos == cdev) return true;
	return false;
}

int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip_index,
				     struct thermal_cooling_device *cdev, unsigned long upper, unsigned long lower,
				     unsigned int weight)
{
	struct thermal_instance *dev, *pos;
	const struct thermal_trip *trip;
	bool upper_no_limit = false;
	int result;

	if (trip_index < 0 || trip_index >= tz->num_trips)
		return -EINVAL;
	trip = &tz->trips[trip_index];
	if (!thermal_zone_listed(tz) || !thermal_cdev_listed(cdev))
		return -EINVAL;

	// For a device with max_state 10, two absent limits become 0 to 10. An explicit upper limit of
	// 12, or a lower limit above the upper one, is rejected.
	if (lower == THERMAL_NO_LIMIT)
		lower = 0;
	if (upper == THERMAL_NO_LIMIT) {
		upper = cdev->max_state;
		// Remembered so that thermal_cooling_device_update can raise this limit when the device's
		// maximum grows; a limit that was given as a number is not raised.
		upper_no_limit = true;
	}
	if (lower > upper || upper > cdev->max_state)
		return -EINVAL;

	dev = (struct thermal_instance *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	dev->tz = tz;
	dev->cdev = cdev;
	dev->trip = trip;
	dev->upper = upper;
	dev->upper_no_limit = upper_no_limit;
	dev->lower = lower;
	// The record starts zeroed, so initialized is false and the governor treats its first
	// evaluation as a fresh start.
	dev->target = THERMAL_NO_TARGET;
	dev->weight = (int)weight;

	result = ida_alloc(&tz->ida, GFP_KERNEL);
	if (result < 0)
		goto free_mem;
	dev->id = result;
	snprintf(dev->name, sizeof(dev->name), "cdev%d", dev->id);
	// The zone's directory gets a link and two files per binding. For id 0 these are cdev0,
	// cdev0_trip_point and cdev0_weight.
	result = sysfs_create_link(&tz->device.kobj, &cdev->device.kobj, dev->name);
	if (result)
		goto release_ida;

	snprintf(dev->attr_name, sizeof(dev->attr_name), "cdev%d_trip_point", dev->id);
	dev->attr.attr.name = dev->attr_name;
	dev->attr.attr.mode = 0444;
	dev->attr.show = trip_point_show;
	result = device_create_file(&tz->device, &dev->attr);
	if (result)
		goto remove_symbol_link;

	snprintf(dev->weight_attr_name, sizeof(dev->weight_attr_name), "cdev%d_weight", dev->id);
	dev->weight_attr.attr.name = dev->weight_attr_name;
	dev->weight_attr.attr.mode = 0644;
	dev->weight_attr.show = weight_show;
	dev->weight_attr.store = weight_store;
	result = device_create_file(&tz->device, &dev->weight_attr);
	if (result)
		goto remove_trip_file;

	mutex_lock(&tz->lock);
	mutex_lock(&cdev->lock);
	list_for_each_entry(pos, &tz->thermal_instances, tz_node)
	{
		// A zone and a cooling device that register at about the same time can both attempt this
		// binding. The second attempt ends here with -EEXIST and undoes its files below.
		if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
			result = -EEXIST;
			break;
		}
	}
	if (!result) {
		// The binding sits on two lists: the zone's, which the governor walks to set targets, and
		// the device's, which is walked to find the largest request.
		list_add_tail(&dev->tz_node, &tz->thermal_instances);
		list_add_tail(&dev->cdev_node, &cdev->thermal_instances);
		// Tells the registration under way that this zone has a new binding and needs an
		// evaluation.
		atomic_set(&tz->need_update, 1);
	}
	mutex_unlock(&cdev->lock);
	mutex_unlock(&tz->lock);
	if (!result)
		return 0;

	// Reached for a duplicate. Each label undoes one step and falls into the next, in the reverse
	// order of creation.
	device_remove_file(&tz->device, &dev->weight_attr);
remove_trip_file:
	device_remove_file(&tz->device, &dev->attr);
remove_symbol_link:
	sysfs_remove_link(&tz->device.kobj, dev->name);
release_ida:
	ida_free(&tz->ida, dev->id);
free_mem:
	kfree(dev);
	return result;
}

int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip_index,
				       struct thermal_cooling_device *cdev)
{
	struct thermal_instance *pos, *found = nullptr;

	if (trip_index < 0 || trip_index >= tz->num_trips)
		return -ENODEV;
	const struct thermal_trip *trip = &tz->trips[trip_index];

	mutex_lock(&tz->lock);
	mutex_lock(&cdev->lock);
	list_for_each_entry(pos, &tz->thermal_instances, tz_node)
	{
		if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
			// Leaves both lists under both locks, so neither an evaluation nor a walk over the
			// device's requests can come upon it afterwards.
			list_del(&pos->tz_node);
			list_del(&pos->cdev_node);
			found = pos;
			break;
		}
	}
	mutex_unlock(&cdev->lock);
	mutex_unlock(&tz->lock);
	if (!found)
		return -ENODEV;

	// The files go before the memory, since their handlers reach the binding through the
	// attributes embedded in it.
	device_remove_file(&tz->device, &found->weight_attr);
	device_remove_file(&tz->device, &found->attr);
	sysfs_remove_link(&tz->device.kobj, found->name);
	ida_free(&tz->ida, found->id);
	kfree(found);
	return 0;
}

struct thermal_instance *get_thermal_instance(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
					      int trip_index)
{
	struct thermal_instance *pos, *target_instance = nullptr;

	mutex_lock(&tz->lock);
	mutex_lock(&cdev->lock);
	if (trip_index >= 0 && trip_index < tz->num_trips) {
		const struct thermal_trip *trip = &tz->trips[trip_index];
		list_for_each_entry(pos, &tz->thermal_instances, tz_node)
		{
			if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
				target_instance = pos;
				break;
			}
		}
	}
	mutex_unlock(&cdev->lock);
	mutex_unlock(&tz->lock);
	// The locks are already dropped, so the pointer is good only as long as the binding is not
	// removed. A trip index out of range gives null, just like a missing binding.
	return target_instance;
}

// ---- Class release ----

static void thermal_release(struct device *dev)
{
	const char *name = dev_name(dev);

	// One release serves both kinds of device and tells them apart by name, so the prefixes given
	// to dev_set_name at registration must match these.
	if (!strncmp(name, "thermal_zone", sizeof("thermal_zone") - 1)) {
		struct thermal_zone_device *tz = to_thermal_zone(dev);
		thermal_zone_destroy_device_groups(tz);
		// The zone itself is not freed here: thermal_zone_device_unregister waits for this and
		// then frees it, so nothing may touch tz after this call.
		complete(&tz->removal);
	} else if (!strncmp(name, "cooling_device", sizeof("cooling_device") - 1)) {
		struct thermal_cooling_device *cdev = to_cooling_device(dev);
		ida_free(&thermal_cdev_ida, cdev->id);
		kfree_const(cdev->type);
		kfree(cdev);
	}
}

// ---- Cooling devices ----

static void bind_cdev(struct thermal_cooling_device *cdev)
{
	struct thermal_zone_device *pos;

	list_for_each_entry(pos, &thermal_tz_list, node)
	{
		if (!pos->ops->bind)
			continue;
		int ret = pos->ops->bind(pos, cdev);
		// A zone that refuses the device is logged and the remaining zones are still tried. The
		// callers hold thermal_list_lock.
		if (ret)
			dev_err(&pos->device, "binding zone %s with cdev %s failed:%d\n", pos->type, cdev->type, ret);
	}
}

static struct thermal_cooling_device *__thermal_cooling_device_register(struct device_node *np, const char *type,
									void *devdata,
									const struct thermal_cooling_device_ops *ops)
{
	struct thermal_cooling_device *cdev;
	struct thermal_zone_device *pos;
	int id, ret;

	// These three are called elsewhere without a check, so a device lacking one of them is
	// refused.
	if (!ops || !ops->get_max_state || !ops->get_cur_state || !ops->set_cur_state)
		return (struct thermal_cooling_device *)ERR_PTR(-EINVAL);
	if (!thermal_class)
		return (struct thermal_cooling_device *)ERR_PTR(-ENODEV);

	cdev = (struct thermal_cooling_device *)kzalloc(sizeof(*cdev), GFP_KERNEL);
	if (!cdev)
		return (struct thermal_cooling_device *)ERR_PTR(-ENOMEM);
	ret = ida_alloc(&thermal_cdev_ida, GFP_KERNEL);
	if (ret < 0)
		goto out_kfree_cdev;
	cdev->id = id = ret;

	cdev->type = kstrdup_const(type ? type : "", GFP_KERNEL);
	if (!cdev->type) {
		ret = -ENOMEM;
		goto out_ida_remove;
	}
	__mutex_init(&cdev->lock, "&cdev->lock", nullptr);
	INIT_LIST_HEAD(&cdev->thermal_instances);
	INIT_LIST_HEAD(&cdev->node);
	cdev->np = np;
	cdev->ops = ops;
	cdev->updated = false;
	cdev->device.dev_class = thermal_class;
	cdev->devdata = devdata;

	// The maximum has to be known before the zones bind, because limits are checked against it.
	ret = cdev->ops->get_max_state(cdev, &cdev->max_state);
	if (ret)
		goto out_cdev_type;
	thermal_cooling_device_setup_sysfs(cdev);
	ret = dev_set_name(&cdev->device, "cooling_device%d", cdev->id);
	if (ret)
		goto out_cdev_type;
	ret = device_register(&cdev->device);
	if (ret) {
		// The class release frees the type, the id and the record.
		put_device(&cdev->device);
		return (struct thermal_cooling_device *)ERR_PTR(ret);
	}

	// Listing and binding happen in one hold of the lock, so no zone can join or leave the list in
	// between.
	mutex_lock(&thermal_list_lock);
	list_add(&cdev->node, &thermal_cdev_list);
	bind_cdev(cdev);
	// The exchange lets exactly one caller take the pending mark, so a zone is evaluated once for
	// it, and zones without new bindings are skipped.
	list_for_each_entry(pos, &thermal_tz_list, node) if (atomic_cmpxchg(&pos->need_update, 1, 0) == 1)
		thermal_zone_device_update(pos, THERMAL_EVENT_UNSPECIFIED);
	mutex_unlock(&thermal_list_lock);
	return cdev;

out_cdev_type:
	kfree_const(cdev->type);
out_ida_remove:
	ida_free(&thermal_cdev_ida, id);
out_kfree_cdev:
	kfree(cdev);
	return (struct thermal_cooling_device *)ERR_PTR(ret);
}

struct thermal_cooling_device *thermal_cooling_device_register(const char *type, void *devdata,
							       const struct thermal_cooling_device_ops *ops)
{
	return __thermal_cooling_device_register(nullptr, type, devdata, ops);
}

struct thermal_cooling_device *thermal_of_cooling_device_register(struct device_node *np, const char *type,
								  void *devdata,
								  const struct thermal_cooling_device_ops *ops)
{
	return __thermal_cooling_device_register(np, type, devdata, ops);
}

static void thermal_cooling_device_release(struct device *, void *res)
{
	thermal_cooling_device_unregister(*(struct thermal_cooling_device **)res);
}

struct thermal_cooling_device *devm_thermal_of_cooling_device_register(struct device *dev, struct device_node *np,
								       const char *type, void *devdata,
								       const struct thermal_cooling_device_ops *ops)
{
	struct thermal_cooling_device **ptr, *tcd;

	// The record is allocated first, so once the registration has succeeded nothing is left that
	// could fail and need undoing.
	ptr = (struct thermal_cooling_device **)devres_alloc(thermal_cooling_device_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct thermal_cooling_device *)ERR_PTR(-ENOMEM);
	tcd = __thermal_cooling_device_register(np, type, devdata, ops);
	if (IS_ERR(tcd)) {
		devres_free(ptr);
		return tcd;
	}
	*ptr = tcd;
	devres_add(dev, ptr);
	return tcd;
}

void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev)
{
	struct thermal_zone_device *tz;

	if (!cdev)
		return;
	mutex_lock(&thermal_list_lock);
	// A device that is not listed, for instance one already unregistered, is left alone.
	if (!thermal_cdev_listed(cdev)) {
		mutex_unlock(&thermal_list_lock);
		return;
	}
	// Off the list first, so that a zone registering later does not bind it. Then the zones drop
	// their bindings, and only after that does the device go, with thermal_release freeing it at
	// the last reference.
	list_del(&cdev->node);
	list_for_each_entry(tz, &thermal_tz_list, node) if (tz->ops->unbind) tz->ops->unbind(tz, cdev);
	mutex_unlock(&thermal_list_lock);
	device_unregister(&cdev->device);
}

void thermal_cooling_device_update(struct thermal_cooling_device *cdev)
{
	struct thermal_instance *ti;
	unsigned long state;

	if (IS_ERR_OR_NULL(cdev))
		return;
	mutex_lock(&thermal_list_lock);
	if (!thermal_cdev_listed(cdev))
		goto unlock_list;
	mutex_lock(&cdev->lock);
	// If the driver cannot tell its maximum, the bindings keep their limits.
	if (cdev->ops->get_max_state(cdev, &cdev->max_state))
		goto unlock;
	state = cdev->max_state;
	list_for_each_entry(ti, &cdev->thermal_instances, cdev_node)
	{
		if (ti->upper == state)
			continue;
		// With a new maximum of 7, a binding limited to 5 stays at 5 if that limit was given and
		// rises to 7 if it had none. A binding of 8 to 10 with target 9 becomes 7 to 7 with target
		// 7.
		if (ti->upper < state) {
			if (ti->upper_no_limit)
				ti->upper = state;
			continue;
		}
		ti->upper = state;
		if (ti->lower > ti->upper)
			ti->lower = ti->upper;
		if (ti->target == THERMAL_NO_TARGET)
			continue;
		if (ti->target > ti->upper)
			ti->target = ti->upper;
	}
unlock:
	mutex_unlock(&cdev->lock);
unlock_list:
	mutex_unlock(&thermal_list_lock);
}

// ---- Zones ----

// Milliseconds to ticks; above a second, to whole seconds (a quarter
// second or less rounds down).
static unsigned long thermal_delay_jiffies(int delay_ms)
{
	unsigned long j = msecs_to_jiffies((unsigned int)delay_ms);

	// With HZ at 100, 1200 ms is 120 ticks and becomes 100, while 1500 ms is 150 ticks and becomes
	// 200. Up to a second the value is kept, and 0 stays 0, which means no polling.
	if (delay_ms > 1000) {
		unsigned long r = j % HZ;
		j = r <= HZ / 4 - 1 ? j - r : j + HZ - r;
	}
	return j;
}

static void thermal_zone_device_init(struct thermal_zone_device *tz)
{
	struct thermal_instance *pos;

	tz->temperature = THERMAL_TEMP_INVALID;
	// Set to the extremes so that the first real window differs from the stored one and is sent to
	// the driver.
	tz->prev_low_trip = THERMAL_WINDOW_LOW;
	tz->prev_high_trip = THERMAL_WINDOW_HIGH;
	list_for_each_entry(pos, &tz->thermal_instances, tz_node) pos->initialized = false;
}

struct thermal_zone_device *thermal_zone_device_register_with_trips(const char *type, struct thermal_trip *trips,
								    int num_trips, int mask, void *devdata,
								    struct thermal_zone_device_ops *ops,
								    const struct thermal_zone_params *tzp,
								    int passive_delay, int polling_delay)
{
	struct thermal_zone_device *tz;
	struct thermal_governor *governor;
	int id, result;

	if (!type || !type[0]) {
		pr_err("No thermal zone type defined\n");
		return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
	}
	if (strlen(type) >= THERMAL_NAME_LENGTH) {
		pr_err("Thermal zone name (%s) too long, should be under %d chars\n", type, THERMAL_NAME_LENGTH);
		return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
	}
	// The cast turns a negative count into a huge one, so one comparison covers both ends, and the
	// shift runs only for a count in range. The mask may hold bits of existing trips only: with 2
	// trips, 0x3 passes and 0x4 does not.
	if ((unsigned int)num_trips > THERMAL_MAX_TRIPS || (mask >> num_trips)) {
		pr_err("Incorrect number of thermal trips\n");
		return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
	}
	if (!ops) {
		pr_err("Thermal zone device ops not defined\n");
		return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
	}
	if (num_trips > 0 && !trips)
		return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
	if (!thermal_class)
		return (struct thermal_zone_device *)ERR_PTR(-ENODEV);

	tz = (struct thermal_zone_device *)kzalloc(sizeof(*tz), GFP_KERNEL);
	if (!tz)
		return (struct thermal_zone_device *)ERR_PTR(-ENOMEM);
	if (tzp) {
		// Copied, so the caller's structure may go away after the call and writes to the zone's
		// files do not reach it.
		tz->tzp = (struct thermal_zone_params *)kmemdup(tzp, sizeof(*tzp), GFP_KERNEL);
		if (!tz->tzp) {
			result = -ENOMEM;
			goto free_tz;
		}
	}
	INIT_LIST_HEAD(&tz->thermal_instances);
	INIT_LIST_HEAD(&tz->node);
	ida_init(&tz->ida);
	__mutex_init(&tz->lock, "&tz->lock", nullptr);
	init_completion(&tz->removal);
	// The poll item is ready before the zone is listed: an update from a
	// cooling device's registration may re-arm it from then on.
	INIT_WORK(&tz->poll_queue.work, thermal_zone_device_check);
	timer_setup(&tz->poll_queue.timer, delayed_work_timer_fn, TIMER_IRQSAFE);
	tz->poll_queue.wq = nullptr;
	tz->poll_queue.cpu = WORK_CPU_UNBOUND;

	id = ida_alloc(&thermal_tz_ida, GFP_KERNEL);
	if (id < 0) {
		result = id;
		goto free_tzp;
	}
	tz->id = id;
	strscpy(tz->type, type, sizeof(tz->type));
	// Written into the caller's table, which must therefore be writable and stay in place as long
	// as the zone.
	if (!ops->critical)
		ops->critical = thermal_zone_device_critical;
	tz->ops = ops;
	tz->device.dev_class = thermal_class;
	tz->devdata = devdata;
	// The array is used and not copied. The bindings point into it and find their trip by address,
	// so it must neither move nor be freed while the zone exists.
	tz->trips = trips;
	tz->num_trips = num_trips;
	tz->passive_delay_jiffies = thermal_delay_jiffies(passive_delay);
	tz->polling_delay_jiffies = thermal_delay_jiffies(polling_delay);

	result = thermal_zone_create_device_groups(tz, mask);
	if (result)
		goto remove_id;

	atomic_set(&tz->need_update, 1);
	result = dev_set_name(&tz->device, "thermal_zone%d", tz->id);
	if (result) {
		// The device was never registered, so no release will run and the groups are freed by
		// hand.
		thermal_zone_destroy_device_groups(tz);
		goto remove_id;
	}
	thermal_zone_device_init(tz);
	result = device_register(&tz->device);
	if (result)
		goto release_device;

	for (int i = 0; i < num_trips; i++) {
		struct thermal_trip trip;
		// A trip that cannot be read or sits at 0 is left out for good.
		if (thermal_zone_get_trip(tz, i, &trip) || !trip.temperature)
			tz->trips_disabled |= 1U << i;
	}

	// Lookup and bind share one hold of the lock, so the governor cannot be unregistered in
	// between. If the named one is not there yet the zone starts with none, and
	// thermal_register_governor attaches it later.
	mutex_lock(&thermal_governor_lock);
	governor = tz->tzp ? __find_governor(tz->tzp->governor_name) : thermal_default_governor;
	result = thermal_set_governor(tz, governor);
	if (result) {
		mutex_unlock(&thermal_governor_lock);
		goto unregister;
	}
	mutex_unlock(&thermal_governor_lock);

	mutex_lock(&thermal_list_lock);
	// The zone lock is needed as well, because thermal_zone_device_update tests the zone's
	// presence under that lock alone. From here on updates take effect.
	mutex_lock(&tz->lock);
	list_add_tail(&tz->node, &thermal_tz_list);
	mutex_unlock(&tz->lock);
	mutex_unlock(&thermal_list_lock);

	if (tz->ops->bind) {
		struct thermal_cooling_device *pos;
		mutex_lock(&thermal_list_lock);
		list_for_each_entry(pos, &thermal_cdev_list, node)
		{
			int ret = tz->ops->bind(tz, pos);
			if (ret)
				dev_err(&tz->device, "binding zone %s with cdev %s failed:%d\n", tz->type, pos->type,
					ret);
		}
		mutex_unlock(&thermal_list_lock);
	}

	// A cooling device registered since the zone was listed may already have done this first
	// evaluation and cleared the mark.
	if (atomic_cmpxchg(&tz->need_update, 1, 0) == 1)
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	return tz;

unregister:
	device_del(&tz->device);
release_device:
	// The class release destroys the groups and completes the removal.
	put_device(&tz->device);
remove_id:
	ida_free(&thermal_tz_ida, id);
free_tzp:
	kfree(tz->tzp);
free_tz:
	kfree(tz);
	return (struct thermal_zone_device *)ERR_PTR(result);
}

struct thermal_zone_device *thermal_tripless_zone_device_register(const char *type, void *devdata,
								  struct thermal_zone_device_ops *ops,
								  const struct thermal_zone_params *tzp)
{
	// No trips and no delays: such a zone is not polled, and its temperature is read only on
	// request or when the driver calls for an update.
	return thermal_zone_device_register_with_trips(type, nullptr, 0, 0, devdata, ops, tzp, 0, 0);
}

void thermal_zone_device_unregister(struct thermal_zone_device *tz)
{
	struct thermal_cooling_device *cdev;

	if (!tz)
		return;
	mutex_lock(&thermal_list_lock);
	if (!thermal_zone_listed(tz)) {
		mutex_unlock(&thermal_list_lock);
		return;
	}
	mutex_lock(&tz->lock);
	// Leaves the node linked to itself, which is what the presence test reads as gone; a plain
	// list_del would leave the zone looking present.
	list_del_init(&tz->node);
	mutex_unlock(&tz->lock);
	if (tz->ops->unbind)
		list_for_each_entry(cdev, &thermal_cdev_list, node) tz->ops->unbind(tz, cdev);
	mutex_unlock(&thermal_list_lock);

	// Waits for a running poll, which takes tz->lock, so that lock must not be held here. The zone
	// is already off the list, so a poll that is still running cannot queue another.
	cancel_delayed_work_sync(&tz->poll_queue);

	mutex_lock(&thermal_governor_lock);
	thermal_set_governor(tz, nullptr);
	mutex_unlock(&thermal_governor_lock);

	ida_free(&thermal_tz_ida, tz->id);
	ida_destroy(&tz->ida);
	device_del(&tz->device);
	put_device(&tz->device);
	// Someone may still hold a reference to the device. The release signals when the last one is
	// gone, and only then may the memory that contains the device be freed.
	wait_for_completion(&tz->removal);
	kfree(tz->tzp);
	kfree(tz);
}

// ---- Start-up ----

int thermal_init(void)
{
	// Governors come first, so the default one exists before the class lets the first zone
	// register.
	int result = thermal_register_governors();

	if (result)
		return result;
	thermal_class = (struct device_class *)kzalloc(sizeof(*thermal_class), GFP_KERNEL);
	if (!thermal_class) {
		result = -ENOMEM;
		goto unregister_governors;
	}
	thermal_class->name = "thermal";
	thermal_class->dev_release = thermal_release;
	result = class_register(thermal_class);
	if (result) {
		kfree(thermal_class);
		// Cleared so that later registrations answer -ENODEV instead of using a freed class.
		thermal_class = nullptr;
		goto unregister_governors;
	}
	return 0;

unregister_governors:
	thermal_unregister_governors();
	return result;
}
// Runs ahead of the device-level initcalls, so drivers that register there find the class ready.
postcore_initcall(thermal_init);
