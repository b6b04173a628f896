/*
 * Path names of directory entries. d_path runs from the dentry up to the
 * root of its own tree; __d_path and dentry_path serve the sequence files'
 * path formatters.
 */
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "mount.h"

/* Puts name in front of *end, if room is left above buf. */
static bool prepend(char **end, char *buf, const char *name, size_t len)
{
	if ((size_t)(*end - buf) < len)
		return false;
	*end -= len;
	memcpy(*end, name, len);
	return true;
}

// Puts "/name" of dentry in front of *end.
static bool prepend_entry(char **end, char *buf, const struct dentry *dentry)
{
	const char *name = (const char *)READ_ONCE(dentry->d_name.name);

	return prepend(end, buf, name, strlen(name)) && prepend(end, buf, "/", 1);
}

// The finished text from end: "/" alone for the root itself.
static char *path_done(char *end, char *buf)
{
	if (*end == '\0' && !prepend(&end, buf, "/", 1))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	return end;
}

char *d_path(const struct path *path, char *buf, int buflen) { return dentry_path(path->dentry, buf, buflen); }

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	struct mount *mnt = real_mount(path->mnt);
	char *end;

	if (buflen < 1)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	end = buf + buflen;
	*--end = '\0';
	while (dentry != root->dentry || &mnt->mnt != root->mnt) {
		if (dentry == mnt->mnt.mnt_root) {
			// The top of a mount: go on from where it is mounted, if anywhere.
			if (!mnt_has_parent(mnt))
				return nullptr;
			dentry = mnt->mnt_mountpoint;
			mnt = mnt->mnt_parent;
			continue;
		}
		if (IS_ROOT(dentry))
			return nullptr;
		if (!prepend_entry(&end, buf, dentry))
			return (char *)ERR_PTR(-ENAMETOOLONG);
		dentry = READ_ONCE(dentry->d_parent);
	}
	return path_done(end, buf);
}

char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
	char *end;

	if (buflen < 1)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	end = buf + buflen;
	*--end = '\0';
	while (!IS_ROOT(dentry)) {
		if (!prepend_entry(&end, buf, dentry))
			return (char *)ERR_PTR(-ENAMETOOLONG);
		dentry = READ_ONCE(dentry->d_parent);
	}
	return path_done(end, buf);
}
