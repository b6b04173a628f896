// xz blocks: each compressed block of the image is one whole .xz stream,
// decoded with the mount's decoder straight from the bio's segments into
// the actor's areas.
#include "squashfs.h"

#include <zelvo/bio.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/xz.h>

// Picks a dictionary size from the image's options record, or from the block size when there is
// none, builds one decoder with it and reuses that decoder for block after block. The stream
// object holds both the decoder and its buffer positions, so it can serve only one block at a
// time, and a decode starts by resetting both. The result is the number of bytes written or a
// negative error.
struct squashfs_xz_stream {
	struct xz_dec *state;
	struct xz_buf buf;
};

struct squashfs_xz_options {
	int dict_size;
};

static void *xz_parse_options(struct squashfs_sb_info *msblk, void *buf, int length)
{
	auto *opts = (struct squashfs_xz_options *)kmalloc(sizeof(struct squashfs_xz_options), GFP_KERNEL);

	if (!opts)
		return ERR_PTR(-ENOMEM);
	if (!buf) {
		// Without a record the dictionary spans a whole data block, but is never smaller than a
		// metadata block.
		opts->dict_size = (int)max_t(unsigned int, msblk->block_size, sqfs::META_SIZE);
		return opts;
	}
	if (length < (int)sizeof(struct sqfs_xz_options_rec)) {
		kfree(opts);
		return ERR_PTR(-EIO);
	}
	u32 dict = le32_to_cpu(((struct sqfs_xz_options_rec *)buf)->dictionary_size);
	// 2^n or 2^n + 2^(n+1), n being the lowest set bit.
	u32 rest = dict ? dict >> __builtin_ctz(dict) : 0;
	// Shifting out the trailing zeros leaves 1 for 2^n and 3 for 2^n + 2^(n+1): 0x18000 gives 3
	// and passes, 0x14000 gives 5 and fails. A size of 0 gives 0 and fails too.
	if (rest != 1 && rest != 3) {
		kfree(opts);
		return ERR_PTR(-EIO);
	}
	opts->dict_size = (int)dict;
	return opts;
}

static void *xz_init(struct squashfs_sb_info *msblk, void *options)
{
	auto *opts = (struct squashfs_xz_options *)options;
	auto *stream = (struct squashfs_xz_stream *)kmalloc(sizeof(struct squashfs_xz_stream), GFP_KERNEL);

	if (stream) {
		// XZ_PREALLOC allocates the dictionary here, so that decoding a block later does not
		// depend on finding memory for it.
		stream->state = xz_dec_init(XZ_PREALLOC, (u32)opts->dict_size);
		if (stream->state)
			return stream;
		kfree(stream);
	}
	SQFS_ERR("Failed to initialise xz decompressor");
	return ERR_PTR(-ENOMEM);
}

static void xz_free(void *strm)
{
	auto *stream = (struct squashfs_xz_stream *)strm;

	if (stream) {
		xz_dec_end(stream->state);
		kfree(stream);
	}
}

static int xz_decompress(struct squashfs_sb_info *msblk, void *strm, struct bio *bio, int offset, int length,
			 struct squashfs_output_actor *actor)
{
	auto *stream = (struct squashfs_xz_stream *)strm;
	unsigned int seg = 0;
	int total = 0, error = 0;
	enum xz_ret ret;

	xz_dec_reset(stream->state);
	stream->buf.in_pos = 0;
	stream->buf.in_size = 0;
	stream->buf.out_pos = 0;
	stream->buf.out_size = PAGE_SIZE;
	stream->buf.out = (u8 *)actor->first(actor);
	if (IS_ERR(stream->buf.out)) {
		error = (int)PTR_ERR(stream->buf.out);
		goto finish;
	}

	for (;;) {
		if (stream->buf.in_pos == stream->buf.in_size) {
			if (seg == bio->vec_count) {
				error = -EIO;
				break;
			}
			const struct bio_vec *bv = &bio->vecs[seg++];
			// offset skips into the first segment only and is 0 afterwards; the last segment is
			// cut to what is left of length.
			int avail = min(length, (int)bv->bv_len - offset);
			stream->buf.in = (const u8 *)page_address(bv->bv_page) + bv->bv_offset + offset;
			stream->buf.in_size = (size_t)avail;
			stream->buf.in_pos = 0;
			length -= avail;
			offset = 0;
		}
		if (stream->buf.out_pos == stream->buf.out_size) {
			void *area = actor->next(actor);
			if (IS_ERR(area)) {
				error = (int)PTR_ERR(area);
				break;
			}
			// Without a next area the output stays full: the decoder then
			// ends the stream or reports that it cannot go on.
			if (area) {
				stream->buf.out = (u8 *)area;
				stream->buf.out_pos = 0;
				// Counts the areas already filled: two full ones and 100 bytes in a third give 2 *
				// PAGE_SIZE + 100.
				total += (int)PAGE_SIZE;
			}
		}
		ret = xz_dec_run(stream->state, &stream->buf);
		if (ret == XZ_STREAM_END)
			break;
		if (ret != XZ_OK) {
			error = -EIO;
			break;
		}
	}

finish:
	actor->finish(actor);
	return error ? error : total + (int)stream->buf.out_pos;
}

const struct squashfs_decompressor_ops squashfs_xz_ops = {
	.init = xz_init,
	.parse_options = xz_parse_options,
	.free = xz_free,
	.decompress = xz_decompress,
	.id = 4,
	.name = "xz",
	.alloc_buffer = 1,
	.supported = 1,
};
