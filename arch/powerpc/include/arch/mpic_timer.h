/*
 * The MPIC's global timers as drivers use them: one-shot or periodic
 * hardware timers that raise an interrupt after a number of seconds
 * (arch/powerpc/sysdev/mpic_timer.cpp).
 */
#pragma once

#include <zelvo/interrupt.h>
#include <zelvo/types.h>

struct cascade_priv;

/* A driver's handle on one timer, or on the high timer of a cascaded pair. */
struct mpic_timer {
	void *dev;
	struct cascade_priv *cascade_handle;
	unsigned int num;
	unsigned int irq;
};

struct mpic_timer *mpic_request_timer(irq_handler_t fn, void *dev, time64_t time);
void mpic_start_timer(struct mpic_timer *handle);
void mpic_stop_timer(struct mpic_timer *handle);
void mpic_get_remain_time(struct mpic_timer *handle, time64_t *time);
void mpic_free_timer(struct mpic_timer *handle);
