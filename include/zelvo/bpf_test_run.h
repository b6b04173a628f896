/*
 * Running a loaded program once or many times on input from user space
 * (the test-run command of bpf()): the steps every program type's run
 * shares, and the runs themselves.
 */
#pragma once

#include <zelvo/bpf.h>

/* Timer sections: the no-preemption kind is for runs that must not be moved at all. */
enum test_run_timer_mode { NO_PREEMPT, NO_MIGRATE };

struct test_run_timer {
	enum test_run_timer_mode mode;
	u32 i;
	u64 time_start;
	u64 time_spent;
};

/* A piece of output beyond the linear part. */
struct test_run_frag {
	const void *data;
	u32 len;
};

#define TEST_RUN_MIN_DATA 14U
#define TEST_RUN_MAX_DATA 4096U

/* A zeroed buffer holding the user's input after headroom bytes, or an error pointer. */
void *test_run_data_in(const union bpf_attr *kattr, u32 size, u32 headroom, u32 tailroom);
/* The context buffer (max_size bytes), null when no context was given, or an error pointer. */
void *test_run_ctx_in(const union bpf_attr *kattr, u32 max_size);
/* Runs the program repeat times (0 counts as 1); the last result and the average time per run. */
int test_run_loop(struct bpf_prog *prog, void *ctx, u32 repeat, u32 *retval, u32 *duration,
		  enum test_run_timer_mode mode = NO_MIGRATE, bool xdp = false);
/* Writes back the output data (linear part, then the fragments), its full size, the result and the time. */
int test_run_data_out(const union bpf_attr *kattr, union bpf_attr __user *uattr, const void *data,
		      const struct test_run_frag *frags, u32 nr_frags, u32 size, u32 retval, u32 duration);
/* Copies the context back when asked for, and its size. */
int test_run_ctx_out(const union bpf_attr *kattr, union bpf_attr __user *uattr, const void *ctx, u32 size);

/* Timer steps, for runs that drive their own loop. */
void test_run_timer_enter(struct test_run_timer *t);
void test_run_timer_leave(struct test_run_timer *t);
/* After a batch of n runs: true when the loop ends (*err set), false to go on. */
bool test_run_timer_continue(struct test_run_timer *t, u32 n, u32 repeat, int *err, u32 *duration);

/* Runs a flow-dissector program on a packet: the flow keys it filled are the output. */
int bpf_prog_test_run_flow_dissector(struct bpf_prog *prog, const union bpf_attr *kattr,
				     union bpf_attr __user *uattr);
/* Runs a packet program on a socket buffer built over the input (socket filter, tc, cgroup packet, tunnel types). */
int bpf_prog_test_run_skb(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
/* Runs an XDP program on the input as a received frame, or on live frames through the stack. */
int bpf_prog_test_run_xdp(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
/* Runs a socket-lookup program on the addresses of its context; the chosen socket's cookie comes back. */
int bpf_prog_test_run_sk_lookup(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
/* Runs a netfilter program on a packet at the hook and family its context asks for. */
int bpf_prog_test_run_nf(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
int bpf_prog_test_run_syscall(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);

/* Targets for tracing tests; nothing calls them. */
int bpf_fentry_test1(int a);
int bpf_modify_return_test(int a, int *b);
int bpf_modify_return_test2(int a, int *b, short c, int d, void *e, char f, int g);
