// Test image: raw NAND chip operations on the big-endian processor. A
// small chip kept in RAM answers bus cycles (commands, address cycles,
// data); one controller drives it through exec_op, cutting every
// operation with the pattern parser into the shapes it declares, a second
// one only through the legacy cmd_ctrl and buffer hooks. ID, status,
// program, read-back, column change, erase and features run through both;
// then the best SDR mode is chosen and set with the timing-mode feature.
// Last the exec_op chip gets software Hamming ECC and a bad-block table on
// flash: the tables are written, pages written and read back through the
// ECC data path (a flipped bit corrected), and a block marked bad.
#define pr_fmt(fmt) "rawnand: " fmt

#include <zelvo/init.h>
#include <zelvo/mtd/rawnand.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/vmalloc.h>

#include "ram_nand.h"

namespace {

/* ---- The legacy-only controller: cmd_ctrl and byte hooks on the same chip ---- */

struct ram_chip *legacy_chip;

void ram_cmd_ctrl(struct nand_chip *chip, int dat, unsigned int ctrl)
{
	if (dat == NAND_CMD_NONE)
		return;
	if (ctrl & NAND_CLE)
		chip_command(legacy_chip, (u8)dat);
	else if (ctrl & NAND_ALE)
		chip_address(legacy_chip, (u8)dat);
}
u8 ram_read_byte(struct nand_chip *chip) { return chip_read(legacy_chip); }
void ram_write_buf(struct nand_chip *chip, const u8 *buf, int len)
{
	for (int i = 0; i < len; i++)
		chip_write(legacy_chip, buf[i]);
}
void ram_read_buf(struct nand_chip *chip, u8 *buf, int len)
{
	for (int i = 0; i < len; i++)
		buf[i] = chip_read(legacy_chip);
}
int ram_dev_ready(struct nand_chip *chip) { return 1; }

void init_chip(struct nand_chip *chip)
{
	struct nand_memory_organization *m = &chip->base.memorg;

	m->bits_per_cell = 1;
	m->pagesize = page_size;
	m->oobsize = oob_size;
	m->pages_per_eraseblock = pages_per_block;
	m->eraseblocks_per_lun = blocks;
	m->planes_per_lun = 1;
	m->luns_per_target = 1;
	m->ntargets = 1;
	chip->base.mtd.writesize = page_size;
	chip->base.mtd.oobsize = oob_size;
	chip->page_shift = 11;
	chip->phys_erase_shift = 17;
	chip->cur_cs = -1;
	chip->current_interface_config = nand_get_reset_interface_config();
	mutex_init(&chip->lock);
	init_waitqueue_head(&chip->resume_wq);
}

// The same sequence on either controller: one line of results.
void run_ops(const char *name, struct nand_chip *chip, u8 *buf)
{
	u8 id[5] = {}, status = 0, back[4] = {};
	int rid, rst, rprog, rread, rcol, rerase, rnull;
	bool same;

	nand_select_target(chip, 0);
	rst = nand_reset_op(chip);
	rid = nand_readid_op(chip, 0x00, id, sizeof(id));
	nand_status_op(chip, &status);
	nand_exit_status_op(chip);
	for (u32 i = 0; i < page_size; i++)
		buf[i] = (u8)(i * 7 + 3);
	rprog = nand_prog_page_op(chip, 65, 0, buf, page_size);
	memset(buf + page_size, 0, page_size);
	rread = nand_read_page_op(chip, 65, 0, buf + page_size, page_size);
	same = !memcmp(buf, buf + page_size, page_size);
	rcol = nand_change_read_column_op(chip, 1000, back, 4, false);
	rerase = nand_erase_op(chip, 1);
	nand_read_page_op(chip, 65, 0, back + 2, 1);
	rnull = nand_prog_page_op(chip, 65, 0, nullptr, 16);
	nand_deselect_target(chip);
	pr_info("%s: reset %d, id %d %02x %02x %02x %02x %02x, status %02x\n", name, rst, rid, id[0], id[1], id[2],
		id[3], id[4], status);
	pr_info("%s: program %d, read %d, %s, column 1000 %d: %02x %02x, erase %d: %02x, null buffer %d\n", name,
		rprog, rread, same ? "same" : "differs", rcol, back[0], back[1], rerase, back[2], rnull);
}

// The chip as the scan leaves it for the data path, then tables and pages.
void data_path(struct nand_chip *chip, struct ram_chip *ram)
{
	struct mtd_info *mtd = nand_to_mtd(chip);
	u8 *page_buf = (u8 *)kmalloc(raw_page, GFP_KERNEL);
	u8 *calc = (u8 *)kmalloc(oob_size, GFP_KERNEL);
	u8 *code = (u8 *)kmalloc(oob_size, GFP_KERNEL);
	u8 *data = (u8 *)kmalloc(2 * page_size, GFP_KERNEL);
	u8 *back = (u8 *)kmalloc(2 * page_size, GFP_KERNEL);

	if (!page_buf || !calc || !code || !data || !back) {
		pr_err("data: out of memory\n");
		return;
	}
	mtd->name = "ramnand";
	mtd->type = MTD_TYPE_NAND;
	mtd->flags = MTD_FLAG_WRITEABLE;
	mtd->erasesize = page_size * pages_per_block;
	mtd->size = (u64)mtd->erasesize * blocks;
	chip->chip_shift = 20;
	chip->bbt_erase_shift = chip->phys_erase_shift;
	chip->pagemask = pages_per_block * blocks - 1;
	chip->subpagesize = page_size;
	chip->badblockbits = 8;
	chip->buf_align = 1;
	chip->pagecache.page = -1;
	chip->data_buf = page_buf;
	chip->oob_poi = page_buf + page_size;
	chip->ecc.size = 256;
	chip->ecc.strength = 1;
	int ecc = rawnand_sw_hamming_init(chip);
	chip->ecc.calc_buf = calc;
	chip->ecc.code_buf = code;
	chip->ecc.calculate = rawnand_sw_hamming_calculate;
	chip->ecc.correct = rawnand_sw_hamming_correct;
	chip->ecc.read_page = nand_read_page_swecc;
	chip->ecc.write_page = nand_write_page_swecc;
	chip->ecc.read_page_raw = nand_read_page_raw;
	chip->ecc.write_page_raw = nand_write_page_raw;
	chip->ecc.read_oob = chip->ecc.read_oob_raw = nand_read_oob_std;
	chip->ecc.write_oob = chip->ecc.write_oob_raw = nand_write_oob_std;
	mtd->oobavail = (u32)mtd_ooblayout_count_freebytes(mtd);
	mtd->ecc_strength = 1;
	mtd->bitflip_threshold = 1;
	nand_wire_mtd_ops(chip);

	// Block 2 left the factory bad.
	memset(ram->cells, 0xff, raw_page * pages_per_block * blocks);
	ram->cells[2 * pages_per_block * raw_page + page_size] = 0x00;
	chip->bbt_options = NAND_BBT_USE_FLASH;
	int bbt = nand_create_bbt(chip);
	const u8 *main_oob = ram->cells + (7 * pages_per_block) * raw_page + page_size;
	pr_info("bbt: ecc %d, steps %d, create %d, main page %d %.4s v%d, mirror page %d, bad %d %d, reserved %d %d\n",
		ecc, chip->ecc.steps, bbt, chip->bbt_td->pages[0], (const char *)main_oob + 8, main_oob[12],
		chip->bbt_md->pages[0], mtd_block_isbad(mtd, 2 * mtd->erasesize), mtd_block_isbad(mtd, 3 * mtd->erasesize),
		mtd_block_isreserved(mtd, 4 * mtd->erasesize), mtd_block_isreserved(mtd, 3 * mtd->erasesize));

	for (u32 i = 0; i < 2 * page_size; i++)
		data[i] = (u8)(i * 13 + 1);
	size_t retlen = 0, rl = 0;
	int w = mtd_write(mtd, 0, 2 * page_size, &retlen, data);
	ram->cells[raw_page + 77] ^= 0x10; // one flipped bit in page 1
	int r = mtd_read(mtd, 0, 2 * page_size, &rl, back);
	pr_info("pages: write %d %u, read %d %u, %s, corrected %u\n", w, (unsigned)retlen, r, (unsigned)rl,
		memcmp(data, back, 2 * page_size) ? "differs" : "same", mtd->ecc_stats.corrected);

	int mb = mtd_block_markbad(mtd, 1 * mtd->erasesize);
	pr_info("markbad: %d, bad %d, main v%d, mirror v%d, stored %02x\n", mb, mtd_block_isbad(mtd, mtd->erasesize),
		main_oob[12], ram->cells[(6 * pages_per_block) * raw_page + page_size + 12], ram->cells[7 * pages_per_block * raw_page]);

	nand_free_bbt(chip);
	rawnand_sw_hamming_cleanup(chip);
	kfree(back);
	kfree(data);
	kfree(code);
	kfree(calc);
	kfree(page_buf);
}

int rawnand_image_check(void)
{
	struct nand_chip *chip = (struct nand_chip *)kzalloc(sizeof(*chip), GFP_KERNEL);
	struct nand_chip *lchip = (struct nand_chip *)kzalloc(sizeof(*lchip), GFP_KERNEL);
	struct ram_ctrl *rc = (struct ram_ctrl *)kzalloc(sizeof(*rc), GFP_KERNEL);
	struct ram_chip *ram = (struct ram_chip *)kzalloc(sizeof(*ram), GFP_KERNEL);
	struct nand_interface_config *best = (struct nand_interface_config *)kzalloc(sizeof(*best), GFP_KERNEL);
	struct onfi_params *onfi = (struct onfi_params *)kzalloc(sizeof(*onfi), GFP_KERNEL);
	u8 *buf = (u8 *)kmalloc(2 * page_size, GFP_KERNEL);

	if (ram)
		ram->cells = (u8 *)vmalloc(raw_page * pages_per_block * blocks);
	if (!chip || !lchip || !rc || !ram || !ram->cells || !best || !onfi || !buf) {
		pr_err("out of memory\n");
		return -ENOMEM;
	}
	memset(ram->cells, 0xff, raw_page * pages_per_block * blocks);

	init_chip(chip);
	rc->chip = ram;
	mutex_init(&rc->nfc.lock);
	rc->nfc.ops = &ram_ctrl_ops;
	chip->controller = &rc->nfc;
	chip->priv = rc;
	run_ops("exec_op", chip, buf);
	pr_info("exec_op: %u parser slices\n", rc->slices);

	init_chip(lchip);
	legacy_chip = ram;
	lchip->controller = &lchip->legacy.dummy_controller;
	lchip->legacy.cmd_ctrl = ram_cmd_ctrl;
	lchip->legacy.read_byte = ram_read_byte;
	lchip->legacy.write_buf = ram_write_buf;
	lchip->legacy.read_buf = ram_read_buf;
	lchip->legacy.dev_ready = ram_dev_ready;
	nand_legacy_set_defaults(lchip);
	nand_legacy_adjust_cmdfunc(lchip);
	pr_info("legacy: hooks %d, chip_delay %d\n", nand_legacy_check_hooks(lchip), lchip->legacy.chip_delay);
	run_ops("legacy", lchip, buf);

	// ONFI modes 0-4 on a controller that takes up to 3: mode 3, set and read back.
	onfi->sdr_timing_modes = 0x1f;
	onfi->tPROG = 600;
	chip->parameters.onfi = onfi;
	chip->parameters.supports_set_get_features = true;
	set_bit(ONFI_FEATURE_ADDR_TIMING_MODE, chip->parameters.set_feature_list);
	set_bit(ONFI_FEATURE_ADDR_TIMING_MODE, chip->parameters.get_feature_list);
	int chosen = nand_choose_best_sdr_timings(chip, best, nullptr);
	int reset = nand_reset(chip, 0);
	pr_info("timings: choose %d mode %u, reset %d, feature %02x, controller mode %d, current mode %u, tPROG %llu ps\n",
		chosen, best->timings.mode, reset, ram->features[ONFI_FEATURE_ADDR_TIMING_MODE][0], rc->last_mode,
		chip->current_interface_config->timings.mode,
		(unsigned long long)chip->current_interface_config->timings.sdr.tPROG_max);
	data_path(chip, ram);
	pr_info("done\n");

	kfree(buf);
	kfree(onfi);
	kfree(best);
	vfree(ram->cells);
	kfree(ram);
	kfree(rc);
	kfree(lchip);
	kfree(chip);
	return 0;
}

} // namespace

late_initcall(rawnand_image_check);
