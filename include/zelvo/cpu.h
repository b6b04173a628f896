/*
 * Processor devices (drivers/base/cpu.cpp): the "cpu" system subsystem
 * under /sys/devices/system/cpu, with one device per possible CPU, of
 * which this system has exactly one, CPU 0.
 */
#pragma once

#include <zelvo/device.h>

#define CPU_DEVICES 1

/* One static record per processor, owned by the processor set-up. */
struct cpu {
	int node;
	int hotplug_capable;
	struct device dev;
};

/* The device of each possible CPU, set when the CPU's device registers. */
extern struct device *cpu_device_table[CPU_DEVICES];
extern const struct bus_type cpu_subsys;

/* The CPU's device, or null (always null for any CPU but 0). */
struct device *get_cpu_device(unsigned int cpu);
/* Whether the CPU's device exists and may be taken offline. */
bool cpu_is_hotpluggable(unsigned int cpu);
/* Registers cpu as the device "cpu<num>": 0 or a negative error. */
int cpu_device_register(struct cpu *cpu, int num);
/* A child device of a CPU for other subsystems: registered, or an error pointer. */
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
				 const char *fmt, ...) __printf(4, 5);
/* The subsystem and its root files; stops the system if it cannot register. */
void cpu_subsys_init(void);
/* The text of the root's "modalias" file into a page: its length. */
ssize_t cpu_modalias_print(char *buf);

/* How many processors the firmware describes (every CPU node of the device tree). */
unsigned int cpu_firmware_count(void);

/* The processor layer's reports of the two branch-speculation weaknesses. */
ssize_t spectre_v1_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t spectre_v2_show(struct device *dev, struct device_attribute *attr, char *buf);

/* The "topology" files of each CPU's device (drivers/base/topology.cpp). */
int topology_sysfs_init(void);
