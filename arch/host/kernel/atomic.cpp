// Counters of the host's atomic helpers that tests read.
#include <arch/atomic.h>

unsigned long host_scrub_words;
