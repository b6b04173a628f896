// What the raw NAND files share among themselves and with the controller
// drivers beside them, but not with the rest of the system.
#pragma once

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bug.h>

// Parameter pages come in copies one after the other: whether the next copy
// can be read without a command in front of it.
static inline bool nand_param_copies_by_data_read(struct nand_chip *chip)
{
	return !nand_has_exec_op(chip) || chip->controller->supported_op.data_only_read;
}

// Reads copy i (of len bytes each) of a parameter page that a PARAM command
// started: by a plain data read, or by a column change to its start.
static inline int nand_read_param_copy(struct nand_chip *chip, void *buf, unsigned int len, unsigned int i,
				       bool by_data_read)
{
	if (by_data_read)
		return nand_read_data_op(chip, buf, len, true, false);
	return nand_change_read_column_op(chip, len * i, buf, len, true);
}

// What the ONFI and JEDEC pages share at the same offsets: the maker and
// model texts made printable and the model kept (-ENOMEM), and the
// geometry (page, spare, block and LUN counts rounded down to powers of
// two, bits per cell, planes from the log2 byte at plane_byte, the 16-bit
// bus from the feature word's bit 0).
int nand_param_take_model(struct nand_chip *chip, u8 *p);
void nand_param_fill_geometry(struct nand_chip *chip, const u8 *p, u32 plane_byte);

// The largest power of two not above v (0 for 0).
static inline u32 nand_pow2_floor(u32 v) { return v ? 1u << (31 - __builtin_clz(v)) : 0; }

// ---- What the makers' hooks share ----

// Single-level: one bit per cell. An unset count is warned about at every
// test and counts as multi-level.
static inline bool nand_maker_is_slc(struct nand_chip *chip)
{
	WARN(!chip->base.memorg.bits_per_cell, "chip->bits_per_cell is used uninitialized\n");
	return chip->base.memorg.bits_per_cell == 1;
}

// A detect hook states the whole requirement: the decoded pair, the rest 0.
static inline void nand_maker_set_requirement(struct nand_chip *chip, u32 strength, u32 step)
{
	chip->base.ecc.requirements = {};
	chip->base.ecc.requirements.strength = strength;
	chip->base.ecc.requirements.step_size = step;
}

// One command on the selected target (exec_op), or through the legacy sequencer.
int nand_maker_cmd_op(struct nand_chip *chip, u8 command);
// The first page, the second, or the last of a block holds the factory marker.
void nand_maker_slc_marker_pages(struct nand_chip *chip);
// Fills SDR mode `mode` into iface, then chooses the best SDR timings without fixed ones.
int nand_maker_choose_sdr_mode(struct nand_chip *chip, struct nand_interface_config *iface, unsigned int mode);

extern const struct nand_manufacturer_ops amd_nand_manuf_ops;
extern const struct nand_manufacturer_ops esmt_nand_manuf_ops;
extern const struct nand_manufacturer_ops hynix_nand_manuf_ops;
extern const struct nand_manufacturer_ops samsung_nand_manuf_ops;
extern const struct nand_manufacturer_ops sandisk_nand_manuf_ops;
extern const struct nand_manufacturer_ops toshiba_nand_manuf_ops;
extern const struct nand_manufacturer_ops micron_nand_manuf_ops;
extern const struct nand_manufacturer_ops macronix_nand_manuf_ops;
