// The random generator's interface over a 64-bit mixing generator
// (splitmix64 steps). It is not a cryptographic generator: the ChaCha20
// generator with its BLAKE2s input pool replaces the inside. Values come
// from a batch of 96 bytes per width, as they will, so that callers see the
// same consumption pattern.
#include <zelvo/random.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/notifier.h>
#include <zelvo/timekeeping.h>
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/errno.h>

static u64 random_state = 0x5a656c766f52414eULL;
static bool random_ready = true;
// Advanced at every reseed: batches filled before it are discarded.
static u32 random_generation;

static u64 random_next(void)
{
	u64 z = (random_state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

void random_seed(u64 seed)
{
	unsigned long flags;
	local_irq_save(flags);
	random_state = seed;
	random_generation++;
	local_irq_restore(flags);
}

void add_device_randomness(const void *buf, size_t len)
{
	unsigned long flags;
	const u8 *p = (const u8 *)buf;
	local_irq_save(flags);
	random_state ^= local_clock();
	for (size_t i = 0; i < len; i++)
		random_state = (random_state ^ p[i]) * 0x100000001b3ULL;
	local_irq_restore(flags);
}

// The number and the clock at the moment the interrupt arrived: timing is
// the entropy, so nothing is credited for it.
void add_interrupt_randomness(int irq)
{
	u64 sample[2] = {(u64)(u32)irq, local_clock()};

	add_device_randomness(sample, sizeof(sample));
}

bool rng_is_initialized(void) { return random_ready; }

void get_random_bytes(void *buf, size_t len)
{
	u8 *p = (u8 *)buf;
	unsigned long flags;
	local_irq_save(flags);
	while (len) {
		u64 v = random_next();
		size_t n = min(len, sizeof(v));
		memcpy(p, &v, n);
		p += n;
		len -= n;
	}
	local_irq_restore(flags);
}

#define DEFINE_BATCHED(type, name) \
	static struct { \
		type entries[96 / sizeof(type)]; \
		unsigned int position; \
		u32 generation; \
	} batch_##type = {{}, ~0u, 0}; \
	type name(void) \
	{ \
		unsigned long flags; \
		local_irq_save(flags); \
		if (batch_##type.position >= ARRAY_SIZE(batch_##type.entries) || \
		    batch_##type.generation != random_generation) { \
			get_random_bytes(batch_##type.entries, sizeof(batch_##type.entries)); \
			batch_##type.position = 0; \
			batch_##type.generation = random_generation; \
		} \
		type ret = batch_##type.entries[batch_##type.position]; \
		batch_##type.entries[batch_##type.position++] = 0; \
		local_irq_restore(flags); \
		return ret; \
	}

DEFINE_BATCHED(u8, get_random_u8)
DEFINE_BATCHED(u16, get_random_u16)
DEFINE_BATCHED(u32, get_random_u32)
DEFINE_BATCHED(u64, get_random_u64)

u32 __get_random_u32_below(u32 ceil)
{
	u32 r = get_random_u32();
	if (!ceil)
		return r;
	u64 m = (u64)ceil * r;
	if ((u32)m < ceil) {
		u32 bound = (0u - ceil) % ceil;
		while ((u32)m < bound)
			m = (u64)ceil * get_random_u32();
	}
	return (u32)(m >> 32);
}

int random_run_when_ready(struct notifier_block *nb)
{
	// The generator is ready from the start: the callback runs at once.
	unsigned long flags;
	local_irq_save(flags);
	nb->notifier_call(nb, 0, nullptr);
	local_irq_restore(flags);
	return 0;
}

// Whether the boot loader's seed and the processor's generator count as entropy.
bool trust_bootloader = true;
bool trust_cpu = true;

static int parse_trust_bootloader(char *arg) { return arg ? kstrtobool(arg, &trust_bootloader) : -EINVAL; }
boot_switch(random_trust_bootloader, parse_trust_bootloader);

static int parse_trust_cpu(char *arg) { return arg ? kstrtobool(arg, &trust_cpu) : -EINVAL; }
boot_switch(random_trust_cpu, parse_trust_cpu);
