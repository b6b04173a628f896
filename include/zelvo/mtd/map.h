/*
 * A memory-mapped flash window (a map) and the chip drivers that probe it
 * (drivers/mtd/chips/chipreg.cpp). A map driver fills a map_info and asks
 * for a probe method by name; the probe finds the chips, hands them to the
 * command set their query names, and that returns the MTD master.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/bug.h>

struct mtd_info;
struct module;
struct device_node;
struct map_info;

/* One value as wide as the map's data bus: 1, 2 or 4 bytes in the low bits. */
struct bus_word {
	u32 x;
};

static inline bool map_word_equal(const struct bus_word &a, const struct bus_word &b) { return a.x == b.x; }
static inline bool map_word_andequal(const struct bus_word &a, const struct bus_word &mask,
				     const struct bus_word &val)
{
	return (a.x & mask.x) == val.x;
}
static inline bool map_word_bitsset(const struct bus_word &a, const struct bus_word &mask) { return (a.x & mask.x) != 0; }

/* The only widths a map is built with; anything else is a driver fault. */
static inline bool map_bankwidth_supported(int w) { return w == 1 || w == 2 || w == 4; }

struct map_info {
	const char *name;
	u32 size;
	u32 phys;
	void *virt;
	void *cached;
	/* 0 or 1: processor order; 2: little-endian; 3: big-endian. */
	int swap;
	int bankwidth;
	struct bus_word (*read)(struct map_info *map, unsigned long ofs);
	void (*copy_from)(struct map_info *map, void *to, unsigned long from, ssize_t len);
	void (*write)(struct map_info *map, struct bus_word datum, unsigned long ofs);
	void (*copy_to)(struct map_info *map, unsigned long to, const void *from, ssize_t len);
	void (*inval_cache)(struct map_info *map, unsigned long from, ssize_t len);
	void (*set_vpp)(struct map_info *map, int on);
	u32 board_base;
	u32 map_priv_1;
	u32 map_priv_2;
	struct device_node *device_node;
	void *fldrv_priv;
	struct mtd_chip_driver *fldrv;
};

/* phys of a map that must not be mapped directly for its users. */
#define MAP_NO_PHYS 0xffffffffu

struct mtd_chip_driver {
	struct mtd_info *(*probe)(struct map_info *map);
	void (*destroy)(struct mtd_info *mtd);
	struct module *module;
	const char *name;
	struct list_head list;
};

void register_mtd_chip_driver(struct mtd_chip_driver *drv);
void unregister_mtd_chip_driver(struct mtd_chip_driver *drv);
/* The device the named probe method finds in the map, or none. */
struct mtd_info *do_map_probe(const char *name, struct map_info *map);
/* Tears down a device a chip driver built, and frees its record. */
void map_destroy(struct mtd_info *mtd);

/* drivers/mtd/maps/map_funcs.cpp: the plain accessors on virt. */
void simple_map_init(struct map_info *map);

static inline struct bus_word map_read(struct map_info *map, unsigned long ofs) { return map->read(map, ofs); }
static inline void map_write(struct map_info *map, struct bus_word datum, unsigned long ofs)
{
	map->write(map, datum, ofs);
}
static inline void map_copy_from(struct map_info *map, void *to, unsigned long from, ssize_t len)
{
	map->copy_from(map, to, from, len);
}
static inline void map_inval_cache(struct map_info *map, unsigned long from, ssize_t len)
{
	if (map->inval_cache)
		map->inval_cache(map, from, len);
}
static inline void map_set_vpp(struct map_info *map, int on)
{
	if (map->set_vpp)
		map->set_vpp(map, on);
}

/* W bytes from buf, the first the most significant (W = bankwidth). */
static inline struct bus_word map_word_load(const struct map_info *map, const u8 *buf)
{
	u32 v = 0;
	for (int i = 0; i < map->bankwidth; i++)
		v = (v << 8) | buf[i];
	return {v};
}

/* Bytes start .. start+len-1 of the bus word replaced by buf; byte k sits at bits 8(W-1-k). */
static inline struct bus_word map_word_load_partial(const struct map_info *map, struct bus_word orig, const u8 *buf,
						     int start, int len)
{
	for (int i = start; i < start + len; i++) {
		int shift = 8 * (map->bankwidth - 1 - i);
		orig.x &= ~(0xffu << shift);
		orig.x |= (u32)buf[i - start] << shift;
	}
	return orig;
}

/* A bus word of all one bits. */
static inline struct bus_word map_word_ff(const struct map_info *map)
{
	return {map->bankwidth == 4 ? 0xffffffffu : (1u << (8 * map->bankwidth)) - 1};
}
