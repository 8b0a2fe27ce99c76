// Framing of the daemon's socket messages: every request and reply is a
// 10-byte header (OBRIUDHeader) followed directly by its payload.
#pragma once
#include "OBRIErr.h"
#include "Socket/OBRIUDHeader.h"
#include "Socket/OBRIUDOperationTable.h"

#include <climits>
#include <cstdint>

class OBRISocket;

class OBRISerialDataConverter {
 public:
  OBRISerialDataConverter() = default;
  virtual ~OBRISerialDataConverter();
  OBRISerialDataConverter(const OBRISerialDataConverter&) = delete;
  OBRISerialDataConverter& operator=(const OBRISerialDataConverter&) = delete;

  // Builds the frame for `header` and `data` (null or a dataSize of 0: the
  // bare header with dataSize 0). -8 when it cannot be held; no frame then.
  OBRI_Err Serializer(const char* data, OBRIUDHeader header);
  const char* GetDataAddress() const { return mFrame; }
  unsigned int GetDataSize() const { return mFrameSize; }

  static OBRI_Err SetOBRIUDHeader(OBRIUDHeader& header, unsigned int dataSize,
                                  OBRIUDOperationTable operation, OBRI_Err err);

  // Sends one frame with a single socket write. fd and timeout go to the
  // socket unchanged (fd -1: the socket's own descriptor).
  static OBRI_Err SendUDData(const char* data, unsigned int size, OBRIUDOperationTable operation,
                             OBRI_Err err, OBRISocket* socket, int fd, int timeout);
  // Receives one header with a single read; fewer than 10 bytes is -99.
  static OBRI_Err RecvUDDataHeader(OBRIUDHeader& header, OBRISocket* socket, int fd, int timeout);
  // Receives exactly `size` bytes before an overall deadline of `timeout` ms
  // (looked at between reads). The first `keep` bytes go into `buffer`; the
  // rest are read a small piece at a time and dropped.
  static OBRI_Err RecvUDDataData(char* buffer, unsigned int size, OBRISocket* socket, int fd,
                                 int timeout, unsigned int keep = UINT_MAX);

 private:
  void Release();

  unsigned int mFrameSize = 0;
  char* mFrame = nullptr;
};
