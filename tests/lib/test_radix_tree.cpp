// Radix tree: the shape edge cases, tags, chunk iteration, gang lookups,
// the preload pool, and a randomised model test against std::map.
#include <map>
#include <random>
#include "ktest.h"
#include "xa_env.h"
#include "support/kwarn.h"

#include <zelvo/radix-tree.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/gfp.h>
#include <zelvo/preempt.h>
#include <zelvo/bitops.h>

namespace {

// Shifting left by two keeps the two low bits clear, so the result reads as an ordinary pointer
// and not as a value entry or an internal entry. n must be at least 1, since item(0) would be a
// null pointer, which means an empty slot. Nothing dereferences the result.
void *item(uintptr_t n) { return reinterpret_cast<void *>(n << 2); }

// Tests that check for leaked nodes drain the deferred frees first and then compare xa_env_live()
// with baseline.
class RadixTreeTest : public XaEnvTest {};

// An entry at index 0 needs no node and sits directly in xa_head. Index 1 does not fit there, so a
// leaf is made and the old head entry moves into its slot 0, which is why count is 2 after the
// second successful insert.
TEST_F(RadixTreeTest, head_then_leaf)
{
	RADIX_TREE(root, GFP_KERNEL);
	EXPECT_EQ(radix_tree_insert(&root, 0, item(1)), 0);
	EXPECT_EQ(root.xa_head, item(1));
	// The refused duplicate must not overwrite the entry: slot 0 still holds item(1) further down.
	EXPECT_EQ(radix_tree_insert(&root, 0, item(2)), -EEXIST);
	EXPECT_EQ(radix_tree_insert(&root, 1, item(2)), 0);
	ASSERT_TRUE(xa_is_node(root.xa_head));
	struct radix_tree_node *leaf = xa_to_node(root.xa_head);
	EXPECT_EQ(leaf->shift, 0);
	EXPECT_EQ(leaf->count, 2);
	EXPECT_EQ(radix_tree_lookup(&root, 1), item(2));
	EXPECT_EQ(*radix_tree_lookup_slot(&root, 0), item(1));
	EXPECT_EQ(radix_tree_lookup_slot(&root, 2), nullptr);
	// 1000 lies beyond the 0..63 that one leaf covers, so the lookup must miss and not wrap to
	// slot 1000 % 64 = 40.
	EXPECT_EQ(radix_tree_lookup(&root, 1000), nullptr);
	radix_tree_delete(&root, 0);
	radix_tree_delete(&root, 1);
	EXPECT_TRUE(radix_tree_empty(&root));
}

// With index 64 gone only index 0 remains, and the tree shrinks back to a bare entry in xa_head. A
// lockless reader may still hold the detached leaf, so its slot 0 is turned into a retry entry
// that sends such a reader back to the root.
TEST_F(RadixTreeTest, shrink_leaves_retry_entry)
{
	RADIX_TREE(root, GFP_KERNEL);
	ASSERT_EQ(radix_tree_insert(&root, 0, item(1)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 64, xa_mk_value(3)), 0);
	// Index 64 is slot 1 of a node with shift 6 (64 >> 6 = 1), and the leaf for 0..63 hangs from
	// slot 0.
	struct radix_tree_node *top = xa_to_node(root.xa_head);
	EXPECT_EQ(top->shift, 6);
	// The pointer is taken before the delete because the leaf can no longer be reached from the
	// root afterwards. Its slot has to be read before xa_env_drain() lets the deferred frees run.
	struct radix_tree_node *leaf0 = xa_to_node(top->slots[0]);
	EXPECT_EQ(xa_to_node(top->slots[1])->nr_values, 1);
	EXPECT_EQ(radix_tree_delete(&root, 64), xa_mk_value(3));
	EXPECT_EQ(root.xa_head, item(1));
	EXPECT_EQ(leaf0->slots[0], RADIX_TREE_RETRY);
	xa_env_drain();
	EXPECT_EQ(radix_tree_delete(&root, 0), item(1));
	EXPECT_EQ(xa_env_live(), baseline);
}

TEST_F(RadixTreeTest, delete_item_must_match)
{
	RADIX_TREE(root, GFP_KERNEL);
	radix_tree_insert(&root, 70, item(5));
	// A mismatch returns null and leaves the entry in place, so a caller can delete conditionally
	// without a separate lookup.
	EXPECT_EQ(radix_tree_delete_item(&root, 70, item(6)), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root, 70), item(5));
	// Index 71 shares the leaf with 70 but is empty, so there is nothing to remove.
	EXPECT_EQ(radix_tree_delete_item(&root, 71, nullptr), nullptr);
	EXPECT_EQ(radix_tree_delete_item(&root, 70, item(5)), item(5));
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixTreeTest, tags_propagate_and_summarise)
{
	RADIX_TREE(root, GFP_KERNEL);
	// 5000 is above 4095, so the tree has three levels (shifts 12, 6 and 0). 3 and 100 fall into
	// different leaves, and 5000 hangs from another slot of the top node, so the tag bits climb
	// separate paths.
	for (unsigned long i : {3ul, 100ul, 5000ul})
		radix_tree_insert(&root, i, item(i));
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_set(&root, 5000, 1), item(5000));
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_get(&root, 5000, 1), 1);
	EXPECT_EQ(radix_tree_tag_get(&root, 100, 1), 0);
	// This index is past the 262143 that a three-level tree can hold, and the answer must be 0
	// without a walk into a wrong slot.
	EXPECT_EQ(radix_tree_tag_get(&root, 1 << 30, 1), 0);
	radix_tree_tag_set(&root, 3, 1);
	void *res[4];
	// Results come in ascending index order and the untagged 100 is skipped, so two of the four
	// places are filled.
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 1), 2u);
	EXPECT_EQ(res[0], item(3));
	EXPECT_EQ(res[1], item(5000));
	void **slots[4];
	// Starting at 4 leaves out the tagged index 3.
	EXPECT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 4, 4, 1), 1u);
	EXPECT_EQ(*slots[0], item(5000));
	EXPECT_EQ(radix_tree_tag_clear(&root, 5000, 1), item(5000));
	// Index 4 is empty: clearing a tag there is allowed and reports that no item was found.
	EXPECT_EQ(radix_tree_tag_clear(&root, 4, 1), nullptr);
	// This was the last item with tag 1, so the clear has to travel up to the root's summary.
	radix_tree_tag_clear(&root, 3, 1);
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	// Deleting clears the item's tags in an ordinary tree.
	radix_tree_tag_set(&root, 100, 2);
	radix_tree_delete(&root, 100);
	EXPECT_FALSE(radix_tree_tagged(&root, 2));
	radix_tree_delete(&root, 3);
	radix_tree_delete(&root, 5000);
}

TEST_F(RadixTreeTest, chunk_iteration_ends)
{
	// The indices used here lie just below 0xffffffff, the last index, so that the end of the
	// range is near.
	RADIX_TREE(root, GFP_KERNEL);
	struct radix_chunk_iter iter;
	void **slot;
	for (unsigned long i = 0; i < 200; i += 3)
		radix_tree_insert(&root, 0xffffff00 + i, item(i + 1));
	std::vector<unsigned long> seen;
	radix_tree_for_each_slot(slot, &root, &iter, 0) seen.push_back(iter.index);
	// The offsets 0, 3, ..., 198 make 198 / 3 + 1 = 67 entries. They spread over four leaves of 64
	// slots, so the walk has to move from chunk to chunk.
	EXPECT_EQ(seen.size(), 67u);
	EXPECT_EQ(seen.back(), 0xffffff00ul + 198);
	// A finished walk past the last index: next_index wrapped to 0.
	iter.index = 5;
	// The non-zero index is what tells this state from a new walk that starts at 0.
	iter.next_index = 0;
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);
	// A tagged walk with the summary clear does not walk.
	radix_tree_iter_init(&iter, 0);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 2), nullptr);
	// Resuming after the last index ends the walk.
	radix_tree_iter_init(&iter, 0xffffffff);
	iter.index = 0xffffffff;
	radix_tree_iter_resume(nullptr, &iter);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);
	// The contiguous flag stops at the first gap.
	radix_tree_iter_init(&iter, 0xffffff00);
	slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_CONTIG);
	ASSERT_NE(slot, nullptr);
	// The entries are three apart, so 0xffffff01 is empty and the contiguous walk ends after its
	// first slot.
	EXPECT_EQ(radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_CONTIG), nullptr);
	// Delete through the iterator.
	radix_tree_for_each_slot(slot, &root, &iter, 0) radix_tree_iter_delete(&root, &iter, slot);
	// The walk has to carry on correctly while the leaf under it loses its entries one by one.
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixTreeTest, preload_pool)
{
	// Nodes may already be pooled when the test starts. They count as live in baseline, and the
	// teardown at the end frees them, so the last check subtracts them.
	long pooled_before = radix_tree_preloads.nr;
	// Fill the pool; a full pool allocates nothing.
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	// Each successful preload is paired with radix_tree_preload_end(); the failing one further
	// down is not.
	radix_tree_preload_end();
	EXPECT_EQ(radix_tree_preloads.nr, (unsigned)RADIX_TREE_PRELOAD_SIZE);
	// With allocations failing, a return of 0 proves that a full pool asks for no memory.
	xa_env_fail_all();
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	radix_tree_preload_end();
	xa_env_fail_reset();

	// A root that cannot sleep takes pooled nodes when the cache fails.
	RADIX_TREE(root, GFP_ATOMIC);
	xa_env_fail_all();
	// Index 1 << 20 needs nodes with shifts 18, 12, 6 and 0, so four nodes have to come out of the
	// pool.
	EXPECT_EQ(radix_tree_insert(&root, 1u << 20, item(1)), 0);
	EXPECT_LT(radix_tree_preloads.nr, (unsigned)RADIX_TREE_PRELOAD_SIZE);
	// In interrupt context the pool is not touched.
	unsigned nr = radix_tree_preloads.nr;
	// Raising the count by HARDIRQ_OFFSET makes the code believe it runs in an interrupt handler.
	// It must be lowered again by the same amount.
	preempt_count_add(HARDIRQ_OFFSET);
	// Four levels reach index 2^24 - 1, so 1 << 26 needs a taller tree. With neither cache nor
	// pool available the insert fails, and the entry stored earlier must stay reachable.
	EXPECT_EQ(radix_tree_insert(&root, 1u << 26, item(2)), -ENOMEM);
	preempt_count_sub(HARDIRQ_OFFSET);
	EXPECT_EQ(radix_tree_preloads.nr, nr);
	xa_env_fail_reset();
	EXPECT_EQ(radix_tree_lookup(&root, 1u << 20), item(1));
	EXPECT_EQ(radix_tree_lookup(&root, 1u << 26), nullptr);
	radix_tree_delete(&root, 1u << 20);
	EXPECT_TRUE(radix_tree_empty(&root));

	// A failed preload keeps what the pool had; maybe_preload skips atomic masks.
	xa_env_fail_all();
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
	// The count also shows that the nodes released by the delete above did not go back into the
	// pool.
	EXPECT_EQ(radix_tree_preloads.nr, nr);
	// Returning 0 here does not promise any pooled nodes, yet it still has to be matched by
	// radix_tree_preload_end().
	EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
	radix_tree_preload_end();
	xa_env_fail_reset();

	// The processor going away empties its pool: removing the state runs
	// the teardown as that would.
	EXPECT_STREQ(cpuhp_state_name(CPUHP_RADIX_DEAD), "lib/radix:dead");
	cpuhp_remove_state(CPUHP_RADIX_DEAD);
	EXPECT_EQ(radix_tree_preloads.nr, 0u);
	EXPECT_EQ(radix_tree_preloads.nodes, nullptr);
	xa_env_drain();
	// If three nodes were pooled at the start, three fewer than baseline are live now.
	EXPECT_EQ(xa_env_live(), baseline - pooled_before);
}

TEST_F(RadixTreeTest, replace_slot_outside_head_must_keep_counts)
{
	ktest_expect_warning("lib/radix-tree.cpp:");
	RADIX_TREE(root, GFP_KERNEL);
	radix_tree_insert(&root, 10, item(1));
	// Index 10 puts the slot inside a node; index 0 would sit in the root head, where there are no
	// node counts to keep. Replacing one pointer with another leaves count and nr_values as they
	// were, so no warning is due.
	void **slot = radix_tree_lookup_slot(&root, 10);
	unsigned long w = xa_env_warnings();
	radix_tree_replace_slot(&root, slot, item(2));
	EXPECT_EQ(xa_env_warnings(), w);
	EXPECT_EQ(radix_tree_lookup(&root, 10), item(2));
	// Turning it into a value entry would change the node's counts: a warning.
	radix_tree_replace_slot(&root, slot, xa_mk_value(9));
	EXPECT_EQ(xa_env_warnings(), w + 1);
	// Through the iterator the node's counts follow.
	struct radix_chunk_iter iter;
	radix_tree_for_each_slot(slot, &root, &iter, 0) radix_tree_iter_set_item(&root, &iter, slot, xa_mk_value(8));
	EXPECT_EQ(radix_tree_lookup(&root, 10), xa_mk_value(8));
	radix_tree_delete(&root, 10);
	EXPECT_TRUE(radix_tree_empty(&root));
}

/* ---- Randomised model --------------------------------------------------------- */

// Checks counts, parents and tag propagation of a subtree; returns its tag bits.
unsigned check(struct radix_tree_node *node, struct radix_tree_node *parent, unsigned shift)
{
	unsigned count = 0, values = 0, any = 0;
	EXPECT_EQ(node->shift, shift);
	EXPECT_EQ(node->parent, parent);
	for (unsigned i = 0; i < 64; i++) {
		void *e = node->slots[i];
		unsigned below = 0;
		// Both totals are counted afresh from the slots and compared with the stored fields after
		// the loop.
		count += !!e;
		values += xa_is_value(e);
		// Above the leaves an occupied slot must hold a node that knows its own slot number and
		// covers six index bits less.
		if (shift && e) {
			EXPECT_TRUE(xa_is_node(e));
			EXPECT_EQ(xa_to_node(e)->offset, i);
			below = check(xa_to_node(e), node, shift - 6);
		}
		for (unsigned t = 0; t < 3; t++) {
			bool bit = test_bit(i, node->marks[t]);
			// In an inner node a tag bit must equal the union of that tag below the slot, so an
			// empty slot must have it clear. In a leaf the bit is free, but only on an occupied
			// slot.
			if (shift)
				EXPECT_EQ(bit, !!(below & (1u << t)));
			else if (bit)
				EXPECT_NE(e, nullptr);
			any |= bit << t;
		}
	}
	EXPECT_EQ(node->count, count);
	EXPECT_EQ(node->nr_values, values);
	// A node that has lost its last entry must not stay linked in the tree.
	EXPECT_GT(count, 0u);
	return any;
}

TEST_F(RadixTreeTest, randomised_model)
{
	// The fixed seed makes a failing step repeat exactly.
	std::mt19937 rng(777);
	RADIX_TREE(root, GFP_KERNEL);
	std::map<unsigned long, std::pair<void *, unsigned>> m; // item, tags
	// Small ranges fill leaves densely, while full-width draws force tall, sparse trees.
	auto pick = [&]() -> unsigned long {
		switch (rng() % 4) {
		case 0: return rng() % 100;
		case 1: return rng();
		case 2: return m.empty() ? 5 : m.lower_bound(rng() % 5000)->first;
		default: return rng() % 5000;
		}
	};
	for (int step = 0; step < 5000; step++) {
		unsigned long index = pick();
		// A third of the absent picks become the largest stored index, so deletes often hit the
		// entry that decides the tree's height.
		if (!m.empty() && !m.count(index) && rng() % 3 == 0)
			index = m.rbegin()->first;
		bool present = m.count(index);
		unsigned tag = rng() % 3;
		switch (rng() % 7) {
		case 0:
		case 1: {
			void *it = (rng() & 1) ? xa_mk_value(rng() & 0xffff) : item(rng() % 9999 + 1);
			bool fail = rng() % 5 == 0;
			if (fail)
				xa_env_fail_all();
			int r = radix_tree_insert(&root, index, it);
			xa_env_fail_reset();
			// An occupied index gives -EEXIST even while allocations fail. An insert may also
			// succeed then, if it needs no new node. -ENOMEM is accepted only when failure was
			// switched on, and the model stays unchanged.
			if (present)
				ASSERT_EQ(r, -EEXIST);
			else if (r == 0)
				m[index] = {it, 0};
			else
				ASSERT_TRUE(fail && r == -ENOMEM);
			break;
		}
		case 2: {
			void *r = radix_tree_delete(&root, index);
			// The model is indexed only when the key is present, because operator[] would
			// otherwise add an empty entry to it.
			ASSERT_EQ(r, present ? m[index].first : nullptr);
			m.erase(index);
			break;
		}
		case 3:
			if (present) {
				ASSERT_EQ(radix_tree_tag_set(&root, index, tag), m[index].first);
				m[index].second |= 1u << tag;
			}
			break;
		case 4:
			ASSERT_EQ(radix_tree_tag_clear(&root, index, tag), present ? m[index].first : nullptr);
			if (present)
				m[index].second &= ~(1u << tag);
			break;
		case 5: { // gang lookups from a random start
			void *res[16];
			bool tagged = rng() & 1;
			unsigned n = tagged ? radix_tree_gang_lookup_tag(&root, res, index, 16, tag)
					    : radix_tree_gang_lookup(&root, res, index, 16);
			unsigned k = 0;
			// The expected result is the first 16 matching model entries at or after index, in
			// ascending order.
			for (auto j = m.lower_bound(index); j != m.end() && k < 16; ++j) {
				if (tagged && !(j->second.second & (1u << tag)))
					continue;
				ASSERT_EQ(res[k], j->second.first) << "gang lookup from " << index;
				k++;
			}
			ASSERT_EQ(n, k);
			break;
		}
		default:
			ASSERT_EQ(radix_tree_lookup(&root, index), present ? m[index].first : nullptr);
			ASSERT_EQ(radix_tree_tag_get(&root, index, tag),
				  present && (m[index].second & (1u << tag)) ? 1 : 0);
			break;
		}
		// Draining only now and then leaves detached nodes pending across many operations.
		if (rng() % 32 == 0)
			xa_env_drain();
		// An empty tree or a lone entry at index 0 has no nodes to check.
		if (step % 500 == 0 && xa_is_node(root.xa_head)) {
			unsigned any = check(xa_to_node(root.xa_head), nullptr, xa_to_node(root.xa_head)->shift);
			for (unsigned t = 0; t < 3; t++)
				ASSERT_EQ(radix_tree_tagged(&root, t) != 0, !!(any & (1u << t)));
		}
	}
	// Tagged iteration sees exactly the tagged items.
	for (unsigned t = 0; t < 3; t++) {
		struct radix_chunk_iter iter;
		void **slot;
		std::vector<unsigned long> got, want;
		radix_tree_for_each_tagged(slot, &root, &iter, 0, t) got.push_back(iter.index);
		for (auto &[i, v] : m)
			if (v.second & (1u << t))
				want.push_back(i);
		EXPECT_EQ(got, want) << "tag " << t;
	}
	for (auto &[i, v] : m)
		ASSERT_EQ(radix_tree_delete(&root, i), v.first);
	EXPECT_TRUE(radix_tree_empty(&root));
	xa_env_drain();
	EXPECT_EQ(xa_env_live(), baseline);
}

TEST_F(RadixTreeTest, inserting_an_internal_entry_is_a_bug)
{
	ktest_expect_warning("lib/radix-tree.cpp:");
	RADIX_TREE(root, GFP_KERNEL);
	// XA_ZERO_ENTRY is an internal entry, which would be mistaken for tree structure if it were
	// stored, so the insert panics before it changes the root.
	EXPECT_TRUE(ktest_catch_panic([&] { radix_tree_insert(&root, 1, XA_ZERO_ENTRY); }));
	EXPECT_TRUE(radix_tree_empty(&root));
}

} // namespace
