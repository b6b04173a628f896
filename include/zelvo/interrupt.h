/*
 * Interrupt handlers and deferred work: installed actions of a line
 * (kernel/irq/manage.cpp), the ten softirq vectors (kernel/softirq.cpp) with
 * hard-interrupt entry and exit, and tasklets.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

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

/* Thread flag bits of an action. */
enum {
	IRQTHR_RUN = 0x1,
	IRQTHR_WARNED = 0x2,
	IRQTHR_AFFINITY = 0x4,
	IRQTHR_FORCED = 0x8,
	IRQTHR_READY = 0x10,
};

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

/* An action handler that claims nothing. */
irqreturn_t no_action(int irq, void *cookie);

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

/* A vector's slot: its handler receives the slot itself. */
struct softirq_action {
	void (*action)(struct softirq_action *self);
};

extern const char *const softirq_to_name[NR_SOFTIRQS];

/*
 * The per-processor record whose first word is the pending mask; the
 * processor layer's interrupt counters follow (arch_show_interrupts).
 */
struct irq_cpustat {
	unsigned int softirq_pending;
	unsigned int timer_irqs_event;
	unsigned int broadcast_irqs_event;
	unsigned int timer_irqs_others;
	unsigned int pmu_irqs;
	unsigned int mce_exceptions;
	unsigned int spurious_irqs;
	unsigned int sreset_irqs;
	unsigned int doorbell_irqs;
};
extern struct irq_cpustat irq_stat;
static inline unsigned int local_softirq_pending(void) { return irq_stat.softirq_pending; }

/* This processor's softirq thread; null until it is created. */
extern struct task_struct *ksoftirqd;

void softirq_set_handler(unsigned int nr, void (*action)(struct softirq_action *));
/* Sets the pending bit only; interrupts disabled. */
void softirq_mark_pending(unsigned int nr);
/* Sets the pending bit and, outside interrupt context, wakes the softirq thread. */
void softirq_raise_irqoff(unsigned int nr);
void softirq_raise(unsigned int nr);
/* Runs the pending vectors; entered and left with interrupts disabled. */
void softirq_entry(void);
/* Runs softirq_entry on the softirq stack (arch). */
void do_softirq_own_stack(void);
/* Accounting of every hard interrupt, around its handling. */
void hardirq_enter(void);
void hardirq_exit(void);
/*
 * Runs pending softirqs now, from a task, unless in interrupt context
 * (interrupts may be on): what the softirq thread does once it exists.
 */
void softirq_run_now(void);
/* Start-up: the tasklet lists and their vectors. */
void softirq_early_init(void);

/* ---- Tasklets ------------------------------------------------------------ */

/* State bit: queued and going to run. */
#define TASKLET_STATE_SCHED 0x1UL

struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count;
	bool with_callback;
	union {
		void (*callback)(struct tasklet_struct *t);
		void (*func)(unsigned long data);
	};
	unsigned long data;
};

#define DECLARE_TASKLET(name, _callback) \
	struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), true, {.callback = _callback}, 0}

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *t));
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long data), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
/* Waits until t is neither queued nor running; may sleep. */
void tasklet_kill(struct tasklet_struct *t);

static inline bool tasklet_test_and_set_scheduled(struct tasklet_struct *t)
{
	return __atomic_fetch_or(&t->state, TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & TASKLET_STATE_SCHED;
}

/* Queues t on the normal list unless it is queued already. */
static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!tasklet_test_and_set_scheduled(t))
		__tasklet_schedule(t);
}

/* The same on the high-priority list, served before every other vector. */
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!tasklet_test_and_set_scheduled(t))
		__tasklet_hi_schedule(t);
}

/* A disabled tasklet stays queued and runs once it is enabled again. */
static inline void tasklet_disable_nosync(struct tasklet_struct *t) { atomic_inc(&t->count); }
static inline void tasklet_disable(struct tasklet_struct *t) { tasklet_disable_nosync(t); }
static inline void tasklet_enable(struct tasklet_struct *t) { atomic_dec(&t->count); }
