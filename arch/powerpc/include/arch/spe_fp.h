/*
 * Embedded floating point of the SPE done in software: binary32 and binary64
 * arithmetic in integer code (the kernel is soft-float), and the emulation of
 * the instructions the core hands back to the kernel.
 */
#pragma once

#include <zelvo/types.h>

struct pt_regs;

/* Rounding modes, as SPEFSCR[FRMC] encodes them. */
enum {
	FP_RND_NEAREST = 0,
	FP_RND_ZERO = 1,
	FP_RND_UP = 2,
	FP_RND_DOWN = 3,
};

/* Exceptions an operation raises. */
#define FP_EX_INEXACT 0x01
#define FP_EX_INVALID 0x02
#define FP_EX_DIVZERO 0x04
#define FP_EX_UNDERFLOW 0x08
#define FP_EX_OVERFLOW 0x10

/* Comparison results. */
enum {
	FP_CMP_LT = -1,
	FP_CMP_EQ = 0,
	FP_CMP_GT = 1,
	FP_CMP_UNORDERED = 2,
};

/* The invalid operation's result without NaN operands. */
#define FP32_DEFAULT_NAN 0x7fffffffU
#define FP64_DEFAULT_NAN 0x7fffffffffffffffULL

u32 fp32_add(u32 a, u32 b, int rm, unsigned int *ex);
u32 fp32_sub(u32 a, u32 b, int rm, unsigned int *ex);
u32 fp32_mul(u32 a, u32 b, int rm, unsigned int *ex);
u32 fp32_div(u32 a, u32 b, int rm, unsigned int *ex);
u64 fp64_add(u64 a, u64 b, int rm, unsigned int *ex);
u64 fp64_sub(u64 a, u64 b, int rm, unsigned int *ex);
u64 fp64_mul(u64 a, u64 b, int rm, unsigned int *ex);
u64 fp64_div(u64 a, u64 b, int rm, unsigned int *ex);
/* Quiet comparison: only a signalling NaN raises invalid. */
int fp32_compare(u32 a, u32 b, unsigned int *ex);
int fp64_compare(u64 a, u64 b, unsigned int *ex);
/*
 * Conversion to a 32-bit integer of value * 2^scale (scale 31 or 32 gives the
 * fractions): NaN gives 0, out-of-range values the nearest limit, both invalid.
 */
u32 fp32_to_int(u32 a, int rm, bool is_signed, int scale, unsigned int *ex);
u32 fp64_to_int(u64 a, int rm, bool is_signed, int scale, unsigned int *ex);
/* Double to a 64-bit integer, toward zero. */
u64 fp64_to_int64(u64 a, bool is_signed, unsigned int *ex);
u32 fp64_to_fp32(u64 a, int rm, unsigned int *ex);
u64 fp32_to_fp64(u32 a, unsigned int *ex);
u32 fp32_from_int(s32 v, int rm, unsigned int *ex);

/* SPEFSCR bits the emulation reads and writes. */
#define SPEFSCR_FRMC 0x00000003
#define SPEFSCR_FX 0x00001000
#define SPEFSCR_FG 0x00002000
#define SPEFSCR_FOVFS 0x00020000
#define SPEFSCR_FUNFS 0x00040000
#define SPEFSCR_FDBZS 0x00080000
#define SPEFSCR_FINVS 0x00100000
#define SPEFSCR_FINXS 0x00200000
#define SPEFSCR_FXH 0x10000000
#define SPEFSCR_FGH 0x20000000

/* The task's floating-point exception mode (prctl). */
#define PR_FP_EXC_SW_ENABLE 0x80
#define PR_FP_EXC_DIV 0x010000
#define PR_FP_EXC_OVF 0x020000
#define PR_FP_EXC_UND 0x040000
#define PR_FP_EXC_RES 0x080000
#define PR_FP_EXC_INV 0x100000

/* Cores whose SPE may hand back instructions it need not: they are re-issued. */
extern bool spe_a005_erratum;
bool spe_a005_erratum_pvr(u32 pvr);
int spe_emulation_init(void);

/* 0 done, 1 signal SIGFPE, -14 unreadable, -22 not SPE, -38 not emulated. */
int spe_fp_emulate(struct pt_regs *regs);
int spe_fp_round(struct pt_regs *regs);
