// Socket arrays and socket hashes through bpf(): attributes, updates and
// their flags and limits, deletes, lookups, next keys, program slots and
// their conflicts, sockets leaving on close, the redirect helpers and the
// "sockmap" iterator.
#include "net/core/sock_map_env.h"
#include <zelvo/filter.h>
#include <net/filter_skb.h>

namespace {

// Exercises socket arrays and hashes through the bpf() call and the program helpers, using Unix,
// TCP and UDP sockets as members. A socket that enters a map gets a psock and a replaced protocol
// table, and the tests follow both until its last slot lets go; settle() comes between a close or
// replacement and the checks that depend on it. Attached programs belong to a map and are passed
// on to the psock of its members, which is where conflicts between maps show. The iterator tests
// load a small program that calls iter_record(), which appends to the global seen, so seen must be
// reset before a walk.
constexpr u32 SOCKMAP = BPF_MAP_TYPE_SOCKMAP, SOCKHASH = BPF_MAP_TYPE_SOCKHASH;
constexpr u32 AT_STREAM_PARSER = 4, AT_STREAM_VERDICT = 5, AT_MSG_VERDICT = 7, AT_SKB_VERDICT = 38;
constexpr u32 SK_SKB = 14, SK_MSG = 16;

using sock_map = sockmap_test;

TEST_F(sock_map, attributes)
{
	// Values are 4 or 8 bytes wide for both types. An array key must be exactly 4 bytes, while a
	// hash key may have 1 to 512; 513 gives -E2BIG, where the other bad sizes give -EINVAL.
	struct {
		u32 type, max, key, value, flags;
		int want;
	} cases[] = {
		{SOCKMAP, 4, 4, 4, 0, 0},
		{SOCKMAP, 4, 4, 8, 0x14, 0},
		{SOCKHASH, 4, 4, 8, 0x0c, 0},
		{SOCKMAP, 0, 4, 8, 0, -EINVAL},
		{SOCKMAP, 4, 8, 8, 0, -EINVAL},
		{SOCKMAP, 4, 4, 2, 0, -EINVAL},
		{SOCKMAP, 4, 4, 8, 0x1, -EINVAL},
		{SOCKHASH, 4, 1, 8, 0, 0},
		{SOCKHASH, 4, 512, 4, 0, 0},
		{SOCKHASH, 4, 513, 8, 0, -E2BIG},
		{SOCKHASH, 4, 0, 8, 0, -EINVAL},
		{SOCKHASH, 4, 4, 16, 0, -EINVAL},
		{SOCKHASH, 4, 4, 8, 0x20, -EINVAL},
		// 2^30 buckets is past the bucket limit; 2^29 of them cannot be allocated.
		{SOCKHASH, 0x20000001, 4, 8, 0, -EINVAL},
		{SOCKHASH, 0x20000000, 4, 8, 0, -ENOMEM},
	};
	// The bucket count is the entry limit rounded up to a power of two, so 0x20000001, which is
	// 2^29 + 1, already asks for 2^30 buckets.
	for (auto &c : cases) {
		int fd = map_create(c.type, c.max, c.key, c.value, c.flags);
		if (c.want == 0) {
			EXPECT_GE(fd, 0) << c.type << " " << c.max << " " << c.key << " " << c.value;
			close_fd(fd);
		} else {
			EXPECT_EQ(fd, c.want) << c.type << " " << c.max << " " << c.key << " " << c.value;
		}
	}
}

TEST_F(sock_map, array_update_delete_and_lookup)
{
	int map = map_create(SOCKMAP, 2);
	auto [a, b] = unix_pair();
	u64 cookie = 0;

	EXPECT_EQ(update(map, 2, (u64)a), -E2BIG);
	// 3 is BPF_NOEXIST and BPF_EXIST together, which contradict each other. The refusals up to
	// here must not touch the socket, as the psock check below confirms.
	EXPECT_EQ(update(map, 1, (u64)a, 3), -EINVAL);
	EXPECT_EQ(update(map, 0, (u64)a, BPF_EXIST), -ENOENT);
	EXPECT_EQ(lookup(map, 0), -ENOENT);
	EXPECT_EQ(psock_of(a), nullptr) << "a refused update leaves no psock";
	EXPECT_EQ(update(map, 1, (u64)a, BPF_NOEXIST), 0);
	EXPECT_EQ(update(map, 1, (u64)b, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(lookup(map, 1, &cookie), 0);
	EXPECT_EQ(cookie, sock_gen_cookie(sk_of(a)));
	// A descriptor needs its upper half clear.
	EXPECT_EQ(update(map, 0, (1ULL << 32) | (u64)b), -EINVAL);
	// The upper half is clear this time, but the value is one more than the largest signed 32-bit
	// number, so it can't be a descriptor either.
	EXPECT_EQ(update(map, 0, 0x80000000ULL), -EINVAL);

	// In an array both an index past the end and an empty slot give -EINVAL on delete; a hash
	// answers -ENOENT for a missing key.
	EXPECT_EQ(del(map, 2), -EINVAL);
	EXPECT_EQ(del(map, 0), -EINVAL);
	// Replacing lets go of the old socket: its psock goes with its last slot.
	EXPECT_EQ(update(map, 1, (u64)b, BPF_EXIST), 0);
	settle();
	EXPECT_EQ(psock_of(a), nullptr);
	EXPECT_NE(psock_of(b), nullptr);
	EXPECT_EQ(del(map, 1), 0);
	// No settle() is needed after a delete: the socket has lost its psock by the time the call
	// returns.
	EXPECT_EQ(psock_of(b), nullptr);
	EXPECT_EQ(sk_of(b)->skc_prot, &unix_stream_proto) << "the protocol is restored";
	close_fd(map);
}

TEST_F(sock_map, system_lookup_needs_room_for_the_cookie)
{
	int map = map_create(SOCKMAP, 2, 4, 4);
	auto [a, b] = unix_pair();
	ASSERT_EQ(update(map, 0, (u64)a, 0, 4), 0);
	EXPECT_EQ(lookup(map, 0), -ENOSPC);
	// Slot 1 is empty, yet the answer is not -ENOENT. The value size is judged before the slot,
	// since a 4-byte value can't hold the 8-byte cookie.
	EXPECT_EQ(lookup(map, 1), -ENOSPC);
	close_fd(map);
}

TEST_F(sock_map, hash_count_limit)
{
	int map = map_create(SOCKHASH, 2, 3);
	auto [a, b] = unix_pair();
	auto [c, d] = unix_pair();
	ASSERT_EQ(update(map, "k1\0", (u64)a), 0);
	ASSERT_EQ(update(map, "k2\0", (u64)b), 0);
	// Full: a replacement fits, a new key does not.
	EXPECT_EQ(update(map, "k2\0", (u64)c), 0);
	EXPECT_EQ(update(map, "k3\0", (u64)d), -E2BIG);
	EXPECT_EQ(psock_of(d), nullptr);
	EXPECT_EQ(update(map, "k1\0", (u64)d, BPF_NOEXIST), -EEXIST);
	// The flag is judged before the count. The map is full here, but BPF_EXIST on a missing key
	// gives -ENOENT and not -E2BIG.
	EXPECT_EQ(update(map, "k3\0", (u64)d, BPF_EXIST), -ENOENT);
	u64 cookie;
	EXPECT_EQ(lookup(map, "k2\0", &cookie), 0);
	EXPECT_EQ(cookie, sock_gen_cookie(sk_of(c)));
	EXPECT_EQ(del(map, "k3\0"), -ENOENT);
	EXPECT_EQ(del(map, "k1\0"), 0);
	EXPECT_EQ(lookup(map, "k1\0"), -ENOENT);
	EXPECT_EQ(update(map, "k3\0", (u64)d), 0) << "a delete frees a place";
	close_fd(map);
}

TEST_F(sock_map, next_keys)
{
	int arr = map_create(SOCKMAP, 3);
	std::string next;
	EXPECT_EQ(next_key(arr, "", 4, &next), 0);
	EXPECT_EQ(next, key_bytes(0));
	EXPECT_EQ(next_key(arr, key_bytes(1), 4, &next), 0);
	EXPECT_EQ(next, key_bytes(2));
	// Index 2 is the last of three slots, so the walk ends here. Only an index outside the array
	// wraps round to 0.
	EXPECT_EQ(next_key(arr, key_bytes(2), 4, &next), -ENOENT);
	EXPECT_EQ(next_key(arr, key_bytes(3), 4, &next), 0);
	EXPECT_EQ(next, key_bytes(0)) << "a key past the end starts again";
	EXPECT_EQ(next_key(arr, key_bytes(7), 4, &next), 0);
	EXPECT_EQ(next, key_bytes(0));
	close_fd(arr);

	int hash = map_create(SOCKHASH, 8, 4);
	EXPECT_EQ(next_key(hash, "", 4, &next), -ENOENT);
	auto [a, b] = unix_pair();
	ASSERT_EQ(update(hash, key_bytes(10), (u64)a), 0);
	ASSERT_EQ(update(hash, key_bytes(20), (u64)b), 0);
	std::vector<std::string> keys;
	std::string k;
	while (next_key(hash, k, 4, &next) == 0) {
		keys.push_back(next);
		k = next;
		// An unknown key restarts the walk, so a wrong successor could keep this loop going for
		// ever. The bound stops it after the two stored keys.
		ASSERT_LE(keys.size(), 2u);
	}
	std::sort(keys.begin(), keys.end());
	std::vector<std::string> want = {key_bytes(10), key_bytes(20)};
	std::sort(want.begin(), want.end());
	EXPECT_EQ(keys, want);
	// A key that is not there starts the walk again.
	EXPECT_EQ(next_key(hash, key_bytes(99), 4, &next), 0);
	EXPECT_EQ(next, keys[0]);
	close_fd(hash);
}

TEST_F(sock_map, which_sockets_enter)
{
	int map = map_create(SOCKMAP, 8);
	int listener = tcp_fd(SK_ST_LISTEN), established = tcp_fd(SK_ST_ESTABLISHED), syn = tcp_fd(SK_ST_SYN_SENT);
	int udp = sock_fd(AF_INET, SOCK_DGRAM);
	int lone = sock_fd(AF_UNIX, SOCK_STREAM);
	auto [d1, d2] = unix_pair(SOCK_DGRAM);
	auto [q1, q2] = unix_pair(SOCK_SEQPACKET);
	int pipe_fd = make_pipe().first;

	EXPECT_EQ(update(map, 0, (u64)listener), 0);
	EXPECT_EQ(update(map, 1, (u64)established), 0);
	EXPECT_EQ(update(map, 2, (u64)syn), -EOPNOTSUPP);
	EXPECT_EQ(update(map, 3, (u64)udp), 0) << "datagram sockets enter in any state";
	EXPECT_EQ(update(map, 4, (u64)lone), -EOPNOTSUPP) << "an unconnected stream socket";
	EXPECT_EQ(update(map, 5, (u64)d1), 0);
	EXPECT_EQ(update(map, 6, (u64)q1), -EOPNOTSUPP) << "sequenced packets share the datagram record";
	EXPECT_EQ(psock_of(q1), nullptr);
	// The pipe is a valid open descriptor, which is why the error is -ENOTSOCK and not one about a
	// bad descriptor.
	EXPECT_EQ(update(map, 7, (u64)pipe_fd), -ENOTSOCK);

	// Members run their map tables; the datagram hook kept the sequenced-packet socket out.
	EXPECT_EQ(sk_of(established)->skc_prot, tcp_bpf_prot(0, TCP_BPF_BASE));
	// The replaced close operation is what lets a socket leave its maps when it is closed.
	EXPECT_EQ(sk_of(udp)->skc_prot->close, sock_map_close);
	EXPECT_EQ(sk_of(d1)->skc_prot->close, sock_map_close);
	EXPECT_EQ(sk_of(q1)->skc_prot, &unix_dgram_proto);

	// A listener may sit in a map but is no redirect target.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	// This takes a reference to the map. It has to be put before the map's descriptor is closed,
	// or the map would live on and the restored tcp_prot checked at the end would not be seen.
	struct bpf_map *m = bpf_map_get((u32)map);
	EXPECT_EQ(bpf_sk_redirect_map(skb, m, 0, 0), (u64)SK_DROP);
	EXPECT_EQ(bpf_sk_redirect_map(skb, m, 1, 0), (u64)SK_PASS);
	EXPECT_EQ(skb_bpf_redirect_fetch(skb), sk_of(established));
	EXPECT_FALSE(skb_bpf_ingress(skb));
	EXPECT_EQ(bpf_sk_redirect_map(skb, m, 1, BPF_F_INGRESS), (u64)SK_PASS);
	EXPECT_TRUE(skb_bpf_ingress(skb));
	EXPECT_EQ(bpf_sk_redirect_map(skb, m, 1, 2), (u64)SK_DROP) << "flags beyond ingress";
	EXPECT_EQ(bpf_sk_redirect_map(skb, m, 8, 0), (u64)SK_DROP);
	EXPECT_EQ(bpf_sk_redirect_map(skb, m, 2, 0), (u64)SK_DROP) << "an empty slot";
	// The granted redirects left their target and direction in the skb, so that state is cleared
	// before the buffer is freed.
	skb_bpf_redirect_clear(skb);
	kfree_skb(skb);

	// Messages leave only through TCP; any socket may take them on its receive side.
	struct sk_msg msg;
	sk_msg_init(&msg);
	// Slot 0 holds the listener, which is refused even on the receive side. Slot 5 holds a Unix
	// datagram socket, which is refused for sending. Slot 1, the established TCP socket, passes
	// with flags 0, meaning the send side.
	EXPECT_EQ(bpf_msg_redirect_map(&msg, m, 0, BPF_F_INGRESS), (u64)SK_DROP);
	EXPECT_EQ(bpf_msg_redirect_map(&msg, m, 5, 0), (u64)SK_DROP);
	EXPECT_EQ(bpf_msg_redirect_map(&msg, m, 1, 0), (u64)SK_PASS);
	EXPECT_EQ(msg.sk_redir, sk_of(established));
	EXPECT_EQ(msg.flags, 0u);
	bpf_map_put(m);

	close_fd(map);
	settle();
	EXPECT_EQ(sk_of(established)->skc_prot, &tcp_prot) << "freeing the map restores its members";
	for (int fd : {listener, established, syn})
		tcp_close_fd(fd);
}

TEST_F(sock_map, hash_redirects_by_key)
{
	int map = map_create(SOCKHASH, 4, 2);
	int est = tcp_fd(SK_ST_ESTABLISHED), udp = sock_fd(AF_INET, SOCK_DGRAM);
	ASSERT_EQ(update(map, "ab", (u64)est), 0);
	// The unconnected socket is allowed to enter, so the later drop for cd comes from the check of
	// the target and not from a missing key.
	ASSERT_EQ(update(map, "cd", (u64)udp), 0);
	struct bpf_map *m = bpf_map_get((u32)map);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	char ab[] = "ab", cd[] = "cd", ef[] = "ef";
	EXPECT_EQ(bpf_sk_redirect_hash(skb, m, ab, 0), (u64)SK_PASS);
	EXPECT_EQ(bpf_sk_redirect_hash(skb, m, ef, 0), (u64)SK_DROP);
	// An unconnected UDP socket is no target.
	EXPECT_EQ(bpf_sk_redirect_hash(skb, m, cd, BPF_F_INGRESS), (u64)SK_DROP);
	skb_bpf_redirect_clear(skb);
	kfree_skb(skb);
	struct sk_msg msg;
	sk_msg_init(&msg);
	EXPECT_EQ(bpf_msg_redirect_hash(&msg, m, ab, BPF_F_INGRESS), (u64)SK_PASS);
	EXPECT_EQ(msg.flags, (u32)BPF_F_INGRESS);
	// The key ab resolves, as the call before shows, so this drop is due to the flag alone.
	EXPECT_EQ(bpf_msg_redirect_hash(&msg, m, ab, 4), (u64)SK_DROP);
	bpf_map_put(m);
	close_fd(map);
	settle();
	tcp_close_fd(est);
}

TEST_F(sock_map, program_slots)
{
	int map = map_create(SOCKMAP, 2), other = map_create(SOCKMAP, 2);
	long stream = prog(SK_SKB), skb_verdict = prog(SK_SKB), msg = prog(SK_MSG);
	// In spite of its name this is a plain array map. It serves at the end as a map that can't
	// take socket programs.
	int hash = map_create(BPF_MAP_TYPE_ARRAY, 2, 4, 8);

	EXPECT_EQ(attach(stream, map, AT_STREAM_VERDICT), 0);
	EXPECT_EQ(attach(skb_verdict, map, AT_SKB_VERDICT), -EBUSY);
	EXPECT_EQ(attach(stream, map, AT_STREAM_PARSER), -EOPNOTSUPP);
	EXPECT_EQ(attach(msg, map, AT_MSG_VERDICT, 1), -EINVAL);
	// The second map takes the two verdict kinds in the opposite order, to show that the exclusion
	// works both ways.
	EXPECT_EQ(attach(skb_verdict, other, AT_SKB_VERDICT), 0);
	EXPECT_EQ(attach(stream, other, AT_STREAM_VERDICT), -EBUSY);

	// Query: the id of what sits in the slot.
	auto query = [&](int m, u32 at, u32 room, u32 *cnt, u32 *id) {
		// The buffer is zeroed first, so an id of 0 afterwards means that the kernel wrote none.
		put_user_bytes(kprog::BUF, std::string(4, '\0'));
		union bpf_attr a = {};
		a.query.target_fd = (u32)m;
		a.query.attach_type = at;
		a.query.prog_ids = room ? uptr(kprog::BUF) : 0;
		a.query.prog_cnt = room;
		long r = bpf(BPF_PROG_QUERY, a);
		// The count comes back through the attribute in user memory, not through the local copy,
		// so it has to be read back from there.
		union bpf_attr back = kprog::bpf_prog_test::read_back();
		*cnt = back.query.prog_cnt;
		memcpy(id, get_user_bytes(kprog::BUF, 4).data(), 4);
		return r;
	};
	u32 cnt, id;
	EXPECT_EQ(query(map, AT_STREAM_VERDICT, 1, &cnt, &id), 0);
	EXPECT_EQ(cnt, 1u);
	EXPECT_EQ(id, kprog::bpf_prog_test::prog_of((int)stream)->aux->id);
	EXPECT_EQ(query(map, AT_STREAM_VERDICT, 0, &cnt, &id), 0);
	EXPECT_EQ(cnt, 1u);
	EXPECT_EQ(id, 0u) << "no room, no id";
	EXPECT_EQ(query(map, AT_MSG_VERDICT, 1, &cnt, &id), 0);
	EXPECT_EQ(cnt, 0u);
	// The stream verdict is still attached to this map, and asking for the other verdict kind
	// reports that conflict instead of an empty slot.
	EXPECT_EQ(query(map, AT_SKB_VERDICT, 1, &cnt, &id), -EBUSY);
	EXPECT_EQ(cnt, 0u);

	// Detach: only the very program, of the type asked for.
	EXPECT_EQ(detach(skb_verdict, map, AT_STREAM_VERDICT), -ENOENT);
	// The program type is compared first: a message program gives -EINVAL, while the wrong program
	// of the right type gives -ENOENT above.
	EXPECT_EQ(detach(msg, map, AT_STREAM_VERDICT), -EINVAL);
	// Flags or a program to replace mean nothing to a detach: either alone refuses it.
	for (int extra = 0; extra < 2; extra++) {
		union bpf_attr d = {};
		d.target_fd = (u32)map;
		d.attach_bpf_fd = (u32)stream;
		d.attach_type = AT_STREAM_VERDICT;
		if (extra)
			d.replace_bpf_fd = (u32)msg;
		else
			d.attach_flags = 1;
		EXPECT_EQ(bpf(BPF_PROG_DETACH, d), -EINVAL) << extra;
	}
	EXPECT_EQ(detach(stream, map, AT_STREAM_VERDICT), 0);
	EXPECT_EQ(query(map, AT_STREAM_VERDICT, 1, &cnt, &id), 0);
	EXPECT_EQ(cnt, 0u);
	EXPECT_EQ(attach(skb_verdict, map, AT_SKB_VERDICT), 0) << "the slot is free again";
	EXPECT_EQ(attach(stream, hash, AT_STREAM_VERDICT), -EOPNOTSUPP) << "not a socket map";
	for (long fd : {stream, skb_verdict, msg})
		close_fd((int)fd);
	close_fd(map);
	close_fd(other);
}

TEST_F(sock_map, psock_program_conflicts)
{
	int with_msg = map_create(SOCKMAP, 2), also_msg = map_create(SOCKMAP, 2), stream_only = map_create(SOCKHASH, 2);
	long msg1 = prog(SK_MSG), msg2 = prog(SK_MSG), stream = prog(SK_SKB);
	ASSERT_EQ(attach(msg1, with_msg, AT_MSG_VERDICT), 0);
	ASSERT_EQ(attach(msg2, also_msg, AT_MSG_VERDICT), 0);
	ASSERT_EQ(attach(stream, stream_only, AT_STREAM_VERDICT), 0);
	struct bpf_prog *p_msg1 = kprog::bpf_prog_test::prog_of((int)msg1);
	// Read after the attach, so the map's own reference is already counted and a later rise of one
	// belongs to the psock.
	long refs_before = kprog::bpf_prog_test::refs(p_msg1);
	int sk = tcp_fd(SK_ST_ESTABLISHED);

	ASSERT_EQ(update(with_msg, 0, (u64)sk), 0);
	EXPECT_EQ(sk_of(sk)->skc_prot, tcp_bpf_prot(0, TCP_BPF_TX));
	struct bpf_prog *p_msg2 = kprog::bpf_prog_test::prog_of((int)msg2);
	long refs2 = kprog::bpf_prog_test::refs(p_msg2);
	// The psock already carries msg1 from the first map, and a socket can't serve two different
	// message programs.
	EXPECT_EQ(update(also_msg, 0, (u64)sk), -EBUSY);
	EXPECT_EQ(kprog::bpf_prog_test::refs(p_msg2), refs2) << "the refused link gave its reference back";
	// A verdict program from another map joins the message program on the same psock, so the
	// protocol table moves from TX to TXRX.
	EXPECT_EQ(update(stream_only, "k\0", (u64)sk), 0);
	struct sk_psock *psock = psock_of(sk);
	ASSERT_NE(psock, nullptr);
	EXPECT_EQ(psock->progs.msg_parser, p_msg1);
	EXPECT_EQ(psock->progs.stream_verdict, kprog::bpf_prog_test::prog_of((int)stream));
	EXPECT_EQ(sk_of(sk)->skc_prot, tcp_bpf_prot(0, TCP_BPF_TXRX));
	EXPECT_NE(psock->saved_data_ready, nullptr) << "the verdict path is on";
	EXPECT_EQ(kprog::bpf_prog_test::refs(p_msg1), refs_before + 1);

	// Leaving the verdict map stops the verdict path and drops to the message table.
	EXPECT_EQ(del(stream_only, "k\0"), 0);
	// The pointer is still good after the delete because the slot in with_msg keeps the psock
	// alive.
	EXPECT_EQ(psock->saved_data_ready, nullptr);
	EXPECT_EQ(psock->progs.stream_verdict, nullptr);
	EXPECT_EQ(sk_of(sk)->skc_prot, tcp_bpf_prot(0, TCP_BPF_TX));

	// Either verdict kind refuses either verdict kind.
	int skb_map = map_create(SOCKMAP, 2), stream_map = map_create(SOCKMAP, 2);
	long skb_prog = prog(SK_SKB), stream2 = prog(SK_SKB);
	ASSERT_EQ(attach(skb_prog, skb_map, AT_SKB_VERDICT), 0);
	ASSERT_EQ(attach(stream2, stream_map, AT_STREAM_VERDICT), 0);
	int v = tcp_fd(SK_ST_ESTABLISHED);
	// Sock v begins with a stream verdict and w, further down, with an skb verdict, so the
	// refusals are seen from both starting points.
	ASSERT_EQ(update(stream_only, "v\0", (u64)v), 0);
	EXPECT_EQ(update(skb_map, 0, (u64)v), -EBUSY);
	EXPECT_EQ(update(stream_map, 0, (u64)v), -EBUSY);
	EXPECT_EQ(del(stream_only, "v\0"), 0);
	int w = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(skb_map, 1, (u64)w), 0);
	EXPECT_EQ(update(stream_map, 1, (u64)w), -EBUSY);
	EXPECT_EQ(update(with_msg, 1, (u64)w), 0) << "a message program beside an skb verdict";
	EXPECT_EQ(sk_of(w)->skc_prot, tcp_bpf_prot(0, TCP_BPF_TXRX));
	for (int m : {skb_map, stream_map})
		close_fd(m);
	for (long p : {skb_prog, stream2})
		close_fd((int)p);
	EXPECT_EQ(del(with_msg, 1), 0);
	settle();
	tcp_close_fd(v);
	tcp_close_fd(w);

	// Another owner's user data: -EBUSY.
	int foreign = tcp_fd(SK_ST_ESTABLISHED);
	sk_of(foreign)->sk_user_data = (void *)0x1000;
	EXPECT_EQ(update(with_msg, 1, (u64)foreign), -EBUSY);
	// The value points to no real object, so it is taken back before the socket is closed.
	sk_of(foreign)->sk_user_data = nullptr;

	for (int m : {with_msg, also_msg, stream_only})
		close_fd(m);
	for (long p : {msg1, msg2, stream})
		close_fd((int)p);
	settle();
	EXPECT_EQ(sk_of(sk)->skc_prot, &tcp_prot);
	tcp_close_fd(sk);
	tcp_close_fd(foreign);
}

TEST_F(sock_map, close_leaves_every_map_first)
{
	int arr = map_create(SOCKMAP, 2), hash = map_create(SOCKHASH, 2);
	auto [a, b] = unix_pair();
	ASSERT_EQ(update(arr, 1, (u64)a), 0);
	ASSERT_EQ(update(hash, "xy\0\0", (u64)a), 0);
	ASSERT_EQ(update(hash, "zz\0\0", (u64)b), 0);
	// The socket holds one array slot and one hash element. Closing it must empty both, while b's
	// element in the same hash stays.
	EXPECT_EQ(refcount_read(&psock_of(a)->refcnt), 2u) << "one reference per slot";
	close_fd(a);
	settle();
	EXPECT_EQ(lookup(arr, 1), -ENOENT);
	EXPECT_EQ(lookup(hash, "xy\0\0"), -ENOENT);
	EXPECT_EQ(lookup(hash, "zz\0\0"), 0);
	close_fd(b);
	settle();
	EXPECT_EQ(lookup(hash, "zz\0\0"), -ENOENT);
	close_fd(arr);
	close_fd(hash);
}

TEST_F(sock_map, updates_from_socket_operations)
{
	int map = map_create(SOCKMAP, 2);
	struct sock *est;
	int fd = tcp_fd(SK_ST_ESTABLISHED, &est);
	struct bpf_map *m = bpf_map_get((u32)map);
	struct bpf_sock_ops_kern ops = {};
	ops.sk = est;
	u32 key = 0;
	// key is captured by reference, so assigning to it between calls picks the slot for the next
	// one.
	auto call = [&](u8 op) {
		ops.op = op;
		// The helper is called directly here, so the test supplies the RCU read section that a
		// running program would have.
		rcu_read_lock();
		u64 r = bpf_sock_map_update_proto.func((u64)(unsigned long)&ops, (u64)(unsigned long)m,
						       (u64)(unsigned long)&key, 0, 0);
		rcu_read_unlock();
		return (long)(s64)r;
	};
	// Operation 3 is refused, while 4 and 11 store the socket. Operation 5 is accepted as well: it
	// gets as far as the index check, where key 2 is past the end of a two-slot map.
	EXPECT_EQ(call(3), -EOPNOTSUPP);
	EXPECT_EQ(call(4), 0);
	key = 1;
	EXPECT_EQ(call(11), 0);
	key = 2;
	EXPECT_EQ(call(5), -E2BIG);
	bpf_map_put(m);
	close_fd(map);
	settle();
	tcp_close_fd(fd);
}

// ---- The iterator ----

struct iter_seen {
	// Key and sock address in the order of the calls; the closing call is recorded as {-1, 0}.
	std::vector<std::pair<long, unsigned long>> calls;
	u32 key_size;
	// Whether each element writes a record (so that small reads stop between elements), and the
	// sequence numbers the elements were shown with.
	bool records;
	std::vector<u64> seq_nums;
};
// Global because the loaded program calls a plain function that has no other way to reach the
// test.
iter_seen seen;

// key and sk as the context gives them; -1 for a null key.
u64 iter_record(u64 key, u64 sk, u64 meta_p, u64, u64)
{
	long k = -1;
	if (key) {
		u32 v = 0;
		// At most 4 bytes are copied, and fewer for shorter keys, so the copy doesn't read past
		// the key.
		memcpy(&v, (void *)(unsigned long)key, seen.key_size < 4 ? seen.key_size : 4);
		k = v;
	}
	seen.calls.emplace_back(k, (unsigned long)sk);
	auto *meta = (struct bpf_iter_meta *)(unsigned long)meta_p;
	seen.seq_nums.push_back(meta->seq_num);
	// The closing call has a null key and writes nothing. A record is 2 bytes, so a read of 2
	// bytes stops after one element.
	if (seen.records && key)
		seq_puts(meta->seq, "e\n");
	return 0;
}

struct sock_map_iter : sockmap_test {
	long link_of(int map)
	{
		// The program saves its context in r6, because r1 is overwritten by the first argument. It
		// loads the key from offset 16, the sock from 24 and the meta pointer from 0 into r1 to
		// r3, calls iter_record() and returns 0.
		kbpf::prog p = {
			kbpf::mov64_reg(6, 1),
			kbpf::ldx(BPF_DW, 1, 6, 16),
			kbpf::ldx(BPF_DW, 2, 6, 24),
			kbpf::ldx(BPF_DW, 3, 6, 0),
			kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(iter_record)),
			kbpf::mov64_imm(0, 0),
			kbpf::exit_insn(),
		};
		long fd = kprog::bpf_prog_test::load(p);
		EXPECT_GE(fd, 0);
		struct bpf_prog *prog = kprog::bpf_prog_test::prog_of((int)fd);
		// Type, attach type and function name are filled in by hand after loading, and must be in
		// place before the support check and the link creation, which depend on them.
		prog->type = BPF_PROG_TYPE_TRACING;
		prog->expected_attach_type = BPF_TRACE_ITER;
		prog->aux->attach_func_name = "bpf_iter_sockmap";
		EXPECT_TRUE(bpf_iter_prog_supported(prog));
		u32 mfd = (u32)map;
		// The map descriptor is written with its most significant byte first: descriptor 5 becomes
		// 0, 0, 0, 5.
		u8 be[4] = {(u8)(mfd >> 24), (u8)(mfd >> 16), (u8)(mfd >> 8), (u8)mfd};
		put_user_bytes(0x5000, std::string((const char *)be, 4));
		union bpf_attr a = {};
		a.link_create.prog_fd = (u32)fd;
		a.link_create.attach_type = BPF_TRACE_ITER;
		a.link_create.iter_info = uptr(0x5000);
		a.link_create.iter_info_len = 4;
		long link = bpf(BPF_LINK_CREATE, a);
		// The link keeps the program alive, so its descriptor can go before the walk.
		close_fd((int)fd);
		return link;
	}
	void walk(long link, unsigned long chunk = 4096)
	{
		union bpf_attr a = {};
		a.iter_create.link_fd = (u32)link;
		long fd = bpf(BPF_ITER_CREATE, a);
		ASSERT_GE(fd, 0);
		// Reading stops at end of data or at an error, and after 100 reads at the latest. Without
		// records the first read returns 0, having gone through the whole map.
		for (int reads = 0; reads < 100 && ksyscall(sys_read, (unsigned long)fd, HOST_USER_START + 0x6000, chunk) > 0;
		     reads++)
			;
		close_fd((int)fd);
	}
};

TEST_F(sock_map_iter, array_visits_every_slot_then_ends)
{
	int map = map_create(SOCKMAP, 3);
	auto [a, b] = unix_pair();
	ASSERT_EQ(update(map, 1, (u64)a), 0);
	long link = link_of(map);
	ASSERT_GE(link, 0);
	seen = {{}, 4};
	walk(link);
	// Empty slots are shown too, with a null sock, and one more call with neither key nor sock
	// ends the walk: three slots give four calls.
	std::vector<std::pair<long, unsigned long>> want = {{0, 0}, {1, (unsigned long)sk_of(a)}, {2, 0}, {-1, 0}};
	EXPECT_EQ(seen.calls, want);
	// Read one record at a time, the walk is the same, with the same numbers.
	std::vector<u64> nums = seen.seq_nums;
	EXPECT_EQ(nums[2], 2u);
	seen = {{}, 4, true, {}};
	// A 2-byte read ends after one record, so the walk is resumed between slots. An element that
	// was repeated or skipped on resuming would change the calls or their numbers.
	walk(link, 2);
	EXPECT_EQ(seen.calls, want);
	EXPECT_EQ(seen.seq_nums, nums);
	close_fd((int)link);
	close_fd(map);
}

TEST_F(sock_map_iter, hash_visits_every_element_then_ends)
{
	int map = map_create(SOCKHASH, 4, 4);
	auto [a, b] = unix_pair();
	ASSERT_EQ(update(map, 7, (u64)a), 0);
	ASSERT_EQ(update(map, 9, (u64)b), 0);
	long link = link_of(map);
	ASSERT_GE(link, 0);
	seen = {{}, 4};
	walk(link);
	ASSERT_EQ(seen.calls.size(), 3u);
	EXPECT_EQ(seen.calls.back(), (std::pair<long, unsigned long>{-1, 0}));
	// The closing call is left out, and the rest is sorted because bucket order depends on the
	// hash.
	std::vector<std::pair<long, unsigned long>> got(seen.calls.begin(), seen.calls.end() - 1);
	std::sort(got.begin(), got.end());
	std::vector<std::pair<long, unsigned long>> want = {{7, (unsigned long)sk_of(a)}, {9, (unsigned long)sk_of(b)}};
	EXPECT_EQ(got, want);
	close_fd((int)link);
	close_fd(map);
}

TEST_F(sock_map_iter, attach_rules)
{
	// Another map type, and a program reading past the key.
	int plain = map_create(BPF_MAP_TYPE_ARRAY, 2, 4, 8);
	ASSERT_GE(plain, 0);
	EXPECT_EQ(link_of(plain), -EINVAL);
	int hash = map_create(SOCKHASH, 2, 2);
	long fd = kprog::bpf_prog_test::load(kbpf::prog{kbpf::mov64_imm(0, 0), kbpf::exit_insn()});
	struct bpf_prog *prog = kprog::bpf_prog_test::prog_of((int)fd);
	prog->type = BPF_PROG_TYPE_TRACING;
	prog->expected_attach_type = BPF_TRACE_ITER;
	prog->aux->attach_func_name = "bpf_iter_sockmap";
	ASSERT_TRUE(bpf_iter_prog_supported(prog));
	// Keys of this hash are 2 bytes. A program that reads up to byte 3 is refused, and one that
	// stops at 2 is accepted.
	prog->aux->max_rdonly_access = 3;
	// Only the last byte is filled, which holds for a descriptor below 256.
	u8 be[4] = {0, 0, 0, (u8)hash};
	put_user_bytes(0x5000, std::string((const char *)be, 4));
	union bpf_attr a = {};
	a.link_create.prog_fd = (u32)fd;
	a.link_create.attach_type = BPF_TRACE_ITER;
	a.link_create.iter_info = uptr(0x5000);
	a.link_create.iter_info_len = 4;
	EXPECT_EQ(bpf(BPF_LINK_CREATE, a), -EACCES);
	prog->aux->max_rdonly_access = 2;
	long link = bpf(BPF_LINK_CREATE, a);
	EXPECT_GE(link, 0);
	// The attribute still points to this user buffer, so overwriting the buffer changes the
	// request. A descriptor of 0 is refused.
	u8 zero[4] = {};
	put_user_bytes(0x5000, std::string((const char *)zero, 4));
	EXPECT_EQ(bpf(BPF_LINK_CREATE, a), -EBADF);
	close_fd((int)link);
	close_fd((int)fd);
	close_fd(hash);
	close_fd(plain);
}

} // namespace
