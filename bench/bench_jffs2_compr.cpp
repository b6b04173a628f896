/*
 * JFFS2's compressors on 4 KiB pages of text and program-like binary:
 * rtime and lzma compressing and decompressing through their own
 * operations, and lzma's decoding beside liblzma's raw LZMA1 decoder with
 * the same properties (lc 0, lp 0, pb 0, 8 KiB dictionary, size known, no
 * end marker). The dependency build has liblzma's decoders only, so the
 * ratio row is decompression; the compression cases count the bytes each
 * produced ("out"). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

#include <lzma.h>

#include "bench_report.h"
#include "bench_pages.h"
#include "bench_memory.h"

#include "../fs/jffs2/compr.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t PAGE = BENCH_PAGE;

bytes page_of(const std::string &kind) { return bench_page_of(kind); }

bool started()
{
	static int state = -1;
	if (state < 0) {
		bench_boot_memory(64UL << 20);
		state = jffs2_compressors_init() == 0;
	}
	return state;
}

size_t pack(jffs2_compressor *comp, bytes &in, bytes *out)
{
	u32 srclen = (u32)in.size(), dstlen = (u32)out->size();
	return comp->compress(in.data(), out->data(), &srclen, &dstlen) || srclen != in.size() ? 0 : dstlen;
}

bool liblzma_unpack(const bytes &in, size_t in_len, bytes *out)
{
	lzma_options_lzma opt = {};
	opt.dict_size = 8192;
	opt.ext_size_low = (uint32_t)out->size();
	lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
	size_t in_pos = 0, out_pos = 0;
	return lzma_raw_buffer_decode(filters, nullptr, in.data(), &in_pos, in_len, out->data(), &out_pos,
				      out->size()) == LZMA_OK &&
	       out_pos == out->size();
}

struct bench_case {
	std::string alg, kind;
	bool compress, reference;
};

void run(benchmark::State &state, bench_case c)
{
	if (!started()) {
		state.SkipWithError("the compressors did not start");
		return;
	}
	jffs2_compressor *comp = c.alg == "lzma" ? &jffs2_lzma_compressor : &jffs2_rtime_compressor;
	bytes page = page_of(c.kind), packed(PAGE), out(PAGE);
	size_t len = pack(comp, page, &packed);
	if (!len || comp->decompress(packed.data(), out.data(), (u32)len, PAGE) || out != page ||
	    (c.reference && (!liblzma_unpack(packed, len, &out) || out != page))) {
		state.SkipWithError("round trip failed");
		return;
	}
	for (auto _ : state) {
		size_t n;
		if (c.compress)
			n = pack(comp, page, &packed);
		else if (c.reference)
			n = liblzma_unpack(packed, len, &out);
		else
			n = comp->decompress(packed.data(), out.data(), (u32)len, PAGE);
		benchmark::DoNotOptimize(n);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)PAGE);
	state.counters["out"] = (double)len;
}

void register_all()
{
	for (const char *kind : {"text", "binary"}) {
		for (const char *alg : {"rtime", "lzma"})
			for (bool compress : {true, false})
				benchmark::RegisterBenchmark(
					(std::string(alg) + (compress ? "_compress/" : "_decompress/") + kind + "/kernel")
						.c_str(),
					run, bench_case{alg, kind, compress, false});
		std::string name = std::string("lzma_decompress/") + kind;
		benchmark::RegisterBenchmark((name + "/ref").c_str(), run, bench_case{"lzma", kind, false, true});
		bench_compare(name, name + "/kernel", "liblzma", name + "/ref");
	}
}

} // namespace

int main(int argc, char **argv)
{
	register_all();
	return bench_main(argc, argv);
}
