/*
 * UBI: volumes over raw flash. The record of one attached UBI device, the
 * global device table, and the services of the lowest layers: flash I/O on
 * physical eraseblocks (io.cpp), messages, dumps and the debugging
 * switches (debug.cpp) and small helpers (misc.cpp).
 *
 * The attach scan (attach.cpp) sorts every PEB by its headers, the volume
 * table (vtbl.cpp) says which volumes exist; wear levelling (wl.cpp) and
 * eraseblock association (eba.cpp) take over what the scan found.
 *
 * Lock order: ubi_devices_mutex, then a device's device_mutex, then spin
 * locks.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/crc32.h>
#include <zelvo/list.h>
#include <zelvo/gfp.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/mtd/mtd.h>

#include <zelvo/mtd/ubi.h>
#include <uapi/ubi-media.h>
#include <uapi/ubi-user.h>

struct dentry;
struct task_struct;
struct kernel_param;
struct device_node;
struct attribute_group;
struct file_operations;

/* Device slots: device numbers 0..31; -1 asks for the first free one. */
#define UBI_MAX_DEVICES 32
#define UBI_DEV_NUM_AUTO (-1)
/* Internal volumes: the layout volume only. */
#define UBI_INT_VOL_COUNT 1
#define UBI_MAX_VOLUMES (UBI_MAX_USER_VOLUMES + UBI_INT_VOL_COUNT)
/* "ubi" and up to two digits, with room to spare. */
#define UBI_NAME_STR "ubi"
#define UBI_NAME_LEN 9
/* Bad-PEB allowance per 1024 PEBs: the default and the largest accepted. */
#define UBI_BEB_LIMIT_DEFAULT 20
#define UBI_BEB_LIMIT_MAX 768
#define UBI_WL_THRESHOLD 4096
/* Free PEBs whose erase counters span this much are chosen among the less worn ones. */
#define UBI_WL_FREE_MAX_DIFF (2 * UBI_WL_THRESHOLD)
/* A PEB handed out stays out of the mover's reach for this many erasures. */
#define UBI_PROT_QUEUE_LEN 10

/* What a header reader or ubi_io_read reports besides 0 and negative errors. */
enum {
	/* The header area holds only 0xFF bytes. */
	UBI_IO_ALL_FF = 1,
	/* As above, and the read reported corrected bit-flips. */
	UBI_IO_ALL_FF_BITFLIPS,
	/* Wrong magic (and not all 0xFF) or wrong CRC. */
	UBI_IO_HDR_BAD,
	/* Corrupted, and the read also reported an ECC problem. */
	UBI_IO_HDR_BAD_ECC,
	/* The data is good after the MTD layer corrected bit-flips: scrub it. */
	UBI_IO_FIXED_BITFLIPS,
};

/* Which header write an emulated power cut may hit (tst_emulate_power_cut bits). */
enum {
	UBI_POWER_CUT_EC = 1,
	UBI_POWER_CUT_VID = 2,
};

/* Volume types as the volume records and the attach information code them. */
enum {
	UBI_DYNAMIC_VOLUME = 3,
	UBI_STATIC_VOLUME = 4,
};

/* The aligned unit the VID header is read and written as. */
struct ubi_vid_buf {
	struct ubi_vid_hdr *hdr;
	void *buffer;
};

/* Debugging switches and their debugfs files, one set per device (all clear at creation). */
#define UBI_DFS_DIR_LEN 6
struct ubi_debug_switches {
	unsigned int chk_gen : 1;
	unsigned int chk_io : 1;
	unsigned int chk_fastmap : 1;
	unsigned int tst_disable_bgt : 1;
	unsigned int tst_emulate_bitflips : 1;
	unsigned int tst_emulate_io_failures : 1;
	unsigned int tst_emulate_power_cut : 2;
	unsigned int power_cut_counter;
	unsigned int tst_emulate_power_cut_min;
	unsigned int tst_emulate_power_cut_max;
	char dir_name[UBI_DFS_DIR_LEN + 1];
	struct dentry *dir;
	struct dentry *dfs_chk_gen;
	struct dentry *dfs_chk_io;
	struct dentry *dfs_chk_fastmap;
	struct dentry *dfs_disable_bgt;
	struct dentry *dfs_emulate_bitflips;
	struct dentry *dfs_emulate_io_failures;
	struct dentry *dfs_emulate_power_cut;
	struct dentry *dfs_power_cut_min;
	struct dentry *dfs_power_cut_max;
};

/* The wear-levelling record of one good PEB (wear levelling keeps them in its trees). */
struct ubi_wl_entry {
	union {
		struct rb_node rb;
		struct list_head list;
	} link;
	int ec;
	int pnum;
};

struct ubi_device;
struct ubi_work;
/* A job for the background thread; the handler frees the work (shutdown: only that). */
typedef int ubi_work_fn(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown);
struct ubi_work {
	struct list_head link;
	ubi_work_fn *handler;
	struct ubi_wl_entry *entry;
	int vol_id;
	int lnum;
	int torture;
};

/* The lock of one LEB in use, in the device's ltree while it has users. */
struct ubi_ltree_entry {
	struct rb_node link;
	int vol_id;
	int lnum;
	int users;
	struct rw_semaphore mutex;
};

/* A volume's LEB-to-PEB table: one PEB number per LEB, -1 when unmapped. */
struct ubi_eba_table {
	int *entries;
};

/*
 * One volume of a device. Once registered, its embedded device owns the
 * record: the last reference frees it (vol_release).
 */
struct ubi_volume {
	struct device dev;
	struct cdev cdev;
	struct ubi_device *ubi;
	int vol_id;
	int ref_count;
	int readers;
	int writers;
	int exclusive;
	int metaonly;
	bool dead;
	int reserved_pebs;
	int vol_type;
	int usable_leb_size;
	int used_ebs;
	int last_eb_bytes;
	long long used_bytes;
	int alignment;
	int data_pad;
	int name_len;
	char name[UBI_VOL_NAME_MAX + 1];
	unsigned int skip_check : 1;
	unsigned int checked : 1;
	unsigned int corrupted : 1;
	unsigned int upd_marker : 1;
	/* An update or an atomic LEB change is fed through the volume node (never both). */
	unsigned int updating : 1;
	unsigned int changing_leb : 1;
	/* Writes through the volume node outside updates are allowed. */
	unsigned int direct_writes : 1;
	struct ubi_eba_table *eba_tbl;

	/* Update and LEB change state (upd.cpp): bytes announced and taken, LEBs to write. */
	long long upd_bytes;
	long long upd_received;
	int upd_ebs;
	int ch_lnum;
	/* One LEB staged for an update; the rounded-up request for a LEB change. */
	void *upd_buf;
};

/* An open volume. */
struct ubi_volume_desc {
	struct ubi_volume *vol;
	int mode;
};

/* One step of a rename: a new name for the open volume, or its removal. */
struct ubi_rename_entry {
	int new_name_len;
	char new_name[UBI_VOL_NAME_MAX + 1];
	int remove;
	struct ubi_volume_desc *desc;
	struct list_head list;
};

struct ubi_device {
	struct cdev cdev;
	struct device dev;
	int ubi_num;
	char ubi_name[UBI_NAME_LEN];
	int vol_count;
	struct ubi_volume *volumes[UBI_MAX_VOLUMES];
	spinlock_t volumes_lock;
	int ref_count;
	u32 image_seq;
	bool dead;

	int rsvd_pebs;
	int avail_pebs;
	int beb_rsvd_pebs;
	int beb_rsvd_level;
	int bad_peb_limit;

	int autoresize_vol_id;
	int vtbl_slots;
	int vtbl_size;
	struct ubi_vtbl_record *vtbl;
	struct mutex device_mutex;

	int max_ec;
	int mean_ec;

	/* Eraseblock association: the next VID header sequence number (under ltree_lock). */
	unsigned long long global_sqnum;
	spinlock_t ltree_lock;
	struct rb_root ltree;
	struct mutex alc_mutex;

	/* The fast-attach map is never used; the semaphores order map users. */
	int fm_disabled;
	struct rw_semaphore fm_eba_sem;
	struct rw_semaphore fm_protect;

	/* Wear levelling: the entry of each PEB (null for bad PEBs), under wl_guard. */
	struct ubi_wl_entry **peb_entries;
	spinlock_t wl_guard;
	/* Erased PEBs ready to be handed out, keyed by erase counter. */
	struct rb_root free;
	int free_count;
	struct rb_root used;
	struct rb_root erroneous;
	struct rb_root scrub;
	struct list_head prot_queue[UBI_PROT_QUEUE_LEN];
	int prot_queue_head;
	struct mutex move_mutex;
	struct rw_semaphore work_sem;
	int wl_work_queued;
	struct ubi_wl_entry *moving_from;
	struct ubi_wl_entry *moving_to;
	int moving_to_put;
	struct list_head work_list;
	int work_count;

	struct task_struct *bgt_thread;
	int thread_enabled;
	char bgt_name[sizeof("ubi_bgt%dd") + 2];

	/* Geometry, computed at attach. */
	long long flash_size;
	int peb_count;
	int peb_size;
	int bad_peb_count;
	int good_peb_count;
	int corr_peb_count;
	int erroneous_peb_count;
	int max_erroneous;
	int min_io_size;
	int hdrs_min_io_size;
	int ro_mode;
	int leb_size;
	int leb_start;
	int ec_hdr_alsize;
	int vid_hdr_alsize;
	int vid_hdr_offset;
	int vid_hdr_aloffset;
	int vid_hdr_shift;
	unsigned int bad_allowed : 1;
	unsigned int nor_flash : 1;
	int max_write_size;
	struct mtd_info *mtd;

	/* One PEB-sized scratch buffer. */
	void *peb_buf;
	struct mutex buf_mutex;
	struct mutex ckvol_mutex;

	struct ubi_debug_switches dbg;
};

/*
 * What the attach scan found (attach.cpp). The attach information lives
 * only while a device is attached; -1 stands for an unknown erase counter,
 * volume or LEB.
 */
#define UBI_UNKNOWN (-1)

/* One PEB of interest: a tree node in its volume's lebs, or a link on one of the lists. */
struct ubi_aeb {
	int ec;
	int pnum;
	int vol_id;
	int lnum;
	unsigned int scrub : 1;
	unsigned int copy_flag : 1;
	unsigned long long sqnum;
	union {
		struct rb_node rb;
		struct list_head list;
	} link;
};

/* One volume the scan met. */
struct ubi_attach_volume {
	int vol_id;
	int highest_lnum;
	int leb_count;
	int vol_type;
	int used_ebs;
	int last_data_size;
	int data_pad;
	int compat;
	struct rb_node rb;
	/* Its ubi_aeb records, keyed by LEB number in ascending order. */
	struct rb_root lebs;
};

struct ubi_attach_info {
	/* Keyed by volume id, a larger id to the left: an in-order walk meets the highest id first. */
	struct rb_root volumes;
	/* Corrupted VID header over data: kept for inspection, never erased. */
	struct list_head corrupted;
	struct list_head free;
	struct list_head erase;
	/* Internal volumes asking to be preserved: left untouched. */
	struct list_head preserved;
	struct list_head fastmap_pebs;
	int corrupted_count;
	int empty_count;
	int preserved_count;
	int bad_count;
	int maybe_bad_count;
	int vols_found;
	int highest_vol_id;
	int is_empty;
	int min_ec;
	int max_ec;
	unsigned long long max_sqnum;
	int mean_ec;
	u64 ec_total;
	int ec_counted;
	bool eof_found;
	struct kmem_cache *aeb_cache;
	struct ubi_ec_hdr *ec_hdr_buf;
	struct ubi_vid_buf *vid_buf;
};

/* Global state (build.cpp). */
extern struct ubi_device *ubi_devices[UBI_MAX_DEVICES];
extern spinlock_t ubi_devices_lock;
extern struct mutex ubi_devices_mutex;
extern struct blocking_notifier_head ubi_notifiers;

/* The device of that number with one more reference, or null when absent or going away. */
struct ubi_device *ubi_get_device(int ubi_num);
void ubi_put_device(struct ubi_device *ubi);

/*
 * Messages about a device; warnings and errors name the reporting
 * function (passed by name: the kernel keeps no symbol table to look a
 * return address up in).
 */
void ubi_msg(const struct ubi_device *ubi, const char *fmt, ...) __printf(2, 3);
void ubi_warn_from(const struct ubi_device *ubi, const char *func, const char *fmt, ...) __printf(3, 4);
void ubi_err_from(const struct ubi_device *ubi, const char *func, const char *fmt, ...) __printf(3, 4);
#define ubi_warn(ubi, fmt, ...) ubi_warn_from(ubi, __func__, fmt, ##__VA_ARGS__)
#define ubi_err(ubi, fmt, ...) ubi_err_from(ubi, __func__, fmt, ##__VA_ARGS__)

/* A failed assertion is reported with a stack dump; the code goes on. */
void ubi_assert_failed(const char *func, unsigned int line);
#define ubi_assert_check(expr)                                         \
	do {                                                           \
		if (unlikely(!(expr)))                                 \
			ubi_assert_failed(__func__, __LINE__);         \
	} while (0)

/* io.cpp */
int ubi_io_read(struct ubi_device *ubi, void *buf, int pnum, int offset, int len);
int ubi_io_write(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len);
int ubi_io_sync_erase(struct ubi_device *ubi, int pnum, int torture);
int ubi_io_is_bad(struct ubi_device *ubi, int pnum);
int ubi_io_mark_bad(struct ubi_device *ubi, int pnum);
int ubi_io_read_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr, int verbose);
int ubi_io_write_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr);
int ubi_io_read_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_buf *vidb, int verbose);
int ubi_io_write_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_buf *vidb);
int ubi_chk_region_ff(struct ubi_device *ubi, int pnum, int offset, int len);
/*
 * A virtually contiguous copy of len bytes of the PEB from offset, or null
 * without memory; *err is the read's result (corrected bit-flips count as
 * success) and *read what it delivered. The caller frees it with vfree.
 */
u8 *ubi_read_copy(struct ubi_device *ubi, int pnum, int offset, int len, int *err, size_t *read);
/* The header checks alone, on a header already in memory: 0 when valid, 1 after reporting. */
int ec_hdr_validate(const struct ubi_device *ubi, const struct ubi_ec_hdr *ec_hdr);
int vid_hdr_validate(const struct ubi_device *ubi, const struct ubi_vid_hdr *vid_hdr);
struct ubi_vid_buf *ubi_vid_buf_alloc(const struct ubi_device *ubi, gfp_t gfp);
void ubi_vid_buf_free(struct ubi_vid_buf *vidb);

/* Reads and writes of the data area: offsets from the LEB start. */
static inline int ubi_io_read_data(struct ubi_device *ubi, void *buf, int pnum, int offset, int len)
{
	ubi_assert_check(offset >= 0);
	return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_start, len);
}

static inline int ubi_io_write_data(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
	ubi_assert_check(offset >= 0);
	return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_start, len);
}

/* attach.cpp */
int ubi_attach_scan(struct ubi_device *ubi, int force_scan);
int attach_add_peb(struct ubi_device *ubi, struct ubi_attach_info *ai, int pnum, int ec,
		   const struct ubi_vid_hdr *vid_hdr, int bitflips);
struct ubi_aeb *attach_early_get_peb(struct ubi_device *ubi, struct ubi_attach_info *ai);
struct ubi_attach_volume *attach_volume_find(struct ubi_attach_info *ai, int vol_id);
void attach_volume_remove(struct ubi_attach_info *ai, struct ubi_attach_volume *av);
void aeb_free(struct ubi_attach_info *ai, struct ubi_aeb *aeb);
int attach_list_add(struct ubi_attach_info *ai, int pnum, int vol_id, int lnum, int ec, int to_head,
		    struct list_head *list);
/* The steps of ubi_attach_scan, for the tests: allocation, the scan with its checks, the release. */
struct ubi_attach_info *attach_info_alloc(void);
int attach_scan_all(struct ubi_device *ubi, struct ubi_attach_info *ai);
void attach_info_destroy(struct ubi_attach_info *ai);
int attach_self_check(struct ubi_device *ubi, struct ubi_attach_info *ai);

/* vtbl.cpp */
extern struct ubi_vtbl_record vtbl_empty_record;
int vtbl_read(struct ubi_device *ubi, struct ubi_attach_info *ai);
int vtbl_check(const struct ubi_device *ubi, const struct ubi_vtbl_record *vtbl);
int vtbl_write_copy(struct ubi_device *ubi, struct ubi_attach_info *ai, int copy,
		    const struct ubi_vtbl_record *vtbl);
int ubi_change_vtbl_record(struct ubi_device *ubi, int idx, struct ubi_vtbl_record *vtbl_rec);
int vtbl_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list);
static inline u32 vtbl_record_crc(const struct ubi_vtbl_record *r)
{
	return crc32_le(UBI_CRC32_INIT, r, UBI_VTBL_RECORD_SIZE_CRC);
}

/* build.cpp */
extern struct device_class ubi_class;
extern const struct file_operations ubi_vol_cdev_operations;
void ubi_free_volumes_from(struct ubi_device *ubi, int from);
void ubi_free_all_volumes(struct ubi_device *ubi);
/* A zeroed record made ready for attaching mtd: its device, identity and locks. */
void ubi_device_init(struct ubi_device *ubi, struct mtd_info *mtd, int ubi_num, int vid_hdr_offset);
/* Under ubi_devices_mutex; the device keeps the caller's MTD reference on success. */
int ubi_attach_mtd_dev(struct mtd_info *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024,
		       bool disable_fm);
int ubi_detach_mtd_dev(int ubi_num, int anyway);
struct ubi_device *ubi_get_by_major(int major);
int ubi_major2num(int major);
void ubi_volume_notify(struct ubi_device *ubi, struct ubi_volume *vol, int ntype);
int ubi_notify_all(struct ubi_device *ubi, int ntype, struct notifier_block *nb);
int ubi_enumerate_volumes(struct notifier_block *nb);
u64 ubi_mtd_div_by_eb(u64 sz, u32 erasesize, u32 erasesize_shift);
/* One "ubi.mtd" value: the MTD device and the attach's arguments. */
#define UBI_MTD_PARAM_LEN 63
struct mtd_dev_param {
	char name[UBI_MTD_PARAM_LEN + 1];
	int ubi_num;
	int vid_hdr_offs;
	int max_beb_per1024;
	int enable_fm;
};
/* The parser of "ubi.mtd" and the table it fills; start-up reads it. */
extern struct mtd_dev_param mtd_dev_param[UBI_MAX_DEVICES];
extern int mtd_devs;
int ubi_mtd_param_parse(const char *val, const struct kernel_param *kp);
void ubi_mtd_params_reset(void);
/* Start-up: the device-level and the late-level calls. */
int ubi_init(void);
int ubi_init_attach(void);

/* vmt.cpp */
int ubi_create_volume(struct ubi_device *ubi, struct ubi_mkvol_req *req);
int ubi_remove_volume(struct ubi_volume_desc *desc, int no_vtbl);
int ubi_resize_volume(struct ubi_volume_desc *desc, int reserved_pebs);
int ubi_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list);
int ubi_add_volume(struct ubi_device *ubi, struct ubi_volume *vol);
void ubi_free_volume(struct ubi_device *ubi, struct ubi_volume *vol);
struct device_node *vol_find_fwnode(struct ubi_volume *vol);
extern const struct attribute_group *volume_dev_groups[];

/* kapi.cpp */
void ubi_do_get_device_info(struct ubi_device *ubi, struct ubi_device_info *di);
void ubi_do_get_volume_info(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_volume_info *vi);
/* The checks of a LEB read: 0 or the error. */
int leb_read_sanity_check(struct ubi_volume_desc *desc, int lnum, int offset, int len);
/* A LEB read's result, after marking a static volume with bad data corrupted. */
int leb_read_result(struct ubi_volume *vol, int err);
/* The device number and volume id of a volume's character node. */
int ubi_volume_path_numbers(const char *pathname, int *ubi_num, int *vol_id);

/* upd.cpp */
int ubi_start_update(struct ubi_device *ubi, struct ubi_volume *vol, long long bytes);
int ubi_more_update_data(struct ubi_device *ubi, struct ubi_volume *vol, const void __user *buf, int count);
int ubi_start_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, const struct ubi_leb_change_req *req);
int ubi_more_leb_change_data(struct ubi_device *ubi, struct ubi_volume *vol, const void __user *buf, int count);
int set_update_marker(struct ubi_device *ubi, struct ubi_volume *vol);
int clear_update_marker(struct ubi_device *ubi, struct ubi_volume *vol, long long bytes);

/* cdev.cpp: the control node (a misc device) and the device and volume nodes. */
extern const struct file_operations ubi_ctrl_cdev_operations;
extern const struct file_operations ubi_cdev_operations;

/* block.cpp */
int ubiblock_init(void);
int ubiblock_create(struct ubi_volume_info *vi);
int ubiblock_remove(struct ubi_volume_info *vi);
/* The "ubi.block" parameter's set operation, and the empty table. */
int ubiblock_set_param(const char *val, const struct kernel_param *kp);
void ubiblock_params_reset(void);

/* wl.cpp */
int ubi_wl_init(struct ubi_device *ubi, struct ubi_attach_info *ai);
void wl_close(struct ubi_device *ubi);
int ubi_wl_get_peb(struct ubi_device *ubi);
int ubi_wl_put_peb(struct ubi_device *ubi, int vol_id, int lnum, int pnum, int torture);
int wl_scrub_peb(struct ubi_device *ubi, int pnum);
int ubi_wl_flush(struct ubi_device *ubi, int vol_id, int lnum);
int wl_bitflip_check(struct ubi_device *ubi, int pnum, int force);
int ubi_bg_thread(void *u);
void ubi_beb_level_compute(struct ubi_device *ubi);
void ubi_beb_reserve_grow(struct ubi_device *ubi);
/* The cache of ubi_wl_entry records, made by UBI start-up. */
extern struct kmem_cache *ubi_wl_entry_slab;
/* What the mover's LEB copy reports besides 0 and negative errors. */
enum {
	MOVE_CANCEL_RACE = 1,
	MOVE_SOURCE_RD_ERR,
	MOVE_TARGET_RD_ERR,
	MOVE_TARGET_WR_ERR,
	MOVE_TARGET_BITFLIPS,
	MOVE_RETRY,
};

/* eba.cpp */
struct ubi_eba_table *eba_table_create(struct ubi_volume *vol, int nentries);
void eba_table_destroy(struct ubi_eba_table *tbl);
void eba_table_replace(struct ubi_volume *vol, struct ubi_eba_table *tbl);
int eba_init(struct ubi_device *ubi, struct ubi_attach_info *ai);
int eba_atomic_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len);
void ubi_eba_copy_table(struct ubi_volume *vol, struct ubi_eba_table *dst, int nentries);
bool eba_leb_is_mapped(struct ubi_volume *vol, int lnum);
int eba_unmap_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum);
int ubi_eba_read_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, void *buf, int offset, int len,
		     int check);
/* leb_sg.cpp */
int ubi_eba_read_leb_sg(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_sgl *sgl, int lnum, int offset,
			int len, int check);
int eba_write_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int offset, int len);
int ubi_eba_write_leb_st(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len,
			 int used_ebs);
int ubi_eba_copy_leb(struct ubi_device *ubi, int from, int to, struct ubi_vid_buf *vidb);
int leb_read_lock(struct ubi_device *ubi, int vol_id, int lnum);
void leb_read_unlock(struct ubi_device *ubi, int vol_id, int lnum);
int leb_write_lock(struct ubi_device *ubi, int vol_id, int lnum);
void leb_write_unlock(struct ubi_device *ubi, int vol_id, int lnum);
int leb_write_trylock(struct ubi_device *ubi, int vol_id, int lnum);
/* The volumes slot of a volume id: user ids are their own, internal ones follow the user slots. */
static inline int vol_id2idx(const struct ubi_device *ubi, int vol_id)
{
	return vol_id >= UBI_INTERNAL_VOL_START ? vol_id - UBI_INTERNAL_VOL_START + ubi->vtbl_slots : vol_id;
}

/* misc.cpp */
int ubi_calc_data_len(const struct ubi_device *ubi, const void *buf, int length);
int ubi_all_bytes_are(const void *buf, int patt, int size);
void ubi_set_ro_mode(struct ubi_device *ubi);
/* Takes one PEB from the available ones into the reserve, or -28 when none is left. */
int ubi_reserve_one_peb(struct ubi_device *ubi);
/* A static volume's data read back with CRC checks: 0, 1 when corrupted, or a negative error. */
int ubi_volume_check_data(struct ubi_device *ubi, int vol_id);

/* debug.cpp */
void dump_ec_hdr(const struct ubi_ec_hdr *ec_hdr);
void dump_vid_hdr(const struct ubi_vid_hdr *vid_hdr);
void dump_vol_info(const struct ubi_volume *vol);
void dump_vtbl_record(const struct ubi_vtbl_record *r, int idx);
void dump_mkvol_req(const struct ubi_mkvol_req *req);
void dump_attach_volume(const struct ubi_attach_volume *av);
/* kind 0: a PEB of a volume, with its LEB, scrub bit and sequence number. */
void dump_attach_peb(const struct ubi_aeb *aeb, int kind);
void dump_flash_range(struct ubi_device *ubi, int pnum, int offset, int len);
/* Debug level, offsets, 32 bytes a row with the ASCII column. */
void ubi_hex_dump(const void *buf, size_t len);
int power_cut_due(struct ubi_device *ubi, unsigned int kind);
int dbgfs_root_create(void);
int dbgfs_dev_create(struct ubi_device *ubi);
void dbgfs_dev_remove(struct ubi_device *ubi);

static inline bool ubi_dbg_chk_io(const struct ubi_device *ubi) { return ubi->dbg.chk_io; }
static inline bool ubi_dbg_chk_gen(const struct ubi_device *ubi) { return ubi->dbg.chk_gen; }
/* Emulated faults: a read reports bit-flips, a write or an erase fails, now and then. */
bool ubi_dbg_is_bitflip(const struct ubi_device *ubi);
bool ubi_dbg_is_write_failure(const struct ubi_device *ubi);
bool ubi_dbg_is_erase_failure(const struct ubi_device *ubi);
