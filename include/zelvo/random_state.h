/*
 * The random generator's records (drivers/char/random.cpp), visible so that
 * host tests can inspect them and put the generator into a known state.
 * Nothing else touches them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/timer.h>
#include <zelvo/jump_label.h>
#include <zelvo/ratelimit.h>
#include <crypto/blake2s.h>
#include <crypto/chacha.h>

#define RANDOM_POOL_BITS 256
#define RANDOM_EARLY_BITS 128
#define RANDOM_READY_BITS 256

enum random_init_level {
	RANDOM_INIT_EMPTY = 0,
	RANDOM_INIT_EARLY = 1,
	RANDOM_INIT_READY = 2,
};

struct random_input_pool {
	struct blake2s_state hash;
	atomic_t init_bits;
};

struct random_key {
	u8 key[CHACHA_KEY_SIZE];
	/* Base: advanced at every reseed, never 0xFFFFFFFF. Processor copy: the base generation it came from. */
	u32 generation;
};

struct random_irq_pool {
	u32 pool[4];
	unsigned long last;
	/* Interrupts since the last drain; bit 31 while a drain is queued. */
	u32 count;
	struct timer_list mix;
};
#define RANDOM_IRQ_DRAIN_QUEUED 0x80000000U

struct random_timer_state {
	unsigned long last_time;
	long last_delta, last_delta2;
};

extern u32 random_init_state;
extern struct static_key random_ready_key;
extern struct random_input_pool random_input_pool;
extern struct random_key random_base_key;
extern struct random_key random_cpu_key;
extern struct random_irq_pool random_irq_pool;
extern struct ratelimit_state random_urandom_warning;
extern int random_urandom_budget;
extern int ratelimit_disable;

/* The unkeyed 32-byte BLAKE2s the pool starts as. */
void random_blake2s_init(struct blake2s_state *state);
/* Fills key from a fresh pool seed (its 32 bytes), re-keying the pool. */
void random_extract_seed(u8 out[32]);
/* Replaces key with the first half of its ChaCha20 block, gives the state and n (<= 32) bytes of the second half. */
void random_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 state[CHACHA_STATE_WORDS], u8 *out, size_t n);
void random_credit_bits(size_t bits);
void random_mix_bytes(const void *buf, size_t len);
void random_reseed(void);
/* Ticks until the next periodic reseed. */
unsigned long random_reseed_interval(void);
