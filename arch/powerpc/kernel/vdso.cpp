// The vDSO data page: the architecture's 72 bytes, then the time records
// that timekeeping keeps current. Mapping it into programs comes with the
// vDSO mapping code.
#include <zelvo/vdso_datapage.h>

alignas(4096) static u8 vdso_data_store[4096];

void *vdso_data_page(void) { return vdso_data_store; }
