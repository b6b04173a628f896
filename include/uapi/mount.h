/* Mount flags of the mount system call. */
#pragma once

#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOSYMFOLLOW 0x100
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
#define MS_LAZYTIME 0x2000000
#define MS_NOUSER 0x80000000u

/* The old magic number callers once put in the top half. */
#define MS_MGC_VAL 0xC0ED0000u
#define MS_MGC_MSK 0xffff0000u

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

/* open_tree flags (with AT_EMPTY_PATH, AT_NO_AUTOMOUNT, AT_SYMLINK_NOFOLLOW). */
#define OPEN_TREE_CLONE 0x1
#define OPEN_TREE_CLOEXEC 0x80000
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

/* fsmount flags. */
#define FSMOUNT_CLOEXEC 0x1

/* move_mount flags. */
#define MOVE_MOUNT_F_SYMLINKS 0x1
#define MOVE_MOUNT_F_AUTOMOUNTS 0x2
#define MOVE_MOUNT_F_EMPTY_PATH 0x4
#define MOVE_MOUNT_T_SYMLINKS 0x10
#define MOVE_MOUNT_T_AUTOMOUNTS 0x20
#define MOVE_MOUNT_T_EMPTY_PATH 0x40
#define MOVE_MOUNT_SET_GROUP 0x100
#define MOVE_MOUNT_BENEATH 0x200
#define MOVE_MOUNT__MASK 0x377

/* Mount attributes of fsmount and mount_setattr. */
#define MOUNT_ATTR_RDONLY 0x1
#define MOUNT_ATTR_NOSUID 0x2
#define MOUNT_ATTR_NODEV 0x4
#define MOUNT_ATTR_NOEXEC 0x8
#define MOUNT_ATTR__ATIME 0x70
#define MOUNT_ATTR_RELATIME 0x0
#define MOUNT_ATTR_NOATIME 0x10
#define MOUNT_ATTR_STRICTATIME 0x20
#define MOUNT_ATTR_NODIRATIME 0x80
#define MOUNT_ATTR_IDMAP 0x100000
#define MOUNT_ATTR_NOSYMFOLLOW 0x200000

/* mount_setattr's record; a longer one must be zero past these 32 bytes. */
struct mount_attr {
	unsigned long long attr_set;
	unsigned long long attr_clr;
	unsigned long long propagation;
	unsigned long long userns_fd;
};
#define MOUNT_ATTR_SIZE_VER0 32
#ifdef __cplusplus
static_assert(sizeof(struct mount_attr) == MOUNT_ATTR_SIZE_VER0);
#endif
