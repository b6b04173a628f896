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

/*
 * Requests of the three kinds of node: the control node attaches and
 * detaches MTD devices, a device node manages its volumes, a volume node
 * feeds updates and LEB changes. Numbers are direction << 29 | size << 16
 * | type << 8 | sequence, with direction 4 write, 2 read, 1 none.
 */
#define UBI_CTRL_ATTACH 0x80186f40U
#define UBI_CTRL_DETACH 0x80046f41U
#define UBI_DEV_MKVOL 0x80986f00U
#define UBI_DEV_RMVOL 0x80046f01U
#define UBI_DEV_RSVOL 0x800c6f02U
#define UBI_DEV_RNVOL 0x91106f03U
#define UBI_DEV_CHECK_PEB 0x80046f04U
#define UBI_DEV_SCRUB_PEB 0x80046f05U
#define UBI_VOL_UPDATE 0x80084f00U
#define UBI_VOL_LEB_ERASE 0x80044f01U
/* Encodes 4 bytes; the whole 16-byte ubi_leb_change_req is read. */
#define UBI_VOL_LEB_CHANGE 0x80044f02U
#define UBI_VOL_LEB_MAP 0x80084f03U
#define UBI_VOL_LEB_UNMAP 0x80044f04U
/* Encodes a read; the LEB number is taken from the user and the answer is the result. */
#define UBI_VOL_LEB_IS_MAPPED 0x40044f05U
#define UBI_VOL_SET_PROP 0x80104f06U
#define UBI_VOL_BLOCK_CREATE 0x80804f07U
#define UBI_VOL_BLOCK_REMOVE 0x20004f08U

/* The one volume property: direct writes through the volume node. */
#define UBI_VOL_PROP_DIRECT_WRITE 1
/* Entries of one rename request. */
#define UBI_MAX_RNVOL 32

struct ubi_attach_req {
	s32 ubi_num;
	s32 mtd_num;
	s32 vid_hdr_offset;
	s16 max_beb_per1024;
	s8 disable_fm;
	s8 padding[9];
};
static_assert(sizeof(struct ubi_attach_req) == 24);
static_assert(offsetof(struct ubi_attach_req, max_beb_per1024) == 12);
static_assert(offsetof(struct ubi_attach_req, disable_fm) == 14);

struct ubi_rsvol_req {
	s64 bytes;
	s32 vol_id;
} __attribute__((packed));
static_assert(sizeof(struct ubi_rsvol_req) == 12);
static_assert(offsetof(struct ubi_rsvol_req, vol_id) == 8);

struct ubi_rnvol_ent {
	s32 vol_id;
	s16 name_len;
	s8 padding2[2];
	char name[UBI_MAX_VOLUME_NAME + 1];
};
struct ubi_rnvol_req {
	s32 count;
	s8 padding1[12];
	struct ubi_rnvol_ent ents[UBI_MAX_RNVOL];
};
static_assert(sizeof(struct ubi_rnvol_ent) == 136);
static_assert(offsetof(struct ubi_rnvol_ent, name) == 8);
static_assert(sizeof(struct ubi_rnvol_req) == 4368);
static_assert(offsetof(struct ubi_rnvol_req, ents) == 16);

struct ubi_leb_change_req {
	s32 lnum;
	s32 bytes;
	s8 dtype;
	s8 padding[7];
};
static_assert(sizeof(struct ubi_leb_change_req) == 16);
static_assert(offsetof(struct ubi_leb_change_req, dtype) == 8);

struct ubi_map_req {
	s32 lnum;
	s8 dtype;
	s8 padding[3];
};
static_assert(sizeof(struct ubi_map_req) == 8);

struct ubi_set_vol_prop_req {
	u8 property;
	u8 padding[7];
	u64 value;
};
static_assert(sizeof(struct ubi_set_vol_prop_req) == 16);
static_assert(offsetof(struct ubi_set_vol_prop_req, value) == 8);

struct ubi_blkcreate_req {
	s8 padding[128];
};
static_assert(sizeof(struct ubi_blkcreate_req) == 128);
