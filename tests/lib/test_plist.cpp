#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/plist.h>

namespace {

std::vector<int> node_prios(struct plist_head *h)
{
	std::vector<int> v;
	struct plist_node *pos;
	plist_for_each(pos, h)
		v.push_back(pos->prio);
	return v;
}

// The heads of the priority groups, walked around the ring from the first node.
std::vector<struct plist_node *> ring(struct plist_head *h)
{
	std::vector<struct plist_node *> v;
	if (plist_head_empty(h))
		return v;
	struct plist_node *first = plist_first(h), *it = first;
	do {
		v.push_back(it);
		it = list_entry(it->prio_list.next, struct plist_node, prio_list);
	} while (it != first);
	return v;
}

std::vector<struct plist_node *> nodes(struct plist_head *h)
{
	std::vector<struct plist_node *> v;
	struct plist_node *pos;
	plist_for_each(pos, h)
		v.push_back(pos);
	return v;
}

} // namespace

TEST(plist, sorted_fifo_with_one_ring_entry_per_priority)
{
	PLIST_HEAD(h);
	struct plist_node a, b, c, d;
	plist_node_init(&a, 5);
	plist_node_init(&b, 3);
	plist_node_init(&c, 5);
	plist_node_init(&d, 1);
	for (auto *n : {&a, &b, &c, &d})
		plist_add(n, &h);

	EXPECT_EQ(nodes(&h), (std::vector<struct plist_node *>{&d, &b, &a, &c}));
	EXPECT_EQ(ring(&h), (std::vector<struct plist_node *>{&d, &b, &a}));
	EXPECT_TRUE(list_empty(&c.prio_list));
	EXPECT_EQ(plist_first(&h), &d);
	EXPECT_EQ(plist_last(&h), &c);

	// Higher than everything: the end of both lists.
	struct plist_node e;
	plist_node_init(&e, 9);
	plist_add(&e, &h);
	EXPECT_EQ(ring(&h), (std::vector<struct plist_node *>{&d, &b, &a, &e}));
	EXPECT_EQ(node_prios(&h), (std::vector<int>{1, 3, 5, 5, 9}));

	// Deleting the head of a group promotes the next node of it.
	plist_del(&a, &h);
	EXPECT_EQ(ring(&h), (std::vector<struct plist_node *>{&d, &b, &c, &e}));
	EXPECT_TRUE(plist_node_empty(&a));
	EXPECT_TRUE(list_empty(&a.prio_list));

	// Deleting a group's only node takes the group off the ring.
	plist_del(&b, &h);
	EXPECT_EQ(ring(&h), (std::vector<struct plist_node *>{&d, &c, &e}));
	plist_del(&e, &h);
	plist_del(&d, &h);
	plist_del(&c, &h);
	EXPECT_TRUE(plist_head_empty(&h));
}

TEST(plist, requeue_rotates_among_equals)
{
	PLIST_HEAD(h);
	struct plist_node a, b, c, x;
	plist_node_init(&a, 5);
	plist_node_init(&b, 5);
	plist_node_init(&c, 5);
	plist_node_init(&x, 7);
	for (auto *n : {&a, &b, &c, &x})
		plist_add(n, &h);

	plist_requeue(&a, &h);
	EXPECT_EQ(nodes(&h), (std::vector<struct plist_node *>{&b, &c, &a, &x}));
	EXPECT_EQ(ring(&h), (std::vector<struct plist_node *>{&b, &x}));

	// The last node of a group with a successor: moves behind its equals only.
	plist_requeue(&b, &h);
	EXPECT_EQ(nodes(&h), (std::vector<struct plist_node *>{&c, &a, &b, &x}));

	// The last node, or one alone in its group: nothing changes.
	plist_requeue(&x, &h);
	EXPECT_EQ(nodes(&h), (std::vector<struct plist_node *>{&c, &a, &b, &x}));
	plist_del(&x, &h);
	plist_requeue(&b, &h);
	EXPECT_EQ(nodes(&h), (std::vector<struct plist_node *>{&c, &a, &b}));
	EXPECT_EQ(ring(&h), (std::vector<struct plist_node *>{&c}));
}

TEST(plist, misuse)
{
	ktest_expect_warning("lib/plist.cpp:");
	PLIST_HEAD(h);
	PLIST_HEAD(other);
	struct plist_node a, b, n;
	plist_node_init(&a, 1);
	plist_node_init(&b, 2);
	plist_node_init(&n, 2);
	plist_add(&a, &other);
	plist_add(&b, &other);

	// Adding a node that is still on a list (and on its ring) warns twice and goes on.
	KlogCapture log;
	plist_add(&b, &h);
	auto texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(), "------------[ cut here ]------------"), 2);
	EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
				[](const std::string &s) {
					return s.rfind("WARNING: CPU: 0 PID: 0 at lib/plist.cpp:", 0) == 0;
				}),
		  2);
	EXPECT_EQ(plist_first(&h), &b);

	// Requeueing on an empty head or an unlinked node is fatal.
	PLIST_HEAD(empty);
	EXPECT_TRUE(ktest_catch_panic([&] { plist_requeue(&n, &empty); }));
	EXPECT_TRUE(ktest_catch_panic([&] { plist_requeue(&n, &h); }));
}
