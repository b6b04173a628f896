/*
 * Processor devices (drivers/base/cpu.cpp): one per possible CPU, of which
 * this system has exactly one, CPU 0.
 */
#pragma once

#include <zelvo/device.h>

#define CPU_DEVICES 1

struct cpu {
	int node;
	int hotplug_capable;
	struct device dev;
};

/* The device of each possible CPU, set when the CPU's device registers. */
extern struct device *cpu_device_table[CPU_DEVICES];

/* The CPU's device, or null (always null for any CPU but 0). */
struct device *get_cpu_device(unsigned int cpu);
