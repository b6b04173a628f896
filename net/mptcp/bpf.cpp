// What BPF sees of MPTCP: the connection behind a subflow, and the set of
// functions whose result BPF programs may change (none here).
#include "protocol.h"

#include <zelvo/bpf.h>
#include <zelvo/init.h>
#include <uapi/in.h>

struct mptcp_sock *mptcp_sock_from_subflow(struct sock *sk)
{
	if (sk && sk_fullsock(sk) && sk->sk_protocol == IPPROTO_TCP && tcp_sk(sk)->is_mptcp) {
		struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(sk);

		if (subflow && subflow->conn)
			return mptcp_sk(subflow->conn);
	}
	return nullptr;
}

static const struct btf_kfunc_id_set mptcp_fmodret_set = {
	.owner = nullptr,
	.set = nullptr,
};

static int mptcp_bpf_fmodret_register(void)
{
	return register_btf_fmodret_id_set(&mptcp_fmodret_set);
}

late_initcall(mptcp_bpf_fmodret_register);
