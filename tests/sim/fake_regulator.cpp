#include "sim/fake_regulator.h"

#include <zelvo/err.h>

namespace {

void note(fake_regulator *f, const std::string &what) { fake_regulator::trace().push_back(f->name + " " + what); }

int fake_enable(struct regulator_dev *rdev)
{
	fake_regulator *f = fake_regulator::of(rdev);
	if (f->enable_result)
		return f->enable_result;
	f->on = true;
	note(f, "on");
	return 0;
}

int fake_disable(struct regulator_dev *rdev)
{
	fake_regulator *f = fake_regulator::of(rdev);
	if (f->disable_result)
		return f->disable_result;
	f->on = false;
	note(f, "off");
	return 0;
}

int fake_is_enabled(struct regulator_dev *rdev) { return fake_regulator::of(rdev)->on; }

int fake_list_voltage(struct regulator_dev *rdev, unsigned int sel)
{
	fake_regulator *f = fake_regulator::of(rdev);
	return sel < f->table.size() ? (int)f->table[sel] : -EINVAL;
}

int fake_get_voltage_sel(struct regulator_dev *rdev) { return (int)fake_regulator::of(rdev)->sel; }

int fake_set_voltage_sel(struct regulator_dev *rdev, unsigned int sel)
{
	fake_regulator *f = fake_regulator::of(rdev);
	f->sel = sel;
	note(f, "sel " + std::to_string(sel));
	return 0;
}

int fake_get_voltage(struct regulator_dev *rdev) { return fake_regulator::of(rdev)->voltage_uV; }

int fake_set_voltage(struct regulator_dev *rdev, int min_uV, int max_uV, unsigned int *selector)
{
	fake_regulator *f = fake_regulator::of(rdev);
	(void)max_uV;
	*selector = 0;
	f->voltage_uV = min_uV;
	note(f, "set " + std::to_string(min_uV) + "-" + std::to_string(max_uV));
	return 0;
}

int fake_get_status(struct regulator_dev *rdev)
{
	fake_regulator *f = fake_regulator::of(rdev);
	f->status_reads++;
	return f->on ? f->status_on : REGULATOR_STATUS_OFF;
}

unsigned int fake_get_mode(struct regulator_dev *rdev) { return fake_regulator::of(rdev)->mode; }

int fake_set_mode(struct regulator_dev *rdev, unsigned int mode)
{
	fake_regulator *f = fake_regulator::of(rdev);
	f->mode = mode;
	note(f, "mode " + std::to_string(mode));
	return 0;
}

int fake_set_load(struct regulator_dev *rdev, int uA)
{
	fake_regulator::of(rdev)->load_uA = uA;
	return 0;
}

int fake_set_current_limit(struct regulator_dev *rdev, int min_uA, int max_uA)
{
	fake_regulator *f = fake_regulator::of(rdev);
	f->limit_min_uA = min_uA;
	f->limit_max_uA = max_uA;
	note(f, "limit " + std::to_string(min_uA) + "-" + std::to_string(max_uA));
	return 0;
}

int fake_get_current_limit(struct regulator_dev *rdev) { return fake_regulator::of(rdev)->limit_max_uA; }

int fake_set_bypass(struct regulator_dev *rdev, bool enable)
{
	fake_regulator *f = fake_regulator::of(rdev);
	f->bypassed = enable;
	note(f, enable ? "bypass" : "regulate");
	return 0;
}

int fake_get_bypass(struct regulator_dev *rdev, bool *enable)
{
	*enable = fake_regulator::of(rdev)->bypassed;
	return 0;
}

} // namespace

fake_regulator::fake_regulator(const char *n) : name(n)
{
	desc.name = name.c_str();
	desc.type = REGULATOR_VOLTAGE;
	desc.ops = &ops;
	config.init_data = &init;
	config.driver_data = this;
}

fake_regulator &fake_regulator::with_switch()
{
	ops.enable = fake_enable;
	ops.disable = fake_disable;
	ops.is_enabled = fake_is_enabled;
	return *this;
}

fake_regulator &fake_regulator::with_selectors(std::vector<unsigned int> uV)
{
	table = std::move(uV);
	desc.voltage_count = (unsigned int)table.size();
	ops.list_voltage = fake_list_voltage;
	ops.get_voltage_sel = fake_get_voltage_sel;
	ops.set_voltage_sel = fake_set_voltage_sel;
	return *this;
}

fake_regulator &fake_regulator::with_voltage_reader(int uV)
{
	voltage_uV = uV;
	ops.get_voltage = fake_get_voltage;
	ops.set_voltage = fake_set_voltage;
	return *this;
}

fake_regulator &fake_regulator::with_status()
{
	ops.get_status = fake_get_status;
	return *this;
}

fake_regulator &fake_regulator::with_modes()
{
	ops.get_mode = fake_get_mode;
	ops.set_mode = fake_set_mode;
	return *this;
}

fake_regulator &fake_regulator::with_load()
{
	ops.set_load = fake_set_load;
	return *this;
}

fake_regulator &fake_regulator::with_current_limit(int min_uA, int max_uA)
{
	ops.set_current_limit = fake_set_current_limit;
	ops.get_current_limit = fake_get_current_limit;
	init.constraints.min_uA = min_uA;
	init.constraints.max_uA = max_uA;
	init.constraints.allowed_changes |= REGULATOR_CHANGE_CURRENT;
	return *this;
}

fake_regulator &fake_regulator::with_bypass()
{
	ops.set_bypass = fake_set_bypass;
	ops.get_bypass = fake_get_bypass;
	init.constraints.allowed_changes |= REGULATOR_CHANGE_BYPASS;
	return *this;
}

fake_regulator &fake_regulator::voltage_range(int min_uV, int max_uV)
{
	init.constraints.min_uV = min_uV;
	init.constraints.max_uV = max_uV;
	init.constraints.allowed_changes |= REGULATOR_CHANGE_VOLTAGE;
	return *this;
}

fake_regulator &fake_regulator::supplied_by(const char *supply)
{
	init.supply_name = supply;
	return *this;
}

fake_regulator &fake_regulator::switchable()
{
	init.constraints.allowed_changes |= REGULATOR_CHANGE_STATUS;
	return *this;
}

int fake_regulator::reg(struct device *provider)
{
	config.dev = provider;
	struct regulator_dev *r = regulator_register(provider, &desc, &config);
	if (IS_ERR(r))
		return (int)PTR_ERR(r);
	rdev = r;
	return 0;
}

void fake_regulator::unreg()
{
	regulator_unregister(rdev);
	rdev = nullptr;
}

std::vector<std::string> &fake_regulator::trace()
{
	static std::vector<std::string> t;
	return t;
}

std::string fake_regulator::take_trace()
{
	std::string s;
	for (auto &e : trace())
		s += (s.empty() ? "" : ", ") + e;
	trace().clear();
	return s;
}

fake_regulator *fake_regulator::of(struct regulator_dev *rdev) { return (fake_regulator *)rdev_get_drvdata(rdev); }
