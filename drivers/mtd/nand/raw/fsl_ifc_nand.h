// The IFC NAND driver's records: one shared by every NAND bank of a
// controller, one per chip.
#pragma once

#include <zelvo/mtd/rawnand.h>
#include <zelvo/fsl_ifc.h>

struct device;
struct fsl_ifc_mtd;

struct fsl_ifc_nand_ctrl {
	struct nand_controller controller;
	struct fsl_ifc_mtd *chips[FSL_IFC_BANK_COUNT];
	/* The SRAM buffer of the current page, in its bank's window. */
	u8 *addr;
	u32 page;
	/* Valid bytes in the buffer for the current command. */
	u32 read_bytes;
	/* Column of the current program. */
	u32 column;
	/* Where the buffer accessors stand. */
	u32 index;
	u32 oob;
	u32 eccread;
	s32 counter;
	u32 max_bitflips;
};

struct fsl_ifc_mtd {
	struct nand_chip chip;
	struct ifc_ctrl *ctrl;
	struct device *dev;
	s32 bank;
	u32 bufnum_mask;
	u8 *vbase;
	/* The chip's own table descriptors: they keep what was found on this chip. */
	struct nand_bbt_descr bbt_main;
	struct nand_bbt_descr bbt_mirror;
};

u8 fsl_ifc_read_byte(struct nand_chip *chip);
u8 fsl_ifc_read_byte16(struct nand_chip *chip);
void fsl_ifc_read_buf(struct nand_chip *chip, u8 *buf, int len);
void fsl_ifc_write_buf(struct nand_chip *chip, const u8 *buf, int len);
void fsl_ifc_cmdfunc(struct nand_chip *chip, unsigned int command, int column, int page_addr);
int fsl_ifc_nand_probe(struct platform_device *pdev);
int fsl_ifc_nand_init(void);
