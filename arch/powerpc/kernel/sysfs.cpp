// Power-management control register routines, run on the processor they
// concern by the per-processor sysfs files. Each takes its value through a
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
#include <arch/reg.h>
#include <arch/time.h>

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

// Processor 0 under /sys/devices/system/cpu.
int cpu_topology_init(void)
{
	int err = cpu_device_register(&cpu_devices[0], 0);

	if (err)
		pr_warn("cpu0: device registration failed: %d\n", err);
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
