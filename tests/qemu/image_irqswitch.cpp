// Test image: interrupts arrive and tasks switch. The decrementer ticks
// while a second of busy-waiting passes; an MPIC global timer's handler
// runs through the external-interrupt dispatch; two kernel threads hand
// control back and forth through task_switch, each keeping its
// non-volatile registers and CR fields; a thread whose function returns
// stops at the trap that ends kernel threads.
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq_regs.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>
#include <zelvo/sched/task.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <arch/irq.h>
#include <arch/mpic_timer.h>
#include <arch/switch_to.h>

extern "C" void kernel_thread_start(void);

// A kernel thread made by process duplication, as kthreadd makes them.
static void test_thread(const char *name, int (*fn)(void *), void *arg)
{
	BUG_ON(kernel_thread_fork(fn, arg, name, DUP_FS | DUP_FILES) < 0);
}

static int ticks_over_a_second(void)
{
	unsigned long start = jiffies;
	mdelay(1000);
	pr_info("test tick: jiffies advanced %lu in one second\n", jiffies - start);
	return 0;
}

static DECLARE_COMPLETION(timer_fired);
static unsigned int timer_irq_regs_seen;

static irqreturn_t on_timer(int irq, void *dev)
{
	if (get_irq_regs())
		timer_irq_regs_seen++;
	complete(&timer_fired);
	return IRQ_RET_HANDLED;
}

static int global_timer_fires(void)
{
	int dev;

	struct mpic_timer *t = mpic_request_timer(on_timer, &dev, 1);
	if (!t) {
		pr_info("test mpic timer: no timer\n");
		return 0;
	}
	mpic_start_timer(t);
	unsigned long left = wait_for_completion_timeout(&timer_fired, 3 * HZ);
	mpic_stop_timer(t);
	mpic_free_timer(t);
	pr_info("test mpic timer: %s through do_IRQ\n", left && timer_irq_regs_seen ? "fired" : "did not fire");
	return 0;
}

/* Two threads, each holding its own values in r14-r31 and CR fields 2-4 across every switch. */

static DECLARE_COMPLETION(to_a);
static DECLARE_COMPLETION(to_b);
static DECLARE_COMPLETION(both_done);
static int rounds_left[2] = {5, 5};
static int kept[2];

#define NV_REGS(X) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29)

// Puts seed-derived values in the non-volatile registers, waits for the
// other thread, and reports whether the values are still there.
static noinline bool switch_keeps_registers(unsigned long seed, struct completion *mine, struct completion *other)
{
	// Named as clobbered, so that the caller's values are saved and restored around ours.
	__asm__ __volatile__("" ::: "r14", "r15", "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24",
			     "r25", "r26", "r27", "r28", "r29");
#define DECL(n) register unsigned long r##n __asm__("r" #n) = seed + n;
	NV_REGS(DECL)
#undef DECL
#define PIN(n) __asm__ __volatile__("" : "+r"(r##n));
	NV_REGS(PIN)
	unsigned long cr_in = (seed >> 12) * 0x00111000, cr_out;
	__asm__ __volatile__("mtcrf 0x38, %0" ::"r"(cr_in) : "cr2", "cr3", "cr4");
	complete(other);
	wait_for_completion(mine);
	__asm__ __volatile__("mfcr %0" : "=r"(cr_out));
	NV_REGS(PIN)
#undef PIN
	bool ok = (cr_out & 0x00fff000) == cr_in;
#define CHECK(n) ok = ok && r##n == seed + n;
	NV_REGS(CHECK)
#undef CHECK
	return ok;
}

static int ping_pong(void *arg)
{
	int me = (int)(unsigned long)arg;
	struct completion *mine = me ? &to_b : &to_a, *other = me ? &to_a : &to_b;

	if (me)
		wait_for_completion(mine);
	while (rounds_left[me]--)
		if (switch_keeps_registers(me ? 0xb000 : 0xa000, mine, other))
			kept[me]++;
	pr_info("test switch: thread %c kept its registers %d of 5 times\n", me ? 'b' : 'a', kept[me]);
	complete(other);
	complete(&both_done);
	// Stays asleep: ending a thread comes with task exit.
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

static int returns_at_once(void *arg) { return 0; }

static int threads_switch(void)
{
	test_thread("ping", ping_pong, (void *)0);
	test_thread("pong", ping_pong, (void *)1);
	wait_for_completion(&both_done);
	wait_for_completion(&both_done);
	pr_info("test switch: %s\n", kept[0] == 5 && kept[1] == 5 ? "PASSED" : "FAILED");

	// Last: the trap stops the machine.
	// The start routine calls the function and then traps: four words in.
	pr_info("test switch: trap expected at %08lx\n", (unsigned long)kernel_thread_start + 16);
	test_thread("returns", returns_at_once, nullptr);
	msleep(1000);
	pr_info("test switch: the returning thread did not stop\n");
	return 0;
}

static int irqswitch_tests(void)
{
	ticks_over_a_second();
	global_timer_fires();
	return threads_switch();
}
late_initcall(irqswitch_tests);
