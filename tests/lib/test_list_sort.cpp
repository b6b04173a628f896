#include <algorithm>
#include <cmath>
#include <random>

#include "ktest.h"
#include <zelvo/list.h>
#include <zelvo/list_sort.h>

namespace {

struct item {
	int key;
	int seq; // input position, to check stability
	struct list_head node;
};

struct stats {
	unsigned long calls = 0;
	std::vector<int> self; // keys of cmp(x, x) calls
};

int cmp_items(void *priv, const struct list_head *a, const struct list_head *b)
{
	stats *st = (stats *)priv;
	st->calls++;
	if (a == b)
		st->self.push_back(list_entry(a, struct item, node)->key);
	return list_entry(a, struct item, node)->key - list_entry(b, struct item, node)->key;
}

struct fixture_list {
	std::vector<item> items;
	struct list_head head;

	explicit fixture_list(const std::vector<int> &keys) : items(keys.size())
	{
		INIT_LIST_HEAD(&head);
		for (size_t i = 0; i < keys.size(); i++) {
			items[i].key = keys[i];
			items[i].seq = (int)i;
			list_add_tail(&items[i].node, &head);
		}
	}

	// Sorted, stable, and a well-formed ring in both directions.
	void check(std::vector<int> keys)
	{
		std::stable_sort(keys.begin(), keys.end());
		size_t n = 0;
		struct list_head *prev = &head;
		int last_key = INT32_MIN, last_seq = -1;
		for (struct list_head *p = head.next; p != &head; p = p->next) {
			ASSERT_LT(n, keys.size());
			ASSERT_EQ(p->prev, prev);
			item *it = list_entry(p, struct item, node);
			ASSERT_EQ(it->key, keys[n]);
			if (it->key == last_key)
				ASSERT_GT(it->seq, last_seq) << "equal keys keep their order";
			last_key = it->key;
			last_seq = it->seq;
			prev = p;
			n++;
		}
		ASSERT_EQ(n, keys.size());
		ASSERT_EQ(head.prev, prev);
	}
};

} // namespace

TEST(list_sort, sorts_stably_every_shape)
{
	std::mt19937 gen(6);
	for (size_t n : { 0, 1, 2, 3, 5, 8, 31, 64, 100, 257, 1000, 4099 }) {
		for (int kind = 0; kind < 4; kind++) {
			std::vector<int> keys(n);
			for (size_t i = 0; i < n; i++)
				keys[i] = kind == 0 ? (int)(gen() % 1000)
					  : kind == 1 ? (int)i
					  : kind == 2 ? (int)(n - i)
						      : (int)(gen() % 3);
			fixture_list l(keys);
			stats st;
			list_sort(&st, &l.head, cmp_items);
			l.check(keys);
			double bound = n < 2 ? 0 : n * std::log2((double)n) + n;
			EXPECT_LE(st.calls, bound) << "n " << n << " kind " << kind;
			if (n < 2)
				EXPECT_EQ(st.calls, 0u);
		}
	}
}

// The long ordered tail of the final merge gets a self-comparison every
// 256 elements: in ascending input the tail is keys 512..999, in
// descending input 488..999.
TEST(list_sort, self_compare_on_long_tail)
{
	std::vector<int> up(1000), down(1000);
	for (int i = 0; i < 1000; i++) {
		up[i] = i;
		down[i] = 999 - i;
	}
	fixture_list a(up);
	stats sa;
	list_sort(&sa, &a.head, cmp_items);
	a.check(up);
	EXPECT_EQ(sa.self, std::vector<int>({ 512 + 255 }));

	fixture_list d(down);
	stats sd;
	list_sort(&sd, &d.head, cmp_items);
	d.check(down);
	EXPECT_EQ(sd.self, std::vector<int>({ 488 + 255, 488 + 511 }));
}
