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

/* The primary handler of a request that gives only a thread function. */
irqreturn_t irq_primary_wake_thread(int irq, void *cookie);

/* Results of request_any_context_irq: installed as a primary handler, or as a thread function. */
enum {
	IRQC_HARD = 0,
	IRQC_NESTED = 1,
};
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *cookie);

/* Per-CPU lines: one action whose cookie is per-CPU data. */
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			 void *percpu_cookie);
static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *name,
				     void *percpu_cookie)
{
	return __request_percpu_irq(irq, handler, 0, name, percpu_cookie);
}
void free_percpu_irq(unsigned int irq, void *percpu_cookie);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

/* NMI lines. */
int irq_request_nmi_line(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			 void *cookie);
const char *irq_free_nmi_line(unsigned int irq, void *cookie);
int prepare_percpu_nmi(unsigned int irq);
void irq_teardown_percpu_nmi(unsigned int irq);
void irq_free_percpu_nmi(unsigned int irq, void *percpu_cookie);

/* Device-managed requests, freed when the driver detaches (kernel/irq/devres.cpp). */
struct device;
struct module;
struct irq_affinity_desc;
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long flags, const char *name, void *cookie);
static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				   unsigned long flags, const char *name, void *cookie)
{
	return devm_request_threaded_irq(dev, irq, handler, nullptr, flags, name, cookie);
}
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long flags, const char *name, void *cookie);
void devm_free_irq(struct device *dev, unsigned int irq, void *cookie);
int __devm_irq_alloc_descs(struct device *dev, int irq, unsigned int from, unsigned int cnt, int node,
			   struct module *owner, const struct irq_affinity_desc *affinity);

/* Line control: nested disables, waiting for handlers, wake-up arming, chip state. */
int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
/* Wakes the thread of the action with cookie, as its primary handler returning IRQ_WAKE_THREAD would. */
void irq_wake_thread(unsigned int irq, void *cookie);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

/* Chip state selector: the controller is servicing the interrupt. Other values pass through unchanged. */
#define CHIP_STATE_ACTIVE 1
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool value);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);

/* Set by "threadirqs": primary handlers run in threads. */
extern bool force_irqthreads;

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
/* The early initcall that starts the softirq thread. */
int softirq_spawn_threads(void);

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

/* ---- Interrupt information files (kernel/irq/proc.cpp) ---- */
struct seq_file;
struct irq_desc;
/* The row of /proc/interrupts at position pos (the header before line 0, the processor's rows at nr_irqs). */
int irq_proc_show_interrupts(struct seq_file *p, loff_t pos);
/* Creates /proc/irq and a directory for each line that exists; once, from the init thread. */
void irq_proc_init(void);
void irq_proc_add_line(unsigned int irq, struct irq_desc *desc);
void irq_proc_remove_line(unsigned int irq, struct irq_desc *desc);
void irq_proc_add_action(unsigned int irq, struct irqaction *action);
void irq_proc_remove_action(unsigned int irq, struct irqaction *action);
/* The processor layer's rows of /proc/interrupts, with the number column's width. */
void arch_show_interrupts(struct seq_file *p, int prec);
/* Creates /sys/kernel/irq and adds the lines that exist. */
int irq_sysfs_setup(void);
