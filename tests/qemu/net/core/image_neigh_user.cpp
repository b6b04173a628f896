// Test image: neighbour messages and sysctls from user mode. The table of
// 4-byte keys (slot 0, family 2) is registered with its "default" sysctl
// directory; a usr/ program creates zt0 (the test-only link kind), adds,
// gets, dumps and deletes an entry on it, tunes the table's default queue
// length and adds a forwarding-database entry to zt0.
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <net/neighbour.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(neigh_probe);

static u32 user_hash(const void *key, const struct net_device *dev, u32 *rnd)
{
	u32 k;
	memcpy(&k, key, 4);
	return neigh_ipv4_hash(k, dev, rnd[0]);
}

static bool user_key_eq(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }

static const struct neigh_ops user_ops = {
	.family = 2,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

static int user_constructor(struct neighbour *n)
{
	n->ops = &user_ops;
	n->output = n->ops->output;
	return 0;
}

static struct neigh_table user_tbl = {
	.family = 2,
	.entry_size = 0,
	.key_len = 4,
	.protocol = cpu_to_be16(0x0800),
	.hash = user_hash,
	.key_eq = user_key_eq,
	.constructor = user_constructor,
	.name = "test_cache",
	.parms = {.values = {3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 5 * HZ, 60 * HZ, 180224, 64, 1 * HZ, 8 * HZ / 10,
			     1 * HZ}},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

static int neigh_user_run(void)
{
	static const char *const argv[] = {"/bin/neigh_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"neigh_probe", IMAGE_USER_PROG_BYTES(neigh_probe), argv, envp};
	pid_t pid;
	int status = -1;

	user_tbl.parms.table = &user_tbl;
	neigh_table_init(NEIGH_ARP_TABLE, &user_tbl);
	int sysctl = neigh_sysctl_register(nullptr, &user_tbl.parms, nullptr);
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test neigh: sysctl %d, program %d, status %d\n", sysctl, err, status);
	return 0;
}

static int neigh_user_tests(void)
{
	image_run_in_thread("neigh-test", neigh_user_run);
	return 0;
}
// Runs once every late call has run: the test-only link kind registers in one.
late_initcall_sync(neigh_user_tests);
