/*
 * NAND devices (drivers/mtd/nand/): the technology-neutral record of one
 * NAND array (geometry, positions, a RAM cache of eraseblock states and the
 * three operations its flavour supplies) and the ECC engines that protect
 * its pages. A nand_device begins with its mtd_info, so one pointer serves
 * as both.
 */
#pragma once

#include <stddef.h>

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/mtd/mtd.h>

struct module;
struct device;
struct nand_device;

/* ---- Geometry and positions (drivers/mtd/nand/core.cpp) ---- */

struct nand_memory_organization {
	u32 bits_per_cell;
	u32 pagesize;
	u32 oobsize;
	u32 pages_per_eraseblock;
	u32 eraseblocks_per_lun;
	/* The maker's bound on bad eraseblocks per LUN; 0 when unknown. */
	u32 max_bad_eraseblocks_per_lun;
	u32 planes_per_lun;
	u32 luns_per_target;
	u32 ntargets;
};
static_assert(sizeof(struct nand_memory_organization) == 36, "nand_memory_organization: nine u32");

/* Shifts of the LUN and eraseblock fields in a row address. */
struct nand_row_converter {
	u32 lun_addr_shift;
	u32 eraseblock_addr_shift;
};

/* Where a page lies; eraseblock is the index inside the LUN, page inside the eraseblock. */
struct nand_pos {
	u32 target;
	u32 lun;
	u32 plane;
	u32 eraseblock;
	u32 page;
};
static_assert(sizeof(struct nand_pos) == 20, "nand_pos: five u32");

/* The flavour's operations; all three are required. */
struct nand_ops {
	int (*erase)(struct nand_device *nand, const struct nand_pos *pos);
	int (*markbad)(struct nand_device *nand, const struct nand_pos *pos);
	bool (*isbad)(struct nand_device *nand, const struct nand_pos *pos);
};

/* ---- ECC records (drivers/mtd/nand/ecc.cpp) ---- */

enum nand_ecc_engine_type : u32 {
	NAND_ECC_ENGINE_TYPE_INVALID = 0,
	NAND_ECC_ENGINE_TYPE_NONE = 1,
	NAND_ECC_ENGINE_TYPE_SOFT = 2,
	NAND_ECC_ENGINE_TYPE_ON_HOST = 3,
	NAND_ECC_ENGINE_TYPE_ON_DIE = 4,
};

enum nand_ecc_placement : u32 {
	NAND_ECC_PLACEMENT_UNKNOWN = 0,
	/* After the page data, in the spare area. */
	NAND_ECC_PLACEMENT_OOB = 1,
	/* Beside the data of each step. */
	NAND_ECC_PLACEMENT_INTERLEAVED = 2,
};

enum nand_ecc_algo : u32 {
	NAND_ECC_ALGO_UNKNOWN = 0,
	NAND_ECC_ALGO_HAMMING = 1,
	NAND_ECC_ALGO_BCH = 2,
	NAND_ECC_ALGO_RS = 3,
};

/* nand_ecc_props.flags: the strongest ECC that fits. */
#define NAND_ECC_MAXIMIZE_STRENGTH 0x1u

struct nand_ecc_props {
	enum nand_ecc_engine_type engine_type;
	enum nand_ecc_placement placement;
	enum nand_ecc_algo algo;
	/* Correctable bits per step, and data bytes per step. */
	u32 strength;
	u32 step_size;
	u32 flags;
};
static_assert(sizeof(struct nand_ecc_props) == 24, "nand_ecc_props: six u32");

/* The configuration in force; priv belongs to the engine. */
struct nand_ecc_context {
	struct nand_ecc_props conf;
	u32 nsteps;
	/* ECC bytes per page. */
	u32 total;
	void *priv;
};

struct nand_ecc_engine;

struct nand_ecc {
	/* What the controller driver proposes, what the chip demands, what the device tree asks. */
	struct nand_ecc_props defaults;
	struct nand_ecc_props requirements;
	struct nand_ecc_props user_conf;
	struct nand_ecc_context ctx;
	/* The chip's own engine (set by a maker's driver), and the engine in use. */
	struct nand_ecc_engine *ondie_engine;
	struct nand_ecc_engine *engine;
};

enum nand_page_io_req_type : u32 {
	NAND_PAGE_READ = 0,
	NAND_PAGE_WRITE = 1,
};

/* One page transfer as an engine sees it; mode is an MTD OOB mode (MTD_OOB_MODE_*). */
struct nand_page_io_req {
	enum nand_page_io_req_type type;
	struct nand_pos pos;
	u32 dataoffs;
	u32 datalen;
	u8 *databuf;
	u32 ooboffs;
	u32 ooblen;
	u8 *oobbuf;
	u32 mode;
};

struct nand_ecc_engine_ops {
	int (*init_ctx)(struct nand_device *nand);
	void (*cleanup_ctx)(struct nand_device *nand);
	int (*prepare_io_req)(struct nand_device *nand, struct nand_page_io_req *req);
	/* For reads: the most bitflips corrected in one step, or a negative error. */
	int (*finish_io_req)(struct nand_device *nand, struct nand_page_io_req *req);
};

struct nand_ecc_engine {
	/* The device providing a host engine; none for the software engines. */
	struct device *dev;
	/* The link in the host-engine registry. */
	struct list_head node;
	const struct nand_ecc_engine_ops *ops;
	/* How a hardware engine sits on the data path, and its driver's data: unused here. */
	u32 integration;
	void *priv;
};

/* Bounce buffers that turn a partial page request into a whole-page one. */
struct nand_ecc_req_tweak_ctx {
	struct nand_page_io_req orig_req;
	struct nand_device *nand;
	/* 0 means the page size, and the OOB size. */
	u32 page_buffer_size;
	u32 oob_buffer_size;
	/* One allocation: the page part, then the OOB part. */
	u8 *spare_databuf;
	u8 *spare_oobbuf;
	bool bounce_data;
	bool bounce_oob;
};

/* ---- The software Hamming engine (drivers/mtd/nand/ecc_sw_hamming.cpp) ---- */

struct nand_ecc_sw_hamming_conf {
	struct nand_ecc_req_tweak_ctx req_ctx;
	/* ECC bytes per step: 3. */
	u32 code_size;
	/* OOB-size buffers of the computed codes of a page and of those read from flash. */
	u8 *calc_buf;
	u8 *code_buf;
	/* Non-zero: low line byte first (L, H, column) instead of H, L, column. */
	u32 sm_order;
};

/* ---- The device ---- */

/* Eraseblock states kept in the block-state cache, 3 bits each. */
enum {
	NAND_BBT_BLOCK_STATUS_UNKNOWN = 0,
	NAND_BBT_BLOCK_GOOD = 1,
	NAND_BBT_BLOCK_WORN = 2,
	NAND_BBT_BLOCK_RESERVED = 3,
	NAND_BBT_BLOCK_FACTORY_BAD = 4,
	NAND_BBT_BLOCK_NUM_STATUS,
};
/* Bits per cache entry. */
#define NAND_BBT_ENTRY_BITS 3u

struct nand_device {
	struct mtd_info mtd;
	struct nand_memory_organization memorg;
	struct nand_ecc ecc;
	struct nand_row_converter rowconv;
	/* The block-state cache (32-bit words), null until nanddev_bbt_init succeeds. */
	unsigned long *bbt;
	const struct nand_ops *ops;
};
static_assert(offsetof(struct nand_device, mtd) == 0, "nand_device: the mtd_info comes first");

static inline struct nand_device *nanddev_of_mtd(struct mtd_info *mtd)
{
	return (struct nand_device *)mtd;
}

/* Eraseblocks of the whole device: the cache's entry count. */
static inline u32 nanddev_eraseblock_count(const struct nand_device *nand)
{
	const struct nand_memory_organization *m = &nand->memorg;

	return m->ntargets * m->luns_per_target * m->eraseblocks_per_lun;
}

static inline u32 nanddev_eraseblock_bytes(const struct nand_device *nand)
{
	return nand->memorg.pagesize * nand->memorg.pages_per_eraseblock;
}

/*
 * Position arithmetic. A 64-bit offset is divided 64 by 32 bits only while
 * its upper half is non-zero; offsets are rebuilt from the page index in
 * 32 bits and widened only for the final multiplication by the page size.
 */
void nand_offset_to_pos(const struct nand_device *nand, u64 offs, struct nand_pos *pos);
/* Byte offset of the position; plane takes no part. */
u64 nand_pos_to_offset(const struct nand_device *nand, const struct nand_pos *pos);

static inline u32 nand_pos_bbt_entry(const struct nand_device *nand, const struct nand_pos *pos)
{
	return (pos->target * nand->memorg.luns_per_target + pos->lun) * nand->memorg.eraseblocks_per_lun +
	       pos->eraseblock;
}

static inline u32 nand_pos_to_row(const struct nand_device *nand, const struct nand_pos *pos)
{
	return (pos->lun << nand->rowconv.lun_addr_shift) | (pos->eraseblock << nand->rowconv.eraseblock_addr_shift) |
	       pos->page;
}

/* By target, LUN, eraseblock and page (plane is ignored): negative, 0 or positive. */
int nand_pos_compare(const struct nand_pos *a, const struct nand_pos *b);
/* The first page of the next eraseblock, crossing into the next LUN after the last. */
void nand_pos_step_eraseblock(const struct nand_device *nand, struct nand_pos *pos);
/* The first page of the next LUN, crossing into the next target after the last. */
void nand_pos_step_lun(const struct nand_device *nand, struct nand_pos *pos);

[[nodiscard]] int nanddev_init(struct nand_device *nand, const struct nand_ops *ops, struct module *owner);
void nanddev_cleanup(struct nand_device *nand);

bool nanddev_isbad(struct nand_device *nand, const struct nand_pos *pos);
int nanddev_markbad(struct nand_device *nand, const struct nand_pos *pos);
bool nanddev_isreserved(struct nand_device *nand, const struct nand_pos *pos);
/* mtd_info operations for flavours built on a nand_device. */
int nanddev_mtd_erase(struct mtd_info *mtd, struct erase_info *einfo);
int nanddev_mtd_max_bad_blocks(struct mtd_info *mtd, loff_t offs, size_t len);

[[nodiscard]] int nanddev_bbt_init(struct nand_device *nand);
void nanddev_bbt_cleanup(struct nand_device *nand);
int nanddev_bbt_update(struct nand_device *nand);
/* The entry's state, or -ERANGE past the last eraseblock. */
int nanddev_bbt_get_block_status(const struct nand_device *nand, unsigned int entry);
int nanddev_bbt_set_block_status(struct nand_device *nand, unsigned int entry, unsigned int status);

/* ---- ECC engines (drivers/mtd/nand/ecc.cpp) ---- */

/* The device tree's ECC choice into ecc.user_conf. */
void of_get_nand_ecc_user_config(struct nand_device *nand);
[[nodiscard]] int nanddev_ecc_engine_init(struct nand_device *nand);
void nanddev_ecc_engine_cleanup(struct nand_device *nand);

/* The engine's own operations; without an engine or the operation, 0. */
int nand_ecc_init_ctx(struct nand_device *nand);
void nand_ecc_cleanup_ctx(struct nand_device *nand);
int nand_ecc_prepare_io_req(struct nand_device *nand, struct nand_page_io_req *req);
int nand_ecc_finish_io_req(struct nand_device *nand, struct nand_page_io_req *req);

bool nand_ecc_is_strong_enough(struct nand_device *nand);

int nand_ecc_register_on_host_hw_engine(struct nand_ecc_engine *engine);
int nand_ecc_unregister_on_host_hw_engine(struct nand_ecc_engine *engine);
/* The engine behind the node's "nand-ecc-engine" phandle (referenced), none, or ERR_PTR(-EPROBE_DEFER). */
struct nand_ecc_engine *nand_ecc_get_on_host_hw_engine(struct nand_device *nand);
void nand_ecc_put_on_host_hw_engine(struct nand_device *nand);
struct nand_ecc_engine *nand_ecc_get_sw_engine(struct nand_device *nand);
struct nand_ecc_engine *nand_ecc_get_on_die_hw_engine(struct nand_device *nand);

[[nodiscard]] int nand_ecc_init_req_tweaking(struct nand_ecc_req_tweak_ctx *ctx, struct nand_device *nand);
void nand_ecc_cleanup_req_tweaking(struct nand_ecc_req_tweak_ctx *ctx);
void nand_ecc_tweak_req(struct nand_ecc_req_tweak_ctx *ctx, struct nand_page_io_req *req);
void nand_ecc_restore_req(struct nand_ecc_req_tweak_ctx *ctx, struct nand_page_io_req *req);

const struct mtd_ooblayout_ops *nand_get_small_page_ooblayout(void);
const struct mtd_ooblayout_ops *nand_get_large_page_ooblayout(void);
const struct mtd_ooblayout_ops *nand_get_large_page_hamming_ooblayout(void);
/* The small-page layout for 8 or 16 spare bytes, the large-page Hamming one for 64 or 128, else none. */
const struct mtd_ooblayout_ops *nand_get_hamming_ooblayout(u32 oobsize);

/* ---- Software Hamming (drivers/mtd/nand/ecc_sw_hamming.cpp) ---- */

/* The 3 code bytes of one step; step_size 256 is the 256-byte form, anything else 512. */
int ecc_sw_hamming_calculate(const u8 *buf, unsigned int step_size, u8 *code, bool sm_order);
/* 0 codes agree, 1 one bit corrected (in buf or in the stored code), -EBADMSG uncorrectable. */
int ecc_sw_hamming_correct(u8 *buf, const u8 *read_ecc, const u8 *calc_ecc, unsigned int step_size,
			   bool sm_order);
int nand_ecc_sw_hamming_calculate(struct nand_device *nand, const u8 *buf, u8 *code);
int nand_ecc_sw_hamming_correct(struct nand_device *nand, u8 *buf, const u8 *read_ecc, const u8 *calc_ecc);
[[nodiscard]] int nand_ecc_sw_hamming_init_ctx(struct nand_device *nand);
void nand_ecc_sw_hamming_cleanup_ctx(struct nand_device *nand);
/* The engine nand_ecc_get_sw_engine answers for Hamming. */
struct nand_ecc_engine *nand_ecc_sw_hamming_get_engine(void);
