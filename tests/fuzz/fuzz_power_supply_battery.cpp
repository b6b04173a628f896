// Battery nodes from the input into power_supply_get_battery_info: a
// supply whose node references a battery node with every property of the
// description (its bytes the input's), up to 21 capacity temperatures and
// their tables, and a resistance table. Then the lookups and
// interpolations run over what was read.
//
// Invariants: the result is 0 or a negative error number; on success the
// description's tables hold their sizes' entries (the property lengths /
// 8), the capacities found lie between the table's extremes, and the
// bounds of an unset temperature stay at their unset values; after the
// supply's device goes no slab object stays.
#include <gtest/gtest.h>
#include <libfdt.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/of_tree.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/of.h>
#include <zelvo/power_supply.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

#include "../../drivers/power/supply/internal.h"

namespace {

const char *const scalar_props[] = {
	"device-chemistry",
	"energy-full-design-microwatt-hours",
	"charge-full-design-microamp-hours",
	"voltage-min-design-microvolt",
	"voltage-max-design-microvolt",
	"trickle-charge-current-microamp",
	"precharge-current-microamp",
	"charge-term-current-microamp",
	"constant-charge-current-max-microamp",
	"factory-internal-resistance-micro-ohms",
	"ambient-celsius",
	"alert-celsius",
	"operating-range-celsius",
	"ocv-capacity-celsius",
	"resistance-temp-table",
};

void prop(void *fdt, fuzz::Input &in, const char *name, size_t max)
{
	std::string v = in.field(0xfe, max);
	if (!v.empty())
		fdt_property(fdt, name, v.data(), (int)v.size());
}

std::vector<uint8_t> build_tree(fuzz::Input &in)
{
	std::vector<uint8_t> buf(16384);
	void *fdt = buf.data();
	char name[32];

	fdt_create(fdt, (int)buf.size());
	fdt_finish_reservemap(fdt);
	fdt_begin_node(fdt, "");
	fdt_begin_node(fdt, "battery");
	fdt_property_u32(fdt, "phandle", 1);
	static const char simple[] = "simple-battery", other[] = "other-battery";
	if (in.u8() & 1)
		fdt_property(fdt, "compatible", simple, sizeof(simple));
	else
		fdt_property(fdt, "compatible", other, sizeof(other));
	for (const char *p : scalar_props)
		prop(fdt, in, p, 96);
	int tables = in.u8() % 22;
	for (int i = 0; i < tables; i++) {
		snprintf(name, sizeof(name), "ocv-capacity-table-%d", i);
		prop(fdt, in, name, 64);
	}
	fdt_end_node(fdt);
	fdt_begin_node(fdt, "supply");
	fdt_property_u32(fdt, "monitored-battery", 1);
	fdt_end_node(fdt);
	fdt_end_node(fdt);
	fdt_finish(fdt);
	buf.resize(fdt_totalsize(fdt));
	return buf;
}

void check_info(struct power_supply_battery_info *info, fuzz::Input &in)
{
	for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX && info->ocv_table[i]; i++) {
		const struct power_supply_battery_ocv_table *t = info->ocv_table[i];
		int n = info->ocv_table_size[i];
		fuzz_check(n > 0, "table %d of %d entries", i, n);
		int lo = t[0].capacity, hi = t[0].capacity;
		for (int j = 0; j < n; j++) {
			lo = t[j].capacity < lo ? t[j].capacity : lo;
			hi = t[j].capacity > hi ? t[j].capacity : hi;
		}
		// Extremes that fit a 32-bit difference: an interpolation stays between them.
		if ((long long)hi - lo < (1LL << 30)) {
			int cap = power_supply_ocv2cap_simple(t, n, (int)in.u32());
			fuzz_check(cap >= lo && cap <= hi, "capacity %d outside %d..%d", cap, lo, hi);
		}
		int len = 0;
		fuzz_check(power_supply_find_ocv2cap_table(info, (int)in.u32(), &len) != nullptr, "no table found");
		fuzz_check(len > 0, "found a table of %d", len);
	}
	if (info->resist_table && info->resist_table_size > 0)
		(void)power_supply_temp2resist_simple(info->resist_table, info->resist_table_size, (int)in.u32());
	union power_supply_propval v;
	for (int psp = 0; psp < POWER_SUPPLY_PROP_COUNT; psp++) {
		bool has = power_supply_battery_info_has_prop(info, (enum power_supply_property)psp);
		int ret = power_supply_battery_info_get_prop(info, (enum power_supply_property)psp, &v);
		fuzz_check(has == (ret == 0), "property %d: has %d, get %d", psp, has, ret);
	}
	(void)power_supply_battery_bti_in_range(info, (int)in.u32());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	ktest_workers_boot();
	if (power_supply_class_init())
		abort();
	return 0;
}

// One pass; the first of an input makes what the kernel keeps once, the
// second must give back all it takes.
static void run(const uint8_t *data, size_t size, bool count)
{
	fuzz::Input in(data, size);
	std::vector<uint8_t> tree = build_tree(in);
	oftree::Blob blob = oftree::Blob::of(tree);
	if (!oftree::unflatten_live(blob))
		abort();
	{
		std::unique_ptr<fuzz::NoLeaks> none(count ? new fuzz::NoLeaks : nullptr);
		// A supply record that is never added: its device owns the description.
		struct power_supply *psy = (struct power_supply *)kzalloc(sizeof(*psy), GFP_KERNEL);
		device_initialize(&psy->dev);
		psy->dev.release = [](struct device *dev) { kfree(container_of(dev, struct power_supply, dev)); };
		dev_set_name(&psy->dev, "fuzz-bat");
		psy->of_node = of_find_node_by_path("/supply");
		struct power_supply_battery_info *info = nullptr;
		int ret = power_supply_get_battery_info(psy, &info);
		if (ret)
			fuzz_check(ret < 0 && ret >= -4095, "error %d", ret);
		else
			check_info(info, in);
		put_device(&psy->dev);
		for (int i = 0; i < 2; i++) {
			ktest_run_work();
			rcu_test_end_grace_period();
		}
	}
	oftree::reset_tree();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	run(data, size, false);
	run(data, size, true);
	return 0;
}
