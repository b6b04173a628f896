/*
 * Putting the random generator into a known state for host tests: a ready
 * generator whose output follows from a seed, or the state of a fresh boot.
 * Include after the system headers.
 */
#pragma once

#include <zelvo/types.h>

/* Ready, with a base key made from seed: the same seed gives the same output. */
void random_seed(u64 seed);
/* Ready, with the given base key (generation advanced, processor key to be derived anew). */
void random_test_set_key(const u8 key[32]);
/* Back to the boot state: nothing credited, nothing extracted, no warnings spent. */
void random_test_unready();
