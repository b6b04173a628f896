// User namespaces: the initial one, id translation through the id maps,
// creation of a child owned by the creator's credentials, and freeing.
// Maps are not written from user space yet, so a new namespace maps no ids
// until its maps are set.
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/key.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/mutex.h>
#include <zelvo/bsearch.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/barrier.h>

#define ID_MAP_ALL {.nr_extents = 1, .extent = {{0, 0, 4294967295U}}}

struct user_namespace init_user_ns = {
	.uid_map = ID_MAP_ALL,
	.gid_map = ID_MAP_ALL,
	.projid_map = ID_MAP_ALL,
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = {.ops = nullptr, .inum = 0xEFFFFFFDU, .count = ATOMIC_INIT(3)},
	.flags = USERNS_INIT_FLAGS,
	.parent_could_setfcap = false,
	.keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
	.user_keyring_register = nullptr,
	.work = {},
	.set = {},
	.sysctls = nullptr,
	.ucounts = nullptr,
	.ucount_max = {},
	.rlimit_max = {},
};

// Serialises map writes, the setgroups switch and the copy of the flags.
static DEFINE_MUTEX(user_ns_state_mutex);
static struct kmem_cache *user_ns_cachep;

void user_ns_cache_init(void)
{
	user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 4,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* Translation. */

struct idmap_key {
	bool down;
	u32 id;
	u32 count;
};

// 0 when [id, id + count) lies inside the extent, else the side it lies on.
static int idmap_cmp(const void *k, const void *e)
{
	const struct idmap_key *key = (const struct idmap_key *)k;
	const struct id_extent *el = (const struct id_extent *)e;
	u32 first = key->down ? el->first : el->lower_first;
	u32 last = first + el->count - 1;
	u32 id_last = key->id + key->count - 1;

	if (key->id >= first && key->id <= last && id_last >= first && id_last <= last)
		return 0;
	if (key->id < first || id_last < first)
		return -1;
	return 1;
}

static const struct id_extent *idmap_find(const struct id_map *map, bool down, u32 id, u32 count)
{
	// The count is stored after the extents; reading it first sees them complete.
	u32 extents = READ_ONCE(map->nr_extents);
	struct idmap_key key = {down, id, count};

	smp_rmb();
	if (extents <= ID_MAP_INLINE_EXTENTS) {
		for (u32 i = 0; i < extents; i++)
			if (!idmap_cmp(&key, &map->extent[i]))
				return &map->extent[i];
		return nullptr;
	}
	return (const struct id_extent *)bsearch(&key, down ? map->forward : map->reverse, extents,
						 sizeof(struct id_extent), idmap_cmp);
}

static u32 idmap_map_range_down(const struct id_map *map, u32 id, u32 count)
{
	const struct id_extent *e = idmap_find(map, true, id, count);
	return e ? id - e->first + e->lower_first : (u32)-1;
}

static u32 idmap_map_up(const struct id_map *map, u32 id)
{
	const struct id_extent *e = idmap_find(map, false, id, 1);
	return e ? id - e->lower_first + e->first : (u32)-1;
}

kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return idmap_map_range_down(&ns->uid_map, uid, 1); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return idmap_map_range_down(&ns->gid_map, gid, 1); }
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid)
{
	return idmap_map_range_down(&ns->projid_map, projid, 1);
}

uid_t from_kuid(struct user_namespace *ns, kuid_t kuid) { return idmap_map_up(&ns->uid_map, kuid); }
gid_t from_kgid(struct user_namespace *ns, kgid_t kgid) { return idmap_map_up(&ns->gid_map, kgid); }
projid_t from_kprojid(struct user_namespace *ns, kprojid_t kprojid)
{
	return idmap_map_up(&ns->projid_map, kprojid);
}

uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
	uid_t uid = from_kuid(ns, kuid);
	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}

gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
	gid_t gid = from_kgid(ns, kgid);
	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}

projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t kprojid)
{
	projid_t projid = from_kprojid(ns, kprojid);
	return projid == (projid_t)-1 ? (projid_t)DEFAULT_OVERFLOWPROJID : projid;
}

bool user_ns_is_ancestor(const struct user_namespace *ancestor, const struct user_namespace *child)
{
	const struct user_namespace *ns = child;
	while (ns->level > ancestor->level)
		ns = ns->parent;
	return ns == ancestor;
}

bool current_in_userns(const struct user_namespace *ns) { return user_ns_is_ancestor(ns, current_user_ns()); }

bool user_ns_may_setgroups(struct user_namespace *ns)
{
	mutex_lock(&user_ns_state_mutex);
	// Without a gid map, dropping a group could grant access instead.
	bool allowed = ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
	mutex_unlock(&user_ns_state_mutex);
	return allowed;
}

/* Life cycle. */

void user_ns_set_cred(struct cred *cred, struct user_namespace *ns)
{
	cred->securebits = 0;
	cred->cap_inheritable = CAP_EMPTY_SET;
	cred->cap_permitted = CAP_FULL_SET;
	cred->cap_effective = CAP_FULL_SET;
	cred->cap_ambient = CAP_EMPTY_SET;
	cred->cap_bounding = CAP_FULL_SET;
	key_put(cred->request_key_auth);
	cred->request_key_auth = nullptr;
	cred->user_ns = ns;
}

static long clamp_to_int(unsigned long v) { return v > INT_MAX ? INT_MAX : (long)v; }

int user_ns_create(struct cred *new_cred)
{
	struct user_namespace *parent_ns = new_cred->user_ns, *ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;
	struct ucounts *ucounts;
	int ret;

	if (parent_ns->level >= USERNS_MAX_LEVEL)
		return -ENOSPC;
	ucounts = ucounts_inc_limited(parent_ns, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;

	// The creator must be someone in the parent, or the new namespace could
	// hand out ids nobody owns.
	ret = -EPERM;
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		goto fail_dec;

	ret = -ENOMEM;
	ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
	if (!ns)
		goto fail_dec;
	ns->parent_could_setfcap = cap_raised(new_cred->cap_effective, CAP_SETFCAP);
	atomic_set(&ns->ns.count, 1);
	// The credentials' reference on the parent becomes the child's.
	ns->parent = parent_ns;
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	INIT_WORK(&ns->work, user_ns_free_work);
	for (long &max : ns->ucount_max)
		max = INT_MAX;
	{
		const struct cred *cur = current_cred();
		bool global_root = uid_eq(cur->uid, GLOBAL_ROOT_UID) && cur->user_ns == &init_user_ns;
		ns->rlimit_max[UCOUNT_RLIMIT_NPROC] = global_root ? INT_MAX : clamp_to_int(rlimit(RLIMIT_NPROC));
		ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE] = clamp_to_int(rlimit(RLIMIT_MSGQUEUE));
		ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = clamp_to_int(rlimit(RLIMIT_SIGPENDING));
		ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK] = clamp_to_int(rlimit(RLIMIT_MEMLOCK));
	}
	ns->ucounts = ucounts;

	// A parent that denied setgroups denies it for its children too.
	mutex_lock(&user_ns_state_mutex);
	ns->flags = parent_ns->flags;
	mutex_unlock(&user_ns_state_mutex);
	INIT_LIST_HEAD(&ns->keyring_name_list);

	if (!user_ns_sysctls_setup(ns))
		goto fail_free;
	user_ns_set_cred(new_cred, ns);
	return 0;

fail_free:
	kmem_cache_free(user_ns_cachep, ns);
fail_dec:
	ucounts_dec(ucounts, UCOUNT_USER_NAMESPACES);
	return ret;
}

int user_ns_unshare(u64 unshare_flags, struct cred **new_cred)
{
	if (!(unshare_flags & DUP_NEWUSER))
		return 0;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	int err = user_ns_create(cred);
	if (err) {
		put_cred(cred);
		return err;
	}
	*new_cred = cred;
	return 0;
}

static void free_map_arrays(struct id_map *map)
{
	if (map->nr_extents > ID_MAP_INLINE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
}

// Frees the namespace and every ancestor whose last reference it held,
// without recursion.
void user_ns_free_work(struct work_struct *work)
{
	struct user_namespace *ns = container_of(work, struct user_namespace, work), *parent;

	do {
		struct ucounts *ucounts = ns->ucounts;
		parent = ns->parent;
		free_map_arrays(&ns->gid_map);
		free_map_arrays(&ns->uid_map);
		free_map_arrays(&ns->projid_map);
		user_ns_sysctls_retire(ns);
		kmem_cache_free(user_ns_cachep, ns);
		ucounts_dec(ucounts, UCOUNT_USER_NAMESPACES);
		ns = parent;
	} while (atomic_dec_and_test(&parent->ns.count));
}

void __put_user_ns(struct user_namespace *ns)
{
	// The initial namespace outlives every reference to it.
	if (WARN_ON(ns == &init_user_ns))
		return;
	schedule_work(&ns->work);
}
