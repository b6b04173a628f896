/* The kernel's fixed layout: the e500 layout, which the host reproduces. */
#pragma once

#include <e500/layout.h>
