/*
 * Inserting the 64 fragments of one datagram into a fragment queue, in
 * order and reversed. No independent implementation of this engine exists
 * to compare with; the ratio between the orders shows the in-order fast
 * path: appended fragments never touch the tree, reversed ones each make a
 * run of their own and search the tree. Each iteration inserts the 64
 * buffers of a prepared set and then frees the queue's tree.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <net/inet_frag.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

#define FRAGS 64
#define FRAG_LEN 8

namespace {

std::vector<struct sk_buff *> make_frags()
{
	std::vector<struct sk_buff *> v;
	for (int i = 0; i < FRAGS; i++) {
		struct sk_buff *skb = alloc_skb(FRAG_LEN, GFP_ATOMIC);
		if (!skb)
			abort();
		skb_put(skb, FRAG_LEN);
		v.push_back(skb);
	}
	return v;
}

// Runs in the queue after one datagram, or -1 when an insertion was refused.
int insert_all(bool reversed)
{
	struct inet_frag_queue q;
	std::vector<struct sk_buff *> frags = make_frags();

	memset(&q, 0, sizeof(q));
	for (int n = 0; n < FRAGS; n++) {
		int i = reversed ? FRAGS - 1 - n : n;
		if (inet_frag_queue_insert(&q, frags[(size_t)i], i * FRAG_LEN, (i + 1) * FRAG_LEN) != FRAG_INSERT_OK)
			return -1;
	}
	int runs = 0;
	for (struct rb_node *r = rb_first(&q.fragments); r; r = rb_next(r))
		runs++;
	inet_frag_rbtree_purge(&q.fragments, DROP_REASON_CONSUMED);
	return runs;
}

void BM_in_order(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(insert_all(false));
}

void BM_reversed(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(insert_all(true));
}

} // namespace

int main(int argc, char **argv)
{
	bench_boot_memory(64UL << 20);
	skb_init();
	// One run in order, one per fragment reversed, before anything is measured.
	if (insert_all(false) != 1 || insert_all(true) != FRAGS) {
		std::fprintf(stderr, "unexpected runs\n");
		return 1;
	}
	benchmark::RegisterBenchmark("frag_insert_64/in_order", BM_in_order);
	benchmark::RegisterBenchmark("frag_insert_64/reversed", BM_reversed);
	bench_compare("64-fragment datagram inserted in order", "frag_insert_64/in_order",
		      "the same datagram inserted in reverse order", "frag_insert_64/reversed");
	return bench_main(argc, argv);
}
