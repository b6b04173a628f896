/*
 * Special-purpose register numbers and machine-state bits of the e500 core.
 * Both architecture layers take them from here: the image's <arch/reg.h>
 * adds the instructions that reach the registers, the host's a simulated
 * register file. Safe to include from assembly.
 */
#pragma once

#define SPRN_DEC 22
#define SPRN_SRR0 26
#define SPRN_SRR1 27
#define SPRN_PID 48
#define SPRN_DEAR 61
#define SPRN_ESR 62
#define SPRN_SPRG0 272
#define SPRN_SPRG1 273
#define SPRN_SPRG2 274
#define SPRN_SPRG3 275
#define SPRN_SPRG9 605
#define SPRN_CSRR0 58
#define SPRN_CSRR1 59
#define SPRN_MCSRR0 570
#define SPRN_MCSRR1 571
#define SPRN_MCSR 572
#define SPRN_DSRR0 574
#define SPRN_DSRR1 575
#define SPRN_TBRL 268
#define SPRN_TBRU 269
#define SPRN_TSR 336
#define SPRN_TCR 340
#define SPRN_DBCR2 310
#define SPRN_DBCR1 309
#define SPRN_IAC1 312
#define SPRN_IAC2 313
#define SPRN_IAC3 314
#define SPRN_IAC4 315
#define SPRN_DAC1 316
#define SPRN_DAC2 317
#define SPRN_SPEFSCR 512
#define SPRN_PVR 287
#define SPRN_DBSR 304
#define SPRN_DBCR0 308
#define SPRN_IVPR 63
#define SPRN_IVOR0 400
#define SPRN_SVR 1023
#define SPRN_MAS0 624
#define SPRN_MAS1 625
#define SPRN_MAS2 626
#define SPRN_MAS3 627
#define SPRN_MAS4 628
#define SPRN_MAS6 630
#define SPRN_PID1 633
#define SPRN_PID2 634
#define SPRN_TLB1PS 345
#define SPRN_TLB1CFG 689
#define SPRN_EPR 702
#define SPRN_MAS7 944
#define SPRN_HID0 1008
#define SPRN_HID1 1009
#define SPRN_L1CSR0 1010
#define SPRN_L1CSR1 1011
#define SPRN_MMUCSR0 1012
#define SPRN_BUCSR 1013
#define SPRN_MMUCFG 1015
#define SPRN_L1CFG0 515
#define SPRN_L2CSR0 1017
#define SPRN_PWRMGTCR0 1019

/* Performance-monitor registers (a space of their own, mfpmr/mtpmr). */
#define PMRN_PMGC0 400
#define PMGC0_PMIE 0x40000000 /* performance-monitor interrupt enable */

#define MSR_WE 0x00040000 /* wait enable, never kept in a saved machine state */
#define MSR_DE 0x00000200
#define MSR_LE 0x00000001
#define MSR_SPE 0x02000000 /* the signal-processing engine is usable */
#define MSR_EE 0x00008000
#define MSR_PR 0x00004000 /* the processor runs in user mode */
#define MSR_CE 0x00020000
#define MSR_ME 0x00001000
#define MSR_IS 0x00000020
#define MSR_DS 0x00000010
#define MSR_RI 0x00000002
#define MSR_KERNEL (MSR_CE | MSR_ME | MSR_RI)

/* Timer status (write 1 to clear) and control. */
#define TSR_ENW 0x80000000
#define TSR_WIS 0x40000000
#define TSR_DIS 0x08000000
#define TSR_FIS 0x04000000
#define TCR_WP_MASK 0xc0000000
#define TCR_DIE 0x04000000

/* DBCR0: internal debug mode. */
#define DBCR0_IDM 0x40000000

/* ESR: the access was a store. */
#define ESR_ST 0x00800000
