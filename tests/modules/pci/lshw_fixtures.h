// Canned output of the hardware lister for the pci tests.
#pragma once

namespace halvora::pci::fixtures {

// A small machine: a host bridge with a network card, a USB controller whose
// USB hub carries a PCI device (as a dock does), a device without
// configuration, a nameless device, and non-PCI nodes in between.
inline constexpr const char* kMachine = R"json({
  "id" : "host",
  "class" : "system",
  "claimed" : true,
  "description" : "Computer",
  "width" : 64,
  "capabilities" : { "smp" : "Symmetric Multi-Processing" },
  "children" : [
    {
      "id" : "core",
      "class" : "bus",
      "description" : "Motherboard",
      "physid" : "0",
      "children" : [
        {
          "id" : "cpu",
          "class" : "processor",
          "businfo" : "cpu@0",
          "vendor" : "Advanced Micro Devices [AMD]",
          "product" : "AMD EPYC",
          "width" : 64
        },
        {
          "id" : "pci",
          "class" : "bridge",
          "claimed" : true,
          "handle" : "PCIBUS:0000:00",
          "businfo" : "pci@0000:00:00.0",
          "version" : "02",
          "width" : 32,
          "clock" : 33000000,
          "vendor" : "Intel Corporation [8086]",
          "product" : "440FX - 82441FX PMC [Natoma] [8086:1237]",
          "description" : "Host bridge",
          "children" : [
            {
              "id" : "network",
              "class" : "network",
              "handle" : "PCI:0000:00:03.0",
              "businfo" : "pci@0000:00:03.0",
              "logicalname" : "eth0",
              "version" : "01",
              "width" : 64,
              "clock" : 33000000,
              "vendor" : "[1AF4]",
              "product" : "[1AF4:1041]",
              "description" : "Ethernet controller",
              "configuration" : { "driver" : "virtio-pci", "latency" : "0" },
              "capabilities" : { "msix" : "MSI-X", "bus_master" : "bus mastering", "cap_list" : true }
            },
            {
              "id" : "usb",
              "class" : "bus",
              "businfo" : "pci@0000:00:14.0",
              "vendor" : "[8086]",
              "product" : "[8086:A36D]",
              "width" : 64,
              "clock" : 4294967296000,
              "configuration" : { "driver" : "xhci_hcd" },
              "children" : [
                {
                  "id" : "usbhost",
                  "class" : "bus",
                  "businfo" : "usb@1",
                  "description" : "USB controller",
                  "configuration" : { "driver" : "hub", "slots" : "16" },
                  "children" : [
                    {
                      "id" : "dock",
                      "class" : "bridge",
                      "businfo" : "pci@0000:05:00.0",
                      "vendor" : "[8086]",
                      "product" : "[8086:15EF]"
                    }
                  ]
                }
              ]
            },
            {
              "id" : "nameless",
              "businfo" : "pci@0000:00:1f.3",
              "vendor" : "[8086]",
              "product" : "[8086:A348]"
            },
            {
              "id" : "placeholder",
              "class" : "generic",
              "businfo" : "pci@"
            }
          ]
        },
        {
          "id" : "pnp00:00",
          "class" : "communication",
          "product" : "PnP device PNP0501",
          "configuration" : { "driver" : "serial" }
        }
      ]
    }
  ]
})json";

}  // namespace halvora::pci::fixtures
