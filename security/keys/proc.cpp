// /proc/keys (the keys the reader may view) and /proc/key-users (the
// accounting of each user).
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/timekeeping.h>
#include <zelvo/sprintf.h>

static const struct cred *key_proc_cred(struct seq_file *m)
{
	return m->file ? m->file->f_cred : current_cred();
}

static struct user_namespace *key_proc_ns(struct seq_file *m) { return key_proc_cred(m)->user_ns; }

// ---- /proc/keys -----------------------------------------------------------------------

static struct rb_node *keys_first_mapped(struct user_namespace *ns, key_serial_t from)
{
	struct rb_node *n = key_serials.node, *best = nullptr;

	// The first key with serial at least from.
	while (n) {
		struct key *key = rb_entry(n, struct key, serial_node);
		if (from <= key->serial) {
			best = n;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	for (; best; best = rb_next(best))
		if (kuid_has_mapping(ns, rb_entry(best, struct key, serial_node)->user->uid))
			return best;
	return nullptr;
}

static void *keys_file_start(struct seq_file *m, loff_t *pos)
{
	struct rb_node *n;

	if (*pos > 0x7fffffff)
		return nullptr;
	n = keys_first_mapped(key_proc_ns(m), (key_serial_t)*pos);
	if (n)
		*pos = rb_entry(n, struct key, serial_node)->serial;
	return n;
}

static void *keys_file_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct user_namespace *ns = key_proc_ns(m);
	struct rb_node *n = rb_next((struct rb_node *)v);

	while (n && !kuid_has_mapping(ns, rb_entry(n, struct key, serial_node)->user->uid))
		n = rb_next(n);
	if (n)
		*pos = rb_entry(n, struct key, serial_node)->serial;
	else
		(*pos)++;
	return n;
}

static void keys_file_stop(struct seq_file *m, void *v) { (void)m, (void)v; }

// The expiry column.
void key_proc_expiry_text(time64_t expiry, time64_t now, char *buf, size_t size)
{
	u64 t;

	if (expiry == KEY_EXPIRY_NEVER) {
		snprintf(buf, size, "perm");
		return;
	}
	if (now >= expiry) {
		snprintf(buf, size, "expd");
		return;
	}
	t = (u64)(expiry - now);
	if (t < 60)
		snprintf(buf, size, "%llus", (unsigned long long)t);
	else if (t < 60 * 60)
		snprintf(buf, size, "%llum", (unsigned long long)(t / 60));
	else if (t < 60 * 60 * 24)
		snprintf(buf, size, "%lluh", (unsigned long long)(t / (60 * 60)));
	else if (t < 60 * 60 * 24 * 7)
		snprintf(buf, size, "%llud", (unsigned long long)(t / (60 * 60 * 24)));
	else
		snprintf(buf, size, "%lluw", (unsigned long long)(t / (60 * 60 * 24 * 7)));
}

static int keys_file_show(struct seq_file *m, void *v)
{
	struct key *key = rb_entry((struct rb_node *)v, struct key, serial_node);
	const struct cred *cred = key_proc_cred(m);
	struct user_namespace *ns = cred->user_ns;
	bool possessed = false;
	unsigned long flags;
	short state;
	char xbuf[16];

	if (key->perm & KEY_POS_VIEW) {
		struct key_search_context ctx = {};
		tagged_key ref;

		ctx.index_key = key->index_key;
		ctx.cred = cred;
		ctx.match.cmp = key_match_identity;
		ctx.match.raw_data = key;
		ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
		ctx.flags = KEY_SEARCH_NO_STATE_CHECK | KEY_SEARCH_RECURSE;
		rcu_read_lock();
		ref = cred_keyrings_search(&ctx);
		rcu_read_unlock();
		if (!IS_ERR(ref)) {
			possessed = tagged_key_ptr(ref) == key;
			tagged_key_put(ref);
		}
	}
	if (key_task_permission(make_tagged_key(key, possessed), cred, KEY_NEED_VIEW) < 0)
		return 0;

	key_proc_expiry_text(READ_ONCE(key->expiry), ktime_get_real_seconds(), xbuf, sizeof(xbuf));
	flags = READ_ONCE(key->flags);
	state = key_read_state(key);
#define showflag(bit, c) ((flags & (1UL << (bit))) ? (c) : '-')
	seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial, state != 0 ? 'I' : '-',
		   showflag(KEY_FLAG_REVOKED, 'R'), showflag(KEY_FLAG_DEAD, 'D'), showflag(KEY_FLAG_CHARGED, 'Q'),
		   showflag(KEY_FLAG_UNDER_CONSTRUCTION, 'U'), state < 0 ? 'N' : '-',
		   showflag(KEY_FLAG_INVALIDATED, 'i'), refcount_read(&key->usage), xbuf, key->perm,
		   from_kuid_munged(ns, key->uid), from_kgid_munged(ns, key->gid), key_type_of(key)->name);
#undef showflag
	if (key_type_of(key)->describe)
		key_type_of(key)->describe(key, m);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations keys_file = {
	.start = keys_file_start,
	.stop = keys_file_stop,
	.next = keys_file_next,
	.show = keys_file_show,
};

// ---- /proc/key-users ----------------------------------------------------------------------

static struct rb_node *key_users_next_mapped(struct rb_node *n, struct user_namespace *ns)
{
	while (n && !kuid_has_mapping(ns, rb_entry(n, struct key_account, node)->uid))
		n = rb_next(n);
	return n;
}

static void *key_users_start(struct seq_file *m, loff_t *pos)
{
	struct user_namespace *ns = key_proc_ns(m);
	struct rb_node *n = key_users_next_mapped(rb_first(&key_accounts), ns);

	for (loff_t i = *pos; n && i > 0; i--)
		n = key_users_next_mapped(rb_next(n), ns);
	return n;
}

static void *key_users_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return key_users_next_mapped(rb_next((struct rb_node *)v), key_proc_ns(m));
}

static void key_users_stop(struct seq_file *m, void *v) { (void)m, (void)v; }

static int key_users_show(struct seq_file *m, void *v)
{
	struct key_account *user = rb_entry((struct rb_node *)v, struct key_account, node);

	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(key_proc_ns(m), user->uid),
		   refcount_read(&user->usage), atomic_read(&user->owned_keys), atomic_read(&user->instantiated_keys),
		   user->charged_keys, key_maxkeys_of(user->uid), user->charged_bytes, key_maxbytes_of(user->uid));
	return 0;
}

static const struct seq_operations key_users_file = {
	.start = key_users_start,
	.stop = key_users_stop,
	.next = key_users_next,
	.show = key_users_show,
};

const struct seq_operations *const key_proc_keys_ops = &keys_file;
const struct seq_operations *const key_proc_users_ops = &key_users_file;

static int key_proc_files(void)
{
	if (!proc_create_seq("keys", 0, nullptr, &keys_file))
		panic("Cannot create /proc/keys\n");
	if (!proc_create_seq("key-users", 0, nullptr, &key_users_file))
		panic("Cannot create /proc/key-users\n");
	return 0;
}
device_initcall(key_proc_files);
