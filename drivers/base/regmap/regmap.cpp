/*
 * Register maps: creation from a driver's configuration (wire formatters,
 * lock, access path, paged ranges, cache) and every register operation:
 * single, field, bulk, raw, no-increment, sequence and asynchronous access.
 * Public operations take the map's lock for their whole duration; the
 * double-underscore operations run with it held.
 */
#include "internal.h"

#include <zelvo/device.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/minmax.h>
#include <zelvo/unaligned.h>
#include <zelvo/byteorder.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
#include <zelvo/init.h>

/* ---- Access predicates -------------------------------------------------- */

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
	// Both bounds belong to the range, and an empty list matches nothing.
	for (unsigned int i = 0; i < nranges; i++)
		if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
			return true;
	return false;
}

bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_access_table *table)
{
	(void)map;
	// Exclusions win over inclusions: a register in both lists is refused. With no inclusion list,
	// whatever is not excluded is allowed.
	if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
		return false;
	if (!table->n_yes_ranges)
		return true;
	return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

static bool regmap_above_max(struct regmap *map, unsigned int reg)
{
	// A limit of 0 means that no limit was configured, so no register counts as above it.
	return map->max_register && reg > map->max_register;
}

// The register's rule: the predicate if set, else the table, else otherwise.
static bool regmap_access_rule(struct regmap *map, unsigned int reg, bool (*pred)(struct device *dev, unsigned int reg),
			       const struct regmap_access_table *table, bool otherwise)
{
	// A predicate hides the table completely; the two are not combined.
	if (pred)
		return pred(map->dev, reg);
	if (table)
		return regmap_check_range_table(map, reg, table);
	return otherwise;
}

bool regmap_writeable(struct regmap *map, unsigned int reg)
{
	return !regmap_above_max(map, reg) && regmap_access_rule(map, reg, map->writeable_reg, map->wr_table, true);
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
	// Packed-frame maps can be written but not read back, so a register there is never readable
	// and its value has to come from the cache.
	if (!map->reg_read || regmap_above_max(map, reg) || map->format.format_write)
		return false;
	return regmap_access_rule(map, reg, map->readable_reg, map->rd_table, true);
}

bool regmap_volatile(struct regmap *map, unsigned int reg)
{
	// A register that can't be read isn't volatile either. Packed-frame maps skip this test, since
	// nothing there is readable and their rules would otherwise never be asked.
	if (!map->format.format_write && !regmap_readable(map, reg))
		return false;
	// Without a rule, a register is volatile exactly when the map has no cache operations, so
	// reads then go to the device.
	return regmap_access_rule(map, reg, map->volatile_reg, map->volatile_table, !map->cache_ops);
}

bool regmap_precious(struct regmap *map, unsigned int reg)
{
	// Precious needs an explicit rule: with neither predicate nor table the answer is false.
	return regmap_readable(map, reg) && regmap_access_rule(map, reg, map->precious_reg, map->precious_table, false);
}

bool regmap_writeable_noinc(struct regmap *map, unsigned int reg)
{
	// The default is true, so a map without no-increment rules accepts such a write to any
	// register; the register limit is not looked at here.
	return regmap_access_rule(map, reg, map->writeable_noinc_reg, map->wr_noinc_table, true);
}

bool regmap_readable_noinc(struct regmap *map, unsigned int reg)
{
	return regmap_access_rule(map, reg, map->readable_noinc_reg, map->rd_noinc_table, true);
}

bool regmap_cached(struct regmap *map, unsigned int reg)
{
	// The cheap tests come first, so the cache is asked about a register only when the map has a
	// cache and the register lies within the limit.
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops || regmap_above_max(map, reg))
		return false;
	return regcache_reg_cached(map, reg);
}

static bool regmap_volatile_range(struct regmap *map, unsigned int reg, size_t num)
{
	// One register that is not volatile makes the whole block fail the test; an empty block passes
	// it.
	for (size_t i = 0; i < num; i++)
		if (!regmap_volatile(map, reg + regmap_get_offset(map, i)))
			return false;
	return true;
}

unsigned int regmap_reg_addr(struct regmap *map, unsigned int reg)
{
	// The base is added before the shift. With base 0x100 and shift 2, register 4 becomes 0x104 >>
	// 2 = 0x41; a negative shift goes left, so with base 0 and shift -1, register 5 becomes 10.
	reg += map->reg_base;
	if (map->format.reg_shift > 0)
		reg >>= map->format.reg_shift;
	else if (map->format.reg_shift < 0)
		reg <<= -map->format.reg_shift;
	return reg;
}

static bool regmap_reg_aligned(struct regmap *map, unsigned int reg)
{
	// The stride is at least 1 because creation turns 0 into 1, so the division is defined.
	return reg % (unsigned int)map->reg_stride == 0;
}

/* ---- Wire formats -------------------------------------------------------- */

static void regmap_format_12_20_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	u8 *out = (u8 *)map->work_buf;

	// The twelve address bits come first and share the second byte with the value's top four:
	// register 0x123 and value 0x45678 give 0x12 0x34 0x56 0x78.
	out[0] = reg >> 4;
	out[1] = (reg << 4) | (val >> 16);
	out[2] = val >> 8;
	out[3] = val;
}

static void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	// Register 2 and value 0x15 give 0x80 | 0x15 = 0x95. The value isn't masked, so one wider than
	// six bits would run into the address.
	u8 *out = (u8 *)map->work_buf;

	*out = (reg << 6) | val;
}

static void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	// Register 3 and value 0x456 give 0x3456, sent high byte first.
	put_unaligned_be16((reg << 12) | val, map->work_buf);
}

static void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	// Register 5 and value 0x123 give 0xa00 | 0x123 = 0xb23, so the bytes are 0x0b 0x23 and the
	// value's ninth bit sits in the first byte.
	put_unaligned_be16((reg << 9) | val, map->work_buf);
}

static void regmap_format_7_17_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	u8 *out = (u8 *)map->work_buf;

	// The value's seventeenth bit shares the first byte with the address: register 0x12 and value
	// 0x1abcd give 0x24 | 1 = 0x25, then 0xab 0xcd.
	out[2] = val;
	out[1] = val >> 8;
	out[0] = (val >> 16) | (reg << 1);
}

static void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	u8 *out = (u8 *)map->work_buf;

	// The address's low two bits top the second byte: register 0x155 and value 0x1234 give 0x55,
	// then 0x40 | 0x12 = 0x52, then 0x34.
	out[2] = val;
	out[1] = (val >> 8) | (reg << 6);
	out[0] = reg >> 2;
}

// The shift makes room for padding bits that don't fill a byte. With 7 address bits and 1 padding
// bit it is 1, so address 0x1a goes out as 0x34. Values are formatted with shift 0.
static void regmap_format_8(void *buf, unsigned int val, unsigned int shift)
{
	*(u8 *)buf = val << shift;
}

static void regmap_format_24_be(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = (u8 *)buf;

	// Shifting first keeps padding bits at the low end of the last byte; value 0x012345 with shift
	// 0 gives 0x01 0x23 0x45.
	val <<= shift;
	b[0] = val >> 16;
	b[1] = val >> 8;
	b[2] = val;
}

// The store function fixes the byte order and copes with any alignment, which matters because a
// value may follow a one-byte address in the frame.
template <typename T, void (*store)(T v, void *p)>
static void regmap_format_ordered(void *buf, unsigned int val, unsigned int shift)
{
	store(val << shift, buf);
}

template <typename T> static void regmap_format_native(void *buf, unsigned int val, unsigned int shift)
{
	T v = val << shift;

	// The copy goes through memcpy because the place in the frame need not be aligned for the
	// type.
	memcpy(buf, &v, sizeof(v));
}

static unsigned int regmap_parse_8(const void *buf) { return *(const u8 *)buf; }

static unsigned int regmap_parse_24_be(const void *buf)
{
	const u8 *b = (const u8 *)buf;

	return (b[0] << 16) | (b[1] << 8) | b[2];
}

template <typename T, T (*load)(const void *p)> static unsigned int regmap_parse_ordered(const void *buf)
{
	return load(buf);
}

template <typename T> static unsigned int regmap_parse_native(const void *buf)
{
	T v;

	memcpy(&v, buf, sizeof(v));
	return v;
}

// For widths and orders whose wire bytes already equal the native ones; a non-null converter also
// tells the bulk operations that they may use the block path.
static void regmap_parse_inplace_noop(void *buf) { (void)buf; }

// A device-order value becomes a native one where it lies (and back).
template <typename T, T (*load)(const void *p)> static void regmap_parse_inplace(void *buf)
{
	// The value is loaded whole before anything is stored, so converting in the same place is
	// sound. For whole-byte swaps or no swap, running it twice restores the bytes.
	T v = load(buf);

	memcpy(buf, &v, sizeof(v));
}

// How values (and addresses) of a width travel in a byte order. 8-bit ones
// are the same in every order.
struct regmap_word_format {
	int bits;
	enum regmap_endian endian;
	void (*format)(void *buf, unsigned int val, unsigned int shift);
	unsigned int (*parse)(const void *buf);
	void (*parse_inplace)(void *buf);
};

// The 24-bit row has no in-place converter, since no native type is three bytes wide; bulk and
// sequence operations test for that null.
static const struct regmap_word_format regmap_word_formats[] = {
	{8, REGMAP_ENDIAN_DEFAULT, regmap_format_8, regmap_parse_8, regmap_parse_inplace_noop},
	{16, REGMAP_ENDIAN_BIG, regmap_format_ordered<u16, put_unaligned_be16>,
	 regmap_parse_ordered<u16, get_unaligned_be16>, regmap_parse_inplace<u16, get_unaligned_be16>},
	{16, REGMAP_ENDIAN_LITTLE, regmap_format_ordered<u16, put_unaligned_le16>,
	 regmap_parse_ordered<u16, get_unaligned_le16>, regmap_parse_inplace<u16, get_unaligned_le16>},
	{16, REGMAP_ENDIAN_NATIVE, regmap_format_native<u16>, regmap_parse_native<u16>, regmap_parse_inplace_noop},
	{24, REGMAP_ENDIAN_BIG, regmap_format_24_be, regmap_parse_24_be, nullptr},
	{32, REGMAP_ENDIAN_BIG, regmap_format_ordered<u32, put_unaligned_be32>,
	 regmap_parse_ordered<u32, get_unaligned_be32>, regmap_parse_inplace<u32, get_unaligned_be32>},
	{32, REGMAP_ENDIAN_LITTLE, regmap_format_ordered<u32, put_unaligned_le32>,
	 regmap_parse_ordered<u32, get_unaligned_le32>, regmap_parse_inplace<u32, get_unaligned_le32>},
	{32, REGMAP_ENDIAN_NATIVE, regmap_format_native<u32>, regmap_parse_native<u32>, regmap_parse_inplace_noop},
};

// The format of a width in an order; null for an order the width lacks,
// or (*known false) for a width with no format at all.
static const struct regmap_word_format *regmap_find_word_format(int bits, enum regmap_endian endian, bool *known)
{
	*known = false;
	for (const auto &f : regmap_word_formats) {
		// The flag is raised for a width match before the order is compared. So 24 bits in
		// little-endian yields null with known true, and 12 bits yields null with known false.
		if (f.bits != bits)
			continue;
		*known = true;
		// The 8-bit row carries the default order and therefore matches whatever order is asked
		// for.
		if (f.endian == endian || f.endian == REGMAP_ENDIAN_DEFAULT)
			return &f;
	}
	return nullptr;
}

// Frames packed whole from a narrow address and value.
struct regmap_packed_format {
	int reg_width;
	int val_bits;
	void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
};

// Both widths must match a row. The first one includes padding bits that don't fill a byte, as
// computed by the caller.
static const struct regmap_packed_format regmap_packed_formats[] = {
	{2, 6, regmap_format_2_6_write},     {4, 12, regmap_format_4_12_write},
	{7, 9, regmap_format_7_9_write},     {7, 17, regmap_format_7_17_write},
	{10, 14, regmap_format_10_14_write}, {12, 20, regmap_format_12_20_write},
};

// The address formatter for a width and order, or -EINVAL.
static int regmap_choose_format_reg(struct regmap_format *f, int width, enum regmap_endian endian)
{
	bool known;
	const struct regmap_word_format *wf = regmap_find_word_format(width, endian, &known);

	// Unlike for values, an unknown address width is an error at once, so the known flag isn't
	// needed.
	if (!wf)
		return -EINVAL;
	f->format_reg = wf->format;
	return 0;
}

// The value formatter, parser and in-place converter; unknown widths leave
// them unset, unsupported orders give -EINVAL.
static int regmap_choose_format_val(struct regmap_format *f, int val_bits, enum regmap_endian endian)
{
	bool known;
	const struct regmap_word_format *wf = regmap_find_word_format(val_bits, endian, &known);

	// An unknown width returns 0 here and leaves the formatter null; regmap_choose_formats turns
	// that into -EINVAL afterwards.
	if (!wf)
		return known ? -EINVAL : 0;
	f->format_val = wf->format;
	f->parse_val = wf->parse;
	f->parse_inplace = wf->parse_inplace;
	return 0;
}

// Chooses the formatters for the map's widths and byte orders.
static int regmap_choose_formats(struct regmap *map, const struct regmap_config *config,
				 enum regmap_endian reg_endian, enum regmap_endian val_endian)
{
	struct regmap_format *f = &map->format;
	// Padding bits short of a byte count towards the address: 7 address bits and 1 padding bit
	// give width 8, which takes the plain 8-bit formatter rather than a 7-bit packed frame.
	int width = config->reg_bits + map->reg_shift;
	bool packed_width = false;
	int ret;

	for (const auto &p : regmap_packed_formats) {
		if (p.reg_width != width)
			continue;
		packed_width = true;
		if (p.val_bits == config->val_bits)
			f->format_write = p.format_write;
	}
	// An address width found in the packed table must also match on the value: 7 bits go with 9 or
	// 17, while 7 with 8 is refused instead of falling through to the byte formats.
	if (packed_width && !f->format_write)
		return -EINVAL;

	if (f->format_write) {
		// The packed formatters lay out their bytes high end first, so no other order can be
		// honoured.
		if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		// A packed frame carries one address and one value, so several registers can't share a
		// transfer. Returning here leaves format_val and parse_val null, which later code uses to
		// recognise such maps.
		map->use_single_write = true;
		return 0;
	}

	ret = regmap_choose_format_reg(f, width, reg_endian);
	if (ret)
		return ret;
	ret = regmap_choose_format_val(f, config->val_bits, val_endian);
	if (ret)
		return ret;
	if (!f->format_reg || !f->format_val)
		return -EINVAL;
	return 0;
}

enum regmap_endian regmap_get_val_endian(struct device *dev, const struct regmap_bus *bus,
					 const struct regmap_config *config)
{
	struct fwnode_handle *fwnode = dev ? __dev_fwnode(dev) : nullptr;

	// The order of precedence is the configuration, then the firmware node, then the bus's
	// default, then big-endian. A node with several of the properties gets the first one tested.
	if (config->val_format_endian != REGMAP_ENDIAN_DEFAULT)
		return config->val_format_endian;
	if (fwnode_property_present(fwnode, "big-endian"))
		return REGMAP_ENDIAN_BIG;
	if (fwnode_property_present(fwnode, "little-endian"))
		return REGMAP_ENDIAN_LITTLE;
	if (fwnode_property_present(fwnode, "native-endian"))
		return REGMAP_ENDIAN_NATIVE;
	if (bus && bus->val_format_endian_default != REGMAP_ENDIAN_DEFAULT)
		return bus->val_format_endian_default;
	return REGMAP_ENDIAN_BIG;
}

/* ---- Locks ----------------------------------------------------------------- */

static void regmap_lock_unlock_none(void *arg) { (void)arg; }

static void regmap_lock_mutex(void *arg) { mutex_lock(&((struct regmap *)arg)->mutex); }

static void regmap_unlock_mutex(void *arg) { mutex_unlock(&((struct regmap *)arg)->mutex); }

static void regmap_lock_spinlock(void *arg)
{
	struct regmap *map = (struct regmap *)arg;
	unsigned long flags;

	// The saved interrupt state goes into a local first and reaches the map once the lock is held.
	// Storing it directly would let a waiting CPU overwrite the state that the current holder
	// needs for its unlock.
	spin_lock_irqsave(&map->spinlock, flags);
	map->spinlock_flags = flags;
}

static void regmap_unlock_spinlock(void *arg)
{
	struct regmap *map = (struct regmap *)arg;

	spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

static void regmap_choose_lock(struct regmap *map, const struct regmap_bus *bus, const struct regmap_config *config,
			       struct lock_class_key *lock_key)
{
	bool fast_io = config->fast_io || (bus && bus->fast_io);

	map->lock_arg = map;
	// The order of these tests decides: disabled locking beats the caller's own lock, which beats
	// the built-in ones. A caller's lock counts only if both halves are given.
	if (config->disable_locking) {
		map->lock = map->unlock = regmap_lock_unlock_none;
		// The empty lock functions ignore their argument, so none is kept; whoever creates such a
		// map has to serialise its use.
		map->lock_arg = nullptr;
		map->can_sleep = config->can_sleep;
		map->debugfs_disable = true;
	} else if (config->lock && config->unlock) {
		map->lock = config->lock;
		map->unlock = config->unlock;
		map->lock_arg = config->lock_arg;
		map->can_sleep = config->can_sleep;
	} else if (config->use_hwlock) {
		// No hardware-spinlock provider exists: whatever the mode, the
		// handle holds the error and the map runs without locking.
		map->hwlock = (struct hwspinlock *)ERR_PTR(-ENODEV);
		map->lock = map->unlock = regmap_lock_unlock_none;
		map->can_sleep = false;
	} else if (fast_io) {
		// A raw spinning lock is the same lock as a plain one on this
		// kernel: both variants take it with interrupts disabled.
		spin_lock_init(&map->spinlock);
		// Holding this lock rules out sleeping, so can_sleep is false and sequence delays spin
		// instead.
		map->lock = regmap_lock_spinlock;
		map->unlock = regmap_unlock_spinlock;
		map->lock_key = lock_key;
		map->can_sleep = false;
	} else {
		mutex_init(&map->mutex);
		map->lock = regmap_lock_mutex;
		map->unlock = regmap_unlock_mutex;
		map->lock_key = lock_key;
		map->can_sleep = true;
	}
}

/* ---- Access adapters chosen at creation ----------------------------------------- */

// What the map's reg_read and reg_write receive: the map itself when it
// builds frames or pages through a bus, else the caller's own context.
static void *regmap_map_get_context(struct regmap *map)
{
	// The map's own adapters cast the context back to a map, while callbacks taken straight from
	// the configuration get the context their driver passed in.
	return (map->bus || map->read) ? map : map->bus_context;
}

static void regmap_set_work_buf_flag_mask(struct regmap *map, void *buf, unsigned long mask)
{
	u8 *b = (u8 *)buf;

	if (!mask)
		return;
	// The mask's lowest byte goes to the first address byte: with two address bytes, mask 0x8001
	// sets 0x01 in the first and 0x80 in the second. Flags are ORed in after formatting, as the
	// formatter overwrites those bytes.
	for (size_t i = 0; i < map->format.reg_bytes; i++)
		b[i] |= (mask >> (8 * i)) & 0xff;
}

struct regmap_range_node *regmap_range_lookup(struct regmap *map, unsigned int reg)
{
	struct rb_node *node = map->range_tree.node;

	// The descent works because regmap_range_insert refuses overlaps, so a register lies in at
	// most one node and comparing with the bounds picks the side.
	while (node) {
		struct regmap_range_node *r = rb_entry(node, struct regmap_range_node, node);

		if (reg < r->range_min)
			node = node->left;
		else if (reg > r->range_max)
			node = node->right;
		else
			return r;
	}
	return nullptr;
}

static int __regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
				bool *change, bool force_write);

// Switches the range's window to reg's page (writing the selector only when
// the page changes) and turns *reg into the window address. A transfer of
// count registers never crosses a page or the range's end.
static int regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range,
			      unsigned int val_num)
{
	// For a range from 0x100 with a 0x10-register window at 0x40, register 0x123 has offset 3 and
	// page 2: the selector gets page 2 and *reg becomes 0x43.
	unsigned int win_offset = (*reg - range->range_min) % range->window_len;
	unsigned int win_page = (*reg - range->range_min) / range->window_len;

	if (val_num > 1) {
		if (*reg + val_num - 1 > range->range_max)
			return -EINVAL;
		// A block must fit in what is left of the window: from offset 14 of 16, two registers pass
		// and three are refused. regmap_raw_write splits beforehand; block reads rely on this
		// refusal.
		if (val_num > range->window_len - win_offset)
			return -EINVAL;
	}

	// The selector itself seen through the window needs no page switch.
	if (val_num > 1 || range->window_start + win_offset != range->selector_reg) {
		void *orig_work_buf = map->work_buf;
		int ret;

		// The selector is written with a second buffer because the caller may already hold a
		// formatted value in the work buffer. Using the same buffer would overwrite that value
		// with the page number.
		map->work_buf = map->selector_work_buf;
		// The masked update keeps the selector register's other bits and skips the write when the
		// page is already selected.
		ret = __regmap_update_bits(map, range->selector_reg, range->selector_mask,
					   win_page << range->selector_shift, nullptr, false);
		// The buffer is put back before the result is looked at, so a failed page switch doesn't
		// leave the map on the selector's buffer.
		map->work_buf = orig_work_buf;
		if (ret)
			return ret;
	}

	*reg = range->window_start + win_offset;
	return 0;
}

static int regmap_select_page_of(struct regmap *map, unsigned int *reg, unsigned int val_num)
{
	struct regmap_range_node *range = regmap_range_lookup(map, *reg);

	// A register outside the paged ranges needs no selection and keeps its address.
	return range ? regmap_select_page(map, reg, range, val_num) : 0;
}

static int regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;
	int ret;

	if (!map->bus->reg_write)
		return -ENOTSUPP;
	// The page comes first because it rewrites reg into the window address, from which the bus
	// address is then computed.
	ret = regmap_select_page_of(map, &reg, 1);
	if (ret)
		return ret;
	return map->bus->reg_write(map->bus_context, regmap_reg_addr(map, reg), val);
}

static int regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = (struct regmap *)context;
	int ret;

	if (!map->bus->reg_read)
		return -ENOTSUPP;
	ret = regmap_select_page_of(map, &reg, 1);
	if (ret)
		return ret;
	return map->bus->reg_read(map->bus_context, regmap_reg_addr(map, reg), val);
}

static int regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;
	int ret;

	if (WARN_ON(!map->format.format_write))
		return -EINVAL;
	ret = regmap_select_page_of(map, &reg, 1);
	if (ret)
		return ret;
	// The formatter fills the current work buffer. During a page switch that is the selector's
	// buffer, so the nested write doesn't disturb the outer one.
	map->format.format_write(map, regmap_reg_addr(map, reg), val);
	return map->write(map->bus_context, map->work_buf, map->format.buf_size);
}

static void *regmap_work_val(struct regmap *map)
{
	// A frame is address, padding, value: with one address byte and one padding byte the value
	// starts at offset 2.
	return (u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes;
}

static int __regmap_raw_write_impl(struct regmap *map, unsigned int reg, const void *val, size_t val_len,
				   bool noinc);

static int regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = (struct regmap *)context;

	if (WARN_ON(!map->format.format_val))
		return -EINVAL;
	// The value is formatted straight into its place behind the address. The raw write recognises
	// that pointer, skips the copy and sends the frame as one buffer.
	map->format.format_val(regmap_work_val(map), val, 0);
	return __regmap_raw_write_impl(map, reg, regmap_work_val(map), map->format.val_bytes, false);
}

static int __regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len, bool noinc);

static int regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = (struct regmap *)context;
	int ret;

	if (!map->format.parse_val)
		return -EINVAL;
	// Address and answer share the work buffer: the address stands at its head and the value lands
	// behind it, ready to be parsed. On failure *val is left alone.
	ret = __regmap_raw_read(map, reg, regmap_work_val(map), map->format.val_bytes, false);
	if (ret == 0)
		*val = map->format.parse_val(regmap_work_val(map));
	return ret;
}

/* ---- Paged ranges ----------------------------------------------------------------- */

static void regmap_range_exit(struct regmap *map)
{
	struct rb_node *next = rb_first(&map->range_tree);

	while (next) {
		struct regmap_range_node *r = rb_entry(next, struct regmap_range_node, node);

		// The successor is fetched before the node is erased and freed, since it can't be reached
		// from the freed node.
		next = rb_next(next);
		rb_erase(&r->node, &map->range_tree);
		kfree(r);
	}
	kfree(map->selector_work_buf);
	// Clearing the pointer lets a later regmap_add_ranges allocate a fresh buffer.
	map->selector_work_buf = nullptr;
}

static bool regmap_range_insert(struct regmap *map, struct regmap_range_node *data)
{
	struct rb_node **link = &map->range_tree.node, *parent = nullptr;

	// Touching ranges are accepted, overlapping ones are not: 0x10-0x1f and 0x20-0x2f can coexist,
	// while sharing even one register returns false and leaves the tree unchanged.
	while (*link) {
		struct regmap_range_node *r = rb_entry(*link, struct regmap_range_node, node);

		parent = *link;
		if (data->range_max < r->range_min)
			link = &(*link)->left;
		else if (data->range_min > r->range_max)
			link = &(*link)->right;
		else
			return false;
	}
	rb_link_node(&data->node, parent, link);
	rb_insert_color(&data->node, &map->range_tree);
	return true;
}

static int regmap_add_ranges(struct regmap *map, const struct regmap_config *config)
{
	for (unsigned int i = 0; i < config->num_ranges; i++) {
		const struct regmap_range_cfg *range_cfg = &config->ranges[i];
		struct regmap_range_node *new_range;

		if (range_cfg->range_max < range_cfg->range_min) {
			dev_err(map->dev, "Invalid range %d: %u < %u\n", i, range_cfg->range_max, range_cfg->range_min);
			return -EINVAL;
		}
		// A paged map needs a register limit: with max_register 0, a range ending above 0 is
		// refused here.
		if (range_cfg->range_max > map->max_register) {
			dev_err(map->dev, "Invalid range %d: %u > %u\n", i, range_cfg->range_max, map->max_register);
			return -EINVAL;
		}
		if (range_cfg->selector_reg > map->max_register) {
			dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
			return -EINVAL;
		}
		// The window length is a divisor in page selection, so 0 must not get through.
		if (range_cfg->window_len == 0) {
			dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
			return -EINVAL;
		}

		// A range's selector or window must not lie inside another
		// range's virtual registers; its own window may.
		for (unsigned int j = 0; j < config->num_ranges; j++) {
			unsigned int sel_reg = config->ranges[j].selector_reg;
			unsigned int win_min = config->ranges[j].window_start;
			// The window's last register is included: a window at 0x40 of length 0x10 ends at
			// 0x4f.
			unsigned int win_max = win_min + config->ranges[j].window_len - 1;

			if (i == j)
				continue;
			if (range_cfg->range_min <= sel_reg && sel_reg <= range_cfg->range_max) {
				dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
				return -EINVAL;
			}
			// Two intervals overlap unless one ends before the other begins. An overlap would make
			// an access to the other range's window trigger a page switch of this one.
			if (!(win_max < range_cfg->range_min || win_min > range_cfg->range_max)) {
				dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
				return -EINVAL;
			}
		}

		new_range = (struct regmap_range_node *)kzalloc(sizeof(*new_range), GFP_KERNEL);
		if (!new_range)
			return -ENOMEM;
		new_range->map = map;
		new_range->name = range_cfg->name;
		new_range->range_min = range_cfg->range_min;
		new_range->range_max = range_cfg->range_max;
		new_range->selector_reg = range_cfg->selector_reg;
		new_range->selector_mask = range_cfg->selector_mask;
		new_range->selector_shift = range_cfg->selector_shift;
		new_range->window_start = range_cfg->window_start;
		new_range->window_len = range_cfg->window_len;
		// The pairwise checks above cover selectors and windows; overlapping register ranges are
		// first noticed by the tree.
		if (!regmap_range_insert(map, new_range)) {
			dev_err(map->dev, "Failed to add range %d\n", i);
			kfree(new_range);
			return -EINVAL;
		}

		// One buffer serves all the ranges and is made with the first of them. On an error return,
		// the nodes already inserted stay in the tree and the creation path frees them.
		if (!map->selector_work_buf) {
			map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
			if (!map->selector_work_buf)
				return -ENOMEM;
		}
	}
	return 0;
}

/* ---- Creation and destruction --------------------------------------------------------- */

static void dev_get_regmap_release(struct device *dev, void *res)
{
	// The map is destroyed by its owner; the record only lets
	// dev_get_regmap find it.
	(void)dev;
	(void)res;
}

static int dev_get_regmap_match(struct device *dev, void *res, void *data)
{
	struct regmap **r = (struct regmap **)res;

	(void)dev;
	if (WARN_ON(!r || !*r))
		return 0;
	// No name means that the first record examined will do. With a name, an unnamed map doesn't
	// match.
	if (!data)
		return 1;
	if ((*r)->name)
		return !strcmp((*r)->name, (const char *)data);
	return 0;
}

// The record of exactly this map: matching by name could pick a newer
// map of the same name (or any newer map, for unnamed ones).
static int dev_get_regmap_match_map(struct device *dev, void *res, void *data)
{
	(void)dev;
	return *(struct regmap **)res == data;
}

// What a new cache configuration replaces: the register limit, the
// predicates and the cache type (the tables are kept by pointer at creation).
static void regmap_copy_rules(struct regmap *map, const struct regmap_config *config)
{
	map->max_register = config->max_register;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->writeable_noinc_reg = config->writeable_noinc_reg;
	map->readable_noinc_reg = config->readable_noinc_reg;
	map->cache_type = config->cache_type;
}

static int regmap_set_name(struct regmap *map, const struct regmap_config *config)
{
	if (config->name) {
		// The new copy is made before the old name is freed, so running out of memory leaves the
		// old name in place. A configuration without a name also keeps it.
		char *name = kstrdup(config->name, GFP_KERNEL);

		if (!name)
			return -ENOMEM;
		kfree(map->name);
		map->name = name;
	}
	return 0;
}

int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config)
{
	struct regmap **m;
	int ret;

	// The device is set first because the debugfs calls below work on the map and should find its
	// final device and name.
	map->dev = dev;
	ret = regmap_set_name(map, config);
	if (ret)
		return ret;

	// Tearing down before setting up lets a map that was created without a device, and so already
	// has its debugfs state, be attached later.
	regmap_debugfs_exit(map);
	regmap_debugfs_init(map);

	// The devres record holds just a pointer to the map, and it is what dev_get_regmap searches
	// for.
	m = (struct regmap **)devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL);
	if (!m) {
		regmap_debugfs_exit(map);
		return -ENOMEM;
	}
	*m = map;
	devres_add(dev, m);
	return 0;
}

struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
	struct regmap **r = (struct regmap **)devres_find(dev, dev_get_regmap_release, dev_get_regmap_match,
							   (void *)name);

	// The record keeps ownership out of the lookup: the caller gets a plain pointer that stays
	// good until the map's owner destroys it.
	return r ? *r : nullptr;
}

struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config, struct lock_class_key *lock_key,
			     const char *lock_name)
{
	// Native order stays in force for maps using the configuration's own read and write callbacks;
	// the branch for a bus with block transfers replaces both.
	enum regmap_endian reg_endian = REGMAP_ENDIAN_NATIVE, val_endian = REGMAP_ENDIAN_NATIVE;
	struct regmap *map;
	bool fast_io;
	int ret = -EINVAL;

	(void)lock_name;
	if (!config)
		goto err;

	map = (struct regmap *)kzalloc(sizeof(*map), GFP_KERNEL);
	if (!map) {
		ret = -ENOMEM;
		goto err;
	}
	// The map owns a copy of the name, so the configuration's string may go away after creation.
	ret = regmap_set_name(map, config);
	if (ret)
		goto err_map;

	regmap_choose_lock(map, bus, config, lock_key);
	fast_io = config->fast_io || (bus && bus->fast_io);
	// Fast maps default to a spinlock, and allocations made while it is held must not sleep, hence
	// the atomic flags.
	map->alloc_flags = fast_io ? GFP_ATOMIC : GFP_KERNEL;

	map->format.reg_bytes = DIV_ROUND_UP(config->reg_bits, 8);
	map->format.pad_bytes = config->pad_bits / 8;
	map->format.reg_shift = (s8)config->reg_shift;
	map->format.val_bytes = DIV_ROUND_UP(config->val_bits, 8);
	// The frame size is rounded once over all the bits: 7 address and 9 value bits make 2 bytes,
	// whereas address and value rounded separately would make 3.
	map->format.buf_size = DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
	// Whole padding bytes were counted in pad_bytes above; the rest becomes a left shift of the
	// address: 12 padding bits give 1 byte and a shift of 4.
	map->reg_shift = config->pad_bits % 8;
	map->reg_stride = config->reg_stride ? config->reg_stride : 1;
	// A power-of-two stride keeps its logarithm, so 4 gives 2; a stride such as 3 gives -1 to mark
	// that no shift can replace the multiplication.
	map->reg_stride_order = is_power_of_2(map->reg_stride) ? ilog2(map->reg_stride) : -1;
	map->reg_base = config->reg_base;

	// Without a block callback from the configuration or the bus, the map is limited to single
	// transfers whatever was asked for.
	map->use_single_read = config->use_single_read || (!config->read && !(bus && bus->read));
	map->use_single_write = config->use_single_write || (!config->write && !(bus && bus->write));
	map->can_multi_write = config->can_multi_write && (config->write || (bus && bus->write));
	if (bus) {
		map->max_raw_read = bus->max_raw_read;
		// The configuration's limits are used when there is no bus, and then only if both are
		// non-zero; otherwise they stay 0, meaning no limit.
		map->max_raw_write = bus->max_raw_write;
	} else if (config->max_raw_read && config->max_raw_write) {
		map->max_raw_read = config->max_raw_read;
		map->max_raw_write = config->max_raw_write;
	}

	map->dev = dev;
	map->bus = bus;
	map->bus_context = bus_context;
	regmap_copy_rules(map, config);
	map->wr_table = config->wr_table;
	map->rd_table = config->rd_table;
	map->volatile_table = config->volatile_table;
	map->precious_table = config->precious_table;
	map->wr_noinc_table = config->wr_noinc_table;
	map->rd_noinc_table = config->rd_noinc_table;
	spin_lock_init(&map->async_lock);
	INIT_LIST_HEAD(&map->async_list);
	INIT_LIST_HEAD(&map->async_free);
	init_waitqueue_head(&map->async_waitq);

	// A non-zero mask in the configuration replaces the bus's read flag. zero_flag_mask is the way
	// to ask for no flags at all: it enters this branch while both masks stay 0.
	if (config->read_flag_mask || config->write_flag_mask || config->zero_flag_mask) {
		map->read_flag_mask = config->read_flag_mask;
		map->write_flag_mask = config->write_flag_mask;
	} else if (bus) {
		map->read_flag_mask = bus->read_flag_mask;
	}

	// From here the access path is chosen. The first match wins: the configuration's block
	// callbacks, plain register callbacks without a bus, a bus lacking a block read or write, then
	// a bus with both.
	if (config->read && config->write) {
		map->reg_read = regmap_bus_read;
		if (config->reg_update_bits)
			map->reg_update_bits = config->reg_update_bits;
		map->read = config->read;
		map->write = config->write;
	} else if (!bus) {
		map->reg_read = config->reg_read;
		map->reg_write = config->reg_write;
		map->reg_update_bits = config->reg_update_bits;
		map->defer_caching = false;
		// These maps build no frames, so formatters and work buffer are skipped and stay null; raw
		// operations test for that.
		goto skip_format_initialization;
	} else if (!bus->read || !bus->write) {
		map->reg_read = regmap_bus_reg_read;
		map->reg_write = regmap_bus_reg_write;
		map->reg_update_bits = bus->reg_update_bits;
		map->defer_caching = false;
		goto skip_format_initialization;
	} else {
		map->read = bus->read;
		map->write = bus->write;
		map->reg_read = regmap_bus_read;
		map->reg_update_bits = bus->reg_update_bits;
		// The address order is taken from the configuration, then the bus, then big-endian; the
		// firmware node is consulted for values alone.
		reg_endian = config->reg_format_endian;
		if (reg_endian == REGMAP_ENDIAN_DEFAULT)
			reg_endian = bus->reg_format_endian_default;
		if (reg_endian == REGMAP_ENDIAN_DEFAULT)
			reg_endian = REGMAP_ENDIAN_BIG;
		val_endian = regmap_get_val_endian(dev, bus, config);
	}

	ret = regmap_choose_formats(map, config, reg_endian, val_endian);
	if (ret)
		goto err_name;

	map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
	if (!map->work_buf) {
		ret = -ENOMEM;
		goto err_name;
	}
	if (map->format.format_write) {
		// Packed writes go through __regmap_write, which updates the cache itself before the frame
		// is sent.
		map->defer_caching = false;
		map->reg_write = regmap_bus_formatted_write;
	} else if (map->format.format_val) {
		// The raw write path stores values in the cache itself, so __regmap_write must leave that
		// to it; otherwise one write would be cached twice.
		map->defer_caching = true;
		map->reg_write = regmap_bus_raw_write;
	}

skip_format_initialization:
	// Ranges come after the formats because the selector's buffer has the frame's size, and before
	// the cache is set up.
	map->range_tree = RB_ROOT;
	ret = regmap_add_ranges(map, config);
	if (ret)
		goto err_range;

	ret = regcache_init(map, config);
	if (ret)
		goto err_range;

	// Attaching registers the map for lookup by device, so it comes last, when the map is
	// complete.
	if (dev) {
		ret = regmap_attach_dev(dev, map, config);
		if (ret)
			goto err_regcache;
	} else {
		regmap_debugfs_init(map);
	}
	return map;

// The labels undo the steps in reverse order, each falling through to the next. The bus context is
// not freed here and stays with the caller.
err_regcache:
	regcache_exit(map);
err_range:
	regmap_range_exit(map);
	kfree(map->work_buf);
err_name:
	kfree(map->name);
err_map:
	kfree(map);
err:
	// A bus table marked free_on_exit is released on failure as well, so the caller must not free
	// it again after an error from here.
	if (bus && bus->free_on_exit)
		kfree(bus);
	return (struct regmap *)ERR_PTR(ret);
}

static void devm_regmap_release(struct device *dev, void *res)
{
	(void)dev;
	regmap_exit(*(struct regmap **)res);
}

struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				  const struct regmap_config *config, struct lock_class_key *lock_key,
				  const char *lock_name)
{
	struct regmap **ptr, *map;

	// The record is allocated before the map, so once the map exists nothing is left that could
	// fail.
	ptr = (struct regmap **)devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	map = __regmap_init(dev, bus, bus_context, config, lock_key, lock_name);
	if (IS_ERR(map)) {
		devres_free(ptr);
		return map;
	}
	*ptr = map;
	devres_add(dev, ptr);
	return map;
}

int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
	int ret;

	// The old cache goes first, while the map still has the rules and type it was built with; the
	// new rules are then copied and the new cache is built from them.
	regcache_exit(map);
	regmap_debugfs_exit(map);

	regmap_copy_rules(map, config);

	ret = regmap_set_name(map, config);
	if (ret)
		return ret;
	regmap_debugfs_init(map);

	// Both switches are cleared because they described the old cache; the new one starts in normal
	// use.
	map->cache_bypass = false;
	map->cache_only = false;
	return regcache_init(map, config);
}

void regmap_exit(struct regmap *map)
{
	struct regmap_async *async, *tmp;

	// The lookup record goes first, so dev_get_regmap can't hand out a map whose parts are being
	// freed.
	if (map->dev)
		devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_match_map, map);
	regcache_exit(map);
	regmap_debugfs_exit(map);
	regmap_range_exit(map);
	if (map->bus && map->bus->free_context)
		map->bus->free_context(map->bus_context);
	kfree(map->work_buf);
	// Idle async records each own a frame buffer, which is freed before the record. The safe
	// iteration keeps the next pointer while the current entry is freed.
	list_for_each_entry_safe(async, tmp, &map->async_free, list) {
		list_del(&async->list);
		kfree(async->work_buf);
		kfree(async);
	}
	kfree(map->name);
	kfree(map->patch);
	// The bus table is freed near the end because the steps above still read it for the context's
	// destructor.
	if (map->bus && map->bus->free_on_exit)
		kfree(map->bus);
	kfree(map);
}

/* ---- Small queries ----------------------------------------------------------------- */

struct device *regmap_get_device(struct regmap *map) { return map->dev; }

bool regmap_can_raw_write(struct regmap *map)
{
	// Packed-frame maps fail this test because they have no separate value formatter, and maps
	// built on register callbacks fail it because they have no block write.
	return map->write && map->format.format_val && map->format.format_reg;
}

size_t regmap_get_raw_read_max(struct regmap *map) { return map->max_raw_read; }

size_t regmap_get_raw_write_max(struct regmap *map) { return map->max_raw_write; }

int regmap_get_val_bytes(struct regmap *map)
{
	// A packed frame's value has no byte size of its own, so there is no width to report.
	if (map->format.format_write)
		return -EINVAL;
	return (int)map->format.val_bytes;
}

int regmap_get_max_register(struct regmap *map)
{
	// A limit of 0 means none was set and is reported as -EINVAL, so a caller can't take it for a
	// map with one register.
	return map->max_register ? (int)map->max_register : -EINVAL;
}

int regmap_get_reg_stride(struct regmap *map) { return map->reg_stride; }

bool regmap_might_sleep(struct regmap *map) { return map->can_sleep; }

int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val)
{
	// Packed-frame maps and maps on register callbacks have no parser, so buffers can't be decoded
	// for them.
	if (!map->format.parse_val)
		return -EINVAL;
	*val = map->format.parse_val(buf);
	return 0;
}

/* ---- Single registers ----------------------------------------------------------------- */

int __regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	int ret;

	// The cache is asked before the readability test, so a register the device can't return may
	// still be read back from its cached value.
	if (!map->cache_bypass) {
		ret = regcache_read(map, reg, val);
		if (ret == 0)
			return 0;
	}
	// In cache-only mode the device must not be touched, so a value missing from the cache gives
	// -EBUSY.
	if (map->cache_only)
		return -EBUSY;
	if (!regmap_readable(map, reg))
		return -EIO;

	ret = map->reg_read(regmap_map_get_context(map), reg, val);
	// A value fetched from the device refills the cache. The result of that store is ignored, as
	// the read itself has succeeded.
	if (ret == 0 && !map->cache_bypass)
		regcache_write(map, reg, *val);
	return ret;
}

int __regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	if (!regmap_writeable(map, reg))
		return -EIO;
	// Maps with deferred caching store the value further down, in the raw write; for the others
	// the cache is updated before the device.
	if (!map->cache_bypass && !map->defer_caching) {
		ret = regcache_write(map, reg, val);
		if (ret != 0)
			return ret;
		if (map->cache_only) {
			// In cache-only mode the write ends here, and the dirty flag records that the cache
			// holds something the device doesn't have.
			map->cache_dirty = true;
			return 0;
		}
	}
	return map->reg_write(regmap_map_get_context(map), reg, val);
}

static int __regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
				bool *change, bool force_write)
{
	unsigned int orig, tmp;
	int ret;

	if (change)
		*change = false;

	// Volatile registers may be updated by the bus or driver in one operation, without a separate
	// read. That callback doesn't say whether bits changed, so success counts as a change.
	if (regmap_volatile(map, reg) && map->reg_update_bits) {
		ret = map->reg_update_bits(map->bus_context, regmap_reg_addr(map, reg), mask, val);
		if (ret == 0 && change)
			*change = true;
		return ret;
	}

	ret = __regmap_read(map, reg, &orig);
	if (ret != 0)
		return ret;
	// Value bits outside the mask are dropped: with old value 0xf0, mask 0x0f and val 0x35 the
	// result is 0xf5. If the register already holds 0xf5, nothing is written unless forced.
	tmp = (orig & ~mask) | (val & mask);
	if (force_write || tmp != orig) {
		ret = __regmap_write(map, reg, tmp);
		if (ret == 0 && change)
			*change = true;
	}
	return ret;
}

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	int ret;

	// Alignment depends on the fixed stride alone, so it can be tested before the lock is taken.
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	ret = __regmap_read(map, reg, val);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_read_bypassed(struct regmap *map, unsigned int reg, unsigned int *val)
{
	bool cache_bypass, cache_only;
	int ret;

	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	// Both switches are saved, changed and restored within one lock hold, so other users don't see
	// the temporary state. With bypass on, the value read isn't stored in the cache either.
	cache_bypass = map->cache_bypass;
	cache_only = map->cache_only;
	map->cache_bypass = true;
	map->cache_only = false;
	ret = __regmap_read(map, reg, val);
	map->cache_bypass = cache_bypass;
	map->cache_only = cache_only;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	ret = __regmap_write(map, reg, val);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	// The flag is how the request reaches the raw write several calls down. It lives in the map,
	// so it must be set and cleared while the lock is held. If the bus has no async_write, the
	// write is done synchronously.
	map->async = true;
	ret = __regmap_write(map, reg, val);
	map->async = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			    bool *change, bool async, bool force)
{
	int ret;

	map->lock(map->lock_arg);
	// Read and write share one lock hold, so another user's change to the same register can't fall
	// between them.
	map->async = async;
	ret = __regmap_update_bits(map, reg, mask, val, change, force);
	map->async = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_test_bits(struct regmap *map, unsigned int reg, unsigned int bits)
{
	unsigned int val;
	int ret = regmap_read(map, reg, &val);

	if (ret)
		return ret;
	// The result is 1 when all the bits are set, 0 when one is missing and negative on a read
	// error: value 0x4 against bits 0x6 gives 0. Callers must not treat it as a plain boolean.
	return (val & bits) == bits;
}

/* ---- Bit fields ----------------------------------------------------------------------- */

static void regmap_field_init(struct regmap_field *rm_field, struct regmap *regmap, struct reg_field reg_field)
{
	unsigned int mask = 0;

	// The two shifts leave ones from lsb to msb: bits 4 to 6 give 0xfffffff0 & 0x7f = 0x70. An msb
	// above 31 is clamped and a reversed field gets mask 0, since larger shifts would be
	// undefined.
	if (reg_field.msb >= reg_field.lsb && reg_field.lsb < 32)
		mask = (~0u << reg_field.lsb) & (~0u >> (31 - min(reg_field.msb, 31u)));
	rm_field->regmap = regmap;
	rm_field->reg = reg_field.reg;
	rm_field->shift = reg_field.lsb;
	rm_field->mask = mask;
	rm_field->id_size = reg_field.id_size;
	rm_field->id_offset = reg_field.id_offset;
	WARN_ONCE(rm_field->mask == 0, "invalid empty mask defined\n");
}

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field)
{
	struct regmap_field *rm_field = (struct regmap_field *)kzalloc(sizeof(*rm_field), GFP_KERNEL);

	if (!rm_field)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	// The field keeps a pointer to the map, so the map has to outlive it.
	regmap_field_init(rm_field, regmap, reg_field);
	return rm_field;
}

struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap, struct reg_field reg_field)
{
	struct regmap_field *rm_field = (struct regmap_field *)devm_kzalloc(dev, sizeof(*rm_field), GFP_KERNEL);

	if (!rm_field)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	regmap_field_init(rm_field, regmap, reg_field);
	return rm_field;
}

static int regmap_field_bulk_fill(struct regmap *regmap, struct regmap_field *rf, struct regmap_field **rm_field,
				  const struct reg_field *reg_field, int num_fields)
{
	// The size and allocation checks meet here: a bad count gives size 0, hence no memory, hence
	// -ENOMEM.
	if (!rf)
		return -ENOMEM;
	for (int i = 0; i < num_fields; i++) {
		regmap_field_init(&rf[i], regmap, reg_field[i]);
		// The caller's pointers all point into one block, the first at its start, so the fields
		// are freed together through that first pointer.
		rm_field[i] = &rf[i];
	}
	return 0;
}

// Bytes of num_fields records, or 0 when that would not fit in a size.
static size_t regmap_field_bulk_size(int num_fields)
{
	size_t bytes;

	// The sign is tested before the cast, because a negative count would turn into a huge size.
	if (num_fields <= 0 || __builtin_mul_overflow((size_t)num_fields, sizeof(struct regmap_field), &bytes))
		return 0;
	return bytes;
}

int regmap_field_bulk_alloc(struct regmap *regmap, struct regmap_field **rm_field, const struct reg_field *reg_field,
			    int num_fields)
{
	size_t bytes = regmap_field_bulk_size(num_fields);
	struct regmap_field *rf = bytes ? (struct regmap_field *)kzalloc(bytes, GFP_KERNEL) : nullptr;

	return regmap_field_bulk_fill(regmap, rf, rm_field, reg_field, num_fields);
}

int devm_regmap_field_bulk_alloc(struct device *dev, struct regmap *regmap, struct regmap_field **rm_field,
				 const struct reg_field *reg_field, int num_fields)
{
	size_t bytes = regmap_field_bulk_size(num_fields);
	struct regmap_field *rf = bytes ? (struct regmap_field *)devm_kzalloc(dev, bytes, GFP_KERNEL) : nullptr;

	return regmap_field_bulk_fill(regmap, rf, rm_field, reg_field, num_fields);
}

void regmap_field_free(struct regmap_field *field) { kfree(field); }

// This takes the first pointer handed out by the bulk allocation, the one that is the address of
// the block.
void regmap_field_bulk_free(struct regmap_field *field) { kfree(field); }

void devm_regmap_field_free(struct device *dev, struct regmap_field *field) { devm_kfree(dev, field); }

void devm_regmap_field_bulk_free(struct device *dev, struct regmap_field *field) { devm_kfree(dev, field); }

static int regmap_field_extract(struct regmap_field *field, unsigned int reg, unsigned int *val)
{
	unsigned int reg_val;
	int ret = regmap_read(field->regmap, reg, &reg_val);

	// On a read error *val stays as it was. Otherwise the field is masked first and then moved to
	// bit 0: register value 0x5a with mask 0x70 and shift 4 gives 5.
	if (ret != 0)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}

int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
	return regmap_field_extract(field, field->reg, val);
}

int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
	if (id >= field->id_size)
		return -EINVAL;
	// Copies of a field lie id_offset apart: with base register 0x10 and offset 4, id 3 reads
	// register 0x1c. An id equal to id_size is already out of bounds.
	return regmap_field_extract(field, field->reg + id * field->id_offset, val);
}

int regmap_field_test_bits(struct regmap_field *field, unsigned int bits)
{
	unsigned int val;
	int ret = regmap_field_read(field, &val);

	if (ret)
		return ret;
	return (val & bits) == bits;
}

int regmap_field_update_bits_base(struct regmap_field *field, unsigned int mask, unsigned int val, bool *change,
				  bool async, bool force)
{
	// Mask and value are relative to the field. With field bits 4 to 6, mask 3 becomes 0x30 and
	// value 5 becomes 0x50, of which the update keeps 0x10; the field's mask stops a wide mask
	// from reaching neighbours.
	return regmap_update_bits_base(field->regmap, field->reg, (mask << field->shift) & field->mask,
				       val << field->shift, change, async, force);
}

int regmap_fields_update_bits_base(struct regmap_field *field, unsigned int id, unsigned int mask,
				   unsigned int val, bool *change, bool async, bool force)
{
	if (id >= field->id_size)
		return -EINVAL;
	return regmap_update_bits_base(field->regmap, field->reg + id * field->id_offset,
				       (mask << field->shift) & field->mask, val << field->shift, change, async,
				       force);
}

/* ---- Raw transfers ------------------------------------------------------------------------ */

static int __regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len, bool noinc)
{
	int ret;

	if (!map->read || !map->format.format_reg)
		return -EINVAL;
	// A no-increment read stays on one register whatever its length, so it counts as one and isn't
	// refused for crossing a page.
	ret = regmap_select_page_of(map, &reg, noinc ? 1 : val_len / map->format.val_bytes);
	if (ret)
		return ret;

	// The address is formatted after the page selection, which may have turned reg into a window
	// address; the read flag is then added to the address bytes.
	map->format.format_reg(map->work_buf, regmap_reg_addr(map, reg), map->reg_shift);
	regmap_set_work_buf_flag_mask(map, map->work_buf, map->read_flag_mask);
	return map->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val,
			 val_len);
}

// Drops cached values the hardware never got after a failed write.
static void regmap_drop_unwritten(struct regmap *map, unsigned int first, unsigned int last)
{
	// With the cache bypassed nothing was stored by this write, so there is nothing to drop.
	if (map->cache_bypass || !map->format.parse_val || !map->cache_ops || !map->cache_ops->drop)
		return;
	// The end passed on is at least first + 1, so a single write to register 5 passes 5 and 6.
	// Dropped values are fetched again on a later read.
	map->cache_ops->drop(map, first, max(last, first + 1));
}

static struct regmap_async *regmap_async_get(struct regmap *map)
{
	struct regmap_async *async;
	unsigned long flags;

	// Finished records are reused before new ones are made. The list has its own lock because
	// completions move records without holding the map's lock.
	spin_lock_irqsave(&map->async_lock, flags);
	async = list_first_entry_or_null(&map->async_free, struct regmap_async, list);
	if (async)
		list_del(&async->list);
	spin_unlock_irqrestore(&map->async_lock, flags);
	if (async)
		return async;

	if (!map->bus->async_alloc)
		return nullptr;
	async = map->bus->async_alloc();
	if (!async)
		return nullptr;
	// Kernel memory is reachable by DMA on this system.
	async->work_buf = kzalloc(map->format.buf_size, map->alloc_flags);
	// A record without a frame buffer is useless, so it is freed and the caller sees the same null
	// as for a failed allocation.
	if (!async->work_buf) {
		kfree(async);
		return nullptr;
	}
	return async;
}

static int regmap_async_write(struct regmap *map, const void *val, size_t val_len, bool whole)
{
	size_t head = map->format.reg_bytes + map->format.pad_bytes;
	struct regmap_async *async = regmap_async_get(map);
	unsigned long flags;
	int ret;

	if (!async)
		return -ENOMEM;
	async->map = map;
	// The frame is copied because the map's work buffer is reused by the next operation, possibly
	// before this transfer has finished. A value passed separately is not copied here, so it must
	// stay in place until completion.
	memcpy(async->work_buf, map->work_buf, head + map->format.val_bytes);

	// The record joins the pending list before the bus is called, because the transfer may
	// complete, and move the record away, before async_write returns.
	spin_lock_irqsave(&map->async_lock, flags);
	list_add_tail(&async->list, &map->async_list);
	spin_unlock_irqrestore(&map->async_lock, flags);

	if (!whole)
		ret = map->bus->async_write(map->bus_context, async->work_buf, head, val, val_len, async);
	else
		ret = map->bus->async_write(map->bus_context, async->work_buf, head + val_len, nullptr, 0, async);
	// A write that was never scheduled gets no completion, so its record goes back to the free
	// list here; otherwise a waiter would wait for it for good.
	if (ret != 0) {
		dev_err(map->dev, "Failed to schedule write: %d\n", ret);
		spin_lock_irqsave(&map->async_lock, flags);
		list_move(&async->list, &map->async_free);
		spin_unlock_irqrestore(&map->async_lock, flags);
	}
	return ret;
}

static int __regmap_raw_write_impl(struct regmap *map, unsigned int reg, const void *val, size_t val_len,
				   bool noinc)
{
	size_t val_bytes = map->format.val_bytes;
	size_t head = map->format.reg_bytes + map->format.pad_bytes;
	size_t val_count = val_len / val_bytes;
	// The original register numbers are kept because reg changes with page splits and window
	// addresses, while the cache works with the unpaged numbers.
	unsigned int first = reg;
	unsigned int last = reg + (noinc ? 0 : regmap_get_offset(map, val_count - 1));
	u8 *frame_val = (u8 *)regmap_work_val(map);
	struct regmap_range_node *range;
	bool whole;
	int ret;

	if (!regmap_writeable_noinc(map, reg)) {
		// The whole block is checked before anything is cached or sent. A no-increment register
		// inside an ordinary block is refused, since it would swallow a value meant for one
		// address.
		for (size_t i = 0; i < val_count; i++) {
			unsigned int element = reg + regmap_get_offset(map, i);

			if (!regmap_writeable(map, element) || regmap_writeable_noinc(map, element))
				return -EINVAL;
		}
	}

	if (!map->cache_bypass && map->format.parse_val) {
		// For a no-increment write the loop starts at the last element, so just the final value is
		// cached for the one register.
		for (size_t i = noinc ? val_count - 1 : 0; i < val_count; i++) {
			unsigned int ival = map->format.parse_val((const u8 *)val + i * val_bytes);
			unsigned int element = noinc ? reg : reg + regmap_get_offset(map, i);

			ret = regcache_write(map, element, ival);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n", element, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}

	range = regmap_range_lookup(map, reg);
	if (range) {
		// With a 16-register window and a start at offset 12, a block of 10 goes out as 4 up to
		// the page end and then 6 on the next page.
		unsigned int val_num = val_count;
		unsigned int win_offset = (reg - range->range_min) % range->window_len;
		unsigned int win_residue = range->window_len - win_offset;

		// A transfer never runs past the range's end: refused before any
		// part of it is written.
		if (!noinc && reg + val_num - 1 > range->range_max)
			return -EINVAL;
		// Split at page ends; a FIFO's values all go to its one register.
		while (!noinc && val_num > win_residue) {
			// The recursive call covers exactly the rest of this page, so it selects that page and
			// doesn't split again.
			ret = __regmap_raw_write_impl(map, reg, val, win_residue * val_bytes, noinc);
			if (ret)
				return ret;
			reg += win_residue;
			val_num -= win_residue;
			val = (const u8 *)val + win_residue * val_bytes;
			val_len -= win_residue * val_bytes;
			win_offset = (reg - range->range_min) % range->window_len;
			win_residue = range->window_len - win_offset;
		}
		// This comes after the splitting, because the recursive calls have moved the selector to
		// their own pages.
		ret = regmap_select_page(map, &reg, range, noinc ? 1 : val_num);
		if (ret)
			return ret;
	}

	// The address is formatted after page selection, since reg is now the window address.
	map->format.format_reg(map->work_buf, regmap_reg_addr(map, reg), map->reg_shift);
	regmap_set_work_buf_flag_mask(map, map->work_buf, map->write_flag_mask);

	// One value goes behind the address so that the frame is one buffer.
	if (val != frame_val && val_len == val_bytes) {
		memcpy(frame_val, val, val_bytes);
		val = frame_val;
	}
	whole = val == frame_val;

	// An asynchronous write returns once it is queued; a later failure reaches the map through the
	// completion and is collected by regmap_async_complete.
	if (map->async && map->bus && map->bus->async_write)
		return regmap_async_write(map, val, val_len, whole);

	// A frame in one buffer takes the plain write. Otherwise the address and the values lie apart,
	// and a bus that can't gather them yields -ENOTSUPP, which leads to the copy below.
	if (whole)
		ret = map->write(map->bus_context, map->work_buf, head + val_len);
	else if (map->bus && map->bus->gather_write)
		ret = map->bus->gather_write(map->bus_context, map->work_buf, head, val, val_len);
	else
		ret = -ENOTSUPP;

	if (ret == -ENOTSUPP) {
		size_t len = head + val_len;
		u8 *buf = (u8 *)kzalloc(len, map->alloc_flags);

		if (buf) {
			// Just the address bytes are copied; the padding stays zero from the allocation, and
			// the values follow at the end of the head.
			memcpy(buf, map->work_buf, map->format.reg_bytes);
			memcpy(buf + head, val, val_len);
			ret = map->write(map->bus_context, buf, len);
			kfree(buf);
		} else {
			ret = -ENOMEM;
		}
	}
	// The cache was updated before the transfer, so after a failure it would claim values the
	// device may not hold.
	if (ret != 0)
		regmap_drop_unwritten(map, first, last);
	return ret;
}

int __regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
	size_t val_bytes = map->format.val_bytes;
	size_t val_count = val_len / val_bytes;
	size_t chunk_regs = val_count, chunk_bytes;
	int ret;

	if (val_len < val_bytes)
		return -EINVAL;
	if (map->use_single_write)
		chunk_regs = 1;
	else if (map->max_raw_write && val_len > map->max_raw_write)
		chunk_regs = map->max_raw_write / val_bytes;
	// A limit smaller than one value leaves no chunk; without this test the loop below would never
	// advance.
	if (!chunk_regs)
		return -EINVAL;
	chunk_bytes = chunk_regs * val_bytes;

	// Ten bytes in 4-byte chunks go out as 4, 4 and, after the loop, 2. An error stops the
	// transfer with the earlier chunks already written.
	while (val_len >= chunk_bytes) {
		ret = __regmap_raw_write_impl(map, reg, val, chunk_bytes, noinc);
		if (ret)
			return ret;
		// A no-increment write sends each chunk to the same register; otherwise the register moves
		// on by the chunk's count.
		if (!noinc)
			reg += regmap_get_offset(map, chunk_regs);
		val = (const u8 *)val + chunk_bytes;
		val_len -= chunk_bytes;
	}
	if (val_len)
		return __regmap_raw_write_impl(map, reg, val, val_len, noinc);
	return 0;
}

int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	int ret;

	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	// The data is in device byte order already; regmap_bulk_write is the variant that converts
	// from native order.
	map->lock(map->lock_arg);
	ret = __regmap_raw_write(map, reg, val, val_len, false);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	int ret;

	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes || !regmap_reg_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	// Larger blocks are handed to the bus by pointer, so the caller must keep val unchanged until
	// regmap_async_complete returns.
	map->async = true;
	ret = __regmap_raw_write(map, reg, val, val_len, false);
	map->async = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	size_t val_bytes = map->format.val_bytes;
	size_t val_count = val_len / val_bytes;
	unsigned int v;
	int ret = 0;

	if (val_len % val_bytes || !regmap_reg_aligned(map, reg) || val_count == 0)
		return -EINVAL;

	map->lock(map->lock_arg);
	// The device is read directly when the whole block is volatile or the cache is bypassed or
	// absent. One cached register in the block sends all of it down the register-by-register path.
	if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass || map->cache_type == REGCACHE_NONE) {
		size_t chunk_regs = val_count, chunk_bytes;

		// Cache-only mode forbids touching the device, unless the cache is bypassed as well.
		if (map->cache_only && !map->cache_bypass) {
			ret = -EBUSY;
			goto out;
		}
		if (!map->read) {
			ret = -ENOTSUPP;
			goto out;
		}
		if (map->use_single_read)
			chunk_regs = 1;
		else if (map->max_raw_read && val_len > map->max_raw_read)
			chunk_regs = map->max_raw_read / val_bytes;
		if (!chunk_regs) {
			ret = -EINVAL;
			goto out;
		}
		chunk_bytes = chunk_regs * val_bytes;
		// Chunks work as in the raw write: full ones in the loop, the remainder afterwards.
		while (val_len >= chunk_bytes) {
			ret = __regmap_raw_read(map, reg, val, chunk_bytes, false);
			if (ret)
				goto out;
			reg += regmap_get_offset(map, chunk_regs);
			val = (u8 *)val + chunk_bytes;
			val_len -= chunk_bytes;
		}
		if (val_len)
			ret = __regmap_raw_read(map, reg, val, val_len, false);
	} else {
		// Cached registers come from the cache, formatted as the wire has them.
		if (!map->format.format_val) {
			ret = -EINVAL;
			goto out;
		}
		for (size_t i = 0; i < val_count; i++) {
			// Each register comes from the cache or, failing that, from the device, so a block may
			// mix both.
			ret = __regmap_read(map, reg + regmap_get_offset(map, i), &v);
			if (ret != 0)
				goto out;
			map->format.format_val((u8 *)val + i * val_bytes, v, 0);
		}
	}
out:
	map->unlock(map->lock_arg);
	return ret;
}

/* ---- Bulk transfers ------------------------------------------------------------------------ */

static int regmap_store_native(void *val, size_t i, size_t val_bytes, unsigned int v)
{
	// The caller's buffer is indexed as an array of native integers, so it must be aligned for the
	// width. Three-byte values have no such type and give -EINVAL.
	switch (val_bytes) {
	case 1:
		((u8 *)val)[i] = v;
		return 0;
	case 2:
		((u16 *)val)[i] = v;
		return 0;
	case 4:
		((u32 *)val)[i] = v;
		return 0;
	default:
		return -EINVAL;
	}
}

static int regmap_load_native(const void *val, size_t i, size_t val_bytes, unsigned int *v)
{
	switch (val_bytes) {
	case 1:
		*v = ((const u8 *)val)[i];
		return 0;
	case 2:
		*v = ((const u16 *)val)[i];
		return 0;
	case 4:
		*v = ((const u32 *)val)[i];
		return 0;
	default:
		return -EINVAL;
	}
}

int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	bool vol = regmap_volatile_range(map, reg, val_count);
	int ret = 0;

	if (!regmap_reg_aligned(map, reg) || val_count == 0)
		return -EINVAL;

	// The block path needs a transfer callback, an in-place converter and nothing to take from the
	// cache. regmap_raw_read takes the lock itself, so it is called without it.
	if (map->read && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
		ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
		if (ret != 0)
			return ret;
		for (size_t i = 0; i < val_count; i++)
			map->format.parse_inplace((u8 *)val + i * val_bytes);
		return 0;
	}

	// The whole loop runs under one lock hold, so the values aren't mixed with another user's
	// writes; the first error ends it, leaving earlier elements filled in.
	map->lock(map->lock_arg);
	for (size_t i = 0; i < val_count && ret == 0; i++) {
		unsigned int ival;

		ret = __regmap_read(map, reg + regmap_get_offset(map, i), &ival);
		if (ret == 0)
			ret = regmap_store_native(val, i, val_bytes, ival);
	}
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	void *wval;
	int ret = 0;

	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;

	// Without a block write or an in-place converter, the values are written one at a time in
	// native form, under a single lock hold.
	if (!map->write || !map->format.parse_inplace) {
		map->lock(map->lock_arg);
		for (size_t i = 0; i < val_count && ret == 0; i++) {
			unsigned int ival;

			ret = regmap_load_native(val, i, val_bytes, &ival);
			if (ret == 0)
				ret = __regmap_write(map, reg + regmap_get_offset(map, i), ival);
		}
		map->unlock(map->lock_arg);
		return ret;
	}

	// The caller's buffer is const, so the conversion to device order is done on a copy, which can
	// be freed at once because the raw write here is synchronous.
	wval = kmemdup(val, val_count * val_bytes, map->alloc_flags);
	if (!wval)
		return -ENOMEM;
	// The in-place converter is its own inverse: native to device order.
	for (size_t i = 0; i < val_count; i++)
		map->format.parse_inplace((u8 *)wval + i * val_bytes);
	ret = regmap_raw_write(map, reg, wval, val_bytes * val_count);
	kfree(wval);
	return ret;
}

/* ---- No-increment (FIFO) transfers -------------------------------------------------------- */

static bool regmap_noinc_len_ok(struct regmap *map, unsigned int reg, size_t val_len)
{
	return val_len && !(val_len % map->format.val_bytes) && regmap_reg_aligned(map, reg);
}

static bool regmap_native_size(size_t val_bytes)
{
	// These are the widths for which native integers exist, as the bus's no-increment callbacks
	// are handed an array of such values.
	return val_bytes == 1 || val_bytes == 2 || val_bytes == 4;
}

int regmap_noinc_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	int ret = 0;

	if (!map->read)
		return -ENOTSUPP;
	if (!regmap_noinc_len_ok(map, reg, val_len))
		return -EINVAL;

	map->lock(map->lock_arg);
	// A register that may be cached is refused: the values of a FIFO differ from read to read, so
	// a cached one would mean nothing.
	if (!regmap_volatile(map, reg) || !regmap_readable_noinc(map, reg)) {
		ret = -EINVAL;
		goto out;
	}
	// A FIFO is never served from the cache.
	if (map->cache_only && !map->cache_bypass) {
		ret = -EBUSY;
		goto out;
	}
	// A bus callback takes the whole transfer in one call and counts values, not bytes: 12 bytes
	// of 4-byte values are passed as 3.
	if (map->bus && map->bus->reg_noinc_read) {
		if (!regmap_native_size(map->format.val_bytes))
			ret = -EINVAL;
		else
			ret = map->bus->reg_noinc_read(map->bus_context, regmap_reg_addr(map, reg), val,
						       val_len / map->format.val_bytes);
		goto out;
	}
	while (val_len) {
		// Each round reads at most the transport's limit and the register stays the same, so just
		// the buffer moves on.
		size_t read_len = map->max_raw_read ? min(val_len, map->max_raw_read) : val_len;

		ret = __regmap_raw_read(map, reg, val, read_len, true);
		if (ret)
			goto out;
		val = (u8 *)val + read_len;
		val_len -= read_len;
	}
out:
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_noinc_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	size_t val_bytes = map->format.val_bytes;
	// A bus with its own no-increment write is enough, even if it has no block write.
	bool bus_noinc = map->bus && map->bus->reg_noinc_write;
	int ret = 0;

	if (!map->write && !bus_noinc)
		return -EINVAL;
	if (!regmap_noinc_len_ok(map, reg, val_len))
		return -EINVAL;

	map->lock(map->lock_arg);
	if (!regmap_volatile(map, reg) || !regmap_writeable_noinc(map, reg)) {
		ret = -EINVAL;
		goto out;
	}
	if (bus_noinc) {
		size_t val_count = val_len / val_bytes;
		unsigned int last;

		if (!regmap_native_size(val_bytes)) {
			ret = -EINVAL;
			goto out;
		}
		if (!map->cache_bypass && !map->defer_caching) {
			// The last value written is the one to cache, matching the raw path; the width was
			// checked above, so the load can't fail.
			regmap_load_native(val, val_count - 1, val_bytes, &last);
			ret = regcache_write(map, reg, last);
			if (ret)
				goto out;
			if (map->cache_only) {
				map->cache_dirty = true;
				goto out;
			}
		}
		ret = map->bus->reg_noinc_write(map->bus_context, regmap_reg_addr(map, reg), val, val_count);
		goto out;
	}
	while (val_len) {
		size_t write_len = map->max_raw_write ? min(val_len, map->max_raw_write) : val_len;

		// The last argument keeps the register fixed and makes the raw path cache the final value
		// of each piece.
		ret = __regmap_raw_write(map, reg, val, write_len, true);
		if (ret)
			goto out;
		val = (const u8 *)val + write_len;
		val_len -= write_len;
	}
out:
	map->unlock(map->lock_arg);
	return ret;
}

/* ---- Sequences ----------------------------------------------------------------------------- */

static void regmap_sequence_delay(struct regmap *map, unsigned int delay_us)
{
	// Short delays, and all delays on a map that can't sleep, are spun. Longer ones sleep: 1500 us
	// waits between 1500 and 3000 us, and 25500 us is rounded up to 26 ms so the wait is never cut
	// short.
	if (delay_us <= 10 || !map->can_sleep)
		udelay(delay_us);
	else if (delay_us <= 20000)
		usleep_range_state(delay_us, 2 * delay_us, TASK_UNINTERRUPTIBLE);
	else
		msleep(DIV_ROUND_UP(delay_us, 1000));
}

// One frame of register-value pairs.
static int regmap_raw_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, size_t num_regs)
{
	size_t reg_bytes = map->format.reg_bytes, pad_bytes = map->format.pad_bytes;
	// With one address byte, no padding and two value bytes, a pair takes 3 bytes and four pairs
	// make a 12-byte frame.
	size_t pair_size = reg_bytes + pad_bytes + map->format.val_bytes;
	size_t len = pair_size * num_regs;
	u8 *buf, *u8p;
	int ret;

	if (!num_regs)
		return -EINVAL;
	buf = (u8 *)kzalloc(len, map->alloc_flags);
	if (!buf)
		return -ENOMEM;
	u8p = buf;
	for (size_t i = 0; i < num_regs; i++) {
		// The pairs are formatted with the bus address, so paged registers must already have been
		// turned into window addresses.
		map->format.format_reg(u8p, regmap_reg_addr(map, regs[i].reg), map->reg_shift);
		u8p += reg_bytes + pad_bytes;
		map->format.format_val(u8p, regs[i].def, 0);
		u8p += map->format.val_bytes;
	}
	// The write flag is put into the first address of the frame alone, as the rest follows in the
	// same transfer.
	regmap_set_work_buf_flag_mask(map, buf, map->write_flag_mask);
	ret = map->write(map->bus_context, buf, len);
	kfree(buf);
	return ret;
}

/*
 * A sequence with paged entries or delays, on a copy: a batch ends where
 * the page changes (the new page is selected before its first entry) and
 * after an entry with a delay (spent once that entry is written). Every
 * paged entry reaches the device at its window address.
 */
static int regmap_range_multi_paged_reg_write(struct regmap *map, struct reg_sequence *regs, size_t num_regs)
{
	struct regmap_range_node *cur_range = nullptr;
	unsigned int cur_page = 0;
	size_t base = 0;
	int ret;

	for (size_t i = 0; i < num_regs; i++) {
		struct regmap_range_node *range = regmap_range_lookup(map, regs[i].reg);

		if (range) {
			unsigned int page = (regs[i].reg - range->range_min) / range->window_len;

			// Entries 0 and 1 on page 0 and entry 2 on page 1 go like this: page 0 is selected,
			// entry 1 is just rewritten to its window address, then entries 0 and 1 are sent and
			// page 1 is selected for entry 2.
			if (range != cur_range || page != cur_page) {
				// Waiting entries must go out before the selector changes, or they would land on
				// the new page. Right after a delay the batch is empty and nothing is sent.
				if (i > base) {
					ret = regmap_raw_multi_reg_write(map, regs + base, i - base);
					if (ret)
						return ret;
					base = i;
				}
				// Selecting the page also rewrites this entry's register to its window address;
				// entries on the same page do that step themselves below.
				ret = regmap_select_page(map, &regs[i].reg, range, 1);
				if (ret)
					return ret;
				cur_range = range;
				cur_page = page;
			} else {
				regs[i].reg = range->window_start + (regs[i].reg - range->range_min) % range->window_len;
			}
		}
		if (regs[i].delay_us) {
			ret = regmap_raw_multi_reg_write(map, regs + base, i + 1 - base);
			if (ret)
				return ret;
			// The next batch starts after the delayed entry, and the wait follows the write, so
			// the device has the value before the time starts to run.
			base = i + 1;
			regmap_sequence_delay(map, regs[i].delay_us);
		}
	}
	// What remains after the last page change or delay is sent here; nothing remains if the last
	// entry had a delay.
	if (base < num_regs)
		return regmap_raw_multi_reg_write(map, regs + base, num_regs - base);
	return 0;
}

static int __regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, size_t num_regs)
{
	struct reg_sequence *copy;
	bool paged = false;
	int ret;

	// Without multi-register frames the sequence becomes single writes, which bring their own
	// checks, caching and paging. An error stops it with the earlier entries already written.
	if (!map->can_multi_write) {
		for (size_t i = 0; i < num_regs; i++) {
			ret = __regmap_write(map, regs[i].reg, regs[i].def);
			if (ret != 0)
				return ret;
			if (regs[i].delay_us)
				regmap_sequence_delay(map, regs[i].delay_us);
		}
		return 0;
	}

	if (!map->format.parse_inplace)
		return -EINVAL;
	// All the entries are checked before the first is cached or sent, so a refused sequence has no
	// effect.
	if (map->writeable_reg) {
		for (size_t i = 0; i < num_regs; i++)
			if (!map->writeable_reg(map->dev, regs[i].reg) || !regmap_reg_aligned(map, regs[i].reg))
				return -EINVAL;
	}
	if (!map->cache_bypass) {
		// The cache is filled with the original register numbers, which is why this runs before
		// the paged path rewrites them.
		for (size_t i = 0; i < num_regs; i++) {
			ret = regcache_write(map, regs[i].reg, regs[i].def);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	WARN_ON(!map->bus);

	// One entry with a delay or in a paged range sends the whole sequence down the batching path;
	// otherwise it goes out as a single frame.
	for (size_t i = 0; i < num_regs; i++)
		if (regs[i].delay_us || regmap_range_lookup(map, regs[i].reg))
			paged = true;
	if (!paged)
		return regmap_raw_multi_reg_write(map, regs, num_regs);

	// The batching rewrites register numbers in place and the caller's array is const, so it works
	// on a copy.
	copy = (struct reg_sequence *)kmemdup(regs, num_regs * sizeof(*regs), map->alloc_flags);
	if (!copy)
		return -ENOMEM;
	ret = regmap_range_multi_paged_reg_write(map, copy, num_regs);
	kfree(copy);
	return ret;
}

int regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	int ret;

	// The count becomes a size_t in the call below, where a negative number would turn into a huge
	// one.
	if (num_regs < 0)
		return -EINVAL;
	map->lock(map->lock_arg);
	ret = __regmap_multi_reg_write(map, regs, num_regs);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	bool bypass;
	int ret;

	if (num_regs < 0)
		return -EINVAL;
	map->lock(map->lock_arg);
	bypass = map->cache_bypass;
	// The old setting is restored whatever the result, all within one lock hold, so other users
	// keep seeing their own cache mode.
	map->cache_bypass = true;
	ret = __regmap_multi_reg_write(map, regs, num_regs);
	map->cache_bypass = bypass;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_register_patch(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	struct reg_sequence *p;
	bool bypass;
	int ret;

	// An empty patch is warned about once and then counts as done, so the return value is 0.
	if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
		return 0;

	// New entries are appended to the earlier ones: 3 stored and 2 new make 5. If the memory can't
	// be had, the stored patch and its count stay as they were and nothing is written.
	p = (struct reg_sequence *)krealloc(map->patch, sizeof(*p) * (map->patch_regs + num_regs), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	memcpy(p + map->patch_regs, regs, num_regs * sizeof(*regs));
	map->patch = p;
	map->patch_regs += num_regs;

	map->lock(map->lock_arg);
	bypass = map->cache_bypass;
	// The patch is written past the cache, so it leaves no trace there; the map's stored copy is
	// the record of it.
	map->cache_bypass = true;
	map->async = true;
	ret = __regmap_multi_reg_write(map, regs, num_regs);
	map->async = false;
	map->cache_bypass = bypass;
	map->unlock(map->lock_arg);

	// The wait comes after the unlock, so the lock isn't held while queued writes finish.
	regmap_async_complete(map);
	return ret;
}

/* ---- Asynchronous completion ---------------------------------------------------------------- */

void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
	struct regmap *map = async->map;
	bool wake;

	spin_lock(&map->async_lock);
	// The record moves to the free list and the pending list is tested under the same lock, so the
	// completion that empties the list is the one that wakes the waiters.
	list_move(&async->list, &map->async_free);
	wake = list_empty(&map->async_list);
	// An error is kept until someone collects it, and success doesn't clear it. Of several
	// failures the latest one remains.
	if (ret != 0)
		map->async_ret = ret;
	spin_unlock(&map->async_lock);

	if (wake)
		wake_up(&map->async_waitq);
}

static bool regmap_async_is_done(struct regmap *map)
{
	unsigned long flags;
	bool done;

	// Completions change the list under this lock, so the test takes it too.
	spin_lock_irqsave(&map->async_lock, flags);
	done = list_empty(&map->async_list);
	spin_unlock_irqrestore(&map->async_lock, flags);
	return done;
}

int regmap_async_complete(struct regmap *map)
{
	unsigned long flags;
	int ret;

	// Without an asynchronous write nothing can be pending, so there is nothing to wait for.
	if (!map->bus || !map->bus->async_write)
		return 0;
	wait_event(map->async_waitq, regmap_async_is_done(map));

	spin_lock_irqsave(&map->async_lock, flags);
	// The error is taken and cleared in one step under the lock, so it is reported once and
	// doesn't spill over into the next batch of writes.
	ret = map->async_ret;
	map->async_ret = 0;
	spin_unlock_irqrestore(&map->async_lock, flags);
	return ret;
}

// Start-up of the register maps: their debugfs root, once debugfs itself is up.
static int regmap_initcall(void)
{
	regmap_debugfs_initcall();
	return 0;
}
postcore_initcall(regmap_initcall);
