// The receiver task of the request-collection queue "CollectionSharedMemory".
#pragma once

#include <string>

#include "frame/framework/objects.h"
#include "transport/queue_receiver.h"

// What the collection task hands its records to. The central object plugs in
// an adapter over CCollectionAnalyzer (Init → InitAnalyzer, Process →
// ProcessRecord with a new, empty item list); tests plug in a recorder.
class ICollectionRecordProcessor {
 public:
  virtual ~ICollectionRecordProcessor() = default;
  // Called once by open, on the opening thread, before the queue is opened and
  // the thread started. `cloud` is the task's cloud centre (null when its
  // lookup failed), borrowed until stop. The result is not used.
  virtual bool Init(const std::string& install_path, fwbase::ICloudCenter* cloud) = 0;
  // One record's text; called on the task's thread only, and only while the
  // task holds a cloud centre. An exception is caught and the record dropped.
  virtual void Process(const std::string& text) = 0;
};

// One thread that drains the collection queue, one record per pass.
//
// Lifecycle: construct → set_processor → open → stop → destroy. open and stop
// run on the framework's thread; svc and Process on the task's own thread
// (see transport/queue_receiver.h for the thread, the stop and a queue that
// does not open). Without a cloud centre every record is taken and dropped;
// without a processor likewise. The destructor stops a task that is still
// running.
class CRecvCollectionLog : public transport::CQueueReceiver {
 public:
  explicit CRecvCollectionLog(std::string queue_name = transport::kCollectionQueueName,
                              platform::NamedEventOpener event_opener = nullptr);
  ~CRecvCollectionLog() override;

  // Must be called before open. `processor` is borrowed and must outlive stop.
  void set_processor(ICollectionRecordProcessor* processor);

  // Reads the install path, looks up the cloud centre, calls the processor's
  // Init, opens the queue (a queue that does not open is tried again by the
  // thread) and starts the thread. 0 when the thread started, else -1.
  int open();
  // ACE_Task's own open, kept as the base class has it (returns 0, starts
  // nothing) rather than hidden by open(); declared without the base's
  // default argument, so that open() still names the receiver's own.
  int open(void* args) override { return ACE_Task<ACE_MT_SYNCH>::open(args); }

 private:
  void Handle(const std::string& record) override;

  ICollectionRecordProcessor* processor_ = nullptr;
};
