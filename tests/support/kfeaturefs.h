/*
 * "featurefs": tmpfs with features taken away, for the tests of code that
 * probes what a file system can do (the overlay's upper layer above all).
 * The features an instance lacks are those of kfeaturefs_lacks when it is
 * mounted. Include after the system headers.
 */
#pragma once

struct file_system_type;

enum kfeaturefs_feature {
	KFEATUREFS_XATTRS = 0x1,        /* no extended attributes at all */
	KFEATUREFS_TMPFILE = 0x2,       /* no unnamed temporary files */
	KFEATUREFS_WHITEOUT = 0x4,      /* rename refuses RENAME_WHITEOUT with -EINVAL */
	KFEATUREFS_DTYPE = 0x8,         /* listings report every entry as DT_UNKNOWN */
	KFEATUREFS_FILE_HANDLES = 0x10, /* no export operations */
	KFEATUREFS_SECURITY_XATTRS = 0x20, /* "security." names refused with -EOPNOTSUPP */
	KFEATUREFS_USER_XATTRS = 0x40,     /* "user." names refused with -EOPNOTSUPP */
};

/* What instances mounted from now on lack (a set of kfeaturefs_feature). */
extern unsigned int kfeaturefs_lacks;
/* Registers "featurefs" once. */
void kfeaturefs_register();
