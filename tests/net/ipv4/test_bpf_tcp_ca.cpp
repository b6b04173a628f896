// Congestion control by programs: the operations type's member rules, the
// socket writes it allows with their log lines, and registration of a
// finished record through the congestion-control registry.
#include <string>

#include "ktest.h"
#include "support/ktcp.h"
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_struct_ops.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <arch/uaccess.h>
#include <net/bpf_sk_storage.h>
#include <net/bpf_sock_helpers.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/btf.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include "support/btf_writer.h"
#include "support/kbpf.h"

namespace {

u32 ssthresh_2(struct sock *) { return 2; }
u32 undo_1(struct sock *) { return 1; }
void avoid_none(struct sock *, u32, u32) {}

struct bpf_tcp_ca : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktcp_boot();
		host_user_reset();
	}
	const struct bpf_struct_ops &t = bpf_tcp_congestion_ops;

	const struct bpf_struct_ops_member *member(const char *name) const
	{
		for (u32 i = 0; i < t.nr_members; i++)
			if (!strcmp(t.members[i].name, name))
				return &t.members[i];
		return nullptr;
	}
	// One write check with a fresh log: its result and its text.
	static int write(u32 btf_id, int off, int size, std::string *text)
	{
		static struct bpf_verifier_log log;
		memset(&log, 0, sizeof(log));
		char __user *ubuf = (char __user *)(HOST_USER_START + 0x6000);
		allow_user_access();
		memset((void *)ubuf, 0, 512);
		prevent_user_access();
		EXPECT_EQ(bpf_vlog_init(&log, 1, ubuf, 512), 0);
		struct bpf_reg_state reg = {};
		reg.btf_id = btf_id;
		int r = bpf_tcp_ca_btf_struct_access(&log, &reg, off, size);
		allow_user_access();
		*text = std::string((const char *)ubuf);
		prevent_user_access();
		return r;
	}
};

TEST_F(bpf_tcp_ca, init_and_member_rules)
{
	EXPECT_STREQ(t.name, "tcp_congestion_ops");
	EXPECT_EQ(t.size, sizeof(struct tcp_congestion_ops));
	EXPECT_EQ(t.init(nullptr), -EINVAL) << "no kernel type descriptions";

	struct bpf_prog *prog = nullptr;
	EXPECT_EQ(t.check_member(member("get_info"), prog), -ENOTSUPP);
	EXPECT_EQ(t.check_member(member("init"), prog), 0);
	EXPECT_EQ(t.check_member(member("ssthresh"), prog), 0);

	struct tcp_congestion_ops k = {}, u = {};
	const struct {
		u32 flags;
		int want;
	} flag_cases[] = { { 0, 1 }, { 3, 1 }, { 4, -EINVAL }, { 0x80000001, -EINVAL } };
	for (const auto &c : flag_cases) {
		u.flags = c.flags;
		k.flags = 0;
		EXPECT_EQ(t.init_member(member("flags"), &k, &u), c.want) << c.flags;
		if (c.want == 1)
			EXPECT_EQ(k.flags, c.flags);
	}
	const struct {
		const char *name;
		int want;
	} name_cases[] = { { "bpf_reno", 1 }, { "", -EINVAL }, { "bad-name", -EINVAL } };
	for (const auto &c : name_cases) {
		memset(&u.name, 0, sizeof(u.name));
		memcpy(u.name, c.name, strlen(c.name));
		EXPECT_EQ(t.init_member(member("name"), &k, &u), c.want) << c.name;
		if (c.want == 1)
			EXPECT_STREQ(k.name, c.name);
	}
	EXPECT_EQ(t.init_member(member("key"), &k, &u), 0) << "left to the map";
}

TEST_F(bpf_tcp_ca, socket_writes)
{
	std::string text;
	const int cwnd = (int)offsetof(struct tcp_sock, snd_cwnd);
	const int priv = (int)offsetof(struct tcp_sock, icsk_ca_priv);
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id + 1, cwnd, 4, &text), -EACCES);
	EXPECT_EQ(text, "only read is supported\n");

	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, cwnd, 4, &text), 0);
	EXPECT_EQ(text, "");
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, cwnd, 8, &text), -EACCES);
	EXPECT_EQ(text, "write access at off " + std::to_string(cwnd) + " with size 8 beyond the member of tcp_sock ended at " +
				std::to_string(cwnd + 4) + "\n");
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, cwnd + 1, 1, &text), -EACCES);
	EXPECT_EQ(text, "no write support to tcp_sock at off " + std::to_string(cwnd + 1) + "\n");

	// The private area takes writes anywhere inside it, up to its end.
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, priv, 8, &text), 0);
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, priv + 8, 8, &text), 0);
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, priv + 96, 8, &text), 0);
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, priv + 100, 8, &text), -EACCES);
	EXPECT_EQ(text, "write access at off " + std::to_string(priv + 100) +
				" with size 8 beyond the member of tcp_sock ended at " + std::to_string(priv + 104) + "\n");
	const int ecn = (int)offsetof(struct tcp_sock, ecn_flags);
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, ecn, 1, &text), 0);
	EXPECT_EQ(write(bpf_tcp_ca_tcp_sock_id, ecn, 2, &text), -EACCES);
}

// Type descriptions as init would find them: sock, tcp_sock (unless
// left out) and a slot prototype (struct sock *sk, int n, a user-tagged
// struct sock *).
struct ca_types {
	long fd = -1;
	struct btf *b = nullptr;
	u32 sock = 0, tcp_sock = 0, proto = 0;

	explicit ca_types(bool with_sock, bool with_tcp_sock)
	{
		btfw::writer w;
		u32 i = w.int_("int", 4, 32);
		u32 s = with_sock ? w.struct_("sock", 4, {{"a", i, 0}}) : w.struct_("other", 4, {{"a", i, 0}});
		if (with_sock)
			sock = s;
		if (with_tcp_sock)
			tcp_sock = w.struct_("tcp_sock", 8, {{"a", i, 0}, {"b", i, 32}});
		proto = w.func_proto(i, {{"sk", w.ptr(s)}, {"n", i}, {"u", w.ptr(w.type_tag("user", s))}});
		std::string blob = w.blob();
		union bpf_attr a = {};
		a.btf = (u64)(unsigned long)blob.data();
		a.btf_size = (u32)blob.size();
		fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
		if (fd >= 0)
			b = btf_get_by_fd((int)fd);
	}
	~ca_types()
	{
		if (!IS_ERR_OR_NULL(b))
			btf_put(b);
		if (fd >= 0)
			close_fd((unsigned int)fd);
		bpf_tcp_ca_sock_id = bpf_tcp_ca_tcp_sock_id = 0;
	}
};

TEST_F(bpf_tcp_ca, init_finds_both_socket_types)
{
	const struct {
		bool sock, tcp_sock;
		int want;
	} cases[] = {{true, true, 0}, {false, true, -EINVAL}, {true, false, -EINVAL}};
	for (const auto &c : cases) {
		ca_types ty(c.sock, c.tcp_sock);
		ASSERT_FALSE(IS_ERR_OR_NULL(ty.b));
		EXPECT_EQ(t.init(ty.b), c.want) << c.sock << c.tcp_sock;
		EXPECT_EQ(bpf_tcp_ca_sock_id, c.want ? 0 : ty.sock) << c.sock << c.tcp_sock;
		EXPECT_EQ(bpf_tcp_ca_tcp_sock_id, c.want ? 0 : ty.tcp_sock) << c.sock << c.tcp_sock;
	}
}

TEST_F(bpf_tcp_ca, slot_arguments_show_the_whole_tcp_socket)
{
	ca_types ty(true, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(ty.b));
	ASSERT_EQ(t.init(ty.b), 0);
	struct bpf_prog *fp = kbpf::make({kbpf::exit_insn()}, 0);
	fp->type = BPF_PROG_TYPE_STRUCT_OPS;
	fp->aux->attach_btf = ty.b;
	fp->aux->attach_func_name = "ssthresh";
	fp->aux->attach_func_proto = btf_type_by_id(ty.b, ty.proto);
	const struct {
		int off, size, type;
		bool ok;
		u32 reg_type, btf_id;
	} rows[] = {
		{0, 8, BPF_READ, true, (u32)PTR_TO_BTF_ID | PTR_TRUSTED, ty.tcp_sock},
		{8, 4, BPF_READ, true, SCALAR_VALUE, 0},
		// A socket in user memory is not the kernel's: its type stays.
		{16, 8, BPF_READ, true, (u32)PTR_TO_BTF_ID | PTR_TRUSTED | MEM_USER, ty.sock},
		{0, 8, BPF_WRITE, false, 0, 0},
		{4, 8, BPF_READ, false, 0, 0},
		{88, 8, BPF_READ, false, 0, 0},
		{96, 8, BPF_READ, false, 0, 0},
		{-8, 8, BPF_READ, false, 0, 0},
	};
	for (const auto &r : rows) {
		struct bpf_insn_access_aux info = {};
		info.reg_type = SCALAR_VALUE;
		EXPECT_EQ(t.verifier_ops->is_valid_access(r.off, r.size, r.type, fp, &info), r.ok) << r.off;
		if (!r.ok)
			continue;
		EXPECT_EQ(info.reg_type, r.reg_type) << r.off;
		if (r.btf_id)
			EXPECT_EQ(info.btf_id, r.btf_id) << r.off;
	}
	__bpf_prog_free(fp);
}

TEST_F(bpf_tcp_ca, helpers_by_slot)
{
	struct bpf_prog *fp = kbpf::make({kbpf::exit_insn()}, 0);
	fp->type = BPF_PROG_TYPE_STRUCT_OPS;
	auto proto = t.verifier_ops->get_func_proto;
	const u32 release = (u32)(member("release") - t.members), init = (u32)(member("init") - t.members);
	for (u32 slot : {release, init}) {
		fp->expected_attach_type = slot;
		const struct bpf_func_proto *set = slot == release ? nullptr : &bpf_sk_setsockopt_proto;
		const struct bpf_func_proto *get = slot == release ? nullptr : &bpf_sk_getsockopt_proto;
		EXPECT_EQ(proto(49, fp), set) << slot;
		EXPECT_EQ(proto(57, fp), get) << slot;
		EXPECT_EQ(proto(107, fp), &bpf_sk_storage_get_proto);
		EXPECT_EQ(proto(108, fp), &bpf_sk_storage_delete_proto);
		EXPECT_EQ(proto(160, fp), &bpf_ktime_get_coarse_ns_proto);
		EXPECT_EQ(proto(1, fp), bpf_base_func_proto(1)) << "the base set";
		EXPECT_EQ(proto(26, fp), bpf_base_func_proto(26)) << "the base set";
	}
	// A slot past the record's members is no release slot.
	fp->expected_attach_type = t.nr_members;
	EXPECT_EQ(proto(49, fp), &bpf_sk_setsockopt_proto);
	// The ACK sender takes the TCP socket and a sequence number.
	const struct bpf_func_proto *ack = proto(116, fp);
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->ret_type, (u32)RET_INTEGER);
	EXPECT_EQ(ack->arg1_type, (u32)ARG_PTR_TO_BTF_ID);
	EXPECT_EQ(ack->arg1_btf_id, &bpf_tcp_ca_tcp_sock_id);
	EXPECT_EQ(ack->arg2_type, (u32)ARG_ANYTHING);
	__bpf_prog_free(fp);
}

TEST_F(bpf_tcp_ca, registration_through_the_registry)
{
	struct tcp_congestion_ops a = {}, b = {};
	a.ssthresh = b.ssthresh = ssthresh_2;
	a.undo_cwnd = b.undo_cwnd = undo_1;
	a.cong_avoid = b.cong_avoid = avoid_none;
	strscpy(a.name, "bpf_ca_test", sizeof(a.name));
	strscpy(b.name, "bpf_ca_test", sizeof(b.name));
	EXPECT_EQ(t.validate(&a), 0);
	struct tcp_congestion_ops bad = a;
	bad.ssthresh = nullptr;
	EXPECT_EQ(t.validate(&bad), -EINVAL);
	ASSERT_EQ(t.reg(&a), 0);
	EXPECT_EQ(t.reg(&b), -EEXIST) << "a name in use";
	EXPECT_EQ(t.update(&b, &a), 0);
	t.unreg(&b);
}

} // namespace
