/*
 * The kernel's random generator (drivers/char/random.cpp). Until the
 * cryptographic generator is built from its primitives, output comes from
 * a 64-bit mixing generator; on the host a test can seed it to get
 * reproducible values.
 */
#pragma once

#include <zelvo/types.h>

struct notifier_block;

void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
u32 __get_random_u32_below(u32 ceil);
static inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }
static inline unsigned long get_random_long(void) { return get_random_u32(); }
bool rng_is_initialized(void);
void add_device_randomness(const void *buf, size_t len);
/* Mixes an interrupt's number and arrival time into the pool. */
void add_interrupt_randomness(int irq);
int random_run_when_ready(struct notifier_block *nb);

/* Restarts the generator from a seed (start-up and tests). */
void random_seed(u64 seed);
