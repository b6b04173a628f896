// Processor devices: the table of each CPU's device.
#include <zelvo/cpu.h>

struct device *cpu_device_table[CPU_DEVICES];

struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu >= CPU_DEVICES)
		return nullptr;
	return cpu_device_table[cpu];
}
