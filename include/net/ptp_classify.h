/* The classifier of precision-time packets (net/core/ptp_classifier.cpp). */
#pragma once

/* Builds the classifier at start-up. */
void ptp_classifier_init(void);
