/*
 * Private records and routines of the regulator framework, shared by the
 * core, the coupling code, the device-tree routines and the dummy
 * regulator.
 */
#pragma once

#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/regulator/consumer.h>
#include <zelvo/regulator/coupler.h>
#include <zelvo/regulator/driver.h>
#include <zelvo/regulator/machine.h>

struct dentry;
struct seq_file;
struct kobject;
struct attribute;
struct device_link;

/* A consumer handle; also the handle a regulator holds on its input supply. */
struct regulator {
	struct device *dev;
	struct list_head list;
	unsigned int always_on : 1;
	unsigned int bypass : 1;
	unsigned int device_link : 1;
	int uA_load;
	unsigned int enable_count;
	unsigned int pending_disables;
	struct {
		int min_uV;
		int max_uV;
	} voltage[REGULATOR_STATES];
	const char *supply_name;
	struct regulator_dev *rdev;
	struct dentry *debugfs;
};

/* One shared enable line. */
struct enable_gpio_pin {
	struct list_head list;
	struct gpio_desc *gpiod;
	u32 assert_count;
	u32 user_count;
};

/* One consumer supply of the machine: (device name or any, supply) -> regulator. */
struct supply_map_entry {
	struct list_head list;
	const char *dev_name;
	const char *supply;
	struct regulator_dev *regulator;
};

struct supply_alias_entry {
	struct list_head list;
	struct device *from_dev;
	const char *from_id;
	struct device *to_dev;
	const char *to_id;
};

extern struct device_class regulator_class;
extern struct mutex regulator_list_mutex;

static inline struct regulator_dev *dev_to_rdev(struct device *dev)
{
	return container_of(dev, struct regulator_dev, dev);
}

/* Core-level start-up: the class, debugfs, the dummy regulator and the default coupler. */
int regulator_framework_init(void);

int rdev_apply_constraints(struct regulator_dev *rdev);
void enable_gpio_set(struct regulator_dev *rdev, bool enable);

/* Lookup, supplies and locking. */
struct regulator_dev *rdev_lookup_supply(struct device *dev, const char *supply);
int rdev_bind_supply(struct regulator_dev *rdev);
int rdev_match_name(struct device *dev, const void *data);
int supply_map_add(struct regulator_dev *rdev, const char *consumer_dev_name, const char *supply);
void supply_map_remove_rdev(struct regulator_dev *rdev);
int rdev_lock_nested(struct regulator_dev *rdev, struct ww_context *ww_ctx);
void rdev_unlock(struct regulator_dev *rdev);
void rdev_lock_pair(struct regulator_dev *rdev1, struct regulator_dev *rdev2, struct ww_context *ww_ctx);
void rdev_unlock_pair(struct regulator_dev *rdev1, struct regulator_dev *rdev2, struct ww_context *ww_ctx);
void rdev_lock_group(struct regulator_dev *rdev, struct ww_context *ww_ctx);
void rdev_unlock_group(struct regulator_dev *rdev, struct ww_context *ww_ctx);

/* Handles and switching. */
struct regulator *consumer_create(struct regulator_dev *rdev, struct device *dev, const char *supply_name);
void consumer_destroy(struct regulator *regulator);
int consumer_enable_locked(struct regulator *regulator);
int consumer_disable_locked(struct regulator *regulator);
int rdev_hw_enable(struct regulator_dev *rdev);
int rdev_hw_disable(struct regulator_dev *rdev);
int rdev_hw_is_enabled(struct regulator_dev *rdev);
void regulator_delay_us(unsigned int us);
int rdev_notify(struct regulator_dev *rdev, unsigned long event, void *data);

/*
 * How regulator_delay_us waits: sleep_ms whole milliseconds, then a
 * high-resolution sleep of [sleep_min_us, sleep_max_us] when sleep_min_us
 * is non-zero, then a busy-wait of busy_us.
 */
struct regulator_delay_plan {
	unsigned int sleep_ms;
	unsigned int sleep_min_us;
	unsigned int sleep_max_us;
	unsigned int busy_us;
};
struct regulator_delay_plan regulator_delay_plan_for(unsigned int us);

/* Voltage, current, mode and load requests. */
int rdev_list_voltage(struct regulator_dev *rdev, unsigned int selector, bool lock);
int rdev_map_voltage(struct regulator_dev *rdev, int min_uV, int max_uV);
int rdev_check_voltage(struct regulator_dev *rdev, int *min_uV, int *max_uV);
int rdev_consumers_range(struct regulator_dev *rdev, int *min_uV, int *max_uV, int state);
int rdev_hw_set_voltage(struct regulator_dev *rdev, int min_uV, int max_uV);
int rdev_ramp_time(struct regulator_dev *rdev, int old_uV, int new_uV);
int consumer_set_voltage_locked(struct regulator *regulator, int min_uV, int max_uV, int state);
int rdev_enabled_load(struct regulator_dev *rdev);
int rdev_update_load_mode(struct regulator_dev *rdev);
int rdev_mode_constrain(struct regulator_dev *rdev, unsigned int *mode);
int rdev_error_flags(struct regulator_dev *rdev, unsigned int *flags);

/* What user space sees, and the late switch-off of unused rails. */
umode_t rdev_attr_visible(struct kobject *kobj, struct attribute *attr, int index);
int summary_show(struct seq_file *s, void *unused);
struct dentry *regulator_debugfs_root(void);
extern struct delayed_work regulator_late_work_item;
void regulator_late_work(struct work_struct *work);
int regulator_init_complete(void);

/* Coupling (drivers/regulator/coupler.cpp). */
extern struct regulator_coupler default_coupler;
int rdev_coupling_init(struct regulator_dev *rdev);
void rdev_coupling_resolve(struct regulator_dev *rdev);
void rdev_coupling_remove(struct regulator_dev *rdev);
int rdev_balance_voltage(struct regulator_dev *rdev, int state);
static inline bool rdev_is_coupled(const struct regulator_dev *rdev) { return rdev->coupling.member_count > 1; }

/* Device-tree routines (drivers/regulator/of_regulator.cpp). */
/*
 * The init data of desc's node (stored in *node), null when it has none or
 * it cannot be read, or ERR_PTR(-EPROBE_DEFER) from the driver's callback.
 */
struct regulator_init_data *of_regulator_init_data_for_desc(struct device *dev, const struct regulator_desc *desc,
							    struct regulator_config *config,
							    struct device_node **node);
/* The registered regulator of node, with a device reference, or null. */
struct regulator_dev *of_regulator_by_node(struct device_node *np);
int of_regulator_coupled_count(struct regulator_dev *rdev);
bool of_regulator_check_coupling(struct regulator_dev *rdev);
struct regulator_dev *of_regulator_coupled_at(struct regulator_dev *rdev, int index);

/* The built-in dummy regulator (drivers/regulator/dummy.cpp); null until it has probed. */
extern struct regulator_dev *dummy_regulator;
int regulator_dummy_start(void);
