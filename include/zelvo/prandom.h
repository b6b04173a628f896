/*
 * A seedable pseudo-random generator (lib/random32.cpp): the combined
 * Tausworthe generator LFSR113, for users that need reproducible or cheap
 * randomness. The state belongs to the caller, who keeps one per
 * processor or serialises its use.
 */
#pragma once

#include <zelvo/types.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
/* Seeds every processor's state (one here) from the kernel random generator. */
void prandom_seed_full_state(struct rnd_state *pcpu_state);
