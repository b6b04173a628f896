// The random generator: ChaCha20 key erasure against the published block,
// the output's block use, readiness by crediting, reseed generations, the
// getrandom flags and the uninitialised-read warnings with their budget.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/random.h>
#include <zelvo/random_state.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <crypto/chacha.h>
#include <arch/uaccess.h>
#include "support/krandom.h"

#include <string>
#include <vector>

namespace {

// Two lower-case digits a byte, high nibble first, so byte arrays compare and print as text: 32
// bytes give 64 characters, and a mismatch shows both values in full.
std::string hex(const u8 *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

// One ChaCha20 block of key at the given 64-bit counter, nonce zero.
void chacha_ref(const u8 key[32], u32 counter, u8 out[64])
{
	// Words 0 to 3 are the ChaCha constants "expand 32-byte k". The key fills words 4 to 11, the
	// counter goes in word 12, and words 13 to 15 stay zero: the counter's upper half and the
	// nonce.
	u32 st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
	memcpy(&st[4], key, 32);
	st[12] = counter;
	chacha_block_generic(st, out, 20);
}

// Counts the texts that contain the needle, not its occurrences: a text holding it twice still
// adds one.
int count(const std::vector<std::string> &texts, const std::string &needle)
{
	int n = 0;
	for (const auto &t : texts)
		n += t.find(needle) != std::string::npos;
	return n;
}

// Each test starts with a generator that is not ready and seeds it itself where it needs
// readiness. TearDown seeds again, so whatever runs next finds a ready generator.
struct random_gen : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		host_user_reset();
		random_test_unready();
	}
	void TearDown() override { random_seed(1); }
};

} // namespace

TEST_F(random_gen, key_erasure_of_an_all_zero_key_gives_the_zero_block)
{
	u8 key[32] = {}, out[32];
	u32 state[16];
	// The key is both input and result: bytes 0 to 31 of block 0 overwrite it and the following
	// bytes go to out, so the key that made the output no longer exists afterwards.
	random_key_erasure(key, state, out, sizeof(out));
	EXPECT_EQ(hex(key, 32), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7");
	EXPECT_EQ(hex(out, 32), "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
	EXPECT_EQ(state[12], 1u) << "the handed-back state continues at block 1";
}

TEST_F(random_gen, output_of_32_bytes_takes_one_block_and_33_a_second)
{
	// The pattern gives 32 different bytes (1, 8, 15 up to 218), so swapped or shifted key bytes
	// would change the result.
	u8 base[32];
	for (int i = 0; i < 32; i++)
		base[i] = (u8)(i * 7 + 1);
	for (size_t len : {32u, 33u}) {
		// Set anew on each pass, because generating moves both keys on and the second length would
		// otherwise start from another base key.
		random_test_set_key(base);
		// The processor key comes from the base key's first block; output from the processor key's.
		u8 b0[64], c0[64], c1[64];
		// Two erasures in a row. The first half of b0 is the next base key and its second half the
		// processor key. The first half of c0 then replaces that processor key, and its second
		// half is the first 32 bytes of output. Only byte 33 needs c1, at counter 1.
		chacha_ref(base, 0, b0);
		chacha_ref(b0 + 32, 0, c0);
		chacha_ref(b0 + 32, 1, c1);
		u8 got[33] = {};
		random_generate_bytes(got, len);
		EXPECT_EQ(hex(got, 32), hex(c0 + 32, 32)) << len;
		EXPECT_EQ(hex(random_base_key.key, 32), hex(b0, 32)) << "the base key moved on";
		EXPECT_EQ(hex(random_cpu_key.key, 32), hex(c0, 32)) << "the processor key moved on";
		if (len == 33)
			EXPECT_EQ(got[32], c1[0]) << "byte 33 is the first of the next block";
	}
}

TEST_F(random_gen, crediting_reaches_ready_once_with_one_message)
{
	// The second case runs 128 (early), 255 (still early), 256 (ready), then adds 300 more, which
	// must neither print the message again nor raise the count.
	struct {
		std::vector<size_t> credits;
		u32 early_state; // after the first credit
	} cases[] = {
		{{1000}, RANDOM_INIT_READY},	 // straight to ready: the early step is skipped
		{{128, 127, 1, 300}, RANDOM_INIT_EARLY}, // early at 128, ready at 256
	};
	for (const auto &c : cases) {
		// Back to zero credit before the capture opens, so each case counts only its own messages.
		random_test_unready();
		KlogCapture log;
		for (size_t i = 0; i < c.credits.size(); i++) {
			random_credit_bits(c.credits[i]);
			if (i == 0)
				EXPECT_EQ(random_init_state, c.early_state) << c.credits[0];
		}
		// The sums are 1000 and 556, yet both end at 256.
		EXPECT_EQ(atomic_read(&random_input_pool.init_bits), 256) << "saturates";
		EXPECT_TRUE(rng_is_initialized());
		EXPECT_EQ(count(log.texts(), "random: crng init done"), 1) << log.joined();
	}
}

TEST_F(random_gen, generations_skip_the_never_derived_mark)
{
	random_seed(5);
	// One below the highest value: a plain increment would give 0xFFFFFFFF, the reserved mark, so
	// the reseed has to land on 0.
	random_base_key.generation = 0xFFFFFFFEU;
	random_reseed();
	EXPECT_EQ(random_base_key.generation, 0u);
	// This draw may leave unused values in the batch. After the next reseed they belong to an old
	// generation and must not be handed out.
	u32 a = get_random_u32();
	random_reseed();
	EXPECT_EQ(random_base_key.generation, 1u);
	EXPECT_NE(get_random_u32(), a) << "the batch was dropped and refilled";
}

TEST_F(random_gen, a_seed_makes_the_sequence_reproducible)
{
	random_seed(42);
	u32 a[4] = {get_random_u32(), get_random_u32(), get_random_u32(), get_random_u32()};
	// Seeding again must also discard values still buffered from the first run, or the replay
	// would go on with the fifth draw instead of the first.
	random_seed(42);
	for (u32 v : a)
		EXPECT_EQ(get_random_u32(), v);
	random_seed(43);
	EXPECT_NE(get_random_u32(), a[0]);
}

TEST_F(random_gen, bytes_fill_the_whole_buffer)
{
	random_seed(11);
	unsigned char buf[37];
	for (auto &b : buf)
		b = 0;
	// The last byte is the one a short fill would miss; at 37 bytes it lies past the 32 that the
	// first block supplies. A random byte may rightly be zero, so one nonzero value in four rounds
	// is enough.
	int nonzero = 0;
	for (int round = 0; round < 4; round++) {
		get_random_bytes(buf, sizeof(buf));
		nonzero += buf[sizeof(buf) - 1] != 0;
	}
	EXPECT_GT(nonzero, 0);
	EXPECT_TRUE(rng_is_initialized());
}

TEST_F(random_gen, below_a_ceiling)
{
	// With 6000 draws over 6 values about 1000 fall on each, so 800 leaves wide room for chance.
	random_seed(7);
	int counts[6] = {};
	for (int i = 0; i < 6000; i++) {
		u32 v = __get_random_u32_below(6);
		ASSERT_LT(v, 6u);
		counts[v]++;
	}
	for (int c : counts)
		EXPECT_GT(c, 800) << "roughly uniform";
	EXPECT_EQ(__get_random_u32_below(1), 0u);
	random_seed(7);
	u32 r = get_random_u32();
	random_seed(7);
	EXPECT_EQ(__get_random_u32_below(0), r) << "ceiling 0 returns the draw";
}

TEST_F(random_gen, kernel_output_before_readiness_is_never_refused)
{
	// Both buffers start out equal, so a difference can only come from the output, and it shows
	// the key moving on between calls even without any credit.
	u8 a[40] = {}, b[40] = {};
	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	EXPECT_FALSE(rng_is_initialized());
	EXPECT_NE(hex(a, 40), hex(b, 40));
	EXPECT_EQ(random_init_state, (u32)RANDOM_INIT_EMPTY) << "output alone does not make it early";
}

TEST_F(random_gen, getrandom_flags)
{
	char __user *buf = (char __user *)HOST_USER_START;
	// Bad flags are refused before readiness is considered: neither of these two calls sets the
	// non-blocking bit, yet they return at once on a generator that is not ready.
	EXPECT_EQ(ksys_getrandom(buf, 16, 0x8), -EINVAL);
	EXPECT_EQ(ksys_getrandom(buf, 16, 0x6), -EINVAL) << "insecure and random together";
	EXPECT_EQ(ksys_getrandom(buf, 16, 0x1), -EAGAIN) << "not ready, non-blocking";
	EXPECT_EQ(ksys_getrandom(buf, 100, 0x5), 100) << "insecure: data without waiting";
	// The insecure flag takes readiness out of the way, so the only thing left to fail is the copy
	// to the absent page.
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(ksys_getrandom(buf, 100, 0x4), -EFAULT);
	host_user_reset();
	// The calls with flags 0 would wait on a generator that is not ready. The 5000 bytes also
	// reach past one 4096-byte page.
	random_seed(3);
	EXPECT_EQ(ksys_getrandom(buf, 0, 0), 0);
	EXPECT_EQ(ksys_getrandom(buf, 5000, 0), 5000);
	EXPECT_EQ(ksys_getrandom(buf, 16, 0x8), -EINVAL) << "unknown flags at any time";
}

TEST_F(random_gen, uninitialised_urandom_warnings_spend_a_budget_then_count)
{
	char out[8];
	// A read uses up its iterator, so each call builds a new one over the same 8 bytes.
	auto read = [&]() {
		struct kvec v = {out, sizeof(out)};
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(out));
		struct file f = {};
		struct kiocb k = {};
		k.ki_filp = &f;
		return urandom_fops.read_iter(&k, &it);
	};
	KlogCapture log;
	// With the rate limit off, only the budget decides what is printed; otherwise the burst of 3
	// would hold back most of the ten warnings.
	ratelimit_disable = 1;
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(read(), 8);
	ratelimit_disable = 0;
	EXPECT_EQ(count(log.texts(), "uninitialized urandom read (8 bytes read)"), 10) << log.joined();
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(read(), 8);
	EXPECT_EQ(count(log.texts(), "uninitialized urandom read"), 10) << "the budget is spent";
	EXPECT_EQ(random_urandom_warning.missed, 4);
	// 256 bits make the generator ready in one step, and that change reports the reads counted as
	// missed.
	random_credit_bits(256);
	EXPECT_TRUE(log.contains("random: 4 urandom warning(s) missed due to ratelimiting")) << log.joined();
}

TEST_F(random_gen, the_rate_limit_refuses_beyond_its_burst)
{
	char out[4];
	struct kvec v = {out, sizeof(out)};
	KlogCapture log;
	// The limit stays on here: of five quick reads three warn and two are counted as missed, while
	// all five still return their 4 bytes.
	for (int i = 0; i < 5; i++) {
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(out));
		struct file f = {};
		struct kiocb k = {};
		k.ki_filp = &f;
		ASSERT_EQ(urandom_fops.read_iter(&k, &it), 4);
	}
	EXPECT_EQ(count(log.texts(), "uninitialized urandom read"), 3) << "a burst of 3 a second";
	EXPECT_EQ(random_urandom_warning.missed, 2);
}

TEST_F(random_gen, dev_random_does_not_wait_when_asked_not_to)
{
	char out[4];
	struct kvec v = {out, sizeof(out)};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, &v, 1, sizeof(out));
	struct file f = {};
	// Without this flag the read would wait, and nothing in this test credits the pool meanwhile.
	f.f_flags = O_NONBLOCK;
	struct kiocb k = {};
	k.ki_filp = &f;
	EXPECT_EQ(random_fops.read_iter(&k, &it), -EAGAIN);
	random_seed(9);
	// The same iterator serves again, since the refused read took nothing from it and all 4 bytes
	// are still to be filled.
	EXPECT_EQ(random_fops.read_iter(&k, &it), 4);
	iov_iter_kvec(&it, ITER_DEST, &v, 1, 0);
	EXPECT_EQ(random_fops.read_iter(&k, &it), 0) << "nothing asked, nothing given";
}

TEST_F(random_gen, a_bootloader_seed_credits_only_when_trusted)
{
	// Credit follows the length, not the content: the 61 zero bytes count as much as the others.
	static const u8 seed[64] = {1, 2, 3};
	trust_bootloader = false;
	random_add_bootloader_seed(seed, sizeof(seed));
	EXPECT_EQ(atomic_read(&random_input_pool.init_bits), 0);
	trust_bootloader = true;
	random_add_bootloader_seed(seed, sizeof(seed));
	EXPECT_TRUE(rng_is_initialized()) << "64 bytes are 512 bits";
}
