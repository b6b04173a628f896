/*
 * Hardware random-number sources (drivers/char/hw_random/core.cpp): the
 * best registered source feeds the kernel's generator from the "hwrng"
 * thread, and /dev/hwrng (misc minor 183) reads it raw.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/kref.h>
#include <zelvo/completion.h>

struct device;

struct hwrng {
	const char *name;
	int (*init)(struct hwrng *rng);
	void (*cleanup)(struct hwrng *rng);
	/* The word-at-a-time interface: non-zero when a word is ready, then the word and its byte count. */
	int (*data_present)(struct hwrng *rng, int wait);
	int (*data_read)(struct hwrng *rng, u32 *data);
	/* Up to max bytes; the count or a negative error. */
	int (*read)(struct hwrng *rng, void *data, size_t max, bool wait);
	unsigned long priv;
	/* Entropy bits per 1024 bits of output; 0 means 1024. */
	u16 quality;

	/* The core's part. */
	struct list_head list;
	struct kref ref;
	struct completion cleanup_done;
	struct completion dying;
};

/* 0, -EINVAL (no name, no read function), -EEXIST (name taken) or the source's init error. */
int hwrng_register(struct hwrng *rng);
/* Returns after the source's cleanup has run. */
void hwrng_unregister(struct hwrng *rng);
int devm_hwrng_register(struct device *dev, struct hwrng *rng);
void devm_hwrng_unregister(struct device *dev, struct hwrng *rng);
/* Sleeps, cut short when the source is unregistered: 0, the ticks left, or -ERESTARTSYS. */
long hwrng_msleep(struct hwrng *rng, unsigned int msecs);
long hwrng_yield(struct hwrng *rng);
