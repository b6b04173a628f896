/*
 * The integrated flash controller (drivers/memory/fsl_ifc.cpp): its
 * register blocks, version, chip selects and the NAND events its
 * interrupts collect for the NAND machine's driver. Registers are
 * big-endian, or byte-reversed when the tree says "little-endian"; every
 * access goes behind a full barrier.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <arch/barrier.h>
#include <arch/io.h>

struct device;

struct ifc_ctrl {
	struct device *dev;
	u8 *global_regs;
	u8 *runtime_regs;
	u32 err_irq;
	u32 nand_irq;
	/* The NAND driver's shared record; null while no NAND bank is attached. */
	void *nand_ctx;
	u32 version;
	s32 bank_count;
	u32 nand_status;
	wait_queue_head_t nand_wait;
	bool regs_le;
};

/* The controller probed last; null before any. */
extern struct ifc_ctrl *fsl_ifc_ctrl_dev;

#define FSL_IFC_VERSION_1_0_0 0x01000000u
#define FSL_IFC_VERSION_1_1_0 0x01010000u
#define FSL_IFC_VERSION_2_0_0 0x02000000u
#define FSL_IFC_BANK_COUNT 8

/* ---- Global registers ---- */
#define FSL_IFC_REV 0x000
#define FSL_IFC_CSPR(n) (0x010 + 12 * (n))
#define FSL_IFC_CSOR(n) (0x130 + 12 * (n))
#define FSL_IFC_CSOR_EXT(n) (0x134 + 12 * (n))
#define FSL_IFC_CM_EVTER_STAT 0x418
#define FSL_IFC_CM_EVTER_EN 0x424
#define FSL_IFC_CM_EVTER_INTR_EN 0x430
#define FSL_IFC_CM_ERATTR0 0x43c
#define FSL_IFC_CM_ERATTR1 0x440

#define CSPR_V 0x00000001u
#define CSPR_MSEL 0x00000006u
#define CSPR_MSEL_NAND 0x00000002u
#define CSPR_PORT_SIZE_16 0x00000100u
#define CSPR_BA 0xffff0000u
#define CSOR_NAND_ECC_DEC_EN 0x04000000u
#define CSOR_NAND_ECC_MODE_MASK 0x30000000u
#define CSOR_NAND_ECC_MODE_4 0x00000000u
#define CSOR_NAND_PGS_MASK 0x00180000u
#define CSOR_NAND_PGS_512 0x00000000u
#define CSOR_NAND_PGS_2K 0x00080000u
#define CSOR_NAND_PGS_4K 0x00100000u
#define CSOR_NAND_PGS_8K 0x00180000u
#define IFC_CM_EVTER_CSER 0x80000000u

/* ---- Run-time (NAND) registers ---- */
#define IFC_NAND_NCFGR 0x000
#define IFC_NAND_FCR0 0x014
#define IFC_NAND_ROW0 0x03c
#define IFC_NAND_COL0 0x044
#define IFC_NAND_ROW3 0x06c
#define IFC_NAND_FBCR 0x108
#define IFC_NAND_FIR0 0x110
#define IFC_NAND_FIR1 0x114
#define IFC_NAND_CSEL 0x15c
#define IFC_NAND_SEQ_STRT 0x164
#define IFC_NAND_EVTER_STAT 0x16c
#define IFC_NAND_EVTER_EN 0x180
#define IFC_NAND_EVTER_INTR_EN 0x18c
#define IFC_NAND_FSR 0x1e0
#define IFC_NAND_ECCSTAT(k) (0x1e8 + 4 * (k))

#define IFC_NAND_NCFGR_SRAM_INIT_EN 0x20000000u
#define IFC_NAND_SEQ_STRT_FIR_STRT 0x80000000u
#define IFC_NAND_COL_MS 0x80000000u
#define IFC_NAND_EVTER_STAT_OPC 0x80000000u
#define IFC_NAND_EVTER_STAT_FTOER 0x08000000u
#define IFC_NAND_EVTER_STAT_WPER 0x04000000u
#define IFC_NAND_EVTER_STAT_ECCER 0x02000000u
#define IFC_NAND_EVTER_EN_OPC_EN 0x80000000u
#define IFC_NAND_EVTER_EN_FTOER_EN 0x08000000u
#define IFC_NAND_EVTER_EN_WPER_EN 0x04000000u
#define IFC_NAND_EVTER_INTR_OPCIR_EN 0x80000000u
#define IFC_NAND_EVTER_INTR_FTOERIR_EN 0x08000000u
#define IFC_NAND_EVTER_INTR_WPERIR_EN 0x04000000u

/* Instruction steps (6 bits each, five to a register from bit 31 down). */
enum : u32 {
	IFC_FIR_OP_NOP = 0x00,
	IFC_FIR_OP_CA0 = 0x01,
	IFC_FIR_OP_RA0 = 0x05,
	IFC_FIR_OP_CMD1 = 0x0a,
	IFC_FIR_OP_CMD2 = 0x0b,
	IFC_FIR_OP_CW0 = 0x11,
	IFC_FIR_OP_CW1 = 0x12,
	IFC_FIR_OP_CW3 = 0x14,
	IFC_FIR_OP_WBCD = 0x19,
	IFC_FIR_OP_RBCD = 0x1a,
	IFC_FIR_OP_RDSTAT = 0x1c,
	IFC_FIR_OP_UA = 0x20,
	IFC_FIR_OP_RB = 0x21,
};
#define IFC_NAND_FIR_OP(step, op) ((u32)(op) << (26 - 6 * ((step) % 5)))

static inline u32 ifc_in32(const struct ifc_ctrl *ctrl, const void *addr)
{
	mb();
	return ctrl->regs_le ? in_le32((const volatile u32 *)addr) : in_be32((const volatile u32 *)addr);
}

static inline void ifc_out32(const struct ifc_ctrl *ctrl, u32 v, void *addr)
{
	mb();
	if (ctrl->regs_le)
		out_le32((volatile u32 *)addr, v);
	else
		out_be32((volatile u32 *)addr, v);
}

static inline u16 ifc_in16(const struct ifc_ctrl *ctrl, const void *addr)
{
	mb();
	return ctrl->regs_le ? in_le16((const volatile u16 *)addr) : in_be16((const volatile u16 *)addr);
}

static inline void ifc_out16(const struct ifc_ctrl *ctrl, u16 v, void *addr)
{
	mb();
	if (ctrl->regs_le)
		out_le16((volatile u16 *)addr, v);
	else
		out_be16((volatile u16 *)addr, v);
}

static inline u32 ifc_global_in(const struct ifc_ctrl *ctrl, u32 offset)
{
	return ifc_in32(ctrl, ctrl->global_regs + offset);
}
static inline void ifc_global_out(const struct ifc_ctrl *ctrl, u32 offset, u32 v)
{
	ifc_out32(ctrl, v, ctrl->global_regs + offset);
}
static inline u32 ifc_nand_in(const struct ifc_ctrl *ctrl, u32 offset)
{
	return ifc_in32(ctrl, ctrl->runtime_regs + offset);
}
static inline void ifc_nand_out(const struct ifc_ctrl *ctrl, u32 offset, u32 v)
{
	ifc_out32(ctrl, v, ctrl->runtime_regs + offset);
}

/* The bank-base field of a chip-select property register: the address's upper half. */
static inline u32 convert_ifc_address(u32 addr) { return addr & CSPR_BA; }
/* The chip select decoding a physical base address; -ENODEV, -ENOENT. */
int fsl_ifc_find(u32 addr_base);
/* Reads and clears the NAND events, latches them and wakes the waiter: the status read. */
u32 ifc_nand_event_check(struct ifc_ctrl *ctrl);
