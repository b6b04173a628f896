// Per-(user namespace, uid) counters. Every count is charged at each level
// of the namespace chain: a record's namespace points at the creator's
// record one level up, whose namespace holds the maxima that apply there.
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/spinlock.h>
#include <zelvo/dec_and_lock.h>
#include <zelvo/bug.h>

struct ucounts boot_ucounts = {
	.node = {},
	.ns = &init_user_ns,
	.uid = GLOBAL_ROOT_UID,
	.count = ATOMIC_INIT(1),
	.ucount = {},
	.rlimit = {},
};

#define UCOUNTS_HASHTABLE_BITS 10
static struct hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock);

static struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	u32 key = (u32)(unsigned long)ns + (u32)uid;
	return &ucounts_hashtable[(key * 0x61C88647U) >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

static struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
{
	struct ucounts *ucounts;
	hlist_for_each_entry(ucounts, hashent, node)
		if (uid_eq(ucounts->uid, uid) && ucounts->ns == ns)
			return ucounts;
	return nullptr;
}

/* References. */

void ucounts_put(struct ucounts *ucounts)
{
	unsigned long flags;

	if (atomic_dec_and_lock_irqsave(&ucounts->count, &ucounts_lock, flags)) {
		hlist_del_init(&ucounts->node);
		spin_unlock_irqrestore(&ucounts_lock, flags);
		put_user_ns(ucounts->ns);
		kfree(ucounts);
	}
}

struct ucounts *ucounts_get(struct ucounts *ucounts)
{
	if (atomic_add_negative(1, &ucounts->count)) {
		ucounts_put(ucounts);
		return nullptr;
	}
	return ucounts;
}

// A found record gains a reference under the lock, while it is still hashed;
// *overflow tells whether that reference overflowed the count.
static struct ucounts *find_and_get(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent,
				    bool *overflow)
{
	struct ucounts *ucounts = find_ucounts(ns, uid, hashent);
	if (ucounts)
		*overflow = atomic_add_negative(1, &ucounts->count);
	return ucounts;
}

// Allocation happens outside the lock; the second look-up settles a race
// between two creators of the same record.
struct ucounts *ucounts_alloc(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	struct ucounts *ucounts, *fresh;
	bool overflow = false;

	spin_lock_irq(&ucounts_lock);
	ucounts = find_and_get(ns, uid, hashent, &overflow);
	spin_unlock_irq(&ucounts_lock);
	if (!ucounts) {
		fresh = (struct ucounts *)kzalloc(sizeof(*fresh), GFP_KERNEL);
		if (!fresh)
			return nullptr;
		fresh->ns = ns;
		fresh->uid = uid;
		atomic_set(&fresh->count, 1);

		spin_lock_irq(&ucounts_lock);
		ucounts = find_and_get(ns, uid, hashent, &overflow);
		if (!ucounts) {
			hlist_add_head(&fresh->node, hashent);
			get_user_ns(ns);
			spin_unlock_irq(&ucounts_lock);
			return fresh;
		}
		spin_unlock_irq(&ucounts_lock);
		kfree(fresh);
	}
	if (overflow) {
		ucounts_put(ucounts);
		return nullptr;
	}
	return ucounts;
}

/* Object counts. */

static bool atomic_long_inc_below(atomic_long_t *v, long below)
{
	int c = atomic_long_read(v);
	do {
		if (c >= below)
			return false;
	} while (!atomic_long_try_cmpxchg(v, &c, c + 1));
	return true;
}

struct ucounts *ucounts_inc_limited(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = ucounts_alloc(ns, uid), *iter, *refused;

	if (!ucounts)
		return nullptr;
	for (iter = ucounts; iter; iter = iter->ns->ucounts) {
		long max = READ_ONCE(iter->ns->ucount_max[type]);
		if (!atomic_long_inc_below(&iter->ucount[type], max))
			goto refuse;
	}
	return ucounts;

refuse:
	refused = iter;
	for (iter = ucounts; iter != refused; iter = iter->ns->ucounts)
		atomic_long_dec(&iter->ucount[type]);
	ucounts_put(ucounts);
	return nullptr;
}

void ucounts_dec(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		long dec = atomic_dec_if_positive(&iter->ucount[type]);
		WARN_ON_ONCE(dec < 0);
	}
	ucounts_put(ucounts);
}

/* Rlimit counts. */

long ucounts_inc_rlimit(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long ret = 0, max = LONG_MAX;

	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		long now = atomic_long_add_return(v, &iter->rlimit[type]);
		if (now < 0 || now > max)
			ret = LONG_MAX;
		else if (iter == ucounts)
			ret = now;
		// The next level up is bounded by what this level's namespace allows.
		max = READ_ONCE(iter->ns->rlimit_max[type]);
	}
	return ret;
}

bool ucounts_dec_rlimit(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long first = -1;

	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		long dec = atomic_long_sub_return(v, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		if (iter == ucounts)
			first = dec;
	}
	return first == 0;
}

// Subtracts one at every level below stop; a level that reaches 0 gives up
// the reference its first charge took.
static void dec_rlimit_put_until(struct ucounts *ucounts, struct ucounts *stop, enum rlimit_type type)
{
	struct ucounts *iter, *next;

	for (iter = ucounts; iter != stop; iter = next) {
		long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		next = iter->ns->ucounts;
		if (dec == 0)
			ucounts_put(iter);
	}
}

void ucounts_dec_rlimit_put(struct ucounts *ucounts, enum rlimit_type type)
{
	dec_rlimit_put_until(ucounts, nullptr, type);
}

long ucounts_inc_rlimit_get(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit)
{
	long ret = 0, max = LONG_MAX, dec;
	struct ucounts *iter;

	for (iter = ucounts; iter; iter = iter->ns->ucounts) {
		long now = atomic_long_add_return(1, &iter->rlimit[type]);
		if (now < 0 || now > max)
			goto undo;
		if (iter == ucounts)
			ret = now;
		if (!override_rlimit)
			max = READ_ONCE(iter->ns->rlimit_max[type]);
		// The first charge of a level keeps its record alive until the last is gone.
		if (now == 1 && !ucounts_get(iter))
			goto undo;
	}
	return ret;

undo:
	dec = atomic_long_sub_return(1, &iter->rlimit[type]);
	WARN_ON_ONCE(dec < 0);
	dec_rlimit_put_until(ucounts, iter, type);
	return 0;
}

bool ucounts_over_rlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
	long max = rlimit > (unsigned long)LONG_MAX ? LONG_MAX : (long)rlimit;

	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		long val = atomic_long_read(&iter->rlimit[type]);
		if (val < 0 || val > max)
			return true;
		max = READ_ONCE(iter->ns->rlimit_max[type]);
	}
	return false;
}

/* The "user" sysctl directory of each namespace. */

// Each namespace's set is seen only from inside that namespace.
static struct ctl_table_set *set_lookup(struct ctl_table_root *root) { return &current_user_ns()->set; }
static int set_is_seen(struct ctl_table_set *set) { return &current_user_ns()->set == set; }

// Holders of CAP_SYS_RESOURCE over the namespace get the owner's rights for
// everyone; all others may only read.
static int set_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	struct user_namespace *user_ns = container_of(head->set, struct user_namespace, set);
	int mode;

	if (ns_capable(user_ns, CAP_SYS_RESOURCE))
		mode = (table->mode & 0700) >> 6;
	else
		mode = table->mode & 0004;
	return (mode << 6) | (mode << 3) | mode;
}

static struct ctl_table_root user_ns_sysctl_root = {
	.default_set = {},
	.lookup = set_lookup,
	.permissions = set_permissions,
};


static long ue_zero = 0;
static long ue_int_max = INT_MAX;

#define UCOUNT_ENTRY(name)                                                                         \
	{                                                                                          \
		.procname = name, .data = nullptr, .maxlen = sizeof(long), .mode = 0644, .type = 0, \
		.proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = &ue_zero,       \
		.extra2 = &ue_int_max,                                                             \
	}

static struct ctl_table user_table[UCOUNT_COUNTS + 1] = {
	UCOUNT_ENTRY("max_user_namespaces"),
	UCOUNT_ENTRY("max_pid_namespaces"),
	UCOUNT_ENTRY("max_uts_namespaces"),
	UCOUNT_ENTRY("max_ipc_namespaces"),
	UCOUNT_ENTRY("max_net_namespaces"),
	UCOUNT_ENTRY("max_mnt_namespaces"),
	UCOUNT_ENTRY("max_cgroup_namespaces"),
	UCOUNT_ENTRY("max_time_namespaces"),
	UCOUNT_ENTRY("max_inotify_instances"),
	UCOUNT_ENTRY("max_inotify_watches"),
	UCOUNT_ENTRY("max_fanotify_groups"),
	UCOUNT_ENTRY("max_fanotify_marks"),
	{},
};

bool user_ns_sysctls_setup(struct user_namespace *ns)
{
	struct ctl_table *tbl;

	setup_sysctl_set(&ns->set, &user_ns_sysctl_root, set_is_seen);
	tbl = (struct ctl_table *)kmemdup(user_table, sizeof(user_table), GFP_KERNEL);
	if (tbl) {
		for (int i = 0; i < UCOUNT_COUNTS; i++)
			tbl[i].data = &ns->ucount_max[i];
		ns->sysctls = register_sysctl_table_set(&ns->set, "user", tbl, UCOUNT_COUNTS);
	}
	if (!ns->sysctls) {
		kfree(tbl);
		retire_sysctl_set(&ns->set);
		return false;
	}
	return true;
}

void user_ns_sysctls_retire(struct user_namespace *ns)
{
	if (!ns->sysctls)
		return;
	struct ctl_table *tbl = ns->sysctls->ctl_table;
	unregister_sysctl_table(ns->sysctls);
	ns->sysctls = nullptr;
	retire_sysctl_set(&ns->set);
	kfree(tbl);
}

int user_ns_sysctl_init(void)
{
	static struct ctl_table empty[1];
	unsigned long flags;

	// The directory exists in the default set even for tasks that see no namespace's entries.
	BUG_ON(!register_sysctl_sz("user", empty, 0));
	BUG_ON(!user_ns_sysctls_setup(&init_user_ns));

	spin_lock_irqsave(&ucounts_lock, flags);
	hlist_add_head(&boot_ucounts.node, ucounts_hashentry(&init_user_ns, GLOBAL_ROOT_UID));
	spin_unlock_irqrestore(&ucounts_lock, flags);
	// The boot task is the first process of uid 0.
	ucounts_inc_rlimit(&boot_ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}
subsys_initcall_at(user_ns_sysctl_init, 009);
