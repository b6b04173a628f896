/* Softirqs: ten fixed deferred-work vectors (kernel/softirq.cpp). */
#pragma once

#include <zelvo/types.h>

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
