/*
 * Memory-technology devices (drivers/mtd/): every raw flash chip (the
 * master) and every partition cut from one is an mtd_info with a number
 * in one device table. Users hold a counted reference and go through the
 * checked entry points, always naming the device they hold with offsets
 * relative to it; the core adds the partition offsets and calls the
 * master's operation slots. Partitions have no slots of their own.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/idr.h>
#include <zelvo/kref.h>
#include <zelvo/mutex.h>
#include <zelvo/device.h>
#include <zelvo/notifier.h>

struct module;
struct dentry;
struct kvec;
struct nvmem_device;
struct backing_dev_info;

/* Type codes: types 4 and 8 are NAND; 5 and anything above 8 read "unknown". */
enum : u8 {
	MTD_TYPE_ABSENT = 0,
	MTD_TYPE_RAM = 1,
	MTD_TYPE_ROM = 2,
	MTD_TYPE_NOR = 3,
	MTD_TYPE_NAND = 4,
	MTD_TYPE_DATAFLASH = 6,
	MTD_TYPE_UBI = 7,
	MTD_TYPE_MLC_NAND = 8,
};

/* Capability flags the core reads; drivers' further bits pass through. */
#define MTD_FLAG_WRITEABLE 0x400u
/* Single bits can be cleared without erasing (NOR). */
#define MTD_FLAG_BIT_WRITEABLE 0x800u
/* The device never erases: it may have neither an erase slot nor an erase size. */
#define MTD_FLAG_NO_ERASE 0x1000u
/* Locked at power-up: registration unlocks the whole device. */
#define MTD_FLAG_POWERUP_LOCK 0x2000u
/* A partition of an MLC NAND master using one page of each pairing group. */
#define MTD_FLAG_SLC_EMULATION 0x4000u

/* mtd_oob_ops.mode */
enum {
	/* OOB bytes at ooboffs of the whole spare area. */
	MTD_OOB_MODE_PLACE = 0,
	/* OOB bytes into the free bytes of the layout. */
	MTD_OOB_MODE_AUTO = 1,
	/* Data and spare area as stored, without ECC. */
	MTD_OOB_MODE_RAW = 2,
};

/* erase_info.fail_addr before a driver names a failing address. */
#define MTD_FAIL_ADDR_UNKNOWN (~(u64)0)

/* Device numbers: character nodes (90, 2N) and (90, 2N+1); block nodes (31, N). */
#define MTD_CHAR_MAJOR 90
#define MTD_BLOCK_MAJOR 31

/* Accumulated ECC and bad-block counts; user space reads this record as it is. */
struct mtd_ecc_stats {
	u32 corrected;
	u32 failed;
	u32 badblocks;
	u32 bbtblocks;
};
static_assert(sizeof(struct mtd_ecc_stats) == 16, "mtd_ecc_stats: four u32 counters");

/* One one-time-programmable region, as the OTP info slots list them and user space reads them. */
struct otp_info {
	u32 start;
	u32 length;
	u32 locked;
};
static_assert(sizeof(struct otp_info) == 12, "otp_info: start, length, locked");

struct mtd_erase_region_info {
	u64 offset;
	u32 erasesize;
	u32 numblocks;
	unsigned long *lockmap;
};

/* An erase request; fail_addr is MTD_FAIL_ADDR_UNKNOWN unless the driver names the first failing address. */
struct erase_info {
	u64 addr;
	u64 len;
	u64 fail_addr;
};

/* A read's ECC result. */
struct mtd_req_stats {
	u32 uncorrectable_errors;
	u32 corrected_bitflips;
	u32 max_bitflips;
};

/* A data-plus-OOB transfer. */
struct mtd_oob_ops {
	u32 mode;
	u32 len;
	u32 retlen;
	u32 ooblen;
	u32 oobretlen;
	/* Offset inside the spare area of the first write unit. */
	u32 ooboffs;
	u8 *datbuf;
	u8 *oobbuf;
	struct mtd_req_stats *stats;
};

/* A section of the spare area. */
struct mtd_oob_region {
	u32 offset;
	u32 length;
};

/*
 * A driver's numbered ECC and free sections of the spare area: each answers
 * 0 after filling the region, -ERANGE past the last section.
 */
struct mtd_ooblayout_ops {
	int (*ecc)(struct mtd_info *mtd, int section, struct mtd_oob_region *oobecc);
	int (*free)(struct mtd_info *mtd, int section, struct mtd_oob_region *oobfree);
};

/* Where a write unit of an MLC eraseblock lies: its pair and its group inside the pair. */
struct mtd_pairing_info {
	int pair;
	int group;
};

/* Pages sharing one cell of an MLC chip; ngroups 0 counts as 1. */
struct mtd_pairing_scheme {
	int ngroups;
	int (*get_info)(struct mtd_info *master, int wunit, struct mtd_pairing_info *info);
	int (*get_wunit)(struct mtd_info *master, const struct mtd_pairing_info *info);
};

/* A user told of every device: add at registration (and for those there already), remove at removal. */
struct mtd_notifier {
	void (*add)(struct mtd_info *mtd);
	void (*remove)(struct mtd_info *mtd);
	struct list_head list;
};

struct mtd_info {
	u8 type;
	u32 flags;
	u64 size;
	/* The main eraseblock size (the largest when regions differ). */
	u32 erasesize;
	/* A smaller erase granule the chip also has, or 0. */
	u32 erasesize_minor;
	/* The minimal writable unit: 1 for NOR, a page or sub-page for NAND; never 0. */
	u32 writesize;
	u32 writebufsize;
	/* Spare bytes per write unit, and those not taken by ECC. */
	u32 oobsize;
	u32 oobavail;
	/* log2 and mask of the sizes that are powers of two, else 0. */
	u32 erasesize_shift;
	u32 writesize_shift;
	u32 erasesize_mask;
	u32 writesize_mask;
	/* Corrected bitflips of one ECC step at or above which a read answers -EUCLEAN. */
	u32 bitflip_threshold;
	const char *name;
	int index;
	const struct mtd_ooblayout_ops *ooblayout;
	const struct mtd_pairing_scheme *pairing;
	u32 ecc_step_size;
	/* Bits corrected per step; 0 = no ECC. */
	u32 ecc_strength;
	int numeraseregions;
	struct mtd_erase_region_info *eraseregions;

	/* The master's operations, given the master and absolute offsets. */
	int (*erase)(struct mtd_info *mtd, struct erase_info *instr);
	int (*point)(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
		     resource_size_t *phys);
	int (*unpoint)(struct mtd_info *mtd, loff_t from, size_t len);
	int (*read)(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
	int (*write)(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
	int (*panic_write)(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
	/* A read's result is the largest count of bitflips corrected in one ECC step, or an error. */
	int (*read_oob)(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops);
	int (*write_oob)(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops);
	int (*get_fact_prot_info)(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf);
	int (*read_fact_prot_reg)(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
	int (*get_user_prot_info)(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf);
	int (*read_user_prot_reg)(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
	int (*write_user_prot_reg)(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
	int (*lock_user_prot_reg)(struct mtd_info *mtd, loff_t from, size_t len);
	int (*erase_user_prot_reg)(struct mtd_info *mtd, loff_t from, size_t len);
	int (*writev)(struct mtd_info *mtd, const struct kvec *vecs, unsigned long count, loff_t to, size_t *retlen);
	void (*sync)(struct mtd_info *mtd);
	int (*lock)(struct mtd_info *mtd, loff_t ofs, u64 len);
	int (*unlock)(struct mtd_info *mtd, loff_t ofs, u64 len);
	int (*is_locked)(struct mtd_info *mtd, loff_t ofs, u64 len);
	int (*block_isreserved)(struct mtd_info *mtd, loff_t ofs);
	int (*block_isbad)(struct mtd_info *mtd, loff_t ofs);
	int (*block_markbad)(struct mtd_info *mtd, loff_t ofs);
	int (*max_bad_blocks)(struct mtd_info *mtd, loff_t ofs, size_t len);
	int (*suspend)(struct mtd_info *mtd);
	void (*resume)(struct mtd_info *mtd);
	void (*reboot)(struct mtd_info *mtd);
	/* Called with the device a user takes, before the module reference; put with the master. */
	int (*get_device)(struct mtd_info *mtd);
	void (*put_device)(struct mtd_info *mtd);

	/* A panic write has been issued. */
	bool oops_panic_write;
	/* Registered when the reboot slot is set. */
	struct notifier_block reboot_notifier;
	struct mtd_ecc_stats ecc_stats;
	/* log2 of the sub-pages per page. */
	int subpage_sft;
	void *priv;
	struct module *owner;
	struct device dev;
	/* Users' references; a master's count is its registration alone. */
	struct kref refcnt;
	struct dentry *dbg_dir;
	/* Read-only providers over the contents and over the OTP areas, or none. */
	struct nvmem_device *nvmem;
	struct nvmem_device *otp_user_nvmem;
	struct nvmem_device *otp_factory_nvmem;
	/* The device a partition was cut from; none for a master. */
	struct mtd_info *parent;
	/* Partitions cut from this device. */
	struct list_head partitions;
	struct {
		/* The link in the parent's partitions. */
		struct list_head node;
		/* From the start of the parent. */
		u64 offset;
		u64 size;
		/* The flags computed at creation. */
		u32 flags;
	} part;
	struct {
		/* Guards every partition list below this master. */
		struct mutex partitions_lock;
		/* Serialises the character devices' control requests. */
		struct mutex chrdev_lock;
		unsigned int suspended : 1;
	} master;
};

/* The device a chain of partitions was cut from. */
static inline struct mtd_info *mtd_master_of(struct mtd_info *mtd)
{
	while (mtd->parent)
		mtd = mtd->parent;
	return mtd;
}

static inline bool mtd_is_partition(const struct mtd_info *mtd) { return mtd->parent != nullptr; }

/* Waits until the master has finished what it was asked to do, when it can tell. */
static inline void mtd_sync(struct mtd_info *mtd)
{
	struct mtd_info *master = mtd_master_of(mtd);

	if (master->sync)
		master->sync(master);
}

/* An offset on the device as an offset on its master: the partition offsets of the chain added. */
static inline u64 mtd_master_offset(const struct mtd_info *mtd, u64 ofs)
{
	for (; mtd->parent; mtd = mtd->parent)
		ofs += mtd->part.offset;
	return ofs;
}

static inline bool mtd_type_nand(const struct mtd_info *mtd)
{
	return mtd->type == MTD_TYPE_NAND || mtd->type == MTD_TYPE_MLC_NAND;
}

/* ---- The device table (drivers/mtd/mtdcore.cpp) ---- */

extern struct idr mtd_idr;
extern struct mutex mtd_table_mutex;
extern struct device_class mtd_class;
/* The backing device of superblocks on MTD devices: no read-ahead. */
extern struct backing_dev_info *mtd_backing_dev;
/* The debugfs switch "expert_analysis_mode". */
extern bool mtd_expert_analysis_mode;

struct mtd_partition;
struct mtd_part_parser_data;

/*
 * Registers a master: its OTP providers, then partitions from the parsers
 * (types: names ending in none, or none for the defaults), or the fallback
 * table, or the master whole. 0 or a negative error, leaving nothing behind.
 */
[[nodiscard]] int mtd_device_parse_register(struct mtd_info *mtd, const char *const *types,
					    struct mtd_part_parser_data *parser_data,
					    const struct mtd_partition *parts, int nr_parts);
static inline int mtd_device_register(struct mtd_info *mtd, const struct mtd_partition *parts, int nr_parts)
{
	return mtd_device_parse_register(mtd, nullptr, nullptr, parts, nr_parts);
}
int mtd_device_unregister(struct mtd_info *master);
/* One device into the table and the device model, or out of them: 0 or a negative error. */
[[nodiscard]] int add_mtd_device(struct mtd_info *mtd);
int del_mtd_device(struct mtd_info *mtd);

/*
 * References: by number (mtd none, num >= 0), by number checked against
 * mtd, or by pointer (num -1). The device or an error pointer (-ENODEV).
 */
struct mtd_info *get_mtd_device(struct mtd_info *mtd, int num);
struct mtd_info *get_mtd_device_nm(const char *name);
/* -EPROBE_DEFER while no device has the node. */
struct mtd_info *of_get_mtd_device_by_node(struct device_node *np);
/* The plain forms take mtd_table_mutex; the double-underscore forms expect it held. */
[[nodiscard]] int __get_mtd_device(struct mtd_info *mtd);
void __put_mtd_device(struct mtd_info *mtd);
void put_mtd_device(struct mtd_info *mtd);
/* The registered device with the smallest number >= i, or none; under mtd_table_mutex. */
struct mtd_info *__mtd_next_device(int i);
#define for_each_registered_mtd(mtd) \
	for ((mtd) = __mtd_next_device(0); (mtd); (mtd) = __mtd_next_device((mtd)->index + 1))

int register_mtd_user(struct mtd_notifier *new_user);
int unregister_mtd_user(struct mtd_notifier *old_user);

/* A buffer of at most *size bytes (capped at 8 MiB, halved while memory is short); *size says what it got. */
void *mtd_kmalloc_up_to(const struct mtd_info *mtd, size_t *size);

/* ---- I/O entry points (drivers/mtd/mtd_io.cpp) ---- */

/* Reads answer -EUCLEAN (data good, rewrite it) or -EBADMSG (uncorrectable) with the data delivered. */
int mtd_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int mtd_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int mtd_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops);
int mtd_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops);
/* -ENOTSUPP on a device that cannot erase. */
int mtd_erase(struct mtd_info *mtd, struct erase_info *instr);
int mtd_lock(struct mtd_info *mtd, loff_t ofs, u64 len);
int mtd_unlock(struct mtd_info *mtd, loff_t ofs, u64 len);
int mtd_is_locked(struct mtd_info *mtd, loff_t ofs, u64 len);
/* 1 bad, 0 good (also without bad-block support), or a negative error. */
int mtd_block_isbad(struct mtd_info *mtd, loff_t ofs);
int mtd_block_isreserved(struct mtd_info *mtd, loff_t ofs);
int mtd_block_markbad(struct mtd_info *mtd, loff_t ofs);
int mtd_point(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, void **virt, resource_size_t *phys);
int mtd_unpoint(struct mtd_info *mtd, loff_t from, size_t len);
/* The mapped address of [offset, offset + len), or a negative error (-ENOSYS when only part maps). */
unsigned long mtd_get_unmapped_area(struct mtd_info *mtd, unsigned long len, unsigned long offset,
				    unsigned long flags);
int mtd_panic_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int mtd_writev(struct mtd_info *mtd, const struct kvec *vecs, unsigned long count, loff_t to, size_t *retlen);
/* OTP areas: addresses are never translated. */
int mtd_get_fact_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf);
int mtd_read_fact_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int mtd_get_user_prot_info(struct mtd_info *mtd, size_t len, size_t *retlen, struct otp_info *buf);
int mtd_read_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
/* -ENOSPC when nothing could be written. */
int mtd_write_user_prot_reg(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int mtd_lock_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len);
int mtd_erase_user_prot_reg(struct mtd_info *mtd, loff_t from, size_t len);
/* MLC pairing: the master's group count (at least 1) and the conversions of a write unit. */
int mtd_pairing_groups(struct mtd_info *mtd);
int mtd_wunit_to_pairing_info(struct mtd_info *mtd, int wunit, struct mtd_pairing_info *info);
int mtd_pairing_info_to_wunit(struct mtd_info *mtd, const struct mtd_pairing_info *info);
/* Whether bad-block checks are switched off for post-mortem work; warns the first time it answers yes. */
bool mtd_check_expert_analysis_mode(void);

/* ---- OOB layouts (drivers/mtd/mtd_io.cpp): -ENOTSUPP when the master has no layout ---- */

int mtd_ooblayout_ecc(struct mtd_info *mtd, int section, struct mtd_oob_region *oobecc);
int mtd_ooblayout_free(struct mtd_info *mtd, int section, struct mtd_oob_region *oobfree);
int mtd_ooblayout_find_eccregion(struct mtd_info *mtd, int eccbyte, int *section, struct mtd_oob_region *oobregion);
int mtd_ooblayout_get_eccbytes(struct mtd_info *mtd, u8 *eccbuf, const u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_set_eccbytes(struct mtd_info *mtd, const u8 *eccbuf, u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_get_databytes(struct mtd_info *mtd, u8 *databuf, const u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_set_databytes(struct mtd_info *mtd, const u8 *databuf, u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_count_freebytes(struct mtd_info *mtd);
int mtd_ooblayout_count_eccbytes(struct mtd_info *mtd);
