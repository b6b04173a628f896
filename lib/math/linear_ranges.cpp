/*
 * Linear ranges: a selector span mapped onto evenly spaced values. All
 * comparisons are unsigned.
 */
#include <zelvo/linear_range.h>
#include <zelvo/errno.h>

// Converts between selectors and values, a value being min plus one step for each selector above
// min_sel. Lookups by value compare against both ends of the range before dividing, so the offset
// from min cannot underflow. The array lookups try ranges in order and stop at the first that
// holds the selector or value.
unsigned int linear_range_values_in_range(const struct linear_range *r)
{
	if (!r)
		return 0;
	return r->max_sel - r->min_sel + 1;
}

unsigned int linear_range_values_in_range_array(const struct linear_range *r, int ranges)
{
	unsigned int sum = 0;

	if (!r || ranges <= 0)
		return 0;
	for (int i = 0; i < ranges; i++) {
		unsigned int values = linear_range_values_in_range(&r[i]);
		// A count of 0 comes from wraparound, as when a range spans all 2^32 selectors, and it
		// voids the whole sum.
		if (!values)
			return 0;
		sum += values;
	}
	return sum;
}

unsigned int linear_range_get_max_value(const struct linear_range *r)
{
	return r->min + (r->max_sel - r->min_sel) * r->step;
}

int linear_range_get_value(const struct linear_range *r, unsigned int selector, unsigned int *val)
{
	if (r->min_sel > selector || r->max_sel < selector)
		return -EINVAL;
	*val = r->min + (selector - r->min_sel) * r->step;
	return 0;
}

int linear_range_get_value_array(const struct linear_range *r, int ranges, unsigned int selector,
				 unsigned int *val)
{
	for (int i = 0; i < ranges; i++)
		if (r[i].min_sel <= selector && r[i].max_sel >= selector)
			return linear_range_get_value(&r[i], selector, val);
	return -EINVAL;
}

/* The highest selector whose value does not exceed val. */
int linear_range_get_selector_low(const struct linear_range *r, unsigned int val,
				  unsigned int *selector, bool *found)
{
	*found = false;

	if (r->min > val)
		return -EINVAL;

	if (linear_range_get_max_value(r) < val) {
		*selector = r->max_sel;
		return 0;
	}

	*found = true;
	// With step 0 the checks above leave only val equal to min, and the division below would be by
	// zero.
	if (r->step == 0)
		*selector = r->min_sel;
	else
		*selector = (val - r->min) / r->step + r->min_sel;
	return 0;
}

int linear_range_get_selector_low_array(const struct linear_range *r, int ranges, unsigned int val,
					unsigned int *selector, bool *found)
{
	int ret = -EINVAL;

	if (ranges <= 0)
		return -EINVAL;

	for (int i = 0; i < ranges; i++) {
		// A range wholly below val succeeds without setting found, so the search goes on and a
		// later success overwrites the selector.
		if (!linear_range_get_selector_low(&r[i], val, selector, found))
			ret = 0;
		if (*found)
			break;
	}
	return ret;
}

/* The lowest selector whose value is at least val. */
int linear_range_get_selector_high(const struct linear_range *r, unsigned int val,
				   unsigned int *selector, bool *found)
{
	*found = false;

	if (linear_range_get_max_value(r) < val)
		return -EINVAL;

	if (r->min > val) {
		*selector = r->min_sel;
		return 0;
	}

	*found = true;
	if (r->step == 0) {
		*selector = r->max_sel;
	} else {
		// Rounds up: with min 100, step 25 and min_sel 0, val 130 gives off 30, then 1 plus 1 for
		// the remainder, so selector 2 (value 150).
		unsigned int off = val - r->min;
		*selector = off / r->step + (off % r->step != 0) + r->min_sel;
	}
	return 0;
}

// Cannot fail: a value outside the range gets the selector of the nearer end, and one inside
// rounds down.
void linear_range_get_selector_within(const struct linear_range *r, unsigned int val,
				      unsigned int *selector)
{
	if (r->min > val) {
		*selector = r->min_sel;
		return;
	}
	if (linear_range_get_max_value(r) < val) {
		*selector = r->max_sel;
		return;
	}
	if (r->step == 0)
		*selector = r->min_sel;
	else
		*selector = (val - r->min) / r->step + r->min_sel;
}
