// MPTCP start-up: the token table and the per-namespace settings, brought
// up as the last step of TCP's start-up.
#include "protocol.h"

#include <zelvo/panic.h>

// The connection's own subflow choices arrive with its send and
// retransmission paths; until then no subflow is ever offered.
struct sock *mptcp_subflow_get_send(struct mptcp_sock *msk)
{
	(void)msk;
	return nullptr;
}

struct sock *mptcp_subflow_get_retrans(struct mptcp_sock *msk)
{
	(void)msk;
	return nullptr;
}

void mptcp_proto_setup(void)
{
	mptcp_sched_init();
	mptcp_token_table_init();
}

void mptcp_startup(void)
{
	// The join-cookie table's slot locks need no set-up here.
	mptcp_proto_setup();
	if (register_pernet_subsys(&mptcp_net_settings_ops) < 0)
		panic("Failed to register MPTCP pernet subsystem.\n");
}
