/*
 * Runs one device search on a worker thread and hands the result to the caller's callback as a
 * linked list. Start launches Run unless a thread is still joinable, and Stop sets mStop and
 * joins. Run passes &mStop into the exchange so a long wait for the search service ends early, and
 * it skips the callback once mStop is set. The reply is a 32-bit byte count followed by fixed
 * OBRIUDSearchDevInfo records. These are copied into FoundDevice entries whose strings own the
 * text the list points to.
 */
#include "OBRIClientSearch.h"

#include <cstring>
#include <string>
#include <vector>

#include "OBRIClientConnection.h"
#include "OBRIUDRecords.h"

namespace {

const int kConnectTimeoutMs = 1000;
const int kReplyWaitMs = 30000;

// The text of a fixed-size field, up to its first zero byte or its end.
std::string FieldText(const char* field, size_t size) {
  // strnlen keeps the read inside the field when the field has no terminating zero.
  return std::string(field, strnlen(field, size));
}

struct FoundDevice {
  std::string address, model, deviceID, serial;
  OBRIUDSearchDevInfo record;
};

}  // namespace

OBRI_Err OBRIClientSearch::Start(bool searchUSB, OBRI_SearchCallback callback, void* context) {
  if (mThread.joinable()) return kOBRIErr_AlreadyOpen;
  mStop = false;
  mThread = std::thread(&OBRIClientSearch::Run, this, searchUSB, callback, context);
  return 0;
}

void OBRIClientSearch::Stop() {
  mStop = true;
  if (mThread.joinable()) mThread.join();
}

void OBRIClientSearch::Run(bool searchUSB, OBRI_SearchCallback callback, void* context) {
  std::vector<char> reply;
  // With USB search off, this result leaves the list empty and the callback gets null.
  OBRI_Err result = kOBRIErr_NoDevice;
  if (searchUSB) {
    OBRIClientConnection connection;
    OBRI_Err err = connection.ConnectAndExchange(
        OBRI_SEARCH_SOCKET_PATH, kConnectTimeoutMs, kOBRIUDOp_SearchDevice, nullptr, 0, result,
        reply, sizeof(uint32_t) + kMaxDevices * sizeof(OBRIUDSearchDevInfo), kReplyWaitMs, &mStop);
    // A connection failure takes the place of the daemon's result, which also leaves the list
    // empty.
    if (err != 0) result = err;
  }
  // A reply is whole records behind their byte count, or nothing is listed.
  std::vector<FoundDevice> found;
  uint32_t count = 0;
  if (result == 0 && reply.size() >= sizeof(count)) std::memcpy(&count, reply.data(), 4);
  // With records of R bytes, a reply of 4 + 2R bytes must carry count 2R, giving two devices; any
  // mismatch lists nothing.
  if (result == 0 && count == reply.size() - sizeof(count) &&
      count % sizeof(OBRIUDSearchDevInfo) == 0) {
    found.resize(count / sizeof(OBRIUDSearchDevInfo));
    for (size_t i = 0; i < found.size(); ++i) {
      FoundDevice& device = found[i];
      std::memcpy(&device.record, reply.data() + sizeof(count) + i * sizeof(device.record),
                  sizeof(device.record));
      device.address = FieldText(device.record.deviceURI, sizeof(device.record.deviceURI));
      device.model = FieldText(device.record.modelName, sizeof(device.record.modelName));
      device.deviceID = FieldText(device.record.deviceID, sizeof(device.record.deviceID));
      device.serial = FieldText(device.record.serial, sizeof(device.record.serial));
    }
  }
  // nodes is sized once before the links are set, so &nodes[i + 1] stays valid, and the last
  // node's next is null.
  std::vector<OBRIDeviceInfo> nodes(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const FoundDevice& device = found[i];
    OBRIDeviceInfo& node = nodes[i];
    node = OBRIDeviceInfo();
    node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    node.deviceURI = device.address.c_str();
    // A printer interface wins over a scanner one; neither gives 0.
    node.deviceType = device.record.printerIF ? 1 : (device.record.scannerIF ? 2 : 0);
    node.connectIFType = 1;
    // An empty field is an absent value (a scanner has no device ID or model).
    node.deviceID = device.deviceID.empty() ? nullptr : device.deviceID.c_str();
    node.modelName = device.model.empty() ? nullptr : device.model.c_str();
    // Unlike the ID and model, the serial is passed even when empty.
    node.serialNumber = device.serial.c_str();
    node.productID = device.record.productID;
    node.haveUtilityIF = device.record.utilityIF;
    node.havePrinterIF = device.record.printerIF;
    node.haveScannerIF = device.record.scannerIF;
  }
  // found and nodes outlive the call, so the strings the list points to stay valid until the
  // callback returns.
  if (!mStop) callback(context, nodes.empty() ? nullptr : nodes.data());
}
