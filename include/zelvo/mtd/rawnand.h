/*
 * Raw NAND chips (drivers/mtd/nand/raw/): the chip and controller records,
 * the instruction lists a controller runs, the pattern parser that cuts
 * them into what a controller's hardware can do, the standard chip
 * operations, the byte-wide legacy hooks, and the bus timing records.
 * A nand_chip begins with its nand_device, which begins with its mtd_info:
 * one pointer serves as all three.
 */
#pragma once

#include <stddef.h>

#include <zelvo/types.h>
#include <zelvo/bitmap.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/nand.h>

struct device;
struct gpio_desc;
struct nand_chip;

/* ---- Command and status bytes ---- */

enum : u8 {
	NAND_CMD_READ0 = 0x00,
	NAND_CMD_READ1 = 0x01,
	NAND_CMD_RNDOUT = 0x05,
	NAND_CMD_PAGEPROG = 0x10,
	NAND_CMD_CACHEDPROG = 0x15,
	NAND_CMD_READSTART = 0x30,
	NAND_CMD_READCACHESEQ = 0x31,
	NAND_CMD_READCACHEEND = 0x3f,
	NAND_CMD_READOOB = 0x50,
	NAND_CMD_ERASE1 = 0x60,
	NAND_CMD_STATUS = 0x70,
	NAND_CMD_SEQIN = 0x80,
	NAND_CMD_RNDIN = 0x85,
	NAND_CMD_READID = 0x90,
	NAND_CMD_ERASE2 = 0xd0,
	NAND_CMD_RNDOUTSTART = 0xe0,
	NAND_CMD_PARAM = 0xec,
	NAND_CMD_GET_FEATURES = 0xee,
	NAND_CMD_SET_FEATURES = 0xef,
	NAND_CMD_RESET = 0xff,
};
/* The legacy sequencers' "no command". */
#define NAND_CMD_NONE (-1)

#define NAND_STATUS_FAIL 0x01
#define NAND_STATUS_READY 0x40
#define NAND_STATUS_WP 0x80

/* Lines driven by the legacy cmd_ctrl hook. */
#define NAND_NCE 0x01
#define NAND_CLE 0x02
#define NAND_ALE 0x04
#define NAND_CTRL_CLE (NAND_NCE | NAND_CLE)
#define NAND_CTRL_ALE (NAND_NCE | NAND_ALE)
#define NAND_CTRL_CHANGE 0x80

/* Feature parameters are four bytes; feature 0x01 holds the timing mode. */
#define ONFI_SUBFEATURE_PARAM_LEN 4
#define ONFI_FEATURE_ADDR_TIMING_MODE 0x01
#define ONFI_DATA_INTERFACE_NVDDR (1u << 4)
#define ONFI_MAX_TIMING_MODE 5

/* ---- Option bits of nand_chip.options ---- */

#define NAND_BUSWIDTH_16 (1u << 1)
#define NAND_CACHE_PROGRAM (1u << 3)
#define NAND_NEED_READRDY (1u << 8)
#define NAND_NO_SUBPAGE_WRITE (1u << 9)
#define NAND_BROKEN_XD (1u << 10)
#define NAND_ROM (1u << 11)
#define NAND_SUBPAGE_READ (1u << 12)
#define NAND_NEED_SCRAMBLING (1u << 13)
#define NAND_ROW_ADDR_3 (1u << 14)
#define NAND_SKIP_BBTSCAN (1u << 16)
#define NAND_SCAN_SILENT_NODEV (1u << 18)
#define NAND_BUSWIDTH_AUTO (1u << 19)
#define NAND_USES_DMA (1u << 20)
/* The legacy large-page sequencer waits tCCS after a column change. */
#define NAND_WAIT_TCCS (1u << 21)
#define NAND_IS_BOOT_MEDIUM (1u << 22)
#define NAND_KEEP_TIMINGS (1u << 23)
#define NAND_BBM_FIRSTPAGE (1u << 24)
#define NAND_BBM_SECONDPAGE (1u << 25)
#define NAND_BBM_LASTPAGE (1u << 26)
#define NAND_NO_BBM_QUIRK (1u << 27)

/* ---- Bad-block tables (drivers/mtd/nand/raw/bbt.cpp) ---- */

/* Descriptor options; the low four bits give the bits per block on flash. */
#define NAND_BBT_NRBITS_MSK 0x0000000Fu
#define NAND_BBT_1BIT 0x00000001u
#define NAND_BBT_2BIT 0x00000002u
#define NAND_BBT_4BIT 0x00000004u
#define NAND_BBT_8BIT 0x00000008u
#define NAND_BBT_LASTBLOCK 0x00000010u
#define NAND_BBT_ABSPAGE 0x00000020u
#define NAND_BBT_PERCHIP 0x00000080u
#define NAND_BBT_VERSION 0x00000100u
#define NAND_BBT_CREATE 0x00000200u
#define NAND_BBT_CREATE_EMPTY 0x00000400u
#define NAND_BBT_WRITE 0x00002000u
#define NAND_BBT_SAVECONTENT 0x00004000u
/* Chip-level bbt_options. */
#define NAND_BBT_USE_FLASH 0x00020000u
#define NAND_BBT_NO_OOB 0x00040000u
#define NAND_BBT_NO_OOB_BBM 0x00080000u
#define NAND_BBT_DYNAMICSTRUCT 0x80000000u

#define NAND_MAX_CHIPS 8

/* Where one table (or the factory marker) sits and what it looks like. */
struct nand_bbt_descr {
	u32 options;
	int pages[NAND_MAX_CHIPS];
	int offs;
	int veroffs;
	u8 version[NAND_MAX_CHIPS];
	int len;
	int maxblocks;
	int reserved_block_code;
	const u8 *pattern;
};

/* nand_ecc_ctrl.options */
#define NAND_ECC_GENERIC_ERASED_CHECK (1u << 0)
#define NAND_ECC_SOFT_HAMMING_SM_ORDER (1u << 2)

/* nand_ecc_ctrl.hwctl modes */
#define NAND_ECC_READ 0
#define NAND_ECC_WRITE 1
#define NAND_ECC_READSYN 2

/* ---- Interface timings (drivers/mtd/nand/raw/timings.cpp); picoseconds ---- */

struct nand_sdr_timings {
	u64 tBERS_max;
	u32 tCCS_min;
	u64 tPROG_max;
	u64 tR_max;
	u32 tALH_min;
	u32 tADL_min;
	u32 tALS_min;
	u32 tAR_min;
	u32 tCEA_max;
	u32 tCEH_min;
	u32 tCH_min;
	u32 tCHZ_max;
	u32 tCLH_min;
	u32 tCLR_min;
	u32 tCLS_min;
	u32 tCOH_min;
	u32 tCS_min;
	u32 tDH_min;
	u32 tDS_min;
	u32 tFEAT_max;
	u32 tIR_min;
	u32 tITC_max;
	u32 tRC_min;
	u32 tREA_max;
	u32 tREH_min;
	u32 tRHOH_min;
	u32 tRHW_min;
	u32 tRHZ_max;
	u32 tRLOH_min;
	u32 tRP_min;
	u32 tRR_min;
	u64 tRST_max;
	u32 tWB_max;
	u32 tWC_min;
	u32 tWH_min;
	u32 tWHR_min;
	u32 tWP_min;
	u32 tWW_min;
};

struct nand_nvddr_timings {
	u64 tBERS_max;
	u32 tCCS_min;
	u64 tPROG_max;
	u64 tR_max;
	u32 tAC_min;
	u32 tAC_max;
	u32 tADL_min;
	u32 tCAD_min;
	u32 tCAH_min;
	u32 tCALH_min;
	u32 tCALS_min;
	u32 tCAS_min;
	u32 tCEH_min;
	u32 tCH_min;
	u32 tCK_min;
	u32 tCS_min;
	u32 tDH_min;
	u32 tDQSCK_min;
	u32 tDQSCK_max;
	u32 tDQSD_min;
	u32 tDQSD_max;
	u32 tDQSHZ_max;
	u32 tDQSQ_max;
	u32 tDS_min;
	u32 tDSC_min;
	u32 tFEAT_max;
	u32 tITC_max;
	u32 tQHS_max;
	u32 tRHW_min;
	u32 tRR_min;
	u32 tRST_max;
	u32 tWB_max;
	u32 tWHR_min;
	u32 tWRCK_min;
	u32 tWW_min;
};

enum nand_interface_type : u32 {
	NAND_SDR_IFACE = 0,
	NAND_NVDDR_IFACE = 1,
};

struct nand_interface_config {
	enum nand_interface_type type;
	struct {
		u32 mode;
		union {
			struct nand_sdr_timings sdr;
			struct nand_nvddr_timings nvddr;
		};
	} timings;
};

static inline bool nand_interface_is_sdr(const struct nand_interface_config *conf)
{
	return conf->type == NAND_SDR_IFACE;
}
static inline bool nand_interface_is_nvddr(const struct nand_interface_config *conf)
{
	return conf->type == NAND_NVDDR_IFACE;
}
static inline const struct nand_sdr_timings *nand_get_sdr_timings(const struct nand_interface_config *conf)
{
	return nand_interface_is_sdr(conf) ? &conf->timings.sdr : nullptr;
}
static inline const struct nand_nvddr_timings *nand_get_nvddr_timings(const struct nand_interface_config *conf)
{
	return nand_interface_is_nvddr(conf) ? &conf->timings.nvddr : nullptr;
}

/*
 * A named timing of the configuration in force, whichever its type: in
 * picoseconds, as an instruction delay (whole nanoseconds, rounded up) and
 * as a wait-ready timeout (whole milliseconds, rounded up in 64 bits).
 */
#define NAND_COMMON_TIMING_PS(conf, name) \
	(nand_interface_is_sdr(conf) ? (u64)(conf)->timings.sdr.name : (u64)(conf)->timings.nvddr.name)
#define NAND_COMMON_TIMING_NS(conf, name) ((u32)((NAND_COMMON_TIMING_PS(conf, name) + 999) / 1000))
#define NAND_COMMON_TIMING_MS(conf, name) \
	((u32)((NAND_COMMON_TIMING_PS(conf, name) + 999999999ull) / 1000000000ull))

/* ---- Instructions and operations ---- */

enum nand_op_instr_type : u32 {
	NAND_OP_CMD_INSTR = 0,
	NAND_OP_ADDR_INSTR = 1,
	NAND_OP_DATA_IN_INSTR = 2,
	NAND_OP_DATA_OUT_INSTR = 3,
	NAND_OP_WAITRDY_INSTR = 4,
};

struct nand_op_cmd_instr {
	u8 opcode;
};
struct nand_op_addr_instr {
	u32 naddrs;
	const u8 *addrs;
};
struct nand_op_data_instr {
	u32 len;
	union {
		void *in;
		const void *out;
	} buf;
	/* Parameter data rides the low 8 lines even on a 16-bit bus. */
	bool force_8bit;
};
struct nand_op_waitrdy_instr {
	u32 timeout_ms;
};

struct nand_op_instr {
	enum nand_op_instr_type type;
	union {
		struct nand_op_cmd_instr cmd;
		struct nand_op_addr_instr addr;
		struct nand_op_data_instr data;
		struct nand_op_waitrdy_instr waitrdy;
	} ctx;
	/* The least time the controller keeps after the instruction. */
	u32 delay_ns;
};

static inline bool nand_instr_is_data(const struct nand_op_instr *instr)
{
	return instr->type == NAND_OP_DATA_IN_INSTR || instr->type == NAND_OP_DATA_OUT_INSTR;
}

#define NAND_OP_CMD(id, ns) {.type = NAND_OP_CMD_INSTR, .ctx = {.cmd = {.opcode = (id)}}, .delay_ns = (ns)}
#define NAND_OP_ADDR(ncycles, cycles, ns) \
	{.type = NAND_OP_ADDR_INSTR, .ctx = {.addr = {.naddrs = (ncycles), .addrs = (cycles)}}, .delay_ns = (ns)}
#define NAND_OP_DATA_IN(l, b, ns) \
	{.type = NAND_OP_DATA_IN_INSTR, .ctx = {.data = {.len = (l), .buf = {.in = (b)}, .force_8bit = false}}, .delay_ns = (ns)}
#define NAND_OP_DATA_OUT(l, b, ns) \
	{.type = NAND_OP_DATA_OUT_INSTR, .ctx = {.data = {.len = (l), .buf = {.out = (b)}, .force_8bit = false}}, .delay_ns = (ns)}
#define NAND_OP_8BIT_DATA_IN(l, b, ns) \
	{.type = NAND_OP_DATA_IN_INSTR, .ctx = {.data = {.len = (l), .buf = {.in = (b)}, .force_8bit = true}}, .delay_ns = (ns)}
#define NAND_OP_8BIT_DATA_OUT(l, b, ns) \
	{.type = NAND_OP_DATA_OUT_INSTR, .ctx = {.data = {.len = (l), .buf = {.out = (b)}, .force_8bit = true}}, .delay_ns = (ns)}
#define NAND_OP_WAIT_RDY(tout_ms, ns) \
	{.type = NAND_OP_WAITRDY_INSTR, .ctx = {.waitrdy = {.timeout_ms = (tout_ms)}}, .delay_ns = (ns)}

struct nand_operation {
	u32 cs;
	const struct nand_op_instr *instrs;
	u32 ninstrs;
};

#define NAND_OPERATION(_cs, _instrs) {.cs = (_cs), .instrs = (_instrs), .ninstrs = ARRAY_SIZE(_instrs)}

/* A slice of an operation handed to one parser pattern. */
struct nand_subop {
	u32 cs;
	const struct nand_op_instr *instrs;
	u32 ninstrs;
	/* Cycles or bytes of the first instruction an earlier slice handled. */
	u32 first_instr_start_off;
	/* Where the slice stops inside its last instruction; 0 when it takes it whole. */
	u32 last_instr_end_off;
};

struct nand_op_parser_pattern_elem {
	enum nand_op_instr_type type;
	bool optional;
	/* maxcycles of an address element, maxlen of a data element; 0 is unlimited. */
	u32 ctx;
};

struct nand_op_parser_pattern {
	const struct nand_op_parser_pattern_elem *elems;
	u32 nelems;
	int (*exec)(struct nand_chip *chip, const struct nand_subop *subop);
};

struct nand_op_parser {
	const struct nand_op_parser_pattern *patterns;
	u32 npatterns;
};

/* ---- Controller ---- */

struct nand_controller_ops {
	int (*attach_chip)(struct nand_chip *chip);
	void (*detach_chip)(struct nand_chip *chip);
	int (*exec_op)(struct nand_chip *chip, const struct nand_operation *op, bool check_only);
	/* chipnr -1: only say whether conf can be used. */
	int (*setup_interface)(struct nand_chip *chip, int chipnr, const struct nand_interface_config *conf);
};

struct nand_controller {
	struct mutex lock;
	const struct nand_controller_ops *ops;
	struct {
		unsigned int data_only_read : 1;
		unsigned int cont_read : 1;
	} supported_op;
};

/* ---- Chip ---- */

struct nand_id {
	u8 data[8];
	int len;
};

/* What the parameter-page code keeps of an ONFI page. */
struct onfi_params {
	s32 version;
	u16 tPROG;
	u16 tBERS;
	u16 tR;
	u16 tCCS;
	bool fast_tCAD;
	u16 sdr_timing_modes;
	u16 nvddr_timing_modes;
	u16 vendor_revision;
	u8 vendor[88];
};

#define NAND_FEATURE_BITS 256

struct nand_parameters {
	const char *model;
	bool supports_set_get_features;
	bool supports_read_cache;
	DECLARE_BITMAP(set_feature_list, NAND_FEATURE_BITS);
	DECLARE_BITMAP(get_feature_list, NAND_FEATURE_BITS);
	struct onfi_params *onfi;
};

struct nand_manufacturer_desc;

struct nand_manufacturer {
	const struct nand_manufacturer_desc *desc;
	void *priv;
};

struct nand_chip_ops {
	int (*suspend)(struct nand_chip *chip);
	void (*resume)(struct nand_chip *chip);
	int (*lock_area)(struct nand_chip *chip, loff_t ofs, u64 len);
	int (*unlock_area)(struct nand_chip *chip, loff_t ofs, u64 len);
	int (*setup_read_retry)(struct nand_chip *chip, int retry_mode);
	int (*choose_interface_config)(struct nand_chip *chip, struct nand_interface_config *iface);
};

struct nand_legacy {
	void *io_addr_r;
	void *io_addr_w;
	void (*select_chip)(struct nand_chip *chip, int cs);
	u8 (*read_byte)(struct nand_chip *chip);
	void (*write_byte)(struct nand_chip *chip, u8 byte);
	void (*write_buf)(struct nand_chip *chip, const u8 *buf, int len);
	void (*read_buf)(struct nand_chip *chip, u8 *buf, int len);
	/* dat -1 drives the lines alone. */
	void (*cmd_ctrl)(struct nand_chip *chip, int dat, unsigned int ctrl);
	void (*cmdfunc)(struct nand_chip *chip, unsigned int command, int column, int page_addr);
	int (*dev_ready)(struct nand_chip *chip);
	int (*waitfunc)(struct nand_chip *chip);
	int (*block_bad)(struct nand_chip *chip, loff_t ofs);
	int (*block_markbad)(struct nand_chip *chip, loff_t ofs);
	int (*set_features)(struct nand_chip *chip, int feature_addr, u8 *subfeature_para);
	int (*get_features)(struct nand_chip *chip, int feature_addr, u8 *subfeature_para);
	int chip_delay;
	struct nand_controller dummy_controller;
};

struct nand_ecc_ctrl {
	enum nand_ecc_engine_type engine_type;
	enum nand_ecc_placement placement;
	enum nand_ecc_algo algo;
	int steps;
	int size;
	int bytes;
	int total;
	int strength;
	int prepad;
	int postpad;
	u32 options;
	u8 *calc_buf;
	u8 *code_buf;
	void (*hwctl)(struct nand_chip *chip, int mode);
	int (*calculate)(struct nand_chip *chip, const u8 *dat, u8 *ecc_code);
	int (*correct)(struct nand_chip *chip, u8 *dat, u8 *read_ecc, u8 *calc_ecc);
	int (*read_page_raw)(struct nand_chip *chip, u8 *buf, int oob_required, int page);
	int (*write_page_raw)(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
	int (*read_page)(struct nand_chip *chip, u8 *buf, int oob_required, int page);
	int (*read_subpage)(struct nand_chip *chip, u32 offs, u32 len, u8 *buf, int page);
	int (*write_subpage)(struct nand_chip *chip, u32 offset, u32 data_len, const u8 *data_buf,
			     int oob_required, int page);
	int (*write_page)(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
	int (*write_oob_raw)(struct nand_chip *chip, int page);
	int (*read_oob_raw)(struct nand_chip *chip, int page);
	int (*read_oob)(struct nand_chip *chip, int page);
	int (*write_oob)(struct nand_chip *chip, int page);
};

struct nand_secure_region {
	u64 offset;
	u64 size;
};

struct nand_bbt_descr;

struct nand_chip {
	struct nand_device base;
	struct nand_id id;
	struct nand_parameters parameters;
	struct nand_manufacturer manufacturer;
	struct nand_chip_ops ops;
	struct nand_legacy legacy;
	u32 options;
	const struct nand_interface_config *current_interface_config;
	struct nand_interface_config *best_interface_config;
	u32 bbt_erase_shift;
	u32 bbt_options;
	u32 badblockpos;
	u32 badblockbits;
	struct nand_bbt_descr *bbt_td;
	struct nand_bbt_descr *bbt_md;
	struct nand_bbt_descr *badblock_pattern;
	u8 *bbt;
	u32 page_shift;
	u32 phys_erase_shift;
	u32 chip_shift;
	u32 pagemask;
	u32 subpagesize;
	u8 *data_buf;
	u8 *oob_poi;
	struct {
		u32 bitflips;
		int page;
	} pagecache;
	u32 buf_align;
	struct mutex lock;
	unsigned int suspended : 1;
	wait_queue_head_t resume_wq;
	int cur_cs;
	int read_retries;
	struct nand_secure_region *secure_regions;
	u8 nr_secure_regions;
	struct {
		bool ongoing;
		u32 first_page;
		u32 pause_page;
		u32 last_page;
	} cont_read;
	struct nand_controller *controller;
	struct nand_ecc_ctrl ecc;
	void *priv;
};
static_assert(offsetof(struct nand_chip, base) == 0, "nand_chip: the nand_device comes first");

static inline struct nand_chip *mtd_to_nand(struct mtd_info *mtd) { return (struct nand_chip *)mtd; }
static inline struct mtd_info *nand_to_mtd(struct nand_chip *chip) { return &chip->base.mtd; }
static inline struct nand_device *nand_to_nanddev(struct nand_chip *chip) { return &chip->base; }
static inline void *nand_get_controller_data(struct nand_chip *chip) { return chip->priv; }
static inline void nand_set_controller_data(struct nand_chip *chip, void *priv) { chip->priv = priv; }

/* ---- The chip record and operation runner (chip.cpp) ---- */

void nand_select_target(struct nand_chip *chip, unsigned int cs);
void nand_deselect_target(struct nand_chip *chip);
bool nand_has_exec_op(struct nand_chip *chip);
int nand_exec_op(struct nand_chip *chip, const struct nand_operation *op);
int nand_check_op(struct nand_chip *chip, const struct nand_operation *op);
int nand_op_parser_exec_op(struct nand_chip *chip, const struct nand_op_parser *parser,
			   const struct nand_operation *op, bool check_only);
u32 nand_subop_get_addr_start_off(const struct nand_subop *subop, u32 instr_idx);
u32 nand_subop_get_num_addr_cyc(const struct nand_subop *subop, u32 instr_idx);
u32 nand_subop_get_data_start_off(const struct nand_subop *subop, u32 instr_idx);
u32 nand_subop_get_data_len(const struct nand_subop *subop, u32 instr_idx);
void nand_get_device(struct nand_chip *chip);
void nand_release_device(struct nand_chip *chip);
void nand_extract_bits(u8 *dst, u32 dst_off, const u8 *src, u32 src_off, u32 nbits);
int rawnand_dt_parse_gpio_cs(struct device *dev, struct gpio_desc ***cs_array, unsigned int *ncs_array);

/* ---- Standard chip operations (ops.cpp) ---- */

int nand_reset_op(struct nand_chip *chip);
int nand_readid_op(struct nand_chip *chip, u8 addr, void *buf, unsigned int len);
int nand_read_param_page_op(struct nand_chip *chip, u8 page, void *buf, unsigned int len);
int nand_status_op(struct nand_chip *chip, u8 *status);
int nand_exit_status_op(struct nand_chip *chip);
int nand_change_read_column_op(struct nand_chip *chip, unsigned int offset_in_page, void *buf,
			       unsigned int len, bool force_8bit);
int nand_change_write_column_op(struct nand_chip *chip, unsigned int offset_in_page, const void *buf,
				unsigned int len, bool force_8bit);
int nand_read_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page, void *buf,
		      unsigned int len);
int nand_read_oob_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_oob, void *buf,
		     unsigned int len);
int nand_prog_page_begin_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page,
			    const void *buf, unsigned int len);
int nand_prog_page_end_op(struct nand_chip *chip);
int nand_prog_page_op(struct nand_chip *chip, unsigned int page, unsigned int offset_in_page, const void *buf,
		      unsigned int len);
int nand_erase_op(struct nand_chip *chip, unsigned int eraseblock);
int nand_read_data_op(struct nand_chip *chip, void *buf, unsigned int len, bool force_8bit, bool check_only);
int nand_write_data_op(struct nand_chip *chip, const void *buf, unsigned int len, bool force_8bit);
int nand_get_features_op(struct nand_chip *chip, u8 feature, void *data);
int nand_set_features_op(struct nand_chip *chip, u8 feature, const void *data);
/* Whether the chip lists the feature address for reading, or for setting. */
bool nand_supports_get_features(struct nand_chip *chip, int addr);
bool nand_supports_set_features(struct nand_chip *chip, int addr);
int nand_get_features(struct nand_chip *chip, int addr, u8 *subfeature_param);
int nand_set_features(struct nand_chip *chip, int addr, u8 *subfeature_param);
int nand_soft_waitrdy(struct nand_chip *chip, unsigned long timeout_ms);
int nand_gpio_waitrdy(struct nand_chip *chip, struct gpio_desc *gpiod, unsigned long timeout_ms);
void nand_wait_readrdy(struct nand_chip *chip);
/* Whether the controller can run sequential cache reads: 0 or -EOPNOTSUPP. */
int nand_check_cont_read_op(struct nand_chip *chip);
/* A sequential cache read stops at the end of a LUN: sets cont_read.pause_page. */
void nand_cont_read_cap_pause(struct nand_chip *chip);

/* ---- Legacy hooks (legacy.cpp) ---- */

void nand_legacy_set_defaults(struct nand_chip *chip);
void nand_legacy_adjust_cmdfunc(struct nand_chip *chip);
int nand_legacy_check_hooks(struct nand_chip *chip);
void nand_wait_ready(struct nand_chip *chip);
int nand_get_set_features_notsupp(struct nand_chip *chip, int addr, u8 *subfeature_param);

/* ---- Page and spare-area I/O (page_io.cpp) ---- */

/*
 * mtd read_oob/write_oob. The chip's oob_poi is data_buf + writesize (the
 * monolithic raw operations move both in one transfer).
 */
int nand_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops);
int nand_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops);
/* Whether [offset, offset + size) touches a secure region. */
bool nand_range_secured(struct nand_chip *chip, u64 offset, u64 size);
/* The selected target refuses programs (or its status cannot be read). */
bool nand_chip_write_protected(struct nand_chip *chip);
void nand_invalidate_page_cache(struct nand_chip *chip);
/* A place-mode data write without the device lock (the panic write). */
int nand_write_in_place(struct nand_chip *chip, u64 to, size_t len, size_t *retlen, const u8 *buf);
/* A spare-area-only write; the caller holds the device lock. */
int nand_write_oob_unlocked(struct nand_chip *chip, u64 to, struct mtd_oob_ops *ops);

int nand_read_page_raw(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_write_page_raw(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_monolithic_read_page_raw(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_monolithic_write_page_raw(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_read_page_raw_notsupp(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_write_page_raw_notsupp(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_read_page_swecc(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_write_page_swecc(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_read_subpage(struct nand_chip *chip, u32 data_offs, u32 readlen, u8 *bufpoi, int page);
int nand_read_page_hwecc(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_read_page_hwecc_oob_first(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_write_page_hwecc(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_write_subpage_hwecc(struct nand_chip *chip, u32 offset, u32 data_len, const u8 *buf, int oob_required,
			     int page);
int nand_read_page_syndrome(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_write_page_syndrome(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_read_page_raw_syndrome(struct nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_write_page_raw_syndrome(struct nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_read_oob_std(struct nand_chip *chip, int page);
int nand_write_oob_std(struct nand_chip *chip, int page);
int nand_read_oob_syndrome(struct nand_chip *chip, int page);
int nand_write_oob_syndrome(struct nand_chip *chip, int page);
/* Zero bits of an erased-looking chunk, or -EBADMSG past the threshold. */
int nand_check_erased_ecc_chunk(void *data, int datalen, void *ecc, int ecclen, void *extraoob, int extraooblen,
				int bitflips_threshold);

int rawnand_sw_hamming_init(struct nand_chip *chip);
int rawnand_sw_hamming_calculate(struct nand_chip *chip, const u8 *buf, u8 *code);
int rawnand_sw_hamming_correct(struct nand_chip *chip, u8 *buf, u8 *read_ecc, u8 *calc_ecc);
void rawnand_sw_hamming_cleanup(struct nand_chip *chip);
int rawnand_sw_bch_init(struct nand_chip *chip);
int rawnand_sw_bch_correct(struct nand_chip *chip, u8 *buf, u8 *read_ecc, u8 *calc_ecc);
void rawnand_sw_bch_cleanup(struct nand_chip *chip);

/* ---- Erase, markers and power states (erase.cpp) ---- */

int nand_erase_nand(struct nand_chip *chip, struct erase_info *instr, int allowbbt);
int nand_markbad_bbm(struct nand_chip *chip, loff_t ofs);
int nand_isbad_bbm(struct nand_chip *chip, loff_t ofs);
/* The next marker page at or after page, or -EINVAL. */
int nand_bbm_get_next_page(struct nand_chip *chip, int page);
void panic_nand_wait(struct nand_chip *chip, unsigned long timeo);
/* Fills the mtd_info's slots with the raw NAND operations. */
void nand_wire_mtd_ops(struct nand_chip *chip);
/* erase, markbad, isbad of a raw NAND chip as a nand_device. */
extern const struct nand_ops rawnand_device_ops;
extern const struct mtd_pairing_scheme dist3_pairing_scheme;

/* ---- Bad-block table (bbt.cpp) ---- */

int nand_create_bbt(struct nand_chip *chip);
int nand_isbad_bbt(struct nand_chip *chip, loff_t offs, int allowbbt);
int nand_isreserved_bbt(struct nand_chip *chip, loff_t offs);
int nand_markbad_bbt(struct nand_chip *chip, loff_t offs);
int nand_update_bbt(struct nand_chip *chip, loff_t offs);
/* Frees the RAM table and a descriptor this layer allocated. */
void nand_free_bbt(struct nand_chip *chip);

/* ---- Timings (timings.cpp) ---- */

const struct nand_interface_config *nand_get_reset_interface_config(void);
unsigned int onfi_find_closest_sdr_mode(const struct nand_sdr_timings *maker_timings);
unsigned int onfi_find_closest_nvddr_mode(const struct nand_nvddr_timings *maker_timings);
void onfi_fill_interface_config(struct nand_chip *chip, struct nand_interface_config *iface,
				enum nand_interface_type type, unsigned int timing_mode);

/* ---- Interface reset and set-up (interface.cpp) ---- */

int nand_reset(struct nand_chip *chip, int chipnr);
int nand_reset_interface(struct nand_chip *chip, int chipnr);
int nand_setup_interface(struct nand_chip *chip, int chipnr);
int nand_choose_best_sdr_timings(struct nand_chip *chip, struct nand_interface_config *iface,
				 struct nand_sdr_timings *maker_timings);
int nand_choose_best_nvddr_timings(struct nand_chip *chip, struct nand_interface_config *iface,
				   struct nand_nvddr_timings *maker_timings);

/* ---- Chip identification (ids.cpp, onfi.cpp, jedec.cpp, scan.cpp) ---- */

/* One row of an ID table: a full-ID row, or a short row on the device byte. */
struct nand_flash_dev {
	const char *name;
	/* Short rows: byte 0 (mfr_id) is 0, any maker; byte 1 is dev_id. */
	u8 id[8];
	u32 pagesize;
	u32 chipsize;
	u32 erasesize;
	u32 options;
	u16 id_len;
	u16 oobsize;
	struct {
		u16 strength_ds;
		u16 step_ds;
	} ecc;
};

/* What a maker adds to the core's handling of its chips. */
struct nand_manufacturer_ops {
	void (*detect)(struct nand_chip *chip);
	int (*init)(struct nand_chip *chip);
	void (*cleanup)(struct nand_chip *chip);
	void (*fixup_onfi_param_page)(struct nand_chip *chip, void *p);
};

struct nand_manufacturer_desc {
	s32 id;
	const char *name;
	const struct nand_manufacturer_ops *ops;
};

/* The built-in ID table, ending with a row without a name. */
extern struct nand_flash_dev nand_flash_ids[];
const struct nand_manufacturer_desc *nand_get_manufacturer(u8 id);
u16 onfi_crc16(u16 crc, const u8 *p, size_t len);
int nand_onfi_detect(struct nand_chip *chip);
int nand_jedec_detect(struct nand_chip *chip);

/* A controller's ECC choices, for nand_ecc_choose_conf. */
struct nand_ecc_step_info {
	int stepsize;
	const int *strengths;
	int nstrengths;
};

struct nand_ecc_caps {
	const struct nand_ecc_step_info *stepinfos;
	int nstepinfos;
	int (*calc_ecc_bytes)(int step_size, int strength);
};

int nand_scan_with_ids(struct nand_chip *chip, unsigned int maxchips, struct nand_flash_dev *ids);
static inline int nand_scan(struct nand_chip *chip, unsigned int maxchips)
{
	return nand_scan_with_ids(chip, maxchips, nullptr);
}
void nand_cleanup(struct nand_chip *chip);
void nand_decode_ext_id(struct nand_chip *chip);
int nand_ecc_choose_conf(struct nand_chip *chip, const struct nand_ecc_caps *caps, int oobavail);
void sanitize_string(u8 *s, size_t len);
