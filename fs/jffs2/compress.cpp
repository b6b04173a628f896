// The compressor registry and the choice of compressor for a chunk. The
// registry is filled at start-up and only read afterwards.
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>

#include "compr.h"

// In descending priority; equal priorities in the order of registration.
static LIST_HEAD(jffs2_compressor_list);

int jffs2_register_compressor(struct jffs2_compressor *comp)
{
	struct jffs2_compressor *this_;

	if (!comp->name) {
		pr_warn("jffs2: NULL compressor name at registering JFFS2 compressor. Failed.\n");
		return -1;
	}
	comp->usecount = 0;
	list_for_each_entry(this_, &jffs2_compressor_list, list) {
		if (this_->priority < comp->priority) {
			list_add(&comp->list, this_->list.prev);
			return 0;
		}
	}
	list_add_tail(&comp->list, &jffs2_compressor_list);
	return 0;
}

int jffs2_unregister_compressor(struct jffs2_compressor *comp)
{
	if (comp->usecount) {
		pr_warn("jffs2: Compressor module is in use. Unregister failed.\n");
		return -1;
	}
	list_del(&comp->list);
	return 0;
}

// The first compressor in registry order that succeeds; JFFS2_COMPR_NONE when none does.
static u16 jffs2_selected_compress(unsigned char *data_in, unsigned char **cpage_out, u32 *datalen, u32 *cdatalen)
{
	u32 orig_slen = *datalen, orig_dlen = *cdatalen;
	struct jffs2_compressor *this_;
	auto *output_buf = (unsigned char *)kmalloc(orig_dlen, GFP_KERNEL);

	if (!output_buf) {
		pr_warn("jffs2: No memory for compressor allocation. Compression failed.\n");
		return JFFS2_COMPR_NONE;
	}
	list_for_each_entry(this_, &jffs2_compressor_list, list) {
		if (!this_->compress || this_->disabled)
			continue;
		*datalen = orig_slen;
		*cdatalen = orig_dlen;
		this_->usecount++;
		int err = this_->compress(data_in, output_buf, datalen, cdatalen);
		this_->usecount--;
		if (!err) {
			*cpage_out = output_buf;
			return this_->compr;
		}
	}
	kfree(output_buf);
	*datalen = orig_slen;
	*cdatalen = orig_dlen;
	return JFFS2_COMPR_NONE;
}

u16 jffs2_compress(struct jffs2_sb_info *c, struct jffs2_inode_info *f, unsigned char *data_in,
		   unsigned char **cpage_out, u32 *datalen, u32 *cdatalen)
{
	u32 mode = c->mount_opts.override_compr ? c->mount_opts.compr : JFFS2_COMPR_MODE_PRIORITY;
	u16 ret = JFFS2_COMPR_NONE;

	(void)f;
	switch (mode) {
	case JFFS2_COMPR_MODE_NONE:
		break;
	case JFFS2_COMPR_MODE_PRIORITY:
		ret = jffs2_selected_compress(data_in, cpage_out, datalen, cdatalen);
		break;
	default:
		pr_err("jffs2: unknown compression mode\n");
	}
	if (ret == JFFS2_COMPR_NONE) {
		// Stored as it is: the node stands for as many bytes as fit, and
		// never for more than the chunk holds.
		if (*cdatalen > *datalen)
			*cdatalen = *datalen;
		*cpage_out = data_in;
		*datalen = *cdatalen;
	}
	return ret;
}

int jffs2_decompress(struct jffs2_sb_info *c, struct jffs2_inode_info *f, u16 comprtype, unsigned char *cdata_in,
		     unsigned char *data_out, u32 cdatalen, u32 datalen)
{
	struct jffs2_compressor *this_;

	(void)c;
	(void)f;
	// Older writers left stray bits in usercompr; they mean nothing for these types.
	if ((comprtype & 0xff) <= JFFS2_COMPR_LAST_PLAIN)
		comprtype &= 0xff;

	switch (comprtype) {
	case JFFS2_COMPR_NONE:
		// Stored data shorter than the bytes it stands for would be read past its end.
		if (cdatalen < datalen)
			return -EIO;
		memcpy(data_out, cdata_in, datalen);
		return 0;
	case JFFS2_COMPR_ZERO:
		memset(data_out, 0, datalen);
		return 0;
	}
	list_for_each_entry(this_, &jffs2_compressor_list, list) {
		if (comprtype == this_->compr) {
			this_->usecount++;
			int ret = this_->decompress(cdata_in, data_out, cdatalen, datalen);
			this_->usecount--;
			if (ret)
				pr_warn("jffs2: Decompressor \"%s\" returned %d\n", this_->name, ret);
			return ret;
		}
	}
	pr_warn("jffs2: compression type 0x%02x not available\n", comprtype);
	return -EIO;
}

void jffs2_free_comprbuf(unsigned char *comprbuf, unsigned char *orig)
{
	if (orig != comprbuf)
		kfree(comprbuf);
}

int jffs2_compressors_init(void)
{
	int ret = jffs2_rtime_init();

	if (ret)
		return ret;
	ret = jffs2_lzma_init();
	if (ret)
		jffs2_rtime_exit();
	return ret;
}

void jffs2_compressors_exit(void)
{
	jffs2_lzma_exit();
	jffs2_rtime_exit();
}
