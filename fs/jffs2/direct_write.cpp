// Writes that go straight to the MTD device: every write of a medium
// without a write buffer, and the write buffer's own page writes. Nodes are
// told to the summary collector here only when no buffer does it.
#include <zelvo/mtd/mtd.h>
#include <zelvo/uio.h>

#include "records.h"
#include "summary.h"

int jffs2_flash_direct_writev(struct jffs2_sb_info *c, const struct kvec *vecs, unsigned long count, loff_t to,
			      size_t *retlen)
{
	if (!jffs2_is_writebuffered(c)) {
		int ret = jffs2_sum_add_kvec(c, vecs, count, (u32)to);

		if (ret)
			return ret;
	}
	return mtd_writev(c->mtd, vecs, count, to, retlen);
}

int jffs2_flash_direct_write(struct jffs2_sb_info *c, loff_t ofs, size_t len, size_t *retlen, const u8 *buf)
{
	int ret = mtd_write(c->mtd, ofs, len, retlen, buf);
	struct kvec vec = {.iov_base = (void *)buf, .iov_len = len};
	int res = jffs2_sum_add_kvec(c, &vec, 1, (u32)ofs);

	return res ? res : ret;
}
