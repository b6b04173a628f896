/*
 * Copying checksums. Like the image's other user-copy primitives these are
 * plain copies until the exception-table fix-ups exist; then a fault will
 * end the copy with a sum of 0.
 */
#include <arch/checksum.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

__wsum csum_partial_copy_generic(const void *src, void *dst, int len)
{
	memcpy(dst, src, (size_t)len);
	return __csum_partial(dst, len, ~0U);
}
