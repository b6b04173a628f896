/*
 * Extent maps (FS_IOC_FIEMAP): the user records and the helpers with
 * which a file system's fiemap operation fills them (fs/ioctl.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct inode;

struct fiemap_extent {
	u64 fe_logical;
	u64 fe_physical;
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;
	u32 fe_reserved[3];
};
static_assert(sizeof(struct fiemap_extent) == 56 && offsetof(struct fiemap_extent, fe_flags) == 40);

struct fiemap {
	u64 fm_start;
	u64 fm_length;
	u32 fm_flags;
	u32 fm_mapped_extents;
	u32 fm_extent_count;
	u32 fm_reserved;
	struct fiemap_extent fm_extents[];
};
static_assert(sizeof(struct fiemap) == 32 && offsetof(struct fiemap, fm_extent_count) == 24);

#define FIEMAP_MAX_EXTENTS (0xffffffffU / sizeof(struct fiemap_extent))
static_assert(FIEMAP_MAX_EXTENTS == 0x4924924);

#define FIEMAP_FLAG_SYNC 0x1
#define FIEMAP_FLAG_XATTR 0x2
#define FIEMAP_FLAG_CACHE 0x4
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x1
#define FIEMAP_EXTENT_UNKNOWN 0x2
#define FIEMAP_EXTENT_DELALLOC 0x4
#define FIEMAP_EXTENT_ENCODED 0x8
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100
#define FIEMAP_EXTENT_DATA_INLINE 0x200
#define FIEMAP_EXTENT_DATA_TAIL 0x400
#define FIEMAP_EXTENT_UNWRITTEN 0x800
#define FIEMAP_EXTENT_MERGED 0x1000
#define FIEMAP_EXTENT_SHARED 0x2000

struct fiemap_extent_info {
	/* Request flags; after a refusal, the unsupported ones. */
	u32 fi_flags;
	u32 fi_extents_mapped;
	/* The user's fm_extent_count: 0 only counts. */
	u32 fi_extents_max;
	struct fiemap_extent __user *fi_extents_start;
};

/* Checks and trims a request: 0, -EINVAL, -EFBIG, -EBADR or a write-back error. */
int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags);
/* 1 when the array is full or this was the last extent, 0 to go on, -EFAULT. */
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
