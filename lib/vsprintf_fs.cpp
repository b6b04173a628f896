/*
 * Pointer extensions for file-system and block objects: directory-entry
 * and file names (%pd, %pD) and block devices (%pg).
 */
#include "vsprintf_internal.h"
#include <zelvo/blkdev.h>
#include <zelvo/ctype.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/string.h>

/* ---- File-system and block-device names ---------------------------------------- */

char *render_dentry_name(char *buf, char *end, const struct dentry *d, struct format_spec spec,
			 const char *fmt)
{
	const char *names[4];
	int depth, count = 0, len = 0;
	// A precision of -1 becomes the largest unsigned value, which in effect lifts the limit.
	unsigned int lim = (unsigned int)spec.precision;

	switch (fmt[1]) {
	case '1':
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
		break;
	}

	/* Each dentry's name and parent are read once; the caller keeps them alive. */
	for (int i = 0; i < depth; i++) {
		// Names are gathered before any is printed, so a bad parent pointer leaves no half-written
		// path in front of the text from this check.
		if (check_pointer_text(&buf, end, d, spec))
			return buf;
		const struct dentry *parent = READ_ONCE(d->d_parent);
		const char *name = (const char *)READ_ONCE(d->d_name.name);

		// A dentry that is its own parent ends the walk; its own name is used when it is the
		// starting one.
		if (parent == d && i) {
			names[count++] = "";
			break;
		}
		names[count++] = name;
		if (parent == d)
			break;
		d = parent;
	}

	// names runs from the leaf upwards, so it is printed backwards. Slashes count against lim and
	// towards len just as name characters do.
	for (int i = count - 1; i >= 0 && lim; i--) {
		for (const char *s = names[i]; *s && lim; s++, lim--, len++)
			put(buf, end, *s);
		if (i && lim) {
			put(buf, end, '/');
			lim--;
			len++;
		}
	}
	return pad_to_width(buf, len, end, spec);
}

char *render_file_name(char *buf, char *end, const struct file *f, struct format_spec spec,
		       const char *fmt)
{
	if (check_pointer_text(&buf, end, f, spec))
		return buf;
	return render_dentry_name(buf, end, f->f_path.dentry, spec, fmt);
}

char *render_block_device(char *buf, char *end, const struct block_device *bdev,
			  struct format_spec spec, const char *fmt)
{
	if (check_pointer_text(&buf, end, bdev, spec))
		return buf;

	const struct gendisk *hd = bdev->disk;
	buf = render_string(buf, end, hd->disk_name, spec);
	if (bdev->partno) {
		size_t n = strnlen(hd->disk_name, DISK_NAME_LEN);

		// A name ending in a digit needs the p to keep the partition number apart: disk0 and 2
		// give disk0p2, while sda and 2 give sda2.
		if (n && isdigit(hd->disk_name[n - 1]))
			put(buf, end, 'p');
		buf = render_number(buf, end, bdev->partno, spec);
	}
	return buf;
}
