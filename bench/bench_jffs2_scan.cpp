/*
 * The JFFS2 mount (scan and build) of a 16 MiB medium in 64 KiB blocks
 * holding some 13 MiB of nodes, read through a 4 KiB scan buffer from a
 * flash that cannot be mapped: once node by node, once from the blocks'
 * summaries. The two runs are the comparison (no independent mount to set
 * beside them): the ratio is what summaries buy. It asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "bench_report.h"

#include <zelvo/string.h>
#include <zelvo/mtd/mtd.h>
#include "../fs/jffs2/records.h"
#include "../fs/jffs2/summary.h"

namespace {

constexpr u32 kSector = 0x10000;
constexpr u32 kSize = 16u << 20;

std::vector<u8> medium;

int medium_read(struct mtd_info *, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	memcpy(buf, medium.data() + from, len);
	*retlen = len;
	return 0;
}

std::vector<u8> image(const char *name)
{
	std::ifstream in(std::string(JFFS2_SCAN_IMAGES) + "/" + name, std::ios::binary);
	std::vector<u8> img((std::istreambuf_iterator<char>(in)), {});
	img.resize(kSize, 0xff);
	return img;
}

bool started()
{
	static int state = -1;
	if (state < 0) {
		bench_boot_memory(128UL << 20);
		state = jffs2_create_slab_caches() == 0;
	}
	return state;
}

void mount_scan(benchmark::State &state, const char *name)
{
	if (!started()) {
		state.SkipWithError("no slab caches");
		return;
	}
	medium = image(name);
	static struct mtd_info mtd;
	mtd = {};
	mtd.type = MTD_TYPE_NOR;
	mtd.flags = MTD_FLAG_BIT_WRITEABLE;
	mtd.size = kSize;
	mtd.erasesize = kSector;
	mtd.writesize = 1;
	mtd.read = medium_read;
	static struct jffs2_inode_cache *buckets[128];
	static struct jffs2_sb_info c;
	u32 inodes = 0;
	for (auto _ : state) {
		memset((void *)&c, 0, sizeof(c));
		memset(buckets, 0, sizeof(buckets));
		c.mtd = &mtd;
		c.sector_size = kSector;
		c.flash_size = kSize;
		c.cleanmarker_size = sizeof(struct jffs2_unknown_node);
		mutex_init(&c.alloc_sem);
		mutex_init(&c.erase_free_sem);
		init_waitqueue_head(&c.erase_wait);
		init_waitqueue_head(&c.inocache_wq);
		c.inocache_hashsize = 128;
		c.inocache_list = buckets;
		jffs2_init_xattr_subsystem(&c);
		if (jffs2_do_mount_fs(&c)) {
			state.SkipWithError("mount failed");
			return;
		}
		inodes = c.highest_ino;
		state.PauseTiming();
		jffs2_sum_exit(&c);
		jffs2_free_raw_node_refs(&c);
		jffs2_free_ino_caches(&c);
		jffs2_clear_xattr_subsystem(&c);
		kvfree(c.blocks);
		state.ResumeTiming();
	}
	state.counters["inodes"] = inodes;
	state.SetBytesProcessed((int64_t)state.iterations() * kSize);
}

void BM_jffs2_mount_scan_nodes(benchmark::State &state) { mount_scan(state, "plain.img"); }
void BM_jffs2_mount_scan_summaries(benchmark::State &state) { mount_scan(state, "sum.img"); }

} // namespace

int main(int argc, char **argv)
{
	benchmark::RegisterBenchmark("jffs2_mount_scan/nodes", BM_jffs2_mount_scan_nodes)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("jffs2_mount_scan/summaries", BM_jffs2_mount_scan_summaries)
		->Unit(benchmark::kMillisecond);
	// Above 1.0 the summaries are faster than reading every node.
	bench_compare("jffs2_mount_scan", "jffs2_mount_scan/summaries", "every node", "jffs2_mount_scan/nodes");
	return bench_main(argc, argv);
}
