// Realistic label job streams for tests and benchmarks: label formats,
// tilde commands, graphic fields and download commands of both kinds.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace labelstreams {
// Bytes of every value, carets and tildes included.
std::string Payload(size_t size, unsigned seed);
std::string Format(int n);                          // one label format
std::string GraphicFormat(size_t hexChars);         // format with a ^GFA field
// Download commands whose full length (header plus payload) is `total`.
std::string DownloadDY(size_t total, unsigned seed);
std::string DownloadDE(size_t total, unsigned seed);
std::string SmallJob();           // formats, tilde commands, in-memory downloads
std::string MegabyteJob();        // a download of exactly 1048576 bytes
std::string SpoolJob();           // a download above 1 MiB
// At least `total` bytes of rounds of formats, a spooled and an in-memory
// download and a graphic format (for benchmarks).
std::string LongJob(size_t total);
// Spool files present now; `dir` is where the spool directory is seen from
// here (a daemon run's is under /proc/<pid>/root).
std::vector<std::string> SpoolFiles(const std::string& dir = "/var/spool/zorvaquellopbackend");
}  // namespace labelstreams
