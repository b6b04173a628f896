/*
 * The processor description. The host runs the e500's table and set-up
 * over its simulated registers, so the definitions are the e500's.
 */
#pragma once

#include <e500/cputable.h>
