/*
 * CPU hotplug states (kernel/cpu.cpp): named steps of a processor's life,
 * each with callbacks for coming up and going down. The one processor of
 * this system reaches the final state during start-up and never leaves it,
 * so registering a state runs its start-up callback at once and removing it
 * runs its teardown.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_SLUB_DEAD = 12,
	CPUHP_MM_WRITEBACK_DEAD = 14,
	CPUHP_SOFTIRQ_DEAD = 17,
	CPUHP_BLOCK_SOFTIRQ_DEAD = 23,
	CPUHP_BIO_DEAD = 24,
	CPUHP_BLK_MQ_DEAD = 27,
	CPUHP_FS_BUFF_DEAD = 28,
	CPUHP_PRINTK_DEAD = 29,
	CPUHP_MM_MEMCQ_DEAD = 30,
	CPUHP_RADIX_DEAD = 32,
	CPUHP_PAGE_ALLOC = 33,
	CPUHP_NET_DEV_DEAD = 34,
	CPUHP_TOPOLOGY_PREPARE = 60,
	/* Asking for the first of a dynamic range allocates a free state in it. */
	CPUHP_BP_PREPARE_DYN = 71,
	CPUHP_BP_PREPARE_DYN_END = 91,
	CPUHP_AP_BLK_MQ_ONLINE = 160,
	CPUHP_AP_BASE_CACHEINFO_ONLINE = 201,
	CPUHP_AP_ONLINE_DYN = 202,
	CPUHP_AP_ONLINE_DYN_END = 232,
	CPUHP_ONLINE = 237,
};

/*
 * Registers a state: 0, the state allocated for a dynamic request, or
 * -EINVAL, -EBUSY, -ENOSPC, or the start-up callback's error (the state is
 * then free again). For a multi-instance state the callbacks take
 * (cpu, struct hlist_node *) and are passed here cast.
 */
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);
int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

/* Registers the callbacks without running the start-up one now. */
static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

typedef int (*cpuhp_multi_cb_t)(unsigned int cpu, struct hlist_node *node);

/* The table keeps one slot per callback; multi-instance ones travel through it cast. */
static inline int (*cpuhp_multi_cb_cast(cpuhp_multi_cb_t cb))(unsigned int)
{
	return reinterpret_cast<int (*)(unsigned int)>(reinterpret_cast<void (*)(void)>(cb));
}

static inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
					  cpuhp_multi_cb_t startup, cpuhp_multi_cb_t teardown)
{
	return __cpuhp_setup_state(state, name, false, cpuhp_multi_cb_cast(startup),
				   cpuhp_multi_cb_cast(teardown), true);
}

static inline void cpuhp_remove_state(enum cpuhp_state state) { __cpuhp_remove_state(state, true); }
static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}
static inline void cpuhp_remove_multi_state(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}

static inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, true);
}
static inline int cpuhp_state_add_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, false);
}
static inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, true);
}
static inline int cpuhp_state_remove_instance_nocalls(enum cpuhp_state state,
						      struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, false);
}

/* The name registered for a state, or null. */
const char *cpuhp_state_name(enum cpuhp_state state);

/* Sets or clears a processor's online bit, keeping the online count. */
void cpuhp_mark_cpu_online(unsigned int cpu, bool online);
/* Start-up: the boot processor is online, active, present and possible... */
void cpuhp_boot_cpu_init(void);
/* ...and has reached the final hotplug state. */
void cpuhp_boot_cpu_state_init(void);

/* The "mitigations" setting: 0 off, 1 auto (default), 2 auto with SMT off. */
enum {
	CPU_MITIGATIONS_OFF = 0,
	CPU_MITIGATIONS_AUTO = 1,
	CPU_MITIGATIONS_AUTO_NOSMT = 2,
};
extern int cpu_mitigations;
bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);
