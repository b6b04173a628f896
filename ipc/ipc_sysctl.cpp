// The IPC limits under /proc/sys/kernel, one copy of the table per IPC
// namespace, each task seeing its own namespace's values; and the
// "ipcmni_extend" switch that widens identifiers.
#include <zelvo/ipc_namespace.h>
#include <zelvo/ipc.h>
#include <zelvo/sysctl.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>

int ipc_mni_extend_setup(char *str)
{
	ipc_mni = 16777216;
	ipc_mni_shift = 24;
	ipc_min_cycle = 4096;
	pr_info("IPCMNI extended to %d.\n", ipc_mni);
	return 0;
}
boot_switch(ipcmni_extend, ipc_mni_extend_setup);

static struct ipc_namespace *table_ns(const struct ctl_table *table, size_t offset)
{
	return (struct ipc_namespace *)((char *)table->data - offset);
}

static int proc_ipc_dointvec_minmax_orphans(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					    loff_t *ppos)
{
	struct ipc_namespace *ns = table_ns(table, offsetof(struct ipc_namespace, shm_rmid_forced));
	int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (ns->shm_rmid_forced)
		shm_destroy_orphaned(ns);
	return err;
}

bool ipc_auto_msgmni_told;

static int proc_ipc_auto_msgmni(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	struct ctl_table copy = *table;
	int dummy = 0;

	copy.data = &dummy;
	if (write && !ipc_auto_msgmni_told) {
		ipc_auto_msgmni_told = true;
		pr_info("writing to auto_msgmni has no effect");
	}
	return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

static int proc_ipc_sem_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	int *sem = (int *)table->data;
	int semmni = sem[3];
	int err = proc_dointvec(table, write, buffer, lenp, ppos);

	if (err == 0 && write && (sem[3] < 0 || sem[3] > ipc_mni))
		err = -ERANGE;
	if (err < 0)
		sem[3] = semmni;
	return err;
}

struct ctl_table ipc_kern_table[IPC_KERN_TABLE_ENTRIES] = {
	{"shmmax", &init_ipc_ns.shm_ctlmax, sizeof(init_ipc_ns.shm_ctlmax), 0644, 0, proc_doulongvec_minmax, nullptr,
	 nullptr, nullptr},
	{"shmall", &init_ipc_ns.shm_ctlall, sizeof(init_ipc_ns.shm_ctlall), 0644, 0, proc_doulongvec_minmax, nullptr,
	 nullptr, nullptr},
	{"shmmni", &init_ipc_ns.shm_ctlmni, sizeof(init_ipc_ns.shm_ctlmni), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, &ipc_mni},
	{"shm_rmid_forced", &init_ipc_ns.shm_rmid_forced, sizeof(init_ipc_ns.shm_rmid_forced), 0644, 0,
	 proc_ipc_dointvec_minmax_orphans, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"msgmax", &init_ipc_ns.msg_ctlmax, sizeof(init_ipc_ns.msg_ctlmax), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_INT_MAX},
	{"msgmni", &init_ipc_ns.msg_ctlmni, sizeof(init_ipc_ns.msg_ctlmni), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, &ipc_mni},
	{"auto_msgmni", nullptr, sizeof(int), 0644, 0, proc_ipc_auto_msgmni, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"msgmnb", &init_ipc_ns.msg_ctlmnb, sizeof(init_ipc_ns.msg_ctlmnb), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_INT_MAX},
	{"sem", &init_ipc_ns.sem_ctls, 4 * sizeof(int), 0644, 0, proc_ipc_sem_dointvec, nullptr, nullptr, nullptr},
	{},
};

static struct ctl_table_set *set_lookup(struct ctl_table_root *root)
{
	struct nsproxy *nsproxy = current->nsproxy;
	return nsproxy ? &nsproxy->ipc_ns->ipc_set : &root->default_set;
}

static int set_is_seen(struct ctl_table_set *set)
{
	struct nsproxy *nsproxy = current->nsproxy;
	return nsproxy && &nsproxy->ipc_ns->ipc_set == set;
}

static struct ipc_namespace *header_ns(struct ctl_table_header *head)
{
	return container_of(head->set, struct ipc_namespace, ipc_set);
}

void ipc_ns_owner_ids(struct ipc_namespace *ns, kuid_t *uid, kgid_t *gid)
{
	kuid_t ns_root_uid = make_kuid(ns->user_ns, 0);
	kgid_t ns_root_gid = make_kgid(ns->user_ns, 0);
	*uid = uid_valid(ns_root_uid) ? ns_root_uid : GLOBAL_ROOT_UID;
	*gid = gid_valid(ns_root_gid) ? ns_root_gid : GLOBAL_ROOT_GID;
}

static void ipc_set_ownership(struct ctl_table_header *head, const struct ctl_table *table, kuid_t *uid, kgid_t *gid)
{
	ipc_ns_owner_ids(header_ns(head), uid, gid);
}

// The bits of the caller's class are granted to every class, so the
// namespace's root may write its own limits.
int ipc_ns_entry_mode(struct ipc_namespace *ns, int mode)
{
	kuid_t uid;
	kgid_t gid;

	ipc_ns_owner_ids(ns, &uid, &gid);
	if (uid_eq(current_euid(), uid))
		mode >>= 6;
	else if (in_egroup_p(gid))
		mode >>= 3;
	mode &= 7;
	return (mode << 6) | (mode << 3) | mode;
}

static int ipc_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	return ipc_ns_entry_mode(header_ns(head), table->mode);
}

static struct ctl_table_root set_root = {
	.default_set = {},
	.lookup = set_lookup,
	.set_ownership = ipc_set_ownership,
	.permissions = ipc_permissions,
};

bool setup_ipc_sysctls(struct ipc_namespace *ns)
{
	setup_sysctl_set(&ns->ipc_set, &set_root, set_is_seen);

	struct ctl_table *tbl = (struct ctl_table *)kmemdup(ipc_kern_table, sizeof(ipc_kern_table), GFP_KERNEL);
	if (tbl) {
		const char *lo = (const char *)&init_ipc_ns, *hi = lo + sizeof(init_ipc_ns);
		for (size_t i = 0; i < IPC_KERN_TABLE_ENTRIES; i++) {
			const char *data = (const char *)tbl[i].data;
			if (data >= lo && data < hi)
				tbl[i].data = (char *)ns + (data - lo);
			else
				tbl[i].data = nullptr;
		}
		ns->ipc_sysctls = register_sysctl_table_set(&ns->ipc_set, "kernel", tbl, IPC_KERN_TABLE_ENTRIES - 1);
	}
	if (!ns->ipc_sysctls) {
		kfree(tbl);
		retire_sysctl_set(&ns->ipc_set);
		return false;
	}
	return true;
}

void retire_ipc_sysctls(struct ipc_namespace *ns)
{
	if (!ns->ipc_sysctls)
		return;
	struct ctl_table *tbl = ns->ipc_sysctls->ctl_table_arg;
	unregister_sysctl_table(ns->ipc_sysctls);
	ns->ipc_sysctls = nullptr;
	retire_sysctl_set(&ns->ipc_set);
	kfree(tbl);
}
