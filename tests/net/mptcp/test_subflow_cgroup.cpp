// A subflow made for a connection is charged to the connection's control
// groups, not to the groups of whatever task happens to make it.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "../../mm/memcg_test.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/net.h>
#include <uapi/errno.h>

namespace {

struct mptcp_subflow_cgroup : ::testing::Test {
	// The socket start-up mounts cgroup2 at /cg with the memory controller.
	static void SetUpTestSuite() { ktcp_boot(); }
	std::vector<std::string> made;
	void TearDown() override { memcg_test_remove(made); }

	// An MPTCP socket whose groups are those of /cg<path>, where this task is not.
	struct socket *socket_in(const std::string &path, bool with_memcg)
	{
		struct mem_cgroup *memcg = memcg_test_make(path, made);
		EXPECT_NE(memcg, nullptr);
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &s, 0), 0);
		struct sock *sk = s->sk;
		cgroup_sock_release_refs(&sk->sk_cgrp_data.cgroup);
		sk->sk_cgrp_data.cgroup.cgroup = cg_of(path.substr(1));
		cgroup_sock_clone_refs(&sk->sk_cgrp_data.cgroup);
		sk->sk_cgrp_data.classid = 7;
		mem_cgroup_sk_release(sk);
		if (with_memcg && mem_cgroup_tryget(memcg))
			sk->sk_memcg = memcg;
		return s;
	}
	static struct sock *first_subflow(struct socket *s)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
		return mptcp_sk(s->sk)->first;
	}
};

TEST_F(mptcp_subflow_cgroup, the_first_subflow_takes_the_connection_groups)
{
	struct socket *s = socket_in("/app", true);
	struct mem_cgroup *memcg = memcg_at("app");
	unsigned long refs = css_refs(memcg);
	struct sock *first = first_subflow(s);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->sk_cgrp_data.cgroup.cgroup, cg_of("app"));
	EXPECT_EQ(first->sk_cgrp_data.classid, 7u);
	EXPECT_EQ(first->sk_memcg, memcg);
	EXPECT_EQ(css_refs(memcg), refs + 1) << "the subflow holds its own reference";
	sock_release(s);
	EXPECT_EQ(css_refs(memcg), refs - 1) << "both references went with the sockets";
}

TEST_F(mptcp_subflow_cgroup, a_connection_without_a_memory_group_leaves_the_subflow_without_one)
{
	struct socket *s = socket_in("/nomem", false);
	struct sock *first = first_subflow(s);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->sk_cgrp_data.cgroup.cgroup, cg_of("nomem"));
	EXPECT_EQ(first->sk_memcg, nullptr);
	sock_release(s);
}

} // namespace
