/* Base64 of RFC 4648 with '=' padding (lib/base64.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kernel.h>

#define BASE64_CHARS(nbytes) DIV_ROUND_UP((nbytes), 3) * 4

/* The characters written; no terminator. */
int base64_encode(const u8 *src, int srclen, char *dst);
/* The bytes written, or -1 for a character outside the alphabet or stray bits. */
int base64_decode(const char *src, int srclen, u8 *dst);
