// Test image: a NAND array in RAM as a nand_device on the big-endian
// processor. The tree's node chooses the software Hamming engine; a page
// goes out through the engine and back with one flipped bit in one step and
// two in another; the code of fixed steps is printed to be compared with
// values computed off the target; erase and bad-block marking run through
// the generic routines.
#include <zelvo/init.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

constexpr u32 page_size = 2048, oob_size = 64, pages_per_block = 16, blocks = 4;
constexpr u32 raw_page = page_size + oob_size;

struct ram_nand {
	struct nand_device nand;
	u8 *cells;
	u32 bad;	// one bit per eraseblock: its marker reads bad
};

struct ram_nand *ram_of(struct nand_device *nand) { return (struct ram_nand *)nand; }

u8 *ram_page(struct nand_device *nand, const struct nand_pos *pos)
{
	return ram_of(nand)->cells + (pos->eraseblock * pages_per_block + pos->page) * raw_page;
}

int ram_erase(struct nand_device *nand, const struct nand_pos *pos)
{
	struct nand_pos first = *pos;

	first.page = 0;
	memset(ram_page(nand, &first), 0xff, pages_per_block * raw_page);
	return 0;
}

int ram_markbad(struct nand_device *nand, const struct nand_pos *pos)
{
	ram_of(nand)->bad |= 1u << pos->eraseblock;
	return 0;
}

bool ram_isbad(struct nand_device *nand, const struct nand_pos *pos)
{
	return ram_of(nand)->bad & (1u << pos->eraseblock);
}

const struct nand_ops ram_ops = {ram_erase, ram_markbad, ram_isbad};

// A page transfer through the engine, the array standing in for the chip.
int ram_transfer(struct nand_device *nand, enum nand_page_io_req_type type, const struct nand_pos *pos, u8 *data)
{
	struct nand_page_io_req req = {};
	u8 *cells = ram_page(nand, pos);

	req.type = type;
	req.pos = *pos;
	req.datalen = page_size;
	req.databuf = data;
	req.mode = MTD_OOB_MODE_AUTO;
	int ret = nand_ecc_prepare_io_req(nand, &req);
	if (ret)
		return ret;
	if (type == NAND_PAGE_WRITE) {
		memcpy(cells, req.databuf, page_size);
		memcpy(cells + page_size, req.oobbuf, oob_size);
	} else {
		memcpy(req.databuf, cells, page_size);
		memcpy(req.oobbuf, cells + page_size, oob_size);
	}
	return nand_ecc_finish_io_req(nand, &req);
}

void fill_pattern(u8 *buf, unsigned int n)
{
	u32 x = 1;

	for (unsigned int i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		buf[i] = (u8)(x >> 16);
	}
}

void print_code(const char *what, const u8 *buf, unsigned int step, bool sm_order)
{
	u8 code[3];

	ecc_sw_hamming_calculate(buf, step, code, sm_order);
	pr_info("nand-ecc: %s %02x %02x %02x\n", what, code[0], code[1], code[2]);
}

int nand_ecc_image_pages(struct ram_nand *ram)
{
	struct nand_device *nand = &ram->nand;
	struct mtd_info *mtd = &nand->mtd;
	u8 *page = (u8 *)kmalloc(page_size, GFP_KERNEL);
	u8 *back = (u8 *)kmalloc(page_size, GFP_KERNEL);
	struct nand_pos pos = {0, 0, 0, 1, 3};
	u8 *cells = ram_page(nand, &pos);
	int ret = -ENOMEM;

	if (!page || !back)
		goto out;
	fill_pattern(page, page_size);
	ret = ram_transfer(nand, NAND_PAGE_WRITE, &pos, page);
	if (ret) {
		pr_info("nand-ecc: write %d\n", ret);
		goto out;
	}
	ret = ram_transfer(nand, NAND_PAGE_READ, &pos, back);
	pr_info("nand-ecc: clean read %d, %s\n", ret, memcmp(page, back, page_size) ? "differs" : "same");

	// One bit in step 2, two in step 5 of the stored page.
	cells[2 * 256 + 77] ^= 0x04;
	cells[5 * 256 + 1] ^= 0x81;
	ret = ram_transfer(nand, NAND_PAGE_READ, &pos, back);
	pr_info("nand-ecc: flipped read %d, corrected %u, failed %u, step 2 %s, step 5 %s\n", ret,
		mtd->ecc_stats.corrected, mtd->ecc_stats.failed,
		memcmp(page + 2 * 256, back + 2 * 256, 256) ? "differs" : "restored",
		memcmp(page + 5 * 256, back + 5 * 256, 256) ? "left as read" : "same");
	ret = 0;
out:
	kfree(page);
	kfree(back);
	return ret;
}

int nand_ecc_image_check(void)
{
	struct ram_nand *ram = (struct ram_nand *)kzalloc(sizeof(*ram), GFP_KERNEL);
	struct nand_device *nand;
	struct nand_ecc_context *ctx;

	if (!ram)
		return -ENOMEM;
	ram->cells = (u8 *)kmalloc(blocks * pages_per_block * raw_page, GFP_KERNEL);
	if (!ram->cells) {
		kfree(ram);
		return -ENOMEM;
	}
	memset(ram->cells, 0xff, blocks * pages_per_block * raw_page);
	nand = &ram->nand;
	nand->memorg = {.bits_per_cell = 1,
			.pagesize = page_size,
			.oobsize = oob_size,
			.pages_per_eraseblock = pages_per_block,
			.eraseblocks_per_lun = blocks,
			.max_bad_eraseblocks_per_lun = 1,
			.planes_per_lun = 1,
			.luns_per_target = 1,
			.ntargets = 1};
	nand->mtd.name = "nand-ecc-ram";
	nand->mtd.dev.of_node = of_find_node_by_path("/nand-ecc-ram");

	int ret = nanddev_init(nand, &ram_ops, nullptr);
	if (ret) {
		pr_info("nand-ecc: init %d\n", ret);
		goto free;
	}
	pr_info("nand-ecc: type %u size %llu erasesize %u row shifts %u/%u\n", nand->mtd.type,
		(unsigned long long)nand->mtd.size, nand->mtd.erasesize, nand->rowconv.lun_addr_shift,
		nand->rowconv.eraseblock_addr_shift);
	ret = nanddev_ecc_engine_init(nand);
	ctx = &nand->ecc.ctx;
	pr_info("nand-ecc: engine %d: type %u algo %u strength %u step %u, %u steps, %u bytes\n", ret,
		ctx->conf.engine_type, ctx->conf.algo, ctx->conf.strength, ctx->conf.step_size, ctx->nsteps,
		ctx->total);
	if (!ret) {
		nand_ecc_image_pages(ram);
		nanddev_ecc_engine_cleanup(nand);
	}

	{
		// The fixed steps: byte 1 bit 0 alone, and a generated pattern in both forms.
		u8 *step = (u8 *)kzalloc(512, GFP_KERNEL);
		if (step) {
			step[1] = 1;
			print_code("byte 1 bit 0, low first:", step, 256, true);
			fill_pattern(step, 512);
			print_code("pattern 512:", step, 512, false);
			print_code("pattern 256, low first:", step, 256, true);
			kfree(step);
		}
	}

	{
		// Erasing blocks 1-2 after block 3 was marked bad; then block 3 stops an erase.
		struct erase_info ei = {1 * page_size * pages_per_block, 2 * page_size * pages_per_block,
					MTD_FAIL_ADDR_UNKNOWN};
		struct nand_pos bad = {0, 0, 0, 3, 0};
		int marked = nanddev_markbad(nand, &bad);
		int erased = nanddev_mtd_erase(&nand->mtd, &ei);
		ei = {3 * page_size * pages_per_block, page_size * pages_per_block, MTD_FAIL_ADDR_UNKNOWN};
		int refused = nanddev_mtd_erase(&nand->mtd, &ei);
		pr_info("nand-ecc: markbad %d, erase %d, erase of the bad block %d at %llx, badblocks %u, bound %d\n",
			marked, erased, refused, (unsigned long long)ei.fail_addr, nand->mtd.ecc_stats.badblocks,
			nanddev_mtd_max_bad_blocks(&nand->mtd, 0, page_size));
	}
	nanddev_cleanup(nand);
	pr_info("nand-ecc: done\n");
free:
	kfree(ram->cells);
	kfree(ram);
	return 0;
}

} // namespace

late_initcall(nand_ecc_image_check);
