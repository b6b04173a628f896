/*
 * Congestion control by programs: the "tcp_congestion_ops" operations
 * type of struct_ops maps. It says how the record's plain members are
 * taken from user space, which slots may hold programs, what those
 * programs may write in the socket, and hands the finished record to the
 * congestion-control registry.
 */
#include <zelvo/bpf.h>
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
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

static int bpf_tcp_ca_init(struct btf *btf)
{
	// "sock" and "tcp_sock" are looked up in the kernel's descriptions;
	// a system built without them has none to look in.
	if (!btf)
		return -EINVAL;
	return -EINVAL;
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

static bool bpf_tcp_ca_is_valid_access(int off, int size, int type, const struct bpf_prog *,
				       struct bpf_insn_access_aux *)
{
	// Twelve 64-bit arguments, read whole or in aligned parts. What each
	// argument is comes from the kernel's descriptions, which are missing
	// here, so nothing passes beyond the shape check.
	if (off < 0 || off >= 96 || type != BPF_READ || size <= 0 || off % size)
		return false;
	return false;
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

static const struct bpf_verifier_ops bpf_tcp_ca_verifier_ops = {
	// Helper prototypes come with the helper records.
	.get_func_proto = nullptr,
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
