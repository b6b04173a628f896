/*
 * Checks the red-black tree, its cached and augmented forms, and the timer queue on top of it,
 * mostly by comparing them with a simple sorted model. The tests do the user's half of an insert
 * themselves: they descend, link the node, then call the rebalancing function. validate() judges
 * the result from the raw links and colour bits, so it does not depend on rb_next() and its
 * relatives, which forward() and backward() test. The augmented tests send rotations through
 * recording_rotate() into the shared vector rotations, which has to be cleared before each
 * measured operation. Random sequences use fixed seeds, so a failing step can be repeated.
 */
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/rbtree.h>
#include <zelvo/rbtree_augmented.h>
#include <zelvo/timerqueue.h>

namespace {

struct item {
	// The tree links this member by address, so an item must not move while it is in a tree. The
	// vectors of items are therefore sized once and never grow.
	struct rb_node rb;
	int key;
	// Augmented trees: the largest key in the subtree and its size.
	int subtree_max;
};

int key_of(const struct rb_node *n) { return rb_entry(n, const struct item, rb)->key; }

// Checks every invariant of a tree and returns its in-order keys.
std::vector<int> validate(const struct rb_root *root, std::string *err)
{
	std::vector<int> keys;
	// An empty string means the tree is valid. Later findings overwrite earlier ones, so the
	// caller sees the last problem found.
	err->clear();
	const struct rb_node *r = root->node;
	if (!r)
		return keys;
	// The parent word packs the parent's address with flags in its two low bits. A value above 3
	// therefore means that the address part is not null.
	if (r->parent_colour > 3)
		*err = "root has a parent";
	// Bit 0 set means black, clear means red.
	if (!(r->parent_colour & 1))
		*err = "root is red";

	// Black height of every subtree; parents and colours checked on the way.
	std::function<int(const struct rb_node *)> walk = [&](const struct rb_node *n) -> int {
		// A missing child counts as a black leaf, so its height is 1.
		if (!n)
			return 1;
		if (n->parent_colour & 2)
			*err = "bit 1 of a parent word set";
		for (const struct rb_node *c : {n->left, n->right}) {
			if (!c)
				continue;
			if (rb_parent(c) != n)
				*err = "child's parent pointer is wrong";
			// Two red nodes in a row would let one path grow beyond twice the length of another.
			if (!(n->parent_colour & 1) && !(c->parent_colour & 1))
				*err = "red node with a red child";
		}
		int lh = walk(n->left);
		// Pushing the key between the two recursive calls gives the in-order sequence.
		keys.push_back(key_of(n));
		int rh = walk(n->right);
		// Each path down from a node must pass the same number of black nodes. Only black nodes
		// add to the returned height, so comparing the two sides at each node covers the whole
		// tree.
		if (lh != rh)
			*err = "black heights differ";
		return lh + (n->parent_colour & 1);
	};
	walk(r);
	// Equal neighbours pass, because duplicate keys are allowed.
	if (!std::is_sorted(keys.begin(), keys.end()))
		*err = "in-order sequence not ascending";
	return keys;
}

// Keys in order through rb_first/rb_next, and backwards through rb_last/rb_prev.
std::vector<int> forward(const struct rb_root *root)
{
	std::vector<int> v;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		v.push_back(key_of(n));
	return v;
}

std::vector<int> backward(const struct rb_root *root)
{
	std::vector<int> v;
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		v.push_back(key_of(n));
	// Reversing makes the result directly comparable with forward().
	std::reverse(v.begin(), v.end());
	return v;
}

// The user's half of an insert: descend, link, then rebalance. Equal keys go right.
void insert(struct rb_root *root, struct item *it, bool *went_left_only = nullptr)
{
	// p is the address of the link to fill, either the root pointer or a child pointer, so an
	// empty tree needs no special case.
	struct rb_node **p = &root->node, *parent = nullptr;
	bool left_only = true;
	while (*p) {
		parent = *p;
		// The strict comparison places a new item behind those with the same key.
		if (it->key < key_of(parent)) {
			p = &parent->left;
		} else {
			p = &parent->right;
			left_only = false;
		}
	}
	// Linking has to come first: it hangs the node at *p under its parent, and rb_insert_color()
	// then repairs colours and balance starting from that node.
	rb_link_node(&it->rb, parent, p);
	if (went_left_only)
		*went_left_only = left_only;
	rb_insert_color(&it->rb, root);
}

struct tree_fixture {
	struct rb_root root = RB_ROOT;
	std::vector<item> items;
	explicit tree_fixture(size_t n) : items(n) {}
};

} // namespace

// Inserting 3 rotates 1 below 2, 5 rotates 3 below 4, and 7 rotates 5 below 6; 4 and 6 need
// recolouring only. So 2 stays the root from the third insert on, and the tree is validated after
// each step.
TEST(rbtree, ascending_inserts_stay_balanced)
{
	tree_fixture t(7);
	std::string err;
	for (int i = 0; i < 7; i++) {
		t.items[i].key = i + 1;
		insert(&t.root, &t.items[i]);
		validate(&t.root, &err);
		ASSERT_EQ(err, "") << "after inserting " << i + 1;
	}
	EXPECT_TRUE(rb_is_black(t.root.node));
	EXPECT_EQ(forward(&t.root), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
	EXPECT_EQ(backward(&t.root), forward(&t.root));
	EXPECT_EQ(key_of(t.root.node), 2) << "ascending inserts rotate 2 up to the root";
	EXPECT_EQ(rb_next(&t.items[6].rb), nullptr);
	EXPECT_EQ(rb_prev(&t.items[0].rb), nullptr);
}

TEST(rbtree, erase_cases)
{
	struct erase_case {
		const char *what;
		std::vector<int> keys;
		int erase;
	};
	// Trees built by ascending inserts of these keys have known shapes.
	const erase_case cases[] = {
		{"only node", {1}, 1},
		{"leaf", {1, 2, 3}, 3},
		{"root whose successor is its right child", {1, 2, 3}, 2},
		{"node whose successor is deeper", {1, 2, 3, 4, 5, 6, 7}, 4},
		{"black leaf forcing a rebalance", {1, 2, 3, 4, 5, 6, 7, 8}, 1},
		{"node with only a left child", {5, 3, 8, 1}, 3},
		{"node with only a right child", {5, 3, 8, 9}, 8},
	};
	for (const erase_case &c : cases) {
		SCOPED_TRACE(c.what);
		tree_fixture t(c.keys.size());
		for (size_t i = 0; i < c.keys.size(); i++) {
			t.items[i].key = c.keys[i];
			insert(&t.root, &t.items[i]);
		}
		struct item *victim = nullptr;
		for (auto &it : t.items)
			if (it.key == c.erase)
				victim = &it;
		ASSERT_NE(victim, nullptr);
		// These two checks make sure the tree really has the shape the case is named after. With
		// keys 1..7 the right child of 4 is 6, whose left child 5 is the successor.
		if (std::string(c.what) == "root whose successor is its right child")
			ASSERT_EQ(t.root.node, &victim->rb);
		if (std::string(c.what) == "node whose successor is deeper")
			ASSERT_NE(victim->rb.right->left, nullptr);
		// The eight-key case has 4 at the root, 2 and 6 red below it, and 1 and 3 black below 2.
		// Removing 1 leaves that side one black node short.
		rb_erase(&victim->rb, &t.root);
		std::string err;
		std::vector<int> keys = validate(&t.root, &err);
		EXPECT_EQ(err, "");
		std::vector<int> want = c.keys;
		std::sort(want.begin(), want.end());
		want.erase(std::find(want.begin(), want.end(), c.erase));
		EXPECT_EQ(keys, want);
		EXPECT_EQ(forward(&t.root), want);
	}
}

TEST(rbtree, randomised_insert_erase_keeps_invariants)
{
	std::mt19937 rng(104);
	const int n = 300;
	tree_fixture t(n);
	std::multiset<int> model;
	std::vector<int> linked;
	std::string err;

	for (int step = 0; step < 3000; step++) {
		// Inserts are twice as likely as erases, so the tree fills up. An empty tree forces an
		// insert and a full one forces an erase.
		bool do_insert = linked.size() < (size_t)n && (linked.empty() || rng() % 3 != 0);
		if (do_insert) {
			// Pick an unlinked item.
			int i;
			do
				i = (int)(rng() % n);
			while (std::find(linked.begin(), linked.end(), i) != linked.end());
			// The 200 possible keys for 300 items make duplicates certain once more than 200 are
			// linked.
			t.items[i].key = (int)(rng() % 200) - 100; // duplicates and negatives
			insert(&t.root, &t.items[i]);
			linked.push_back(i);
			model.insert(t.items[i].key);
		} else {
			size_t pos = rng() % linked.size();
			int i = linked[pos];
			rb_erase(&t.items[i].rb, &t.root);
			// Erasing does not reset the node's own words, so they are cleared here by hand.
			RB_CLEAR_NODE(&t.items[i].rb);
			linked.erase(linked.begin() + pos);
			// Erasing through find() removes one copy; erasing by value would drop each duplicate
			// of the key from the model.
			model.erase(model.find(t.items[i].key));
		}
		std::vector<int> keys = validate(&t.root, &err);
		ASSERT_EQ(err, "") << "step " << step;
		ASSERT_EQ(keys, std::vector<int>(model.begin(), model.end())) << "step " << step;
	}
	EXPECT_EQ(forward(&t.root), backward(&t.root));
}

TEST(rbtree, empty_nodes_and_roots)
{
	struct rb_root root = RB_ROOT;
	struct item it = {};
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	EXPECT_EQ(rb_next_postorder(nullptr), nullptr);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));

	it.key = 1;
	insert(&root, &it);
	EXPECT_EQ(it.rb.parent_colour, 1u) << "the root has no parent and is black";
	rb_erase(&it.rb, &root);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));

	RB_CLEAR_NODE(&it.rb);
	EXPECT_TRUE(RB_EMPTY_NODE(&it.rb));
	// An unlinked node is marked by a parent word that points at the node itself, which no linked
	// node can have. rb_next() and rb_prev() recognise the mark and return null.
	EXPECT_EQ(it.rb.parent_colour, (unsigned long)&it.rb);
	EXPECT_EQ(rb_next(&it.rb), nullptr);
	EXPECT_EQ(rb_prev(&it.rb), nullptr);
}

TEST(rbtree, postorder_visits_children_first_and_allows_freeing)
{
	std::mt19937 rng(7);
	const int n = 64;
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < n; i++) {
		// Separate heap allocations let the address sanitizer notice a read of a single freed
		// node.
		struct item *it = new item();
		it->key = (int)(rng() % 1000);
		insert(&root, it);
	}
	std::set<const struct rb_node *> seen;
	const struct rb_node *last = nullptr;
	for (struct rb_node *p = rb_first_postorder(&root); p; p = rb_next_postorder(p)) {
		for (const struct rb_node *c : {p->left, p->right})
			if (c)
				EXPECT_TRUE(seen.count(c)) << "a child comes before its parent";
		// A node that turned up twice would be freed twice by the loop below.
		EXPECT_FALSE(seen.count(p));
		seen.insert(p);
		last = p;
	}
	EXPECT_EQ(seen.size(), (size_t)n);
	EXPECT_EQ(last, root.node) << "the root comes last";

	// Freeing each entry as it is visited (ASan checks that no freed node is read).
	struct item *pos, *next;
	int freed = 0;
	// The macro fetches the next entry before the body runs, so pos may be deleted. Nothing is
	// unlinked, which leaves root pointing at freed memory, so it must not be used after the loop.
	rbtree_postorder_for_each_entry_safe(pos, next, &root, rb) {
		delete pos;
		freed++;
	}
	EXPECT_EQ(freed, n);
}

TEST(rbtree, replace_node_takes_place_colour_and_children)
{
	// The plain and the RCU variant must give the same final tree; no concurrent reader is
	// involved here.
	for (bool rcu : {false, true}) {
		tree_fixture t(15);
		for (int i = 0; i < 15; i++) {
			t.items[i].key = i * 10;
			insert(&t.root, &t.items[i]);
		}
		// After fifteen ascending inserts 30 is the root and 70 its right child, while 0 and 140
		// have no child on their outer side. This covers both a change of the root pointer and a
		// change of a parent's child pointer.
		for (int victim_key : {70, 30, 0, 140}) { // root, inner, leftmost, rightmost
			struct item *victim = nullptr;
			for (struct rb_node *n = rb_first(&t.root); n; n = rb_next(n))
				if (key_of(n) == victim_key)
					victim = rb_entry(n, struct item, rb);
			ASSERT_NE(victim, nullptr);
			// The links are copied just before the swap, since earlier rounds have already
			// replaced some neighbours.
			struct rb_node before = victim->rb;
			struct item *repl = new item();
			repl->key = victim_key; // same key keeps the order valid
			if (rcu)
				rb_replace_node_rcu(&victim->rb, &repl->rb, &t.root);
			else
				rb_replace_node(&victim->rb, &repl->rb, &t.root);
			EXPECT_EQ(repl->rb.parent_colour, before.parent_colour);
			EXPECT_EQ(repl->rb.left, before.left);
			EXPECT_EQ(repl->rb.right, before.right);
			std::string err;
			validate(&t.root, &err);
			EXPECT_EQ(err, "");
			bool found = false;
			// The walk shows that the neighbours were redirected as well: the old node must not
			// turn up and the new one must.
			for (struct rb_node *n = rb_first(&t.root); n; n = rb_next(n)) {
				EXPECT_NE(n, &victim->rb);
				found |= n == &repl->rb;
			}
			EXPECT_TRUE(found);
		}
		struct item *pos, *next;
		rbtree_postorder_for_each_entry_safe(pos, next, &t.root, rb) {
			// The tree now mixes items owned by the vector with heap replacements. The address
			// range tells them apart, and only the replacements may be deleted.
			if (pos < t.items.data() || pos >= t.items.data() + t.items.size())
				delete pos;
		}
	}
}

TEST(rbtree, cached_tree_tracks_leftmost)
{
	std::mt19937 rng(42);
	const int n = 200;
	std::vector<item> items(n);
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::vector<int> linked;
	std::string err;

	for (int step = 0; step < 2000; step++) {
		if (linked.size() < (size_t)n && (linked.empty() || rng() % 2)) {
			int i;
			do
				i = (int)(rng() % n);
			while (std::find(linked.begin(), linked.end(), i) != linked.end());
			items[i].key = (int)(rng() % 500);
			struct rb_node **p = &root.root.node, *parent = nullptr;
			// This stays true only if the descent never turns right. A key equal to the current
			// smallest goes right, so a tie does not take over the cached position.
			bool leftmost = true;
			while (*p) {
				parent = *p;
				if (items[i].key < key_of(parent)) {
					p = &parent->left;
				} else {
					p = &parent->right;
					leftmost = false;
				}
			}
			rb_link_node(&items[i].rb, parent, p);
			rb_insert_color_cached(&items[i].rb, &root, leftmost);
			linked.push_back(i);
		} else {
			size_t pos = rng() % linked.size();
			struct rb_node *node = &items[linked[pos]].rb;
			bool was_leftmost = root.leftmost == node;
			// The successor must be read before the erase, while the node's links are still valid.
			struct rb_node *next = rb_next(node);
			struct rb_node *ret = rb_erase_cached(node, &root);
			// The return value is the new leftmost node if the cached one was erased, otherwise
			// null. It is also null when the last node goes, because next is null then.
			EXPECT_EQ(ret, was_leftmost ? next : nullptr);
			linked.erase(linked.begin() + pos);
		}
		validate(&root.root, &err);
		ASSERT_EQ(err, "") << "step " << step;
		// The cached pointer must agree with a fresh descent to the left end.
		ASSERT_EQ(rb_first_cached(&root), rb_first(&root.root)) << "step " << step;
	}
}

// Augmented trees: a subtree maximum, with every rotation callback recorded.
namespace {

struct rotation {
	struct rb_node *old_, *new_;
	// Evaluated inside the callback, because later rotations in the same operation can change
	// these links again.
	bool new_is_parent_of_old;
};
// Shared by the augmented tests and appended to by recording_rotate(). Leftover entries would be
// counted as part of the next operation.
std::vector<rotation> rotations;

int item_key(const struct item *it) { return it->key; }

// Generates max_cb_inner, whose callbacks keep subtree_max equal to the largest item_key() in each
// subtree.
RB_DECLARE_CALLBACKS_MAX(static, max_cb_inner, struct item, rb, int, subtree_max, item_key)

void recording_rotate(struct rb_node *old_, struct rb_node *new_)
{
	// By the time of the callback new_ has taken the higher place and old_ must already be its
	// child.
	rotations.push_back({old_, new_, new_->left == old_ || new_->right == old_});
	max_cb_inner.rotate(old_, new_);
}

// Propagation and copying use the generated callbacks directly; only rotation takes the detour
// that records it.
const struct rb_augment_callbacks max_cb = {
	.propagate = max_cb_inner.propagate, .copy = max_cb_inner.copy, .rotate = recording_rotate,
};

// Every node's summary must equal the maximum recomputed from scratch.
int check_max(const struct rb_node *n, std::string *err)
{
	// INT_MIN is neutral for the maximum, so a missing child has no influence.
	if (!n)
		return INT_MIN;
	const struct item *it = rb_entry(n, const struct item, rb);
	int m = std::max({it->key, check_max(n->left, err), check_max(n->right, err)});
	if (m != it->subtree_max)
		*err = "summary of key " + std::to_string(it->key) + " is " + std::to_string(it->subtree_max) +
		       ", should be " + std::to_string(m);
	// Returning the recomputed value and not the stored one keeps a wrong summary from making its
	// ancestors look wrong too.
	return m;
}

void augmented_insert(struct rb_root *root, struct item *it)
{
	struct rb_node **p = &root->node, *parent = nullptr;
	// The descent raises the summaries it passes.
	while (*p) {
		parent = *p;
		struct item *pi = rb_entry(parent, struct item, rb);
		// Raising the maxima on the way down leaves the ancestors correct before the node is
		// linked, so the rebalancing only has to repair the nodes it rotates.
		if (pi->subtree_max < it->key)
			pi->subtree_max = it->key;
		p = it->key < pi->key ? &parent->left : &parent->right;
	}
	// The new leaf's summary must be set before rebalancing, because a rotation may read it.
	it->subtree_max = it->key;
	rb_link_node(&it->rb, parent, p);
	rb_insert_augmented(&it->rb, root, &max_cb);
}

} // namespace

TEST(rbtree, augmented_summaries_survive_every_rotation)
{
	std::mt19937 rng(1104);
	const int n = 250;
	std::vector<item> items(n);
	struct rb_root root = RB_ROOT;
	std::vector<int> linked;
	std::multiset<int> model;
	size_t total_rotations = 0;

	for (int step = 0; step < 3000; step++) {
		// Cleared per step, so that the limits below apply to a single insert or erase.
		rotations.clear();
		bool grow = linked.size() < (size_t)n && (linked.empty() || rng() % 3 != 0);
		if (grow) {
			int i;
			do
				i = (int)(rng() % n);
			while (std::find(linked.begin(), linked.end(), i) != linked.end());
			items[i].key = (int)(rng() % 10000);
			augmented_insert(&root, &items[i]);
			linked.push_back(i);
			model.insert(items[i].key);
		} else {
			size_t pos = rng() % linked.size();
			int i = linked[pos];
			rb_erase_augmented(&items[i].rb, &root, &max_cb);
			linked.erase(linked.begin() + pos);
			model.erase(model.find(items[i].key));
		}
		std::string err;
		// validate() works here as well, since it looks at keys, links and colours and ignores the
		// summaries.
		std::vector<int> keys = validate(&root, &err);
		ASSERT_EQ(err, "") << "step " << step;
		ASSERT_EQ(keys, std::vector<int>(model.begin(), model.end()));
		check_max(root.node, &err);
		ASSERT_EQ(err, "") << "step " << step;
		// An insert rotates at most twice, an erase at most three times.
		ASSERT_LE(rotations.size(), grow ? 2u : 3u) << "step " << step;
		for (const rotation &r : rotations)
			ASSERT_TRUE(r.new_is_parent_of_old) << "rotate (old, new) with old not below new";
		total_rotations += rotations.size();
	}
	EXPECT_GT(total_rotations, 500u) << "the sequence exercised the rotation cases";
}

TEST(rbtree, augmented_rotation_calls_by_case)
{
	// Inserting 1, 2, 3 needs one rotation at 1 (outer case): rotate (1, 2).
	// Inserting 3, 1, 2 needs the inner case first: rotate (1, 2), then rotate (3, 2).
	struct rot_case {
		std::vector<int> keys;
		// The expected calls as (old, new) key pairs, in the order in which they happen.
		std::vector<std::pair<int, int>> want;
	};
	const rot_case cases[] = {
		{{1, 2, 3}, {{1, 2}}},
		{{3, 2, 1}, {{3, 2}}},
		{{3, 1, 2}, {{1, 2}, {3, 2}}},
		{{1, 3, 2}, {{3, 2}, {1, 2}}},
	};
	for (const rot_case &c : cases) {
		std::vector<item> items(c.keys.size());
		struct rb_root root = RB_ROOT;
		rotations.clear();
		for (size_t i = 0; i < c.keys.size(); i++) {
			items[i].key = c.keys[i];
			augmented_insert(&root, &items[i]);
		}
		// Keys are read through the recorded node pointers, which stay valid because items
		// outlives the check. The inserts before the last one cause no rotation, so they add
		// nothing.
		std::vector<std::pair<int, int>> got;
		for (const rotation &r : rotations)
			got.push_back({key_of(r.old_), key_of(r.new_)});
		EXPECT_EQ(got, c.want);
	}

	// Erasing the black leaf 1 from the tree of ascending inserts 1..4
	// (2 black; 1 and 3 black; 4 red) leaves 3's subtree heavier: one rotation
	// left at 2 with 3 coming up, the far nephew 4 red.
	std::vector<item> items(4);
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < 4; i++) {
		items[i].key = i + 1;
		augmented_insert(&root, &items[i]);
	}
	// Building the tree has already recorded the rotation (1, 2) from inserting 3, which must not
	// be counted with the erase.
	rotations.clear();
	rb_erase_augmented(&items[0].rb, &root, &max_cb);
	ASSERT_EQ(rotations.size(), 1u);
	EXPECT_EQ(key_of(rotations[0].old_), 2);
	EXPECT_EQ(key_of(rotations[0].new_), 3);
	std::string err;
	check_max(root.node, &err);
	EXPECT_EQ(err, "");
}

// Timer queues.
namespace {

struct timer {
	// The queue links this member, and container_of() leads from it back to the timer and its id.
	struct timerqueue_node node;
	int id;
};

std::vector<std::pair<s64, int>> queue_order(struct timerqueue_head *head)
{
	std::vector<std::pair<s64, int>> v;
	// Starts at the earliest node and follows the order of the tree, so timers with equal expiry
	// appear in the order they were added.
	for (struct timerqueue_node *n = timerqueue_getnext(head); n; n = timerqueue_iterate_next(n))
		v.push_back({n->expires, container_of(n, struct timer, node)->id});
	return v;
}

} // namespace

TEST(timerqueue, add_reports_new_earliest_and_keeps_fifo_for_ties)
{
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	timer t[4] = {};
	const s64 expiries[4] = {5, 3, 3, 9};
	// The first add is the earliest by default, and 3 comes before 5. The second 3 is only a tie,
	// so it is placed behind the first and does not count as a new earliest.
	const bool earliest[4] = {true, true, false, false};
	for (int i = 0; i < 4; i++) {
		timerqueue_init(&t[i].node);
		t[i].node.expires = expiries[i];
		t[i].id = i;
		EXPECT_EQ(timerqueue_add(&head, &t[i].node), earliest[i]) << "add " << i;
	}
	EXPECT_EQ(queue_order(&head), (std::vector<std::pair<s64, int>>{{3, 1}, {3, 2}, {5, 0}, {9, 3}}));
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

	// Deleting the earliest moves the cached leftmost on.
	EXPECT_TRUE(timerqueue_del(&head, &t[1].node));
	EXPECT_FALSE(timerqueue_node_queued(&t[1].node));
	EXPECT_EQ(timerqueue_getnext(&head), &t[2].node);
	// The return value says whether the queue still holds a node, which is why it turns false only
	// for the last delete.
	EXPECT_TRUE(timerqueue_del(&head, &t[2].node));
	EXPECT_TRUE(timerqueue_del(&head, &t[3].node));
	EXPECT_EQ(timerqueue_getnext(&head), &t[0].node);
	EXPECT_FALSE(timerqueue_del(&head, &t[0].node)) << "the last delete empties the queue";
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
	EXPECT_EQ(head.rb_root.leftmost, nullptr);
}

TEST(timerqueue, signed_expiry_order)
{
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	timer t[5] = {};
	// Compared as unsigned numbers, -1 and INT64_MIN would sort after the positive expiries; the
	// expected order fails if the sign is lost.
	const s64 expiries[5] = {10, -1, INT64_MIN, 0, INT64_MAX};
	for (int i = 0; i < 5; i++) {
		timerqueue_init(&t[i].node);
		t[i].node.expires = expiries[i];
		t[i].id = i;
		timerqueue_add(&head, &t[i].node);
	}
	EXPECT_EQ(queue_order(&head),
		  (std::vector<std::pair<s64, int>>{{INT64_MIN, 2}, {-1, 1}, {0, 3}, {10, 0}, {INT64_MAX, 4}}));
}

TEST(timerqueue, randomised_against_a_stable_model)
{
	std::mt19937 rng(6);
	const int n = 128;
	std::vector<timer> t(n);
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	// Model: (expires, insertion serial) -> id; ties keep insertion order.
	std::map<std::pair<s64, unsigned>, int> model;
	// Remembers the model key of each queued timer, so that its entry can be found again for the
	// erase.
	std::vector<std::pair<s64, unsigned>> key_of_id(n);
	unsigned serial = 0;
	for (auto &x : t)
		timerqueue_init(&x.node);

	for (int step = 0; step < 4000; step++) {
		int i = (int)(rng() % n);
		if (!timerqueue_node_queued(&t[i].node)) {
			t[i].id = i;
			// 128 timers share the 50 values from -25 to 24, so ties are frequent.
			t[i].node.expires = (s64)(rng() % 50) - 25;
			// Computed before the model changes. The strict comparison means a tie with the
			// current earliest does not count.
			bool earliest_before = model.empty() || t[i].node.expires < model.begin()->first.first;
			key_of_id[i] = {t[i].node.expires, serial++};
			model[key_of_id[i]] = i;
			EXPECT_EQ(timerqueue_add(&head, &t[i].node), earliest_before);
		} else {
			// Erased from the model first, so that model.empty() already gives the expected state
			// after the delete.
			model.erase(key_of_id[i]);
			EXPECT_EQ(timerqueue_del(&head, &t[i].node), !model.empty());
		}
		std::vector<std::pair<s64, int>> want;
		for (auto &m : model)
			want.push_back({m.first.first, m.second});
		ASSERT_EQ(queue_order(&head), want) << "step " << step;
		std::string err;
		// The tree under the queue keeps its invariants too (keys compared via expires).
		std::function<int(const struct rb_node *)> bh = [&](const struct rb_node *x) -> int {
			if (!x)
				return 1;
			// Same rules as in validate(), which cannot be used here because it reads its keys
			// from struct item.
			int l = bh(x->left), r = bh(x->right);
			if (l != r)
				err = "black heights differ";
			if (!(x->parent_colour & 1))
				for (const struct rb_node *c : {x->left, x->right})
					if (c && !(c->parent_colour & 1))
						err = "red-red";
			return l + (x->parent_colour & 1);
		};
		bh(head.rb_root.root.node);
		ASSERT_EQ(err, "") << "step " << step;
	}
}

TEST(timerqueue, misuse_warns_once)
{
	KlogCapture log;
	// Warnings are compared as differences, because earlier tests may already have raised the
	// counter.
	unsigned int before = ktest_warning_count();
	struct timerqueue_head head, other;
	timerqueue_init_head(&head);
	timerqueue_init_head(&other);
	timer a = {}, b = {};
	timerqueue_init(&a.node);
	timerqueue_init(&b.node);
	a.node.expires = 1;
	b.node.expires = 2;
	// Queues b on other, so that its node counts as linked when it is added to head below. other
	// is not used again afterwards.
	timerqueue_add(&other, &b.node);

	// Adding a node still linked elsewhere warns and still inserts it.
	timerqueue_add(&head, &a.node);
	timerqueue_add(&head, &b.node);
	EXPECT_EQ(ktest_warning_count() - before, 1u);
	EXPECT_EQ(queue_order(&head).size(), 2u);

	// Deleting an empty node warns once and changes nothing.
	timer c = {};
	timerqueue_init(&c.node);
	// c was never queued. The result is true because a and b are still in head, and the second
	// call adds no further warning.
	EXPECT_TRUE(timerqueue_del(&head, &c.node));
	EXPECT_TRUE(timerqueue_del(&head, &c.node));
	EXPECT_EQ(ktest_warning_count() - before, 2u);
	EXPECT_EQ(queue_order(&head).size(), 2u);
	EXPECT_TRUE(log.contains("WARNING:"));
}
