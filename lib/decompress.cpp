/*
 * Identifies a compressed image by its magic. No decompressor is built
 * into this system, so the lookup only names the format; the caller then
 * reports it as not configured.
 */
#include <zelvo/decompress.h>
#include <zelvo/init.h>
#include <zelvo/string.h>

static const struct compress_format_entry compress_format_table[] __initconst = {
	{ { 0x1f, 0x8b }, "gzip", nullptr },
	{ { 0x1f, 0x9e }, "gzip", nullptr },
	{ { 0x42, 0x5a }, "bzip2", nullptr },
	{ { 0x5d, 0x00 }, "lzma", nullptr },
	{ { 0x6d, 0x00 }, "lzma-farsimo", nullptr },
	{ { 0xfd, 0x37 }, "xz", nullptr },
	{ { 0x89, 0x4c }, "lzo", nullptr },
	{ { 0x02, 0x21 }, "lz4", nullptr },
	{ { 0x28, 0xb5 }, "zstd", nullptr },
	{ { 0, 0 }, nullptr, nullptr },
};

decompress_fn __init find_decompressor(const unsigned char *inbuf, long len, const char **name)
{
	const struct compress_format_entry *cf;

	if (len < 2) {
		if (name)
			*name = nullptr;
		return nullptr;
	}

	/* The terminator row stops the scan: it matches no magic but ends the table. */
	for (cf = compress_format_table; cf->name; cf++)
		if (!memcmp(inbuf, cf->magic, 2))
			break;

	if (name)
		*name = cf->name;
	return cf->decompressor;
}
