// The kernel's random generator. Every input is condensed into a BLAKE2s
// input pool; output is ChaCha20 in fast-key-erasure style: each request
// first replaces the key it used, so a later look at the stored key says
// nothing about earlier output. One processor: masking interrupts is the
// lock of every record here.
#include <zelvo/random.h>
#include <zelvo/random_state.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/notifier.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/bitops.h>
#include <zelvo/byteorder.h>
#include <zelvo/workqueue.h>
#include <zelvo/wait.h>
#include <zelvo/sched.h>
#include <zelvo/preempt.h>
#include <zelvo/irq_regs.h>
#include <zelvo/utsname.h>
#include <zelvo/uuid.h>
#include <zelvo/sysctl.h>
#include <zelvo/moduleparam.h>
#include <zelvo/kthread.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/splice.h>
#include <zelvo/sprintf.h>
#include <zelvo/poll.h>
#include <zelvo/uio.h>
#include <zelvo/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/slab.h>
#include <zelvo/blkdev.h>
#include <zelvo/spinlock.h>
#include <zelvo/syscalls.h>
#include <crypto/utils.h>
#include <arch/timex.h>
#include <arch/archrandom.h>
#include <arch/ptrace.h>

#undef MODULE_PARAM_PREFIX
// Collects unpredictable input in one hash pool and serves random output from cipher keys drawn
// from it. Interrupts, devices, event timing and boot seeds are mixed in, some of them with credit
// in bits; when the credit reaches the ready mark, the base key is reseeded, its generation moves
// on and waiters are woken. Output requests refresh a working key when that generation has
// changed, and the batched integers drop their stock by the same sign. Blocking readers wait for
// readiness, while /dev/urandom may go ahead early. Interrupts are masked around the shared
// records because interrupt and timer code feeds them too.
#define MODULE_PARAM_PREFIX "random."

// Goes from empty by way of early to ready, or straight to ready, and is not moved back here.
u32 random_init_state = RANDOM_INIT_EMPTY;
// Switched on some time after the state becomes ready; until then rng_is_initialized relies on the
// state alone.
struct static_key random_ready_key = STATIC_KEY_INIT_FALSE;
struct random_input_pool random_input_pool = {
	.hash = {.h = {BLAKE2S_IV0 ^ 0x01010020U, BLAKE2S_IV1, BLAKE2S_IV2, BLAKE2S_IV3, BLAKE2S_IV4, BLAKE2S_IV5,
		       BLAKE2S_IV6, BLAKE2S_IV7},
		 .t = {},
		 .f = {},
		 .buf = {},
		 .buflen = 0,
		 .outlen = BLAKE2S_HASH_SIZE},
	.init_bits = ATOMIC_INIT(0),
};
struct random_key random_base_key = {{}, 0};
// 0xFFFFFFFF is never a base generation: the first use always derives.
struct random_key random_cpu_key = {{}, 0xFFFFFFFFU};
struct random_irq_pool random_irq_pool = {{0, 0, 0x6c796765U, 0x74656462U}, 0, 0, {}};

static RAW_NOTIFIER_HEAD(random_ready_chain);
static DECLARE_WAIT_QUEUE_HEAD(random_init_wait);
static struct fasync_struct *random_fasync_list;
static struct delayed_work random_reseed_work;
// Keeps a later reseed from initialising the delayed work again while it is queued.
static bool random_reseed_work_ready;
// Latched off by random_reseed_interval once uptime reaches 120 seconds.
static u8 random_early_boot = 1;

// Warnings left for early urandom reads; at zero, further reads only raise the missed count.
int random_urandom_budget = 10;
struct ratelimit_state random_urandom_warning =
	RATELIMIT_STATE_INIT_FLAGS(random_urandom_warning, HZ, 3, RATELIMIT_REPORT_BY_OWNER);
int ratelimit_disable;
module_param_named(ratelimit_disable, ratelimit_disable, int, 0644);

static u8 random_last_input_value;
static u8 random_boot_id[16];
static DEFINE_SPINLOCK(random_boot_id_lock);

bool trust_bootloader = true;
bool trust_cpu = true;

static int parse_trust_bootloader(char *arg) { return arg ? kstrtobool(arg, &trust_bootloader) : -EINVAL; }
boot_switch(random_trust_bootloader, parse_trust_bootloader);

static int parse_trust_cpu(char *arg) { return arg ? kstrtobool(arg, &trust_cpu) : -EINVAL; }
boot_switch(random_trust_cpu, parse_trust_cpu);

static inline u32 random_cycle_counter(void) { return arch_cycle_counter(); }

bool rng_is_initialized(void)
{
	return static_key_enabled(&random_ready_key) || READ_ONCE(random_init_state) >= RANDOM_INIT_READY;
}

// ---- BLAKE2s chaining ----

void random_blake2s_init(struct blake2s_state *state)
{
	*state = {};
	// The same word as in the keyed variant, with key length 0 and a 32-byte hash: 0x01010000 ^
	// 0x20.
	state->h[0] = BLAKE2S_IV0 ^ 0x01010020U;
	state->h[1] = BLAKE2S_IV1;
	state->h[2] = BLAKE2S_IV2;
	state->h[3] = BLAKE2S_IV3;
	state->h[4] = BLAKE2S_IV4;
	state->h[5] = BLAKE2S_IV5;
	state->h[6] = BLAKE2S_IV6;
	state->h[7] = BLAKE2S_IV7;
	state->outlen = BLAKE2S_HASH_SIZE;
}

// A keyed BLAKE2s-256: the key, padded to a block, is its first input.
static void random_blake2s_init_keyed(struct blake2s_state *state, const u8 key[BLAKE2S_KEY_SIZE])
{
	random_blake2s_init(state);
	// The key length sits in the second byte and the hash length in the lowest, so 32 and 32 give
	// 0x01012020 before the IV is mixed in.
	state->h[0] = BLAKE2S_IV0 ^ 0x01010000U ^ (BLAKE2S_KEY_SIZE << 8) ^ BLAKE2S_HASH_SIZE;
	memcpy(state->buf, key, BLAKE2S_KEY_SIZE);
	// The key counts as a full block but waits in the buffer: BLAKE2s treats its last block
	// specially, so this one is compressed only when more input follows. Its zero padding comes
	// from random_blake2s_init clearing the state, which must run first.
	state->buflen = BLAKE2S_BLOCK_SIZE;
}

static void random_blake2s_keyed(u8 out[BLAKE2S_HASH_SIZE], const u8 *in, size_t len, const u8 key[BLAKE2S_KEY_SIZE])
{
	struct blake2s_state state;

	random_blake2s_init_keyed(&state, key);
	blake2s_update(&state, in, len);
	blake2s_final(&state, out);
}

void random_mix_bytes(const void *buf, size_t len)
{
	unsigned long flags;

	// Timer callbacks mix into the same hash; one landing inside an update would find the buffer
	// and its length out of step.
	local_irq_save(flags);
	blake2s_update(&random_input_pool.hash, (const u8 *)buf, len);
	local_irq_restore(flags);
}

// Turns the pool into 32 bytes of output and leaves it rekeyed. The finished hash becomes a seed;
// keyed with it, counter 0 gives the pool's next key and counter 1 the output, so neither value
// reveals the other. The processor words or cycle counts in the block go into both.
void random_extract_seed(u8 out[32])
{
	struct {
		u32 words[8];
		u32 counter;
	} block;
	// The block is hashed as raw bytes, so padding would feed in undefined content; eight words
	// and a counter make 36.
	static_assert(sizeof(block) == 36);
	u8 seed[BLAKE2S_HASH_SIZE], next[BLAKE2S_HASH_SIZE];
	unsigned long flags;

	for (size_t i = 0; i < ARRAY_SIZE(block.words);) {
		unsigned long v;
		size_t got = arch_get_random_seed_longs(&v, ARRAY_SIZE(block.words) - i);

		if (got) {
			block.words[i++] = (u32)v;
			continue;
		}
		block.words[i++] = random_cycle_counter();
	}

	// Finishing and rekeying must be one step, or input arriving in between would go into a
	// finished hash and be lost.
	local_irq_save(flags);
	blake2s_final(&random_input_pool.hash, seed);
	block.counter = 0;
	random_blake2s_keyed(next, (const u8 *)&block, sizeof(block), seed);
	random_blake2s_init_keyed(&random_input_pool.hash, next);
	local_irq_restore(flags);
	memzero_explicit(next, sizeof(next));

	block.counter = 1;
	random_blake2s_keyed(out, (const u8 *)&block, sizeof(block), seed);
	// Anyone holding the seed could recompute both the output and the pool's new key. The explicit
	// form is used because a plain memset of a dying buffer may be optimised away.
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

// ---- Reseeding and crediting ----

unsigned long random_reseed_interval(void)
{
	const unsigned long minimum = HZ, maximum = 60UL * HZ;

	if (random_early_boot) {
		time64_t uptime = ktime_get_seconds();

		if (uptime >= 120) {
			random_early_boot = 0;
			return maximum;
		}
		// Half the uptime, but at least one second: uptime 1 gives 1 second, 30 gives 15 and 119
		// gives 59. From 120 on the interval stays at 60.
		return max(minimum, (unsigned long)(uptime / 2) * HZ);
	}
	return maximum;
}

static void random_reseed_fn(struct work_struct *work) { random_reseed(); }

void random_reseed(void)
{
	u8 key[CHACHA_KEY_SIZE];
	unsigned long flags;

	// Queues the next run before doing this one, which makes reseeding periodic as soon as
	// workqueues exist.
	if (system_unbound_wq) {
		local_irq_save(flags);
		if (!random_reseed_work_ready) {
			INIT_DELAYED_WORK(&random_reseed_work, random_reseed_fn);
			random_reseed_work_ready = true;
		}
		local_irq_restore(flags);
		queue_delayed_work(system_unbound_wq, &random_reseed_work, random_reseed_interval());
	}

	random_extract_seed(key);
	local_irq_save(flags);
	memcpy(random_base_key.key, key, sizeof(key));
	u32 next = random_base_key.generation + 1;
	// A new number tells the working key and the batches that they are stale. 0xFFFFFFFE is
	// followed by 0, because random_cpu_key uses 0xFFFFFFFF for not yet derived.
	WRITE_ONCE(random_base_key.generation, next == 0xFFFFFFFFU ? 0 : next);
	// A call marks the generator ready without looking at the credit, so callers must have settled
	// that first.
	if (!rng_is_initialized())
		WRITE_ONCE(random_init_state, RANDOM_INIT_READY);
	local_irq_restore(flags);
	memzero_explicit(key, sizeof(key));
}

// Runs from a workqueue because credit can arrive in timer callbacks, while enabling a static key
// may sleep.
static void random_ready_key_enable(struct work_struct *work) { static_key_enable(&random_ready_key); }
static DECLARE_WORK(random_ready_key_work, random_ready_key_enable);

void random_credit_bits(size_t bits)
{
	// Capping first keeps orig + add from overflowing.
	unsigned int add = (unsigned int)min(bits, (size_t)RANDOM_POOL_BITS);
	int orig, next;
	unsigned long flags;

	if (!bits)
		return;
	orig = atomic_read(&random_input_pool.init_bits);
	// On a lost race orig is refreshed and the sum redone, so no credit disappears and orig and
	// next describe exactly one step.
	do {
		next = (int)min((unsigned int)RANDOM_POOL_BITS, (unsigned int)orig + add);
	} while (!atomic_try_cmpxchg(&random_input_pool.init_bits, &orig, next));

	// The count only grows, so one caller alone sees it cross the mark and this branch runs once.
	// The reseed comes first so that whoever is notified or woken finds the generator ready.
	if (orig < RANDOM_READY_BITS && next >= RANDOM_READY_BITS) {
		random_reseed();
		if (static_key_initialized && system_unbound_wq)
			queue_work(system_unbound_wq, &random_ready_key_work);
		raw_notifier_call_chain(&random_ready_chain, 0, nullptr);
		wake_up_interruptible(&random_init_wait);
		kill_fasync(&random_fasync_list, SIGIO, POLL_IN);
		pr_notice("random: crng init done\n");
		if (random_urandom_warning.missed) {
			pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n",
				  random_urandom_warning.missed);
			random_urandom_warning.missed = 0;
		}
	} else if (orig < RANDOM_EARLY_BITS && next >= RANDOM_EARLY_BITS) {
		// The lower mark gives the base key a first seed, after which random_make_chacha_state
		// stops extracting for each early request. A credit that jumps both marks at once skips
		// this stage.
		local_irq_save(flags);
		if (random_init_state == RANDOM_INIT_EMPTY) {
			random_extract_seed(random_base_key.key);
			random_init_state = RANDOM_INIT_EARLY;
		}
		local_irq_restore(flags);
	}
}

// ---- Output ----

void random_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 state[CHACHA_STATE_WORDS], u8 *out, size_t n)
{
	u8 block[CHACHA_BLOCK_SIZE];

	// A ChaCha block has 64 bytes: the first 32 replace the key, which leaves at most 32 to hand
	// out.
	BUG_ON(n > 32);
	state[0] = 0x61707865U;
	state[1] = 0x3320646eU;
	state[2] = 0x79622d32U;
	state[3] = 0x6b206574U;
	// The old key lives on in the caller's state, which can produce further blocks from it, so the
	// caller must wipe the state when done.
	memcpy(&state[4], key, CHACHA_KEY_SIZE);
	// Counter and nonce can start at zero because a key begins only one stream: it is overwritten
	// just below.
	memset(&state[12], 0, 4 * sizeof(u32));
	chacha_block_generic(state, block, 20);
	memcpy(key, block, CHACHA_KEY_SIZE);
	memcpy(out, block + CHACHA_KEY_SIZE, n);
	memzero_explicit(block, sizeof(block));
}

static void random_make_chacha_state(u32 state[CHACHA_STATE_WORDS], u8 *out, size_t n)
{
	unsigned long flags;

	BUG_ON(n > 32);
	if (!rng_is_initialized()) {
		local_irq_save(flags);
		// Asked again under the mask, since an interrupt may have brought readiness after the
		// first look; the request then takes the normal path below.
		if (!rng_is_initialized()) {
			// With no seed kept yet, each request draws from the pool afresh and so picks up the
			// input that came in since the last one.
			if (random_init_state == RANDOM_INIT_EMPTY)
				random_extract_seed(random_base_key.key);
			random_key_erasure(random_base_key.key, state, out, n);
			local_irq_restore(flags);
			return;
		}
		local_irq_restore(flags);
	}

	local_irq_save(flags);
	// After a reseed the working key is derived from the base key, which is itself replaced in the
	// same step. Until the next reseed, requests touch only the working key.
	if (random_cpu_key.generation != READ_ONCE(random_base_key.generation)) {
		random_key_erasure(random_base_key.key, state, random_cpu_key.key, sizeof(random_cpu_key.key));
		random_cpu_key.generation = random_base_key.generation;
	}
	random_key_erasure(random_cpu_key.key, state, out, n);
	local_irq_restore(flags);
}

// One keystream block; the block counter is 64 bits wide across words 12-13.
static void random_chacha_block(u32 state[CHACHA_STATE_WORDS], u8 *out)
{
	chacha_block_generic(state, out, 20);
	// The block function has advanced word 12; a zero means it wrapped, so the carry goes into
	// word 13.
	if (state[12] == 0)
		++state[13];
}

void random_generate_bytes(void *buf, size_t len)
{
	u32 state[CHACHA_STATE_WORDS];
	u8 tmp[CHACHA_BLOCK_SIZE];
	u8 *p = (u8 *)buf;
	size_t first;

	if (!len)
		return;
	// The first 32 bytes come from the block that also renewed the key. A request for 100 bytes is
	// 32, then 64 straight into the buffer, then 4 by way of tmp.
	first = min(len, (size_t)32);
	random_make_chacha_state(state, p, first);
	p += first;
	len -= first;
	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			random_chacha_block(state, tmp);
			memcpy(p, tmp, len);
			memzero_explicit(tmp, sizeof(tmp));
			break;
		}
		random_chacha_block(state, p);
		p += CHACHA_BLOCK_SIZE;
		len -= CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(state, sizeof(state));
}

void get_random_bytes(void *buf, size_t len) { random_generate_bytes(buf, len); }

// 96 bytes per width; a reseed (a new base generation) drops a batch at its next use.
template <typename T> struct random_batch {
	T entries[96 / sizeof(T)];
	u32 generation;
	u32 position;
};

// A position past the end makes the first use fill the batch, whatever the generation.
static struct random_batch<u8> random_batch_u8 = {{}, 0, 0xFFFFFFFFU};
static struct random_batch<u16> random_batch_u16 = {{}, 0, 0xFFFFFFFFU};
static struct random_batch<u32> random_batch_u32 = {{}, 0, 0xFFFFFFFFU};
static struct random_batch<u64> random_batch_u64 = {{}, 0, 0xFFFFFFFFU};

template <typename T> static T random_batched(struct random_batch<T> *batch)
{
	unsigned long flags;
	T ret;

	// Nothing is stocked before readiness, so numbers made from an early key cannot linger in a
	// batch.
	if (!rng_is_initialized()) {
		random_generate_bytes(&ret, sizeof(ret));
		return ret;
	}
	local_irq_save(flags);
	u32 gen = READ_ONCE(random_base_key.generation);
	if (batch->position >= ARRAY_SIZE(batch->entries) || batch->generation != gen) {
		random_generate_bytes(batch->entries, sizeof(batch->entries));
		batch->position = 0;
		batch->generation = gen;
	}
	ret = batch->entries[batch->position];
	// Cleared so that the batch keeps no copy of a number already given out.
	batch->entries[batch->position] = 0;
	++batch->position;
	local_irq_restore(flags);
	return ret;
}

u8 get_random_u8(void) { return random_batched(&random_batch_u8); }
u16 get_random_u16(void) { return random_batched(&random_batch_u16); }
u32 get_random_u32(void) { return random_batched(&random_batch_u32); }
u64 get_random_u64(void) { return random_batched(&random_batch_u64); }

u32 __get_random_u32_below(u32 ceil)
{
	u32 r = get_random_u32();
	// A zero ceil would divide by zero below, so the raw number is returned instead.
	if (!ceil)
		return r;
	// The high word of the product is the result; the low word shows whether the draw falls into
	// the uneven remainder. For ceil 6, bound is (2^32 - 6) % 6 = 4: a draw of 0x80000000 gives 3
	// * 2^32 with low word 0 and is redrawn, while a draw of 1 gives 6, which passes and returns
	// 0. As bound is below ceil, the first test often saves the division.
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
	unsigned long flags;
	int ret;

	// Check and registration share one masked section; otherwise readiness could arrive between
	// them and the notifier would never be called. When already ready, the callback runs at once
	// with interrupts masked.
	local_irq_save(flags);
	if (rng_is_initialized()) {
		nb->notifier_call(nb, 0, nullptr);
		ret = 0;
	} else {
		ret = raw_notifier_chain_register(&random_ready_chain, nb);
	}
	local_irq_restore(flags);
	return ret;
}

// ---- Entropy inputs ----

void add_device_randomness(const void *buf, size_t len)
{
	// Adds the moment of arrival to the data. No credit is given, since device data can be
	// guessable.
	u32 e = random_cycle_counter();
	unsigned long flags;

	local_irq_save(flags);
	blake2s_update(&random_input_pool.hash, (const u8 *)&e, sizeof(e));
	blake2s_update(&random_input_pool.hash, (const u8 *)buf, len);
	local_irq_restore(flags);
}

// Needs s from 1 to 31: 0 would shift by 32, which is undefined.
static inline u32 random_rol32(u32 v, unsigned int s) { return (v << s) | (v >> (32 - s)); }

static void random_halfsiphash_round(u32 v[4])
{
	v[0] += v[1];
	v[1] = random_rol32(v[1], 5);
	v[1] ^= v[0];
	v[0] = random_rol32(v[0], 16);
	v[2] += v[3];
	v[3] = random_rol32(v[3], 8);
	v[3] ^= v[2];
	v[0] += v[3];
	v[3] = random_rol32(v[3], 7);
	v[3] ^= v[0];
	v[2] += v[1];
	v[1] = random_rol32(v[1], 13);
	v[1] ^= v[2];
	v[2] = random_rol32(v[2], 16);
}

// Absorbs two words with one round each, xoring a word in before its round and again after it, as
// SipHash does. This is cheap enough for interrupts; random_irq_drain later carries the result to
// the hash pool.
static void random_irq_mix(u32 x, u32 y)
{
	u32 *s = random_irq_pool.pool;

	s[3] ^= x;
	random_halfsiphash_round(s);
	s[0] ^= x;
	s[3] ^= y;
	random_halfsiphash_round(s);
	s[0] ^= y;
}

static void random_irq_drain(struct timer_list *timer)
{
	u8 words[8];
	u32 count;
	unsigned long flags;

	local_irq_save(flags);
	if (timer != &random_irq_pool.mix) {
		local_irq_restore(flags);
		return;
	}
	// Only 8 of the 16 state bytes leave, so the rest of the state stays hidden and carries over
	// to later interrupts.
	memcpy(words, random_irq_pool.pool, sizeof(words));
	count = random_irq_pool.count;
	// Also drops the queued flag, which lets the next drain be scheduled.
	random_irq_pool.count = 0;
	random_irq_pool.last = jiffies;
	local_irq_restore(flags);

	random_mix_bytes(words, sizeof(words));
	// Counts 64 interrupts as one bit, within 1 to 64: 1024 give 16, and 3 in a quiet second still
	// give 1.
	if (!rng_is_initialized())
		random_credit_bits(clamp((count & 0xFFFFU) / 64, 1U, 64U));
	memzero_explicit(words, sizeof(words));
}

void add_interrupt_randomness(int irq)
{
	u32 e = random_cycle_counter();
	struct pt_regs *regs = get_irq_regs();
	unsigned long ip = regs ? instruction_pointer(regs) : (unsigned long)__builtin_return_address(0);
	u32 count;

	// The byte swap puts a small interrupt number into the high bits, away from the quickly
	// changing low bits of the address: irq 5 becomes 0x05000000.
	random_irq_mix(e, (u32)ip ^ swab32((u32)irq));
	count = ++random_irq_pool.count;
	if (count & RANDOM_IRQ_DRAIN_QUEUED)
		return;
	// Drains after 1024 interrupts, or sooner when more than a second has passed since the last
	// drain.
	if (count < 1024 && !time_is_before_jiffies(random_irq_pool.last + HZ))
		return;
	// From here until the drain runs, further interrupts only mix and count, because of the test
	// above.
	random_irq_pool.count |= RANDOM_IRQ_DRAIN_QUEUED;
	if (!random_irq_pool.mix.function)
		timer_setup(&random_irq_pool.mix, random_irq_drain, 0);
	if (!timer_pending(&random_irq_pool.mix)) {
		random_irq_pool.mix.expires = jiffies;
		add_timer_on(&random_irq_pool.mix, 0);
	}
}

static struct random_timer_state random_input_timer_state = {(unsigned long)INITIAL_JIFFIES, 0, 0};

static void random_add_timing(struct random_timer_state *state, u32 num)
{
	u32 e = random_cycle_counter();
	unsigned long now = jiffies;
	unsigned long flags;
	long delta, delta2, delta3;
	unsigned int bits;

	// A hard interrupt uses the small, cheap pool; other contexts can afford to hash directly.
	if (in_hardirq()) {
		random_irq_mix(e, num);
	} else {
		local_irq_save(flags);
		blake2s_update(&random_input_pool.hash, (const u8 *)&e, sizeof(e));
		blake2s_update(&random_input_pool.hash, (const u8 *)&num, sizeof(num));
		local_irq_restore(flags);
	}
	if (rng_is_initialized())
		return;

	// Takes the first, second and third differences of the event times. A steady beat earns
	// nothing: events at 100, 110, 120 and 130 end with delta 10 but delta2 0.
	delta = (long)(now - READ_ONCE(state->last_time));
	WRITE_ONCE(state->last_time, now);
	delta2 = delta - READ_ONCE(state->last_delta);
	WRITE_ONCE(state->last_delta, delta);
	delta3 = delta2 - READ_ONCE(state->last_delta2);
	WRITE_ONCE(state->last_delta2, delta2);
	if (delta < 0)
		delta = -delta;
	if (delta2 < 0)
		delta2 = -delta2;
	if (delta3 < 0)
		delta3 = -delta3;
	unsigned long m = min(min((unsigned long)delta, (unsigned long)delta2), (unsigned long)delta3);
	// The smallest difference decides, halved and capped at 11 bits: m = 20 gives 10, whose
	// highest bit is the 4th, so 4 bits. An m of 0 or 1 gives none.
	bits = min((unsigned int)fls((unsigned int)(m >> 1)), 11U);

	// The credit travels as a count that random_irq_drain divides by 64. One is left off because
	// add_interrupt_randomness counts this interrupt itself: 4 bits add 255, and one more makes
	// 256, or 4 bits again.
	if (in_hardirq())
		random_irq_pool.count += max(1U, bits * 64) - 1;
	else
		random_credit_bits(bits);
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	// Repeats of the same value, as from a held key, say little and are ignored.
	if (value == random_last_input_value)
		return;
	random_last_input_value = (u8)value;
	random_add_timing(&random_input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_disk_randomness(struct gendisk *disk)
{
	// random_disk_init does not report a failed allocation, so a disk without timing state has to
	// be passed over here.
	if (!disk || !disk->random)
		return;
	random_add_timing(disk->random, 0x100 + ((u32)disk->major << 20 | (u32)disk->first_minor));
}

void random_disk_init(struct gendisk *disk)
{
	struct random_timer_state *state = (struct random_timer_state *)kzalloc(sizeof(*state), GFP_KERNEL);

	if (state) {
		state->last_time = (unsigned long)INITIAL_JIFFIES;
		disk->random = state;
	}
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after)
{
	random_mix_bytes(buf, len);
	if (!rng_is_initialized())
		random_credit_bits(entropy);
	// Before readiness a source that earns credit goes on without a pause. Afterwards, or when it
	// earns none, it sleeps for one reseed interval, as new input reaches the base key only at a
	// reseed. A thread asked to stop must not sleep first.
	if (sleep_after && !kthread_should_stop() && (rng_is_initialized() || !entropy))
		schedule_timeout_interruptible((long)random_reseed_interval());
}

// ---- Waiting for readiness ----

struct random_jitter {
	struct timer_list timer;
	u32 last;
	unsigned int samples_per_bit;
	atomic_t samples;
};

static void random_jitter_tick(struct timer_list *t)
{
	struct random_jitter *j = container_of(t, struct random_jitter, timer);
	u32 e = random_cycle_counter();

	random_mix_bytes(&e, sizeof(e));
	// One bit for every samples_per_bit ticks, at the rate measured in random_jitter_collect.
	if (atomic_inc_return(&j->samples) % j->samples_per_bit == 0 && !rng_is_initialized())
		random_credit_bits(1);
}

static void random_jitter_collect(void)
{
	struct random_jitter j;
	unsigned int different = 0;
	u32 prev = random_cycle_counter();

	for (int i = 0; i < 8191; i++) {
		u32 now = random_cycle_counter();

		different += now != prev;
		prev = now;
	}
	// Divides 8192 by different + 1, rounding up: 8191 changes give 1 sample per bit, 99 give 8291
	// / 100 = 82, and none gives 8192.
	j.samples_per_bit = (8192 + different) / (different + 1);
	// Coarser than HZ / 15 samples per credited bit is no source at all.
	if (j.samples_per_bit > HZ / 15)
		return;
	atomic_set(&j.samples, 0);
	timer_setup_on_stack(&j.timer, random_jitter_tick, 0);
	j.last = random_cycle_counter();
	// Plays a timer off against the scheduler. Each pass rearms the timer and yields; the moment
	// schedule returns is mixed in by the next pass, and the callback mixes in its own and earns
	// the credit.
	while (!rng_is_initialized() && !signal_pending(current)) {
		// A negative result means the callback is running right now, so the timer is left alone
		// for this pass.
		if (try_to_del_timer_sync(&j.timer) >= 0) {
			j.timer.expires = jiffies;
			add_timer_on(&j.timer, 0);
		}
		random_mix_bytes(&j.last, sizeof(j.last));
		schedule();
		j.last = random_cycle_counter();
	}
	random_mix_bytes(&j.last, sizeof(j.last));
	// The timer lives in this stack frame, so it and any running callback must be finished before
	// the return.
	timer_delete_sync(&j.timer);
}

int wait_for_random_bytes(void)
{
	while (!rng_is_initialized()) {
		long ret;

		random_jitter_collect();
		ret = wait_event_interruptible_timeout(random_init_wait, rng_is_initialized(), HZ);
		// Positive means ready and negative a signal. Zero means a second went by, and the jitter
		// collector gets another try.
		if (ret)
			return ret > 0 ? 0 : (int)ret;
	}
	return 0;
}

// ---- Start-up ----

void random_add_bootloader_seed(const void *buf, size_t len)
{
	random_mix_bytes(buf, len);
	// A trusted seed counts in full, so 32 bytes earn 256 bits; an untrusted one is still mixed
	// in, without credit.
	if (trust_bootloader && !rng_is_initialized())
		random_credit_bits(len * 8);
}

void random_boot_seed(const char *command_line)
{
	// Stands for 16 words of 32 bits and loses 32 for each word the processor does not supply: 4
	// missing leave 384, and all missing leave 0, which random_credit_bits ignores.
	size_t bits = 512;

	for (size_t i = 0; i < 16;) {
		unsigned long v;
		size_t got = arch_get_random_seed_longs(&v, 16 - i);

		if (!got) {
			bits -= 32;
			i++;
			continue;
		}
		u32 w = (u32)v;
		random_mix_bytes(&w, sizeof(w));
		i++;
	}
	random_mix_bytes(init_utsname(), sizeof(*init_utsname()));
	if (command_line)
		random_mix_bytes(command_line, strlen(command_line));
	// A bootloader seed may have brought readiness already. Credit then has no more effect, and a
	// reseed is what puts the new input to use.
	if (rng_is_initialized())
		random_reseed();
	else if (trust_cpu)
		random_credit_bits(bits);
}

void random_boot_start(void)
{
	u32 e = random_cycle_counter();
	u64 now = ktime_get_real_ns();

	random_mix_bytes(&now, sizeof(now));
	random_mix_bytes(&e, sizeof(e));
	add_device_randomness(nullptr, 0);
	// Catches up when readiness came before random_credit_bits was able to queue the work that
	// enables the key.
	if (random_init_state == RANDOM_INIT_READY && !static_key_enabled(&random_ready_key))
		static_key_enable(&random_ready_key);
	if (rng_is_initialized())
		random_reseed();
	WARN(!e, "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

// ---- User copies ----

// Long copies offer the processor every page and end early on a signal.
static bool random_copy_should_stop(size_t done)
{
	// Both callers advance in 64-byte blocks, so done lands exactly on each page multiple.
	if (done % PAGE_SIZE)
		return false;
	if (signal_pending(current))
		return true;
	__cond_resched();
	return false;
}

static ssize_t random_copy_to_user(struct iov_iter *iter)
{
	u32 state[CHACHA_STATE_WORDS];
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (!iov_iter_count(iter))
		return 0;
	// The output lands on the key words of the same state, so this copy's stream runs from a key
	// that no shared record holds. Up to 32 bytes are served straight from those words; a longer
	// read keeps them as its key and gives out only blocks made from it.
	random_make_chacha_state(state, (u8 *)&state[4], CHACHA_KEY_SIZE);
	if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
		ret = _copy_to_iter(&state[4], CHACHA_KEY_SIZE, iter);
		goto out;
	}
	for (;;) {
		random_chacha_block(state, block);
		copied = _copy_to_iter(block, sizeof(block), iter);
		ret += copied;
		if (!iov_iter_count(iter) || copied != sizeof(block) || random_copy_should_stop(ret))
			break;
	}
	memzero_explicit(block, sizeof(block));
out:
	memzero_explicit(state, sizeof(state));
	// A copy cut short returns its length; -EFAULT is left for one that moved nothing.
	return ret ? (ssize_t)ret : -EFAULT;
}

static ssize_t random_write_user(struct iov_iter *iter)
{
	u8 block[BLAKE2S_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (!iov_iter_count(iter))
		return 0;
	for (;;) {
		copied = _copy_from_iter(block, sizeof(block), iter);
		ret += copied;
		// Mixed in without credit, so a plain write cannot make the generator ready.
		random_mix_bytes(block, copied);
		if (!iov_iter_count(iter) || copied != sizeof(block) || random_copy_should_stop(ret))
			break;
	}
	memzero_explicit(block, sizeof(block));
	return ret ? (ssize_t)ret : -EFAULT;
}

#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002
#define GRND_INSECURE 0x0004

long ksys_getrandom(char __user *ubuf, size_t len, unsigned int flags)
{
	struct iov_iter iter;
	struct iovec iov;
	int ret;

	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	// The flags contradict each other: one accepts output before readiness, the other asks for the
	// random device's behaviour.
	if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
		return -EINVAL;
	if (!rng_is_initialized() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		ret = wait_for_random_bytes();
		if (unlikely(ret))
			return ret;
	}
	ret = import_single_range(ITER_DEST, ubuf, len, &iov, &iter);
	if (unlikely(ret))
		return ret;
	return random_copy_to_user(&iter);
}

long sys_getrandom(struct pt_regs *regs)
{
	return ksys_getrandom((char __user *)regs->gpr[3], (size_t)regs->gpr[4], (unsigned int)regs->gpr[5]);
}

// ---- /dev/random and /dev/urandom ----

static __poll_t random_dev_poll(struct file *file, struct poll_table_struct *wait)
{
	poll_wait(file, &random_init_wait, wait);
	// Reports writable only before readiness, while added entropy can still earn credit.
	return rng_is_initialized() ? (EPOLLIN | EPOLLRDNORM) : (EPOLLOUT | EPOLLWRNORM);
}

static ssize_t random_dev_write(struct kiocb *kiocb, struct iov_iter *iter) { return random_write_user(iter); }

static ssize_t urandom_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	// Gives the jitter collector one try; unlike random_dev_read, the read then goes ahead even if
	// that brought no readiness.
	if (!rng_is_initialized())
		random_jitter_collect();
	if (!rng_is_initialized()) {
		// With ratelimit_disable set each such read is logged. Otherwise budget and rate limit
		// both apply, and random_credit_bits reports the missed count.
		if (!ratelimit_disable && random_urandom_budget <= 0) {
			++random_urandom_warning.missed;
		} else if (ratelimit_disable || __ratelimit(&random_urandom_warning)) {
			--random_urandom_budget;
			pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", current->command_name,
				  iov_iter_count(iter));
		}
	}
	return random_copy_to_user(iter);
}

static ssize_t random_dev_read(struct kiocb *kiocb, struct iov_iter *iter)
{
	int ret;

	// A caller that may not wait is turned away here, because wait_for_random_bytes sleeps.
	if (!rng_is_initialized() &&
	    ((kiocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO)) || (kiocb->ki_filp->f_flags & O_NONBLOCK)))
		return -EAGAIN;
	ret = wait_for_random_bytes();
	if (ret)
		return ret;
	return random_copy_to_user(iter);
}

#define RNDGETENTCNT 0x40045200U
#define RNDADDTOENTCNT 0x80045201U
#define RNDADDENTROPY 0x80085203U
#define RNDZAPENTCNT 0x20005204U
#define RNDCLEARPOOL 0x20005206U
#define RNDRESEEDCRNG 0x20005207U

static long random_dev_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;
	int ent_count;

	switch (cmd) {
	case RNDGETENTCNT:
		ent_count = atomic_read(&random_input_pool.init_bits);
		if (copy_to_user(p, &ent_count, sizeof(ent_count)))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (copy_from_user(&ent_count, p, sizeof(ent_count)))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (!rng_is_initialized())
			random_credit_bits((size_t)ent_count);
		return 0;
	case RNDADDENTROPY: {
		struct iov_iter iter;
		struct iovec iov;
		ssize_t ret;
		int len;

		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// User memory holds the bit count, the byte length and then the data; p steps over the two
		// integers and ends at the data.
		if (copy_from_user(&ent_count, p++, sizeof(ent_count)))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (copy_from_user(&len, p++, sizeof(len)))
			return -EFAULT;
		ret = import_single_range(ITER_SOURCE, p, (size_t)len, &iov, &iter);
		if (unlikely(ret))
			return ret;
		ret = random_write_user(&iter);
		if (unlikely(ret < 0))
			return ret;
		// A copy cut short by a fault or a signal earns no credit, because the claimed bits
		// describe the whole buffer.
		if (unlikely(ret != len))
			return -EFAULT;
		if (!rng_is_initialized())
			random_credit_bits((size_t)ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		// Both commands succeed for a privileged caller without effect: neither the count nor the
		// pool is reset.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return 0;
	case RNDRESEEDCRNG:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// random_reseed would itself mark the generator ready, so it is refused until credit has
		// done that.
		if (!rng_is_initialized())
			return -ENODATA;
		random_reseed();
		return 0;
	default:
		return -EINVAL;
	}
}

static int random_dev_fasync(int fd, struct file *filp, int on)
{
	// Joins the list that gets SIGIO when random_credit_bits crosses the ready mark.
	return fasync_helper(fd, filp, on, &random_fasync_list);
}

// Splicing goes through the read and write iterators.
const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read_iter = random_dev_read,
	.write_iter = random_dev_write,
	.poll = random_dev_poll,
	.unlocked_ioctl = random_dev_ioctl,
	.fasync = random_dev_fasync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read_iter = urandom_read_iter,
	.write_iter = random_dev_write,
	.unlocked_ioctl = random_dev_ioctl,
	.fasync = random_dev_fasync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

// ---- /proc/sys/kernel/random ----

static int random_sysctl_poolsize = RANDOM_POOL_BITS;
static int random_write_wakeup_bits = RANDOM_POOL_BITS;
static int random_min_reseed_secs = 60;

static int random_readonly_sysctl(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	// A write reports success and changes nothing, so a program that sets these values carries on.
	if (write)
		return 0;
	return proc_dointvec(table, 0, buf, lenp, ppos);
}

static int random_uuid_sysctl(const struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	u8 tmp_uuid[16], *uuid;
	char uuid_string[37];
	// Points proc_dostring at the local string instead of the raw bytes in table->data; 37 bytes
	// hold 36 characters and the terminator.
	struct ctl_table fake_table = {.procname = table->procname, .data = uuid_string, .maxlen = 36};
	unsigned long flags;

	if (write)
		return -EPERM;
	uuid = (u8 *)table->data;
	// The uuid entry has no data and gets a new value for each read, while boot_id points at
	// random_boot_id and keeps its value once filled.
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		spin_lock_irqsave(&random_boot_id_lock, flags);
		// A generated UUID has variant bits set in byte 8, so a zero there means none exists yet.
		// The lock keeps two first readers from making different ids.
		if (!uuid[8])
			generate_random_uuid(uuid);
		spin_unlock_irqrestore(&random_boot_id_lock, flags);
	}
	snprintf(uuid_string, sizeof(uuid_string), "%pU", uuid);
	return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

static struct ctl_table random_table[] = {
	{.procname = "poolsize", .data = &random_sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.procname = "entropy_avail", .data = &random_input_pool.init_bits, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = random_readonly_sysctl},
	{.procname = "urandom_min_reseed_secs", .data = &random_min_reseed_secs, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = random_readonly_sysctl},
	{.procname = "boot_id", .data = &random_boot_id, .maxlen = 0, .mode = 0444,
	 .proc_handler = random_uuid_sysctl},
	{.procname = "uuid", .data = nullptr, .maxlen = 0, .mode = 0444, .proc_handler = random_uuid_sysctl},
};

int random_sysctl_register(void)
{
	register_sysctl_init("kernel/random", random_table, "random_table", ARRAY_SIZE(random_table));
	return 0;
}
device_initcall(random_sysctl_register);
