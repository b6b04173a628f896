// Reuse-port socket arrays through bpf(): which sockets may be stored, the
// back reference in the socket's user-data word, cookies, and slots that
// empty themselves when their socket leaves its group.
#include "support/kbpf_prog.h"
#include "support/ksockproto.h"
#include "support/ksockfamily.h"
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/net.h>
#include <uapi/in.h>
#include <vector>

using namespace kprog;

namespace {

// Closing the socket leaves its group as a protocol's close would.
int rs_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	// A socket that was already released has no sock left, so a second call ends here.
	if (!sk)
		return 0;
	// Leaving the group is what empties a map slot that holds this sock, so it has to happen while
	// the sock is still alive, before the put below.
	if (rcu_access_pointer(sk->sk_reuseport_cb))
		reuseport_detach_sock(sk);
	// The list head belongs to the fixture and would otherwise keep a link to a freed sock.
	if (!hlist_unhashed(&sk->skc_node))
		hlist_del_init(&sk->skc_node);
	sock->sk = nullptr;
	sock_put(sk);
	return 0;
}
const struct proto_ops rs_ops = {.family = AF_INET, .release = rs_release};

struct reuseport_array_test : bpf_prog_test {
	ktest_proto p{"KRSARR"};
	// Takes the place of a protocol's hash table: a sock linked here counts as hashed, which for
	// TCP means listening.
	struct hlist_head hashed = {};

	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		ksockfs_boot();
	}
	// The defaults describe a socket that the map accepts, a TCP listener in a group. Tests change
	// just what they want refused or varied.
	struct sk_opts {
		u16 protocol = IPPROTO_TCP;
		u16 family = AF_INET;
		short type = SOCK_STREAM;
		bool hashed = true;
		bool reuse = true;
	};
	// A socket descriptor over a sock with the given properties; the sock in *out.
	int sock_fd(const sk_opts &o, struct sock **out = nullptr)
	{
		struct socket *sock = sock_alloc();
		EXPECT_NE(sock, nullptr);
		sock->type = o.type;
		sock->ops = &rs_ops;
		struct sock *sk = ksock_new(&p, 0, sock);
		EXPECT_NE(sk, nullptr);
		sk->sk_protocol = o.protocol;
		sk->skc_family = o.family;
		sk->sk_type = (u16)o.type;
		// Set on each sock made here, so a missing flag can't be the reason for a refusal.
		sock_set_flag(sk, SK_FLAG_RCU_FREE);
		if (o.hashed)
			hlist_add_head(&sk->skc_node, &hashed);
		if (o.reuse)
			EXPECT_EQ(reuseport_alloc(sk, false), 0);
		// The sock is complete before the file is made and installed, because from then on the
		// descriptor can reach it.
		struct file *f = sock_alloc_file(sock, 0, nullptr);
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		// The pointer is lent without a reference of its own: closing the descriptor may free the
		// sock, so read its fields before that.
		if (out)
			*out = sk;
		return fd;
	}
	static int create(u32 value_size, u32 max = 4)
	{
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_REUSEPORT_SOCKARRAY;
		a.key_size = 4;
		a.value_size = value_size;
		a.max_entries = max;
		return (int)bpf(BPF_MAP_CREATE, a);
	}
	// The descriptor is a u64 so that tests can pass numbers no int can hold. value_size must
	// match the map's, because it decides how many bytes are placed at VAL.
	static long update(int map, u32 key, u64 fd, u64 flags = 0, u32 value_size = 8)
	{
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		if (value_size == 8) {
			put_user_bytes(VAL, std::string((const char *)&fd, 8));
		} else {
			u32 fd32 = (u32)fd;
			put_user_bytes(VAL, std::string((const char *)&fd32, 4));
		}
		union bpf_attr a = {};
		a.map_fd = (u32)map;
		a.key = uptr(KEY);
		a.value = uptr(VAL);
		a.flags = flags;
		return bpf(BPF_MAP_UPDATE_ELEM, a);
	}
	static long lookup(int map, u32 key, u64 *cookie = nullptr)
	{
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		// Cleared first, since the same bytes held the descriptor of the last update and could be
		// mistaken for a cookie.
		put_user_bytes(VAL, std::string(8, '\0'));
		union bpf_attr a = {};
		a.map_fd = (u32)map;
		a.key = uptr(KEY);
		a.value = uptr(VAL);
		long r = bpf(BPF_MAP_LOOKUP_ELEM, a);
		if (cookie)
			memcpy(cookie, get_user_bytes(VAL, 8).data(), 8);
		return r;
	}
	static long del(int map, u32 key)
	{
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		union bpf_attr a = {};
		a.map_fd = (u32)map;
		a.key = uptr(KEY);
		return bpf(BPF_MAP_DELETE_ELEM, a);
	}
	// The reference is given back at once, so the map lives on through its descriptor and the
	// pointer must not be used after that is closed.
	static struct bpf_map *map_of(int fd)
	{
		struct bpf_map *m = bpf_map_get((u32)fd);
		bpf_map_put(m);
		return m;
	}
};

TEST_F(reuseport_array_test, value_sizes)
{
	// A value is a descriptor in 4 or 8 bytes; other widths are refused at creation.
	const struct {
		u32 size;
		bool ok;
	} cases[] = {{2, false}, {4, true}, {8, true}, {16, false}};
	for (const auto &c : cases) {
		int fd = create(c.size);
		if (c.ok) {
			EXPECT_GT(fd, 0) << c.size;
			close_fd(fd);
		} else {
			EXPECT_EQ(fd, -EINVAL) << c.size;
		}
	}
	EXPECT_EQ(create(8, 0), -EINVAL) << "the array checks follow";
}

TEST_F(reuseport_array_test, which_sockets_may_be_stored)
{
	int map = create(8);
	ASSERT_GT(map, 0);
	sk_opts tcp_closed;
	tcp_closed.hashed = false;
	sk_opts udp_alone;
	udp_alone.protocol = IPPROTO_UDP;
	udp_alone.type = SOCK_DGRAM;
	udp_alone.reuse = false;
	sk_opts raw;
	raw.protocol = 1;
	raw.type = 3;
	sk_opts unix_family;
	unix_family.family = 1;
	sk_opts seqpacket;
	seqpacket.type = 5;
	sk_opts udp6;
	udp6.protocol = IPPROTO_UDP;
	udp6.type = SOCK_DGRAM;
	udp6.family = AF_INET6;
	// The two errors differ in kind: -EINVAL is for a supported socket in the wrong state,
	// -ENOTSUPP for a protocol, family or type that the map does not take.
	const struct {
		const char *what;
		sk_opts o;
		int want;
	} cases[] = {
		{"TCP not listening", tcp_closed, -EINVAL}, {"UDP without port sharing", udp_alone, -EINVAL},
		{"raw", raw, -ENOTSUPP},		    {"another family", unix_family, -ENOTSUPP},
		{"another type", seqpacket, -ENOTSUPP},	    {"UDP over IPv6 in a group", udp6, 0},
		{"TCP listener", sk_opts{}, 0},
	};
	// Moves on after a success, so the UDP socket lands in slot 0 and the TCP listener in slot 1,
	// while refused sockets are tried against an empty slot.
	u32 key = 0;
	for (const auto &c : cases) {
		struct sock *sk;
		int fd = sock_fd(c.o, &sk);
		EXPECT_EQ(update(map, key, (u64)fd), c.want) << c.what;
		if (!c.want) {
			// The low three bits carry tags and the rest is the address of the slot, which works
			// because slots are 8-byte aligned.
			EXPECT_EQ((unsigned long)sk->sk_user_data & 7, 3u) << "tagged slot address";
			key++;
		} else {
			EXPECT_EQ(sk->sk_user_data, nullptr) << c.what;
		}
		close_fd(fd);
	}
	EXPECT_EQ(lookup(map, 0), -ENOENT) << "closing emptied the slots";
	// Slot 1 too: its address keeps clear of the word's tag bits.
	EXPECT_EQ(lookup(map, 1), -ENOENT);
	close_fd(map);
}

TEST_F(reuseport_array_test, store_lookup_close)
{
	int map = create(8);
	struct sock *a, *b;
	int fa = sock_fd({}, &a), fb = sock_fd({}, &b);
	// The map has four slots, 0 to 3, so 4 is the first index outside it.
	EXPECT_EQ(update(map, 4, (u64)fa), -E2BIG) << "index out of range";
	EXPECT_EQ(update(map, 0, (u64)fa, 3), -EINVAL) << "flags above 2";
	EXPECT_EQ(update(map, 0, (u64)fa, BPF_EXIST), -ENOENT) << "update of an empty slot";
	EXPECT_EQ(update(map, 0, 0x80000000ULL), -EINVAL) << "2^31 as descriptor";
	EXPECT_EQ(update(map, 0, 999), -EBADF);
	ASSERT_EQ(update(map, 0, (u64)fa), 0);
	struct bpf_map *m = map_of(map);
	u32 k = 0;
	// The operation slot returns the sock itself, while the syscall further down hands out its
	// cookie and no kernel address.
	EXPECT_EQ(m->ops->map_lookup_elem(m, &k), a) << "what programs read";
	EXPECT_EQ(*(struct sock **)((unsigned long)a->sk_user_data & ~7UL), a) << "the word holds the slot";
	// A socket has one user-data word and so can point back to one slot. A word already in use is
	// refused.
	EXPECT_EQ(update(map, 1, (u64)fa), -EBUSY) << "the same socket twice";
	EXPECT_EQ(update(map, 0, (u64)fb, BPF_NOEXIST), -EEXIST);
	u64 cookie = 0;
	ASSERT_EQ(lookup(map, 0, &cookie), 0);
	EXPECT_EQ(cookie, sock_gen_cookie(a));
	// Lookup reports an index out of range as -ENOENT, unlike update and delete, which return
	// -E2BIG.
	EXPECT_EQ(lookup(map, 4), -ENOENT);

	// A replacement frees the old socket's word.
	ASSERT_EQ(update(map, 0, (u64)fb, BPF_EXIST), 0);
	EXPECT_EQ(a->sk_user_data, nullptr);
	// Storing the replaced socket again works because its word was cleared; otherwise this would
	// be -EBUSY.
	ASSERT_EQ(update(map, 1, (u64)fa), 0);
	EXPECT_EQ(del(map, 1), 0);
	EXPECT_EQ(a->sk_user_data, nullptr);
	EXPECT_EQ(del(map, 1), -ENOENT);
	EXPECT_EQ(del(map, 9), -E2BIG);

	// Closing a stored socket empties its slot.
	close_fd(fb);
	EXPECT_EQ(lookup(map, 0), -ENOENT);
	ASSERT_EQ(update(map, 2, (u64)fa), 0);
	close_fd(map);
	// The map is freed some time after its descriptor is closed, so the deferred work must run
	// before the word is checked. The socket is still open, which keeps the pointer valid.
	settle();
	EXPECT_EQ(a->sk_user_data, nullptr) << "freeing the map clears the word";
	close_fd(fa);
}

TEST_F(reuseport_array_test, four_byte_values)
{
	int map = create(4);
	struct sock *a;
	int fa = sock_fd({}, &a);
	ASSERT_EQ(update(map, 0, (u64)fa, 0, 4), 0);
	// The 4 bytes are enough to pass a descriptor in, but a cookie is 64 bits wide, so such a map
	// can be filled and not read back.
	EXPECT_EQ(lookup(map, 0), -ENOSPC) << "no room for a cookie";
	close_fd(fa);
	close_fd(map);
}

} // namespace
