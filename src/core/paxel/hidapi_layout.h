#pragma once
// hidapi's published device-info record, up to `next` (Debian's
// libhidapi-hidraw0); shared with the tests' fake library.
namespace paxel {

struct HidapiDeviceInfo {
  char* path;
  unsigned short vendorId;
  unsigned short productId;
  wchar_t* serialNumber;
  unsigned short releaseNumber;
  wchar_t* manufacturer;
  wchar_t* product;
  unsigned short usagePage;
  unsigned short usage;
  int interfaceNumber;
  HidapiDeviceInfo* next;
};

}  // namespace paxel
