/* Files of the processor devices under /sys/devices/system/cpu. */
#pragma once

struct device_attribute;
struct attribute_group;

/* Add or remove a file (a group) on every possible processor's device. */
int cpu_add_dev_attr(struct device_attribute *attr);
void cpu_remove_dev_attr(struct device_attribute *attr);
int cpu_add_dev_attr_group(struct attribute_group *attrs);
void cpu_remove_dev_attr_group(struct attribute_group *attrs);
/* Switches the board's performance counters on; only the first call reaches the board. */
void ppc_enable_pmcs(void);
/* The online step of "powerpc/topology:online": the processor's cache description. */
int cpu_online_attrs_add(unsigned int cpu);
int cpu_topology_init(void);
