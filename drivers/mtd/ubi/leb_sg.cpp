/*
 * Reading LEBs into scatter-gather lists: the block device reads whole
 * requests straight into their pages. A cursor remembers the entry and the
 * byte in it where the next read continues, so that a request spanning
 * several LEBs is read LEB by LEB into one list.
 */
#include "ubi.h"

#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/scatterlist.h>

int ubi_eba_read_leb_sg(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_sgl *sgl, int lnum, int offset,
			int len, int check)
{
	int ret = 0;

	for (;;) {
		/* The caller mapped no more than the list holds; past it there is no memory to read into. */
		ubi_assert_check(sgl->list_pos < UBI_MAX_SG_COUNT);
		if (sgl->list_pos >= UBI_MAX_SG_COUNT)
			return -EINVAL;
		struct scatterlist *sg = &sgl->sg[sgl->list_pos];
		int room = (int)sg->length - sgl->page_pos;
		int to_read = min(len, room);

		ret = ubi_eba_read_leb(ubi, vol, lnum, (char *)sg_virt(sg) + sgl->page_pos, offset, to_read, check);
		if (ret < 0)
			return ret;
		offset += to_read;
		len -= to_read;
		if (!len) {
			sgl->page_pos += to_read;
			if (sgl->page_pos == (int)sg->length) {
				sgl->list_pos++;
				sgl->page_pos = 0;
			}
			return ret;
		}
		sgl->list_pos++;
		sgl->page_pos = 0;
	}
}

int ubi_leb_read_sg(struct ubi_volume_desc *desc, int lnum, struct ubi_sgl *sgl, int offset, int len, int check)
{
	struct ubi_volume *vol = desc->vol;
	int err = leb_read_sanity_check(desc, lnum, offset, len);

	if (err < 0)
		return err;
	if (len == 0)
		return 0;
	return leb_read_result(vol, ubi_eba_read_leb_sg(vol->ubi, vol, sgl, lnum, offset, len, check));
}
