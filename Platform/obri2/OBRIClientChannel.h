// An open channel: its own connection to the print service, which holds the
// daemon's command handle, and the writes, reads and close sent on it.
#pragma once
#include <cstdint>
#include <memory>

#include "OBRIClientConnection.h"

class OBRIUDCmdBase;

class OBRIClientChannel {
 public:
  OBRIClientChannel(std::unique_ptr<OBRIClientConnection> connection, OBRIUDCmdBase* cmdHandle);
  ~OBRIClientChannel();

  // Writes up to *size bytes (one request of at most kMaxWrite); *size
  // returns the count the daemon wrote.
  OBRI_Err Write(const uint8_t* data, uint64_t* size, int timeout);
  // Reads up to *size bytes; with *size 0 asks for the size of a pending
  // reply, returned in *size.
  OBRI_Err Read(uint8_t* data, uint64_t* size, int timeout);
  // Asks the daemon to close the handle and ends the connection.
  OBRI_Err Close(int timeout);

  static const uint32_t kMaxWrite = 256 * 1024;
  static const uint32_t kMaxRead = 1024 * 1024;

 private:
  // One request on the channel's connection; a broken connection stays
  // broken (-99).
  OBRI_Err Request(OBRIUDOperationTable operation, const char* payload, unsigned int size,
                   std::vector<char>& reply, unsigned int maxReply, int timeout);

  std::unique_ptr<OBRIClientConnection> mConnection;
  OBRIUDCmdBase* mCmdHandle;
  bool mBroken;
};
