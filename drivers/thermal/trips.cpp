// Trip points of a zone as drivers and governors read and change them, and
// the sensor's linear correction.
#include "thermal_core.h"

#include <zelvo/errno.h>

// Walks, reads and changes the trips array of a zone, and reports the slope and offset of its
// linear correction. The double-underscore read takes no lock and thermal_zone_get_trip wraps it
// in tz->lock, while the setter takes no lock of its own. A change is offered to the driver's
// callbacks first, enters the array after they succeed, and ends with a re-evaluation of the zone.
int for_each_thermal_trip(struct thermal_zone_device *tz, int (*cb)(struct thermal_trip *, void *), void *data)
{
	for (int i = 0; i < tz->num_trips; i++) {
		int ret = cb(&tz->trips[i], data);
		if (ret)
			return ret;
	}
	return 0;
}

int thermal_zone_get_num_trips(struct thermal_zone_device *tz) { return tz->num_trips; }

int __thermal_zone_get_trip(struct thermal_zone_device *tz, int trip_id, struct thermal_trip *trip)
{
	if (!tz || !tz->trips || trip_id < 0 || trip_id >= tz->num_trips || !trip)
		return -EINVAL;
	*trip = tz->trips[trip_id];
	return 0;
}

int thermal_zone_get_trip(struct thermal_zone_device *tz, int trip_id, struct thermal_trip *trip)
{
	mutex_lock(&tz->lock);
	int ret = __thermal_zone_get_trip(tz, trip_id, trip);
	mutex_unlock(&tz->lock);
	return ret;
}

int thermal_zone_set_trip(struct thermal_zone_device *tz, int trip_id, const struct thermal_trip *trip)
{
	struct thermal_trip t;
	int ret;

	if (!tz->trips || trip_id < 0 || trip_id >= tz->num_trips)
		return -EINVAL;
	t = tz->trips[trip_id];
	// The type of a trip is fixed; this call can change the temperature and the hysteresis.
	if (t.type != trip->type)
		return -EINVAL;
	if (t.temperature != trip->temperature && tz->ops->set_trip_temp) {
		ret = tz->ops->set_trip_temp(tz, trip_id, trip->temperature);
		if (ret)
			return ret;
	}
	if (t.hysteresis != trip->hysteresis && tz->ops->set_trip_hyst) {
		ret = tz->ops->set_trip_hyst(tz, trip_id, trip->hysteresis);
		if (ret)
			return ret;
	}
	if (t.temperature != trip->temperature || t.hysteresis != trip->hysteresis)
		tz->trips[trip_id] = *trip;
	// Evaluated even when nothing changed: the driver asked for it.
	__thermal_zone_device_update(tz, THERMAL_TRIP_CHANGED);
	return 0;
}

int thermal_zone_trip_id(struct thermal_zone_device *tz, const struct thermal_trip *trip)
{
	// An index exists just for pointers into the array itself. A pointer to a copy, such as one
	// filled in by thermal_zone_get_trip, gives -ENODATA.
	if (!tz->trips || trip < tz->trips || trip >= tz->trips + tz->num_trips)
		return -ENODATA;
	return (int)(trip - tz->trips);
}

int thermal_zone_get_slope(struct thermal_zone_device *tz)
{
	// Without parameters the correction is the identity: slope 1 here and offset 0 below.
	if (tz && tz->tzp)
		return tz->tzp->slope;
	return 1;
}

int thermal_zone_get_offset(struct thermal_zone_device *tz)
{
	if (tz && tz->tzp)
		return tz->tzp->offset;
	return 0;
}
