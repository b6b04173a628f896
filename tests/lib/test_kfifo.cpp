/*
 * Checks the ring-buffer fifo through four kinds of traffic: plain elements, records with a length
 * header, copies to and from user memory, and scatterlist entries for DMA. The tests build a fifo,
 * often set in and out by hand to put the next access near the end of the ring, then compare
 * return values, indices and raw slots with worked-out results. Both indices run freely: a slot is
 * the index masked with f.mask, and the fill level is in minus out. User memory is the state
 * shared between tests, so the fixture resets it around each one.
 */
#include <deque>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kwarn.h"
#include <zelvo/kfifo.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

// The reset runs on both sides of a test because some tests mark user pages absent, and a hole
// left behind would make later copies fault.
class kfifo_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override { host_user_reset(); }
	void TearDown() override { host_user_reset(); }

	static u8 *u(unsigned long off) { return (u8 *)(HOST_USER_START + off); }
};

constexpr unsigned long PG = 4096;

} // namespace

// Sizes here count elements, and mask is the slot count minus one. Five elements round up to 8
// slots, so mask is 7; two elements of 16 bytes stay at 2 slots, so mask is 1. A refused size
// leaves mask at 0.
TEST_F(kfifo_test, alloc_rounds_up_and_refuses_bad_sizes)
{
	struct {
		unsigned int size;
		size_t esize;
		int ret;
		unsigned int mask;
	} cases[] = {
		{ 5, 1, 0, 7 },
		{ 8, 4, 0, 7 },
		{ 2, 16, 0, 1 },
		{ 0, 1, -EINVAL, 0 },
		{ 1, 4, -EINVAL, 0 },
		{ 0x40000001, 4, -ENOMEM, 0 },	// 2^31 slots of 4 bytes overflow 32 bits
		{ 0x80000001, 1, -ENOMEM, 0 },	// 2^32 slots
	};
	for (auto &c : cases) {
		struct kfifo f;
		// The fill pattern proves that the call writes these fields itself, on the failing paths
		// too; otherwise 0x5a bytes would show up below.
		memset(&f, 0x5a, sizeof(f));
		EXPECT_EQ(__kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL), c.ret) << c.size;
		EXPECT_EQ(f.mask, c.mask) << c.size;
		EXPECT_EQ(f.in, 0u);
		EXPECT_EQ(f.out, 0u);
		EXPECT_EQ(f.esize, c.esize);
		EXPECT_EQ(f.data == nullptr, c.ret != 0) << c.size;
		// The mask alone does not prove there is memory behind it: 8 slots of 4 bytes need at
		// least 32 allocated bytes.
		if (!c.ret)
			EXPECT_GE(ksize(f.data), (size_t)(c.mask + 1) * c.esize);
		// This also runs for the refused sizes, so freeing must accept a fifo whose data is null.
		__kfifo_free(&f);
		EXPECT_EQ(f.data, nullptr);
		// The OR is zero only when all four fields are zero.
		EXPECT_EQ(f.mask | f.esize | f.in | f.out, 0u);
	}
	struct kfifo f;
	{
		// The inner block limits how long allocations fail; the size is valid, so -ENOMEM can come
		// only from the allocator.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(f.data, nullptr);
}

// The size passed to init is in bytes and the buffer belongs to the caller, so the slot count
// rounds down; rounding up would index past the buffer's end.
TEST_F(kfifo_test, init_uses_the_largest_power_of_two)
{
	static u8 buf[100];
	struct kfifo f;
	EXPECT_EQ(__kfifo_init(&f, buf, 100, 4), 0);
	EXPECT_EQ(f.mask, 15u) << "25 slots round down to 16";
	EXPECT_EQ(f.data, (void *)buf);
	// Four bytes hold a single 4-byte element, below the minimum of two slots.
	EXPECT_EQ(__kfifo_init(&f, buf, 4, 4), -EINVAL);
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(__kfifo_init(&f, buf, 64, 1), 0);
	EXPECT_EQ(f.mask, 63u);
}

// A reference model over random traffic, with indices started just below
// 2^32 so that they wrap during the run, and an element size that does not
// divide the ring's byte size into powers of two.
TEST_F(kfifo_test, element_traffic_matches_a_model_across_index_wrap)
{
	for (size_t esize : { 1u, 3u, 8u }) {
		struct kfifo f;
		ASSERT_EQ(__kfifo_alloc(&f, 16, esize, GFP_KERNEL), 0);
		// This is 32 below 2^32 and a multiple of 16, so traffic starts at slot 0 and the indices
		// wrap after 32 elements.
		f.in = f.out = 0xffffffe0u;
		// The model holds bytes, not elements, hence the divisions by esize below.
		std::deque<u8> model;
		std::mt19937 rng(esize);
		u8 next = 0;
		for (int step = 0; step < 2000; step++) {
			// The range 0 to 19 goes past the 16 slots, so empty, partial and refused transfers
			// all come up.
			unsigned int n = rng() % 20;
			std::vector<u8> buf(n * esize);
			if (rng() & 1) {
				for (auto &b : buf)
					b = next++;
				// A write takes what fits and drops the rest, so only the first want elements
				// enter the model.
				unsigned int room = 16 - (unsigned int)(model.size() / esize);
				unsigned int want = std::min(n, room);
				ASSERT_EQ(__kfifo_in(&f, buf.data(), n), want);
				model.insert(model.end(), buf.begin(), buf.begin() + want * esize);
			} else {
				unsigned int have = (unsigned int)(model.size() / esize);
				unsigned int want = std::min(n, have);
				// About a quarter of the reads are peeks. They leave the model alone, so the next
				// read must return the same bytes again.
				bool peek = rng() % 4 == 0;
				unsigned int got = peek ? __kfifo_out_peek(&f, buf.data(), n) : __kfifo_out(&f, buf.data(), n);
				ASSERT_EQ(got, want);
				for (unsigned int i = 0; i < want * esize; i++)
					ASSERT_EQ(buf[i], model[i]) << "step " << step;
				if (!peek)
					model.erase(model.begin(), model.begin() + want * esize);
			}
			ASSERT_EQ(kfifo_len(&f), model.size() / esize);
			ASSERT_EQ(kfifo_unused(&f), 16 - model.size() / esize);
		}
		// The start value is far above 0x10000, and 2000 steps of at most 16 elements add at most
		// 32000, so a small index is possible only after the wrap.
		EXPECT_LT(f.in, 0x10000u) << "the indices wrapped";
		__kfifo_free(&f);
	}
}

TEST_F(kfifo_test, in_stops_at_the_free_space_and_wraps_the_ring)
{
	struct kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 8, 2, GFP_KERNEL), 0);
	u16 src[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, dst[10] = {};
	EXPECT_EQ(__kfifo_in(&f, src, 5), 5u);
	EXPECT_EQ(__kfifo_out(&f, dst, 4), 4u);
	// in = 5, out = 4: 7 free; fill them, crossing the end of the ring.
	EXPECT_EQ(__kfifo_in(&f, src + 3, 10), 7u);
	// in is now 12 and out is 4, so all 8 slots are taken and nothing more is stored.
	EXPECT_EQ(__kfifo_in(&f, src, 10), 0u);
	// The second write began with src[3], which is 4, at slot 5. Values 4 to 6 fill slots 5 to 7,
	// and 7 to 10 go on in slots 0 to 3.
	const u16 *slots = (const u16 *)f.data;
	EXPECT_EQ(slots[5], 4);
	EXPECT_EQ(slots[7], 6);
	EXPECT_EQ(slots[0], 7) << "continues at slot 0";
	EXPECT_EQ(slots[3], 10);
	EXPECT_EQ(__kfifo_out(&f, dst, 10), 8u);
	// The leading 5 is left over from the first write, in slot 4; the second write follows it.
	const u16 want[8] = { 5, 4, 5, 6, 7, 8, 9, 10 };
	EXPECT_EQ(memcmp(dst, want, sizeof(want)), 0);
	__kfifo_free(&f);
}

TEST_F(kfifo_test, record_headers_and_cutting)
{
	struct kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
	std::vector<u8> rec(300);
	for (size_t i = 0; i < rec.size(); i++)
		rec[i] = (u8)(i * 3 + 1);

	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 2), 300u);
	const u8 *d = (const u8 *)f.data;
	// The two-byte header is little-endian: 300 is 0x012c, stored as 2c 01.
	EXPECT_EQ(d[0], 0x2c);
	EXPECT_EQ(d[1], 0x01);
	EXPECT_EQ(memcmp(d + 2, rec.data(), 300), 0);
	EXPECT_EQ(__kfifo_len_r(&f, 2), 300u);
	// With one-byte elements the indices count bytes, so a record costs its header as well: 2 +
	// 300.
	EXPECT_EQ(f.in, 302u);

	// A short read takes the head of the record and drops the rest.
	u8 ten[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, out[300];
	EXPECT_EQ(__kfifo_in_r(&f, ten, 10, 2), 10u);
	EXPECT_EQ(__kfifo_out_peek_r(&f, out, 300, 2), 300u);
	EXPECT_EQ(f.out, 0u) << "peek removes nothing";
	// Skipping uses the stored length to step over the 300-byte record, so the next read meets the
	// 10-byte one.
	__kfifo_skip_r(&f, 2);
	EXPECT_EQ(__kfifo_out_r(&f, out, 4, 2), 4u);
	EXPECT_EQ(memcmp(out, ten, 4), 0);
	EXPECT_EQ(f.out, 302u + 12u) << "the whole 10-byte record and its header";
	EXPECT_EQ(__kfifo_out_r(&f, out, 4, 2), 0u) << "empty";

	// A record that does not fit changes nothing.
	f.in = f.out = 0;
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 2), 300u);
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 2), 300u);
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 2), 300u);
	// Three records use 3 * 302 = 906 of 1024 bytes. The 118 left cannot take 200 bytes plus a
	// header, and a record is never split to fit.
	unsigned int in = f.in;
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 200, 2), 0u);
	EXPECT_EQ(f.in, in);
	__kfifo_free(&f);
}

// A record too long for a one-byte header is cut to 255 bytes; the records
// behind it stay framed.
TEST_F(kfifo_test, overlong_record_is_cut_and_later_records_stay_intact)
{
	struct kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
	std::vector<u8> rec(300, 0xee);
	u8 small[3] = { 7, 8, 9 }, out[300];
	EXPECT_EQ(__kfifo_in_r(&f, rec.data(), 300, 1), 255u);
	// One header byte plus 255 data bytes. The header and the bytes stored must agree, or the next
	// read would start inside this record.
	EXPECT_EQ(f.in, 256u);
	EXPECT_EQ(__kfifo_in_r(&f, small, 3, 1), 3u);
	EXPECT_EQ(__kfifo_out_r(&f, out, sizeof(out), 1), 255u);
	EXPECT_EQ(__kfifo_out_r(&f, out, sizeof(out), 1), 3u);
	EXPECT_EQ(memcmp(out, small, 3), 0);
	EXPECT_TRUE(kfifo_is_empty(&f));
	__kfifo_free(&f);
}

TEST_F(kfifo_test, user_copies_count_whole_elements)
{
	struct kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
	for (unsigned int i = 0; i < 64; i++)
		u(0)[i] = (u8)i;
	// 99 is no multiple of the 4-byte element size, so a count that was never written cannot pass
	// for a right one.
	unsigned int copied = 99;
	EXPECT_EQ(__kfifo_from_user(&f, u(0), 10, &copied), 0);
	EXPECT_EQ(copied, 8u) << "10 bytes are two whole elements";
	EXPECT_EQ(kfifo_len(&f), 2u);
	// 56 bytes are 14 elements, exactly the room left after the first two.
	EXPECT_EQ(__kfifo_from_user(&f, u(8), 56, &copied), 0);
	EXPECT_EQ(kfifo_len(&f), 16u);
	EXPECT_EQ(copied, 56u);

	EXPECT_EQ(__kfifo_to_user(&f, u(PG), 10, &copied), 0);
	EXPECT_EQ(copied, 8u);
	EXPECT_EQ(kfifo_len(&f), 14u);
	EXPECT_EQ(memcmp(u(PG), u(0), 8), 0);
	__kfifo_free(&f);
}

// Faults: the index moves by the elements that arrived whole; a fault in
// the first piece of a wrapped copy also costs the second piece.
TEST_F(kfifo_test, user_copy_faults_report_elements_not_copied)
{
	// The user page at PG is absent, so PG minus user_off bytes can be reached. From ring index 12
	// the first piece has 4 slots, 16 bytes: with 20 reachable bytes it completes, and the second
	// piece adds 4, giving 5 elements.
	struct {
		unsigned int start;	// ring index of in/out before the copy
		unsigned long user_off; // where the user buffer starts
		unsigned long len;
		unsigned int want_copied;
	} cases[] = {
		{ 0, PG - 10, 40, 8 },	 // 10 bytes before the hole: 2 elements
		{ 0, PG - 12, 40, 12 },	 // exactly 3 elements
		{ 12, PG - 8, 40, 8 },	 // the first piece (16 bytes) faults after 8
		{ 12, PG - 20, 40, 20 }, // the second piece faults after 4 bytes
		{ 0, PG, 8, 0 },
	};
	host_user_set_pages(HOST_USER_START + PG, PG, HOST_USER_ABSENT);
	for (auto &c : cases) {
		struct kfifo f;
		ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
		f.in = f.out = c.start;
		unsigned int copied = 99;
		// A short copy returns -EFAULT even though the elements that arrived whole stay in the
		// fifo; copied tells the caller how much that was.
		int want = c.want_copied == c.len ? 0 : -EFAULT;
		EXPECT_EQ(__kfifo_from_user(&f, u(c.user_off), c.len, &copied), want) << c.user_off;
		EXPECT_EQ(copied, c.want_copied) << c.start << " " << c.user_off;
		EXPECT_EQ(kfifo_len(&f), c.want_copied / 4);

		// And back out into the same hole.
		f.in = c.start + 16;
		// Sixteen apart means a full ring, so the hole limits this copy and not the fill level.
		f.out = c.start;
		EXPECT_EQ(__kfifo_to_user(&f, u(c.user_off), c.len, &copied), want);
		EXPECT_EQ(copied, c.want_copied);
		EXPECT_EQ(f.out, c.start + c.want_copied / 4);
		__kfifo_free(&f);
	}
}

TEST_F(kfifo_test, record_user_copies)
{
	struct kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
	for (unsigned int i = 0; i < 300; i++)
		u(0)[i] = (u8)(i + 5);
	unsigned int copied;
	EXPECT_EQ(__kfifo_from_user_r(&f, u(0), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 255u) << "cut to the one-byte header's maximum";
	EXPECT_EQ(((u8 *)f.data)[0], 255);
	EXPECT_EQ(f.in, 256u);

	// Short read: the whole record is consumed.
	EXPECT_EQ(__kfifo_to_user_r(&f, u(PG), 10, &copied, 1), 0);
	EXPECT_EQ(copied, 10u);
	EXPECT_EQ(f.out, 256u);
	EXPECT_EQ(memcmp(u(PG), u(0), 10), 0);
	EXPECT_EQ(__kfifo_to_user_r(&f, u(PG), 10, &copied, 1), 0);
	// An empty fifo is no error: the return value is 0 and only copied shows that nothing came.
	EXPECT_EQ(copied, 0u) << "empty";

	// A fault drops the record (from user) or keeps it (to user).
	host_user_set_pages(HOST_USER_START + 2 * PG, PG, HOST_USER_ABSENT);
	unsigned int in = f.in;
	EXPECT_EQ(__kfifo_from_user_r(&f, u(2 * PG - 4), 8, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	// in must not move, or a half-copied record would become visible to readers.
	EXPECT_EQ(f.in, in);
	EXPECT_EQ(__kfifo_from_user_r(&f, u(0), 8, &copied, 1), 0);
	unsigned int out = f.out;
	EXPECT_EQ(__kfifo_to_user_r(&f, u(2 * PG - 4), 8, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	// out stays put, so the record can be read again with a good buffer.
	EXPECT_EQ(f.out, out);

	// No room: nothing stored, no error.
	f.in = f.out + 1020;
	// Four bytes are free, but the record needs 9 with its header.
	EXPECT_EQ(__kfifo_from_user_r(&f, u(0), 8, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(f.in, f.out + 1020);
	__kfifo_free(&f);
}

TEST_F(kfifo_test, dma_prepare_describes_free_and_filled_space)
{
	struct kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 8192, 1, GFP_KERNEL), 0);
	u8 *data = (u8 *)f.data;
	struct scatterlist sg[4];

	// Free space from ring index 8000 wraps: 192 bytes at the end, then
	// the start of the ring (crossing a page boundary, contiguous).
	f.in = f.out = 8000;
	sg_init_table(sg, 4);
	// 8192 - 8000 leaves 192 bytes before the ring's end; the other 4808 start at slot 0 and fit
	// one entry because the memory is contiguous.
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 5000), 2u);
	EXPECT_EQ(sg_virt(&sg[0]), data + 8000);
	EXPECT_EQ(sg[0].length, 192u);
	EXPECT_EQ(sg_virt(&sg[1]), data);
	EXPECT_EQ(sg[1].length, 5000u - 192u);
	EXPECT_TRUE(sg_is_last(&sg[3])) << "the end mark stays where it was";

	sg_init_table(sg, 4);
	// Without a second entry the wrapped part is left out, so the entries may cover less than was
	// asked for.
	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 1, 5000), 1u) << "one entry allowed";
	EXPECT_EQ(sg[0].length, 192u);

	// Filled space, cut to the fill level.
	f.in = 8000 + 300;
	sg_init_table(sg, 4);
	EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 1000), 2u);
	EXPECT_EQ(sg[0].length + sg[1].length, 300u);
	f.in = f.out;
	EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 1000), 0u);
	__kfifo_free(&f);
}

TEST_F(kfifo_test, dma_records)
{
	ktest_expect_warning("lib/kfifo.cpp:");
	struct kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	// From index 60 of 64 the header takes slots 60 and 61, and the 10 data bytes split into 2 at
	// slot 62 and 8 at slot 0.
	f.in = f.out = 60;
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 10, 2), 2u);
	EXPECT_EQ(sg_virt(&sg[0]), (u8 *)f.data + 62) << "after the header";
	EXPECT_EQ(sg[0].length + sg[1].length, 10u);
	memcpy(sg_virt(&sg[0]), "ab", 2);
	memcpy(sg_virt(&sg[1]), "cdefghij", 8);
	// Finishing writes the length header and publishes the record: 60 + 2 + 10 = 72.
	__kfifo_dma_in_finish_r(&f, 10, 2);
	EXPECT_EQ(f.in, 72u);
	char out[16] = {};
	EXPECT_EQ(__kfifo_out_peek_r(&f, out, sizeof(out), 2), 10u);
	EXPECT_STREQ(out, "abcdefghij");

	// The first record takes 12 of 64 bytes, leaving 52, while this one needs 62.
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 60, 2), 0u) << "does not fit";
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 20, 2), 0u) << "more than is filled";
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 10, 2), 2u);
	EXPECT_EQ(sg_virt(&sg[0]), (u8 *)f.data + 62);
	EXPECT_EQ(sg_virt(&sg[1]), f.data);
	// No length is passed here; it comes from the record's own header.
	__kfifo_dma_out_finish_r(&f, 2);
	EXPECT_TRUE(kfifo_is_empty(&f));

	// A table of zero entries is a caller's error and panics, unlike a lack of room, which returns
	// 0.
	EXPECT_TRUE(ktest_catch_panic([&] { __kfifo_dma_in_prepare_r(&f, sg, 0, 10, 2); }));
	EXPECT_TRUE(ktest_catch_panic([&] { __kfifo_dma_out_prepare_r(&f, sg, 0, 10, 2); }));
	__kfifo_free(&f);
}
