#include "Socket/OBRISerialDataConverter.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "Primitives/XGTimer.h"
#include "Socket/OBRISocket.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The entry and exit trace lines of every framing operation; the exit line
// carries the operation's result as it stands when the operation returns.
class OpTrace {
 public:
  OpTrace(const char* name, const OBRI_Err& result) : mName(name), mResult(result) {
    _putlog(7, "OBRISerialDataConverter %s+++\n", mName);
  }
  ~OpTrace() { _putlog(7, "OBRISerialDataConverter %s--- %d \n", mName, mResult); }
  OpTrace(const OpTrace&) = delete;
  OpTrace& operator=(const OpTrace&) = delete;

 private:
  const char* mName;
  const OBRI_Err& mResult;
};

}  // namespace

OBRISerialDataConverter::~OBRISerialDataConverter() { Release(); }

void OBRISerialDataConverter::Release() {
  delete[] mFrame;
  mFrame = nullptr;
  mFrameSize = 0;
}

// Builds header and payload into one buffer, so a frame goes out in one
// write. The size is worked out in 64 bits: a frame larger than a 32-bit
// count can describe cannot be built (-8).
OBRI_Err OBRISerialDataConverter::Serializer(const char* data, OBRIUDHeader header) {
  OBRI_Err err = 0;
  OpTrace trace(__func__, err);
  try {
    Release();
    if (data == nullptr) header.dataSize = 0;
    uint64_t frameSize = static_cast<uint64_t>(kOBRIUDHeaderSize) + header.dataSize;
    if (frameSize > UINT32_MAX) OBRI_THROW(kOBRIErr_NoMemory);
    // A bare header keeps one zero byte after it in the buffer.
    uint64_t bufferSize = header.dataSize == 0 ? kOBRIUDHeaderSize + 1 : frameSize;
    char* frame = new (std::nothrow) char[bufferSize];
    if (frame == nullptr) OBRI_THROW(kOBRIErr_NoMemory);

    OBRIUDHeaderEncode(header, reinterpret_cast<unsigned char*>(frame));
    if (header.dataSize == 0) {
      frame[kOBRIUDHeaderSize] = 0;
      _putlog(7, "OBRISerialDataConverter %s sDataSize %d\n", __func__,
              static_cast<int>(bufferSize));
    } else {
      std::memcpy(frame + kOBRIUDHeaderSize, data, header.dataSize);
      _putlog(7, "OBRISerialDataConverter %s sDataSize2 %d\n", __func__,
              static_cast<int>(frameSize));
    }
    mFrame = frame;
    mFrameSize = static_cast<unsigned int>(frameSize);
  }
  OBRI_CATCH(err)
  return err;
}

OBRI_Err OBRISerialDataConverter::SetOBRIUDHeader(OBRIUDHeader& header, unsigned int dataSize,
                                                  OBRIUDOperationTable operation, OBRI_Err err) {
  OBRI_Err result = 0;
  OpTrace trace(__func__, result);
  header.dataSize = dataSize;
  header.operation = operation;
  header.err = err;
  return result;
}

// Sends one frame. The socket's result comes back unchanged and without a
// line of its own here.
OBRI_Err OBRISerialDataConverter::SendUDData(const char* data, unsigned int size,
                                             OBRIUDOperationTable operation, OBRI_Err result,
                                             OBRISocket* socket, int fd, int timeout) {
  OBRI_Err err = 0;
  OpTrace trace(__func__, err);
  try {
    if (socket == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    OBRIUDHeader header;
    SetOBRIUDHeader(header, size, operation, result);
    OBRISerialDataConverter frame;
    err = frame.Serializer(data, header);
    if (err == 0) {
      unsigned int length = frame.GetDataSize();
      err = socket->Write(frame.GetDataAddress(), length, fd, timeout);
    }
  }
  OBRI_CATCH(err)
  return err;
}

// Receives one header with one read. A header split over several reads is
// not put together: fewer than 10 bytes ends with -99.
OBRI_Err OBRISerialDataConverter::RecvUDDataHeader(OBRIUDHeader& header, OBRISocket* socket,
                                                   int fd, int timeout) {
  OBRI_Err err = 0;
  OpTrace trace(__func__, err);
  try {
    if (socket == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    unsigned char bytes[kOBRIUDHeaderSize];
    unsigned int length = sizeof(bytes);
    OBRI_Err read = socket->Read(reinterpret_cast<char*>(bytes), length, fd, timeout);
    if (read != 0) OBRI_THROW(read);
    if (length < kOBRIUDHeaderSize) OBRI_THROW(kOBRIErr_Other);
    header = OBRIUDHeaderDecode(bytes);
    _putlog(7, "OBRISerialDataConverter %s dataSize %u operation %d err %d \n", __func__,
            header.dataSize, header.operation, header.err);
  }
  OBRI_CATCH(err)
  return err;
}

// Receives exactly `size` bytes, the kept ones straight into the caller's
// buffer. The overall deadline is looked at between reads, so the first read
// always happens; each read waits the socket's own (stretched) time-out.
OBRI_Err OBRISerialDataConverter::RecvUDDataData(char* buffer, unsigned int size,
                                                 OBRISocket* socket, int fd, int timeout,
                                                 unsigned int keep) {
  OBRI_Err err = 0;
  OpTrace trace(__func__, err);
  try {
    if (socket == nullptr) OBRI_THROW(kOBRIErr_InvalidParam);
    XGTimerTime deadline = XGTimerGetTimeFromCurrent(timeout);
    char dropped[16 * 1024];
    unsigned int received = 0;
    for (bool first = true;; first = false) {
      if (!first && XGTimerIsFiredWithEnd(deadline)) {
        err = kOBRIErr_Timeout;  // no lines: the caller drops the connection
        break;
      }
      const unsigned int wanted = size - received;
      char* position = dropped;
      unsigned int length = std::min<unsigned int>(wanted, sizeof dropped);
      if (received < keep) {
        position = buffer + received;
        length = std::min(wanted, keep - received);
      }
      _putlog(7, "OBRISerialDataConverter %s reqSize %d\n", __func__, static_cast<int>(length));
      OBRI_Err read = socket->Read(position, length, fd, timeout);
      if (read != 0) OBRI_THROW(read);
      _putlog(7, "OBRISerialDataConverter %s readSize %d\n", __func__, static_cast<int>(length));
      received += length;
      if (received == size) break;
    }
  }
  OBRI_CATCH(err)
  return err;
}
