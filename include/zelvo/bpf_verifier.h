/*
 * The verifier's records (kernel/bpf/): first the text log that program
 * and BTF loads write their diagnostics into (kernel/bpf/log.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

/* Each message is formatted here before it is copied out; longer ones are cut. */
#define BPF_VERIFIER_TMP_LOG_SIZE 1024

/* Log level bits a load may ask for. */
#define BPF_LOG_LEVEL1 1
#define BPF_LOG_LEVEL2 2
#define BPF_LOG_STATS 4
/* Keep the head of the text instead of the rotating tail. */
#define BPF_LOG_FIXED 8
#define BPF_LOG_LEVEL (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2)
#define BPF_LOG_MASK (BPF_LOG_LEVEL | BPF_LOG_STATS | BPF_LOG_FIXED)
/* Messages go to the kernel log; for loads the kernel makes itself. */
#define BPF_LOG_KERNEL (BPF_LOG_MASK + 1)
/* The largest user buffer a log accepts. */
#define BPF_LOG_MAX_LEN 0x3fffffffU

/*
 * One load's log. The owner zero-fills it, then bpf_vlog_init(). Positions
 * are offsets in the unbounded text; the user buffer holds the head (fixed
 * mode) or, as a ring, the last len_total bytes (rotating mode).
 */
struct bpf_verifier_log {
	/* First position still held; 0 while nothing was dropped. */
	u64 start_pos;
	/* End of the text, its terminating zero not counted. */
	u64 end_pos;
	/* Null once a copy to it failed: later writes only count. */
	char __user *ubuf;
	u32 level;
	u32 len_total;
	/* The buffer size the whole text needs, saturating at 0xffffffff. */
	u32 len_max;
	char kbuf[BPF_VERIFIER_TMP_LOG_SIZE];
};

static inline bool bpf_verifier_log_needed(const struct bpf_verifier_log *log)
{
	return log && log->level;
}

/* Stores the request and checks it: 0 or -EINVAL. */
int bpf_vlog_init(struct bpf_verifier_log *log, u32 log_level, char __user *log_buf, u32 log_size);
/* Appends one message; only for a log that is needed. */
void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args);
/* Appends one message when the log is needed. */
__printf(2, 3) void bpf_log(struct bpf_verifier_log *log, const char *fmt, ...);
/* Withdraws the text after new_pos, an earlier end_pos. */
void bpf_vlog_reset(struct bpf_verifier_log *log, u64 new_pos);
/*
 * Ends the log: the ring is turned so the text starts the buffer, *log_size_actual
 * gets the size the full text needs; 0, -ENOSPC (cut) or -EFAULT (a copy failed).
 */
int bpf_vlog_finalize(struct bpf_verifier_log *log, u32 *log_size_actual);
