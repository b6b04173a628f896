/*
 * Seccomp (kernel/seccomp.cpp): strict mode, filter chains that judge each
 * system call, and the listener through which a supervisor answers calls.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/completion.h>
#include <zelvo/list.h>
#include <zelvo/atomic.h>

struct task_struct;
struct bpf_prog;
struct file;
struct sock_filter;
struct ctl_table;

#ifndef __user
#define __user
#endif

/* Modes of a task. */
#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2
#define SECCOMP_MODE_DEAD 3

/* Operations of the seccomp call. */
#define SECCOMP_SET_MODE_STRICT 0
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_GET_ACTION_AVAIL 2
#define SECCOMP_GET_NOTIF_SIZES 3

/* Attach flags. */
#define SECCOMP_FILTER_FLAG_TSYNC 0x1
#define SECCOMP_FILTER_FLAG_LOG 0x2
#define SECCOMP_FILTER_FLAG_SPEC_ALLOW 0x4
#define SECCOMP_FILTER_FLAG_NEW_LISTENER 0x8
#define SECCOMP_FILTER_FLAG_TSYNC_ESRCH 0x10
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV 0x20
#define SECCOMP_FILTER_FLAG_MASK 0x3f

/* Actions: the upper half selects, the lower half is data. */
#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#define SECCOMP_RET_KILL_THREAD 0x00000000U
#define SECCOMP_RET_TRAP 0x00030000U
#define SECCOMP_RET_ERRNO 0x00050000U
#define SECCOMP_RET_USER_NOTIF 0x7fc00000U
#define SECCOMP_RET_TRACE 0x7ff00000U
#define SECCOMP_RET_LOG 0x7ffc0000U
#define SECCOMP_RET_ALLOW 0x7fff0000U
#define SECCOMP_RET_ACTION_FULL 0xffff0000U
#define SECCOMP_RET_DATA 0x0000ffffU

/* Log bits of "actions_logged". */
#define SECCOMP_LOG_KILL_PROCESS 0x1
#define SECCOMP_LOG_KILL_THREAD 0x2
#define SECCOMP_LOG_TRAP 0x4
#define SECCOMP_LOG_ERRNO 0x8
#define SECCOMP_LOG_TRACE 0x10
#define SECCOMP_LOG_LOG 0x20
#define SECCOMP_LOG_ALLOW 0x40
#define SECCOMP_LOG_USER_NOTIF 0x80

/* Architecture number filters see: 32-bit big-endian PowerPC. */
#define SECCOMP_ARCH_NATIVE 20
/* Calls the allow cache covers. */
#define SECCOMP_ARCH_NATIVE_NR 453

/* What a filter reads, in big-endian bytes at fixed offsets. */
struct seccomp_call_info {
	u32 nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(struct seccomp_call_info) == 64);
static_assert(__builtin_offsetof(struct seccomp_call_info, args) == 16);

/* One call for the supervisor (the receive request fills it). */
struct seccomp_notice {
	u64 id;
	u32 pid;
	u32 flags;
	struct seccomp_call_info data;
};
static_assert(sizeof(struct seccomp_notice) == 80);
static_assert(__builtin_offsetof(struct seccomp_notice, data) == 16);

#define SECCOMP_USER_NOTIF_FLAG_CONTINUE 0x1

struct seccomp_notice_reply {
	u64 id;
	s64 val;
	s32 error;
	u32 flags;
};
static_assert(sizeof(struct seccomp_notice_reply) == 24);
static_assert(__builtin_offsetof(struct seccomp_notice_reply, error) == 16);

#define SECCOMP_ADDFD_FLAG_SETFD 0x1
#define SECCOMP_ADDFD_FLAG_SEND 0x2

struct seccomp_notice_addfd {
	u64 id;
	u32 flags;
	u32 srcfd;
	u32 newfd;
	u32 newfd_flags;
};
static_assert(sizeof(struct seccomp_notice_addfd) == 24);
static_assert(__builtin_offsetof(struct seccomp_notice_addfd, newfd_flags) == 20);

struct seccomp_notice_sizes {
	u16 seccomp_notif;
	u16 seccomp_notif_resp;
	u16 seccomp_data;
};
static_assert(sizeof(struct seccomp_notice_sizes) == 6);

/* Listener requests. */
#define SECCOMP_IOCTL_NOTIF_RECV 0xC0502100U
#define SECCOMP_IOCTL_NOTIF_SEND 0xC0182101U
#define SECCOMP_IOCTL_NOTIF_ID_VALID 0x80082102U
#define SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR 0x40082102U
#define SECCOMP_IOCTL_NOTIF_ADDFD 0x80182103U
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS 0x80082104U
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 0x1

struct seccomp_listener;

/* One attached filter; a chain runs from the newest through prev. */
struct seccomp_filter_node {
	refcount_t refs;
	refcount_t users;
	bool log;
	bool wait_killable_recv;
	unsigned long allow_cache[(SECCOMP_ARCH_NATIVE_NR + 31) / 32];
	struct seccomp_filter_node *prev;
	struct bpf_prog *prog;
	struct seccomp_listener *notif;
	struct mutex notify_lock;
	struct wait_queue_head wqh;
};

struct seccomp_listener {
	atomic_t requests;
	u32 flags;
	u64 next_id;
	struct list_head notifications;
};

/* Pending call states. */
#define SECCOMP_NOTIFY_INIT 0
#define SECCOMP_NOTIFY_SENT 1
#define SECCOMP_NOTIFY_REPLIED 2

struct seccomp_pending_call {
	struct task_struct *task;
	u64 id;
	const struct seccomp_call_info *data;
	int state;
	int error;
	long val;
	u32 flags;
	struct completion ready;
	struct list_head list;
	struct list_head addfd;
};

struct seccomp_pending_addfd {
	struct file *file;
	bool setfd;
	int fd;
	unsigned int flags;
	u32 ioctl_flags;
	int ret;
	struct completion completion;
	struct list_head list;
};

/* The entry path: 0 runs the call, -1 skips it (result set, or the task dies). */
int seccomp_check_call(const struct seccomp_call_info *sd);
long seccomp_syscall(unsigned int op, unsigned int flags, void __user *uargs);
long seccomp_do_call(unsigned int op, unsigned int flags, void __user *uargs);
/* prctl's seccomp request: mode 1 strict, mode 2 a filter, else -22. */
long seccomp_prctl_set(unsigned long mode, void __user *filter);
/* Fork: the child shares the parent's chain. */
void seccomp_filter_get(struct task_struct *tsk);
/* A released task lets go of its chain. */
void seccomp_filter_drop_task(struct task_struct *tsk);
/* Checks and rewrites a seccomp program's instructions: 0 or -22. */
int seccomp_check_insns(struct sock_filter *filter, unsigned int flen);
int seccomp_sysctl_init(void);
/* "actions_avail" and "actions_logged" (kernel/seccomp). */
extern struct ctl_table seccomp_sysctl_table[2];
/* The mask "actions_logged" shows. */
extern u32 seccomp_actions_logged;
