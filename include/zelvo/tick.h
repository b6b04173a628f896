/*
 * The tick device and the clock-event registry (kernel/time/tick-common.cpp,
 * kernel/time/clockevents.cpp). Only what timekeeping and the clock-source
 * choice ask of them so far; the clock-event devices and the tick handlers
 * grow here.
 */
#pragma once

#include <zelvo/types.h>

struct clock_event_device;

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC,
	TICKDEV_MODE_ONESHOT,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

extern struct tick_device tick_cpu_device;

/* Whether the tick runs in one-shot mode (after the switch to high resolution). */
bool tick_oneshot_mode_active(void);
/* Timekeeping changed the clock source: the tick re-checks one-shot fitness. */
void tick_clock_changed(void);
/* Reports and clears the request left by tick_clock_changed. */
bool tick_check_clock_change(void);
void tick_suspend_device(void);
void tick_resume_device(void);

void clockevents_suspend_all(void);
void clockevents_resume_all(void);
