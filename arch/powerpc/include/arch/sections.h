/* Bounds of the image's sections: the e500 definitions. */
#pragma once

#include <e500/sections.h>
