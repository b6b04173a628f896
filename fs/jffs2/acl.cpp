// POSIX ACLs of JFFS2 inodes: the compact big-endian form they are stored
// in as extended attributes, the get and set ACL operations, and the ACLs
// a new inode takes from its directory.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/posix_acl.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <zelvo/xattr.h>

#include "acl.h"
#include "vfs.h"
#include "xattr.h"

// Converts ACLs between the kernel's posix_acl and the stored attribute value, and keeps the
// inode's ACL cache in step with the medium. Reads go from jffs2_get_acl through do_jffs2_getxattr
// to jffs2_acl_from_medium; writes go through __jffs2_set_acl, which encodes with
// jffs2_acl_to_medium before do_jffs2_setxattr. Creating an inode takes two steps in order:
// jffs2_init_acl_pre only fills the cache and adjusts the mode, and jffs2_init_acl_post later
// writes what was cached.
static bool jffs2_acl_tag_is_short(int tag)
{
	return tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_MASK || tag == ACL_OTHER;
}

// Returns null for a missing value or one with no entries, an ERR_PTR for a malformed one, and
// otherwise an ACL the caller must release.
struct posix_acl *jffs2_acl_from_medium(const void *value, size_t size)
{
	const u8 *p = (const u8 *)value, *end = p + size;
	struct posix_acl *acl;
	u32 ver;
	int count;

	if (!value)
		return nullptr;
	if (size < sizeof(struct jffs2_acl_header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	ver = be32_to_cpu(((const struct jffs2_acl_header *)p)->a_version);
	if (ver != JFFS2_ACL_VERSION) {
		jffs2_warning("Invalid ACL version. (=%u)\n", ver);
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	}
	p += sizeof(struct jffs2_acl_header);
	// The count is inferred from the size alone: 28 bytes leave 24 after the header, so four short
	// entries and (24 - 16) / 8 = 1 long one, five in all. The loop must still check that the tags
	// agree with it.
	count = jffs2_acl_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (count == 0)
		return nullptr;

	acl = posix_acl_alloc((u32)count, GFP_KERNEL);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	for (int i = 0; i < count; i++) {
		const auto *entry = (const struct jffs2_acl_entry *)p;
		struct posix_acl_entry *pa = &acl->acl_entries[i];

		// The tag decides the entry's length, so the four bytes common to both forms must be
		// present before it is read.
		if ((size_t)(end - p) < sizeof(struct jffs2_acl_entry_short))
			goto fail;
		pa->e_tag = (s16)be16_to_cpu(entry->e_tag);
		pa->e_perm = be16_to_cpu(entry->e_perm);
		if (jffs2_acl_tag_is_short(pa->e_tag)) {
			pa->e_id = ACL_UNDEFINED_ID;
			p += sizeof(struct jffs2_acl_entry_short);
		} else if (pa->e_tag == ACL_USER || pa->e_tag == ACL_GROUP) {
			if ((size_t)(end - p) < sizeof(struct jffs2_acl_entry))
				goto fail;
			// Ids are those of the initial user namespace, whoever reads them.
			if (pa->e_tag == ACL_USER)
				pa->e_id = make_kuid(&init_user_ns, be32_to_cpu(entry->e_id));
			else
				pa->e_id = make_kgid(&init_user_ns, be32_to_cpu(entry->e_id));
			p += sizeof(struct jffs2_acl_entry);
		} else {
			goto fail;
		}
	}
	// Five short entries in a 28-byte value would use only 20 of its 24 entry bytes; the leftover
	// exposes the mismatch between tags and size.
	if (p != end)
		goto fail;
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

void *jffs2_acl_to_medium(const struct posix_acl *acl, size_t *size)
{
	u32 count = acl->acl_count;
	u8 *buf, *p;

	*size = jffs2_acl_size((int)count);
	// Allocates eight bytes for each entry, since the mix of short and long ones is known only
	// after the loop. Five entries get 44 bytes although the stored size is 28.
	buf = (u8 *)kmalloc(sizeof(struct jffs2_acl_header) + count * sizeof(struct jffs2_acl_entry), GFP_KERNEL);
	if (!buf)
		return ERR_PTR(-ENOMEM);
	((struct jffs2_acl_header *)buf)->a_version = cpu_to_be32(JFFS2_ACL_VERSION);
	p = buf + sizeof(struct jffs2_acl_header);
	for (u32 i = 0; i < count; i++) {
		const struct posix_acl_entry *pa = &acl->acl_entries[i];
		auto *entry = (struct jffs2_acl_entry *)p;

		entry->e_tag = cpu_to_be16((u16)pa->e_tag);
		entry->e_perm = cpu_to_be16(pa->e_perm);
		// A short entry advances by four bytes, so the next entry begins where this one's e_id
		// would have been.
		if (jffs2_acl_tag_is_short(pa->e_tag)) {
			p += sizeof(struct jffs2_acl_entry_short);
		} else if (pa->e_tag == ACL_USER) {
			entry->e_id = cpu_to_be32(from_kuid(&init_user_ns, pa->e_id));
			p += sizeof(struct jffs2_acl_entry);
		} else if (pa->e_tag == ACL_GROUP) {
			entry->e_id = cpu_to_be32(from_kgid(&init_user_ns, pa->e_id));
			p += sizeof(struct jffs2_acl_entry);
		} else {
			kfree(buf);
			return ERR_PTR(-EINVAL);
		}
	}
	// An ACL whose named entries do not come with all four short ones has no stored size.
	if ((size_t)(p - buf) != *size) {
		kfree(buf);
		return ERR_PTR(-EINVAL);
	}
	return buf;
}

static int jffs2_acl_xprefix(int type)
{
	switch (type) {
	case ACL_TYPE_ACCESS:
		return JFFS2_XPREFIX_ACL_ACCESS;
	case ACL_TYPE_DEFAULT:
		return JFFS2_XPREFIX_ACL_DEFAULT;
	default:
		BUG();
	}
}

struct posix_acl *jffs2_get_acl(struct inode *inode, int type, bool rcu)
{
	struct posix_acl *acl;
	char *value = nullptr;
	int rc, xprefix;

	// Reading the attribute allocates with GFP_KERNEL and may sleep, which an RCU walk forbids;
	// -ECHILD makes the caller retry outside it.
	if (rcu)
		return (struct posix_acl *)ERR_PTR(-ECHILD);
	xprefix = jffs2_acl_xprefix(type);
	// The first call, without a buffer, asks for the size; the second fills the buffer, and its
	// result is the one decoded.
	rc = do_jffs2_getxattr(inode, xprefix, "", nullptr, 0);
	if (rc > 0) {
		value = (char *)kmalloc((size_t)rc, GFP_KERNEL);
		if (!value)
			return (struct posix_acl *)ERR_PTR(-ENOMEM);
		rc = do_jffs2_getxattr(inode, xprefix, "", value, (size_t)rc);
	}
	if (rc > 0)
		acl = jffs2_acl_from_medium(value, (size_t)rc);
	else if (!rc || rc == -ENODATA || rc == -ENOSYS)
		acl = nullptr;
	else
		acl = (struct posix_acl *)ERR_PTR(rc);
	kfree(value);
	return acl;
}

int __jffs2_set_acl(struct inode *inode, int xprefix, struct posix_acl *acl)
{
	char *value = nullptr;
	size_t size = 0;
	int rc;

	// A null acl leaves value null and size 0, which asks for the attribute's removal.
	if (acl) {
		value = (char *)jffs2_acl_to_medium(acl, &size);
		if (IS_ERR(value))
			return (int)PTR_ERR(value);
	}
	rc = do_jffs2_setxattr(inode, xprefix, "", value, size, 0);
	// Nothing to remove is what removing asked for.
	if (!value && rc == -ENODATA)
		rc = 0;
	kfree(value);
	return rc;
}

int jffs2_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	struct inode *inode = d_inode(dentry);
	int rc, xprefix;

	(void)idmap;
	switch (type) {
	case ACL_TYPE_ACCESS:
		xprefix = JFFS2_XPREFIX_ACL_ACCESS;
		if (acl) {
			umode_t mode;

			// May set acl to null when the mode bits alone express it; the attribute is then
			// removed below instead of written.
			rc = posix_acl_update_mode(&nop_mnt_idmap, inode, &mode, &acl);
			if (rc)
				return rc;
			if (inode->i_mode != mode) {
				struct iattr attr = {};

				attr.ia_valid = ATTR_MODE | ATTR_CTIME;
				attr.ia_mode = mode;
				attr.ia_ctime = current_time(inode);
				// The mode goes first, so a failure here leaves the stored ACL untouched.
				rc = jffs2_do_setattr(inode, &attr);
				if (rc < 0)
					return rc;
			}
		}
		break;
	case ACL_TYPE_DEFAULT:
		xprefix = JFFS2_XPREFIX_ACL_DEFAULT;
		// Only directories carry a default ACL; removing one from anything else succeeds without
		// touching the medium.
		if (!S_ISDIR(inode->i_mode))
			return acl ? -EACCES : 0;
		break;
	default:
		return -EINVAL;
	}
	rc = __jffs2_set_acl(inode, xprefix, acl);
	if (!rc)
		set_cached_acl(inode, type, acl);
	return rc;
}

int jffs2_init_acl_pre(struct inode *dir_i, struct inode *inode, umode_t *i_mode)
{
	struct posix_acl *default_acl, *acl;
	int rc;

	// A new inode has no ACL until its directory gives it one.
	set_cached_acl(inode, ACL_TYPE_ACCESS, nullptr);
	set_cached_acl(inode, ACL_TYPE_DEFAULT, nullptr);
	// Hands back a reference to each ACL it returns; the cache takes its own, so both are released
	// here after caching.
	rc = posix_acl_create(dir_i, i_mode, &default_acl, &acl);
	if (rc)
		return rc;
	if (default_acl) {
		set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
		posix_acl_release(default_acl);
	}
	if (acl) {
		set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
		posix_acl_release(acl);
	}
	return 0;
}

// The cache slot can hold a marker for "not cached" instead of a pointer, which must not be
// encoded as an ACL.
static struct posix_acl *jffs2_cached_acl(struct posix_acl *acl) { return is_uncached_acl(acl) ? nullptr : acl; }

int jffs2_init_acl_post(struct inode *inode)
{
	struct posix_acl *acl;
	int rc;

	acl = jffs2_cached_acl(inode->i_acl_default);
	if (acl) {
		rc = __jffs2_set_acl(inode, JFFS2_XPREFIX_ACL_DEFAULT, acl);
		if (rc)
			return rc;
	}
	acl = jffs2_cached_acl(inode->i_acl_access);
	if (acl)
		return __jffs2_set_acl(inode, JFFS2_XPREFIX_ACL_ACCESS, acl);
	return 0;
}
