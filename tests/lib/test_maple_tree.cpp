/*
 * Checks the maple tree by running it beside a simple reference model and comparing the two. A
 * validator walks the nodes, tests their structure and collects the stored ranges; a seeded driver
 * picks operations, injects allocation failures, applies each successful change to the model, then
 * compares contents, node counts and readers' results. Hand-built cases after it pin down splits,
 * merges, reserves, gap searches and RCU behaviour. Node accounting relies on the global count of
 * live slab objects, so grace periods must be ended before replaced nodes count as freed.
 */
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/maple_tree.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
/* The reserve and node cache internals, for the white-box cases. */
#include "../../lib/maple_tree_internal.h"
#include "support/kwarn.h"

namespace {

constexpr unsigned long MAXI = ULONG_MAX;

void maple_env()
{
	ktest_boot();
	if (!maple_node_cache)
		maple_tree_init();
}

void end_grace_periods()
{
	for (int i = 0; i < 3; i++)
		rcu_test_end_grace_period();
}

/* ---- The validator --------------------------------------------------------------- */

struct Range {
	// Both bounds are inclusive, so a range can end at ULONG_MAX without an overflowing end value.
	unsigned long first, last;
	void *entry;
};

// The result of one walk; an empty why means the tree is well formed. On failure ranges and nodes
// hold only what was collected up to the fault, so callers test ok() before using them.
struct Check {
	std::string why;
	std::vector<Range> ranges; /* every slot of every leaf, in order */
	std::set<const void *> nodes;
	bool ok() const { return why.empty(); }
};

// State shared by one recursive walk. node() descends from the root, hands each child the bounds
// and parent it should have, and returns the largest free range below it, which the parent
// compares with its own gap array. height and itype fix in advance where the leaves must be and
// which kind inner nodes must have.
struct Validator {
	struct maple_tree *mt;
	bool strict_fill;
	Check *c;
	unsigned int height;
	enum maple_type itype;

	// Only the first fault is kept, so outer levels cannot overwrite the message of the level that
	// found it. Callers write fail(...), 0 to record the text and return a zero gap while *okp is
	// still false.
	bool fail(const std::string &s)
	{
		if (c->why.empty())
			c->why = s;
		return false;
	}

	static std::string hex(unsigned long v)
	{
		std::ostringstream os;
		os << "0x" << std::hex << v;
		return os.str();
	}

	/* Returns the largest gap below the node. */
	unsigned long node(struct maple_enode *enode, unsigned long min, unsigned long max,
			   unsigned int depth, struct maple_node *parent, unsigned int slot, bool *okp)
	{
		struct maple_node *n = mte_to_node(enode);
		enum maple_type t = mte_node_type(enode);
		// The location text is built by a lambda behind a macro, so the string work happens only
		// when a check fails and not for each visited node.
		auto where_of = [&]() {
			return "node " + hex((unsigned long)n) + " [" + hex(min) + "," + hex(max) + "] depth " +
			       std::to_string(depth) + ": ";
		};
#define where where_of()
		// Being a leaf is decided by depth, not by the node's own kind; the kind is then checked
		// against it, which also proves that all leaves sit at the same level.
		bool is_leaf = depth == height;
		unsigned long best = 0;

		*okp = false;
		// Nodes are aligned to 256 bytes because node references and parent words keep the kind or
		// the slot in the low byte.
		if ((unsigned long)n & 0xff)
			return fail(where + "misaligned"), 0;
		// A second visit means that two slots point at one node or that the links form a cycle;
		// stopping here also keeps the recursion finite.
		if (!c->nodes.insert(n).second)
			return fail(where + "reached twice"), 0;
		if (t != (is_leaf ? mt_leaf : itype))
			return fail(where + "kind " + std::to_string(t)), 0;
		// A child's parent word is the parent's address with the slot in bits 3 to 7 and 6 in the
		// low bits, so slot 5 gives a low byte of 0x2e. The root node stores the tree's address
		// with bit 0 set instead.
		unsigned long want_parent = parent ? ((unsigned long)parent | (slot << 3) | 6) :
						     ((unsigned long)mt | 1);
		if (n->parent != want_parent)
			return fail(where + "parent word " + hex(n->parent) + " want " + hex(want_parent)), 0;
		if (node_parent_slot(n) != (parent ? slot : 0))
			return fail(where + "parent slot"), 0;
		unsigned char end = node_data_end(n, t, max);
		unsigned int sc = mt_slot_count[t], pc = mt_pivot_count[t];
		unsigned long *piv = ma_pivots(n, t);
		void **slots = ma_slots(n, t);
		if (end >= sc)
			return fail(where + "end " + std::to_string(end)), 0;
		// The root is exempt from the fill rule, since a small tree has nowhere to borrow from.
		// strict_fill is off for trees that went through a bulk load.
		if (parent && strict_fill && end < mt_min_fill[t])
			return fail(where + "under-filled: end " + std::to_string(end)), 0;
		if (parent && end == 0 && !is_leaf)
			return fail(where + "internal node with one child"), 0;
		if (t == mt_gap_range && n->mg.meta.meta_end != end)
			return fail(where + "meta_end"), 0;
		// A node without a gap array keeps its metadata in the space of the last slot, so it
		// exists only when that slot is free. node_data_end reads it when the last pivot is zero;
		// if slot 30 is a leaf's last, pivot 30 holds the maximum and no metadata is needed.
		if (t != mt_gap_range && end < sc - 1 && piv[pc - 1] == 0 &&
		    (n->mr.meta.meta_end != end || n->mr.meta.meta_gap != 0))
			return fail(where + "leaf metadata"), 0;
		/* Pivots ascend within the range; the last used one is the max. */
		unsigned long lo = min;
		for (unsigned int i = 0; i <= end; i++) {
			unsigned long hi = i < end ? piv[i] : max;
			if (i < end && (piv[i] < lo || piv[i] >= max))
				return fail(where + "pivot " + std::to_string(i) + " = " + hex(piv[i])), 0;
			// A leaf has 31 pivots for 32 slots, so the bound of its very last slot is implied by
			// max. When the last used slot does have a pivot, it must repeat max.
			if (i == end && i < pc && piv[i] != max)
				return fail(where + "last pivot " + hex(piv[i]) + " not max"), 0;
			if (i > 0 && i < end && piv[i] <= piv[i - 1])
				return fail(where + "pivots not ascending at " + std::to_string(i)), 0;
			lo = hi + 1;
		}
		// Unused pivots must be zero: a leftover value in the last one would make node_data_end
		// take the node for a full one.
		for (unsigned int i = end + 1; i < pc; i++)
			if (piv[i])
				return fail(where + "stale pivot " + std::to_string(i)), 0;
		// The last slot is left out when metadata can live in its place, as its bits are then not
		// an entry.
		unsigned int last_slot = (t != mt_gap_range && end < sc - 1) ? sc - 1 : sc;
		for (unsigned int i = end + 1; i < last_slot; i++)
			if (slots[i])
				return fail(where + "stale slot " + std::to_string(i)), 0;

		lo = min;
		if (is_leaf) {
			for (unsigned int i = 0; i <= end; i++) {
				unsigned long hi = i < end ? piv[i] : max;
				void *e = slots[i];
				// Neighbouring empty ranges must be merged into one slot; otherwise a gap would
				// look smaller than it is and the list would not match the model's merged ranges.
				if (!e && i > 0 && !slots[i - 1])
					return fail(where + "adjacent empty slots at " + std::to_string(i)), 0;
				if (e && xa_is_internal(e) && !xa_is_zero(e))
					return fail(where + "internal entry stored"), 0;
				if (!e) {
					// Over [0, ULONG_MAX] hi - lo + 1 would wrap to 0, so the width of a
					// completely free range is capped at ULONG_MAX.
					unsigned long g = hi - lo == MAXI ? MAXI : hi - lo + 1;
					best = std::max(best, g);
				}
				if (!c->ranges.empty() && !c->ranges.back().entry && !e)
					return fail(where + "empty range continues from the previous leaf"), 0;
				c->ranges.push_back({ lo, hi, e });
				lo = hi + 1;
			}
			// A leaf other than the last may not end in an empty slot; free space at a boundary
			// belongs to the start of the next leaf. Together with the check on ranges.back() this
			// keeps one gap from being split over two leaves, where neither gap entry would show
			// its full width.
			if (max != MAXI && !slots[end])
				return fail(where + "leaf ends with an empty slot"), 0;
			*okp = true;
			return best;
		}
		unsigned long gaps[MAPLE_GAP_SLOTS] = {};
		for (unsigned int i = 0; i <= end; i++) {
			unsigned long hi = i < end ? piv[i] : max;
			struct maple_enode *ce = (struct maple_enode *)slots[i];
			bool ok;
			if (!mte_is_node(ce))
				return fail(where + "slot " + std::to_string(i) + " is no node"), 0;
			// The child must cover exactly [lo, hi], the span between its neighbouring pivots, and
			// the gap it returns is what this node's gap array has to say for slot i.
			unsigned long g = node(ce, lo, hi, depth + 1, n, i, &ok);
			if (!ok)
				return 0;
			if (t == mt_gap_range) {
				gaps[i] = g;
				if (n->mg.gap[i] != g)
					return fail(where + "gap[" + std::to_string(i) + "] = " + hex(n->mg.gap[i]) +
						    " want " + hex(g)), 0;
			}
			best = std::max(best, g);
			lo = hi + 1;
		}
		if (t == mt_gap_range) {
			unsigned int mg = 0;
			// The >= makes the last of equal gaps win: gaps of 1, 11 and 11 need meta_gap 2. The
			// tree has to break ties the same way.
			for (unsigned int i = 0; i <= end; i++)
				if (gaps[i] >= gaps[mg])
					mg = i;
			if (n->mg.meta.meta_gap != mg)
				return fail(where + "meta_gap " + std::to_string(n->mg.meta.meta_gap) + " want " +
					    std::to_string(mg)), 0;
			for (unsigned int i = end + 1; i < MAPLE_GAP_SLOTS; i++)
				if (n->mg.gap[i])
					return fail(where + "stale gap " + std::to_string(i)), 0;
		}
		*okp = true;
		return best;
	}
#undef where
};

/* Checks the whole tree: node limits, pivots, gaps, parent words, fill. */
Check mt_validate(struct maple_tree *mt, bool strict_fill = true)
{
	Check c;
	Validator v{ mt, strict_fill, &c, mt_height(mt), mt_track_gaps(mt) ? mt_gap_range : mt_range };
	void *root = mt->root;

	// Without nodes the root word itself is the content: an entry there covers index 0 only and
	// the rest is free. This is turned into the same kind of range list that leaves would give.
	if (!mt_root_is_node(root)) {
		if (mt_height(mt) != 0)
			c.why = "height " + std::to_string(mt_height(mt)) + " without nodes";
		if (root) {
			c.ranges.push_back({ 0, 0, root });
			c.ranges.push_back({ 1, MAXI, nullptr });
		} else {
			c.ranges.push_back({ 0, MAXI, nullptr });
		}
		return c;
	}
	if (mt_height(mt) == 0)
		return c.why = "height 0 with a root node", c;
	bool ok;
	// The root is depth 1, so the leaves of a tree of height h are met at depth h.
	v.node(mt_root_enode(root), 0, MAXI, 1, nullptr, 0, &ok);
	return c;
}

/* A printout of the tree, for failure reports. */
void dump_node(std::ostream &os, struct maple_enode *enode, unsigned long min, unsigned long max, int depth,
	       unsigned int height)
{
	// Bounds are passed down and narrowed by the pivots at each level. Depth starts at 0 here,
	// unlike in the validator, so the leaf level is where depth + 1 equals height.
	struct maple_node *n = mte_to_node(enode);
	enum maple_type t = mte_node_type(enode);
	unsigned char end = node_data_end(n, t, max);
	unsigned long *piv = ma_pivots(n, t);
	void **slots = ma_slots(n, t);
	os << std::string(depth * 2, ' ') << (void *)n << " kind " << t << " [" << std::hex << min << "," << max
	   << "] end " << std::dec << (int)end << " parent " << std::hex << n->parent << std::dec << "\n";
	unsigned long lo = min;
	for (unsigned int i = 0; i <= end; i++) {
		unsigned long hi = i < end ? piv[i] : max;
		if ((unsigned)depth + 1 == height) {
			os << std::string(depth * 2 + 2, ' ') << i << ": [" << std::hex << lo << "," << hi << "] " << slots[i]
			   << std::dec << "\n";
		} else {
			if (t == mt_gap_range)
				os << std::string(depth * 2 + 2, ' ') << "gap " << std::hex << n->mg.gap[i] << std::dec << "\n";
			dump_node(os, (struct maple_enode *)slots[i], lo, hi, depth + 1, height);
		}
		lo = hi + 1;
	}
}

std::string mt_dump(struct maple_tree *mt)
{
	std::ostringstream os;
	os << "height " << mt_height(mt) << " root " << mt->root << "\n";
	if (mt_root_is_node(mt->root))
		dump_node(os, mt_root_enode(mt->root), 0, ULONG_MAX, 0, mt_height(mt));
	return os.str();
}

/* ---- The reference model ----------------------------------------------------------- */

struct Model {
	/* first -> (last, entry); only non-NULL ranges. */
	std::map<unsigned long, std::pair<unsigned long, void *>> m;

	// The range list is kept until a change sets dirty. Code that changes m directly has to set it
	// too, or comparisons would use old contents.
	mutable std::vector<Range> cache;
	mutable bool dirty = true;

	// Later stores win, as in the tree. Storing B over [3, 5] of A at [0, 9] leaves A at [0, 2], B
	// at [3, 5] and A at [6, 9]. A null entry only cuts the hole. Neighbouring ranges with equal
	// entries stay separate.
	void store(unsigned long first, unsigned long last, void *entry)
	{
		dirty = true;
		// First comes the range that starts at or before first: it is shortened, or dropped when
		// it starts exactly at first. Its old end and entry are copied before that, because the
		// tail past last is put back as a range of its own.
		auto it = m.upper_bound(first);
		if (it != m.begin()) {
			auto p = std::prev(it);
			if (p->second.first >= first) {
				unsigned long pl = p->second.first;
				void *pe = p->second.second;
				if (p->first < first)
					p->second.first = first - 1;
				else
					m.erase(p);
				if (pl > last)
					m[last + 1] = { pl, pe };
			}
		}
		// Now the ranges that start inside [first, last] go. The last of them may reach further,
		// and its tail is kept from last + 1; this cannot wrap, as l > last means last is below
		// the top.
		it = m.lower_bound(first);
		while (it != m.end() && it->first <= last) {
			unsigned long l = it->second.first;
			void *e = it->second.second;
			it = m.erase(it);
			if (l > last) {
				m[last + 1] = { l, e };
				break;
			}
		}
		if (entry)
			m[first] = { last, entry };
	}

	/* The range holding index, or end(). */
	std::map<unsigned long, std::pair<unsigned long, void *>>::const_iterator find(unsigned long i) const
	{
		// upper_bound gives the first range starting after i, so the one before it is the only
		// range that can hold i; it does so if its inclusive end reaches i.
		auto it = m.upper_bound(i);
		if (it == m.begin())
			return m.end();
		--it;
		return it->second.first >= i ? it : m.end();
	}

	void *load(unsigned long i) const
	{
		auto it = find(i);
		return it == m.end() ? nullptr : it->second.second;
	}

	bool occupied(unsigned long first, unsigned long last) const
	{
		// The ranges are disjoint and sorted, so the last one starting at or below last also has
		// the highest end among them. If that end is below first, no other range can overlap.
		auto it = m.upper_bound(last);
		if (it == m.begin())
			return false;
		--it;
		return it->second.first >= first;
	}

	/* The tree's view: the non-NULL ranges with the empty ranges between them. */
	const std::vector<Range> &ranges() const
	{
		if (!dirty)
			return cache;
		std::vector<Range> &r = cache;
		r.clear();
		r.reserve(2 * m.size() + 1);
		dirty = false;
		unsigned long next = 0;
		// A range ending at the top sets done, because next would wrap to 0 and a bogus empty
		// range would be added at the end.
		bool done = false;
		for (auto &kv : m) {
			if (kv.first > next)
				r.push_back({ next, kv.first - 1, nullptr });
			r.push_back({ kv.first, kv.second.first, kv.second.second });
			if (kv.second.first == MAXI)
				done = true;
			else
				next = kv.second.first + 1;
		}
		if (!done)
			r.push_back({ next, MAXI, nullptr });
		return r;
	}

	void clear()
	{
		m.clear();
		dirty = true;
	}

	/* The lowest / highest free range of size inside [min, max], or false. */
	bool empty_area(unsigned long min, unsigned long max, unsigned long size, bool rev,
			unsigned long *start) const
	{
		// Reference answer for the tree's gap searches: a plain scan over the merged ranges. Free
		// ranges are cut to the window first, so with [10, 19] free and a window of [0, 29], a
		// size of 5 gives 10 going up and 15 going down.
		const std::vector<Range> &r = ranges();
		if (!rev) {
			auto from = std::lower_bound(r.begin(), r.end(), min,
						     [](const Range &x, unsigned long v) { return x.last < v; });
			for (auto x = from; x != r.end() && x->first <= max; ++x) {
				if (x->entry)
					continue;
				unsigned long s = std::max(x->first, min), e = std::min(x->last, max);
				// Comparing e - s with size - 1 avoids computing a width, which would wrap to 0
				// for the full range. size must be at least 1, as it is in the callers here.
				if (e - s >= size - 1) {
					*start = s;
					return true;
				}
			}
		} else {
			auto to = std::lower_bound(r.begin(), r.end(), max,
						   [](const Range &x, unsigned long v) { return x.last < v; });
			// A reverse iterator refers to the element before its base, so to + 1 makes the scan
			// begin at to itself, the range holding max.
			auto from = std::make_reverse_iterator(to == r.end() ? to : to + 1);
			for (auto it = from; it != r.rend() && it->last >= min; ++it) {
				if (it->entry || it->first > max)
					continue;
				unsigned long s = std::max(it->first, min), e = std::min(it->last, max);
				if (e - s >= size - 1) {
					*start = e - size + 1;
					return true;
				}
			}
		}
		return false;
	}
};

std::string describe(const std::vector<Range> &a, const std::vector<Range> &b)
{
	std::ostringstream os;
	size_t i = 0;
	while (i < a.size() && i < b.size() && a[i].first == b[i].first && a[i].last == b[i].last &&
	       a[i].entry == b[i].entry)
		i++;
	os << "first difference at range " << i << ": tree ";
	if (i < a.size())
		os << std::hex << "[" << a[i].first << "," << a[i].last << "]=" << a[i].entry;
	else
		os << "(end)";
	os << " model ";
	if (i < b.size())
		os << std::hex << "[" << b[i].first << "," << b[i].last << "]=" << b[i].entry;
	else
		os << "(end)";
	return os.str();
}

/* ---- The randomised driver ------------------------------------------------------------ */

unsigned long env_ulong(const char *name, unsigned long dflt)
{
	// An empty variable counts as unset. Base 0 lets values be given in decimal, octal or
	// hexadecimal.
	const char *v = getenv(name);
	return v && *v ? strtoul(v, nullptr, 0) : dflt;
}

// Holds the tree, its model and the random source of one run. The sequence follows from the seed,
// so changing the number or order of random draws changes what a given seed tests.
struct Driver {
	std::mt19937 rng;
	unsigned long seed;
	struct maple_tree mt;
	Model model;
	unsigned long serial = 1;
	unsigned long opno = 0;
	std::string op;
	std::string failure;
	bool strict_fill = true;
	unsigned long baseline_live;
	unsigned long universe;

	Driver(unsigned long s, unsigned int flags, unsigned long uni) : rng(s), seed(s), universe(uni)
	{
		mt_init_flags(&mt, flags);
		// The count is global, so live objects minus this baseline are this tree's nodes only as
		// long as nothing else allocates or frees slab objects during the run.
		baseline_live = ktest_slab_live_objects();
	}

	// Draws from [0, n - 1]; n = 0 gives 0, which callers meet when a width is 0 or wraps to 0.
	// The algorithm of uniform_int_distribution is left to the implementation, so a seed repeats a
	// run only with the same standard library.
	unsigned long rnd(unsigned long n) { return n ? std::uniform_int_distribution<unsigned long>(0, n - 1)(rng) : 0; }
	bool chance(unsigned int pct) { return rnd(100) < pct; }

	// The serial number lets the comparison tell apart successive stores to one range. Odd numbers
	// become value entries, even ones made-up pointers with the two low bits clear: number 6 gives
	// 0x10000018. About one in fifty is the zero entry, which occupies its range but loads as
	// null.
	void *new_entry()
	{
		unsigned long id = serial++;
		if (chance(2))
			return XA_ZERO_ENTRY;
		if (id & 1)
			return xa_mk_value(id & 0x3fffffff);
		return (void *)(0x10000000UL + ((id & 0x3ffffff) << 2));
	}

	// Three draws in twenty aim at the ends of the index space or count down from the top, where
	// adding 1 or a length can wrap. The rest fall into the universe, whose size decides how often
	// operations collide.
	unsigned long index()
	{
		switch (rnd(20)) {
		case 0:
			return rnd(4);
		case 1:
			return MAXI - rnd(4);
		case 2:
			return MAXI - rnd(universe);
		default:
			return rnd(universe);
		}
	}

	// Mostly short ranges, with a few long enough to span several leaves. A sum past the top is
	// detected by its wrapping and cut to ULONG_MAX: from 0xfffffffe a length of 5 wraps to 3, so
	// the range ends at the top.
	void range(unsigned long *first, unsigned long *last)
	{
		unsigned long a = index(), len;
		switch (rnd(40)) {
		case 0:
			len = rnd(universe / 4); /* spanning many leaves */
			break;
		case 1:
		case 2:
			len = rnd(universe / 30);
			break;
		case 3:
		case 4:
		case 5:
			len = rnd(200);
			break;
		case 6:
		case 7:
		case 8:
		case 9:
			len = 0;
			break;
		default:
			len = rnd(12);
			break;
		}
		if (rnd(1000) == 0) {
			a = 0;
			len = MAXI; /* the whole range, now and then */
		}
		*first = a;
		*last = a + len < a ? MAXI : a + len;
	}

	/* An existing range of the model, if any. */
	bool pick(unsigned long *first, unsigned long *last)
	{
		if (model.m.empty())
			return false;
		// Takes the first range starting at or after a random index, wrapping to the lowest one,
		// so ranges behind wide gaps are picked more often.
		auto it = model.m.lower_bound(index());
		if (it == model.m.end())
			it = model.m.begin();
		*first = it->first;
		*last = it->second.first;
		return true;
	}

	bool check(const char *what)
	{
		Check c = mt_validate(&mt, strict_fill);
		if (!c.ok()) {
			failure = std::string(what) + ": " + c.why;
			return false;
		}
		const std::vector<Range> &want = model.ranges();
		bool same = want.size() == c.ranges.size();
		for (size_t i = 0; same && i < want.size(); i++)
			same = want[i].first == c.ranges[i].first && want[i].last == c.ranges[i].last &&
			       want[i].entry == c.ranges[i].entry;
		if (!same) {
			failure = std::string(what) + ": contents differ, " + describe(c.ranges, want);
			return false;
		}
		return true;
	}
};


/* Failure injection around one operation. */
enum Inject { INJECT_NONE, INJECT_NTH, INJECT_ALL, INJECT_NOWAIT };

// The rule is active for the life of this object, so its scope must hold just the operation under
// test. INJECT_NTH aims at the nth allocation, INJECT_ALL at all of them, and INJECT_NOWAIT at
// those carrying __GFP_NOWARN, which a retry with sleeping flags gets past.
struct Injection {
	std::unique_ptr<ScopedAllocFailure> f;
	Inject kind;
	explicit Injection(Inject k, unsigned long nth = 1) : kind(k)
	{
		if (k == INJECT_NTH)
			f.reset(new ScopedAllocFailure(ScopedAllocFailure::nth(nth)));
		else if (k == INJECT_ALL)
			f.reset(new ScopedAllocFailure(ScopedAllocFailure::all()));
		else if (k == INJECT_NOWAIT)
			f.reset(new ScopedAllocFailure(ScopedAllocFailure::with_flags(__GFP_NOWARN)));
	}
	unsigned long failures() const { return f ? f->failures() : 0; }
};

std::string rng_str(unsigned long a, unsigned long b)
{
	std::ostringstream os;
	os << std::hex << "[" << a << "," << b << "]";
	return os.str();
}

// Adds node accounting to the driver. nodes is what the last check could reach, pending what RCU
// mode has removed but not yet freed; together they must explain the live objects. step() runs one
// operation and its checks in the order that keeps these sets true.
struct ModelRun : Driver {
	std::set<const void *> nodes; /* reachable after the last check */
	std::set<const void *> pending; /* removed in RCU mode, not yet past a grace period */
	// Set when one operation makes several stores. Nodes both created and replaced within it are
	// in neither set, so after_op then accepts a higher live count in RCU mode.
	bool multi_store = false;
	bool bulk = false;
	unsigned long max_nodes = 0;
	unsigned int max_height = 0;

	using Driver::Driver;

	bool rcu() const { return mt.flags & MT_RCU_MODE; }

	bool fail(const std::string &why)
	{
		if (failure.empty())
			failure = why;
		return false;
	}

	/* The expected result of a store call that may need nodes. */
	bool store_result(int r, Inject inj, bool may_enomem, unsigned long f, unsigned long l, void *e)
	{
		// The model changes only after the tree reported success, so a failed store is checked for
		// having changed nothing. With sleeping flags a single failed allocation must be overcome
		// by a retry; -ENOMEM passes only where the caller allows it or when all allocations fail.
		if (r == 0) {
			model.store(f, l, e);
			return true;
		}
		if (r == -ENOMEM && (may_enomem || inj == INJECT_ALL))
			return true;
		return fail("unexpected result " + std::to_string(r));
	}

	// Draws one call, names it in op for the failure report, runs it and brings the model in line.
	// Returning true means the call behaved, which includes being skipped for lack of a suitable
	// range or of gap tracking, and a permitted out-of-memory result.
	bool write_op(Inject inj)
	{
		unsigned long f, l;
		void *e = chance(25) ? nullptr : new_entry();
		gfp_t gfp = chance(10) ? GFP_NOWAIT : GFP_KERNEL;
		int r;

		range(&f, &l);
		switch (rnd(13)) {
		case 0:
		case 1:
		case 2:
			op = "mtree_store_range " + rng_str(f, l);
			r = mtree_store_range(&mt, f, l, e, gfp);
			return store_result(r, inj, gfp == GFP_NOWAIT, f, l, e);
		case 3:
			if (!pick(&f, &l))
				return true;
			if (chance(30)) {
				/* Part of an existing range, at either end or inside. */
				unsigned long len = l - f;
				if (len > 1) {
					// a lies in [f, l - 1] and b in [a, l], so the piece may touch either end; a =
					// f with b = l gives the exact overwrite again.
					unsigned long a = f + rnd(len), b = a + rnd(l - a + 1);
					f = a;
					l = b;
				}
			}
			op = "overwrite " + rng_str(f, l);
			r = mtree_store_range(&mt, f, l, e, gfp);
			return store_result(r, inj, gfp == GFP_NOWAIT, f, l, e);
		case 4: {
			unsigned long i = index();
			if (pick(&f, &l) && chance(80))
				i = f + rnd(l - f + 1);
			op = "mtree_erase " + rng_str(i, i);
			// The model's raw entry is expected, so erasing a zero entry has to return
			// XA_ZERO_ENTRY, not null. The erase removes the whole range holding i, not just that
			// index.
			auto it = model.find(i);
			void *want = it == model.m.end() ? nullptr : it->second.second;
			void *got = mtree_erase(&mt, i);
			if (got != want)
				return fail("mtree_erase returned the wrong entry");
			if (want) {
				/* Erasing may need nodes; the entry is gone unless that failed. */
				MA_STATE(raw, &mt, i, i);
				if (mas_walk(&raw) == nullptr)
					model.store(it->first, it->second.first, nullptr);
			}
			return true;
		}
		case 5: {
			op = "mtree_insert_range " + rng_str(f, l);
			// Zero entries count as occupied. The busy case is judged first: an insert that meets
			// an entry must say -EEXIST even while allocations fail.
			bool busy = model.occupied(f, l);
			r = mtree_insert_range(&mt, f, l, e, gfp);
			if (busy)
				return r == -EEXIST || fail("insert over an occupied range gave " + std::to_string(r));
			if (r == -EEXIST)
				return fail("insert over a free range gave -EEXIST");
			return store_result(r, inj, gfp == GFP_NOWAIT, f, l, e);
		}
		case 6: {
			op = "mas_preallocate+store_prealloc " + rng_str(f, l);
			MA_STATE(mas, &mt, f, l);
			// INJECT_NOWAIT is no excuse here, since this call asks with GFP_KERNEL. A failure
			// must also leave no reserve in the state, or its nodes would leak.
			r = mas_preallocate(&mas, e, GFP_KERNEL);
			if (r) {
				if (r == -ENOMEM && (inj == INJECT_ALL || inj == INJECT_NTH) && !mas.alloc)
					return true;
				return fail("mas_preallocate gave " + std::to_string(r));
			}
			/* The store itself must not allocate: under INJECT_NOWAIT it could not. */
			mas_store_prealloc(&mas, e);
			if (mas.alloc)
				return fail("mas_store_prealloc left a reserve");
			model.store(f, l, e);
			return true;
		}
		case 7: {
			op = "mas_store_gfp " + rng_str(f, l);
			MA_STATE(mas, &mt, f, l);
			r = mas_store_gfp(&mas, e, gfp);
			if (mas.alloc)
				return fail("mas_store_gfp left a reserve");
			return store_result(r, inj, gfp == GFP_NOWAIT, f, l, e);
		}
		case 8: {
			op = "mas_store " + rng_str(f, l);
			MA_STATE(mas, &mt, f, l);
			mas_store(&mas, e);
			// mas_store takes no allocation flags and reports trouble through the state, so the
			// error is read out before mas_destroy drops the reserve, and -ENOMEM is accepted.
			r = mas_errno(&mas);
			mas_destroy(&mas);
			return store_result(r, inj, true, f, l, e);
		}
		case 9: {
			/* A store through a state left by a walk: the write walk resumes there. */
			unsigned long i = index();
			MA_STATE(mas, &mt, i, i);
			mas_walk(&mas);
			if (!mte_is_node(mas.node))
				return true;
			// For a range covering everything the width wraps to 0 and rnd gives 0, so f is its
			// start. Below, only index and last are overwritten; mas.node stays on the walked
			// leaf, and the store has to cope when [f, l] runs past it.
			f = mas.index + rnd(mas.last - mas.index + 1);
			l = f + rnd(chance(20) ? 200 : 8);
			if (l < f)
				l = MAXI;
			op = "mas_walk+mas_store " + rng_str(f, l);
			mas.index = f;
			mas.last = l;
			mas_store(&mas, e);
			r = mas_errno(&mas);
			mas_destroy(&mas);
			return store_result(r, inj, true, f, l, e);
		}
		case 10: {
			/* Erase every entry of a window while iterating over it. */
			unsigned long a = index(), b = a + rnd(chance(10) ? universe / 8 : 60);
			if (b < a)
				b = MAXI;
			op = "mas_for_each+mas_erase " + rng_str(a, b);
			multi_store = true;
			MA_STATE(mas, &mt, a, a);
			void *entry;
			std::vector<std::pair<unsigned long, unsigned long>> erased;
			unsigned long guard = 0;
			mas_for_each(&mas, entry, b) {
				unsigned long ef = mas.index, el = mas.last;
				// Each range found must match one in the model exactly. The model is updated per
				// erase, so a range already gone cannot be accepted again, and leaving the loop on
				// an error keeps the two in step.
				auto it = model.find(ef);
				if (it == model.m.end() || it->first != ef || it->second.first != el ||
				    it->second.second != entry)
					return fail("mas_find met " + rng_str(ef, el) + " which the model lacks");
				void *old = mas_erase(&mas);
				if (old != entry)
					return fail("mas_erase returned another entry");
				if (mas_is_err(&mas))
					break; /* out of memory: this one stays */
				model.store(ef, el, nullptr);
				if (++guard > 100000)
					return fail("iteration does not end");
			}
			mas_destroy(&mas);
			return true;
		}
		case 11: {
			if (!mt_track_gaps(&mt))
				return true;
			unsigned long size = 1 + rnd(chance(20) ? 5000 : 40), min = index(), max = min + rnd(universe);
			if (max < min)
				max = MAXI;
			bool rev = chance(50);
			op = std::string(rev ? "mtree_alloc_rrange " : "mtree_alloc_range ") + rng_str(min, max) +
			     " size " + std::to_string(size);
			// These calls refuse the zero entry, and null would claim nothing, so such a draw is
			// replaced by a value entry.
			if (!e || xa_is_zero(e))
				e = xa_mk_value(serial++ & 0x3fffffff);
			unsigned long start = 0, want = 0;
			// The model answers first, as the store changes what is free. A window smaller than
			// size must give -EINVAL before the question of room arises; after that, no room must
			// give -EBUSY, and success must return the same start as the model.
			bool have = max - min >= size - 1 && model.empty_area(min, max, size, rev, &want);
			r = rev ? mtree_alloc_rrange(&mt, &start, e, size, min, max, gfp) :
				  mtree_alloc_range(&mt, &start, e, size, min, max, gfp);
			if (max - min < size - 1)
				return r == -EINVAL || fail("a window smaller than the size gave " + std::to_string(r));
			if (!have)
				return r == -EBUSY || fail("no room, yet the result was " + std::to_string(r));
			if (r == -ENOMEM && (gfp == GFP_NOWAIT || inj == INJECT_ALL))
				return true;
			if (r)
				return fail("alloc gave " + std::to_string(r));
			if (start != want)
				return fail("alloc found " + rng_str(start, start + size - 1) + " instead of " +
					    rng_str(want, want + size - 1));
			model.store(start, start + size - 1, e);
			return true;
		}
		default: {
			/* A point store. */
			unsigned long i = index();
			op = "mtree_store " + rng_str(i, i);
			r = mtree_store(&mt, i, e, gfp);
			return store_result(r, inj, gfp == GFP_NOWAIT, i, i, e);
		}
		}
	}

	/* The range of the model (or the empty range) holding i. */
	Range model_range(unsigned long i) const
	{
		// The bounds of an empty range come from its neighbours: with only [10, 19] stored, 12
		// gives that range, 5 gives [0, 9] and 25 gives [20, ULONG_MAX], the last two with a null
		// entry.
		auto it = model.m.upper_bound(i);
		unsigned long lo = 0, hi = MAXI;
		if (it != model.m.end())
			hi = it->first - 1;
		if (it != model.m.begin()) {
			auto p = std::prev(it);
			if (p->second.first >= i)
				return { p->first, p->second.first, p->second.second };
			lo = p->second.first + 1;
		}
		return { lo, hi, nullptr };
	}

	bool same(const char *what, void *e, unsigned long a, unsigned long b, const Range *want)
	{
		// When nothing is expected only the null result counts; the place where the state is left
		// is not compared.
		if (!want) {
			if (e)
				return fail(std::string(what) + " returned an entry at " + rng_str(a, b) + ", want none");
			return true;
		}
		if (e != want->entry || a != want->first || b != want->last)
			return fail(std::string(what) + " gave " + rng_str(a, b) + " want " +
				    rng_str(want->first, want->last));
		return true;
	}

	bool read_checks()
	{
		for (int k = 0; k < 3; k++) {
			unsigned long i = index();
			void *want = model.load(i);
			// Plain loads hide the zero entry, while the state-based calls below return it as
			// stored.
			if (xa_is_zero(want))
				want = nullptr;
			if (mtree_load(&mt, i) != want)
				return fail("mtree_load " + rng_str(i, i));
		}
		unsigned long i = index(), lim;
		Range here = model_range(i);

		/* mas_walk: the range holding i, empty or not. */
		{
			MA_STATE(mas, &mt, i, i);
			void *e = mas_walk(&mas);
			if (mt_root_is_node(mt.root) && (e != here.entry || mas.index != here.first || mas.last != here.last))
				return fail("mas_walk " + rng_str(i, i) + " gave " + rng_str(mas.index, mas.last));
			if (!mt_root_is_node(mt.root) && e != here.entry)
				return fail("mas_walk in a tree without nodes");
		}
		/* mas_next after a walk: the next entry starting after the range, up to lim. */
		lim = chance(50) ? MAXI : i + rnd(universe);
		if (lim < i)
			lim = MAXI;
		{
			MA_STATE(mas, &mt, i, i);
			mas_walk(&mas);
			// mas_next goes on from the range the walk stopped in, so the model's search starts
			// past its end. Without nodes that end is taken from the state itself. The test for
			// MAXI avoids cur_last + 1 wrapping to 0 and finding the first entry.
			unsigned long cur_last = mt_root_is_node(mt.root) ? here.last : mas.last;
			void *e = mas_next(&mas, lim);
			const Range *want = nullptr;
			Range w;
			auto it = cur_last == MAXI ? model.m.end() : model.m.lower_bound(cur_last + 1);
			if (it != model.m.end() && it->first <= lim && lim > cur_last) {
				w = { it->first, it->second.first, it->second.second };
				want = &w;
			}
			if (!same("mas_next", e, mas.index, mas.last, want))
				return false;
		}
		/* mas_prev after a walk: the previous entry ending at or above lim. */
		lim = chance(50) ? 0 : (i > universe ? i - rnd(universe) : rnd(i + 1));
		{
			MA_STATE(mas, &mt, i, i);
			mas_walk(&mas);
			// A bare root entry covers index 0 alone, so in a tree without nodes any other index
			// sits in a range starting at 1.
			unsigned long cur_first = mt_root_is_node(mt.root) ? here.first : (i ? 1 : 0);
			void *e = mas_prev(&mas, lim);
			const Range *want = nullptr;
			Range w;
			if (cur_first > 0 && lim < cur_first) {
				// The candidate is the last range starting below cur_first. It counts if it ends
				// at or above lim, even when it starts below lim.
				auto it = model.m.upper_bound(cur_first - 1);
				if (it != model.m.begin()) {
					--it;
					if (it->second.first >= lim) {
						w = { it->first, it->second.first, it->second.second };
						want = &w;
					}
				}
			}
			if (!same("mas_prev", e, mas.index, mas.last, want))
				return false;
		}
		/* mas_find from i and mas_find_rev from i. */
		lim = chance(50) ? MAXI : i + rnd(universe);
		if (lim < i)
			lim = MAXI;
		{
			MA_STATE(mas, &mt, i, i);
			void *e = mas_find(&mas, lim);
			const Range *want = nullptr;
			Range w;
			// A range that already holds i is the answer, even if it starts below i; otherwise it
			// is the first one after i, provided it starts at or below lim.
			auto it = model.m.upper_bound(i);
			if (it != model.m.begin() && std::prev(it)->second.first >= i)
				--it;
			if (it != model.m.end() && it->first <= lim) {
				w = { it->first, it->second.first, it->second.second };
				want = &w;
			}
			if (!same("mas_find", e, mas.index, mas.last, want))
				return false;
			/* and the one after it */
			if (want && want->last < lim) {
				// The same state is used again: a second call must continue behind the range just
				// found, not return it once more.
				e = mas_find(&mas, lim);
				want = nullptr;
				++it;
				if (it != model.m.end() && it->first <= lim) {
					w = { it->first, it->second.first, it->second.second };
					want = &w;
				}
				if (!same("second mas_find", e, mas.index, mas.last, want))
					return false;
			}
		}
		lim = chance(50) ? 0 : (i > universe ? i - rnd(universe) : rnd(i + 1));
		{
			MA_STATE(mas, &mt, i, i);
			void *e = mas_find_rev(&mas, lim);
			const Range *want = nullptr;
			Range w;
			// Going down, a range holding i counts too. The nearest start at or below i gives the
			// only candidate, and it fails if it ends below lim.
			auto it = model.m.upper_bound(i);
			if (it != model.m.begin()) {
				--it;
				if (it->second.first >= lim) {
					w = { it->first, it->second.first, it->second.second };
					want = &w;
				}
			}
			if (!same("mas_find_rev", e, mas.index, mas.last, want))
				return false;
		}
		/* mt_find skips the zero entry and moves the index past the range found. */
		{
			unsigned long idx = i, max = chance(50) ? MAXI : i + rnd(universe);
			if (max < i)
				max = MAXI;
			void *e = mt_find(&mt, &idx, max);
			auto it = model.m.upper_bound(i);
			if (it != model.m.begin() && std::prev(it)->second.first >= i)
				--it;
			while (it != model.m.end() && xa_is_zero(it->second.second))
				++it;
			void *want = it != model.m.end() && it->first <= max ? it->second.second : nullptr;
			if (e != want)
				return fail("mt_find " + rng_str(i, max));
			// Both sides wrap alike: after a range ending at the top the index is 0.
			if (want && idx != it->second.first + 1)
				return fail("mt_find moved the index wrongly");
		}
		/* A free-range search in a random window. */
		{
			unsigned long size = 1 + rnd(chance(20) ? 3000 : 30), min = index(), max = min + rnd(universe);
			if (max < min)
				max = MAXI;
			bool rev = chance(50);
			MA_STATE(mas, &mt, 0, 0);
			unsigned long want;
			bool have = max - min >= size - 1 && model.empty_area(min, max, size, rev, &want);
			int r = rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max, size);
			if (max - min < size - 1) {
				if (r != -EINVAL)
					return fail("search in a small window gave " + std::to_string(r));
			} else if (!have) {
				if (r != -EBUSY)
					return fail(std::string(rev ? "mas_empty_area_rev " : "mas_empty_area ") +
						    rng_str(min, max) + " size " + std::to_string(size) + " found " +
						    rng_str(mas.index, mas.last) + ", want none");
			} else if (r || mas.index != want || mas.last != want + size - 1) {
				return fail(std::string(rev ? "mas_empty_area_rev " : "mas_empty_area ") + rng_str(min, max) +
					    " size " + std::to_string(size) + " gave " + std::to_string(r) + " " +
					    rng_str(mas.index, mas.last) + " want " + rng_str(want, want + size - 1));
			}
		}
		return true;
	}

	/* Every entry forwards, backwards and as ranges. */
	bool full_iteration()
	{
		std::vector<Range> want;
		for (auto &kv : model.m)
			want.push_back({ kv.first, kv.second.first, kv.second.second });
		std::vector<Range> got;
		{
			MA_STATE(mas, &mt, 0, 0);
			void *e;
			unsigned long n = 0;
			// Pausing at each 37th entry makes the walk give up its place in the nodes and go on
			// from its index, which must neither skip nor repeat an entry. The size check ends a
			// walk that loops.
			mas_for_each(&mas, e, MAXI) {
				got.push_back({ mas.index, mas.last, e });
				if (++n % 37 == 0)
					mas_pause(&mas);
				if (n > want.size() + 1)
					break;
			}
		}
		if (got.size() != want.size() || !std::equal(got.begin(), got.end(), want.begin(), [](const Range &a, const Range &b) {
			    return a.first == b.first && a.last == b.last && a.entry == b.entry;
		    }))
			return fail("forward iteration: " + describe(got, want));
		got.clear();
		{
			MA_STATE(mas, &mt, MAXI, MAXI);
			// mas_prev looks only below the current place, so the first step down is mas_find_rev,
			// which may return the range holding ULONG_MAX itself.
			void *e = mas_find_rev(&mas, 0);
			while (e) {
				got.push_back({ mas.index, mas.last, e });
				if (got.size() > want.size() + 1)
					break;
				e = mas_prev(&mas, 0);
			}
		}
		std::reverse(got.begin(), got.end());
		if (got.size() != want.size() || !std::equal(got.begin(), got.end(), want.begin(), [](const Range &a, const Range &b) {
			    return a.first == b.first && a.last == b.last && a.entry == b.entry;
		    }))
			return fail("backward iteration: " + describe(got, want));
		/* The range forms visit the empty ranges too. */
		const std::vector<Range> &all = model.ranges();
		got.clear();
		{
			MA_STATE(mas, &mt, 0, 0);
			// The first call reports the range holding index 0 even if it is empty; after it,
			// mas_next_range steps range by range until one ends at the top.
			void *e = mas_find_range(&mas, MAXI);
			got.push_back({ mas.index, mas.last, e });
			while (mas.last != MAXI && got.size() <= all.size()) {
				e = mas_next_range(&mas, MAXI);
				got.push_back({ mas.index, mas.last, e });
			}
		}
		if (mt_root_is_node(mt.root) &&
		    (got.size() != all.size() || !std::equal(got.begin(), got.end(), all.begin(), [](const Range &a, const Range &b) {
			     return a.first == b.first && a.last == b.last && a.entry == b.entry;
		     })))
			return fail("range iteration: " + describe(got, all));
		/* mt_for_each stops after a range that ends at the top. */
		{
			unsigned long idx = 0, n = 0;
			void *e;
			mt_for_each(&mt, e, idx, MAXI) {
				if (++n > want.size() + 1)
					return fail("mt_for_each does not end");
			}
			size_t nonzero = 0;
			for (auto &r : want)
				nonzero += !xa_is_zero(r.entry);
			if (n != nonzero)
				return fail("mt_for_each count");
		}
		return true;
	}

	/* Structure, contents and the node count after an operation. */
	bool after_op(const std::set<const void *> &before)
	{
		Check c = mt_validate(&mt, strict_fill);
		if (!c.ok())
			return fail("validation: " + c.why);
		const std::vector<Range> &want = model.ranges();
		bool eq = want.size() == c.ranges.size();
		for (size_t k = 0; eq && k < want.size(); k++)
			eq = want[k].first == c.ranges[k].first && want[k].last == c.ranges[k].last &&
			     want[k].entry == c.ranges[k].entry;
		if (!eq)
			return fail("contents: " + describe(c.ranges, want));
		if (rcu()) {
			/* Removed nodes are marked dead and wait for a grace period. */
			for (const void *n : before) {
				if (c.nodes.count(n))
					continue;
				// Reading a removed node is possible here because no grace period has ended since
				// the operation. A dead node has a parent word that points at itself.
				const struct maple_node *mn = (const struct maple_node *)n;
				if ((mn->parent & ~0xffUL) != (unsigned long)mn)
					return fail("a removed node is not marked dead");
				pending.insert(n);
			}
		}
		// Live objects must equal the nodes in the tree plus those waiting: more is a leak, fewer
		// means a node was freed too early.
		unsigned long live = ktest_slab_live_objects() - baseline_live;
		/* Nodes made and replaced within a chain of stores also wait. */
		if (multi_store && rcu() ? live < c.nodes.size() + pending.size() : live != c.nodes.size() + pending.size())
			return fail("node count: " + std::to_string(live) + " live, " + std::to_string(c.nodes.size()) +
				    " in the tree, " + std::to_string(pending.size()) + " waiting");
		nodes = c.nodes;
		max_nodes = std::max<unsigned long>(max_nodes, nodes.size());
		max_height = std::max(max_height, mt_height(&mt));
		return true;
	}

	bool grace_period()
	{
		// nodes must be up to date before this call. With nothing waiting any more, the live count
		// has to equal the nodes in the tree exactly.
		end_grace_periods();
		pending.clear();
		unsigned long live = ktest_slab_live_objects() - baseline_live;
		if (live != nodes.size())
			return fail("after a grace period " + std::to_string(live) + " nodes live, " +
				    std::to_string(nodes.size()) + " in the tree");
		return true;
	}

	/*
	 * Replaces the tree by a bulk load of n ranges in ascending order, as a
	 * copy of an address space is made.
	 */
	bool bulk_reload(unsigned long n, Inject inj)
	{
		unsigned int flags = mt.flags & (MT_TRACK_GAPS | MT_RCU_MODE);
		std::vector<Range> src;
		unsigned long at = rnd(50);
		op = "bulk load of " + std::to_string(n);
		for (unsigned long k = 0; k < n && at < MAXI - 100000; k++) {
			unsigned long len = rnd(chance(10) ? 300 : 6);
			// Ranges come out sorted and apart; at least three in ten touch the one before, so
			// parts of the leaves hold entries without gaps between them.
			src.push_back({ at, at + len, new_entry() });
			at += len + 1 + (chance(30) ? 0 : rnd(chance(5) ? 5000 : 40));
		}
		/*
		 * Like a copy made for a new address space, the tree is loaded
		 * before readers can see it, and RCU mode is set afterwards.
		 */
		mtree_destroy(&mt);
		mt_init_flags(&mt, flags & ~MT_RCU_MODE);
		model.clear();
		nodes.clear();
		if (!grace_period())
			return false;
		nodes.clear();
		MA_STATE(mas, &mt, 0, 0);
		int r;
		{
			// Only the estimate runs under injected failures. Once it has succeeded, a failure
			// among the stores is a fault.
			Injection in(inj, 1 + rnd(3));
			r = mas_expected_entries(&mas, src.size());
		}
		if (r) {
			// On a permitted failure the tree stays empty, matching the cleared model, but the RCU
			// flag still has to come back for the rest of the run.
			mt.flags |= flags & MT_RCU_MODE;
			if (r == -ENOMEM && inj != INJECT_NONE && !mas.alloc)
				return true;
			return fail("mas_expected_entries gave " + std::to_string(r));
		}
		for (auto &x : src) {
			mas_set_range(&mas, x.first, x.last);
			mas_store(&mas, x.entry);
			if (mas_is_err(&mas))
				return fail("a bulk store failed");
			model.store(x.first, x.last, x.entry);
		}
		mas_destroy(&mas);
		mt.flags |= flags & MT_RCU_MODE;
		// A bulk load may leave nodes below the usual fill, and later operations need not touch
		// them, so the fill check stays off for the rest of this run.
		strict_fill = false;
		return true;
	}

	/* One operation with its checks; false and failure set on a fault. */
	bool step(bool allow_inject)
	{
		// The order of the steps matters: place the reader, run the operation, move the reader,
		// then after_op, the grace period and the reads. The reader has to move while the old
		// nodes still exist, and after_op has to see removed nodes before the grace period frees
		// them.
		Inject inj = INJECT_NONE;
		opno++;
		if (allow_inject && chance(8)) {
			switch (rnd(3)) {
			case 0:
				inj = INJECT_NTH;
				break;
			case 1:
				inj = INJECT_ALL;
				break;
			default:
				inj = INJECT_NOWAIT;
				break;
			}
		}
		std::set<const void *> before = nodes;
		/* A bulk reload ends a grace period, which no reader may span. */
		bool do_bulk = bulk && (opno == 1 || chance(1));
		/* In RCU mode a reader may sit in a leaf while the writer works. */
		bool reader = !do_bulk && rcu() && chance(20) && mt_root_is_node(mt.root);
		MA_STATE(rd, &mt, 0, 0);
		Model old;
		if (reader) {
			rd.index = rd.last = index();
			mas_walk(&rd);
			old = model;
		}
		bool ok;
		multi_store = false;
		/* Re-arm the once-only warnings: no operation may warn. */
		bug_clear_once_marks();
		unsigned int warnings = ktest_warning_count();
		// Operations count from 1, so the default of 0 prints nothing. Set the variable to the
		// operation number of a failure report to see the tree before and after it.
		bool debug = opno == env_ulong("MAPLE_DEBUG_OP", 0);
		if (debug)
			std::cerr << "before:\n" << mt_dump(&mt);
		if (do_bulk) {
			ok = bulk_reload(chance(20) ? rnd(4000) : rnd(300), chance(10) ? inj : INJECT_NONE);
			multi_store = true;
			before.clear(); /* the old tree is gone past a grace period */
		} else {
			// The block ends the injection before the checks below run.
			Injection in(inj, 1 + rnd(4));
			ok = write_op(inj);
		}
		if (debug)
			std::cerr << "op " << op << " inject " << inj << " rcu " << rcu() << "\nafter:\n" << mt_dump(&mt);
		if (!ok)
			return false;
		if (ktest_warning_count() != warnings)
			return fail("the operation warned");
		if (reader && mte_is_node(rd.node)) {
			bool fwd = chance(50);
			void *e = fwd ? mas_next(&rd, MAXI) : mas_prev(&rd, 0);
			// A null answer is accepted unchecked, as the writer may have removed what lay ahead.
			if (e) {
				/*
				 * A reader racing a boundary move may report the
				 * new entry with a bound of the old layout: the
				 * entry must be one the range held before or after.
				 */
				auto in = [&](const Model &m) {
					auto it = m.find(rd.index);
					if (it == m.m.end())
						it = m.find(rd.last);
					return it != m.m.end() && it->second.second == e;
				};
				if (!in(old) && !in(model))
					return fail(std::string("reader's ") + (fwd ? "mas_next" : "mas_prev") + " gave " +
						    rng_str(rd.index, rd.last) + ", in neither the old nor the new tree");
			}
		}
		if (!after_op(before))
			return false;
		// Outside RCU mode the exact count is checked after each operation. In RCU mode a good
		// part of the operations let pending grow instead; after several stores in one operation
		// the grace period is ended, which makes the count exact again.
		if ((!rcu() || chance(30) || multi_store || env_ulong("MAPLE_GP_ALWAYS", 0)) && !grace_period())
			return false;
		if (!read_checks())
			return false;
		if (opno % 97 == 0 && !full_iteration())
			return false;
		if (chance(1)) {
			/* The owner switches RCU mode while it holds the lock. */
			mt.flags ^= MT_RCU_MODE;
		}
		return true;
	}

	void finish()
	{
		// With nodes cleared, nothing may stay live after this. The result is not used here; the
		// main loop compares the live count with the baseline itself.
		mtree_destroy(&mt);
		nodes.clear();
		grace_period();
	}
};

std::string context(const ModelRun &r)
{
	std::ostringstream os;
	os << "seed " << r.seed << ", operation " << r.opno << " (" << r.op << "): " << r.failure;
	return os.str();
}

} // namespace

// TearDown ends the grace periods, so nodes left waiting by one test cannot be freed during the
// next and pull the live count below the base it took.
class maple_tree_test : public testing::Test {
protected:
	static void SetUpTestSuite() { maple_env(); }
	void TearDown() override { end_grace_periods(); }
};

TEST_F(maple_tree_test, validator_smoke)
{
	struct maple_tree mt;
	mt_init_flags(&mt, MT_TRACK_GAPS);
	unsigned long base = ktest_slab_live_objects();
	for (unsigned long i = 0; i < 2000; i++) {
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, xa_mk_value(i), GFP_KERNEL), 0);
		// Validating after each store catches the first append or split that goes wrong. Ranges
		// are six wide with gaps of four: i = 7 covers [70, 75] and is read back at 73.
		Check c = mt_validate(&mt);
		ASSERT_TRUE(c.ok()) << "after store " << i << ": " << c.why;
	}
	for (unsigned long i = 0; i < 2000; i++)
		ASSERT_EQ(mtree_load(&mt, i * 10 + 3), xa_mk_value(i));
	mtree_destroy(&mt);
	end_grace_periods();
	EXPECT_EQ(ktest_slab_live_objects(), base);
}

// One row of the random test: universe bounds most of the indexes drawn, prefill is the number of
// ranges stored before the random part, and ops applies to each of the seeds.
struct ModelCase {
	const char *name;
	unsigned int flags;
	unsigned long universe;
	unsigned long ops;
	bool bulk;
	unsigned long prefill;
	unsigned long seeds;
};

TEST_F(maple_tree_test, random_operations_match_a_model)
{
	const ModelCase cases[] = {
		{ "plain", 0, 3000, 2500, false, 0, 6 },
		{ "gaps", MT_TRACK_GAPS, 3000, 2500, false, 0, 6 },
		{ "rcu", MT_RCU_MODE, 3000, 2500, false, 0, 6 },
		{ "rcu+gaps", MT_RCU_MODE | MT_TRACK_GAPS, 3000, 2500, false, 0, 6 },
		{ "gaps wide", MT_TRACK_GAPS, 200000, 3000, false, 0, 4 },
		{ "rcu+gaps dense", MT_RCU_MODE | MT_TRACK_GAPS, 400, 2500, false, 0, 6 },
		{ "bulk", 0, 3000, 1500, true, 0, 4 },
		{ "bulk rcu+gaps", MT_RCU_MODE | MT_TRACK_GAPS, 3000, 1500, true, 0, 4 },
		{ "deep", 0, 300000, 500, false, 12000, 2 },
		{ "deep rcu+gaps", MT_RCU_MODE | MT_TRACK_GAPS, 300000, 500, false, 12000, 2 },
	};
	/* MAPLE_SEEDS and MAPLE_SCALE multiply the seeds and operations of a soak run. */
	unsigned long seed_mul = env_ulong("MAPLE_SEEDS", 1), scale = env_ulong("MAPLE_SCALE", 1);
	// Failure reports print the run's own seed, s * 7919 + flags, not s. To repeat a run, subtract
	// the flags and divide by 7919 to get MAPLE_SEED: 15838 in the plain case means 2.
	unsigned long first_seed = env_ulong("MAPLE_SEED", 1);
	unsigned long total = 0;

	for (const ModelCase &mc : cases) {
		for (unsigned long s = first_seed; s < first_seed + mc.seeds * seed_mul; s++) {
			auto t0 = std::chrono::steady_clock::now();
			ModelRun run(s * 7919 + mc.flags, mc.flags, mc.universe);
			run.bulk = mc.bulk;
			for (unsigned long k = 0; k < mc.prefill; k++) {
				/* Many small ranges with holes: a tree several levels deep. */
				unsigned long f = k * 20 + run.rnd(5), l = f + run.rnd(10);
				// Offsets reach at most 4 + 9 = 13 within a step of 20, so the prefilled ranges
				// never overlap and each has free space behind it.
				void *e = run.new_entry();
				ASSERT_EQ(mtree_store_range(&run.mt, f, l, e, GFP_KERNEL), 0);
				run.model.store(f, l, e);
			}
			if (mc.prefill) {
				// Filling in RCU mode leaves replaced nodes waiting; they must be gone, and nodes
				// must hold the present set, before step() starts counting.
				end_grace_periods();
				Check c = mt_validate(&run.mt);
				ASSERT_TRUE(c.ok()) << mc.name << " after the prefill: " << c.why;
				run.nodes = c.nodes;
				ASSERT_GE(mt_height(&run.mt), 3u);
			}
			for (unsigned long k = 0; k < mc.ops * scale; k++) {
				if (!run.step(true)) {
					ADD_FAILURE() << mc.name << ": " << context(run);
					// The first fault ends the whole test, because tree and model may no longer
					// agree after it.
					run.finish();
					return;
				}
			}
			total += run.opno;
			if (getenv("MAPLE_TIMES"))
				std::cerr << mc.name << " seed " << s << ": " << run.opno << " ops, "
					  << mt_validate(&run.mt, false).nodes.size() << " nodes at the end, max "
					  << run.max_nodes << ", height " << run.max_height << ", "
					  << std::chrono::duration_cast<std::chrono::milliseconds>(
						     std::chrono::steady_clock::now() - t0).count()
					  << " ms" << std::endl;
			run.finish();
			EXPECT_EQ(ktest_slab_live_objects(), run.baseline_live) << mc.name << " seed " << s << " leaked";
		}
	}
	RecordProperty("operations", std::to_string(total));
	if (getenv("MAPLE_TIMES"))
		std::cerr << total << " operations\n";
}

/* ---- Targeted cases ------------------------------------------------------------------ */

namespace {

void *V(unsigned long v) { return xa_mk_value(v); }

/* A leaf of the tree, found by a walk to index. */
struct maple_node *leaf_at(struct maple_tree *mt, unsigned long index, unsigned long *min = nullptr,
			   unsigned long *max = nullptr)
{
	// The state's min and max are the leaf's bounds, which can be wider than the found range's
	// index and last. For a tree without nodes the result is null and the outputs are left
	// untouched.
	MA_STATE(mas, mt, index, index);
	mas_walk(&mas);
	if (!mte_is_node(mas.node))
		return nullptr;
	if (min)
		*min = mas.min;
	if (max)
		*max = mas.max;
	return mte_to_node(mas.node);
}

// Gives the index of the last used slot, not a count: a full leaf gives 31. The result 0 also
// stands for a tree without nodes.
unsigned char leaf_end(struct maple_tree *mt, unsigned long index)
{
	unsigned long max;
	struct maple_node *n = leaf_at(mt, index, nullptr, &max);
	return n ? node_data_end(n, mt_leaf, max) : 0;
}

void expect_valid(struct maple_tree *mt, const char *where, bool strict = true)
{
	Check c = mt_validate(mt, strict);
	EXPECT_TRUE(c.ok()) << where << ": " << c.why << "\n" << mt_dump(mt);
}

// Owns one tree for a scope. The destructor destroys it, lets waiting nodes go and then compares
// with the count taken at the start, so anything else allocated from the slabs inside the scope
// must be gone by then.
struct TreeGuard {
	struct maple_tree mt;
	unsigned long base;
	explicit TreeGuard(unsigned int flags = 0)
	{
		mt_init_flags(&mt, flags);
		base = ktest_slab_live_objects();
	}
	~TreeGuard()
	{
		mtree_destroy(&mt);
		end_grace_periods();
		EXPECT_EQ(ktest_slab_live_objects(), base) << "nodes leaked";
	}
};

} // namespace

TEST_F(maple_tree_test, encoding_of_root_words_and_parent_words)
{
	struct {
		unsigned long root;
		bool node;
	} roots[] = {
		{ 0, false }, { 0x406, false }, { 0x402, false }, { 0xffe, false }, { 0x1000, false },
		{ 0x1002, true }, { 0xc0001216, true }, { 0xc0001214, false }, { 0xc0001213, false },
	};
	// A node's root word has 10 in its two low bits and lies above the small values kept for
	// internal entries: 0xffe is an entry, 0x1002 a node, and 0xc0001214 a plain pointer.
	for (auto &r : roots)
		EXPECT_EQ(mt_root_is_node((void *)r.root), r.node) << std::hex << r.root;

	// The alignment leaves the low byte free. The highest slot, 31, fills it with (31 << 3) | 6 =
	// 0xfe.
	alignas(256) static struct maple_node n, parent;
	memset(&n, 0, sizeof(n));
	n.parent = (unsigned long)&parent | (31UL << 3) | 6;
	EXPECT_EQ(n.parent & 0xff, 0xfeUL);
	EXPECT_EQ(node_parent_slot(&n), 31u);
	n.parent = (unsigned long)&parent | (5UL << 3) | 6;
	EXPECT_EQ(node_parent_slot(&n), 5u);
	n.parent = 0x1235; /* a tree address | 1: the root */
	EXPECT_EQ(node_parent_slot(&n), 0u);
	EXPECT_TRUE(ma_is_root(&n));
	n.parent = (unsigned long)&n;
	EXPECT_TRUE(ma_dead_node(&n));

	/* Data ends of leaves: full, full but for the last pivot, and by metadata. */
	memset(&n, 0, sizeof(n));
	// The pivots run 5, 15 and so on up to 305 in pivot 30. With a maximum of 1000 there is a slot
	// 31 behind it; with 305, slot 30 is the last; once pivot 30 is zero, meta_end decides.
	for (int i = 0; i < 31; i++)
		n.mr.pivot[i] = 10 * i + 5;
	EXPECT_EQ(node_data_end(&n, mt_leaf, 1000), 31);
	EXPECT_EQ(node_data_end(&n, mt_leaf, 305), 30);
	n.mr.pivot[30] = 0;
	n.mr.meta.meta_end = 7;
	EXPECT_EQ(node_data_end(&n, mt_leaf, 1000), 7);
	n.mg.meta.meta_end = 4;
	EXPECT_EQ(node_data_end(&n, mt_gap_range, 1000), 4);

	/* The node reference carries the kind in bits 3-6 and bit 2. */
	struct maple_enode *e = mt_mk_node(&n, mt_gap_range);
	EXPECT_EQ((unsigned long)e & 0xff, (3UL << 3) | 4);
	EXPECT_EQ(mte_to_node(e), &n);
	EXPECT_EQ(mte_node_type(e), mt_gap_range);
	EXPECT_EQ(mt_slot_count[mt_gap_range], 21u);
	EXPECT_EQ(mt_pivot_count[mt_leaf], 31u);
	EXPECT_EQ(mt_min_fill[mt_range], 14u);

	MA_STATE(mas, nullptr, 7, 9);
	mas_pause(&mas);
	EXPECT_EQ((unsigned long)mas.node, 0x11UL);
	EXPECT_EQ(mas.index, 7UL);
	EXPECT_EQ(mas.last, 9UL);
	mas_set_err(&mas, -ENOMEM);
	// An error is the negative number shifted left by 2 with 2 in the low bits: -12 becomes -48 +
	// 2 = -46, which is 0xffffffd2 in 32 bits.
	EXPECT_EQ((unsigned long)mas.node, 0xffffffd2UL);
	EXPECT_TRUE(mas_is_err(&mas));
	EXPECT_EQ(mas_errno(&mas), -ENOMEM);
}

TEST_F(maple_tree_test, trees_without_nodes_and_the_first_leaf)
{
	TreeGuard g;
	struct maple_tree *mt = &g.mt;
	EXPECT_EQ(mtree_load(mt, 0), nullptr);

	/* A non-NULL entry over [0, 0] lives in the root word. */
	ASSERT_EQ(mtree_store(mt, 0, V(1), GFP_KERNEL), 0);
	EXPECT_EQ(mt->root, V(1));
	EXPECT_EQ(mt_height(mt), 0u);
	EXPECT_EQ(mtree_load(mt, 0), V(1));
	EXPECT_EQ(mtree_load(mt, 1), nullptr);
	/* A NULL store above 0 changes nothing; at 0 it clears the word. */
	ASSERT_EQ(mtree_store_range(mt, 5, 9, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mt->root, V(1));
	ASSERT_EQ(mtree_store_range(mt, 0, 3, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mt->root, nullptr);

	/* The zero entry at [0, 0] makes a leaf, and loads as NULL. */
	ASSERT_EQ(mtree_store(mt, 0, XA_ZERO_ENTRY, GFP_KERNEL), 0);
	EXPECT_TRUE(mt_root_is_node(mt->root));
	EXPECT_EQ(mt_height(mt), 1u);
	EXPECT_EQ(mtree_load(mt, 0), nullptr);
	{
		MA_STATE(mas, mt, 0, 0);
		EXPECT_EQ(mas_walk(&mas), XA_ZERO_ENTRY);
	}
	mtree_destroy(mt);

	/* [5, 10] in an empty tree: NULL, the entry, NULL to the top. */
	ASSERT_EQ(mtree_store_range(mt, 5, 10, V(2), GFP_KERNEL), 0);
	struct maple_node *leaf = mte_to_node(mt_root_enode(mt->root));
	EXPECT_EQ(node_data_end(leaf, mt_leaf, ULONG_MAX), 2);
	EXPECT_EQ(leaf->mr.slot[0], nullptr);
	EXPECT_EQ(leaf->mr.pivot[0], 4UL);
	EXPECT_EQ(leaf->mr.slot[1], V(2));
	EXPECT_EQ(leaf->mr.pivot[1], 10UL);
	EXPECT_EQ(leaf->mr.slot[2], nullptr);
	EXPECT_EQ(leaf->mr.pivot[2], ULONG_MAX);
	EXPECT_EQ(leaf->parent, (unsigned long)mt | 1);
	mtree_destroy(mt);

	/* A root entry is kept at index 0 when the tree gets its first leaf. */
	for (unsigned long at : { 1UL, 5UL }) {
		// At 1 the new range touches the root entry; at 5 it leaves [1, 4] free, so the leaf needs
		// an empty slot between the two.
		ASSERT_EQ(mtree_store(mt, 0, V(3), GFP_KERNEL), 0);
		ASSERT_EQ(mtree_store_range(mt, at, at + 2, V(4), GFP_KERNEL), 0);
		expect_valid(mt, "root entry kept");
		EXPECT_EQ(mtree_load(mt, 0), V(3));
		EXPECT_EQ(mtree_load(mt, at ? at - 1 : 0), at == 1 ? V(3) : nullptr);
		EXPECT_EQ(mtree_load(mt, at + 2), V(4));
		mtree_destroy(mt);
	}

	/* The whole range: one leaf; NULL over it: an empty tree. */
	for (unsigned long i = 0; i < 300; i++)
		ASSERT_EQ(mtree_store_range(mt, i * 4, i * 4 + 1, V(i), GFP_KERNEL), 0);
	ASSERT_GE(mt_height(mt), 2u);
	ASSERT_EQ(mtree_store_range(mt, 0, ULONG_MAX, V(9), GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(mt), 1u);
	EXPECT_EQ(mtree_load(mt, 12345), V(9));
	expect_valid(mt, "whole range");
	ASSERT_EQ(mtree_store_range(mt, 0, ULONG_MAX, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mt->root, nullptr);
	EXPECT_EQ(mt_height(mt), 0u);
}

TEST_F(maple_tree_test, walking_and_searching_edges)
{
	TreeGuard g;
	struct maple_tree *mt = &g.mt;
	ASSERT_EQ(mtree_store_range(mt, 10, 20, V(1), GFP_KERNEL), 0);
	{
		MA_STATE(mas, mt, 15, 15);
		EXPECT_EQ(mas_walk(&mas), V(1));
		EXPECT_EQ(mas.index, 10UL);
		EXPECT_EQ(mas.last, 20UL);
		// mas_set makes the used state start afresh at 25; the free range found there runs from 21
		// to the top.
		mas_set(&mas, 25);
		EXPECT_EQ(mas_walk(&mas), nullptr);
		EXPECT_EQ(mas.index, 21UL);
		EXPECT_EQ(mas.last, ULONG_MAX);
	}
	{
		/* mas_find with the limit at the current last changes nothing. */
		MA_STATE(mas, mt, 0, 0);
		EXPECT_EQ(mas_find(&mas, ULONG_MAX), V(1));
		struct ma_state saved = mas;
		EXPECT_EQ(mas_find(&mas, 20), nullptr);
		EXPECT_EQ(mas.node, saved.node);
		EXPECT_EQ(mas.index, saved.index);
		EXPECT_EQ(mas.last, saved.last);
	}
	ASSERT_EQ(mtree_store_range(mt, 30, 40, V(2), GFP_KERNEL), 0);
	{
		/* mas_next at its limit stops above it; a wider mas_find walks again from index. */
		MA_STATE(mas, mt, 10, 10);
		EXPECT_EQ(mas_walk(&mas), V(1));
		EXPECT_EQ(mas_next(&mas, 20), nullptr);
		EXPECT_EQ(mas.node, ST_ABOVE_MAX);
		EXPECT_EQ(mas.index, 10UL);
		EXPECT_EQ(mas_find(&mas, 100), V(1));
		EXPECT_EQ(mas_find(&mas, 100), V(2));
		EXPECT_EQ(mas.index, 30UL);
	}
	{
		MA_STATE(mas, mt, 0, 0);
		EXPECT_EQ(mas_prev(&mas, 0), nullptr);
		EXPECT_EQ(mas.node, ST_BELOW_MIN);
	}
	{
		/* mas_find_range reports the empty range it starts in. */
		MA_STATE(mas, mt, 25, 25);
		EXPECT_EQ(mas_find_range(&mas, 100), nullptr);
		EXPECT_EQ(mas.index, 21UL);
		EXPECT_EQ(mas.last, 29UL);
		EXPECT_EQ(mas_find_range(&mas, 100), V(2));
		EXPECT_EQ(mas.index, 30UL);
	}
	{
		/* mt_find over a range ending at the top wraps the index; mt_for_each stops. */
		ASSERT_EQ(mtree_store_range(mt, 0xfffffff0UL, ULONG_MAX, V(3), GFP_KERNEL), 0);
		unsigned long idx = 0x80000000UL;
		EXPECT_EQ(mt_find(mt, &idx, ULONG_MAX), V(3));
		EXPECT_EQ(idx, 0UL);
		// An index of 0 after a wrap tells mt_find_after that the top was passed; otherwise the
		// search would start again at the lowest entry.
		EXPECT_EQ(mt_find_after(mt, &idx, ULONG_MAX), nullptr);
		unsigned long n = 0;
		void *e;
		idx = 0;
		mt_for_each(mt, e, idx, ULONG_MAX) {
			if (++n > 10)
				break;
		}
		EXPECT_EQ(n, 3UL);
	}
	{
		/* The next and previous entries of an index. */
		EXPECT_EQ(mt_next(mt, 15, ULONG_MAX), V(2));
		EXPECT_EQ(mt_prev(mt, 35, 0), V(1));
		EXPECT_EQ(mt_prev(mt, 35, 21), nullptr);
	}
}

TEST_F(maple_tree_test, backward_searches_respect_their_minimum_with_a_root_entry)
{
	/* Only the root word holds an entry, at index 0. */
	TreeGuard g;
	struct maple_tree *mt = &g.mt;
	ASSERT_EQ(mtree_store(mt, 0, V(7), GFP_KERNEL), 0);
	struct {
		unsigned long index, min;
		bool found;
	} cases[] = {
		{ 5, 0, true }, { 5, 3, false }, { ULONG_MAX, 0, true }, { ULONG_MAX, 1, false }, { 1, 0, true },
	};
	for (auto &c : cases) {
		// The entry is at index 0 only, so it is found just when the minimum is 0, however far up
		// the search starts.
		MA_STATE(mas, mt, c.index, c.index);
		EXPECT_EQ(mas_find_rev(&mas, c.min), c.found ? V(7) : nullptr)
			<< "mas_find_rev from " << c.index << " down to " << c.min;
		MA_STATE(mas2, mt, c.index, c.index);
		EXPECT_EQ(mas_prev(&mas2, c.min), c.found ? V(7) : nullptr)
			<< "mas_prev from " << c.index << " down to " << c.min;
		EXPECT_EQ(mt_prev(mt, c.index, c.min), c.found ? V(7) : nullptr);
	}
}

TEST_F(maple_tree_test, erasing_merges_empty_neighbours)
{
	TreeGuard g;
	struct maple_tree *mt = &g.mt;
	ASSERT_EQ(mtree_store_range(mt, 10, 19, V(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(mt, 20, 29, V(2), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(mt, 30, 39, V(3), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_erase(mt, 25), V(2));
	// The second erase joins three free ranges: [0, 9], the freed [10, 19] and [20, 29] from the
	// first erase, giving [0, 29].
	EXPECT_EQ(mtree_erase(mt, 12), V(1));
	MA_STATE(mas, mt, 15, 15);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 0UL);
	EXPECT_EQ(mas.last, 29UL);
	expect_valid(mt, "after the erases");
	EXPECT_EQ(mtree_erase(mt, 25), nullptr);
}

TEST_F(maple_tree_test, insert_and_store_refuse_bad_requests)
{
	ktest_expect_warning("lib/maple_tree_store.cpp:");
	TreeGuard g;
	struct maple_tree *mt = &g.mt;
	ASSERT_EQ(mtree_store(mt, 15, V(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_insert_range(mt, 10, 20, V(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_load(mt, 10), nullptr);
	EXPECT_EQ(mtree_load(mt, 15), V(1));
	EXPECT_EQ(mtree_insert_range(mt, 30, 40, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(mt, 35), nullptr);
	EXPECT_EQ(mtree_insert_range(mt, 30, 40, V(3), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(mt, 40), V(3));
	EXPECT_EQ(mtree_insert(mt, 40, V(4), GFP_KERNEL), -EEXIST);

	EXPECT_EQ(mtree_store_range(mt, 9, 8, V(1), GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_insert_range(mt, 9, 8, V(1), GFP_KERNEL), -EINVAL);
	// An internal entry cannot be stored. Both calls refuse it, but only the first one warns.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(mtree_store_range(mt, 50, 60, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_store_range(mt, 50, 60, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "the warning is reported once";
	EXPECT_EQ(mtree_load(mt, 55), nullptr);

	/* Out of memory: the error, and nothing changed. In RCU mode every new range needs a node. */
	mt->flags |= MT_RCU_MODE;
	{
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(mtree_store_range(mt, 100, 110, V(5), GFP_KERNEL), -ENOMEM);
		EXPECT_EQ(mtree_insert_range(mt, 100, 110, V(5), GFP_KERNEL), -ENOMEM);
		EXPECT_EQ(mtree_load(mt, 105), nullptr);
		/* An exact overwrite needs no node. */
		EXPECT_EQ(mtree_store_range(mt, 30, 40, V(6), GFP_KERNEL), 0);
		// A first leaf needs a node as well; on failure the root word must stay null.
		TreeGuard empty;
		EXPECT_EQ(mtree_store_range(&empty.mt, 5, 6, V(7), GFP_KERNEL), -ENOMEM);
		EXPECT_EQ(empty.mt.root, nullptr);
	}
	EXPECT_EQ(mtree_load(mt, 30), V(6));
	/* Failures the retry with sleeping flags gets past. */
	{
		auto f = ScopedAllocFailure::with_flags(__GFP_NOWARN);
		EXPECT_EQ(mtree_store_range(mt, 100, 110, V(5), GFP_KERNEL), 0);
		// The count proves that allocations really failed and that the store succeeded all the
		// same.
		EXPECT_GT(f.failures(), 0UL);
	}
	EXPECT_EQ(mtree_load(mt, 105), V(5));
	expect_valid(mt, "after the failures");
}

TEST_F(maple_tree_test, appends_change_a_leaf_in_place_only_without_rcu)
{
	for (bool rcu : { false, true }) {
		TreeGuard g(rcu ? MT_RCU_MODE : 0);
		struct maple_tree *mt = &g.mt;
		ASSERT_EQ(mtree_store_range(mt, 10, 19, V(1), GFP_KERNEL), 0);
		struct maple_node *before = mte_to_node(mt_root_enode(mt->root));
		unsigned long live = ktest_slab_live_objects();
		// The first range made three slots: free, entry, free. This one cuts the last free slot in
		// three, so the leaf grows to five without moving any earlier slot.
		ASSERT_EQ(mtree_store_range(mt, 30, 39, V(2), GFP_KERNEL), 0);
		struct maple_node *after = mte_to_node(mt_root_enode(mt->root));
		if (!rcu) {
			EXPECT_EQ(before, after) << "append in place";
			EXPECT_EQ(ktest_slab_live_objects(), live);
		} else {
			EXPECT_NE(before, after) << "replaced by a new node";
			EXPECT_TRUE(ma_dead_node(before)) << "the old leaf is marked dead";
			EXPECT_EQ(ktest_slab_live_objects(), live + 1) << "and waits for a grace period";
			end_grace_periods();
			EXPECT_EQ(ktest_slab_live_objects(), live);
		}
		EXPECT_EQ(mtree_load(mt, 35), V(2));
	}
}

TEST_F(maple_tree_test, a_full_root_leaf_splits_and_later_shares_with_its_neighbour)
{
	for (unsigned int flags : { 0U, (unsigned)MT_TRACK_GAPS, (unsigned)MT_RCU_MODE }) {
		TreeGuard g(flags);
		struct maple_tree *mt = &g.mt;
		/* 31 single-index entries and the empty rest: 32 slots, a full leaf. */
		for (unsigned long i = 0; i <= 30; i++)
			ASSERT_EQ(mtree_store(mt, i, V(i), GFP_KERNEL), 0);
		ASSERT_EQ(mt_height(mt), 1u);
		ASSERT_EQ(leaf_end(mt, 0), 31);
		/* One more range makes 33 slots: split at 16. */
		ASSERT_EQ(mtree_store(mt, 31, V(31), GFP_KERNEL), 0);
		EXPECT_EQ(mt_height(mt), 2u);
		struct maple_enode *root = mt_root_enode(mt->root);
		EXPECT_EQ(mte_node_type(root), flags & MT_TRACK_GAPS ? mt_gap_range : mt_range);
		EXPECT_EQ(node_data_end(mte_to_node(root), mte_node_type(root), ULONG_MAX), 1);
		unsigned long min, max;
		// Of 33 slots, 17 stay on the left and end at index 16. The right leaf gets the 15 entries
		// 17 to 31 and the free range from 32.
		leaf_at(mt, 0, &min, &max);
		EXPECT_EQ(max, 16UL) << "the left leaf keeps slots 0..16";
		EXPECT_EQ(leaf_end(mt, 0), 16);
		EXPECT_EQ(leaf_end(mt, 20), 15) << "the right leaf the other 16";
		expect_valid(mt, "after the split");
		/* The right leaf fills up; then it shares with the left one, no level added. */
		for (unsigned long i = 32; i <= 47; i++)
			ASSERT_EQ(mtree_store(mt, i, V(i), GFP_KERNEL), 0);
		ASSERT_EQ(leaf_end(mt, 40), 31);
		// Storing 50 turns the last free slot into [48, 49], the entry and [51, ULONG_MAX], which
		// makes 34 slots for the right leaf. With the 17 on the left that is 51, which fits into
		// two leaves of 32.
		ASSERT_EQ(mtree_store(mt, 50, V(50), GFP_KERNEL), 0);
		EXPECT_EQ(mt_height(mt), 2u);
		EXPECT_EQ(node_data_end(mte_to_node(mt_root_enode(mt->root)), mte_node_type(mt_root_enode(mt->root)),
					ULONG_MAX),
			  1)
			<< "still two leaves";
		EXPECT_GT(leaf_end(mt, 0), 16) << "the left leaf took a share";
		expect_valid(mt, "after sharing");
		for (unsigned long i = 0; i <= 60; i++)
			EXPECT_EQ(mtree_load(mt, i), (i <= 47 || i == 50) ? V(i) : nullptr) << i;
	}
}

TEST_F(maple_tree_test, under_filled_leaves_are_rebalanced_and_the_tree_shrinks)
{
	for (unsigned int flags : { 0U, (unsigned)(MT_TRACK_GAPS | MT_RCU_MODE) }) {
		TreeGuard g(flags);
		struct maple_tree *mt = &g.mt;
		for (unsigned long i = 0; i <= 30; i++)
			ASSERT_EQ(mtree_store(mt, i, V(i), GFP_KERNEL), 0);
		ASSERT_EQ(mtree_store(mt, 40, V(40), GFP_KERNEL), 0);
		ASSERT_EQ(mt_height(mt), 2u);
		/* Emptying the left leaf: it is rebuilt with its right neighbour into one root leaf. */
		unsigned long erased = 0;
		// From the second erase on, each one widens the free range at the start and takes a slot
		// from the left leaf. The bound of 17 ends the loop even if the leaves are never joined.
		while (mt_height(mt) == 2 && erased < 17) {
			mtree_erase(mt, erased++);
			expect_valid(mt, "while erasing");
		}
		EXPECT_EQ(mt_height(mt), 1u) << "one leaf again after " << erased << " erases";
		for (unsigned long i = erased; i <= 30; i++)
			EXPECT_EQ(mtree_load(mt, i), V(i));
		EXPECT_EQ(mtree_load(mt, 40), V(40));
	}
	/* The last child takes its left neighbour instead. */
	{
		TreeGuard g;
		struct maple_tree *mt = &g.mt;
		for (unsigned long i = 0; i < 200; i++)
			ASSERT_EQ(mtree_store(mt, i, V(i), GFP_KERNEL), 0);
		ASSERT_EQ(mt_height(mt), 2u);
		unsigned long min, max;
		leaf_at(mt, ULONG_MAX, &min, &max);
		unsigned long last_leaf_min = min;
		// last_leaf_min is above 0 because another leaf lies to the left, so this downward loop on
		// an unsigned index ends.
		for (unsigned long i = 199; i >= last_leaf_min; i--) {
			mtree_erase(mt, i);
			expect_valid(mt, "erasing the last leaf");
		}
		for (unsigned long i = 0; i < last_leaf_min; i++)
			EXPECT_EQ(mtree_load(mt, i), V(i));
	}
}

TEST_F(maple_tree_test, spanning_stores)
{
	for (unsigned int flags : { 0U, (unsigned)MT_TRACK_GAPS, (unsigned)(MT_RCU_MODE | MT_TRACK_GAPS) }) {
		TreeGuard g(flags);
		struct maple_tree *mt = &g.mt;
		for (unsigned long i = 0; i < 3000; i++)
			ASSERT_EQ(mtree_store_range(mt, i * 10, i * 10 + 4, V(i), GFP_KERNEL), 0);
		ASSERT_GE(mt_height(mt), 3u);
		/* Across many leaves, ending inside a range and at a leaf's end. */
		ASSERT_EQ(mtree_store_range(mt, 1002, 20003, V(99999), GFP_KERNEL), 0);
		expect_valid(mt, "spanning store");
		// The store starts inside [1000, 1004] and ends inside [20000, 20004], so 1000 and 1001
		// keep V(100) and 20004 alone keeps V(2000).
		EXPECT_EQ(mtree_load(mt, 1001), V(100));
		EXPECT_EQ(mtree_load(mt, 15000), V(99999));
		EXPECT_EQ(mtree_load(mt, 20004), V(2000));
		unsigned long max;
		leaf_at(mt, 25000, nullptr, &max);
		ASSERT_EQ(mtree_store_range(mt, 21000, max, V(88888), GFP_KERNEL), 0);
		expect_valid(mt, "spanning store to a leaf's end");
		// What follows the leaf is worked out from the fill pattern: an index below 30000 with a
		// last digit under 5 belongs to entry index / 10, others are free.
		EXPECT_EQ(mtree_load(mt, max + 1), max + 1 < 30000 && (max + 1) % 10 < 5 ? V((max + 1) / 10) : nullptr);
		/* A NULL store whose widening covers everything empties the tree. */
		ASSERT_EQ(mtree_store_range(mt, 0, 29994, nullptr, GFP_KERNEL), 0);
		// 29994 is the end of the last entry, 2999 * 10 + 4, and the space after it is free
		// already, so the null range grows to the top.
		EXPECT_EQ(mt->root, nullptr);
		EXPECT_EQ(mt_height(mt), 0u);
	}
}

namespace {

unsigned long reserve_count(const struct ma_state *mas)
{
	// The alloc pointer has three forms: null, a bare request marked by bit 0 with the number
	// above it, or a record with nodes. Only a record holds nodes, so the others count as 0.
	struct node_reserve *r = mas->alloc;
	if (!r || ((unsigned long)r & 1))
		return 0;
	return r->total;
}

/* A tree of height 3 with many small ranges and holes. */
void fill_height3(struct maple_tree *mt)
{
	// A failing ASSERT here leaves only this helper; the calling test goes on.
	for (unsigned long i = 0; i < 2500; i++)
		ASSERT_EQ(mtree_store_range(mt, i * 10, i * 10 + 4, V(i), GFP_KERNEL), 0);
	ASSERT_EQ(mt_height(mt), 3u);
}

} // namespace

TEST_F(maple_tree_test, preallocation_asks_for_the_worst_case_of_the_store)
{
	for (unsigned int flags : { 0U, (unsigned)MT_TRACK_GAPS }) {
		TreeGuard g(flags);
		struct maple_tree *mt = &g.mt;
		fill_height3(mt);
		unsigned long live = ktest_slab_live_objects();

		/* An exact overwrite needs nothing. */
		{
			MA_STATE(mas, mt, 100, 104);
			ASSERT_EQ(mas_preallocate(&mas, V(1), GFP_KERNEL), 0);
			EXPECT_EQ(mas.alloc, nullptr);
			EXPECT_TRUE(mas.flags & MSF_PREALLOCATED);
			EXPECT_EQ(ktest_slab_live_objects(), live);
			// Finishing with the store uses up the preallocated state. V(1) is now at [100, 104],
			// which the last checks of this loop rely on.
			mas_store_prealloc(&mas, V(1));
		}
		/* Spanning leaves: 1 + 3h. */
		{
			MA_STATE(mas, mt, 102, 9003);
			// With h = 3 the worst case is 1 + 3 * 3 = 10 nodes. The reserve is only inspected and
			// given back, so the tree stays as it was for the next case.
			ASSERT_EQ(mas_preallocate(&mas, V(2), GFP_KERNEL), 0);
			EXPECT_EQ(reserve_count(&mas), 10UL);
			mas_destroy(&mas);
		}
		/* A split of a leaf that would overflow: 1 + 2h. */
		{
			unsigned long at = 0, max;
			// Looks for a leaf with at least 31 slots. Storing [at + 1, at + 2] inside [at, at +
			// 4] cuts one slot into three, so 31 + 2 = 33 slots no longer fit in 32. With h = 3
			// that asks for 1 + 2 * 3 = 7 nodes.
			for (unsigned long i = 0; i < 2500; i++) {
				if (leaf_end(mt, i * 10) >= 30) {
					at = i * 10;
					break;
				}
			}
			ASSERT_TRUE(leaf_at(mt, at, nullptr, &max));
			MA_STATE(mas, mt, at + 1, at + 2);
			ASSERT_EQ(mas_preallocate(&mas, V(3), GFP_KERNEL), 0);
			EXPECT_EQ(reserve_count(&mas), 7UL);
			mas_destroy(&mas);
		}
		/* A store that leaves a leaf for rebalancing: 2h - 1. */
		{
			unsigned long max;
			struct maple_node *n = leaf_at(mt, 0, nullptr, &max);
			unsigned char end = node_data_end(n, mt_leaf, max), k = end - 15;
			// With end at 20, k is 5: slots 1 to 6 become one and the last slot moves to index 15.
			// With h = 3 the request is 2 * 3 - 1 = 5 nodes.
			ASSERT_GE(end, 20);
			/* Exactly over slots 1..1+k: the leaf keeps end - k = 15 slots. */
			MA_STATE(mas, mt, n->mr.pivot[0] + 1, n->mr.pivot[1 + k]);
			ASSERT_EQ(mas_preallocate(&mas, V(4), GFP_KERNEL), 0);
			EXPECT_EQ(reserve_count(&mas), 5UL);
			mas_destroy(&mas);
		}
		EXPECT_EQ(ktest_slab_live_objects(), live);
		/* A failed preallocation frees what it got and reports it. */
		{
			MA_STATE(mas, mt, 102, 9003);
			// The rule is set to the fourth allocation, so what was obtained before it has to be
			// given back; the live count after the block shows that it was.
			auto f = ScopedAllocFailure::nth(4);
			EXPECT_EQ(mas_preallocate(&mas, V(2), GFP_KERNEL), -ENOMEM);
			EXPECT_EQ(mas.alloc, nullptr);
			EXPECT_EQ(mas.node, ST_UNWALKED);
		}
		EXPECT_EQ(ktest_slab_live_objects(), live);
		/* After preallocation the store allocates nothing, even if it could not. */
		{
			MA_STATE(mas, mt, 102, 9003);
			ASSERT_EQ(mas_preallocate(&mas, nullptr, GFP_KERNEL), 0);
			// Failures start only after the reserve is filled. A count of 0 then means that the
			// store did not even ask for memory.
			auto f = ScopedAllocFailure::all();
			mas_store_prealloc(&mas, nullptr);
			EXPECT_EQ(f.failures(), 0UL);
		}
		expect_valid(mt, "after the preallocated stores");
		EXPECT_EQ(mtree_load(mt, 101), V(1));
		EXPECT_EQ(mtree_load(mt, 5000), nullptr);
	}
}

TEST_F(maple_tree_test, reserve_records_and_bulk_estimates)
{
	TreeGuard g(MT_TRACK_GAPS);
	struct maple_tree *mt = &g.mt;
	unsigned long live = ktest_slab_live_objects();
	{
		MA_STATE(mas, mt, 0, 0);
		ASSERT_EQ(mas_expected_entries(&mas, 100), 0);
		EXPECT_EQ(reserve_count(&mas), 11UL) << "7 leaves, 1 inner node, 3 more";
		EXPECT_TRUE(mas.flags & MSF_BULK_LOAD);
		mas_destroy(&mas);
		EXPECT_EQ(mas.flags & (MSF_BULK_LOAD | MSF_PREALLOCATED), 0);
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);
	{
		/* 62 nodes: one full head record whose slot 0 is an empty record. */
		MA_STATE(mas, mt, 0, 0);
		reserve_ensure(&mas, 62, GFP_KERNEL);
		ASSERT_FALSE(mas_is_err(&mas));
		// Records are themselves unused nodes, so they count: the head and its 61 slots make 62.
		// Slot 0 points to the next record, here one that holds nothing but is a node as well.
		struct node_reserve *head = mas.alloc;
		EXPECT_EQ(head->total, 62UL);
		EXPECT_EQ(head->held, 61);
		struct node_reserve *chained = (struct node_reserve *)head->slot[0];
		EXPECT_EQ(chained->held, 0);
		std::vector<struct maple_node *> taken;
		for (int i = 0; i < 60; i++) {
			// Nodes leave from the highest slot down, 60 to 1. The expected pointer is read first
			// because taking a node changes the record.
			struct maple_node *want = head->slot[60 - i];
			struct maple_node *n = reserve_take(&mas);
			EXPECT_EQ(n, want) << "take " << i;
			taken.push_back(n);
		}
		struct maple_node *n = reserve_take(&mas);
		EXPECT_EQ(n, (struct maple_node *)head) << "the 61st take is the head record";
		EXPECT_EQ(mas.alloc, chained);
		taken.push_back(n);
		n = reserve_take(&mas);
		EXPECT_EQ(n, (struct maple_node *)chained);
		EXPECT_EQ(mas.alloc, nullptr);
		taken.push_back(n);
		// n served as a record until now, so its old contents must have been wiped before it was
		// handed out.
		for (int i = 0; i < 64; i++)
			if (((unsigned char *)n)[i])
				ADD_FAILURE() << "taken nodes are zeroed";
		for (auto *t : taken)
			reserve_give(&mas, t);
		EXPECT_EQ(reserve_count(&mas), 62UL);
		mas_destroy(&mas);
		EXPECT_EQ(mas.alloc, nullptr);
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);
	{
		/* A request not yet filled is dropped by mas_destroy. */
		MA_STATE(mas, mt, 0, 0);
		// 5 shifted left with bit 0 set is 11: a request for five nodes and no record yet.
		// mas_destroy must not take it for a pointer.
		mas.alloc = (struct node_reserve *)((5UL << 1) | 1);
		mas_destroy(&mas);
		EXPECT_EQ(mas.alloc, nullptr);
	}
	{
		/* A failed fill keeps what it got and asks only for the rest next time. */
		MA_STATE(mas, mt, 0, 0);
		{
			auto f = ScopedAllocFailure::nth(3);
			reserve_ensure(&mas, 10, MAPLE_STORE_GFP);
		}
		EXPECT_TRUE(mas_is_err(&mas));
		EXPECT_EQ(reserve_count(&mas), 1UL);
		// One held and nine wanted add up to the ten asked for; state_nomem then fetches the nine
		// with flags that may sleep.
		EXPECT_EQ(mas.alloc->wanted, 9UL);
		EXPECT_TRUE(state_nomem(&mas, GFP_KERNEL));
		EXPECT_EQ(reserve_count(&mas), 10UL);
		mas_destroy(&mas);
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);
	/* Destroying a tree whose root word holds an entry frees nothing. */
	ASSERT_EQ(mtree_store(mt, 0, V(1), GFP_KERNEL), 0);
	__mt_destroy(mt);
	EXPECT_EQ(mt->root, nullptr);
	EXPECT_EQ(mt->flags, 0U);
	EXPECT_EQ(ktest_slab_live_objects(), live);
}

TEST_F(maple_tree_test, free_range_searches)
{
	ktest_expect_warning("lib/maple_tree_store.cpp:");
	TreeGuard g(MT_TRACK_GAPS);
	struct maple_tree *mt = &g.mt;
	struct {
		unsigned long min, max, size;
		bool rev;
		int ret;
		unsigned long index;
	} empty_tree[] = {
		{ 10, 100, 5, false, 0, 10 }, { 10, 100, 5, true, 0, 96 }, { 0, 9, 0, false, -EINVAL, 0 },
		{ 0, 9, 11, true, -EINVAL, 0 }, { 20, 10, 1, false, -EINVAL, 0 },
	};
	// Going down, the last piece that fits starts at 100 - 5 + 1 = 96. A size of 0, a size above
	// the window and a reversed window all give -EINVAL.
	for (auto &c : empty_tree) {
		MA_STATE(mas, mt, 0, 0);
		int r = c.rev ? mas_empty_area_rev(&mas, c.min, c.max, c.size) : mas_empty_area(&mas, c.min, c.max, c.size);
		EXPECT_EQ(r, c.ret);
		if (!r) {
			EXPECT_EQ(mas.index, c.index);
			EXPECT_EQ(mas.last, c.index + c.size - 1);
		}
	}
	/* Only the root entry: the search starts above index 0. */
	ASSERT_EQ(mtree_store(mt, 0, V(1), GFP_KERNEL), 0);
	{
		MA_STATE(mas, mt, 0, 0);
		EXPECT_EQ(mas_empty_area(&mas, 0, 100, 10), 0);
		EXPECT_EQ(mas.index, 1UL);
		MA_STATE(mas2, mt, 0, 0);
		// [0, 9] is ten wide, but index 0 is taken, so only nine are free.
		EXPECT_EQ(mas_empty_area(&mas2, 0, 9, 10), -EBUSY);
	}
	mtree_destroy(mt);
	// Destroying a tree clears its flags, so MT_TRACK_GAPS has to be set again for the searches
	// and allocating stores below.
	mt_init_flags(mt, MT_TRACK_GAPS);
	ASSERT_EQ(mtree_store_range(mt, 0, 9, V(1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(mt, 20, 29, V(2), GFP_KERNEL), 0);
	struct {
		unsigned long min, max, size;
		bool rev;
		int ret;
		unsigned long index;
	} cases[] = {
		{ 0, 100, 10, false, 0, 10 }, { 0, 100, 11, false, 0, 30 }, { 0, 29, 10, true, 0, 10 },
		{ 0, 100, 10, true, 0, 91 },  { 0, 29, 11, false, -EBUSY, 0 }, { 0, 29, 11, true, -EBUSY, 0 },
		{ 12, 19, 8, false, 0, 12 },  { 12, 19, 9, false, -EINVAL, 0 }, { 5, 25, 11, true, -EBUSY, 0 },
	};
	// Free are [10, 19] and [30, ULONG_MAX]. Size 10 fits the first exactly, size 11 goes on to
	// 30; going down from 100 it is 100 - 10 + 1 = 91. A window of eight with size 9 is -EINVAL, a
	// large enough window without room -EBUSY.
	for (auto &c : cases) {
		MA_STATE(mas, mt, 0, 0);
		int r = c.rev ? mas_empty_area_rev(&mas, c.min, c.max, c.size) : mas_empty_area(&mas, c.min, c.max, c.size);
		EXPECT_EQ(r, c.ret) << c.min << ".." << c.max << " size " << c.size << (c.rev ? " rev" : "");
		if (!r)
			EXPECT_EQ(mas.index, c.index) << c.min << ".." << c.max << " size " << c.size;
	}
	/* A repeated search on the same state goes on to the next free range. */
	ASSERT_EQ(mtree_store_range(mt, 40, 49, V(9), GFP_KERNEL), 0);
	{
		MA_STATE(mas, mt, 0, 0);
		ASSERT_EQ(mas_empty_area(&mas, 0, 100, 5), 0);
		EXPECT_EQ(mas.index, 10UL);
		// The state still stands on the range found before, so that one is passed over: 10 first,
		// then [30, 39]. The backward search with its window cut to 45 gives 39 - 5 + 1 = 35.
		ASSERT_EQ(mas_empty_area(&mas, 0, 100, 5), 0);
		EXPECT_EQ(mas.index, 30UL);
		MA_STATE(rev, mt, 0, 0);
		ASSERT_EQ(mas_empty_area_rev(&rev, 0, 100, 5), 0);
		EXPECT_EQ(rev.index, 96UL);
		ASSERT_EQ(mas_empty_area_rev(&rev, 0, 45, 5), 0);
		EXPECT_EQ(rev.index, 35UL);
	}
	// With [40, 49] free again, the free space is [10, 19] and all from 30 up, so five indexes go
	// to [10, 14] and, from above, to [96, 100].
	mtree_erase(mt, 40);
	/* Allocating stores. */
	unsigned long start = 0;
	EXPECT_EQ(mtree_alloc_range(mt, &start, V(3), 5, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 10UL);
	EXPECT_EQ(mtree_alloc_rrange(mt, &start, V(4), 5, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 96UL);
	EXPECT_EQ(mtree_load(mt, 14), V(3));
	EXPECT_EQ(mtree_load(mt, 100), V(4));
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(mtree_alloc_range(mt, &start, XA_ZERO_ENTRY, 5, 0, 100, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_alloc_range(mt, &start, XA_ZERO_ENTRY, 5, 0, 100, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	mt->flags |= MT_RCU_MODE;
	{
		auto f = ScopedAllocFailure::all();
		/* Part of the free range [15, 19]: the leaf must be rebuilt. */
		EXPECT_EQ(mtree_alloc_range(mt, &start, V(5), 3, 0, 100, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(mtree_load(mt, 16), nullptr);
	// Without MT_TRACK_GAPS the allocating store is refused, even though the tree is empty.
	TreeGuard plain;
	EXPECT_EQ(mtree_alloc_range(&plain.mt, &start, V(5), 5, 0, 100, GFP_KERNEL), -EINVAL);
}

TEST_F(maple_tree_test, gaps_follow_erases_up_the_tree)
{
	TreeGuard g(MT_TRACK_GAPS);
	struct maple_tree *mt = &g.mt;
	for (unsigned long i = 0; i < 1000; i++)
		ASSERT_EQ(mtree_store_range(mt, i * 10, i * 10 + 8, V(i), GFP_KERNEL), 0);
	ASSERT_GE(mt_height(mt), 2u);
	/* Every gap is 1 wide; erasing one entry makes a gap of 1 + 9 + 1. */
	mtree_erase(mt, 5005);
	expect_valid(mt, "after the erase");
	unsigned long min, max;
	struct maple_node *leaf = leaf_at(mt, 5005, &min, &max);
	struct maple_node *parent = mte_parent_node(leaf);
	unsigned int slot = node_parent_slot(leaf);
	// Free index 4999, the nine of the erased [5000, 5008] and 5009 add up to 11, so the search
	// below must report 4999 as the start.
	EXPECT_EQ(ma_leaf_max_gap(leaf, min, max), 11UL);
	EXPECT_EQ(parent->mg.gap[slot], 11UL) << "the parent's gap for the leaf grew";
	if (max < 9990)
		EXPECT_EQ(parent->mg.meta.meta_gap, slot) << "and is the parent's largest";
	MA_STATE(mas, mt, 0, 0);
	ASSERT_EQ(mas_empty_area(&mas, 0, 20000, 11), 0);
	EXPECT_EQ(mas.index, 4999UL);
	/* The state is left on the range: a store can follow at once. */
	mas_store(&mas, V(77));
	EXPECT_FALSE(mas_is_err(&mas));
	mas_destroy(&mas);
	EXPECT_EQ(mtree_load(mt, 5005), V(77));
	expect_valid(mt, "after the store into the found range");
}

TEST_F(maple_tree_test, bulk_load_and_its_tail)
{
	ktest_expect_warning("lib/maple_tree.cpp:");
	for (unsigned int flags : { 0U, (unsigned)(MT_TRACK_GAPS | MT_RCU_MODE) }) {
		TreeGuard g(flags);
		struct maple_tree *mt = &g.mt;
		const unsigned long n = 5000;
		MA_STATE(mas, mt, 0, 0);
		// The warning is given once per mark, so the marks are cleared in each pass to make the
		// count below meaningful.
		bug_clear_once_marks();
		unsigned int warnings = ktest_warning_count();
		ASSERT_EQ(mas_expected_entries(&mas, n), 0);
		for (unsigned long i = 0; i < n; i++) {
			mas_set_range(&mas, i * 16, i * 16 + 9);
			mas_store(&mas, V(i));
			ASSERT_FALSE(mas_is_err(&mas)) << i;
		}
		mas_destroy(&mas);
		/*
		 * The estimate holds when replaced nodes go back to the reserve.
		 * In RCU mode they wait for a grace period instead: the load
		 * outgrows its reserve, which is reported, and allocates on.
		 */
		if (flags & MT_RCU_MODE)
			EXPECT_EQ(ktest_warning_count(), warnings + 1);
		else
			EXPECT_EQ(ktest_warning_count(), warnings);
		expect_valid(mt, "after the bulk load", false);
		for (unsigned long i = 0; i < n; i += 7)
			ASSERT_EQ(mtree_load(mt, i * 16 + 3), V(i));
		/* Bulk splits keep left leaves full: far fewer leaves than one by one. */
		Check c = mt_validate(mt, false);
		// 2 * 5000 / 28 + 40 is 397. The load makes about 10000 slots, an entry and a gap each, so
		// the limit asks for leaves with roughly 28 or more of their 32 slots in use.
		EXPECT_LT(c.nodes.size(), 2 * n / 28 + 40);
	}
	/* The tail: an under-filled last leaf takes slots from its left neighbour. */
	for (unsigned int flags : { 0U, (unsigned)(MT_TRACK_GAPS | MT_RCU_MODE) }) {
		TreeGuard g(flags);
		struct maple_tree *mt = &g.mt;
		MA_STATE(mas, mt, 0, 0);
		ASSERT_EQ(mas_expected_entries(&mas, 40), 0);
		for (unsigned long i = 0; i < 40; i++) {
			mas_set_range(&mas, i, i);
			mas_store(&mas, V(i));
		}
		ASSERT_EQ(mt_height(mt), 2u);
		unsigned long lmin;
		leaf_at(mt, ULONG_MAX, &lmin);
		/* Shrink the last leaf under the bulk load (no rebalancing), then finish. */
		mas_set_range(&mas, 26, ULONG_MAX);
		mas_store(&mas, nullptr);
		// tail counts slots, while before is the index of the left leaf's last slot, one less than
		// its count.
		unsigned char tail = leaf_end(mt, ULONG_MAX) + 1, before = leaf_end(mt, 0);
		EXPECT_LT(tail, 13);
		EXPECT_GE(before, 17);
		// The flag asks mas_destroy to even out the last two leaves, so it has to be set before
		// that call.
		mas.flags |= MSF_TAIL_REBALANCE;
		mas_destroy(&mas);
		end_grace_periods();
		expect_valid(mt, "after the tail rebalance", false);
		struct maple_node *left = leaf_at(mt, 0);
		// The left leaf normally keeps slots 0 to 16. It keeps one more when slot 16 is empty,
		// since a leaf before the last may not end in free space.
		unsigned char keep = left->mr.slot[16] ? 16 : 17;
		EXPECT_EQ(leaf_end(mt, 0), keep) << "the left leaf keeps slots 0..16";
		// The two leaves held tail + before + 1 slots; with keep + 1 of them on the left, tail +
		// before - keep are on the right.
		EXPECT_EQ(leaf_end(mt, ULONG_MAX) + 1, tail + before - keep) << "the rest moved right";
		for (unsigned long i = 0; i < 26; i++)
			EXPECT_EQ(mtree_load(mt, i), V(i));
		EXPECT_EQ(mtree_load(mt, 26), nullptr);
	}
}

TEST_F(maple_tree_test, destroying_large_trees_frees_every_node)
{
	for (unsigned int flags : { 0U, (unsigned)MT_TRACK_GAPS, (unsigned)(MT_RCU_MODE | MT_TRACK_GAPS) }) {
		struct maple_tree mt;
		unsigned long base = ktest_slab_live_objects();
		mt_init_flags(&mt, flags);
		for (unsigned long i = 0; i < 100000; i++)
			ASSERT_EQ(mtree_store_range(&mt, i * 8, i * 8 + 5, V(i), GFP_KERNEL), 0);
		end_grace_periods();
		// The set of nodes is collected before the tree is destroyed, for the counts and the dead
		// marks checked after it.
		Check c = mt_validate(&mt);
		ASSERT_TRUE(c.ok()) << c.why;
		EXPECT_GE(mt_height(&mt), 4u);
		EXPECT_EQ(ktest_slab_live_objects() - base, c.nodes.size());
		mtree_destroy(&mt);
		EXPECT_EQ(mt.root, nullptr);
		if (flags & MT_RCU_MODE) {
			// In RCU mode destroying frees nothing yet, so the old node addresses can still be
			// read below. Once end_grace_periods has run they may not be used.
			EXPECT_EQ(ktest_slab_live_objects() - base, c.nodes.size()) << "freed after a grace period";
			/* Every node is marked dead before the grace period ends. */
			for (const void *n : c.nodes)
				if (!ma_dead_node((const struct maple_node *)n)) {
					ADD_FAILURE() << "a node of the destroyed tree is not dead";
					break;
				}
		}
		end_grace_periods();
		EXPECT_EQ(ktest_slab_live_objects(), base);
	}
}

TEST_F(maple_tree_test, rcu_readers_see_old_nodes_until_the_grace_period)
{
	TreeGuard g(MT_RCU_MODE | MT_TRACK_GAPS);
	struct maple_tree *mt = &g.mt;
	for (unsigned long i = 0; i < 400; i++)
		ASSERT_EQ(mtree_store_range(mt, i * 10, i * 10 + 4, V(i), GFP_KERNEL), 0);
	end_grace_periods();
	unsigned long live = ktest_slab_live_objects();
	/* A reader sits on [1000, 1004]. */
	MA_STATE(rd, mt, 1000, 1000);
	// The read lock marks the stretch in which the old nodes must stay readable; the grace period
	// is ended only after the unlock below.
	rcu_read_lock();
	ASSERT_EQ(mas_walk(&rd), V(100));
	struct maple_node *leaf = mte_to_node(rd.node);
	/* The writer rebuilds the reader's leaf and its neighbours. */
	ASSERT_EQ(mtree_store_range(mt, 950, 1500, V(5000), GFP_KERNEL), 0);
	EXPECT_TRUE(ma_dead_node(leaf));
	EXPECT_GT(ktest_slab_live_objects(), live) << "old nodes wait";
	/*
	 * The reader notices, walks again to where it was (1004, now inside the
	 * new range) and goes on after it in the new tree.
	 */
	EXPECT_EQ(mas_next(&rd, ULONG_MAX), V(150));
	// The store cut [1500, 1504] down to [1501, 1504], so V(150) is the first entry behind the new
	// range, with a later start.
	EXPECT_EQ(rd.index, 1501UL);
	EXPECT_EQ(rd.last, 1504UL);
	EXPECT_EQ(mas_next(&rd, ULONG_MAX), V(151));
	rcu_read_unlock();
	end_grace_periods();
	Check c = mt_validate(mt);
	ASSERT_TRUE(c.ok()) << c.why;
	EXPECT_EQ(ktest_slab_live_objects() - g.base, c.nodes.size());
}
