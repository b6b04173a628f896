/*
 * The current task acting with other file-system ids and capabilities for
 * the life of a guard, for the permission rules of the VFS tests. Include
 * after the system headers.
 */
#pragma once

#include <zelvo/cred.h>
#include <zelvo/capability.h>

struct as_user {
	const struct cred *old;
	struct cred *c;
	as_user(kuid_t uid, kgid_t gid, kernel_cap_t caps)
	{
		c = prepare_creds();
		c->fsuid = uid;
		c->fsgid = gid;
		c->cap_effective = caps;
		old = override_creds(c);
	}
	~as_user()
	{
		revert_creds(old);
		put_cred(c);
	}
};

constexpr kernel_cap_t cap(int c) { return 1ULL << c; }
