/*
 * Path names of directory entries. There is no mount tree yet, so a path
 * runs from the dentry up to the root of its own tree.
 */
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

/* Puts name in front of *end, if room is left above buf. */
static bool prepend(char **end, char *buf, const char *name, size_t len)
{
	if ((size_t)(*end - buf) < len)
		return false;
	*end -= len;
	memcpy(*end, name, len);
	return true;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	char *end;

	if (buflen < 1)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	end = buf + buflen;
	*--end = '\0';

	while (!IS_ROOT(dentry)) {
		struct dentry *parent = READ_ONCE(dentry->d_parent);
		const char *name = (const char *)READ_ONCE(dentry->d_name.name);

		if (!prepend(&end, buf, name, strlen(name)) || !prepend(&end, buf, "/", 1))
			return (char *)ERR_PTR(-ENAMETOOLONG);
		dentry = parent;
	}
	/* The root itself is "/". */
	if (*end == '\0' && !prepend(&end, buf, "/", 1))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	return end;
}
