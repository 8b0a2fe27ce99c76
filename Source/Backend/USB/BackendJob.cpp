#include "BackendJob.h"

#include <signal.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "BackendCancelController.h"
#include "BackendMessage.h"
#include "DebugPrefix/OBRIErrorReport.h"
#include "OBRILibBinding.h"

namespace {

const size_t kChunkSize = 8192;
const useconds_t kPauseUs = 10 * 1000;
const int kPauseMs = 10;

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Interrupted reads restart: a job's input is read to its end after a cancel.
void SetSignal(int signalNumber, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// Opens the job's channel, retrying every 10 ms while the device is not
// available yet; any other failure ends the process with status 1. SIGTERM
// is blocked here and taken in the pauses.
const void* OpenJobChannel(const void* device) {
  const void* channel = nullptr;
  while (!BackendCancelController::IsCancel()) {
    OBRI_Err err = OBRI_OpenChannel(device, kOBRIChannel_Label, nullptr, &channel, -1);
    _putlog(7, "zorvaUSBBackend %s OBRI_OpenChannel err %d\n", "SendPrintFile", err);
    if (err == 0) return channel;
    if (err == kOBRIErr_NoDevice || err == kOBRIErr_Timeout)
      err_msg(kMsgInfo, "Waiting for printer to become available.\n");
    else
      err_fatal("Unable to open device error code %d\n", err);
    channel = nullptr;
    BackendCancelController::WaitForTerminate(kPauseMs);
  }
  return nullptr;
}

// What a code from the client library means for the job, in words a print
// system user can act on.
const char* WriteErrorText(OBRI_Err err) {
  switch (err) {
    case kOBRIErr_NoDevice: return "the printer is not connected";
    case kOBRIErr_Cancelled: return "the job was cancelled";
    case kOBRIErr_Timeout: return "the printer did not answer in time";
    case kOBRIErr_NoMemory: return "out of memory";
    default: return "the system log may say why";
  }
}

// Copies the input to the channel chunk by chunk, the next chunk at once: a
// pause between chunks would leave the printer idle. After a failure or a
// cancel the rest of the input is read to its end but not written. Returns
// the write result; `delivered` counts the bytes the library took, and
// `readFailed` tells whether the input could not be read.
OBRI_Err CopyJob(FILE* file, const void* channel, uint64_t& delivered, bool& readFailed) {
  std::vector<uint8_t> buffer(kChunkSize);
  OBRI_Err err = 0;
  for (;;) {
    size_t got = fread(buffer.data(), 1, buffer.size(), file);
    if (got == 0) break;
    size_t done = 0;
    while (done < got && err == 0 && !BackendCancelController::IsCancel()) {
      uint64_t offered = got - done;
      uint64_t taken = offered;
      _putlog(7, "zorvaUSBBackend %s before sleep\n", "SendPrintFile");
      err = OBRI_Write(channel, buffer.data() + done, &taken, -1);
      _putlog(7, "zorvaUSBBackend %s OBRI_Write err %d\n", "SendPrintFile", err);
      if (err != 0) break;
      // A library that claims more than it was offered cannot be trusted
      // with the rest of the job.
      try {
        if (taken > offered) OBRI_THROW(kOBRIErr_Other);
      }
      OBRI_CATCH(err)
      if (err != 0) break;
      // Taking nothing is not progress: pause rather than spin.
      if (taken == 0) usleep(kPauseUs);
      done += taken;
      delivered += taken;
    }
  }
  readFailed = ferror(file) != 0;
  return err;
}

}  // namespace

void CancelSendJob(int) { BackendCancelController::SetCancel(); }

bool UnsafeForListing(const char* text, bool isAddress) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '"' || *p < 0x20 || *p == 0x7F) return true;
    if (isAddress && *p == ' ') return true;
  }
  return false;
}

void searchThreadCallback(void*, OBRIDeviceInfo* list) {
  _putlog(7, "zorvaUSBBackend %s+++\n", "searchThreadCallback");
  if (list == nullptr) {
    fprintf(stdout, " Device not found!! \n");
    fflush(stdout);
    return;
  }
  for (const OBRIDeviceInfo* node = list; node != nullptr; node = node->next) {
    _putlog(7, " deviceURI     %s\n", OrEmpty(node->deviceURI));
    _putlog(7, " deviceType    %d\n", node->deviceType);
    _putlog(7, " connectIFType %d\n", node->connectIFType);
    _putlog(7, " modelName     %s\n", OrEmpty(node->modelName));
    _putlog(7, " deviceID      %s\n", OrEmpty(node->deviceID));
    _putlog(7, " productID     %u\n", node->productID);
    _putlog(7, " serialNumber  %s\n", OrEmpty(node->serialNumber));
    _putlog(7, " havePrinterIF %d\n", node->havePrinterIF);
    _putlog(7, " haveUtilityIF %d\n", node->haveUtilityIF);
    _putlog(7, " haveScannerIF %d\n", node->haveScannerIF);
    _putlog(7, "---------------------------------------------------------\n");
    if (node->deviceURI == nullptr || node->modelName == nullptr) continue;
    // One device must not break or forge the print system's listing lines.
    if (UnsafeForListing(node->deviceURI, true) || UnsafeForListing(node->modelName, false)) {
      err_msg(kMsgWarning,
              "Device not listed: its address or model name holds a quote, blank or control "
              "character");
      continue;
    }
    fprintf(stdout, "%s %s \"ZORVA %s\" \"ZORVA %s_USB\"\n", "direct", node->deviceURI,
            node->modelName, node->modelName);
    fflush(stdout);
  }
  _putlog(7, "zorvaUSBBackend %s---\n", "searchThreadCallback");
}

void DumpDevice() {
  _putlog(7, "zorvaUSBBackend %s+++\n", "DumpDevice");
  SetSignal(SIGPIPE, SIG_IGN);
  SetSignal(SIGTERM, SIG_IGN);
  if (!load(OBRI_CLIENT_LIBRARY_PATH)) {
    _putlog(7, "obri.so load error\n");
    return;
  }
  OBRI_Err err = OBRI_Initialize(kOBRIInitMode_Default, nullptr);
  if (err == 0) {
    const int32_t searchParam[3] = {1, 0, 0};
    err = OBRI_StartSearchDevice(kOBRISearchMode_Default, searchParam, searchThreadCallback,
                                 nullptr);
    if (err == 0) {
      usleep(500 * 1000);
      OBRI_StopSearchDevice();
    }
    OBRI_Release();
  }
  unload();
  _putlog(7, "zorvaUSBBackend %s err %d ---\n", "DumpDevice", err);
}

int SendPrintFile(const char* deviceURI, FILE* file) {
  _putlog(7, "zorvaUSBBackend %s+++\n", "SendPrintFile");
  SetSignal(SIGPIPE, SIG_IGN);
  SetSignal(SIGTERM, CancelSendJob);
  if (!load(OBRI_CLIENT_LIBRARY_PATH)) {
    _putlog(7, "obri.so load error\n");
    return 1;
  }
  OBRI_Err err = 0;
  OBRI_Err writeErr = 0;
  OBRI_Err closeErr = 0;
  uint64_t delivered = 0;
  bool readFailed = false;
  const void* device = nullptr;
  const void* channel = nullptr;
  BackendCancelController* controller = nullptr;
  try {
    err = OBRI_Initialize(kOBRIInitMode_Default, nullptr);
    _putlog(7, "OBRI_Initialize  err = %d\n", err);
    if (err != 0) OBRI_THROW(err);
    err = OBRI_Open(deviceURI, &device);
    if (err != 0) {
      device = nullptr;
      OBRI_THROW(err);
    }
    // No channel means the job was cancelled: CopyJob then only drains.
    BackendCancelController::BlockTerminate(true);
    channel = OpenJobChannel(device);
    // The library's cancel stops every transfer on the device, whoever runs
    // it: the monitor runs only while this job holds its channel, and is not
    // needed when nothing will be written. It takes SIGTERM while it runs;
    // without it the handler does.
    if (channel != nullptr && !BackendCancelController::IsCancel()) {
      controller = new (std::nothrow) BackendCancelController(device, OBRI_Cancel);
      if (controller != nullptr) controller->StartMonitor();
    }
    if (controller == nullptr) BackendCancelController::BlockTerminate(false);
    err = writeErr = CopyJob(file, channel, delivered, readFailed);
  }
  OBRI_CATCH(err)
  // Stopped before the channel closes: a cancel still in flight is answered
  // first, and a later SIGTERM cannot reach the job that opens next.
  if (controller != nullptr) {
    controller->StopMonitor();
    delete controller;
  }
  BackendCancelController::BlockTerminate(false);
  // The close sends the end of the job: one that fails loses it, as a
  // failed write would.
  if (channel != nullptr) {
    closeErr = OBRI_CloseChannel(channel, -1);
    _putlog(7, "zorvaUSBBackend %s OBRI_CloseChannel err %d\n", "SendPrintFile", closeErr);
    if (err == 0) err = closeErr;
  }
  if (device != nullptr) OBRI_Close(device);
  OBRI_Release();
  unload();
  _putlog(7, "zorvaUSBBackend %s--- err %d\n", "SendPrintFile", err);
  if (BackendCancelController::IsCancel()) return 0;
  // The print system shows its user only lines that start "ERROR: ".
  if (writeErr != 0)
    err_msg(kMsgPlain,
            "ERROR: The printer did not take the job: write error code %d after %llu bytes (%s)",
            writeErr, static_cast<unsigned long long>(delivered), WriteErrorText(writeErr));
  else if (closeErr != 0)
    err_msg(kMsgPlain,
            "ERROR: The printer did not take the end of the job: close error code %d (%s)",
            closeErr, WriteErrorText(closeErr));
  return (err == 0 && !readFailed) ? 0 : 1;
}
