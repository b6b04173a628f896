// The scatter-walk: copies in page pieces across page and entry ends and
// chain links, the pages it writes marked for the data-cache code, and
// fast-forwarding into a list.
#include <algorithm>

#include "ktest.h"
#include "support/kboot.h"

#include <crypto/scatterwalk.h>
#include <zelvo/gfp.h>
#include <zelvo/string.h>

namespace {

struct scatterwalk : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	void TearDown() override
	{
		for (auto &[page, order] : pages_)
			__free_pages(page, order);
	}
	// Pages filled with a pattern, PG_arch_1 set on each (the "clean" mark).
	struct page *pages(unsigned int order)
	{
		struct page *page = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(page, nullptr);
		pages_.push_back({page, order});
		u8 *p = (u8 *)page_address(page);
		for (unsigned long i = 0; i < (PAGE_SIZE << order); i++)
			p[i] = (u8)(i * 7 + order);
		for (unsigned int i = 0; i < (1U << order); i++)
			page_flag_set(page + i, PG_arch_1);
		return page;
	}
	static u8 *at(struct page *page, unsigned int offset) { return (u8 *)page_address(page) + offset; }
	static bool clean(struct page *page) { return page_flag_test(page, PG_arch_1); }

	std::vector<std::pair<struct page *, unsigned int>> pages_;
};

} // namespace

TEST_F(scatterwalk, a_copy_across_a_page_end_goes_in_two_pieces)
{
	struct page *two = pages(1);
	struct scatterlist sg;
	sg_init_table(&sg, 1);
	sg_set_page(&sg, two, 2 * PAGE_SIZE, 0);
	u8 before[16], src[10], out[10];
	memcpy(before, at(two, 4088), sizeof(before));
	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = (u8)(0xc0 + i);

	// 6 bytes at the end of the first page, 4 at the start of the second.
	scatterwalk_map_and_copy(src, &sg, 4090, 10, SCATTERWALK_TO_SG);
	EXPECT_EQ(memcmp(at(two, 4090), src, 10), 0);
	EXPECT_EQ(memcmp(at(two, 4088), before, 2), 0);
	EXPECT_EQ(memcmp(at(two, 4100), before + 12, 4), 0);
	EXPECT_FALSE(clean(two)) << "both written pages are marked";
	EXPECT_FALSE(clean(two + 1));
	scatterwalk_map_and_copy(out, &sg, 4090, 10, SCATTERWALK_FROM_SG);
	EXPECT_EQ(memcmp(out, src, 10), 0);

	// Reading marks nothing; a walk of its own leaves the last page to its caller.
	page_flag_set(two, PG_arch_1);
	page_flag_set(two + 1, PG_arch_1);
	struct scatter_walk walk;
	scatterwalk_start(&walk, &sg);
	scatterwalk_copychunks(out, &walk, 4090, SCATTERWALK_SKIP);
	EXPECT_EQ(walk.offset, 4090u);
	scatterwalk_copychunks(out, &walk, 10, SCATTERWALK_FROM_SG);
	EXPECT_TRUE(clean(two) && clean(two + 1));
	EXPECT_EQ(walk.sg, &sg);
	EXPECT_EQ(walk.offset, 4100u) << "the walk stays at the end of the last piece";
	scatterwalk_start(&walk, &sg);
	walk.offset = 4090;
	scatterwalk_copychunks(src, &walk, 10, SCATTERWALK_TO_SG);
	EXPECT_FALSE(clean(two));
	EXPECT_TRUE(clean(two + 1));
}

TEST_F(scatterwalk, copies_cross_entry_ends_and_chain_links)
{
	// 100 bytes at 4000 of one page, a chain link, 200 at 0 and 300 at 1000 of two others.
	struct page *a = pages(0), *b = pages(0), *c = pages(0);
	struct scatterlist first[2], second[2];
	sg_init_table(first, 2);
	sg_init_table(second, 2);
	sg_set_page(&first[0], a, 100, 4000);
	sg_chain(first, 2, second);
	sg_set_page(&second[0], b, 200, 0);
	sg_set_page(&second[1], c, 300, 1000);

	std::vector<u8> flat;
	flat.insert(flat.end(), at(a, 4000), at(a, 4100));
	flat.insert(flat.end(), at(b, 0), at(b, 200));
	flat.insert(flat.end(), at(c, 1000), at(c, 1300));
	for (auto [start, len] : {std::pair{0u, 600u}, {50u, 300u}, {100u, 200u}, {299u, 2u}, {599u, 1u}}) {
		std::vector<u8> out(len);
		scatterwalk_map_and_copy(out.data(), first, start, len, SCATTERWALK_FROM_SG);
		EXPECT_EQ(memcmp(out.data(), flat.data() + start, len), 0) << start << "+" << len;
	}

	std::vector<u8> src(250, 0x5a);
	scatterwalk_map_and_copy(src.data(), first, 90, 250, SCATTERWALK_TO_SG);
	EXPECT_TRUE(std::all_of(at(a, 4090), at(a, 4100), [](u8 x) { return x == 0x5a; }));
	EXPECT_TRUE(std::all_of(at(b, 0), at(b, 200), [](u8 x) { return x == 0x5a; }));
	EXPECT_TRUE(std::all_of(at(c, 1000), at(c, 1040), [](u8 x) { return x == 0x5a; }));
	EXPECT_EQ(*at(c, 1040), flat[340]) << "nothing past the range";
	EXPECT_FALSE(clean(a) || clean(b) || clean(c));

	// No bytes: not even the list is looked at.
	scatterwalk_map_and_copy(nullptr, nullptr, 5000, 0, SCATTERWALK_TO_SG);
}

TEST_F(scatterwalk, fast_forward)
{
	struct page *a = pages(0), *b = pages(0), *c = pages(0);
	struct scatterlist sg[3], tmp[2];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], a, 100, 10);
	sg_set_page(&sg[1], b, 200, 20);
	sg_set_page(&sg[2], c, 300, 30);

	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 0), sg);
	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 100), &sg[1]) << "an entry boundary: the entry itself";
	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 300), &sg[2]);

	// Into the middle entry: its rest, then a link to what follows.
	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 150), tmp);
	EXPECT_EQ(sg_page(&tmp[0]), b);
	EXPECT_EQ(tmp[0].offset, 70u);
	EXPECT_EQ(tmp[0].length, 150u);
	EXPECT_FALSE(sg_is_last(&tmp[0]));
	EXPECT_EQ(sg_next(tmp), &sg[2]);

	// Into the last entry: a scratch list of one entry, marked last.
	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 400), tmp);
	EXPECT_EQ(sg_page(&tmp[0]), c);
	EXPECT_EQ(tmp[0].offset, 130u);
	EXPECT_EQ(tmp[0].length, 200u);
	EXPECT_TRUE(sg_is_last(&tmp[0]));
	EXPECT_EQ(sg_next(tmp), nullptr);
}
