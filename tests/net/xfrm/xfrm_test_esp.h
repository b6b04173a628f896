/*
 * A test-only ESP transform type (RFC 4303) over rfc4106(gcm(aes)) of the
 * crypto API, for host tests and test images: 16-byte tags, an explicit
 * 8-byte IV equal to the 64-bit sequence number, padding to 4 bytes. The
 * asynchronous variant answers -115 and completes when the test says so,
 * through xfrm_input_resume and xfrm_output_resume.
 */
#pragma once

#include <net/xfrm.h>

/* The SA's key: 16 bytes of AES key, then the 4-byte salt (x->aead). */
struct xfrm_algo_desc {
	unsigned int key_len;
	u8 key[20];
};

/* Registers the type for families 2 and 10: 0 or the first error. */
int xfrm_test_esp_register(bool async);
void xfrm_test_esp_unregister(void);
/* An SA key for the type (kmalloc'd, owned by the SA once set). */
struct xfrm_algo_desc *xfrm_test_esp_key(const u8 key[16], const u8 salt[4]);
/* Completes every operation the asynchronous variant held back; their count. */
int xfrm_test_esp_complete(void);
