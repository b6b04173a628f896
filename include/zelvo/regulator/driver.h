/*
 * The provider side of the regulator framework (drivers/regulator/core.cpp):
 * a driver describes each output with a descriptor and an operation table
 * and registers it with per-instance data; the core applies the machine's
 * constraints and answers consumers.
 */
#pragma once

#include <zelvo/device.h>
#include <zelvo/linear_range.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>
#include <zelvo/ww_mutex.h>
#include <zelvo/regulator/consumer.h>
#include <zelvo/regulator/machine.h>

struct regulator_dev;
struct regulator_coupler;
struct regmap;
struct module;
struct gpio_desc;
struct device_node;
struct dentry;

/* Severities of the detection limits. */
#define REGULATOR_SEVERITY_PROT 0
#define REGULATOR_SEVERITY_ERR 1
#define REGULATOR_SEVERITY_WARN 2

struct regulator_ops {
	int (*list_voltage)(struct regulator_dev *rdev, unsigned int selector);
	int (*set_voltage)(struct regulator_dev *rdev, int min_uV, int max_uV, unsigned int *selector);
	int (*map_voltage)(struct regulator_dev *rdev, int min_uV, int max_uV);
	int (*set_voltage_sel)(struct regulator_dev *rdev, unsigned int selector);
	int (*get_voltage)(struct regulator_dev *rdev);
	int (*get_voltage_sel)(struct regulator_dev *rdev);
	int (*set_current_limit)(struct regulator_dev *rdev, int min_uA, int max_uA);
	int (*get_current_limit)(struct regulator_dev *rdev);
	int (*set_input_limit)(struct regulator_dev *rdev, int lim_uA);
	int (*set_over_current_protection)(struct regulator_dev *rdev, int lim, int severity, bool enable);
	int (*set_over_voltage_limit)(struct regulator_dev *rdev, int lim_uV, int severity, bool enable);
	int (*set_under_voltage_limit)(struct regulator_dev *rdev, int lim_uV, int severity, bool enable);
	int (*set_temperature_limit)(struct regulator_dev *rdev, int lim, int severity, bool enable);
	int (*set_active_discharge)(struct regulator_dev *rdev, bool enable);
	int (*enable)(struct regulator_dev *rdev);
	int (*disable)(struct regulator_dev *rdev);
	int (*is_enabled)(struct regulator_dev *rdev);
	int (*set_mode)(struct regulator_dev *rdev, unsigned int mode);
	unsigned int (*get_mode)(struct regulator_dev *rdev);
	int (*get_error_flags)(struct regulator_dev *rdev, unsigned int *flags);
	int (*enable_time)(struct regulator_dev *rdev);
	int (*set_ramp_delay)(struct regulator_dev *rdev, int ramp_delay);
	int (*set_voltage_time)(struct regulator_dev *rdev, int old_uV, int new_uV);
	int (*set_voltage_time_sel)(struct regulator_dev *rdev, unsigned int old_selector, unsigned int new_selector);
	int (*set_soft_start)(struct regulator_dev *rdev);
	int (*get_status)(struct regulator_dev *rdev);
	unsigned int (*get_optimum_mode)(struct regulator_dev *rdev, int input_uV, int output_uV, int load_uA);
	int (*set_load)(struct regulator_dev *rdev, int load_uA);
	int (*set_bypass)(struct regulator_dev *rdev, bool enable);
	int (*get_bypass)(struct regulator_dev *rdev, bool *enable);
	int (*set_suspend_voltage)(struct regulator_dev *rdev, int uV);
	int (*set_suspend_enable)(struct regulator_dev *rdev);
	int (*set_suspend_disable)(struct regulator_dev *rdev);
	int (*set_suspend_mode)(struct regulator_dev *rdev, unsigned int mode);
	int (*resume)(struct regulator_dev *rdev);
	int (*set_pull_down)(struct regulator_dev *rdev);
};

enum regulator_type {
	REGULATOR_VOLTAGE = 0,
	REGULATOR_CURRENT = 1,
};

struct regulator_config;

struct regulator_desc {
	const char *name;
	const char *supply_name;
	/* Read by the device-tree routines (drivers/regulator/of_regulator.cpp). */
	const char *dt_match_name;
	const char *dt_container_name;
	int (*of_parse_cb)(struct device_node *np, const struct regulator_desc *desc, struct regulator_config *config);
	int id;
	unsigned int continuous_range : 1;
	unsigned int voltage_count;
	unsigned int current_limit_count;
	const struct regulator_ops *ops;
	int irq;
	int type;
	struct module *owner;
	unsigned int min_uV;
	unsigned int linear_step_uV;
	unsigned int linear_first_selector;
	int fixed_output_uV;
	unsigned int ramp_delay;
	int dropout_uV;
	/* Selectors an enabled output moves per write towards a new one; 0: at once. */
	unsigned int vsel_step;
	const struct linear_range *linear_ranges;
	const unsigned int *linear_range_selectors;
	int linear_range_count;
	const unsigned int *voltage_table;
	const unsigned int *curr_table;
	unsigned int vsel_range_reg;
	unsigned int vsel_range_mask;
	bool range_applied_by_vsel;
	unsigned int vsel_reg;
	unsigned int vsel_mask;
	/*
	 * Registers the register-map helpers (helpers.cpp) read and write. A
	 * value is stored under its mask shifted to the mask's lowest set bit.
	 */
	unsigned int current_sel_reg;
	unsigned int current_sel_mask;
	unsigned int apply_reg;
	unsigned int apply_bit;
	unsigned int enable_reg;
	unsigned int enable_mask;
	unsigned int enable_value;
	unsigned int disable_value;
	bool enable_inverted;
	unsigned int bypass_reg;
	unsigned int bypass_mask;
	unsigned int bypass_on_value;
	unsigned int bypass_off_value;
	unsigned int discharge_on_value;
	unsigned int discharge_off_value;
	unsigned int discharge_mask;
	unsigned int discharge_reg;
	unsigned int soft_start_reg;
	unsigned int soft_start_mask;
	unsigned int soft_start_on_value;
	unsigned int pull_down_reg;
	unsigned int pull_down_mask;
	unsigned int pull_down_on_value;
	unsigned int ramp_reg;
	unsigned int ramp_mask;
	const unsigned int *ramp_table;
	unsigned int ramp_count;
	/* The device-tree match compares child nodes' full names (with the unit address). */
	bool dt_match_full_name;
	unsigned int enable_time;
	unsigned int min_off_time_us;
	unsigned int enable_poll_us;
	unsigned int (*of_map_mode)(unsigned int mode);
};

struct regulator_config {
	struct device *dev;
	const struct regulator_init_data *init_data;
	void *driver_data;
	struct device_node *of_node;
	struct regmap *regmap;
	/* An enable line; the core owns it once registration succeeds. */
	struct gpio_desc *enable_gpiod;
};

/* The regulators whose voltages move together with this one; entry 0 is itself. */
struct regulator_coupling {
	struct regulator_dev **members;
	struct regulator_coupler *coupler;
	int resolved_count;
	int member_count;
};

struct enable_gpio_pin;

struct regulator_dev {
	const struct regulator_desc *desc;
	int exclusive;
	u32 use_count;
	u32 open_count;
	u32 bypass_count;
	struct list_head list;
	struct list_head consumers;
	struct regulator_coupling coupling;
	struct blocking_notifier_head notifier;
	struct ww_mutex mutex;
	struct task_struct *lock_owner;
	int lock_depth;
	struct module *owner;
	struct device dev;
	struct regulator_constraints *constraints;
	struct regulator *supply;
	const char *supply_name;
	struct regmap *regmap;
	struct delayed_work deferred_disable_work;
	void *driver_data;
	struct dentry *debugfs;
	struct enable_gpio_pin *enable_pin;
	unsigned int enable_pin_held : 1;
	unsigned int follows_supply : 1;
	ktime_t last_off_time;
	unsigned long latched_errors;
	bool errors_latched;
	/* Guards latched_errors: the error-interrupt helper sets and clears bits from its thread and work. */
	spinlock_t err_lock;
};

/* The new regulator, or an error pointer (-EINVAL, -ENOMEM, -EPROBE_DEFER, -EBUSY, -EPERM, driver errors). */
struct regulator_dev *regulator_register(struct device *dev, const struct regulator_desc *desc,
					 const struct regulator_config *config);
void regulator_unregister(struct regulator_dev *rdev);

void *rdev_get_drvdata(struct regulator_dev *rdev);
int rdev_get_id(struct regulator_dev *rdev);
struct device *rdev_get_dev(struct regulator_dev *rdev);
struct regmap *rdev_get_regmap(struct regulator_dev *rdev);
const char *rdev_get_name(struct regulator_dev *rdev);
void *regulator_get_init_drvdata(struct regulator_init_data *reg_init_data);
/* Calls the regulator's notifier chain; 0. */
int regulator_notifier_call_chain(struct regulator_dev *rdev, unsigned long event, void *data);

/* Voltage of the output, without the board's offset, or an error. */
int regulator_get_voltage_rdev(struct regulator_dev *rdev);
/* Sets [min_uV, max_uV] for a state (REGULATOR_STATE_*), moving the input supply as needed. */
int regulator_set_voltage_rdev(struct regulator_dev *rdev, int min_uV, int max_uV, int state);
int regulator_set_voltage_time_sel(struct regulator_dev *rdev, unsigned int old_selector, unsigned int new_selector);
int regulator_suspend_enable(struct regulator_dev *rdev, int state);
int regulator_suspend_disable(struct regulator_dev *rdev, int state);

/*
 * Ready-made operations (drivers/regulator/helpers.cpp): selector and
 * voltage conversions over the descriptor, and register fields through
 * the regulator's register map. Results are selectors, uV or uA, or a
 * negative error; -EINVAL for a selector or window nothing satisfies.
 */
int regulator_map_voltage_iterate(struct regulator_dev *rdev, int min_uV, int max_uV);
int regulator_map_voltage_ascend(struct regulator_dev *rdev, int min_uV, int max_uV);
int regulator_map_voltage_linear(struct regulator_dev *rdev, int min_uV, int max_uV);
int regulator_map_voltage_linear_range(struct regulator_dev *rdev, int min_uV, int max_uV);
int regulator_map_voltage_pickable_linear_range(struct regulator_dev *rdev, int min_uV, int max_uV);
int regulator_desc_list_voltage_linear(const struct regulator_desc *desc, unsigned int selector);
int regulator_list_voltage_linear(struct regulator_dev *rdev, unsigned int selector);
int regulator_desc_list_voltage_linear_range(const struct regulator_desc *desc, unsigned int selector);
int regulator_list_voltage_linear_range(struct regulator_dev *rdev, unsigned int selector);
int regulator_list_voltage_pickable_linear_range(struct regulator_dev *rdev, unsigned int selector);
int regulator_list_voltage_table(struct regulator_dev *rdev, unsigned int selector);
int regulator_get_voltage_sel_regmap(struct regulator_dev *rdev);
int regulator_set_voltage_sel_regmap(struct regulator_dev *rdev, unsigned int sel);
int regulator_get_voltage_sel_pickable_regmap(struct regulator_dev *rdev);
int regulator_set_voltage_sel_pickable_regmap(struct regulator_dev *rdev, unsigned int sel);
int regulator_is_enabled_regmap(struct regulator_dev *rdev);
int regulator_enable_regmap(struct regulator_dev *rdev);
int regulator_disable_regmap(struct regulator_dev *rdev);
int regulator_get_bypass_regmap(struct regulator_dev *rdev, bool *enable);
int regulator_set_bypass_regmap(struct regulator_dev *rdev, bool enable);
int regulator_set_soft_start_regmap(struct regulator_dev *rdev);
int regulator_set_pull_down_regmap(struct regulator_dev *rdev);
int regulator_set_active_discharge_regmap(struct regulator_dev *rdev, bool enable);
int regulator_set_current_limit_regmap(struct regulator_dev *rdev, int min_uA, int max_uA);
int regulator_get_current_limit_regmap(struct regulator_dev *rdev);
int regulator_set_ramp_delay_regmap(struct regulator_dev *rdev, int ramp_delay);
/*
 * The index of the entry >= target closest to it: 0. With none, the index
 * of the largest entry and -EINVAL.
 */
int regulator_find_closest_bigger(unsigned int target, const unsigned int *table, unsigned int num_sel,
				  unsigned int *sel);

/*
 * Device-managed registration (drivers/regulator/devres.cpp): undone when
 * the device's managed resources are released.
 */
struct regulator_dev *devm_regulator_register(struct device *dev, const struct regulator_desc *regulator_desc,
					      const struct regulator_config *config);

/*
 * The error-interrupt helper (drivers/regulator/irq_helpers.cpp): one
 * interrupt line of a chip reports faults of several of its regulators.
 */
struct regulator_err_entry {
	struct regulator_dev *rdev;
	/* Events to send and error bits now present, filled by map_event. */
	unsigned long notifications;
	unsigned long errors;
	/* The errors this interrupt can report for this regulator. */
	int possible_errors;
};

struct regulator_irq_state {
	struct regulator_err_entry *entries;
	int entry_count;
	void *data;
};

/* map_event's answer when the chip's status could not be read. */
#define REGULATOR_ERROR_RETRY 1

struct regulator_irq_params {
	const char *name;
	/* 0: no limit; else more failed status reads in a row than this are fatal. */
	int fatal_count;
	/* Delay before re-reading a status that could not be read (0: at once). */
	int reread_ms;
	/* Non-zero: the line stays disabled this long after an event and recovery work re-checks. */
	int irq_off_ms;
	/* Ignore events when none of the flagged regulators is on. */
	bool skip_off;
	/* Recovery work on the high-priority system workqueue. */
	bool high_priority;
	void *data;
	/* Last-resort rescue of the chip; absent or failing means shutdown. */
	int (*die)(struct regulator_irq_state *rid);
	/* 0 with the mask and entries filled, REGULATOR_ERROR_RETRY, or an error. Required. */
	int (*map_event)(int irq, struct regulator_irq_state *rid, unsigned long *dev_mask);
	/* 0 when the fault is gone, REGULATOR_ERROR_RETRY, else the fault persists. */
	int (*reenable)(struct regulator_irq_state *rid);
};

/* A handle, or an error pointer (-EINVAL, -ENOMEM, the interrupt request's error). */
void *regulator_irq_helper(struct device *dev, const struct regulator_irq_params *params, int irq, int irq_flags,
			   int common_errs, int *per_rdev_errs, struct regulator_dev **rdev, int rdev_amount);
void regulator_irq_helper_cancel(void **handle);
/* For one regulator and one possible error: that error and its event. 0. */
int regulator_irq_map_event_simple(int irq, struct regulator_irq_state *rid, unsigned long *dev_mask);
void *devm_regulator_irq_helper(struct device *dev, const struct regulator_irq_params *d, int irq, int irq_flags,
				int common_errs, int *per_rdev_errs, struct regulator_dev **rdev, int rdev_amount);
