/*
 * A transport protocol for the sock tests: with or without memory
 * accounting (a pool with limits, a per-CPU reserve, a pressure flag and a
 * count of live socks), with or without a sock cache. Its backlog handler
 * records the marks of the buffers it is given, in order, and frees them;
 * its destructor counts. Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include <net/sock.h>
#include <zelvo/net.h>

struct ktest_proto_opts {
	bool accounting = false;
	bool cache = false;
	/* The protocol's sock size (0: a bare sock). */
	unsigned int obj_size = 0;
};

struct ktest_proto {
	struct proto prot = {};
	atomic_long_t memory_allocated = {};
	int fw_alloc = 0;
	int sockets = 0;
	unsigned long pressure = 0;
	long mem[3] = {100, 200, 300};
	int wmem[3] = {4096, 16384, 4194304};
	int rmem[3] = {4096, 131072, 6291456};
	int pressure_entered = 0;
	int destructs = 0;
	/* What the backlog handler was given: the buffers' marks, and by whom ("softirq" or "task"). */
	std::vector<std::string> delivered;
	bool registered = false;
	bool cache = false;

	explicit ktest_proto(const char *name, ktest_proto_opts opts = {});
	~ktest_proto();
	/* proto_register: 0 or the error. */
	int reg();
};

/* Once per program: memory, processes, cgroups, init_net, the buffer caches and the in-use counters. */
void ksock_boot();

/* A user (kern 0) or kernel sock of the protocol in init_net, given its defaults; null on failure. */
struct sock *ksock_new(ktest_proto *p, int kern = 0, struct socket *sock = nullptr);

/* A socket record with its wait record ready, for socks that sleep or signal; its inode (owner 0) follows it as on sockfs. */
struct ksock_socket {
	struct socket_and_inode obj = {};
	struct socket &sock = obj.socket;
	ksock_socket(short type = 1);
};

/* A buffer of the given truesize-bearing data length, marked for the backlog record. */
struct sk_buff *ksock_skb(unsigned int len, u32 mark);
