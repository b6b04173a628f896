// Test image: the raw NAND scan at boot on the big-endian processor. A chip
// kept in RAM behind a controller with exec_op describes itself by an ONFI
// parameter page (three copies with their CRC); the scan identifies it,
// runs its maker's hooks (Micron: the ONFI revision fix-up, read-retry),
// sets up software Hamming ECC and writes the bad-block tables, and the
// chip is registered as an MTD device ahead of the board's NOR flash, so
// that it is mtd0 for the user program that writes and reads a page.
#define pr_fmt(fmt) "nand-scan: " fmt

#include <zelvo/init.h>
#include <zelvo/mtd/rawnand.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/unaligned.h>
#include <zelvo/vmalloc.h>

#include "ram_nand.h"

namespace {

struct ram_chip scan_chip;
struct ram_ctrl scan_ctrl;
struct nand_chip *scan_nand;
u8 onfi_pages[3 * 256];

void put_le16(u8 *p, u16 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
}
void put_le32(u8 *p, u32 v)
{
	put_le16(p, (u16)v);
	put_le16(p + 2, (u16)(v >> 16));
}

// The chip's own description: a revision word of 0 (which Micron's fix-up
// reads as ONFI 1.0), the RAM chip's geometry, 1 bit per 512 bytes and 8
// read-retry modes in vendor byte 14.
void build_onfi_page(u8 *p)
{
	memset(p, 0, 256);
	memcpy(p, "ONFI", 4);
	put_le16(p + 4, 0);
	put_le16(p + 8, 1u << 2);
	memcpy(p + 32, "MICRON      ", 12);
	memcpy(p + 44, "RAMNAND 1M          ", 20);
	put_le32(p + 80, page_size);
	put_le16(p + 84, oob_size);
	put_le32(p + 92, pages_per_block);
	put_le32(p + 96, blocks);
	p[100] = 1;
	p[102] = 1;
	p[112] = 1;
	put_le16(p + 129, 0x0f);
	p[180] = 8;
	put_le16(p + 254, onfi_crc16(0x4f4e, p, 254));
	memcpy(p + 256, p, 256);
	memcpy(p + 512, p, 256);
}

int nand_scan_image_start(void)
{
	struct mtd_info *mtd;
	int ret;

	scan_chip.cells = (u8 *)vmalloc(blocks * pages_per_block * raw_page);
	scan_nand = (struct nand_chip *)kzalloc(sizeof(*scan_nand), GFP_KERNEL);
	if (!scan_chip.cells || !scan_nand)
		return -ENOMEM;
	memset(scan_chip.cells, 0xff, blocks * pages_per_block * raw_page);
	build_onfi_page(onfi_pages);
	scan_chip.param = onfi_pages;
	scan_chip.paramlen = sizeof(onfi_pages);

	scan_ctrl.chip = &scan_chip;
	mutex_init(&scan_ctrl.nfc.lock);
	scan_ctrl.nfc.ops = &ram_ctrl_ops;
	scan_nand->controller = &scan_ctrl.nfc;
	scan_nand->priv = &scan_ctrl;
	scan_nand->ecc.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
	scan_nand->ecc.algo = NAND_ECC_ALGO_HAMMING;
	scan_nand->bbt_options = NAND_BBT_USE_FLASH;
	mtd = nand_to_mtd(scan_nand);
	mtd->name = "ram-nand";

	ret = nand_scan(scan_nand, 1);
	pr_info("scan %d, %u MiB, ecc %d/%d in %d steps, mode %d\n", ret, (unsigned int)(mtd->size >> 20),
		scan_nand->ecc.strength, scan_nand->ecc.size, scan_nand->ecc.steps, scan_ctrl.last_mode);
	if (ret)
		return ret;
	if (scan_nand->parameters.onfi->version == 10 && scan_nand->read_retries == 8 && scan_nand->ops.setup_read_retry)
		pr_info("maker hooks ok\n");
	ret = mtd_device_register(mtd, nullptr, 0);
	pr_info("registered %d as mtd%d\n", ret, ret ? -1 : mtd->index);
	return ret;
}

} // namespace

// After the MTD core and its parsers, before the board's flash takes mtd0.
device_initcall_at(nand_scan_image_start, 034);
