// OBRIUDSearchDev: the search service. Each connection is served in a process
// of its own; a search request is answered with one record per attached
// device of the maker, found afresh on the bus.
#pragma once
#include <vector>

#include "OBRIUDDoBase.h"

class ConnectedDeviceInfo;

class OBRIUDSearchDev : public OBRIUDDoBase {
 public:
  OBRIUDSearchDev();

  OBRI_Err Start() override;
  OBRI_Err SearchDevice(OBRIUDSearchOutData** out, unsigned int& size) override;

  // A new reply record (LocalAlloc) for the devices of `list`, in list order.
  OBRI_Err ConvertCDIListToSearchOutData(const std::vector<ConnectedDeviceInfo*>& list,
                                         OBRIUDSearchOutData** out, unsigned int& size);
  OBRI_Err ConvertCdiToYUDDevInfo(const ConnectedDeviceInfo* device, OBRIUDSearchDevInfo& record);

  static constexpr const char* kSocketPath = "/var/run/obriudSearch2.socket";
};
