// The thermal class's files: a zone's own files, its mode, one set per trip,
// the files of each binding, and the cooling devices' files.
#include "thermal_core.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kstrtox.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// ---- Zone files ----

static ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", to_thermal_zone(dev)->type);
}

// Goes through thermal_zone_get_temp, so a read of this file asks the sensor driver for a fresh
// value. It does not touch tz->temperature, so it does not disturb the trend that the evaluation
// derives from its own samples.
static ssize_t temp_show(struct device *dev, struct device_attribute *, char *buf)
{
	int temperature;
	int ret = thermal_zone_get_temp(to_thermal_zone(dev), &temperature);

	// A sensor that has no reading ready answers -EAGAIN; the reader of the file sees -ENODATA in
	// its place, while other errors pass through unchanged.
	if (ret == -EAGAIN)
		return -ENODATA;
	if (ret)
		return ret;
	return sysfs_emit(buf, "%d\n", temperature);
}

static ssize_t mode_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);
	int enabled;

	// thermal_zone_device_set_mode writes the mode under this lock. Only the flag is taken here,
	// and the text is formatted after the lock is dropped.
	mutex_lock(&tz->lock);
	enabled = tz->mode == THERMAL_DEVICE_ENABLED;
	mutex_unlock(&tz->lock);
	return sysfs_emit(buf, "%s\n", enabled ? "enabled" : "disabled");
}

static ssize_t mode_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);
	int result;

	// The comparison stops after the word itself, 7 characters for "enabled" and 8 for "disabled",
	// so the newline that echo appends does not spoil the match.
	if (!strncmp(buf, "enabled", sizeof("enabled") - 1))
		result = thermal_zone_device_enable(tz);
	else if (!strncmp(buf, "disabled", sizeof("disabled") - 1))
		result = thermal_zone_device_disable(tz);
	else
		result = -EINVAL;
	return result ? result : (ssize_t)count;
}

// A zone without a governor of its own prints "(null)", although handle_thermal_trip then falls
// back to the default governor for its trips.
static ssize_t policy_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);

	return sysfs_emit(buf, "%s\n", tz->governor ? tz->governor->name : "(null)");
}

static ssize_t policy_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	char name[THERMAL_NAME_LENGTH];

	// The name is copied because thermal_zone_device_set_policy trims it in place and buf is
	// const. The copy is cut to THERMAL_NAME_LENGTH - 1 characters. The trimming removes the
	// trailing newline, and a blank line ends up as an empty name, which selects the default
	// governor.
	snprintf(name, sizeof(name), "%s", buf);
	int ret = thermal_zone_device_set_policy(to_thermal_zone(dev), name);
	return ret ? ret : (ssize_t)count;
}

static ssize_t available_policies_show(struct device *, struct device_attribute *, char *buf)
{
	return thermal_list_governor_names(buf);
}

static ssize_t sustainable_power_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);

	// The parameters exist only if the registration was given some, but the file is there for all
	// zones, so a zone without them answers -EIO.
	if (!tz->tzp)
		return -EIO;
	return sysfs_emit(buf, "%u\n", tz->tzp->sustainable_power);
}

static ssize_t sustainable_power_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);
	unsigned int sustainable_power;

	if (!tz->tzp)
		return -EIO;
	if (kstrtouint(buf, 10, &sustainable_power))
		return -EINVAL;
	// This changes the zone's private copy made at registration; the structure the driver passed
	// in stays as it was.
	tz->tzp->sustainable_power = sustainable_power;
	return (ssize_t)count;
}

// The tuning values: kept and shown, acted on only through slope and offset.
#define create_s32_tzp_attr(name)                                                                                      \
	static ssize_t name##_show(struct device *dev, struct device_attribute *, char *buf)                           \
	{                                                                                                              \
		struct thermal_zone_device *tz = to_thermal_zone(dev);                                                 \
		if (!tz->tzp)                                                                                          \
			return -EIO;                                                                                   \
		return sysfs_emit(buf, "%d\n", tz->tzp->name);                                                         \
	}                                                                                                              \
	static ssize_t name##_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)      \
	{                                                                                                              \
		struct thermal_zone_device *tz = to_thermal_zone(dev);                                                 \
		int value;                                                                                             \
		if (!tz->tzp)                                                                                          \
			return -EIO;                                                                                   \
		if (kstrtoint(buf, 10, &value))                                                                        \
			return -EINVAL;                                                                                \
		tz->tzp->name = value;                                                                                 \
		return (ssize_t)count;                                                                                 \
	}                                                                                                              \
	static struct device_attribute dev_attr_##name = __ATTR_RW(name)

// Each use produces a show function, a store function and the attribute dev_attr_<name>. The
// argument is at once the file name and the field of the zone's parameters, so the two have to be
// spelled alike. Values are signed decimal, and text that does not parse gives -EINVAL.
create_s32_tzp_attr(k_po);
create_s32_tzp_attr(k_pu);
create_s32_tzp_attr(k_i);
create_s32_tzp_attr(k_d);
create_s32_tzp_attr(integral_cutoff);
create_s32_tzp_attr(slope);
create_s32_tzp_attr(offset);

static struct device_attribute dev_attr_type = __ATTR_RO(type);
static struct device_attribute dev_attr_temp = __ATTR_RO(temp);
static struct device_attribute dev_attr_policy = __ATTR_RW(policy);
static struct device_attribute dev_attr_available_policies = __ATTR_RO(available_policies);
static struct device_attribute dev_attr_sustainable_power = __ATTR_RW(sustainable_power);
static struct device_attribute dev_attr_mode = __ATTR_RW(mode);

static struct attribute *thermal_zone_dev_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_temp.attr,
	&dev_attr_policy.attr,
	&dev_attr_available_policies.attr,
	&dev_attr_sustainable_power.attr,
	&dev_attr_k_po.attr,
	&dev_attr_k_pu.attr,
	&dev_attr_k_i.attr,
	&dev_attr_k_d.attr,
	&dev_attr_integral_cutoff.attr,
	&dev_attr_slope.attr,
	&dev_attr_offset.attr,
	nullptr,
};

// With no group name the files land directly in the zone's directory instead of a subdirectory.
// Without an is_visible callback each file keeps the mode of its attribute.
static const struct attribute_group thermal_zone_attribute_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = thermal_zone_dev_attrs,
	.bin_attrs = nullptr,
};

static struct attribute *thermal_zone_mode_attrs[] = {&dev_attr_mode.attr, nullptr};

static const struct attribute_group thermal_zone_mode_attribute_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = thermal_zone_mode_attrs,
	.bin_attrs = nullptr,
};

// ---- Trip files ----

// The trip a file stands for, from the file's own name; a negative error
// when the name does not fit or the trip cannot be read.
static int trip_of_file(struct thermal_zone_device *tz, struct device_attribute *attr, const char *pattern,
			int *trip_id, struct thermal_trip *trip)
{
	// One converted number counts as a match: "trip_point_3_temp" with the pattern
	// "trip_point_%d_temp" gives trip 3. The callers hold tz->lock, so the trip copied out below
	// is consistent.
	if (sscanf(attr->attr.name, pattern, trip_id) != 1)
		return -EINVAL;
	// An access that gets the lock only after the zone's device was deleted ends here with
	// -ENODEV.
	if (!device_is_registered(&tz->device))
		return -ENODEV;
	return __thermal_zone_get_trip(tz, *trip_id, trip);
}

static ssize_t trip_point_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// Indexed by the numeric value of the trip type, so the order has to follow that enumeration.
	static const char *const names[] = {"active", "passive", "hot", "critical"};
	struct thermal_zone_device *tz = to_thermal_zone(dev);
	struct thermal_trip trip;
	int trip_id;

	mutex_lock(&tz->lock);
	int result = trip_of_file(tz, attr, "trip_point_%d_type", &trip_id, &trip);
	mutex_unlock(&tz->lock);
	if (result)
		return result;
	// Read as a number: a driver may have stored a type outside the four.
	unsigned int type;
	memcpy(&type, &trip.type, sizeof(type));
	// The number is unsigned, so a negative type becomes a large value and fails the same single
	// bounds test.
	return sysfs_emit(buf, "%s\n", type < ARRAY_SIZE(names) ? names[type] : "unknown");
}

static ssize_t trip_point_temp_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);
	struct thermal_trip trip;
	int trip_id;

	mutex_lock(&tz->lock);
	int result = trip_of_file(tz, attr, "trip_point_%d_temp", &trip_id, &trip);
	mutex_unlock(&tz->lock);
	if (result)
		return result;
	return sysfs_emit(buf, "%d\n", trip.temperature);
}

static ssize_t trip_point_hyst_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);
	struct thermal_trip trip;
	int trip_id;

	mutex_lock(&tz->lock);
	int result = trip_of_file(tz, attr, "trip_point_%d_hyst", &trip_id, &trip);
	mutex_unlock(&tz->lock);
	if (result)
		return result;
	return sysfs_emit(buf, "%d\n", trip.hysteresis);
}

static ssize_t trip_point_hyst_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_thermal_zone(dev);
	struct thermal_trip trip;
	int trip_id;

	// The lock spans the read, the change and the write. The whole trip is read first and only its
	// hysteresis replaced, so type and temperature go back as they were; without the one lock a
	// change made in between would be overwritten. Each step runs only if the one before
	// succeeded, and a failure reaches the single unlock below.
	mutex_lock(&tz->lock);
	int result = trip_of_file(tz, attr, "trip_point_%d_hyst", &trip_id, &trip);
	if (!result)
		result = kstrtoint(buf, 10, &trip.hysteresis);
	if (!result)
		result = thermal_zone_set_trip(tz, trip_id, &trip);
	mutex_unlock(&tz->lock);
	return result ? result : (ssize_t)count;
}

static void trip_attr_fill(struct thermal_trip_attr *a, const char *pattern, int trip, umode_t mode,
			   ssize_t (*show)(struct device *, struct device_attribute *, char *))
{
	snprintf(a->name, sizeof(a->name), pattern, trip);
	// The attribute points at the name stored beside it, so the array holding both must stay in
	// place as long as the file exists.
	a->attr.attr.name = a->name;
	a->attr.attr.mode = mode;
	a->attr.show = show;
	// Without a store function the file is read-only; create_trip_attrs adds one for a writable
	// hysteresis.
	a->attr.store = nullptr;
}

// Also cleans up after a partly failed create_trip_attrs, since kfree accepts null. The pointers
// are cleared so that a second call frees nothing twice.
static void destroy_trip_attrs(struct thermal_zone_device *tz)
{
	kfree(tz->trip_type_attrs);
	kfree(tz->trip_temp_attrs);
	kfree(tz->trip_hyst_attrs);
	kfree(tz->trips_attribute_group.attrs);
	tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
	tz->trips_attribute_group.attrs = nullptr;
}

static int create_trip_attrs(struct thermal_zone_device *tz)
{
	int n = tz->num_trips;
	// Three files per trip plus the null that ends the list. For n = 2 that is 7 slots: types in 0
	// and 1, temperatures in 2 and 3, hystereses in 4 and 5, and the end marker in 6.
	auto **attrs = (struct attribute **)kcalloc((size_t)(n * 3 + 1), sizeof(struct attribute *), GFP_KERNEL);
	tz->trip_type_attrs =
		(struct thermal_trip_attr *)kcalloc((size_t)n, sizeof(struct thermal_trip_attr), GFP_KERNEL);
	tz->trip_temp_attrs =
		(struct thermal_trip_attr *)kcalloc((size_t)n, sizeof(struct thermal_trip_attr), GFP_KERNEL);
	tz->trip_hyst_attrs =
		(struct thermal_trip_attr *)kcalloc((size_t)n, sizeof(struct thermal_trip_attr), GFP_KERNEL);
	// Stored before the check so that destroy_trip_attrs frees this list together with the three
	// arrays.
	tz->trips_attribute_group.attrs = attrs;
	if (!attrs || !tz->trip_type_attrs || !tz->trip_temp_attrs || !tz->trip_hyst_attrs) {
		destroy_trip_attrs(tz);
		return -ENOMEM;
	}

	for (int i = 0; i < n; i++) {
		trip_attr_fill(&tz->trip_type_attrs[i], "trip_point_%d_type", i, 0444, trip_point_type_show);
		trip_attr_fill(&tz->trip_temp_attrs[i], "trip_point_%d_temp", i, 0444, trip_point_temp_show);
		trip_attr_fill(&tz->trip_hyst_attrs[i], "trip_point_%d_hyst", i, 0444, trip_point_hyst_show);
		// Only a driver with set_trip_hyst gets a writable hysteresis file: 0444 | 0200 makes
		// 0644. Mode and store function are set together, as one is of no use without the other.
		if (tz->ops->set_trip_hyst) {
			tz->trip_hyst_attrs[i].attr.attr.mode |= 0200;
			tz->trip_hyst_attrs[i].attr.store = trip_point_hyst_store;
		}
		// All types, then all temperatures, then all hystereses.
		attrs[i] = &tz->trip_type_attrs[i].attr.attr;
		attrs[i + n] = &tz->trip_temp_attrs[i].attr.attr;
		attrs[i + 2 * n] = &tz->trip_hyst_attrs[i].attr.attr;
	}
	attrs[3 * n] = nullptr;
	return 0;
}

int thermal_zone_create_device_groups(struct thermal_zone_device *tz, int mask)
{
	(void)mask;
	// Three groups and a terminating null. The array is zeroed, so for a zone without trips slot 2
	// stays null and ends the list there.
	const int size = 4;
	auto **groups = (const struct attribute_group **)kcalloc(size, sizeof(struct attribute_group *), GFP_KERNEL);

	if (!groups)
		return -ENOMEM;
	groups[0] = &thermal_zone_attribute_group;
	groups[1] = &thermal_zone_mode_attribute_group;
	if (tz->num_trips > 0) {
		if (create_trip_attrs(tz)) {
			kfree(groups);
			return -ENOMEM;
		}
		tz->trips_attribute_group.name = nullptr;
		groups[2] = &tz->trips_attribute_group;
	}
	// This must be set before device_register, which creates the files from the groups;
	// thermal_zone_device_register_with_trips keeps that order.
	tz->device.groups = groups;
	return 0;
}

void thermal_zone_destroy_device_groups(struct thermal_zone_device *tz)
{
	if (!tz)
		return;
	// Relies on num_trips being the same as when the groups were built. The two static groups are
	// shared by the zones and are not freed, only the array that points at them.
	if (tz->num_trips > 0)
		destroy_trip_attrs(tz);
	kfree(tz->device.groups);
	tz->device.groups = nullptr;
}

// ---- Binding files ----

ssize_t trip_point_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The attribute is embedded in the binding, which is how the handler finds its data. A binding
	// has two such attributes, so the member named here must be the one this handler was installed
	// on.
	struct thermal_instance *instance = container_of(attr, struct thermal_instance, attr);

	return sysfs_emit(buf, "%d\n", thermal_zone_trip_id(to_thermal_zone(dev), instance->trip));
}

ssize_t weight_show(struct device *, struct device_attribute *attr, char *buf)
{
	struct thermal_instance *instance = container_of(attr, struct thermal_instance, weight_attr);

	return sysfs_emit(buf, "%d\n", instance->weight);
}

ssize_t weight_store(struct device *, struct device_attribute *attr, const char *buf, size_t count)
{
	struct thermal_instance *instance = container_of(attr, struct thermal_instance, weight_attr);
	int weight;
	// Base 0 also takes hexadecimal with 0x and octal with a leading 0, unlike the decimal tuning
	// files. The parser's own error is returned.
	int ret = kstrtoint(buf, 0, &weight);

	if (ret)
		return ret;
	instance->weight = weight;
	return (ssize_t)count;
}

// ---- Cooling-device files ----

static ssize_t cdev_type_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", to_cooling_device(dev)->type);
}

static ssize_t max_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%ld\n", (long)to_cooling_device(dev)->max_state);
}

// The state is asked from the driver on each read, whereas max_state shows the value cached at
// registration or by thermal_cooling_device_update.
static ssize_t cur_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_cooling_device *cdev = to_cooling_device(dev);
	unsigned long state;
	int ret = cdev->ops->get_cur_state(cdev, &state);

	if (ret)
		return ret;
	return sysfs_emit(buf, "%ld\n", (long)state);
}

static ssize_t cur_state_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_cooling_device *cdev = to_cooling_device(dev);
	long state;
	int result;

	if (sscanf(buf, "%ld\n", &state) != 1)
		return -EINVAL;
	// Parsed as signed so that a negative number is caught here instead of turning into a huge
	// state. With max_state 5, the values 0 to 5 pass.
	if (state < 0 || (unsigned long)state > cdev->max_state)
		return -EINVAL;
	// The lock keeps this from overlapping with thermal_cooling_device_apply_state. cdev->updated
	// is left alone, so the written state stands until a governor clears that flag and the
	// requests are applied again.
	mutex_lock(&cdev->lock);
	result = cdev->ops->set_cur_state(cdev, (unsigned long)state);
	mutex_unlock(&cdev->lock);
	return result ? result : (ssize_t)count;
}

// Spelled out with __ATTR because the zones already use the C name dev_attr_type, while the file
// here is to be called "type" too.
static struct device_attribute dev_attr_cdev_type = __ATTR(type, 0444, cdev_type_show, nullptr);
static struct device_attribute dev_attr_max_state = __ATTR_RO(max_state);
static struct device_attribute dev_attr_cur_state = __ATTR_RW(cur_state);

static struct attribute *cooling_device_attrs[] = {
	&dev_attr_cdev_type.attr,
	&dev_attr_max_state.attr,
	&dev_attr_cur_state.attr,
	nullptr,
};

static const struct attribute_group cooling_device_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = cooling_device_attrs,
	.bin_attrs = nullptr,
};

static const struct attribute_group *cooling_device_attr_groups[] = {&cooling_device_attr_group, nullptr};

// Must run before device_register. The groups are static and shared by the cooling devices, so
// there is nothing to free on release.
void thermal_cooling_device_setup_sysfs(struct thermal_cooling_device *cdev)
{
	cdev->device.groups = cooling_device_attr_groups;
}
