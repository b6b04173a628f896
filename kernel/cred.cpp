// Credentials: the record's life cycle (prepare, commit, abort, override),
// the copies fork, exec and kernel services start from, and the deferred
// free that keeps lock-free readers safe.
#include <zelvo/cred.h>
#include <zelvo/key.h>
#include <zelvo/sched/user.h>
#include <zelvo/user_namespace.h>
#include <zelvo/binfmts.h>
#include <zelvo/mm_types.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/rcupdate.h>
#include <zelvo/panic.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;

struct cred boot_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bounding = CAP_FULL_SET,
	.cap_ambient = CAP_EMPTY_SET,
	.request_key_dest = KEY_REQKEY_DEFL_DEFAULT,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.user = &boot_user_struct,
	.user_ns = &init_user_ns,
	.ucounts = &boot_ucounts,
	.group_info = &boot_group_info,
	.non_rcu = 0,
};

static struct kmem_cache *cred_jar;

void cred_cache_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0,
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

void put_cred_rcu(struct callback_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", cred, (long)atomic_read(&cred->usage));

	key_put(cred->session_keyring);
	key_put(cred->process_keyring);
	key_put(cred->thread_keyring);
	key_put(cred->request_key_auth);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	if (cred->ucounts)
		ucounts_put(cred->ucounts);
	put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->subjective_cred);
	BUG_ON(cred == current->objective_cred);

	// Readers may have looked the record up under RCU; only a record that
	// never was visible to them may go at once.
	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

void cred_release_task(struct task_struct *task)
{
	const struct cred *cred = task->objective_cred;
	task->objective_cred = nullptr;
	put_cred(cred);

	cred = task->subjective_cred;
	task->subjective_cred = nullptr;
	put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_lock();
	// A zero count means a commit is replacing the record: read the pointer again.
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
	} while (!get_cred_rcu(cred));
	rcu_read_unlock();
	return cred;
}

static void get_cred_members(struct cred *cred)
{
	if (cred->group_info)
		get_group_info(cred->group_info);
	if (cred->user)
		get_uid(cred->user);
	if (cred->user_ns)
		get_user_ns(cred->user_ns);
}

struct cred *prepare_creds(void)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);

	if (!new_cred)
		return nullptr;
	memcpy(new_cred, old, sizeof(*new_cred));
	new_cred->non_rcu = 0;
	atomic_set(&new_cred->usage, 1);
	get_cred_members(new_cred);
	key_get(new_cred->session_keyring);
	key_get(new_cred->process_keyring);
	key_get(new_cred->thread_keyring);
	key_get(new_cred->request_key_auth);

	new_cred->ucounts = ucounts_get(new_cred->ucounts);
	if (!new_cred->ucounts) {
		abort_creds(new_cred);
		return nullptr;
	}
	return new_cred;
}

struct cred *cred_prepare_for_exec(void)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return nullptr;
	// A new program starts without the old one's thread and process keys.
	key_put(new_cred->thread_keyring);
	new_cred->thread_keyring = nullptr;
	key_put(new_cred->process_keyring);
	new_cred->process_keyring = nullptr;

	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;
	return new_cred;
}

int cred_copy_for_fork(struct task_struct *p, u64 clone_flags)
{
	struct cred *new_cred;
	int ret;

	// Threads share the record unless a thread keyring makes each one different.
	if (!p->subjective_cred->thread_keyring && (clone_flags & DUP_THREAD)) {
		const struct cred *shared = p->subjective_cred;
		get_cred(shared);
		get_cred(shared);
		p->objective_cred = shared;
		ucounts_inc_rlimit(shared->ucounts, UCOUNT_RLIMIT_NPROC, 1);
		return 0;
	}

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;

	if (clone_flags & DUP_NEWUSER) {
		ret = user_ns_create(new_cred);
		if (ret < 0)
			goto error;
		ret = cred_update_ucounts(new_cred);
		if (ret < 0)
			goto error;
	}

	if (new_cred->thread_keyring) {
		key_put(new_cred->thread_keyring);
		new_cred->thread_keyring = nullptr;
		if (clone_flags & DUP_THREAD) {
			ret = cred_install_thread_keyring(new_cred);
			if (ret < 0)
				goto error;
		}
	}
	// A new process gets its own process keyring when it asks for one.
	if (!(clone_flags & DUP_THREAD)) {
		key_put(new_cred->process_keyring);
		new_cred->process_keyring = nullptr;
	}

	p->objective_cred = get_cred(new_cred);
	p->subjective_cred = new_cred;
	ucounts_inc_rlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;

error:
	abort_creds(new_cred);
	return ret;
}

// Whether everything subset may do, set could already do: either the same
// namespace with no new permitted capability, or a namespace that set's
// owner created below its own.
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	const struct user_namespace *set_ns = set->user_ns;
	const struct user_namespace *ns = subset->user_ns;

	if (set_ns == ns)
		return cap_issubset(subset->cap_permitted, set->cap_permitted);
	for (; ns != &init_user_ns; ns = ns->parent)
		if (ns->parent == set_ns && uid_eq(ns->owner, set->euid))
			return true;
	return false;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->objective_cred;

	BUG_ON(task->subjective_cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);

	get_cred(new_cred); // one reference per task pointer

	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		// A process that gained or changed privilege must not leak it
		// through a core dump or a signal its parent chose.
		if (task->mm)
			mm_set_dumpable(task->mm, suid_dumpable);
		task->parent_death_signal = 0;
		smp_wmb();
	}
	if (!uid_eq(new_cred->fsuid, old->fsuid))
		key_thread_keyring_fsuid_changed(new_cred);
	if (!gid_eq(new_cred->fsgid, old->fsgid))
		key_thread_keyring_fsgid_changed(new_cred);

	bool moved = new_cred->user != old->user || new_cred->user_ns != old->user_ns;
	if (moved)
		ucounts_inc_rlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	rcu_assign_pointer(task->objective_cred, new_cred);
	rcu_assign_pointer(task->subjective_cred, new_cred);
	if (moved)
		ucounts_dec_rlimit(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);

	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->subjective_cred;

	// The override may be a private record: it keeps its free-at-once mark.
	get_new_cred((struct cred *)new_cred);
	rcu_assign_pointer(current->subjective_cred, new_cred);
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->subjective_cred;

	rcu_assign_pointer(current->subjective_cred, old);
	put_cred(override);
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	const struct cred *old;
	struct cred *new_cred;

	if (WARN_ON_ONCE(!daemon))
		return nullptr;
	new_cred = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!new_cred)
		return nullptr;

	old = get_task_cred(daemon);
	memcpy(new_cred, old, sizeof(*new_cred));
	new_cred->non_rcu = 0;
	atomic_set(&new_cred->usage, 1);
	get_cred_members(new_cred);
	// A kernel service starts without anyone's keys.
	new_cred->session_keyring = nullptr;
	new_cred->process_keyring = nullptr;
	new_cred->thread_keyring = nullptr;
	new_cred->request_key_auth = nullptr;
	new_cred->request_key_dest = KEY_REQKEY_DEFL_THREAD_KEYRING;

	new_cred->ucounts = ucounts_get(new_cred->ucounts);
	if (!new_cred->ucounts) {
		put_cred(new_cred);
		put_cred(old);
		return nullptr;
	}
	put_cred(old);
	return new_cred;
}

int cred_update_ucounts(struct cred *new_cred)
{
	struct ucounts *old_ucounts = new_cred->ucounts, *ucounts;

	if (old_ucounts->ns == new_cred->user_ns && uid_eq(old_ucounts->uid, new_cred->uid))
		return 0;
	ucounts = ucounts_alloc(new_cred->user_ns, new_cred->uid);
	if (!ucounts)
		return -EAGAIN;
	new_cred->ucounts = ucounts;
	ucounts_put(old_ucounts);
	return 0;
}

struct cred *cred_alloc_zeroed(void)
{
	struct cred *new_cred = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);

	if (new_cred)
		atomic_set(&new_cred->usage, 1);
	return new_cred;
}

int cred_fscmp(const struct cred *a, const struct cred *b)
{
	const struct group_info *ga, *gb;

	if (a == b)
		return 0;
	if (a->fsuid != b->fsuid)
		return a->fsuid < b->fsuid ? -1 : 1;
	if (a->fsgid != b->fsgid)
		return a->fsgid < b->fsgid ? -1 : 1;

	ga = a->group_info;
	gb = b->group_info;
	if (ga == gb)
		return 0;
	if (!ga)
		return -1;
	if (!gb)
		return 1;
	if (ga->ngroups != gb->ngroups)
		return ga->ngroups < gb->ngroups ? -1 : 1;
	for (int i = 0; i < ga->ngroups; i++)
		if (ga->gid[i] != gb->gid[i])
			return ga->gid[i] < gb->gid[i] ? -1 : 1;
	return 0;
}

// No security module is built: there is no label to override with.
int set_security_override(struct cred *new_cred, u32 secid) { return 0; }
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx) { return -EOPNOTSUPP; }
