// The processor's sysfs device: its files, the attribute interface other
// subsystems use on every processor device, and the one-time switch-on of
// the performance counters. Also the power-management control register
// routines, run on the processor they concern by the per-processor files. Each takes its value through a
// pointer, the form a cross-call hands on. Also the idle wait's choice of
// nap, and the processor node's frequency properties, which the time
// set-up reads.
#include <zelvo/types.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/sysctl.h>
#include <zelvo/cpu.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/device.h>
#include <zelvo/mutex.h>
#include <zelvo/sysfs.h>
#include <arch/reg.h>
#include <arch/time.h>
#include <arch/machdep.h>
#include <arch/cacheinfo.h>
#include <arch/cpu_sysfs.h>

#define PWRMGTCR0_PW20_WAIT 0x00004000UL
#define PWRMGTCR0_PW20_ENT 0x00003f00UL
#define PWRMGTCR0_AV_IDLE_PD_EN 0x00400000UL
#define PWRMGTCR0_AV_IDLE_CNT 0x003f0000UL

static void pwrmgtcr0_update(unsigned long clear, unsigned long set)
{
	mtspr(SPRN_PWRMGTCR0, (mfspr(SPRN_PWRMGTCR0) & ~clear) | set);
}

void pwrmgtcr0_read(void *val) { *(u32 *)val = (u32)mfspr(SPRN_PWRMGTCR0); }

void pw20_state_set(void *val)
{
	pwrmgtcr0_update(PWRMGTCR0_PW20_WAIT, *(u32 *)val ? PWRMGTCR0_PW20_WAIT : 0);
}

// The hardware counts down: a longer wait is a smaller field.
void pw20_wait_entry_set(void *val)
{
	pwrmgtcr0_update(PWRMGTCR0_PW20_ENT, ((63 - *(u32 *)val) << 8) & PWRMGTCR0_PW20_ENT);
}

void altivec_idle_set(void *val)
{
	pwrmgtcr0_update(PWRMGTCR0_AV_IDLE_PD_EN, *(u32 *)val ? PWRMGTCR0_AV_IDLE_PD_EN : 0);
}

void altivec_idle_wait_entry_set(void *val)
{
	pwrmgtcr0_update(PWRMGTCR0_AV_IDLE_CNT, ((63 - *(u32 *)val) << 16) & PWRMGTCR0_AV_IDLE_CNT);
}

// Whether the idle wait naps (deeper, with the data cache flushed first)
// rather than dozes.
int powersave_nap_flag;

static struct ctl_table powersave_nap_ctl_table[] = {
	{"powersave-nap", &powersave_nap_flag, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
};

int powersave_nap_sysctl_init(void)
{
	register_sysctl_sz("kernel", powersave_nap_ctl_table, ARRAY_SIZE(powersave_nap_ctl_table));
	return 0;
}
device_initcall(powersave_nap_sysctl_init);

// The processor's device record.
static struct cpu cpu_devices[CPU_DEVICES];

// Serialises attribute files added to and removed from processor devices.
static DEFINE_MUTEX(cpu_sysfs_mutex);

int cpu_add_dev_attr(struct device_attribute *attr)
{
	mutex_lock(&cpu_sysfs_mutex);
	for (unsigned int cpu = 0; cpu < CPU_DEVICES; cpu++)
		device_create_file(get_cpu_device(cpu), attr);
	mutex_unlock(&cpu_sysfs_mutex);
	return 0;
}

void cpu_remove_dev_attr(struct device_attribute *attr)
{
	mutex_lock(&cpu_sysfs_mutex);
	for (unsigned int cpu = 0; cpu < CPU_DEVICES; cpu++)
		device_remove_file(get_cpu_device(cpu), attr);
	mutex_unlock(&cpu_sysfs_mutex);
}

int cpu_add_dev_attr_group(struct attribute_group *attrs)
{
	mutex_lock(&cpu_sysfs_mutex);
	for (unsigned int cpu = 0; cpu < CPU_DEVICES; cpu++) {
		struct device *dev = get_cpu_device(cpu);
		if (dev)
			WARN_ON(sysfs_create_group(&dev->kobj, attrs));
	}
	mutex_unlock(&cpu_sysfs_mutex);
	return 0;
}

void cpu_remove_dev_attr_group(struct attribute_group *attrs)
{
	mutex_lock(&cpu_sysfs_mutex);
	for (unsigned int cpu = 0; cpu < CPU_DEVICES; cpu++) {
		struct device *dev = get_cpu_device(cpu);
		if (dev)
			sysfs_remove_group(&dev->kobj, attrs);
	}
	mutex_unlock(&cpu_sysfs_mutex);
}

// The board's counters are switched on once, by the first user.
static u8 pmcs_enabled_once;

void ppc_enable_pmcs(void)
{
	if (pmcs_enabled_once)
		return;
	pmcs_enabled_once = 1;
	if (ppc_md.enable_pmcs)
		ppc_md.enable_pmcs();
}

static ssize_t physical_id_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", boot_cpuid_phys);
}
static struct device_attribute physical_id_attr = {{"physical_id", 0444}, physical_id_show, nullptr};

// The processor's power-management files belong to cores of version
// 0x8040, which this system's table has none of: only the caches are added.
int cpu_online_attrs_add(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (dev && !dev->of_node)
		dev->of_node = of_get_cpu_node((int)cpu, nullptr);
	cacheinfo_online(cpu);
	return 0;
}

// Processor 0 under /sys/devices/system/cpu, its physical id, and the
// online step that adds its cache description.
int cpu_topology_init(void)
{
	int err = cpu_device_register(&cpu_devices[0], 0);

	if (err)
		pr_warn("cpu0: device registration failed: %d\n", err);
	else
		WARN_ON(device_create_file(&cpu_devices[0].dev, &physical_id_attr));
	err = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/topology:online", cpu_online_attrs_add, nullptr);
	WARN_ON(err < 0);
	return 0;
}
subsys_initcall(cpu_topology_init);

int cpu_freq_property_read(const char *name, int cells, unsigned long *out)
{
	struct device_node *cpu = of_find_node_by_type(nullptr, "cpu");
	int len;

	if (!cpu)
		return 0;
	const __be32 *prop = (const __be32 *)of_get_property(cpu, name, &len);
	of_node_put(cpu);
	if (!prop || len < cells * 4)
		return 0;
	*out = be32_to_cpu(prop[cells - 1]);
	return 1;
}
