// Keys: allocation within the owners' quotas, serials, instantiation,
// update, revocation, expiry, and the registry of key types.
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/random.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>
#include <zelvo/wait_bit.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <net/net_namespace.h>

// Takes keys from a type name, description and payload to a live key linked into a keyring, then
// updates, expires or revokes them. Creation finds the type under the registry's read lock,
// preparses the payload, prepares a link edit on the keyring, allocates and charges the key, and
// last instantiates it and commits the link. A key's state is 0 until it is instantiated, 1 once
// usable, and a negative error if it was rejected. A key that has a serial is not freed here: the
// last put only wakes the collector, which finds it through key_serials and gives back its
// charges. keys_start must run first, since it makes the cache and fills the type list.
struct kmem_cache *key_jar;
struct rb_root key_serials = RB_ROOT;
struct rb_root key_accounts = RB_ROOT;
LIST_HEAD(key_type_registry);
DECLARE_RWSEM(key_type_registry_sem);
// Guards the step out of state 0: of two callers finishing the same key, one does the work and the
// other gets -EBUSY.
DEFINE_MUTEX(key_instantiation_mutex);

unsigned int key_quota_maxkeys = 200;
unsigned int key_quota_maxbytes = 20000;
unsigned int key_quota_root_maxkeys = 1000000;
unsigned int key_quota_root_maxbytes = 25000000;

// The starting reference belongs to no key, so keys releasing theirs cannot bring the count to
// zero.
struct key_tag key_default_domain_tag = {.rcu = {}, .usage = REFCOUNT_INIT(1), .removed = false};

// Start-up made two keys of uid 0 before there was a tree (the user and
// user-session keyrings of root are counted as owned and instantiated).
struct key_account key_account_root = {
	.node = {},
	.cons_lock = __MUTEX_INITIALIZER(key_account_root.cons_lock),
	.lock = {},
	.usage = REFCOUNT_INIT(3),
	.owned_keys = ATOMIC_INIT(2),
	.instantiated_keys = ATOMIC_INIT(2),
	.uid = 0,
	.charged_keys = 0,
	.charged_bytes = 0,
};

// ---- Accounts ---------------------------------------------------------------

static struct key_account *key_account_search(kuid_t uid)
{
	// The account is returned without a reference; key_account_get takes one before handing it
	// out.
	struct rb_node *n = key_accounts.node;

	while (n) {
		struct key_account *user = rb_entry(n, struct key_account, node);
		if (uid < user->uid)
			n = n->left;
		else if (uid > user->uid)
			n = n->right;
		else
			return user;
	}
	return nullptr;
}

// An equal uid would go to the right and leave two accounts for one owner, so callers must know
// the uid is absent. key_account_get searches once more just before it inserts.
static void key_account_insert(struct key_account *user)
{
	struct rb_node **p = &key_accounts.node, *parent = nullptr;

	while (*p) {
		parent = *p;
		if (user->uid < rb_entry(parent, struct key_account, node)->uid)
			p = &parent->left;
		else
			p = &parent->right;
	}
	rb_link_node(&user->node, parent, p);
	rb_insert_color(&user->node, &key_accounts);
}

// Returns the account with a reference for the caller, or null when memory runs out. A miss takes
// two rounds: the first allocates a candidate, the second searches again and, on a second miss,
// leaves the loop to insert it. If the second search does find an account, the candidate is freed;
// on a first-round hit it is still null and kfree does nothing.
struct key_account *key_account_get(kuid_t uid)
{
	struct key_account *candidate = nullptr, *user;

	for (;;) {
		user = key_account_search(uid);
		if (user) {
			refcount_inc(&user->usage);
			kfree(candidate);
			return user;
		}
		if (candidate)
			break;
		// The allocation may sleep: outside the (empty) tree lock, then search again.
		candidate = (struct key_account *)kmalloc(sizeof(*candidate), GFP_KERNEL);
		if (!candidate)
			return nullptr;
	}
	// kmalloc does not clear memory, so the counters are set by hand before the account can be
	// found. The one reference is the caller's.
	refcount_set(&candidate->usage, 1);
	atomic_set(&candidate->owned_keys, 0);
	atomic_set(&candidate->instantiated_keys, 0);
	candidate->uid = uid;
	candidate->charged_keys = 0;
	candidate->charged_bytes = 0;
	mutex_init(&candidate->cons_lock);
	key_account_insert(candidate);
	return candidate;
}

void key_account_release(struct key_account *user)
{
	if (refcount_dec_and_test(&user->usage)) {
		// Out of the tree before the free, or a later search would walk through freed memory.
		rb_erase(&user->node, &key_accounts);
		kfree(user);
	}
}

// ---- Serials ----------------------------------------------------------------

// A taken serial moves up to the next free one, wrapping to 3.
void key_serial_insert(struct key *key)
{
	struct rb_node *parent, **p;
	struct key *xkey;

// Each attempt descends from the root, because a changed serial may belong under a different
// parent.
attempt_insertion:
	parent = nullptr;
	p = &key_serials.node;
	while (*p) {
		parent = *p;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			p = &(*p)->left;
		else if (key->serial > xkey->serial)
			p = &(*p)->right;
		else
			goto serial_exists;
	}
	rb_link_node(&key->serial_node, parent, p);
	rb_insert_color(&key->serial_node, &key_serials);
	return;

serial_exists:
	// Steps the serial and the tree position together, so a run of taken serials costs one
	// descent, not one each. With 7, 8 and 10 taken, a key with 7 becomes 8, meets 8, becomes 9,
	// sees that 10 is larger, and goes back to be inserted as 9.
	for (;;) {
		key->serial = (key_serial_t)((u32)key->serial + 1);
		if (key->serial < 3) {
			key->serial = 3;
			// After the wrap, parent no longer neighbours the serial, so the walk cannot go on
			// from it.
			goto attempt_insertion;
		}
		parent = rb_next(parent);
		if (!parent)
			goto attempt_insertion;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			goto attempt_insertion;
	}
}

// Random serials in 3..0x7fffffff.
static void key_assign_serial(struct key *key)
{
	// Draws below 3 are thrown away and repeated. A clash with a taken serial is left to
	// key_serial_insert.
	do {
		get_random_bytes(&key->serial, sizeof(key->serial));
		key->serial >>= 1;
	} while (key->serial < 3);
	key_serial_insert(key);
}

// Returns the key with a reference, or -ENOKEY. A key whose count has reached zero stays in the
// tree until the collector erases it; refcount_inc_not_zero makes it count as absent instead of
// bringing it back.
struct key *key_lookup_serial(key_serial_t serial)
{
	struct rb_node *n = key_serials.node;

	while (n) {
		struct key *key = rb_entry(n, struct key, serial_node);
		if (serial < key->serial)
			n = n->left;
		else if (serial > key->serial)
			n = n->right;
		else if (!refcount_inc_not_zero(&key->usage))
			break;
		else
			return key;
	}
	return (struct key *)ERR_PTR(-ENOKEY);
}

// ---- Allocation ---------------------------------------------------------------

// Charges one key of quota_bytes to user unless the limits refuse it.
static bool key_charge_fits(const struct key_account *user, unsigned int keys, unsigned int bytes)
{
	// This only tests and changes no counter; key_alloc adds the charge itself.
	unsigned int maxkeys = key_maxkeys_of(user->uid), maxbytes = key_maxbytes_of(user->uid);
	unsigned int nbytes = (unsigned int)user->charged_bytes + bytes;

	// The last comparison catches a sum that wraps: 20 bytes charged plus 4294967280 gives 4,
	// which is under the limit but also under 20, so it is refused.
	return (unsigned int)user->charged_keys + keys <= maxkeys && nbytes <= maxbytes &&
	       nbytes >= (unsigned int)user->charged_bytes;
}

// Returns a key in state 0 with one reference, already in the serial tree; the caller still has to
// instantiate it. Failures come back as error pointers with the charge and the account reference
// undone.
struct key *key_alloc(struct key_type *type, const char *description, kuid_t uid, kgid_t gid,
		      const struct cred *cred, u32 perm, unsigned long flags, struct link_restriction *restriction)
{
	struct key_account *user;
	struct key *key;
	size_t desclen, quota_bytes;
	int ret;

	(void)cred;
	if (!description || !*description)
		return (struct key *)ERR_PTR(-EINVAL);
	if (type->vet_description) {
		ret = type->vet_description(description);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}
	desclen = strlen(description);
	// Description, its terminating zero and the type's default payload: "abc" with a def_datalen
	// of 32 costs 3 + 1 + 32 = 36 bytes.
	quota_bytes = desclen + 1 + type->def_datalen;

	user = key_account_get(uid);
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);

	// KEY_ALLOC_QUOTA_OVERRUN skips the limit but still charges; KEY_ALLOC_NOT_IN_QUOTA does
	// neither. The charge is made before the allocations, so the no_memory path has to take it
	// back.
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		if (!(flags & KEY_ALLOC_QUOTA_OVERRUN) && !key_charge_fits(user, 1, (unsigned int)quota_bytes)) {
			key_account_release(user);
			return (struct key *)ERR_PTR(-EDQUOT);
		}
		user->charged_keys++;
		user->charged_bytes += (int)quota_bytes;
	}

	key = (struct key *)kmem_cache_zalloc(key_jar, GFP_KERNEL);
	if (!key)
		goto no_memory;
	// The prefix and the hash must be built just as key_create_common builds its own index, or the
	// key would not match the link prepared for it.
	key->index_key.prefix = (u32)desclen & 0xffff;
	key->index_key.description = (const char *)kmemdup(description, desclen + 1, GFP_KERNEL);
	if (!key->index_key.description) {
		// The key has no serial and is not counted yet, so it goes straight back to the cache and
		// not through the collector.
		kmem_cache_free(key_jar, key);
		goto no_memory;
	}
	key->index_key.type = type;
	keyring_index_hash(&key->index_key);

	refcount_set(&key->usage, 1);
	init_rwsem(&key->sem);
	key->user = user;
	key->quota_bytes = (u16)quota_bytes;
	key->data_len = (u16)type->def_datalen;
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	key->expiry = KEY_EXPIRY_NEVER;
	key->restriction = restriction;
	key->last_use = ktime_get_real_seconds();

	// Remembers the charge for the collector, which returns it only for keys with this flag. Plain
	// writes to flags are enough while nobody else can reach the key.
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		key->flags |= 1UL << KEY_FLAG_CHARGED;
	if (flags & KEY_ALLOC_BUILT_IN)
		key->flags |= 1UL << KEY_FLAG_BUILT_IN;
	if (flags & KEY_ALLOC_USER_KEYRING)
		key->flags |= 1UL << KEY_FLAG_USER_KEYRING;
	if (flags & KEY_ALLOC_SET_KEEP)
		key->flags |= 1UL << KEY_FLAG_KEEP;

	// The key was zeroed, so its tag comes from keyring_index_hash above. The collector drops this
	// reference when it frees the key.
	refcount_inc(&key->index_key.domain_tag->usage);
	atomic_inc(&user->owned_keys);
	// Must stay last: from here key_lookup_serial and the collector can find the key, so its
	// fields have to be complete.
	key_assign_serial(key);
	return key;

no_memory:
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		user->charged_keys--;
		user->charged_bytes -= (int)quota_bytes;
	}
	key_account_release(user);
	return (struct key *)ERR_PTR(-ENOMEM);
}

// Moves the charge along with the payload size. A key with data_len 32 and quota_bytes 36 that
// reserves 10 has a delta of -22, so the account drops by 22 and quota_bytes becomes 14. A key
// outside the quota only gets the new data_len, and on -EDQUOT nothing has changed.
int key_payload_reserve(struct key *key, size_t data_len)
{
	int delta = (int)data_len - key->data_len;

	if (delta != 0 && key_flag(key, KEY_FLAG_CHARGED)) {
		struct key_account *user = key->user;
		unsigned int maxbytes = key_maxbytes_of(key->user->uid);
		unsigned int nbytes = (unsigned int)user->charged_bytes + (unsigned int)delta;

		// Only growth can be refused. For a shrink, the sum being below the old charge is the
		// normal result, not a sign of wrapping.
		if (delta > 0 && (nbytes > maxbytes || nbytes < (unsigned int)user->charged_bytes))
			return -EDQUOT;
		user->charged_bytes += delta;
		key->quota_bytes = (u16)(key->quota_bytes + delta);
	}
	key->data_len = (u16)data_len;
	return 0;
}

int generic_key_instantiate(struct key *key, struct key_prep *prep)
{
	int ret = key_payload_reserve(key, prep->quota_bytes);

	if (ret == 0) {
		// Publishes the first word with the ordering RCU readers need, so they see the data behind
		// it complete.
		rcu_assign_pointer(key->payload.rcu_data0, prep->payload.data[0]);
		key->payload.data[1] = prep->payload.data[1];
		key->payload.data[2] = prep->payload.data[2];
		key->payload.data[3] = prep->payload.data[3];
		// The key owns these pointers now. Clearing them keeps a later free_preparse from finding
		// them; if the reservation failed, prep still holds them.
		for (void *&w : prep->payload.data)
			w = nullptr;
	}
	return ret;
}

// ---- Instantiation ------------------------------------------------------------

static int key_instantiate_locked(struct key *key, struct key_prep *prep, struct key *keyring,
				  struct key *authkey, struct assoc_array_edit **edit)
{
	bool awaken = false;
	// This stands if the key has already left state 0. With a keyring, the caller must have locked
	// and prepared the link first, since only the commit happens here.
	int ret = -EBUSY;

	mutex_lock(&key_instantiation_mutex);
	if (key_read_state(key) == 0) {
		ret = key_type_of(key)->instantiate(key, prep);
		if (ret == 0) {
			// Pairs with the collector, which lowers this count for a freed key whose state is not
			// 0.
			atomic_inc(&key->user->instantiated_keys);
			key_set_state(key, 1);
			awaken = test_and_clear_bit(KEY_FLAG_UNDER_CONSTRUCTION, &key->flags);
			if (keyring) {
				// A key linked into a keyring marked KEEP takes the mark over.
				if (key_flag(keyring, KEY_FLAG_KEEP))
					set_bit(KEY_FLAG_KEEP, &key->flags);
				key_link_commit(keyring, key, edit);
			}
			if (authkey)
				key_invalidate(authkey);
			if (prep->expiry != KEY_EXPIRY_NEVER)
				key_expire_at(key, prep->expiry);
		}
	}
	mutex_unlock(&key_instantiation_mutex);
	// Waiters are woken after the mutex is dropped, and only if the construction bit was really
	// set.
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_UNDER_CONSTRUCTION);
	return ret;
}

// Preparses before any lock is taken, since the restriction check needs the parsed payload. Once
// key_link_lock_target has succeeded, each way out passes key_link_finish; a failure before that
// goes straight to out_free.
int key_instantiate_and_link(struct key *key, const void *data, size_t data_len, struct key *keyring,
			     struct key *authkey)
{
	struct key_prep prep = {};
	struct assoc_array_edit *edit = nullptr;
	struct key_type *type = key_type_of(key);
	int ret;

	prep.given_description = key_description(key);
	prep.data = data;
	prep.data_len = data_len;
	// Default for types whose preparse sets no size: it equals the data_len from key_alloc, so
	// key_payload_reserve sees a delta of 0.
	prep.quota_bytes = type->def_datalen;
	prep.expiry = KEY_EXPIRY_NEVER;
	if (type->preparse) {
		ret = type->preparse(&prep);
		if (ret < 0)
			goto out_free;
	}
	if (keyring) {
		ret = key_link_lock_target(keyring, &key->index_key);
		if (ret < 0)
			goto out_free;
		ret = key_link_prepare(keyring, &key->index_key, &edit);
		if (ret < 0)
			goto out_finish;
		if (keyring->restriction && keyring->restriction->check) {
			ret = keyring->restriction->check(keyring, type, &prep.payload, keyring->restriction->key);
			if (ret < 0)
				goto out_finish;
		}
	}
	ret = key_instantiate_locked(key, &prep, keyring, authkey, &edit);
out_finish:
	if (keyring)
		key_link_finish(keyring, &key->index_key, edit);
out_free:
	if (type->preparse && type->free_preparse)
		type->free_preparse(&prep);
	return ret;
}

// Finishes a key as an error instead of a payload: error 126 with timeout 60 gives state -126 and
// an expiry 60 seconds from now, while error 0 gives state 1. A keyring with a restriction is
// refused at the start, with the key left untouched.
int key_reject_and_link(struct key *key, unsigned int timeout, unsigned int error, struct key *keyring,
			struct key *authkey)
{
	struct assoc_array_edit *edit = nullptr;
	bool awaken = false, prepared = false;
	int ret = -EBUSY, link_ret = 0;

	if (keyring) {
		if (keyring->restriction)
			return -EPERM;
		link_ret = key_link_lock_target(keyring, &key->index_key);
		if (link_ret == 0) {
			link_ret = key_link_prepare(keyring, &key->index_key, &edit);
			if (link_ret == 0)
				prepared = true;
			else
				key_link_finish(keyring, &key->index_key, edit);
		}
	}

	mutex_lock(&key_instantiation_mutex);
	if (key_read_state(key) == 0) {
		atomic_inc(&key->user->instantiated_keys);
		key_set_state(key, error ? -(short)error : 1);
		key_expire_at(key, ktime_get_real_seconds() + timeout);
		awaken = test_and_clear_bit(KEY_FLAG_UNDER_CONSTRUCTION, &key->flags);
		if (prepared)
			key_link_commit(keyring, key, &edit);
		if (authkey)
			key_invalidate(authkey);
		// A failed link does not stop the rejection: the state is set and waiters are woken all
		// the same, and only the return value reports the link error.
		ret = link_ret;
	}
	mutex_unlock(&key_instantiation_mutex);
	if (prepared)
		key_link_finish(keyring, &key->index_key, edit);
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_UNDER_CONSTRUCTION);
	return ret;
}

// ---- Creation and update ------------------------------------------------------

static int key_update_locked(struct key *key, struct key_prep *prep)
{
	int ret;

	down_write(&key->sem);
	ret = key_type_of(key)->update(key, prep);
	// Also turns a rejected key, whose state is negative, into a usable one.
	if (ret == 0)
		key_set_state(key, 1);
	up_write(&key->sem);
	return ret;
}

static tagged_key key_create_common(tagged_key keyring_ref, const char *type_name, const char *description,
				    const void *payload, size_t plen, u32 perm, unsigned long flags,
				    bool allow_update)
{
	struct key_index index_key = {};
	struct key_prep prep = {};
	struct assoc_array_edit *edit = nullptr;
	struct link_restriction *restriction = nullptr;
	struct key *keyring = tagged_key_ptr(keyring_ref), *key;
	struct key_type *type;
	const struct cred *cred = current_cred();
	tagged_key result;
	int ret;

	// On success the registry's read lock is held until error_put_type, so the type cannot be
	// unregistered meanwhile. The labels at the end undo steps in reverse order, and the success
	// paths leave through them too.
	type = key_type_find(type_name);
	if (IS_ERR(type))
		return (tagged_key)ERR_PTR(-ENODEV);
	index_key.type = type;

	result = (tagged_key)ERR_PTR(-EINVAL);
	// A missing description is allowed only when preparse can supply one.
	if (!type->instantiate || (!description && !type->preparse))
		goto error_put_type;
	if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION))
		restriction = keyring->restriction;
	result = (tagged_key)ERR_PTR(-ENOTDIR);
	if (key_type_of(keyring) != &key_type_keyring)
		goto error_put_type;

	prep.given_description = description;
	prep.data = payload;
	prep.data_len = plen;
	prep.quota_bytes = type->def_datalen;
	prep.expiry = KEY_EXPIRY_NEVER;
	if (type->preparse) {
		ret = type->preparse(&prep);
		if (ret < 0) {
			result = (tagged_key)ERR_PTR(ret);
			goto error_free_prep;
		}
		// This string belongs to prep, which is freed only at the end; key_alloc makes its own
		// copy.
		if (!description)
			description = prep.description;
		result = (tagged_key)ERR_PTR(-EINVAL);
		if (!description)
			goto error_free_prep;
	}
	index_key.description = description;
	index_key.prefix = (u32)strlen(description) & 0xffff;
	keyring_index_hash(&index_key);

	ret = key_link_lock_target(keyring, &index_key);
	if (ret < 0) {
		result = (tagged_key)ERR_PTR(ret);
		goto error_free_prep;
	}
	ret = key_link_prepare(keyring, &index_key, &edit);
	if (ret < 0)
		goto error_link_end;
	if (restriction && restriction->check) {
		ret = restriction->check(keyring, type, &prep.payload, restriction->key);
		if (ret < 0)
			goto error_link_end;
	}
	ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
	if (ret < 0)
		goto error_link_end;

	{
		tagged_key found = keyring_find_exact(keyring_ref, &index_key);
		if (found) {
			// A match has three outcomes: without allow_update the call fails with -EEXIST; with
			// it, a type that has update gets the key updated in place, and one without goes on to
			// create a new key.
			if (!allow_update || !type->update) {
				tagged_key_put(found);
				if (!allow_update) {
					ret = -EEXIST;
					goto error_link_end;
				}
			} else {
				// The link is ended before the wait below, since whoever is constructing the key
				// may need to lock this same keyring to finish it.
				key_link_finish(keyring, &index_key, edit);
				edit = nullptr;
				key = tagged_key_ptr(found);
				if (key_flag(key, KEY_FLAG_UNDER_CONSTRUCTION)) {
					ret = wait_for_key_construction(key, true);
					if (ret < 0) {
						tagged_key_put(found);
						result = (tagged_key)ERR_PTR(ret);
						goto error_free_prep;
					}
				}
				// Updating a found key.
				ret = key_task_permission(found, cred, KEY_NEED_WRITE);
				if (ret == 0)
					ret = key_update_locked(key, &prep);
				if (ret < 0) {
					tagged_key_put(found);
					result = (tagged_key)ERR_PTR(ret);
				} else {
					// The reference taken by the search passes to the caller.
					result = found;
				}
				goto error_free_prep;
			}
		}
	}

	// Default rights follow what the type can do: one with read but no update gives its possessor
	// read and no write. Keyrings get write in any case.
	if (perm == KEY_PERM_UNDEF) {
		perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
		if (type->read)
			perm |= KEY_POS_READ;
		if (type == &key_type_keyring || type->update)
			perm |= KEY_POS_WRITE;
	}
	key = key_alloc(type, description, cred->fsuid, cred->fsgid, cred, perm, flags, nullptr);
	if (IS_ERR(key)) {
		ret = (int)PTR_ERR(key);
		goto error_link_end;
	}
	ret = key_instantiate_locked(key, &prep, keyring, nullptr, &edit);
	if (ret < 0) {
		// Drops the only reference; the collector then frees the key and returns its charge.
		key_put(key);
		goto error_link_end;
	}
	result = make_tagged_key(key, tagged_key_possessed(keyring_ref));
	key_link_finish(keyring, &index_key, edit);
	goto error_free_prep;

// Failures that jump here report ret, replacing whatever error result held before.
error_link_end:
	key_link_finish(keyring, &index_key, edit);
	result = (tagged_key)ERR_PTR(ret);
error_free_prep:
	if (type->preparse && type->free_preparse)
		type->free_preparse(&prep);
error_put_type:
	key_type_release(type);
	return result;
}

// A matching key in the keyring is updated if its type allows that.
tagged_key key_create_or_update(tagged_key keyring, const char *type_name, const char *description,
				const void *payload, size_t plen, u32 perm, unsigned long flags)
{
	return key_create_common(keyring, type_name, description, payload, plen, perm, flags, true);
}

// A matching key in the keyring makes this fail with -EEXIST.
tagged_key key_create(tagged_key keyring, const char *type_name, const char *description, const void *payload,
		      size_t plen, u32 perm, unsigned long flags)
{
	return key_create_common(keyring, type_name, description, payload, plen, perm, flags, false);
}

// Write permission is checked before support for update, so a caller without it gets the
// permission error either way. The payload is preparsed before the key's semaphore is taken, and
// only the update itself runs under it.
int key_update(tagged_key ref, const void *payload, size_t plen)
{
	struct key_prep prep = {};
	struct key *key = tagged_key_ptr(ref);
	struct key_type *type = key_type_of(key);
	int ret;

	ret = key_task_permission(ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0)
		return ret;
	if (!type->update)
		return -EOPNOTSUPP;
	prep.given_description = "";
	prep.data = payload;
	prep.data_len = plen;
	prep.quota_bytes = type->def_datalen;
	prep.expiry = KEY_EXPIRY_NEVER;
	if (type->preparse) {
		ret = type->preparse(&prep);
		if (ret < 0)
			goto out;
	}
	ret = key_update_locked(key, &prep);
out:
	if (type->preparse && type->free_preparse)
		type->free_preparse(&prep);
	return ret;
}

// ---- Revocation, invalidation, expiry -----------------------------------------

void key_revoke(struct key *key)
{
	time64_t now;

	down_write(&key->sem);
	// The atomic test lets the type's revoke callback run once, however many callers revoke the
	// key.
	if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags)) {
		if (key_type_of(key)->revoke)
			key_type_of(key)->revoke(key);
		now = ktime_get_real_seconds();
		// The expiry is only ever brought forward. With now 900 and an expiry of 1000 it becomes
		// 900, and at the default gc_delay of 300 the collector is due at 1200; a key that expired
		// at 800 keeps that time.
		if (key->expiry == 0 || key->expiry > now) {
			key->expiry = now;
			key_collector_schedule_at(now + gc_delay);
		}
	}
	up_write(&key->sem);
}

void key_invalidate(struct key *key)
{
	// The first test spares repeat callers the semaphore; the one under it picks a single winner.
	// Unlike revocation, the link scan is asked for at once, without gc_delay.
	if (!key_flag(key, KEY_FLAG_INVALIDATED)) {
		down_write(&key->sem);
		if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags))
			key_collector_scan_links();
		up_write(&key->sem);
	}
}

// Takes no lock itself. An expiry of 1000 has the collector come at 1300 with the default delay,
// or at 1000 for a type with KEY_TYPE_INSTANT_REAP.
void key_expire_at(struct key *key, time64_t expiry)
{
	key->expiry = expiry;
	if (expiry != KEY_EXPIRY_NEVER) {
		if (!(key_type_of(key)->flags & KEY_TYPE_INSTANT_REAP))
			expiry += gc_delay;
		key_collector_schedule_at(expiry);
	}
}

void key_set_timeout(struct key *key, unsigned int seconds)
{
	time64_t expiry = KEY_EXPIRY_NEVER;

	down_write(&key->sem);
	// Zero seconds removes the timeout.
	if (seconds > 0)
		expiry = ktime_get_real_seconds() + seconds;
	key_expire_at(key, expiry);
	up_write(&key->sem);
}

// Accepts null. The last put leaves the key in the serial tree with a count of zero, which is how
// the collector recognises it.
void key_put(struct key *key)
{
	if (key && refcount_dec_and_test(&key->usage))
		schedule_work(&key_collector_work);
}

// ---- Type registry --------------------------------------------------------------

struct key_type *key_type_find(const char *name)
{
	// On success the registry is still locked for reading and the caller must call
	// key_type_release; on -ENOKEY the lock is already dropped.
	struct key_type *type;

	down_read(&key_type_registry_sem);
	list_for_each_entry(type, &key_type_registry, link) {
		if (strcmp(type->name, name) == 0)
			return type;
	}
	up_read(&key_type_registry_sem);
	return (struct key_type *)ERR_PTR(-ENOKEY);
}

void key_type_release(struct key_type *type)
{
	(void)type;
	up_read(&key_type_registry_sem);
}

// The name check and the insertion share one write lock, so two types with the same name cannot
// both get in. The list uses the type's own link, so the type must stay in memory while
// registered.
int register_key_type(struct key_type *type)
{
	struct key_type *p;
	int ret = -EEXIST;

	down_write(&key_type_registry_sem);
	list_for_each_entry(p, &key_type_registry, link) {
		if (strcmp(p->name, type->name) == 0)
			goto out;
	}
	list_add(&type->link, &key_type_registry);
	pr_notice("Key type %s registered\n", type->name);
	ret = 0;
out:
	up_write(&key_type_registry_sem);
	return ret;
}

void unregister_key_type(struct key_type *type)
{
	// Waits until each holder from key_type_find has released its type; once unlinked, the type
	// cannot be found again.
	down_write(&key_type_registry_sem);
	list_del_init(&type->link);
	// Lookups of other types can go on during the long wait for the collector, while the read lock
	// still keeps out a second unregistration. That matters because the collector has room for one
	// dead type at a time.
	downgrade_write(&key_type_registry_sem);
	key_collector_reap_type(type);
	pr_notice("Key type %s unregistered\n", type->name);
	up_read(&key_type_registry_sem);
}

void keys_start(void)
{
	// SLAB_PANIC stops the system on failure, so the result needs no check.
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	list_add_tail(&key_type_keyring.link, &key_type_registry);
	// Being listed reserves the name, and having no instantiate makes key_create_common refuse it
	// with -EINVAL.
	list_add_tail(&dead_key_type.link, &key_type_registry);
	list_add_tail(&key_type_user.link, &key_type_registry);
	list_add_tail(&key_type_logon.link, &key_type_registry);
	// Must come before any key_account_get for uid 0, which would otherwise make a second account
	// for root.
	key_account_insert(&key_account_root);
}
