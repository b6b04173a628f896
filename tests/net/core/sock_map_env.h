/*
 * What the socket-map tests share: AF_UNIX and TCP brought up, the late
 * start-up of the socket-map tables and iterator target run once, sockets
 * made through the system calls (so they have descriptors for map
 * updates), and maps and programs through bpf(). Include after the
 * system headers, in one file of a test program (it brings the program
 * checker's stand-in).
 */
#pragma once

#include "net/unix/unix_env.h"
#include "support/kbpf_prog.h"
#include "support/ktcp.h"
#include <net/sock_map.h>
#include <zelvo/skmsg.h>
#include <zelvo/syscalls.h>
#include <uapi/in.h>

int bpf_iter_targets_init(void);

struct sockmap_test : unix_test {
	static constexpr unsigned long SKFDS = 0xf1000;
	const struct bpf_prog_ops *saved_types[BPF_PROG_TYPE_COUNT];
	int saved_jit;

	static void SetUpTestSuite()
	{
		unix_test::SetUpTestSuite();
		ktcp_boot();
		ktest_seq_boot();
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(bpf_iter_targets_init(), 0);
			ASSERT_EQ(bpf_sockmap_iter_init(), 0);
			ASSERT_EQ(tcp_bpf_v4_build_proto(), 0);
			ASSERT_EQ(udp_bpf_v4_build_proto(), 0);
		}
	}
	void SetUp() override
	{
		unix_test::SetUp();
		memcpy(saved_types, bpf_prog_types, sizeof(saved_types));
		// Programs load through the checker's stand-in and run interpreted.
		for (u32 t : {14u, 16u, 26u})
			bpf_prog_types[t] = &kprog::fixture_ops;
		saved_jit = bpf_jit_enable;
		bpf_jit_enable = 0;
		kprog_checker = {};
		// Descriptor 0 means "none" in several attributes: keep it taken.
		make_pipe();
	}
	void TearDown() override
	{
		unix_test::TearDown();
		memcpy(bpf_prog_types, saved_types, sizeof(saved_types));
		bpf_jit_enable = saved_jit;
	}

	static long bpf(long cmd, const union bpf_attr &a) { return kprog::bpf_prog_test::bpf(cmd, a); }
	static u64 uptr(unsigned long off) { return kprog::bpf_prog_test::uptr(off); }

	static int map_create(u32 type, u32 max = 4, u32 key_size = 4, u32 value_size = 8, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = key_size;
		a.value_size = value_size;
		a.max_entries = max;
		a.map_flags = flags;
		return (int)bpf(BPF_MAP_CREATE, a);
	}
	static std::string key_bytes(u32 key) { return std::string((const char *)&key, 4); }
	static long update(int map, const std::string &key, u64 fd, u64 flags = 0, u32 value_size = 8)
	{
		kfiles_put(kprog::KEY, key);
		kfiles_put(kprog::VAL, std::string((const char *)&fd, value_size));
		union bpf_attr a = {};
		a.map_fd = (u32)map;
		a.key = uptr(kprog::KEY);
		a.value = uptr(kprog::VAL);
		a.flags = flags;
		return bpf(BPF_MAP_UPDATE_ELEM, a);
	}
	static long update(int map, u32 key, u64 fd, u64 flags = 0, u32 value_size = 8)
	{
		return update(map, key_bytes(key), fd, flags, value_size);
	}
	static long lookup(int map, const std::string &key, u64 *cookie = nullptr)
	{
		kfiles_put(kprog::KEY, key);
		kfiles_put(kprog::VAL, std::string(8, '\0'));
		union bpf_attr a = {};
		a.map_fd = (u32)map;
		a.key = uptr(kprog::KEY);
		a.value = uptr(kprog::VAL);
		long r = bpf(BPF_MAP_LOOKUP_ELEM, a);
		if (cookie)
			memcpy(cookie, get_user_bytes(kprog::VAL, 8).data(), 8);
		return r;
	}
	static long lookup(int map, u32 key, u64 *cookie = nullptr) { return lookup(map, key_bytes(key), cookie); }
	static long del(int map, const std::string &key)
	{
		kfiles_put(kprog::KEY, key);
		union bpf_attr a = {};
		a.map_fd = (u32)map;
		a.key = uptr(kprog::KEY);
		return bpf(BPF_MAP_DELETE_ELEM, a);
	}
	static long del(int map, u32 key) { return del(map, key_bytes(key)); }
	// The next key after key (none when key is empty), its bytes in *next.
	static long next_key(int map, const std::string &key, size_t key_size, std::string *next)
	{
		kfiles_put(kprog::VAL, std::string(key_size, '\0'));
		union bpf_attr a = {};
		a.map_fd = (u32)map;
		if (!key.empty()) {
			kfiles_put(kprog::KEY, key);
			a.key = uptr(kprog::KEY);
		}
		a.next_key = uptr(kprog::VAL);
		long r = bpf(BPF_MAP_GET_NEXT_KEY, a);
		*next = get_user_bytes(kprog::VAL, key_size);
		return r;
	}
	static void kfiles_put(unsigned long off, const std::string &s) { put_user_bytes(off, s); }

	// A program of the type that returns ret: its descriptor.
	static long prog(u32 type, s32 ret = 1)
	{
		kbpf::prog p = {kbpf::mov64_imm(0, ret), kbpf::exit_insn()};
		return kprog::bpf_prog_test::load(p, type);
	}
	static long attach(long prog_fd, int map, u32 attach_type, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.target_fd = (u32)map;
		a.attach_bpf_fd = (u32)prog_fd;
		a.attach_type = attach_type;
		a.attach_flags = flags;
		return bpf(BPF_PROG_ATTACH, a);
	}
	static long detach(long prog_fd, int map, u32 attach_type)
	{
		union bpf_attr a = {};
		a.target_fd = (u32)map;
		a.attach_bpf_fd = (u32)prog_fd;
		a.attach_type = attach_type;
		return bpf(BPF_PROG_DETACH, a);
	}

	// A socket through socket(2): its descriptor; the sock in *out.
	static int sock_fd(int family, int type, struct sock **out = nullptr)
	{
		int fd = (int)ksyscall(sys_socket, (unsigned long)family, (unsigned long)type, 0);
		EXPECT_GE(fd, 0);
		if (out)
			*out = sk_of(fd);
		return fd;
	}
	// A connected AF_UNIX pair of the type: the two descriptors.
	static std::pair<int, int> unix_pair(int type = SOCK_STREAM)
	{
		EXPECT_EQ(ksyscall(sys_socketpair, AF_UNIX, (unsigned long)type, 0, HOST_USER_START + SKFDS), 0);
		int fd[2];
		memcpy(fd, get_user_bytes(SKFDS, 8).data(), 8);
		return {fd[0], fd[1]};
	}
	// A TCP socket in the state given (no peer behind it: the tests set the state).
	static int tcp_fd(int state, struct sock **out = nullptr, int family = AF_INET)
	{
		struct sock *sk;
		int fd = sock_fd(family, SOCK_STREAM, &sk);
		sk->skc_state = (u8)state;
		if (out)
			*out = sk;
		return fd;
	}
	// Closes a TCP socket of tcp_fd: back to CLOSE first, so that close sends nothing.
	static void tcp_close_fd(int fd)
	{
		sk_of(fd)->skc_state = SK_ST_CLOSE;
		ksyscall(sys_close, (unsigned long)fd);
	}
	static struct sock *sk_of(int fd)
	{
		int err;
		struct socket *s = sockfd_lookup(fd, &err);
		if (!s)
			return nullptr;
		sockfd_put(s);
		return s->sk;
	}
	static struct sk_psock *psock_of(int fd) { return sk_psock_lookup(sk_of(fd)); }
};
