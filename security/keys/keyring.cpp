// Keyrings: keys whose payload is an associative array of links to other
// keys, under index keys of (type, domain, description); linking with cycle
// prevention, restrictions, the nested search and named keyrings.
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/seq_file.h>
#include <zelvo/timekeeping.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <net/net_namespace.h>

DEFINE_MUTEX(keyring_link_mutex);
DECLARE_RWSEM(keyring_restrict_sem);
// named_keyrings_lock: a reader-writer spin lock, empty on one processor.

// A link is the key's address with bit 1 set for a keyring.
#define KEYRING_PTR_SUBTYPE 0x2UL

static inline bool keyring_ptr_is_keyring(const void *x) { return (unsigned long)x & KEYRING_PTR_SUBTYPE; }
static inline struct key *keyring_ptr_to_key(const void *x)
{
	return (struct key *)((unsigned long)x & ~(ASSOC_ARRAY_PTR_TYPE_MASK | KEYRING_PTR_SUBTYPE));
}
static inline void *keyring_key_to_ptr(struct key *key)
{
	if (key_type_of(key) == &key_type_keyring)
		return (void *)((unsigned long)key | KEYRING_PTR_SUBTYPE);
	return key;
}

// ---- Index keys -----------------------------------------------------------------

static u64 keyring_fold(u64 x, u32 y)
{
	u64 hi = (x >> 32) * y, lo = (x & 0xffffffffULL) * y;

	return lo + ((hi & 0xffffffffULL) << 32) + (hi >> 32);
}

#define KEYRING_HASH_MULT 9207

void keyring_index_hash(struct key_index *index_key)
{
	unsigned int desc_len = key_index_desc_len(index_key), n = desc_len;
	const u8 *description = (const u8 *)index_key->description;
	u64 acc;
	u32 hash;

	index_key->prefix = desc_len;
	if (desc_len > 0)
		index_key->prefix |= (u32)description[0] << 24;
	if (desc_len > 1)
		index_key->prefix |= (u32)description[1] << 16;

	if (!index_key->domain_tag) {
		if (index_key->type->flags & KEY_TYPE_NET_DOMAIN)
			index_key->domain_tag = current->nsproxy->net_ns->key_domain_tag;
		else
			index_key->domain_tag = &key_default_domain_tag;
	}

	acc = keyring_fold((unsigned long)index_key->type, desc_len + 13);
	acc = keyring_fold(acc, KEYRING_HASH_MULT);
	acc = keyring_fold(acc, (unsigned long)index_key->domain_tag);
	acc = keyring_fold(acc, KEYRING_HASH_MULT);
	for (;;) {
		u32 piece = 0;
		unsigned int i;

		if (n == 0)
			break;
		for (i = 0; i < 4 && n > 0; i++, n--)
			piece |= (u32)*description++ << (24 - 8 * i);
		acc = keyring_fold(acc, piece);
		acc = keyring_fold(acc, KEYRING_HASH_MULT);
	}
	hash = (u32)acc ^ (u32)(acc >> 32);

	// Keyrings all sit under slot 0 of a node's first level and other keys
	// never do, so the nested search finds keyrings in one branch.
	if (index_key->type != &key_type_keyring && (hash & ASSOC_ARRAY_FAN_MASK) == 0)
		hash |= (hash >> (ASSOC_ARRAY_KEY_CHUNK_SIZE - ASSOC_ARRAY_LEVEL_STEP)) | 1;
	else if (index_key->type == &key_type_keyring && (hash & ASSOC_ARRAY_FAN_MASK) != 0)
		hash = (hash + (hash << ASSOC_ARRAY_LEVEL_STEP)) & ~ASSOC_ARRAY_FAN_MASK;
	index_key->hash = hash;
}

// Chunk 4 on: description bytes from byte 2, four a chunk, first byte most
// significant, bytes past the end zero.
unsigned long keyring_index_chunk(const struct key_index *index_key, int level)
{
	int chunk = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;

	switch (chunk) {
	case 0:
		return index_key->hash;
	case 1:
		return index_key->prefix;
	case 2:
		return (unsigned long)index_key->type;
	case 3:
		return (unsigned long)index_key->domain_tag;
	default: {
		unsigned int len = key_index_desc_len(index_key), start = 2 + 4 * (unsigned int)(chunk - 4);
		unsigned long word = 0;

		for (unsigned int i = 0; i < 4; i++)
			if (start + i < len)
				word |= (unsigned long)(u8)index_key->description[start + i] << (24 - 8 * i);
		return word;
	}
	}
}

int keyring_index_diff(const struct key_index *a, const struct key_index *b)
{
	unsigned long wa[4] = {a->hash, a->prefix, (unsigned long)a->type, (unsigned long)a->domain_tag};
	unsigned long wb[4] = {b->hash, b->prefix, (unsigned long)b->type, (unsigned long)b->domain_tag};
	unsigned int len = key_index_desc_len(a);

	for (int w = 0; w < 4; w++) {
		unsigned long x = wa[w] ^ wb[w];
		if (x)
			return w * 32 + __builtin_ctzl(x);
	}
	// The prefix words agree, so both descriptions have len bytes.
	for (unsigned int i = 2; i < len; i++) {
		u8 x = (u8)a->description[i] ^ (u8)b->description[i];
		if (x) {
			unsigned int chunk = 4 + (i - 2) / 4, byte = (i - 2) % 4;
			return (int)(chunk * 32 + (24 - 8 * byte) + __builtin_ctz(x));
		}
	}
	return -1;
}

static unsigned long keyring_get_key_chunk(const void *data, int level)
{
	return keyring_index_chunk((const struct key_index *)data, level);
}

static unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
	return keyring_index_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

static bool keyring_index_equal(const struct key_index *a, const struct key_index *b)
{
	return a->type == b->type && a->domain_tag == b->domain_tag &&
	       key_index_desc_len(a) == key_index_desc_len(b) &&
	       memcmp(a->description, b->description, key_index_desc_len(a)) == 0;
}

static bool keyring_compare_object(const void *object, const void *data)
{
	return keyring_index_equal(&keyring_ptr_to_key(object)->index_key, (const struct key_index *)data);
}

static int keyring_diff_objects(const void *object, const void *data)
{
	return keyring_index_diff(&keyring_ptr_to_key(object)->index_key, (const struct key_index *)data);
}

static void keyring_free_object(void *object) { key_put(keyring_ptr_to_key(object)); }

static const struct assoc_array_ops keyring_assoc_array_ops = {
	.get_key_chunk = keyring_get_key_chunk,
	.get_object_key_chunk = keyring_get_object_key_chunk,
	.compare_object = keyring_compare_object,
	.diff_objects = keyring_diff_objects,
	.free_object = keyring_free_object,
};

// ---- The keyring type -------------------------------------------------------------

static int keyring_preparse(struct key_prep *prep) { return prep->data_len != 0 ? -EINVAL : 0; }

static void keyring_free_preparse(struct key_prep *prep) { (void)prep; }

static int keyring_instantiate(struct key *keyring, struct key_prep *prep)
{
	const char *desc = key_description(keyring);

	(void)prep;
	assoc_array_init(&keyring->keys);
	if (desc && desc[0] && desc[0] != '.') {
		struct user_namespace *ns = current_user_ns();
		list_add_tail(&keyring->name_link, &ns->keyring_name_list);
	}
	return 0;
}

static void keyring_revoke(struct key *keyring)
{
	struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);

	if (!IS_ERR(edit)) {
		if (edit)
			assoc_array_apply_edit(edit);
		(void)key_payload_reserve(keyring, 0);
	}
}

static void keyring_destroy(struct key *keyring)
{
	if (key_description(keyring) && keyring->name_link.next && !list_empty(&keyring->name_link))
		list_del(&keyring->name_link);
	if (keyring->restriction) {
		struct link_restriction *r = keyring->restriction;
		key_put(r->key);
		kfree(r);
	}
	assoc_array_teardown(&keyring->keys, &keyring_assoc_array_ops);
}

unsigned long keyring_link_count(const struct key *keyring) { return keyring->keys.nr_leaves_on_tree; }

static void keyring_describe(const struct key *keyring, struct seq_file *m)
{
	seq_puts(m, key_description(keyring) ? key_description(keyring) : "[anon]");
	if (key_is_positive(keyring)) {
		if (keyring->keys.nr_leaves_on_tree != 0)
			seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
		else
			seq_puts(m, ": empty");
	}
}

struct keyring_read_cursor {
	key_serial_t *buffer;
	size_t room, used;
};

static int keyring_read_link(const void *object, void *data)
{
	struct keyring_read_cursor *c = (struct keyring_read_cursor *)data;

	if (c->used + sizeof(key_serial_t) > c->room)
		return 1;
	memcpy((char *)c->buffer + c->used, &keyring_ptr_to_key(object)->serial, sizeof(key_serial_t));
	c->used += sizeof(key_serial_t);
	return 0;
}

static long keyring_read(const struct key *keyring, char *buffer, size_t buflen)
{
	unsigned long nr = keyring->keys.nr_leaves_on_tree;

	if (buflen % sizeof(key_serial_t) != 0)
		return -EINVAL;
	if (buffer && buflen) {
		struct keyring_read_cursor c = {(key_serial_t *)buffer, buflen, 0};
		assoc_array_iterate(&keyring->keys, keyring_read_link, &c);
	}
	return (long)(nr * sizeof(key_serial_t));
}

struct key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = 0,
	.flags = 0,
	.vet_description = nullptr,
	.preparse = keyring_preparse,
	.free_preparse = keyring_free_preparse,
	.instantiate = keyring_instantiate,
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
	.request_key = nullptr,
	.lookup_restriction = nullptr,
	.asym_query = nullptr,
	.asym_eds_op = nullptr,
	.asym_verify_signature = nullptr,
	.link = {},
};

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred, u32 perm,
			  unsigned long flags, struct link_restriction *restriction, struct key *dest)
{
	struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags, restriction);

	if (!IS_ERR(keyring)) {
		int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
		if (ret < 0) {
			key_put(keyring);
			keyring = (struct key *)ERR_PTR(ret);
		}
	}
	return keyring;
}

int link_restriction_reject_all(struct key *keyring, const struct key_type *type, const union key_payload *payload,
				struct key *restriction_key)
{
	(void)keyring, (void)type, (void)payload, (void)restriction_key;
	return -EPERM;
}

// ---- Searching ----------------------------------------------------------------------

bool key_match_description(const struct key *key, const struct key_match *match)
{
	return strcmp(key_description(key), (const char *)match->raw_data) == 0;
}

bool key_match_identity(const struct key *key, const struct key_match *match)
{
	return key == match->raw_data;
}

int keyring_match_step(const void *object, void *iterator_data)
{
	struct key_search_context *ctx = (struct key_search_context *)iterator_data;
	const struct key *key = keyring_ptr_to_key(object);
	unsigned long kflags = READ_ONCE(key->flags);
	short state = key_read_state(key);

	if (key_type_of(key) != ctx->index_key.type)
		return 0;
	if (ctx->flags & KEY_SEARCH_DO_STATE_CHECK) {
		time64_t expiry = READ_ONCE(key->expiry);

		if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) {
			ctx->result = (tagged_key)ERR_PTR(-EKEYREVOKED);
			return ctx->skipped_result;
		}
		if (expiry && ctx->now >= expiry) {
			if (!(ctx->flags & KEY_SEARCH_SKIP_EXPIRED))
				ctx->result = (tagged_key)ERR_PTR(-EKEYEXPIRED);
			return ctx->skipped_result;
		}
	}
	if (!ctx->match.cmp(key, &ctx->match))
		return 0;
	if (!(ctx->flags & KEY_SEARCH_NO_CHECK_PERM) &&
	    key_task_permission(make_tagged_key(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
		ctx->result = (tagged_key)ERR_PTR(-EACCES);
		return ctx->skipped_result;
	}
	if ((ctx->flags & KEY_SEARCH_DO_STATE_CHECK) && state < 0) {
		ctx->result = (tagged_key)ERR_PTR(state);
		return ctx->skipped_result;
	}
	ctx->result = make_tagged_key(key, ctx->possessed);
	return 1;
}

// The keyring's own links: true when the iterator found the key.
static bool keyring_search_links(struct key *keyring, struct key_search_context *ctx)
{
	if (ctx->match.lookup_kind == KEY_LOOKUP_DIRECT) {
		const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
		return object ? ctx->iterator(object, ctx) == 1 : false;
	}
	return assoc_array_iterate(&keyring->keys, ctx->iterator, ctx) == 1;
}

// Depth-first over the keyrings linked below keyring; only slot 0 of a
// node's first level can hold keyrings (the hash rule), so nodes met in a
// root are passed over.
static bool keyring_search_tree(struct key *keyring, struct key_search_context *ctx)
{
	struct {
		struct key *keyring;
		struct assoc_array_node *node;
		int slot;
	} stack[KEYRING_SEARCH_MAX_DEPTH];
	struct assoc_array_shortcut *shortcut;
	struct assoc_array_node *node;
	struct assoc_array_ptr *ptr;
	struct key *key;
	int sp = 0, slot;

	BUG_ON(!(ctx->flags & KEY_SEARCH_NO_STATE_CHECK) == !(ctx->flags & KEY_SEARCH_DO_STATE_CHECK));
	if (ctx->index_key.description)
		keyring_index_hash(&ctx->index_key);

	if (ctx->match.lookup_kind == KEY_LOOKUP_ITERATE ||
	    keyring_index_equal(&keyring->index_key, &ctx->index_key)) {
		ctx->skipped_result = 2;
		switch (ctx->iterator(keyring_key_to_ptr(keyring), ctx)) {
		case 1:
			goto found;
		case 2:
			return false;
		default:
			break;
		}
	}
	ctx->skipped_result = 0;

descend_to_keyring:
	if (key_flag(keyring, KEY_FLAG_INVALIDATED) || key_flag(keyring, KEY_FLAG_REVOKED))
		goto not_this_keyring;
	if (keyring_search_links(keyring, ctx))
		goto found;
	if (!(ctx->flags & KEY_SEARCH_RECURSE))
		goto not_this_keyring;

	ptr = READ_ONCE(keyring->keys.root);
	if (!ptr)
		goto not_this_keyring;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		shortcut = assoc_array_ptr_to_shortcut(ptr);
		if ((shortcut->index_key[0] & ASSOC_ARRAY_FAN_MASK) != 0)
			goto not_this_keyring;
		ptr = READ_ONCE(shortcut->next_node);
		node = assoc_array_ptr_to_node(ptr);
		goto begin_node;
	}
	node = assoc_array_ptr_to_node(ptr);
	ptr = READ_ONCE(node->slots[0]);
	if (!assoc_array_ptr_is_meta(ptr))
		goto begin_node;

descend_to_node:
	if (assoc_array_ptr_is_shortcut(ptr)) {
		shortcut = assoc_array_ptr_to_shortcut(ptr);
		ptr = READ_ONCE(shortcut->next_node);
	}
	node = assoc_array_ptr_to_node(ptr);
begin_node:
	slot = 0;
ascend_to_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = READ_ONCE(node->slots[slot]);
		if (assoc_array_ptr_is_meta(ptr)) {
			if (node->back_pointer || assoc_array_ptr_is_shortcut(ptr))
				goto descend_to_node;
			continue;
		}
		if (!keyring_ptr_is_keyring(ptr))
			continue;
		key = keyring_ptr_to_key(ptr);
		if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
			if (ctx->flags & KEY_SEARCH_DETECT_TOO_DEEP) {
				ctx->result = (tagged_key)ERR_PTR(-ELOOP);
				return false;
			}
			goto not_this_keyring;
		}
		if (!(ctx->flags & KEY_SEARCH_NO_CHECK_PERM) &&
		    key_task_permission(make_tagged_key(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
			continue;
		stack[sp].keyring = keyring;
		stack[sp].node = node;
		stack[sp].slot = slot;
		sp++;
		keyring = key;
		goto descend_to_keyring;
	}

	// This node is done: climb, passing over a shortcut; the root ends the keyring.
	ptr = READ_ONCE(node->back_pointer);
	slot = node->parent_slot;
	if (ptr && assoc_array_ptr_is_shortcut(ptr)) {
		shortcut = assoc_array_ptr_to_shortcut(ptr);
		ptr = READ_ONCE(shortcut->back_pointer);
		slot = shortcut->parent_slot;
	}
	if (!ptr)
		goto not_this_keyring;
	node = assoc_array_ptr_to_node(ptr);
	if (!node->back_pointer)
		goto not_this_keyring;
	slot++;
	goto ascend_to_node;

not_this_keyring:
	if (sp == 0)
		return false;
	sp--;
	keyring = stack[sp].keyring;
	node = stack[sp].node;
	slot = stack[sp].slot + 1;
	goto ascend_to_node;

found:
	if (!(ctx->flags & KEY_SEARCH_NO_UPDATE_TIME)) {
		key = tagged_key_ptr(ctx->result);
		key->last_use = ctx->now;
		keyring->last_use = ctx->now;
		while (sp > 0)
			stack[--sp].keyring->last_use = ctx->now;
	}
	return true;
}

tagged_key keyring_search_in(tagged_key keyring_ref, struct key_search_context *ctx)
{
	struct key *keyring = tagged_key_ptr(keyring_ref);
	int ret;

	ctx->iterator = keyring_match_step;
	ctx->possessed = tagged_key_possessed(keyring_ref);
	ctx->result = (tagged_key)ERR_PTR(-EAGAIN);
	if (key_type_of(keyring) != &key_type_keyring)
		return (tagged_key)ERR_PTR(-ENOTDIR);
	if (!(ctx->flags & KEY_SEARCH_NO_CHECK_PERM)) {
		ret = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
		if (ret < 0)
			return (tagged_key)ERR_PTR(ret);
	}
	ctx->now = ktime_get_real_seconds();
	if (keyring_search_tree(keyring, ctx))
		key_get(tagged_key_ptr(ctx->result));
	return ctx->result;
}

tagged_key keyring_search(tagged_key keyring, struct key_type *type, const char *description, bool recurse)
{
	struct key_search_context ctx = {};
	tagged_key ref;
	int ret;

	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.index_key.prefix = (u32)strlen(description) & 0xffff;
	ctx.cred = current_cred();
	ctx.match.cmp = key_match_description;
	ctx.match.raw_data = description;
	ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
	ctx.flags = KEY_SEARCH_DO_STATE_CHECK | (recurse ? KEY_SEARCH_RECURSE : 0);
	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match);
		if (ret < 0)
			return (tagged_key)ERR_PTR(ret);
	}
	rcu_read_lock();
	ref = keyring_search_in(keyring, &ctx);
	rcu_read_unlock();
	if (type->match_free)
		type->match_free(&ctx.match);
	return ref;
}

tagged_key keyring_find_exact(tagged_key keyring_ref, const struct key_index *index_key)
{
	struct key *keyring = tagged_key_ptr(keyring_ref), *key;
	const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);

	if (!object)
		return nullptr;
	key = keyring_ptr_to_key(object);
	if (key_flag(key, KEY_FLAG_INVALIDATED) || key_flag(key, KEY_FLAG_REVOKED))
		return nullptr;
	key_get(key);
	return make_tagged_key(key, tagged_key_possessed(keyring_ref));
}

struct key *keyring_find_named(const char *name, bool user_keyring_only)
{
	struct user_namespace *ns = current_user_ns();
	struct key *keyring;

	if (!name)
		return (struct key *)ERR_PTR(-EINVAL);
	list_for_each_entry(keyring, &ns->keyring_name_list, name_link) {
		if (!kuid_has_mapping(ns, keyring->user->uid))
			continue;
		if (key_flag(keyring, KEY_FLAG_REVOKED))
			continue;
		if (strcmp(key_description(keyring), name) != 0)
			continue;
		if (user_keyring_only) {
			if (!key_flag(keyring, KEY_FLAG_USER_KEYRING))
				continue;
		} else if (key_task_permission(make_tagged_key(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0) {
			continue;
		}
		if (!refcount_inc_not_zero(&keyring->usage))
			continue;
		keyring->last_use = ktime_get_real_seconds();
		return keyring;
	}
	return (struct key *)ERR_PTR(-ENOKEY);
}

static int keyring_cycle_step(const void *object, void *iterator_data)
{
	struct key_search_context *ctx = (struct key_search_context *)iterator_data;

	if (keyring_ptr_to_key(object) != ctx->match.raw_data)
		return 0;
	ctx->result = (tagged_key)ERR_PTR(-EDEADLK);
	return 1;
}

int keyring_cycle_check(struct key *a, struct key *b)
{
	struct key_search_context ctx = {};

	ctx.index_key = a->index_key;
	ctx.match.raw_data = a;
	ctx.match.lookup_kind = KEY_LOOKUP_DIRECT;
	ctx.iterator = keyring_cycle_step;
	ctx.flags = KEY_SEARCH_NO_STATE_CHECK | KEY_SEARCH_NO_UPDATE_TIME | KEY_SEARCH_NO_CHECK_PERM |
		    KEY_SEARCH_DETECT_TOO_DEEP | KEY_SEARCH_RECURSE;
	ctx.result = (tagged_key)ERR_PTR(-EAGAIN);
	rcu_read_lock();
	keyring_search_tree(b, &ctx);
	rcu_read_unlock();
	return PTR_ERR(ctx.result) == -EAGAIN ? 0 : (int)PTR_ERR(ctx.result);
}

// ---- Linking --------------------------------------------------------------------------

int key_link_lock_target(struct key *keyring, const struct key_index *index_key)
{
	if (key_type_of(keyring) != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	// Links of keyrings into keyrings go one at a time, so that two in
	// opposite directions cannot together make a cycle.
	if (index_key->type == &key_type_keyring)
		mutex_lock(&keyring_link_mutex);
	return 0;
}

int key_move_lock_pair(struct key *from, struct key *to, const struct key_index *index_key)
{
	if (key_type_of(from) != &key_type_keyring || key_type_of(to) != &key_type_keyring)
		return -ENOTDIR;
	if (from < to) {
		down_write(&from->sem);
		down_write(&to->sem);
	} else {
		down_write(&to->sem);
		down_write(&from->sem);
	}
	if (index_key->type == &key_type_keyring)
		mutex_lock(&keyring_link_mutex);
	return 0;
}

int key_link_prepare(struct key *keyring, const struct key_index *index_key, struct assoc_array_edit **edit_out)
{
	struct assoc_array_edit *edit;
	int ret;

	BUG_ON(key_index_desc_len(index_key) == 0);
	*edit_out = nullptr;
	if (key_flag(keyring, KEY_FLAG_REVOKED))
		return -EKEYREVOKED;
	edit = assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
	if (IS_ERR(edit))
		return (int)PTR_ERR(edit);
	// A link replacing one of the same index key costs nothing.
	if (!edit->dead_leaf) {
		ret = key_payload_reserve(keyring, keyring->data_len + sizeof(key_serial_t));
		if (ret < 0) {
			assoc_array_cancel_edit(edit);
			return ret;
		}
	}
	*edit_out = edit;
	return 0;
}

int key_link_cycle_guard(struct key *keyring, struct key *key)
{
	if (key_type_of(key) == &key_type_keyring)
		return keyring_cycle_check(keyring, key);
	return 0;
}

void key_link_commit(struct key *keyring, struct key *key, struct assoc_array_edit **edit)
{
	(void)keyring;
	key_get(key);
	assoc_array_set_leaf(*edit, keyring_key_to_ptr(key));
	assoc_array_apply_edit(*edit);
	*edit = nullptr;
}

static void key_link_cancel(struct key *keyring, struct assoc_array_edit *edit)
{
	if (edit) {
		if (!edit->dead_leaf)
			(void)key_payload_reserve(keyring, keyring->data_len - sizeof(key_serial_t));
		assoc_array_cancel_edit(edit);
	}
}

void key_link_finish(struct key *keyring, const struct key_index *index_key, struct assoc_array_edit *edit)
{
	key_link_cancel(keyring, edit);
	up_write(&keyring->sem);
	if (index_key->type == &key_type_keyring)
		mutex_unlock(&keyring_link_mutex);
}

static int keyring_restriction_check(struct key *keyring, struct key *key)
{
	if (!keyring->restriction || !keyring->restriction->check)
		return 0;
	return keyring->restriction->check(keyring, key_type_of(key), &key->payload, keyring->restriction->key);
}

int key_link(struct key *keyring, struct key *key)
{
	struct assoc_array_edit *edit = nullptr;
	int ret;

	ret = key_link_lock_target(keyring, &key->index_key);
	if (ret < 0)
		return ret;
	ret = key_link_prepare(keyring, &key->index_key, &edit);
	if (ret == 0)
		ret = keyring_restriction_check(keyring, key);
	if (ret == 0)
		ret = key_link_cycle_guard(keyring, key);
	if (ret == 0)
		key_link_commit(keyring, key, &edit);
	key_link_finish(keyring, &key->index_key, edit);
	return ret;
}

static int key_unlink_prepare(struct key *keyring, struct key *key, struct assoc_array_edit **edit_out)
{
	struct assoc_array_edit *edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &key->index_key);

	if (IS_ERR(edit))
		return (int)PTR_ERR(edit);
	if (!edit)
		return -ENOENT;
	*edit_out = edit;
	return 0;
}

static void key_unlink_apply(struct key *keyring, struct assoc_array_edit *edit)
{
	assoc_array_apply_edit(edit);
	(void)key_payload_reserve(keyring, keyring->data_len - sizeof(key_serial_t));
}

int key_unlink(struct key *keyring, struct key *key)
{
	struct assoc_array_edit *edit = nullptr;
	int ret;

	if (key_type_of(keyring) != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	ret = key_unlink_prepare(keyring, key, &edit);
	if (ret == 0)
		key_unlink_apply(keyring, edit);
	up_write(&keyring->sem);
	return ret;
}

int key_move(struct key *key, struct key *from, struct key *to, unsigned int flags)
{
	struct assoc_array_edit *from_edit = nullptr, *to_edit = nullptr;
	int ret;

	if (from == to)
		return 0;
	ret = key_move_lock_pair(from, to, &key->index_key);
	if (ret < 0)
		return ret;
	ret = key_unlink_prepare(from, key, &from_edit);
	if (ret < 0)
		goto finish;
	ret = key_link_prepare(to, &key->index_key, &to_edit);
	if (ret < 0)
		goto finish;
	ret = -EEXIST;
	if (to_edit->dead_leaf && (flags & KEY_MOVE_EXCLUSIVE))
		goto finish;
	ret = keyring_restriction_check(to, key);
	if (ret < 0)
		goto finish;
	ret = key_link_cycle_guard(to, key);
	if (ret < 0)
		goto finish;
	key_unlink_apply(from, from_edit);
	from_edit = nullptr;
	key_link_commit(to, key, &to_edit);
finish:
	key_link_finish(to, &key->index_key, to_edit);
	if (from_edit)
		assoc_array_cancel_edit(from_edit);
	up_write(&from->sem);
	return ret;
}

int keyring_clear(struct key *keyring)
{
	struct assoc_array_edit *edit;
	int ret = 0;

	if (key_type_of(keyring) != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
	if (IS_ERR(edit)) {
		ret = (int)PTR_ERR(edit);
	} else {
		if (edit)
			assoc_array_apply_edit(edit);
		(void)key_payload_reserve(keyring, 0);
	}
	up_write(&keyring->sem);
	return ret;
}

// Whether following restriction keys from keyring comes back to it.
static bool keyring_restriction_cycles(struct key *dest, struct link_restriction *r)
{
	for (struct key *k = r->key; k && key_type_of(k) == &key_type_keyring;
	     k = k->restriction ? k->restriction->key : nullptr)
		if (k == dest)
			return true;
	return false;
}

int keyring_restrict(tagged_key keyring_ref, const char *type_name, const char *restriction)
{
	struct key *keyring = tagged_key_ptr(keyring_ref);
	struct key_type *type = nullptr;
	struct link_restriction *r;
	int ret = 0;

	if (key_type_of(keyring) != &key_type_keyring)
		return -ENOTDIR;
	if (!type_name) {
		r = (struct link_restriction *)kzalloc(sizeof(*r), GFP_KERNEL);
		if (!r)
			return -ENOMEM;
		r->check = link_restriction_reject_all;
	} else {
		type = key_type_find(type_name);
		if (IS_ERR(type))
			return (int)PTR_ERR(type);
		if (!type->lookup_restriction) {
			key_type_release(type);
			return -ENOENT;
		}
		r = type->lookup_restriction(restriction);
		if (IS_ERR(r)) {
			key_type_release(type);
			return (int)PTR_ERR(r);
		}
		// The collector drops the check when this type goes.
		r->keytype = type;
	}

	down_write(&keyring->sem);
	down_write(&keyring_restrict_sem);
	if (keyring->restriction)
		ret = -EEXIST;
	else if (keyring_restriction_cycles(keyring, r))
		ret = -EDEADLK;
	else
		keyring->restriction = r;
	up_write(&keyring_restrict_sem);
	up_write(&keyring->sem);

	if (ret < 0) {
		key_put(r->key);
		kfree(r);
	}
	if (type)
		key_type_release(type);
	return ret;
}

// ---- Collection ------------------------------------------------------------------------

static bool key_link_is_dead(const struct key *key, time64_t limit)
{
	time64_t expiry = key->expiry;

	if (expiry != KEY_EXPIRY_NEVER) {
		if (!(key_type_of(key)->flags & KEY_TYPE_INSTANT_REAP))
			expiry += gc_delay;
		if (expiry <= limit)
			return true;
	}
	return key_flag(key, KEY_FLAG_DEAD) || key_flag(key, KEY_FLAG_INVALIDATED) ||
	       key->index_key.domain_tag->removed;
}

static int keyring_dead_link_probe(const void *object, void *data)
{
	return key_link_is_dead(keyring_ptr_to_key(object), *(const time64_t *)data) ? 1 : 0;
}

static bool keyring_keep_live_link(void *object, void *data)
{
	struct key *key = keyring_ptr_to_key(object);

	if (key_link_is_dead(key, *(const time64_t *)data))
		return false;
	key_get(key);
	return true;
}

void keyring_drop_dead_links(struct key *keyring, time64_t limit)
{
	int any;

	if (key_flag(keyring, KEY_FLAG_INVALIDATED) || key_flag(keyring, KEY_FLAG_REVOKED))
		return;
	rcu_read_lock();
	any = assoc_array_iterate(&keyring->keys, keyring_dead_link_probe, &limit);
	rcu_read_unlock();
	if (!any)
		return;
	down_write(&keyring->sem);
	if (assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_keep_live_link, &limit) == 0)
		// The dropped links give their 4 bytes back, as unlinking does.
		(void)key_payload_reserve(keyring, keyring->keys.nr_leaves_on_tree * sizeof(key_serial_t));
	up_write(&keyring->sem);
}

void keyring_drop_dead_restriction(struct key *keyring, struct key_type *dead_type)
{
	struct link_restriction *r = keyring->restriction;

	if (!r || r->keytype != dead_type)
		return;
	down_write(&keyring->sem);
	r->check = link_restriction_reject_all;
	key_put(r->key);
	r->key = nullptr;
	r->keytype = nullptr;
	up_write(&keyring->sem);
}

// ---- Domains and namespaces ------------------------------------------------------------

bool key_tag_release(struct key_tag *tag)
{
	if (refcount_dec_and_test(&tag->usage)) {
		kfree_rcu(tag, rcu);
		return true;
	}
	return false;
}

void key_remove_domain(struct key_tag *domain_tag)
{
	WRITE_ONCE(domain_tag->removed, true);
	key_collector_scan_links();
	key_tag_release(domain_tag);
}

void key_namespace_release(struct user_namespace *ns)
{
	list_del_init(&ns->keyring_name_list);
	key_put(ns->user_keyring_register);
}
