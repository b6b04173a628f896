// Text written into the writable files of a network device's sysfs
// directory and of its transmit queues' byte-queue-limit directories.
//
// Input: a selector byte (which file) and the rest as the written text.
// Invariants: a write returns the whole length, 0, or a negative error and
// never more; the device stays registered with its MTU inside its limits;
// a limit never exceeds the largest the queue accounting takes; every
// file still reads without a crash; nothing leaks.
#include "fuzz.h"

#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/device.h>
#include <zelvo/kernfs.h>
#include <zelvo/sched.h>
#include <zelvo/kstrtox.h>

void ktest_vfs_boot();

namespace {

struct net_device *fuzz_dev;
unsigned int default_qlen;
struct target {
	struct kobject *kobj;
	struct attribute *attr;
};
std::vector<target> targets;

void setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->mtu_min = 68;
	dev->mtu_max = 9000;
}

void add_queue_files(struct netdev_queue *q)
{
	struct kernfs_node *dir = kernfs_find_and_get_ns(q->kobj.sd, "byte_queue_limits", nullptr);
	if (!dir)
		abort();
	for (const char *name : {"limit", "limit_max", "limit_min", "hold_time", "inflight"}) {
		struct kernfs_node *kn = kernfs_find_and_get_ns(dir, name, nullptr);
		if (!kn)
			abort();
		targets.push_back({&q->kobj, (struct attribute *)kn->priv});
		kernfs_put(kn);
	}
	kernfs_put(dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_netdev_boot();
	fuzz_dev = alloc_netdev_mqs(0, "fz0", NAME_USER, setup, 2, 1);
	if (!fuzz_dev || register_netdev(fuzz_dev))
		abort();
	default_qlen = fuzz_dev->tx_queue_len;
	for (struct attribute **a = fuzz_dev->dev.dev_class->dev_groups[0]->attrs; *a; a++)
		if ((*a)->mode & 0200)
			targets.push_back({&fuzz_dev->dev.kobj, *a});
	for (unsigned int i = 0; i < fuzz_dev->real_num_tx_queues; i++)
		add_queue_files(&fuzz_dev->tx_queues[i]);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 200)
		return 0;
	const target &t = targets[data[0] % targets.size()];
	// Stores get a NUL-terminated copy of at most a page.
	std::string text((const char *)data + 1, size - 1);
	// A device brought up with a queue length of millions takes rings of
	// that many slots, more than the 64 MiB machine has; with no task to
	// stop, the fixture panics. Lengths up to 65536 keep the paths.
	unsigned long qlen;
	if (!strcmp(t.attr->name, "tx_queue_len") && !kstrtoul(text.c_str(), 0, &qlen) && qlen > 65536)
		return 0;

	ssize_t ret = t.kobj->ktype->sysfs_ops->store(t.kobj, t.attr, text.c_str(), text.size());
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	fuzz_check(ret <= (ssize_t)text.size(), "%s returned %zd for %zu bytes", t.attr->name, ret, text.size());
	fuzz_check(ret >= -4095, "%s: %zd", t.attr->name, ret);
	fuzz_check(fuzz_dev->reg_state == REG_REGISTERED);
	fuzz_check(fuzz_dev->mtu >= 68 && fuzz_dev->mtu <= 9000, "mtu %u", fuzz_dev->mtu);
	for (unsigned int i = 0; i < fuzz_dev->real_num_tx_queues; i++) {
		const struct dql *dql = &fuzz_dev->tx_queues[i].dql;
		fuzz_check(dql->limit <= 0x70000000u && dql->max_limit <= 0x70000000u && dql->min_limit <= 0x70000000u);
	}
	// Show routines write into a whole page, as sysfs hands them one.
	alignas(4096) static char page[4096];
	for (const target &r : targets)
		if (r.attr->mode & 0444)
			(void)r.kobj->ktype->sysfs_ops->show(r.kobj, r.attr, page);

	// Put back what would make later inputs meaningless: a device left down stays down, but the flags,
	// MTU and queue length return, and the queue limits their defaults.
	rtnl_lock();
	dev_change_flags(fuzz_dev, IFFLAG_BROADCAST | IFFLAG_MULTICAST, nullptr);
	dev_set_mtu(fuzz_dev, 1500);
	dev_change_tx_queue_len(fuzz_dev, default_qlen);
	rtnl_unlock();
	// What an up, down or queue change replaced goes once readers are done.
	rcu_test_end_grace_period();
	return 0;
}
