/*
 * The checksum walk over a socket buffer: skb_checksum over 64 KiB held in
 * 17 page fragments (as a large received or segmented packet carries it),
 * beside __csum_partial over the same bytes in one flat area. The ratio is
 * the walk's cost: per-fragment mapping, block sums and their combination
 * at odd positions. Fragment lengths are even (every block at an even
 * position) or odd (every other block rotated).
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <zelvo/checksum.h>

#define PACKET_BYTES 65536u

static std::vector<unsigned char> flat_bytes()
{
	std::vector<unsigned char> b(PACKET_BYTES);
	for (unsigned int i = 0; i < PACKET_BYTES; i++)
		b[i] = (unsigned char)(i * 31 + 7);
	return b;
}

// The packet in 17 fragments, each on a page of its own; odd: fragments of odd length.
static struct sk_buff *fragmented(const std::vector<unsigned char> &bytes, bool odd)
{
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	unsigned int piece = odd ? 3855 : 3856, at = 0;

	for (unsigned int i = 0; i < SKB_MAX_FRAGS; i++) {
		unsigned int len = i < SKB_MAX_FRAGS - 1 ? piece : PACKET_BYTES - at;
		struct page *page = alloc_page(GFP_KERNEL);

		memcpy(page_address(page), bytes.data() + at, len);
		skb_frag_fill(&skb_shinfo(skb)->frags[i], page, 0, len);
		skb_shinfo(skb)->nr_frags = (u8)(i + 1);
		skb->len += len;
		skb->data_len += len;
		skb->truesize += PAGE_SIZE;
		at += len;
	}
	return skb;
}

static void BM_skb_csum(benchmark::State &state, bool odd)
{
	bench_boot_skb();
	std::vector<unsigned char> bytes = flat_bytes();
	struct sk_buff *skb = fragmented(bytes, odd);
	if (csum_fold(skb_checksum(skb, 0, PACKET_BYTES, 0)) != csum_fold(__csum_partial(bytes.data(), PACKET_BYTES, 0)))
		state.SkipWithError("the walk's sum differs from the flat sum");
	for (auto _ : state)
		benchmark::DoNotOptimize(skb_checksum(skb, 0, PACKET_BYTES, 0));
	state.SetBytesProcessed((int64_t)state.iterations() * PACKET_BYTES);
	kfree_skb(skb);
}
BENCHMARK_CAPTURE(BM_skb_csum, even_fragments, false);
BENCHMARK_CAPTURE(BM_skb_csum, odd_fragments, true);

static void BM_flat_csum(benchmark::State &state, int)
{
	std::vector<unsigned char> bytes = flat_bytes();
	for (auto _ : state)
		benchmark::DoNotOptimize(__csum_partial(bytes.data(), PACKET_BYTES, 0));
	state.SetBytesProcessed((int64_t)state.iterations() * PACKET_BYTES);
}
BENCHMARK_CAPTURE(BM_flat_csum, flat, 0);

int main(int argc, char **argv)
{
	bench_compare("64 KiB in 17 even fragments", "BM_skb_csum/even_fragments", "flat", "BM_flat_csum/flat");
	bench_compare("64 KiB in 17 odd fragments", "BM_skb_csum/odd_fragments", "flat", "BM_flat_csum/flat");
	return bench_main(argc, argv);
}
