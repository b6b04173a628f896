// What the CFI tests share: the boot with the "cfi_probe" driver, a chip
// set probed on the flash model with its I/O, and a data pattern.
#pragma once

#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "sim/cfi_flash.h"

#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/map.h>
#include <zelvo/mtd/mtd.h>

int cfi_probe_init(void);

// Boots, and registers the probe driver once per program.
inline void cfi_test_boot()
{
	ktest_boot();
	static bool registered;
	if (!registered)
		cfi_probe_init();
	registered = true;
}

struct probed {
	cfi_flash flash;
	struct map_info map;
	struct mtd_info *mtd;

	explicit probed(const cfi_flash_geometry &g, u32 phys = 0, struct device_node *np = nullptr)
		: flash(g), map(flash.map())
	{
		if (phys)
			map.phys = phys;
		map.device_node = np;
		mtd = do_map_probe("cfi_probe", &map);
	}
	~probed()
	{
		if (mtd)
			map_destroy(mtd);
	}
	struct cfi_private *cfi() { return (struct cfi_private *)map.fldrv_priv; }
	int erase(u64 addr, u64 len)
	{
		struct erase_info ei = {addr, len, MTD_FAIL_ADDR_UNKNOWN};
		return mtd->erase(mtd, &ei);
	}
	int write(loff_t to, const std::vector<u8> &data, size_t *retlen_out = nullptr)
	{
		size_t retlen = 0;
		int ret = mtd->write(mtd, to, data.size(), &retlen, data.data());
		if (retlen_out)
			*retlen_out = retlen;
		return ret;
	}
	std::vector<u8> read(loff_t from, size_t len, int *ret = nullptr)
	{
		std::vector<u8> buf(len, 0x5a);
		size_t retlen = 0;
		int r = mtd->read(mtd, from, len, &retlen, buf.data());
		if (ret)
			*ret = r;
		return buf;
	}
};

inline std::vector<u8> pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 7);
	return v;
}
