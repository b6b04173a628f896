// Test image: netlink sockets from user mode. The image serves protocol 25
// with a kernel socket whose requests of type 16 succeed, of type 17 fail
// with -22, of type 18 start a dump of three messages and of type 19 a dump
// of as many messages as the request's payload says; /bin/netlink_probe
// talks to it and over protocol 2, then the image times a unicast round
// trip and a 1000-message dump (bench/bench_netlink_image.cpp).
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/netlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(netlink_probe);

#define NL_SPARE 25

void netlink_image_bench(int protocol);

static struct sock *spare_sk;
static int dumps_done;

// words[0]: messages written so far; the dump's data: how many it has.
static int spare_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	while (cb->words[0] < (long)cb->data) {
		struct nlmsghdr *nlh = nlmsg_put_answer(skb, cb, 32, 8, NLM_F_MULTI_MSG);
		if (!nlh)
			return 1;
		memset(nlmsg_data(nlh), 0, 8);
		cb->words[0]++;
	}
	return 0;
}

static int spare_dump_done(struct netlink_callback *cb)
{
	dumps_done++;
	return 0;
}

static int spare_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	switch (nlh->nlmsg_type) {
	case 16:
		return 0;
	case 17:
		nl_set_err_msg(extack, "refused on purpose");
		return -EINVAL;
	case 18:
	case 19: {
		struct netlink_dump_ctl c = {};
		c.dump = spare_dump;
		c.done = spare_dump_done;
		long count = 3;
		if (nlh->nlmsg_type == 19) {
			if (nlmsg_len(nlh) < 4)
				return -EINVAL;
			count = *(u32 *)nlmsg_data(nlh);
		}
		c.data = (void *)count;
		return __netlink_dump_start(spare_sk, skb, nlh, &c);
	}
	default:
		return -EOPNOTSUPP;
	}
}

static void spare_input(struct sk_buff *skb) { netlink_rcv_skb(skb, spare_request); }

static int netlink_run(void)
{
	static const char *const argv[] = {"/bin/netlink_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"netlink_probe", IMAGE_USER_PROG_BYTES(netlink_probe), argv,
						    envp};
	struct netlink_kernel_cfg cfg = {};
	pid_t pid;
	int status = -1;

	cfg.input = spare_input;
	spare_sk = netlink_kernel_create(&init_net, NL_SPARE, &cfg);
	pr_info("test netlink: kernel socket of protocol %d %s\n", NL_SPARE, spare_sk ? "made" : "FAILED");
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test netlink: program %d, status %d, dumps done %d\n", err, status, dumps_done);
	netlink_image_bench(NL_SPARE);
	bool ok = spare_sk && !err && status == 0 && dumps_done == 2;
	pr_info("test netlink: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int netlink_tests(void)
{
	image_run_in_thread("netlink-test", netlink_run);
	return 0;
}
late_initcall(netlink_tests);
