// Reader of one spool file: reads a finished download command back in
// chunks and removes the file afterwards.
#pragma once

class OBRIReadBinFile {
 public:
  OBRIReadBinFile();
  virtual ~OBRIReadBinFile();

  // Opens the file read-only (up to 10 attempts 1 ms apart). 0, or -1 with
  // errno set by the last attempt.
  int Open(const char* path);
  // Reads until `length` bytes arrived or a read brings nothing; the total. A
  // short total: the file ended, or a read failed (errno tells why).
  unsigned int Read(char* buffer, unsigned int length);
  // Closes the file; the descriptor is forgotten whatever close returned. The
  // path stays, so Delete can remove the file that was read.
  int Close();
  // Removes the file of a non-empty path and empties it; remove's result, or 0.
  int Delete();
  const char* GetPath() const { return mPath; }

 private:
  OBRIReadBinFile(const OBRIReadBinFile&) = delete;
  OBRIReadBinFile& operator=(const OBRIReadBinFile&) = delete;

  int mFd;
  char mPath[256];
};
