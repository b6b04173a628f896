/*
 * What user space hands the UBI control and device nodes. Records are in
 * the target's native (big-endian) byte order, with no padding between
 * fields.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#define UBI_MAX_VOLUME_NAME 127
/* A volume id of -1 in a creation request asks for the lowest free one. */
#define UBI_VOL_NUM_AUTO (-1)

enum {
	/* Do not check the data CRCs of a static volume. */
	UBI_VOL_SKIP_CRC_CHECK_FLG = 0x01,
};

/* Volume types as user space names them. */
enum {
	UBI_DYNAMIC_VOLUME_TYPE = 3,
	UBI_STATIC_VOLUME_TYPE = 4,
};

/* A request to create a volume. */
struct ubi_mkvol_req {
	s32 vol_id;
	s32 alignment;
	s64 bytes;
	s8 vol_type;
	u8 flags;
	s16 name_len;
	s8 padding2[4];
	char name[UBI_MAX_VOLUME_NAME + 1];
};

static_assert(sizeof(struct ubi_mkvol_req) == 152);
static_assert(offsetof(struct ubi_mkvol_req, vol_id) == 0);
static_assert(offsetof(struct ubi_mkvol_req, alignment) == 4);
static_assert(offsetof(struct ubi_mkvol_req, bytes) == 8);
static_assert(offsetof(struct ubi_mkvol_req, vol_type) == 16);
static_assert(offsetof(struct ubi_mkvol_req, flags) == 17);
static_assert(offsetof(struct ubi_mkvol_req, name_len) == 18);
static_assert(offsetof(struct ubi_mkvol_req, padding2) == 20);
static_assert(offsetof(struct ubi_mkvol_req, name) == 24);
