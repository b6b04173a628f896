// What the version-1 memory files (mm/memcontrol-v1.cpp) share with the
// rest of the controller.
#pragma once

#include <zelvo/memcontrol.h>
#include <zelvo/spinlock.h>

// Serialises oom_lock, under_oom and the cgroups' oom_notify lists.
extern spinlock_t memcg_oom_lock;
// The cgroups whose sockets are charged (mm/memcontrol.cpp).
extern int memcg_sockets_enabled_key;

// Signals the usage thresholds crossed since the last check of memory
// (memsw: memory plus swap); run by the event pacing.
void memcg_threshold_check(struct mem_cgroup *memcg, bool memsw);
// memory.stat in either mode (mm/memcontrol.cpp).
int memory_stat_show(struct seq_file *m, struct cgroup_subsys_state *css, struct cgroup_file_type *cft);
// An offlined cgroup's event_control registrations go away.
void memcg_v1_offline_events(struct mem_cgroup *memcg);
