/*
 * The register map's private records, shared by the map core, its caches,
 * its debugfs entries and its bus glue.
 */
#pragma once

#include <zelvo/regmap.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <zelvo/rbtree.h>
#include <zelvo/gfp.h>

struct dentry;
struct hwspinlock;

/* How frames are laid out and the operations chosen once at creation. */
struct regmap_format {
	size_t buf_size;
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	s8 reg_shift;
	/* Packs a whole frame (register and value) into the work buffer. */
	void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
	void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
	void (*format_val)(void *buf, unsigned int val, unsigned int shift);
	unsigned int (*parse_val)(const void *buf);
	/* Turns a device-order value in a buffer into native order (and back). */
	void (*parse_inplace)(void *buf);
};

struct regcache_ops;

struct regmap {
	union {
		struct mutex mutex;
		struct {
			spinlock_t spinlock;
			unsigned long spinlock_flags;
		};
		struct {
			raw_spinlock_t raw_spinlock;
			unsigned long raw_spinlock_flags;
		};
	};
	struct lock_class_key *lock_key;
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;
	gfp_t alloc_flags;
	unsigned int reg_base;

	struct device *dev;
	void *work_buf;
	struct regmap_format format;
	const struct regmap_bus *bus;
	void *bus_context;
	const char *name;

	/* The operation under way may complete asynchronously. */
	bool async;
	spinlock_t async_lock;
	wait_queue_head_t async_waitq;
	struct list_head async_list;
	struct list_head async_free;
	int async_ret;

	bool debugfs_disable;
	struct dentry *debugfs;
	const char *debugfs_name;
	unsigned int debugfs_reg_len;
	unsigned int debugfs_val_len;
	unsigned int debugfs_tot_len;
	struct list_head debugfs_off_cache;
	struct mutex cache_lock;

	unsigned int max_register;
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	bool (*writeable_noinc_reg)(struct device *dev, unsigned int reg);
	bool (*readable_noinc_reg)(struct device *dev, unsigned int reg);
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	const struct regmap_access_table *wr_noinc_table;
	const struct regmap_access_table *rd_noinc_table;

	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
	int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
	int (*write)(void *context, const void *data, size_t count);

	/* The cache is written after a raw transfer rather than before a single write. */
	bool defer_caching;
	unsigned long read_flag_mask;
	unsigned long write_flag_mask;

	/* pad_bits modulo 8: the shift handed to format_reg. */
	int reg_shift;
	int reg_stride;
	/* log2 of the stride when it is a power of two, else -1. */
	int reg_stride_order;

	const struct regcache_ops *cache_ops;
	enum regcache_type cache_type;
	unsigned int cache_size_raw;
	unsigned int cache_word_size;
	unsigned int num_reg_defaults;
	unsigned int num_reg_defaults_raw;
	bool cache_only;
	bool cache_bypass;
	/* The raw defaults were read from the hardware and are owned. */
	bool cache_free;
	struct reg_default *reg_defaults;
	const void *reg_defaults_raw;
	void *cache;
	bool cache_dirty;
	bool no_sync_defaults;

	struct reg_sequence *patch;
	int patch_regs;

	bool use_single_read;
	bool use_single_write;
	bool can_multi_write;
	size_t max_raw_read;
	size_t max_raw_write;

	struct rb_root range_tree;
	void *selector_work_buf;

	struct hwspinlock *hwlock;
	bool can_sleep;
};

/* One cache organisation. */
struct regcache_ops {
	const char *name;
	enum regcache_type type;
	int (*init)(struct regmap *map);
	int (*exit)(struct regmap *map);
	void (*debugfs_init)(struct regmap *map);
	int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
	int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
	int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
	int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

/* A registered paged range, kept in the map's range tree. */
struct regmap_range_node {
	struct rb_node node;
	const char *name;
	struct regmap *map;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

/* A named bit field of one register, or of id_size registers id_offset apart. */
struct regmap_field {
	struct regmap *regmap;
	unsigned int mask;
	unsigned int shift;
	unsigned int reg;
	unsigned int id_size;
	unsigned int id_offset;
};

/* Access paths the caches use with the map's lock held (regmap.cpp). */
int __regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int __regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int __regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc);
struct regmap_range_node *regmap_range_lookup(struct regmap *map, unsigned int reg);

/* Address of the index-th register of a transfer starting at 0. */
static inline unsigned int regmap_get_offset(const struct regmap *map, unsigned int index)
{
	if (map->reg_stride_order >= 0)
		return index << map->reg_stride_order;
	return index * (unsigned int)map->reg_stride;
}

/* The cache core (regcache.cpp). */
int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
/* Index into reg_defaults, or -ENOENT. */
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
void regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val);
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			unsigned int start, unsigned int end);

/* A block of the rbtree cache: registers base_reg + i * stride for i < blklen. */
struct regcache_rbtree_node {
	/* blklen values in storage format. */
	void *block;
	/* Which values are valid. */
	unsigned long *cache_present;
	unsigned int base_reg;
	unsigned int blklen;
	struct rb_node node;
};

struct regcache_rbtree_ctx {
	struct rb_root root;
	/* The block used last. */
	struct regcache_rbtree_node *cached_node;
};

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_flat_ops;
extern const struct regcache_ops regcache_maple_ops;

/* Debugfs entries (regmap-debugfs.cpp). */
void regmap_debugfs_init(struct regmap *map);
void regmap_debugfs_exit(struct regmap *map);
/* Creates the "regmap" root and the directories of the maps made before it. */
void regmap_debugfs_initcall(void);

#include <zelvo/irq.h>

/* One added interrupt chip; mask, wake and type changes wait here for the sync. */
struct regmap_irq_chip_data {
	struct mutex lock;
	struct irq_chip irq_chip;
	struct regmap *map;
	const struct regmap_irq_chip *chip;
	int irq_base;
	struct irq_domain *domain;
	int irq;
	int wake_count;
	void *status_reg_buf;
	unsigned int *main_status_buf;
	unsigned int *status_buf;
	/* 1 = masked. */
	unsigned int *mask_buf;
	/* Per register, every source's bits. */
	unsigned int *mask_buf_def;
	/* 1 = wake disabled. */
	unsigned int *wake_buf;
	unsigned int *type_buf;
	unsigned int *type_buf_def;
	unsigned int **config_buf;
	unsigned int irq_reg_stride;
	unsigned int (*get_irq_reg)(struct regmap_irq_chip_data *data, unsigned int base, int index);
	unsigned int clear_status : 1;
};
