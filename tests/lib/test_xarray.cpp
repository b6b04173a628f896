// XArray: entry encoding, the edge cases of the tree's shape, marks,
// searches and id allocation, and a randomised model test against std::map
// with allocation failures injected at random points.
#include <map>
#include <random>
#include <set>
#include "ktest.h"
#include "xa_env.h"
#include "support/kwarn.h"

#include <zelvo/xarray.h>
#include <zelvo/radix-tree.h>
#include <zelvo/gfp.h>
#include <zelvo/bitops.h>
#include <zelvo/preempt.h>

namespace {

// Shifting left by two leaves the low two bits clear, so the result can't be mistaken for a value
// entry (low bit set) or an internal entry (low bits 10). ptr(1) is 4, and only ptr(0) would be
// null.
void *ptr(uintptr_t n) { return reinterpret_cast<void *>(n << 2); }

/* ---- Structure checks ---------------------------------------------------- */

struct Walk {
	// Both totals build up across the whole recursion. Tests compare empty_nodes with an exact
	// number, because a store that fails halfway may leave an interior node with no children.
	unsigned long nodes = 0;
	unsigned long empty_nodes = 0;
};

// Checks one subtree and returns whether any slot below carries each mark.
unsigned check_node(struct xarray *xa, struct radix_tree_node *node, struct radix_tree_node *parent,
		    unsigned offset, unsigned shift, unsigned long base, Walk &w)
{
	// In a tracking array mark 0 means free, so its rule is the reverse of the other marks: it
	// belongs on empty slots.
	bool track_free = xa->xa_flags & XA_FLAGS_TRACK_FREE;
	// Bit m of any is set once some slot of this node carries mark m. The caller checks that value
	// against its own mark bit for this node, so agreement is proved level by level from the
	// leaves up.
	unsigned count = 0, values = 0, any = 0;

	w.nodes++;
	EXPECT_EQ(node->shift, shift);
	EXPECT_EQ(node->parent, parent);
	if (parent)
		EXPECT_EQ(node->offset, offset);
	EXPECT_EQ(node->array, xa);
	for (unsigned i = 0; i < 64; i++) {
		void *e = node->slots[i];
		unsigned child_marks = 0;
		EXPECT_FALSE(xa_is_retry(e)) << "retry entry in a live node";
		EXPECT_FALSE(xa_is_sibling(e));
		if (e)
			count++;
		if (xa_is_value(e))
			values++;
		// A non-zero shift means an interior node, whose slots may hold only child nodes or null.
		// Each level resolves six bits, so a child's shift is 6 less and slot i covers indices
		// from base + (i << shift): slot 2 at shift 6 starts at 128.
		if (shift) {
			EXPECT_TRUE(!e || xa_is_node(e)) << "plain entry in an interior node";
			if (xa_is_node(e))
				child_marks = check_node(xa, xa_to_node(e), node, i, shift - 6,
							 base + ((unsigned long)i << shift), w);
			else if (track_free)
				child_marks = 1; // an empty range is all free
		} else {
			EXPECT_FALSE(xa_is_node(e));
			for (unsigned m = 0; m < 3; m++)
				if (test_bit(i, node->marks[m]))
					child_marks |= 1u << m;
			// The free mark must match emptiness exactly in both directions. A reserved slot holds
			// the non-null zero entry, so it counts as used here.
			if (track_free)
				EXPECT_EQ(!!(child_marks & 1), !e) << "free mark wrong at " << base + i;
			else
				EXPECT_TRUE(e || !child_marks) << "mark on an empty slot at " << base + i;
			// Mask 6 picks marks 1 and 2, which may never sit on an empty slot, whether or not the
			// array tracks free slots.
			EXPECT_TRUE(e || !(child_marks & 6)) << "mark on an empty slot at " << base + i;
		}
		// An interior bit has to equal what the recursion found below it. A stale set bit would
		// send a marked search into a subtree with nothing to find, and a missing one would hide
		// entries.
		for (unsigned m = 0; m < 3; m++) {
			bool bit = test_bit(i, node->marks[m]);
			if (shift)
				EXPECT_EQ(bit, !!(child_marks & (1u << m)))
					<< "interior mark " << m << " at " << base << "+" << i;
			if (bit)
				any |= 1u << m;
		}
	}
	EXPECT_EQ(node->count, count);
	EXPECT_EQ(node->nr_values, values);
	if (!count)
		w.empty_nodes++;
	return any;
}

// Checks every node reachable from the head, then the array's own mark summary. An entry stored
// directly in the head has no node or bitmaps to check, so the result is then zero nodes.
Walk check_tree(struct xarray *xa)
{
	Walk w;
	void *head = xa->xa_head;
	if (xa_is_node(head)) {
		unsigned any = check_node(xa, xa_to_node(head), nullptr, 0, xa_to_node(head)->shift, 0, w);
		for (unsigned m = 0; m < 3; m++)
			EXPECT_EQ(xa_marked(xa, m), !!(any & (1u << m))) << "summary of mark " << m;
	}
	return w;
}

// A model of an array: entries and their marks, the zero entry as 'reserved'.
struct Model {
	// The ordered map lets lower_bound stand in for "first entry at or after this index" when the
	// model predicts a search.
	std::map<u32, void *> entries;
	// Bit m is set for mark m. Each index here must also be in entries, because compare looks it
	// up with at(), so removing an entry has to erase from both maps.
	std::map<u32, unsigned> marks;
};

// Checks the array against the model in three ways: a load of each known index, an ordered walk
// that exposes extra or missing entries, and a marked walk per mark. A failed ASSERT leaves only
// this function, so callers must test for fatal failure themselves.
void compare(struct xarray *xa, const Model &m)
{
	check_tree(xa);
	for (auto &[index, entry] : m.entries)
		ASSERT_EQ(xa_load(xa, index), xa_is_zero(entry) ? nullptr : entry) << "index " << index;
	// The present entries, in order, and nothing else.
	unsigned long index;
	void *entry;
	auto it = m.entries.begin();
	xa_for_each(xa, index, entry) {
		// Reserved indices are in the model but the walk doesn't report them, so they are stepped
		// over here and again after the loop, where trailing ones would otherwise look like lost
		// entries.
		while (it != m.entries.end() && xa_is_zero(it->second))
			++it;
		ASSERT_NE(it, m.entries.end()) << "stale entry at " << index;
		ASSERT_EQ(index, it->first);
		ASSERT_EQ(entry, it->second);
		++it;
	}
	while (it != m.entries.end() && xa_is_zero(it->second))
		++it;
	ASSERT_EQ(it, m.entries.end()) << "lost entry at " << it->first;
	// Marked entries, through the marked search.
	bool track_free = xa->xa_flags & XA_FLAGS_TRACK_FREE;
	// Mark 0 of a tracking array is the free mark, which the model doesn't record; check_tree has
	// already verified it.
	for (xa_mark_t mark = track_free ? 1 : 0; mark < 3; mark++) {
		std::vector<u32> want;
		for (auto &[i, bits] : m.marks)
			if ((bits & (1u << mark)) && !xa_is_zero(m.entries.at(i)))
				want.push_back(i);
		std::vector<u32> got;
		xa_for_each_marked(xa, index, entry, mark) got.push_back(index);
		ASSERT_EQ(got, want) << "mark " << mark;
	}
}

/* ---- Encoding -------------------------------------------------------------- */

TEST(xarray, entry_encoding)
{
	EXPECT_EQ((uintptr_t)XA_RETRY_ENTRY, 0x402u);
	EXPECT_EQ((uintptr_t)XA_ZERO_ENTRY, 0x406u);
	// A value is shifted left once with the low bit set: 5 becomes 5 * 2 + 1 = 11. That leaves 31
	// bits in a 32-bit entry, hence 0x7fffffff as the largest value tried.
	EXPECT_EQ((uintptr_t)xa_mk_value(5), 11u);
	EXPECT_EQ(xa_to_value(xa_mk_value(0x7fffffff)), 0x7fffffffu);
	EXPECT_TRUE(xa_is_value(xa_mk_value(0)));
	EXPECT_FALSE(xa_is_internal(xa_mk_value(3)));
	// Errors are internal entries, the number times 4 plus 2: ENOMEM is 12, so -12 * 4 + 2 = -46,
	// and EINVAL is 22, giving -86.
	EXPECT_EQ((intptr_t)xa_mk_err(-ENOMEM), -46);
	EXPECT_EQ((intptr_t)xa_mk_err(-EINVAL), -86);
	EXPECT_EQ(xa_err(xa_mk_err(-EBUSY)), -EBUSY);
	// -4095 is the last number accepted as an error; one further, -4096, decodes as no error.
	EXPECT_EQ(xa_err(xa_mk_internal((unsigned long)-4095)), -4095);
	EXPECT_EQ(xa_err(xa_mk_internal((unsigned long)-4096)), 0);
	EXPECT_EQ(xa_err(ptr(7)), 0);
	EXPECT_EQ(xa_err(XA_ZERO_ENTRY), 0);
	// Nodes are internal entries above 4096 that are not errors.
	EXPECT_TRUE(xa_is_node((void *)0xc0001002));
	EXPECT_TRUE(xa_is_node((void *)0x1002));
	EXPECT_FALSE(xa_is_node((void *)0xffe));
	EXPECT_FALSE(xa_is_node(xa_mk_err(-ENOMEM)));
	EXPECT_FALSE(xa_is_node(XA_RETRY_ENTRY));
	// Sibling entries name slots 0 to 62; they and the retry entry are advanced.
	EXPECT_TRUE(xa_is_sibling(xa_mk_sibling(62)));
	EXPECT_FALSE(xa_is_sibling(XA_RETRY_ENTRY));
	EXPECT_TRUE(xa_is_advanced(xa_mk_sibling(0)));
	EXPECT_TRUE(xa_is_advanced(XA_RETRY_ENTRY));
	EXPECT_FALSE(xa_is_advanced(XA_ZERO_ENTRY));
	EXPECT_FALSE(xa_is_advanced(ptr(1)));
}

/* ---- Shape of the tree ------------------------------------------------------ */

class XarrayTest : public XaEnvTest {};

TEST_F(XarrayTest, index_zero_lives_in_head)
{
	DEFINE_XARRAY(xa);
	EXPECT_EQ(xa_store(&xa, 0, ptr(1), GFP_KERNEL), nullptr);
	// A lone entry at index 0 needs no node at all, so the head is the entry itself and any other
	// index reads as null.
	EXPECT_EQ(xa.xa_head, ptr(1));
	EXPECT_EQ(xa_load(&xa, 0), ptr(1));
	EXPECT_EQ(xa_load(&xa, 1), nullptr);
	EXPECT_EQ(xa_load(&xa, 0xffffffff), nullptr);

	// Index 64 makes two levels: slot 0 a leaf with the old entry, slot 1 the new one.
	EXPECT_EQ(xa_store(&xa, 64, ptr(2), GFP_KERNEL), nullptr);
	ASSERT_TRUE(xa_is_node(xa.xa_head));
	struct radix_tree_node *top = xa_to_node(xa.xa_head);
	EXPECT_EQ(top->shift, 6);
	EXPECT_EQ(top->count, 2);
	ASSERT_TRUE(xa_is_node(top->slots[0]) && xa_is_node(top->slots[1]));
	// This pointer is kept so that the leaf can still be examined after it has left the tree. That
	// look has to come before xa_env_drain.
	struct radix_tree_node *leaf0 = xa_to_node(top->slots[0]);
	EXPECT_EQ(leaf0->slots[0], ptr(1));
	EXPECT_EQ(xa_to_node(top->slots[1])->slots[0], ptr(2));
	check_tree(&xa);

	// Erasing all but index 0 shrinks the tree back to the head; the old
	// leaf keeps a retry entry for readers still holding it.
	EXPECT_EQ(xa_erase(&xa, 64), ptr(2));
	EXPECT_EQ(xa.xa_head, ptr(1));
	EXPECT_EQ(leaf0->slots[0], XA_RETRY_ENTRY);
	xa_env_drain();
	xa_destroy(&xa);
}

TEST_F(XarrayTest, zero_entry_and_null_in_allocating_array_need_a_leaf)
{
	DEFINE_XARRAY(xa);
	EXPECT_EQ(xa_reserve(&xa, 0, GFP_KERNEL), 0);
	// A zero entry may not sit directly in the head, so even index 0 gets a leaf. The reservation
	// reads as null yet makes an insert fail with -EBUSY, and releasing it empties the array
	// again.
	EXPECT_TRUE(xa_is_node(xa.xa_head));
	EXPECT_EQ(xa_load(&xa, 0), nullptr);
	EXPECT_EQ(__xa_insert(&xa, 0, ptr(3), GFP_KERNEL), -EBUSY);
	xa_release(&xa, 0);
	EXPECT_EQ(xa.xa_head, nullptr);

	DEFINE_XARRAY_ALLOC(xa2);
	// Storing null in an allocating array doesn't free the index but takes it: index 0 loses its
	// free mark while its untouched neighbour 1 keeps one.
	EXPECT_EQ(xa_store(&xa2, 0, nullptr, GFP_KERNEL), nullptr);
	EXPECT_TRUE(xa_is_node(xa2.xa_head));
	EXPECT_FALSE(xa_get_mark(&xa2, 0, XA_FREE_MARK));
	EXPECT_TRUE(xa_get_mark(&xa2, 1, XA_FREE_MARK));
	check_tree(&xa2);
	xa_destroy(&xa2);
	EXPECT_EQ(xa2.xa_flags, XA_FLAGS_ALLOC);
}

TEST_F(XarrayTest, deep_tree_erase_frees_every_node)
{
	DEFINE_XARRAY(xa);
	// Index 0xffffffff forces the full height: six bits per level from shift 30 down to 0 make six
	// levels. 0xffffffff, 0x80000000 and the two low indices go through top slots 3, 2 and 0. The
	// entry at 0x80000000 is value 0, which is encoded as 1 and so isn't null.
	const u32 idx[] = {0xffffffff, 0x12345678, 7, 0x80000000};
	for (u32 i : idx)
		EXPECT_EQ(xa_store(&xa, i, xa_mk_value(i & 0xffff), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_to_node(xa.xa_head)->shift, 30);
	EXPECT_GE(check_tree(&xa).nodes, 10u);
	for (u32 i : idx)
		EXPECT_EQ(xa_erase(&xa, i), xa_mk_value(i & 0xffff));
	EXPECT_EQ(xa.xa_head, nullptr);
	xa_env_drain();
	// The live count is compared only after the drain, since nodes taken out of the tree may still
	// be waiting to be freed.
	EXPECT_EQ(xa_env_live(), baseline);

	// The cursor is at bounds once the last entry goes.
	xa_store(&xa, 0x10000, ptr(5), GFP_KERNEL);
	XA_STATE(xas, &xa, 0x10000);
	// Cursor operations don't take the lock themselves, so a store through one has to be bracketed
	// by the caller.
	xa_lock(&xa);
	EXPECT_EQ(xas_store(&xas, nullptr), ptr(5));
	xa_unlock(&xa);
	EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
	EXPECT_EQ(xa.xa_head, nullptr);
}

TEST_F(XarrayTest, advanced_entries_refused)
{
	ktest_expect_warning("lib/xarray.cpp:");
	DEFINE_XARRAY(xa);
	unsigned long w = xa_env_warnings();
	EXPECT_EQ(xa_store(&xa, 1, xa_mk_sibling(3), GFP_KERNEL), xa_mk_err(-EINVAL));
	EXPECT_EQ(xa_cmpxchg(&xa, 1, nullptr, XA_RETRY_ENTRY, GFP_KERNEL), xa_mk_err(-EINVAL));
	EXPECT_EQ(xa_insert(&xa, 1, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	// At least one new warning is required from the three refused calls, not one for each.
	EXPECT_GE(xa_env_warnings(), w + 1);
	EXPECT_EQ(xa.xa_head, nullptr);
}

// Memory runs out after the fourth node change of a store.
int updates_until_failure;
void fail_after_updates(struct radix_tree_node *)
{
	// Starting from 4, the counter reaches 0 on the fourth call and then goes negative, so the
	// failure is switched on once. The callback receives only a node, so the count lives in a
	// global that must be set before each use.
	if (--updates_until_failure == 0)
		xa_env_fail_all();
}

TEST_F(XarrayTest, failed_store_without_sleeping_changes_nothing)
{
	DEFINE_XARRAY(xa);
	for (u32 i = 0; i < 64; i++)
		xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
	// Index 0x100000 grows the tree by three levels, then descends making
	// new nodes; the allocations after the first new child fail.
	XA_STATE(xas, &xa, 0x100000);
	xas_set_update(&xas, fail_after_updates);
	// The full leaf at shift 0 gains parents at shifts 6, 12 and 18, which are three updates. The
	// fourth is the new child in top slot 0x100000 >> 18 = 4, and the allocation after it fails.
	updates_until_failure = 4;
	xa_lock(&xa);
	// The usual cursor loop: a store that lacks memory records the error in the cursor, and
	// xas_nomem_locked returns true only if another try is worthwhile. Here it can't get a node,
	// so the loop ends with the error still set.
	do {
		xas_store(&xas, ptr(99));
	} while (xas_nomem_locked(&xas, GFP_NOWAIT));
	xa_unlock(&xa);
	EXPECT_EQ(xas_error(&xas), -ENOMEM);
	// A failed cursor keeps the encoded error in place of its node, here -12 * 4 + 2 for ENOMEM.
	EXPECT_EQ((intptr_t)xas.xa_node, -46);
	xa_env_fail_reset();
	for (u32 i = 0; i < 64; i++)
		ASSERT_EQ(xa_load(&xa, i), ptr(i + 1));
	EXPECT_EQ(xa_load(&xa, 0x100000), nullptr);
	// The interior node made before the failure stays, empty.
	EXPECT_EQ(check_tree(&xa).empty_nodes, 1u);

	// The normal interface reports the error entry, and later succeeds.
	xa_env_fail_all();
	EXPECT_EQ(xa_store(&xa, 0x100000, ptr(99), GFP_KERNEL), xa_mk_err(-ENOMEM));
	xa_env_fail_reset();
	// A single injected failure doesn't fail the store even with GFP_NOWAIT, because a second try
	// follows. The path to the index runs through the empty node left earlier, so no empty node
	// remains afterwards.
	xa_env_fail_nth(1);
	EXPECT_EQ(xa_store(&xa, 0x100000, ptr(99), GFP_NOWAIT), nullptr);
	xa_env_fail_reset();
	EXPECT_EQ(xa_load(&xa, 0x100000), ptr(99));
	EXPECT_EQ(check_tree(&xa).empty_nodes, 0u);
	xa_destroy(&xa);
}

TEST_F(XarrayTest, nomem_drops_lock_of_its_kind)
{
	// A bottom-half array: the sleeping allocation runs with bottom halves enabled.
	DEFINE_XARRAY_FLAGS(xa, XA_FLAGS_LOCK_BH);
	// __xa_store expects the caller to hold the lock and may drop it to allocate. An equal preempt
	// count afterwards shows that it was taken again in the same way as it was released. Index
	// 5000 is used because it needs nodes, which index 0 would not.
	xa_lock_bh(&xa);
	int pc = preempt_count();
	xa_env_fail_nth(1);
	EXPECT_EQ(__xa_store(&xa, 5000, ptr(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(preempt_count(), pc);
	xa_unlock_bh(&xa);
	xa_env_fail_reset();

	DEFINE_XARRAY_FLAGS(xi, XA_FLAGS_LOCK_IRQ);
	xa_lock_irq(&xi);
	xa_env_fail_nth(1);
	EXPECT_EQ(__xa_store(&xi, 5000, ptr(1), GFP_KERNEL), nullptr);
	// Had the lock been retaken by a variant that leaves interrupts alone, they would be enabled
	// here.
	EXPECT_TRUE(irqs_disabled());
	xa_unlock_irq(&xi);
	xa_env_fail_reset();
	xa_destroy(&xa);
	xa_destroy(&xi);
}

TEST_F(XarrayTest, cursor_pause_next_prev_and_conflict)
{
	DEFINE_XARRAY(xa);
	// 63 and 64 lie on either side of a leaf boundary, so the walks below have to cross between
	// nodes.
	for (u32 i : {0u, 1u, 63u, 64u, 200u})
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
	XA_STATE(xas, &xa, 0);
	std::vector<unsigned long> seen;
	void *entry;
	xas_for_each(&xas, entry, ~0UL) {
		seen.push_back(xas.xa_index);
		// Pausing gives up the cursor's place in the tree, and the next step walks down again from
		// the following index. The expected list shows that nothing is skipped or seen twice.
		xas_pause(&xas);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{0, 1, 63, 64, 200}));

	xas_set(&xas, 62);
	EXPECT_EQ(xas_load(&xas), nullptr);
	// xas_next and xas_prev move by exactly one index instead of seeking an entry, so stepping
	// back from 63 yields null at 62. The moves between 63 and 64 change leaf in both directions.
	EXPECT_EQ(xas_next(&xas), xa_mk_value(63));
	EXPECT_EQ(xas_next(&xas), xa_mk_value(64));
	EXPECT_EQ(xas_prev(&xas), xa_mk_value(63));
	EXPECT_EQ(xas_prev(&xas), nullptr);
	EXPECT_EQ(xas.xa_index, 62u);

	// Conflict at a single index is the entry there.
	xas_set(&xas, 200);
	EXPECT_EQ(xas_find_conflict(&xas), xa_mk_value(200));
	xas_set(&xas, 201);
	EXPECT_EQ(xas_find_conflict(&xas), nullptr);
	xa_destroy(&xa);

	// Pausing on the last slot of a leaf at index 0xffffffff leaves bounds.
	DEFINE_XARRAY(x2);
	// No index follows 0xffffffff. If pausing simply advanced the index, a resumed walk could
	// start over at 0.
	xa_store(&x2, 0xffffffff, ptr(1), GFP_KERNEL);
	XA_STATE(x3, &x2, 0xffffffff);
	EXPECT_EQ(xas_load(&x3), ptr(1));
	xas_pause(&x3);
	EXPECT_EQ(x3.xa_node, XAS_BOUNDS);
	xa_destroy(&x2);
}

TEST_F(XarrayTest, create_range_builds_every_leaf)
{
	DEFINE_XARRAY(xa);
	XA_STATE_ORDER(xas, &xa, 0x1000, 9); // 512 indices: eight leaves
	xa_lock(&xa);
	do {
		xas_create_range(&xas);
	} while (xas_nomem_locked(&xas, GFP_KERNEL));
	EXPECT_EQ(xas_error(&xas), 0);
	// Building the range must leave the cursor at its first index and set for single entries, so
	// that it can be used for storing straight away.
	EXPECT_EQ(xas.xa_index, 0x1000u);
	EXPECT_EQ(xas.xa_shift, 0);
	for (u32 i = 0x1000; i < 0x1200; i++) {
		xas_set(&xas, i);
		// There is no retry loop here on purpose: the leaves for 0x1000 to 0x11ff exist already,
		// so a store should have nothing to allocate and no error to report.
		EXPECT_EQ(xas_store(&xas, xa_mk_value(i)), nullptr);
		EXPECT_EQ(xas_error(&xas), 0);
	}
	xa_unlock(&xa);
	EXPECT_EQ(check_tree(&xa).empty_nodes, 0u);
	xa_destroy(&xa);
}

TEST_F(XarrayTest, delete_node_prunes)
{
	DEFINE_XARRAY(xa);
	// The ten indices 128, 135 and so on up to 191 all fall in one leaf, in slot 128 >> 6 = 2 of
	// the top node. The entry at 5 is in another leaf and must survive.
	for (u32 i = 128; i < 192; i += 7)
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
	xa_store(&xa, 5, ptr(1), GFP_KERNEL);
	struct radix_tree_node *top = xa_to_node(xa.xa_head);
	struct radix_tree_node *leaf = xa_to_node(top->slots[2]);
	xa_lock(&xa);
	// The whole leaf goes with its entries still in it, and the lock must be held. Neither leaf
	// nor top may be used after this.
	xa_delete_node(leaf, nullptr);
	xa_unlock(&xa);
	EXPECT_EQ(xa_load(&xa, 128), nullptr);
	EXPECT_EQ(xa_load(&xa, 5), ptr(1));
	check_tree(&xa);
	xa_destroy(&xa);
}

/* ---- Marks, searches and id allocation ----------------------------------------- */

TEST_F(XarrayTest, marks_and_finds)
{
	DEFINE_XARRAY(xa);
	unsigned long index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ~0UL, XA_MARK_1), nullptr);
	xa_set_mark(&xa, 7, XA_MARK_1); // empty index: nothing
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));

	xa_store(&xa, 0, ptr(1), GFP_KERNEL);
	xa_set_mark(&xa, 0, XA_MARK_2); // in the head: the summary alone
	EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_2));
	xa_store(&xa, 1000, ptr(2), GFP_KERNEL);
	EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_2)); // carried into the new node
	xa_set_mark(&xa, 1000, XA_MARK_1);
	index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ~0UL, XA_MARK_1), ptr(2));
	EXPECT_EQ(index, 1000u);
	index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ~0UL, XA_PRESENT), ptr(1));
	EXPECT_EQ(index, 0u);
	// xa_find accepts an entry at the starting index itself, whereas xa_find_after begins one past
	// it. From 0xffffffff it finds nothing and doesn't wrap to 0.
	EXPECT_EQ(xa_find_after(&xa, &index, ~0UL, XA_PRESENT), ptr(2));
	index = 0xffffffff;
	EXPECT_EQ(xa_find_after(&xa, &index, ~0UL, XA_PRESENT), nullptr);
	index = 1;
	EXPECT_EQ(xa_find(&xa, &index, 999, XA_MARK_1), nullptr);
	void *dst[4] = {};
	// A limit of zero copies nothing, so the destination stays null.
	EXPECT_EQ(xa_extract(&xa, dst, 0, ~0UL, 0, XA_PRESENT), 0u);
	EXPECT_EQ(dst[0], nullptr);
	EXPECT_EQ(xa_extract(&xa, dst, 0, ~0UL, 4, XA_PRESENT), 2u);
	EXPECT_EQ(dst[1], ptr(2));
	EXPECT_EQ(xa_extract(&xa, dst, 0, ~0UL, 4, XA_MARK_2), 1u);
	xa_clear_mark(&xa, 1000, XA_MARK_1);
	// Index 1000 was the only carrier of this mark, so clearing it must also clear the summary.
	// Erasing an entry drops its marks in the same way.
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	xa_erase(&xa, 0);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	xa_destroy(&xa);
}

TEST_F(XarrayTest, alloc_bounds_and_cyclic_wrap)
{
	ktest_expect_warning("lib/xarray.cpp:");
	DEFINE_XARRAY_ALLOC1(xa);
	u32 id;
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u); // zero-busy: never 0
	// With 3 to 5 taken, the range 3 to 5 is full and gives -EBUSY, while widening it to 6 yields
	// id 6. Allocating with a null entry reserves the id: it loads as null but can't be inserted
	// over.
	for (u32 i = 3; i <= 5; i++)
		EXPECT_EQ(xa_insert(&xa, i, ptr(i), GFP_KERNEL), 0);
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(9), XA_ID_RANGE(3, 5), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_alloc(&xa, &id, nullptr, XA_ID_RANGE(3, 6), GFP_KERNEL), 0);
	EXPECT_EQ(id, 6u);
	EXPECT_EQ(xa_load(&xa, 6), nullptr); // reserved
	EXPECT_EQ(xa_insert(&xa, 6, ptr(1), GFP_KERNEL), -EBUSY);
	DEFINE_XARRAY(plain);
	// A plain array doesn't track free slots, so it can't allocate ids.
	EXPECT_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	// Emptied, an array counting from 1 still never hands out 0.
	xa_destroy(&xa);
	EXPECT_EQ(xa.xa_flags, XA_FLAGS_ALLOC1);
	EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_erase(&xa, 1);
	EXPECT_EQ(xa.xa_head, nullptr);
	EXPECT_EQ(xa.xa_flags, XA_FLAGS_ALLOC1);

	// Cyclic: wraps to the minimum with result 1; handing out the last id
	// sets next to 0 and the wrapped flag, and the next success returns 1.
	DEFINE_XARRAY_ALLOC(cy);
	u32 next = 0xfffffffe;
	EXPECT_EQ(xa_alloc_cyclic(&cy, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xfffffffeu);
	EXPECT_EQ(xa_alloc_cyclic(&cy, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(cy.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&cy, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_FALSE(cy.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
	// A next value above the range's maximum leaves nothing to try before wrapping. The search
	// restarts at 0, which is in use, so it returns id 1 with result 1.
	next = 100;
	EXPECT_EQ(xa_alloc_cyclic(&cy, &id, ptr(1), XA_ID_RANGE(0, 50), &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 1u);
	xa_destroy(&cy);
}

/* ---- Randomised model test ---------------------------------------------------- */

u32 pick_index(std::mt19937 &rng, const Model &m)
{
	// The mix favours collisions and boundaries over even spread: five of the eight draws are
	// special cases, and the other three pick from the first 0x20000 indices.
	switch (rng() % 8) {
	case 0:
		return rng() % 8;
	case 1: {
		// 64, 4096 and 0x40000 are the first indices that need a second, third and fourth level,
		// each paired with the one before it. The last two are the ends of the topmost leaf.
		static const u32 edge[] = {63, 64, 4095, 4096, 0x3ffff, 0x40000, 0xffffffc0, 0xffffffff};
		return edge[rng() % 8];
	}
	case 2:
		return rng();
	case 3:
		// Reuses an index that is already present, since random draws would seldom hit one and
		// overwrites, erases and busy inserts would go nearly untested.
		if (!m.entries.empty()) {
			auto it = m.entries.lower_bound(rng() % 0x20000);
			if (it != m.entries.end())
				return it->first;
		}
		return rng() % 300;
	case 4:
		return 0xfff00000 + rng() % 5000;
	default:
		return rng() % 0x20000;
	}
}

// Never returns null or the zero entry, so the model can treat each picked entry as present.
void *pick_entry(std::mt19937 &rng)
{
	return (rng() & 1) ? xa_mk_value(rng() & 0x7fffffff) : ptr(1 + rng() % 100000);
}

// Applies random operations to the array and the model side by side and compares every result. An
// operation that reports -ENOMEM must have changed no entry, so the model is then left as it was.
void run_model(std::mt19937 &rng, struct xarray *xa, int steps, u32 span)
{
	Model m;
	bool alloc = xa->xa_flags & XA_FLAGS_TRACK_FREE;
	u32 next = 0;
	const xa_mark_t first_mark = alloc ? 1 : 0;

	for (int step = 0; step < steps; step++) {
		u32 index = span && rng() % 8 ? rng() % span : pick_index(rng, m);
		// Index 0 of an array counting from 1 is never the caller's.
		if (!index && (xa->xa_flags & XA_FLAGS_ZERO_BUSY))
			index = 1;
		gfp_t gfp = (rng() & 1) ? GFP_KERNEL : GFP_NOWAIT;
		// One step in eight makes all allocations fail and one in eight a single early one; the
		// remaining six run without injected failures.
		unsigned inject = rng() % 8;
		if (inject == 0)
			xa_env_fail_all();
		else if (inject == 1)
			xa_env_fail_nth(1 + rng() % 4);
		auto it = m.entries.find(index);
		// The two views differ only for a reserved index: old is the zero entry, which blocks an
		// insert, while old_read is null, which is what callers get back.
		void *old = it == m.entries.end() ? nullptr : it->second;
		void *old_read = xa_is_zero(old) ? nullptr : old;

		switch (rng() % 10) {
		case 0:
		case 1:
		case 2: { // store
			void *e = (rng() % 8 == 0) ? nullptr : pick_entry(rng);
			void *r = xa_store(xa, index, e, gfp);
			// Breaking out of the switch, unlike returning, still reaches the reset of the
			// injected failures below.
			if (xa_is_err(r)) {
				ASSERT_EQ(xa_err(r), -ENOMEM);
				break;
			}
			ASSERT_EQ(r, old_read) << "store at " << index;
			if (e || alloc) {
				m.entries[index] = e ? e : XA_ZERO_ENTRY;
			} else {
				m.entries.erase(index);
				m.marks.erase(index);
			}
			break;
		}
		case 3:
		case 4: // erase
			// Erasing has no error result to allow for, even in steps where allocations are made
			// to fail.
			ASSERT_EQ(xa_erase(xa, index), old_read);
			m.entries.erase(index);
			m.marks.erase(index);
			break;
		case 5: { // insert or cmpxchg
			void *e = pick_entry(rng);
			if (rng() & 1) {
				int r = xa_insert(xa, index, e, gfp);
				if (r == -ENOMEM)
					break;
				ASSERT_EQ(r, old ? -EBUSY : 0);
				if (!old)
					m.entries[index] = e;
			} else {
				// Half the time the expected entry is usually wrong. ptr(7) may match by chance,
				// so the model compares it with old instead of assuming a mismatch.
				void *expect = (rng() & 1) ? old : ptr(7);
				void *r = xa_cmpxchg(xa, index, expect, e, gfp);
				if (xa_is_err(r)) {
					ASSERT_EQ(xa_err(r), -ENOMEM);
					break;
				}
				ASSERT_EQ(r, old_read);
				if (expect == old)
					m.entries[index] = e;
			}
			break;
		}
		case 6: { // marks
			xa_mark_t mark = first_mark + rng() % (3 - first_mark);
			if (rng() & 1) {
				xa_set_mark(xa, index, mark);
				// Marking an empty index has no effect, but a reserved one can be marked because
				// its zero entry is not null.
				if (old)
					m.marks[index] |= 1u << mark;
			} else {
				xa_clear_mark(xa, index, mark);
				if (m.marks.count(index))
					m.marks[index] &= ~(1u << mark);
			}
			bool want = m.marks.count(index) && (m.marks[index] & (1u << mark));
			ASSERT_EQ(xa_get_mark(xa, index, mark), want);
			break;
		}
		case 7: { // searches from a random start
			// The sum may overflow and land below the start, in which case the search simply runs
			// to the highest index.
			unsigned long from = index, max = (rng() & 1) ? ~0UL : index + rng() % 100000;
			if (max < from)
				max = ~0UL;
			xa_mark_t filter = (rng() & 1) ? XA_PRESENT : first_mark + rng() % (3 - first_mark);
			unsigned long found_at = from;
			void *got = xa_find(xa, &found_at, max, filter);
			void *want = nullptr;
			unsigned long want_at = 0;
			for (auto j = m.entries.lower_bound(from); j != m.entries.end() && j->first <= max; ++j) {
				if (xa_is_zero(j->second))
					continue;
				if (filter != XA_PRESENT &&
				    !(m.marks.count(j->first) && (m.marks.at(j->first) & (1u << filter))))
					continue;
				want = j->second;
				want_at = j->first;
				break;
			}
			ASSERT_EQ(got, want) << "find from " << from << " filter " << filter;
			if (want)
				ASSERT_EQ(found_at, want_at);
			break;
		}
		case 8: { // allocation (allocating arrays) or an extract
			if (!alloc) {
				void *dst[8];
				unsigned n = xa_extract(xa, dst, index, ~0UL, 8, XA_PRESENT);
				unsigned k = 0;
				for (auto j = m.entries.lower_bound(index); j != m.entries.end() && k < 8; ++j)
					if (!xa_is_zero(j->second))
						ASSERT_EQ(dst[k++], j->second);
				ASSERT_EQ(n, k);
				break;
			}
			// A range running past 0xffffffff wraps to a small hi, which is then raised to the
			// maximum. With lo = 0xfffffff0 and 100 added, hi would be 0x54.
			u32 lo = rng() % 2 ? 0 : index, hi = rng() % 2 ? 0xffffffff : lo + rng() % 200;
			if (hi < lo)
				hi = 0xffffffff;
			void *e = (rng() % 4) ? pick_entry(rng) : nullptr;
			u32 id = 0xdeadbeef;
			bool cyclic = rng() & 1;
			// The model's answer: the lowest free id in range (from next, then wrapping).
			auto lowest_free = [&](u64 from, u64 to) -> s64 {
				if (!from && (xa->xa_flags & XA_FLAGS_ZERO_BUSY))
					from = 1;
				// The counter is 64 bits wide so that the loop can end when to is 0xffffffff, and
				// the signed 64-bit result keeps -1 apart from every valid id.
				for (u64 i = from; i <= to; i++)
					if (!m.entries.count((u32)i))
						return (s64)i;
				return -1;
			};
			s64 want;
			int want_ret = 0;
			if (cyclic) {
				// The prediction must be made before the call, which updates next. A second search
				// from lo is useful only if the first one began above it.
				u32 start = std::max(lo, next);
				want = start <= hi ? lowest_free(start, hi) : -1;
				if (want < 0 && start > lo) {
					want = lowest_free(lo, hi);
					want_ret = 1;
				}
			} else {
				want = lowest_free(lo, hi);
			}
			// Read beforehand because a successful cyclic allocation clears the flag. If it was
			// set, that success reports 1 even when the id was found without a second search.
			bool wrapped_flag = xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED;
			int r = cyclic ? xa_alloc_cyclic(xa, &id, e, XA_ID_RANGE(lo, hi), &next, gfp)
				       : xa_alloc(xa, &id, e, XA_ID_RANGE(lo, hi), gfp);
			if (r == -ENOMEM)
				break;
			if (want < 0) {
				ASSERT_EQ(r, -EBUSY);
				break;
			}
			if (cyclic && wrapped_flag && want_ret == 0)
				want_ret = 1;
			if (cyclic && inject == 0 && r == 1 && want_ret == 0) {
				// The first try ran out of memory, so the second began at the minimum.
				want = lowest_free(lo, hi);
				want_ret = 1;
			}
			ASSERT_EQ(r, want_ret);
			ASSERT_EQ(id, (u32)want);
			m.entries[id] = e ? e : XA_ZERO_ENTRY;
			break;
		}
		default:
			ASSERT_EQ(xa_load(xa, index), old_read);
			break;
		}
		// Failures injected for one step must not leak into the next one or into the comparison
		// below.
		xa_env_fail_reset();
		// Draining only now and then lets removed nodes pile up, so that later steps run while
		// some are still waiting.
		if (rng() % 16 == 0)
			xa_env_drain();
		if (step % 256 == 0)
			compare(xa, m);
		// A fatal failure inside compare returns only from compare, so the loop has to stop
		// itself.
		if (testing::Test::HasFatalFailure())
			return;
	}
	compare(xa, m);
}

struct ModelCase {
	const char *name;
	gfp_t flags;
	// With 70, indices run just past the first leaf of 64, so the tree keeps changing between one
	// and two levels.
	u32 span; // most indices below this (0: spread over the whole range)
};

TEST_F(XarrayTest, randomised_model)
{
	const ModelCase cases[] = {
		{"plain", 0, 0},
		{"plain, small indices", 0, 70},
		{"allocating", XA_FLAGS_ALLOC, 0},
		{"allocating, small indices", XA_FLAGS_ALLOC, 70},
		{"allocating from 1", XA_FLAGS_ALLOC1, 0},
		{"allocating from 1, small indices", XA_FLAGS_ALLOC1, 70},
		{"irq lock", XA_FLAGS_LOCK_IRQ, 0},
	};
	// The fixed seed makes failures repeatable. The generator carries on from case to case, so
	// removing or reordering cases changes the operations in later ones.
	std::mt19937 rng(20240607);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct xarray xa;
		xa_init_flags(&xa, c.flags);
		run_model(rng, &xa, 4000, c.span);
		xa_destroy(&xa);
		xa_env_drain();
		EXPECT_EQ(xa_env_live(), baseline) << "nodes leaked";
		if (HasFatalFailure())
			return;
	}
}

} // namespace
