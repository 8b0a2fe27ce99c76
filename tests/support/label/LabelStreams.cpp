/*
 * Builds label job streams as strings, from label formats, ^GFA graphic formats and download
 * commands with seeded random payloads, and concatenates them into fixed jobs for tests and
 * benchmarks. Download() fills in a size field whose own width changes the header length, so it
 * searches for a consistent width. SpoolFiles() lists what a directory holds right now.
 */
#include "LabelStreams.h"

#include <dirent.h>

#include <random>

namespace labelstreams {

std::string Payload(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Draws 0 to 255 stand for themselves, and 256 to 299 (44 of every 300 values) become a caret
    // or a tilde.
    unsigned v = rng() % 300;
    // Plenty of the command characters, so a payload parsed as commands shows.
    s[i] = v >= 256 ? (v % 2 ? '^' : '~') : static_cast<char>(v);
  }
  return s;
}

std::string Format(int n) {
  return "^XA^PW812^LL406^FO50,40^A0N,36,36^FDShipment " + std::to_string(n) +
         "^FS^FO50,100^BY2^BCN,80,Y,N,N^FD" + std::to_string(100000 + n * 37) +
         "^FS^FO50,220^GB700,3,3^FS^PQ1^XZ\r\n";
}

std::string GraphicFormat(size_t hexChars) {
  std::string hex;
  const char* digits = "0123456789ABCDEF";
  // The step of 7 is coprime to 16, so every run of 16 characters holds each hex digit once: i=0
  // gives '3', i=1 gives 'A'.
  for (size_t i = 0; i < hexChars; ++i) hex += digits[(i * 7 + 3) % 16];
  // Two hex characters make one byte, so 3000 characters give 1500 in both count fields.
  return "^XA^FO20,20^GFA," + std::to_string(hexChars / 2) + "," + std::to_string(hexChars / 2) +
         ",20," + hex + "^FS^XZ\r\n";
}

// `name` up to the size field, then the size, `afterSize` and the payload,
// `total` bytes in all.
static std::string Download(const std::string& name, const std::string& afterSize, size_t total,
                            unsigned seed) {
  // The header length depends on how many digits the size has, and the size depends on the header.
  // DownloadDE(700, 2) has a 15-byte name and a 1-byte afterSize: 1 digit gives 683 and 2 digits
  // give 682, both mismatches; 3 digits give a 19-byte header and size 681, which has 3 digits.
  for (size_t digits = 1; digits < 12; ++digits) {
    size_t header = name.size() + digits + afterSize.size();
    if (header >= total) break;
    std::string size = std::to_string(total - header);
    if (size.size() == digits) return name + size + afterSize + Payload(total - header, seed);
  }
  // This is reached when `total` leaves no room for the header, or when no width up to 11 digits
  // is consistent.
  return {};
}

std::string DownloadDY(size_t total, unsigned seed) {
  return Download("~DYR:LOGO" + std::to_string(seed % 100) + ",B,P,", ",0,", total, seed);
}

std::string DownloadDE(size_t total, unsigned seed) {
  return Download("~DER:FONT" + std::to_string(seed % 100) + ".FNT,", ",", total, seed);
}

std::string SmallJob() {
  std::string s = "~SD15^XA^MMT^PON^XZ\r\n";
  for (int i = 0; i < 12; ++i) s += Format(i);
  s += DownloadDY(2048, 1);
  s += "^XA^FO10,10^XGR:LOGO1.PNG,1,1^FS^XZ";
  s += GraphicFormat(3000);
  s += DownloadDE(700, 2);
  for (int i = 12; i < 30; ++i) s += Format(i);
  s += DownloadDY(5000, 3);   // larger than the print buffer
  s += GraphicFormat(1200);
  for (int i = 30; i < 40; ++i) s += Format(i);
  return s;
}

std::string MegabyteJob() {
  std::string s = Format(1) + Format(2);
  s += DownloadDY(1048576, 4);
  s += Format(3) + DownloadDE(4000, 5) + Format(4);
  return s;
}

std::string SpoolJob() {
  std::string s = Format(5);
  // The payload is 1 MiB + 300001 bytes minus the header, which is still above 1 MiB.
  s += DownloadDE(1048576 + 300001, 6);
  s += Format(6) + Format(7);
  return s;
}

std::string LongJob(size_t total) {
  std::string job;
  // The size is checked only between rounds, so the result can exceed `total` by up to one round,
  // which includes a 3 MiB download.
  for (unsigned round = 0; job.size() < total; ++round) {
    for (int i = 0; i < 50; ++i) job += Format(static_cast<int>(round * 100 + i));
    job += DownloadDY(3u << 20, round);           // through a spool file
    job += GraphicFormat(3000);
    job += DownloadDE(900u << 10, round + 50);    // in memory
    for (int i = 50; i < 80; ++i) job += Format(static_cast<int>(round * 100 + i));
  }
  return job;
}

std::vector<std::string> SpoolFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The directory's own entries are skipped. An unreadable or missing directory gives an empty
      // list.
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

}  // namespace labelstreams
