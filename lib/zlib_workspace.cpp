// zlib streams over caller-supplied workspaces. The library built without
// the C library asks every stream for an allocator; here that allocator
// carves the stream's workspace from the front and never gives anything
// back, so a stream set up once allocates nothing afterwards, and an End
// followed by a new Init2 starts carving afresh.
//
// The workspace sizes follow zlib's own memory figures (zconf.h): a
// compression stream takes 2^(windowBits+2) bytes of window and match
// chains and 2^(memLevel+9) of hash table and pending output; a
// decompression stream at most a 32 KiB window. Each adds its state record,
// whose size zlib keeps private: it is measured once, by a set-up whose
// allocator records the first request (the state record) and refuses it.
#include <zelvo/zlib.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>

namespace {

// The head of every workspace: its size and the bytes handed out so far.
struct zlib_carve {
	size_t size;
	size_t used;
};

constexpr size_t ZLIB_CARVE_ALIGN = 8;
constexpr size_t ZLIB_CARVE_HEAD = ALIGN(sizeof(struct zlib_carve), ZLIB_CARVE_ALIGN);
// Pieces a stream takes: the deflate state, its window, chains, hash head
// and pending buffer; the inflate state and its window.
constexpr size_t ZLIB_DEFLATE_PIECES = 5;
constexpr size_t ZLIB_INFLATE_PIECES = 2;
constexpr int ZLIB_MAX_WBITS = 15;
constexpr int ZLIB_MAX_MEMLEVEL = 9;
// Should the measurement ever see nothing: well above either state record.
constexpr size_t ZLIB_STATE_FALLBACK = 16384;

voidpf zlib_carve_alloc(voidpf opaque, uInt items, uInt size)
{
	struct zlib_carve *carve = (struct zlib_carve *)opaque;
	size_t n;

	if (__builtin_mul_overflow((size_t)items, (size_t)size, &n) || n > carve->size)
		return Z_NULL;
	n = ALIGN(n, ZLIB_CARVE_ALIGN);
	if (n > carve->size - carve->used)
		return Z_NULL;
	void *p = (u8 *)carve + carve->used;
	carve->used += n;
	return p;
}

// The workspace goes back whole, when its owner frees it.
void zlib_carve_free(voidpf opaque, voidpf address) {}

int zlib_carve_start(struct zlib_stream *strm, size_t size)
{
	if (!strm->workspace)
		return Z_MEM_ERROR;
	struct zlib_carve *carve = (struct zlib_carve *)strm->workspace;
	carve->size = size;
	carve->used = ZLIB_CARVE_HEAD;
	strm->zalloc = zlib_carve_alloc;
	strm->zfree = zlib_carve_free;
	strm->opaque = carve;
	return Z_OK;
}

voidpf zlib_measure_alloc(voidpf opaque, uInt items, uInt size)
{
	*(size_t *)opaque = (size_t)items * size;
	return Z_NULL;
}

size_t zlib_measured(size_t *cache, bool deflating)
{
	size_t size = READ_ONCE(*cache);

	if (size)
		return size;
	z_stream probe = {};
	probe.zalloc = zlib_measure_alloc;
	probe.zfree = zlib_carve_free;
	probe.opaque = &size;
	if (deflating)
		deflateInit2(&probe, Z_DEFAULT_COMPRESSION, Z_DEFLATED, ZLIB_MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
	else
		inflateInit2(&probe, ZLIB_MAX_WBITS);
	if (!size)
		size = ZLIB_STATE_FALLBACK;
	size = ALIGN(size, ZLIB_CARVE_ALIGN);
	WRITE_ONCE(*cache, size);
	return size;
}

size_t zlib_deflate_state_size;
size_t zlib_inflate_state_size;

} // namespace

size_t zlib_deflate_workspacesize(int windowBits, int memLevel)
{
	// Raw streams pass the bits negated, gzip ones with 16 added; zlib
	// widens an 8-bit window to 9. Values it refuses get the largest size.
	int wbits = windowBits < 0 ? -windowBits : windowBits > ZLIB_MAX_WBITS ? windowBits - 16 : windowBits;
	if (wbits < 9 || wbits > ZLIB_MAX_WBITS)
		wbits = wbits == 8 ? 9 : ZLIB_MAX_WBITS;
	if (memLevel < 1 || memLevel > ZLIB_MAX_MEMLEVEL)
		memLevel = ZLIB_MAX_MEMLEVEL;
	return ZLIB_CARVE_HEAD + zlib_measured(&zlib_deflate_state_size, true) + (1U << (wbits + 2)) +
	       (1U << (memLevel + 9)) + ZLIB_DEFLATE_PIECES * ZLIB_CARVE_ALIGN;
}
EXPORT_SYMBOL(zlib_deflate_workspacesize);

size_t zlib_inflate_workspacesize(void)
{
	return ZLIB_CARVE_HEAD + zlib_measured(&zlib_inflate_state_size, false) + (1U << ZLIB_MAX_WBITS) +
	       ZLIB_INFLATE_PIECES * ZLIB_CARVE_ALIGN;
}
EXPORT_SYMBOL(zlib_inflate_workspacesize);

int zlib_deflateInit2(struct zlib_stream *strm, int level, int method, int windowBits, int memLevel, int strategy)
{
	int ret = zlib_carve_start(strm, zlib_deflate_workspacesize(windowBits, memLevel));

	if (ret != Z_OK)
		return ret;
	return deflateInit2(strm, level, method, windowBits, memLevel, strategy);
}
EXPORT_SYMBOL(zlib_deflateInit2);

int zlib_deflateReset(struct zlib_stream *strm) { return deflateReset(strm); }
EXPORT_SYMBOL(zlib_deflateReset);

int zlib_deflate(struct zlib_stream *strm, int flush) { return deflate(strm, flush); }
EXPORT_SYMBOL(zlib_deflate);

int zlib_deflateEnd(struct zlib_stream *strm) { return deflateEnd(strm); }
EXPORT_SYMBOL(zlib_deflateEnd);

int zlib_inflateInit2(struct zlib_stream *strm, int windowBits)
{
	int ret = zlib_carve_start(strm, zlib_inflate_workspacesize());

	if (ret != Z_OK)
		return ret;
	return inflateInit2(strm, windowBits);
}
EXPORT_SYMBOL(zlib_inflateInit2);

int zlib_inflateReset(struct zlib_stream *strm) { return inflateReset(strm); }
EXPORT_SYMBOL(zlib_inflateReset);

int zlib_inflate(struct zlib_stream *strm, int flush) { return inflate(strm, flush); }
EXPORT_SYMBOL(zlib_inflate);

int zlib_inflateEnd(struct zlib_stream *strm) { return inflateEnd(strm); }
EXPORT_SYMBOL(zlib_inflateEnd);
