/* Kernfs (fs/kernfs/): the node tree sysfs is built on. */
#pragma once

/* Start-up of kernfs, called by the mount-tree set-up before sysfs. */
void kernfs_start(void);
