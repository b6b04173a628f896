/* liblzo2 under other names (see lzo_ref.h). */
#include <stddef.h>
#include <lzo/lzo1x.h>

int ref_lzo_init(void)
{
	return lzo_init();
}

size_t ref_lzo1x_1_mem(void)
{
	return LZO1X_1_MEM_COMPRESS;
}

size_t ref_lzo1x_999_mem(void)
{
	return LZO1X_999_MEM_COMPRESS;
}

int ref_lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
			 void *wrkmem)
{
	/* The library writes through a pointer to its own length type, which need not be the same type
	   as size_t, hence the local copy. */
	lzo_uint len = 0;
	int r = lzo1x_1_compress(in, in_len, out, &len, wrkmem);
	*out_len = len;
	return r;
}

int ref_lzo1x_999_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			   size_t *out_len, void *wrkmem)
{
	lzo_uint len = 0;
	int r = lzo1x_999_compress(in, in_len, out, &len, wrkmem);
	*out_len = len;
	return r;
}

int ref_lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			      size_t *out_len)
{
	/* Here the length goes both ways: room in the output buffer on entry, bytes produced on
	   return. LZO1X decompression needs no work memory, hence the NULL. */
	lzo_uint len = *out_len;
	int r = lzo1x_decompress_safe(in, in_len, out, &len, NULL);
	*out_len = len;
	return r;
}
