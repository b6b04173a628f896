/*
 * Seed streams for the LZO1X fuzz target, made by liblzo2: each file is the
 * target's three leading bytes (mode 0: decompress; an output bound, little
 * endian) followed by one compressed stream. Usage: lzo1x_streams DIR.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <lzo/lzo1x.h>

/* Fills a few buffers with text, zeros, noise and runs, compresses them and writes each result
   under its own name. All calls of write_seed share this work area, so they must run one after
   another. */
static unsigned char wrk[LZO1X_999_MEM_COMPRESS];

static int write_seed(const char *dir, const char *name, const unsigned char *in, size_t n, int best,
		      unsigned int bound)
{
	/* The largest input is 4096 bytes, so 64 KiB leaves ample room even where compression makes
	   the data longer. */
	unsigned char out[1 << 16];
	lzo_uint len = 0;
	char path[512];
	FILE *f;
	int r = best ? lzo1x_999_compress(in, n, out, &len, wrk) : lzo1x_1_compress(in, n, out, &len, wrk);

	if (r != LZO_E_OK)
		return 1;
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	f = fopen(path, "wb");
	if (!f)
		return 1;
	fputc(0, f);
	/* Low byte first: a bound of 4000 (0x0fa0) is written as a0 0f. */
	fputc(bound & 0xff, f);
	fputc(bound >> 8, f);
	fwrite(out, 1, len, f);
	return fclose(f) != 0;
}

int main(int argc, char **argv)
{
	static unsigned char text[4096], zeros[3000], noise[1024], runs[2048];
	int rc = 0;

	if (argc != 2 || lzo_init() != LZO_E_OK)
		return 2;
	for (size_t i = 0; i < sizeof(text); i++)
		text[i] = "the quick brown fox jumps over the lazy dog; "[i % 45];
	srand(1);
	for (size_t i = 0; i < sizeof(noise); i++)
		noise[i] = (unsigned char)rand();
	/* Runs of 300 equal bytes, stepping by 37 from 0 to 222; the last is cut to 248. */
	for (size_t i = 0; i < sizeof(runs); i++)
		runs[i] = (unsigned char)((i / 300) * 37);

	/* Some bounds are deliberately short of the unpacked length: 4000 for 4096 here, 100 for 3000,
	   2047 for 2048. */
	rc |= write_seed(argv[1], "text-fast", text, sizeof(text), 0, 4000);
	rc |= write_seed(argv[1], "text-best", text, sizeof(text), 1, 4096);
	rc |= write_seed(argv[1], "zeros-fast", zeros, sizeof(zeros), 0, 100);
	rc |= write_seed(argv[1], "zeros-best", zeros, sizeof(zeros), 1, 3000);
	rc |= write_seed(argv[1], "noise", noise, sizeof(noise), 0, 1024);
	rc |= write_seed(argv[1], "runs-best", runs, sizeof(runs), 1, 2047);
	rc |= write_seed(argv[1], "tiny", (const unsigned char *)"a", 1, 0, 1);
	rc |= write_seed(argv[1], "empty", (const unsigned char *)"", 0, 0, 0);
	return rc;
}
