// Thermal-zone trees from the input into devm_thermal_of_zone_register: a
// sensor (phandle 1) and a cooling device (phandle 2) whose cell counts,
// and up to three zones whose sensors, delays, coefficients, trips (their
// phandles 16 + 4 * zone + trip) and cooling maps, are the input's bytes.
// The cooling device registers before or after the zone.
//
// Invariants: a registered zone is one of the tree's zones, enabled, with
// at most 31 trips and an array exactly when it has trips; every binding
// keeps lower <= upper <= the cooling device's maximum; an error is a
// negative error number; after the sensor's device lets go and the
// cooling device is unregistered no zone is left and no slab object
// stays held.
#include <gtest/gtest.h>
#include <libfdt.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/of_tree.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/of.h>
#include <zelvo/sprintf.h>
#include <zelvo/thermal.h>

#include "../../drivers/thermal/thermal_core.h"

namespace {

int sensor_temp;

struct thermal_zone_device_ops sensor_ops = {
	.bind = nullptr,
	.unbind = nullptr,
	.get_temp =
		[](struct thermal_zone_device *, int *t) {
			*t = sensor_temp;
			return 0;
		},
	.set_trips = nullptr,
	.change_mode = nullptr,
	.set_trip_temp = nullptr,
	.set_trip_hyst = nullptr,
	.get_crit_temp = nullptr,
	.get_trend = nullptr,
	// The default actions would power the fuzzer off.
	.hot = [](struct thermal_zone_device *) {},
	.critical = [](struct thermal_zone_device *) {},
};

unsigned long fan_state;
const struct thermal_cooling_device_ops fan_ops = {
	.get_max_state =
		[](struct thermal_cooling_device *, unsigned long *s) {
			*s = 3;
			return 0;
		},
	.get_cur_state =
		[](struct thermal_cooling_device *, unsigned long *s) {
			*s = fan_state;
			return 0;
		},
	.set_cur_state =
		[](struct thermal_cooling_device *, unsigned long s) {
			fan_state = s;
			return 0;
		},
};

// A property of the input's bytes: absent when its field is empty.
void prop(void *fdt, fuzz::Input &in, const char *name)
{
	std::string v = in.field(0xfe, 24);
	if (!v.empty())
		fdt_property(fdt, name, v.data(), (int)v.size());
}

std::vector<uint8_t> build_tree(fuzz::Input &in)
{
	std::vector<uint8_t> buf(16384);
	void *fdt = buf.data();
	char name[16];

	fdt_create(fdt, (int)buf.size());
	fdt_finish_reservemap(fdt);
	fdt_begin_node(fdt, "");
	fdt_begin_node(fdt, "sensor");
	fdt_property_u32(fdt, "phandle", 1);
	prop(fdt, in, "#thermal-sensor-cells");
	fdt_end_node(fdt);
	fdt_begin_node(fdt, "fan");
	fdt_property_u32(fdt, "phandle", 2);
	prop(fdt, in, "#cooling-cells");
	fdt_end_node(fdt);
	fdt_begin_node(fdt, "thermal-zones");
	int zones = in.u8() % 3 + 1;
	for (int z = 0; z < zones; z++) {
		snprintf(name, sizeof(name), "zone%d", z);
		fdt_begin_node(fdt, name);
		for (const char *p :
		     {"thermal-sensors", "polling-delay", "polling-delay-passive", "coefficients", "sustainable-power"})
			prop(fdt, in, p);
		uint8_t shape = in.u8();
		if (shape & 1) {
			fdt_begin_node(fdt, "trips");
			int trips = (shape >> 1) & 7;
			if (trips > 4)
				trips = 4;
			for (int t = 0; t < trips; t++) {
				snprintf(name, sizeof(name), "t%d", t);
				fdt_begin_node(fdt, name);
				fdt_property_u32(fdt, "phandle", (uint32_t)(16 + 4 * z + t));
				for (const char *p : {"temperature", "hysteresis", "type"})
					prop(fdt, in, p);
				fdt_end_node(fdt);
			}
			fdt_end_node(fdt);
		}
		if (shape & 0x80) {
			fdt_begin_node(fdt, "cooling-maps");
			fdt_begin_node(fdt, "map0");
			for (const char *p : {"trip", "cooling-device", "contribution"})
				prop(fdt, in, p);
			fdt_end_node(fdt);
			fdt_end_node(fdt);
		}
		fdt_end_node(fdt);
	}
	fdt_end_node(fdt);
	fdt_end_node(fdt);
	fdt_finish(fdt);
	buf.resize(fdt_totalsize(fdt));
	return buf;
}

void check_zone(struct thermal_zone_device *tz)
{
	fuzz_check(!strncmp(tz->type, "zone", 4) && strlen(tz->type) == 5, "type %s", tz->type);
	fuzz_check(tz->mode == THERMAL_DEVICE_ENABLED, "mode %d", tz->mode);
	fuzz_check(tz->num_trips >= 0 && tz->num_trips <= 31, "%d trips", tz->num_trips);
	fuzz_check(!tz->trips == !tz->num_trips, "trips %p for %d", (void *)tz->trips, tz->num_trips);
	struct thermal_instance *ti;
	list_for_each_entry(ti, &tz->thermal_instances, tz_node)
		fuzz_check(ti->lower <= ti->upper && ti->upper <= ti->cdev->max_state, "binding %lu..%lu of %lu",
			   ti->lower, ti->upper, ti->cdev->max_state);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	ktest_workers_boot();
	if (thermal_init())
		abort();
	return 0;
}

// One pass: registration, checks, release. The first pass of an input
// makes what the kernel allocates once and keeps (sysfs directories of
// the class, id-allocator leaves); the second must then give all back.
static void run(const uint8_t *data, size_t size, bool count)
{
	fuzz::Input in(data, size);
	uint8_t how = in.u8();
	sensor_temp = (int)in.u32();
	std::vector<uint8_t> tree = build_tree(in);
	oftree::Blob blob = oftree::Blob::of(tree);
	if (!oftree::unflatten_live(blob))
		abort();

	{
		std::unique_ptr<fuzz::NoLeaks> none(count ? new fuzz::NoLeaks : nullptr);
		struct device dev = {};
		device_initialize(&dev);
		dev.release = [](struct device *) {};
		dev_set_name(&dev, "sensor");
		dev.of_node = of_find_node_by_path("/sensor");
		struct device_node *fan_np = of_find_node_by_path("/fan");
		struct thermal_cooling_device *cdev = nullptr;

		if (how & 1)
			cdev = thermal_of_cooling_device_register(fan_np, "fan", nullptr, &fan_ops);
		struct thermal_zone_device *tz =
			devm_thermal_of_zone_register(&dev, how >> 2 & 3, nullptr, &sensor_ops);
		if (!(how & 1))
			cdev = thermal_of_cooling_device_register(fan_np, "fan", nullptr, &fan_ops);
		fuzz_check(!IS_ERR(cdev), "cooling device %ld", PTR_ERR(cdev));
		if (IS_ERR(tz))
			fuzz_check(PTR_ERR(tz) < 0 && PTR_ERR(tz) >= -4095, "error %ld", PTR_ERR(tz));
		else
			check_zone(tz);

		devres_release_everything(&dev);
		thermal_cooling_device_unregister(cdev);
		put_device(&dev);
		for (int i = 0; i < 2; i++) {
			ktest_run_work();
			rcu_test_end_grace_period();
		}
		fuzz_check(list_empty(&thermal_tz_list), "a zone stayed");
		fuzz_check(list_empty(&thermal_cdev_list), "a cooling device stayed");
	}
	oftree::reset_tree();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	run(data, size, false);
	run(data, size, true);
	return 0;
}
