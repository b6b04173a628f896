/*
 * The restart record of a task: what restarts a system call that a signal
 * interrupted (-516), and the data the restart needs.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/time.h>

/* How a sleep reports the time it did not sleep. */
enum timespec_type {
	TT_NONE = 0,
	TT_NATIVE = 1,
	TT_COMPAT = 2,
};

struct restart_block {
	unsigned long arch_data;
	long (*fn)(struct restart_block *restart);
	union {
		/* An interrupted nanosleep. */
		struct {
			clockid_t clockid;
			enum timespec_type type;
			union {
				struct __kernel_timespec __user *rmtp;
				struct old_timespec32 __user *compat_rmtp;
			};
			u64 expires;
		} nanosleep;
		/* An interrupted timed futex wait: it resumes with the same absolute expiry. */
		struct {
			u32 __user *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
		} futex;
		/* An interrupted poll: it resumes with the first absolute end time. */
		struct {
			void __user *ufds;
			unsigned int nfds;
			int has_timeout;
			u32 tv_sec;
			long tv_nsec;
		} poll;
	};
};

/* The restart function that refuses a restart: -EINTR (kernel/signal.cpp). */
long no_restart_syscall(struct restart_block *restart);
