/*
 * Exercises the mapping between selectors and values, first on one linear range and then on arrays
 * of ranges. Values are turned into selectors rounding up (high), rounding down (low) or clamped
 * to the range (within). The return code and the found flag are checked separately, because a
 * lookup can succeed with a nearest selector while found is false.
 */
#include "ktest.h"
#include <zelvo/linear_range.h>

namespace {
// Selector s stands for 100 + 10 * s, so the 64 selectors cover 100 to 730.
const struct linear_range r100 = { .min = 100, .min_sel = 0, .max_sel = 63, .step = 10 };
} // namespace

TEST(linear_ranges, single_range)
{
	unsigned int v, sel;
	bool found;

	EXPECT_EQ(linear_range_values_in_range(&r100), 64u);
	EXPECT_EQ(linear_range_values_in_range(nullptr), 0u);
	EXPECT_EQ(linear_range_get_max_value(&r100), 730u);

	EXPECT_EQ(linear_range_get_value(&r100, 2, &v), 0);
	EXPECT_EQ(v, 120u);
	// The marker 7 shows that a refused selector leaves the output untouched.
	v = 7;
	EXPECT_EQ(linear_range_get_value(&r100, 64, &v), -EINVAL);
	EXPECT_EQ(v, 7u);

	// For 105, high picks selector 1 (110) and low picks 0 (100). For 800, high has nothing to
	// offer and fails, while low returns 63 with found false.
	struct {
		unsigned int val;
		int ret_high;
		unsigned int sel_high;
		bool found_high;
		int ret_low;
		unsigned int sel_low;
		bool found_low;
		unsigned int within;
	} cases[] = {
		{ 105, 0, 1, true, 0, 0, true, 0 },
		{ 100, 0, 0, true, 0, 0, true, 0 },
		{ 730, 0, 63, true, 0, 63, true, 63 },
		{ 800, -EINVAL, 99, false, 0, 63, false, 63 },
		{ 50, 0, 0, false, -EINVAL, 99, false, 0 },
		{ 729, 0, 63, true, 0, 62, true, 62 },
	};
	for (auto &c : cases) {
		// 99 lies outside the range's selectors, so a 99 in the table means the failing call did
		// not write sel.
		sel = 99;
		EXPECT_EQ(linear_range_get_selector_high(&r100, c.val, &sel, &found), c.ret_high) << c.val;
		EXPECT_EQ(sel, c.sel_high) << c.val;
		EXPECT_EQ(found, c.found_high) << c.val;
		sel = 99;
		EXPECT_EQ(linear_range_get_selector_low(&r100, c.val, &sel, &found), c.ret_low) << c.val;
		EXPECT_EQ(sel, c.sel_low) << c.val;
		EXPECT_EQ(found, c.found_low) << c.val;
		linear_range_get_selector_within(&r100, c.val, &sel);
		EXPECT_EQ(sel, c.within) << c.val;
	}

	// A step of 0: every selector gives min.
	const struct linear_range flat = { .min = 5, .min_sel = 3, .max_sel = 6, .step = 0 };
	// With one value for all selectors, high answers with max_sel and low with min_sel.
	EXPECT_EQ(linear_range_get_selector_high(&flat, 5, &sel, &found), 0);
	EXPECT_EQ(sel, 6u);
	EXPECT_EQ(linear_range_get_selector_low(&flat, 5, &sel, &found), 0);
	EXPECT_EQ(sel, 3u);
	EXPECT_EQ(linear_range_get_value(&flat, 6, &v), 0);
	EXPECT_EQ(v, 5u);
}

TEST(linear_ranges, arrays)
{
	// Selectors run on without a gap from range to range (10 + 10 + 1 = 21 in all), but the values
	// leave gaps such as 901 to 999.
	const struct linear_range rs[] = {
		{ .min = 0, .min_sel = 0, .max_sel = 9, .step = 100 },	   // 0..900
		{ .min = 1000, .min_sel = 10, .max_sel = 19, .step = 50 }, // 1000..1450
		{ .min = 2000, .min_sel = 20, .max_sel = 20, .step = 0 },
	};
	unsigned int v, sel;
	bool found;

	EXPECT_EQ(linear_range_values_in_range_array(rs, 3), 21u);
	EXPECT_EQ(linear_range_values_in_range_array(rs, 0), 0u);
	EXPECT_EQ(linear_range_values_in_range_array(nullptr, 3), 0u);
	// One empty range makes the whole count 0, even though rs[0] alone has 10 selectors.
	const struct linear_range empty[] = { rs[0], { .min = 0, .min_sel = 1, .max_sel = 0, .step = 1 } };
	EXPECT_EQ(linear_range_values_in_range_array(empty, 2), 0u) << "a range of no selectors";

	// Selector 12 is the third of the second range: 1000 + (12 - 10) * 50 = 1100.
	EXPECT_EQ(linear_range_get_value_array(rs, 3, 12, &v), 0);
	EXPECT_EQ(v, 1100u);
	EXPECT_EQ(linear_range_get_value_array(rs, 3, 21, &v), -EINVAL);
	EXPECT_EQ(linear_range_get_value_array(rs, 0, 1, &v), -EINVAL);

	EXPECT_EQ(linear_range_get_selector_low_array(rs, 3, 1120, &sel, &found), 0);
	EXPECT_TRUE(found);
	EXPECT_EQ(sel, 12u);
	// Between two ranges: not found, the selector is max_sel of the range below.
	EXPECT_EQ(linear_range_get_selector_low_array(rs, 3, 950, &sel, &found), 0);
	EXPECT_FALSE(found);
	EXPECT_EQ(sel, 9u);
	// A value above all ranges still returns 0, with the last selector and found false; one below
	// the lowest min is an error.
	EXPECT_EQ(linear_range_get_selector_low_array(rs, 3, 5000, &sel, &found), 0);
	EXPECT_FALSE(found);
	EXPECT_EQ(sel, 20u);
	const struct linear_range high[] = { { .min = 10, .min_sel = 0, .max_sel = 3, .step = 1 } };
	EXPECT_EQ(linear_range_get_selector_low_array(high, 1, 5, &sel, &found), -EINVAL);
	EXPECT_EQ(linear_range_get_selector_low_array(rs, 0, 5, &sel, &found), -EINVAL);
}
