/* QUICC Engine UCCs in fast mode, as a protocol driver sets them up. */
#pragma once

#include <soc/fsl/qe/qe.h>

/* The UCC fast register block, big-endian, from the UCC's base. */
struct ucc_fast_regs {
	__be32 gumr;
	__be32 upsmr;
	__be16 utodr;
	/* The reserved gaps put the registers at their fixed offsets: this one moves udsr from 0xa to
	   0xc. Removing or resizing one shifts everything below it. */
	u8 res0[2];
	__be16 udsr;
	u8 res1[2];
	__be32 ucce;
	__be32 uccm;
	u8 uccs;
	u8 res2[7];
	__be32 urfb;
	__be16 urfs;
	u8 res3[2];
	__be16 urfet;
	__be16 urfset;
	__be32 utfb;
	__be16 utfs;
	u8 res4[2];
	__be16 utfet;
	u8 res5[2];
	__be16 utftt;
	u8 res6[2];
	__be16 utpt;
	u8 res7[2];
	__be32 urtry;
	/* urtry ends at 0x44; 0x4c more bytes bring guemr to 0x90. */
	u8 res8[0x4c];
	u8 guemr;
};
/* What is mapped: up to and including GUEMR. */
#define UCC_FAST_REGS_SIZE 145
/* sizeof the structure is 148, because its words round the size up to a multiple of four. The
   mapped length therefore comes from guemr's own end, 0x90 + 1 = 145. */
static_assert(__builtin_offsetof(struct ucc_fast_regs, guemr) + 1 == UCC_FAST_REGS_SIZE);
static_assert(__builtin_offsetof(struct ucc_fast_regs, uccs) == 0x18);
static_assert(__builtin_offsetof(struct ucc_fast_regs, utfb) == 0x2c);
static_assert(__builtin_offsetof(struct ucc_fast_regs, utpt) == 0x3c);
static_assert(__builtin_offsetof(struct ucc_fast_regs, urtry) == 0x40);
static_assert(__builtin_offsetof(struct ucc_fast_regs, guemr) == 0x90);

#define UCC_FAST_GUMR_TCI 0x20000000
#define UCC_FAST_GUMR_CDP 0x04000000
#define UCC_FAST_GUMR_CTSP 0x02000000
#define UCC_FAST_GUMR_CDS 0x01000000
#define UCC_FAST_GUMR_CTSS 0x00800000
#define UCC_FAST_GUMR_TXSY 0x00020000
#define UCC_FAST_GUMR_RSYN 0x00010000
#define UCC_FAST_GUMR_RTSM 0x00002000
#define UCC_FAST_GUMR_REVD 0x00000400
#define UCC_FAST_GUMR_ENR 0x00000020
#define UCC_FAST_GUMR_ENT 0x00000010

#define UCC_FAST_TOD 0x8000
#define UCC_FAST_URFS_MIN 0x88
#define UCC_FAST_RX_FIFO_EXTRA 8
#define UCC_FAST_FIFO_ALIGN 8
#define UCC_FAST_RX_BUF_ALIGN 4

struct ucc_fast_info {
	int ucc_num;
	int tdm_num;
	enum qe_clock rx_clock;
	enum qe_clock tx_clock;
	enum qe_clock rx_sync;
	enum qe_clock tx_sync;
	/* A bus address, unlike the regs pointer in ucc_fast_private, through which the registers are
	   accessed. */
	resource_size_t regs;
	int irq;
	u32 uccm_mask;
	int brkpt_support;
	int grant_support;
	int tsa;
	int cdp;
	int cds;
	int ctsp;
	int ctss;
	int tci;
	int txsy;
	int rtsm;
	int revd;
	int rsyn;
	u16 max_rx_buf_length;
	u16 urfs;
	u16 urfet;
	u16 urfset;
	u16 utfs;
	u16 utfet;
	u16 utftt;
	u16 ufpt;
	/* Values ORed into GUMR as they are. */
	int mode;
	/* Each of these must already be shifted to its GUMR position; zero adds no bits. */
	int ttx_trx;
	int tcrc;
	int tenc;
	int renc;
	int synl;
};

struct ucc_fast_private {
	struct ucc_fast_info *info;
	struct ucc_fast_regs *regs;
	/* These point at big-endian registers, so values need converting on a little-endian build. */
	__be32 *ucce;
	__be32 *uccm;
	int enabled_tx;
	int enabled_rx;
	int stopped_tx;
	int stopped_rx;
	/* Multi-user RAM offsets, signed because the allocator reports errors as negative numbers.
	   Zero is a valid offset, so it cannot by itself mean that no FIFO is held. */
	s32 tx_fifo_offset;
	s32 rx_fifo_offset;
	u32 tx_frames;
	u32 rx_frames;
	u32 tx_discarded;
	u32 rx_discarded;
	u16 max_rx_buf_length;
};

int ucc_fast_init(struct ucc_fast_info *info, struct ucc_fast_private **ret_handle);
void ucc_fast_free(struct ucc_fast_private *uccf);
/* The mode is a bit set, so receive and transmit can be started separately or together;
   ucc_fast_disable() takes the same values. */
void ucc_fast_enable(struct ucc_fast_private *uccf, enum comm_dir mode);
void ucc_fast_disable(struct ucc_fast_private *uccf, enum comm_dir mode);
void ucc_fast_transmit_on_demand(struct ucc_fast_private *uccf);
u32 ucc_fast_get_qe_cr_subblock(int uccf_num);
void ucc_fast_dump_regs(struct ucc_fast_private *uccf);
