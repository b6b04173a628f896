/*
 * The consumer side of the regulator framework (drivers/regulator/core.cpp):
 * a driver gets a handle on a named supply of its device, switches it on
 * and off with counting, and listens to its events.
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct notifier_block;
struct regulator;
struct regmap;

/* Events on a regulator's notifier chain (bits). */
#define REGULATOR_EVENT_UNDER_VOLTAGE 0x01
#define REGULATOR_EVENT_OVER_CURRENT 0x02
#define REGULATOR_EVENT_REGULATION_OUT 0x04
#define REGULATOR_EVENT_FAIL 0x08
#define REGULATOR_EVENT_OVER_TEMP 0x10
#define REGULATOR_EVENT_FORCE_DISABLE 0x20
#define REGULATOR_EVENT_VOLTAGE_CHANGE 0x40
#define REGULATOR_EVENT_DISABLE 0x80
#define REGULATOR_EVENT_PRE_VOLTAGE_CHANGE 0x100
#define REGULATOR_EVENT_ABORT_VOLTAGE_CHANGE 0x200
#define REGULATOR_EVENT_PRE_DISABLE 0x400
#define REGULATOR_EVENT_ABORT_DISABLE 0x800
#define REGULATOR_EVENT_ENABLE 0x1000
#define REGULATOR_EVENT_UNDER_VOLTAGE_WARN 0x2000
#define REGULATOR_EVENT_OVER_CURRENT_WARN 0x4000
#define REGULATOR_EVENT_OVER_VOLTAGE_WARN 0x8000
#define REGULATOR_EVENT_OVER_TEMP_WARN 0x10000

/* Error flags (regulator_get_error_flags). */
#define REGULATOR_ERROR_UNDER_VOLTAGE 0x2
#define REGULATOR_ERROR_OVER_CURRENT 0x4
#define REGULATOR_ERROR_REGULATION_OUT 0x8
#define REGULATOR_ERROR_FAIL 0x10
#define REGULATOR_ERROR_OVER_TEMP 0x20
#define REGULATOR_ERROR_UNDER_VOLTAGE_WARN 0x40
#define REGULATOR_ERROR_OVER_CURRENT_WARN 0x80
#define REGULATOR_ERROR_OVER_VOLTAGE_WARN 0x100
#define REGULATOR_ERROR_OVER_TEMP_WARN 0x200

/* Data of REGULATOR_EVENT_PRE_VOLTAGE_CHANGE. */
struct pre_voltage_change_data {
	unsigned long old_uV;
	unsigned long min_uV;
	unsigned long max_uV;
};

/* Operating modes: a lower value draws more power. */
#define REGULATOR_MODE_INVALID 0x0
#define REGULATOR_MODE_FAST 0x1
#define REGULATOR_MODE_NORMAL 0x2
#define REGULATOR_MODE_IDLE 0x4
#define REGULATOR_MODE_STANDBY 0x8

/* Answers of get_status. */
enum regulator_status {
	REGULATOR_STATUS_OFF = 0,
	REGULATOR_STATUS_ON = 1,
	REGULATOR_STATUS_ERROR = 2,
	REGULATOR_STATUS_FAST = 3,
	REGULATOR_STATUS_NORMAL = 4,
	REGULATOR_STATUS_IDLE = 5,
	REGULATOR_STATUS_STANDBY = 6,
	REGULATOR_STATUS_BYPASS = 7,
	REGULATOR_STATUS_UNDEFINED = 8,
};

/* Get types of _regulator_get. */
enum regulator_get_type {
	NORMAL_GET = 0,
	EXCLUSIVE_GET = 1,
	OPTIONAL_GET = 2,
	MAX_GET_TYPE = 3,
};

/* One supply of a bulk operation; the caller fills supply and initial_load_uA. */
struct regulator_bulk_entry {
	const char *supply;
	int initial_load_uA;
	struct regulator *consumer;
	int result;
};

struct regulator *regulator_get(struct device *dev, const char *id);
struct regulator *regulator_get_exclusive(struct device *dev, const char *id);
struct regulator *regulator_get_optional(struct device *dev, const char *id);
struct regulator *_regulator_get(struct device *dev, const char *id, enum regulator_get_type get_type);
void regulator_put(struct regulator *regulator);

int regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers);
/* regulator_bulk_get with a get type: 0 or the first error, nothing left held. */
int regulator_bulk_get_typed(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers,
			     enum regulator_get_type get_type);
/* Sets the supply names of the first count entries (drivers/regulator/helpers.cpp). */
void regulator_bulk_set_supply_names(struct regulator_bulk_entry *consumers, const char *const *supply_names,
				     unsigned int num_supplies);
/* Both handles lead to the same registered regulator. */
bool regulator_is_equal(struct regulator *reg1, struct regulator *reg2);
void regulator_bulk_free(int num_consumers, struct regulator_bulk_entry *consumers);
int regulator_bulk_enable(int num_consumers, struct regulator_bulk_entry *consumers);
int regulator_bulk_disable(int num_consumers, struct regulator_bulk_entry *consumers);
int regulator_bulk_force_disable(int num_consumers, struct regulator_bulk_entry *consumers);

int regulator_enable(struct regulator *regulator);
int regulator_disable(struct regulator *regulator);
int regulator_disable_deferred(struct regulator *regulator, int ms);
int regulator_force_disable(struct regulator *regulator);
/* 1, 0 or a negative error. */
int regulator_is_enabled(struct regulator *regulator);

int regulator_register_notifier(struct regulator *regulator, struct notifier_block *nb);
int regulator_unregister_notifier(struct regulator *regulator, struct notifier_block *nb);

void *regulator_get_drvdata(struct regulator *regulator);
void regulator_set_drvdata(struct regulator *regulator, void *data);
int regulator_mode_to_status(unsigned int mode);

/* Selector queries. */
int regulator_count_voltages(struct regulator *regulator);
int regulator_list_voltage(struct regulator *regulator, unsigned int selector);
/* 1 when some setting lies in [min_uV, max_uV], else 0, or an error. */
int regulator_is_supported_voltage(struct regulator *regulator, int min_uV, int max_uV);
int regulator_set_voltage_time(struct regulator *regulator, int old_uV, int new_uV);

/* Requests; a refused request leaves the previous one in force. */
int regulator_set_voltage(struct regulator *regulator, int min_uV, int max_uV);
int regulator_get_voltage(struct regulator *regulator);
int regulator_sync_voltage(struct regulator *regulator);
/* For REGULATOR_STATE_STANDBY, _MEM or _DISK. */
int regulator_set_suspend_voltage(struct regulator *regulator, int min_uV, int max_uV, int state);
int regulator_set_current_limit(struct regulator *regulator, int min_uA, int max_uA);
int regulator_get_current_limit(struct regulator *regulator);
int regulator_set_mode(struct regulator *regulator, unsigned int mode);
unsigned int regulator_get_mode(struct regulator *regulator);
int regulator_set_load(struct regulator *regulator, int uA_load);
int regulator_allow_bypass(struct regulator *regulator, bool enable);
/* ORs the REGULATOR_ERROR_* bits into *flags. */
int regulator_get_error_flags(struct regulator *regulator, unsigned int *flags);
unsigned int regulator_get_linear_step(struct regulator *regulator);
struct regmap *regulator_get_regmap(struct regulator *regulator);
int regulator_get_hardware_vsel_register(struct regulator *regulator, unsigned int *vsel_reg,
					 unsigned int *vsel_mask);
int regulator_list_hardware_vsel(struct regulator *regulator, unsigned int selector);

/* Supply aliases: (dev, id) stands for (alias_dev, alias_id). The ids are not copied. */
int regulator_register_supply_alias(struct device *dev, const char *id, struct device *alias_dev,
				    const char *alias_id);
void regulator_unregister_supply_alias(struct device *dev, const char *id);
int regulator_bulk_register_supply_alias(struct device *dev, const char *const *id, struct device *alias_dev,
					 const char *const *alias_id, int num_id);
void regulator_bulk_unregister_supply_alias(struct device *dev, const char *const *id, int num_id);

/*
 * Device-managed consumer forms (drivers/regulator/devres.cpp): what they
 * obtain is released with the device's managed resources, or early by
 * the matching put. Releasing what these did not obtain warns.
 */
struct regulator *devm_regulator_get(struct device *dev, const char *id);
struct regulator *devm_regulator_get_exclusive(struct device *dev, const char *id);
struct regulator *devm_regulator_get_optional(struct device *dev, const char *id);
void devm_regulator_put(struct regulator *regulator);
/* Gets and enables; disabled and put when the device's resources go. 0 or error. */
int devm_regulator_get_enable(struct device *dev, const char *id);
int devm_regulator_get_enable_optional(struct device *dev, const char *id);
int devm_regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers);
int devm_regulator_bulk_get_exclusive(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers);
/* Gets the supplies on a managed copy of in_consumers, stored in *out_consumers. */
int devm_regulator_bulk_get_const(struct device *dev, int num_consumers,
				  const struct regulator_bulk_entry *in_consumers,
				  struct regulator_bulk_entry **out_consumers);
void devm_regulator_bulk_put(struct regulator_bulk_entry *consumers);
int devm_regulator_bulk_get_enable(struct device *dev, int num_consumers, const char *const *id);
int devm_regulator_register_supply_alias(struct device *dev, const char *id, struct device *alias_dev,
					 const char *alias_id);
int devm_regulator_bulk_register_supply_alias(struct device *dev, const char *const *id,
					      struct device *alias_dev, const char *const *alias_id, int num_id);
int devm_regulator_register_notifier(struct regulator *regulator, struct notifier_block *nb);
void devm_regulator_unregister_notifier(struct regulator *regulator, struct notifier_block *nb);
