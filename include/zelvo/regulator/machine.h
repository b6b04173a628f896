/*
 * Machine data for regulators (drivers/regulator/core.cpp): the limits a
 * board puts on each output, its suspend settings and the consumer supplies
 * it feeds. The core keeps a private copy of the constraints.
 */
#pragma once

#include <zelvo/types.h>

/* What consumers may change (allowed_changes). */
#define REGULATOR_CHANGE_VOLTAGE 0x1
#define REGULATOR_CHANGE_CURRENT 0x2
#define REGULATOR_CHANGE_MODE 0x4
#define REGULATOR_CHANGE_STATUS 0x8
#define REGULATOR_CHANGE_DRMS 0x10
#define REGULATOR_CHANGE_BYPASS 0x20

/* Suspend state numbers; 0 is the running state. */
#define REGULATOR_STATE_RUNNING 0
#define REGULATOR_STATE_TO_IDLE 1
#define REGULATOR_STATE_STANDBY 2
#define REGULATOR_STATE_MEM 3
#define REGULATOR_STATE_DISK 4
#define REGULATOR_STATES 5

/* regulator_suspend_state.enabled */
#define REGULATOR_SUSPEND_DO_NOTHING 0
#define REGULATOR_SUSPEND_DISABLE 1
#define REGULATOR_SUSPEND_ENABLE 2

/* regulator_notify_limit values other than a limit. */
#define REGULATOR_NOTIF_LIMIT_DISABLE (-1)
#define REGULATOR_NOTIF_LIMIT_ENABLE (-2)

enum regulator_active_discharge {
	REGULATOR_ACTIVE_DISCHARGE_DEFAULT = 0,
	REGULATOR_ACTIVE_DISCHARGE_DISABLE = 1,
	REGULATOR_ACTIVE_DISCHARGE_ENABLE = 2,
};

struct regulator_suspend_state {
	int uV;
	int min_uV;
	int max_uV;
	unsigned int mode;
	int enabled;
	bool changeable;
};

/* Limits at severity 0 (protection), 1 (error), 2 (warning); 0 = not configured. */
struct regulator_notify_limit {
	int prot_limit;
	int err_limit;
	int warn_limit;
};

struct regulator_constraints {
	const char *name;
	int min_uV;
	int max_uV;
	int offset_uV;
	int min_uA;
	int max_uA;
	int input_limit_uA;
	int base_load_uA;
	int *max_spread;
	int max_step_uV;
	unsigned int allowed_modes;
	unsigned int allowed_changes;
	int input_supply_uV;
	struct regulator_suspend_state suspend_disk;
	struct regulator_suspend_state suspend_mem;
	struct regulator_suspend_state suspend_standby;
	struct regulator_notify_limit over_curr_limits;
	struct regulator_notify_limit over_voltage_limits;
	struct regulator_notify_limit under_voltage_limits;
	struct regulator_notify_limit temp_limits;
	int initial_suspend_state;
	unsigned int initial_mode;
	unsigned int ramp_delay;
	unsigned int settle_time_us;
	unsigned int settle_up_us;
	unsigned int settle_down_us;
	unsigned int enable_ramp_delay;
	enum regulator_active_discharge active_discharge;
	unsigned int always_on : 1;
	unsigned int boot_on : 1;
	unsigned int apply_uV : 1;
	unsigned int ramp_disable : 1;
	unsigned int soft_start : 1;
	unsigned int pull_down : 1;
	unsigned int over_current_protection : 1;
	unsigned int detect_over_current : 1;
	unsigned int detect_over_voltage : 1;
	unsigned int detect_under_voltage : 1;
	unsigned int detect_over_temp : 1;
};

/* One supply a regulator feeds: a consumer device name (null: any device) and the supply's name. */
struct regulator_consumer_supply {
	const char *dev_name;
	const char *supply;
};

struct regulator_init_data {
	const char *supply_name;
	struct regulator_constraints constraints;
	int num_consumer_supplies;
	const struct regulator_consumer_supply *consumer_supplies;
	/* Board set-up before the constraints apply; a negative result aborts registration. */
	int (*regulator_init)(void *driver_data);
	void *driver_data;
};

/* Every regulator of the machine is described: unknown supplies may fall back to the dummy. */
void regulator_has_full_constraints(void);
