/*
 * The board description and the boot processor's number, as the processor
 * layer has them: its code reads them on the host too.
 */
#pragma once

#include <e500/machdep.h>
