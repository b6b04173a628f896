// Softirqs: pending vectors run in number order with interrupts enabled,
// after a hard interrupt, when bottom halves are re-enabled, or when the
// start-up code or a test runs them; at most ten passes within one tick.
#include <zelvo/interrupt.h>
#include <zelvo/bottom_half.h>
#include <zelvo/preempt.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/rcupdate.h>

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

struct irq_cpustat irq_stat;
static struct softirq_action softirq_vec[NR_SOFTIRQS];
unsigned int softirq_counts[NR_SOFTIRQS];

void softirq_set_handler(unsigned int nr, void (*action)(struct softirq_action *)) { softirq_vec[nr].action = action; }

void softirq_mark_pending(unsigned int nr) { irq_stat.softirq_pending |= 1u << nr; }

// There is no softirq thread yet: work raised from a task runs at the next
// bottom-half enable, interrupt exit or explicit run.
void softirq_raise_irqoff(unsigned int nr) { softirq_mark_pending(nr); }

void softirq_raise(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	softirq_raise_irqoff(nr);
	local_irq_restore(flags);
}

// The processing loop; entered and left with interrupts disabled.
static void softirq_run_pending(bool from_thread)
{
	unsigned long end = jiffies + 1;
	int restarts = 10;
	unsigned int pending = irq_stat.softirq_pending;

	preempt_count_add(SOFTIRQ_OFFSET);
	for (;;) {
		irq_stat.softirq_pending = 0;
		local_irq_enable();
		for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
			if (!(pending & 1))
				continue;
			struct softirq_action *h = &softirq_vec[nr];
			softirq_counts[nr]++;
			int prev = preempt_count();
			if (h->action)
				h->action(h);
			if (prev != preempt_count()) {
				pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       nr, softirq_to_name[nr], (void *)h->action, prev, preempt_count());
				current->preempt_count = prev;
			}
		}
		if (from_thread)
			rcu_quiescent_state();
		local_irq_disable();
		pending = irq_stat.softirq_pending;
		if (!pending)
			break;
		if (!time_before(jiffies, end) || need_resched() || --restarts == 0)
			break;
	}
	preempt_count_sub(SOFTIRQ_OFFSET);
	if (preempt_count() & IRQ_CONTEXT_MASK)
		pr_warn("softirq: interrupt context left behind: %08x\n", preempt_count());
}

void softirq_entry(void) { softirq_run_pending(false); }

void softirq_run_now(void)
{
	unsigned long flags;
	if (in_interrupt())
		return;
	local_irq_save(flags);
	if (irq_stat.softirq_pending)
		softirq_entry();
	local_irq_restore(flags);
}

void hardirq_enter(void) { preempt_count_add(HARDIRQ_OFFSET); }

void hardirq_exit(void)
{
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && irq_stat.softirq_pending)
		softirq_entry();
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	if (in_hardirq())
		pr_warn_once("softirq: bottom halves enabled in hard interrupt context\n");
	preempt_count_sub((int)cnt - 1);
	if (!in_interrupt() && irq_stat.softirq_pending) {
		unsigned long flags;
		local_irq_save(flags);
		if (irq_stat.softirq_pending)
			softirq_entry();
		local_irq_restore(flags);
	}
	preempt_count_sub(1);
}

void _local_bh_enable(void)
{
	if (in_hardirq())
		pr_warn_once("softirq: bottom halves enabled in hard interrupt context\n");
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

