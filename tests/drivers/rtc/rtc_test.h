/*
 * What the RTC tests share: the start-up the class needs (the VFS with
 * character devices, sequence files, /proc, the device model and the "rtc"
 * class with its node numbers, as start-up makes them, once per program),
 * calendar helpers and the event word a clock holds. Include after the
 * system headers.
 */
#pragma once

#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/ksysfs.h"
#include "../../fs/proc/proc_env.h"
#include "sim/rtc_chip.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/rtc.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

namespace rtc_test {

inline void boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	proc_test_boot();
	device_model_init();
	ktest_boot_irq();
	ASSERT_EQ(rtc_class_setup(), 0);
}

inline time64_t secs_of(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0)
{
	return mktime64((unsigned int)year, (unsigned int)mon, (unsigned int)mday, (unsigned int)hour,
			(unsigned int)min, (unsigned int)sec);
}

inline struct rtc_time tm_of(time64_t secs)
{
	struct rtc_time tm;
	rtc_time64_to_tm(secs, &tm);
	return tm;
}

inline std::string date_of(time64_t secs)
{
	char buf[32];
	struct rtc_time tm = tm_of(secs);
	snprintf(buf, sizeof(buf), "%ptR", &tm);
	return buf;
}

// The event word, taken as a reader of the node would take it.
inline unsigned long take_events(struct rtc_device *rtc)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc->event_lock, flags);
	unsigned long word = rtc->event_word;
	rtc->event_word = 0;
	spin_unlock_irqrestore(&rtc->event_lock, flags);
	return word;
}

// Lets the workqueue's workers (and every other runnable task) run.
inline void run_work() { ktest_run_tasks(); }

// Moves the host clock on, the chip's counter with it, and runs the work
// its alarm interrupts queued.
inline void pass_secs(unsigned int secs)
{
	ktest_clock_advance_ns((unsigned long long)secs * NSEC_PER_SEC);
	run_work();
}

// A test whose chips all go with it: the fixture boots once.
struct rtc_fixture : ::testing::Test {
	static void SetUpTestSuite() { boot(); }
	void SetUp() override { run_work(); }
	void TearDown() override { run_work(); }
};

} // namespace rtc_test
