/* Dynamic-reconfiguration memory, read from the host's device trees. */
#pragma once

#include <e500/drmem.h>
