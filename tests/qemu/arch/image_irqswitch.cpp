// Test image: interrupts arrive and tasks switch. The decrementer ticks
// while a second of busy-waiting passes; an MPIC global timer's handler
// runs through the external-interrupt dispatch; the UART's interrupt,
// mapped from the tree, raises a softirq in its handler that runs at
// interrupt exit; two kernel threads hand control back and forth through
// task_switch, each keeping its non-volatile registers (r13-r31) and CR
// fields; a thread whose function returns stops at the trap that ends
// kernel threads.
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
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <arch/io.h>
#include <arch/irq.h>
#include <arch/layout.h>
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

/* The UART's interrupt: a softirq raised in its handler runs at interrupt exit. */

#define UART_IER 1
#define UART_IIR 2
#define UART_IER_THRI 0x02

static volatile u8 *uart_regs;
static struct task_struct *uart_waiter;
static volatile bool uart_handled, uart_softirq_done;
static bool softirq_at_exit;

// At interrupt exit the softirq runs on its own stack, still in the
// interrupted task, after the handler and outside it.
static void uart_softirq_fn(struct tasklet_struct *t)
{
	(void)t;
	unsigned long base = (unsigned long)__builtin_frame_address(0) & ~(unsigned long)(THREAD_SIZE - 1);
	softirq_at_exit = in_serving_softirq() && !in_hardirq() && uart_handled && current == uart_waiter &&
			  (void *)base == softirq_stack;
	uart_softirq_done = true;
}
static DECLARE_TASKLET(uart_tasklet, uart_softirq_fn);

static irqreturn_t on_uart(int irq, void *dev)
{
	(void)irq;
	(void)dev;
	// The transmitter-empty interrupt: quieted, then the rest handed on.
	out_8(uart_regs + UART_IER, 0);
	(void)in_8(uart_regs + UART_IIR);
	uart_handled = true;
	tasklet_schedule(&uart_tasklet);
	return IRQ_RET_HANDLED;
}

static int uart_interrupt_raises_a_softirq(void)
{
	struct device_node *np = of_find_node_by_path("/soc@e0000000/serial@4500");
	unsigned int virq = np ? irq_of_parse_and_map(np, 0) : 0;
	uart_regs = np ? (volatile u8 *)of_iomap(np, 0) : nullptr;
	of_node_put(np);
	if (!virq || !uart_regs) {
		pr_info("test uart irq: no mapping\n");
		return 0;
	}
	pr_info("test uart irq: source %lu mapped to virq %u\n", virq_to_hw(virq), virq);
	BUG_ON(request_irq(virq, on_uart, 0, "uart-test", &uart_regs));
	uart_waiter = current;
	// The transmitter is empty: enabling its interrupt raises it at once.
	out_8(uart_regs + UART_IER, UART_IER_THRI);
	unsigned long until = jiffies + HZ;
	while (!uart_softirq_done && time_before(jiffies, until))
		cpu_relax();
	free_irq(virq, &uart_regs);
	pr_info("test uart irq: the handler %s, the softirq it raised %s\n", uart_handled ? "ran" : "did not run",
		softirq_at_exit ? "ran at interrupt exit" : uart_softirq_done ? "ran elsewhere" : "did not run");
	return 0;
}

/* Two threads, each holding its own values in r13-r31 and CR fields 2-4 across every switch. */

static DECLARE_COMPLETION(to_a);
static DECLARE_COMPLETION(to_b);
static DECLARE_COMPLETION(both_done);
static int rounds_left[2] = {5, 5};
static int kept[2];

#define SEEDED_REGS 19 // r13 to r31

// Saves the caller's r13-r31 and CR, loads r13-r31 with seed + n and CR
// fields 2-4 from out[19], calls wait(arg), stores what r13-r31 and CR
// hold afterwards in out[0..19], and restores the caller's. Written out
// whole, so that no compiler-chosen register escapes the check.
extern "C" void switch_with_seeded_registers(unsigned long seed, void (*wait)(void *), void *arg, unsigned long *out);
__asm__(".text\n"
	".globl switch_with_seeded_registers\n"
	".type switch_with_seeded_registers, @function\n"
	"switch_with_seeded_registers:\n"
	"	stwu 1, -112(1)\n"
	"	mflr 0\n"
	"	stw 0, 116(1)\n"
	"	stmw 13, 20(1)\n"
	"	mfcr 0\n"
	"	stw 0, 8(1)\n"
	"	stw 6, 12(1)\n"
	"	mtctr 4\n"
	"	lwz 0, 76(6)\n"
	"	mtcrf 0x38, 0\n"
	"	addi 13, 3, 13\n	addi 14, 3, 14\n	addi 15, 3, 15\n	addi 16, 3, 16\n"
	"	addi 17, 3, 17\n	addi 18, 3, 18\n	addi 19, 3, 19\n	addi 20, 3, 20\n"
	"	addi 21, 3, 21\n	addi 22, 3, 22\n	addi 23, 3, 23\n	addi 24, 3, 24\n"
	"	addi 25, 3, 25\n	addi 26, 3, 26\n	addi 27, 3, 27\n	addi 28, 3, 28\n"
	"	addi 29, 3, 29\n	addi 30, 3, 30\n	addi 31, 3, 31\n"
	"	mr 3, 5\n"
	"	bctrl\n"
	"	lwz 12, 12(1)\n"
	"	stmw 13, 0(12)\n"
	"	mfcr 0\n"
	"	stw 0, 76(12)\n"
	"	lwz 0, 8(1)\n"
	"	mtcrf 0xff, 0\n"
	"	lmw 13, 20(1)\n"
	"	lwz 0, 116(1)\n"
	"	mtlr 0\n"
	"	addi 1, 1, 112\n"
	"	blr\n"
	".size switch_with_seeded_registers, . - switch_with_seeded_registers\n");

struct handover {
	struct completion *mine, *other;
};

// Runs with the seeded registers in place: the other thread runs meanwhile.
static void hand_over_and_wait(void *arg)
{
	auto *h = (struct handover *)arg;
	complete(h->other);
	wait_for_completion(h->mine);
}

// Whether every seeded register and CR field is still there after the other thread ran.
static noinline bool switch_keeps_registers(unsigned long seed, struct completion *mine, struct completion *other)
{
	unsigned long out[SEEDED_REGS + 1];
	unsigned long cr_in = (seed >> 12) * 0x00111000;
	struct handover h = {mine, other};

	out[SEEDED_REGS] = cr_in;
	switch_with_seeded_registers(seed, hand_over_and_wait, &h, out);
	bool ok = (out[SEEDED_REGS] & 0x00fff000) == cr_in;
	for (int i = 0; i < SEEDED_REGS; i++)
		ok = ok && out[i] == seed + 13 + i;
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
	uart_interrupt_raises_a_softirq();
	return threads_switch();
}
late_initcall(irqswitch_tests);
