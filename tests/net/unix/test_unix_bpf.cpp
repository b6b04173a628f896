// AF_UNIX sockets in socket maps: the receive through the map tables
// (the family's own receive when the psock holds nothing, ingress
// messages first otherwise), out-of-band reads, the datagram hook's type
// rule and the stream hook's single peer reference.
#include "net/core/sock_map_env.h"
#include <net/filter_skb.h>

namespace {

// Putting one end of a socket pair in a map gives its sock a psock and replaces its skc_prot
// record; the first three tests do this through real maps and watch reads and reference counts.
// The last two call the family's update hooks directly with psocks built on the stack. No map
// cleans up after those, so a test that changes a sock's record has to put it back itself.
constexpr u32 SOCKMAP = BPF_MAP_TYPE_SOCKMAP, SOCKHASH = BPF_MAP_TYPE_SOCKHASH;
constexpr u32 AT_MSG_VERDICT = 7, SK_MSG = 16;

using unix_bpf = sockmap_test;

TEST_F(unix_bpf, empty_psock_reads_through_the_family)
{
	int map = map_create(SOCKMAP, 4);
	auto [s1, s2] = unix_pair(SOCK_STREAM);
	auto [d1, d2] = unix_pair(SOCK_DGRAM);
	ASSERT_EQ(update(map, 0, (u64)s1), 0);
	ASSERT_EQ(update(map, 1, (u64)d1), 0);
	EXPECT_EQ(sk_of(s1)->skc_prot->unhash, sock_map_unhash);
	EXPECT_NE(sk_of(d1)->skc_prot->unhash, sock_map_unhash) << "datagram sockets keep their unhash";

	// Both messages are sent before the reads with flags 0, which would otherwise sleep.
	EXPECT_EQ(send(sock_of(s2), "stream"), 6);
	EXPECT_EQ(send(sock_of(d2), "dgram"), 5);
	// Blocking reads: the data waits in the family's queue, not the psock's.
	EXPECT_EQ(recv(sock_of(s1), 64, 0).data, "stream");
	EXPECT_EQ(recv(sock_of(d1), 64, 0).data, "dgram");
	EXPECT_EQ(recv(sock_of(s1), 64).ret, -EAGAIN);
	EXPECT_EQ(recv(sock_of(d1), 64).ret, -EAGAIN);
	// While in the map, the stream end refuses out-of-band reads just as the datagram end does.
	EXPECT_EQ(recv(sock_of(s1), 64, MSG_OOB | MSG_DONTWAIT).ret, -EOPNOTSUPP);
	EXPECT_EQ(recv(sock_of(d1), 64, MSG_OOB | MSG_DONTWAIT).ret, -EOPNOTSUPP);
	// The queue is empty here, yet a read of length 0 gives 0 and not -EAGAIN.
	EXPECT_EQ(recv(sock_of(s1), 0).ret, 0);
	close_fd(map);
}

TEST_F(unix_bpf, ingress_messages_come_first)
{
	int map = map_create(SOCKHASH, 4, 1);
	long mp = prog(SK_MSG);
	auto [u1, u2] = unix_pair(SOCK_STREAM);
	ASSERT_EQ(update(map, "u", (u64)u1), 0);
	struct sk_psock *psock = psock_of(u1);
	ASSERT_NE(psock, nullptr);

	// A message as a redirect leaves it on the psock.
	struct sk_msg *m = alloc_sk_msg(GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	struct sock *sk = sk_of(u1);
	// Allocating the message's pages charges them to the sock, which calls for the sock lock.
	lock_sock(sk);
	ASSERT_EQ(sk_msg_alloc(sk, m, 4, -1), 0);
	memcpy(sg_virt(&m->sg.data[m->sg.start]), "ping", 4);
	release_sock(sk);
	ASSERT_TRUE(sk_psock_queue_msg(psock, m));
	EXPECT_EQ(send(sock_of(u2), "family"), 6);
	EXPECT_EQ(recv(sock_of(u1), 64).data, "ping");
	// With the one ingress message consumed the psock is empty again, and the read falls back to
	// the family's queue.
	EXPECT_EQ(recv(sock_of(u1), 64).data, "family");
	close_fd((int)mp);
	close_fd(map);
}

TEST_F(unix_bpf, stream_peer_is_held_once)
{
	int m1 = map_create(SOCKMAP, 2), m2 = map_create(SOCKHASH, 2, 4);
	auto [a, b] = unix_pair(SOCK_STREAM);
	struct sock *peer = sk_of(b);
	// The pair already holds references on its peer, so the test compares against this starting
	// count and not a fixed number.
	u32 refs = refcount_read(&peer->skc_refcnt);
	ASSERT_EQ(update(m1, 0, (u64)a), 0);
	EXPECT_EQ(psock_of(a)->sk_pair, peer);
	EXPECT_EQ(refcount_read(&peer->skc_refcnt), refs + 1);
	// The second map finds the psock that the first one made, with sk_pair already set, so the
	// count stays at refs + 1.
	ASSERT_EQ(update(m2, 5, (u64)a), 0);
	EXPECT_EQ(refcount_read(&peer->skc_refcnt), refs + 1);
	EXPECT_EQ(del(m1, 0), 0);
	EXPECT_EQ(del(m2, key_bytes(5)), 0);
	// The psock goes only after the last map entry is deleted, and its teardown may be deferred,
	// so the count is read after settling.
	settle();
	EXPECT_EQ(refcount_read(&peer->skc_refcnt), refs) << "the psock's end lets the peer go";
	close_fd(m1);
	close_fd(m2);
}

TEST_F(unix_bpf, tables_follow_the_saved_record)
{
	auto [s1, s2] = unix_pair(SOCK_STREAM);
	auto [d1, d2] = unix_pair(SOCK_DGRAM);
	// Static, so that the records stay valid for anything still pointing at them once the test has
	// returned.
	static struct proto stream2, dgram2;
	stream2 = unix_stream_proto;
	// The copies differ from the family's records in name only, so the name found through skc_prot
	// tells which record the table was built from.
	strscpy(stream2.name, "UNIX-STREAM-2", sizeof(stream2.name));
	dgram2 = unix_dgram_proto;
	strscpy(dgram2.name, "UNIX-2", sizeof(dgram2.name));
	struct sk_psock ps = {}, pd = {};
	ps.sk_proto = &stream2;
	pd.sk_proto = &dgram2;
	// A psock that already has its peer takes no further reference. This one is never torn down,
	// so a reference taken for it would stay.
	ps.sk_pair = sk_of(s2);
	struct sock *ss = sk_of(s1), *sd = sk_of(d1);
	EXPECT_EQ(unix_stream_bpf_update_proto(ss, &ps, false), 0);
	EXPECT_STREQ(ss->skc_prot->name, "UNIX-STREAM-2");
	EXPECT_EQ(unix_dgram_bpf_update_proto(sd, &pd, false), 0);
	EXPECT_STREQ(sd->skc_prot->name, "UNIX-2");
	// Back to the family's own records for the sockets that follow.
	ps.sk_proto = &unix_stream_proto;
	pd.sk_proto = &unix_dgram_proto;
	EXPECT_EQ(unix_stream_bpf_update_proto(ss, &ps, false), 0);
	EXPECT_STREQ(ss->skc_prot->name, "UNIX-STREAM");
	EXPECT_EQ(unix_dgram_bpf_update_proto(sd, &pd, false), 0);
	EXPECT_STREQ(sd->skc_prot->name, "UNIX");
	// The names match again, but skc_prot still points at a map table; the sockets must close with
	// the family's own records.
	ss->skc_prot = &unix_stream_proto;
	sd->skc_prot = &unix_dgram_proto;
}

TEST_F(unix_bpf, datagram_hook_refuses_other_types_both_ways)
{
	struct sk_psock psock = {};
	auto [q1, q2] = unix_pair(SOCK_SEQPACKET);
	struct sock *sk = sk_of(q1);
	psock.sk_proto = &unix_dgram_proto;
	// Sequenced-packet socks share the datagram record, as the last check shows, so the hook has
	// to go by the socket type. It does so both when installing (false) and when restoring (true).
	EXPECT_EQ(unix_dgram_bpf_update_proto(sk, &psock, false), -EOPNOTSUPP);
	EXPECT_EQ(unix_dgram_bpf_update_proto(sk, &psock, true), -EOPNOTSUPP);
	EXPECT_EQ(sk->skc_prot, &unix_dgram_proto);
}

} // namespace
