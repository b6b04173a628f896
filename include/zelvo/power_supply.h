/*
 * The power-supply class: mains adapters, USB ports and batteries under
 * /sys/class/power_supply, their properties in sysfs and uevents, the
 * links between suppliers and the supplies they feed, and the static
 * description of a battery with its characteristic tables.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/device.h>
#include <limits.h>
#include <zelvo/notifier.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

/* Describes power supplies as a constant driver description plus a live record that embeds a
   device. A driver passes a power_supply_desc and a power_supply_config to a register function and
   gets back the power_supply, which its callbacks then receive as their first argument. Values
   travel as a property number and a one-word union, in both directions. Battery data is separate:
   it is fetched into a power_supply_battery_info, queried through the table helpers, and handed
   back with power_supply_put_battery_info. */
struct device_node;
struct fwnode_handle;
struct led_trigger;
struct thermal_zone_device;

/* The properties, by number: the index into the class's property table. */
enum power_supply_property {
	/* Numbering starts at 0 and has no gaps, so a new entry placed in the middle shifts every
	   later number. Anything indexed by property has to move with it. */
	POWER_SUPPLY_PROP_STATUS = 0,
	POWER_SUPPLY_PROP_CHARGE_TYPE,
	POWER_SUPPLY_PROP_HEALTH,
	POWER_SUPPLY_PROP_PRESENT,
	POWER_SUPPLY_PROP_ONLINE,
	POWER_SUPPLY_PROP_AUTHENTIC,
	POWER_SUPPLY_PROP_TECHNOLOGY,
	POWER_SUPPLY_PROP_CYCLE_COUNT,
	POWER_SUPPLY_PROP_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_VOLTAGE_MIN,
	POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_NOW,
	POWER_SUPPLY_PROP_VOLTAGE_AVG,
	POWER_SUPPLY_PROP_VOLTAGE_OCV,
	POWER_SUPPLY_PROP_VOLTAGE_BOOT,
	POWER_SUPPLY_PROP_CURRENT_MAX,
	POWER_SUPPLY_PROP_CURRENT_NOW,
	POWER_SUPPLY_PROP_CURRENT_AVG,
	POWER_SUPPLY_PROP_CURRENT_BOOT,
	POWER_SUPPLY_PROP_POWER_NOW,
	POWER_SUPPLY_PROP_POWER_AVG,
	POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_FULL,
	POWER_SUPPLY_PROP_CHARGE_EMPTY,
	POWER_SUPPLY_PROP_CHARGE_NOW,
	POWER_SUPPLY_PROP_CHARGE_AVG,
	POWER_SUPPLY_PROP_CHARGE_COUNTER,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_END_THRESHOLD,
	POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR,
	POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
	POWER_SUPPLY_PROP_INPUT_VOLTAGE_LIMIT,
	POWER_SUPPLY_PROP_INPUT_POWER_LIMIT,
	POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_FULL,
	POWER_SUPPLY_PROP_ENERGY_EMPTY,
	POWER_SUPPLY_PROP_ENERGY_NOW,
	POWER_SUPPLY_PROP_ENERGY_AVG,
	POWER_SUPPLY_PROP_CAPACITY,
	POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
	POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
	POWER_SUPPLY_PROP_CAPACITY_ERROR_MARGIN,
	POWER_SUPPLY_PROP_CAPACITY_LEVEL,
	POWER_SUPPLY_PROP_TEMP,
	POWER_SUPPLY_PROP_TEMP_MAX,
	POWER_SUPPLY_PROP_TEMP_MIN,
	POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
	POWER_SUPPLY_PROP_TEMP_AMBIENT,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
	POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
	POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
	POWER_SUPPLY_PROP_TYPE,
	POWER_SUPPLY_PROP_USB_TYPE,
	POWER_SUPPLY_PROP_SCOPE,
	POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
	POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
	POWER_SUPPLY_PROP_CALIBRATE,
	POWER_SUPPLY_PROP_MANUFACTURE_YEAR,
	POWER_SUPPLY_PROP_MANUFACTURE_MONTH,
	POWER_SUPPLY_PROP_MANUFACTURE_DAY,
	POWER_SUPPLY_PROP_MODEL_NAME,
	POWER_SUPPLY_PROP_MANUFACTURER,
	POWER_SUPPLY_PROP_SERIAL_NUMBER,
};
/* Kept by hand as a plain number; the assertion below stops the build when an entry is added
   without raising it. The last property is number 75, hence 76. */
#define POWER_SUPPLY_PROP_COUNT 76
static_assert(POWER_SUPPLY_PROP_SERIAL_NUMBER + 1 == POWER_SUPPLY_PROP_COUNT);

/* Zero means unknown, so a zeroed value claims no state. Not charging is distinct from discharging
   and from full. */
enum {
	POWER_SUPPLY_STATUS_UNKNOWN = 0,
	POWER_SUPPLY_STATUS_CHARGING,
	POWER_SUPPLY_STATUS_DISCHARGING,
	POWER_SUPPLY_STATUS_NOT_CHARGING,
	POWER_SUPPLY_STATUS_FULL,
};

/* Unknown (0) and none (1) differ: the first says the charge type cannot be told, the second that
   no charging takes place. */
enum {
	POWER_SUPPLY_CHARGE_TYPE_UNKNOWN = 0,
	POWER_SUPPLY_CHARGE_TYPE_NONE,
	POWER_SUPPLY_CHARGE_TYPE_TRICKLE,
	POWER_SUPPLY_CHARGE_TYPE_FAST,
	POWER_SUPPLY_CHARGE_TYPE_STANDARD,
	POWER_SUPPLY_CHARGE_TYPE_ADAPTIVE,
	POWER_SUPPLY_CHARGE_TYPE_CUSTOM,
	POWER_SUPPLY_CHARGE_TYPE_LONGLIFE,
	POWER_SUPPLY_CHARGE_TYPE_BYPASS,
};

enum {
	POWER_SUPPLY_TECHNOLOGY_UNKNOWN = 0,
	POWER_SUPPLY_TECHNOLOGY_NiMH,
	POWER_SUPPLY_TECHNOLOGY_LION,
	POWER_SUPPLY_TECHNOLOGY_LIPO,
	POWER_SUPPLY_TECHNOLOGY_LiFe,
	POWER_SUPPLY_TECHNOLOGY_NiCd,
	POWER_SUPPLY_TECHNOLOGY_LiMn,
};

/* Unlike the neighbouring lists, zero is a real setting here, automatic, so a zeroed value cannot
   stand for "not known". */
enum {
	POWER_SUPPLY_CHARGE_BEHAVIOUR_AUTO = 0,
	POWER_SUPPLY_CHARGE_BEHAVIOUR_INHIBIT_CHARGE,
	POWER_SUPPLY_CHARGE_BEHAVIOUR_FORCE_DISCHARGE,
};

enum {
	POWER_SUPPLY_SCOPE_UNKNOWN = 0,
	POWER_SUPPLY_SCOPE_SYSTEM,
	POWER_SUPPLY_SCOPE_DEVICE,
};

enum power_supply_type {
	POWER_SUPPLY_TYPE_UNKNOWN = 0,
	POWER_SUPPLY_TYPE_BATTERY,
	POWER_SUPPLY_TYPE_UPS,
	POWER_SUPPLY_TYPE_MAINS,
	POWER_SUPPLY_TYPE_USB,
	POWER_SUPPLY_TYPE_USB_DCP,
	POWER_SUPPLY_TYPE_USB_CDP,
	POWER_SUPPLY_TYPE_USB_ACA,
	POWER_SUPPLY_TYPE_USB_TYPE_C,
	POWER_SUPPLY_TYPE_USB_PD,
	POWER_SUPPLY_TYPE_USB_PD_DRP,
	POWER_SUPPLY_TYPE_APPLE_BRICK_ID,
	POWER_SUPPLY_TYPE_WIRELESS,
};

/* Numbered independently of enum power_supply_type, though many names correspond: DCP is 2 here
   and 5 there, PD is 6 here and 9 there. Both can travel as intval, where the compiler no longer
   tells them apart, so never carry a number from one list to the other. */
enum power_supply_usb_type {
	POWER_SUPPLY_USB_TYPE_UNKNOWN = 0,
	POWER_SUPPLY_USB_TYPE_SDP,
	POWER_SUPPLY_USB_TYPE_DCP,
	POWER_SUPPLY_USB_TYPE_CDP,
	POWER_SUPPLY_USB_TYPE_ACA,
	POWER_SUPPLY_USB_TYPE_C,
	POWER_SUPPLY_USB_TYPE_PD,
	POWER_SUPPLY_USB_TYPE_PD_DRP,
	POWER_SUPPLY_USB_TYPE_PD_PPS,
	POWER_SUPPLY_USB_TYPE_APPLE_BRICK_ID,
};

/* The one word a property holds: a number, or text for the three text properties. */
union power_supply_propval {
	/* Both members share the same storage, and nothing in the union records which was written. The
	   reader must decide from the property number; reading strval after an intval was stored would
	   turn a number into a pointer. */
	int intval;
	const char *strval;
};
/* Holds only where pointers are 4 bytes wide, which ties this declaration to a 32-bit target. */
static_assert(sizeof(union power_supply_propval) == 4);

struct power_supply;

/* The supply refers to its description by pointer, so the description, and the arrays it points
   to, must live as long as the supply does. */
struct power_supply_desc {
	const char *name;
	enum power_supply_type type;
	/* The two arrays here have no end marker; each is bounded only by the count that follows it,
	   and the two must be changed together. */
	const enum power_supply_usb_type *usb_types;
	size_t num_usb_types;
	const enum power_supply_property *properties;
	size_t num_properties;
	/* The value comes back through val, and the return code tells whether it is valid, so a caller
	   must check the code before using val. */
	int (*get_property)(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val);
	int (*set_property)(struct power_supply *psy, enum power_supply_property psp,
			    const union power_supply_propval *val);
	int (*property_is_writeable)(struct power_supply *psy, enum power_supply_property psp);
	void (*external_power_changed)(struct power_supply *psy);
	void (*set_charged)(struct power_supply *psy);
	bool no_thermal;
};

/* Per-instance settings, as opposed to the description, which several supplies of one kind could
   share. Node, driver data and the supplied_to list have counterparts in struct power_supply;
   fwnode and attr_grp do not. */
struct power_supply_config {
	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	void *drv_data;
	const struct attribute_group **attr_grp;
	char **supplied_to;
	size_t num_supplicants;
};

/* A capacity table entry, a resistance table entry, a voltage-to-resistance entry. */
struct power_supply_battery_ocv_table {
	/* One point of a curve, pairing an open-circuit voltage with a capacity. A whole curve is an
	   array of these plus a separate length, since the entry has no terminator value. */
	int ocv;
	int capacity;
};
struct power_supply_resistance_temp_table {
	int temp;
	int resistance;
};
struct power_supply_vbat_ri_table {
	int vbat_uv;
	int ri_uohm;
};
struct power_supply_maintenance_charge_table {
	int charge_current_max_ua;
	int charge_voltage_max_uv;
	int charge_safety_timer_minutes;
};
static_assert(sizeof(struct power_supply_maintenance_charge_table) == 12);

#define POWER_SUPPLY_OCV_TEMP_MAX 20

/* The suffixes give the units: uv, ua, uah, uwh and uohm are millionths, so 4.2 V is 4200000 and 3
   Ah is 3000000. An int tops out at 2147483647, or about 2147 of the full unit, which is ample for
   a battery but leaves little room for multiplying two such values without a 64-bit type. */
struct power_supply_battery_info {
	int technology;
	int energy_full_design_uwh;
	int charge_full_design_uah;
	int voltage_min_design_uv;
	int voltage_max_design_uv;
	int tricklecharge_current_ua;
	int precharge_current_ua;
	int precharge_voltage_max_uv;
	int charge_term_current_ua;
	int charge_restart_voltage_uv;
	int overvoltage_limit_uv;
	int constant_charge_current_max_ua;
	int constant_charge_voltage_max_uv;
	const struct power_supply_maintenance_charge_table *maintenance_charge;
	int maintenance_charge_size;
	int alert_low_temp_charge_current_ua;
	int alert_low_temp_charge_voltage_uv;
	int alert_high_temp_charge_current_ua;
	int alert_high_temp_charge_voltage_uv;
	int factory_internal_resistance_uohm;
	int factory_internal_resistance_charging_uohm;
	/* Index i of ocv_temp, ocv_table and ocv_table_size describes one curve: its temperature, its
	   points and its number of points. The three arrays must be filled in step, with at most 20
	   curves. */
	int ocv_temp[POWER_SUPPLY_OCV_TEMP_MAX];
	int temp_ambient_alert_min;
	int temp_ambient_alert_max;
	int temp_alert_min;
	int temp_alert_max;
	int temp_min;
	int temp_max;
	struct power_supply_battery_ocv_table *ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
	int ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
	struct power_supply_resistance_temp_table *resist_table;
	int resist_table_size;
	const struct power_supply_vbat_ri_table *vbat2ri_discharging;
	int vbat2ri_discharging_size;
	const struct power_supply_vbat_ri_table *vbat2ri_charging;
	int vbat2ri_charging_size;
	int bti_resistance_ohm;
	int bti_resistance_tolerance;
};

/*
 * One LED trigger a supply drives: its name and what the supply last asked
 * of it (a brightness, or a blink). The trigger itself comes from the LED
 * framework; until that registers simple triggers, the request stays here.
 */
struct power_supply_led_trigger {
	char *name;
	/* Null when it could not register. */
	struct led_trigger *trigger;
};

/* The device is embedded, not pointed to, so the record's memory must stay valid until the last
   reference to that device is gone. */
struct power_supply {
	const struct power_supply_desc *desc;
	/* Links between supplies can be listed from either end: supplied_to names those this one
	   feeds, supplied_from those that feed it. Each list is bounded by the count below it. */
	char **supplied_to;
	size_t num_supplicants;
	char **supplied_from;
	size_t num_supplies;
	struct device_node *of_node;
	void *drv_data;
	struct device dev;
	/* Work items run later in process context, where sleeping is allowed. They live inside the
	   record, so neither may still be pending or running when it is freed. */
	struct work_struct changed_work;
	struct delayed_work deferred_register_work;
	/* A spinlock, so code holding it must not sleep; in particular it must not call the blocking
	   notifier chain. */
	spinlock_t changed_lock;
	bool changed;
	bool initialized;
	bool removing;
	atomic_t use_cnt;
	struct power_supply_battery_info *battery_info;
	struct thermal_zone_device *tzd;
	/* Batteries: charging-or-full, charging, full, charging-blink-full-solid; others: online. */
	struct power_supply_led_trigger charging_full_trig;
	struct power_supply_led_trigger charging_trig;
	struct power_supply_led_trigger full_trig;
	struct power_supply_led_trigger charging_blink_full_solid_trig;
	struct power_supply_led_trigger online_trig;
};

/* Valid only for a device embedded in a supply, since it just subtracts the member's offset. The
   parameter must not be called dev: the preprocessor would then also replace the member name in
   the last argument. */
#define to_power_supply(device) container_of(device, struct power_supply, dev)

extern struct device_class *power_supply_class;
/* A blocking chain: callbacks may sleep, so it must be called from process context. */
extern struct blocking_notifier_head power_supply_notifier;

/* Registration: the supply or an error pointer. */
struct power_supply *power_supply_register(struct device *parent, const struct power_supply_desc *desc,
					   const struct power_supply_config *cfg);
struct power_supply *power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
						 const struct power_supply_config *cfg);
/* The managed variants tie the registration to the parent device and undo it when the driver
   detaches, so the driver should not also call power_supply_unregister. */
struct power_supply *devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
						const struct power_supply_config *cfg);
struct power_supply *devm_power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
						      const struct power_supply_config *cfg);
void power_supply_unregister(struct power_supply *psy);
void power_supply_changed(struct power_supply *psy);

/* Lookups hold the supply until power_supply_put. */
struct power_supply *power_supply_get_by_name(const char *name);
struct power_supply *power_supply_get_by_phandle(struct device_node *np, const char *property);
/* The managed lookup drops its hold when dev's driver detaches, so the caller does not pair it
   with power_supply_put. */
struct power_supply *devm_power_supply_get_by_phandle(struct device *dev, const char *property);
void power_supply_put(struct power_supply *psy);
void *power_supply_get_drvdata(struct power_supply *psy);

int power_supply_get_property(struct power_supply *psy, enum power_supply_property psp,
			      union power_supply_propval *val);
int power_supply_set_property(struct power_supply *psy, enum power_supply_property psp,
			      const union power_supply_propval *val);
int power_supply_property_is_writeable(struct power_supply *psy, enum power_supply_property psp);
void power_supply_external_power_changed(struct power_supply *psy);
int power_supply_set_battery_charged(struct power_supply *psy);
int power_supply_am_i_supplied(struct power_supply *psy);
int power_supply_is_system_supplied(void);
int power_supply_get_property_from_supplier(struct power_supply *psy, enum power_supply_property psp,
					    union power_supply_propval *val);
int power_supply_powers(struct power_supply *psy, struct device *dev);
/* The chain links the caller's block itself, so nb must stay allocated until
   power_supply_unreg_notifier has returned. */
int power_supply_reg_notifier(struct notifier_block *nb);
void power_supply_unreg_notifier(struct notifier_block *nb);

/* Sysfs helpers of drivers with a charge-behaviour file. */
ssize_t power_supply_charge_behaviour_show(struct device *dev, unsigned int available_behaviours, int current_behaviour,
					   char *buf);
int power_supply_charge_behaviour_parse(unsigned int available_behaviours, const char *buf);

/* The battery description. */
int power_supply_get_battery_info(struct power_supply *psy, struct power_supply_battery_info **info_out);
void power_supply_put_battery_info(struct power_supply *psy, struct power_supply_battery_info *info);
bool power_supply_battery_info_has_prop(struct power_supply_battery_info *info, enum power_supply_property psp);
int power_supply_battery_info_get_prop(struct power_supply_battery_info *info, enum power_supply_property psp,
				       union power_supply_propval *val);
/* Selects a curve by temperature and reports its length through table_len. That pair is what
   power_supply_ocv2cap_simple takes, so a caller with many voltages at one temperature can select
   once and convert repeatedly. */
struct power_supply_battery_ocv_table *power_supply_find_ocv2cap_table(struct power_supply_battery_info *info, int temp,
								       int *table_len);
int power_supply_ocv2cap_simple(const struct power_supply_battery_ocv_table *table, int table_len, int ocv);
int power_supply_batinfo_ocv2cap(struct power_supply_battery_info *info, int ocv, int temp);
int power_supply_temp2resist_simple(const struct power_supply_resistance_temp_table *table, int table_len, int temp);
int power_supply_vbat2ri(struct power_supply_battery_info *info, int vbat_uv, bool charging);
bool power_supply_battery_bti_in_range(struct power_supply_battery_info *info, int resistance);
/* index selects an entry of maintenance_charge, whose length is maintenance_charge_size: with two
   entries, 0 and 1 are in range. The result is const and is not the caller's to free. */
const struct power_supply_maintenance_charge_table *
power_supply_get_maintenance_charging_setting(struct power_supply_battery_info *info, int index);
