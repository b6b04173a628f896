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
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/nsproxy.h>
#include <zelvo/skbuff.h>
#include <uapi/bpf_ctx.h>
#include <uapi/socket_numbers.h>
#include <net/bpf_net_progs.h>
#include <net/filter_xdp.h>
#include <net/flow_dissector.h>
#include <net/page_pool.h>
#include <net/xdp.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_bpf_link.h>
#include <net/sock.h>

namespace {

// Returns true on success, the reverse sense of copy_to_user, so callers can chain several writes
// with ||. What user space gets is the representation of bpf_be32.
bool put_user_u32(void __user *dst, u32 v)
{
	bpf_be32 be;
	be = v;
	return copy_to_user(dst, &be, sizeof(be)) == 0;
}

// Whether bytes [from, to) of a context are all zero.
bool ctx_range_zero(const void *ctx, u32 from, u32 to)
{
	const u8 *p = (const u8 *)ctx;
	// An empty range counts as zero, so two fields that touch may be given as a gap without a
	// special case.
	for (u32 i = from; i < to; i++)
		if (p[i])
			return false;
	return true;
}

// Packet runs keep room in front for headers a program pushes, and the shared record behind.
constexpr u32 SKB_RUN_HEADROOM = 66, SKB_RUN_TAILROOM = 256;

// The dummy socket a packet run's buffer belongs to.
struct proto bpf_dummy_proto = {
	.obj_size = sizeof(struct sock),
	.owner = nullptr,
	.name = "bpf_dummy",
};

} // namespace

// ---- Timer ----

void test_run_timer_enter(struct test_run_timer *t)
{
	rcu_read_lock();
	// One processor: keeping the task from moving is keeping it from being preempted.
	preempt_disable();
	// The clock is read last, so that entering the read section is not charged to the program.
	t->time_start = ktime_get_ns();
}

// Undoes test_run_timer_enter in reverse order. The running interval is dropped, not booked, so
// whoever wants it counted has to add it to time_spent first, as test_run_timer_continue does.
void test_run_timer_leave(struct test_run_timer *t)
{
	t->time_start = 0;
	preempt_enable();
	rcu_read_unlock();
}

// Counts n finished runs and returns true when the loop has to end, with *err telling why.
// *duration is written only when the count is reached; after a signal it keeps its old value. The
// caller must be between test_run_timer_enter and test_run_timer_leave, and still is on return.
bool test_run_timer_continue(struct test_run_timer *t, u32 n, u32 repeat, int *err, u32 *duration)
{
	t->i += n;
	if (t->i >= repeat) {
		t->time_spent += ktime_get_ns() - t->time_start;
		// Mean nanoseconds per run, rounded down: 10 runs in 2504 ns give 250. The callers turn a
		// repeat of 0 into 1, so t->i cannot be zero here.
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
		// The time so far is booked before the timer is left, so time spent away from the
		// processor is not measured. Leaving also ends the RCU read section and enables
		// preemption, which cond_resched needs.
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
	// The caller owns the returned buffer and has to test it with IS_ERR. headroom and tailroom
	// together must stay below TEST_RUN_MAX_DATA, since the subtraction is unsigned. Rounding
	// leaves slack behind the data: a 60-byte packet with the packet run's room takes 66 + 64 +
	// 256 = 386 bytes.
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
	// There are three good results: null if user space gave neither context pointer, a zeroed
	// context if it gave only ctx_out, and a copy otherwise. Callers therefore have to handle null
	// as well as error pointers.
	void __user *ctx_in = u64_to_uptr(kattr->test.ctx_in);
	void __user *ctx_out = u64_to_uptr(kattr->test.ctx_out);
	u32 size = kattr->test.ctx_size_in;

	if (!ctx_in && !ctx_out)
		return nullptr;
	void *ctx = kzalloc(max_size, GFP_USER);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	if (ctx_in) {
		// A context longer than max_size is accepted if its extra bytes are zero, so a caller
		// built with a larger structure works as long as it leaves the unknown fields clear. A
		// shorter one is padded by the zeroed allocation.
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
		  enum test_run_timer_mode mode, bool xdp)
{
	// The runs share one ctx that is not reset in between, so each sees what the one before it
	// changed, and *retval ends up as the result of the last run.
	struct test_run_timer t = { mode, 0, 0, 0 };
	struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE] = {};
	int ret = 0;

	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++) {
		storage[stype] = bpf_cgroup_storage_alloc(prog, stype);
		if (IS_ERR(storage[stype])) {
			// The cleanup loop must not be handed the error pointer. The slots after this one
			// still hold null from the initialiser.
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
		// Bottom halves are off for the run alone and on again before test_run_timer_continue,
		// which may reschedule.
		local_bh_disable();
		*retval = xdp ? bpf_prog_run_xdp(prog, (struct xdp_buff *)ctx) : bpf_prog_run(prog, ctx);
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
	// A data_size_out of 0 means that no limit was given, and the whole output is copied. -ENOSPC
	// for a cut copy is returned at the very end, after size, retval and duration were written; a
	// failed copy returns at once without them.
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
		// With size 5000, 1000 of it in fragments, and room for 4500, off starts at 4000 and the
		// loop adds 500 bytes of fragments. With room for 3000 the linear part is cut at 3000 and
		// the loop is not entered.
		if (off && copy_to_user(data_out, data, off))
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
	// Unlike data_size_out, a ctx_size_out of 0 is a real limit: nothing is copied, the needed
	// size is reported and the result is -ENOSPC.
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
	// The context has to reach as far as the program's accesses go, which max_ctx_offset records,
	// or the program would read past the allocation.
	if (ctx_size_in < prog->aux->max_ctx_offset || ctx_size_in > 65535U)
		return -EINVAL;
	void *ctx = nullptr;
	// With a size of 0 the program runs on a null context, which the check above allows only if
	// max_ctx_offset is 0 too.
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
	// The context goes back over ctx_in, as ctx_out is refused above. It is copied only if retval
	// could be written.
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
	// The Ethernet type sits at bytes 12 and 13, so TEST_RUN_MIN_DATA has to cover the 14-byte
	// header.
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
	// The dissector writes its answer through this pointer to the local flow_keys, which is later
	// sent to user space as the run's data.
	ctx.flow_keys = &flow_keys;
	ctx.data = data;
	ctx.data_end = data + size;
	if (!repeat)
		repeat = 1;
	test_run_timer_enter(&t);
	do {
		// The type read above and the offset 14 start the dissection right behind the Ethernet
		// header.
		retval = bpf_flow_dissect(prog, &ctx, proto, 14, (int)size, flags);
	} while (!test_run_timer_continue(&t, 1, repeat, &ret, &duration));
	test_run_timer_leave(&t);
	// ret has a value here because test_run_timer_continue sets it on each path that ends the
	// loop.
	if (ret < 0)
		goto out;
	// A cut copy gives -ENOSPC, and then the context is not written back either.
	ret = test_run_data_out(kattr, uattr, &flow_keys, nullptr, 0, sizeof(flow_keys), retval, duration);
	if (!ret)
		ret = test_run_ctx_out(kattr, uattr, user_ctx, sizeof(struct bpf_flow_keys));
out:
	kfree(user_ctx);
	kfree(data);
	return ret;
}

// ---- Packet run ----

namespace {

// Context fields a packet run takes from user space; every other byte must be zero.
bool skb_ctx_only_settable(const struct __sk_buff *ctx)
{
	// Each entry is a half-open byte range between fields that may be set. Settable neighbours get
	// no entry between them: priority, ingress_ifindex and ifindex lie between the second and the
	// third. To make another field settable, cut it out of its range here and carry it over in
	// skb_from_ctx and skb_to_ctx.
	static const struct {
		u32 from, to;
	} zero[] = {
		{ 0, offsetof(struct __sk_buff, mark) },
		{ offsetof(struct __sk_buff, mark) + 4, offsetof(struct __sk_buff, priority) },
		{ offsetof(struct __sk_buff, ifindex) + 4, offsetof(struct __sk_buff, cb) },
		{ offsetof(struct __sk_buff, cb) + 20, offsetof(struct __sk_buff, tstamp) },
		{ offsetof(struct __sk_buff, gso_segs) + 4, offsetof(struct __sk_buff, gso_size) },
		{ offsetof(struct __sk_buff, gso_size) + 4, offsetof(struct __sk_buff, hwtstamp) },
	};
	for (const auto &z : zero)
		if (!ctx_range_zero(ctx, z.from, z.to))
			return false;
	return true;
}

int skb_from_ctx(struct sk_buff *skb, const struct __sk_buff *ctx)
{
	// The packet must already have its final length for the run, because wire_len is checked
	// against skb->len: 0 means that length, and a 100-byte packet takes 100 to 65536. ifindex is
	// not applied here, since the caller has to look the device up earlier, for eth_type_trans.
	struct bpf_skb_cb *cb = bpf_skb_cb(skb);

	if (!ctx)
		return 0;
	skb->mark = ctx->mark;
	skb->priority = ctx->priority;
	skb->skb_iif = (int)ctx->ingress_ifindex;
	skb->tstamp = (s64)ctx->tstamp;
	memcpy(cb->data, ctx->cb, sizeof(cb->data));
	if (!ctx->wire_len)
		cb->wire_len = skb->len;
	else if (ctx->wire_len < skb->len || ctx->wire_len > 65536U)
		return -EINVAL;
	else
		cb->wire_len = ctx->wire_len;
	if (ctx->gso_segs > 65535U)
		return -EINVAL;
	skb_shinfo(skb)->gso_segs = (u16)ctx->gso_segs;
	skb_shinfo(skb)->gso_size = (u16)ctx->gso_size;
	skb_shinfo(skb)->hwtstamps = (s64)ctx->hwtstamp;
	return 0;
}

void skb_to_ctx(const struct sk_buff *skb, struct __sk_buff *ctx)
{
	const struct bpf_skb_cb *cb = bpf_skb_cb(skb);

	if (!ctx)
		return;
	ctx->mark = skb->mark;
	ctx->priority = skb->priority;
	ctx->ingress_ifindex = (u32)skb->skb_iif;
	// eth_type_trans has set skb->dev, so a caller that passed 0 reads back the index of the
	// loopback device.
	ctx->ifindex = (u32)skb->dev->ifindex;
	memcpy(ctx->cb, cb->data, sizeof(cb->data));
	ctx->tstamp = (u64)skb->tstamp;
	ctx->wire_len = cb->wire_len;
	ctx->gso_segs = skb_shinfo(skb)->gso_segs;
	ctx->gso_size = skb_shinfo(skb)->gso_size;
	ctx->hwtstamp = (u64)skb_shinfo(skb)->hwtstamps;
}

} // namespace

int bpf_prog_test_run_skb(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	struct net_namespace *net = current->nsproxy->net_ns;
	struct net_device *dev = net->loopback;
	// held records whether dev carries a reference. The namespace's loopback device is used
	// without one, so the exit path must not drop it.
	bool held = false, is_l2 = false, is_direct_pkt_access = false;
	u32 size = kattr->test.data_size_in, retval = 0, duration = 0;
	struct sk_buff *skb = nullptr;
	struct sock *sk = nullptr;
	u8 *data;
	int ret;

	if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
		return -EINVAL;
	data = (u8 *)test_run_data_in(kattr, size, SKB_RUN_HEADROOM, SKB_RUN_TAILROOM);
	if (IS_ERR(data))
		return (int)PTR_ERR(data);
	auto *ctx = (struct __sk_buff *)test_run_ctx_in(kattr, sizeof(struct __sk_buff));
	if (IS_ERR(ctx)) {
		kfree(data);
		return (int)PTR_ERR(ctx);
	}
	// Scheduler programs see the packet from its Ethernet header on. The other types listed start
	// at the network header but still get direct packet access, and types not listed get neither
	// setting.
	switch (prog->type) {
	case BPF_NET_SCHED_CLS:
	case BPF_NET_SCHED_ACT:
		is_l2 = true;
		fallthrough;
	case BPF_NET_LWT_IN:
	case BPF_NET_LWT_OUT:
	case BPF_NET_LWT_XMIT:
	case BPF_NET_LWT_SEG6LOCAL:
		is_direct_pkt_access = true;
		break;
	}
	if (ctx && !skb_ctx_only_settable(ctx)) {
		ret = -EINVAL;
		goto out;
	}
	// The socket is allocated before the buffer that will point at it. Until slab_build_skb
	// succeeds, data is still freed by the exit path.
	sk = sk_alloc(net, AF_UNSPEC, GFP_USER, &bpf_dummy_proto, 1);
	if (!sk) {
		ret = -ENOMEM;
		goto out;
	}
	skb = slab_build_skb(data);
	if (!skb) {
		ret = -ENOMEM;
		goto out;
	}
	data = nullptr; // the buffer owns it now
	skb->sk = sk;
	skb_reserve(skb, (int)SKB_RUN_HEADROOM);
	skb_put(skb, size);

	// 0 and 1 both select the loopback device that dev already holds.
	if (ctx && ctx->ifindex > 1) {
		dev = dev_get_by_index(net, (int)ctx->ifindex);
		if (!dev) {
			ret = -ENODEV;
			goto out;
		}
		held = true;
	}
	// This pulls the 14-byte Ethernet header, so skb->data is the network header for the steps
	// that follow, until is_l2 pushes the header back.
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	// The dummy socket takes its addresses from the packet, the packet's source becoming the
	// socket's local address. The length tests make sure that the whole header is there: IPv4
	// keeps its addresses at bytes 12 and 16 of 20, IPv6 at 8 and 24 of 40.
	if (skb->protocol == cpu_to_be16(ETHERTYPE_IPV4) && skb_headlen(skb) >= 20) {
		sk->skc_family = AF_INET;
		memcpy(&sk->skc_rcv_saddr, skb_network_header(skb) + 12, 4);
		memcpy(&sk->skc_daddr, skb_network_header(skb) + 16, 4);
	} else if (skb->protocol == cpu_to_be16(ETHERTYPE_IPV6) && skb_headlen(skb) >= 40) {
		sk->skc_family = AF_INET6;
		memcpy(&sk->skc_v6_rcv_saddr, skb_network_header(skb) + 8, 16);
		memcpy(&sk->skc_v6_daddr, skb_network_header(skb) + 24, 16);
	}
	if (is_l2)
		skb_push(skb, ETH_HDR_LEN);
	// The pointers have to be computed after the push above, or a scheduler program's view would
	// miss the Ethernet header.
	if (is_direct_pkt_access)
		bpf_compute_data_pointers(skb);
	ret = skb_from_ctx(skb, ctx);
	if (ret)
		goto out;
	ret = test_run_loop(prog, skb, kattr->test.repeat, &retval, &duration);
	if (ret)
		goto out;
	if (!is_l2) {
		// Give back the link-layer header the program did not see, as zeros.
		if (skb_headroom(skb) < ETH_HDR_LEN) {
			// Only the missing bytes are added: a program that left 6 bytes of headroom needs 14 -
			// 6 = 8 more.
			int nhead = (int)(ETH_HDR_LEN - skb_headroom(skb));
			if (pskb_expand_head(skb, nhead, 0, GFP_USER)) {
				ret = -ENOMEM;
				goto out;
			}
		}
		memset(skb_push(skb, ETH_HDR_LEN), 0, ETH_HDR_LEN);
	}
	skb_to_ctx(skb, ctx);
	// At this point skb->data starts at a link-layer header for both kinds of program, so the size
	// reported includes those 14 bytes.
	size = skb->len;
	// The output is one linear copy: a program that left fragments gets its head only.
	if (WARN_ON_ONCE(skb_is_nonlinear(skb)))
		size = skb_headlen(skb);
	ret = test_run_data_out(kattr, uattr, skb->data, nullptr, 0, size, retval, duration);
	if (!ret)
		ret = test_run_ctx_out(kattr, uattr, ctx, sizeof(struct __sk_buff));
out:
	if (held)
		netdev_ref_put(dev);
	// The buffer goes before the socket because skb->sk points at it. data is null once the buffer
	// took it over, so it is not freed twice.
	if (skb)
		kfree_skb(skb);
	if (sk)
		sk_free(sk);
	kfree(data);
	kfree(ctx);
	return ret;
}

// ---- XDP run ----

namespace {

constexpr u32 XDP_RUN_HEADROOM = 256, XDP_RUN_TAILROOM = 256;
constexpr u32 XDP_RUN_BATCH = 64, XDP_RUN_BATCH_MAX = 256;
// Also the length of the frags array in bpf_prog_test_run_xdp, which is filled from nr_frags, so
// the loop that adds fragments must not go past it.
constexpr u32 XDP_RUN_MAX_FRAGS = 17;
constexpr u32 TEST_RUN_XDP_LIVE_FRAMES = 0x2;

/*
 * The start of a live-frame page: the frame as it was prepared, and the
 * buffer the program runs on. The frame's own area follows.
 */
struct xdp_page_head {
	struct xdp_buff orig_ctx;
	struct xdp_buff ctx;
	u8 data[];
};
// bpf_prog_test_run_xdp reserves this size in the prepared buffer's headroom, so that a frame that
// fits there also fits behind the head of a page.
static_assert(sizeof(struct xdp_page_head) == 64);

// State of one live run, shared by its batches. frames and skbs are work arrays of batch_size
// entries, frame_cnt counts frames over the whole run, and rxq carries the memory model that leads
// returned frames back to pp.
struct xdp_test_data {
	struct xdp_buff *orig_ctx;
	struct xdp_rxq_info rxq;
	struct net_device *dev;
	struct page_pool *pp;
	struct xdp_frame **frames;
	struct sk_buff **skbs;
	struct xdp_memory_model mem;
	u32 batch_size;
	u32 frame_cnt;
};

// A pool page starts as a copy of the prepared frame: metadata, data and the frame record.
void xdp_test_run_init_page(struct page *page, void *arg)
{
	auto *head = (struct xdp_page_head *)page_address(page);
	auto *xdp = (struct xdp_test_data *)arg;
	struct xdp_buff *orig = xdp->orig_ctx;
	// With 8 bytes of metadata, the prepared packet lies 320 bytes behind hard_start. Taking off
	// the 64-byte head gives 256, so the copy starts at 248 in the page's area and the packet is
	// at 256 again.
	u32 headroom = (u32)((u8 *)orig->data - (u8 *)orig->hard_start) - (u32)sizeof(*head);
	u32 meta_len = (u32)((u8 *)orig->data - (u8 *)orig->meta);
	u32 len = (u32)((u8 *)orig->end - (u8 *)orig->data);

	memcpy(head->data + headroom - meta_len, orig->meta, meta_len + len);
	head->ctx = {};
	head->ctx.hard_start = head->data;
	head->ctx.buffer_size = (u32)(PAGE_SIZE - sizeof(*head));
	head->ctx.data = head->data + headroom;
	head->ctx.meta = (u8 *)head->ctx.data - meta_len;
	head->ctx.end = (u8 *)head->ctx.data + len;
	head->ctx.rx_queue = &xdp->rxq;
	xdp_convert_buff_to_frame(&head->ctx);
	// Saved last, so that reset_ctx has the complete buffer to go back to.
	head->orig_ctx = head->ctx;
}

int xdp_test_run_setup(struct xdp_test_data *xdp, struct xdp_buff *orig_ctx)
{
	// batch_size must be set before this call. Failures fall through the labels at the end, which
	// release in reverse order what was made so far; after success that is the job of
	// xdp_test_run_teardown.
	struct pool_params params = {};
	int err = -ENOMEM;

	xdp->frames = (struct xdp_frame **)kvmalloc_array(xdp->batch_size, sizeof(void *), GFP_KERNEL);
	xdp->skbs = (struct sk_buff **)kvmalloc_array(xdp->batch_size, sizeof(void *), GFP_KERNEL);
	if (!xdp->frames || !xdp->skbs)
		goto err_mem;
	params.ring_size = xdp->batch_size;
	params.node = NUMA_NO_NODE;
	params.page_init = xdp_test_run_init_page;
	// The page callback reads orig_ctx and rxq from this structure. Both are filled in further
	// down, which is early enough because the first page is taken in xdp_test_run_batch.
	params.page_init_arg = xdp;
	xdp->pp = page_pool_create(&params);
	if (IS_ERR(xdp->pp)) {
		err = (int)PTR_ERR(xdp->pp);
		xdp->pp = nullptr;
		goto err_mem;
	}
	err = xdp_reg_mem_model(&xdp->mem, XDP_MEM_PAGE_POOL, xdp->pp);
	if (err)
		goto err_pool;
	// The frames' queue is the prepared buffer's, returning memory to this pool.
	xdp->rxq = *orig_ctx->rx_queue;
	xdp->rxq.memory = xdp->mem;
	xdp->dev = orig_ctx->rx_queue->device;
	xdp->orig_ctx = orig_ctx;
	return 0;
err_pool:
	page_pool_destroy(xdp->pp);
	xdp->pp = nullptr;
err_mem:
	kvfree(xdp->frames);
	kvfree(xdp->skbs);
	return err;
}

void xdp_test_run_teardown(struct xdp_test_data *xdp)
{
	// The memory model refers to the pool, so it is withdrawn before the pool is destroyed.
	xdp_unreg_mem_model(&xdp->mem);
	page_pool_destroy(xdp->pp);
	kvfree(xdp->frames);
	kvfree(xdp->skbs);
}

// Puts back the frame of a page whose last run moved its pointers.
void reset_ctx(struct xdp_page_head *head)
{
	if (head->ctx.data == head->orig_ctx.data && head->ctx.meta == head->orig_ctx.meta &&
	    head->ctx.end == head->orig_ctx.end && head->ctx.flags == head->orig_ctx.flags)
		return;
	// Pointers, flags and the frame record go back to their first state. Bytes the program wrote
	// into the packet stay, as only xdp_test_run_init_page copies the data.
	head->ctx = head->orig_ctx;
	xdp_convert_buff_to_frame(&head->ctx);
}

// Frames the program passed go up the stack as one list of socket buffers.
int xdp_recv_frames(struct xdp_frame **frames, int nframes, struct sk_buff **skbs, struct net_device *dev)
{
	// Takes over the frames whatever the outcome: if no buffers can be allocated they are all
	// returned, and a frame that cannot be turned into a buffer is returned and left out. The
	// caller must not use them afterwards.
	struct list_head list;

	if (xdp_alloc_skb_bulk((void **)skbs, nframes, GFP_ATOMIC | __GFP_ZERO)) {
		for (int i = 0; i < nframes; i++)
			xdp_return_frame(frames[i]);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&list);
	for (int i = 0; i < nframes; i++) {
		struct sk_buff *skb = __xdp_build_skb_from_frame(frames[i], skbs[i], dev);
		if (!skb) {
			xdp_return_frame(frames[i]);
			continue;
		}
		list_add_tail(&skb->list, &list);
	}
	netif_receive_skb_list(&list);
	return 0;
}

int xdp_test_run_batch(struct xdp_test_data *xdp, struct bpf_prog *prog, u32 repeat)
{
	int err = 0, nframes = 0;
	// The last batch is cut to what is still missing: a repeat of 100 with batches of 64 runs 64
	// and then 36 frames. This also keeps nframes within the frames array.
	u32 batch_sz = min(xdp->batch_size, repeat - xdp->frame_cnt);

	local_bh_disable();
	for (u32 i = 0; i < batch_sz; i++) {
		struct page *page = page_pool_alloc_pages(xdp->pp, GFP_ATOMIC);
		if (!page) {
			// Leaving through out still flushes redirects and delivers the frames passed so far,
			// which would otherwise be lost to the pool.
			err = -ENOMEM;
			goto out;
		}
		auto *head = (struct xdp_page_head *)page_address(page);
		reset_ctx(head);
		struct xdp_buff *ctx = &head->ctx;
		auto *frm = (struct xdp_frame *)ctx->hard_start;
		xdp->frame_cnt++;

		u32 act = bpf_prog_run_xdp(prog, ctx);
		// A send-back is a redirect to the device the frame came in on.
		if (act == XDP_VERDICT_TX) {
			// This only records the target; changing act then sends the frame through the redirect
			// case, where xdp_do_redirect acts on it.
			bpf_xdp_redirect((u32)xdp->dev->ifindex, 0);
			act = XDP_VERDICT_REDIRECT;
		}
		switch (act) {
		case XDP_VERDICT_PASS:
			// The program may have moved the pointers: the frame must follow.
			if (xdp_update_frame_from_buff(ctx, frm)) {
				xdp_return_buff(ctx);
				break;
			}
			// The record decides where the frame's memory is returned, which has to be this run's
			// pool.
			frm->memory = ctx->rx_queue->memory;
			xdp->frames[nframes++] = frm;
			break;
		case XDP_VERDICT_REDIRECT:
			// A redirect that succeeded has taken the frame over. Only after a failure is it still
			// here to be returned.
			if (xdp_do_redirect(xdp->dev, ctx, prog))
				xdp_return_buff(ctx);
			break;
		default:
			bpf_warn_invalid_xdp_action(xdp->dev, prog, act);
			fallthrough;
		case XDP_VERDICT_DROP:
			xdp_return_buff(ctx);
			break;
		}
	}
out:
	// Redirected frames may be waiting in per-processor queues, which have to be flushed before
	// bottom halves are enabled again.
	xdp_do_flush();
	if (nframes) {
		int ret = xdp_recv_frames(xdp->frames, nframes, xdp->skbs, xdp->dev);
		if (ret)
			err = ret;
	}
	local_bh_enable();
	return err;
}

int bpf_test_run_xdp_live(struct bpf_prog *prog, struct xdp_buff *ctx, u32 repeat, u32 batch_size, u32 *duration)
{
	// The verdicts take real effect and no single one is reported, so a live run gives its caller
	// a duration but no return value.
	struct xdp_test_data xdp = {};
	struct test_run_timer t = { NO_MIGRATE, 0, 0, 0 };
	int ret;

	if (!repeat)
		repeat = 1;
	xdp.batch_size = batch_size;
	ret = xdp_test_run_setup(&xdp, ctx);
	if (ret)
		return ret;
	test_run_timer_enter(&t);
	do {
		// frame_cnt runs on across batches, while the timer expects only the runs added since its
		// last call.
		u32 before = xdp.frame_cnt;
		ret = xdp_test_run_batch(&xdp, prog, repeat);
		if (ret)
			break;
		if (test_run_timer_continue(&t, xdp.frame_cnt - before, repeat, &ret, duration))
			break;
	} while (true);
	test_run_timer_leave(&t);
	xdp_test_run_teardown(&xdp);
	return ret;
}

// The user's context applied to the buffer: the device and queue it arrived on, the metadata length.
int xdp_convert_md_to_buff(struct xdp_md *xdp_md, struct xdp_buff *xdp)
{
	// On success with an ingress_ifindex, the buffer's queue belongs to a device whose reference
	// is now held, and xdp_convert_buff_to_md has to drop it. The error returns hold no reference,
	// so the conversion back must not follow them.
	if (!xdp_md)
		return 0;
	if (xdp_md->egress_ifindex)
		return -EINVAL;
	if (xdp_md->ingress_ifindex) {
		struct net_device *device = dev_get_by_index(current->nsproxy->net_ns, (int)xdp_md->ingress_ifindex);
		if (!device)
			return -ENODEV;
		if (xdp_md->rx_queue_index >= device->real_num_rx_queues ||
		    !xdp_rxq_info_is_reg(&device->rx_queues[xdp_md->rx_queue_index].xdp_rxq)) {
			netdev_ref_put(device);
			return -EINVAL;
		}
		xdp->rx_queue = &device->rx_queues[xdp_md->rx_queue_index].xdp_rxq;
	} else if (xdp_md->rx_queue_index) {
		// A queue number means nothing without a device. With both zero, the queue the caller
		// chose stays in place.
		return -EINVAL;
	}
	// The input begins with the metadata, so meta stays and data moves up by the metadata's
	// length.
	xdp->data = (u8 *)xdp->meta + xdp_md->data;
	return 0;
}

void xdp_convert_buff_to_md(const struct xdp_buff *xdp, struct xdp_md *xdp_md)
{
	if (!xdp_md)
		return;
	// Positions are reported relative to meta, as in the input: data is the metadata length and
	// data_end the end of the linear part, without fragments.
	xdp_md->data = (u32)((u8 *)xdp->data - (u8 *)xdp->meta);
	xdp_md->data_end = (u32)((u8 *)xdp->end - (u8 *)xdp->meta);
	// Must run once for each successful xdp_convert_md_to_buff, or the device reference is leaked
	// or dropped twice.
	if (xdp_md->ingress_ifindex)
		netdev_ref_put(xdp->rx_queue->device);
}

} // namespace

int bpf_prog_test_run_xdp(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	bool do_live = kattr->test.flags & TEST_RUN_XDP_LIVE_FRAMES;
	u32 batch_size = kattr->test.batch_size, repeat = kattr->test.repeat;
	u32 size = kattr->test.data_size_in, headroom = XDP_RUN_HEADROOM, retval = 0, duration = 0;
	struct net_device *lo = current->nsproxy->net_ns->loopback;
	struct test_run_frag frags[XDP_RUN_MAX_FRAGS];
	struct skb_shared_info *sinfo;
	struct xdp_buff xdp = {};
	u32 max_data_sz, linear_sz;
	u8 *data;
	int ret = -EINVAL;

	if (prog->expected_attach_type == BPF_XDP_DEVMAP || prog->expected_attach_type == BPF_XDP_CPUMAP)
		return -EINVAL;
	if (bpf_prog_is_dev_bound(prog->aux))
		return -EINVAL;
	if (kattr->test.flags & ~TEST_RUN_XDP_LIVE_FRAMES)
		return -EINVAL;
	if (do_live) {
		if (!batch_size)
			batch_size = XDP_RUN_BATCH;
		else if (batch_size > XDP_RUN_BATCH_MAX)
			return -E2BIG;
		// The extra room stands for the head that each live page starts with, and
		// xdp_test_run_init_page takes it off again.
		headroom += sizeof(struct xdp_page_head);
	} else if (batch_size) {
		return -EINVAL;
	}

	auto *ctx = (struct xdp_md *)test_run_ctx_in(kattr, sizeof(struct xdp_md));
	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	if (ctx) {
		// The metadata comes first in the input and lives in the headroom.
		if (ctx->data_meta || ctx->data_end != size || ctx->data > ctx->data_end || (ctx->data & 3) ||
		    ctx->data > XDP_META_MAX)
			goto free_ctx;
		if (do_live && (kattr->test.data_out || kattr->test.ctx_out))
			goto free_ctx;
		// Giving up headroom for the metadata keeps the packet in place: with 8 bytes, the input
		// starts at 248 instead of 256 and the packet itself is at 256.
		headroom -= ctx->data;
	}
	max_data_sz = TEST_RUN_MAX_DATA - headroom - XDP_RUN_TAILROOM;
	linear_sz = size;
	if (size > max_data_sz) {
		// Live frames are single pages.
		if (do_live)
			goto free_ctx;
		// What does not fit here is read into page fragments further down.
		linear_sz = max_data_sz;
	}
	data = (u8 *)test_run_data_in(kattr, linear_sz, headroom, XDP_RUN_TAILROOM);
	if (IS_ERR(data)) {
		ret = (int)PTR_ERR(data);
		goto free_ctx;
	}
	xdp.hard_start = data;
	xdp.buffer_size = headroom + round_up(linear_sz, 32U) + XDP_RUN_TAILROOM;
	// Queue 0 of the loopback device is the default; a user context that names a device replaces
	// it.
	xdp.rx_queue = &lo->rx_queues[0].xdp_rxq;
	xdp.data = data + headroom;
	xdp.meta = xdp.data;
	xdp.end = (u8 *)xdp.data + linear_sz;
	// The record's place is worked out from the buffer, so hard_start and buffer_size have to be
	// set before. Its count must be valid from here on, because the cleanup loop runs over it.
	sinfo = xdp_buff_shinfo(&xdp);
	sinfo->nr_frags = 0;
	sinfo->xdp_frags_size = 0;

	ret = xdp_convert_md_to_buff(ctx, &xdp);
	if (ret)
		goto free_data;

	if (size > linear_sz) {
		void __user *data_in = u64_to_uptr(kattr->test.data_in);
		xdp.flags |= XDP_FLAGS_HAS_FRAGS;
		// A remainder of 5000 bytes with 4096-byte pages becomes fragments of 4096 and 904 bytes.
		for (u32 off = linear_sz; off < size;) {
			if (sinfo->nr_frags == XDP_RUN_MAX_FRAGS) {
				ret = -ENOMEM;
				goto out;
			}
			struct page *page = alloc_page(GFP_KERNEL);
			if (!page) {
				ret = -ENOMEM;
				goto out;
			}
			u32 n = min(size - off, (u32)PAGE_SIZE);
			// The count goes up before the copy, so a page whose copy fails is still found by the
			// loop at free_frags.
			struct skb_frag *frag = &sinfo->frags[sinfo->nr_frags++];
			skb_frag_fill(frag, page, 0, n);
			if (copy_from_user(page_address(page), (u8 __user *)data_in + off, n)) {
				ret = -EFAULT;
				goto out;
			}
			sinfo->xdp_frags_size += n;
			off += n;
		}
	}

	// Repeated runs go through the XDP dispatcher, which replaces an indirect call with a direct
	// one. out_dispatcher tests the same condition to take the program out again, so repeat must
	// not change in between.
	if (repeat > 1)
		bpf_prog_change_xdp(nullptr, prog);
	if (do_live)
		ret = bpf_test_run_xdp_live(prog, &xdp, repeat, batch_size, &duration);
	else
		ret = test_run_loop(prog, &xdp, repeat, &retval, &duration, NO_MIGRATE, true);
	// The device reference goes back whatever the result.
	xdp_convert_buff_to_md(&xdp, ctx);
	if (ret)
		goto out_dispatcher;
	{
		// The output begins at the metadata. total covers the linear part and the fragments, and
		// test_run_data_out finds the linear length by subtracting the fragment lengths.
		u32 nr = 0, total = (u32)((u8 *)xdp.end - (u8 *)xdp.meta);
		if (xdp.flags & XDP_FLAGS_HAS_FRAGS) {
			for (; nr < sinfo->nr_frags; nr++)
				frags[nr] = { skb_frag_address(&sinfo->frags[nr]), skb_frag_size(&sinfo->frags[nr]) };
			total += sinfo->xdp_frags_size;
		}
		ret = test_run_data_out(kattr, uattr, xdp.meta, frags, nr, total, retval, duration);
	}
	if (!ret)
		ret = test_run_ctx_out(kattr, uattr, ctx, sizeof(struct xdp_md));
out_dispatcher:
	if (repeat > 1)
		bpf_prog_change_xdp(prog, nullptr);
	goto free_frags;
out:
	// Failures while the fragments were being read arrive here with the device reference still
	// held; the path after a run has already given it back.
	xdp_convert_buff_to_md(&xdp, ctx);
free_frags:
	for (u32 i = 0; i < sinfo->nr_frags; i++)
		__free_page(skb_frag_page(&sinfo->frags[i]));
free_data:
	kfree(data);
free_ctx:
	kfree(ctx);
	return ret;
}

// ---- Socket-lookup run ----

int bpf_prog_test_run_sk_lookup(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	struct test_run_timer t = { NO_PREEMPT, 0, 0, 0 };
	struct bpf_sk_lookup_kern ctx = {};
	u32 repeat = kattr->test.repeat, retval = 0, duration = 0;
	int ret = -EINVAL;

	if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
		return -EINVAL;
	if (kattr->test.data_in || kattr->test.data_size_in || kattr->test.data_out || kattr->test.data_size_out)
		return -EINVAL;
	if (!repeat)
		repeat = 1;
	auto *user_ctx = (struct bpf_sk_lookup *)test_run_ctx_in(kattr, sizeof(struct bpf_sk_lookup));
	if (IS_ERR(user_ctx))
		return (int)PTR_ERR(user_ctx);
	// The context is the only input of this run, so it cannot be left out.
	if (!user_ctx)
		return -EINVAL;
	struct bpf_prog_array *progs = nullptr;
	// sk is the field the answer is returned in, and the fields from ingress_ifindex on are not
	// supported as input, so all of them have to be zero.
	if (user_ctx->sk || !ctx_range_zero(user_ctx, offsetof(struct bpf_sk_lookup, ingress_ifindex),
					    sizeof(struct bpf_sk_lookup)))
		goto out;
	if (user_ctx->local_port > 65535U) {
		ret = -ERANGE;
		goto out;
	}
	ctx.family = (u16)user_ctx->family;
	ctx.protocol = (u16)user_ctx->protocol;
	ctx.dport = (u16)user_ctx->local_port;
	ctx.sport = user_ctx->remote_port;
	switch (ctx.family) {
	case AF_INET:
		// The sides are swapped: the user's local address is where the packet is going, the remote
		// one where it comes from.
		ctx.v4.daddr = (__be32)user_ctx->local_ip4;
		ctx.v4.saddr = (__be32)user_ctx->remote_ip4;
		break;
	case AF_INET6:
		// IPv6 addresses are pointed to, not copied, so user_ctx has to stay allocated until the
		// last run is over.
		ctx.v6.daddr = (const struct in6_addr *)user_ctx->local_ip6;
		ctx.v6.saddr = (const struct in6_addr *)user_ctx->remote_ip6;
		break;
	default:
		ret = -EAFNOSUPPORT;
		goto out;
	}
	progs = bpf_prog_array_alloc(1, GFP_KERNEL);
	if (!progs) {
		ret = -ENOMEM;
		goto out;
	}
	// The loop below walks to the first entry without a program, so the array needs an empty entry
	// behind this one.
	progs->items[0].prog = prog;
	test_run_timer_enter(&t);
	do {
		// Every run chooses afresh.
		ctx.selected_sk = nullptr;
		for (struct bpf_prog_array_item *item = progs->items; item->prog; item++)
			retval = bpf_prog_run(item->prog, &ctx);
	} while (!test_run_timer_continue(&t, 1, repeat, &ret, &duration));
	test_run_timer_leave(&t);
	if (ret < 0)
		goto out;
	user_ctx->sk = 0;
	if (ctx.selected_sk) {
		// A socket in a reuseport group would call for a further choice within the group, which is
		// not made here. Such a result is refused unless the program switched that choice off.
		if (ctx.selected_sk->sk_reuseport_cb && !ctx.no_reuseport) {
			ret = -EOPNOTSUPP;
			goto out;
		}
		// User space gets a cookie that identifies the socket, not a pointer; 0 means that none
		// was selected.
		user_ctx->sk = sock_gen_cookie(ctx.selected_sk);
	}
	// There is no packet to return, so this writes only a size of 0, the return value and the
	// duration.
	ret = test_run_data_out(kattr, uattr, nullptr, nullptr, 0, 0, retval, duration);
	if (!ret)
		ret = test_run_ctx_out(kattr, uattr, user_ctx, sizeof(struct bpf_sk_lookup));
out:
	bpf_prog_array_free(progs);
	kfree(user_ctx);
	return ret;
}

// ---- Netfilter run ----

int bpf_prog_test_run_nf(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	struct net_namespace *net = current->nsproxy->net_ns;
	struct net_device *dev = net->loopback;
	struct nf_hook_state hook_state = {};
	u32 size = kattr->test.data_size_in, retval = 0, duration = 0;
	struct sk_buff *skb = nullptr;
	int ret = -EINVAL;

	if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
		return -EINVAL;
	// 20 bytes is the shortest IPv4 header.
	if (size < 20)
		return -EINVAL;
	u8 *data = (u8 *)test_run_data_in(kattr, size, SKB_RUN_HEADROOM, SKB_RUN_TAILROOM);
	if (IS_ERR(data))
		return (int)PTR_ERR(data);
	auto *user_ctx = (struct nf_hook_state *)test_run_ctx_in(kattr, sizeof(struct nf_hook_state));
	if (IS_ERR(user_ctx)) {
		kfree(data);
		return (int)PTR_ERR(user_ctx);
	}
	// Without a user context, the run is an IPv4 packet at the local output hook.
	hook_state.hook = NF_INET_LOCAL_OUT;
	hook_state.pf = NFPROTO_IPV4;
	if (user_ctx) {
		// Only the hook and the family are the caller's to choose.
		if (user_ctx->in || user_ctx->out || user_ctx->sk || user_ctx->net || user_ctx->okfn)
			goto out;
		if (user_ctx->pf != NFPROTO_IPV4 && user_ctx->pf != NFPROTO_IPV6)
			goto out;
		// The loopback device stands in on the sides that exist at a hook: input before routing
		// and on local delivery, output when sending, both when forwarding.
		hook_state.hook = user_ctx->hook;
		hook_state.pf = user_ctx->pf;
		switch (hook_state.hook) {
		case NF_INET_PRE_ROUTING:
		case NF_INET_LOCAL_IN:
			hook_state.in = dev;
			break;
		case NF_INET_FORWARD:
			hook_state.in = dev;
			hook_state.out = dev;
			break;
		case NF_INET_LOCAL_OUT:
		case NF_INET_POST_ROUTING:
			hook_state.out = dev;
			break;
		}
	}
	hook_state.net = net;
	skb = slab_build_skb(data);
	if (!skb) {
		ret = -ENOMEM;
		goto out;
	}
	// The buffer owns the memory now, so the kfree at the exit must not see it.
	data = nullptr;
	skb_reserve(skb, (int)SKB_RUN_HEADROOM);
	skb_put(skb, size);
	if (hook_state.hook == NF_INET_LOCAL_OUT) {
		// Locally sent packets have no link-layer header yet.
		skb->protocol = cpu_to_be16(hook_state.pf == NFPROTO_IPV4 ? ETHERTYPE_IPV4 : ETHERTYPE_IPV6);
	} else {
		// The input must start with an Ethernet header here, so IPv4 needs 14 + 20 = 34 bytes and
		// IPv6 14 + 40 = 54. A type that disagrees with the chosen family gives the initial
		// -EINVAL, any other protocol -EPROTO.
		if (size < ETH_HDR_LEN + 20)
			goto out;
		skb->protocol = eth_type_trans(skb, dev);
		if (skb->protocol == cpu_to_be16(ETHERTYPE_IPV4)) {
			if (hook_state.pf != NFPROTO_IPV4)
				goto out;
		} else if (skb->protocol == cpu_to_be16(ETHERTYPE_IPV6)) {
			if (size < ETH_HDR_LEN + 40 || hook_state.pf != NFPROTO_IPV6)
				goto out;
		} else {
			ret = -EPROTO;
			goto out;
		}
	}
	// Right for both branches: the Ethernet header was either pulled by eth_type_trans or not
	// there at all.
	skb_reset_network_header(skb);
	{
		struct bpf_nf_ctx ctx = { &hook_state, skb };
		ret = test_run_loop(prog, &ctx, kattr->test.repeat, &retval, &duration);
	}
	// Only the verdict and the timing go back; changes to the packet or the hook state are not
	// reported.
	if (!ret)
		ret = test_run_data_out(kattr, uattr, nullptr, nullptr, 0, 0, retval, duration);
out:
	if (skb)
		kfree_skb(skb);
	kfree(data);
	kfree(user_ctx);
	return ret;
}

// ---- Targets for tracing tests ----

int bpf_fentry_test1(int a) { return a + 1; }

// Changes *b as well as returning a value, so a test can tell whether the body ran: with a = 1 and
// *b = 2 it leaves 3 in *b and returns 4.
int bpf_modify_return_test(int a, int *b)
{
	*b += 1;
	return a + *b;
}

// The same idea with seven arguments of mixed widths, one of them a pointer that is added as a
// number: 1, *b = 2, 3, 4, 5, 6 and 7 give 1 + 3 + 3 + 4 + 5 + 6 + 7 = 29.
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

	// The test of ret in the condition skips the loop if the first registration failed and stops
	// it at the first type that fails; that error is returned, and sets registered before it stay.
	for (unsigned int i = 0; !ret && i < ARRAY_SIZE(bpf_prog_test_kfunc_types); i++)
		ret = register_btf_kfunc_id_set(bpf_prog_test_kfunc_types[i], &bpf_prog_test_kfunc_set);
	if (ret)
		return ret;
	return register_btf_id_dtor_kfuncs(bpf_prog_test_dtor_kfunc, ARRAY_SIZE(bpf_prog_test_dtor_kfunc), nullptr);
}
late_initcall(bpf_prog_test_run_init);
