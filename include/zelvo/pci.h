/*
 * PCI: buses, devices and their configuration space (drivers/pci/), and the
 * I/O-space windows of host bridges (drivers/pci/pci.cpp). The core here
 * scans, claims and assigns what the architecture's host-bridge code needs;
 * drivers, power management and the port services come later.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/ioport.h>
#include <zelvo/device.h>
#include <zelvo/interrupt.h>

struct fwnode_handle;
struct device_node;
struct bin_attribute;

/* Configuration-space registers. */
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_COMMAND_PARITY 0x40
#define PCI_COMMAND_SERR 0x100
#define PCI_STATUS 0x06
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_CLASS_REVISION 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_HEADER_TYPE 0x0e
#define PCI_HEADER_TYPE_NORMAL 0
#define PCI_HEADER_TYPE_BRIDGE 1
#define PCI_HEADER_TYPE_CARDBUS 2
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_5 0x24
#define PCI_BASE_ADDRESS_SPACE_IO 0x01
#define PCI_BASE_ADDRESS_MEM_TYPE_64 0x04
#define PCI_BASE_ADDRESS_MEM_PREFETCH 0x08
#define PCI_BASE_ADDRESS_MEM_MASK (~0x0fu)
#define PCI_BASE_ADDRESS_IO_MASK (~0x03u)
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_ROM_ADDRESS 0x30
#define PCI_ROM_ADDRESS_ENABLE 0x01
#define PCI_CAPABILITY_LIST 0x34
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d
/* Type 1 (bridge) header. */
#define PCI_PRIMARY_BUS 0x18
#define PCI_SECONDARY_BUS 0x19
#define PCI_SUBORDINATE_BUS 0x1a
#define PCI_IO_BASE 0x1c
#define PCI_IO_LIMIT 0x1d
#define PCI_MEMORY_BASE 0x20
#define PCI_MEMORY_LIMIT 0x22
#define PCI_PREF_MEMORY_BASE 0x24
#define PCI_PREF_MEMORY_LIMIT 0x26
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_ROM_ADDRESS1 0x38
#define PCI_BRIDGE_CONTROL 0x3e
#define PCI_BRIDGE_CTL_ISA 0x04
#define PCI_CB_CAPABILITY_LIST 0x14

/* Capabilities. */
#define PCI_CAP_LIST_NEXT 1
#define PCI_CAP_ID_PM 0x01
#define PCI_PM_CTRL 4
#define PCI_PM_CTRL_STATE_MASK 0x0003
#define PCI_CAP_ID_HT 0x08
#define HT_3BIT_CAP_MASK 0xe0
#define HT_5BIT_CAP_MASK 0xf8
#define HT_CAPTYPE_SLAVE 0x00
#define HT_CAPTYPE_HOST 0x20
#define PCI_EXT_CAP_ID_DSN 0x03
#define PCI_EXT_CAP_ID_DVSEC 0x23
#define PCI_DVSEC_HEADER1 0x4
#define PCI_DVSEC_HEADER2 0x8
#define PCI_VNDR_HEADER 4
/* Resizable BAR: entries of a capability and a control dword each. */
#define PCI_EXT_CAP_ID_REBAR 0x15
#define PCI_REBAR_CAP 4
#define PCI_REBAR_CAP_SIZES 0xfffffff0
#define PCI_REBAR_CTRL 8
#define PCI_REBAR_CTRL_BAR_IDX 0x00000007
#define PCI_REBAR_CTRL_NBAR_MASK 0x000000e0
#define PCI_REBAR_CTRL_NBAR_SHIFT 5
#define PCI_REBAR_CTRL_BAR_SIZE 0x00001f00
#define PCI_REBAR_CTRL_BAR_SHIFT 8
#define PCI_BRIDGE_CTL_VGA 0x08
/* pci_set_vga_decode flags. */
#define PCI_VGA_STATE_CHANGE_BRIDGE (1 << 0)
#define PCI_VGA_STATE_CHANGE_DECODES (1 << 1)
/* Enhanced Allocation: the entry count at +2, entries from +4. */
#define PCI_EA_NUM_ENT 2
#define PCI_EA_NUM_ENT_MASK 0x3f
#define PCI_EA_FIRST_ENT 4
#define PCI_EA_ES 0x00000007
#define PCI_EA_BEI 0x000000f0
#define PCI_EA_BEI_BAR5 5
#define PCI_EA_BEI_ROM 8
#define PCI_EA_PP 0x0000ff00
#define PCI_EA_SP 0x00ff0000
#define PCI_EA_P_MEM 0x00
#define PCI_EA_P_MEM_PREFETCH 0x01
#define PCI_EA_P_IO 0x02
#define PCI_EA_P_VF_MEM_PREFETCH 0x03
#define PCI_EA_P_VF_MEM 0x04
#define PCI_EA_P_BRIDGE_IO 0x07
#define PCI_EA_P_MEM_RESERVED 0x08
#define PCI_EA_P_IO_RESERVED 0xfc
#define PCI_EA_ENABLE 0x80000000u
#define PCI_EA_IS_64 0x00000002
#define PCI_EA_FIELD_MASK 0xfffffffc
/* Resource flags of BARs that Enhanced Allocation fixes. */
#define IORESOURCE_PCI_FIXED 0x00000010
#define IORESOURCE_PCI_EA_BEI 0x00000020
#define PCI_COMMAND_INVALIDATE 0x10
#define PCI_STATUS_INTERRUPT 0x08
/* Detected parity, signalled system error, master and target aborts, data parity. */
#define PCI_STATUS_ERROR_BITS 0xf900
#define PCI_CAP_ID_PCIX 0x07
#define PCI_CAP_ID_EXP 0x10
#define PCI_EXP_FLAGS 0x02
#define PCI_EXP_FLAGS_TYPE 0x00f0
#define PCI_EXP_DEVCAP 0x04
#define PCI_EXP_DEVCAP_PAYLOAD 0x07
#define PCI_EXP_DEVCTL 0x08
#define PCI_EXP_DEVCTL_PAYLOAD 0x00e0
#define PCI_EXP_DEVCAP_EXT_TAG 0x00000020
#define PCI_EXP_DEVCAP_FLR 0x10000000
#define PCI_EXP_DEVCTL_RELAX_EN 0x0010
#define PCI_EXP_DEVCTL_EXT_TAG 0x0100
#define PCI_EXP_DEVCTL_NOSNOOP_EN 0x0800
#define PCI_EXP_DEVCTL_READRQ 0x7000
/* PCI-X: command (memory read byte count bits 3..2) and status (designed maximum bits 22..21). */
#define PCI_X_CMD 2
#define PCI_X_CMD_MAX_READ 0x000c
#define PCI_X_STATUS 4
#define PCI_X_STATUS_MAX_READ 0x00600000

/* Class codes (class << 8 | sub-class). */
#define PCI_CLASS_BRIDGE_PCI 0x0604
#define PCI_CLASS_BRIDGE_CARDBUS 0x0607
#define PCI_CLASS_BRIDGE_OTHER 0x0680
#define PCI_CLASS_PROCESSOR_POWERPC 0x0b20

#define PCI_VENDOR_ID_MOTOROLA 0x1057
#define PCI_VENDOR_ID_FREESCALE 0x1957
#define PCI_VENDOR_ID_IBM 0x1014
#define PCI_ANY_ID (~0u)

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

/* Results of configuration accesses. */
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89

/* Resources of a device: six BARs, the ROM, then a bridge's four windows. */
#define PCI_STD_NUM_BARS 6
#define PCI_ROM_RESOURCE 6
#define PCI_BRIDGE_RESOURCES 7
#define PCI_BRIDGE_RESOURCE_NUM 4
#define PCI_NUM_RESOURCES 11
#define PCI_BRIDGE_RESOURCE_COUNT PCI_BRIDGE_RESOURCE_NUM
#define PCI_BUS_NUM_RESOURCES 4
#define IORESOURCE_ROM_ENABLE 0x1
/* The ROM is a copy in RAM: nothing to claim or to switch on. */
#define IORESOURCE_ROM_SHADOW 0x2
/* The bridge windows of a PCI-to-PCI bridge among its resources. */
#define PCI_BRIDGE_IO_WINDOW 7
#define PCI_BRIDGE_MEM_WINDOW 8
#define PCI_BRIDGE_PREF_MEM_WINDOW 9
/* The bits that tell one kind of window from another. */
#define PCI_RES_TYPE_MASK (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64)
/* Lowest addresses given to unassigned I/O and memory resources. */
#define PCIBIOS_MIN_IO 0x1000
#define PCIBIOS_MIN_MEM 0x10000000

/* pci_flags: how the architecture wants resources and buses handled. */
#define PCI_REASSIGN_ALL_RSRC 0x00000001
#define PCI_REASSIGN_ALL_BUS 0x00000002
#define PCI_PROBE_ONLY 0x00000004
#define PCI_CAN_SKIP_ISA_ALIGN 0x00000008
#define PCI_ENABLE_PROC_DOMAINS 0x00000010
#define PCI_COMPAT_DOMAIN_0 0x00000020
extern int pci_flags;
static inline void pci_add_flags(int flags) { pci_flags |= flags; }
static inline void pci_clear_flags(int flags) { pci_flags &= ~flags; }
static inline int pci_has_flag(int flag) { return pci_flags & flag; }

/* More configuration-space registers the scan reads. */
#define PCI_STATUS_CLEAR_ALL 0xffff
#define PCI_COMMAND_INTX_DISABLE 0x0400
#define PCI_HEADER_TYPE_MASK 0x7f
#define PCI_HEADER_TYPE_MFD 0x80
#define PCI_CB_SUBSYSTEM_VENDOR_ID 0x40
#define PCI_CB_SUBSYSTEM_ID 0x42
#define PCI_PREF_BASE_UPPER32 0x28
#define PCI_PREF_LIMIT_UPPER32 0x2c
#define PCI_IO_LIMIT_UPPER16 0x32
#define PCI_SEC_LATENCY_TIMER 0x1b
#define PCI_BRIDGE_CTL_SERR 0x02
#define PCI_BRIDGE_CTL_MASTER_ABORT 0x20
#define PCI_CFG_SPACE_SIZE 256
#define PCI_CFG_SPACE_EXP_SIZE 4096
#define PCI_CAP_ID_AGP 0x02
#define PCI_CAP_ID_SSVID 0x0d
#define PCI_CAP_ID_AGP3 0x0e
#define PCI_CAP_ID_EA 0x14
#define PCI_CLASS_BRIDGE_HOST 0x0600
#define PCI_CLASS_STORAGE_IDE 0x0101
#define PCI_CLASS_NOT_DEFINED 0x0000

/* The PCI Express capability: registers by offset inside it. */
#define PCI_EXP_FLAGS_VERS 0x000f
#define PCI_EXP_FLAGS_SLOT 0x0100
#define PCI_EXP_DEVSTA 0x0a
#define PCI_EXP_DEVSTA_TRPND 0x0020
#define PCI_EXP_DEVCTL_BCR_FLR 0x8000
#define PCI_EXP_SLTCTL2 0x38
#define PCI_EXP_LNKCAP 0x0c
#define PCI_EXP_LNKCAP_SLS 0x0000000f
#define PCI_EXP_LNKCAP_MLW 0x000003f0
#define PCI_EXP_LNKCAP_DLLLARC 0x00100000
#define PCI_EXP_LNKCTL 0x10
#define PCI_EXP_LNKCTL_RL 0x0020
#define PCI_EXP_LNKSTA 0x12
#define PCI_EXP_LNKSTA_CLS 0x000f
#define PCI_EXP_LNKSTA_NLW 0x03f0
#define PCI_EXP_LNKSTA_LT 0x0800
#define PCI_EXP_LNKSTA_DLLLA 0x2000
#define PCI_EXP_LNKSTA_LBMS 0x4000
#define PCI_EXP_SLTCAP 0x14
#define PCI_EXP_SLTCAP_HPC 0x00000040
#define PCI_EXP_SLTCTL 0x18
#define PCI_EXP_SLTSTA 0x1a
#define PCI_EXP_SLTSTA_PDS 0x0040
#define PCI_EXP_RTCTL 0x1c
#define PCI_EXP_RTCTL_RRS_SVE 0x0010
#define PCI_EXP_RTCAP 0x1e
#define PCI_EXP_RTCAP_RRS_SV 0x0001
#define PCI_EXP_RTSTA 0x20
#define PCI_EXP_DEVCAP2 0x24
#define PCI_EXP_DEVCAP2_ARI 0x00000020
#define PCI_EXP_DEVCAP2_ATOMIC_ROUTE 0x00000040
#define PCI_EXP_DEVCAP2_ATOMIC_COMP32 0x00000080
#define PCI_EXP_DEVCAP2_ATOMIC_COMP64 0x00000100
#define PCI_EXP_DEVCAP2_ATOMIC_COMP128 0x00000200
#define PCI_EXP_DEVCAP2_LTR 0x00000800
#define PCI_EXP_DEVCTL2 0x28
#define PCI_EXP_DEVCTL2_ARI 0x0020
#define PCI_EXP_DEVCTL2_ATOMIC_REQ 0x0040
#define PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK 0x0080
#define PCI_EXP_DEVCTL2_LTR_EN 0x0400
#define PCI_EXP_LNKCAP2 0x2c
#define PCI_EXP_LNKCAP2_SLS 0x000000fe
#define PCI_EXP_LNKCTL2 0x30
#define PCI_EXP_LNKCTL2_TLS 0x000f
#define PCI_EXP_LNKSTA2 0x32
/* Device/port types (bits 7..4 of the capabilities register). */
#define PCI_EXP_TYPE_ENDPOINT 0x0
#define PCI_EXP_TYPE_LEG_END 0x1
#define PCI_EXP_TYPE_ROOT_PORT 0x4
#define PCI_EXP_TYPE_UPSTREAM 0x5
#define PCI_EXP_TYPE_DOWNSTREAM 0x6
#define PCI_EXP_TYPE_PCI_BRIDGE 0x7
#define PCI_EXP_TYPE_PCIE_BRIDGE 0x8
#define PCI_EXP_TYPE_RC_END 0x9
#define PCI_EXP_TYPE_RC_EC 0xa

/* Extended capabilities: ACS (capability at +4, control at +6), ARI, L1 PM Substates. */
#define PCI_EXT_CAP_ID_ACS 0x0d
#define PCI_ACS_CAP 4
#define PCI_ACS_CTRL 6
#define PCI_ACS_SV 0x0001
#define PCI_ACS_TB 0x0002
#define PCI_ACS_RR 0x0004
#define PCI_ACS_CR 0x0008
#define PCI_ACS_UF 0x0010
#define PCI_ACS_EC 0x0020
#define PCI_EXT_CAP_ID_ARI 0x0e
#define PCI_EXT_CAP_ID_L1SS 0x1e
/* Virtual Channel capabilities (VC, MFVC, VC9): port registers, then 12 bytes per channel. */
#define PCI_EXT_CAP_ID_VC 0x02
#define PCI_EXT_CAP_ID_MFVC 0x08
#define PCI_EXT_CAP_ID_VC9 0x09
#define PCI_VC_PORT_CAP1 0x04
#define PCI_VC_CAP1_EVCC 0x00000007
#define PCI_VC_CAP1_LPEVCC 0x00000070
#define PCI_VC_CAP1_ARB_SIZE 0x00000c00
#define PCI_VC_PORT_CAP2 0x08
#define PCI_VC_CAP2_32_PHASE 0x00000002
#define PCI_VC_CAP2_64_PHASE 0x00000004
#define PCI_VC_CAP2_128_PHASE 0x00000008
#define PCI_VC_CAP2_ARB_OFF 0xff000000
#define PCI_VC_PORT_CTRL 0x0c
#define PCI_VC_PORT_CTRL_LOAD_TABLE 0x0001
#define PCI_VC_PORT_STATUS 0x0e
#define PCI_VC_PORT_STATUS_TABLE 0x0001
#define PCI_VC_RES_CAP 0x10
#define PCI_VC_RES_CAP_32_PHASE 0x00000002
#define PCI_VC_RES_CAP_64_PHASE 0x00000004
#define PCI_VC_RES_CAP_128_PHASE 0x00000008
#define PCI_VC_RES_CAP_128_PHASE_TB 0x00000010
#define PCI_VC_RES_CAP_256_PHASE 0x00000020
#define PCI_VC_RES_CAP_ARB_OFF 0xff000000
#define PCI_VC_RES_CTRL 0x14
#define PCI_VC_RES_CTRL_LOAD_TABLE 0x00010000
#define PCI_VC_RES_CTRL_ARB_SELECT 0x000e0000
#define PCI_VC_RES_CTRL_ID 0x07000000
#define PCI_VC_RES_CTRL_ENABLE 0x80000000
#define PCI_VC_RES_STATUS 0x1a
#define PCI_VC_RES_STATUS_TABLE 0x0001
#define PCI_VC_RES_STATUS_NEGO 0x0002
/* LTR: the snoop and no-snoop latencies at +4. */
#define PCI_EXT_CAP_ID_LTR 0x18
#define PCI_LTR_MAX_SNOOP_LAT 4
/* Advanced Features: capabilities at +3, control at +4, status at +5. */
#define PCI_CAP_ID_AF 0x13
#define PCI_AF_CAP 3
#define PCI_AF_CAP_TP 0x01
#define PCI_AF_CAP_FLR 0x02
#define PCI_AF_CTRL 4
#define PCI_AF_CTRL_FLR 0x01
#define PCI_AF_STATUS_TP 0x01
#define PCI_BRIDGE_CTL_BUS_RESET 0x40

/* Class codes the quirks match (class << 8 | sub-class, or the base class). */
#define PCI_BASE_CLASS_DISPLAY 0x03
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_NETWORK_ETHERNET 0x0200
#define PCI_CLASS_COMMUNICATION_SERIAL 0x0700
#define PCI_CLASS_SERIAL_USB 0x0c03
#define PCI_CLASS_SERIAL_UNKNOWN 0x0c80
#define PCI_CLASS_MULTIMEDIA_HD_AUDIO 0x0403
#define PCI_CLASS_STORAGE_EXPRESS 0x010802
#define PCI_COMMAND_FAST_BACK 0x200
#define PCI_CAP_ID_VPD 0x03
#define PCI_CAP_ID_MSI 0x05
#define PCI_CAP_ID_MSIX 0x11
#define PCI_MSIX_FLAGS 2
#define PCI_MSIX_FLAGS_MASKALL 0x4000
#define PCI_MSIX_FLAGS_ENABLE 0x8000
/* Device Capabilities: L0s and L1 acceptable latencies. */
#define PCI_EXP_DEVCAP_L0S 0x000001c0
#define PCI_EXP_DEVCAP_L1 0x00000e00
/* VPD capability: the address word (flag in bit 15) and the data dword. */
#define PCI_VPD_ADDR 2
#define PCI_VPD_ADDR_MASK 0x7fff
#define PCI_VPD_ADDR_F 0x8000
#define PCI_VPD_DATA 4
/* Request bits of the link-state calls (pci_disable_link_state, pci_enable_link_state). */
#define PCIE_LINK_STATE_L0S 0x01
#define PCIE_LINK_STATE_L1 0x02
#define PCIE_LINK_STATE_CLKPM 0x04
#define PCIE_LINK_STATE_L1_1 0x08
#define PCIE_LINK_STATE_L1_2 0x10
#define PCIE_LINK_STATE_L1_1_PCIPM 0x20
#define PCIE_LINK_STATE_L1_2_PCIPM 0x40
/* Chipsets' limits on direct transfers between PCI devices (pci_pci_problems). */
#define PCIPCI_FAIL 0x01
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
#define PCIAGP_FAIL 0x40
extern int pci_pci_problems;

/* Link power management registers (PCI Express capability and L1 PM Substates). */
#define PCI_EXP_DEVCAP_RBER 0x00008000
#define PCI_EXP_LNKCAP_ASPMS 0x00000c00
#define PCI_EXP_LNKCAP_ASPM_L0S 0x00000400
#define PCI_EXP_LNKCAP_ASPM_L1 0x00000800
#define PCI_EXP_LNKCAP_L0SEL 0x00007000
#define PCI_EXP_LNKCAP_L1EL 0x00038000
#define PCI_EXP_LNKCAP_CLKPM 0x00040000
#define PCI_EXP_LNKCAP_LBNC 0x00200000
#define PCI_EXP_LNKCTL_ASPMC 0x0003
#define PCI_EXP_LNKCTL_ASPM_L0S 0x0001
#define PCI_EXP_LNKCTL_ASPM_L1 0x0002
#define PCI_EXP_LNKCTL_CCC 0x0040
#define PCI_EXP_LNKCTL_CLKREQ_EN 0x0100
#define PCI_EXP_LNKSTA_SLC 0x1000
#define PCI_EXP_SLTCTL_CCIE 0x0010
#define PCI_EXP_SLTCTL_HPIE 0x0020
#define PCI_L1SS_CAP 4
#define PCI_L1SS_CAP_PCIPM_L1_2 0x00000001
#define PCI_L1SS_CAP_PCIPM_L1_1 0x00000002
#define PCI_L1SS_CAP_ASPM_L1_2 0x00000004
#define PCI_L1SS_CAP_ASPM_L1_1 0x00000008
#define PCI_L1SS_CAP_L1_PM_SS 0x00000010
#define PCI_L1SS_CAP_CM_RESTORE_TIME 0x0000ff00
#define PCI_L1SS_CAP_P_PWR_ON_SCALE 0x00030000
#define PCI_L1SS_CAP_P_PWR_ON_VALUE 0x00f80000
#define PCI_L1SS_CTL1 8
#define PCI_L1SS_CTL1_L1SS_MASK 0x0000000f
#define PCI_L1SS_CTL1_L1_2_MASK 0x00000005
#define PCI_L1SS_CTL1_CM_RESTORE_TIME 0x0000ff00
#define PCI_L1SS_CTL1_LTR_L12_TH_VALUE 0x03ff0000
#define PCI_L1SS_CTL1_LTR_L12_TH_SCALE 0xe0000000
#define PCI_L1SS_CTL2 0xc
/* Extended capabilities of error reporting, event collectors and containment. */
#define PCI_EXT_CAP_ID_ERR 0x01
#define PCI_EXT_CAP_ID_RCEC 0x07
#define PCI_EXT_CAP_ID_DPC 0x1d
#define PCI_ERR_UNCOR_STATUS 0x04
#define PCI_ERR_UNCOR_MASK 0x08
#define PCI_ERR_UNCOR_SEVER 0x0c
#define PCI_ERR_COR_STATUS 0x10
#define PCI_ERR_COR_MASK 0x14
#define PCI_ERR_CAP 0x18
#define PCI_ERR_ROOT_COMMAND 0x2c
#define PCI_ERR_ROOT_STATUS 0x30
#define PCI_RCEC_RCIEP_BITMAP 4
#define PCI_RCEC_BUSN 8
#define PCI_MSI_FLAGS 2
#define PCI_MSI_FLAGS_ENABLE 0x0001
#define PCI_MSI_FLAGS_64BIT 0x0080

/* Quirk bits of dev_flags the generic code obeys. */
#define PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG 0x0001
#define PCI_DEV_FLAGS_NO_D3 0x0002
#define PCI_DEV_FLAGS_ASSIGNED 0x0004
#define PCI_DEV_FLAGS_ACS_ENABLED_QUIRK 0x0008
#define PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS 0x0020
#define PCI_DEV_FLAGS_VPD_REF_F0 0x0100
#define PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT 0x0200
#define PCI_DEV_FLAGS_HAS_MSI_MASKING 0x1000
#define PCI_DEV_FLAGS_NO_BUS_RESET 0x0040
#define PCI_DEV_FLAGS_NO_PM_RESET 0x0080
#define PCI_DEV_FLAGS_NO_FLR_RESET 0x0400
#define PCI_DEV_FLAGS_NO_RELAXED_ORDERING 0x0800

/* Status codes any other positive value of an operation stands for. */
#define PCIBIOS_BAD_REGISTER_NUMBER_MAX 0xff

/* Channel state of a function: 1 normal, 3 permanently failed (disconnected). */
#define pci_channel_io_normal 1
#define pci_channel_io_perm_failure 3

/* More pci_flags. */
#define PCI_SCAN_ALL_PCIE_DEVS 0x00000040

/* bus_flags of a pci_bus. */
#define PCI_BUS_FLAGS_NO_MSI 0x1
#define PCI_BUS_FLAGS_NO_MMRBC 0x2
#define PCI_BUS_FLAGS_NO_EXTCFG 0x8

/* priv_flags of a pci_dev. */
#define PCI_DEV_ADDED 0

/* Power states: -1 error, D0 to D3cold, 5 unknown. */
#define PCI_POWER_ERROR (-1)
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_UNKNOWN 5
/* The power-on event of a power-management message. */
#define PM_EVENT_ON 0

/* The power-management capability: PMC at +2, PMCSR at +4. */
#define PCI_PM_PMC 2
#define PCI_PM_CAP_VER_MASK 0x0007
#define PCI_PM_CAP_D1 0x0200
#define PCI_PM_CAP_D2 0x0400
#define PCI_PM_CAP_PME_MASK 0xf800
#define PCI_PM_CAP_PME_D0 0x0800
#define PCI_PM_CAP_PME_D1 0x1000
#define PCI_PM_CAP_PME_D2 0x2000
#define PCI_PM_CAP_PME_D3hot 0x4000
#define PCI_PM_CAP_PME_D3cold 0x8000
#define PCI_PM_CAP_PME_SHIFT 11
#define PCI_PM_CTRL_NO_SOFT_RESET 0x0008
#define PCI_PM_CTRL_PME_ENABLE 0x0100
#define PCI_PM_CTRL_PME_STATUS 0x8000
/* Status: the function is ready at once after a reset or a power change. */
#define PCI_STATUS_IMM_READY 0x01
/* Waits after D3hot (ms), after D3cold (ms) and after D2 (us). */
#define PCI_PM_D3HOT_WAIT 10
#define PCI_PM_D3COLD_WAIT 100
#define PCI_PM_D2_DELAY 200

/* Fix-up passes, in the order their groups lie in the table. */
enum pci_fixup_pass {
	pci_fixup_early,
	pci_fixup_header,
	pci_fixup_final,
	pci_fixup_enable,
	pci_fixup_resume,
	pci_fixup_suspend,
	pci_fixup_resume_early,
	pci_fixup_suspend_late,
};

/* Bus speed codes. */
enum pci_bus_speed {
	PCI_SPEED_33MHz = 0x00,
	PCI_SPEED_66MHz = 0x01,
	PCI_SPEED_66MHz_PCIX = 0x02,
	PCI_SPEED_100MHz_PCIX = 0x03,
	PCI_SPEED_133MHz_PCIX = 0x04,
	PCI_SPEED_66MHz_PCIX_ECC = 0x05,
	PCI_SPEED_100MHz_PCIX_ECC = 0x06,
	PCI_SPEED_133MHz_PCIX_ECC = 0x07,
	PCI_SPEED_66MHz_PCIX_266 = 0x09,
	PCI_SPEED_100MHz_PCIX_266 = 0x0a,
	PCI_SPEED_133MHz_PCIX_266 = 0x0b,
	AGP_UNKNOWN = 0x0c,
	AGP_1X = 0x0d,
	AGP_2X = 0x0e,
	AGP_4X = 0x0f,
	AGP_8X = 0x10,
	PCI_SPEED_66MHz_PCIX_533 = 0x11,
	PCI_SPEED_100MHz_PCIX_533 = 0x12,
	PCI_SPEED_133MHz_PCIX_533 = 0x13,
	PCIE_SPEED_2_5GT = 0x14,
	PCIE_SPEED_5_0GT = 0x15,
	PCIE_SPEED_8_0GT = 0x16,
	PCIE_SPEED_16_0GT = 0x17,
	PCIE_SPEED_32_0GT = 0x18,
	PCIE_SPEED_64_0GT = 0x19,
	PCI_SPEED_UNKNOWN = 0xff,
};
/* The text of a speed code; null for the codes with none. */
const char *pci_speed_string(unsigned int speed);
/* The speed code of each 4-bit link speed field. */
extern const unsigned char pcie_link_speed[16];

struct pci_bus;
struct pci_dev;
struct pci_slot;
struct aspm_link_state;
struct aer_stats;
struct proc_dir_entry;
struct rcec_ea;

/* A capability's registers kept by a save, on the function's list. */
struct pci_cap_save_buffer {
	struct pci_cap_save_buffer *next;
	u16 cap_nr;
	u8 cap_extended;
	u32 size;
	u32 data[];
};

/*
 * A stored copy of a function's saved state: the header's 16 dwords, then
 * each capability buffer behind this 8-byte header, then a zeroed one.
 */
struct pci_cap_saved_data {
	u16 cap_nr;
	u8 cap_extended;
	u8 pad;
	u32 size;
	u32 data[];
};
static_assert(sizeof(struct pci_cap_saved_data) == 8, "a stored capability header is 8 bytes");
struct pci_saved_state {
	u32 config_space[16];
	u8 cap[];
};

/* Reset methods 1..6, a list of at most six ended by 0. */
#define PCI_NUM_RESET_METHODS 7

/* Configuration operations of a host bridge; add_bus, remove_bus and map_bus may be null. */
struct pci_ops {
	int (*add_bus)(struct pci_bus *bus);
	void (*remove_bus)(struct pci_bus *bus);
	void *(*map_bus)(struct pci_bus *bus, unsigned int devfn, int where);
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_bus_region {
	u64 start;
	u64 end;
};

/* Vital product data of a function: len 0 not yet known, all ones invalid; cap 0 none. */
struct pci_vpd {
	struct mutex lock;
	unsigned int len;
	u8 cap;
};

struct pci_dev {
	struct list_head bus_list; /* on bus->devices */
	struct pci_bus *bus;
	struct pci_bus *subordinate; /* the bus behind a bridge */
	void *sysdata;
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	unsigned int class_code; /* class << 16 | sub-class << 8 | prog-if */
	u8 revision;
	u8 hdr_type;
	u32 devcap;
	u8 pcie_cap;
	u8 msi_cap;
	u8 msix_cap;
	u8 pcie_mpss;
	u8 rom_base_reg;
	u8 pin;
	u16 pcie_flags_reg;
	u64 dma_mask;
	int current_state;
	u16 l1ss;
	unsigned int error_state; /* channel state */
	struct device dev;
	int cfg_size;
	unsigned int irq;
	struct resource resource[PCI_NUM_RESOURCES];
	struct resource driver_exclusive_resource;
	bool match_driver;
	unsigned int transparent : 1;
	unsigned int multifunction : 1;
	unsigned int io_window : 1;
	unsigned int pref_window : 1;
	unsigned int pref_64_window : 1;
	unsigned int block_cfg_access : 1;
	unsigned int state_saved : 1;
	unsigned int is_virtfn : 1;
	unsigned int is_hotplug_bridge : 1;
	unsigned int is_thunderbolt : 1;
	unsigned int untrusted : 1;
	unsigned int removable : 1;
	unsigned int broken_intx_masking : 1;
	unsigned int io_window_1k : 1;
	unsigned int non_compliant_bars : 1;
	unsigned int mmio_always_on : 1;
	/* The ROM register decodes only together with other BARs: it is written even when the ROM stays off. */
	unsigned int rom_bar_overlap : 1;
	/* The device reports parity errors it does not have: error scans skip it. */
	unsigned int broken_parity_status : 1;
	u16 dev_flags;
	unsigned long priv_flags; /* PCI_DEV_ADDED */
	char name_buf[16]; /* "%04x:%02x:%02x.%d" */
	/* The bound PCI driver, and the only driver's name it may bind to. */
	struct pci_driver *driver;
	const char *driver_override;
	unsigned int is_probed : 1;
	unsigned int is_busmaster : 1;
	unsigned int is_managed : 1;
	unsigned int msi_enabled : 1;
	unsigned int msix_enabled : 1;
	unsigned int ignore_hotplug : 1;
	unsigned int external_facing : 1;
	/* Link-active reporting of Link Capabilities, and the pciehp slot of a hot-plug bridge. */
	unsigned int link_active_reporting : 1;
	unsigned int is_pciehp : 1;
	/* LTR is enabled on every link from the root port down to here. */
	unsigned int ltr_path : 1;
	/* On a bridge: ARI forwarding is on for the bus below. */
	unsigned int ari_enabled : 1;
	/* Retrain Link must be cleared again by software after it is set (a quirk). */
	unsigned int clear_retrain_link : 1;
	/* The ACS extended capability's offset, 0 when there is none. */
	u16 acs_cap;
	u8 pm_cap;
	/* PME can be signalled from state n when bit n is set (4: D3cold). */
	u8 pme_support;
	unsigned int imm_ready : 1;
	unsigned int pme_poll : 1;
	unsigned int d1_support : 1;
	unsigned int d2_support : 1;
	unsigned int no_d1d2 : 1;
	unsigned int no_d3cold : 1;
	unsigned int bridge_d3 : 1;
	unsigned int d3cold_allowed : 1;
	unsigned int wakeup_prepared : 1;
	/* Milliseconds to wait after D3hot and after D3cold. */
	unsigned int d3hot_delay;
	unsigned int d3cold_delay;
	/* The header as the last save read it, and the capabilities' buffers. */
	u32 saved_config_space[16];
	struct pci_cap_save_buffer *saved_cap_space;
	/* Reset methods in the order they are tried, 0-terminated. */
	u8 reset_methods[PCI_NUM_RESET_METHODS];
	/* Enable calls not yet balanced by disables. */
	int enable_cnt;
	/* One bit per devfn of the same bus the function's DMA also appears from. */
	unsigned long *dma_alias_mask;
	/* MSI must not be used (a quirk), and PASID works without the TLP prefix. */
	unsigned int no_msi : 1;
	unsigned int pasid_no_tlp : 1;
	struct pci_vpd vpd;
	/* MSI cannot take 64-bit addresses. */
	unsigned int no_64bit_msi : 1;
	/* The link below a downstream port (drivers/pci/pcie/aspm.cpp). */
	struct aspm_link_state *link_state;
	/* Error reporting: the AER capability and its statistics (drivers/pci/pcie/aer.cpp). */
	u16 aer_cap;
	struct aer_stats *aer_stats;
	/* An event collector's association, and the collector of an integrated endpoint. */
	struct rcec_ea *rcec_ea;
	struct pci_dev *rcec;
	/* The physical slot the function sits in, or null (drivers/pci/slot.cpp). */
	struct pci_slot *slot;
	/* The function's /proc/bus/pci file (drivers/pci/proc.cpp). */
	struct proc_dir_entry *procent;
	/* Its sysfs BAR files (drivers/pci/pci-sysfs.cpp), null where none; "rom" reads allowed. */
	struct bin_attribute *res_attr[PCI_STD_NUM_BARS];
	struct bin_attribute *res_attr_wc[PCI_STD_NUM_BARS];
	unsigned int rom_attr_enabled : 1;
};

struct pci_bus {
	struct list_head node; /* on the parent's children or pci_root_buses */
	struct pci_bus *parent;
	struct list_head children;
	struct list_head devices;
	struct pci_dev *self; /* the bridge device above, null for a root bus */
	struct resource *resource[PCI_BUS_NUM_RESOURCES];
	struct list_head resources; /* further windows (resource_entry) */
	struct resource busn_res;
	struct pci_ops *ops;
	void *sysdata;
	unsigned char number;
	unsigned char primary;
	unsigned char max_bus_speed;
	unsigned char cur_bus_speed;
	char name[48];
	unsigned short bridge_ctl;
	unsigned short bus_flags;
	struct device *bridge; /* the device-model parent: host bridge or bridge function */
	struct device dev;
	int domain_nr;
	unsigned int is_added : 1;
	unsigned int unsafe_warn : 1;
	char dev_name_buf[8]; /* "%04x:%02x" */
	/* The physical slots on the bus (pci_slot.list), newest first. */
	struct list_head slots;
	/* The bus's /proc/bus/pci directory. */
	struct proc_dir_entry *procdir;
	/* The bus's sysfs legacy_io and legacy_mem files, one block; null until made. */
	struct bin_attribute *legacy_io;
	struct bin_attribute *legacy_mem;
};

struct pci_host_bridge {
	struct device dev;
	struct pci_bus *bus;
	struct pci_ops *ops;
	struct pci_ops *child_ops;
	void *sysdata;
	int busnr;
	int domain_nr;
	struct list_head windows;
	/* Inbound (DMA) windows. */
	struct list_head dma_ranges;
	/* The pin swizzle and the interrupt of (slot, pin) on the root bus. */
	u8 (*swizzle_irq)(struct pci_dev *dev, u8 *pin);
	int (*map_irq)(const struct pci_dev *dev, u8 slot, u8 pin);
	void (*release_fn)(struct pci_host_bridge *bridge);
	void *release_data;
	unsigned int ignore_reset_delay : 1;
	unsigned int no_ext_tags : 1;
	unsigned int no_inc_mrrs : 1;
	unsigned int native_aer : 1;
	unsigned int native_pcie_hotplug : 1;
	unsigned int native_shpc_hotplug : 1;
	unsigned int native_pme : 1;
	unsigned int native_ltr : 1;
	unsigned int native_dpc : 1;
	unsigned int native_cxl_error : 1;
	unsigned int preserve_config : 1;
	unsigned int size_windows : 1;
	unsigned int msi_domain : 1;
	/* The host driver's own data, of the size it asked for. */
	unsigned long private_data[] __aligned(sizeof(unsigned long long));
};
static inline void *pci_host_bridge_priv(struct pci_host_bridge *bridge) { return bridge->private_data; }

/* A window a bus forwards, after its four bridge windows. */
struct pci_bus_resource {
	struct list_head list;
	struct resource *res;
	unsigned int flags;
};
#define PCI_SUBTRACTIVE_DECODE 0x1

/*
 * One hook of the fix-up table: it runs in its pass on every device whose
 * class (shifted right by class_shift), vendor and device match; 0xffff and
 * 0xffffffff match anything.
 */
struct pci_fixup {
	u16 vendor;
	u16 device;
	u32 class_code;
	unsigned int class_shift;
	void (*hook)(struct pci_dev *dev);
};
static_assert(sizeof(struct pci_fixup) == 16, "a fix-up record is 16 bytes");
static_assert(__builtin_offsetof(struct pci_fixup, class_code) == 4 &&
		      __builtin_offsetof(struct pci_fixup, class_shift) == 8 &&
		      __builtin_offsetof(struct pci_fixup, hook) == 12,
	      "fix-up record layout");

/*
 * Registration in the table: one section per pass, kept in link order.
 * GCC would otherwise emit a file's records in any order.
 */
#if defined(__GNUC__) && !defined(__clang__)
#define __pci_fixup_in_order __attribute__((no_reorder))
#else
#define __pci_fixup_in_order
#endif
#define __PCI_FIXUP_NAME2(pass, hook, line) __pci_fixup_##pass##_##hook##_##line
#define __PCI_FIXUP_NAME(pass, hook, line) __PCI_FIXUP_NAME2(pass, hook, line)
#define DECLARE_PCI_FIXUP_SECTION(sec, pass, vendor, device, cls, shift, hook) \
	static const struct pci_fixup __PCI_FIXUP_NAME(pass, hook, __LINE__) __used __table_entry __aligned(4) \
		__pci_fixup_in_order __section(#sec) = {(u16)(vendor), (u16)(device), (u32)(cls), (shift), hook}
#define DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, cls, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(__pci_fixups_early, early, vendor, device, cls, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, cls, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(__pci_fixups_header, header, vendor, device, cls, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, cls, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(__pci_fixups_final, final, vendor, device, cls, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, cls, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(__pci_fixups_enable, enable, vendor, device, cls, shift, hook)
#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, PCI_ANY_ID, 0, hook)
/*
 * One record per device id of a constexpr list (or of a range lo..hi), all
 * for the same hook, vendor, class and pass; they lie in the table in list order.
 */
template <unsigned int N> struct pci_fixup_block {
	struct pci_fixup rec[N];
};
template <unsigned int N>
constexpr pci_fixup_block<N> pci_fixup_list(u16 vendor, const u16 (&ids)[N], u32 cls, unsigned int shift,
					     void (*hook)(struct pci_dev *))
{
	pci_fixup_block<N> b{};
	for (unsigned int i = 0; i < N; i++)
		b.rec[i] = {vendor, ids[i], cls, shift, hook};
	return b;
}
template <unsigned int Lo, unsigned int Hi>
constexpr pci_fixup_block<Hi - Lo + 1> pci_fixup_range(u16 vendor, u32 cls, unsigned int shift,
							void (*hook)(struct pci_dev *))
{
	pci_fixup_block<Hi - Lo + 1> b{};
	for (unsigned int i = 0; i <= Hi - Lo; i++)
		b.rec[i] = {vendor, (u16)(Lo + i), cls, shift, hook};
	return b;
}
#define __PCI_FIXUP_BLOCK(sec, pass, hook, value) \
	static const auto __PCI_FIXUP_NAME(pass, hook, __LINE__) __used __table_entry __aligned(4) \
		__pci_fixup_in_order __section(#sec) = value
#define __PCI_FIXUP_SEC_early __pci_fixups_early
#define __PCI_FIXUP_SEC_header __pci_fixups_header
#define __PCI_FIXUP_SEC_final __pci_fixups_final
#define __PCI_FIXUP_SEC_enable __pci_fixups_enable
#define __PCI_FIXUP_SEC_resume __pci_fixups_resume
#define __PCI_FIXUP_SEC_suspend __pci_fixups_suspend
#define __PCI_FIXUP_SEC_resume_early __pci_fixups_resume_early
#define __PCI_FIXUP_SEC_suspend_late __pci_fixups_suspend_late
#define __PCI_FIXUP_BLOCK_X(sec, pass, hook, value) __PCI_FIXUP_BLOCK(sec, pass, hook, value)
/* DECLARE_PCI_FIXUP_LIST(early, vendor, ids, class, shift, hook), ids a constexpr u16 array. */
#define DECLARE_PCI_FIXUP_LIST(pass, vendor, ids, cls, shift, hook) \
	__PCI_FIXUP_BLOCK_X(__PCI_FIXUP_SEC_##pass, pass, hook, \
			    pci_fixup_list((u16)(vendor), ids, (u32)(cls), shift, hook))
#define DECLARE_PCI_FIXUP_RANGE(pass, vendor, lo, hi, cls, shift, hook) \
	__PCI_FIXUP_BLOCK_X(__PCI_FIXUP_SEC_##pass, pass, hook, \
			    (pci_fixup_range<lo, hi>((u16)(vendor), (u32)(cls), shift, hook)))
/* One record of any pass by its name. */
#define DECLARE_PCI_FIXUP_PASS(pass, vendor, device, cls, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(__pci_fixups_##pass, pass, vendor, device, cls, shift, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, PCI_ANY_ID, 0, hook)

extern const struct bus_type pci_bus_type;
extern struct list_head pci_root_buses;

#define pci_err(pdev, fmt, ...) dev_err(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) dev_warn(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_info(pdev, fmt, ...) dev_info(&(pdev)->dev, fmt, ##__VA_ARGS__)
static inline struct pci_dev *to_pci_dev(struct device *d) { return container_of(d, struct pci_dev, dev); }
static inline bool pci_is_root_bus(const struct pci_bus *bus) { return !bus->parent; }
static inline bool pci_is_bridge(const struct pci_dev *dev)
{
	return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}
static inline bool pci_is_pcie(const struct pci_dev *dev) { return dev->pcie_cap != 0; }
static inline const char *pci_name(const struct pci_dev *dev) { return dev->name_buf; }
/* The host bridge of the bus's root bus (drivers/pci/host-bridge.cpp). */
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus);
#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar) \
	(pci_resource_end((dev), (bar)) ? resource_size(&(dev)->resource[(bar)]) : 0)
/* The four bridge windows (each may be null), then every listed window. */
#define pci_bus_for_each_resource(bus, res, i) \
	for (i = 0; (res = pci_bus_resource_n(bus, i)) || i < PCI_BUS_NUM_RESOURCES; i++)
#define for_each_pci_bridge(dev, bus) \
	list_for_each_entry(dev, &(bus)->devices, bus_list) if (!pci_is_bridge(dev)) {} else

/* Configuration access: 0 or a positive PCIBIOS_ code (drivers/pci/access.cpp). */
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
/* A disconnected device reads all ones and refuses writes with 0x86. */
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
/* Accesses user space asks for: 0 or a negative errno; they wait while a reset blocks the device. */
int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val);
/* The negative errno of a status code. */
int pcibios_err_to_errno(int err);
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops);
/* Blocking of user accesses while a reset runs. */
void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);
/* Memory-mapped configuration operations on top of map_bus. */
int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
/* Registers of the PCI Express capability by their offset in it; unimplemented ones read 0. */
static inline int pci_pcie_type(const struct pci_dev *dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }
static inline int pci_pcie_cap(const struct pci_dev *dev) { return dev->pcie_cap; }
static inline int pcie_cap_version(const struct pci_dev *dev) { return dev->pcie_flags_reg & PCI_EXP_FLAGS_VERS; }
bool pcie_cap_has_lnkctl(const struct pci_dev *dev);
bool pcie_cap_has_lnkctl2(const struct pci_dev *dev);
bool pcie_cap_has_rtctl(const struct pci_dev *dev);
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word_unlocked(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_word_locked(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);
/* The offset of a capability in the standard list, or 0. */
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
int pci_find_capability(struct pci_dev *dev, int cap);
/* The offset of an extended capability (after start, when given), or 0. */
#define PCI_EXT_CAP_ID_VNDR 0x0b
int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);
/* Configuration operations that find nothing. */
extern struct pci_ops pci_absent_ops;

/* Devices (drivers/pci/probe.cpp). */
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, unsigned int devfn, u32 *l, int timeout);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, unsigned int devfn);
int pci_scan_slot(struct pci_bus *bus, unsigned int devfn);
int pci_setup_device(struct pci_dev *dev);
void set_pcie_port_type(struct pci_dev *dev);
int pci_cfg_space_size(struct pci_dev *dev);
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus);
void pci_bus_add_device(struct pci_dev *dev);
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
void pci_walk_bus_locked(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
int no_pci_devices(void);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
void pcie_update_link_speed(struct pci_bus *bus, u16 linksta);
/* Takes a device off its bus (the delete notification runs first). */
void pci_stop_and_remove_bus_device(struct pci_dev *dev);

/* Buses. */
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
struct pci_bus *pci_find_bus(int domain, int busnr);
void pci_bus_insert_busn_res(struct pci_bus *bus, int bus_start, int bus_end);
int pci_bus_update_busn_res_end(struct pci_bus *bus, int busmax);
void pci_bus_release_busn_res(struct pci_bus *bus);
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources);
struct pci_host_bridge *pci_alloc_host_bridge(size_t priv);
struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv);
void pci_free_host_bridge(struct pci_host_bridge *bridge);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
				 void *release_data);
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				  struct list_head *resources);
int pci_scan_root_bus_bridge(struct pci_host_bridge *bridge);
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
int pci_host_probe(struct pci_host_bridge *bridge);
/* The host bridge device of a function, referenced. */
struct device *pci_get_host_bridge_device(struct pci_dev *dev);
void pci_put_host_bridge_device(struct device *dev);
/* Removal (drivers/pci/remove.cpp); callers hold the rescan/remove lock, but the _locked form. */
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_bus(struct pci_bus *bus);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
unsigned int pci_scan_child_bus_avail(struct pci_bus *bus, unsigned int available_buses);
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
int pci_hp_add_bridge(struct pci_dev *dev);
unsigned int pci_rescan_bus(struct pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge);
void pci_bus_add_devices(const struct pci_bus *bus);
void pcie_bus_configure_settings(struct pci_bus *bus);
/* A bridge whose slot is hot-plug capable is a hot-plug bridge. */
void set_pcie_hotplug_bridge(struct pci_dev *dev);
/* Turns extended tags on, or off below a host that forbids them; always 0 (a pci_walk_bus callback). */
int pci_configure_extended_tags(struct pci_dev *dev, void *ign);
bool pcie_relaxed_ordering_enabled(struct pci_dev *dev);
/* The bridge above a function, or null on a root bus. */
static inline struct pci_dev *pci_upstream_bridge(struct pci_dev *dev)
{
	return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
}
/* The root port above a PCI Express function (itself when it is one), or null. */
struct pci_dev *pcie_find_root_port(struct pci_dev *dev);
void pci_remove_root_bus(struct pci_bus *bus);

/* Resource lists of root buses. */
void pci_add_resource(struct list_head *resources, struct resource *res);
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset);
void pci_free_resource_list(struct list_head *resources);
int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources);
/* Bus windows (drivers/pci/bus.cpp). */
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags);
void pci_bus_remove_resources(struct pci_bus *bus);
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			   resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data);
bool pci_bus_clip_resource(struct pci_dev *dev, int idx);

/* Resources. */
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
int pci_claim_resource(struct pci_dev *dev, int resource);
int pci_claim_bridge_resource(struct pci_dev *bridge, int i);
int pci_assign_resource(struct pci_dev *dev, int resno);
void pci_release_resource(struct pci_dev *dev, int resno);
/* Gives a resizable BAR 2^(size + 20) bytes and re-sizes the windows above: 0 or a negative errno. */
int pci_resize_resource(struct pci_dev *dev, int resno, int size);
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region);
void pci_read_bridge_bases(struct pci_bus *child);
/* Window sizing and assignment (drivers/pci/setup-bus.cpp). */
void pci_bus_claim_resources(struct pci_bus *bus);
void pci_bus_size_bridges(struct pci_bus *bus);
void pci_bus_assign_resources(const struct pci_bus *bus);
void pci_assign_unassigned_resources(struct pci_bus *root_bus);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
void pci_setup_cardbus(struct pci_bus *bus);
/* Switches on the decoders of the resources in mask: 0 or -EINVAL. */
int enable_resources(struct pci_dev *dev, int mask);

/* The expansion ROM (drivers/pci/rom.cpp). */
int pci_enable_rom(struct pci_dev *pdev);
void pci_disable_rom(struct pci_dev *pdev);
void *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void *rom);
/* How many bytes of the mapped ROM its chain of images spans (at most size). */
size_t pci_get_rom_size(const struct pci_dev *pdev, const void *rom, size_t size);

/* Interrupts of drivers (drivers/pci/irq.cpp). */
int pci_request_irq(struct pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn,
		    void *dev_id, const char *fmt, ...) __printf(6, 7);
void pci_free_irq(struct pci_dev *dev, unsigned int nr, void *dev_id);

/* Device tree (drivers/pci/of.cpp). */
int of_irq_parse_and_map_pci(const struct pci_dev *dev, u8 slot, u8 pin);
int of_get_pci_domain_nr(struct device_node *node);
int of_pci_get_devfn(struct device_node *np);
struct device_node *of_pci_find_child_device(struct device_node *parent, unsigned int devfn);
int of_pci_parse_bus_range(struct device_node *node, struct resource *res);
int of_pci_get_max_link_speed(struct device_node *node);
u32 of_pci_get_slot_power_limit(struct device_node *node, u8 *slot_power_limit_value, u8 *slot_power_limit_scale);
void of_pci_check_probe_only(void);
int devm_of_pci_bridge_init(struct device *dev, struct pci_host_bridge *bridge);
bool pci_host_of_has_msi_map(struct device *dev);

/* Hooks of the architecture (arch/powerpc/kernel/pci-common.cpp). */
void pcibios_fixup_bus(struct pci_bus *bus);
void pcibios_bus_add_device(struct pci_dev *dev);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
				       resource_size_t align);
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type);
void pcibios_setup_bridge(struct pci_bus *bus, unsigned long type);
void pcibios_reset_secondary_bus(struct pci_dev *dev);
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
resource_size_t pcibios_default_alignment(void);
void pcibios_set_master(struct pci_dev *dev);
int pcibios_device_add(struct pci_dev *dev);
struct device_node *pcibios_get_phb_of_node(struct pci_bus *bus);
int pci_proc_domain(struct pci_bus *bus);
/* A BAR's range as user space sees it (bus addresses for I/O). */
/*
 * User access the platform gives (arch/powerpc/kernel/pci-common.cpp):
 * legacy ports of a bus (size or a negative error), an I/O BAR mapping's
 * frames (0, or -EINVAL without a host bridge), and mappings of a bus's
 * legacy ISA memory or I/O window (uncached, guarded).
 */
int pci_legacy_read(struct pci_bus *bus, loff_t port, u32 *val, size_t size);
int pci_legacy_write(struct pci_bus *bus, loff_t port, u32 val, size_t size);
struct vm_area_struct;
int pci_iobar_pfn(struct pci_dev *pdev, int bar, struct vm_area_struct *vma);
enum pci_mmap_state : int { pci_mmap_io, pci_mmap_mem };
int pci_mmap_legacy_page_range(struct pci_bus *bus, struct vm_area_struct *vma, enum pci_mmap_state mmap_state);
void pci_resource_to_user(const struct pci_dev *dev, int bar, const struct resource *rsrc, resource_size_t *start,
			  resource_size_t *end);
int pci_domain_nr(struct pci_bus *bus);
/* The generic secondary-bus reset: the bridge's reset bit held for 2 ms. */
void pci_toggle_secondary_reset(struct pci_dev *dev);

/* I/O windows. */
/* The I/O port of a CPU address inside a window, or all ones. */
unsigned long pci_address_to_pio(phys_addr_t addr);
/* Gives [addr, addr + size) of the CPU's space a logical port range: 0 or a negative errno. */
int pci_add_io_range(struct fwnode_handle *fwnode, phys_addr_t addr, resource_size_t size);
/* The CPU address of a logical port, or all ones. */
phys_addr_t pci_pio_to_address(unsigned long pio);
int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr);
void pci_unmap_iospace(struct resource *res);
int devm_pci_remap_iospace(struct device *dev, const struct resource *res, phys_addr_t phys_addr);
void *devm_pci_remap_cfgspace(struct device *dev, resource_size_t offset, resource_size_t size);
/* A mapping of a memory resource, reserved under the device's name; an error pointer on failure. */
void *devm_pci_remap_cfg_resource(struct device *dev, struct resource *res);

/*
 * BAR mappings (lib/pci_iomap.cpp): the first maxlen bytes (0: all) of an
 * I/O or memory BAR from offset on, or null.
 */
void *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void *pci_iomap_wc_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap_wc(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void *addr);

/* Managed mappings of a function's BARs (lib/devres.cpp), kept in one table of six. */
void **pcim_iomap_table(struct pci_dev *pdev);
/* Null when the BAR is mapped already. */
void *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void *addr);
/* Requests and maps the BARs of the mask: 0, -EINVAL for an empty BAR, -ENOMEM, or the request's error. */
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name);
/* The same, and requests the other standard BARs too. */
int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, int mask);

/* Drivers (drivers/pci/pci-driver.cpp). */
struct pci_device_id {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 class_code, class_mask;
	unsigned long driver_data;
	u32 override_only;
};
static_assert(sizeof(struct pci_device_id) == 32, "an id record is 32 bytes");

#define PCI_DEVICE(vend, dev) .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID
#define PCI_DEVICE_CLASS(cls, msk) \
	.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
	.class_code = (cls), .class_mask = (msk)

/* Channel states a recovery is told of, and the results of its steps. */
#define pci_channel_io_frozen 2
typedef unsigned int pci_ers_result_t;
#define PCI_ERS_RESULT_CAN_RECOVER 2
#define PCI_ERS_RESULT_NEED_RESET 3
#define PCI_ERS_RESULT_RECOVERED 5

/* A driver's part in error recovery; any slot may be null. */
struct pci_error_handlers {
	pci_ers_result_t (*error_detected)(struct pci_dev *dev, unsigned int state);
	pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
	pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
	void (*reset_prepare)(struct pci_dev *dev);
	void (*reset_done)(struct pci_dev *dev);
	void (*resume)(struct pci_dev *dev);
	void (*cor_error_detected)(struct pci_dev *dev);
};

struct pci_driver {
	struct list_head node;
	const char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	int (*suspend)(struct pci_dev *dev, int state);
	int (*resume)(struct pci_dev *dev);
	void (*shutdown)(struct pci_dev *dev);
	int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
	int (*sriov_set_msix_vec_count)(struct pci_dev *vf, int msix_vec_count);
	u32 (*sriov_get_vf_total_msix)(struct pci_dev *pf);
	const struct pci_error_handlers *err_handler;
	const struct attribute_group **groups;
	const struct attribute_group **dev_groups;
	struct device_driver driver;
	struct list_head dynids;
	bool driver_managed_dma;
};
static inline struct pci_driver *to_pci_driver(const struct device_driver *drv)
{
	return drv ? container_of(drv, struct pci_driver, driver) : nullptr;
}

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
#define pci_register_driver(drv) __pci_register_driver(drv, nullptr, nullptr)
void pci_unregister_driver(struct pci_driver *drv);
int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_code, unsigned int class_mask, unsigned long driver_data);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
/* Every field "any": the id of a function bound through driver_override. */
extern const struct pci_device_id pci_device_id_any;
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { pdev->dev.driver_data = data; }
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return pdev->dev.driver_data; }

/* Searches (drivers/pci/search.cpp): referenced functions, dropped with pci_dev_put. */
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_code, struct pci_dev *from);
struct pci_dev *pci_get_base_class(unsigned int base_class, struct pci_dev *from);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const struct pci_device_id *ids);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);

/*
 * The device-managed record of a function whose driver used
 * pcim_enable_device: what its release undoes when the driver detaches.
 */
struct pci_managed_state {
	unsigned int enabled : 1;
	unsigned int pinned : 1;
	unsigned int orig_intx : 1;
	unsigned int restore_intx : 1;
	unsigned int mwi : 1;
	u32 region_mask;
};

/* Capabilities, enabling, regions (drivers/pci/pci.cpp). */
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);
u16 pci_find_dvsec_capability(struct pci_dev *dev, u16 vendor, u16 dvsec);
u16 pci_find_vsec_capability(struct pci_dev *dev, u16 vendor, int cap);
u64 pci_get_dsn(struct pci_dev *dev);
int pci_ea_parse(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device_io(struct pci_dev *dev);
[[nodiscard]] int pci_enable_device_mem(struct pci_dev *dev);
int pci_reenable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
[[nodiscard]] int pcim_enable_device(struct pci_dev *dev);
void pcim_pin_device(struct pci_dev *dev);
static inline bool pci_is_enabled(const struct pci_dev *dev) { return __atomic_load_n(&dev->enable_cnt, __ATOMIC_RELAXED) > 0; }
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
int pcim_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);
int pci_status_get_and_clear_errors(struct pci_dev *dev);
/* 0, or -EBUSY when a region is taken (a BAR of length 0 is skipped). */
int pci_request_region(struct pci_dev *dev, int bar, const char *name);
void pci_release_region(struct pci_dev *dev, int bar);
/* The BARs of the mask (low six bits), all or none. */
int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *name);
int pci_request_selected_regions_exclusive(struct pci_dev *dev, int bars, const char *name);
void pci_release_selected_regions(struct pci_dev *dev, int bars);
int pci_request_regions(struct pci_dev *dev, const char *name);
int pci_request_regions_exclusive(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res);
void *pci_ioremap_bar(struct pci_dev *dev, int bar);
void *pci_ioremap_wc_bar(struct pci_dev *dev, int bar);
u8 pci_swizzle_pin(const struct pci_dev *dev, u8 pin);
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);
void pci_ignore_hotplug(struct pci_dev *dev);
bool pci_device_is_present(struct pci_dev *dev);
bool pci_ats_disabled(void);
void pci_add_fixed_dma_alias(struct pci_dev *dev, unsigned int devfn_from, unsigned int nr_devfns);
void pci_clear_parity_check(struct pci_dev *dev);
/* Possible sizes of a resizable BAR (bit n: 2^n MiB), 0 when it is not one. */
u32 pci_rebar_get_possible_sizes(struct pci_dev *pdev, int bar);
int pci_set_vga_decode(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);
/* Start-up services nothing calls on this system. */
void pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32));
void pci_sort_breadthfirst(void);
/* Saved state and resets (drivers/pci/reset.cpp): 0 or a negative errno. */
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
/* A copy a driver may keep (null when nothing is saved); loading it makes it the saved state. */
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev);
int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state);
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state);
int pci_reset_function(struct pci_dev *dev);
int pci_reset_function_locked(struct pci_dev *dev);
int pci_try_reset_function(struct pci_dev *dev);
int __pci_reset_function_locked(struct pci_dev *dev);
int pcie_flr(struct pci_dev *dev);
int pcie_reset_flr(struct pci_dev *dev, bool probe);
/* 1 when no transaction is pending (at once or within 700 ms). */
int pci_wait_for_pending_transaction(struct pci_dev *dev);
int pci_reset_bus(struct pci_dev *dev);
int pci_probe_reset_slot(struct pci_slot *slot);
int pci_probe_reset_bus(struct pci_bus *bus);
int pci_bridge_secondary_bus_reset(struct pci_dev *dev);
/* The device lock, then user configuration accesses blocked. */
void pci_dev_lock(struct pci_dev *dev);
int pci_dev_trylock(struct pci_dev *dev);
void pci_dev_unlock(struct pci_dev *dev);
/* Power states and wake-up (drivers/pci/pm.cpp): 0 or a negative errno. */
int pci_set_power_state(struct pci_dev *dev, int state);
/* The same, for a caller that holds the bus lock already. */
int pci_set_power_state_locked(struct pci_dev *dev, int state);
const char *pci_power_name(int state);
int pci_choose_state(struct pci_dev *dev, int event);
int pci_prepare_to_sleep(struct pci_dev *dev);
int pci_back_from_sleep(struct pci_dev *dev);
bool pci_pme_capable(struct pci_dev *dev, int state);
void pci_pme_active(struct pci_dev *dev, bool enable);
int pci_enable_wake(struct pci_dev *dev, int state, bool enable);
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
bool pci_dev_run_wake(struct pci_dev *dev);
void pci_d3cold_enable(struct pci_dev *dev);
void pci_d3cold_disable(struct pci_dev *dev);
/*
 * One device pattern of a boot option or sysfs list: "pci:" with
 * vendor:device[:subvendor:subdevice] (0 is any), or a path
 * [segment:]bus:dev.fn[/dev.fn...]. 1 match, 0 no match, -EINVAL,
 * -ENOMEM; *endptr is left after the pattern.
 */
int pci_match_dev_spec(struct pci_dev *dev, const char *p, const char **endptr);
/* Link speed and width a function is capable of, and what its path gives (Mb/s). */
#define PCIE_LNK_WIDTH_UNKNOWN 0xff
enum pci_bus_speed pcie_get_speed_cap(struct pci_dev *dev);
int pcie_get_width_cap(struct pci_dev *dev);
u32 pcie_bandwidth_available(struct pci_dev *dev, struct pci_dev **limiting_dev, enum pci_bus_speed *speed,
			     int *width);
void pcie_print_link_status(struct pci_dev *dev);
/* Payload and read-request sizes in bytes; the setters answer 0 or a negative errno. */
int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);
/* Lets an endpoint send AtomicOps when every port up to the root passes them: 0 or -EINVAL. */
int pci_enable_atomic_ops_to_root(struct pci_dev *dev, u32 cap_mask);
/* The system's cache-line size in 32-bit words; 0 until start-up decides it. */
extern u8 pci_cache_line_size;
/* The option "pci=": the items of one value (drivers/pci/pci.cpp). */
int pci_setup(char *str);
char *pcibios_setup(char *str);

/* Vital product data (drivers/pci/vpd.cpp): bytes moved or a negative errno. */
ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_read_vpd_any(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
ssize_t pci_write_vpd_any(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
void *pci_vpd_alloc(struct pci_dev *dev, unsigned int *size);
int pci_vpd_find_id_string(const u8 *buf, unsigned int len, unsigned int *size);
int pci_vpd_find_ro_info_keyword(const void *buf, unsigned int len, const char *kw, unsigned int *size);
int pci_vpd_check_csum(const void *buf, unsigned int len);
#define PCI_VPD_LRDT_ID_STRING 0x82
#define PCI_VPD_LRDT_RO_DATA 0x90
#define PCI_VPD_RO_KEYWORD_CHKSUM "RV"
#define PCI_VPD_MAX_SIZE 0x8000

/* Link power management a driver may forbid (drivers/pci/pcie/aspm.cpp): 0 or a negative errno. */
int pci_disable_link_state(struct pci_dev *pdev, int state);
int pci_disable_link_state_locked(struct pci_dev *pdev, int state);
int pci_enable_link_state(struct pci_dev *pdev, int state);
int pci_enable_link_state_locked(struct pci_dev *pdev, int state);
bool pcie_aspm_enabled(struct pci_dev *pdev);

/*
 * Physical slots (drivers/pci/slot.cpp): a bus and a device number (0xff
 * for a placeholder), named by its directory under /sys/bus/pci/slots.
 */
struct hotplug_slot;
struct pci_slot {
	struct pci_bus *bus;
	struct list_head list;
	struct hotplug_slot *hotplug;
	unsigned char number;
	struct kobject kobj;
};
static inline struct pci_slot *to_pci_slot(struct kobject *kobj) { return container_of(kobj, struct pci_slot, kobj); }
static inline const char *pci_slot_name(const struct pci_slot *slot) { return slot->kobj.name; }
/* A slot with a new reference, or an error pointer (-EBUSY: another controller has it). */
struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, struct hotplug_slot *hotplug);
void pci_destroy_slot(struct pci_slot *slot);
/* The set of the slot directories, under the "pci" bus. */
extern struct kset *pci_slots_kset;
