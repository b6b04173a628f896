/*
 * Device core dumps (drivers/base/devcoredump.cpp): a driver hands over the
 * dump of a crashed device, published as /sys/class/devcoredump/devcd<N>
 * until it is read and discarded, or for five minutes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

struct device;
struct module;
struct scatterlist;

/*
 * Publishes data of datalen bytes for the failing device: read copies from
 * it, free releases it. In every case where nothing is published, free is
 * called on data at once.
 */
void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t datalen, gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen),
		   void (*free)(void *data));
/* One vmalloc'ed buffer, freed with vfree. */
void dev_coredumpv(struct device *dev, void *data, size_t datalen, gfp_t gfp);
/* A chained scatter-gather table of pages; every page and every table chunk is freed with it. */
void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t datalen, gfp_t gfp);
/* Start-up: the "devcoredump" class. */
int devcoredump_init(void);
