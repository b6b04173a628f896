// Who may do what with a key: the possessor, user, group and other bytes.
#include <zelvo/key.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/timekeeping.h>

int key_task_permission(tagged_key ref, const struct cred *cred, unsigned int need)
{
	struct key *key = tagged_key_ptr(ref);
	unsigned int mask, granted;

	switch (need) {
	case KEY_NEED_VIEW:
	case KEY_NEED_READ:
	case KEY_NEED_WRITE:
	case KEY_NEED_SEARCH:
	case KEY_NEED_LINK:
	case KEY_NEED_SETATTR:
		mask = 1U << (need - 1);
		break;
	case KEY_NEED_UNLINK:
	case KEY_NEED_SYSADMIN:
	case KEY_NEED_AUTH_TOKEN:
	case KEY_NEED_DEFERRED:
		return 0;
	default:
		WARN_ON(1);
		return -EACCES;
	}

	if (uid_eq(key->uid, cred->fsuid))
		granted = (key->perm >> 16) & 0xff;
	else if (gid_valid(key->gid) && (key->perm & KEY_GRP_ALL) &&
		 (gid_eq(key->gid, cred->fsgid) || groups_search(cred->group_info, key->gid)))
		granted = (key->perm >> 8) & 0xff;
	else
		granted = key->perm & 0xff;
	if (tagged_key_possessed(ref))
		granted |= key->perm >> 24;
	return (granted & mask) == mask ? 0 : -EACCES;
}

int key_validate(const struct key *key)
{
	unsigned long flags = READ_ONCE(key->flags);
	time64_t expiry = READ_ONCE(key->expiry);

	if (flags & (1UL << KEY_FLAG_INVALIDATED))
		return -ENOKEY;
	if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD)))
		return -EKEYREVOKED;
	if (expiry && ktime_get_real_seconds() >= expiry)
		return -EKEYEXPIRED;
	return 0;
}
