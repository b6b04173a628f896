/*
 * Kernel user and group ids: ids of the initial user namespace. Ids seen by
 * a task are translated through its user namespace (kernel/user_namespace.cpp).
 */
#pragma once

#include <zelvo/types.h>

typedef uid_t kuid_t;
typedef gid_t kgid_t;
typedef u32 projid_t;
typedef projid_t kprojid_t;

#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)

static inline bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a == b; }
static inline bool uid_valid(kuid_t uid) { return uid != INVALID_UID; }
static inline bool gid_valid(kgid_t gid) { return gid != INVALID_GID; }

struct user_namespace;

/* Down-translation: the kernel id of an id of the namespace, invalid when unmapped. */
kuid_t make_kuid(struct user_namespace *ns, uid_t uid);
kgid_t make_kgid(struct user_namespace *ns, gid_t gid);
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid);
/* Up-translation: the id in the namespace, (uid_t)-1 when unmapped. */
uid_t from_kuid(struct user_namespace *ns, kuid_t kuid);
gid_t from_kgid(struct user_namespace *ns, kgid_t kgid);
projid_t from_kprojid(struct user_namespace *ns, kprojid_t kprojid);
/* As above, but an unmapped id is reported as the overflow id. */
uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid);
gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid);
projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t kprojid);

static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid)
{
	return from_kuid(ns, uid) != (uid_t)-1;
}
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid)
{
	return from_kgid(ns, gid) != (gid_t)-1;
}

/* The sysctls "overflowuid" and "overflowgid". */
extern int overflowuid;
extern int overflowgid;
#define DEFAULT_OVERFLOWUID 65534
#define DEFAULT_OVERFLOWGID 65534
#define DEFAULT_OVERFLOWPROJID 65534
