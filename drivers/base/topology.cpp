// The "topology" directory of each CPU's device. There is one processor
// with one core and one thread, so every sibling set is the CPU itself;
// the files are made when the CPU comes up and removed when it goes.
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/bitmap.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>

// Every level's sibling set of this system: the CPU alone.
static const struct cpumask *topology_siblings(struct kobject *kobj)
{
	return cpumask_of(kobj_to_dev(kobj)->id);
}

// The printers count the text's terminating NUL, which is not part of the
// file; past the end there is nothing, not an error.
static ssize_t topology_mask_read(bool list, struct kobject *kobj, char *buf, loff_t off, size_t count)
{
	int n = list ? bitmap_print_list_to_buf(buf, topology_siblings(kobj)->bits, CPU_DEVICES, off, count)
		     : bitmap_print_bitmask_to_buf(buf, topology_siblings(kobj)->bits, CPU_DEVICES, off, count);

	return n > 0 ? n - 1 : n;
}

static ssize_t topology_mask_file_read(struct file *file, struct kobject *kobj, struct bin_attribute *attr, char *buf,
				       loff_t off, size_t count)
{
	return topology_mask_read(false, kobj, buf, off, count);
}

static ssize_t topology_list_file_read(struct file *file, struct kobject *kobj, struct bin_attribute *attr, char *buf,
				       loff_t off, size_t count)
{
	return topology_mask_read(true, kobj, buf, off, count);
}

#define TOPOLOGY_BIN_ATTR(_name, _read) \
	static struct bin_attribute bin_attr_##_name = {{#_name, 0444}, 4096, nullptr, nullptr, _read, nullptr, nullptr}

TOPOLOGY_BIN_ATTR(core_cpus, topology_mask_file_read);
TOPOLOGY_BIN_ATTR(core_cpus_list, topology_list_file_read);
TOPOLOGY_BIN_ATTR(thread_siblings, topology_mask_file_read);
TOPOLOGY_BIN_ATTR(thread_siblings_list, topology_list_file_read);
TOPOLOGY_BIN_ATTR(core_siblings, topology_mask_file_read);
TOPOLOGY_BIN_ATTR(core_siblings_list, topology_list_file_read);
TOPOLOGY_BIN_ATTR(package_cpus, topology_mask_file_read);
TOPOLOGY_BIN_ATTR(package_cpus_list, topology_list_file_read);

static ssize_t physical_package_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", -1);
}

static ssize_t core_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", 0);
}

// The processor has no package serial number.
static ssize_t ppin_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "0x%llx\n", 0ULL);
}

static struct device_attribute dev_attr_physical_package_id = __ATTR_RO(physical_package_id);
static struct device_attribute dev_attr_core_id = __ATTR_RO(core_id);
static struct device_attribute dev_attr_ppin = __ATTR(ppin, 0400, ppin_show, nullptr);

static struct attribute *topology_attrs[] = {
	&dev_attr_physical_package_id.attr,
	&dev_attr_core_id.attr,
	&dev_attr_ppin.attr,
	nullptr,
};

static struct bin_attribute *topology_bin_attrs[] = {
	&bin_attr_core_cpus,	   &bin_attr_core_cpus_list,	 &bin_attr_thread_siblings,
	&bin_attr_thread_siblings_list, &bin_attr_core_siblings, &bin_attr_core_siblings_list,
	&bin_attr_package_cpus,	   &bin_attr_package_cpus_list, nullptr,
};

static umode_t topology_is_visible(struct kobject *kobj, struct attribute *attr, int index)
{
	if (attr == &dev_attr_ppin.attr)
		return 0;
	return attr->mode;
}

static const struct attribute_group topology_attr_group = {
	.name = "topology",
	.is_visible = topology_is_visible,
	.attrs = topology_attrs,
	.bin_attrs = topology_bin_attrs,
};

static int topology_add_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (!dev)
		return 0;
	return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

static int topology_remove_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (dev)
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
	return 0;
}

int topology_sysfs_init(void)
{
	return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev,
				 topology_remove_dev);
}
device_initcall(topology_sysfs_init);
