/* Release identification and the version banner. */
#pragma once

#define UTS_RELEASE "6.6.110"
#define UTS_SYSNAME "Zelvo"

extern const char zelvo_banner[];
