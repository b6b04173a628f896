/* The host uses the processor layer's checksum interface unchanged. */
#pragma once

#include "../../../powerpc/include/arch/checksum.h"
