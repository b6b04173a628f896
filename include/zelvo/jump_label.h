/*
 * Static keys (kernel/jump_label.cpp). In this build a key is a plain
 * counter and code under it tests enabled > 0; there is no code patching.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct static_key {
	atomic_t enabled;
};

#define STATIC_KEY_INIT_TRUE {ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0)}

/* Set by start-up once the static-key machinery may be used. */
extern bool static_key_initialized;

/* Counts one more user unless the key is being disabled (negative) or the count would overflow. */
bool static_key_fast_inc_not_disabled(struct static_key *key);
/* Drops one user of a counted key; warns once on a key already at zero. */
void static_key_slow_dec(struct static_key *key);

static inline int static_key_count(struct static_key *key) { return atomic_read(&key->enabled); }
static inline bool static_key_enabled(struct static_key *key) { return static_key_count(key) > 0; }

/* Declares the machinery ready; the earliest start-up step. */
void static_keys_mark_initialised(void);
/* Turns a key that is on (count 1) off; a count above 1 is misuse and only warned about. */
void static_key_disable(struct static_key *key);
/* Turns a key that is off on (count 1); a key already on stays as it is. */
void static_key_enable(struct static_key *key);
