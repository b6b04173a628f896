/* Bottom-half disabling: a count of 0x200 per level in the preemption word. */
#pragma once

#include <zelvo/preempt.h>
#include <zelvo/interrupt.h>

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void _local_bh_enable(void);

static __always_inline void local_bh_disable(void)
{
	preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	barrier();
}

static __always_inline void local_bh_enable(void)
{
	int count = preempt_count();

	// Most enables leave bottom halves still held by an outer level, or
	// find nothing pending: then dropping the level is all there is to it.
	if (likely(!(count & HARDIRQ_MASK) &&
		   (((count - SOFTIRQ_DISABLE_OFFSET) & IRQ_CONTEXT_MASK) || !local_softirq_pending()))) {
		barrier();
		preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
		return;
	}
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
