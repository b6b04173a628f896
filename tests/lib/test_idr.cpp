// IDR and IDA: allocation with the bounds and errors of each call, cyclic
// allocation, freeing, the IDA's switch between its value-entry bitmap and
// 1024-bit chunks, and randomised model tests with injected failures.
#include <map>
#include <random>
#include <set>
#include "ktest.h"
#include "xa_env.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/idr.h>
#include <zelvo/gfp.h>
#include <zelvo/bitops.h>

namespace {

// Test pointers are n x 4, so obj(1) is 4: the two low bits stay clear, because the tree uses them
// to tell its own tagged entries from pointers.
void *obj(uintptr_t n) { return reinterpret_cast<void *>(n << 2); }

class IdrTest : public XaEnvTest {};

TEST_F(IdrTest, static_and_initial_state)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(idr.idr_rt.xa_flags, 0x04000004u);
	EXPECT_EQ(idr.idr_base, 0u);
	EXPECT_TRUE(idr_is_empty(&idr));
	DEFINE_IDA(ida);
	EXPECT_EQ(ida.xa.xa_flags, 0x04000005u);
}

TEST_F(IdrTest, alloc_bounds_and_errors)
{
	ktest_expect_warning("lib/idr.cpp:");
	DEFINE_IDR(idr);
	unsigned long w = xa_env_warnings();
	// A negative start is a caller error: it warns once and allocates nothing, so id 0 is still
	// free below.
	EXPECT_EQ(idr_alloc(&idr, obj(1), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(xa_env_warnings(), w + 1);
	// id 0 lives in a leaf, never in the head.
	EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 0);
	EXPECT_TRUE(xa_is_node(idr.idr_rt.xa_head));
	EXPECT_EQ(idr_find(&idr, 0), obj(1));
	// End 0: no limit below 0x7fffffff.
	EXPECT_EQ(idr_alloc(&idr, obj(2), 0x7ffffffe, 0, GFP_KERNEL), 0x7ffffffe);
	// 0x7ffffffe is taken now, so this call gets the last id there is and the next one finds the
	// range full.
	EXPECT_EQ(idr_alloc(&idr, obj(3), 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
	EXPECT_EQ(idr_alloc(&idr, obj(4), 0x7ffffffe, 0, GFP_KERNEL), -ENOSPC);
	// The end is exclusive: 5 to 6 holds only id 5.
	EXPECT_EQ(idr_alloc(&idr, obj(4), 5, 6, GFP_KERNEL), 5);
	EXPECT_EQ(idr_alloc(&idr, obj(4), 5, 6, GFP_KERNEL), -ENOSPC);
	// A start of 10 with a limit of 9 is an empty range, reported as no space and not as an
	// invalid argument.
	u32 id = 10;
	EXPECT_EQ(idr_alloc_u32(&idr, obj(5), &id, 9, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_replace(&idr, obj(6), 77), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, obj(6), 5), obj(4));
	EXPECT_EQ(idr_remove(&idr, 0x7fffffff), obj(3));
	EXPECT_EQ(idr_remove(&idr, 0x7fffffff), nullptr);
	// The far id needs new tree nodes, which cannot be had here; the lookup afterwards shows that
	// the failed call left no entry behind.
	xa_env_fail_all();
	EXPECT_EQ(idr_alloc(&idr, obj(7), 1u << 20, 0, GFP_KERNEL), -ENOMEM);
	xa_env_fail_reset();
	EXPECT_EQ(idr_find(&idr, 1u << 20), nullptr);
	idr_destroy(&idr);
	EXPECT_TRUE(idr_is_empty(&idr));
	// A destroyed IDR can be used again without a new initialisation.
	EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 0);
	idr_destroy(&idr);
	xa_env_drain();
	EXPECT_EQ(xa_env_live(), baseline);
}

TEST_F(IdrTest, null_pointer_ids)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 0);
	// Id 1 comes back because id 0 is taken, although the lookup below cannot tell its NULL from
	// an unused id.
	EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	int id = 0;
	// The search starts at id 0 but passes over its NULL entry; the walk below makes one visit for
	// the same reason.
	EXPECT_EQ(idr_get_next(&idr, &id), obj(1));
	EXPECT_EQ(id, 1);
	int visits = 0;
	idr_for_each(&idr, [](int, void *, void *data) { ++*(int *)data; return 0; }, &visits);
	EXPECT_EQ(visits, 1);
	// NULL is the old pointer here and so means success; an id that was not allocated gives
	// ERR_PTR(-ENOENT).
	EXPECT_EQ(idr_replace(&idr, obj(2), 0), nullptr);
	EXPECT_EQ(idr_find(&idr, 0), obj(2));
	EXPECT_EQ(idr_replace(&idr, nullptr, 0), obj(2));
	// Removing the NULL id frees it for the next allocation.
	EXPECT_EQ(idr_remove(&idr, 0), nullptr);
	EXPECT_EQ(idr_alloc(&idr, obj(3), 0, 0, GFP_KERNEL), 0);
	idr_destroy(&idr);
}

TEST_F(IdrTest, base_one)
{
	struct idr idr;
	// With base 1 the tree index is id - 1: id 1 sits in slot 0, while callers still see it as 1.
	idr_init_base(&idr, 1);
	EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 1);
	struct radix_tree_node *leaf = xa_to_node(idr.idr_rt.xa_head);
	EXPECT_EQ(leaf->slots[0], obj(1)); // tree index 0
	EXPECT_EQ(idr_alloc(&idr, obj(2), 0, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_find(&idr, 1), obj(1));
	unsigned long ul = 0;
	EXPECT_EQ(idr_get_next_ul(&idr, &ul), obj(1));
	EXPECT_EQ(ul, 1ul);
	// End 1 leaves only id 0, which lies below the base.
	EXPECT_EQ(idr_alloc(&idr, obj(3), 0, 1, GFP_KERNEL), -ENOSPC);
	idr_destroy(&idr);
}

TEST_F(IdrTest, cyclic_wraps_to_start)
{
	DEFINE_IDR(idr);
	// The range holds 10, 11 and 12. The cursor moves to one past each id given out, so 10, though
	// freed early, comes back only after 12, when the search wraps to the start.
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(1), 10, 13, GFP_KERNEL), 10);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(1), 10, 13, GFP_KERNEL), 11);
	idr_remove(&idr, 10);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(1), 10, 13, GFP_KERNEL), 12);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(1), 10, 13, GFP_KERNEL), 10);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(1), 10, 13, GFP_KERNEL), -ENOSPC);
	// One past the wrapped id 10: the call that failed did not move the cursor.
	EXPECT_EQ(idr_get_cursor(&idr), 11u);
	int calls = 0;
	// A nonzero callback result ends the walk and is returned: id 10 gives 0, id 11 gives 7, and
	// id 12 is not visited.
	EXPECT_EQ(idr_for_each(&idr, [](int id, void *, void *data) { ++*(int *)data; return id == 11 ? 7 : 0; },
			       &calls),
		  7);
	EXPECT_EQ(calls, 2);
	idr_destroy(&idr);
}

TEST_F(IdrTest, randomised_model)
{
	std::mt19937 rng(4242);
	DEFINE_IDR(idr);
	// The map mirrors the IDR, NULL pointers included, and cyclic_next mirrors its cursor.
	std::map<u32, void *> m;
	int cyclic_next = 0;
	for (int step = 0; step < 6000; step++) {
		// Half of the starts fall below 300, where ids soon collide. One end in four is 0, for no
		// limit; the others give a range of 1 to 500 ids.
		int start = (rng() & 1) ? rng() % 300 : rng() % 0x40000;
		int end = (rng() % 4 == 0) ? 0 : start + 1 + rng() % 500;
		bool fail = rng() % 8 == 0;
		// Plain scan for the lowest id missing from the model, both ends inclusive; -1 stands for
		// a full range.
		auto first_free = [&](u64 from, u64 to) -> s64 {
			for (u64 i = from; i <= to; i++)
				if (!m.count((u32)i))
					return (s64)i;
			return -1;
		};
		// Turns the exclusive end into an inclusive maximum: end 6 gives 5.
		u64 max = end > 0 ? (u64)end - 1 : 0x7fffffff;
		switch (rng() % 5) {
		case 0:
		case 1: {
			void *p = (rng() % 10) ? obj(1 + rng() % 100000) : nullptr;
			if (fail)
				xa_env_fail_all();
			int r = idr_alloc(&idr, p, start, end, GFP_KERNEL);
			xa_env_fail_reset();
			s64 want = first_free(start, max);
			// An injected failure matters only if the call had to allocate; otherwise its result
			// is checked as usual. On -ENOMEM the model stays as it was.
			if (r == -ENOMEM && fail)
				break;
			ASSERT_EQ(r, want < 0 ? -ENOSPC : want) << "alloc " << start << ".." << end;
			if (r >= 0)
				m[r] = p;
			break;
		}
		case 2: {
			int r = idr_alloc_cyclic(&idr, obj(7), start, end, GFP_KERNEL);
			// The search has two passes: from the cursor or start, whichever is higher, and then
			// from start again. With cursor 450, start 100 and end 300 the first pass is empty and
			// the second covers 100 to 299.
			u64 from = std::max<s64>(cyclic_next, start);
			s64 want = from <= max ? first_free(from, max) : -1;
			if (want < 0 && (s64)from > start)
				want = first_free(start, max);
			ASSERT_EQ(r, want < 0 ? -ENOSPC : want);
			if (r >= 0) {
				m[r] = obj(7);
				cyclic_next = r + 1;
			}
			break;
		}
		case 3: {
			// A random id would seldom be allocated, so about half of the removals take the next
			// allocated id at or after start, if there is one.
			u32 id = m.empty() || (rng() & 1) ? start : m.lower_bound(start) == m.end() ? start
								       : m.lower_bound(start)->first;
			auto it = m.find(id);
			ASSERT_EQ(idr_remove(&idr, id), it == m.end() ? nullptr : it->second);
			m.erase(id);
			break;
		}
		default: {
			auto it = m.find(start);
			ASSERT_EQ(idr_find(&idr, start), it == m.end() ? nullptr : it->second);
			unsigned long next = start;
			void *got = idr_get_next_ul(&idr, &next);
			auto j = m.lower_bound(start);
			// Ids that hold NULL are passed over, as idr_get_next_ul does.
			while (j != m.end() && !j->second)
				++j;
			ASSERT_EQ(got, j == m.end() ? nullptr : j->second);
			if (got)
				ASSERT_EQ(next, j->first);
			break;
		}
		}
		if (rng() % 32 == 0)
			xa_env_drain();
	}
	for (auto &[id, p] : m)
		ASSERT_EQ(idr_remove(&idr, id), p);
	EXPECT_TRUE(idr_is_empty(&idr));
	xa_env_drain();
	EXPECT_EQ(xa_env_live(), baseline);
}

/* ---- IDA ------------------------------------------------------------------------ */

class IdaTest : public XaEnvTest {};

TEST_F(IdaTest, value_entry_then_chunk)
{
	DEFINE_IDA(ida);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	// The entry is a bitmap: id 0 sets bit 0, giving 1, and ids 0 to 30 together give 0x7fffffff.
	EXPECT_EQ(ida.xa.xa_head, xa_mk_value(1));
	for (int i = 1; i < 31; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	EXPECT_EQ(ida.xa.xa_head, xa_mk_value(0x7fffffff));
	// Id 31 does not fit a value entry: the entry becomes a chunk of 32 bits.
	long live = xa_env_live();
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 31);
	// The chunk takes over the 31 old bits and adds bit 31, so its first 32-bit word is full and
	// the second still empty.
	void *e = xa_load(&ida.xa, 0);
	ASSERT_FALSE(xa_is_value(e));
	struct ida_bitmap *chunk = (struct ida_bitmap *)e;
	EXPECT_EQ(chunk->bitmap[0], 0xffffffffu);
	EXPECT_EQ(chunk->bitmap[1], 0u);
	EXPECT_EQ(xa_env_live(), live + 1);
	// Freeing every id of the chunk frees it.
	for (int i = 0; i < 32; i++)
		ida_free(&ida, i);
	EXPECT_TRUE(ida_is_empty(&ida));
	EXPECT_EQ(xa_env_live(), live);

	// Freeing the last id of a value entry removes the entry.
	EXPECT_EQ(ida_alloc_range(&ida, 2048 + 5, 3000, GFP_KERNEL), 2048 + 5);
	// An id splits into index id / 1024 and bit id % 1024: 2053 is index 2, bit 5, and 1524 below
	// is index 1, bit 500.
	EXPECT_EQ(xa_load(&ida.xa, 2), xa_mk_value(1u << 5));
	ida_free(&ida, 2048 + 5);
	EXPECT_TRUE(ida_is_empty(&ida));
	// An id at 31 or above in an empty chunk slot makes a chunk at once.
	EXPECT_EQ(ida_alloc_min(&ida, 1024 + 500, GFP_KERNEL), 1024 + 500);
	EXPECT_FALSE(xa_is_value(xa_load(&ida.xa, 1)));
	// Id 1524 is still allocated, so destroying has to free its chunk as well.
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
	xa_env_drain();
	EXPECT_EQ(xa_env_live(), baseline);
}

TEST_F(IdaTest, bounds_and_bad_free)
{
	ktest_expect_warning("lib/idr.cpp:");
	DEFINE_IDA(ida);
	// A range with its maximum below its minimum, or one above 0x7fffffff, holds no ids; a maximum
	// of ~0u is cut to 0x7fffffff.
	EXPECT_EQ(ida_alloc_range(&ida, 10, 9, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 0x80000000u, ~0u, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 0x7fffffff, ~0u, GFP_KERNEL), 0x7fffffff);
	EXPECT_EQ(ida_alloc_range(&ida, 0x7fffffff, ~0u, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 3, 3, GFP_KERNEL), 3);
	EXPECT_EQ(ida_alloc_range(&ida, 3, 3, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, 3, 4, GFP_KERNEL), 4);
	// Full chunk: the next chunk is searched.
	for (int i = 1024; i < 2048; i++)
		ASSERT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), i);
	// A full chunk loses its free mark, so the next id comes from index 2. Freeing 1500 sets the
	// mark again, and 1500 is then the lowest free id.
	EXPECT_FALSE(xa_get_mark(&ida.xa, 1, XA_FREE_MARK));
	EXPECT_EQ(ida_alloc_range(&ida, 1024, 2047, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), 2048);
	ida_free(&ida, 1500);
	EXPECT_TRUE(xa_get_mark(&ida.xa, 1, XA_FREE_MARK));
	EXPECT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), 1500);

	// Four bad frees have to warn once each and change nothing: ids 3 and 4 stay taken, so the
	// range 3 to 5 then yields 5.
	unsigned long w = xa_env_warnings();
	KlogCapture log;
	ida_free(&ida, 7);       // empty bit of a value entry
	ida_free(&ida, 40);      // bit 31 or above of a value entry
	ida_free(&ida, 5000000); // no entry
	ida_free(&ida, 1024 + 1024 + 1000); // clear bit of a chunk
	EXPECT_EQ(xa_env_warnings(), w + 4);
	EXPECT_TRUE(log.contains("ida_free called for id=5000000 which is not allocated."));
	EXPECT_EQ(ida_alloc_range(&ida, 3, 5, GFP_KERNEL), 5);
	ida_destroy(&ida);
	xa_env_drain();
	EXPECT_EQ(xa_env_live(), baseline);
}

TEST_F(IdaTest, failed_allocation_keeps_ids_and_frees_spare)
{
	DEFINE_IDA(ida);
	// Ids 0 to 30 fill the value entry, so the next id has to turn it into a chunk.
	for (int i = 0; i < 31; i++)
		ida_alloc(&ida, GFP_KERNEL);
	// Converting to a chunk needs a chunk: every allocation fails.
	xa_env_fail_all();
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), -ENOMEM);
	xa_env_fail_reset();
	EXPECT_EQ(ida.xa.xa_head, xa_mk_value(0x7fffffff));
	// The first chunk try fails; the sleeping one outside the lock succeeds.
	xa_env_fail_nth(1);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 31);
	xa_env_fail_reset();
	// A far id needs nodes: the first node fails, the retry succeeds.
	xa_env_fail_nth(2);
	EXPECT_EQ(ida_alloc_min(&ida, (1u << 24) + 100, GFP_KERNEL), (1 << 24) + 100);
	xa_env_fail_reset();
	// The chunk comes but no node for its index can: the spare chunk is freed.
	long live = xa_env_live();
	xa_env_fail_flags(__GFP_NOWARN);
	// The id has index 65536 and bit 100, so it needs a chunk as well as nodes that reach that
	// index.
	EXPECT_EQ(ida_alloc_min(&ida, (1u << 26) + 100, GFP_NOWAIT | __GFP_NOWARN), -ENOMEM);
	xa_env_fail_reset();
	EXPECT_EQ(xa_env_live(), live);
	EXPECT_EQ(ida_alloc_min(&ida, (1u << 26) + 100, GFP_KERNEL), (1 << 26) + 100);
	ida_destroy(&ida);
	xa_env_drain();
	EXPECT_EQ(xa_env_live(), baseline);
}

TEST_F(IdaTest, randomised_model)
{
	std::mt19937 rng(99);
	DEFINE_IDA(ida);
	std::set<u32> m;
	for (int step = 0; step < 8000; step++) {
		// Three in four minimums lie below 3000, so the first chunks fill up; a third of the
		// ranges have no upper limit.
		u32 min = (rng() % 4) ? rng() % 3000 : rng() % 0x200000;
		u32 max = (rng() % 3) ? min + rng() % 2500 : ~0u;
		if (rng() % 3) {
			unsigned fail = rng() % 6;
			// Either no allocation succeeds, or just the first, second or third one fails, which
			// hits different stages of the call.
			if (fail == 0)
				xa_env_fail_all();
			else if (fail == 1)
				xa_env_fail_nth(1 + rng() % 3);
			int r = ida_alloc_range(&ida, min, max, (rng() & 1) ? GFP_KERNEL : GFP_NOWAIT);
			xa_env_fail_reset();
			u64 want = min;
			u64 top = std::min<u64>(max, 0x7fffffff);
			while (want <= top && m.count((u32)want))
				want++;
			if (r == -ENOMEM)
				continue;
			if (want > top) {
				ASSERT_EQ(r, -ENOSPC);
				continue;
			}
			ASSERT_EQ(r, (int)want) << "range " << min << ".." << max;
			m.insert(r);
		} else if (!m.empty()) {
			// Frees the first allocated id at or above min, or the lowest one if there is none, so
			// the id is in use in either case.
			auto it = m.lower_bound(min);
			if (it == m.end())
				it = m.begin();
			ida_free(&ida, *it);
			m.erase(it);
		}
		if (step % 1000 == 0) {
			// Each entry is a value below 2^31 or a non-empty chunk whose
			// free mark says whether it has room.
			unsigned long index;
			void *e;
			// The ids are decoded from the entries rather than queried one by one, so stray bits
			// show up as well as missing ones.
			std::set<u32> seen;
			xa_for_each(&ida.xa, index, e) {
				if (xa_is_value(e)) {
					ASSERT_NE(xa_to_value(e), 0u);
					for (unsigned b = 0; b < 31; b++)
						if (xa_to_value(e) & (1ul << b))
							seen.insert(index * 1024 + b);
					// A value entry covers at most 31 of its 1024 ids, so it has room whatever its
					// bits are.
					ASSERT_TRUE(xa_get_mark(&ida.xa, index, XA_FREE_MARK));
				} else {
					auto *c = (struct ida_bitmap *)e;
					unsigned bits = 0;
					for (unsigned b = 0; b < 1024; b++)
						if (test_bit(b, c->bitmap)) {
							seen.insert(index * 1024 + b);
							bits++;
						}
					ASSERT_GT(bits, 0u);
					ASSERT_EQ(xa_get_mark(&ida.xa, index, XA_FREE_MARK), bits < 1024);
				}
			}
			ASSERT_EQ(seen, m);
		}
	}
	ida_destroy(&ida);
	xa_env_drain();
	EXPECT_EQ(xa_env_live(), baseline);
}

} // namespace
