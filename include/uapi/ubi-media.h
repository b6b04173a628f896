/*
 * The two headers UBI keeps at the front of every physical eraseblock: the
 * erase-counter header at offset 0 and the volume-identifier header at the
 * device's VID header offset. Both are 64 bytes, every multi-byte field is
 * big-endian, and the CRC of each covers its first 60 bytes.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#define UBI_EC_HDR_MAGIC 0x55424923U  /* "UBI#" */
#define UBI_VID_HDR_MAGIC 0x55424921U /* "UBI!" */
#define UBI_VERSION 1

/* The header CRC: reflected CRC-32 started from all ones and not inverted at the end. */
#define UBI_CRC32_INIT 0xFFFFFFFFU

/* vol_type */
enum {
	UBI_VID_DYNAMIC = 1,
	UBI_VID_STATIC = 2,
};

/* compat of internal volumes: what an implementation that does not know one does with it. */
enum {
	UBI_COMPAT_DELETE = 1,
	UBI_COMPAT_RO = 2,
	UBI_COMPAT_PRESERVE = 4,
	UBI_COMPAT_REJECT = 5,
};

/* User volumes have ids 0..127; internal volumes start here (the layout volume first). */
#define UBI_MAX_USER_VOLUMES 128
#define UBI_INTERNAL_VOL_START 0x7FFFEFFF
#define UBI_LAYOUT_VOLUME_ID UBI_INTERNAL_VOL_START

#define UBI_EC_HDR_SIZE 64
#define UBI_VID_HDR_SIZE 64
/* Bytes covered by hdr_crc. */
#define UBI_EC_HDR_SIZE_CRC (UBI_EC_HDR_SIZE - 4)
#define UBI_VID_HDR_SIZE_CRC (UBI_VID_HDR_SIZE - 4)

/* Erase counters above this are not valid. */
#define UBI_MAX_ERASECOUNTER 0x7FFFFFFF

struct ubi_ec_hdr {
	__be32 magic;
	u8 version;
	/* "EOF" here marks the end of a flashed image. */
	u8 padding1[3];
	__be64 ec;
	__be32 vid_hdr_offset;
	__be32 data_offset;
	__be32 image_seq;
	u8 padding2[32];
	__be32 hdr_crc;
} __attribute__((packed));

struct ubi_vid_hdr {
	__be32 magic;
	u8 version;
	u8 vol_type;
	u8 copy_flag;
	u8 compat;
	__be32 vol_id;
	__be32 lnum;
	u8 padding1[4];
	__be32 data_size;
	__be32 used_ebs;
	__be32 data_pad;
	__be32 data_crc;
	u8 padding2[4];
	__be64 sqnum;
	u8 padding3[12];
	__be32 hdr_crc;
} __attribute__((packed));

static_assert(sizeof(struct ubi_ec_hdr) == UBI_EC_HDR_SIZE);
static_assert(offsetof(struct ubi_ec_hdr, magic) == 0);
static_assert(offsetof(struct ubi_ec_hdr, version) == 4);
static_assert(offsetof(struct ubi_ec_hdr, padding1) == 5);
static_assert(offsetof(struct ubi_ec_hdr, ec) == 8);
static_assert(offsetof(struct ubi_ec_hdr, vid_hdr_offset) == 16);
static_assert(offsetof(struct ubi_ec_hdr, data_offset) == 20);
static_assert(offsetof(struct ubi_ec_hdr, image_seq) == 24);
static_assert(offsetof(struct ubi_ec_hdr, padding2) == 28);
static_assert(offsetof(struct ubi_ec_hdr, hdr_crc) == 60);

static_assert(sizeof(struct ubi_vid_hdr) == UBI_VID_HDR_SIZE);
static_assert(offsetof(struct ubi_vid_hdr, magic) == 0);
static_assert(offsetof(struct ubi_vid_hdr, version) == 4);
static_assert(offsetof(struct ubi_vid_hdr, vol_type) == 5);
static_assert(offsetof(struct ubi_vid_hdr, copy_flag) == 6);
static_assert(offsetof(struct ubi_vid_hdr, compat) == 7);
static_assert(offsetof(struct ubi_vid_hdr, vol_id) == 8);
static_assert(offsetof(struct ubi_vid_hdr, lnum) == 12);
static_assert(offsetof(struct ubi_vid_hdr, padding1) == 16);
static_assert(offsetof(struct ubi_vid_hdr, data_size) == 20);
static_assert(offsetof(struct ubi_vid_hdr, used_ebs) == 24);
static_assert(offsetof(struct ubi_vid_hdr, data_pad) == 28);
static_assert(offsetof(struct ubi_vid_hdr, data_crc) == 32);
static_assert(offsetof(struct ubi_vid_hdr, padding2) == 36);
static_assert(offsetof(struct ubi_vid_hdr, sqnum) == 40);
static_assert(offsetof(struct ubi_vid_hdr, padding3) == 48);
static_assert(offsetof(struct ubi_vid_hdr, hdr_crc) == 60);

/* The internal volumes of the fast-attach map; this system never writes them. */
#define UBI_FM_SB_VOLUME_ID (UBI_INTERNAL_VOL_START + 1)
#define UBI_FM_DATA_VOLUME_ID (UBI_INTERNAL_VOL_START + 2)

/* The layout volume: two LEBs, each holding a whole copy of the volume table. */
#define UBI_LAYOUT_VOLUME_TYPE UBI_VID_DYNAMIC
#define UBI_LAYOUT_VOLUME_ALIGN 1
#define UBI_LAYOUT_VOLUME_EBS 2
#define UBI_LAYOUT_VOLUME_NAME "layout volume"
#define UBI_LAYOUT_VOLUME_COMPAT UBI_COMPAT_REJECT

/* flags of a volume-table record */
enum {
	/* Grow to every free PEB at the next attach. */
	UBI_VTBL_AUTORESIZE_FLG = 0x01,
	/* Skip the data CRC check of a static volume. */
	UBI_VTBL_SKIP_CRC_CHECK_FLG = 0x02,
};

#define UBI_VOL_NAME_MAX 127

/* One record of the volume table: record i describes user volume i; reserved_pebs 0 marks an unused slot. */
struct ubi_vtbl_record {
	__be32 reserved_pebs;
	__be32 alignment;
	__be32 data_pad;
	u8 vol_type;
	u8 upd_marker;
	__be16 name_len;
	u8 name[UBI_VOL_NAME_MAX + 1];
	u8 flags;
	u8 padding[23];
	__be32 crc;
} __attribute__((packed));

#define UBI_VTBL_RECORD_SIZE 172
/* Bytes covered by crc. */
#define UBI_VTBL_RECORD_SIZE_CRC (UBI_VTBL_RECORD_SIZE - 4)

static_assert(sizeof(struct ubi_vtbl_record) == UBI_VTBL_RECORD_SIZE);
static_assert(offsetof(struct ubi_vtbl_record, reserved_pebs) == 0);
static_assert(offsetof(struct ubi_vtbl_record, alignment) == 4);
static_assert(offsetof(struct ubi_vtbl_record, data_pad) == 8);
static_assert(offsetof(struct ubi_vtbl_record, vol_type) == 12);
static_assert(offsetof(struct ubi_vtbl_record, upd_marker) == 13);
static_assert(offsetof(struct ubi_vtbl_record, name_len) == 14);
static_assert(offsetof(struct ubi_vtbl_record, name) == 16);
static_assert(offsetof(struct ubi_vtbl_record, flags) == 144);
static_assert(offsetof(struct ubi_vtbl_record, padding) == 145);
static_assert(offsetof(struct ubi_vtbl_record, crc) == 168);
