/*
 * The QUICC Engine of the P1010/P1020-class SoCs: the engine core (commands,
 * serial numbers, baud-rate generators, microcode upload), its multi-user
 * RAM, the parallel I/O ports and the clock multiplexer of its unified
 * communication controllers (drivers/soc/fsl/qe/).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/ioport.h>

struct device;
struct device_node;

/* Clock sources of the BRGs, UCCs and TDMs. */
enum qe_clock {
	/* BRG enumerators equal their generator's number, 1 to 16, so one can go straight into
	   QE_BRGC(); the external clocks follow as 17 to 40. */
	QE_CLK_NONE = 0,
	QE_BRG1, QE_BRG2, QE_BRG3, QE_BRG4, QE_BRG5, QE_BRG6, QE_BRG7, QE_BRG8,
	QE_BRG9, QE_BRG10, QE_BRG11, QE_BRG12, QE_BRG13, QE_BRG14, QE_BRG15, QE_BRG16,
	QE_CLK1, QE_CLK2, QE_CLK3, QE_CLK4, QE_CLK5, QE_CLK6, QE_CLK7, QE_CLK8,
	QE_CLK9, QE_CLK10, QE_CLK11, QE_CLK12, QE_CLK13, QE_CLK14, QE_CLK15, QE_CLK16,
	QE_CLK17, QE_CLK18, QE_CLK19, QE_CLK20, QE_CLK21, QE_CLK22, QE_CLK23, QE_CLK24,
	QE_RSYNC_PIN,
	QE_TSYNC_PIN,
	QE_CLK_DUMMY,
};
/* Sixteen generators and 24 clocks end at 40, then two sync pins bring the dummy to 43. An
   enumerator inserted in the middle shifts all later values and trips this check. */
static_assert(QE_CLK24 == 40 && QE_CLK_DUMMY == 43);

/* Engine register offsets from qe_immr. */
#define QE_IRAM_IADD 0x000
#define QE_IRAM_IDATA 0x004
#define QE_IRAM_IREADY 0x00c
#define QE_CECR 0x100
#define QE_CECDR 0x108
#define QE_CERCR 0x138
#define QE_CMXGCR 0x400
#define QE_CMXSI1CR_L 0x404
#define QE_CMXSI1CR_H 0x408
#define QE_CMXSI1SYR 0x40c
/* Here m counts registers from zero, four bytes apart: m = 2 gives 0x418. */
#define QE_CMXUCR(m) (0x410 + 4 * (m))
/* Generators count from one, hence the subtraction: QE_BRGC(1) is 0x640 and QE_BRGC(16) is 0x67c.
   Passing QE_CLK_NONE would address the word below the first register. */
#define QE_BRGC(n) (0x640 + 4 * ((n) - 1))
#define QE_SDMR 0x4004
#define QE_SDEBCR 0x4044
/* Both indexes start at zero: i steps 0x100 bytes and j one word, so (1, 2) gives 0x4208. Sixteen
   traps end at 0x4140 within a block, clear of the QE_RISC_ECCR word at 0x41f0. */
#define QE_RISC_TRAP(i, j) (0x4100 + 0x100 * (i) + 4 * (j))
#define QE_RISC_ECCR(i) (0x41f0 + 0x100 * (i))
#define QE_IMMAP_SIZE 0x100000

#define QE_IRAM_IADD_AUTOINC 0x80000000
#define QE_IRAM_IADD_BASE 0x00080000
#define QE_IRAM_READY 0x80000000
#define QE_CR_BUSY 0x00010000
#define QE_CERCR_SHARED_IRAM 0x0800
#define QE_SDMR_GLOBAL 0x80000000
#define QE_SDMR_CEN_SHIFT 13
/* Keeps the low 25 bits, so address bits from 0x02000000 upwards are lost when a base is masked
   with this. */
#define QE_SDEBCR_BASE_MASK 0x01ffffff
#define QE_BRGC_ENABLE 0x00010000
/* The largest divisor, 0xfff, shifted by one fills bits 1 to 12 (0x1ffe), leaving bit 0 to DIV16
   and bit 16 to the enable flag. A larger divisor must be cut down or rejected before the shift,
   or it spills upwards. */
#define QE_BRGC_DIVISOR_SHIFT 1
#define QE_BRGC_DIVISOR_MAX 0xfff
#define QE_BRGC_DIV16 1

/* Commands and sub-blocks. */
#define QE_RESET 0x80000000
#define QE_ASSIGN_PAGE 0x00000012
#define QE_ASSIGN_RISC 0x00000010
#define QE_CR_SUBBLOCK_USB 0x03200000
#define QE_CR_SUBBLOCK_UCCFAST1 0x02000000
#define QE_CR_SUBBLOCK_INVALID 0x00000000
#define QE_CR_MCN_NORMAL_SHIFT 6
#define QE_CR_MCN_USB_SHIFT 4
#define QE_CR_MCN_RISC_ASSIGN_SHIFT 8
/* An 8-bit serial number shifted by 17 takes bits 17 to 24, just above QE_CR_BUSY at bit 16. */
#define QE_CR_SNUM_SHIFT 17

#define QE_NUM_OF_SNUM 256
#define QE_NUM_OF_BRGS 16

extern void *qe_immr;

int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input);
void qe_reset(void);
int qe_boot_init(void);
int qe_get_snum(void);
void qe_put_snum(u8 snum);
unsigned int qe_get_num_of_snums(void);
unsigned int qe_get_num_of_risc(void);
unsigned int qe_get_brg_clk(void);
int qe_setbrg(enum qe_clock brg, unsigned int rate, unsigned int multiplier);
enum qe_clock qe_clock_source(const char *source);

/* QEF microcode images, as stored: every multi-byte field big-endian. */
struct qe_microcode_desc {
	u8 id[32];
	__be32 traps[16];
	__be32 eccr;
	__be32 iram_offset;
	__be32 count;
	__be32 code_offset;
	u8 major;
	u8 minor;
	u8 revision;
	u8 padding;
	u8 reserved[4];
};
/* 32 id bytes, 64 of traps, four words and eight single bytes make 120 with no hidden padding. */
static_assert(sizeof(struct qe_microcode_desc) == 120);

struct qe_firmware_header {
	__be32 length;
	u8 magic[3];
	u8 version;
	u8 id[62];
	u8 split;
	u8 count;
	__be16 soc_model;
	u8 soc_major;
	u8 soc_minor;
	u8 padding[4];
	/* Held as bytes because a 64-bit member would raise the header's alignment to 8 and its size
	   from 124 to 128, moving the descriptors. */
	u8 extended_modes[8];
	__be32 vtraps[8];
	u8 reserved[4];
};
static_assert(sizeof(struct qe_firmware_header) == 124);
static_assert(__builtin_offsetof(struct qe_firmware_header, extended_modes) == 80);

/* The image: the header, then count descriptors, code and the CRC. */
struct qe_firmware_image {
	struct qe_firmware_header header;
	/* Adds nothing to sizeof the image. Descriptor i starts at 124 + 120 * i, and header.count
	   bounds i; with two descriptors the table ends at byte 364. */
	struct qe_microcode_desc microcode[];
};

struct qe_firmware_summary {
	/* Two bytes longer than the header's id, which leaves room for a terminator after a full
	   62-byte name. */
	char id[64];
	u32 vtraps[8];
	u64 extended_modes;
};

int qe_upload_firmware(const struct qe_firmware_image *firmware);
struct qe_firmware_summary *qe_get_firmware_info(void);

/* Multi-user RAM: offsets from its start, negative errors. */
int cpm_muram_init(void);
s32 cpm_muram_alloc(unsigned long size, unsigned long align);
s32 cpm_muram_alloc_fixed(unsigned long offset, unsigned long size);
void cpm_muram_free(s32 offset);
void cpm_muram_free_addr(const void *addr);
void *cpm_muram_addr(unsigned long offset);
unsigned long cpm_muram_offset(const void *addr);
dma_addr_t cpm_muram_dma(void *addr);
/* Plain aliases: both sets of names reach one allocator, so an offset obtained under one name can
   be freed under the other. */
#define qe_muram_alloc cpm_muram_alloc
#define qe_muram_free cpm_muram_free
#define qe_muram_addr cpm_muram_addr
#define qe_muram_offset cpm_muram_offset

/* Parallel I/O ports: 32 pins each, pin 0 the most significant bit. */
struct qe_pio_regs {
	/* With pin 0 in the top bit, a register of one bit per pin has pin 5 at 1 << (31 - 5), or
	   0x04000000. */
	__be32 cpodr;
	__be32 cpdata;
	__be32 cpdir1;
	__be32 cpdir2;
	__be32 cppar1;
	__be32 cppar2;
	/* Pads 24 bytes of registers to 32, so that consecutive ports can be indexed as an array. */
	u8 res[8];
};
static_assert(sizeof(struct qe_pio_regs) == 32);

#define QE_PIO_DIR_OUT 1
#define QE_PIO_DIR_IN 2

int par_io_init(struct device_node *np);
void __par_io_config_pin(struct qe_pio_regs *par_io, u8 pin, int dir, int open_drain, int assignment,
			 int has_irq);
int par_io_config_pin(u8 port, u8 pin, int dir, int open_drain, int assignment, int has_irq);
int par_io_data_set(u8 port, u8 pin, u8 val);
int par_io_of_config(struct device_node *np);

/* UCC multiplexer. */
enum comm_dir {
	/* Receive and transmit are separate bits and the combined value is their OR, so a direction
	   can be tested with a mask. */
	COMM_DIR_NONE = 0,
	COMM_DIR_RX = 1,
	COMM_DIR_TX = 2,
	COMM_DIR_RX_AND_TX = 3,
};

#define UCC_MAX_NUM 8
#define UCC_SPEED_TYPE_FAST 3
#define QE_CMXUCR_GRANT 0x8000
#define QE_CMXUCR_TSA 0x4000
#define QE_CMXUCR_BKPT 0x0100

int ucc_set_qe_mux_mii_mng(unsigned int ucc_num);
int ucc_set_type(unsigned int ucc_num, int speed);
int ucc_mux_set_grant_tsa_bkpt(unsigned int ucc_num, int set, u32 mask);
int ucc_set_qe_mux_rxtx(unsigned int ucc_num, enum qe_clock clock, enum comm_dir mode);
int ucc_set_tdm_rxtx_clk(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode);
int ucc_set_tdm_rxtx_sync(unsigned int tdm_num, enum qe_clock clock, enum comm_dir mode);

/* GPIO banks over the ports, and pins borrowed from their dedicated use. */
struct qe_pin;
int qe_gpio_banks_add(void);
struct qe_pin *qe_pin_request(struct device *dev, int index);
void qe_pin_free(struct qe_pin *qe_pin);
void qe_pin_set_gpio(struct qe_pin *qe_pin);
void qe_pin_set_dedicated(struct qe_pin *pin);

/* The interrupt controller's platform driver and its probe. */
struct platform_device;
int qe_ic_register(void);
int qe_ic_probe(struct platform_device *pdev);
