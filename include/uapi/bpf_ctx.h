/*
 * The context records networking programs see through R1, as user programs
 * compile against them. The kernel never lays its own objects out this
 * way: the verifier rewrites every access into loads from the real packet,
 * socket or frame, so these layouts are a contract with user space only and
 * every offset is asserted.
 */
#pragma once

#include <zelvo/types.h>

struct sock;

/* ---- Control-group device, sysctl and socket-option programs ---- */

/* A device access: type in bits 0-15 and access bits in 16-31 of the first word. */
struct cgroup_dev_ctx {
	u32 access_type;
	u32 major;
	u32 minor;
};
static_assert(sizeof(struct cgroup_dev_ctx) == 12);

/* A sysctl access: write is read-only; file_pos is the low half of the position. */
struct sysctl_ctx {
	u32 write;
	u32 file_pos;
};
static_assert(sizeof(struct sysctl_ctx) == 8);

/* A socket option: the three pointers take 8-byte slots. */
struct sockopt_ctx {
	union {
		struct sock *sk;
		u64 sk_slot;
	};
	union {
		void *optval;
		u64 optval_slot;
	};
	union {
		void *optval_end;
		u64 optval_end_slot;
	};
	s32 level;
	s32 optname;
	s32 optlen;
	s32 retval;
};
static_assert(sizeof(struct sockopt_ctx) == 40);
static_assert(__builtin_offsetof(struct sockopt_ctx, optval) == 8 && __builtin_offsetof(struct sockopt_ctx, level) == 24);
static_assert(__builtin_offsetof(struct sockopt_ctx, retval) == 36);
