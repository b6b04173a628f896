// Device-tree routines of the regulator framework: the node and machine
// data of a regulator, the regulator registered for a node, and the
// coupling phandles of a regulator's node.
#include "core.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>

// Regulator nodes are not parsed into machine data yet: drivers hand their
// init data and node in through the config.
const struct regulator_init_data *of_regulator_find_init_data(struct device *dev, const struct regulator_desc *desc,
							     struct regulator_config *config,
							     struct device_node **node)
{
	(void)dev;
	(void)desc;
	(void)config;
	*node = nullptr;
	return nullptr;
}

static int rdev_of_node_match(struct device *dev, const void *data) { return dev->of_node == data; }

struct regulator_dev *of_regulator_lookup_by_node(struct device_node *np)
{
	struct device *dev = class_find_device(&regulator_class, nullptr, np, rdev_of_node_match);

	return dev ? dev_to_rdev(dev) : nullptr;
}

int of_regulator_coupling_count(struct regulator_dev *rdev)
{
	struct device_node *np = rdev->dev.of_node;

	if (!np || !of_find_property(np, "regulator-coupled-with", nullptr))
		return 0;
	int n = of_count_phandle_with_args(np, "regulator-coupled-with", nullptr);
	return n > 0 ? n : 0;
}

// One spread value per coupled regulator, and every partner names this one back.
bool of_regulator_check_coupling(struct regulator_dev *rdev)
{
	struct device_node *np = rdev->dev.of_node;
	int n_phandles = of_regulator_coupling_count(rdev);
	int n_spread = of_property_count_u32_elems(np, "regulator-coupled-max-spread");

	if (n_spread <= 0) {
		pr_err("%s: max_spread value invalid\n", rdev_get_name(rdev));
		return false;
	}
	if (n_spread != n_phandles) {
		pr_err("%s: number of coupled reg phandles mismatch\n", rdev_get_name(rdev));
		return false;
	}
	for (int i = 0; i < n_phandles; i++) {
		struct of_phandle_args args;
		bool linked = false;

		if (__of_parse_phandle_with_args(np, "regulator-coupled-with", nullptr, 0, i, &args))
			return false;
		struct device_node *partner = args.np;
		if (of_count_phandle_with_args(partner, "regulator-coupled-with", nullptr) != n_phandles) {
			pr_err("%s: number of coupled reg phandles mismatch\n", rdev_get_name(rdev));
			return false;
		}
		if (of_property_count_u32_elems(partner, "regulator-coupled-max-spread") != n_spread) {
			pr_err("%s: coupled regulators max_spread mismatch\n", rdev_get_name(rdev));
			return false;
		}
		for (int j = 0; j < n_phandles && !linked; j++) {
			struct of_phandle_args back;
			if (!__of_parse_phandle_with_args(partner, "regulator-coupled-with", nullptr, 0, j, &back))
				linked = back.np == np;
		}
		if (!linked) {
			pr_err("%s: missing 2-way linking for coupled regulators\n", rdev_get_name(rdev));
			return false;
		}
	}
	return true;
}

struct regulator_dev *of_regulator_coupled_partner(struct regulator_dev *rdev, int index)
{
	struct of_phandle_args args;

	if (!rdev->dev.of_node ||
	    __of_parse_phandle_with_args(rdev->dev.of_node, "regulator-coupled-with", nullptr, 0, index, &args))
		return nullptr;
	struct regulator_dev *partner = of_regulator_lookup_by_node(args.np);
	// The coupling record does not hold a reference: unregistration unlinks it.
	if (partner)
		put_device(&partner->dev);
	return partner;
}
