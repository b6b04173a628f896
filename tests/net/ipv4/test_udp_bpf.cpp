// UDP sockets in socket maps: the table they run, the receive that reads
// ingress messages first and the protocol's own queue otherwise, and the
// IPv6 table built from the saved record.
#include "net/core/sock_map_env.h"
#include <net/udp.h>

namespace {

using udp_bpf = sockmap_test;

TEST_F(udp_bpf, receive_and_table)
{
	int map = map_create(BPF_MAP_TYPE_SOCKMAP, 2);
	int u = sock_fd(AF_INET, SOCK_DGRAM);
	ASSERT_EQ(update(map, 0, (u64)u), 0);
	const struct proto *prot = sk_of(u)->skc_prot;
	EXPECT_EQ(prot->close, sock_map_close);
	EXPECT_EQ(prot->sock_is_readable, sk_msg_is_readable);
	EXPECT_EQ(prot->sendmsg, udp_prot.sendmsg);
	EXPECT_NE(prot->recvmsg, udp_prot.recvmsg);
	EXPECT_STREQ(prot->name, "UDP");

	// Nothing anywhere: UDP's own answer.
	EXPECT_EQ(recv(sock_of(u), 16).ret, -EAGAIN);
	EXPECT_EQ(recv(sock_of(u), 0).ret, 0);

	struct sk_psock *psock = psock_of(u);
	struct sock *sk = sk_of(u);
	struct sk_msg *m = alloc_sk_msg(GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	lock_sock(sk);
	ASSERT_EQ(sk_msg_alloc(sk, m, 3, -1), 0);
	memcpy(sg_virt(&m->sg.data[m->sg.start]), "abc", 3);
	// Receive memory, as a message redirected to the socket's ingress takes it.
	atomic_add(3, &sk->sk_backlog.rmem_alloc);
	release_sock(sk);
	ASSERT_TRUE(sk_psock_queue_msg(psock, m));
	EXPECT_EQ(recv(sock_of(u), 16, 0).data, "abc");
	EXPECT_EQ(recv(sock_of(u), 16).ret, -EAGAIN);
	close_fd(map);
	settle();
	EXPECT_EQ(sk_of(u)->skc_prot, &udp_prot);
}

TEST_F(udp_bpf, ipv6_table_from_the_saved_record)
{
	struct sock *sk = sk_of(sock_fd(AF_INET, SOCK_DGRAM));
	static struct proto v6;
	v6 = udp_prot;
	strscpy(v6.name, "UDPv6-t", sizeof(v6.name));
	struct sk_psock psock = {};
	psock.sk_proto = &v6;
	sk->skc_family = AF_INET6;
	EXPECT_EQ(udp_bpf_update_proto(sk, &psock, false), 0);
	EXPECT_STREQ(sk->skc_prot->name, "UDPv6-t");
	EXPECT_EQ(sk->skc_prot->close, sock_map_close);
	psock.saved_write_space = sk->sk_write_space;
	EXPECT_EQ(udp_bpf_update_proto(sk, &psock, true), 0);
	EXPECT_EQ(sk->skc_prot, &v6);
	sk->skc_prot = &udp_prot;
	sk->skc_family = AF_INET;
}

} // namespace
