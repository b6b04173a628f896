/*
 * The UBI control, device and volume nodes' requests and records for the
 * run image's UBI tools, under the names those tools use. The numbers and
 * layouts are the kernel's own (include/uapi/ubi-user.h);
 * tests/usr/ulib_layout_check.cpp holds the two together.
 */
#ifndef ZELVO_USERLAND_UBI_USER_H
#define ZELVO_USERLAND_UBI_USER_H

#include <stdint.h>

#define UBI_MAX_VOLUME_NAME 127
/* -1 asks for the lowest free device or volume number. */
#define UBI_DEV_NUM_AUTO (-1)
#define UBI_VOL_NUM_AUTO (-1)
#define UBI_MAX_RNVOL 32

enum {
	UBI_DYNAMIC_VOLUME = 3,
	UBI_STATIC_VOLUME = 4,
};

enum {
	UBI_VOL_SKIP_CRC_CHECK_FLG = 0x01,
};

/* The control node's requests. */
#define UBI_IOCATT 0x80186f40U
#define UBI_IOCDET 0x80046f41U
/* A device node's. */
#define UBI_IOCMKVOL 0x80986f00U
#define UBI_IOCRMVOL 0x80046f01U
#define UBI_IOCRSVOL 0x800c6f02U
#define UBI_IOCRNVOL 0x91106f03U
/* A volume node's. */
#define UBI_IOCVOLUP 0x80084f00U
#define UBI_IOCEBER 0x80044f01U
#define UBI_IOCEBCH 0x80044f02U
#define UBI_IOCEBMAP 0x80084f03U
#define UBI_IOCEBUNMAP 0x80044f04U
#define UBI_IOCEBISMAP 0x40044f05U
#define UBI_IOCSETVOLPROP 0x80104f06U
#define UBI_IOCVOLCRBLK 0x80804f07U
#define UBI_IOCVOLRMBLK 0x20004f08U

struct ubi_attach_req {
	int32_t ubi_num;
	int32_t mtd_num;
	int32_t vid_hdr_offset;
	int16_t max_beb_per1024;
	int8_t disable_fm;
	int8_t padding[9];
};

struct ubi_mkvol_req {
	int32_t vol_id;
	int32_t alignment;
	int64_t bytes;
	int8_t vol_type;
	uint8_t flags;
	int16_t name_len;
	int8_t padding2[4];
	char name[UBI_MAX_VOLUME_NAME + 1];
};

struct ubi_rsvol_req {
	int64_t bytes;
	int32_t vol_id;
} __attribute__((packed));

struct ubi_rnvol_req {
	int32_t count;
	int8_t padding1[12];
	struct {
		int32_t vol_id;
		int16_t name_len;
		int8_t padding2[2];
		char name[UBI_MAX_VOLUME_NAME + 1];
	} ents[UBI_MAX_RNVOL];
};

struct ubi_leb_change_req {
	int32_t lnum;
	int32_t bytes;
	int8_t dtype;
	int8_t padding[7];
};

#endif
