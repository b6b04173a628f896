/* The architecture's part of a device record, as the processor layer has it. */
#pragma once

#include <e500/device.h>
