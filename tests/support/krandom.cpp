#include <zelvo/random.h>
#include <zelvo/random_state.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include "support/krandom.h"

void random_test_set_key(const u8 key[32])
{
	unsigned long flags;

	local_irq_save(flags);
	memcpy(random_base_key.key, key, sizeof(random_base_key.key));
	u32 next = random_base_key.generation + 1;
	random_base_key.generation = next == 0xFFFFFFFFU ? 0 : next;
	random_cpu_key.generation = 0xFFFFFFFFU;
	random_init_state = RANDOM_INIT_READY;
	atomic_set(&random_input_pool.init_bits, RANDOM_READY_BITS);
	local_irq_restore(flags);
}

void random_seed(u64 seed)
{
	u8 key[32];

	for (unsigned int i = 0; i < sizeof(key); i++)
		key[i] = (u8)(seed >> (8 * (i % 8))) ^ (u8)(i / 8);
	random_test_set_key(key);
}

void random_test_unready()
{
	unsigned long flags;

	local_irq_save(flags);
	if (static_key_enabled(&random_ready_key))
		static_key_disable(&random_ready_key);
	random_init_state = RANDOM_INIT_EMPTY;
	atomic_set(&random_input_pool.init_bits, 0);
	random_blake2s_init(&random_input_pool.hash);
	memset(random_base_key.key, 0, sizeof(random_base_key.key));
	// Never back to an earlier generation: batches filled under it would look fresh.
	u32 next = random_base_key.generation + 1;
	random_base_key.generation = next == 0xFFFFFFFFU ? 0 : next;
	random_cpu_key.generation = 0xFFFFFFFFU;
	random_urandom_budget = 10;
	random_urandom_warning.missed = 0;
	random_urandom_warning.printed = 0;
	random_urandom_warning.begin = 0;
	local_irq_restore(flags);
}
