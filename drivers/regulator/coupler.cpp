// Coupled regulators: the set whose voltages must move together, the
// couplers that accept such sets, and the balancing entry point.
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#define rdev_err(rdev, fmt, ...) pr_err("%s: " fmt, rdev_get_name(rdev), ##__VA_ARGS__)

static LIST_HEAD(regulator_coupler_list);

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
		if (err == 1)
			continue;
		if (err < 0)
			return (struct regulator_coupler *)ERR_PTR(err);
		if (err != 0)
			break;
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
	int n_phandles = of_regulator_coupling_count(rdev);

	if ((unsigned int)n_phandles + 1 > (unsigned int)(0x7fffffff / sizeof(*rdev->coupling.members)))
		return -ENOMEM;
	rdev->coupling.members = (struct regulator_dev **)kcalloc((unsigned int)n_phandles + 1,
								  sizeof(*rdev->coupling.members), GFP_KERNEL);
	if (!rdev->coupling.members)
		return -ENOMEM;
	rdev->coupling.members[0] = rdev;
	rdev->coupling.member_count = n_phandles + 1;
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
		if (c->members[i])
			continue;
		struct regulator_dev *other = of_regulator_coupled_partner(rdev, i - 1);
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
	if (c->coupler && c->coupler->detach) {
		int err = c->coupler->detach(c->coupler, rdev);
		if (err)
			rdev_err(rdev, "failed to detach from coupler: %pe\n", ERR_PTR(err));
	}
	kfree(c->members);
	c->members = nullptr;
}

int rdev_balance_voltage(struct regulator_dev *rdev, int state)
{
	struct regulator_coupling *c = &rdev->coupling;
	int n = state == REGULATOR_STATE_RUNNING ? c->member_count : 1;

	if (c->resolved_count < n) {
		rdev_err(rdev, "Not all coupled regulators registered\n");
		return -EPERM;
	}
	if (c->coupler && c->coupler->balance)
		return c->coupler->balance(c->coupler, rdev, state);
	// The generic balancer comes with voltage requests; until then a
	// coupled set cannot be moved safely.
	return n > 1 ? -EOPNOTSUPP : 0;
}
