/*
 * LFSR113 (L'Ecuyer). Each component needs a minimum number of significant
 * bits (1, 3, 4 and 7) or it degenerates, which the seeding guarantees.
 */
#include <zelvo/prandom.h>
#include <zelvo/random.h>
#include <zelvo/unaligned.h>

static inline u32 taus(u32 x, unsigned int a, unsigned int b, u32 c, unsigned int d)
{
	return ((x & c) << d) ^ (((x << a) ^ x) >> b);
}

u32 prandom_u32_state(struct rnd_state *state)
{
	state->s1 = taus(state->s1, 6, 13, 0xfffffffeu, 18);
	state->s2 = taus(state->s2, 2, 27, 0xfffffff8u, 2);
	state->s3 = taus(state->s3, 13, 21, 0xfffffff0u, 7);
	state->s4 = taus(state->s4, 3, 12, 0xffffff80u, 13);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes)
{
	u8 *ptr = (u8 *)buf;

	while (nbytes >= 4) {
		put_unaligned_be32(prandom_u32_state(state), ptr);
		ptr += 4;
		nbytes -= 4;
	}

	if (nbytes > 0) {
		u32 rem = prandom_u32_state(state);

		do {
			*ptr++ = (u8)rem;
			rem >>= 8;
		} while (--nbytes > 0);
	}
}

/* Lifts a seed below the component's minimum above it. */
static inline u32 prandom_seed_min(u32 x, u32 m) { return x < m ? x + m : x; }

void prandom_seed_full_state(struct rnd_state *pcpu_state)
{
	/* One possible processor: the per-processor state is this one record. */
	struct rnd_state *state = pcpu_state;
	u32 seeds[4];

	get_random_bytes(seeds, sizeof(seeds));
	state->s1 = prandom_seed_min(seeds[0], 2);
	state->s2 = prandom_seed_min(seeds[1], 8);
	state->s3 = prandom_seed_min(seeds[2], 16);
	state->s4 = prandom_seed_min(seeds[3], 128);

	/* The first outputs still show the seeds. */
	for (int i = 0; i < 10; i++)
		(void)prandom_u32_state(state);
}
