// Writer of one spool file: a download command too large for memory is
// written here while the job data arrives, then read back for sending.
//
// Spool files live in a directory of the daemon's own under /var/spool, a
// root-owned directory that no other user can write to, so nobody else can
// take the directory's name first. The parent is checked for that, the
// directory is created with mode 0700, opened without following a link and
// used only when it is a real directory of this user closed to group and
// others; every file is created in it exclusively, without following links,
// with mode 0600.
#pragma once

#define VKSL_SPOOL_PARENT "/var/spool"
#define VKSL_SPOOL_NAME "zorvaquellopbackend"
#define VKSL_SPOOL_DIR VKSL_SPOOL_PARENT "/" VKSL_SPOOL_NAME

class ZVBTFile {
 public:
  ZVBTFile();
  virtual ~ZVBTFile();

  // Descriptor of an open spool file, or -1 (errno tells why). With `reuse`
  // and a file already open, that file's descriptor.
  int Open(bool reuse);
  // Writes the whole block; the count written (0 without a file or data). A
  // short count means a write failed (errno tells why) or took nothing; -1
  // when the first write failed.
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
  char mPath[64];   // VKSL_SPOOL_DIR "/" + 14 hex digits
};
