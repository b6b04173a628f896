// Cross-calls on a uniprocessor: the target is always this processor.
#include <zelvo/smp.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>

// What an interprocessor interrupt would do: the call runs with interrupts off.
static void smp_call_here(smp_call_func_t func, void *info)
{
	unsigned long flags;

	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	if (cpu != 0)
		return -ENXIO;
	smp_call_here(func, info);
	return 0;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	smp_call_here(csd->func, csd->info);
	return 0;
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask)
{
	if ((!cond_func || cond_func(0, info)) && cpumask_test_cpu(0, mask))
		smp_call_here(func, info);
}

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	if (cpu != 0)
		return -ENXIO;
	return func(par);
}
