/*
 * Path-manager tests: TCP, MPTCP and generic netlink brought up once,
 * connection sockets with bare subflow contexts, endpoint records, and
 * "mptcp_pm" requests built attribute by attribute with their answers.
 * Every test leaves the boot namespace with no endpoint and the default
 * limits. Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "support/kgenl.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/net.h>
#include <arch/uaccess.h>
#include <zelvo/slab.h>
#include <uapi/in.h>

inline u32 pm_ip4(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

inline struct mptcp_addr_info pm_addr4(u32 be_addr, u8 id = 0, u16 port = 0)
{
	struct mptcp_addr_info a = {};
	a.family = AF_INET;
	a.id = id;
	a.port = htons(port);
	a.addr.s_addr = be_addr;
	return a;
}

inline struct mptcp_addr_info pm_addr6(u8 last, u8 id = 0, u16 port = 0)
{
	struct mptcp_addr_info a = {};
	a.family = AF_INET6;
	a.id = id;
	a.port = htons(port);
	((u8 *)&a.addr6)[0] = 0x20;
	((u8 *)&a.addr6)[1] = 0x01;
	((u8 *)&a.addr6)[15] = last;
	return a;
}

/* A configured endpoint of the boot namespace: its id or the error. */
inline int pm_endpoint(const struct mptcp_addr_info &addr, u8 flags, bool needs_id = true)
{
	auto *e = (struct mptcp_pm_endpoint *)kzalloc(sizeof(struct mptcp_pm_endpoint), GFP_KERNEL);
	e->addr = addr;
	e->flags = flags;
	int ret = mptcp_pm_nl_append_endpoint(mptcp_pm_get_pernet(&init_net), e, needs_id, true);
	if (ret < 0)
		kfree(e);
	return ret;
}

/* ---- Netlink attributes of the family ---- */

inline std::string pm_u8(u8 v) { return std::string((const char *)&v, 1); }
inline std::string pm_u16(u16 v) { return std::string((const char *)&v, 2); }

struct pm_nest {
	std::string attrs;
	pm_nest &family(u16 f) { attrs += nl_attr(PMNL_ADDR_A_FAMILY, pm_u16(f)); return *this; }
	pm_nest &id(u8 i) { attrs += nl_attr(PMNL_ADDR_A_ID, pm_u8(i)); return *this; }
	pm_nest &addr4(u32 be) { attrs += nl_attr(PMNL_ADDR_A_ADDR4, nl_u32(be)); return *this; }
	pm_nest &addr6(const std::string &bytes) { attrs += nl_attr(PMNL_ADDR_A_ADDR6, bytes); return *this; }
	pm_nest &port(u16 p) { attrs += nl_attr(PMNL_ADDR_A_PORT, pm_u16(p)); return *this; }
	pm_nest &flags(u32 f) { attrs += nl_attr(PMNL_ADDR_A_FLAGS, nl_u32(f)); return *this; }
	std::string as(u16 type = PMNL_A_ADDR) const { return nl_attr((u16)(type | NLA_F_NESTED), attrs); }
};

struct pm_env : ::testing::Test {
	static void SetUpTestSuite()
	{
		kgenl_boot();
		ktcp_boot();
	}
	std::vector<struct socket *> socks;
	std::vector<struct socket *> nls;

	// Socket options come from simulated user memory.
	void SetUp() override { host_user_reset(); }
	std::vector<struct sock *> tcps;

	void TearDown() override
	{
		for (auto *sk : tcps) {
			if (struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(sk)) {
				if (!list_empty(&ctx->node))
					list_del_init(&ctx->node);
				inet_csk(sk)->icsk_ulp_data = nullptr;
				kfree(ctx);
			}
			tcp_sk(sk)->is_mptcp = false;
			sk->skc_state = SK_ST_CLOSE;
			sk_free(sk);
		}
		tcps.clear();
		for (auto *s : socks) {
			mptcp_sk(s->sk)->first = nullptr;
			mptcp_set_state(s->sk, SK_ST_CLOSE);
			sock_release(s);
		}
		socks.clear();
		for (auto *s : nls)
			sock_release(s);
		nls.clear();
		mptcp_pm_nl_flush_endpoints(&init_net);
		unsigned int accept = 0, subflows = 2;
		mptcp_pm_nl_set_limits(&init_net, &accept, &subflows);
	}

	/* A connection socket of the boot namespace in CLOSE: its worker is never queued. */
	struct mptcp_sock *conn()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &s, 0), 0);
		socks.push_back(s);
		return mptcp_sk(s->sk);
	}
	/* A bare TCP socket with a subflow context on conn, linked into its list when asked. */
	struct sock *subflow(struct mptcp_sock *msk, bool linked = true)
	{
		struct sock *ssk = ktcp_sock();
		EXPECT_NE(ssk, nullptr);
		struct mptcp_subflow_context *ctx = mptcp_subflow_ctx_new(ssk, GFP_KERNEL);
		ctx->conn = (struct sock *)msk;
		tcp_sk(ssk)->is_mptcp = true;
		if (linked)
			list_add_tail(&ctx->node, &msk->conn_list);
		tcps.push_back(ssk);
		return ssk;
	}
	void limits(unsigned int accept, unsigned int subflows)
	{
		ASSERT_EQ(mptcp_pm_nl_set_limits(&init_net, &accept, &subflows), 0);
	}
	static unsigned long count(enum mptcp_counter c) { return mptcp_counter_read(&init_net, c); }

	/* ---- Requests ---- */

	struct socket *nl()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		nls.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		// The exact messages come back only to a socket that asks for them.
		EXPECT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		return s;
	}
	genl_answer ask(u8 cmd, const std::string &attrs, u16 flags = NLM_F_WANT_ACK, struct socket *s = nullptr)
	{
		if (!s)
			s = nl();
		EXPECT_GT(nl_send(s, nl_msg((u16)mptcp_genl_family.id, NLM_F_IS_REQUEST | flags, 9, genl_hdr(cmd) + attrs),
				  true),
			  0);
		return genl_read_all(s, (u16)mptcp_genl_family.id);
	}
	/* The nested endpoint of a reply message, by attribute type. */
	static std::map<int, std::string> endpoint_of(const std::string &msg)
	{
		auto top = nl_attr_map(genl_payload(msg));
		return nl_attr_map(top[PMNL_A_ADDR]);
	}
};
