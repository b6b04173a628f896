/*
 * Waiting for grace periods of several RCU flavours at once
 * (kernel/rcu/tiny.cpp): one waiter per flavour, queued with the flavour's
 * call function and completed by wakeme_after_rcu.
 */
#pragma once

#include <zelvo/rcupdate.h>
#include <zelvo/completion.h>

typedef void (*call_rcu_func_t)(struct callback_head *head, rcu_callback_t func);

struct rcu_gp_waiter {
	struct callback_head head;
	struct completion completion;
};

void __wait_rcu_gp(bool checktiny, unsigned int n, call_rcu_func_t *crcu_array, struct rcu_gp_waiter *rs_array);
