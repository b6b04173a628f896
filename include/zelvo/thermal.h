/*
 * Thermal management: zones (a temperature sensor with trip points),
 * cooling devices (an effort settable from state 0 to a maximum) and the
 * bindings between them, evaluated by a governor on every update or poll.
 * Temperatures are signed millidegrees Celsius.
 */
#pragma once

#include <zelvo/completion.h>
#include <zelvo/device.h>
#include <zelvo/idr.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/sysfs.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

/* The buffers of this size hold the terminating null too, so a name has at most 19 characters. */
#define THERMAL_NAME_LENGTH 20
/* Trips are numbered 0 to 30, so one bit for each fits in a u32 such as trips_disabled and leaves
   the sign bit of an int mask clear. */
#define THERMAL_MAX_TRIPS 31
/* -274 degrees Celsius lies below absolute zero (-273.15), so no real reading can equal this
   marker. */
#define THERMAL_TEMP_INVALID (-274000)
/* Has the same value as THERMAL_NO_TARGET, so only the field holding it tells the two apart. As an
   unsigned number it exceeds any real state, so test for it before taking a maximum or clamping. */
#define THERMAL_NO_LIMIT (~0UL)
#define THERMAL_NO_TARGET (~0UL)
#define THERMAL_WEIGHT_DEFAULT 0

/* The events a zone update is told of; the core itself uses these two. */
#define THERMAL_EVENT_UNSPECIFIED 0
#define THERMAL_TRIP_CHANGED 3

/* Disabled is zero, so a zero-filled zone counts as disabled until its mode is set. */
enum thermal_device_mode {
	THERMAL_DEVICE_DISABLED = 0,
	THERMAL_DEVICE_ENABLED = 1,
};

enum thermal_trip_type {
	THERMAL_TRIP_ACTIVE = 0,
	THERMAL_TRIP_PASSIVE = 1,
	THERMAL_TRIP_HOT = 2,
	THERMAL_TRIP_CRITICAL = 3,
};

enum thermal_trend {
	THERMAL_TREND_STABLE = 0,
	THERMAL_TREND_RAISING = 1,
	THERMAL_TREND_DROPPING = 2,
};

/* Declared ahead because the callback tables below take pointers to both before either is defined. */
struct thermal_zone_device;
struct thermal_cooling_device;

/* Bindings point at the trip itself (thermal_instance.trip), so the array must neither move nor be
   freed while a binding refers to it. */
struct thermal_trip {
	int temperature;
	int hysteresis;
	enum thermal_trip_type type;
	void *priv;
};
static_assert(sizeof(enum thermal_trip_type) == 4);
/* Three 4-byte fields and a 4-byte pointer make 16. With 8-byte pointers the size would be 24, so
   this also pins the 32-bit layout. */
static_assert(sizeof(struct thermal_trip) == 16);

struct thermal_zone_params {
	char governor_name[THERMAL_NAME_LENGTH];
	bool no_hwmon;
	u32 sustainable_power;
	s32 k_po;
	s32 k_pu;
	s32 k_i;
	s32 k_d;
	s32 integral_cutoff;
	s32 slope;
	s32 offset;
};
/* The 20-byte name and the one-byte flag end at 21, and padding carries the next u32 to 24. Eight
   4-byte fields follow, giving 24 + 32 = 56 in all. */
static_assert(offsetof(struct thermal_zone_params, sustainable_power) == 24);
static_assert(sizeof(struct thermal_zone_params) == 56);

struct thermal_zone_device_ops {
	int (*bind)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
	int (*unbind)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
	int (*get_temp)(struct thermal_zone_device *tz, int *temp);
	/* Takes a window, low and high, rather than one trip; the zone has matching fields in
	   prev_low_trip and prev_high_trip. */
	int (*set_trips)(struct thermal_zone_device *tz, int low, int high);
	int (*change_mode)(struct thermal_zone_device *tz, enum thermal_device_mode mode);
	int (*set_trip_temp)(struct thermal_zone_device *tz, int trip, int temp);
	int (*set_trip_hyst)(struct thermal_zone_device *tz, int trip, int hyst);
	int (*get_crit_temp)(struct thermal_zone_device *tz, int *temp);
	int (*get_trend)(struct thermal_zone_device *tz, const struct thermal_trip *trip, enum thermal_trend *trend);
	void (*hot)(struct thermal_zone_device *tz);
	void (*critical)(struct thermal_zone_device *tz);
};
static_assert(sizeof(struct thermal_zone_device_ops) == 11 * sizeof(void *));

/* One sysfs file of one trip: the attribute and the name it points into. */
struct thermal_trip_attr {
	/* Since the attribute points at the name beside it, a copied or moved record would still refer
	   to the old name; the array must stay in place while its files exist. */
	struct device_attribute attr;
	char name[THERMAL_NAME_LENGTH];
};

struct thermal_governor {
	char name[THERMAL_NAME_LENGTH];
	int (*bind_to_tz)(struct thermal_zone_device *tz);
	void (*unbind_from_tz)(struct thermal_zone_device *tz);
	int (*throttle)(struct thermal_zone_device *tz, int trip);
	/* The governor's own link in a list, so one record can be on only one such list at a time and
	   must outlive its membership. */
	struct list_head governor_list;
};

struct thermal_zone_device {
	int id;
	char type[THERMAL_NAME_LENGTH];
	/* Embedded, not pointed to, so that to_thermal_zone can get back to the zone; the zone's
	   memory must therefore last as long as references to the device do. */
	struct device device;
	struct completion removal;
	struct attribute_group trips_attribute_group;
	struct thermal_trip_attr *trip_temp_attrs;
	struct thermal_trip_attr *trip_type_attrs;
	struct thermal_trip_attr *trip_hyst_attrs;
	enum thermal_device_mode mode;
	void *devdata;
	struct thermal_trip *trips;
	int num_trips;
	u32 trips_disabled;
	/* Both delays are kept in ticks: at 100 ticks per second, a one-second period is 100. */
	unsigned long passive_delay_jiffies;
	unsigned long polling_delay_jiffies;
	int temperature;
	int last_temperature;
	int passive;
	int prev_low_trip;
	int prev_high_trip;
	/* Atomic, so it can be tested and cleared in one step without relying on the mutex. */
	atomic_t need_update;
	/* The pointer is not const, while devm_thermal_of_zone_register takes a const table, which
	   therefore cannot be stored here directly without a cast or a writable copy. */
	struct thermal_zone_device_ops *ops;
	struct thermal_zone_params *tzp;
	struct thermal_governor *governor;
	struct list_head thermal_instances;
	/* Numbers drawn from this allocator are unique within the zone only; two zones can hand out
	   the same one. */
	struct ida ida;
	struct mutex lock;
	struct list_head node;
	/* The work item lives inside the zone, so it must be cancelled, and a running handler waited
	   for, before the zone is freed. */
	struct delayed_work poll_queue;
};

struct thermal_cooling_device_ops {
	int (*get_max_state)(struct thermal_cooling_device *cdev, unsigned long *state);
	int (*get_cur_state)(struct thermal_cooling_device *cdev, unsigned long *state);
	int (*set_cur_state)(struct thermal_cooling_device *cdev, unsigned long state);
};

struct thermal_cooling_device {
	int id;
	/* A pointer, unlike the zone's type array, so the 19-character limit does not apply, but the
	   string must live as long as the device. */
	const char *type;
	unsigned long max_state;
	struct device device;
	struct device_node *np;
	void *devdata;
	const struct thermal_cooling_device_ops *ops;
	bool updated;
	struct mutex lock;
	struct list_head thermal_instances;
	struct list_head node;
};

/* One binding of a cooling device to a trip of a zone. It has a link for the zone's list and
   another for the cooling device's, so both must be undone before it is freed. */
struct thermal_instance {
	int id;
	char name[THERMAL_NAME_LENGTH];
	struct thermal_zone_device *tz;
	struct thermal_cooling_device *cdev;
	const struct thermal_trip *trip;
	bool initialized;
	unsigned long upper;
	unsigned long lower;
	/* A cooling state, or THERMAL_NO_TARGET when this binding asks for none; that marker must not
	   be handed to set_cur_state as a state. */
	unsigned long target;
	char attr_name[THERMAL_NAME_LENGTH];
	struct device_attribute attr;
	char weight_attr_name[THERMAL_NAME_LENGTH];
	struct device_attribute weight_attr;
	struct list_head tz_node;
	struct list_head cdev_node;
	int weight;
	bool upper_no_limit;
};

/* Subtracts the member's offset: with id (4 bytes) and type (20) ahead of it, a device at 0x1018
   gives a zone at 0x1000. The device must be one embedded in a zone; a null pointer is not caught. */
static inline struct thermal_zone_device *to_thermal_zone(struct device *dev)
{
	return container_of(dev, struct thermal_zone_device, device);
}
/* The offset differs from the zone's, so passing a zone's device here compiles but yields a wrong
   address. */
static inline struct thermal_cooling_device *to_cooling_device(struct device *dev)
{
	return container_of(dev, struct thermal_cooling_device, device);
}

/* Zones. */
struct thermal_zone_device *thermal_zone_device_register_with_trips(const char *type, struct thermal_trip *trips,
								    int num_trips, int mask, void *devdata,
								    struct thermal_zone_device_ops *ops,
								    const struct thermal_zone_params *tzp,
								    int passive_delay, int polling_delay);
/* Takes no trips, mask or delays, so a caller cannot request periodic polling through it. */
struct thermal_zone_device *thermal_tripless_zone_device_register(const char *type, void *devdata,
								  struct thermal_zone_device_ops *ops,
								  const struct thermal_zone_params *tzp);
void thermal_zone_device_unregister(struct thermal_zone_device *tz);
int thermal_zone_device_enable(struct thermal_zone_device *tz);
int thermal_zone_device_disable(struct thermal_zone_device *tz);
void thermal_zone_device_update(struct thermal_zone_device *tz, int event);
void thermal_zone_device_exec(struct thermal_zone_device *tz, void (*cb)(struct thermal_zone_device *, void *),
			      void *data);
void thermal_zone_device_critical(struct thermal_zone_device *tz);
struct thermal_zone_device *thermal_zone_get_zone_by_name(const char *name);
int thermal_zone_get_crit_temp(struct thermal_zone_device *tz, int *temp);
/* The reading comes back through temp because negative temperatures are valid: -5000 (-5 degrees)
   as a return value would look like an error number. */
int thermal_zone_get_temp(struct thermal_zone_device *tz, int *temp);
void *thermal_zone_device_priv(struct thermal_zone_device *tz);
const char *thermal_zone_device_type(struct thermal_zone_device *tz);
int thermal_zone_device_id(struct thermal_zone_device *tz);
struct device *thermal_zone_device(struct thermal_zone_device *tz);

/* Bindings. */
int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev,
				     unsigned long upper, unsigned long lower, unsigned int weight);
/* The zone, trip index and cooling device identify the binding; its limits and weight are not
   needed. */
int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev);

/* Cooling devices. */
struct thermal_cooling_device *thermal_cooling_device_register(const char *type, void *devdata,
							       const struct thermal_cooling_device_ops *ops);
struct thermal_cooling_device *thermal_of_cooling_device_register(struct device_node *np, const char *type,
								  void *devdata,
								  const struct thermal_cooling_device_ops *ops);
/* Tied to dev by the devm convention: the registration is undone when dev's driver detaches, so
   the caller needs no unregister call of its own. */
struct thermal_cooling_device *devm_thermal_of_cooling_device_register(struct device *dev, struct device_node *np,
								       const char *type, void *devdata,
								       const struct thermal_cooling_device_ops *ops);
void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev);
void thermal_cooling_device_update(struct thermal_cooling_device *cdev);

/* Governors. */
int thermal_register_governor(struct thermal_governor *governor);
void thermal_unregister_governor(struct thermal_governor *governor);
/* policy is not const, so pass a writable buffer rather than a string literal. */
int thermal_zone_device_set_policy(struct thermal_zone_device *tz, char *policy);
/* No size is passed, so buf must have room for the names of all registered governors. */
int thermal_list_governor_names(char *buf);
void thermal_cooling_device_apply_state(struct thermal_cooling_device *cdev);
/* Returns the trend itself, leaving no way to report that a get_trend callback failed. */
enum thermal_trend thermal_zone_get_trend(struct thermal_zone_device *tz, int trip);

/* Trips. */
int for_each_thermal_trip(struct thermal_zone_device *tz, int (*cb)(struct thermal_trip *, void *), void *data);
int thermal_zone_get_num_trips(struct thermal_zone_device *tz);
int __thermal_zone_get_trip(struct thermal_zone_device *tz, int trip_id, struct thermal_trip *trip);
int thermal_zone_get_trip(struct thermal_zone_device *tz, int trip_id, struct thermal_trip *trip);
int thermal_zone_set_trip(struct thermal_zone_device *tz, int trip_id, const struct thermal_trip *trip);
/* Goes from a trip's address to its index, for callers holding a thermal_trip pointer when the
   other calls want a number. */
int thermal_zone_trip_id(struct thermal_zone_device *tz, const struct thermal_trip *trip);
struct thermal_instance *get_thermal_instance(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
					      int trip);
int thermal_zone_get_slope(struct thermal_zone_device *tz);
int thermal_zone_get_offset(struct thermal_zone_device *tz);

/* Zones described by the device tree. */
struct thermal_zone_device *devm_thermal_of_zone_register(struct device *dev, int id, void *devdata,
							  const struct thermal_zone_device_ops *ops);
/* Ends a managed registration early; dev must be the device given to
   devm_thermal_of_zone_register, since the managed record hangs on it. */
void devm_thermal_of_zone_unregister(struct device *dev, struct thermal_zone_device *tz);
