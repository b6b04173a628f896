// The regulator framework: registration of regulators with their machine
// constraints, shared enable lines, supply lookup and binding, the locking
// protocol, and consumer handles with counted switching up the supply chain.
#include "core.h"

#include <zelvo/async.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/debugfs.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/module_ref.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/regmap.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/timekeeping.h>

// Keeps power rails and their users in step: drivers register a rail with its limits, and
// consumers get handles through which they enable it and ask for voltages. Registration copies the
// constraints, applies them, joins coupled rails and then lets the registered rails look for their
// supplies again. A supply is held as an ordinary consumer handle, so enables and voltage requests
// climb the chain through the same functions. regulator_list_mutex guards the shared lists, and
// each rail has a re-entrant ww mutex. Functions ending in _locked expect the rail's whole group
// to be held already.
#define rdev_err(rdev, fmt, ...) pr_err("%s: " fmt, rdev_get_name(rdev), ##__VA_ARGS__)
#define rdev_warn(rdev, fmt, ...) pr_warn("%s: " fmt, rdev_get_name(rdev), ##__VA_ARGS__)
#define rdev_info(rdev, fmt, ...) pr_info("%s: " fmt, rdev_get_name(rdev), ##__VA_ARGS__)

// Device messages that may have no device to name.
#define reg_dev_err(dev, fmt, ...)                                                                                     \
	do {                                                                                                           \
		if (dev)                                                                                               \
			dev_err(dev, fmt, ##__VA_ARGS__);                                                              \
		else                                                                                                   \
			pr_err(fmt, ##__VA_ARGS__);                                                                    \
	} while (0)
#define reg_dev_warn(dev, fmt, ...)                                                                                    \
	do {                                                                                                           \
		if (dev)                                                                                               \
			dev_warn(dev, fmt, ##__VA_ARGS__);                                                             \
		else                                                                                                   \
			pr_warn(fmt, ##__VA_ARGS__);                                                                   \
	} while (0)

// Guards the supply map, the enable-line list and the coupling data. It is taken before a
// regulator's own lock, as in rdev_lock_group and consumer_destroy; taking it with a regulator
// locked would reverse that order.
DEFINE_MUTEX(regulator_list_mutex);
// Guards lock_owner and lock_depth of every regulator.
static DEFINE_MUTEX(regulator_nesting_mutex);
// Links a consumer's device name and supply name to a regulator. supply_map_add keeps each pair
// unique.
static LIST_HEAD(supply_map);
// Read and changed without a lock: aliases are set up by probing drivers.
static LIST_HEAD(supply_alias_list);
// One entry per GPIO line, shared by the regulators that the line switches.
static LIST_HEAD(enable_gpio_list);
// The first regulator gets number 0; numbers are never reused.
static atomic_t regulator_no = ATOMIC_INIT(-1);
// Nothing sets this back to false: once declared, the constraints count as complete for good.
static bool full_constraints_declared;
// Locks of one class can be taken in any order within an acquire context. The loser of a conflict
// gets -EDEADLK and must release what it holds before trying again.
static DEFINE_WW_CLASS(regulator_ww_class);

static void regulator_dev_release(struct device *dev);
extern const struct attribute_group *rdev_groups[];
static void rdev_debugfs_init(struct regulator_dev *rdev);
static void consumer_debugfs_init(struct regulator *regulator);
static struct regulator_suspend_state *rdev_suspend_state(struct regulator_dev *rdev, int state);

struct device_class regulator_class = {
	.name = "regulator",
	.dev_groups = rdev_groups,
	.dev_release = regulator_dev_release,
};

static void rdev_deferred_disable_work(struct work_struct *work);

// ---- Accessors ----

const char *rdev_get_name(struct regulator_dev *rdev)
{
	// The board's name wins over the descriptor's, and the result is never null. rdev_debugfs_init
	// compares the returned pointer with the descriptor's, so the string itself must be returned
	// and not a copy.
	if (rdev->constraints && rdev->constraints->name)
		return rdev->constraints->name;
	if (rdev->desc->name)
		return rdev->desc->name;
	return "";
}

void *rdev_get_drvdata(struct regulator_dev *rdev) { return rdev->driver_data; }
int rdev_get_id(struct regulator_dev *rdev) { return rdev->desc->id; }
struct device *rdev_get_dev(struct regulator_dev *rdev) { return &rdev->dev; }
struct regmap *rdev_get_regmap(struct regulator_dev *rdev) { return rdev->regmap; }
void *regulator_get_init_drvdata(struct regulator_init_data *reg_init_data) { return reg_init_data->driver_data; }

// Machine code calls this when each supply has been described, which permits the dummy for unknown
// ones.
void regulator_has_full_constraints(void) { full_constraints_declared = true; }

// Unknown supplies may fall back to the dummy once the machine is fully described.
static bool have_full_constraints(void) { return full_constraints_declared || of_have_populated_dt(); }

// Logs only the case of missing constraints. A caller that wants a message for a forbidden change
// writes its own after checking that constraints exist.
static bool rdev_allows(struct regulator_dev *rdev, unsigned int change)
{
	if (!rdev->constraints) {
		rdev_err(rdev, "no constraints\n");
		return false;
	}
	return rdev->constraints->allowed_changes & change;
}

int rdev_notify(struct regulator_dev *rdev, unsigned long event, void *data)
{
	// The chain's result is passed back so that callers can test NOTIFY_STOP_MASK and honour a
	// veto.
	return blocking_notifier_call_chain(&rdev->notifier, event, data);
}

int regulator_notifier_call_chain(struct regulator_dev *rdev, unsigned long event, void *data)
{
	// Drivers report events that have already happened, so a listener's answer is dropped.
	rdev_notify(rdev, event, data);
	return 0;
}

// ---- Voltage reading, listing and setting ----

// The voltage the regulator puts out, without the board's offset.
int regulator_get_voltage_rdev(struct regulator_dev *rdev)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int ret;

	// Asked first, because a bypassed regulator passes its input through and its own setting says
	// nothing about the output.
	if (ops->get_bypass) {
		bool bypassed;
		ret = ops->get_bypass(rdev, &bypassed);
		if (ret < 0)
			return ret;
		if (bypassed) {
			if (!rdev->supply) {
				rdev_err(rdev, "bypassed regulator has no supply!\n");
				// The supply may still be bound later, so this asks for a retry.
				return -EPROBE_DEFER;
			}
			return regulator_get_voltage_rdev(rdev->supply->rdev);
		}
	}

	// The sources are tried from most to least direct: a selector read back, a voltage read back,
	// the listing of selector 0, the fixed voltage, and last the supply's output.
	if (ops->get_voltage_sel) {
		int sel = ops->get_voltage_sel(rdev);
		if (sel < 0)
			return sel;
		ret = ops->list_voltage(rdev, (unsigned int)sel);
	} else if (ops->get_voltage) {
		ret = ops->get_voltage(rdev);
	} else if (ops->list_voltage) {
		ret = ops->list_voltage(rdev, 0);
	} else if (rdev->desc->fixed_output_uV && rdev->desc->voltage_count == 1) {
		ret = rdev->desc->fixed_output_uV;
	} else if (rdev->supply) {
		// A plain switch has no voltage of its own and puts out what its supply delivers.
		ret = regulator_get_voltage_rdev(rdev->supply->rdev);
	} else if (rdev->supply_name) {
		// A supply is named but not bound yet, so the answer may come after a retry.
		return -EPROBE_DEFER;
	} else {
		return -EINVAL;
	}
	if (ret < 0)
		return ret;
	// With an offset of 10000 uV, a hardware reading of 1010000 is reported as 1000000.
	// rdev_hw_set_voltage adds the offset again before writing.
	return ret - (rdev->constraints ? rdev->constraints->offset_uV : 0);
}

// The voltage of a selector; 0 for one the constraints rule out.
int rdev_list_voltage(struct regulator_dev *rdev, unsigned int selector, bool lock)
{
	const struct regulator_desc *desc = rdev->desc;
	const struct regulator_ops *ops = desc->ops;
	int ret;

	// Needs neither an operation nor the lock, as the voltage is a constant of the descriptor.
	if (desc->fixed_output_uV && desc->voltage_count == 1 && !selector)
		return desc->fixed_output_uV;

	if (ops->list_voltage) {
		if (selector >= desc->voltage_count)
			return -EINVAL;
		// Returns 0 and not an error, so that a loop over the selectors skips the unused ones and
		// goes on.
		if (selector < desc->linear_first_selector)
			return 0;
		// Callers that already hold the regulator, such as regulator_set_voltage_rdev, pass false.
		if (lock)
			rdev_lock_nested(rdev, nullptr);
		ret = ops->list_voltage(rdev, selector);
		if (lock)
			rdev_unlock(rdev);
	} else if (rdev->follows_supply && rdev->supply) {
		// A switch offers its supply's selectors. The supply's constraints filter the voltage in
		// the recursive call, and this regulator's own filter it again below.
		ret = rdev_list_voltage(rdev->supply->rdev, selector, lock);
	} else {
		return -EINVAL;
	}

	if (ret > 0 && rdev->constraints &&
	    (ret < rdev->constraints->min_uV || ret > rdev->constraints->max_uV))
		ret = 0;
	return ret;
}

int regulator_list_voltage(struct regulator *regulator, unsigned int selector)
{
	return rdev_list_voltage(regulator->rdev, selector, true);
}

// The lowest-voltage selector within [min_uV, max_uV], or -EINVAL. A
// lister of the helpers has a mapper that computes instead of searching.
int rdev_map_voltage(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int best = -EINVAL, best_uV = 0;

	// The driver's own mapper has priority over the known helpers and the search.
	if (ops->map_voltage)
		return ops->map_voltage(rdev, min_uV, max_uV);
	// The lister's address shows how the selectors are laid out, which tells which computation
	// fits.
	if (ops->list_voltage == regulator_list_voltage_linear)
		return regulator_map_voltage_linear(rdev, min_uV, max_uV);
	if (ops->list_voltage == regulator_list_voltage_linear_range)
		return regulator_map_voltage_linear_range(rdev, min_uV, max_uV);
	if (ops->list_voltage == regulator_list_voltage_pickable_linear_range)
		return regulator_map_voltage_pickable_linear_range(rdev, min_uV, max_uV);
	// Searches the whole table because the voltages need not be sorted. For 1800000, 1200000 and
	// 1500000 uV and a range of 1300000 to 2000000, selector 0 is taken first and then replaced by
	// selector 2.
	for (unsigned int i = 0; i < rdev->desc->voltage_count; i++) {
		int uV = ops->list_voltage(rdev, i);
		if (uV <= 0 || uV < min_uV || uV > max_uV)
			continue;
		// The strict comparison keeps the first of two selectors with equal voltages.
		if (best < 0 || uV < best_uV) {
			best = (int)i;
			best_uV = uV;
		}
	}
	return best;
}

// The silent form of rdev_allows for voltage, for callers to whom a fixed voltage is a normal
// case.
static bool rdev_may_change_voltage(struct regulator_dev *rdev)
{
	return rdev->constraints && (rdev->constraints->allowed_changes & REGULATOR_CHANGE_VOLTAGE);
}

int regulator_is_supported_voltage(struct regulator *regulator, int min_uV, int max_uV)
{
	struct regulator_dev *rdev = regulator->rdev;

	// If the voltage cannot be changed, the question becomes whether the present one fits. A
	// failed reading is returned as a negative error, so callers must test for more than non-zero.
	if (!rdev_may_change_voltage(rdev)) {
		if (!rdev->constraints)
			rdev_err(rdev, "no constraints\n");
		int uV = regulator_get_voltage(regulator);
		if (uV < 0)
			return uV;
		return min_uV <= uV && uV <= max_uV;
	}
	// There are no selectors to search in a continuous range; the whole requested window has to
	// lie inside the constraints.
	if (rdev->desc->continuous_range)
		return min_uV >= rdev->constraints->min_uV && max_uV <= rdev->constraints->max_uV;

	// An unknown number of voltages counts as not supported and is not passed on as an error.
	int count = regulator_count_voltages(regulator);
	if (count < 0)
		return 0;
	for (int i = 0; i < count; i++) {
		int uV = regulator_list_voltage(regulator, (unsigned int)i);
		if (uV >= min_uV && uV <= max_uV)
			return 1;
	}
	return 0;
}

// Clamps a consumer's [*min, *max] to the constraints' [lo, hi] when the
// machine lets consumers change it (what: "voltage" or "current").
static int rdev_clamp_request(struct regulator_dev *rdev, unsigned int change, const char *what, const char *unit,
			      int *min, int *max, int lo, int hi)
{
	if (WARN_ON(*min > *max))
		return -EINVAL;
	// rdev_allows has already logged missing constraints, so a message is added only when they
	// exist and forbid the change.
	if (!rdev_allows(rdev, change)) {
		if (rdev->constraints)
			rdev_err(rdev, "%s operation not allowed\n", what);
		return -EPERM;
	}
	// Clamps first and tests for an empty range afterwards. Limits of 1100000 to 1300000 turn a
	// request for 1000000 to 1200000 into 1100000 to 1200000, while 800000 to 900000 becomes
	// 1100000 to 900000 and is refused.
	if (*max > hi)
		*max = hi;
	if (*min < lo)
		*min = lo;
	if (*min > *max) {
		rdev_err(rdev, "unsupportable %s range: %d-%d%s\n", what, *min, *max, unit);
		return -EINVAL;
	}
	return 0;
}

int rdev_check_voltage(struct regulator_dev *rdev, int *min_uV, int *max_uV)
{
	// Without constraints the limits are passed as 0, but rdev_clamp_request refuses the request
	// before it uses them.
	const struct regulator_constraints *c = rdev->constraints;
	return rdev_clamp_request(rdev, REGULATOR_CHANGE_VOLTAGE, "voltage", "uV", min_uV, max_uV, c ? c->min_uV : 0,
				  c ? c->max_uV : 0);
}

// Narrows [*min_uV, *max_uV] to what every consumer asked for in the state.
int rdev_consumers_range(struct regulator_dev *rdev, int *min_uV, int *max_uV, int state)
{
	struct regulator *regulator;

	list_for_each_entry(regulator, &rdev->consumers, list) {
		// A consumer that asked nothing does not restrict.
		if (!regulator->voltage[state].min_uV && !regulator->voltage[state].max_uV)
			continue;
		// Intersects the ranges: requests of 1000000 to 1300000 and 1100000 to 1500000 leave
		// 1100000 to 1300000.
		if (*max_uV > regulator->voltage[state].max_uV)
			*max_uV = regulator->voltage[state].max_uV;
		if (*min_uV < regulator->voltage[state].min_uV)
			*min_uV = regulator->voltage[state].min_uV;
	}
	// Two consumers with disjoint ranges cannot both be served, and the whole change is refused.
	if (*min_uV > *max_uV) {
		rdev_err(rdev, "Restricting voltage, %u-%uuV\n", (unsigned int)*min_uV, (unsigned int)*max_uV);
		return -EINVAL;
	}
	return 0;
}

// Microseconds the output needs to move from old_uV to new_uV.
int rdev_ramp_time(struct regulator_dev *rdev, int old_uV, int new_uV)
{
	const struct regulator_constraints *c = rdev->constraints;
	// The board's ramp rate replaces the descriptor's when it is set. The rate is in microvolts
	// per microsecond.
	unsigned int rate = c && c->ramp_delay ? c->ramp_delay : rdev->desc->ramp_delay;
	unsigned int diff = old_uV > new_uV ? (unsigned int)(old_uV - new_uV) : (unsigned int)(new_uV - old_uV);

	// Rounds up so that the wait is never too short: 50000 uV at 12000 uV per microsecond takes
	// 4.17 and gives 5.
	if (rate)
		return (int)((diff + rate - 1) / rate);
	// Without a rate the fixed settling times apply: the general one first, then the one for the
	// direction of the change.
	if (c && c->settle_time_us)
		return (int)c->settle_time_us;
	if (c && c->settle_up_us && new_uV > old_uV)
		return (int)c->settle_up_us;
	if (c && c->settle_down_us && new_uV < old_uV)
		return (int)c->settle_down_us;
	return 0;
}

// Writes one selector, with the change announced to listeners.
static int rdev_write_sel_notified(struct regulator_dev *rdev, unsigned int sel, int old_uV, int new_uV)
{
	// The selector is already chosen, so the lowest and highest voltage announced are the same.
	struct pre_voltage_change_data data = {(unsigned long)old_uV, (unsigned long)new_uV, (unsigned long)new_uV};

	// A listener can veto the change here, before anything has been written.
	if (rdev_notify(rdev, REGULATOR_EVENT_PRE_VOLTAGE_CHANGE, &data) & NOTIFY_STOP_MASK)
		return -EINVAL;
	int ret = rdev->desc->ops->set_voltage_sel(rdev, sel);
	// Listeners that prepared for the change are told to go back to the old voltage.
	if (ret)
		rdev_notify(rdev, REGULATOR_EVENT_ABORT_VOLTAGE_CHANGE, (void *)(uintptr_t)old_uV);
	return ret;
}

// Moves an enabled regulator to sel in steps of vsel_step selectors; the
// steps before the last are written silently.
static int rdev_write_sel_stepped(struct regulator_dev *rdev, unsigned int sel, int old_uV, int new_uV)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int step = (int)rdev->desc->vsel_step;

	// Stepping needs a known starting selector, which only a readback gives.
	if (!ops->get_voltage_sel)
		return -EINVAL;
	int old_sel = ops->get_voltage_sel(rdev);
	if (old_sel < 0)
		return old_sel;
	int dir = (int)sel > old_sel ? 1 : -1;
	// Writes the selectors strictly between the two ends. From 10 to 17 in steps of 3 it writes 13
	// and 16, and the last write below does 17.
	for (int cur = old_sel + dir * step; dir > 0 ? cur < (int)sel : cur > (int)sel; cur += dir * step) {
		int ret = ops->set_voltage_sel(rdev, (unsigned int)cur);
		// A failed step attempts to put the starting selector back, so that the output is not left
		// midway.
		if (ret) {
			ops->set_voltage_sel(rdev, (unsigned int)old_sel);
			return ret;
		}
	}
	return rdev_write_sel_notified(rdev, sel, old_uV, new_uV);
}

// Changes the running voltage to within [min_uV, max_uV] and waits for it to settle.
int rdev_hw_set_voltage(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int offset = rdev->constraints ? rdev->constraints->offset_uV : 0;
	int old_uV = regulator_get_voltage_rdev(rdev);
	int old_sel = -1, new_uV = 0, delay = 0, ret = 0;
	unsigned int selector = 0;
	bool wrote_sel = false;

	// Callers ask for voltages without the board's offset, but the hardware has to be programmed
	// with it.
	min_uV += offset;
	max_uV += offset;

	// The old selector matters only for timing a running output. It stays -1 for a disabled
	// regulator, and then no selector-based delay is added.
	if (rdev_hw_is_enabled(rdev) > 0 && ops->set_voltage_time_sel && ops->get_voltage_sel) {
		old_sel = ops->get_voltage_sel(rdev);
		if (old_sel < 0)
			return old_sel;
	}

	// This kind of driver picks the voltage in the window itself and hands back the selector it
	// used.
	if (ops->set_voltage) {
		struct pre_voltage_change_data data = {(unsigned long)old_uV, (unsigned long)min_uV,
						       (unsigned long)max_uV};
		if (rdev_notify(rdev, REGULATOR_EVENT_PRE_VOLTAGE_CHANGE, &data) & NOTIFY_STOP_MASK)
			return -EINVAL;
		ret = ops->set_voltage(rdev, min_uV, max_uV, &selector);
		if (ret) {
			rdev_notify(rdev, REGULATOR_EVENT_ABORT_VOLTAGE_CHANGE, (void *)(uintptr_t)old_uV);
			return ret;
		}
		wrote_sel = true;
		// Finds out what the driver really chose, for the delay and the announcement below.
		if (ops->list_voltage)
			new_uV = ops->list_voltage(rdev, selector);
		else
			new_uV = regulator_get_voltage_rdev(rdev);
	} else if (ops->set_voltage_sel) {
		int sel = rdev_map_voltage(rdev, min_uV, max_uV);
		if (sel < 0)
			return sel;
		new_uV = ops->list_voltage(rdev, (unsigned int)sel);
		// Checks the mapper's result against its listed voltage, so a selector outside the window
		// is refused and never written.
		if (new_uV < min_uV || new_uV > max_uV)
			return -EINVAL;
		selector = (unsigned int)sel;
		// Skips the write when the selector is known to be in place. old_sel is -1 if it was not
		// read, and then the write always happens.
		if (sel != old_sel) {
			// A disabled output has nobody to disturb, so it goes to the target in one write.
			if (rdev->desc->vsel_step && rdev_hw_is_enabled(rdev) > 0)
				ret = rdev_write_sel_stepped(rdev, selector, old_uV, new_uV);
			else
				ret = rdev_write_sel_notified(rdev, selector, old_uV, new_uV);
			if (ret)
				return ret;
			wrote_sel = true;
		}
	} else {
		return -EINVAL;
	}

	if (ops->set_voltage_time_sel) {
		// Waits only if the selector really changed and the old one is known.
		if (old_sel >= 0 && wrote_sel && (unsigned int)old_sel != selector)
			delay = ops->set_voltage_time_sel(rdev, (unsigned int)old_sel, selector);
	} else if (old_uV != new_uV) {
		// The driver's own timing has priority over the ramp rate and settling times.
		delay = ops->set_voltage_time ? ops->set_voltage_time(rdev, old_uV, new_uV)
					      : rdev_ramp_time(rdev, old_uV, new_uV);
	}
	// The voltage is already written, so a failed delay calculation is only logged and no wait is
	// added.
	if (delay < 0) {
		rdev_warn(rdev, "failed to get delay: %pe\n", ERR_PTR(delay));
		delay = 0;
	}
	// Waits before the announcement, so that listeners hear of the new voltage after the settling
	// time.
	regulator_delay_us((unsigned int)delay);

	if (new_uV >= 0)
		rdev_notify(rdev, REGULATOR_EVENT_VOLTAGE_CHANGE, (void *)(uintptr_t)new_uV);
	return 0;
}

// Returns null for the running state and for a regulator without constraints, so callers have to
// check the result.
static struct regulator_suspend_state *rdev_suspend_state(struct regulator_dev *rdev, int state)
{
	if (!rdev->constraints)
		return nullptr;
	switch (state) {
	case REGULATOR_STATE_STANDBY:
		return &rdev->constraints->suspend_standby;
	case REGULATOR_STATE_MEM:
		return &rdev->constraints->suspend_mem;
	case REGULATOR_STATE_DISK:
		return &rdev->constraints->suspend_disk;
	default:
		return nullptr;
	}
}

// Records the suspend voltage of a state; the hardware takes it on entering the state.
static int rdev_set_suspend_uV(struct regulator_dev *rdev, int min_uV, int max_uV, int state)
{
	struct regulator_suspend_state *rstate = rdev_suspend_state(rdev, state);
	const struct regulator_ops *ops = rdev->desc->ops;

	if (!rstate)
		return -EINVAL;
	// The state's own limits narrow the request before a selector is looked up.
	if (min_uV < rstate->min_uV)
		min_uV = rstate->min_uV;
	if (max_uV > rstate->max_uV)
		max_uV = rstate->max_uV;
	int sel = rdev_map_voltage(rdev, min_uV, max_uV);
	if (sel < 0)
		return sel;
	int uV = ops->list_voltage ? ops->list_voltage(rdev, (unsigned int)sel) : -EINVAL;
	// Stores the voltage of the selector and not the requested edge, so the recorded value is one
	// the regulator lists.
	if (uV >= min_uV && uV <= max_uV)
		rstate->uV = uV;
	return 0;
}

// Puts [min_uV, max_uV] on the regulator for a state, moving its supply
// first when it needs more headroom and afterwards when it needs less.
int regulator_set_voltage_rdev(struct regulator_dev *rdev, int min_uV, int max_uV, int state)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int best_supply_uV = 0, supply_change_uV = 0, ret;

	// The supply matters only if it may change and this regulator either needs headroom or has no
	// voltage reading of its own, as a switch that passes its input through.
	if (rdev->supply && rdev_may_change_voltage(rdev->supply->rdev) &&
	    (rdev->desc->dropout_uV || !(ops->get_voltage || ops->get_voltage_sel))) {
		int sel = rdev_map_voltage(rdev, min_uV, max_uV);
		if (sel < 0)
			return sel;
		best_supply_uV = rdev_list_voltage(rdev, (unsigned int)sel, false);
		if (best_supply_uV < 0)
			return best_supply_uV;
		// The output plus the dropout is what the supply must deliver. For 1800000 uV out and a
		// dropout of 200000 it needs 2000000: from 1900000 it is raised by 100000 first, from
		// 2500000 it is lowered by 500000 afterwards.
		best_supply_uV += rdev->desc->dropout_uV;
		int current_supply_uV = regulator_get_voltage_rdev(rdev->supply->rdev);
		if (current_supply_uV < 0)
			return current_supply_uV;
		supply_change_uV = best_supply_uV - current_supply_uV;
	}

	if (supply_change_uV > 0) {
		// Only the lower end matters for headroom; the supply's other consumers may keep it
		// higher.
		ret = consumer_set_voltage_locked(rdev->supply, best_supply_uV, INT_MAX, state);
		if (ret) {
			dev_err(&rdev->dev, "Failed to increase supply voltage: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}

	// A suspend state only gets its voltage recorded, while the running state is written to the
	// hardware.
	if (state == REGULATOR_STATE_RUNNING)
		ret = rdev_hw_set_voltage(rdev, min_uV, max_uV);
	else
		ret = rdev_set_suspend_uV(rdev, min_uV, max_uV, state);
	if (ret < 0)
		return ret;

	if (supply_change_uV < 0) {
		ret = consumer_set_voltage_locked(rdev->supply, best_supply_uV, INT_MAX, state);
		// The output is already right, and a supply left too high still feeds it, so this is only
		// a warning.
		if (ret)
			dev_warn(&rdev->dev, "Failed to decrease supply voltage: %pe\n", ERR_PTR(ret));
	}
	return 0;
}

// Records a consumer's request for a state and rebalances; a refused
// request leaves the previous one in force. Group held.
int consumer_set_voltage_locked(struct regulator *regulator, int min_uV, int max_uV, int state)
{
	struct regulator_dev *rdev = regulator->rdev;
	const struct regulator_ops *ops = rdev->desc->ops;
	auto *voltage = &regulator->voltage[state];

	// A repeated request is already in force and costs no hardware access.
	if (voltage->min_uV == min_uV && voltage->max_uV == max_uV)
		return 0;

	// On a rail that cannot be changed, a request that the present voltage meets is recorded and
	// granted. Any other falls through to the checks below, which refuse it.
	if (!rdev_may_change_voltage(rdev)) {
		int uV = regulator_get_voltage_rdev(rdev);
		if (uV >= min_uV && uV <= max_uV) {
			voltage->min_uV = min_uV;
			voltage->max_uV = max_uV;
			return 0;
		}
	}

	if (!ops->set_voltage && !ops->set_voltage_sel)
		return -EINVAL;

	// Clamps the local copies, so the handle stores the range after the constraints and not the
	// raw request.
	int ret = rdev_check_voltage(rdev, &min_uV, &max_uV);
	if (ret < 0)
		return ret;

	// The new range has to be in the handle before the balancing, which is given just the
	// regulator and the state. The old range is kept for the way back.
	int old_min_uV = voltage->min_uV, old_max_uV = voltage->max_uV;
	voltage->min_uV = min_uV;
	voltage->max_uV = max_uV;

	ret = rdev_balance_voltage(rdev, state);
	if (ret < 0) {
		voltage->min_uV = old_min_uV;
		voltage->max_uV = old_max_uV;
	}
	return ret;
}

static int consumer_set_voltage_grouped(struct regulator *regulator, int min_uV, int max_uV, int state)
{
	struct ww_context ww_ctx;

	// The whole group is locked because the change can move the supplies and the coupled
	// regulators.
	rdev_lock_group(regulator->rdev, &ww_ctx);
	int ret = consumer_set_voltage_locked(regulator, min_uV, max_uV, state);
	rdev_unlock_group(regulator->rdev, &ww_ctx);
	return ret;
}

int regulator_set_voltage(struct regulator *regulator, int min_uV, int max_uV)
{
	return consumer_set_voltage_grouped(regulator, min_uV, max_uV, REGULATOR_STATE_RUNNING);
}

int regulator_get_voltage(struct regulator *regulator)
{
	struct ww_context ww_ctx;

	// A reading can climb to the supply's voltage, so the supplies are locked as well.
	rdev_lock_group(regulator->rdev, &ww_ctx);
	int ret = regulator_get_voltage_rdev(regulator->rdev);
	rdev_unlock_group(regulator->rdev, &ww_ctx);
	return ret;
}

int regulator_sync_voltage(struct regulator *regulator)
{
	struct regulator_dev *rdev = regulator->rdev;
	const struct regulator_ops *ops = rdev->desc->ops;
	// Uses the request remembered in the handle, for hardware that may have lost its setting.
	int min_uV = regulator->voltage[REGULATOR_STATE_RUNNING].min_uV;
	int max_uV = regulator->voltage[REGULATOR_STATE_RUNNING].max_uV;
	int ret;

	if (!rdev_may_change_voltage(rdev))
		return 0;
	rdev_lock_nested(rdev, nullptr);
	// A handle that never asked for a voltage has nothing to write again.
	if ((!ops->set_voltage && !ops->set_voltage_sel) || (!min_uV && !max_uV)) {
		ret = -EINVAL;
		goto out;
	}
	ret = rdev_check_voltage(rdev, &min_uV, &max_uV);
	if (ret < 0)
		goto out;
	// The order matters: first the constraints cut this consumer's range, then the other
	// consumers' requests narrow it further.
	ret = rdev_consumers_range(rdev, &min_uV, &max_uV, REGULATOR_STATE_RUNNING);
	if (ret < 0)
		goto out;
	// A coupled regulator must not move alone, so the balancing decides about the voltages of the
	// set.
	if (rdev_is_coupled(rdev))
		ret = rdev_balance_voltage(rdev, REGULATOR_STATE_RUNNING);
	else
		ret = rdev_hw_set_voltage(rdev, min_uV, max_uV);
out:
	rdev_unlock(rdev);
	return ret;
}

static bool suspend_state_valid(int state)
{
	// Accepts the states strictly between the two bounds, which also keeps the value within the
	// voltage array of a handle.
	return state > REGULATOR_STATE_TO_IDLE && state < REGULATOR_STATES;
}

int regulator_set_suspend_voltage(struct regulator *regulator, int min_uV, int max_uV, int state)
{
	struct regulator_dev *rdev = regulator->rdev;
	struct ww_context ww_ctx;
	int ret;

	if (!suspend_state_valid(state))
		return -EINVAL;
	rdev_lock_group(rdev, &ww_ctx);
	// Equal limits mean a fixed suspend voltage. That includes a state nobody configured, where
	// both are 0, so a board has to give a real range to let consumers choose.
	struct regulator_suspend_state *rstate = rdev_suspend_state(rdev, state);
	if (!rstate) {
		ret = -EINVAL;
	} else if (rstate->min_uV == rstate->max_uV) {
		rdev_err(rdev, "The suspend voltage can't be changed!\n");
		ret = -EPERM;
	} else {
		ret = consumer_set_voltage_locked(regulator, min_uV, max_uV, state);
	}
	rdev_unlock_group(rdev, &ww_ctx);
	return ret;
}

static int rdev_suspend_mark(struct regulator_dev *rdev, int state, int enabled)
{
	struct regulator_suspend_state *rstate = rdev_suspend_state(rdev, state);

	if (!rstate)
		return -EINVAL;
	// The board decides whether the on or off setting of a state may be altered at run time.
	if (!rstate->changeable)
		return -EPERM;
	// Only recorded here; no register is written.
	rstate->enabled = enabled;
	return 0;
}

int regulator_suspend_enable(struct regulator_dev *rdev, int state)
{
	return rdev_suspend_mark(rdev, state, REGULATOR_SUSPEND_ENABLE);
}

int regulator_suspend_disable(struct regulator_dev *rdev, int state)
{
	struct regulator *regulator;

	// A consumer that set a voltage for the state needs the rail in it.
	list_for_each_entry(regulator, &rdev->consumers, list) {
		if (regulator->voltage[state].min_uV || regulator->voltage[state].max_uV)
			return 0;
	}
	return rdev_suspend_mark(rdev, state, REGULATOR_SUSPEND_DISABLE);
}

int regulator_set_voltage_time(struct regulator *regulator, int old_uV, int new_uV)
{
	struct regulator_dev *rdev = regulator->rdev;
	const struct regulator_ops *ops = rdev->desc->ops;
	int old_sel = -1, new_sel = -1;

	// A driver that times by voltage needs no selectors, and one with no timing operation is
	// covered by the ramp data. The search below serves drivers that time by selector.
	if (ops->set_voltage_time)
		return ops->set_voltage_time(rdev, old_uV, new_uV);
	if (!ops->set_voltage_time_sel)
		return rdev_ramp_time(rdev, old_uV, new_uV);
	if (!ops->list_voltage || !rdev->desc->voltage_count)
		return -EINVAL;
	// Looks for the selectors whose voltages are exactly the two asked about; a voltage between
	// two steps gives -EINVAL.
	for (unsigned int i = rdev->desc->linear_first_selector; i < rdev->desc->voltage_count; i++) {
		int uV = regulator_list_voltage(regulator, i);
		if (uV < 0)
			return -EINVAL;
		// A 0 marks a selector that is unused or ruled out by the constraints.
		if (uV == 0)
			continue;
		if (uV == old_uV)
			old_sel = (int)i;
		if (uV == new_uV)
			new_sel = (int)i;
		// Both may be the same selector, when old and new voltage are equal.
		if (old_sel >= 0 && new_sel >= 0)
			break;
	}
	if (old_sel < 0 || new_sel < 0)
		return -EINVAL;
	return ops->set_voltage_time_sel(rdev, (unsigned int)old_sel, (unsigned int)new_sel);
}

// Converts the two selectors to voltages and times those. It has the signature of the
// set_voltage_time_sel operation, so a driver can use it as one.
int regulator_set_voltage_time_sel(struct regulator_dev *rdev, unsigned int old_selector, unsigned int new_selector)
{
	const struct regulator_ops *ops = rdev->desc->ops;

	if (!ops->list_voltage)
		return -EINVAL;
	int old_uV = ops->list_voltage(rdev, old_selector);
	int new_uV = ops->list_voltage(rdev, new_selector);
	if (ops->set_voltage_time)
		return ops->set_voltage_time(rdev, old_uV, new_uV);
	return rdev_ramp_time(rdev, old_uV, new_uV);
}

// ---- Current, mode, load, bypass and error flags ----

static int rdev_check_current(struct regulator_dev *rdev, int *min_uA, int *max_uA)
{
	const struct regulator_constraints *c = rdev->constraints;
	return rdev_clamp_request(rdev, REGULATOR_CHANGE_CURRENT, "current", "uA", min_uA, max_uA, c ? c->min_uA : 0,
				  c ? c->max_uA : 0);
}

int regulator_set_current_limit(struct regulator *regulator, int min_uA, int max_uA)
{
	struct regulator_dev *rdev = regulator->rdev;
	int ret;

	rdev_lock_nested(rdev, nullptr);
	if (!rdev->desc->ops->set_current_limit)
		ret = -EINVAL;
	else if ((ret = rdev_check_current(rdev, &min_uA, &max_uA)) == 0)
		ret = rdev->desc->ops->set_current_limit(rdev, min_uA, max_uA);
	rdev_unlock(rdev);
	return ret;
}

int regulator_get_current_limit(struct regulator *regulator)
{
	struct regulator_dev *rdev = regulator->rdev;

	rdev_lock_nested(rdev, nullptr);
	// The operation is optional; without it the caller gets -EINVAL.
	int ret = rdev->desc->ops->get_current_limit ? rdev->desc->ops->get_current_limit(rdev) : -EINVAL;
	rdev_unlock(rdev);
	return ret;
}

// Replaces *mode with the nearest allowed mode at or above its power draw.
int rdev_mode_constrain(struct regulator_dev *rdev, unsigned int *mode)
{
	// Accepts exactly one known mode; a combination of bits is refused.
	switch (*mode) {
	case REGULATOR_MODE_FAST:
	case REGULATOR_MODE_NORMAL:
	case REGULATOR_MODE_IDLE:
	case REGULATOR_MODE_STANDBY:
		break;
	default:
		rdev_err(rdev, "invalid mode %x specified\n", *mode);
		return -EINVAL;
	}
	if (!rdev_allows(rdev, REGULATOR_CHANGE_MODE)) {
		if (rdev->constraints)
			rdev_err(rdev, "mode operation not allowed\n");
		return -EPERM;
	}
	// Moves from the requested bit towards lower ones until the constraints allow one. *mode is
	// changed only on a match and keeps the request if none is found.
	for (unsigned int m = *mode; m; m >>= 1) {
		if (rdev->constraints->allowed_modes & m) {
			*mode = m;
			return 0;
		}
	}
	return -EINVAL;
}

int regulator_set_mode(struct regulator *regulator, unsigned int mode)
{
	struct regulator_dev *rdev = regulator->rdev;
	const struct regulator_ops *ops = rdev->desc->ops;
	// Starts at 0 so that a request for the mode already set succeeds at once, without a
	// constraint check or a write.
	int ret = 0;

	rdev_lock_nested(rdev, nullptr);
	if (!ops->set_mode)
		ret = -EINVAL;
	else if (!(ops->get_mode && ops->get_mode(rdev) == mode) && (ret = rdev_mode_constrain(rdev, &mode)) == 0)
		ret = ops->set_mode(rdev, mode);
	rdev_unlock(rdev);
	return ret;
}

unsigned int regulator_get_mode(struct regulator *regulator)
{
	struct regulator_dev *rdev = regulator->rdev;

	rdev_lock_nested(rdev, nullptr);
	// The error travels as an unsigned number, so callers have to compare with -EINVAL cast the
	// same way.
	unsigned int ret = rdev->desc->ops->get_mode ? rdev->desc->ops->get_mode(rdev) : (unsigned int)-EINVAL;
	rdev_unlock(rdev);
	return ret;
}

// The load of the enabled consumers.
int rdev_enabled_load(struct regulator_dev *rdev)
{
	struct regulator *regulator;
	int total = 0;

	list_for_each_entry(regulator, &rdev->consumers, list) {
		// A load counts only while its consumer has the rail enabled: 100000 uA enabled and 200000
		// uA idle give 100000.
		if (regulator->enable_count)
			total += regulator->uA_load;
	}
	return total;
}

// Tells the hardware the consumers' load, or picks the mode that suits it. Lock held.
int rdev_update_load_mode(struct regulator_dev *rdev)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int ret;

	// Returns success, because a board that does not allow load-based switching is a normal case.
	if (!rdev_allows(rdev, REGULATOR_CHANGE_DRMS))
		return 0;
	if (!ops->get_optimum_mode && !ops->set_load)
		return 0;
	// Past this test the driver has either set_load, or get_optimum_mode together with set_mode,
	// so the calls below need no further checks.
	if (!ops->set_mode && !ops->set_load)
		return -EINVAL;

	// The base load stands for users of the rail that have no handle.
	int total = rdev_enabled_load(rdev) + rdev->constraints->base_load_uA;
	// Hardware that takes the load itself picks its own mode, so the calculation below is skipped.
	if (ops->set_load) {
		ret = ops->set_load(rdev, total);
		if (ret < 0)
			rdev_err(rdev, "failed to set load %d: %pe\n", total, ERR_PTR(ret));
		return ret;
	}

	if (!rdev->constraints->allowed_modes)
		return 0;
	int output_uV = regulator_get_voltage_rdev(rdev);
	int input_uV = rdev->supply ? regulator_get_voltage_rdev(rdev->supply->rdev) : 0;
	// Falls back to the board's figure when there is no supply handle or its voltage cannot be
	// read.
	if (input_uV <= 0)
		input_uV = rdev->constraints->input_supply_uV;
	unsigned int mode = ops->get_optimum_mode(rdev, input_uV, output_uV, total);
	// The driver's choice may not be allowed on this board, and then it is replaced by a
	// neighbouring mode.
	ret = rdev_mode_constrain(rdev, &mode);
	if (ret < 0) {
		rdev_err(rdev, "failed to get optimum mode @ %d uA %d -> %d uV: %pe\n", total, input_uV, output_uV,
			 ERR_PTR(ret));
		return ret;
	}
	ret = ops->set_mode(rdev, mode);
	if (ret < 0)
		rdev_err(rdev, "failed to set optimum mode %x: %pe\n", mode, ERR_PTR(ret));
	return ret;
}

int regulator_set_load(struct regulator *regulator, int uA_load)
{
	struct regulator_dev *rdev = regulator->rdev;
	int old_uA_load = regulator->uA_load, ret = 0;

	rdev_lock_nested(rdev, nullptr);
	// Stored before the update, because rdev_enabled_load reads it from the handle.
	regulator->uA_load = uA_load;
	// The load of a disabled consumer is just remembered; consumer_enable_locked applies it with
	// the first enable.
	if (regulator->enable_count && old_uA_load != uA_load) {
		ret = rdev_update_load_mode(rdev);
		// A refused load is taken back, so later sums use the one still in force.
		if (ret < 0)
			regulator->uA_load = old_uA_load;
	}
	rdev_unlock(rdev);
	return ret;
}

int regulator_allow_bypass(struct regulator *regulator, bool enable)
{
	struct regulator_dev *rdev = regulator->rdev;
	int ret = 0;

	// Bypass is an optimisation, so a regulator that cannot or may not do it still reports
	// success.
	if (!rdev->desc->ops->set_bypass || !rdev_allows(rdev, REGULATOR_CHANGE_BYPASS))
		return 0;

	rdev_lock_nested(rdev, nullptr);
	if (enable && !regulator->bypass) {
		// Bypass needs the agreement of each open handle. With two handles open the first vote
		// makes the count 1 and changes nothing; the second makes it 2 and switches bypass on.
		rdev->bypass_count++;
		if (rdev->bypass_count == rdev->open_count) {
			ret = rdev->desc->ops->set_bypass(rdev, true);
			if (ret)
				rdev->bypass_count--;
		}
	} else if (!enable && regulator->bypass) {
		rdev->bypass_count--;
		// One withdrawn vote is enough to end bypass, since the counts no longer match.
		if (rdev->bypass_count != rdev->open_count) {
			ret = rdev->desc->ops->set_bypass(rdev, false);
			if (ret)
				rdev->bypass_count++;
		}
	}
	// The handle's vote follows only a successful change, which keeps it in step with
	// bypass_count.
	if (!ret)
		regulator->bypass = enable;
	rdev_unlock(rdev);
	return ret;
}

int rdev_error_flags(struct regulator_dev *rdev, unsigned int *flags)
{
	int ret = 0;

	rdev_lock_nested(rdev, nullptr);
	// The latched errors have a spinlock of their own, held just long enough to read the pair
	// consistently.
	spin_lock(&rdev->err_lock);
	unsigned int latched = rdev->errors_latched ? (unsigned int)rdev->latched_errors : 0;
	spin_unlock(&rdev->err_lock);
	// Without the operation the latched errors alone are an answer; with neither the result is
	// -EINVAL. The latched bits are added to *flags, so the caller should start it at 0.
	if (rdev->desc->ops->get_error_flags)
		ret = rdev->desc->ops->get_error_flags(rdev, flags);
	else if (!rdev->errors_latched)
		ret = -EINVAL;
	*flags |= latched;
	rdev_unlock(rdev);
	return ret;
}

int regulator_get_error_flags(struct regulator *regulator, unsigned int *flags)
{
	return rdev_error_flags(regulator->rdev, flags);
}

// ---- Constraints ----

static int rdev_constrain_voltage(struct regulator_dev *rdev)
{
	struct regulator_constraints *c = rdev->constraints;
	const struct regulator_ops *ops = rdev->desc->ops;
	int ret;

	// A limit of 0 counts as not given, so the voltage is applied only if both limits are set.
	if (c->apply_uV && c->min_uV && c->max_uV) {
		int target = 0;
		int current_uV = regulator_get_voltage_rdev(rdev);

		if (current_uV == -ENOTRECOVERABLE) {
			// The hardware cannot say until it has been set once.
			rdev_info(rdev, "Setting %d-%duV\n", c->min_uV, c->max_uV);
			// The result is not used, as the reading that follows shows whether the hardware can
			// answer now.
			regulator_set_voltage_rdev(rdev, c->min_uV, c->max_uV, REGULATOR_STATE_RUNNING);
			current_uV = regulator_get_voltage_rdev(rdev);
		}
		if (current_uV < 0) {
			// A deferral is an ordinary outcome while the supply is not bound, so it is not
			// logged.
			if (current_uV != -EPROBE_DEFER)
				rdev_err(rdev, "failed to get the current voltage: %pe\n", ERR_PTR(current_uV));
			return current_uV;
		}
		// Moves to the nearer limit only if the voltage lies outside: 900000 with limits 1000000
		// to 1200000 gives 1000000. A target of 0 means it already fits.
		if (current_uV < c->min_uV)
			target = c->min_uV;
		else if (current_uV > c->max_uV)
			target = c->max_uV;
		if (target && target != current_uV) {
			rdev_info(rdev, "Bringing %duV into %d-%duV\n", current_uV, target, target);
			ret = regulator_set_voltage_rdev(rdev, target, target, REGULATOR_STATE_RUNNING);
			if (ret < 0) {
				rdev_err(rdev, "failed to apply %d-%duV constraint: %pe\n", target, target,
					 ERR_PTR(ret));
				return ret;
			}
		}
	}

	// Without a list of voltages the limits cannot be compared with what the hardware offers.
	if (!ops->list_voltage || !rdev->desc->voltage_count)
		return 0;
	unsigned int count = rdev->desc->voltage_count;
	// A fixed regulator accepts any request.
	if (count == 1 && !c->min_uV) {
		c->min_uV = 1;
		c->max_uV = INT_MAX;
	}
	// No voltage limits were given, which is valid.
	if (!c->min_uV && !c->max_uV)
		return 0;
	if (c->min_uV <= 0 || c->max_uV <= 0 || c->max_uV < c->min_uV) {
		rdev_err(rdev, "invalid voltage constraints\n");
		return -EINVAL;
	}
	// Each voltage within the limits can be reached, so there is nothing to tighten.
	if (rdev->desc->continuous_range)
		return 0;

	// Shrinks the limits to voltages that exist. Limits of 1050000 to 1350000 with steps of 100000
	// from 1000000 become 1100000 to 1300000.
	int min_uV = INT_MAX, max_uV = INT_MIN;
	for (unsigned int i = 0; i < count; i++) {
		int value = ops->list_voltage(rdev, i);
		if (value <= 0)
			continue;
		if (value >= c->min_uV && value < min_uV)
			min_uV = value;
		if (value <= c->max_uV && value > max_uV)
			max_uV = value;
	}
	// Happens when no voltage lies inside the limits. For 1120000 to 1180000 with steps at 1100000
	// and 1200000, the lowest fit is 1200000 and the highest 1100000, so they cross.
	if (max_uV < min_uV) {
		rdev_err(rdev, "unsupportable voltage constraints %u-%uuV\n", (unsigned int)min_uV, (unsigned int)max_uV);
		return -EINVAL;
	}
	if (c->min_uV < min_uV)
		c->min_uV = min_uV;
	if (c->max_uV > max_uV)
		c->max_uV = max_uV;
	return 0;
}

static int rdev_constrain_current(struct regulator_dev *rdev)
{
	struct regulator_constraints *c = rdev->constraints;
	const struct regulator_ops *ops = rdev->desc->ops;

	// Both limits at 0 mean that the board gave none.
	if (!c->min_uA && !c->max_uA)
		return 0;
	if (c->min_uA > c->max_uA) {
		rdev_err(rdev, "Invalid current constraints\n");
		return -EINVAL;
	}
	// Current limits on a regulator that cannot set and report them are ignored with a warning;
	// registration goes on.
	if (!ops->set_current_limit || !ops->get_current_limit) {
		rdev_warn(rdev, "Operation of current configuration missing\n");
		return 0;
	}
	int ret = ops->set_current_limit(rdev, c->min_uA, c->max_uA);
	if (ret < 0)
		rdev_err(rdev, "Failed to set current constraint, %d\n", ret);
	return ret < 0 ? ret : 0;
}


static int rdev_program_suspend_state(struct regulator_dev *rdev, struct regulator_suspend_state *rstate)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int ret = 0;

	// The setting has three values: enabled, disabled and not given. The last leaves the
	// hardware's suspend switch alone.
	if (rstate->enabled == REGULATOR_SUSPEND_ENABLE && ops->set_suspend_enable)
		ret = ops->set_suspend_enable(rdev);
	else if (rstate->enabled == REGULATOR_SUSPEND_DISABLE && ops->set_suspend_disable)
		ret = ops->set_suspend_disable(rdev);
	if (ret < 0) {
		rdev_err(rdev, "failed to enabled/disable: %pe\n", ERR_PTR(ret));
		return ret;
	}
	// A voltage of 0 means none was given for the state.
	if (ops->set_suspend_voltage && rstate->uV > 0) {
		ret = ops->set_suspend_voltage(rdev, rstate->uV);
		if (ret < 0) {
			rdev_err(rdev, "failed to set voltage: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}
	if (ops->set_suspend_mode && rstate->mode > 0) {
		ret = ops->set_suspend_mode(rdev, rstate->mode);
		if (ret < 0) {
			rdev_err(rdev, "failed to set mode: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}
	return 0;
}

// Passes each configured severity of one detection limit to its operation.
static int rdev_program_limits(struct regulator_dev *rdev, const struct regulator_notify_limit *lim,
			       int (*op)(struct regulator_dev *, int, int, bool))
{
	// In order of severity number, as the loop below uses the severity as the index.
	const int values[] = {lim->prot_limit, lim->err_limit, lim->warn_limit};

	// A code of its own, so that the caller can warn about missing hardware support and go on.
	if (!op)
		return -EOPNOTSUPP;
	for (int severity = REGULATOR_SEVERITY_PROT; severity <= REGULATOR_SEVERITY_WARN; severity++) {
		int v = values[severity], ret;
		// A limit of 0 was not configured, and the hardware keeps its default.
		if (!v)
			continue;
		// Two special values switch the detection off or on without giving a threshold, so the
		// operation gets 0 as the limit.
		if (v == REGULATOR_NOTIF_LIMIT_DISABLE)
			ret = op(rdev, 0, severity, false);
		else if (v == REGULATOR_NOTIF_LIMIT_ENABLE)
			ret = op(rdev, 0, severity, true);
		else
			ret = op(rdev, v, severity, true);
		if (ret)
			return ret;
	}
	return 0;
}

// Tightens the constraints and then puts them on the hardware. It can stop with -EPROBE_DEFER when
// the supply is not bound, and regulator_register then calls it again from the start, so each step
// has to bear being repeated. The permanent use count of an always-on regulator is therefore added
// near the end, after the places that defer.
int rdev_apply_constraints(struct regulator_dev *rdev)
{
	struct regulator_constraints *c = rdev->constraints;
	const struct regulator_ops *ops = rdev->desc->ops;
	int ret;

	// Comes first because the later steps, such as the choice of a mode by load, read the voltage.
	ret = rdev_constrain_voltage(rdev);
	if (ret)
		return ret;
	ret = rdev_constrain_current(rdev);
	if (ret)
		return ret;

	if (c->input_limit_uA && ops->set_input_limit) {
		ret = ops->set_input_limit(rdev, c->input_limit_uA);
		if (ret < 0) {
			rdev_err(rdev, "failed to set input limit: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}

	if (c->initial_suspend_state) {
		struct regulator_suspend_state *rstate = rdev_suspend_state(rdev, c->initial_suspend_state);
		if (rstate) {
			// The state is entered only with a clear on or off setting. Otherwise there is a
			// warning, and only if the driver could have done something with the state.
			if (rstate->enabled != REGULATOR_SUSPEND_ENABLE && rstate->enabled != REGULATOR_SUSPEND_DISABLE) {
				if (ops->set_suspend_voltage || ops->set_suspend_mode)
					rdev_warn(rdev, "No configuration\n");
			} else {
				ret = rdev_program_suspend_state(rdev, rstate);
				if (ret < 0) {
					rdev_err(rdev, "failed to set suspend state: %pe\n", ERR_PTR(ret));
					return ret;
				}
			}
		}
	}

	// A mode given by the board wins; the base load is used to pick one only if there is none.
	if (c->initial_mode) {
		if (!ops->set_mode) {
			rdev_err(rdev, "no set_mode operation\n");
			return -EINVAL;
		}
		ret = ops->set_mode(rdev, c->initial_mode);
		if (ret < 0) {
			rdev_err(rdev, "failed to set initial mode: %pe\n", ERR_PTR(ret));
			return ret;
		}
	} else if (c->base_load_uA) {
		rdev_update_load_mode(rdev);
	}

	// With ramp_disable set and no rate, the operation is called with 0.
	if ((c->ramp_delay || c->ramp_disable) && ops->set_ramp_delay) {
		ret = ops->set_ramp_delay(rdev, (int)c->ramp_delay);
		if (ret < 0) {
			rdev_err(rdev, "failed to set ramp_delay: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}
	if (c->pull_down && ops->set_pull_down) {
		ret = ops->set_pull_down(rdev);
		if (ret < 0) {
			rdev_err(rdev, "failed to set pull down: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}
	if (c->soft_start && ops->set_soft_start) {
		ret = ops->set_soft_start(rdev);
		if (ret < 0) {
			rdev_err(rdev, "failed to set soft start: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}
	if (c->over_current_protection && ops->set_over_current_protection) {
		ret = ops->set_over_current_protection(rdev, c->over_curr_limits.prot_limit, REGULATOR_SEVERITY_PROT,
						       true);
		if (ret < 0) {
			rdev_err(rdev, "failed to set over current protection: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}

	// Pairs each detection with its limits and its operation. The row number selects the message
	// below, so rows and cases have to stay in the same order.
	const struct {
		unsigned int detect;
		const struct regulator_notify_limit *lim;
		int (*op)(struct regulator_dev *, int, int, bool);
	} limits[] = {
		{c->detect_over_current, &c->over_curr_limits, ops->set_over_current_protection},
		{c->detect_over_voltage, &c->over_voltage_limits, ops->set_over_voltage_limit},
		{c->detect_under_voltage, &c->under_voltage_limits, ops->set_under_voltage_limit},
		{c->detect_over_temp, &c->temp_limits, ops->set_temperature_limit},
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(limits); i++) {
		if (!limits[i].detect)
			continue;
		ret = rdev_program_limits(rdev, limits[i].lim, limits[i].op);
		// Missing support is only a warning, while an operation that fails ends the registration.
		if (ret == -EOPNOTSUPP) {
			switch (i) {
			case 0:
				rdev_warn(rdev, "IC does not support requested over-current limits\n");
				break;
			case 1:
				rdev_warn(rdev, "IC does not support requested over voltage limits\n");
				break;
			case 2:
				rdev_warn(rdev, "IC does not support requested under voltage limits\n");
				break;
			default:
				rdev_warn(rdev, "IC does not support requested temperature limits\n");
				break;
			}
		} else if (ret) {
			switch (i) {
			case 0:
				rdev_err(rdev, "failed to set over current limits: %pe\n", ERR_PTR(ret));
				break;
			case 1:
				rdev_err(rdev, "failed to set over voltage limits %pe\n", ERR_PTR(ret));
				break;
			case 2:
				rdev_err(rdev, "failed to set under voltage limits %pe\n", ERR_PTR(ret));
				break;
			default:
				rdev_err(rdev, "failed to set temperature limits %pe\n", ERR_PTR(ret));
				break;
			}
			return ret;
		}
	}

	// Three-valued as well: 0 leaves the hardware as it is, and the other values switch the
	// discharge on or off.
	if (c->active_discharge && ops->set_active_discharge) {
		ret = ops->set_active_discharge(rdev, c->active_discharge == REGULATOR_ACTIVE_DISCHARGE_ENABLE);
		if (ret < 0) {
			rdev_err(rdev, "failed to set active discharge: %pe\n", ERR_PTR(ret));
			return ret;
		}
	}

	// Nothing can switch it: it is on for good, or follows its supply.
	if (!rdev->enable_pin && !ops->enable) {
		if (rdev->supply_name && !rdev->supply)
			return -EPROBE_DEFER;
		// A regulator without a switch is on exactly when its supply is, so it takes over the
		// supply's always-on property.
		if (rdev->supply)
			c->always_on = rdev->supply->rdev->constraints->always_on;
		else
			c->always_on = 1;
	}

	if (c->always_on || c->boot_on) {
		if (rdev->supply_name && !rdev->supply)
			return -EPROBE_DEFER;
		// An always-on regulator takes an enable of its own on the supply even if that is already
		// on, so that nobody else can switch it off. One that is merely on at boot takes it only
		// if the supply is off.
		if (rdev->supply && (c->always_on || !regulator_is_enabled(rdev->supply))) {
			ret = regulator_enable(rdev->supply);
			if (ret < 0) {
				mutex_lock(&regulator_list_mutex);
				// Drops the handle, so the error path does not try to undo an enable that never
				// happened.
				consumer_destroy(rdev->supply);
				mutex_unlock(&regulator_list_mutex);
				rdev->supply = nullptr;
				return ret;
			}
		}
		ret = rdev_hw_enable(rdev);
		// rdev_hw_enable answers -EINVAL for a regulator that nothing can switch, which is fine
		// for one that is always on.
		if (ret < 0 && ret != -EINVAL) {
			rdev_err(rdev, "failed to enable: %pe\n", ERR_PTR(ret));
			return ret;
		}
		// A use that no handle owns; it keeps the count from reaching 0 when the consumers leave.
		if (c->always_on)
			rdev->use_count++;
	} else if (rdev->desc->min_off_time_us) {
		// The time of the real switch-off is unknown, so the minimum off time is counted from now.
		rdev->last_off_time = ktime_get_boottime();
	}

	// A range is of no use if consumers may not pick a voltage in it, which usually points to a
	// gap in the board description.
	if (c->min_uV != c->max_uV && !(c->allowed_changes & REGULATOR_CHANGE_VOLTAGE))
		rdev_warn(rdev, "Voltage range but no REGULATOR_CHANGE_VOLTAGE\n");
	return 0;
}

// ---- Shared enable lines ----

static int enable_gpio_claim(struct regulator_dev *rdev, const struct regulator_config *config)
{
	struct gpio_desc *gpiod = config->enable_gpiod;
	struct enable_gpio_pin *pin, *new_pin;

	// Allocated before the lock: the pin is only needed for a line not yet known.
	new_pin = (struct enable_gpio_pin *)kzalloc(sizeof(*new_pin), GFP_KERNEL);

	mutex_lock(&regulator_list_mutex);
	list_for_each_entry(pin, &enable_gpio_list, list) {
		if (pin->gpiod == gpiod)
			goto found;
	}
	if (!new_pin) {
		mutex_unlock(&regulator_list_mutex);
		return -ENOMEM;
	}
	pin = new_pin;
	new_pin = nullptr;
	pin->gpiod = gpiod;
	list_add(&pin->list, &enable_gpio_list);
found:
	// Counts the regulators on the line; assert_count in the same structure counts those that want
	// it active now.
	pin->user_count++;
	rdev->enable_pin = pin;
	mutex_unlock(&regulator_list_mutex);
	// Frees the spare entry if the line was already known. If the entry was used, new_pin is null
	// and this does nothing.
	kfree(new_pin);
	return 0;
}

// Called with the list mutex held.
static void enable_gpio_release(struct regulator_dev *rdev)
{
	struct enable_gpio_pin *pin, *n;

	if (!rdev->enable_pin)
		return;
	list_for_each_entry_safe(pin, n, &enable_gpio_list, list) {
		if (pin != rdev->enable_pin)
			continue;
		// The last regulator on the line gives the GPIO back; until then the others still depend
		// on it.
		if (--pin->user_count == 0) {
			gpiod_put(pin->gpiod);
			list_del(&pin->list);
			kfree(pin);
		}
		break;
	}
	rdev->enable_pin = nullptr;
}

// Switches the shared line by votes. With two regulators on it, the first enable raises the line
// and the second only counts; the first disable only counts and the second lowers it. A regulator
// must vote once at most, which enable_pin_held ensures in rdev_hw_enable and rdev_hw_disable.
void enable_gpio_set(struct regulator_dev *rdev, bool enable)
{
	struct enable_gpio_pin *pin = rdev->enable_pin;

	if (enable) {
		if (pin->assert_count == 0)
			gpiod_set_value_cansleep(pin->gpiod, 1);
		pin->assert_count++;
	} else if (pin->assert_count > 1) {
		pin->assert_count--;
	} else {
		gpiod_set_value_cansleep(pin->gpiod, 0);
		pin->assert_count = 0;
	}
}

// ---- Registration ----

static void regulator_dev_release(struct device *dev)
{
	// Runs when the last device reference is dropped, which can be long after unregistering. The
	// device is embedded in the regulator, so the regulator itself is freed last.
	struct regulator_dev *rdev = dev_to_rdev(dev);

	debugfs_remove_recursive(rdev->debugfs);
	kfree(rdev->constraints);
	of_node_put(rdev->dev.of_node);
	kfree(rdev);
}

// The write position in an array and its end, for filling it from a class walk.
struct rdev_snapshot {
	struct regulator_dev **next;
	struct regulator_dev **end;
};

// Regulators registered so far, each with a device reference, in class order.
static int rdev_snapshot_one(struct device *dev, void *data)
{
	struct rdev_snapshot *snap = (struct rdev_snapshot *)data;

	// Stops the walk when the array is full, as regulators may have been added since they were
	// counted.
	if (snap->next == snap->end)
		return 1;
	*snap->next++ = dev_to_rdev(get_device(dev));
	return 0;
}

static int rdev_count_one(struct device *dev, void *data)
{
	(void)dev;
	(*(unsigned int *)data)++;
	return 0;
}

// Every regulator tries its supply again: the one just registered may be it.
static struct regulator_dev **rdev_snapshot_all(unsigned int *count);
static void rdev_snapshot_put(struct regulator_dev **all, unsigned int count);
static void rdev_bind_all_supplies(void)
{
	unsigned int count = 0;
	struct regulator_dev **all = rdev_snapshot_all(&count);

	// Without memory the attempt is skipped; a later registration or the late work tries again.
	if (!all)
		return;
	// A supply that is still missing is normal here, so the results are not looked at.
	// rdev_bind_supply returns at once for a regulator that has its supply.
	for (unsigned int i = 0; i < count; i++)
		(void)rdev_bind_supply(all[i]);
	rdev_snapshot_put(all, count);
}

// Builds a regulator in stages and unwinds them in reverse. The labels follow the progress: rinse
// has only the caller's GPIO to give back, clean also the device, wash also the supply and the
// enable line, and unset_supplies also the map entries and the coupling. On failure the result is
// an error pointer and never null.
struct regulator_dev *regulator_register(struct device *dev, const struct regulator_desc *desc,
					 const struct regulator_config *cfg)
{
	const struct regulator_init_data *init_data;
	struct regulator_config *config = nullptr;
	struct regulator_dev *rdev;
	// The first two flags tell who still has to put the enable line if registration fails: it came
	// with the caller's config, or it was found while parsing the firmware node. Both are cleared
	// once the line belongs to an enable_gpio_pin.
	bool caller_gpiod = false, tree_gpiod = false, resolved_early = false;
	int ret;

	// Without a config there is no GPIO to give back, so this returns directly.
	if (!cfg)
		return (struct regulator_dev *)ERR_PTR(-EINVAL);
	if (cfg->enable_gpiod)
		caller_gpiod = true;
	if (!desc) {
		ret = -EINVAL;
		goto rinse;
	}
	WARN_ON(!dev || !cfg->dev);
	if (!desc->name || !desc->ops || (desc->type != REGULATOR_VOLTAGE && desc->type != REGULATOR_CURRENT)) {
		ret = -EINVAL;
		goto rinse;
	}
	WARN_ON(desc->ops->get_voltage && desc->ops->get_voltage_sel);
	WARN_ON(desc->ops->set_voltage && desc->ops->set_voltage_sel);
	// Selectors mean nothing without the operation that turns them into voltages.
	if ((desc->ops->get_voltage_sel || desc->ops->set_voltage_sel) && !desc->ops->list_voltage) {
		ret = -EINVAL;
		goto rinse;
	}

	rdev = (struct regulator_dev *)kzalloc(sizeof(*rdev), GFP_KERNEL);
	if (!rdev) {
		ret = -ENOMEM;
		goto rinse;
	}
	// From here on the reference count owns the memory: it is freed by put_device through the
	// release callback and not by kfree.
	device_initialize(&rdev->dev);
	dev_set_drvdata(&rdev->dev, rdev);
	rdev->dev.dev_class = &regulator_class;
	INIT_LIST_HEAD(&rdev->list);
	INIT_LIST_HEAD(&rdev->consumers);
	spin_lock_init(&rdev->err_lock);
	rdev->desc = desc;

	// A private copy, because the parser gets it writable while the caller's config is const.
	config = (struct regulator_config *)kmemdup(cfg, sizeof(*cfg), GFP_KERNEL);
	if (!config) {
		ret = -ENOMEM;
		goto clean;
	}

	init_data = of_regulator_init_data_for_desc(dev, desc, config, &rdev->dev.of_node);
	if (IS_ERR(init_data)) {
		ret = (int)PTR_ERR(init_data);
		goto clean;
	}
	// The caller gave no line and the copy now has one, so the parser found it.
	if (!cfg->enable_gpiod && config->enable_gpiod)
		tree_gpiod = true;
	if (!init_data) {
		// Nothing came from the firmware, so the data in the config is used. The node reference
		// taken here is dropped on release.
		init_data = config->init_data;
		rdev->dev.of_node = of_node_get(config->of_node);
	}

	ww_mutex_init(&rdev->mutex, &regulator_ww_class);
	rdev->driver_data = config->driver_data;
	rdev->owner = desc->owner;
	// The register map is looked for in the config, then on the device, then on its parent.
	if (config->regmap)
		rdev->regmap = config->regmap;
	else if (dev && dev_get_regmap(dev, nullptr))
		rdev->regmap = dev_get_regmap(dev, nullptr);
	else if (dev && dev->parent)
		rdev->regmap = dev_get_regmap(dev->parent, nullptr);
	BLOCKING_INIT_NOTIFIER_HEAD(&rdev->notifier);
	INIT_DELAYED_WORK(&rdev->deferred_disable_work, rdev_deferred_disable_work);

	if (init_data && init_data->supply_name)
		rdev->supply_name = init_data->supply_name;
	else if (desc->supply_name)
		rdev->supply_name = desc->supply_name;

	rdev->dev.parent = config->dev;
	if (dev_set_name(&rdev->dev, "regulator.%lu", (unsigned long)atomic_inc_return(&regulator_no))) {
		ret = -ENOMEM;
		goto clean;
	}

	// Copied because applying the constraints changes them, for example tightening the voltage
	// limits, and the board's data should stay as it is.
	if (init_data)
		rdev->constraints = (struct regulator_constraints *)kmemdup(&init_data->constraints,
									     sizeof(*rdev->constraints), GFP_KERNEL);
	else
		rdev->constraints = (struct regulator_constraints *)kzalloc(sizeof(*rdev->constraints), GFP_KERNEL);
	if (!rdev->constraints) {
		ret = -ENOMEM;
		goto wash;
	}

	// Such a regulator is switched on while its constraints are applied, which needs the supply
	// first. The flag keeps a failed attempt from being repeated a moment later.
	if (rdev->supply_name && !rdev->supply && (rdev->constraints->always_on || rdev->constraints->boot_on)) {
		(void)rdev_bind_supply(rdev);
		resolved_early = true;
	}

	if (init_data && init_data->regulator_init) {
		ret = init_data->regulator_init(rdev->driver_data);
		if (ret < 0)
			goto wash;
	}

	if (config->enable_gpiod) {
		ret = enable_gpio_claim(rdev, config);
		if (ret != 0) {
			rdev_err(rdev, "Failed to request enable GPIO: %pe\n", ERR_PTR(ret));
			goto wash;
		}
		// The line is the core's now.
		caller_gpiod = false;
		tree_gpiod = false;
	}

	ret = rdev_apply_constraints(rdev);
	// Applying the constraints turned out to need the supply, so it is bound now and the whole
	// step is run once more.
	if (ret == -EPROBE_DEFER && !resolved_early) {
		ret = rdev_bind_supply(rdev);
		if (!ret)
			ret = rdev_apply_constraints(rdev);
	}
	if (ret < 0)
		goto wash;

	ret = rdev_coupling_init(rdev);
	if (ret < 0)
		goto wash;

	if (init_data) {
		for (int i = 0; i < init_data->num_consumer_supplies; i++) {
			const struct regulator_consumer_supply *s = &init_data->consumer_supplies[i];
			// A pair that another regulator already claims fails the registration, and
			// unset_supplies removes the entries made so far.
			ret = supply_map_add(rdev, s->dev_name, s->supply);
			if (ret < 0) {
				reg_dev_err(dev, "Failed to set supply %s\n", s->supply);
				goto unset_supplies;
			}
		}
	}

	// Without a voltage source of its own, the regulator answers selector questions from its
	// supply.
	if (!desc->ops->get_voltage && !desc->ops->list_voltage && !desc->fixed_output_uV)
		rdev->follows_supply = 1;

	// From here the regulator is in the class, where name lookups and snapshots can find it.
	ret = device_add(&rdev->dev);
	if (ret != 0)
		goto unset_supplies;

	mutex_lock(&regulator_list_mutex);
	// Done after the device is added, and under the list mutex that _regulator_get takes to
	// compare the coupling counts.
	rdev_coupling_resolve(rdev);
	mutex_unlock(&regulator_list_mutex);

	rdev_debugfs_init(rdev);
	rdev_bind_all_supplies();
	kfree(config);
	return rdev;

unset_supplies:
	mutex_lock(&regulator_list_mutex);
	supply_map_remove_rdev(rdev);
	rdev_coupling_remove(rdev);
	mutex_unlock(&regulator_list_mutex);
wash:
	// Enables this registration made on the supply go with it.
	while (rdev->supply && rdev->supply->enable_count)
		if (regulator_disable(rdev->supply))
			break;
	mutex_lock(&regulator_list_mutex);
	if (rdev->supply) {
		// Gives back the supply's module and device references together with the handle.
		consumer_destroy(rdev->supply);
		rdev->supply = nullptr;
	}
	mutex_unlock(&regulator_list_mutex);
	kfree(rdev->coupling.members);
	rdev->coupling.members = nullptr;
	mutex_lock(&regulator_list_mutex);
	enable_gpio_release(rdev);
	mutex_unlock(&regulator_list_mutex);
clean:
	if (tree_gpiod)
		gpiod_put(config->enable_gpiod);
	kfree(config);
	// Drops the first reference, and the release callback frees the constraints, the node
	// reference and the regulator.
	put_device(&rdev->dev);
rinse:
	if (caller_gpiod)
		gpiod_put(cfg->enable_gpiod);
	return (struct regulator_dev *)ERR_PTR(ret);
}

// Expects the consumers to have put their handles; one still open is only warned about. The
// regulator must not be used after the call.
void regulator_unregister(struct regulator_dev *rdev)
{
	if (!rdev)
		return;

	if (rdev->supply) {
		struct ww_context ww_ctx;

		// The supply handle counts one enable however many this regulator had.
		rdev_lock_group(rdev, &ww_ctx);
		while (rdev->supply->enable_count && !consumer_disable_locked(rdev->supply))
			;
		rdev_unlock_group(rdev, &ww_ctx);
		mutex_lock(&regulator_list_mutex);
		consumer_destroy(rdev->supply);
		rdev->supply = nullptr;
		mutex_unlock(&regulator_list_mutex);
	}
	// A queued run would find the regulator gone.
	cancel_delayed_work_sync(&rdev->deferred_disable_work);

	mutex_lock(&regulator_list_mutex);
	WARN_ON(rdev->open_count);
	rdev_coupling_remove(rdev);
	// Has to happen before the device goes, or a lookup through the map could return a regulator
	// that is being freed.
	supply_map_remove_rdev(rdev);
	list_del_init(&rdev->list);
	enable_gpio_release(rdev);
	device_unregister(&rdev->dev);
	mutex_unlock(&regulator_list_mutex);
}

// ---- Selector queries ----

int regulator_count_voltages(struct regulator *regulator)
{
	struct regulator_dev *rdev = regulator->rdev;

	// A switch has its supply's selectors.
	while (!rdev->desc->voltage_count) {
		// Climbs the chain until a regulator with selectors is found; a gap in the chain is an
		// error.
		if (!rdev->follows_supply || !rdev->supply)
			return -EINVAL;
		rdev = rdev->supply->rdev;
	}
	return (int)rdev->desc->voltage_count;
}

unsigned int regulator_get_linear_step(struct regulator *regulator) { return regulator->rdev->desc->linear_step_uV; }

struct regmap *regulator_get_regmap(struct regulator *regulator)
{
	struct regmap *map = regulator->rdev->regmap;
	// Never null: a regulator without a register map gives an error pointer.
	return map ? map : (struct regmap *)ERR_PTR(-EOPNOTSUPP);
}

// Whether the regulator's selector is written through its register map.
static bool rdev_uses_regmap_vsel(struct regulator_dev *rdev)
{
	// Compares with the shared register-map helper. A driver with its own setter may do more than
	// write the field, so its registers are not handed out.
	return rdev->desc->ops->set_voltage_sel && rdev->desc->ops->set_voltage_sel == regulator_set_voltage_sel_regmap;
}

int regulator_get_hardware_vsel_register(struct regulator *regulator, unsigned int *vsel_reg,
					 unsigned int *vsel_mask)
{
	struct regulator_dev *rdev = regulator->rdev;

	// The caller will write the register itself, so it gets the address only if a plain register
	// write is the whole job.
	if (!rdev_uses_regmap_vsel(rdev))
		return -EOPNOTSUPP;
	*vsel_reg = rdev->desc->vsel_reg;
	*vsel_mask = rdev->desc->vsel_mask;
	return 0;
}

int regulator_list_hardware_vsel(struct regulator *regulator, unsigned int selector)
{
	struct regulator_dev *rdev = regulator->rdev;

	if (selector >= rdev->desc->voltage_count)
		return -EINVAL;
	if (selector < rdev->desc->linear_first_selector)
		return 0;
	if (!rdev_uses_regmap_vsel(rdev))
		return -EOPNOTSUPP;
	// With the register-map helper the selector is the value that goes into the register field.
	return (int)selector;
}

// ---- Supply aliases ----

static struct supply_alias_entry *supply_alias_find(struct device *dev, const char *id)
{
	struct supply_alias_entry *map;

	// The same device and the same name have to match; a null device matches only an alias made
	// for none.
	list_for_each_entry(map, &supply_alias_list, list) {
		if (map->from_dev == dev && strcmp(map->from_id, id) == 0)
			return map;
	}
	return nullptr;
}

int regulator_register_supply_alias(struct device *dev, const char *id, struct device *alias_dev,
				    const char *alias_id)
{
	struct supply_alias_entry *map;

	// One alias per device and name, so the lookup has a single answer.
	if (supply_alias_find(dev, id))
		return -EEXIST;
	map = (struct supply_alias_entry *)kzalloc(sizeof(*map), GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	// The strings are kept by pointer and not copied, so they must outlive the alias.
	map->from_dev = dev;
	map->from_id = id;
	map->to_dev = alias_dev;
	map->to_id = alias_id;
	list_add(&map->list, &supply_alias_list);
	pr_info("Adding alias for supply %s,%s -> %s,%s\n", id, dev_name(dev), alias_id, dev_name(alias_dev));
	return 0;
}

void regulator_unregister_supply_alias(struct device *dev, const char *id)
{
	struct supply_alias_entry *map = supply_alias_find(dev, id);

	if (map) {
		list_del(&map->list);
		kfree(map);
	}
}

int regulator_bulk_register_supply_alias(struct device *dev, const char *const *id, struct device *alias_dev,
					 const char *const *alias_id, int num_id)
{
	int i, ret;

	for (i = 0; i < num_id; i++) {
		ret = regulator_register_supply_alias(dev, id[i], alias_dev, alias_id[i]);
		if (ret < 0) {
			dev_err(dev, "Failed to create supply alias %s,%s -> %s,%s\n", id[i], dev_name(dev), alias_id[i],
				dev_name(alias_dev));
			// Removes the aliases made before the failing one, so the caller gets either the full
			// set or none from this call.
			while (--i >= 0)
				regulator_unregister_supply_alias(dev, id[i]);
			return ret;
		}
	}
	return 0;
}

void regulator_bulk_unregister_supply_alias(struct device *dev, const char *const *id, int num_id)
{
	for (int i = 0; i < num_id; i++)
		regulator_unregister_supply_alias(dev, id[i]);
}

// ---- The consumer supply map ----

int supply_map_add(struct regulator_dev *rdev, const char *consumer_dev_name, const char *supply)
{
	struct supply_map_entry *node, *existing;

	if (!supply)
		return -EINVAL;
	node = (struct supply_map_entry *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	// The supply name is kept by pointer and has to outlive the entry, while the device name is
	// copied and freed with it.
	node->regulator = rdev;
	node->supply = supply;
	if (consumer_dev_name) {
		node->dev_name = kstrdup(consumer_dev_name, GFP_KERNEL);
		if (!node->dev_name) {
			kfree(node);
			return -ENOMEM;
		}
	}

	mutex_lock(&regulator_list_mutex);
	list_for_each_entry(existing, &supply_map, list) {
		// Two entries clash if both name the same device or neither names one, and the supply is
		// the same. An entry for any device and one for a particular device can stand side by
		// side.
		if (existing->dev_name && consumer_dev_name) {
			if (strcmp(existing->dev_name, consumer_dev_name) != 0)
				continue;
		} else if (existing->dev_name || consumer_dev_name) {
			continue;
		}
		if (strcmp(existing->supply, supply) != 0)
			continue;
		mutex_unlock(&regulator_list_mutex);
		kfree(node->dev_name);
		kfree(node);
		return -EBUSY;
	}
	// Checked and added under one hold of the mutex, so two registrations cannot both claim a
	// pair.
	list_add(&node->list, &supply_map);
	mutex_unlock(&regulator_list_mutex);
	return 0;
}

// Called with the list mutex held.
void supply_map_remove_rdev(struct regulator_dev *rdev)
{
	struct supply_map_entry *node, *n;

	// The safe form of the walk, because entries are freed on the way.
	list_for_each_entry_safe(node, n, &supply_map, list) {
		if (node->regulator == rdev) {
			list_del(&node->list);
			kfree(node->dev_name);
			kfree(node);
		}
	}
}

// ---- Lookup ----

int rdev_match_name(struct device *dev, const void *data)
{
	// The class search expects non-zero for a match.
	return strcmp(rdev_get_name(dev_to_rdev(dev)), (const char *)data) == 0;
}

// The node named by prop in np or, failing that, in its first descendant that has it.
static struct device_node *supply_node_below(const struct device_node *np, const char *prop)
{
	struct of_phandle_args args;
	struct device_node *child;

	for_each_child_of_node(np, child) {
		// The first node that has the property decides: if its reference cannot be parsed, the
		// result is null and the siblings are not searched.
		if (of_find_property(child, prop, nullptr)) {
			if (__of_parse_phandle_with_args(child, prop, nullptr, 0, 0, &args) == 0)
				return args.np;
			return nullptr;
		}
		// Goes down before it moves to the next child, so the search is depth first.
		struct device_node *found = supply_node_below(child, prop);
		if (found)
			return found;
	}
	return nullptr;
}

static struct device_node *supply_node_of(struct device *dev, const char *supply)
{
	struct of_phandle_args args;
	char prop[64];

	// The supply "vin" is looked up as the property "vin-supply". A name that does not fit the
	// buffer is treated as not described.
	if (snprintf(prop, sizeof(prop), "%s-supply", supply) >= (int)sizeof(prop))
		return nullptr;
	if (__of_parse_phandle_with_args(dev->of_node, prop, nullptr, 0, 0, &args) == 0)
		return args.np;
	return supply_node_below(dev->of_node, prop);
}

struct regulator_dev *rdev_lookup_supply(struct device *dev, const char *supply)
{
	// An alias replaces device and name once, before any search; the result is not looked up as an
	// alias again.
	struct supply_alias_entry *alias = supply_alias_find(dev, supply);
	struct regulator_dev *r = nullptr;
	struct supply_map_entry *map;

	if (alias) {
		dev = alias->to_dev;
		supply = alias->to_id;
	}

	// The firmware's description comes first. If it names a node, the map is not consulted any
	// more, even when that regulator has yet to register.
	if (dev && dev->of_node) {
		struct device_node *node = supply_node_of(dev, supply);
		if (node) {
			r = of_regulator_by_node(node);
			// The search by node is done, so the node reference can go.
			of_node_put(node);
			// Described but not registered yet.
			return r ? r : (struct regulator_dev *)ERR_PTR(-EPROBE_DEFER);
		}
	}

	const char *devname = dev ? dev_name(dev) : nullptr;
	mutex_lock(&regulator_list_mutex);
	list_for_each_entry(map, &supply_map, list) {
		// An entry without a device name fits every consumer, and one with a name needs a caller
		// whose device has the same name.
		if (map->dev_name && (!devname || strcmp(map->dev_name, devname) != 0))
			continue;
		if (strcmp(map->supply, supply) == 0) {
			r = map->regulator;
			// Taken while the mutex still keeps the entry in place. A regulator found by this
			// function comes with a device reference that the caller has to drop or pass to a
			// handle.
			get_device(&r->dev);
			break;
		}
	}
	mutex_unlock(&regulator_list_mutex);
	if (r)
		return r;

	// As a last resort the supply name is compared with the regulators' own names.
	struct device *d = class_find_device(&regulator_class, nullptr, supply, rdev_match_name);
	if (d)
		return dev_to_rdev(d);
	return (struct regulator_dev *)ERR_PTR(-ENODEV);
}

// The dummy with a device reference, or -EPROBE_DEFER until it has registered.
static struct regulator_dev *dummy_supply(void)
{
	// The dummy may register later, so this asks for a retry.
	if (!dummy_regulator)
		return (struct regulator_dev *)ERR_PTR(-EPROBE_DEFER);
	get_device(&dummy_regulator->dev);
	return dummy_regulator;
}

int rdev_bind_supply(struct regulator_dev *rdev)
{
	struct device *dev = rdev->dev.parent;
	struct regulator_dev *r;
	struct regulator *handle;
	struct ww_context ww_ctx;
	int ret;

	// Nothing to bind, or done already, which makes repeated calls cheap and harmless.
	if (!rdev->supply_name || rdev->supply)
		return 0;

	r = rdev_lookup_supply(dev, rdev->supply_name);
	if (IS_ERR(r)) {
		ret = (int)PTR_ERR(r);
		// The supply is known but not registered yet, so the dummy must not take its place.
		if (ret == -EPROBE_DEFER)
			return ret;
		// A machine that is not fully described may still add the supply, so the lookup is to be
		// repeated.
		if (!have_full_constraints()) {
			reg_dev_err(dev, "Failed to resolve %s-supply for %s\n", rdev->supply_name, rdev->desc->name);
			return -EPROBE_DEFER;
		}
		r = dummy_supply();
		if (IS_ERR(r))
			return (int)PTR_ERR(r);
	}

	// A regulator cannot feed itself: binding it would make a loop that enabling and locking would
	// follow without end.
	if (r == rdev) {
		reg_dev_err(dev, "Supply for %s (%s) resolved to itself\n", rdev->desc->name, rdev->supply_name);
		put_device(&r->dev);
		if (!have_full_constraints())
			return -EINVAL;
		r = dummy_supply();
		if (IS_ERR(r))
			return (int)PTR_ERR(r);
	}

	// A supply whose provider is still probing may go away again.
	if (r->dev.parent && r->dev.parent != rdev->dev.parent && !r->dev.parent->driver) {
		put_device(&r->dev);
		return -EPROBE_DEFER;
	}

	// Binds the supply's own supply first, so the chain is complete from the root before this
	// regulator joins it.
	ret = rdev_bind_supply(r);
	if (ret < 0) {
		put_device(&r->dev);
		return ret;
	}

	rdev_lock_pair(rdev, r, &ww_ctx);
	// Checked again under the locks, because another thread may have bound the supply since the
	// first test.
	if (rdev->supply) {
		rdev_unlock_pair(rdev, r, &ww_ctx);
		put_device(&r->dev);
		return 0;
	}
	// Keeps the driver of the supply loaded while the handle exists. The module reference and the
	// device reference from the lookup pass to the handle, and consumer_destroy drops both.
	if (!try_module_get(r->owner)) {
		rdev_unlock_pair(rdev, r, &ww_ctx);
		put_device(&r->dev);
		return -ENODEV;
	}
	handle = consumer_create(r, &rdev->dev, "SUPPLY");
	if (!handle) {
		module_put(r->owner);
		rdev_unlock_pair(rdev, r, &ww_ctx);
		put_device(&r->dev);
		return -ENOMEM;
	}
	r->open_count++;
	rdev->supply = handle;
	rdev_unlock_pair(rdev, r, &ww_ctx);

	// Switched on before its supply was known: the supply counts it now.
	if (rdev->use_count) {
		// Called after the pair is unlocked, because enabling takes the list mutex and the whole
		// group by itself.
		ret = regulator_enable(rdev->supply);
		if (ret < 0) {
			mutex_lock(&regulator_list_mutex);
			consumer_destroy(rdev->supply);
			mutex_unlock(&regulator_list_mutex);
			rdev->supply = nullptr;
			return ret;
		}
	}
	return 0;
}

// ---- Locking ----

int rdev_lock_nested(struct regulator_dev *rdev, struct ww_context *ww_ctx)
{
	bool lock = false;
	int ret = 0;

	mutex_lock(&regulator_nesting_mutex);
	// Only tries, because waiting with the nesting mutex held would keep the holder from ever
	// getting through rdev_unlock.
	if (!ww_mutex_trylock(&rdev->mutex, ww_ctx)) {
		if (rdev->lock_owner == current) {
			// Re-entry by the holder counts.
			rdev->lock_depth++;
		} else {
			// Released before sleeping, for the same reason, and taken again to record the new
			// owner.
			mutex_unlock(&regulator_nesting_mutex);
			ret = ww_mutex_lock(&rdev->mutex, ww_ctx);
			mutex_lock(&regulator_nesting_mutex);
			lock = true;
		}
	} else {
		lock = true;
	}
	// With -EDEADLK the lock was not obtained, so owner and depth stay as they are and the caller
	// has to back off.
	if (lock && ret != -EDEADLK) {
		rdev->lock_depth++;
		rdev->lock_owner = current;
	}
	mutex_unlock(&regulator_nesting_mutex);
	return ret;
}

void rdev_unlock(struct regulator_dev *rdev)
{
	mutex_lock(&regulator_nesting_mutex);
	if (WARN_ON_ONCE(rdev->lock_depth <= 0)) {
		// A release too many: the lock is free already.
		rdev->lock_depth = 0;
	} else if (--rdev->lock_depth == 0) {
		// The owner is cleared before the lock is released, and under the nesting mutex, so a new
		// holder's entry is never overwritten.
		rdev->lock_owner = nullptr;
		ww_mutex_unlock(&rdev->mutex);
	}
	mutex_unlock(&regulator_nesting_mutex);
}

// Takes the contended lock waiting, with nothing else held, and counts it held.
static void rdev_lock_slow(struct regulator_dev *rdev, struct ww_context *ww_ctx)
{
	int ret = ww_mutex_lock(&rdev->mutex, ww_ctx);

	// The context holds nothing else at this point, so the wait cannot end in a deadlock report.
	WARN_ON_ONCE(ret);
	mutex_lock(&regulator_nesting_mutex);
	rdev->lock_depth++;
	rdev->lock_owner = current;
	mutex_unlock(&regulator_nesting_mutex);
}

void rdev_lock_pair(struct regulator_dev *rdev1, struct regulator_dev *rdev2, struct ww_context *ww_ctx)
{
	struct regulator_dev *held, *contended;
	int ret;

	ww_acquire_init(ww_ctx, &regulator_ww_class);
	// The first lock of a context has nothing to conflict with; only the second can be refused.
	ret = rdev_lock_nested(rdev1, ww_ctx);
	WARN_ON(ret);
	ret = rdev_lock_nested(rdev2, ww_ctx);
	held = rdev1;
	contended = rdev2;
	// If rdev2 is refused, rdev1 is released, rdev2 is taken by waiting, and rdev1 becomes the one
	// to try. The roles swap on each refusal until both are held.
	while (ret == -EDEADLK) {
		// Back off: let the older holder finish, then start from the contended one.
		rdev_unlock(held);
		rdev_lock_slow(contended, ww_ctx);
		struct regulator_dev *other = held;
		held = contended;
		contended = other;
		ret = rdev_lock_nested(contended, ww_ctx);
	}
	WARN_ON(ret);
	ww_acquire_done(ww_ctx);
}

void rdev_unlock_pair(struct regulator_dev *rdev1, struct regulator_dev *rdev2, struct ww_context *ww_ctx)
{
	rdev_unlock(rdev1);
	rdev_unlock(rdev2);
	// The context may be ended only after its locks have been released.
	ww_acquire_fini(ww_ctx);
}

// The supply is locked as a group of its own unless it is one of the coupled set.
static struct regulator_dev *rdev_outside_supply(struct regulator_dev *rdev)
{
	if (!rdev->supply)
		return nullptr;
	struct regulator_dev *s = rdev->supply->rdev;
	// A supply inside the coupled set is already locked as a member, so it must not be walked a
	// second time.
	for (int i = 0; i < rdev->coupling.member_count; i++)
		if (rdev->coupling.members[i] == s)
			return nullptr;
	return s;
}

static void rdev_unlock_recursive(struct regulator_dev *rdev, int n_coupled)
{
	// Goes backwards through the first n_coupled members, so the same function undoes a full walk
	// and one that stopped early.
	for (int i = n_coupled - 1; i >= 0; i--) {
		struct regulator_dev *c = rdev->coupling.members[i];
		// A slot stays null until the coupled regulator has been found.
		if (!c)
			continue;
		struct regulator_dev *s = rdev_outside_supply(c);
		if (s)
			rdev_unlock_recursive(s, s->coupling.member_count);
		rdev_unlock(c);
	}
}

static int rdev_lock_recursive(struct regulator_dev *rdev, struct regulator_dev **new_contended,
			       struct regulator_dev **old_contended, struct ww_context *ww_ctx)
{
	int i, err;

	// Nothing else in the walk locks rdev itself, so its member list has to contain it. Each
	// member is followed by its supply chain.
	for (i = 0; i < rdev->coupling.member_count; i++) {
		struct regulator_dev *c = rdev->coupling.members[i];
		if (!c)
			continue;
		// The contended regulator was already taken by rdev_lock_slow, and locking it again would
		// count it twice.
		if (c != *old_contended) {
			err = rdev_lock_nested(c, ww_ctx);
			if (err == -EDEADLK) {
				*new_contended = c;
				goto err_unlock;
			}
			// -EALREADY says that this context holds the lock already.
			WARN_ON_ONCE(err && err != -EALREADY);
		} else {
			// The slow-mode hold becomes this walk's own.
			*old_contended = nullptr;
		}
		struct regulator_dev *s = rdev_outside_supply(c);
		if (s) {
			err = rdev_lock_recursive(s, new_contended, old_contended, ww_ctx);
			if (err) {
				// Member i is locked but its supply is not, and the unwinding below covers just
				// the members before i, so it is released here.
				rdev_unlock(c);
				goto err_unlock;
			}
		}
	}
	return 0;

err_unlock:
	rdev_unlock_recursive(rdev, i);
	return err;
}

void rdev_lock_group(struct regulator_dev *rdev, struct ww_context *ww_ctx)
{
	struct regulator_dev *new_contended = nullptr, *old_contended = nullptr;
	int err;

	// Held while the locks are collected, so that supplies and coupled sets do not change during
	// the walk. It is released afterwards; the regulators' locks remain.
	mutex_lock(&regulator_list_mutex);
	ww_acquire_init(ww_ctx, &regulator_ww_class);
	do {
		// After a refusal the walk has released what it took. The contended lock is now waited for
		// first, and then the walk starts again from the beginning.
		if (new_contended) {
			old_contended = new_contended;
			new_contended = nullptr;
			rdev_lock_slow(old_contended, ww_ctx);
		}
		err = rdev_lock_recursive(rdev, &new_contended, &old_contended, ww_ctx);
		if (old_contended) {
			// The walk never met it: drop the slow-mode hold.
			rdev_unlock(old_contended);
			old_contended = nullptr;
		}
	} while (err == -EDEADLK);
	// The loop repeats only on a deadlock report, so any other error ends up here.
	WARN_ON_ONCE(err);
	ww_acquire_done(ww_ctx);
	mutex_unlock(&regulator_list_mutex);
}

void rdev_unlock_group(struct regulator_dev *rdev, struct ww_context *ww_ctx)
{
	// Walks the same members and supplies as the locking did, so the supply links must not change
	// while the group is held.
	rdev_unlock_recursive(rdev, rdev->coupling.member_count);
	ww_acquire_fini(ww_ctx);
}

// ---- Consumer handles ----

struct regulator *consumer_create(struct regulator_dev *rdev, struct device *dev, const char *supply_name)
{
	struct regulator *regulator;
	const char *name;
	int err = 0;

	if (dev) {
		char buf[64];
		// A name that does not fit is refused and not cut short, as it also names the sysfs link
		// and the debugfs directory.
		if (snprintf(buf, sizeof(buf), "%s-%s", dev_name(dev), supply_name) >= (int)sizeof(buf))
			return nullptr;
		name = kstrdup(buf, GFP_KERNEL);
	} else {
		// The const form need not copy a string in read-only data, and kfree_const can tell the
		// two cases apart.
		name = kstrdup_const(supply_name, GFP_KERNEL);
	}
	if (!name)
		return nullptr;

	regulator = (struct regulator *)kzalloc(sizeof(*regulator), GFP_KERNEL);
	if (!regulator) {
		kfree_const(name);
		return nullptr;
	}
	regulator->rdev = rdev;
	regulator->supply_name = name;
	// On the list from here, so its requests and load count in the sums over the consumers.
	list_add(&regulator->list, &rdev->consumers);

	if (dev) {
		regulator->dev = dev;
		// A consumer without sysfs, or a second handle of one device, only loses the link.
		err = sysfs_create_link_nowarn(&rdev->dev.kobj, &dev->kobj, name);
		if (err)
			pr_debug("%s: could not add device link %s: %pe\n", dev->kobj.name, name, ERR_PTR(err));
	}

	// A rail that may not be switched and is on stays on, so regulator_is_enabled can answer
	// without lock or hardware.
	if (!rdev_allows(rdev, REGULATOR_CHANGE_STATUS) && rdev_hw_is_enabled(rdev))
		regulator->always_on = 1;
	consumer_debugfs_init(regulator);
	return regulator;
}

// Called with the list mutex held.
void consumer_destroy(struct regulator *regulator)
{
	// Accepts null and error pointers, so a caller can pass on the result of a failed get.
	if (IS_ERR_OR_NULL(regulator))
		return;
	struct regulator_dev *rdev = regulator->rdev;

	// A handle that still counts an enable would leave the regulator's use count too high.
	WARN_ON(regulator->enable_count);
	if (regulator->dev)
		sysfs_remove_link(&rdev->dev.kobj, regulator->supply_name);
	debugfs_remove_recursive(regulator->debugfs);

	rdev_lock_nested(rdev, nullptr);
	list_del(&regulator->list);
	rdev->open_count--;
	// An exclusive handle is the only one open, so the regulator is free for others once it goes.
	rdev->exclusive = 0;
	rdev_unlock(rdev);

	kfree_const(regulator->supply_name);
	kfree(regulator);
	// The owner is read from the regulator, so the device reference goes last: dropping it may
	// free the regulator.
	module_put(rdev->owner);
	put_device(&rdev->dev);
}

// Finds the regulator, checks that the kind of request can be granted, completes its supply chain
// and makes the handle. The result is a handle or an error pointer, never null. From the lookup on
// a device reference is held; each failure path drops it at put_dev, and on success the handle
// keeps it.
struct regulator *_regulator_get(struct device *dev, const char *id, enum regulator_get_type get_type)
{
	struct regulator_dev *rdev;
	struct regulator *regulator;
	int ret;

	if ((unsigned int)get_type >= MAX_GET_TYPE) {
		reg_dev_err(dev, "invalid type %d in %s\n", (int)get_type, "_regulator_get");
		return (struct regulator *)ERR_PTR(-EINVAL);
	}
	if (!id) {
		pr_err("get() with no identifier\n");
		return (struct regulator *)ERR_PTR(-EINVAL);
	}

	rdev = rdev_lookup_supply(dev, id);
	if (IS_ERR(rdev)) {
		ret = (int)PTR_ERR(rdev);
		// Only a supply that nobody describes can be replaced by the dummy; a deferral or another
		// error goes to the caller.
		if (ret != -ENODEV)
			return (struct regulator *)ERR_PTR(ret);
		if (!have_full_constraints()) {
			reg_dev_warn(dev, "incomplete constraints, dummy supplies not allowed\n");
			return (struct regulator *)ERR_PTR(-ENODEV);
		}
		// The request type decides about an unknown supply: a normal one gets the dummy, while an
		// exclusive or optional one gets -ENODEV.
		switch (get_type) {
		case NORMAL_GET:
			if (!dummy_regulator)
				return (struct regulator *)ERR_PTR(-EPROBE_DEFER);
			reg_dev_warn(dev, "supply %s not found, using dummy regulator\n", id);
			rdev = dummy_supply();
			break;
		case EXCLUSIVE_GET:
			reg_dev_warn(dev, "dummy supplies not allowed for exclusive requests\n");
			return (struct regulator *)ERR_PTR(-ENODEV);
		default:
			return (struct regulator *)ERR_PTR(-ENODEV);
		}
	}

	if (rdev->exclusive) {
		ret = -EPERM;
		goto put_dev;
	}
	// Exclusive use is refused while any other handle is open, and the test above refuses any
	// handle once exclusive use has begun.
	if (get_type == EXCLUSIVE_GET && rdev->open_count) {
		ret = -EBUSY;
		goto put_dev;
	}

	mutex_lock(&regulator_list_mutex);
	// A coupled regulator cannot be balanced until its partners are known, so consumers have to
	// wait for them.
	ret = rdev->coupling.resolved_count != rdev->coupling.member_count;
	mutex_unlock(&regulator_list_mutex);
	if (ret) {
		ret = -EPROBE_DEFER;
		goto put_dev;
	}

	ret = rdev_bind_supply(rdev);
	if (ret < 0)
		goto put_dev;

	// The driver's module is going away, so the caller should try again later.
	if (!try_module_get(rdev->owner)) {
		ret = -EPROBE_DEFER;
		goto put_dev;
	}

	rdev_lock_nested(rdev, nullptr);
	regulator = consumer_create(rdev, dev, id);
	if (!regulator) {
		rdev_unlock(rdev);
		module_put(rdev->owner);
		ret = -ENOMEM;
		goto put_dev;
	}
	// Counted here because consumer_create leaves it to the caller; consumer_destroy takes it off.
	rdev->open_count++;
	if (get_type == EXCLUSIVE_GET) {
		rdev->exclusive = 1;
		// An exclusive owner inherits the state it finds.
		if (rdev_hw_is_enabled(rdev) > 0) {
			// The owner can then switch off a rail that was found on, without an unbalanced
			// disable.
			rdev->use_count = 1;
			regulator->enable_count = 1;
		} else {
			rdev->use_count = 0;
			regulator->enable_count = 0;
		}
	}
	rdev_unlock(rdev);
	return regulator;

put_dev:
	put_device(&rdev->dev);
	return (struct regulator *)ERR_PTR(ret);
}

// The three forms differ in how they treat other users and unknown supplies. A caller that can
// work without the supply uses the optional form and tests for -ENODEV.
struct regulator *regulator_get(struct device *dev, const char *id) { return _regulator_get(dev, id, NORMAL_GET); }
struct regulator *regulator_get_exclusive(struct device *dev, const char *id)
{
	return _regulator_get(dev, id, EXCLUSIVE_GET);
}
struct regulator *regulator_get_optional(struct device *dev, const char *id)
{
	return _regulator_get(dev, id, OPTIONAL_GET);
}

void regulator_put(struct regulator *regulator)
{
	if (IS_ERR_OR_NULL(regulator))
		return;
	mutex_lock(&regulator_list_mutex);
	consumer_destroy(regulator);
	mutex_unlock(&regulator_list_mutex);
}

// ---- Hardware switching ----

int rdev_hw_is_enabled(struct regulator_dev *rdev)
{
	// Answers from this regulator's own vote and not from the level of the line, which another
	// regulator may be holding up.
	if (rdev->enable_pin)
		return rdev->enable_pin_held;
	if (rdev->desc->ops->is_enabled)
		return rdev->desc->ops->is_enabled(rdev);
	// Nothing to ask: assume it is on.
	return 1;
}

// Splits a delay into a long sleep, a short timed sleep and a busy wait, so that the choice can be
// examined without waiting.
struct regulator_delay_plan regulator_delay_plan_for(unsigned int us)
{
	struct regulator_delay_plan plan = {};
	// 1500 us gives one sleep of 1500 to 1600 us. 25300 us gives 25 ms and then 300 to 400 us.
	// 25005 us gives 25 ms and 5 us of busy waiting.
	unsigned int ms = us / 1000, rest = us % 1000;

	if (ms >= 1 && ms < 20) {
		// Short enough for one high-resolution sleep.
		plan.sleep_min_us = us;
		// The 100 us of slack let the kernel combine the wake-up with others.
		plan.sleep_max_us = us + 100;
		return plan;
	}
	if (ms >= 20)
		plan.sleep_ms = ms;
	if (rest >= 10) {
		plan.sleep_min_us = rest;
		plan.sleep_max_us = rest + 100;
	} else {
		// Too short to be worth a timer.
		plan.busy_us = rest;
	}
	return plan;
}

void regulator_delay_us(unsigned int us)
{
	struct regulator_delay_plan plan = regulator_delay_plan_for(us);

	// At most two of the three parts are set, and a delay of 0 does nothing.
	if (plan.sleep_ms)
		msleep(plan.sleep_ms);
	if (plan.sleep_min_us)
		usleep_range(plan.sleep_min_us, plan.sleep_max_us);
	if (plan.busy_us)
		udelay(plan.busy_us);
}

int rdev_hw_enable(struct regulator_dev *rdev)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	int delay, ret;

	// The board's figure wins over the driver's operation, and that over the descriptor's
	// constant.
	if (rdev->constraints && rdev->constraints->enable_ramp_delay)
		delay = (int)rdev->constraints->enable_ramp_delay;
	else if (ops->enable_time)
		delay = ops->enable_time(rdev);
	else
		delay = (int)rdev->desc->enable_time;
	// Failing to learn the delay does not keep the rail from being switched on; it just is not
	// waited for.
	if (delay < 0) {
		rdev_warn(rdev, "enable_time() failed: %pe\n", ERR_PTR(delay));
		delay = 0;
	}

	if (rdev->desc->min_off_time_us) {
		// The output must have been off long enough.
		s64 end = rdev->last_off_time + (s64)rdev->desc->min_off_time_us * NSEC_PER_USEC;
		// If 5000 us are required and the rail went off 2000 us ago, the remaining 3000 us are
		// waited. The division rounds up, so the wait is not cut short.
		s64 now = ktime_get_boottime();
		if (now < end)
			regulator_delay_us((unsigned int)((end - now + NSEC_PER_USEC - 1) / NSEC_PER_USEC));
	}

	if (rdev->enable_pin) {
		// Votes once only, however often this is called, to keep the line's count right.
		if (!rdev->enable_pin_held) {
			enable_gpio_set(rdev, true);
			rdev->enable_pin_held = 1;
		}
	} else if (ops->enable) {
		ret = ops->enable(rdev);
		if (ret < 0)
			return ret;
	} else {
		return -EINVAL;
	}

	unsigned int poll = rdev->desc->enable_poll_us;
	// Without a polling interval the full delay is trusted and the state is not checked.
	if (!poll) {
		regulator_delay_us((unsigned int)delay);
		return 0;
	}
	// The delay becomes a time limit. With 1000 us and a poll every 300 us, the state is read
	// after 300, 600, 900 and 1200 us before giving up.
	int remaining = delay;
	while (remaining > 0) {
		bool on;
		regulator_delay_us(poll);
		if (ops->get_status) {
			ret = ops->get_status(rdev);
			if (ret < 0) {
				rdev_info(rdev, "get_status returned error: %d\n", ret);
				return ret;
			}
			// Any status other than off, error or undefined counts as switched on.
			on = ret != REGULATOR_STATUS_OFF && ret != REGULATOR_STATUS_ERROR &&
			     ret != REGULATOR_STATUS_UNDEFINED;
		} else {
			on = !ops->is_enabled || ops->is_enabled(rdev);
		}
		if (on)
			return 0;
		remaining -= (int)poll;
	}
	rdev_err(rdev, "Enabled check timed out\n");
	return -ETIMEDOUT;
}

// Returns 0 as well when there is nothing to switch off with; the rail then stays on.
int rdev_hw_disable(struct regulator_dev *rdev)
{
	const struct regulator_ops *ops = rdev->desc->ops;

	if (rdev->enable_pin) {
		if (rdev->enable_pin_held) {
			enable_gpio_set(rdev, false);
			rdev->enable_pin_held = 0;
		}
	} else if (ops->disable) {
		int ret = ops->disable(rdev);
		if (ret != 0)
			return ret;
	}
	// Starts the minimum off time that rdev_hw_enable waits for.
	if (rdev->desc->min_off_time_us)
		rdev->last_off_time = ktime_get_boottime();
	return 0;
}

int regulator_is_enabled(struct regulator *regulator)
{
	if (regulator->always_on)
		return 1;
	rdev_lock_nested(regulator->rdev, nullptr);
	int ret = rdev_hw_is_enabled(regulator->rdev);
	rdev_unlock(regulator->rdev);
	return ret;
}

// ---- Enabling and disabling ----

static int consumer_drop_enable(struct regulator *regulator)
{
	if (!regulator->enable_count) {
		rdev_err(regulator->rdev, "Underflow of regulator enable count\n");
		return -EINVAL;
	}
	// Lowered before the load is updated, because the sum counts only handles with an enable.
	regulator->enable_count--;
	if (regulator->uA_load && regulator->enable_count == 0)
		return rdev_update_load_mode(regulator->rdev);
	return 0;
}

int consumer_enable_locked(struct regulator *regulator)
{
	struct regulator_dev *rdev = regulator->rdev;
	int ret;

	// The chain is switched on from its root down.
	if (rdev->use_count == 0 && rdev->supply) {
		ret = consumer_enable_locked(rdev->supply);
		if (ret < 0)
			return ret;
	}

	if (rdev_is_coupled(rdev)) {
		// The voltages of a coupled set are put in order before the rail comes up.
		ret = rdev_balance_voltage(rdev, REGULATOR_STATE_RUNNING);
		if (ret < 0)
			goto err_disable_supply;
	}

	// Raised first so that the load update includes this consumer; it is taken back if the update
	// fails.
	regulator->enable_count++;
	if (regulator->uA_load && regulator->enable_count == 1) {
		ret = rdev_update_load_mode(rdev);
		if (ret < 0) {
			regulator->enable_count--;
			goto err_disable_supply;
		}
	}

	if (rdev->use_count == 0) {
		ret = rdev_hw_is_enabled(rdev);
		// -EINVAL is handled like off, so a regulator that cannot tell its state is switched on to
		// be sure. One that is on already, say from the boot loader, is left alone.
		if (ret == 0 || ret == -EINVAL) {
			// A rail that is off and may not be switched cannot be enabled by a consumer.
			if (!rdev_allows(rdev, REGULATOR_CHANGE_STATUS)) {
				ret = -EPERM;
				goto err_consumer_disable;
			}
			ret = rdev_hw_enable(rdev);
			if (ret < 0)
				goto err_consumer_disable;
			rdev_notify(rdev, REGULATOR_EVENT_ENABLE, nullptr);
		} else if (ret < 0) {
			rdev_err(rdev, "is_enabled() failed: %pe\n", ERR_PTR(ret));
			goto err_consumer_disable;
		}
	}

	// use_count counts handles and not calls: two handles enabled three times each give a use
	// count of 2.
	if (regulator->enable_count == 1)
		rdev->use_count++;
	return 0;

err_consumer_disable:
	consumer_drop_enable(regulator);
err_disable_supply:
	// The use count is still 0, so it was this call that enabled the supply, and the enable is
	// given back.
	if (rdev->use_count == 0 && rdev->supply)
		consumer_disable_locked(rdev->supply);
	return ret;
}

int consumer_disable_locked(struct regulator *regulator)
{
	struct regulator_dev *rdev = regulator->rdev;
	int ret = 0;

	// More disables than enables point to a mistake in the consumer; the counts are left
	// untouched.
	if (WARN(regulator->enable_count == 0, "unbalanced disables for %s\n", rdev_get_name(rdev)))
		return -EIO;

	// Earlier enables of the same handle are still open otherwise, and then only its own count
	// goes down.
	if (regulator->enable_count == 1) {
		// The hardware is switched off only for the last user of a rail that is not always on.
		if (rdev->use_count == 1 && rdev->constraints && !rdev->constraints->always_on) {
			if (rdev_allows(rdev, REGULATOR_CHANGE_STATUS)) {
				ret = rdev_notify(rdev, REGULATOR_EVENT_PRE_DISABLE, nullptr);
				// A listener can stop the switch-off; the counts are unchanged and the rail stays
				// on.
				if (ret & NOTIFY_STOP_MASK)
					return -EINVAL;
				ret = rdev_hw_disable(rdev);
				if (ret < 0) {
					rdev_err(rdev, "failed to disable: %pe\n", ERR_PTR(ret));
					rdev_notify(rdev, REGULATOR_EVENT_ABORT_DISABLE, nullptr);
					return ret;
				}
				rdev_notify(rdev, REGULATOR_EVENT_DISABLE, nullptr);
			}
			// Cleared even if the rail may not be switched: the count tells about users, not about
			// the output.
			rdev->use_count = 0;
		} else if (rdev->use_count > 1) {
			rdev->use_count--;
		}
	}

	ret = consumer_drop_enable(regulator);
	// With one user gone, the coupled set may settle on other voltages.
	if (ret == 0 && rdev_is_coupled(rdev))
		ret = rdev_balance_voltage(rdev, REGULATOR_STATE_RUNNING);
	// Off from the leaf up.
	if (ret == 0 && rdev->use_count == 0 && rdev->supply)
		ret = consumer_disable_locked(rdev->supply);
	return ret;
}

// Runs op on the handle with the regulator's group held.
static int consumer_call_grouped(struct regulator *regulator, int (*op)(struct regulator *))
{
	struct regulator_dev *rdev = regulator->rdev;
	struct ww_context ww_ctx;

	rdev_lock_group(rdev, &ww_ctx);
	int ret = op(regulator);
	rdev_unlock_group(rdev, &ww_ctx);
	return ret;
}

int regulator_enable(struct regulator *regulator) { return consumer_call_grouped(regulator, consumer_enable_locked); }

int regulator_disable(struct regulator *regulator)
{
	return consumer_call_grouped(regulator, consumer_disable_locked);
}

int regulator_force_disable(struct regulator *regulator)
{
	// Switches the rail off whatever the counts say, for emergencies such as an overheating part.
	// The handles' enable counts are not changed, so each consumer still has to balance its own.
	struct regulator_dev *rdev = regulator->rdev;
	struct ww_context ww_ctx;
	int ret;

	rdev_lock_group(rdev, &ww_ctx);
	ret = rdev_notify(rdev, REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_PRE_DISABLE, nullptr);
	if (ret & NOTIFY_STOP_MASK) {
		ret = -EINVAL;
		goto unlock;
	}
	ret = rdev_hw_disable(rdev);
	if (ret < 0) {
		rdev_err(rdev, "failed to force disable: %pe\n", ERR_PTR(ret));
		rdev_notify(rdev, REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_ABORT_DISABLE, nullptr);
		// Still on: its supply keeps its count.
		goto unlock;
	}
	rdev_notify(rdev, REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_DISABLE, nullptr);
	if (rdev_is_coupled(rdev))
		ret = rdev_balance_voltage(rdev, REGULATOR_STATE_RUNNING);
	if (regulator->uA_load) {
		// The consumer's load is void once the rail is off, and the mode is chosen again without
		// it.
		regulator->uA_load = 0;
		ret = rdev_update_load_mode(rdev);
	}
	if (rdev->use_count != 0 && rdev->supply)
		consumer_disable_locked(rdev->supply);
unlock:
	rdev_unlock_group(rdev, &ww_ctx);
	return ret;
}

static void rdev_deferred_disable_work(struct work_struct *work)
{
	struct regulator_dev *rdev = container_of(work, struct regulator_dev, deferred_disable_work.work);
	struct regulator *regulator;
	struct ww_context ww_ctx;
	unsigned int total = 0;

	rdev_lock_group(rdev, &ww_ctx);
	// Disables queued while this run waited for the lock are done now.
	cancel_delayed_work(&rdev->deferred_disable_work);
	list_for_each_entry(regulator, &rdev->consumers, list) {
		unsigned int count = regulator->pending_disables;
		if (!count)
			continue;
		// Cleared before the disables run, as each pending one has to be carried out exactly once.
		regulator->pending_disables = 0;
		total += count;
		for (unsigned int i = 0; i < count; i++) {
			int ret = consumer_disable_locked(regulator);
			if (ret != 0)
				rdev_err(rdev, "Deferred disable failed: %pe\n", ERR_PTR(ret));
		}
	}
	// The work is queued only after a pending disable was counted, so finding none is unexpected.
	WARN_ON(!total);
	if (rdev_is_coupled(rdev))
		rdev_balance_voltage(rdev, REGULATOR_STATE_RUNNING);
	rdev_unlock_group(rdev, &ww_ctx);
}

int regulator_disable_deferred(struct regulator *regulator, int ms)
{
	struct regulator_dev *rdev = regulator->rdev;

	// Without a delay the disable happens at once, and its real result is returned.
	if (!ms)
		return regulator_disable(regulator);
	rdev_lock_nested(rdev, nullptr);
	// Counted under the lock before the work is queued, so the run finds it. The work belongs to
	// the regulator: a later call, even from another handle, moves the time for those already
	// waiting.
	regulator->pending_disables++;
	mod_delayed_work(system_power_efficient_wq, &rdev->deferred_disable_work, msecs_to_jiffies((unsigned int)ms));
	rdev_unlock(rdev);
	return 0;
}

// ---- Bulk operations ----

int regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers)
{
	return regulator_bulk_get_typed(dev, num_consumers, consumers, NORMAL_GET);
}

int regulator_bulk_get_typed(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers,
			     enum regulator_get_type get_type)
{
	int i, ret;

	// Cleared before the first get, so an entry that was never reached holds no stale pointer.
	for (i = 0; i < num_consumers; i++)
		consumers[i].consumer = nullptr;
	for (i = 0; i < num_consumers; i++) {
		struct regulator *r = _regulator_get(dev, consumers[i].supply, get_type);
		if (IS_ERR(r)) {
			// Returns the error it is given and keeps deferrals out of the error log.
			ret = dev_err_probe(dev, (int)PTR_ERR(r), "Failed to get supply '%s'\n", consumers[i].supply);
			goto err;
		}
		consumers[i].consumer = r;
		if (consumers[i].initial_load_uA > 0) {
			ret = regulator_set_load(r, consumers[i].initial_load_uA);
			if (ret) {
				// This entry already has its handle, so it has to be included in the clean-up
				// loop.
				i++;
				goto err;
			}
		}
	}
	return 0;

err:
	while (--i >= 0) {
		regulator_put(consumers[i].consumer);
		// Cleared so that a later regulator_bulk_free finds nothing to put a second time.
		consumers[i].consumer = nullptr;
	}
	return ret;
}

void regulator_bulk_free(int num_consumers, struct regulator_bulk_entry *consumers)
{
	for (int i = 0; i < num_consumers; i++) {
		regulator_put(consumers[i].consumer);
		consumers[i].consumer = nullptr;
	}
}

static void regulator_bulk_enable_async(void *data, async_cookie_t cookie)
{
	(void)cookie;
	struct regulator_bulk_entry *bulk = (struct regulator_bulk_entry *)data;
	// The result goes into the entry, because an asynchronous call cannot return one.
	bulk->result = regulator_enable(bulk->consumer);
}

int regulator_bulk_enable(int num_consumers, struct regulator_bulk_entry *consumers)
{
	// A domain of its own, so the wait below is for these enables and not for other asynchronous
	// work.
	ASYNC_DOMAIN_EXCLUSIVE(async_domain);
	int i, ret = 0;

	// The enable delays of the entries overlap.
	for (i = 0; i < num_consumers; i++)
		async_schedule_domain(regulator_bulk_enable_async, &consumers[i], &async_domain);
	async_synchronize_full_domain(&async_domain);

	for (i = 0; i < num_consumers; i++) {
		// The first entry with an error gives the result of the whole call.
		if (consumers[i].result != 0) {
			ret = consumers[i].result;
			break;
		}
	}
	if (!ret)
		return 0;
	// All or nothing: entries that came on are switched off again, and those that failed are named
	// in the log.
	for (i = 0; i < num_consumers; i++) {
		if (consumers[i].result < 0)
			pr_err("Failed to enable %s: %pe\n", consumers[i].supply, ERR_PTR(consumers[i].result));
		else
			regulator_disable(consumers[i].consumer);
	}
	return ret;
}

int regulator_bulk_disable(int num_consumers, struct regulator_bulk_entry *consumers)
{
	int i, ret;

	// In reverse order of the list, so a rail listed later goes off before the ones ahead of it.
	for (i = num_consumers - 1; i >= 0; --i) {
		ret = regulator_disable(consumers[i].consumer);
		if (ret != 0)
			goto err;
	}
	return 0;

err:
	pr_err("Failed to disable %s: %pe\n", consumers[i].supply, ERR_PTR(ret));
	// Entries after the failing one were already off, so they are switched on again. The failing
	// one and those before it were not switched off.
	for (++i; i < num_consumers; ++i) {
		int r = regulator_enable(consumers[i].consumer);
		if (r != 0)
			pr_err("Failed to re-enable %s: %pe\n", consumers[i].supply, ERR_PTR(r));
	}
	return ret;
}

int regulator_bulk_force_disable(int num_consumers, struct regulator_bulk_entry *consumers)
{
	int ret = 0;

	// Goes through the whole list even if one fails, as each rail that can be switched off should
	// be. The first error is returned.
	for (int i = 0; i < num_consumers; i++)
		consumers[i].result = regulator_force_disable(consumers[i].consumer);
	for (int i = 0; i < num_consumers; i++) {
		if (consumers[i].result) {
			ret = consumers[i].result;
			break;
		}
	}
	return ret;
}

// ---- Notifiers and driver data ----

int regulator_register_notifier(struct regulator *regulator, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&regulator->rdev->notifier, nb);
}

int regulator_unregister_notifier(struct regulator *regulator, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&regulator->rdev->notifier, nb);
}

// Reaches the driver's data of the regulator, which its handles share; setting it through one
// handle changes it for the others.
void *regulator_get_drvdata(struct regulator *regulator) { return regulator->rdev->driver_data; }
void regulator_set_drvdata(struct regulator *regulator, void *data) { regulator->rdev->driver_data = data; }

int regulator_mode_to_status(unsigned int mode)
{
	switch (mode) {
	case REGULATOR_MODE_FAST:
		return REGULATOR_STATUS_FAST;
	case REGULATOR_MODE_NORMAL:
		return REGULATOR_STATUS_NORMAL;
	case REGULATOR_MODE_IDLE:
		return REGULATOR_STATUS_IDLE;
	case REGULATOR_MODE_STANDBY:
		return REGULATOR_STATUS_STANDBY;
	default:
		return REGULATOR_STATUS_UNDEFINED;
	}
}

// ---- What user space sees: sysfs attributes, debugfs and the summary ----

static const char *regulator_mode_name(unsigned int mode)
{
	switch (mode) {
	case REGULATOR_MODE_FAST:
		return "fast";
	case REGULATOR_MODE_NORMAL:
		return "normal";
	case REGULATOR_MODE_IDLE:
		return "idle";
	case REGULATOR_MODE_STANDBY:
		return "standby";
	default:
		return "unknown";
	}
}

static ssize_t emit_locked_int(struct device *dev, char *buf, int (*read)(struct regulator_dev *))
{
	struct regulator_dev *rdev = dev_to_rdev(dev);

	// The lock covers only the reading; the text is made after it is released.
	rdev_lock_nested(rdev, nullptr);
	int value = read(rdev);
	rdev_unlock(rdev);
	// A negative reading is returned as the error of the read, so these files never show a
	// negative number.
	if (value < 0)
		return value;
	return sysfs_emit(buf, "%d\n", value);
}

static ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", rdev_get_name(dev_to_rdev(dev)));
}

static ssize_t num_users_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (int)dev_to_rdev(dev)->use_count);
}

static ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	switch (dev_to_rdev(dev)->desc->type) {
	case REGULATOR_VOLTAGE:
		return sysfs_emit(buf, "voltage\n");
	case REGULATOR_CURRENT:
		return sysfs_emit(buf, "current\n");
	}
	return sysfs_emit(buf, "unknown\n");
}

static ssize_t microvolts_show(struct device *dev, struct device_attribute *, char *buf)
{
	return emit_locked_int(dev, buf, regulator_get_voltage_rdev);
}

static ssize_t microamps_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The operation is called without a check, because rdev_attr_visible hides the file when it is
	// missing. The same holds for the mode, status and bypass files.
	return emit_locked_int(dev, buf, [](struct regulator_dev *rdev) { return rdev->desc->ops->get_current_limit(rdev); });
}

static ssize_t opmode_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct regulator_dev *rdev = dev_to_rdev(dev);

	rdev_lock_nested(rdev, nullptr);
	unsigned int mode = rdev->desc->ops->get_mode(rdev);
	rdev_unlock(rdev);
	return sysfs_emit(buf, "%s\n", regulator_mode_name(mode));
}

static ssize_t state_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct regulator_dev *rdev = dev_to_rdev(dev);

	rdev_lock_nested(rdev, nullptr);
	int on = rdev_hw_is_enabled(rdev);
	rdev_unlock(rdev);
	// An error while reading the state is shown as "unknown" and does not fail the read.
	return sysfs_emit(buf, "%s\n", on > 0 ? "enabled" : on == 0 ? "disabled" : "unknown");
}

static ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The position is the status number, so the order has to follow the status enum.
	static const char *const names[] = {"off",    "on",      "error",  "fast",     "normal",
					    "idle",   "standby", "bypass", "undefined"};
	struct regulator_dev *rdev = dev_to_rdev(dev);
	int status = rdev->desc->ops->get_status(rdev);

	if (status < 0)
		return status;
	// Guards the table against a number it has no name for.
	if (status >= (int)(sizeof(names) / sizeof(names[0])))
		return -ERANGE;
	return sysfs_emit(buf, "%s\n", names[status]);
}

static ssize_t bypass_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct regulator_dev *rdev = dev_to_rdev(dev);
	bool bypassed;

	// A bypass state that cannot be read is shown as unknown and is not an error of the file.
	if (rdev->desc->ops->get_bypass(rdev, &bypassed))
		return sysfs_emit(buf, "unknown\n");
	return sysfs_emit(buf, "%s\n", bypassed ? "enabled" : "disabled");
}

static ssize_t requested_microamps_show(struct device *dev, struct device_attribute *, char *buf)
{
	return emit_locked_int(dev, buf, rdev_enabled_load);
}

// One reader serves several limits: the offset picks the field, which has to be an int.
static ssize_t emit_constraint(struct device *dev, char *buf, size_t offset)
{
	struct regulator_dev *rdev = dev_to_rdev(dev);

	if (!rdev->constraints)
		return sysfs_emit(buf, "constraint not defined\n");
	return sysfs_emit(buf, "%d\n", *(const int *)((const char *)rdev->constraints + offset));
}

// Makes the show function of one limit, under the name that __ATTR_RO looks for.
#define CONSTRAINT_ATTR(attr, field)                                                                                   \
	static ssize_t attr##_show(struct device *dev, struct device_attribute *, char *buf)                          \
	{                                                                                                              \
		return emit_constraint(dev, buf, offsetof(struct regulator_constraints, field));                       \
	}
CONSTRAINT_ATTR(min_microvolts, min_uV)
CONSTRAINT_ATTR(max_microvolts, max_uV)
CONSTRAINT_ATTR(min_microamps, min_uA)
CONSTRAINT_ATTR(max_microamps, max_uA)

static ssize_t emit_error_bit(struct device *dev, char *buf, unsigned int bit)
{
	// Starts at 0 because rdev_error_flags adds the latched bits to what is there.
	unsigned int flags = 0;
	int ret = rdev_error_flags(dev_to_rdev(dev), &flags);

	if (ret)
		return ret;
	// The double negation turns any bit value into 1, so the file reads 0 or 1.
	return sysfs_emit(buf, "%d\n", !!(flags & bit));
}

#define ERROR_ATTR(attr, bit)                                                                                          \
	static ssize_t attr##_show(struct device *dev, struct device_attribute *, char *buf)                          \
	{                                                                                                              \
		return emit_error_bit(dev, buf, bit);                                                                  \
	}
ERROR_ATTR(under_voltage, REGULATOR_ERROR_UNDER_VOLTAGE)
ERROR_ATTR(over_current, REGULATOR_ERROR_OVER_CURRENT)
ERROR_ATTR(regulation_out, REGULATOR_ERROR_REGULATION_OUT)
ERROR_ATTR(fail, REGULATOR_ERROR_FAIL)
ERROR_ATTR(over_temp, REGULATOR_ERROR_OVER_TEMP)
ERROR_ATTR(under_voltage_warn, REGULATOR_ERROR_UNDER_VOLTAGE_WARN)
ERROR_ATTR(over_current_warn, REGULATOR_ERROR_OVER_CURRENT_WARN)
ERROR_ATTR(over_voltage_warn, REGULATOR_ERROR_OVER_VOLTAGE_WARN)
ERROR_ATTR(over_temp_warn, REGULATOR_ERROR_OVER_TEMP_WARN)

static const struct regulator_suspend_state *sysfs_suspend_state(struct device *dev, int state)
{
	// An all-zero state stands in when the regulator has no constraints, so the show functions
	// need no null test.
	static const struct regulator_suspend_state none = {};
	const struct regulator_suspend_state *rstate = rdev_suspend_state(dev_to_rdev(dev), state);
	return rstate ? rstate : &none;
}

// Makes the state, voltage and mode files of one suspend state.
#define SUSPEND_ATTRS(which, state)                                                                                    \
	static ssize_t suspend_##which##_state_show(struct device *dev, struct device_attribute *, char *buf)         \
	{                                                                                                              \
		int enabled = sysfs_suspend_state(dev, state)->enabled;                                               \
		return sysfs_emit(buf, "%s\n", enabled == REGULATOR_SUSPEND_ENABLE    ? "enabled"                     \
					       : enabled == REGULATOR_SUSPEND_DISABLE ? "disabled"                    \
										 : "unknown");                \
	}                                                                                                              \
	static ssize_t suspend_##which##_microvolts_show(struct device *dev, struct device_attribute *, char *buf)    \
	{                                                                                                              \
		return sysfs_emit(buf, "%d\n", sysfs_suspend_state(dev, state)->uV);                                  \
	}                                                                                                              \
	static ssize_t suspend_##which##_mode_show(struct device *dev, struct device_attribute *, char *buf)          \
	{                                                                                                              \
		return sysfs_emit(buf, "%s\n", regulator_mode_name(sysfs_suspend_state(dev, state)->mode));           \
	}
SUSPEND_ATTRS(standby, REGULATOR_STATE_STANDBY)
SUSPEND_ATTRS(mem, REGULATOR_STATE_MEM)
SUSPEND_ATTRS(disk, REGULATOR_STATE_DISK)

static struct device_attribute rdev_attrs[] = {
	__ATTR_RO(name),
	__ATTR_RO(num_users),
	__ATTR_RO(type),
	__ATTR_RO(microvolts),
	__ATTR_RO(microamps),
	__ATTR_RO(opmode),
	__ATTR_RO(state),
	__ATTR_RO(status),
	__ATTR_RO(bypass),
	__ATTR_RO(requested_microamps),
	__ATTR_RO(min_microvolts),
	__ATTR_RO(max_microvolts),
	__ATTR_RO(min_microamps),
	__ATTR_RO(max_microamps),
	__ATTR_RO(under_voltage),
	__ATTR_RO(over_current),
	__ATTR_RO(regulation_out),
	__ATTR_RO(fail),
	__ATTR_RO(over_temp),
	__ATTR_RO(under_voltage_warn),
	__ATTR_RO(over_current_warn),
	__ATTR_RO(over_voltage_warn),
	__ATTR_RO(over_temp_warn),
	__ATTR_RO(suspend_standby_state),
	__ATTR_RO(suspend_mem_state),
	__ATTR_RO(suspend_disk_state),
	__ATTR_RO(suspend_standby_microvolts),
	__ATTR_RO(suspend_mem_microvolts),
	__ATTR_RO(suspend_disk_microvolts),
	__ATTR_RO(suspend_standby_mode),
	__ATTR_RO(suspend_mem_mode),
	__ATTR_RO(suspend_disk_mode),
};
#define RDEV_ATTR_COUNT (sizeof(rdev_attrs) / sizeof(rdev_attrs[0]))

// One slot more than there are attributes; the last stays null and ends the list.
static struct attribute *rdev_attr_list[RDEV_ATTR_COUNT + 1];

static bool rdev_has_voltage_reading(struct regulator_dev *rdev)
{
	const struct regulator_ops *ops = rdev->desc->ops;

	// Really reads the hardware: an operation that exists but fails does not make the voltage file
	// appear.
	return (ops->get_voltage && ops->get_voltage(rdev) >= 0) ||
	       (ops->get_voltage_sel && ops->get_voltage_sel(rdev) >= 0) ||
	       (ops->list_voltage && ops->list_voltage(rdev, 0) >= 0) ||
	       (rdev->desc->fixed_output_uV && rdev->desc->voltage_count == 1);
}

// An attribute is there only when the regulator can answer it.
umode_t rdev_attr_visible(struct kobject *kobj, struct attribute *attr, int index)
{
	struct regulator_dev *rdev = dev_to_rdev(kobj_to_dev(kobj));
	const struct regulator_ops *ops = rdev->desc->ops;
	const char *name = attr->name;
	bool shown;

	(void)index;
	// The order of the tests matters. The exact names come first, because "min_microvolts" would
	// also match the later search for "_microvolts", which is meant for the suspend voltages. The
	// error files are recognised by their places 14 to 22 in rdev_attrs, from under_voltage to
	// over_temp_warn, so inserting an attribute before them means changing these numbers.
	if (!strcmp(name, "microvolts"))
		shown = rdev_has_voltage_reading(rdev);
	else if (!strcmp(name, "microamps"))
		shown = ops->get_current_limit;
	else if (!strcmp(name, "opmode"))
		shown = ops->get_mode;
	else if (!strcmp(name, "state"))
		shown = rdev->enable_pin || ops->is_enabled;
	else if (!strcmp(name, "status"))
		shown = ops->get_status;
	else if (!strcmp(name, "bypass"))
		shown = ops->get_bypass;
	else if (!strcmp(name, "min_microvolts") || !strcmp(name, "max_microvolts"))
		shown = ops->set_voltage || ops->set_voltage_sel;
	else if (!strcmp(name, "min_microamps") || !strcmp(name, "max_microamps"))
		shown = ops->set_current_limit;
	else if (attr >= &rdev_attrs[14].attr && attr <= &rdev_attrs[22].attr)
		shown = ops->get_error_flags;
	else if (strstr(name, "_microvolts"))
		shown = ops->set_suspend_voltage;
	else if (strstr(name, "suspend_") && strstr(name, "_mode"))
		shown = ops->set_suspend_mode;
	else
		shown = true;
	// A mode of 0 keeps the file from being created.
	return shown ? attr->mode : 0;
}

static const struct attribute_group rdev_group = {
	.name = nullptr,
	.is_visible = rdev_attr_visible,
	.is_bin_visible = nullptr,
	.attrs = rdev_attr_list,
	.bin_attrs = nullptr,
};
const struct attribute_group *rdev_groups[] = {&rdev_group, nullptr};

static void rdev_attrs_prepare(void)
{
	// Has to run before the class is registered, as sysfs reads this list for each new regulator.
	for (unsigned int i = 0; i < RDEV_ATTR_COUNT; i++)
		rdev_attr_list[i] = &rdev_attrs[i].attr;
}

// Regulators registered so far, each with a device reference, in class
// order; the class walk holds the class, so callers work on the copy.
static struct regulator_dev **rdev_snapshot_all(unsigned int *count)
{
	unsigned int n = 0;

	// Two walks: the first counts, the second fills. A regulator that arrives in between is left
	// out, and one that has gone only makes the result shorter.
	class_for_each_device(&regulator_class, nullptr, &n, rdev_count_one);
	// Room for at least one entry, so that an empty class does not look like a failed allocation.
	struct regulator_dev **all = (struct regulator_dev **)kcalloc(n ? n : 1, sizeof(*all), GFP_KERNEL);
	if (!all)
		return nullptr;
	struct rdev_snapshot snap = {all, all + n};
	class_for_each_device(&regulator_class, nullptr, &snap, rdev_snapshot_one);
	*count = (unsigned int)(snap.next - all);
	return all;
}

static void rdev_snapshot_put(struct regulator_dev **all, unsigned int count)
{
	// Returns the references taken by the snapshot; the regulators may be freed here.
	for (unsigned int i = 0; i < count; i++)
		put_device(&all[i]->dev);
	kfree(all);
}

static struct dentry *debugfs_root;

static int supply_map_show(struct seq_file *s, void *)
{
	struct supply_map_entry *map;

	// Keeps the entries and the regulators they name in place while they are printed.
	mutex_lock(&regulator_list_mutex);
	list_for_each_entry(map, &supply_map, list)
		seq_printf(s, "%s -> %s.%s\n", rdev_get_name(map->regulator), map->dev_name, map->supply);
	mutex_unlock(&regulator_list_mutex);
	return 0;
}

// Tells a supplied regulator's handle from that of an ordinary device.
static bool rdev_is_class_device(struct device *dev) { return dev && dev->dev_class == &regulator_class; }

static void summary_show_subtree(struct seq_file *s, struct regulator_dev *rdev, int level,
				 struct regulator_dev **all, unsigned int count)
{
	const struct regulator_ops *ops = rdev->desc->ops;
	struct regulator_constraints *c = rdev->constraints;
	struct regulator *consumer;

	// Indent and name width always add up to 31 columns, so the numbers line up at every depth: 1
	// and 30 at the top, 7 and 24 at level 2.
	seq_printf(s, "%*s%-*s %3d %4d %6d %7s ", level * 3 + 1, "", 30 - level * 3, rdev_get_name(rdev),
		   (int)rdev->use_count, (int)rdev->open_count, (int)rdev->bypass_count,
		   regulator_mode_name(ops->get_mode ? ops->get_mode(rdev) : REGULATOR_MODE_INVALID));
	// Called with the locks of the whole snapshot held, so the operations can be used directly.
	seq_printf(s, "%5dmV ", regulator_get_voltage_rdev(rdev) / 1000);
	seq_printf(s, "%5dmA ", ops->get_current_limit ? ops->get_current_limit(rdev) / 1000 : 0);
	if (c) {
		if (rdev->desc->type == REGULATOR_VOLTAGE)
			seq_printf(s, "%5dmV %5dmV ", c->min_uV / 1000, c->max_uV / 1000);
		else if (rdev->desc->type == REGULATOR_CURRENT)
			seq_printf(s, "%5dmA %5dmA ", c->min_uA / 1000, c->max_uA / 1000);
	}
	seq_puts(s, "\n");

	list_for_each_entry(consumer, &rdev->consumers, list) {
		// Supplied regulators show up as children instead.
		if (rdev_is_class_device(consumer->dev))
			continue;
		const char *name = consumer->supply_name ? consumer->supply_name
				   : consumer->dev	  ? dev_name(consumer->dev)
							  : "deviceless";
		seq_printf(s, "%*s%-*s ", level * 3 + 4, "", 27 - level * 3, name);
		// The star marks a load that does not count at the moment because the consumer has not
		// enabled the rail.
		if (rdev->desc->type == REGULATOR_VOLTAGE)
			seq_printf(s, "%3d %33dmA%c%5dmV %5dmV", (int)consumer->enable_count, consumer->uA_load / 1000,
				   consumer->uA_load && !consumer->enable_count ? '*' : ' ',
				   consumer->voltage[REGULATOR_STATE_RUNNING].min_uV / 1000,
				   consumer->voltage[REGULATOR_STATE_RUNNING].max_uV / 1000);
		seq_puts(s, "\n");
	}

	// The regulators fed by this one follow, one level deeper. Each level searches the whole
	// snapshot, as a regulator knows its supply but keeps no list of children.
	for (unsigned int i = 0; i < count; i++)
		if (all[i]->supply && all[i]->supply->rdev == rdev)
			summary_show_subtree(s, all[i], level + 1, all, count);
}

// Locks every regulator of the snapshot, backing off on contention.
static void summary_lock_all(struct ww_context *ww_ctx, struct regulator_dev **all, unsigned int count)
{
	// The regulator taken by waiting after a refusal; the next round passes over it because it is
	// locked already.
	struct regulator_dev *held = nullptr;

	for (;;) {
		struct regulator_dev *contended = nullptr;
		unsigned int i;

		for (i = 0; i < count; i++) {
			if (all[i] == held)
				continue;
			int err = rdev_lock_nested(all[i], ww_ctx);
			if (err == -EDEADLK) {
				contended = all[i];
				break;
			}
			WARN_ONCE(err, "regulator summary: lock failed: %d\n", err);
		}
		if (!contended)
			break;
		// Releases what this round took; the one carried over from the round before is released
		// separately below.
		for (unsigned int j = 0; j < i; j++)
			if (all[j] != held)
				rdev_unlock(all[j]);
		if (held)
			rdev_unlock(held);
		// Waited for with nothing else held, and then the round starts again with this one in
		// hand.
		rdev_lock_slow(contended, ww_ctx);
		held = contended;
	}
	ww_acquire_done(ww_ctx);
}

int summary_show(struct seq_file *s, void *)
{
	struct ww_context ww_ctx;
	unsigned int count = 0;

	seq_puts(s, " regulator                      use open bypass  opmode voltage current     min     max\n");
	seq_puts(s, "---------------------------------------------------------------------------------------\n");

	// Taken before the locks. Its references keep the regulators in memory until the table is
	// finished.
	struct regulator_dev **all = rdev_snapshot_all(&count);
	if (!all)
		return -ENOMEM;
	// Held for the whole table, so the supply links and the lists do not change between the lines.
	mutex_lock(&regulator_list_mutex);
	ww_acquire_init(&ww_ctx, &regulator_ww_class);
	summary_lock_all(&ww_ctx, all, count);
	// Starts from the regulators without a supply; the others appear below the one that feeds
	// them.
	for (unsigned int i = 0; i < count; i++)
		if (!all[i]->supply)
			summary_show_subtree(s, all[i], 0, all, count);
	for (unsigned int i = 0; i < count; i++)
		rdev_unlock(all[i]);
	ww_acquire_fini(&ww_ctx);
	mutex_unlock(&regulator_list_mutex);
	rdev_snapshot_put(all, count);
	return 0;
}

// Defines the open function and the operations of a read-only file. The private pointer given at
// creation reaches the show function.
#define REGULATOR_SHOW_FOPS(fops, show)                                                                                \
	static int fops##_open(struct inode *inode, struct file *file)                                                 \
	{                                                                                                              \
		return single_open(file, show, inode->i_fs_private);                                                   \
	}                                                                                                              \
	static const struct file_operations fops = {                                                                   \
		.llseek = seq_lseek, .read = seq_read, .open = fops##_open, .release = single_release}
REGULATOR_SHOW_FOPS(supply_map_fops, supply_map_show);
REGULATOR_SHOW_FOPS(summary_fops, summary_show);

static int constraint_flags_show(struct seq_file *s, void *)
{
	// The regulator that consumer_debugfs_init gave when it created the file.
	const struct regulator_dev *rdev = (const struct regulator_dev *)s->private_;
	const struct regulator_constraints *c = rdev->constraints;

	if (c)
		seq_printf(s,
			   "always_on: %u\nboot_on: %u\napply_uV: %u\nramp_disable: %u\nsoft_start: %u\n"
			   "pull_down: %u\nover_current_protection: %u\n",
			   c->always_on, c->boot_on, c->apply_uV, c->ramp_disable, c->soft_start, c->pull_down,
			   c->over_current_protection);
	return 0;
}
REGULATOR_SHOW_FOPS(constraint_flags_fops, constraint_flags_show);

// The "regulator" directory, made once debugfs is up (it may start after the class).
struct dentry *regulator_debugfs_root(void)
{
	// Made once only, so it can be called from each place that needs it.
	if (debugfs_root)
		return debugfs_root;
	// Too early is not an error: the next caller tries again, at the latest
	// regulator_init_complete.
	if (!debugfs_initialized())
		return nullptr;
	struct dentry *root = debugfs_create_dir("regulator", nullptr);
	if (IS_ERR_OR_NULL(root))
		return nullptr;
	debugfs_create_file("supply_map", 0444, root, nullptr, &supply_map_fops);
	debugfs_create_file("regulator_summary", 0444, root, nullptr, &summary_fops);
	debugfs_root = root;
	return root;
}

// A regulator's directory: its name, or "<parent>-<name>" when the name is
// the descriptor's and so may repeat under other chips.
static void rdev_debugfs_init(struct regulator_dev *rdev)
{
	struct dentry *root = regulator_debugfs_root();
	const char *name = rdev_get_name(rdev);
	char buf[255];

	if (!root)
		return;
	// Compares the pointers, not the texts: rdev_get_name returns the descriptor's own string only
	// if the board gave no name.
	if (name == rdev->desc->name && rdev->dev.parent) {
		snprintf(buf, sizeof(buf), "%s-%s", dev_name(rdev->dev.parent), name);
		name = buf;
	}
	struct dentry *dir = debugfs_create_dir(name, root);
	if (IS_ERR_OR_NULL(dir)) {
		rdev_warn(rdev, "Failed to create debugfs directory\n");
		return;
	}
	rdev->debugfs = dir;
	// The files point straight into the regulator, so the directory has to be removed before it is
	// freed, as regulator_dev_release does.
	debugfs_create_u32("use_count", 0444, dir, &rdev->use_count);
	debugfs_create_u32("open_count", 0444, dir, &rdev->open_count);
	debugfs_create_u32("bypass_count", 0444, dir, &rdev->bypass_count);
}

static void consumer_debugfs_init(struct regulator *regulator)
{
	struct regulator_dev *rdev = regulator->rdev;

	// A regulator that has no directory, for instance because debugfs was not up yet, gets no
	// consumer directories either.
	if (!rdev->debugfs)
		return;
	struct dentry *dir = debugfs_create_dir(regulator->supply_name, rdev->debugfs);
	if (IS_ERR_OR_NULL(dir))
		return;
	regulator->debugfs = dir;
	debugfs_create_u32("uA_load", 0444, dir, (u32 *)&regulator->uA_load);
	debugfs_create_u32("min_uV", 0444, dir, (u32 *)&regulator->voltage[REGULATOR_STATE_RUNNING].min_uV);
	debugfs_create_u32("max_uV", 0444, dir, (u32 *)&regulator->voltage[REGULATOR_STATE_RUNNING].max_uV);
	// Shows the regulator's flags and not the handle's, so it gets the regulator as its data.
	debugfs_create_file("constraint_flags", 0444, dir, rdev, &constraint_flags_fops);
}

// ---- The late switch-off of rails nobody uses ----

static void rdev_late_cleanup(struct regulator_dev *rdev)
{
	struct regulator_constraints *c = rdev->constraints;

	// Comes before the check of the allowed changes, so an always-on rail is passed over without a
	// message.
	if (c && c->always_on)
		return;
	if (!rdev_allows(rdev, REGULATOR_CHANGE_STATUS))
		return;
	rdev_lock_nested(rdev, nullptr);
	// An error reading the state counts as off.
	if (!rdev->use_count && rdev_hw_is_enabled(rdev) > 0) {
		// An incomplete description may hide a user of the rail, so it is left on and only
		// reported.
		if (have_full_constraints()) {
			rdev_info(rdev, "disabling\n");
			int ret = rdev_hw_disable(rdev);
			if (ret)
				rdev_err(rdev, "couldn't disable: %pe\n", ERR_PTR(ret));
		} else {
			rdev_warn(rdev, "incomplete constraints, leaving on\n");
		}
	}
	rdev_unlock(rdev);
}

void regulator_late_work(struct work_struct *work)
{
	unsigned int count = 0;

	struct regulator_dev **all;

	(void)work;
	// Supplies are bound once more before anything goes off: binding raises the use count of a
	// supply whose regulator is in use, and that keeps it on.
	rdev_bind_all_supplies();
	all = rdev_snapshot_all(&count);
	if (!all)
		return;
	for (unsigned int i = 0; i < count; i++)
		rdev_late_cleanup(all[i]);
	rdev_snapshot_put(all, count);
}
struct delayed_work regulator_late_work_item;

// Drivers have had the boot to claim their rails; give late modules 30 s more.
int regulator_init_complete(void)
{
	// A populated firmware tree counts as a full description of the machine.
	if (of_have_populated_dt())
		regulator_has_full_constraints();
	// The last chance to make the directory, if debugfs was not ready at the start.
	regulator_debugfs_root();
	INIT_DELAYED_WORK(&regulator_late_work_item, regulator_late_work);
	// Runs in a work item, so the boot does not wait for it.
	schedule_delayed_work(&regulator_late_work_item, msecs_to_jiffies(30000));
	return 0;
}
late_initcall(regulator_init_complete);

// ---- Start-up ----

// Before any driver: the dummy must be there for the first supply request.
// Only the class decides the result; the rest is logged where it fails.
int regulator_framework_init(void)
{
	// The attribute list must be complete before the class is registered with it.
	rdev_attrs_prepare();
	int ret = class_register(&regulator_class);

	regulator_debugfs_root();
	// Comes after the class, because the dummy is itself a regulator of it.
	regulator_dummy_start();
	// Registers the default balancing at start-up, before drivers bring in coupled regulators.
	regulator_coupler_add(&default_coupler);
	return ret;
}
core_initcall(regulator_framework_init);
