/* Shared by the RCU flavours in this directory. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/bottom_half.h>
#include <zelvo/slab.h>

/*
 * Invokes one callback with bottom halves disabled. A callback without a
 * function is reported through what the slab knows of it and skipped:
 * calling it would jump to address 0. It still counts as invoked.
 */
static inline void rcu_invoke_checked(struct callback_head *rhp)
{
	if (!rhp->func) {
		kmem_dump_obj(rhp);
		return;
	}
	local_bh_disable();
	rhp->func(rhp);
	_local_bh_enable();
}
