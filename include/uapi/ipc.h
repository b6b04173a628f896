/*
 * System V IPC records and flags shared by the three kinds: the get flags,
 * the common control commands and the two permission records programs
 * read and write. Plain C, in the processor's byte order.
 */
#pragma once

#include <stddef.h>

#define IPC_PRIVATE 0

/* Get flags, above the nine permission bits. */
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800

/* Control commands every kind understands. */
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_LIMITS 3

/* Set in a command word given to ipc(): the record is in the current layout. */
#define IPC_LAYOUT64 0x100

/* The permission part of the current control records. */
struct ipc_perm64 {
	int key;
	unsigned int uid;
	unsigned int gid;
	unsigned int cuid;
	unsigned int cgid;
	unsigned int mode;
	unsigned int seq;
	unsigned int reserved0;
	unsigned long long reserved1;
	unsigned long long reserved2;
};

/* The permission part of the legacy records: the sequence number cut to 16 bits. */
struct ipc_perm {
	int key;
	unsigned int uid;
	unsigned int gid;
	unsigned int cuid;
	unsigned int cgid;
	unsigned int mode;
	unsigned short seq;
	unsigned short pad;
};

#ifdef __cplusplus
static_assert(sizeof(struct ipc_perm64) == 48);
static_assert(offsetof(struct ipc_perm64, mode) == 20);
static_assert(offsetof(struct ipc_perm64, seq) == 24);
static_assert(offsetof(struct ipc_perm64, reserved1) == 32);
static_assert(sizeof(struct ipc_perm) == 28);
static_assert(offsetof(struct ipc_perm, seq) == 24);
#endif
