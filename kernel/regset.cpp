// The generic copy of a register set between a task and a tracer's buffer.
// A set is fetched whole (the sets are small) and handed on as far as the
// caller asked, so a set function never sees user memory or a short buffer.
#include <zelvo/regset.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

// The largest set any architecture here has (33 doublewords), rounded up.
#define REGSET_MAX_BYTES 512

// The set's fetch operation writes all of a set; what the caller's buffer
// has no room for is dropped here. Returns the bytes left unfilled.
static int regset_fetch_into(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	unsigned int total = regset->n * regset->size;
	u64 whole[REGSET_MAX_BYTES / 8] = {};
	if (total > REGSET_MAX_BYTES)
		return -EIO;
	int err = regset->regset_get(target, regset, whole);
	if (err < 0)
		return err;
	size_t n = to.left < total ? to.left : total;
	memcpy(to.p, whole, n);
	return (int)(to.left - n);
}

static int regset_fetch(struct task_struct *target, const struct user_regset *regset, unsigned int size,
			void **data)
{
	void *p = *data;

	if (!regset->regset_get)
		return -EOPNOTSUPP;
	if (size > regset->n * regset->size)
		size = regset->n * regset->size;
	if (!p) {
		p = kzalloc(size, GFP_KERNEL);
		if (!p)
			return -ENOMEM;
	}
	int res = regset_fetch_into(target, regset, (struct membuf){p, size});
	if (res < 0) {
		if (p != *data)
			kfree(p);
		return res;
	}
	*data = p;
	return (int)size - res;
}

int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *data)
{
	return regset_fetch(target, regset, size, &data);
}

int regset_get_alloc(struct task_struct *target, const struct user_regset *regset, unsigned int size, void **data)
{
	*data = nullptr;
	return regset_fetch(target, regset, size, data);
}

int regset_copy_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			unsigned int offset, unsigned int size, void __user *data)
{
	(void)offset;
	if (setno >= view->n)
		return -EIO;
	void *buf;
	int ret = regset_get_alloc(target, &view->regsets[setno], size, &buf);
	// A failed fetch has freed its buffer already.
	if (ret < 0)
		return ret;
	if (ret > 0)
		ret = copy_to_user(data, buf, (unsigned int)ret) ? -EFAULT : 0;
	kfree(buf);
	return ret;
}

int regset_copy_from_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
			  unsigned int offset, unsigned int size, const void __user *data)
{
	if (setno >= view->n)
		return -EIO;
	const struct user_regset *rs = &view->regsets[setno];
	unsigned int total = rs->n * rs->size;
	if (total > REGSET_MAX_BYTES || offset > total || size > total - offset)
		return -EIO;
	if (!rs->set)
		return -EOPNOTSUPP;
	u64 buf[REGSET_MAX_BYTES / 8];
	if (copy_from_user(buf, data, size))
		return -EFAULT;
	return rs->set(target, rs, offset, size, buf);
}
