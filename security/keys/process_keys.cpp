// The keyrings that belong to a thread's credentials.
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

int key_thread_keyring_install(struct cred *new_cred)
{
	if (new_cred->thread_keyring)
		return 0;
	struct key *keyring = (struct key *)kzalloc(sizeof(*keyring), GFP_KERNEL);
	if (!keyring)
		return -ENOMEM;
	refcount_set(&keyring->usage, 1);
	keyring->uid = new_cred->fsuid;
	keyring->gid = new_cred->fsgid;
	new_cred->thread_keyring = keyring;
	return 0;
}

// The thread keyring follows the file-system identity it was made for.
void key_fsuid_change_hook(struct cred *new_cred)
{
	if (new_cred->thread_keyring)
		new_cred->thread_keyring->uid = new_cred->fsuid;
}

void key_fsgid_change_hook(struct cred *new_cred)
{
	if (new_cred->thread_keyring)
		new_cred->thread_keyring->gid = new_cred->fsgid;
}
