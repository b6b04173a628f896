// The writable files of a clock under /sys/class/rtc over any text: each
// step of the input writes wakealarm, max_user_freq or offset of a model
// chip with an alarm and a frequency correction, and may let time pass.
//
// Input: steps of [selector, text up to a NUL byte]. Selector bits 0-1:
// the file (wakealarm, max_user_freq, offset, wakealarm), bits 2-3:
// seconds that pass after the write.
//
// Invariants: a write answers its full length or a negative error number;
// max_user_freq stays within 1 to 4095 and changes only on success; a
// successful wakealarm write without "+=" leaves an alarm enabled after
// now or none enabled; the chip was never given an alarm at or before its own time;
// offset holds the chip's correction; nothing outlives the input.
#include "fuzz.h"
#include "sim/rtc_chip.h"
#include "support/ksysfs.h"

#include <zelvo/device.h>
#include <zelvo/rtc.h>
#include <zelvo/errno.h>

void ktest_vfs_boot();
void ktest_run_tasks();

// What a close, a device's release or a grace period defers has run.
static void settle()
{
	for (int round = 0; round < 2; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
}

namespace {

// 2026-03-01 12:00:00.
constexpr time64_t START = 1772366400;

const char *const files[] = {"wakealarm", "max_user_freq", "offset", "wakealarm"};

void register_and_drop()
{
	rtc_chip warm(START);
	fuzz_check(warm.register_clock() == 0, "register");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	ktest_proc_boot();
	device_model_init();
	if (rtc_class_setup())
		abort();
	// What the first clock makes once (sysfs directories of the class) is not the input's.
	register_and_drop();
	// Workers the pool starts for the timer work stay, and time passes in
	// the inputs: as many idle workers as the pool keeps however long it idles.
	ktest_idle_workers(2);
	settle();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x4000)
		return 0;
	fuzz::Input in(data, size);
	fuzz::NoLeaks no_leaks;
	{
		rtc_chip chip(START);
		fuzz_check(chip.register_clock() == 0, "register");
		struct rtc_device *rtc = chip.rtc;
		std::string dir = std::string("class/rtc/") + dev_name(&rtc->dev) + "/";

		while (in.n) {
			uint8_t sel = in.u8();
			const char *file = files[sel & 3];
			fuzz::Text text(in.field(0, 200));
			int freq = rtc->max_user_freq;
			ssize_t ret = ksysfs_write((dir + file).c_str(), text.str());
			fuzz_check(ret == (ssize_t)text.len || (ret < 0 && ret >= -4095), "%s answered %zd", file, ret);
			fuzz_check(rtc->max_user_freq >= 1 && rtc->max_user_freq <= 4095, "max_user_freq %d",
				   rtc->max_user_freq);
			if (sel % 4 != 1 || ret < 0)
				fuzz_check(rtc->max_user_freq == freq, "max_user_freq changed by %s", file);
			// Without "+=" an alarm is set only for a time after now.
			bool push = text.len >= 2 && text.str()[0] == '+' && text.str()[1] == '=';
			if (!strcmp(file, "wakealarm") && ret >= 0 && !push && rtc->alarm_timer.enabled)
				fuzz_check(rtc->alarm_timer.node.expires > (ktime_t)chip.now() * NSEC_PER_SEC,
					   "alarm at %lld, now %lld", (long long)rtc->alarm_timer.node.expires,
					   (long long)chip.now());
			std::string shown = ksysfs_read((dir + "offset").c_str());
			fuzz_check(shown == std::to_string(chip.correction) + "\n", "offset shows %s", shown.c_str());
			if ((sel >> 2) & 3)
				ktest_clock_advance_ns((unsigned long long)((sel >> 2) & 3) * NSEC_PER_SEC);
			ktest_run_tasks();
			for (size_t i = 0; i < chip.alarms_set.size(); i++)
				fuzz_check(chip.alarms_set[i] > chip.alarms_set_at[i], "alarm %lld written at %lld",
					   (long long)chip.alarms_set[i], (long long)chip.alarms_set_at[i]);
		}
	}
	settle();
	return 0;
}
