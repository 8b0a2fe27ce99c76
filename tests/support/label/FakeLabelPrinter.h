// A label printer model for tests: fed the bytes the host writes, asked for
// the bytes the printer sends back. It answers the buffer, storage and
// host-status queries, any "~H(" status query and the echo command the way
// the label layer expects, and keeps everything else as job data (or, when it
// comes with an echo behind it, as executed commands).
//
// It knows nothing of callbacks or USB: FakeLabelLink puts it behind the
// label layer's callbacks, and a USB device model can feed it the same way.
// Every call is thread-safe; calls that overlap in time are counted, since
// the label layer must never have two transfers in flight.
#pragma once
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class FakeLabelPrinter {
 public:
  FakeLabelPrinter();

  // Host to printer: the bytes of one transfer.
  void Receive(const unsigned char* data, size_t size);
  // Printer to host: up to `capacity` bytes of pending replies (fewer when a
  // reply chunk size is set); 0 when nothing is pending.
  size_t Send(unsigned char* buffer, size_t capacity);

  // Knobs.
  void SetBufferFullPolls(int polls);        // the next buffer queries answer full
  void SetDrainPollsPerWrite(int polls);     // each job-data write fills the buffer for this many polls
  void SetFreeSpace(const std::string& value);   // free-storage answer, "0" = storage full
  void SetBufferValue(const std::string& value); // answer to the buffer query instead of T/F (may be empty)
  void SetFormatsInProgress(int count);      // host status count; goes down by one per query
  void SetUnansweredQueries(int count);      // the next query transfers get no answer
  void SetReplyChunk(size_t bytes);          // replies leave in pieces of this size (0: whole)
  void AddStaleLine(const std::string& line);    // unsolicited line ahead of the next answer
  void SetTransferDelayUs(int us);           // time each transfer takes
  void QueueUnsolicited(const std::string& bytes);  // for a plain read
  void SetKeepJobData(bool keep);            // false: only count job bytes (benchmarks)

  // Observations.
  std::string JobData() const;               // all job bytes, in order
  size_t JobBytes() const;
  std::string CommandData() const;           // commands received with an echo behind them
  std::vector<std::string> Events() const;   // "data:N", "SPB", "SDS+SPB", "HS", "status",
                                             // "echo", "echo-short", "cmd:N"
  size_t Overlaps() const { return mOverlaps.load(); }
  size_t PendingReplyBytes() const;

  // Helpers for building expectations.
  static std::string StatusLine(const std::string& code, const std::string& value);

 private:
  struct TransferGuard {
    explicit TransferGuard(FakeLabelPrinter& p);
    ~TransferGuard();
    FakeLabelPrinter& printer;
  };
  bool ParseQueries(const std::string& s, std::vector<std::string>* tokens) const;
  static bool IsEcho(const std::string& s, size_t at, size_t* len, bool* shortForm);
  std::string Answer(const std::string& token);
  void Reply(const std::string& bytes);
  void StoreJob(const unsigned char* data, size_t size);

  mutable std::mutex mLock;
  std::atomic<int> mInFlight{0};
  std::atomic<size_t> mOverlaps{0};
  int mDelayUs = 0;

  std::string mJob;
  size_t mJobBytes = 0;
  bool mKeepJob = true;
  std::string mCommands;
  std::vector<std::string> mEvents;
  std::string mOut;                 // replies not yet sent
  std::deque<std::string> mStale;   // go out ahead of the next answer
  int mFullPolls = 0;
  int mDrainPerWrite = 0;
  std::string mFreeSpace = "8000000";
  std::string mBufferValue;
  bool mBufferValueSet = false;
  int mFormats = 0;
  int mUnanswered = 0;
  size_t mChunk = 0;
};
