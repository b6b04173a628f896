/*
 * libb2's BLAKE2s under another name: its state type and functions share
 * the kernel's names, so the test reaches it through this file.
 */
#include <blake2.h>

int ref_blake2s(uint8_t *out, size_t outlen, const void *key, size_t keylen, const void *in,
		size_t inlen)
{
	return blake2s(out, in, key, outlen, inlen, keylen);
}
