// Processor devices: the "cpu" system subsystem under
// /sys/devices/system/cpu with its system-wide files, one device per CPU,
// and child devices of a CPU for other subsystems.
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/bitmap.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/cputable.h>
#include "base.h"

struct device *cpu_device_table[CPU_DEVICES];

struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu >= CPU_DEVICES)
		return nullptr;
	return cpu_device_table[cpu];
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	return dev && container_of(dev, struct cpu, dev)->hotplug_capable;
}

// No driver binds to a processor by matching.
static int cpu_subsys_match(struct device *dev, const struct device_driver *drv) { return 0; }

// Feature numbers 0-31 are the bits of the first user-feature word, 32-63
// those of the second.
static bool cpu_has_feature_number(unsigned int n)
{
	if (!cur_cpu_spec)
		return false;
	u32 word = n < 32 ? cur_cpu_spec->cpu_user_features : cur_cpu_spec->cpu_user_features2;
	return word & (1U << (n % 32));
}

ssize_t cpu_modalias_print(char *buf)
{
	const char *platform = cur_cpu_spec && cur_cpu_spec->platform ? cur_cpu_spec->platform : "";
	int n = scnprintf(buf, PAGE_SIZE, "cpu:type:%s:feature:", platform);

	for (unsigned int i = 0; i < 64; i++) {
		if (!cpu_has_feature_number(i))
			continue;
		// Room for ",XXXX" and the newline must stay in the page.
		if (PAGE_SIZE < (size_t)n + 7) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		n += scnprintf(buf + n, PAGE_SIZE - n, ",%04X", i);
	}
	n += scnprintf(buf + n, PAGE_SIZE - n, "\n");
	return n;
}

static int cpu_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);

	if (buf) {
		ssize_t n = cpu_modalias_print(buf);
		// The variable carries the text without the file's newline.
		if (n > 0 && buf[n - 1] == '\n')
			buf[n - 1] = '\0';
		add_uevent_var(env, "MODALIAS=%s", buf);
		kfree(buf);
	}
	return 0;
}

const struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.match = cpu_subsys_match,
	.uevent = cpu_uevent,
};

// The record is static: nothing to free.
static void cpu_device_release(struct device *dev) {}

int cpu_device_register(struct cpu *cpu, int num)
{
	cpu->node = 0;
	cpu->dev = {};
	cpu->dev.id = (u32)num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotplug_capable;
	cpu->dev.offline = num != 0;
	cpu->dev.of_node = of_cpu_device_node_get(num);
	cpu->dev.groups = nullptr;
	int error = device_register(&cpu->dev);
	if (error) {
		put_device(&cpu->dev);
		return error;
	}
	if (num >= 0 && num < CPU_DEVICES)
		cpu_device_table[num] = &cpu->dev;
	return 0;
}

struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
				 const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	struct device *dev = device_create_groups_vargs(nullptr, parent, 0, drvdata, groups, fmt, args);
	va_end(args);
	return dev;
}

unsigned int cpu_firmware_count(void)
{
	struct device_node *np;
	unsigned int n = 0;

	for_each_of_cpu_node(np)
		n++;
	return n;
}

/* The root's files. */

static ssize_t cpu_mask_show(char *buf, const struct cpumask *mask)
{
	return bitmap_print_to_pagebuf(true, buf, mask->bits, CPU_DEVICES);
}

static ssize_t online_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpu_mask_show(buf, cpu_online_mask);
}
static ssize_t possible_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpu_mask_show(buf, cpu_possible_mask);
}
static ssize_t present_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpu_mask_show(buf, cpu_present_mask);
}

// The possible CPUs not online, then the ones the firmware describes
// beyond what this system supports.
static ssize_t offline_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cpumask offline;
	unsigned int total = cpu_firmware_count();
	int len;

	offline.bits[0] = cpu_possible_mask->bits[0] & ~cpu_online_mask->bits[0];
	len = sysfs_emit(buf, "%*pbl", CPU_DEVICES, offline.bits);
	if (total > CPU_DEVICES) {
		if (total == CPU_DEVICES + 1)
			len += sysfs_emit_at(buf, len, ",%u", CPU_DEVICES);
		else
			len += sysfs_emit_at(buf, len, ",%u-%d", CPU_DEVICES, (int)total - 1);
	}
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}

static ssize_t kernel_max_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", CPU_DEVICES - 1);
}

// No CPU is ever kept out of scheduling.
static ssize_t isolated_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "\n");
}

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpu_modalias_print(buf);
}

static struct device_attribute dev_attr_online = __ATTR_RO(online);
static struct device_attribute dev_attr_possible = __ATTR_RO(possible);
static struct device_attribute dev_attr_present = __ATTR_RO(present);
static struct device_attribute dev_attr_offline = __ATTR_RO(offline);
static struct device_attribute dev_attr_kernel_max = __ATTR_RO(kernel_max);
static struct device_attribute dev_attr_isolated = __ATTR_RO(isolated);
static struct device_attribute dev_attr_modalias = __ATTR_RO(modalias);

static struct attribute *cpu_root_attrs[] = {
	&dev_attr_online.attr,	   &dev_attr_possible.attr, &dev_attr_present.attr,  &dev_attr_offline.attr,
	&dev_attr_kernel_max.attr, &dev_attr_isolated.attr, &dev_attr_modalias.attr, nullptr,
};
static const struct attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
static const struct attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

/* Hardware vulnerabilities: only the two branch-speculation ones concern this processor. */

static ssize_t cpu_not_affected_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "Not affected\n");
}

#define CPU_VULN_ATTR(_name, _show) static struct device_attribute dev_attr_vuln_##_name = {{#_name, 0444}, _show, nullptr}
#define CPU_VULN_NOT_AFFECTED(_name) CPU_VULN_ATTR(_name, cpu_not_affected_show)

CPU_VULN_NOT_AFFECTED(meltdown);
CPU_VULN_ATTR(spectre_v1, spectre_v1_show);
CPU_VULN_ATTR(spectre_v2, spectre_v2_show);
CPU_VULN_NOT_AFFECTED(spec_store_bypass);
CPU_VULN_NOT_AFFECTED(l1tf);
CPU_VULN_NOT_AFFECTED(mds);
CPU_VULN_NOT_AFFECTED(tsx_async_abort);
CPU_VULN_NOT_AFFECTED(itlb_multihit);
CPU_VULN_NOT_AFFECTED(srbds);
CPU_VULN_NOT_AFFECTED(mmio_stale_data);
CPU_VULN_NOT_AFFECTED(retbleed);
CPU_VULN_NOT_AFFECTED(spec_rstack_overflow);
CPU_VULN_NOT_AFFECTED(gather_data_sampling);
CPU_VULN_NOT_AFFECTED(reg_file_data_sampling);
CPU_VULN_NOT_AFFECTED(indirect_target_selection);
CPU_VULN_NOT_AFFECTED(tsa);
CPU_VULN_NOT_AFFECTED(vmscape);

static struct attribute *cpu_vuln_attrs[] = {
	&dev_attr_vuln_meltdown.attr,
	&dev_attr_vuln_spectre_v1.attr,
	&dev_attr_vuln_spectre_v2.attr,
	&dev_attr_vuln_spec_store_bypass.attr,
	&dev_attr_vuln_l1tf.attr,
	&dev_attr_vuln_mds.attr,
	&dev_attr_vuln_tsx_async_abort.attr,
	&dev_attr_vuln_itlb_multihit.attr,
	&dev_attr_vuln_srbds.attr,
	&dev_attr_vuln_mmio_stale_data.attr,
	&dev_attr_vuln_retbleed.attr,
	&dev_attr_vuln_spec_rstack_overflow.attr,
	&dev_attr_vuln_gather_data_sampling.attr,
	&dev_attr_vuln_reg_file_data_sampling.attr,
	&dev_attr_vuln_indirect_target_selection.attr,
	&dev_attr_vuln_tsa.attr,
	&dev_attr_vuln_vmscape.attr,
	nullptr,
};
static const struct attribute_group cpu_vuln_group = {.name = "vulnerabilities", .attrs = cpu_vuln_attrs};

void cpu_subsys_init(void)
{
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");

	struct device *root = bus_get_dev_root(&cpu_subsys);
	if (root) {
		if (sysfs_create_group(&root->kobj, &cpu_vuln_group))
			pr_err("Unable to register CPU vulnerabilities\n");
		put_device(root);
	}
}
