// CPU hotplug states: a table of named steps with their callbacks, and the
// boot processor's place in it. No processor comes or goes after start-up,
// so the table is used only at registration: a state's start-up callback
// runs at once when the boot processor is already past the state, and its
// teardown runs when the state (or an instance of it) is removed.
#include <zelvo/cpuhotplug.h>
#include <zelvo/cpumask.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>

#define CPUHP_NR_STATES (CPUHP_ONLINE + 1)

typedef int (*cpuhp_single_cb_t)(unsigned int cpu);

struct cpuhp_step {
	const char *name;
	union {
		cpuhp_single_cb_t single;
		cpuhp_multi_cb_t multi;
	} startup;
	union {
		cpuhp_single_cb_t single;
		cpuhp_multi_cb_t multi;
	} teardown;
	/* Instances of a multi-instance state, newest first. */
	struct hlist_head list;
	bool multi_instance;
};

/* The boot processor's progress through the states. */
struct cpuhp_cpu_state {
	int state;
	int target;
	/* A state whose next invocation fails with -EAGAIN; nothing sets it here. */
	int fail;
};

struct cpuhp_table {
	struct cpuhp_step steps[CPUHP_NR_STATES];
};

// Only the two ends of the table are named when the system is built.
static constexpr struct cpuhp_table cpuhp_table_build(void)
{
	struct cpuhp_table t = {};

	t.steps[CPUHP_OFFLINE].name = "offline";
	t.steps[CPUHP_ONLINE].name = "online";
	return t;
}

static struct cpuhp_table cpuhp_table = cpuhp_table_build();
#define cpuhp_states (cpuhp_table.steps)
static struct cpuhp_cpu_state cpuhp_boot_state = {.state = CPUHP_OFFLINE, .target = CPUHP_OFFLINE, .fail = CPUHP_INVALID};
static DEFINE_MUTEX(cpuhp_state_mutex);

struct cpumask __cpu_possible_mask;
struct cpumask __cpu_online_mask;
struct cpumask __cpu_present_mask;
struct cpumask __cpu_active_mask;
atomic_t __num_online_cpus;

int cpu_mitigations = CPU_MITIGATIONS_AUTO;

static bool cpuhp_state_registrable(int state) { return state > CPUHP_OFFLINE && state < CPUHP_ONLINE; }

static int cpuhp_call(struct cpuhp_step *step, bool bringup, unsigned int cpu, struct hlist_node *node)
{
	if (step->multi_instance) {
		cpuhp_multi_cb_t cb = bringup ? step->startup.multi : step->teardown.multi;

		return cb(cpu, node);
	}
	cpuhp_single_cb_t cb = bringup ? step->startup.single : step->teardown.single;

	return cb(cpu);
}

static bool cpuhp_has_cb(const struct cpuhp_step *step, bool bringup)
{
	return bringup ? step->startup.single : step->teardown.single;
}

static int cpuhp_invoke_step(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *step = &cpuhp_states[state];
	struct hlist_node *n, *done;
	int ret;

	if (cpuhp_boot_state.fail == state) {
		cpuhp_boot_state.fail = CPUHP_INVALID;
		return -EAGAIN;
	}
	if (WARN_ON_ONCE(!cpuhp_has_cb(step, bringup)))
		return 0;

	if (!step->multi_instance || node) {
		ret = cpuhp_call(step, bringup, cpu, node);
		// A processor going down cannot be stopped half way.
		BUG_ON(ret && !bringup);
		return ret;
	}

	// Every instance; a failure undoes the instances already done.
	hlist_for_each(n, &step->list) {
		ret = cpuhp_call(step, bringup, cpu, n);
		if (!ret)
			continue;
		BUG_ON(!bringup);
		if (cpuhp_has_cb(step, !bringup)) {
			hlist_for_each(done, &step->list) {
				if (done == n)
					break;
				WARN_ON_ONCE(cpuhp_call(step, !bringup, cpu, done));
			}
		}
		return ret;
	}
	return 0;
}

static void cpuhp_clear_step(struct cpuhp_step *step)
{
	step->name = nullptr;
	step->startup.single = nullptr;
	step->teardown.single = nullptr;
	step->multi_instance = false;
	INIT_HLIST_HEAD(&step->list);
}

// The first free state of a dynamic range, or -ENOSPC; the mutex is held.
static int cpuhp_reserve_state(int first, int last)
{
	for (int i = first; i <= last; i++)
		if (!cpuhp_states[i].name)
			return i;
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance)
{
	struct cpuhp_step *step;
	int st = state, ret = 0;

	if (!cpuhp_state_registrable(st) || !name)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	if (st == CPUHP_AP_ONLINE_DYN)
		st = cpuhp_reserve_state(CPUHP_AP_ONLINE_DYN, CPUHP_AP_ONLINE_DYN_END);
	else if (st == CPUHP_BP_PREPARE_DYN)
		st = cpuhp_reserve_state(CPUHP_BP_PREPARE_DYN, CPUHP_BP_PREPARE_DYN_END);
	if (st < 0) {
		ret = st;
		goto out;
	}
	step = &cpuhp_states[st];
	if (step->name) {
		ret = -EBUSY;
		goto out;
	}
	step->startup.single = startup;
	step->teardown.single = teardown;
	step->name = name;
	step->multi_instance = multi_instance;
	INIT_HLIST_HEAD(&step->list);

	if (invoke && startup && cpuhp_boot_state.state >= st) {
		ret = cpuhp_invoke_step(0, st, true, nullptr);
		if (ret) {
			// No other processor ran it: nothing to roll back but the record.
			cpuhp_clear_step(step);
			goto out;
		}
	}
	if (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN)
		ret = st;
out:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	// The processor set cannot change here: taking its lock is nothing.
	return __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	struct cpuhp_step *step;

	BUG_ON(!cpuhp_state_registrable(state));
	step = &cpuhp_states[state];

	mutex_lock(&cpuhp_state_mutex);
	if (step->multi_instance && !hlist_empty(&step->list)) {
		WARN(1, "Error: Removing state %d which has instances left.\n", state);
	} else if (invoke && step->teardown.single && cpuhp_boot_state.state >= (int)state) {
		cpuhp_invoke_step(0, state, false, nullptr);
	}
	cpuhp_clear_step(step);
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	__cpuhp_remove_state_cpuslocked(state, invoke);
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *step;
	int ret = 0;

	if (!cpuhp_state_registrable(state))
		return -EINVAL;
	step = &cpuhp_states[state];
	if (!step->multi_instance)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	if (invoke && step->startup.multi && cpuhp_boot_state.state >= (int)state)
		ret = cpuhp_invoke_step(0, state, true, node);
	if (!ret)
		hlist_add_head(node, &step->list);
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *step;

	BUG_ON(!cpuhp_state_registrable(state));
	step = &cpuhp_states[state];
	if (!step->multi_instance)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	if (invoke && step->teardown.multi && cpuhp_boot_state.state >= (int)state)
		cpuhp_invoke_step(0, state, false, node);
	hlist_del(node);
	mutex_unlock(&cpuhp_state_mutex);
	return 0;
}

const char *cpuhp_state_name(enum cpuhp_state state)
{
	if (state < CPUHP_OFFLINE || state > CPUHP_ONLINE)
		return nullptr;
	return cpuhp_states[state].name;
}

void cpuhp_mark_cpu_online(unsigned int cpu, bool online)
{
	unsigned long bit = 1UL << (cpu & 31);
	unsigned long old;

	if (online) {
		old = __atomic_fetch_or(&__cpu_online_mask.bits[0], bit, __ATOMIC_RELAXED);
		if (!(old & bit))
			atomic_inc(&__num_online_cpus);
	} else {
		old = __atomic_fetch_and(&__cpu_online_mask.bits[0], ~bit, __ATOMIC_RELAXED);
		if (old & bit)
			atomic_dec(&__num_online_cpus);
	}
}

void cpuhp_boot_cpu_init(void)
{
	cpuhp_mark_cpu_online(0, true);
	cpumask_set_cpu(0, &__cpu_active_mask);
	cpumask_set_cpu(0, &__cpu_present_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);
}

void cpuhp_boot_cpu_state_init(void)
{
	cpuhp_boot_state.state = CPUHP_ONLINE;
	cpuhp_boot_state.target = CPUHP_ONLINE;
}

bool cpu_mitigations_off(void) { return cpu_mitigations == CPU_MITIGATIONS_OFF; }

bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }
