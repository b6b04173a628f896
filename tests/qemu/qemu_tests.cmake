# QEMU boot tests: each boots the image and checks the console, in order.
zelvo_qemu_test(NAME banner
  EXPECT "Zelvo version 6.6.110 (" "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)
# MMU start-up: low memory in CAM entries, user-access protection, context
# maps and the kernel's virtual layout, in start-up order.
zelvo_qemu_test(NAME mmu
  EXPECT "Memory CAM mapping: 16/16/16/16/64/64/64 Mb, residual: 0Mb"
         "Activating Kernel Userspace Access Protection"
         "Activating Kernel Userspace Execution Prevention"
         "MMU: Allocated 1088 bytes of context maps for 255 contexts"
         "  * 0xffbdf000..0xfffff000  : fixmap"
         "  * 0xd1000000..0xffbdf000  : vmalloc & ioremap"
         "reboot: Restarting system"
  EXIT 0 TIMEOUT 60)
