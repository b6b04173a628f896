/* The processor's cache description under its sysfs device. */
#pragma once

/* Builds the cache chain of the processor from the device tree and its "cache" directory. */
void cacheinfo_online(unsigned int cpu);
