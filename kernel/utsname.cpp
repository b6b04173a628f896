// UTS namespaces: the six identification strings, a private copy on clone
// or unshare with the new-UTS flag, setns, and the "kernel" sysctl entries
// that read and write the strings of the caller's own namespace.
#include <zelvo/utsname.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/sysctl.h>
#include <zelvo/rwsem.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <arch/irqflags.h>
#include <generated/compile.h>

extern const struct namespace_ops uts_ns_ops;

struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = UTS_SYSNAME,
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = "#" ZELVO_BUILD_NUMBER " " ZELVO_BUILD_DATE,
		.machine = "ppc",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = {.ops = &uts_ns_ops, .inum = 0xEFFFFFFEu, .count = {2}},
};

// Orders readers and writers of every namespace's strings.
DECLARE_RWSEM(uts_name_rwsem);

static struct kmem_cache *uts_ns_cache;

void uts_ns_cache_init(void)
{
	uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(struct uts_namespace), 0, SLAB_PANIC | SLAB_ACCOUNT,
						  offsetof(struct uts_namespace, name), sizeof(struct new_utsname), nullptr);
}

static struct uts_namespace *to_uts_ns(struct namespace_common *ns)
{
	return container_of(ns, struct uts_namespace, ns);
}

struct uts_namespace *uts_ns_copy(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
	struct uts_namespace *ns;
	struct ucounts *ucounts;
	int err;

	BUG_ON(!old_ns);
	get_uts_ns(old_ns);
	if (!(flags & DUP_NEWUTS))
		return old_ns;

	err = -ENOSPC;
	ucounts = ucounts_inc_limited(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
	if (!ucounts)
		goto fail;
	err = -ENOMEM;
	ns = (struct uts_namespace *)kmem_cache_alloc(uts_ns_cache, GFP_KERNEL);
	if (!ns)
		goto fail_dec;
	atomic_set(&ns->ns.count, 1);
	err = ns_alloc_inum(&ns->ns);
	if (err)
		goto fail_free;
	ns->ucounts = ucounts;
	ns->ns.ops = &uts_ns_ops;

	down_read(&uts_name_rwsem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	ns->user_ns = get_user_ns(user_ns);
	up_read(&uts_name_rwsem);
	put_uts_ns(old_ns);
	return ns;

fail_free:
	kmem_cache_free(uts_ns_cache, ns);
fail_dec:
	ucounts_dec(ucounts, UCOUNT_UTS_NAMESPACES);
fail:
	put_uts_ns(old_ns);
	return (struct uts_namespace *)ERR_PTR(err);
}

void uts_ns_free(struct uts_namespace *ns)
{
	ucounts_dec(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kmem_cache_free(uts_ns_cache, ns);
}

void put_uts_ns(struct uts_namespace *ns)
{
	// The initial namespace starts at 2 and never reaches 0.
	if (atomic_dec_and_test(&ns->ns.count))
		uts_ns_free(ns);
}

static struct namespace_common *uts_ns_get_op(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	local_irq_restore(flags);
	return ns ? &ns->ns : nullptr;
}

static void uts_ns_put_op(struct namespace_common *ns) { put_uts_ns(to_uts_ns(ns)); }

static int uts_ns_install(struct namespace_install_set *nsset, struct namespace_common *new_ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct uts_namespace *ns = to_uts_ns(new_ns);

	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

static struct user_namespace *uts_ns_owner(struct namespace_common *ns) { return to_uts_ns(ns)->user_ns; }

const struct namespace_ops uts_ns_ops = {
	"uts", nullptr, (int)DUP_NEWUTS, uts_ns_get_op, uts_ns_put_op, uts_ns_install, uts_ns_owner, nullptr,
};

/* The "kernel" entries. */

static DEFINE_CTL_TABLE_POLL(hostname_poll);
static DEFINE_CTL_TABLE_POLL(domainname_poll);

int uts_sysctl_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char tmp_data[__NEW_UTS_LEN + 1];
	struct ctl_table uts_table = *table;
	// The entry names init_uts_ns's field: the caller's namespace has it at the same offset.
	size_t offset = (size_t)((char *)table->data - (char *)&init_uts_ns);
	char *field = (char *)current->nsproxy->uts_ns + offset;
	int r;

	uts_table.data = tmp_data;
	// Copied under the lock, handled outside it: the handler may touch user memory.
	down_read(&uts_name_rwsem);
	memcpy(tmp_data, field, sizeof(tmp_data));
	up_read(&uts_name_rwsem);
	r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		add_device_randomness(tmp_data, sizeof(tmp_data));
		down_write(&uts_name_rwsem);
		memcpy(field, tmp_data, sizeof(tmp_data));
		up_write(&uts_name_rwsem);
		sysctl_poll_notify(table->poll);
	}
	return r;
}

struct ctl_table uts_kern_table[UTS_PROC_COUNT] = {
	{"arch", init_uts_ns.name.machine, sizeof(init_uts_ns.name.machine), 0444, 0, uts_sysctl_string, nullptr,
	 nullptr, nullptr},
	{"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, 0, uts_sysctl_string, nullptr,
	 nullptr, nullptr},
	{"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, 0, uts_sysctl_string, nullptr,
	 nullptr, nullptr},
	{"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, 0, uts_sysctl_string, nullptr,
	 nullptr, nullptr},
	{"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, 0, uts_sysctl_string,
	 &hostname_poll, nullptr, nullptr},
	{"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, 0, uts_sysctl_string,
	 &domainname_poll, nullptr, nullptr},
};

void uts_sysctl_notify(enum uts_proc proc)
{
	// Only the two writable names have pollers.
	sysctl_poll_notify(uts_kern_table[proc].poll);
}

static int uts_sysctl_init(void)
{
	register_sysctl_sz("kernel", uts_kern_table, ARRAY_SIZE(uts_kern_table));
	return 0;
}
device_initcall_at(uts_sysctl_init, 019);
