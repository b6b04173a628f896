/*
 * Interval trees over page-offset ranges: the file mapping's tree of areas
 * and an anon_vma's tree of chain links share this code. Each node keeps the
 * largest last page of its subtree, so the first and next overlapping entry
 * are found in O(log n).
 *
 * Traits give: T, node(T *), entry(rb_node *), first(T *), last(T *) and
 * sublast(T *) (a reference to the subtree maximum).
 */
#pragma once

#include <zelvo/rbtree_augmented.h>

template <typename Traits> struct page_interval_tree {
	using T = typename Traits::T;

	static unsigned long compute(T *e)
	{
		unsigned long max = Traits::last(e);
		struct rb_node *n = Traits::node(e);

		if (n->left && Traits::sublast(Traits::entry(n->left)) > max)
			max = Traits::sublast(Traits::entry(n->left));
		if (n->right && Traits::sublast(Traits::entry(n->right)) > max)
			max = Traits::sublast(Traits::entry(n->right));
		return max;
	}
	static void propagate(struct rb_node *rb, struct rb_node *stop)
	{
		while (rb != stop) {
			T *e = Traits::entry(rb);
			unsigned long v = compute(e);

			if (Traits::sublast(e) == v)
				break;
			Traits::sublast(e) = v;
			rb = rb_parent(rb);
		}
	}
	static void copy(struct rb_node *old, struct rb_node *new_)
	{
		Traits::sublast(Traits::entry(new_)) = Traits::sublast(Traits::entry(old));
	}
	static void rotate(struct rb_node *old, struct rb_node *new_)
	{
		Traits::sublast(Traits::entry(new_)) = Traits::sublast(Traits::entry(old));
		Traits::sublast(Traits::entry(old)) = compute(Traits::entry(old));
	}
	static constexpr struct rb_augment_callbacks callbacks = { propagate, copy, rotate };

	// Equal keys go right; the maximum is raised along the descent.
	static void insert(T *e, struct rb_root_cached *root)
	{
		struct rb_node **link = &root->root.node, *parent = nullptr;
		unsigned long first = Traits::first(e), last = Traits::last(e);
		bool leftmost = true;

		while (*link) {
			parent = *link;
			T *p = Traits::entry(parent);
			if (Traits::sublast(p) < last)
				Traits::sublast(p) = last;
			if (first < Traits::first(p)) {
				link = &parent->left;
			} else {
				link = &parent->right;
				leftmost = false;
			}
		}
		Traits::sublast(e) = last;
		rb_link_node(Traits::node(e), parent, link);
		rb_insert_augmented_cached(Traits::node(e), root, leftmost, &callbacks);
	}

	// e becomes prev's in-order successor.
	static void insert_after(T *e, T *prev, struct rb_root_cached *root)
	{
		struct rb_node *node = Traits::node(prev), **link;
		unsigned long last = Traits::last(e);

		if (Traits::sublast(prev) < last)
			Traits::sublast(prev) = last;
		if (!node->right) {
			link = &node->right;
		} else {
			node = node->right;
			if (Traits::sublast(Traits::entry(node)) < last)
				Traits::sublast(Traits::entry(node)) = last;
			while (node->left) {
				node = node->left;
				if (Traits::sublast(Traits::entry(node)) < last)
					Traits::sublast(Traits::entry(node)) = last;
			}
			link = &node->left;
		}
		Traits::sublast(e) = last;
		rb_link_node(Traits::node(e), node, link);
		rb_insert_augmented(Traits::node(e), &root->root, &callbacks);
	}

	static void remove(T *e, struct rb_root_cached *root)
	{
		rb_erase_augmented_cached(Traits::node(e), root, &callbacks);
	}

	// The leftmost entry of the subtree under e that overlaps [first, last].
	static T *subtree_search(T *e, unsigned long first, unsigned long last)
	{
		for (;;) {
			struct rb_node *n = Traits::node(e);

			if (n->left) {
				T *l = Traits::entry(n->left);
				if (first <= Traits::sublast(l)) {
					e = l;
					continue;
				}
			}
			if (Traits::first(e) <= last) {
				if (first <= Traits::last(e))
					return e;
				if (n->right) {
					e = Traits::entry(n->right);
					if (first <= Traits::sublast(e))
						continue;
				}
			}
			return nullptr;
		}
	}

	static T *iter_first(struct rb_root_cached *root, unsigned long first, unsigned long last)
	{
		if (!root->root.node)
			return nullptr;
		T *top = Traits::entry(root->root.node);
		if (Traits::sublast(top) < first)
			return nullptr;
		if (Traits::first(Traits::entry(root->leftmost)) > last)
			return nullptr;
		return subtree_search(top, first, last);
	}

	static T *iter_next(T *e, unsigned long first, unsigned long last)
	{
		struct rb_node *rb = Traits::node(e)->right, *prev;

		for (;;) {
			// Either the right subtree holds the next candidate...
			if (rb) {
				T *r = Traits::entry(rb);
				if (first <= Traits::sublast(r))
					return subtree_search(r, first, last);
			}
			// ...or the first ancestor reached from its left.
			do {
				rb = rb_parent(Traits::node(e));
				if (!rb)
					return nullptr;
				prev = Traits::node(e);
				e = Traits::entry(rb);
				rb = rb->right;
			} while (prev == rb);
			if (last < Traits::first(e))
				return nullptr;
			if (first <= Traits::last(e))
				return e;
		}
	}
};
