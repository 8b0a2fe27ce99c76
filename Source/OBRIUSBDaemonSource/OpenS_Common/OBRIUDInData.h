// OBRIUDInData: the offset fix-up that the daemon applies to a received
// request, and the client-side builder that lays a request out as the daemon
// expects it (used by client programs, never by the daemon itself).
#pragma once
#include "OBRIErr.h"
#include "OBRIUDRecords.h"
#include "Socket/OBRIUDOperationTable.h"

class OBRIUDInData {
 public:
  // Turns the four offsets of the device record at `record` into addresses
  // counted from the record. The caller has checked them (OBRIUDRequestRules).
  static void ReviseDeviceOffset(OBRIUSBDevice* record, OBRIUDOperationTable operation);
  // The same for the device record of a control request with mode 1001.
  static void ReviseDeviceOffsetIOCTL(OBRIUDIOCTLInData* request);

  explicit OBRIUDInData(OBRIUDOperationTable operation);
  virtual ~OBRIUDInData();

  // The device's strings (any may be null); they must outlive Encode.
  virtual void SetDevice(const OBRIUSBDevice& device);
  virtual void SetChannel(OBRI_OpenChChannel channel);
  virtual void SetTimeout(int timeoutMs);
  virtual void SetCMDHandle(OBRIUDCmdBase* cmdHandle);
  // Data of a write request, or the command bytes of a control request.
  virtual void SetWriteBuffer(const char* data, unsigned int size);
  virtual void SetReadSize(int readSize);
  virtual void SetIOCTLMode(OBRI_IOCTLMode mode);
  virtual void SetOpenIFType(OBRI_OpenIFType ifType);
  // A new zero-filled request record (release with LocalFree) and its length;
  // null with length 0 for requests without a payload built here (search,
  // close, control with a mode other than 1001) or when memory runs out.
  virtual char* Encode(unsigned int* size);

  // Bytes of the device's present strings with their terminators.
  unsigned int GetDeviceParamSize();
  // Zeroes `record` and lays the present strings out from `start` (counted
  // from `record`), storing each one's offset.
  void SetDeviceParam(OBRIUSBDevice* record, unsigned int start);

 private:
  OBRIUDOperationTable mOperation;
  OBRIUSBDevice mDevice;
  OBRI_OpenChChannel mChannel;
  OBRIUDCmdBase* mCmdHandle;
  int mTimeout;
  const char* mWriteBuffer;
  unsigned int mWriteSize;
  int mReadSize;
  OBRI_IOCTLMode mIOCTLMode;
  OBRI_OpenIFType mOpenIFType;
};
