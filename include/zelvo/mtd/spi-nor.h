/*
 * Serial NOR flash on an SPI bus: the chip record, its parameters, the
 * part-table rows and vendors, and the commands and SFDP parsing that
 * fill them in. The chip registers as an MTD master.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/spi/spi-mem.h>

/*
 * Protocol codes: data lines in bits 0-7, address lines in bits 8-15,
 * instruction lines in bits 16-23, bit 24 for double transfer rate.
 */
#define SNOR_PROTO_INST(n) ((u32)(n) << 16)
/* The argument is cast to u32 and shifted but not masked, so a count above 255 would spill into
   the next field. The macros yield constant expressions, which the enumerators and the
   static_assert need. */
#define SNOR_PROTO_ADDR(n) ((u32)(n) << 8)
#define SNOR_PROTO_DATA(n) ((u32)(n))
#define SNOR_PROTO_IS_DTR 0x1000000u
/* The fields do not overlap, so OR is enough to combine them: (1, 4, 4) gives 0x10000 | 0x400 | 4
   = 0x10404. */
#define SNOR_PROTO_STR(i, a, d) (SNOR_PROTO_INST(i) | SNOR_PROTO_ADDR(a) | SNOR_PROTO_DATA(d))
#define SNOR_PROTO_DTR(i, a, d) (SNOR_PROTO_IS_DTR | SNOR_PROTO_STR(i, a, d))

enum spi_nor_protocol : u32 {
	SNOR_PROTO_1_1_1 = SNOR_PROTO_STR(1, 1, 1),
	SNOR_PROTO_1_1_2 = SNOR_PROTO_STR(1, 1, 2),
	SNOR_PROTO_1_1_4 = SNOR_PROTO_STR(1, 1, 4),
	SNOR_PROTO_1_1_8 = SNOR_PROTO_STR(1, 1, 8),
	SNOR_PROTO_1_2_2 = SNOR_PROTO_STR(1, 2, 2),
	SNOR_PROTO_1_4_4 = SNOR_PROTO_STR(1, 4, 4),
	SNOR_PROTO_1_8_8 = SNOR_PROTO_STR(1, 8, 8),
	SNOR_PROTO_2_2_2 = SNOR_PROTO_STR(2, 2, 2),
	SNOR_PROTO_4_4_4 = SNOR_PROTO_STR(4, 4, 4),
	SNOR_PROTO_8_8_8 = SNOR_PROTO_STR(8, 8, 8),
	SNOR_PROTO_1_1_1_DTR = SNOR_PROTO_DTR(1, 1, 1),
	SNOR_PROTO_1_2_2_DTR = SNOR_PROTO_DTR(1, 2, 2),
	SNOR_PROTO_1_4_4_DTR = SNOR_PROTO_DTR(1, 4, 4),
	SNOR_PROTO_1_8_8_DTR = SNOR_PROTO_DTR(1, 8, 8),
	SNOR_PROTO_8_8_8_DTR = SNOR_PROTO_DTR(8, 8, 8),
};
/* Pins the packing at build time: 1-1-4 is 0x10000 + 0x100 + 4, and 8D-8D-8D is 0x80808 with bit
   24 added. The accessors below shift by fixed amounts, so a changed layout has to change them as
   well. */
static_assert(SNOR_PROTO_1_1_4 == 0x10104 && SNOR_PROTO_8_8_8_DTR == 0x1080808);

/* The result has to be bool: the conversion turns bit 24 into true, whereas a narrow integer
   return type would cut the bit off and give 0. */
static inline bool spi_nor_protocol_is_dtr(u32 proto) { return proto & SNOR_PROTO_IS_DTR; }
/* The mask drops the transfer-rate bit, which lands just above the count after the shift:
   0x1080808 >> 16 is 0x108, and & 0xff leaves 8. */
static inline u8 spi_nor_get_protocol_inst_nbits(u32 proto) { return (proto >> 16) & 0xff; }
static inline u8 spi_nor_get_protocol_addr_nbits(u32 proto) { return (proto >> 8) & 0xff; }
static inline u8 spi_nor_get_protocol_data_nbits(u32 proto) { return proto & 0xff; }
/* The width of a protocol is its number of data lines alone, so 1-1-4, 1-4-4 and 4-4-4 all give 4. */
static inline u8 spi_nor_get_protocol_width(u32 proto) { return spi_nor_get_protocol_data_nbits(proto); }

/* Capability bits: read modes 0-15 (index into reads), page programs 16-23. */
enum spi_nor_hwcaps_bit {
	SNOR_HWCAPS_READ = 1u << 0,
	SNOR_HWCAPS_READ_FAST = 1u << 1,
	SNOR_HWCAPS_READ_1_1_1_DTR = 1u << 2,
	SNOR_HWCAPS_READ_1_1_2 = 1u << 3,
	SNOR_HWCAPS_READ_1_2_2 = 1u << 4,
	SNOR_HWCAPS_READ_2_2_2 = 1u << 5,
	SNOR_HWCAPS_READ_1_2_2_DTR = 1u << 6,
	SNOR_HWCAPS_READ_1_1_4 = 1u << 7,
	SNOR_HWCAPS_READ_1_4_4 = 1u << 8,
	SNOR_HWCAPS_READ_4_4_4 = 1u << 9,
	SNOR_HWCAPS_READ_1_4_4_DTR = 1u << 10,
	SNOR_HWCAPS_READ_1_1_8 = 1u << 11,
	SNOR_HWCAPS_READ_1_8_8 = 1u << 12,
	SNOR_HWCAPS_READ_8_8_8 = 1u << 13,
	SNOR_HWCAPS_READ_1_8_8_DTR = 1u << 14,
	SNOR_HWCAPS_READ_8_8_8_DTR = 1u << 15,
	/* Page programs start at bit 16, so their slot in page_programs is the bit number minus 16. A
	   new read mode cannot be appended after bit 15 without moving these bits and both masks. */
	SNOR_HWCAPS_PP = 1u << 16,
	SNOR_HWCAPS_PP_1_1_4 = 1u << 17,
	SNOR_HWCAPS_PP_1_4_4 = 1u << 18,
	SNOR_HWCAPS_PP_4_4_4 = 1u << 19,
	SNOR_HWCAPS_PP_1_1_8 = 1u << 20,
	SNOR_HWCAPS_PP_1_8_8 = 1u << 21,
	SNOR_HWCAPS_PP_8_8_8 = 1u << 22,
	SNOR_HWCAPS_PP_8_8_8_DTR = 1u << 23,
};
#define SNOR_HWCAPS_READ_MASK 0xffffu
#define SNOR_HWCAPS_PP_MASK 0xff0000u
/* The modes that send the instruction on several lines too: reads 2-2-2, 4-4-4 and 8-8-8 (bits 5,
   9, 13) and programs 4-4-4 and 8-8-8 (bits 19, 22). Keep the value in step with the enum, since
   it is written out by hand. */
#define SNOR_HWCAPS_X_X_X 0x482220u
/* The 8D-8D-8D read (bit 15) and page program (bit 23). The DTR reads that still send their
   instruction on one line are not part of it. */
#define SNOR_HWCAPS_X_X_X_DTR 0x808000u
#define SNOR_HWCAPS_ALL 0xffffffu

/* Chip flags (spi_nor.flags). */
enum spi_nor_option_flags : u32 {
	SNOR_F_HAS_SR_TB = 1u << 0,
	SNOR_F_NO_OP_CHIP_ERASE = 1u << 1,
	SNOR_F_BROKEN_RESET = 1u << 2,
	SNOR_F_4B_OPCODES = 1u << 3,
	SNOR_F_HAS_4BAIT = 1u << 4,
	SNOR_F_HAS_LOCK = 1u << 5,
	SNOR_F_HAS_16BIT_SR = 1u << 6,
	SNOR_F_NO_READ_CR = 1u << 7,
	SNOR_F_HAS_SR_TB_BIT6 = 1u << 8,
	SNOR_F_HAS_4BIT_BP = 1u << 9,
	SNOR_F_HAS_SR_BP3_BIT6 = 1u << 10,
	SNOR_F_IO_MODE_EN_VOLATILE = 1u << 11,
	SNOR_F_SOFT_RESET = 1u << 12,
	SNOR_F_SWP_IS_VOLATILE = 1u << 13,
	SNOR_F_RWW = 1u << 14,
	SNOR_F_ECC = 1u << 15,
	/* This bit does not fit in 16 bits, so the flags need the u32 that spi_nor.flags has. */
	SNOR_F_NO_WP = 1u << 16,
};

/* Part flags (spi_nor_part.flags). */
enum spi_nor_part_flags : u16 {
	INFO_LOCK = 0x0001,
	INFO_TB = 0x0002,
	INFO_TB_BIT6 = 0x0004,
	INFO_4BIT_BP = 0x0008,
	INFO_BP3_BIT6 = 0x0010,
	INFO_SWP_VOLATILE = 0x0020,
	INFO_NO_ERASE = 0x0040,
	INFO_NO_CHIP_ERASE = 0x0080,
	INFO_NO_FAST_READ = 0x0100,
	INFO_QUAD_PP = 0x0200,
	INFO_RWW = 0x0400,
};

/* Legacy flags: what a part declares when it is described without SFDP. */
enum spi_nor_legacy_flags : u8 {
	SPI_NOR_SKIP_SFDP = 0x01,
	NOSFDP_SECT_4K = 0x02,
	NOSFDP_DUAL_READ = 0x08,
	NOSFDP_QUAD_READ = 0x10,
	NOSFDP_OCTAL_READ = 0x20,
	NOSFDP_OCTAL_DTR_READ = 0x40,
	/* The last free high bit of the u8 that the part rows also use for legacy_flags. A flag above
	   it needs a wider type in both places. */
	NOSFDP_OCTAL_DTR_PP = 0x80,
};

enum spi_nor_fixup_flags : u8 {
	FIXUP_4B_OPCODES = 0x01,
	FIXUP_IO_MODE_EN_VOLATILE = 0x02,
};

/* 8D-8D-8D second command byte. */
enum spi_nor_cmd_ext { SPI_NOR_EXT_NONE = 0, SPI_NOR_EXT_REPEAT = 1, SPI_NOR_EXT_INVERT = 2 };

/* Opcodes. */
#define SPINOR_OP_WRSR 0x01
#define SPINOR_OP_PP 0x02
#define SPINOR_OP_READ 0x03
#define SPINOR_OP_WRDI 0x04
#define SPINOR_OP_RDSR 0x05
/* A chip accepts a program, erase or status write only while its write-enable latch is set, and it
   clears the latch when that operation ends. The command is therefore needed before each such
   operation, not once per session. */
#define SPINOR_OP_WREN 0x06
/* Unlike the plain read 0x03, this one needs dummy clocks between address and data, which is what
   allows the higher clock rate. Changing the opcode without the dummy count shifts the data read. */
#define SPINOR_OP_READ_FAST 0x0b
#define SPINOR_OP_BRWR 0x17
#define SPINOR_OP_BE_4K 0x20
#define SPINOR_OP_PP_1_1_4 0x32
#define SPINOR_OP_RDCR 0x35
#define SPINOR_OP_READ_1_1_2 0x3b
#define SPINOR_OP_WRSR2 0x3e
#define SPINOR_OP_RDSR2 0x3f
#define SPINOR_OP_RDSFDP 0x5a
/* Arms the reset and has to come directly before SPINOR_OP_SRST; another command in between
   cancels it. */
#define SPINOR_OP_SRSTEN 0x66
#define SPINOR_OP_READ_1_1_4 0x6b
#define SPINOR_OP_READ_1_1_8 0x8b
#define SPINOR_OP_GBULK 0x98
#define SPINOR_OP_SRST 0x99
#define SPINOR_OP_RDID 0x9f
#define SPINOR_OP_AAI_WP 0xad
#define SPINOR_OP_EN4B 0xb7
#define SPINOR_OP_CHIP_ERASE 0xc7
#define SPINOR_OP_SE 0xd8
#define SPINOR_OP_EX4B 0xe9

/* Reads as 1 while a program, erase or register write is still running inside the chip, so a ready
   chip shows 0 here. */
#define SR_WIP 0x01
/* The quad-enable bit sits in different places on different chips: bit 6 of the first status
   register, or bit 1 or 7 of the second. Each position has its own spi_nor_qe_ function, because
   setting the wrong one changes an unrelated bit. */
#define SR1_QUAD_EN_BIT6 0x40
#define SR2_QUAD_EN_BIT1 0x02
#define SR2_QUAD_EN_BIT7 0x80

#define SPI_NOR_MAX_ID_LEN 6
#define SPI_NOR_DEFAULT_BOUNCE 4096
#define SPI_NOR_MAX_ADDR_WIDTH 4
#define SPI_NOR_WAIT_TICKS 4000

struct spi_nor;

struct spi_nor_read_setting {
	/* Mode clocks and wait states are both clock cycles between the address and the data, the mode
	   clocks first. SFDP gives them as separate counts. */
	u8 mode_clocks;
	u8 wait_states;
	u8 opcode;
	u32 proto;
};

struct spi_nor_pp_setting {
	u8 opcode;
	u32 proto;
};

/* Low 6 bits of offset: erase-type mask (0-3), last (4), overlaid (5). */
#define SNOR_ERASE_TYPE_MASK 0xfull
#define SNOR_LAST_REGION 0x10ull
#define SNOR_OVERLAID_REGION 0x20ull
/* Clear these bits from offset to get the region's start address. This only works while regions
   start on multiples of 64. A last region at 0x10000 with erase types 0 and 2 is stored as
   0x10015. */
#define SNOR_ERASE_FLAGS_MASK 0x3full

struct spi_nor_erase_region {
	/* Start address and flags in one value; using it as an address without masking the flags is
	   off by up to 63 bytes. */
	u64 offset;
	u64 size;
};

struct spi_nor_erase_type {
	u32 size;
	/* The shift and mask belong to size and must change with it. spi_nor_set_erase_type takes only
	   the size and the opcode, so use it to fill an entry instead of setting size alone. */
	u8 size_shift;
	u32 size_mask;
	u8 opcode;
	u8 idx;
};

/* Bound to the four low flag bits of a region's offset: a fifth type would need bit 4, which
   already marks the last region. */
#define SNOR_ERASE_TYPE_MAX 4

struct spi_nor_erase_map {
	/* No count is kept beside this pointer. The end of the array is the entry that carries
	   SNOR_LAST_REGION, so a walk over an array without that flag would run past its end. */
	struct spi_nor_erase_region *regions;
	/* Room for a single region inside the map itself. If regions points here, a plain copy of the
	   map still points into the original, so the pointer has to be set again after copying. */
	struct spi_nor_erase_region uniform_region;
	/* Regions refer to these entries by position. Reordering the array without translating the
	   region masks would pair a region with the wrong size and opcode. */
	struct spi_nor_erase_type erase_type[SNOR_ERASE_TYPE_MAX];
	u8 uniform_erase_type;
};

/* One queued step of a non-uniform erase. */
struct spi_nor_erase_cmd {
	struct list_head list;
	/* Number of erases of size bytes to issue with this opcode; 3 of 4096 bytes cover 12288 bytes. */
	u32 count;
	u32 size;
	u8 opcode;
};

struct spi_nor_otp_layout {
	u32 len;
	u32 base;
	u32 offset;
	u32 n_regions;
};
struct spi_nor_otp_ops {
	int (*read)(struct spi_nor *nor, loff_t addr, size_t len, u8 *buf);
	int (*write)(struct spi_nor *nor, loff_t addr, size_t len, const u8 *buf);
	/* Locking works on a region number, while read, write and erase take an address, so a caller
	   that has an address must first work out the region. */
	int (*lock)(struct spi_nor *nor, unsigned int region);
	int (*erase)(struct spi_nor *nor, loff_t addr);
	int (*is_locked)(struct spi_nor *nor, unsigned int region);
};

struct spi_nor_locking_ops {
	int (*lock)(struct spi_nor *nor, loff_t ofs, u64 len);
	int (*unlock)(struct spi_nor *nor, loff_t ofs, u64 len);
	int (*is_locked)(struct spi_nor *nor, loff_t ofs, u64 len);
};

struct spi_nor_params {
	u64 bank_size;
	u64 size;
	u32 writesize;
	u32 page_size;
	u8 addr_width;
	u8 addr_mode_width;
	u8 rdsr_dummy;
	u8 rdsr_addr_width;
	u8 n_dice;
	u32 *vreg_offset;
	u32 hwcaps;
	/* Indexed by the bit number of the read capability: SNOR_HWCAPS_READ_1_1_4 is bit 7, so its
	   setting is reads[7]. */
	struct spi_nor_read_setting reads[16];
	/* Indexed by the capability's bit number minus 16: SNOR_HWCAPS_PP_1_1_4 is bit 17 and uses
	   slot 1, SNOR_HWCAPS_PP_8_8_8_DTR is bit 23 and uses slot 7. */
	struct spi_nor_pp_setting page_programs[8];
	struct spi_nor_erase_map erase_map;
	struct {
		const struct spi_nor_otp_layout *org;
		const struct spi_nor_otp_ops *ops;
	} otp;
	int (*set_octal_dtr)(struct spi_nor *nor, bool enable);
	int (*quad_enable)(struct spi_nor *nor);
	int (*set_4byte_addr_mode)(struct spi_nor *nor, bool enable);
	u32 (*convert_addr)(struct spi_nor *nor, u32 addr);
	int (*setup)(struct spi_nor *nor, const u32 *hwcaps);
	int (*ready)(struct spi_nor *nor);
	const struct spi_nor_locking_ops *locking_ops;
	void *priv;
};

/* SFDP parameter header, as read from the chip. */
struct sfdp_parameter_header {
	/* The 16-bit table ID is split over the first and last byte of the header: id_msb << 8 |
	   id_lsb. The basic flash parameter table has 0xff and 0x00, which gives 0xff00. */
	u8 id_lsb;
	u8 minor;
	u8 major;
	/* Length of the table in 32-bit words, not bytes: 16 means 64 bytes. */
	u8 length;
	/* Byte address of the table in the SFDP area, least significant byte first: 0x30, 0x00, 0x00
	   means 0x000030. */
	u8 parameter_table_pointer[3];
	u8 id_msb;
};
/* The header is filled straight from the chip's bytes. Using only u8 members keeps it free of
   padding and of byte-order concerns, and the check catches a field that breaks this. */
static_assert(sizeof(struct sfdp_parameter_header) == 8);

struct spi_nor_part_hooks {
	/* This hook returns nothing and so cannot stop the set-up, while the other three can report an
	   error. */
	void (*default_init)(struct spi_nor *nor);
	int (*post_bfpt)(struct spi_nor *nor, const struct sfdp_parameter_header *bfpt_header, const u32 *bfpt);
	int (*post_sfdp)(struct spi_nor *nor);
	int (*late_init)(struct spi_nor *nor);
};

struct spi_nor_part {
	const char *name;
	u8 id[SPI_NOR_MAX_ID_LEN];
	/* The number of bytes of id in use. It is stored because 0 can be a real ID byte, so the end
	   cannot be found from the contents. */
	u8 id_len;
	u32 sector_size;
	/* Multiply by sector_size in 64 bits: 0x4000 sectors of 0x40000 bytes are 4 GiB, which wraps
	   to 0 in u32. */
	u16 n_sectors;
	u16 page_size;
	u8 n_banks;
	u8 addr_width;
	bool use_sfdp;
	u16 flags;
	u8 legacy_flags;
	u8 fixup_flags;
	u8 vendor_flags;
	struct spi_nor_otp_layout otp;
	const struct spi_nor_part_hooks *hooks;
};

struct spi_nor_vendor {
	const char *name;
	const struct spi_nor_part *parts;
	u32 nparts;
	const struct spi_nor_part_hooks *hooks;
};

/* The kept copy of the chip's SFDP area. */
struct sfdp {
	/* Counts 32-bit words, so the copy occupies num_dwords * 4 bytes. */
	u32 num_dwords;
	u32 *dwords;
};

struct spi_nor_controller_ops {
	/* Can fail, unlike unprepare, which has no way to report an error. */
	int (*prepare)(struct spi_nor *nor);
	void (*unprepare)(struct spi_nor *nor);
	int (*read_reg)(struct spi_nor *nor, u8 opcode, u8 *buf, size_t len);
	int (*write_reg)(struct spi_nor *nor, u8 opcode, const u8 *buf, size_t len);
	/* The signed result carries either a byte count or a negative error. The count may be smaller
	   than len, so a caller has to be ready to continue from where the transfer stopped. */
	ssize_t (*read)(struct spi_nor *nor, loff_t from, size_t len, u8 *buf);
	ssize_t (*write)(struct spi_nor *nor, loff_t to, size_t len, const u8 *buf);
	int (*erase)(struct spi_nor *nor, loff_t offs);
};

struct spi_nor {
	/* Embedded, not pointed to: mtd_to_spi_nor gets from this member back to the chip by its
	   offset, and the MTD device cannot outlive the record. */
	struct mtd_info mtd;
	struct mutex lock;
	struct {
		/* Tasks sleep here until the busy state below lets them go on, so code that clears any of
		   that state has to wake the queue. */
		struct wait_queue_head wait;
		bool io_busy;
		bool read_busy;
		bool pe_busy;
		u32 busy_banks;
	} rww;
	struct device *dev;
	struct spi_mem *spimem;
	u8 *bounce_buf;
	u32 bounce_size;
	u8 *id;
	const struct spi_nor_part *part;
	const struct spi_nor_vendor *manufacturer;
	u8 addr_width;
	u8 erase_op;
	/* The opcode, read_dummy and read_protocol describe one command together. Change them as a
	   set, or the chip and the host disagree about where the data begins. */
	u8 read_op;
	u8 read_dummy;
	u8 program_op;
	u32 read_protocol;
	u32 write_protocol;
	/* Separate from the read and write protocols because a chip can read data in 1-1-4 and still
	   take its register commands in 1-1-1. */
	u32 reg_protocol;
	bool aai_next;
	u32 flags;
	u32 cmd_ext;
	struct sfdp *sfdp;
	struct dentry *debugfs_dir;
	const struct spi_nor_controller_ops *controller_ops;
	struct spi_nor_params *params;
	struct spi_mem_dirmap_desc *read_map;
	struct spi_mem_dirmap_desc *write_map;
};

static inline struct spi_nor *mtd_to_spi_nor(struct mtd_info *mtd)
{
	/* The step to the master has to come first. A partition has an mtd_info of its own that is not
	   inside a spi_nor, and container_of on it would give a pointer to unrelated memory. */
	return container_of(mtd_master_of(mtd), struct spi_nor, mtd);
}

/* The board's optional platform data for an SPI flash. */
struct spi_flash_board_data {
	const char *name;
	const struct mtd_partition *parts;
	unsigned int nr_parts;
	const char *type;
};

/* The vendors in search order and the part taken when only SFDP names the chip. */
extern const struct spi_nor_vendor *const spi_nor_vendors[];
/* The length of spi_nor_vendors, whose declaration leaves the array size open, so loops need this
   count. */
extern const unsigned int spi_nor_nvendors;
extern const struct spi_nor_part spi_nor_generic_part;

/* Set-up (core.cpp). */
[[nodiscard]] int spi_nor_scan(struct spi_nor *nor, const char *name, const u32 *hwcaps);
int spi_nor_chip_init(struct spi_nor *nor);
void spi_nor_chip_restore(struct spi_nor *nor);
int spi_nor_probe(struct spi_mem *mem);
int spi_nor_remove(struct spi_mem *mem);
/* Registers the "spi-nor" SPI memory driver (a start-up call). */
int spi_nor_driver_init(void);
void spi_nor_shutdown(struct spi_mem *mem);
u8 spi_nor_convert_3to4_read(u8 opcode);
void spi_nor_set_erase_type(struct spi_nor_erase_type *erase, u32 size, u8 opcode);
void spi_nor_init_uniform_erase_map(struct spi_nor_erase_map *map, u8 erase_mask, u64 flash_size);
void spi_nor_set_read_settings(struct spi_nor_read_setting *read, u8 mode_clocks, u8 wait_states, u8 opcode,
			       u32 proto);
void spi_nor_set_pp_settings(struct spi_nor_pp_setting *pp, u8 opcode, u32 proto);

/* Commands. */
void spi_nor_op_setup(struct spi_nor *nor, struct spi_mem_op *op, u32 proto);
struct spi_mem_op spi_nor_mem_op(u8 opcode, u8 naddr, u64 addr, u8 ndummy, enum spi_mem_data_dir dir, unsigned int nbytes,
			     void *buf);
/* A register command without address, through SPI memory or the controller's register hooks. */
int spi_nor_reg_read(struct spi_nor *nor, u8 opcode, u8 *buf, unsigned int len);
int spi_nor_reg_write(struct spi_nor *nor, u8 opcode, u8 *buf, unsigned int len);
/* A status-like register read, with the 8D-8D-8D address, dummy and 2 data bytes where in use. */
int spi_nor_read_status_reg(struct spi_nor *nor, u8 opcode, u8 *buf);
/* Reads the ID and compares the part's ID bytes: 0 or -EINVAL. */
int spi_nor_check_id(struct spi_nor *nor, u8 naddr, u8 ndummy, u32 proto);
int spi_nor_read_sr(struct spi_nor *nor, u8 *sr);
int spi_nor_read_sr2(struct spi_nor *nor, u8 *sr2);
int spi_nor_read_cr(struct spi_nor *nor, u8 *cr);
int spi_nor_write_sr(struct spi_nor *nor, const u8 *sr, size_t len);
/* The check matters because a chip that ignores a status write, for example while the register is
   protected, signals no error on the bus. */
int spi_nor_write_sr1_and_check(struct spi_nor *nor, u8 sr1);
int spi_nor_write_16bit_cr_and_check(struct spi_nor *nor, u8 cr);
int spi_nor_write_sr_and_check(struct spi_nor *nor, u8 sr1);
int spi_nor_write_enable(struct spi_nor *nor);
int spi_nor_write_disable(struct spi_nor *nor);
int spi_nor_global_unlock(struct spi_nor *nor);
int spi_nor_read_jedec_id(struct spi_nor *nor, u8 naddr, u8 ndummy, u8 *id, u32 proto);
int spi_nor_read_any_reg(struct spi_nor *nor, struct spi_mem_op *op, u32 proto);
int spi_nor_write_any_volatile_reg(struct spi_nor *nor, struct spi_mem_op *op, u32 proto);
int spi_nor_erase_sector(struct spi_nor *nor, u32 addr);
ssize_t spi_nor_read_data(struct spi_nor *nor, loff_t from, size_t len, u8 *buf);
ssize_t spi_nor_write_data(struct spi_nor *nor, loff_t to, size_t len, const u8 *buf);
int spi_nor_wait_ready_timeout(struct spi_nor *nor, unsigned long ticks);
int spi_nor_wait_ready(struct spi_nor *nor);
int spi_nor_sr_ready(struct spi_nor *nor);
int spi_nor_set_4byte_mode(struct spi_nor *nor, bool enable);
void spi_nor_soft_reset(struct spi_nor *nor);
/* This and the next two have the signature of params->set_4byte_addr_mode, so the way a chip
   switches its address mode can be chosen by setting that pointer. */
int spi_nor_4byte_en_ex(struct spi_nor *nor, bool enable);
int spi_nor_4byte_wren_en_ex(struct spi_nor *nor, bool enable);
int spi_nor_4byte_brwr(struct spi_nor *nor, bool enable);
int spi_nor_qe_sr2_bit1(struct spi_nor *nor);
int spi_nor_qe_sr1_bit6(struct spi_nor *nor);
int spi_nor_qe_sr2_bit7(struct spi_nor *nor);
/* The lock functions return an error code, so check it and call the matching unlock only after
   success. The variants with a range need the same start and len again at unlock. */
int spi_nor_lock_exclusive(struct spi_nor *nor);
void spi_nor_unlock_exclusive(struct spi_nor *nor);
int spi_nor_lock_pe(struct spi_nor *nor, loff_t start, size_t len);
void spi_nor_unlock_pe(struct spi_nor *nor, loff_t start, size_t len);
int spi_nor_lock_read(struct spi_nor *nor, loff_t start, size_t len);
void spi_nor_unlock_read(struct spi_nor *nor, loff_t start, size_t len);
int spi_nor_lock_io(struct spi_nor *nor);
void spi_nor_unlock_io(struct spi_nor *nor);
int spi_nor_mtd_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int spi_nor_mtd_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int spi_nor_mtd_erase(struct mtd_info *mtd, struct erase_info *instr);
int spi_nor_mtd_suspend(struct mtd_info *mtd);
void spi_nor_mtd_resume(struct mtd_info *mtd);
int spi_nor_mtd_get_device(struct mtd_info *mtd);
void spi_nor_mtd_put_device(struct mtd_info *mtd);

/* SFDP (sfdp.cpp). */
#define SFDP_SIGNATURE 0x50444653u /* "SFDP", little-endian */
#define SFDP_KEPT_MAX 4096
[[nodiscard]] int spi_nor_parse_sfdp(struct spi_nor *nor);
int spi_nor_sfdp_signature_ok(struct spi_nor *nor);
int spi_nor_sfdp_read(struct spi_nor *nor, u32 addr, size_t len, void *buf);
int spi_nor_sfdp_read_bounced(struct spi_nor *nor, u32 addr, size_t len, void *buf);
void spi_nor_sort_erase_types(struct spi_nor_erase_map *map);
u8 spi_nor_sorted_erase_mask(const struct spi_nor_erase_map *map, u8 erase_mask);

/* Block protection (swp.cpp). */
void spi_nor_use_default_locking(struct spi_nor *nor);
void spi_nor_set_mtd_locking(struct spi_nor *nor);
void spi_nor_unlock_all(struct spi_nor *nor);
u64 spi_nor_min_prot_len(const struct spi_nor *nor);
/* Works out the protected range from the sr value passed in and returns it through ofs and len.
   The chip record is const here, so the caller has to read the status register first. */
void spi_nor_locked_range(const struct spi_nor *nor, u8 sr, u64 *ofs, u64 *len);
int spi_nor_mtd_lock(struct mtd_info *mtd, loff_t ofs, u64 len);
int spi_nor_mtd_unlock(struct mtd_info *mtd, loff_t ofs, u64 len);
int spi_nor_mtd_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len);

/* One-time-programmable regions (otp.cpp). */
void spi_nor_set_mtd_otp(struct spi_nor *nor);
int spi_nor_mtd_otp_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf);
int spi_nor_mtd_otp_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int spi_nor_mtd_otp_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int spi_nor_mtd_otp_lock(struct mtd_info *mtd, loff_t from, size_t len);
int spi_nor_mtd_otp_erase(struct mtd_info *mtd, loff_t from, size_t len);
/* This group matches the members of spi_nor_otp_ops one for one; a changed signature has to change
   there too. */
int spi_nor_secr_read(struct spi_nor *nor, loff_t addr, size_t len, u8 *buf);
int spi_nor_secr_write(struct spi_nor *nor, loff_t addr, size_t len, const u8 *buf);
int spi_nor_secr_erase(struct spi_nor *nor, loff_t addr);
int spi_nor_secr_lock(struct spi_nor *nor, unsigned int region);
int spi_nor_secr_is_locked(struct spi_nor *nor, unsigned int region);
extern const struct spi_nor_otp_ops spi_nor_secr_otp_ops;

/* The files each chip publishes (sysfs.cpp, debugfs.cpp). */
extern const struct attribute_group *spi_nor_sysfs_groups[];
void spi_nor_debugfs_register(struct spi_nor *nor);
const char *spi_nor_protocol_name(u32 proto);
