// Regulators described in the device tree: a node's regulator properties
// as machine data, the node that belongs to a regulator descriptor, a
// driver's name table matched against child nodes, a node's supplies as
// consumers, and the coupling phandles of a regulator's node.
//
// A property that cannot be used is reported and left unset; the rest of
// the node is still read. Only running out of memory fails a node.
#include "core.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/regulator/of_regulator.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// For messages about a registered regulator, which has a name of its own. The parsing code runs
// without a regulator device and prints the node's name instead.
#define of_rdev_err(rdev, fmt, ...) pr_err("%s: " fmt, rdev_get_name(rdev), ##__VA_ARGS__)

// The suspend-state children, from REGULATOR_STATE_STANDBY on.
static const char *const regulator_state_nodes[] = {"regulator-state-standby", "regulator-state-mem",
						    "regulator-state-disk"};

// 0 in the tree turns a detection off, 1 turns it on at the chip's own limit.
static int of_limit_value(u32 val)
{
	if (val == 0)
		return REGULATOR_NOTIF_LIMIT_DISABLE;
	// A threshold of exactly one unit therefore cannot be requested; values from 2 up are passed
	// on as the limit itself.
	if (val == 1)
		return REGULATOR_NOTIF_LIMIT_ENABLE;
	return (int)val;
}

// The format takes the severity: "regulator-oc-%s-microamp" with "warn" reads
// "regulator-oc-warn-microamp". A missing property changes neither output, and set is never
// cleared, so several calls can share one flag.
static void fill_limit(struct device_node *np, const char *fmt, const char *severity, int *limit, bool *set)
{
	char prop[255];
	u32 val;

	snprintf(prop, sizeof(prop), fmt, severity);
	if (!of_property_read_u32(np, prop, &val)) {
		*limit = of_limit_value(val);
		*set = true;
	}
}

// The tables formats, groups and found share one index: 0 is over-current, 1 over-voltage, 2
// temperature and 3 under-voltage, so a change of order must be made in all of them and in the
// assignments below. A flag means that at least one severity was given, even with the value 0,
// which carries an explicit request to disable.
static bool of_get_regulator_prot_limits(struct device_node *np, struct regulator_constraints *c)
{
	static const char *const severities[] = {"protection", "error", "warn"};
	static const char *const formats[] = {"regulator-oc-%s-microamp", "regulator-ov-%s-microvolt",
					      "regulator-temp-%s-kelvin", "regulator-uv-%s-microvolt"};
	struct regulator_notify_limit *groups[] = {&c->over_curr_limits, &c->over_voltage_limits, &c->temp_limits,
						   &c->under_voltage_limits};
	bool found[4] = {};

	for (int g = 0; g < 4; g++) {
		fill_limit(np, formats[g], severities[0], &groups[g]->prot_limit, &found[g]);
		fill_limit(np, formats[g], severities[1], &groups[g]->err_limit, &found[g]);
		fill_limit(np, formats[g], severities[2], &groups[g]->warn_limit, &found[g]);
	}
	c->detect_over_current = found[0];
	c->detect_over_voltage = found[1];
	c->detect_over_temp = found[2];
	c->detect_under_voltage = found[3];
	return found[0] || found[1] || found[2] || found[3];
}

// A mode number of the tree in the driver's terms, or INVALID when it has none.
static unsigned int of_map_mode(struct device_node *np, const struct regulator_desc *desc, u32 pval)
{
	// Mode numbers in the tree have a meaning only to the driver, so without its callback there is
	// no usable default and the caller leaves its field unset.
	if (!desc || !desc->of_map_mode) {
		pr_warn("%pOFn: mapping for mode %d not defined\n", np, (int)pval);
		return REGULATOR_MODE_INVALID;
	}
	unsigned int mode = desc->of_map_mode(pval);
	if (mode == REGULATOR_MODE_INVALID)
		pr_err("%pOFn: invalid mode %u\n", np, pval);
	return mode;
}

// Collects the modes as a bit mask. An element the driver rejects is reported and skipped, so of
// three elements with a bad second one, the first and third still count. A failed read ends the
// loop but keeps what was gathered.
static void of_read_allowed_modes(struct device_node *np, struct regulator_constraints *c,
				  const struct regulator_desc *desc)
{
	int len = of_property_count_u32_elems(np, "regulator-allowed-modes");

	if (len <= 0)
		return;
	// Checked once before the loop, so a missing callback gives one warning and not one per
	// element.
	if (!desc || !desc->of_map_mode) {
		pr_warn("%pOFn: mode mapping not defined\n", np);
		return;
	}
	for (int i = 0; i < len; i++) {
		u32 pval;
		int ret = of_property_read_u32_index(np, "regulator-allowed-modes", (u32)i, &pval);
		if (ret) {
			pr_err("%pOFn: couldn't read allowed modes index %d, ret=%d\n", np, i, ret);
			break;
		}
		unsigned int mode = desc->of_map_mode(pval);
		if (mode == REGULATOR_MODE_INVALID)
			pr_err("%pOFn: invalid regulator-allowed-modes element %u\n", np, pval);
		else
			c->allowed_modes |= mode;
	}
	// Changing modes is permitted only if at least one element was mapped; a list of nothing but
	// invalid modes grants nothing.
	if (c->allowed_modes)
		c->allowed_changes |= REGULATOR_CHANGE_MODE;
}

// Writes only what the node states, except for uV, which always gets a value. Fields without a
// property keep what the zeroed constraints held.
static void of_read_suspend_state(struct device_node *suspend_np, struct regulator_suspend_state *s,
				  const struct regulator_desc *desc)
{
	u32 pval;

	if (!of_property_read_u32(suspend_np, "regulator-mode", &pval)) {
		unsigned int mode = of_map_mode(suspend_np, desc, pval);
		if (mode != REGULATOR_MODE_INVALID)
			s->mode = mode;
	}
	// If both properties are present, staying on wins.
	if (of_property_read_bool(suspend_np, "regulator-on-in-suspend"))
		s->enabled = REGULATOR_SUSPEND_ENABLE;
	else if (of_property_read_bool(suspend_np, "regulator-off-in-suspend"))
		s->enabled = REGULATOR_SUSPEND_DISABLE;
	if (!of_property_read_u32(suspend_np, "regulator-suspend-min-microvolt", &pval))
		s->min_uV = (int)pval;
	if (!of_property_read_u32(suspend_np, "regulator-suspend-max-microvolt", &pval))
		s->max_uV = (int)pval;
	// Has to follow the read of the minimum, which serves as the default: with a minimum of 900000
	// and no exact voltage, uV becomes 900000.
	if (!of_property_read_u32(suspend_np, "regulator-suspend-microvolt", &pval))
		s->uV = (int)pval;
	else
		s->uV = s->min_uV;
	if (of_property_read_bool(suspend_np, "regulator-changeable-in-suspend"))
		s->changeable = true;
}

// Fills constraints that start out zeroed, so a missing property reads as 0 or false. The later
// steps compare fields set by earlier ones, so the order of the reads matters. The only failure
// returned is -ENOMEM.
static int of_read_regulator_constraints(struct device *dev, struct device_node *np,
					 struct regulator_init_data **init_data, const struct regulator_desc *desc)
{
	struct regulator_constraints *c = &(*init_data)->constraints;
	u32 pval;

	// A node without couplings gives a negative count here, which is treated as none. The number
	// later sizes the array of spreads.
	int n_phandles = of_count_phandle_with_args(np, "regulator-coupled-with", nullptr);
	if (n_phandles < 0)
		n_phandles = 0;

	of_property_read_string(np, "regulator-name", &c->name);

	if (!of_property_read_u32(np, "regulator-min-microvolt", &pval))
		c->min_uV = (int)pval;
	if (!of_property_read_u32(np, "regulator-max-microvolt", &pval))
		c->max_uV = (int)pval;
	// A range of 1000000 to 1200000 may be changed by consumers; equal limits, or none at all, may
	// not.
	if (c->min_uV != c->max_uV)
		c->allowed_changes |= REGULATOR_CHANGE_VOLTAGE;
	// Needs both limits. A fixed 1800000 to 1800000 is applied although it cannot be changed,
	// while a lone maximum permits changes but applies nothing.
	if (c->min_uV && c->max_uV)
		c->apply_uV = 1;

	if (!of_property_read_u32(np, "regulator-microvolt-offset", &pval))
		c->offset_uV = (int)pval;
	if (!of_property_read_u32(np, "regulator-min-microamp", &pval))
		c->min_uA = (int)pval;
	if (!of_property_read_u32(np, "regulator-max-microamp", &pval))
		c->max_uA = (int)pval;
	if (!of_property_read_u32(np, "regulator-input-current-limit-microamp", &pval))
		c->input_limit_uA = (int)pval;
	// The same rule as for voltage: unequal limits, including a maximum without a minimum, permit
	// changes of current.
	if (c->min_uA != c->max_uA)
		c->allowed_changes |= REGULATOR_CHANGE_CURRENT;

	c->boot_on = of_property_read_bool(np, "regulator-boot-on");
	c->always_on = of_property_read_bool(np, "regulator-always-on");
	// Consumers may switch the regulator on and off only if it is not marked always-on.
	if (!c->always_on)
		c->allowed_changes |= REGULATOR_CHANGE_STATUS;
	c->pull_down = of_property_read_bool(np, "regulator-pull-down");
	if (of_property_read_bool(np, "regulator-allow-bypass"))
		c->allowed_changes |= REGULATOR_CHANGE_BYPASS;
	if (of_property_read_bool(np, "regulator-allow-set-load"))
		c->allowed_changes |= REGULATOR_CHANGE_DRMS;

	// A delay of 0 is not the same as a missing property: it explicitly turns ramping off, while a
	// missing one leaves both fields zero.
	if (!of_property_read_u32(np, "regulator-ramp-delay", &pval)) {
		if (pval)
			c->ramp_delay = pval;
		else
			c->ramp_disable = 1;
	}

	if (!of_property_read_u32(np, "regulator-settling-time-us", &pval))
		c->settle_time_us = pval;
	if (!of_property_read_u32(np, "regulator-settling-time-up-us", &pval))
		c->settle_up_us = pval;
	// The general settling time wins over a directional one. With 100 for both directions and 50
	// for up, the 50 is dropped with a warning. A general time of 0 conflicts with nothing.
	if (c->settle_up_us && c->settle_time_us) {
		pr_warn("%pOFn: ambiguous configuration for settling time, ignoring 'regulator-settling-time-up-us'\n",
			np);
		c->settle_up_us = 0;
	}
	if (!of_property_read_u32(np, "regulator-settling-time-down-us", &pval))
		c->settle_down_us = pval;
	// The up and down times are checked separately, so giving both without a general time keeps
	// both.
	if (c->settle_down_us && c->settle_time_us) {
		pr_warn("%pOFn: ambiguous configuration for settling time, ignoring 'regulator-settling-time-down-us'\n",
			np);
		c->settle_down_us = 0;
	}

	if (!of_property_read_u32(np, "regulator-enable-ramp-delay", &pval))
		c->enable_ramp_delay = pval;
	c->soft_start = of_property_read_bool(np, "regulator-soft-start");
	// Three outcomes: a non-zero value enables discharge, 0 disables it, and a missing property
	// leaves the field as it was.
	if (!of_property_read_u32(np, "regulator-active-discharge", &pval))
		c->active_discharge = pval ? REGULATOR_ACTIVE_DISCHARGE_ENABLE : REGULATOR_ACTIVE_DISCHARGE_DISABLE;

	if (!of_property_read_u32(np, "regulator-initial-mode", &pval)) {
		unsigned int mode = of_map_mode(np, desc, pval);
		if (mode != REGULATOR_MODE_INVALID)
			c->initial_mode = mode;
	}
	of_read_allowed_modes(np, c, desc);

	if (!of_property_read_u32(np, "regulator-system-load", &pval))
		c->base_load_uA = (int)pval;

	if (n_phandles) {
		// One spread per coupling phandle, in the same order, which is what
		// of_regulator_check_coupling relies on when it reads spread i for phandle i.
		c->max_spread = (int *)devm_kcalloc(dev, (size_t)n_phandles, sizeof(*c->max_spread), GFP_KERNEL);
		if (!c->max_spread)
			return -ENOMEM;
		// Unreadable spreads stay 0, which the coupling check refuses.
		of_property_read_u32_array(np, "regulator-coupled-max-spread", (u32 *)c->max_spread,
					   (size_t)n_phandles);
	}

	if (!of_property_read_u32(np, "regulator-max-step-microvolt", &pval))
		c->max_step_uV = (int)pval;
	c->over_current_protection = of_property_read_bool(np, "regulator-over-current-protection");

	of_get_regulator_prot_limits(np, c);

	// The name table is indexed from the standby state, so its order must follow the order of the
	// state constants, as must the choice of the structure here.
	for (int i = REGULATOR_STATE_STANDBY; i < REGULATOR_STATES; i++) {
		struct regulator_suspend_state *s = i == REGULATOR_STATE_STANDBY ? &c->suspend_standby
						    : i == REGULATOR_STATE_MEM   ? &c->suspend_mem
										 : &c->suspend_disk;
		struct device_node *suspend_np = of_get_child_by_name(np, regulator_state_nodes[i - REGULATOR_STATE_STANDBY]);
		if (!suspend_np)
			continue;
		// The mere presence of the memory-suspend child selects this initial state, even if the
		// child is empty.
		if (i == REGULATOR_STATE_MEM)
			c->initial_suspend_state = REGULATOR_STATE_MEM;
		of_read_suspend_state(suspend_np, s, desc);
		// Drops the reference taken by the lookup. Only plain values were copied out of the child.
		of_node_put(suspend_np);
	}
	return 0;
}

// The result and its arrays belong to dev and go away with it. Null stands both for a missing node
// and for a failure, so a caller that must tell them apart checks the node first.
struct regulator_init_data *of_get_regulator_init_data(struct device *dev, struct device_node *node,
						       const struct regulator_desc *desc)
{
	if (!node)
		return nullptr;
	struct regulator_init_data *init_data =
		(struct regulator_init_data *)devm_kzalloc(dev, sizeof(*init_data), GFP_KERNEL);
	if (!init_data)
		return nullptr;
	if (of_read_regulator_constraints(dev, node, &init_data, desc))
		return nullptr;
	return init_data;
}

// The name a child is matched by: its "regulator-compatible", else its own name.
static const char *of_regulator_child_name(struct device_node *child, bool full_name)
{
	const char *name;

	if (!of_property_read_string(child, "regulator-compatible", &name))
		return name;
	// The full name includes the unit address, as in "buck@1", where the plain name is "buck".
	return full_name ? child->full_name : child->name;
}

// Finds the node for one descriptor. The result carries a reference, which the caller must drop or
// pass on. Null means that the descriptor has no match name, the device has no node, or nothing
// matched.
static struct device_node *regulator_of_get_init_node(struct device *dev, const struct regulator_desc *desc)
{
	struct device_node *search, *child;

	if (!dev || !dev->of_node || !desc->dt_match_name)
		return nullptr;
	// With a container name, only the children of that container are considered. Without one, the
	// device's own node is tried first, then its children.
	if (desc->dt_container_name) {
		search = of_get_child_by_name(dev->of_node, desc->dt_container_name);
		if (!search)
			return nullptr;
	} else {
		if (of_node_name_eq(dev->of_node, desc->dt_match_name))
			return of_node_get(dev->of_node);
		search = of_node_get(dev->of_node);
	}

	for_each_available_child_of_node(search, child) {
		const char *name = of_regulator_child_name(child, desc->dt_match_full_name);
		if (name && strcmp(desc->dt_match_name, name) == 0) {
			of_node_put(search);
			return of_node_get(child);
		}
	}
	of_node_put(search);
	return nullptr;
}

// The node is looked up under config->dev, while memory and messages belong to dev. The caller
// must expect three results: data, null, or an error pointer for a deferred probe. The output node
// is written only on success and then carries the reference from the lookup.
struct regulator_init_data *of_regulator_init_data_for_desc(struct device *dev, const struct regulator_desc *desc,
							    struct regulator_config *config,
							    struct device_node **node)
{
	struct device_node *child = regulator_of_get_init_node(config->dev, desc);

	if (!child)
		return nullptr;
	struct regulator_init_data *init_data = of_get_regulator_init_data(dev, child, desc);
	if (!init_data) {
		dev_err(dev, "failed to parse DT for regulator %pOFn\n", child);
		goto error;
	}
	// The driver's callback runs after the common properties have been parsed.
	if (desc->of_parse_cb) {
		int ret = desc->of_parse_cb(child, desc, config);
		if (ret) {
			// Deferral is passed on without an error message, since the probe can be tried again
			// later. Other callback errors are logged and become null.
			if (ret == -EPROBE_DEFER) {
				of_node_put(child);
				return (struct regulator_init_data *)ERR_PTR(-EPROBE_DEFER);
			}
			dev_err(dev, "driver callback failed to parse DT for regulator %pOFn\n", child);
			goto error;
		}
	}
	*node = child;
	return init_data;

error:
	of_node_put(child);
	return nullptr;
}

struct of_regulator_matches_devres {
	struct of_regulator_match_entry *matches;
	unsigned int num_matches;
};

// Tree nodes live for the whole run: there are no node references to drop.
static void devm_of_regulator_put_matches(struct device *dev, void *res)
{
	(void)dev;
	(void)res;
}

// Returns how many entries found a child, which may be fewer than num_matches; entries without a
// child keep null pointers. The caller's table is recorded by pointer, not copied.
int of_regulator_match(struct device *dev, struct device_node *node, struct of_regulator_match_entry *matches,
		       unsigned int num_matches)
{
	unsigned int count = 0;
	struct device_node *child;

	if (!dev || !node)
		return -EINVAL;

	struct of_regulator_matches_devres *devm_matches = (struct of_regulator_matches_devres *)devres_alloc(
		devm_of_regulator_put_matches, sizeof(*devm_matches), GFP_KERNEL);
	if (!devm_matches)
		return -ENOMEM;
	devm_matches->matches = matches;
	devm_matches->num_matches = num_matches;
	devres_add(dev, devm_matches);

	// Needed before the scan, because a non-null of_node marks an entry as taken.
	for (unsigned int i = 0; i < num_matches; i++) {
		matches[i].init_data = nullptr;
		matches[i].of_node = nullptr;
	}

	for_each_available_child_of_node(node, child) {
		const char *name = of_regulator_child_name(child, false);
		for (unsigned int i = 0; i < num_matches; i++) {
			struct of_regulator_match_entry *match = &matches[i];
			// The first child with a name wins, and a later duplicate leaves the entry alone. If
			// the table holds the same name twice, the second child goes to the second entry.
			if (match->of_node || !name || strcmp(match->name, name) != 0)
				continue;
			match->init_data = of_get_regulator_init_data(dev, child, match->desc);
			if (!match->init_data) {
				dev_err(dev, "failed to parse DT for regulator %pOFn\n", child);
				// All or nothing: one child that fails to parse also clears the entries matched
				// before it, so the caller never sees a half-filled table.
				for (unsigned int j = 0; j < num_matches; j++) {
					matches[j].init_data = nullptr;
					matches[j].of_node = nullptr;
				}
				return -EINVAL;
			}
			match->of_node = of_node_get(child);
			count++;
			// Leaves only the inner loop: a child fills at most one entry, and the scan goes on
			// with the next child.
			break;
		}
	}
	return (int)count;
}

// ---- A node's supplies ----

// "<name>-supply" with a name of at least one character.
static bool is_supply_name(const char *name)
{
	size_t len = strlen(name);

	// The suffix has 7 characters, so 8 is the shortest accepted length and a bare "-supply" is
	// refused. The length test comes first and keeps the pointer from moving before the start of
	// the string.
	return len >= 8 && strcmp(name + len - 7, "-supply") == 0;
}

// Works in two passes over the properties, first to count and check, then to get the regulators.
// Both use the same filter, so the second pass fills exactly the counted entries. A node without
// supplies gives 0 and a null array.
int of_regulator_bulk_get_all(struct device *dev, struct device_node *np, struct regulator_bulk_entry **consumers)
{
	struct property *prop;
	char name[64];
	int num_consumers = 0, i = 0, ret;

	*consumers = nullptr;
	for_each_property_of_node(np, prop) {
		if (!is_supply_name(prop->name))
			continue;
		// The supply's name must fit the buffer it is cut into.
		if (strlen(prop->name) - 7 >= sizeof(name)) {
			// Names are checked while counting, before any regulator has been taken. The longest
			// that fits is 63 characters plus the terminator.
			dev_err(dev, "%pOFn: supply name of %s too long\n", np, prop->name);
			return -EINVAL;
		}
		num_consumers++;
	}
	if (!num_consumers)
		return 0;

	*consumers = (struct regulator_bulk_entry *)kcalloc((size_t)num_consumers, sizeof(**consumers), GFP_KERNEL);
	if (!*consumers)
		return -ENOMEM;

	for_each_property_of_node(np, prop) {
		if (!is_supply_name(prop->name))
			continue;
		// For "vdd-supply" the length is 10 - 7 = 3, and the consumer name becomes "vdd".
		size_t len = strlen(prop->name) - 7;
		memcpy(name, prop->name, len);
		name[len] = '\0';
		struct regulator *r = regulator_get(dev, name);
		if (IS_ERR(r)) {
			ret = (int)PTR_ERR(r);
			goto error;
		}
		(*consumers)[i++].consumer = r;
	}
	return num_consumers;

error:
	// At this point i is the number of regulators obtained. If the third request fails, i is 2,
	// and entries 1 and 0 are released in that order.
	while (--i >= 0) {
		regulator_put((*consumers)[i].consumer);
		(*consumers)[i].consumer = nullptr;
	}
	return ret;
}

// ---- Coupling ----

static int rdev_of_node_match(struct device *dev, const void *data) { return dev->of_node == data; }

// The class lookup returns the device with a reference held, so the caller has to call put_device
// on a non-null result.
struct regulator_dev *of_regulator_by_node(struct device_node *np)
{
	struct device *dev = class_find_device(&regulator_class, nullptr, np, rdev_of_node_match);

	return dev ? dev_to_rdev(dev) : nullptr;
}

int of_regulator_coupled_count(struct regulator_dev *rdev)
{
	struct device_node *np = rdev->dev.of_node;

	if (!np)
		return 0;
	int n = of_count_phandle_with_args(np, "regulator-coupled-with", nullptr);
	// A missing or unreadable list counts as no couplings, so callers can use the result directly
	// as a loop bound.
	return n > 0 ? n : 0;
}

// The position of np among node's couplings, or -1.
static int of_coupling_index(struct device_node *node, struct device_node *np, int n)
{
	for (int i = 0; i < n; i++) {
		struct device_node *back = of_parse_phandle(node, "regulator-coupled-with", i);
		// The reference can be dropped before the comparison, because only the pointer values are
		// compared and the node is not read.
		of_node_put(back);
		if (back == np)
			return i;
	}
	return -1;
}

// Both ends of every coupling name each other, with the same spread.
bool of_regulator_check_coupling(struct regulator_dev *rdev)
{
	struct device_node *node = rdev->dev.of_node;
	int n_phandles = of_regulator_coupled_count(rdev);
	// Without constraints each spread counts as 0, so a coupled regulator is refused, while one
	// without couplings passes because the loop does not run.
	const int *spreads = rdev->constraints ? rdev->constraints->max_spread : nullptr;

	for (int i = 0; i < n_phandles; i++) {
		int max_spread = spreads ? spreads[i] : 0;
		u32 c_max_spread;

		if (max_spread <= 0) {
			of_rdev_err(rdev, "max_spread value invalid\n");
			return false;
		}
		struct device_node *c_node = of_parse_phandle(node, "regulator-coupled-with", i);
		if (!c_node)
			return false;
		int c_n_phandles = of_count_phandle_with_args(c_node, "regulator-coupled-with", nullptr);
		// Each member of a group must list all the others: in a group of three, each node has two
		// phandles.
		if (c_n_phandles != n_phandles) {
			of_rdev_err(rdev, "number of coupled reg phandles mismatch\n");
			of_node_put(c_node);
			return false;
		}
		// The position in the partner's list selects its matching spread. If this node is the
		// partner's second coupling, the index is 1 and the partner's second spread is compared
		// with spread i here.
		int index = of_coupling_index(c_node, node, c_n_phandles);
		if (index < 0) {
			of_rdev_err(rdev, "missing 2-way linking for coupled regulators\n");
			of_node_put(c_node);
			return false;
		}
		int ret = of_property_read_u32_index(c_node, "regulator-coupled-max-spread", (u32)index, &c_max_spread);
		// Released before the result is examined, so the early return and the comparison below
		// both leave no reference behind.
		of_node_put(c_node);
		if (ret)
			return false;
		if ((int)c_max_spread != max_spread) {
			of_rdev_err(rdev, "coupled regulators max_spread mismatch\n");
			return false;
		}
	}
	return true;
}

// Null covers a missing node, an index past the last coupling, and a partner that is not found in
// the regulator class; the caller cannot tell which from the result.
struct regulator_dev *of_regulator_coupled_at(struct regulator_dev *rdev, int index)
{
	struct device_node *np = rdev->dev.of_node;

	if (!np)
		return nullptr;
	struct device_node *c_node = of_parse_phandle(np, "regulator-coupled-with", index);
	if (!c_node)
		return nullptr;
	struct regulator_dev *c_rdev = of_regulator_by_node(c_node);
	of_node_put(c_node);
	// The coupling record does not hold a reference: unregistration unlinks it.
	if (c_rdev)
		put_device(&c_rdev->dev);
	return c_rdev;
}
