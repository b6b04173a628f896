/*
 * A small map type for tests of the map layer: u32 keys below max_entries,
 * a present bit and a value each, with the generic batch operations and a
 * mapping hook. kt_live_maps counts the maps allocated and not yet freed.
 * Include after the system headers.
 */
#pragma once

#include <zelvo/bpf.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

namespace {

struct kt_map {
	struct bpf_map map;
	u8 *present;
	u8 *values;
};

int kt_live_maps;

struct bpf_map *kt_alloc(union bpf_attr *attr)
{
	if (attr->key_size != 4 || !attr->value_size || !attr->max_entries)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	auto *m = (struct kt_map *)bpf_map_area_alloc(sizeof(struct kt_map), -1);
	bpf_map_init_from_attr(&m->map, attr);
	m->present = (u8 *)kzalloc(attr->max_entries, GFP_KERNEL);
	m->values = (u8 *)kzalloc((size_t)attr->max_entries * attr->value_size, GFP_KERNEL);
	kt_live_maps++;
	return &m->map;
}
void kt_free(struct bpf_map *map)
{
	auto *m = container_of(map, struct kt_map, map);
	kfree(m->present);
	kfree(m->values);
	bpf_map_area_free(m);
	kt_live_maps--;
}
u32 kt_index(const void *key) { return *(const u32 *)key; }
void *kt_lookup(struct bpf_map *map, void *key)
{
	auto *m = container_of(map, struct kt_map, map);
	u32 i = kt_index(key);
	return i < map->max_entries && m->present[i] ? m->values + i * map->value_size : nullptr;
}
long kt_update(struct bpf_map *map, void *key, void *value, u64 flags)
{
	auto *m = container_of(map, struct kt_map, map);
	u32 i = kt_index(key);
	if (i >= map->max_entries)
		return -E2BIG;
	if ((flags == BPF_NOEXIST && m->present[i]) )
		return -EEXIST;
	if (flags == BPF_EXIST && !m->present[i])
		return -ENOENT;
	memcpy(m->values + i * map->value_size, value, map->value_size);
	m->present[i] = 1;
	return 0;
}
long kt_delete(struct bpf_map *map, void *key)
{
	auto *m = container_of(map, struct kt_map, map);
	u32 i = kt_index(key);
	if (i >= map->max_entries || !m->present[i])
		return -ENOENT;
	m->present[i] = 0;
	return 0;
}
int kt_next_key(struct bpf_map *map, void *key, void *next)
{
	auto *m = container_of(map, struct kt_map, map);
	u32 i = key ? kt_index(key) + 1 : 0;
	for (; i < map->max_entries; i++) {
		if (m->present[i]) {
			*(u32 *)next = i;
			return 0;
		}
	}
	return -ENOENT;
}
u64 kt_mem_usage(const struct bpf_map *map) { return 4096 + map->max_entries; }
int kt_mmap(struct bpf_map *, struct vm_area_struct *) { return 0; }

const struct bpf_map_ops kt_ops = {
	.map_alloc = kt_alloc,
	.map_free = kt_free,
	.map_get_next_key = kt_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = kt_lookup,
	.map_update_elem = kt_update,
	.map_delete_elem = kt_delete,
	.map_mmap = kt_mmap,
	.map_mem_usage = kt_mem_usage,
};
} // namespace
