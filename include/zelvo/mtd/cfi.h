/*
 * The Common Flash Interface: the query structure a chip presents, the CFI
 * record of a probed chip set, and the helpers that turn a data sheet's
 * command and address for one chip into the bus word and bus offset for
 * the chips actually on the bus (drivers/mtd/chips/cfi_util.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mtd/map.h>
#include <zelvo/mtd/flashchip.h>

struct mtd_info;

/* The query as copied from addresses 0x10 on, multi-byte fields then in processor order. */
struct cfi_query {
	u8 qry[3];
	u16 primary_id;
	u16 primary_table;
	u16 alternate_id;
	u16 alternate_table;
	u8 vcc_min;
	u8 vcc_max;
	u8 vpp_min;
	u8 vpp_max;
	u8 word_write_timeout_typ;
	u8 buf_write_timeout_typ;
	u8 block_erase_timeout_typ;
	u8 chip_erase_timeout_typ;
	u8 word_write_timeout_max;
	u8 buf_write_timeout_max;
	u8 block_erase_timeout_max;
	u8 chip_erase_timeout_max;
	u8 dev_size;
	u16 interface_desc;
	u16 max_buf_write_size;
	u8 num_erase_regions;
	u32 erase_region_info[];
} __attribute__((packed));

static_assert(__builtin_offsetof(struct cfi_query, primary_id) == 3);
static_assert(__builtin_offsetof(struct cfi_query, primary_table) == 5);
static_assert(__builtin_offsetof(struct cfi_query, alternate_id) == 7);
static_assert(__builtin_offsetof(struct cfi_query, alternate_table) == 9);
static_assert(__builtin_offsetof(struct cfi_query, vcc_min) == 11);
static_assert(__builtin_offsetof(struct cfi_query, vpp_max) == 14);
static_assert(__builtin_offsetof(struct cfi_query, word_write_timeout_typ) == 15);
static_assert(__builtin_offsetof(struct cfi_query, buf_write_timeout_typ) == 16);
static_assert(__builtin_offsetof(struct cfi_query, block_erase_timeout_typ) == 17);
static_assert(__builtin_offsetof(struct cfi_query, chip_erase_timeout_typ) == 18);
static_assert(__builtin_offsetof(struct cfi_query, word_write_timeout_max) == 19);
static_assert(__builtin_offsetof(struct cfi_query, buf_write_timeout_max) == 20);
static_assert(__builtin_offsetof(struct cfi_query, block_erase_timeout_max) == 21);
static_assert(__builtin_offsetof(struct cfi_query, chip_erase_timeout_max) == 22);
static_assert(__builtin_offsetof(struct cfi_query, dev_size) == 23);
static_assert(__builtin_offsetof(struct cfi_query, interface_desc) == 24);
static_assert(__builtin_offsetof(struct cfi_query, max_buf_write_size) == 26);
static_assert(__builtin_offsetof(struct cfi_query, num_erase_regions) == 28);
static_assert(__builtin_offsetof(struct cfi_query, erase_region_info) == 29);
static_assert(sizeof(struct cfi_query) == 29);

/* Bytes of a query with n erase regions. */
#define CFI_QUERY_SIZE(n) (sizeof(struct cfi_query) + 4 * (size_t)(n))

/* erase_region_info: blocks minus one in bits 0-15, block size / 256 in bits 16-31. */
static inline u32 cfi_region_blocks(u32 info) { return (info & 0xffff) + 1; }
static inline u32 cfi_region_blocksize(u32 info) { return ((info >> 16) & 0xffff) * 256; }

/* Command-set ids. */
#define P_ID_NONE 0x0000
#define P_ID_INTEL_EXT 0x0001
#define P_ID_AMD_STD 0x0002
#define P_ID_INTEL_STD 0x0003
#define P_ID_AMD_EXT 0x0004
#define P_ID_SST_PAGE 0x0006
#define P_ID_ST_ADV 0x0020
#define P_ID_INTEL_PERF 0x0200
#define P_ID_SST_OLD 0x0701
#define P_ID_RESERVED 0xffff

#define CFI_MFR_ANY 0xffff
#define CFI_ID_ANY 0xffff

struct cfi_private {
	void *cmdset_priv;
	int interleave;
	int device_type;
	int cfi_mode;
	int addr_unlock1;
	int addr_unlock2;
	struct cfi_query *cfiq;
	int mfr;
	int id;
	int numchips;
	struct bus_word sector_erase_cmd;
	u32 chipshift;
	u32 quirks;
	struct flash_chip chips[];
};

/* Bytes of a record for n chips; saturates so that an absurd count cannot be allocated. */
static inline size_t cfi_private_size(unsigned long n)
{
	unsigned long long s = sizeof(struct cfi_private) + (unsigned long long)n * sizeof(struct flash_chip);
	return s > (size_t)-1 ? (size_t)-1 : (size_t)s;
}

/* A probe method: finds a new chip at base (1) or not (0). */
struct chip_probe_method {
	const char *name;
	int (*probe_chip)(struct map_info *map, u32 base, unsigned long *chip_map, struct cfi_private *cfi);
};

struct mtd_info *mtd_do_chip_probe(struct map_info *map, const struct chip_probe_method *cp);

struct cfi_fixup_entry {
	u16 mfr;
	u16 id;
	void (*fixup)(struct mtd_info *mtd);
};

/* A block operation of cfi_varsize_frob on one block of one chip. */
typedef int (*varsize_frob_t)(struct map_info *map, struct flash_chip *chip, unsigned long adr, int len,
			      void *thunk);

/* Chip word address a lies at bus offset a * interleave * device_type. */
static inline u32 cfi_interleave_ofs(const struct cfi_private *cfi) { return (u32)(cfi->interleave * cfi->device_type); }

u32 cfi_build_cmd_addr(u32 cmd_ofs, struct map_info *map, struct cfi_private *cfi);
struct bus_word cfi_build_cmd(u32 cmd, struct map_info *map, struct cfi_private *cfi);
unsigned long cfi_merge_status(struct bus_word val, struct map_info *map, struct cfi_private *cfi);
u32 cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, struct map_info *map, struct cfi_private *cfi, int type,
		     struct bus_word *prev_val);
int cfi_qry_present(struct map_info *map, u32 base, struct cfi_private *cfi);
int cfi_qry_mode_on(u32 base, struct map_info *map, struct cfi_private *cfi);
void cfi_qry_mode_off(u32 base, struct map_info *map, struct cfi_private *cfi);
u8 cfi_read_query(struct map_info *map, u32 addr);
u16 cfi_read_query16(struct map_info *map, u32 addr);
void *cfi_read_pri(struct map_info *map, u16 adr, u16 size, const char *name);
void cfi_fixup(struct mtd_info *mtd, const struct cfi_fixup_entry *fixups);
int cfi_varsize_frob(struct mtd_info *mtd, varsize_frob_t frob, loff_t ofs, size_t len, void *thunk);
void cfi_udelay(int us);

/* Shared by the command sets: the chip state machine's common moves. */
/* Sleeps uninterruptibly on the chip's queue with its mutex dropped. */
void cfi_chip_sleep(struct flash_chip *chip);
/* Chips n-1 down to 0 that a sync or suspend took (in state held) back to what they were doing. */
void cfi_restore_chips(struct cfi_private *cfi, int n, enum flash_chip_state held);
/* The part of [ofs, ofs + len) that lies in the chip holding ofs. */
size_t cfi_chip_piece(const struct cfi_private *cfi, u64 ofs, size_t len);
/* unit << exp microseconds, saturated: a chip's exponents are bytes. */
int cfi_time_us(int unit, unsigned int exp);
/*
 * The device's size and erase regions from the query (every chip's regions
 * in turn), with a lock bitmap per region when asked: 0, or an error with
 * what was allocated left in mtd for the caller to free.
 */
int cfi_setup_erase_regions(struct mtd_info *mtd, bool lockmaps);
/* A command set's own chip arbitration, as the shared moves call it. */
typedef int (*cfi_get_chip_t)(struct map_info *map, struct flash_chip *chip, unsigned long adr, int mode);
typedef void (*cfi_put_chip_t)(struct map_info *map, struct flash_chip *chip, unsigned long adr);
/* Every chip taken in turn, sent reset_cmd (back to array mode) and shut down for good. */
void cfi_shutdown_chips(struct map_info *map, u32 reset_cmd, cfi_get_chip_t get_chip, cfi_put_chip_t put_chip);
/* A read split by chip, each chip taken and put back in array mode with reset_cmd when it is not there. */
int cfi_read_chips(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf, u32 reset_cmd,
		   cfi_get_chip_t get_chip, cfi_put_chip_t put_chip);

/* Chip data in the map's byte order and back: swap 2 alone reverses bytes. */
static inline u16 cfi16_to_cpu(const struct map_info *map, u16 x) { return map->swap == 2 ? __builtin_bswap16(x) : x; }
static inline u32 cfi32_to_cpu(const struct map_info *map, u32 x) { return map->swap == 2 ? __builtin_bswap32(x) : x; }
static inline u16 cpu_to_cfi16(const struct map_info *map, u16 x) { return cfi16_to_cpu(map, x); }
static inline u32 cpu_to_cfi32(const struct map_info *map, u32 x) { return cfi32_to_cpu(map, x); }

/* The command sets the generic probe calls directly. */
struct mtd_info *cfi_cmdset_0001(struct map_info *map, int primary);
struct mtd_info *cfi_cmdset_0003(struct map_info *map, int primary);
struct mtd_info *cfi_cmdset_0200(struct map_info *map, int primary);
struct mtd_info *cfi_cmdset_0002(struct map_info *map, int primary);
struct mtd_info *cfi_cmdset_0006(struct map_info *map, int primary);
struct mtd_info *cfi_cmdset_0701(struct map_info *map, int primary);

/* The Intel/Sharp extended query table's fixed part (19 bytes), then the variable part. */
struct cfi_pri_intelext {
	u8 pri[3];
	u8 major_version;
	u8 minor_version;
	u32 feature_support;
	u8 suspend_cmd_support;
	u16 blk_status_reg_mask;
	u8 vcc_optimum;
	u8 vpp_optimum;
	u8 num_protection_fields;
	u16 prot_reg_addr;
	u8 fact_prot_reg_size;
	u8 user_prot_reg_size;
	u8 extra[];
} __attribute__((packed));
static_assert(__builtin_offsetof(struct cfi_pri_intelext, feature_support) == 5);
static_assert(__builtin_offsetof(struct cfi_pri_intelext, suspend_cmd_support) == 9);
static_assert(__builtin_offsetof(struct cfi_pri_intelext, blk_status_reg_mask) == 10);
static_assert(__builtin_offsetof(struct cfi_pri_intelext, num_protection_fields) == 14);
static_assert(__builtin_offsetof(struct cfi_pri_intelext, prot_reg_addr) == 15);
static_assert(sizeof(struct cfi_pri_intelext) == 19);

/* The AMD/Fujitsu extended query table (20 bytes). */
struct cfi_pri_amdext {
	u8 pri[3];
	u8 major_version;
	u8 minor_version;
	u8 silicon_revision;
	u8 erase_suspend;
	u8 blk_prot;
	u8 temp_blk_unprot;
	u8 blk_prot_unprot;
	u8 simultaneous_ops;
	u8 burst_mode;
	u8 page_mode;
	u8 vpp_min;
	u8 vpp_max;
	u8 top_bottom;
	u8 program_suspend;
	u8 unlock_bypass;
	u8 secure_silicon_sector;
	u8 software_features;
} __attribute__((packed));
static_assert(__builtin_offsetof(struct cfi_pri_amdext, major_version) == 3);
static_assert(__builtin_offsetof(struct cfi_pri_amdext, blk_prot_unprot) == 9);
static_assert(__builtin_offsetof(struct cfi_pri_amdext, top_bottom) == 15);
static_assert(__builtin_offsetof(struct cfi_pri_amdext, software_features) == 19);
static_assert(sizeof(struct cfi_pri_amdext) == 20);

/* The Atmel table the AMD/Fujitsu set converts: the same first five bytes. */
struct cfi_pri_atmelext {
	u8 pri[3];
	u8 major_version;
	u8 minor_version;
	u8 features;
	u8 bottom_boot;
	u8 burst_mode;
	u8 page_mode;
} __attribute__((packed));
static_assert(__builtin_offsetof(struct cfi_pri_atmelext, features) == 5);
static_assert(__builtin_offsetof(struct cfi_pri_atmelext, bottom_boot) == 6);

/* cfi_private.quirks of the AMD/Fujitsu set: reads show the data before the program has ended. */
#define CFI_QUIRK_DQ_TRUE_DATA (1u << 0)
