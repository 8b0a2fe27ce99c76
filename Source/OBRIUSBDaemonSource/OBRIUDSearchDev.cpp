/*
 * Answers a search request with one reply record that lists the devices attached right now. Start
 * serves the socket through ServeInChildProcesses. SearchDevice makes its own transport, asks it
 * for the USB list and passes that list to ConvertCDIListToSearchOutData. That function allocates
 * a header plus one OBRIUDSearchDevInfo per entry and fills each entry through
 * ConvertCdiToYUDDevInfo. The transport and the list are released before SearchDevice returns,
 * whatever the outcome, while the record goes to the caller.
 */
#include "OBRIUDSearchDev.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRIUDCommonFunction.h"
#include "Primitives/LocalAlloc.h"
#include "RNXPLX/RNXPLX.h"

#include <cstring>
#include <new>
#include <unistd.h>

OBRIUDSearchDev::OBRIUDSearchDev() : OBRIUDDoBase("OBRIUDSearchDev") {
  _putlog(7, "OBRIUDSearchDevProc's pid = %d : \n", getpid());
}

OBRI_Err OBRIUDSearchDev::Start() {
  _putlog(7, "OBRIUDSearchDev %s+++\n", "Start");
  OBRI_Err err = ServeInChildProcesses(kSocketPath, "OBRIUDSearchDev", false);
  _putlog(7, "OBRIUDSearchDev %s--- %d \n", "Start", err);
  return err;
}

// Lists the attached devices now; nothing is cached between requests.
OBRI_Err OBRIUDSearchDev::SearchDevice(OBRIUDSearchOutData** out, unsigned int& size) {
  _putlog(7, "OBRIUDSearchDevProc %s+++\n", "SearchDevice");
  OBRI_Err err = 0;
  RNXPLX* transport = new (std::nothrow) RNXPLX();
  std::vector<ConnectedDeviceInfo*> list;
  try {
    // A null out is reported first and is never written; a failed transport allocation gives
    // NoMemory.
    if (!out || !transport) OBRI_THROW_QUIET(!out ? kOBRIErr_InvalidParam : kOBRIErr_NoMemory);
    *out = nullptr;
    transport->CreateUSBListImmediate(nullptr, list);  // only the list counts
    // An empty list is an error, so on NoDevice *out stays null.
    if (list.empty()) {
      _putlog(7, "OBRIUDSearchDevProc %s Device not found\n", "SearchDevice");
      OBRI_THROW_QUIET(kOBRIErr_NoDevice);
    }
    _putlog(7, "OBRIUDSearchDevProc %s Device found\n", "SearchDevice");
    // A failed conversion and a conversion that produced no record both become kOBRIErr_Other.
    if (ConvertCDIListToSearchOutData(list, out, size) != 0 || !*out) OBRI_THROW_QUIET(kOBRIErr_Other);
  }
  OBRI_CATCH(err)
  if (transport) {
    transport->ReleaseUSBList(list);
    delete transport;
  }
  _putlog(7, "OBRIUDSearchDevProc %s--- %d \n", "SearchDevice", err);
  return err;
}

OBRI_Err OBRIUDSearchDev::ConvertCDIListToSearchOutData(const std::vector<ConnectedDeviceInfo*>& list,
                                                        OBRIUDSearchOutData** out, unsigned int& size) {
  _putlog(7, "OBRIUDSearchDevProc %s+++ devSize %lu\n", "ConvertCDIListToSearchOutData",
          static_cast<unsigned long>(list.size()));
  OBRI_Err err = 0;
  try {
    // Cannot overflow: a bus holds far fewer devices than this allows.
    if (list.size() > (kOBRIUDMaxPayload / sizeof(OBRIUDSearchDevInfo))) OBRI_THROW(kOBRIErr_NoMemory);
    // The limit check above keeps this product within kOBRIUDMaxPayload.
    const unsigned int bytes = static_cast<unsigned int>(list.size() * sizeof(OBRIUDSearchDevInfo));
    auto* record = static_cast<OBRIUDSearchOutData*>(
        LocalAlloc(0, offsetof(OBRIUDSearchOutData, devInfo) + bytes));
    if (!record) OBRI_THROW(kOBRIErr_NoMemory);
    record->dataSize = bytes;
    for (size_t i = 0; i < list.size(); ++i) {
      OBRIUDSearchDevInfo info;
      std::memset(&info, 0, sizeof info);
      // A null entry keeps its zeroed slot, so slot i still matches list[i].
      if (list[i]) ConvertCdiToYUDDevInfo(list[i], info);
      std::memcpy(&record->devInfo[i], &info, sizeof info);
    }
    *out = record;
    // Header bytes up to devInfo plus the entries, for example offset + 2 ×
    // sizeof(OBRIUDSearchDevInfo) for two devices.
    size = offsetof(OBRIUDSearchOutData, devInfo) + bytes;
  }
  OBRI_CATCH(err)
  _putlog(7, "OBRIUDSearchDevProc %s--- %d \n", "ConvertCDIListToSearchOutData", err);
  return err;
}

OBRI_Err OBRIUDSearchDev::ConvertCdiToYUDDevInfo(const ConnectedDeviceInfo* device,
                                                 OBRIUDSearchDevInfo& record) {
  _putlog(7, "OBRIUDSearchDevProc %s+++\n", "ConvertCdiToYUDDevInfo");
  // The interface flags go out as 0 or 1.
  record.utilityIF = device->mIsUtility ? 1 : 0;
  record.printerIF = device->mIsPrinter ? 1 : 0;
  record.scannerIF = device->mIsScanner ? 1 : 0;
  record.productID = device->mProductID;
  // Each text field is given its own buffer size as the copy limit.
  OBRIUDCommonFunction::CopyText(record.modelName, sizeof record.modelName, device->mModelName);
  OBRIUDCommonFunction::CopyText(record.deviceURI, sizeof record.deviceURI, device->mDeviceAddress);
  OBRIUDCommonFunction::CopyText(record.serial, sizeof record.serial, device->mSerial);
  OBRIUDCommonFunction::CopyText(record.deviceID, sizeof record.deviceID, device->mDeviceID);
  _putlog(7, "OBRIUDSearchDevProc %s--- %d \n", "ConvertCdiToYUDDevInfo", 0);
  return 0;
}
