/*
 * The caches of each CPU as leaves (drivers/base/cacheinfo.cpp), published
 * under /sys/devices/system/cpu/cpu<N>/cache/index<i>/.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/cpumask.h>

struct attribute_group;

enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1,
	CACHE_TYPE_DATA = 2,
	CACHE_TYPE_SEPARATE = 3,
	CACHE_TYPE_UNIFIED = 4,
};

/* Attribute bits of a leaf. */
#define CACHE_WRITE_THROUGH 0x01u
#define CACHE_WRITE_BACK 0x02u
#define CACHE_WRITE_POLICY_MASK 0x03u
#define CACHE_READ_ALLOCATE 0x04u
#define CACHE_WRITE_ALLOCATE 0x08u
#define CACHE_ALLOCATE_POLICY_MASK 0x0cu
#define CACHE_ID 0x10u

/* One cache of a CPU. */
struct cacheinfo {
	u32 id;
	enum cache_type type;
	u32 level;
	u32 coherency_line_size;
	u32 number_of_sets;
	/* 0: fully associative. */
	u32 ways_of_associativity;
	u32 physical_line_partition;
	u32 size;
	struct cpumask shared_cpu_map;
	u32 attributes;
	/* The device-tree node that described the leaf. */
	void *fw_token;
	bool disable_sysfs;
	void *priv;
};

/* A CPU's leaves. */
struct cpu_cacheinfo {
	struct cacheinfo *info_list;
	unsigned int num_levels;
	unsigned int num_leaves;
	/* The shared maps are filled in. */
	bool cpu_map_populated;
	/* The counts were set early, before the leaves could be allocated. */
	bool early_ci_levels;
};

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);

/*
 * The processor layer's hooks: count the levels and leaves into the CPU's
 * record, and fill the leaves' type and level. This platform describes no
 * caches: both answer -ENOENT, and there is no private attribute group.
 */
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
const struct attribute_group *cache_get_priv_group(struct cacheinfo *leaf);

/* The largest line size of every leaf seen. */
extern unsigned int coherency_max_size;

/* The hot-plug steps, and the start-up call that registers them. */
int cacheinfo_cpu_online(unsigned int cpu);
int cacheinfo_cpu_pre_down(unsigned int cpu);
int cacheinfo_sysfs_init(void);
