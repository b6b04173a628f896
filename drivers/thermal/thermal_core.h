// What the thermal core's files share: the global lists and their locks,
// the class, the evaluation for callers that hold the zone's lock, and the
// sysfs set-up of zones, bindings and cooling devices.
#pragma once

#include <zelvo/thermal.h>

extern struct mutex thermal_governor_lock;
extern struct mutex thermal_list_lock;
extern struct list_head thermal_tz_list;
extern struct list_head thermal_cdev_list;
extern struct thermal_governor *thermal_default_governor;
extern struct device_class *thermal_class;

// The step-wise governor, the one built-in entry.
extern struct thermal_governor thermal_gov_step_wise;

// Start-up: the built-in governors, then the class "thermal".
int thermal_init(void);

// The evaluation of a zone; the caller holds its lock.
void __thermal_zone_device_update(struct thermal_zone_device *tz, int event);

// Sysfs (sysfs.cpp).
int thermal_zone_create_device_groups(struct thermal_zone_device *tz, int mask);
void thermal_zone_destroy_device_groups(struct thermal_zone_device *tz);
void thermal_cooling_device_setup_sysfs(struct thermal_cooling_device *cdev);
ssize_t trip_point_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t weight_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t weight_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
