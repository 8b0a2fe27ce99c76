#include "OBRIUDPrint.h"

#include "DebugPrefix/OBRIErrorReport.h"
#include "Primitives/LocalAlloc.h"
#include "Socket/OBRISocket.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// What a connection thread gets: the service and the accepted descriptor.
struct ConnectionArg {
  OBRIUDPrint* service;
  int fd;
};

}  // namespace

OBRIUDPrint::OBRIUDPrint() { _putlog(7, "OBRIUDPrint's pid = %d : \n", getpid()); }

OBRIUDPrint::~OBRIUDPrint() {}

OBRI_Err OBRIUDPrint::Start() {
  _putlog(7, "OBRIUDPrint %s+++\n", "Start");
  OBRI_Err err = 0;
  try {
    if (!mSocket) OBRI_THROW_QUIET(kOBRIErr_NoMemory);
    err = mSocket->Open(kSocketPath, 5000);
    if (err) OBRI_THROW(err);
    for (;;) {
      int fd = AcceptConnection();
      _putlog(7, "OBRIUDPrint %s connection %d\n", "Start", fd);
      auto* arg = static_cast<ConnectionArg*>(LocalAlloc(0, sizeof(ConnectionArg)));
      pthread_attr_t attr;
      if (!arg || pthread_attr_init(&attr) != 0) {
        // Not served: drop the connection rather than leak it.
        LocalFree(arg);
        mSocket->CloseConnect(fd);
        continue;
      }
      arg->service = this;
      arg->fd = fd;
      if (pthread_attr_setschedpolicy(&attr, SCHED_FIFO) != 0) {
        pthread_attr_destroy(&attr);
        LocalFree(arg);
        mSocket->CloseConnect(fd);
        continue;
      }
      pthread_t thread;
      int created = pthread_create(&thread, &attr, staticThreadTask, arg);
      pthread_attr_destroy(&attr);
      if (created != 0) {
        LocalFree(arg);
        mSocket->CloseConnect(fd);
        OBRI_THROW_QUIET(kOBRIErr_Other);
      }
    }
  }
  OBRI_CATCH(err)
  if (mSocket) mSocket->Close();
  _putlog(7, "OBRIUDPrint %s--- %d \n", "Start", err);
  _putlog(6, "OBRIUDPrint %s--- %d \n", "Start", err);
  return err;
}

void* OBRIUDPrint::staticThreadTask(void* arg) {
  _putlog(7, "OBRIUDPrint %s+++\n", "staticThreadTask");
  auto* connection = static_cast<ConnectionArg*>(arg);
  if (connection) {
    if (pthread_detach(pthread_self()) != 0) {
      _putlog(7, "OBRIUDPrint %s pthread_detach err\n", "staticThreadTask");
    } else {
      try {
        connection->service->Task(connection->fd);
      } catch (...) {
      }
      LocalFree(connection);
    }
  }
  _putlog(7, "OBRIUDPrint %s---\n", "staticThreadTask");
  return nullptr;
}

void OBRIUDPrint::Task(int fd) {
  _putlog(7, "OBRIUDPrint %s+++\n", "Task");
  OperationManager(fd);
  _putlog(7, "OBRIUDPrint %s---\n", "Task");
}
