// zorvaUSB: the print system's backend for the maker's USB devices. Without
// arguments it lists the devices; with a device address as argument zero and
// the job's arguments it sends one job (a file, or standard input).
#include <cstdio>
#include <cstring>

#include "BackendJob.h"
#include "BackendMessage.h"
#include "DebugPrefix/OBRILog.h"

namespace {

const char kName[] = "zorvaUSB2";
const int kVersion[3] = {1, 2, 4};
const char kUsage[] = "usage: $ ./zorvaUSB job-id user title copies options [file]";

// The first argument that names an option decides what is written.
void ScanOptions(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--version") == 0) {
      std::fprintf(stderr, "%s\n%d.%d.%d\n", kName, kVersion[0], kVersion[1], kVersion[2]);
      return;
    }
    if (std::strcmp(arg, "-u") == 0 || std::strcmp(arg, "--usage") == 0) {
      std::fprintf(stderr, "%s\n", kUsage);
      return;
    }
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::fprintf(stderr, "%s\n%d.%d.%d\n%s\n", kName, kVersion[0], kVersion[1], kVersion[2],
                   kUsage);
      return;
    }
  }
  err_msg(kMsgPlain, "%s", kUsage);
}

}  // namespace

int main(int argc, char* argv[]) {
  int status = 0;
  try {
    _putlog(7, "zorvaUSBBackend %s+++\n", "main");
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc == 1) {
      DumpDevice();
    } else if (argc != 6 && argc != 7) {
      ScanOptions(argc, argv);
    } else if (argv[0] == nullptr || std::strchr(argv[0], ':') == nullptr) {
      status = 1;  // no device address: the job cannot be delivered
    } else {
      FILE* file = stdin;
      if (argc == 7) {
        file = std::fopen(argv[6], "rb");
        if (file == nullptr) err_system("%s", argv[6]);
      }
      status = SendPrintFile(argv[0], file);
      if (file != stdin) std::fclose(file);
    }
  } catch (...) {
    status = 1;
  }
  _putlog(7, "zorvaUSBBackend %s---\n", "main");
  return status;
}
