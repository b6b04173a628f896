// The .xz decoder over liblzma's stream decoder. liblzma keeps its
// dictionary between streams when the new one needs no larger a window, so
// a reset costs a re-initialisation of the coder state and no allocation
// once the first stream has run. The memory limit stands for the fixed
// dictionary: a stream that asks for more than dict_max (plus the coder's
// own state) is refused instead of allocating.
#include <zelvo/xz.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>

#include <lzma.h>
#include <zelvo/crc32.h>

// liblzma's CRC-32 (its headers, indexes and CRC32 block checks), built to
// call this name: the kernel's, which the flash formats share. liblzma's
// takes and returns the value inverted, as zlib's does.
extern "C" uint32_t zelvo_xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
	return ~crc32_le(~crc, buf, size);
}

// The decoder's state besides the dictionary: the LZMA2 probability
// tables, the block and stream records and the check, well below this.
constexpr u64 XZ_STATE_ALLOWANCE = 256 * 1024;

struct xz_dec {
	lzma_stream strm;
	lzma_allocator allocator;
	u64 memlimit;
	// The next run begins a new stream.
	bool fresh;
};

static void *xz_dec_alloc(void *opaque, size_t nmemb, size_t size)
{
	size_t n;

	(void)opaque;
	if (__builtin_mul_overflow(nmemb, size, &n))
		return nullptr;
	return kvmalloc(n ? n : 1, GFP_KERNEL);
}

static void xz_dec_free(void *opaque, void *ptr)
{
	(void)opaque;
	kvfree(ptr);
}

struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max)
{
	auto *s = (struct xz_dec *)kzalloc(sizeof(struct xz_dec), GFP_KERNEL);

	if (!s)
		return nullptr;
	s->strm = LZMA_STREAM_INIT;
	s->allocator.alloc = xz_dec_alloc;
	s->allocator.free = xz_dec_free;
	s->strm.allocator = &s->allocator;
	s->memlimit = mode == XZ_PREALLOC ? (u64)dict_max + XZ_STATE_ALLOWANCE : UINT64_MAX;
	if (lzma_stream_decoder(&s->strm, s->memlimit, 0) != LZMA_OK) {
		kfree(s);
		return nullptr;
	}
	s->fresh = false;
	return s;
}

void xz_dec_reset(struct xz_dec *s) { s->fresh = true; }

static enum xz_ret xz_dec_result(lzma_ret ret)
{
	switch (ret) {
	case LZMA_OK:
		return XZ_OK;
	case LZMA_STREAM_END:
		return XZ_STREAM_END;
	case LZMA_UNSUPPORTED_CHECK:
		return XZ_UNSUPPORTED_CHECK;
	case LZMA_MEM_ERROR:
		return XZ_MEM_ERROR;
	case LZMA_MEMLIMIT_ERROR:
		return XZ_MEMLIMIT_ERROR;
	case LZMA_FORMAT_ERROR:
		return XZ_FORMAT_ERROR;
	case LZMA_OPTIONS_ERROR:
		return XZ_OPTIONS_ERROR;
	case LZMA_BUF_ERROR:
		return XZ_BUF_ERROR;
	default:
		return XZ_DATA_ERROR;
	}
}

enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
	if (s->fresh) {
		lzma_ret ret = lzma_stream_decoder(&s->strm, s->memlimit, 0);
		if (ret != LZMA_OK)
			return xz_dec_result(ret);
		s->fresh = false;
	}
	s->strm.next_in = b->in + b->in_pos;
	s->strm.avail_in = b->in_size - b->in_pos;
	s->strm.next_out = b->out + b->out_pos;
	s->strm.avail_out = b->out_size - b->out_pos;
	lzma_ret ret = lzma_code(&s->strm, LZMA_RUN);
	b->in_pos = b->in_size - s->strm.avail_in;
	b->out_pos = b->out_size - s->strm.avail_out;
	return xz_dec_result(ret);
}

void xz_dec_end(struct xz_dec *s)
{
	if (!s)
		return;
	lzma_end(&s->strm);
	kfree(s);
}
