# QEMU boot tests: each boots the image and checks the console, in order.
zelvo_qemu_test(NAME banner
  EXPECT "Zelvo version 6.6.110 (" "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)
