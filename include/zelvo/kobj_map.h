/*
 * Device-number maps (drivers/base/map.cpp): which object serves a device
 * number. Owners enter number ranges with a probe that yields the object;
 * a lookup asks the narrowest range that covers the number first. Every
 * bucket ends in the table's fallback probe, which covers all numbers.
 */
#pragma once

#include <zelvo/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map_table;

/* The object for a number (index: the number's offset in its range), or null. */
typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);
/* Pins the object before the map's lock is dropped: 0, or negative to skip the range. */
typedef int kobj_lock_t(dev_t dev, void *data);

/* A table whose buckets all end in fallback; lock guards every list. Null without memory. */
struct kobj_map_table *kobj_map_table_create(kobj_probe_t *fallback, struct mutex *lock);
/* Enters [dev, dev + range) into each major's bucket (at most 255): 0 or -ENOMEM. */
int kobj_map(struct kobj_map_table *table, dev_t dev, unsigned long range, struct module *owner,
	     kobj_probe_t *get, kobj_lock_t *lock, void *data);
/* Removes the range entered with the same dev and range. */
void kobj_unmap(struct kobj_map_table *table, dev_t dev, unsigned long range);
/* The object serving dev, from its probe; null when none does. */
struct kobject *kobj_lookup(struct kobj_map_table *table, dev_t dev, int *index);
