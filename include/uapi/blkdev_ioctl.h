/*
 * The block-device files' control requests and their user records, laid
 * out as the big-endian 32-bit target stores them: user pointers are
 * 32-bit fields, 64-bit fields are 8-byte aligned as on the target.
 */
#pragma once

#include <zelvo/types.h>

typedef u64 blk_abi_u64 __attribute__((aligned(8)));
typedef s64 blk_abi_s64 __attribute__((aligned(8)));

/* Request numbers: direction (top three bits: 1 none, 2 read, 4 write), record size, type, number. */
#define HDIO_GETGEO 0x00000301U
#define BLKROSET 0x2000125dU
#define BLKROGET 0x2000125eU
#define BLKRRPART 0x2000125fU
#define BLKGETSIZE 0x20001260U
#define BLKFLSBUF 0x20001261U
#define BLKRASET 0x20001262U
#define BLKRAGET 0x20001263U
#define BLKFRASET 0x20001264U
#define BLKFRAGET 0x20001265U
#define BLKSECTSET 0x20001266U
#define BLKSECTGET 0x20001267U
#define BLKSSZGET 0x20001268U
#define BLKPG 0x20001269U
#define BLKBSZGET 0x40041270U
#define BLKBSZSET 0x80041271U
#define BLKGETSIZE64 0x40041272U
#define BLKTRACESETUP 0xc0481273U
#define BLKTRACESTART 0x20001274U
#define BLKTRACESTOP 0x20001275U
#define BLKTRACETEARDOWN 0x20001276U
#define BLKDISCARD 0x20001277U
#define BLKIOMIN 0x20001278U
#define BLKIOOPT 0x20001279U
#define BLKALIGNOFF 0x2000127aU
#define BLKPBSZGET 0x2000127bU
#define BLKDISCARDZEROES 0x2000127cU
#define BLKSECDISCARD 0x2000127dU
#define BLKROTATIONAL 0x2000127eU
#define BLKZEROOUT 0x2000127fU
#define BLKGETDISKSEQ 0x40081280U
#define BLKREPORTZONE 0xc0101282U
#define BLKRESETZONE 0x80101283U
#define BLKGETZONESZ 0x40041284U
#define BLKGETNRZONES 0x40041285U
#define BLKOPENZONE 0x80101286U
#define BLKCLOSEZONE 0x80101287U
#define BLKFINISHZONE 0x80101288U
#define IOC_PR_REGISTER 0x801870c8U
#define IOC_PR_RESERVE 0x801070c9U
#define IOC_PR_RELEASE 0x801070caU
#define IOC_PR_PREEMPT 0x801870cbU
#define IOC_PR_PREEMPT_ABORT 0x801870ccU
#define IOC_PR_CLEAR 0x801070cdU

struct hd_geometry_abi {
	u8 heads;
	u8 sectors;
	u16 cylinders;
	/* The device's first sector. */
	u32 start;
};
static_assert(sizeof(struct hd_geometry_abi) == 8);

/* Partition edits: the request, and the partition record its data field points to. */
#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
#define BLKPG_RESIZE_PARTITION 3
struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	u32 data;
};
static_assert(sizeof(struct blkpg_ioctl_arg) == 16);

struct blkpg_partition {
	/* Bytes. */
	blk_abi_s64 start;
	blk_abi_s64 length;
	int pno;
	char devname[64];
	char volname[64];
};
static_assert(sizeof(struct blkpg_partition) == 152);
static_assert(offsetof(struct blkpg_partition, pno) == 16);

/* Byte ranges of the discard, secure-erase and zero-out requests. */
struct blk_range_abi {
	blk_abi_u64 start;
	blk_abi_u64 len;
};
static_assert(sizeof(struct blk_range_abi) == 16);

/* Persistent reservations; the only flag. */
#define PR_FL_IGNORE_KEY (1u << 0)
struct pr_registration {
	blk_abi_u64 old_key;
	blk_abi_u64 new_key;
	u32 flags;
	u32 pad;
};
struct pr_reservation {
	blk_abi_u64 key;
	u32 type;
	u32 flags;
};
struct pr_preempt {
	blk_abi_u64 old_key;
	blk_abi_u64 new_key;
	u32 type;
	u32 flags;
};
struct pr_clear {
	blk_abi_u64 key;
	u32 flags;
	u32 pad;
};
static_assert(sizeof(struct pr_registration) == 24);
static_assert(sizeof(struct pr_reservation) == 16);
static_assert(sizeof(struct pr_preempt) == 24);
static_assert(sizeof(struct pr_clear) == 16);
