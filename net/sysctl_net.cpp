// /proc/sys/net per network namespace: each namespace registers its tables
// in its own set, a task sees the set of its current namespace, the
// namespace's administrator gets the owner's rights, and a table
// registered for any namespace but init_net loses write access to entries
// whose data is a global variable (which every namespace would share).
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/sysctl.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/module.h>
#include <zelvo/sections.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>

// An exiting task has no namespace set: it sees no namespace's entries.
static struct ctl_table_set *net_ctl_current_set(void)
{
	struct nsproxy *nsproxy = current->nsproxy;
	return nsproxy ? &nsproxy->net_ns->sysctl_set : nullptr;
}

static struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *root)
{
	struct ctl_table_set *set = net_ctl_current_set();
	return set ? set : &root->default_set;
}

static int net_ctl_is_seen(struct ctl_table_set *set) { return net_ctl_current_set() == set; }

static struct net_namespace *net_ctl_header_net(struct ctl_table_header *head)
{
	return container_of(head->set, struct net_namespace, sysctl_set);
}

static void net_ctl_set_ownership(struct ctl_table_header *head, const struct ctl_table *table, kuid_t *uid,
				  kgid_t *gid)
{
	net_ns_get_ownership(net_ctl_header_net(head), uid, gid);
}

// The namespace's administrator has the owner's rights, as root has them
// everywhere; everyone else gets the entry's mode.
static int net_ctl_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	struct net_namespace *net = net_ctl_header_net(head);

	if (ns_capable_noaudit(net->owner_user_ns, CAP_NET_ADMIN)) {
		int mode = (table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	return table->mode;
}

struct ctl_table_root netns_sysctl_root = {
	.default_set = {},
	.lookup = net_ctl_header_lookup,
	.set_ownership = net_ctl_set_ownership,
	.permissions = net_ctl_permissions,
};

static int sysctl_net_init(struct net_namespace *net)
{
	setup_sysctl_set(&net->sysctl_set, &netns_sysctl_root, net_ctl_is_seen);
	return 0;
}

static void sysctl_net_exit(struct net_namespace *net) { retire_sysctl_set(&net->sysctl_set); }

static struct pernet_operations sysctl_namespace_ops = {
	.ops_link = LIST_HEAD_INIT(sysctl_namespace_ops.ops_link),
	.init = sysctl_net_init,
	.exit = sysctl_net_exit,
};

int net_sysctl_init(void)
{
	static struct ctl_table empty[1];
	static bool done;

	// Test fixtures may bring the network up piecewise and ask again.
	if (done)
		return 0;
	// The directory exists outside every namespace, so that each task finds its own below it.
	if (!register_sysctl_sz("net", empty, 0)) {
		pr_err("Registering the net sysctl directory failed\n");
		return -ENOMEM;
	}
	int err = register_pernet_subsys(&sysctl_namespace_ops);
	done = !err;
	return err;
}

// Entries that could write global data are made read-only, with a warning.
static void ensure_safe_net_sysctl(struct net_namespace *net, const char *path, struct ctl_table *table,
				   size_t count)
{
	for (size_t i = 0; i < count; i++) {
		struct ctl_table *ent = &table[i];
		unsigned long addr = (unsigned long)ent->data;
		const char *where;

		if (!(ent->mode & 0222))
			continue;
		if (module_find_by_address(addr))
			where = "module";
		else if (is_kernel_image_data(addr))
			where = "kernel";
		else
			continue;
		pr_warn("sysctl %s/%s: data points to %s global data: %ps\n", path, ent->procname, where, ent->data);
		ent->mode &= (umode_t)~0222;
	}
}

struct ctl_table_header *register_net_sysctl_sz(struct net_namespace *net, const char *path,
						struct ctl_table *table, size_t table_size)
{
	size_t count = 0;

	while (count < table_size && table[count].procname)
		count++;
	if (!net_eq(net, &init_net))
		ensure_safe_net_sysctl(net, path, table, count);
	return register_sysctl_table_set(&net->sysctl_set, path, table, count);
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }
