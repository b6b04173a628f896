/*
 * System V shared-memory records and flags: the get and attach flags, the
 * control commands, the current and legacy status records, the limits
 * records and the usage record.
 */
#pragma once

#include <uapi/ipc.h>

/* shmget */
#define SHM_HUGE_PAGES 0x800
/* Same value as SHM_RDONLY below. The two do not clash because one belongs to shmget's flags and
   the other to shmat's, so a flag word means nothing without knowing its call. */
#define SHM_NO_RESERVE 0x1000
/* shmat */
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REPLACE 0x4000
#define SHM_EXECUTABLE 0x8000

/* Bits of a segment's mode above the permission bits. */
#define SHM_DESTROY_PENDING 0x200
/* Permission bits end at 0x1ff (octal 777), so this bit and 0x200 can share the mode word with
   them. */
#define SHM_MEM_LOCKED 0x400

#define SHM_MLOCK 11
#define SHM_MUNLOCK 12
#define SHM_STAT_IDX 13
#define SHM_USAGE 14
#define SHM_STAT_IDX_ANY 15

/* The permission record fills bytes 0 to 47 and the three split times 48 to 71; reserved0 then
   puts shm_segsz at 76. */
struct shmid_ds64 {
	struct ipc_perm64 shm_perm;
	unsigned int shm_atime_high;
	unsigned int shm_atime;
	unsigned int shm_dtime_high;
	unsigned int shm_dtime;
	unsigned int shm_ctime_high;
	unsigned int shm_ctime;
	unsigned int reserved0;
	unsigned int shm_segsz;
	int shm_cpid;
	int shm_lpid;
	unsigned int shm_nattch;
	unsigned int reserved[3];
};

struct shmid_ds {
	struct ipc_perm shm_perm;
	unsigned int shm_segsz;
	unsigned int shm_atime;
	unsigned int shm_dtime;
	unsigned int shm_ctime;
	/* Process ids and the attach count have 16 bits here; a pid of 70000 would be cut to 4464. */
	unsigned short shm_cpid;
	unsigned short shm_lpid;
	unsigned short shm_nattch;
	unsigned short pad;
	unsigned int unused[2];
};

struct shm_limits64 {
	unsigned int shmmax;
	unsigned int shmmin;
	unsigned int shmmni;
	unsigned int shmseg;
	unsigned int shmall;
	unsigned int reserved[4];
};

/* These fields are signed, so a limit above 0x7fffffff that fits shm_limits64 does not fit here. */
struct shm_limits {
	int shmmax;
	int shmmin;
	int shmmni;
	int shmseg;
	int shmall;
};

struct shm_usage {
	int used_ids;
	unsigned int shm_tot;
	unsigned int shm_rss;
	unsigned int shm_swp;
	unsigned int swap_attempts;
	unsigned int swap_successes;
};

#ifdef __cplusplus
static_assert(sizeof(struct shmid_ds64) == 104);
static_assert(offsetof(struct shmid_ds64, shm_atime_high) == 48);
static_assert(offsetof(struct shmid_ds64, shm_segsz) == 76);
static_assert(offsetof(struct shmid_ds64, shm_nattch) == 88);
static_assert(sizeof(struct shmid_ds) == 60);
static_assert(offsetof(struct shmid_ds, shm_segsz) == 28);
static_assert(offsetof(struct shmid_ds, shm_cpid) == 44);
static_assert(offsetof(struct shmid_ds, shm_nattch) == 48);
static_assert(sizeof(struct shm_limits64) == 36);
static_assert(sizeof(struct shm_limits) == 20);
static_assert(sizeof(struct shm_usage) == 24);
#endif
