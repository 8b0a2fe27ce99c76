// One connection of the client library to a daemon service: one request
// frame out, one reply frame back, with bounded waits and checked sizes.
#pragma once
#include <atomic>
#include <vector>

#include "OBRIErr.h"
#include "Primitives/XGTimer.h"
#include "Socket/OBRISocket.h"
#include "Socket/OBRIUDOperationTable.h"

#define OBRI_SEARCH_SOCKET_PATH "/var/run/obriudSearch2.socket"
#define OBRI_PRINT_SOCKET_PATH "/var/run/obriudPrint2.socket"

class OBRIClientConnection {
 public:
  OBRIClientConnection();
  ~OBRIClientConnection();
  OBRIClientConnection(const OBRIClientConnection&) = delete;
  OBRIClientConnection& operator=(const OBRIClientConnection&) = delete;

  OBRI_Err Connect(const char* path, int ms);
  void Close();

  // Sends the request and waits for its reply: 0 with the daemon's result in
  // `result` and the reply's payload in `reply` (at most maxReply bytes),
  // or the failure of the connection (a reply that does not fit is -99).
  // waitMs < 0 waits without a limit; `stop` (optional) ends the wait early
  // with -6.
  OBRI_Err Exchange(OBRIUDOperationTable operation, const char* payload, unsigned int size,
                    OBRI_Err& result, std::vector<char>& reply, unsigned int maxReply,
                    int waitMs, const std::atomic<bool>* stop = nullptr);

  // Connects to `path` and makes the connection's first exchange. A service
  // refuses a connection that comes faster than it lets a user start them by
  // closing it unread: such a refusal, like a full queue of connections, is
  // tried again every 100 ms until `connectMs` has passed.
  OBRI_Err ConnectAndExchange(const char* path, int connectMs, OBRIUDOperationTable operation,
                              const char* payload, unsigned int size, OBRI_Err& result,
                              std::vector<char>& reply, unsigned int maxReply, int waitMs,
                              const std::atomic<bool>* stop = nullptr);

 private:
  // Receives exactly `size` bytes, looking at the deadline and `stop`
  // between slices of about a second.
  OBRI_Err ReceiveExactly(char* buffer, unsigned int size, bool bounded, XGTimerTime deadline,
                          const std::atomic<bool>* stop);

  OBRISocket mSocket;
  bool mOpen;
  // The last exchange failed on a connection the service closed before it
  // read the request.
  bool mRefused;
};

// The wait for a reply to a request with the caller's time-out: generous
// above the daemon's own bound, so the daemon's answer arrives first.
int OBRIClientReplyWait(int timeoutMs);
