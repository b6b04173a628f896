// The step-wise governor: each bound cooling device moves at most one
// state per evaluation, up while the zone is at or above the trip and
// warming, down while it is below and cooling, and drops its request once
// back at its lower limit. Hysteresis plays no part.
#include "thermal_core.h"

static unsigned long clamp_state(unsigned long v, unsigned long lo, unsigned long hi)
{
	if (v >= hi)
		return hi;
	return v > lo ? v : lo;
}

static unsigned long get_target_state(struct thermal_instance *instance, enum thermal_trend trend, bool throttle)
{
	struct thermal_cooling_device *cdev = instance->cdev;
	unsigned long cur_state;

	// A failed read leaves cur at the lower limit: the result is still
	// clamped, or no target.
	cur_state = instance->lower;
	cdev->ops->get_cur_state(cdev, &cur_state);

	if (!instance->initialized)
		return throttle ? clamp_state(cur_state + 1, instance->lower, instance->upper) : THERMAL_NO_TARGET;
	if (throttle) {
		if (trend == THERMAL_TREND_RAISING)
			return clamp_state(cur_state + 1, instance->lower, instance->upper);
		return instance->target;
	}
	if (trend == THERMAL_TREND_DROPPING) {
		if (cur_state <= instance->lower)
			return THERMAL_NO_TARGET;
		return clamp_state(cur_state - 1, instance->lower, instance->upper);
	}
	return instance->target;
}

static void thermal_zone_trip_update(struct thermal_zone_device *tz, int trip_id)
{
	const struct thermal_trip *trip = &tz->trips[trip_id];
	enum thermal_trend trend = thermal_zone_get_trend(tz, trip_id);
	bool throttle = tz->temperature >= trip->temperature;
	struct thermal_instance *instance;

	list_for_each_entry(instance, &tz->thermal_instances, tz_node)
	{
		if (instance->trip != trip)
			continue;
		unsigned long old_target = instance->target;
		instance->target = get_target_state(instance, trend, throttle);
		if (instance->initialized && old_target == instance->target)
			continue;
		if (trip->type == THERMAL_TRIP_PASSIVE) {
			if (old_target == THERMAL_NO_TARGET && instance->target != THERMAL_NO_TARGET)
				tz->passive++;
			else if (old_target != THERMAL_NO_TARGET && instance->target == THERMAL_NO_TARGET)
				tz->passive--;
		}
		instance->initialized = true;
		mutex_lock(&instance->cdev->lock);
		instance->cdev->updated = false;
		mutex_unlock(&instance->cdev->lock);
	}
}

static int step_wise_throttle(struct thermal_zone_device *tz, int trip)
{
	struct thermal_instance *instance;

	thermal_zone_trip_update(tz, trip);
	list_for_each_entry(instance, &tz->thermal_instances, tz_node)
		thermal_cooling_device_apply_state(instance->cdev);
	return 0;
}

struct thermal_governor thermal_gov_step_wise = {
	.name = "step_wise",
	.bind_to_tz = nullptr,
	.unbind_from_tz = nullptr,
	.throttle = step_wise_throttle,
	.governor_list = {nullptr, nullptr},
};
