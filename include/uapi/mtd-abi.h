/*
 * The MTD character devices' user records and control-request numbers.
 * Every record is laid out as the big-endian 32-bit target stores it;
 * user pointers are 32-bit fields (the 64-bit records carry 64-bit fields
 * of which only the low half is used). The OTP region and the ECC
 * statistics are the core's own otp_info and mtd_ecc_stats records.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#include <zelvo/mtd/mtd.h>

typedef u64 mtd_abi_u64 __attribute__((aligned(8)));
typedef s64 mtd_abi_s64 __attribute__((aligned(8)));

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
	u32 start;
	u32 length;
};

struct mtd_erase_req64 {
	mtd_abi_u64 start;
	mtd_abi_u64 length;
};

struct mtd_oob_req {
	u32 start;
	u32 length;
	u32 ptr;
};

struct mtd_oob_req64 {
	mtd_abi_u64 start;
	u32 pad;
	u32 length;
	mtd_abi_u64 ptr;
};

struct mtd_user_info {
	u8 type;
	u8 pad[3];
	u32 flags;
	/* The low 32 bits of the device size. */
	u32 size;
	u32 erasesize;
	u32 writesize;
	u32 oobsize;
	mtd_abi_u64 padding;
};

struct mtd_region_req {
	u32 offset;
	u32 erasesize;
	u32 numblocks;
	/* Input: which region. */
	u32 regionindex;
};

struct mtd_free_range {
	u32 offset;
	u32 length;
};

struct mtd_oobinfo_legacy {
	u32 useecc;
	u32 eccbytes;
	struct mtd_free_range oobfree[MTD_OOB_FREE_RANGES];
	u32 eccpos[MTD_OOBINFO_ECC_POSITIONS];
};

struct mtd_ecclayout_user {
	u32 eccbytes;
	u32 eccpos[MTD_ECCLAYOUT_POSITIONS];
	u32 oobavail;
	struct mtd_free_range oobfree[MTD_OOB_FREE_RANGES];
};

struct mtd_write_req {
	mtd_abi_u64 start;
	mtd_abi_u64 len;
	mtd_abi_u64 ooblen;
	mtd_abi_u64 usr_data;
	mtd_abi_u64 usr_oob;
	/* An mtd_oob_ops mode. */
	u8 mode;
	u8 pad[7];
};

struct mtd_read_req {
	mtd_abi_u64 start;
	mtd_abi_u64 len;
	mtd_abi_u64 ooblen;
	mtd_abi_u64 usr_data;
	mtd_abi_u64 usr_oob;
	u8 mode;
	u8 pad[7];
	u32 uncorrectable_errors;
	u32 corrected_bitflips;
	u32 max_bitflips;
	u32 pad2;
};

struct mtd_part_req {
	s32 op;
	s32 flags;
	s32 datalen;
	/* Points at an mtd_part_desc. */
	u32 data;
};

struct mtd_part_desc {
	mtd_abi_s64 start;
	mtd_abi_s64 length;
	s32 pno;
	char devname[MTD_PART_NAME_LEN];
	char volname[MTD_PART_NAME_LEN];
};

#define MTD_ABI_AT(rec, field, off) static_assert(offsetof(struct rec, field) == (off), #rec "." #field)

static_assert(sizeof(struct mtd_erase_req) == 8, "mtd_erase_req");
MTD_ABI_AT(mtd_erase_req, length, 4);
static_assert(sizeof(struct mtd_erase_req64) == 16, "mtd_erase_req64");
MTD_ABI_AT(mtd_erase_req64, length, 8);
static_assert(sizeof(struct mtd_oob_req) == 12, "mtd_oob_req");
MTD_ABI_AT(mtd_oob_req, length, 4);
MTD_ABI_AT(mtd_oob_req, ptr, 8);
static_assert(sizeof(struct mtd_oob_req64) == 24, "mtd_oob_req64");
MTD_ABI_AT(mtd_oob_req64, pad, 8);
MTD_ABI_AT(mtd_oob_req64, length, 12);
MTD_ABI_AT(mtd_oob_req64, ptr, 16);
static_assert(sizeof(struct mtd_user_info) == 32, "mtd_user_info");
MTD_ABI_AT(mtd_user_info, flags, 4);
MTD_ABI_AT(mtd_user_info, size, 8);
MTD_ABI_AT(mtd_user_info, erasesize, 12);
MTD_ABI_AT(mtd_user_info, writesize, 16);
MTD_ABI_AT(mtd_user_info, oobsize, 20);
MTD_ABI_AT(mtd_user_info, padding, 24);
static_assert(sizeof(struct mtd_region_req) == 16, "mtd_region_req");
MTD_ABI_AT(mtd_region_req, erasesize, 4);
MTD_ABI_AT(mtd_region_req, numblocks, 8);
MTD_ABI_AT(mtd_region_req, regionindex, 12);
static_assert(sizeof(struct otp_info) == 12, "otp_info");
MTD_ABI_AT(otp_info, length, 4);
MTD_ABI_AT(otp_info, locked, 8);
static_assert(sizeof(struct mtd_ecc_stats) == 16, "mtd_ecc_stats");
MTD_ABI_AT(mtd_ecc_stats, failed, 4);
MTD_ABI_AT(mtd_ecc_stats, badblocks, 8);
MTD_ABI_AT(mtd_ecc_stats, bbtblocks, 12);
static_assert(sizeof(struct mtd_oobinfo_legacy) == 200, "mtd_oobinfo_legacy");
MTD_ABI_AT(mtd_oobinfo_legacy, eccbytes, 4);
MTD_ABI_AT(mtd_oobinfo_legacy, oobfree, 8);
MTD_ABI_AT(mtd_oobinfo_legacy, eccpos, 72);
static_assert(sizeof(struct mtd_ecclayout_user) == 328, "mtd_ecclayout_user");
MTD_ABI_AT(mtd_ecclayout_user, eccpos, 4);
MTD_ABI_AT(mtd_ecclayout_user, oobavail, 260);
MTD_ABI_AT(mtd_ecclayout_user, oobfree, 264);
static_assert(sizeof(struct mtd_write_req) == 48, "mtd_write_req");
MTD_ABI_AT(mtd_write_req, len, 8);
MTD_ABI_AT(mtd_write_req, ooblen, 16);
MTD_ABI_AT(mtd_write_req, usr_data, 24);
MTD_ABI_AT(mtd_write_req, usr_oob, 32);
MTD_ABI_AT(mtd_write_req, mode, 40);
static_assert(sizeof(struct mtd_read_req) == 64, "mtd_read_req");
MTD_ABI_AT(mtd_read_req, usr_oob, 32);
MTD_ABI_AT(mtd_read_req, mode, 40);
MTD_ABI_AT(mtd_read_req, uncorrectable_errors, 48);
MTD_ABI_AT(mtd_read_req, corrected_bitflips, 52);
MTD_ABI_AT(mtd_read_req, max_bitflips, 56);
static_assert(sizeof(struct mtd_part_req) == 16, "mtd_part_req");
MTD_ABI_AT(mtd_part_req, flags, 4);
MTD_ABI_AT(mtd_part_req, datalen, 8);
MTD_ABI_AT(mtd_part_req, data, 12);
static_assert(sizeof(struct mtd_part_desc) == 152, "mtd_part_desc");
MTD_ABI_AT(mtd_part_desc, length, 8);
MTD_ABI_AT(mtd_part_desc, pno, 16);
MTD_ABI_AT(mtd_part_desc, devname, 20);
MTD_ABI_AT(mtd_part_desc, volname, 84);

#undef MTD_ABI_AT
