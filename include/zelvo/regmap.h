/*
 * Register maps (drivers/base/regmap/): a driver describes its chip's
 * registers once (widths, byte orders, which registers exist and how they
 * behave, paged windows, a cache) and reads, writes and updates them through
 * one interface, whatever carries the accesses: a bus record of byte-frame
 * and per-register callbacks, or callbacks handed in the configuration.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct device;
struct regmap;
struct regmap_field;
struct lock_class_key;

/* Byte order of addresses or values on the wire. */
enum regmap_endian : u32 {
	REGMAP_ENDIAN_DEFAULT = 0,
	REGMAP_ENDIAN_BIG = 1,
	REGMAP_ENDIAN_LITTLE = 2,
	/* The processor's own order: big-endian on this system. */
	REGMAP_ENDIAN_NATIVE = 3,
};

enum regcache_type : u32 {
	REGCACHE_NONE = 0,
	REGCACHE_RBTREE = 1,
	REGCACHE_FLAT = 2,
	REGCACHE_MAPLE = 3,
};

/* An inclusive register interval. */
struct regmap_range {
	u32 range_min;
	u32 range_max;
};
static_assert(sizeof(struct regmap_range) == 8);

/*
 * Which registers an access rule allows: none in a no-range; with no
 * yes-ranges every other register, else exactly those in a yes-range.
 */
struct regmap_access_table {
	const struct regmap_range *yes_ranges;
	u32 n_yes_ranges;
	const struct regmap_range *no_ranges;
	u32 n_no_ranges;
};

/* A register and its power-on value. */
struct reg_default {
	u32 reg;
	u32 def;
};
static_assert(sizeof(struct reg_default) == 8);

/* One write of a sequence and the microseconds to wait after it. */
struct reg_sequence {
	u32 reg;
	u32 def;
	u32 delay_us;
};
static_assert(sizeof(struct reg_sequence) == 12);

/*
 * A paged range: the virtual registers [range_min, range_max] are seen
 * window_len at a time through the physical window starting at
 * window_start; the page number goes into selector_reg's selector_mask bits
 * at selector_shift.
 */
struct regmap_range_cfg {
	const char *name;
	u32 range_min;
	u32 range_max;
	u32 selector_reg;
	u32 selector_mask;
	u32 selector_shift;
	u32 window_start;
	u32 window_len;
};
static_assert(sizeof(struct regmap_range_cfg) == 32);

typedef void (*regmap_lock)(void *arg);
typedef void (*regmap_unlock)(void *arg);

/* The driver's description of its chip; the map copies what it needs. */
struct regmap_config {
	const char *name;
	int reg_bits;
	/* Distance between consecutive register addresses; 0 means 1. */
	int reg_stride;
	/* Signed 8-bit: positive shifts addresses down, negative up (after reg_base). */
	int reg_shift;
	unsigned int reg_base;
	int pad_bits;
	int val_bits;

	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	bool (*writeable_noinc_reg)(struct device *dev, unsigned int reg);
	bool (*readable_noinc_reg)(struct device *dev, unsigned int reg);

	bool disable_locking;
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;

	/* Per-register callbacks of a map without a bus. */
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
	/* Byte-frame callbacks that stand in for a bus. */
	int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
	int (*write)(void *context, const void *data, size_t count);
	/* Limits of one raw transfer without a bus; used only when both are set. */
	size_t max_raw_read;
	size_t max_raw_write;

	/* Accesses never sleep: a spinning lock and atomic allocations. */
	bool fast_io;
	/* Meaningful only to port-mapped buses; the core ignores it. */
	bool io_port;

	/* Highest valid register; 0 means no limit. */
	unsigned int max_register;
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	const struct regmap_access_table *wr_noinc_table;
	const struct regmap_access_table *rd_noinc_table;
	/* Sorted by ascending register. */
	const struct reg_default *reg_defaults;
	unsigned int num_reg_defaults;
	enum regcache_type cache_type;
	/* One packed value per register from 0 in stride steps. */
	const void *reg_defaults_raw;
	unsigned int num_reg_defaults_raw;

	/* ORed into the first address bytes of raw read and write frames. */
	unsigned long read_flag_mask;
	unsigned long write_flag_mask;
	/* Take both masks as given even when both are 0. */
	bool zero_flag_mask;

	bool use_single_read;
	bool use_single_write;
	/* Meaningful only to memory-mapped buses; the core ignores it. */
	bool mmio_relaxed;
	/* The device takes one frame of several register-value pairs. */
	bool can_multi_write;

	enum regmap_endian reg_format_endian;
	enum regmap_endian val_format_endian;

	const struct regmap_range_cfg *ranges;
	unsigned int num_ranges;

	bool use_hwlock;
	bool use_raw_spinlock;
	unsigned int hwlock_id;
	unsigned int hwlock_mode;

	/* Reported for maps whose serialisation is the caller's. */
	bool can_sleep;
};

struct regmap_async;

/* What carries a map's accesses: a static record of the bus glue. */
struct regmap_bus {
	bool fast_io;
	/* The map frees this record when it is destroyed or its creation fails. */
	bool free_on_exit;
	int (*write)(void *context, const void *data, size_t count);
	int (*gather_write)(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len);
	int (*async_write)(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len,
			   struct regmap_async *async);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	int (*reg_noinc_write)(void *context, unsigned int reg, const void *val, size_t val_count);
	int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
	int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_noinc_read)(void *context, unsigned int reg, void *val, size_t val_count);
	void (*free_context)(void *context);
	/* A new record (kmalloc'd, embedding regmap_async) for one asynchronous write. */
	struct regmap_async *(*async_alloc)(void);
	u8 read_flag_mask;
	enum regmap_endian reg_format_endian_default;
	enum regmap_endian val_format_endian_default;
	size_t max_raw_read;
	size_t max_raw_write;
};

/*
 * One asynchronous write in flight: the bus glue embeds it in a record of
 * its own and hands it back through regmap_async_complete_cb.
 */
struct regmap_async {
	struct list_head list;
	struct regmap *map;
	void *work_buf;
};

/* How a driver describes a bit field: bits lsb..msb of reg (id_size registers id_offset apart). */
struct reg_field {
	u32 reg;
	u32 lsb;
	u32 msb;
	u32 id_size;
	u32 id_offset;
};
static_assert(sizeof(struct reg_field) == 20);

/* ---- Creation and queries (regmap.cpp) ---------------------------------- */

/*
 * A map or an error pointer: -EINVAL for a bad configuration, -ENOMEM. A
 * map without a bus is served by the configuration's own callbacks.
 */
struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config, struct lock_class_key *lock_key,
			     const char *lock_name);
/* The same, destroyed with the device's managed resources. */
struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				  const struct regmap_config *config, struct lock_class_key *lock_key,
				  const char *lock_name);

void regmap_exit(struct regmap *map);
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config);
/* The map attached to dev most recently (name null) or the newest of that name; null if none. */
struct regmap *dev_get_regmap(struct device *dev, const char *name);
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config);

struct device *regmap_get_device(struct regmap *map);
bool regmap_can_raw_write(struct regmap *map);
size_t regmap_get_raw_read_max(struct regmap *map);
size_t regmap_get_raw_write_max(struct regmap *map);
int regmap_get_val_bytes(struct regmap *map);
int regmap_get_max_register(struct regmap *map);
int regmap_get_reg_stride(struct regmap *map);
bool regmap_might_sleep(struct regmap *map);
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val);
enum regmap_endian regmap_get_val_endian(struct device *dev, const struct regmap_bus *bus,
					 const struct regmap_config *config);

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges);
bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_access_table *table);
bool regmap_writeable(struct regmap *map, unsigned int reg);
bool regmap_readable(struct regmap *map, unsigned int reg);
bool regmap_volatile(struct regmap *map, unsigned int reg);
bool regmap_precious(struct regmap *map, unsigned int reg);
bool regmap_writeable_noinc(struct regmap *map, unsigned int reg);
bool regmap_readable_noinc(struct regmap *map, unsigned int reg);
bool regmap_cached(struct regmap *map, unsigned int reg);
unsigned int regmap_reg_addr(struct regmap *map, unsigned int reg);

/* ---- Access (regmap.cpp); 0 or a negative error ------------------------- */

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
/* A read of the hardware even while the map is cache-only. */
int regmap_read_bypassed(struct regmap *map, unsigned int reg, unsigned int *val);
int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			    bool *change, bool async, bool force);
/* 1 when every bit of bits is set, 0 when not, or the read's error. */
int regmap_test_bits(struct regmap *map, unsigned int reg, unsigned int bits);

int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
/* count values as native 8-, 16- or 32-bit integers (by value size). */
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);
/* Repeated transfers to one register (a FIFO). */
int regmap_noinc_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_noinc_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, int num_regs);
int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_sequence *regs, int num_regs);
/* Appends to the map's patch (rewritten by every cache sync) and writes it now. */
int regmap_register_patch(struct regmap *map, const struct reg_sequence *regs, int num_regs);
/* Waits for every asynchronous write; returns and clears the last error. */
int regmap_async_complete(struct regmap *map);
/* Called by the bus when an asynchronous write ends. */
void regmap_async_complete_cb(struct regmap_async *async, int ret);

/* ---- Bit fields (regmap.cpp) -------------------------------------------- */

struct regmap_field *regmap_field_alloc(struct regmap *map, struct reg_field reg_field);
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *map, struct reg_field reg_field);
int regmap_field_bulk_alloc(struct regmap *map, struct regmap_field **rm_field,
			    const struct reg_field *reg_field, int num_fields);
int devm_regmap_field_bulk_alloc(struct device *dev, struct regmap *map, struct regmap_field **rm_field,
				 const struct reg_field *reg_field, int num_fields);
void regmap_field_free(struct regmap_field *field);
void regmap_field_bulk_free(struct regmap_field *field);
void devm_regmap_field_free(struct device *dev, struct regmap_field *field);
void devm_regmap_field_bulk_free(struct device *dev, struct regmap_field *field);

int regmap_field_read(struct regmap_field *field, unsigned int *val);
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val);
int regmap_field_test_bits(struct regmap_field *field, unsigned int bits);
int regmap_field_update_bits_base(struct regmap_field *field, unsigned int mask, unsigned int val,
				  bool *change, bool async, bool force);
int regmap_fields_update_bits_base(struct regmap_field *field, unsigned int id, unsigned int mask,
				   unsigned int val, bool *change, bool async, bool force);

/* ---- The register cache (regcache.cpp) ---------------------------------- */

int regcache_sync(struct regmap *map);
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max);
void regcache_cache_only(struct regmap *map, bool enable);
void regcache_cache_bypass(struct regmap *map, bool enable);
/* The device was reset to its defaults: a sync may skip registers holding them. */
void regcache_mark_dirty(struct regmap *map);
bool regcache_reg_cached(struct regmap *map, unsigned int reg);

/* ---- Memory-mapped registers (regmap-mmio.cpp) --------------------------- */

/*
 * A map over registers at regs (an ioremap'd address): register numbers are
 * byte offsets, values 8, 16 or 32 bits, the stride a multiple of the value
 * size; accesses never sleep, so the map takes a spinning lock.
 */
struct regmap *regmap_mmio_init(struct device *dev, void *regs, const struct regmap_config *config);
struct regmap *devm_regmap_mmio_init(struct device *dev, void *regs, const struct regmap_config *config);

/* ---- Interrupt chips over register maps (regmap-irq.cpp) ---------------- */

struct fwnode_handle;
struct irq_domain;
struct regmap_irq_chip_data;

/* How one source's trigger type is chosen: the bits and values in its type register. */
struct regmap_irq_type {
	u32 type_reg_offset;
	u32 type_reg_mask;
	u32 type_rising_val;
	u32 type_falling_val;
	u32 type_level_low_val;
	u32 type_level_high_val;
	/* IRQ_TYPE_* bits the source accepts. */
	u32 types_supported;
};
static_assert(sizeof(struct regmap_irq_type) == 28);

/* One source: its bits in the register reg_offset past each base; mask 0 is a hole. */
struct regmap_irq {
	u32 reg_offset;
	u32 mask;
	struct regmap_irq_type type;
};
static_assert(sizeof(struct regmap_irq) == 36);

/* The status registers behind one main-status bit. */
struct regmap_irq_sub_irq_map {
	u32 num_regs;
	const u32 *offset;
};

/*
 * A chip's interrupt block. Bases of 0 are absent, except status_base.
 * Register index i of a base is get_irq_reg(base, i), by default base + i *
 * map stride * irq_reg_stride.
 */
struct regmap_irq_chip {
	const char *name;

	/* Two-level status: main bits say which status registers to read. */
	u32 main_status;
	u32 num_main_status_bits;
	const struct regmap_irq_sub_irq_map *sub_reg_offsets;
	int num_main_regs;

	u32 status_base;
	u32 mask_base;
	u32 unmask_base;
	u32 ack_base;
	u32 wake_base;
	const u32 *config_base;
	u32 irq_reg_stride;

	/* Acknowledge masked pending sources at creation and at each mask sync. */
	u32 init_ack_masked : 1;
	/* Both mask_base and unmask_base are present. */
	u32 mask_unmask_non_inverted : 1;
	/* Acknowledge even though ack_base is 0. */
	u32 use_ack : 1;
	u32 ack_invert : 1;
	/* Write the acknowledge register back to its idle value afterwards. */
	u32 clear_ack : 1;
	u32 status_invert : 1;
	u32 wake_invert : 1;
	/* The trigger type is chosen by bits of the mask register. */
	u32 type_in_mask : 1;
	/* Unmasking clears stale status by reading it. */
	u32 clear_on_unmask : 1;
	/* Accepted and ignored: there is no runtime power management. */
	u32 runtime_pm : 1;
	/* No status registers: every unmasked source is taken as pending. */
	u32 no_status : 1;

	int num_regs;

	const struct regmap_irq *irqs;
	int num_irqs;

	int num_config_bases;
	int num_config_regs;

	int (*handle_pre_irq)(void *irq_drv_data);
	int (*handle_post_irq)(void *irq_drv_data);
	/* Writes the masks of register index in place of the mask and unmask writes. */
	int (*handle_mask_sync)(int index, unsigned int mask_buf_def, unsigned int mask_buf, void *irq_drv_data);
	int (*set_type_config)(unsigned int **buf, unsigned int type, const struct regmap_irq *irq_data, int idx,
			       void *irq_drv_data);
	unsigned int (*get_irq_reg)(struct regmap_irq_chip_data *data, unsigned int base, int index);
	void *irq_drv_data;
};
static_assert(sizeof(void *) != 4 || sizeof(struct regmap_irq_chip) == 96);

int regmap_add_irq_chip_fwnode(struct fwnode_handle *fwnode, struct regmap *map, int irq, int irq_flags,
			       int irq_base, const struct regmap_irq_chip *chip, struct regmap_irq_chip_data **data);
int regmap_add_irq_chip(struct regmap *map, int irq, int irq_flags, int irq_base, const struct regmap_irq_chip *chip,
			struct regmap_irq_chip_data **data);
int devm_regmap_add_irq_chip_fwnode(struct device *dev, struct fwnode_handle *fwnode, struct regmap *map, int irq,
				    int irq_flags, int irq_base, const struct regmap_irq_chip *chip,
				    struct regmap_irq_chip_data **data);
int devm_regmap_add_irq_chip(struct device *dev, struct regmap *map, int irq, int irq_flags, int irq_base,
			     const struct regmap_irq_chip *chip, struct regmap_irq_chip_data **data);
void regmap_del_irq_chip(int irq, struct regmap_irq_chip_data *data);
void devm_regmap_del_irq_chip(struct device *dev, int irq, struct regmap_irq_chip_data *data);
int regmap_irq_chip_get_base(struct regmap_irq_chip_data *data);
/* The interrupt number of source irq, mapped on first use; -EINVAL for a hole. */
int regmap_irq_get_virq(struct regmap_irq_chip_data *data, int irq);
struct irq_domain *regmap_irq_get_domain(struct regmap_irq_chip_data *data);
unsigned int regmap_irq_get_irq_reg_linear(struct regmap_irq_chip_data *data, unsigned int base, int index);
int regmap_irq_set_type_config_simple(unsigned int **buf, unsigned int type, const struct regmap_irq *irq_data,
				      int idx, void *irq_drv_data);
