/*
 * The status records user space reads (every field big-endian,
 * written through the byte-order accessors) and the flags of the name calls that return them.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#ifndef AT_SYMLINK_NOFOLLOW
/* Gives the stat family its shared vocabulary: lookup flags going in, and one of several record
   layouts coming out. The three plain stat records widen step by step, while statx adds a mask
   that selects fields on request and reports them in the result. Field offsets are fixed by
   compile-time checks, because programs already built depend on them. The guards let a header
   included earlier supply a name, in which case its value must agree with the one here. */
#define AT_SYMLINK_NOFOLLOW 0x100
#endif
/* For unlinkat: remove a directory instead of a file. */
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#ifndef AT_STATX_SYNC_TYPE
/* A two-bit field, not a flag: 0x2000 | 0x4000. Mask with it first and compare the result with the
   three values below; both bits set matches none of them. */
#define AT_STATX_SYNC_TYPE 0x6000
#endif
#ifndef AT_STATX_SYNC_AS_STAT
/* Zero, so it cannot be tested with a bitwise and; it is what remains when neither sync bit is
   set. */
#define AT_STATX_SYNC_AS_STAT 0x0000
#endif
#ifndef AT_STATX_FORCE_SYNC
#define AT_STATX_FORCE_SYNC 0x2000
#endif
#ifndef AT_STATX_DONT_SYNC
#define AT_STATX_DONT_SYNC 0x4000
#endif
/* Internal: the caller already did the security checks. */
#define AT_GETATTR_NOSEC 0x80000000

/* statx mask bits. */
#ifndef STATX_TYPE
#define STATX_TYPE 0x1U
#endif
#ifndef STATX_MODE
#define STATX_MODE 0x2U
#endif
#ifndef STATX_NLINK
#define STATX_NLINK 0x4U
#endif
#ifndef STATX_UID
#define STATX_UID 0x8U
#endif
#ifndef STATX_GID
#define STATX_GID 0x10U
#endif
#ifndef STATX_ATIME
#define STATX_ATIME 0x20U
#endif
#ifndef STATX_MTIME
#define STATX_MTIME 0x40U
#endif
#ifndef STATX_CTIME
#define STATX_CTIME 0x80U
#endif
#ifndef STATX_INO
#define STATX_INO 0x100U
#endif
#ifndef STATX_SIZE
#define STATX_SIZE 0x200U
#endif
#ifndef STATX_BLOCKS
#define STATX_BLOCKS 0x400U
#endif
#ifndef STATX_BASIC_STATS
/* The union of the eleven bits from STATX_TYPE (0x1) to STATX_BLOCKS (0x400). STATX_BTIME and the
   later bits lie outside it and must be asked for separately. */
#define STATX_BASIC_STATS 0x7ffU
#endif
#ifndef STATX_BTIME
#define STATX_BTIME 0x800U
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif
#ifndef STATX_DIOALIGN
#define STATX_DIOALIGN 0x2000U
#endif
/* Kernel-internal: the change counter; never shown to user space. */
#ifndef STATX_CHANGE_COOKIE
#define STATX_CHANGE_COOKIE 0x40000000U
#endif
#ifndef STATX__RESERVED
/* Bit 31, next to the internal change-cookie bit at 30; new mask bits have to stay below both. */
#define STATX__RESERVED 0x80000000U
#endif

/* statx attribute bits. */
#ifndef STATX_ATTR_IMMUTABLE
#define STATX_ATTR_IMMUTABLE 0x10ULL
#endif
#ifndef STATX_ATTR_APPEND
/* The ULL suffix matters when a bit is inverted: the complement of a 32-bit unsigned constant
   would clear the upper half of a 64-bit attribute word. */
#define STATX_ATTR_APPEND 0x20ULL
#endif
#ifndef STATX_ATTR_NODUMP
#define STATX_ATTR_NODUMP 0x40ULL
#endif
#ifndef STATX_ATTR_AUTOMOUNT
#define STATX_ATTR_AUTOMOUNT 0x1000ULL
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x2000ULL
#endif
#ifndef STATX_ATTR_DAX
#define STATX_ATTR_DAX 0x200000ULL
#endif
/* Kernel-internal: the change counter only grows. */
#ifndef STATX_ATTR_CHANGE_MONOTONIC
#define STATX_ATTR_CHANGE_MONOTONIC 0x8000000000000000ULL
#endif

/* The old 16-bit record. */
struct old_stat_record {
	__be16 st_dev;
	/* With 16 bits, inode 65537 would be cut to 1 and look like another file. */
	__be16 st_ino;
	__be16 st_mode;
	__be16 st_nlink;
	__be16 st_uid;
	__be16 st_gid;
	__be16 st_rdev;
	/* Named padding at 14 and 15 aligns st_size to 16; a name lets code clear these bytes
	   explicitly. */
	__be16 pad0;
	__be32 st_size;
	__be32 st_atime_sec;
	__be32 st_mtime_sec;
	__be32 st_ctime_sec;
};
static_assert(sizeof(struct old_stat_record) == 32);
static_assert(offsetof(struct old_stat_record, st_ino) == 2);
static_assert(offsetof(struct old_stat_record, st_mode) == 4);
static_assert(offsetof(struct old_stat_record, st_nlink) == 6);
static_assert(offsetof(struct old_stat_record, st_uid) == 8);
static_assert(offsetof(struct old_stat_record, st_gid) == 10);
static_assert(offsetof(struct old_stat_record, st_rdev) == 12);
static_assert(offsetof(struct old_stat_record, st_size) == 16);
static_assert(offsetof(struct old_stat_record, st_atime_sec) == 20);
static_assert(offsetof(struct old_stat_record, st_mtime_sec) == 24);
static_assert(offsetof(struct old_stat_record, st_ctime_sec) == 28);

/* The record with 32-bit fields. */
struct stat_record {
	__be32 st_dev;
	__be32 st_ino;
	__be32 st_mode;
	__be16 st_nlink;
	/* Completes the word begun by the 16-bit link count, so st_uid starts at 16. */
	__be16 pad0;
	__be32 st_uid;
	__be32 st_gid;
	__be32 st_rdev;
	__be32 st_size;
	__be32 st_blksize;
	/* Counted in 512-byte units, not in st_blksize: 4096 allocated bytes give 8. */
	__be32 st_blocks;
	__be32 st_atime_sec;
	__be32 st_atime_nsec;
	__be32 st_mtime_sec;
	__be32 st_mtime_nsec;
	__be32 st_ctime_sec;
	__be32 st_ctime_nsec;
	__be32 unused[2];
};
static_assert(sizeof(struct stat_record) == 72);
static_assert(offsetof(struct stat_record, st_ino) == 4);
static_assert(offsetof(struct stat_record, st_mode) == 8);
static_assert(offsetof(struct stat_record, st_nlink) == 12);
static_assert(offsetof(struct stat_record, st_uid) == 16);
static_assert(offsetof(struct stat_record, st_gid) == 20);
static_assert(offsetof(struct stat_record, st_rdev) == 24);
static_assert(offsetof(struct stat_record, st_size) == 28);
static_assert(offsetof(struct stat_record, st_blksize) == 32);
static_assert(offsetof(struct stat_record, st_blocks) == 36);
static_assert(offsetof(struct stat_record, st_atime_sec) == 40);
static_assert(offsetof(struct stat_record, st_atime_nsec) == 44);
static_assert(offsetof(struct stat_record, st_mtime_sec) == 48);
static_assert(offsetof(struct stat_record, st_mtime_nsec) == 52);
static_assert(offsetof(struct stat_record, st_ctime_sec) == 56);
static_assert(offsetof(struct stat_record, st_ctime_nsec) == 60);
static_assert(offsetof(struct stat_record, unused) == 64);

/* The record with 64-bit sizes and inode numbers. */
struct stat64_record {
	__be64 st_dev;
	__be64 st_ino;
	__be32 st_mode;
	__be32 st_nlink;
	__be32 st_uid;
	__be32 st_gid;
	__be64 st_rdev;
	/* pad1 and pad2 cover bytes 40 to 47, which puts the 64-bit st_size at 48. */
	__be16 pad1;
	u8 pad2[6];
	__be64 st_size;
	__be32 st_blksize;
	__be32 pad3;
	__be64 st_blocks;
	/* Seconds stay 32 bits wide even in this record; only the statx time stamp holds 64. */
	__be32 st_atime_sec;
	__be32 st_atime_nsec;
	__be32 st_mtime_sec;
	__be32 st_mtime_nsec;
	__be32 st_ctime_sec;
	__be32 st_ctime_nsec;
	__be32 unused[2];
} __attribute__((aligned(8)));
static_assert(sizeof(struct stat64_record) == 104);
static_assert(offsetof(struct stat64_record, st_ino) == 8);
static_assert(offsetof(struct stat64_record, st_mode) == 16);
static_assert(offsetof(struct stat64_record, st_nlink) == 20);
static_assert(offsetof(struct stat64_record, st_uid) == 24);
static_assert(offsetof(struct stat64_record, st_gid) == 28);
static_assert(offsetof(struct stat64_record, st_rdev) == 32);
static_assert(offsetof(struct stat64_record, pad1) == 40);
static_assert(offsetof(struct stat64_record, pad2) == 42);
static_assert(offsetof(struct stat64_record, st_size) == 48);
static_assert(offsetof(struct stat64_record, st_blksize) == 56);
static_assert(offsetof(struct stat64_record, pad3) == 60);
static_assert(offsetof(struct stat64_record, st_blocks) == 64);
static_assert(offsetof(struct stat64_record, st_atime_sec) == 72);
static_assert(offsetof(struct stat64_record, st_atime_nsec) == 76);
static_assert(offsetof(struct stat64_record, st_mtime_sec) == 80);
static_assert(offsetof(struct stat64_record, st_mtime_nsec) == 84);
static_assert(offsetof(struct stat64_record, st_ctime_sec) == 88);
static_assert(offsetof(struct stat64_record, st_ctime_nsec) == 92);
static_assert(offsetof(struct stat64_record, unused) == 96);

/* A statx time stamp. */
struct statx_time_record {
	__be64 tv_sec;
	__be32 tv_nsec;
	/* Rounds the stamp up to 16 bytes, so the four stamps in statx_record lie 0x10 apart from 0x40
	   on. */
	__be32 reserved;
};
static_assert(sizeof(struct statx_time_record) == 16);

/* The extensible record. */
struct statx_record {
	/* In a result, tells which fields were filled in; it may differ from the mask requested. */
	__be32 stx_mask;
	__be32 stx_blksize;
	__be64 stx_attributes;
	__be32 stx_nlink;
	__be32 stx_uid;
	__be32 stx_gid;
	__be16 stx_mode;
	__be16 spare0;
	__be64 stx_ino;
	__be64 stx_size;
	__be64 stx_blocks;
	/* Marks which bits of stx_attributes are supported. A clear attribute means "not set" only
	   where its bit here is 1. */
	__be64 stx_attributes_mask;
	struct statx_time_record stx_atime;
	/* Birth time comes second and change time precedes modification time, unlike the access,
	   modification, change order of the stat records. */
	struct statx_time_record stx_btime;
	struct statx_time_record stx_ctime;
	struct statx_time_record stx_mtime;
	/* Device numbers are stored as separate major and minor words, so no packed encoding applies. */
	__be32 stx_rdev_major;
	__be32 stx_rdev_minor;
	__be32 stx_dev_major;
	__be32 stx_dev_minor;
	__be64 stx_mnt_id;
	__be32 stx_dio_mem_align;
	__be32 stx_dio_offset_align;
	/* Room for growth: 12 * 8 = 96 bytes from 0xa0 to 0x100. A new field must take its space from
	   here. */
	__be64 spare3[12];
} __attribute__((aligned(8)));
static_assert(sizeof(struct statx_record) == 256);
/* The size check alone would miss two equally wide fields changing places; the offset checks catch
   that. */
static_assert(offsetof(struct statx_record, stx_blksize) == 0x04);
static_assert(offsetof(struct statx_record, stx_attributes) == 0x08);
static_assert(offsetof(struct statx_record, stx_nlink) == 0x10);
static_assert(offsetof(struct statx_record, stx_uid) == 0x14);
static_assert(offsetof(struct statx_record, stx_gid) == 0x18);
static_assert(offsetof(struct statx_record, stx_mode) == 0x1c);
static_assert(offsetof(struct statx_record, spare0) == 0x1e);
static_assert(offsetof(struct statx_record, stx_ino) == 0x20);
static_assert(offsetof(struct statx_record, stx_size) == 0x28);
static_assert(offsetof(struct statx_record, stx_blocks) == 0x30);
static_assert(offsetof(struct statx_record, stx_attributes_mask) == 0x38);
static_assert(offsetof(struct statx_record, stx_atime) == 0x40);
static_assert(offsetof(struct statx_record, stx_btime) == 0x50);
static_assert(offsetof(struct statx_record, stx_ctime) == 0x60);
static_assert(offsetof(struct statx_record, stx_mtime) == 0x70);
static_assert(offsetof(struct statx_record, stx_rdev_major) == 0x80);
static_assert(offsetof(struct statx_record, stx_rdev_minor) == 0x84);
static_assert(offsetof(struct statx_record, stx_dev_major) == 0x88);
static_assert(offsetof(struct statx_record, stx_dev_minor) == 0x8c);
static_assert(offsetof(struct statx_record, stx_mnt_id) == 0x90);
static_assert(offsetof(struct statx_record, stx_dio_mem_align) == 0x98);
static_assert(offsetof(struct statx_record, stx_dio_offset_align) == 0x9c);
static_assert(offsetof(struct statx_record, spare3) == 0xa0);
