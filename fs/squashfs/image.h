/*
 * Squashfs 4.0 records as they lie in the image. Every number is stored
 * little-endian; the processor is big-endian, so every field is read
 * through the le*_to_cpu accessors and never used raw.
 */
#pragma once

#include <zelvo/types.h>

namespace sqfs {

constexpr u32 MAGIC = 0x73717368;
constexpr int VERSION_MAJOR = 4;
constexpr int VERSION_MINOR = 0;

/* Decompressed bytes of a metadata block at most. */
constexpr int META_SIZE = 8192;
constexpr unsigned int BLOCK_SIZE_MAX = 1048576;
constexpr unsigned int BLOCK_LOG_MAX = 20;
constexpr u32 SYMLINK_MAX = 4096;
constexpr u32 NO_FRAGMENT = 0xffffffffU;
constexpr u64 NO_TABLE = ~0ULL;
constexpr long NAME_LEN = 256;

/* Super block flags: a compression-options block follows the super block. */
constexpr u16 FLAG_COMP_OPTIONS = 0x0400;

/* Metadata block header: bit 15 stored uncompressed; bits 0-14 the stored length, 0 meaning 32768. */
constexpr u16 META_UNCOMPRESSED = 0x8000;
static inline int meta_stored_length(u16 h) { return (h & 0x7fff) ? (h & 0x7fff) : 0x8000; }

/* Data block length word: bit 24 stored uncompressed, bits 0-23 the stored length. */
constexpr u32 DATA_UNCOMPRESSED = 1U << 24;
constexpr u32 DATA_LENGTH_MASK = DATA_UNCOMPRESSED - 1;

/* Inode references: block (relative to the inode table) in bits 16-47, offset in bits 0-15. */
static inline u32 ref_block(u64 r) { return (u32)(r >> 16); }
static inline unsigned int ref_offset(u64 r) { return (unsigned int)(r & 0xffff); }

enum inode_type : u16 {
	T_DIR = 1,
	T_REG = 2,
	T_SYMLINK = 3,
	T_BLKDEV = 4,
	T_CHRDEV = 5,
	T_FIFO = 6,
	T_SOCKET = 7,
	T_XDIR = 8,
	T_XREG = 9,
	T_XSYMLINK = 10,
	T_XBLKDEV = 11,
	T_XCHRDEV = 12,
	T_XFIFO = 13,
	T_XSOCKET = 14,
};

/* Index tables: an index of u64 metadata-block addresses over fixed-size entries. */
static inline u64 table_index_bytes(u64 entry_bytes) { return (entry_bytes + META_SIZE - 1) / META_SIZE * 8; }
static inline u32 table_block(u64 entry_bytes) { return (u32)(entry_bytes / META_SIZE); }
static inline int table_offset(u64 entry_bytes) { return (int)(entry_bytes % META_SIZE); }

/* Device numbers: major in bits 8-19, minor in bits 0-7 and 20-31. */
static inline unsigned int dev_major(u32 d) { return (d >> 8) & 0xfff; }
static inline unsigned int dev_minor(u32 d) { return (d & 0xff) | ((d >> 12) & 0xfff00); }

} // namespace sqfs

struct squashfs_super_block {
	__le32 magic;
	__le32 inodes;
	__le32 mkfs_time;
	__le32 block_size;
	__le32 fragments;
	__le16 compression;
	__le16 block_log;
	__le16 flags;
	__le16 ids;
	__le16 major;
	__le16 minor;
	__le64 root_inode;
	__le64 bytes_used;
	__le64 id_table_start;
	__le64 xattr_id_table_start;
	__le64 inode_table_start;
	__le64 directory_table_start;
	__le64 fragment_table_start;
	__le64 lookup_table_start;
};
static_assert(sizeof(struct squashfs_super_block) == 96);
static_assert(offsetof(struct squashfs_super_block, compression) == 20);
static_assert(offsetof(struct squashfs_super_block, flags) == 24);
static_assert(offsetof(struct squashfs_super_block, major) == 28);
static_assert(offsetof(struct squashfs_super_block, root_inode) == 32);
static_assert(offsetof(struct squashfs_super_block, bytes_used) == 40);
static_assert(offsetof(struct squashfs_super_block, xattr_id_table_start) == 56);
static_assert(offsetof(struct squashfs_super_block, inode_table_start) == 64);
static_assert(offsetof(struct squashfs_super_block, fragment_table_start) == 80);
static_assert(offsetof(struct squashfs_super_block, lookup_table_start) == 88);

/* One entry of the fragment table. */
struct sqfs_fragment_rec {
	__le64 block;
	__le32 length_word;
	__le32 reserved;
};
static_assert(sizeof(struct sqfs_fragment_rec) == 16);

/* The header of the extended-attribute id table; only its first field is read. */
struct sqfs_xattr_table_head {
	__le64 table_start;
	__le32 count;
	__le32 reserved;
};
static_assert(sizeof(struct sqfs_xattr_table_head) == 16);

/* The 16 bytes every inode record begins with. */
struct sqfs_inode_head {
	__le16 type;
	__le16 mode;
	__le16 uid_index;
	__le16 gid_index;
	__le32 mtime;
	__le32 number;
};
static_assert(sizeof(struct sqfs_inode_head) == 16);

/* FIFO and socket. */
struct sqfs_ipc_rec {
	struct sqfs_inode_head head;
	__le32 nlink;
};
static_assert(sizeof(struct sqfs_ipc_rec) == 20);

struct sqfs_xipc_rec {
	struct sqfs_inode_head head;
	__le32 nlink;
	__le32 xattr;
};
static_assert(sizeof(struct sqfs_xipc_rec) == 24);

struct sqfs_dev_rec {
	struct sqfs_inode_head head;
	__le32 nlink;
	__le32 device;
};
static_assert(sizeof(struct sqfs_dev_rec) == 24);

struct sqfs_xdev_rec {
	struct sqfs_inode_head head;
	__le32 nlink;
	__le32 device;
	__le32 xattr;
};
static_assert(sizeof(struct sqfs_xdev_rec) == 28);

/* The target bytes follow; the extended form has its attribute index behind them. */
struct sqfs_symlink_rec {
	struct sqfs_inode_head head;
	__le32 nlink;
	__le32 target_size;
};
static_assert(sizeof(struct sqfs_symlink_rec) == 24);

/* The block list follows. */
struct sqfs_reg_rec {
	struct sqfs_inode_head head;
	__le32 start;
	__le32 fragment;
	__le32 tail_offset;
	__le32 size;
};
static_assert(sizeof(struct sqfs_reg_rec) == 32);

struct sqfs_xreg_rec {
	struct sqfs_inode_head head;
	__le64 start;
	__le64 size;
	__le64 sparse;
	__le32 nlink;
	__le32 fragment;
	__le32 tail_offset;
	__le32 xattr;
};
static_assert(sizeof(struct sqfs_xreg_rec) == 56);
static_assert(offsetof(struct sqfs_xreg_rec, nlink) == 40);

struct sqfs_dir_rec {
	struct sqfs_inode_head head;
	__le32 start_block;
	__le32 nlink;
	__le16 listing_size;
	__le16 offset;
	__le32 parent;
};
static_assert(sizeof(struct sqfs_dir_rec) == 32);
static_assert(offsetof(struct sqfs_dir_rec, listing_size) == 24);

/* The directory index follows. */
struct sqfs_xdir_rec {
	struct sqfs_inode_head head;
	__le32 nlink;
	__le32 listing_size;
	__le32 start_block;
	__le32 parent;
	__le16 index_count;
	__le16 offset;
	__le32 xattr;
};
static_assert(sizeof(struct sqfs_xdir_rec) == 40);
static_assert(offsetof(struct sqfs_xdir_rec, index_count) == 32);

/* The xz options at the head of the metadata block behind the super block. */
struct sqfs_xz_options_rec {
	__le32 dictionary_size;
	__le32 flags;
};
static_assert(sizeof(struct sqfs_xz_options_rec) == 8);

/* One run of a directory listing begins with this header. */
struct squashfs_dir_header {
	__le32 count;
	__le32 start_block;
	__le32 inode_number;
};
static_assert(sizeof(struct squashfs_dir_header) == 12);
static_assert(offsetof(struct squashfs_dir_header, inode_number) == 8);

/* One name of a run; the name bytes follow, not terminated. */
struct squashfs_dir_entry {
	__le16 offset;
	__le16 inode_number;
	__le16 type;
	__le16 size;
	u8 name[];
};
static_assert(sizeof(struct squashfs_dir_entry) == 8);
static_assert(offsetof(struct squashfs_dir_entry, size) == 6);

/* One entry of the index behind an extended directory inode; the first name of its block follows. */
struct squashfs_dir_index {
	__le32 index;
	__le32 start_block;
	__le32 size;
	u8 name[];
};
static_assert(sizeof(struct squashfs_dir_index) == 12);
static_assert(offsetof(struct squashfs_dir_index, size) == 8);

namespace sqfs {
/* Entries of one run at most, and the highest entry type a listing may hold. */
constexpr int DIR_COUNT_MAX = 256;
constexpr int DIR_TYPE_MAX = 7;
/* Length words in one metadata block: the unit the block-list position cache counts in. */
constexpr int META_INDEXES = META_SIZE / 4;
/* Data length words with any of bits 25-31 set are invalid. */
constexpr u32 DATA_INVALID_BITS = ~(DATA_UNCOMPRESSED | DATA_LENGTH_MASK);
/* Inode references from a metadata block (relative to its table) and an offset in it. */
static inline u64 make_ref(u32 block, unsigned int offset) { return ((u64)block << 16) | offset; }
} // namespace sqfs
