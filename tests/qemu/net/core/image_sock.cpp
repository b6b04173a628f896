// Test image: transport protocols registered on the running system. It
// registers "TESTPROTO" (a sock cache, no memory accounting) and
// "TESTMEM" (accounting, its pool under pressure), makes a user sock of
// the first counted in use, and a usr/ program reads /proc/net/protocols:
// the header and both protocols' lines. A packet
// parked while the sock is owned is then taken by the owner's release,
// and the sock goes when its last reference does.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/bottom_half.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <uapi/socket_numbers.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(net_protocols);

static int testproto_received, testproto_destroyed;

static void testproto_close(struct sock *sk, long timeout) { (void)timeout; }
static int testproto_init(struct sock *sk) { return 0; }
static void testproto_destroy(struct sock *sk) {}
static int testproto_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	testproto_received++;
	consume_skb(skb);
	return 0;
}
static int testproto_hash(struct sock *sk) { return 0; }
static void testproto_unhash(struct sock *sk) {}
static int testproto_get_port(struct sock *sk, unsigned short snum) { return 0; }
static void testproto_sk_destruct(struct sock *sk) { testproto_destroyed++; }

static struct proto testproto = {
	.close = testproto_close,
	.init = testproto_init,
	.destroy = testproto_destroy,
	.backlog_rcv = testproto_backlog_rcv,
	.hash = testproto_hash,
	.unhash = testproto_unhash,
	.get_port = testproto_get_port,
	.max_header = 32,
	.obj_size = sizeof(struct sock),
	.owner = nullptr,
	.name = "TESTPROTO",
};

// A protocol that accounts memory, its pool under pressure.
static atomic_long_t testmem_allocated = ATOMIC_INIT(5);
static int testmem_fw_alloc;
static unsigned long testmem_pressure = 1;
static long testmem_limits[3] = {100, 200, 300};
static struct proto testmem = {
	.memory_allocated = &testmem_allocated,
	.per_cpu_fw_alloc = &testmem_fw_alloc,
	.memory_pressure = &testmem_pressure,
	.sysctl_mem = testmem_limits,
	.obj_size = sizeof(struct sock) + 16,
	.owner = nullptr,
	.name = "TESTMEM",
};

static int sock_run(void)
{
	static const char *const argv[] = {"/bin/net_protocols", "TESTPROTO", "TESTMEM", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"net_protocols", IMAGE_USER_PROG_BYTES(net_protocols), argv,
						    envp};
	pid_t pid;
	int status = -1;

	int err = proto_register(&testproto, 1);
	pr_info("test sock: register %d, slot %u\n", err, testproto.inuse_idx);
	if (err)
		return 0;
	err = proto_register(&testmem, 0);
	pr_info("test sock: register %d, slot %u\n", err, testmem.inuse_idx);
	if (err)
		return 0;
	struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &testproto, 0);
	if (!sk) {
		pr_info("test sock: FAILED to allocate\n");
		return 0;
	}
	sock_init_data(nullptr, sk);
	sk->sk_backlog_rcv = testproto.backlog_rcv;
	sk->sk_destruct = testproto_sk_destruct;
	sock_prot_inuse_add(&init_net, &testproto, 1);
	err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test sock: program %d, status %d\n", err, status);

	lock_sock(sk);
	local_bh_disable();
	struct sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
	__sk_receive_skb(sk, skb, 0, 1, false);
	local_bh_enable();
	int parked = testproto_received;
	release_sock(sk);
	pr_info("test sock: parked while owned %d, taken at release %d\n", parked == 0, testproto_received);
	sock_prot_inuse_add(&init_net, &testproto, -1);
	sock_put(sk);
	bool ok = !err && status == 0 && parked == 0 && testproto_received == 1 && testproto_destroyed == 1;
	proto_unregister(&testproto);
	proto_unregister(&testmem);
	pr_info("test sock: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int sock_tests(void)
{
	image_run_in_thread("sock-test", sock_run);
	return 0;
}
late_initcall(sock_tests);
