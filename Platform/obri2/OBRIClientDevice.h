// A device opened by its address. Opening a device reaches nothing yet; each
// request below runs on a fresh connection to the print service.
#pragma once
#include <cstdint>
#include <string>

#include "OBRIErr.h"

class OBRIClientChannel;
class OBRIClientConnection;
class OBRIUDInData;

class OBRIClientDevice {
 public:
  explicit OBRIClientDevice(const char* address);

  // The longest address the daemon forms.
  static const size_t kMaxAddress = 255;
  const std::string& Address() const { return mAddress; }

  // Opens a channel; the channel keeps its connection until closed.
  OBRI_Err OpenChannel(uint32_t channel, int timeout, OBRIClientChannel** out);
  // Status bytes or IEEE 1284 device ID into data (capacity *size); *size
  // returns the count.
  OBRI_Err GetStatus(uint8_t* data, uint64_t* size, int timeout);
  OBRI_Err GetDeviceID(uint8_t* data, uint64_t* size, int timeout);
  // One exchange on the device's packet-protocol control channel.
  OBRI_Err Control(int timeout, const uint8_t* command, uint32_t commandSize, uint8_t* reply,
                   uint32_t* replySize);
  // Interrupts what the daemon is doing on the device's open handles.
  OBRI_Err Cancel();

 private:
  // Sends one request for this device on `connection` (connected here)
  // and waits for its reply.
  OBRI_Err Exchange(OBRIClientConnection& connection, OBRIUDInData& request, int operation,
                    std::string& reply, unsigned int maxReply, int timeout);
  // The same on a connection of its own that ends with the reply.
  OBRI_Err Request(OBRIUDInData& request, int operation, std::string& reply,
                   unsigned int maxReply, int timeout);
  OBRI_Err DataRequest(int operation, uint8_t* data, uint64_t* size, int timeout);
  // Status, device-ID and control replies: a count and 512 data bytes.
  static OBRI_Err CopyDataReply(const std::string& reply, uint8_t* data, uint64_t capacity,
                                uint64_t* size);

  std::string mAddress;
};
