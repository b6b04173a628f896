// The generic copy of a register set between a task and a tracer's buffer:
// the set is fetched whole into a buffer on the stack (the sets are small),
// so a set function never sees user memory.
#include <zelvo/regset.h>
#include <zelvo/errno.h>
#include <zelvo/uaccess.h>

// The largest set any architecture here has (33 doublewords), rounded up.
#define REGSET_MAX_BYTES 512

static const struct user_regset *regset_of(const struct user_regset_view *view, unsigned int setno,
					   unsigned int offset, unsigned int size)
{
	if (setno >= view->n)
		return nullptr;
	const struct user_regset *rs = &view->regsets[setno];
	unsigned int total = rs->n * rs->size;
	if (total > REGSET_MAX_BYTES || offset > total || size > total - offset)
		return nullptr;
	return rs;
}

int regset_copy_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			unsigned int offset, unsigned int size, void __user *data)
{
	const struct user_regset *rs = regset_of(view, setno, offset, size);
	if (!rs)
		return -EIO;
	u64 buf[REGSET_MAX_BYTES / 8] = {};
	int err = rs->regset_get(target, rs, buf);
	if (!err && copy_to_user(data, (const u8 *)buf + offset, size))
		err = -EFAULT;
	return err;
}

int regset_copy_from_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			  unsigned int offset, unsigned int size, const void __user *data)
{
	const struct user_regset *rs = regset_of(view, setno, offset, size);
	if (!rs)
		return -EIO;
	if (!rs->set)
		return -EOPNOTSUPP;
	u64 buf[REGSET_MAX_BYTES / 8];
	if (copy_from_user(buf, data, size))
		return -EFAULT;
	return rs->set(target, rs, offset, size, buf);
}
