// The POSIX message-queue limits under /proc/sys/fs/mqueue, one copy of
// the table per IPC namespace, each task seeing its own namespace's values.
#include <zelvo/ipc_namespace.h>
#include <zelvo/sysctl.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Keeps a table template whose data pointers aim into init_ipc_ns, and gives a namespace its own
// duplicate with those pointers moved to the same offsets in its own structure. The callbacks in
// set_root pick the set from the current task's namespace, and take ownership and access mode from
// the namespace that holds the header. setup_mq_sysctls must succeed before the entries exist;
// retire_mq_sysctls undoes it and releases the duplicate.
static int msg_max_limit_min = 1;
static int msg_max_limit_max = 65536;
static int msg_maxsize_limit_min = 128;
static int msg_maxsize_limit_max = 16777216;

struct ctl_table mq_sysctl_table[MQ_SYSCTL_TABLE_ENTRIES] = {
	{"queues_max", &init_ipc_ns.mq_queues_max, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"msg_max", &init_ipc_ns.mq_msg_max, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, &msg_max_limit_min,
	 &msg_max_limit_max},
	{"msgsize_max", &init_ipc_ns.mq_msgsize_max, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 &msg_maxsize_limit_min, &msg_maxsize_limit_max},
	{"msg_default", &init_ipc_ns.mq_msg_default, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 &msg_max_limit_min, &msg_max_limit_max},
	{"msgsize_default", &init_ipc_ns.mq_msgsize_default, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 &msg_maxsize_limit_min, &msg_maxsize_limit_max},
	{},
};

static struct ctl_table_set *set_lookup(struct ctl_table_root *root)
{
	struct nsproxy *nsproxy = current->nsproxy;
	// A task can lack an nsproxy, for instance while it exits, so the root's default set stands
	// in.
	return nsproxy ? &nsproxy->ipc_ns->mq_set : &root->default_set;
}

static int set_is_seen(struct ctl_table_set *set)
{
	struct nsproxy *nsproxy = current->nsproxy;
	return nsproxy && &nsproxy->ipc_ns->mq_set == set;
}

static struct ipc_namespace *header_ns(struct ctl_table_header *head)
{
	// Works only for a set embedded in a namespace as mq_set; default_set has no namespace around
	// it.
	return container_of(head->set, struct ipc_namespace, mq_set);
}

static void mq_set_ownership(struct ctl_table_header *head, const struct ctl_table *table, kuid_t *uid, kgid_t *gid)
{
	ipc_ns_owner_ids(header_ns(head), uid, gid);
}

static int mq_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	return ipc_ns_entry_mode(header_ns(head), table->mode);
}

static struct ctl_table_root set_root = {
	.default_set = {},
	.lookup = set_lookup,
	.set_ownership = mq_set_ownership,
	.permissions = mq_permissions,
};

bool setup_mq_sysctls(struct ipc_namespace *ns)
{
	setup_sysctl_set(&ns->mq_set, &set_root, set_is_seen);

	struct ctl_table *tbl = (struct ctl_table *)kmemdup(mq_sysctl_table, sizeof(mq_sysctl_table), GFP_KERNEL);
	ns->mq_sysctls = nullptr;
	if (tbl) {
		const char *lo = (const char *)&init_ipc_ns, *hi = lo + sizeof(init_ipc_ns);
		for (size_t i = 0; i < MQ_SYSCTL_TABLE_ENTRIES; i++) {
			const char *data = (const char *)tbl[i].data;
			// A pointer 40 bytes into init_ipc_ns becomes one 40 bytes into ns. The terminator's
			// null pointer fails the range test and stays null.
			tbl[i].data = data >= lo && data < hi ? (char *)ns + (data - lo) : nullptr;
		}
		ns->mq_sysctls = register_sysctl_table_set(&ns->mq_set, "fs/mqueue", tbl, MQ_SYSCTL_TABLE_ENTRIES - 1);
	}
	if (!ns->mq_sysctls) {
		// Reached with tbl null or unregistered; kfree accepts both.
		kfree(tbl);
		retire_sysctl_set(&ns->mq_set);
		return false;
	}
	return true;
}

void retire_mq_sysctls(struct ipc_namespace *ns)
{
	if (!ns->mq_sysctls)
		return;
	// Read before unregistering, which gives up the header. The table itself is freed last because
	// the entries refer to it until then.
	struct ctl_table *tbl = ns->mq_sysctls->ctl_table_arg;
	unregister_sysctl_table(ns->mq_sysctls);
	ns->mq_sysctls = nullptr;
	retire_sysctl_set(&ns->mq_set);
	kfree(tbl);
}
