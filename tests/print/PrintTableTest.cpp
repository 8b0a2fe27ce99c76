// The print service's handle table and its requests that need no device,
// in-process with fake handles: counts, list order, closing at the last
// reference, bad arguments, cancel, and holders letting go from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "OBRIUDCmdBase.h"
#include "OBRIUDPrint.h"
#include "Primitives/LocalAlloc.h"

// Allocation failure on demand, for the calling thread only: every operator
// new of that thread throws while the flag is set.
namespace {
thread_local bool tFailAllocations = false;
}  // namespace

void* operator new(std::size_t size) {
  if (tFailAllocations) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The non-throwing form too: a sanitizer's own would not pair with the
// delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tFailAllocations ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// What happened to the fake handles of one test.
struct Tally {
  std::atomic<int> closes{0};
  std::atomic<int> deletes{0};
  std::atomic<int> cancels{0};
};

// An "open" handle on an address; the table only asks its address and kind.
class FakeHandle : public OBRIUDCmdBase {
 public:
  FakeHandle(const std::string& uri, OBRIUD_Command kind, Tally& tally, OBRI_Err cancelResult = 0)
      : mTally(tally), mCancelResult(cancelResult) {
    mDeviceURI = LocalStrDup(uri.c_str());
    mCommand = kind;
  }
  ~FakeHandle() override {
    LocalFree(mDeviceURI);
    ++mTally.deletes;
  }
  OBRI_Err Open(const char*, OBRIUDCmdOpenMode, int) override { return 0; }
  OBRI_Err Close() override {
    ++mTally.closes;
    LocalFree(mDeviceURI);
    mDeviceURI = nullptr;
    return 0;
  }
  OBRI_Err GetStatus(char*, int*, int) override { return kOBRIErr_NotSupported; }
  OBRI_Err IOCTL(OBRI_IOCTLMode, void*) override { return 0; }
  OBRI_Err Cancel() override {
    ++mTally.cancels;
    return mCancelResult;
  }

 protected:
  OBRI_Err WriteLocked(const char*, int*, int) override { return 0; }
  OBRI_Err ReadLocked(char*, int* size, int) override {
    *size = 0;
    return 0;
  }

 private:
  Tally& mTally;
  OBRI_Err mCancelResult;
};

const std::string kA = "zorvaUSB://ZORVA/Model%20A?serial=A1";
const std::string kB = "zorvaUSB://ZORVA/Model%20B?serial=B1";

class PrintTable : public testing::Test {
 protected:
  // The address's list as (handle, count) pairs.
  std::vector<std::pair<OBRIUDCmdBase*, int>> Entries(const std::string& uri) {
    OBRIUDPrint::HandleList list;
    EXPECT_EQ(0, print_.GetHandlesAtDeviceURI(uri.c_str(), &list));
    std::vector<std::pair<OBRIUDCmdBase*, int>> out;
    for (const auto& e : list) out.emplace_back(e.handle, e.refCount);
    return out;
  }
  OBRIUDPrint print_;
  Tally tally_;
};

using Entry = std::pair<OBRIUDCmdBase*, int>;

// One entry per kind and address, appended in order; a further reference
// moves the entry to the end; the last reference closes and deletes the
// handle and leaves the address as a key with an empty list.
TEST_F(PrintTable, CountsOrderAndLastReference) {
  auto* direct = new FakeHandle(kA, kOBRIUDCmd_Direct, tally_);
  auto* label = new FakeHandle(kA, kOBRIUDCmd_Label, tally_);
  auto* other = new FakeHandle(kB, kOBRIUDCmd_Direct, tally_);
  ASSERT_EQ(0, print_.AddHandleDict(direct));
  ASSERT_EQ(0, print_.AddHandleDict(label));
  ASSERT_EQ(0, print_.AddHandleDict(other));
  EXPECT_EQ((std::vector<Entry>{{direct, 1}, {label, 1}}), Entries(kA));

  ASSERT_EQ(0, print_.AddHandleDict(direct));
  EXPECT_EQ((std::vector<Entry>{{label, 1}, {direct, 2}}), Entries(kA));

  OBRIUDCmdBase* found = nullptr;
  OBRIUDPrint::HandleList list;
  ASSERT_EQ(0, print_.GetHandlesAtDeviceURI(kA.c_str(), &list));
  EXPECT_EQ(0, print_.GetHandleAtCMD(list, kOBRIUDCmd_Label, &found));
  EXPECT_EQ(label, found);
  EXPECT_EQ(0, print_.GetHandleAtCMD(list, kOBRIUDCmd_D4, &found));
  EXPECT_EQ(nullptr, found);

  // count 2: one reference goes, nothing is closed
  EXPECT_EQ(0, print_.CloseCmdHandle(direct));
  EXPECT_EQ((std::vector<Entry>{{label, 1}, {direct, 1}}), Entries(kA));
  EXPECT_EQ(0, tally_.closes);
  // the last reference closes and deletes; the other kind keeps its count
  EXPECT_EQ(0, print_.CloseCmdHandle(direct));
  EXPECT_EQ((std::vector<Entry>{{label, 1}}), Entries(kA));
  EXPECT_EQ(1, tally_.closes);
  EXPECT_EQ(1, tally_.deletes);
  EXPECT_EQ(0, print_.CloseCmdHandle(label));
  EXPECT_TRUE(Entries(kA).empty());
  EXPECT_EQ((std::vector<Entry>{{other, 1}}), Entries(kB));
  EXPECT_EQ(0, print_.CloseCmdHandle(other));
  EXPECT_EQ(3, tally_.deletes);
}

// Closing one of two holders while memory runs out: the other holder keeps
// an open handle, and the last close still closes it.
TEST_F(PrintTable, CloseWithoutMemoryKeepsTheOtherHolder) {
  auto* shared = new FakeHandle(kA, kOBRIUDCmd_Label, tally_);
  ASSERT_EQ(0, print_.AddHandleDict(shared));
  ASSERT_EQ(0, print_.AddHandleDict(shared));

  tFailAllocations = true;
  const OBRI_Err err = print_.CloseCmdHandle(shared);
  tFailAllocations = false;
  ASSERT_EQ(0, tally_.deletes) << "closed and deleted under a holder";
  EXPECT_EQ(0, tally_.closes);
  EXPECT_EQ(0, err);
  EXPECT_EQ((std::vector<Entry>{{shared, 1}}), Entries(kA));

  EXPECT_EQ(0, print_.CloseCmdHandle(shared));
  EXPECT_EQ(1, tally_.closes);
  EXPECT_EQ(1, tally_.deletes);
}

// A handle that was never recorded is closed and deleted at once; null is a
// quiet no-op; a closed handle is never found.
TEST_F(PrintTable, UnrecordedNullAndClosedHandles) {
  auto* loose = new FakeHandle(kA, kOBRIUDCmd_Direct, tally_);
  EXPECT_EQ(0, print_.CloseCmdHandle(loose));
  EXPECT_EQ(1, tally_.closes);
  EXPECT_EQ(1, tally_.deletes);
  EXPECT_EQ(0, print_.CloseCmdHandle(nullptr));

  FakeHandle closed(kA, kOBRIUDCmd_Direct, tally_);
  closed.Close();
  EXPECT_FALSE(print_.CheckExistHandle(&closed));
  EXPECT_EQ(0, print_.DeleteHandleDict(&closed));
}

// Arguments the table refuses with -7 (or -1 for a position).
TEST_F(PrintTable, BadArguments) {
  FakeHandle handle(kA, kOBRIUDCmd_Direct, tally_);
  OBRIUDPrint::HandleList list;
  EXPECT_EQ(-7, print_.GetHandlesAtDeviceURI(nullptr, &list));
  EXPECT_EQ(-7, print_.GetHandlesAtDeviceURI("", &list));
  EXPECT_EQ(-7, print_.GetHandlesAtDeviceURI(kA.c_str(), nullptr));
  list.push_back({&handle, 1, 0, {}});
  EXPECT_EQ(-7, print_.GetHandlesAtDeviceURI(kA.c_str(), &list));
  EXPECT_EQ(-7, print_.AddHandleDict(nullptr));
  EXPECT_EQ(-7, print_.DeleteHandleDict(nullptr));
  EXPECT_FALSE(print_.CheckExistHandle(nullptr));
  EXPECT_EQ(-1, print_.CheckExistHandleInVec(nullptr, &list));
  EXPECT_EQ(-1, print_.CheckExistHandleInVec(&handle, nullptr));
  EXPECT_EQ(0, print_.CheckExistHandleInVec(&handle, &list));
}

// Handle creation refuses what it cannot make before touching any device,
// and records nothing.
TEST_F(PrintTable, OpenCmdHandleRefusals) {
  OBRIUSBDevice device = {const_cast<char*>(kA.c_str()), nullptr, nullptr, nullptr};
  OBRIUDCmdBase* handle = reinterpret_cast<OBRIUDCmdBase*>(1);
  EXPECT_EQ(-7, print_.OpenCmdHandle(&device, kOBRIUDCmd_Direct, &handle, 1000, 4));
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(-3, print_.OpenCmdHandle(&device, 2, &handle, 1000, 0));
  EXPECT_EQ(nullptr, handle);
  EXPECT_TRUE(Entries(kA).empty());
}

// Requests without their records, and control requests the service refuses
// before it looks for a device.
TEST_F(PrintTable, RequestsRefuseMissingRecords) {
  OBRIUDOpenChOutData open = {};
  OBRIUDGetStatusOutData status = {};
  OBRIUDGetDevIDOutData id = {};
  OBRIUDIOCTLOutData* reply = reinterpret_cast<OBRIUDIOCTLOutData*>(1);
  unsigned int size = 99;
  EXPECT_EQ(-7, print_.OpenChannel(nullptr, &open));
  EXPECT_EQ(-7, print_.CloseChannel(nullptr));
  EXPECT_EQ(-7, print_.GetStatus(nullptr, &status));
  EXPECT_EQ(-7, print_.GetDeviceID(nullptr, &id));
  EXPECT_EQ(-7, print_.Cancel(nullptr));
  EXPECT_EQ(-7, print_.IOCTL(nullptr, &reply, size));
  EXPECT_EQ(nullptr, reply);
  EXPECT_EQ(0u, size);

  OBRIUDIOCTLInData control = {};
  control.mode = kOBRIIOCTL_StatusCommand;
  EXPECT_EQ(-7, print_.IOCTL(&control, &reply, size));
  control.mode = kOBRIIOCTL_D4CTRL;
  control.d4ctrl.dataSize = kOBRIUDDataAreaSize + 1;
  EXPECT_EQ(-7, print_.IOCTL(&control, &reply, size));
  EXPECT_EQ(nullptr, reply);
  EXPECT_EQ(0u, size);
}

// Cancel reaches the address's handles in list order and stops at the first
// that fails, with its code; an address without handles gives 0.
TEST_F(PrintTable, CancelStopsAtTheFirstFailure) {
  auto* first = new FakeHandle(kA, kOBRIUDCmd_Direct, tally_);
  auto* failing = new FakeHandle(kA, kOBRIUDCmd_Label, tally_, kOBRIErr_Timeout);
  auto* last = new FakeHandle(kA, kOBRIUDCmd_D4, tally_);
  for (OBRIUDCmdBase* h : {static_cast<OBRIUDCmdBase*>(first), static_cast<OBRIUDCmdBase*>(failing),
                           static_cast<OBRIUDCmdBase*>(last)})
    ASSERT_EQ(0, print_.AddHandleDict(h));

  OBRIUDCancelInData cancel = {};
  cancel.device.deviceURI = const_cast<char*>(kA.c_str());
  EXPECT_EQ(kOBRIErr_Timeout, print_.Cancel(&cancel));
  EXPECT_EQ(2, tally_.cancels);
  EXPECT_EQ(3u, Entries(kA).size()) << "cancel closes nothing";

  cancel.device.deviceURI = const_cast<char*>(kB.c_str());
  EXPECT_EQ(0, print_.Cancel(&cancel));
  EXPECT_EQ(2, tally_.cancels);

  for (OBRIUDCmdBase* h : {static_cast<OBRIUDCmdBase*>(first), static_cast<OBRIUDCmdBase*>(failing),
                           static_cast<OBRIUDCmdBase*>(last)}) {
    OBRIUDCloseChInData close = {h};
    EXPECT_EQ(0, print_.CloseChannel(&close));
  }
  EXPECT_EQ(3, tally_.deletes);
}

// Many connections let go of one shared handle while others cancel on its
// address: every close succeeds and the handle is closed and deleted exactly
// once, by the last.
TEST_F(PrintTable, HoldersLetGoFromManyThreads) {
  const int kHolders = 16;
  auto* shared = new FakeHandle(kA, kOBRIUDCmd_Direct, tally_);
  for (int i = 0; i < kHolders; ++i) ASSERT_EQ(0, print_.AddHandleDict(shared));

  std::atomic<int> failures{0};
  std::atomic<bool> closing{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      OBRIUDCancelInData cancel = {};
      cancel.device.deviceURI = const_cast<char*>(kA.c_str());
      while (closing)
        if (print_.Cancel(&cancel) != 0) ++failures;
    });
  }
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&] {
      OBRIUDCloseChInData close = {shared};
      if (print_.CloseChannel(&close) != 0) ++failures;
    });
  }
  for (auto& t : holders) t.join();
  closing = false;
  for (auto& t : threads) t.join();

  EXPECT_EQ(0, failures);
  EXPECT_EQ(1, tally_.closes);
  EXPECT_EQ(1, tally_.deletes);
  EXPECT_TRUE(Entries(kA).empty());
}

}  // namespace
