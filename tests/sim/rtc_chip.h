// A battery-backed clock chip for tests of the RTC class: a seconds counter
// that runs with the host's test clock, one hardware alarm (an hrtimer at
// the moment the counter reaches it, which calls rtc_update_irq as the
// chip's interrupt would), alarm fields the chip does not hold read back as
// -1, a frequency correction, failures on request and a record of what the
// class asked of it. Its parent device is a plain device of its own, named
// "rtcchipN"; the clock goes away with that device's managed resources.
// Include after the system headers, like every kernel header.
#pragma once

#include <functional>
#include <vector>

#include <zelvo/hrtimer.h>
#include <zelvo/rtc.h>

struct rtc_chip {
	// Fields of the alarm read_alarm reports; the others read as -1.
	enum : unsigned int {
		SEC = 1,
		MIN = 2,
		HOUR = 4,
		MDAY = 8,
		MON = 16,
		YEAR = 32,
		TIME_OF_DAY = SEC | MIN | HOUR,
		ALL = 63,
	};

	struct device parent;
	struct rtc_device *rtc = nullptr;
	// The table the clock registers with; a test may empty slots first.
	struct rtc_driver_ops ops;

	// The counter read secs_at_set when the host clock read set_at_ns.
	time64_t secs_at_set = 0;
	unsigned long long set_at_ns = 0;

	// What read_time, set_time and read_alarm answer instead of working (0: they
	// work).
	int read_error = 0;
	int set_error = 0;
	int read_alarm_error = 0;
	// The next set_alarm_failures calls of set_alarm fail with set_alarm_error.
	int set_alarm_failures = 0;
	int set_alarm_error = -EIO;

	// The hardware alarm.
	time64_t alarm_secs = 0;
	bool alarm_enabled = false;
	unsigned int alarm_fields = ALL;
	// When set, read_alarm reports these fields as they are.
	const struct rtc_time *alarm_report = nullptr;
	struct hrtimer alarm_timer;

	// What the class did: times and alarms written, alarm enables, interrupts
	// raised.
	std::vector<time64_t> times_set;
	int alarm_reads = 0;
	// Runs inside each read_alarm, before the fields are read.
	std::function<void()> on_read_alarm;
	std::vector<time64_t> alarms_set;
	// The counter when each alarm was written.
	std::vector<time64_t> alarms_set_at;
	int irq_on = 0, irq_off = 0, interrupts = 0;
	long correction = 0;

	explicit rtc_chip(time64_t now, bool wake_capable = true);
	~rtc_chip();
	rtc_chip(const rtc_chip &) = delete;
	rtc_chip &operator=(const rtc_chip &) = delete;

	time64_t now() const;
	void set_now(time64_t secs);
	// Allocates the clock on the parent, with the range, and registers it:
	// 0 or the error; the clock stays allocated when registration fails.
	int register_clock(time64_t range_min = 0, u64 range_max = 0);
	// The parent lets go of its managed resources: the clock is unregistered.
	void unregister_clock();
	// The chip of a parent device the class hands a driver operation.
	static rtc_chip *of(struct device *parent);
};
