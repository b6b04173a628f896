// What the NAND tests share: a flavour whose operations do nothing and a
// one-LUN geometry of a given page, spare and eraseblock count.
#pragma once

#include <zelvo/mtd/nand.h>

namespace nandtest {

inline int no_erase(struct nand_device *, const struct nand_pos *) { return 0; }
inline int no_markbad(struct nand_device *, const struct nand_pos *) { return 0; }
inline bool never_bad(struct nand_device *, const struct nand_pos *) { return false; }
inline constexpr struct nand_ops plain_ops = {no_erase, no_markbad, never_bad};

// Single-level cells, 64 pages per eraseblock, one plane, LUN and target.
inline struct nand_memory_organization memorg(u32 pagesize, u32 oobsize, u32 eraseblocks)
{
	return {.bits_per_cell = 1,
		.pagesize = pagesize,
		.oobsize = oobsize,
		.pages_per_eraseblock = 64,
		.eraseblocks_per_lun = eraseblocks,
		.max_bad_eraseblocks_per_lun = 0,
		.planes_per_lun = 1,
		.luns_per_target = 1,
		.ntargets = 1};
}

} // namespace nandtest
