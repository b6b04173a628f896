// What user space reads about interrupt lines: the /proc/interrupts table,
// the /proc/irq/<n> directories with their "spurious" file and one
// directory per named handler, and the attributes of /sys/kernel/irq/<n>.
// Fields are read with interrupts disabled, so the chip and the action
// list do not change under the reader.
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/pfn.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>

#include "internals.h"

/* ---- /proc/interrupts ---------------------------------------------------- */

// The width of the number column, fixed by the header row.
static int irq_proc_prec;

static unsigned int irq_desc_cpu_count(const struct irq_desc *desc, int cpu)
{
	return desc->per_cpu_counts ? *per_cpu_ptr(desc->per_cpu_counts, cpu) : 0;
}

// A line that never fired and serves no handler of its own is noise.
static bool irq_proc_line_hidden(const struct irq_desc *desc)
{
	unsigned int count = 0;
	int cpu;

	for_each_online_cpu(cpu)
		count += irq_desc_cpu_count(desc, cpu);
	return !count && (!desc->action || desc->action == &chained_action);
}

int irq_proc_show_interrupts(struct seq_file *p, loff_t pos)
{
	struct irq_desc *desc;
	unsigned long flags;
	int i = (int)pos, cpu;

	if (pos > (loff_t)nr_irqs)
		return 0;
	if (pos == (loff_t)nr_irqs) {
		arch_show_interrupts(p, irq_proc_prec);
		return 0;
	}
	if (i == 0) {
		int prec = 3;
		for (unsigned int limit = 1000; prec < 10 && limit <= nr_irqs; limit *= 10)
			prec++;
		irq_proc_prec = prec;
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(cpu)
			seq_printf(p, "CPU%-8d", cpu);
		seq_putc(p, '\n');
	}

	rcu_read_lock();
	desc = irq_desc_lookup((unsigned int)i);
	if (!desc || (desc->status & IRQ_NOSHOW) || irq_proc_line_hidden(desc))
		goto out;

	seq_printf(p, "%*d: ", irq_proc_prec, i);
	for_each_online_cpu(cpu)
		seq_printf(p, "%10u ", irq_desc_cpu_count(desc, cpu));

	local_irq_save(flags);
	{
		const struct irq_chip *chip = desc->irq_data.chip;

		if (chip) {
			if (chip->irq_print_chip)
				chip->irq_print_chip(&desc->irq_data, p);
			else
				seq_printf(p, " %8s", chip->name ? chip->name : "-");
		} else {
			seq_printf(p, " %8s", "None");
		}
		if (desc->irq_data.domain)
			seq_printf(p, " %*lu", irq_proc_prec, desc->irq_data.hwirq);
		else
			seq_printf(p, " %*s", irq_proc_prec, "");
		seq_printf(p, " %-8s", irq_line_state(desc, IRQLS_LEVEL) ? "Level" : "Edge");
		if (desc->name)
			seq_printf(p, "-%-8s", desc->name);
		if (struct irqaction *action = desc->action) {
			seq_printf(p, "  %s", action->name);
			while ((action = action->next))
				seq_printf(p, ", %s", action->name);
		}
		seq_putc(p, '\n');
	}
	local_irq_restore(flags);
out:
	rcu_read_unlock();
	return 0;
}

/* ---- /proc/irq ----------------------------------------------------------- */

static struct proc_dir_entry *root_irq_dir;
// Serialises the creation of line directories.
static DEFINE_MUTEX(irq_proc_mutex);

static int irq_spurious_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = (struct irq_desc *)m->private_;

	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->window_count,
		   desc->unhandled_count, jiffies_to_msecs(desc->last_unhandled_at));
	return 0;
}

void irq_proc_add_line(unsigned int irq, struct irq_desc *desc)
{
	char name[16];

	if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
		return;
	mutex_lock(&irq_proc_mutex);
	if (!desc->proc_dir) {
		snprintf(name, sizeof(name), "%d", (int)irq);
		desc->proc_dir = proc_mkdir(name, root_irq_dir);
		if (desc->proc_dir)
			proc_create_single_data("spurious", 0444, desc->proc_dir, irq_spurious_proc_show, desc);
	}
	mutex_unlock(&irq_proc_mutex);
}

void irq_proc_remove_line(unsigned int irq, struct irq_desc *desc)
{
	char name[16];

	if (!root_irq_dir || !desc->proc_dir)
		return;
	remove_proc_entry("spurious", desc->proc_dir);
	snprintf(name, sizeof(name), "%u", irq);
	remove_proc_entry(name, root_irq_dir);
	desc->proc_dir = nullptr;
}

// Whether another action of the line already carries this action's name.
static bool irq_action_name_taken(struct irq_desc *desc, struct irqaction *new_action)
{
	unsigned long flags;
	bool taken = false;

	local_irq_save(flags);
	for (struct irqaction *a = desc->action; a; a = a->next)
		if (a != new_action && a->name && !strcmp(a->name, new_action->name)) {
			taken = true;
			break;
		}
	local_irq_restore(flags);
	return taken;
}

void irq_proc_add_action(unsigned int irq, struct irqaction *action)
{
	struct irq_desc *desc = irq_desc_lookup(irq);
	char name[128];

	if (!desc || !desc->proc_dir || action->proc_dir || !action->name)
		return;
	if (irq_action_name_taken(desc, action))
		return;
	snprintf(name, sizeof(name), "%s", action->name);
	action->proc_dir = proc_mkdir(name, desc->proc_dir);
}

void irq_proc_remove_action(unsigned int, struct irqaction *action)
{
	if (action->proc_dir) {
		proc_remove(action->proc_dir);
		action->proc_dir = nullptr;
	}
}

void irq_proc_init(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	for (unsigned int irq = 0; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_desc_lookup(irq);
		if (desc)
			irq_proc_add_line(irq, desc);
	}
}

/* ---- /sys/kernel/irq/<n> ------------------------------------------------- */

static struct irq_desc *kobj_to_irq_desc(struct kobject *kobj)
{
	return container_of(kobj, struct irq_desc, sysfs_kobj);
}

static ssize_t per_cpu_count_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_irq_desc(kobj);
	const char *sep = "";
	ssize_t ret = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%u", sep, irq_desc_cpu_count(desc, cpu));
		sep = ",";
	}
	ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
	return ret;
}

// The other attributes read the descriptor with interrupts disabled.
template <typename F> static ssize_t irq_attr_locked(struct kobject *kobj, F fill)
{
	unsigned long flags;
	ssize_t ret;

	local_irq_save(flags);
	ret = fill(kobj_to_irq_desc(kobj));
	local_irq_restore(flags);
	return ret;
}

static ssize_t chip_name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return irq_attr_locked(kobj, [buf](struct irq_desc *desc) -> ssize_t {
		const struct irq_chip *chip = desc->irq_data.chip;
		return chip && chip->name ? scnprintf(buf, PAGE_SIZE, "%s\n", chip->name) : 0;
	});
}

static ssize_t hwirq_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return irq_attr_locked(kobj, [buf](struct irq_desc *desc) -> ssize_t {
		return desc->irq_data.domain ? scnprintf(buf, PAGE_SIZE, "%lu\n", desc->irq_data.hwirq) : 0;
	});
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return irq_attr_locked(kobj, [buf](struct irq_desc *desc) -> ssize_t {
		return scnprintf(buf, PAGE_SIZE, "%s\n", irq_line_state(desc, IRQLS_LEVEL) ? "level" : "edge");
	});
}

static ssize_t wakeup_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return irq_attr_locked(kobj, [buf](struct irq_desc *desc) -> ssize_t {
		return scnprintf(buf, PAGE_SIZE, "%s\n",
				 irq_line_state(desc, IRQLS_WAKEUP) ? "enabled" : "disabled");
	});
}

static ssize_t name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return irq_attr_locked(kobj, [buf](struct irq_desc *desc) -> ssize_t {
		return desc->name ? scnprintf(buf, PAGE_SIZE, "%s\n", desc->name) : 0;
	});
}

static ssize_t actions_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return irq_attr_locked(kobj, [buf](struct irq_desc *desc) -> ssize_t {
		const char *sep = "";
		ssize_t ret = 0;

		for (struct irqaction *a = desc->action; a; a = a->next) {
			ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%s", sep, a->name);
			sep = ",";
		}
		if (ret)
			ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
		return ret;
	});
}

static struct kobj_attribute per_cpu_count_attr = __ATTR_RO(per_cpu_count);
static struct kobj_attribute chip_name_attr = __ATTR_RO(chip_name);
static struct kobj_attribute hwirq_attr = __ATTR_RO(hwirq);
static struct kobj_attribute type_attr = __ATTR_RO(type);
static struct kobj_attribute wakeup_attr = __ATTR_RO(wakeup);
static struct kobj_attribute name_attr = __ATTR_RO(name);
static struct kobj_attribute actions_attr = __ATTR_RO(actions);

static struct attribute *irq_attrs[] = {
	&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
	&wakeup_attr.attr,        &name_attr.attr,      &actions_attr.attr, nullptr,
};
static const struct attribute_group irq_attr_group = {.attrs = irq_attrs};
const struct attribute_group *irq_sysfs_groups[] = {&irq_attr_group, nullptr};
