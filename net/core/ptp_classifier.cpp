// The classifier of precision-time packets. Nothing classifies them yet,
// so start-up has nothing to build.
#include <net/ptp_classify.h>

void ptp_classifier_init(void) {}
