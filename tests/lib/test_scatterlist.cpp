/*
 * Builds scatterlists in several ways, from plain and chained tables, page arrays, appended pieces
 * and whole-page allocations, then walks them, copies through them and frees them. Expected
 * entries, lengths and bytes are worked out by hand or kept in a flat model. Each fixture takes a
 * leak snapshot in SetUp(), and expect_no_leak() compares against it, so a test must free its
 * tables and pages before that call. Lists made with pfn_to_page() serve only for page and length
 * checks; tests that copy data allocate real pages.
 */
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "iov_env.h"
#include "support/kwarn.h"
#include <zelvo/scatterlist.h>
#include <zelvo/pagefault.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

class sg_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	// Taken again for each test, after the suite has booted the environment, so boot-time
	// allocations do not count as leaks.
	void SetUp() override { leak_ = IovLeakCheck(); }
	void expect_no_leak() { leak_.expect_none(); }
	IovLeakCheck leak_;
};

// The entries of a list in walking order.
std::vector<struct scatterlist *> walk(struct scatterlist *sgl)
{
	std::vector<struct scatterlist *> v;
	for (struct scatterlist *sg = sgl; sg; sg = sg_next(sg))
		v.push_back(sg);
	return v;
}

bool page_aligned(const void *p) { return ((unsigned long)p & (PAGE_SIZE - 1)) == 0; }

} // namespace

TEST_F(sg_test, table_of_one_page_chunk_and_a_chained_table)
{
	struct sg_table t;
	unsigned long pages = iov_env_pages();
	ASSERT_EQ(sg_alloc_table(&t, 204, GFP_KERNEL), 0);
	EXPECT_EQ(iov_env_pages(), pages + 1) << "exactly 204 entries take a whole page";
	EXPECT_TRUE(page_aligned(t.sgl));
	EXPECT_EQ(t.nents, 204u);
	EXPECT_EQ(t.orig_nents, 204u);
	auto v = walk(t.sgl);
	ASSERT_EQ(v.size(), 204u);
	EXPECT_EQ(v.back(), &t.sgl[203]) << "no chain";
	EXPECT_TRUE(sg_is_last(&t.sgl[203]));
	sg_free_table(&t);
	EXPECT_EQ(t.sgl, nullptr);

	// One entry more than a page holds: slot 203 becomes the link, leaving 203 data entries in the
	// first chunk and 2 in the second, 205 in all.
	ASSERT_EQ(sg_alloc_table(&t, 205, GFP_KERNEL), 0);
	EXPECT_EQ(t.orig_nents, 205u);
	EXPECT_TRUE(sg_is_chain(&t.sgl[203]));
	EXPECT_EQ(t.sgl[203].length, 0u);
	struct scatterlist *second = sg_chain_ptr(&t.sgl[203]);
	EXPECT_EQ(ksize(second), kmalloc_size_roundup(2 * sizeof(struct scatterlist))) << "a 2-entry chunk";
	v = walk(t.sgl);
	ASSERT_EQ(v.size(), 205u);
	// Index 203 in walking order is the first entry of the second chunk, because the link in slot
	// 203 is never returned.
	EXPECT_EQ(v[203], &second[0]);
	EXPECT_TRUE(sg_is_last(&second[1]));
	EXPECT_EQ(sg_nents(t.sgl), 205);
	EXPECT_EQ(sg_last(t.sgl, 205), &second[1]);
	sg_free_table(&t);
	expect_no_leak();

	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

// Thousands of entries: build, fill with pages, walk, copy through and
// free, with allocation failures injected at every chunk.
TEST_F(sg_test, large_chained_tables_build_walk_copy_and_free)
{
	const unsigned int n = 3000;
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), 0);
	std::vector<struct page *> pages;
	unsigned int i;
	struct scatterlist *sg;
	std::vector<u8> ref;
	std::mt19937 rng(7);
	// An offset of at most 63 and a length of at most 200 keep each entry inside its own page. ref
	// collects the bytes that the whole list should hold.
	for_each_sg(t.sgl, sg, n, i) {
		struct page *p = alloc_page(GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		pages.push_back(p);
		unsigned int off = rng() % 64, len = 1 + rng() % 200;
		sg_set_page(sg, p, len, off);
		for (unsigned int k = 0; k < len; k++)
			ref.push_back((u8)rng());
	}
	EXPECT_EQ(sg, nullptr) << "the walk ends after the last entry";
	EXPECT_EQ((unsigned int)sg_nents(t.sgl), n);
	EXPECT_EQ(sg_nents_for_len(t.sgl, ref.size()), (int)n);
	EXPECT_EQ(sg_nents_for_len(t.sgl, ref.size() + 1), -EINVAL);

	EXPECT_EQ(sg_copy_from_buffer(t.sgl, n, ref.data(), ref.size()), ref.size());
	// Ten bytes longer than the list, so the copy must stop at the end of the data and report the
	// shorter length.
	std::vector<u8> back(ref.size() + 10, 0);
	EXPECT_EQ(sg_copy_to_buffer(t.sgl, n, back.data(), back.size()), ref.size());
	EXPECT_TRUE(std::equal(ref.begin(), ref.end(), back.begin()));
	size_t off = 0;
	for_each_sg(t.sgl, sg, n, i) {
		ASSERT_EQ(memcmp(sg_virt(sg), &ref[off], sg->length), 0) << i;
		off += sg->length;
	}
	// The copies map pages with page faults disabled; a nonzero count here would mean that a
	// mapping was not released.
	EXPECT_EQ(pagefault_disable_count, 0);

	// The table does not own the pages its entries point to, so they are freed separately.
	for (struct page *p : pages)
		__free_page(p);
	sg_free_table(&t);
	expect_no_leak();

	// A failure at any chunk leaves a table that frees completely.
	for (unsigned long nth = 1; nth <= 16; nth++) {
		int err;
		{
			auto fail = ScopedAllocFailure::nth(nth);
			err = sg_alloc_table(&t, n, GFP_KERNEL);
		}
		if (err == 0) {
			sg_free_table(&t);
			break;
		}
		EXPECT_EQ(err, -ENOMEM);
		EXPECT_EQ(t.sgl, nullptr);
		expect_no_leak();
	}
	expect_no_leak();
}

TEST_F(sg_test, caller_first_chunk_is_used_and_not_freed)
{
	static struct scatterlist first[4];
	struct sg_table t;
	auto kalloc = [](unsigned int nents, gfp_t gfp) {
		return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
	};
	auto kfree_fn = [](struct scatterlist *sgl, unsigned int nents) { kfree(sgl); };
	// Chunks hold at most 5 entries, but the first is the caller's 4. Each chunk except the last
	// gives up one slot for its link.
	ASSERT_EQ(__sg_alloc_table(&t, 10, 5, first, 4, GFP_KERNEL, kalloc), 0);
	EXPECT_EQ(t.sgl, first);
	EXPECT_TRUE(sg_is_chain(&first[3]));
	EXPECT_EQ(walk(t.sgl).size(), 10u) << "3 + 4 + 3";
	// The free needs the same chunk sizes as the allocation to find the links, 5 in general and 4
	// for the first. The nonzero first size also keeps it from passing the static array to kfree.
	__sg_free_table(&t, 5, 4, kfree_fn, t.orig_nents);
	EXPECT_EQ(t.sgl, nullptr);
	expect_no_leak();

	// Failure after the first chunk: the link entry counts as data.
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(__sg_alloc_table(&t, 10, 5, first, 4, GFP_KERNEL, kalloc), -ENOMEM);
	}
	// Three data entries plus the slot kept for a link that was never made. Only the caller's
	// array is in the table, so nothing has to be freed.
	EXPECT_EQ(t.orig_nents, 4u);
	EXPECT_EQ(t.nents, 4u);
}

TEST_F(sg_test, entries_and_walk_edges)
{
	ktest_expect_warning("lib/scatterlist.cpp:");
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	EXPECT_TRUE(sg_is_last(&sg[2]));
	EXPECT_FALSE(sg_is_last(&sg[1]));
	for (int i = 0; i < 3; i++)
		sg[i].length = 100;
	struct {
		u64 len;
		int want;
	} cases[] = { { 0, 0 }, { 1, 1 }, { 100, 1 }, { 101, 2 }, { 300, 3 }, { 301, -EINVAL } };
	for (auto &c : cases)
		EXPECT_EQ(sg_nents_for_len(sg, c.len), c.want) << c.len;
	EXPECT_EQ(sg_nents_for_len(nullptr, 5), -EINVAL);
	EXPECT_EQ(sg_last(sg, 3), &sg[2]);
	// With a count of 2 the walk stops at sg[1], which lacks the end mark; a count that disagrees
	// with the list panics.
	EXPECT_TRUE(ktest_catch_panic([&] { sg_last(sg, 2); })) << "must land on the end entry";

	void *buf = kmalloc(100, GFP_KERNEL);
	struct scatterlist one;
	sg_init_one(&one, (char *)buf + 10, 50);
	EXPECT_EQ(sg_virt(&one), (char *)buf + 10);
	EXPECT_EQ(one.length, 50u);
	EXPECT_TRUE(sg_is_last(&one));
	// The low bits of the page link hold the chain and end marks, so a page pointer with one of
	// them set would be mistaken for a mark.
	EXPECT_TRUE(ktest_catch_panic([&] { sg_set_page(&one, (struct page *)((char *)sg_page(&one) + 1), 1, 0); }))
		<< "a page pointer with a flag bit";
	kfree(buf);
}

// Frames 10, 11, 12, 20 with 8 KiB segments: 10-11, 12 and 20.
TEST_F(sg_test, from_pages_merges_consecutive_frames)
{
	ktest_expect_warning("lib/scatterlist.cpp:");
	struct page *pages[4] = { pfn_to_page(10), pfn_to_page(11), pfn_to_page(12), pfn_to_page(20) };
	struct sg_table t;
	// The data starts 100 bytes into the first page and stops 50 bytes before the end of the last
	// one.
	unsigned long size = 4 * PAGE_SIZE - 100 - 50;
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 100, size, 8192, GFP_KERNEL), 0);
	ASSERT_EQ(t.nents, 3u);
	auto v = walk(t.sgl);
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(sg_page(v[0]), pages[0]);
	EXPECT_EQ(v[0]->offset, 100u);
	// The limit counts whole pages, so frames 10 and 11 fill a segment of 8192 and the offset only
	// shortens its length. Frame 12 is consecutive but has to start a new entry.
	EXPECT_EQ(v[0]->length, 8192u - 100);
	EXPECT_EQ(sg_page(v[1]), pages[2]);
	EXPECT_EQ(v[1]->offset, 0u);
	EXPECT_EQ(v[1]->length, 4096u);
	EXPECT_EQ(sg_page(v[2]), pages[3]);
	// What is left of size: 16234 - 8092 - 4096 = 4046.
	EXPECT_EQ(v[2]->length, 4096u - 50) << "limited by size";
	sg_free_table(&t);

	ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 0, 4 * PAGE_SIZE, GFP_KERNEL), 0);
	EXPECT_EQ(t.nents, 2u) << "no segment limit: 10-12 and 20";
	EXPECT_EQ(t.sgl[0].length, 3u * 4096);
	sg_free_table(&t);

	unsigned int warnings = ktest_warning_count();
	// A segment limit below one page could not hold even a single page, so the call warns and
	// refuses.
	EXPECT_EQ(sg_alloc_table_from_pages_segment(&t, pages, 4, 0, size, 4095, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	expect_no_leak();
}

TEST_F(sg_test, append_extends_the_last_entry_and_chains)
{
	ktest_expect_warning("lib/scatterlist.cpp:");
	struct sg_append_table a = {};
	struct page *p1[2] = { pfn_to_page(10), pfn_to_page(11) };
	struct page *p2[2] = { pfn_to_page(12), pfn_to_page(30) };
	// The segment limit is large enough that only gaps between frames split entries here. The
	// argument 2 announces two more pages, so the list is left without an end mark.
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p1, 2, 0, 2 * PAGE_SIZE, 0xfffff000, 2, GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.nents, 1u);
	EXPECT_FALSE(sg_is_last(a.prv)) << "more pages to come";
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(sg_alloc_append_table_from_pages(&a, p2, 2, 8, 2 * PAGE_SIZE, 0xfffff000, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "an offset on an append";
	// Works although the call before it failed: the refused append left the table as it was.
	// Announcing 0 further pages puts the end mark on the last entry.
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p2, 2, 0, 2 * PAGE_SIZE, 0xfffff000, 0, GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.nents, 2u);
	EXPECT_EQ(a.sgt.orig_nents, 2u);
	EXPECT_EQ(a.sgt.sgl[0].length, 3u * 4096) << "frame 12 merged into the entry of 10-11";
	EXPECT_EQ(sg_page(&a.sgt.sgl[1]), p2[1]);
	EXPECT_TRUE(sg_is_last(&a.sgt.sgl[1]));
	sg_free_append_table(&a);

	// A merged page counts against size: the last entry stops where the data does.
	a = {};
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p1, 1, 0, PAGE_SIZE, 0xfffff000, 1, GFP_KERNEL), 0);
	// Frame 11 follows frame 10, so no new entry is needed, but only 100 of its bytes belong to
	// the data: 4096 + 100.
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p1 + 1, 1, 0, 100, 0xfffff000, 0, GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.nents, 1u);
	EXPECT_EQ(a.sgt.sgl[0].length, 4096u + 100);
	EXPECT_TRUE(sg_is_last(&a.sgt.sgl[0]));
	sg_free_append_table(&a);

	// Many separate frames, appended in pieces across several arrays.
	a = {};
	std::vector<struct page *> many;
	// Every second frame is used, so no two are consecutive and each page needs its own entry.
	for (unsigned int k = 0; k < 700; k++)
		many.push_back(pfn_to_page(100 + 2 * k));
	for (unsigned int done = 0; done < many.size(); done += 100) {
		// Pages still to come after this piece, from 600 down to 0. The count sizes new arrays,
		// and the final 0 ends the list.
		unsigned int left = (unsigned int)many.size() - done - 100;
		ASSERT_EQ(sg_alloc_append_table_from_pages(&a, &many[done], 100, 0, 100 * PAGE_SIZE, 0xfffff000, left,
							  GFP_KERNEL),
			  0);
	}
	EXPECT_EQ(a.sgt.nents, 700u);
	auto v = walk(a.sgt.sgl);
	ASSERT_EQ(v.size(), 700u);
	for (unsigned int k = 0; k < 700; k++)
		ASSERT_EQ(sg_page(v[k]), many[k]) << k;
	// Three arrays of 204 give 203 data entries each, 609 together, and a last array of 91 brings
	// the total to 700.
	EXPECT_EQ(a.total_nents, 700u) << "the announced pages sized the arrays exactly";
	EXPECT_TRUE(sg_is_chain(&a.sgt.sgl[203])) << "chained at the first array's end";
	sg_free_append_table(&a);
	expect_no_leak();

	// Allocation failure leaves the earlier entry as it was.
	a = {};
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, p1, 2, 0, 2 * PAGE_SIZE, 0xfffff000, 300, GFP_KERNEL), 0);
	{
		auto fail = ScopedAllocFailure::all();
		std::vector<struct page *> far;
		// An array has at most 204 entries, so 300 separate frames cannot all fit in the one
		// already allocated and the append has to ask for another.
		for (unsigned int k = 0; k < 300; k++)
			far.push_back(pfn_to_page(2000 + 2 * k));
		EXPECT_EQ(sg_alloc_append_table_from_pages(&a, far.data(), 300, 0, 300 * PAGE_SIZE, 0xfffff000, 0,
							   GFP_KERNEL),
			  -ENOMEM);
	}
	EXPECT_EQ(a.sgt.sgl[0].length, 2u * 4096);
	sg_free_append_table(&a);
	expect_no_leak();
}

TEST_F(sg_test, page_iterators_count_the_pages_entries_touch)
{
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], pfn_to_page(50), 100, 4000);    // pages 50, 51
	sg_set_page(&sg[1], pfn_to_page(60), 10, 2 * 4096); // page 62 only, but counts 60-62
	sg_set_page(&sg[2], pfn_to_page(70), 4096, 0);	     // page 70
	std::vector<unsigned long> seen;
	struct sg_page_iter it;
	// The page count comes from offset plus length, rounded up: 4000 + 100 touches 2 pages, 8192 +
	// 10 counts 3, and 0 + 4096 counts 1.
	for_each_sg_page(sg, &it, 3, 0)
		seen.push_back(page_to_pfn(sg_page_iter_page(&it)));
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 50, 51, 60, 61, 62, 70 }));

	seen.clear();
	for_each_sg_page(sg, &it, 2, 1)
		seen.push_back(page_to_pfn(sg_page_iter_page(&it)));
	EXPECT_EQ(seen, (std::vector<unsigned long>{ 51, 60, 61, 62 })) << "start offset, nents limit";

	// The DMA walk goes by the DMA length, not the CPU length: with 100 bytes the entry would give
	// only 2 pages instead of 3.
	sg[0].dma_address = 0x10000;
	sg_dma_len(&sg[0]) = 5000;
	sg_dma_len(&sg[1]) = 0;
	sg_dma_len(&sg[2]) = 0;
	struct sg_dma_page_iter dit;
	std::vector<dma_addr_t> dma;
	for_each_sg_dma_page(sg, &dit, 1, 0)
		dma.push_back(sg_page_iter_dma_address(&dit));
	EXPECT_EQ(dma, (std::vector<dma_addr_t>{ 0x10000, 0x11000, 0x12000 })) << "4000 + 5000 bytes: 3 pages";
}

// Copies between lists and buffers against a flat model, for every skip
// and length over entries with offsets beyond a page.
TEST_F(sg_test, copies_match_a_flat_model)
{
	struct page *block = alloc_pages(GFP_KERNEL, 3);
	ASSERT_NE(block, nullptr);
	struct scatterlist sg[5];
	sg_init_table(sg, 5);
	struct {
		// The entries cover a run across a page border, a longer one over two pages, an empty
		// entry, the last byte of a page, and an offset of 5000 that really lies in page 7. The
		// block is contiguous, so offsets may run past a page.
		unsigned int page, len, off;
	} layout[5] = { { 0, 10, 4090 }, { 2, 5000, 100 }, { 4, 0, 0 }, { 5, 1, 4095 }, { 6, 300, 5000 } };
	size_t total = 0;
	for (int k = 0; k < 5; k++) {
		sg_set_page(&sg[k], block + layout[k].page, layout[k].len, layout[k].off);
		total += layout[k].len;
	}
	std::vector<u8> model(total);
	std::mt19937 rng(3);
	for (auto &b : model)
		b = (u8)rng();
	ASSERT_EQ(sg_copy_from_buffer(sg, 5, model.data(), total), total);
	// Every entry's bytes are where its page and offset say.
	size_t at = 0;
	for (int k = 0; k < 5; k++) {
		ASSERT_EQ(memcmp((u8 *)page_address(block + layout[k].page) + layout[k].off, &model[at], layout[k].len),
			  0)
			<< k;
		at += layout[k].len;
	}
	for (size_t skip = 0; skip <= total + 1; skip += 7) {
		for (size_t len : { (size_t)0, (size_t)1, (size_t)9, (size_t)4097, total }) {
			// One spare byte filled with 0xee shows whether a copy writes past the amount it
			// reports.
			std::vector<u8> out(len + 1, 0xee);
			size_t want = skip >= total ? 0 : std::min(len, total - skip);
			ASSERT_EQ(sg_pcopy_to_buffer(sg, 5, out.data(), len, skip), want) << skip << " " << len;
			ASSERT_TRUE(std::equal(out.begin(), out.begin() + want, model.begin() + skip));
			ASSERT_EQ(out[want], 0xee);
		}
	}
	EXPECT_EQ(sg_copy_to_buffer(sg, 5, model.data(), 0), 0u);
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 5, model.data(), 10, total + 100), 0u) << "skip past the end";

	// Writing into the list clears the pages' data-cache-clean mark.
	page_flag_set(block + 2, PG_arch_1);
	std::vector<u8> ones(total, 1);
	// The first entry holds 10 bytes, so skipping 10 and writing 5000 fills exactly the second
	// entry, which begins in page 2.
	EXPECT_EQ(sg_pcopy_from_buffer(sg, 5, ones.data(), 5000, 10), 5000u);
	EXPECT_FALSE(page_flag_test(compound_head(block + 2), PG_arch_1));
	EXPECT_EQ(sg_zero_buffer(sg, 5, 100, 5), 100u);
	std::vector<u8> out(total);
	sg_copy_to_buffer(sg, 5, out.data(), total);
	for (size_t k = 0; k < total; k++) {
		// The zeroing came last, so bytes 5 to 104 are tested for it first. The ones remain from
		// 105 to 5009, and the rest still matches the model.
		u8 want = k >= 5 && k < 105 ? 0 : (k >= 10 && k < 5010 ? 1 : model[k]);
		ASSERT_EQ(out[k], want) << k;
	}
	EXPECT_EQ(pagefault_disable_count, 0);
	__free_pages(block, 3);
	expect_no_leak();
}

TEST_F(sg_test, mapping_iterator_pieces_and_warnings)
{
	ktest_expect_warning("lib/scatterlist.cpp:");
	struct page *block = alloc_pages(GFP_KERNEL, 1);
	struct scatterlist sg[1];
	sg_init_table(sg, 1);
	sg_set_page(sg, block, 6000, 1000);
	struct sg_mapping_iter m;
	sg_miter_start(&m, sg, 1, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&m));
	// A piece ends at a page border: 4096 - 1000 = 3096 bytes in the first page, then 6000 - 3096
	// = 2904 in the second.
	EXPECT_EQ(m.length, 3096u);
	EXPECT_EQ(m.addr, (char *)page_address(block) + 1000);
	EXPECT_EQ(pagefault_disable_count, 1) << "atomic pieces disable faults";
	m.consumed = 96; // took less: the rest comes again
	ASSERT_TRUE(sg_miter_next(&m));
	// Each sg_miter_next() releases the previous piece before it maps another, so the count stays
	// at 1 instead of growing.
	EXPECT_EQ(pagefault_disable_count, 1);
	EXPECT_EQ(m.length, 3000u);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.page, block + 1);
	EXPECT_EQ(m.length, 2904u);
	EXPECT_FALSE(sg_miter_next(&m));
	EXPECT_EQ(pagefault_disable_count, 0);
	sg_miter_stop(&m);

	sg_miter_start(&m, sg, 1, SG_MITER_FROM_SG);
	// Leaves just the last of the 6000 bytes for the next piece. Skipping 6001 goes past the end
	// and fails.
	EXPECT_TRUE(sg_miter_skip(&m, 5999));
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 1u);
	sg_miter_stop(&m);
	sg_miter_start(&m, sg, 1, SG_MITER_FROM_SG);
	EXPECT_FALSE(sg_miter_skip(&m, 6001));

	unsigned int warnings = ktest_warning_count();
	sg_miter_start(&m, sg, 1, 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "no direction";
	ASSERT_TRUE(sg_miter_next(&m));
	// The consumed count is checked when the piece is released, so the warning comes from the stop
	// and not from this assignment.
	m.consumed = m.length + 1;
	sg_miter_stop(&m);
	EXPECT_EQ(ktest_warning_count(), warnings + 2) << "consumed beyond the piece";
	__free_pages(block, 1);
}

TEST_F(sg_test, whole_page_lists)
{
	unsigned int nent = 0;
	struct scatterlist *l = sgl_alloc_order(1, 2, false, GFP_KERNEL, &nent);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(nent, 1u);
	// The entry records the bytes asked for, not the 16 KiB block behind it.
	EXPECT_EQ(l[0].length, 1u);
	EXPECT_EQ(l[0].offset, 0u);
	EXPECT_TRUE(sg_is_last(&l[0]));
	EXPECT_EQ(page_to_pfn(sg_page(&l[0])) % 4, 0u) << "a naturally aligned 16 KiB block";
	unsigned long pages = iov_env_pages();
	// The order must match the allocation. Here it returns all 4 pages, although the entry's
	// length is only 1.
	sgl_free_order(l, 2);
	EXPECT_EQ(iov_env_pages(), pages - 4);

	l = sgl_alloc(3 * PAGE_SIZE + 1, GFP_KERNEL, &nent);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(nent, 4u);
	EXPECT_EQ(l[3].length, 1u);
	EXPECT_TRUE(sg_is_last(&l[3]));
	sgl_free(l);

	// The array has three entries for two pages. nent leaves out the spare one, which carries the
	// end mark.
	l = sgl_alloc_order(2 * PAGE_SIZE, 0, true, GFP_KERNEL, &nent);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(nent, 2u);
	EXPECT_FALSE(sg_is_last(&l[1])) << "a spare entry for chaining";
	EXPECT_TRUE(sg_is_last(&l[2]));
	sgl_free(l);

	EXPECT_EQ(sgl_alloc(1ULL << 32, GFP_KERNEL, &nent), nullptr);
	// Rounded up to whole pages this is 2^20 pages, or 2^32 bytes, which no longer fits in 32
	// bits.
	EXPECT_EQ(sgl_alloc(0xffffffffULL, GFP_KERNEL, &nent), nullptr) << "the covered length overflows";
	EXPECT_EQ(sgl_alloc(0, GFP_KERNEL, &nent), nullptr) << "nothing to describe";
	unsigned int failures = 0;
	// One array and five pages make six allocations to fail in turn; later rounds may succeed. A
	// failure part-way must also give back the pages already taken, which the leak check confirms
	// each round.
	for (unsigned long nth = 1; nth <= 8; nth++) {
		{
			auto fail = ScopedAllocFailure::nth(nth);
			l = sgl_alloc(5 * PAGE_SIZE, GFP_KERNEL, &nent);
		}
		if (l)
			sgl_free(l);
		else
			failures++;
		expect_no_leak();
	}
	EXPECT_GE(failures, 6u) << "the array and each of the five pages";
}
