/*
 * Keys (security/keys): what credentials need of them so far. A key is a
 * reference-counted record owned by a user and group; the key service grows
 * it (descriptions, payloads, keyrings, garbage collection).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>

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

/* Gives prepared credentials a thread keyring of their own: 0 or -12. */
int key_thread_keyring_install(struct cred *new_cred);
/* Called by a commit that changes the file-system uid or gid. */
void key_fsuid_change_hook(struct cred *new_cred);
void key_fsgid_change_hook(struct cred *new_cred);
