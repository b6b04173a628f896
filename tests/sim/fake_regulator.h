// A regulator chip model for tests of the regulator framework: one output
// with a table of selectors (a zero entry is an unusable selector), a
// selector register, an enable register and a status register, and a shared
// trace of what every fake was asked to do ("A on", "A off", "A sel 2",
// "A status"), so that tests can check the order across a supply chain.
//
// Operations are opted into: a fake has only those its test asks for, as
// real drivers differ in what they can do.
#pragma once

#include <string>
#include <vector>

#include <zelvo/regulator/driver.h>
#include <zelvo/regulator/machine.h>

struct fake_regulator {
	std::string name;
	struct regulator_desc desc = {};
	struct regulator_ops ops = {};
	struct regulator_init_data init = {};
	struct regulator_config config = {};
	std::vector<unsigned int> table;

	// The registers.
	unsigned int sel = 0;
	bool on = false;
	// What get_voltage reads (with_voltage_reader), and get_status when on.
	int voltage_uV = 0;
	int status_on = 1;
	unsigned int status_reads = 0;
	// The mode register, and the load last told (with_modes, with_load).
	unsigned int mode = REGULATOR_MODE_NORMAL;
	int load_uA = -1;
	// The bypass switch (with_bypass).
	bool bypassed = false;
	// The current-limit register (with_current_limit).
	int limit_min_uA = 0, limit_max_uA = 0;
	// Results the hardware gives for the next switch (0: it works).
	int enable_result = 0;
	int disable_result = 0;

	struct regulator_dev *rdev = nullptr;

	explicit fake_regulator(const char *name);
	// Enable, disable and is_enabled on the enable register.
	fake_regulator &with_switch();
	// list_voltage over the table and the selector register.
	fake_regulator &with_selectors(std::vector<unsigned int> uV);
	// get_voltage and set_voltage over voltage_uV.
	fake_regulator &with_voltage_reader(int uV);
	// get_status: status_on when on, else off; every read counted.
	fake_regulator &with_status();
	// get_mode and set_mode over the mode register.
	fake_regulator &with_modes();
	// set_load: the total load lands in load_uA.
	fake_regulator &with_load();
	// set_current_limit and get_current_limit over the limit register;
	// consumers may change it within [min_uA, max_uA].
	fake_regulator &with_current_limit(int min_uA, int max_uA);
	// set_bypass and get_bypass over the bypass switch; consumers may use it.
	fake_regulator &with_bypass();
	// Consumers may change the voltage within [min_uV, max_uV].
	fake_regulator &voltage_range(int min_uV, int max_uV);
	// The input supply's name, and consumers allowed to switch it.
	fake_regulator &supplied_by(const char *supply);
	fake_regulator &switchable();

	// Registers under provider; 0 or the error.
	int reg(struct device *provider);
	void unreg();

	static std::vector<std::string> &trace();
	static std::string take_trace();
	static fake_regulator *of(struct regulator_dev *rdev);
};
