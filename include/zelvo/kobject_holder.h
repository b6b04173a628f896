/*
 * A kobject whose holder must not be freed before sysfs lets go of it: the
 * holder's kobject type releases through dm_kobject_release, and the
 * holder, after removing the kobject, waits on the completion.
 */
#pragma once

#include <zelvo/completion.h>
#include <zelvo/kobject.h>

struct dm_kobject_holder {
	struct kobject kobj;
	struct completion completion;
};

/* Signals the completion that follows the kobject in its holder; frees nothing. */
void dm_kobject_release(struct kobject *kobj);
