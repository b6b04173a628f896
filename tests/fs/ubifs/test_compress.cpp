// The compressors of data blocks: the table and its set-up in order with
// the undo of a failure, both operations over the built LZO, raw deflate
// and zstd transforms, and the fallbacks to uncompressed storage (short
// blocks, too little saved, a failing transform) over a test transform
// whose output length and errors each test chooses.
#include <string>

#include "ubifs_test.h"
#include "support/ktask.h"

#include <crypto/compress.h>
#include <crypto/manager.h>
#include <crypto/templates.h>
#include <zelvo/unaligned.h>

using namespace ubifstest;

namespace {

using bytes = std::vector<u8>;

// Words picked by a fixed xorshift sequence, so a given size yields the same bytes on each call
// and a smaller size is a prefix of a larger one. Seven short words repeating give a compressor
// plenty of matches to find.
bytes text_block(size_t size)
{
	static const char *words[] = {"erase ", "block ", "node ", "inode ", "journal ", "index ", "\n"};
	bytes out;
	// The seed must not be zero: a xorshift step maps zero to zero, which would pick the first
	// word for ever.
	u32 x = 0x2545f491;
	while (out.size() < size) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		// The size is tested for each character too, so the last word is cut short and the block
		// has exactly the length asked for.
		for (const char *w = words[x % 7]; *w && out.size() < size; w++)
			out.push_back((u8)*w);
	}
	return out;
}

// The counterpart of text_block: one byte from the middle bits (11 to 18) of each xorshift step,
// with no repetition a compressor could use, yet the same bytes on each run.
bytes noise_block(size_t size)
{
	bytes out(size);
	u32 x = 0x9e3779b9;
	for (auto &b : out) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = (u8)(x >> 11);
	}
	return out;
}

// What the test transforms do: their output length, their error, and
// how many of them live; a refused set-up fails the allocation.
struct fake_state {
	// Negative means an output as long as the input; zero or more forces that length whatever the
	// input is.
	int out_len = -1;
	int err = 0;
	// Returned by fake_init as it stands, so a test stores a negative errno here; err does the
	// same for the two operations.
	int refuse = 0;
	int live = 0;
};
// The callbacks get no context of the test's, so their state is global and picked by the template
// argument: 0 is lzo, 1 zstd and 2 deflate, as ubifs_compress_fake registers them.
fake_state fakes[3];
std::vector<std::string> fake_order;

// Serves as both compress and decompress. On entry *dlen is the room in dst, on success the length
// produced; on an error neither dst nor *dlen is touched.
template <int N> int fake_compress(struct crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	if (fakes[N].err)
		return fakes[N].err;
	unsigned int len = fakes[N].out_len < 0 ? slen : (unsigned int)fakes[N].out_len;
	if (len > *dlen)
		return -ENOSPC;
	// The fill comes before the copy so that an output longer than the input has a defined tail.
	// With out_len 100 and 4096 bytes in, the result is simply the first 100 bytes of the input.
	memset(dst, 0xa5, len);
	memcpy(dst, src, std::min(len, slen));
	*dlen = len;
	return 0;
}
template <int N> int fake_init(struct crypto_tfm *tfm)
{
	// Noted before the refusal is looked at, so the order also shows the transform whose set-up
	// failed.
	fake_order.push_back(tfm->alg->name);
	if (fakes[N].refuse)
		return fakes[N].refuse;
	// Counted after the refusal check: if fake_exit were run for a transform that was refused,
	// live would drop to -1 and the tests' comparison with 0 would catch it.
	fakes[N].live++;
	return 0;
}
template <int N> void fake_exit(struct crypto_tfm *) { fakes[N].live--; }

// Each N gives its own set of function pointers, which is what ties an algorithm to its slot in
// fakes. The driver name is derived from the name, as in "lzo-ubifs-test".
template <int N> struct crypto_alg fake_alg(const char *name)
{
	struct crypto_alg alg = {};
	alg.flags = CRYPTO_ALG_TYPE_COMPRESS;
	alg.priority = 100;
	strscpy(alg.name, name, sizeof(alg.name));
	snprintf(alg.driver_name, sizeof(alg.driver_name), "%s-ubifs-test", name);
	alg.ops.compress.compress = fake_compress<N>;
	alg.ops.compress.decompress = fake_compress<N>;
	alg.init = fake_init<N>;
	alg.exit = fake_exit<N>;
	return alg;
}

struct compr_suite : suite {
	// One volume serves all tests of a fixture. GoogleTest runs the suite set-up once for each
	// derived fixture, so the real and the fake tests each build their own and release it at the
	// end.
	static inline std::unique_ptr<ubifs_volume> v;
	static void SetUpTestSuite()
	{
		suite::SetUpTestSuite();
		// The suite set-up runs again for the second fixture, while the manager is to be started
		// once in the process. The flag is set before the start, so a failed start is not tried
		// again.
		static bool started;
		if (!started) {
			started = true;
			ASSERT_EQ(crypto_manager_start(), 0);
		}
		v = nor_volume();
		v->init_info();
	}
	static void TearDownTestSuite() { v.reset(); }
	struct ubifs_info *c = nullptr;
	void SetUp() override
	{
		suite::SetUp();
		c = v->c;
	}

	// Compresses in with the wanted type into 8192 bytes of room.
	static bytes squeeze(struct ubifs_info *c, const bytes &in, int *type)
	{
		bytes out(8192);
		// In and out: the room on entry, the stored length on return. *type works alike, the
		// wanted type going in and the one really used coming out.
		int len = (int)out.size();
		ubifs_compress(c, in.data(), (int)in.size(), out.data(), &len, type);
		// Checked before the resize, which would otherwise grow the vector and hide a length
		// beyond the room.
		EXPECT_LE(len, (int)out.size());
		out.resize((size_t)len);
		return out;
	}
};

// Over the transforms the system builds.
struct ubifs_compress_real : compr_suite {
	void SetUp() override
	{
		compr_suite::SetUp();
		ASSERT_EQ(crypto_lzo_start(), 0);
		ASSERT_EQ(crypto_zstd_start(), 0);
		ASSERT_EQ(crypto_deflate_start(), 0);
		// The three algorithms are started and pending tasks run before ubifs_compressors_init
		// asks for transforms; the log is cleared last, so a test that expects it empty sees its
		// own lines alone.
		ktest_run_tasks();
		ASSERT_EQ(ubifs_compressors_init(), 0);
		log.clear();
	}
	void TearDown() override
	{
		// The reverse of SetUp: the table lets go of its transforms while their algorithms are
		// still registered.
		ubifs_compressors_exit();
		crypto_deflate_stop();
		crypto_zstd_stop();
		crypto_lzo_stop();
		ktest_run_tasks();
	}
};

TEST_F(ubifs_compress_real, TableHoldsFourAvailableTypesAndExitEmptiesIt)
{
	const char *names[] = {"none", "lzo", "zlib", "zstd"};
	for (int t = 0; t < UBIFS_COMPR_TYPES_CNT; t++) {
		ASSERT_NE(ubifs_compressors[t], nullptr) << t;
		EXPECT_EQ(ubifs_compressors[t]->compr_type, t);
		EXPECT_STREQ(ubifs_compressors[t]->name, names[t]);
		EXPECT_STREQ(ubifs_compressor_name(t), names[t]);
		EXPECT_TRUE(ubifs_compr_available(t)) << t;
		// A null cc is right for "none" and wrong for the others, so one comparison covers both
		// directions.
		EXPECT_EQ(ubifs_compressors[t]->cc == nullptr, t == UBIFS_COMPR_NONE) << t;
	}
	EXPECT_STREQ(ubifs_compressors[UBIFS_COMPR_ZLIB]->capi_name, "deflate");
	// The types run from 0 to 3, so 4 is the first number past the table and -1 the last one
	// before it.
	EXPECT_FALSE(ubifs_compr_available(4));
	EXPECT_FALSE(ubifs_compr_available(-1));
	EXPECT_EQ(ubifs_compressors[UBIFS_COMPR_LZO]->decomp_mutex, nullptr) << "LZO reads run unlocked";
	EXPECT_NE(ubifs_compressors[UBIFS_COMPR_ZSTD]->decomp_mutex, nullptr);

	ubifs_compressors_exit();
	for (int t = 0; t < UBIFS_COMPR_TYPES_CNT; t++)
		EXPECT_FALSE(ubifs_compr_available(t)) << t;
	bytes in = text_block(4096), out(4096);
	int len = 4096;
	// The input is plain text and no zlib stream, but the message checked below shows that the
	// refusal comes from the missing transform and not from the data.
	EXPECT_EQ(ubifs_decompress(c, in.data(), 4096, out.data(), &len, UBIFS_COMPR_ZLIB), -EINVAL);
	EXPECT_TRUE(log.contains("UBIFS error (ubi" + std::to_string(c->vi.ubi_num) + ":0 pid ")) << log.joined();
	EXPECT_TRUE(log.contains("zlib compression is not compiled in")) << log.joined();
	// Set up again so that TearDown finds the table as SetUp left it.
	ASSERT_EQ(ubifs_compressors_init(), 0);
}

TEST_F(ubifs_compress_real, EachTransformRoundTripsAWellCompressingBlock)
{
	const bytes in = text_block(4096);
	for (int t : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
		SCOPED_TRACE(ubifs_compressor_name(t));
		int type = t;
		bytes packed = squeeze(c, in, &type);
		EXPECT_EQ(type, t);
		// Staying compressed requires a saving of at least UBIFS_MIN_COMPRESS_DIFF, 64 bytes,
		// hence at most 4032 bytes for this block.
		EXPECT_LE((int)packed.size(), 4096 - UBIFS_MIN_COMPRESS_DIFF);
		bytes back(4096);
		int len = 4096;
		ASSERT_EQ(ubifs_decompress(c, packed.data(), (int)packed.size(), back.data(), &len, type), 0);
		EXPECT_EQ(len, 4096);
		EXPECT_EQ(back, in);
	}
	// The stored formats: a zstd frame starts with its magic, raw deflate has no zlib header.
	int type = UBIFS_COMPR_ZSTD;
	bytes z = squeeze(c, in, &type);
	ASSERT_GE(z.size(), 4u);
	EXPECT_EQ(get_unaligned_le32(z.data()), 0xFD2FB528u);
	type = UBIFS_COMPR_ZLIB;
	bytes d = squeeze(c, in, &type);
	ASSERT_GE(d.size(), 2u);
	// The first two bytes of a zlib header, read as a big-endian number, are a multiple of 31:
	// 0x789C is 30876, or 31 * 996. The input is fixed, so raw deflate data cannot meet this by
	// chance on some runs.
	EXPECT_NE((d[0] << 8 | d[1]) % 31, 0) << "no zlib header";
	EXPECT_TRUE(log.joined().empty()) << log.joined();
}

TEST_F(ubifs_compress_real, ShortAndIncompressibleBlocksAreStoredAsTheyAre)
{
	// The runs of zeros would shrink to a few bytes at either length, so between 127 and 128 it is
	// the minimum length alone that decides. The noise blocks are long enough but save too little.
	struct {
		bytes in;
		int want;
		int got;
	} cases[] = {
		{bytes(127, 0), UBIFS_COMPR_ZLIB, UBIFS_COMPR_NONE},
		{bytes(128, 0), UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZLIB},
		{bytes(127, 0), UBIFS_COMPR_LZO, UBIFS_COMPR_NONE},
		{bytes(128, 0), UBIFS_COMPR_ZSTD, UBIFS_COMPR_ZSTD},
		{noise_block(4096), UBIFS_COMPR_ZSTD, UBIFS_COMPR_NONE},
		{noise_block(4096), UBIFS_COMPR_LZO, UBIFS_COMPR_NONE},
		{text_block(4096), UBIFS_COMPR_NONE, UBIFS_COMPR_NONE},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(std::to_string(k.in.size()) + " bytes for " + ubifs_compressor_name(k.want));
		int type = k.want;
		bytes out = squeeze(c, k.in, &type);
		EXPECT_EQ(type, k.got);
		if (k.got == UBIFS_COMPR_NONE)
			EXPECT_EQ(out, k.in);
		else
			EXPECT_LT(out.size(), k.in.size());
	}
}

TEST_F(ubifs_compress_real, DecompressionRefusesBadTypesAndCorruptData)
{
	const bytes in = text_block(600);
	bytes out(4096);
	// The first number past the table, the largest value a 16-bit field can hold, and a negative
	// one. The room in len must come back unchanged.
	for (int t : {4, 65535, -1}) {
		log.clear();
		int len = 4096;
		EXPECT_EQ(ubifs_decompress(c, in.data(), 600, out.data(), &len, t), -EINVAL) << t;
		EXPECT_TRUE(log.contains("invalid compression type " + std::to_string(t))) << log.joined();
		EXPECT_EQ(len, 4096);
	}

	// A "none" block is itself, to its exact stored length.
	int len = 4096;
	ASSERT_EQ(ubifs_decompress(c, in.data(), 600, out.data(), &len, UBIFS_COMPR_NONE), 0);
	EXPECT_EQ(len, 600);
	EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
	// ... and one longer than the room is refused rather than written past it.
	log.clear();
	len = 599;
	EXPECT_EQ(ubifs_decompress(c, in.data(), 600, out.data(), &len, UBIFS_COMPR_NONE), -EINVAL);
	EXPECT_TRUE(log.contains("cannot decompress 600 bytes, compressor none, error -22")) << log.joined();

	// Text is no valid stream of any compressor: the transform's error comes back, reported.
	for (int t : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
		log.clear();
		len = 4096;
		// The errno differs by transform, so the test asks for a negative value and for the same
		// number in the message.
		int err = ubifs_decompress(c, in.data(), 600, out.data(), &len, t);
		EXPECT_LT(err, 0) << ubifs_compressor_name(t);
		EXPECT_TRUE(log.contains(std::string("cannot decompress 600 bytes, compressor ") +
					 ubifs_compressor_name(t) + ", error " + std::to_string(err)))
			<< log.joined();
	}

	// Room for less than the block: the transform refuses, nothing is claimed.
	int type = UBIFS_COMPR_ZLIB;
	const bytes block = text_block(4096);
	bytes packed = squeeze(c, block, &type);
	ASSERT_EQ(type, UBIFS_COMPR_ZLIB);
	len = 4095;
	EXPECT_LT(ubifs_decompress(c, packed.data(), (int)packed.size(), out.data(), &len, type), 0);
}

// Over test transforms registered under the three algorithm names.
struct ubifs_compress_fake : compr_suite {
	// The slots follow the order of set-up, not the type numbers: zstd is slot 1 but type 3, and
	// deflate is slot 2 but type 2.
	struct crypto_alg algs[3] = {fake_alg<0>("lzo"), fake_alg<1>("zstd"), fake_alg<2>("deflate")};
	void SetUp() override
	{
		compr_suite::SetUp();
		for (auto &f : fakes)
			f = fake_state{};
		fake_order.clear();
		for (auto &a : algs)
			ASSERT_EQ(crypto_register_alg(&a), 0) << a.name;
		ktest_run_tasks();
		log.clear();
	}
	void TearDown() override
	{
		// Runs before the live counts are compared and the algorithms unregistered. After a test
		// whose last set-up failed, the table is already empty here, and freeing a transform twice
		// would show as -1.
		ubifs_compressors_exit();
		for (auto &f : fakes)
			EXPECT_EQ(f.live, 0) << "every transform is freed";
		for (auto &a : algs)
			crypto_unregister_alg(&a);
		ktest_run_tasks();
	}
};

TEST_F(ubifs_compress_fake, SetUpRunsInOrderAndFreesWhatItMadeOnFailure)
{
	ASSERT_EQ(ubifs_compressors_init(), 0);
	EXPECT_EQ(fake_order, (std::vector<std::string>{"lzo", "zstd", "deflate"}));
	EXPECT_EQ(fakes[0].live + fakes[1].live + fakes[2].live, 3);
	ubifs_compressors_exit();
	EXPECT_EQ(fakes[0].live + fakes[1].live + fakes[2].live, 0) << "exit frees all three";

	// The message carries the UBIFS name and the order the crypto name, so the last row pairs
	// "zlib" with "deflate".
	struct {
		int refused;
		const char *name;
		std::vector<std::string> tried;
	} cases[] = {
		{0, "lzo", {"lzo"}},
		{1, "zstd", {"lzo", "zstd"}},
		{2, "zlib", {"lzo", "zstd", "deflate"}},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		for (auto &f : fakes)
			f = fake_state{};
		fakes[k.refused].refuse = -ENOMEM;
		fake_order.clear();
		log.clear();
		EXPECT_EQ(ubifs_compressors_init(), -ENOMEM);
		EXPECT_EQ(fake_order, k.tried);
		EXPECT_TRUE(log.contains("UBIFS error (pid " + std::to_string(current->pid) +
					 "): cannot initialize compressor " + k.name + ", error -12"))
			<< log.joined();
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(fakes[i].live, 0) << "transform " << i << " undone";
		for (int t = 0; t < UBIFS_COMPR_TYPES_CNT; t++)
			EXPECT_FALSE(ubifs_compr_available(t)) << t;
	}
}

TEST_F(ubifs_compress_fake, CompressionIsKeptOnlyWhenItSavesSixtyFourBytes)
{
	ASSERT_EQ(ubifs_compressors_init(), 0);
	const bytes in = text_block(4096);
	// Of 4096 bytes, 4033 stored saves 63 and is dropped, while 4032 saves 64 and is kept: the
	// limit itself counts as enough.
	struct {
		int stored;
		int got;
	} cases[] = {
		{4040, UBIFS_COMPR_NONE},
		{4033, UBIFS_COMPR_NONE},
		{4032, UBIFS_COMPR_ZLIB},
		{100, UBIFS_COMPR_ZLIB},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.stored);
		fakes[2].out_len = k.stored;
		int type = UBIFS_COMPR_ZLIB;
		bytes out = squeeze(c, in, &type);
		EXPECT_EQ(type, k.got);
		if (k.got == UBIFS_COMPR_NONE)
			EXPECT_EQ(out, in);
		else
			EXPECT_EQ((int)out.size(), k.stored);
	}
	EXPECT_TRUE(log.joined().empty()) << log.joined();
}

TEST_F(ubifs_compress_fake, AFailingTransformLeavesTheBlockUncompressed)
{
	ASSERT_EQ(ubifs_compressors_init(), 0);
	const bytes in = text_block(4096);
	// Set after ubifs_compressors_init, so the set-up succeeds and the operation is what fails. It
	// stays set for the decompression below, as both operations run the same function.
	fakes[1].err = -EIO;
	int type = UBIFS_COMPR_ZSTD;
	bytes out = squeeze(c, in, &type);
	EXPECT_EQ(type, UBIFS_COMPR_NONE);
	EXPECT_EQ(out, in);
	EXPECT_TRUE(log.contains("UBIFS warning (ubi" + std::to_string(c->vi.ubi_num) + ":0 pid ")) << log.joined();
	EXPECT_TRUE(log.contains("cannot compress 4096 bytes, compressor zstd, error -5, leave data uncompressed"))
		<< log.joined();

	// A decompressing transform's failure is the caller's error.
	log.clear();
	int len = 4096;
	bytes back(4096);
	EXPECT_EQ(ubifs_decompress(c, in.data(), 1000, back.data(), &len, UBIFS_COMPR_ZSTD), -EIO);
	EXPECT_TRUE(log.contains("cannot decompress 1000 bytes, compressor zstd, error -5")) << log.joined();
}

} // namespace
