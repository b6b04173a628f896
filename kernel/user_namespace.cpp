// User namespaces: the initial one, id translation through the id maps,
// the map files' text and every rule a map write must pass, the setgroups
// switch, creation of a child owned by the creator's credentials, setns
// and freeing. A new namespace maps no ids until its maps are written.
#include <zelvo/user_namespace.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/key.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/mutex.h>
#include <zelvo/bsearch.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/seq_file.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/string.h>
#include <zelvo/ctype.h>
#include <zelvo/sort.h>
#include <zelvo/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/rcupdate.h>
#include <zelvo/capability.h>
#include <arch/barrier.h>

// Builds nested namespaces and translates ids between them. user_ns_create makes a child with
// empty maps, charges it to the creator's ucounts record and moves the new credentials into it. A
// later write through map_write and idmap_write fills each map once, storing lower ids already
// translated through the parent, so one look-up suffices however deep the nesting. Writers
// serialise on user_ns_state_mutex, while translation takes no lock and relies on the extent count
// being published last. Dropping the last reference schedules work that frees the namespace and
// climbs to its parents.
extern const struct namespace_ops user_ns_ops;

// One extent of 4294967295 ids covers 0 to 4294967294. The id (u32)-1 stays unmapped, because
// translation returns it for "no mapping".
#define ID_MAP_ALL {.nr_extents = 1, .extent = {{0, 0, 4294967295U}}}

// The null parent marks the top of the tree: map_write refuses such a namespace and
// ns_get_owner_op ends its climb there. The null ucounts pointer likewise ends the charging loops
// that follow the chain upward.
struct user_namespace init_user_ns = {
	.uid_map = ID_MAP_ALL,
	.gid_map = ID_MAP_ALL,
	.projid_map = ID_MAP_ALL,
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = {.ops = &user_ns_ops, .inum = 0xEFFFFFFDU, .count = ATOMIC_INIT(3)},
	.flags = USERNS_INIT_FLAGS,
	.parent_could_setfcap = false,
	.keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
	.user_keyring_register = nullptr,
	.keyring_sem = __RWSEM_INITIALIZER(init_user_ns.keyring_sem),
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

int user_ns_cache_init(void)
{
	user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 4,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
subsys_initcall_at(user_ns_cache_init, 012);

/* Translation. */

struct idmap_key {
	// Chooses the side to match: true compares id with the extents' first, false with their
	// lower_first.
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
	// Inclusive ends let a range reach the highest id without overflowing. A request for 8 to 11
	// against an extent of 0 to 9 has id_last 11 beyond last 9, so a partly covered request is no
	// match and yields 1.
	u32 id_last = key->id + key->count - 1;

	if (key->id >= first && key->id <= last && id_last >= first && id_last <= last)
		return 0;
	if (key->id < first || id_last < first)
		return -1;
	return 1;
}

// Finds the single extent that holds the whole range, or null. A range that spans two adjacent
// extents is not found, even if both together cover it.
static const struct id_extent *idmap_find(const struct id_map *map, bool down, u32 id, u32 count)
{
	// The count is stored after the extents; reading it first sees them complete.
	u32 extents = READ_ONCE(map->nr_extents);
	struct idmap_key key = {down, id, count};

	// Pairs with the smp_wmb in idmap_write. Without it a reader could see the new count but stale
	// extents or array pointers.
	smp_rmb();
	if (extents <= ID_MAP_INLINE_EXTENTS) {
		for (u32 i = 0; i < extents; i++)
			if (!idmap_cmp(&key, &map->extent[i]))
				return &map->extent[i];
		return nullptr;
	}
	// Each array is sorted by the field that idmap_cmp compares for that direction, forward by
	// first and reverse by lower_first; swapping them would break the search.
	return (const struct id_extent *)bsearch(&key, down ? map->forward : map->reverse, extents,
						 sizeof(struct id_extent), idmap_cmp);
}

u32 idmap_map_range_down(const struct id_map *map, u32 id, u32 count)
{
	const struct id_extent *e = idmap_find(map, true, id, count);
	// With an extent of first 0, lower_first 100000 and count 65536, id 1000 becomes 101000. An
	// unmapped id or range gives (u32)-1, which callers must test for.
	return e ? id - e->first + e->lower_first : (u32)-1;
}

u32 idmap_map_up(const struct id_map *map, u32 id)
{
	const struct id_extent *e = idmap_find(map, false, id, 1);
	// The inverse step: with that same extent 101000 becomes 1000 again.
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
	// Meant for values where -1 would be no use as an id. Many unmapped ids share the overflow id,
	// so translating the result back need not give the original kuid.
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
	// A child's level is its parent's plus one, so climbing to the ancestor's level leaves exactly
	// one candidate to compare. A namespace counts as its own ancestor, and a child that starts at
	// a shallower level fails at once.
	while (ns->level > ancestor->level)
		ns = ns->parent;
	return ns == ancestor;
}

bool current_in_userns(const struct user_namespace *ns) { return user_ns_is_ancestor(ns, current_user_ns()); }

bool user_ns_may_setgroups(struct user_namespace *ns)
{
	// The same mutex covers map writes and the setgroups switch, so the map count and the flag are
	// read as one consistent pair.
	mutex_lock(&user_ns_state_mutex);
	// Without a gid map, dropping a group could grant access instead.
	bool allowed = ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
	mutex_unlock(&user_ns_state_mutex);
	return allowed;
}

/* Life cycle. */

void user_ns_set_cred(struct cred *cred, struct user_namespace *ns)
{
	// The credentials must still be private to the caller, since the fields are changed one by one
	// without a lock. The full capability sets are meant relative to ns, which is installed with
	// them below.
	cred->securebits = 0;
	cred->cap_inheritable = CAP_EMPTY_SET;
	cred->cap_permitted = CAP_FULL_SET;
	cred->cap_effective = CAP_FULL_SET;
	cred->cap_ambient = CAP_EMPTY_SET;
	cred->cap_bounding = CAP_FULL_SET;
	key_put(cred->request_key_auth);
	cred->request_key_auth = nullptr;
	// Takes over the caller's reference on ns and does not drop the one on the old namespace.
	// user_ns_create passes the old one on to the child's parent pointer, and user_ns_install
	// drops it beforehand.
	cred->user_ns = ns;
}

// An unlimited resource limit, the largest unsigned long, becomes INT_MAX here instead of turning
// negative in the signed maxima.
static long clamp_to_int(unsigned long v) { return v > INT_MAX ? INT_MAX : (long)v; }

// On entry new_cred names the parent and holds a reference on it; on success it names the child.
// It is modified only after the last step that can fail, so on error the caller can simply drop
// it.
int user_ns_create(struct cred *new_cred)
{
	struct user_namespace *parent_ns = new_cred->user_ns, *ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;
	struct ucounts *ucounts;
	int ret;

	if (parent_ns->level >= USERNS_MAX_LEVEL)
		return -ENOSPC;
	// Charges the creator at each level of the namespace chain. A refusal leaves nothing charged,
	// while every later failure has to pass through fail_dec to undo the charge.
	ucounts = ucounts_inc_limited(parent_ns, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;

	// A chrooted task could escape its root through the namespace's mounts.
	ret = -EPERM;
	if (current_chrooted())
		goto fail_dec;
	// The creator must be someone in the parent, or the new namespace could
	// hand out ids nobody owns.
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		goto fail_dec;

	ret = -ENOMEM;
	ns = (struct user_namespace *)kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL);
	if (!ns)
		goto fail_dec;
	// Recorded now because user_ns_set_cred soon replaces the capability sets with full ones.
	// verify_root_map needs the creator's earlier state.
	ns->parent_could_setfcap = cap_raised(new_cred->cap_effective, CAP_SETFCAP);
	ret = ns_alloc_inum(&ns->ns);
	if (ret)
		goto fail_free_ns;
	ns->ns.ops = &user_ns_ops;
	// This first reference belongs to new_cred, which receives the namespace at the end.
	atomic_set(&ns->ns.count, 1);
	// The credentials' reference on the parent becomes the child's.
	ns->parent = parent_ns;
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	INIT_WORK(&ns->work, user_ns_free_work);
	// The new namespace starts without a tighter limit of its own, but ancestors' maxima still
	// bind because counts are charged at each level up the chain.
	for (long &max : ns->ucount_max)
		max = INT_MAX;
	{
		const struct cred *cur = current_cred();
		// Uid 0 counts as global root only with credentials in the initial namespace; uid 0 of a
		// child namespace is bound by its process limit like any other user.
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
	init_rwsem(&ns->keyring_sem);

	ret = -ENOMEM;
	// Kept as the last step that can fail, so the error labels never have to retire the sysctl
	// set.
	if (!user_ns_sysctls_setup(ns))
		goto fail_free;
	user_ns_set_cred(new_cred, ns);
	return 0;

// The labels fall through and undo the steps in reverse order. The parent's reference is not
// dropped, because on failure it still belongs to new_cred.
fail_free:
	ns_free_inum(&ns->ns);
fail_free_ns:
	kmem_cache_free(user_ns_cachep, ns);
fail_dec:
	ucounts_dec(ucounts, UCOUNT_USER_NAMESPACES);
	return ret;
}

int user_ns_unshare(u64 unshare_flags, struct cred **new_cred)
{
	// Without the flag this returns 0 and leaves *new_cred untouched, so the caller must have
	// initialised it.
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
	// The count alone tells which form a map has. Up to the inline limit the extents live in the
	// map itself and there are no arrays to free.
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
		// Saved together with the parent pointer, because both are needed after the namespace's
		// memory is gone.
		struct ucounts *ucounts = ns->ucounts;
		parent = ns->parent;
		free_map_arrays(&ns->gid_map);
		free_map_arrays(&ns->uid_map);
		free_map_arrays(&ns->projid_map);
		// The sysctl entries point into ns->ucount_max, so they must be unregistered before the
		// namespace is freed.
		user_ns_sysctls_retire(ns);
		key_namespace_release(ns);
		ns_free_inum(&ns->ns);
		kmem_cache_free(user_ns_cachep, ns);
		// This can drop the ucounts record and with it a reference on the parent. The child's own
		// reference, given up only in the loop condition, keeps the parent alive until then.
		ucounts_dec(ucounts, UCOUNT_USER_NAMESPACES);
		ns = parent;
	} while (atomic_dec_and_test(&parent->ns.count));
}

void __put_user_ns(struct user_namespace *ns)
{
	// The initial namespace outlives every reference to it.
	if (WARN_ON(ns == &init_user_ns))
		return;
	// Teardown is left to a worker, so that the context that dropped the last reference does not
	// have to do the unregistering and freeing itself.
	schedule_work(&ns->work);
}

/* The map files. */

static struct user_namespace *seq_user_ns(struct seq_file *seq) { return (struct user_namespace *)seq->private_; }

// The reader sees lower ids through its own namespace, or the parent when
// it reads its own namespace's map.
static struct user_namespace *map_reader_ns(struct seq_file *seq)
{
	struct user_namespace *ns = seq_user_ns(seq);
	struct user_namespace *lower_ns = seq->file ? seq->file->f_cred->user_ns : current_user_ns();
	// Seen through its own map, a lower id would only turn back into the upper one. For first 0
	// and lower_first 100000, a child of the initial namespace would read 0 where the parent's
	// view shows 100000.
	if (lower_ns == ns && lower_ns->parent)
		lower_ns = lower_ns->parent;
	return lower_ns;
}

static void *m_start(struct seq_file *seq, loff_t *ppos, const struct id_map *map)
{
	loff_t pos = *ppos;
	// The file position is an index into the extents, so each step can start afresh from it. A
	// position at or past the count ends the listing, and an unwritten map reads as empty.
	u32 extents = READ_ONCE(map->nr_extents);
	smp_rmb();
	if (pos >= extents)
		return nullptr;
	if (extents <= ID_MAP_INLINE_EXTENTS)
		return (void *)&map->extent[pos];
	return (void *)&map->forward[pos];
}

static void *uid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_user_ns(seq)->uid_map); }
static void *gid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_user_ns(seq)->gid_map); }
static void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &seq_user_ns(seq)->projid_map);
}

static void *uid_m_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	(*pos)++;
	return uid_m_start(seq, pos);
}
static void *gid_m_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	(*pos)++;
	return gid_m_start(seq, pos);
}
static void *projid_m_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	(*pos)++;
	return projid_m_start(seq, pos);
}
// Nothing to release: iteration takes no lock, since a published map is not rewritten.
static void m_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
}

static void m_show_line(struct seq_file *seq, const struct id_extent *extent, u32 lower)
{
	// A lower id that the reader's namespace does not map arrives as (u32)-1 and prints as
	// 4294967295.
	seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
}

static int uid_m_show(struct seq_file *seq, void *v)
{
	const struct id_extent *extent = (const struct id_extent *)v;
	m_show_line(seq, extent, from_kuid(map_reader_ns(seq), extent->lower_first));
	return 0;
}
static int gid_m_show(struct seq_file *seq, void *v)
{
	const struct id_extent *extent = (const struct id_extent *)v;
	m_show_line(seq, extent, from_kgid(map_reader_ns(seq), extent->lower_first));
	return 0;
}
static int projid_m_show(struct seq_file *seq, void *v)
{
	const struct id_extent *extent = (const struct id_extent *)v;
	m_show_line(seq, extent, from_kprojid(map_reader_ns(seq), extent->lower_first));
	return 0;
}

const struct seq_operations proc_uid_seq_operations = {uid_m_start, m_stop, uid_m_next, uid_m_show};
const struct seq_operations proc_gid_seq_operations = {gid_m_start, m_stop, gid_m_next, gid_m_show};
const struct seq_operations proc_projid_seq_operations = {projid_m_start, m_stop, projid_m_next, projid_m_show};

static bool ranges_overlap(u32 a_first, u32 a_count, u32 b_first, u32 b_count)
{
	// Counts must be at least 1, or the last id would fall before the first. Ranges 0 to 9 and 10
	// to 19 only touch: 9 >= 10 fails, so they do not overlap.
	u32 a_last = a_first + a_count - 1, b_last = b_first + b_count - 1;
	return a_first <= b_last && a_last >= b_first;
}

// Whether the extent's upper or lower range meets one already in the map.
static bool mappings_overlap(const struct id_map *map, const struct id_extent *extent)
{
	// Both sides must stay disjoint. A shared upper id would make translation down ambiguous, and
	// a shared lower id translation up.
	const struct id_extent *all = map->nr_extents <= ID_MAP_INLINE_EXTENTS ? map->extent : map->forward;
	for (u32 i = 0; i < map->nr_extents; i++) {
		const struct id_extent *prev = &all[i];
		if (ranges_overlap(prev->first, prev->count, extent->first, extent->count) ||
		    ranges_overlap(prev->lower_first, prev->count, extent->lower_first, extent->count))
			return true;
	}
	return false;
}

static int insert_extent(struct id_map *map, const struct id_extent *extent)
{
	if (map->nr_extents == ID_MAP_INLINE_EXTENTS) {
		// Sized for the largest map at once, so later inserts never have to grow it. If allocation
		// fails, the count still says inline and cleanup frees no array.
		auto *forward = (struct id_extent *)kmalloc_array(ID_MAP_MAX_EXTENTS, sizeof(struct id_extent),
								  GFP_KERNEL);
		if (!forward)
			return -ENOMEM;
		memcpy(forward, map->extent, map->nr_extents * sizeof(struct id_extent));
		map->forward = forward;
		// Lets free_new_map pass the pointer to kfree if parsing fails before sort_idmaps has
		// built the second array.
		map->reverse = nullptr;
	}
	struct id_extent *dest = map->nr_extents < ID_MAP_INLINE_EXTENTS ? &map->extent[map->nr_extents]
									: &map->forward[map->nr_extents];
	*dest = *extent;
	map->nr_extents++;
	return 0;
}

static int cmp_extents_forward(const void *a, const void *b)
{
	const struct id_extent *e1 = (const struct id_extent *)a, *e2 = (const struct id_extent *)b;
	// Compared rather than subtracted, since the difference of two u32 values may not fit an int.
	return e1->first < e2->first ? -1 : e1->first > e2->first ? 1 : 0;
}
static int cmp_extents_reverse(const void *a, const void *b)
{
	const struct id_extent *e1 = (const struct id_extent *)a, *e2 = (const struct id_extent *)b;
	return e1->lower_first < e2->lower_first ? -1 : e1->lower_first > e2->lower_first ? 1 : 0;
}

// Large maps keep two sorted copies, so both directions are a binary search.
static int sort_idmaps(struct id_map *map)
{
	// Small maps stay in the order they were written, because idmap_find scans them linearly.
	if (map->nr_extents <= ID_MAP_INLINE_EXTENTS)
		return 0;
	sort(map->forward, map->nr_extents, sizeof(struct id_extent), cmp_extents_forward, nullptr);
	// The copy includes lower_first, so the lower ids must already be translated through the
	// parent's map; otherwise the two arrays would disagree.
	map->reverse = (struct id_extent *)kmemdup(map->forward, map->nr_extents * sizeof(struct id_extent), GFP_KERNEL);
	if (!map->reverse)
		return -ENOMEM;
	sort(map->reverse, map->nr_extents, sizeof(struct id_extent), cmp_extents_reverse, nullptr);
	return 0;
}

// A map that hands out the parent's root id must come from someone who
// could have set file capabilities there.
static bool verify_root_map(const struct file *file, struct user_namespace *map_ns, const struct id_map *new_map)
{
	const struct user_namespace *file_ns = file->f_cred->user_ns;
	const struct id_extent *all = new_map->nr_extents <= ID_MAP_INLINE_EXTENTS ? new_map->extent : new_map->forward;
	bool maps_root = false;

	// The lower ids are still the parent's at this point, so the check has to run before
	// idmap_write translates them. Ranges do not wrap, so only one that starts at 0 can contain id
	// 0.
	for (u32 i = 0; i < new_map->nr_extents; i++)
		if (all[i].lower_first == 0)
			maps_root = true;
	if (!maps_root)
		return true;
	// An opener already inside the new namespace got full capabilities on creation, which say
	// nothing about the parent. The state recorded at creation decides instead.
	if (map_ns == file_ns)
		return map_ns->parent_could_setfcap;
	return file_ns_capable(file, map_ns->parent, CAP_SETFCAP);
}

static bool new_idmap_permitted(const struct file *file, struct user_namespace *ns, int cap_setid,
				const struct id_map *new_map)
{
	const struct cred *cred = file->f_cred;

	if (cap_setid == CAP_SETUID && !verify_root_map(file, ns, new_map))
		return false;
	// The owner may map itself alone without any capability.
	if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && uid_eq(ns->owner, cred->euid)) {
		// The lower id is in the parent's terms. It is translated to a kernel id before being
		// compared with the opener's effective id.
		u32 id = new_map->extent[0].lower_first;
		if (cap_setid == CAP_SETUID && uid_eq(make_kuid(ns->parent, id), cred->euid))
			return true;
		// Its own group only once setgroups can no longer drop groups.
		if (cap_setid == CAP_SETGID && !(ns->flags & USERNS_SETGROUPS_ALLOWED) &&
		    gid_eq(make_kgid(ns->parent, id), cred->egid))
			return true;
	}
	// projid_map_write passes -1, which is not a valid capability, so project id maps skip the
	// capability test.
	if (!cap_valid(cap_setid))
		return true;
	// Both the writer and the opener must hold it, so that an opened file
	// handed to a privileged task grants nothing.
	return ns_capable(ns->parent, cap_setid) && file_ns_capable(file, ns->parent, cap_setid);
}

static const char *skip_blanks(const char *p)
{
	// isspace also accepts a newline, so that is excluded to keep the skip within one line.
	while (*p && isspace(*p) && *p != '\n')
		p++;
	return p;
}

// One unsigned decimal number; *end at the first byte after it.
static bool parse_u32(const char *p, const char **end, u32 *val)
{
	u64 v = 0;
	if (!isdigit(*p))
		return false;
	while (isdigit(*p)) {
		v = v * 10 + (u64)(*p - '0');
		// Tested after each digit, so v never comes near the limit of u64 however long the number
		// is. 4294967295 passes and 4294967296 fails.
		if (v > 0xffffffffULL)
			return false;
		p++;
	}
	*val = (u32)v;
	*end = p;
	return true;
}

// Parses "first lower_first count" lines into new_map.
static int parse_map_text(char *kbuf, struct id_map *new_map)
{
	char *pos = kbuf, *next_line;
	int ret;

	for (; pos; pos = next_line) {
		struct id_extent extent;
		const char *p;

		next_line = strchr(pos, '\n');
		if (next_line) {
			*next_line = '\0';
			next_line++;
			// A newline at the very end does not start another line. A blank line elsewhere is
			// still parsed and fails for want of a digit.
			if (*next_line == '\0')
				next_line = nullptr;
		}
		p = skip_blanks(pos);
		if (!parse_u32(p, &p, &extent.first) || !isspace(*p))
			return -EINVAL;
		p = skip_blanks(p);
		if (!parse_u32(p, &p, &extent.lower_first) || !isspace(*p))
			return -EINVAL;
		p = skip_blanks(p);
		// Unlike the first two numbers, the count may be followed directly by the end of the line.
		if (!parse_u32(p, &p, &extent.count) || (*p && !isspace(*p)))
			return -EINVAL;
		p = skip_blanks(p);
		if (*p)
			return -EINVAL;

		// (u32)-1 is the "no mapping" result, so no range may start there.
		if (extent.first == (u32)-1 || extent.lower_first == (u32)-1)
			return -EINVAL;
		// A count of 0, or a range past the last id.
		if (extent.first + extent.count <= extent.first ||
		    extent.lower_first + extent.count <= extent.lower_first)
			return -EINVAL;
		if (mappings_overlap(new_map, &extent))
			return -EINVAL;
		if (new_map->nr_extents == ID_MAP_MAX_EXTENTS)
			return -EINVAL;
		ret = insert_extent(new_map, &extent);
		if (ret)
			return ret;
		// More text follows but the map is full, so the write fails here without parsing the next
		// line.
		if (next_line && new_map->nr_extents == ID_MAP_MAX_EXTENTS)
			return -EINVAL;
	}
	return new_map->nr_extents ? 0 : -EINVAL;
}

// Only for a map that was never published. Once idmap_write has copied the array pointers to the
// live map, freeing them here would pull them from under readers.
static void free_new_map(struct id_map *map)
{
	if (map->nr_extents > ID_MAP_INLINE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
	map->forward = map->reverse = nullptr;
	map->nr_extents = 0;
}

ssize_t idmap_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos, int cap_setid,
		    struct id_map *map, struct id_map *parent_map)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *map_ns = seq_user_ns(seq);
	struct id_map new_map = {};
	ssize_t ret;

	// The whole map has to come in one write at offset 0 and be shorter than a page; it cannot be
	// built up in pieces.
	if (*ppos != 0 || count >= PAGE_SIZE)
		return -EINVAL;
	char *kbuf = (char *)memdup_user_nul(buf, count);
	if (IS_ERR(kbuf))
		return PTR_ERR(kbuf);

	// Taken after the text is copied from user space, so a page fault there does not hold up other
	// map writers.
	mutex_lock(&user_ns_state_mutex);
	ret = -EPERM;
	// Written once: ids handed out cannot be taken back.
	if (map->nr_extents != 0)
		goto out;
	if (cap_valid(cap_setid) && !file_ns_capable(file, map_ns, CAP_SYS_ADMIN))
		goto out;

	ret = parse_map_text(kbuf, &new_map);
	if (ret)
		goto out_free;

	ret = -EPERM;
	if (!new_idmap_permitted(file, map_ns, cap_setid, &new_map))
		goto out_free;

	{
		struct id_extent *all = new_map.nr_extents <= ID_MAP_INLINE_EXTENTS ? new_map.extent : new_map.forward;
		for (u32 i = 0; i < new_map.nr_extents; i++) {
			// Each range must lie inside one extent of the parent's map. If the parent maps 0 to
			// 100000 for 65536 ids, a child line "0 1000 10" is stored with lower_first 101000. An
			// unwritten parent map maps nothing, so the write fails with -EPERM.
			u32 lower_first = idmap_map_range_down(parent_map, all[i].lower_first, all[i].count);
			if (lower_first == (u32)-1)
				goto out_free;
			all[i].lower_first = lower_first;
		}
	}
	ret = sort_idmaps(&new_map);
	if (ret)
		goto out_free;

	if (new_map.nr_extents <= ID_MAP_INLINE_EXTENTS) {
		memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
	} else {
		// The live map now owns both arrays, which is why the success path jumps past
		// free_new_map.
		map->forward = new_map.forward;
		map->reverse = new_map.reverse;
	}
	// Readers take no lock: the count goes last.
	smp_wmb();
	map->nr_extents = new_map.nr_extents;
	*ppos = (loff_t)count;
	ret = (ssize_t)count;
	goto out;

out_free:
	free_new_map(&new_map);
out:
	mutex_unlock(&user_ns_state_mutex);
	kfree(kbuf);
	return ret;
}

// The opener must live in the map's namespace or its parent; the initial
// maps are fixed.
static ssize_t map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos, int cap,
			 size_t map_offset)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *ns = seq_user_ns(seq);
	struct user_namespace *opener_ns = file->f_cred->user_ns;

	if (!ns->parent)
		return -EPERM;
	if (opener_ns != ns && opener_ns != ns->parent)
		return -EPERM;
	// The one offset selects the same kind of map in the namespace and in its parent, so uid
	// ranges are translated through uid maps, gid ranges through gid maps, and so on.
	return idmap_write(file, buf, size, ppos, cap, (struct id_map *)((char *)ns + map_offset),
			   (struct id_map *)((char *)ns->parent + map_offset));
}

ssize_t uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return map_write(file, buf, size, ppos, CAP_SETUID, offsetof(struct user_namespace, uid_map));
}
ssize_t gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return map_write(file, buf, size, ppos, CAP_SETGID, offsetof(struct user_namespace, gid_map));
}
ssize_t projid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return map_write(file, buf, size, ppos, -1, offsetof(struct user_namespace, projid_map));
}

/* The setgroups switch. */

int setgroups_show(struct seq_file *seq, void *v)
{
	(void)v;
	struct user_namespace *ns = seq_user_ns(seq);
	unsigned long userns_flags = READ_ONCE(ns->flags);
	seq_printf(seq, "%s\n", (userns_flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

ssize_t setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct user_namespace *ns = seq_user_ns(seq);
	char kbuf[8];
	const char *pos;
	bool setgroups_allowed;
	ssize_t ret;

	// At most 7 bytes fit beside the terminator, enough for "allow" or "deny" with a newline.
	if (*ppos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	kbuf[count] = '\0';
	pos = kbuf;
	if (!strncmp(pos, "allow", 5)) {
		pos += 5;
		setgroups_allowed = true;
	} else if (!strncmp(pos, "deny", 4)) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	// Only white space may follow the word, so "allowed" is refused although its first five
	// letters match.
	while (*pos && isspace(*pos))
		pos++;
	if (*pos)
		return -EINVAL;

	ret = -EPERM;
	mutex_lock(&user_ns_state_mutex);
	// Writing "allow" never sets the flag; it succeeds without effect while setgroups is still
	// allowed. Writing "deny" again also succeeds, as long as no gid map exists.
	if (setgroups_allowed) {
		// Once denied, never again: a child may rely on it.
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			goto out_unlock;
	} else {
		// Too late once the gid map exists: it may already have been used.
		if (ns->gid_map.nr_extents != 0)
			goto out_unlock;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	mutex_unlock(&user_ns_state_mutex);
	*ppos = (loff_t)count;
	return (ssize_t)count;
out_unlock:
	mutex_unlock(&user_ns_state_mutex);
	return ret;
}

/* Namespace operations. */

static struct user_namespace *to_user_ns(struct namespace_common *ns)
{
	return container_of(ns, struct user_namespace, ns);
}

static struct namespace_common *user_ns_get_op(struct task_struct *task)
{
	// Keeps the task's credentials from being freed before the reference on their namespace is
	// taken.
	rcu_read_lock();
	struct user_namespace *user_ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	return user_ns ? &user_ns->ns : nullptr;
}

static void user_ns_put_op(struct namespace_common *ns) { put_user_ns(to_user_ns(ns)); }

int user_ns_install(struct namespace_install_set *nsset, struct namespace_common *ns)
{
	struct user_namespace *user_ns = to_user_ns(ns);

	// Entering one's own namespace would regain capabilities dropped in it.
	if (user_ns == current_user_ns())
		return -EINVAL;
	// Threads share credentials' meaning; a shared fs context would leak the root.
	if (!thread_group_empty(current))
		return -EINVAL;
	if (current->fs && current->fs->users != 1)
		return -EINVAL;
	// The capability is needed in the target namespace, not in the caller's current one.
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct cred *cred = (nsset->flags & DUP_NEWUSER) ? nsset->cred : nullptr;
	if (!cred)
		return -EINVAL;
	// user_ns_set_cred overwrites the pointer without dropping its reference, so the old one is
	// given up first and a new one taken for the target.
	put_user_ns(cred->user_ns);
	user_ns_set_cred(cred, get_user_ns(user_ns));
	// Accounting records are keyed by namespace and uid, so this must follow the switch of
	// cred->user_ns.
	if (cred_update_ucounts(cred) < 0)
		return -EINVAL;
	return 0;
}

static struct user_namespace *user_ns_owner(struct namespace_common *ns) { return to_user_ns(ns)->parent; }

struct namespace_common *ns_get_owner_op(struct namespace_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner, *p;

	// The owner is visible only from inside it or below.
	owner = p = ns->ops->owner(ns);
	// Climbs from the owner towards the initial namespace and succeeds on meeting the caller's
	// own. The caller must therefore be in the owner or in one of its ancestors; running past the
	// top gives -EPERM.
	for (;;) {
		if (!p)
			return (struct namespace_common *)ERR_PTR(-EPERM);
		if (p == my_user_ns)
			break;
		p = p->parent;
	}
	// The result carries a new reference, which the caller has to drop.
	return &get_user_ns(owner)->ns;
}

const struct namespace_ops user_ns_ops = {
	"user", nullptr, (int)DUP_NEWUSER, user_ns_get_op, user_ns_put_op, user_ns_install, user_ns_owner,
	ns_get_owner_op,
};

