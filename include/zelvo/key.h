/*
 * Keys (security/keys): what credentials need of them so far. A key is a
 * reference-counted record owned by a user and group; the key service grows
 * it (descriptions, payloads, keyrings, garbage collection).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/rcupdate.h>

struct cred;

struct key {
	refcount_t usage;
	uid_t uid;
	gid_t gid;
};

static inline struct key *key_get(struct key *key)
{
	if (key)
		refcount_inc(&key->usage);
	return key;
}
/* Drops a reference; null is allowed. */
void key_put(struct key *key);

typedef s32 key_serial_t;

/* Special keyring ids and what a lookup needs. */
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_LOOKUP_CREATE 0x01
#define KEY_NEED_WRITE 3
#define KEY_NEED_LINK 5

/*
 * The key of a serial or special id with a reference, checked for the
 * permission; no key service holds keys yet, so every lookup answers
 * -ENOKEY.
 */
struct key *lookup_user_key(key_serial_t id, unsigned long flags, unsigned int need_perm);
/* Links key into keyring: 0 or an error (-ENOKEY until keyrings hold keys). */
int key_link(struct key *keyring, struct key *key);

/* A key domain: the keys of one network namespace are linked under its tag. */
struct key_tag {
	struct callback_head rcu;
	refcount_t usage;
	/* The domain's owner has gone: keys under it are garbage. */
	bool removed;
};
static_assert(sizeof(struct key_tag) == 16);

/* Marks the domain removed and drops one usage; the last frees the tag after a grace period. */
void key_remove_domain(struct key_tag *domain_tag);

/* Gives prepared credentials a thread keyring of their own: 0 or -12. */
int key_thread_keyring_install(struct cred *new_cred);
/* Called by a commit that changes the file-system uid or gid. */
void key_fsuid_change_hook(struct cred *new_cred);
void key_fsgid_change_hook(struct cred *new_cred);
