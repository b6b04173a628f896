// Each CPU's caches as leaves: counted and typed by the processor layer,
// completed from the device tree, shared between CPUs by id or by tree
// node, and published in sysfs while the CPU is online.
#include <zelvo/cacheinfo.h>
#include <zelvo/compiler.h>
#include <zelvo/cpu.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>

// Builds a per-CPU list of cache leaves as a CPU comes online, links the leaves that several CPUs
// share, and exposes them as read-only sysfs files until the CPU goes down. Detection asks the
// processor layer for a count and contents, may fill gaps from device-tree nodes, then computes
// the shared CPU masks. Only after that are the devices created, because file visibility is judged
// from the finished leaves. The per-CPU arrays here carry the state between the online and
// pre-down callbacks, and teardown runs in reverse: devices first, then masks.
static struct cpu_cacheinfo cpu_cacheinfo_table[CPU_DEVICES];
static struct device *cpu_cache_dev[CPU_DEVICES];
// One entry per leaf, indexed like info_list; a null entry marks a leaf that has no device.
static struct device **cpu_index_dev[CPU_DEVICES];
// Each index device's group list (the device keeps the pointer): three slots a leaf.
static const struct attribute_group **cpu_index_groups[CPU_DEVICES];
// CPUs whose cache devices exist.
static struct cpumask cache_dev_map;

// Largest line size met on any CPU set up so far; cacheinfo_share_setup raises it and nothing here
// lowers it.
unsigned int coherency_max_size;

// A CPU number out of range gives null, which the entry points test before the per-CPU arrays are
// indexed.
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	return cpu < CPU_DEVICES ? &cpu_cacheinfo_table[cpu] : nullptr;
}

// The processor layer describes no caches on this platform.
__weak int init_cache_level(unsigned int cpu)
{
	(void)cpu;
	// This error ends cacheinfo_detect before it allocates a leaf array.
	return -ENOENT;
}

// Called on every successful count, with info_list already allocated; an override fills the leaves
// in place, and an error here undoes any sharing left from before.
__weak int populate_cache_leaves(unsigned int cpu)
{
	(void)cpu;
	return -ENOENT;
}

// The result goes into the second group slot of the leaf's device; null ends the list there,
// leaving just the default files.
__weak const struct attribute_group *cache_get_priv_group(struct cacheinfo *leaf)
{
	(void)leaf;
	return nullptr;
}

// ---- Device-tree properties ----

// Size, line size, block size and number of sets, by kind of cache.
struct cache_type_props {
	const char *size;
	const char *line_size;
	const char *block_size;
	const char *nr_sets;
};
static const struct cache_type_props cache_type_props_unified = {"cache-size", "cache-line-size", "cache-block-size",
								 "cache-sets"};
static const struct cache_type_props cache_type_props_inst = {"i-cache-size", "i-cache-line-size",
							      "i-cache-block-size", "i-cache-sets"};
static const struct cache_type_props cache_type_props_data = {"d-cache-size", "d-cache-line-size",
							      "d-cache-block-size", "d-cache-sets"};

static const struct cache_type_props *cache_props_of(enum cache_type type)
{
	switch (type) {
	case CACHE_TYPE_INST:
		return &cache_type_props_inst;
	case CACHE_TYPE_DATA:
		return &cache_type_props_data;
	// Also reached by a leaf still typed as no cache, which is then read under the unified
	// property names.
	default:
		return &cache_type_props_unified;
	}
}

static void cache_of_set_props(struct cacheinfo *leaf, struct device_node *np)
{
	// The type must be settled first, since it selects which property names are read below.
	if (leaf->type == CACHE_TYPE_NOCACHE && of_property_read_bool(np, "cache-unified"))
		leaf->type = CACHE_TYPE_UNIFIED;
	const struct cache_type_props *props = cache_props_of(leaf->type);

	// A failed read leaves its target untouched, so values from the processor layer survive where
	// the tree is silent.
	of_property_read_u32(np, props->size, &leaf->size);
	// The block size stands in only when the line size is absent.
	if (of_property_read_u32(np, props->line_size, &leaf->coherency_line_size))
		of_property_read_u32(np, props->block_size, &leaf->coherency_line_size);
	of_property_read_u32(np, props->nr_sets, &leaf->number_of_sets);
	// Ways = size / sets / line size: 32768 bytes, 128 sets and 64-byte lines give 4. With a
	// single set or an unknown value the field keeps what it had, and the test also rules out
	// division by zero.
	if (leaf->number_of_sets > 1 && leaf->size && leaf->coherency_line_size)
		leaf->ways_of_associativity = leaf->size / leaf->number_of_sets / leaf->coherency_line_size;
}

static bool cache_node_is_described(struct device_node *np)
{
	return of_property_present(np, "cache-size") || of_property_present(np, "i-cache-size") ||
	       of_property_present(np, "d-cache-size") || of_property_present(np, "cache-unified") ||
	       of_find_next_cache_node(np);
}

// Walks the cache nodes in step with the leaves, so leaves must be ordered by level, with one leaf
// for each level above 1. Levels 1, 1, 2, 3 use the CPU node twice, then its next cache node, then
// the one after that.
static int cacheinfo_setup_of_node(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	struct device_node *np = of_cpu_device_node_get((int)cpu);
	unsigned int index = 0;

	if (!np) {
		pr_err("cacheinfo: Failed to find cpu%d device node\n", cpu);
		return -ENOENT;
	}
	// Refused before any leaf has been changed.
	if (!cache_node_is_described(np)) {
		of_node_put(np);
		return -ENOENT;
	}
	while (index < ci->num_leaves) {
		struct cacheinfo *leaf = &ci->info_list[index];
		// Level 1 is described by the CPU node itself; each further level by the next cache node.
		if (leaf->level != 1) {
			// The old node is needed to find its successor, so its reference is dropped only after
			// the lookup.
			struct device_node *prev = np;
			np = of_find_next_cache_node(np);
			of_node_put(prev);
			if (!np)
				break;
		}
		cache_of_set_props(leaf, np);
		// The node's address serves as the cache's identity: CPUs whose walks reach the same node
		// share that cache.
		leaf->fw_token = np;
		index++;
	}
	of_node_put(np);
	// Running out of nodes early is a failure, though the leaves already visited keep what they
	// were given.
	return index == ci->num_leaves ? 0 : -ENOENT;
}

// ---- Sharing ----

static bool cache_leaves_are_shared(const struct cacheinfo *a, const struct cacheinfo *b)
{
	// Ids decide only when both leaves have one. Otherwise the nodes are compared, and a missing
	// node matches nothing, not even another missing one. Callers compare level and type first, as
	// neither is checked here.
	if ((a->attributes & CACHE_ID) && (b->attributes & CACHE_ID))
		return a->id == b->id;
	return a->fw_token && a->fw_token == b->fw_token;
}

static int cacheinfo_share_setup(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);

	// Repeated detection keeps the existing masks until cacheinfo_share_clear resets this flag.
	if (ci->cpu_map_populated)
		return 0;
	// Needs at least one leaf, which cacheinfo_detect ensures. Testing the last leaf is enough for
	// the tree: the walk goes in order, so a token there means it reached the end.
	struct cacheinfo *last = &ci->info_list[ci->num_leaves - 1];
	if (!(last->attributes & CACHE_ID) && !last->fw_token && of_have_populated_dt()) {
		int ret = cacheinfo_setup_of_node(cpu);
		if (ret) {
			pr_warn("cacheinfo: Unable to detect cache hierarchy for CPU %d\n", cpu);
			return ret;
		}
	}
	for (unsigned int i = 0; i < ci->num_leaves; i++) {
		struct cacheinfo *leaf = &ci->info_list[i];
		// A CPU always shares with itself, so a finished mask is never empty.
		cpumask_set_cpu(cpu, &leaf->shared_cpu_map);
		for (unsigned int other = 0; other < CPU_DEVICES; other++) {
			struct cpu_cacheinfo *oci = get_cpu_cacheinfo(other);
			// CPUs that are not online yet are skipped; they link themselves to this one in their
			// own pass.
			if (other == cpu || !cpu_online(other) || !oci->num_leaves || !oci->info_list)
				continue;
			for (unsigned int j = 0; j < oci->num_leaves; j++) {
				struct cacheinfo *sib = &oci->info_list[j];
				// Instruction and data leaves of level 1 carry the same node, so type has to match
				// as well as identity.
				if (sib->level != leaf->level || sib->type != leaf->type ||
				    !cache_leaves_are_shared(leaf, sib))
					continue;
				// Both sides are updated. If CPUs 0 and 1 share a level 2 cache, CPU 0 starts with
				// {0}, and CPU 1's arrival turns both masks into {0,1}.
				cpumask_set_cpu(cpu, &sib->shared_cpu_map);
				cpumask_set_cpu(other, &leaf->shared_cpu_map);
			}
		}
		if (leaf->coherency_line_size > coherency_max_size)
			coherency_max_size = leaf->coherency_line_size;
	}
	ci->cpu_map_populated = true;
	return 0;
}

// Takes the CPU out of its siblings' masks and empties its own. When CPU 1 leaves {0,1,2}, CPUs 0
// and 2 are left with {0,2}. The leaf array itself stays allocated.
static void cacheinfo_share_clear(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);

	if (!ci->info_list)
		return;
	for (unsigned int i = 0; i < ci->num_leaves; i++) {
		struct cacheinfo *leaf = &ci->info_list[i];
		for (unsigned int other = 0; other < CPU_DEVICES; other++) {
			struct cpu_cacheinfo *oci = get_cpu_cacheinfo(other);
			if (other == cpu || !cpumask_test_cpu(other, &leaf->shared_cpu_map) || !oci->info_list)
				continue;
			for (unsigned int j = 0; j < oci->num_leaves; j++) {
				struct cacheinfo *sib = &oci->info_list[j];
				if (sib->level == leaf->level && sib->type == leaf->type)
					cpumask_clear_cpu(cpu, &sib->shared_cpu_map);
			}
		}
		// Cleared last, because this mask is what tells the loop above which siblings to visit.
		cpumask_clear(&leaf->shared_cpu_map);
	}
	ci->cpu_map_populated = false;
}

// ---- Detection ----

static int cacheinfo_detect(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	int ret;

	if (!ci)
		return -ENOENT;
	// A finished count is reused when the CPU returns; early_ci_levels forces a fresh count even
	// if leaves exist.
	if (!ci->info_list || ci->early_ci_levels || !ci->num_leaves) {
		// Remembers the array's capacity before init_cache_level can change num_leaves.
		unsigned int had = ci->info_list ? ci->num_leaves : 0;
		ret = init_cache_level(cpu);
		if (ret || !ci->num_leaves)
			return -ENOENT;
		ci->early_ci_levels = false;
		// The array stays once made; a larger count replaces it.
		if (!ci->info_list || ci->num_leaves > had) {
			kfree(ci->info_list);
			ci->info_list = (struct cacheinfo *)kcalloc(ci->num_leaves, sizeof(struct cacheinfo), GFP_ATOMIC);
			if (!ci->info_list) {
				// With no array the count must not stay positive; zero also makes the next attempt
				// count again.
				ci->num_leaves = 0;
				return -ENOMEM;
			}
		}
	}
	ret = populate_cache_leaves(cpu);
	if (ret) {
		cacheinfo_share_clear(cpu);
		return ret;
	}
	return cacheinfo_share_setup(cpu);
}

// ---- Sysfs ----

static struct cacheinfo *dev_leaf(struct device *dev) { return (struct cacheinfo *)dev_get_drvdata(dev); }

static ssize_t id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", dev_leaf(dev)->id);
}

static ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	switch (dev_leaf(dev)->type) {
	case CACHE_TYPE_INST:
		return sysfs_emit(buf, "Instruction\n");
	case CACHE_TYPE_DATA:
		return sysfs_emit(buf, "Data\n");
	case CACHE_TYPE_UNIFIED:
		return sysfs_emit(buf, "Unified\n");
	default:
		return -EINVAL;
	}
}

static ssize_t level_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", dev_leaf(dev)->level);
}

static ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// The bitmap format takes the width in bits before the pointer and prints a hex mask; the list
	// file below prints ranges, such as 0-3.
	return sysfs_emit(buf, "%*pb\n", CPU_DEVICES, dev_leaf(dev)->shared_cpu_map.bits);
}

static ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%*pbl\n", CPU_DEVICES, dev_leaf(dev)->shared_cpu_map.bits);
}

static ssize_t coherency_line_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", dev_leaf(dev)->coherency_line_size);
}

static ssize_t ways_of_associativity_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", dev_leaf(dev)->ways_of_associativity);
}

static ssize_t number_of_sets_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", dev_leaf(dev)->number_of_sets);
}

static ssize_t size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// Whole kibibytes, rounded down: 32768 prints as 32K and 1536 as 1K.
	return sysfs_emit(buf, "%uK\n", dev_leaf(dev)->size / 1024);
}

static ssize_t allocation_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	u32 ci_attr = dev_leaf(dev)->attributes & CACHE_ALLOCATE_POLICY_MASK;
	// Tested first, since a leaf with both bits would also pass either single test below.
	if (ci_attr == CACHE_ALLOCATE_POLICY_MASK)
		return sysfs_emit(buf, "ReadWriteAllocate\n");
	if (ci_attr & CACHE_READ_ALLOCATE)
		return sysfs_emit(buf, "ReadAllocate\n");
	if (ci_attr & CACHE_WRITE_ALLOCATE)
		return sysfs_emit(buf, "WriteAllocate\n");
	return 0;
}

static ssize_t write_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	u32 ci_attr = dev_leaf(dev)->attributes;
	// Write-through wins if both bits are set.
	if (ci_attr & CACHE_WRITE_THROUGH)
		return sysfs_emit(buf, "WriteThrough\n");
	if (ci_attr & CACHE_WRITE_BACK)
		return sysfs_emit(buf, "WriteBack\n");
	return 0;
}

static ssize_t physical_line_partition_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u\n", dev_leaf(dev)->physical_line_partition);
}

// Ties the file name, the 0444 mode and the matching _show function together by name; the null
// store handler keeps the file read-only.
#define CACHE_ATTR_RO(_name) static struct device_attribute dev_attr_##_name = {{#_name, 0444}, _name##_show, nullptr}
CACHE_ATTR_RO(id);
CACHE_ATTR_RO(type);
CACHE_ATTR_RO(level);
CACHE_ATTR_RO(shared_cpu_map);
CACHE_ATTR_RO(shared_cpu_list);
CACHE_ATTR_RO(coherency_line_size);
CACHE_ATTR_RO(ways_of_associativity);
CACHE_ATTR_RO(number_of_sets);
CACHE_ATTR_RO(size);
CACHE_ATTR_RO(allocation_policy);
CACHE_ATTR_RO(write_policy);
CACHE_ATTR_RO(physical_line_partition);

static struct attribute *cache_default_attrs[] = {
	&dev_attr_id.attr,
	&dev_attr_type.attr,
	&dev_attr_level.attr,
	&dev_attr_shared_cpu_map.attr,
	&dev_attr_shared_cpu_list.attr,
	&dev_attr_coherency_line_size.attr,
	&dev_attr_ways_of_associativity.attr,
	&dev_attr_number_of_sets.attr,
	&dev_attr_size.attr,
	&dev_attr_allocation_policy.attr,
	&dev_attr_write_policy.attr,
	&dev_attr_physical_line_partition.attr,
	nullptr,
};

// Each file only where its property is known.
static umode_t cache_default_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int unused)
{
	(void)unused;
	// Runs while the files are being created, so the leaf must already be attached and complete; a
	// property filled in later would not make its file appear.
	const struct cacheinfo *leaf = dev_leaf(kobj_to_dev(kobj));
	umode_t mode = attr->mode;

	if (attr == &dev_attr_id.attr)
		return (leaf->attributes & CACHE_ID) ? mode : 0;
	if (attr == &dev_attr_type.attr)
		return leaf->type ? mode : 0;
	if (attr == &dev_attr_level.attr)
		return leaf->level ? mode : 0;
	if (attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr)
		return cpumask_empty(&leaf->shared_cpu_map) ? 0 : mode;
	if (attr == &dev_attr_coherency_line_size.attr)
		return leaf->coherency_line_size ? mode : 0;
	// Depends on the size, not on the ways, so the file can show 0 when the associativity was
	// never derived.
	if (attr == &dev_attr_ways_of_associativity.attr)
		return leaf->size ? mode : 0;
	if (attr == &dev_attr_number_of_sets.attr)
		return leaf->number_of_sets ? mode : 0;
	if (attr == &dev_attr_size.attr)
		return leaf->size ? mode : 0;
	if (attr == &dev_attr_allocation_policy.attr)
		return (leaf->attributes & CACHE_ALLOCATE_POLICY_MASK) ? mode : 0;
	if (attr == &dev_attr_write_policy.attr)
		return (leaf->attributes & CACHE_WRITE_POLICY_MASK) ? mode : 0;
	if (attr == &dev_attr_physical_line_partition.attr)
		return leaf->physical_line_partition ? mode : 0;
	return 0;
}

static const struct attribute_group cache_default_group = {
	.is_visible = cache_default_attrs_is_visible,
	.attrs = cache_default_attrs,
};

// Also cleans up after a partly failed cache_add_dev, hence the null checks. It relies on
// num_leaves being the same as when the arrays were made.
static void cpu_cache_sysfs_exit(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);

	if (cpu_index_dev[cpu]) {
		for (unsigned int i = 0; i < ci->num_leaves; i++)
			if (cpu_index_dev[cpu][i])
				device_unregister(cpu_index_dev[cpu][i]);
		kfree(cpu_index_dev[cpu]);
		cpu_index_dev[cpu] = nullptr;
	}
	// Freed only after the index devices are unregistered, as they hold pointers into it.
	kfree(cpu_index_groups[cpu]);
	cpu_index_groups[cpu] = nullptr;
	// The parent goes after its index children.
	if (cpu_cache_dev[cpu]) {
		device_unregister(cpu_cache_dev[cpu]);
		cpu_cache_dev[cpu] = nullptr;
	}
}

// Creates a "cache" device under the CPU and one "indexN" child per leaf; any failure after the
// parent exists removes everything made so far.
static int cache_add_dev(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	struct device *parent = get_cpu_device(cpu);

	struct device *cache_dev = cpu_device_create(parent, nullptr, nullptr, "cache");
	if (IS_ERR(cache_dev))
		return (int)PTR_ERR(cache_dev);
	cpu_cache_dev[cpu] = cache_dev;

	// Zeroed, so teardown can tell which children were created.
	cpu_index_dev[cpu] = (struct device **)kcalloc(ci->num_leaves, sizeof(struct device *), GFP_KERNEL);
	cpu_index_groups[cpu] = (const struct attribute_group **)kcalloc(3 * ci->num_leaves,
									 sizeof(struct attribute_group *), GFP_KERNEL);
	if (!cpu_index_dev[cpu] || !cpu_index_groups[cpu]) {
		cpu_cache_sysfs_exit(cpu);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < ci->num_leaves; i++) {
		struct cacheinfo *leaf = &ci->info_list[i];
		// The number is the leaf's position, so a hidden leaf leaves a gap: index0, index2.
		if (leaf->disable_sysfs)
			continue;
		// Ends the whole loop: later leaves get no device, yet the call still succeeds.
		if (leaf->type == CACHE_TYPE_NOCACHE)
			break;
		// Leaf 2 owns slots 6 to 8; the third slot stays null and terminates the list.
		const struct attribute_group **groups = &cpu_index_groups[cpu][3 * i];
		groups[0] = &cache_default_group;
		groups[1] = cache_get_priv_group(leaf);
		// The leaf becomes the driver data that dev_leaf returns, so the files show live values
		// and info_list must outlast these devices.
		struct device *idev = cpu_device_create(cache_dev, leaf, groups, "index%1u", i);
		if (IS_ERR(idev)) {
			cpu_cache_sysfs_exit(cpu);
			return (int)PTR_ERR(idev);
		}
		cpu_index_dev[cpu][i] = idev;
	}
	// Set only on full success, so pre-down does not repeat a teardown already done on failure.
	cpumask_set_cpu(cpu, &cache_dev_map);
	return 0;
}

int cacheinfo_cpu_online(unsigned int cpu)
{
	int ret = cacheinfo_detect(cpu);
	if (ret)
		return ret;
	ret = cache_add_dev(cpu);
	// Without its devices the CPU must not linger in its siblings' masks.
	if (ret)
		cacheinfo_share_clear(cpu);
	return ret;
}

int cacheinfo_cpu_pre_down(unsigned int cpu)
{
	// The devices go before the masks are cleared, so the files do not start showing emptied maps.
	if (cpumask_test_cpu(cpu, &cache_dev_map)) {
		cpumask_clear_cpu(cpu, &cache_dev_map);
		cpu_cache_sysfs_exit(cpu);
	}
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	if (ci && ci->num_leaves)
		cacheinfo_share_clear(cpu);
	return 0;
}

int cacheinfo_sysfs_init(void)
{
	return cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", cacheinfo_cpu_online,
				 cacheinfo_cpu_pre_down);
}
device_initcall(cacheinfo_sysfs_init);
