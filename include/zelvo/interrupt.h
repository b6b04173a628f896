/*
 * Interrupt handlers and deferred work: installed actions of a line
 * (kernel/irq/manage.cpp) and the ten softirq vectors (kernel/softirq.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct task_struct;
struct proc_dir_entry;

/* What a handler says about an interrupt; results are OR-ed over a line's actions. */
typedef int irqreturn_t;
enum {
	IRQ_RET_NONE = 0,
	IRQ_RET_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
};

typedef irqreturn_t (*irq_handler_t)(int irq, void *cookie);

/* Request flags; the low four bits are a trigger type. */
enum {
	IRQREQ_TRIGGER_MASK = 0xf,
	IRQREQ_SHARED = 0x80,
	IRQREQ_PROBE_SHARED = 0x100,
	IRQREQ_TIMER = 0x200,
	IRQREQ_PERCPU = 0x400,
	IRQREQ_NOBALANCE = 0x800,
	IRQREQ_POLLABLE = 0x1000,
	IRQREQ_ONESHOT = 0x2000,
	IRQREQ_NO_SUSPEND = 0x4000,
	IRQREQ_NO_THREAD = 0x10000,
	IRQREQ_COND_SUSPEND = 0x40000,
	IRQREQ_NO_AUTOEN = 0x80000,
	IRQREQ_NO_DEBUG = 0x100000,
	IRQREQ_TIMER_FLAGS = IRQREQ_TIMER | IRQREQ_NO_SUSPEND | IRQREQ_NO_THREAD,
};

/* A line number that names no line. */
#define IRQ_NOT_CONNECTED 0x80000000U

/* One installed handler of a line. */
struct irqaction {
	irq_handler_t handler;
	void *cookie;
	void *percpu_cookie;
	struct irqaction *next;
	irq_handler_t thread_handler;
	struct task_struct *thread;
	struct irqaction *forced_secondary;
	u32 irq;
	u32 flags;
	unsigned long thread_bits;
	unsigned long oneshot_bit;
	const char *name;
	struct proc_dir_entry *proc_dir;
};

/* Installs a handler on a line: 0 or a negative error. */
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *cookie);
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *cookie)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
}
/* Removes the handler installed with cookie: the name it was requested with, or null. */
const char *free_irq(unsigned int irq, void *cookie);

/* ---- Softirqs ------------------------------------------------------------ */

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ = 1,
	NET_TX_SOFTIRQ = 2,
	NET_RX_SOFTIRQ = 3,
	BLOCK_SOFTIRQ = 4,
	IRQ_POLL_SOFTIRQ = 5,
	TASKLET_SOFTIRQ = 6,
	SCHED_SOFTIRQ = 7,
	HRTIMER_SOFTIRQ = 8,
	RCU_SOFTIRQ = 9,
	NR_SOFTIRQS = 10,
};

struct softirq_action {
	void (*action)(struct softirq_action *self);
};

extern const char *const softirq_to_name[NR_SOFTIRQS];

/* The per-processor record whose first word is the pending mask. */
struct irq_cpustat {
	unsigned int softirq_pending;
};
extern struct irq_cpustat irq_stat;
static inline unsigned int local_softirq_pending(void) { return irq_stat.softirq_pending; }

void softirq_set_handler(unsigned int nr, void (*action)(struct softirq_action *));
void softirq_mark_pending(unsigned int nr);
void softirq_raise_irqoff(unsigned int nr);
void softirq_raise(unsigned int nr);
void softirq_entry(void);
void hardirq_enter(void);
void hardirq_exit(void);
/* Runs pending softirqs now unless in interrupt context (interrupts may be on). */
void softirq_run_now(void);
