// Taking USB host controllers over from firmware before their drivers
// bind. No host-controller driver is built yet, so there is nothing to
// hand over; the final fix-up stands in the table where the hand-over
// will run.
#include <zelvo/pci.h>

void usb_host_handoff_fixup(struct pci_dev *) {}
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_SERIAL_USB, 8, usb_host_handoff_fixup);
