// The GPT reader over any disk: the protective MBR, both headers with
// their entry arrays, with and without the "gpt" switch.
//
// Input: a flags byte (bit 0: 4096-byte blocks, bit 1: the "gpt" switch,
// bit 2: the CRCs of headers found at block 1 and at the last block and
// of their entry arrays are made right, so that what lies behind them is
// reached), then the medium from sector 0 (64 sectors; zero past it).
//
// Invariants: as for every reader; a filled slot starts and ends inside
// the disk (entries beyond it and inverted ones are skipped); once the
// partitions are dropped again nothing is left allocated.
#include "partitions_env.h"

#include <zelvo/crc32.h>
#include <zelvo/unaligned.h>

PARTITIONS_FUZZ_BOOT()

namespace {

u32 crc(const void *p, size_t n) { return ~crc32_le(~0u, p, n); }

// Makes the CRCs of a header at block lba (and of its array, when it lies on the disk) right.
void repair(std::vector<uint8_t> &d, u64 lba, unsigned int bs)
{
	if ((lba + 1) * bs > d.size())
		return;
	u8 *h = d.data() + lba * bs;
	u64 array = get_unaligned_le64(h + 72);
	u64 bytes = (u64)get_unaligned_le32(h + 80) * 128;
	if (array < d.size() / bs && bytes <= d.size() - array * bs)
		put_unaligned_le32(crc(d.data() + array * bs, (size_t)bytes), h + 88);
	u32 hsize = get_unaligned_le32(h + 12);
	if (hsize >= 20 && hsize <= bs) {
		put_unaligned_le32(0, h + 16);
		put_unaligned_le32(crc(h, hsize), h + 16);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 + partfuzz::DISK_SECTORS * 512)
		return 0;
	fuzz::NoLeaks no_leaks;
	unsigned int bs = (data[0] & 1) ? 4096 : 512;
	std::vector<uint8_t> medium(partfuzz::DISK_SECTORS * 512);
	memcpy(medium.data(), data + 1, size - 1);
	if (data[0] & 4) {
		repair(medium, 1, bs);
		repair(medium, medium.size() / bs - 1, bs);
	}
	partfuzz::set_medium(medium.data(), medium.size(), bs);
	gpt_force = (data[0] & 2) ? 1 : 0;
	partfuzz::run_reader(gpt_read_table);
	for (int n = 1; n < PARTITION_SLOTS; n++) {
		const struct partition_slot &s = partfuzz::slots()[n];
		fuzz_check(!s.size || (s.start < partfuzz::DISK_SECTORS && s.size <= partfuzz::DISK_SECTORS - s.start),
			   "slot %d at %llu, %llu sectors", n, (unsigned long long)s.start, (unsigned long long)s.size);
	}
	partfuzz::check_scan();
	partfuzz::clear_partitions();
	gpt_force = 0;
	return 0;
}
