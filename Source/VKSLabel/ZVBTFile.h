// Writer of one spool file: a download command too large for memory is
// written here while the job data arrives, then read back for sending.
//
// Spool files live in a private directory under /tmp. A directory of that
// name that is a symbolic link, is owned by another user or is open to group
// or others is refused, and every file is created exclusively, without
// following links, with mode 0600.
#pragma once

#define VKSL_SPOOL_DIR "/tmp/zorvaquellopbackend"

class ZVBTFile {
 public:
  ZVBTFile();
  virtual ~ZVBTFile();

  // Descriptor of an open spool file, or -1. With `reuse` and a file already
  // open, that file's descriptor.
  int Open(bool reuse);
  // One write of the whole block; the count written (0 without a file or data).
  long Write(const char* data, unsigned long length);
  // Closes the file (the descriptor is forgotten whatever close returned) and
  // empties the path. close's result, 0 when nothing was open.
  int Close();
  // 0 an existing real directory that can be opened, 1 missing, -1 otherwise.
  static int IsExistFolder(const char* path);
  // Removes the spool files whose writer is no longer running (a process
  // that died in the middle of a download), and those named after this
  // process, which has none yet when it calls this at its start. Only
  // regular files with a spool file's name in a directory that passes the
  // privacy checks are touched. The count removed.
  static int RemoveLeftovers();
  const char* GetPath() const { return mPath; }
  bool IsOpen() const { return mFd != -1; }

 private:
  ZVBTFile(const ZVBTFile&) = delete;
  ZVBTFile& operator=(const ZVBTFile&) = delete;

  int mFd;
  char mPath[48];   // "/tmp/zorvaquellopbackend/" + 14 hex digits
};
