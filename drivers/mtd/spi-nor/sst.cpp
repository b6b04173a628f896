/*
 * SST serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 * Vendor flags, bit 0: program with the byte-pair sequence.
 */
#include <zelvo/mtd/spi-nor.h>

#include <zelvo/errno.h>
#include <zelvo/bug.h>

#define SST26VF_CR_BPNV 0x08

static int sst26vf_unsupported(struct spi_nor *nor, loff_t ofs, u64 len)
{
	(void)nor;
	(void)ofs;
	(void)len;
	return -EOPNOTSUPP;
}

static int sst26vf_unlock(struct spi_nor *nor, loff_t ofs, u64 len)
{
	int ret;

	if (ofs || len != nor->params->size)
		return -EINVAL;
	ret = spi_nor_read_cr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	// Without this bit the block protection is not the volatile one the global unlock clears.
	if (!(nor->bounce_buf[0] & SST26VF_CR_BPNV))
		return -EINVAL;
	return spi_nor_global_unlock(nor);
}

static const struct spi_nor_locking_ops sst26vf_locking_ops = {
	.lock = sst26vf_unsupported,
	.unlock = sst26vf_unlock,
	.is_locked = sst26vf_unsupported,
};

static int sst26vf_late_init(struct spi_nor *nor)
{
	nor->params->locking_ops = &sst26vf_locking_ops;
	return 0;
}

static const struct spi_nor_part_hooks sst26vf_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = sst26vf_late_init,
};

/* One program of n bytes with the given opcode, then the wait. */
static int sst_program(struct spi_nor *nor, u8 opcode, loff_t to, size_t n, const u8 *buf)
{
	ssize_t done;

	nor->program_op = opcode;
	done = spi_nor_write_data(nor, to, n, buf);
	if (done < 0)
		return (int)done;
	WARN(done != (ssize_t)n, "While writing %zu byte%s written %i bytes\n", n, n == 1 ? "" : "s", (int)done);
	return spi_nor_wait_ready(nor);
}

/*
 * Byte-pair (AAI) programming: an odd start byte alone, then pairs where
 * only the first carries the address, then a last odd byte alone.
 */
static int sst_aai_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	size_t done = 0;
	int ret = spi_nor_lock_exclusive(nor);

	if (ret)
		return ret;
	ret = spi_nor_write_enable(nor);
	if (ret)
		goto out;
	nor->aai_next = false;
	if (len && (to & 1)) {
		ret = sst_program(nor, SPINOR_OP_PP, to, 1, buf);
		if (ret)
			goto out;
		to++;
		done++;
		// The byte program ended with writes disabled; the pairs need them enabled again.
		if (done + 1 < len) {
			ret = spi_nor_write_enable(nor);
			if (ret)
				goto out;
		}
	}
	// done + 1 < len, so that a write of 0 bytes sends no pair.
	while (done + 1 < len) {
		ret = sst_program(nor, SPINOR_OP_AAI_WP, to, 2, buf + done);
		if (ret)
			goto out;
		to += 2;
		done += 2;
		nor->aai_next = true;
	}
	nor->aai_next = false;
	ret = spi_nor_write_disable(nor);
	if (!ret)
		ret = spi_nor_wait_ready(nor);
	if (ret)
		goto out;
	if (done != len) {
		ret = spi_nor_write_enable(nor);
		if (!ret)
			ret = sst_program(nor, SPINOR_OP_PP, to, 1, buf + done);
		if (ret)
			goto out;
		done++;
		ret = spi_nor_write_disable(nor);
	}
out:
	nor->aai_next = false;
	nor->program_op = SPINOR_OP_PP;
	*retlen += done;
	spi_nor_unlock_exclusive(nor);
	return ret;
}

static int sst_late_init(struct spi_nor *nor)
{
	if (nor->part->vendor_flags & 1)
		nor->mtd.write = sst_aai_write;
	return 0;
}

static const struct spi_nor_part_hooks sst_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = sst_late_init,
};

static const struct spi_nor_part sst_nor_parts[] = {
	{.name = "sst25vf040b", .id = {0xbf, 0x25, 0x8d}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf080b", .id = {0xbf, 0x25, 0x8e}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf016b", .id = {0xbf, 0x25, 0x41}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf032b", .id = {0xbf, 0x25, 0x4a}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25vf064c", .id = {0xbf, 0x25, 0x4b}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_4BIT_BP | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf512", .id = {0xbf, 0x25, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 1, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf010", .id = {0xbf, 0x25, 0x02}, .id_len = 3, .sector_size = 65536, .n_sectors = 2, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf020", .id = {0xbf, 0x25, 0x03}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf020a", .id = {0x62, 0x16, 0x12}, .id_len = 3, .sector_size = 65536, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf040b", .id = {0x62, 0x16, 0x13}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf040", .id = {0xbf, 0x25, 0x04}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst25wf080", .id = {0xbf, 0x25, 0x05}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 1, .otp = {}, .hooks = nullptr},
	{.name = "sst26wf016b", .id = {0xbf, 0x26, 0x51}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst26vf016b", .id = {0xbf, 0x26, 0x41}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "sst26vf032b", .id = {0xbf, 0x26, 0x42}, .id_len = 3, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = 0,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &sst26vf_hooks},
	{.name = "sst26vf064b", .id = {0xbf, 0x26, 0x43}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &sst26vf_hooks},
};

extern const struct spi_nor_vendor spi_nor_sst;
const struct spi_nor_vendor spi_nor_sst = {
	.name = "sst",
	.parts = sst_nor_parts,
	.nparts = ARRAY_SIZE(sst_nor_parts),
	.hooks = &sst_hooks,
};
