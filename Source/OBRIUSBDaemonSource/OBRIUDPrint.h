// OBRIUDPrint: the print service. Every connection is served by a detached
// thread of its own, so all connections of the print worker share one process.
#pragma once
#include "OBRIUDDoBase.h"

class OBRIUDPrint : public OBRIUDDoBase {
 public:
  OBRIUDPrint();
  ~OBRIUDPrint() override;

  OBRI_Err Start() override;
  void Task(int fd) override;

  // Thread entry for one connection; `arg` is the block made by Start.
  static void* staticThreadTask(void* arg);

  static constexpr const char* kSocketPath = "/var/run/obriudPrint2.socket";
};
