/*
 * fcntl and asynchronous notification (fs/fcntl.cpp): the commands and
 * user records of this architecture, file owners that receive SIGIO and
 * SIGURG, and the fasync lists through which drivers, pipes, sockets and
 * terminals signal readiness to the owners of files that asked for it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/rcupdate.h>
#include <uapi/fcntl.h>

struct file;
struct fown_struct;
struct pid;

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_SETLEASE 0x400
#define F_GETLEASE 0x401
#define F_NOTIFY 0x402
#define F_DUPFD_CLOEXEC 0x406
#define F_SETPIPE_SZ 0x407
#define F_GETPIPE_SZ 0x408
#define F_ADD_SEALS 0x409
#define F_GET_SEALS 0x40a
#define F_GET_RW_HINT 0x40b
#define F_SET_RW_HINT 0x40c

#define FD_CLOEXEC 1

/* Lock types of the flock records. */
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

#define F_OWNER_TID 0
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2

/* Write-life hints, kept in the inode (i_wr_hint). */
#define RWH_WRITE_LIFE_NOT_SET 0
#define RWH_WRITE_LIFE_NONE 1
#define RWH_WRITE_LIFE_SHORT 2
#define RWH_WRITE_LIFE_MEDIUM 3
#define RWH_WRITE_LIFE_LONG 4
#define RWH_WRITE_LIFE_EXTREME 5

/* What F_SETFL may change: O_APPEND, O_NONBLOCK, O_DIRECT, O_NOATIME. */
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)
static_assert(SETFL_MASK == 0x60c00);

/*
 * Band codes of SIGIO (the si_code of a queued signal) and their poll
 * masks, and the code of a SIGIO-driven signal whose number has codes of
 * its own. A host test that includes the C library's signal header has
 * its definitions of them already: the same codes, checked below.
 */
#ifndef POLL_IN
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6
#endif
#ifndef SI_SIGIO
#define SI_SIGIO (-5)
#endif
static_assert(POLL_IN == 1 && POLL_OUT == 2 && POLL_MSG == 3 && POLL_ERR == 4 && POLL_PRI == 5 && POLL_HUP == 6 &&
	      SI_SIGIO == -5);
#ifndef SIGIO
#define SIGIO 29
#endif

struct f_owner_ex {
	int type;
	int pid;
};
static_assert(sizeof(struct f_owner_ex) == 8 && offsetof(struct f_owner_ex, pid) == 4);

struct flock {
	s16 l_type;
	s16 l_whence;
	s32 l_start;
	s32 l_len;
	s32 l_pid;
};
static_assert(sizeof(struct flock) == 16 && offsetof(struct flock, l_start) == 4 && offsetof(struct flock, l_pid) == 12);

struct flock64 {
	s16 l_type;
	s16 l_whence;
	u32 __pad0;
	s64 l_start;
	s64 l_len;
	s32 l_pid;
	u32 __pad1;
};
static_assert(sizeof(struct flock64) == 32 && offsetof(struct flock64, l_start) == 8 &&
	      offsetof(struct flock64, l_len) == 16 && offsetof(struct flock64, l_pid) == 24);

#define FASYNC_MAGIC 0x4601

/* One file on a notifying object's list; the list head is the object's plain pointer. */
struct fasync_struct {
	rwlock_t fa_lock;
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	/* Null once removed: a walker that still sees the entry skips it. */
	struct file *fa_file;
	struct callback_head fa_rcu;
};

/* The body of fcntl (O_PATH rules already applied). */
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);
long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long ksys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);

/* Owners: 0, -EINVAL or -ESRCH; force 0 leaves an owner already set. */
int f_setown(struct file *filp, int who, int force);
void __f_setown(struct file *filp, struct pid *pid, int type, int force);
/* The F_GETOWN value: the owner's pid, negated for a group; 0 without one. */
pid_t f_getown(struct file *filp);
void f_delown(struct file *filp);

/* band is one of POLL_IN .. POLL_HUP. */
void send_sigio(struct fown_struct *fown, int fd, int band);
/* 1 when the file has an owner, else 0. */
int send_sigurg(struct fown_struct *fown);

/* on: 1 added, 0 descriptor updated, -ENOMEM; off: 1 removed, 0 none. */
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *entry);
/* Signals every owner on the list; callable from hard interrupts. */
void kill_fasync(struct fasync_struct **fp, int sig, int band);
/* Start-up: the "fasync_cache" (device level). */
int fcntl_init(void);
