// Copies between linear buffers and scatterlists, a page piece at a time
// through the linear map: no piece crosses a page boundary or an entry's
// end. A page the walk wrote is marked as the kernel's writes mark pages
// (PG_arch_1 cleared), so that the data-cache code flushes it before the
// page is mapped to user space.
#include <crypto/scatterwalk.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/string.h>

static struct page *scatterwalk_page(struct scatter_walk *walk, unsigned int offset)
{
	return sg_page(walk->sg) + (offset >> PAGE_SHIFT);
}

static unsigned int scatterwalk_in_page(unsigned int offset) { return offset & (PAGE_SIZE - 1); }

static void scatterwalk_page_written(struct page *page) { page_flag_clear(page, PG_arch_1); }

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	u8 *p = (u8 *)buf;

	for (;;) {
		unsigned int entry_end = walk->sg->offset + walk->sg->length;
		size_t len = min(nbytes, (size_t)(entry_end > walk->offset ? entry_end - walk->offset : 0));
		len = min(len, (size_t)(PAGE_SIZE - scatterwalk_in_page(walk->offset)));
		struct page *page = scatterwalk_page(walk, walk->offset);

		if (out != SCATTERWALK_SKIP && len) {
			u8 *vaddr = (u8 *)page_address(page) + scatterwalk_in_page(walk->offset);
			if (out == SCATTERWALK_TO_SG)
				memcpy(vaddr, p, len);
			else
				memcpy(p, vaddr, len);
		}
		walk->offset += (unsigned int)len;
		nbytes -= len;
		if (!nbytes)
			return;
		p += len;
		if (out == SCATTERWALK_TO_SG && len)
			scatterwalk_page_written(page);
		if (walk->offset >= entry_end) {
			walk->sg = sg_next(walk->sg);
			walk->offset = walk->sg->offset;
		}
	}
}
EXPORT_SYMBOL_GPL(scatterwalk_copychunks);

struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len)
{
	if (!len)
		return src;
	while (src->length <= len) {
		len -= src->length;
		src = sg_next(src);
		if (!len)
			return src;
	}
	sg_init_table(dst, 2);
	sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
	struct scatterlist *next = sg_next(src);
	if (next)
		sg_chain(dst, 2, next);
	else
		sg_mark_end(dst);
	return dst;
}
EXPORT_SYMBOL_GPL(scatterwalk_ffwd);

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out)
{
	struct scatterlist tmp[2];
	struct scatter_walk walk;

	if (!nbytes)
		return;
	scatterwalk_start(&walk, scatterwalk_ffwd(tmp, sg, start));
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	// The walk stands right after the last byte it wrote.
	if (out == SCATTERWALK_TO_SG)
		scatterwalk_page_written(scatterwalk_page(&walk, walk.offset - 1));
}
EXPORT_SYMBOL_GPL(scatterwalk_map_and_copy);
