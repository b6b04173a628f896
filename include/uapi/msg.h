/*
 * System V message queue records and flags: the current and legacy status
 * records, the limits record and the argument pair of the multiplexed
 * receive. Times are split into a high and a low 32-bit word.
 */
#pragma once

#include <uapi/ipc.h>

#define MSG_NOERROR 0x1000
#define MSG_NOT_TYPE 0x2000
#define MSG_COPY_AT 0x4000

#define MSG_STAT_IDX 11
#define MSG_USAGE 12
#define MSG_STAT_IDX_ANY 13

struct msqid_ds64 {
	struct ipc_perm64 msg_perm;
	unsigned int msg_stime_high;
	unsigned int msg_stime;
	unsigned int msg_rtime_high;
	unsigned int msg_rtime;
	unsigned int msg_ctime_high;
	unsigned int msg_ctime;
	unsigned int msg_cbytes;
	unsigned int msg_qnum;
	unsigned int msg_qbytes;
	int msg_lspid;
	int msg_lrpid;
	unsigned int reserved[3];
};

struct msqid_ds {
	struct ipc_perm msg_perm;
	unsigned int msg_first;
	unsigned int msg_last;
	unsigned int msg_stime;
	unsigned int msg_rtime;
	unsigned int msg_ctime;
	unsigned int msg_lcbytes;
	unsigned int msg_lqbytes;
	unsigned short msg_cbytes;
	unsigned short msg_qnum;
	unsigned short msg_qbytes;
	unsigned short msg_lspid;
	unsigned short msg_lrpid;
	unsigned short pad;
};

struct msg_limits {
	int msgpool;
	int msgmap;
	int msgmax;
	int msgmnb;
	int msgmni;
	int msgssz;
	int msgtql;
	unsigned short msgseg;
	unsigned short pad;
};

struct msgrcv_args {
	unsigned int msgp;
	int msgtyp;
};

#ifdef __cplusplus
static_assert(sizeof(struct msqid_ds64) == 104);
static_assert(offsetof(struct msqid_ds64, msg_stime_high) == 48);
static_assert(offsetof(struct msqid_ds64, msg_cbytes) == 72);
static_assert(offsetof(struct msqid_ds64, msg_qbytes) == 80);
static_assert(offsetof(struct msqid_ds64, msg_lrpid) == 88);
static_assert(sizeof(struct msqid_ds) == 68);
static_assert(offsetof(struct msqid_ds, msg_stime) == 36);
static_assert(offsetof(struct msqid_ds, msg_lcbytes) == 48);
static_assert(offsetof(struct msqid_ds, msg_cbytes) == 56);
static_assert(offsetof(struct msqid_ds, msg_lspid) == 62);
static_assert(sizeof(struct msg_limits) == 32);
static_assert(offsetof(struct msg_limits, msgseg) == 28);
static_assert(sizeof(struct msgrcv_args) == 8);
#endif
