// Generic radix tree: growth by depth, lookups, preallocation, the iterator
// over missing subtrees, failure injection, and a model test of 12-byte
// records against std::map.
#include <map>
#include <random>
#include "ktest.h"
#include "xa_env.h"

#include <zelvo/generic-radix-tree.h>
#include <zelvo/gfp.h>

namespace {

unsigned long depth(const struct genradix *r) { return (unsigned long)r->root & 3; }
void *top(const struct genradix *r) { return (void *)((unsigned long)r->root & ~3UL); }

class GenradixTest : public XaEnvTest {
protected:
	long pages0 = 0;
	void SetUp() override
	{
		XaEnvTest::SetUp();
		pages0 = xa_env_pages();
	}
};

TEST_F(GenradixTest, growth_by_depth)
{
	DEFINE_GENRADIX(r);
	for (size_t off : {0u, 1u, 4096u, 1u << 22, 0xffffffffu})
		EXPECT_EQ(__genradix_ptr(&r, off), nullptr) << off;

	u8 *p0 = (u8 *)__genradix_ptr_alloc(&r, 0, GFP_KERNEL);
	ASSERT_NE(p0, nullptr);
	EXPECT_EQ(depth(&r), 0u);
	EXPECT_EQ(top(&r), p0);
	for (int i = 0; i < 4096; i++)
		ASSERT_EQ(p0[i], 0) << "new bytes are zero";
	p0[7] = 0x5a;
	EXPECT_EQ(__genradix_ptr(&r, 7), p0 + 7);
	EXPECT_EQ(__genradix_ptr(&r, 4096), nullptr);

	// Offset 4096: an interior page above, the old leaf as its child 0.
	u8 *p1 = (u8 *)__genradix_ptr_alloc(&r, 4096 + 3, GFP_KERNEL);
	ASSERT_NE(p1, nullptr);
	EXPECT_EQ(depth(&r), 1u);
	EXPECT_EQ(((void **)top(&r))[0], p0);
	EXPECT_EQ(__genradix_ptr(&r, 7), p0 + 7);
	EXPECT_EQ(*(u8 *)__genradix_ptr(&r, 7), 0x5a);
	EXPECT_EQ(__genradix_ptr(&r, 1u << 22), nullptr) << "beyond depth 1";

	// 4 MiB needs depth 2; the whole 32-bit range then fits.
	ASSERT_NE(__genradix_ptr_alloc(&r, 1u << 22, GFP_KERNEL), nullptr);
	EXPECT_EQ(depth(&r), 2u);
	u8 *last = (u8 *)__genradix_ptr_alloc(&r, 0xffffffff, GFP_KERNEL);
	ASSERT_NE(last, nullptr);
	*last = 1;
	EXPECT_EQ(__genradix_ptr(&r, 0xffffffff), last);
	EXPECT_EQ(__genradix_ptr(&r, 4096 + 3), p1);
	// 1 + 1 leaves low, one leaf at 4 MiB, one at the top, plus interior pages.
	EXPECT_EQ(xa_env_pages() - pages0, 8);
	__genradix_free(&r);
	EXPECT_EQ(r.root, nullptr);
	EXPECT_EQ(xa_env_pages(), pages0);
}

TEST_F(GenradixTest, prealloc_and_failures)
{
	DEFINE_GENRADIX(r);
	EXPECT_EQ(__genradix_prealloc(&r, 0, GFP_KERNEL), 0);
	EXPECT_EQ(r.root, nullptr);
	EXPECT_EQ(__genradix_prealloc(&r, 3 * 4096 + 1, GFP_KERNEL), 0);
	for (size_t off = 0; off < 4 * 4096; off += 4096)
		EXPECT_NE(__genradix_ptr(&r, off), nullptr);
	EXPECT_EQ(__genradix_ptr(&r, 4 * 4096), nullptr);

	// The second page of a new path fails: NULL, the first page stays.
	xa_env_fail_nth(2);
	EXPECT_EQ(__genradix_ptr_alloc(&r, 1u << 23, GFP_KERNEL), nullptr);
	xa_env_fail_reset();
	EXPECT_EQ(depth(&r), 2u);
	EXPECT_EQ(__genradix_ptr(&r, 1u << 23), nullptr);
	xa_env_fail_all();
	EXPECT_EQ(__genradix_prealloc(&r, 8 * 4096, GFP_KERNEL), -ENOMEM);
	xa_env_fail_reset();
	EXPECT_NE(__genradix_ptr_alloc(&r, 1u << 23, GFP_KERNEL), nullptr);
	__genradix_free(&r);
	EXPECT_EQ(xa_env_pages(), pages0);
}

TEST_F(GenradixTest, iterator_skips_missing_leaves)
{
	DEFINE_GENRADIX(r);
	const size_t size = 12, per_page = 341;
	EXPECT_EQ(genradix_objs_per_page(size), per_page);
	// Element 5 (the first leaf, made when the tree grew from empty) and
	// element 3000 (the ninth leaf); leaves 1 to 7 are missing.
	*(u32 *)genradix_ptr_alloc(&r, 5, size, GFP_KERNEL) = 5;
	*(u32 *)genradix_ptr_alloc(&r, 3000, size, GFP_KERNEL) = 3000;
	EXPECT_EQ(genradix_ptr(&r, per_page, size), nullptr);
	struct genradix_pos it;
	genradix_iter_init(&it, per_page, size);
	void *p = genradix_iter_peek(&it, &r, size);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(it.offset, 8 * 4096u);
	EXPECT_EQ(it.pos, 8 * per_page);
	EXPECT_EQ(p, genradix_ptr(&r, 8 * per_page, size));
	// Every element of the present leaves is visited, in order.
	std::vector<size_t> nonzero;
	for (genradix_iter_init(&it, 0, size); (p = genradix_iter_peek(&it, &r, size));
	     genradix_iter_advance(&it, size)) {
		EXPECT_EQ(p, genradix_ptr(&r, it.pos, size));
		if (*(u32 *)p)
			nonzero.push_back(it.pos);
	}
	EXPECT_EQ(nonzero, (std::vector<size_t>{5, 3000}));
	__genradix_free(&r);

	DEFINE_GENRADIX(empty);
	genradix_iter_init(&it, 0, size);
	EXPECT_EQ(genradix_iter_peek(&it, &empty, size), nullptr);
}

TEST_F(GenradixTest, randomised_records)
{
	struct rec {
		u32 a, b, c;
	};
	static_assert(sizeof(rec) == 12);
	std::mt19937 rng(12);
	DEFINE_GENRADIX(r);
	std::map<size_t, u32> m;
	for (int step = 0; step < 4000; step++) {
		size_t idx = (rng() & 1) ? rng() % 2000 : rng() % 3000000;
		if (rng() % 3) {
			bool fail = rng() % 6 == 0;
			if (fail)
				xa_env_fail_all();
			rec *p = (rec *)genradix_ptr_alloc(&r, idx, sizeof(rec), GFP_KERNEL);
			xa_env_fail_reset();
			if (!p) {
				ASSERT_TRUE(fail);
				continue;
			}
			ASSERT_EQ((uintptr_t)p % 4096 + sizeof(rec) <= 4096, true) << "record straddles pages";
			p->a = p->c = (u32)idx;
			p->b = ~(u32)idx;
			m[idx] = (u32)idx;
		} else {
			rec *p = (rec *)genradix_ptr(&r, idx, sizeof(rec));
			if (m.count(idx)) {
				ASSERT_NE(p, nullptr);
				ASSERT_EQ(p->a, (u32)idx);
				ASSERT_EQ(p->b, ~(u32)idx);
			} else if (p) {
				ASSERT_EQ(p->a, 0u) << "untouched record of a present leaf is zero";
			}
		}
	}
	struct genradix_pos it;
	void *p;
	size_t seen = 0;
	genradix_iter_init(&it, 0, sizeof(rec));
	for (; (p = genradix_iter_peek(&it, &r, sizeof(rec))); genradix_iter_advance(&it, sizeof(rec)))
		if (((rec *)p)->b) {
			ASSERT_TRUE(m.count(it.pos)) << it.pos;
			seen++;
		}
	EXPECT_EQ(seen, m.size());
	__genradix_free(&r);
	EXPECT_EQ(xa_env_pages(), pages0);
}

} // namespace
