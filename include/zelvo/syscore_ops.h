/*
 * System-core operations: callbacks of core code (interrupt controllers,
 * timers) for suspend, resume and shutdown (drivers/base/syscore.cpp).
 */
#pragma once

#include <zelvo/list.h>

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
/* The shutdown callbacks, newest first, before the machine goes down. */
void syscore_shutdown(void);
