// Many print clients on two label printers at once, each writing whole
// tagged label formats in pieces that cut them, session after session: at
// the printers nothing is lost, duplicated, reordered or mixed, and no
// request hangs. Once through the real daemon's print socket, once with the
// print service in-process, each connection on a socketpair served by the
// service's own request loop. Both also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestbed.h"
#include "ExeCmdClient.h"
#include "OBRIUDPrint.h"
#include "Socket/OBRISocket.h"
#include "labelusb/LabelPrinterModel.h"

namespace {

using labelusb::LabelPrinterModel;
using Client = harness::ExeCmdClient;

constexpr int kClients = 16;
constexpr int kSessions = 3;          // open, write, close
constexpr int kFormatsPerSession = 6;
constexpr size_t kPiece = 700;        // write size: cuts formats, as a backend's chunks do
// The bound for one request: generous, for sanitizer builds on a loaded
// machine; a request that hangs still fails. Waits for the whole run are
// bounded by progress instead (see Open and Finishes).
constexpr int kRequestMs = 30000;

// One label format that carries its client and sequence number, with a body
// long enough to be cut by a piece.
std::string TaggedFormat(int client, int seq) {
  char tag[32];
  snprintf(tag, sizeof tag, "c%02d-s%03d", client, seq);
  std::string body;
  for (int i = 0; i < 12; ++i) body += "^FO50," + std::to_string(40 + 30 * i) + "^A0N,28,28^FD" + tag + "^FS";
  return std::string("^XA^PW812^LL406") + body + "^PQ1^XZ\r\n";
}

// What one printer received, cut back into formats: a failure text for the
// first format that is not one whole tagged format, and each client's
// sequence numbers in the order they arrived.
std::string SplitFormats(const std::string& job, std::map<int, std::vector<int>>& sequences) {
  const std::string start = "^XA", end = "^XZ\r\n";
  size_t at = 0;
  while (at < job.size()) {
    if (job.compare(at, start.size(), start) != 0) return "stray bytes at " + std::to_string(at);
    const size_t stop = job.find(end, at);
    if (stop == std::string::npos) return "format cut off at " + std::to_string(at);
    const std::string format = job.substr(at, stop + end.size() - at);
    int client = -1, seq = -1;
    const size_t tag = format.find("^FDc");
    if (tag == std::string::npos || sscanf(format.c_str() + tag, "^FDc%d-s%d", &client, &seq) != 2 ||
        format != TaggedFormat(client, seq))
      return "mixed format at " + std::to_string(at) + ": " + format.substr(0, 120);
    sequences[client].push_back(seq);
    at = stop + end.size();
  }
  return "";
}

// The print service with its socket object open on a private path: the
// request loop reads and writes through it.
class InProcessPrint : public OBRIUDPrint {
 public:
  InProcessPrint() {
    char dir[] = "/tmp/obriud-printXXXXXX";
    if (mkdtemp(dir)) mDir = dir;
    mSocket->Open((mDir + "/s").c_str(), 1000);
  }
  ~InProcessPrint() override {
    mSocket->Close();
    if (!mDir.empty()) rmdir(mDir.c_str());
  }

 private:
  std::string mDir;
};

class LabelClients : public harness::DaemonTestbed {
 protected:
  // Gives a client its connection to the print service under test.
  using Connector = std::function<bool(Client&)>;

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      models_[i] = std::make_shared<LabelPrinterModel>();
      const std::string name = "LP " + std::to_string(200 + i), serial = "K" + std::to_string(i);
      usbemu::Device& printer = bed_.add(LabelPrinterModel::Spec(name, serial), models_[i]);
      printer.setIdleIn(usbemu::IdleIn::Pending);
      printers_[i] = &printer;
      uris_[i] = harness::PrinterURI(name, serial);
    }
  }

  // One client: its sessions on printer client % 2, each an open (retried
  // while the printer is busy with another job), whole formats written in
  // pieces, and a close. Empty on success, else what went wrong.
  std::string RunClient(const Connector& connect, int client) {
    const int printer = client % 2;
    const std::string& uri = uris_[printer];
    int seq = 0;
    for (int session = 0; session < kSessions; ++session) {
      Client c;
      if (!connect(c)) return "no connection";
      OBRI_Err err = Open(c, printer, uri);
      if (err != 0) return "open answered " + std::to_string(err);
      ++answered_;
      std::string data;
      for (int k = 0; k < kFormatsPerSession; ++k) data += TaggedFormat(client, seq++);
      for (size_t at = 0; at < data.size(); at += kPiece) {
        const uint32_t size = static_cast<uint32_t>(std::min(kPiece, data.size() - at));
        uint32_t written = 0;
        err = c.Write(data.data() + at, size, written, kRequestMs);
        if (err != 0 || written != size) return "write answered " + std::to_string(err);
        ++answered_;
      }
      err = c.Close();
      if (err != 0) return "close answered " + std::to_string(err);
      ++answered_;
    }
    return "";
  }

  // Opens the label channel, retrying while another client's job holds the
  // printer. Who gets a freed channel is a race that one client may lose
  // again and again (a slow sanitizer build on a loaded machine), so the
  // bound is on progress: the open fails only when no other session on the
  // printer started for a whole minute.
  OBRI_Err Open(Client& c, int printer, const std::string& uri) {
    int seen = sessionsStarted_[printer];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    OBRI_Err err;
    while ((err = c.Open(uri, kOBRIOpenCh_Label, 0, kRequestMs)) == -9) {
      const auto now = std::chrono::steady_clock::now();
      if (sessionsStarted_[printer] != seen) {
        seen = sessionsStarted_[printer];
        deadline = now + std::chrono::seconds(60);
      }
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (err == 0) ++sessionsStarted_[printer];
    return err;
  }

  // Waits for a client as long as requests are answered somewhere: a client
  // that hangs stops the others too, sooner or later.
  bool Finishes(std::future<std::string>& client) {
    int seen = -1;
    while (client.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      if (answered_ == seen) return false;
      seen = answered_;
    }
    return true;
  }

  void ExpectEveryFormatOnceAndInOrder(const Connector& connect) {
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < kClients; ++i)
      clients.push_back(std::async(std::launch::async, [this, &connect, i] { return RunClient(connect, i); }));
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(Finishes(clients[i])) << "client " << i << " hangs";
      EXPECT_EQ("", clients[i].get()) << "client " << i;
    }
    for (int p = 0; p < 2; ++p) {
      SCOPED_TRACE(uris_[p]);
      EXPECT_TRUE(harness::Eventually([&] { return !printers_[p]->claimed(0); }));
      std::map<int, std::vector<int>> sequences;
      EXPECT_EQ("", SplitFormats(models_[p]->printer().JobData(), sequences));
      std::vector<int> expected;
      for (int s = 0; s < kSessions * kFormatsPerSession; ++s) expected.push_back(s);
      for (int i = p; i < kClients; i += 2) EXPECT_EQ(expected, sequences[i]) << "client " << i;
      EXPECT_EQ(static_cast<size_t>(kClients / 2), sequences.size());
      EXPECT_EQ(0u, models_[p]->printer().Overlaps());
    }
  }

  std::atomic<int> sessionsStarted_[2] = {};  // opens that succeeded, per printer
  std::atomic<int> answered_{0};              // requests answered, on both printers
  std::shared_ptr<LabelPrinterModel> models_[2];
  usbemu::Device* printers_[2] = {};
  std::string uris_[2];
};

TEST_F(LabelClients, ThroughTheDaemon) {
  StartDaemon(harness::kPrintSocket);
  ExpectEveryFormatOnceAndInOrder([this](Client& c) { return c.Connect(socket_); });
  // A sanitizer's report in the daemon ends up only on its console.
  const std::string output = run_.Output();
  EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
}

// The same print service code without the accept loop: each connection is
// one end of a socketpair, the other end served by the service's request
// loop on a thread of its own, as the accept loop would. The pairs are made
// up front.
TEST_F(LabelClients, InProcessService) {
  InProcessPrint service;
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < kClients * kSessions; ++i) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    pairs.emplace_back(fds[0], fds[1]);
  }
  std::mutex lock;
  std::vector<std::thread> loops;
  ExpectEveryFormatOnceAndInOrder([&](Client& c) {
    std::lock_guard<std::mutex> hold(lock);
    if (loops.size() == pairs.size()) return false;
    const std::pair<int, int> pair = pairs[loops.size()];
    c.Adopt(pair.first);
    loops.emplace_back([&service, fd = pair.second] { service.Task(fd); });
    return true;
  });
  for (auto& loop : loops) loop.join();
  for (size_t i = loops.size(); i < pairs.size(); ++i) {
    close(pairs[i].first);
    close(pairs[i].second);
  }
}

}  // namespace
