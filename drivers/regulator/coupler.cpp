// Coupled regulators: the set whose voltages must move together, the
// couplers that accept such sets, and the balancing entry point.
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <limits.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

// Coupled regulators get a member array at registration, then a coupler chosen from a shared list,
// then partner pointers filled in as the partners turn up; removal cuts those links on both sides.
// Balancing in the running state needs the whole set resolved, and either hands over to the
// coupler's own balance callback or keeps moving the member with the largest voltage gap. Slot 0
// of a member array is the regulator itself, so partner loops start at 1 and a lone regulator
// passes through the same code with a count of 1. Init must come before resolve, which compares
// the coupler pointers init stored.
#define rdev_err(rdev, fmt, ...) pr_err("%s: " fmt, rdev_get_name(rdev), ##__VA_ARGS__)

static LIST_HEAD(regulator_coupler_list);

// Appending makes this the first coupler coupler_pick tries, as that walk runs backwards. The list
// node is embedded in the caller's struct, which must stay alive while listed.
int regulator_coupler_add(struct regulator_coupler *coupler)
{
	mutex_lock(&regulator_list_mutex);
	list_add_tail(&coupler->list, &regulator_coupler_list);
	mutex_unlock(&regulator_list_mutex);
	return 0;
}

static int default_coupler_attach(struct regulator_coupler *coupler, struct regulator_dev *rdev)
{
	(void)coupler;
	// member_count includes the regulator itself, so 2 means one partner.
	if (rdev->coupling.member_count > 2) {
		rdev_err(rdev, "Voltage balancing for multiple regulator couples is unimplemented\n");
		return -EPERM;
	}
	if (!rdev->constraints->always_on) {
		rdev_err(rdev, "Coupling of a non always-on regulator is unimplemented\n");
		return -ENOTSUPP;
	}
	return 0;
}

struct regulator_coupler default_coupler = {
	.list = LIST_HEAD_INIT(default_coupler.list),
	.attach = default_coupler_attach,
	.detach = nullptr,
	.balance = nullptr,
};

// The newest coupler that accepts the regulator.
static struct regulator_coupler *coupler_pick(struct regulator_dev *rdev)
{
	struct regulator_coupler *coupler;

	list_for_each_entry_reverse(coupler, &regulator_coupler_list, list) {
		int err = coupler->attach(coupler, rdev);
		// A return of 1 passes the regulator to the next older coupler, 0 accepts it, a negative
		// code ends the search, and other positive values end in -EINVAL.
		if (err == 1)
			continue;
		if (err < 0)
			return (struct regulator_coupler *)ERR_PTR(err);
		if (err != 0)
			break;
		// The attach has already succeeded here, so it is undone before the set is refused.
		if (!coupler->balance && rdev->coupling.member_count > 2) {
			if (coupler->detach)
				coupler->detach(coupler, rdev);
			rdev_err(rdev, "Voltage balancing for multiple regulator couples is unimplemented\n");
			return (struct regulator_coupler *)ERR_PTR(-EPERM);
		}
		return coupler;
	}
	return (struct regulator_coupler *)ERR_PTR(-EINVAL);
}

int rdev_coupling_init(struct regulator_dev *rdev)
{
	int n_phandles = of_regulator_coupled_count(rdev);

	if ((unsigned int)n_phandles + 1 > (unsigned int)(0x7fffffff / sizeof(*rdev->coupling.members)))
		return -ENOMEM;
	rdev->coupling.members = (struct regulator_dev **)kcalloc((unsigned int)n_phandles + 1,
								  sizeof(*rdev->coupling.members), GFP_KERNEL);
	if (!rdev->coupling.members)
		return -ENOMEM;
	rdev->coupling.members[0] = rdev;
	rdev->coupling.member_count = n_phandles + 1;
	// Counts slot 0, so a regulator without partners is complete at 1 of 1.
	rdev->coupling.resolved_count++;

	if (n_phandles == 0)
		return 0;
	if (!of_regulator_check_coupling(rdev))
		return -EPERM;

	mutex_lock(&regulator_list_mutex);
	struct regulator_coupler *coupler = coupler_pick(rdev);
	mutex_unlock(&regulator_list_mutex);
	if (IS_ERR(coupler)) {
		rdev_err(rdev, "failed to get coupler: %pe\n", coupler);
		return (int)PTR_ERR(coupler);
	}
	rdev->coupling.coupler = coupler;
	return 0;
}

// Called with the list mutex held.
void rdev_coupling_resolve(struct regulator_dev *rdev)
{
	struct regulator_coupling *c = &rdev->coupling;

	for (int i = 1; i < c->member_count; i++) {
		// Skipping filled slots also ends the mutual recursion: A stores B and recurses, B stores
		// A and recurses, and A then finds nothing left to do.
		if (c->members[i])
			continue;
		// The phandles leave out the regulator itself, so slot 1 is phandle 0. A partner not found
		// now leaves its slot null for a later call.
		struct regulator_dev *other = of_regulator_coupled_at(rdev, i - 1);
		if (!other)
			continue;
		if (other->coupling.coupler != c->coupler) {
			rdev_err(rdev, "coupler mismatch with %s\n", rdev_get_name(other));
			return;
		}
		c->members[i] = other;
		c->resolved_count++;
		// So that the partner finds this one.
		rdev_coupling_resolve(other);
	}
}

// Called with the list mutex held.
void rdev_coupling_remove(struct regulator_dev *rdev)
{
	struct regulator_coupling *c = &rdev->coupling;

	if (!c->members)
		return;
	for (int i = 1; i < c->member_count; i++) {
		struct regulator_dev *other = c->members[i];
		if (!other)
			continue;
		// The partner's array is changed under the partner's own lock. Its resolved_count drops
		// with the slot, so its running-state balancing returns -EPERM until the slot is filled
		// again.
		rdev_lock_nested(other, nullptr);
		for (int j = 1; j < other->coupling.member_count; j++) {
			if (other->coupling.members[j] == rdev) {
				other->coupling.members[j] = nullptr;
				other->coupling.resolved_count--;
				break;
			}
		}
		rdev_unlock(other);
		c->members[i] = nullptr;
		c->resolved_count--;
	}
	// A detach error is logged but does not stop the removal.
	if (c->coupler && c->coupler->detach) {
		int err = c->coupler->detach(c->coupler, rdev);
		if (err)
			rdev_err(rdev, "failed to detach from coupler: %pe\n", ERR_PTR(err));
	}
	kfree(c->members);
	c->members = nullptr;
}

// Where one member of a coupled set (or a lone regulator, count 1) should
// go next: the consumers' range, held within the spread of the partners
// that are on, and at most one step from where it is.
static int rdev_coupled_optimal_voltage(struct regulator_dev *rdev, int *current_uV, int *min_uV, int *max_uV,
					int state, int n_coupled, bool *done)
{
	struct regulator_coupling *c = &rdev->coupling;
	struct regulator_constraints *constraints = rdev->constraints;
	int desired_min_uV = 0, desired_max_uV = INT_MAX, target_uV, possible_uV, ret;

	*current_uV = -1;
	if (n_coupled == 1) {
		desired_min_uV = constraints->min_uV;
		desired_max_uV = constraints->max_uV;
		ret = rdev_consumers_range(rdev, &desired_min_uV, &desired_max_uV, state);
		if (ret < 0)
			return ret;
		possible_uV = desired_min_uV;
		*done = true;
	} else {
		int highest_min_uV = 0;
		// Index 0 is the regulator being placed, so its window is kept; the highest lower limit of
		// the whole set is what the spread is measured from.
		for (int i = 0; i < n_coupled; i++) {
			int lo = 0, hi = INT_MAX;
			ret = rdev_consumers_range(c->members[i], &lo, &hi, state);
			if (ret < 0)
				return ret;
			ret = rdev_check_voltage(c->members[i], &lo, &hi);
			if (ret < 0)
				return ret;
			if (lo > highest_min_uV)
				highest_min_uV = lo;
			if (i == 0) {
				desired_min_uV = lo;
				desired_max_uV = hi;
			}
		}

		int spread = constraints->max_spread ? constraints->max_spread[0] : 0;
		// Its own minimum, raised where a partner's minimum would otherwise be too far away: own
		// 900000, highest 1200000 and spread 200000 give 1000000.
		target_uV = desired_min_uV > highest_min_uV - spread ? desired_min_uV : highest_min_uV - spread;

		int lowest_uV = INT_MAX, highest_uV = 0;
		for (int i = 1; i < n_coupled; i++) {
			if (rdev_hw_is_enabled(c->members[i]) <= 0)
				continue;
			int uV = regulator_get_voltage_rdev(c->members[i]);
			if (uV < 0)
				return uV;
			if (uV < lowest_uV)
				lowest_uV = uV;
			if (uV > highest_uV)
				highest_uV = uV;
		}
		if (!highest_uV) {
			possible_uV = target_uV;
		} else {
			// Held to where the partners are now. With a target of 1000000, a spread of 200000 and
			// one partner at 1300000, the result is 1100000; done stays false, so a later pass can
			// continue.
			possible_uV = target_uV > highest_uV - spread ? target_uV : highest_uV - spread;
			if (possible_uV > lowest_uV + spread)
				possible_uV = lowest_uV + spread;
		}
		if (possible_uV > desired_max_uV)
			return -EINVAL;
		*done = possible_uV == target_uV;
		desired_min_uV = possible_uV;
	}
	target_uV = possible_uV;

	// From 1000000 with a step of 50000, a goal of 1200000 becomes 1050000 and done is cleared.
	if (state == REGULATOR_STATE_RUNNING && constraints->max_step_uV && rdev_hw_is_enabled(rdev) > 0) {
		int step = constraints->max_step_uV;
		if (*current_uV < 0) {
			*current_uV = regulator_get_voltage_rdev(rdev);
			if (*current_uV < 0)
				return *current_uV;
		}
		int diff = desired_min_uV - *current_uV;
		if (diff > step || -diff > step) {
			if (diff > 0)
				desired_min_uV = *current_uV + step < target_uV ? *current_uV + step : target_uV;
			else
				desired_min_uV = *current_uV - step > target_uV ? *current_uV - step : target_uV;
			*done = false;
		}
	}

	// A coupled output that is off is reported as already at its goal, so its delta is zero and
	// the balancing loop passes it over.
	if (n_coupled > 1 && *current_uV == -1) {
		if (rdev_hw_is_enabled(rdev) > 0) {
			*current_uV = regulator_get_voltage_rdev(rdev);
			if (*current_uV < 0)
				return *current_uV;
		} else {
			*current_uV = desired_min_uV;
		}
	}

	*min_uV = desired_min_uV;
	*max_uV = desired_max_uV;
	return 0;
}

// Moves the regulator (and its coupled partners) towards the consumers'
// requests, the member farthest from its optimum first, so that no step
// leaves a partner beyond its spread. Group held.
int rdev_balance_voltage(struct regulator_dev *rdev, int state)
{
	struct regulator_coupling *c = &rdev->coupling;
	// Outside the running state the partners are ignored and the regulator is treated as a lone
	// one.
	int n = state == REGULATOR_STATE_RUNNING ? c->member_count : 1;
	unsigned int done_mask = 0;

	if (c->resolved_count < n) {
		rdev_err(rdev, "Not all coupled regulators registered\n");
		return -EPERM;
	}
	if (c->coupler && c->coupler->balance)
		return c->coupler->balance(c->coupler, rdev, state);
	// done_mask holds one bit per member.
	if (WARN_ON(n > 32))
		return -EINVAL;

	for (;;) {
		struct regulator_dev *best = nullptr;
		int best_delta = 0, best_min_uV = 0, best_max_uV = 0, best_index = 0;
		bool best_done = false;

		for (int i = 0; i < n; i++) {
			int current_uV, min_uV, max_uV;
			bool done = false;

			if (done_mask & (1u << i))
				continue;
			int ret = rdev_coupled_optimal_voltage(c->members[i], &current_uV, &min_uV, &max_uV, state, n,
							       &done);
			if (ret < 0)
				return ret;
			int delta = min_uV > current_uV ? min_uV - current_uV : current_uV - min_uV;
			// Ties go to the later member. A lone regulator whose voltage was not read has
			// current_uV at -1, so a goal of 1200000 gives a delta of 1200001 and the set call is
			// still made.
			if (delta && delta >= best_delta) {
				best = c->members[i];
				best_delta = delta;
				best_min_uV = min_uV;
				best_max_uV = max_uV;
				best_done = done;
				best_index = i;
			}
		}
		if (!best)
			return 0;
		int ret = regulator_set_voltage_rdev(best, best_min_uV, best_max_uV, state);
		if (ret < 0)
			return ret;
		// A member held back by its step or spread stays unmasked and is worked out again after
		// the others have moved.
		if (best_done)
			done_mask |= 1u << best_index;
		// One regulator alone takes one step per request.
		if (n == 1)
			return 0;
	}
}
