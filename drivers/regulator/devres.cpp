// Device-managed forms of the regulator calls: each records what it
// obtained on the device's managed-resource list, so that a failed probe
// or a driver detach gives it back without driver code. The record is
// allocated before the call so that a success can always be recorded.
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// ---- Consumers ----

static void devm_regulator_release(struct device *dev, void *res)
{
	(void)dev;
	// The record's payload is a single pointer, the handle, hence the one dereference.
	regulator_put(*(struct regulator **)res);
}

// The public single-consumer getters differ in the get_type they pass. Failures come back as error
// pointers, so callers must test with IS_ERR and not for null.
static struct regulator *managed_get(struct device *dev, const char *id, enum regulator_get_type get_type)
{
	struct regulator **ptr =
		(struct regulator **)devres_alloc(devm_regulator_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct regulator *)ERR_PTR(-ENOMEM);

	struct regulator *regulator = _regulator_get(dev, id, get_type);
	if (IS_ERR(regulator)) {
		// Frees the record without running its release function, which would otherwise put an
		// error pointer.
		devres_free(ptr);
		return regulator;
	}
	*ptr = regulator;
	// From here the device owns the handle. A driver that wants to give it back early must use
	// devm_regulator_put, because a plain regulator_put would leave the record behind to put it
	// again at detach.
	devres_add(dev, ptr);
	return regulator;
}

struct regulator *devm_regulator_get(struct device *dev, const char *id) { return managed_get(dev, id, NORMAL_GET); }

struct regulator *devm_regulator_get_exclusive(struct device *dev, const char *id)
{
	return managed_get(dev, id, EXCLUSIVE_GET);
}

struct regulator *devm_regulator_get_optional(struct device *dev, const char *id)
{
	return managed_get(dev, id, OPTIONAL_GET);
}

// devres_release calls this on records that carry the regulator release function, until one holds
// the handle passed as data.
static int devm_regulator_match(struct device *dev, void *res, void *data)
{
	(void)dev;
	struct regulator **r = (struct regulator **)res;

	if (!r || !*r) {
		WARN_ON(!r || !*r);
		return 0;
	}
	return *r == data;
}

void devm_regulator_put(struct regulator *regulator)
{
	// Finds the record, unlinks it and runs devm_regulator_release on it, so the handle is put
	// once and not again at detach.
	int rc = devres_release(regulator->dev, devm_regulator_release, devm_regulator_match, regulator);
	// Non-zero means no record matched, as for a handle that did not come from a managed get.
	if (rc != 0)
		WARN_ON(rc);
}

static void regulator_action_disable(void *d) { regulator_disable((struct regulator *)d); }

// The caller receives no handle, so it cannot switch the output itself; the regulator stays
// enabled on its behalf until the device's resources are released.
static int managed_get_enable(struct device *dev, const char *id, enum regulator_get_type get_type)
{
	struct regulator *r = managed_get(dev, id, get_type);
	if (IS_ERR(r))
		return (int)PTR_ERR(r);

	int ret = regulator_enable(r);
	// Recorded after the get, so that newest-first release disables the regulator before putting
	// it. If recording fails, the call runs the action itself, and the put below then drops a
	// handle that is already disabled.
	if (!ret)
		ret = devm_add_action_or_reset(dev, &regulator_action_disable, r);
	if (ret)
		devm_regulator_put(r);
	return ret;
}

int devm_regulator_get_enable(struct device *dev, const char *id) { return managed_get_enable(dev, id, NORMAL_GET); }

int devm_regulator_get_enable_optional(struct device *dev, const char *id)
{
	return managed_get_enable(dev, id, OPTIONAL_GET);
}

// ---- Bulk consumers ----

struct regulator_bulk_devres {
	// Borrowed, not copied: the array must outlive the record. devm_regulator_bulk_get_enable uses
	// the same struct as the argument of its disable action.
	struct regulator_bulk_entry *consumers;
	int num_consumers;
};

static void devm_regulator_bulk_release(struct device *dev, void *res)
{
	(void)dev;
	struct regulator_bulk_devres *devres = (struct regulator_bulk_devres *)res;

	regulator_bulk_free(devres->num_consumers, devres->consumers);
}

static int managed_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers,
			    enum regulator_get_type get_type)
{
	struct regulator_bulk_devres *devres = (struct regulator_bulk_devres *)devres_alloc(
		devm_regulator_bulk_release, sizeof(*devres), GFP_KERNEL);
	if (!devres)
		return -ENOMEM;

	int ret = regulator_bulk_get_typed(dev, num_consumers, consumers, get_type);
	if (ret) {
		devres_free(devres);
		return ret;
	}
	// Both fields are set before devres_add, as the release function may read them from then on.
	devres->consumers = consumers;
	devres->num_consumers = num_consumers;
	devres_add(dev, devres);
	return 0;
}

int devm_regulator_bulk_get(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers)
{
	return managed_bulk_get(dev, num_consumers, consumers, NORMAL_GET);
}

int devm_regulator_bulk_get_exclusive(struct device *dev, int num_consumers, struct regulator_bulk_entry *consumers)
{
	return managed_bulk_get(dev, num_consumers, consumers, EXCLUSIVE_GET);
}

int devm_regulator_bulk_get_const(struct device *dev, int num_consumers,
				  const struct regulator_bulk_entry *in_consumers,
				  struct regulator_bulk_entry **out_consumers)
{
	// A negative count would become a huge size in the cast to size_t below.
	if (num_consumers < 0)
		return -EINVAL;
	*out_consumers = (struct regulator_bulk_entry *)devm_kmemdup(
		dev, in_consumers, (size_t)num_consumers * sizeof(*in_consumers), GFP_KERNEL);
	if (!*out_consumers)
		return -ENOMEM;
	// The copy receives the handles, so the driver's table can stay constant. It is also older
	// than the bulk record, so newest-first release puts the handles while the array still exists.
	return devm_regulator_bulk_get(dev, num_consumers, *out_consumers);
}

static int devm_regulator_bulk_match(struct device *dev, void *res, void *data)
{
	(void)dev;
	struct regulator_bulk_devres *match = (struct regulator_bulk_devres *)res;

	// The array's address identifies the record.
	return match->consumers == (struct regulator_bulk_entry *)data;
}

void devm_regulator_bulk_put(struct regulator_bulk_entry *consumers)
{
	// The device is taken from the first handle, so the array needs at least one filled entry. The
	// set is given back as a whole.
	struct regulator *regulator = consumers[0].consumer;

	int rc = devres_release(regulator->dev, devm_regulator_bulk_release, devm_regulator_bulk_match, consumers);
	if (rc != 0)
		WARN_ON(rc);
}

static void devm_regulator_bulk_disable(void *res)
{
	struct regulator_bulk_devres *devres = (struct regulator_bulk_devres *)res;

	for (int i = 0; i < devres->num_consumers; i++)
		regulator_disable(devres->consumers[i].consumer);
}

// Builds the entry array from names alone, gets the supplies, enables them in order and leaves a
// disable action on the device.
int devm_regulator_bulk_get_enable(struct device *dev, int num_consumers, const char *const *id)
{
	// A plain managed allocation with no regulator release of its own. Being older than the
	// disable action that receives it, it is freed after that action has run.
	struct regulator_bulk_devres *devres = (struct regulator_bulk_devres *)devm_kmalloc(
		dev, sizeof(*devres), GFP_KERNEL);
	if (!devres)
		return -ENOMEM;
	if (num_consumers < 0 || (unsigned int)num_consumers > 0x0fffffffu)
		return -ENOMEM;
	devres->consumers = (struct regulator_bulk_entry *)devm_kcalloc(dev, (size_t)num_consumers,
									 sizeof(*devres->consumers), GFP_KERNEL);
	if (!devres->consumers)
		return -ENOMEM;
	devres->num_consumers = num_consumers;

	// The entries come zeroed, so the names must be filled in before the bulk get, which is given
	// nothing else to look supplies up by.
	regulator_bulk_set_supply_names(devres->consumers, id, (unsigned int)num_consumers);
	int ret = devm_regulator_bulk_get(dev, num_consumers, devres->consumers);
	if (ret)
		return ret;

	// Declared outside the loop because the unwind needs it: if enabling index 2 fails, entries 1
	// and 0 are disabled.
	int i;
	for (i = 0; i < num_consumers; i++) {
		ret = regulator_enable(devres->consumers[i].consumer);
		if (ret)
			goto unwind;
	}
	// Not the form that runs the action on failure: a failure here falls into the unwind with i
	// equal to num_consumers, which disables each entry once. The other form would disable them
	// twice.
	ret = devm_add_action(dev, devm_regulator_bulk_disable, devres);
	if (!ret)
		return 0;

unwind:
	while (--i >= 0)
		regulator_disable(devres->consumers[i].consumer);
	// Handles are put after the disables; the array and devres stay behind as managed memory of
	// the device.
	devm_regulator_bulk_put(devres->consumers);
	return ret;
}

// ---- Providers ----

static void devm_rdev_release(struct device *dev, void *res)
{
	(void)dev;
	regulator_unregister(*(struct regulator_dev **)res);
}

struct regulator_dev *devm_regulator_register(struct device *dev, const struct regulator_desc *regulator_desc,
					      const struct regulator_config *config)
{
	struct regulator_dev **ptr =
		(struct regulator_dev **)devres_alloc(devm_rdev_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct regulator_dev *)ERR_PTR(-ENOMEM);

	struct regulator_dev *rdev = regulator_register(dev, regulator_desc, config);
	if (IS_ERR(rdev)) {
		devres_free(ptr);
		return rdev;
	}
	*ptr = rdev;
	// Newest-first release unregisters the regulator before anything the driver obtained on this
	// device earlier, such as memory its operations use.
	devres_add(dev, ptr);
	return rdev;
}

// ---- Supply aliases ----

struct regulator_supply_alias_match {
	struct device *dev;
	// The pointer is kept, not the string, so the string must live as long as the record.
	const char *id;
};

static int devm_regulator_match_supply_alias(struct device *dev, void *res, void *data)
{
	(void)dev;
	struct regulator_supply_alias_match *match = (struct regulator_supply_alias_match *)res;
	struct regulator_supply_alias_match *target = (struct regulator_supply_alias_match *)data;

	// Ids are compared by content, so an equal string at another address finds the record.
	return match->dev == target->dev && strcmp(match->id, target->id) == 0;
}

static void devm_regulator_destroy_supply_alias(struct device *dev, void *res)
{
	(void)dev;
	struct regulator_supply_alias_match *match = (struct regulator_supply_alias_match *)res;

	regulator_unregister_supply_alias(match->dev, match->id);
}

int devm_regulator_register_supply_alias(struct device *dev, const char *id, struct device *alias_dev,
					 const char *alias_id)
{
	struct regulator_supply_alias_match *match = (struct regulator_supply_alias_match *)devres_alloc(
		devm_regulator_destroy_supply_alias, sizeof(*match), GFP_KERNEL);
	if (!match)
		return -ENOMEM;

	// The device and id are enough to undo the registration, so the alias target is not stored.
	match->dev = dev;
	match->id = id;
	int ret = regulator_register_supply_alias(dev, id, alias_dev, alias_id);
	if (ret < 0) {
		devres_free(match);
		return ret;
	}
	devres_add(dev, match);
	return 0;
}

static void devm_regulator_unregister_supply_alias(struct device *dev, const char *id)
{
	// A key on the stack is enough, as it is read during the devres_release call. That call also
	// runs the destroy function, so the alias goes along with its record.
	struct regulator_supply_alias_match match = {dev, id};

	int rc = devres_release(dev, devm_regulator_destroy_supply_alias, devm_regulator_match_supply_alias, &match);
	if (rc != 0)
		WARN_ON(rc);
}

int devm_regulator_bulk_register_supply_alias(struct device *dev, const char *const *id,
					      struct device *alias_dev, const char *const *alias_id, int num_id)
{
	int i, ret;

	for (i = 0; i < num_id; ++i) {
		ret = devm_regulator_register_supply_alias(dev, id[i], alias_dev, alias_id[i]);
		if (ret < 0)
			goto err;
	}
	return 0;

err:
	// i still names the entry that failed. The decrement below then skips it: a failure at index 3
	// unregisters 2, 1 and 0.
	dev_err(dev, "Failed to create supply alias %s,%s -> %s,%s\n", id[i], dev_name(dev), alias_id[i],
		dev_name(alias_dev));
	while (--i >= 0)
		devm_regulator_unregister_supply_alias(dev, id[i]);
	return ret;
}

// ---- Notifiers ----

struct regulator_notifier_match {
	struct regulator *regulator;
	struct notifier_block *nb;
};

static int devm_regulator_match_notifier(struct device *dev, void *res, void *data)
{
	(void)dev;
	struct regulator_notifier_match *match = (struct regulator_notifier_match *)res;
	struct regulator_notifier_match *target = (struct regulator_notifier_match *)data;

	// Both parts must agree; matching on the regulator alone could drop the record of another
	// block registered on it.
	return match->regulator == target->regulator && match->nb == target->nb;
}

static void devm_regulator_destroy_notifier(struct device *dev, void *res)
{
	(void)dev;
	struct regulator_notifier_match *match = (struct regulator_notifier_match *)res;

	regulator_unregister_notifier(match->regulator, match->nb);
}

int devm_regulator_register_notifier(struct regulator *regulator, struct notifier_block *nb)
{
	struct regulator_notifier_match *match = (struct regulator_notifier_match *)devres_alloc(
		devm_regulator_destroy_notifier, sizeof(*match), GFP_KERNEL);
	if (!match)
		return -ENOMEM;

	match->regulator = regulator;
	match->nb = nb;
	int ret = regulator_register_notifier(regulator, nb);
	if (ret < 0) {
		devres_free(match);
		return ret;
	}
	// Hangs on the consumer's own device, where devm_regulator_unregister_notifier looks for it.
	// After a managed get this record is the newer one, so the notifier goes before the handle.
	devres_add(regulator->dev, match);
	return 0;
}

void devm_regulator_unregister_notifier(struct regulator *regulator, struct notifier_block *nb)
{
	struct regulator_notifier_match match = {regulator, nb};

	int rc = devres_release(regulator->dev, devm_regulator_destroy_notifier, devm_regulator_match_notifier,
				&match);
	if (rc != 0)
		WARN_ON(rc);
}

// ---- The error-interrupt helper ----

static void regulator_irq_helper_drop(void *res) { regulator_irq_helper_cancel(&res); }

void *devm_regulator_irq_helper(struct device *dev, const struct regulator_irq_params *d, int irq, int irq_flags,
				int common_errs, int *per_rdev_errs, struct regulator_dev **rdev, int rdev_amount)
{
	// Started before anything is recorded, unlike the other calls here, because the recorded
	// action needs the handle this returns.
	void *ptr = regulator_irq_helper(dev, d, irq, irq_flags, common_errs, per_rdev_errs, rdev, rdev_amount);
	if (IS_ERR(ptr))
		return ptr;

	// If recording fails, the action has already run and cancelled the helper, so the error can be
	// returned without further cleanup.
	int ret = devm_add_action_or_reset(dev, regulator_irq_helper_drop, ptr);
	if (ret)
		return ERR_PTR(ret);
	return ptr;
}
