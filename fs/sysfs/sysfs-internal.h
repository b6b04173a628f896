/* What the sysfs files share among themselves. */
#pragma once

#include <zelvo/sysfs.h>
#include <zelvo/kernfs.h>
#include <zelvo/kobject.h>

extern struct kernfs_node *sysfs_root_node;

/* Adds a text attribute file to parent, whose priv is the object: 0 or an error. */
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, umode_t amode, kuid_t uid,
			   kgid_t gid, const void *ns);
/* The same for a binary attribute (no tag). */
int sysfs_add_bin_file_mode_ns(struct kernfs_node *parent, const struct bin_attribute *battr, umode_t mode,
			       kuid_t uid, kgid_t gid, const void *ns);
/* A link named name in parent to target's directory; warn: print the duplicate warning. */
int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target, const char *name, bool warn);
