// A one-shot clock-event device over the test clock, standing in for the
// decrementer: a programmed interval of n device ticks (1 GHz, so n ns)
// expires when the test clock reaches it, and its interrupt is a host
// interrupt source, injected at that moment and taken as the hardware
// would take it (held while interrupts are disabled). Taking it installs an
// interrupted register frame (kernel or user mode, as the test sets) and
// runs the device's handler between hardirq_enter and hardirq_exit.
#pragma once

#include <zelvo/clockchips.h>
#include <arch/host_irq.h>

struct fake_clockevent {
	struct clock_event_device dev;
	struct host_irq_source irq;
	// The test-clock time the programmed interval ends at, while armed.
	bool armed;
	u64 expiry_ns;
	// Whether the interrupted frame is in user mode.
	bool from_user;
	// Programmings (set_next_event calls) so far.
	unsigned long programmed;
};

constexpr u32 FAKE_CLOCKEVENT_HZ = 1000000000;
constexpr unsigned long FAKE_CLOCKEVENT_MIN_TICKS = 1000;
constexpr unsigned long FAKE_CLOCKEVENT_MAX_TICKS = 0x7fffffff;

extern struct fake_clockevent fake_tick_device;

// Registers the device, as the platform's time set-up registers the decrementer.
void fake_clockevent_register(struct fake_clockevent *fc);
// Of the registered devices, the one whose interval ends first, if that is
// by target_ns.
struct fake_clockevent *fake_clockevent_due(u64 target_ns);
// Its interval ended: the interrupt is injected.
void fake_clockevent_fire(struct fake_clockevent *fc);
