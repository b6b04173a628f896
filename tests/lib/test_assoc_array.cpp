// Associative array: the shape edge cases (first node, shortcuts, replace,
// delete, gc), and a model test against std::map with clustered keys that
// force splits, shortcuts and collapses, where every failed preparation
// must leave the array exactly as it was. Objects live on the host heap so
// that ASan sees any use after the array released them.
#include <array>
#include <map>
#include <random>
#include <set>
#include "ktest.h"
#include "xa_env.h"

#include <zelvo/assoc_array.h>
#include <zelvo/err.h>

namespace {

using Key = std::array<u32, 4>;

// The initial reference passes to the array when an insert is applied. A gc keep function adds one
// for the rebuilt tree, and free_object drops one.
struct Obj {
	Key key;
	int refs = 1;
};

// Runs on across tests and is never reset, so each test compares it with a value saved earlier.
int objects_freed;

// The level is a bit offset into the 128-bit key, lowest bit of word 0 first. The whole word comes
// back unshifted: level 36 gives k[1], and the caller shifts by level & 31. Levels from 128 on
// read as zero.
unsigned long key_chunk(const Key &k, int level)
{
	unsigned w = (unsigned)level / 32;
	return w < 4 ? k[w] : 0;
}

const struct assoc_array_ops ops = {
	.get_key_chunk = [](const void *key, int level) { return key_chunk(*(const Key *)key, level); },
	.get_object_key_chunk = [](const void *o, int level) { return key_chunk(((const Obj *)o)->key, level); },
	.compare_object = [](const void *o, const void *key) { return ((const Obj *)o)->key == *(const Key *)key; },
	.diff_objects =
		[](const void *o, const void *key) {
			const Key &a = ((const Obj *)o)->key, &b = *(const Key *)key;
			// Finds the lowest differing bit as a level: first words 0x05 and 0x15 differ by 0x10,
			// which gives 4. __builtin_ctz is undefined for zero, so it runs only on words that
			// differ; -1 means equal keys.
			for (int i = 0; i < 4; i++)
				if (a[i] != b[i])
					return i * 32 + __builtin_ctz(a[i] ^ b[i]);
			return -1;
		},
	.free_object =
		[](void *o) {
			Obj *obj = (Obj *)o;
			if (--obj->refs == 0) {
				delete obj;
				objects_freed++;
			}
		},
};

Obj *make(const Key &k)
{
	Obj *o = new Obj;
	o->key = k;
	return o;
}

// False covers both an error and a null edit, which means there was nothing to do. Applying uses
// the edit up, so the caller must not touch it afterwards.
bool apply(struct assoc_array_edit *edit)
{
	if (IS_ERR_OR_NULL(edit))
		return false;
	assoc_array_apply_edit(edit);
	return true;
}

/* ---- Structure -------------------------------------------------------------- */

// Everything about the tree's shape and contents, to tell whether a failed
// edit changed anything.
void snapshot(const struct assoc_array_ptr *p, std::vector<uintptr_t> &out)
{
	// Records addresses as well as contents, so a branch replaced by an equal copy also counts as
	// a change. An empty slot adds a zero, which keeps the positions of its neighbours distinct.
	out.push_back((uintptr_t)p);
	if (!p || assoc_array_ptr_is_leaf(p))
		return;
	if (assoc_array_ptr_is_shortcut(p)) {
		auto *s = assoc_array_ptr_to_shortcut(p);
		out.insert(out.end(), {(uintptr_t)s->back_pointer, (uintptr_t)s->parent_slot,
				       (uintptr_t)s->skip_to_level});
		// One key word per started 32 bits: a skip to level 8 has one word, to 36 two.
		for (int i = 0; i < (s->skip_to_level + 31) / 32; i++)
			out.push_back(s->index_key[i]);
		snapshot(s->next_node, out);
		return;
	}
	auto *n = assoc_array_ptr_to_node(p);
	out.insert(out.end(), {(uintptr_t)n->back_pointer, n->parent_slot, n->nr_leaves_on_branch});
	for (auto *c : n->slots)
		snapshot(c, out);
}

std::vector<uintptr_t> snapshot(const struct assoc_array *a)
{
	std::vector<uintptr_t> out{a->nr_leaves_on_tree};
	snapshot(a->root, out);
	return out;
}

// Compares the half-open bit range from..to, so an empty range is equal.
bool key_bits_equal(const Key &a, const Key &b, int from, int to)
{
	for (int bit = from; bit < to; bit++)
		if (((key_chunk(a, bit) ^ key_chunk(b, bit)) >> (bit & 31)) & 1)
			return false;
	return true;
}

// Checks back pointers, parent slots, counts and key placement; returns
// the leaves below p.
unsigned long check(const struct assoc_array_ptr *p, const struct assoc_array_ptr *back, int slot,
		    int level, std::vector<const Obj *> &leaves)
{
	if (assoc_array_ptr_is_shortcut(p)) {
		auto *s = assoc_array_ptr_to_shortcut(p);
		EXPECT_EQ(s->back_pointer, back);
		EXPECT_EQ(s->parent_slot, back ? slot : 0);
		EXPECT_GE(s->skip_to_level, level);
		// Each node uses up four key bits, so nodes can only start at multiples of four.
		EXPECT_EQ(s->skip_to_level % 4, 0);
		// Leaves are appended during the descent, so those from this index on are the ones below
		// this shortcut.
		size_t first = leaves.size();
		EXPECT_TRUE(assoc_array_ptr_is_node(s->next_node));
		unsigned long n = check(s->next_node, p, 0, s->skip_to_level, leaves);
		Key sk{};
		for (int i = 0; i < (s->skip_to_level + 31) / 32 && i < 4; i++)
			sk[i] = s->index_key[i];
		// Key bits from the skip level on are clear.
		if (s->skip_to_level % 32)
			EXPECT_EQ(sk[s->skip_to_level / 32] >> (s->skip_to_level % 32), 0u);
		for (size_t i = first; i < leaves.size(); i++)
			EXPECT_TRUE(key_bits_equal(leaves[i]->key, sk, 0, s->skip_to_level)) << "shortcut key";
		return n;
	}
	auto *node = assoc_array_ptr_to_node(p);
	EXPECT_EQ(node->back_pointer, back);
	// Only a node parent gives a meaningful slot; the root and a node below a shortcut carry 0.
	EXPECT_EQ(node->parent_slot, back && assoc_array_ptr_is_node(back) ? slot : 0);
	unsigned long n = 0;
	for (int i = 0; i < 16; i++) {
		auto *c = node->slots[i];
		if (!c)
			continue;
		// A leaf held directly may sit in any slot: the first insert below puts a key with low
		// nibble 1 into slot 0. So only its presence is counted here.
		if (assoc_array_ptr_is_leaf(c)) {
			leaves.push_back((const Obj *)assoc_array_ptr_to_leaf(c));
			n++;
			continue;
		}
		size_t first = leaves.size();
		n += check(c, p, i, level + 4, leaves);
		// Metadata sits in the slot of the segment its whole branch shares.
		for (size_t j = first; j < leaves.size(); j++)
			EXPECT_EQ((key_chunk(leaves[j]->key, level) >> (level & 31)) & 15, (unsigned long)i);
	}
	EXPECT_EQ(node->nr_leaves_on_branch, n);
	return n;
}

// Compares both ways: each model entry must be found and seen in the tree, and equal sizes then
// rule out extra leaves. An ASSERT here ends only this function, so a caller that must stop has to
// test HasFatalFailure.
template <typename M> void check_array(const struct assoc_array *a, const M &model)
{
	std::vector<const Obj *> leaves;
	if (a->root)
		EXPECT_EQ(check(a->root, nullptr, 0, 0, leaves), a->nr_leaves_on_tree);
	else
		EXPECT_EQ(a->nr_leaves_on_tree, 0u);
	EXPECT_EQ(a->nr_leaves_on_tree, model.size());
	std::set<const Obj *> seen(leaves.begin(), leaves.end());
	EXPECT_EQ(seen.size(), leaves.size()) << "leaf twice in the tree";
	for (auto &[k, o] : model) {
		ASSERT_EQ(assoc_array_find(a, &ops, &k), o);
		ASSERT_TRUE(seen.count(o));
	}
	std::set<const void *> it;
	assoc_array_iterate(a, [](const void *o, void *d) { ((std::set<const void *> *)d)->insert(o); return 0; }, &it);
	EXPECT_EQ(it.size(), model.size());
}

class AssocArrayTest : public XaEnvTest {
protected:
	struct assoc_array a;
	int freed0 = 0;
	void SetUp() override
	{
		XaEnvTest::SetUp();
		assoc_array_init(&a);
		freed0 = objects_freed;
	}
	void TearDown() override
	{
		// The array goes first, since its metadata would otherwise still count as live in the
		// comparison with the baseline.
		assoc_array_teardown(&a, &ops);
		XaEnvTest::TearDown();
		EXPECT_EQ(xa_env_live(), baseline) << "metadata leaked";
	}
};

TEST_F(AssocArrayTest, first_insert_makes_one_node)
{
	Key k{1, 2, 3, 4};
	Obj *o = make(k);
	ASSERT_TRUE(apply(assoc_array_insert(&a, &ops, &k, o)));
	ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
	EXPECT_EQ(assoc_array_ptr_to_node(a.root)->slots[0], assoc_array_leaf_to_ptr(o));
	EXPECT_EQ(a.nr_leaves_on_tree, 1u);
	EXPECT_EQ(assoc_array_find(&a, &ops, &k), o);
	// Shares the first 96 bits with the stored key, so in a tree of one node only the full key
	// comparison can reject it.
	Key other{1, 2, 3, 5};
	EXPECT_EQ(assoc_array_find(&a, &ops, &other), nullptr);
}

TEST_F(AssocArrayTest, seventeenth_key_makes_a_shortcut)
{
	std::map<Key, Obj *> m;
	// All share key bits 0-7; bit 8 on they differ.
	for (u32 i = 0; i < 17; i++) {
		// Seventeen keys overflow the 16 slots of a node. At level 8 only i = 0 and i = 16 (0x005
		// and 0x1005) share a nibble; they part at level 12.
		Key k{0x05u | (i << 8), 0, 0, 0};
		m[k] = make(k);
		ASSERT_TRUE(apply(assoc_array_insert(&a, &ops, &k, m[k])));
	}
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
	auto *s = assoc_array_ptr_to_shortcut(a.root);
	EXPECT_EQ(s->skip_to_level, 8);
	EXPECT_EQ(s->index_key[0], 0x05u);
	check_array(&a, m);
	// A key that parts at bit 4, inside the shortcut, splits it: a shortcut
	// over bits 0-3, a node at level 4 holding the old branch in slot 0 and
	// the new leaf in slot 1.
	auto *old_next = s->next_node;
	Key odd{0x15, 0, 0, 0};
	m[odd] = make(odd);
	ASSERT_TRUE(apply(assoc_array_insert(&a, &ops, &odd, m[odd])));
	check_array(&a, m);
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
	s = assoc_array_ptr_to_shortcut(a.root);
	EXPECT_EQ(s->skip_to_level, 4);
	auto *x = assoc_array_ptr_to_node(s->next_node);
	EXPECT_EQ(x->slots[0], old_next);
	EXPECT_EQ(x->slots[1], assoc_array_leaf_to_ptr(m[odd]));
	EXPECT_EQ(x->nr_leaves_on_branch, 18u);

	// Garbage collection keeping everything keeps the shape's meaning;
	// keeping two collapses the array into one node.
	auto keep_all = [](void *o, void *) { ((Obj *)o)->refs++; return true; };
	// Without the extra reference, releasing the old tree would delete objects that the new tree
	// still holds.
	EXPECT_EQ(assoc_array_gc(&a, &ops, keep_all, nullptr), 0);
	check_array(&a, m);
	xa_env_drain();
	auto keep_two = [](void *o, void *) {
		Obj *obj = (Obj *)o;
		if (obj->key[0] != 0x05 && obj->key[0] != 0x15)
			return false;
		obj->refs++;
		return true;
	};
	EXPECT_EQ(assoc_array_gc(&a, &ops, keep_two, nullptr), 0);
	// Filters on the map's own key and not through the object, which the gc may already have
	// deleted.
	for (auto it = m.begin(); it != m.end();)
		it = (it->first[0] == 0x05 || it->first[0] == 0x15) ? std::next(it) : m.erase(it);
	check_array(&a, m);
	EXPECT_TRUE(assoc_array_ptr_is_node(a.root));
	EXPECT_EQ(a.nr_leaves_on_tree, 2u);
}

TEST_F(AssocArrayTest, equal_key_replaces_after_grace_period)
{
	Key k{7, 7, 7, 7};
	Obj *o1 = make(k), *o2 = make(k);
	ASSERT_TRUE(apply(assoc_array_insert(&a, &ops, &k, o1)));
	// Settles the first insert, so that the free counted below comes from the replacement alone.
	xa_env_drain();
	ASSERT_TRUE(apply(assoc_array_insert(&a, &ops, &k, o2)));
	EXPECT_EQ(a.nr_leaves_on_tree, 1u);
	EXPECT_EQ(assoc_array_find(&a, &ops, &k), o2);
	EXPECT_EQ(objects_freed, freed0) << "freed before the grace period";
	xa_env_drain();
	EXPECT_EQ(objects_freed, freed0 + 1);
}

TEST_F(AssocArrayTest, delete_last_and_missing)
{
	Key k{9, 0, 0, 0}, missing{10, 0, 0, 0};
	ASSERT_TRUE(apply(assoc_array_insert(&a, &ops, &k, make(k))));
	long live = xa_env_live();
	// Null means the key was not there, as opposed to an error pointer, and no metadata may stay
	// allocated for it.
	EXPECT_EQ(assoc_array_delete(&a, &ops, &missing), nullptr);
	EXPECT_EQ(xa_env_live(), live);
	ASSERT_TRUE(apply(assoc_array_delete(&a, &ops, &k)));
	// Deleting the last leaf removes the root too, whereas a gc that rejects everything leaves an
	// empty node.
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	EXPECT_EQ(assoc_array_clear(&a, &ops), nullptr);
	xa_env_drain();
	EXPECT_EQ(objects_freed, freed0 + 1);
}

TEST_F(AssocArrayTest, cancelled_insert_and_set_leaf)
{
	Key k{3, 1, 4, 1};
	// An insert can be prepared from the key alone. Nothing shows in the array until the edit is
	// applied, so cancelling leaves the root null.
	struct assoc_array_edit *e = assoc_array_insert(&a, &ops, &k, nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_cancel_edit(e);
	EXPECT_EQ(a.root, nullptr);
	Obj *o = make(k);
	e = assoc_array_insert(&a, &ops, &k, nullptr);
	// The leaf has to be in place before the edit is applied, as applying publishes it.
	assoc_array_set_leaf(e, o);
	assoc_array_apply_edit(e);
	EXPECT_EQ(assoc_array_find(&a, &ops, &k), o);
}

TEST_F(AssocArrayTest, gc_rejecting_everything_leaves_an_empty_node)
{
	for (u32 i = 0; i < 300; i++) {
		Key k{i * 2654435761u, i, 0, 0};
		ASSERT_TRUE(apply(assoc_array_insert(&a, &ops, &k, make(k))));
	}
	EXPECT_EQ(assoc_array_gc(&a, &ops, [](void *, void *) { return false; }, nullptr), 0);
	ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
	auto *n = assoc_array_ptr_to_node(a.root);
	for (auto *s : n->slots)
		EXPECT_EQ(s, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	xa_env_drain();
	EXPECT_EQ(objects_freed, freed0 + 300);
}

/* ---- Model test --------------------------------------------------------------- */

Key pick_key(std::mt19937 &rng)
{
	// The first three words share the low nibble 5, so they collide at level 0. 0x00000005 and
	// 0xffffff05 agree up to bit 7 and part at level 8.
	static const u32 prefix[] = {0x00000005, 0x12345675, 0xffffff05, 0x80000000};
	Key k{};
	switch (rng() % 5) {
	case 0: // anything
		for (auto &w : k)
			w = rng();
		break;
	case 1: // one of a few words, then a little variety deep down
		k = {prefix[rng() % 4], prefix[rng() % 4], (u32)(rng() % 4) << 28, rng() % 3};
		break;
	case 2: // identical but for the last word's top bits: long shortcuts
		// The six varying bits are key bits 122 to 127, so these keys agree on everything below
		// and part only in the last two levels, 120 and 124.
		k = {prefix[0], prefix[1], prefix[2], (u32)(rng() % 64) << 26};
		break;
	case 3: // the same low nibble everywhere: every level clusters
		k = {(u32)(rng() % 40) << 4 | 5, 0, 0, 0};
		break;
	default: // small keys
		// Only 400 such keys exist, so inserts often hit a stored key and test replacement.
		k = {rng() % 200, 0, 0, rng() % 2};
		break;
	}
	return k;
}

TEST_F(AssocArrayTest, randomised_model)
{
	std::mt19937 rng(31337);
	// Mirrors the array with plain pointers; the references belong to the array.
	std::map<Key, Obj *> m;
	for (int step = 0; step < 8000; step++) {
		Key k = pick_key(rng);
		// Phases of growth and of shrinking: splits, then collapses.
		bool growing = (step / 1000) % 2 == 0;
		// Out of 100 draws, growth has 70 inserts and 26 deletes, shrinking 30 and 66; both have 3
		// gcs and 1 clear.
		unsigned r100 = rng() % 100, op;
		if (r100 < (growing ? 70u : 30u))
			op = 0; // insert
		else if (r100 < 96)
			op = 10; // delete
		else if (r100 < 99)
			op = 17; // gc
		else
			op = 19; // clear, now and then
		// While shrinking, three in four deletes take a stored key, and half of the others do so
		// further down. Random keys alone would mostly miss.
		if (op == 10 && !growing && !m.empty() && (rng() % 4))
			k = std::next(m.begin(), rng() % m.size())->first;
		bool fail = rng() % 5 == 0;
		std::vector<uintptr_t> before;
		if (fail) {
			before = snapshot(&a);
			// The nth failure may lie beyond the allocations an operation makes. It then succeeds,
			// which is why the outcome is tracked apart in failed.
			if (rng() & 1)
				xa_env_fail_all();
			else
				xa_env_fail_nth(1 + rng() % 4);
		}
		struct assoc_array_edit *e = nullptr;
		bool failed = false;
		if (op < 10) {
			Obj *o = make(k);
			e = assoc_array_insert(&a, &ops, &k, o);
			// Failures are meant for the preparation only, so injection ends before the edit is
			// applied or anything else runs.
			xa_env_fail_reset();
			if (IS_ERR(e)) {
				ASSERT_EQ(PTR_ERR(e), -ENOMEM);
				// A failed insert never took the object, so the test still owns it and deletes it
				// directly, without counting it in objects_freed.
				delete o;
				failed = true;
			} else {
				assoc_array_apply_edit(e);
				m[k] = o;
			}
		} else if (op < 17) {
			if (!m.empty() && (rng() & 1))
				k = std::next(m.begin(), rng() % m.size())->first;
			e = assoc_array_delete(&a, &ops, &k);
			xa_env_fail_reset();
			if (IS_ERR(e)) {
				ASSERT_EQ(PTR_ERR(e), -ENOMEM);
				failed = true;
			} else if (!e) {
				ASSERT_FALSE(m.count(k));
			} else {
				ASSERT_TRUE(m.count(k));
				assoc_array_apply_edit(e);
				m.erase(k);
			}
		} else if (op < 19) {
			// Keep about nine in ten; the keep function takes a reference.
			std::map<Obj *, int> kept; // object, references before the gc
			// The gc takes a plain function pointer, so the lambda cannot capture and gets its
			// state through the void pointer.
			struct Ctx {
				std::mt19937 *rng;
				std::map<Obj *, int> *kept;
			} ctx{&rng, &kept};
			int r = assoc_array_gc(
				&a, &ops,
				[](void *o, void *d) {
					auto *c = (Ctx *)d;
					if ((*c->rng)() % 10 == 0)
						return false;
					(*c->kept)[(Obj *)o] = ((Obj *)o)->refs++;
					return true;
				},
				&ctx);
			xa_env_fail_reset();
			// After a failure the rejected objects are still in the array, so the model stays as
			// it is and the kept ones must be back at their earlier counts.
			if (r) {
				ASSERT_EQ(r, -ENOMEM);
				failed = true;
				for (auto &[o, refs] : kept)
					ASSERT_EQ(o->refs, refs) << "reference of a failed gc not dropped";
			} else {
				for (auto it = m.begin(); it != m.end();)
					it = kept.count(it->second) ? std::next(it) : m.erase(it);
			}
		} else {
			// With the 1 in 100 draw above this clears about once in 1600 steps, or five times a
			// run, so the array has time to grow.
			e = (rng() % 16 == 0) ? assoc_array_clear(&a, &ops) : nullptr;
			xa_env_fail_reset();
			if (IS_ERR(e)) {
				failed = true;
			} else if (e) {
				assoc_array_apply_edit(e);
				m.clear();
			}
		}
		// The snapshot is taken only when a failure was injected; an error without one meets an
		// empty vector and fails here too.
		if (failed)
			ASSERT_EQ(snapshot(&a), before) << "a failed preparation changed the array";
		// Draining only now and then lets later edits run while earlier releases are still
		// pending.
		if (rng() % 8 == 0)
			xa_env_drain();
		if (step % 200 == 0 || failed) {
			check_array(&a, m);
			if (HasFatalFailure())
				return;
		}
	}
	check_array(&a, m);
	// Earlier releases must finish before the count is read, or they would be taken for
	// teardown's. Teardown then has to free one object per model entry; a stray gc reference would
	// make it fewer.
	xa_env_drain();
	int freed = objects_freed;
	size_t n = m.size();
	assoc_array_teardown(&a, &ops);
	xa_env_drain();
	EXPECT_EQ(objects_freed, freed + (int)n);
}

} // namespace
