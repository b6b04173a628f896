// The decrementer as the tick device, under the real clock-event, tick and
// high-resolution timer code, driven step by step by a model of the e500's
// decrementer: DEC counts the time base down, reaching zero sets TSR[DIS],
// which interrupts while TCR[DIE] and MSR[EE] are set (held while EE is
// clear, as a level would be), and the vector acknowledges DIS before
// timer_interrupt runs. Each order of events that could leave the tick
// unprogrammed is arranged on purpose: the decrementer running out at each
// point of the next event's programming, from a task and from a work
// callback in the interrupt; the work interrupt raised from a task and
// taken half-way; the interrupt's hang path; the device stopped with
// nothing queued and brought back. After each, the tick must go on.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../kernel/time/tick-internal.h"

#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/time.h>
#include <zelvo/clockchips.h>
#include <zelvo/hrtimer.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq_work.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/tick.h>
#include <zelvo/timekeeping.h>

#include <arch/host_irq.h>

namespace {

u64 tb_now() { return (u64)host_sprs[SPRN_TBRU] << 32 | (u32)host_sprs[SPRN_TBRL]; }

void set_tb(u64 tb)
{
	host_sprs[SPRN_TBRU] = (unsigned long)(tb >> 32);
	host_sprs[SPRN_TBRL] = (unsigned long)(u32)tb;
}

// The decrementer: where its count reaches zero while it counts.
struct {
	bool counting;
	u64 zero_at;
	unsigned long writes;
	// Runs at a write, before it takes effect (the point under test).
	void (*before_write)(unsigned long value);
} dec;

void dec_take(struct host_irq_source *);
struct host_irq_source dec_irq = {.handler = dec_take, .name = "decrementer"};

// Reaching zero sets the status; with the interrupt enabled it is raised.
void dec_expire()
{
	dec.counting = false;
	host_sprs[SPRN_TSR] |= TSR_DIS;
	if (host_sprs[SPRN_TCR] & TCR_DIE)
		host_irq_inject(&dec_irq);
}

void dec_write(unsigned int, unsigned long value)
{
	if (dec.before_write) {
		auto hook = dec.before_write;
		dec.before_write = nullptr;
		hook(value);
	}
	host_sprs[SPRN_DEC] = value;
	dec.writes++;
	dec.counting = value != 0;
	dec.zero_at = tb_now() + value;
}

unsigned long dec_read(unsigned int)
{
	return dec.counting && dec.zero_at > tb_now() ? (unsigned long)(dec.zero_at - tb_now()) : 0;
}

// TSR: a one clears the bit.
void tsr_write(unsigned int spr, unsigned long value) { host_sprs[spr] &= ~value; }

unsigned long dec_interrupts;

void dec_take(struct host_irq_source *)
{
	// Level: a status acknowledged meanwhile raises nothing.
	if (!(host_sprs[SPRN_TSR] & TSR_DIS))
		return;
	dec_interrupts++;
	mtspr(SPRN_TSR, TSR_DIS);
	struct pt_regs regs = {};
	timer_interrupt(&regs);
}

// Lets the time base run on by ticks, the decrementer running out on the way
// at its moments (its interrupt taken then, or held while disabled).
void tb_pass(u64 ticks)
{
	u64 target = tb_now() + ticks;

	while (dec.counting && dec.zero_at <= target) {
		if (tb_now() < dec.zero_at)
			set_tb(dec.zero_at);
		dec_expire();
	}
	if (tb_now() < target)
		set_tb(target);
}

// Time-base ticks per nanosecond-valued interval (125 MHz without a tree).
u64 tb_of_ns(u64 ns) { return ns * ppc_tb_freq / NSEC_PER_SEC; }

void pass_ns(u64 ns) { tb_pass(tb_of_ns(ns)); }

struct probe {
	struct hrtimer timer;
	int runs = 0;
	ktime_t ran_at = 0;
};

enum hrtimer_restart probe_fn(struct hrtimer *t)
{
	probe *p = container_of(t, probe, timer);
	p->runs++;
	p->ran_at = ktime_get();
	return HRTIMER_NORESTART;
}

class DecrementerTick : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		host_spr_write_hook[SPRN_DEC] = dec_write;
		host_spr_read_hook[SPRN_DEC] = dec_read;
		host_spr_write_hook[SPRN_TSR] = tsr_write;
		set_tb(0x1000);
		// Rated above the host's stand-in device, the decrementer keeps the tick.
		decrementer_clockevent.rating = 300;
		ktest_time_boot();
		// Two ticks: the first switches to high resolution.
		pass_ns(3 * TICK_NSEC);
		ASSERT_EQ(tick_cpu_device.evtdev, &decrementers);
		ASSERT_TRUE(hrtimer_cpu_record.flags & HRTIMER_CPU_HRES_ACTIVE);
	}

	void SetUp() override { ASSERT_FALSE(irqs_disabled()); }

	// The tick goes on: a tenth of a second moves jiffies by ten, and
	// the decrementer counts towards the next tick.
	static void expect_tick_goes_on(const char *after)
	{
		unsigned long j0 = jiffies;
		pass_ns(100 * NSEC_PER_MSEC);
		EXPECT_EQ(jiffies - j0, 10ul) << after;
		EXPECT_TRUE(dec.counting) << after;
		EXPECT_LE(dec.zero_at, tb_now() + tb_of_ns(TICK_NSEC)) << after;
		EXPECT_NE(decrementers_next_tb, ~0ull) << after;
		EXPECT_FALSE(hrtimer_cpu_record.flags & HRTIMER_CPU_HANG_DETECTED) << after;
	}

	static void init(probe &p)
	{
		hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
		p.timer.function = probe_fn;
	}
};

// The running count reaches zero now: the time base is moved to its end.
void expire_now(unsigned long)
{
	if (dec.counting)
		set_tb(dec.zero_at);
	dec_expire();
}

} // namespace

TEST_F(DecrementerTick, the_tick_runs_on_the_decrementer_model)
{
	unsigned long interrupts = dec_interrupts;
	expect_tick_goes_on("plain ticks");
	EXPECT_GE(dec_interrupts - interrupts, 10ul);
}

TEST_F(DecrementerTick, running_out_at_each_point_of_programming_an_earlier_event)
{
	{
		SCOPED_TRACE("before the write");
		probe p;
		init(p);
		pass_ns(TICK_NSEC / 2);
		u64 tick_zero = dec.zero_at;
		// A slow programming: the tick's count runs out between the next
		// event's store and its write to the decrementer.
		dec.before_write = expire_now;
		hrtimer_start(&p.timer, 1 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
		EXPECT_EQ(dec.before_write, nullptr) << "the earlier event was written";
		EXPECT_GE(tb_now(), tick_zero);
		// The status set meanwhile is taken as interrupts come back on,
		// and runs what is due by then: the earlier event with the tick.
		EXPECT_EQ(p.runs, 1);
		expect_tick_goes_on("after the slow programming");
	}
	{
		SCOPED_TRACE("after the write");
		probe p;
		init(p);
		pass_ns(TICK_NSEC / 2);
		ktime_t start = ktime_get();
		hrtimer_start(&p.timer, 1 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
		// Its count runs out at once, while interrupts are disabled.
		local_irq_disable();
		expire_now(0);
		EXPECT_EQ(p.runs, 0) << "held";
		local_irq_enable();
		EXPECT_EQ(p.runs, 1);
		EXPECT_GE(p.ran_at - start, (ktime_t)NSEC_PER_MSEC);
		EXPECT_LT(p.ran_at - start, (ktime_t)(NSEC_PER_MSEC + 1000));
		expect_tick_goes_on("after the earlier event");
	}
}

probe from_work;
void start_from_work(struct irq_work *) { hrtimer_start(&from_work.timer, 1 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD); }

TEST_F(DecrementerTick, work_in_the_interrupt_programs_an_earlier_event)
{
	struct irq_work work = IRQ_WORK_INIT_HARD(start_from_work);
	from_work = probe();
	init(from_work);

	pass_ns(TICK_NSEC / 2);
	ktime_t start = ktime_get();
	// Queued with interrupts off, the work runs in the next interrupt,
	// which it asks for at once, before the event check.
	local_irq_disable();
	irq_work_queue(&work);
	EXPECT_EQ(host_sprs[SPRN_DEC], 1ul) << "the work asks for the interrupt now";
	local_irq_enable();
	tb_pass(1);
	EXPECT_FALSE(irq_work_pending);
	pass_ns(2 * NSEC_PER_MSEC);
	EXPECT_EQ(from_work.runs, 1);
	EXPECT_LT(from_work.ran_at - start, (ktime_t)(NSEC_PER_MSEC + 20000));
	expect_tick_goes_on("after work that programmed");
}

int work_runs;
void count_work(struct irq_work *) { work_runs++; }

TEST_F(DecrementerTick, the_work_interrupt_raised_by_a_task_and_taken_half_way)
{
	struct irq_work work = IRQ_WORK_INIT_HARD(count_work);
	work_runs = 0;

	pass_ns(TICK_NSEC / 3);
	// Between the pending mark and the write of 1, the tick's count runs
	// out and the interrupt is taken there, interrupts being enabled: it
	// runs the work and re-arms; the write of 1 then lands on top.
	dec.before_write = expire_now;
	irq_work_queue(&work);
	EXPECT_EQ(dec.before_write, nullptr);
	EXPECT_EQ(work_runs, 1) << "taken inside the raise";
	tb_pass(1);
	EXPECT_EQ(work_runs, 1) << "and not run twice";
	EXPECT_FALSE(irq_work_pending);
	expect_tick_goes_on("after the raise");
}

int hog_runs;
// Each run takes 5 µs and wants to run again 1 µs after it started: the
// interrupt cannot catch up and gives up after three tries.
enum hrtimer_restart hog_fn(struct hrtimer *t)
{
	if (++hog_runs >= 12)
		return HRTIMER_NORESTART;
	hrtimer_set_expires(t, ktime_get() + 1000);
	set_tb(tb_now() + tb_of_ns(5000));
	return HRTIMER_RESTART;
}

TEST_F(DecrementerTick, the_hang_path_gives_the_tick_back)
{
	struct hrtimer_cpu *c = &hrtimer_cpu_record;
	struct hrtimer hog;
	u16 hangs = c->nr_hangs;
	KlogCapture log;

	hog_runs = 0;
	hrtimer_init(&hog, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hog.function = hog_fn;
	hrtimer_start(&hog, 1 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
	// Up to the first interrupt that gives up (a few milliseconds).
	for (int us = 0; c->nr_hangs == hangs && us < 20000; us++)
		pass_ns(1000);
	ASSERT_EQ(c->nr_hangs, hangs + 1);
	EXPECT_TRUE(c->flags & HRTIMER_CPU_HANG_DETECTED);
	EXPECT_TRUE(dec.counting) << "the device is given a breath, not stopped";
	EXPECT_NE(decrementers_next_tb, ~0ull);
	EXPECT_LE(dec.zero_at, tb_now() + tb_of_ns(15000 + 1000)) << "as long as the three tries took";

	// A timer started meanwhile waits for that interrupt, which reprograms.
	probe p;
	init(p);
	hrtimer_start(&p.timer, 50 * 1000, HRTIMER_MODE_REL_HARD);
	pass_ns(2 * NSEC_PER_MSEC);
	EXPECT_EQ(hog_runs, 12);
	EXPECT_GE(c->nr_hangs, hangs + 2) << "the hog hung the interrupt again";
	EXPECT_EQ(p.runs, 1);
	expect_tick_goes_on("after the hangs");
	EXPECT_TRUE(log.contains("hrtimer: interrupt took")) << log.joined();
}

TEST_F(DecrementerTick, a_device_stopped_with_nothing_queued_comes_back_for_the_next_timer)
{
	struct hres_tick *ts = &hres_tick_record;

	// With the tick's own timer gone nothing is queued: the device stops.
	hrtimer_cancel(&ts->sched_timer);
	EXPECT_TRUE(clockevent_state_oneshot_stopped(&decrementers));
	EXPECT_EQ(decrementers_next_tb, ~0ull) << "nothing due";
	EXPECT_EQ(host_sprs[SPRN_DEC], 0x7ffffffful);
	unsigned long j0 = jiffies;
	pass_ns(5 * TICK_NSEC);
	EXPECT_EQ(jiffies, j0) << "no tick while stopped";

	// The next timer brings it back to one-shot, programmed for its expiry.
	probe p;
	init(p);
	ktime_t start = ktime_get();
	hrtimer_start(&p.timer, 3 * NSEC_PER_MSEC, HRTIMER_MODE_REL_HARD);
	EXPECT_TRUE(clockevent_state_oneshot(&decrementers));
	EXPECT_TRUE(dec.counting);
	pass_ns(4 * NSEC_PER_MSEC);
	EXPECT_EQ(p.runs, 1);
	EXPECT_LT(p.ran_at - start, (ktime_t)(3 * NSEC_PER_MSEC + 1000));

	// The tick again, as its set-up starts it: its first expiry counts the
	// ticks missed while it was stopped.
	hrtimer_forward(&ts->sched_timer, ktime_get(), TICK_NSEC);
	hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	pass_ns(TICK_NSEC);
	EXPECT_EQ(jiffies - j0, 6ul) << "5 ticks stopped, 4 ms, a tick";
	expect_tick_goes_on("after the restart");
}
