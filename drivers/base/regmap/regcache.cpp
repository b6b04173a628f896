/*
 * The register cache core: creation from defaults (given, packed or read
 * back from the hardware), lookups, write-back (sync), dropping, and the
 * cache-only and bypass modes, over one of three organisations.
 */
#include "internal.h"

#include <zelvo/device.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bsearch.h>
#include <zelvo/bitops.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>

// Searched in this order.
static const struct regcache_ops *const cache_types[] = {
	&regcache_rbtree_ops,
	&regcache_maple_ops,
	&regcache_flat_ops,
};

// Defaults for the readable, non-volatile registers of the packed raw
// list, which is read back from the hardware when none was given.
static int regcache_hw_init(struct regmap *map)
{
	// The first pass counts and the second fills. Both must use the same filter, or the array
	// sized by count would not match what is put in. With four raw values, a stride of 2 and
	// register 4 volatile, count is 3 and the defaults become registers 0, 2 and 6 from raw
	// positions 0, 1 and 3.
	unsigned int count = 0, j = 0;
	int ret;

	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * map->reg_stride;

		if (regmap_readable(map, reg) && !regmap_volatile(map, reg))
			count++;
	}
	// Nothing can be cached: the map runs uncached.
	if (!count) {
		// regcache_init sees this flag and returns before the organisation's init, so map->cache
		// stays null.
		map->cache_bypass = true;
		return 0;
	}

	map->num_reg_defaults = count;
	if (count > (1u << 29) - 1)
		return -ENOMEM;
	map->reg_defaults = (struct reg_default *)kmalloc_array(count, sizeof(struct reg_default), GFP_KERNEL);
	if (!map->reg_defaults)
		return -ENOMEM;

	if (!map->reg_defaults_raw) {
		// The bypass makes the read go to the device, as the cache does not exist yet. The earlier
		// mode is put back straight after, since regcache_init takes a set bypass to mean that
		// nothing can be cached.
		bool cache_bypass = map->cache_bypass;
		void *tmp_buf;

		dev_warn(map->dev, "No cache defaults, reading back from HW\n");
		tmp_buf = kzalloc(map->cache_size_raw, GFP_KERNEL);
		if (!tmp_buf) {
			ret = -ENOMEM;
			goto err_free;
		}
		map->cache_bypass = true;
		ret = regmap_raw_read(map, 0, tmp_buf, map->cache_size_raw);
		map->cache_bypass = cache_bypass;
		if (ret == 0) {
			map->reg_defaults_raw = tmp_buf;
			// Marks the raw buffer as the map's own, so that regcache_free_defaults frees it. A
			// list given by the config is left alone.
			map->cache_free = true;
		} else {
			// A failed bulk read is not fatal: reg_defaults_raw stays null and the loop below
			// reads the registers one at a time.
			kfree(tmp_buf);
		}
	}

	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * map->reg_stride, val;

		if (!regmap_readable(map, reg) || regmap_volatile(map, reg))
			continue;
		if (map->reg_defaults_raw) {
			// The raw list has a slot for each register, skipped ones included, so it is indexed
			// by i while the defaults are filled by j.
			val = regcache_get_val(map, map->reg_defaults_raw, i);
		} else {
			bool cache_bypass = map->cache_bypass;

			map->cache_bypass = true;
			ret = regmap_read(map, reg, &val);
			map->cache_bypass = cache_bypass;
			if (ret != 0) {
				dev_err(map->dev, "Failed to read %d: %d\n", reg, ret);
				goto err_free;
			}
		}
		map->reg_defaults[j].reg = reg;
		map->reg_defaults[j].def = val;
		j++;
	}
	return 0;

// Both jumps here happen while reg_defaults_raw is null, so the defaults array is the one thing to
// release.
err_free:
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	return ret;
}

// reg_defaults is the map's own allocation, whether copied or built, and is always freed. The
// count is left as it was, which is why regcache_lookup_reg tests the pointer too.
static void regcache_free_defaults(struct regmap *map)
{
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	if (map->cache_free) {
		kfree(map->reg_defaults_raw);
		map->reg_defaults_raw = nullptr;
		map->cache_free = false;
	}
}

// Checks the config, picks the organisation, gathers the defaults and then lets the organisation
// build its storage from them. The defaults have to be complete before that last step, because
// each init reads them from the map.
int regcache_init(struct regmap *map, const struct regmap_config *config)
{
	const struct regcache_ops *ops = nullptr;
	int ret;

	if (map->cache_type == REGCACHE_NONE) {
		if (config->reg_defaults || config->num_reg_defaults_raw)
			dev_warn(map->dev, "No cache used with register defaults set!\n");
		map->cache_bypass = true;
		return 0;
	}

	if (config->reg_defaults && !config->num_reg_defaults) {
		dev_err(map->dev, "Register defaults are set without the number!\n");
		return -EINVAL;
	}
	if (config->num_reg_defaults && !config->reg_defaults) {
		dev_err(map->dev, "Register defaults number are set without the reg!\n");
		return -EINVAL;
	}
	// The two checks above ensure that a non-zero count comes with an array. A default off the
	// stride has no slot of its own, so it is refused.
	for (unsigned int i = 0; i < config->num_reg_defaults; i++)
		if (config->reg_defaults[i].reg % map->reg_stride)
			return -EINVAL;

	for (const struct regcache_ops *candidate : cache_types)
		if (candidate->type == map->cache_type) {
			ops = candidate;
			break;
		}
	if (!ops) {
		dev_err(map->dev, "Could not match cache type: %d\n", map->cache_type);
		return -EINVAL;
	}

	map->num_reg_defaults = config->num_reg_defaults;
	map->num_reg_defaults_raw = config->num_reg_defaults_raw;
	// The raw list is borrowed from the config, whereas reg_defaults below is copied.
	map->reg_defaults_raw = config->reg_defaults_raw;
	// Values are rounded up to whole bytes: 12 bits take 2 bytes, so 16 raw values make
	// cache_size_raw 32.
	map->cache_word_size = DIV_ROUND_UP(config->val_bits, 8);
	map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
	map->cache = nullptr;
	map->cache_ops = ops;
	if (!ops->read || !ops->write || !ops->name)
		return -EINVAL;

	if (config->reg_defaults) {
		map->reg_defaults = (struct reg_default *)kmemdup(
			config->reg_defaults, map->num_reg_defaults * sizeof(struct reg_default), GFP_KERNEL);
		if (!map->reg_defaults)
			return -ENOMEM;
	} else if (map->num_reg_defaults_raw) {
		ret = regcache_hw_init(map);
		if (ret < 0)
			return ret;
		// The organisation's init is skipped and map->cache stays null although cache_ops is set.
		// The exit routines and regcache_reg_cached have to cope with that state.
		if (map->cache_bypass)
			return 0;
	}

	// Sixteen raw values with a stride of 4 give 60 as the highest register. This has to precede
	// init, since the flat cache sizes its array from max_register and refuses zero.
	if (!map->max_register && map->num_reg_defaults_raw)
		map->max_register = (map->num_reg_defaults_raw - 1) * map->reg_stride;

	if (ops->init) {
		ret = ops->init(map);
		if (ret) {
			regcache_free_defaults(map);
			// With cache_ops cleared, a later regcache_exit returns at once and does not tear down
			// a cache that was never built.
			map->cache_ops = nullptr;
			return ret;
		}
	}
	return 0;
}

// Clearing cache_ops at the end makes a second call harmless. The organisation's exit also runs
// when map->cache is null.
void regcache_exit(struct regmap *map)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return;
	regcache_free_defaults(map);
	if (map->cache_ops->exit)
		map->cache_ops->exit(map);
	map->cache_ops = nullptr;
}

// Returns -EINVAL where caching does not apply, for a map without a cache or a volatile register.
// -ENOENT comes from the organisation and means that the register could be cached but holds no
// value now.
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (map->cache_type == REGCACHE_NONE)
		return -EINVAL;
	BUG_ON(!map->cache_ops);
	if (regmap_volatile(map, reg))
		return -EINVAL;
	return map->cache_ops->read(map, reg, value);
}

// Unlike a read, a write to a volatile register or a map without a cache reports success and
// stores nothing, so callers need not sort registers first.
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (map->cache_type == REGCACHE_NONE)
		return 0;
	BUG_ON(!map->cache_ops);
	if (regmap_volatile(map, reg))
		return 0;
	return map->cache_ops->write(map, reg, value);
}

static int regcache_default_cmp(const void *a, const void *b)
{
	const struct reg_default *ra = (const struct reg_default *)a, *rb = (const struct reg_default *)b;

	// Compared instead of subtracted, because the difference of two unsigned numbers may not fit
	// an int: 0x80000001 minus 0 would come out negative.
	return ra->reg > rb->reg ? 1 : ra->reg < rb->reg ? -1 : 0;
}

// Returns the position in reg_defaults, not the value. The binary search needs the table in
// ascending register order. regcache_hw_init builds it so, but a table from the config is copied
// in the order given.
int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
	struct reg_default key = {reg, 0};
	const struct reg_default *r;

	if (!map->num_reg_defaults || !map->reg_defaults)
		return -ENOENT;
	r = (const struct reg_default *)bsearch(&key, map->reg_defaults, map->num_reg_defaults,
						sizeof(struct reg_default), regcache_default_cmp);
	return r ? (int)(r - map->reg_defaults) : -ENOENT;
}

// Reads slot idx of a packed array. It must mirror regcache_set_val exactly, since the rbtree
// blocks are written by one and read by the other. If the map has a formatter, the bytes are in
// wire format and go through the parser; otherwise they are native integers, and a width other
// than 1, 2 or 4 stops with BUG.
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
	if (map->format.format_val)
		return map->format.parse_val((const u8 *)base + idx * map->cache_word_size);
	switch (map->cache_word_size) {
	case 1:
		return ((const u8 *)base)[idx];
	case 2:
		return ((const u16 *)base)[idx];
	case 4:
		return ((const u32 *)base)[idx];
	default:
		BUG();
	}
}

void regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
	if (map->format.format_val) {
		map->format.format_val((u8 *)base + idx * map->cache_word_size, val, 0);
		return;
	}
	switch (map->cache_word_size) {
	case 1:
		((u8 *)base)[idx] = val;
		break;
	case 2:
		((u16 *)base)[idx] = val;
		break;
	case 4:
		((u32 *)base)[idx] = val;
		break;
	default:
		BUG();
	}
}

bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	if (!regmap_writeable(map, reg))
		return false;
	// Unless the device was marked as reset, its defaults say nothing.
	if (!map->no_sync_defaults)
		return true;
	ret = regcache_lookup_reg(map, reg);
	// After a reset, a register whose cached value equals its default needs no write: with default
	// 5, a cached 5 is skipped and a cached 7 is written. A register without a default is written,
	// as its state in the device is unknown.
	return !(ret >= 0 && val == map->reg_defaults[ret].def);
}

// The bypass keeps the value from being stored into the cache it came from. It is switched off
// afterwards, not restored, so the public sync functions save the caller's mode and put it back.
static int regcache_write_bypassed(struct regmap *map, unsigned int reg, unsigned int val)
{
	int ret;

	map->cache_bypass = true;
	ret = __regmap_write(map, reg, val);
	map->cache_bypass = false;
	if (ret)
		dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
	return ret;
}

// Write-back for organisations without a sync of their own.
static int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	unsigned int stride = map->reg_stride;

	for (unsigned int reg = min; reg <= max;) {
		unsigned int val;
		int ret;

		if (!regmap_volatile(map, reg) && regmap_writeable(map, reg)) {
			ret = regcache_read(map, reg, &val);
			// -ENOENT just means that nothing is cached for this register, so it is passed over.
			// Other errors end the sync.
			if (ret && ret != -ENOENT)
				return ret;
			if (!ret && regcache_reg_needs_sync(map, reg, val)) {
				ret = regcache_write_bypassed(map, reg, val);
				if (ret)
					return ret;
			}
		}
		// Tested before adding, so that reg cannot wrap. With max 0xffffffff and a stride of 4,
		// the loop stops at 0xfffffffc, where the next step would give 0 and start again.
		if (max - reg < stride)
			break;
		reg += stride;
	}
	return 0;
}

static int regcache_organisation_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	if (map->cache_ops->sync)
		return map->cache_ops->sync(map, min, max);
	return regcache_default_sync(map, min, max);
}

// Page switches made while bypassing may have left a selector out of step
// with its cached value: write the cached selectors again.
static int regcache_sync_selectors(struct regmap *map)
{
	for (struct rb_node *node = rb_first(&map->range_tree); node; node = rb_next(node)) {
		struct regmap_range_node *range = rb_entry(node, struct regmap_range_node, node);
		unsigned int val;
		int ret;

		// A selector that is volatile or not cached has no value to restore and is skipped.
		if (regcache_read(map, range->selector_reg, &val) != 0)
			continue;
		ret = __regmap_write(map, range->selector_reg, val);
		if (ret) {
			dev_err(map->dev, "Failed to write %x = %x: %d\n", range->selector_reg, val, ret);
			return ret;
		}
	}
	return 0;
}

// Writes the cache back if it is marked dirty. The flag is cleared only when the whole write-back
// succeeds, so after a failure the next call tries again.
int regcache_sync(struct regmap *map)
{
	bool bypass;
	int ret = 0, sel;

	if (WARN_ON(map->cache_type == REGCACHE_NONE))
		return -EINVAL;
	BUG_ON(!map->cache_ops);

	map->lock(map->lock_arg);
	bypass = map->cache_bypass;
	if (map->cache_dirty) {
		// The patch goes first, straight to the hardware.
		map->cache_bypass = true;
		for (int i = 0; i < map->patch_regs; i++) {
			ret = __regmap_write(map, map->patch[i].reg, map->patch[i].def);
			if (ret != 0) {
				dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def,
					ret);
				goto out;
			}
		}
		// The patch loop needed the bypass; the organisations switch it on themselves around their
		// own writes.
		map->cache_bypass = false;
		ret = regcache_organisation_sync(map, 0, map->max_register);
		if (ret == 0)
			map->cache_dirty = false;
	}
out:
	map->cache_bypass = bypass;
	// Cleared after a failure as well. A retry then no longer skips values equal to the defaults
	// and writes each cached register that is writeable.
	map->no_sync_defaults = false;

	// Runs after the caller's bypass mode is back, and even if the sync failed. An earlier error
	// takes precedence over one from here.
	sel = regcache_sync_selectors(map);
	if (!ret)
		ret = sel;
	map->unlock(map->lock_arg);

	regmap_async_complete(map);
	return ret;
}

// Writes back one range. The cache stays marked dirty, because registers outside the range may
// still differ from the device. The patch is not applied and the page selectors are not rewritten,
// unlike in regcache_sync.
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
	bool bypass;
	int ret = 0;

	if (WARN_ON(map->cache_type == REGCACHE_NONE))
		return -EINVAL;
	BUG_ON(!map->cache_ops);

	map->lock(map->lock_arg);
	bypass = map->cache_bypass;
	if (map->cache_dirty) {
		map->async = true;
		ret = regcache_organisation_sync(map, min, max);
	}
	map->cache_bypass = bypass;
	// The rbtree's sync clears this itself, but the other organisations leave it set.
	map->async = false;
	map->no_sync_defaults = false;
	map->unlock(map->lock_arg);

	regmap_async_complete(map);
	return ret;
}

int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
	int ret;

	// The flat cache has no drop, so a request on it ends here with -EINVAL.
	if (!map->cache_ops || !map->cache_ops->drop)
		return -EINVAL;
	map->lock(map->lock_arg);
	ret = map->cache_ops->drop(map, min, max);
	map->unlock(map->lock_arg);
	return ret;
}

void regcache_cache_only(struct regmap *map, bool enable)
{
	map->lock(map->lock_arg);
	// A map without a cache is exempt, because regcache_init leaves its bypass on for good.
	// Otherwise the two modes contradict each other: one keeps writes from the device, the other
	// keeps them from the cache. The warning does not stop the change.
	WARN_ON(map->cache_type != REGCACHE_NONE && map->cache_bypass && enable);
	map->cache_only = enable;
	map->unlock(map->lock_arg);
}

void regcache_cache_bypass(struct regmap *map, bool enable)
{
	map->lock(map->lock_arg);
	WARN_ON(map->cache_only && enable);
	map->cache_bypass = enable;
	map->unlock(map->lock_arg);
}

// Tells the next sync that the device has lost its state and is back at its defaults. The first
// flag makes the sync write at all, and the second lets it skip values equal to their defaults. If
// the device did not return to those defaults, the skipped registers would stay wrong.
void regcache_mark_dirty(struct regmap *map)
{
	map->lock(map->lock_arg);
	map->cache_dirty = true;
	map->no_sync_defaults = true;
	map->unlock(map->lock_arg);
}

bool regcache_reg_cached(struct regmap *map, unsigned int reg)
{
	unsigned int val;
	bool cached = false;

	map->lock(map->lock_arg);
	// Asks the organisation directly, so a volatile register is not filtered out as in
	// regcache_read. map->cache is tested too, since a map with nothing to cache has cache_ops set
	// but no storage.
	if (map->cache_ops && map->cache)
		cached = map->cache_ops->read(map, reg, &val) == 0;
	map->unlock(map->lock_arg);
	return cached;
}

/* ---- Block write-back (the rbtree's sync) ------------------------------------- */

// Writes the pending run [*base, cur) straight from the block storage.
static int regcache_sync_block_raw_flush(struct regmap *map, const void **data, unsigned int base, unsigned int cur)
{
	size_t val_bytes = map->format.val_bytes;
	size_t count;
	int ret;

	if (!*data)
		return 0;
	// cur is one stride past the last register of the run: base 0x10 and cur 0x18 with a stride of
	// 4 make two values.
	count = (cur - base) / map->reg_stride;
	map->cache_bypass = true;
	ret = __regmap_raw_write(map, base, *data, count * val_bytes, false);
	if (ret)
		dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", base, cur - map->reg_stride, ret);
	map->cache_bypass = false;
	*data = nullptr;
	return ret;
}

// Gathers neighbouring registers that need writing into one transfer; data points at the first
// value of the pending run and is null when there is none. If slots 0 to 5 all need writing except
// an absent slot 2, slots 0-1 go out when i is 2 and slots 3-5 in the flush after the loop.
// Repeated gaps cost nothing, as a flush without data returns at once.
static int regcache_sync_block_raw(struct regmap *map, void *block, unsigned long *cache_present,
				   unsigned int block_base, unsigned int start, unsigned int end)
{
	const void *data = nullptr;
	unsigned int base = 0;
	int ret;

	for (unsigned int i = start; i < end; i++) {
		unsigned int regtmp = block_base + i * map->reg_stride;

		if (!test_bit(i, cache_present) || !regmap_writeable(map, regtmp) ||
		    !regcache_reg_needs_sync(map, regtmp, regcache_get_val(map, block, i))) {
			ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret != 0)
				return ret;
			continue;
		}
		if (!data) {
			data = (const u8 *)block + i * map->cache_word_size;
			base = regtmp;
		}
	}
	// A run that reaches the end of the range has met no gap to flush it, so it is written here.
	return regcache_sync_block_raw_flush(map, &data, base, block_base + end * map->reg_stride);
}

// Takes the same decisions as the raw variant but sends each register in a transfer of its own and
// stops at the first error. Registers already written stay written.
static int regcache_sync_block_single(struct regmap *map, void *block, unsigned long *cache_present,
				      unsigned int block_base, unsigned int start, unsigned int end)
{
	for (unsigned int i = start; i < end; i++) {
		unsigned int regtmp = block_base + i * map->reg_stride, val;
		int ret;

		if (!test_bit(i, cache_present) || !regmap_writeable(map, regtmp))
			continue;
		val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val))
			continue;
		ret = regcache_write_bypassed(map, regtmp, val);
		if (ret != 0)
			return ret;
	}
	return 0;
}

int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			unsigned int start, unsigned int end)
{
	// Raw transfers are used when the bus can take them and the map does not ask for one register
	// per write. start and end are slot numbers within the block, with end not included.
	if (regmap_can_raw_write(map) && !map->use_single_write)
		return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
	return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}
