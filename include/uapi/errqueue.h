/*
 * Where an error on a socket's error queue came from, beside the origins
 * net/sock.h gives with the 16-byte extended error record.
 */
#pragma once

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
