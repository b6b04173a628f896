// The "cfi_probe" chip driver: chips that answer the CFI query.
#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/bitops.h>
#include <zelvo/byteorder.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/module.h>

// Recognises flash chips that answer the CFI query and fills the cfi_private that
// mtd_do_chip_probe works from. That function first has cfi_probe_chip called at base 0 for one
// bus layout after another until one answers; cfi_chip_setup then reads the query table, picks the
// unlock addresses and reads the ids. Later calls, made once numchips is nonzero, look for further
// chips higher in the window and record them in chip_map and numchips, leaving out aliases.
static int cfi_chip_setup(struct map_info *map, struct cfi_private *cfi)
{
	u32 ofs_factor = cfi_interleave_ofs(cfi);
	u32 base = 0;
	// The region count decides how long the table is, so it is read before there is a buffer for
	// it.
	int num_erase_regions = cfi_read_query(map, base + 0x2c * ofs_factor);
	int addr_unlock1, addr_unlock2;
	struct cfi_query *q;

	if (!num_erase_regions)
		return 0;

	q = (struct cfi_query *)kmalloc(CFI_QUERY_SIZE(num_erase_regions), GFP_KERNEL);
	if (!q)
		return 0;
	memset(q, 0, sizeof(*q));
	cfi->cfiq = q;
	cfi->cfi_mode = 1;
	cfi->sector_erase_cmd = cfi_build_cmd(0x30, map, cfi);

	// Index 0 is query offset 0x10, the 'Q', so the region count at offset 0x2c lands at index
	// 0x1c.
	for (size_t i = 0; i < CFI_QUERY_SIZE(num_erase_regions); i++)
		((u8 *)q)[i] = cfi_read_query(map, base + (0x10 + (u32)i) * ofs_factor);

	// The query holds its wide fields little-endian. They are converted in place, once, and users
	// of cfiq read them as plain numbers.
	q->primary_id = le16_to_cpu(q->primary_id);
	q->primary_table = le16_to_cpu(q->primary_table);
	q->alternate_id = le16_to_cpu(q->alternate_id);
	q->alternate_table = le16_to_cpu(q->alternate_table);
	q->interface_desc = le16_to_cpu(q->interface_desc);
	q->max_buf_write_size = le16_to_cpu(q->max_buf_write_size);
	for (int i = 0; i < q->num_erase_regions; i++)
		q->erase_region_info[i] = le32_to_cpu(q->erase_region_info[i]);

	if (q->primary_id == P_ID_SST_OLD) {
		addr_unlock1 = 0x5555;
		addr_unlock2 = 0x2aaa;
	} else {
		addr_unlock1 = 0x555;
		addr_unlock2 = 0x2aa;
	}
	cfi->addr_unlock1 = addr_unlock1;
	cfi->addr_unlock2 = addr_unlock2;

	// The auto-select identification, the AMD way; other chips ignore the unlock cycles.
	cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
	cfi_send_gen_cmd(0xaa, (u32)addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
	cfi_send_gen_cmd(0x55, (u32)addr_unlock2, base, map, cfi, cfi->device_type, nullptr);
	cfi_send_gen_cmd(0x90, (u32)addr_unlock1, base, map, cfi, cfi->device_type, nullptr);
	cfi->mfr = cfi_read_query16(map, base);
	cfi->id = cfi_read_query16(map, base + ofs_factor);
	if (map->bankwidth == 1) {
		cfi->mfr &= 0xff;
		cfi->id &= 0xff;
	}
	// An extended id in two further bytes.
	if (cfi->mfr == 0x0001 && (cfi->id & 0xff) == 0x7e)
		cfi->id = cfi_read_query(map, base + 0xe * ofs_factor) << 8 | cfi_read_query(map, base + 0xf * ofs_factor);

	// Comes after the ids are read, because cfi_qry_mode_off decides on its extra reset by mfr and
	// id.
	cfi_qry_mode_off(base, map, cfi);

	// One 256 MiB chip by its query, two 128 MiB chips in fact.
	if (cfi->mfr == 0x0001 && cfi->id == 0x4801) {
		// 2^27 bytes is 128 MiB, and the region word means 1024 blocks of 128 KiB, the same total,
		// as cfi_setup_erase_regions demands. With one chip on the bus chipshift becomes 27, so
		// the scan probes at 128 MiB too.
		q->dev_size = 27;
		q->erase_region_info[0] = (0x0200u << 16) | 0x03ff;
		pr_warn("Bad S70GL02GS CFI data; adjust to detect 2 chips\n");
	}

	pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n", map->name,
		cfi->interleave, cfi->device_type * 8, base, map->bankwidth * 8, cfi->mfr, cfi->id);
	return 1;
}

static int cfi_probe_chip(struct map_info *map, u32 base, unsigned long *chip_map, struct cfi_private *cfi)
{
	if (base >= map->size) {
		pr_notice("Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n", (unsigned long)base,
			  (unsigned long)map->size - 1);
		return 0;
	}
	if (base + 0xff >= map->size) {
		pr_notice("Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n", (unsigned long)base + 0x55,
			  (unsigned long)map->size - 1);
		return 0;
	}

	if (!cfi_qry_mode_on(base, map, cfi)) {
		cfi_qry_mode_off(base, map, cfi);
		return 0;
	}

	// The first call passes a null chip_map, so it must leave before the alias loop.
	if (!cfi->numchips)
		return cfi_chip_setup(map, cfi);

	// A chip already found that answers here too is this chip seen again.
	for (u32 i = 0; i < (base >> cfi->chipshift); i++) {
		unsigned long start;

		if (!test_bit(i, chip_map))
			continue;
		start = (unsigned long)i << cfi->chipshift;
		// The chip at base is in query mode now. If start shows QRY and loses it on a reset, both
		// addresses reach one chip. If QRY stays, it is stored data, so base is reset and compared
		// as well.
		if (cfi_qry_present(map, (u32)start, cfi)) {
			cfi_qry_mode_off((u32)start, map, cfi);
			if (!cfi_qry_present(map, (u32)start, cfi)) {
				pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
				return 0;
			}
			cfi_qry_mode_off(base, map, cfi);
			if (cfi_qry_present(map, base, cfi)) {
				pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
				return 0;
			}
		}
	}

	// Bit n stands for the chip at n << chipshift; genprobe_ident_chips turns the set bits into
	// start addresses.
	set_bit(base >> cfi->chipshift, chip_map);
	cfi->numchips++;
	cfi_qry_mode_off(base, map, cfi);
	pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave, cfi->device_type * 8,
		base, map->bankwidth * 8);
	return 1;
}

static const struct chip_probe_method cfi_chip_probe = {
	.name = "CFI",
	.probe_chip = cfi_probe_chip,
};

static struct mtd_info *cfi_probe(struct map_info *map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

static struct mtd_chip_driver cfi_chipdrv = {
	.probe = cfi_probe,
	.destroy = nullptr,
	.module = THIS_MODULE,
	.name = "cfi_probe",
	.list = {},
};

int cfi_probe_init(void)
{
	register_mtd_chip_driver(&cfi_chipdrv);
	return 0;
}
device_initcall_at(cfi_probe_init, 034);
