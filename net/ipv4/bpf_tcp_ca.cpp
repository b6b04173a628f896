/*
 * Congestion control by programs: the "tcp_congestion_ops" operations
 * type of struct_ops maps. It says how the record's plain members are
 * taken from user space, which slots may hold programs, what those
 * programs may read, write in the socket and call, and hands the
 * finished record to the congestion-control registry.
 */
#include <zelvo/bpf.h>
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/btf.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <net/bpf_sk_storage.h>
#include <net/bpf_sock_helpers.h>
#include <net/inet_connection_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>

#define TCP_CA_FLAGS_MASK 3U

// What init finds in the kernel's type descriptions; 0 while there are none.
u32 bpf_tcp_ca_sock_id, bpf_tcp_ca_tcp_sock_id;

#define CA_MEMBER(field, kind)                                                                                \
	{ #field, (u32)offsetof(struct tcp_congestion_ops, field),                                            \
	  (u32)sizeof(((struct tcp_congestion_ops *)nullptr)->field), kind, {} }

static const struct bpf_struct_ops_member tcp_ca_members[] = {
	CA_MEMBER(ssthresh, SO_MEMBER_FUNC),	 CA_MEMBER(cong_avoid, SO_MEMBER_FUNC),
	CA_MEMBER(set_state, SO_MEMBER_FUNC),	 CA_MEMBER(cwnd_event, SO_MEMBER_FUNC),
	CA_MEMBER(in_ack_event, SO_MEMBER_FUNC), CA_MEMBER(pkts_acked, SO_MEMBER_FUNC),
	CA_MEMBER(min_tso_segs, SO_MEMBER_FUNC), CA_MEMBER(cong_control, SO_MEMBER_FUNC),
	CA_MEMBER(undo_cwnd, SO_MEMBER_FUNC),	 CA_MEMBER(sndbuf_expand, SO_MEMBER_FUNC),
	CA_MEMBER(get_info, SO_MEMBER_FUNC),	 CA_MEMBER(name, SO_MEMBER_DATA),
	CA_MEMBER(owner, SO_MEMBER_OWNER),	 CA_MEMBER(list, SO_MEMBER_DATA),
	CA_MEMBER(key, SO_MEMBER_DATA),		 CA_MEMBER(flags, SO_MEMBER_DATA),
	CA_MEMBER(init, SO_MEMBER_FUNC),	 CA_MEMBER(release, SO_MEMBER_FUNC),
};

// The socket record as the type descriptions give it.
static const struct btf_type *tcp_sock_type;

static int bpf_tcp_ca_init(struct btf *btf)
{
	// "sock" and "tcp_sock" are looked up in the kernel's descriptions;
	// a system built without them has none to look in.
	if (!btf)
		return -EINVAL;
	s32 sock_id = btf_find_by_name_kind(btf, "sock", BTF_KIND_STRUCT);
	if (sock_id < 0)
		return -EINVAL;
	s32 tcp_sock_id = btf_find_by_name_kind(btf, "tcp_sock", BTF_KIND_STRUCT);
	if (tcp_sock_id < 0)
		return -EINVAL;
	bpf_tcp_ca_sock_id = (u32)sock_id;
	bpf_tcp_ca_tcp_sock_id = (u32)tcp_sock_id;
	tcp_sock_type = btf_type_by_id(btf, (u32)tcp_sock_id);
	return 0;
}

static int bpf_tcp_ca_check_member(const struct bpf_struct_ops_member *member, const struct bpf_prog *)
{
	// get_info fills a reply for the diagnostics interface: not for programs.
	if (member->offset == offsetof(struct tcp_congestion_ops, get_info))
		return -ENOTSUPP;
	return 0;
}

static int bpf_tcp_ca_init_member(const struct bpf_struct_ops_member *member, void *kdata, const void *udata)
{
	auto *ktcp = (struct tcp_congestion_ops *)kdata;
	auto *utcp = (const struct tcp_congestion_ops *)udata;

	switch (member->offset) {
	case offsetof(struct tcp_congestion_ops, flags):
		if (utcp->flags & ~TCP_CA_FLAGS_MASK)
			return -EINVAL;
		ktcp->flags = utcp->flags;
		return 1;
	case offsetof(struct tcp_congestion_ops, name):
		if (bpf_obj_name_cpy(ktcp->name, utcp->name, sizeof(ktcp->name)) <= 0)
			return -EINVAL;
		return 1;
	}
	return 0;
}

static int bpf_tcp_ca_reg(void *kdata) { return tcp_register_congestion_control((struct tcp_congestion_ops *)kdata); }
static void bpf_tcp_ca_unreg(void *kdata) { tcp_unregister_congestion_control((struct tcp_congestion_ops *)kdata); }
static int bpf_tcp_ca_update(void *kdata, void *old_kdata)
{
	return tcp_ca_update((struct tcp_congestion_ops *)kdata, (struct tcp_congestion_ops *)old_kdata);
}
static int bpf_tcp_ca_validate(void *kdata) { return tcp_ca_validate((struct tcp_congestion_ops *)kdata); }

static bool bpf_tcp_ca_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				       struct bpf_insn_access_aux *info)
{
	// Twelve 64-bit arguments, read whole or in aligned parts, typed by the slot's prototype.
	if (off < 0 || off >= 96 || type != BPF_READ || size <= 0 || off % size)
		return false;
	if (!btf_ctx_access(off, size, (u32)type, prog, info))
		return false;
	// A socket handed to a slot is always a TCP one: the program sees all of it.
	const u32 trusted = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
	if (base_type(info->reg_type) == PTR_TO_BTF_ID && !(type_flag(info->reg_type) & ~trusted) &&
	    info->btf_id == bpf_tcp_ca_sock_id)
		info->btf_id = bpf_tcp_ca_tcp_sock_id;
	return true;
}

/* The socket fields a program may write, each only within itself. */
static const struct {
	u32 off;
	u32 size;
} tcp_sock_writable[] = {
	{ (u32)offsetof(struct tcp_sock, sk_pacing_status), sizeof(u32) },
	{ (u32)offsetof(struct tcp_sock, sk_pacing_rate), sizeof(((struct sock *)nullptr)->sk_pacing_rate) },
	{ (u32)offsetof(struct tcp_sock, icsk_ack.pending), sizeof(u8) },
	{ (u32)offsetof(struct tcp_sock, icsk_ca_priv), ICSK_CA_PRIV_SIZE },
	{ (u32)offsetof(struct tcp_sock, ecn_flags), sizeof(u8) },
	{ (u32)offsetof(struct tcp_sock, snd_ssthresh), sizeof(u32) },
	{ (u32)offsetof(struct tcp_sock, snd_cwnd), sizeof(u32) },
	{ (u32)offsetof(struct tcp_sock, snd_cwnd_cnt), sizeof(u32) },
	{ (u32)offsetof(struct tcp_sock, app_limited), sizeof(u32) },
};

int bpf_tcp_ca_btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size)
{
	if (reg->btf_id != bpf_tcp_ca_tcp_sock_id) {
		bpf_log(log, "only read is supported\n");
		return -EACCES;
	}
	for (const auto &w : tcp_sock_writable) {
		// The private area takes writes anywhere inside it; the others only at their start.
		bool starts = w.size == ICSK_CA_PRIV_SIZE ? off >= (int)w.off && off < (int)(w.off + w.size)
							  : off == (int)w.off;
		if (!starts)
			continue;
		if (off + size > (int)(w.off + w.size)) {
			bpf_log(log, "write access at off %d with size %d beyond the member of tcp_sock ended at %zu\n",
				off, size, (size_t)(w.off + w.size));
			return -EACCES;
		}
		return 0;
	}
	bpf_log(log, "no write support to tcp_sock at off %d\n", off);
	return -EACCES;
}

static u64 bpf_tcp_send_ack(u64 tp, u64 rcv_nxt, u64, u64, u64)
{
	__tcp_send_ack((struct sock *)(unsigned long)tp, (u32)rcv_nxt);
	return 0;
}

static const struct bpf_func_proto bpf_tcp_send_ack_proto = {
	.func = bpf_tcp_send_ack,
	.pkt_access = false,
	.might_sleep = false,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_BTF_ID,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = 0,
	.arg4_type = 0,
	.arg5_type = 0,
	.arg1_btf_id = &bpf_tcp_ca_tcp_sock_id,
	.arg2_btf_id = nullptr,
	.arg3_btf_id = nullptr,
	.arg4_btf_id = nullptr,
	.arg5_btf_id = nullptr,
	.ret_btf_id = nullptr,
	.allowed = nullptr,
};

enum : int {
	FN_setsockopt = 49,
	FN_getsockopt = 57,
	FN_sk_storage_get = 107,
	FN_sk_storage_delete = 108,
	FN_tcp_send_ack = 116,
	FN_ktime_get_coarse_ns = 160,
};

// A program's slot is its member's index in the record.
static bool in_release_slot(const struct bpf_prog *prog)
{
	u32 i = prog->expected_attach_type;
	return i < ARRAY_SIZE(tcp_ca_members) && tcp_ca_members[i].offset == offsetof(struct tcp_congestion_ops, release);
}

static const struct bpf_func_proto *bpf_tcp_ca_get_func_proto(int func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case FN_tcp_send_ack:
		return &bpf_tcp_send_ack_proto;
	case FN_sk_storage_get:
		return &bpf_sk_storage_get_proto;
	case FN_sk_storage_delete:
		return &bpf_sk_storage_delete_proto;
	case FN_setsockopt:
		// Options set while the socket lets its algorithm go would reach a half-torn state.
		return in_release_slot(prog) ? nullptr : &bpf_sk_setsockopt_proto;
	case FN_getsockopt:
		return in_release_slot(prog) ? nullptr : &bpf_sk_getsockopt_proto;
	case FN_ktime_get_coarse_ns:
		return &bpf_ktime_get_coarse_ns_proto;
	default:
		return bpf_base_func_proto(func_id);
	}
}

static const struct bpf_verifier_ops bpf_tcp_ca_verifier_ops = {
	.get_func_proto = bpf_tcp_ca_get_func_proto,
	.is_valid_access = bpf_tcp_ca_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
	.btf_struct_access = bpf_tcp_ca_btf_struct_access,
};

const struct bpf_struct_ops bpf_tcp_congestion_ops = {
	.verifier_ops = &bpf_tcp_ca_verifier_ops,
	.init = bpf_tcp_ca_init,
	.check_member = bpf_tcp_ca_check_member,
	.init_member = bpf_tcp_ca_init_member,
	.reg = bpf_tcp_ca_reg,
	.unreg = bpf_tcp_ca_unreg,
	.update = bpf_tcp_ca_update,
	.validate = bpf_tcp_ca_validate,
	.name = "tcp_congestion_ops",
	.size = sizeof(struct tcp_congestion_ops),
	.members = tcp_ca_members,
	.nr_members = ARRAY_SIZE(tcp_ca_members),
	.type_id = 0,
	.value_id = 0,
};

static const struct btf_kfunc_id_set bpf_tcp_ca_kfunc_set = { nullptr, nullptr };

static int bpf_tcp_ca_kfunc_init(void)
{
	int ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_STRUCT_OPS, &bpf_tcp_ca_kfunc_set);
	if (ret)
		return ret;
	return register_bpf_struct_ops(&bpf_tcp_congestion_ops);
}
late_initcall(bpf_tcp_ca_kfunc_init);
