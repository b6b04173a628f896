/*
 * Atmel serial NOR parts. Rows stay in this order: the first row whose
 * ID bytes match is the one detected.
 */
#include <zelvo/mtd/spi-nor.h>

#include <zelvo/errno.h>

#define ATMEL_SR_GLOBAL_BP 0x3c
#define ATMEL_SR_SRWD 0x80

static bool atmel_whole_chip(const struct spi_nor *nor, loff_t ofs, u64 len)
{
	return !ofs && len == nor->params->size;
}

static int atmel_at25fs_unsupported(struct spi_nor *nor, loff_t ofs, u64 len)
{
	(void)nor;
	(void)ofs;
	(void)len;
	return -EOPNOTSUPP;
}

static int atmel_at25fs_unlock(struct spi_nor *nor, loff_t ofs, u64 len)
{
	if (!atmel_whole_chip(nor, ofs, len))
		return -EINVAL;
	return spi_nor_write_sr_and_check(nor, 0);
}

static const struct spi_nor_locking_ops atmel_at25fs_locking_ops = {
	.lock = atmel_at25fs_unsupported,
	.unlock = atmel_at25fs_unlock,
	.is_locked = atmel_at25fs_unsupported,
};

static int atmel_at25fs_late_init(struct spi_nor *nor)
{
	nor->params->locking_ops = &atmel_at25fs_locking_ops;
	return 0;
}

/* Bits 2-5 protect the whole array at once; bit 7 freezes the status register. */
static int atmel_global_protect(struct spi_nor *nor, loff_t ofs, u64 len, bool lock)
{
	u8 sr;
	int ret;

	if (!atmel_whole_chip(nor, ofs, len))
		return -EINVAL;
	ret = spi_nor_read_sr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	sr = nor->bounce_buf[0];
	if (sr & ATMEL_SR_SRWD) {
		ret = spi_nor_write_sr_and_check(nor, sr & (u8)~ATMEL_SR_SRWD);
		if (ret)
			return ret;
	}
	sr &= (u8)~ATMEL_SR_SRWD;
	nor->bounce_buf[0] = lock ? (u8)(sr | ATMEL_SR_GLOBAL_BP | ATMEL_SR_SRWD) : (u8)(sr & ~ATMEL_SR_GLOBAL_BP);
	return spi_nor_write_sr(nor, nor->bounce_buf, 1);
}

static int atmel_global_lock(struct spi_nor *nor, loff_t ofs, u64 len) { return atmel_global_protect(nor, ofs, len, true); }

static int atmel_global_unlock(struct spi_nor *nor, loff_t ofs, u64 len)
{
	return atmel_global_protect(nor, ofs, len, false);
}

static int atmel_global_is_locked(struct spi_nor *nor, loff_t ofs, u64 len)
{
	int ret;

	if ((u64)ofs >= nor->params->size || (u64)ofs + len > nor->params->size)
		return -EINVAL;
	ret = spi_nor_read_sr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	return (nor->bounce_buf[0] & ATMEL_SR_GLOBAL_BP) == ATMEL_SR_GLOBAL_BP;
}

static const struct spi_nor_locking_ops atmel_global_locking_ops = {
	.lock = atmel_global_lock,
	.unlock = atmel_global_unlock,
	.is_locked = atmel_global_is_locked,
};

static int atmel_global_late_init(struct spi_nor *nor)
{
	nor->params->locking_ops = &atmel_global_locking_ops;
	return 0;
}

static const struct spi_nor_part_hooks atmel_at25fs_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = atmel_at25fs_late_init,
};
static const struct spi_nor_part_hooks atmel_global_hooks = {
	.default_init = nullptr, .post_bfpt = nullptr, .post_sfdp = nullptr, .late_init = atmel_global_late_init,
};

static const struct spi_nor_part atmel_nor_parts[] = {
	{.name = "at25fs010", .id = {0x1f, 0x66, 0x01}, .id_len = 3, .sector_size = 32768, .n_sectors = 4, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_at25fs_hooks},
	{.name = "at25fs040", .id = {0x1f, 0x66, 0x04}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_at25fs_hooks},
	{.name = "at25df041a", .id = {0x1f, 0x44, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_global_hooks},
	{.name = "at25df321", .id = {0x1f, 0x47, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_global_hooks},
	{.name = "at25df321a", .id = {0x1f, 0x47, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_global_hooks},
	{.name = "at25df641", .id = {0x1f, 0x48, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 128, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_global_hooks},
	{.name = "at25sl321", .id = {0x1f, 0x42, 0x16}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K | NOSFDP_DUAL_READ | NOSFDP_QUAD_READ,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at26f004", .id = {0x1f, 0x04, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 8, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
	{.name = "at26df081a", .id = {0x1f, 0x45, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_global_hooks},
	{.name = "at26df161a", .id = {0x1f, 0x46, 0x01}, .id_len = 3, .sector_size = 65536, .n_sectors = 32, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_global_hooks},
	{.name = "at26df321", .id = {0x1f, 0x47, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 64, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = INFO_LOCK | INFO_SWP_VOLATILE, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = &atmel_global_hooks},
	{.name = "at45db081d", .id = {0x1f, 0x25, 0x00}, .id_len = 3, .sector_size = 65536, .n_sectors = 16, .page_size = 256,
	 .n_banks = 1, .addr_width = 0, .use_sfdp = false, .flags = 0, .legacy_flags = NOSFDP_SECT_4K,
	 .fixup_flags = 0, .vendor_flags = 0, .otp = {}, .hooks = nullptr},
};

extern const struct spi_nor_vendor spi_nor_atmel;
const struct spi_nor_vendor spi_nor_atmel = {
	.name = "atmel",
	.parts = atmel_nor_parts,
	.nparts = ARRAY_SIZE(atmel_nor_parts),
	.hooks = nullptr,
};
