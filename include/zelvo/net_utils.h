/* Reading link-layer addresses from text (lib/net_utils.cpp). */
#pragma once

#include <zelvo/types.h>

/* Six colon-separated hex pairs; the result is written only when all are valid. */
bool mac_pton(const char *s, u8 *mac);
