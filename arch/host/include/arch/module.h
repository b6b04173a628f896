/* The architecture's part of the module record: the e500 definitions. */
#pragma once

#include <e500/module.h>
