// Writing dirty file data back in an emergency (a forced power-off or
// restart). No file system can be written to yet, so there is nothing to
// write; the page cache and block layer bring the work this does.
#include <zelvo/fs.h>

void emergency_sync(void) {}
