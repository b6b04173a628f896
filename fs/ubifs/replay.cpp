/* Journal replay: the checks of entry nodes read from the journal or the index. */
#include "key.h"
#include "misc.h"

/* Entry types are the inode types: file, directory ... socket. */
#define UBIFS_ENTRY_TYPES 7

int ubifs_validate_entry(struct ubifs_info *c, const struct ubifs_dent_node *dent)
{
	union ubifs_key key;

	key_read(c, dent->key, &key);
	int type = key_type(c, &key);
	int nlen = le16_to_cpu(dent->nlen);

	if ((int)le32_to_cpu(dent->ch.len) != nlen + UBIFS_DENT_NODE_SZ + 1 || dent->type >= UBIFS_ENTRY_TYPES ||
	    nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 ||
	    (type == UBIFS_XENT_KEY && strnlen((const char *)dent->name, (size_t)nlen) != (size_t)nlen) ||
	    le64_to_cpu(dent->inum) > UINT32_MAX) {
		ubifs_err(c, "bad %s node", type == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
		return -EINVAL;
	}
	if (type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
		ubifs_err(c, "bad key type %d", type);
		return -EINVAL;
	}
	return 0;
}
