// Per-namespace MPTCP settings behind /proc/sys/net/mptcp, and the
// accessors the rest of MPTCP reads them through.
#include "protocol.h"

#include <zelvo/sysctl.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/rcupdate.h>
#include <net/net_sysctl.h>

namespace {

// Each namespace has one settings block, found through the id that registering the operations
// table fills in. Init writes the defaults, points the sysctl entries at the block's fields and
// registers the table; exit undoes this. Proc writes then change the fields, and the accessors
// read them at each call, so a new value is seen without any notification. The scheduler name has
// a handler of its own, because it must match a registered scheduler.
unsigned int mptcp_pernet_id;

struct mptcp_net_settings *mptcp_settings(const struct net_namespace *net)
{
	return (struct mptcp_net_settings *)net_generic_ptr(net, mptcp_pernet_id);
}

int mptcp_sysctl_scheduler(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The entry's data names the namespace, whoever writes.
	char *field = (char *)ctl->data;
	char val[MPTCP_SCHED_NAME_MAX];
	struct ctl_table tbl = {};
	int ret;

	// The string is parsed into a local buffer, so a rejected name never reaches the setting. A
	// read prints from the same buffer.
	strscpy(val, field, MPTCP_SCHED_NAME_MAX);
	tbl.data = val;
	tbl.maxlen = MPTCP_SCHED_NAME_MAX;
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		rcu_read_lock();
		// The result is only tested for null, never followed. Writing an unregistered name returns
		// -ENOENT and the old one stays.
		if (mptcp_sched_lookup(val))
			strscpy(field, val, MPTCP_SCHED_NAME_MAX);
		else
			ret = -ENOENT;
		rcu_read_unlock();
	}
	return ret;
}

// The boot namespace registers this table itself; the others a copy.
struct ctl_table mptcp_sysctl_table[] = {
	{.procname = "enabled", .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax,
	 .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "add_addr_timeout", .maxlen = sizeof(unsigned int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "checksum_enabled", .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax,
	 .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "allow_join_initial_addr_port", .maxlen = sizeof(u8), .mode = 0644,
	 .proc_handler = proc_dou8vec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "stale_loss_cnt", .maxlen = sizeof(unsigned int), .mode = 0644,
	 .proc_handler = proc_douintvec_minmax},
	{.procname = "pm_type", .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax,
	 .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{.procname = "scheduler", .maxlen = MPTCP_SCHED_NAME_MAX, .mode = 0644,
	 .proc_handler = mptcp_sysctl_scheduler},
};

} // namespace

int mptcp_net_settings_init(struct net_namespace *net)
{
	struct mptcp_net_settings *pernet = mptcp_settings(net);
	struct ctl_table *table = mptcp_sysctl_table;

	// The field holds jiffies while its proc handler works in seconds, so this default reads as
	// 120.
	pernet->add_addr_timeout = 120 * HZ;
	pernet->stale_loss_cnt = 4;
	pernet->enabled = 1;
	pernet->checksum_enabled = 0;
	pernet->allow_join_initial_addr_port = 1;
	pernet->pm_type = MPTCP_PM_TYPE_KERNEL;
	strscpy(pernet->scheduler, "default", sizeof(pernet->scheduler));

	if (net != &init_net) {
		// A table's data pointers serve one namespace, so the others need a copy. Only such a copy
		// may be freed later; the shared table is static.
		table = (struct ctl_table *)kmemdup(mptcp_sysctl_table, sizeof(mptcp_sysctl_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	// These indexes follow the order of the entries above, so adding or moving one there means
	// changing them here. In a copy, an entry missed here would keep the pointer duplicated from
	// the shared table.
	table[0].data = &pernet->enabled;
	table[1].data = &pernet->add_addr_timeout;
	table[2].data = &pernet->checksum_enabled;
	table[3].data = &pernet->allow_join_initial_addr_port;
	table[4].data = &pernet->stale_loss_cnt;
	table[5].data = &pernet->pm_type;
	table[6].data = &pernet->scheduler;

	pernet->ctl_table_hdr = register_net_sysctl_sz(net, "net/mptcp", table, ARRAY_SIZE(mptcp_sysctl_table));
	if (!pernet->ctl_table_hdr) {
		if (net != &init_net)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void mptcp_net_settings_exit(struct net_namespace *net)
{
	struct mptcp_net_settings *pernet = mptcp_settings(net);
	// The table's address is read before unregistering, as the header that holds it may be gone
	// afterwards.
	struct ctl_table *table = pernet->ctl_table_hdr->ctl_table_arg;

	unregister_net_sysctl_table(pernet->ctl_table_hdr);
	if (table != mptcp_sysctl_table)
		kfree(table);
	// The counters go with the namespace they counted for.
	kfree(net->ipv4.mib.mptcp_statistics);
	net->ipv4.mib.mptcp_statistics = nullptr;
}

struct pernet_operations mptcp_net_settings_ops = {
	.init = mptcp_net_settings_init,
	.exit = mptcp_net_settings_exit,
	.id = &mptcp_pernet_id,
	.size = sizeof(struct mptcp_net_settings),
};

int mptcp_net_enabled(const struct net_namespace *net) { return READ_ONCE(mptcp_settings(net)->enabled); }
unsigned int mptcp_net_add_addr_timeout(const struct net_namespace *net)
{
	return READ_ONCE(mptcp_settings(net)->add_addr_timeout);
}
int mptcp_net_checksum_enabled(const struct net_namespace *net)
{
	return READ_ONCE(mptcp_settings(net)->checksum_enabled);
}
int mptcp_net_allow_join_id0(const struct net_namespace *net)
{
	return READ_ONCE(mptcp_settings(net)->allow_join_initial_addr_port);
}
unsigned int mptcp_net_stale_loss_cnt(const struct net_namespace *net)
{
	return READ_ONCE(mptcp_settings(net)->stale_loss_cnt);
}
int mptcp_net_pm_type(const struct net_namespace *net) { return READ_ONCE(mptcp_settings(net)->pm_type); }
// This hands out the setting's own buffer, not a copy, so the text can change with a later write.
const char *mptcp_net_scheduler(const struct net_namespace *net) { return mptcp_settings(net)->scheduler; }
