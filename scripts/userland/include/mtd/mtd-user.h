/*
 * The MTD character devices' requests and records for the run image's
 * flash tools, under the names those tools use. The numbers, layouts and
 * codes are the kernel's own (include/uapi/mtd-abi.h, the type and flag
 * codes of include/zelvo/mtd/mtd.h); tests/usr/ulib_layout_check.cpp holds
 * the two together. User pointers are 32-bit fields on this system.
 */
#ifndef ZELVO_USERLAND_MTD_USER_H
#define ZELVO_USERLAND_MTD_USER_H

#include <stdint.h>

/* Device types and capability flags. */
#define MTD_ABSENT 0
#define MTD_RAM 1
#define MTD_ROM 2
#define MTD_NORFLASH 3
#define MTD_NANDFLASH 4
#define MTD_DATAFLASH 6
#define MTD_UBIVOLUME 7
#define MTD_MLCNANDFLASH 8
#define MTD_WRITEABLE 0x400
#define MTD_BIT_WRITEABLE 0x800
#define MTD_NO_ERASE 0x1000
#define MTD_POWERUP_LOCK 0x2000

struct erase_info_user {
	uint32_t start;
	uint32_t length;
};

struct erase_info_user64 {
	uint64_t start __attribute__((aligned(8)));
	uint64_t length __attribute__((aligned(8)));
};

struct mtd_oob_buf {
	uint32_t start;
	uint32_t length;
	unsigned char *ptr;
};

struct mtd_oob_buf64 {
	uint64_t start __attribute__((aligned(8)));
	uint32_t pad;
	uint32_t length;
	uint64_t usr_ptr __attribute__((aligned(8)));
};

struct mtd_info_user {
	unsigned char type;
	uint32_t flags;
	/* The low 32 bits of the device size. */
	uint32_t size;
	uint32_t erasesize;
	uint32_t writesize;
	uint32_t oobsize;
	uint64_t padding __attribute__((aligned(8)));
};

struct region_info_user {
	uint32_t offset;
	uint32_t erasesize;
	uint32_t numblocks;
	/* Input: which region. */
	uint32_t regionindex;
};

/* The legacy OOB info (MEMGETOOBSEL): the kernel answers "automatic placement". */
#define MTD_NANDECC_AUTOPLACE 2

struct nand_oobinfo {
	uint32_t useecc;
	uint32_t eccbytes;
	/* {offset, length} of each free range. */
	uint32_t oobfree[8][2];
	uint32_t eccpos[32];
};

struct mtd_ecc_stats {
	uint32_t corrected;
	uint32_t failed;
	uint32_t badblocks;
	uint32_t bbtblocks;
};

typedef struct mtd_info_user mtd_info_t;
typedef struct erase_info_user erase_info_t;
typedef struct region_info_user region_info_t;
typedef struct nand_oobinfo nand_oobinfo_t;

/* The requests (direction, record size, type 0x4d, number). */
#define MEMGETINFO 0x40204d01U
#define MEMERASE 0x80084d02U
#define MEMWRITEOOB 0xc00c4d03U
#define MEMREADOOB 0xc00c4d04U
#define MEMLOCK 0x80084d05U
#define MEMUNLOCK 0x80084d06U
#define MEMGETREGIONCOUNT 0x40044d07U
#define MEMGETREGIONINFO 0xc0104d08U
#define MEMGETOOBSEL 0x40c84d0aU
#define MEMGETBADBLOCK 0x80084d0bU
#define MEMSETBADBLOCK 0x80084d0cU
#define ECCGETSTATS 0x40104d12U
#define MTDFILEMODE 0x20004d13U
#define MEMERASE64 0x80104d14U
#define MEMWRITEOOB64 0xc0184d15U
#define MEMREADOOB64 0xc0184d16U
#define MEMISLOCKED 0x40084d17U

/* The file modes of MTDFILEMODE. */
enum mtd_file_modes {
	MTD_FILE_MODE_NORMAL = 0,
	MTD_FILE_MODE_OTP_FACTORY = 1,
	MTD_FILE_MODE_OTP_USER = 2,
	MTD_FILE_MODE_RAW = 3,
};

#endif
