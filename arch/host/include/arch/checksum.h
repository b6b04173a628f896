/* The host uses the processor layer's checksum interface unchanged. */
#pragma once

#include <e500/checksum.h>
