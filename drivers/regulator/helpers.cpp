// Operations regulator drivers put in their tables instead of writing
// their own: conversions between selectors and voltages described by the
// descriptor, and register fields reached through the regulator's map.
// A field value sits under its mask shifted to the mask's lowest set bit.
#include "core.h"

#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/linear_range.h>
#include <zelvo/regmap.h>

// Translates between the core's selectors, voltages or current limits and the fields a chip's
// registers hold, with the descriptor supplying ranges, tables, registers and masks. A requested
// voltage window is mapped to a selector, usually checked by listing it back through the driver's
// own list_voltage; the set functions shift a selector into place and write it with a masked
// update, and the get functions read the field back. Selectors, voltages and error codes share one
// int return, so a negative value means failure. The functions keep no state of their own.
static inline unsigned int field_shift(unsigned int mask) { return mask ? (unsigned int)__builtin_ctz(mask) : 0; }

// Bits outside the mask are kept. The last arguments ask for no change report, a synchronous
// update and no forced write, so a register that already holds the value is not written again.
static int update_field(struct regulator_dev *rdev, unsigned int reg, unsigned int mask, unsigned int val)
{
	return regmap_update_bits_base(rdev->regmap, reg, mask, val, nullptr, false, false);
}

// ---- Listing voltages ----

int regulator_desc_list_voltage_linear(const struct regulator_desc *desc, unsigned int selector)
{
	if (selector >= desc->voltage_count)
		return -EINVAL;
	// Selectors below the first usable one list as 0, not as an error. With a first selector of 2,
	// a minimum of 800000 and a step of 25000, selector 5 lists 875000.
	if (selector < desc->linear_first_selector)
		return 0;
	selector -= desc->linear_first_selector;
	return (int)(desc->min_uV + desc->linear_step_uV * selector);
}

int regulator_list_voltage_linear(struct regulator_dev *rdev, unsigned int selector)
{
	return regulator_desc_list_voltage_linear(rdev->desc, selector);
}

int regulator_desc_list_voltage_linear_range(const struct regulator_desc *desc, unsigned int selector)
{
	unsigned int val;

	BUG_ON(!desc->linear_ranges);
	int ret = linear_range_get_value_array(desc->linear_ranges, desc->linear_range_count, selector, &val);
	if (ret)
		return ret;
	return (int)val;
}

int regulator_list_voltage_linear_range(struct regulator_dev *rdev, unsigned int selector)
{
	return regulator_desc_list_voltage_linear_range(rdev->desc, selector);
}

// Each range numbers its selectors from 0; the ranges follow each other
// without gaps in the regulator's selector space.
int regulator_list_voltage_pickable_linear_range(struct regulator_dev *rdev, unsigned int selector)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int base = 0;

	BUG_ON(!desc->linear_ranges);
	for (int i = 0; i < desc->linear_range_count; i++) {
		const struct linear_range *r = &desc->linear_ranges[i];
		unsigned int count = linear_range_values_in_range(r);

		// With ranges of 10 and 20 values, selector 14 is past the first range, whose last is 9,
		// and becomes offset 4 in the second.
		if (base + count - 1 >= selector)
			return (int)(r->min + r->step * (selector - base));
		base += count;
	}
	return -EINVAL;
}

int regulator_list_voltage_table(struct regulator_dev *rdev, unsigned int selector)
{
	const struct regulator_desc *desc = rdev->desc;

	BUG_ON(!desc->voltage_table);
	if (selector >= desc->voltage_count)
		return -EINVAL;
	if (selector < desc->linear_first_selector)
		return 0;
	return (int)desc->voltage_table[selector];
}

// ---- Mapping a voltage window to a selector ----

static inline bool in_window(int uV, int min_uV, int max_uV) { return uV >= min_uV && uV <= max_uV; }

// Tries each selector, so the voltages may be in any order, at the cost of one list_voltage call
// apiece. The lowest voltage inside the window wins, and the first selector wins a tie.
int regulator_map_voltage_iterate(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	int best_uV = 0x7fffffff, best = 0;

	for (unsigned int i = 0; i < rdev->desc->voltage_count; i++) {
		int uV = rdev->desc->ops->list_voltage(rdev, i);
		if (uV < 0)
			continue;
		if (uV < best_uV && in_window(uV, min_uV, max_uV)) {
			best_uV = uV;
			best = (int)i;
		}
	}
	return best_uV != 0x7fffffff ? best : -EINVAL;
}

int regulator_map_voltage_ascend(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	for (unsigned int i = 0; i < rdev->desc->voltage_count; i++) {
		int uV = rdev->desc->ops->list_voltage(rdev, i);
		// Relies on voltages that rise with the selector; in an unordered table this break could
		// hide a later match.
		if (uV > max_uV)
			break;
		if (uV >= min_uV && uV <= max_uV)
			return (int)i;
	}
	return -EINVAL;
}

int regulator_map_voltage_linear(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	const struct regulator_desc *desc = rdev->desc;

	// A fixed output: one selector and no step.
	if (desc->voltage_count == 1 && desc->linear_step_uV == 0)
		return in_window((int)desc->min_uV, min_uV, max_uV) ? 0 : -EINVAL;
	BUG_ON(!desc->linear_step_uV);

	// Without this clamp, a request below the range would make the difference below negative and
	// wrap when cast to unsigned.
	if (min_uV < (int)desc->min_uV)
		min_uV = (int)desc->min_uV;
	// Rounds up so that the voltage does not fall below the request: with a minimum of 800000 and
	// a step of 25000, a request of 910000 gives 4.4 steps, so 5, which is 925000.
	int sel = (int)DIV_ROUND_UP((unsigned int)(min_uV - (int)desc->min_uV), desc->linear_step_uV);
	sel += (int)desc->linear_first_selector;

	// Listing the selector back catches a step that overshoots max_uV as well as a selector past
	// the end, whose negative error code falls outside the window.
	int uV = desc->ops->list_voltage(rdev, (unsigned int)sel);
	return in_window(uV, min_uV, max_uV) ? sel : -EINVAL;
}

int regulator_map_voltage_linear_range(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	const struct regulator_desc *desc = rdev->desc;

	BUG_ON(!desc->linear_ranges);
	// The value is passed on as unsigned, where a negative one would turn into a huge request.
	if (min_uV < 0)
		min_uV = 0;
	for (int i = 0; i < desc->linear_range_count; i++) {
		unsigned int sel;
		bool found;

		// Fails when min_uV lies above the whole range. A range that starts above min_uV gives its
		// lowest selector instead, and the window check below decides, so found is not consulted.
		if (linear_range_get_selector_high(&desc->linear_ranges[i], (unsigned int)min_uV, &sel, &found))
			continue;
		int uV = desc->ops->list_voltage(rdev, sel);
		if (in_window(uV, min_uV, max_uV))
			return (int)sel;
	}
	return -EINVAL;
}

// Ranges may overlap, so a range that cannot meet the window only moves
// the selector base on.
int regulator_map_voltage_pickable_linear_range(struct regulator_dev *rdev, int min_uV, int max_uV)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int base = 0;

	BUG_ON(!desc->linear_ranges);
	if (min_uV < 0)
		min_uV = 0;
	for (int i = 0; i < desc->linear_range_count; i++) {
		const struct linear_range *r = &desc->linear_ranges[i];
		unsigned int count = linear_range_values_in_range(r);
		unsigned int sel;
		bool found;

		if ((int)linear_range_get_max_value(r) < min_uV || (int)r->min > max_uV ||
		    linear_range_get_selector_high(r, (unsigned int)min_uV, &sel, &found)) {
			base += count;
			continue;
		}
		// sel is in the range's own numbering, which starts at min_sel: base 10, min_sel 2 and sel
		// 5 give 13.
		unsigned int candidate = base + sel - r->min_sel;
		int uV = desc->ops->list_voltage(rdev, candidate);
		if (in_window(uV, min_uV, max_uV))
			return (int)candidate;
		base += count;
	}
	return -EINVAL;
}

// ---- The voltage register ----

static int apply_voltage(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;

	// A descriptor without an apply bit needs no second write. Otherwise the bit is set after the
	// selector is in the register, which is why the set functions call this last.
	if (!desc->apply_bit)
		return 0;
	return update_field(rdev, desc->apply_reg, desc->apply_bit, desc->apply_bit);
}

int regulator_get_voltage_sel_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val;

	int ret = regmap_read(rdev->regmap, desc->vsel_reg, &val);
	if (ret)
		return ret;
	// With a mask of 0x38 the shift is 3, so a register value of 0x2A is masked to 0x28 and read
	// as 5.
	return (int)((val & desc->vsel_mask) >> field_shift(desc->vsel_mask));
}

int regulator_set_voltage_sel_regmap(struct regulator_dev *rdev, unsigned int sel)
{
	const struct regulator_desc *desc = rdev->desc;

	sel <<= field_shift(desc->vsel_mask);
	int ret = update_field(rdev, desc->vsel_reg, desc->vsel_mask, sel);
	if (ret)
		return ret;
	return apply_voltage(rdev);
}

int regulator_get_voltage_sel_pickable_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val, range_val;

	if (!desc->linear_ranges || !desc->linear_range_selectors)
		return -EINVAL;
	int ret = regmap_read(rdev->regmap, desc->vsel_reg, &val);
	if (ret)
		return ret;
	ret = regmap_read(rdev->regmap, desc->vsel_range_reg, &range_val);
	if (ret)
		return ret;
	val = (val & desc->vsel_mask) >> field_shift(desc->vsel_mask);
	range_val = (range_val & desc->vsel_range_mask) >> field_shift(desc->vsel_range_mask);

	// The register holds a code from linear_range_selectors, not a range index, so the table is
	// searched; a code it lacks gives -EINVAL.
	for (int i = 0; i < desc->linear_range_count; i++) {
		if (desc->linear_range_selectors[i] == range_val)
			return (int)(linear_range_values_in_range_array(desc->linear_ranges, i) + val);
	}
	return -EINVAL;
}

int regulator_set_voltage_sel_pickable_regmap(struct regulator_dev *rdev, unsigned int sel)
{
	const struct regulator_desc *desc = rdev->desc;
	int i;

	if (!desc->linear_ranges || !desc->linear_range_selectors)
		return -EINVAL;
	// Takes off whole ranges until sel is an offset within one: with counts of 10 and 20, selector
	// 14 ends as i = 1 and sel = 4. A selector past the last range leaves i at the range count.
	for (i = 0; i < desc->linear_range_count; i++) {
		unsigned int count = linear_range_values_in_range(&desc->linear_ranges[i]);
		if (sel < count)
			break;
		sel -= count;
	}
	if (i == desc->linear_range_count)
		return -EINVAL;

	unsigned int val = (sel << field_shift(desc->vsel_mask)) + desc->linear_ranges[i].min_sel;
	unsigned int range = desc->linear_range_selectors[i] << field_shift(desc->vsel_range_mask);
	int ret;

	// When both fields share a register, one update changes them together, so the new range is
	// never paired with the old selector.
	if (desc->vsel_reg == desc->vsel_range_reg) {
		ret = update_field(rdev, desc->vsel_reg, desc->vsel_range_mask | desc->vsel_mask, range | val);
	} else {
		bool range_changed = false;

		ret = regmap_update_bits_base(rdev->regmap, desc->vsel_range_reg, desc->vsel_range_mask, range,
					      &range_changed, false, false);
		if (ret)
			return ret;
		// Some chips take the new range only with a voltage write.
		bool force = range_changed && desc->range_applied_by_vsel;
		// If the selector is unchanged, the update would normally skip the write and the new range
		// would stay pending; force sends it anyway.
		ret = regmap_update_bits_base(rdev->regmap, desc->vsel_reg, desc->vsel_mask, val, nullptr, false,
					      force);
	}
	if (ret)
		return ret;
	return apply_voltage(rdev);
}

// ---- The enable register ----

int regulator_is_enabled_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val;

	int ret = regmap_read(rdev->regmap, desc->enable_reg, &val);
	if (ret)
		return ret;
	val &= desc->enable_mask;
	// A zero enable_value means that any set bit in the mask counts. Inversion reverses both
	// tests, so without an enable_value a cleared field means on.
	if (desc->enable_inverted)
		return desc->enable_value ? val != desc->enable_value : val == 0;
	return desc->enable_value ? val == desc->enable_value : val != 0;
}

int regulator_enable_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val;

	// An inverted output is switched on by disable_value. Left at zero, this clears the field,
	// which regulator_is_enabled_regmap then reads as on when enable_value is zero too.
	if (desc->enable_inverted)
		val = desc->disable_value;
	else
		val = desc->enable_value ? desc->enable_value : desc->enable_mask;
	return update_field(rdev, desc->enable_reg, desc->enable_mask, val);
}

int regulator_disable_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val;

	// For an inverted output the enable pattern is what switches it off, with the full mask as the
	// default.
	if (desc->enable_inverted)
		val = desc->enable_value ? desc->enable_value : desc->enable_mask;
	else
		val = desc->disable_value;
	return update_field(rdev, desc->enable_reg, desc->enable_mask, val);
}

// ---- Other fields ----

int regulator_set_bypass_regmap(struct regulator_dev *rdev, bool enable)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val;

	// A zero on value stands for the whole mask, while the off value is written as it is, so zero
	// clears the field.
	if (enable)
		val = desc->bypass_on_value ? desc->bypass_on_value : desc->bypass_mask;
	else
		val = desc->bypass_off_value;
	return update_field(rdev, desc->bypass_reg, desc->bypass_mask, val);
}

int regulator_get_bypass_regmap(struct regulator_dev *rdev, bool *enable)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val;
	// Must use the same default as the setter, or a bypass switched on through the full mask would
	// read back as off.
	unsigned int on = desc->bypass_on_value ? desc->bypass_on_value : desc->bypass_mask;

	int ret = regmap_read(rdev->regmap, desc->bypass_reg, &val);
	if (ret)
		return ret;
	*enable = (val & desc->bypass_mask) == on;
	return 0;
}

int regulator_set_soft_start_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val = desc->soft_start_on_value ? desc->soft_start_on_value : desc->soft_start_mask;

	return update_field(rdev, desc->soft_start_reg, desc->soft_start_mask, val);
}

int regulator_set_pull_down_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val = desc->pull_down_on_value ? desc->pull_down_on_value : desc->pull_down_mask;

	return update_field(rdev, desc->pull_down_reg, desc->pull_down_mask, val);
}

int regulator_set_active_discharge_regmap(struct regulator_dev *rdev, bool enable)
{
	const struct regulator_desc *desc = rdev->desc;
	// There is no fallback to the mask here, unlike bypass, soft start and pull-down: a zero on
	// value is written as zero.
	unsigned int val = enable ? desc->discharge_on_value : desc->discharge_off_value;

	return update_field(rdev, desc->discharge_reg, desc->discharge_mask, val);
}

// ---- Current limit ----

int regulator_set_current_limit_regmap(struct regulator_dev *rdev, int min_uA, int max_uA)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int n = desc->current_limit_count;
	const unsigned int *table = desc->curr_table;
	int sel = -1;

	if (n == 0 || !table)
		return -EINVAL;
	// Prefer the highest limit that fits, whichever way the table runs.
	if (table[n - 1] > table[0]) {
		// The direction is judged from the two ends, so the table must be sorted. In a rising
		// table of 500000, 1000000 and 1500000, a window of 400000 to 1200000 picks index 1.
		for (int i = (int)n - 1; i >= 0; i--) {
			if (in_window((int)table[i], min_uA, max_uA)) {
				sel = i;
				break;
			}
		}
	} else {
		// A falling table has its highest limit first; a table with one entry also comes here.
		for (unsigned int i = 0; i < n; i++) {
			if (in_window((int)table[i], min_uA, max_uA)) {
				sel = (int)i;
				break;
			}
		}
	}
	if (sel < 0)
		return -EINVAL;
	return update_field(rdev, desc->current_sel_reg, desc->current_sel_mask,
			    (unsigned int)sel << field_shift(desc->current_sel_mask));
}

int regulator_get_current_limit_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int val;

	int ret = regmap_read(rdev->regmap, desc->current_sel_reg, &val);
	if (ret)
		return ret;
	val = (val & desc->current_sel_mask) >> field_shift(desc->current_sel_mask);
	// The field can hold more values than the table has entries, so the index is checked before
	// use.
	if (!desc->curr_table || val >= desc->current_limit_count)
		return -EINVAL;
	return (int)desc->curr_table[val];
}

// ---- Ramp rate ----

int regulator_find_closest_bigger(unsigned int target, const unsigned int *table, unsigned int num_sel,
				  unsigned int *sel)
{
	// Looks for the smallest entry not below target, in a table of any order. For 1000, 4000,
	// 2000, a target of 1500 gives index 2, while 5000 gives index 1, the largest entry, with
	// -EINVAL.
	unsigned int max_idx = 0, best_idx = 0, best = 0;
	bool found = false;

	for (unsigned int i = 0; i < num_sel; i++) {
		if (table[i] > table[max_idx])
			max_idx = i;
		if (table[i] < target)
			continue;
		// best means nothing until found is set, so the flag is tested first. Both entries are at
		// least target by then, so the unsigned differences cannot wrap.
		if (!found || table[i] - target < best - target) {
			best = table[i];
			best_idx = i;
			found = true;
			if (best == target)
				break;
		}
	}
	if (!found) {
		*sel = max_idx;
		return -EINVAL;
	}
	*sel = best_idx;
	return 0;
}

int regulator_set_ramp_delay_regmap(struct regulator_dev *rdev, int ramp_delay)
{
	const struct regulator_desc *desc = rdev->desc;
	unsigned int sel;

	// With an empty table the search would still hand back index 0, and the warning below would
	// read an entry that does not exist.
	if (WARN_ON(!desc->ramp_table || !desc->ramp_count))
		return -EINVAL;
	int ret = regulator_find_closest_bigger((unsigned int)ramp_delay, desc->ramp_table, desc->ramp_count, &sel);
	// A rate above the whole table is not refused: sel was set to the largest entry, which is
	// written after the warning.
	if (ret) {
		dev_warn(&rdev->dev, "Can't set ramp-delay %u, setting %u\n", (unsigned int)ramp_delay,
			 desc->ramp_table[sel]);
	}
	return update_field(rdev, desc->ramp_reg, desc->ramp_mask, sel << field_shift(desc->ramp_mask));
}

// ---- Consumer-side conveniences ----

void regulator_bulk_set_supply_names(struct regulator_bulk_entry *consumers, const char *const *supply_names,
				     unsigned int num_supplies)
{
	// Copies pointers, not text, so the names must live as long as the entries use them.
	for (unsigned int i = 0; i < num_supplies; i++)
		consumers[i].supply = supply_names[i];
}

bool regulator_is_equal(struct regulator *reg1, struct regulator *reg2)
{
	// Compares the underlying devices, so two separate consumer handles on one regulator count as
	// equal.
	return reg1->rdev == reg2->rdev;
}
