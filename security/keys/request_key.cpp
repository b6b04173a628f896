// Waiting for keys under construction.
#include <zelvo/key.h>
#include <zelvo/wait_bit.h>
#include <zelvo/sched.h>
#include <zelvo/errno.h>

int wait_for_key_construction(struct key *key, bool interruptible)
{
	int ret = wait_on_bit(&key->flags, KEY_FLAG_UNDER_CONSTRUCTION,
			      interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
	if (ret)
		return -ERESTARTSYS;
	ret = key_read_state(key);
	if (ret < 0)
		return ret;
	return key_validate(key);
}
