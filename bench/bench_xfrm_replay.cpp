/*
 * The receive path's replay work per packet: xfrm_replay_check, the
 * re-check and xfrm_replay_advance for one sequence number, for the legacy
 * window of 32, a bitmap window of 1024 and an ESN window of 1024. In
 * order every number moves the top by one; reordered, numbers arrive
 * swapped in pairs and every eighth one late by half a window. No
 * independent library does this job: the numbers are the time per packet.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>

#include "bench_report.h"
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <zelvo/byteorder.h>

namespace {

enum { LEGACY, BITMAP, ESN };

struct window {
	alignas(8) struct xfrm_state x;
	std::vector<u32> esn_words;
	std::vector<u32> copy_words;
};

// No namespace socket: advancing never notifies.
struct net_namespace *bench_net()
{
	static auto *net = (struct net_namespace *)calloc(1, sizeof(struct net_namespace));
	return net;
}

void make(window &w, int kind)
{
	memset(&w.x, 0, sizeof(w.x));
	w.x.net = bench_net();
	if (kind == LEGACY) {
		w.x.props.replay_window = 32;
	} else {
		w.esn_words.assign(6 + 32, 0);
		w.copy_words.assign(6 + 32, 0);
		w.x.replay_esn = (struct xfrm_replay_state_esn *)w.esn_words.data();
		w.x.preplay_esn = (struct xfrm_replay_state_esn *)w.copy_words.data();
		w.x.replay_esn->bmp_len = 32;
		w.x.replay_esn->replay_window = 1024;
		if (kind == ESN)
			w.x.props.flags = XFRM_STATE_ESN;
	}
	if (xfrm_init_replay(&w.x, nullptr))
		abort();
}

// The numbers as they arrive, 4096 of them, starting near the top of a block so that ESN wraps.
std::vector<u32> arrivals(bool reordered, u32 start, u32 late)
{
	std::vector<u32> v;
	for (u32 i = 0; i < 4096; i++)
		v.push_back(start + i);
	if (reordered) {
		for (size_t i = 0; i + 1 < v.size(); i += 2)
			std::swap(v[i], v[i + 1]);
		for (size_t i = 8; i < v.size(); i += 8)
			v[i] -= late;
	}
	return v;
}

void BM_xfrm_replay(benchmark::State &state)
{
	int kind = (int)state.range(0);
	bool reordered = state.range(1);
	window w;
	make(w, kind);
	u32 late = kind == LEGACY ? 16 : 512;
	u32 start = kind == ESN ? 0xfffff000u : 100000;
	std::vector<u32> seqs = arrivals(reordered, start, late);
	struct sk_buff skb = {};
	size_t i = 0;
	u64 accepted = 0;
	for (auto _ : state) {
		__be32 s = htonl(seqs[i]);
		XFRM_SKB_CB(&skb)->seq.input.hi = htonl(xfrm_replay_seqhi(&w.x, s));
		if (!xfrm_replay_check(&w.x, &skb, s) && !xfrm_replay_recheck(&w.x, &skb, s)) {
			xfrm_replay_advance(&w.x, s);
			accepted++;
		}
		if (++i == seqs.size()) {
			// Next round above the last: the window keeps moving.
			u32 base = seqs.back() + late + 2;
			for (auto &v : seqs)
				v += base - start;
			start = base;
			i = 0;
		}
	}
	benchmark::DoNotOptimize(accepted);
	state.SetItemsProcessed(state.iterations());
	// The share the window let through: late numbers that were seen already are refused.
	state.counters["accepted"] = state.iterations() ? (double)accepted / (double)state.iterations() : 0;
}
BENCHMARK(BM_xfrm_replay)
	->ArgNames({"window", "reordered"})
	->Args({LEGACY, 0})
	->Args({LEGACY, 1})
	->Args({BITMAP, 0})
	->Args({BITMAP, 1})
	->Args({ESN, 0})
	->Args({ESN, 1});

} // namespace

int main(int argc, char **argv)
{
	return bench_main(argc, argv);
}
