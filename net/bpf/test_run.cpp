/*
 * Test runs: a loaded program run on input from user space, once or many
 * times, without attaching it. The shared steps copy the input and the
 * context in, run and time the program, and write the output back; each
 * program type's run puts them together.
 *
 * The kernel-function sets of the test-run facility are registered here
 * too. They are empty; registering them gives the type-format registry
 * the same entries it will later check.
 */
#include <zelvo/bpf.h>
#include <zelvo/bpf_test_run.h>
#include <zelvo/bpfptr.h>
#include <zelvo/bottom_half.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <net/flow_dissector.h>

namespace {

bool put_user_u32(void __user *dst, u32 v)
{
	bpf_be32 be;
	be = v;
	return copy_to_user(dst, &be, sizeof(be)) == 0;
}

} // namespace

// ---- Timer ----

void test_run_timer_enter(struct test_run_timer *t)
{
	rcu_read_lock();
	// One processor: keeping the task from moving is keeping it from being preempted.
	preempt_disable();
	t->time_start = ktime_get_ns();
}

void test_run_timer_leave(struct test_run_timer *t)
{
	t->time_start = 0;
	preempt_enable();
	rcu_read_unlock();
}

bool test_run_timer_continue(struct test_run_timer *t, u32 n, u32 repeat, int *err, u32 *duration)
{
	t->i += n;
	if (t->i >= repeat) {
		t->time_spent += ktime_get_ns() - t->time_start;
		u64 avg = t->time_spent / t->i;
		*duration = avg > 0xffffffffULL ? 0xffffffffU : (u32)avg;
		*err = 0;
		return true;
	}
	if (signal_pending(current)) {
		*err = -EINTR;
		return true;
	}
	if (need_resched()) {
		t->time_spent += ktime_get_ns() - t->time_start;
		test_run_timer_leave(t);
		cond_resched();
		test_run_timer_enter(t);
	}
	return false;
}

// ---- Shared steps ----

void *test_run_data_in(const union bpf_attr *kattr, u32 size, u32 headroom, u32 tailroom)
{
	void __user *data_in = u64_to_uptr(kattr->test.data_in);

	if (size < TEST_RUN_MIN_DATA || size > TEST_RUN_MAX_DATA - headroom - tailroom)
		return ERR_PTR(-EINVAL);
	u8 *data = (u8 *)kzalloc(headroom + round_up(size, 32U) + tailroom, GFP_USER);
	if (!data)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(data + headroom, data_in, size)) {
		kfree(data);
		return ERR_PTR(-EFAULT);
	}
	return data;
}

void *test_run_ctx_in(const union bpf_attr *kattr, u32 max_size)
{
	void __user *ctx_in = u64_to_uptr(kattr->test.ctx_in);
	void __user *ctx_out = u64_to_uptr(kattr->test.ctx_out);
	u32 size = kattr->test.ctx_size_in;

	if (!ctx_in && !ctx_out)
		return nullptr;
	void *ctx = kzalloc(max_size, GFP_USER);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	if (ctx_in) {
		int err = bpf_check_uarg_tail_zero(USER_BPFPTR(ctx_in), max_size, size);
		if (err) {
			kfree(ctx);
			return ERR_PTR(err);
		}
		if (copy_from_user(ctx, ctx_in, min(size, max_size))) {
			kfree(ctx);
			return ERR_PTR(-EFAULT);
		}
	}
	return ctx;
}

int test_run_loop(struct bpf_prog *prog, void *ctx, u32 repeat, u32 *retval, u32 *duration,
		  enum test_run_timer_mode mode)
{
	struct test_run_timer t = { mode, 0, 0, 0 };
	struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE] = {};
	int ret = 0;

	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++) {
		storage[stype] = bpf_cgroup_storage_alloc(prog, stype);
		if (IS_ERR(storage[stype])) {
			storage[stype] = nullptr;
			for (auto *st : storage)
				bpf_cgroup_storage_free(st);
			return -ENOMEM;
		}
	}
	if (!repeat)
		repeat = 1;
	test_run_timer_enter(&t);
	do {
		local_bh_disable();
		*retval = bpf_prog_run(prog, ctx);
		local_bh_enable();
	} while (!test_run_timer_continue(&t, 1, repeat, &ret, duration));
	test_run_timer_leave(&t);
	for (auto *st : storage)
		bpf_cgroup_storage_free(st);
	return ret;
}

int test_run_data_out(const union bpf_attr *kattr, union bpf_attr __user *uattr, const void *data,
		      const struct test_run_frag *frags, u32 nr_frags, u32 size, u32 retval, u32 duration)
{
	void __user *data_out = u64_to_uptr(kattr->test.data_out);
	u32 copy_size = size;
	int err = 0;

	// A short buffer still gets the full size, so the caller can retry with enough room.
	if (kattr->test.data_size_out && copy_size > kattr->test.data_size_out) {
		copy_size = kattr->test.data_size_out;
		err = -ENOSPC;
	}
	if (data_out) {
		u32 frags_len = 0;
		for (u32 i = 0; i < nr_frags; i++)
			frags_len += frags[i].len;
		if (frags_len > size)
			return -ENOSPC;
		// A cut output is a prefix of the packet: the linear part first,
		// then as much of the fragments as still fits.
		u32 off = min(copy_size, size - frags_len);
		if (copy_to_user(data_out, data, off))
			return -EFAULT;
		for (u32 i = 0; i < nr_frags && off < copy_size; i++) {
			u32 n = min(frags[i].len, copy_size - off);
			if (copy_to_user((u8 __user *)data_out + off, frags[i].data, n))
				return -EFAULT;
			off += n;
		}
	}
	if (!put_user_u32(&uattr->test.data_size_out, size) || !put_user_u32(&uattr->test.retval, retval) ||
	    !put_user_u32(&uattr->test.duration, duration))
		return -EFAULT;
	return err;
}

int test_run_ctx_out(const union bpf_attr *kattr, union bpf_attr __user *uattr, const void *ctx, u32 size)
{
	void __user *ctx_out = u64_to_uptr(kattr->test.ctx_out);
	u32 copy_size = size;
	int err = 0;

	if (!ctx || !ctx_out)
		return 0;
	if (copy_size > kattr->test.ctx_size_out) {
		copy_size = kattr->test.ctx_size_out;
		err = -ENOSPC;
	}
	if (copy_to_user(ctx_out, ctx, copy_size) || !put_user_u32(&uattr->test.ctx_size_out, size))
		return -EFAULT;
	return err;
}

// ---- Runs ----

int bpf_prog_test_run_syscall(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	void __user *ctx_in = u64_to_uptr(kattr->test.ctx_in);
	u32 ctx_size_in = kattr->test.ctx_size_in;

	// A syscall program runs once on its context and nothing else.
	if (kattr->test.data_in || kattr->test.data_out || kattr->test.ctx_out || kattr->test.duration ||
	    kattr->test.repeat || kattr->test.flags || kattr->test.batch_size)
		return -EINVAL;
	if (ctx_size_in < prog->aux->max_ctx_offset || ctx_size_in > 65535U)
		return -EINVAL;
	void *ctx = nullptr;
	if (ctx_size_in) {
		ctx = kzalloc(ctx_size_in, GFP_USER);
		if (!ctx)
			return -ENOMEM;
		if (copy_from_user(ctx, ctx_in, ctx_size_in)) {
			kfree(ctx);
			return -EFAULT;
		}
	}
	rcu_read_lock_trace();
	preempt_disable();
	u32 retval = bpf_prog_run(prog, ctx);
	preempt_enable();
	rcu_read_unlock_trace();

	int err = 0;
	if (!put_user_u32(&uattr->test.retval, retval))
		err = -EFAULT;
	else if (ctx_size_in && copy_to_user(ctx_in, ctx, ctx_size_in))
		err = -EFAULT;
	kfree(ctx);
	return err;
}

int bpf_prog_test_run_flow_dissector(struct bpf_prog *prog, const union bpf_attr *kattr,
				     union bpf_attr __user *uattr)
{
	struct bpf_flow_keys flow_keys;
	struct bpf_flow_dissector ctx = {};
	struct test_run_timer t = { NO_PREEMPT, 0, 0, 0 };
	u32 size = kattr->test.data_size_in, repeat = kattr->test.repeat, flags = 0, retval = 0, duration = 0;
	int ret;

	if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
		return -EINVAL;
	if (size < TEST_RUN_MIN_DATA)
		return -EINVAL;
	u8 *data = (u8 *)test_run_data_in(kattr, size, 0, 0);
	if (IS_ERR(data))
		return (int)PTR_ERR(data);
	__be16 proto;
	memcpy(&proto, data + 12, sizeof(proto));

	auto *user_ctx = (struct bpf_flow_keys *)test_run_ctx_in(kattr, sizeof(struct bpf_flow_keys));
	if (IS_ERR(user_ctx)) {
		kfree(data);
		return (int)PTR_ERR(user_ctx);
	}
	if (user_ctx) {
		// Only the flags may be asked for; the rest is the program's answer.
		const u8 *raw = (const u8 *)user_ctx;
		for (u32 i = 0; i < sizeof(*user_ctx); i++)
			if (raw[i] && (i < offsetof(struct bpf_flow_keys, flags) ||
				       i >= offsetof(struct bpf_flow_keys, flags) + sizeof(u32))) {
				ret = -EINVAL;
				goto out;
			}
		flags = user_ctx->flags;
	}
	ctx.flow_keys = &flow_keys;
	ctx.data = data;
	ctx.data_end = data + size;
	if (!repeat)
		repeat = 1;
	test_run_timer_enter(&t);
	do {
		retval = bpf_flow_dissect(prog, &ctx, proto, 14, (int)size, flags);
	} while (!test_run_timer_continue(&t, 1, repeat, &ret, &duration));
	test_run_timer_leave(&t);
	if (ret < 0)
		goto out;
	ret = test_run_data_out(kattr, uattr, &flow_keys, nullptr, 0, sizeof(flow_keys), retval, duration);
	if (!ret)
		ret = test_run_ctx_out(kattr, uattr, user_ctx, sizeof(struct bpf_flow_keys));
out:
	kfree(user_ctx);
	kfree(data);
	return ret;
}

// ---- Targets for tracing tests ----

int bpf_fentry_test1(int a) { return a + 1; }

int bpf_modify_return_test(int a, int *b)
{
	*b += 1;
	return a + *b;
}

int bpf_modify_return_test2(int a, int *b, short c, int d, void *e, char f, int g)
{
	*b += 1;
	return a + *b + c + d + (int)(long)e + f + g;
}

static const struct btf_kfunc_id_set bpf_test_modify_return_set = { nullptr, nullptr };
static const struct btf_kfunc_id_set bpf_prog_test_kfunc_set = { nullptr, nullptr };
static const struct btf_id_dtor_kfunc bpf_prog_test_dtor_kfunc[2] = {};

/* The program types that may call the test-run functions, in registration order. */
static const int bpf_prog_test_kfunc_types[] = { 3, 26, 31 };

static int bpf_prog_test_run_init(void)
{
	int ret = register_btf_fmodret_id_set(&bpf_test_modify_return_set);

	for (unsigned int i = 0; !ret && i < ARRAY_SIZE(bpf_prog_test_kfunc_types); i++)
		ret = register_btf_kfunc_id_set(bpf_prog_test_kfunc_types[i], &bpf_prog_test_kfunc_set);
	if (ret)
		return ret;
	return register_btf_id_dtor_kfuncs(bpf_prog_test_dtor_kfunc, ARRAY_SIZE(bpf_prog_test_dtor_kfunc), nullptr);
}
late_initcall(bpf_prog_test_run_init);
