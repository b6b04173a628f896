/*
 * The file-system usage records user space reads (every field big-endian,
 * written through the byte-order accessors), and the flag bits of f_flags.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000
#define ST_NOSYMFOLLOW 0x2000

/* statfs and fstatfs: every count in 32 bits. */
struct statfs_user {
	__be32 f_type;
	__be32 f_bsize;
	__be32 f_blocks;
	__be32 f_bfree;
	__be32 f_bavail;
	__be32 f_files;
	__be32 f_ffree;
	__be32 f_fsid[2];
	__be32 f_namelen;
	__be32 f_frsize;
	__be32 f_flags;
	__be32 f_spare[4];
};
static_assert(sizeof(struct statfs_user) == 64);
static_assert(offsetof(struct statfs_user, f_fsid) == 28);
static_assert(offsetof(struct statfs_user, f_flags) == 44);

/* statfs64 and fstatfs64: 64-bit counts. */
struct statfs64_user {
	__be32 f_type;
	__be32 f_bsize;
	__be64 f_blocks;
	__be64 f_bfree;
	__be64 f_bavail;
	__be64 f_files;
	__be64 f_ffree;
	__be32 f_fsid[2];
	__be32 f_namelen;
	__be32 f_frsize;
	__be32 f_flags;
	__be32 f_spare[4];
	__be32 pad;
};
static_assert(sizeof(struct statfs64_user) == 88);
static_assert(offsetof(struct statfs64_user, f_blocks) == 8);
static_assert(offsetof(struct statfs64_user, f_fsid) == 48);
static_assert(offsetof(struct statfs64_user, f_flags) == 64);
static_assert(offsetof(struct statfs64_user, f_spare) == 68);

/* ustat. */
struct ustat_user {
	__be32 f_tfree;
	__be32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct ustat_user) == 20);
static_assert(offsetof(struct ustat_user, f_fpack) == 14);
