/* Release identification, the version banner and the UTS namespace. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>

#define UTS_RELEASE "6.6.110"
#define UTS_SYSNAME "Zelvo"
#define __NEW_UTS_LEN 64

extern const char zelvo_banner[];

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};

struct user_namespace;
struct ucounts;
struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct namespace_common ns;
};

extern struct uts_namespace init_uts_ns;

static inline struct new_utsname *init_utsname(void) { return &init_uts_ns.name; }
