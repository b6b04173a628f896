/* The architecture's part of a device record. */
#pragma once

#include <e500/device.h>
