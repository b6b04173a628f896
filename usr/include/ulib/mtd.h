/*
 * The MTD character devices' control requests and their records, as the
 * kernel's uapi/mtd-abi.h lays them out (tests/usr/ulib_layout_check.cpp
 * holds the two together): user pointers are 32-bit fields, the 64-bit
 * fields 8-byte aligned. Also the OTP region and ECC statistics records.
 */
#pragma once

#include <ulib/types.h>

typedef uint64_t mtd_u64 __attribute__((aligned(8)));
typedef int64_t mtd_s64 __attribute__((aligned(8)));

/* Request numbers: direction (top three bits), record size, type 0x4d, number. */
#define MTD_IOC_GET_INFO 0x40204d01U
#define MTD_IOC_ERASE 0x80084d02U
#define MTD_IOC_WRITE_OOB 0xc00c4d03U
#define MTD_IOC_READ_OOB 0xc00c4d04U
#define MTD_IOC_LOCK 0x80084d05U
#define MTD_IOC_UNLOCK 0x80084d06U
#define MTD_IOC_REGION_COUNT 0x40044d07U
#define MTD_IOC_REGION_INFO 0xc0104d08U
#define MTD_IOC_OOB_INFO 0x40c84d0aU
#define MTD_IOC_IS_BAD 0x80084d0bU
#define MTD_IOC_MARK_BAD 0x80084d0cU
#define MTD_IOC_OTP_SELECT 0x40044d0dU
#define MTD_IOC_OTP_COUNT 0x80044d0eU
#define MTD_IOC_OTP_INFO 0x800c4d0fU
#define MTD_IOC_OTP_LOCK 0x400c4d10U
#define MTD_IOC_ECC_LAYOUT 0x41484d11U
#define MTD_IOC_ECC_STATS 0x40104d12U
#define MTD_IOC_FILE_MODE 0x20004d13U
#define MTD_IOC_ERASE64 0x80104d14U
#define MTD_IOC_WRITE_OOB64 0xc0184d15U
#define MTD_IOC_READ_OOB64 0xc0184d16U
#define MTD_IOC_IS_LOCKED 0x40084d17U
#define MTD_IOC_WRITE_REQ 0xc0304d18U
#define MTD_IOC_OTP_ERASE 0x800c4d19U
#define MTD_IOC_READ_REQ 0xc0404d1aU
/* The two block-layer requests the node also answers. */
#define MTD_IOC_PARTITION 0x20001269U
#define MTD_IOC_REREAD_PARTITIONS 0x2000125fU

/* The file modes of the file-mode and OTP-selection requests. */
enum {
	MTD_FILE_MODE_NORMAL = 0,
	MTD_FILE_MODE_OTP_FACTORY = 1,
	MTD_FILE_MODE_OTP_USER = 2,
	MTD_FILE_MODE_RAW = 3,
};

/* The partition request's ops. */
enum {
	MTD_PART_OP_ADD = 1,
	MTD_PART_OP_DEL = 2,
};

/* The counts the legacy OOB info and the ECC layout hold. */
#define MTD_OOBINFO_ECC_POSITIONS 32
#define MTD_ECCLAYOUT_POSITIONS 64
#define MTD_OOB_FREE_RANGES 8
/* The largest OOB transfer of the OOB buffer requests. */
#define MTD_OOB_REQ_MAX 4096
/* The buffer OTP region lists are fetched into. */
#define MTD_OTP_LIST_MAX 4096
#define MTD_PART_NAME_LEN 64

struct mtd_erase_req {
	uint32_t start;
	uint32_t length;
};

struct mtd_erase_req64 {
	mtd_u64 start;
	mtd_u64 length;
};

struct mtd_oob_req {
	uint32_t start;
	uint32_t length;
	uint32_t ptr;
};

struct mtd_oob_req64 {
	mtd_u64 start;
	uint32_t pad;
	uint32_t length;
	mtd_u64 ptr;
};

struct mtd_user_info {
	uint8_t type;
	uint8_t pad[3];
	uint32_t flags;
	/* The low 32 bits of the device size. */
	uint32_t size;
	uint32_t erasesize;
	uint32_t writesize;
	uint32_t oobsize;
	mtd_u64 padding;
};

struct mtd_region_req {
	uint32_t offset;
	uint32_t erasesize;
	uint32_t numblocks;
	/* Input: which region. */
	uint32_t regionindex;
};

struct mtd_free_range {
	uint32_t offset;
	uint32_t length;
};

struct mtd_oobinfo_legacy {
	uint32_t useecc;
	uint32_t eccbytes;
	struct mtd_free_range oobfree[MTD_OOB_FREE_RANGES];
	uint32_t eccpos[MTD_OOBINFO_ECC_POSITIONS];
};

struct mtd_ecclayout_user {
	uint32_t eccbytes;
	uint32_t eccpos[MTD_ECCLAYOUT_POSITIONS];
	uint32_t oobavail;
	struct mtd_free_range oobfree[MTD_OOB_FREE_RANGES];
};

struct mtd_write_req {
	mtd_u64 start;
	mtd_u64 len;
	mtd_u64 ooblen;
	mtd_u64 usr_data;
	mtd_u64 usr_oob;
	/* An mtd_oob_ops mode. */
	uint8_t mode;
	uint8_t pad[7];
};

struct mtd_read_req {
	mtd_u64 start;
	mtd_u64 len;
	mtd_u64 ooblen;
	mtd_u64 usr_data;
	mtd_u64 usr_oob;
	uint8_t mode;
	uint8_t pad[7];
	uint32_t uncorrectable_errors;
	uint32_t corrected_bitflips;
	uint32_t max_bitflips;
	uint32_t pad2;
};

struct mtd_part_req {
	int32_t op;
	int32_t flags;
	int32_t datalen;
	/* Points at an mtd_part_desc. */
	uint32_t data;
};

struct mtd_part_desc {
	mtd_s64 start;
	mtd_s64 length;
	int32_t pno;
	char devname[MTD_PART_NAME_LEN];
	char volname[MTD_PART_NAME_LEN];
};

struct otp_info {
	uint32_t start;
	uint32_t length;
	uint32_t locked;
};

struct mtd_ecc_stats {
	uint32_t corrected;
	uint32_t failed;
	uint32_t badblocks;
	uint32_t bbtblocks;
};

_Static_assert(sizeof(struct mtd_user_info) == 32, "mtd_user_info layout");
_Static_assert(sizeof(struct mtd_read_req) == 64, "mtd_read_req layout");
_Static_assert(sizeof(struct mtd_part_desc) == 152, "mtd_part_desc layout");
