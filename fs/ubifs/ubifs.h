/*
 * The flash file system on a UBI volume: its on-flash records (every node
 * starts with the 24-byte common header; all fields little-endian), the
 * per-mount record ubifs_info, write-buffers, scanned-LEB records and the
 * declarations the file system's files share.
 */
#pragma once

#include <zelvo/atomic.h>
#include <zelvo/bitops.h>
#include <zelvo/byteorder.h>
#include <zelvo/compiler.h>
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/hrtimer.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/types.h>
#include <zelvo/mtd/ubi.h>

#include "debug.h"

/* Sizes and limits of the format. */
#define UBIFS_NODE_MAGIC 0x06101831
#define UBIFS_CRC32_INIT 0xFFFFFFFFU
#define UBIFS_PADDING_BYTE 0xCE
#define UBIFS_CH_SZ 24
#define UBIFS_BLOCK_SIZE 4096
#define UBIFS_BLOCK_SHIFT 12
#define UBIFS_MAX_INO_DATA UBIFS_BLOCK_SIZE
#define UBIFS_MAX_NLEN 255
#define UBIFS_SK_LEN 8
#define UBIFS_MAX_KEY_LEN 16
#define UBIFS_ROOT_INO 1
#define UBIFS_FIRST_INO 64
#define UBIFS_SB_LNUM 0
#define UBIFS_MST_LNUM 1
#define UBIFS_LOG_LNUM 3

#define UBIFS_S_KEY_BLOCK_BITS 29
#define UBIFS_S_KEY_BLOCK_MASK 0x1FFFFFFF
#define UBIFS_S_KEY_HASH_BITS UBIFS_S_KEY_BLOCK_BITS
#define UBIFS_S_KEY_HASH_MASK UBIFS_S_KEY_BLOCK_MASK

/* Node types. */
enum {
	UBIFS_INO_NODE,
	UBIFS_DATA_NODE,
	UBIFS_DENT_NODE,
	UBIFS_XENT_NODE,
	UBIFS_TRUN_NODE,
	UBIFS_PAD_NODE,
	UBIFS_SB_NODE,
	UBIFS_MST_NODE,
	UBIFS_REF_NODE,
	UBIFS_IDX_NODE,
	UBIFS_CS_NODE,
	UBIFS_ORPH_NODE,
	UBIFS_AUTH_NODE,
	UBIFS_SIG_NODE,
	UBIFS_NODE_TYPES_CNT,
};

/* Group types. */
enum {
	UBIFS_NO_NODE_GROUP,
	UBIFS_IN_NODE_GROUP,
	UBIFS_LAST_OF_NODE_GROUP,
};

/* Key types; UBIFS_INVALID_KEY and above never stand in the index. */
enum {
	UBIFS_INO_KEY,
	UBIFS_DATA_KEY,
	UBIFS_DENT_KEY,
	UBIFS_XENT_KEY,
	UBIFS_KEY_TYPES_CNT,
};
#define UBIFS_INVALID_KEY UBIFS_KEY_TYPES_CNT

/* Name hashes and key formats of the superblock. */
enum { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };
enum { UBIFS_SIMPLE_KEY_FMT };

/* Superblock flags. */
enum {
	UBIFS_FLG_BIGLPT = 0x02,
	UBIFS_FLG_SPACE_FIXUP = 0x04,
	UBIFS_FLG_DOUBLE_HASH = 0x08,
	UBIFS_FLG_ENCRYPTION = 0x10,
	UBIFS_FLG_AUTHENTICATION = 0x20,
};

/* Master node flags. */
enum {
	UBIFS_MST_DIRTY = 1,
	UBIFS_MST_NO_ORPHS = 2,
	UBIFS_MST_RCVRY = 4,
};

/* Inode node flags. */
enum {
	UBIFS_COMPR_FL = 0x01,
	UBIFS_SYNC_FL = 0x02,
	UBIFS_IMMUTABLE_FL = 0x04,
	UBIFS_APPEND_FL = 0x08,
	UBIFS_DIRSYNC_FL = 0x10,
	UBIFS_XATTR_FL = 0x20,
	UBIFS_CRYPT_FL = 0x40,
};

/* The file type an entry node records of its target. */
enum {
	UBIFS_ITYPE_REG,
	UBIFS_ITYPE_DIR,
	UBIFS_ITYPE_LNK,
	UBIFS_ITYPE_BLK,
	UBIFS_ITYPE_CHR,
	UBIFS_ITYPE_FIFO,
	UBIFS_ITYPE_SOCK,
	UBIFS_ITYPES_CNT,
};

/* Journal heads. */
enum { GCHD, BASEHD, DATAHD };

struct ubifs_ch {
	__le32 magic;
	__le32 crc;
	__le64 sqnum;
	__le32 len;
	u8 node_type;
	u8 group_type;
	u8 padding[2];
} __packed;

struct ubifs_ino_node {
	struct ubifs_ch ch;
	u8 key[UBIFS_MAX_KEY_LEN];
	__le64 creat_sqnum;
	__le64 size;
	__le64 atime_sec;
	__le64 ctime_sec;
	__le64 mtime_sec;
	__le32 atime_nsec;
	__le32 ctime_nsec;
	__le32 mtime_nsec;
	__le32 nlink;
	__le32 uid;
	__le32 gid;
	__le32 mode;
	__le32 flags;
	__le32 data_len;
	__le32 xattr_cnt;
	__le32 xattr_size;
	u8 padding1[4];
	__le32 xattr_names;
	__le16 compr_type;
	u8 padding2[26];
	u8 data[];
} __packed;

struct ubifs_dent_node {
	struct ubifs_ch ch;
	u8 key[UBIFS_MAX_KEY_LEN];
	__le64 inum;
	u8 padding1;
	u8 type;
	__le16 nlen;
	__le32 cookie;
	u8 name[];
} __packed;

struct ubifs_data_node {
	struct ubifs_ch ch;
	u8 key[UBIFS_MAX_KEY_LEN];
	__le32 size;
	__le16 compr_type;
	u8 compr_size[2];
	u8 data[];
} __packed;

struct ubifs_trun_node {
	struct ubifs_ch ch;
	__le32 inum;
	u8 padding[12];
	__le64 old_size;
	__le64 new_size;
} __packed;

struct ubifs_pad_node {
	struct ubifs_ch ch;
	__le32 pad_len;
} __packed;

struct ubifs_sb_node {
	struct ubifs_ch ch;
	u8 padding[2];
	u8 key_hash;
	u8 key_fmt;
	__le32 flags;
	__le32 min_io_size;
	__le32 leb_size;
	__le32 leb_cnt;
	__le32 max_leb_cnt;
	__le64 max_bud_bytes;
	__le32 log_lebs;
	__le32 lpt_lebs;
	__le32 orph_lebs;
	__le32 jhead_cnt;
	__le32 fanout;
	__le32 lsave_cnt;
	__le32 fmt_version;
	__le16 default_compr;
	u8 padding1[2];
	__le32 rp_uid;
	__le32 rp_gid;
	__le64 rp_size;
	__le32 time_gran;
	u8 uuid[16];
	__le32 ro_compat_version;
	u8 hmac[64];
	u8 hmac_wkm[64];
	__le16 hash_algo;
	u8 hash_mst[64];
	u8 padding2[3774];
} __packed;

struct ubifs_mst_node {
	struct ubifs_ch ch;
	__le64 highest_inum;
	__le64 cmt_no;
	__le32 flags;
	__le32 log_lnum;
	__le32 root_lnum;
	__le32 root_offs;
	__le32 root_len;
	__le32 gc_lnum;
	__le32 ihead_lnum;
	__le32 ihead_offs;
	__le64 index_size;
	__le64 total_free;
	__le64 total_dirty;
	__le64 total_used;
	__le64 total_dead;
	__le64 total_dark;
	__le32 lpt_lnum;
	__le32 lpt_offs;
	__le32 nhead_lnum;
	__le32 nhead_offs;
	__le32 ltab_lnum;
	__le32 ltab_offs;
	__le32 lsave_lnum;
	__le32 lsave_offs;
	__le32 lscan_lnum;
	__le32 empty_lebs;
	__le32 idx_lebs;
	__le32 leb_cnt;
	u8 hash_root_idx[64];
	u8 hash_lpt[64];
	u8 hmac[64];
	u8 padding[152];
} __packed;

struct ubifs_ref_node {
	struct ubifs_ch ch;
	__le32 lnum;
	__le32 offs;
	__le32 jhead;
	u8 padding[28];
} __packed;

struct ubifs_branch {
	__le32 lnum;
	__le32 offs;
	__le32 len;
	u8 key[];
} __packed;

struct ubifs_idx_node {
	struct ubifs_ch ch;
	__le16 child_cnt;
	__le16 level;
	u8 branches[];
} __packed;

struct ubifs_cs_node {
	struct ubifs_ch ch;
	__le64 cmt_no;
} __packed;

struct ubifs_orph_node {
	struct ubifs_ch ch;
	__le64 cmt_no;
	__le64 inos[];
} __packed;

#define UBIFS_INO_NODE_SZ ((int)sizeof(struct ubifs_ino_node))
#define UBIFS_DATA_NODE_SZ ((int)sizeof(struct ubifs_data_node))
#define UBIFS_DENT_NODE_SZ ((int)sizeof(struct ubifs_dent_node))
#define UBIFS_TRUN_NODE_SZ ((int)sizeof(struct ubifs_trun_node))
#define UBIFS_PAD_NODE_SZ ((int)sizeof(struct ubifs_pad_node))
#define UBIFS_SB_NODE_SZ ((int)sizeof(struct ubifs_sb_node))
#define UBIFS_MST_NODE_SZ ((int)sizeof(struct ubifs_mst_node))
#define UBIFS_REF_NODE_SZ ((int)sizeof(struct ubifs_ref_node))
#define UBIFS_IDX_NODE_SZ ((int)sizeof(struct ubifs_idx_node))
#define UBIFS_CS_NODE_SZ ((int)sizeof(struct ubifs_cs_node))
#define UBIFS_ORPH_NODE_SZ ((int)sizeof(struct ubifs_orph_node))
#define UBIFS_XENT_NODE_SZ UBIFS_DENT_NODE_SZ
#define UBIFS_BRANCH_SZ ((int)sizeof(struct ubifs_branch))
#define UBIFS_AUTH_NODE_SZ UBIFS_CH_SZ
#define UBIFS_SIG_NODE_SZ 64
#define UBIFS_MAX_HMAC_LEN 64
#define UBIFS_MAX_DATA_NODE_SZ (UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE)
#define UBIFS_MAX_INO_NODE_SZ (UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA)
#define UBIFS_MAX_DENT_NODE_SZ (UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1)
#define UBIFS_MAX_XENT_NODE_SZ UBIFS_MAX_DENT_NODE_SZ
#define UBIFS_MAX_NODE_SZ UBIFS_MAX_INO_NODE_SZ

/* The format's sizes and every offset its tables give. */
static_assert(sizeof(struct ubifs_ch) == 24);
static_assert(offsetof(struct ubifs_ch, crc) == 4 && offsetof(struct ubifs_ch, sqnum) == 8 &&
	      offsetof(struct ubifs_ch, len) == 16 && offsetof(struct ubifs_ch, node_type) == 20 &&
	      offsetof(struct ubifs_ch, group_type) == 21 && offsetof(struct ubifs_ch, padding) == 22);
static_assert(sizeof(struct ubifs_ino_node) == 160);
static_assert(offsetof(struct ubifs_ino_node, key) == 24 && offsetof(struct ubifs_ino_node, creat_sqnum) == 40 &&
	      offsetof(struct ubifs_ino_node, size) == 48 && offsetof(struct ubifs_ino_node, atime_sec) == 56 &&
	      offsetof(struct ubifs_ino_node, ctime_sec) == 64 && offsetof(struct ubifs_ino_node, mtime_sec) == 72 &&
	      offsetof(struct ubifs_ino_node, atime_nsec) == 80 && offsetof(struct ubifs_ino_node, ctime_nsec) == 84 &&
	      offsetof(struct ubifs_ino_node, mtime_nsec) == 88 && offsetof(struct ubifs_ino_node, nlink) == 92 &&
	      offsetof(struct ubifs_ino_node, uid) == 96 && offsetof(struct ubifs_ino_node, gid) == 100 &&
	      offsetof(struct ubifs_ino_node, mode) == 104 && offsetof(struct ubifs_ino_node, flags) == 108 &&
	      offsetof(struct ubifs_ino_node, data_len) == 112 && offsetof(struct ubifs_ino_node, xattr_cnt) == 116 &&
	      offsetof(struct ubifs_ino_node, xattr_size) == 120 &&
	      offsetof(struct ubifs_ino_node, xattr_names) == 128 &&
	      offsetof(struct ubifs_ino_node, compr_type) == 132 && offsetof(struct ubifs_ino_node, data) == 160);
static_assert(sizeof(struct ubifs_data_node) == 48);
static_assert(offsetof(struct ubifs_data_node, key) == 24 && offsetof(struct ubifs_data_node, size) == 40 &&
	      offsetof(struct ubifs_data_node, compr_type) == 44 && offsetof(struct ubifs_data_node, data) == 48);
static_assert(sizeof(struct ubifs_dent_node) == 56);
static_assert(offsetof(struct ubifs_dent_node, key) == 24 && offsetof(struct ubifs_dent_node, inum) == 40 &&
	      offsetof(struct ubifs_dent_node, type) == 49 && offsetof(struct ubifs_dent_node, nlen) == 50 &&
	      offsetof(struct ubifs_dent_node, cookie) == 52 && offsetof(struct ubifs_dent_node, name) == 56);
static_assert(sizeof(struct ubifs_trun_node) == 56);
static_assert(offsetof(struct ubifs_trun_node, inum) == 24 && offsetof(struct ubifs_trun_node, old_size) == 40 &&
	      offsetof(struct ubifs_trun_node, new_size) == 48);
static_assert(sizeof(struct ubifs_pad_node) == 28 && offsetof(struct ubifs_pad_node, pad_len) == 24);
static_assert(sizeof(struct ubifs_sb_node) == 4096);
static_assert(offsetof(struct ubifs_sb_node, key_hash) == 26 && offsetof(struct ubifs_sb_node, key_fmt) == 27 &&
	      offsetof(struct ubifs_sb_node, flags) == 28 && offsetof(struct ubifs_sb_node, min_io_size) == 32 &&
	      offsetof(struct ubifs_sb_node, leb_size) == 36 && offsetof(struct ubifs_sb_node, leb_cnt) == 40 &&
	      offsetof(struct ubifs_sb_node, max_leb_cnt) == 44 && offsetof(struct ubifs_sb_node, max_bud_bytes) == 48 &&
	      offsetof(struct ubifs_sb_node, log_lebs) == 56 && offsetof(struct ubifs_sb_node, lpt_lebs) == 60 &&
	      offsetof(struct ubifs_sb_node, orph_lebs) == 64 && offsetof(struct ubifs_sb_node, jhead_cnt) == 68 &&
	      offsetof(struct ubifs_sb_node, fanout) == 72 && offsetof(struct ubifs_sb_node, lsave_cnt) == 76 &&
	      offsetof(struct ubifs_sb_node, fmt_version) == 80 && offsetof(struct ubifs_sb_node, default_compr) == 84 &&
	      offsetof(struct ubifs_sb_node, rp_uid) == 88 && offsetof(struct ubifs_sb_node, rp_gid) == 92 &&
	      offsetof(struct ubifs_sb_node, rp_size) == 96 && offsetof(struct ubifs_sb_node, time_gran) == 104 &&
	      offsetof(struct ubifs_sb_node, uuid) == 108 && offsetof(struct ubifs_sb_node, ro_compat_version) == 124 &&
	      offsetof(struct ubifs_sb_node, hmac) == 128 && offsetof(struct ubifs_sb_node, hash_algo) == 256);
static_assert(sizeof(struct ubifs_mst_node) == 512);
static_assert(offsetof(struct ubifs_mst_node, highest_inum) == 24 && offsetof(struct ubifs_mst_node, cmt_no) == 32 &&
	      offsetof(struct ubifs_mst_node, flags) == 40 && offsetof(struct ubifs_mst_node, log_lnum) == 44 &&
	      offsetof(struct ubifs_mst_node, root_lnum) == 48 && offsetof(struct ubifs_mst_node, root_offs) == 52 &&
	      offsetof(struct ubifs_mst_node, root_len) == 56 && offsetof(struct ubifs_mst_node, gc_lnum) == 60 &&
	      offsetof(struct ubifs_mst_node, ihead_lnum) == 64 && offsetof(struct ubifs_mst_node, ihead_offs) == 68 &&
	      offsetof(struct ubifs_mst_node, index_size) == 72 && offsetof(struct ubifs_mst_node, total_free) == 80 &&
	      offsetof(struct ubifs_mst_node, total_dirty) == 88 && offsetof(struct ubifs_mst_node, total_used) == 96 &&
	      offsetof(struct ubifs_mst_node, total_dead) == 104 && offsetof(struct ubifs_mst_node, total_dark) == 112 &&
	      offsetof(struct ubifs_mst_node, lpt_lnum) == 120 && offsetof(struct ubifs_mst_node, lpt_offs) == 124 &&
	      offsetof(struct ubifs_mst_node, nhead_lnum) == 128 && offsetof(struct ubifs_mst_node, nhead_offs) == 132 &&
	      offsetof(struct ubifs_mst_node, ltab_lnum) == 136 && offsetof(struct ubifs_mst_node, ltab_offs) == 140 &&
	      offsetof(struct ubifs_mst_node, lsave_lnum) == 144 && offsetof(struct ubifs_mst_node, lsave_offs) == 148 &&
	      offsetof(struct ubifs_mst_node, lscan_lnum) == 152 && offsetof(struct ubifs_mst_node, empty_lebs) == 156 &&
	      offsetof(struct ubifs_mst_node, idx_lebs) == 160 && offsetof(struct ubifs_mst_node, leb_cnt) == 164 &&
	      offsetof(struct ubifs_mst_node, hash_root_idx) == 168 && offsetof(struct ubifs_mst_node, hmac) == 296 &&
	      offsetof(struct ubifs_mst_node, padding) == 360);
static_assert(sizeof(struct ubifs_ref_node) == 64);
static_assert(offsetof(struct ubifs_ref_node, lnum) == 24 && offsetof(struct ubifs_ref_node, offs) == 28 &&
	      offsetof(struct ubifs_ref_node, jhead) == 32);
static_assert(sizeof(struct ubifs_idx_node) == 28);
static_assert(offsetof(struct ubifs_idx_node, child_cnt) == 24 && offsetof(struct ubifs_idx_node, level) == 26);
static_assert(sizeof(struct ubifs_branch) + UBIFS_SK_LEN == 20);
static_assert(offsetof(struct ubifs_branch, offs) == 4 && offsetof(struct ubifs_branch, len) == 8 &&
	      offsetof(struct ubifs_branch, key) == 12);
static_assert(sizeof(struct ubifs_cs_node) == 32 && offsetof(struct ubifs_cs_node, cmt_no) == 24);
static_assert(sizeof(struct ubifs_orph_node) == 32 && offsetof(struct ubifs_orph_node, inos) == 32);
static_assert(UBIFS_MAX_NODE_SZ == 4256);

/* A key in host order: the inode number and the type-and-hash word. */
union ubifs_key {
	u8 bytes[UBIFS_SK_LEN];
	u32 words[UBIFS_SK_LEN / 4];
	u64 whole;
};

/* The length bounds of one node type: fixed (max_len 0) or a range. */
struct ubifs_node_range {
	union {
		int len;
		int min_len;
	};
	int max_len;
};


/* Free and dirty space, flags and category of one main-area LEB. */
#define LPROPS_UNCAT 0
#define LPROPS_DIRTY 1
#define LPROPS_DIRTY_IDX 2
#define LPROPS_FREE 3
#define LPROPS_HEAP_CNT 3
#define LPROPS_EMPTY 4
#define LPROPS_FREEABLE 5
#define LPROPS_FRDI_IDX 6
#define LPROPS_CAT_MASK 15
#define LPROPS_TAKEN 16
#define LPROPS_INDEX 32
/* "Leave unchanged" for free, dirty or flags. */
#define LPROPS_NC 0x80000001

struct ubifs_lprops {
	int free;
	int dirty;
	int flags;
	int lnum;
	union {
		struct list_head list;
		int hpos;
	};
};

/* Free and dirty bytes of one LEB of the properties area. */
struct ubifs_lpt_lprops {
	int free;
	int dirty;
	unsigned int tgc : 1;
	unsigned int cmt : 1;
};

/* Space totals of the whole volume. */
struct ubifs_lp_stats {
	int empty_lebs;
	int taken_empty_lebs;
	int idx_lebs;
	long long total_free;
	long long total_dirty;
	long long total_used;
	long long total_dead;
	long long total_dark;
};

/* Kinds of nodes of the properties tree, and its fan-out. */
enum {
	UBIFS_LPT_PNODE,
	UBIFS_LPT_NNODE,
	UBIFS_LPT_LTAB,
	UBIFS_LPT_LSAVE,
	UBIFS_LPT_NODE_CNT,
	UBIFS_LPT_NOT_A_NODE = (1 << 4) - 1,
};
#define UBIFS_LPT_FANOUT 4
#define UBIFS_LPT_FANOUT_SHIFT 2
#define UBIFS_LPT_CRC_BITS 16
#define UBIFS_LPT_CRC_BYTES 2
#define UBIFS_LPT_TYPE_BITS 4

/* Flags of a tree node in memory (bit numbers). */
enum {
	DIRTY_CNODE = 0,
	OBSOLETE_CNODE = 1,
	COW_CNODE = 2,
};

/* Parts of the properties area to rewrite at the next commit. */
enum {
	LTAB_DIRTY = 1,
	LSAVE_DIRTY = 2,
};

/* Results of a tree scan's callback. */
enum {
	LPT_SCAN_CONTINUE = 0,
	LPT_SCAN_ADD = 1,
	LPT_SCAN_STOP = 2,
};

struct ubifs_nnode;

/* What leaves and internal nodes of the tree share (same leading fields). */
struct ubifs_cnode {
	struct ubifs_nnode *parent;
	struct ubifs_cnode *cnext;
	unsigned long flags;
	int iip;
	int level;
	int num;
};

/* A leaf: the properties of four consecutive main LEBs. */
struct ubifs_pnode {
	struct ubifs_nnode *parent;
	struct ubifs_cnode *cnext;
	unsigned long flags;
	int iip;
	int level;
	int num;
	struct ubifs_lprops lprops[UBIFS_LPT_FANOUT];
};

struct ubifs_nbranch {
	int lnum;
	int offs;
	union {
		struct ubifs_nnode *nnode;
		struct ubifs_pnode *pnode;
		struct ubifs_cnode *cnode;
	};
};

/* An internal node: the flash positions of four children. */
struct ubifs_nnode {
	struct ubifs_nnode *parent;
	struct ubifs_cnode *cnext;
	unsigned long flags;
	int iip;
	int level;
	int num;
	struct ubifs_nbranch nbranch[UBIFS_LPT_FANOUT];
};

/* A bounded max-heap of properties records. */
#define LPT_HEAP_SZ 256
struct ubifs_lpt_heap {
	struct ubifs_lprops **arr;
	int cnt;
	int max_cnt;
};

struct ubifs_info;

/* A journal head's write-buffer. */
struct ubifs_wbuf {
	struct ubifs_info *c;
	void *buf;
	int offs;
	int used;
	int size;
	int avail;
	int lnum;
	int jhead;
	int next_ino;
	unsigned long *inodes;
	struct mutex io_mutex;
	spinlock_t lock;
	struct hrtimer timer;
	unsigned int no_timer : 1;
	unsigned int need_sync : 1;
	/*
	 * inodes filled up: the buffer holds nodes of inodes it has no room
	 * to name, so a sync by inode writes it out for any inode.
	 */
	unsigned int inodes_full : 1;
	int (*sync_callback)(struct ubifs_info *c, int lnum, int free, int pad);
};

/* A journal LEB in use by a head. */
struct ubifs_bud {
	int lnum;
	int start;
	int jhead;
	struct list_head list;
	struct rb_node rb;
};

/* A journal head. */
struct ubifs_jhead {
	struct ubifs_wbuf wbuf;
	struct list_head buds_list;
	unsigned int grouped : 1;
};

/* One valid node of a scanned LEB. */
struct ubifs_scan_node {
	struct list_head list;
	union ubifs_key key;
	unsigned long long sqnum;
	int type;
	int offs;
	int len;
	void *node;
};

/* What scanning one LEB found. */
struct ubifs_scan_leb {
	int lnum;
	int nodes_cnt;
	struct list_head nodes;
	int endpt;
	void *buf;
};

/* Single-node classification of the scanner. */
enum {
	SCANNED_GARBAGE = 0,
	SCANNED_EMPTY_SPACE = -1,
	SCANNED_A_NODE = -2,
	SCANNED_A_CORRUPT_NODE = -3,
	SCANNED_A_BAD_PAD_NODE = -4,
};

/* Error counters published in sysfs. */
struct ubifs_stats_info {
	unsigned int magic_errors;
	unsigned int node_errors;
	unsigned int crc_errors;
};

/* What an assertion failure does. */
enum {
	ASSACT_REPORT = 0,
	ASSACT_RO,
	ASSACT_PANIC,
};

/* Commit states (the emulation asks whether one is running). */
enum {
	COMMIT_RESTING = 0,
	COMMIT_BACKGROUND,
	COMMIT_REQUIRED,
	COMMIT_RUNNING_BACKGROUND,
	COMMIT_RUNNING_REQUIRED,
	COMMIT_BROKEN,
};

/* Budgeting totals: bytes reserved and not yet written, and the budget sizes. */
struct ubifs_budg_info {
	long long idx_growth;
	/* Space promised to new and to changed nodes not yet written (statfs counts it as used). */
	long long data_growth;
	long long dd_growth;
	long long uncommitted_idx;
	unsigned long long old_idx_sz;
	int min_idx_lebs;
	unsigned int nospace : 1;
	unsigned int nospace_rp : 1;
	int page_budget;
	int inode_budget;
	int dent_budget;
};

/* What one change will write, filled by its caller (zeroed first); budgeting fills the growths. */
struct ubifs_budget_req {
	unsigned int fast : 1;
	unsigned int recalculate : 1;
	unsigned int new_page : 1;
	unsigned int dirtied_page : 1;
	unsigned int new_dent : 1;
	unsigned int mod_dent : 1;
	unsigned int new_ino : 1;
	unsigned int new_ino_d : 13;
	unsigned int dirtied_ino : 4;
	unsigned int dirtied_ino_d : 15;
	int idx_growth;
	int data_growth;
	int dd_growth;
};

/* Tree node cache: the cached part of the on-flash index. */
#define UBIFS_MAX_LEVELS 512
#define UBIFS_MAX_BULK_READ 32

/* znode flags, changed as atomic bits. */
enum {
	ZNODE_DIRTY = 0,
	ZNODE_COW = 1,
	ZNODE_OBSOLETE = 2,
};

struct znode;

/* One branch: a key in processor order and the child's place on flash. */
struct zbranch {
	union ubifs_key key;
	union {
		struct znode *znode;
		void *leaf;
	};
	int lnum;
	int offs;
	int len;
};

/* One index node in memory; allocated with max_znode_sz bytes. */
struct znode {
	struct znode *parent;
	struct znode *cnext;
	struct znode *cparent;
	int ciip;
	unsigned long flags;
	time64_t time;
	int level;
	int child_cnt;
	int iip;
	int alt;
	int lnum;
	int offs;
	int len;
	struct zbranch zbranch[];
};

/* Consecutive data nodes of one file collected for one flash read. */
struct ubifs_bulk_read {
	union ubifs_key key;
	int gc_seq;
	int cnt;
	int blk_cnt;
	int eof;
	int buf_len;
	void *buf;
	struct zbranch zbranch[UBIFS_MAX_BULK_READ];
};

/* A position of the last committed index that the cache no longer uses. */
struct ubifs_old_idx {
	struct rb_node rb;
	int lnum;
	int offs;
};

/* Depth of the bottom-up dirtying path that needs no allocation. */
#define BOTTOM_UP_HEIGHT 64

/* A name as stored on flash, for entry lookups. */
struct ubifs_entry_name {
	const char *name;
	int len;
};

/* The in-memory inode of this file system around the generic one. */
struct ubifs_inode {
	struct inode vfs_inode;
	unsigned long long creat_sqnum;
	unsigned long long del_cmtno;
	unsigned int xattr_size;
	unsigned int xattr_cnt;
	unsigned int xattr_names;
	unsigned int dirty : 1;
	unsigned int xattr : 1;
	unsigned int bulk_read : 1;
	unsigned int compr_type : 2;
	struct mutex ui_mutex;
	struct rw_semaphore xattr_sem;
	/* Guards synced_i_size for readers outside ui_mutex (write-back). */
	spinlock_t ui_lock;
	loff_t synced_i_size;
	loff_t ui_size;
	int flags;
	unsigned long last_page_read;
	unsigned long read_in_a_row;
	int data_len;
	void *data;
};

static inline struct ubifs_inode *ubifs_inode(const struct inode *inode)
{
	return container_of(inode, struct ubifs_inode, vfs_inode);
}

/* The background thread's name: ubifs_bgt<UBI device>_<volume>. */
#define BGT_NAME_PATTERN "ubifs_bgt%d_%d"

/* Results of collecting one LEB. */
enum {
	LEB_FREED,
	LEB_FREED_IDX,
	LEB_RETAINED,
};

/* An index LEB emptied by garbage collection; unmap once the commit that makes it unused ends. */
struct ubifs_gced_idx_leb {
	struct list_head list;
	int lnum;
	int unmap;
};

/* An inode unlinked while still in use, or being deleted. */
struct ubifs_orphan {
	struct rb_node rb;
	struct list_head list;
	struct list_head new_list;
	struct list_head child_list;
	struct ubifs_orphan *cnext;
	struct ubifs_orphan *dnext;
	unsigned long inum;
	/* "new" in the record's description; a keyword here. */
	unsigned int is_new : 1;
	unsigned int cmt : 1;
	unsigned int del : 1;
};

/* The per-mount record: the fields the node, I/O and message layers own or read. */
struct ubifs_info {
	struct super_block *vfs_sb;
	struct ubi_volume_desc *ubi;
	struct ubi_device_info di;
	struct ubi_volume_info vi;

	unsigned long long max_sqnum;
	spinlock_t cnt_lock;

	int cmt_state;
	spinlock_t cs_lock;

	/* Geometry (set from the volume and the superblock). */
	int leb_cnt;
	int leb_size;
	int leb_start;
	int min_io_size;
	int min_io_shift;
	int max_write_size;
	int max_write_shift;
	int log_lebs;
	int lpt_lebs;
	int orph_lebs;
	int lpt_first;
	int lpt_last;
	int orph_first;
	int orph_last;
	int main_first;
	int fanout;
	int key_len;
	int hash_len;
	int key_fmt;
	u32 (*key_hash)(const char *str, int len);
	struct ubifs_node_range ranges[UBIFS_NODE_TYPES_CNT];

	/* Heads the emulation tells apart. */
	int ihead_lnum;
	int gc_lnum;
	int ihead_offs;
	int idx_leb_size;

	/* Mount and read-only state. */
	unsigned int ro_media : 1;
	unsigned int ro_mount : 1;
	unsigned int ro_error : 1;
	unsigned int no_chk_data_crc : 1;
	unsigned int space_fixup : 1;
	unsigned int probing : 1;
	unsigned int mounting : 1;
	unsigned int remounting_rw : 1;
	unsigned int need_recovery : 1;
	unsigned int replaying : 1;
	unsigned int assert_action : 2;

	/* Write-buffers and the background thread. */
	int need_wbuf_sync;
	struct ubifs_jhead *jheads;
	int jhead_cnt;
	struct task_struct *bgt;
	int need_bgt;

	/* Journal LEBs in use, by number. */
	struct rb_root buds;
	spinlock_t buds_lock;


	/* LEB properties, their categories and totals. */
	struct mutex lp_mutex;
	spinlock_t space_lock;
	int main_lebs;
	int max_leb_cnt;
	int dead_wm;
	int dark_wm;
	int min_idx_node_sz;
	int half_leb_size;
	int lscan_lnum;
	struct ubifs_lp_stats lst;
	struct ubifs_lpt_heap lpt_heap[LPROPS_HEAP_CNT];
	struct ubifs_lpt_heap dirty_idx;
	struct list_head uncat_list;
	struct list_head empty_list;
	struct list_head freeable_list;
	struct list_head frdi_idx_list;
	int freeable_cnt;
	int in_a_category_cnt;
	int idx_gc_cnt;
	struct ubifs_budg_info bi;

	/* The properties tree: geometry, positions and the tree in memory. */
	unsigned int big_lpt : 1;
	unsigned int check_lpt_free : 1;
	int lpt_hght;
	int pnode_cnt;
	int nnode_cnt;
	int pnode_sz;
	int nnode_sz;
	int ltab_sz;
	int lsave_sz;
	int space_bits;
	int lpt_lnum_bits;
	int lpt_offs_bits;
	int lpt_spc_bits;
	int pcnt_bits;
	int lnum_bits;
	long long lpt_sz;
	struct ubifs_nnode *nroot;
	struct ubifs_cnode *lpt_cnext;
	int lpt_lnum;
	int lpt_offs;
	int nhead_lnum;
	int nhead_offs;
	int ltab_lnum;
	int ltab_offs;
	int lsave_lnum;
	int lsave_offs;
	int lsave_cnt;
	int *lsave;
	struct ubifs_lpt_lprops *ltab;
	struct ubifs_lpt_lprops *ltab_cmt;
	void *lpt_nod_buf;
	void *lpt_buf;
	int lpt_drty_flgs;
	int dirty_nn_cnt;
	int dirty_pn_cnt;
	int pnodes_have;

	struct ubifs_stats_info *stats;
	struct kobject kobj;
	struct completion kobj_unregister;

	/* Tree node cache. */
	struct zbranch zroot;
	struct mutex tnc_mutex;
	atomic_long_t dirty_zn_cnt;
	atomic_long_t clean_zn_cnt;
	/* Dirty file pages holding a budget (fs/ubifs/file.cpp). */
	atomic_long_t dirty_pg_cnt;
	int max_znode_sz;
	int max_idx_node_sz;
	unsigned int double_hash : 1;
	/* Written by garbage collection: the LEB it moved and how many moves. */
	int gced_lnum;
	int gc_seq;

	/* Index changes and the index commit. */
	long long calc_idx_sz;
	struct rb_root old_idx;
	int *bottom_up_buf;
	struct znode *cnext;
	struct znode *enext;
	void *cbuf;
	void *ileb_buf;
	int ileb_len;
	int *ilebs;
	int ileb_cnt;
	int ileb_nxt;
	int *gap_lebs;

	/* The master node and what it records (fs/ubifs/master.cpp). */
	struct ubifs_mst_node *mst_node;
	int mst_offs;
	int mst_node_alsz;
	unsigned long highest_inum;
	unsigned long long cmt_no;
	int lhead_lnum;
	int lhead_offs;
	unsigned int no_orphs : 1;

	/* Geometry and settings from the superblock (fs/ubifs/sb.cpp). */
	int leb_overhead;
	int max_bu_buf_len;
	int key_hash_type;
	int fmt_version;
	int ro_compat_version;
	unsigned int rw_incompat : 1;
	unsigned int encrypted : 1;
	unsigned int superblock_need_write : 1;
	/* The volume holds no mapped LEB: mount creates the default file system. */
	unsigned int empty : 1;
	long long rp_size;
	long long report_rp_size;
	unsigned int rp_uid;
	unsigned int rp_gid;
	int default_compr;
	/* The compressor the "compr=" mount option asked for, when compr_opt is set. */
	unsigned int compr_opt : 1;
	int mount_compr;
	unsigned int time_gran;
	u8 uuid[16];
	long long main_bytes;
	int max_bud_cnt;
	unsigned long long block_cnt;
	struct ubifs_sb_node *sup_node;

	/* The log (fs/ubifs/log.cpp). */
	int log_last;
	long long log_bytes;
	int ltail_lnum;
	struct list_head old_buds;
	long long bud_bytes;
	long long cmt_bud_bytes;
	long long max_bud_bytes;
	long long bg_bud_bytes;
	int min_log_bytes;
	int ref_node_alsz;
	struct mutex log_mutex;
	/* A LEB-sized scan buffer. */
	void *sbuf;

	/* Recovery after an unclean stop (fs/ubifs/recovery.cpp). */
	struct ubifs_mst_node *rcvrd_mst_node;
	struct list_head unclean_leb_list;
	struct rb_root size_tree;
	/* Sequence number of the log's commit start, 0 until replay has read it. */
	unsigned long long cs_sqnum;
	/* Journal replay (fs/ubifs/replay.cpp): its changes and buds, empty outside replay. */
	struct list_head replay_list;
	struct list_head replay_buds;
	/* The largest file size (set at mount). */
	long long max_inode_sz;

	/* Mounted instances, for the shrinker. */
	struct list_head infos_list;
	unsigned int shrinker_run_no;
	struct mutex umount_mutex;

	/* The commit driver and its background thread (fs/ubifs/commit.cpp). */
	struct rw_semaphore commit_sem;
	wait_queue_head_t cmt_wq;
	char bgt_name[sizeof(BGT_NAME_PATTERN) + 20];

	/* Index LEBs that garbage collection emptied, usable after a commit (fs/ubifs/gc.cpp). */
	struct list_head idx_gc;

	/* Orphans: inodes unlinked while in use, and their area (fs/ubifs/orphan.cpp). */
	struct rb_root orph_tree;
	struct list_head orph_list;
	struct list_head orph_new;
	struct ubifs_orphan *orph_cnext;
	struct ubifs_orphan *orph_dnext;
	spinlock_t orphan_lock;
	int tot_orphans;
	int new_orphans;
	int cmt_orphans;
	int max_orphans;
	void *orph_buf;
	int ohead_lnum;
	int ohead_offs;

	struct ubifs_debug_info *dbg;
	/* The space snapshot taken before a remount, compared after it (the self-check). */
	struct ubifs_lp_stats saved_lst;
	struct ubifs_budg_info saved_bi;
	long long saved_free;
	int saved_idx_gc_cnt;

	/* Mount, options and the read paths (fs/ubifs/super.cpp, file.cpp, dir.cpp). */
	struct {
		unsigned int unmount_mode : 2;
		unsigned int bulk_read : 2;
		unsigned int chk_data_crc : 2;
	} mount_opts;
	unsigned int bulk_read : 1;
	char *auth_key_name;
	char *auth_hash_name;
	struct mutex bu_mutex;
	struct ubifs_bulk_read bu;

	/* Journal writers (fs/ubifs/journal.cpp): a data node's room for write-back when allocation fails (read-write mounts). */
	void *write_reserve_buf;
	struct mutex write_reserve_mutex;
};

/* The messages of one instance (fs/ubifs/misc.cpp). */
__printf(2, 3) void ubifs_msg(const struct ubifs_info *c, const char *fmt, ...);
__printf(2, 3) void ubifs_err(const struct ubifs_info *c, const char *fmt, ...);
__printf(2, 3) void ubifs_warn(const struct ubifs_info *c, const char *fmt, ...);
void ubifs_assert_failed(struct ubifs_info *c, const char *expr, const char *file, int line);
const char *ubifs_assert_action_name(struct ubifs_info *c);
#define ubifs_assert(c, expr)                                                  \
	do {                                                                   \
		if (unlikely(!(expr)))                                         \
			ubifs_assert_failed((struct ubifs_info *)(c), #expr, __FILE__, __LINE__); \
	} while (0)
#define ubifs_errc(c, fmt, ...)                                                \
	do {                                                                   \
		if (!(c)->probing)                                             \
			ubifs_err(c, fmt, ##__VA_ARGS__);                      \
	} while (0)

/* Node codec and LEB I/O (fs/ubifs/io.cpp). */
void ubifs_init_node_ranges(struct ubifs_info *c);
unsigned long long ubifs_next_sqnum(struct ubifs_info *c);
void ubifs_init_node(struct ubifs_info *c, void *node, int len, int pad);
void ubifs_crc_node(struct ubifs_info *c, void *node, int len);
int ubifs_prepare_node(struct ubifs_info *c, void *node, int len, int pad);
int ubifs_prepare_node_hmac(struct ubifs_info *c, void *node, int len, int hmac_offs, int pad);
void ubifs_prep_grp_node(struct ubifs_info *c, void *node, int len, int last);
void ubifs_pad(const struct ubifs_info *c, void *buf, int pad);
int ubifs_check_node(const struct ubifs_info *c, const void *buf, int len, int lnum, int offs, int quiet,
		     int must_chk_crc);
void ubifs_ro_mode(struct ubifs_info *c, int err);
int ubifs_leb_read(const struct ubifs_info *c, int lnum, void *buf, int offs, int len, int even_ebadmsg);
int ubifs_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len);
int ubifs_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len);
int ubifs_leb_unmap(struct ubifs_info *c, int lnum);
int ubifs_leb_map(struct ubifs_info *c, int lnum);
int ubifs_is_mapped(const struct ubifs_info *c, int lnum);
int ubifs_write_node(struct ubifs_info *c, void *buf, int len, int lnum, int offs);
int ubifs_write_node_hmac(struct ubifs_info *c, void *buf, int len, int lnum, int offs, int hmac_offs);
int ubifs_read_node(const struct ubifs_info *c, void *buf, int type, int len, int lnum, int offs);
int ubifs_read_node_wbuf(struct ubifs_wbuf *wbuf, void *buf, int type, int len, int lnum, int offs);
int ubifs_wbuf_init(struct ubifs_info *c, struct ubifs_wbuf *wbuf);
int ubifs_wbuf_seek_nolock(struct ubifs_wbuf *wbuf, int lnum, int offs);
int ubifs_wbuf_write_nolock(struct ubifs_wbuf *wbuf, void *buf, int len);
int ubifs_wbuf_sync_nolock(struct ubifs_wbuf *wbuf);
void ubifs_wbuf_add_ino_nolock(struct ubifs_wbuf *wbuf, unsigned long inum);
int ubifs_sync_wbufs_by_inode(struct ubifs_info *c, struct inode *inode);
int ubifs_bg_wbufs_sync(struct ubifs_info *c);

/* Scanning (fs/ubifs/scan.cpp). */
struct ubifs_scan_leb *ubifs_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf, int quiet);
int ubifs_scan_a_node(const struct ubifs_info *c, void *buf, int len, int lnum, int offs, int quiet);
struct ubifs_scan_leb *ubifs_start_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf);
int ubifs_add_snod(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, void *buf, int offs);
void ubifs_end_scan(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, int lnum, int offs);
void ubifs_scanned_corruption(const struct ubifs_info *c, int lnum, int offs, void *buf);
void ubifs_scan_destroy(struct ubifs_scan_leb *sleb);

/* Error counters in sysfs (fs/ubifs/sysfs.cpp). */
int ubifs_sysfs_init(void);
void ubifs_sysfs_exit(void);
int ubifs_sysfs_register(struct ubifs_info *c);
void ubifs_sysfs_unregister(struct ubifs_info *c);

/* LEB properties and categories (fs/ubifs/lprops.cpp). */
void ubifs_get_lprops(struct ubifs_info *c);
void ubifs_release_lprops(struct ubifs_info *c);
int ubifs_categorize_lprops(const struct ubifs_info *c, const struct ubifs_lprops *lprops);
void ubifs_add_to_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat);
void ubifs_remove_from_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat);
void ubifs_replace_cat(struct ubifs_info *c, struct ubifs_lprops *old_lprops, struct ubifs_lprops *new_lprops);
void ubifs_ensure_cat(struct ubifs_info *c, struct ubifs_lprops *lprops);
/* The list of records of a listed category, or null for the heap ones. */
struct list_head *ubifs_cat_list(struct ubifs_info *c, int cat);
int ubifs_calc_dark(const struct ubifs_info *c, int spc);
const struct ubifs_lprops *ubifs_change_lp(struct ubifs_info *c, const struct ubifs_lprops *lp, int free, int dirty,
					   int flags, int idx_gc_cnt);
int ubifs_change_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean,
			int idx_gc_cnt);
int ubifs_update_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean);
int ubifs_read_one_lp(struct ubifs_info *c, int lnum, struct ubifs_lprops *lp);
const struct ubifs_lprops *ubifs_fast_find_free(struct ubifs_info *c);
const struct ubifs_lprops *ubifs_fast_find_empty(struct ubifs_info *c);
const struct ubifs_lprops *ubifs_fast_find_freeable(struct ubifs_info *c);
const struct ubifs_lprops *ubifs_fast_find_frdi_idx(struct ubifs_info *c);
void ubifs_get_lp_stats(struct ubifs_info *c, struct ubifs_lp_stats *lst);

/* The properties tree (fs/ubifs/lpt.cpp). */
typedef int (*ubifs_lpt_scan_callback)(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree,
				       void *data);
int ubifs_calc_lpt_geom(struct ubifs_info *c);
int ubifs_create_dflt_lpt(struct ubifs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs, int *big_lpt);
int ubifs_lpt_init(struct ubifs_info *c, int rd, int wr);
void ubifs_lpt_free(struct ubifs_info *c, int wr_only);
int ubifs_read_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip);
struct ubifs_nnode *ubifs_get_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip);
struct ubifs_pnode *ubifs_get_pnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip);
struct ubifs_pnode *ubifs_pnode_lookup(struct ubifs_info *c, int i);
struct ubifs_lprops *ubifs_lpt_lookup(struct ubifs_info *c, int lnum);
struct ubifs_lprops *ubifs_lpt_lookup_dirty(struct ubifs_info *c, int lnum);
void ubifs_add_lpt_dirt(struct ubifs_info *c, int lnum, int dirty);
/* Marks a clean tree node and its clean ancestors dirty, counting their flash copies as dirt. */
void ubifs_dirty_cnode_path(struct ubifs_info *c, struct ubifs_cnode *cnode);
/* Ends a commit list: nodes replaced by copies meanwhile are freed, the others unlinked. */
void ubifs_lpt_dissolve_cnext(struct ubifs_info *c);
int ubifs_lpt_scan_nolock(struct ubifs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
			  void *data);
void ubifs_pack_bits(const struct ubifs_info *c, u8 **addr, int *pos, u32 val, int nrbits);
u32 ubifs_unpack_bits(const struct ubifs_info *c, const u8 **addr, int *pos, int nrbits);
void ubifs_pack_pnode(struct ubifs_info *c, void *buf, const struct ubifs_pnode *pnode);
void ubifs_pack_nnode(struct ubifs_info *c, void *buf, const struct ubifs_nnode *nnode);
void ubifs_pack_ltab(struct ubifs_info *c, void *buf, const struct ubifs_lpt_lprops *ltab);
void ubifs_pack_lsave(struct ubifs_info *c, void *buf, const int *lsave);
int ubifs_unpack_nnode(const struct ubifs_info *c, const void *buf, struct ubifs_nnode *nnode);
int ubifs_unpack_pnode(const struct ubifs_info *c, const void *buf, struct ubifs_pnode *pnode);
int ubifs_unpack_ltab(const struct ubifs_info *c, const void *buf, struct ubifs_lpt_lprops *ltab);
/* Length of the valid LPT node at buf (its type in type), or 0 when none is there. */
int ubifs_lpt_node_len(const struct ubifs_info *c, const void *buf, int len, int *type);
int ubifs_unpack_lsave(const struct ubifs_info *c, const void *buf, int *lsave);

/* Finding space (fs/ubifs/find.cpp). */
int ubifs_find_free_space(struct ubifs_info *c, int min_space, int *offs, int squeeze);
int ubifs_find_dirty_leb(struct ubifs_info *c, struct ubifs_lprops *ret_lp, int min_space, int pick_free);
int ubifs_find_free_leb_for_idx(struct ubifs_info *c);
int ubifs_save_dirty_idx_lnums(struct ubifs_info *c);
int ubifs_find_dirty_idx_leb(struct ubifs_info *c);

/* Garbage collection (fs/ubifs/gc.cpp). */
int ubifs_get_idx_gc_leb(struct ubifs_info *c);
int ubifs_garbage_collect(struct ubifs_info *c, int anyway);
int ubifs_garbage_collect_leb(struct ubifs_info *c, struct ubifs_lprops *lp);
int ubifs_gc_start_commit(struct ubifs_info *c);
int ubifs_gc_end_commit(struct ubifs_info *c);
void ubifs_destroy_idx_gc(struct ubifs_info *c);

/* Orphans (fs/ubifs/orphan.cpp). */
int ubifs_orphan_add(struct ubifs_info *c, unsigned long inum);
void ubifs_orphan_delete(struct ubifs_info *c, unsigned long inum);
int ubifs_orphan_commit_begin(struct ubifs_info *c);
int ubifs_orphan_commit_finish(struct ubifs_info *c);
int ubifs_orphan_mount(struct ubifs_info *c, int unclean, int read_only);
int ubifs_orphan_clear_area(struct ubifs_info *c);

/* Writing the properties tree at commit, and its garbage collection (fs/ubifs/lpt_commit.cpp). */
int ubifs_lpt_start_commit(struct ubifs_info *c);
int ubifs_lpt_end_commit(struct ubifs_info *c);
int ubifs_lpt_post_commit(struct ubifs_info *c);
/* Big model: makes the live nodes of the dirtiest LPT LEB but the head dirty (called without lp_mutex). */
int ubifs_lpt_gc(struct ubifs_info *c);

/* Tree node cache (fs/ubifs/tnc.cpp, tnc_misc.cpp). */
extern atomic_long_t ubifs_clean_zn_cnt;
static inline int ubifs_zn_dirty(const struct znode *znode) { return !!test_bit(ZNODE_DIRTY, &znode->flags); }
static inline int ubifs_zn_cow(const struct znode *znode) { return !!test_bit(ZNODE_COW, &znode->flags); }
static inline int ubifs_zn_obsolete(const struct znode *znode) { return !!test_bit(ZNODE_OBSOLETE, &znode->flags); }
int ubifs_tnc_search_znode(const struct ubifs_info *c, const struct znode *znode, const union ubifs_key *key, int *n);
int ubifs_tnc_find_leaf(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n);
int tnc_step_next(struct ubifs_info *c, struct znode **zn, int *n);
int tnc_step_prev(struct ubifs_info *c, struct znode **zn, int *n);
struct znode *tnc_left_znode(struct ubifs_info *c, struct znode *znode);
int ubifs_tnc_find(struct ubifs_info *c, const union ubifs_key *key, void *node, int *lnum, int *offs);
int tnc_read_leaf_fallible(struct ubifs_info *c, const union ubifs_key *key, const struct zbranch *zbr, void *node);
int ubifs_tnc_collect_bulk(struct ubifs_info *c, struct ubifs_bulk_read *bu);
int ubifs_tnc_read_bulk(struct ubifs_info *c, struct ubifs_bulk_read *bu);
int ubifs_tnc_find_name(struct ubifs_info *c, const union ubifs_key *key, void *node,
			const struct ubifs_entry_name *nm);
int ubifs_tnc_find_cookie(struct ubifs_info *c, const union ubifs_key *key, void *node, u32 cookie);
struct ubifs_dent_node *ubifs_tnc_next_entry(struct ubifs_info *c, union ubifs_key *key,
					     const struct ubifs_entry_name *nm);
struct znode *ubifs_tnc_load_znode(struct ubifs_info *c, struct zbranch *zbr, struct znode *parent, int iip);
int ubifs_tnc_read_leaf(struct ubifs_info *c, const struct zbranch *zbr, void *node);
struct znode *ubifs_tnc_next_by_level(struct ubifs_info *c, struct znode *zr, struct znode *znode);
struct znode *ubifs_tnc_first_postorder(struct znode *znode);
struct znode *ubifs_tnc_next_postorder(struct ubifs_info *c, struct znode *znode);
long ubifs_tnc_free_subtree(struct ubifs_info *c, struct znode *znode);

int ubifs_tnc_find_leaf_dirty(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n);
int ubifs_tnc_insert(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len);
int ubifs_tnc_move(struct ubifs_info *c, const union ubifs_key *key, int old_lnum, int old_offs, int lnum, int offs,
		   int len);
int ubifs_tnc_delete(struct ubifs_info *c, const union ubifs_key *key);
int ubifs_tnc_delete_range(struct ubifs_info *c, const union ubifs_key *from, const union ubifs_key *to);
int ubifs_tnc_delete_inode(struct ubifs_info *c, unsigned long inum);
int ubifs_tnc_node_in_use(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs,
			  int is_idx);
int ubifs_tnc_dirty_index_node(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs);
void ubifs_tnc_free_all(struct ubifs_info *c);
int ubifs_tnc_insert_name(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len,
			  const struct ubifs_entry_name *nm);
int ubifs_tnc_delete_name(struct ubifs_info *c, const union ubifs_key *key, const struct ubifs_entry_name *nm);
int ubifs_tnc_delete_cookie(struct ubifs_info *c, const union ubifs_key *key, u32 cookie);
/* Internal to the index layers (caller holds tnc_mutex). */
int tnc_index_node_state(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs);
int old_idx_add(struct ubifs_info *c, int lnum, int offs);
int old_idx_add_znode(struct ubifs_info *c, struct znode *znode);
void old_idx_free_all(struct ubifs_info *c);
/* Whether lnum:offs is a recorded old index position. */
int old_idx_has(struct ubifs_info *c, int lnum, int offs);

/* Index commit (fs/ubifs/tnc_commit.cpp). */
int ubifs_tnc_commit_begin(struct ubifs_info *c, struct zbranch *zroot);
int ubifs_tnc_commit_finish(struct ubifs_info *c);
/* Ends the commit list (tnc_mutex held): replaced znodes are freed, written ones counted clean. */
void ubifs_tnc_end_cnext(struct ubifs_info *c);

/* Superblock, geometry and the default file system (fs/ubifs/sb.cpp). */
#define UBIFS_MIN_LEB_SZ 15360
#define UBIFS_SB_LEBS 1
#define UBIFS_MST_LEBS 2
/* Space below which a LEB's leftover counts as dead. */
#define UBIFS_MIN_DEAD_SPACE 56
enum { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD };

/* Compressors of data blocks (fs/ubifs/compress.cpp). */
#define UBIFS_COMPR_TYPES_CNT 4
/* Shorter blocks are stored as they are. */
#define UBIFS_MIN_COMPR_LEN 128
/* Compression is kept only when it saves at least this much. */
#define UBIFS_MIN_COMPRESS_DIFF 64
struct crypto_comp;
struct ubifs_compressor {
	int compr_type;
	struct crypto_comp *cc;
	struct mutex *comp_mutex;
	struct mutex *decomp_mutex;
	const char *name;
	const char *capi_name;
};
extern struct ubifs_compressor *ubifs_compressors[UBIFS_COMPR_TYPES_CNT];
int ubifs_compressors_init(void);
void ubifs_compressors_exit(void);
/* Whether blocks of this type can be read and written (the table is set up and knows it). */
bool ubifs_compr_available(int compr_type);
/* The compressor's name in messages and the "compr=" option; "unknown" out of range. */
const char *ubifs_compressor_name(int compr_type);
void ubifs_compress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
		    int *compr_type);
int ubifs_decompress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
		     int compr_type);
#define UBIFS_MIN_LOG_LEBS 2
#define UBIFS_MIN_LPT_LEBS 2
#define UBIFS_MIN_ORPH_LEBS 1
#define UBIFS_MIN_MAIN_LEBS 9
#define UBIFS_MIN_BUD_LEBS 3
#define UBIFS_MIN_JNL_LEBS 5
#define UBIFS_MIN_FANOUT 3
#define UBIFS_FORMAT_VERSION 5
#define UBIFS_RO_COMPAT_VERSION 0
#define UBIFS_MIN_FORMAT_VERSION 3
#define NONDATA_JHEADS_CNT 2
#define DEFAULT_JNL_PERCENT 5
#define DEFAULT_MAX_JNL (32 * 1024 * 1024)
#define DEFAULT_RP_PERCENT 5
#define DEFAULT_MAX_RP_SIZE (5 * 1024 * 1024)
#define DEFAULT_LSAVE_CNT 256
#define DEFAULT_FANOUT 8
#define DEFAULT_TIME_GRAN 1000000000
/* The format version new file systems get (the module parameter's default). */
extern int ubifs_default_version;
/* The area sizes of a new file system on leb_cnt LEBs (my naming: the sizing steps of creation). */
struct ubifs_dflt_geometry {
	int jnl_lebs;
	int log_lebs;
	int max_buds;
	int orph_lebs;
	int main_lebs;
};
void ubifs_dflt_geometry(const struct ubifs_info *c, int leb_cnt, struct ubifs_dflt_geometry *g);
/* The reserved pool of a default file system with main_lebs LEBs in its main area. */
u64 ubifs_dflt_rp_size(const struct ubifs_info *c, int main_lebs);
int init_constants_early(struct ubifs_info *c);
int ubifs_read_superblock(struct ubifs_info *c);
int init_constants_sb(struct ubifs_info *c);
void init_constants_master(struct ubifs_info *c);
int ubifs_write_sb_node(struct ubifs_info *c, struct ubifs_sb_node *sup);
int ubifs_fixup_free_space(struct ubifs_info *c);
int ubifs_enable_encryption(struct ubifs_info *c);

/* Inode flags and the file system's ioctls (fs/ubifs/ioctl.cpp). */
struct fileattr;
struct mnt_idmap;
void ubifs_set_inode_flags(struct inode *inode);
int ubifs_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int ubifs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
long ubifs_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

/* The master node (fs/ubifs/master.cpp); its recovery (fs/ubifs/recovery.cpp). */
#define UBIFS_MIN_LEB_CNT 17
#define SQNUM_WATERMARK 0xFFFFFFFFFF000000ULL
#define INUM_WATERMARK 0xFFFFFF00UL
int ubifs_compare_master_node(struct ubifs_info *c, const void *m1, const void *m2);
int ubifs_read_master(struct ubifs_info *c);
int ubifs_write_master(struct ubifs_info *c);
int ubifs_recover_master_node(struct ubifs_info *c);
struct ubifs_scan_leb *ubifs_recover_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf, int jhead);
struct ubifs_scan_leb *ubifs_recover_log_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf);
int ubifs_recover_size_accum(struct ubifs_info *c, union ubifs_key *key, int deletion, loff_t new_size);

/* Repairs after an unclean stop (fs/ubifs/recovery.cpp). */
/* A LEB a read-only recovery cut back in memory, rewritten at the next read-write remount. */
struct ubifs_unclean_leb {
	struct list_head list;
	int lnum;
	int endpt;
};
int ubifs_write_rcvrd_mst_node(struct ubifs_info *c);
int ubifs_recover_inl_heads(struct ubifs_info *c, void *sbuf);
int ubifs_clean_lebs(struct ubifs_info *c, void *sbuf);
int ubifs_rcvry_gc_commit(struct ubifs_info *c);
int ubifs_recover_size(struct ubifs_info *c, bool in_place);
void ubifs_destroy_size_tree(struct ubifs_info *c);
/* Frees what a read-only recovery left waiting: kept inodes and sizes, unclean LEBs, the master node. */
void ubifs_free_recovery_state(struct ubifs_info *c);

/* Index shrinker (fs/ubifs/shrinker.cpp). */
struct shrinker;
struct shrink_control;
extern struct list_head ubifs_infos;
extern spinlock_t ubifs_infos_lock;
extern unsigned int shrinker_run_no;
extern struct shrinker ubifs_shrinker_info;
#define ZNODE_AGE_OLD 20
#define ZNODE_AGE_YOUNG 5
long ubifs_tnc_shrink_count(struct shrinker *shrink, struct shrink_control *sc);
long ubifs_tnc_shrink_scan(struct shrinker *shrink, struct shrink_control *sc);

/* Budgeting (fs/ubifs/budget.cpp). */
int ubifs_calc_min_idx_lebs(struct ubifs_info *c);
long long ubifs_reported_space(const struct ubifs_info *c, long long free);
long long ubifs_calc_available(const struct ubifs_info *c, int min_idx_lebs);
long long ubifs_get_free_space_nolock(struct ubifs_info *c);
long long ubifs_get_free_space(struct ubifs_info *c);
int ubifs_budget_space(struct ubifs_info *c, struct ubifs_budget_req *req);
void ubifs_release_budget(struct ubifs_info *c, struct ubifs_budget_req *req);
void ubifs_convert_page_budget(struct ubifs_info *c);
void ubifs_release_dirty_inode_budget(struct ubifs_info *c, struct ubifs_inode *ui);

/* Commit state, the commit and the background thread (fs/ubifs/commit.cpp). */
void ubifs_commit_required(struct ubifs_info *c);
void ubifs_request_bg_commit(struct ubifs_info *c);
int ubifs_run_commit(struct ubifs_info *c);
int ubifs_gc_should_commit(struct ubifs_info *c);
int ubifs_bg_thread(void *info);

/* Mount, inodes and the read paths (fs/ubifs/super.cpp, file.cpp, dir.cpp). */
extern struct file_system_type ubifs_fs_type;
extern const struct super_operations ubifs_super_operations;
extern const struct address_space_operations ubifs_file_address_operations;
extern const struct inode_operations ubifs_file_inode_operations;
extern const struct file_operations ubifs_file_operations;
extern const struct inode_operations ubifs_dir_inode_operations;
extern const struct file_operations ubifs_dir_operations;
extern const struct inode_operations ubifs_symlink_inode_operations;
int ubifs_init(void);
void ubifs_exit(void);
/* The "ubifs.default_version" parameter's operations. */
struct kernel_param_ops;
extern const struct kernel_param_ops ubifs_default_version_ops;
int ubifs_parse_options(struct ubifs_info *c, char *options, int is_remount);
/* The volume a mount source names (a volume device node or a "ubi" form), or an error pointer. */
struct ubi_volume_desc *open_ubi(const char *name, int mode);
struct inode *ubifs_iget(struct super_block *sb, unsigned long inum);
int ubifs_read_page(struct page *page);
/* The write side of files (fs/ubifs/file.cpp). */
extern const struct vm_operations_struct ubifs_file_vm_ops;
int ubifs_write_page_data(struct page *page, int len);
int ubifs_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int ubifs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int ubifs_update_time(struct inode *inode, int flags);
void ubifs_copy_attrs(struct inode *inode, const struct iattr *attr);
int ubifs_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		  unsigned int flags);
int ubifs_check_dir_empty(struct inode *dir);
/* A new inode of the mount in dir (or for an attribute of host dir): numbered, one link, not yet written. */
struct inode *ubifs_new_inode(struct ubifs_info *c, struct inode *dir, umode_t mode, bool is_xattr);
#define INUM_WARN_WATERMARK 0xFFF00000UL

/* Journal heads and writers (fs/ubifs/journal.cpp). */
/* The data-node buffer: header and twice a block of room for the compressor. */
#define COMPRESSED_DATA_NODE_BUF_SZ (UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2)
int ubifs_jnl_update(struct ubifs_info *c, const struct inode *dir, const struct ubifs_entry_name *nm,
		     const struct inode *inode, int deletion, int xent);
int ubifs_jnl_write_data(struct ubifs_info *c, const struct inode *inode, const union ubifs_key *key,
			 const void *buf, int len);
int ubifs_jnl_write_inode(struct ubifs_info *c, const struct inode *inode);
int ubifs_jnl_delete_inode(struct ubifs_info *c, const struct inode *inode);
int ubifs_jnl_xrename(struct ubifs_info *c, const struct inode *fst_dir, const struct inode *fst_inode,
		      const struct ubifs_entry_name *fst_nm, const struct inode *snd_dir,
		      const struct inode *snd_inode, const struct ubifs_entry_name *snd_nm, int sync);
int ubifs_jnl_rename(struct ubifs_info *c, const struct inode *old_dir, const struct inode *old_inode,
		     const struct ubifs_entry_name *old_nm, const struct inode *new_dir,
		     const struct inode *new_inode, const struct ubifs_entry_name *new_nm,
		     const struct inode *whiteout, int sync);
int ubifs_jnl_truncate(struct ubifs_info *c, const struct inode *inode, loff_t old_size, loff_t new_size);
int ubifs_jnl_delete_xattr(struct ubifs_info *c, const struct inode *host, const struct inode *inode,
			   const struct ubifs_entry_name *nm);
int ubifs_jnl_change_xattr(struct ubifs_info *c, const struct inode *inode, const struct inode *host);
/* Gives a taken LEB back; counts dirty bytes in a LEB. */
int ubifs_return_leb(struct ubifs_info *c, int lnum);
int ubifs_add_dirt(struct ubifs_info *c, int lnum, int len);

/* Extended attributes (fs/ubifs/xattr.cpp). */
void ubifs_evict_xattr_inode(struct ubifs_info *c, unsigned long xattr_inum);
struct qstr;
struct xattr_handler;
extern const struct xattr_handler *const ubifs_xattr_handlers[];
int ubifs_xattr_set(struct inode *host, const char *name, const void *value, size_t size, int flags,
		    bool check_lock);
ssize_t ubifs_xattr_get(struct inode *host, const char *name, void *buf, size_t size);
int ubifs_xattr_remove(struct inode *host, const char *name);
ssize_t ubifs_listxattr(struct dentry *dentry, char *buffer, size_t size);
int ubifs_purge_xattrs(struct inode *host);
/* How many attributes one host may have: all must fit one deletion and the orphan area. */
int ubifs_xattr_max_cnt(struct ubifs_info *c);
int ubifs_init_security(struct inode *dir, struct inode *inode, const struct qstr *qstr);

/* Name changes (fs/ubifs/dir.cpp). */
int ubifs_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		 struct dentry *new_dentry, unsigned int flags);
struct inode *ubifs_create_whiteout(struct inode *dir, struct dentry *dentry);

/* The log (fs/ubifs/log.cpp). */
int ubifs_next_log_lnum(const struct ubifs_info *c, int lnum);
long long ubifs_empty_log_bytes(const struct ubifs_info *c);
void ubifs_add_bud(struct ubifs_info *c, struct ubifs_bud *bud);
int ubifs_add_bud_to_log(struct ubifs_info *c, int jhead, int lnum, int offs);
int ubifs_log_start_commit(struct ubifs_info *c, int *ltail_lnum);
int ubifs_log_end_commit(struct ubifs_info *c, int ltail_lnum);
int ubifs_log_post_commit(struct ubifs_info *c, int old_ltail_lnum);
int ubifs_consolidate_log(struct ubifs_info *c);
int dbg_check_bud_bytes(struct ubifs_info *c);

/* Journal heads' LEBs (fs/ubifs/log.cpp); entry nodes (fs/ubifs/replay.cpp). */
struct ubifs_wbuf *ubifs_get_wbuf(struct ubifs_info *c, int lnum);
int ubifs_validate_entry(struct ubifs_info *c, const struct ubifs_dent_node *dent);
int ubifs_replay_journal(struct ubifs_info *c);
