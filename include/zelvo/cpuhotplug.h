/*
 * CPU hotplug states (kernel/cpu.cpp): callbacks run when a processor comes
 * up or goes away. The one processor of this system never goes away, so
 * teardown callbacks are recorded but only run if a processor is taken down.
 */
#pragma once

#include <zelvo/types.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_RADIX_DEAD,
	CPUHP_ONLINE,
};

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);

/* Registers the callbacks without running the startup one now. */
static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

/* The name registered for a state, or NULL. */
const char *cpuhp_state_name(enum cpuhp_state state);
/* Runs the teardown callbacks of every state for a processor going away, top down. */
int cpuhp_run_teardown(unsigned int cpu);
