#include "fake_clockevent.h"

#include <zelvo/interrupt.h>
#include <zelvo/irq_regs.h>
#include <arch/ptrace.h>

extern u64 host_clock_ns;

static struct fake_clockevent *of_dev(struct clock_event_device *dev)
{
	return container_of(dev, struct fake_clockevent, dev);
}

static int fake_set_next_event(unsigned long ticks, struct clock_event_device *dev)
{
	struct fake_clockevent *fc = of_dev(dev);

	// One tick is one nanosecond.
	fc->expiry_ns = __atomic_load_n(&host_clock_ns, __ATOMIC_RELAXED) + ticks;
	fc->armed = true;
	fc->programmed++;
	return 0;
}

static int fake_stop(struct clock_event_device *dev)
{
	of_dev(dev)->armed = false;
	return 0;
}

static void fake_take(struct host_irq_source *src)
{
	struct fake_clockevent *fc = container_of(src, struct fake_clockevent, irq);
	struct pt_regs frame = {};

	frame.msr = fc->from_user ? MSR_PR : 0;
	struct pt_regs *old = set_irq_regs(&frame);
	hardirq_enter();
	fc->dev.event_handler(&fc->dev);
	hardirq_exit();
	set_irq_regs(old);
}

struct fake_clockevent fake_tick_device = {
	.dev = {
		.set_next_event = fake_set_next_event,
		.features = CLOCK_EVT_FEAT_ONESHOT,
		.set_state_oneshot_stopped = fake_stop,
		.set_state_shutdown = fake_stop,
		.name = "fake-oneshot",
		.rating = 200,
	},
	.irq = {
		.handler = fake_take,
		.name = "fake-oneshot",
	},
};

static struct fake_clockevent *registered[4];

void fake_clockevent_register(struct fake_clockevent *fc)
{
	for (auto &slot : registered) {
		if (!slot || slot == fc) {
			slot = fc;
			break;
		}
	}
	clockevents_config_and_register(&fc->dev, FAKE_CLOCKEVENT_HZ, FAKE_CLOCKEVENT_MIN_TICKS,
					FAKE_CLOCKEVENT_MAX_TICKS);
}

struct fake_clockevent *fake_clockevent_due(u64 target_ns)
{
	struct fake_clockevent *first = nullptr;

	for (auto *fc : registered)
		if (fc && fc->armed && fc->expiry_ns <= target_ns && (!first || fc->expiry_ns < first->expiry_ns))
			first = fc;
	return first;
}

void fake_clockevent_fire(struct fake_clockevent *fc)
{
	fc->armed = false;
	host_irq_inject(&fc->irq);
}
