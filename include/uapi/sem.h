/*
 * System V semaphore records: one operation, the current and legacy status
 * records and the limits record, with the control command numbers.
 */
#pragma once

#include <uapi/ipc.h>

/* Fixes the numbers and byte layouts that semaphore callers and the kernel must agree on. An
   operation travels in a sembuf, while the control commands select which status or limits record
   is exchanged. C++ builds check the sizes and key offsets at compile time. */
#define SEM_UNDO 0x1000

#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT_IDX 18
#define SEM_USAGE 19
#define SEM_STAT_IDX_ANY 20

struct sembuf {
	unsigned short sem_num;
	short sem_op;
	short sem_flg;
};

/* Each 64-bit time is split with its high word first, the order a big-endian 64-bit value has in
   memory. */
struct semid_ds64 {
	struct ipc_perm64 sem_perm;
	unsigned int sem_otime_high;
	unsigned int sem_otime;
	unsigned int sem_ctime_high;
	unsigned int sem_ctime;
	unsigned int sem_nsems;
	unsigned int reserved[3];
};

struct semid_ds {
	struct ipc_perm sem_perm;
	unsigned int sem_otime;
	unsigned int sem_ctime;
	unsigned int sem_base;
	unsigned int sem_pending;
	unsigned int sem_pending_last;
	unsigned int undo;
	/* Only 16 bits here against 32 in semid_ds64, so a count above 65535 does not fit. */
	unsigned short sem_nsems;
	unsigned short pad;
};

struct sem_limits {
	int semmap;
	int semmni;
	int semmns;
	int semmnu;
	int semmsl;
	int semopm;
	int semume;
	int semusz;
	int semvmx;
	int semaem;
};

#ifdef __cplusplus
static_assert(sizeof(struct sembuf) == 6);
static_assert(offsetof(struct sembuf, sem_flg) == 4);
static_assert(sizeof(struct semid_ds64) == 80);
static_assert(offsetof(struct semid_ds64, sem_otime_high) == 48);
static_assert(offsetof(struct semid_ds64, sem_nsems) == 64);
static_assert(sizeof(struct semid_ds) == 56);
static_assert(offsetof(struct semid_ds, sem_otime) == 28);
static_assert(offsetof(struct semid_ds, sem_nsems) == 52);
static_assert(sizeof(struct sem_limits) == 40);
#endif
