/*
 * User copies: the range rule and the access window around the
 * architecture's copy primitive. A source range that is not acceptable
 * still zero-fills the destination, so a caller that ignores the result
 * never works on stale kernel data.
 */
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long res = n;

	if (access_ok(from, n)) {
		allow_user_access();
		res = __copy_tofrom_user((void __user *)to, from, n);
		prevent_user_access();
	}
	if (res)
		memset((char *)to + (n - res), 0, res);
	return res;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
	unsigned long res;

	if (!access_ok(to, n))
		return n;
	allow_user_access();
	res = __copy_tofrom_user(to, (const void __user *)from, n);
	prevent_user_access();
	return res;
}

/* The word at an aligned user address, as a big-endian value. */
static inline int get_user_be32(u32 *val, unsigned long addr)
{
	u32 w;
	int err = __arch_get_user_u32(&w, (const void __user *)addr);

	*val = be32_to_cpu(w);
	return err;
}

int check_zeroed_user(const void __user *from, size_t size)
{
	unsigned long addr = (unsigned long)from;
	unsigned long align = addr % 4;
	u32 val;

	if (!size)
		return 1;

	/* Work on whole aligned words; the bytes outside the range are masked. */
	addr -= align;
	if (size + align < size)
		return -EFAULT;
	size += align;
	if (!access_ok(addr, size))
		return -EFAULT;

	allow_user_access();
	if (get_user_be32(&val, addr))
		goto fault;
	if (align)
		val &= 0xffffffffU >> (8 * align);

	while (size > 4) {
		if (val)
			goto done;
		addr += 4;
		size -= 4;
		if (get_user_be32(&val, addr))
			goto fault;
	}
	if (size < 4)
		val &= ~(0xffffffffU >> (8 * size));
done:
	prevent_user_access();
	return val == 0;
fault:
	prevent_user_access();
	return -EFAULT;
}
