/*
 * The enhanced local bus controller: chip-select banks with their base and
 * option registers, the user-programmable machines that drive some of
 * them, and transfer-error reporting (sysdev/fsl_lbc.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/wait.h>

struct device;

#define BR_V 0x00000001
#define BR_PS 0x00001800
#define BR_PS_8 0x00000800
#define BR_PS_16 0x00001000
#define BR_PS_32 0x00001800
#define BR_MSEL 0x000000e0
#define BR_MS_UPMA 0x00000080
#define BR_MS_UPMB 0x000000a0
#define BR_MS_UPMC 0x000000c0
#define BR_BA 0xffff8000
#define OR_AM 0xffff8000

#define LTESR_BM 0x80000000
#define LTESR_FCT 0x40000000
#define LTESR_PAR 0x20000000
#define LTESR_WP 0x04000000
#define LTESR_ATMW 0x00800000
#define LTESR_ATMR 0x00400000
#define LTESR_CS 0x00080000
#define LTESR_UPM 0x00000002
#define LTESR_CC 0x00000001
/* Every event the controller reports. */
#define LTESR_MASK 0xe4c80003

/* The register block, big-endian words. */
struct fsl_lbc_bank {
	u32 br;
	u32 orr;
};

struct fsl_lbc_regs {
	struct fsl_lbc_bank bank[12];
	u32 res0[2];   /* 0x60 */
	u32 mar;       /* 0x68 */
	u32 res1;
	u32 mamr;      /* 0x70 */
	u32 mbmr;      /* 0x74 */
	u32 mcmr;      /* 0x78 */
	u32 res2[13];
	u32 ltesr;     /* 0xb0 */
	u32 ltedr;     /* 0xb4 */
	u32 lteir;     /* 0xb8 */
	u32 lteatr;    /* 0xbc */
	u32 ltear;     /* 0xc0 */
	u32 lteccr;    /* 0xc4 */
	u32 res3[2];
	u32 lbcr;      /* 0xd0 */
};
static_assert(offsetof(struct fsl_lbc_regs, mar) == 0x68);
static_assert(offsetof(struct fsl_lbc_regs, mamr) == 0x70);
static_assert(offsetof(struct fsl_lbc_regs, ltesr) == 0xb0);
static_assert(offsetof(struct fsl_lbc_regs, lteccr) == 0xc4);
static_assert(offsetof(struct fsl_lbc_regs, lbcr) == 0xd0);

#define LBCR_BMT 0x0000ff00
#define LBCR_BMTPS 0x0000000f

struct fsl_lbc_ctrl {
	struct device *dev;
	struct fsl_lbc_regs *regs;
	int irq[2];
	struct wait_queue_head irq_wait;
	u32 irq_status;
};

struct fsl_upm {
	volatile u32 *mxmr;
	int width;
};

extern struct fsl_lbc_ctrl *fsl_lbc_ctrl_dev;

static inline u32 fsl_lbc_addr(phys_addr_t addr_base) { return (u32)addr_base & 0xffff8000; }
int fsl_lbc_find(phys_addr_t addr_base);
int fsl_upm_find(phys_addr_t addr_base, struct fsl_upm *upm);
int fsl_upm_run_pattern(struct fsl_upm *upm, void *io_base, u32 mar);

struct platform_device;
int fsl_lbc_ctrl_probe(struct platform_device *pdev);
int fsl_lbc_ctrl_irq(int irqno, void *data); /* an irqreturn_t */
