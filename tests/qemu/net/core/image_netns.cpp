// Test image: a network namespace made and torn down from user mode. A
// usr/ program unshares its network namespace, sees the new namespace's
// link, /proc/net and /proc/sys/net, forks a child in it and exits; the
// last task's exit queues the teardown. Operations registered here report
// each stage, and the verdict waits for the teardown's one pass.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/completion.h>
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <net/net_namespace.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(netns_unshare);

static DECLARE_COMPLETION(netns_torn_down);
static int netns_made, netns_passes, netns_dead;

static int netns_test_init(struct net_namespace *net)
{
	if (net != &init_net) {
		netns_made++;
		pr_info("test netns: set up net:[%u]\n", net->ns.inum);
	}
	return 0;
}

static void netns_test_pre_exit(struct net_namespace *net) { netns_dead++; }

static void netns_test_exit_batch(struct list_head *net_exit_list)
{
	struct net_namespace *net;
	int n = 0;

	list_for_each_entry(net, net_exit_list, exit_link) {
		pr_info("test netns: teardown of net:[%u]\n", net->ns.inum);
		n++;
	}
	netns_passes++;
	pr_info("test netns: teardown pass %d over %d namespace(s)\n", netns_passes, n);
	complete(&netns_torn_down);
}

static struct pernet_operations netns_test_ops = {
	.ops_link = LIST_HEAD_INIT(netns_test_ops.ops_link),
	.init = netns_test_init,
	.pre_exit = netns_test_pre_exit,
	.exit_batch = netns_test_exit_batch,
};

static int netns_run(void)
{
	static const char *const argv[] = {"/bin/netns_unshare", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"netns_unshare", IMAGE_USER_PROG_BYTES(netns_unshare), argv,
						    envp};
	pid_t pid;
	int status = -1;

	if (register_pernet_subsys(&netns_test_ops)) {
		pr_info("test netns: FAILED to register\n");
		return 0;
	}
	pr_info("test netns: boot namespace net:[%u]\n", init_net.ns.inum);
	int err = image_user_prog_run(&prog, &pid, &status);
	// The teardown runs on the "netns" workqueue once the last task left.
	bool done = wait_for_completion_timeout(&netns_torn_down, 10 * HZ);
	pr_info("test netns: status %d\n", status);
	// Anything else queued would show as a second pass by now.
	msleep(200);
	bool ok = !err && status == 0 && done && netns_made == 1 && netns_dead == 1 && netns_passes == 1;
	pr_info("test netns: made %d, torn down %d, passes %d\n", netns_made, netns_dead, netns_passes);
	pr_info("test netns: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int netns_tests(void)
{
	image_run_in_thread("netns-test", netns_run);
	return 0;
}
late_initcall(netns_tests);
