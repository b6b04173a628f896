// The processor's caches under /sys/devices/system/cpu/cpu<n>/cache: one
// "index<n>" directory per cache, L1 data first, built from the device
// tree's cache properties when the processor comes online. The L1 is
// described by the CPU node itself; each further level is the node its
// predecessor names through "l2-cache" or "next-level-cache".
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/of.h>
#include <zelvo/pfn.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>
#include <arch/cacheinfo.h>

// Builds, for a processor coming online, a chain of cache records and shows that chain in sysfs.
// cacheinfo_online finds the CPU node, cache_chain_instantiate looks up or creates the records and
// marks the processor in them, and cacheinfo_sysfs_populate then makes the directories from the
// finished chain. Records live on one global list, so processors whose nodes lead to the same
// cache node share its record. Sizes are not stored: the show functions read the device tree again
// through the record's node, so a record must outlive the directories pointing at it.
struct cache_type_info {
	const char *name;
	const char *size_prop;
	const char *line_size_prop;
	const char *block_size_prop;
	const char *nr_sets_prop;
};

// The values index cache_type_table, so the two must keep the same order. CACHE_TYPE_UNIFIED_D is
// a unified cache whose node describes it with the d-cache properties.
enum {
	CACHE_TYPE_UNIFIED = 0,
	CACHE_TYPE_UNIFIED_D = 1,
	CACHE_TYPE_INSTRUCTION = 2,
	CACHE_TYPE_DATA = 3,
};

static const struct cache_type_info cache_type_table[] = {
	{"Unified", "cache-size", "cache-line-size", "cache-block-size", "cache-sets"},
	{"Unified", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
	{"Instruction", "i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
	{"Data", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

// One cache, or one half of a split pair. It holds its own reference on ofnode, and next_local
// leads towards the higher levels.
struct cache_record {
	struct device_node *ofnode;
	struct cpumask shared_cpu_map;
	int type;
	int level;
	// Set to -1 on creation and looked up as -1, so in practice the node alone decides a match.
	int group_id;
	struct list_head list;
	// Chains of several processors can run into the same record here, so a change to this pointer
	// shows in all of them.
	struct cache_record *next_local;
};

// The kobject is embedded, so the memory belongs to its reference count and is freed by
// cache_index_release. The cache pointer is borrowed: releasing the directory leaves the record
// alone.
struct cache_index_dir {
	struct kobject kobj;
	struct cache_record *cache;
	struct cache_index_dir *next;
};

struct cache_dir_record {
	struct kobject *kobj;
	struct cache_index_dir *index;
};

static LIST_HEAD(cache_list_head);
static struct cache_dir_record *cache_dir_of_cpu[CPU_DEVICES];

static const char *cache_type_string(const struct cache_record *cache)
{
	return cache_type_table[cache->type].name;
}

// Returns 0 on success and non-zero when the property can't be read; callers test it as a failure
// flag.
static int cache_prop_u32(const struct cache_record *cache, const char *prop, u32 *out)
{
	return of_property_read_u32(cache->ofnode, prop, out);
}

/* ---- records ------------------------------------------------------------- */

static struct cache_record *cache_record_new(int type, int level, struct device_node *ofnode)
{
	struct cache_record *cache = (struct cache_record *)kzalloc(sizeof(*cache), GFP_KERNEL);

	if (!cache)
		return nullptr;
	// The record outlives the caller's reference, which is dropped soon after, so it takes its
	// own.
	cache->ofnode = of_node_get(ofnode);
	cache->type = type;
	cache->level = level;
	cache->group_id = -1;
	INIT_LIST_HEAD(&cache->list);
	list_add(&cache->list, &cache_list_head);
	return cache;
}

static void cache_record_release(struct cache_record *cache)
{
	struct cache_record *iter;

	// A record still named by another's next_local would leave a dangling pointer once freed. The
	// walk only warns; the release goes ahead.
	list_for_each_entry(iter, &cache_list_head, list)
		WARN_ONCE(iter->next_local == cache, "cache for %pOFP(%s) refers to cache for %pOFP(%s)\n",
			  iter->ofnode, cache_type_string(iter), cache->ofnode, cache_type_string(cache));
	list_del(&cache->list);
	of_node_put(cache->ofnode);
	kfree(cache);
}

static struct cache_record *cache_find(struct device_node *node, int group_id)
{
	struct cache_record *iter;

	list_for_each_entry(iter, &cache_list_head, list)
		if (iter->ofnode == node && iter->group_id == group_id)
			return iter;
	return nullptr;
}

// A split pair is known by its data record, whose next-local is the
// instruction record.
static struct cache_record *cache_lookup_or_create(struct device_node *node, int level)
{
	struct cache_record *cache = cache_find(node, -1);

	if (cache) {
		// list_add puts new records in front, so for a split node the instruction record, created
		// second, is found first. The walk steps back to the data record pointing at it, because a
		// chain started at the instruction half would miss the data cache.
		if (cache->type == CACHE_TYPE_INSTRUCTION || cache->type == CACHE_TYPE_DATA) {
			struct cache_record *iter;
			list_for_each_entry(iter, &cache_list_head, list)
				if (iter->ofnode == node && iter->next_local == cache) {
					cache = iter;
					break;
				}
		}
		WARN_ONCE(cache->level != level, "cache level mismatch on lookup (got %d, expected %d)\n",
			  cache->level, level);
		return cache;
	}

	// Without "cache-unified" the node is taken as a split pair, which is how a CPU node normally
	// gets its two L1 records.
	if (of_property_read_bool(node, "cache-unified"))
		return cache_record_new(of_property_read_bool(node, "d-cache-size") ? CACHE_TYPE_UNIFIED_D
										     : CACHE_TYPE_UNIFIED,
					level, node);

	struct cache_record *dcache = cache_record_new(CACHE_TYPE_DATA, level, node);
	struct cache_record *icache = cache_record_new(CACHE_TYPE_INSTRUCTION, level, node);
	// Both halves or neither: a lone half left on the list would be found by a later lookup as if
	// complete. The pair is not linked yet, so the release order doesn't matter.
	if (!dcache || !icache) {
		if (dcache)
			cache_record_release(dcache);
		if (icache)
			cache_record_release(icache);
		return nullptr;
	}
	dcache->next_local = icache;
	return dcache;
}

static struct device_node *cache_next_level_node(struct device_node *node)
{
	struct device_node *next = of_parse_phandle(node, "l2-cache", 0);

	return next ? next : of_parse_phandle(node, "next-level-cache", 0);
}

// Appends next at the end of the chain unless it is already there. Suppose a second processor
// shares L2 and L3: linking its L1 to L2 brings in L3 too, as L2 already points at it. The later
// call for L3 then finds it and returns; without that check L3 would be linked to itself and every
// walk would loop forever.
static void cache_link_local(struct cache_record *chain, struct cache_record *next)
{
	struct cache_record *last = chain;

	for (struct cache_record *c = chain; c; c = c->next_local) {
		if (c == next)
			return;
		last = c;
	}
	// An L1 may be followed by L1 or L2, a higher level only by the next one up. A mismatch is
	// reported, but the link is still made.
	WARN_ONCE((last->level == 1 && next->level > 2) || (last->level > 1 && next->level != last->level + 1),
		  "linking L%i cache %pOFP to L%i cache %pOFP; skipped a level?\n", last->level, last->ofnode,
		  next->level, next->ofnode);
	last->next_local = next;
}

static struct cache_record *cache_chain_instantiate(unsigned int cpu, struct device_node *cpu_node)
{
	struct cache_record *l1 = cache_lookup_or_create(cpu_node, 1);

	if (!l1)
		return nullptr;
	WARN_ONCE(l1->level != 1, "instantiating cache chain from L%d %s cache for %pOFP instead of an L1\n",
		  l1->level, cache_type_string(l1), l1->ofnode);
	if (!of_node_is_type(l1->ofnode, "cpu")) {
		const char *type = (const char *)of_get_property(l1->ofnode, "device_type", nullptr);
		WARN_ONCE(1, "instantiating cache chain from node %pOFP of type '%s' instead of a cpu node\n",
			  l1->ofnode, type ? type : "");
	}

	struct cache_record *cur = l1;
	while (cur) {
		// The split pair's records share their node: walk on from the last of them.
		struct cache_record *tail = cur;
		// For a split L1 this moves from the data to the instruction record, and stops before L2,
		// whose node differs.
		while (tail->next_local && tail->next_local->ofnode == cur->ofnode)
			tail = tail->next_local;
		struct device_node *next_node = cache_next_level_node(tail->ofnode);
		if (!next_node)
			break;
		struct cache_record *next = cache_lookup_or_create(next_node, tail->level + 1);
		// The record holds its own reference by now, or creation failed; either way the one from
		// the phandle lookup is finished with.
		of_node_put(next_node);
		if (!next)
			break;
		cache_link_local(l1, next);
		cur = next;
	}

	// Runs after linking is complete, so shared higher levels reached through existing links are
	// marked too.
	for (struct cache_record *c = l1; c; c = c->next_local) {
		WARN_ONCE(cpumask_test_cpu(cpu, &c->shared_cpu_map), "CPU %i already accounted in %pOFP(%s)\n",
			  cpu, c->ofnode, cache_type_string(c));
		cpumask_set_cpu(cpu, &c->shared_cpu_map);
	}
	return l1;
}

/* ---- sysfs --------------------------------------------------------------- */

struct cache_index_attr {
	struct attribute attr;
	ssize_t (*show)(struct cache_record *cache, char *buf);
};

static ssize_t size_show(struct cache_record *cache, char *buf)
{
	u32 size;

	if (cache_prop_u32(cache, cache_type_table[cache->type].size_prop, &size))
		return -ENODEV;
	// Whole kilobytes, rounded down: 32768 bytes shows as "32K".
	return sysfs_emit(buf, "%uK\n", size >> 10);
}

static int cache_line_size_get(struct cache_record *cache, u32 *out)
{
	const struct cache_type_info *t = &cache_type_table[cache->type];

	// The line size is preferred; the block size stands in for it where the node gives no line
	// size.
	if (!cache_prop_u32(cache, t->line_size_prop, out))
		return 0;
	return cache_prop_u32(cache, t->block_size_prop, out);
}

static ssize_t line_size_show(struct cache_record *cache, char *buf)
{
	u32 line;

	if (cache_line_size_get(cache, &line))
		return -ENODEV;
	return sysfs_emit(buf, "%u\n", line);
}

static ssize_t nr_sets_show(struct cache_record *cache, char *buf)
{
	u32 sets;

	if (cache_prop_u32(cache, cache_type_table[cache->type].nr_sets_prop, &sets))
		return -ENODEV;
	return sysfs_emit(buf, "%u\n", sets);
}

// A single set is fully associative, which the file shows as 0.
static ssize_t associativity_show(struct cache_record *cache, char *buf)
{
	const struct cache_type_info *t = &cache_type_table[cache->type];
	u32 sets, size = 0, line = 0;

	if (cache_prop_u32(cache, t->nr_sets_prop, &sets))
		return -ENODEV;
	if (sets == 1)
		return sysfs_emit(buf, "%u\n", 0u);
	// The zero checks come before the division below, and a missing value also ends here, so the
	// optional file is not created.
	if (cache_prop_u32(cache, t->size_prop, &size) || cache_line_size_get(cache, &line) || !size || !sets ||
	    !line)
		return -ENODEV;
	// For 32768 bytes, 128 sets and 32-byte lines: 32768 / 128 = 256 bytes per set, and 256 / 32 =
	// 8 ways.
	return sysfs_emit(buf, "%u\n", (size / sets) / line);
}

static ssize_t type_show(struct cache_record *cache, char *buf)
{
	return sysfs_emit(buf, "%s\n", cache_type_string(cache));
}

static ssize_t level_show(struct cache_record *cache, char *buf)
{
	return sysfs_emit(buf, "%d\n", cache->level);
}

static ssize_t shared_cpu_map_show(struct cache_record *cache, char *buf)
{
	return bitmap_print_to_pagebuf(false, buf, cache->shared_cpu_map.bits, 1);
}

static ssize_t shared_cpu_list_show(struct cache_record *cache, char *buf)
{
	return bitmap_print_to_pagebuf(true, buf, cache->shared_cpu_map.bits, 1);
}

#define CACHE_INDEX_ATTR(_name, _file, _show) static struct cache_index_attr _name = {{_file, 0444}, _show}
CACHE_INDEX_ATTR(cache_type_attr, "type", type_show);
CACHE_INDEX_ATTR(cache_level_attr, "level", level_show);
CACHE_INDEX_ATTR(cache_shared_cpu_map_attr, "shared_cpu_map", shared_cpu_map_show);
CACHE_INDEX_ATTR(cache_shared_cpu_list_attr, "shared_cpu_list", shared_cpu_list_show);
CACHE_INDEX_ATTR(cache_size_attr, "size", size_show);
CACHE_INDEX_ATTR(cache_line_size_attr, "coherency_line_size", line_size_show);
CACHE_INDEX_ATTR(cache_nr_sets_attr, "number_of_sets", nr_sets_show);
CACHE_INDEX_ATTR(cache_assoc_attr, "ways_of_associativity", associativity_show);

// Created only where the node has what they show.
static struct cache_index_attr *const cache_index_optional_attrs[] = {
	&cache_size_attr, &cache_line_size_attr, &cache_nr_sets_attr, &cache_assoc_attr,
};

static struct attribute *cache_index_default_attrs[] = {
	&cache_type_attr.attr, &cache_level_attr.attr, &cache_shared_cpu_map_attr.attr,
	&cache_shared_cpu_list_attr.attr, nullptr,
};
static const struct attribute_group cache_index_default_group = {.attrs = cache_index_default_attrs};
static const struct attribute_group *cache_index_default_groups[] = {&cache_index_default_group, nullptr};

// Sysfs passes only the embedded members; container_of recovers the directory, which gives the
// record, and the attribute, which gives the function to run.
static ssize_t cache_index_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct cache_index_dir *index = container_of(kobj, struct cache_index_dir, kobj);
	struct cache_index_attr *a = container_of(attr, struct cache_index_attr, attr);

	return a->show(index->cache, buf);
}

static const struct sysfs_ops cache_index_ops = {
	.show = cache_index_show,
};

static void cache_index_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct cache_index_dir, kobj));
}

static const struct kobj_type cache_index_type = {
	.release = cache_index_release,
	.sysfs_ops = &cache_index_ops,
	.default_groups = cache_index_default_groups,
};

static void cache_index_dir_create(struct cache_dir_record *dir, struct cache_record *cache, int index,
				   char *scratch)
{
	struct cache_index_dir *idx = (struct cache_index_dir *)kzalloc(sizeof(*idx), GFP_KERNEL);

	if (!idx)
		return;
	// Set before the kobject is added, since the default files can be read from that moment and
	// their show functions use the record.
	idx->cache = cache;
	if (kobject_init_and_add(&idx->kobj, &cache_index_type, dir->kobj, "index%d", index)) {
		// After kobject_init_and_add, even a failed one, the object must be dropped by
		// kobject_put; the release function then frees it.
		kobject_put(&idx->kobj);
		return;
	}
	idx->next = dir->index;
	dir->index = idx;
	// A trial run of each show function decides whether its file exists: a negative result means
	// the node lacks the property. The text written to scratch is thrown away.
	for (struct cache_index_attr *a : cache_index_optional_attrs)
		if (a->show(cache, scratch) > 0)
			WARN_ON(sysfs_create_file_ns(&idx->kobj, &a->attr, nullptr));
}

static void cacheinfo_sysfs_populate(unsigned int cpu, struct cache_record *chain)
{
	struct device *dev = get_cpu_device(cpu);

	if (!dev) {
		WARN_ONCE(1, "no dev for CPU %i\n", cpu);
		return;
	}
	struct kobject *cache_kobj = kobject_create_and_add("cache", &dev->kobj);
	if (!cache_kobj)
		return;
	struct cache_dir_record *dir = (struct cache_dir_record *)kzalloc(sizeof(*dir), GFP_KERNEL);
	char *scratch = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	// Either allocation may have failed; kfree accepts null, so both can be passed, and the put
	// removes the "cache" directory again.
	if (!dir || !scratch) {
		kfree(dir);
		kfree(scratch);
		kobject_put(cache_kobj);
		return;
	}
	dir->kobj = cache_kobj;
	WARN_ONCE(cache_dir_of_cpu[cpu], "cache directory of CPU %u made twice\n", cpu);
	cache_dir_of_cpu[cpu] = dir;

	int index = 0;
	// Numbers follow the chain: with a split L1 and a unified L2, index0 is L1 data, index1 L1
	// instruction and index2 L2. A directory that can't be made leaves a gap instead of shifting
	// the later ones.
	for (struct cache_record *c = chain; c; c = c->next_local)
		cache_index_dir_create(dir, c, index++, scratch);
	kfree(scratch);
}

void cacheinfo_online(unsigned int cpu)
{
	struct device_node *cpu_node = of_get_cpu_node((int)cpu, nullptr);

	if (!cpu_node) {
		WARN_ONCE(1, "no OF node found for CPU %i\n", cpu);
		return;
	}
	struct cache_record *chain = cache_chain_instantiate(cpu, cpu_node);
	of_node_put(cpu_node);
	if (chain)
		cacheinfo_sysfs_populate(cpu, chain);
}
