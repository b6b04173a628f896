// The CFI probe and the command sets' set-up over any query a chip might
// present: the query structure, its erase regions and the Intel/Sharp or
// AMD/Fujitsu extended table with its fix-ups, on the flash model's bus
// layouts.
//
// Input: a layout (byte 0: one of four bus layouts), then the bytes the
// chip shows at query addresses 0x10 on (anything past them reads 0; a
// device size below 256 bytes is raised to it).
//
// Invariants: the probe finds nothing or one device whose size fits the
// window and whose erase regions are non-empty, sorted and cover it; the
// device is torn down again and nothing is left allocated.
#include "fuzz.h"
#include "sim/cfi_flash.h"

#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/map.h>
#include <zelvo/mtd/mtd.h>

int cfi_probe_init(void);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	cfi_probe_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const cfi_flash_geometry layouts[] = {
		{.bankwidth = 2, .interleave = 1, .device_type = 2},
		{.bankwidth = 2, .interleave = 2, .device_type = 1},
		{.bankwidth = 1, .interleave = 1, .device_type = 1},
		{.bankwidth = 4, .interleave = 2, .device_type = 2},
	};
	if (size < 1 || size > 0x2000)
		return 0;
	cfi_flash f(layouts[data[0] % 4]);
	f.query.assign(0x10, 0);
	f.query.insert(f.query.end(), data + 1, data + size);
	// The probe steps through the window a chip at a time: a chip of a
	// few bytes costs a probe per few bytes of the window (seconds per
	// input) and reaches nothing a 256-byte chip does not.
	const size_t dev_size = 0x27;
	if (f.query.size() > dev_size && f.query[dev_size] < 8)
		f.query[dev_size] = 8;
	struct map_info map = f.map("fuzz");
	struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
	if (!mtd) {
		fuzz_check(!map.fldrv_priv, "a failed probe keeps its record");
		return 0;
	}
	fuzz_check(mtd->size && mtd->size <= map.size, "size 0x%llx, window 0x%x", (unsigned long long)mtd->size,
		   map.size);
	u64 end = 0;
	for (int i = 0; i < mtd->numeraseregions; i++) {
		const struct mtd_erase_region_info &r = mtd->eraseregions[i];
		fuzz_check(r.erasesize && r.numblocks, "region %d empty", i);
		fuzz_check(r.offset == end, "region %d at 0x%llx after 0x%llx", i, (unsigned long long)r.offset,
			   (unsigned long long)end);
		end = r.offset + (u64)r.erasesize * r.numblocks;
	}
	fuzz_check(end >= mtd->size, "regions end at 0x%llx", (unsigned long long)end);
	map_destroy(mtd);
	return 0;
}
