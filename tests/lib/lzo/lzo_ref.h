/*
 * liblzo2 under other names: it uses the same function names as the
 * kernel's LZO, so the tests reach it through lzo_ref.c.
 */
#pragma once

#include <stddef.h>

#include <gtest/gtest.h>

extern "C" {
int ref_lzo_init(void);
size_t ref_lzo1x_1_mem(void);
size_t ref_lzo1x_999_mem(void);
int ref_lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
			 void *wrkmem);
int ref_lzo1x_999_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			   size_t *out_len, void *wrkmem);
int ref_lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			      size_t *out_len);
}

// liblzo2 must be initialised before its first use: every test that
// exchanges streams with it runs in this fixture.
class lzo_ref_test : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(ref_lzo_init(), 0); }
};
