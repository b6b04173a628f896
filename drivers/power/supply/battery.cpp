// The static description of a battery from its "simple-battery" node, the
// properties the power-supply class answers from it, and the lookups and
// interpolations of its characteristic tables.
#include "internal.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

static const struct {
	const char *name;
	int technology;
} battery_chemistries[] = {
	{"nickel-cadmium", POWER_SUPPLY_TECHNOLOGY_NiCd},
	{"nickel-metal-hydride", POWER_SUPPLY_TECHNOLOGY_NiMH},
	{"lithium-ion", POWER_SUPPLY_TECHNOLOGY_LION},
	{"lithium-ion-polymer", POWER_SUPPLY_TECHNOLOGY_LIPO},
	{"lithium-ion-iron-phosphate", POWER_SUPPLY_TECHNOLOGY_LiFe},
	{"lithium-ion-manganese-oxide", POWER_SUPPLY_TECHNOLOGY_LiMn},
};

static void battery_info_init(struct power_supply_battery_info *info)
{
	int *scalars[] = {
		&info->energy_full_design_uwh,
		&info->charge_full_design_uah,
		&info->voltage_min_design_uv,
		&info->voltage_max_design_uv,
		&info->tricklecharge_current_ua,
		&info->precharge_current_ua,
		&info->precharge_voltage_max_uv,
		&info->charge_term_current_ua,
		&info->charge_restart_voltage_uv,
		&info->overvoltage_limit_uv,
		&info->constant_charge_current_max_ua,
		&info->constant_charge_voltage_max_uv,
		&info->alert_low_temp_charge_current_ua,
		&info->alert_low_temp_charge_voltage_uv,
		&info->alert_high_temp_charge_current_ua,
		&info->alert_high_temp_charge_voltage_uv,
		&info->factory_internal_resistance_uohm,
		&info->bti_resistance_ohm,
		&info->bti_resistance_tolerance,
	};
	for (int *p : scalars)
		*p = -EINVAL;
	info->technology = POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
	info->factory_internal_resistance_charging_uohm = 0;
	info->temp_ambient_alert_min = INT_MIN;
	info->temp_ambient_alert_max = INT_MAX;
	info->temp_alert_min = INT_MIN;
	info->temp_alert_max = INT_MAX;
	info->temp_min = INT_MIN;
	info->temp_max = INT_MAX;
	for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
		info->ocv_temp[i] = -EINVAL;
		info->ocv_table_size[i] = -EINVAL;
		info->ocv_table[i] = nullptr;
	}
	info->resist_table = nullptr;
	info->resist_table_size = 0;
}

static void battery_read_u32(struct fwnode_handle *fwnode, const char *name, int *field)
{
	u32 v;

	if (!fwnode_property_read_u32(fwnode, name, &v))
		*field = (int)v;
}

static void battery_read_pair(struct fwnode_handle *fwnode, const char *name, int *min, int *max)
{
	u32 v[2];

	if (!fwnode_property_read_u32_array(fwnode, name, v, 2)) {
		*min = (int)v[0];
		*max = (int)v[1];
	}
}

// The tables belong to the supply's device, as the description does.
static void battery_info_free_tables(struct power_supply *psy, struct power_supply_battery_info *info)
{
	for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
		if (info->ocv_table[i])
			devm_kfree(&psy->dev, info->ocv_table[i]);
		info->ocv_table[i] = nullptr;
	}
	if (info->resist_table)
		devm_kfree(&psy->dev, info->resist_table);
	info->resist_table = nullptr;
}

// Pairs of big-endian cells of a property into a new array of n entries.
static void *battery_read_pairs(struct power_supply *psy, const struct property *prop, int *n)
{
	const __be32 *list = (const __be32 *)prop->value;
	*n = prop->length / (int)(2 * sizeof(u32));
	int *out = (int *)devm_kcalloc(&psy->dev, (size_t)*n, 2 * sizeof(int), GFP_KERNEL);

	if (!out)
		return nullptr;
	for (int i = 0; i < 2 * *n; i++)
		out[i] = (int)be32_to_cpu(list[i]);
	return out;
}

static int battery_read_tables(struct power_supply *psy, struct device_node *battery_np,
			       struct power_supply_battery_info *info)
{
	int len, index = of_property_count_u32_elems(battery_np, "ocv-capacity-celsius");

	if (index < 0 && index != -EINVAL)
		return index;
	if (index > POWER_SUPPLY_OCV_TEMP_MAX) {
		dev_err(&psy->dev, "Too many temperature values\n");
		return -EINVAL;
	}
	if (index > 0)
		of_property_read_u32_array(battery_np, "ocv-capacity-celsius", (u32 *)info->ocv_temp, (size_t)index);
	for (int i = 0; i < index; i++) {
		char *propname = kasprintf(GFP_KERNEL, "ocv-capacity-table-%d", i);
		if (!propname)
			return -ENOMEM;
		struct property *prop = of_find_property(battery_np, propname, &len);
		// Less than one pair is no table: its lookups would read an entry that is not there.
		if (!prop || len < (int)(2 * sizeof(u32))) {
			dev_err(&psy->dev, "failed to get %s\n", propname);
			kfree(propname);
			return -EINVAL;
		}
		kfree(propname);
		int n;
		info->ocv_table[i] = (struct power_supply_battery_ocv_table *)battery_read_pairs(psy, prop, &n);
		if (!info->ocv_table[i])
			return -ENOMEM;
		info->ocv_table_size[i] = n;
	}

	struct property *prop = of_find_property(battery_np, "resistance-temp-table", &len);
	if (prop && len >= (int)(2 * sizeof(u32))) {
		int n;
		info->resist_table = (struct power_supply_resistance_temp_table *)battery_read_pairs(psy, prop, &n);
		if (!info->resist_table)
			return -ENOMEM;
		info->resist_table_size = n;
	}
	return 0;
}

int power_supply_get_battery_info(struct power_supply *psy, struct power_supply_battery_info **info_out)
{
	struct power_supply_battery_info *info;
	struct device_node *battery_np = nullptr;
	struct fwnode_handle *fwnode = nullptr;
	const char *value;
	int err;

	if (psy->of_node) {
		battery_np = of_parse_phandle(psy->of_node, "monitored-battery", 0);
		if (!battery_np)
			return -ENODEV;
		fwnode = of_fwnode_handle(battery_np);
	} else if (psy->dev.parent) {
		fwnode = fwnode_find_reference(__dev_fwnode(psy->dev.parent), "monitored-battery", 0);
		if (IS_ERR(fwnode))
			return (int)PTR_ERR(fwnode);
	}
	if (!fwnode)
		return -ENOENT;

	err = fwnode_property_read_string(fwnode, "compatible", &value);
	if (err)
		goto out_put_node;
	if (strcmp("simple-battery", value)) {
		err = -ENODEV;
		goto out_put_node;
	}

	info = (struct power_supply_battery_info *)devm_kzalloc(&psy->dev, sizeof(*info), GFP_KERNEL);
	if (!info) {
		err = -ENOMEM;
		goto out_put_node;
	}
	battery_info_init(info);

	if (!fwnode_property_read_string(fwnode, "device-chemistry", &value)) {
		bool known = false;
		for (auto &c : battery_chemistries) {
			if (!strcmp(value, c.name)) {
				info->technology = c.technology;
				known = true;
			}
		}
		if (!known)
			dev_warn(&psy->dev, "%s unknown battery type\n", value);
	}
	battery_read_u32(fwnode, "energy-full-design-microwatt-hours", &info->energy_full_design_uwh);
	battery_read_u32(fwnode, "charge-full-design-microamp-hours", &info->charge_full_design_uah);
	battery_read_u32(fwnode, "voltage-min-design-microvolt", &info->voltage_min_design_uv);
	battery_read_u32(fwnode, "voltage-max-design-microvolt", &info->voltage_max_design_uv);
	battery_read_u32(fwnode, "trickle-charge-current-microamp", &info->tricklecharge_current_ua);
	battery_read_u32(fwnode, "precharge-current-microamp", &info->precharge_current_ua);
	battery_read_u32(fwnode, "precharge-upper-limit-microvolt", &info->precharge_voltage_max_uv);
	battery_read_u32(fwnode, "charge-term-current-microamp", &info->charge_term_current_ua);
	battery_read_u32(fwnode, "re-charge-voltage-microvolt", &info->charge_restart_voltage_uv);
	battery_read_u32(fwnode, "over-voltage-threshold-microvolt", &info->overvoltage_limit_uv);
	battery_read_u32(fwnode, "constant-charge-current-max-microamp", &info->constant_charge_current_max_ua);
	battery_read_u32(fwnode, "constant-charge-voltage-max-microvolt", &info->constant_charge_voltage_max_uv);
	battery_read_u32(fwnode, "factory-internal-resistance-micro-ohms", &info->factory_internal_resistance_uohm);
	battery_read_pair(fwnode, "ambient-celsius", &info->temp_ambient_alert_min, &info->temp_ambient_alert_max);
	battery_read_pair(fwnode, "alert-celsius", &info->temp_alert_min, &info->temp_alert_max);
	battery_read_pair(fwnode, "operating-range-celsius", &info->temp_min, &info->temp_max);

	// The tables come only from a node the supply's own node references.
	if (battery_np) {
		err = battery_read_tables(psy, battery_np, info);
		if (err) {
			power_supply_put_battery_info(psy, info);
			goto out_put_node;
		}
	}
	*info_out = info;
	err = 0;

out_put_node:
	if (battery_np)
		of_node_put(battery_np);
	else
		fwnode_handle_put(fwnode);
	return err;
}

void power_supply_put_battery_info(struct power_supply *psy, struct power_supply_battery_info *info)
{
	battery_info_free_tables(psy, info);
	devm_kfree(&psy->dev, info);
}

bool power_supply_battery_info_has_prop(struct power_supply_battery_info *info, enum power_supply_property psp)
{
	if (!info)
		return false;
	switch (psp) {
	case POWER_SUPPLY_PROP_TECHNOLOGY:
		return info->technology != POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
	case POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN:
		return info->energy_full_design_uwh >= 0;
	case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN:
		return info->charge_full_design_uah >= 0;
	case POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN:
		return info->voltage_min_design_uv >= 0;
	case POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN:
		return info->voltage_max_design_uv >= 0;
	case POWER_SUPPLY_PROP_PRECHARGE_CURRENT:
		return info->precharge_current_ua >= 0;
	case POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT:
		return info->charge_term_current_ua >= 0;
	case POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX:
		return info->constant_charge_current_max_ua >= 0;
	case POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX:
		return info->constant_charge_voltage_max_uv >= 0;
	case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN:
		return info->temp_ambient_alert_min != INT_MIN;
	case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX:
		return info->temp_ambient_alert_max != INT_MAX;
	case POWER_SUPPLY_PROP_TEMP_ALERT_MIN:
		return info->temp_alert_min != INT_MIN;
	case POWER_SUPPLY_PROP_TEMP_ALERT_MAX:
		return info->temp_alert_max != INT_MAX;
	case POWER_SUPPLY_PROP_TEMP_MIN:
		return info->temp_min != INT_MIN;
	case POWER_SUPPLY_PROP_TEMP_MAX:
		return info->temp_max != INT_MAX;
	default:
		return false;
	}
}

int power_supply_battery_info_get_prop(struct power_supply_battery_info *info, enum power_supply_property psp,
				       union power_supply_propval *val)
{
	if (!power_supply_battery_info_has_prop(info, psp))
		return -EINVAL;
	switch (psp) {
	case POWER_SUPPLY_PROP_TECHNOLOGY:
		val->intval = info->technology;
		break;
	case POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN:
		val->intval = info->energy_full_design_uwh;
		break;
	case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN:
		val->intval = info->charge_full_design_uah;
		break;
	case POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN:
		val->intval = info->voltage_min_design_uv;
		break;
	case POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN:
		val->intval = info->voltage_max_design_uv;
		break;
	case POWER_SUPPLY_PROP_PRECHARGE_CURRENT:
		val->intval = info->precharge_current_ua;
		break;
	case POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT:
		val->intval = info->charge_term_current_ua;
		break;
	case POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX:
		val->intval = info->constant_charge_current_max_ua;
		break;
	case POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX:
		val->intval = info->constant_charge_voltage_max_uv;
		break;
	case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN:
		val->intval = info->temp_ambient_alert_min;
		break;
	case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX:
		val->intval = info->temp_ambient_alert_max;
		break;
	case POWER_SUPPLY_PROP_TEMP_ALERT_MIN:
		val->intval = info->temp_alert_min;
		break;
	case POWER_SUPPLY_PROP_TEMP_ALERT_MAX:
		val->intval = info->temp_alert_max;
		break;
	case POWER_SUPPLY_PROP_TEMP_MIN:
		val->intval = info->temp_min;
		break;
	case POWER_SUPPLY_PROP_TEMP_MAX:
		val->intval = info->temp_max;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// The line through (x0, y0) and (x1, y1) at x. The product is formed in
// 64 bits: micro-ohms times microvolts passes 2^31 for ordinary batteries.
static int power_supply_interpolate(int x0, int y0, int x1, int y1, int x)
{
	if (y0 == y1 || x == x0)
		return y0;
	if (x0 == x1 || x == x1)
		return y1;
	s64 num = ((s64)y1 - y0) * ((s64)x - x0);
	return (int)(y0 + num / ((s64)x1 - x0));
}

struct power_supply_battery_ocv_table *power_supply_find_ocv2cap_table(struct power_supply_battery_info *info, int temp,
								       int *table_len)
{
	int best_index = 0;
	u32 best_temp_diff = U32_MAX;

	if (!info->ocv_table[0])
		return nullptr;
	for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
		if (!info->ocv_table[i])
			break;
		// Unsigned: two temperatures far apart differ by more than an int holds.
		u32 temp_diff = info->ocv_temp[i] > temp ? (u32)info->ocv_temp[i] - (u32)temp : (u32)temp - (u32)info->ocv_temp[i];
		if (temp_diff < best_temp_diff) {
			best_temp_diff = temp_diff;
			best_index = i;
		}
	}
	*table_len = info->ocv_table_size[best_index];
	return info->ocv_table[best_index];
}

int power_supply_ocv2cap_simple(const struct power_supply_battery_ocv_table *table, int table_len, int ocv)
{
	int i;

	for (i = 0; i < table_len; i++)
		if (ocv > table[i].ocv)
			break;
	// Above the highest voltage: its capacity; below the lowest: the last.
	if (i == 0)
		return table[0].capacity;
	if (i == table_len)
		return table[table_len - 1].capacity;
	return power_supply_interpolate(table[i].ocv, table[i].capacity, table[i - 1].ocv, table[i - 1].capacity, ocv);
}

int power_supply_batinfo_ocv2cap(struct power_supply_battery_info *info, int ocv, int temp)
{
	int table_len;
	struct power_supply_battery_ocv_table *table = power_supply_find_ocv2cap_table(info, temp, &table_len);

	if (!table)
		return -EINVAL;
	return power_supply_ocv2cap_simple(table, table_len, ocv);
}

int power_supply_temp2resist_simple(const struct power_supply_resistance_temp_table *table, int table_len, int temp)
{
	int i;

	for (i = 0; i < table_len; i++)
		if (temp > table[i].temp)
			break;
	if (i == 0)
		return table[0].resistance;
	if (i == table_len)
		return table[table_len - 1].resistance;
	return power_supply_interpolate(table[i].temp, table[i].resistance, table[i - 1].temp, table[i - 1].resistance,
					temp);
}

int power_supply_vbat2ri(struct power_supply_battery_info *info, int vbat_uv, bool charging)
{
	const struct power_supply_vbat_ri_table *vbat2ri = info->vbat2ri_discharging;
	int table_len = info->vbat2ri_discharging_size;
	int i;

	if (charging && info->vbat2ri_charging) {
		vbat2ri = info->vbat2ri_charging;
		table_len = info->vbat2ri_charging_size;
	}
	// No table, or above it: the factory figure.
	if (!vbat2ri || table_len <= 0 || vbat_uv > vbat2ri[0].vbat_uv) {
		if (charging && info->factory_internal_resistance_charging_uohm > 0)
			return info->factory_internal_resistance_charging_uohm;
		return info->factory_internal_resistance_uohm;
	}
	for (i = 0; i < table_len - 1; i++)
		if (vbat_uv > vbat2ri[i].vbat_uv)
			break;
	if (i > 0 && i < table_len - 1)
		return power_supply_interpolate(vbat2ri[i].vbat_uv, vbat2ri[i].ri_uohm, vbat2ri[i - 1].vbat_uv,
						vbat2ri[i - 1].ri_uohm, vbat_uv);
	return vbat2ri[i].ri_uohm;
}

bool power_supply_battery_bti_in_range(struct power_supply_battery_info *info, int resistance)
{
	if (info->bti_resistance_ohm <= 0)
		return false;
	if (info->bti_resistance_tolerance <= 0)
		return info->bti_resistance_ohm == resistance;
	int low = info->bti_resistance_ohm - info->bti_resistance_ohm * info->bti_resistance_tolerance / 100;
	int high = info->bti_resistance_ohm + info->bti_resistance_ohm * info->bti_resistance_tolerance / 100;
	return resistance >= low && resistance <= high;
}

const struct power_supply_maintenance_charge_table *
power_supply_get_maintenance_charging_setting(struct power_supply_battery_info *info, int index)
{
	if (index >= info->maintenance_charge_size)
		return nullptr;
	return &info->maintenance_charge[index];
}
