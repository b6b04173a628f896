/*
 * The control groups' device check (security/device_cgroup.cpp): may the
 * current task open, create or open by number this device? Asked by inode
 * permission, device-node creation and block-device opens.
 */
#pragma once

#include <zelvo/types.h>

/* Device types and access bits of the check. */
#define DEVCG_DEV_BLOCK 1
#define DEVCG_DEV_CHAR 2
#define DEVCG_ACC_MKNOD 1
#define DEVCG_ACC_READ 2
#define DEVCG_ACC_WRITE 4

/* 0, or -EPERM when a device program of the task's group refuses the access. */
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);
