/*
 * CPU hotplug states: a table of named callback pairs. Processor 0 is the
 * only processor and is online from boot.
 */
#include <zelvo/cpuhotplug.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>

struct cpuhp_step {
	const char *name;
	int (*startup)(unsigned int cpu);
	int (*teardown)(unsigned int cpu);
	bool multi_instance;
};

static struct cpuhp_step cpuhp_states[CPUHP_ONLINE + 1];

/* Processor 0 is possible and active from boot. */
struct cpumask __cpu_possible_mask = {{1}};
struct cpumask __cpu_active_mask = {{1}};

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	struct cpuhp_step *step;

	if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
		return -EINVAL;
	step = &cpuhp_states[state];
	if (step->name)
		return -EBUSY;
	if (invoke && startup) {
		int ret = startup(0);

		if (ret)
			return ret;
	}
	step->name = name;
	step->startup = startup;
	step->teardown = teardown;
	step->multi_instance = multi_instance;
	return 0;
}

const char *cpuhp_state_name(enum cpuhp_state state)
{
	if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE)
		return nullptr;
	return cpuhp_states[state].name;
}

int cpuhp_run_teardown(unsigned int cpu)
{
	for (int state = CPUHP_ONLINE - 1; state > CPUHP_OFFLINE; state--) {
		struct cpuhp_step *step = &cpuhp_states[state];

		if (step->teardown) {
			int ret = step->teardown(cpu);

			if (ret)
				return ret;
		}
	}
	return 0;
}
