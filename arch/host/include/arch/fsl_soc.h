/* Services of the Freescale SoC that several drivers share. */
#pragma once

#include <e500/fsl_soc.h>
