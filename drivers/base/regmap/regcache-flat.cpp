/*
 * The "flat" register cache: one 32-bit slot per register index up to
 * max_register, so every lookup is a hit and costs nothing. It has no sync
 * of its own (the core's serves) and nothing to drop.
 */
#include "internal.h"

#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/log2.h>

static unsigned int regcache_flat_index(const struct regmap *map, unsigned int reg)
{
	return reg >> map->reg_stride_order;
}

static int regcache_flat_init(struct regmap *map)
{
	unsigned int *cache;
	unsigned int n;

	if (!is_power_of_2(map->reg_stride) || !map->max_register)
		return -EINVAL;
	n = regcache_flat_index(map, map->max_register) + 1;
	if (n > (1u << 30) - 1)
		return -ENOMEM;
	cache = (unsigned int *)kcalloc(n, sizeof(unsigned int), GFP_KERNEL);
	if (!cache)
		return -ENOMEM;
	map->cache = cache;

	// A default beyond max_register has no slot.
	for (unsigned int i = 0; i < map->num_reg_defaults; i++)
		if (map->reg_defaults[i].reg <= map->max_register)
			cache[regcache_flat_index(map, map->reg_defaults[i].reg)] = map->reg_defaults[i].def;
	return 0;
}

static int regcache_flat_exit(struct regmap *map)
{
	kfree(map->cache);
	map->cache = nullptr;
	return 0;
}

static int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (reg > map->max_register)
		return -ENOENT;
	*value = ((unsigned int *)map->cache)[regcache_flat_index(map, reg)];
	return 0;
}

static int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (reg <= map->max_register)
		((unsigned int *)map->cache)[regcache_flat_index(map, reg)] = value;
	return 0;
}

const struct regcache_ops regcache_flat_ops = {
	.name = "flat",
	.type = REGCACHE_FLAT,
	.init = regcache_flat_init,
	.exit = regcache_flat_exit,
	.debugfs_init = nullptr,
	.read = regcache_flat_read,
	.write = regcache_flat_write,
	.sync = nullptr,
	.drop = nullptr,
};
