/*
 * The device control group's access hook (security/device_cgroup.cpp): may
 * the current task use a device node? Control groups of that kind are not
 * built, so every device is allowed until they are.
 */
#pragma once

#include <zelvo/types.h>

/* Device types and access bits of the check. */
#define DEVCG_DEV_BLOCK 1
#define DEVCG_DEV_CHAR 2
#define DEVCG_ACC_MKNOD 1
#define DEVCG_ACC_READ 2
#define DEVCG_ACC_WRITE 4

/* 0, or -EPERM when the task's device group refuses the access. */
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);
