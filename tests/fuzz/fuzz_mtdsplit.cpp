// The firmware-image splitters and the root-file-system search over any
// partition contents on the RAM master.
//
// Input: the partition's size in eraseblocks (1 to 14) and a trim of up
// to 0xff00 bytes off its end, the search's start and limit in 256-byte
// units, then 512 bytes for the start of each eraseblock of the partition
// in turn (the rest of the flash is erased). The partition lies two
// eraseblocks into a 1 MiB master.
//
// Invariants: every splitter answers a negative error or 1 to 2 pieces,
// each non-empty and inside the partition (a "rootfs_data" piece whole
// eraseblocks); the search finds only offsets in [start, limit) inside
// the partition; every read the master sees lies inside the partition;
// nothing is left allocated.
#include <algorithm>

#include "fuzz.h"
#include "sim/mtd_ram.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>

#include "../../drivers/mtd/mtdcore.h"
#include "../../drivers/mtd/mtdsplit/mtdsplit.h"

namespace {

const u64 PART_OFFSET = 0x20000;
const u32 ERASESIZE = 0x10000;

struct mtd_part_parser *splitter(const char *name)
{
	struct mtd_part_parser *p;
	list_for_each_entry(p, &part_parsers, list)
		if (!strcmp(p->name, name))
			return p;
	fuzz_check(false, "no parser %s", name);
	return nullptr;
}

void check_reads_inside(const mtd_ram &m, u64 end)
{
	for (const auto &c : m.calls)
		fuzz_check(c.op != "read" || (c.addr >= PART_OFFSET && c.addr + c.len <= end),
			   "read of 0x%llx+0x%llx outside [0x%llx, 0x%llx)", (unsigned long long)c.addr,
			   (unsigned long long)c.len, (unsigned long long)PART_OFFSET, (unsigned long long)end);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	mtdsplit_squashfs_init();
	mtdsplit_dedozo_init();
	mtdsplit_uimage_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static mtd_ram *master = [] {
		mtd_ram_geometry g;
		g.size = 1u << 20;
		g.erasesize = ERASESIZE;
		return new mtd_ram(mtd_ram::NOR, g, "flash");
	}();
	static const char *const splitters[] = {"squashfs-split", "uimage-fw", "dedozo-fw"};
	fuzz::Input in(data, size);
	fuzz::NoLeaks no_leaks;

	u64 psize = (u64)(1 + in.u8() % 14) * ERASESIZE - (u64)in.u8() * 0x100;
	u64 from = (u64)in.u16() * 0x100, limit = (u64)in.u16() * 0x100;
	std::fill(master->data.begin(), master->data.end(), 0xff);
	for (u64 block = 0; block * ERASESIZE < psize; block++) {
		size_t n;
		const uint8_t *chunk = in.remaining(&n);
		n = std::min<size_t>({n, 512, (size_t)(psize - block * ERASESIZE)});
		memcpy(master->data.data() + PART_OFFSET + block * ERASESIZE, chunk, n);
		for (size_t i = 0; i < n; i++)
			in.u8();
	}

	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &master->mtd, PART_OFFSET, psize);
	part.name = "part";
	master->calls.clear();

	for (const char *name : splitters) {
		struct mtd_part_parser *parser = splitter(name);
		const struct mtd_partition *pieces = nullptr;
		int n = parser->parse_fn(&part, &pieces, nullptr);
		fuzz_check(n <= 2 && n != 0, "%s: %d pieces", name, n);
		for (int i = 0; i < n; i++) {
			const struct mtd_partition &p = pieces[i];
			fuzz_check(p.size > 0 && p.offset < psize && p.size <= psize - p.offset,
				   "%s: piece %s 0x%llx+0x%llx outside 0x%llx", name, p.name,
				   (unsigned long long)p.offset, (unsigned long long)p.size, (unsigned long long)psize);
			if (!strcmp(p.name, "rootfs_data"))
				fuzz_check((PART_OFFSET + p.offset) % ERASESIZE == 0 && p.size % ERASESIZE == 0,
					   "overlay 0x%llx+0x%llx not in whole eraseblocks", (unsigned long long)p.offset,
					   (unsigned long long)p.size);
		}
		if (n > 0)
			parser->cleanup(pieces, n);
	}

	u64 found = 0;
	enum mtdsplit_part_type type = MTDSPLIT_PART_TYPE_UNK;
	if (!mtd_find_rootfs_from(&part, from, limit, &found, &type))
		fuzz_check(found >= from && found < limit && found < psize && type != MTDSPLIT_PART_TYPE_UNK,
			   "found 0x%llx in [0x%llx, 0x%llx) of 0x%llx", (unsigned long long)found,
			   (unsigned long long)from, (unsigned long long)limit, (unsigned long long)psize);
	check_reads_inside(*master, PART_OFFSET + psize);
	return 0;
}
