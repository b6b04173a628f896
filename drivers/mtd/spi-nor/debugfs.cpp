/*
 * debugfs: "spi-nor/<device>/params" and ".../capabilities", a readable
 * dump of what set-up chose for a chip and of what the chip can do.
 */
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string_helpers.h>
#include <zelvo/device.h>
#include <zelvo/fs.h>

static const char *const spi_nor_flag_names[] = {
	"HAS_SR_TB",	"NO_OP_CHIP_ERASE", "BROKEN_RESET",	   "4B_OPCODES", "HAS_4BAIT",  "HAS_LOCK",
	"HAS_16BIT_SR", "NO_READ_CR",	    "HAS_SR_TB_BIT6",	   "HAS_4BIT_BP", "HAS_SR_BP3_BIT6",
	"IO_MODE_EN_VOLATILE", "SOFT_RESET", "SWP_IS_VOLATILE", "RWW",	     "ECC",	   "NO_WP",
};

static const struct {
	u32 proto;
	const char *name;
} spi_nor_protocol_names[] = {
	{SNOR_PROTO_1_1_1, "1S-1S-1S"},	    {SNOR_PROTO_1_1_2, "1S-1S-2S"},	{SNOR_PROTO_1_1_4, "1S-1S-4S"},
	{SNOR_PROTO_1_1_8, "1S-1S-8S"},	    {SNOR_PROTO_1_2_2, "1S-2S-2S"},	{SNOR_PROTO_1_4_4, "1S-4S-4S"},
	{SNOR_PROTO_1_8_8, "1S-8S-8S"},	    {SNOR_PROTO_2_2_2, "2S-2S-2S"},	{SNOR_PROTO_4_4_4, "4S-4S-4S"},
	{SNOR_PROTO_8_8_8, "8S-8S-8S"},	    {SNOR_PROTO_1_1_1_DTR, "1D-1D-1D"}, {SNOR_PROTO_1_2_2_DTR, "1D-2D-2D"},
	{SNOR_PROTO_1_4_4_DTR, "1D-4D-4D"}, {SNOR_PROTO_1_8_8_DTR, "1D-8D-8D"}, {SNOR_PROTO_8_8_8_DTR, "8D-8D-8D"},
};

const char *spi_nor_protocol_name(u32 proto)
{
	for (const auto &p : spi_nor_protocol_names)
		if (p.proto == proto)
			return p.name;
	return "<unknown>";
}

static void spi_nor_print_flags(struct seq_file *s, u32 flags)
{
	bool first = true;

	for (unsigned int i = 0; i < 32; i++) {
		if (!(flags & (1u << i)))
			continue;
		if (!first)
			seq_puts(s, " | ");
		first = false;
		if (i < ARRAY_SIZE(spi_nor_flag_names))
			seq_puts(s, spi_nor_flag_names[i]);
		else
			seq_printf(s, "1<<%u", i);
	}
	seq_puts(s, "\n");
}

static void spi_nor_size(u64 size, char buf[16]) { string_get_size(size, 1, SIZE_UNITS_BINARY, buf, 16); }

static int spi_nor_params_show(struct seq_file *s, void *data)
{
	struct spi_nor *nor = (struct spi_nor *)s->private_;
	struct spi_nor_params *params = nor->params;
	struct spi_nor_erase_map *map = &params->erase_map;
	static const char *const ext[] = {"none", "repeat", "invert"};
	char buf[16];

	(void)data;
	seq_printf(s, "name\t\t%s\n", nor->part->name);
	seq_printf(s, "id\t\t%*ph\n", SPI_NOR_MAX_ID_LEN, nor->id);
	spi_nor_size(params->size, buf);
	seq_printf(s, "size\t\t%s\n", buf);
	seq_printf(s, "write size\t%u\n", params->writesize);
	seq_printf(s, "page size\t%u\n", params->page_size);
	seq_printf(s, "address nbytes\t%u\n", nor->addr_width);
	seq_puts(s, "flags\t\t");
	spi_nor_print_flags(s, nor->flags);

	seq_puts(s, "\nopcodes\n");
	seq_printf(s, " read\t\t0x%02x\n", nor->read_op);
	seq_printf(s, "  dummy cycles\t%u\n", nor->read_dummy);
	seq_printf(s, " erase\t\t0x%02x\n", nor->erase_op);
	seq_printf(s, " program\t0x%02x\n", nor->program_op);
	seq_printf(s, " 8D extension\t%s\n", nor->cmd_ext < ARRAY_SIZE(ext) ? ext[nor->cmd_ext] : "<unknown>");

	seq_puts(s, "\nprotocols\n");
	seq_printf(s, " read\t\t%s\n", spi_nor_protocol_name(nor->read_protocol));
	seq_printf(s, " write\t\t%s\n", spi_nor_protocol_name(nor->write_protocol));
	seq_printf(s, " register\t%s\n", spi_nor_protocol_name(nor->reg_protocol));

	seq_puts(s, "\nerase commands\n");
	for (unsigned int i = 0; i < SNOR_ERASE_TYPE_MAX; i++) {
		const struct spi_nor_erase_type *et = &map->erase_type[i];

		if (!et->size)
			continue;
		spi_nor_size(et->size, buf);
		seq_printf(s, " %02x (%s) [%d]\n", et->opcode, buf, (int)i);
	}
	if (!(nor->flags & SNOR_F_NO_OP_CHIP_ERASE)) {
		spi_nor_size(params->size, buf);
		seq_printf(s, " %02x (%s)\n", SPINOR_OP_CHIP_ERASE, buf);
	}

	seq_puts(s, "\nsector map\n");
	seq_puts(s, " region (in hex)   | erase mask | flags\n");
	seq_puts(s, " ------------------+------------+----------\n");
	for (const struct spi_nor_erase_region *r = map->regions; r; r++) {
		u64 start = r->offset & ~SNOR_ERASE_FLAGS_MASK;
		u64 end = start + r->size - 1;
		u64 f = r->offset;

		seq_printf(s, " %08llx-%08llx |     [%c%c%c%c] | %s\n", (unsigned long long)start, (unsigned long long)end,
			   (f & 1) ? '0' : ' ', (f & 2) ? '1' : ' ', (f & 4) ? '2' : ' ', (f & 8) ? '3' : ' ',
			   (f & SNOR_OVERLAID_REGION) ? "overlaid" : "");
		if (f & SNOR_LAST_REGION)
			break;
	}
	return 0;
}

static int spi_nor_capabilities_show(struct seq_file *s, void *data)
{
	struct spi_nor *nor = (struct spi_nor *)s->private_;
	struct spi_nor_params *params = nor->params;
	u32 hwcaps = params->hwcaps;

	(void)data;
	seq_puts(s, "Supported read modes by the flash\n");
	for (unsigned int i = 0; i < 16; i++) {
		const struct spi_nor_read_setting *r = &params->reads[i];

		if (!(hwcaps & (1u << i)))
			continue;
		seq_printf(s, " %s%s\n", spi_nor_protocol_name(r->proto), i == 1 ? " (fast read)" : "");
		seq_printf(s, "  opcode\t0x%02x\n", r->opcode);
		seq_printf(s, "  mode cycles\t%u\n", r->mode_clocks);
		seq_printf(s, "  dummy cycles\t%u\n", r->wait_states);
		hwcaps &= ~(1u << i);
	}
	seq_puts(s, "\nSupported page program modes by the flash\n");
	for (unsigned int i = 16; i < 24; i++) {
		const struct spi_nor_pp_setting *p = &params->page_programs[i - 16];

		if (!(hwcaps & (1u << i)))
			continue;
		seq_printf(s, " %s\n", spi_nor_protocol_name(p->proto));
		seq_printf(s, "  opcode\t0x%02x\n", p->opcode);
		hwcaps &= ~(1u << i);
	}
	if (hwcaps)
		seq_printf(s, "\nunknown hwcaps 0x%x\n", hwcaps);
	return 0;
}

#define SPI_NOR_SHOW_FOPS(fops, show)                                                                                  \
	static int fops##_open(struct inode *inode, struct file *file)                                                 \
	{                                                                                                              \
		return single_open(file, show, inode->i_fs_private);                                                   \
	}                                                                                                              \
	static const struct file_operations fops = {                                                                   \
		.llseek = seq_lseek, .read = seq_read, .open = fops##_open, .release = single_release}
SPI_NOR_SHOW_FOPS(spi_nor_params_fops, spi_nor_params_show);
SPI_NOR_SHOW_FOPS(spi_nor_capabilities_fops, spi_nor_capabilities_show);

// Created by the first chip and kept for every later one.
static struct dentry *spi_nor_debugfs_root;

static void spi_nor_debugfs_unregister(void *data)
{
	struct spi_nor *nor = (struct spi_nor *)data;

	debugfs_remove(nor->debugfs_dir);
	nor->debugfs_dir = nullptr;
}

void spi_nor_debugfs_register(struct spi_nor *nor)
{
	struct dentry *d;

	if (!spi_nor_debugfs_root)
		spi_nor_debugfs_root = debugfs_create_dir("spi-nor", nullptr);
	if (devm_add_action(nor->dev, spi_nor_debugfs_unregister, nor))
		return;
	d = debugfs_create_dir(dev_name(nor->dev), spi_nor_debugfs_root);
	nor->debugfs_dir = d;
	debugfs_create_file("params", 0444, d, nor, &spi_nor_params_fops);
	debugfs_create_file("capabilities", 0444, d, nor, &spi_nor_capabilities_fops);
}
