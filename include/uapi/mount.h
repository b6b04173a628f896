/* Mount flags of the mount system call. */
#pragma once

#define MS_RDONLY 0x1
#define MS_SILENT 0x8000
#define MS_MOVE 0x2000

/* umount2 flags. */
#define MNT_FORCE 0x00000001
#define MNT_DETACH 0x00000002
#define MNT_EXPIRE 0x00000004
#define UMOUNT_NOFOLLOW 0x00000008

/* fsopen flags. */
#define FSOPEN_CLOEXEC 0x00000001

/* fspick flags. */
#define FSPICK_CLOEXEC 0x00000001
#define FSPICK_SYMLINK_NOFOLLOW 0x00000002
#define FSPICK_NO_AUTOMOUNT 0x00000004
#define FSPICK_EMPTY_PATH 0x00000008

/* fsconfig commands. */
enum fsconfig_command {
	FSCONFIG_SET_FLAG = 0,		/* key, no value */
	FSCONFIG_SET_STRING = 1,	/* key, a string value */
	FSCONFIG_SET_BINARY = 2,	/* key, a blob of aux bytes */
	FSCONFIG_SET_PATH = 3,		/* key, a path relative to descriptor aux */
	FSCONFIG_SET_PATH_EMPTY = 4,	/* the same, an empty path allowed */
	FSCONFIG_SET_FD = 5,		/* key, the file of descriptor aux */
	FSCONFIG_CMD_CREATE = 6,	/* make or find the instance */
	FSCONFIG_CMD_RECONFIGURE = 7,	/* apply the parameters to the instance */
	FSCONFIG_CMD_CREATE_EXCL = 8,	/* make a new instance, never share one */
};
