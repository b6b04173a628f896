/*
 * Drives a last-in first-out list whose links live inside the caller's nodes, checking order,
 * links and return values for single pushes, batch pushes, reversal and iteration over containing
 * structs.
 */
#include "ktest.h"

#include <zelvo/llist.h>

TEST(llist, push_pop_and_take_all)
{
	LLIST_HEAD(head);
	struct llist_node a, b, c;

	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_TRUE(llist_add(&a, &head)); // onto an empty list
	EXPECT_FALSE(llist_add(&b, &head));
	EXPECT_FALSE(llist_add(&c, &head));

	// Newest first.
	EXPECT_EQ(llist_del_first(&head), &c);
	EXPECT_EQ(c.next, &b); // the removed node's link is left as it was
	EXPECT_EQ(head.first, &b);

	struct llist_node *all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(all, &b);
	EXPECT_EQ(b.next, &a);
	EXPECT_EQ(a.next, nullptr);
	EXPECT_EQ(llist_del_all(&head), nullptr);
}

TEST(llist, batch_push)
{
	LLIST_HEAD(head);
	struct llist_node a, b, c, d;

	EXPECT_TRUE(llist_add(&d, &head));
	// A pre-linked chain a -> b -> c goes on in one exchange.
	a.next = &b;
	b.next = &c;
	// llist_add_batch is given the first and the last node of the chain, so the old first node d
	// is hung behind c. It returns false because d was already on the list.
	EXPECT_FALSE(llist_add_batch(&a, &c, &head));
	std::vector<struct llist_node *> seen;
	struct llist_node *pos;
	llist_for_each(pos, head.first)
		seen.push_back(pos);
	EXPECT_EQ(seen, (std::vector<struct llist_node *>{&a, &b, &c, &d}));
}

TEST(llist, reverse_order)
{
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);

	struct llist_node one = {nullptr};
	EXPECT_EQ(llist_reverse_order(&one), &one);
	EXPECT_EQ(one.next, nullptr);

	struct llist_node n[4];
	for (int i = 0; i < 3; i++)
		n[i].next = &n[i + 1];
	n[3].next = nullptr;
	struct llist_node *r = llist_reverse_order(&n[0]);
	EXPECT_EQ(r, &n[3]);
	EXPECT_EQ(n[3].next, &n[2]);
	EXPECT_EQ(n[2].next, &n[1]);
	EXPECT_EQ(n[1].next, &n[0]);
	EXPECT_EQ(n[0].next, nullptr);
}

TEST(llist, entries)
{
	struct item {
		int v;
		struct llist_node node;
	} items[3] = {{1, {}}, {2, {}}, {3, {}}};
	LLIST_HEAD(head);
	for (auto &it : items)
		llist_add(&it.node, &head);
	std::vector<int> vals;
	struct item *pos, *n;
	// The body clears each node's link, so the walk has to have saved the successor in n before
	// the body runs. Pushes of 1, 2, 3 come back as 3, 2, 1.
	llist_for_each_entry_safe(pos, n, llist_del_all(&head), node) {
		vals.push_back(pos->v);
		pos->node.next = nullptr;
	}
	EXPECT_EQ(vals, (std::vector<int>{3, 2, 1}));
}
