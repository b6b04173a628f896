// The MBR reader over any disk: sector 0 and the extended boot records
// its chains reach, on 512- or 4096-byte logical blocks.
//
// Input: a flags byte (bit 0: 4096-byte blocks), then the medium from
// sector 0 (64 sectors; zero past the input).
//
// Invariants: the reader answers -1, 0 or 1, fills slots only for a table,
// never slot 0, with terminated UUIDs, names and listing; every slot it
// fills has the disk signature's UUID of its number; the scan's
// partitions lie inside the disk, and once they are dropped again nothing
// is left allocated.
#include "partitions_env.h"

#include <zelvo/unaligned.h>

PARTITIONS_FUZZ_BOOT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1 + partfuzz::DISK_SECTORS * 512)
		return 0;
	fuzz::NoLeaks no_leaks;
	partfuzz::set_medium(data + 1, size - 1, (data[0] & 1) ? 4096 : 512);
	u32 signature = size >= 1 + 444 ? get_unaligned_le32(data + 1 + 440) : 0;
	partfuzz::run_reader(mbr_read_table);
	for (int n = 1; n < PARTITION_SLOTS; n++) {
		const struct partition_slot &s = partfuzz::slots()[n];
		if (!s.has_info)
			continue;
		char want[16];
		snprintf(want, sizeof(want), "%08x-%02x", signature, (unsigned int)n);
		fuzz_check(!strcmp(s.info.uuid, want), "slot %d: %s", n, s.info.uuid);
	}
	partfuzz::check_scan();
	partfuzz::clear_partitions();
	return 0;
}
