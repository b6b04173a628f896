/*
 * The flash file system on the host: sealing a largest data node (4144
 * bytes; the CRC of bytes 8 to the end, without final inversion) beside
 * zlib's crc32 over the same bytes; and its block compressors as the file
 * code calls them: ubifs_compress of 4 KiB pages of text and of
 * program-like binary (8192 bytes of room, as the data-node writer gives)
 * and ubifs_decompress of the data nodes of mkfs.ubifs images made with
 * LZO, zlib and zstd, each beside liblzo2, the host's zlib and zstd called
 * directly. Reports the ratio of time per pair; the compression cases
 * also count the bytes each side stored ("out") and the kernel's stored
 * size over the reference's ("size_vs_ref"). It asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include "bench_report.h"
#include "bench_pages.h"
#include "lzo_ref.h"
#include "bench_comp_ref.h"

#include "bench_memory.h"

#include <crypto/compress.h>

struct ubifs_info;
void ubifs_crc_node(struct ubifs_info *c, void *node, int len);
int ubifs_compressors_init(void);
void ubifs_compress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
		    int *compr_type);
int ubifs_decompress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
		     int compr_type);

namespace {

using bench_comp::bytes;

constexpr int kNode = 4144;

std::vector<unsigned char> node_bytes()
{
	std::mt19937 rng(4144);
	std::vector<unsigned char> n(kNode);
	for (auto &b : n)
		b = (unsigned char)rng();
	return n;
}

void crc_node_kernel(benchmark::State &state)
{
	auto n = node_bytes();
	for (auto _ : state) {
		ubifs_crc_node(nullptr, n.data(), kNode);
		benchmark::DoNotOptimize(n[4]);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (kNode - 8));
}

void crc_node_ref(benchmark::State &state)
{
	auto n = node_bytes();
	for (auto _ : state) {
		uLong crc = crc32(0, n.data() + 8, kNode - 8);
		benchmark::DoNotOptimize(crc);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (kNode - 8));
}

// The compressor types as the data nodes number them, and their names here.
struct compr {
	int type;
	const char *name;
	const char *ref_name;
};
const compr comprs[] = {{1, "lzo", "liblzo2"}, {2, "zlib", "zlib"}, {3, "zstd", "zstd"}};

// The crypto compressors and the file system's table over them, once.
bool compressors_up()
{
	static int state = -1;
	if (state < 0) {
		bench_boot_memory(64UL << 20);
		state = !crypto_lzo_start() && !crypto_zstd_start() && !crypto_deflate_start() &&
			!ubifs_compressors_init() && !ref_lzo_init();
	}
	return state == 1;
}

std::unique_ptr<bench_comp::compressor> reference(int type)
{
	if (type == 1)
		return std::make_unique<bench_comp::lzo_ref>();
	if (type == 2)
		return std::make_unique<bench_comp::zlib_ref>();
	return std::make_unique<bench_comp::zstd_ref>();
}

// One stored block of an image: its bytes and the length they expand to.
struct block {
	bytes stored;
	size_t size;
};

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The data nodes of type compr_type in the image (every 8-byte boundary
// holding the node magic, a data node's type and length, and a good CRC).
std::vector<block> image_blocks(const char *name, int compr_type)
{
	std::vector<block> out;
	std::string path = std::string(BENCH_UBIFS_IMAGES) + "/" + name + ".ubifs";
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	bytes img;
	int ch;
	while ((ch = fgetc(f)) != EOF)
		img.push_back((uint8_t)ch);
	fclose(f);
	for (size_t off = 0; off + 48 <= img.size(); off += 8) {
		const uint8_t *n = img.data() + off;
		uint32_t len = le32(n + 16);
		if (le32(n) != 0x06101831 || n[20] != 1 || len < 48 || len > (uint32_t)kNode || off + len > img.size())
			continue;
		if ((uint32_t)~crc32(0, n + 8, len - 8) != le32(n + 4))
			continue;
		if ((n[44] | n[45] << 8) == compr_type)
			out.push_back({bytes(n + 48, n + len), le32(n + 40)});
	}
	return out;
}

void decompress_blocks(benchmark::State &state, compr cm, bool kernel)
{
	if (!compressors_up()) {
		state.SkipWithError("the compressors did not start");
		return;
	}
	std::vector<block> blocks = image_blocks(cm.name, cm.type);
	if (blocks.empty()) {
		state.SkipWithError("the image holds no such data nodes");
		return;
	}
	auto ref = reference(cm.type);
	bytes out(BENCH_PAGE);
	auto one = [&](const block &b) {
		if (kernel) {
			int len = (int)out.size();
			return ubifs_decompress(nullptr, b.stored.data(), (int)b.stored.size(), out.data(), &len, cm.type)
				       ? 0
				       : (size_t)len;
		}
		return ref->unpack(b.stored, b.stored.size(), &out);
	};
	size_t total = 0;
	for (const block &b : blocks) {
		if (one(b) != b.size) {
			state.SkipWithError("a block did not expand to its size");
			return;
		}
		total += b.size;
	}
	for (auto _ : state)
		for (const block &b : blocks)
			benchmark::DoNotOptimize(one(b));
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
	state.counters["blocks"] = (double)blocks.size();
}

void compress_page(benchmark::State &state, compr cm, std::string kind, bool kernel)
{
	if (!compressors_up()) {
		state.SkipWithError("the compressors did not start");
		return;
	}
	const bytes page = bench_page_of(kind);
	auto ref = reference(cm.type);
	bytes packed(2 * BENCH_PAGE), back(BENCH_PAGE);
	auto one = [&]() {
		if (kernel) {
			int len = (int)packed.size(), type = cm.type;
			ubifs_compress(nullptr, page.data(), (int)page.size(), packed.data(), &len, &type);
			return type == cm.type ? (size_t)len : 0;
		}
		return ref->pack(page, &packed);
	};
	size_t len = one();
	if (!len) {
		state.SkipWithError("the page was stored uncompressed");
		return;
	}
	// Whatever either side stores, the other side's decoder must take.
	if (reference(cm.type)->unpack(packed, len, &back) != BENCH_PAGE || back != page) {
		state.SkipWithError("the stored page does not decode");
		return;
	}
	size_t ref_len = ref->pack(page, &packed);
	for (auto _ : state)
		benchmark::DoNotOptimize(one());
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BENCH_PAGE);
	state.counters["out"] = (double)len;
	if (kernel && ref_len)
		state.counters["size_vs_ref"] = (double)len / (double)ref_len;
}

void register_compressors()
{
	for (const compr &cm : comprs) {
		for (const char *kind : {"text", "binary"}) {
			std::string name = std::string("ubifs_compress/") + cm.name + "/" + kind;
			benchmark::RegisterBenchmark((name + "/kernel").c_str(), compress_page, cm, std::string(kind), true);
			benchmark::RegisterBenchmark((name + "/ref").c_str(), compress_page, cm, std::string(kind), false);
			bench_compare(name, name + "/kernel", cm.ref_name, name + "/ref");
		}
		std::string name = std::string("ubifs_decompress/") + cm.name + "/image";
		benchmark::RegisterBenchmark((name + "/kernel").c_str(), decompress_blocks, cm, true);
		benchmark::RegisterBenchmark((name + "/ref").c_str(), decompress_blocks, cm, false);
		bench_compare(name, name + "/kernel", cm.ref_name, name + "/ref");
	}
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::RegisterBenchmark("ubifs_crc_node/4144/kernel", crc_node_kernel);
	benchmark::RegisterBenchmark("ubifs_crc_node/4144/ref", crc_node_ref);
	bench_compare("ubifs_crc_node/4144", "ubifs_crc_node/4144/kernel", "zlib", "ubifs_crc_node/4144/ref");
	register_compressors();
	return bench_main(argc, argv);
}
