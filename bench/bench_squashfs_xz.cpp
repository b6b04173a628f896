/*
 * One 128 KiB squashfs data block, compressed with xz, decompressed
 * through the file system's path (the compressed bytes in the page
 * segments of a bio, the mount's xz stream reset for the block, a buffer
 * actor handing out 4096-byte areas) as "block/kernel", beside liblzma's
 * one-shot buffer decoder into one flat buffer as "block/ref". The ratio
 * is reference time / kernel time, so above 1.0 the kernel is faster. A
 * benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <lzma.h>

#include "bench_report.h"
#include "bench_memory.h"

#include <zelvo/bio.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "squashfs.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t BLOCK = 131072;
constexpr int AREAS = (int)(BLOCK / 4096);

bytes read_file(const char *path)
{
	bytes v;
	FILE *f = fopen(path, "rb");
	if (!f)
		return v;
	uint8_t buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		v.insert(v.end(), buf, buf + n);
	fclose(f);
	return v;
}

void kernel_path(benchmark::State &state)
{
	bench_boot_memory(64UL << 20);
	bytes plain = read_file(ZELVO_SQUASHFS_BLOCK), packed = read_file(ZELVO_SQUASHFS_BLOCK ".xz");
	if (plain.size() != BLOCK || packed.empty()) {
		state.SkipWithError("no block");
		return;
	}
	struct squashfs_sb_info msblk = {};
	msblk.block_size = BLOCK;
	msblk.decompressor = &squashfs_xz_ops;
	void *opts = squashfs_xz_ops.parse_options(&msblk, nullptr, 0);
	void *stream = IS_ERR(opts) ? opts : squashfs_xz_ops.init(&msblk, opts);
	kfree(IS_ERR(opts) ? nullptr : opts);
	if (IS_ERR(stream)) {
		state.SkipWithError("no stream");
		return;
	}
	// The compressed block in page segments, as a device read hands it over.
	unsigned short segs = (unsigned short)((packed.size() + 4095) / 4096);
	struct bio *bio = bio_kmalloc(segs, GFP_KERNEL);
	bio_init(bio, nullptr, bio->inline_vecs, segs, BIO_OP_READ);
	for (size_t at = 0; at < packed.size(); at += 4096) {
		struct page *page = alloc_page(GFP_KERNEL);
		size_t len = packed.size() - at < 4096 ? packed.size() - at : 4096;
		memcpy(page_address(page), packed.data() + at, len);
		__bio_add_page(bio, page, (unsigned int)len, 0);
	}
	void *areas[AREAS];
	for (void *&a : areas)
		a = kmalloc(4096, GFP_KERNEL);
	struct squashfs_output_actor *actor = squashfs_actor_for_buffers(areas, AREAS, 0);
	int n = squashfs_xz_ops.decompress(&msblk, stream, bio, 0, (int)packed.size(), actor);
	bool same = n == (int)BLOCK;
	for (int i = 0; same && i < AREAS; i++)
		same = !memcmp(areas[i], plain.data() + (size_t)i * 4096, 4096);
	if (!same) {
		state.SkipWithError("the kernel path decoded something else");
	} else {
		for (auto _ : state) {
			n = squashfs_xz_ops.decompress(&msblk, stream, bio, 0, (int)packed.size(), actor);
			benchmark::DoNotOptimize(n);
		}
		state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BLOCK);
	}
	squashfs_actor_free(actor);
	for (void *a : areas)
		kfree(a);
	bio_free_pages(bio);
	bio_uninit(bio);
	kfree(bio);
	squashfs_xz_ops.free(stream);
}

void one_shot(benchmark::State &state)
{
	bytes plain = read_file(ZELVO_SQUASHFS_BLOCK), packed = read_file(ZELVO_SQUASHFS_BLOCK ".xz"), out(BLOCK);
	auto decode = [&] {
		uint64_t memlimit = UINT64_MAX;
		size_t in_pos = 0, out_pos = 0;
		lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, packed.data(), &in_pos, packed.size(),
							 out.data(), &out_pos, out.size());
		return ret == LZMA_OK ? out_pos : 0;
	};
	if (plain.size() != BLOCK || decode() != BLOCK || out != plain) {
		state.SkipWithError("liblzma decoded something else");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(decode());
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BLOCK);
}

} // namespace

int main(int argc, char **argv)
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark("block/kernel", kernel_path)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("block/ref", one_shot)->ComputeStatistics("min", min);
	bench_compare("xz block 128 KiB", "block/kernel", "liblzma one-shot", "block/ref");
	return bench_main(argc, argv);
}
