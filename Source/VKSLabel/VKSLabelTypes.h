// Types shared by the label parser, its stream engine and their owner (the
// daemon's label handle): result codes, the parser mode and the two callbacks
// that are the layer's only way to the printer.
#pragma once
#include <cstdint>

// Result of the label layer. The layer itself produces 0, -3, -6, -8 and -99;
// the other values exist for the daemon's translation table.
enum VKSLPars_Err : int32_t {
  kVKSLPars_Success = 0,
  kVKSLPars_NotSupported = -1,
  kVKSLPars_Cancelled = -2,
  kVKSLPars_SizeMismatch = -3,   // read size differs from the reply; status command refused
  kVKSLPars_NoMemory = -4,
  kVKSLPars_Timeout = -5,
  kVKSLPars_InitFailed = -6,     // the engine could not be set up
  kVKSLPars_LabelSize = -7,
  kVKSLPars_AlreadyInit = -8,
  kVKSLPars_Failure = -99,
};

// Mode given to VKSLabelParser::Init. Any value is accepted; only these two act.
typedef int32_t VKSLParseInitParam;
enum : VKSLParseInitParam {
  kVKSLParse_PrintJob = 0,   // the written bytes are a label job: split, paced, sent
  kVKSLParse_Command = 1,    // each write is a set of commands; its reply waits for Read
};

// Raw transfers to and from the printer. True on success, `done` then holding
// the bytes moved. A read may return fewer bytes than asked, or none. A write
// that fails part way still reports in `done` the bytes that went out.
typedef bool (*VKSLWriteCallback)(void* owner, const unsigned char* data, uint32_t size,
                                  uint32_t* done, int32_t timeoutMs);
typedef bool (*VKSLReadCallback)(void* owner, unsigned char* buffer, uint32_t size,
                                 uint32_t* done, int32_t timeoutMs);
