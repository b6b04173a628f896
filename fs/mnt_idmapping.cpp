// How a mount shows the file system's ids. Only the identity mapping
// exists until id-mapped mounts come with the VFS: an id is what the file
// system's namespace makes of it.
#include <zelvo/xattr.h>
#include <zelvo/user_namespace.h>

struct mnt_idmap {
	int unused;
};
struct mnt_idmap nop_mnt_idmap = {0};

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid)
{
	(void)idmap;
	(void)fs_userns;
	return kuid;
}

vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid)
{
	(void)idmap;
	(void)fs_userns;
	return kgid;
}

kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid)
{
	(void)idmap;
	(void)fs_userns;
	return vfsuid;
}
