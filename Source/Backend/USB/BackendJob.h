// The backend's two runs: the device listing and the transfer of one job.
#pragma once
#include <cstdio>

#include "obri2.h"

// Prints one "direct" line per device that the client library finds.
void DumpDevice();
// The client library's search callback: lists the devices of one report.
void searchThreadCallback(void* context, OBRIDeviceInfo* list);
// Sends the job in `file` to the device at `deviceURI`. Returns the exit
// status: 0 when every byte was delivered (or the job was cancelled), 1 when
// the job was not delivered; a write or a close that failed then leaves an
// "ERROR: " line with the client library's code on standard error.
int SendPrintFile(const char* deviceURI, FILE* file);
// SIGTERM handler during a job: only sets the cancel flag.
void CancelSendJob(int signalNumber);
// True when a listing line cannot carry the text as it stands: a double
// quote, a control character, or (in an address) a blank.
bool UnsafeForListing(const char* text, bool isAddress);
