// The software Hamming engine: the word-wise code against a bit-serial
// form of the parity definitions over random steps, the fixed vectors,
// correction of every single data and code bit, detection of double flips,
// and the engine's configuration and page requests on a 2048+64 device.
#include <cstring>
#include <random>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "hamming_ref.h"
#include "nand_test.h"

#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

using code3 = std::vector<u8>;

// Returns the three code bytes as a vector, so that tests can compare whole codes with == and
// gtest can print both sides when they differ.
code3 calc(const std::vector<u8> &buf, bool sm_order)
{
	u8 code[3];
	EXPECT_EQ(ecc_sw_hamming_calculate(buf.data(), (unsigned int)buf.size(), code, sm_order), 0);
	return {code[0], code[1], code[2]};
}

// A step of n bytes, zero but for one set bit.
std::vector<u8> one_bit(unsigned int n, unsigned int byte, unsigned int bit)
{
	std::vector<u8> buf(n, 0);
	buf[byte] = (u8)(1u << bit);
	return buf;
}

struct sw_hamming : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(sw_hamming, the_code_matches_the_bit_serial_definition)
{
	std::mt19937 rng(335);
	for (unsigned int n : {256u, 512u})
		for (int round = 0; round < 100; round++) {
			// Rounds 0, 4, ... 96 are the nearly erased ones, 25 of the 100 for each size. There
			// the OR turns a byte into 0xff about seven times in eight and otherwise leaves its
			// random value, so a few bytes still carry data.
			std::vector<u8> buf(n);
			for (auto &b : buf)
				b = (u8)rng();
			// Some steps nearly erased, as most pages are.
			if (round % 4 == 0)
				for (auto &b : buf)
					b |= (u8)(rng() % 8 ? 0xff : 0);
			for (bool sm : {false, true}) {
				u8 ref[3];
				hamming_ref_calculate(buf.data(), n, ref, sm);
				ASSERT_EQ(calc(buf, sm), code3(ref, ref + 3)) << n << " round " << round << " sm " << sm;
			}
		}
	// An unaligned step reads the same.
	std::vector<u8> raw(513);
	for (auto &b : raw)
		b = (u8)rng();
	u8 code[3], ref[3];
	// The buffer has 513 bytes so that a full 512-byte step fits behind the first one, at an odd
	// address. An engine that loads whole words must give the same three bytes there as the
	// reference, which works on the same pointer.
	ecc_sw_hamming_calculate(raw.data() + 1, 512, code, false);
	hamming_ref_calculate(raw.data() + 1, 512, ref, false);
	EXPECT_EQ(memcmp(code, ref, 3), 0);
}

TEST_F(sw_hamming, fixed_vectors)
{
	for (unsigned int n : {256u, 512u})
		for (bool sm : {false, true}) {
			// Each parity covers an even number of bits, for instance 128 whole bytes for a line
			// parity of a 256-byte step. All ones therefore give the same parities as all zeros,
			// namely 0, and the code holds them inverted, as 0xff.
			EXPECT_EQ(calc(std::vector<u8>(n, 0xff), sm), (code3{0xff, 0xff, 0xff})) << n;
			EXPECT_EQ(calc(std::vector<u8>(n, 0x00), sm), (code3{0xff, 0xff, 0xff})) << n;
		}
	// A single set bit flips one parity of each pair. At byte 0, bit 0 it is the lower one each
	// time, so the inverted pairs read 10 and a byte of four pairs is 0xaa. The third byte has
	// three column pairs and, for 256 bytes, two unused bits left at 1: 101010 11 is 0xab.
	EXPECT_EQ(calc(one_bit(256, 0, 0), false), (code3{0xaa, 0xaa, 0xab}));
	EXPECT_EQ(calc(one_bit(256, 0, 0), true), (code3{0xaa, 0xaa, 0xab}));
	// Byte 1 has address bit 0 set, so the lowest line pair turns from 10 to 01 and 0xaa becomes
	// 0xa9. The order flag decides whether that pair sits in the first or the second code byte;
	// the third is the same in both orders.
	EXPECT_EQ(calc(one_bit(256, 1, 0), true), (code3{0xa9, 0xaa, 0xab}));
	EXPECT_EQ(calc(one_bit(256, 1, 0), false), (code3{0xaa, 0xa9, 0xab}));
	// In a 512-byte step the two low bits of the third byte hold the pair for address bit 8. Byte
	// 256 has that bit set, so they read 01 and the byte is 101010 01, or 0xa9.
	EXPECT_EQ(calc(one_bit(512, 256, 0), false)[2], 0xa9);
	// A step size other than 256 is the 512-byte form.
	u8 code[3];
	std::vector<u8> buf = one_bit(512, 256, 0);
	// The buffer is only 512 bytes long although the call says 1000, so the calculation must not
	// read beyond 512 bytes for an odd size.
	ecc_sw_hamming_calculate(buf.data(), 1000, code, false);
	EXPECT_EQ(code[2], 0xa9);
}

TEST_F(sw_hamming, every_single_data_bit_flip_is_corrected)
{
	std::mt19937 rng(15);
	for (unsigned int n : {256u, 512u})
		for (bool sm : {false, true}) {
			std::vector<u8> good(n);
			for (auto &b : good)
				b = (u8)rng();
			code3 stored = calc(good, sm);
			// Walks through all 2048 or 4096 data bits: bit / 8 is the byte and bit % 8 the
			// position in it, so bit 2047 is bit 7 of byte 255. Each turn starts from a new copy,
			// because the correction changes the buffer in place.
			for (unsigned int bit = 0; bit < n * 8; bit++) {
				std::vector<u8> bad = good;
				bad[bit / 8] ^= (u8)(1u << (bit % 8));
				code3 now = calc(bad, sm);
				// The stored code comes first and the freshly calculated one second. The result is
				// the number of bits put right, and the comparison below shows that it was the
				// flipped bit and no other.
				ASSERT_EQ(ecc_sw_hamming_correct(bad.data(), stored.data(), now.data(), n, sm), 1)
					<< n << " bit " << bit;
				ASSERT_EQ(bad, good) << n << " bit " << bit;
			}
			// Agreeing codes: nothing to do.
			std::vector<u8> same = good;
			EXPECT_EQ(ecc_sw_hamming_correct(same.data(), stored.data(), stored.data(), n, sm), 0);
		}
}

TEST_F(sw_hamming, a_flip_in_the_stored_code_leaves_the_data_alone)
{
	for (unsigned int n : {256u, 512u}) {
		std::vector<u8> good(n, 0x5a);
		// A uniform buffer would have even parities throughout and the code 0xff, 0xff, 0xff. One
		// byte with an odd number of set bits gives a mixed code, so that flips in both directions
		// are tried.
		good[n - 3] = 0x01;
		code3 code = calc(good, false);
		// A data flip changes one bit of each pair, 11 bits for 256 bytes and 12 for 512. When
		// just one bit differs, the flip is in the code itself: the call still reports 1 but must
		// not touch the data. The 24 turns include the two bits a 256-byte step leaves unused.
		for (unsigned int bit = 0; bit < 24; bit++) {
			code3 stored = code;
			stored[bit / 8] ^= (u8)(1u << (bit % 8));
			std::vector<u8> data = good;
			ASSERT_EQ(ecc_sw_hamming_correct(data.data(), stored.data(), code.data(), n, false), 1) << bit;
			ASSERT_EQ(data, good) << bit;
		}
	}
}

TEST_F(sw_hamming, two_flips_are_uncorrectable)
{
	std::mt19937 rng(2);
	for (unsigned int n : {256u, 512u}) {
		std::vector<u8> good(n);
		for (auto &b : good)
			b = (u8)rng();
		code3 stored = calc(good, true);
		for (int round = 0; round < 300; round++) {
			// Two flips change both bits of a pair where their addresses differ and neither where
			// they agree. No pair then shows the single change of a data flip, and at least two
			// bits differ, so the case cannot pass for a code flip either. Equal positions are
			// skipped because the flips would cancel out and leave good data.
			unsigned int a = rng() % (n * 8), b = rng() % (n * 8);
			if (a == b)
				continue;
			std::vector<u8> bad = good;
			bad[a / 8] ^= (u8)(1u << (a % 8));
			bad[b / 8] ^= (u8)(1u << (b % 8));
			const std::vector<u8> before = bad;
			code3 now = calc(bad, true);
			KlogCapture log;
			ASSERT_EQ(ecc_sw_hamming_correct(bad.data(), stored.data(), now.data(), n, true), -EBADMSG)
				<< a << "," << b;
			ASSERT_EQ(bad, before);
			ASSERT_TRUE(log.contains("ecc_sw_hamming_correct: uncorrectable ECC error")) << log.joined();
		}
		// Two flips in the stored code alone.
		code3 twice = stored;
		// Both bits of one pair change, which is the same pattern that two data flips leave
		// behind.
		twice[0] ^= 0x03;
		std::vector<u8> data = good;
		EXPECT_EQ(ecc_sw_hamming_correct(data.data(), twice.data(), stored.data(), n, true), -EBADMSG);
	}
	// A step size that is neither form never corrects a data bit.
	std::vector<u8> buf = one_bit(1024, 0, 0);
	std::vector<u8> zero(1024, 0);
	// The calculation falls back to the 512-byte form and so does see the bit in byte 0: the codes
	// are 0xff and 0xaa throughout, just as for a correctable flip. It is the size of 1024 handed
	// to the correction that makes it refuse.
	code3 a = calc(zero, false), b = calc(buf, false);
	EXPECT_EQ(ecc_sw_hamming_correct(buf.data(), a.data(), b.data(), 1024, false), -EBADMSG);
}

struct hamming_nand {
	// Owned here and set up only as far as choosing the engine. Tests call nand_ecc_init_ctx
	// themselves, so they can set a layout first or look at a failure; conf() may be used only
	// after that call has succeeded. The destructor cleans up the context before the device, also
	// when the init failed.
	struct nand_device nand = {};
	hamming_nand(u32 pagesize, u32 oobsize, u32 user_step = 0)
	{
		nand.memorg = nandtest::memorg(pagesize, oobsize, 16);
		EXPECT_EQ(nanddev_init(&nand, &nandtest::plain_ops, nullptr), 0);
		nand.ecc.user_conf.step_size = user_step;
		nand.ecc.engine = nand_ecc_sw_hamming_get_engine();
	}
	~hamming_nand()
	{
		nand_ecc_cleanup_ctx(&nand);
		nanddev_cleanup(&nand);
	}
	struct nand_ecc_sw_hamming_conf *conf() { return (struct nand_ecc_sw_hamming_conf *)nand.ecc.ctx.priv; }
};

TEST_F(sw_hamming, the_engine_configures_steps_and_layout)
{
	// Of the wishes tried, only 512 changes the step; 1024 falls back to 256 just as 0 does. The
	// step count is the page size over the step, and each step costs 3 code bytes: 2048 / 256 is 8
	// steps and 24 bytes.
	struct {
		u32 pagesize, oobsize, user_step;
		int result;
		u32 step, nsteps;
	} cases[] = {
		{2048, 64, 1024, 0, 256, 8},
		{2048, 64, 512, 0, 512, 4},
		{2048, 64, 0, 0, 256, 8},
		{512, 16, 0, 0, 256, 2},
		{256, 8, 0, 0, 256, 1},
		{4096, 128, 0, 0, 256, 16},
		{2048, 32, 0, -ENOTSUPP, 0, 0},		// no layout for the spare size
		{2048, 8, 512, -ENOTSUPP, 0, 0},	// 12 code bytes in an 8-byte spare area
		{4096, 16, 0, -ENOTSUPP, 0, 0},
	};
	for (const auto &c : cases) {
		hamming_nand h(c.pagesize, c.oobsize, c.user_step);
		ASSERT_EQ(nand_ecc_init_ctx(&h.nand), c.result) << c.pagesize << "/" << c.oobsize;
		if (c.result) {
			EXPECT_EQ(h.nand.ecc.ctx.priv, nullptr) << "nothing allocated";
			continue;
		}
		EXPECT_EQ(h.nand.ecc.ctx.conf.engine_type, NAND_ECC_ENGINE_TYPE_SOFT);
		EXPECT_EQ(h.nand.ecc.ctx.conf.algo, NAND_ECC_ALGO_HAMMING);
		EXPECT_EQ(h.nand.ecc.ctx.conf.strength, 1u);
		EXPECT_EQ(h.nand.ecc.ctx.conf.step_size, c.step);
		EXPECT_EQ(h.nand.ecc.ctx.nsteps, c.nsteps);
		EXPECT_EQ(h.nand.ecc.ctx.total, 3 * c.nsteps);
		EXPECT_EQ(h.conf()->code_size, 3u);
		EXPECT_EQ(h.conf()->sm_order, 0u);
	}

	// 2048+64: 24 code bytes at 40-63 of the spare area.
	hamming_nand h(2048, 64, 1024);
	ASSERT_EQ(nand_ecc_init_ctx(&h.nand), 0);
	EXPECT_EQ(h.nand.mtd.ooblayout, nand_get_large_page_hamming_ooblayout());
	struct mtd_oob_region r;
	ASSERT_EQ(mtd_ooblayout_ecc(&h.nand.mtd, 0, &r), 0);
	EXPECT_EQ(r.offset, 40u);
	EXPECT_EQ(r.length, 24u);
	EXPECT_EQ(mtd_ooblayout_count_eccbytes(&h.nand.mtd), 24);
	// A layout given beforehand is kept.
	hamming_nand kept(2048, 64);
	kept.nand.mtd.ooblayout = nand_get_large_page_ooblayout();
	ASSERT_EQ(nand_ecc_init_ctx(&kept.nand), 0);
	EXPECT_EQ(kept.nand.mtd.ooblayout, nand_get_large_page_ooblayout());
	hamming_nand small(512, 16);
	ASSERT_EQ(nand_ecc_init_ctx(&small.nand), 0);
	EXPECT_EQ(small.nand.mtd.ooblayout, nand_get_small_page_ooblayout());
}

TEST_F(sw_hamming, page_requests_carry_codes_and_corrections)
{
	hamming_nand h(2048, 64);
	ASSERT_EQ(nand_ecc_init_ctx(&h.nand), 0);
	// The init leaves the order at 0, as checked in the test above. Setting it afterwards takes
	// effect on the next request, and the reference codes below have to be calculated with the
	// same order.
	h.conf()->sm_order = 1;
	struct nand_device *nand = &h.nand;

	// A partial write: the engine sees the whole page and puts 24 code bytes at 40-63.
	std::vector<u8> data(300);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)(i * 7 + 1);
	// Bytes 600 to 899 touch only steps 2 and 3, and the caller brings no spare buffer at all. The
	// engine still has to deliver codes for all eight steps.
	struct nand_page_io_req wr = {.type = NAND_PAGE_WRITE, .pos = {}, .dataoffs = 600, .datalen = 300,
				      .databuf = data.data(), .ooboffs = 0, .ooblen = 0, .oobbuf = nullptr,
				      .mode = MTD_OOB_MODE_AUTO};
	const struct nand_page_io_req orig = wr;
	ASSERT_EQ(nand_ecc_prepare_io_req(nand, &wr), 0);
	ASSERT_EQ(wr.datalen, 2048u);
	// The widened request points at the engine's page and spare bytes, so both are copied out
	// before the finish call restores the caller's own pointers and lengths.
	std::vector<u8> page(wr.databuf, wr.databuf + 2048), oob(wr.oobbuf, wr.oobbuf + 64);
	for (unsigned int s = 0; s < 8; s++) {
		u8 ref[3];
		hamming_ref_calculate(page.data() + 256 * s, 256, ref, true);
		ASSERT_EQ(memcmp(oob.data() + 40 + 3 * s, ref, 3), 0) << "step " << s;
	}
	for (unsigned int i = 0; i < 40; i++)
		ASSERT_EQ(oob[i], 0xff) << i;
	ASSERT_EQ(nand_ecc_finish_io_req(nand, &wr), 0);
	EXPECT_EQ(memcmp(&wr, &orig, sizeof(wr)), 0);

	// Reading it back: one flip in step 2, none elsewhere.
	auto read = [&](std::vector<u8> &stored, std::vector<u8> &spare) {
		// The memcpy plays the chip between prepare and finish. Finish then corrects in the
		// caller's buffer, using the codes in spare, and the result is copied back over stored. A
		// test must therefore set flash from page again before it plants the next flips.
		std::vector<u8> out(2048, 0);
		struct nand_page_io_req rd = {.type = NAND_PAGE_READ, .pos = {}, .dataoffs = 0, .datalen = 2048,
					      .databuf = out.data(), .ooboffs = 0, .ooblen = 64, .oobbuf = spare.data(),
					      .mode = MTD_OOB_MODE_AUTO};
		EXPECT_EQ(nand_ecc_prepare_io_req(nand, &rd), 0);
		memcpy(rd.databuf, stored.data(), 2048);	// what the chip delivers
		int ret = nand_ecc_finish_io_req(nand, &rd);
		stored = out;
		return ret;
	};
	std::vector<u8> flash = page;
	flash[2 * 256 + 17] ^= 0x10;
	EXPECT_EQ(read(flash, oob), 1);
	EXPECT_EQ(flash, page);
	EXPECT_EQ(nand->mtd.ecc_stats.corrected, 1u);
	EXPECT_EQ(nand->mtd.ecc_stats.failed, 0u);

	// Step 5 uncorrectable, step 6 corrected: counted, and the others' maximum is the answer.
	KlogCapture log;
	flash = page;
	flash[5 * 256 + 3] ^= 0x03;
	flash[6 * 256 + 200] ^= 0x20;
	// The return value is the highest number of flips corrected in one step, here 1 from step 6.
	// Step 5 shows up only in the failed counter. The corrected counter adds up over requests,
	// hence 2 after the earlier read.
	EXPECT_EQ(read(flash, oob), 1);
	EXPECT_EQ(nand->mtd.ecc_stats.failed, 1u);
	EXPECT_EQ(nand->mtd.ecc_stats.corrected, 2u);
	EXPECT_EQ(flash[6 * 256 + 200], page[6 * 256 + 200]);
	EXPECT_TRUE(log.contains("ecc_sw_hamming_correct: uncorrectable ECC error"));
	flash = page;
	EXPECT_EQ(read(flash, oob), 0);

	// Raw requests and requests without data pass untouched.
	for (struct nand_page_io_req req : {
		     // Ten bytes would be widened to the whole page in any other mode, so an unchanged
		     // request shows that raw mode was respected. The second request asks for spare bytes
		     // only, which leaves no data to check.
		     nand_page_io_req{.type = NAND_PAGE_WRITE, .pos = {}, .dataoffs = 0, .datalen = 10,
				      .databuf = data.data(), .ooboffs = 0, .ooblen = 0, .oobbuf = nullptr,
				      .mode = MTD_OOB_MODE_RAW},
		     nand_page_io_req{.type = NAND_PAGE_READ, .pos = {}, .dataoffs = 0, .datalen = 0, .databuf = nullptr,
				      .ooboffs = 0, .ooblen = 4, .oobbuf = oob.data(), .mode = MTD_OOB_MODE_AUTO},
	     }) {
		const struct nand_page_io_req before = req;
		EXPECT_EQ(nand_ecc_prepare_io_req(nand, &req), 0);
		EXPECT_EQ(nand_ecc_finish_io_req(nand, &req), 0);
		EXPECT_EQ(memcmp(&req, &before, sizeof(req)), 0);
	}
}

} // namespace
