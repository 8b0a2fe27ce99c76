// One opened USB device: finds the addressed device, claims one of its
// interfaces and moves data with bulk transfers completed on the calling thread.
#pragma once
#include <libusb.h>
#include <sys/time.h>

#include <cstdint>

#include "RNXPLX/BulkTransInfo.h"
#include "RNXPLX/DeviceInfo.h"
#include "RNXPLX/IFNumAndAltNum.h"
#include "RNXPLX/LibusbOwners.h"
#include "RNXPLX/RNXPLXErr.h"

// The interface to claim.
enum LibusbOpenOption : int32_t {
  kLibusbOpenDefault = 0,   // utility interface when there is one and the printer one was not asked for
  kLibusbOpenPrinter = 1,
  kLibusbOpenScanner = 2,
  kLibusbOpenUtility = 3,
};

enum BulkTransOption : int32_t {
  kBulkTransRead = 0,
  kBulkTransWrite = 1,
};

class USBCommunicationManager {
 public:
  USBCommunicationManager();
  virtual ~USBCommunicationManager();
  USBCommunicationManager(const USBCommunicationManager&) = delete;
  USBCommunicationManager& operator=(const USBCommunicationManager&) = delete;

  static constexpr int kClaimRetryMs = 10000;
  static constexpr int kDefaultBulkTimeoutMs = 10000;
  static constexpr int32_t kNoTimeLimit = 0x7FFFFFFF;
  static constexpr int kCancelWaitMs = 5000;   // longest wait for a cancelled transfer to end

  RNXPLXErr initialize(const char* address);
  void terminate();
  RNXPLXErr parseInfoAddressToMakeDeviceInfo(const char* address, DeviceInfo& target);
  RNXPLXErr checkInfoAddressHeader(const char* text, size_t offset, const char* prefix);

  RNXPLXErr openLibusb(bool printerInterface, LibusbOpenOption option, int32_t timeoutMs);
  RNXPLXErr checkItMatchTargetDeviceInfo(libusb_device* device, const libusb_device_descriptor& descriptor,
                                         const libusb_config_descriptor* config, IFNumAndAltNum& slots);
  RNXPLXErr getInterfaceNumberAndAltNumber(LibusbOpenOption option, IFNumAndAltNum slots,
                                           bool printerInterface);
  RNXPLXErr getRWBulkEndpoint(const libusb_config_descriptor* config);
  RNXPLXErr closeLibusb();

  RNXPLXErr writeLibusb(const void* data, int32_t length, int32_t* count, int32_t timeoutMs);
  RNXPLXErr readLibusb(void* buffer, int32_t capacity, int32_t* count, int32_t timeoutMs);
  RNXPLXErr bulkTransLibusb(unsigned char* buffer, int32_t length, int32_t* count, uint8_t endpoint,
                            BulkTransOption direction, int32_t timeoutMs);
  RNXPLXErr cancelDirectLibusb();
  // Ends both transfers in flight, each waited for at most kCancelWaitMs;
  // the device is not reset.
  RNXPLXErr cancelTransfers();
  // Ends the write transfer in flight only, waited for at most kCancelWaitMs;
  // a read in flight goes on.
  RNXPLXErr cancelWriteTransfer();
  // Whether the opened device is still attached (a standard status request
  // on it); a device that was unplugged stays gone for this handle even
  // when it comes back.
  bool isDevicePresent();
  RNXPLXErr cancelCore(BulkTransInfo& info);

  static void LIBUSB_CALL staticSubmitWriteCallBack(libusb_transfer* transfer);
  static void LIBUSB_CALL staticSubmitReadCallBack(libusb_transfer* transfer);
  void submitWriteCallBack(libusb_transfer* transfer);
  void submitReadCallBack(libusb_transfer* transfer);

  // Device facts for the packet link, valid from a successful open.
  bool IsVRD4() const { return mVRD4; }
  bool isNeedD4ExitCommand() const { return mVendorInterface; }
  uint32_t getVRD4DDSSize() const { return mDDSSize; }

  // What the open chose (for the owner's diagnostics and tests).
  int32_t interfaceIndex() const { return mInterfaceIndex; }
  int32_t altIndex() const { return mAltIndex; }
  int interfaceNumber() const { return mInterfaceNumber; }
  int altSetting() const { return mAltSetting; }
  uint8_t bulkInEndpoint() const { return mBulkIn; }
  uint8_t bulkOutEndpoint() const { return mBulkOut; }
  // Largest packet of the bulk IN endpoint: a transfer whose capacity is not
  // a multiple of it can overflow.
  int bulkInPacketSize() const { return mBulkInPacketSize; }
  bool isOpen() const { return mTarget.mHandle != nullptr; }

 private:
  void clearDeviceFlags();
  // Drives libusb's events until a transfer's callback has set *done.
  void handleEventsUntilDone(int* done);
  // A control transfer on the opened handle, driven on the calling thread;
  // returns what libusb_control_transfer would.
  int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
                      uint16_t length, unsigned int timeoutMs);

  // Declared first so it is ended last: transfers and the handle depend on it.
  LibusbContextPtr mContext;
  DeviceInfo mTarget;
  int32_t mInterfaceIndex = 0;
  int32_t mAltIndex = 0;
  int mInterfaceNumber = -1;     // bInterfaceNumber of the chosen setting
  int mAltSetting = 0;           // bAlternateSetting of the chosen setting
  uint8_t mBulkIn = 0;
  uint8_t mBulkOut = 0;
  int mBulkInPacketSize = 0;
  bool mDetached = false;
  bool mInitialized = false;
  bool mVendorInterface = false;
  uint32_t mOpenCount = 0;
  uint32_t mDDSSize = 0;
  bool mVRD4 = false;
  timeval mEventWait{3, 0};
  BulkTransInfo mWriteTrans;
  BulkTransInfo mReadTrans;
};
