/*
 * Eraseblock summaries: while a block fills, one short record per node is
 * collected in RAM; when the block is closed the records are written as a
 * summary node filling the block's rest, ended by an 8-byte marker in the
 * block's last bytes. A mount reads the summary instead of every node.
 */
#pragma once

#include <zelvo/types.h>

#include "records.h"

struct kvec;

#define JFFS2_SUM_MAGIC 0x02851885u
#define MAX_SUMMARY_SIZE 65536u

#define JFFS2_SUMMARY_INODE_SIZE 18u
#define JFFS2_SUMMARY_DIRENT_SIZE(n) (24u + (n))
#define JFFS2_SUMMARY_XATTR_SIZE 18u
#define JFFS2_SUMMARY_XREF_SIZE 6u

/* The on-flash records: big-endian and packed, nodetype first. */
struct jffs2_sum_unknown_flash {
	__be16 nodetype;
} __attribute__((packed));

struct jffs2_sum_inode_flash {
	__be16 nodetype;
	__be32 inode;
	__be32 version;
	__be32 offset;
	__be32 totlen;
} __attribute__((packed));
static_assert(sizeof(struct jffs2_sum_inode_flash) == JFFS2_SUMMARY_INODE_SIZE);

struct jffs2_sum_dirent_flash {
	__be16 nodetype;
	__be32 totlen;
	__be32 offset;
	__be32 pino;
	__be32 version;
	__be32 ino;
	u8 nsize;
	u8 type;
	u8 name[];
} __attribute__((packed));
static_assert(sizeof(struct jffs2_sum_dirent_flash) == JFFS2_SUMMARY_DIRENT_SIZE(0));
static_assert(offsetof(struct jffs2_sum_dirent_flash, nsize) == 22);

struct jffs2_sum_xattr_flash {
	__be16 nodetype;
	__be32 xid;
	__be32 version;
	__be32 offset;
	__be32 totlen;
} __attribute__((packed));
static_assert(sizeof(struct jffs2_sum_xattr_flash) == JFFS2_SUMMARY_XATTR_SIZE);

struct jffs2_sum_xref_flash {
	__be16 nodetype;
	__be32 offset;
} __attribute__((packed));
static_assert(sizeof(struct jffs2_sum_xref_flash) == JFFS2_SUMMARY_XREF_SIZE);

/* The summary node's header; the records follow it. */
struct jffs2_raw_summary {
	__be16 magic;
	__be16 nodetype;
	__be32 totlen;
	__be32 hdr_crc;
	__be32 sum_num;
	__be32 cln_mkr;
	__be32 padded;
	__be32 sum_crc;
	__be32 node_crc;
};
static_assert(sizeof(struct jffs2_raw_summary) == 32);
static_assert(offsetof(struct jffs2_raw_summary, sum_num) == 12);
static_assert(offsetof(struct jffs2_raw_summary, cln_mkr) == 16);
static_assert(offsetof(struct jffs2_raw_summary, padded) == 20);
static_assert(offsetof(struct jffs2_raw_summary, sum_crc) == 24);
static_assert(offsetof(struct jffs2_raw_summary, node_crc) == 28);

/* The block's last 8 bytes: where the summary node starts, and the magic. */
struct jffs2_sum_marker {
	__be32 offset;
	__be32 magic;
};
static_assert(sizeof(struct jffs2_sum_marker) == 8);

#define JFFS2_SUMMARY_FRAME_SIZE (sizeof(struct jffs2_raw_summary) + sizeof(struct jffs2_sum_marker))
static_assert(JFFS2_SUMMARY_FRAME_SIZE == 40);

/* One collected record, in host order; a dirent keeps its name. */
struct jffs2_sum_record {
	struct jffs2_sum_record *next;
	u16 nodetype;
	u32 a; /* inode: inode; dirent: totlen; xattr: xid; xref: offset */
	u32 version;
	u32 offset;
	u32 totlen;
	u32 pino, ino; /* dirent */
	u8 nsize, type;
	u8 name[];
};

struct jffs2_summary {
	u32 sum_size;
	u32 sum_num;
	u32 sum_padded;
	struct jffs2_sum_record *sum_list_head;
	struct jffs2_sum_record *sum_list_tail;
	u8 *sum_buf;
};

int jffs2_sum_init(struct jffs2_sb_info *c);
void jffs2_sum_exit(struct jffs2_sb_info *c);
void jffs2_sum_reset_collected(struct jffs2_summary *s);
void jffs2_sum_disable_collecting(struct jffs2_summary *s);
/* A mount without a collector summarises nothing. */
static inline bool jffs2_sum_is_disabled(const struct jffs2_summary *s)
{
	return !s || s->sum_size == JFFS2_SUMMARY_NOSUM_SIZE;
}
void jffs2_sum_move_collected(struct jffs2_sb_info *c, struct jffs2_summary *s);
int jffs2_sum_add_padding_mem(struct jffs2_summary *s, u32 size);
int jffs2_sum_add_inode_mem(struct jffs2_summary *s, const struct jffs2_raw_inode *ri, u32 ofs);
int jffs2_sum_add_dirent_mem(struct jffs2_summary *s, const struct jffs2_raw_dirent *rd, u32 ofs);
int jffs2_sum_add_xattr_mem(struct jffs2_summary *s, const struct jffs2_raw_xattr *rx, u32 ofs);
int jffs2_sum_add_xref_mem(struct jffs2_summary *s, const struct jffs2_raw_xref *rr, u32 ofs);
int jffs2_sum_add_mem(struct jffs2_summary *s, struct jffs2_sum_record *item);
int jffs2_sum_add_kvec(struct jffs2_sb_info *c, const struct kvec *invecs, unsigned long count, u32 ofs);
int jffs2_sum_write_sumnode(struct jffs2_sb_info *c);
int jffs2_sum_scan_sumnode(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, struct jffs2_raw_summary *summary,
			   u32 sumsize, u32 *pseudo_random);

/* The scan's block states and the two scan services the summary reader shares (scan.cpp). */
#define SCAN_ALLFF 0
#define SCAN_CLEAN 1
#define SCAN_PARTDIRTY 2
#define SCAN_CLEANMARKER 3
#define SCAN_ALLDIRTY 4
#define SCAN_BADBLOCK 5
int jffs2_classify_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb);
struct jffs2_inode_cache *jffs2_scan_make_ino_cache(struct jffs2_sb_info *c, u32 ino);
