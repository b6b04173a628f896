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
