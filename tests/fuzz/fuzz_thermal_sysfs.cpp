// Writes of the input's texts to a zone's "mode", "policy", trip
// hysteresis, parameter and binding weight files and to a cooling
// device's "cur_state": each write is a selector byte and a text up to
// the next 0xfe.
//
// Invariants: a write returns its length or a negative error number; the
// mode stays enabled or disabled and follows a successful "mode" write;
// the zone keeps the step-wise governor (the only one); a successful
// hysteresis write stores the decimal number written; the cooling
// device's state never passes its maximum, and follows a successful
// "cur_state" write.
#include <algorithm>

#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/thermal.h>

#include "../../drivers/thermal/thermal_core.h"

namespace {

struct thermal_trip trips[2];
struct thermal_zone_device *tz;
struct thermal_cooling_device *fan;
unsigned long fan_state;

struct thermal_zone_device_ops zone_ops = {
	.bind = nullptr,
	.unbind = nullptr,
	.get_temp =
		[](struct thermal_zone_device *, int *t) {
			*t = 50000;
			return 0;
		},
	.set_trips = nullptr,
	.change_mode = nullptr,
	.set_trip_temp = nullptr,
	.set_trip_hyst = [](struct thermal_zone_device *, int, int) { return 0; },
	.get_crit_temp = nullptr,
	.get_trend = nullptr,
	.hot = nullptr,
	.critical = [](struct thermal_zone_device *) {},
};

const struct thermal_cooling_device_ops fan_ops = {
	.get_max_state =
		[](struct thermal_cooling_device *, unsigned long *s) {
			*s = 4;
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

std::string zone_file(const char *f) { return "class/thermal/thermal_zone" + std::to_string(tz->id) + "/" + f; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	ktest_workers_boot();
	if (thermal_init())
		abort();
	trips[0] = {60000, 2000, THERMAL_TRIP_PASSIVE, nullptr};
	trips[1] = {90000, 0, THERMAL_TRIP_CRITICAL, nullptr};
	static struct thermal_zone_params tzp = {};
	tz = thermal_zone_device_register_with_trips("fuzz", trips, 2, 3, nullptr, &zone_ops, &tzp, 0, 0);
	fan = thermal_cooling_device_register("fan", nullptr, &fan_ops);
	if (IS_ERR(tz) || IS_ERR(fan) ||
	    thermal_zone_bind_cooling_device(tz, 0, fan, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char *const files[] = {"mode",	"policy", "trip_point_0_hyst", "trip_point_1_hyst",
					    "k_po",	"slope",  "sustainable_power", "cdev0_weight",
					    "cur_state"};
	fuzz::Input in(data, size);

	// Each input starts from the same zone.
	thermal_zone_device_disable(tz);
	trips[0].hysteresis = 2000;
	trips[1].hysteresis = 0;
	fan_state = 0;

	for (int step = 0; step < 8 && size; step++) {
		size_t which = in.u8() % (sizeof(files) / sizeof(files[0]));
		std::string text = in.field(0xfe, 64);
		std::string path = which == 8 ? "class/thermal/cooling_device" + std::to_string(fan->id) + "/cur_state"
					      : zone_file(files[which]);
		enum thermal_device_mode mode = tz->mode;
		ssize_t ret = ksysfs_write(path.c_str(), text.c_str());
		size_t len = strlen(text.c_str());

		fuzz_check(ret == (ssize_t)len || (ret < 0 && ret >= -4095), "%s: %zd for %zu bytes", files[which], ret,
			   len);
		fuzz_check(tz->mode == THERMAL_DEVICE_ENABLED || tz->mode == THERMAL_DEVICE_DISABLED, "mode %d",
			   tz->mode);
		if (which == 0 && ret > 0)
			fuzz_check(tz->mode == (!strncmp(text.c_str(), "enabled", 7) ? THERMAL_DEVICE_ENABLED
										     : THERMAL_DEVICE_DISABLED),
				   "mode %d after %s", tz->mode, text.c_str());
		else if (which != 0)
			fuzz_check(tz->mode == mode, "mode changed by %s", files[which]);
		fuzz_check(tz->governor == &thermal_gov_step_wise, "governor lost");
		if ((which == 2 || which == 3) && ret > 0)
			fuzz_check(trips[which - 2].hysteresis == (int)strtol(text.c_str(), nullptr, 10),
				   "hysteresis %d for %s", trips[which - 2].hysteresis, text.c_str());
		fuzz_check(fan_state <= 4, "state %lu", fan_state);
		if (which == 8 && ret > 0) {
			// The number as "%ld" reads it: its low 32 bits (longer ones wrap).
			// Plain ASCII only: the kernel's "%ld" also skips byte 0xa0 as a space.
			bool ascii =
				std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
			long long v = strtoll(text.c_str(), nullptr, 10);
			if (ascii && v > -(1LL << 31) && v < (1LL << 31))
				fuzz_check(fan_state == (unsigned long)v, "state %lu for %s", fan_state, text.c_str());
		}
		// Every file still reads.
		(void)ksysfs_read(zone_file("mode").c_str());
		(void)ksysfs_read(zone_file(files[which < 8 ? which : 0]).c_str());
	}
	return 0;
}
