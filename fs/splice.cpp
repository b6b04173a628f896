// Splicing between files. Pipes and their buffers come with the splice
// layer; until then a direct splice copies through a bounce page.
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/errno.h>

ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
			 unsigned int flags)
{
	(void)flags;
	if (!(out->f_mode & FMODE_WRITE))
		return -EBADF;
	if (out->f_flags & O_APPEND)
		return -EINVAL;
	auto *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ssize_t done = 0;
	while ((size_t)done < len) {
		size_t chunk = len - (size_t)done < PAGE_SIZE ? len - (size_t)done : PAGE_SIZE;
		ssize_t got = kernel_read(in, buf, chunk, ppos);
		if (got <= 0) {
			if (!done)
				done = got;
			break;
		}
		// The callers hold the output's freeze protection already.
		ssize_t put = __kernel_write(out, buf, (size_t)got, opos);
		if (put <= 0) {
			if (!done)
				done = put;
			break;
		}
		done += put;
		if (put < got) {
			// What was read but not written is read again next time.
			*ppos -= got - put;
			break;
		}
	}
	kfree(buf);
	return done;
}
