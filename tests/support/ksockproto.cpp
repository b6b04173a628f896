// The sock tests' transport protocol and the boot they need.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/ksockproto.h"
#include "mm/memcg_test.h"
#include <net/net_namespace.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/preempt.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>

// Supplies a transport protocol whose callbacks note what happens to its socks in the enclosing
// ktest_proto, with helpers that boot the kernel parts and make socks and buffers. Callbacks find
// their record through the protocol that created the sock, so several protocols can be in use
// without mixing their counts. A ktest_proto must outlive its socks, which keep pointing into it.
static ktest_proto *proto_of(const struct sock *sk) { return container_of(sk->sk_prot_creator, ktest_proto, prot); }

static int ktest_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	// A buffer marked 7 and handled in task context is noted as "7@task". The mark is read before
	// the buffer is freed.
	proto_of(sk)->delivered.push_back(std::to_string(skb->mark) + (in_softirq() ? "@softirq" : "@task"));
	consume_skb(skb);
	return 0;
}

static void ktest_destruct(struct sock *sk) { proto_of(sk)->destructs++; }

static void ktest_enter_pressure(struct sock *sk)
{
	ktest_proto *p = proto_of(sk);
	// Counts every call, even when the flag is already set.
	p->pressure_entered++;
	p->pressure = 1;
}

static void ktest_close(struct sock *sk, long timeout) {}

ktest_proto::ktest_proto(const char *name, ktest_proto_opts opts)
{
	strscpy(prot.name, name, sizeof(prot.name));
	INIT_LIST_HEAD(&prot.node);
	prot.obj_size = opts.obj_size ? opts.obj_size : sizeof(struct sock);
	prot.backlog_rcv = ktest_backlog_rcv;
	prot.close = ktest_close;
	prot.inuse_idx = PROTO_INUSE_NR;
	// Without accounting these pointers stay null, which the sock layer takes to mean that the
	// protocol keeps no memory account.
	if (opts.accounting) {
		prot.memory_allocated = &memory_allocated;
		prot.per_cpu_fw_alloc = &fw_alloc;
		prot.sockets_allocated = &sockets;
		prot.memory_pressure = &pressure;
		prot.enter_memory_pressure = ktest_enter_pressure;
		prot.sysctl_mem = mem;
		prot.sysctl_wmem = wmem;
		prot.sysctl_rmem = rmem;
	}
	// Freed sock memory may be reused for another sock within an RCU read section, so lockless
	// readers must check again what they found.
	if (opts.cache)
		prot.slab_flags = SLAB_TYPESAFE_BY_RCU;
	cache = opts.cache;
}

ktest_proto::~ktest_proto()
{
	if (registered)
		proto_unregister(&prot);
}

int ktest_proto::reg()
{
	int err = proto_register(&prot, cache);
	registered = !err;
	return err;
}

void ksock_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ktest_vfs_boot();
	ktest_namespace_boot();
	ktest_process_boot();
	ktest_seq_boot();
	memcg_test_cgroup_boot(false);
	memcg_test_mount_v2();
	ktest_skb_boot();
	ktest_netdev_boot();
	ASSERT_EQ(sock_inuse_counters_init(), 0);
}

struct sock *ksock_new(ktest_proto *p, int kern, struct socket *sock)
{
	struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &p->prot, kern);
	if (!sk)
		return nullptr;
	sock_init_data(sock, sk);
	sk->sk_backlog_rcv = p->prot.backlog_rcv;
	// Set after sock_init_data, which installs a default destructor that would otherwise replace
	// this one.
	sk->sk_destruct = ktest_destruct;
	return sk;
}

ksock_socket::ksock_socket(short type)
{
	sock.type = type;
	sock.state = SS_UNCONNECTED;
	init_waitqueue_head(&sock.wq.wait);
}

struct sk_buff *ksock_skb(unsigned int len, u32 mark)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (skb)
		skb->mark = mark;
	return skb;
}
